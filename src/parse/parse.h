// The decode driver and the header parsers. The driver (decode_driver.cpp)
// walks the markers from SOI to EOI; the frame header (frame_header.cpp)
// sets up the output bitmap (output/), the frame loop starts the band
// workers (pipeline/) and reads table segments (table_segments.cpp, which
// also build the entropy decoder's lookaheads) and scans: each scan's header
// is read here and its data decoded by the scan module (scan/). The crop
// driver (crop/) uses the same parsers through the segment copier.
#pragma once

#include <cstdint>

#include "core/context.h"
#include "stream/stream.h"

namespace zurozuv {

// The segment parsers read through In: PlainBytes, or CopiedBytes when a
// crop keeps the segment (stream.h). 0 on success, non-zero after a failure
// (already reported).
// A table or miscellaneous segment. DRI is read plain (a crop rewrites it:
// readRestartInterval), and DAC is passed over (a crop copies it with skipSegment).
template <class In>
int parseTableSegment(DecodeContext* ctx, uint8_t marker);
template <class In>
int skipSegment(DecodeContext* ctx, bool testLength);
// DRI after its length word: false (with the code set, no message) when the
// length is not 4, else the interval is read.
bool readRestartInterval(DecodeContext* ctx, uint16_t length);
int buildHuffmanTables(DecodeContext* ctx, int table, uint32_t total, const uint8_t counts[16]);

// The frame header: length and precision through In, the size and the
// component list plain (a crop writes its own, rewriteFrameHeader), then the
// layout's classification and the block and MCU geometry. 0 or -1.
template <class In>
int readFrameHeader(DecodeContext* ctx);
// The frame header of a decode, with the output set up for it: 0 accepted,
// 1 in info mode after the three values were stored, -1 failure.
int parseFrameHeader(DecodeContext* ctx);
// The caller hears the frame's layout, scale and size: false (after
// reporting "Aborted!") when it asks to stop.
bool reportHeader(DecodeContext* ctx);

template <class In>
int parseScanHeader(DecodeContext* ctx);
// After EOI the input is left holding FF D9 alone, so that a later marker
// search ends at once and nothing after the first EOI is read.
void parkAtEoi(DecodeContext* ctx);

// 0 at EOI, 1 in info mode once the frame header stored its values, -1 failure.
int decodeDriver(DecodeContext* ctx);
int decodeFrame(DecodeContext* ctx);
struct Pipeline;
// A scan: its header, then its data (scan/scan.h).
int decodeScan(DecodeContext* ctx, uint8_t* pixels, Pipeline* pipeline);

}  // namespace zurozuv
