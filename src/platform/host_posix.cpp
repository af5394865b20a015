// The host over POSIX (Linux and its kin): the only file of the library that
// calls the operating system.
#if !defined(_WIN32)

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/host.h"

namespace zurozuv::host {

// Asked each time: the C library answers from what the kernel gave the
// process at start, and a cached local static would need a guard that a
// fork could copy while another thread holds it.
size_t pageSize() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

void* mapPages(size_t bytes, bool populate) {
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (populate ? MAP_POPULATE : 0);
    void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not the null pointer, so it is translated for
    // callers that test for nullptr.
    return pages == MAP_FAILED ? nullptr : pages;
}

void unmapPages(void* pages, size_t bytes) { ::munmap(pages, bytes); }

void discardPages(void* pages, size_t bytes) { ::madvise(pages, bytes, MADV_DONTNEED); }

bool populatePages(void* pages, size_t bytes) {
#if defined(MADV_POPULATE_WRITE)
    // The macro only shows that the headers know this request; a kernel that does not refuses it
    // at run time, and that gives false too.
    return ::madvise(pages, bytes, MADV_POPULATE_WRITE) == 0;
#else
    (void)pages;
    (void)bytes;
    return false;
#endif
}

NativeFile openForReading(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kNoFile;
    struct stat st {};
    // A read-only open succeeds on a directory, so the type is checked afterwards, on the
    // descriptor: the name could lead elsewhere by then.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return kNoFile;
    }
    return fd;
}

NativeFile createTruncated(const char* path) {
    // The process's umask takes bits away from 0666: with 022 a new file gets 0644. A file that
    // exists keeps its own bits.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd < 0 ? kNoFile : fd;
}

NativeFile openDirectory(const char* path) {
    // An O_PATH descriptor cannot be read from; it serves as the starting point of the openat,
    // renameat and unlinkat calls below.
    const int fd = ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 ? kNoFile : fd;
}

NativeFile createNewIn(NativeFile dir, const char* name, unsigned permissions, bool* existed) {
    // O_CREAT with O_EXCL makes the test for an existing name and the creation one step, so two
    // processes cannot both succeed. The umask applies to these permissions too.
    const int fd = ::openat(static_cast<int>(dir), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            static_cast<mode_t>(permissions));
    *existed = fd < 0 && errno == EEXIST;
    return fd < 0 ? kNoFile : fd;
}

int64_t readSome(NativeFile f, void* buffer, size_t count) {
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(f), buffer, count);
        // EINTR means that nothing was transferred, so repeating the call loses no data. A short
        // count goes back as it is.
        if (n >= 0 || errno != EINTR) return n;
    }
}

// May take fewer bytes than count, so a caller with more to write has to continue from the number
// returned.
int64_t writeSome(NativeFile f, const void* buffer, size_t count) {
    for (;;) {
        const ssize_t n = ::write(static_cast<int>(f), buffer, count);
        if (n >= 0 || errno != EINTR) return n;
    }
}

