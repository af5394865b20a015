// Pixel output: the bitmap geometry and palette, the colour conversion, the
// block writers, every MCU routine (grey, colour and luma-only) against a
// per-pixel model of the upsampling and clipping, and the timing of the
// progress reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "output/output.h"
#include "output/testing.h"
#include "platform/testing.h"

using namespace zurozuv;  // the library's internal names, which these tests reach

namespace {

// Builds the value from single bytes, lowest first, so neither the alignment of the pointer nor
// the byte order of the host matters: 28 00 00 00 in hexadecimal reads as 40.
uint32_t readU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Same byte order as readU32. The operands are promoted to int before the shift, hence the cast
// back to 16 bits.
uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// How the frame header leaves a frame for the output set-up.
enum class Kind { grey, colour, lumaOnly };

// Layout of one MCU: lumaBlocks is hf * vf, and it is also the index of the first chroma slot in
// mcuBuffer. Cb therefore sits at lumaBlocks and Cr at lumaBlocks + 1, which for h2v2 means slots
// 4 and 5.
struct Factors {
    int lumaBlocks, hf, vf;
};

// grey and h1v1 share the default, one luma block per MCU. They differ only in whether chroma
// slots follow, which the Kind of the frame decides.
Factors factorsOf(SamplingMode mode) {
    switch (mode) {
        case SamplingMode::h2v1: return {2, 2, 1};
        case SamplingMode::h2v2: return {4, 2, 2};
        default: return {1, 1, 1};
    }
}

// A value-initialised context with the frame fields set as the frame header
// sets them, its bitmap made by setupOutput and locked while it lives.
struct OutputFrame {
    std::unique_ptr<DecodeContext> ctx = std::make_unique<DecodeContext>();
    // Stays null when the set-up fails, which tells the destructor that there is no lock to
    // release.
    uint8_t* block = nullptr;
    uint8_t* pixels = nullptr;
    int setupResult = -1;

