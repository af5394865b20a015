// Re-encoding of the entropy-coded data of a crop. The scan is read MCU by
// MCU; an MCU outside the kept area is read and dropped, and the Huffman codes
// and additional bits of a kept MCU are copied to the output exactly as the
// reader takes them, so no coefficient is ever decoded. The output keeps
// the input's Huffman tables and has no restart markers, so only the DC
// differences need care: the input predicts each block's DC from the last
// block read, the output from the last block written. Where the two differ --
// the first kept MCU after a dropped one, and the first after an input
// restart -- the MCU's DC differences are re-based on the output's own
// predictors and coded anew with the input's DC table. Once the lowest kept
// block row is done the rest of the scan is left unread.

#include <atomic>
#include <bit>
#include <cstring>
#include <new>
#include <algorithm>
#include <array>

#include "crop/crop.h"
#include "crop/crop_internal.h"
#include "core/workers.h"
#include "entropy/bit_reader.h"
#include "entropy/entropy.h"
#include "entropy/walk.h"
#include "platform/host.h"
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

// How DC difference d is coded with DC table t: the first code of d's
// category j in the table's symbol list, then the additional bits of T.81
// (the low j bits of d, or of d - 1 when d is negative). Category 16 is never
// coded: no reader takes more than 15 additional bits. False after "no code"
// is reported.
struct DcCode {
    uint32_t code;
    int length;
    uint32_t bits;
    int category;
};

bool dcCodeOf(DecodeContext* ctx, int t, int16_t d, DcCode& out) {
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
    const int32_t v = d > 0 ? d : static_cast<int32_t>(d) - 1;
    out = {codes[found], sizes[found] & 0xFF, d != 0 ? static_cast<uint32_t>(v) & ((1u << j) - 1u) : 0u, d != 0 ? j : 0};
    return true;
}

