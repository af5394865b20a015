// Dequantisation and the table-driven inverse transforms at full, 1/2 and
// 1/4 size. All arithmetic wraps at 16 bits.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/context.h"

namespace zurozuv {

// The nineteen multipliers of the transforms.
enum class Multiplier : uint8_t {
    r,          // 1/sqrt(2), also c4[0]*c4[1]
    c4_0,
    c4_1,
    c4_00,      // c4[0]^2
    c4_11,      // c4[1]^2
    c8_0, c8_1, c8_2, c8_3,
    c8_00, c8_01, c8_02, c8_03, c8_11, c8_12, c8_13, c8_22, c8_23, c8_33,
    count
};

// Low table L(b) and high table H(b) of one multiplier.
int16_t multiplierLow(Multiplier f, uint8_t b);
int16_t multiplierHigh(Multiplier f, uint8_t b);

int16_t mulConst(Multiplier f, int16_t x);
int16_t halve(int16_t x);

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

// dequantizeBlock for count (at most six) consecutive blocks of 64 values, of
// frame components components[b], with the vector level's widest transforms.
void dequantizeBlocks(const DecodeContext* ctx, int16_t* blocks, int count, const uint8_t* components,
                      const bool* anyAcNonZero);

// The scale's transform of the n blocks pending[0 .. n-1], already
// dequantised, with the vector level's widest transforms.
void transformBlocks(int scale, int16_t** pending, int n);

void idct8x8(int16_t* block);
void idct4x4(int16_t* block);  // top-left 4x4 corner, row stride 8
void idct2x2(int16_t* block);  // entries 0, 1, 8, 9

}  // namespace zurozuv
