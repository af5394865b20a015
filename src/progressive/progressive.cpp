// Progressive scans into the whole-image coefficient store, and the store's
// output through the baseline path.
//
// The store holds every block of every component as 64 signed 16-bit
// coefficients in zigzag order (so that a band is a run of them), zero
// until a scan defines them: a frame
// whose scans leave some undefined decodes with them as zero. Each
// component's blocks cover the frame's whole MCU geometry; a
// non-interleaved scan codes only the blocks that hold picture, and the
// rest (at the right and bottom edges of a subsampled luma) are output as a
// baseline encoder of the same coefficients writes them: no AC, and the DC
// of the block before in the MCU.
//
// The scans read their bits through the entropy stage's bit reader, so
// stuffing, markers inside the data and the end of the input are met and
// reported exactly as in a baseline scan.
#include "progressive/progressive.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/cpu.h"
#include "core/zigzag.h"
#include "entropy/bit_reader.h"
#include "entropy/entropy.h"
#include "idct/idct.h"
#include "output/mcu_routines.h"
#include "output/output.h"
#include "pipeline/pipeline.h"
#include "platform/host.h"
#include "stream/stream.h"

namespace zurozuv {

namespace {

// A scan header byte that holds two 4-bit fields.
void splitByte(uint8_t b, uint8_t& high, uint8_t& low) {
    high = static_cast<uint8_t>(b >> 4);
    low = static_cast<uint8_t>(b & 15);
}

// The largest point transform a coefficient of 8-bit samples can take.
constexpr int kMaxShift = 13;

struct ScanPlan {
    uint8_t count;
    std::array<uint8_t, 4> component;
    std::array<uint8_t, 4> dcTable;
    std::array<uint8_t, 4> acTable;
    uint8_t ss, se, ah, al;
};

int16_t* blockAt(ProgressiveFrame* frame, int c, uint32_t x, uint32_t y) {
    const ComponentStore& s = frame->component[static_cast<size_t>(c)];
    return s.blocks + (static_cast<size_t>(y) * s.wide + x) * 64;
}

// Reads the scan header; a scan that names a component twice, or that a
// progressive frame cannot hold (AC of several components, bands outside a
// block, a refinement of more than one bit), is refused as a funny scan.
int readScanPlan(DecodeContext* ctx, ScanPlan& plan) {
    getWord(ctx);
    plan.count = getByte(ctx);
    if (failed(ctx)) return -1;
    if (plan.count == 0 || plan.count > 4) {
        reportError(ctx, ErrorCode::funnyScanComponent);
        return -1;
    }
    bool seen[4] = {};
    for (int i = 0; i < plan.count; ++i) {
        const uint8_t id = getByte(ctx);
        int j = 0;
        while (j < ctx->componentCount && ctx->componentId[static_cast<size_t>(j)] != id) ++j;
        if (j == ctx->componentCount || seen[j]) {
            reportError(ctx, ErrorCode::funnyScanComponent);
            return -1;
        }
        seen[j] = true;
        plan.component[static_cast<size_t>(i)] = static_cast<uint8_t>(j);
        splitByte(getByte(ctx), plan.dcTable[static_cast<size_t>(i)], plan.acTable[static_cast<size_t>(i)]);
    }
    plan.ss = getByte(ctx);
    plan.se = getByte(ctx);
    splitByte(getByte(ctx), plan.ah, plan.al);
    if (failed(ctx)) return -1;
    const bool dc = plan.ss == 0;
    if ((dc && plan.se != 0) || (!dc && (plan.se < plan.ss || plan.se > 63 || plan.count != 1)) ||
        plan.al > kMaxShift || (plan.ah != 0 && plan.ah != plan.al + 1)) {
        reportError(ctx, ErrorCode::funnyScanComponent);
        return -1;
    }
    for (int i = 0; i < plan.count; ++i) {
        const auto s = static_cast<size_t>(i);
        // A DC refinement reads bits alone; every other scan needs its table.
        const bool needs = dc ? plan.ah == 0 : true;
        const int table = dc ? plan.dcTable[s] : 4 + plan.acTable[s];
        if (needs && (plan.dcTable[s] > 3 || plan.acTable[s] > 3 || ctx->huffValHandles[static_cast<size_t>(table)] == nullptr)) {
            reportError(ctx, ErrorCode::undefinedTable);
            return -1;
        }
    }
    return 0;
}

// The reader of a scan: where the bytes ahead are plain data (no 0xFF, all
// in the buffer) codes and bits are taken from a 64-bit window, elsewhere
// one bit at a time by the byte-by-byte reader, which deals with stuffing,
// markers, refills and the end of the input. Both leave the same state, so
// which one ran never shows.
struct Bits {
    DecodeContext* ctx;
    BitReader br;
    FastCursor f;

