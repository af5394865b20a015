// The luma-only output of a colour frame: with option 0x04 a three-component
// image becomes an 8-bit grey bitmap of its luma component alone. The
// routines walk the frame's own MCUs, so they place the luma blocks exactly
// where the colour routines of the layout would (side by side for luma 2x1,
// a 2 x 2 square for luma 2x2) and step by the same amounts; the chroma slots
// are never read. Each sample becomes the grey level of the grey output.
#include "output/block_writers.h"
#include "output/mcu_routines.h"
#include "output/output.h"

namespace zurozuv {

namespace {

template <int N>
inline void putGreyBlock(uint8_t* pixels, int16_t* block, int32_t x, int32_t y, const DecodeContext* ctx) {
    if (greyLevelsDirect<N>(pixels, block, x, y, ctx)) return;
    for (int i = 0; i < N; ++i) {
        int16_t* row = block + 8 * i;
        for (int j = 0; j < N; ++j) row[j] = greyLevel(row[j]);
    }
    writeGreyBlockOf<N>(pixels, block, x, y, ctx);
}

template <int N>
void outputLumaH1V1(DecodeContext* ctx, uint8_t* pixels) {
    putGreyBlock<N>(pixels, ctx->mcuBuffer[0].data(), ctx->outX, ctx->outY, ctx);
    stepOutput(ctx, N, N);
}

template <int N>
void outputLumaH2V1(DecodeContext* ctx, uint8_t* pixels) {
    const int32_t x = ctx->outX;
    const int32_t y = ctx->outY;
    putGreyBlock<N>(pixels, ctx->mcuBuffer[0].data(), x, y, ctx);
    putGreyBlock<N>(pixels, ctx->mcuBuffer[1].data(), x + N, y, ctx);
    stepOutput(ctx, 2 * N, N);
}

template <int N>
void outputLumaH2V2(DecodeContext* ctx, uint8_t* pixels) {
    const int32_t x = ctx->outX;
    const int32_t y = ctx->outY;
    putGreyBlock<N>(pixels, ctx->mcuBuffer[0].data(), x, y, ctx);
    putGreyBlock<N>(pixels, ctx->mcuBuffer[1].data(), x + N, y, ctx);
    putGreyBlock<N>(pixels, ctx->mcuBuffer[2].data(), x, y - N, ctx);
    putGreyBlock<N>(pixels, ctx->mcuBuffer[3].data(), x + N, y - N, ctx);
    stepOutput(ctx, 2 * N, 2 * N);
}

}  // namespace

void outputLumaH1V1Full(DecodeContext* ctx, uint8_t* pixels) { outputLumaH1V1<8>(ctx, pixels); }
void outputLumaH1V1Half(DecodeContext* ctx, uint8_t* pixels) { outputLumaH1V1<4>(ctx, pixels); }
void outputLumaH1V1Quarter(DecodeContext* ctx, uint8_t* pixels) { outputLumaH1V1<2>(ctx, pixels); }

void outputLumaH2V1Full(DecodeContext* ctx, uint8_t* pixels) { outputLumaH2V1<8>(ctx, pixels); }
void outputLumaH2V1Half(DecodeContext* ctx, uint8_t* pixels) { outputLumaH2V1<4>(ctx, pixels); }
void outputLumaH2V1Quarter(DecodeContext* ctx, uint8_t* pixels) { outputLumaH2V1<2>(ctx, pixels); }

void outputLumaH2V2Full(DecodeContext* ctx, uint8_t* pixels) { outputLumaH2V2<8>(ctx, pixels); }
void outputLumaH2V2Half(DecodeContext* ctx, uint8_t* pixels) { outputLumaH2V2<4>(ctx, pixels); }
void outputLumaH2V2Quarter(DecodeContext* ctx, uint8_t* pixels) { outputLumaH2V2<2>(ctx, pixels); }

// At 1/8 size the DC levels go through rowPtr one byte per pixel, with the
// edge tests of the colour routines.
void outputLumaH1V1Eighth(DecodeContext* ctx, uint8_t* pixels) {
    *ctx->rowPtr = greyLevel(ctx->mcuBuffer[0][0]);
    stepOutputDirect(ctx, pixels, 1, 1, 1, ctx->stride8);
}

void outputLumaH2V1Eighth(DecodeContext* ctx, uint8_t* pixels) {
    uint8_t* out = ctx->rowPtr;
    out[0] = greyLevel(ctx->mcuBuffer[0][0]);
    if (ctx->outX < ctx->width - 1) out[1] = greyLevel(ctx->mcuBuffer[1][0]);
    stepOutputDirect(ctx, pixels, 2, 1, 1, ctx->stride8);
}

void outputLumaH2V2Eighth(DecodeContext* ctx, uint8_t* pixels) {
    uint8_t* out = ctx->rowPtr;
    const bool right = ctx->outX < ctx->width - 1;
    out[0] = greyLevel(ctx->mcuBuffer[0][0]);
    if (right) out[1] = greyLevel(ctx->mcuBuffer[1][0]);
    if (ctx->outY > 0) {
        uint8_t* below = out - static_cast<ptrdiff_t>(ctx->stride8);
        below[0] = greyLevel(ctx->mcuBuffer[2][0]);
        if (right) below[1] = greyLevel(ctx->mcuBuffer[3][0]);
    }
    stepOutputDirect(ctx, pixels, 2, 2, 1, ctx->stride8);
}

}  // namespace zurozuv
