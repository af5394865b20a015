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
//
// Every step after the first works relative to a handle on the directory,
// so the temporary file is renamed or removed wherever the directory has
// moved to in the meantime. The new file takes the old one's owner and group
// where the caller may give them (root may), then its permissions.
#include <cstdio>
#include <cstring>

#include "crop/crop.h"
#include "platform/host.h"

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
    if (host::resolveLink(outPath, target, kPathLimit)) return true;
    return copyPath(target, outPath);
}

void releaseDirectory(OutputFile* file) {
    if (file->dir != host::kNoFile) host::closeFile(file->dir);
    file->dir = host::kNoFile;
}

}  // namespace

HFILE createOutputFile(const char* outPath, OutputFile* file) {
    file->temp[0] = '\0';
    file->dir = host::kNoFile;
    if (outPath == nullptr || !resolveTarget(outPath, file->target)) return kHfileError;

    const host::PathInfo info = host::pathInfo(file->target);
    switch (info.kind) {
        case host::PathKind::Missing: break;
        case host::PathKind::Regular:
            if (!info.writable) return kHfileError;
            break;
        case host::PathKind::Other:
            if (!info.writable) return kHfileError;
            return _lcreat(file->target, 0);
        case host::PathKind::Directory:
        case host::PathKind::Unknown: return kHfileError;
    }
    const bool exists = info.kind == host::PathKind::Regular;

    // The directory keeps its separator ("/" stays the root); none is ".".
    size_t dirLength = std::strlen(file->target);
    while (dirLength > 0 && !host::isSeparator(file->target[dirLength - 1])) --dirLength;
    const char* base = file->target + dirLength;
    char dir[kPathLimit] = ".";
    if (dirLength > 0) {
        std::memcpy(dir, file->target, dirLength);
        dir[dirLength] = '\0';
    }
    if (!copyPath(file->name, base)) return kHfileError;
    file->dir = host::openDirectory(dir);
    if (file->dir == host::kNoFile) return kHfileError;
    size_t baseLength = std::strlen(base);
    if (baseLength > kBaseNameLimit) baseLength = kBaseNameLimit;

    // Calls never overlap, so the process id and an attempt number make the
    // name unique; an exclusive creation passes over any left behind by a
    // crashed process.
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        int n = std::snprintf(file->temp, kPathLimit, ".%.*s.%ld-%u.part", static_cast<int>(baseLength), base,
                              static_cast<long>(host::processId()), static_cast<unsigned>(attempt));
        if (n < 0 || n >= kPathLimit) break;
        bool taken = false;
        HFILE h = createNewFileIn(file->dir, file->temp, 0666, &taken);
        if (h == kHfileError) {
            if (taken) continue;
            break;
        }
        if (exists) {
            // The owner first: giving a file away clears its set-user-ID bit.
            (void)setFileOwner(h, info.owner, info.group);
            setFilePermissions(h, info.permissions);
        }
        return h;
    }
    file->temp[0] = '\0';
    releaseDirectory(file);
    return kHfileError;
}

bool commitOutputFile(OutputFile* file) {
    if (file->temp[0] == '\0') return true;  // written in place
    if (!host::renameIn(file->dir, file->temp, file->name)) return false;
    file->temp[0] = '\0';
    releaseDirectory(file);
    return true;
}

void discardOutputFile(OutputFile* file) {
    if (file->temp[0] != '\0') host::removeIn(file->dir, file->temp);
    file->temp[0] = '\0';
    releaseDirectory(file);
}

}  // namespace zurozuv
