// The reduced inverse DCTs for decoding at 1/2 and 1/4 size.
//
// At 1/2 size each block yields a 4x4 corner of samples, one per 2x2 group of
// pixels: the 4x4 lowest-frequency coefficients go through the same
// recursive transform as the full size, started one level lower. At 1/4 size
// the four lowest frequencies give one sample per 4x4 group of pixels, and at
// those group centres the transform reduces to sums and differences. In both
// cases the caller has already divided the coefficients by the factor the
// full transform divides by at its end, so neither shifts its results, and
// the rest of the block is left as it was.
//
// Like the full size, the 4x4 transform has a portable coding and, where SSE2
// is available, a vector one with identical results. The vector coding holds
// the 16 values in two registers, one register per row class and the top lane
// bit for the column class of the current level, and names positions by bits
// as idct8.cpp explains: R4, R2 and C4, C2 the even/odd choices of the two
// levels, Y4, Y2 and X4, X2 the output halves they turn into. A level's
// butterflies then take the two column classes from the halves of one
// register, so the vector coding needs just two vector multiplications per
// level.
#include <array>
#include <cstdint>

#include "kernels/forms.h"
#include "kernels/lanes.h"
#include "kernels/multipliers.h"
#include "kernels/quadrant_step.h"

namespace zurozuv {

using idct_detail::add;
using idct_detail::mul;
using idct_detail::sub;

void kernels_detail::idct4Plain(int16_t* block) {
    int16_t p[16];
    idct_detail::prescale<4, 8>(block, p);
    idct_detail::quadrantStep<4, 4, 8, 0>(p, block);
}

#if defined(__SSE2__)

namespace {

using idct_vector::kUnit;
using idct_vector::laneConstants;
using idct_vector::LaneConstants;
using idct_vector::LaneSplits;
using idct_vector::mulLanes;
using idct_vector::V;

constexpr idct_detail::MultiplierSplit split(Multiplier f) { return idct_detail::multiplierSplit(f); }

// The first row and the first column (but not the DC term, which is halved)
// are scaled by r: lanes 0..3 hold row 0, lanes 4..7 row 1.
constexpr LaneSplits prescaleSplits() {
    const auto r = split(Multiplier::r);
    return {r, r, r, r, r, kUnit, kUnit, kUnit};
}

// Level 2 on (R2 | C4, R4, C2): the upper half of the first register holds
// the odd columns (C2 = 1), multiplied by r.
constexpr LaneSplits level2ASplits() {
    const auto r = split(Multiplier::r);
    return {kUnit, kUnit, kUnit, kUnit, r, r, r, r};
}

// Level 4 on (R4 | Y2, X2, C4): lane bit 0 is the row m of the 2x2
// position, lane bit 1 its column n.
constexpr LaneSplits level4ASplits() {
    const auto c0 = split(Multiplier::c4_0);
    const auto c1 = split(Multiplier::c4_1);
    return {kUnit, kUnit, kUnit, kUnit, c0, c0, c1, c1};
}

// The second register: the odd rows b in the lower half, times a(m), and the
// doubly odd c in the upper half, times p(m, n).
constexpr LaneSplits level4BCSplits() {
    const auto c0 = split(Multiplier::c4_0);
    const auto c1 = split(Multiplier::c4_1);
    const auto r = split(Multiplier::r);
    return {c0, c1, c0, c1, split(Multiplier::c4_00), r, r, split(Multiplier::c4_11)};
}

// Rows 2 and 3 of the pre-scale: only column 0 of each is scaled by r. The
// four-block form scales them in one vector multiplication rather than two
// scalar ones per block; for one or two blocks the scalar ones cost less.
constexpr LaneSplits prescaleOddSplits() {
    const auto r = split(Multiplier::r);
    return {r, kUnit, kUnit, kUnit, r, kUnit, kUnit, kUnit};
}

struct ReducedConstants {
    LaneConstants prescale;
    LaneConstants prescaleOdd;
    LaneConstants level2A;
    LaneConstants r;
    LaneConstants level4A;
    LaneConstants level4BC;
};

alignas(64) constexpr ReducedConstants kReduced{
    laneConstants(prescaleSplits()),
    laneConstants(prescaleOddSplits()),
    laneConstants(level2ASplits()),
    laneConstants(idct_vector::uniform(Multiplier::r)),
    laneConstants(level4ASplits()),
    laneConstants(level4BCSplits()),
};

// The butterflies of one level from e|a (register `even`) and b|c (`odd`):
// even gets R[m][n] | R[m][N-1-n], odd gets R[N-1-m][n] | R[N-1-m][N-1-n].
[[gnu::always_inline]] inline void butterflies(V& even, V& odd) {
    const V negateUpper = _mm_setr_epi16(1, 1, 1, 1, -1, -1, -1, -1);
    // (e + a | e - a) and (b + c | b - c).
    const V sd = _mm_add_epi16(_mm_shuffle_epi32(even, _MM_SHUFFLE(1, 0, 3, 2)), _mm_mullo_epi16(even, negateUpper));
    const V tw = _mm_add_epi16(_mm_shuffle_epi32(odd, _MM_SHUFFLE(1, 0, 3, 2)), _mm_mullo_epi16(odd, negateUpper));
    even = _mm_add_epi16(sd, tw);
    odd = _mm_sub_epi16(sd, tw);
}

}  // namespace

void kernels_detail::idct4Sse2(int16_t* block) {
    const ReducedConstants& k = kReduced;
    auto row = [&](int y) { return _mm_loadl_epi64(reinterpret_cast<const V*>(block + 8 * y)); };
    // (R2 | C4, C2, R4): rows 0 and 1, then rows 2 and 3.
    V even = _mm_unpacklo_epi64(row(0), row(1));
    V odd = _mm_unpacklo_epi64(row(2), row(3));

    // Pre-scale: row 0 and the start of row 1 in one vector with the halved DC
    // term in lane 0, the rest of column 0 from the tables.
    const V firstLane = _mm_setr_epi16(-1, 0, 0, 0, 0, 0, 0, 0);
    even = idct_vector::select(firstLane, idct_vector::halveLanes(even), mulLanes(even, k.prescale));
    odd = _mm_insert_epi16(odd, mul<Multiplier::r>(block[16]), 0);
    odd = _mm_insert_epi16(odd, mul<Multiplier::r>(block[24]), 4);

    // Folds: row 3 takes row 1, column 3 takes column 1.
    const V upperHalf = _mm_setr_epi16(0, 0, 0, 0, -1, -1, -1, -1);
    odd = _mm_add_epi16(odd, _mm_and_si128(even, upperHalf));
    const V lastColumn = _mm_setr_epi16(0, 0, 0, -1, 0, 0, 0, -1);
    even = _mm_add_epi16(even, _mm_and_si128(_mm_slli_si128(even, 4), lastColumn));
    odd = _mm_add_epi16(odd, _mm_and_si128(_mm_slli_si128(odd, 4), lastColumn));

    // (R2 | C4, R4, C2), then level 2: e|a and b|c, the doubly odd term
    // halved.
    even = _mm_shuffle_epi32(even, _MM_SHUFFLE(3, 1, 2, 0));
    odd = _mm_shuffle_epi32(odd, _MM_SHUFFLE(3, 1, 2, 0));
    even = mulLanes(even, k.level2A);
    odd = idct_vector::select(upperHalf, idct_vector::halveLanes(odd), mulLanes(odd, k.r));
    butterflies(even, odd);

    // (Y2 | C4, R4, X2) to (X2 | Y2, C4, R4), then (R4 | Y2, X2, C4).
    V lo = _mm_unpacklo_epi16(even, odd);
    V hi = _mm_unpackhi_epi16(even, odd);
    even = _mm_unpacklo_epi32(lo, hi);
    odd = _mm_unpackhi_epi32(lo, hi);

    even = mulLanes(even, k.level4A);
    odd = mulLanes(odd, k.level4BC);
    butterflies(even, odd);

    // (Y4 | Y2, X2, X4). Lanes to (row half | columns 0..3), the columns of
    // lane bits (X2, X4) being 0, 1, 3, 2; the rows of the first register
    // are 0 and 1, of the second 3 and 2.
    auto arrange = [](V x) {
        x = _mm_shufflelo_epi16(x, _MM_SHUFFLE(3, 1, 2, 0));
        x = _mm_shufflehi_epi16(x, _MM_SHUFFLE(1, 3, 0, 2));
        return _mm_shuffle_epi32(x, _MM_SHUFFLE(3, 1, 2, 0));
    };
    even = arrange(even);
    odd = arrange(odd);
    _mm_storel_epi64(reinterpret_cast<V*>(block), even);
    _mm_storel_epi64(reinterpret_cast<V*>(block + 8), _mm_unpackhi_epi64(even, even));
    _mm_storel_epi64(reinterpret_cast<V*>(block + 24), odd);
    _mm_storel_epi64(reinterpret_cast<V*>(block + 16), _mm_unpackhi_epi64(odd, odd));
}

namespace {

using idct_vector::W;

#define ZUROZUV_AVX2_INLINE [[gnu::always_inline, gnu::target("avx2")]] inline

ZUROZUV_AVX2_INLINE W both(V first, V second) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
}

ZUROZUV_AVX2_INLINE void butterflies(W& even, W& odd) {
    const W negateUpper = _mm256_setr_epi16(1, 1, 1, 1, -1, -1, -1, -1, 1, 1, 1, 1, -1, -1, -1, -1);
    const W sd = _mm256_add_epi16(_mm256_shuffle_epi32(even, _MM_SHUFFLE(1, 0, 3, 2)),
                                  _mm256_mullo_epi16(even, negateUpper));
    const W tw = _mm256_add_epi16(_mm256_shuffle_epi32(odd, _MM_SHUFFLE(1, 0, 3, 2)),
                                  _mm256_mullo_epi16(odd, negateUpper));
    even = _mm256_add_epi16(sd, tw);
    odd = _mm256_sub_epi16(sd, tw);
}

ZUROZUV_AVX2_INLINE W arrange(W x) {
    x = _mm256_shufflelo_epi16(x, _MM_SHUFFLE(3, 1, 2, 0));
    x = _mm256_shufflehi_epi16(x, _MM_SHUFFLE(1, 3, 0, 2));
    return _mm256_shuffle_epi32(x, _MM_SHUFFLE(3, 1, 2, 0));
}

[[gnu::always_inline]] inline V rows(const int16_t* block, int y) {
    return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const V*>(block + 8 * y)),
                              _mm_loadl_epi64(reinterpret_cast<const V*>(block + 8 * y + 8)));
}

