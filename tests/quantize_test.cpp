// Tests of the colour reduction. Each test builds a 24-bit intermediate
// bitmap by hand, as the output set-up leaves it (header, 256-entry colour
// table, bottom-up rows with junk in the row padding, the zero-filled 64 KB
// histogram), and runs the palette choice and the dithered mapping on it;
// the mapping tests may set a palette and colour map by hand instead, so
// that every index they expect follows from a few lines of arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/testing.h"
#include "quantize/quantize.h"
#include "quantize/quantize_internal.h"

using namespace zurozuv;  // the library's internal names, which these tests reach

namespace {

// Both comparisons go member by member, red first, then green, then blue. Equality serves the
// palette checks; the ordering is there because std::multiset<Rgb> needs one.
struct Rgb {
    uint8_t r, g, b;
    friend bool operator==(const Rgb&, const Rgb&) = default;
    friend auto operator<=>(const Rgb&, const Rgb&) = default;
};

std::string show(const Rgb& c) {
    char text[32];
    std::snprintf(text, sizeof text, "(%d,%d,%d)", c.r, c.g, c.b);
    return text;
}

uint8_t byteOf(int v) { return static_cast<uint8_t>(v); }
// A cell packs five bits per channel as r << 10 | g << 5 | b, and each step of a channel covers
// eight values, so the centre is 8 * v + 4. The pixel (200, 100, 50) lies in steps 25, 12 and 6
// and gets the centre (204, 100, 52). Red is not masked, so the cell must be below 32768.
Rgb centreOf(uint16_t cell) {
    return {byteOf(8 * (cell >> 10) + 4), byteOf(8 * ((cell >> 5) & 31) + 4), byteOf(8 * (cell & 31) + 4)};
}
uint16_t cellOf(const Rgb& c) { return colourCell(c.r, c.g, c.b); }

constexpr uint16_t kTag = 0x1200;  // tag bits that every status code must carry
// Any non-zero value would do: the 8-bit result must have zero padding, so junk that survives in a
// row shows up in expectWellFormed.
constexpr uint8_t kRowJunk = 0xA5;

struct StatusCall {
    uint16_t kind;
    uint16_t code;
    uintptr_t value;
    std::string message;
};
// The callback is a plain function without a user pointer, so its record has to live at file
// scope. SetUp clears it; a test that runs the library several times and looks at the calls must
// clear it in between.
std::vector<StatusCall> statusCalls;
size_t abortAtCall = 0;  // the status call (1-based) that answers "stop"

// For an error the value is the address of a C string, copied here into the record. The answer is
// "stop" when the call just stored is number abortAtCall; as the count is at least 1 by then, an
// abortAtCall of 0 lets the run finish. Error reports are counted too but are answered with 0.
uint16_t ZUROZUV_CALLBACK recordStatus(uint16_t kind, uint16_t code, uintptr_t value) {
    StatusCall call{kind, code, value, {}};
    if (kind == ZSTATUS_ERROR) call.message = reinterpret_cast<const char*>(value);
    statusCalls.push_back(call);
    return kind != ZSTATUS_ERROR && statusCalls.size() == abortAtCall ? 1 : 0;
}

// Returns a copy and drops its own lock again, so the lockCount checks in the tests still see just
// the locks the library left behind. The handle must be a live block.
std::vector<uint8_t> blockBytes(ZHANDLE h) {
    const auto* p = static_cast<const uint8_t*>(GlobalLock(h));
    std::vector<uint8_t> bytes(p, p + GlobalSize(h));
    GlobalUnlock(h);
    return bytes;
}

// The returned 8-bit bitmap, taken apart.
struct Result {
    std::vector<uint8_t> bytes;
    uint16_t width() const { return dibWidth(bytes.data()); }
    uint16_t height() const { return dibHeight(bytes.data()); }
    uint16_t bitCount() const { return static_cast<uint16_t>(bytes[14] | bytes[15] << 8); }
    uint32_t sizeImage() const { return dibRead32(bytes.data() + 20); }
    uint32_t stride() const { return dibRowBytes(width(), 8); }
    // The colour table follows the 40-byte header, four bytes an entry in the order blue, green,
    // red, zero.
    const uint8_t* quad(int i) const { return bytes.data() + 40 + 4 * i; }
    // Row 0 is the bottom of the picture. x may run past the width up to the stride, which is how
    // the padding bytes are read.
    uint8_t index(int x, int y) const { return bytes[kQuantizePixelOffset + y * stride() + x]; }
};

// Gives each test a fresh context and proves at the end that no block was lost. A test first calls
// loadImage, then either buildPalette or loadPalette, then ditherToPalette, since the mapping
// needs the palette and colour map that the step before leaves in the context.
class QuantizeTest : public ::testing::Test {
protected:
    // The block counts are taken before the test allocates anything, so that TearDown can demand
    // exactly the same numbers. The failure setting and the status record outlive a fixture and
    // are therefore reset for each test.
    void SetUp() override {
        platform::failAllocationAt(0);
        globalsBefore = platform::liveGlobalBlocks();
        localsBefore = platform::liveLocalBlocks();
        statusCalls.clear();
        abortAtCall = 0;
        ctx = std::make_unique<DecodeContext>();
    }

    // The order matters: whatever the context still holds is freed first, and the counts are
    // compared afterwards. A block that the library allocated but no longer keeps in the context
    // then shows as a difference.
    void TearDown() override {
        platform::failAllocationAt(0);
        freeEverything();
        EXPECT_EQ(platform::liveGlobalBlocks(), globalsBefore);
        EXPECT_EQ(platform::liveLocalBlocks(), localsBefore);
    }

    // What the entry point's clean-up does after a failure.
    void freeEverything() {
        // The handles are set to zero after the free, so a second call finds nothing left to
        // release.
        for (ZHANDLE* h : {&ctx->hBitmap, &ctx->hHistogram, &ctx->hColourMap}) {
            if (*h == 0) continue;
            // GlobalUnlock returns non-zero while locks remain, so this loop takes the count down
            // to zero before the block is freed, even when a failed assertion left a lock in
            // place.
            while (GlobalUnlock(*h) != 0) {
            }
            GlobalFree(*h);
            *h = 0;
        }
        // The error row is a local block, not a global one, so it needs LocalFree and cannot join
        // the loop above.
        if (ctx->hErrorRow != nullptr) {
            LocalFree(ctx->hErrorRow);
            ctx->hErrorRow = nullptr;
        }
    }

