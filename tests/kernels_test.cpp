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

}  // namespace