[[gnu::always_inline]] inline V oddRows(const int16_t* block) {
    V odd = rows(block, 2);
    odd = _mm_insert_epi16(odd, mul<Multiplier::r>(block[16]), 0);
    return _mm_insert_epi16(odd, mul<Multiplier::r>(block[24]), 4);
}

ZUROZUV_AVX2_INLINE void storeCorner(int16_t* block, V even, V odd) {
    _mm_storel_epi64(reinterpret_cast<V*>(block), even);
    _mm_storel_epi64(reinterpret_cast<V*>(block + 8), _mm_unpackhi_epi64(even, even));
    _mm_storel_epi64(reinterpret_cast<V*>(block + 24), odd);
    _mm_storel_epi64(reinterpret_cast<V*>(block + 16), _mm_unpackhi_epi64(odd, odd));
}

}  // namespace

// The SSE2 coding of idct4Sse2 step by step, on two blocks at once.
[[gnu::target("avx2")]] void kernels_detail::idct4PairAvx2(int16_t* first, int16_t* second) {
    const ReducedConstants& k = kReduced;
    W even = both(rows(first, 0), rows(second, 0));
    W odd = both(oddRows(first), oddRows(second));

    const W firstLane = _mm256_setr_epi16(-1, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0);
    even = idct_vector::select(firstLane, idct_vector::halveLanes(even), idct_vector::mulLanes(even, k.prescale));

    const W upperHalf = _mm256_setr_epi16(0, 0, 0, 0, -1, -1, -1, -1, 0, 0, 0, 0, -1, -1, -1, -1);
    odd = _mm256_add_epi16(odd, _mm256_and_si256(even, upperHalf));
    const W lastColumn = _mm256_setr_epi16(0, 0, 0, -1, 0, 0, 0, -1, 0, 0, 0, -1, 0, 0, 0, -1);
    even = _mm256_add_epi16(even, _mm256_and_si256(_mm256_slli_si256(even, 4), lastColumn));
    odd = _mm256_add_epi16(odd, _mm256_and_si256(_mm256_slli_si256(odd, 4), lastColumn));

    even = _mm256_shuffle_epi32(even, _MM_SHUFFLE(3, 1, 2, 0));
    odd = _mm256_shuffle_epi32(odd, _MM_SHUFFLE(3, 1, 2, 0));
    even = idct_vector::mulLanes(even, k.level2A);
    odd = idct_vector::select(upperHalf, idct_vector::halveLanes(odd), idct_vector::mulLanes(odd, k.r));
    butterflies(even, odd);

    const W lo = _mm256_unpacklo_epi16(even, odd);
    const W hi = _mm256_unpackhi_epi16(even, odd);
    even = _mm256_unpacklo_epi32(lo, hi);
    odd = _mm256_unpackhi_epi32(lo, hi);

    even = idct_vector::mulLanes(even, k.level4A);
    odd = idct_vector::mulLanes(odd, k.level4BC);
    butterflies(even, odd);

    even = arrange(even);
    odd = arrange(odd);
    storeCorner(first, _mm256_castsi256_si128(even), _mm256_castsi256_si128(odd));
    storeCorner(second, _mm256_extracti128_si256(even, 1), _mm256_extracti128_si256(odd, 1));
}

