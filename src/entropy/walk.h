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

// The walk keeps its bits in a fast cursor's window, as the decoder does: in
// full at the start of every block, and loaded again only when a step needs
// more bits than it holds. An unstuffed copy has no bytes to stop before, so
// the cursor's safe limit is not used.
inline void takeBits(FastCursor& w, int n) {
    w.window <<= n;
    w.p += static_cast<uint32_t>(n);
}

// One code of table t with its additional bits: the symbol and the bits as an
// unsigned value; the window moves past both.
template <bool isDc>
inline bool walkCode(const DecodeContext* ctx, FastCursor& w, int t, int pos, int& symbol, int32_t& value) {
    fillWindow(w, static_cast<int>(kFastBits));
    const int length = peekCode(ctx, t, w.window, symbol);
    if (length == 0) return false;
    const int s = isDc ? symbol : (symbol & 15);
    if ((isDc && s > kMaxDcCategory) || (!isDc && s != 0 && pos + (symbol >> 4) > 63)) return false;
    takeBits(w, length);
    value = s != 0 ? static_cast<int32_t>(w.window >> (64 - s)) : 0;
    takeBits(w, s);
    return true;
}

// One block from bit p of buf: its DC difference into dcDiff (and where its
// bits end into dcEnd), its AC codes stepped over, several at a time where
// the skip lookahead (or null) holds them.
inline bool walkBlock(const DecodeContext* ctx, const uint8_t* buf, uint32_t& p, int dcTable, int acTable,
                      const uint32_t* skip, int16_t& dcDiff, uint32_t& dcEnd) {
    FastCursor w{buf, p, p, 0, 0, p};
    reloadWindow(w);
    int symbol;
    int32_t value;
    if (!walkCode<true>(ctx, w, dcTable, 0, symbol, value)) {
        p = w.p;
        return false;
    }
    dcDiff = extendValue(value, symbol);
    dcEnd = w.p;
    for (int pos = 1; pos < 64;) {
        if (skip != nullptr) {
            fillWindow(w, kSkipBits);
            const uint32_t many = skip[w.window >> (64 - kSkipBits)];
            if (skipTakes(many, pos)) [[likely]] {
                takeBits(w, skipBits(many));
                pos += skipSteps(many);
                continue;
            }
        }
        if (!walkCode<false>(ctx, w, acTable, pos, symbol, value)) {
            p = w.p;
            return false;
        }
        const int run = symbol >> 4;
        if ((symbol & 15) == 0) {
            if (run != 15) break;
            pos += 16;
            continue;
        }
        pos += run + 1;
    }
    p = w.p;
    return true;
}

}  // namespace zurozuv
