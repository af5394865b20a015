// The host layer's test hooks: for the library's own tests, fuzz targets and
// benchmarks. No entry point includes this header; what it declares is not
// part of any interface a caller sees.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace zurozuv::platform {

struct DialogEnd {
    ZHWND dialog;
    int16_t result;
};

// The hooks below act on the calling thread's calls only.
// The n-th allocation from now (1 = the next) fails, of any kind: global,
// local or a reallocation. 0 disables.
void failAllocationAt(uint32_t n);
// Allocations made since the counter was last reset.
uint32_t allocationCount();
void resetAllocationCount();
// _lwrite writes at most this many bytes of each call once `afterBytes`
// bytes have been written in total; -1 (the default) disables.
void shortWritesAfter(int64_t afterBytes);
// The n-th _lread from now fails with -1; 0 disables.
void failReadAt(uint32_t n);
// Largest block GlobalAlloc or GlobalReAlloc hands out (default: 2 GiB).
void setGlobalLimit(uint64_t bytes);
// Number of handles the global table can hold (at most 65535); for tests that
// fill the table. Only allowed while no global block is live.
void setGlobalTableSize(uint32_t entries);

uint32_t liveGlobalBlocks();
uint32_t liveLocalBlocks();
uint32_t lockCount(ZHANDLE h);
uint32_t openFiles();
HCURSOR currentCursor();
// Number of SetCursor calls that made the wait cursor current.
uint32_t waitCursorShows();
const DialogEnd* lastDialogEnd();  // nullptr when EndDialog was never called
void resetDialogEnd();

}  // namespace zurozuv::platform
