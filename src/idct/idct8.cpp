// The full-size inverse DCT of one block.
//
// The transform is B. G. Lee's recursive fast cosine transform taken to two
// dimensions at once (vector-radix 2x2): every level folds the array into its
// four even/odd quadrants, transforms them at half the size and recombines
// them with the multipliers 1/(2*cos(theta)) of that level. Before the first
// level the DC term is halved and the rest of the first row and column is
// scaled by 1/sqrt(2); together this computes four times the JPEG inverse
// DCT, and the final shift by two turns it into the samples, rounded towards
// minus infinity. Every constant product comes from the multiplier tables, so
// the results are exact in 16-bit arithmetic and independent of the host's
// floating point.
#include <utility>

#include "idct/idct.h"
#include "idct/multiplier_tables.h"
#include "idct/quadrant_step.h"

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

void idct8x8(int16_t* block) {
    int16_t p[64];
    prescale(block, p, std::make_integer_sequence<int, 7>{});
    idct_detail::quadrantStep<8, 8, 8, 2>(p, block);
}