    // colour(x, y) gives the pixel of column x in stored row y (0 = bottom).
    void loadImage(uint16_t w, uint16_t h, const std::function<Rgb(int, int)>& colour) {
        // Rows are padded to a multiple of four bytes: five pixels take 15 bytes and a stride of
        // 16, which leaves one junk byte per row.
        const uint32_t stride24 = dibRowBytes(w, 24);
        const uint32_t sizeImage = stride24 * h;
        ctx->hBitmap = GlobalAlloc(ZGMEM_MOVEABLE, kQuantizePixelOffset + sizeImage);
        ASSERT_NE(ctx->hBitmap, ZHANDLE{});
        auto* dib = static_cast<uint8_t*>(GlobalLock(ctx->hBitmap));
        // The offsets are those of a BITMAPINFOHEADER: its size, width, height, planes, bit count,
        // image size and number of colours. The positive height is what makes stored row 0 the
        // bottom row.
        dibWrite32(dib, 40);
        dibWrite32(dib + 4, w);
        dibWrite32(dib + 8, h);
        dibWrite16(dib + 12, 1);
        dibWrite16(dib + 14, 24);
        dibWrite32(dib + 20, sizeImage);
        dibWrite32(dib + 32, 256);
        for (int y = 0; y < h; ++y) {
            uint8_t* row = dib + kQuantizePixelOffset + y * stride24;
            for (int x = 0; x < w; ++x) {
                const Rgb c = colour(x, y);
                // A 24-bit bitmap stores blue first, so the channels are written in reverse order.
                row[3 * x] = c.b;
                row[3 * x + 1] = c.g;
                row[3 * x + 2] = c.r;
            }
            std::memset(row + 3 * w, kRowJunk, stride24 - 3 * w);
        }
        GlobalUnlock(ctx->hBitmap);
        // 65536 bytes hold one 16-bit counter for each of the 32768 cells. They must start at
        // zero, because counting adds to what a counter already holds.
        ctx->hHistogram = GlobalAlloc(ZGMEM_MOVEABLE | ZGMEM_ZEROINIT, 65536);
        ASSERT_NE(ctx->hHistogram, ZHANDLE{});
        // The context carries its own copy of the dimensions and strides, which must agree with
        // the header written above.
        ctx->width = w;
        ctx->height = h;
        ctx->stride24 = stride24;
        ctx->stride8 = dibRowBytes(w, 8);
        ctx->bitsPerPixel = 8;
        ctx->quantize = true;
    }

    // The vector is read as y * w + x, so it must hold at least w * h pixels, bottom row first.
    void loadImage(uint16_t w, uint16_t h, const std::vector<Rgb>& pixels) {  // stored order
        loadImage(w, h, [&](int x, int y) { return pixels[static_cast<size_t>(y * w + x)]; });
    }

    // A palette and colour map in place of buildPalette's.
    void loadPalette(const std::vector<Rgb>& entries, const std::function<uint8_t(uint16_t)>& mapValue) {
        // Leaves the context as buildPalette would: palette and box count set, colour table
        // filled, histogram gone, colour map in place. The map holds entry + 1, and 0 marks a cell
        // that still needs a search, so mapValue must return 0 to entries.size().
        ctx->boxCount = static_cast<int16_t>(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            ctx->paletteRed[i] = entries[i].r;
            ctx->paletteGreen[i] = entries[i].g;
            ctx->paletteBlue[i] = entries[i].b;
        }
        // The nearest-colour tests load a palette without any picture, and then there is no colour
        // table to fill.
        if (ctx->hBitmap != 0) {
            auto* dib = static_cast<uint8_t*>(GlobalLock(ctx->hBitmap));
            for (size_t i = 0; i < entries.size(); ++i) {
                uint8_t* q = dib + 40 + 4 * i;
                q[0] = entries[i].b;
                q[1] = entries[i].g;
                q[2] = entries[i].r;
            }
            GlobalUnlock(ctx->hBitmap);
        }
        if (ctx->hHistogram != 0) GlobalFree(ctx->hHistogram);
        ctx->hHistogram = 0;
        // A test may load several palettes into one context; without this free each further call
        // would lose the map before it.
        if (ctx->hColourMap != 0) GlobalFree(ctx->hColourMap);
        ctx->hColourMap = GlobalAlloc(ZGMEM_MOVEABLE | ZGMEM_ZEROINIT, kColourMapBytes);
        auto* map = static_cast<uint8_t*>(GlobalLock(ctx->hColourMap));
        for (uint32_t cell = 0; cell < kCellCount; ++cell) map[cell] = mapValue(static_cast<uint16_t>(cell));
        GlobalUnlock(ctx->hColourMap);
    }

    // Call this before the library runs. The tag bits are set together with the callback, because
    // the tests expect every reported code to carry them.
    void withStatus() {
        ctx->statusProc = recordStatus;
        ctx->tagBits = kTag;
    }

    // The limit is 255 and not 256 because the colour map stores entry + 1 in one byte and keeps 0
    // for "not searched yet": entries 0 to 254 become 1 to 255. If the palette fails, the mapping
    // is not started.
    int quantizeImage() {
        if (buildPalette(ctx.get(), 255) != 0) return -1;
        return ditherToPalette(ctx.get());
    }

    Result result() const { return Result{blockBytes(ctx->hBitmap)}; }

    // Reads the palette from the context rather than from the bitmap; expectWellFormed holds the
    // bitmap's colour table to these same arrays.
    std::vector<Rgb> palette() const {
        std::vector<Rgb> p;
        for (int i = 0; i < ctx->boxCount; ++i) p.push_back({ctx->paletteRed[i], ctx->paletteGreen[i], ctx->paletteBlue[i]});
        return p;
    }

    // Usable between buildPalette and a successful ditherToPalette, which gives the map up and
    // clears its handle.
    std::vector<uint8_t> colourMap() const { return blockBytes(ctx->hColourMap); }

    // Every byte of the result that is not a pixel index is defined: the
    // header, the colour table (zero beyond the palette) and the padding.
    void expectWellFormed(const Result& out) const {
        // For use after a successful mapping. It compares the colour table with the context's
        // palette, so the context must still be the one that produced the result.
        const uint16_t w = out.width(), h = out.height();
        EXPECT_EQ(out.bitCount(), 8);
        EXPECT_EQ(out.sizeImage(), h * dibRowBytes(w, 8));
        // The 8-bit rows are shorter than the 24-bit ones they replace, so the block must have
        // been shrunk to the exact new size, not merely relabelled in the header.
        EXPECT_EQ(out.bytes.size(), kQuantizePixelOffset + out.sizeImage());
        EXPECT_EQ(dibRead32(out.bytes.data()), 40u);
        EXPECT_EQ(dibRead32(out.bytes.data() + 32), 256u);
        for (int i = 0; i < 256; ++i) {
            const uint8_t* q = out.quad(i);
            const std::array<uint8_t, 4> want =
                i < ctx->boxCount ? std::array<uint8_t, 4>{ctx->paletteBlue[i], ctx->paletteGreen[i], ctx->paletteRed[i], 0}
                                  : std::array<uint8_t, 4>{0, 0, 0, 0};
            ASSERT_TRUE(std::equal(want.begin(), want.end(), q)) << "colour table entry " << i;
        }
        for (int y = 0; y < h; ++y) {
            // These positions held 24-bit pixel data or junk before the mapping, so a zero here
            // means that the library cleared them itself.
            for (uint32_t x = w; x < out.stride(); ++x) ASSERT_EQ(out.index(static_cast<int>(x), y), 0) << "padding of row " << y;
            for (int x = 0; x < w; ++x) ASSERT_LT(out.index(x, y), ctx->boxCount) << "pixel " << x << "," << y;
        }
        // A completed mapping must have released its working blocks and cleared their handles, or
        // the entry point's clean-up would free them a second time.
        EXPECT_EQ(ctx->hHistogram, ZHANDLE{});
        EXPECT_EQ(ctx->hColourMap, ZHANDLE{});
        EXPECT_EQ(ctx->hErrorRow, nullptr);
        EXPECT_EQ(platform::lockCount(ctx->hBitmap), 0u);
    }

