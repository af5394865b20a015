// Dequantisation, the rounding primitives, the multiplier tables and the
// inverse transforms. The unrolled transforms are checked against a plain
// recursive model of the quadrant step on many random blocks.
#include "idct/idct.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/context.h"
#include "kernels/forms.h"
#include "kernels/kernels.h"

using namespace zurozuv;  // the library's internal names, which these tests reach

namespace {

using Block = std::array<int16_t, 64>;

// The enumerator count comes last, so the values below it are the usable multipliers and the loops
// can cast plain integers to them.
constexpr int kMultiplierCount = static_cast<int>(Multiplier::count);

// ---------------------------------------------------------------------------
// A direct model: the quadrant step as a recursion over vectors.

using Grid = std::vector<std::vector<int16_t>>;

// Keeps the low 16 bits, as arithmetic on 16-bit values does: 32768 becomes -32768. The model
// wraps after its additions so that it agrees with the library on overflowing input too.
int16_t wrap(int v) { return static_cast<int16_t>(v); }

// Factor of the odd part at position n, 1 / (2 cos((2n + 1) pi / (2 size))). For size 2 that is 1
// / (2 cos(pi / 4)) = 0.707, the multiplier r. The size 8 case relies on c8_0 to c8_3 being
// consecutive enumerators.
Multiplier levelA(int size, int n) {
    if (size == 8) return static_cast<Multiplier>(static_cast<int>(Multiplier::c8_0) + n);
    if (size == 4) return n == 0 ? Multiplier::c4_0 : Multiplier::c4_1;
    return Multiplier::r;
}

// The product of the row factor and the column factor as a single multiplier, so the part that is
// odd in both directions is rounded once and not twice. For size 4 and m != n the product c4_0 *
// c4_1 equals 0.707, hence r.
Multiplier levelP(int size, int m, int n) {
    if (size == 4) {
        if (m != n) return Multiplier::r;
        return m == 0 ? Multiplier::c4_00 : Multiplier::c4_11;
    }
    // Multiplication commutes, so the table is symmetric and the entries below the diagonal reuse
    // the names above it.
    static const Multiplier c8[4][4] = {
        {Multiplier::c8_00, Multiplier::c8_01, Multiplier::c8_02, Multiplier::c8_03},
        {Multiplier::c8_01, Multiplier::c8_11, Multiplier::c8_12, Multiplier::c8_13},
        {Multiplier::c8_02, Multiplier::c8_12, Multiplier::c8_22, Multiplier::c8_23},
        {Multiplier::c8_03, Multiplier::c8_13, Multiplier::c8_23, Multiplier::c8_33},
    };
    return c8[m][n];
}

// One step of the inverse transform: the coefficients are split by even and odd row and column
// into four grids of half the size, these are transformed by the same function, and the results
// are joined by sums and differences. An 8 x 8 grid goes through sizes 8, 4 and 2.
Grid modelQuadrant(const Grid& q) {
    const int size = static_cast<int>(q.size());
    const int h = size / 2;
    // A neighbour before the first row or column counts as 0, so the sums below need no special
    // case at the edge: eo[0][0] is just q[0][1], while eo[0][1] is q[0][3] + q[0][1].
    auto at = [&](int y, int x) -> int { return y < 0 || x < 0 ? 0 : q[y][x]; };
    Grid ee(h, std::vector<int16_t>(h)), eo = ee, oe = ee, oo = ee;
    for (int k = 0; k < h; ++k)
        for (int l = 0; l < h; ++l) {
            ee[k][l] = wrap(at(2 * k, 2 * l));
            eo[k][l] = wrap(at(2 * k, 2 * l + 1) + at(2 * k, 2 * l - 1));
            oe[k][l] = wrap(at(2 * k + 1, 2 * l) + at(2 * k - 1, 2 * l));
            oo[k][l] = wrap(at(2 * k + 1, 2 * l + 1) + at(2 * k + 1, 2 * l - 1) + at(2 * k - 1, 2 * l + 1) +
                            at(2 * k - 1, 2 * l - 1));
        }
    // At size 2 the parts are single values and their own transform, which ends the recursion.
    if (size > 2) {
        ee = modelQuadrant(ee);
        eo = modelQuadrant(eo);
        oe = modelQuadrant(oe);
        oo = modelQuadrant(oo);
    }
    Grid r(size, std::vector<int16_t>(size));
    for (int m = 0; m < h; ++m)
        for (int n = 0; n < h; ++n) {
            const int16_t e = ee[m][n];
            const int16_t a = mulConst(levelA(size, n), eo[m][n]);
            const int16_t b = mulConst(levelA(size, m), oe[m][n]);
            // For size 2 the combined factor is 0.707 * 0.707 = 1/2. It is applied with halve,
            // whose rounding differs from a table product.
            const int16_t c = size == 2 ? halve(oo[m][n]) : mulConst(levelP(size, m, n), oo[m][n]);
            const int16_t s = wrap(e + a), d = wrap(e - a), t = wrap(b + c), w = wrap(b - c);
            // One (m, n) yields four outputs mirrored about the centre; for size 8, (0, 0) fills
            // the four corners. Parts odd in a direction change sign in the mirrored half, those
            // even in it do not. Thus the right-hand column gets (e - a) + (b - c).
            r[m][n] = wrap(s + t);
            r[m][size - 1 - n] = wrap(d + w);
            r[size - 1 - m][n] = wrap(s - t);
            r[size - 1 - m][size - 1 - n] = wrap(d - w);
        }
    return r;
}

// The pre-scaled corner of `size` x `size` coefficients (row stride 8).
Grid modelPrescale(const int16_t* block, int size) {
    Grid p(size, std::vector<int16_t>(size));
    for (int u = 0; u < size; ++u)
        for (int v = 0; v < size; ++v) {
            const int16_t x = block[8 * u + v];
            // The cosine transform weights row 0 and column 0 by 1 / sqrt(2) each. The DC
            // coefficient gets both weights, which makes 1/2, the other edge coefficients one, and
            // the rest none.
            p[u][v] = u == 0 && v == 0 ? halve(x) : (u == 0 || v == 0) ? mulConst(Multiplier::r, x) : x;
        }
    return p;
}

// Reference for the full-size transform. The final shift is the factor 1/4 of the 8 x 8 inverse
// transform; it rounds down, so -1 stays -1.
Block modelIdct8x8(const Block& in) {
    Grid r = modelQuadrant(modelPrescale(in.data(), 8));
    Block out{};
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) out[8 * y + x] = static_cast<int16_t>(r[y][x] >> 2);
    return out;
}

