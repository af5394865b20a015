// The entry points, the top of the library. What every entry point does
// around its driver: the context's life, the input's opening and closing,
// and the cleanup of what hangs off the context. A decode or an info call
// (entry_points.cpp) runs the decode driver of parse/; a crop
// (crop_entry.cpp) runs the crop driver of crop/.
#pragma once

#include <cstdint>

#include "core/context.h"
#include "platform/platform.h"

namespace zurozuv {

// A handle-sized result from a number (1/0 of a crop to a file, -1 of an
// info call): ZHANDLE is a number on most hosts and a pointer on Windows.
#if defined(_WIN32)
inline ZHANDLE handleFromValue(uintptr_t value) { return reinterpret_cast<ZHANDLE>(value); }
inline uintptr_t valueOfHandle(ZHANDLE h) { return reinterpret_cast<uintptr_t>(h); }
#else
inline ZHANDLE handleFromValue(uintptr_t value) { return static_cast<ZHANDLE>(value); }
inline uintptr_t valueOfHandle(ZHANDLE h) { return h; }
#endif

// What an entry point holds for the length of its call: the budget of global
// memory that ZLIMIT_MEMORY_MB sets.
struct CallScope {
    platform::CallBudget budget;
    CallScope() {
        platform::beginCallBudget(&budget, static_cast<uint64_t>(currentLimit(ZLIMIT_MEMORY_MB)) << 20);
    }
    ~CallScope() { platform::endCallBudget(&budget); }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
};

// A zero-filled context from the local heap, or nullptr.
DecodeContext* newContext();
void freeContext(DecodeContext* ctx);

// Opens the input file (reporting "File %s can't be opened") or locks the
// caller's memory image. 0, or -1.
int openInput(DecodeContext* ctx, const char* fileName, ZHANDLE hMem, uint32_t memSize);
void closeInput(DecodeContext* ctx);

// Frees the Huffman lists of the eight tables, those that exist.
void freeTables(DecodeContext* ctx);
// End-of-call cleanup: the Huffman lists, the input buffer, the error row and
// the histogram (or colour map).
void endOfCallCleanup(DecodeContext* ctx);

}  // namespace zurozuv
