// Pixel output: the bitmap and its geometry, colour conversion with chroma
// replication, the block writers with the output position, and the grey
// output.
#pragma once

#include <cstdint>

#include "api/context.h"

inline constexpr uint32_t kDibHeaderSize = 40;
inline constexpr uint32_t kDibPaletteBytes = 4 * 256;
inline constexpr uint32_t kDibPixelOffset = kDibHeaderSize + kDibPaletteBytes;  // 1064

// Resolves the scale, fixes the output size and strides, allocates the bitmap
// (and for colour images the histogram) and writes the palette. 0, or -1 after
// "Out of memory".
int setupOutput(DecodeContext* ctx);

// Handle of a new bitmap of the given geometry with its header written, or 0.
ZHANDLE createDib(uint16_t bitCount, uint16_t colourCount, uint16_t width, uint16_t height);

// Sets rowPtr to the first byte of the top picture row (the last stored row).
void startOutputPosition(DecodeContext* ctx, uint8_t* row0);

// Places the MCU now in mcuBuffer into the bitmap whose pixel array starts at
// pixels, and advances the output position (with at most one progress report).
void outputMcu(DecodeContext* ctx, uint8_t* pixels);

// The colour conversion of one pixel, for tests and tools: blue, green, red.
void yccToBgr(int y, int cb, int cr, uint8_t bgr[3]);

// Grey level 0..127 of a centred sample.
inline uint8_t greyLevel(int s) {
    int v = s + 128;
    if (v < 0) v = 0;
    if (v > 255) v = 255;
    return static_cast<uint8_t>(v >> 1);
}