#undef ZUROZUV_AVX2_INLINE

namespace {

using idct_vector::all;
using idct_vector::Z;

// GCC 12's AVX-512 headers fill the lanes a broadcast or an unpack leaves
// alone from an uninitialised variable, and warn about their own code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define ZUROZUV_AVX512_INLINE [[gnu::always_inline, gnu::target("avx512f,avx512bw")]] inline

ZUROZUV_AVX512_INLINE Z shuffleWords(Z x) {
    return _mm512_shuffle_epi32(x, static_cast<_MM_PERM_ENUM>(_MM_SHUFFLE(3, 1, 2, 0)));
}

ZUROZUV_AVX512_INLINE void butterflies(Z& even, Z& odd) {
    const Z negateUpper = _mm512_broadcast_i32x4(_mm_setr_epi16(1, 1, 1, 1, -1, -1, -1, -1));
    const auto swap = static_cast<_MM_PERM_ENUM>(_MM_SHUFFLE(1, 0, 3, 2));
    const Z sd = _mm512_add_epi16(_mm512_shuffle_epi32(even, swap), _mm512_mullo_epi16(even, negateUpper));
    const Z tw = _mm512_add_epi16(_mm512_shuffle_epi32(odd, swap), _mm512_mullo_epi16(odd, negateUpper));
    even = _mm512_add_epi16(sd, tw);
    odd = _mm512_sub_epi16(sd, tw);
}

ZUROZUV_AVX512_INLINE Z arrange(Z x) {
    x = _mm512_shufflelo_epi16(x, _MM_SHUFFLE(3, 1, 2, 0));
    x = _mm512_shufflehi_epi16(x, _MM_SHUFFLE(1, 3, 0, 2));
    return shuffleWords(x);
}

// The SSE2 coding of idct4Sse2 step by step, on four blocks at once; the
// masks of the AVX2 coding become mask registers, one bit per lane. Leaves
// each block's rows 0 and 1 in its 128-bit lane of even, rows 3 and 2 in
// that of odd.
// With quant, the blocks hold their coefficients as decoded, and the corner
// is first dequantised by the table (natural order) and divided by 4, as
// dequantizeHalfCorner does.
ZUROZUV_AVX512_INLINE void quadCorners(int16_t* const* blocks, const int16_t* quant, Z& evenOut, Z& oddOut) {
    const ReducedConstants& k = kReduced;
    Z even = all(rows(blocks[0], 0), rows(blocks[1], 0), rows(blocks[2], 0), rows(blocks[3], 0));
    Z odd = all(rows(blocks[0], 2), rows(blocks[1], 2), rows(blocks[2], 2), rows(blocks[3], 2));
    if (quant != nullptr) {
        even = _mm512_srai_epi16(_mm512_mullo_epi16(even, _mm512_broadcast_i32x4(rows(quant, 0))), 2);
        odd = _mm512_srai_epi16(_mm512_mullo_epi16(odd, _mm512_broadcast_i32x4(rows(quant, 2))), 2);
    }
    odd = idct_vector::mulLanes(odd, k.prescaleOdd);

    constexpr __mmask32 firstLane = 0x01010101u;   // lane 0 of each block
    constexpr __mmask32 upperHalf = 0xF0F0F0F0u;   // lanes 4..7
    constexpr __mmask32 lastColumn = 0x88888888u;  // lanes 3 and 7
    even = _mm512_mask_mov_epi16(idct_vector::mulLanes(even, k.prescale), firstLane, idct_vector::halveLanes(even));

    odd = _mm512_mask_add_epi16(odd, upperHalf, odd, even);
    even = _mm512_mask_add_epi16(even, lastColumn, even, _mm512_bslli_epi128(even, 4));
    odd = _mm512_mask_add_epi16(odd, lastColumn, odd, _mm512_bslli_epi128(odd, 4));

    even = shuffleWords(even);
    odd = shuffleWords(odd);
    even = idct_vector::mulLanes(even, k.level2A);
    odd = _mm512_mask_mov_epi16(idct_vector::mulLanes(odd, k.r), upperHalf, idct_vector::halveLanes(odd));
    butterflies(even, odd);

    const Z lo = _mm512_unpacklo_epi16(even, odd);
    const Z hi = _mm512_unpackhi_epi16(even, odd);
    even = _mm512_unpacklo_epi32(lo, hi);
    odd = _mm512_unpackhi_epi32(lo, hi);

    even = idct_vector::mulLanes(even, k.level4A);
    odd = idct_vector::mulLanes(odd, k.level4BC);
    butterflies(even, odd);

    evenOut = arrange(even);
    oddOut = arrange(odd);
}

}  // namespace

