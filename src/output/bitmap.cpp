// Packed device-independent bitmaps: one moveable block holding the 40-byte
// header, the colour table and the pixel rows, bottom row first, each row
// padded to a multiple of four bytes, the header's fields little-endian.
#include <cstring>

#include "output/output.h"

namespace zurozuv {

namespace {

void writeU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

void writeU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

ZHANDLE createDib(uint16_t bitCount, uint16_t colourCount, uint16_t width, uint16_t height) {
    // Widths and heights above 32767 never get here, so the sign extension
    // the header asks for leaves them unchanged and nothing below overflows
    // 32 bits: the largest 24-bit image is 98304 x 32767 bytes.
    const auto signedWidth = static_cast<int32_t>(static_cast<int16_t>(width));
    const auto signedHeight = static_cast<int32_t>(static_cast<int16_t>(height));
    const uint32_t rowBytes = (static_cast<uint32_t>(width) * bitCount + 31) / 32 * 4;
    const uint32_t imageBytes = rowBytes * height;
    const uint64_t blockBytes = uint64_t{kDibHeaderSize} + 4ull * colourCount + imageBytes;
    if (blockBytes > 0xFFFFFFFFull) return 0;

    uint8_t header[kDibHeaderSize] = {};
    writeU32(header + 0, kDibHeaderSize);
    writeU32(header + 4, static_cast<uint32_t>(signedWidth));
    writeU32(header + 8, static_cast<uint32_t>(signedHeight));
    writeU16(header + 12, 1);
    writeU16(header + 14, bitCount);
    writeU32(header + 16, 0);  // BI_RGB
    writeU32(header + 20, imageBytes);
    writeU32(header + 32, colourCount);

    ZHANDLE h = GlobalAlloc(ZGMEM_MOVEABLE, static_cast<uint32_t>(blockBytes));
    if (h == 0) return 0;
    auto* p = static_cast<uint8_t*>(GlobalLock(h));
    std::memcpy(p, header, sizeof header);
    GlobalUnlock(h);
    return h;
}

}  // namespace zurozuv
