// Progressive decoding through the extension entry points: a progressive
// file decodes to exactly the bitmap, palette and status calls of its
// lossless baseline conversion (the same coefficients, written by libjpeg as
// one baseline scan), at every scale, with the luma option and at any
// number of threads; the plain entry points keep refusing it; corrupt and
// truncated data fails cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <jpeglib.h>
#include <setjmp.h>

#include "cli_support.h"
#include "pipeline/pipeline.h"
#include "test_support.h"
#include "zurozuv.hpp"

namespace {

using namespace test::cli;

struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

void jumpOnError(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }

// libjpeg resets its warning count between stages: a flag keeps the first.
bool warned = false;
void noteWarning(j_common_ptr, int level) {
    if (level < 0) warned = true;
}

// Rewrites the coefficients of a JPEG image losslessly: as one baseline scan
// with optimised tables (scans empty, progressive false), with libjpeg's
// standard progression (progressive true), or with the given scan script.
// The restart interval is in MCUs. Empty when libjpeg refuses the input,
// or warns of damaged data (and fills in what is missing).
std::vector<uint8_t> transcode(const std::vector<uint8_t>& in, bool progressive,
                               const std::vector<jpeg_scan_info>& scans = {}, unsigned restart = 0) {
    jpeg_decompress_struct src{};
    jpeg_compress_struct dst{};
    JpegError err{};
    src.err = jpeg_std_error(&err.mgr);
    dst.err = src.err;
    err.mgr.error_exit = jumpOnError;
    err.mgr.emit_message = noteWarning;
    warned = false;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_create_decompress(&src);
    jpeg_create_compress(&dst);
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_compress(&dst);
        jpeg_destroy_decompress(&src);
        std::free(buffer);
        return {};
    }
    jpeg_mem_src(&src, in.data(), static_cast<unsigned long>(in.size()));
    jpeg_read_header(&src, TRUE);
    jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&src);
    jpeg_copy_critical_parameters(&src, &dst);
    if (progressive) {
        if (scans.empty()) jpeg_simple_progression(&dst);
        else {
            dst.scan_info = scans.data();
            dst.num_scans = static_cast<int>(scans.size());
        }
    } else {
        dst.optimize_coding = TRUE;
    }
    dst.restart_interval = restart;
    jpeg_mem_dest(&dst, &buffer, &size);
    jpeg_write_coefficients(&dst, coefficients);
    jpeg_finish_compress(&dst);
    jpeg_finish_decompress(&src);
    std::vector<uint8_t> out(buffer, buffer + size);
    if (warned) out.clear();
    jpeg_destroy_compress(&dst);
    jpeg_destroy_decompress(&src);
    std::free(buffer);
    return out;
}

struct Decoded {
    std::vector<uint8_t> bitmap;  // empty after a failure
    std::vector<test::StatusCall> calls;
};

// ZAT_DECODEEX with ZFLAG_PROGRESSIVE (ex) or ZAT_DECODEMEM; the scans'
// progress calls are counted, then left out of the calls compared.
Decoded decode(const std::vector<uint8_t>& bytes, uint16_t options, bool ex, uint32_t* scans = nullptr) {
    ZHANDLE in = test::toGlobal(bytes);
    test::resetStatus();
    const auto size = static_cast<uint32_t>(bytes.size());
    ZHANDLE bmp = ex ? ZAT_DECODEEX(nullptr, in, size, options, ZFLAG_PROGRESSIVE, 0x12340000u, test::recordStatus)
                     : ZAT_DECODEMEM(in, size, options, 0x12340000u, test::recordStatus);
    GlobalFree(in);
    Decoded d;
    if (bmp != 0) {
        d.bitmap = test::fromGlobal(bmp);
        GlobalFree(bmp);
    }
    uint32_t scanCalls = 0;
    for (const test::StatusCall& c : test::statusLog().calls) {
        if (c.kind == ZSTATUS_PROGRESS && (c.code & 0xFF) == ZPHASE_SCANS) {
            ++scanCalls;
            EXPECT_EQ(c.value, scanCalls) << "the scans' calls count them";
            EXPECT_EQ(c.code & 0x7F00, 0x1200);
            continue;
        }
        d.calls.push_back(c);
    }
    if (scans != nullptr) *scans = scanCalls;
    return d;
}

