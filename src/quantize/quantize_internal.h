// The pieces the colour reduction's files share with each other and with
// their tests: the bitmap geometry of the 24-bit intermediate, the 15-bit
// colour cells and the nearest-colour search that fills the colour map on
// demand.
#pragma once

#include <cstdint>

#include "core/context.h"
#include "core/workers.h"
#include "kernels/kernels.h"  // colourCell

namespace zurozuv {

inline constexpr uint32_t kQuantizePixelOffset = 1064;  // header and 256 RGBQUADs
inline constexpr uint32_t kCellCount = 32768;             // 5 bits per channel
inline constexpr uint32_t kColourMapBytes = kCellCount;   // one byte per cell
inline constexpr uint16_t kMaxMapValue = 255;             // palette index + 1

// Little-endian header fields of the bitmap block.
inline uint32_t dibRead32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
inline void dibWrite32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline void dibWrite16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// The picture size lives in the low halves of biWidth and biHeight.
inline uint16_t dibWidth(const uint8_t* dib) { return static_cast<uint16_t>(dibRead32(dib + 4)); }
inline uint16_t dibHeight(const uint8_t* dib) { return static_cast<uint16_t>(dibRead32(dib + 8)); }

// Bytes of one stored row, padded to a multiple of four; 32-bit arithmetic
// cannot overflow for a 16-bit width.
inline uint32_t dibRowBytes(uint32_t width, uint32_t bitCount) { return ((width * bitCount + 31) / 32) * 4; }

// Threads for the colour reduction of a picture: pictures below about a
// megapixel stay on the calling thread, where handing work out costs more
// than it gains.
inline uint32_t quantizeThreads(const DecodeContext* ctx, uint32_t width, uint32_t height) {
    return uint64_t{width} * height < (uint64_t{1} << 20) ? 1 : threadsFor(ctx->threads);
}

// Counts every pixel of the 24-bit intermediate into its cell's counter.
// false when its working table cannot be allocated.
// threads is how many threads the count may use, the calling one included.
bool countColours(uint16_t* histogram, const uint8_t* dib, uint32_t threads = 1);

// Cuts the occupied part of the colour cube into at most maxColours boxes.
void splitBoxes(DecodeContext* ctx, const uint16_t* histogram, int maxColours);

// The map block of a cell: the top three bits of red, green and blue.
inline unsigned mapBlockOf(uint16_t cell) {
    return static_cast<unsigned>((cell >> 12) << 6 | ((cell >> 7) & 7) << 3 | ((cell >> 2) & 7));
}
inline constexpr unsigned kMapBlocks = 512;

// Writes the nearest palette entries (index + 1, ties to the lowest index)
// into the 64 cells of one map block of map; reads only the palette, so
// blocks may be searched on several threads at once.
void searchBlock(const DecodeContext* ctx, uint8_t* map, unsigned block);

// Test setting of the calling thread: the fewest pixels that the dithered
// mapping takes the faster sweep for; 0 keeps the default. Lets tests hold
// small pictures to the sweep in stored order both ways.
struct DitherTestSettings {
    uint64_t sweepFromPixels;
};
DitherTestSettings& ditherTestSettings();

// Fills the 4x4x4 block of the colour map around cell with the nearest
// palette entries (ties to the lowest index) and returns the map value of
// cell: palette index + 1. The colour map is the block under hColourMap.
uint8_t nearestColour(DecodeContext* ctx, uint16_t cell);

}  // namespace zurozuv
