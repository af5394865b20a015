// The two codings of the full-size and the half-size transform. Where the
// host has 128-bit integer vectors (SSE2), idct8x8 and idct4x4 are the vector
// codings; the portable codings stay available so that the tests can hold
// both to the same results.
#pragma once

#include <cstddef>
#include <cstdint>

#include "idct/idct.h"

namespace zurozuv {

namespace idct_detail {

void idct8x8Portable(int16_t* block);
void idct4x4Portable(int16_t* block);

// The vector codings, present where the host is x86 (__SSE2__); the callers
// choose among them by vectorLevel(). The AVX2 form transforms two blocks.
void idct8x8Sse2(int16_t* block);
void idct8x8PairAvx2(int16_t* first, int16_t* second);
void idct8x8SingleAvx2(int16_t* block);
// Four blocks at once, where the host has AVX-512 (BW).
void idct8x8QuadAvx512(int16_t* const* blocks);
void idct4x4Sse2(int16_t* block);
void idct4x4PairAvx2(int16_t* first, int16_t* second);
void idct4x4QuadAvx512(int16_t* const* blocks);
// idct4x4QuadAvx512 of four blocks side by side in a grey bitmap, from their
// coefficients as decoded, dequantised by quant first as dequantizeHalfCorner
// does; the levels go straight into the bitmap rows top, top - stride, ...
// (the blocks keep their coefficients).
void idct4x4QuadAvx512Grey(int16_t* const* blocks, const int16_t* quant, uint8_t* top, size_t stride);

// Test hook of the vector codings: x[i] times multiplier f for i = 0..7, as
// the vector transforms compute it. Returns false where there is no vector
// coding.
bool vectorMulConst(Multiplier f, const int16_t* x, int16_t* out);
// The same through the AVX2 form, twice over: out[0..7] and out[8..15] both
// take x[0..7].
bool vectorMulConstAvx2(Multiplier f, const int16_t* x, int16_t* out);
// The same through the AVX-512 form, four times over: out[0..31].
bool vectorMulConstAvx512(Multiplier f, const int16_t* x, int16_t* out);

}  // namespace idct_detail

}  // namespace zurozuv
