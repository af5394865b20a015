// The host layer over the C library and POSIX. Global blocks live in a table
// indexed by their 16-bit handle; local blocks carry a small header with
// their size so that reallocation can zero-fill what it adds.
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct GlobalEntry {
    unsigned char* data = nullptr;
    uint32_t size = 0;
    uint32_t locks = 0;
    bool used = false;
};

struct LocalHeader {
    uint32_t size;
    uint32_t magic;
    uint64_t pad;  // keeps the block 16-byte aligned
};
constexpr uint32_t kLocalMagic = 0x4C4F434Bu;

constexpr uint32_t kDefaultTableSize = 65535;
constexpr int kMaxFiles = 64;

struct HostState {
    std::vector<GlobalEntry> globals = std::vector<GlobalEntry>(kDefaultTableSize + 1);  // [0] unused
    uint32_t tableSize = kDefaultTableSize;
    uint32_t nextFree = 1;  // hint: no free handle below it
    uint32_t liveGlobals = 0;
    uint32_t liveLocals = 0;
    uint32_t allocations = 0;
    uint32_t failAt = 0;
    int64_t shortAfter = -1;
    int64_t written = 0;
    uint32_t readCalls = 0;
    uint32_t failReadAt = 0;
    uint64_t globalLimit = 0xFFFFFFFFull;
    int files[kMaxFiles + 1] = {};  // fd + 1; 0 = free
    uint32_t openFileCount = 0;
    HCURSOR cursor = kIdcArrow;
    uint32_t waitShows = 0;
    platform::DialogEnd dialogEnd{};
    bool dialogEnded = false;
};

HostState& host() {
    static HostState state;
    return state;
}

// Counts an allocation and tells whether the test hook wants it to fail.
bool allocationFails() {
    HostState& h = host();
    ++h.allocations;
    if (h.failAt != 0 && --h.failAt == 0) return true;
    return false;
}

GlobalEntry* entryOf(ZHANDLE handle) {
    HostState& h = host();
    if (handle == 0 || handle > h.tableSize) return nullptr;
    GlobalEntry& e = h.globals[handle];
    return e.used ? &e : nullptr;
}

int fdOf(HFILE f) {
    if (f <= 0 || f > kMaxFiles) return -1;
    return host().files[f] - 1;
}

}  // namespace

extern "C" ZHANDLE GlobalAlloc(uint16_t flags, uint32_t size) {
    (void)flags;  // every block is zero-filled: callers never see stale memory
    HostState& h = host();
    if (allocationFails() || size > h.globalLimit) return 0;
    uint32_t handle = h.nextFree;
    while (handle <= h.tableSize && h.globals[handle].used) ++handle;
    if (handle > h.tableSize) return 0;
    auto* data = static_cast<unsigned char*>(std::calloc(size == 0 ? 1 : size, 1));
    if (data == nullptr) return 0;
    GlobalEntry& e = h.globals[handle];
    e.data = data;
    e.size = size;
    e.locks = 0;
    e.used = true;
    h.nextFree = handle + 1;
    ++h.liveGlobals;
    return static_cast<ZHANDLE>(handle);
}

ZHANDLE GlobalReAlloc(ZHANDLE handle, uint32_t size, uint16_t flags) {
    (void)flags;
    GlobalEntry* e = entryOf(handle);
    if (e == nullptr) return 0;
    if (allocationFails() || size > host().globalLimit) return 0;
    auto* data = static_cast<unsigned char*>(std::realloc(e->data, size == 0 ? 1 : size));
    if (data == nullptr) return 0;
    if (size > e->size) std::memset(data + e->size, 0, size - e->size);
    e->data = data;
    e->size = size;
    return handle;
}

extern "C" void* GlobalLock(ZHANDLE handle) {
    GlobalEntry* e = entryOf(handle);
    if (e == nullptr) return nullptr;
    ++e->locks;
    return e->data;
}

extern "C" int16_t GlobalUnlock(ZHANDLE handle) {
    GlobalEntry* e = entryOf(handle);
    if (e == nullptr || e->locks == 0) return 0;
    --e->locks;
    return e->locks != 0 ? 1 : 0;
}

