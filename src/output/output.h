// Pixel output: the bitmap and its geometry, colour conversion with chroma
// replication, the block writers with the output position, and the grey
// output. The vector forms of the colour conversion and of the grey levels
// are kernels (kernels/colour.cpp, grey.cpp), taken from kernels().
#pragma once

#include <cstdint>

#include "core/context.h"

namespace zurozuv {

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

// The whole pages of the pixel rows the decode writes (the 24-bit rows while
// the colours are still to be reduced), which starts at pixels; empty when
// none lies inside them.
struct PixelPages {
    uint8_t* low;
    uint8_t* high;
};
PixelPages pixelPages(const DecodeContext* ctx, uint8_t* pixels);

// The bitmap's pixels are all written by the decode: when no workers take
// their first-touch faults alongside it, their pages are asked for at once,
// which costs the system less than one fault after the other.
void populateBitmap(const DecodeContext* ctx, uint8_t* pixels);

// Places the MCU now in mcuBuffer into the bitmap whose pixel array starts at
// pixels, and advances the output position (with at most one progress report).
void outputMcu(DecodeContext* ctx, uint8_t* pixels);

// Writes the transformed block of a grey MCU whose output position was
// (x, y), at the context's scale, without moving the position.
void writeGreyMcu(const DecodeContext* ctx, uint8_t* pixels, int16_t* block, int32_t x, int32_t y);

// writeGreyMcu for count consecutive MCUs of one scan, their blocks 64 values
// apart, at the positions x[b], y[b]: MCUs side by side on one row, all inside
// the bitmap, are written a row of all of them at a time.
void writeGreyMcus(const DecodeContext* ctx, uint8_t* pixels, int16_t* blocks, int count, const int32_t* x,
                   const int32_t* y);

// Grey level 0..127 of a centred sample.
inline uint8_t greyLevel(int s) {
    int v = s + 128;
    if (v < 0) v = 0;
    if (v > 255) v = 255;
    return static_cast<uint8_t>(v >> 1);
}

}  // namespace zurozuv