constexpr uint16_t kOptionSets[] = {0, ZOPT_HALF, ZOPT_QUARTER, ZOPT_EIGHTH, ZOPT_LUMA_ONLY,
                                    ZOPT_LUMA_ONLY | ZOPT_QUARTER, ZOPT_LUMA_ONLY | ZOPT_EIGHTH};

// The progressive bytes against their baseline conversion at every option
// set, on one thread, and on 8 with the workers writing bands of a few MCUs
// however small the image.
void expectSameAsBaseline(const std::vector<uint8_t>& progressive, const std::string& what) {
    const std::vector<uint8_t> baseline = transcode(progressive, false);
    ASSERT_FALSE(baseline.empty()) << what;
    const uint32_t previous = ZAT_SETLIMIT(ZLIMIT_THREADS, 0);
    const zurozuv::PipelineTestSettings saved = zurozuv::pipelineTestSettings();
    for (uint32_t threads : {1u, 8u}) {
        ZAT_SETLIMIT(ZLIMIT_THREADS, threads);
        zurozuv::pipelineTestSettings() = threads == 1 ? saved : zurozuv::PipelineTestSettings{1, 3, 2};
        for (uint16_t options : kOptionSets) {
            const Decoded want = decode(baseline, options, false);
            uint32_t scans = 0;
            const Decoded got = decode(progressive, options, true, &scans);
            ASSERT_FALSE(want.bitmap.empty()) << what << " options " << options;
            EXPECT_TRUE(got.bitmap == want.bitmap) << what << " options " << options << " threads " << threads;
            EXPECT_EQ(got.calls, want.calls) << what << " options " << options;
            EXPECT_GT(scans, 1u) << what;
        }
    }
    zurozuv::pipelineTestSettings() = saved;
    ZAT_SETLIMIT(ZLIMIT_THREADS, previous);
}

// Scan scripts: spectral selection alone, successive approximation of DC
// and AC, and single-component DC scans.
std::vector<jpeg_scan_info> spectralOnly(int components) {
    std::vector<jpeg_scan_info> s;
    if (components == 3) {
        s.push_back({3, {0, 1, 2, 0}, 0, 0, 0, 0});
    } else {
        s.push_back({1, {0, 0, 0, 0}, 0, 0, 0, 0});
    }
    for (int c = 0; c < components; ++c) {
        s.push_back({1, {c, 0, 0, 0}, 1, 5, 0, 0});
        s.push_back({1, {c, 0, 0, 0}, 6, 63, 0, 0});
    }
    return s;
}

std::vector<jpeg_scan_info> approximations(int components) {
    std::vector<jpeg_scan_info> s;
    for (int c = 0; c < components; ++c) s.push_back({1, {c, 0, 0, 0}, 0, 0, 0, 2});
    for (int c = 0; c < components; ++c) {
        s.push_back({1, {c, 0, 0, 0}, 1, 5, 0, 2});
        s.push_back({1, {c, 0, 0, 0}, 6, 63, 0, 2});
        s.push_back({1, {c, 0, 0, 0}, 1, 63, 2, 1});
    }
    for (int c = 0; c < components; ++c) s.push_back({1, {c, 0, 0, 0}, 0, 0, 2, 1});
    for (int c = 0; c < components; ++c) s.push_back({1, {c, 0, 0, 0}, 1, 63, 1, 0});
    if (components == 3) {
        s.push_back({3, {0, 1, 2, 0}, 0, 0, 1, 0});
    } else {
        s.push_back({1, {0, 0, 0, 0}, 0, 0, 1, 0});
    }
    return s;
}

struct FixtureCase {
    const char* name;
    test::FixtureSpec spec;
    int script;  // 0 libjpeg's standard progression, 1 spectral selection alone, 2 approximations
    unsigned restart;
};