extern "C" ZHANDLE GlobalFree(ZHANDLE handle) {
    GlobalEntry* e = entryOf(handle);
    if (e == nullptr) return handle;
    std::free(e->data);
    *e = GlobalEntry{};
    HostState& h = host();
    --h.liveGlobals;
    h.nextFree = std::min<uint32_t>(h.nextFree, handle);
    return 0;
}

extern "C" uint32_t GlobalSize(ZHANDLE handle) {
    GlobalEntry* e = entryOf(handle);
    return e == nullptr ? 0 : e->size;
}

HLOCAL LocalAlloc(uint16_t flags, uint32_t size) {
    if (allocationFails()) return nullptr;
    auto* header = static_cast<LocalHeader*>(
        (flags & kLmemZeroInit) ? std::calloc(1, sizeof(LocalHeader) + size) : std::malloc(sizeof(LocalHeader) + size));
    if (header == nullptr) return nullptr;
    header->size = size;
    header->magic = kLocalMagic;
    ++host().liveLocals;
    return header + 1;
}

HLOCAL LocalReAlloc(HLOCAL block, uint32_t size, uint16_t flags) {
    if (block == nullptr) return nullptr;
    auto* header = static_cast<LocalHeader*>(block) - 1;
    if (header->magic != kLocalMagic) return nullptr;
    if (allocationFails()) return nullptr;
    uint32_t old = header->size;
    auto* grown = static_cast<LocalHeader*>(std::realloc(header, sizeof(LocalHeader) + size));
    if (grown == nullptr) return nullptr;
    grown->size = size;
    if ((flags & kLmemZeroInit) && size > old) std::memset(reinterpret_cast<unsigned char*>(grown + 1) + old, 0, size - old);
    return grown + 1;
}

HLOCAL LocalFree(HLOCAL block) {
    if (block == nullptr) return nullptr;
    auto* header = static_cast<LocalHeader*>(block) - 1;
    if (header->magic != kLocalMagic) return block;
    header->magic = 0;
    std::free(header);
    --host().liveLocals;
    return nullptr;
}

namespace {

HFILE storeFile(int fd) {
    HostState& h = host();
    for (int i = 1; i <= kMaxFiles; ++i) {
        if (h.files[i] == 0) {
            h.files[i] = fd + 1;
            ++h.openFileCount;
            return static_cast<HFILE>(i);
        }
    }
    ::close(fd);
    return kHfileError;
}

}  // namespace

HFILE _lopen(const char* path, uint16_t mode) {
    (void)mode;  // reading only; POSIX has no share modes to deny
    if (path == nullptr) return kHfileError;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kHfileError;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return kHfileError;
    }
    return storeFile(fd);
}

HFILE _lcreat(const char* path, uint16_t attribute) {
    (void)attribute;
    if (path == nullptr) return kHfileError;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return kHfileError;
    return storeFile(fd);
}

HFILE createNewFile(const char* path, unsigned permissions) {
    if (path == nullptr) return kHfileError;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(permissions));
    if (fd < 0) return kHfileError;
    return storeFile(fd);
}

int32_t _lread(HFILE f, void* buffer, uint16_t count) {
    HostState& h = host();
    int fd = fdOf(f);
    if (fd < 0) return -1;
    ++h.readCalls;
    if (h.failReadAt != 0 && h.readCalls == h.failReadAt) {
        h.failReadAt = 0;
        return -1;
    }
    // A short count means the end of the file to the caller, so keep reading
    // until the count is met or the file really ends.
    uint32_t done = 0;
    auto* out = static_cast<unsigned char*>(buffer);
    while (done < count) {
        ssize_t n = ::read(fd, out + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return done > 0 ? static_cast<int32_t>(done) : -1;
        }
        if (n == 0) break;
        done += static_cast<uint32_t>(n);
    }
    return static_cast<int32_t>(done);
}

