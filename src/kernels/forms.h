// Every level's form of each kernel, for the tables in kernels.cpp; the rest
// of the library reaches them through kernels() alone. The plain forms are
// there on every host, the others where it is x86 (__SSE2__). What each
// computes is described with its entry in kernels.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/multipliers.h"

namespace zurozuv::kernels_detail {

void idct8Plain(int16_t* block);
void idct8Sse2(int16_t* block);
void idct8SingleAvx2(int16_t* block);
void idct8PairAvx2(int16_t* first, int16_t* second);
void idct8QuadAvx512(int16_t* const* blocks);

void idct4Plain(int16_t* block);
void idct4Sse2(int16_t* block);
void idct4PairAvx2(int16_t* first, int16_t* second);
void idct4QuadAvx512(int16_t* const* blocks);
void idct4QuadGreyAvx512(int16_t* const* blocks, const int16_t* quant, uint8_t* top, size_t stride);

void mulConstSse2(Multiplier f, const int16_t* x, int16_t* out);
void mulConstAvx2(Multiplier f, const int16_t* x, int16_t* out);
void mulConstAvx512(Multiplier f, const int16_t* x, int16_t* out);

}  // namespace zurozuv::kernels_detail
