// The dithered mapping maps several rows at once and on several threads, but
// its result is defined by a sweep in stored order, one pixel after the
// other, during which the nearest-colour searches overwrite the colour map.
// These tests hold the mapping to a plain copy of that sweep, kept here, on
// real photographs at every size, on the corpus, and on pictures made to
// start many searches late, with colour maps whose searches change many
// box-set cells; at one, two and eight threads. They also check that the
// progress reports and an abort at any of them are those of one thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "api/entry.h"
#include "parse/parse.h"
#include "quantize/quantize.h"
#include "quantize/quantize_internal.h"
#include "stream/stream.h"
#include "test_support.h"

namespace {

constexpr uint32_t kThreadCounts[] = {1, 2, 8};

// ---------------------------------------------------------------- the sweep in stored order

struct Palette {
    uint8_t red[256], green[256], blue[256];
    int count;
};

Palette paletteOf(const DecodeContext& ctx) {
    Palette p{};
    std::memcpy(p.red, ctx.paletteRed.data(), 256);
    std::memcpy(p.green, ctx.paletteGreen.data(), 256);
    std::memcpy(p.blue, ctx.paletteBlue.data(), 256);
    p.count = ctx.boxCount;
    return p;
}

// Fills the cell's 4 x 4 x 4 map block with the entries nearest to each
// cell's centre, ties to the lowest index, by looking at every entry.
void searchByHand(const Palette& p, std::vector<uint8_t>& map, uint16_t cell) {
    const int r0 = (cell >> 10) & ~3, g0 = (cell >> 5) & 31 & ~3, b0 = cell & 31 & ~3;
    for (int r = r0; r < r0 + 4; ++r) {
        for (int g = g0; g < g0 + 4; ++g) {
            for (int b = b0; b < b0 + 4; ++b) {
                int best = 0;
                int32_t bestDistance = std::numeric_limits<int32_t>::max();
                for (int k = 0; k < p.count; ++k) {
                    const int dr = p.red[k] - (8 * r + 4), dg = p.green[k] - (8 * g + 4), db = p.blue[k] - (8 * b + 4);
                    const int32_t d = dr * dr + dg * dg + db * db;
                    if (d < bestDistance) {
                        bestDistance = d;
                        best = k;
                    }
                }
                map[static_cast<size_t>(r << 10 | g << 5 | b)] = static_cast<uint8_t>(best + 1);
            }
        }
    }
}

struct SweepFacts {
    uint32_t searches = 0;
    uint32_t lastSearchRow = 0;
    uint32_t changedCells = 0;  // box-set cells a search gave another value
};

// The 8-bit block the mapping must leave: every pixel in stored order, each
// search changing the map for the pixels after it.
std::vector<uint8_t> sweepInStoredOrder(std::vector<uint8_t> dib, std::vector<uint8_t> map, const Palette& p,
                                        SweepFacts& facts) {
    const uint32_t width = dibWidth(dib.data()), height = dibHeight(dib.data());
    const uint32_t stride24 = dibRowBytes(width, 24), stride8 = dibRowBytes(width, 8);
    std::vector<int> errors(3 * size_t{width}, 0);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* in = dib.data() + kQuantizePixelOffset + size_t{y} * stride24;
        uint8_t* out = dib.data() + kQuantizePixelOffset + size_t{y} * stride8;
        int carried[3] = {0, 0, 0};  // red, green, blue
        for (uint32_t x = 0; x < width; ++x) {
            int* e = &errors[3 * size_t{x}];
            const int red = std::clamp(in[3 * x + 2] + carried[0] + e[0], 0, 255);
            const int green = std::clamp(in[3 * x + 1] + carried[1] + e[1], 0, 255);
            const int blue = std::clamp(in[3 * x] + carried[2] + e[2], 0, 255);
            const uint16_t cell = colourCell(red, green, blue);
            if (map[cell] == 0) {
                const std::vector<uint8_t> before = map;
                searchByHand(p, map, cell);
                for (size_t c = 0; c < map.size(); ++c) facts.changedCells += before[c] != 0 && before[c] != map[c];
                ++facts.searches;
                facts.lastSearchRow = y;
            }
            const int k = (map[cell] - 1) & 0xFF;
            out[x] = static_cast<uint8_t>(k);
            carried[0] = e[0] = (red - p.red[k]) >> 1;
            carried[1] = e[1] = (green - p.green[k]) >> 1;
            carried[2] = e[2] = (blue - p.blue[k]) >> 1;
        }
        std::memset(out + width, 0, stride8 - width);
    }
    dibWrite16(dib.data() + 14, 8);
    dibWrite32(dib.data() + 20, height * stride8);
    dib.resize(kQuantizePixelOffset + size_t{height} * stride8);
    return dib;
}