const FixtureCase kFixtures[] = {
    {"420 standard", {.width = 77, .height = 53}, 0, 0},
    {"420 spectral", {.width = 77, .height = 53}, 1, 0},
    {"420 approximations restarts", {.width = 77, .height = 53}, 2, 3},
    {"422 standard restarts", {.width = 61, .height = 35, .hLuma = 2, .vLuma = 1}, 0, 5},
    {"422 approximations", {.width = 61, .height = 35, .hLuma = 2, .vLuma = 1}, 2, 0},
    {"444 spectral restarts", {.width = 40, .height = 33, .hLuma = 1, .vLuma = 1}, 1, 1},
    {"444 approximations", {.width = 40, .height = 33, .hLuma = 1, .vLuma = 1, .quality = 98}, 2, 0},
    {"grey standard", {.width = 45, .height = 70, .components = 1}, 0, 0},
    {"grey approximations restarts", {.width = 45, .height = 70, .components = 1}, 2, 7},
    {"grey spectral", {.width = 9, .height = 9, .components = 1, .quality = 100}, 1, 0},
    {"rgb standard", {.width = 33, .height = 20, .hLuma = 1, .vLuma = 1, .rgb = true}, 0, 2},
    {"1x1 420", {.width = 1, .height = 1}, 2, 0},
    {"wide 420", {.width = 1200, .height = 17, .smooth = true}, 0, 0},
};

std::vector<uint8_t> progressiveFixture(const FixtureCase& f) {
    const std::vector<uint8_t> plain = test::makeJpeg(f.spec);
    std::vector<jpeg_scan_info> scans;
    if (f.script == 1) scans = spectralOnly(f.spec.components);
    if (f.script == 2) scans = approximations(f.spec.components);
    return transcode(plain, true, scans, f.restart);
}

TEST(Progressive, FixturesDecodeAsTheirBaselineForm) {
    for (const FixtureCase& f : kFixtures) {
        const std::vector<uint8_t> p = progressiveFixture(f);
        ASSERT_FALSE(p.empty()) << f.name;
        const uint8_t sof2[] = {0xFF, 0xC2};
        ASSERT_NE(std::search(p.begin(), p.end(), sof2, sof2 + 2), p.end()) << f.name;
        expectSameAsBaseline(p, f.name);
    }
}

// Real progressive files: the corpus's and the wallpapers of Debian's
// packages, where they are installed.
TEST(Progressive, RealFilesDecodeAsTheirBaselineForm) {
    std::vector<std::string> files;
    for (const char* dir : {"/usr/share/backgrounds"}) {
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
            if (e.path().extension() == ".jpg") files.push_back(e.path().string());
    }
    const std::string shared = test::sharedDir();
    if (!shared.empty()) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(shared + "/corpus", ec))
            if (e.path().extension() == ".jpg") files.push_back(e.path().string());
    }
    int progressive = 0;
    for (const std::string& name : files) {
        const std::vector<uint8_t> bytes = test::readFile(name);
        uint16_t w, h, m;
        ZHANDLE in = test::toGlobal(bytes);
        const auto size = static_cast<uint32_t>(bytes.size());
        const bool refused = ZAT_INFOMEM(in, size, &w, &h, &m) != 0;
        const bool accepted = ZAT_INFOEX(nullptr, in, size, ZFLAG_PROGRESSIVE, &w, &h, &m) == 0;
        GlobalFree(in);
        if (!refused || !accepted) continue;
        // Only progressive frames change: the plain call's refusal names SOF2.
        const Decoded plain = decode(bytes, 0, false);
        ASSERT_FALSE(plain.calls.empty());
        if (plain.calls.back().message != "Marker c2 shouldn't be here!\n") continue;
        ++progressive;
        // The full matrix on the large photographs would take minutes: their
        // full and eighth size.
        const std::vector<uint8_t> baseline = transcode(bytes, false);
        if (baseline.empty()) {
            // Damaged data: a clean failure, as a baseline file's: the end of
            // the input, then perhaps the message of the marker it cut.
            EXPECT_TRUE(decode(bytes, 0, true).bitmap.empty()) << name;
            const std::vector<std::string> said = test::messages();
            ASSERT_FALSE(said.empty()) << name;
            EXPECT_LE(said.size(), 2u) << name;
            continue;
        }
        for (uint16_t options : {uint16_t{0}, uint16_t{ZOPT_EIGHTH}}) {
            const Decoded want = decode(baseline, options, false);
            const Decoded got = decode(bytes, options, true);
            ASSERT_FALSE(want.bitmap.empty()) << name;
            EXPECT_TRUE(got.bitmap == want.bitmap) << name << " options " << options;
            EXPECT_EQ(got.calls, want.calls) << name;
        }
    }
    if (progressive == 0) GTEST_SKIP() << "no progressive wallpapers or corpus files here";
    std::printf("%d progressive files checked\n", progressive);
}

