// The frame header of a cropped image. Margins are counted in 8x8 blocks;
// where the chroma is subsampled they are rounded down to even in that
// direction, so that the kept area starts and ends on MCU boundaries and the
// kept MCUs can be copied whole. An edge that is not cropped keeps its
// partial block and so the image's exact size; a cropped edge ends on a whole
// block. After the header the margins are turned into the bounds of the kept
// area in the coordinates of the block walk: columns from the left, rows from
// the bottom.
#include "crop/crop.h"
#include "stream/stream.h"

namespace zurozuv {

int rewriteFrameHeader(DecodeContext* ctx) {
    switch (ctx->samplingMode) {
        case SamplingMode::h2v2:
            ctx->marginTop = static_cast<uint16_t>(ctx->marginTop & ~1u);
            ctx->marginBottom = static_cast<uint16_t>(ctx->marginBottom & ~1u);
            [[fallthrough]];
        case SamplingMode::h2v1:
            ctx->marginLeft = static_cast<uint16_t>(ctx->marginLeft & ~1u);
            ctx->marginRight = static_cast<uint16_t>(ctx->marginRight & ~1u);
            break;
        case SamplingMode::grey:
        case SamplingMode::h1v1:
        case SamplingMode::unknown: break;
    }

    // Nothing is written for margins that would wrap the new size around.
    if (ctx->marginLeft + ctx->marginRight >= ctx->blocksWide || ctx->marginTop + ctx->marginBottom >= ctx->blocksHigh) {
        reportError(ctx, ErrorCode::cropLeavesNoBlock);
        return -1;
    }

    ctx->width = ctx->marginRight != 0
                     ? static_cast<uint16_t>((ctx->blocksWide - ctx->marginLeft - ctx->marginRight) * 8)
                     : static_cast<uint16_t>(ctx->imageWidth - ctx->marginLeft * 8);
    ctx->height = ctx->marginBottom != 0
                      ? static_cast<uint16_t>((ctx->blocksHigh - ctx->marginTop - ctx->marginBottom) * 8)
                      : static_cast<uint16_t>(ctx->imageHeight - ctx->marginTop * 8);

    putWord(ctx, ctx->height);
    putWord(ctx, ctx->width);
    putByte(ctx, ctx->componentCount);
    for (int c = 0; c < ctx->componentCount && c < 4; ++c) {
        putByte(ctx, ctx->componentId[c]);
        putByte(ctx, ctx->componentSampling[c]);
        putByte(ctx, ctx->componentQuant[c]);
    }

    // Kept in 16 bits: images more than 256 blocks wide or high keep exactly
    // the blocks the new header describes.
    ctx->outX = 0;
    ctx->outY = ctx->blocksHigh - 1;
    ctx->keptLeft = ctx->marginLeft;
    ctx->keptRight = static_cast<uint16_t>(ctx->blocksWide - ctx->marginRight - 1);
    ctx->keptTop = static_cast<uint16_t>(ctx->blocksHigh - ctx->marginTop - 1);
    ctx->keptBottom = ctx->marginBottom;
    ctx->scaleShift = 0;
    return failed(ctx) ? -1 : 0;
}

}  // namespace zurozuv
