// The MCU loop: one call per restart interval decodes its MCUs and hands each
// to the output routine of the image's layout and scale, stopping once the
// bitmap is complete. With a pipeline
// the MCUs go to the workers, and only the output position moves here.
#include "entropy/bit_reader.h"
#include "entropy/entropy.h"
#include "output/mcu_routines.h"
#include "output/output.h"
#include "pipeline/pipeline.h"
#include "pipeline/scan_ahead.h"

namespace zurozuv {

void startInterval(DecodeContext* ctx) {
    ctx->bitMask = 128;
    for (int c = 0; c < ctx->componentCount && c < 4; ++c) ctx->dcPred[c] = 0;
}

int decodeMcuRun(DecodeContext* ctx, uint32_t count, uint8_t* pixels) {
    if (ctx->samplingMode == SamplingMode::grey && ctx->scanCount == 1 && ctx->scaleShift >= 0 &&
        ctx->scaleShift <= 2 && ctx->componentWanted[0] != 0) {
        return decodeGreyRun(ctx, count, pixels);
    }
    if (colourRunFits(ctx)) return decodeColourRun(ctx, count, pixels);
    return decodeOtherRun(ctx, count, pixels);
}

int runMcus(DecodeContext* ctx, uint32_t count, uint8_t* pixels, Pipeline* pipeline) {
    startInterval(ctx);
    if (count == 0) return 0;
    if (!enterFirstByte(ctx)) return -1;

    // An abort asked for in a progress report shows in errorCode and is
    // noticed after the next MCU has been decoded.
    if (pipeline == nullptr) return decodeMcuRun(ctx, count, pixels);
    if (ctx->restartInterval == 0) {
        // The workers may decode the whole scan; what they leave goes on here.
        uint32_t done = 0;
        if (runScanAhead(ctx, pipeline, count, pixels, done) != 0) return -1;
        if (ctx->finished) return 0;
        count -= done;
    }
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

}  // namespace zurozuv
