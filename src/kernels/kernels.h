// The vector kernels of the stages, one table of them per vector level.
//
// Every kernel of a family computes the same values at every level; the
// levels differ only in how many blocks or samples one call takes and in the
// instructions it uses. kernels() is the table of the level in use, chosen by
// vectorLevel(): the tables are constants, so there is nothing to fill at
// start-up and no order of initialisation to get wrong. An entry that a
// level has no form for is null, and the caller then takes the next
// narrower entry of the same table, down to the plain form that every table
// holds (or, where a family has no plain kernel, the caller's own loop).
// The tests walk kernelsFor() over every level the processor has.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/cpu.h"
#include "kernels/multipliers.h"

namespace zurozuv {

// The colour cell of a 24-bit pixel: the top five bits of red, green and
// blue, red the most significant.
inline uint16_t colourCell(uint32_t red, uint32_t green, uint32_t blue) {
    return static_cast<uint16_t>((red >> 3) << 10 | (green >> 3) << 5 | (blue >> 3));
}

// A palette's channels, entry k at red[k], green[k] and blue[k]. Each holds
// 256 entries, so that the vector forms may read past the last entry in use
// up to the next multiple of eight.
struct PaletteChannels {
    const uint8_t* red;
    const uint8_t* green;
    const uint8_t* blue;
};

struct Kernels {
    VectorLevel level;

    // The full-size inverse transform (idct8.cpp), in place: one block, two,
    // four. A two- or four-block form reads every block before it stores
    // any, so the same block may come twice.
    void (*idct8)(int16_t* block);
    void (*idct8Pair)(int16_t* first, int16_t* second);
    void (*idct8Quad)(int16_t* const* blocks);

    // The half-size transform of the top-left 4x4 corner, row stride 8
    // (idct4.cpp), in place: one block, two, four.
    void (*idct4)(int16_t* block);
    void (*idct4Pair)(int16_t* first, int16_t* second);
    void (*idct4Quad)(int16_t* const* blocks);
    // idct4Quad of four blocks side by side in a grey bitmap, from their
    // coefficients as decoded, dequantised by quant (natural order) and
    // divided by 4 first; the grey levels go straight into the bitmap rows
    // top, top - stride, ... and the blocks keep their coefficients.
    void (*idct4QuadGrey)(int16_t* const* blocks, const int16_t* quant, uint8_t* top, size_t stride);

    // x[i] times multiplier f for i = 0..7 as the level's transforms compute
    // it, repeated in every 128-bit part of the level's widest register:
    // mulConstParts * 8 values to out. Null where the level has no vector
    // transform. For the tests, which hold it to the tables for every input.
    void (*mulConst)(Multiplier f, const int16_t* x, int16_t* out);
    int mulConstParts;

    // The histogram's count (histogram.cpp): the cells of the width pixels
    // of each of rows rows of 24-bit pixels (blue, green, red), stride bytes
    // apart, counted into even and odd, which take alternate pixels. The
    // 16-bit counters stop at 65535.
    void (*countRows16)(uint16_t* even, uint16_t* odd, const uint8_t* row, uint32_t stride, uint32_t width,
                        uint32_t rows);
    void (*countRows32)(uint32_t* even, uint32_t* odd, const uint8_t* row, uint32_t stride, uint32_t width,
                        uint32_t rows);

    // The nearest-colour search of a map block (nearest_colour.cpp), whose
    // cell centres run from (red0, green0, blue0) in steps of 8, four per
    // channel. boundEntries: the least and the greatest squared distance of
    // each of the first `entries` palette entries to the block's centres
    // (256 values each may be written). searchCandidates: for each cell
    // 16 i + 4 j + l, the candidate nearest to its centre, the first of
    // equals, to best and its distance to bestDistance (64 values each).
    void (*boundEntries)(PaletteChannels palette, int entries, int red0, int green0, int blue0, int32_t* least,
                         int32_t* greatest);
    void (*searchCandidates)(PaletteChannels palette, const uint8_t* candidates, int count, int red0, int green0,
                             int blue0, int32_t* bestDistance, int32_t* best);