    void load() {
        br = loadReader(ctx);
        f = toFast(ctx, br);
    }
    void store() {
        br = toReader(f, br);
        storeReader(ctx, br);
    }
    // A symbol of table t, or -1 after a report.
    int symbol(int t) {
        if (f.p + kFastBits <= f.safeBits) [[likely]] {
            fillWindow(f, static_cast<int>(kFastBits));
            int value;
            const int length = peekCode(ctx, t, f.window, value);
            if (length == 0) {
                reportError(ctx, ErrorCode::corruptHuffman);
                return -1;
            }
            f.window <<= length;
            f.p += static_cast<uint32_t>(length);
            return value;
        }
        br = toReader(f, br);
        const int value = decodeHuffman(br, ctx, t, NoBitSink{});
        // After a failure the reader may stand past its bytes: no cursor then.
        if (value >= 0) f = toFast(ctx, br);
        return value;
    }
    // n (0..16) bits as an unsigned value, or -1 after a report.
    int32_t take(int n) {
        if (n == 0) return 0;
        if (f.p + static_cast<uint32_t>(n) <= f.safeBits) [[likely]] {
            fillWindow(f, n);
            const auto value = static_cast<int32_t>(f.window >> (64 - n));
            f.window <<= n;
            f.p += static_cast<uint32_t>(n);
            return value;
        }
        br = toReader(f, br);
        const int32_t value = receiveBits(br, ctx, n, NoBitSink{});
        if (value >= 0) f = toFast(ctx, br);
        return value;
    }
};

// The state of one scan's decoding: the reader and the end-of-band run.
struct ScanRun {
    Bits bits;
    uint32_t eobRun;
};

bool dcFirst(DecodeContext* ctx, ScanRun& st, int16_t* block, int c, int table, int al) {
    const int s = st.bits.symbol(table);
    if (s < 0) return false;
    if (s > kMaxDcCategory) {
        reportError(ctx, ErrorCode::corruptHuffman);
        return false;
    }
    const int32_t bits = st.bits.take(s);
    if (bits < 0) return false;
    auto& pred = ctx->dcPred[static_cast<size_t>(c)];
    pred = static_cast<int16_t>(pred + extendValue(bits, s));
    block[0] = static_cast<int16_t>(static_cast<uint16_t>(pred) << al);
    return true;
}

bool dcRefine(ScanRun& st, int16_t* block, int al) {
    const int bit = st.bits.take(1);
    if (bit < 0) return false;
    if (bit != 0) block[0] = static_cast<int16_t>(block[0] | (1 << al));
    return true;
}

// Reads the r extra bits of an end-of-band run of 2^r bands.
bool readEobRun(ScanRun& st, int r) {
    st.eobRun = 1u << r;
    if (r > 0) {
        const int32_t extra = st.bits.take(r);
        if (extra < 0) return false;
        st.eobRun += static_cast<uint32_t>(extra);
    }
    return true;
}

bool acFirst(DecodeContext* ctx, ScanRun& st, int16_t* block, const ScanPlan& plan, int table) {
    if (st.eobRun > 0) {
        --st.eobRun;
        return true;
    }
    // Codes that fit the combined lookahead with their bits are taken with
    // them at once: coefficients and ZRL. Its end-of-block entries say
    // nothing of the run that follows, so they take the general path.
    const uint32_t* combined = ctx->huffCombined[lookaheadSlot(table)].data();
    Bits& b = st.bits;
    for (int k = plan.ss; k <= plan.se; ++k) {
        if (b.f.p + kCombinedBits <= b.f.safeBits) [[likely]] {
            fillWindow(b.f, kCombinedBits);
            const uint32_t c = combined[b.f.window >> (64 - kCombinedBits)];
            const int step = static_cast<int>((c >> 8) & 255);
            if (c != 0 && step != kStepEnd) [[likely]] {
                const int used = static_cast<int>(c & kActionUsedMask);
                b.f.window <<= used;
                b.f.p += static_cast<uint32_t>(used);
                if ((c & kActionCoefficient) == 0) {
                    k += 15;  // sixteen zeros
                    continue;
                }
                k += step - 1;
                if (k > plan.se) {
                    reportError(ctx, ErrorCode::corruptHuffman);
                    return false;
                }
                block[k] = static_cast<int16_t>(static_cast<uint16_t>(c >> 16) << plan.al);
                continue;
            }
        }
        const int rs = b.symbol(table);
        if (rs < 0) return false;
        const int r = rs >> 4;
        const int s = rs & 15;
        if (s == 0) {
            if (r == 15) {
                k += 15;
                continue;
            }
            if (!readEobRun(st, r)) return false;
            --st.eobRun;
            return true;
        }
        k += r;
        if (k > plan.se) {
            reportError(ctx, ErrorCode::corruptHuffman);
            return false;
        }
        const int32_t bits = st.bits.take(s);
        if (bits < 0) return false;
        block[k] = static_cast<int16_t>(static_cast<uint16_t>(extendValue(bits, s)) << plan.al);
    }
    return true;
}

// Bit k set for each non-zero coefficient k of the block.
uint64_t nonZeroMask(const int16_t* block) {
#if defined(__SSE2__)
    uint64_t mask = 0;
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < 64; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i + 8));
        const __m128i zeros = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
        mask |= uint64_t{static_cast<uint16_t>(~_mm_movemask_epi8(zeros))} << i;
    }
    return mask;
