// The table pairs behind every multiplication by a constant, and the inline
// forms of the two rounding primitives that the transforms use in their
// straight-line code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "idct/idct.h"

// A product f*x of a signed 16-bit x is split at the byte boundary: the low
// byte indexes `low`, the high byte (read as signed) indexes `high`, and the
// two rounded partial products are added with 16-bit wrap-around.
struct MultiplierTable {
    std::array<int16_t, 256> low;
    std::array<int16_t, 256> high;
};

inline constexpr size_t kMultiplierCount = static_cast<size_t>(Multiplier::count);

extern const std::array<MultiplierTable, kMultiplierCount> multiplierTables;

namespace idct_detail {

template <Multiplier F>
[[gnu::always_inline]] inline int16_t mul(int16_t x) {
    const MultiplierTable& t = multiplierTables[static_cast<size_t>(F)];
    const uint32_t u = static_cast<uint16_t>(x);
    return static_cast<int16_t>(t.low[u & 0xFFu] + t.high[u >> 8]);
}

// Zero maps to -1, not 0: the rounding of the transforms is defined that way.
// The increment wraps like every other 16-bit sum, so 32767 halves to -16384.
// (0 + 1) >> 1 is 0, so subtracting the zero test gives -1 without a branch,
// which matters because zero is the commonest coefficient.
[[gnu::always_inline]] inline int16_t half(int16_t x) {
    const auto up = static_cast<int16_t>(x + 1);
    return static_cast<int16_t>((up >> 1) - (x == 0 ? 1 : 0));
}

}  // namespace idct_detail
