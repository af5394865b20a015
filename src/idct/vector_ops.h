// The vector forms of the rounding primitives, for the transforms' SSE2
// codings: eight 16-bit lanes, each lane with a multiplier of its own.
//
// A vector cannot index the multiplier tables lane by lane, so each lane
// computes its two table entries as fixed-point products instead
// (multiplierSplit), which the tables' translation unit proves equal to the
// tables for every entry. The products need more than 16 bits: the
// multiply-add instruction meets the pair of 16-bit halves (v << 7, v) with a
// lane's constant c split as (c >> 7, c & 127) and yields v*c in 32 bits.
#pragma once

#if defined(__SSE2__)

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "idct/multiplier_tables.h"

namespace zurozuv {

namespace idct_vector {

using V = __m128i;

// Lanes 0..3 in the first eight entries of each array, lanes 4..7 in the rest.
struct alignas(16) LaneConstants {
    std::array<int16_t, 16> low;
    std::array<int16_t, 16> highFraction;
    std::array<int16_t, 16> highWhole;  // pairs (0, whole)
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

constexpr LaneConstants laneConstants(const LaneSplits& s) {
    LaneConstants c{};
    for (size_t lane = 0; lane < 8; ++lane) {
        c.low[2 * lane] = static_cast<int16_t>(s[lane].low >> 7);
        c.low[2 * lane + 1] = static_cast<int16_t>(s[lane].low & 127);
        c.highFraction[2 * lane] = static_cast<int16_t>(s[lane].highFraction >> 7);
        c.highFraction[2 * lane + 1] = static_cast<int16_t>(s[lane].highFraction & 127);
        c.highWhole[2 * lane] = 0;
        c.highWhole[2 * lane + 1] = static_cast<int16_t>(s[lane].highWhole);
    }
    return c;
}

constexpr LaneConstants laneConstants(const std::array<Multiplier, 8>& f) { return laneConstants(splits(f)); }

[[gnu::always_inline]] inline V load(const std::array<int16_t, 16>& a, size_t half) {
    return _mm_load_si128(reinterpret_cast<const V*>(a.data() + 8 * half));
}

// Lane by lane, the sum of the two table entries of the lane's multiplier.
[[gnu::always_inline]] inline V mulLanes(V x, const LaneConstants& c) {
    const V b = _mm_and_si128(x, _mm_set1_epi16(0xFF));
    const V s = _mm_srai_epi16(x, 8);
    const V b7 = _mm_slli_epi16(b, 7);
    const V s7 = _mm_slli_epi16(s, 7);
    const V round = _mm_set1_epi32(1 << (idct_detail::kSplitShift - 1));
    auto lowPart = [&](V pairs, size_t half) {
        return _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(pairs, load(c.low, half)), round), idct_detail::kSplitShift);
    };
    auto highPart = [&](V pairs, size_t half) {
        const V fraction = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(pairs, load(c.highFraction, half)), round),
                                          idct_detail::kSplitShift);
        return _mm_add_epi32(fraction, _mm_madd_epi16(pairs, load(c.highWhole, half)));
    };
    const V low = _mm_packs_epi32(lowPart(_mm_unpacklo_epi16(b7, b), 0), lowPart(_mm_unpackhi_epi16(b7, b), 1));
    // The saturating pack is the high table's limit to 16 bits.
    const V high = _mm_packs_epi32(highPart(_mm_unpacklo_epi16(s7, s), 0), highPart(_mm_unpackhi_epi16(s7, s), 1));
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

[[gnu::always_inline, gnu::target("avx2")]] inline W loadBoth(const std::array<int16_t, 16>& a, size_t half) {
    return _mm256_broadcastsi128_si256(load(a, half));
}

// The lane constants of two LaneConstants, one per half.
[[gnu::always_inline, gnu::target("avx2")]] inline W loadHalves(const std::array<int16_t, 16>& lo,
                                                                const std::array<int16_t, 16>& hi, size_t half) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(load(lo, half)), load(hi, half), 1);
}

// Each half multiplied lane by lane by its own constants: lo for the lower
// half, hi for the upper one.
[[gnu::always_inline, gnu::target("avx2")]] inline W mulHalves(W x, const LaneConstants& lo, const LaneConstants& hi) {
    const bool same = &lo == &hi;
    auto constants = [&](const std::array<int16_t, 16>& a, const std::array<int16_t, 16>& b, size_t half)
                         __attribute__((always_inline, target("avx2"))) {
                             return same ? loadBoth(a, half) : loadHalves(a, b, half);
                         };
    const W b = _mm256_and_si256(x, _mm256_set1_epi16(0xFF));
    const W s = _mm256_srai_epi16(x, 8);
    const W b7 = _mm256_slli_epi16(b, 7);
    const W s7 = _mm256_slli_epi16(s, 7);
    const W round = _mm256_set1_epi32(1 << (idct_detail::kSplitShift - 1));
    const W lowLo = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(b7, b), constants(lo.low, hi.low, 0)), round),
        idct_detail::kSplitShift);
    const W lowHi = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(b7, b), constants(lo.low, hi.low, 1)), round),
        idct_detail::kSplitShift);
    const W sLo = _mm256_unpacklo_epi16(s7, s);
    const W sHi = _mm256_unpackhi_epi16(s7, s);
    const W highLo = _mm256_add_epi32(
        _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_madd_epi16(sLo, constants(lo.highFraction, hi.highFraction, 0)), round),
            idct_detail::kSplitShift),
        _mm256_madd_epi16(sLo, constants(lo.highWhole, hi.highWhole, 0)));
    const W highHi = _mm256_add_epi32(
        _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_madd_epi16(sHi, constants(lo.highFraction, hi.highFraction, 1)), round),
            idct_detail::kSplitShift),
        _mm256_madd_epi16(sHi, constants(lo.highWhole, hi.highWhole, 1)));
    // The saturating pack is the high table's limit to 16 bits.
    return _mm256_add_epi16(_mm256_packs_epi32(lowLo, lowHi), _mm256_packs_epi32(highLo, highHi));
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

}  // namespace idct_vector

}  // namespace zurozuv

#endif
