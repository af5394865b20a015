// The output routines of RGB frames: the first, second and third components
// are red, green and blue samples, which need no conversion, only the level
// shift and the limits. The second and third are replicated over the pixels
// of the first as chroma is in the YCbCr layouts: with n = 8 >> scale, pixel
// (r, c) of an MCU takes the first component's sample [r mod n][c mod n] of
// the block in block column c div n and block row r div n, and the others'
// sample [r div vf][c div hf]. So RGB frames place their blocks and step
// exactly as the colour routines of their layout do.
//
// With option 0x04 they give the grey picture of the three samples (see
// rgbGreyLevel) in the 8-bit grey bitmap, placed as the luma-only routines
// place it.
#include <array>
#include <cstddef>

#include "output/block_writers.h"
#include "output/colour_convert.h"
#include "output/mcu_routines.h"

namespace zurozuv {

namespace {

constexpr int kRgbBlockBytes = 192;
constexpr int kRgbRowBytes = 24;

// (hf, vf): the first component's blocks per MCU across and down.
template <SamplingMode M>
constexpr int kAcross = M == SamplingMode::h1v1 ? 1 : 2;
template <SamplingMode M>
constexpr int kDown = M == SamplingMode::h2v2 ? 2 : 1;

inline void storeRgb(uint8_t* out, int red, int green, int blue) {
    out[0] = limitChannel(blue + 128);
    out[1] = limitChannel(green + 128);
    out[2] = limitChannel(red + 128);
}

// The grey level 0..127 of a pixel: the weighted sum of the three limited
// channels with 16 fraction bits, rounded to 0..255, then halved as every
// grey level is; as one shift, (19595 R + 38470 G + 7471 B + 32768) >> 17.
inline uint8_t rgbGreyLevel(int red, int green, int blue) {
    const uint32_t r = limitChannel(red + 128), g = limitChannel(green + 128), b = limitChannel(blue + 128);
    return static_cast<uint8_t>((19595 * r + 38470 * g + 7471 * b + 32768) >> 17);
}

// Visits every pixel of the first component's block at (bi, bj) of the MCU:
// f(i, j, red, green, blue). blocks: the MCU's slots, 64 values apart.
template <SamplingMode M, int N, class F>
inline void forBlockPixels(const int16_t* blocks, int bi, int bj, F&& f) {
    constexpr int hf = kAcross<M>, vf = kDown<M>;
    const int16_t* red = blocks + 64 * (bi * hf + bj);
    const int16_t* green = blocks + 64 * hf * vf;
    const int16_t* blue = green + 64;
    for (int i = 0; i < N; ++i) {
        for (int j = 0; j < N; ++j) {
            const int k = 8 * ((bi * N + i) / vf) + (bj * N + j) / hf;
            f(i, j, red[8 * i + j], green[k], blue[k]);
        }
    }
}

template <SamplingMode M, int N>
void placeRgb(DecodeContext* ctx, uint8_t* pixels, const int16_t* blocks, int32_t x, int32_t y) {
    for (int bi = 0; bi < kDown<M>; ++bi) {
        for (int bj = 0; bj < kAcross<M>; ++bj) {
            uint8_t* rgb = ctx->rgbScratch.data() + kRgbBlockBytes * (bi * kAcross<M> + bj);
            forBlockPixels<M, N>(blocks, bi, bj, [&](int i, int j, int r, int g, int b) {
                storeRgb(rgb + kRgbRowBytes * i + 3 * j, r, g, b);
            });
            writeRgbBlockOf<N>(pixels, rgb, x + N * bj, y - N * bi, ctx);
        }
    }
}

template <SamplingMode M, int N>
void outputRgb(DecodeContext* ctx, uint8_t* pixels) {
    placeRgb<M, N>(ctx, pixels, ctx->mcuBuffer[0].data(), ctx->outX, ctx->outY);
    stepOutput(ctx, N * kAcross<M>, N * kDown<M>);
}

template <SamplingMode M, int N>
void outputRgbGrey(DecodeContext* ctx, uint8_t* pixels) {
    const int16_t* blocks = ctx->mcuBuffer[0].data();
    for (int bi = 0; bi < kDown<M>; ++bi) {
        for (int bj = 0; bj < kAcross<M>; ++bj) {
            std::array<int16_t, 64> levels{};
            forBlockPixels<M, N>(blocks, bi, bj, [&](int i, int j, int r, int g, int b) {
                levels[static_cast<size_t>(8 * i + j)] = rgbGreyLevel(r, g, b);
            });
            writeGreyBlockOf<N>(pixels, levels.data(), ctx->outX + N * bj, ctx->outY - N * bi, ctx);
        }
    }
    stepOutput(ctx, N * kAcross<M>, N * kDown<M>);
}

// At 1/8 size each block is its DC value, one pixel; the pixels go through
// rowPtr with the edge tests of the colour routines.
template <SamplingMode M, bool grey>
void outputRgbEighth(DecodeContext* ctx, uint8_t* pixels) {
    constexpr int hf = kAcross<M>, vf = kDown<M>;
    constexpr int pixelBytes = grey ? 1 : 3;
    const uint32_t stride = grey ? ctx->stride8 : ctx->stride24;
    const int16_t* blocks = ctx->mcuBuffer[0].data();
    const int green = blocks[64 * hf * vf];
    const int blue = blocks[64 * hf * vf + 64];
    const bool right = ctx->outX < ctx->width - 1;
    const bool lower = ctx->outY > 0;
    for (int bi = 0; bi < vf; ++bi) {
        for (int bj = 0; bj < hf; ++bj) {
            if ((bj > 0 && !right) || (bi > 0 && !lower)) continue;
            uint8_t* out = ctx->rowPtr - static_cast<ptrdiff_t>(bi) * static_cast<ptrdiff_t>(stride) + pixelBytes * bj;
            const int red = blocks[64 * (bi * hf + bj)];
            if constexpr (grey) {
                *out = rgbGreyLevel(red, green, blue);
            } else {
                storeRgb(out, red, green, blue);
            }
        }
    }
    stepOutputDirect(ctx, pixels, hf, vf, pixelBytes, stride);
}

}  // namespace

void writeHeldRgbH1V1(DecodeContext* ctx, uint8_t* pixels, const int16_t* blocks, int32_t x, int32_t y) {
    if (ctx->scaleShift == 0) {
        placeRgb<SamplingMode::h1v1, 8>(ctx, pixels, blocks, x, y);
    } else {
        placeRgb<SamplingMode::h1v1, 4>(ctx, pixels, blocks, x, y);
    }
}

void outputRgbH1V1Full(DecodeContext* ctx, uint8_t* pixels) { outputRgb<SamplingMode::h1v1, 8>(ctx, pixels); }
void outputRgbH1V1Half(DecodeContext* ctx, uint8_t* pixels) { outputRgb<SamplingMode::h1v1, 4>(ctx, pixels); }
void outputRgbH1V1Quarter(DecodeContext* ctx, uint8_t* pixels) { outputRgb<SamplingMode::h1v1, 2>(ctx, pixels); }
void outputRgbH1V1Eighth(DecodeContext* ctx, uint8_t* pixels) {
    outputRgbEighth<SamplingMode::h1v1, false>(ctx, pixels);
}
void outputRgbH2V1Full(DecodeContext* ctx, uint8_t* pixels) { outputRgb<SamplingMode::h2v1, 8>(ctx, pixels); }
void outputRgbH2V1Half(DecodeContext* ctx, uint8_t* pixels) { outputRgb<SamplingMode::h2v1, 4>(ctx, pixels); }
void outputRgbH2V1Quarter(DecodeContext* ctx, uint8_t* pixels) { outputRgb<SamplingMode::h2v1, 2>(ctx, pixels); }
void outputRgbH2V1Eighth(DecodeContext* ctx, uint8_t* pixels) {
    outputRgbEighth<SamplingMode::h2v1, false>(ctx, pixels);
}
void outputRgbH2V2Full(DecodeContext* ctx, uint8_t* pixels) { outputRgb<SamplingMode::h2v2, 8>(ctx, pixels); }
void outputRgbH2V2Half(DecodeContext* ctx, uint8_t* pixels) { outputRgb<SamplingMode::h2v2, 4>(ctx, pixels); }
void outputRgbH2V2Quarter(DecodeContext* ctx, uint8_t* pixels) { outputRgb<SamplingMode::h2v2, 2>(ctx, pixels); }
void outputRgbH2V2Eighth(DecodeContext* ctx, uint8_t* pixels) {
    outputRgbEighth<SamplingMode::h2v2, false>(ctx, pixels);
}

void outputRgbGreyH1V1Full(DecodeContext* ctx, uint8_t* pixels) { outputRgbGrey<SamplingMode::h1v1, 8>(ctx, pixels); }
void outputRgbGreyH1V1Half(DecodeContext* ctx, uint8_t* pixels) { outputRgbGrey<SamplingMode::h1v1, 4>(ctx, pixels); }
void outputRgbGreyH1V1Quarter(DecodeContext* ctx, uint8_t* pixels) {
    outputRgbGrey<SamplingMode::h1v1, 2>(ctx, pixels);
}
void outputRgbGreyH1V1Eighth(DecodeContext* ctx, uint8_t* pixels) {
    outputRgbEighth<SamplingMode::h1v1, true>(ctx, pixels);
}
void outputRgbGreyH2V1Full(DecodeContext* ctx, uint8_t* pixels) { outputRgbGrey<SamplingMode::h2v1, 8>(ctx, pixels); }
void outputRgbGreyH2V1Half(DecodeContext* ctx, uint8_t* pixels) { outputRgbGrey<SamplingMode::h2v1, 4>(ctx, pixels); }
void outputRgbGreyH2V1Quarter(DecodeContext* ctx, uint8_t* pixels) {
    outputRgbGrey<SamplingMode::h2v1, 2>(ctx, pixels);
}
void outputRgbGreyH2V1Eighth(DecodeContext* ctx, uint8_t* pixels) {
    outputRgbEighth<SamplingMode::h2v1, true>(ctx, pixels);
}
void outputRgbGreyH2V2Full(DecodeContext* ctx, uint8_t* pixels) { outputRgbGrey<SamplingMode::h2v2, 8>(ctx, pixels); }
void outputRgbGreyH2V2Half(DecodeContext* ctx, uint8_t* pixels) { outputRgbGrey<SamplingMode::h2v2, 4>(ctx, pixels); }
void outputRgbGreyH2V2Quarter(DecodeContext* ctx, uint8_t* pixels) {
    outputRgbGrey<SamplingMode::h2v2, 2>(ctx, pixels);
}
void outputRgbGreyH2V2Eighth(DecodeContext* ctx, uint8_t* pixels) {
    outputRgbEighth<SamplingMode::h2v2, true>(ctx, pixels);
}

}  // namespace zurozuv
