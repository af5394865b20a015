// The output geometry: the scale, the output size, the row strides, the
// bitmap with its palette (and the histogram of the colour reduction), and
// the output position of the first band.
//
// A reduced size is not the ceiling of size / 2^s: it is size >> s, plus one
// when that falls short of the size of the whole blocks at the same scale, so
// that the last, partial block column still contributes its pixels.

#include <algorithm>
#include <cstddef>

#include "output/output.h"
#include "platform/host.h"

namespace zurozuv {

namespace {

constexpr uint16_t kAutoMaxWidth = 1100;
constexpr uint16_t kAutoMaxHeight = 900;
constexpr uint32_t kHistogramBytes = 65536;

uint16_t scaledSize(uint16_t size, uint16_t blocks, int shift) {
    const int scaled = size >> shift;
    const int whole = (static_cast<int>(blocks) * 8) >> shift;
    return static_cast<uint16_t>(scaled != whole ? scaled + 1 : scaled);
}

uint32_t rowBytes(uint32_t bitCount, uint16_t width) { return (bitCount * width + 31) / 32 * 4; }

}  // namespace

int setupOutput(DecodeContext* ctx) {
    if (ctx->scaleShift == kScaleAuto) {
        ctx->scaleShift =
            static_cast<int8_t>(ctx->imageWidth > kAutoMaxWidth || ctx->imageHeight > kAutoMaxHeight ? 1 : 0);
    }
    const int shift = ctx->scaleShift;
    ctx->width = shift > 0 ? scaledSize(ctx->imageWidth, ctx->blocksWide, shift) : ctx->imageWidth;
    ctx->height = shift > 0 ? scaledSize(ctx->imageHeight, ctx->blocksHigh, shift) : ctx->imageHeight;
    ctx->outX = 0;
    ctx->outY = static_cast<int32_t>(ctx->height) - 1;
    ctx->stride8 = rowBytes(ctx->bitsPerPixel, ctx->width);
    ctx->stride24 = rowBytes(24, ctx->width);

    if (ctx->quantize) {
        ctx->hBitmap = createDib(24, 256, ctx->width, ctx->height);
        ctx->hHistogram = GlobalAlloc(ZGMEM_MOVEABLE | ZGMEM_ZEROINIT, kHistogramBytes);
        if (ctx->hHistogram == 0) {
            reportError(ctx, ErrorCode::outOfMemory);
            return -1;
        }
    } else {
        ctx->hBitmap = createDib(ctx->bitsPerPixel, ctx->bitsPerPixel == 8 ? 256 : 0, ctx->width, ctx->height);
    }
    if (ctx->hBitmap == 0) {
        reportError(ctx, ErrorCode::outOfMemory);
        return -1;
    }

    auto* header = static_cast<uint8_t*>(GlobalLock(ctx->hBitmap));
    if (ctx->greyPalette) {
        // 128 levels of grey, twice: the grey output only uses entries 0..127.
        uint8_t* table = header + kDibHeaderSize;
        for (int i = 0; i < 256; ++i) {
            const auto level = static_cast<uint8_t>(2 * i);
            table[4 * i + 0] = level;
            table[4 * i + 1] = level;
            table[4 * i + 2] = level;
            table[4 * i + 3] = 0;
        }
    }
    GlobalUnlock(ctx->hBitmap);
    return 0;
}

namespace {

uint32_t pixelStride(const DecodeContext* ctx) {
    return ctx->bitsPerPixel == 24 || ctx->quantize ? ctx->stride24 : ctx->stride8;
}

}  // namespace

PixelPages pixelPages(const DecodeContext* ctx, uint8_t* pixels) {
    const auto page = static_cast<uintptr_t>(host::pageSize());
    const auto first = reinterpret_cast<uintptr_t>(pixels);
    const uintptr_t low = (first + page - 1) / page * page;
    const uintptr_t high = std::max(low, (first + size_t{pixelStride(ctx)} * ctx->height) / page * page);
    return {reinterpret_cast<uint8_t*>(low), reinterpret_cast<uint8_t*>(high)};
}

void populateBitmap(const DecodeContext* ctx, uint8_t* pixels) {
    // Below a megabyte the faults cost too little to matter. Where the
    // system cannot, the pages simply come with the first writes.
    constexpr size_t kMinimumBytes = size_t{1} << 20;
    const PixelPages pages = pixelPages(ctx, pixels);
    const auto bytes = static_cast<size_t>(pages.high - pages.low);
    if (bytes >= kMinimumBytes) (void)host::populatePages(pages.low, bytes);
}

void startOutputPosition(DecodeContext* ctx, uint8_t* row0) {
    ctx->rowPtr = row0 + static_cast<ptrdiff_t>(ctx->outY) * static_cast<ptrdiff_t>(pixelStride(ctx));
}

}  // namespace zurozuv
