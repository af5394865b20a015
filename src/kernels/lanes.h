// The vector forms of the rounding primitives, for the transforms' SSE2
// codings: eight 16-bit lanes, each lane with a multiplier of its own.
//
// A vector cannot index the multiplier tables lane by lane, so each lane
// computes its two table entries as fixed-point products instead
// (multiplierSplit), which the tables' translation unit proves equal to the
// tables for every entry. Those products need more than 16 bits, but only
// their rounded top bits count: for a constant c split as (c >> k, c & (2^k - 1)),
// v*(c >> k) plus the high half of v*(c & (2^k - 1)) is v*c >> k rounded down,
// and adding the rounding constant after that shift changes nothing because
// it is a multiple of 2^k. So each entry takes two 16-bit multiplications
// and no widening. The high entry is limited to 16 bits where the product
// leaves them; as it grows with the byte, that is wherever the byte lies
// beyond the lane's two thresholds.
#pragma once

#if defined(__SSE2__)

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "kernels/multipliers.h"
#include "kernels/target.h"

namespace zurozuv {

namespace idct_vector {

using V = __m128i;

struct alignas(16) LaneConstants {
    // low(b) = (b*lowWhole + high half of b*lowPart + 2) >> 2: the low split's
    // 2^16s and its rest (an unsigned 16-bit value kept in the same bits).
    std::array<int16_t, 8> lowWhole;
    std::array<int16_t, 8> lowPart;
    // The fraction of the high entry: (s*fractionWhole + high half of
    // 2s*fractionPart + 4) >> 3, from the fraction's 2^15s and its rest.
    std::array<int16_t, 8> fractionWhole;
    std::array<int16_t, 8> fractionPart;
    std::array<int16_t, 8> whole;
    // The high entry is 32767 for a byte above `positiveLimit` and -32768
    // for one below `negativeLimit`.
    std::array<int16_t, 8> positiveLimit;
    std::array<int16_t, 8> negativeLimit;
    bool limits;  // whether any lane reaches either limit
};

using LaneSplits = std::array<idct_detail::MultiplierSplit, 8>;

// Multiplying by 1 in this form gives x back exactly: low(b) = b and
// high(s) = 256*s, which never reaches the limits. It lets one vector carry
// lanes that are multiplied and lanes that are not.
inline constexpr idct_detail::MultiplierSplit kUnit{1 << idct_detail::kSplitShift, 0, 256};

constexpr LaneSplits splits(const std::array<Multiplier, 8>& f) {
    LaneSplits s{};
    for (size_t lane = 0; lane < 8; ++lane) s[lane] = idct_detail::multiplierSplit(f[lane]);
    return s;
}

constexpr std::array<Multiplier, 8> uniform(Multiplier f) { return {f, f, f, f, f, f, f, f}; }

// The high entry of a split before its limit, as multiplierSplit defines it.
constexpr int64_t unlimitedHigh(const idct_detail::MultiplierSplit& split, int64_t s) {
    return s * split.highWhole + ((s * split.highFraction + (int64_t{1} << (idct_detail::kSplitShift - 1))) >>
                                  idct_detail::kSplitShift);
}

constexpr LaneConstants laneConstants(const LaneSplits& s) {
    static_assert(idct_detail::kSplitShift == 18, "the shifts below take the rounding constant as 2 * 2^16 and 4 * 2^15");
    LaneConstants c{};
    for (size_t lane = 0; lane < 8; ++lane) {
        const idct_detail::MultiplierSplit& split = s[lane];
        c.lowWhole[lane] = static_cast<int16_t>(split.low >> 16);
        c.lowPart[lane] = static_cast<int16_t>(static_cast<uint16_t>(split.low & 0xFFFF));
        c.fractionWhole[lane] = static_cast<int16_t>(split.highFraction >> 15);
        c.fractionPart[lane] = static_cast<int16_t>(split.highFraction & 0x7FFF);
        c.whole[lane] = static_cast<int16_t>(split.highWhole);
        // The entry grows with the byte (highWhole and highFraction are not
        // negative), so each limit applies beyond one threshold.
        int positive = 127;
        while (positive >= -128 && unlimitedHigh(split, positive) > 32767) --positive;
        int negative = -128;
        while (negative <= 127 && unlimitedHigh(split, negative) < -32768) ++negative;
        c.positiveLimit[lane] = static_cast<int16_t>(positive);
        c.negativeLimit[lane] = static_cast<int16_t>(negative);
        c.limits = c.limits || positive < 127 || negative > -128;
    }
    return c;
}

constexpr LaneConstants laneConstants(const std::array<Multiplier, 8>& f) { return laneConstants(splits(f)); }

// The products below stay inside 16 bits for every split multiplierSplit
// makes: lowWhole*255 + 255 + 2, fractionWhole*128 + 128*2 + 4 and the
// unlimited high entry where it is kept.
constexpr bool splitsFitLanes() {
    for (size_t i = 0; i < static_cast<size_t>(Multiplier::count); ++i) {
        const idct_detail::MultiplierSplit split = idct_detail::multiplierSplit(static_cast<Multiplier>(i));
        if ((split.low >> 16) * 255 + 257 > 32767 || (split.highFraction >> 15) * 128 + 260 > 32767 ||
            split.highWhole > 32767)
            return false;
    }
    return true;
}
static_assert(splitsFitLanes(), "the split multipliers must fit the 16-bit lanes");

[[gnu::always_inline]] inline V load(const std::array<int16_t, 8>& a) {
    return _mm_load_si128(reinterpret_cast<const V*>(a.data()));
}

// Lane by lane, the sum of the two table entries of the lane's multiplier.
[[gnu::always_inline]] inline V mulLanes(V x, const LaneConstants& c) {
    const V b = _mm_and_si128(x, _mm_set1_epi16(0xFF));
    const V s = _mm_srai_epi16(x, 8);
    const V lowSum = _mm_add_epi16(_mm_mullo_epi16(b, load(c.lowWhole)), _mm_mulhi_epu16(b, load(c.lowPart)));
    const V low = _mm_srli_epi16(_mm_add_epi16(lowSum, _mm_set1_epi16(2)), 2);
    const V fractionSum = _mm_add_epi16(_mm_mullo_epi16(s, load(c.fractionWhole)),
                                        _mm_mulhi_epi16(_mm_add_epi16(s, s), load(c.fractionPart)));
    const V fraction = _mm_srai_epi16(_mm_add_epi16(fractionSum, _mm_set1_epi16(4)), 3);
    V high = _mm_add_epi16(_mm_mullo_epi16(s, load(c.whole)), fraction);
    if (c.limits) {
        const V above = _mm_cmpgt_epi16(s, load(c.positiveLimit));
        const V below = _mm_cmpgt_epi16(load(c.negativeLimit), s);
        high = _mm_or_si128(_mm_andnot_si128(_mm_or_si128(above, below), high),
                            _mm_or_si128(_mm_and_si128(above, _mm_set1_epi16(32767)),
                                         _mm_and_si128(below, _mm_set1_epi16(-32768))));
    }
    return _mm_add_epi16(low, high);
}

[[gnu::always_inline]] inline V halveLanes(V x) {
    const V up = _mm_add_epi16(x, _mm_set1_epi16(1));
    return _mm_add_epi16(_mm_srai_epi16(up, 1), _mm_cmpeq_epi16(x, _mm_setzero_si128()));
}

// Lanes from `ifSet` where mask is all ones, else from `ifClear`.
[[gnu::always_inline]] inline V select(V mask, V ifSet, V ifClear) {
    return _mm_or_si128(_mm_and_si128(mask, ifSet), _mm_andnot_si128(mask, ifClear));
}

// The AVX2 forms: two blocks side by side, one in each 128-bit half. Every
// instruction used works within the halves, so each half computes exactly
// what the SSE2 form computes for its block, with the same lane constants.

using W = __m256i;

[[gnu::always_inline, gnu::target("avx2")]] inline W loadBoth(const std::array<int16_t, 8>& a) {
    return _mm256_broadcastsi128_si256(load(a));
}

// The lane constants of two LaneConstants, one per half.
[[gnu::always_inline, gnu::target("avx2")]] inline W loadHalves(const std::array<int16_t, 8>& lo,
                                                                const std::array<int16_t, 8>& hi) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(load(lo)), load(hi), 1);
}