    // Does the frame header's part by hand, then runs setupOutput. Callers must check setupResult
    // before they touch block or pixels, since both stay null after a failure.
    OutputFrame(SamplingMode mode, Kind kind, uint16_t width, uint16_t height, int8_t scale) {
        DecodeContext& c = *ctx;
        c.samplingMode = mode;
        c.imageWidth = width;
        c.imageHeight = height;
        c.scaleShift = scale;
        c.bitsPerPixel = 8;
        c.quantize = kind == Kind::colour;
        c.lumaOnly = kind == Kind::lumaOnly;
        c.greyPalette = kind != Kind::colour;
        Factors f = factorsOf(mode);
        int hMax = f.hf, vMax = f.vf;
        // Sizes round up to whole blocks, then to an even number where an MCU is two blocks wide
        // or high, so that the division for mcuCount leaves no rest. An h2v2 image of 100 x 75 has
        // 13 x 10 blocks, raised to 14 x 10, which gives 7 * 5 = 35 MCUs.
        c.blocksWide = static_cast<uint16_t>((width + 7) / 8);
        c.blocksHigh = static_cast<uint16_t>((height + 7) / 8);
        if (hMax == 2) c.blocksWide = static_cast<uint16_t>((c.blocksWide + 1) & ~1);
        if (vMax == 2) c.blocksHigh = static_cast<uint16_t>((c.blocksHigh + 1) & ~1);
        c.mcuCount = static_cast<uint32_t>(c.blocksWide / hMax) * static_cast<uint32_t>(c.blocksHigh / vMax);
        setupResult = setupOutput(ctx.get());
        if (setupResult == 0) {
            // The bitmap stays locked until the destructor runs, because pixels and the rowPtr
            // that startOutputPosition derives from it are plain addresses inside the locked
            // block.
            block = static_cast<uint8_t*>(GlobalLock(c.hBitmap));
            pixels = block + kDibPixelOffset;
            startOutputPosition(ctx.get(), pixels);
        }
    }
    // Unlocks before freeing. The two handles are tested separately because a failed set-up can
    // leave either one of them behind, as the OutOfMemory test shows.
    ~OutputFrame() {
        if (block != nullptr) GlobalUnlock(ctx->hBitmap);
        if (ctx->hBitmap != 0) GlobalFree(ctx->hBitmap);
        if (ctx->hHistogram != 0) GlobalFree(ctx->hHistogram);
    }
    // Luma-only frames count as eight-bit too: their quantize is false although the sampling mode
    // may be a colour one. Hence the choice of stride rests on this flag and not on the mode.
    bool eightBit() const { return !ctx->quantize; }
    uint32_t stride() const { return eightBit() ? ctx->stride8 : ctx->stride24; }
    // Header, palette and the padded rows together, in size_t so that the product of stride and
    // height is not cut to 32 bits.
    size_t blockBytes() const { return kDibPixelOffset + static_cast<size_t>(stride()) * ctx->height; }
};

// ---------------------------------------------------------------------------
// Colour conversion

struct WorkedColour {
    // The samples are signed and centred on zero, so y = 0 means 128. The expected channels stand
    // in the order in which yccToBgr stores them, blue first.
    int y, cb, cr;
    int blue, green, red;
};

// The terms are in 64ths and round down, not towards zero. For 0, -10, 10 blue is 128 +
// floor(-1130 / 64) = 128 - 18 = 110, green is 128 + floor((210 - 460) / 64) = 124 and red is 128
// + floor(900 / 64) = 142. The rows with a single -1 catch a conversion that truncates: blue must
// be 126, not 127.
TEST(OutputColour, WorkedValues) {
    const WorkedColour cases[] = {
        {0, 0, 0, 128, 128, 128},      {0, -10, 10, 110, 124, 142},  {0, -1, 0, 126, 128, 128},
        {0, 0, -1, 128, 128, 126},     {127, 0, 127, 255, 163, 255}, {-128, 127, -128, 224, 50, 0},
        {100, -50, 60, 139, 201, 255}, {127, 127, 0, 255, 213, 255}, {-128, -128, 0, 0, 42, 0},
    };
    for (const auto& c : cases) {
        uint8_t bgr[3];
        yccToBgr(c.y, c.cb, c.cr, bgr);
        EXPECT_EQ(bgr[0], c.blue) << c.y << " " << c.cb << " " << c.cr;
        EXPECT_EQ(bgr[1], c.green) << c.y << " " << c.cb << " " << c.cr;
        EXPECT_EQ(bgr[2], c.red) << c.y << " " << c.cb << " " << c.cr;
    }
}

// The limiting table of the 16-bit arithmetic: the entry for k, from -256
// to 511, is k limited to 0..255, indexed by k + kClampTableBias.
constexpr int kClampTableBias = 256;
// Being constexpr, the table can be checked by static_assert, and an index outside the array would
// fail to compile.
constexpr std::array<uint16_t, 768> makeClampTable() {
    std::array<uint16_t, 768> table{};
    for (size_t i = 0; i < table.size(); ++i) {
        const int k = static_cast<int>(i) - kClampTableBias;
        table[i] = static_cast<uint16_t>(k < 0 ? 0 : (k > 255 ? 255 : k));
    }
    return table;
}
constexpr std::array<uint16_t, 768> clampTable = makeClampTable();

// The conversion as the 16-bit fixed-point arithmetic and the limiting table
// define it, for samples in the nominal range.
uint8_t channel16(int y, int16_t term, int* index) {
    // With y in -128..127 the base runs from 0 to 255 * 64 = 16320, so it fits 16 bits with room
    // for the colour term.
    auto base = static_cast<int16_t>((y + 128) << 6);
    // The largest sum is 16320 + 113 * 127 = 30671 and the smallest 0 - 113 * 128 = -14464, so
    // nothing wraps for nominal samples. Beyond that range this model no longer holds, which is
    // why the samples far outside have their own test with fixed values.
    auto sum = static_cast<int16_t>(base + term);
    *index = (sum >> 6) + kClampTableBias;
    return static_cast<uint8_t>(clampTable[static_cast<size_t>(*index)]);
}

// Runs through all 256 * 256 * 256 sample triples and compares yccToBgr with the 16-bit model. The
// index range is recorded on the way, because the model itself is only valid while it stays inside
// the table.
TEST(OutputColour, EqualsSixteenBitArithmeticOverTheNominalRange) {
    // Starting values outside the table's index range of 0 to 767, so the first triple replaces
    // both.
    int lowest = 1000, highest = -1000;
    int failures = 0;
    for (int cb = -128; cb <= 127; ++cb) {
        for (int cr = -128; cr <= 127; ++cr) {
            auto tr = static_cast<int16_t>(90 * cr);
            // Each product is narrowed on its own, as 16-bit registers would hold it. They reach
            // at most 2688 and 5888 in size, so neither the products nor their difference wraps.
            auto tg = static_cast<int16_t>(static_cast<int16_t>(-21 * cb) - static_cast<int16_t>(46 * cr));
            auto tb = static_cast<int16_t>(113 * cb);
            for (int y = -128; y <= 127; ++y) {
                int ib, ig, ir;
                uint8_t want[3] = {channel16(y, tb, &ib), channel16(y, tg, &ig), channel16(y, tr, &ir)};
                lowest = std::min({lowest, ib, ig, ir});
                highest = std::max({highest, ib, ig, ir});
                uint8_t got[3];
                yccToBgr(y, cb, cr, got);
                // The counter rises only on a mismatch, thanks to the short circuit. The first
                // five are described, the rest only counted, so a broken conversion does not print
                // millions of messages.
                if (std::memcmp(got, want, 3) != 0 && ++failures <= 5) {
                    ADD_FAILURE() << "y " << y << " cb " << cb << " cr " << cr;
                }
            }
        }
    }
    EXPECT_EQ(failures, 0);
    // The table index stays within -226 .. 479, inside the 768 entries.
    EXPECT_EQ(lowest - kClampTableBias, -226);
    // The extremes come from blue, which has the largest factor: floor(113 * 127 / 64) = 224 on
    // top of 255 gives 479, and -14464 / 64 gives -226 on top of 0.
    EXPECT_EQ(highest - kClampTableBias, 479);
}

// Damaged data can yield samples of such a size. The products no longer fit 16 bits, as 113 * 1000
// = 113000, so the conversion needs wider arithmetic and must limit only the final sum. In the
// first row red would add 428 * 64 = 27392 and 11430, which is past 32767.
TEST(OutputColour, SamplesFarOutsideTheNominalRangeAreLimited) {
    const WorkedColour cases[] = {
        {300, 127, 127, 255, 255, 255},  // the 16-bit sum of red would wrap
        {-400, 0, 0, 0, 0, 0},
        {1000, -1000, 0, 0, 255, 255},
        {0, 1000, -1000, 255, 255, 0},
        {-200, 0, 127, 0, 0, 106},  // 128 - 200 + floor(11430 / 64) = 106
    };
    for (const auto& c : cases) {
        uint8_t bgr[3];
        yccToBgr(c.y, c.cb, c.cr, bgr);
        EXPECT_EQ(bgr[0], c.blue) << c.y << " " << c.cb << " " << c.cr;
        EXPECT_EQ(bgr[1], c.green) << c.y << " " << c.cb << " " << c.cr;
        EXPECT_EQ(bgr[2], c.red) << c.y << " " << c.cb << " " << c.cr;
    }
}

TEST(OutputColour, ClampTableLimitsToAByte) {
    static_assert(clampTable.size() == 768);
    static_assert(clampTable[100 + kClampTableBias] == 100);
    // Covers both ends of the table, entries 0 and 767, and the steps on either side of the two
    // limits.
    const int ks[] = {-256, -1, 0, 1, 254, 255, 256, 511};
    const int want[] = {0, 0, 0, 1, 254, 255, 255, 255};
    for (size_t i = 0; i < std::size(ks); ++i)
        EXPECT_EQ(clampTable[static_cast<size_t>(ks[i] + kClampTableBias)], want[i]) << ks[i];
}

// ---------------------------------------------------------------------------
// Output set-up

struct GeometryCase {
    const char* what;
    SamplingMode mode;
    Kind kind;
    uint16_t width, height;
    // Scale as requested, either a shift of 0 to 3 or kScaleAuto. The next field is the shift that
    // setupOutput must leave in scaleShift.
    int8_t scaleIn;
    int8_t scale;
    uint16_t outWidth, outHeight;
    // Both strides are expected for each kind, although only one of them describes the rows of the
    // bitmap actually made.
    uint32_t stride8, stride24;
};

// At reduced scales the expected size is that of the whole MCUs plus, if pixels remain, the
// remainder shifted down plus one. A width of 100 at half gives 12 * 4 = 48 for the whole blocks
// and 4 / 2 + 1 = 3 for the rest, so 51, while 96 has no rest and gives 48. With h2v2 the unit is
// 16 pixels: 104 gives 6 * 8 + 8 / 2 + 1 = 53.
TEST(OutputSetup, Geometry) {
    const auto grey = SamplingMode::grey;
    const GeometryCase cases[] = {
        {"auto keeps 1100 x 900", grey, Kind::grey, 1100, 900, kScaleAuto, 0, 1100, 900, 1100, 3300},
        {"auto halves 1101 wide", grey, Kind::grey, 1101, 900, kScaleAuto, 1, 551, 451, 552, 1656},
        {"auto halves 901 high", SamplingMode::h1v1, Kind::colour, 1100, 901, kScaleAuto, 1, 551, 451, 552, 1656},
        {"100 at half is 51", grey, Kind::grey, 100, 75, 1, 1, 51, 38, 52, 156},
        {"96 at half is 48", grey, Kind::grey, 96, 8, 1, 1, 48, 4, 48, 144},
        {"97 at half is 49", grey, Kind::grey, 97, 8, 1, 1, 49, 4, 52, 148},
        {"mode 2 104 at half is 53", SamplingMode::h2v2, Kind::colour, 104, 16, 1, 1, 53, 8, 56, 160},
        {"100 x 75 at quarter", grey, Kind::grey, 100, 75, 2, 2, 26, 19, 28, 80},
        {"100 x 75 at eighth", grey, Kind::grey, 100, 75, 3, 3, 13, 10, 16, 40},
        {"grey 100 x 75", grey, Kind::grey, 100, 75, 0, 0, 100, 75, 100, 300},
        {"colour 100 x 75", SamplingMode::h1v1, Kind::colour, 100, 75, 0, 0, 100, 75, 100, 300},
        {"colour 100 x 75 at half", SamplingMode::h1v1, Kind::colour, 100, 75, 1, 1, 51, 38, 52, 156},
        {"luma only 100 x 75", SamplingMode::h2v2, Kind::lumaOnly, 100, 75, 0, 0, 100, 75, 100, 300},
        {"width 1", grey, Kind::grey, 1, 1, 0, 0, 1, 1, 4, 4},
        {"width 5", SamplingMode::h1v1, Kind::colour, 5, 1, 0, 0, 5, 1, 8, 16},
        {"widest colour row", SamplingMode::h2v1, Kind::colour, 32767, 2, 0, 0, 32767, 2, 32768, 98304},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OutputFrame f(c.mode, c.kind, c.width, c.height, c.scaleIn);
        ASSERT_EQ(f.setupResult, 0);
        const DecodeContext& ctx = *f.ctx;
        EXPECT_EQ(ctx.scaleShift, c.scale);
        EXPECT_EQ(ctx.width, c.outWidth);
        EXPECT_EQ(ctx.height, c.outHeight);
        EXPECT_EQ(ctx.outX, 0);
        // Rows are stored bottom first, so output begins at the highest row number and counts
        // down. A negative outY later means that the image is complete.
        EXPECT_EQ(ctx.outY, c.outHeight - 1);
        EXPECT_EQ(ctx.stride8, c.stride8);
        EXPECT_EQ(ctx.stride24, c.stride24);

        const bool colour = c.kind == Kind::colour;
        // The header's image size and the size of the block follow the stride of the kind in use.
        // For 551 pixels in colour that is 1653 bytes padded to 1656, and for eight bits 552.
        const uint32_t stride = colour ? c.stride24 : c.stride8;
        const uint8_t* h = f.block;
        EXPECT_EQ(readU32(h + 0), 40u);
        EXPECT_EQ(readU32(h + 4), c.outWidth);
        EXPECT_EQ(readU32(h + 8), c.outHeight);
        EXPECT_EQ(readU16(h + 12), 1);
        EXPECT_EQ(readU16(h + 14), colour ? 24 : 8);
        EXPECT_EQ(readU32(h + 16), 0u);
        EXPECT_EQ(readU32(h + 20), stride * c.outHeight);
        EXPECT_EQ(readU32(h + 24), 0u);
        EXPECT_EQ(readU32(h + 28), 0u);
        // A colour bitmap keeps the 256 palette entries as well, so the pixels begin at the same
        // offset for both depths, and the block size below includes 1024 palette bytes in either
        // case.
        EXPECT_EQ(readU32(h + 32), 256u);
        EXPECT_EQ(readU32(h + 36), 0u);
        EXPECT_EQ(GlobalSize(ctx.hBitmap), 40 + 1024 + stride * c.outHeight);
        // The histogram belongs to frames with quantize set. Its size is queried only for those,
        // as the others have no handle.
        EXPECT_EQ(ctx.hHistogram != 0, colour);
        if (colour) {
            EXPECT_EQ(GlobalSize(ctx.hHistogram), 65536u);
        }
        // The first band is written at the last stored row.
        EXPECT_EQ(ctx.rowPtr, f.pixels + static_cast<size_t>(c.outHeight - 1) * stride);
    }
}

// Pixels hold levels 0 to 127, as greyLevel returns them, and the palette doubles them: level 64
// shows as 128 and level 127 as 254. The upper half repeats the lower one because the doubled
// index wraps at 256, so entry 128 is black again.
TEST(OutputSetup, GreyPalette) {
    for (Kind kind : {Kind::grey, Kind::lumaOnly}) {
        OutputFrame f(kind == Kind::grey ? SamplingMode::grey : SamplingMode::h2v1, kind, 16, 8, 0);
        ASSERT_EQ(f.setupResult, 0);
        const uint8_t* table = f.block + 40;
        for (int i = 0; i < 256; ++i) {
            const uint8_t level = static_cast<uint8_t>((2 * i) & 255);
            const uint8_t want[4] = {level, level, level, 0};
            ASSERT_EQ(std::memcmp(table + 4 * i, want, 4), 0) << "entry " << i;
        }
        EXPECT_EQ(table[4 * 0], 0);
        EXPECT_EQ(table[4 * 128], 0);
        EXPECT_EQ(table[4 * 127], 254);
        EXPECT_EQ(table[4 * 255], 254);
    }
}

TEST(OutputSetup, OutOfMemory) {
    struct Case {
        Kind kind;
        uint32_t failAt;  // which allocation of the set-up fails
        bool bitmapLeft, histogramLeft;
    };
    const Case cases[] = {
        {Kind::grey, 1, false, false},
        {Kind::colour, 1, false, true},  // the histogram is still taken, and freed by the cleanup
        {Kind::colour, 2, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.failAt));
        // Must be armed before the frame is made, as setupOutput runs inside its constructor, and
        // disarmed right after, so that the allocations of the next case are not hit.
        platform::failAllocationAt(c.failAt);
        OutputFrame f(c.kind == Kind::grey ? SamplingMode::grey : SamplingMode::h1v1, c.kind, 16, 16, 0);
        platform::failAllocationAt(0);
        EXPECT_EQ(f.setupResult, -1);
        EXPECT_EQ(f.ctx->errorCode, ErrorCode::outOfMemory);
        // Which handles survive tells how far the set-up got. Those that remain are released by
        // the destructor of OutputFrame, so the test itself frees nothing.
        EXPECT_EQ(f.ctx->hBitmap != 0, c.bitmapLeft);
        EXPECT_EQ(f.ctx->hHistogram != 0, c.histogramLeft);
    }
}

