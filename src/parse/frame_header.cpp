// The frame header: precision, size and components, the classification of
// the component layout into a sampling mode, and the block and MCU geometry.
#include "output/output.h"
#include "parse/parse.h"
#include "stream/stream.h"

namespace zurozuv {

namespace {

constexpr uint16_t kMaxDimension = 32767;

struct Factors {
    uint8_t h;
    uint8_t v;
};

// Three components decode only as luma 2x2, 2x1 or 1x1 over chroma 1x1: any
// other factors with the same block counts would be decoded scrambled.
SamplingMode classify(const DecodeContext* ctx, const Factors* f) {
    if (ctx->componentCount == 1) return SamplingMode::grey;
    if (ctx->componentCount != 3) return SamplingMode::unknown;
    if (f[1].h != 1 || f[1].v != 1 || f[2].h != 1 || f[2].v != 1) return SamplingMode::unknown;
    if (f[0].h == 2 && f[0].v == 2) return SamplingMode::h2v2;
    if (f[0].h == 2 && f[0].v == 1) return SamplingMode::h2v1;
    if (f[0].h == 1 && f[0].v == 1) return SamplingMode::h1v1;
    return SamplingMode::unknown;
}

// A JFIF file is YCbCr; otherwise an Adobe segment's transform 0 means RGB
// (1 YCbCr); with neither, the ids 'R', 'G', 'B' mean RGB.
bool rgbCoded(const DecodeContext* ctx) {
    if (ctx->componentCount != 3 || ctx->sawJfif) return false;
    if (ctx->sawAdobe) return ctx->adobeTransform == 0;
    return ctx->componentId[0] == 'R' && ctx->componentId[1] == 'G' && ctx->componentId[2] == 'B';
}

}  // namespace

template <class In>
int readFrameHeader(DecodeContext* ctx) {
    In::word(ctx);  // the fields are read by count, not by length
    uint8_t precision = In::byte(ctx);
    if (precision != 8) {
        reportError(ctx, ErrorCode::precision, precision);
        return -1;
    }

    ctx->imageHeight = getWord(ctx);
    ctx->imageWidth = getWord(ctx);
    ctx->componentCount = getByte(ctx);
    if (failed(ctx)) return -1;

    Factors factors[4] = {};
    bool zeroFactor = false;
    bool badQuant = false;
    for (int i = 0; i < ctx->componentCount; ++i) {
        // Components past the fourth are read and dropped: the frame is refused below.
        uint8_t id = getByte(ctx);
        uint8_t hv = getByte(ctx);
        uint8_t quant = getByte(ctx);
        Factors f{static_cast<uint8_t>(hv >> 4), static_cast<uint8_t>(hv & 15)};
        if (f.h == 0 || f.v == 0) zeroFactor = true;
        if (i < 4) {
            ctx->componentId[i] = id;
            ctx->componentSampling[i] = hv;
            ctx->componentQuant[i] = quant;
            factors[i] = f;
            if (quant > 3) badQuant = true;
        }
    }
    if (failed(ctx)) return -1;

    ctx->samplingMode = classify(ctx, factors);
    if (ctx->samplingMode == SamplingMode::unknown || zeroFactor || badQuant || ctx->imageWidth == 0 ||
        ctx->imageHeight == 0 || ctx->imageWidth > kMaxDimension || ctx->imageHeight > kMaxDimension) {
        ctx->samplingMode = SamplingMode::unknown;
        reportError(ctx, ErrorCode::funnyVideoFormat);
        return -1;
    }

    // Block counts per MCU. A grey frame is one block per MCU whatever its
    // factors say: a single-component scan is never interleaved.
    int hMax = factors[0].h;
    int vMax = factors[0].v;
    for (int i = 0; i < ctx->componentCount; ++i) {
        ctx->componentWanted[i] = 0;
        ctx->componentBlocks[i] = 1;
    }
    if (ctx->samplingMode == SamplingMode::grey) {
        hMax = vMax = 1;
    } else {
        ctx->componentBlocks[0] = static_cast<uint8_t>(factors[0].h * factors[0].v);
    }
    ctx->rgbFrame = rgbCoded(ctx);
    if (ctx->lumaOnly && !ctx->rgbFrame) {
        ctx->componentWanted[0] = 1;
    } else {
        for (int i = 0; i < ctx->componentCount; ++i) ctx->componentWanted[i] = 1;
    }

    ctx->greyPalette = false;
    if (ctx->samplingMode == SamplingMode::grey) {
        ctx->greyPalette = true;
        ctx->bitsPerPixel = 8;
        ctx->quantize = false;
    } else if (ctx->lumaOnly) {
        // Luma alone makes a grey picture, and so do the three samples of an
        // RGB frame: no intermediate, no colour reduction.
        ctx->greyPalette = true;
        ctx->bitsPerPixel = 8;
        ctx->quantize = false;
    }

    ctx->blocksWide = static_cast<uint16_t>((ctx->imageWidth + 7) / 8);
    ctx->blocksHigh = static_cast<uint16_t>((ctx->imageHeight + 7) / 8);
    if (hMax == 2) ctx->blocksWide = static_cast<uint16_t>((ctx->blocksWide + 1) & ~1);
    if (vMax == 2) ctx->blocksHigh = static_cast<uint16_t>((ctx->blocksHigh + 1) & ~1);
    ctx->mcuCount = static_cast<uint32_t>(ctx->blocksWide / hMax) * static_cast<uint32_t>(ctx->blocksHigh / vMax);

    return 0;
}
template int readFrameHeader<PlainBytes>(DecodeContext* ctx);
template int readFrameHeader<CopiedBytes>(DecodeContext* ctx);

namespace {

uint16_t headerCode(const DecodeContext* ctx) {
    return static_cast<uint16_t>(static_cast<uint16_t>(ctx->samplingMode) |
                                 (ctx->scaleShift > 0 ? 4 << ctx->scaleShift : 0));
}

}  // namespace

bool reportHeader(DecodeContext* ctx) {
    if (ctx->statusProc != nullptr &&
        ctx->statusProc(ZSTATUS_HEADER, headerCode(ctx), static_cast<uint32_t>(ctx->width) << 16 | ctx->height) != 0) {
        reportError(ctx, ErrorCode::aborted);
        return false;
    }
    return true;
}

int parseFrameHeader(DecodeContext* ctx) {
    if (readFrameHeader<PlainBytes>(ctx) != 0) return -1;
    if (setupOutput(ctx) != 0) {
        // The caller still hears the header, but the frame fails.
        if (ctx->statusProc != nullptr) {
            ctx->statusProc(ZSTATUS_HEADER, headerCode(ctx), static_cast<uint32_t>(ctx->width) << 16 | ctx->height);
        }
        return -1;
    }

    if (ctx->infoMode) {
        // A caller may leave out what it does not want to know.
        if (ctx->infoWidth != nullptr) *ctx->infoWidth = ctx->width;
        if (ctx->infoHeight != nullptr) *ctx->infoHeight = ctx->height;
        if (ctx->infoModeOut != nullptr) *ctx->infoModeOut = static_cast<uint16_t>(ctx->samplingMode);
        return 1;
    }

    return reportHeader(ctx) ? 0 : -1;
}

}  // namespace zurozuv
