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
//
// The wider levels run the same steps (idct4_steps.inc) on two or four
// blocks at once, one in each 128-bit part of a register.
#include <array>
#include <cstdint>

#include "kernels/forms.h"
#include "kernels/lanes.h"
#include "kernels/multipliers.h"
#include "kernels/quadrant_step.h"
#include "kernels/target.h"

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

[[gnu::always_inline]] inline V rows(const int16_t* block, int y) {
    return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const V*>(block + 8 * y)),
                              _mm_loadl_epi64(reinterpret_cast<const V*>(block + 8 * y + 8)));
}

// Rows 2 and 3 with column 0 scaled by r.
[[gnu::always_inline]] inline V oddRows(const int16_t* block) {
    V odd = rows(block, 2);
    odd = _mm_insert_epi16(odd, mul<Multiplier::r>(block[16]), 0);
    return _mm_insert_epi16(odd, mul<Multiplier::r>(block[24]), 4);
}

// Rows 0 and 1 of a corner from even, rows 3 and 2 from odd.
[[gnu::always_inline]] inline void storeCorner(int16_t* block, V even, V odd) {
    _mm_storel_epi64(reinterpret_cast<V*>(block), even);
    _mm_storel_epi64(reinterpret_cast<V*>(block + 8), _mm_unpackhi_epi64(even, even));
    _mm_storel_epi64(reinterpret_cast<V*>(block + 24), odd);
    _mm_storel_epi64(reinterpret_cast<V*>(block + 16), _mm_unpackhi_epi64(odd, odd));
}

using idct_vector::Lanes128;
using idct_vector::Lanes256;
using idct_vector::Lanes512;
using idct_vector::Unpack;

namespace sse2 {
#include "kernels/idct4_steps.inc"
}  // namespace sse2

}  // namespace

void kernels_detail::idct4Sse2(int16_t* block) {
    const ReducedConstants& k = kReduced;
    // (R2 | C4, C2, R4): rows 0 and 1, then rows 2 and 3. Pre-scale: row 0
    // and the start of row 1 in one vector with the halved DC term in lane
    // 0, the rest of column 0 from the tables.
    V even = rows(block, 0);
    even = Lanes128::selectWhere<0x01>(idct_vector::halveLanes(even), mulLanes(even, k.prescale));
    V odd = oddRows(block);
    sse2::transformCorner<Lanes128>(even, odd, k);
    storeCorner(block, even, odd);
}

ZUROZUV_TARGET_AVX2_BEGIN

namespace {

namespace avx2 {
#include "kernels/idct4_steps.inc"
}  // namespace avx2

[[gnu::always_inline]] inline idct_vector::W both(V first, V second) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
}

}  // namespace

// The SSE2 coding step by step, on two blocks at once.
void kernels_detail::idct4PairAvx2(int16_t* first, int16_t* second) {
    using idct_vector::W;
    const ReducedConstants& k = kReduced;
    W even = both(rows(first, 0), rows(second, 0));
    even = Lanes256::selectWhere<0x01>(idct_vector::halveLanes(even), idct_vector::mulLanes(even, k.prescale));
    W odd = both(oddRows(first), oddRows(second));
    avx2::transformCorner<Lanes256>(even, odd, k);
    storeCorner(first, _mm256_castsi256_si128(even), _mm256_castsi256_si128(odd));
    storeCorner(second, _mm256_extracti128_si256(even, 1), _mm256_extracti128_si256(odd, 1));
}

ZUROZUV_TARGET_END

ZUROZUV_AVX512_HEADER_WARNINGS_OFF

ZUROZUV_TARGET_AVX512_BEGIN

namespace {

namespace avx512 {
#include "kernels/idct4_steps.inc"
}  // namespace avx512

using idct_vector::Z;

// The SSE2 coding step by step, on four blocks at once. The odd rows are
// pre-scaled in one vector multiplication for all four blocks rather than
// two scalar ones per block. Leaves each block's rows 0 and 1 in its 128-bit
// part of even, rows 3 and 2 in that of odd. With quant, the blocks hold
// their coefficients as decoded, and the corner is first dequantised by the
// table (natural order) and divided by 4, as dequantizeHalfCorner does.
[[gnu::always_inline]] inline void quadCorners(int16_t* const* blocks, const int16_t* quant, Z& even, Z& odd) {
    using idct_vector::all;
    const ReducedConstants& k = kReduced;
    even = all(rows(blocks[0], 0), rows(blocks[1], 0), rows(blocks[2], 0), rows(blocks[3], 0));
    odd = all(rows(blocks[0], 2), rows(blocks[1], 2), rows(blocks[2], 2), rows(blocks[3], 2));
    if (quant != nullptr) {
        even = _mm512_srai_epi16(_mm512_mullo_epi16(even, _mm512_broadcast_i32x4(rows(quant, 0))), 2);
        odd = _mm512_srai_epi16(_mm512_mullo_epi16(odd, _mm512_broadcast_i32x4(rows(quant, 2))), 2);
    }
    odd = idct_vector::mulLanes(odd, k.prescaleOdd);
    even = Lanes512::selectWhere<0x01>(idct_vector::halveLanes(even), idct_vector::mulLanes(even, k.prescale));
    avx512::transformCorner<Lanes512>(even, odd, k);
}

}  // namespace

void kernels_detail::idct4QuadAvx512(int16_t* const* blocks) {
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
void kernels_detail::idct4QuadGreyAvx512(int16_t* const* blocks, const int16_t* quant, uint8_t* top, size_t stride) {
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

ZUROZUV_TARGET_END

ZUROZUV_AVX512_HEADER_WARNINGS_ON

#endif

}  // namespace zurozuv