// ---------------------------------------------------------------------------
// Bitmap helpers

// The header, the palette and rows padded to four bytes, bottom row first,
// in one block.
TEST(OutputDib, CreateDibLaysOutHeaderPaletteAndRows) {
    auto u32 = [](const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; };
    auto u16 = [](const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; };
    ZHANDLE h = createDib(24, 256, 5, 3);  // rows of 16 bytes
    ASSERT_NE(h, ZHANDLE{});
    EXPECT_EQ(GlobalSize(h), 40u + 1024u + 48u);
    // createDib has to hand back an unlocked block. A lock left behind would unbalance the
    // GlobalLock and GlobalUnlock pairs of its callers.
    EXPECT_EQ(platform::lockCount(h), 0u);
    auto* header = static_cast<uint8_t*>(GlobalLock(h));
    EXPECT_EQ(u32(header), 40u);
    EXPECT_EQ(u32(header + 4), 5u);
    EXPECT_EQ(u32(header + 8), 3u);
    EXPECT_EQ(u16(header + 12), 1u);
    EXPECT_EQ(u16(header + 14), 24u);
    EXPECT_EQ(u32(header + 20), 48u);
    EXPECT_EQ(u32(header + 32), 256u);
    GlobalUnlock(h);
    EXPECT_EQ(platform::lockCount(h), 0u);
    GlobalFree(h);

    // Without colours the pixels follow the header directly: 40 bytes plus one pixel of 3 bytes
    // padded to 4 makes 44.
    ZHANDLE noPalette = createDib(24, 0, 1, 1);
    ASSERT_NE(noPalette, ZHANDLE{});
    EXPECT_EQ(GlobalSize(noPalette), 44u);
    GlobalFree(noPalette);
}