// ---------------------------------------------------------------- pictures

// A 24-bit intermediate as the output set-up leaves it.
std::vector<uint8_t> makeIntermediate(uint16_t width, uint16_t height,
                                      const std::function<void(uint32_t x, uint32_t y, uint8_t* bgr)>& pixel) {
    const uint32_t stride24 = dibRowBytes(width, 24);
    std::vector<uint8_t> dib(kQuantizePixelOffset + size_t{stride24} * height, 0);
    dibWrite32(dib.data(), 40);
    dibWrite32(dib.data() + 4, width);
    dibWrite32(dib.data() + 8, height);
    dibWrite16(dib.data() + 12, 1);
    dibWrite16(dib.data() + 14, 24);
    dibWrite32(dib.data() + 20, stride24 * height);
    dibWrite32(dib.data() + 32, 256);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = dib.data() + kQuantizePixelOffset + size_t{y} * stride24;
        for (uint32_t x = 0; x < width; ++x) pixel(x, y, row + 3 * x);
        std::memset(row + 3 * width, 0xA5, stride24 - 3 * width);
    }
    return dib;
}

// The 24-bit intermediate the decoder makes of a file at 1 / 2^scaleShift,
// or empty when the file does not decode.
std::vector<uint8_t> decodeIntermediate(const std::string& path, int8_t scaleShift) {
    std::vector<uint8_t> bytes;
    CallScope scope;
    DecodeContext* ctx = newContext();
    if (ctx == nullptr) return bytes;
    ctx->bitsPerPixel = 8;
    ctx->quantize = true;
    ctx->scaleShift = scaleShift;
    if (openInput(ctx, path.c_str(), 0, 0) == 0) {
        if (allocInputBuffer(ctx) == 0) {
            startInput(ctx);
            if (decodeDriver(ctx) == 0 && ctx->hBitmap != 0) {
                bytes = test::fromGlobal(ctx->hBitmap);
                if (bytes.size() < 16 || (bytes[14] | bytes[15] << 8) != 24) bytes.clear();  // grey
            }
        }
        closeInput(ctx);
    }
    if (ctx->hBitmap != 0) {
        while (GlobalUnlock(ctx->hBitmap) != 0) {
        }
        GlobalFree(ctx->hBitmap);
        ctx->hBitmap = 0;
    }
    endOfCallCleanup(ctx);
    freeContext(ctx);
    return bytes;
}

// ---------------------------------------------------------------- running the library

std::vector<test::StatusCall> calls;
size_t abortAt = 0;

uint16_t record(uint16_t kind, uint16_t code, uintptr_t value) {
    test::StatusCall call{kind, code, static_cast<uint32_t>(value), {}};
    if (kind == ZSTATUS_ERROR) call.message = reinterpret_cast<const char*>(value);
    calls.push_back(call);
    return kind != ZSTATUS_ERROR && calls.size() == abortAt ? 1 : 0;
}

// A palette and colour map set by hand instead of the boxes'.
struct HandMap {
    Palette palette;
    std::vector<uint8_t> map;
};

