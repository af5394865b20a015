// The decode driver walks the marker structure from SOI to EOI; the frame
// loop reads table segments and scans; each scan runs its restart intervals
// through the MCU loop, checking the restart markers between them.
#include "output/output.h"
#include "parse/parse.h"
#include "pipeline/pipeline.h"
#include "progressive/progressive.h"
#include "scan/scan.h"
#include "stream/stream.h"

namespace zurozuv {

namespace {

bool tableDefined(const DecodeContext* ctx, int table) { return ctx->huffValHandles[table] != nullptr; }

}  // namespace

void parkAtEoi(DecodeContext* ctx) {
    ctx->inPos = ctx->inBuf;
    ctx->inEnd = ctx->inBuf + 2;
    ctx->inBuf[0] = 0xFF;
    ctx->inBuf[1] = marker::eoi;
}

template <class In>
int parseScanHeader(DecodeContext* ctx) {
    In::word(ctx);
    ctx->scanCount = In::byte(ctx);
    if (failed(ctx)) return -1;
    if (ctx->scanCount > 4) {
        reportError(ctx, ErrorCode::funnyScanComponent);
        return -1;
    }
    for (int i = 0; i < ctx->scanCount; ++i) {
        uint8_t id = In::byte(ctx);
        int j = 0;
        while (j < ctx->componentCount && ctx->componentId[j] != id) ++j;
        if (j == ctx->componentCount) {
            reportError(ctx, ErrorCode::funnyScanComponent);
            return -1;
        }
        ctx->scanComponent[i] = static_cast<uint8_t>(j);
        const uint8_t tables = In::byte(ctx);
        ctx->scanDcTable[i] = static_cast<uint8_t>(tables >> 4);
        ctx->scanAcTable[i] = static_cast<uint8_t>(tables & 15);
    }
    In::byte(ctx);  // the spectral selection and approximation of a
    In::byte(ctx);  // sequential scan, whatever they say
    In::byte(ctx);
    if (failed(ctx)) return -1;

    // The MCU geometry is the whole frame's: the scan must hold every frame
    // component exactly once.
    bool seen[4] = {};
    for (int i = 0; i < ctx->scanCount; ++i) {
        if (seen[ctx->scanComponent[i]]) {
            reportError(ctx, ErrorCode::funnyScanComponent);
            return -1;
        }
        seen[ctx->scanComponent[i]] = true;
    }
    if (ctx->scanCount != ctx->componentCount) {
        reportError(ctx, ErrorCode::funnyScanComponent);
        return -1;
    }
    for (int i = 0; i < ctx->scanCount; ++i) {
        if (ctx->scanDcTable[i] > 3 || ctx->scanAcTable[i] > 3 || !tableDefined(ctx, ctx->scanDcTable[i]) ||
            !tableDefined(ctx, 4 + ctx->scanAcTable[i])) {
            reportError(ctx, ErrorCode::undefinedTable);
            return -1;
        }
    }
    return 0;
}
template int parseScanHeader<PlainBytes>(DecodeContext* ctx);
template int parseScanHeader<CopiedBytes>(DecodeContext* ctx);

int decodeScan(DecodeContext* ctx, uint8_t* pixels, Pipeline* pipeline) {
    if (parseScanHeader<PlainBytes>(ctx) != 0) return -1;
    ctx->sawScan = true;
    return decodeScanData(ctx, pixels, pipeline);
}

int decodeFrame(DecodeContext* ctx) {
    int r = parseFrameHeader(ctx);
    if (r != 0) return r;
    ctx->sawFrame = true;
    auto* pixels = static_cast<uint8_t*>(GlobalLock(ctx->hBitmap)) + kDibPixelOffset;
    startOutputPosition(ctx, pixels);
    // Every exit waits for the workers: none may touch the bitmap after it.
    Pipeline* pipeline = startPipeline(ctx, pixels);
    if (pipeline == nullptr) populateBitmap(ctx, pixels);
    for (;;) {
        uint8_t code = nextMarker(ctx);
        if (code == marker::eoi) break;
        int result = code == marker::sos ? decodeScan(ctx, pixels, pipeline) : parseTableSegment<PlainBytes>(ctx, code);
        if (result != 0) {
            endPipeline(pipeline, ctx);
            GlobalUnlock(ctx->hBitmap);
            return -1;
        }
    }
    endPipeline(pipeline, ctx);
    GlobalUnlock(ctx->hBitmap);
    if (!ctx->sawScan) {
        // Nobody wrote the bitmap: there is no image to hand back.
        reportError(ctx, ErrorCode::noImage);
        return -1;
    }
    parkAtEoi(ctx);
    return 0;
}

namespace {

// A progressive frame: its scans fill the coefficient store, which becomes
// the bitmap at EOI.
int progressiveFrame(DecodeContext* ctx) {
    int r = parseFrameHeader(ctx);
    if (r != 0) return r;
    ctx->sawFrame = true;
    ProgressiveFrame* frame = beginProgressive(ctx);
    if (frame == nullptr) return -1;
    for (;;) {
        uint8_t code = nextMarker(ctx);
        if (code == marker::eoi) break;
        r = code == marker::sos ? decodeProgressiveScan(ctx, frame) : parseTableSegment<PlainBytes>(ctx, code);
        if (r != 0) break;
    }
    if (r == 0 && !ctx->sawScan) {
        reportError(ctx, ErrorCode::noImage);
        r = -1;
    }
    if (r == 0) {
        auto* pixels = static_cast<uint8_t*>(GlobalLock(ctx->hBitmap)) + kDibPixelOffset;
        startOutputPosition(ctx, pixels);
        r = outputProgressive(ctx, frame, pixels);
        GlobalUnlock(ctx->hBitmap);
    }
    endProgressive(frame);
    if (r != 0) return -1;
    parkAtEoi(ctx);
    return 0;
}

}  // namespace

int decodeDriver(DecodeContext* ctx) {
    ctx->finished = false;
    if (firstMarker(ctx) != marker::soi) {
        reportError(ctx, ErrorCode::notJpeg);
        return -1;
    }
    ctx->restartInterval = 0;
    for (;;) {
        uint8_t code = nextMarker(ctx);
        if (code == marker::eoi) break;
        if (code == marker::sof0) {
            int r = decodeFrame(ctx);
            if (r != 0) return r;
        } else if (code == marker::sof2 && ctx->progressive) {
            int r = progressiveFrame(ctx);
            if (r != 0) return r;
        } else if (code != marker::reserved) {
            if (parseTableSegment<PlainBytes>(ctx, code) != 0) return -1;
        }
    }
    if (!ctx->sawFrame) {
        reportError(ctx, ErrorCode::noImage);
        return -1;
    }
    return 0;
}

}  // namespace zurozuv
