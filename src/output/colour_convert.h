// The per-pixel colour conversion, shared by the colour output routines.
//
// The conversion works in fixed point with six fraction bits: a channel is
// ((y + 128) << 6) + term, shifted right by 6 (floor), then limited to 0..255.
// Since (y + 128) << 6 is a multiple of 64 the shift can be applied to the
// chroma term alone, so each chroma sample yields three small offsets that
// every luma sample it covers only has to add. The arithmetic is done in int:
// inside the nominal sample range it equals 16-bit sums limited to 0..255
// exactly, and for damaged data far outside it the channel is still just the
// value limited to 0..255.
#pragma once

#include <cstdint>

namespace zurozuv {

struct ChromaTerms {
    int blue;   // floor(113 cb / 64)
    int green;  // floor((-21 cb - 46 cr) / 64)
    int red;    // floor(90 cr / 64)
};

inline ChromaTerms chromaTerms(int cb, int cr) {
    return ChromaTerms{(113 * cb) >> 6, (-21 * cb - 46 * cr) >> 6, (90 * cr) >> 6};
}

// The channel limited to a byte.
inline uint8_t limitChannel(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Stores the blue, green, red triple of luma y under the chroma terms t.
inline void storeBgr(uint8_t* out, int y, ChromaTerms t) {
    const int level = y + 128;
    out[0] = limitChannel(level + t.blue);
    out[1] = limitChannel(level + t.green);
    out[2] = limitChannel(level + t.red);
}

}  // namespace zurozuv