// Reference for the half-size transform. It starts from a copy of the input because the 48
// coefficients outside the corner must come back unchanged. There is no final shift: the
// dequantiser divides the corner by 4 beforehand.
Block modelIdct4x4(const Block& in) {
    Grid r = modelQuadrant(modelPrescale(in.data(), 4));
    Block out = in;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) out[8 * y + x] = r[y][x];
    return out;
}

// ---------------------------------------------------------------------------
// Random blocks of several kinds: sparse small coefficients as in real
// images, dense full-range values, and values at the 16-bit limits.

enum class Kind { sparse, dense, extreme };

Block randomBlock(std::mt19937& rng, Kind kind) {
    Block b{};
    std::uniform_int_distribution<int> any(-32768, 32767);
    std::uniform_int_distribution<int> small(-300, 300);
    std::uniform_int_distribution<int> pick(0, 7);
    for (int i = 0; i < 64; ++i) {
        switch (kind) {
            // About a quarter of the coefficients are set, with a range that shrinks towards high
            // indices: up to 2400 in size at index 0 and up to 150 at index 63.
            case Kind::sparse: b[i] = static_cast<int16_t>(pick(rng) < 2 ? small(rng) * 8 / (1 + i / 4) : 0); break;
            case Kind::dense: b[i] = static_cast<int16_t>(any(rng)); break;
            case Kind::extreme: {
                static const int16_t edges[] = {-32768, -32767, -32766, -16385, -16384, -1,
                                                0,      1,      16383,  16384,  32766,  32767};
                const int p = pick(rng);
                // Five picks in eight take a value at an edge, two take an arbitrary value and one
                // takes zero. The mask turns a negative random number into a non-negative one, so
                // the index stays inside the list.
                b[i] = static_cast<int16_t>(p < 5   ? edges[static_cast<size_t>(any(rng) & 0xFFFF) % std::size(edges)]
                                            : p < 7 ? any(rng)
                                                    : 0);
                break;
            }
        }
    }
    return b;
}

std::string showBlock(const Block& b) {
    std::string s;
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) s += std::to_string(b[8 * y + x]) + (x < 7 ? ", " : "\n");
    }
    return s;
}

// ---------------------------------------------------------------------------
// Multiplier tables.

// The multipliers worked out independently of the library's own evaluation.
long double multiplierValue(Multiplier f) {
    const long double pi = std::acos(-1.0L);
    // Evaluates the factor from its cosine formula. For size 8 it runs from 0.5098 at n = 0 to
    // 2.5629 at n = 3, so the largest product, c8_33, is about 6.57.
    auto lee = [&](int n, int size) { return 1.0L / (2.0L * std::cos((2 * n + 1) * pi / (2 * size))); };
    const long double c8[4] = {lee(0, 8), lee(1, 8), lee(2, 8), lee(3, 8)};
    switch (f) {
        case Multiplier::r: return 1.0L / std::sqrt(2.0L);
        case Multiplier::c4_0: return lee(0, 4);
        case Multiplier::c4_1: return lee(1, 4);
        case Multiplier::c4_00: return lee(0, 4) * lee(0, 4);
        case Multiplier::c4_11: return lee(1, 4) * lee(1, 4);
        case Multiplier::c8_0:
        case Multiplier::c8_1:
        case Multiplier::c8_2:
        case Multiplier::c8_3: return c8[static_cast<int>(f) - static_cast<int>(Multiplier::c8_0)];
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
        // Not a multiplier; the case is listed so that the switch covers the enumeration. The
        // loops stop below it.
        case Multiplier::count: break;
    }
    return 0;
}