// Each half multiplied lane by lane by its own constants: lo for the lower
// half, hi for the upper one.
[[gnu::always_inline, gnu::target("avx2")]] inline W mulHalves(W x, const LaneConstants& lo, const LaneConstants& hi) {
    const bool same = &lo == &hi;
    auto constants = [&](const std::array<int16_t, 8>& a, const std::array<int16_t, 8>& b)
                         __attribute__((always_inline, target("avx2"))) { return same ? loadBoth(a) : loadHalves(a, b); };
    const W b = _mm256_and_si256(x, _mm256_set1_epi16(0xFF));
    const W s = _mm256_srai_epi16(x, 8);
    const W lowSum = _mm256_add_epi16(_mm256_mullo_epi16(b, constants(lo.lowWhole, hi.lowWhole)),
                                      _mm256_mulhi_epu16(b, constants(lo.lowPart, hi.lowPart)));
    const W low = _mm256_srli_epi16(_mm256_add_epi16(lowSum, _mm256_set1_epi16(2)), 2);
    const W fractionSum = _mm256_add_epi16(_mm256_mullo_epi16(s, constants(lo.fractionWhole, hi.fractionWhole)),
                                           _mm256_mulhi_epi16(_mm256_add_epi16(s, s),
                                                              constants(lo.fractionPart, hi.fractionPart)));
    const W fraction = _mm256_srai_epi16(_mm256_add_epi16(fractionSum, _mm256_set1_epi16(4)), 3);
    W high = _mm256_add_epi16(_mm256_mullo_epi16(s, constants(lo.whole, hi.whole)), fraction);
    if (lo.limits || hi.limits) {
        const W above = _mm256_cmpgt_epi16(s, constants(lo.positiveLimit, hi.positiveLimit));
        const W below = _mm256_cmpgt_epi16(constants(lo.negativeLimit, hi.negativeLimit), s);
        high = _mm256_blendv_epi8(high, _mm256_set1_epi16(32767), above);
        high = _mm256_blendv_epi8(high, _mm256_set1_epi16(-32768), below);
    }
    return _mm256_add_epi16(low, high);
}

