// The grey output: a one-component frame goes straight into the 8-bit bitmap
// with the 128-level grey palette. Each sample s becomes the level
// (s + 128, limited to 0..255) >> 1; the mapping is done in place on the
// valid corner of the block just before the block writer stores the low
// bytes. At 1/8 size the level of the block's DC value is stored as one byte
// through rowPtr.
#include "kernels/kernels.h"
#include "output/block_writers.h"
#include "output/mcu_routines.h"
#include "output/output.h"

namespace zurozuv {

namespace {

template <int N>
void writeGrey(const DecodeContext* ctx, uint8_t* pixels, int16_t* block, int32_t x, int32_t y) {
    if (greyLevelsDirect<N>(pixels, block, x, y, ctx)) return;
    mapGreyBlockOf<N>(block);
    writeGreyBlockOf<N>(pixels, block, x, y, ctx);
}

template <int N>
void outputGrey(DecodeContext* ctx, uint8_t* pixels) {
    writeGrey<N>(ctx, pixels, ctx->mcuBuffer[0].data(), ctx->outX, ctx->outY);
    stepOutput(ctx, N, N);
}

}  // namespace

void writeGreyMcu(const DecodeContext* ctx, uint8_t* pixels, int16_t* block, int32_t x, int32_t y) {
    switch (ctx->scaleShift) {
        case 0: writeGrey<8>(ctx, pixels, block, x, y); break;
        case 1: writeGrey<4>(ctx, pixels, block, x, y); break;
        case 2: writeGrey<2>(ctx, pixels, block, x, y); break;
        default: break;
    }
}

void writeGreyMcus(const DecodeContext* ctx, uint8_t* pixels, int16_t* blocks, int count, const int32_t* x,
                   const int32_t* y) {
    const int scale = ctx->scaleShift;
    if (count > 1 && count <= 4 && (scale == 0 || scale == 1) && kernels().greyLevelsRow != nullptr) {
        const int n = 8 >> scale;
        const int32_t last = count - 1;
        if (y[last] == y[0] && x[last] == x[0] + n * last && y[0] >= n - 1 && x[last] + n <= ctx->width) {
            uint8_t* top = pixels + output_detail::pixelOffset(y[0], ctx->stride8, x[0]);
            kernels().greyLevelsRow(blocks, count, n, top, ctx->stride8);
            return;
        }
    }
    for (int b = 0; b < count; ++b) writeGreyMcu(ctx, pixels, blocks + 64 * b, x[b], y[b]);
}

void outputGreyFull(DecodeContext* ctx, uint8_t* pixels) { outputGrey<8>(ctx, pixels); }
void outputGreyHalf(DecodeContext* ctx, uint8_t* pixels) { outputGrey<4>(ctx, pixels); }
void outputGreyQuarter(DecodeContext* ctx, uint8_t* pixels) { outputGrey<2>(ctx, pixels); }

void outputGreyEighth(DecodeContext* ctx, uint8_t* pixels) {
    *ctx->rowPtr = greyLevel(ctx->mcuBuffer[0][0]);
    stepOutputDirect(ctx, pixels, 1, 1, 1, ctx->stride8);
}

}  // namespace zurozuv
