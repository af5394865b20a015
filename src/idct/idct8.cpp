// The full-size inverse DCT of one block.
//
// The transform is B. G. Lee's recursive fast cosine transform taken to two
// dimensions at once (vector-radix 2x2): every level folds the array into its
// four even/odd quadrants, transforms them at half the size and recombines
// them with the multipliers 1/(2*cos(theta)) of that level. Before the first
// level the DC term is halved and the rest of the first row and column is
// scaled by 1/sqrt(2); together this computes four times the JPEG inverse
// DCT, and the final shift by two turns it into the samples, rounded towards
// minus infinity. Every constant product is the sum of the two table entries
// of its multiplier, so the results are exact in 16-bit arithmetic and do not
// depend on the host's floating point.
//
// There are two codings with identical results. The portable one follows the
// recursion position by position (quadrant_step.h). The vector one, used where
// SSE2 is available, keeps the block in eight registers of eight lanes and
// does every level for all positions at once:
//
// - A position of the block is named by six bits: per dimension, the even/odd
//   choice made at each of the three levels (R8, R4, R2 for rows, C8, C4, C2
//   for columns). Three of them select the register and three the lane.
//   Loaded row by row, the register is the row y = R8 + 2*R4 + 4*R2 and the
//   lane the column x = C8 + 2*C4 + 4*C2: folding in place leaves each
//   element where it started.
// - The folds add neighbouring odd rows or columns: whole registers where the
//   bits concerned select registers, masked registers otherwise.
// - A level's butterflies need its two bits (row and column) to select
//   registers; then they are plain register additions. Between the levels,
//   interleaving pairs of registers (unpack of words, double words or quad
//   words) moves the top lane bit into a register bit and that register bit
//   into the lanes; five such steps and one more at the end bring every bit
//   where it is needed.
// - After a level's butterflies its two bits name the output half instead
//   (which of m and N-1-m), written Y8, Y4, Y2 for rows and X8, X4, X2 for
//   columns; at the end a fixed shuffle of lanes and a fixed choice of row
//   put every sample in its place.
// - Multiplications by constants work lane by lane with a multiplier per
//   lane (vector_ops.h).
// The comments give the layout as (register bits 0, 1, 2 | lane bits 0, 1, 2).
#include <array>
#include <cstdint>

#include "core/cpu.h"
#include "idct/idct.h"
#include "idct/idct_variants.h"
#include "idct/multiplier_tables.h"
#include "idct/quadrant_step.h"
#include "idct/vector_ops.h"