    std::unique_ptr<DecodeContext> ctx;
    uint32_t globalsBefore = 0;
    uint32_t localsBefore = 0;
};

// ---------------------------------------------------------------- palette

TEST_F(QuantizeTest, OneColourBecomesTheCentreOfItsCell) {
    // The entry is the centre of the cell, not the colour itself, so each pixel passes on an
    // error. The first pixel gives (200 - 204) >> 1 = -2 in red, the second becomes 198 and falls
    // into red step 24, which no pixel of the picture occupies. It therefore needs a search, which
    // with a single entry must still answer 0.
    loadImage(5, 3, [](int, int) { return Rgb{200, 100, 50}; });
    ASSERT_EQ(quantizeImage(), 0);
    ASSERT_EQ(ctx->boxCount, 1);
    EXPECT_EQ(palette()[0], (Rgb{204, 100, 52}));
    const Result out = result();
    expectWellFormed(out);
    // Five one-byte indices are padded to a stride of 8, and there are three rows.
    EXPECT_EQ(out.sizeImage(), 3u * 8u);
    EXPECT_EQ(out.width(), 5);
    EXPECT_EQ(out.height(), 3);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 5; ++x) EXPECT_EQ(out.index(x, y), 0);
    }
}

TEST_F(QuantizeTest, BlackAndWhiteAreCutOnRedFirst) {
    loadImage(4, 4, [](int x, int y) { return (x + y) % 2 ? Rgb{255, 255, 255} : Rgb{0, 0, 0}; });
    ASSERT_EQ(quantizeImage(), 0);
    // The lower half of the red axis stays box 0, so black comes first.
    EXPECT_EQ(palette(), (std::vector<Rgb>{{4, 4, 4}, {252, 252, 252}}));
    const Result out = result();
    expectWellFormed(out);
    // The errors are too small to move a pixel out of its cell. Black passes on (0 - 4) >> 1 = -2
    // and white (255 - 252) >> 1 = 1, so a white pixel with two black neighbours becomes 251,
    // still in step 31, and a black one with two white neighbours becomes 2, still in step 0. The
    // checkerboard must come back unchanged.
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) EXPECT_EQ(out.index(x, y), (x + y) % 2) << x << "," << y;
    }
}

// N occupied cells, each pixel somewhere inside its cell, some cells repeated.
std::vector<Rgb> pixelsInCells(const std::vector<uint16_t>& cells, size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Rgb> pixels;
    for (size_t i = 0; i < count; ++i) {
        // The first cells.size() pixels take each cell once and the rest repeat cells at random,
        // so count must be at least cells.size() for every cell to occur.
        const uint16_t cell = cells[i < cells.size() ? i : rng() % cells.size()];
        const Rgb c = centreOf(cell);
        // The centre minus 4 is the lowest value of the step, and adding 0 to 7 covers all eight
        // without leaving the cell.
        pixels.push_back({byteOf(c.r - 4 + static_cast<int>(rng() % 8)), byteOf(c.g - 4 + static_cast<int>(rng() % 8)),
                          byteOf(c.b - 4 + static_cast<int>(rng() % 8))});
    }
    std::shuffle(pixels.begin(), pixels.end(), rng);
    return pixels;
}

// Shuffles every cell number and keeps the first n, so the cells are distinct by construction. n
// must not exceed kCellCount, as resize would then append zeros and repeat cell 0.
std::vector<uint16_t> distinctCells(size_t n, uint32_t seed) {
    std::vector<uint16_t> all(kCellCount);
    for (uint32_t i = 0; i < kCellCount; ++i) all[i] = static_cast<uint16_t>(i);
    std::mt19937 rng(seed);
    std::shuffle(all.begin(), all.end(), rng);
    all.resize(n);
    return all;
}

class DistinctCellsTest : public QuantizeTest, public ::testing::WithParamInterface<int> {};

// With at most 255 occupied cells there are enough entries for all, so the boxes must be cut until
// each holds a single cell, whose mean is then its centre whatever the pixel counts are.
TEST_P(DistinctCellsTest, EveryCellGetsItsOwnEntryAtItsCentre) {
    const size_t n = static_cast<size_t>(GetParam());
    const std::vector<uint16_t> cells = distinctCells(n, static_cast<uint32_t>(n));
    const uint16_t w = static_cast<uint16_t>(std::min<size_t>(n + 3, 64));
    // The height is rounded up so that the picture has at least 2 * n pixels: each cell is met and
    // many are repeated. For n = 255 the width is 64 and the height (510 + 63) / 64 = 8, which
    // makes 512 pixels.
    const uint16_t h = static_cast<uint16_t>((2 * n + w - 1) / w);
    loadImage(w, h, pixelsInCells(cells, static_cast<size_t>(w) * h, 7));
    ASSERT_EQ(buildPalette(ctx.get(), 255), 0);
    ASSERT_EQ(ctx->boxCount, static_cast<int16_t>(n));

    // Multisets, because the order in which the boxes are cut is not part of this check, while a
    // duplicated or missing entry still shows.
    std::multiset<Rgb> got, want;
    for (const Rgb& c : palette()) got.insert(c);
    for (uint16_t cell : cells) want.insert(centreOf(cell));
    EXPECT_EQ(got, want);

    // The colour map sends exactly the occupied cells to their entries.
    const std::vector<uint8_t> map = colourMap();
    ASSERT_EQ(map.size(), kColourMapBytes);
    // The count together with the loop below it pins the whole map: n cells are set, and the n
    // occupied ones are among them.
    EXPECT_EQ(static_cast<size_t>(std::count_if(map.begin(), map.end(), [](uint8_t v) { return v != 0; })), n);
    for (uint16_t cell : cells) {
        ASSERT_NE(map[cell], 0);
        EXPECT_EQ(palette()[map[cell] - 1], centreOf(cell));
    }

    ASSERT_EQ(ditherToPalette(ctx.get()), 0);
    expectWellFormed(result());
}

INSTANTIATE_TEST_SUITE_P(Counts, DistinctCellsTest, ::testing::Values(1, 2, 3, 17, 127, 128, 129, 200, 254, 255));

class ManyCellsTest : public QuantizeTest, public ::testing::WithParamInterface<int> {};