#else
    uint64_t mask = 0;
    for (int i = 0; i < 64; ++i) mask |= uint64_t{block[i] != 0} << i;
    return mask;
#endif
}

// A stored block in natural order, as the baseline decoder leaves one: only
// its non-zero coefficients are placed. Whether it has AC.
bool toNaturalOrder(const int16_t* stored, int16_t* natural) {
    const uint64_t mask = nonZeroMask(stored);
    std::memset(natural, 0, 64 * sizeof(int16_t));
    for (uint64_t m = mask; m != 0; m &= m - 1) {
        const auto k = static_cast<size_t>(std::countr_zero(m));
        natural[zigzagOrder[k]] = stored[k];
    }
    return (mask & ~uint64_t{1}) != 0;
}

// One correction bit for a coefficient already non-zero: it moves away from
// zero by the refinement's bit when the bit is set and not already there.
bool refineNonZero(ScanRun& st, int16_t& coefficient, int p1) {
    const int bit = st.bits.take(1);
    if (bit < 0) return false;
    if (bit != 0 && (coefficient & p1) == 0) {
        coefficient = static_cast<int16_t>(coefficient >= 0 ? coefficient + p1 : coefficient - p1);
    }
    return true;
}

// Positions k and up, and 0 .. k - 1, as bit masks over a block.
inline uint64_t fromPosition(int k) { return k >= 64 ? 0 : ~uint64_t{0} << k; }
inline uint64_t belowPosition(int k) { return ~fromPosition(k); }

// Takes the correction bits of the non-zero coefficients in `positions`, in
// order.
bool refineAll(ScanRun& st, int16_t* block, uint64_t positions, int p1) {
    for (; positions != 0; positions &= positions - 1) {
        if (!refineNonZero(st, block[std::countr_zero(positions)], p1)) return false;
    }
    return true;
}

bool acRefine(DecodeContext* ctx, ScanRun& st, int16_t* block, const ScanPlan& plan, int table) {
    const int p1 = 1 << plan.al;
    int k = plan.ss;
    // The band's non-zero coefficients: each one passed takes a correction
    // bit, and the zeros are what the runs count.
    const uint64_t band = fromPosition(plan.ss) & belowPosition(plan.se + 1);
    uint64_t nonZero = nonZeroMask(block) & band;
    if (st.eobRun == 0) {
        for (; k <= plan.se; ++k) {
            const int rs = st.bits.symbol(table);
            if (rs < 0) return false;
            const int r = rs >> 4;
            const int s = rs & 15;
            int value = 0;
            if (s != 0) {
                // A new coefficient is always of size 1: its sign follows.
                const int sign = st.bits.take(1);
                if (sign < 0) return false;
                value = sign != 0 ? p1 : -p1;
            } else if (r != 15) {
                if (!readEobRun(st, r)) return false;
                break;
            }
            // Skip r zero coefficients (correcting the non-zero ones passed
            // on the way): the new one goes at the zero after them, and a
            // ZRL ends on its sixteenth.
            uint64_t zeros = ~nonZero & band & fromPosition(k);
            for (int n = 0; n < r && zeros != 0; ++n) zeros &= zeros - 1;
            const int target = zeros != 0 ? std::countr_zero(zeros) : plan.se + 1;
            if (!refineAll(st, block, nonZero & fromPosition(k) & belowPosition(target), p1)) return false;
            k = target;
            if (value != 0) {
                if (k > plan.se) {
                    reportError(ctx, ErrorCode::corruptHuffman);
                    return false;
                }
                block[k] = static_cast<int16_t>(value);
                nonZero |= uint64_t{1} << k;
            }
        }
    }
    if (st.eobRun > 0) {
        // Inside an end-of-band run only the non-zero coefficients take bits.
        if (!refineAll(st, block, nonZero & fromPosition(k), p1)) return false;
        --st.eobRun;
    }
    return true;
}