TEST(Progressive, PlainEntryPointsKeepRefusing) {
    const std::vector<uint8_t> p = progressiveFixture(kFixtures[0]);
    const Decoded plain = decode(p, 0, false);
    EXPECT_TRUE(plain.bitmap.empty());
    ASSERT_EQ(plain.calls.size(), 1u);
    EXPECT_EQ(plain.calls[0].message, "Marker c2 shouldn't be here!\n");
    EXPECT_EQ(plain.calls[0].code, 0x1200 | ZERR_MARKER);

    // ZAT_DECODEEX without the flag refuses alike; reserved flags fail silently.
    ZHANDLE in = test::toGlobal(p);
    const auto size = static_cast<uint32_t>(p.size());
    test::resetStatus();
    EXPECT_EQ(ZAT_DECODEEX(nullptr, in, size, 0, 0, 0x12340000u, test::recordStatus), 0);
    EXPECT_EQ(test::statusLog().calls, plain.calls);
    test::resetStatus();
    EXPECT_EQ(ZAT_DECODEEX(nullptr, in, size, 0, 0x2, 0, test::recordStatus), 0);
    EXPECT_TRUE(test::statusLog().calls.empty());

    uint16_t w = 0, h = 0, m = 0;
    EXPECT_EQ(ZAT_INFOMEM(in, size, &w, &h, &m), -1);
    EXPECT_EQ(ZAT_INFOEX(nullptr, in, size, 0, &w, &h, &m), -1);
    EXPECT_EQ(ZAT_INFOEX(nullptr, in, size, ZFLAG_PROGRESSIVE, &w, &h, &m), 0);
    EXPECT_EQ(w, 77);
    EXPECT_EQ(h, 53);
    EXPECT_EQ(m, 2);
    GlobalFree(in);

    // From a file too.
    const std::string path = test::tempPath("progressive.jpg");
    test::writeFile(path, p);
    ZHANDLE bmp = ZAT_DECODEEX(path.c_str(), 0, 0, 0, ZFLAG_PROGRESSIVE, 0, nullptr);
    EXPECT_NE(bmp, 0);
    GlobalFree(bmp);
    EXPECT_EQ(ZAT_INFOEX(path.c_str(), 0, 0, ZFLAG_PROGRESSIVE, &w, &h, &m), 0);
    std::remove(path.c_str());
}

// Every prefix of a small progressive file fails: within the headers it
// shares with its baseline form, with the same messages; past them, with
// "Unexpected EOF", followed, as in a baseline file, by at most the message
// of the header field or marker the end of input cut. Never a crash or a
// leak.
TEST(Progressive, EveryPrefixFailsCleanly) {
    const std::vector<uint8_t> p = progressiveFixture(kFixtures[2]);
    const std::vector<uint8_t> b = transcode(p, false);
    ASSERT_FALSE(p.empty());
    ASSERT_FALSE(b.empty());
    const auto common = static_cast<size_t>(std::mismatch(p.begin(), p.end(), b.begin(), b.end()).first - p.begin());
    ASSERT_GT(common, 20u);
    for (size_t n = 0; n < p.size(); n += test::kSweepStride) {
        const std::vector<uint8_t> prefix(p.begin(), p.begin() + static_cast<ptrdiff_t>(n));
        const Decoded got = decode(prefix, 0, true);
        EXPECT_TRUE(got.bitmap.empty()) << n;
        const std::vector<std::string> m = test::messages();
        if (n <= common) {
            const std::vector<uint8_t> baselinePrefix(b.begin(), b.begin() + static_cast<ptrdiff_t>(n));
            EXPECT_EQ(decode(baselinePrefix, 0, false).calls, got.calls) << n;
        } else {
            ASSERT_FALSE(m.empty()) << n;
            EXPECT_EQ(m[0], "Unexpected EOF\n") << n;
            EXPECT_LE(m.size(), 2u) << n;
        }
    }
}

