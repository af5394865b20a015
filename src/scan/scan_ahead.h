// The parallel decode of a whole scan without restart intervals.
//
// Huffman codes fall back into step soon after a wrong start, so a worker
// that starts decoding at an arbitrary byte of the data is, after a few MCUs,
// decoding the very MCUs a decoder from the start would. The calling thread
// reads the rest of the scan's data ahead, through the same chunk reads the
// decoder would make, into an unstuffed copy. Workers walk pieces of it from
// arbitrary starts, stepping over the codes; where the walk of one piece
// meets an MCU start of the next piece's walk, the two are in step from
// there on, and the walk from the scan's start, carried from piece to piece
// this way, gives every piece's first MCU with its bit position, MCU index
// and DC predictors. Only then is anything decoded: each piece from its
// first MCU to the next piece's, straight into the bitmap, while the calling
// thread steps the output position over the MCUs with the progress reports
// of the serial loop. A code the decoder would refuse, data that end too
// early, or pieces that do not meet end the parallel part at the first
// piece concerned: the MCU loop goes on from there, with the reader, the
// predictors and the position as it would have them, and the chunks read
// ahead are delivered to it again. So every report, every error and every
// byte of the bitmap is what the serial loop gives.
#pragma once

#include <cstdint>

#include "core/context.h"

namespace zurozuv {

struct Pipeline;

// Runs at the start of a scan without restart intervals, the reader on its
// first byte, the pipeline's bands empty or running. Leaves in done the MCUs
// it took (0 when it did not run: nothing then changed); the context then
// stands as the MCU loop leaves it after them, finished set when the bitmap
// is complete. -1 after a report: an abort in a progress report that the
// serial loop would meet at the MCU after it.
int runScanAhead(DecodeContext* ctx, Pipeline* pipeline, uint32_t count, uint8_t* pixels, uint32_t& done);

// Test settings of the calling thread: 0 keeps the default. They let tests
// take small scans through the parallel decode with many small pieces, and
// make pieces fail to meet by keeping fewer MCU starts for the walks. The
// decode by restart intervals takes the first two too: the least data it
// decodes ahead, and the number of its tasks.
struct ScanAheadTestSettings {
    uint32_t minimumPieceBytes;
    uint32_t pieces;
    uint32_t listMcus;
};
ScanAheadTestSettings& scanAheadTestSettings();

}  // namespace zurozuv
