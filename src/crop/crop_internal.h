// What the files of the crop share among themselves (and with their tests):
// the per-MCU and per-block steps of the re-encoder and the replacement of
// the output file.
#pragma once

#include <cstdint>

#include "api/context.h"

// Chooses cropAction for the MCU at (outX, outY) and re-encodes its blocks;
// a read error shows in errorCode.
void cropMcu(DecodeContext* ctx);

// Reads one block of frame component a (scan component i) and writes it as
// action says: 0 drop, 1 copy, 2 copy with the DC difference re-encoded.
// false after a read error has been reported.
bool reencodeBlock(DecodeContext* ctx, int a, int i, uint8_t action);

// Size category of a DC difference: 0 for 0, else the bit length of |d|.
inline int dcCategory(int16_t d) {
    int32_t m = d < 0 ? -static_cast<int32_t>(d) : d;
    int j = 0;
    while (m != 0) {
        ++j;
        m >>= 1;
    }
    return j;
}

// The output file of a crop is written under a temporary name beside the
// requested one and renamed over it only when the crop succeeded.
inline constexpr int kPathLimit = 4096;

struct OutputFile {
    char target[kPathLimit];  // the name that is replaced (a symbolic link resolved)
    char temp[kPathLimit];    // empty while no temporary file exists
};

// Creates the temporary file, exclusively; its handle, or kHfileError when the
// target is a directory or not writable or no temporary file can be made. A
// target that is a device or a pipe is opened itself, with no temporary file.
HFILE createOutputFile(const char* outPath, OutputFile* file);
// Renames the closed temporary file over the target (nothing to do for a
// target written in place); false if that fails (the temporary file then
// still exists).
bool commitOutputFile(OutputFile* file);
// Removes the temporary file, if there is one.
void discardOutputFile(OutputFile* file);