// With more cells than entries, boxes have to share. The test rebuilds the expected result from
// the boxes alone: it walks each cell of each box, records its owner, and derives from that the
// shrunken bounds, the counts and the complete colour map.
TEST_P(ManyCellsTest, FillsThePaletteWithTightDisjointBoxes) {
    const size_t n = static_cast<size_t>(GetParam());
    const std::vector<uint16_t> cells = distinctCells(n, static_cast<uint32_t>(n));
    const uint16_t w = 256;
    // A quarter more pixels than cells, rounded up to full rows of 256, so every cell occurs and
    // some repeat: 32768 cells give 40960 pixels, or 160 rows.
    const uint16_t h = static_cast<uint16_t>((n + n / 4 + w - 1) / w);
    loadImage(w, h, pixelsInCells(cells, static_cast<size_t>(w) * h, 11));
    ASSERT_EQ(buildPalette(ctx.get(), 255), 0);
    ASSERT_EQ(ctx->boxCount, 255);

    std::vector<bool> occupied(kCellCount, false);
    for (uint16_t cell : cells) occupied[cell] = true;
    // -1 stands for a cell in no box. It also makes owner + 1 equal to 0, the map's value for an
    // unmapped cell, so a single comparison covers both kinds further down.
    std::vector<int> owner(kCellCount, -1);
    int32_t counted = 0;
    const std::vector<Rgb> entries = palette();
    for (int i = 0; i < ctx->boxCount; ++i) {
        const ColourBox& box = ctx->boxes[i];
        int32_t inside = 0;
        // The bounds start inside out, so the first occupied cell sets them all. A box without any
        // occupied cell keeps them reversed and fails the comparison below.
        int lo[3] = {31, 31, 31}, hi[3] = {0, 0, 0};
        for (int r = box.rMin; r <= box.rMax; ++r) {
            for (int g = box.gMin; g <= box.gMax; ++g) {
                for (int b = box.bMin; b <= box.bMax; ++b) {
                    const int cell = r << 10 | g << 5 | b;
                    // Each cell may be claimed once. As every cell of every box is visited, this
                    // proves that the boxes do not overlap.
                    ASSERT_EQ(owner[cell], -1) << "boxes " << owner[cell] << " and " << i << " overlap";
                    owner[cell] = i;
                    if (!occupied[cell]) continue;
                    ++inside;
                    const int c[3] = {r, g, b};
                    for (int a = 0; a < 3; ++a) {
                        lo[a] = std::min(lo[a], c[a]);
                        hi[a] = std::max(hi[a], c[a]);
                    }
                }
            }
        }
        // colourCount counts occupied cells, not pixels: a cell that several pixels fall into
        // still counts once.
        EXPECT_EQ(box.colourCount, inside) << "box " << i;
        EXPECT_EQ((std::array<int, 6>{box.rMin, box.gMin, box.bMin, box.rMax, box.gMax, box.bMax}),
                  (std::array<int, 6>{lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]}))
            << "box " << i << " is not shrunk to its colours";
        const int dr = box.rMax - box.rMin, dg = box.gMax - box.gMin, db = box.bMax - box.bMin;
        // The spread is the squared diagonal of the shrunken box in steps of the cell grid; a box
        // spanning 3, 4 and 0 steps has 9 + 16 + 0 = 25.
        EXPECT_EQ(box.spread, dr * dr + dg * dg + db * db);
        // An entry is a weighted mean of cell centres, so it cannot lie outside the centres of the
        // box's lowest and highest steps.
        EXPECT_GE(entries[i].r, 8 * box.rMin + 4);
        EXPECT_LE(entries[i].r, 8 * box.rMax + 4);
        EXPECT_GE(entries[i].g, 8 * box.gMin + 4);
        EXPECT_LE(entries[i].g, 8 * box.gMax + 4);
        EXPECT_GE(entries[i].b, 8 * box.bMin + 4);
        EXPECT_LE(entries[i].b, 8 * box.bMax + 4);
        counted += inside;
    }
    // The boxes are disjoint, so counts that add up to n mean that each occupied cell lies in
    // exactly one box.
    EXPECT_EQ(counted, static_cast<int32_t>(n));

    const std::vector<uint8_t> map = colourMap();
    for (uint32_t cell = 0; cell < kCellCount; ++cell) {
        if (occupied[cell]) {
            ASSERT_NE(owner[cell], -1) << "cell " << cell << " is in no box";
        }
        // Empty cells inside a box carry the box's entry as well; just the cells outside all boxes
        // stay 0 and wait for a search.
        ASSERT_EQ(map[cell], owner[cell] + 1) << "cell " << cell;
    }
    ASSERT_EQ(ditherToPalette(ctx.get()), 0);
    expectWellFormed(result());
}

// 256 is the first count that no longer fits into 255 entries, and 32768 fills the entire colour
// cube.
INSTANTIATE_TEST_SUITE_P(Counts, ManyCellsTest, ::testing::Values(256, 1000, 32768));

// With a single box the entry is the mean of the whole picture, which shows
// the weights: counters saturate, the mean is rounded half up.
struct MeanCase {
    const char* name;
    std::vector<std::pair<uint8_t, uint32_t>> reds;  // red value and pixel count; the last fills the picture
    uint16_t width, height;
    uint8_t red;
};

class MeanTest : public QuantizeTest, public ::testing::WithParamInterface<MeanCase> {};

