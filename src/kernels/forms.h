// Every level's form of each kernel, for the tables in kernels.cpp; the rest
// of the library reaches them through kernels() alone. The plain forms are
// there on every host, the others where it is x86 (__SSE2__). What each
// computes is described with its entry in kernels.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/kernels.h"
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

// Adds to what the tables already hold. Pixels at even positions in a row go to even, the others
// to odd, so a cell's count is the sum of both, each stopping at 65535 by itself.
void countRowsPlain16(uint16_t* even, uint16_t* odd, const uint8_t* row, uint32_t stride, uint32_t width,
                      uint32_t rows);
void countRowsPlain32(uint32_t* even, uint32_t* odd, const uint8_t* row, uint32_t stride, uint32_t width,
                      uint32_t rows);
void countRowsAvx2_16(uint16_t* even, uint16_t* odd, const uint8_t* row, uint32_t stride, uint32_t width,
                      uint32_t rows);
// A group of eight pixels in one cell adds 8 to even alone, so only the sum of the two tables
// matches the plain form, not each table.
void countRowsAvx2_32(uint32_t* even, uint32_t* odd, const uint8_t* row, uint32_t stride, uint32_t width,
                      uint32_t rows);

void boundEntriesPlain(PaletteChannels palette, int entries, int red0, int green0, int blue0, int32_t* least,
                       int32_t* greatest);
void boundEntriesSse2(PaletteChannels palette, int entries, int red0, int green0, int blue0, int32_t* least,
                      int32_t* greatest);
void searchCandidatesPlain(PaletteChannels palette, const uint8_t* candidates, int count, int red0, int green0,
                           int blue0, int32_t* bestDistance, int32_t* best);
void searchCandidatesSse2(PaletteChannels palette, const uint8_t* candidates, int count, int red0, int green0,
                          int blue0, int32_t* bestDistance, int32_t* best);
void searchCandidatesAvx2(PaletteChannels palette, const uint8_t* candidates, int count, int red0, int green0,
                          int blue0, int32_t* bestDistance, int32_t* best);

// Row i goes to top - i * stride, upwards in memory. A sample of -28 gives 100, halved to 50; 200
// is limited to 255 and gives 127.
void greyLevelsSse2(const int16_t* block, int n, uint8_t* top, size_t stride);
// Blocks lie 64 samples apart and their output side by side. Unless n is 8, count must be 1 to 4,
// since one 16-byte register holds the whole output row.
void greyLevelsRowSse2(const int16_t* blocks, int count, int n, uint8_t* top, size_t stride);

// With chromaPerTwoRows, luma rows 4 and 5 both use chroma row 2. Each row pointer receives
// exactly 24 bytes.
void convertPairAvx2(const int16_t* left, const int16_t* right, const int16_t* cb, const int16_t* cr,
                     bool chromaPerTwoRows, uint8_t* const* leftRows, uint8_t* const* rightRows);
// Takes two luma rows of four samples per block; targets are left upper, right upper, left lower,
// right lower, 12 bytes each.
void convertHalfPairAvx2(const int16_t* left, const int16_t* right, const int16_t* cbUpper, const int16_t* crUpper,
                         const int16_t* cbLower, const int16_t* crLower, uint8_t* const* targets);
// The luma blocks come as upper left, upper right, lower left, lower right, and each gives its
// first 2 x 2 samples.
void convertQuarterSquareAvx2(const int16_t* const* luma, const int16_t* cb, const int16_t* cr, uint8_t* const* rows);
void convertHalfSingleAvx2(const int16_t* luma, const int16_t* cb, const int16_t* cr, uint8_t* const* rows);
// Each pixel has its own chroma sample, so nothing is replicated.
void convertSingleAvx2(const int16_t* luma, const int16_t* cb, const int16_t* cr, uint8_t* const* rows);

}  // namespace zurozuv::kernels_detail
