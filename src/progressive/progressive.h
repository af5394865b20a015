// Progressive frames (SOF2, Huffman-coded, 8-bit), decoded only where the
// call asks for them: every scan adds to a whole-image store of coefficients,
// and after the last one the stored blocks go, MCU by MCU, through the same
// dequantisation, transforms, colour conversion and writers as a baseline
// scan's, so the picture is the one its baseline form gives. The decode
// driver runs the frame loop and calls these.
#pragma once

#include <array>
#include <cstdint>

#include "core/context.h"

namespace zurozuv {

// One component's blocks, row by row over the frame's MCU geometry.
struct ComponentStore {
    ZHANDLE handle;
    int16_t* blocks;  // 64 coefficients per block, zigzag order
    uint32_t wide, high;            // blocks per row and rows, whole MCUs
    uint32_t codedWide, codedHigh;  // the blocks that hold picture
    uint8_t h, v;                   // blocks per MCU across and down
    bool quantLatched;
    std::array<int16_t, 64> quant;  // the table in force at the first scan
};

struct ProgressiveFrame {
    std::array<ComponentStore, 4> component;
    int componentCount;
    uint32_t mcusWide, mcusHigh;
    uint32_t scans;  // scans completed
};

// The store of the frame whose header was just read: zero coefficients, or
// nullptr after "Out of memory".
ProgressiveFrame* beginProgressive(DecodeContext* ctx);
void endProgressive(ProgressiveFrame* frame);

// One scan, entered just after its SOS marker, into the store, with its
// restart markers checked between intervals; then the progress report of the
// scans. 0, or -1 after a report.
int decodeProgressiveScan(DecodeContext* ctx, ProgressiveFrame* frame);

// After EOI: the store's MCUs into the locked bitmap at pixels, as a
// baseline scan of them would write them (by bands on the workers where
// the call has them), stopping once the bitmap is complete. 0, or -1 after
// a report (an abort).
int outputProgressive(DecodeContext* ctx, ProgressiveFrame* frame, uint8_t* pixels);

// The crop of a progressive frame, after EOI: the blocks inside the margins
// (ctx's marginLeft and marginTop, already rounded, and the new width and
// height) written after the frame header as one baseline scan, preceded by
// the tables it needs. 0, or -1 after a report.
int writeKeptBlocks(DecodeContext* ctx, const ProgressiveFrame* frame);

}  // namespace zurozuv