[[gnu::target("avx512f,avx512bw")]] void kernels_detail::idct4QuadAvx512(int16_t* const* blocks) {
    Z even, odd;
    quadCorners(blocks, nullptr, even, odd);
    storeCorner(blocks[0], _mm512_castsi512_si128(even), _mm512_castsi512_si128(odd));
    storeCorner(blocks[1], _mm512_extracti32x4_epi32(even, 1), _mm512_extracti32x4_epi32(odd, 1));
    storeCorner(blocks[2], _mm512_extracti32x4_epi32(even, 2), _mm512_extracti32x4_epi32(odd, 2));
    storeCorner(blocks[3], _mm512_extracti32x4_epi32(even, 3), _mm512_extracti32x4_epi32(odd, 3));
}

// The grey output's level of each sample, (s + 128, limited to 0..255) >> 1,
// goes straight into the four bitmap rows: the blocks lie side by side, so
// each row is their four rows of four bytes one after the other.
[[gnu::target("avx512f,avx512bw")]] void kernels_detail::idct4QuadGreyAvx512(int16_t* const* blocks,
                                                                           const int16_t* quant, uint8_t* top,
                                                                           size_t stride) {
    Z even, odd;
    quadCorners(blocks, quant, even, odd);
    const Z bias = _mm512_set1_epi16(128);
    // Per block: rows 0, 1, 3 and 2, four bytes each.
    Z bytes = _mm512_packus_epi16(_mm512_adds_epi16(even, bias), _mm512_adds_epi16(odd, bias));
    bytes = _mm512_and_si512(_mm512_srli_epi16(bytes, 1), _mm512_set1_epi8(0x7F));
    // Row r of block b to bytes 4b of output row r.
    const Z order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 3, 7, 11, 15, 2, 6, 10, 14);
    bytes = _mm512_permutexvar_epi32(order, bytes);
    _mm_storeu_si128(reinterpret_cast<V*>(top), _mm512_castsi512_si128(bytes));
    _mm_storeu_si128(reinterpret_cast<V*>(top - stride), _mm512_extracti32x4_epi32(bytes, 1));
    _mm_storeu_si128(reinterpret_cast<V*>(top - 2 * stride), _mm512_extracti32x4_epi32(bytes, 2));
    _mm_storeu_si128(reinterpret_cast<V*>(top - 3 * stride), _mm512_extracti32x4_epi32(bytes, 3));
}

#undef ZUROZUV_AVX512_INLINE
#pragma GCC diagnostic pop

#endif

}  // namespace zurozuv