struct Outcome {
    int status = 0;           // of buildPalette, then of ditherToPalette
    std::vector<uint8_t> out;  // the bitmap block afterwards
    std::vector<uint8_t> map;  // the colour map the mapping started from
    std::vector<uint8_t> dib;  // the bitmap block the mapping started from
    Palette palette{};
    std::vector<test::StatusCall> calls;
    bool errorRowHeld = false, mapHeld = false;
};

class ThreadLimit {
public:
    explicit ThreadLimit(uint32_t threads) : previous_(ZAT_SETLIMIT(ZLIMIT_THREADS, threads)) {}
    ~ThreadLimit() { ZAT_SETLIMIT(ZLIMIT_THREADS, previous_); }
    ThreadLimit(const ThreadLimit&) = delete;
    ThreadLimit& operator=(const ThreadLimit&) = delete;

private:
    uint32_t previous_;
};

Outcome reduce(const std::vector<uint8_t>& dib24, uint32_t threads, const HandMap* hand = nullptr, bool status = false,
               size_t abortAtCall = 0) {
    ThreadLimit limit(threads);
    Outcome o;
    calls.clear();
    abortAt = abortAtCall;
    auto ctx = std::make_unique<DecodeContext>();
    ctx->hBitmap = test::toGlobal(dib24);
    ctx->hHistogram = GlobalAlloc(ZGMEM_MOVEABLE | ZGMEM_ZEROINIT, 65536);
    ctx->width = dibWidth(dib24.data());
    ctx->height = dibHeight(dib24.data());
    ctx->stride24 = dibRowBytes(ctx->width, 24);
    ctx->stride8 = dibRowBytes(ctx->width, 8);
    ctx->bitsPerPixel = 8;
    ctx->quantize = true;
    if (status) {
        ctx->statusProc = record;
        ctx->tagBits = 0x1200;
    }
    if (hand != nullptr) {
        ctx->boxCount = static_cast<int16_t>(hand->palette.count);
        std::memcpy(ctx->paletteRed.data(), hand->palette.red, 256);
        std::memcpy(ctx->paletteGreen.data(), hand->palette.green, 256);
        std::memcpy(ctx->paletteBlue.data(), hand->palette.blue, 256);
        GlobalFree(ctx->hHistogram);
        ctx->hHistogram = 0;
        ctx->hColourMap = test::toGlobal(hand->map);
    } else {
        o.status = buildPalette(ctx.get(), 255);
    }
    if (o.status == 0) {
        o.map = test::fromGlobal(ctx->hColourMap);
        o.dib = test::fromGlobal(ctx->hBitmap);
        o.palette = paletteOf(*ctx);
        o.status = ditherToPalette(ctx.get());
    }
    o.out = test::fromGlobal(ctx->hBitmap);
    o.errorRowHeld = ctx->hErrorRow != nullptr;
    o.mapHeld = ctx->hColourMap != 0;
    o.calls = calls;
    for (ZHANDLE* h : {&ctx->hBitmap, &ctx->hHistogram, &ctx->hColourMap}) {
        if (*h == 0) continue;
        EXPECT_EQ(platform::lockCount(*h), 0u);
        GlobalFree(*h);
    }
    if (ctx->hErrorRow != nullptr) LocalFree(ctx->hErrorRow);
    return o;
}

size_t firstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return i;
    }
    return n;
}

