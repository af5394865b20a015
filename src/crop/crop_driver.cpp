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

constexpr uint8_t kSoi = 0xD8;
constexpr uint8_t kEoi = 0xD9;
constexpr uint8_t kSof0 = 0xC0;
constexpr uint8_t kSof2 = 0xC2;
constexpr uint8_t kSos = 0xDA;
constexpr uint8_t kReserved = 0xC8;
constexpr uint8_t kDri = 0xDD;
constexpr uint8_t kDac = 0xCC;

// A table or miscellaneous segment, copied whole; DRI says 0, as the output
// has no restart markers.
int cropSegment(DecodeContext* ctx, uint8_t code) {
    switch (code) {
        case kDri:
            if (!readRestartInterval(ctx, copyWord(ctx))) return -1;
            putWord(ctx, 0);
            return failed(ctx) ? -1 : 0;
        // A decode passes over DAC's bytes; the copy keeps the file readable.
        case kDac: return skipSegment<CopiedBytes>(ctx, false);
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
        if (code == kEoi) break;
        if ((code == kSos ? cropScan(ctx) : cropSegment(ctx, code)) != 0) return -1;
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
    copyMarker(ctx, kSof0);
    if (readFrameHeader<CopiedBytes>(ctx) != 0 || rewriteFrameHeader(ctx) != 0 || !reportHeader(ctx)) return -1;
    ctx->sawFrame = true;
    ProgressiveFrame* frame = beginProgressive(ctx);
    if (frame == nullptr) return -1;
    int r = 0;
    for (;;) {
        const uint8_t code = nextMarker(ctx);
        if (code == kEoi) break;
        r = code == kSos ? decodeProgressiveScan(ctx, frame) : parseTableSegment<PlainBytes>(ctx, code);
        if (r != 0) break;
    }
    if (r == 0 && !ctx->sawScan) {
        reportError(ctx, ErrorCode::noImage);
        r = -1;
    }
    if (r == 0) r = writeKeptBlocks(ctx, frame);
    endProgressive(frame);
    if (r != 0) return -1;
    copyMarker(ctx, kEoi);
    return failed(ctx) ? -1 : 0;
}

}  // namespace

int cropDriver(DecodeContext* ctx) {
    ctx->finished = false;
    if (copyMarker(ctx, firstMarker(ctx)) != kSoi) {
        reportError(ctx, ErrorCode::notJpeg);
        return -1;
    }
    ctx->restartInterval = 0;
    for (;;) {
        const uint8_t found = nextMarker(ctx);
        if (found == kSof2 && ctx->progressive) return cropProgressiveFrame(ctx);
        const uint8_t code = copyMarker(ctx, found);
        if (code == kEoi) break;
        if (code == kSof0) return cropFrame(ctx);
        if (code != kReserved && cropSegment(ctx, code) != 0) return -1;
    }
    reportError(ctx, ErrorCode::noImage);
    return -1;
}

}  // namespace zurozuv