// A 16-bit x is 256 * high byte + low byte. The low table therefore takes its byte as unsigned,
// and the high table takes it as signed and carries the factor 256. Both round to nearest by
// adding a half and flooring, and the high table is clamped to the 16-bit range.
TEST(MultiplierTables, FollowTheirDefiningRule) {
    for (int i = 0; i < kMultiplierCount; ++i) {
        const auto f = static_cast<Multiplier>(i);
        const long double value = multiplierValue(f);
        for (int b = 0; b < 256; ++b) {
            const int s = b < 128 ? b : b - 256;
            const long double low = std::floor(value * b + 0.5L);
            const long double high = std::fmin(32767.0L, std::fmax(-32768.0L, std::floor(256.0L * value * s + 0.5L)));
            ASSERT_EQ(multiplierLow(f, static_cast<uint8_t>(b)), static_cast<int>(low))
                << "multiplier " << i << " b " << b;
            ASSERT_EQ(multiplierHigh(f, static_cast<uint8_t>(b)), static_cast<int>(high))
                << "multiplier " << i << " b " << b;
        }
    }
}

// Fixed numbers that do not depend on multiplierValue, so a mistake shared by the formula above
// and the library's own evaluation would show here.
TEST(MultiplierTables, HandWorkedEntries) {
    struct Case {
        Multiplier f;
        int b, low, high;
    };
    const Case cases[] = {
        {Multiplier::r, 1, 1, 181},  // 0.707 + 0.5; 181.02 + 0.5
        {Multiplier::r, 2, 1, 362},  // 1.414 rounds down
        {Multiplier::r, 100, 71, 18102},
        {Multiplier::r, 127, 90, 22989},
        {Multiplier::r, 128, 91, -23170},  // high byte 0x80 is -128
        {Multiplier::r, 255, 180, -181},   // high byte 0xFF is -1
        {Multiplier::c8_0, 200, 102, -7308},
        {Multiplier::c4_0, 127, 69, 17595},
        {Multiplier::c8_3, 100, 256, 32767},  // 65,610.6 saturates
        {Multiplier::c8_3, 128, 328, -32768},
        {Multiplier::c8_33, 1, 7, 1682},  // 6.57 + 0.5; 1681.55 + 0.5
        {Multiplier::c8_33, 255, 1675, -1682},
        {Multiplier::c8_33, 127, 834, 32767},
        {Multiplier::c8_33, 200, 1314, -32768},
        {Multiplier::c4_11, 0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(multiplierLow(c.f, static_cast<uint8_t>(c.b)), c.low) << static_cast<int>(c.f) << " b " << c.b;
        EXPECT_EQ(multiplierHigh(c.f, static_cast<uint8_t>(c.b)), c.high) << static_cast<int>(c.f) << " b " << c.b;
    }
}

// The equalities follow from the cosines: 1 / (4 cos(pi/16) cos(7pi/16)) = 1 / (2 cos(3pi/8)),
// about 1.307, and likewise c8_1 * c8_2 = c4_0, about 0.541. The model depends on neither, but
// code that swaps one name for the other does.
TEST(MultiplierTables, EqualMultipliersShareTables) {
    for (int b = 0; b < 256; ++b) {
        const auto u = static_cast<uint8_t>(b);
        EXPECT_EQ(multiplierLow(Multiplier::c8_03, u), multiplierLow(Multiplier::c4_1, u));
        EXPECT_EQ(multiplierHigh(Multiplier::c8_03, u), multiplierHigh(Multiplier::c4_1, u));
        EXPECT_EQ(multiplierLow(Multiplier::c8_12, u), multiplierLow(Multiplier::c4_0, u));
        EXPECT_EQ(multiplierHigh(Multiplier::c8_12, u), multiplierHigh(Multiplier::c4_0, u));
    }
}

// mulConst adds the low and high look-ups in 16 bits. For r and -100 = 0xFF9C, the low byte 156
// gives 110 and the high byte -1 gives -181, together -71. The large cases show that a saturated
// high part can still wrap when the low part is added.
TEST(MulConst, Examples) {
    struct Case {
        Multiplier f;
        int16_t x, expected;
    };
    const Case cases[] = {
        {Multiplier::r, 100, 71},
        {Multiplier::r, -100, -71},  // L(0x9C) 110 + H(0xFF) -181
        {Multiplier::r, 1, 1},
        {Multiplier::r, -1, -1},  // L(0xFF) 180 + H(0xFF) -181
        {Multiplier::r, 0, 0},
        {Multiplier::c8_33, 100, 657},
        // L(0xFF) 1675 + H(0x7F) 32767 (saturated) wraps.
        {Multiplier::c8_33, 32767, static_cast<int16_t>(1675 + 32767 - 65536)},
        // L(0) 0 + H(0x80) -32768.
        {Multiplier::c8_33, -32768, -32768},
        // L(0x01) 7 + H(0x80) -32768: the sum stays in range.
        {Multiplier::c8_33, -32767, -32761},
    };
    for (const Case& c : cases) EXPECT_EQ(mulConst(c.f, c.x), c.expected) << static_cast<int>(c.f) << " x " << c.x;
}

// The sum of the two look-ups tracks f*x closely wherever the high table does
// not saturate.
TEST(MulConst, ApproximatesTheProduct) {
    for (int i = 0; i < kMultiplierCount; ++i) {
        const auto f = static_cast<Multiplier>(i);
        const long double value = multiplierValue(f);
        for (int x = -32768; x <= 32767; ++x) {
            const long double exact = value * x;
            // Leaves out inputs whose high look-up would be clamped or whose product comes near
            // the 16-bit limit. For the others, each look-up is off by at most a half, which gives
            // the bound of 1 on their sum.
            if (std::fabs(256.0L * value * (x >> 8)) > 32000.0L || std::fabs(exact) > 32000.0L) continue;
            ASSERT_LE(std::fabs(mulConst(f, static_cast<int16_t>(x)) - exact), 1.0L) << i << " x " << x;
        }
    }
}

TEST(Halve, Examples) {
    // Zero halves to -1; the increment wraps, so 32767 halves to -16384.
    const std::pair<int16_t, int16_t> cases[] = {{-3, -1}, {-2, -1}, {-1, 0},          {0, -1},        {1, 1},
                                                 {2, 1},   {3, 2},   {-32768, -16384}, {32766, 16383}, {32767, -16384}};
    // Apart from zero, the listed results equal (x + 1) >> 1 with the increment done in 16 bits:
    // -3 gives -2 >> 1 = -1 and 2 gives 3 >> 1 = 1.
    for (const auto& [x, expected] : cases) EXPECT_EQ(halve(x), expected) << x;
}

// ---------------------------------------------------------------------------
// The transforms.

using Transform = std::function<void(int16_t*)>;

// Every coding of a transform that this processor can run, whatever
// ZUROZUV_VECTOR says: the one chosen at run time, then from the kernel
// table of every level the processor has its one-block form, its two-block
// form with the block in either place (the other holding a block of its own)
// and its four-block form with the block in each of the four.
struct Codings {
    // Runs parallel to names: entry c of one belongs to entry c of the other, so the two must grow
    // together.
    std::vector<Transform> transforms;
    std::vector<std::string> names;
};

using Pair = void (*)(int16_t*, int16_t*);
using Quad = void (*)(int16_t* const*);

// Runs a two-block form with the tested block in one place and a filler in the other. The filler
// covers a wide range of values and differs from the tested block, so a form that mixes up its two
// blocks gives a wrong result. The filler's own output is not checked; the tested block takes both
// places in turn.
void pairAt(Pair pair, int place, int16_t* block) {
    Block other;
    for (int i = 0; i < 64; ++i) other[i] = static_cast<int16_t>(place == 0 ? 997 * i - 20000 : -613 * i + 3000);
    if (place == 0) {
        pair(block, other.data());
    } else {
        pair(other.data(), block);
    }
}

void quadAt(Quad quad, int place, int16_t* block) {
    std::array<Block, 4> others;
    std::array<int16_t*, 4> blocks;
    for (int b = 0; b < 4; ++b) {
        for (int i = 0; i < 64; ++i) others[b][i] = static_cast<int16_t>((389 + 211 * b) * i - 9000 * b);
        // The filler in the tested block's own place is computed but not passed on. The other
        // three differ from one another in slope and offset.
        blocks[b] = b == place ? block : others[b].data();
    }
    quad(blocks.data());
}

// Indexed by the numeric value of VectorLevel, so the order has to follow that enumeration.
const char* const kLevelNames[] = {"none", "sse2", "avx2", "avx512"};

Codings codings(void (*chosen)(int16_t*), void (*Kernels::*one)(int16_t*), Pair Kernels::*pair,
                Quad Kernels::*quad) {
    Codings c{{chosen}, {"chosen"}};
    // Stops at the level the processor reports, because instructions of a higher level cannot be
    // executed on it. Level 0 is included, so the portable kernels are in the list on any machine.
    for (int l = 0; l <= static_cast<int>(processorVectorLevel()); ++l) {
        const Kernels& k = kernelsFor(static_cast<VectorLevel>(l));
        const std::string level = kLevelNames[l];
        c.transforms.push_back(k.*one);
        c.names.push_back(level);
        // Not every level has a pair form. The null check sits in the loop condition, so such a
        // level adds no entries; the quad loop below works the same way.
        for (int place = 0; place < 2 && k.*pair != nullptr; ++place) {
            // The kernel pointer and the place are captured by value, since the lambda is called
            // long after the loop variables are gone.
            c.transforms.push_back([p = k.*pair, place](int16_t* b) { pairAt(p, place, b); });
            c.names.push_back(level + " pair " + std::to_string(place));
        }
        for (int place = 0; place < 4 && k.*quad != nullptr; ++place) {
            c.transforms.push_back([q = k.*quad, place](int16_t* b) { quadAt(q, place, b); });
            c.names.push_back(level + " quad " + std::to_string(place));
        }
    }
    return c;
}

// Made on first use: the processor's level is not known while the tests'
// own static objects are made.
const Codings& fullCodings() {
    static const Codings c = codings(idct8x8, &Kernels::idct8, &Kernels::idct8Pair, &Kernels::idct8Quad);
    return c;
}
const Codings& halfCodings() {
    static const Codings c = codings(idct4x4, &Kernels::idct4, &Kernels::idct4Pair, &Kernels::idct4Quad);
    return c;
}

// Without rounding, the eight rows would be equal, each a cosine of height 16 / (4 sqrt(2)) = 2.8.
// The differences between them come from the integer steps, so these exact values pin down the
// rounding that each coding has to reproduce.
TEST(Idct8x8, SingleHorizontalFrequency) {
    for (const Transform& transform : fullCodings().transforms) {
        Block b{};
        b[1] = 16;
        transform(b.data());
        const Block expected = {
            0, 4,  1, -2, 0,  -2, -2, -4,  //
            4, -2, 2, 0,  -1, -2, -4, -3,  //
            2, 3,  0, 0,  -1, -2, -3, -3,  //
            1, 2,  1, 3,  -2, -2, -3, -4,  //
            3, 2,  1, -2, 0,  -2, -3, -3,  //
            2, 2,  1, 0,  -1, -2, -3, -3,  //
            3, 1,  1, 0,  -1, -2, -3, -3,  //
            2, 2,  1, -1, 0,  -2, -3, -4,  //
        };
        EXPECT_EQ(b, expected) << showBlock(b);
    }
}

// Checks the first and last row of a block with coefficients on the diagonal. The DC value alone
// would give -64 / 8 = -8 throughout; the other two add a pattern that depends on row and column
// together.
TEST(Idct8x8, DiagonalFrequencies) {
    for (const Transform& transform : fullCodings().transforms) {
        Block b{};
        b[0] = -64;
        b[9] = 30;
        b[18] = -12;
        transform(b.data());
        const std::array<int16_t, 8> first = {-6, -1, -3, -6, -7, -11, -15, -19};
        const std::array<int16_t, 8> last = {-19, -15, -11, -8, -4, -3, -3, -4};
        for (int x = 0; x < 8; ++x) {
            EXPECT_EQ(b[x], first[x]) << "column " << x << "\n" << showBlock(b);
            EXPECT_EQ(b[56 + x], last[x]) << "column " << x << "\n" << showBlock(b);
        }
    }
}

// A zero block still carries the rounding of halve(0) = -1.
TEST(Idct8x8, ZeroBlockMatchesModel) {
    Block b{};
    const Block expected = modelIdct8x8(b);
    idct8x8(b.data());
    EXPECT_EQ(b, expected) << showBlock(b);
}

// Both codings of each transform against the model: the one in use (the
// vector coding where the host has it) and the portable one.
void expectMatchesModel(const Transform& transform, Block (*model)(const Block&), unsigned seed) {
    // The fixed seed makes a failing block come up again on the next run. The distributions are
    // not specified bit for bit by the standard, so another standard library may draw other blocks
    // from the same seed.
    std::mt19937 rng(seed);
    for (Kind kind : {Kind::sparse, Kind::dense, Kind::extreme}) {
        for (int n = 0; n < 20000; ++n) {
            const Block in = randomBlock(rng, kind);
            Block out = in;
            transform(out.data());
            const Block expected = model(in);
            ASSERT_EQ(out, expected) << "kind " << static_cast<int>(kind) << " block " << n << "\ninput\n"
                                     << showBlock(in) << "got\n"
                                     << showBlock(out) << "expected\n"
                                     << showBlock(expected);
        }
    }
}

TEST(Idct8x8, MatchesModelOnRandomBlocks) { expectMatchesModel(idct8x8, modelIdct8x8, 12345); }

// Calls the portable coding directly, so it is tested even where the run-time choice falls on a
// vector coding.
TEST(Idct8x8, PortableCodingMatchesModelOnRandomBlocks) {
    expectMatchesModel(kernels_detail::idct8Plain, modelIdct8x8, 4242);
}

TEST(Idct8x8, EveryCodingMatchesModelOnRandomBlocks) {
    for (size_t c = 0; c < fullCodings().transforms.size(); ++c) {
        SCOPED_TRACE(fullCodings().names[c]);
        // The index is added to the seed, so the codings meet different random blocks and the run
        // covers more input.
        expectMatchesModel(fullCodings().transforms[c], modelIdct8x8, 9000 + static_cast<unsigned>(c));
    }
}

// Every level's vector products against the tables, for every input; the
// wider forms hold the same eight inputs in every 128-bit part.
TEST(MulConst, EveryLevelMatchesTablesForEveryInput) {
    std::array<int16_t, 8> x{};
    // Room for four 128-bit parts of eight values, the width of a 512-bit register.
    std::array<int16_t, 32> out{};
    int levels = 0;
    for (int l = 0; l <= static_cast<int>(processorVectorLevel()); ++l) {
        const Kernels& k = kernelsFor(static_cast<VectorLevel>(l));
        if (k.mulConst == nullptr) continue;
        ++levels;
        SCOPED_TRACE(kLevelNames[l]);
        for (int i = 0; i < kMultiplierCount; ++i) {
            const auto f = static_cast<Multiplier>(i);
            // Steps of 8 fill the lanes with consecutive values, so 8192 calls cover the 65536
            // possible inputs. The last base is 32760, which puts 32767 in the final lane.
            for (int base = -32768; base <= 32767; base += 8) {
                for (int lane = 0; lane < 8; ++lane) x[lane] = static_cast<int16_t>(base + lane);
                k.mulConst(f, x.data(), out.data());
                for (int lane = 0; lane < 8 * k.mulConstParts; ++lane)
                    ASSERT_EQ(out[lane], mulConst(f, x[lane & 7])) << "multiplier " << i << " x " << x[lane & 7];
            }
        }
    }
    if (levels == 0) GTEST_SKIP() << "no vector coding on this processor";
}

// Each coefficient alone, at a moderate and at the extreme values, so that a
// wrong sign or index anywhere in either coding shows on its own.
TEST(Idct8x8, MatchesModelOnSingleCoefficients) {
    for (int i = 0; i < 64; ++i) {
        for (int16_t value : {int16_t{1}, int16_t{-100}, int16_t{1000}, int16_t{32767}, int16_t{-32768}}) {
            Block in{};
            in[i] = value;
            for (size_t c = 0; c < fullCodings().transforms.size(); ++c) {
                Block out = in;
                fullCodings().transforms[c](out.data());
                ASSERT_EQ(out, modelIdct8x8(in)) << fullCodings().names[c] << " index " << i << " value " << value;
            }
        }
    }
}

TEST(Idct4x4, Example) {
    for (const Transform& transform : halfCodings().transforms) {
        Block b;
        b.fill(1234);  // outside the corner: must survive
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) b[8 * y + x] = 0;
        // The DC value 80 is halved to a level of 40, as there is no final shift at this size.
        // Coefficient 1 adds 16 * 0.707 = 11.3 times a cosine along the row, which gives about 50,
        // 44, 36 and 30 before rounding effects.
        b[0] = 80;
        b[1] = 16;
        transform(b.data());
        const int16_t expected[4][4] = {{48, 48, 36, 28}, {54, 39, 37, 30}, {50, 45, 35, 30}, {50, 44, 36, 30}};
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                EXPECT_EQ(b[8 * y + x], y < 4 && x < 4 ? expected[y][x] : 1234) << "row " << y << " column " << x;
    }
}

