// How each scan runs: chosen once per scan here, above the block decoder
// (entropy/), the transforms (idct/) and the output routines (output/).
//
// A decode's scan takes one of these ways:
//   serial          the calling thread alone, through one of the fused runs
//                   of runs.h (grey, 4:4:4 colour, every other layout);
//   bands           the calling thread decodes each MCU and queues it to the
//                   band workers of pipeline/, which transform and write it;
//   scan ahead      workers decode pieces of a scan without restart
//                   intervals from a copy read ahead (scan_ahead.h), the
//                   bands taking over where they stop;
//   restarts ahead  workers decode whole restart intervals from a copy read
//                   ahead (restart_ahead.h), the bands taking over likewise.
// A crop's scans are re-encoded by the crop driver (crop/), which walks the
// restart intervals as walkIntervals does. A way for a new kind of frame
// (its scans decoded by a module of its own) is one more ScanWay, chosen in
// chooseScanWay.
#pragma once

#include <cstdint>

#include "core/context.h"

namespace zurozuv {

struct Pipeline;

enum class ScanWay : uint8_t { serial, bands, scanAhead, restartsAhead };

// The way of the scan whose header has just been read.
ScanWay chooseScanWay(const DecodeContext* ctx, const Pipeline* pipeline);

// The entropy-coded data of the scan whose header has just been read, into
// the bitmap at pixels, with the band workers when there is a pipeline; the
// bands are flushed before it returns. 0, or -1 after a report.
int decodeScanData(DecodeContext* ctx, uint8_t* pixels, Pipeline* pipeline);

// The serial way for up to count MCUs, the reader standing at an MCU: the
// fused run of the scan's layout and scale. 0, or -1 after a report.
int decodeMcuRun(DecodeContext* ctx, uint32_t count, uint8_t* pixels);

// The restart intervals of a scan of ctx->mcuCount MCUs: runInterval(count)
// for each interval (once the bitmap is finished, no more), with the restart
// marker checked between them. 0, or -1 after a report.
template <class RunInterval>
int walkIntervals(DecodeContext* ctx, uint32_t first, RunInterval runInterval);

// The restart marker that ends interval `index`: 0, or -1 after a report.
int checkRestartMarker(DecodeContext* ctx, uint32_t index);

template <class RunInterval>
int walkIntervals(DecodeContext* ctx, uint32_t first, RunInterval runInterval) {
    const uint32_t interval = ctx->restartInterval;
    if (interval == 0) return ctx->finished ? 0 : runInterval(ctx->mcuCount);
    const uint32_t n = ctx->mcuCount / interval;
    const uint32_t rest = ctx->mcuCount % interval;
    for (uint32_t i = first; i < n; ++i) {
        if (i > 0 && checkRestartMarker(ctx, i - 1) != 0) return -1;
        if (!ctx->finished && runInterval(interval) != 0) return -1;
    }
    if (rest == 0) return 0;
    if (n > 0 && checkRestartMarker(ctx, n - 1) != 0) return -1;
    return ctx->finished ? 0 : runInterval(rest);
}

}  // namespace zurozuv