// Both halves by the same constants.
[[gnu::always_inline, gnu::target("avx2")]] inline W mulLanes(W x, const LaneConstants& c) { return mulHalves(x, c, c); }

[[gnu::always_inline, gnu::target("avx2")]] inline W halveLanes(W x) {
    const W up = _mm256_add_epi16(x, _mm256_set1_epi16(1));
    return _mm256_add_epi16(_mm256_srai_epi16(up, 1), _mm256_cmpeq_epi16(x, _mm256_setzero_si256()));
}

[[gnu::always_inline, gnu::target("avx2")]] inline W select(W mask, W ifSet, W ifClear) {
    return _mm256_or_si256(_mm256_and_si256(mask, ifSet), _mm256_andnot_si256(mask, ifClear));
}

// The AVX-512 forms: four blocks side by side, one in each 128-bit quarter.
// As with AVX2, every instruction used works within the quarters, so each
// computes what the SSE2 form computes for its block.

ZUROZUV_AVX512_HEADER_WARNINGS_OFF

using Z = __m512i;

#define ZUROZUV_AVX512_INLINE [[gnu::always_inline, gnu::target("avx512f,avx512bw")]] inline

ZUROZUV_AVX512_INLINE Z loadAll(const std::array<int16_t, 8>& a) { return _mm512_broadcast_i32x4(load(a)); }

ZUROZUV_AVX512_INLINE Z mulLanes(Z x, const LaneConstants& c) {
    const Z b = _mm512_and_si512(x, _mm512_set1_epi16(0xFF));
    const Z s = _mm512_srai_epi16(x, 8);
    const Z lowSum = _mm512_add_epi16(_mm512_mullo_epi16(b, loadAll(c.lowWhole)), _mm512_mulhi_epu16(b, loadAll(c.lowPart)));
    const Z low = _mm512_srli_epi16(_mm512_add_epi16(lowSum, _mm512_set1_epi16(2)), 2);
    const Z fractionSum = _mm512_add_epi16(_mm512_mullo_epi16(s, loadAll(c.fractionWhole)),
                                           _mm512_mulhi_epi16(_mm512_add_epi16(s, s), loadAll(c.fractionPart)));
    const Z fraction = _mm512_srai_epi16(_mm512_add_epi16(fractionSum, _mm512_set1_epi16(4)), 3);
    Z high = _mm512_add_epi16(_mm512_mullo_epi16(s, loadAll(c.whole)), fraction);
    if (c.limits) {
        const __mmask32 above = _mm512_cmpgt_epi16_mask(s, loadAll(c.positiveLimit));
        const __mmask32 below = _mm512_cmpgt_epi16_mask(loadAll(c.negativeLimit), s);
        high = _mm512_mask_mov_epi16(high, above, _mm512_set1_epi16(32767));
        high = _mm512_mask_mov_epi16(high, below, _mm512_set1_epi16(-32768));
    }
    return _mm512_add_epi16(low, high);
}