TEST(Idct4x4, MatchesModelOnRandomBlocks) { expectMatchesModel(idct4x4, modelIdct4x4, 777); }

TEST(Idct4x4, PortableCodingMatchesModelOnRandomBlocks) {
    expectMatchesModel(kernels_detail::idct4Plain, modelIdct4x4, 778);
}

TEST(Idct4x4, EveryCodingMatchesModelOnRandomBlocks) {
    for (size_t c = 0; c < halfCodings().transforms.size(); ++c) {
        SCOPED_TRACE(halfCodings().names[c]);
        expectMatchesModel(halfCodings().transforms[c], modelIdct4x4, 7000 + static_cast<unsigned>(c));
    }
}

// Each corner coefficient alone, so that a wrong sign or index in either
// coding shows on its own.
TEST(Idct4x4, MatchesModelOnSingleCoefficients) {
    for (int i : {0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27}) {
        for (int16_t value : {int16_t{1}, int16_t{-100}, int16_t{1000}, int16_t{32767}, int16_t{-32768}}) {
            Block in{};
            in[i] = value;
            for (size_t c = 0; c < halfCodings().transforms.size(); ++c) {
                Block out = in;
                halfCodings().transforms[c](out.data());
                ASSERT_EQ(out, modelIdct4x4(in)) << halfCodings().names[c] << " index " << i << " value " << value;
            }
        }
    }
}

