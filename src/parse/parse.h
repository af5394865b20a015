// Header parsing: table segments, the frame header and the decode driver
// with its scan headers and restart-marker checks.
#pragma once

#include <cstdint>

#include "core/context.h"

namespace zurozuv {

// 0 on success, non-zero after a failure (already reported).
int parseTableSegment(DecodeContext* ctx, uint8_t marker);
int buildHuffmanTables(DecodeContext* ctx, int table, uint32_t total, const uint8_t counts[16]);

// 0 accepted, 1 in info mode after the three values were stored, -1 failure.
int parseFrameHeader(DecodeContext* ctx);

// 0 at EOI, 1 in info mode once the frame header stored its values, -1 failure.
int decodeDriver(DecodeContext* ctx);
int decodeFrame(DecodeContext* ctx);
int cropFrame(DecodeContext* ctx);
int parseScanHeader(DecodeContext* ctx);
struct Pipeline;
int decodeScan(DecodeContext* ctx, uint8_t* pixels, Pipeline* pipeline = nullptr);

}  // namespace zurozuv