// At 10 pixels a row takes 12 bytes with eight bits and 32 with 24 bits. Output starts at row 6 of
// 7, so at byte 72 or 192. The luma-only case shares its mode with the colour one, which shows
// that the mode alone must not select the stride.
TEST(OutputDib, StartPositionUsesTheStrideOfTheBitmapWritten) {
    const struct {
        SamplingMode mode;
        Kind kind;
        uint32_t stride;
    } cases[] = {{SamplingMode::grey, Kind::grey, 12},
                 {SamplingMode::h1v1, Kind::colour, 32},
                 {SamplingMode::h1v1, Kind::lumaOnly, 12}};
    for (const auto& c : cases) {
        OutputFrame f(c.mode, c.kind, 10, 7, 0);
        ASSERT_EQ(f.setupResult, 0);
        EXPECT_EQ(f.ctx->rowPtr, f.pixels + 6 * c.stride);
    }
}

// ---------------------------------------------------------------------------
// Block writers

// Every placement of a block against a 10 x 10 image: pixel (x + j, y - i)
// holds block value [i][j] exactly when it lies inside the image; no other
// byte changes.
TEST(OutputWriters, ClipAtRightAndBottomEdges) {
    constexpr int kSize = 10;
    constexpr uint8_t kUntouched = 0xEE;
    // Built without setupOutput: the buffers are the test's own, and only the size and the two
    // strides are filled in.
    auto ctx = std::make_unique<DecodeContext>();
    ctx->width = kSize;
    ctx->height = kSize;
    ctx->stride8 = 12;
    ctx->stride24 = 32;
    int16_t grey[64];
    uint8_t rgb[192];
    for (int i = 0; i < 64; ++i) grey[i] = static_cast<int16_t>(0x1100 + i);  // only the low byte is stored
    // The largest index, 191, fits a byte, so each byte of the block has a value of its own and a
    // swapped channel or pixel shows up.
    for (int i = 0; i < 192; ++i) rgb[i] = static_cast<uint8_t>(i);

    // These are the block sizes at full, half and quarter size. At one eighth a block is a single
    // pixel, which EighthSizeWritesOnlyInsideTheImage covers.
    for (int n : {8, 4, 2}) {
        // y is the row of the block's top line and further lines go down in row number, so a
        // negative y puts the whole block below the image. The x loop likewise goes past the right
        // edge, where nothing may be written.
        for (int y = -2; y < kSize; ++y) {
            for (int x = 0; x <= kSize + 1; ++x) {
                std::vector<uint8_t> grey8(12 * kSize, kUntouched), want8 = grey8;
                std::vector<uint8_t> rgb24(32 * kSize, kUntouched), want24 = rgb24;
                for (int i = 0; i < n; ++i) {
                    for (int j = 0; j < n; ++j) {
                        int row = y - i, col = x + j;
                        // Only two edges need a test, since y never exceeds the top row and x is
                        // never negative. For n = 4 at x = 8, y = 1, rows 1 and 0 and columns 8
                        // and 9 remain, 4 of 16 pixels.
                        if (row < 0 || col >= kSize) continue;
                        // Block lines are 8 samples apart whatever n is, as a reduced block fills
                        // only the top left corner of the 8 x 8 slot.
                        want8[static_cast<size_t>(row * 12 + col)] = static_cast<uint8_t>(8 * i + j);
                        for (int k = 0; k < 3; ++k)
                            want24[static_cast<size_t>(row * 32 + 3 * col + k)] =
                                static_cast<uint8_t>(24 * i + 3 * j + k);
                    }
                }
                writeGreyBlock(grey8.data(), grey, x, y, n, ctx.get());
                writeRgbBlock(rgb24.data(), rgb, x, y, n, ctx.get());
                // Comparing the whole buffers also covers the padding: with a stride of 12, bytes
                // 10 and 11 of a row must keep their fill value.
                ASSERT_EQ(grey8, want8) << "grey n " << n << " x " << x << " y " << y;
                ASSERT_EQ(rgb24, want24) << "rgb n " << n << " x " << x << " y " << y;
            }
        }
    }
}