TEST_P(MeanTest, SingleBoxMean) {
    const MeanCase& c = GetParam();
    std::vector<Rgb> pixels;
    for (const auto& [red, count] : c.reds) pixels.insert(pixels.end(), count, Rgb{red, 100, 100});
    // Fills the rest of the picture with the last red. The listed counts must not add up to more
    // than the picture holds, or resize would cut pixels off and change the weights.
    pixels.resize(static_cast<size_t>(c.width) * c.height, Rgb{c.reds.back().first, 100, 100});
    loadImage(c.width, c.height, pixels);
    // A limit of one entry forbids any cut. Green and blue stay at 100 because 100 is the centre
    // of its own step, 8 * 12 + 4.
    ASSERT_EQ(buildPalette(ctx.get(), 1), 0);
    ASSERT_EQ(ctx->boxCount, 1);
    EXPECT_EQ(palette()[0], (Rgb{c.red, 100, 100}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MeanTest,
    ::testing::Values(
        // 65535 pixels in the red cell centred on 252 against 70465 in the
        // one centred on 4: both counters stop at 65535, so the mean is the
        // midpoint; unlimited counts would give 124, wrapped ones 235.
        MeanCase{"Saturated", {{255, 65535}, {0, 1}}, 1000, 136, 128},
        MeanCase{"HalfRoundsUp", {{0, 3}, {8, 13}}, 16, 1, 11},    // 168 / 16 = 10.5
        MeanCase{"TwoThirdsRoundUp", {{0, 2}, {8, 1}}, 3, 1, 7},   // 20 / 3
        MeanCase{"OneThirdRoundsDown", {{0, 1}, {8, 2}}, 3, 1, 9}  // 28 / 3
        ),
    [](const ::testing::TestParamInfo<MeanCase>& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------- mapping

// The first pixel differs from the base colour in one channel; its colour
// map cell is sent to entry 0 (the base colour), so half its difference goes
// on. A cell reached by base + that half maps to entry 1, any cell not
// foreseen to a marker entry: a leak into another channel, a lost or doubled
// error shows as a wrong index.
struct DiffusionCase {
    int channel;  // 0 red, 1 green, 2 blue
    uint8_t first;
    uint8_t received;  // base 100 plus floor of half the difference
    uint16_t width;
};

class DiffusionTest : public QuantizeTest, public ::testing::WithParamInterface<DiffusionCase> {};

// The conditional yields the chosen member itself, so the assignment goes into it. The colour is
// taken by value, which leaves the caller's unchanged.
Rgb withChannel(Rgb c, int channel, uint8_t v) {
    (channel == 0 ? c.r : channel == 1 ? c.g : c.b) = v;
    return c;
}

// For 140 on a base of 100 the error passed on is 40 >> 1 = 20 and the neighbours become 120. For
// 59 it is -41 >> 1 = -21, which gives 79 in step 9; a division rounding toward zero would give 80
// in step 10 and hit the marker entry.
TEST_P(DiffusionTest, HalfTheErrorGoesRightAndUpInItsChannel) {
    const DiffusionCase& c = GetParam();
    const Rgb base{100, 100, 100};
    const Rgb first = withChannel(base, c.channel, c.first);
    const Rgb received = withChannel(base, c.channel, c.received);
    const uint16_t h = 3;
    loadImage(c.width, h, [&](int x, int y) { return x == 0 && y == 0 ? first : base; });
    // No cell gets 0, so no nearest-colour search can start and overwrite these values during the
    // mapping.
    loadPalette({base, received, Rgb{0, 0, 0}}, [&](uint16_t cell) -> uint8_t {
        if (cell == cellOf(base) || cell == cellOf(first)) return 1;
        if (cell == cellOf(received)) return 2;
        return 3;
    });
    ASSERT_EQ(ditherToPalette(ctx.get()), 0);
    const Result out = result();
    expectWellFormed(out);
    // Only the right-hand neighbour and the pixel above receive the error;
    // they match entry 1 exactly and pass nothing on. The row above them
    // gets nothing, as received errors are replaced, not accumulated.
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < c.width; ++x) {
            // With one column just the second condition can hold. If the error carried to the
            // right also reached the next row, a red of 100 + 20 + 20 = 140 would fall into the
            // first pixel's cell and give index 0 where 1 is expected.
            const int want = (x == 1 && y == 0) || (x == 0 && y == 1) ? 1 : 0;
            EXPECT_EQ(out.index(x, y), want) << "pixel " << x << "," << y;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DiffusionTest,
                         ::testing::Values(DiffusionCase{0, 140, 120, 3}, DiffusionCase{0, 59, 79, 3},  // -41 >> 1 = -21
                                           DiffusionCase{1, 140, 120, 3}, DiffusionCase{1, 59, 79, 3},
                                           DiffusionCase{2, 141, 120, 3}, DiffusionCase{2, 59, 79, 3},
                                           // One column: the carried error must not reach the next row.
                                           DiffusionCase{0, 140, 120, 1}, DiffusionCase{2, 59, 79, 1}));

// Every pixel has value v in one channel and is mapped to an entry at the
// other end of the range, so each passes on an error of -128 or +127: the
// top right pixel receives two of them (0 - 128 - 128 or 255 + 127 + 127)
// and must still land in its own cell.
class ClampTest : public QuantizeTest, public ::testing::WithParamInterface<std::tuple<int, uint8_t>> {};

TEST_P(ClampTest, ChannelPlusTwoErrorsStaysInRange) {
    const auto [channel, v] = GetParam();
    const Rgb pixel = withChannel({128, 128, 128}, channel, v);
    const Rgb entry = withChannel({128, 128, 128}, channel, static_cast<uint8_t>(255 - v));
    loadImage(2, 2, [&](int, int) { return pixel; });
    // Every cell but the pixel's own leads to entry 1, so a channel that leaves its range and
    // comes back as another value shows as index 1. No cell is 0, which keeps searches out of this
    // test.
    loadPalette({entry, Rgb{128, 128, 128}}, [&](uint16_t cell) -> uint8_t { return cell == cellOf(pixel) ? 1 : 2; });
    ASSERT_EQ(ditherToPalette(ctx.get()), 0);
    const Result out = result();
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 2; ++x) EXPECT_EQ(out.index(x, y), 0) << "pixel " << x << "," << y;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClampTest,
                         ::testing::Combine(::testing::Values(0, 1, 2), ::testing::Values(uint8_t{0}, uint8_t{255})));

// A search fills its whole map block, replacing the values the boxes put
// there, so the index of a pixel depends on what the sweep met before it.
struct OrderCase {
    Rgb left, right;
    uint8_t leftIndex, rightIndex;
};

class SearchOrderTest : public QuantizeTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(SearchOrderTest, SearchedBlockOverridesTheBoxes) {
    const OrderCase& c = GetParam();
    const Rgb boxed{28, 28, 28};  // cell (3,3,3): the box of entry 1 covers it, entry 0 is nearer
    loadImage(2, 1, std::vector<Rgb>{c.left, c.right});
    // Both colours lie in the same 4 x 4 x 4 block, steps 0 to 3 on each axis. From the centre
    // (28, 28, 28) entry 0 is at distance 3 * 24 * 24 = 1728 and entry 1 at 3 * 172 * 172 = 88752,
    // so a search of the block replaces the box's 2 by 1.
    loadPalette({{4, 4, 4}, {200, 200, 200}}, [&](uint16_t cell) -> uint8_t { return cell == cellOf(boxed) ? 2 : 0; });
    ASSERT_EQ(ditherToPalette(ctx.get()), 0);
    const Result out = result();
    EXPECT_EQ(out.index(0, 0), c.leftIndex);
    EXPECT_EQ(out.index(1, 0), c.rightIndex);
}

INSTANTIATE_TEST_SUITE_P(Cases, SearchOrderTest,
                         ::testing::Values(
                             // The unmapped colour first: its search remaps the boxed cell to entry 0.
                             OrderCase{{4, 4, 4}, {28, 28, 28}, 0, 0},
                             // The boxed colour first keeps its box's entry; its error of
                             // (28 - 200) / 2 drives the next pixel to black, searched afterwards.
                             OrderCase{{28, 28, 28}, {4, 4, 4}, 1, 0}));

// The nearest entry to the centre of every cell, ties to the lowest index.
uint8_t bruteForceNearest(const DecodeContext& ctx, uint16_t cell) {
    const Rgb c = centreOf(cell);
    int best = 0;
    int32_t bestDistance = INT32_MAX;
    for (int k = 0; k < ctx.boxCount; ++k) {
        const int dr = ctx.paletteRed[k] - c.r, dg = ctx.paletteGreen[k] - c.g, db = ctx.paletteBlue[k] - c.b;
        const int32_t d = dr * dr + dg * dg + db * db;
        // Strictly less, so at equal distance the entry met first, the one with the lowest index,
        // is kept.
        if (d < bestDistance) {
            bestDistance = d;
            best = k;
        }
    }
    return static_cast<uint8_t>(best);
}

// Compares each answer, and all 64 cells the search writes, with a look at every entry. Each of
// the 512 blocks is searched once, in random order and from a random cell within it, so neither
// the order nor the cell asked for may influence what the block receives.
TEST_F(QuantizeTest, NearestColourMatchesBruteForceOverWholeBlocks) {
    std::mt19937 rng(2024);
    struct PaletteKind {
        int size;
        bool coarse;   // multiples of 8, halfway between cell centres: many ties and duplicates
        bool extreme;  // only 0, 1, 254 and 255: the largest differences from the centres
    };
    for (const PaletteKind kind :
         {PaletteKind{1, false, false}, PaletteKind{2, false, false}, PaletteKind{3, false, false},
          PaletteKind{16, false, false}, PaletteKind{100, false, false}, PaletteKind{255, false, false},
          PaletteKind{8, true, false}, PaletteKind{60, true, false}, PaletteKind{255, true, false},
          PaletteKind{5, false, true}, PaletteKind{64, false, true}}) {
        std::vector<Rgb> entries;
        for (int k = 0; k < kind.size; ++k) {
            auto value = [&] {
                if (kind.extreme) return byteOf(std::array{0, 1, 254, 255}[rng() % 4]);
                return kind.coarse ? byteOf(8 * static_cast<int>(rng() % 32)) : byteOf(static_cast<int>(rng() % 256));
            };
            const uint8_t r = value(), g = value(), b = value();
            entries.push_back({r, g, b});
        }
        // Junk that no search writes (or 0 for a full palette) in every cell.
        const uint8_t junk = kind.size < 255 ? static_cast<uint8_t>(kind.size + 1) : 0;
        // With 16 entries a search writes 1 to 16, so 17 is recognisable as untouched. With 255
        // entries all of 1 to 255 can be written and just 0 is left as a mark.
        loadPalette(entries, [&](uint16_t) { return junk; });
        std::vector<int> blocks(512);
        for (int i = 0; i < 512; ++i) blocks[i] = i;
        std::shuffle(blocks.begin(), blocks.end(), rng);
        int searched = 0;
        for (int block : blocks) {
            // The block number has three bits per axis, and each axis position covers four steps:
            // block 73 is position 1 on all three axes and covers steps 4 to 7.
            const int br = block >> 6, bg = (block >> 3) & 7, bb = block & 7;
            const auto cell = static_cast<uint16_t>((4 * br + static_cast<int>(rng() % 4)) << 10 |
                                                    (4 * bg + static_cast<int>(rng() % 4)) << 5 |
                                                    (4 * bb + static_cast<int>(rng() % 4)));
            const uint8_t value = nearestColour(ctx.get(), cell);
            ++searched;
            ASSERT_EQ(value, bruteForceNearest(*ctx, cell) + 1) << "palette of " << kind.size << ", cell " << cell;
            const auto* map = static_cast<const uint8_t*>(GlobalLock(ctx->hColourMap));
            for (int i = 0; i < 64; ++i) {
                // The six bits of i serve as three pairs, the offsets within the block in red,
                // green and blue.
                const auto c = static_cast<uint16_t>((4 * br + (i >> 4)) << 10 | (4 * bg + ((i >> 2) & 3)) << 5 |
                                                     (4 * bb + (i & 3)));
                ASSERT_EQ(map[c], bruteForceNearest(*ctx, c) + 1) << "palette of " << kind.size << ", cell " << c;
            }
            // Nothing outside the block is touched.
            const auto untouched = std::count(map, map + kCellCount, junk);
            // Unlocked before the next search, so that the lock count checked at the end shows the
            // library's own balance and not this test's.
            GlobalUnlock(ctx->hColourMap);
            // Each search turns exactly 64 marks into values: after the first, 64 * 511 = 32704
            // marks must remain. A write outside the block would make the number too small.
            ASSERT_EQ(untouched, 64 * (512 - searched));
        }
        EXPECT_EQ(platform::lockCount(ctx->hColourMap), 0u);
    }
}

TEST_F(QuantizeTest, NearestColourTiesGoToTheLowestIndex) {
    struct TieCase {
        std::vector<Rgb> entries;
        uint16_t cell;
        uint8_t value;
    };
    const uint16_t origin = 0, nextRed = 1 << 10;  // centres (4,4,4) and (12,4,4)
    for (const TieCase& c : std::vector<TieCase>{
             {{{0, 4, 4}, {8, 4, 4}}, origin, 1},  // both at distance 16
             {{{8, 4, 4}, {0, 4, 4}}, origin, 1},
             {{{0, 4, 4}, {8, 4, 4}}, nextRed, 2},
             {{{8, 4, 4}, {0, 4, 4}}, nextRed, 1},
             {{{200, 0, 0}, {50, 50, 50}, {90, 90, 90}, {50, 50, 50}}, origin, 2},  // duplicates
         }) {
        // Each case starts from a fresh map, so no answer can come from the case before. The
        // expected value is the entry's index plus 1: from centre (12, 4, 4) red 8 is at distance
        // 16 and red 0 at 144, so there the order of the entries decides between 2 and 1 without a
        // tie.
        loadPalette(c.entries, [](uint16_t) { return uint8_t{0}; });
        EXPECT_EQ(nearestColour(ctx.get(), c.cell), c.value) << show(c.entries[0]) << " cell " << c.cell;
    }
}

// ---------------------------------------------------------------- progress, abort

class ProgressTest : public QuantizeTest, public ::testing::WithParamInterface<std::tuple<uint16_t, std::vector<uint32_t>>> {};

// The mapping reports before stored rows 0, 64, 128 and so on, with 100 * row / height rounded
// down: a height of 129 gives 0, 6400 / 129 = 49 and 12800 / 129 = 99. A height of 64 has no row
// 64 and so one report, and no closing 100 is expected.
TEST_P(ProgressTest, ReportsEverySixtyFourthRow) {
    const auto& [height, percents] = GetParam();
    loadImage(3, height, [](int x, int y) { return Rgb{byteOf(x * 80), byteOf(y), 7}; });
    withStatus();
    ASSERT_EQ(quantizeImage(), 0);
    // The palette phase reports once, with 0, before any mapping report.
    std::vector<std::tuple<uint16_t, uint16_t, uintptr_t>> want{{ZSTATUS_PROGRESS, kTag | ZPHASE_PALETTE, 0}};
    for (uint32_t p : percents) want.emplace_back(ZSTATUS_PROGRESS, kTag | ZPHASE_MAPPING, p);
    std::vector<std::tuple<uint16_t, uint16_t, uintptr_t>> got;
    for (const StatusCall& call : statusCalls) got.emplace_back(call.kind, call.code, call.value);
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Heights, ProgressTest,
                         ::testing::Values(std::make_tuple(uint16_t{1}, std::vector<uint32_t>{0}),
                                           std::make_tuple(uint16_t{64}, std::vector<uint32_t>{0}),
                                           std::make_tuple(uint16_t{65}, std::vector<uint32_t>{0, 98}),
                                           std::make_tuple(uint16_t{100}, std::vector<uint32_t>{0, 64}),
                                           std::make_tuple(uint16_t{129}, std::vector<uint32_t>{0, 49, 99})));

// Looks at the last call, so it also demands that nothing is reported after the error. The check
// for an empty record must come first, as back() needs an element.
void expectLastError(uint16_t code, const char* message) {
    ASSERT_FALSE(statusCalls.empty());
    EXPECT_EQ(statusCalls.back().kind, ZSTATUS_ERROR);
    EXPECT_EQ(statusCalls.back().code, kTag | code);
    EXPECT_EQ(statusCalls.back().message, message);
}

TEST_F(QuantizeTest, AbortAtThePaletteStartLeavesTheHistogramUntouched) {
    loadImage(4, 4, [](int x, int y) { return Rgb{byteOf(x * 60), byteOf(y * 60), 0}; });
    withStatus();
    abortAtCall = 1;
    const ZHANDLE histogram = ctx->hHistogram;
    EXPECT_EQ(buildPalette(ctx.get(), 255), -1);
    EXPECT_EQ(ctx->errorCode, ErrorCode::aborted);
    expectLastError(ZERR_ABORTED, "Aborted!\n");
    // The stopped progress report and the error report that follows it.
    EXPECT_EQ(statusCalls.size(), 2u);
    EXPECT_EQ(ctx->hHistogram, histogram);
    const std::vector<uint8_t> counters = blockBytes(ctx->hHistogram);
    EXPECT_EQ(counters.size(), 65536u);
    // All counters still zero means that the abort took effect before any pixel was counted.
    EXPECT_TRUE(std::all_of(counters.begin(), counters.end(), [](uint8_t v) { return v == 0; }));
    EXPECT_EQ(ctx->boxCount, 0);
    EXPECT_EQ(platform::lockCount(ctx->hHistogram), 0u);
    EXPECT_EQ(platform::lockCount(ctx->hBitmap), 0u);
}

TEST_F(QuantizeTest, AbortAtAMappingReportFailsAndLeavesTheBlocksToTheCleanUp) {
    loadImage(3, 100, [](int x, int y) { return Rgb{byteOf(x * 80), byteOf(y * 2), 9}; });
    withStatus();
    abortAtCall = 3;  // palette start, mapping row 0, mapping row 64
    ASSERT_EQ(buildPalette(ctx.get(), 255), 0);
    EXPECT_EQ(ditherToPalette(ctx.get()), -1);
    EXPECT_EQ(ctx->errorCode, ErrorCode::aborted);
    expectLastError(ZERR_ABORTED, "Aborted!\n");
    EXPECT_EQ(statusCalls.size(), 4u);
    // Row 64 of 100 rows is reported as 64 percent; it is the third call, and the error report is
    // the fourth.
    EXPECT_EQ(statusCalls[2].value, 64u);
    // An aborted mapping leaves its working blocks in the context, unlocked, for the caller to
    // free; here TearDown does it.
    EXPECT_NE(ctx->hErrorRow, nullptr);
    EXPECT_NE(ctx->hColourMap, ZHANDLE{});
    EXPECT_EQ(platform::lockCount(ctx->hColourMap), 0u);
    EXPECT_EQ(platform::lockCount(ctx->hBitmap), 0u);
    EXPECT_EQ(result().bitCount(), 24);  // the header changes only after the sweep
}

// ---------------------------------------------------------------- memory

TEST_F(QuantizeTest, ColourMapAllocationFailure) {
    loadImage(4, 2, [](int x, int) { return Rgb{byteOf(x * 60), 0, 0}; });
    withStatus();
    // Set after loadImage so that the fixture's own allocations are not counted: the next one is
    // the colour map in buildPalette.
    platform::failAllocationAt(1);
    EXPECT_EQ(buildPalette(ctx.get(), 255), -1);
    EXPECT_EQ(ctx->errorCode, ErrorCode::outOfMemory);
    expectLastError(ZERR_MEMORY, "Out of memory\n");
    EXPECT_EQ(ctx->hHistogram, ZHANDLE{});  // the histogram is gone already
    // The bitmap is the one block that remains, as the histogram was released before the colour
    // map was requested.
    EXPECT_EQ(platform::liveGlobalBlocks(), globalsBefore + 1);
    EXPECT_EQ(platform::lockCount(ctx->hBitmap), 0u);
}

TEST_F(QuantizeTest, ErrorRowAllocationFailure) {
    for (const bool reuse : {false, true}) {
        SCOPED_TRACE(reuse ? "resizing a held block" : "new block");
        // Each round needs a fresh start, since buildPalette has used up the histogram and the
        // failed mapping leaves blocks in the context.
        freeEverything();
        ctx = std::make_unique<DecodeContext>();
        statusCalls.clear();
        loadImage(6, 2, [](int x, int) { return Rgb{byteOf(x * 40), 0, 0}; });
        withStatus();
        ASSERT_EQ(buildPalette(ctx.get(), 255), 0);
        // Allocated before the failure is armed. In this round the mapping has to enlarge a held
        // block instead of making a new one, and a failed resize leaves the old block valid.
        HLOCAL held = reuse ? LocalAlloc(kLmemZeroInit, 4) : nullptr;
        ctx->hErrorRow = held;
        platform::failAllocationAt(1);
        EXPECT_EQ(ditherToPalette(ctx.get()), -1);
        EXPECT_EQ(ctx->errorCode, ErrorCode::outOfMemory);
        expectLastError(ZERR_MEMORY, "Out of memory\n");
        EXPECT_EQ(ctx->hErrorRow, held);  // a block that could not grow stays for the clean-up
        EXPECT_EQ(platform::lockCount(ctx->hColourMap), 0u);
        EXPECT_EQ(platform::lockCount(ctx->hBitmap), 0u);
    }
}

TEST_F(QuantizeTest, ResizeFailureKeepsTheUnresizedBlock) {
    loadImage(5, 3, [](int x, int y) { return Rgb{byteOf(x * 50), byteOf(y * 90), 30}; });
    withStatus();
    ASSERT_EQ(buildPalette(ctx.get(), 255), 0);
    const ZHANDLE bitmap = ctx->hBitmap;
    const uint32_t size = GlobalSize(bitmap);
    platform::failAllocationAt(2);  // the error row, then the resize
    EXPECT_EQ(ditherToPalette(ctx.get()), -1);
    EXPECT_EQ(ctx->errorCode, ErrorCode::outOfMemory);
    expectLastError(ZERR_MEMORY, "Out of memory\n");
    EXPECT_EQ(ctx->hBitmap, bitmap);
    EXPECT_EQ(GlobalSize(bitmap), size);
    EXPECT_EQ(ctx->hHistogram, ZHANDLE{});
    // Here the handles are already cleared, unlike after an abort: the bitmap is resized after the
    // sweep, when the colour map and the error row have been released. Just the bitmap, at its old
    // size, is left to the clean-up.
    EXPECT_EQ(ctx->hColourMap, ZHANDLE{});
    EXPECT_EQ(ctx->hErrorRow, nullptr);
    EXPECT_EQ(platform::lockCount(bitmap), 0u);
}

// ---------------------------------------------------------------- pinned output

// A picture of 23 x 17 with more than 255 cells, so that both ways of
// choosing a box are used, dithered colours that need the nearest-colour
// search, and rows with padding.
uint32_t mix(uint32_t v) {
    // Each step can be undone modulo 2^32, as the multipliers are odd, so different inputs give
    // different outputs. Unsigned overflow is well defined, which keeps the pinned picture the
    // same on every platform.
    v ^= v >> 16;
    v *= 0x7feb352du;
    v ^= v >> 15;
    v *= 0x846ca68bu;
    v ^= v >> 16;
    return v;
}

Rgb pinnedPixel(int x, int y) {
    // 64 exceeds the width, so each position gets its own number. Sums above 255 wrap in byteOf:
    // in column 22 red can reach 242 + 31 = 273 and becomes 17.
    const uint32_t n = mix(static_cast<uint32_t>(y * 64 + x));
    return {byteOf(x * 11 + static_cast<int>(n & 31)), byteOf(y * 15 + static_cast<int>((n >> 5) & 31)),
            byteOf((x * y * 5 + static_cast<int>(n >> 10)) & 255)};
}

constexpr uint16_t kPinnedWidth = 23;
constexpr uint16_t kPinnedHeight = 17;

// The 64-bit FNV-1a hash: xor first, then multiply. It runs over the whole block, so header,
// unused colour table entries and padding must match as well as the indices.
uint64_t fnv1a(const std::vector<uint8_t>& bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t b : bytes) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    return h;
}

// These bytes were produced by a separate, deliberately naive model of the
// same rules (every nearest search compares all entries, no candidate list)
// and agree with the library; a change here is a change of output.
constexpr uint64_t kPinnedHash = 0x811873438e07848cull;
// Red, green, blue of entries 0 to 254.
constexpr const char* kPinnedPalette =
    "070c078c101c849c1404842494948c04148cac048c148ca4640c84c484a45898908c4414cc8c18e014886c8404500834"
    "d4040c2060a494844c44f494c4dc94d824d09098dc500ce8846c8408e89c749c441c441cf4f40810cc34585814900c3c"
    "0f11d4d890e4a04470648cdc0c046498d4148cbc848810f0c45484c4145c8cc454447cd454d44c208c781fa7c91858f4"
    "44c4ecd444d4c4f44c4c44545858980fccdf1f37e98c240454a898c4bc7448c814fcc4d4a4d4d0944cc4b810608424e4"
    "d45404540c742cec54b4cc10b29290e884908cac44741cd424544cf4a4d82430485464b834841438149864d890b04490"
    "54c470ec5c54c474bce034483c64dcf4dc4c6f774f94c4f43018102c9090ccb414d024b4e81408f82cdc2cf42484d434"
    "b7dc8fa80cd468e04c0ca4f41c70f6c45ce434cccc3c40e0d0f8d8fcb4bc10386871af749c0404a094285489bc8c6414"
    "5c843c58340c3c64bc34d4bcecf9216c5c2c8c2c3c3424dc449cf894e709acd444704cdc0cb46478f8e81cecc48f2f29"
    "f494446c145c70e824447c4c2cb03404409cf4ecace8f050bcf4fc14c47c443c444c24bcdccc74bcb04c243cc4ac7c34"
    "ac34a44c74fcb48cb4f46c249cacb4bc6cdc147c4cbcf47434d4146434d4ec58b0f46cec04b41c44e43cf43c9cdc18f4"
    "74bc9c60ac109c9074b48cccb434ececac94348cb4bcccb4383470bc545c3c0c7cbc385cfcc47c741c34ccb4e0d4c4bc"
    "5c7c947cfc94e86488f8b8fc140cbc9c7c9c9cec8cf40c60f45cdc843c6c1868287468b4d464747c747430a8ec7c7c0c"
    "24744ca41cb4f0880ca410f004fcac04b4b49c6ce4e42c24a410288cece4e8906cacb4a44c2c943c6c94945ca04c4c2c"
    "ac646c5c447ce4ccf0bcd0d0cc64241cdceca43c34aca468b4a43cb46c0c6ca8d8b464943c2cfc94bc042ce840087468"
    "a0d448f49c947ce498f43c58e4ecccc4241484145c4cf448dc64c46c0cf4ec0c241c140c48d8f06c5c9cbc24647cec54"
    "dc54fc6cc46420b8681ce4b45cacb4d43cbc7484248484a45ce4a45c20f0c4748c5c6cc4903ce4c46c14b4d424";
// Indices of the stored rows, bottom row first, without padding.
constexpr const char* kPinnedIndices =
    "0024b4aa4d41f91747e9271f01c3c3063e299f155cb7050036584d77a88bf908813f01e6c13ec8e55b150d0d5d20"
    "eb4a3677588acc99adb97f377fd6eea4ab535c5b9f5d6a85364a8e67dc7199d1710bfc7f224f90abf5c753e3856a"
    "2f1b1167a83433344b7b75fc4f7f2228a93140f09a9ee311486454cf724b7bbb71cec6ce3ddbdb6595d4e8bcb8ba"
    "64642fbacdcd1e72ed5618bd6f8fd0fa52a9bcb2e85196962dc02b4c9183b0bb56f656b58fa2d90cfd094593df9b"
    "03642dcd6e4c70a60e0ef7126da2094492092145ca80c20759592da6786e0ada231a0416a2a2d7a30c21c249e163"
    "9c2e2ebe8438380aa1da6b02166dd78dd8ae0ccae1c57c9cf22ef27850a138a06b4626dd94cb8dae5ad2a5b36949"
    "89358466be303af16b622aa0dde02543afa7398cb33bac19d53598733a2c504e5f5fe2573c7a60a76014afd2551d"
    "1d19424266ec4ee782efe225b63ce0fe43d38787e4351cc47ef3de42e79d82f8b1c97d7979609768887410b71c86"
    "20b45e13170f9d0f817d271f6cc86161323268ea747400";

std::vector<uint8_t> fromHex(const char* text) {
    std::vector<uint8_t> bytes;
    // Two digits make one byte. Testing both characters stops the loop at the terminator, and a
    // single digit left over is ignored.
    for (size_t i = 0; text[i] != '\0' && text[i + 1] != '\0'; i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(text + i, 2), nullptr, 16)));
    }
    return bytes;
}

