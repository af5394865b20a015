// Dequantisation and the inverse transforms at full, 1/2, 1/4 and 1/8 size.
// The full and half-size transforms are kernels (kernels/idct8.cpp and
// idct4.cpp), taken from the vector level's table; this stage decides which
// coefficients each scale needs and hands the kernels as many blocks at once
// as the level's widest form takes. All arithmetic wraps at 16 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "core/context.h"
#include "kernels/kernels.h"
#include "kernels/multipliers.h"

namespace zurozuv {

// Dequantises block (natural order) of frame component c as far as the scale
// needs and runs the matching transform, or fills the block with the DC value
// when no AC coefficient was stored. Does nothing for a component not wanted.
// Whether a block of decoded coefficients has a non-zero AC coefficient: a
// stored AC coefficient is never zero (EXTEND of a non-zero category never
// gives 0), so the block's contents tell what the entropy decoder knew.
inline bool anyAcCoefficient(const int16_t* block) {
    uint64_t words[16];
    std::memcpy(words, block, sizeof words);
    const uint16_t noDc = 0;
    std::memcpy(words, &noDc, sizeof noDc);
    uint64_t any = 0;
    for (const uint64_t w : words) any |= w;
    return any != 0;
}

void dequantizeBlock(const DecodeContext* ctx, int16_t* block, int c, bool anyAcNonZero);

// dequantizeBlock for count (at most kMaxTransformBlocks) consecutive blocks
// of 64 values, of frame components components[b], with the vector level's
// widest transforms.
inline constexpr int kMaxTransformBlocks = 12;
void dequantizeBlocks(const DecodeContext* ctx, int16_t* blocks, int count, const uint8_t* components,
                      const bool* anyAcNonZero);

// The scale's transform of the n blocks pending[0 .. n-1], already
// dequantised, with the vector level's widest transforms.
void transformBlocks(int scale, int16_t** pending, int n);
// Whether the half-size transform of four blocks can go with their grey
// levels straight into the bitmap (transformHalfGreyRow); where it cannot,
// transformBlocks and the grey output do the same.
bool halfGreyRows();
// The half-size transform of four blocks that lie side by side in a grey
// bitmap, from their coefficients as decoded (q: the quantisation table, in
// natural order), their levels stored in the four rows from top down (top,
// top - stride, ...) rather than in the blocks. Only where halfGreyRows().
void transformHalfGreyRow(int16_t* const* blocks, const int16_t* q, uint8_t* top, size_t stride);
// What the half size needs of a block's coefficients as decoded before its
// transform: the 4x4 corner dequantised by q and divided by 4.
void dequantizeHalfCorner(int16_t* block, const int16_t* q);

// The vector level's transforms of one block.
inline void idct8x8(int16_t* block) { kernels().idct8(block); }
inline void idct4x4(int16_t* block) { kernels().idct4(block); }  // top-left 4x4 corner, row stride 8
// The 2x2 transform of entries 0, 1, 8 and 9, in place; inline, since the
// grey quarter size runs it on every block straight from the entropy loop.
inline void idct2x2(int16_t* block) {
    const auto a = static_cast<int16_t>(block[0] + block[1]);
    const auto b = static_cast<int16_t>(block[0] - block[1]);
    const auto c = static_cast<int16_t>(block[8] + block[9]);
    const auto d = static_cast<int16_t>(block[8] - block[9]);
    block[0] = static_cast<int16_t>(a + c);
    block[1] = static_cast<int16_t>(b + d);
    block[8] = static_cast<int16_t>(a - c);
    block[9] = static_cast<int16_t>(b - d);
}

// A flat block (no AC coefficient) at the scale (0..2): the part the scale's
// output reads, filled with dc, the DC value's level, in place of a transform.
inline void fillFlatBlock(int16_t* block, int scale, int16_t dc) {
    switch (scale) {
        case 0:
            for (int i = 0; i < 64; ++i) block[i] = dc;
            break;
        case 1:
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 4; ++x) block[8 * y + x] = dc;
            break;
        case 2:
            for (int i : {0, 1, 8, 9}) block[i] = dc;
            break;
        default: break;
    }
}

}  // namespace zurozuv