// The level is the sample plus 128, limited to a byte and halved: -1 gives 127 / 2 = 63, 0 gives
// 64, and from 126 upwards it stays at 127.
TEST(OutputGrey, LevelsAndMapping) {
    const int samples[] = {-32768, -300, -129, -128, -127, -1, 0, 1, 126, 127, 128, 200, 32767};
    const int levels[] = {0, 0, 0, 0, 0, 63, 64, 64, 127, 127, 127, 127, 127};
    for (size_t i = 0; i < std::size(samples); ++i) EXPECT_EQ(greyLevel(samples[i]), levels[i]) << samples[i];

    for (int n : {8, 4, 2}) {
        // original keeps a copy because mapGreyBlock works in place. Odd positions get the sample
        // plus one, so at index 25 the value 32767 turns into -32768 in 16 bits and the lower
        // limit is met as well.
        int16_t block[64], original[64];
        for (int i = 0; i < 64; ++i)
            original[i] = block[i] = static_cast<int16_t>(samples[i % std::size(samples)] + (i & 1));
        mapGreyBlock(block, n);
        for (int i = 0; i < 64; ++i) {
            // Only the top left n x n corner may be mapped; the other entries of the slot must
            // come back unchanged.
            bool inside = i / 8 < n && i % 8 < n;
            EXPECT_EQ(block[i], inside ? greyLevel(original[i]) : original[i]) << "n " << n << " index " << i;
        }
    }
}

// ---------------------------------------------------------------------------
// MCU routines against the upsampling model

// Deterministic sample of slot `slot`, position `index`, of MCU number `mcu`:
// luma reaches beyond the nominal range so that every limit is exercised.
// With extremeSamples, every other sample takes any 16-bit value, as damaged
// data can give, so that the vector forms meet every sum and limit.
bool extremeSamples = false;

int16_t sampleOf(uint32_t mcu, int slot, int index, bool chroma) {
    // A pure function of its arguments, apart from the extremeSamples flag: fillMcu and
    // expectedPixels each compute the same sample without passing any data between them. The flag
    // must therefore not change between running a frame and modelling it.
    uint32_t h = mcu * 2654435761u ^ static_cast<uint32_t>(slot) * 40503u ^ static_cast<uint32_t>(index) * 2246822519u;
    h ^= h >> 15;
    h *= 2246822519u;
    h ^= h >> 13;
    // The lowest bit decides whether the sample is extreme, while the value comes from bits 8 to
    // 23, so the choice does not limit the values.
    if (extremeSamples && (h & 1) != 0) return static_cast<int16_t>(h >> 8);
    // Chroma covers -128 to 127 and luma -150 to 149, a little past both limits of a byte.
    const int range = chroma ? 256 : 300;
    return static_cast<int16_t>(static_cast<int>(h % static_cast<uint32_t>(range)) - range / 2);
}

// Fills all 64 entries of all six slots, even those a routine should not use. One that reads
// outside the reduced corner, or takes the wrong slot, then picks up other values and differs from
// the model.
void fillMcu(DecodeContext& ctx, uint32_t mcu, int lumaBlocks) {
    auto& buffer = ctx.mcuBuffer;
    for (int slot = 0; slot < 6; ++slot)
        for (int i = 0; i < 64; ++i)
            buffer[static_cast<size_t>(slot)][static_cast<size_t>(i)] = sampleOf(mcu, slot, i, slot >= lumaBlocks);
}

