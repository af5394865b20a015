// Re-encoding of the entropy-coded data of a crop. The scan is read MCU by
// MCU; an MCU outside the kept area is read and dropped, and the Huffman codes
// and additional bits of a kept MCU are copied to the output bit for bit as
// the reader takes them, so no coefficient is ever decoded. The output keeps
// the input's Huffman tables and has no restart markers, so only the DC
// differences need care: the input predicts each block's DC from the last
// block read, the output from the last block written. Where the two differ --
// the first kept MCU after a dropped one, and the first after an input
// restart -- the MCU's DC differences are re-based on the output's own
// predictors and coded anew with the input's DC table. Once the lowest kept
// block row is done the rest of the scan is left unread.
#include <bit>
#include <cstring>

#include "crop/crop.h"
#include "crop/crop_internal.h"
#include "entropy/bit_reader.h"
#include "stream/stream.h"

namespace zurozuv {

namespace {

// The bit writer works in the output buffer itself: pos is the byte that
// receives bits, mask the next bit of it (128: none written yet, 0: full).
// Like the reader it lives in locals for the length of a block.
struct BitWriter {
    uint8_t* pos;
    uint8_t mask;
};

inline BitWriter loadWriter(const DecodeContext* ctx) { return {ctx->outPos, ctx->outBitMask}; }
inline void storeWriter(DecodeContext* ctx, const BitWriter& w) {
    ctx->outPos = w.pos;
    ctx->outBitMask = w.mask;
}

// Moves to the next byte of the buffer, emptying it when it is full, and
// clears that byte.
inline void stepWriter(BitWriter& w, DecodeContext* ctx) {
    if (++w.pos == ctx->outEnd) {
        flushOutput(ctx);  // a failed write shows in errorCode
        w.pos = ctx->outPos;
    }
    *w.pos = 0;
}

inline void writeBit(BitWriter& w, DecodeContext* ctx, int bit) {
    if (w.mask == 0) {
        uint8_t t = *w.pos;
        stepWriter(w, ctx);
        // A completed 0xFF is followed by a stuffed zero; the bits go after it.
        if (t == 0xFF) stepWriter(w, ctx);
        w.mask = 128;
    }
    // The buffer is never cleared after a flush: the first byte of a scan's
    // data, which the writer has not stepped to, may hold a stale byte.
    if (w.mask == 128) *w.pos = 0;
    if (bit != 0) *w.pos = static_cast<uint8_t>(*w.pos | w.mask);
    w.mask = static_cast<uint8_t>(w.mask >> 1);
}

// The AC codes and additional bits of one block, each bit passed to onBit.
// k <= 63 wherever a coefficient is placed: a run that would carry it further
// is corrupt data, while a ZRL may carry k to 64 and beyond, ending the block.
template <class OnBit>
inline bool walkAc(BitReader& br, DecodeContext* ctx, int table, OnBit&& onBit) {
    int k = 1;
    while (k < 64) {
        int rs = decodeHuffman(br, ctx, table, onBit);
        if (rs < 0) return false;
        int r = rs >> 4;
        int s = rs & 15;
        if (s == 0) {
            if (r != 15) break;  // EOB
            k += 16;
            continue;
        }
        k += r;
        if (k >= 64) {
            reportError(ctx, ErrorCode::corruptHuffman);
            return false;
        }
        if (receiveBits(br, ctx, s, onBit) < 0) return false;
        ++k;
    }
    return true;
}

// The DC difference: its symbol (the bit count) and its additional bits.
template <class OnBit>
inline bool readDc(BitReader& br, DecodeContext* ctx, int table, OnBit&& onBit, int16_t* diff) {
    int s = decodeHuffman(br, ctx, table, onBit);
    if (s < 0) return false;
    if (s > 15) {
        reportError(ctx, ErrorCode::corruptHuffman);
        return false;
    }
    int32_t v = receiveBits(br, ctx, s, onBit);
    if (v < 0) return false;
    *diff = extendValue(v, s);
    return true;
}

// Codes DC difference d with DC table t: the first code of d's category in
// the table's symbol list, then the additional bits of T.81 (the low j bits
// of d, or of d - 1 when d is negative). Category 16 is never coded: no
// reader takes more than 15 additional bits.
bool writeDcDifference(BitWriter& w, DecodeContext* ctx, int t, int16_t d) {
    const int j = dcCategory(d);
    const auto* symbols = static_cast<const uint8_t*>(ctx->huffValHandles[t]);
    const auto* sizes = static_cast<const uint16_t*>(ctx->huffSizeHandles[t]);
    const auto* codes = static_cast<const uint16_t*>(ctx->huffCodeHandles[t]);
    int found = -1;
    if (j <= 15 && symbols != nullptr && sizes != nullptr && codes != nullptr) {
        for (int index = 0; index < ctx->huffTotal[t]; ++index) {
            if (symbols[index] == j) {
                found = index;
                break;
            }
        }
    }
    if (found < 0) {
        reportError(ctx, ErrorCode::dcNoCode);
        return false;
    }
    const int length = sizes[found] & 0xFF;
    const uint32_t code = codes[found];
    for (int b = length - 1; b >= 0; --b) writeBit(w, ctx, static_cast<int>((code >> b) & 1u));
    if (d != 0) {
        const int32_t v = d > 0 ? d : static_cast<int32_t>(d) - 1;
        for (int b = j - 1; b >= 0; --b) writeBit(w, ctx, static_cast<int>((v >> b) & 1));
    }
    return true;
}

float percentOf(int32_t done, int32_t total) {
    return static_cast<float>(done) * 100.0f / static_cast<float>(total);
}

}  // namespace

void putBit(DecodeContext* ctx, int bit) {
    BitWriter w = loadWriter(ctx);
    writeBit(w, ctx, bit);
    storeWriter(ctx, w);
}

bool reencodeBlock(DecodeContext* ctx, int a, int i, uint8_t action) {
    BitReader br = loadReader(ctx);
    BitWriter w = loadWriter(ctx);
    auto copyBit = [&w, ctx](int bit) { writeBit(w, ctx, bit); };
    const int dcTable = ctx->scanDcTable[i];
    const int acTable = 4 + ctx->scanAcTable[i];

    int16_t diff = 0;
    if (!(action == 1 ? readDc(br, ctx, dcTable, copyBit, &diff) : readDc(br, ctx, dcTable, NoBitSink{}, &diff))) {
        return false;
    }
    const auto pred = static_cast<int16_t>(ctx->dcPred[a] + diff);
    ctx->dcPred[a] = pred;
    if (action == 2 && !writeDcDifference(w, ctx, dcTable, static_cast<int16_t>(pred - ctx->cropDcPred[a]))) {
        return false;
    }
    if (action != 0) ctx->cropDcPred[a] = pred;

    if (!(action == 0 ? walkAc(br, ctx, acTable, NoBitSink{}) : walkAc(br, ctx, acTable, copyBit))) return false;
    storeReader(ctx, br);
    storeWriter(ctx, w);
    return true;
}

void cropMcu(DecodeContext* ctx) {
    if (ctx->outX < ctx->cropLeft || ctx->outX > ctx->cropRight || ctx->outY > ctx->cropTop) {
        ctx->cropAction = 0;
    } else if (ctx->cropAction == 0 || ctx->dcRebasePending != 0) {
        ctx->cropAction = 2;
        ctx->dcRebasePending = 0;
    } else {
        ctx->cropAction = 1;
    }
    for (int i = 0; i < ctx->scanCount; ++i) {
        const int a = ctx->scanComponent[i];
        for (int b = 0; b < ctx->componentBlocks[a]; ++b) {
            if (!reencodeBlock(ctx, a, i, ctx->cropAction)) return;
        }
    }
}

// The crop's walk. Where the next bytes of the buffer are plain data, codes
// are parsed from a 64-bit window with the 9-bit lookahead of the DC and AC
// tables, and the bits of kept blocks are not handled one by one: the walk
// notes where a run of copied bits starts and copies the run in 56-bit
// pieces when something else has to be written, when the reader falls back
// to the byte-by-byte path, or before the run could reach the end of the
// output buffer. Everything the byte-by-byte path could meet (stuffed bytes,
// markers, refills, corrupt codes, the end of the input) is left to the
// reencodeBlock steps above, run code by code, so that every report, refill
// and flush happens exactly where the bit-by-bit walk has it.
namespace {

constexpr int kMaxDcCategory = 15;
// A code and its additional bits take at most 16 + 15 bits.
constexpr uint32_t kFastBits = 32;

struct FastCursor {
    const uint8_t* buf;
    uint32_t p;         // bits taken, counted from the start of the buffer
    uint32_t p0;        // p when the cursor was made from a reader state
    uint32_t safeBits;  // bits below this lie in bytes the fast path may take
};

inline FastCursor toFast(DecodeContext* ctx, const BitReader& br) {
    FastCursor f;
    f.buf = ctx->inBuf;
    const uint32_t taken = br.mask != 0 ? 7u - static_cast<uint32_t>(std::countr_zero(br.mask)) : 8u;
    f.p = static_cast<uint32_t>(br.pos - ctx->inBuf) * 8 + taken;
    f.p0 = f.p;
    uint8_t* next = br.pos + 1;
    if (ctx->inSafeEnd == nullptr || ctx->inSafeEnd < next) {
        auto* ff = static_cast<uint8_t*>(std::memchr(next, 0xFF, static_cast<size_t>(br.end - next)));
        ctx->inSafeEnd = ff != nullptr ? ff : br.end;
    }
    f.safeBits = ctx->slowEntropy ? 0 : static_cast<uint32_t>(ctx->inSafeEnd - ctx->inBuf) * 8;
    return f;
}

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

// The bit writer with its bits in a register: the low `bits` bits of acc
// are those not yet stored, the first eight of them belonging to the byte at
// pos. A byte is stored only once a bit after it arrives, which is when the
// bit-by-bit writer steps past it; so flushes come at the same bits.
struct FastWriter {
    uint8_t* pos;
    uint64_t acc;
    int bits;
};

inline FastWriter loadFastWriter(const DecodeContext* ctx) {
    const uint8_t mask = ctx->outBitMask;
    const int bits = mask == 0 ? 8 : 7 - std::countr_zero(mask);
    return {ctx->outPos, bits != 0 ? static_cast<uint64_t>(*ctx->outPos >> (8 - bits)) : 0u, bits};
}

inline void storeFastWriter(DecodeContext* ctx, const FastWriter& w) {
    ctx->outPos = w.pos;
    if (w.bits == 0) {
        ctx->outBitMask = 128;
        return;
    }
    *w.pos = static_cast<uint8_t>(w.acc << (8 - w.bits));
    ctx->outBitMask = static_cast<uint8_t>(w.bits == 8 ? 0 : 0x80u >> w.bits);
}

inline void emitByte(FastWriter& w, DecodeContext* ctx, uint8_t b) {
    *w.pos = b;
    if (++w.pos == ctx->outEnd) {
        flushOutput(ctx);  // a failed write shows in errorCode
        w.pos = ctx->outPos;
    }
    if (b == 0xFF) {
        *w.pos = 0;
        if (++w.pos == ctx->outEnd) {
            flushOutput(ctx);
            w.pos = ctx->outPos;
        }
    }
}

// Appends the low n bits of v, n <= 56.
inline void putBits(FastWriter& w, DecodeContext* ctx, uint64_t v, int n) {
    w.acc = (w.acc << n) | v;
    w.bits += n;
    while (w.bits > 8) {
        w.bits -= 8;
        emitByte(w, ctx, static_cast<uint8_t>(w.acc >> w.bits));
    }
}

struct Walk {
    BitReader br;
    FastCursor f;
    FastWriter w;
    uint32_t runStart;  // first bit of the run of copied bits
    bool copying;       // bits from runStart to f.p are to be copied
};

// Copies the run of bits taken since runStart; they lie in plain data bytes
// of the buffer (the current byte may be a data 0xFF made from a stuffed pair).
inline void copyRun(Walk& k, DecodeContext* ctx) {
    uint32_t s = k.runStart;
    const uint32_t e = k.f.p;
    while (e - s >= 56) {
        putBits(k.w, ctx, (load64(k.f.buf + (s >> 3)) << (s & 7)) >> 8, 56);
        s += 56;
    }
    if (e != s) {
        const int n = static_cast<int>(e - s);
        putBits(k.w, ctx, (load64(k.f.buf + (s >> 3)) << (s & 7)) >> (64 - n), n);
    }
    k.runStart = e;
}

inline void endRun(Walk& k, DecodeContext* ctx) {
    if (k.copying) copyRun(k, ctx);
    k.copying = false;
}

inline void startRun(Walk& k) {
    if (!k.copying) {
        k.runStart = k.f.p;
        k.copying = true;
    }
}

// One code of table t with its additional bits, copied when k.copying. For
// AC codes, pos is the coefficient position. False after a report.
template <bool isDc>
inline bool readCode(Walk& k, DecodeContext* ctx, int t, int pos, int& symbol, int32_t& value) {
    FastCursor& f = k.f;
    if (f.p + kFastBits <= f.safeBits) [[likely]] {
        const uint64_t window = load64(f.buf + (f.p >> 3)) << (f.p & 7);
        const uint16_t e = ctx->huffLookup[t][window >> (64 - kLookupBits)];
        int length = 0;
        if (e != kLookupLonger && e != kLookupCorrupt) [[likely]] {
            length = e >> 8;
            symbol = e & 255;
        } else if (e == kLookupLonger) {
            for (int l = kLookupBits + 1; l <= 16; ++l) {
                auto code = static_cast<int16_t>(static_cast<uint16_t>(window >> (64 - l)));
                if (code <= ctx->maxCode[t][l]) {
                    const int index = static_cast<int16_t>(ctx->valPtr[t][l] + code - ctx->minCode[t][l]);
                    if (index >= 0 && index < ctx->huffTotal[t]) {
                        symbol = static_cast<const uint8_t*>(ctx->huffValHandles[t])[index];
                        length = l;
                    }
                    break;
                }
            }
        }
        if (length != 0) {
            const int s = isDc ? symbol : (symbol & 15);
            if (!((isDc && s > kMaxDcCategory) || (!isDc && s != 0 && pos + (symbol >> 4) > 63))) [[likely]] {
                const uint64_t w = window << length;
                value = s != 0 ? static_cast<int32_t>(w >> (64 - s)) : 0;
                f.p += static_cast<uint32_t>(length + s);
                return true;
            }
        }
        // A corrupt code: the byte-by-byte path reports it, having copied
        // what the bit-by-bit walk copies before it.
    }

    const bool copy = k.copying;
    if (copy) copyRun(k, ctx);
    storeFastWriter(ctx, k.w);
    k.br = toReader(f, k.br);
    BitWriter bw = loadWriter(ctx);
    auto copyBit = [&bw, ctx](int bit) { writeBit(bw, ctx, bit); };
    symbol = copy ? decodeHuffman(k.br, ctx, t, copyBit) : decodeHuffman(k.br, ctx, t, NoBitSink{});
    if (symbol < 0) return false;
    const int s = isDc ? symbol : (symbol & 15);
    if ((isDc && s > kMaxDcCategory) || (!isDc && s != 0 && pos + (symbol >> 4) > 63)) {
        reportError(ctx, ErrorCode::corruptHuffman);
        return false;
    }
    value = copy ? receiveBits(k.br, ctx, s, copyBit) : receiveBits(k.br, ctx, s, NoBitSink{});
    if (value < 0) return false;
    storeWriter(ctx, bw);
    k.w = loadFastWriter(ctx);
    f = toFast(ctx, k.br);
    k.runStart = f.p;
    return true;
}

// The DC difference d coded anew with DC table t, as writeDcDifference does.
bool putDcDifference(Walk& k, DecodeContext* ctx, int t, int16_t d) {
    const int j = dcCategory(d);
    const auto* symbols = static_cast<const uint8_t*>(ctx->huffValHandles[t]);
    const auto* sizes = static_cast<const uint16_t*>(ctx->huffSizeHandles[t]);
    const auto* codes = static_cast<const uint16_t*>(ctx->huffCodeHandles[t]);
    int found = -1;
    if (j <= 15 && symbols != nullptr && sizes != nullptr && codes != nullptr) {
        for (int index = 0; index < ctx->huffTotal[t]; ++index) {
            if (symbols[index] == j) {
                found = index;
                break;
            }
        }
    }
    if (found < 0) {
        reportError(ctx, ErrorCode::dcNoCode);
        return false;
    }
    const int length = sizes[found] & 0xFF;
    // Codes longer than 16 bits cannot be in a table; the mask keeps the
    // length the bit-by-bit writer takes.
    putBits(k.w, ctx, codes[found] & ((1u << length) - 1u), length);
    if (d != 0) {
        const int32_t v = d > 0 ? d : static_cast<int32_t>(d) - 1;
        putBits(k.w, ctx, static_cast<uint32_t>(v) & ((1u << j) - 1u), j);
    }
    return true;
}

inline bool walkBlock(Walk& k, DecodeContext* ctx, int a, int i, uint8_t action) {
    const int dcTable = ctx->scanDcTable[i];
    const int acTable = 4 + ctx->scanAcTable[i];
    if (action == 1) {
        startRun(k);
    } else {
        endRun(k, ctx);
    }
    int symbol;
    int32_t value;
    if (!readCode<true>(k, ctx, dcTable, 0, symbol, value)) return false;
    const auto pred = static_cast<int16_t>(ctx->dcPred[a] + extendValue(value, symbol));
    ctx->dcPred[a] = pred;
    if (action == 2) {
        if (!putDcDifference(k, ctx, dcTable, static_cast<int16_t>(pred - ctx->cropDcPred[a]))) return false;
        startRun(k);
    }
    if (action != 0) ctx->cropDcPred[a] = pred;

    for (int pos = 1; pos < 64;) {
        if (!readCode<false>(k, ctx, acTable, pos, symbol, value)) return false;
        const int r = symbol >> 4;
        if ((symbol & 15) == 0) {
            if (r != 15) break;  // EOB
            pos += 16;
            continue;
        }
        pos += r + 1;
    }
    return true;
}

void walkMcu(Walk& k, DecodeContext* ctx) {
    if (ctx->outX < ctx->cropLeft || ctx->outX > ctx->cropRight || ctx->outY > ctx->cropTop) {
        ctx->cropAction = 0;
    } else if (ctx->cropAction == 0 || ctx->dcRebasePending != 0) {
        ctx->cropAction = 2;
        ctx->dcRebasePending = 0;
    } else {
        ctx->cropAction = 1;
    }
    for (int i = 0; i < ctx->scanCount; ++i) {
        const int a = ctx->scanComponent[i];
        for (int b = 0; b < ctx->componentBlocks[a]; ++b) {
            if (!walkBlock(k, ctx, a, i, ctx->cropAction)) return;
        }
    }
}

// Writes the run out while its bits could still reach the end of the output
// buffer: a flush must not come later than the MCU in which the bit-by-bit
// writer makes it. Stuffing can at most double the bytes.
inline void boundRun(Walk& k, DecodeContext* ctx) {
    if (!k.copying) return;
    const uint32_t pending = k.f.p - k.runStart + 8;
    if (static_cast<uint32_t>(ctx->outEnd - k.w.pos) <= pending / 4 + 4) copyRun(k, ctx);
}

inline void leaveWalk(Walk& k, DecodeContext* ctx) {
    endRun(k, ctx);
    storeFastWriter(ctx, k.w);
    storeReader(ctx, toReader(k.f, k.br));
}

}  // namespace

int runCropMcus(DecodeContext* ctx, uint32_t count) {
    const bool twoWide = ctx->samplingMode == SamplingMode::h2v1 || ctx->samplingMode == SamplingMode::h2v2;
    const int32_t mcuWide = twoWide ? 2 : 1;
    const int32_t mcuHigh = ctx->samplingMode == SamplingMode::h2v2 ? 2 : 1;
    Walk k;
    k.br = loadReader(ctx);
    k.f = toFast(ctx, k.br);
    k.w = loadFastWriter(ctx);
    k.runStart = k.f.p;
    k.copying = false;
    for (uint32_t n = 0; n < count; ++n) {
        // An abort asked for in a progress report is noticed here, after the
        // next MCU.
        walkMcu(k, ctx);
        if (failed(ctx)) {
            // The reader and writer states of a failed block are not kept.
            return -1;
        }
        boundRun(k, ctx);
        if (failed(ctx)) return -1;
        ctx->outX += mcuWide;
        if (ctx->outX < ctx->blocksWide) continue;

        ctx->outX = 0;
        ctx->outY -= mcuHigh;
        if (ctx->outY < static_cast<int32_t>(ctx->cropBottom)) {
            leaveWalk(k, ctx);
            ctx->finished = true;
            // The reader may stand on a data 0xFF it made from a stuffed pair;
            // the search for the next marker must not pair it with the data
            // byte after it.
            if (*ctx->inPos == 0xFF) ++ctx->inPos;
            return 0;
        }
        const int32_t done = static_cast<int32_t>(ctx->blocksHigh) - ctx->outY - 1;
        if (done % 8 == 0 && ctx->statusProc != nullptr) {
            endRun(k, ctx);
            sendProgress(ctx, ZPHASE_DECODE, static_cast<uint32_t>(static_cast<int32_t>(percentOf(done, ctx->blocksHigh))));
        }
    }
    leaveWalk(k, ctx);
    return 0;
}

}  // namespace zurozuv
