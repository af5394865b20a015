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

// The bits from p on of an unstuffed copy, kept in a window as the decoder's
// fast cursor keeps them: loaded afresh only when the next step needs more
// bits than it holds, and in full at the start of every block.
struct WalkWindow {
    const uint8_t* buf;
    uint32_t p;
    uint32_t end;  // the window holds the bits up to here
    uint64_t bits;
    void reload() {
        bits = load64(buf + (p >> 3)) << (p & 7);
        end = (p & ~7u) + 64;
    }
    void fill(uint32_t need) {
        if (p + need > end) reload();
    }
    void take(int n) {
        bits <<= n;
        p += static_cast<uint32_t>(n);
    }
};

// One code of table t with its additional bits: the symbol and the bits as an
// unsigned value; the window moves past both.
template <bool isDc>
inline bool walkCode(const DecodeContext* ctx, WalkWindow& w, int t, int pos, int& symbol, int32_t& value) {
    w.fill(kFastBits);
    const int length = peekCode(ctx, t, w.bits, symbol);
    if (length == 0) return false;
    const int s = isDc ? symbol : (symbol & 15);
    if ((isDc && s > kMaxDcCategory) || (!isDc && s != 0 && pos + (symbol >> 4) > 63)) return false;
    w.take(length);
    value = s != 0 ? static_cast<int32_t>(w.bits >> (64 - s)) : 0;
    w.take(s);
    return true;
}

// One block from bit p of buf: its DC difference into dcDiff (and where its
// bits end into dcEnd), its AC codes stepped over, several at a time where
// the skip lookahead (or null) holds them.
inline bool walkBlock(const DecodeContext* ctx, const uint8_t* buf, uint32_t& p, int dcTable, int acTable,
                      const uint32_t* skip, int16_t& dcDiff, uint32_t& dcEnd) {
    WalkWindow w{buf, p, 0, 0};
    w.reload();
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
            w.fill(kSkipBits);
            const uint32_t many = skip[w.bits >> (64 - kSkipBits)];
            if (skipTakes(many, pos)) [[likely]] {
                w.take(skipBits(many));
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