// The pixel array the model expects: pixel (r, c) of an MCU takes luma slot
// (c div n, r div n) sample [r mod n][c mod n] and chroma [r div vf][c div hf].
std::vector<uint8_t> expectedPixels(const OutputFrame& f) {
    const DecodeContext& ctx = *f.ctx;
    const Factors fac = factorsOf(ctx.samplingMode);
    const int n = 8 >> ctx.scaleShift;
    const int mcuW = fac.hf * n, mcuH = fac.vf * n;
    // MCUs across the output, rounded up as the last one may be cut. It has to agree with
    // blocksWide / hf, which the caller asserts, or the MCU numbers below would drift from row to
    // row.
    const int perRow = (ctx.width + mcuW - 1) / mcuW;
    const uint32_t stride = f.stride();
    // Padding bytes remain zero in the model, so the comparison also demands that the routines
    // leave the row padding at zero.
    std::vector<uint8_t> out(static_cast<size_t>(stride) * ctx.height, 0);
    for (int t = 0; t < ctx.height; ++t) {
        for (int x = 0; x < ctx.width; ++x) {
            // t counts rows from the top, as MCUs arrive, and only the storage row is turned
            // round. In an h2v2 frame at full size, column 25 of row 17 in an image two MCUs wide
            // belongs to MCU 1 * 2 + 1 = 3.
            const auto mcu = static_cast<uint32_t>((t / mcuH) * perRow + x / mcuW);
            const int r = t % mcuH, c = x % mcuW;
            const int slot = (r / n) * fac.hf + c / n;
            const int16_t luma = sampleOf(mcu, slot, (r % n) * 8 + c % n, false);
            const size_t row = static_cast<size_t>(ctx.height - 1 - t) * stride;
            if (f.eightBit()) {
                out[row + static_cast<size_t>(x)] = greyLevel(luma);
            } else {
                // One chroma sample serves hf x vf pixels. At full size with h2v2, the pixel at r
                // = 15, c = 9 takes luma slot 3, entry [7][1], and chroma entry [7][4].
                const int chromaIndex = (r / fac.vf) * 8 + c / fac.hf;
                yccToBgr(luma, sampleOf(mcu, fac.lumaBlocks, chromaIndex, true),
                         sampleOf(mcu, fac.lumaBlocks + 1, chromaIndex, true), &out[row + 3 * static_cast<size_t>(x)]);
            }
        }
    }
    return out;
}

// Feeds the frame's MCUs as the MCU loop does, stopping once outY is negative.
// Returns the number of MCUs output.
uint32_t runFrame(OutputFrame& f, bool checkRowPtr) {
    DecodeContext& ctx = *f.ctx;
    const Factors fac = factorsOf(ctx.samplingMode);
    const size_t pixelBytes = f.eightBit() ? 1 : 3;
    uint32_t n = 0;
    while (n < ctx.mcuCount) {
        // The slots are refilled before each call, with the same MCU number that expectedPixels
        // works out from the pixel position.
        fillMcu(ctx, n, fac.lumaBlocks);
        outputMcu(&ctx, f.pixels);
        ++n;
        // Leaves before the rowPtr check, since a position below row 0 no longer refers to a place
        // in the bitmap.
        if (ctx.outY < 0) break;
        if (checkRowPtr && ctx.rowPtr != f.pixels + static_cast<size_t>(ctx.outY) * f.stride() +
                                             pixelBytes * static_cast<size_t>(ctx.outX)) {
            ADD_FAILURE() << "rowPtr does not follow the position after MCU " << n;
            break;
        }
    }
    return n;
}

struct RoutineCase {
    SamplingMode mode;
    Kind kind;
};

// Runs 7 layouts at 4 scales and 10 sizes, 280 frames in all. It returns void because the ASSERT
// macros leave the function with a plain return.
void expectEveryRoutineMatchesTheModel() {
    const RoutineCase routines[] = {
        {SamplingMode::grey, Kind::grey},     {SamplingMode::h2v1, Kind::colour},
        {SamplingMode::h2v2, Kind::colour},   {SamplingMode::h1v1, Kind::colour},
        {SamplingMode::h2v1, Kind::lumaOnly}, {SamplingMode::h2v2, Kind::lumaOnly},
        {SamplingMode::h1v1, Kind::lumaOnly},
    };
    // Image sizes: one pixel, single rows and columns, sizes that cut the last
    // MCU at every scale, whole MCUs, and the widest image.
    const struct {
        uint16_t width, height;
    } sizes[] = {{1, 1}, {1, 17}, {17, 1}, {5, 3}, {23, 13}, {33, 31}, {40, 40}, {57, 50}, {130, 70}, {32767, 9}};

    for (const auto& routine : routines) {
        for (int8_t scale = 0; scale <= 3; ++scale) {
            for (const auto& size : sizes) {
                // The scale is widened to int for the message, as an int8_t would be printed as a
                // character.
                SCOPED_TRACE(testing::Message()
                             << "mode " << static_cast<int>(routine.mode) << " kind " << static_cast<int>(routine.kind)
                             << " scale " << int{scale} << " size " << size.width << " x " << size.height);
                OutputFrame f(routine.mode, routine.kind, size.width, size.height, scale);
                ASSERT_EQ(f.setupResult, 0);
                const DecodeContext& ctx = *f.ctx;
                const Factors fac = factorsOf(ctx.samplingMode);
                // For h2v2 at half size an MCU covers 8 x 8 output pixels. A width of 23 becomes
                // 12, which needs two MCUs, and the frame has 4 / 2 = 2 as well. If the counts
                // differed, the rows would be filled out of step.
                const int mcuW = fac.hf * (8 >> scale), mcuH = fac.vf * (8 >> scale);
                // The output size takes exactly the frame's MCUs: one row of
                // MCUs per band, and the last MCU completes the bitmap.
                ASSERT_EQ((ctx.width + mcuW - 1) / mcuW, ctx.blocksWide / fac.hf);
                ASSERT_EQ((ctx.height + mcuH - 1) / mcuH, ctx.blocksHigh / fac.vf);

                // Copied after the set-up and before any output, to detect writes that run below
                // row 0 into the palette.
                std::vector<uint8_t> head(f.block, f.block + kDibPixelOffset);
                // The rowPtr check is asked for at one eighth only, the scale at which the pixels
                // are written through that pointer.
                const uint32_t used = runFrame(f, scale == 3);
                EXPECT_EQ(used, ctx.mcuCount);
                EXPECT_LT(ctx.outY, 0);
                EXPECT_EQ(std::memcmp(f.block, head.data(), kDibPixelOffset), 0) << "header or palette changed";

                const std::vector<uint8_t> want = expectedPixels(f);
                const size_t count = want.size();
                ASSERT_EQ(count + kDibPixelOffset, f.blockBytes());
                // Stops at the first difference, because one shifted MCU would otherwise report
                // almost the whole bitmap.
                for (size_t i = 0; i < count; ++i) {
                    if (f.pixels[i] != want[i]) {
                        ADD_FAILURE() << "first difference at stored row " << i / f.stride() << " byte "
                                      << i % f.stride() << ": " << int{f.pixels[i]} << " instead of " << int{want[i]};
                        break;
                    }
                }
            }
        }
    }
}

