// The histogram counts how many pixels fall into each 15-bit colour cell:
// the top five bits of red, green and blue, red the most significant. The
// counters are 16 bits wide, so the whole table is exactly 64 KB, and they
// stop at 65535 instead of wrapping, so that a colour covering a large area
// still weighs as the heaviest possible colour rather than a light one.
#include "quantize/quantize_internal.h"

void countColours(uint16_t* histogram, const uint8_t* dib) {
    const uint32_t width = dibWidth(dib);
    const uint32_t height = dibHeight(dib);
    // The row size follows the header, whatever the caller's record says.
    const uint32_t stride = dibRowBytes(width, 24);
    const uint8_t* row = dib + kQuantizePixelOffset;
    for (uint32_t y = 0; y < height; ++y, row += stride) {
        const uint8_t* p = row;
        const uint8_t* end = row + 3 * width;
        for (; p != end; p += 3) {
            uint16_t& counter = histogram[colourCell(p[2], p[1], p[0])];
            counter = static_cast<uint16_t>(counter + (counter != 0xFFFF ? 1 : 0));
        }
    }
}
