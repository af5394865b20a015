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
//   lane (lanes.h).
// The comments give the layout as (register bits 0, 1, 2 | lane bits 0, 1, 2).
//
// The wider levels run the same steps (idct8_steps.inc) on two or four
// blocks at once, one in each 128-bit part of a register; the single-block
// AVX2 form folds the eight registers into four instead.
#include <array>
#include <cstdint>

#include "kernels/forms.h"
#include "kernels/lanes.h"
#include "kernels/multipliers.h"
#include "kernels/quadrant_step.h"
#include "kernels/target.h"

namespace zurozuv {

using idct_detail::mul;

void kernels_detail::idct8Plain(int16_t* block) {
    int16_t p[64];
    idct_detail::prescale<8, 8>(block, p);
    idct_detail::quadrantStep<8, 8, 8, 2>(p, block);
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

// The output row of each register after the steps.
constexpr int kOutputRow[8] = {0, 1, 3, 2, 7, 6, 4, 5};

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

// Row y of a block with the first column pre-scaled (rows 1..7).
[[gnu::always_inline]] inline V prescaledRow(const int16_t* block, int y) {
    const V row = _mm_loadu_si128(reinterpret_cast<const V*>(block + 8 * y));
    return _mm_insert_epi16(row, mul<Multiplier::r>(block[8 * y]), 0);
}

using idct_vector::Lanes128;
using idct_vector::Lanes256;
using idct_vector::Lanes512;
using idct_vector::Unpack;

namespace sse2 {
#include "kernels/idct8_steps.inc"
}  // namespace sse2

}  // namespace

void kernels_detail::idct8Sse2(int16_t* block) {
    const TransformConstants& k = kConstants;
    V v[8];
    // Pre-scale: the first row in one vector, with the halved DC term in lane
    // 0; the first column lane by lane from the tables.
    const V row0 = _mm_loadu_si128(reinterpret_cast<const V*>(block));
    const V firstLane = _mm_setr_epi16(-1, 0, 0, 0, 0, 0, 0, 0);
    v[0] = idct_vector::select(firstLane, halveLanes(row0), mulLanes(row0, k.r));
    for (int y = 1; y < 8; ++y) v[y] = prescaledRow(block, y);

    sse2::transformRows<Lanes128>(v, k);
    for (int j = 0; j < 8; ++j) {
        _mm_storeu_si128(reinterpret_cast<V*>(block + 8 * kOutputRow[j]), Lanes128::finishRow(v[j]));
    }
}

ZUROZUV_TARGET_AVX2_BEGIN

namespace {

namespace avx2 {
#include "kernels/idct8_steps.inc"
}  // namespace avx2

using idct_vector::W;

[[gnu::always_inline]] inline W both(V first, V second) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
}

// The single-block AVX2 coding keeps the SSE2 coding's eight registers in
// four, w[j] holding register j in its lower half and register j + 4 in its
// upper half. Steps that treat j and j + 4 alike run on both halves at once;
// a level whose four classes lie two in each half multiplies (e | b) and
// (a | c) and does the butterflies across the halves.
[[gnu::always_inline]] inline W swapHalves(W x) { return _mm256_permute2x128_si256(x, x, 0x01); }
// (0 | lower half of x).
[[gnu::always_inline]] inline W lowerUp(W x) { return _mm256_permute2x128_si256(x, x, 0x08); }

// x = (e | b), y = (a | c), already multiplied: x gets (R[m][n] | R[N-1-m][n]),
// y gets (R[m][N-1-n] | R[N-1-m][N-1-n]).
[[gnu::always_inline]] inline void crossButterflies(W& x, W& y) {
    const W st = _mm256_add_epi16(x, y);  // (s | t)
    const W dw = _mm256_sub_epi16(x, y);  // (d | w)
    const W ts = swapHalves(st);
    const W wd = swapHalves(dw);
    x = _mm256_blend_epi32(_mm256_add_epi16(st, ts), _mm256_sub_epi16(ts, st), 0xF0);
    y = _mm256_blend_epi32(_mm256_add_epi16(dw, wd), _mm256_sub_epi16(wd, dw), 0xF0);
}

// The double-word interleave of the two halves of x with each other.
[[gnu::always_inline]] inline W interleaveHalves(W x) {
    const W s = swapHalves(x);
    return _mm256_blend_epi32(_mm256_unpacklo_epi32(x, s), _mm256_unpackhi_epi32(s, x), 0xF0);
}

}  // namespace

// The SSE2 coding step by step, on two blocks at once.
void kernels_detail::idct8PairAvx2(int16_t* first, int16_t* second) {
    const TransformConstants& k = kConstants;
    W v[8];
    {
        const W r0 = both(_mm_loadu_si128(reinterpret_cast<const V*>(first)),
                          _mm_loadu_si128(reinterpret_cast<const V*>(second)));
        const W firstLane = _mm256_setr_epi16(-1, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0);
        v[0] = idct_vector::select(firstLane, idct_vector::halveLanes(r0), idct_vector::mulLanes(r0, k.r));
    }
    for (int y = 1; y < 8; ++y) v[y] = both(prescaledRow(first, y), prescaledRow(second, y));

    avx2::transformRows<Lanes256>(v, k);
    for (int j = 0; j < 8; ++j) {
        const W x = Lanes256::finishRow(v[j]);
        _mm_storeu_si128(reinterpret_cast<V*>(first + 8 * kOutputRow[j]), _mm256_castsi256_si128(x));
        _mm_storeu_si128(reinterpret_cast<V*>(second + 8 * kOutputRow[j]), _mm256_extracti128_si256(x, 1));
    }
}