// Four 128-bit rows, one per block, as one vector.
ZUROZUV_AVX512_INLINE Z all(V a, V b, V c, V d) {
    const Z ab = _mm512_inserti32x4(_mm512_castsi128_si512(a), b, 1);
    return _mm512_inserti32x4(_mm512_inserti32x4(ab, c, 2), d, 3);
}

ZUROZUV_AVX512_INLINE Z halveLanes(Z x) {
    const Z up = _mm512_add_epi16(x, _mm512_set1_epi16(1));
    const Z half = _mm512_srai_epi16(up, 1);
    return _mm512_mask_sub_epi16(half, _mm512_cmpeq_epi16_mask(x, _mm512_setzero_si512()), half, _mm512_set1_epi16(1));
}

#undef ZUROZUV_AVX512_INLINE
ZUROZUV_AVX512_HEADER_WARNINGS_ON

// The lane types: a register of 16-bit lanes of one width, with the few
// steps whose instructions differ between the widths, so that code written
// once over a lane type serves every level (idct8_steps.h). Each 128-bit
// part of a wider register holds a block of its own, and every step works
// within the parts.
enum class Unpack { words, doubleWords, quadWords };

#define ZUROZUV_LANES_INLINE(isa) [[gnu::always_inline, gnu::target(isa)]] static inline

struct Lanes128 {
    using V = __m128i;
    [[gnu::always_inline]] static inline V add(V a, V b) { return _mm_add_epi16(a, b); }
    [[gnu::always_inline]] static inline V sub(V a, V b) { return _mm_sub_epi16(a, b); }
    // The lanes of each 128-bit part whose bits are set in Lanes (bit i for
    // lane i), all ones, the others zero; with Off and On in place of zero
    // and all ones.
    template <unsigned Lanes, int16_t Off = 0, int16_t On = -1>
    [[gnu::always_inline]] static inline V pattern() {
        constexpr auto l = [](int i) { return static_cast<int16_t>((Lanes >> i) & 1 ? On : Off); };
        return _mm_setr_epi16(l(0), l(1), l(2), l(3), l(4), l(5), l(6), l(7));
    }
    // a, plus b in the lanes of Lanes.
    template <unsigned Lanes>
    [[gnu::always_inline]] static inline V addWhere(V a, V b) {
        return _mm_add_epi16(a, _mm_and_si128(b, pattern<Lanes>()));
    }
    // ifSet in the lanes of Lanes, ifClear in the others.
    template <unsigned Lanes>
    [[gnu::always_inline]] static inline V selectWhere(V ifSet, V ifClear) {
        return select(pattern<Lanes>(), ifSet, ifClear);
    }
    // x negated in the lanes of Lanes.
    template <unsigned Lanes>
    [[gnu::always_inline]] static inline V negateWhere(V x) {
        return _mm_mullo_epi16(x, pattern<Lanes, 1, -1>());
    }
    // Each part's lanes two places up, zeros coming in.
    [[gnu::always_inline]] static inline V lanesUpTwo(V x) { return _mm_slli_si128(x, 4); }
    template <int Order>
    [[gnu::always_inline]] static inline V shuffleDoubleWords(V x) { return _mm_shuffle_epi32(x, Order); }
    template <int Order>
    [[gnu::always_inline]] static inline V shuffleLow(V x) { return _mm_shufflelo_epi16(x, Order); }
    template <int Order>
    [[gnu::always_inline]] static inline V shuffleHigh(V x) { return _mm_shufflehi_epi16(x, Order); }
    [[gnu::always_inline]] static inline V mul(V x, const LaneConstants& c) { return mulLanes(x, c); }
    [[gnu::always_inline]] static inline V halve(V x) { return halveLanes(x); }
    // a and b interleaved: the low halves of their parts into a, the high
    // ones into b.
    template <Unpack U>
    [[gnu::always_inline]] static inline void interleave(V& a, V& b) {
        V lo, hi;
        if constexpr (U == Unpack::words) {
            lo = _mm_unpacklo_epi16(a, b);
            hi = _mm_unpackhi_epi16(a, b);
        } else if constexpr (U == Unpack::doubleWords) {
            lo = _mm_unpacklo_epi32(a, b);
            hi = _mm_unpackhi_epi32(a, b);
        } else {
            lo = _mm_unpacklo_epi64(a, b);
            hi = _mm_unpackhi_epi64(a, b);
        }
        a = lo;
        b = hi;
    }
    // Shifted right by two and the columns of each row in the order
    // 0, 1, 3, 2, 7, 6, 4, 5 put back in place.
    [[gnu::always_inline]] static inline V finishRow(V x) {
        x = _mm_srai_epi16(x, 2);
        x = _mm_shufflelo_epi16(x, _MM_SHUFFLE(2, 3, 1, 0));
        return _mm_shufflehi_epi16(x, _MM_SHUFFLE(0, 1, 3, 2));
    }
};