enum class ScanKind : uint8_t { dcFirst, dcRefine, acFirst, acRefine };

template <ScanKind kind>
[[gnu::always_inline]] inline bool decodeBlock(DecodeContext* ctx, ScanRun& st, int16_t* block, const ScanPlan& plan,
                                               int i) {
    const auto s = static_cast<size_t>(i);
    if constexpr (kind == ScanKind::dcFirst) return dcFirst(ctx, st, block, plan.component[s], plan.dcTable[s], plan.al);
    if constexpr (kind == ScanKind::dcRefine) return dcRefine(st, block, plan.al);
    if constexpr (kind == ScanKind::acFirst) return acFirst(ctx, st, block, plan, 4 + plan.acTable[s]);
    if constexpr (kind == ScanKind::acRefine) return acRefine(ctx, st, block, plan, 4 + plan.acTable[s]);
}

// The start of a scan or restart interval: a fresh byte, zero predictors,
// no end-of-band run.
bool startRun(DecodeContext* ctx, ScanRun& st) {
    ctx->bitMask = 128;
    ctx->dcPred.fill(0);
    st.eobRun = 0;
    if (!enterFirstByte(ctx)) return false;
    st.bits.ctx = ctx;
    st.bits.load();
    return true;
}

void populateStore(int16_t* blocks, size_t bytes) {
    const size_t page = host::pageSize();
    const auto first = reinterpret_cast<uintptr_t>(blocks);
    const uintptr_t low = (first + page - 1) / page * page;
    const uintptr_t high = (first + bytes) / page * page;
    if (high > low + (size_t{1} << 20)) (void)host::populatePages(reinterpret_cast<void*>(low), high - low);
}

int checkRestart(DecodeContext* ctx, uint32_t index) {
    const auto expected = static_cast<uint8_t>(marker::rst0 + index % 8);
    const uint8_t code = nextMarker(ctx);
    if (code != expected) {
        reportError(ctx, ErrorCode::rstExpected, expected, code);
        return -1;
    }
    return 0;
}

// The units of one scan, each kind of scan a loop of its own. One
// component alone is coded block by block over its own picture; several are
// interleaved over the frame's MCUs. A restart interval counts units.
template <ScanKind kind>
int scanUnits(DecodeContext* ctx, ProgressiveFrame* frame, const ScanPlan& plan, ScanRun& st) {
    const uint32_t interval = ctx->restartInterval;
    // No interval: the count never runs out, as a frame has fewer units.
    uint32_t untilRestart = interval != 0 ? interval : UINT32_MAX;
    uint32_t restarts = 0;
    auto restart = [&] {
        if (untilRestart-- != 0) return true;
        untilRestart = interval - 1;
        st.bits.store();
        return checkRestart(ctx, restarts++) == 0 && startRun(ctx, st);
    };
    if (plan.count == 1) {
        const int c = plan.component[0];
        const ComponentStore& s = frame->component[static_cast<size_t>(c)];
        for (uint32_t y = 0; y < s.codedHigh; ++y) {
            int16_t* block = blockAt(frame, c, 0, y);
            for (uint32_t x = 0; x < s.codedWide; ++x, block += 64) {
                if (!restart()) return -1;
                if (!decodeBlock<kind>(ctx, st, block, plan, 0) || failed(ctx)) return -1;
            }
        }
        return 0;
    }
    for (uint32_t my = 0; my < frame->mcusHigh; ++my) {
        for (uint32_t mx = 0; mx < frame->mcusWide; ++mx) {
            if (!restart()) return -1;
            for (int i = 0; i < plan.count; ++i) {
                const int c = plan.component[static_cast<size_t>(i)];
                const ComponentStore& s = frame->component[static_cast<size_t>(c)];
                for (uint32_t by = 0; by < s.v; ++by) {
                    int16_t* block = blockAt(frame, c, mx * s.h, my * s.v + by);
                    for (uint32_t bx = 0; bx < s.h; ++bx, block += 64)
                        if (!decodeBlock<kind>(ctx, st, block, plan, i)) return -1;
                }
            }
            if (failed(ctx)) return -1;
        }
    }
    return 0;
}

}  // namespace

