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
//   words) exchanges one register bit with the top lane bit; five such steps
//   and one more at the end bring every bit where it is needed.
// - After a level's butterflies its two bits name the output half instead
//   (which of m and N-1-m); at the end a fixed shuffle of lanes and a fixed
//   choice of row put every sample in its place.
// - Multiplications by constants cannot index the tables lane by lane; each
//   one computes the two table entries as fixed-point products instead
//   (multiplierSplit), which the tables' translation unit proves equal to
//   the tables for every entry.
#include <cstring>
#include <utility>

#include "idct/idct.h"
#include "idct/idct8_variants.h"
#include "idct/multiplier_tables.h"
#include "idct/quadrant_step.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

using idct_detail::mul;

template <int V>
[[gnu::always_inline]] inline void prescaleRowAndColumn(const int16_t* block, int16_t* p) {
    p[V] = mul<Multiplier::r>(block[V]);
    p[8 * V] = mul<Multiplier::r>(block[8 * V]);
}

template <int... V>
[[gnu::always_inline]] inline void prescale(const int16_t* block, int16_t* p, std::integer_sequence<int, V...>) {
    p[0] = idct_detail::half(block[0]);
    (prescaleRowAndColumn<V + 1>(block, p), ...);
    for (int u = 1; u < 8; ++u)
        for (int v = 1; v < 8; ++v) p[8 * u + v] = block[8 * u + v];
}

}  // namespace

void idct_detail::idct8x8Portable(int16_t* block) {
    int16_t p[64];
    prescale(block, p, std::make_integer_sequence<int, 7>{});
    quadrantStep<8, 8, 8, 2>(p, block);
}

#if defined(__SSE2__)

namespace {

using V = __m128i;

// The constants of one vector multiplication, eight lanes with their own
// multiplier each. Each lane's constant is a pair of 16-bit halves (c >> 7,
// c & 127) that the multiply-add meets with the pair (v << 7, v), giving v*c
// in 32 bits: lanes 0..3 in the first eight entries, lanes 4..7 in the rest.
struct alignas(16) LaneConstants {
    std::array<int16_t, 16> low;
    std::array<int16_t, 16> highFraction;
    std::array<int16_t, 16> highWhole;  // pairs (0, whole)
};

using LaneMultipliers = std::array<Multiplier, 8>;

constexpr LaneConstants laneConstants(LaneMultipliers f) {
    LaneConstants c{};
    for (size_t lane = 0; lane < 8; ++lane) {
        const idct_detail::MultiplierSplit split = idct_detail::multiplierSplit(f[lane]);
        c.low[2 * lane] = static_cast<int16_t>(split.low >> 7);
        c.low[2 * lane + 1] = static_cast<int16_t>(split.low & 127);
        c.highFraction[2 * lane] = static_cast<int16_t>(split.highFraction >> 7);
        c.highFraction[2 * lane + 1] = static_cast<int16_t>(split.highFraction & 127);
        c.highWhole[2 * lane] = 0;
        c.highWhole[2 * lane + 1] = static_cast<int16_t>(split.highWhole);
    }
    return c;
}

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

constexpr LaneMultipliers uniform(Multiplier f) { return {f, f, f, f, f, f, f, f}; }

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
    constexpr int lows[4] = {0, Bit == 0 ? 2 : 1, Bit == 2 ? 2 : 4, Bit == 0 ? 6 : Bit == 1 ? 5 : 3};
    #pragma GCC unroll 8
    for (int i : lows) interleave<U>(v[i], v[i + m]);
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

}  // namespace