// The whole expected block: header, palette as red-green-blue triples,
// indices row by row from the bottom.
std::vector<uint8_t> pinnedBlock() {
    const std::vector<uint8_t> entries = fromHex(kPinnedPalette);
    const std::vector<uint8_t> indices = fromHex(kPinnedIndices);
    const uint32_t stride = dibRowBytes(kPinnedWidth, 8);
    // Starting from zeros settles the bytes that are not written below: the other header fields,
    // the fourth byte of each entry, the unused entry 255 and the row padding.
    std::vector<uint8_t> block(kQuantizePixelOffset + stride * kPinnedHeight, 0);
    dibWrite32(block.data(), 40);
    dibWrite32(block.data() + 4, kPinnedWidth);
    dibWrite32(block.data() + 8, kPinnedHeight);
    dibWrite16(block.data() + 12, 1);
    dibWrite16(block.data() + 14, 8);
    dibWrite32(block.data() + 20, stride * kPinnedHeight);
    dibWrite32(block.data() + 32, 256);
    for (size_t i = 0; i + 2 < entries.size(); i += 3) {
        // i counts bytes in the triples while table entries take four: i = 3 is entry 1, at offset
        // 44.
        uint8_t* q = block.data() + 40 + 4 * (i / 3);
        q[0] = entries[i + 2];
        q[1] = entries[i + 1];
        q[2] = entries[i];
    }
    for (size_t i = 0; i < indices.size(); ++i) {
        // The pinned indices have no padding but the block's rows do: with a width of 23 and a
        // stride of 24, index 23 is column 0 of stored row 1 and goes to offset 24 of the pixel
        // data.
        block[kQuantizePixelOffset + (i / kPinnedWidth) * stride + i % kPinnedWidth] = indices[i];
    }
    return block;
}

