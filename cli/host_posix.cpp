// The command on a POSIX system: its arguments, signals and terminals, and
// its file layer.
//
// Files of the command. Inputs are checked before the library sees them, so
// that a missing file, a directory and an unreadable file each get the
// system's own reason; standard input and anything that is not a regular
// file go through memory, because the library reads files by name.
//
// Outputs never leave a partial result under a regular file's name where
// they can help it: the result is written to a uniquely named file beside
// the file that the output name points to (following symlinks) and renamed
// over it, which replaces it in one step and leaves the symlink in place.
// The folder is held open from the moment the temporary file is made, and
// every later step works relative to it, so the temporary file is renamed or
// removed even when the folder has been moved meanwhile. The new file gets
// the old one's mode, owner and group. A file is written over in place, as
// djpeg writes it, where replacing it would lose something: a file with
// several hard links (every name sees the new contents), a file in a folder
// that takes no new name, and a file whose owner or group the command may
// not give (only root may give a file away). Devices, FIFOs and terminals
// cannot be replaced either, and must not be: they are written in place.
//
// Signals: the handler removes the temporary files and re-raises the signal
// with its default action, so that a shell loop or xargs sees the command
// killed by it and stops, as it would for any other tool.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "cli.h"
#include "host.h"

namespace {

// A temporary file by its folder and name, so that it is removed wherever
// the folder has moved to.
struct TemporarySlot {
    bool used = false;
    int dirFd = -1;
    char name[256] = {};
};
constexpr int kSlots = 64;
TemporarySlot temporaries[kSlots];
// Held while a temporary file is made and put in its slot, and by the
// handler from the moment it removes the files until the process dies: a
// file is either in a slot when the signal is handled or never made. Every
// thread holds it only with the signals blocked, so the handler, on whatever
// thread it runs, never waits for the code it interrupted.
std::mutex slotMutex;

constexpr int kHandledSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t handledSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kHandledSignals) sigaddset(&set, s);
    return set;
}

// Blocks the handled signals on this thread for its lifetime.
struct SignalsHeld {
    sigset_t old;
    SignalsHeld() {
        sigset_t set = handledSignals();
        pthread_sigmask(SIG_BLOCK, &set, &old);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
};

extern "C" void onSignal(int signalNumber) {
    slotMutex.lock();  // never given back: nothing more is made
    for (TemporarySlot& slot : temporaries)
        if (slot.used) ::unlinkat(slot.dirFd, slot.name, 0);
    if (progressBarShown()) {
        ssize_t ignored = ::write(2, "\n", 1);
        (void)ignored;
    }
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
    // Delivered, with the default action, as soon as the handler returns.
    raise(signalNumber);
}

}  // namespace

void installSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigfillset(&action.sa_mask);
    for (int s : kHandledSignals) {
        struct sigaction old {};
        sigaction(s, nullptr, &old);
        // A signal ignored by whoever started us (nohup, a background job) stays ignored.
        if (old.sa_handler == SIG_IGN) continue;
        sigaction(s, &action, nullptr);
    }
}

