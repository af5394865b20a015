// The quadrant step of the two-dimensional recursive cosine transform, as
// straight-line code.
//
// One step takes an N x N array, folds it into four N/2 x N/2 arrays (even
// rows and columns, and the sums of neighbouring odd ones), transforms each of
// them by the step of half the size, and recombines the four results with one
// butterfly per position. The recursion and every loop are unfolded at compile
// time: each position and each multiplier is a template argument, so every
// index and table address is a constant and the code has no branch at all.
// All sums wrap at 16 bits, so every intermediate is stored as int16_t.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "kernels/multipliers.h"

namespace zurozuv {

namespace idct_detail {

// The multipliers of one level: a(n) for the singly odd terms and p(m, n) for
// the doubly odd ones.
template <int N>
struct LevelMultipliers;

template <>
struct LevelMultipliers<8> {
    static constexpr std::array<Multiplier, 4> a{Multiplier::c8_0, Multiplier::c8_1, Multiplier::c8_2,
                                                 Multiplier::c8_3};
    static constexpr std::array<std::array<Multiplier, 4>, 4> p{{
        {Multiplier::c8_00, Multiplier::c8_01, Multiplier::c8_02, Multiplier::c8_03},
        {Multiplier::c8_01, Multiplier::c8_11, Multiplier::c8_12, Multiplier::c8_13},
        {Multiplier::c8_02, Multiplier::c8_12, Multiplier::c8_22, Multiplier::c8_23},
        {Multiplier::c8_03, Multiplier::c8_13, Multiplier::c8_23, Multiplier::c8_33},
    }};
};

template <>
struct LevelMultipliers<4> {
    static constexpr std::array<Multiplier, 2> a{Multiplier::c4_0, Multiplier::c4_1};
    // c4[0]*c4[1] equals 1/sqrt(2), so it shares r's tables.
    static constexpr std::array<std::array<Multiplier, 2>, 2> p{{
        {Multiplier::c4_00, Multiplier::r},
        {Multiplier::r, Multiplier::c4_11},
    }};
};

[[gnu::always_inline]] inline int16_t add(int16_t a, int16_t b) { return static_cast<int16_t>(a + b); }
[[gnu::always_inline]] inline int16_t sub(int16_t a, int16_t b) { return static_cast<int16_t>(a - b); }

// The four results of one position: R[m][n], R[m][N-1-n], R[N-1-m][n] and
// R[N-1-m][N-1-n], shifted on the way out.
template <int Shift>
[[gnu::always_inline]] inline void butterfly(int16_t e, int16_t a, int16_t b, int16_t c, int16_t& r00, int16_t& r01,
                                             int16_t& r10, int16_t& r11) {
    const int16_t s = add(e, a);
    const int16_t d = sub(e, a);
    const int16_t t = add(b, c);
    const int16_t w = sub(b, c);
    r00 = static_cast<int16_t>(add(s, t) >> Shift);
    r01 = static_cast<int16_t>(add(d, w) >> Shift);
    r10 = static_cast<int16_t>(sub(s, t) >> Shift);
    r11 = static_cast<int16_t>(sub(d, w) >> Shift);
}

// The fold of position (k, l) = (I / h, I % h). Elements with a negative
// index count as zero; the tests on k and l are resolved at compile time.
template <int N, int Stride, int I>
[[gnu::always_inline]] inline void foldOne(const int16_t* q, int16_t* ee, int16_t* eo, int16_t* oe, int16_t* oo) {
    constexpr int h = N / 2;
    constexpr int k = I / h;
    constexpr int l = I % h;
    const int16_t* even = q + 2 * k * Stride + 2 * l;
    const int16_t* odd = even + Stride;
    ee[I] = even[0];
    if constexpr (k == 0 && l == 0) {
        eo[I] = even[1];
        oe[I] = odd[0];
        oo[I] = odd[1];
    } else if constexpr (k == 0) {
        eo[I] = add(even[1], even[-1]);
        oe[I] = odd[0];
        oo[I] = add(odd[1], odd[-1]);
    } else if constexpr (l == 0) {
        const int16_t* before = even - Stride;
        eo[I] = even[1];
        oe[I] = add(odd[0], before[0]);
        oo[I] = add(odd[1], before[1]);
    } else {
        const int16_t* before = even - Stride;
        eo[I] = add(even[1], even[-1]);
        oe[I] = add(odd[0], before[0]);
        oo[I] = add(add(odd[1], odd[-1]), add(before[1], before[-1]));
    }
}

// The recombination of position (m, n) = (I / h, I % h).
template <int N, int OutStride, int Shift, int I>
[[gnu::always_inline]] inline void combineOne(const int16_t* ee, const int16_t* eo, const int16_t* oe,
                                              const int16_t* oo, int16_t* out) {
    constexpr int h = N / 2;
    constexpr int m = I / h;
    constexpr int n = I % h;
    using M = LevelMultipliers<N>;
    butterfly<Shift>(ee[I], mul<M::a[n]>(eo[I]), mul<M::a[m]>(oe[I]), mul<M::p[m][n]>(oo[I]), out[m * OutStride + n],
                     out[m * OutStride + (N - 1 - n)], out[(N - 1 - m) * OutStride + n],
                     out[(N - 1 - m) * OutStride + (N - 1 - n)]);
}

template <int N, int InStride, int OutStride, int Shift>
[[gnu::always_inline]] inline void quadrantStep(const int16_t* q, int16_t* out);

template <int N, int InStride, int OutStride, int Shift, int... I>
[[gnu::always_inline]] inline void quadrantStepAt(const int16_t* q, int16_t* out, std::integer_sequence<int, I...>) {
    constexpr int h = N / 2;
    int16_t ee[h * h], eo[h * h], oe[h * h], oo[h * h];
    (foldOne<N, InStride, I>(q, ee, eo, oe, oo), ...);
    int16_t ree[h * h], reo[h * h], roe[h * h], roo[h * h];
    quadrantStep<h, h, h, 0>(ee, ree);
    quadrantStep<h, h, h, 0>(eo, reo);
    quadrantStep<h, h, h, 0>(oe, roe);
    quadrantStep<h, h, h, 0>(oo, roo);
    (combineOne<N, OutStride, Shift, I>(ree, reo, roe, roo, out), ...);
}

// Transforms the N x N array q (rows InStride apart) into out (rows OutStride
// apart), each result shifted right by Shift on the way out. out must not
// overlap q.
template <int N, int InStride, int OutStride, int Shift>
[[gnu::always_inline]] inline void quadrantStep(const int16_t* q, int16_t* out) {
    if constexpr (N == 2) {
        // The innermost level has the single multiplier r, and its doubly odd
        // term is only halved.
        butterfly<Shift>(q[0], mul<Multiplier::r>(q[1]), mul<Multiplier::r>(q[InStride]), half(q[InStride + 1]), out[0],
                         out[1], out[OutStride], out[OutStride + 1]);
    } else {
        quadrantStepAt<N, InStride, OutStride, Shift>(q, out, std::make_integer_sequence<int, N * N / 4>{});
    }
}

template <int N, int Stride, int... I>
[[gnu::always_inline]] inline void prescaleEdges(const int16_t* block, int16_t* p, std::integer_sequence<int, I...>) {
    p[0] = half(block[0]);
    ((p[I + 1] = mul<Multiplier::r>(block[I + 1])), ...);
    ((p[N * (I + 1)] = mul<Multiplier::r>(block[Stride * (I + 1)])), ...);
}

// The pre-scaling before the first level, from the N x N corner of block
// (rows Stride apart) into p: the DC term halved, the rest of the first row
// and column times r, everything else copied.
template <int N, int Stride>
[[gnu::always_inline]] inline void prescale(const int16_t* block, int16_t* p) {
    prescaleEdges<N, Stride>(block, p, std::make_integer_sequence<int, N - 1>{});
    for (int u = 1; u < N; ++u)
        for (int v = 1; v < N; ++v) p[N * u + v] = block[Stride * u + v];
}

}  // namespace idct_detail

}  // namespace zurozuv
