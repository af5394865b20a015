// The crop driver walks the marker structure from SOI to the frame's EOI as
// the decode driver does, but copies what it keeps: every marker and segment
// goes through the segment copier, the frame header and the restart interval
// are rewritten, and each scan's intervals are re-encoded block by block.
#include "crop/crop.h"
#include "entropy/bit_reader.h"
#include "entropy/entropy.h"
#include "parse/parse.h"
#include "progressive/progressive.h"
#include "scan/scan.h"
#include "stream/stream.h"

namespace zurozuv {

namespace {

// A table or miscellaneous segment, copied whole; DRI says 0, as the output
// has no restart markers.
int cropSegment(DecodeContext* ctx, uint8_t code) {
    switch (code) {
        case marker::dri:
            if (!readRestartInterval(ctx, copyWord(ctx))) return -1;
            putWord(ctx, 0);
            return failed(ctx) ? -1 : 0;
        // A decode passes over DAC's bytes; the copy keeps the file readable.
        case marker::dac: return skipSegment<CopiedBytes>(ctx, false);
        default: return parseTableSegment<CopiedBytes>(ctx, code);
    }
}

int cropInterval(DecodeContext* ctx, uint32_t count) {
    startInterval(ctx);
    // The first interval's DC rebase is chosen with its first MCU; every
    // later one rebases the first block it keeps.
    ctx->dcRebase = ctx->dcRebase == DcRebase::notStarted ? DcRebase::none : DcRebase::atNextKept;
    if (count == 0) return 0;
    if (!enterFirstByte(ctx)) return -1;
    return runCropMcus(ctx, count);
}

// The scan header is copied; restart markers are checked, never copied.
int cropScan(DecodeContext* ctx) {
    if (parseScanHeader<CopiedBytes>(ctx) != 0) return -1;
    ctx->sawScan = true;
    ctx->cropDcPred.fill(0);

    return walkIntervals(ctx, 0, [ctx](uint32_t count) { return cropInterval(ctx, count); });
}

// From SOF0 to the frame's EOI, which is copied and ends the crop: nothing
// after it is read.
int cropFrame(DecodeContext* ctx) {
    if (readFrameHeader<CopiedBytes>(ctx) != 0 || rewriteFrameHeader(ctx) != 0 || !reportHeader(ctx)) return -1;
    ctx->sawFrame = true;
    for (;;) {
        const uint8_t code = copyMarker(ctx, nextMarker(ctx));
        if (code == marker::eoi) break;
        if ((code == marker::sos ? cropScan(ctx) : cropSegment(ctx, code)) != 0) return -1;
    }
    if (!ctx->sawScan) {
        reportError(ctx, ErrorCode::noImage);
        return -1;
    }
    return 0;
}

// A progressive frame, where the call accepts one: its scans fill the
// coefficient store, nothing of them is copied, and at EOI the kept blocks
// follow the frame header as one baseline scan.
int cropProgressiveFrame(DecodeContext* ctx) {
    copyMarker(ctx, marker::sof0);
    if (readFrameHeader<CopiedBytes>(ctx) != 0 || rewriteFrameHeader(ctx) != 0 || !reportHeader(ctx)) return -1;
    ctx->sawFrame = true;
    ProgressiveFrame* frame = beginProgressive(ctx);
    if (frame == nullptr) return -1;
    int r = 0;
    for (;;) {
        const uint8_t code = nextMarker(ctx);
        if (code == marker::eoi) break;
        r = code == marker::sos ? decodeProgressiveScan(ctx, frame) : parseTableSegment<PlainBytes>(ctx, code);
        if (r != 0) break;
    }
    if (r == 0 && !ctx->sawScan) {
        reportError(ctx, ErrorCode::noImage);
        r = -1;
    }
    if (r == 0) r = writeKeptBlocks(ctx, frame);
    endProgressive(frame);
    if (r != 0) return -1;
    copyMarker(ctx, marker::eoi);
    return failed(ctx) ? -1 : 0;
}

}  // namespace

int cropDriver(DecodeContext* ctx) {
    ctx->finished = false;
    if (copyMarker(ctx, firstMarker(ctx)) != marker::soi) {
        reportError(ctx, ErrorCode::notJpeg);
        return -1;
    }
    ctx->restartInterval = 0;
    for (;;) {
        const uint8_t found = nextMarker(ctx);
        if (found == marker::sof2 && ctx->progressive) return cropProgressiveFrame(ctx);
        const uint8_t code = copyMarker(ctx, found);
        if (code == marker::eoi) break;
        if (code == marker::sof0) return cropFrame(ctx);
        if (code != marker::reserved && cropSegment(ctx, code) != 0) return -1;
    }
    reportError(ctx, ErrorCode::noImage);
    return -1;
}

}  // namespace zurozuv