ProgressiveFrame* beginProgressive(DecodeContext* ctx) {
    auto* frame = static_cast<ProgressiveFrame*>(LocalAlloc(kLmemZeroInit, sizeof(ProgressiveFrame)));
    if (frame == nullptr) {
        reportError(ctx, ErrorCode::outOfMemory);
        return nullptr;
    }
    const bool grey = ctx->samplingMode == SamplingMode::grey;
    const uint32_t hMax = grey ? 1 : ctx->componentSampling[0] >> 4;
    const uint32_t vMax = grey ? 1 : ctx->componentSampling[0] & 15;
    frame->mcusWide = ctx->blocksWide / hMax;
    frame->mcusHigh = ctx->blocksHigh / vMax;
    for (int c = 0; c < ctx->componentCount; ++c) {
        ComponentStore& s = frame->component[static_cast<size_t>(c)];
        const uint32_t h = grey ? 1 : ctx->componentSampling[static_cast<size_t>(c)] >> 4;
        const uint32_t v = grey ? 1 : ctx->componentSampling[static_cast<size_t>(c)] & 15;
        s.h = static_cast<uint8_t>(h);
        s.v = static_cast<uint8_t>(v);
        s.wide = frame->mcusWide * h;
        s.high = frame->mcusHigh * v;
        // The blocks that hold picture: the component's own size in samples,
        // rounded up to whole blocks.
        s.codedWide = ((ctx->imageWidth * h + hMax - 1) / hMax + 7) / 8;
        s.codedHigh = ((ctx->imageHeight * v + vMax - 1) / vMax + 7) / 8;
        // At most 4096 x 4096 blocks of 128 bytes: one block of global
        // memory per component, counted against the call's memory limit.
        s.handle = GlobalAlloc(0x42, s.wide * s.high * 128);
        if (s.handle == 0) {
            reportError(ctx, ErrorCode::outOfMemory);
            endProgressive(frame);
            return nullptr;
        }
        s.blocks = static_cast<int16_t*>(GlobalLock(s.handle));
        // Every block is written by the scans: the pages come at once, which
        // costs the system less than a fault for each.
        populateStore(s.blocks, size_t{s.wide} * s.high * 128);
    }
    frame->componentCount = ctx->componentCount;
    return frame;
}

void endProgressive(ProgressiveFrame* frame) {
    if (frame == nullptr) return;
    for (ComponentStore& s : frame->component) {
        if (s.handle == 0) continue;
        GlobalUnlock(s.handle);
        GlobalFree(s.handle);
        s.handle = 0;
    }
    LocalFree(frame);
}

int decodeProgressiveScan(DecodeContext* ctx, ProgressiveFrame* frame) {
    ScanPlan plan;
    if (readScanPlan(ctx, plan) != 0) return -1;
    ctx->sawScan = true;
    // The tables a component is dequantised with are those in force at its
    // first scan.
    for (int i = 0; i < plan.count; ++i) {
        const int c = plan.component[static_cast<size_t>(i)];
        ComponentStore& s = frame->component[static_cast<size_t>(c)];
        if (!s.quantLatched) {
            s.quant = ctx->quantTables[ctx->componentQuant[static_cast<size_t>(c)] & 3u];
            s.quantLatched = true;
        }
    }

    ScanRun st{};
    if (!startRun(ctx, st)) return -1;
    int r;
    if (plan.ss == 0) {
        r = plan.ah == 0 ? scanUnits<ScanKind::dcFirst>(ctx, frame, plan, st)
                         : scanUnits<ScanKind::dcRefine>(ctx, frame, plan, st);
    } else {
        r = plan.ah == 0 ? scanUnits<ScanKind::acFirst>(ctx, frame, plan, st)
                         : scanUnits<ScanKind::acRefine>(ctx, frame, plan, st);
    }
    if (r != 0) return -1;
    st.bits.store();
    ++frame->scans;
    return sendProgress(ctx, ZPHASE_SCANS, frame->scans) ? 0 : -1;
}

