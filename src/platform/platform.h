// Host services the library takes from its environment: moveable global
// memory behind 16-bit handles, fixed local memory, files, message
// formatting, the cursor and the About dialog's end. Addresses are flat, so
// what the original host did with selector arithmetic is plain pointer
// arithmetic here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host.h"
#include "zurozuv.h"

namespace zurozuv {

using HFILE = int16_t;  // 0 is never a valid file handle; -1 is failure
#if defined(_WIN32)
using HCURSOR = uintptr_t;  // the system's cursor handle
#else
using HCURSOR = uint16_t;
#endif
using HLOCAL = void*;  // fixed local blocks: the handle is the address

inline constexpr HFILE kHfileError = -1;
inline constexpr uint16_t kLmemZeroInit = 0x40;
inline constexpr uint16_t kOfShareDenyWrite = 0x20;
inline constexpr uint16_t kIdcWait = 32514;
inline constexpr uint16_t kIdcArrow = 32512;

// Global memory. GlobalAlloc, GlobalLock, GlobalUnlock, GlobalFree and
// GlobalSize are exported through the public header; on Windows they are
// the library's own over the system's blocks, which the caller reaches
// through kernel32.
#if defined(_WIN32)
ZHANDLE GlobalAlloc(uint16_t flags, uint32_t size);
void* GlobalLock(ZHANDLE h);
int16_t GlobalUnlock(ZHANDLE h);
ZHANDLE GlobalFree(ZHANDLE h);
uint32_t GlobalSize(ZHANDLE h);
#endif
ZHANDLE GlobalReAlloc(ZHANDLE h, uint32_t size, uint16_t flags);

// Local memory: fixed and, with kLmemZeroInit, zero-filled.
HLOCAL LocalAlloc(uint16_t flags, uint32_t size);
HLOCAL LocalReAlloc(HLOCAL h, uint32_t size, uint16_t flags);
HLOCAL LocalFree(HLOCAL h);  // nullptr on success

// Files.
HFILE _lopen(const char* path, uint16_t mode);
HFILE _lcreat(const char* path, uint16_t attribute);
// Creates a file that must not exist yet (never through a symbolic link)
// under name in the directory dir (host::openDirectory), with the given
// permission bits; -1 on failure, and then *existed tells whether something
// was there already.
HFILE createNewFileIn(host::NativeFile dir, const char* name, unsigned permissions, bool* existed);
int32_t _lread(HFILE f, void* buffer, uint16_t count);   // -1 on failure
int32_t _lwrite(HFILE f, const void* buffer, uint16_t count);
HFILE _lclose(HFILE f);  // 0 on success
// Reads at an offset without disturbing _lread's position: the bytes read,
// 0 at the end, -1 on failure.
int64_t readFileAt(HFILE f, void* buffer, size_t count, uint64_t offset);
// The size of a regular file; false for anything else (a pipe, a device).
bool fileSize(HFILE f, uint64_t* size);
// Bytes _lread has returned since the file was opened (the system's own file
// position runs ahead of it).
uint64_t readOffset(HFILE f);
void setFilePermissions(HFILE f, unsigned permissions);
// Gives the file to owner and group where the caller may; false otherwise.
bool setFileOwner(HFILE f, uint32_t owner, uint32_t group);

// Message formatting with the conversions the messages use: "%2x" (a byte
// as hexadecimal, padded to two places with a space), "%d" and "%s". At most
// capacity - 1 characters are written; the result is always terminated.
// Arguments: up to two integers, and the string for "%s".
int wsprintf(char* out, size_t capacity, const char* format, int a = 0, int b = 0, const char* s = nullptr);

// Cursor and dialog.
HCURSOR LoadCursor(uint16_t instance, uint16_t id);
HCURSOR SetCursor(HCURSOR cursor);  // returns the previous cursor
void EndDialog(ZHWND dialog, int16_t result);
void UnlockSegment(uint16_t segment);

// Process-wide limits (ZLIMIT_MEMORY_MB, ZLIMIT_THREADS): the previous value,
// or kUnknownLimit for a limit that does not exist.
inline constexpr uint32_t kUnknownLimit = 0xFFFFFFFFu;
uint32_t exchangeLimit(uint16_t which, uint32_t value);
uint32_t currentLimit(uint16_t which);

// The per-call memory budget: not part of the public interface. The test hooks are in platform/testing.h.
namespace platform {

// The global memory one call holds. An entry point opens a budget on its
// thread for the length of the call; blocks allocated while it is open count
// against it until they are freed, and an allocation that would take it past
// its limit (0: none) fails as a failed allocation does. Budgets nest, for
// a call made from inside a status procedure.
struct CallBudget {
    uint64_t id;
    uint64_t held;
    uint64_t limit;
    CallBudget* outer;
};
void beginCallBudget(CallBudget* budget, uint64_t limitBytes);
void endCallBudget(CallBudget* budget);

// What the library does when the system refuses an allocation: gives back
// memory it can do without (its idle worker threads' stacks) and tells
// whether anything came back, so that the allocation is tried once more.
// What a call needs thus comes before what its workers would take, and a
// call succeeds where it would succeed on one thread.
void setMemoryReclaim(bool (*reclaim)());
// calloc for the library's own working memory that a call on one thread
// needs as well, tried once more after the reclaim; nullptr when it cannot
// be had. Free it with std::free.
void* callocOrReclaim(size_t count, size_t size);

}  // namespace platform

}  // namespace zurozuv