namespace {

// Six letters or digits in place of the pattern's "XXXXXX", different at
// every call.
void fillPattern(std::string& name) {
    static std::atomic<uint64_t> calls{0};
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    uint64_t x = (uint64_t{static_cast<uint32_t>(::getpid())} << 32) ^ static_cast<uint64_t>(now.tv_nsec) ^
                 (static_cast<uint64_t>(now.tv_sec) << 20) ^ (calls.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (size_t i = name.size() - 6; i < name.size(); ++i) {
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 32;
        name[i] = kLetters[x % (sizeof kLetters - 1)];
    }
}

// Makes a temporary file in the folder open as dirFd from the pattern in
// name, whose last six characters are "XXXXXX" (name becomes the file's
// name), and puts it in a slot for the signal handler to remove; the file's
// descriptor or -1 with errno, and the slot or -1 when none is free.
int createTemporary(int dirFd, std::string& name, int& slot) {
    constexpr int kAttempts = 100;
    slot = -1;
    int fd = -1;
    int error = EEXIST;
    {
        SignalsHeld held;
        std::lock_guard lock(slotMutex);
        for (int attempt = 0; attempt < kAttempts && fd < 0 && error == EEXIST; ++attempt) {
            fillPattern(name);
            fd = ::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            error = fd < 0 ? errno : 0;
        }
        for (int i = 0; fd >= 0 && i < kSlots && slot < 0; ++i) {
            TemporarySlot& entry = temporaries[i];
            if (entry.used || name.size() >= sizeof entry.name) continue;
            std::memcpy(entry.name, name.c_str(), name.size() + 1);
            entry.dirFd = dirFd;
            entry.used = true;
            slot = i;
        }
    }
    errno = error;
    return fd;
}

void unregisterTemporary(int slot) {
    if (slot < 0 || slot >= kSlots) return;
    SignalsHeld held;
    std::lock_guard lock(slotMutex);
    temporaries[slot].used = false;
}

}  // namespace

namespace {

// Whether the process runs more threads than the calling one: by the first
// progress report a call that uses workers has started them. A call the
// library keeps on the calling thread (one processor, or a machine with
// none to spare) has no time to lose waiting, and making room ahead would
// only add the zeroing of its pages to it.
bool otherThreadsRun() {
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char text[1024];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return true;
    text[n] = '\0';
    // The thread count is the 20th field, the 18th after the name's ')'.
    const char* p = std::strrchr(text, ')');
    for (int field = 2; p != nullptr && field < 20; ++field) p = std::strchr(p + 1, ' ');
    return p == nullptr || std::atoi(p + 1) != 1;
}

}  // namespace

std::vector<std::string> commandArguments(int argc, char** argv) { return {argv + 1, argv + argc}; }

bool standardErrorIsTerminal() { return ::isatty(2) == 1; }

void reserveFileSpace(HostFile file, uint64_t bytes) {
    if (otherThreadsRun()) ::fallocate(file, 0, 0, static_cast<off_t>(bytes));
}

uint64_t physicalMemoryBytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

std::string notAFolder(const std::string& path) {
    struct stat info {};
    const bool found = ::stat(path.c_str(), &info) == 0;
    if (found && S_ISDIR(info.st_mode)) return "";
    return std::strerror(found ? ENOTDIR : errno);
}

namespace {

constexpr int kMaxSymlinks = 40;

Failure systemFailure(const std::string& what, int error) {
    Failure f;
    f.code = 0;
    f.message = what;
    f.reason = std::strerror(error);
    return f;
}

bool readAll(int fd, std::vector<uint8_t>& bytes, size_t limit) {
    uint8_t buffer[65536];
    while (bytes.size() < limit) {
        size_t want = std::min(sizeof buffer, limit - bytes.size());
        ssize_t n = ::read(fd, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return true;
}

bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string directoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a chain of symlinks ends at; the last one may not exist yet.
bool followSymlinks(const std::string& name, std::string& finalPath, Failure& failure) {
    std::string path = name;
    for (int depth = 0; depth < kMaxSymlinks; ++depth) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            if (errno != ENOENT) {
                failure = systemFailure("can't write", errno);
                return false;
            }
            finalPath = path;
            return true;
        }
        if (!S_ISLNK(info.st_mode)) {
            finalPath = path;
            return true;
        }
        std::vector<char> link(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 2);
        ssize_t n = ::readlink(path.c_str(), link.data(), link.size() - 1);
        if (n < 0) {
            failure = systemFailure("can't write", errno);
            return false;
        }
        std::string target(link.data(), static_cast<size_t>(n));
        path = target.starts_with('/') ? target : directoryOf(path) + "/" + target;
    }
    failure = systemFailure("can't write", ELOOP);
    return false;
}

mode_t processUmask() {
    // Read once, before any worker thread runs: umask can only be read by
    // setting it.
    static const mode_t mask = [] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }();
    return mask;
}

bool keepInMemory(Input& input, std::vector<uint8_t> bytes, Failure& failure) {
    if (bytes.size() > 0xFFFFFFFFu) {
        failure = systemFailure("too large to read into memory", EFBIG);
        return false;
    }
    input.size = static_cast<uint32_t>(bytes.size());
    input.memory = GlobalAlloc(ZGMEM_MOVEABLE, input.size);
    auto* data = input.memory != 0 ? static_cast<uint8_t*>(GlobalLock(input.memory)) : nullptr;
    if (data == nullptr) {
        if (input.memory != 0) GlobalFree(input.memory);
        input.memory = 0;
        failure = systemFailure("can't read", ENOMEM);
        return false;
    }
    std::memcpy(data, bytes.data(), bytes.size());
    GlobalUnlock(input.memory);
    return true;
}

}  // namespace

bool openInput(const std::string& name, bool intoMemory, Input& input, Failure& failure) {
    input = Input{};
    input.name = name;
    int fd = 0;
    if (name == "-") {
        input.standardInput = true;
    } else {
        fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            failure = systemFailure("can't open", errno);
            return false;
        }
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        failure = systemFailure("can't read", S_ISDIR(info.st_mode) ? EISDIR : errno);
        if (fd != 0) ::close(fd);
        return false;
    }
    input.device = info.st_dev;
    input.inode = info.st_ino;
    input.identified = true;
    // A device too: the library stops reading one that never ends (zeros)
    // soon, where reading it whole first would take gigabytes.
    if (!input.standardInput && !intoMemory && (S_ISREG(info.st_mode) || S_ISCHR(info.st_mode))) {
        ::close(fd);
        return true;  // the library opens it by name
    }
    input.fd = fd;
    return true;
}