namespace {

// A grey frame, one block per MCU: the blocks of up to four MCUs side by
// side go to the transforms together, as the widest ones take them, and
// each is then written as its own MCU. The transforms of blocks on their
// own and together give the same samples, so only the speed changes.
int outputGrey(DecodeContext* ctx, ProgressiveFrame* frame, uint8_t* pixels) {
    constexpr uint32_t kAtOnce = 4;
    const uint8_t components[kAtOnce] = {};
    for (uint32_t my = 0; my < frame->mcusHigh; ++my) {
        for (uint32_t mx = 0; mx < frame->mcusWide; mx += kAtOnce) {
            const uint32_t n = std::min(kAtOnce, frame->mcusWide - mx);
            bool anyAc[kAtOnce];
            for (uint32_t b = 0; b < n; ++b) {
                const int16_t* stored = blockAt(frame, 0, mx + b, my);
                anyAc[b] = toNaturalOrder(stored, ctx->mcuBuffer[b].data());
            }
            dequantizeBlocks(ctx, ctx->mcuBuffer[0].data(), static_cast<int>(n), components, anyAc);
            for (uint32_t b = 0; b < n; ++b) {
                // An abort asked for in the last progress report.
                if (failed(ctx)) return -1;
                if (b > 0) ctx->mcuBuffer[0] = ctx->mcuBuffer[b];
                outputMcu(ctx, pixels);
                if (ctx->outY < 0) {
                    ctx->finished = true;
                    return 0;
                }
            }
        }
    }
    return 0;
}

// A grey frame at full size, as the baseline's grey run writes one: the
// blocks dequantised straight out of the store into natural order, those
// with AC held back until the widest transform takes them together, the
// flat ones filled with their level, then written side by side.
int outputGreyFullSize(DecodeContext* ctx, ProgressiveFrame* frame, uint8_t* pixels) {
    constexpr int kMaxHeld = 4;
    const int batch = vectorLevel() == VectorLevel::avx512 ? kMaxHeld : 2;
    const int16_t* q = ctx->quantTables[ctx->componentQuant[0] & 3u].data();
    // The quantisers in the store's zigzag order.
    alignas(16) int16_t qz[64];
    for (size_t k = 0; k < 64; ++k) qz[k] = q[zigzagOrder[k]];
    int16_t* blocks = ctx->mcuBuffer[0].data();
    int16_t* pending[kMaxHeld];
    int32_t x[kMaxHeld] = {}, y[kMaxHeld] = {};
    int held = 0;
    int transforms = 0;
    auto write = [&] {
        if (held == 0) return;
        transformBlocks(0, pending, transforms);
        writeGreyMcus(ctx, pixels, blocks, held, x, y);
        held = 0;
        transforms = 0;
    };
    const int16_t* stored = frame->component[0].blocks;
    const size_t wide = frame->component[0].wide;
    for (uint32_t my = 0; my < frame->mcusHigh; ++my) {
        const int16_t* row = stored + my * wide * 64;
        for (uint32_t mx = 0; mx < frame->mcusWide; ++mx) {
            // An abort asked for in the last progress report.
            if (failed(ctx)) {
                write();
                return -1;
            }
            const int16_t* s = row + size_t{mx} * 64;
            int16_t* block = blocks + 64 * held;
            const auto product = static_cast<int16_t>(s[0] * q[0]);
            // Most blocks hold few coefficients: only the non-zero ones are
            // dequantised and placed.
            uint64_t ac = nonZeroMask(s) & ~uint64_t{1};
            if (ac != 0) {
                std::memset(block, 0, 64 * sizeof(int16_t));
                block[0] = product;
                for (; ac != 0; ac &= ac - 1) {
                    const auto k = static_cast<size_t>(std::countr_zero(ac));
                    block[zigzagOrder[k]] = static_cast<int16_t>(s[k] * qz[k]);
                }
                pending[transforms++] = block;
            } else {
                fillFlatBlock(block, 0, static_cast<int16_t>(product >> 3));
            }
            x[held] = ctx->outX;
            y[held] = ctx->outY;
            ++held;
            stepOutput(ctx, 8, 8);
            if (held == batch) write();
            if (ctx->outY < 0) {
                write();
                ctx->finished = true;
                return 0;
            }
        }
    }
    write();
    return 0;
}

}  // namespace

