// Crops with margins of more than 255 blocks through ZAT_CROPEX, on the large
// photographs, against jpegtran's crop of the same region: every kept
// coefficient of every component must be the same. ZAT_CROP keeps counting
// only the low byte of each margin.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <sys/wait.h>

#include <csetjmp>
#include <cstdio>

#include "test_support.h"

namespace {

// Holds the coefficients as libjpeg stores them, still quantised. Comparing two inner vectors with
// == therefore checks their block counts as well as their values.
struct Coefficients {
    int width = 0, height = 0;
    std::vector<std::vector<int16_t>> components;  // blocks in raster order, 64 each
};

// The manager must stay the first member, because onError casts the jpeg_error_mgr pointer that
// libjpeg holds back to the whole struct to reach the jump buffer.
struct ErrorJump {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, so this jumps back to the setjmp in
// readCoefficients, which then returns false.
void onError(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<ErrorJump*>(cinfo->err)->jump, 1); }

bool readCoefficients(const std::vector<uint8_t>& bytes, Coefficients* out) {
    jpeg_decompress_struct cinfo{};
    ErrorJump error{};
    cinfo.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = onError;
    // The jump target is set before the first libjpeg call that can fail. As cinfo starts zeroed,
    // jpeg_destroy_decompress also copes with a failure while the object is being created.
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    // This stops after entropy decoding. No dequantisation or inverse DCT takes place, so two
    // lossless crops can be compared for equality without a rounding tolerance.
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&cinfo);
    out->width = static_cast<int>(cinfo.image_width);
    out->height = static_cast<int>(cinfo.image_height);
    out->components.clear();
    for (int c = 0; c < cinfo.num_components; ++c) {
        const jpeg_component_info& comp = cinfo.comp_info[c];
        std::vector<int16_t> blocks;
        // height_in_blocks and width_in_blocks leave out the dummy blocks that pad the last MCU.
        // The values an encoder puts into that padding do not affect the comparison.
        for (JDIMENSION row = 0; row < comp.height_in_blocks; ++row) {
            JBLOCKARRAY line = (*cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo), arrays[c],
                                                                row, 1, FALSE);
            for (JDIMENSION col = 0; col < comp.width_in_blocks; ++col)
                blocks.insert(blocks.end(), line[0][col], line[0][col] + 64);
        }
        out->components.push_back(std::move(blocks));
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// Standard input comes from /dev/null so that the probe cannot wait for data. A missing program
// makes the shell return a non-zero status, which counts as absent.
bool haveJpegtran() { return std::system("jpegtran -version >/dev/null 2>&1 </dev/null") == 0; }

// Returns an empty vector when jpegtran fails. The region has the form WxH+X+Y in pixels, and the
// output file is removed once it has been read.
std::vector<uint8_t> jpegtranCrop(const std::string& path, const std::string& region) {
    const std::string out = test::tempPath("jpegtran_crop.jpg");
    const std::string command = "jpegtran -copy none -crop " + region + " -outfile '" + out + "' '" + path + "'";
    if (std::system(command.c_str()) != 0) return {};
    auto bytes = test::readFile(out);
    std::remove(out.c_str());
    return bytes;
}

// Returns an empty vector when the call yields no handle. Both the input block and the result are
// freed here, so callers deal with plain vectors.
std::vector<uint8_t> cropEx(const std::vector<uint8_t>& image, const uint16_t margins[4]) {
    ZHANDLE in = test::toGlobal(image);
    uint32_t size = 0;
    ZHANDLE out = ZAT_CROPEX(nullptr, in, static_cast<uint32_t>(image.size()), 0, margins, nullptr, &size, nullptr);
    GlobalFree(in);
    if (out == 0) return {};
    auto bytes = test::fromGlobal(out, size);
    GlobalFree(out);
    return bytes;
}

}  // namespace

