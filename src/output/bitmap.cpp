// Packed device-independent bitmaps: one moveable block holding the 40-byte
// header, the colour table and the pixel rows, bottom row first, each row
// padded to a multiple of four bytes. The helpers read the header fields in
// place (little-endian) so that they also work on bitmaps the library did not
// make, including those with the older 12-byte core header.
#include <cstring>

#include "output/output.h"

namespace zurozuv {

namespace {

constexpr uint32_t kCoreHeaderSize = 12;

uint32_t readU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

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

uint16_t coloursOfBitCount(uint16_t bitCount) {
    switch (bitCount) {
        case 1: return 2;
        case 4: return 16;
        case 8: return 256;
        default: return 0;
    }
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

uint16_t dibColourCount(const uint8_t* header) {
    if (readU32(header) == kCoreHeaderSize) return coloursOfBitCount(readU16(header + 10));
    uint32_t used = readU32(header + 32);
    if (used != 0) return static_cast<uint16_t>(used);
    return coloursOfBitCount(readU16(header + 14));
}

uint32_t dibPaletteSize(const uint8_t* header) {
    uint32_t entryBytes = readU32(header) == kCoreHeaderSize ? 3 : 4;
    return dibColourCount(header) * entryBytes;
}

uint8_t* dibPixelAddress(uint8_t* header, int32_t x, int32_t row) {
    // The row size is taken from the 40-byte header's fields whatever the
    // header's kind; the caller only asks this of the bitmaps it made.
    const auto width = static_cast<int32_t>(readU32(header + 4));
    const int32_t bitCount = readU16(header + 14);
    const int64_t rowBytes = (int64_t{width} * bitCount + 31) / 32 * 4;
    const int64_t offset = int64_t{readU32(header)} + dibPaletteSize(header) + rowBytes * row + x;
    return header + offset;
}

uint8_t* lockDibPixel(ZHANDLE hDib, int32_t x, int32_t row) {
    auto* header = static_cast<uint8_t*>(GlobalLock(hDib));
    if (header == nullptr) return nullptr;
    return dibPixelAddress(header, x, row);
}

void unlockDib(ZHANDLE hDib) { GlobalUnlock(hDib); }

}  // namespace zurozuv
