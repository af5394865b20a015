// Choosing the palette of a colour image. The pixels of the 24-bit
// intermediate are counted into the histogram of 15-bit cells, the occupied
// part of the colour cube is cut into boxes, and each box becomes one palette
// entry: the mean of its cells' centres, weighted by their counts. The
// histogram then gives way to the colour map, which sends every cell inside a
// box to that box's entry; cells outside all boxes are colours the image does
// not contain and are resolved only when dithering reaches them.
#include <cstring>

#include "quantize/quantize.h"
#include "quantize/quantize_internal.h"

namespace zurozuv {

namespace {

// Sums are 64 bits wide: 32768 cells of up to 65535 pixels at a centre of up
// to 252 overflow 32 bits, while every sum that fits gives the same mean.
void choosePaletteEntries(DecodeContext* ctx, const uint16_t* histogram, uint8_t* dib) {
    uint8_t* colourTable = dib + 40;
    for (int i = 0; i < ctx->boxCount; ++i) {
        const ColourBox& box = ctx->boxes[i];
        uint64_t total = 0, sumRed = 0, sumGreen = 0, sumBlue = 0;
        for (int r = box.rMin; r <= box.rMax; ++r) {
            for (int g = box.gMin; g <= box.gMax; ++g) {
                const uint16_t* line = histogram + (r << 10) + (g << 5);
                uint64_t lineTotal = 0, lineBlue = 0;
                for (int b = box.bMin; b <= box.bMax; ++b) {
                    lineTotal += line[b];
                    lineBlue += static_cast<uint64_t>(line[b]) * static_cast<uint64_t>(8 * b + 4);
                }
                total += lineTotal;
                sumRed += lineTotal * static_cast<uint64_t>(8 * r + 4);
                sumGreen += lineTotal * static_cast<uint64_t>(8 * g + 4);
                sumBlue += lineBlue;
            }
        }
        // Rounded half up; a box without pixels only arises from an empty
        // picture and gets black rather than a division by zero.
        auto mean = [total](uint64_t sum) {
            return static_cast<uint8_t>(total == 0 ? 0 : (sum + total / 2) / total);
        };
        const uint8_t red = mean(sumRed), green = mean(sumGreen), blue = mean(sumBlue);
        ctx->paletteRed[i] = red;
        ctx->paletteGreen[i] = green;
        ctx->paletteBlue[i] = blue;
        uint8_t* quad = colourTable + 4 * i;
        quad[0] = blue;
        quad[1] = green;
        quad[2] = red;
        quad[3] = 0;
    }
}

void fillColourMap(const DecodeContext* ctx, uint8_t* map) {
    for (int i = 0; i < ctx->boxCount; ++i) {
        const ColourBox& box = ctx->boxes[i];
        const auto value = static_cast<uint8_t>(i + 1);
        for (int r = box.rMin; r <= box.rMax; ++r) {
            for (int g = box.gMin; g <= box.gMax; ++g) {
                uint8_t* line = map + (r << 10) + (g << 5);
                std::memset(line + box.bMin, value, static_cast<size_t>(box.bMax - box.bMin + 1));
            }
        }
    }
}

}  // namespace

int buildPalette(DecodeContext* ctx, int maxColours) {
    if (!sendProgress(ctx, ZPHASE_PALETTE, 0)) return -1;

    auto* histogram = static_cast<uint16_t*>(GlobalLock(ctx->hHistogram));
    auto* dib = static_cast<uint8_t*>(GlobalLock(ctx->hBitmap));
    if (histogram == nullptr || dib == nullptr) {
        if (histogram != nullptr) GlobalUnlock(ctx->hHistogram);
        if (dib != nullptr) GlobalUnlock(ctx->hBitmap);
        reportError(ctx, ErrorCode::outOfMemory);
        return -1;
    }
    if (!countColours(histogram, dib, quantizeThreads(ctx, dibWidth(dib), dibHeight(dib)))) {
        GlobalUnlock(ctx->hHistogram);
        GlobalUnlock(ctx->hBitmap);
        reportError(ctx, ErrorCode::outOfMemory);
        return -1;
    }
    splitBoxes(ctx, histogram, maxColours);
    choosePaletteEntries(ctx, histogram, dib);
    GlobalUnlock(ctx->hBitmap);

    // The colour map replaces the histogram.
    GlobalUnlock(ctx->hHistogram);
    GlobalFree(ctx->hHistogram);
    ctx->hHistogram = 0;
    const ZHANDLE hMap = GlobalAlloc(ZGMEM_MOVEABLE | ZGMEM_ZEROINIT, kColourMapBytes);
    if (hMap == 0) {
        reportError(ctx, ErrorCode::outOfMemory);
        return -1;
    }
    ctx->hColourMap = hMap;
    auto* map = static_cast<uint8_t*>(GlobalLock(hMap));
    if (map == nullptr) {
        reportError(ctx, ErrorCode::outOfMemory);
        return -1;
    }
    fillColourMap(ctx, map);
    GlobalUnlock(hMap);
    return 0;
}

}  // namespace zurozuv
