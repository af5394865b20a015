// The output file of a crop. Writing straight into the requested file would
// destroy it before the crop is known to succeed, and would truncate the
// input when a file is cropped onto itself. So the output goes to a new file
// beside it, created exclusively under a name of its own, and is renamed over
// the requested name only once it is complete; a failed crop removes it and
// leaves whatever was at the requested name as it was. A file that is there
// but could not have been written (a directory, a file without write access)
// is refused up front, as creating it in place would have been. The rename
// happens within one directory, so it replaces the old file in one step.
// Something at the name that is neither a regular file nor a directory (a
// device, a pipe) cannot be replaced that way and is written in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crop/crop.h"

namespace zurozuv {

namespace {

constexpr int kNameAttempts = 100;
// Room left in a directory entry name for the decorations of the temporary name.
constexpr size_t kBaseNameLimit = 160;

bool copyPath(char* out, const char* in) {
    size_t n = std::strlen(in);
    if (n == 0 || n >= static_cast<size_t>(kPathLimit)) return false;
    std::memcpy(out, in, n + 1);
    return true;
}

// A symbolic link is kept: the file it names is the one replaced, as it
// would have been written through the link.
bool resolveTarget(const char* outPath, char* target) {
    struct stat st {};
    if (::lstat(outPath, &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(outPath, resolved) != nullptr) return copyPath(target, resolved);
    }
    return copyPath(target, outPath);
}

}  // namespace

HFILE createOutputFile(const char* outPath, OutputFile* file) {
    file->temp[0] = '\0';
    if (outPath == nullptr || !resolveTarget(outPath, file->target)) return kHfileError;

    struct stat st {};
    bool exists = false;
    if (::stat(file->target, &st) == 0) {
        if (S_ISDIR(st.st_mode) || ::access(file->target, W_OK) != 0) return kHfileError;
        if (!S_ISREG(st.st_mode)) return _lcreat(file->target, 0);
        exists = true;
    } else if (errno != ENOENT) {
        return kHfileError;
    }

    const char* slash = std::strrchr(file->target, '/');
    const size_t dirLength = slash == nullptr ? 0 : static_cast<size_t>(slash - file->target) + 1;
    const char* base = file->target + dirLength;
    size_t baseLength = std::strlen(base);
    if (baseLength > kBaseNameLimit) baseLength = kBaseNameLimit;

    // Calls never overlap, so the process id and an attempt number make the
    // name unique; O_EXCL passes over any left behind by a crashed process.
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        int n = std::snprintf(file->temp, kPathLimit, "%.*s.%.*s.%ld-%u.part", static_cast<int>(dirLength),
                              file->target, static_cast<int>(baseLength), base, static_cast<long>(::getpid()),
                              static_cast<unsigned>(attempt));
        if (n < 0 || n >= kPathLimit) break;
        HFILE h = createNewFile(file->temp, 0666);
        if (h == kHfileError) {
            if (errno == EEXIST) continue;
            break;
        }
        // A replaced file keeps its permissions.
        if (exists) (void)::fchmod(platform::fileDescriptor(h), st.st_mode & 07777);
        return h;
    }
    file->temp[0] = '\0';
    return kHfileError;
}

bool commitOutputFile(OutputFile* file) {
    if (file->temp[0] == '\0') return true;  // written in place
    if (::rename(file->temp, file->target) != 0) return false;
    file->temp[0] = '\0';
    return true;
}

void discardOutputFile(OutputFile* file) {
    if (file->temp[0] == '\0') return;
    ::unlink(file->temp);
    file->temp[0] = '\0';
}

}  // namespace zurozuv
