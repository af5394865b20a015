// Files of the command: inputs read whole into global memory, and outputs
// that appear under their name only once they are complete. An output is
// first written to a uniquely named file in the target's directory and then
// renamed over the target, which replaces it in one step; a failure or an
// interrupt removes the temporary file and leaves the target as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"

namespace {

// Reads errno, so it must be called before any other call that could change it.
std::string systemError(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

// Returns an unlocked handle that the caller must free, or 0 with `error` set. `size` may already
// be written when a later step fails.
ZHANDLE readFileToGlobal(const std::string& path, uint32_t& size, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = systemError("can't open", path);
        return 0;
    }
    struct stat info {};
    // The check is made on the open descriptor, so it concerns the very file that is read, even if
    // the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "not a regular file: " + path;
        ::close(fd);
        return 0;
    }
    // Sizes are 32-bit from here on; a file of 4294967296 bytes would otherwise be taken for an
    // empty one.
    if (static_cast<unsigned long long>(info.st_size) > 0xFFFFFFFFull) {
        error = "too large for a memory image: " + path;
        ::close(fd);
        return 0;
    }
    size = static_cast<uint32_t>(info.st_size);
    ZHANDLE h = GlobalAlloc(ZGMEM_MOVEABLE, size);
    auto* data = h != 0 ? static_cast<unsigned char*>(GlobalLock(h)) : nullptr;
    if (data == nullptr) {
        if (h != 0) GlobalFree(h);
        error = "out of memory reading " + path;
        ::close(fd);
        return 0;
    }
    uint32_t done = 0;
    // A read may deliver less than asked, so it repeats until `size` bytes are in. Ending early
    // means an error or a file that shrank, which the comparison below catches; bytes added after
    // fstat are not read.
    while (done < size) {
        ssize_t n = ::read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<uint32_t>(n);
    }
    ::close(fd);
    GlobalUnlock(h);
    if (done != size) {
        error = "can't read " + path;
        GlobalFree(h);
        return 0;
    }
    return h;
}

// On success the caller owns the descriptor and the temporary file and must end with commitPending
// or discardPending.
bool createPending(const std::string& target, PendingFile& file, std::string& error) {
    file.target = target;
    std::string pattern = target + ".tmpXXXXXX";
    // mkstemp writes the chosen name over the X's, so it needs a writable buffer with its own
    // terminating zero.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    file.fd = ::mkstemp(name.data());
    if (file.fd < 0) {
        error = systemError("can't create a file beside", target);
        return false;
    }
    // Set only once the file exists, so discardPending after a failed creation has nothing to
    // unlink.
    file.tempPath = name.data();
    // mkstemp makes the file private; the result should get the permissions
    // any newly created file gets.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(file.fd, static_cast<mode_t>(0666 & ~mask));
    return true;
}

bool writePending(PendingFile& file, const void* data, size_t size, std::string& error) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    // A write may take only part of the data, hence the loop. Size 0 succeeds without touching
    // `data`, so an empty prefix is fine.
    while (size > 0) {
        ssize_t n = ::write(file.fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = systemError("can't write", file.tempPath);
            return false;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool closePending(PendingFile& file, std::string& error) {
    if (file.fd < 0) return true;
    int r = ::close(file.fd);
    // Cleared before the result is looked at, so a failed close is never tried again on a number
    // that may since belong to another file.
    file.fd = -1;
    if (r != 0) {
        error = systemError("can't write", file.tempPath);
        return false;
    }
    return true;
}

bool commitPending(PendingFile& file, std::string& error) {
    // Closing comes first because a write error may show up only there, and the target must not be
    // replaced then.
    if (!closePending(file, error)) return false;
    if (::rename(file.tempPath.c_str(), file.target.c_str()) != 0) {
        error = systemError("can't replace", file.target);
        return false;
    }
    // With the path cleared, a later discardPending does nothing; after a failed rename it is kept
    // so that the temporary file can still be removed.
    file.tempPath.clear();
    return true;
}

// Works after any of the steps above, failed or not, and a second call has no effect.
void discardPending(PendingFile& file) {
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
    if (!file.tempPath.empty()) ::unlink(file.tempPath.c_str());
    file.tempPath.clear();
}

bool writeGlobalToFile(ZHANDLE h, uint32_t size, const std::string& target, const std::vector<uint8_t>& prefix,
                       std::string& error) {
    const void* data = GlobalLock(h);
    if (data == nullptr) {
        error = "can't lock the result";
        return false;
    }
    PendingFile file;
    // The interrupt is checked last before the rename, so one noticed during the writing leaves
    // the target alone.
    bool ok = createPending(target, file, error) && writePending(file, prefix.data(), prefix.size(), error) &&
              writePending(file, data, size, error) && !interrupted() && commitPending(file, error);
    // Only the lock is given up here; the handle still belongs to the caller.
    GlobalUnlock(h);
    if (!ok) {
        // An interrupt stops the chain without a message of its own, so one is supplied unless a
        // step has already set it.
        if (interrupted() && error.empty()) error = "interrupted";
        discardPending(file);
    }
    return ok;
}