TEST(CropWide, MarginsAboveTwoHundredFiftyFiveKeepJpegtransCoefficients) {
    const std::string dir = test::sharedDir();
    if (dir.empty() || !std::filesystem::exists(dir + "/bench/big420.jpg")) GTEST_SKIP() << "bench photographs absent";
    if (!haveJpegtran()) GTEST_SKIP() << "jpegtran absent";
    // Margins in blocks, left, top, right, bottom: even, so that they stay
    // whole in every layout.
    const std::array<std::array<uint16_t, 4>, 3> marginSets{{{300, 260, 10, 100}, {256, 2, 290, 300}, {2, 370, 2, 2}}};
    for (const char* name : {"big420.jpg", "big422.jpg", "big444.jpg", "biggrey.jpg", "big420rst.jpg"}) {
        const std::string path = dir + "/bench/" + name;
        const auto image = test::readFile(path);
        for (const auto& m : marginSets) {
            SCOPED_TRACE(testing::Message() << name << " margins " << m[0] << "," << m[1] << "," << m[2] << ","
                                            << m[3]);
            // 4536 x 3024 pixels: 567 x 378 blocks, and 568 wide where an MCU
            // is two blocks wide (the right margin counts from the MCU edge).
            const int blocksWide = std::string(name).find("42") != std::string::npos ? 568 : 567;
            // For the first margin set on a 4:2:0 file, the width is (568 - 300 - 10) * 8 = 2064
            // and the height (378 - 260 - 100) * 8 = 144. The region becomes 2064x144+2400+2080.
            // Even margins make both offsets multiples of 16, so jpegtran does not have to move
            // the corner back to an MCU edge.
            const int keptW = (blocksWide - m[0] - m[2]) * 8, keptH = (378 - m[1] - m[3]) * 8;
            const std::string region = std::to_string(keptW) + "x" + std::to_string(keptH) + "+" +
                                       std::to_string(m[0] * 8) + "+" + std::to_string(m[1] * 8);
            const auto ours = cropEx(image, m.data());
            const auto theirs = jpegtranCrop(path, region);
            ASSERT_FALSE(ours.empty());
            ASSERT_FALSE(theirs.empty());
            Coefficients a, b;
            ASSERT_TRUE(readCoefficients(ours, &a));
            ASSERT_TRUE(readCoefficients(theirs, &b));
            EXPECT_EQ(a.width, keptW);
            EXPECT_EQ(a.height, keptH);
            EXPECT_EQ(a.width, b.width);
            EXPECT_EQ(a.height, b.height);
            // This has to be a fatal check, since the loop below indexes both lists with the same
            // component number.
            ASSERT_EQ(a.components.size(), b.components.size());
            for (size_t c = 0; c < a.components.size(); ++c)
                EXPECT_TRUE(a.components[c] == b.components[c]) << "component " << c << " differs";
        }
    }
}

// The same margin words through both entry points: ZAT_CROP takes 0x0102 as 2
// blocks, ZAT_CROPEX as 258.
TEST(CropWide, CropCountsTheLowByteAndCropExTheWholeWord) {
    // 2200 pixels make 275 blocks. With a single 1x1 component an MCU is one block, so the odd
    // right margin of 3 stays whole.
    const auto image = test::makeJpeg({.width = 2200, .height = 64, .components = 1, .hLuma = 1, .vLuma = 1});
    const uint16_t margins[4] = {0x0102, 0, 0x0003, 0};
    ZHANDLE in = test::toGlobal(image);
    uint32_t size = 0;
    ZHANDLE low = ZAT_CROP(nullptr, in, static_cast<uint32_t>(image.size()), 0, margins, nullptr, &size, nullptr);
    ASSERT_NE(low, 0);
    Coefficients a;
    ASSERT_TRUE(readCoefficients(test::fromGlobal(low, size), &a));
    // The left margin counts as 2 here, which leaves 270 blocks or 2160 pixels. The same words
    // through cropEx leave 275 - 258 - 3 = 14 blocks, or 112 pixels.
    EXPECT_EQ(a.width, (275 - 2 - 3) * 8);
    GlobalFree(low);
    GlobalFree(in);
    const auto whole = cropEx(image, margins);
    ASSERT_FALSE(whole.empty());
    Coefficients b;
    ASSERT_TRUE(readCoefficients(whole, &b));
    EXPECT_EQ(b.width, (275 - 258 - 3) * 8);
    EXPECT_EQ(b.height, 64);
}