bool writeDcDifference(BitWriter& w, DecodeContext* ctx, int t, int16_t d) {
    DcCode c;
    if (!dcCodeOf(ctx, t, d, c)) return false;
    for (int b = c.length - 1; b >= 0; --b) writeBit(w, ctx, static_cast<int>((c.code >> b) & 1u));
    for (int b = c.category - 1; b >= 0; --b) writeBit(w, ctx, static_cast<int>((c.bits >> b) & 1u));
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

bool reencodeBlock(DecodeContext* ctx, int a, int i, CropBlock action) {
    BitReader br = loadReader(ctx);
    BitWriter w = loadWriter(ctx);
    auto copyBit = [&w, ctx](int bit) { writeBit(w, ctx, bit); };
    const int dcTable = ctx->scanDcTable[i];
    const int acTable = 4 + ctx->scanAcTable[i];

    int16_t diff = 0;
    if (!(action == CropBlock::copy ? readDc(br, ctx, dcTable, copyBit, &diff) : readDc(br, ctx, dcTable, NoBitSink{}, &diff))) {
        return false;
    }
    const auto pred = static_cast<int16_t>(ctx->dcPred[a] + diff);
    ctx->dcPred[a] = pred;
    if (action == CropBlock::rebaseDc && !writeDcDifference(w, ctx, dcTable, static_cast<int16_t>(pred - ctx->cropDcPred[a]))) {
        return false;
    }
    if (action != CropBlock::drop) ctx->cropDcPred[a] = pred;

    if (!(action == CropBlock::drop ? walkAc(br, ctx, acTable, NoBitSink{}) : walkAc(br, ctx, acTable, copyBit))) return false;
    storeReader(ctx, br);
    storeWriter(ctx, w);
    return true;
}

void cropMcu(DecodeContext* ctx) {
    if (ctx->outX < ctx->keptLeft || ctx->outX > ctx->keptRight || ctx->outY > ctx->keptTop) {
        ctx->cropAction = CropBlock::drop;
    } else if (ctx->cropAction == CropBlock::drop || ctx->dcRebase != DcRebase::none) {
        ctx->cropAction = CropBlock::rebaseDc;
        ctx->dcRebase = DcRebase::none;
    } else {
        ctx->cropAction = CropBlock::copy;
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
    if (w.bits > 16 && ctx->outEnd - w.pos > 8) {
        // The bytes that are complete with a bit after them, stored at once
        // when none of them is 0xFF and none reaches the buffer's end.
        const int count = (w.bits - 1) >> 3;
        const int rest = w.bits - 8 * count;
        const uint64_t bytes = (w.acc >> rest) << (64 - 8 * count);
        const uint64_t inverted = ~bytes;
        const uint64_t ffs = (inverted - 0x0101010101010101u) & ~inverted & 0x8080808080808080u;
        if ((ffs >> (64 - 8 * count)) == 0 && ctx->outEnd - w.pos > count) {
            const uint64_t stored = __builtin_bswap64(bytes);
            std::memcpy(w.pos, &stored, 8);
            w.pos += count;
            w.bits = rest;
            return;
        }
    }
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
    // A run of bits parsed ahead (see below), in the unstuffed copy.
    const uint8_t* aheadBuf;
    uint32_t aheadStart;
    uint32_t aheadEnd;
    bool aheadCopying;
    bool readerStale;  // br moved by the work done ahead; f is to be made anew
    // MCUs parsed ahead whose DC values have not yet been stored in dcPred
    // and in cropDcPred (kUnset: none): only the last of each counts.
    uint32_t predMcu;
    uint32_t keptMcu;
};

constexpr uint32_t kUnset = UINT32_MAX;


// Copies the run of bits taken since runStart; they lie in plain data bytes
// of the buffer (the current byte may be a data 0xFF made from a stuffed pair).
inline void copyBits(FastWriter& w, DecodeContext* ctx, const uint8_t* buf, uint32_t s, uint32_t e) {
    while (e - s >= 56) {
        putBits(w, ctx, (load64(buf + (s >> 3)) << (s & 7)) >> 8, 56);
        s += 56;
    }
    if (e != s) {
        const int n = static_cast<int>(e - s);
        putBits(w, ctx, (load64(buf + (s >> 3)) << (s & 7)) >> (64 - n), n);
    }
}

inline void copyRun(Walk& k, DecodeContext* ctx) {
    copyBits(k.w, ctx, k.f.buf, k.runStart, k.f.p);
    k.runStart = k.f.p;
}

inline void endAheadRun(Walk& k, DecodeContext* ctx) {
    if (k.aheadCopying) copyBits(k.w, ctx, k.aheadBuf, k.aheadStart, k.aheadEnd);
    k.aheadCopying = false;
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
        const int length = peekCode(ctx, t, window, symbol);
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
    DcCode c;
    if (!dcCodeOf(ctx, t, d, c)) return false;
    // Codes longer than 16 bits cannot be in a table; the mask keeps the
    // length the bit-by-bit writer takes.
    putBits(k.w, ctx, c.code & ((1u << c.length) - 1u), c.length);
    if (c.category != 0) putBits(k.w, ctx, c.bits, c.category);
    return true;
}

inline bool walkBlock(Walk& k, DecodeContext* ctx, int a, int i, CropBlock action) {
    const int dcTable = ctx->scanDcTable[i];
    const int acTable = 4 + ctx->scanAcTable[i];
    if (action == CropBlock::copy) {
        startRun(k);
    } else {
        endRun(k, ctx);
    }
    int symbol;
    int32_t value;
    if (!readCode<true>(k, ctx, dcTable, 0, symbol, value)) return false;
    const auto pred = static_cast<int16_t>(ctx->dcPred[a] + extendValue(value, symbol));
    ctx->dcPred[a] = pred;
    if (action == CropBlock::rebaseDc) {
        if (!putDcDifference(k, ctx, dcTable, static_cast<int16_t>(pred - ctx->cropDcPred[a]))) return false;
        startRun(k);
    }
    if (action != CropBlock::drop) ctx->cropDcPred[a] = pred;

    // Several codes at a time from the skip lookahead where the position
    // allows, the common codes of up to nine bits in registers; the rest,
    // and whatever needs a report, through readCode.
    uint32_t p = k.f.p;
    const uint16_t* lookup = ctx->huffLookup[lookaheadSlot(acTable)].data();
    // Made for the scan's tables at its start (runCropMcus).
    const uint32_t* skip = skipTable(ctx, acTable);
    uint64_t window = 0;
    int available = 0;  // bits of window that are the buffer's, from p on
    for (int pos = 1; pos < 64;) {
        if (p + kFastBits <= k.f.safeBits) [[likely]] {
            if (available < static_cast<int>(kFastBits)) {
                window = load64(k.f.buf + (p >> 3)) << (p & 7);
                available = 64 - static_cast<int>(p & 7);
            }
            if (skip != nullptr) {
                const uint32_t many = skip[window >> (64 - kSkipBits)];
                if (skipTakes(many, pos)) [[likely]] {
                    const int used = skipBits(many);
                    p += static_cast<uint32_t>(used);
                    window <<= used;
                    available -= used;
                    pos += skipSteps(many);
                    continue;
                }
            }
            const uint16_t e = lookup[window >> (64 - kLookupBits)];
            if (e != kLookupLonger && e != kLookupCorrupt) [[likely]] {
                const int rs = e & 255;
                const int s = rs & 15;
                const int r = rs >> 4;
                if (s == 0) {
                    const int used = e >> 8;
                    p += static_cast<uint32_t>(used);
                    if (r != 15) break;  // EOB
                    window <<= used;
                    available -= used;
                    pos += 16;
                    continue;
                }
                if (pos + r <= 63) [[likely]] {
                    const int used = (e >> 8) + s;
                    p += static_cast<uint32_t>(used);
                    window <<= used;
                    available -= used;
                    pos += r + 1;
                    continue;
                }
            }
        }
        available = 0;
        k.f.p = p;
        if (!readCode<false>(k, ctx, acTable, pos, symbol, value)) return false;
        p = k.f.p;
        const int r = symbol >> 4;
        if ((symbol & 15) == 0) {
            if (r != 15) break;  // EOB
            pos += 16;
            continue;
        }
        pos += r + 1;
    }
    k.f.p = p;
    return true;
}

void walkMcu(Walk& k, DecodeContext* ctx) {
    if (ctx->outX < ctx->keptLeft || ctx->outX > ctx->keptRight || ctx->outY > ctx->keptTop) {
        ctx->cropAction = CropBlock::drop;
    } else if (ctx->cropAction == CropBlock::drop || ctx->dcRebase != DcRebase::none) {
        ctx->cropAction = CropBlock::rebaseDc;
        ctx->dcRebase = DcRebase::none;
    } else {
        ctx->cropAction = CropBlock::copy;
    }
    for (int i = 0; i < ctx->scanCount; ++i) {
        const int a = ctx->scanComponent[i];
        for (int b = 0; b < ctx->componentBlocks[a]; ++b) {
            if (!walkBlock(k, ctx, a, i, ctx->cropAction)) return;
        }
    }
}

// Writes the runs out while their bits could still reach the end of the
// output buffer: a flush must not come later than the MCU in which the
// bit-by-bit writer makes it. Stuffing can at most double the bytes.
inline bool mayReachEnd(const Walk& k, const DecodeContext* ctx, uint32_t bits) {
    return static_cast<uint32_t>(ctx->outEnd - k.w.pos) <= (bits + 8) / 4 + 4;
}

inline void boundRuns(Walk& k, DecodeContext* ctx) {
    if (k.copying && mayReachEnd(k, ctx, k.f.p - k.runStart)) copyRun(k, ctx);
    if (k.aheadCopying && mayReachEnd(k, ctx, k.aheadEnd - k.aheadStart)) {
        copyBits(k.w, ctx, k.aheadBuf, k.aheadStart, k.aheadEnd);
        k.aheadStart = k.aheadEnd;
    }
}

inline void freshReader(Walk& k, DecodeContext* ctx) {
    if (!k.readerStale) return;
    k.f = toFast(ctx, k.br);
    k.runStart = k.f.p;
    k.readerStale = false;
}

inline void leaveWalk(Walk& k, DecodeContext* ctx) {
    endRun(k, ctx);
    endAheadRun(k, ctx);
    storeFastWriter(ctx, k.w);
    freshReader(k, ctx);
    storeReader(ctx, toReader(k.f, k.br));
}

// ---------------------------------------------------------------------------
// Parsing ahead. Each restart interval starts on a byte of its own with the
// DC predictors at 0, so the intervals of a large scan can be parsed on the
// worker pool while the calling thread writes the output. The workers read a
// private copy of the rest of the input (the calling thread makes it, reading
// the file at an offset, which leaves the input's own reads as they were) and
// note, for every block, where its bits lie in an unstuffed copy of the data
// and its DC value, and for every MCU where the reader stands after it. They
// report nothing and allocate nothing. The calling thread still runs the MCU
// loop MCU by MCU: it uses a parsed MCU only when the reader of the bit-by-bit
// walk stands exactly where the worker started that interval and the MCU's
// bytes all lie in the input buffer as it is; everything else -- a refill, an
// error, data the workers stopped at, an interval found elsewhere -- goes
// through the walk above, so that reads, reports and flushes stay where they
// were.

constexpr uint64_t kAheadMinPixels = 1u << 20;
constexpr uint32_t kAheadMinIntervals = 4;
constexpr uint32_t kPadding = 16;

struct AheadBlock {
    uint32_t start;  // bits, in the unstuffed copy
    uint32_t dcEnd;
    int16_t pred;
};

struct AheadMcu {
    uint32_t endBit;
    uint32_t endOff;  // the reader's byte after the MCU, in the copy of the input
    uint8_t endMask;
    uint8_t endStuffed;  // that byte is a stuffed zero the reader makes 0xFF
};

struct AheadInterval {
    uint32_t startOff;  // the reader's byte once the first byte is entered
    uint32_t dataEnd;   // the next marker, or the copy's end
    uint32_t firstMcu;
    uint32_t mcus;
    uint32_t unstuffedAt;
    uint32_t valid;  // MCUs parsed; written before done
    uint8_t firstByte;
    std::atomic<uint32_t> done;
};

struct CropAhead {
    void* map;
    size_t mapSize;
    const uint8_t* view;
    uint32_t viewSize;
    uint8_t* unstuffed;
    AheadInterval* intervals;
    uint32_t intervalCount;
    uint32_t mcuLimit;
    AheadMcu* mcus;
    AheadBlock* blocks;
    uint32_t blocksPerMcu;
    std::array<uint8_t, 6> blockComponent;
    std::array<uint8_t, 6> blockScanIndex;
    // Where the copy lies in the input: it starts at inBuf as it was.
    bool fromFile;
    uint64_t sourceAt;
    const uint8_t* memAt;
    uint32_t firstChunkBytes;
    const DecodeContext* ctx;  // the tables, which do not change during a scan
    std::atomic<uint32_t> nextClaim;
    std::atomic<bool> cancel;
    TaskGroup group;
};

inline uint32_t rawAt(const CropAhead& ah, const AheadInterval& iv, uint32_t& index, uint32_t& raw, uint32_t target) {
    while (index < target) {
        raw = index == 0 ? iv.startOff + 1 : raw + (ah.view[raw] == 0xFF ? 2u : 1u);
        ++index;
    }
    return raw;
}

void parseInterval(CropAhead& ah, uint32_t j) {
    AheadInterval& iv = ah.intervals[j];
    const DecodeContext* ctx = ah.ctx;
    uint32_t parsed = 0;
    if (!ah.cancel.load(std::memory_order_relaxed)) {
        // The unstuffed copy: the first byte as the reader has it, then the
        // data up to the next marker.
        uint8_t* u = ah.unstuffed + iv.unstuffedAt;
        uint8_t* out = u;
        *out++ = iv.firstByte;
        uint32_t r = iv.startOff + 1;
        while (r < iv.dataEnd) {
            const auto* ff = static_cast<const uint8_t*>(std::memchr(ah.view + r, 0xFF, iv.dataEnd - r));
            const uint32_t stop = ff != nullptr ? static_cast<uint32_t>(ff - ah.view) + 1 : iv.dataEnd;
            std::memcpy(out, ah.view + r, stop - r);
            out += stop - r;
            r = stop + 1;  // past the stuffed zero the scan found after it
        }
        std::memset(out, 0, kPadding);
        const uint32_t validBits = static_cast<uint32_t>(out - ah.unstuffed) * 8;

        std::array<int16_t, 4> pred{};
        uint32_t p = iv.unstuffedAt * 8;
        uint32_t index = 0;
        uint32_t raw = iv.startOff;
        const uint32_t base = iv.unstuffedAt;
        for (; parsed < iv.mcus; ++parsed) {
            const uint32_t m = iv.firstMcu + parsed;
            AheadBlock* block = ah.blocks + static_cast<size_t>(m) * ah.blocksPerMcu;
            bool ok = true;
            for (uint32_t b = 0; b < ah.blocksPerMcu && ok; ++b) {
                const int a = ah.blockComponent[b];
                const int i = ah.blockScanIndex[b];
                block[b].start = p;
                int16_t diff;
                if (!walkBlock(ctx, ah.unstuffed, p, ctx->scanDcTable[i], 4 + ctx->scanAcTable[i],
                               skipTable(ctx, 4 + ctx->scanAcTable[i]), diff, block[b].dcEnd)) {
                    ok = false;
                    break;
                }
                pred[a] = static_cast<int16_t>(pred[a] + diff);
                block[b].pred = pred[a];
                if (p > validBits) ok = false;
            }
            if (!ok || p > validBits) break;
            AheadMcu& mcu = ah.mcus[m];
            mcu.endBit = p;
            const uint32_t last = (p - 1) >> 3;
            const uint32_t taken = p - last * 8;
            mcu.endMask = static_cast<uint8_t>(taken == 8 ? 0 : 0x80u >> taken);
            const uint32_t localByte = last - base;
            if (localByte == 0) {
                mcu.endOff = iv.startOff;
                mcu.endStuffed = 0;
            } else {
                const uint32_t at = rawAt(ah, iv, index, raw, localByte);
                const bool stuffed = ah.view[at] == 0xFF;
                mcu.endOff = at + (stuffed ? 1u : 0u);
                mcu.endStuffed = stuffed ? 1 : 0;
            }
            if ((parsed & 63) == 63 && ah.cancel.load(std::memory_order_relaxed)) {
                ++parsed;
                break;
            }
        }
    }
    iv.valid = parsed;
    iv.done.store(1, std::memory_order_release);
}

void aheadTask(void* arg, uint32_t) {
    auto* ah = static_cast<CropAhead*>(arg);
    for (;;) {
        const uint32_t j = ah->nextClaim.fetch_add(1, std::memory_order_relaxed);
        if (j >= ah->intervalCount) return;
        parseInterval(*ah, j);
    }
}

// The MCU index at (outX, outY).
uint32_t mcuIndex(const DecodeContext* ctx, int32_t mcuWide, int32_t mcuHigh) {
    const uint32_t perRow = ctx->blocksWide / static_cast<uint32_t>(mcuWide);
    const uint32_t row = static_cast<uint32_t>((ctx->blocksHigh - 1 - ctx->outY) / mcuHigh);
    return row * perRow + static_cast<uint32_t>(ctx->outX / mcuWide);
}

// Finds the restart intervals in the copy from the reader's byte on, as the
// marker search and the reader would take them; a guess the MCU loop checks.
uint32_t findIntervals(CropAhead& ah, uint32_t startOff, uint8_t firstByte, uint32_t interval, uint32_t mcuLimit,
                       uint32_t wanted) {
    uint32_t n = 0;
    uint32_t unstuffedAt = 0;
    const uint8_t* v = ah.view;
    while (n < wanted) {
        AheadInterval& iv = ah.intervals[n];
        new (&iv) AheadInterval{};
        iv.startOff = startOff;
        iv.firstByte = firstByte;
        iv.firstMcu = n * interval;
        iv.mcus = std::min(interval, mcuLimit - iv.firstMcu);
        iv.unstuffedAt = unstuffedAt;
        // The data ends at the first 0xFF not followed by a stuffed zero.
        uint32_t x = startOff + 1;
        uint32_t end = ah.viewSize;
        while (x < ah.viewSize) {
            const auto* ff = static_cast<const uint8_t*>(std::memchr(v + x, 0xFF, ah.viewSize - x));
            if (ff == nullptr) break;
            const auto at = static_cast<uint32_t>(ff - v);
            if (at + 1 < ah.viewSize && v[at + 1] == 0x00) {
                x = at + 2;
                continue;
            }
            end = at;
            break;
        }
        iv.dataEnd = end;
        unstuffedAt += end - startOff + kPadding;
        ++n;
        // The next interval: RST n-1 in sequence, then its first byte.
        uint32_t y = end + 1;
        while (y < ah.viewSize && v[y] == 0xFF) ++y;
        if (y + 1 >= ah.viewSize || v[y] != static_cast<uint8_t>(0xD0 + ((n - 1) % 8))) break;
        startOff = y + 1;
        firstByte = v[startOff];
        if (firstByte == 0xFF) {
            if (v[startOff + 1] != 0x00) break;
            ++startOff;
        }
    }
    return n;
}

// Sets up the work ahead at the first interval of a large scan, the reader
// standing on its first byte. Nothing is reported: when anything is missing
// the walk simply runs alone.
void startAhead(DecodeContext* ctx, int32_t mcuWide, int32_t mcuHigh) {
    const uint32_t interval = ctx->restartInterval;
    const uint32_t threads = threadsFor(ctx->threads);
    if (interval == 0 || threads < 2 || ctx->slowEntropy || ctx->scanCount == 0) return;
    if (static_cast<uint64_t>(ctx->blocksWide) * ctx->blocksHigh * 64 < kAheadMinPixels) return;

    // The MCUs up to the row after which the walk stops.
    const uint32_t perRow = ctx->blocksWide / static_cast<uint32_t>(mcuWide);
    uint32_t rows = 0;
    for (int32_t y = ctx->blocksHigh - 1; y >= static_cast<int32_t>(ctx->keptBottom); y -= mcuHigh) ++rows;
    const uint32_t mcuLimit = std::min(ctx->mcuCount, rows * perRow);
    const uint32_t wanted = (mcuLimit + interval - 1) / interval;
    if (wanted < kAheadMinIntervals) return;

    uint32_t blocksPerMcu = 0;
    std::array<uint8_t, 6> blockComponent{};
    std::array<uint8_t, 6> blockScanIndex{};
    for (int i = 0; i < ctx->scanCount; ++i) {
        const int a = ctx->scanComponent[i];
        for (int b = 0; b < ctx->componentBlocks[a]; ++b) {
            if (blocksPerMcu == 6) return;
            blockComponent[blocksPerMcu] = static_cast<uint8_t>(a);
            blockScanIndex[blocksPerMcu] = static_cast<uint8_t>(i);
            ++blocksPerMcu;
        }
    }

    // The rest of the input: what the buffer holds, then the source.
    const auto bufBytes = static_cast<uint32_t>(ctx->inEnd - ctx->inBuf);
    uint64_t rest = 0;
    if (!inputLeft(ctx, rest)) return;
    const bool fromFile = !ctx->inLastChunk && ctx->inFile != 0;
    const uint64_t fileAt = fromFile ? readOffset(ctx->inFile) : 0;
    const uint64_t viewSize = bufBytes + rest;
    if (viewSize >= (1u << 28)) return;
    // The workers start while the input is read.
    prepareWorkers(threads);

    const size_t head = (sizeof(CropAhead) + 63) & ~size_t{63};
    const auto viewBytes = static_cast<size_t>((viewSize + kPadding + 63) & ~uint64_t{63});
    const size_t intervalBytes = (wanted * sizeof(AheadInterval) + 63) & ~size_t{63};
    const auto unstuffedBytes = static_cast<size_t>((viewSize + (wanted + 1) * kPadding + 63) & ~uint64_t{63});
    const size_t mcuBytes = (mcuLimit * sizeof(AheadMcu) + 63) & ~size_t{63};
    const size_t blockBytes = static_cast<size_t>(mcuLimit) * blocksPerMcu * sizeof(AheadBlock);
    const size_t mapSize = head + viewBytes + intervalBytes + unstuffedBytes + mcuBytes + blockBytes;
    void* map = host::mapPages(mapSize, false);
    if (map == nullptr) return;
    auto* base = static_cast<uint8_t*>(map);
    auto* ah = new (base) CropAhead{};
    ah->map = map;
    ah->mapSize = mapSize;
    auto* view = base + head;
    ah->view = view;
    ah->viewSize = static_cast<uint32_t>(viewSize);
    ah->intervals = reinterpret_cast<AheadInterval*>(base + head + viewBytes);
    ah->unstuffed = base + head + viewBytes + intervalBytes;
    ah->mcus = reinterpret_cast<AheadMcu*>(ah->unstuffed + unstuffedBytes);
    ah->blocks = reinterpret_cast<AheadBlock*>(reinterpret_cast<uint8_t*>(ah->mcus) + mcuBytes);
    ah->mcuLimit = mcuLimit;
    ah->blocksPerMcu = blocksPerMcu;
    ah->blockComponent = blockComponent;
    ah->blockScanIndex = blockScanIndex;
    ah->ctx = ctx;
    ah->fromFile = fromFile;
    ah->sourceAt = fileAt;
    ah->memAt = ctx->memPtr;
    ah->firstChunkBytes = bufBytes;

    std::memcpy(view, ctx->inBuf, bufBytes);
    if (rest != 0) {
        if (fromFile) {
            uint64_t got = 0;
            while (got < rest) {
                const int64_t n = readFileAt(ctx->inFile, view + bufBytes + got, static_cast<size_t>(rest - got), fileAt + got);
                if (n <= 0) break;
                got += static_cast<uint64_t>(n);
            }
            ah->viewSize = static_cast<uint32_t>(bufBytes + got);
        } else {
            std::memcpy(view + bufBytes, ctx->memPtr, static_cast<size_t>(rest));
        }
    }
    const auto startOff = static_cast<uint32_t>(ctx->inPos - ctx->inBuf);
    ah->intervalCount = findIntervals(*ah, startOff, *ctx->inPos, interval, mcuLimit, wanted);
    ctx->cropAhead = ah;
    startTasks(&ah->group, threads, threads, aheadTask, ah);
}

// The reader's byte, in the copy of the input.
uint64_t readerOffset(const CropAhead& ah, const DecodeContext* ctx, const uint8_t* pos) {
    uint64_t delivered;
    if (ah.fromFile) {
        delivered = readOffset(ctx->inFile) - ah.sourceAt;
    } else {
        delivered = static_cast<uint64_t>(ctx->memPtr - ah.memAt);
    }
    const uint64_t bufStart = delivered == 0 ? 0 : ah.firstChunkBytes + delivered - static_cast<uint64_t>(ctx->inEnd - ctx->inBuf);
    return bufStart + static_cast<uint64_t>(pos - ctx->inBuf);
}

// Waits for interval j, parsing intervals not yet taken meanwhile.
void awaitInterval(CropAhead& ah, uint32_t j) {
    AheadInterval& iv = ah.intervals[j];
    uint32_t steps = 0;
    while (iv.done.load(std::memory_order_acquire) == 0) {
        const uint32_t c = ah.nextClaim.fetch_add(1, std::memory_order_relaxed);
        if (c < ah.intervalCount) {
            parseInterval(ah, c);
        } else {
            backOff(steps);
        }
    }
}

// Stores the DC values of the MCUs replayed last, as the walk would have.
void applyPreds(Walk& k, DecodeContext* ctx, const CropAhead& ah) {
    if (k.predMcu != kUnset) {
        const AheadBlock* block = ah.blocks + static_cast<size_t>(k.predMcu) * ah.blocksPerMcu;
        for (uint32_t b = 0; b < ah.blocksPerMcu; ++b) ctx->dcPred[ah.blockComponent[b]] = block[b].pred;
        k.predMcu = kUnset;
    }
    if (k.keptMcu != kUnset) {
        const AheadBlock* block = ah.blocks + static_cast<size_t>(k.keptMcu) * ah.blocksPerMcu;
        for (uint32_t b = 0; b < ah.blocksPerMcu; ++b) ctx->cropDcPred[ah.blockComponent[b]] = block[b].pred;
        k.keptMcu = kUnset;
    }
}

// One MCU from the work done ahead; false after a report.
bool replayMcu(Walk& k, DecodeContext* ctx, const CropAhead& ah, uint32_t m, uint8_t* bufPos) {
    if (ctx->outX < ctx->keptLeft || ctx->outX > ctx->keptRight || ctx->outY > ctx->keptTop) {
        ctx->cropAction = CropBlock::drop;
    } else if (ctx->cropAction == CropBlock::drop || ctx->dcRebase != DcRebase::none) {
        ctx->cropAction = CropBlock::rebaseDc;
        ctx->dcRebase = DcRebase::none;
    } else {
        ctx->cropAction = CropBlock::copy;
    }
    const CropBlock action = ctx->cropAction;
    const AheadMcu& mcu = ah.mcus[m];
    const AheadBlock* block = ah.blocks + static_cast<size_t>(m) * ah.blocksPerMcu;
    if (action == CropBlock::drop) {
        endAheadRun(k, ctx);
    } else if (action == CropBlock::copy) {
        if (!(k.aheadCopying && k.aheadEnd == block[0].start)) {
            endAheadRun(k, ctx);
            k.aheadStart = block[0].start;
            k.aheadCopying = true;
        }
        k.aheadEnd = mcu.endBit;
    }
    if (action == CropBlock::rebaseDc) {
        applyPreds(k, ctx, ah);
        for (uint32_t b = 0; b < ah.blocksPerMcu; ++b) {
            const int a = ah.blockComponent[b];
            const int16_t pred = block[b].pred;
            endAheadRun(k, ctx);
            ctx->dcPred[a] = pred;
            if (!putDcDifference(k, ctx, ctx->scanDcTable[ah.blockScanIndex[b]],
                                 static_cast<int16_t>(pred - ctx->cropDcPred[a]))) {
                return false;
            }
            ctx->cropDcPred[a] = pred;
            k.aheadStart = block[b].dcEnd;
            k.aheadEnd = b + 1 < ah.blocksPerMcu ? block[b + 1].start : mcu.endBit;
            k.aheadCopying = true;
        }
    } else {
        k.predMcu = m;
        if (action == CropBlock::copy) k.keptMcu = m;
    }
    if (mcu.endStuffed != 0) *bufPos = 0xFF;
    k.br.pos = bufPos;
    k.br.mask = mcu.endMask;
    k.readerStale = true;
    return true;
}

}  // namespace

void releaseCropAhead(DecodeContext* ctx) {
    auto* ah = static_cast<CropAhead*>(ctx->cropAhead);
    if (ah == nullptr) return;
    ah->cancel.store(true, std::memory_order_relaxed);
    finishTasks(&ah->group);
    ctx->cropAhead = nullptr;
    void* map = ah->map;
    const size_t size = ah->mapSize;
    ah->~CropAhead();
    host::unmapPages(map, size);
}

int runCropMcus(DecodeContext* ctx, uint32_t count) {
    const bool twoWide = ctx->samplingMode == SamplingMode::h2v1 || ctx->samplingMode == SamplingMode::h2v2;
    const int32_t mcuWide = twoWide ? 2 : 1;
    const int32_t mcuHigh = ctx->samplingMode == SamplingMode::h2v2 ? 2 : 1;
    const uint32_t first = mcuIndex(ctx, mcuWide, mcuHigh);
    if (first == 0) {
        for (int i = 0; i < ctx->scanCount; ++i) {
            const int acTable = 4 + ctx->scanAcTable[i];
            // Before any worker parses ahead, which reads the tables.
            if (skipTable(ctx, acTable) == nullptr) buildSkipLookup(ctx, acTable);
        }
        if (ctx->cropAhead == nullptr) startAhead(ctx, mcuWide, mcuHigh);
    }

    // The work ahead serves this interval only if the reader stands where
    // the worker started it.
    auto* ah = static_cast<CropAhead*>(ctx->cropAhead);
    const AheadInterval* iv = nullptr;
    uint64_t bufStart = 0;
    if (ah != nullptr && ctx->restartInterval != 0) {
        const uint32_t j = first / ctx->restartInterval;
        if (j < ah->intervalCount && ah->intervals[j].firstMcu == first && ctx->bitMask == 128) {
            const uint64_t at = readerOffset(*ah, ctx, ctx->inPos);
            if (at == ah->intervals[j].startOff) {
                awaitInterval(*ah, j);
                iv = &ah->intervals[j];
                bufStart = at - static_cast<uint64_t>(ctx->inPos - ctx->inBuf);
            }
        }
    }

    Walk k{};
    k.br = loadReader(ctx);
    k.f = toFast(ctx, k.br);
    k.w = loadFastWriter(ctx);
    k.runStart = k.f.p;
    k.copying = false;
    k.aheadBuf = ah != nullptr ? ah->unstuffed : nullptr;
    k.aheadCopying = false;
    k.readerStale = false;
    k.predMcu = kUnset;
    k.keptMcu = kUnset;
    uint64_t bufBytes = static_cast<uint64_t>(ctx->inEnd - ctx->inBuf);
    for (uint32_t n = 0; n < count; ++n) {
        // An abort asked for in a progress report is noticed here, after the
        // next MCU.
        bool replayed = false;
        if (iv != nullptr && n < iv->valid) {
            __builtin_prefetch(&ah->mcus[first + n + 16]);
            const uint64_t end = ah->mcus[first + n].endOff;
            if (end >= bufStart && end - bufStart < bufBytes) {
                endRun(k, ctx);
                if (!replayMcu(k, ctx, *ah, first + n, ctx->inBuf + (end - bufStart))) {
                    releaseCropAhead(ctx);
                    return -1;
                }
                replayed = true;
            }
        }
        if (!replayed) {
            if (ah != nullptr) applyPreds(k, ctx, *ah);
            endAheadRun(k, ctx);
            freshReader(k, ctx);
            walkMcu(k, ctx);
        }
        if (failed(ctx)) {
            // The reader and writer states of a failed block are not kept.
            releaseCropAhead(ctx);
            return -1;
        }
        if (!replayed && iv != nullptr) {
            // The walk may have refilled the buffer.
            bufStart = readerOffset(*ah, ctx, ctx->inBuf);
            bufBytes = static_cast<uint64_t>(ctx->inEnd - ctx->inBuf);
        }
        boundRuns(k, ctx);
        if (failed(ctx)) {
            releaseCropAhead(ctx);
            return -1;
        }
        ctx->outX += mcuWide;
        if (ctx->outX < ctx->blocksWide) continue;

        ctx->outX = 0;
        ctx->outY -= mcuHigh;
        if (ctx->outY < static_cast<int32_t>(ctx->keptBottom)) {
            if (ah != nullptr) applyPreds(k, ctx, *ah);
            leaveWalk(k, ctx);
            releaseCropAhead(ctx);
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
            endAheadRun(k, ctx);
            sendProgress(ctx, ZPHASE_DECODE, static_cast<uint32_t>(static_cast<int32_t>(percentOf(done, ctx->blocksHigh))));
        }
    }
    if (ah != nullptr) applyPreds(k, ctx, *ah);
    leaveWalk(k, ctx);
    return 0;
}

}  // namespace zurozuv
