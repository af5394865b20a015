// The host over Windows (kernel32 and user32): the only file of the Windows
// build that calls the operating system. Memory blocks, the cursor and the
// dialog's end are the system's own; file names are converted to UTF-16
// from the ANSI code page (or UTF-8, on request) and made absolute with the
// long-path prefix where they are too long for the plain functions.
#if defined(_WIN32)

#include <windows.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>

#include "platform/host.h"

namespace zurozuv::host {

namespace {

std::atomic<bool> utf8Paths{false};

// The UTF-16 form of a path, or nullptr; the caller frees it with delete[].
// A name too long for the plain functions, or any name when `absolute` is
// asked for, becomes the absolute name with the prefix that lifts the length
// limit (a prefixed name is taken as written, so it is made absolute and
// normalised first).
wchar_t* widePath(const char* path, bool absolute = false) {
    const UINT codePage = utf8Paths.load(std::memory_order_relaxed) ? CP_UTF8 : CP_ACP;
    const int n = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (n <= 0) return nullptr;
    auto* wide = new (std::nothrow) wchar_t[static_cast<size_t>(n)];
    if (wide == nullptr) return nullptr;
    MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, path, -1, wide, n);
    if (std::wcsncmp(wide, L"\\\\?\\", 4) == 0 || (!absolute && n - 1 < MAX_PATH - 12)) return wide;
    const DWORD size = GetFullPathNameW(wide, 0, nullptr, nullptr);
    auto* full = size == 0 ? nullptr : new (std::nothrow) wchar_t[size];
    auto* prefixed = full == nullptr ? nullptr : new (std::nothrow) wchar_t[size + 8];
    const DWORD length = prefixed == nullptr ? 0 : GetFullPathNameW(wide, size, full, nullptr);
    delete[] wide;
    if (length == 0 || length >= size) {
        delete[] full;
        delete[] prefixed;
        return nullptr;
    }
    if (full[0] == L'\\' && full[1] == L'\\') {
        std::wcscpy(prefixed, L"\\\\?\\UNC");  // \\server\share becomes \\?\UNC\server\share
        std::wcscat(prefixed, full + 1);
    } else {
        std::wcscpy(prefixed, L"\\\\?\\");
        std::wcscat(prefixed, full);
    }
    delete[] full;
    return prefixed;
}

struct Wide {
    explicit Wide(const char* path) : text(widePath(path)) {}
    ~Wide() { delete[] text; }
    Wide(const Wide&) = delete;
    Wide& operator=(const Wide&) = delete;
    wchar_t* text;
};

HANDLE handleOf(NativeFile f) { return reinterpret_cast<HANDLE>(f); }
NativeFile fileOf(HANDLE h) { return h == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<NativeFile>(h); }

// The directories held open for the calls that name a file in them, with
// their absolute names. A directory is opened without delete sharing, so it
// cannot be moved or removed while it is held: its name stays true.
struct HeldDirectory {
    HANDLE handle;
    wchar_t* path;
    HeldDirectory* next;
};
std::mutex heldMutex;
HeldDirectory* held = nullptr;

// The full name of `name` in the directory dir, or nullptr.
wchar_t* pathIn(NativeFile dir, const char* name) {
    const UINT codePage = utf8Paths.load(std::memory_order_relaxed) ? CP_UTF8 : CP_ACP;
    const int nameLength = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
    if (nameLength <= 0) return nullptr;
    std::lock_guard lock(heldMutex);
    const HeldDirectory* d = held;
    while (d != nullptr && d->handle != handleOf(dir)) d = d->next;
    if (d == nullptr) return nullptr;
    const size_t dirLength = std::wcslen(d->path);
    auto* path = new (std::nothrow) wchar_t[dirLength + static_cast<size_t>(nameLength) + 1];
    if (path == nullptr) return nullptr;
    std::wcscpy(path, d->path);
    size_t at = dirLength;
    if (at == 0 || path[at - 1] != L'\\') path[at++] = L'\\';
    MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, name, -1, path + at, nameLength);
    return path;
}

struct WideIn {
    WideIn(NativeFile dir, const char* name) : text(pathIn(dir, name)) {}
    ~WideIn() { delete[] text; }
    WideIn(const WideIn&) = delete;
    WideIn& operator=(const WideIn&) = delete;
    wchar_t* text;
};

}  // namespace

size_t pageSize() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}

