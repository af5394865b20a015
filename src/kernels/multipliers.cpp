// The multiplier tables are built at compile time from their defining rule.
//
// Each multiplier f of the transforms is one of the factors 1/(2*cos(theta))
// of the recursive cosine transform, 1/sqrt(2), or a product of two of them.
// A multiplication by f is two look-ups and one 16-bit addition: the low
// table holds floor(f*b + 0.5) for the unsigned low byte b, the high table
// floor(256*f*s + 0.5) limited to the 16-bit range for the signed high
// byte s. The cosines and the square root are evaluated in double precision,
// which is far closer than needed: of all entries, the nearest to a rounding
// tie is about 1e-4 away from it.
#include "kernels/multipliers.h"

#include <cstdint>

namespace zurozuv {

namespace {

using idct_detail::floorOf;
using idct_detail::kSplitShift;

constexpr int16_t roundedLimited(double v) {
    double rounded = floorOf(v + 0.5);
    if (rounded > 32767.0) rounded = 32767.0;
    if (rounded < -32768.0) rounded = -32768.0;
    return static_cast<int16_t>(rounded);
}

constexpr std::array<MultiplierTable, kMultiplierCount> buildTables() {
    std::array<MultiplierTable, kMultiplierCount> tables{};
    for (size_t i = 0; i < kMultiplierCount; ++i) {
        const double f = idct_detail::multiplierValue(static_cast<Multiplier>(i));
        for (int b = 0; b < 256; ++b) {
            const int s = b < 128 ? b : b - 256;
            tables[i].low[static_cast<size_t>(b)] = roundedLimited(f * b);
            tables[i].high[static_cast<size_t>(b)] = roundedLimited(256.0 * f * s);
        }
    }
    return tables;
}

constexpr std::array<MultiplierTable, kMultiplierCount> kTables = buildTables();

// The fixed-point form of the vector transform must give every entry of the
// tables, and its products must fit the 32-bit lanes and its constants the
// 16-bit halves the vector multiply-add takes (see multiplierSplit).
constexpr bool splitsReproduceTables() {
    constexpr int64_t round = int64_t{1} << (kSplitShift - 1);
    for (size_t i = 0; i < kMultiplierCount; ++i) {
        const idct_detail::MultiplierSplit split = idct_detail::multiplierSplit(static_cast<Multiplier>(i));
        if (split.low < 0 || (split.low >> 7) > 32767 || split.highFraction < 0 || (split.highFraction >> 7) > 32767 ||
            split.highWhole < 0 || split.highWhole > 32767)
            return false;
        for (int64_t b = 0; b < 256; ++b) {
            const int64_t product = b * split.low + round;
            if (product > INT32_MAX || (product >> kSplitShift) != kTables[i].low[static_cast<size_t>(b)]) return false;
        }
        for (int64_t s = -128; s < 128; ++s) {
            const int64_t fraction = s * split.highFraction + round;
            if (fraction > INT32_MAX || fraction < INT32_MIN) return false;
            int64_t high = s * split.highWhole + (fraction >> kSplitShift);
            if (high > 32767) high = 32767;
            if (high < -32768) high = -32768;
            if (high != kTables[i].high[static_cast<size_t>(s & 255)]) return false;
        }
    }
    return true;
}

static_assert(splitsReproduceTables(), "the fixed-point multipliers must reproduce the tables");

}  // namespace

// Cache-line aligned so that each half table spans exactly eight lines.
alignas(64) constexpr std::array<MultiplierTable, kMultiplierCount> multiplierTables = kTables;

int16_t multiplierLow(Multiplier f, uint8_t b) { return multiplierTables[static_cast<size_t>(f)].low[b]; }

int16_t multiplierHigh(Multiplier f, uint8_t b) { return multiplierTables[static_cast<size_t>(f)].high[b]; }

int16_t mulConst(Multiplier f, int16_t x) {
    const MultiplierTable& t = multiplierTables[static_cast<size_t>(f)];
    const uint32_t u = static_cast<uint16_t>(x);
    return static_cast<int16_t>(t.low[u & 0xFFu] + t.high[u >> 8]);
}

int16_t halve(int16_t x) { return idct_detail::half(x); }

}  // namespace zurozuv