namespace {

// Every other frame, or any frame that goes to the pipeline: MCU by MCU.
// With a pipeline the workers dequantise, transform and write the MCUs by
// bands, as they do a baseline scan's.
int outputMcus(DecodeContext* ctx, ProgressiveFrame* frame, uint8_t* pixels, Pipeline* pipeline) {
    const int scale = ctx->scaleShift;
    for (uint32_t my = 0; my < frame->mcusHigh; ++my) {
        for (uint32_t mx = 0; mx < frame->mcusWide; ++mx) {
            // An abort asked for in the last progress report.
            if (failed(ctx)) return -1;
            uint8_t components[6];
            bool anyAc[6];
            int n = 0;
            int16_t previousDc = 0;
            for (int c = 0; c < frame->componentCount && n < 6; ++c) {
                const ComponentStore& s = frame->component[static_cast<size_t>(c)];
                const int16_t q0 = ctx->quantTables[ctx->componentQuant[static_cast<size_t>(c)] & 3u][0];
                for (uint32_t by = 0; by < s.v; ++by) {
                    for (uint32_t bx = 0; bx < s.h && n < 6; ++bx) {
                        const uint32_t x = mx * s.h + bx;
                        const uint32_t y = my * s.v + by;
                        int16_t* slot = ctx->mcuBuffer[static_cast<size_t>(n)].data();
                        int16_t dc;
                        if (x < s.codedWide && y < s.codedHigh) {
                            const int16_t* stored = blockAt(frame, c, x, y);
                            dc = stored[0];
                            if (scale != 3) {
                                anyAc[n] = toNaturalOrder(stored, slot);
                            }
                        } else {
                            // Every component's first block holds picture,
                            // so the block before is the same component's.
                            dc = previousDc;
                            if (scale != 3) {
                                std::memset(slot, 0, 64 * sizeof(int16_t));
                                slot[0] = dc;
                                anyAc[n] = false;
                            }
                        }
                        previousDc = dc;
                        if (scale == 3) slot[0] = static_cast<int16_t>(static_cast<int16_t>(dc * q0) >> 3);
                        components[n] = static_cast<uint8_t>(c);
                        ++n;
                    }
                }
            }
            if (pipeline != nullptr) {
                queueMcu(pipeline, ctx);
            } else {
                if (scale != 3) dequantizeBlocks(ctx, ctx->mcuBuffer[0].data(), n, components, anyAc);
                outputMcu(ctx, pixels);
            }
            if (ctx->outY < 0) {
                ctx->finished = true;
                return 0;
            }
        }
    }
    return 0;
}

}  // namespace

int outputProgressive(DecodeContext* ctx, ProgressiveFrame* frame, uint8_t* pixels) {
    for (int c = 0; c < frame->componentCount; ++c) {
        const ComponentStore& s = frame->component[static_cast<size_t>(c)];
        if (s.quantLatched) ctx->quantTables[ctx->componentQuant[static_cast<size_t>(c)] & 3u] = s.quant;
    }
    ctx->dequantOrderOf = 0;
    // The MCUs are those of one interleaved scan of every component in frame
    // order, which is what the output and the workers take the slots for.
    ctx->scanCount = static_cast<uint8_t>(frame->componentCount);
    for (int c = 0; c < frame->componentCount; ++c) ctx->scanComponent[static_cast<size_t>(c)] = static_cast<uint8_t>(c);
    // Every exit waits for the workers: none may touch the bitmap after it.
    Pipeline* pipeline = startPipeline(ctx, pixels);
    int r;
    if (pipeline == nullptr) {
        populateBitmap(ctx, pixels);
        if (frame->componentCount != 1 || ctx->scaleShift == 3) {
            r = outputMcus(ctx, frame, pixels, nullptr);
        } else if (ctx->scaleShift == 0 && ctx->componentWanted[0] != 0) {
            r = outputGreyFullSize(ctx, frame, pixels);
        } else {
            r = outputGrey(ctx, frame, pixels);
        }
    } else {
        r = outputMcus(ctx, frame, pixels, pipeline);
    }
    endPipeline(pipeline, ctx);
    return r;
}

}  // namespace zurozuv
