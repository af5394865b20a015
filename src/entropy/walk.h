// Stepping over the codes of a block in an unstuffed copy of the entropy-
// coded data, as the workers that parse ahead do: no coefficient is stored,
// only the DC difference is kept. Nothing is reported; a code the decoder
// would refuse (no code within 16 bits, an index outside the symbol list, a
// DC category above 15, a coefficient past position 63) makes the walk
// return false at that code, where the decoder reports it.
#pragma once

#include <cstdint>

#include "core/context.h"
#include "entropy/bit_reader.h"
#include "entropy/entropy.h"

namespace zurozuv {

// One code of table t at bit p of buf, with its additional bits: the symbol
// and the bits as an unsigned value; p moves past both.
template <bool isDc>
inline bool walkCode(const DecodeContext* ctx, const uint8_t* buf, uint32_t& p, int t, int pos, int& symbol,
                     int32_t& value) {
    const uint64_t window = load64(buf + (p >> 3)) << (p & 7);
    const int length = peekCode(ctx, t, window, symbol);
    if (length == 0) return false;
    const int s = isDc ? symbol : (symbol & 15);
    if ((isDc && s > kMaxDcCategory) || (!isDc && s != 0 && pos + (symbol >> 4) > 63)) return false;
    const uint64_t w = window << length;
    value = s != 0 ? static_cast<int32_t>(w >> (64 - s)) : 0;
    p += static_cast<uint32_t>(length + s);
    return true;
}

// One block from bit p: its DC difference into dcDiff (and where its bits
// end into dcEnd), its AC codes stepped over, several at a time where the
// skip lookahead (or null) holds them.
inline bool walkBlock(const DecodeContext* ctx, const uint8_t* buf, uint32_t& p, int dcTable, int acTable,
                      const uint32_t* skip, int16_t& dcDiff, uint32_t& dcEnd) {
    int symbol;
    int32_t value;
    if (!walkCode<true>(ctx, buf, p, dcTable, 0, symbol, value)) return false;
    dcDiff = extendValue(value, symbol);
    dcEnd = p;
    for (int pos = 1; pos < 64;) {
        if (skip != nullptr) {
            const uint64_t window = load64(buf + (p >> 3)) << (p & 7);
            const uint32_t many = skip[window >> (64 - kSkipBits)];
            if (skipTakes(many, pos)) [[likely]] {
                p += static_cast<uint32_t>(skipBits(many));
                pos += skipSteps(many);
                continue;
            }
        }
        if (!walkCode<false>(ctx, buf, p, acTable, pos, symbol, value)) return false;
        const int run = symbol >> 4;
        if ((symbol & 15) == 0) {
            if (run != 15) break;
            pos += 16;
            continue;
        }
        pos += run + 1;
    }
    return true;
}

}  // namespace zurozuv