// The rows are summed and subtracted first, then the columns: 10 + 3 = 13 and 10 - 3 = 7, -2 + 1 =
// -1 and -2 - 1 = -3. The outputs are 13 - 1 = 12, 7 - 3 = 4, 13 + 1 = 14 and 7 + 3 = 10. The
// other 60 values must keep their -77.
TEST(Idct2x2, SumsAndDifferences) {
    Block b;
    b.fill(-77);
    b[0] = 10;
    b[1] = 3;
    b[8] = -2;
    b[9] = 1;
    idct2x2(b.data());
    for (int i = 0; i < 64; ++i) {
        const int expected = i == 0 ? 12 : i == 1 ? 4 : i == 8 ? 14 : i == 9 ? 10 : -77;
        EXPECT_EQ(b[i], expected) << "index " << i;
    }
}

TEST(Idct2x2, Wraps) {
    Block b{};
    b[0] = 32767;
    b[1] = 1;
    b[8] = 32767;
    b[9] = -32768;
    idct2x2(b.data());
    // a = -32768, b = 32766, c = -1, d = -1 after wrapping.
    EXPECT_EQ(b[0], 32767);
    // Here b + d = 32766 - 1 stays in range, whereas a + c = -32769 above and b - d = 32767 below
    // lie at or beyond the limit.
    EXPECT_EQ(b[1], 32765);
    EXPECT_EQ(b[8], -32767);
    EXPECT_EQ(b[9], 32767);
}