struct Lanes256 {
    using V = __m256i;
    ZUROZUV_LANES_INLINE("avx2") V add(V a, V b) { return _mm256_add_epi16(a, b); }
    ZUROZUV_LANES_INLINE("avx2") V sub(V a, V b) { return _mm256_sub_epi16(a, b); }
    template <unsigned Lanes, int16_t Off = 0, int16_t On = -1>
    ZUROZUV_LANES_INLINE("avx2") V pattern() {
        constexpr auto l = [](int i) { return static_cast<int16_t>((Lanes >> (i & 7)) & 1 ? On : Off); };
        return _mm256_setr_epi16(l(0), l(1), l(2), l(3), l(4), l(5), l(6), l(7), l(8), l(9), l(10), l(11), l(12),
                                 l(13), l(14), l(15));
    }
    template <unsigned Lanes>
    ZUROZUV_LANES_INLINE("avx2") V addWhere(V a, V b) {
        return _mm256_add_epi16(a, _mm256_and_si256(b, pattern<Lanes>()));
    }
    template <unsigned Lanes>
    ZUROZUV_LANES_INLINE("avx2") V selectWhere(V ifSet, V ifClear) {
        return select(pattern<Lanes>(), ifSet, ifClear);
    }
    template <unsigned Lanes>
    ZUROZUV_LANES_INLINE("avx2") V negateWhere(V x) {
        return _mm256_mullo_epi16(x, pattern<Lanes, 1, -1>());
    }
    ZUROZUV_LANES_INLINE("avx2") V lanesUpTwo(V x) { return _mm256_slli_si256(x, 4); }
    template <int Order>
    ZUROZUV_LANES_INLINE("avx2") V shuffleDoubleWords(V x) { return _mm256_shuffle_epi32(x, Order); }
    template <int Order>
    ZUROZUV_LANES_INLINE("avx2") V shuffleLow(V x) { return _mm256_shufflelo_epi16(x, Order); }
    template <int Order>
    ZUROZUV_LANES_INLINE("avx2") V shuffleHigh(V x) { return _mm256_shufflehi_epi16(x, Order); }
    ZUROZUV_LANES_INLINE("avx2") V mul(V x, const LaneConstants& c) { return mulLanes(x, c); }
    ZUROZUV_LANES_INLINE("avx2") V halve(V x) { return halveLanes(x); }
    template <Unpack U>
    ZUROZUV_LANES_INLINE("avx2") void interleave(V& a, V& b) {
        V lo, hi;
        if constexpr (U == Unpack::words) {
            lo = _mm256_unpacklo_epi16(a, b);
            hi = _mm256_unpackhi_epi16(a, b);
        } else if constexpr (U == Unpack::doubleWords) {
            lo = _mm256_unpacklo_epi32(a, b);
            hi = _mm256_unpackhi_epi32(a, b);
        } else {
            lo = _mm256_unpacklo_epi64(a, b);
            hi = _mm256_unpackhi_epi64(a, b);
        }
        a = lo;
        b = hi;
    }
    ZUROZUV_LANES_INLINE("avx2") V finishRow(V x) {
        x = _mm256_srai_epi16(x, 2);
        x = _mm256_shufflelo_epi16(x, _MM_SHUFFLE(2, 3, 1, 0));
        return _mm256_shufflehi_epi16(x, _MM_SHUFFLE(0, 1, 3, 2));
    }
};

