// The output's pieces in the forms its tests call them: the block size as an
// argument rather than a template argument, and the colour conversion of a
// single pixel. Only tests include this; the library writes through the
// fixed-size forms in block_writers.h and colour_convert.h.
#pragma once

#include <cstdint>

#include "core/context.h"
#include "output/block_writers.h"
#include "output/colour_convert.h"

namespace zurozuv {

// The colour conversion of one pixel: blue, green, red.
inline void yccToBgr(int y, int cb, int cr, uint8_t bgr[3]) { storeBgr(bgr, y, chromaTerms(cb, cr)); }

// writeGreyBlockOf, writeRgbBlockOf and mapGreyBlockOf for n = 8, 4 or 2.
inline void writeGreyBlock(uint8_t* pixels, const int16_t* block, int32_t x, int32_t y, int n,
                           const DecodeContext* ctx) {
    switch (n) {
        case 8: writeGreyBlockOf<8>(pixels, block, x, y, ctx); break;
        case 4: writeGreyBlockOf<4>(pixels, block, x, y, ctx); break;
        case 2: writeGreyBlockOf<2>(pixels, block, x, y, ctx); break;
        default: break;
    }
}

inline void writeRgbBlock(uint8_t* pixels, const uint8_t* block, int32_t x, int32_t y, int n,
                          const DecodeContext* ctx) {
    switch (n) {
        case 8: writeRgbBlockOf<8>(pixels, block, x, y, ctx); break;
        case 4: writeRgbBlockOf<4>(pixels, block, x, y, ctx); break;
        case 2: writeRgbBlockOf<2>(pixels, block, x, y, ctx); break;
        default: break;
    }
}

inline void mapGreyBlock(int16_t* block, int n) {
    switch (n) {
        case 8: mapGreyBlockOf<8>(block); break;
        case 4: mapGreyBlockOf<4>(block); break;
        case 2: mapGreyBlockOf<2>(block); break;
        default: break;
    }
}

}  // namespace zurozuv