// Corrupt entropy-coded data gives the baseline messages: every byte of the
// scans' data replaced in turn, each decode failing with one known message
// or decoding.
TEST(Progressive, CorruptDataGivesBaselineMessages) {
    const std::vector<uint8_t> p = progressiveFixture(kFixtures[8]);
    const std::vector<std::string> known = {"Corrupt Huffman data\n", "Unexpected EOF\n",
                                            "File has a funny scan component\n",
                                            "Scan uses an undefined Huffman table\n"};
    for (size_t i = 200; i < p.size() - 2; i += 3 * test::kSweepStride) {
        for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x5A}}) {
            std::vector<uint8_t> bad = p;
            bad[i] = value;
            const Decoded d = decode(bad, 0, true);
            const std::vector<std::string> m = test::messages();
            if (d.bitmap.empty()) {
                ASSERT_EQ(m.size(), 1u) << i;
                const bool marker = m[0].rfind("Marker ", 0) == 0 || m[0].rfind("RST ", 0) == 0;
                EXPECT_TRUE(marker || std::find(known.begin(), known.end(), m[0]) != known.end()) << i << ": " << m[0];
            }
        }
    }
}

// The store counts against the memory limit: a limit that leaves room for
// the bitmap but not for the coefficients fails with "Out of memory".
TEST(Progressive, StoreCountsAgainstTheMemoryLimit) {
    test::FixtureSpec spec{.width = 1600, .height = 1600, .components = 1, .smooth = true};
    const std::vector<uint8_t> p = transcode(test::makeJpeg(spec), true);
    // The grey bitmap takes 2.5 MB and the store 5 MB.
    const uint32_t previous = ZAT_SETLIMIT(ZLIMIT_MEMORY_MB, 4);
    const Decoded d = decode(p, 0, true);
    EXPECT_TRUE(d.bitmap.empty());
    EXPECT_EQ(test::messages(), std::vector<std::string>{"Out of memory\n"});
    ZAT_SETLIMIT(ZLIMIT_MEMORY_MB, 16);
    EXPECT_FALSE(decode(p, 0, true).bitmap.empty());
    ZAT_SETLIMIT(ZLIMIT_MEMORY_MB, previous);
}

// An abort at a scan's progress call ends the call at once with "Aborted!".
TEST(Progressive, AbortAtAScan) {
    const std::vector<uint8_t> p = progressiveFixture(kFixtures[0]);
    ZHANDLE in = test::toGlobal(p);
    test::resetStatus(3);  // the header, the first scan, the second scan
    ZHANDLE bmp = ZAT_DECODEEX(nullptr, in, static_cast<uint32_t>(p.size()), 0, ZFLAG_PROGRESSIVE, 0,
                               test::recordStatus);
    GlobalFree(in);
    EXPECT_EQ(bmp, 0);
    const auto& calls = test::statusLog().calls;
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2].code, ZPHASE_SCANS);
    EXPECT_EQ(calls[2].value, 2u);
    EXPECT_EQ(calls[3].message, "Aborted!\n");
}