// Maps the picture at every thread count and holds each result to the sweep
// in stored order over the same palette and map.
// A small picture is mapped one pixel after the other unless the faster
// sweep is asked for: both ways are held to it.
SweepFacts expectStoredOrder(const std::vector<uint8_t>& dib24, const HandMap* hand = nullptr) {
    SweepFacts facts;
    std::vector<uint8_t> want;
    const bool small = uint64_t{dibWidth(dib24.data())} * dibHeight(dib24.data()) < (uint64_t{1} << 16);
    for (const uint64_t sweepFrom : {uint64_t{0}, uint64_t{1}}) {
        if (sweepFrom != 0 && !small) continue;
        SCOPED_TRACE(sweepFrom != 0 ? "the faster sweep" : "the default way");
        ditherTestSettings().sweepFromPixels = sweepFrom;
        for (const uint32_t threads : kThreadCounts) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            const Outcome o = reduce(dib24, threads, hand);
            EXPECT_EQ(o.status, 0);
            if (want.empty()) want = sweepInStoredOrder(o.dib, o.map, o.palette, facts);
            EXPECT_EQ(o.out.size(), want.size());
            const size_t at = firstDifference(o.out, want);
            EXPECT_EQ(at, want.size()) << "first difference at byte " << at;
        }
    }
    ditherTestSettings().sweepFromPixels = 0;
    return facts;
}

// A palette of random entries and a colour map in which each cell is
// uncovered with the given share, else set to a random entry: nearly every
// search then replaces box-set values.
HandMap randomHandMap(uint32_t seed, int entries, double uncoveredShare) {
    std::mt19937 random(seed);
    HandMap hand{};
    hand.palette.count = entries;
    for (int k = 0; k < entries; ++k) {
        hand.palette.red[k] = static_cast<uint8_t>(random());
        hand.palette.green[k] = static_cast<uint8_t>(random());
        hand.palette.blue[k] = static_cast<uint8_t>(random());
    }
    std::uniform_real_distribution<double> share(0.0, 1.0);
    hand.map.resize(kColourMapBytes);
    for (uint8_t& v : hand.map) v = share(random) < uncoveredShare ? 0 : static_cast<uint8_t>(1 + random() % entries);
    return hand;
}

// Colours that drift through the colour cube from bottom to top, with noise,
// so that rows far up still meet blocks no row below them met.
std::vector<uint8_t> driftingPicture(uint16_t width, uint16_t height, uint32_t seed, int noise) {
    std::mt19937 random(seed);
    std::vector<uint8_t> noiseTable(4096);
    for (uint8_t& v : noiseTable) v = static_cast<uint8_t>(random() % (2 * noise + 1));
    return makeIntermediate(width, height, [&](uint32_t x, uint32_t y, uint8_t* bgr) {
        const double t = static_cast<double>(y) / height;
        const uint32_t n = (x * 7919u + y * 104729u) & 4095u;
        auto channel = [&](double base, uint32_t salt) {
            const int v = static_cast<int>(base) + noiseTable[(n + salt) & 4095u] - noise;
            return static_cast<uint8_t>(std::clamp(v, 0, 255));
        };
        bgr[0] = channel(255.0 * t, 17);
        bgr[1] = channel(127.5 + 127.5 * std::sin(6.3 * t + x * 0.002), 1031);
        bgr[2] = channel(255.0 * (1.0 - t) * (0.5 + 0.5 * std::cos(x * 0.001)), 2053);
    });
}

// ---------------------------------------------------------------- tests

struct SyntheticCase {
    const char* name;
    uint16_t width, height;
    uint32_t seed;
    double uncoveredShare;  // < 0: the boxes' own palette and map
    int noise;
};

void PrintTo(const SyntheticCase& c, std::ostream* os) { *os << c.name; }

class StoredOrderTest : public ::testing::TestWithParam<SyntheticCase> {};

