// The nearest-colour search resolves cells of the colour map that no box
// covers. It works on a whole map block, the 4x4x4 cells that share the top
// three bits of each channel, so that each block is searched at most once per
// image. Before looking at single cells it narrows the palette to the entries
// that can be nearest anywhere in the block: an entry whose least possible
// distance to the block exceeds some other entry's greatest possible distance
// can never win. Ties go to the lowest palette index, and the narrowing never
// changes a result, only the work.
#include <limits>

#include "quantize/quantize_internal.h"

namespace zurozuv {

namespace {

constexpr int kBlockSpan = 24;  // from the first cell centre to the last, per axis

// Adds one axis of the least and greatest squared distances between a
// palette value and the centres first .. first + 24.
inline void boundAxis(int value, int first, int32_t& least, int32_t& greatest) {
    const int t = value - first;
    const int u = t - kBlockSpan;
    if (t < 0) {
        least += t * t;
        greatest += u * u;
    } else if (u > 0) {
        least += u * u;
        greatest += t * t;
    } else {
        greatest += t > kBlockSpan / 2 ? t * t : u * u;
    }
}

}  // namespace

void searchBlock(const DecodeContext* ctx, uint8_t* map, unsigned block) {
    const int blockRed = static_cast<int>(block >> 6);
    const int blockGreen = static_cast<int>((block >> 3) & 7);
    const int blockBlue = static_cast<int>(block & 7);
    const int red0 = 32 * blockRed + 4;
    const int green0 = 32 * blockGreen + 4;
    const int blue0 = 32 * blockBlue + 4;

    const int entries = ctx->boxCount;
    std::array<int32_t, 256> least{};
    int32_t limit = std::numeric_limits<int32_t>::max();
    for (int k = 0; k < entries; ++k) {
        int32_t lo = 0, hi = 0;
        boundAxis(ctx->paletteRed[k], red0, lo, hi);
        boundAxis(ctx->paletteGreen[k], green0, lo, hi);
        boundAxis(ctx->paletteBlue[k], blue0, lo, hi);
        least[k] = lo;
        if (hi < limit) limit = hi;
    }
    std::array<uint8_t, 256> candidates{};
    int count = 0;
    for (int k = 0; k < entries; ++k) {
        if (least[k] <= limit) candidates[count++] = static_cast<uint8_t>(k);
    }

    for (int i = 0; i < 4; ++i) {
        const int centreRed = red0 + 8 * i;
        for (int j = 0; j < 4; ++j) {
            const int centreGreen = green0 + 8 * j;
            uint8_t* line = map + ((4 * blockRed + i) << 10) + ((4 * blockGreen + j) << 5) + 4 * blockBlue;
            for (int l = 0; l < 4; ++l) {
                const int centreBlue = blue0 + 8 * l;
                int best = 0;
                int32_t bestDistance = std::numeric_limits<int32_t>::max();
                for (int c = 0; c < count; ++c) {
                    const int k = candidates[c];
                    const int dr = ctx->paletteRed[k] - centreRed;
                    const int dg = ctx->paletteGreen[k] - centreGreen;
                    const int db = ctx->paletteBlue[k] - centreBlue;
                    const int32_t d = dr * dr + dg * dg + db * db;
                    if (d < bestDistance) {
                        bestDistance = d;
                        best = k;
                    }
                }
                line[l] = static_cast<uint8_t>(best + 1);
            }
        }
    }
}

uint8_t nearestColour(DecodeContext* ctx, uint16_t cell) {
    auto* map = static_cast<uint8_t*>(GlobalLock(ctx->hHistogram));
    searchBlock(ctx, map, mapBlockOf(cell));
    const uint8_t value = map[cell];
    GlobalUnlock(ctx->hHistogram);
    return value;
}

}  // namespace zurozuv