int32_t _lwrite(HFILE f, const void* buffer, uint16_t count) {
    HostState& h = host();
    int fd = fdOf(f);
    if (fd < 0) return -1;
    uint32_t wanted = count;
    if (h.shortAfter >= 0 && h.written + wanted > h.shortAfter) {
        wanted = h.written >= h.shortAfter ? 0 : static_cast<uint32_t>(h.shortAfter - h.written);
    }
    uint32_t done = 0;
    const auto* in = static_cast<const unsigned char*>(buffer);
    while (done < wanted) {
        ssize_t n = ::write(fd, in + done, wanted - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += static_cast<uint32_t>(n);
    }
    h.written += done;
    return static_cast<int32_t>(done);
}

HFILE _lclose(HFILE f) {
    int fd = fdOf(f);
    if (fd < 0) return kHfileError;
    HostState& h = host();
    h.files[f] = 0;
    --h.openFileCount;
    return ::close(fd) == 0 ? 0 : kHfileError;
}

int wsprintf(char* out, size_t capacity, const char* format, int a, int b, const char* s) {
    if (capacity == 0) return 0;
    size_t n = 0;
    int ints[2] = {a, b};
    int next = 0;
    auto put = [&](char c) {
        if (n + 1 < capacity) out[n++] = c;
    };
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            put(*p);
            continue;
        }
        ++p;
        if (*p == '\0') break;
        if (*p == '%') {
            put('%');
        } else if (*p == 's') {
            for (const char* q = s ? s : "(null)"; *q != '\0'; ++q) put(*q);
        } else if (*p == 'd') {
            int v = next < 2 ? ints[next++] : 0;
            char digits[16];
            int k = 0;
            long long w = v;
            bool negative = w < 0;
            if (negative) w = -w;
            do {
                digits[k++] = static_cast<char>('0' + w % 10);
                w /= 10;
            } while (w != 0);
            if (negative) put('-');
            while (k > 0) put(digits[--k]);
        } else if (p[0] == '2' && p[1] == 'x') {
            ++p;
            unsigned v = static_cast<unsigned>(next < 2 ? ints[next++] : 0) & 0xFFu;
            static constexpr char hex[] = "0123456789abcdef";
            if (v >= 16) put(hex[v >> 4]);
            else put(' ');
            put(hex[v & 15]);
        }
    }
    out[n] = '\0';
    return static_cast<int>(n);
}

HCURSOR LoadCursor(uint16_t instance, uint16_t id) {
    (void)instance;
    return id;
}

HCURSOR SetCursor(HCURSOR cursor) {
    HostState& h = host();
    HCURSOR previous = h.cursor;
    h.cursor = cursor;
    if (cursor == kIdcWait) ++h.waitShows;
    return previous;
}

void EndDialog(ZHWND dialog, int16_t result) {
    HostState& h = host();
    h.dialogEnd = {dialog, result};
    h.dialogEnded = true;
}

void UnlockSegment(uint16_t segment) { (void)segment; }

namespace platform {

void failAllocationAt(uint32_t n) { host().failAt = n; }
uint32_t allocationCount() { return host().allocations; }
void resetAllocationCount() { host().allocations = 0; }
void shortWritesAfter(int64_t afterBytes) {
    host().shortAfter = afterBytes;
    host().written = 0;
}
void failReadAt(uint32_t n) {
    host().failReadAt = n;
    host().readCalls = 0;
}
void setGlobalLimit(uint64_t bytes) { host().globalLimit = bytes; }
void setGlobalTableSize(uint32_t entries) {
    HostState& h = host();
    if (h.liveGlobals != 0) return;
    h.tableSize = std::clamp<uint32_t>(entries, 1, kDefaultTableSize);
    h.nextFree = 1;
}
uint32_t liveGlobalBlocks() { return host().liveGlobals; }
uint32_t liveLocalBlocks() { return host().liveLocals; }
uint32_t lockCount(ZHANDLE handle) {
    GlobalEntry* e = entryOf(handle);
    return e == nullptr ? 0 : e->locks;
}
uint32_t openFiles() { return host().openFileCount; }
int fileDescriptor(HFILE f) { return fdOf(f); }
HCURSOR currentCursor() { return host().cursor; }
uint32_t waitCursorShows() { return host().waitShows; }
const DialogEnd* lastDialogEnd() { return host().dialogEnded ? &host().dialogEnd : nullptr; }
void resetDialogEnd() { host().dialogEnded = false; }

}  // namespace platform