// The C++ interface decodes progressive images by default, and refuses them
// with baselineOnly.
TEST(Progressive, CppInterfaceDecodesThemByDefault) {
    const std::vector<uint8_t> p = progressiveFixture(kFixtures[5]);
    const Decoded want = decode(transcode(p, false), ZOPT_HALF, false);
    const zurozuv::Image image = zurozuv::decode(p, {.scale = zurozuv::Scale::half});
    EXPECT_TRUE(std::vector<uint8_t>(image.dib().begin(), image.dib().end()) == want.bitmap);
    const zurozuv::ImageInfo info = zurozuv::info(p);
    EXPECT_EQ(info.width, 40);
    EXPECT_EQ(info.height, 33);
    EXPECT_EQ(info.mode, ZMODE_H1V1);
    try {
        (void)zurozuv::decode(p, {.baselineOnly = true});
        ADD_FAILURE() << "no exception";
    } catch (const zurozuv::Error& e) {
        EXPECT_EQ(e.code(), ZERR_MARKER);
    }
    EXPECT_THROW((void)zurozuv::info(p, true), zurozuv::Error);
}

// The command decodes progressive files by default, to the bytes of their
// baseline form, from a file, from memory and from standard input; info
// names them; --baseline-only keeps the refusal. Its hint reader finds the
// frame header behind 8 MB of metadata.
TEST_F(CliTest, CommandDecodesProgressiveFilesByDefault) {
    std::vector<uint8_t> p = progressiveFixture(kFixtures[3]);
    // An APP1 segment of 8 MB in 128 segments of 64 KB, and one of 65533
    // bytes, before the frame.
    std::vector<uint8_t> metadata;
    for (int i = 0; i < 129; ++i) {
        metadata.insert(metadata.end(), {0xFF, 0xE1, 0xFF, 0xFF});
        metadata.resize(metadata.size() + 65533, static_cast<uint8_t>(i));
    }
    p.insert(p.begin() + 2, metadata.begin(), metadata.end());
    const std::vector<uint8_t> b = transcode(p, false);
    const std::string in = path("p.jpg");
    test::writeFile(in, p);
    test::writeFile(path("b.jpg"), b);
    ASSERT_EQ(runCli("decode " + shellQuoted(path("b.jpg")) + " " + shellQuoted(path("b.bmp"))).status, 0);
    const std::vector<uint8_t> want = test::readFile(path("b.bmp"));
    for (const std::string& how : {std::string("decode ") + shellQuoted(in) + " " + shellQuoted(path("p.bmp")),
                                   "decode --from-memory " + shellQuoted(in) + " " + shellQuoted(path("p.bmp")),
                                   "decode - " + shellQuoted(path("p.bmp")) + " < " + shellQuoted(in)}) {
        SCOPED_TRACE(how);
        std::filesystem::remove(path("p.bmp"));
        CliRun r = runCli(how);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(test::readFile(path("p.bmp")) == want);
    }

    CliRun info = runCli("info " + shellQuoted(in));
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(info.output, in + ": 61 x 35, 4:2:2 (mode 1), progressive\n");
    CliRun json = runCli("info --json " + shellQuoted(in));
    EXPECT_NE(json.output.find("\"progressive\": true"), std::string::npos) << json.output;
    CliRun plain = runCli("info " + shellQuoted(path("b.jpg")));
    EXPECT_EQ(plain.output.find("progressive"), std::string::npos) << plain.output;

    for (const std::string& command : {"info --baseline-only " + shellQuoted(in),
                                       "decode --baseline-only " + shellQuoted(in) + " " + shellQuoted(path("x.bmp")),
                                       "crop --baseline-only --margins 1,1,1,1 " + shellQuoted(in) + " " + shellQuoted(path("x.jpg"))}) {
        SCOPED_TRACE(command);
        CliRun r = runCli(command);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, "zurozuv: " + in +
                                ": Marker c2 shouldn't be here! (this is a progressive JPEG: --baseline-only refuses "
                                "it, zurozuv reads it without)\n");
    }
    EXPECT_FALSE(std::filesystem::exists(path("x.bmp")));
    EXPECT_FALSE(std::filesystem::exists(path("x.jpg")));

    // A cut progressive file fails as its data does, with no hint that
    // would blame its kind.
    test::writeFile(path("cut.jpg"), std::vector<uint8_t>(p.begin(), p.end() - 40));
    CliRun cut = runCli("decode " + shellQuoted(path("cut.jpg")) + " " + shellQuoted(path("x.bmp")));
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(cut.output.find("progressive JPEG"), std::string::npos) << cut.output;
}

}  // namespace