// ---------------------------------------------------------------------------
// Dequantisation.

class Dequantize : public ::testing::Test {
protected:
    // Components 1 and 2 share table 1, so code that takes the component number for the table
    // number fails. The entries differ by table and index, for example 106 for table 1 at index 5,
    // so that a wrong look-up shows in the result.
    void SetUp() override {
        ctx = std::make_unique<DecodeContext>();
        ctx->componentCount = 3;
        ctx->componentWanted = {1, 1, 1, 0};
        ctx->componentQuant = {0, 1, 1, 0};
        for (int t = 0; t < 4; ++t)
            for (int i = 0; i < 64; ++i) ctx->quantTables[t][i] = static_cast<int16_t>(1 + t * 100 + i);
    }
    // A block of sentinels with the given coefficients.
    static Block coefficients(std::initializer_list<std::pair<int, int16_t>> values, int16_t fill = 0) {
        Block b;
        b.fill(fill);
        for (auto [i, v] : values) b[i] = v;
        return b;
    }
    std::unique_ptr<DecodeContext> ctx;
};

// With anyAc false the transform is skipped and the block is filled with the product of DC and its
// quantiser, cut to 16 bits and shifted right by 3: 50 * 16 = 800 gives 100. For 2047 * 255 the
// order matters, as -2303 >> 3 = -288.
TEST_F(Dequantize, FlatBlockIsFilledWithDcAtFullSize) {
    struct Case {
        int16_t dc, q0, expected;
    };
    const Case cases[] = {
        {50, 16, 100},
        {-3, 5, -2},        // -15 >> 3 rounds down
        {2047, 255, -288},  // 521985 keeps its low 16 bits, 0xF701 = -2303
        {0, 16, 0},
    };
    ctx->scaleShift = 0;
    for (const Case& c : cases) {
        ctx->quantTables[0][0] = c.q0;
        Block b = coefficients({{0, c.dc}}, 0);
        dequantizeBlock(ctx.get(), b.data(), 0, false);
        for (int i = 0; i < 64; ++i) ASSERT_EQ(b[i], c.expected) << "dc " << c.dc << " index " << i;
    }
}

