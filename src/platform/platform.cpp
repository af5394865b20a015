// The host layer over the C library, with the operating system behind
// host.h. Global blocks live in a table
// indexed by their 16-bit handle, shared by every thread of the process: a
// block allocated on one thread may be locked and freed on another. Local
// blocks carry a small header with their size so that reallocation can
// zero-fill what it adds.
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#if defined(_WIN32)
#include <unordered_map>
#endif

#include "platform/host.h"
#include "platform/testing.h"

namespace zurozuv {

namespace {

// One clear owner per structure: the handle table and the file table each
// have a mutex of their own, held only for the table operation itself; the
// counters are atomic; everything a test hook or the cursor keeps belongs to
// the calling thread.

struct GlobalEntry {
    unsigned char* data;
    uint32_t size;
    uint32_t locks;
    uint64_t owner;  // the call that allocated it (for its memory budget), 0 for none
    bool used;
    uint64_t capacity;  // bytes the C heap holds for it, at least size
    bool moving;  // GlobalReAlloc is moving its data, outside the table's lock
};

// Local blocks are 64-byte aligned, as the context's working areas require.
constexpr size_t kLocalAlign = 64;
struct alignas(kLocalAlign) LocalHeader {
    uint32_t size;
    uint32_t magic;
    void* raw;  // what the C heap returned, the header at the first aligned address in it
};
constexpr uint32_t kLocalMagic = 0x4C4F434Bu;

constexpr uint32_t kDefaultTableSize = 65535;
constexpr int kMaxFiles = 4096;

// The handle table lives in zero-filled static storage: taking the first
// handle allocates nothing, so it cannot fail for want of memory.
struct GlobalTable {
    std::mutex mutex;
    GlobalEntry entries[kDefaultTableSize + 1];  // [0] unused
    uint32_t tableSize = kDefaultTableSize;
    uint32_t nextFree = 1;  // hint: no free handle below it
    uint32_t live = 0;
};

// Reads of 1000 bytes at a time are served from a larger block read ahead,
// which saves nearly all the system calls of a decode; what each _lread
// returns is exactly what reading the file directly would give.
constexpr uint32_t kReadAhead = 32 * 1024;
struct ReadAhead {
    unsigned char* data;  // nullptr until the first read; reads go straight through if it cannot be had
    uint32_t pos;
    uint32_t end;
    uint64_t delivered;  // bytes _lread has returned since the file was opened
};

struct FileTable {
    std::mutex mutex;
    host::NativeFile files[kMaxFiles + 1];
    bool used[kMaxFiles + 1];
    // Used only by the thread that reads the file, between open and close.
    ReadAhead ahead[kMaxFiles + 1];
    uint32_t open = 0;
};

#if !defined(_WIN32)
GlobalTable globalTable;  // the system's own on Windows
#endif
FileTable fileTable;
std::atomic<uint32_t> liveLocals{0};
std::atomic<uint64_t> nextBudgetId{1};
std::atomic<bool (*)()> memoryReclaim{nullptr};

// An allocation from the C heap, tried once more after the library has
// given back what it can do without.
template <class Allocate>
auto withReclaim(Allocate allocate) {
    auto* p = allocate();
    if (p == nullptr) {
        bool (*reclaim)() = memoryReclaim.load(std::memory_order_acquire);
        if (reclaim != nullptr && reclaim()) p = allocate();
    }
    return p;
}

#if !defined(_WIN32)
// Across fork(): both tables' mutexes are held while the process is copied,
// so that the child's copies are consistent and free, whatever the parent's
// other threads were doing; a child that allocates or opens a file then
// never waits for a thread it does not have. The table's lock comes first,
// as nowhere else takes both.
void tablesBeforeFork() {
    globalTable.mutex.lock();
    fileTable.mutex.lock();
}
void tablesAfterForkParent() {
    fileTable.mutex.unlock();
    globalTable.mutex.unlock();
}
void tablesAfterForkChild() {
    new (&fileTable.mutex) std::mutex;
    new (&globalTable.mutex) std::mutex;
}
[[maybe_unused]] const bool tableForkHandlers =
    (host::onFork(tablesBeforeFork, tablesAfterForkParent, tablesAfterForkChild), true);
#endif

// Test hooks and per-thread host state.
struct ThreadHost {
    uint32_t allocations;
    uint32_t failAt;
    int64_t shortAfter = -1;
    int64_t written;
    uint32_t readCalls;
    uint32_t failReadAt;
    uint64_t globalLimit = 0xFFFFFFFFull;
    HCURSOR cursor = kIdcArrow;
    uint32_t waitShows;
    platform::DialogEnd dialogEnd;
    bool dialogEnded;
    platform::CallBudget* budget;
};

thread_local ThreadHost threadHost;

// Counts an allocation and tells whether the test hook wants it to fail.
bool allocationFails() {
    ThreadHost& h = threadHost;
    ++h.allocations;
    if (h.failAt != 0 && --h.failAt == 0) return true;
    return false;
}

// Whether the calling thread's call may take `more` bytes beyond what it holds.
bool budgetAllows(uint64_t more, uint64_t less) {
    const platform::CallBudget* b = threadHost.budget;
    if (b == nullptr || b->limit == 0) return true;
    return b->held - less + more <= b->limit;
}

#if !defined(_WIN32)
// Caller holds the table's mutex.
GlobalEntry* entryOf(ZHANDLE handle) {
    if (handle == 0 || handle > globalTable.tableSize) return nullptr;
    GlobalEntry& e = globalTable.entries[handle];
    return e.used ? &e : nullptr;
}
#endif

host::NativeFile fileOf(HFILE f) {
    if (f <= 0 || f > kMaxFiles) return host::kNoFile;
    std::lock_guard lock(fileTable.mutex);
    return fileTable.used[f] ? fileTable.files[f] : host::kNoFile;
}

}  // namespace

#if defined(_WIN32)

// On Windows the blocks are the system's; the library keeps, for the
// per-call budget, which call allocated each block that one holds.
namespace {

struct Owned {
    uint64_t owner;
    uint32_t size;
};
std::mutex ownedMutex;
std::unordered_map<ZHANDLE, Owned>* owned;  // made on first use, never destroyed
std::atomic<uint32_t> liveGlobals{0};

}  // namespace

ZHANDLE GlobalAlloc(uint16_t flags, uint32_t size) {
    (void)flags;  // every block is moveable and zero-filled
    if (allocationFails() || size > threadHost.globalLimit || !budgetAllows(size, 0)) return nullptr;
    ZHANDLE h = host::allocBlock(size);
    if (h == nullptr) return nullptr;
    platform::CallBudget* budget = threadHost.budget;
    if (budget != nullptr) {
        std::lock_guard lock(ownedMutex);
        try {
            if (owned == nullptr) owned = new std::unordered_map<ZHANDLE, Owned>;
            (*owned)[h] = Owned{budget->id, size};
        } catch (...) {
            host::freeBlock(h);
            return nullptr;
        }
        budget->held += size;
    }
    liveGlobals.fetch_add(1, std::memory_order_relaxed);
    return h;
}

ZHANDLE GlobalReAlloc(ZHANDLE handle, uint32_t size, uint16_t flags) {
    (void)flags;
    if (handle == nullptr) return nullptr;
    platform::CallBudget* budget = threadHost.budget;
    std::lock_guard lock(ownedMutex);
    Owned* o = nullptr;
    if (budget != nullptr && owned != nullptr) {
        auto it = owned->find(handle);
        if (it != owned->end() && it->second.owner == budget->id) o = &it->second;
    }
    if (allocationFails() || size > threadHost.globalLimit || (o != nullptr && !budgetAllows(size, o->size))) {
        return nullptr;
    }
    const ZHANDLE h = host::reallocBlock(handle, size);
    if (h == nullptr) return nullptr;
    if (o != nullptr) {
        budget->held = budget->held - o->size + size;
        o->size = size;
        if (h != handle) {
            const Owned kept = *o;
            owned->erase(handle);
            try {
                (*owned)[h] = kept;
            } catch (...) {
                budget->held -= size;  // no longer counted; the block itself is sound
            }
        }
    }
    return h;
}

void* GlobalLock(ZHANDLE handle) { return handle == nullptr ? nullptr : host::lockBlock(handle); }

int16_t GlobalUnlock(ZHANDLE handle) { return handle != nullptr && host::unlockBlock(handle) ? 1 : 0; }

ZHANDLE GlobalFree(ZHANDLE handle) {
    if (handle == nullptr) return handle;
    {
        std::lock_guard lock(ownedMutex);
        if (owned != nullptr) {
            auto it = owned->find(handle);
            if (it != owned->end()) {
                platform::CallBudget* budget = threadHost.budget;
                if (budget != nullptr && it->second.owner == budget->id) budget->held -= it->second.size;
                owned->erase(it);
            }
        }
    }
    if (!host::freeBlock(handle)) return handle;
    liveGlobals.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
}

uint32_t GlobalSize(ZHANDLE handle) { return handle == nullptr ? 0 : host::blockSize(handle); }

#else

extern "C" ZUROZUV_API ZHANDLE GlobalAlloc(uint16_t flags, uint32_t size) {
    // Every block is zero-filled whatever the flags: callers never see stale
    // memory.
    if (allocationFails() || size > threadHost.globalLimit || !budgetAllows(size, 0)) return 0;
    (void)flags;
    auto* data = withReclaim([size] { return static_cast<unsigned char*>(std::calloc(size == 0 ? 1 : size, 1)); });
    if (data == nullptr) return 0;
    platform::CallBudget* budget = threadHost.budget;
    {
        std::lock_guard lock(globalTable.mutex);
        uint32_t handle = globalTable.nextFree;
        while (handle <= globalTable.tableSize && globalTable.entries[handle].used) ++handle;
        if (handle <= globalTable.tableSize) {
            const uint64_t owner = budget != nullptr ? budget->id : 0;
            globalTable.entries[handle] = GlobalEntry{data, size, 0, owner, true, size == 0 ? 1u : size, false};
            globalTable.nextFree = handle + 1;
            ++globalTable.live;
            if (budget != nullptr) budget->held += size;
            return static_cast<ZHANDLE>(handle);
        }
    }
    std::free(data);
    return 0;
}

ZHANDLE GlobalReAlloc(ZHANDLE handle, uint32_t size, uint16_t flags) {
    (void)flags;
    platform::CallBudget* budget = threadHost.budget;
    unsigned char* data = nullptr;
    uint64_t capacity = 0;
    uint32_t oldSize = 0;
    bool counted = false;
    {
        std::lock_guard lock(globalTable.mutex);
        GlobalEntry* e = entryOf(handle);
        if (e == nullptr || e->moving) return 0;
        counted = budget != nullptr && e->owner == budget->id;
        if (allocationFails() || size > threadHost.globalLimit || (counted && !budgetAllows(size, e->size))) return 0;
        if (size <= e->capacity && size >= e->size) {
            if (size > e->size) std::memset(e->data + e->size, 0, size - e->size);
            if (counted) budget->held = budget->held - e->size + size;
            e->size = size;
            return handle;
        }
        // The block moves outside the table's lock, so that a large copy
        // never holds up other threads' blocks (nor a fork() waiting for the
        // lock); the entry is marked meanwhile, and nothing else may act on
        // it, as nothing may act on a block its owner is reallocating.
        e->moving = true;
        data = e->data;
        capacity = e->capacity;
        oldSize = e->size;
    }
    // A block that grows keeps room to grow into, twice what it had: a crop
    // into memory grows its block a few kilobytes at a time, and moving the
    // whole block for each step (with the page-table work and the other
    // processors' flushes that brings) cost more than the crop itself. What
    // the caller sees, the size and the zeroed new bytes, is as before.
    const uint64_t room = size < oldSize ? (size == 0 ? 1u : size)
                                         : std::max<uint64_t>(size, std::min<uint64_t>(2 * capacity, 0xFFFFFFFFu));
    auto* moved = withReclaim([data, room] { return static_cast<unsigned char*>(std::realloc(data, room)); });
    std::lock_guard lock(globalTable.mutex);
    GlobalEntry& e = globalTable.entries[handle];
    e.moving = false;
    if (moved == nullptr) return 0;
    e.data = moved;
    e.capacity = room;
    if (size > e.size) std::memset(e.data + e.size, 0, size - e.size);
    if (counted) budget->held = budget->held - e.size + size;
    e.size = size;
    return handle;
}

extern "C" ZUROZUV_API void* GlobalLock(ZHANDLE handle) {
    std::lock_guard lock(globalTable.mutex);
    GlobalEntry* e = entryOf(handle);
    if (e == nullptr) return nullptr;
    ++e->locks;
    return e->data;
}

extern "C" ZUROZUV_API int16_t GlobalUnlock(ZHANDLE handle) {
    std::lock_guard lock(globalTable.mutex);
    GlobalEntry* e = entryOf(handle);
    if (e == nullptr || e->locks == 0) return 0;
    --e->locks;
    return e->locks != 0 ? 1 : 0;
}

extern "C" ZUROZUV_API ZHANDLE GlobalFree(ZHANDLE handle) {
    unsigned char* data = nullptr;
    {
        std::lock_guard lock(globalTable.mutex);
        GlobalEntry* e = entryOf(handle);
        if (e == nullptr || e->moving) return handle;
        platform::CallBudget* budget = threadHost.budget;
        if (budget != nullptr && e->owner == budget->id) budget->held -= e->size;
        data = e->data;
        *e = GlobalEntry{};
        --globalTable.live;
        globalTable.nextFree = std::min<uint32_t>(globalTable.nextFree, handle);
    }
    std::free(data);
    return 0;
}

extern "C" ZUROZUV_API uint32_t GlobalSize(ZHANDLE handle) {
    std::lock_guard lock(globalTable.mutex);
    GlobalEntry* e = entryOf(handle);
    return e == nullptr ? 0 : e->size;
}

#endif

HLOCAL LocalAlloc(uint16_t flags, uint32_t size) {
    if (allocationFails()) return nullptr;
    // calloc, not a clearing of its own: the pages calloc takes fresh from
    // the system are zero already and stay untouched until used, so the parts
    // of a large zeroed block a call never uses (the context's tables of
    // Huffman tables it does not have) cost no memory.
    const size_t total = sizeof(LocalHeader) + size + kLocalAlign - 1;
    void* raw = withReclaim([flags, total] { return (flags & kLmemZeroInit) ? std::calloc(1, total) : std::malloc(total); });
    if (raw == nullptr) return nullptr;
    auto* header = reinterpret_cast<LocalHeader*>((reinterpret_cast<uintptr_t>(raw) + kLocalAlign - 1) &
                                                  ~uintptr_t{kLocalAlign - 1});
    header->raw = raw;
    header->size = size;
    header->magic = kLocalMagic;
    liveLocals.fetch_add(1, std::memory_order_relaxed);
    return header + 1;
}

HLOCAL LocalReAlloc(HLOCAL block, uint32_t size, uint16_t flags) {
    if (block == nullptr) return nullptr;
    auto* header = static_cast<LocalHeader*>(block) - 1;
    if (header->magic != kLocalMagic) return nullptr;
    // A new aligned block with the contents moved over: realloc would not
    // keep the alignment.
    HLOCAL grown = LocalAlloc(flags, size);
    if (grown == nullptr) return nullptr;
    std::memcpy(grown, block, std::min(header->size, size));
    LocalFree(block);
    return grown;
}

HLOCAL LocalFree(HLOCAL block) {
    if (block == nullptr) return nullptr;
    auto* header = static_cast<LocalHeader*>(block) - 1;
    if (header->magic != kLocalMagic) return block;
    header->magic = 0;
    std::free(header->raw);
    liveLocals.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
}

namespace {

HFILE storeFile(host::NativeFile file) {
    if (file == host::kNoFile) return kHfileError;
    {
        std::lock_guard lock(fileTable.mutex);
        for (int i = 1; i <= kMaxFiles; ++i) {
            if (!fileTable.used[i]) {
                fileTable.used[i] = true;
                fileTable.files[i] = file;
                fileTable.ahead[i] = ReadAhead{};
                ++fileTable.open;
                return static_cast<HFILE>(i);
            }
        }
    }
    host::closeFile(file);
    return kHfileError;
}

}  // namespace

HFILE _lopen(const char* path, uint16_t mode) {
    (void)mode;  // reading only; the files are never written while read
    if (path == nullptr) return kHfileError;
    return storeFile(host::openForReading(path));
}

HFILE _lcreat(const char* path, uint16_t attribute) {
    (void)attribute;
    if (path == nullptr) return kHfileError;
    return storeFile(host::createTruncated(path));
}

HFILE createNewFileIn(host::NativeFile dir, const char* name, unsigned permissions, bool* existed) {
    *existed = false;
    if (name == nullptr) return kHfileError;
    return storeFile(host::createNewIn(dir, name, permissions, existed));
}

int32_t _lread(HFILE f, void* buffer, uint16_t count) {
    ThreadHost& h = threadHost;
    const host::NativeFile file = fileOf(f);
    if (file == host::kNoFile) return -1;
    ++h.readCalls;
    if (h.failReadAt != 0 && h.readCalls == h.failReadAt) {
        h.failReadAt = 0;
        return -1;
    }
    ReadAhead& ahead = fileTable.ahead[f];
    if (ahead.data == nullptr) ahead.data = static_cast<unsigned char*>(std::malloc(kReadAhead));
    // A short count means the end of the file to the caller, so keep reading
    // until the count is met or the file really ends.
    uint32_t done = 0;
    auto* out = static_cast<unsigned char*>(buffer);
    while (done < count) {
        if (ahead.pos < ahead.end) {
            const uint32_t n = std::min(ahead.end - ahead.pos, count - done);
            std::memcpy(out + done, ahead.data + ahead.pos, n);
            ahead.pos += n;
            done += n;
            continue;
        }
        const bool buffered = ahead.data != nullptr;
        const int64_t n = buffered ? host::readSome(file, ahead.data, kReadAhead)
                                   : host::readSome(file, out + done, count - done);
        if (n < 0) {
            if (done == 0) return -1;
            break;
        }
        if (n == 0) break;
        if (buffered) {
            ahead.pos = 0;
            ahead.end = static_cast<uint32_t>(n);
        } else {
            done += static_cast<uint32_t>(n);
        }
    }
    ahead.delivered += done;
    return static_cast<int32_t>(done);
}

int32_t _lwrite(HFILE f, const void* buffer, uint16_t count) {
    ThreadHost& h = threadHost;
    const host::NativeFile file = fileOf(f);
    if (file == host::kNoFile) return -1;
    uint32_t wanted = count;
    if (h.shortAfter >= 0 && h.written + wanted > h.shortAfter) {
        wanted = h.written >= h.shortAfter ? 0 : static_cast<uint32_t>(h.shortAfter - h.written);
    }
    uint32_t done = 0;
    const auto* in = static_cast<const unsigned char*>(buffer);
    while (done < wanted) {
        const int64_t n = host::writeSome(file, in + done, wanted - done);
        if (n < 0) break;
        done += static_cast<uint32_t>(n);
    }
    h.written += done;
    return static_cast<int32_t>(done);
}

HFILE _lclose(HFILE f) {
    host::NativeFile file = host::kNoFile;
    if (f > 0 && f <= kMaxFiles) {
        std::lock_guard lock(fileTable.mutex);
        if (fileTable.used[f]) {
            file = fileTable.files[f];
            fileTable.used[f] = false;
            --fileTable.open;
            std::free(fileTable.ahead[f].data);
            fileTable.ahead[f] = ReadAhead{};
        }
    }
    if (file == host::kNoFile) return kHfileError;
    return host::closeFile(file) ? 0 : kHfileError;
}

int64_t readFileAt(HFILE f, void* buffer, size_t count, uint64_t offset) {
    const host::NativeFile file = fileOf(f);
    return file == host::kNoFile ? -1 : host::readAt(file, buffer, count, offset);
}

bool fileSize(HFILE f, uint64_t* size) {
    const host::NativeFile file = fileOf(f);
    return file != host::kNoFile && host::regularFileSize(file, size);
}

void setFilePermissions(HFILE f, unsigned permissions) {
    const host::NativeFile file = fileOf(f);
    if (file != host::kNoFile) host::setPermissions(file, permissions);
}

bool setFileOwner(HFILE f, uint32_t owner, uint32_t group) {
    const host::NativeFile file = fileOf(f);
    return file != host::kNoFile && host::setOwner(file, owner, group);
}

uint64_t readOffset(HFILE f) {
    if (fileOf(f) == host::kNoFile) return 0;
    return fileTable.ahead[f].delivered;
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

#if defined(_WIN32)

HCURSOR LoadCursor(uint16_t instance, uint16_t id) {
    (void)instance;
    return host::systemCursor(id);
}

HCURSOR SetCursor(HCURSOR cursor) {
    ThreadHost& h = threadHost;
    h.cursor = cursor;
    if (cursor == host::systemCursor(kIdcWait)) ++h.waitShows;
    return host::setSystemCursor(cursor);
}

#else

HCURSOR LoadCursor(uint16_t instance, uint16_t id) {
    (void)instance;
    return id;
}

// The cursor belongs to the thread, as a window's cursor belongs to the
// thread that runs its messages.
HCURSOR SetCursor(HCURSOR cursor) {
    ThreadHost& h = threadHost;
    HCURSOR previous = h.cursor;
    h.cursor = cursor;
    if (cursor == kIdcWait) ++h.waitShows;
    return previous;
}

#endif

void EndDialog(ZHWND dialog, int16_t result) {
    ThreadHost& h = threadHost;
    h.dialogEnd = {dialog, result};
    h.dialogEnded = true;
#if defined(_WIN32)
    host::endSystemDialog(dialog, result);
#endif
}

void UnlockSegment(uint16_t segment) { (void)segment; }

namespace platform {

void beginCallBudget(CallBudget* budget, uint64_t limitBytes) {
    budget->id = nextBudgetId.fetch_add(1, std::memory_order_relaxed);
    budget->held = 0;
    budget->limit = limitBytes;
    budget->outer = threadHost.budget;
    threadHost.budget = budget;
}

void endCallBudget(CallBudget* budget) { threadHost.budget = budget->outer; }

void setMemoryReclaim(bool (*reclaim)()) { memoryReclaim.store(reclaim, std::memory_order_release); }
void* callocOrReclaim(size_t count, size_t size) {
    return withReclaim([count, size] { return std::calloc(count, size); });
}

void failAllocationAt(uint32_t n) { threadHost.failAt = n; }
uint32_t allocationCount() { return threadHost.allocations; }
void resetAllocationCount() { threadHost.allocations = 0; }
void shortWritesAfter(int64_t afterBytes) {
    threadHost.shortAfter = afterBytes;
    threadHost.written = 0;
}
void failReadAt(uint32_t n) {
    threadHost.failReadAt = n;
    threadHost.readCalls = 0;
}
void setGlobalLimit(uint64_t bytes) { threadHost.globalLimit = bytes; }
#if defined(_WIN32)
void setGlobalTableSize(uint32_t entries) { (void)entries; }
uint32_t liveGlobalBlocks() { return liveGlobals.load(std::memory_order_relaxed); }
#else
void setGlobalTableSize(uint32_t entries) {
    std::lock_guard lock(globalTable.mutex);
    if (globalTable.live != 0) return;
    globalTable.tableSize = std::clamp<uint32_t>(entries, 1, kDefaultTableSize);
    globalTable.nextFree = 1;
}
uint32_t liveGlobalBlocks() {
    std::lock_guard lock(globalTable.mutex);
    return globalTable.live;
}
#endif
uint32_t liveLocalBlocks() { return liveLocals.load(std::memory_order_relaxed); }
#if defined(_WIN32)
uint32_t lockCount(ZHANDLE handle) { return handle == nullptr ? 0 : host::blockLocks(handle); }
#else
uint32_t lockCount(ZHANDLE handle) {
    std::lock_guard lock(globalTable.mutex);
    GlobalEntry* e = entryOf(handle);
    return e == nullptr ? 0 : e->locks;
}
#endif
uint32_t openFiles() {
    std::lock_guard lock(fileTable.mutex);
    return fileTable.open;
}
HCURSOR currentCursor() { return threadHost.cursor; }
uint32_t waitCursorShows() { return threadHost.waitShows; }
const DialogEnd* lastDialogEnd() { return threadHost.dialogEnded ? &threadHost.dialogEnd : nullptr; }
void resetDialogEnd() { threadHost.dialogEnded = false; }

}  // namespace platform

}  // namespace zurozuv