int64_t readAt(NativeFile f, void* buffer, size_t count, uint64_t offset) {
    for (;;) {
        const ssize_t n = ::pread(static_cast<int>(f), buffer, count, static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Not retried after EINTR, unlike the reads and writes: Linux has released the descriptor by then,
// and a second close could hit one that another thread has just opened.
bool closeFile(NativeFile f) { return ::close(static_cast<int>(f)) == 0; }

bool regularFileSize(NativeFile f, uint64_t* size) {
    struct stat st {};
    if (::fstat(static_cast<int>(f), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

void setPermissions(NativeFile f, unsigned permissions) {
    (void)::fchmod(static_cast<int>(f), static_cast<mode_t>(permissions & 07777));
}

bool setOwner(NativeFile f, uint32_t owner, uint32_t group) {
    struct stat st {};
    // Matching owners need no call, so this succeeds without any privilege. A real fchown may
    // clear the set-user-ID and set-group-ID bits, so permissions that include them have to be set
    // after it.
    if (::fstat(static_cast<int>(f), &st) == 0 && st.st_uid == owner && st.st_gid == group) return true;
    return ::fchown(static_cast<int>(f), static_cast<uid_t>(owner), static_cast<gid_t>(group)) == 0;
}

PathInfo pathInfo(const char* path) {
    struct stat st {};
    // stat follows links, so a link whose target is gone counts as Missing. Other errors, such as
    // a directory that may not be searched, say nothing about the file and give Unknown.
    if (::stat(path, &st) != 0) return {errno == ENOENT ? PathKind::Missing : PathKind::Unknown, false, 0, 0, 0};
    if (S_ISDIR(st.st_mode)) return {PathKind::Directory, false, 0, 0, 0};
    const bool writable = ::access(path, W_OK) == 0;
    return {S_ISREG(st.st_mode) ? PathKind::Regular : PathKind::Other, writable,
            static_cast<unsigned>(st.st_mode & 07777), static_cast<uint32_t>(st.st_uid),
            static_cast<uint32_t>(st.st_gid)};
}

bool resolveLink(const char* path, char* out, size_t capacity) {
    struct stat st {};
    if (::lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    char resolved[PATH_MAX];
    if (::realpath(path, resolved) == nullptr) return false;
    const size_t n = std::strlen(resolved);
    // The terminator needs room as well: a name of 10 characters fits a capacity of 11 but not of
    // 10.
    if (n >= capacity) return false;
    std::memcpy(out, resolved, n + 1);
    return true;
}

bool renameIn(NativeFile dir, const char* from, const char* to) {
    return ::renameat(static_cast<int>(dir), from, static_cast<int>(dir), to) == 0;
}

void removeIn(NativeFile dir, const char* name) { ::unlinkat(static_cast<int>(dir), name, 0); }

bool isSeparator(char c) { return c == '/'; }

uint32_t processId() { return static_cast<uint32_t>(::getpid()); }

// Thread keeps the pthread_t in its id field, and joinThread casts it back.
static_assert(sizeof(pthread_t) <= sizeof(uintptr_t));

// A stack of the library's own, with a guard page below it: the C library
// would keep a joined thread's stack in its cache, where it still takes
// address space.
constexpr size_t kGuardBytes = 4096;

bool startThread(Thread* thread, void* (*main)(void*), void* arg, size_t stackBytes) {
    // The size kept in Thread includes the guard, so that joinThread unmaps both: a stack of 65536
    // bytes maps 69632.
    const size_t mapped = stackBytes + kGuardBytes;
    void* stack = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE,
                         -1, 0);
    if (stack == MAP_FAILED) return false;
    pthread_attr_t attr;
    // Stacks grow downwards, so the closed page at the low end turns an overrun into a fault. It
    // is made here because pthreads adds no guard to a stack supplied by the caller.
    int r = ::mprotect(stack, kGuardBytes, PROT_NONE) == 0 ? pthread_attr_init(&attr) : -1;
    pthread_t id;
    if (r == 0) {
        r = pthread_attr_setstack(&attr, static_cast<char*>(stack) + kGuardBytes, stackBytes);
        // The new thread may run before *thread is filled in below, so main must not rely on it.
        if (r == 0) r = pthread_create(&id, &attr, main, arg);
        pthread_attr_destroy(&attr);
    }
    if (r != 0) {
        ::munmap(stack, mapped);
        return false;
    }
    *thread = Thread{static_cast<uintptr_t>(id), stack, mapped};
    return true;
}

void joinThread(Thread thread) {
    // The join has to come first, as the thread runs on this stack until it ends.
    pthread_join(static_cast<pthread_t>(thread.id), nullptr);
    if (thread.stack != nullptr) ::munmap(thread.stack, thread.stackBytes);
}

uint32_t runnableThreads() {
    // "0.50 0.40 0.30 3/512 1234": runnable/all after the third space.
    const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    const char* p = text;
    // Stops just past the third space: in the sample above p then points at the 3 of 3/512.
    for (int spaces = 0; *p != '\0' && spaces < 3; ++p) spaces += *p == ' ';
    uint32_t runnable = 0;
    bool digits = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        runnable = runnable * 10 + static_cast<uint32_t>(*p - '0');
        digits = true;
    }
    // Without a digit and the slash after it the text has another form, and the answer is 0, for
    // unknown.
    return digits && *p == '/' ? runnable : 0;
}

void sleepMicroseconds(uint32_t microseconds) {
    // Split because nanosleep rejects a nanosecond part of a full second or more: 1500000 becomes
    // 1 s and 500000000 ns.
    const timespec pause{static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000};
    ::nanosleep(&pause, nullptr);
}

void nameThisThread(const char* name) {
#if defined(__linux__)
    // Linux takes at most 15 characters and refuses a longer name, which leaves the old one in
    // place.
    pthread_setname_np(pthread_self(), name);
#else
    (void)name;
#endif
}

bool joinThreadsAtExit() { return true; }

void yieldThread() { sched_yield(); }

// A null handler is skipped, so a caller may pass only those it needs, as limits.cpp does with
// prepare.
void onFork(void (*prepare)(), void (*parent)(), void (*child)()) { pthread_atfork(prepare, parent, child); }

}  // namespace zurozuv::host

#endif