TEST_F(Dequantize, FlatBlockFillsOnlyWhatTheScaleReads) {
    ctx->quantTables[1][0] = 16;
    for (int scale = 1; scale <= 3; ++scale) {
        ctx->scaleShift = static_cast<int8_t>(scale);
        Block b = coefficients({{0, 50}}, 555);
        dequantizeBlock(ctx.get(), b.data(), 1, false);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                const int i = 8 * y + x;
                // The side of the corner the scaled output is made from: 4 at half size, 2 at a
                // quarter. At 1/8 nothing is written, so index 0 still holds the raw 50 and the
                // sentinels 555 survive everywhere else.
                const int side = scale == 1 ? 4 : scale == 2 ? 2 : 0;
                const int expected = y < side && x < side ? 100 : i == 0 ? 50 : 555;
                ASSERT_EQ(b[i], expected) << "scale " << scale << " index " << i;
            }
    }
}

TEST_F(Dequantize, FullSizeMultipliesThenTransforms) {
    ctx->scaleShift = 0;
    std::mt19937 rng(99);
    for (int n = 0; n < 200; ++n) {
        Block in = randomBlock(rng, n % 2 ? Kind::sparse : Kind::dense);
        Block expected = in;
        // The reference multiplies first, keeps the low 16 bits and then transforms. The entries
        // are in the same order as the coefficients, so one index serves both.
        for (int i = 0; i < 64; ++i) expected[i] = static_cast<int16_t>(in[i] * ctx->quantTables[1][i]);
        expected = modelIdct8x8(expected);
        dequantizeBlock(ctx.get(), in.data(), 2, true);  // component 2 uses table 1
        ASSERT_EQ(in, expected) << "block " << n;
    }
}

TEST_F(Dequantize, ProductKeepsLow16Bits) {
    ctx->scaleShift = 0;
    ctx->quantTables[0][1] = 255;
    Block b = coefficients({{1, 2047}});
    dequantizeBlock(ctx.get(), b.data(), 0, true);
    EXPECT_EQ(b, modelIdct8x8(coefficients({{1, -2303}})));
}

