// The multiplier tables are built at compile time from their defining rule.
//
// Each multiplier f of the transforms is one of the factors 1/(2*cos(theta))
// of the recursive cosine transform, 1/sqrt(2), or a product of two of them.
// A multiplication by f is two look-ups and one 16-bit addition: the low
// table holds floor(f*b + 0.5) for the unsigned low byte b, the high table
// floor(256*f*s + 0.5) limited to the 16-bit range for the signed high
// byte s. The cosines and the square root are evaluated here in double
// precision, which is far closer than needed: of all entries, the nearest
// to a rounding tie is about 1e-4 away from it.
#include <cstdint>

#include "idct/idct.h"
#include "idct/multiplier_tables.h"

namespace {

constexpr double kPi = 3.14159265358979323846264338327950288;

// Taylor series; the angles used lie in 0..pi/2, where it converges fast.
constexpr double cosine(double x) {
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k < 30; ++k) {
        term *= -x * x / static_cast<double>((2 * k - 1) * (2 * k));
        sum += term;
    }
    return sum;
}

constexpr double squareRoot(double x) {
    double y = x;
    for (int i = 0; i < 60; ++i) y = 0.5 * (y + x / y);
    return y;
}

constexpr double floorOf(double v) {
    auto i = static_cast<double>(static_cast<int64_t>(v));
    return i > v ? i - 1.0 : i;
}

// 1/(2*cos((2n+1)*pi/(2*size))), the multiplier of Lee's transform of `size`
// points for the odd input n.
constexpr double lee(int n, int size) { return 1.0 / (2.0 * cosine((2 * n + 1) * kPi / (2 * size))); }

constexpr double multiplierValue(Multiplier f) {
    const double c4[2] = {lee(0, 4), lee(1, 4)};
    const double c8[4] = {lee(0, 8), lee(1, 8), lee(2, 8), lee(3, 8)};
    switch (f) {
        case Multiplier::r: return 1.0 / squareRoot(2.0);
        case Multiplier::c4_0: return c4[0];
        case Multiplier::c4_1: return c4[1];
        case Multiplier::c4_00: return c4[0] * c4[0];
        case Multiplier::c4_11: return c4[1] * c4[1];
        case Multiplier::c8_0: return c8[0];
        case Multiplier::c8_1: return c8[1];
        case Multiplier::c8_2: return c8[2];
        case Multiplier::c8_3: return c8[3];
        case Multiplier::c8_00: return c8[0] * c8[0];
        case Multiplier::c8_01: return c8[0] * c8[1];
        case Multiplier::c8_02: return c8[0] * c8[2];
        case Multiplier::c8_03: return c8[0] * c8[3];
        case Multiplier::c8_11: return c8[1] * c8[1];
        case Multiplier::c8_12: return c8[1] * c8[2];
        case Multiplier::c8_13: return c8[1] * c8[3];
        case Multiplier::c8_22: return c8[2] * c8[2];
        case Multiplier::c8_23: return c8[2] * c8[3];
        case Multiplier::c8_33: return c8[3] * c8[3];
        case Multiplier::count: break;
    }
    return 0.0;
}

constexpr int16_t roundedLimited(double v) {
    double rounded = floorOf(v + 0.5);
    if (rounded > 32767.0) rounded = 32767.0;
    if (rounded < -32768.0) rounded = -32768.0;
    return static_cast<int16_t>(rounded);
}

constexpr std::array<MultiplierTable, kMultiplierCount> buildTables() {
    std::array<MultiplierTable, kMultiplierCount> tables{};
    for (size_t i = 0; i < kMultiplierCount; ++i) {
        const double f = multiplierValue(static_cast<Multiplier>(i));
        for (int b = 0; b < 256; ++b) {
            const int s = b < 128 ? b : b - 256;
            tables[i].low[static_cast<size_t>(b)] = roundedLimited(f * b);
            tables[i].high[static_cast<size_t>(b)] = roundedLimited(256.0 * f * s);
        }
    }
    return tables;
}

}  // namespace

// Cache-line aligned so that each half table spans exactly eight lines.
alignas(64) constexpr std::array<MultiplierTable, kMultiplierCount> multiplierTables = buildTables();

int16_t multiplierLow(Multiplier f, uint8_t b) { return multiplierTables[static_cast<size_t>(f)].low[b]; }

int16_t multiplierHigh(Multiplier f, uint8_t b) { return multiplierTables[static_cast<size_t>(f)].high[b]; }

int16_t mulConst(Multiplier f, int16_t x) {
    const MultiplierTable& t = multiplierTables[static_cast<size_t>(f)];
    const auto u = static_cast<uint16_t>(x);
    return static_cast<int16_t>(t.low[u & 0xFFu] + t.high[u >> 8]);
}

int16_t halve(int16_t x) { return idct_detail::half(x); }
