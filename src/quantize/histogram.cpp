// The histogram counts how many pixels fall into each 15-bit colour cell:
// the top five bits of red, green and blue, red the most significant. The
// counters are 16 bits wide, so the whole table is exactly 64 KB, and they
// stop at 65535 instead of wrapping, so that a colour covering a large area
// still weighs as the heaviest possible colour rather than a light one.
#include <cstdlib>

#include "quantize/quantize_internal.h"

namespace zurozuv {

bool countColours(uint16_t* histogram, const uint8_t* dib) {
    const uint32_t width = dibWidth(dib);
    const uint32_t height = dibHeight(dib);
    // The row size follows the header, whatever the caller's record says.
    const uint32_t stride = dibRowBytes(width, 24);
    // Counting stops at 65535 and never goes back, so a counter ends at the
    // smaller of 65535 and the true count: count in 32 bits, limit once.
    // Neighbouring pixels often share a cell; alternating between two tables
    // lets the increments of such runs overlap.
    auto* counts = static_cast<uint32_t*>(std::calloc(2 * 32768, sizeof(uint32_t)));
    if (counts == nullptr) return false;
    uint32_t* even = counts;
    uint32_t* odd = counts + 32768;
    const uint8_t* row = dib + kQuantizePixelOffset;
    for (uint32_t y = 0; y < height; ++y, row += stride) {
        const uint8_t* p = row;
        uint32_t x = 0;
        for (; x + 2 <= width; x += 2, p += 6) {
            ++even[colourCell(p[2], p[1], p[0])];
            ++odd[colourCell(p[5], p[4], p[3])];
        }
        if (x < width) ++even[colourCell(p[2], p[1], p[0])];
    }
    for (uint32_t cell = 0; cell < 32768; ++cell) {
        const uint32_t total = histogram[cell] + even[cell] + odd[cell];
        histogram[cell] = static_cast<uint16_t>(total < 0xFFFF ? total : 0xFFFF);
    }
    std::free(counts);
    return true;
}

}  // namespace zurozuv