    // The grey levels (grey.cpp), greyLevel of each sample, of the top-left
    // n x n (n = 8 or 4) of a block, row i at top - i * stride (the bitmap is
    // stored bottom row first); the block keeps its samples. Row: the same
    // for count (1 to 4) blocks side by side, 64 values apart, block b
    // filling columns n * b .. n * b + n - 1 of each row. Null where the
    // level has none; the caller maps sample by sample.
    void (*greyLevels)(const int16_t* block, int n, uint8_t* top, size_t stride);
    void (*greyLevelsRow)(const int16_t* blocks, int count, int n, uint8_t* top, size_t stride);

    // The colour conversion of whole blocks (colour.cpp): what storeBgr
    // computes, for every 16-bit input, written through the row addresses
    // given, so that the same kernel serves the bitmap (a block wholly
    // inside the image) and rgbScratch (a block the writers then cut at the
    // edges). Null where the level has none, all five together; the caller
    // converts pixel by pixel.
    //
    // convertPair: a pair of luma blocks side by side (luma 2x1 and 2x2)
    // under one 8-wide chroma block: luma row i of left and right becomes 16
    // triples, the left eight at leftRows[i], the right eight at
    // rightRows[i]. Chroma row i serves luma row i, or with chromaPerTwoRows
    // chroma row i / 2 does (counted from cb and cr, rows 8 values apart).
    void (*convertPair)(const int16_t* left, const int16_t* right, const int16_t* cb, const int16_t* cr,
                        bool chromaPerTwoRows, uint8_t* const* leftRows, uint8_t* const* rightRows);
    // convertHalfPair: the half size of a luma pair: luma rows 0..3 of left
    // and right at left, left + 8, right, right + 8 (two rows of each) under
    // chroma rows upper and lower (samples 0..1 serve the left block, 2..3
    // the right), into the twelve bytes at targets[0] (left, upper row), [1]
    // (right, upper), [2] (left, lower) and [3] (right, lower).
    void (*convertHalfPair)(const int16_t* left, const int16_t* right, const int16_t* cbUpper,
                            const int16_t* crUpper, const int16_t* cbLower, const int16_t* crLower,
                            uint8_t* const* targets);
    // convertQuarterSquare: the quarter size of luma 2x2: the 2 x 2 corners
    // of the four luma blocks (top left, top right, bottom left, bottom
    // right) under the 2 x 2 corner of the chroma blocks, into four rows of
    // twelve bytes (four triples), top row first.
    void (*convertQuarterSquare)(const int16_t* const* luma, const int16_t* cb, const int16_t* cr,
                                 uint8_t* const* rows);
    // convertHalfSingle: the half size of luma 1x1: the 4 x 4 corners of
    // the three blocks into four rows of twelve bytes, top row first.
    void (*convertHalfSingle)(const int16_t* luma, const int16_t* cb, const int16_t* cr, uint8_t* const* rows);
    // convertSingle: one luma block with a chroma sample per pixel (luma
    // 1x1): row i becomes eight triples at rows[i].
    void (*convertSingle)(const int16_t* luma, const int16_t* cb, const int16_t* cr, uint8_t* const* rows);
};

namespace kernels_detail {
extern const std::array<Kernels, 4> tables;
}

// The table of a level; a level above the processor's gives the processor's.
inline const Kernels& kernelsFor(VectorLevel level) {
    const VectorLevel top = processorVectorLevel();
    return kernels_detail::tables[static_cast<size_t>(level < top ? level : top)];
}

// The table of the level in use. Read in every MCU, so an inline load.
inline const Kernels& kernels() { return kernels_detail::tables[static_cast<size_t>(vectorLevel())]; }

}  // namespace zurozuv
