// The multipliers of the transforms, the table pairs behind every
// multiplication by a constant, and the inline forms of the two rounding
// primitives that the transforms use in their straight-line code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zurozuv {

// The nineteen multipliers of the transforms.
enum class Multiplier : uint8_t {
    r,          // 1/sqrt(2), also c4[0]*c4[1]
    c4_0,
    c4_1,
    c4_00,      // c4[0]^2
    c4_11,      // c4[1]^2
    c8_0, c8_1, c8_2, c8_3,
    c8_00, c8_01, c8_02, c8_03, c8_11, c8_12, c8_13, c8_22, c8_23, c8_33,
    count
};

// Low table L(b) and high table H(b) of one multiplier.
int16_t multiplierLow(Multiplier f, uint8_t b);
int16_t multiplierHigh(Multiplier f, uint8_t b);

int16_t mulConst(Multiplier f, int16_t x);
int16_t halve(int16_t x);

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

// The same two table look-ups as fixed-point products, for the vector
// transform, which cannot index tables lane by lane:
//   low(b)  = (b * low + 2^17) >> 18                        for b = 0..255
//   high(s) = s * highWhole + ((s * highFraction + 2^17) >> 18), then
//             limited to 16 bits,                            for s = -128..127
// where highWhole and highFraction are the integer part and the fraction (in
// units of 2^-18) of 256*f. With 18 fraction bits the error of each product
// stays well inside the distance of every table entry from a rounding tie;
// the tables' own translation unit checks all 19 x 512 entries at compile time.
struct MultiplierSplit {
    int32_t low;
    int32_t highFraction;
    int32_t highWhole;
};

inline constexpr int kSplitShift = 18;

constexpr MultiplierSplit multiplierSplit(Multiplier f) {
    const double value = multiplierValue(f);
    const double scale = static_cast<double>(1 << kSplitShift);
    const double whole = floorOf(256.0 * value);
    return {static_cast<int32_t>(floorOf(value * scale + 0.5)),
            static_cast<int32_t>(floorOf((256.0 * value - whole) * scale + 0.5)), static_cast<int32_t>(whole)};
}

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

}  // namespace zurozuv
