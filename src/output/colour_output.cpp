// The twelve colour output routines: per layout and scale they convert the
// MCU's luma and chroma samples into blue, green, red triples in rgbScratch
// and write them into the 24-bit intermediate bitmap.
//
// Chroma is upsampled by replication only. With n = 8 >> scale, output pixel
// (r, c) of an MCU takes luma sample [r mod n][c mod n] of the luma block in
// block column c div n and block row r div n, and chroma sample
// [r div vf][c div hf], where (hf, vf) is (2, 1) for luma 2x1, (2, 2) for
// luma 2x2 and (1, 1) when every component has one block. So in the 2x1 and
// 2x2 layouts one chroma sample covers a pair or a square of pixels; its
// three terms are computed once for them. The slots are read by position:
// the luma blocks first, then Cb, then Cr. At 1/8 size each block is one DC
// value, one chroma pair serves the whole MCU and the triples are stored
// through rowPtr.
#include <cstring>

#include "kernels/kernels.h"
#include "output/block_writers.h"
#include "output/colour_convert.h"
#include "output/mcu_routines.h"

namespace zurozuv {

namespace {

// Whether the vector level converts whole blocks (all five kernels or none).
inline bool colourVector() { return kernels().convertPair != nullptr; }

constexpr int kRgbBlockBytes = 192;
constexpr int kRgbRowBytes = 24;

// One pixel per chroma sample: n samples of one row.
template <int N>
inline void convertRow(const int16_t* luma, const int16_t* cb, const int16_t* cr, uint8_t* rgb) {
    for (int j = 0; j < N; ++j) storeBgr(rgb + 3 * j, luma[j], chromaTerms(cb[j], cr[j]));
}

// A horizontal pair per chroma sample: N / 2 chroma samples cover one row of
// N luma samples.
template <int N>
inline void convertPairs(const int16_t* luma, const int16_t* cb, const int16_t* cr, uint8_t* rgb) {
    for (int k = 0; k < N / 2; ++k) {
        const ChromaTerms t = chromaTerms(cb[k], cr[k]);
        storeBgr(rgb + 6 * k, luma[2 * k], t);
        storeBgr(rgb + 6 * k + 3, luma[2 * k + 1], t);
    }
}

// A 2 x 2 square per chroma sample: N / 2 chroma samples cover two rows of N
// luma samples (luma rows 8 values apart, RGB rows 24 bytes apart).
template <int N>
inline void convertSquares(const int16_t* luma, const int16_t* cb, const int16_t* cr, uint8_t* rgb) {
    for (int k = 0; k < N / 2; ++k) {
        const ChromaTerms t = chromaTerms(cb[k], cr[k]);
        storeBgr(rgb + 6 * k, luma[2 * k], t);
        storeBgr(rgb + 6 * k + 3, luma[2 * k + 1], t);
        storeBgr(rgb + kRgbRowBytes + 6 * k, luma[8 + 2 * k], t);
        storeBgr(rgb + kRgbRowBytes + 6 * k + 3, luma[8 + 2 * k + 1], t);
    }
}

// The full size with the vector conversion. A block pair wholly inside the
// image is converted straight into the bitmap; any other goes through
// rgbScratch and the writers, which cut it at the edges.
struct RowTargets {
    uint8_t* left[8];
    uint8_t* right[8];
    bool direct;
};

inline RowTargets targetsFor(DecodeContext* ctx, uint8_t* pixels, int32_t x, int32_t top, int32_t width,
                             uint8_t* leftScratch, uint8_t* rightScratch) {
    RowTargets t{};
    t.direct = top >= 7 && x + width <= ctx->width;
    for (int i = 0; i < 8; ++i) {
        if (t.direct) {
            t.left[i] = pixels + output_detail::pixelOffset(top - i, ctx->stride24, 3 * x);
            t.right[i] = t.left[i] + 24;
        } else {
            t.left[i] = leftScratch + kRgbRowBytes * i;
            t.right[i] = rightScratch + kRgbRowBytes * i;
        }
    }
    return t;
}

void outputPairsVector(DecodeContext* ctx, uint8_t* pixels, int halves) {
    const int32_t x = ctx->outX;
    const int32_t y = ctx->outY;
    const int16_t* cb = ctx->mcuBuffer[static_cast<size_t>(2 * halves)].data();
    const int16_t* cr = ctx->mcuBuffer[static_cast<size_t>(2 * halves + 1)].data();
    uint8_t* rgb = ctx->rgbScratch.data();
    for (int h = 0; h < halves; ++h) {
        const int32_t top = y - 8 * h;
        uint8_t* leftScratch = rgb + 2 * h * kRgbBlockBytes;
        uint8_t* rightScratch = leftScratch + kRgbBlockBytes;
        const RowTargets t = targetsFor(ctx, pixels, x, top, 16, leftScratch, rightScratch);
        kernels().convertPair(ctx->mcuBuffer[static_cast<size_t>(2 * h)].data(),
                                       ctx->mcuBuffer[static_cast<size_t>(2 * h + 1)].data(), cb + 32 * h,
                                       cr + 32 * h, halves == 2, t.left, t.right);
        if (!t.direct) {
            writeRgbBlockOf<8>(pixels, leftScratch, x, top, ctx);
            writeRgbBlockOf<8>(pixels, rightScratch, x + 8, top, ctx);
        }
    }
    stepOutput(ctx, 16, 8 * halves);
}

// The half size of a luma pair with the vector conversion: two luma rows at
// a time into rgbScratch, then the writers as the plain form does. The rows
// upper and upper + 1 of the blocks at slots (left, left + 1) take chroma
// rows cu and cl.
inline void convertHalfRows(DecodeContext* ctx, int left, int upper, int cu, int cl) {
    const int16_t* cb = ctx->mcuBuffer[static_cast<size_t>(ctx->samplingMode == SamplingMode::h2v2 ? 4 : 2)].data();
    const int16_t* cr = cb + 64;
    uint8_t* rgb = ctx->rgbScratch.data() + kRgbBlockBytes * left;
    uint8_t* const targets[4] = {rgb + kRgbRowBytes * upper, rgb + kRgbBlockBytes + kRgbRowBytes * upper,
                                 rgb + kRgbRowBytes * (upper + 1), rgb + kRgbBlockBytes + kRgbRowBytes * (upper + 1)};
    kernels().convertHalfPair(ctx->mcuBuffer[static_cast<size_t>(left)].data() + 8 * upper,
                                       ctx->mcuBuffer[static_cast<size_t>(left + 1)].data() + 8 * upper, cb + 8 * cu,
                                       cr + 8 * cu, cb + 8 * cl, cr + 8 * cl, targets);
}

// The quarter size of luma 2x2: the whole MCU is four rows of four pixels,
// straight into the bitmap when it lies inside the image, otherwise through
// rgbScratch and the writers.
void outputH2V2QuarterVector(DecodeContext* ctx, uint8_t* pixels) {
    const int32_t x = ctx->outX;
    const int32_t y = ctx->outY;
    const int16_t* const luma[4] = {ctx->mcuBuffer[0].data(), ctx->mcuBuffer[1].data(), ctx->mcuBuffer[2].data(),
                                    ctx->mcuBuffer[3].data()};
    if (y >= 3 && x + 4 <= ctx->width) {
        uint8_t* rows[4];
        for (int r = 0; r < 4; ++r) rows[r] = pixels + output_detail::pixelOffset(y - r, ctx->stride24, 3 * x);
        kernels().convertQuarterSquare(luma, ctx->mcuBuffer[4].data(), ctx->mcuBuffer[5].data(), rows);
    } else {
        uint8_t bytes[4][12];
        uint8_t* rows[4] = {bytes[0], bytes[1], bytes[2], bytes[3]};
        kernels().convertQuarterSquare(luma, ctx->mcuBuffer[4].data(), ctx->mcuBuffer[5].data(), rows);
        uint8_t* rgb = ctx->rgbScratch.data();
        for (int r = 0; r < 4; ++r) {
            uint8_t* left = rgb + 2 * (r >> 1) * kRgbBlockBytes + kRgbRowBytes * (r & 1);
            std::memcpy(left, bytes[r], 6);
            std::memcpy(left + kRgbBlockBytes, bytes[r] + 6, 6);
        }
        writeRgbBlockOf<2>(pixels, rgb, x, y, ctx);
        writeRgbBlockOf<2>(pixels, rgb + kRgbBlockBytes, x + 2, y, ctx);
        writeRgbBlockOf<2>(pixels, rgb + 2 * kRgbBlockBytes, x, y - 2, ctx);
        writeRgbBlockOf<2>(pixels, rgb + 3 * kRgbBlockBytes, x + 2, y - 2, ctx);
    }
    stepOutput(ctx, 4, 4);
}

// The luma, Cb and Cr blocks of one MCU at (x, y), without stepping.
template <int N>
void writeH1V1(DecodeContext* ctx, uint8_t* pixels, const int16_t* luma, const int16_t* cb, const int16_t* cr,
               int32_t x, int32_t y) {
    uint8_t* rgb = ctx->rgbScratch.data();
    if constexpr (N == 8) {
        if (colourVector()) {
            const RowTargets t = targetsFor(ctx, pixels, x, y, 8, rgb, rgb);
            kernels().convertSingle(luma, cb, cr, t.left);
            if (!t.direct) writeRgbBlockOf<8>(pixels, rgb, x, y, ctx);
            return;
        }
    }
    if constexpr (N == 4) {
        if (colourVector()) {
            const bool direct = y >= 3 && x + 4 <= ctx->width;
            uint8_t* rows[4];
            for (int r = 0; r < 4; ++r) {
                rows[r] = direct ? pixels + output_detail::pixelOffset(y - r, ctx->stride24, 3 * x)
                                 : rgb + kRgbRowBytes * r;
            }
            kernels().convertHalfSingle(luma, cb, cr, rows);
            if (!direct) writeRgbBlockOf<4>(pixels, rgb, x, y, ctx);
            return;
        }
    }
    for (int i = 0; i < N; ++i) convertRow<N>(luma + 8 * i, cb + 8 * i, cr + 8 * i, rgb + kRgbRowBytes * i);
    writeRgbBlockOf<N>(pixels, rgb, x, y, ctx);
}

template <int N>
void outputH1V1(DecodeContext* ctx, uint8_t* pixels) {
    writeH1V1<N>(ctx, pixels, ctx->mcuBuffer[0].data(), ctx->mcuBuffer[1].data(), ctx->mcuBuffer[2].data(), ctx->outX,
                 ctx->outY);
    stepOutput(ctx, N, N);
}

// Chroma columns 0 .. N/2 - 1 serve the left luma block, N/2 .. N - 1 the right.
template <int N>
void outputH2V1(DecodeContext* ctx, uint8_t* pixels) {
    if constexpr (N == 8) {
        if (colourVector()) return outputPairsVector(ctx, pixels, 1);
    }
    if constexpr (N == 4) {
        if (colourVector()) {
            convertHalfRows(ctx, 0, 0, 0, 1);
            convertHalfRows(ctx, 0, 2, 2, 3);
            uint8_t* rgb = ctx->rgbScratch.data();
            writeRgbBlockOf<4>(pixels, rgb, ctx->outX, ctx->outY, ctx);
            writeRgbBlockOf<4>(pixels, rgb + kRgbBlockBytes, ctx->outX + 4, ctx->outY, ctx);
            return stepOutput(ctx, 8, 4);
        }
    }
    const int16_t* left = ctx->mcuBuffer[0].data();
    const int16_t* right = ctx->mcuBuffer[1].data();
    const int16_t* cb = ctx->mcuBuffer[2].data();
    const int16_t* cr = ctx->mcuBuffer[3].data();
    uint8_t* rgb = ctx->rgbScratch.data();
    for (int i = 0; i < N; ++i) {
        convertPairs<N>(left + 8 * i, cb + 8 * i, cr + 8 * i, rgb + kRgbRowBytes * i);
        convertPairs<N>(right + 8 * i, cb + 8 * i + N / 2, cr + 8 * i + N / 2, rgb + kRgbBlockBytes + kRgbRowBytes * i);
    }
    const int32_t x = ctx->outX;
    const int32_t y = ctx->outY;
    writeRgbBlockOf<N>(pixels, rgb, x, y, ctx);
    writeRgbBlockOf<N>(pixels, rgb + kRgbBlockBytes, x + N, y, ctx);
    stepOutput(ctx, 2 * N, N);
}

// Chroma rows 0 .. N/2 - 1 serve the top luma blocks, N/2 .. N - 1 the bottom
// ones. The top half is converted and written before the bottom half.
template <int N>
void outputH2V2(DecodeContext* ctx, uint8_t* pixels) {
    if constexpr (N == 8) {
        if (colourVector()) return outputPairsVector(ctx, pixels, 2);
    }
    if constexpr (N == 2) {
        if (colourVector()) return outputH2V2QuarterVector(ctx, pixels);
    }
    if constexpr (N == 4) {
        if (colourVector()) {
            convertHalfRows(ctx, 0, 0, 0, 0);
            convertHalfRows(ctx, 0, 2, 1, 1);
            convertHalfRows(ctx, 2, 0, 2, 2);
            convertHalfRows(ctx, 2, 2, 3, 3);
            uint8_t* rgb = ctx->rgbScratch.data();
            const int32_t x = ctx->outX;
            const int32_t y = ctx->outY;
            writeRgbBlockOf<4>(pixels, rgb, x, y, ctx);
            writeRgbBlockOf<4>(pixels, rgb + kRgbBlockBytes, x + 4, y, ctx);
            writeRgbBlockOf<4>(pixels, rgb + 2 * kRgbBlockBytes, x, y - 4, ctx);
            writeRgbBlockOf<4>(pixels, rgb + 3 * kRgbBlockBytes, x + 4, y - 4, ctx);
            return stepOutput(ctx, 8, 8);
        }
    }
    const int16_t* topLeft = ctx->mcuBuffer[0].data();
    const int16_t* topRight = ctx->mcuBuffer[1].data();
    const int16_t* bottomLeft = ctx->mcuBuffer[2].data();
    const int16_t* bottomRight = ctx->mcuBuffer[3].data();
    const int16_t* cb = ctx->mcuBuffer[4].data();
    const int16_t* cr = ctx->mcuBuffer[5].data();
    uint8_t* rgb = ctx->rgbScratch.data();
    const int32_t x = ctx->outX;
    const int32_t y = ctx->outY;

    for (int q = 0; q < N / 2; ++q) {
        const int c = 8 * q;
        convertSquares<N>(topLeft + 16 * q, cb + c, cr + c, rgb + 2 * kRgbRowBytes * q);
        convertSquares<N>(topRight + 16 * q, cb + c + N / 2, cr + c + N / 2,
                          rgb + kRgbBlockBytes + 2 * kRgbRowBytes * q);
    }
    writeRgbBlockOf<N>(pixels, rgb, x, y, ctx);
    writeRgbBlockOf<N>(pixels, rgb + kRgbBlockBytes, x + N, y, ctx);

    for (int q = 0; q < N / 2; ++q) {
        const int c = 8 * (N / 2 + q);
        convertSquares<N>(bottomLeft + 16 * q, cb + c, cr + c, rgb + 2 * kRgbBlockBytes + 2 * kRgbRowBytes * q);
        convertSquares<N>(bottomRight + 16 * q, cb + c + N / 2, cr + c + N / 2,
                          rgb + 3 * kRgbBlockBytes + 2 * kRgbRowBytes * q);
    }
    writeRgbBlockOf<N>(pixels, rgb + 2 * kRgbBlockBytes, x, y - N, ctx);
    writeRgbBlockOf<N>(pixels, rgb + 3 * kRgbBlockBytes, x + N, y - N, ctx);
    stepOutput(ctx, 2 * N, 2 * N);
}

}  // namespace

void writeHeldH1V1(DecodeContext* ctx, uint8_t* pixels, const int16_t* blocks, int32_t x, int32_t y) {
    if (ctx->rgbFrame) return writeHeldRgbH1V1(ctx, pixels, blocks, x, y);
    if (ctx->scaleShift == 0) {
        writeH1V1<8>(ctx, pixels, blocks, blocks + 64, blocks + 128, x, y);
    } else {
        writeH1V1<4>(ctx, pixels, blocks, blocks + 64, blocks + 128, x, y);
    }
}

void outputH1V1Full(DecodeContext* ctx, uint8_t* pixels) { outputH1V1<8>(ctx, pixels); }
void outputH1V1Half(DecodeContext* ctx, uint8_t* pixels) { outputH1V1<4>(ctx, pixels); }
void outputH1V1Quarter(DecodeContext* ctx, uint8_t* pixels) { outputH1V1<2>(ctx, pixels); }

void outputH2V1Full(DecodeContext* ctx, uint8_t* pixels) { outputH2V1<8>(ctx, pixels); }
void outputH2V1Half(DecodeContext* ctx, uint8_t* pixels) { outputH2V1<4>(ctx, pixels); }
void outputH2V1Quarter(DecodeContext* ctx, uint8_t* pixels) { outputH2V1<2>(ctx, pixels); }

void outputH2V2Full(DecodeContext* ctx, uint8_t* pixels) { outputH2V2<8>(ctx, pixels); }
void outputH2V2Half(DecodeContext* ctx, uint8_t* pixels) { outputH2V2<4>(ctx, pixels); }
void outputH2V2Quarter(DecodeContext* ctx, uint8_t* pixels) { outputH2V2<2>(ctx, pixels); }

// At 1/8 size outX < width and outY >= 0 on entry, so the first triple always
// lies inside the bitmap; the others are tested against the edges. The
// triples go straight to the bitmap: the samples are read first, since the
// stores may alias anything.
void outputH1V1Eighth(DecodeContext* ctx, uint8_t* pixels) {
    storeBgr(ctx->rowPtr, ctx->mcuBuffer[0][0], chromaTerms(ctx->mcuBuffer[1][0], ctx->mcuBuffer[2][0]));
    stepOutputDirect(ctx, pixels, 1, 1, 3, ctx->stride24);
}

void outputH2V1Eighth(DecodeContext* ctx, uint8_t* pixels) {
    const ChromaTerms t = chromaTerms(ctx->mcuBuffer[2][0], ctx->mcuBuffer[3][0]);
    const int left = ctx->mcuBuffer[0][0], right = ctx->mcuBuffer[1][0];
    const bool rightInside = ctx->outX < ctx->width - 1;
    uint8_t* out = ctx->rowPtr;
    storeBgr(out, left, t);
    if (rightInside) storeBgr(out + 3, right, t);
    stepOutputDirect(ctx, pixels, 2, 1, 3, ctx->stride24);
}

// rowPtr stays in the upper row of the MCU; the lower row is reached by
// subtracting the stride.
void outputH2V2Eighth(DecodeContext* ctx, uint8_t* pixels) {
    const ChromaTerms t = chromaTerms(ctx->mcuBuffer[4][0], ctx->mcuBuffer[5][0]);
    const int upperLeft = ctx->mcuBuffer[0][0], upperRight = ctx->mcuBuffer[1][0];
    const int lowerLeft = ctx->mcuBuffer[2][0], lowerRight = ctx->mcuBuffer[3][0];
    const bool right = ctx->outX < ctx->width - 1;
    const bool lower = ctx->outY > 0;
    uint8_t* out = ctx->rowPtr;
    storeBgr(out, upperLeft, t);
    if (right) storeBgr(out + 3, upperRight, t);
    if (lower) {
        uint8_t* below = out - static_cast<ptrdiff_t>(ctx->stride24);
        storeBgr(below, lowerLeft, t);
        if (right) storeBgr(below + 3, lowerRight, t);
    }
    stepOutputDirect(ctx, pixels, 2, 2, 3, ctx->stride24);
}

}  // namespace zurozuv
