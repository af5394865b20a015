// The choice of a scan's way (scan.h) and the MCU loop of each restart
// interval: the serial way hands the interval to the fused run of the scan's
// layout and scale, the band way decodes MCU by MCU and queues each to the
// workers, only the output position moving here; the ways ahead run first
// and leave the rest of the scan to the bands.
#include "scan/scan.h"

#include "entropy/bit_reader.h"
#include "entropy/entropy.h"
#include "pipeline/pipeline.h"
#include "scan/restart_ahead.h"
#include "scan/runs.h"
#include "scan/scan_ahead.h"
#include "stream/stream.h"

namespace zurozuv {

namespace {

enum class SerialRun : uint8_t { grey, colour, other };

SerialRun serialRun(const DecodeContext* ctx) {
    if (ctx->samplingMode == SamplingMode::grey && ctx->scanCount == 1 && ctx->scaleShift >= 0 &&
        ctx->scaleShift <= 2 && ctx->componentWanted[0] != 0) {
        return SerialRun::grey;
    }
    return colourRunFits(ctx) ? SerialRun::colour : SerialRun::other;
}

// The band way for count MCUs: each decoded here and queued to the workers.
int queueMcus(DecodeContext* ctx, uint32_t count, Pipeline* pipeline) {
    for (uint32_t n = 0; n < count; ++n) {
        decodeMcu(ctx);
        if (failed(ctx)) return -1;
        queueMcu(pipeline, ctx);
        if (ctx->outY < 0) {
            ctx->finished = true;
            return 0;
        }
    }
    return 0;
}

// One restart interval (the whole scan without them) of count MCUs.
int runInterval(DecodeContext* ctx, ScanWay way, uint32_t count, uint8_t* pixels, Pipeline* pipeline) {
    startInterval(ctx);
    if (count == 0) return 0;
    if (!enterFirstByte(ctx)) return -1;

    // An abort asked for in a progress report shows in errorCode and is
    // noticed after the next MCU has been decoded.
    switch (way) {
        case ScanWay::serial: return decodeMcuRun(ctx, count, pixels);
        case ScanWay::scanAhead: {
            // The workers may decode the whole scan; what they leave goes to the bands.
            uint32_t done = 0;
            if (runScanAhead(ctx, pipeline, count, pixels, done) != 0) return -1;
            if (ctx->finished) return 0;
            return queueMcus(ctx, count - done, pipeline);
        }
        case ScanWay::bands:
        case ScanWay::restartsAhead: return queueMcus(ctx, count, pipeline);
    }
    return 0;
}

int runScan(DecodeContext* ctx, uint8_t* pixels, Pipeline* pipeline) {
    const ScanWay way = chooseScanWay(ctx, pipeline);
    // The workers may decode whole intervals ahead; the loop goes on after them.
    uint32_t first = 0;
    if (way == ScanWay::restartsAhead &&
        runRestartsAhead(ctx, pipeline, pixels, ctx->restartInterval, ctx->mcuCount / ctx->restartInterval, first) !=
            0) {
        return -1;
    }
    return walkIntervals(ctx, first,
                         [&](uint32_t count) { return runInterval(ctx, way, count, pixels, pipeline); });
}

}  // namespace

ScanWay chooseScanWay(const DecodeContext* ctx, const Pipeline* pipeline) {
    if (pipeline == nullptr) return ScanWay::serial;
    return ctx->restartInterval != 0 ? ScanWay::restartsAhead : ScanWay::scanAhead;
}

int decodeMcuRun(DecodeContext* ctx, uint32_t count, uint8_t* pixels) {
    switch (serialRun(ctx)) {
        case SerialRun::grey: return decodeGreyRun(ctx, count, pixels);
        case SerialRun::colour: return decodeColourRun(ctx, count, pixels);
        case SerialRun::other: break;
    }
    return decodeOtherRun(ctx, count, pixels);
}

// The tables a band is written with are those of its scan: the next scan
// may follow other table segments.
int decodeScanData(DecodeContext* ctx, uint8_t* pixels, Pipeline* pipeline) {
    const int r = runScan(ctx, pixels, pipeline);
    flushPipeline(pipeline, ctx);
    return r;
}

int checkRestartMarker(DecodeContext* ctx, uint32_t index) {
    auto expected = static_cast<uint8_t>(marker::rst0 + (index % 8));
    uint8_t code = nextMarker(ctx);
    if (code != expected) {
        reportError(ctx, ErrorCode::rstExpected, expected, code);
        return -1;
    }
    return 0;
}

}  // namespace zurozuv