TEST(OutputRoutines, EveryLayoutAndScaleMatchesTheModel) { expectEveryRoutineMatchesTheModel(); }

TEST(OutputRoutines, EveryLayoutAndScaleMatchesTheModelOnExtremeSamples) {
    // The flag is shared by the tests of this program and is reset afterwards. A failed ASSERT in
    // the helper returns only from the helper, so the reset is still reached.
    extremeSamples = true;
    expectEveryRoutineMatchesTheModel();
    extremeSamples = false;
}

// The worked samples of the upsampling rule, straight from mcuBuffer.
TEST(OutputRoutines, ChromaOfNamedPixels) {
    // Returns the three bytes as a vector, so that a failing comparison prints the whole pixel. It
    // uses stride24 and is meant for colour frames only.
    auto pixelOf = [](const OutputFrame& f, int column, int rowFromTop) {
        const uint8_t* p =
            f.pixels + static_cast<size_t>(f.ctx->height - 1 - rowFromTop) * f.ctx->stride24 + 3 * column;
        return std::vector<uint8_t>(p, p + 3);
    };
    auto bgr = [](int y, int cb, int cr) {
        std::vector<uint8_t> v(3);
        yccToBgr(y, cb, cr, v.data());
        return v;
    };

    {  // mode 2 at full size: column 9 row 0 and column 0 row 15
        // Exactly one MCU fills this image. The samples not set below are zero from the
        // value-initialised context, which is why neighbouring pixels are expected with a luma of
        // 0.
        OutputFrame f(SamplingMode::h2v2, Kind::colour, 16, 16, 0);
        ASSERT_EQ(f.setupResult, 0);
        auto& buffer = f.ctx->mcuBuffer;
        buffer[1][0 * 8 + 1] = 40;   // top right [0][1]
        buffer[2][7 * 8 + 0] = -30;  // bottom left [7][0]
        buffer[4][0 * 8 + 4] = 20;   // Cb [0][4]
        buffer[5][0 * 8 + 4] = -20;  // Cr [0][4]
        buffer[4][7 * 8 + 0] = -50;  // Cb [7][0]
        buffer[5][7 * 8 + 0] = 60;   // Cr [7][0]
        outputMcu(f.ctx.get(), f.pixels);
        EXPECT_EQ(pixelOf(f, 9, 0), bgr(40, 20, -20));
        EXPECT_EQ(pixelOf(f, 8, 1), bgr(0, 20, -20));  // same chroma, the 2 x 2 square
        EXPECT_EQ(pixelOf(f, 0, 15), bgr(-30, -50, 60));
    }
    {  // mode 1 at half size: column 5 of row 2 takes right slot [2][1], chroma [2][2]
        OutputFrame f(SamplingMode::h2v1, Kind::colour, 16, 8, 1);
        ASSERT_EQ(f.setupResult, 0);
        ASSERT_EQ(f.ctx->width, 8);
        ASSERT_EQ(f.ctx->height, 4);
        auto& buffer = f.ctx->mcuBuffer;
        buffer[1][2 * 8 + 1] = 77;
        buffer[2][2 * 8 + 2] = -9;
        buffer[3][2 * 8 + 2] = 33;
        outputMcu(f.ctx.get(), f.pixels);
        EXPECT_EQ(pixelOf(f, 5, 2), bgr(77, -9, 33));
        // Columns 4 and 5 share chroma [2][2], but column 4 takes luma [2][0] of the right slot,
        // which was left at zero.
        EXPECT_EQ(pixelOf(f, 4, 2), bgr(0, -9, 33));
    }
}

// At 1/8 size the triples go through rowPtr: the right one only while
// outX < width - 1, the lower ones only while outY > 0. A mode-2 image 1 x 17
// gives a bitmap 1 x 3 of two MCUs; the second one's lower row and every
// right-hand pixel would fall outside the image.
TEST(OutputRoutines, EighthSizeWritesOnlyInsideTheImage) {
    constexpr uint8_t kUntouched = 0xEE;
    for (Kind kind : {Kind::colour, Kind::lumaOnly}) {
        SCOPED_TRACE(static_cast<int>(kind));
        OutputFrame f(SamplingMode::h2v2, kind, 1, 17, 3);
        ASSERT_EQ(f.setupResult, 0);
        ASSERT_EQ(f.ctx->width, 1);
        ASSERT_EQ(f.ctx->height, 3);
        ASSERT_EQ(f.ctx->mcuCount, 2u);
        auto& buffer = f.ctx->mcuBuffer;
        const size_t stride = f.stride();
        const size_t pixelBytes = kind == Kind::colour ? 3 : 1;
        // Overwrites the padding along with the pixels, so that a stray write to the right of the
        // only column becomes visible.
        std::memset(f.pixels, kUntouched, stride * 3);
        std::vector<uint8_t> head(f.block, f.block + kDibPixelOffset);

        // Each MCU gets a different value in its four luma slots, of which only entry [0][0]
        // counts at this scale. Slots 1 and 3 lie right of the image and must not appear, nor may
        // the 70 of the second MCU, which falls below the last row.
        const int16_t dc[2][4] = {{-100, 50, 20, 90}, {10, 60, 70, 80}};
        for (int m = 0; m < 2; ++m) {
                    for (int k = 0; k < 4; ++k) buffer[static_cast<size_t>(k)][0] = dc[m][k];
            outputMcu(f.ctx.get(), f.pixels);
        }
        EXPECT_LT(f.ctx->outY, 0);
        EXPECT_EQ(std::memcmp(f.block, head.data(), kDibPixelOffset), 0) << "written below row 0";
        // Rows from the top: the first MCU's upper and lower left pixels, then
        // the second MCU's upper left pixel.
        const int16_t lumas[3] = {dc[0][0], dc[0][2], dc[1][0]};
        // The visible lumas are -100, 20 and 10. With chroma left at zero they give 28, 148 and
        // 138 in all three channels, or the levels 14, 74 and 69 in the luma-only bitmap.
        for (int t = 0; t < 3; ++t) {
            const uint8_t* row = f.pixels + static_cast<size_t>(2 - t) * stride;
            std::vector<uint8_t> want(stride, kUntouched);
            if (kind == Kind::colour) {
                yccToBgr(lumas[t], 0, 0, want.data());
            } else {
                want[0] = greyLevel(lumas[t]);
            }
            EXPECT_EQ(std::vector<uint8_t>(row, row + stride), want) << "row " << t << " from the top";
            EXPECT_EQ(row[pixelBytes], kUntouched);
        }
    }
}

