// The bit reader: takes entropy-coded bits most significant first straight
// from the input buffer, undoing byte stuffing (a data byte 0xFF is followed
// by a stuffed 0x00, which the reader overwrites with 0xFF and reads the data
// from). Any other marker inside the data ends decoding, except DNL (FF DC),
// whose code byte is read as data. The state is copied into a BitReader for
// the length of a block and written back when the block is complete.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "core/context.h"
#include "stream/stream.h"

namespace zurozuv {

struct BitReader {
    uint8_t* pos;   // the current byte; pos < end while a bit is taken
    uint8_t* end;
    uint8_t mask;   // next bit of *pos; 0: move to the next byte first
};

inline BitReader loadReader(const DecodeContext* ctx) { return {ctx->inPos, ctx->inEnd, ctx->bitMask}; }
inline void storeReader(DecodeContext* ctx, const BitReader& br) {
    ctx->inPos = br.pos;
    ctx->inEnd = br.end;
    ctx->bitMask = br.mask;
}

// A DNL marker inside the data: images whose height a DNL defines are not
// supported, so there is nothing to do.
inline void dnlMarkerSeen(DecodeContext*) {}

// Makes pos valid after it reached end, refilling; false after "Unexpected EOF".
inline bool refillReader(BitReader& br, DecodeContext* ctx) {
    while (br.pos >= br.end) {
        if (nextChunk(ctx) != 0) return false;
        br.pos = ctx->inPos;
        br.end = ctx->inEnd;
    }
    return true;
}

// The current byte has just been entered: deal with 0xFF.
inline bool enterByte(BitReader& br, DecodeContext* ctx) {
    if (*br.pos == 0xFF) {
        ++br.pos;
        if (br.pos >= br.end && !refillReader(br, ctx)) return false;
        uint8_t next = *br.pos;
        if (next == 0x00) {
            *br.pos = 0xFF;  // the data byte is read from the stuffed byte's place
        } else if (next == 0xDC) {
            dnlMarkerSeen(ctx);
        } else {
            reportError(ctx, ErrorCode::badMarker, next);
            return false;
        }
    }
    br.mask = 128;
    return true;
}

// Moves to the next byte; false after a report.
inline bool advanceByte(BitReader& br, DecodeContext* ctx) {
    ++br.pos;
    if (br.pos >= br.end && !refillReader(br, ctx)) return false;
    return enterByte(br, ctx);
}

// Start of a scan or restart interval: the byte at inPos is the first one,
// taken under the same stuffing rule before its first bit.
inline bool enterFirstByte(DecodeContext* ctx) {
    BitReader br = loadReader(ctx);
    if (br.pos >= br.end && !refillReader(br, ctx)) return false;
    if (!enterByte(br, ctx)) return false;
    storeReader(ctx, br);
    return true;
}

// One bit, 0 or 1, or -1 after a report. onBit sees every bit taken (the crop
// copies them to its output).
template <class OnBit>
inline int takeBit(BitReader& br, DecodeContext* ctx, OnBit&& onBit) {
    if (br.mask == 0 && !advanceByte(br, ctx)) return -1;
    int bit = (*br.pos & br.mask) != 0;
    br.mask = static_cast<uint8_t>(br.mask >> 1);
    onBit(bit);
    return bit;
}

struct NoBitSink {
    void operator()(int) const {}
};

// n additional bits as an unsigned value, or -1 after a report.
template <class OnBit>
inline int32_t receiveBits(BitReader& br, DecodeContext* ctx, int n, OnBit&& onBit) {
    int32_t v = 0;
    for (int i = 0; i < n; ++i) {
        int bit = takeBit(br, ctx, onBit);
        if (bit < 0) return -1;
        v = v << 1 | bit;
    }
    return v;
}

// The DECODE procedure of ITU-T T.81 (figure F.16) over the maxCode, minCode
// and valPtr rows of table t (0..3 DC, 4..7 AC). Returns the symbol, or -1
// after a report: "Corrupt Huffman data" when no code completes within 16
// bits or the completed code's index leaves the symbol list.
template <class OnBit>
inline int decodeHuffman(BitReader& br, DecodeContext* ctx, int t, OnBit&& onBit) {
    const auto& maxCode = ctx->maxCode[t];
    uint32_t code = 0;
    for (int length = 1; length <= 16; ++length) {
        int bit = takeBit(br, ctx, onBit);
        if (bit < 0) return -1;
        code = (code << 1) | static_cast<uint32_t>(bit);
        // Compared as signed 16-bit values, as the table rows are.
        if (static_cast<int16_t>(code) <= maxCode[length]) {
            // The index is 16-bit like the table rows: codes of one length may
            // straddle 0x8000.
            const int index = static_cast<int16_t>(ctx->valPtr[t][length] + static_cast<int16_t>(code) - ctx->minCode[t][length]);
            if (index < 0 || index >= ctx->huffTotal[t]) break;
            return static_cast<const uint8_t*>(ctx->huffValHandles[t])[index];
        }
    }
    reportError(ctx, ErrorCode::corruptHuffman);
    return -1;
}

// EXTEND of ITU-T T.81 (figure F.12), in 16 bits.
inline int16_t extendValue(int32_t v, int s) {
    if (s > 0 && v < (1 << (s - 1))) return static_cast<int16_t>(v - (1 << s) + 1);
    return static_cast<int16_t>(v);
}

// The fast cursor of the entropy decoder and of the crop's walk: a bit
// position in the input buffer, used while the bytes ahead are plain data.
constexpr int kMaxDcCategory = 15;
// A code and its additional bits take at most 16 + 15 bits.
constexpr uint32_t kFastBits = 32;

struct FastCursor {
    const uint8_t* buf;
    uint32_t p;         // bits taken, counted from the start of the buffer
    uint32_t p0;        // p when the cursor was made from a reader state
    uint32_t safeBits;  // bits below this lie in bytes the fast path may take
    uint64_t window;    // the next bits from p on, most significant first
    // The window holds the buffer's bits up to this position (p: none).
    // Taking bits moves only p, and the loops test p against this end
    // rather than counting the bits left down.
    uint32_t windowEnd;
};

inline FastCursor toFast(DecodeContext* ctx, const BitReader& br) {
    FastCursor f;
    f.buf = ctx->inBuf;
    const uint32_t taken = br.mask != 0 ? 7u - static_cast<uint32_t>(std::countr_zero(br.mask)) : 8u;
    f.p = static_cast<uint32_t>(br.pos - ctx->inBuf) * 8 + taken;
    f.p0 = f.p;
    // The bytes after the current one up to the next 0xFF are plain data.
    uint8_t* next = br.pos + 1;
    if (ctx->inSafeEnd == nullptr || ctx->inSafeEnd < next) {
        auto* ff = static_cast<uint8_t*>(std::memchr(next, 0xFF, static_cast<size_t>(br.end - next)));
        ctx->inSafeEnd = ff != nullptr ? ff : br.end;
    }
    f.safeBits = ctx->slowEntropy ? 0 : static_cast<uint32_t>(ctx->inSafeEnd - ctx->inBuf) * 8;
    f.window = 0;
    f.windowEnd = f.p;
    return f;
}

// The reader state the byte-by-byte reader would have: the byte of the last
// bit taken and the mask of its next bit (0 when that byte is used up).
inline BitReader toReader(const FastCursor& f, const BitReader& original) {
    if (f.p == f.p0) return original;
    const uint32_t byte = (f.p - 1) >> 3;
    const uint32_t taken = f.p - byte * 8;
    return {const_cast<uint8_t*>(f.buf) + byte, original.end, static_cast<uint8_t>(taken == 8 ? 0 : 0x80u >> taken)};
}

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

// Fills the window afresh, whatever it holds: at least 57 bits from f.p on.
inline void reloadWindow(FastCursor& f) {
    f.window = load64(f.buf + (f.p >> 3)) << (f.p & 7);
    f.windowEnd = (f.p & ~7u) + 64;
}

// Makes the window hold at least `bits` of the buffer's bits from f.p on.
inline void fillWindow(FastCursor& f, int bits) {
    if (f.p + static_cast<uint32_t>(bits) > f.windowEnd) reloadWindow(f);
}

// The code of table t at the top of window, whose first 16 bits must be the
// buffer's: its length, with its symbol in symbol, or 0 where decodeHuffman
// reports corrupt data (no code within 16 bits, or an index outside the
// symbol list). The 9-bit lookahead first, the length-by-length walk after.
inline int peekCode(const DecodeContext* ctx, int t, uint64_t window, int& symbol) {
    const uint16_t e = ctx->huffLookup[lookaheadSlot(t)][static_cast<size_t>(window >> (64 - kLookupBits))];
    if (e != kLookupLonger && e != kLookupCorrupt) [[likely]] {
        symbol = e & 255;
        return e >> 8;
    }
    if (e == kLookupCorrupt) return 0;
    for (int l = kLookupBits + 1; l <= 16; ++l) {
        const auto code = static_cast<int16_t>(static_cast<uint16_t>(window >> (64 - l)));
        if (code > ctx->maxCode[t][l]) continue;
        const int index = static_cast<int16_t>(ctx->valPtr[t][l] + code - ctx->minCode[t][l]);
        if (index < 0 || index >= ctx->huffTotal[t]) return 0;
        symbol = static_cast<const uint8_t*>(ctx->huffValHandles[t])[index];
        return l;
    }
    return 0;
}

}  // namespace zurozuv