TEST_P(StoredOrderTest, MappingEqualsTheSweepInStoredOrder) {
    const SyntheticCase& c = GetParam();
    const std::vector<uint8_t> dib = driftingPicture(c.width, c.height, c.seed, c.noise);
    if (c.uncoveredShare < 0) {
        expectStoredOrder(dib);
        return;
    }
    const HandMap hand = randomHandMap(c.seed, 200, c.uncoveredShare);
    const SweepFacts facts = expectStoredOrder(dib, &hand);
    // The picture must show the fault it is for: searches late in the
    // picture that change what box-set cells give.
    EXPECT_GE(facts.searches, 100u);
    EXPECT_GE(facts.lastSearchRow, c.height / 2u);
    EXPECT_GE(facts.changedCells, 1000u);
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, StoredOrderTest,
    ::testing::Values(
        // A megapixel and more: mapped on several threads.
        SyntheticCase{"wide_many_searches", 1100, 1000, 1, 0.4, 40}, SyntheticCase{"few_uncovered", 1024, 1024, 2, 0.05, 60},
        SyntheticCase{"mostly_uncovered", 1030, 1030, 3, 0.9, 20}, SyntheticCase{"short_and_wide", 20000, 60, 4, 0.4, 50},
        SyntheticCase{"boxes_noisy", 1200, 1000, 5, -1.0, 90},
        // Small: one thread, several rows at once.
        SyntheticCase{"one_column", 1, 700, 6, 0.4, 100}, SyntheticCase{"three_columns", 3, 500, 7, 0.4, 100},
        SyntheticCase{"odd_size", 333, 257, 8, 0.5, 60}, SyntheticCase{"boxes_small", 301, 199, 9, -1.0, 90}),
    [](const ::testing::TestParamInfo<SyntheticCase>& param) { return std::string(param.param.name); });

TEST(StoredOrderPhotos, EveryColourPhotographAtEverySize) {
    const std::string dir = test::sharedDir();
    if (dir.empty() || !std::filesystem::exists(dir + "/bench")) GTEST_SKIP() << "no benchmark photographs";
    int mapped = 0;
    for (const char* file : {"big420.jpg", "big422.jpg", "big444.jpg", "big420rst.jpg"}) {
        for (int8_t shift = 0; shift <= 3; ++shift) {
            SCOPED_TRACE(std::string(file) + " at 1/" + std::to_string(1 << shift));
            const std::vector<uint8_t> dib = decodeIntermediate(dir + "/bench/" + file, shift);
            if (dib.empty()) continue;
            expectStoredOrder(dib);
            ++mapped;
        }
    }
    if (mapped == 0) GTEST_SKIP() << "no colour photograph decoded";
}

TEST(StoredOrderPhotos, EveryCorpusFile) {
    const std::string dir = test::sharedDir();
    if (dir.empty()) GTEST_SKIP() << "no corpus";
    int mapped = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir + "/corpus")) {
        if (entry.path().extension() != ".jpg") continue;
        for (int8_t shift : {int8_t{0}, int8_t{1}}) {
            SCOPED_TRACE(entry.path().filename().string() + " at 1/" + std::to_string(1 << shift));
            const std::vector<uint8_t> dib = decodeIntermediate(entry.path().string(), shift);
            if (dib.empty()) continue;
            expectStoredOrder(dib);
            ++mapped;
        }
    }
    EXPECT_GT(mapped, 0);
}

// Progress and aborts: the calls of every thread count are those of one
// thread, and an abort at any of them ends the call as it ends at one thread.
TEST(StoredOrderStatus, ReportsAndAbortsAreThoseOfOneThread) {
    const std::vector<uint8_t> dib = driftingPicture(1100, 1000, 11, 40);
    const HandMap hand = randomHandMap(11, 200, 0.4);
    for (const HandMap* h : {static_cast<const HandMap*>(nullptr), &hand}) {
        SCOPED_TRACE(h == nullptr ? "boxes' map" : "map by hand");
        const Outcome one = reduce(dib, 1, h, true);
        ASSERT_EQ(one.status, 0);
        size_t reports = 0;
        for (const auto& call : one.calls) reports += call.kind == ZSTATUS_PROGRESS;
        ASSERT_GT(reports, 10u);
        for (const uint32_t threads : {2u, 8u}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            const Outcome many = reduce(dib, threads, h, true);
            EXPECT_EQ(many.calls, one.calls);
            EXPECT_EQ(many.out, one.out);
        }
        for (size_t at = 1; at <= one.calls.size(); ++at) {
            SCOPED_TRACE("abort at call " + std::to_string(at));
            const uint32_t globals = platform::liveGlobalBlocks(), locals = platform::liveLocalBlocks();
            const Outcome stopped1 = reduce(dib, 1, h, true, at);
            const Outcome stopped8 = reduce(dib, 8, h, true, at);
            EXPECT_EQ(platform::liveGlobalBlocks(), globals);
            EXPECT_EQ(platform::liveLocalBlocks(), locals);
            EXPECT_EQ(stopped1.status, -1);
            EXPECT_EQ(stopped8.status, stopped1.status);
            EXPECT_EQ(stopped8.calls, stopped1.calls);
            EXPECT_EQ(stopped8.errorRowHeld, stopped1.errorRowHeld);
            EXPECT_EQ(stopped8.mapHeld, stopped1.mapHeld);
            EXPECT_EQ(stopped8.out, stopped1.out);
            EXPECT_EQ(stopped8.out[14], 24);  // the header changes only after the sweep
        }
    }
}