// ---------------------------------------------------------------------------
// Progress reports

struct ProgressCall {
    uint16_t kind, code;
    uintptr_t value;
};

// The callback receives no pointer to data of its caller, so the calls are collected in a static.
// It outlives each test, and users must clear it before a run.
std::vector<ProgressCall>& progressCalls() {
    static std::vector<ProgressCall> calls;
    return calls;
}

bool& abortProgress() {
    static bool abort = false;
    return abort;
}

uint16_t ZUROZUV_CALLBACK recordProgress(uint16_t kind, uint16_t code, uintptr_t value) {
    // The value of an error call is recorded as 0, so the list holds real values for the other
    // calls only.
    progressCalls().push_back({kind, code, kind == ZSTATUS_ERROR ? 0 : value});
    // A nonzero result requests the abort. It is given for progress calls alone, not for the error
    // call that follows.
    return kind == ZSTATUS_PROGRESS && abortProgress() ? 1 : 0;
}

// The expected figures equal 100 * rows done / (height - 1), rounded down: 6400 / 71 gives 90 for
// 72 rows and 6400 / 199 gives 32 for 200. At 64 or 128 rows the last step of 64 completes the
// image and is not reported. With 129 rows one row is still open after 128, so 100 is reported
// there.
TEST(OutputProgress, ReportedEverySixtyFourRowsButNotForTheLastBand) {
    const struct {
        const char* what;
        SamplingMode mode;
        Kind kind;
        uint16_t width, height;
        int8_t scale;
        uint16_t outHeight;
        std::vector<uintptr_t> percents;
    } cases[] = {
        {"grey full", SamplingMode::grey, Kind::grey, 8, 200, 0, 200, {32, 64, 96}},
        {"grey eighth", SamplingMode::grey, Kind::grey, 8, 1600, 3, 200, {32, 64, 96}},
        {"mode 2 full", SamplingMode::h2v2, Kind::colour, 16, 200, 0, 200, {32, 64, 96}},
        {"mode 2 eighth", SamplingMode::h2v2, Kind::colour, 16, 1600, 3, 200, {32, 64, 96}},
        {"luma only mode 2", SamplingMode::h2v2, Kind::lumaOnly, 16, 200, 0, 200, {32, 64, 96}},
        {"128 rows one at a time", SamplingMode::grey, Kind::grey, 8, 1024, 3, 128, {50}},
        {"72 rows", SamplingMode::grey, Kind::grey, 8, 72, 0, 72, {90}},
        {"64 rows", SamplingMode::grey, Kind::grey, 8, 64, 0, 64, {}},
        {"report at row 0", SamplingMode::h2v1, Kind::colour, 16, 257, 1, 129, {50, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OutputFrame f(c.mode, c.kind, c.width, c.height, c.scale);
        ASSERT_EQ(f.setupResult, 0);
        ASSERT_EQ(f.ctx->height, c.outHeight);
        f.ctx->statusProc = recordProgress;
        // A nonzero tag, so that the check of each call's code shows it being combined with the
        // phase.
        f.ctx->tagBits = 0x0100;
        progressCalls().clear();
        runFrame(f, false);
        std::vector<uintptr_t> percents;
        for (const auto& call : progressCalls()) {
            EXPECT_EQ(call.kind, ZSTATUS_PROGRESS);
            EXPECT_EQ(call.code, 0x0100 | ZPHASE_DECODE);
            percents.push_back(call.value);
        }
        EXPECT_EQ(percents, c.percents);
    }
}

TEST(OutputProgress, AnAbortLetsTheMcuFinish) {
    OutputFrame f(SamplingMode::grey, Kind::grey, 8, 200, 0);
    ASSERT_EQ(f.setupResult, 0);
    f.ctx->statusProc = recordProgress;
    progressCalls().clear();
    abortProgress() = true;
    // The image is one MCU wide and each MCU covers 8 rows, so the eighth call completes 64 rows
    // and triggers the first report, which the callback answers with the abort.
    for (int row = 0; row < 8; ++row) outputMcu(f.ctx.get(), f.pixels);
    abortProgress() = false;
    EXPECT_EQ(f.ctx->errorCode, ErrorCode::aborted);
    EXPECT_EQ(f.ctx->outX, 0);
    // The position has moved on past the eighth MCU, to row 135, despite the abort: outputMcu only
    // records the error, and stopping is left to its caller.
    EXPECT_EQ(f.ctx->outY, 199 - 64);
    ASSERT_EQ(progressCalls().size(), 2u);
    // Order matters here: the progress call that is refused comes first, then the one that reports
    // the error. No tag was set, so the code equals ZERR_ABORTED exactly.
    EXPECT_EQ(progressCalls()[0].kind, ZSTATUS_PROGRESS);
    EXPECT_EQ(progressCalls()[1].kind, ZSTATUS_ERROR);
    EXPECT_EQ(progressCalls()[1].code, ZERR_ABORTED);
}

}  // namespace