// Turns the first differing byte into a place in the picture, for the message of a failed hash
// comparison. Sizes are compared after the common part, so a wrong byte is named before a wrong
// length.
std::string firstDifference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
    const uint32_t stride = dibRowBytes(kPinnedWidth, 8);
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
        if (got[i] == want[i]) continue;
        char text[160];
        if (i < 40) {
            std::snprintf(text, sizeof text, "header byte %zu: got %d, want %d", i, got[i], want[i]);
        } else if (i < kQuantizePixelOffset) {
            // Goes back to the start of the entry so that all four of its bytes can be shown: byte
            // 46 belongs to entry 1, which starts at 44.
            const size_t e = (i - 40) / 4, at = 40 + 4 * e;
            std::snprintf(text, sizeof text, "colour table entry %zu: got (b %d, g %d, r %d, %d), want (b %d, g %d, r %d, %d)",
                          e, got[at], got[at + 1], got[at + 2], got[at + 3], want[at], want[at + 1], want[at + 2],
                          want[at + 3]);
        } else {
            // The column is counted within the stride, so a column of 23 means the padding byte of
            // the row.
            const size_t p = i - kQuantizePixelOffset;
            std::snprintf(text, sizeof text, "stored row %zu, column %zu: got index %d, want %d", p / stride,
                          p % stride, got[i], want[i]);
        }
        return text;
    }
    if (got.size() != want.size()) return "block of " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size());
    return "no difference";
}

