// The lookaheads of the entropy decoder. The plain one yields a code's length
// and symbol; the combined one a code's symbol, its additional bits already
// extended, and how many bits both take. Built from the same
// length-by-length walk as the decoding tables, so that a prefix either
// resolves decodes exactly as the walk followed by the additional bits would.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

#include "entropy/bit_reader.h"
#include "entropy/entropy.h"

namespace zurozuv {

namespace {

// Where the length-by-length walk of the decoding tables stops on every
// window of `bits` bits: the length of the first code no greater than the
// largest code of its length (0: none within the window) in bits 8..11,
// with its symbol below, or kCorruptCode when its index falls outside the
// symbol list. The walk looks at a window's bits from the top, so a walk
// over only the first r bits stops at the same code when its length is at
// most r and finds nothing otherwise: a table made once per build answers
// every walk of the build, where each walk used to take up to `bits` steps.
inline constexpr uint16_t kCorruptCode = 0x8000;

template <int bits>
struct FirstCodes {
    std::array<uint16_t, 1u << bits> at;
};

template <int bits>
void findFirstCodes(const DecodeContext* ctx, int t, FirstCodes<bits>& first) {
    const auto* values = static_cast<const uint8_t*>(ctx->huffValHandles[t]);
    const int total = ctx->huffTotal[t];
    for (uint32_t window = 0; window < (1u << bits);) {
        uint16_t found = 0;
        int length = 1;
        for (; length <= bits; ++length) {
            auto code = static_cast<int16_t>(window >> (bits - length));
            if (code > ctx->maxCode[t][length]) continue;
            const int index = static_cast<int16_t>(ctx->valPtr[t][length] + code - ctx->minCode[t][length]);
            found = static_cast<uint16_t>(length << 8 | (index < 0 || index >= total ? kCorruptCode : values[index]));
            break;
        }
        // Windows that share the code's bits walk alike.
        const uint32_t end = found == 0 ? window + 1 : (window | ((1u << (bits - length)) - 1)) + 1;
        std::fill(first.at.begin() + window, first.at.begin() + end, found);
        window = end;
    }
}

inline int firstLength(uint16_t found) { return (found >> 8) & 15; }

}  // namespace

void buildLookahead(DecodeContext* ctx, int table) {
    FirstCodes<kLookupBits> first;
    findFirstCodes(ctx, table, first);
    auto& lookup = ctx->huffLookup[lookaheadSlot(table)];
    for (uint32_t prefix = 0; prefix < (1u << kLookupBits); ++prefix) {
        const uint16_t found = first.at[prefix];
        lookup[prefix] = found == 0 ? kLookupLonger : (found & kCorruptCode) != 0 ? kLookupCorrupt : found;
    }
}

void buildCombinedLookup(DecodeContext* ctx, int table) {
    const bool isDc = table < 4;
    FirstCodes<kCombinedBits> first;
    findFirstCodes(ctx, table, first);
    auto& combined = ctx->huffCombined[lookaheadSlot(table)];
    for (uint32_t prefix = 0; prefix < (1u << kCombinedBits); ++prefix) {
        uint32_t entry = 0;
        const uint16_t found = first.at[prefix];
        // No code, or corrupt: the general path reports it.
        if (found != 0 && (found & kCorruptCode) == 0) {
            const int length = firstLength(found);
            const int symbol = found & 0xFF;
            const int s = isDc ? symbol : symbol & 15;
            if (s <= 15 && length + s <= kCombinedBits) {
                const auto bits = static_cast<int32_t>((prefix >> (kCombinedBits - length - s)) & ((1u << s) - 1));
                const int16_t value = extendValue(bits, s);
                entry = isDc ? static_cast<uint32_t>(length + s) | static_cast<uint32_t>(symbol) << 8 |
                                   static_cast<uint32_t>(static_cast<uint16_t>(value)) << 16
                             : acAction(symbol, value, length + s);
            }
        }
        combined[prefix] = entry;
    }
}

namespace {

// The code that starts `used` bits into a prefix of `bits` bits, as the
// length-by-length walk finds it: its symbol (and its length in length)
// when it completes inside the prefix together with all its additional
// bits; -1 otherwise, corrupt codes included.
template <int bits>
int wholeCodeAt(const FirstCodes<bits>& first, uint32_t prefix, int used, int& length) {
    const uint16_t found = first.at[(prefix << used) & ((1u << bits) - 1)];
    const int l = firstLength(found);
    if (l == 0 || used + l > bits || (found & kCorruptCode) != 0) return -1;
    const int symbol = found & 0xFF;
    if (used + l + (symbol & 15) > bits) return -1;
    length = l;
    return symbol;
}

// acAction of the code at bit `used` of the prefix (symbol and length from
// wholeCodeAt), its additional bits extended.
uint32_t actionAt(uint32_t prefix, int bits, int used, int symbol, int length) {
    const int s = symbol & 15;
    const auto raw = static_cast<int32_t>((prefix >> (bits - used - length - s)) & ((1u << s) - 1));
    return acAction(symbol, extendValue(raw, s), 0);
}

// The positions a code may start at: inside the block, and for a
// coefficient, not past its end after its zeros. step is acAction's.
int lastStart(uint32_t action) {
    const int step = static_cast<int>((action >> 8) & 255);
    return 63 - ((action & kActionCoefficient) != 0 ? step - 1 : 0);
}

// The part of AC table (4..7) in a lookahead of 2^bits entries per table,
// kept from the library's own heap and made for all four on first use;
// nullptr when it cannot be had.
template <int bits, class Entry>
Entry* lookupOf(Entry*& tables, int table) {
    constexpr uint32_t kEntries = 1u << bits;
    if (tables == nullptr) tables = static_cast<Entry*>(std::malloc(sizeof(Entry) * kEntries * 4));
    return tables == nullptr ? nullptr : tables + kEntries * static_cast<uint32_t>(table - 4);
}

}  // namespace

bool buildPairLookup(DecodeContext* ctx, int table) {
    constexpr uint32_t kEntries = 1u << kPairBits;
    uint64_t* pair = lookupOf<kPairBits>(ctx->huffPair, table);
    if (pair == nullptr) return false;
    FirstCodes<kPairBits> codes;
    findFirstCodes(ctx, table, codes);
    for (uint32_t prefix = 0; prefix < kEntries; ++prefix) {
        int length = 0;
        const int symbol = wholeCodeAt(codes, prefix, 0, length);
        if (symbol < 0) {
            pair[prefix] = 0;
            continue;
        }
        const int used = length + (symbol & 15);
        const uint32_t first = actionAt(prefix, kPairBits, 0, symbol, length);
        uint64_t entry = pairEntry(first | static_cast<uint32_t>(used), 0, lastStart(first));
        const int step = static_cast<int>((first >> 8) & 255);
        int length2 = 0;
        const int symbol2 = step == kStepEnd ? -1 : wholeCodeAt(codes, prefix, used, length2);
        if (symbol2 >= 0) {
            const uint32_t second = actionAt(prefix, kPairBits, used, symbol2, length2);
            // The second code starts `step` positions on.
            const int limit = std::min(lastStart(first), lastStart(second) - step);
            if (limit >= 1) {
                const int both = used + length2 + (symbol2 & 15);
                entry = pairEntry(first | static_cast<uint32_t>(both), second, limit);
            }
        }
        pair[prefix] = entry;
    }
    ctx->huffPairReady[static_cast<size_t>(table - 4)] = true;
    return true;
}

bool buildSkipLookup(DecodeContext* ctx, int table) {
    constexpr uint32_t kEntries = 1u << kSkipBits;
    uint32_t* skip = lookupOf<kSkipBits>(ctx->huffSkip, table);
    if (skip == nullptr) return false;
    FirstCodes<kSkipBits> first;
    findFirstCodes(ctx, table, first);
    for (uint32_t prefix = 0; prefix < kEntries; ++prefix) {
        int used = 0;
        int steps = 0;  // past the block's first position k
        int limit = 63;
        int codes = 0;
        bool coefficient = false;
        for (;;) {
            int length = 0;
            const int symbol = wholeCodeAt(first, prefix, used, length);
            if (symbol < 0) break;
            const uint32_t action = acAction(symbol, 0, 0);
            const int step = static_cast<int>((action >> 8) & 255);
            // The code starts `steps` positions on.
            const int bound = lastStart(action) - steps;
            if (std::min(limit, bound) < 1) break;
            limit = std::min(limit, bound);
            used += length + (symbol & 15);
            steps += step;
            coefficient = coefficient || (action & kActionCoefficient) != 0;
            ++codes;
            if (steps > 63) break;  // the end of the block, or every position after it
        }
        skip[prefix] = codes == 0 ? 0u : skipEntry(used, steps, limit, coefficient);
    }
    ctx->huffSkipReady[static_cast<size_t>(table - 4)] = true;
    return true;
}

}  // namespace zurozuv