// The histogram is counted eight pixels at a time where the vector paths
// allow, in bands on several threads: every pixel must be counted once, the
// row padding never, and a counter must stop at 65535.
TEST(Histogram, CountsEveryPixelOnceAndStopsAt65535) {
    for (const uint16_t width : {1, 2, 7, 8, 9, 10, 11, 17, 18, 33, 40, 41, 1000}) {
        for (const uint16_t height : {1, 3, 70}) {
            std::mt19937 random(width * 131u + height);
            // Runs of one colour, as photographs have, between random pixels.
            uint8_t run[3] = {};
            const auto dib = makeIntermediate(width, height, [&](uint32_t, uint32_t, uint8_t* bgr) {
                if (random() % 4 != 0) {
                    for (uint8_t& c : run) c = static_cast<uint8_t>(random());
                }
                std::memcpy(bgr, run, 3);
            });
            std::vector<uint32_t> expected(kCellCount, 0);
            const uint32_t stride = dibRowBytes(width, 24);
            for (uint32_t y = 0; y < height; ++y) {
                const uint8_t* row = dib.data() + kQuantizePixelOffset + size_t{y} * stride;
                for (uint32_t x = 0; x < width; ++x) ++expected[colourCell(row[3 * x + 2], row[3 * x + 1], row[3 * x])];
            }
            for (const uint32_t threads : kThreadCounts) {
                SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + " on " + std::to_string(threads));
                std::vector<uint16_t> histogram(kCellCount, 0);
                for (uint32_t cell = 0; cell < kCellCount; cell += 97) histogram[cell] = 65530;
                ASSERT_TRUE(countColours(histogram.data(), dib.data(), threads));
                for (uint32_t cell = 0; cell < kCellCount; ++cell) {
                    const uint32_t start = cell % 97 == 0 ? 65530u : 0u;
                    ASSERT_EQ(histogram[cell], std::min<uint32_t>(start + expected[cell], 65535u)) << "cell " << cell;
                }
            }
        }
    }
}

// A small picture of one colour fills each of the two counters it is
// counted in well past 65535 on its own; a large one takes the 32-bit path.
TEST(Histogram, OneColourPastTheLimitInBothCounterWidths) {
    for (const uint16_t side : {400, 1100}) {
        const auto dib = makeIntermediate(side, side, [](uint32_t x, uint32_t, uint8_t* bgr) {
            const uint8_t value = x == 0 ? 0 : 200;
            std::memset(bgr, value, 3);
        });
        for (const uint32_t threads : kThreadCounts) {
            SCOPED_TRACE(std::to_string(side) + " on " + std::to_string(threads));
            std::vector<uint16_t> histogram(kCellCount, 0);
            ASSERT_TRUE(countColours(histogram.data(), dib.data(), threads));
            EXPECT_EQ(histogram[colourCell(200, 200, 200)], 65535u);
            EXPECT_EQ(histogram[colourCell(0, 0, 0)], side);
        }
    }
}

}  // namespace