ZUROZUV_AVX512_HEADER_WARNINGS_OFF

struct Lanes512 {
    using V = __m512i;
    ZUROZUV_LANES_INLINE("avx512f,avx512bw") V add(V a, V b) { return _mm512_add_epi16(a, b); }
    ZUROZUV_LANES_INLINE("avx512f,avx512bw") V sub(V a, V b) { return _mm512_sub_epi16(a, b); }
    // The lanes of Lanes as a mask, one bit per lane of the four parts.
    template <unsigned Lanes>
    static constexpr __mmask32 kMask = Lanes * 0x01010101u;
    template <unsigned Lanes>
    ZUROZUV_LANES_INLINE("avx512f,avx512bw") V addWhere(V a, V b) {
        return _mm512_mask_add_epi16(a, kMask<Lanes>, a, b);
    }
    template <unsigned Lanes>
    ZUROZUV_LANES_INLINE("avx512f,avx512bw") V selectWhere(V ifSet, V ifClear) {
        return _mm512_mask_mov_epi16(ifClear, kMask<Lanes>, ifSet);
    }
    template <unsigned Lanes>
    ZUROZUV_LANES_INLINE("avx512f,avx512bw") V negateWhere(V x) {
        return _mm512_mullo_epi16(x, _mm512_broadcast_i32x4(Lanes128::pattern<Lanes, 1, -1>()));
    }
    ZUROZUV_LANES_INLINE("avx512f,avx512bw") V lanesUpTwo(V x) { return _mm512_bslli_epi128(x, 4); }
    template <int Order>
    ZUROZUV_LANES_INLINE("avx512f,avx512bw") V shuffleDoubleWords(V x) {
        return _mm512_shuffle_epi32(x, static_cast<_MM_PERM_ENUM>(Order));
    }
    template <int Order>
    ZUROZUV_LANES_INLINE("avx512f,avx512bw") V shuffleLow(V x) { return _mm512_shufflelo_epi16(x, Order); }
    template <int Order>
    ZUROZUV_LANES_INLINE("avx512f,avx512bw") V shuffleHigh(V x) { return _mm512_shufflehi_epi16(x, Order); }
    ZUROZUV_LANES_INLINE("avx512f,avx512bw") V mul(V x, const LaneConstants& c) { return mulLanes(x, c); }
    ZUROZUV_LANES_INLINE("avx512f,avx512bw") V halve(V x) { return halveLanes(x); }
    template <Unpack U>
    ZUROZUV_LANES_INLINE("avx512f,avx512bw") void interleave(V& a, V& b) {
        V lo, hi;
        if constexpr (U == Unpack::words) {
            lo = _mm512_unpacklo_epi16(a, b);
            hi = _mm512_unpackhi_epi16(a, b);
        } else if constexpr (U == Unpack::doubleWords) {
            lo = _mm512_unpacklo_epi32(a, b);
            hi = _mm512_unpackhi_epi32(a, b);
        } else {
            lo = _mm512_unpacklo_epi64(a, b);
            hi = _mm512_unpackhi_epi64(a, b);
        }
        a = lo;
        b = hi;
    }
    ZUROZUV_LANES_INLINE("avx512f,avx512bw") V finishRow(V x) {
        x = _mm512_srai_epi16(x, 2);
        x = _mm512_shufflelo_epi16(x, _MM_SHUFFLE(2, 3, 1, 0));
        return _mm512_shufflehi_epi16(x, _MM_SHUFFLE(0, 1, 3, 2));
    }
};

ZUROZUV_AVX512_HEADER_WARNINGS_ON
#undef ZUROZUV_LANES_INLINE

}  // namespace idct_vector

}  // namespace zurozuv

#endif
