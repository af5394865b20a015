// Entropy decoding: the Huffman tables' lookaheads, the bit reader
// (bit_reader.h), the block decoder (block_decode.h) and the walk over the
// codes that steps over blocks without decoding them (walk.h). It decodes
// blocks and nothing else: how MCUs become pixels is decided above it.
#pragma once

#include <array>
#include <cstdint>

#include "core/context.h"

namespace zurozuv {

// The start of every restart interval (and of a scan without them): the bit
// reader starts on a fresh byte and the DC predictors at zero.
inline void startInterval(DecodeContext* ctx) {
    ctx->bitMask = 128;
    for (int c = 0; c < ctx->componentCount && c < 4; ++c) ctx->dcPred[c] = 0;
}

// An AC symbol decoded with its additional bits, as the combined lookahead
// holds it: the bits used (left 0 by the decoder's general path), a flag for
// a coefficient, the step of the coefficient position, and the extended
// value. The step is r + 1 for a coefficient after r zeros, 16 for sixteen
// zeros, and for every other symbol of size 0 one past any position, which
// ends the block.
inline constexpr uint32_t kActionUsedMask = 0x1F;
inline constexpr uint32_t kActionCoefficient = 0x80;
inline constexpr int kStepEnd = 128;

inline uint32_t acAction(int symbol, int16_t value, int used) {
    const int r = symbol >> 4;
    const bool coefficient = (symbol & 15) != 0;
    const int step = coefficient ? r + 1 : r == 15 ? 16 : kStepEnd;
    return static_cast<uint32_t>(used) | (coefficient ? kActionCoefficient : 0u) | static_cast<uint32_t>(step) << 8 |
           static_cast<uint32_t>(static_cast<uint16_t>(value)) << 16;
}

// Fills huffLookup[table] from the decoding tables of table (0..3 DC, 4..7
// AC) once they are built: for every 9-bit prefix, what the length-by-length
// walk of the decoding tables concludes within 9 bits, so that both paths
// decode alike.
void buildLookahead(DecodeContext* ctx, int table);

// Fills huffCombined[table] from the decoding tables of table (0..3 DC,
// 4..7 AC) once they are built: for every prefix whose code completes within
// kCombinedBits bits together with all its additional bits, the bits used,
// the symbol (DC) or acAction's fields (AC) and the extended value. Every other prefix (longer codes,
// corrupt codes, DC categories above 15) gets 0 and takes the general path.
void buildCombinedLookup(DecodeContext* ctx, int table);

// Fills the skip lookahead of AC table (4..7): for every prefix of
// kSkipBits bits, the codes it holds in full with their additional bits, one
// after the other up to the end of a block, as an entry of skipEntry's form;
// 0 when not even one code fits. Makes ctx->huffSkip on first use; false
// when it cannot be had.
bool buildSkipLookup(DecodeContext* ctx, int table);

// A skip lookahead entry: the bits its codes use, their coefficient steps
// (kStepEnd past the end of the block), the largest position k at which
// taking all of them at once is what taking them one by one gives (every code
// read, none refused), and whether one of them is a coefficient.
inline constexpr uint32_t kSkipCoefficient = 1u << 24;
inline uint32_t skipEntry(int used, int steps, int limit, bool coefficient) {
    return static_cast<uint32_t>(used) | static_cast<uint32_t>(steps) << 8 | static_cast<uint32_t>(limit) << 16 |
           (coefficient ? kSkipCoefficient : 0u);
}
inline int skipBits(uint32_t e) { return static_cast<int>(e & 31); }
inline int skipSteps(uint32_t e) { return static_cast<int>((e >> 8) & 255); }
// Positions start at 1, and an empty entry (0) has the limit 0: the limit
// alone tells.
inline bool skipTakes(uint32_t e, int k) { return k <= static_cast<int>((e >> 16) & 63); }

// AC table (4..7)'s part of a lookahead of 2^bits entries per table, when
// it holds the table's current codes; null otherwise.
template <int bits, class Entry>
inline const Entry* readyPart(const Entry* tables, const std::array<bool, 4>& ready, int table) {
    if (tables == nullptr || !ready[static_cast<size_t>(table - 4)]) return nullptr;
    return tables + (uint32_t{1} << bits) * static_cast<uint32_t>(table - 4);
}

// The skip lookahead of AC table (4..7) when it holds the table's current
// codes; null otherwise.
inline const uint32_t* skipTable(const DecodeContext* ctx, int table) {
    return readyPart<kSkipBits>(ctx->huffSkip, ctx->huffSkipReady, table);
}

// Fills the pair lookahead of AC table (4..7): for every prefix of
// kPairBits bits, the first whole code with its additional bits and, where
// the block goes on after it and the prefix holds it in full, the second, as
// an entry of pairEntry's form; 0 when not even one code fits. Makes
// ctx->huffPair on first use; false when it cannot be had.
bool buildPairLookup(DecodeContext* ctx, int table);

// A pair lookahead entry: acAction's fields of the first code (with the bits
// both codes use) in the low half, those of the second (none: step 0, no
// coefficient) in the high half, whose low six bits hold the largest position
// k at which taking the codes at once is what taking them one by one gives
// (every code inside the block, no coefficient past its end).
inline uint64_t pairEntry(uint32_t first, uint32_t second, int limit) {
    return uint64_t{first} | uint64_t{second | static_cast<uint32_t>(limit)} << 32;
}
inline uint32_t pairFirst(uint64_t e) { return static_cast<uint32_t>(e); }
inline uint32_t pairSecond(uint64_t e) { return static_cast<uint32_t>(e >> 32); }
// As for skipTakes, the limit alone tells (an empty entry's is 0).
inline bool pairTakes(uint64_t e, int k) { return k <= static_cast<int>(pairSecond(e) & 63); }

// The pair lookahead of AC table (4..7) when it holds the table's current
// codes; null otherwise.
inline const uint64_t* pairTable(const DecodeContext* ctx, int table) {
    return readyPart<kPairBits>(ctx->huffPair, ctx->huffPairReady, table);
}

}  // namespace zurozuv
