// The vector forms of the colour conversion and the grey levels, chosen at
// run time by vectorLevel(). They compute what storeBgr and greyLevel compute,
// sample for sample and for every 16-bit input: the colour channels are
// summed in 32 bits and limited by saturating packs, which limit exactly as
// limitChannel does. Each writes rows through the row addresses it is given,
// so the same code serves the bitmap (a block wholly inside the image) and
// rgbScratch (a block the writers then cut at the edges).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zurozuv {

namespace output_vector {

// True where the AVX2 colour conversion may run.
bool colourAvx2();
// True where the SSE2 grey levels may run.
bool greySse2();

// A pair of luma blocks side by side (luma 2x1 and 2x2) under one 8-wide
// chroma block: luma row i of left and right becomes 16 triples, the left
// eight at leftRows[i], the right eight at rightRows[i]. Chroma row i serves
// luma row i, or with chromaPerTwoRows chroma row i / 2 does (counted from cb
// and cr, rows 8 values apart).
void convertPairAvx2(const int16_t* left, const int16_t* right, const int16_t* cb, const int16_t* cr,
                     bool chromaPerTwoRows, uint8_t* const* leftRows, uint8_t* const* rightRows);

// The half size of a luma pair: luma rows 0..3 of left and right at left,
// left + 8, right, right + 8 (two rows of each) under chroma rows upper and
// lower (samples 0..1 serve the left block, 2..3 the right), into the twelve
// bytes at targets[0] (left, upper row), [1] (right, upper), [2] (left,
// lower) and [3] (right, lower).
void convertHalfPairAvx2(const int16_t* left, const int16_t* right, const int16_t* cbUpper, const int16_t* crUpper,
                         const int16_t* cbLower, const int16_t* crLower, uint8_t* const* targets);

// The quarter size of luma 2x2: the 2 x 2 corners of the four luma blocks
// (top left, top right, bottom left, bottom right) under the 2 x 2 corner of
// the chroma blocks, into four rows of twelve bytes (four triples), top row
// first.
void convertQuarterSquareAvx2(const int16_t* const* luma, const int16_t* cb, const int16_t* cr,
                              uint8_t* const* rows);

// The half size of luma 1x1: the 4 x 4 corners of the three blocks into
// four rows of twelve bytes (four triples), top row first.
void convertHalfSingleAvx2(const int16_t* luma, const int16_t* cb, const int16_t* cr, uint8_t* const* rows);

// One luma block with a chroma sample per pixel (luma 1x1): row i becomes
// eight triples at rows[i].
void convertSingleAvx2(const int16_t* luma, const int16_t* cb, const int16_t* cr, uint8_t* const* rows);

// The grey levels of the top-left n x n (n = 8 or 4) of block, row i at
// top - i * stride (the bitmap is stored bottom row first); the block keeps
// its samples.
void greyLevelsSse2(const int16_t* block, int n, uint8_t* top, size_t stride);

// The same for count (1 to 4) blocks side by side, 64 values apart: block b
// fills columns n * b .. n * b + n - 1 of each row.
void greyLevelsRowSse2(const int16_t* blocks, int count, int n, uint8_t* top, size_t stride);

}  // namespace output_vector

}  // namespace zurozuv
