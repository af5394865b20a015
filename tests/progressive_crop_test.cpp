// Crops of progressive files through ZAT_CROPFLAGS: the output is a
// baseline file that keeps exactly the coefficients and quantisation tables
// of the kept blocks, the same as jpegtran's crop of the same region and as
// our own crop of the file's baseline form; errors are those of a baseline
// crop or of the progressive decode.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>

#include "cli_support.h"
#include "test_support.h"

namespace {

// The manager must stay the first member: libjpeg hands back only a pointer to it, and onError
// casts that pointer to the whole struct to reach the jump buffer.
struct ErrorJump {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// libjpeg requires that error_exit doesn't return. The jump makes the caller's setjmp return 1, so
// a bad file becomes a failed call instead of ending the test process.
void onError(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<ErrorJump*>(cinfo->err)->jump, 1); }

// What a crop must keep: size, layout, tables and every real block.
struct Coefficients {
    int width = 0, height = 0;
    bool progressive = false;
    // One entry per component, horizontal factor times 16 plus vertical factor.
    std::vector<int> sampling;
    std::vector<std::vector<uint16_t>> quant;
    // One vector per component, 64 values a block, with the blocks in row order.
    std::vector<std::vector<int16_t>> blocks;
    // The progressive flag is left out, so a progressive file and its baseline form can compare
    // equal; the crop test checks that flag by itself.
    bool operator==(const Coefficients& o) const {
        return width == o.width && height == o.height && sampling == o.sampling && quant == o.quant &&
               blocks == o.blocks;
    }
};

// Returns false on any libjpeg error. Empty input is one of them, so a crop that failed and gave
// no bytes shows up here as false.
bool readCoefficients(const std::vector<uint8_t>& bytes, Coefficients* out) {
    jpeg_decompress_struct cinfo{};
    ErrorJump error{};
    cinfo.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = onError;
    // This has to come before the first libjpeg call that can fail. The zeroed cinfo lets the
    // destroy call work even when creation itself did not finish.
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    // Reads every scan and stops at the quantised coefficients, with no inverse transform, so the
    // comparison is exact. The arrays belong to cinfo and must be copied out before it is
    // finished.
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&cinfo);
    *out = {};
    out->width = static_cast<int>(cinfo.image_width);
    out->height = static_cast<int>(cinfo.image_height);
    out->progressive = cinfo.progressive_mode != 0;
    for (int c = 0; c < cinfo.num_components; ++c) {
        const jpeg_component_info& comp = cinfo.comp_info[c];
        // Factors 2x2 give 2 * 16 + 2 = 34, 2x1 gives 33 and 1x1 gives 17.
        out->sampling.push_back(comp.h_samp_factor * 16 + comp.v_samp_factor);
        // The table is taken by value for each component, so two files that number their tables
        // differently still compare equal.
        out->quant.emplace_back(comp.quant_table->quantval, comp.quant_table->quantval + 64);
        std::vector<int16_t> blocks;
        // These counts leave out the blocks that only pad the last MCU, whose content is up to the
        // encoder. In 4:2:0 at 53 rows the luma has 7 real block rows, while the 4 MCU rows hold
        // 8.
        for (JDIMENSION row = 0; row < comp.height_in_blocks; ++row) {
            JBLOCKARRAY line = (*cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo), arrays[c],
                                                                row, 1, FALSE);
            for (JDIMENSION col = 0; col < comp.width_in_blocks; ++col)
                blocks.insert(blocks.end(), line[0][col], line[0][col] + 64);
        }
        out->blocks.push_back(std::move(blocks));
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// The coefficients rewritten losslessly: progressive with the given scan
// script (libjpeg's standard one when empty), or one baseline scan with the
// standard tables (which code every DC difference a crop may make).
std::vector<uint8_t> transcode(const std::vector<uint8_t>& in, bool progressive,
                               const std::vector<jpeg_scan_info>& scans, unsigned restart) {
    jpeg_decompress_struct src{};
    jpeg_compress_struct dst{};
    ErrorJump error{};
    src.err = jpeg_std_error(&error.manager);
    // Both objects share one error manager, so an error while reading or writing lands in the same
    // setjmp, where both are destroyed.
    dst.err = src.err;
    error.manager.error_exit = onError;
    // With a null buffer, jpeg_mem_dest allocates one itself. It belongs to this function, as
    // destroying dst does not free it.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_create_decompress(&src);
    jpeg_create_compress(&dst);
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_compress(&dst);
        jpeg_destroy_decompress(&src);
        std::free(buffer);
        return {};
    }
    jpeg_mem_src(&src, in.data(), static_cast<unsigned long>(in.size()));
    jpeg_read_header(&src, TRUE);
    jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&src);
    // This also resets dst to its defaults, a sequential frame without restarts, so the scan
    // script and the restart interval must be set after it.
    jpeg_copy_critical_parameters(&src, &dst);
    if (progressive && scans.empty()) jpeg_simple_progression(&dst);
    if (progressive && !scans.empty()) {
        // dst keeps only the pointer, so the script must live until the compression is finished.
        dst.scan_info = scans.data();
        dst.num_scans = static_cast<int>(scans.size());
    }
    // A crop gives blocks new neighbours and so new DC differences, for which tables fitted to
    // this image could lack codes. For progressive output libjpeg turns optimisation on by itself.
    dst.optimize_coding = FALSE;
    // Counted in MCUs, with 0 for none. In a scan of one component an MCU is a single block.
    dst.restart_interval = restart;
    jpeg_mem_dest(&dst, &buffer, &size);
    // The blocks are fetched from src's arrays during jpeg_finish_compress, so src may be finished
    // only after that. The same call also sets the final buffer and size.
    jpeg_write_coefficients(&dst, coefficients);
    jpeg_finish_compress(&dst);
    jpeg_finish_decompress(&src);
    std::vector<uint8_t> out(buffer, buffer + size);
    jpeg_destroy_compress(&dst);
    jpeg_destroy_decompress(&src);
    std::free(buffer);
    return out;
}