bool loadInput(Input& input, Failure& failure, bool headOnly) {
    if (input.fd < 0) return true;
    std::vector<uint8_t> bytes;
    // The head first: it settles an input whose first marker is no image's
    // start, and with headOnly whatever its headers answer, so that a stream
    // that never ends (zeros through a pipe) is not read for ever.
    bool ok = readAll(input.fd, bytes, kStreamHeadBytes);
    int readError = errno;
    const bool ended = ok && bytes.size() < kStreamHeadBytes;
    if (ok && !ended && !refusedAtStart(bytes) && !headOnly) {
        ok = readAll(input.fd, bytes, size_t{0xFFFFFFFFu} + 1);
        readError = errno;
    }
    if (!ok || ended || !headOnly || refusedAtStart(bytes)) {
        if (input.fd != 0) ::close(input.fd);
        input.fd = -1;
    }
    if (!ok) {
        failure = systemFailure("can't read", readError);
        return false;
    }
    return keepInMemory(input, std::move(bytes), failure);
}

bool loadRest(Input& input, Failure& failure) {
    if (input.fd < 0) return true;
    std::vector<uint8_t> bytes = inputBytesAt(input, 0, input.size);
    const bool ok = readAll(input.fd, bytes, size_t{0xFFFFFFFFu} + 1);
    const int readError = errno;
    if (input.fd != 0) ::close(input.fd);
    input.fd = -1;
    if (!ok) {
        failure = systemFailure("can't read", readError);
        return false;
    }
    if (input.memory != 0) GlobalFree(input.memory);
    input.memory = 0;
    return keepInMemory(input, std::move(bytes), failure);
}

void closeInput(Input& input) {
    if (input.fd > 0) ::close(input.fd);
    input.fd = -1;
    if (input.memory != 0) GlobalFree(input.memory);
    input.memory = 0;
}

std::vector<uint8_t> inputBytesAt(const Input& input, uint64_t offset, size_t limit) {
    std::vector<uint8_t> bytes;
    if (input.memory != 0) {
        const auto* data = static_cast<const uint8_t*>(GlobalLock(input.memory));
        if (data != nullptr) {
            if (offset < input.size) {
                const auto from = static_cast<size_t>(offset);
                bytes.assign(data + from, data + from + std::min<size_t>(limit, input.size - from));
            }
            GlobalUnlock(input.memory);
        }
        return bytes;
    }
    int fd = ::open(input.name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    if (offset == 0 || ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset)) readAll(fd, bytes, limit);
    ::close(fd);
    return bytes;
}

bool resolveOutput(const std::string& name, OutputTarget& target, Failure& failure) {
    processUmask();
    target = OutputTarget{};
    target.name = name;
    if (name == "-") {
        target.standardOutput = true;
        target.inPlace = true;
        return true;
    }
    struct stat info {};
    if (::stat(name.c_str(), &info) == 0) {
        target.exists = true;
        if (S_ISDIR(info.st_mode)) {
            failure = systemFailure("can't write", EISDIR);
            return false;
        }
        if (!S_ISREG(info.st_mode)) {
            // The kernel follows any symlink, even /proc/self/fd/1, when it opens the name.
            target.inPlace = true;
            target.finalPath = name;
            return true;
        }
        target.mode = static_cast<unsigned>(info.st_mode & 07777);
        target.owner = info.st_uid;
        target.group = info.st_gid;
        target.links = info.st_nlink;
    } else if (errno != ENOENT) {
        failure = systemFailure("can't write", errno);
        return false;
    }
    return followSymlinks(name, target.finalPath, failure);
}

bool checkNotInput(const Input& input, const OutputTarget& target, Failure& failure) {
    if (!input.identified) return true;
    struct stat info {};
    int r = target.standardOutput ? ::fstat(1, &info) : ::stat(target.name.c_str(), &info);
    if (r != 0) return true;  // nothing there yet
    if (info.st_dev == input.device && info.st_ino == input.inode) {
        failure = Failure{};
        failure.message = "the output " + (target.standardOutput ? std::string("(standard output)") : target.name) +
                          " is the input file; give another output";
        return false;
    }
    return true;
}