void* mapPages(size_t bytes, bool populate) {
    (void)populate;  // committed pages come with their first touch
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void unmapPages(void* pages, size_t bytes) {
    (void)bytes;
    VirtualFree(pages, 0, MEM_RELEASE);
}

// The pages stay committed until they are unmapped: what they hold is kept.
void discardPages(void* pages, size_t bytes) {
    (void)pages;
    (void)bytes;
}

bool populatePages(void* pages, size_t bytes) {
    (void)pages;
    (void)bytes;
    return false;
}

NativeFile openForReading(const char* path) {
    const Wide name(path);
    if (name.text == nullptr) return kNoFile;
    // Others may read the file meanwhile, but not write it. A directory
    // does not open without backup semantics.
    return fileOf(CreateFileW(name.text, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

NativeFile createTruncated(const char* path) {
    const Wide name(path);
    if (name.text == nullptr) return kNoFile;
    return fileOf(CreateFileW(name.text, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

NativeFile openDirectory(const char* path) {
    // Without its last separator (a drive's root keeps it): a name with the
    // long-path prefix is taken as it is written.
    char trimmed[4096];
    size_t n = std::strlen(path);
    if (n >= sizeof trimmed) return kNoFile;
    std::memcpy(trimmed, path, n + 1);
    while (n > 1 && isSeparator(trimmed[n - 1]) && trimmed[n - 2] != ':') trimmed[--n] = '\0';
    wchar_t* name = widePath(trimmed, true);
    auto* entry = name == nullptr ? nullptr : new (std::nothrow) HeldDirectory{INVALID_HANDLE_VALUE, name, nullptr};
    if (entry == nullptr) {
        delete[] name;
        return kNoFile;
    }
    entry->handle = CreateFileW(name, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (entry->handle == INVALID_HANDLE_VALUE) {
        delete[] name;
        delete entry;
        return kNoFile;
    }
    std::lock_guard lock(heldMutex);
    entry->next = held;
    held = entry;
    return fileOf(entry->handle);
}

NativeFile createNewIn(NativeFile dir, const char* file, unsigned permissions, bool* existed) {
    (void)permissions;
    *existed = false;
    const WideIn name(dir, file);
    if (name.text == nullptr) return kNoFile;
    HANDLE h = CreateFileW(name.text, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        *existed = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
    }
    return fileOf(h);
}

int64_t readSome(NativeFile f, void* buffer, size_t count) {
    DWORD n = 0;
    const DWORD want = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
    if (!ReadFile(handleOf(f), buffer, want, &n, nullptr)) return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    return n;
}

int64_t writeSome(NativeFile f, const void* buffer, size_t count) {
    DWORD n = 0;
    const DWORD want = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
    if (!WriteFile(handleOf(f), buffer, want, &n, nullptr)) return -1;
    return n;
}

// A read at an offset moves a synchronous handle's position: it is put back.
int64_t readAt(NativeFile f, void* buffer, size_t count, uint64_t offset) {
    LARGE_INTEGER zero{}, was{}, to{};
    if (!SetFilePointerEx(handleOf(f), zero, &was, FILE_CURRENT)) return -1;
    to.QuadPart = static_cast<LONGLONG>(offset);
    int64_t n = -1;
    if (SetFilePointerEx(handleOf(f), to, nullptr, FILE_BEGIN)) n = readSome(f, buffer, count);
    if (!SetFilePointerEx(handleOf(f), was, nullptr, FILE_BEGIN)) return -1;
    return n;
}

bool closeFile(NativeFile f) {
    {
        std::lock_guard lock(heldMutex);
        for (HeldDirectory** link = &held; *link != nullptr; link = &(*link)->next) {
            if ((*link)->handle == handleOf(f)) {
                HeldDirectory* d = *link;
                *link = d->next;
                delete[] d->path;
                delete d;
                break;
            }
        }
    }
    return CloseHandle(handleOf(f)) != 0;
}

bool regularFileSize(NativeFile f, uint64_t* size) {
    if (GetFileType(handleOf(f)) != FILE_TYPE_DISK) return false;
    LARGE_INTEGER n{};
    if (!GetFileSizeEx(handleOf(f), &n)) return false;
    *size = static_cast<uint64_t>(n.QuadPart);
    return true;
}

// Windows keeps no permission bits or owners of this kind; a replaced
// file's attributes are left to the new one's defaults.
void setPermissions(NativeFile f, unsigned permissions) {
    (void)f;
    (void)permissions;
}

bool setOwner(NativeFile f, uint32_t owner, uint32_t group) {
    (void)f;
    (void)owner;
    (void)group;
    return false;
}

PathInfo pathInfo(const char* path) {
    const Wide name(path);
    if (name.text == nullptr) return {PathKind::Unknown, false, 0, 0, 0};
    const DWORD attributes = GetFileAttributesW(name.text);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        return {missing ? PathKind::Missing : PathKind::Unknown, false, 0, 0, 0};
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {PathKind::Directory, false, 0, 0, 0};
    return {PathKind::Regular, (attributes & FILE_ATTRIBUTE_READONLY) == 0, 0666, 0, 0};
}

// A symbolic link is written through by the system itself.
bool resolveLink(const char* path, char* out, size_t capacity) {
    (void)path;
    (void)out;
    (void)capacity;
    return false;
}

bool renameIn(NativeFile dir, const char* from, const char* to) {
    const WideIn a(dir, from), b(dir, to);
    return a.text != nullptr && b.text != nullptr && MoveFileExW(a.text, b.text, MOVEFILE_REPLACE_EXISTING) != 0;
}

void removeIn(NativeFile dir, const char* file) {
    const WideIn name(dir, file);
    if (name.text != nullptr) DeleteFileW(name.text);
}

bool isSeparator(char c) { return c == '/' || c == '\\' || c == ':'; }

uint32_t processId() { return GetCurrentProcessId(); }

void setUtf8Paths(bool utf8) { utf8Paths.store(utf8, std::memory_order_relaxed); }

namespace {

struct Start {
    void* (*main)(void*);
    void* arg;
};

DWORD WINAPI threadMain(void* start) {
    const Start s = *static_cast<Start*>(start);
    delete static_cast<Start*>(start);
    s.main(s.arg);
    return 0;
}

// The library's code must stay mapped while a thread of its own runs, so the
// first thread pins the module: FreeLibrary then leaves it loaded, and the
// threads end with the process. Joining them in the module's detach would
// wait under the loader lock for threads that need it to end.
void pinModule() {
    static std::atomic<bool> pinned{false};
    if (pinned.exchange(true)) return;
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&pinModule), &self);
}

}  // namespace

bool startThread(Thread* thread, void* (*main)(void*), void* arg, size_t stackBytes) {
    pinModule();
    auto* start = new (std::nothrow) Start{main, arg};
    if (start == nullptr) return false;
    HANDLE h = CreateThread(nullptr, stackBytes, threadMain, start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (h == nullptr) {
        delete start;
        return false;
    }
    // The system gives the stack back when the thread ends.
    *thread = Thread{reinterpret_cast<uintptr_t>(h), nullptr, 0};
    return true;
}

void joinThread(Thread thread) {
    HANDLE h = reinterpret_cast<HANDLE>(thread.id);
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
}

// Windows does not tell how many threads of the machine are ready to run.
uint32_t runnableThreads() { return 0; }

// The system's sleeps are whole timer ticks (a millisecond or more): a
// shorter pause gives the processor to whichever thread is ready instead.
void sleepMicroseconds(uint32_t microseconds) {
    if (microseconds >= 1000) {
        Sleep(microseconds / 1000);
    } else if (!SwitchToThread()) {
        Sleep(0);
    }
}

void nameThisThread(const char* name) { (void)name; }

bool joinThreadsAtExit() { return false; }

void yieldThread() { SwitchToThread(); }

void onFork(void (*prepare)(), void (*parent)(), void (*child)()) {
    (void)prepare;
    (void)parent;
    (void)child;
}

ZHANDLE allocBlock(uint32_t size) { return GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size); }

ZHANDLE reallocBlock(ZHANDLE block, uint32_t size) {
    const SIZE_T was = GlobalSize(block);
    ZHANDLE h = GlobalReAlloc(block, size, GMEM_MOVEABLE | GMEM_ZEROINIT);
    if (h != nullptr && size > was) {
        // Zero-filled here as well: not every system's reallocation does it.
        if (auto* p = static_cast<unsigned char*>(GlobalLock(h))) {
            std::memset(p + was, 0, size - was);
            GlobalUnlock(h);
        }
    }
    return h;
}

void* lockBlock(ZHANDLE block) { return GlobalLock(block); }

bool unlockBlock(ZHANDLE block) { return GlobalUnlock(block) != 0; }

bool freeBlock(ZHANDLE block) { return GlobalFree(block) == nullptr; }

uint32_t blockSize(ZHANDLE block) { return static_cast<uint32_t>(GlobalSize(block)); }

uint32_t blockLocks(ZHANDLE block) {
    const UINT flags = GlobalFlags(block);
    return flags == GMEM_INVALID_HANDLE ? 0 : (flags & GMEM_LOCKCOUNT);
}

uintptr_t systemCursor(uint16_t id) { return reinterpret_cast<uintptr_t>(LoadCursorA(nullptr, MAKEINTRESOURCEA(id))); }

uintptr_t setSystemCursor(uintptr_t cursor) {
    return reinterpret_cast<uintptr_t>(SetCursor(reinterpret_cast<HCURSOR>(cursor)));
}

void endSystemDialog(ZHWND dialog, int16_t result) { EndDialog(dialog, result); }

}  // namespace zurozuv::host

// The library's exit procedure, kept so that the table of ordinals is whole.
extern "C" int WINAPI WEP(int exitType) {
    (void)exitType;
    return 1;
}

// Nothing to do on attach; on detach the worker threads are left alone (see
// pinModule): at process exit the system has ended them already.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void* reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    return TRUE;
}

#endif