// Successive approximation of DC and AC with spectral bands, one
// component per AC scan, as a custom scan script writes it.
std::vector<jpeg_scan_info> approximations(int components) {
    // Fields are component count, component indexes, first and last coefficient, previous and new
    // low bit. Each refinement must start at the bit where the scan before it stopped and add one
    // bit. A value of 13 in band 1 to 9 arrives as 3, then 6, then 13.
    std::vector<jpeg_scan_info> s;
    // A DC scan may interleave components but an AC scan may not, and the DC scan must precede a
    // component's AC scans.
    if (components == 3) s.push_back({3, {0, 1, 2, 0}, 0, 0, 0, 1});
    else s.push_back({1, {0, 0, 0, 0}, 0, 0, 0, 1});
    for (int c = 0; c < components; ++c) {
        s.push_back({1, {c, 0, 0, 0}, 1, 9, 0, 2});
        s.push_back({1, {c, 0, 0, 0}, 10, 63, 0, 1});
        s.push_back({1, {c, 0, 0, 0}, 1, 9, 2, 1});
        // Both bands now stand at bit 1, so one scan can refine all of 1 to 63.
        s.push_back({1, {c, 0, 0, 0}, 1, 63, 1, 0});
    }
    for (int c = 0; c < components; ++c) s.push_back({1, {c, 0, 0, 0}, 0, 0, 1, 0});
    return s;
}

// Returns 0 on failure; otherwise the caller frees the block. The status log is cleared first, so
// afterwards it holds this call's reports alone.
ZHANDLE cropCall(const std::vector<uint8_t>& image, const std::array<uint16_t, 4>& m, uint32_t flags,
                 uint32_t* size) {
    ZHANDLE in = test::toGlobal(image);
    test::resetStatus();
    ZHANDLE out = ZAT_CROPFLAGS(nullptr, in, static_cast<uint32_t>(image.size()), flags, 0, m.data(), nullptr, size,
                                test::recordStatus);
    GlobalFree(in);
    return out;
}

std::vector<uint8_t> crop(const std::vector<uint8_t>& image, const std::array<uint16_t, 4>& m, uint32_t flags) {
    uint32_t size = 0;
    ZHANDLE out = cropCall(image, m, flags, &size);
    if (out == 0) return {};
    auto bytes = test::fromGlobal(out, size);
    GlobalFree(out);
    return bytes;
}

// The error code of the last call's error report, 0 when there was none.
uint16_t lastError() {
    // The first error report decides; reports of other kinds are passed over.
    for (const test::StatusCall& c : test::statusLog().calls)
        if (c.kind == ZSTATUS_ERROR) return c.code;
    return 0;
}