void kernels_detail::idct8SingleAvx2(int16_t* block) {
    using L = Lanes256;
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

    L::interleave<Unpack::doubleWords>(w[0], w[2]);
    L::interleave<Unpack::doubleWords>(w[1], w[3]);
    L::interleave<Unpack::doubleWords>(w[0], w[1]);
    L::interleave<Unpack::doubleWords>(w[2], w[3]);
    avx2::foldColumns<L>(w[0], w[1], w[2], w[3]);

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

    L::interleave<Unpack::words>(w[0], w[2]);
    L::interleave<Unpack::words>(w[1], w[3]);
    // Level 4 on whole registers, each half with its own constants.
    w[1] = idct_vector::mulLanes(w[1], k.a4);
    w[2] = idct_vector::mulHalves(w[2], k.b4[0], k.b4[1]);
    w[3] = idct_vector::mulHalves(w[3], k.c4[0], k.c4[1]);
    avx2::butterflies<L>(w[0], w[1], w[2], w[3]);

    for (W& x : w) x = interleaveHalves(x);
    L::interleave<Unpack::doubleWords>(w[0], w[1]);
    L::interleave<Unpack::doubleWords>(w[2], w[3]);
    // Level 8: (v0 | v4) and (v1 | v5), (v2 | v6) and (v3 | v7).
    for (int j = 0; j < 2; ++j) {
        W& x = w[2 * j];
        W& y = w[2 * j + 1];
        x = idct_vector::mulHalves(x, unit, k.b8[j]);
        y = idct_vector::mulHalves(y, k.a8, k.c8[j]);
        crossButterflies(x, y);
    }

    L::interleave<Unpack::quadWords>(w[0], w[1]);
    L::interleave<Unpack::quadWords>(w[2], w[3]);
    // w[j] holds rows kOutputRow[j] and kOutputRow[j + 4], that is j's row
    // and its mirror 7 - row.
    for (int j = 0; j < 4; ++j) {
        const W x = L::finishRow(w[j]);
        _mm_storeu_si128(reinterpret_cast<V*>(block + 8 * kOutputRow[j]), _mm256_castsi256_si128(x));
        _mm_storeu_si128(reinterpret_cast<V*>(block + 8 * (7 - kOutputRow[j])), _mm256_extracti128_si256(x, 1));
    }
}

void kernels_detail::mulConstAvx2(Multiplier f, const int16_t* x, int16_t* out) {
    const LaneConstants c = laneConstants(uniform(f));
    const V in = _mm_loadu_si128(reinterpret_cast<const V*>(x));
    const W both = idct_vector::mulLanes(_mm256_inserti128_si256(_mm256_castsi128_si256(in), in, 1), c);
    _mm_storeu_si128(reinterpret_cast<V*>(out), _mm256_castsi256_si128(both));
    _mm_storeu_si128(reinterpret_cast<V*>(out + 8), _mm256_extracti128_si256(both, 1));
}

ZUROZUV_TARGET_END

ZUROZUV_AVX512_HEADER_WARNINGS_OFF

ZUROZUV_TARGET_AVX512_BEGIN

namespace {
namespace avx512 {
#include "kernels/idct8_steps.inc"
}  // namespace avx512
}  // namespace

// The SSE2 coding step by step, on four blocks at once.
void kernels_detail::idct8QuadAvx512(int16_t* const* blocks) {
    using idct_vector::all;
    using idct_vector::Z;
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

    avx512::transformRows<Lanes512>(v, k);
    for (int j = 0; j < 8; ++j) {
        const Z x = Lanes512::finishRow(v[j]);
        const int y = kOutputRow[j];
        _mm_storeu_si128(reinterpret_cast<V*>(blocks[0] + 8 * y), _mm512_castsi512_si128(x));
        _mm_storeu_si128(reinterpret_cast<V*>(blocks[1] + 8 * y), _mm512_extracti32x4_epi32(x, 1));
        _mm_storeu_si128(reinterpret_cast<V*>(blocks[2] + 8 * y), _mm512_extracti32x4_epi32(x, 2));
        _mm_storeu_si128(reinterpret_cast<V*>(blocks[3] + 8 * y), _mm512_extracti32x4_epi32(x, 3));
    }
}

void kernels_detail::mulConstAvx512(Multiplier f, const int16_t* x, int16_t* out) {
    const LaneConstants c = laneConstants(uniform(f));
    const V in = _mm_loadu_si128(reinterpret_cast<const V*>(x));
    _mm512_storeu_si512(out, idct_vector::mulLanes(_mm512_broadcast_i32x4(in), c));
}

ZUROZUV_TARGET_END

ZUROZUV_AVX512_HEADER_WARNINGS_ON

void kernels_detail::mulConstSse2(Multiplier f, const int16_t* x, int16_t* out) {
    const LaneConstants c = laneConstants(uniform(f));
    _mm_storeu_si128(reinterpret_cast<V*>(out), mulLanes(_mm_loadu_si128(reinterpret_cast<const V*>(x)), c));
}

#endif

}  // namespace zurozuv
