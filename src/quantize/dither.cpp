// Mapping to the palette with error diffusion. Each pixel, with the errors it
// has received added, is looked up in the colour map; half of what the chosen
// entry misses by goes to the pixel on its right and half to the pixel above
// it in the next stored row, so the error of a pixel never travels further
// than its two neighbours and one row of errors is all that is kept. The
// sweep runs in place: an 8-bit row never reaches past the 24-bit row it
// replaces, nor a written index past the pixel it came from, so every pixel
// is read before it is overwritten. Afterwards the block is cut down to the
// 8-bit size.
#include <algorithm>
#include <cstring>

#include "quantize/quantize.h"
#include "quantize/quantize_internal.h"

namespace zurozuv {

namespace {

void unlockBoth(DecodeContext* ctx) {
    GlobalUnlock(ctx->hHistogram);
    GlobalUnlock(ctx->hBitmap);
}

// Maps one stored row. errors holds red, green, blue per column: what the
// row below passed up, replaced by what this row passes on. The carried error
// makes each pixel wait for the one before it, so the chain is kept short:
// limits by comparison, one load for an entry's three channels.
void mapRow(DecodeContext* ctx, uint8_t* map, const uint32_t* palette, const uint8_t* in, uint8_t* out,
            int16_t* errors, uint32_t width) {
    // A channel plus two errors of -128..127 lies in -256..509; limiting it by
    // comparison gives what the limiting table gives.
    auto limit = [](int v) { return std::min(std::max(v, 0), 255); };
    int carriedRed = 0, carriedGreen = 0, carriedBlue = 0;
    for (uint32_t x = 0; x < width; ++x, in += 3, errors += 3) {
        const int blue = limit(in[0] + carriedBlue + errors[2]);
        const int green = limit(in[1] + carriedGreen + errors[1]);
        const int red = limit(in[2] + carriedRed + errors[0]);
        const uint16_t cell = colourCell(static_cast<uint32_t>(red), static_cast<uint32_t>(green),
                                         static_cast<uint32_t>(blue));
        unsigned value = map[cell];
        if (value == 0) [[unlikely]] value = nearestColour(ctx, cell);
        const unsigned k = (value - 1) & 0xFF;
        out[x] = static_cast<uint8_t>(k);
        const uint32_t entry = palette[k];
        carriedRed = (red - static_cast<int>(entry >> 16)) >> 1;
        carriedGreen = (green - static_cast<int>((entry >> 8) & 0xFF)) >> 1;
        carriedBlue = (blue - static_cast<int>(entry & 0xFF)) >> 1;
        errors[0] = static_cast<int16_t>(carriedRed);
        errors[1] = static_cast<int16_t>(carriedGreen);
        errors[2] = static_cast<int16_t>(carriedBlue);
    }
}

}  // namespace

int ditherToPalette(DecodeContext* ctx) {
    auto* map = static_cast<uint8_t*>(GlobalLock(ctx->hHistogram));
    auto* dib = static_cast<uint8_t*>(GlobalLock(ctx->hBitmap));
    if (map == nullptr || dib == nullptr) {
        if (map != nullptr) GlobalUnlock(ctx->hHistogram);
        if (dib != nullptr) GlobalUnlock(ctx->hBitmap);
        reportError(ctx, ErrorCode::outOfMemory);
        return -1;
    }
    const uint32_t width = dibWidth(dib);
    const uint32_t height = dibHeight(dib);
    // Row sizes follow the header so that the rows always fit the block.
    const uint32_t stride24 = dibRowBytes(width, 24);
    const uint32_t stride8 = dibRowBytes(width, 8);

    const uint32_t errorBytes = 6 * width;
    HLOCAL errorRow = ctx->hErrorRow != nullptr ? LocalReAlloc(ctx->hErrorRow, errorBytes, kLmemZeroInit)
                                                : LocalAlloc(kLmemZeroInit, errorBytes);
    if (errorRow == nullptr) {
        unlockBoth(ctx);
        reportError(ctx, ErrorCode::outOfMemory);
        return -1;
    }
    ctx->hErrorRow = errorRow;
    auto* errors = static_cast<int16_t*>(errorRow);
    std::fill(errors, errors + 3 * width, int16_t{0});  // a reused block keeps old errors

    uint32_t palette[256];
    for (int k = 0; k < 256; ++k) {
        palette[k] = static_cast<uint32_t>(ctx->paletteRed[k]) << 16 | static_cast<uint32_t>(ctx->paletteGreen[k]) << 8 |
                     ctx->paletteBlue[k];
    }
    uint8_t* pixels = dib + kQuantizePixelOffset;
    for (uint32_t i = 0; i < height; ++i) {
        uint8_t* out = pixels + i * stride8;
        mapRow(ctx, map, palette, pixels + static_cast<size_t>(i) * stride24, out, errors, width);
        // The padding still holds 24-bit data of this row: clear it.
        std::memset(out + width, 0, stride8 - width);
        if ((i & 63) == 0) {
            const uint32_t percent = ctx->height != 0 ? i * 100 / ctx->height : 0;
            if (!sendProgress(ctx, ZPHASE_MAPPING, percent)) {
                unlockBoth(ctx);
                return -1;
            }
        }
    }

    const uint32_t sizeImage = height * stride8;
    dibWrite16(dib + 14, 8);
    dibWrite32(dib + 20, sizeImage);

    LocalFree(ctx->hErrorRow);
    ctx->hErrorRow = nullptr;
    GlobalUnlock(ctx->hHistogram);
    GlobalFree(ctx->hHistogram);
    ctx->hHistogram = 0;
    GlobalUnlock(ctx->hBitmap);
    const ZHANDLE resized = GlobalReAlloc(ctx->hBitmap, kQuantizePixelOffset + sizeImage, ZGMEM_MOVEABLE);
    if (resized == 0) {
        reportError(ctx, ErrorCode::outOfMemory);
        return -1;
    }
    ctx->hBitmap = resized;
    return 0;
}

}  // namespace zurozuv