TEST_F(Dequantize, HalfSizeUsesTheCornerDividedByFour) {
    ctx->scaleShift = 1;
    std::mt19937 rng(5);
    for (int n = 0; n < 200; ++n) {
        Block in = randomBlock(rng, n % 2 ? Kind::sparse : Kind::dense);
        Block expected = in;
        for (int u = 0; u < 4; ++u)
            for (int v = 0; v < 4; ++v) {
                const int i = 8 * u + v;
                // The product is cut to 16 bits before the shift, and the order shows: a product
                // of 40000 becomes -25536 and then -6384, where shifting first would give 10000.
                expected[i] = static_cast<int16_t>(static_cast<int16_t>(in[i] * ctx->quantTables[0][i]) >> 2);
            }
        expected = modelIdct4x4(expected);  // leaves the other 48 coefficients as they were
        dequantizeBlock(ctx.get(), in.data(), 0, true);
        ASSERT_EQ(in, expected) << "block " << n;
    }
}

TEST_F(Dequantize, QuarterSizeUsesFourCoefficientsDividedByEight) {
    ctx->scaleShift = 2;
    ctx->quantTables[1][0] = 16;
    ctx->quantTables[1][1] = 8;
    ctx->quantTables[1][8] = 3;
    ctx->quantTables[1][9] = 1;
    // 80, 24, -6, 1 become 10, 3, -1 (rounded down), 0 before the sums.
    Block b = coefficients({{0, 5}, {1, 3}, {8, -2}, {9, 1}, {2, 9}, {16, 9}}, 0);
    dequantizeBlock(ctx.get(), b.data(), 1, true);
    // From 10, 3, -1 and 0 the row sums and differences are 13, 7, -1 and -1, so the outputs are
    // 13 - 1 = 12, 7 - 1 = 6, 13 + 1 = 14 and 7 + 1 = 8. Indices 2 and 16 lie outside the 2 x 2
    // corner and keep their 9.
    EXPECT_EQ(b[0], 12);
    EXPECT_EQ(b[1], 6);
    EXPECT_EQ(b[8], 14);
    EXPECT_EQ(b[9], 8);
    EXPECT_EQ(b[2], 9);
    EXPECT_EQ(b[16], 9);
}

// At 1/8 the call changes nothing, not even the DC value, which is still unmultiplied when it
// returns. This holds with and without AC coefficients.
TEST_F(Dequantize, EighthSizeLeavesTheBlock) {
    ctx->scaleShift = 3;
    for (bool anyAc : {false, true}) {
        Block b = coefficients({{0, 50}, {1, 7}}, 3);
        const Block before = b;
        dequantizeBlock(ctx.get(), b.data(), 0, anyAc);
        EXPECT_EQ(b, before) << anyAc;
    }
}

// The MCU form gives what the block form gives block by block, whatever mix
// of flat and transformed blocks, components and scales it meets.
TEST_F(Dequantize, WholeMcuEqualsBlockByBlock) {
    // Component 2 is present but not wanted, so the random units also contain blocks that have to
    // be passed over between others that are processed.
    ctx->componentWanted = {1, 1, 0, 0};
    std::mt19937 rng(31337);
    for (int n = 0; n < 3000; ++n) {
        ctx->scaleShift = static_cast<int8_t>(n % 4);
        const int count = 1 + static_cast<int>(rng() % 6);
        // The blocks lie one after another in memory, 64 values each, which is the layout
        // dequantizeBlocks is given through the pointer to the first one.
        std::array<Block, 6> mcu{}, expected{};
        uint8_t components[6];
        bool anyAc[6];
        for (int b = 0; b < count; ++b) {
            mcu[b] = randomBlock(rng, static_cast<Kind>(rng() % 3));
            components[b] = static_cast<uint8_t>(rng() % 3);
            // False about once in four. The block may still hold AC values then, so both forms
            // have to go by the flag and not by the contents.
            anyAc[b] = rng() % 4 != 0;
            expected[b] = mcu[b];
            dequantizeBlock(ctx.get(), expected[b].data(), components[b], anyAc[b]);
        }
        dequantizeBlocks(ctx.get(), mcu[0].data(), count, components, anyAc);
        for (int b = 0; b < count; ++b)
            ASSERT_EQ(mcu[b], expected[b]) << "case " << n << " block " << b << " scale " << n % 4;
    }
}

// Runs scales 0 to 2, since at 1/8 a wanted component is left alone as well. The second call works
// on the same block with component 2, which uses the same table but has its own flag.
TEST_F(Dequantize, ComponentNotWantedIsLeftUntouched) {
    ctx->componentWanted = {1, 0, 0, 0};
    for (int scale = 0; scale <= 2; ++scale) {
        ctx->scaleShift = static_cast<int8_t>(scale);
        for (bool anyAc : {false, true}) {
            Block b = coefficients({{0, 50}, {1, 7}, {9, -4}}, 0);
            const Block before = b;
            dequantizeBlock(ctx.get(), b.data(), 1, anyAc);
            EXPECT_EQ(b, before) << "scale " << scale << " anyAc " << anyAc;
            dequantizeBlock(ctx.get(), b.data(), 2, anyAc);
            EXPECT_EQ(b, before) << "scale " << scale << " anyAc " << anyAc;
        }
    }
}

}  // namespace