TEST_F(QuantizeTest, PinnedOutputOfAMultiColourPicture) {
    loadImage(kPinnedWidth, kPinnedHeight, pinnedPixel);
    ASSERT_EQ(quantizeImage(), 0);
    const Result out = result();
    expectWellFormed(out);
    const std::vector<uint8_t> want = pinnedBlock();
    // Checks the expected data first, so that a slip in the text constants is told apart from a
    // change in the library's output.
    ASSERT_EQ(fnv1a(want), kPinnedHash) << "the pinned data no longer match their hash";
    EXPECT_EQ(ctx->boxCount, 255);
    EXPECT_EQ(fnv1a(out.bytes), kPinnedHash) << firstDifference(out.bytes, want);
}

TEST_F(QuantizeTest, AHeldErrorRowIsResizedAndCleared) {
    loadImage(kPinnedWidth, kPinnedHeight, pinnedPixel);
    ASSERT_EQ(buildPalette(ctx.get(), 255), 0);
    // With flags of 0 the block is fixed and its handle is its address, so memset may write to it
    // directly. It is too small for the row and filled with junk: the mapping must enlarge and
    // clear it, or the junk would count as errors from a row below the first and change the pinned
    // output.
    ctx->hErrorRow = LocalAlloc(0, 10);
    std::memset(ctx->hErrorRow, 0x7F, 10);
    ASSERT_EQ(ditherToPalette(ctx.get()), 0);
    const Result out = result();
    EXPECT_EQ(fnv1a(out.bytes), kPinnedHash) << firstDifference(out.bytes, pinnedBlock());
}

}  // namespace
