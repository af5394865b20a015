// The block writers, one straight-line form per block size.
//
// Block row i goes to bitmap row y - i and block column j to output column
// x + j. A block wholly inside the image is written without further tests;
// otherwise it is cut to the columns left of `width` and the rows at or above
// row 0, and nothing is written left of x or above y. Callers keep
// y <= height - 1, which with the cut keeps every store inside the pixel
// array.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/context.h"
#include "output/output.h"  // greyLevel

namespace zurozuv {

namespace output_detail {

// Offset of column byte `columnByte` of bitmap row `row` (row >= 0).
inline size_t pixelOffset(int32_t row, uint32_t stride, int32_t columnByte) {
    return static_cast<size_t>(row) * stride + static_cast<size_t>(columnByte);
}

}  // namespace output_detail

// The grey levels of a block wholly inside the image, straight into the
// bitmap with the vector form where there is one (the block then keeps its
// samples). False, having done nothing, otherwise.
bool greyLevelsVector(uint8_t* pixels, const int16_t* block, int32_t x, int32_t y, int n, const DecodeContext* ctx);

template <int N>
inline bool greyLevelsDirect(uint8_t* pixels, const int16_t* block, int32_t x, int32_t y, const DecodeContext* ctx) {
    if constexpr (N == 2) {
        return false;
    } else {
        return greyLevelsVector(pixels, block, x, y, N, ctx);
    }
}

// The top-left N x N samples of a block replaced by their grey levels
// (greyLevel), in place.
template <int N>
inline void mapGreyBlockOf(int16_t* block) {
    for (int i = 0; i < N; ++i) {
        int16_t* row = block + 8 * i;
        for (int j = 0; j < N; ++j) row[j] = greyLevel(row[j]);
    }
}

template <int N>
inline void writeGreyBlockOf(uint8_t* pixels, const int16_t* block, int32_t x, int32_t y, const DecodeContext* ctx) {
    using output_detail::pixelOffset;
    const uint32_t stride = ctx->stride8;
    if (y >= N - 1 && x + N <= ctx->width) {
        for (int i = 0; i < N; ++i) {
            uint8_t* out = pixels + pixelOffset(y - i, stride, x);
            const int16_t* in = block + 8 * i;
            for (int j = 0; j < N; ++j) out[j] = static_cast<uint8_t>(in[j]);
        }
        return;
    }
    const int32_t cols = std::min<int32_t>(N, static_cast<int32_t>(ctx->width) - x);
    const int32_t rows = std::min<int32_t>(N - 1, y) + 1;
    if (cols <= 0 || rows <= 0) return;
    for (int32_t i = 0; i < rows; ++i) {
        uint8_t* out = pixels + pixelOffset(y - i, stride, x);
        const int16_t* in = block + 8 * i;
        for (int32_t j = 0; j < cols; ++j) out[j] = static_cast<uint8_t>(in[j]);
    }
}

template <int N>
inline void writeRgbBlockOf(uint8_t* pixels, const uint8_t* block, int32_t x, int32_t y, const DecodeContext* ctx) {
    using output_detail::pixelOffset;
    const uint32_t stride = ctx->stride24;
    if (y >= N - 1 && x + N <= ctx->width) {
        for (int i = 0; i < N; ++i) std::memcpy(pixels + pixelOffset(y - i, stride, 3 * x), block + 24 * i, 3 * N);
        return;
    }
    const int32_t cols = std::min<int32_t>(N, static_cast<int32_t>(ctx->width) - x);
    const int32_t rows = std::min<int32_t>(N - 1, y) + 1;
    if (cols <= 0 || rows <= 0) return;
    for (int32_t i = 0; i < rows; ++i) {
        std::memcpy(pixels + pixelOffset(y - i, stride, 3 * x), block + 24 * i, 3 * static_cast<size_t>(cols));
    }
}

}  // namespace zurozuv