bool haveTool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The region is WxH+X+Y in pixels. Gives no bytes when jpegtran exits with anything but 0, which
// then fails the caller's readCoefficients.
std::vector<uint8_t> jpegtranCrop(const std::vector<uint8_t>& image, const std::string& region) {
    const std::string in = test::tempPath("pcrop_in.jpg"), out = test::tempPath("pcrop_out.jpg");
    test::writeFile(in, image);
    const std::string command = "jpegtran -copy none -crop " + region + " -outfile '" + out + "' '" + in + "'";
    std::vector<uint8_t> bytes;
    if (std::system(command.c_str()) == 0) bytes = test::readFile(out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    return bytes;
}

// djpeg also exits with a nonzero status after mere warnings, so corrupt data that it could still
// decode counts as unreadable.
bool djpegReads(const std::vector<uint8_t>& image) {
    const std::string in = test::tempPath("pcrop_djpeg.jpg");
    test::writeFile(in, image);
    const bool ok = std::system(("djpeg -outfile /dev/null '" + in + "' 2>/dev/null").c_str()) == 0;
    std::remove(in.c_str());
    return ok;
}

struct Case {
    const char* name;
    test::FixtureSpec spec;
    bool custom;  // the approximation script, else libjpeg's standard progression
    unsigned restart;
};

// Every case must keep at least one block under each entry of kMargins: 20 rows make 3 block rows,
// of which a margin of 2 leaves one, and 40 columns make 5 blocks, of which margins of 4 leave
// one.
const Case kCases[] = {
    {"420 standard", {.width = 77, .height = 53}, false, 0},
    {"420 approximations restarts", {.width = 77, .height = 53}, true, 3},
    {"422 standard restarts", {.width = 61, .height = 35, .hLuma = 2, .vLuma = 1}, false, 5},
    {"444 approximations", {.width = 40, .height = 33, .hLuma = 1, .vLuma = 1, .quality = 98}, true, 0},
    {"grey approximations restarts", {.width = 45, .height = 70, .components = 1}, true, 7},
    {"grey standard", {.width = 300, .height = 20, .components = 1, .smooth = true}, false, 0},
};

// Left, top, right, bottom, in blocks; even, so that no layout rounds them.
constexpr std::array<std::array<uint16_t, 4>, 4> kMargins{{{0, 0, 0, 0}, {2, 2, 0, 0}, {2, 0, 2, 2}, {0, 2, 4, 0}}};

}  // namespace

TEST(ProgressiveCrop, KeepsTheCoefficientsOfJpegtransCropAndOfTheBaselineCrop) {
    // Without the tools the test still compares against the crop of the baseline form.
    const bool tools = haveTool("jpegtran") && haveTool("djpeg");
    for (const Case& k : kCases) {
        const auto progressive =
            transcode(test::makeJpeg(k.spec), true, k.custom ? approximations(k.spec.components) : std::vector<jpeg_scan_info>{},
                      k.restart);
        ASSERT_FALSE(progressive.empty()) << k.name;
        // Made from the progressive file, so both crops start from the same coefficients.
        const auto baseline = transcode(progressive, false, {}, 0);
        const bool wide = k.spec.components == 3 && k.spec.hLuma == 2;
        const bool high = k.spec.components == 3 && k.spec.vLuma == 2;
        // Rounded up to whole MCUs, two blocks wide where chroma is halved. A width of 77 gives 10
        // blocks, already even; a height of 53 gives 7, which 4:2:0 rounds to 8.
        const int blocksWide = ((k.spec.width + 7) / 8 + (wide ? 1 : 0)) & (wide ? ~1 : ~0);
        const int blocksHigh = ((k.spec.height + 7) / 8 + (high ? 1 : 0)) & (high ? ~1 : ~0);
        for (const auto& m : kMargins) {
            SCOPED_TRACE(testing::Message() << k.name << " margins " << m[0] << "," << m[1] << "," << m[2] << ","
                                            << m[3]);
            const auto ours = crop(progressive, m, ZFLAG_PROGRESSIVE);
            ASSERT_FALSE(ours.empty());
            Coefficients got, want, theirs;
            ASSERT_TRUE(readCoefficients(ours, &got));
            EXPECT_FALSE(got.progressive);
            ASSERT_TRUE(readCoefficients(crop(baseline, m, 0), &want));
            EXPECT_TRUE(got == want) << "against the crop of the baseline form";

            if (!tools) continue;
            // A right margin is counted from the padded edge and leaves whole blocks; without one
            // the partial last block stays. For 4:2:0 at 77x53, margins 2,0,2,2 give 48x48+16+0
            // and margins 2,2,0,0 give 61x37+16+16.
            const int w = m[2] != 0 ? (blocksWide - m[0] - m[2]) * 8 : k.spec.width - m[0] * 8;
            const int h = m[3] != 0 ? (blocksHigh - m[1] - m[3]) * 8 : k.spec.height - m[1] * 8;
            const std::string region = std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(m[0] * 8) +
                                       "+" + std::to_string(m[1] * 8);
            ASSERT_TRUE(readCoefficients(jpegtranCrop(progressive, region), &theirs)) << region;
            EXPECT_TRUE(got == theirs) << "against jpegtran -crop " << region;
            EXPECT_TRUE(djpegReads(ours));
        }
    }
}

