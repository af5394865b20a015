// Every kernel family at every vector level the processor has, whatever
// ZUROZUV_VECTOR says, against the plain form of the same table, on random
// inputs and on the edges that the vector forms treat apart. (The transforms
// are held to their model in idct_test.cpp, through the same table.)
#include "kernels/kernels.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "output/colour_convert.h"
#include "output/output.h"

using namespace zurozuv;  // the library's internal names, which these tests reach

namespace {

const char* const kLevelNames[] = {"none", "sse2", "avx2", "avx512"};

// The tables of the levels above none that the processor has.
std::vector<const Kernels*> vectorTables() {
    std::vector<const Kernels*> tables;
    for (int l = 1; l <= static_cast<int>(processorVectorLevel()); ++l)
        tables.push_back(&kernelsFor(static_cast<VectorLevel>(l)));
    return tables;
}

const Kernels& plain() { return kernelsFor(VectorLevel::none); }

TEST(Kernels, TablesFollowTheLevels) {
    for (int l = 0; l <= static_cast<int>(processorVectorLevel()); ++l) {
        EXPECT_EQ(kernelsFor(static_cast<VectorLevel>(l)).level, static_cast<VectorLevel>(l));
    }
    EXPECT_EQ(&kernels(), &kernelsFor(vectorLevel()));
    EXPECT_EQ(kernelsFor(VectorLevel::avx512).level, processorVectorLevel());
}

// Rows of random pixels, with runs of one colour (which the vector form
// counts eight at a time) and widths around the vector form's steps.
TEST(Kernels, HistogramCountsMatchThePlainForm) {
    std::mt19937 rng(26);
    for (const uint32_t width : {1u, 2u, 9u, 10u, 11u, 17u, 18u, 64u, 333u}) {
        const uint32_t rows = 7;
        const uint32_t stride = (3 * width + 3) & ~3u;
        std::vector<uint8_t> pixels(size_t{stride} * rows);
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(rng());
        for (uint32_t x = 0; x < width && x < 40; ++x) {  // a run of one colour in row 2
            for (int c = 0; c < 3; ++c) pixels[size_t{2} * stride + 3 * x + c] = static_cast<uint8_t>(90 + 50 * c);
        }
        constexpr size_t kCells = 1 << 15;
        std::vector<uint32_t> expected32(2 * kCells), got32(2 * kCells);
        std::vector<uint16_t> expected16(2 * kCells), got16(2 * kCells);
        // A 16-bit counter near its limit stops there in every form.
        expected16[colourCell(90, 140, 190)] = 0xFFFE;
        plain().countRows32(expected32.data(), expected32.data() + kCells, pixels.data(), stride, width, rows);
        plain().countRows16(expected16.data(), expected16.data() + kCells, pixels.data(), stride, width, rows);
        for (const Kernels* k : vectorTables()) {
            SCOPED_TRACE(kLevelNames[static_cast<int>(k->level)]);
            std::fill(got32.begin(), got32.end(), 0);
            std::fill(got16.begin(), got16.end(), 0);
            got16[colourCell(90, 140, 190)] = 0xFFFE;
            k->countRows32(got32.data(), got32.data() + kCells, pixels.data(), stride, width, rows);
            k->countRows16(got16.data(), got16.data() + kCells, pixels.data(), stride, width, rows);
            // The forms may split counts differently between the two tables;
            // their sums are what the histogram keeps.
            for (size_t cell = 0; cell < kCells; ++cell) {
                ASSERT_EQ(got32[cell] + got32[cell + kCells], expected32[cell] + expected32[cell + kCells])
                    << "width " << width << " cell " << cell;
                const auto limit = [](uint32_t n) { return n < 0xFFFF ? n : 0xFFFFu; };
                ASSERT_EQ(limit(uint32_t{got16[cell]} + got16[cell + kCells]),
                          limit(uint32_t{expected16[cell]} + expected16[cell + kCells]))
                    << "width " << width << " cell " << cell;
            }
        }
    }
}

// Palettes of every size, random and with equal entries (ties go to the
// first), over map blocks at the corners and inside the colour cube.
TEST(Kernels, NearestColourSearchMatchesThePlainForm) {
    std::mt19937 rng(2026);
    std::array<uint8_t, 256> red{}, green{}, blue{};
    for (const int entries : {1, 2, 7, 8, 9, 100, 255, 256}) {
        for (int k = 0; k < 256; ++k) {
            red[k] = static_cast<uint8_t>(rng());
            green[k] = static_cast<uint8_t>(rng());
            blue[k] = static_cast<uint8_t>(rng());
        }
        if (entries > 4) {  // two equal entries
            red[3] = red[1];
            green[3] = green[1];
            blue[3] = blue[1];
        }
        const PaletteChannels palette{red.data(), green.data(), blue.data()};
        for (const unsigned block : {0u, 511u, 73u, 300u}) {
            const int red0 = 32 * static_cast<int>(block >> 6) + 4;
            const int green0 = 32 * static_cast<int>((block >> 3) & 7) + 4;
            const int blue0 = 32 * static_cast<int>(block & 7) + 4;
            std::array<int32_t, 256> least{}, greatest{};
            plain().boundEntries(palette, entries, red0, green0, blue0, least.data(), greatest.data());
            std::array<uint8_t, 256> candidates{};
            for (int k = 0; k < entries; ++k) candidates[k] = static_cast<uint8_t>(k);
            std::array<int32_t, 64> distance{}, best{};
            plain().searchCandidates(palette, candidates.data(), entries, red0, green0, blue0, distance.data(),
                                     best.data());
            for (const Kernels* k : vectorTables()) {
                SCOPED_TRACE(kLevelNames[static_cast<int>(k->level)]);
                std::array<int32_t, 256> gotLeast{}, gotGreatest{};
                k->boundEntries(palette, entries, red0, green0, blue0, gotLeast.data(), gotGreatest.data());
                for (int e = 0; e < entries; ++e) {
                    ASSERT_EQ(gotLeast[e], least[e]) << "entries " << entries << " block " << block << " entry " << e;
                    ASSERT_EQ(gotGreatest[e], greatest[e]) << "entries " << entries << " block " << block;
                }
                std::array<int32_t, 64> gotDistance{}, gotBest{};
                gotBest.fill(-1);
                k->searchCandidates(palette, candidates.data(), entries, red0, green0, blue0, gotDistance.data(),
                                    gotBest.data());
                EXPECT_EQ(gotDistance, distance) << "entries " << entries << " block " << block;
                EXPECT_EQ(gotBest, best) << "entries " << entries << " block " << block;
            }
        }
    }
}

// Samples over the whole 16-bit range, with the extremes and the edges of
// the nominal range more often than chance gives them.
int16_t sample(std::mt19937& rng) {
    static const int16_t edges[] = {-32768, -32767, -1000, -300, -129, -128, -127, -1, 0,
                                    1,      126,    127,   128,  255,  256,  383,  32767};
    if (rng() % 4 == 0) return edges[rng() % std::size(edges)];
    if (rng() % 2 == 0) return static_cast<int16_t>(static_cast<int>(rng() % 600) - 300);
    return static_cast<int16_t>(rng());
}

using Block = std::array<int16_t, 64>;

Block randomBlock(std::mt19937& rng) {
    Block b;
    for (auto& v : b) v = sample(rng);
    return b;
}

TEST(Kernels, GreyLevelsMatchGreyLevel) {
    std::mt19937 rng(64);
    constexpr size_t kStride = 40;
    for (int round = 0; round < 200; ++round) {
        std::array<Block, 4> blocks;
        for (auto& b : blocks) b = randomBlock(rng);
        for (const Kernels* k : vectorTables()) {
            if (k->greyLevels == nullptr) continue;
            SCOPED_TRACE(kLevelNames[static_cast<int>(k->level)]);
            for (const int n : {8, 4}) {
                for (int count = 1; count <= 4; ++count) {
                    // Rows stored bottom first: row i at top - i * stride.
                    std::vector<uint8_t> got(kStride * 8, 0xEE), want(kStride * 8, 0xEE);
                    uint8_t* top = got.data() + kStride * 7;
                    const Block before = blocks[0];
                    if (count == 1) {
                        k->greyLevels(blocks[0].data(), n, top, kStride);
                    } else {
                        k->greyLevelsRow(blocks[0].data(), count, n, top, kStride);
                    }
                    EXPECT_EQ(blocks[0], before) << "the block keeps its samples";
                    for (int b = 0; b < count; ++b)
                        for (int i = 0; i < n; ++i)
                            for (int j = 0; j < n; ++j)
                                want[kStride * (7 - i) + n * b + j] = greyLevel(blocks[b][8 * i + j]);
                    ASSERT_EQ(got, want) << "n " << n << " count " << count;
                }
            }
        }
    }
}

// The triple of luma y under chroma (cb, cr), as the output computes it
// pixel by pixel.
std::array<uint8_t, 3> bgr(int y, int cb, int cr) {
    std::array<uint8_t, 3> t;
    storeBgr(t.data(), y, chromaTerms(cb, cr));
    return t;
}

std::array<uint8_t, 3> at(const uint8_t* p) { return {p[0], p[1], p[2]}; }

TEST(Kernels, ColourConversionMatchesStoreBgr) {
    std::mt19937 rng(192);
    for (int round = 0; round < 300; ++round) {
        // Luma blocks, then cb and cr.
        std::array<Block, 6> in;
        for (auto& b : in) b = randomBlock(rng);
        const int16_t* cb = in[4].data();
        const int16_t* cr = in[5].data();
        for (const Kernels* k : vectorTables()) {
            if (k->convertPair == nullptr) continue;
            SCOPED_TRACE(kLevelNames[static_cast<int>(k->level)]);
            std::array<std::array<uint8_t, 24>, 8> left{}, right{};
            uint8_t* leftRows[8];
            uint8_t* rightRows[8];
            for (int i = 0; i < 8; ++i) {
                leftRows[i] = left[i].data();
                rightRows[i] = right[i].data();
            }
            for (const bool perTwoRows : {false, true}) {
                k->convertPair(in[0].data(), in[1].data(), cb, cr, perTwoRows, leftRows, rightRows);
                for (int i = 0; i < 8; ++i) {
                    const int c = 8 * (perTwoRows ? i / 2 : i);
                    for (int p = 0; p < 16; ++p) {
                        const int y = p < 8 ? in[0][8 * i + p] : in[1][8 * i + p - 8];
                        const uint8_t* got = p < 8 ? left[i].data() + 3 * p : right[i].data() + 3 * (p - 8);
                        ASSERT_EQ(at(got), bgr(y, cb[c + p / 2], cr[c + p / 2])) << "pair row " << i << " pixel " << p;
                    }
                }
            }

            k->convertSingle(in[0].data(), cb, cr, leftRows);
            for (int i = 0; i < 8; ++i)
                for (int j = 0; j < 8; ++j)
                    ASSERT_EQ(at(left[i].data() + 3 * j), bgr(in[0][8 * i + j], cb[8 * i + j], cr[8 * i + j]))
                        << "single row " << i << " pixel " << j;

            std::array<std::array<uint8_t, 12>, 4> four{};
            uint8_t* const rows[4] = {four[0].data(), four[1].data(), four[2].data(), four[3].data()};
            k->convertHalfSingle(in[0].data(), cb, cr, rows);
            for (int r = 0; r < 4; ++r)
                for (int j = 0; j < 4; ++j)
                    ASSERT_EQ(at(rows[r] + 3 * j), bgr(in[0][8 * r + j], cb[8 * r + j], cr[8 * r + j]))
                        << "half single row " << r << " pixel " << j;

            // Upper chroma row 0, lower row 1; targets: left upper, right
            // upper, left lower, right lower.
            k->convertHalfPair(in[0].data(), in[1].data(), cb, cr, cb + 8, cr + 8, rows);
            for (int q = 0; q < 4; ++q) {
                const Block& luma = in[q & 1];
                const int lower = q >> 1;
                for (int p = 0; p < 4; ++p) {
                    const int c = 8 * lower + 2 * (q & 1) + p / 2;
                    ASSERT_EQ(at(rows[q] + 3 * p), bgr(luma[8 * lower + p], cb[c], cr[c]))
                        << "half pair " << q << " pixel " << p;
                }
            }

            const int16_t* const luma[4] = {in[0].data(), in[1].data(), in[2].data(), in[3].data()};
            k->convertQuarterSquare(luma, cb, cr, rows);
            for (int r = 0; r < 4; ++r) {
                const int h = r / 2, j = r % 2;
                for (int p = 0; p < 4; ++p) {
                    const int16_t y = luma[2 * h + p / 2][8 * j + p % 2];
                    const int c = 8 * h + p / 2;
                    ASSERT_EQ(at(rows[r] + 3 * p), bgr(y, cb[c], cr[c])) << "quarter row " << r << " pixel " << p;
                }
            }
        }
    }
}

}  // namespace
