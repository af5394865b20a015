// What the two parallel scan decodes share: the scan's blocks in MCU order
// with their tables, and the context a decoding worker runs on.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/context.h"
#include "pipeline/pipeline.h"

namespace zurozuv {

constexpr uint32_t kMaxScanBlocks = 6;
// Zero bytes after a copy of the data: a walk notices the end of the data
// after each block, and a block of corrupt data takes at most 64 codes of
// 31 bits; the fast path loads eight bytes past its cursor.
constexpr uint32_t kCopyPadding = 512;
// MCUs a worker decodes between looks at its cancel flag.
constexpr uint32_t kCancelStep = 64;

struct ScanBlocks {
    uint32_t perMcu;
    std::array<uint8_t, kMaxScanBlocks> component;
    std::array<uint8_t, kMaxScanBlocks> dcTable;
    std::array<uint8_t, kMaxScanBlocks> acTable;
    std::array<const uint32_t*, kMaxScanBlocks> skip;
};

// Where the MCU loop stops in a scan that starts at the bitmap's first MCU:
// the MCUs per output row, and the MCUs it decodes, up to the one that
// completes the bitmap and at most `count`.
struct ScanExtent {
    uint32_t perRow;
    uint32_t needed;
};
inline ScanExtent scanExtent(const DecodeContext* ctx, const PipelineShape& shape, uint64_t count) {
    const auto perRow = static_cast<uint32_t>((ctx->width + shape.stepX - 1) / shape.stepX);
    const uint64_t rows = static_cast<uint64_t>(ctx->outY / shape.stepY) + 1;
    return {perRow, static_cast<uint32_t>(std::min<uint64_t>(count, rows * perRow))};
}

// The scan's blocks, with every lookahead a worker uses made now, before
// any worker starts; false when one cannot be made.
bool prepareScanBlocks(DecodeContext* ctx, ScanBlocks& blocks);

// Makes *local the context of a worker that decodes from `copy`, an
// unstuffed copy of the data holding every code the worker takes, so that
// the fast path takes them all: the tables and frame from the snapshot,
// only the scan's lookaheads (the pages of the others stay untouched), no
// status procedure and no input beyond the copy. The reader, predictors and
// output position are the caller's to set.
void makeWorkerContext(DecodeContext* local, const DecodeContext* snapshot, const DecodeContext* ctx,
                       const ScanBlocks& blocks, const std::array<uint8_t, 4>& wanted, uint8_t* copy,
                       uint32_t copyBytes);

}  // namespace zurozuv
