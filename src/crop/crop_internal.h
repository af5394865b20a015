// What the files of the crop share among themselves (and with their tests):
// the per-MCU and per-block steps of the re-encoder.
#pragma once

#include <cstdint>

#include "core/context.h"

namespace zurozuv {

// Chooses cropAction for the MCU at (outX, outY) and re-encodes its blocks;
// a read error shows in errorCode.
void cropMcu(DecodeContext* ctx);

// Reads one block of frame component a (scan component i) and writes it as
// action says. false after a read error has been reported.
bool reencodeBlock(DecodeContext* ctx, int a, int i, CropBlock action);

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

}  // namespace zurozuv
