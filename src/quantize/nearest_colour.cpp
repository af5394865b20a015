// The nearest-colour search resolves cells of the colour map that no box
// covers. It works on a whole map block, the 4x4x4 cells that share the top
// three bits of each channel, so that each block is searched at most once per
// image. Before looking at single cells it narrows the palette to the entries
// that can be nearest anywhere in the block: an entry whose least possible
// distance to the block exceeds some other entry's greatest possible distance
// can never win. Ties go to the lowest palette index, and the narrowing never
// changes a result, only the work.
#include <algorithm>
#include <cstring>
#include <limits>

#include "kernels/kernels.h"
#include "quantize/quantize_internal.h"

namespace zurozuv {

// The search runs entry by entry over all 64 cells at once rather than cell
// by cell: each cell still meets the candidates in increasing index order
// and changes only on a strictly smaller distance, so every cell ends with
// the same entry as a search of its own, ties going to the lowest index.
void searchBlock(const DecodeContext* ctx, uint8_t* map, unsigned block) {
    const int blockRed = static_cast<int>(block >> 6);
    const int blockGreen = static_cast<int>((block >> 3) & 7);
    const int blockBlue = static_cast<int>(block & 7);
    const int red0 = 32 * blockRed + 4;
    const int green0 = 32 * blockGreen + 4;
    const int blue0 = 32 * blockBlue + 4;

    const int entries = ctx->boxCount;
    std::array<int32_t, 256> least{};
    std::array<int32_t, 256> greatest{};
    const Kernels& kernel = kernels();
    const PaletteChannels palette{ctx->paletteRed.data(), ctx->paletteGreen.data(), ctx->paletteBlue.data()};
    kernel.boundEntries(palette, entries, red0, green0, blue0, least.data(), greatest.data());
    int32_t limit = std::numeric_limits<int32_t>::max();
    for (int k = 0; k < entries; ++k) limit = std::min(limit, greatest[k]);
    std::array<uint8_t, 256> candidates{};
    int count = 0;
    for (int k = 0; k < entries; ++k) {
        if (least[k] <= limit) candidates[count++] = static_cast<uint8_t>(k);
    }

    // Cell 16 i + 4 j + l is the one at red0 + 8 i, green0 + 8 j, blue0 + 8 l.
    alignas(32) std::array<int32_t, 64> bestDistance;
    alignas(32) std::array<int32_t, 64> best{};
    kernel.searchCandidates(palette, candidates.data(), count, red0, green0, blue0, bestDistance.data(), best.data());

    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            uint8_t* line = map + ((4 * blockRed + i) << 10) + ((4 * blockGreen + j) << 5) + 4 * blockBlue;
            for (int l = 0; l < 4; ++l) line[l] = static_cast<uint8_t>(best[static_cast<size_t>(16 * i + 4 * j + l)] + 1);
        }
    }
}

uint8_t nearestColour(DecodeContext* ctx, uint16_t cell) {
    auto* map = static_cast<uint8_t*>(GlobalLock(ctx->hColourMap));
    searchBlock(ctx, map, mapBlockOf(cell));
    const uint8_t value = map[cell];
    GlobalUnlock(ctx->hColourMap);
    return value;
}

}  // namespace zurozuv