TEST(ProgressiveCrop, RefusalsAndErrorsAreThoseOfTheOtherCalls) {
    const auto progressive = transcode(test::makeJpeg({.width = 77, .height = 53}), true, approximations(3), 2);
    ASSERT_FALSE(progressive.empty());
    const std::array<uint16_t, 4> some{2, 2, 2, 2};
    uint32_t size = 0;

    // Without the flag the frame is refused as ZAT_CROPEX refuses it; a
    // reserved flag fails before any status call.
    EXPECT_EQ(cropCall(progressive, some, 0, &size), 0);
    EXPECT_EQ(lastError(), ZERR_MARKER);
    EXPECT_EQ(test::statusLog().calls.back().message, "Marker c2 shouldn't be here!\n");
    EXPECT_EQ(cropCall(progressive, some, 0x8000, &size), 0);
    EXPECT_TRUE(test::statusLog().calls.empty());

    // Margins that keep nothing.
    EXPECT_EQ(cropCall(progressive, {6, 0, 4, 0}, ZFLAG_PROGRESSIVE, &size), 0);
    // Left 6 and right 4 use up all 10 block columns of the 77 pixels.
    EXPECT_EQ(lastError(), ZERR_CROP_EMPTY);

    // Every prefix, and damaged bytes, fail with the code the progressive
    // decode gives for the same bytes, or both succeed.
    auto decodeError = [](const std::vector<uint8_t>& bytes) {
        ZHANDLE in = test::toGlobal(bytes);
        test::resetStatus();
        ZHANDLE bmp = ZAT_DECODEEX(nullptr, in, static_cast<uint32_t>(bytes.size()), 0, ZFLAG_PROGRESSIVE, 0,
                                   test::recordStatus);
        GlobalFree(in);
        if (bmp != 0) GlobalFree(bmp);
        return std::make_pair(bmp != 0, lastError());
    };
    auto expectAlike = [&](const std::vector<uint8_t>& bytes, const std::string& what) {
        // The decode's code must be taken before the crop, which clears the status log.
        const auto [decoded, decodeCode] = decodeError(bytes);
        uint32_t n = 0;
        ZHANDLE out = cropCall(bytes, some, ZFLAG_PROGRESSIVE, &n);
        const uint16_t cropCode = lastError();
        if (out != 0) GlobalFree(out);
        EXPECT_EQ(out != 0, decoded) << what;
        EXPECT_EQ(cropCode, decodeCode) << what;
    };
    // The first cut is an empty input.
    for (size_t cut = 0; cut < progressive.size(); cut += 7)
        expectAlike(std::vector<uint8_t>(progressive.begin(), progressive.begin() + static_cast<long>(cut)),
                    "prefix " + std::to_string(cut));
    // Starts a third of the way in and spares the last two bytes, the end marker. The exclusive or
    // with a nonzero value changes the byte whatever it held.
    for (size_t at = progressive.size() / 3; at < progressive.size() - 2; at += 53) {
        std::vector<uint8_t> damaged = progressive;
        damaged[at] ^= 0x5A;
        expectAlike(damaged, "damaged at " + std::to_string(at));
    }
}

// The command crops progressive files by default, to the library's bytes,
// and refuses them under --baseline-only.
namespace {
using test::cli::CliTest;
}  // namespace

TEST_F(CliTest, CommandCropsProgressiveFilesUnlessBaselineOnly) {
    using test::cli::shellQuoted;
    // In 4:2:2 an MCU is two blocks wide and one high, so the top and bottom margins of 1 below
    // need no rounding.
    const auto progressive = transcode(test::makeJpeg({.width = 61, .height = 35, .hLuma = 2, .vLuma = 1}), true, {}, 0);
    const std::string in = path("p.jpg"), out = path("out.jpg");
    test::writeFile(in, progressive);
    test::cli::CliRun r = test::cli::runCli("crop -q " + shellQuoted(in) + " " + shellQuoted(out) + " --margins 2,1,2,1");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(test::readFile(out) == crop(progressive, {2, 1, 2, 1}, ZFLAG_PROGRESSIVE));
    r = test::cli::runCli("crop --baseline-only " + shellQuoted(in) + " " + shellQuoted(path("x.jpg")) +
                          " --margins 2,1,2,1");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("Marker c2 shouldn't be here!"), std::string::npos) << r.output;
    // A refused crop must leave no output file behind.
    EXPECT_FALSE(std::filesystem::exists(path("x.jpg")));
}