namespace zurozuv {

using idct_detail::mul;

void idct_detail::idct8x8Portable(int16_t* block) {
    int16_t p[64];
    prescale<8, 8>(block, p);
    quadrantStep<8, 8, 8, 2>(p, block);
}

#if defined(__SSE2__)

namespace {

using idct_vector::halveLanes;
using idct_vector::LaneConstants;
using idct_vector::laneConstants;
using idct_vector::mulLanes;
using idct_vector::uniform;
using idct_vector::V;

using LaneMultipliers = std::array<Multiplier, 8>;

constexpr std::array<Multiplier, 4> kA8{Multiplier::c8_0, Multiplier::c8_1, Multiplier::c8_2, Multiplier::c8_3};
constexpr std::array<Multiplier, 2> kA4{Multiplier::c4_0, Multiplier::c4_1};

constexpr Multiplier p8(int m, int n) { return idct_detail::LevelMultipliers<8>::p[m][n]; }
constexpr Multiplier p4(int m, int n) { return idct_detail::LevelMultipliers<4>::p[m][n]; }

// Level 4: lane bit 0 is the column n of the 2x2 position, register bit 2 its
// row m.
constexpr LaneMultipliers level4A() {
    LaneMultipliers f{};
    for (int l = 0; l < 8; ++l) f[l] = kA4[l & 1];
    return f;
}
constexpr LaneMultipliers level4C(int m) {
    LaneMultipliers f{};
    for (int l = 0; l < 8; ++l) f[l] = p4(m, l & 1);
    return f;
}

// Level 8: the 4x4 position (m, n) comes from the output halves of the two
// levels below, lane bits 0 and 1 for n and lane bit 2 with register bit 1
// (`upper`) for m.
constexpr int level8Row(int upper, int l) { return upper ? 3 - (l >> 2) : l >> 2; }
constexpr int level8Column(int l) { return (l & 2) ? 3 - (l & 1) : l & 1; }

constexpr LaneMultipliers level8A() {
    LaneMultipliers f{};
    for (int l = 0; l < 8; ++l) f[l] = kA8[level8Column(l)];
    return f;
}
constexpr LaneMultipliers level8B(int upper) {
    LaneMultipliers f{};
    for (int l = 0; l < 8; ++l) f[l] = kA8[level8Row(upper, l)];
    return f;
}
constexpr LaneMultipliers level8C(int upper) {
    LaneMultipliers f{};
    for (int l = 0; l < 8; ++l) f[l] = p8(level8Row(upper, l), level8Column(l));
    return f;
}

struct TransformConstants {
    LaneConstants r;
    LaneConstants a4;
    std::array<LaneConstants, 2> b4;
    std::array<LaneConstants, 2> c4;
    LaneConstants a8;
    std::array<LaneConstants, 2> b8;
    std::array<LaneConstants, 2> c8;
};

alignas(64) constexpr TransformConstants kConstants{
    laneConstants(uniform(Multiplier::r)),
    laneConstants(level4A()),
    {laneConstants(uniform(kA4[0])), laneConstants(uniform(kA4[1]))},
    {laneConstants(level4C(0)), laneConstants(level4C(1))},
    laneConstants(level8A()),
    {laneConstants(level8B(0)), laneConstants(level8B(1))},
    {laneConstants(level8C(0)), laneConstants(level8C(1))},
};

// Interleaves the register pairs that differ in register bit Bit. Words:
// the register bit becomes lane bit 0, lane bits 0 and 1 move up one place
// and lane bit 2 becomes the register bit. Double words: the register bit
// becomes lane bit 1, lane bit 1 becomes lane bit 2 and lane bit 2 the
// register bit. Quad words: the register bit and lane bit 2 change places.
enum class Unpack { words, doubleWords, quadWords };

template <Unpack U>
[[gnu::always_inline]] inline void interleave(V& a, V& b) {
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

template <Unpack U, int Bit>
[[gnu::always_inline]] inline void exchange(V* v) {
    constexpr int m = 1 << Bit;
    // The four registers whose bit Bit is clear.
    constexpr int a = 0, b = Bit == 0 ? 2 : 1, c = Bit == 2 ? 2 : 4, d = Bit == 0 ? 6 : Bit == 1 ? 5 : 3;
    interleave<U>(v[a], v[a + m]);
    interleave<U>(v[b], v[b + m]);
    interleave<U>(v[c], v[c + m]);
    interleave<U>(v[d], v[d + m]);
}

// One level's butterflies, the four inputs of each position in registers e,
// a, b, c (already multiplied) and the results back in the same registers:
// e gets R[m][n], a gets R[m][N-1-n], b gets R[N-1-m][n], c gets
// R[N-1-m][N-1-n].
[[gnu::always_inline]] inline void butterflies(V& e, V& a, V& b, V& c) {
    const V s = _mm_add_epi16(e, a);
    const V d = _mm_sub_epi16(e, a);
    const V t = _mm_add_epi16(b, c);
    const V w = _mm_sub_epi16(b, c);
    e = _mm_add_epi16(s, t);
    a = _mm_add_epi16(d, w);
    b = _mm_sub_epi16(s, t);
    c = _mm_sub_epi16(d, w);
}

// The column folds of four registers that share register bit 2, indexed by
// the column index l = x >> 1 (register bits 0 and 1): odd columns (lane
// bit 0) take the odd column before them, then l = 3 takes l = 1.
[[gnu::always_inline]] inline void foldColumns(V& l0, V& l1, V& l2, V& l3) {
    const V oddLanes = _mm_setr_epi16(0, -1, 0, -1, 0, -1, 0, -1);
    l3 = _mm_add_epi16(l3, _mm_and_si128(l2, oddLanes));
    l2 = _mm_add_epi16(l2, _mm_and_si128(l1, oddLanes));
    l1 = _mm_add_epi16(l1, _mm_and_si128(l0, oddLanes));
    l3 = _mm_add_epi16(l3, l1);
}

// One level on its four classes: e untouched, a and b multiplied by their
// singly odd multipliers, c by its doubly odd one (halved at level 2).
[[gnu::always_inline]] inline void level(V& e, V& a, V& b, V& c, const LaneConstants& ka, const LaneConstants& kb,
                                         const LaneConstants* kc) {
    a = mulLanes(a, ka);
    b = mulLanes(b, kb);
    c = kc != nullptr ? mulLanes(c, *kc) : halveLanes(c);
    butterflies(e, a, b, c);
}

[[gnu::always_inline]] inline void storeRow(int16_t* block, int y, V x) {
    // The lanes hold the columns 0, 1, 3, 2, 7, 6, 4, 5 (see idct8x8).
    x = _mm_srai_epi16(x, 2);
    x = _mm_shufflelo_epi16(x, _MM_SHUFFLE(2, 3, 1, 0));
    x = _mm_shufflehi_epi16(x, _MM_SHUFFLE(0, 1, 3, 2));
    _mm_storeu_si128(reinterpret_cast<V*>(block + 8 * y), x);
}

}  // namespace

void idct_detail::idct8x8Sse2(int16_t* block) {
    const TransformConstants& k = kConstants;
    auto row = [&](int y) { return _mm_loadu_si128(reinterpret_cast<const V*>(block + 8 * y)); };
    V v[8] = {row(0), row(1), row(2), row(3), row(4), row(5), row(6), row(7)};

    // Pre-scale: the first row in one vector, with the halved DC term in lane
    // 0; the first column lane by lane from the tables.
    const V firstLane = _mm_setr_epi16(-1, 0, 0, 0, 0, 0, 0, 0);
    v[0] = idct_vector::select(firstLane, halveLanes(v[0]), mulLanes(v[0], k.r));
    v[1] = _mm_insert_epi16(v[1], mul<Multiplier::r>(block[8]), 0);
    v[2] = _mm_insert_epi16(v[2], mul<Multiplier::r>(block[16]), 0);
    v[3] = _mm_insert_epi16(v[3], mul<Multiplier::r>(block[24]), 0);
    v[4] = _mm_insert_epi16(v[4], mul<Multiplier::r>(block[32]), 0);
    v[5] = _mm_insert_epi16(v[5], mul<Multiplier::r>(block[40]), 0);
    v[6] = _mm_insert_epi16(v[6], mul<Multiplier::r>(block[48]), 0);
    v[7] = _mm_insert_epi16(v[7], mul<Multiplier::r>(block[56]), 0);

    // Row folds; registers are rows (R8, R4, R2 | C8, C4, C2). Odd rows take
    // the odd row above them, then rows 6 and 7 take rows 2 and 3.
    v[7] = _mm_add_epi16(v[7], v[5]);
    v[5] = _mm_add_epi16(v[5], v[3]);
    v[3] = _mm_add_epi16(v[3], v[1]);
    v[6] = _mm_add_epi16(v[6], v[2]);
    v[7] = _mm_add_epi16(v[7], v[3]);

    // (R8, C2, R2 | C8, R4, C4), then (C4, C2, R2 | C8, R8, R4).
    exchange<Unpack::doubleWords, 1>(v);
    exchange<Unpack::doubleWords, 0>(v);
    foldColumns(v[0], v[1], v[2], v[3]);
    foldColumns(v[4], v[5], v[6], v[7]);

    // Level 2 on register bits 1 (C2) and 2 (R2).
    level(v[0], v[2], v[4], v[6], k.r, k.r, nullptr);
    level(v[1], v[3], v[5], v[7], k.r, k.r, nullptr);

    // (C4, R4, Y2 | X2, C8, R8). Level 4 on register bits 0 (C4) and 1 (R4);
    // register bit 2 is the row m of the position, lane bit 0 its column.
    exchange<Unpack::words, 1>(v);
    level(v[0], v[1], v[2], v[3], k.a4, k.b4[0], &k.c4[0]);
    level(v[4], v[5], v[6], v[7], k.a4, k.b4[1], &k.c4[1]);

    // (X4, Y4, R8 | X2, Y2, C8), then (C8, Y4, R8 | X2, X4, Y2). Level 8 on
    // register bits 0 (C8) and 2 (R8).
    exchange<Unpack::doubleWords, 2>(v);
    exchange<Unpack::doubleWords, 0>(v);
    level(v[0], v[1], v[4], v[5], k.a8, k.b8[0], &k.c8[0]);
    level(v[2], v[3], v[6], v[7], k.a8, k.b8[1], &k.c8[1]);

    // (Y2, Y4, Y8 | X2, X4, X8). The output half bits name the row y and
    // the column x in the order 0, 1, 3, 2, 7, 6, 4, 5 over the registers
    // and over the lanes.
    exchange<Unpack::quadWords, 0>(v);
    storeRow(block, 0, v[0]);
    storeRow(block, 1, v[1]);
    storeRow(block, 3, v[2]);
    storeRow(block, 2, v[3]);
    storeRow(block, 7, v[4]);
    storeRow(block, 6, v[5]);
    storeRow(block, 4, v[6]);
    storeRow(block, 5, v[7]);
}


namespace {

using idct_vector::W;

#define ZUROZUV_AVX2_INLINE [[gnu::always_inline, gnu::target("avx2")]] inline

template <Unpack U>
ZUROZUV_AVX2_INLINE void interleave(W& a, W& b) {
    W lo, hi;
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

template <Unpack U, int Bit>
ZUROZUV_AVX2_INLINE void exchange(W* v) {
    constexpr int m = 1 << Bit;
    constexpr int a = 0, b = Bit == 0 ? 2 : 1, c = Bit == 2 ? 2 : 4, d = Bit == 0 ? 6 : Bit == 1 ? 5 : 3;
    interleave<U>(v[a], v[a + m]);
    interleave<U>(v[b], v[b + m]);
    interleave<U>(v[c], v[c + m]);
    interleave<U>(v[d], v[d + m]);
}

ZUROZUV_AVX2_INLINE void butterflies(W& e, W& a, W& b, W& c) {
    const W s = _mm256_add_epi16(e, a);
    const W d = _mm256_sub_epi16(e, a);
    const W t = _mm256_add_epi16(b, c);
    const W w = _mm256_sub_epi16(b, c);
    e = _mm256_add_epi16(s, t);
    a = _mm256_add_epi16(d, w);
    b = _mm256_sub_epi16(s, t);
    c = _mm256_sub_epi16(d, w);
}

ZUROZUV_AVX2_INLINE void foldColumns(W& l0, W& l1, W& l2, W& l3) {
    const W oddLanes = _mm256_setr_epi16(0, -1, 0, -1, 0, -1, 0, -1, 0, -1, 0, -1, 0, -1, 0, -1);
    l3 = _mm256_add_epi16(l3, _mm256_and_si256(l2, oddLanes));
    l2 = _mm256_add_epi16(l2, _mm256_and_si256(l1, oddLanes));
    l1 = _mm256_add_epi16(l1, _mm256_and_si256(l0, oddLanes));
    l3 = _mm256_add_epi16(l3, l1);
}

ZUROZUV_AVX2_INLINE void level(W& e, W& a, W& b, W& c, const LaneConstants& ka, const LaneConstants& kb,
                               const LaneConstants* kc) {
    a = idct_vector::mulLanes(a, ka);
    b = idct_vector::mulLanes(b, kb);
    c = kc != nullptr ? idct_vector::mulLanes(c, *kc) : idct_vector::halveLanes(c);
    butterflies(e, a, b, c);
}

ZUROZUV_AVX2_INLINE void storeRows(int16_t* first, int16_t* second, int y, W x) {
    x = _mm256_srai_epi16(x, 2);
    x = _mm256_shufflelo_epi16(x, _MM_SHUFFLE(2, 3, 1, 0));
    x = _mm256_shufflehi_epi16(x, _MM_SHUFFLE(0, 1, 3, 2));
    _mm_storeu_si128(reinterpret_cast<V*>(first + 8 * y), _mm256_castsi256_si128(x));
    _mm_storeu_si128(reinterpret_cast<V*>(second + 8 * y), _mm256_extracti128_si256(x, 1));
}

// Row y of a block with the first column pre-scaled (rows 1..7).
[[gnu::always_inline]] inline V prescaledRow(const int16_t* block, int y) {
    const V row = _mm_loadu_si128(reinterpret_cast<const V*>(block + 8 * y));
    return _mm_insert_epi16(row, mul<Multiplier::r>(block[8 * y]), 0);
}

ZUROZUV_AVX2_INLINE W both(V first, V second) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
}

}  // namespace

// The SSE2 coding of idct8x8Sse2 step by step, on two blocks at once.
[[gnu::target("avx2")]] void idct_detail::idct8x8PairAvx2(int16_t* first, int16_t* second) {
    const TransformConstants& k = kConstants;
    W v[8];
    {
        const V a0 = _mm_loadu_si128(reinterpret_cast<const V*>(first));
        const V b0 = _mm_loadu_si128(reinterpret_cast<const V*>(second));
        const W r0 = both(a0, b0);
        const W firstLane = _mm256_setr_epi16(-1, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0);
        v[0] = idct_vector::select(firstLane, idct_vector::halveLanes(r0), idct_vector::mulLanes(r0, k.r));
    }
    for (int y = 1; y < 8; ++y) v[y] = both(prescaledRow(first, y), prescaledRow(second, y));

    v[7] = _mm256_add_epi16(v[7], v[5]);
    v[5] = _mm256_add_epi16(v[5], v[3]);
    v[3] = _mm256_add_epi16(v[3], v[1]);
    v[6] = _mm256_add_epi16(v[6], v[2]);
    v[7] = _mm256_add_epi16(v[7], v[3]);

    exchange<Unpack::doubleWords, 1>(v);
    exchange<Unpack::doubleWords, 0>(v);
    foldColumns(v[0], v[1], v[2], v[3]);
    foldColumns(v[4], v[5], v[6], v[7]);

    level(v[0], v[2], v[4], v[6], k.r, k.r, nullptr);
    level(v[1], v[3], v[5], v[7], k.r, k.r, nullptr);

    exchange<Unpack::words, 1>(v);
    level(v[0], v[1], v[2], v[3], k.a4, k.b4[0], &k.c4[0]);
    level(v[4], v[5], v[6], v[7], k.a4, k.b4[1], &k.c4[1]);

    exchange<Unpack::doubleWords, 2>(v);
    exchange<Unpack::doubleWords, 0>(v);
    level(v[0], v[1], v[4], v[5], k.a8, k.b8[0], &k.c8[0]);
    level(v[2], v[3], v[6], v[7], k.a8, k.b8[1], &k.c8[1]);

    exchange<Unpack::quadWords, 0>(v);
    storeRows(first, second, 0, v[0]);
    storeRows(first, second, 1, v[1]);
    storeRows(first, second, 3, v[2]);
    storeRows(first, second, 2, v[3]);
    storeRows(first, second, 7, v[4]);
    storeRows(first, second, 6, v[5]);
    storeRows(first, second, 4, v[6]);
    storeRows(first, second, 5, v[7]);
}


namespace {

// The single-block AVX2 coding keeps the SSE2 coding's eight registers in
// four, w[j] holding register j in its lower half and register j + 4 in its
// upper half. Steps that treat j and j + 4 alike run on both halves at once;
// a level whose four classes lie two in each half multiplies (e | b) and
// (a | c) and does the butterflies across the halves.
ZUROZUV_AVX2_INLINE W swapHalves(W x) { return _mm256_permute2x128_si256(x, x, 0x01); }
// (0 | lower half of x).
ZUROZUV_AVX2_INLINE W lowerUp(W x) { return _mm256_permute2x128_si256(x, x, 0x08); }

// x = (e | b), y = (a | c), already multiplied: x gets (R[m][n] | R[N-1-m][n]),
// y gets (R[m][N-1-n] | R[N-1-m][N-1-n]).
ZUROZUV_AVX2_INLINE void crossButterflies(W& x, W& y) {
    const W st = _mm256_add_epi16(x, y);  // (s | t)
    const W dw = _mm256_sub_epi16(x, y);  // (d | w)
    const W ts = swapHalves(st);
    const W wd = swapHalves(dw);
    x = _mm256_blend_epi32(_mm256_add_epi16(st, ts), _mm256_sub_epi16(ts, st), 0xF0);
    y = _mm256_blend_epi32(_mm256_add_epi16(dw, wd), _mm256_sub_epi16(wd, dw), 0xF0);
}

// The double-word interleave of the two halves of x with each other.
ZUROZUV_AVX2_INLINE W interleaveHalves(W x) {
    const W s = swapHalves(x);
    return _mm256_blend_epi32(_mm256_unpacklo_epi32(x, s), _mm256_unpackhi_epi32(s, x), 0xF0);
}

ZUROZUV_AVX2_INLINE void storeRowPair(int16_t* block, int lower, int upper, W x) {
    x = _mm256_srai_epi16(x, 2);
    x = _mm256_shufflelo_epi16(x, _MM_SHUFFLE(2, 3, 1, 0));
    x = _mm256_shufflehi_epi16(x, _MM_SHUFFLE(0, 1, 3, 2));
    _mm_storeu_si128(reinterpret_cast<V*>(block + 8 * lower), _mm256_castsi256_si128(x));
    _mm_storeu_si128(reinterpret_cast<V*>(block + 8 * upper), _mm256_extracti128_si256(x, 1));
}

// The unit multiplier in every lane: the lanes it covers stay as they are.
constexpr LaneConstants unitConstants() {
    idct_vector::LaneSplits s{};
    for (auto& lane : s) lane = idct_vector::kUnit;
    return laneConstants(s);
}

alignas(64) constexpr LaneConstants kUnitConstants = unitConstants();

// Rows 1..7 of the pre-scale: column 0 scaled by r, the rest left alone. The
// four-block form scales them in vectors, one multiplication per row for all
// four blocks, rather than seven scalar ones and inserts per block.
constexpr LaneConstants firstColumnConstants() {
    idct_vector::LaneSplits s{};
    for (auto& lane : s) lane = idct_vector::kUnit;
    s[0] = idct_detail::multiplierSplit(Multiplier::r);
    return laneConstants(s);
}

alignas(64) constexpr LaneConstants kFirstColumnConstants = firstColumnConstants();

}  // namespace

[[gnu::target("avx2")]] void idct_detail::idct8x8SingleAvx2(int16_t* block) {
    const TransformConstants& k = kConstants;
    const LaneConstants& unit = kUnitConstants;
    const V firstLane = _mm_setr_epi16(-1, 0, 0, 0, 0, 0, 0, 0);
    const V row0 = _mm_loadu_si128(reinterpret_cast<const V*>(block));
    const V v0 = idct_vector::select(firstLane, halveLanes(row0), mulLanes(row0, k.r));
    W w[4] = {both(v0, prescaledRow(block, 4)), both(prescaledRow(block, 1), prescaledRow(block, 5)),
              both(prescaledRow(block, 2), prescaledRow(block, 6)), both(prescaledRow(block, 3), prescaledRow(block, 7))};

    // Row folds: v3 += v1 and v7 += v5 at once, v5 += v3, v6 += v2, then
    // v7 += v3 with the new v3.
    const W t = _mm256_add_epi16(w[3], w[1]);
    w[1] = _mm256_add_epi16(w[1], lowerUp(w[3]));
    w[2] = _mm256_add_epi16(w[2], lowerUp(w[2]));
    w[3] = _mm256_add_epi16(t, lowerUp(t));

    interleave<Unpack::doubleWords>(w[0], w[2]);
    interleave<Unpack::doubleWords>(w[1], w[3]);
    interleave<Unpack::doubleWords>(w[0], w[1]);
    interleave<Unpack::doubleWords>(w[2], w[3]);
    foldColumns(w[0], w[1], w[2], w[3]);

    // Level 2: (v0 | v4) and (v2 | v6) are (e | b) and (a | c), as are
    // (v1 | v5) and (v3 | v7).
    const W upperHalf = _mm256_setr_epi32(0, 0, 0, 0, -1, -1, -1, -1);
    for (int j = 0; j < 2; ++j) {
        W& x = w[j];
        W& y = w[j + 2];
        x = idct_vector::mulHalves(x, unit, k.r);
        y = idct_vector::select(upperHalf, idct_vector::halveLanes(y), idct_vector::mulLanes(y, k.r));
        crossButterflies(x, y);
    }

    interleave<Unpack::words>(w[0], w[2]);
    interleave<Unpack::words>(w[1], w[3]);
    // Level 4 on whole registers, each half with its own constants.
    w[1] = idct_vector::mulLanes(w[1], k.a4);
    w[2] = idct_vector::mulHalves(w[2], k.b4[0], k.b4[1]);
    w[3] = idct_vector::mulHalves(w[3], k.c4[0], k.c4[1]);
    butterflies(w[0], w[1], w[2], w[3]);

    for (W& x : w) x = interleaveHalves(x);
    interleave<Unpack::doubleWords>(w[0], w[1]);
    interleave<Unpack::doubleWords>(w[2], w[3]);
    // Level 8: (v0 | v4) and (v1 | v5), (v2 | v6) and (v3 | v7).
    for (int j = 0; j < 2; ++j) {
        W& x = w[2 * j];
        W& y = w[2 * j + 1];
        x = idct_vector::mulHalves(x, unit, k.b8[j]);
        y = idct_vector::mulHalves(y, k.a8, k.c8[j]);
        crossButterflies(x, y);
    }

    interleave<Unpack::quadWords>(w[0], w[1]);
    interleave<Unpack::quadWords>(w[2], w[3]);
    storeRowPair(block, 0, 7, w[0]);
    storeRowPair(block, 1, 6, w[1]);
    storeRowPair(block, 3, 4, w[2]);
    storeRowPair(block, 2, 5, w[3]);
}

#undef ZUROZUV_AVX2_INLINE

namespace {

// GCC 12's AVX-512 headers fill the lanes a broadcast or an unpack leaves
// alone from an uninitialised variable, and warn about their own code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

using idct_vector::all;
using idct_vector::Z;

#define ZUROZUV_AVX512_INLINE [[gnu::always_inline, gnu::target("avx512f,avx512bw")]] inline

template <Unpack U>
ZUROZUV_AVX512_INLINE void interleave(Z& a, Z& b) {
    Z lo, hi;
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

template <Unpack U, int Bit>
ZUROZUV_AVX512_INLINE void exchange(Z* v) {
    constexpr int m = 1 << Bit;
    constexpr int a = 0, b = Bit == 0 ? 2 : 1, c = Bit == 2 ? 2 : 4, d = Bit == 0 ? 6 : Bit == 1 ? 5 : 3;
    interleave<U>(v[a], v[a + m]);
    interleave<U>(v[b], v[b + m]);
    interleave<U>(v[c], v[c + m]);
    interleave<U>(v[d], v[d + m]);
}

ZUROZUV_AVX512_INLINE void butterflies(Z& e, Z& a, Z& b, Z& c) {
    const Z s = _mm512_add_epi16(e, a);
    const Z d = _mm512_sub_epi16(e, a);
    const Z t = _mm512_add_epi16(b, c);
    const Z w = _mm512_sub_epi16(b, c);
    e = _mm512_add_epi16(s, t);
    a = _mm512_add_epi16(d, w);
    b = _mm512_sub_epi16(s, t);
    c = _mm512_sub_epi16(d, w);
}

ZUROZUV_AVX512_INLINE void foldColumns(Z& l0, Z& l1, Z& l2, Z& l3) {
    constexpr __mmask32 oddLanes = 0xAAAAAAAAu;
    l3 = _mm512_mask_add_epi16(l3, oddLanes, l3, l2);
    l2 = _mm512_mask_add_epi16(l2, oddLanes, l2, l1);
    l1 = _mm512_mask_add_epi16(l1, oddLanes, l1, l0);
    l3 = _mm512_add_epi16(l3, l1);
}

ZUROZUV_AVX512_INLINE void level(Z& e, Z& a, Z& b, Z& c, const LaneConstants& ka, const LaneConstants& kb,
                                 const LaneConstants* kc) {
    a = idct_vector::mulLanes(a, ka);
    b = idct_vector::mulLanes(b, kb);
    c = kc != nullptr ? idct_vector::mulLanes(c, *kc) : idct_vector::halveLanes(c);
    butterflies(e, a, b, c);
}

ZUROZUV_AVX512_INLINE void storeRows(int16_t* const* blocks, int y, Z x) {
    x = _mm512_srai_epi16(x, 2);
    x = _mm512_shufflelo_epi16(x, _MM_SHUFFLE(2, 3, 1, 0));
    x = _mm512_shufflehi_epi16(x, _MM_SHUFFLE(0, 1, 3, 2));
    _mm_storeu_si128(reinterpret_cast<V*>(blocks[0] + 8 * y), _mm512_castsi512_si128(x));
    _mm_storeu_si128(reinterpret_cast<V*>(blocks[1] + 8 * y), _mm512_extracti32x4_epi32(x, 1));
    _mm_storeu_si128(reinterpret_cast<V*>(blocks[2] + 8 * y), _mm512_extracti32x4_epi32(x, 2));
    _mm_storeu_si128(reinterpret_cast<V*>(blocks[3] + 8 * y), _mm512_extracti32x4_epi32(x, 3));
}

}  // namespace

// The SSE2 coding of idct8x8Sse2 step by step, on four blocks at once.
[[gnu::target("avx512f,avx512bw")]] void idct_detail::idct8x8QuadAvx512(int16_t* const* blocks) {
    const TransformConstants& k = kConstants;
    Z v[8];
    {
        auto row0 = [&](int b) { return _mm_loadu_si128(reinterpret_cast<const V*>(blocks[b])); };
        const Z r0 = all(row0(0), row0(1), row0(2), row0(3));
        constexpr __mmask32 firstLanes = 0x00010001u | 0x00010001u << 8;
        v[0] = _mm512_mask_mov_epi16(idct_vector::mulLanes(r0, k.r), firstLanes, idct_vector::halveLanes(r0));
    }
    for (int y = 1; y < 8; ++y) {
        auto row = [&](int b) { return _mm_loadu_si128(reinterpret_cast<const V*>(blocks[b] + 8 * y)); };
        v[y] = idct_vector::mulLanes(all(row(0), row(1), row(2), row(3)), kFirstColumnConstants);
    }

    v[7] = _mm512_add_epi16(v[7], v[5]);
    v[5] = _mm512_add_epi16(v[5], v[3]);
    v[3] = _mm512_add_epi16(v[3], v[1]);
    v[6] = _mm512_add_epi16(v[6], v[2]);
    v[7] = _mm512_add_epi16(v[7], v[3]);

    exchange<Unpack::doubleWords, 1>(v);
    exchange<Unpack::doubleWords, 0>(v);
    foldColumns(v[0], v[1], v[2], v[3]);
    foldColumns(v[4], v[5], v[6], v[7]);

    level(v[0], v[2], v[4], v[6], k.r, k.r, nullptr);
    level(v[1], v[3], v[5], v[7], k.r, k.r, nullptr);

    exchange<Unpack::words, 1>(v);
    level(v[0], v[1], v[2], v[3], k.a4, k.b4[0], &k.c4[0]);
    level(v[4], v[5], v[6], v[7], k.a4, k.b4[1], &k.c4[1]);

    exchange<Unpack::doubleWords, 2>(v);
    exchange<Unpack::doubleWords, 0>(v);
    level(v[0], v[1], v[4], v[5], k.a8, k.b8[0], &k.c8[0]);
    level(v[2], v[3], v[6], v[7], k.a8, k.b8[1], &k.c8[1]);

    exchange<Unpack::quadWords, 0>(v);
    storeRows(blocks, 0, v[0]);
    storeRows(blocks, 1, v[1]);
    storeRows(blocks, 3, v[2]);
    storeRows(blocks, 2, v[3]);
    storeRows(blocks, 7, v[4]);
    storeRows(blocks, 6, v[5]);
    storeRows(blocks, 4, v[6]);
    storeRows(blocks, 5, v[7]);
}

[[gnu::target("avx512f,avx512bw")]] bool idct_detail::vectorMulConstAvx512(Multiplier f, const int16_t* x,
                                                                         int16_t* out) {
    const LaneConstants c = laneConstants(uniform(f));
    const V in = _mm_loadu_si128(reinterpret_cast<const V*>(x));
    const idct_vector::Z all = idct_vector::mulLanes(_mm512_broadcast_i32x4(in), c);
    _mm512_storeu_si512(out, all);
    return true;
}

#undef ZUROZUV_AVX512_INLINE
#pragma GCC diagnostic pop

bool idct_detail::vectorMulConst(Multiplier f, const int16_t* x, int16_t* out) {
    const LaneConstants c = laneConstants(uniform(f));
    _mm_storeu_si128(reinterpret_cast<V*>(out), mulLanes(_mm_loadu_si128(reinterpret_cast<const V*>(x)), c));
    return true;
}

[[gnu::target("avx2")]] bool idct_detail::vectorMulConstAvx2(Multiplier f, const int16_t* x, int16_t* out) {
    const LaneConstants c = laneConstants(uniform(f));
    const V in = _mm_loadu_si128(reinterpret_cast<const V*>(x));
    const W both = idct_vector::mulLanes(_mm256_inserti128_si256(_mm256_castsi128_si256(in), in, 1), c);
    _mm_storeu_si128(reinterpret_cast<V*>(out), _mm256_castsi256_si128(both));
    _mm_storeu_si128(reinterpret_cast<V*>(out + 8), _mm256_extracti128_si256(both, 1));
    return true;
}

void idct8x8(int16_t* block) {
    switch (vectorLevel()) {
        case VectorLevel::none: idct_detail::idct8x8Portable(block); break;
        case VectorLevel::sse2: idct_detail::idct8x8Sse2(block); break;
        case VectorLevel::avx2:
        case VectorLevel::avx512: idct_detail::idct8x8SingleAvx2(block); break;
    }
}

#else

void idct8x8(int16_t* block) { idct_detail::idct8x8Portable(block); }

bool idct_detail::vectorMulConst(Multiplier, const int16_t*, int16_t*) { return false; }
bool idct_detail::vectorMulConstAvx2(Multiplier, const int16_t*, int16_t*) { return false; }
bool idct_detail::vectorMulConstAvx512(Multiplier, const int16_t*, int16_t*) { return false; }
void idct_detail::idct8x8QuadAvx512(int16_t* const*) {}
void idct_detail::idct4x4QuadAvx512(int16_t* const*) {}
void idct_detail::idct4x4QuadAvx512Grey(int16_t* const*, const int16_t*, uint8_t*, size_t) {}

#endif

}  // namespace zurozuv
