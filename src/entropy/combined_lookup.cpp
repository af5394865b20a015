// The combined lookahead of the entropy decoder: one look-up yields a code's
// symbol, its additional bits already extended, and how many bits both take.
// Built by the same length-by-length walk as the decoding tables, so that a
// prefix it resolves decodes exactly as the walk followed by the additional
// bits would.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "entropy/bit_reader.h"
#include "entropy/entropy.h"

namespace zurozuv {

void buildCombinedLookup(DecodeContext* ctx, int table) {
    const bool isDc = table < 4;
    const auto* values = static_cast<const uint8_t*>(ctx->huffValHandles[table]);
    const int total = ctx->huffTotal[table];
    auto& combined = ctx->huffCombined[lookaheadSlot(table)];
    for (uint32_t prefix = 0; prefix < (1u << kCombinedBits); ++prefix) {
        uint32_t entry = 0;
        for (int length = 1; length <= kCombinedBits; ++length) {
            auto code = static_cast<int16_t>(prefix >> (kCombinedBits - length));
            if (code > ctx->maxCode[table][length]) continue;
            const int index = static_cast<int16_t>(ctx->valPtr[table][length] + code - ctx->minCode[table][length]);
            if (index < 0 || index >= total) break;  // corrupt: the general path reports it
            const int symbol = values[index];
            const int s = isDc ? symbol : symbol & 15;
            if (s > 15 || length + s > kCombinedBits) break;
            const auto bits = static_cast<int32_t>((prefix >> (kCombinedBits - length - s)) & ((1u << s) - 1));
            const int16_t value = extendValue(bits, s);
            entry = isDc ? static_cast<uint32_t>(length + s) | static_cast<uint32_t>(symbol) << 8 |
                               static_cast<uint32_t>(static_cast<uint16_t>(value)) << 16
                         : acAction(symbol, value, length + s);
            break;
        }
        combined[prefix] = entry;
    }
}

namespace {

// The code of table t that starts `used` bits into a prefix of `bits` bits,
// found by the same length-by-length walk as the decoding tables: its symbol
// (and its length in length) when it completes inside the prefix together
// with all its additional bits; -1 otherwise, corrupt codes included.
int wholeCodeAt(const DecodeContext* ctx, int t, uint32_t prefix, int bits, int used, int& length) {
    const auto* values = static_cast<const uint8_t*>(ctx->huffValHandles[t]);
    for (int l = 1; used + l <= bits; ++l) {
        auto code = static_cast<int16_t>((prefix >> (bits - used - l)) & ((1u << l) - 1));
        if (code > ctx->maxCode[t][l]) continue;
        const int index = static_cast<int16_t>(ctx->valPtr[t][l] + code - ctx->minCode[t][l]);
        if (index < 0 || index >= ctx->huffTotal[t]) return -1;
        const int symbol = values[index];
        if (used + l + (symbol & 15) > bits) return -1;
        length = l;
        return symbol;
    }
    return -1;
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
    for (uint32_t prefix = 0; prefix < kEntries; ++prefix) {
        int length = 0;
        const int symbol = wholeCodeAt(ctx, table, prefix, kPairBits, 0, length);
        if (symbol < 0) {
            pair[prefix] = 0;
            continue;
        }
        const int used = length + (symbol & 15);
        const uint32_t first = actionAt(prefix, kPairBits, 0, symbol, length);
        uint64_t entry = pairEntry(first | static_cast<uint32_t>(used), 0, lastStart(first));
        const int step = static_cast<int>((first >> 8) & 255);
        int length2 = 0;
        const int symbol2 = step == kStepEnd ? -1 : wholeCodeAt(ctx, table, prefix, kPairBits, used, length2);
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
    for (uint32_t prefix = 0; prefix < kEntries; ++prefix) {
        int used = 0;
        int steps = 0;  // past the block's first position k
        int limit = 63;
        int codes = 0;
        bool coefficient = false;
        for (;;) {
            int length = 0;
            const int symbol = wholeCodeAt(ctx, table, prefix, kSkipBits, used, length);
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