namespace {

// Opens the file itself to be written over; its old contents stay until the
// result is written.
bool openOverwrite(OutputTarget& target, Failure& failure) {
    target.fd = ::openat(target.dirFd, target.baseName.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (target.fd < 0) {
        failure = systemFailure("can't write", errno);
        return false;
    }
    target.overwrite = true;
    return true;
}

void dropTemporary(OutputTarget& target) {
    if (!target.tempName.empty()) ::unlinkat(target.dirFd, target.tempName.c_str(), 0);
    target.tempName.clear();
    unregisterTemporary(target.slot);
    target.slot = -1;
}

}  // namespace

bool openOutput(OutputTarget& target, Failure& failure) {
    if (target.inPlace) return true;  // opened when the result is ready: a FIFO blocks until read
    const std::string folder = directoryOf(target.finalPath);
    target.baseName = target.finalPath.substr(target.finalPath.rfind('/') + 1);
    target.dirFd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (target.dirFd < 0) {
        failure = systemFailure("can't write", errno);
        return false;
    }
    // Every name of a file with several links sees the new contents.
    if (target.exists && target.links > 1) return openOverwrite(target, failure);
    std::string name = target.baseName + ".tmpXXXXXX";
    target.fd = createTemporary(target.dirFd, name, target.slot);
    if (target.fd < 0) {
        const int error = errno;
        // A folder that takes no new name may still hold a file that can be
        // written.
        if (target.exists && (error == EACCES || error == EPERM)) return openOverwrite(target, failure);
        failure = systemFailure("can't create a temporary file beside it", error);
        return false;
    }
    target.tempName = name;
    if (!target.exists) {
        // mkstemp's kind of file is private; a new one gets what any new
        // file gets.
        ::fchmod(target.fd, static_cast<mode_t>(0666 & ~processUmask()));
        return true;
    }
    // A replaced file keeps its owner and group; where they cannot be given
    // (only root may give a file away), a file that can be written is
    // written over instead, and one that cannot is replaced by one of ours.
    struct stat made {};
    const bool same = ::fstat(target.fd, &made) == 0 && made.st_uid == target.owner && made.st_gid == target.group;
    if (!same && ::fchown(target.fd, target.owner, target.group) != 0 &&
        ::faccessat(target.dirFd, target.baseName.c_str(), W_OK, AT_EACCESS) == 0) {
        ::close(target.fd);
        target.fd = -1;
        dropTemporary(target);
        return openOverwrite(target, failure);
    }
    // After the owner: giving a file away clears its set-user-ID bit.
    ::fchmod(target.fd, static_cast<mode_t>(target.mode));
    return true;
}

void abandonOutput(OutputTarget& target) {
    if (target.fd >= 0) ::close(target.fd);
    target.fd = -1;
    dropTemporary(target);
    if (target.dirFd >= 0) ::close(target.dirFd);
    target.dirFd = -1;
}

bool writeOutput(OutputTarget& target, std::span<const std::span<const uint8_t>> pieces, Failure& failure) {
    if (target.inPlace) {
        int fd = target.standardOutput ? 1 : ::open(target.finalPath.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            failure = systemFailure("can't write", errno);
            return false;
        }
        bool ok = true;
        for (auto piece : pieces) ok = ok && writeAll(fd, piece.data(), piece.size());
        int error = errno;
        if (!target.standardOutput && ::close(fd) != 0 && ok) {
            ok = false;
            error = errno;
        }
        if (!ok) failure = systemFailure(target.standardOutput ? "can't write to standard output" : "can't write", error);
        return ok;
    }
    if (target.fd < 0 && !openOutput(target, failure)) return false;
    bool ok = true;
    off_t total = 0;
    for (auto piece : pieces) {
        ok = ok && writeAll(target.fd, piece.data(), piece.size());
        total += static_cast<off_t>(piece.size());
    }
    // Room made ahead for the result (reserveBitmapDuringCall), or the old
    // contents of a file written over, may reach past what was written: the
    // file ends with the result.
    ok = ok && ::ftruncate(target.fd, total) == 0;
    int error = errno;
    int fd = target.fd;
    target.fd = -1;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        failure = systemFailure(target.overwrite ? std::string("can't write")
                                                 : "can't write " + target.finalPath +
                                                       target.tempName.substr(target.baseName.size()),
                                error);
    } else if (!target.overwrite &&
               ::renameat(target.dirFd, target.tempName.c_str(), target.dirFd, target.baseName.c_str()) != 0) {
        failure = systemFailure("can't rename the temporary file over it", errno);
        ok = false;
    } else {
        target.tempName.clear();
    }
    abandonOutput(target);
    return ok;
}