void idct8x8(int16_t* block) {
    const TransformConstants& k = kConstants;
    V v[8];
    #pragma GCC unroll 8
    for (int y = 0; y < 8; ++y) v[y] = _mm_loadu_si128(reinterpret_cast<const V*>(block + 8 * y));

    // Pre-scale: the first row in one vector, with the halved DC term in lane
    // 0; the first column lane by lane from the tables.
    const V firstLane = _mm_setr_epi16(-1, 0, 0, 0, 0, 0, 0, 0);
    v[0] = _mm_or_si128(_mm_and_si128(firstLane, halveLanes(v[0])), _mm_andnot_si128(firstLane, mulLanes(v[0], k.r)));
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

    // Column folds. Register bits 0 and 1 are the column index l = x >> 1;
    // odd columns (lane bit 0) take the odd column before them, then l = 3
    // takes l = 1.
    const V oddLanes = _mm_setr_epi16(0, -1, 0, -1, 0, -1, 0, -1);
    #pragma GCC unroll 8
    for (int half = 0; half < 8; half += 4) {
        V* q = v + half;
        q[3] = _mm_add_epi16(q[3], _mm_and_si128(q[2], oddLanes));
        q[2] = _mm_add_epi16(q[2], _mm_and_si128(q[1], oddLanes));
        q[1] = _mm_add_epi16(q[1], _mm_and_si128(q[0], oddLanes));
        q[3] = _mm_add_epi16(q[3], q[1]);
    }

    // Level 2 on register bits 1 (C2) and 2 (R2).
    #pragma GCC unroll 8
    for (int i = 0; i < 2; ++i) {
        V a = mulLanes(v[i + 2], k.r);
        V b = mulLanes(v[i + 4], k.r);
        V c = halveLanes(v[i + 6]);
        butterflies(v[i], a, b, c);
        v[i + 2] = a;
        v[i + 4] = b;
        v[i + 6] = c;
    }

    // (C4, R4, Y2 | X2, C8, R8).
    exchange<Unpack::words, 1>(v);

    // Level 4 on register bits 0 (C4) and 1 (R4); register bit 2 is the row
    // of the position, lane bit 0 its column.
    #pragma GCC unroll 8
    for (int m = 0; m < 2; ++m) {
        V* q = v + 4 * m;
        V a = mulLanes(q[1], k.a4);
        V b = mulLanes(q[2], k.b4[static_cast<size_t>(m)]);
        V c = mulLanes(q[3], k.c4[static_cast<size_t>(m)]);
        butterflies(q[0], a, b, c);
        q[1] = a;
        q[2] = b;
        q[3] = c;
    }

    // (X4, Y4, R8 | X2, Y2, C8), then (C8, Y4, R8 | X2, X4, Y2).
    exchange<Unpack::doubleWords, 2>(v);
    exchange<Unpack::doubleWords, 0>(v);

    // Level 8 on register bits 0 (C8) and 2 (R8).
    #pragma GCC unroll 8
    for (int upper = 0; upper < 2; ++upper) {
        V* q = v + 2 * upper;
        V a = mulLanes(q[1], k.a8);
        V b = mulLanes(q[4], k.b8[static_cast<size_t>(upper)]);
        V c = mulLanes(q[5], k.c8[static_cast<size_t>(upper)]);
        butterflies(q[0], a, b, c);
        q[1] = a;
        q[4] = b;
        q[5] = c;
    }

    // (Y2, Y4, Y8 | X2, X4, X8). Output half bits name row y and column x
    // as y = 0, 1, 3, 2, 7, 6, 4, 5 for register 0..7, and the same order of
    // columns over the lanes.
    exchange<Unpack::quadWords, 0>(v);
    constexpr int rowOf[8] = {0, 1, 3, 2, 7, 6, 4, 5};
    #pragma GCC unroll 8
    for (int g = 0; g < 8; ++g) {
        V r = _mm_srai_epi16(v[g], 2);
        r = _mm_shufflelo_epi16(r, _MM_SHUFFLE(2, 3, 1, 0));
        r = _mm_shufflehi_epi16(r, _MM_SHUFFLE(0, 1, 3, 2));
        _mm_storeu_si128(reinterpret_cast<V*>(block + 8 * rowOf[g]), r);
    }
}

bool idct_detail::vectorMulConst(Multiplier f, const int16_t* x, int16_t* out) {
    const LaneConstants c = laneConstants(uniform(f));
    _mm_storeu_si128(reinterpret_cast<V*>(out), mulLanes(_mm_loadu_si128(reinterpret_cast<const V*>(x)), c));
    return true;
}

#else

void idct8x8(int16_t* block) { idct_detail::idct8x8Portable(block); }

bool idct_detail::vectorMulConst(Multiplier, const int16_t*, int16_t*) { return false; }

#endif
