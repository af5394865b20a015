// The block writers for callers that choose the block size at run time; the
// output routines use the fixed-size forms directly.
#include "output/block_writers.h"

#include "output/output.h"
#include "output/vector_output.h"

namespace zurozuv {

// Stores only the low byte of each sample, so the block must already hold levels from 0 to 255, as
// mapGreyBlock leaves it. Any n but 8, 4 or 2 writes nothing.
void writeGreyBlock(uint8_t* pixels, const int16_t* block, int32_t x, int32_t y, int n, const DecodeContext* ctx) {
    switch (n) {
        case 8: writeGreyBlockOf<8>(pixels, block, x, y, ctx); break;
        case 4: writeGreyBlockOf<4>(pixels, block, x, y, ctx); break;
        case 2: writeGreyBlockOf<2>(pixels, block, x, y, ctx); break;
        default: break;
    }
}

// Block rows lie 24 bytes apart whatever n is; with n = 4 only the first 12 bytes of each are
// used.
void writeRgbBlock(uint8_t* pixels, const uint8_t* block, int32_t x, int32_t y, int n, const DecodeContext* ctx) {
    switch (n) {
        case 8: writeRgbBlockOf<8>(pixels, block, x, y, ctx); break;
        case 4: writeRgbBlockOf<4>(pixels, block, x, y, ctx); break;
        case 2: writeRgbBlockOf<2>(pixels, block, x, y, ctx); break;
        default: break;
    }
}

bool greyLevelsVector(uint8_t* pixels, const int16_t* block, int32_t x, int32_t y, int n, const DecodeContext* ctx) {
    // With n = 8 and y = 6 the last block row would land on bitmap row -1, so such blocks are left
    // to the cutting writer.
    if (!output_vector::greySse2() || y < n - 1 || x + n > ctx->width) return false;
    output_vector::greyLevelsSse2(block, n, pixels + output_detail::pixelOffset(y, ctx->stride8, x), ctx->stride8);
    return true;
}

}  // namespace zurozuv
