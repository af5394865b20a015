// Huffman decoding of one block, with DC prediction, into a block of
// coefficients, and the tables a scan's blocks are decoded with. The runs of
// the scan module (scan/runs.cpp) inline these into their MCU loops, so that
// the reader stays in registers from one block and one MCU to the next. The
// 1/8 size keeps only each block's DC value and skips the AC data without
// storing it; the other scales may store the coefficients dequantised.
//
// Two readers take the bits. The byte-by-byte reader of bit_reader.h deals
// with everything: stuffed bytes, markers, refills and the end of the input.
// Where the next bytes are plain data (no 0xFF among them and all valid), a
// fast path loads eight bytes at once and decodes a whole code with its
// additional bits from a 9-bit lookahead. The fast path runs only where the
// byte-by-byte reader could meet nothing but data bits, and both leave the
// reader in the same state, so which one ran never shows.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <tuple>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/cpu.h"
#include "core/zigzag.h"
#include "entropy/bit_reader.h"
#include "entropy/entropy.h"

namespace zurozuv {

// The 2x2 transform of the 1/4 size reads the coefficients at zigzag
// positions 0, 1, 2 and 4 only.
constexpr int kQuarterLastPosition = 4;

// Eight plain stores: the compiler makes a string store of the memset,
// which costs more than the 128 bytes it clears.
inline void clearBlock(int16_t* block) {
#if defined(__SSE2__)
    for (int i = 0; i < 64; i += 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(block + i), _mm_setzero_si128());
#else
    std::memset(block, 0, 64 * sizeof(int16_t));
#endif
}

// The decoder's window loads count the window's bits only up to the safe
// limit: one test against the window's end then tells both that the bits
// are there and that the fast path may take them. (The window's end then
// understates what a load gave only near a 0xFF or the end of the buffer.)
[[gnu::always_inline]] inline void reloadWithin(FastCursor& f) {
    reloadWindow(f);
    const uint32_t end = f.windowEnd;
    f.windowEnd = end < f.safeBits ? end : f.safeBits;
}

[[gnu::always_inline]] inline void fillWithin(FastCursor& f, int bits) {
    if (f.p + static_cast<uint32_t>(bits) > f.windowEnd) reloadWithin(f);
}

// After 16 zeros or the end of a block a pair's position can run up to
// 63 + kStepEnd; the zigzag order gives position 63 that far.
static_assert(kStepEnd <= kZigzagOvershoot);

// Decodes one code of table t and its additional bits into an entry of the
// combined lookahead's form (acAction of entropy.h gives the AC fields; for
// DC only the value counts). For AC codes, a coefficient position k + run
// past 63 is corrupt, found before the bits are read. Returns false after a
// report.
template <bool isDc>
[[gnu::always_inline]] inline bool readCoded(DecodeContext* ctx, BitReader& br, FastCursor& f, int t,
                                             const uint32_t* combined, int k, uint32_t& action) {
    int symbol;
    // The combined look-up takes at most kCombinedBits bits, so it may run
    // closer to the end of the safe bytes than the general form, which takes
    // up to 31: near a 0xFF or the end of the buffer most codes still avoid
    // the byte-by-byte reader. (The window's load reads at most 7 bytes past
    // the byte of the cursor, which stays inside the buffer's padding.)
    // The window's end counts no bits past the safe bytes (reloadWithin),
    // so one test tells that the combined look-up's bits are there and may
    // be taken. The combined look-up needs only its own bits in the window,
    // the general path below all 31, so the window is reloaded for each only
    // when it runs short of those.
    fillWithin(f, kCombinedBits);
    if (f.p + kCombinedBits <= f.windowEnd) [[likely]] {
        const uint32_t c = combined[f.window >> (64 - kCombinedBits)];
        if (c != 0) [[likely]] {
            // The code and its bits at once; only the position test is left.
            if (!isDc && (c & kActionCoefficient) != 0 && k + static_cast<int>((c >> 8) & 255) > 64) {
                reportError(ctx, ErrorCode::corruptHuffman);
                return false;
            }
            action = c;
            const int used = static_cast<int>(c & kActionUsedMask);
            f.window <<= used;
            f.p += static_cast<uint32_t>(used);
            return true;
        }
        if (f.p + kFastBits <= f.safeBits) {
            fillWithin(f, static_cast<int>(kFastBits));
            uint64_t w = f.window;
            const int length = peekCode(ctx, t, w, symbol);
            if (length == 0) {
                reportError(ctx, ErrorCode::corruptHuffman);
                return false;
            }
            const int s = isDc ? symbol : (symbol & 15);
            if ((isDc && s > kMaxDcCategory) || (!isDc && s != 0 && k + (symbol >> 4) > 63)) {
                reportError(ctx, ErrorCode::corruptHuffman);
                return false;
            }
            w <<= length;
            const int32_t bits = s != 0 ? static_cast<int32_t>(w >> (64 - s)) : 0;
            action = acAction(symbol, extendValue(bits, s), 0);
            const int used = length + s;  // at most 31
            f.window = w << s;
            f.p += static_cast<uint32_t>(used);
            return true;
        }
    }

    br = toReader(f, br);
    symbol = decodeHuffman(br, ctx, t, NoBitSink{});
    if (symbol < 0) return false;
    const int s = isDc ? symbol : (symbol & 15);
    if ((isDc && s > kMaxDcCategory) || (!isDc && s != 0 && k + (symbol >> 4) > 63)) {
        reportError(ctx, ErrorCode::corruptHuffman);
        return false;
    }
    const int32_t bits = receiveBits(br, ctx, s, NoBitSink{});
    if (bits < 0) return false;
    action = acAction(symbol, extendValue(bits, s), 0);
    f = toFast(ctx, br);
    return true;
}

// The AC codes of one block from position 1 on. Past position `keep` they
// are only stepped over (withSkip), several at a time where the skip
// lookahead holds them and the position allows it; up to it (store) they are
// decoded, two at a time where the pair lookahead holds them. ORs the
// coefficient flags of what it read into flags. False after a report.
// A coefficient is stored at zigzag position after - 1, `after` being the
// decoder's position once it is taken. With dequantise, it is stored
// dequantised and shifted right by `shift`, as prepareBlock would leave it
// (a stored zero stays zero): the table `order` gives, for each position
// after, the natural index of position after - 1 with the quantiser there in
// the upper half (dequantOrder), one load for both.
// The order of quantisation table t, made once for all the runs of the scans
// until a table is defined again (a run may be a single MCU).
inline const uint32_t* dequantOrder(DecodeContext* ctx, unsigned t) {
    auto& order = ctx->dequantOrder;
    if (ctx->dequantOrderOf != t + 1) {
        const int16_t* q = ctx->quantTables[t].data();
        order[0] = 0;
        for (size_t k = 1; k < order.size(); ++k) {
            const uint8_t natural = zigzagOrder[k - 1];
            order[k] = natural | static_cast<uint32_t>(static_cast<uint16_t>(q[natural])) << 16;
        }
        ctx->dequantOrderOf = static_cast<uint8_t>(t + 1);
    }
    return order.data();
}

template <bool dequantise>
[[gnu::always_inline]] inline void storeCoefficient(int16_t* block, const uint32_t* order, int shift, uint32_t after,
                                                    int16_t value) {
    if constexpr (dequantise) {
        const uint32_t e = order[after];
        const auto q = static_cast<int16_t>(e >> 16);
        block[e & 255] = static_cast<int16_t>(static_cast<int16_t>(value * q) >> shift);
    } else {
        (void)order;
        (void)shift;
        block[zigzagOrder[after - 1]] = value;
    }
}

template <bool withSkip, bool store, bool dequantise = false, bool withPair = store>
[[gnu::always_inline]] inline bool decodeAc(DecodeContext* ctx, BitReader& br, FastCursor& f, int acTable,
                                           const uint32_t* acCombined, int16_t* block, int keep, const uint32_t* skip,
                                           const uint64_t* pair, uint32_t& flags, const uint32_t* order, int shift) {
    // What the pairs taken held, both halves at once: one OR per pair.
    uint64_t pairFlags = 0;
    // Unsigned, so that indexing with it takes no sign extension.
    for (uint32_t k = 1; k < 64;) {
        if constexpr (withSkip) {
            if (k > static_cast<uint32_t>(keep) && f.p + kSkipBits <= f.safeBits) {
                fillWithin(f, kSkipBits);
                const uint32_t e = skip[f.window >> (64 - kSkipBits)];
                if (skipTakes(e, static_cast<int>(k))) [[likely]] {
                    const int used = skipBits(e);
                    f.window <<= used;
                    f.p += static_cast<uint32_t>(used);
                    k += static_cast<uint32_t>(skipSteps(e));
                    flags |= (e & kSkipCoefficient) != 0 ? kActionCoefficient : 0u;
                    continue;
                }
            }
        }
        if constexpr (store && withPair) {
            fillWithin(f, kPairBits);
            if (f.p + kPairBits <= f.windowEnd) [[likely]] {
                const uint64_t e = pair[f.window >> (64 - kPairBits)];
                if (pairTakes(e, static_cast<int>(k))) [[likely]] {
                    const uint32_t first = pairFirst(e);
                    const uint32_t second = pairSecond(e);
                    const int used = static_cast<int>(first & kActionUsedMask);
                    f.window <<= used;
                    f.p += static_cast<uint32_t>(used);
                    // Stored without a branch: a code that is no coefficient
                    // has the value 0 and lands on a position its zeros
                    // cover (or on 63, after the end of the block). Without
                    // a second code (step 0) both land on the first's
                    // position, so the first is stored last.
                    const uint32_t afterFirst = k + ((first >> 8) & 255);
                    k = afterFirst + ((second >> 8) & 255);
                    storeCoefficient<dequantise>(block, order, shift, k, static_cast<int16_t>(second >> 16));
                    storeCoefficient<dequantise>(block, order, shift, afterFirst, static_cast<int16_t>(first >> 16));
                    pairFlags |= e;
                    continue;
                }
            }
        }
        uint32_t action;
        if (!readCoded<false>(ctx, br, f, acTable, acCombined, static_cast<int>(k), action)) {
            flags |= static_cast<uint32_t>(pairFlags) | static_cast<uint32_t>(pairFlags >> 32);
            return false;
        }
        // A coefficient r zeros on (k stays at most 64: readCoded refuses a
        // longer run), sixteen zeros (a run past 63 ends the block), or the
        // end of the block.
        k += (action >> 8) & 255;
        if constexpr (store) {
            if ((action & kActionCoefficient) != 0) {
                storeCoefficient<dequantise>(block, order, shift, k, static_cast<int16_t>(action >> 16));
            }
        }
        flags |= action;
    }
    flags |= static_cast<uint32_t>(pairFlags) | static_cast<uint32_t>(pairFlags >> 32);
    return true;
}

// What the blocks of one component of the scan are decoded with: the same
// for every block of it, so a run that stays on one component makes it once.
// Past position `keep` the AC codes are only stepped over: at 1/8 size every
// one, at 1/4 those after the last coefficient the 2x2 transform reads
// (zigzag position 4). A block of a component that is not wanted keeps all
// its coefficients (the pipeline's workers read them, and tell flat blocks by
// their contents). The lookaheads are made on first use; without them (no
// memory) the codes take the one-by-one path, which decodes the same.
struct BlockTables {
    int a;  // the component
    int dcTable, acTable;
    const uint32_t* dcCombined;
    const uint32_t* acCombined;
    int keep;
    const uint32_t* skip;
    const uint64_t* pair;
};

template <bool dcOnly>
BlockTables blockTables(DecodeContext* ctx, int i) {
    BlockTables t;
    t.a = ctx->scanComponent[i];
    t.dcTable = ctx->scanDcTable[i];
    t.acTable = 4 + ctx->scanAcTable[i];
    t.dcCombined = ctx->huffCombined[lookaheadSlot(t.dcTable)].data();
    t.acCombined = ctx->huffCombined[lookaheadSlot(t.acTable)].data();
    t.keep = 63;
    if constexpr (dcOnly) {
        t.keep = 0;
    } else if (ctx->scaleShift == 2 && ctx->componentWanted[static_cast<size_t>(t.a)] != 0) {
        t.keep = kQuarterLastPosition;
    }
    t.skip = nullptr;
    if (t.keep < 63) {
        t.skip = skipTable(ctx, t.acTable);
        if (t.skip == nullptr && buildSkipLookup(ctx, t.acTable)) t.skip = skipTable(ctx, t.acTable);
    }
    t.pair = nullptr;
    if (t.keep > 0) {
        t.pair = pairTable(ctx, t.acTable);
        if (t.pair == nullptr && buildPairLookup(ctx, t.acTable)) t.pair = pairTable(ctx, t.acTable);
    }
    return t;
}

// br and f are the reader state at the start of the block; at its end the
// state goes back into the context, as the byte-by-byte reader keeps it, and
// f carries on from there without being made afresh.
// dequantise: the AC coefficients are stored dequantised (see
// storeCoefficient), the DC value is left to the caller, whose treatment
// depends on anyAcNonZero; at quarter size only the four coefficients of the
// 2x2 transform are read afterwards, so only they are cleared (the others
// may keep whatever earlier blocks stored there).
template <bool dcOnly, bool dequantise = false>
[[gnu::always_inline]] inline bool decodeBlock(DecodeContext* ctx, const BlockTables& t, int16_t* block,
                                              bool& anyAcNonZero, BitReader& br, FastCursor& f,
                                              const uint32_t* order = nullptr, int shift = 0) {
    uint32_t action;
    // Every block starts on a full window, without a test: a refill
    // depends on the lengths of the codes before it, and tested for at every
    // code it is missed as often as not; from a full one, the DC code and
    // the first four pairs never need it, so most blocks take none.
    reloadWithin(f);
    if (!readCoded<true>(ctx, br, f, t.dcTable, t.dcCombined, 0, action)) return false;
    const int a = t.a;
    ctx->dcPred[a] = static_cast<int16_t>(ctx->dcPred[a] + static_cast<int16_t>(action >> 16));

    if constexpr (dcOnly) {
        const int16_t q0 = ctx->quantTables[ctx->componentQuant[a]][0];
        block[0] = static_cast<int16_t>(static_cast<int16_t>(ctx->dcPred[a] * q0) >> 3);
    } else {
        if (dequantise && ctx->scaleShift == 2) {
            block[1] = 0;
            block[8] = 0;
            block[9] = 0;
        } else {
            clearBlock(block);
        }
        block[0] = ctx->dcPred[a];
    }
    uint32_t flags = 0;
    bool ok;
    if constexpr (dcOnly) {
        ok = t.skip != nullptr ? decodeAc<true, false>(ctx, br, f, t.acTable, t.acCombined, block, t.keep, t.skip,
                                                       t.pair, flags, order, shift)
                               : decodeAc<false, false>(ctx, br, f, t.acTable, t.acCombined, block, t.keep, t.skip,
                                                        t.pair, flags, order, shift);
    } else {
        if (t.pair == nullptr) {
            ok = t.skip != nullptr ? decodeAc<true, true, dequantise, false>(ctx, br, f, t.acTable, t.acCombined, block,
                                                                             t.keep, t.skip, t.pair, flags, order,
                                                                             shift)
                                   : decodeAc<false, true, dequantise, false>(ctx, br, f, t.acTable, t.acCombined,
                                                                              block, t.keep, t.skip, t.pair, flags,
                                                                              order, shift);
        } else {
            ok = t.skip != nullptr ? decodeAc<true, true, dequantise>(ctx, br, f, t.acTable, t.acCombined, block,
                                                                      t.keep, t.skip, t.pair, flags, order, shift)
                                   : decodeAc<false, true, dequantise>(ctx, br, f, t.acTable, t.acCombined, block,
                                                                       t.keep, t.skip, t.pair, flags, order, shift);
        }
    }
    if (!ok) return false;
    anyAcNonZero = !dcOnly && (flags & kActionCoefficient) != 0;
    br = toReader(f, br);
    storeReader(ctx, br);
    // What toFast(ctx, br) would give but for the safe limit, which stays
    // valid: the buffer is refilled only on the byte-by-byte path, and that
    // makes the cursor afresh.
    f.p0 = f.p;
    return true;
}

// The MCU's blocks into blocks, one after the other, with the tables of the
// scan's components and the reader state br and f: how many, or -1 when
// decoding stopped (after a report, or at an MCU larger than the frame
// checks admit).
template <bool dcOnly>
[[gnu::always_inline]] inline int decodeBlocksWith(DecodeContext* ctx, const BlockTables* tables, int16_t* blocks,
                                                   uint8_t* components, bool* anyAcNonZero, BitReader& br,
                                                   FastCursor& f) {
    int count = 0;
    int16_t* slot = blocks;
    for (int i = 0; i < ctx->scanCount; ++i) {
        const int a = tables[i].a;
        // At most six blocks: the frame and scan checks admit no larger MCU.
        for (int n = 0; n < ctx->componentBlocks[a]; ++n) {
            if (count == 6) return -1;
            bool any;
            if (!decodeBlock<dcOnly>(ctx, tables[i], slot, any, br, f)) return -1;
            components[count] = static_cast<uint8_t>(a);
            anyAcNonZero[count] = any;
            ++count;
            slot += 64;
        }
    }
    return count;
}

// As many components as a scan can name.
constexpr int kMaxScanComponents = static_cast<int>(std::tuple_size_v<decltype(DecodeContext::scanComponent)>);

template <bool dcOnly>
[[gnu::always_inline]] inline void scanTables(DecodeContext* ctx, BlockTables* tables) {
    for (int i = 0; i < ctx->scanCount && i < kMaxScanComponents; ++i) tables[i] = blockTables<dcOnly>(ctx, i);
}

// One block of the grey run: decodeBlock for the grey component at a known
// scale with its usual lookaheads (the pair lookahead, and at quarter size
// the skip lookahead), leaving the reader state in br and f only: the run
// puts it back into the context when it stops, not after every block.
// With raw, the coefficients are stored as decoded: the half size's
// four-block transform dequantises them itself.
template <int scale, bool raw>
[[gnu::always_inline]] inline bool decodeGreyBlock(DecodeContext* ctx, const BlockTables& t, int16_t* block,
                                                  bool& anyAcNonZero, BitReader& br, FastCursor& f,
                                                  const uint32_t* order) {
    constexpr int shift = scale == 0 ? 0 : scale == 1 ? 2 : 3;
    uint32_t action;
    reloadWithin(f);
    if (!readCoded<true>(ctx, br, f, t.dcTable, t.dcCombined, 0, action)) return false;
    ctx->dcPred[t.a] = static_cast<int16_t>(ctx->dcPred[t.a] + static_cast<int16_t>(action >> 16));
    // Only the corner the scale's transform reads is cleared: the others
    // may keep whatever earlier blocks stored there.
    if constexpr (scale == 2) {
        block[1] = 0;
        block[8] = 0;
        block[9] = 0;
    } else if constexpr (scale == 1) {
        const uint64_t zero = 0;
        std::memcpy(block, &zero, sizeof zero);
        std::memcpy(block + 8, &zero, sizeof zero);
        std::memcpy(block + 16, &zero, sizeof zero);
        std::memcpy(block + 24, &zero, sizeof zero);
    } else {
        clearBlock(block);
    }
    block[0] = ctx->dcPred[t.a];
    uint32_t flags = 0;
    if (!decodeAc<scale == 2, true, !raw, true>(ctx, br, f, t.acTable, t.acCombined, block, t.keep, t.skip, t.pair,
                                                flags, order, shift)) {
        return false;
    }
    anyAcNonZero = (flags & kActionCoefficient) != 0;
    return true;
}

// Where the grey run stops: the reader state goes back into the context.
[[gnu::always_inline]] inline void keepReader(DecodeContext* ctx, BitReader& br, const FastCursor& f) {
    br = toReader(f, br);
    storeReader(ctx, br);
}

}  // namespace zurozuv
