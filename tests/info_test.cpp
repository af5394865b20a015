// Image information, the marker structure of a stream, the status protocol up
// to the header call, and the failure paths of the info and decode calls.
#include <gtest/gtest.h>

#include "test_support.h"

using test::Bytes;

namespace {

// One info call's return value together with the three values it stored, so that a test can check
// both what was reported and what was left alone.
struct InfoResult {
    int16_t result;
    uint16_t width, height, mode;
};

// Runs the info call on a global memory copy of the bytes and frees that copy before returning, so
// callers can check for zero live blocks straight away. The outputs start as 0xEEEE, which makes a
// value the call never stored stand out from a stored 0, the code of a grey image.
InfoResult infoOf(const std::vector<uint8_t>& bytes) {
    ZHANDLE h = test::toGlobal(bytes);
    InfoResult r{};
    r.width = r.height = r.mode = 0xEEEE;
    r.result = ZAT_INFOMEM(h, static_cast<uint32_t>(bytes.size()), &r.width, &r.height, &r.mode);
    GlobalFree(h);
    return r;
}

// The messages a decode with a status procedure reports, and its result.
std::vector<std::string> decodeMessages(const std::vector<uint8_t>& bytes, uint16_t options = 0) {
    ZHANDLE h = test::toGlobal(bytes);
    test::resetStatus();
    ZHANDLE bmp = ZAT_DECODEMEM(h, static_cast<uint32_t>(bytes.size()), options, 0, test::recordStatus);
    // A decode that succeeds returns a block owned by the caller. Freeing it here keeps the live
    // block checks that follow valid for accepted streams too.
    if (bmp != 0) GlobalFree(bmp);
    GlobalFree(h);
    return test::messages();
}

// Expected outcome for one corpus file. With result 0 the size and mode are compared and message
// stays null; with result -1 only message is used, and the zeros in the size fields are never
// compared.
struct CorpusCase {
    const char* file;
    int16_t result;
    uint16_t width, height, mode;
    const char* message;  // of a decode that is refused before any pixel
};

// The mode column follows the sampling: 0 is grey, 1 has luma factors 2x1, 2 has 2x2 and 3 has
// 1x1, with chroma at 1x1 in the colour modes. FrameGeometryOfEveryLayout checks the same mapping
// on built streams.
const CorpusCase kCorpus[] = {
    {"testorig.jpg", 0, 227, 149, 2, nullptr},
    {"testimgint.jpg", 0, 227, 149, 2, nullptr},
    {"testimgari.jpg", -1, 0, 0, 0, "Marker c9 shouldn't be here!\n"},
    {"monkey12.jpg", -1, 0, 0, 0, "Marker c1 shouldn't be here!\n"},
    {"hopper.jpg", 0, 128, 128, 2, nullptr},
    {"hopper_gray.jpg", 0, 128, 128, 0, nullptr},
    {"hopper_16bit_qtables.jpg", -1, 0, 0, 0, "Marker c1 shouldn't be here!\n"},
    {"flower.jpg", 0, 480, 360, 2, nullptr},
    {"flower2.jpg", 0, 300, 225, 3, nullptr},
    {"jpeg_ff00_header.jpg", 0, 300, 225, 3, nullptr},
    {"exif-200dpcm.jpg", 0, 200, 200, 3, nullptr},
    {"photoshop-200dpi.jpg", 0, 200, 200, 3, nullptr},
    {"pil_sample_rgb.jpg", 0, 100, 100, 3, nullptr},
    {"rgb.jpg", 0, 100, 100, 3, nullptr},
    {"pil_sample_cmyk.jpg", -1, 0, 0, 0, "File has a funny video format\n"},
    {"iptc.jpg", 0, 640, 480, 1, nullptr},
    {"junk_jpeg_header.jpg", 0, 1024, 768, 2, nullptr},
    {"app13.jpg", 0, 4, 4, 2, nullptr},
    {"icc_profile_big.jpg", -1, 0, 0, 0, "Marker c2 shouldn't be here!\n"},
    {"truncated_jpeg.jpg", -1, 0, 0, 0, "Marker c2 shouldn't be here!\n"},
};

TEST(Info, CorpusFilesFromFileAndMemory) {
    if (test::sharedDir().empty()) GTEST_SKIP() << "shared corpus absent";
    for (const CorpusCase& c : kCorpus) {
        SCOPED_TRACE(c.file);
        std::string path = test::corpusFile(c.file);
        // A preset that is none of the expected widths, heights or modes, so the failure branch
        // below can tell an untouched variable from a written one.
        uint16_t w = 0xEEEE, h = 0xEEEE, m = 0xEEEE;
        EXPECT_EQ(ZAT_INFO(path.c_str(), &w, &h, &m), c.result);
        // The same file goes through the path and the memory entry points, and both must agree
        // with the table row.
        InfoResult mem = infoOf(test::readFile(path));
        EXPECT_EQ(mem.result, c.result);
        if (c.result == 0) {
            EXPECT_EQ(w, c.width);
            EXPECT_EQ(h, c.height);
            EXPECT_EQ(m, c.mode);
            EXPECT_EQ(mem.width, c.width);
            EXPECT_EQ(mem.height, c.height);
            EXPECT_EQ(mem.mode, c.mode);
        } else {
            EXPECT_EQ(w, 0xEEEE) << "nothing is stored on failure";
            EXPECT_EQ(decodeMessages(test::readFile(path)), std::vector<std::string>{c.message});
        }
        EXPECT_EQ(platform::liveGlobalBlocks(), 0u);
        EXPECT_EQ(platform::liveLocalBlocks(), 0u);
    }
}

// Checks the first status call of a decode: its code combines mode and scale, its value packs the
// output size. The procedure aborts there, so no pixels are decoded, and the abort must come back
// as a second call, an error, with all memory released.
TEST(Info, HeaderCallOfEveryCorpusFileAndScale) {
    if (test::sharedDir().empty()) GTEST_SKIP() << "shared corpus absent";
    struct Scale {
        uint16_t options;
        uint16_t bits;
        int shift;
    };
    // Each row gives the option bits, the bits expected in the header code and the right shift of
    // the size. 0xC0 sets both the 0x40 and 0x80 bits and must act like 0x40 alone, a quarter;
    // 0x38 must not scale at all.
    const Scale scales[] = {{0, 0, 0}, {0x01, 8, 1}, {0x40, 16, 2}, {0x80, 32, 3}, {0xC0, 16, 2}, {0x38, 0, 0}};
    for (const CorpusCase& c : kCorpus) {
        if (c.result != 0) continue;
        SCOPED_TRACE(c.file);
        auto bytes = test::readFile(test::corpusFile(c.file));
        for (const Scale& s : scales) {
            ZHANDLE h = test::toGlobal(bytes);
            test::resetStatus(1);  // abort at the header call
            // The fourth argument is a caller's tag. Its top byte, 0x12, must reappear as the high
            // byte of the error code checked below, while the header code must stay free of it.
            EXPECT_EQ(ZAT_DECODEMEM(h, static_cast<uint32_t>(bytes.size()), s.options, 0x12345678u, test::recordStatus), 0);
            GlobalFree(h);
            const auto& calls = test::statusLog().calls;
            ASSERT_EQ(calls.size(), 2u);
            EXPECT_EQ(calls[0].kind, ZSTATUS_HEADER);
            EXPECT_EQ(calls[0].code, c.mode | s.bits) << "the header code carries no tag bits";
            // Expected size after scaling. The shifted size is kept only if it equals the shifted
            // size of the whole block area; otherwise one is added, even when the division is
            // exact. Width 128 fills 16 blocks, so half is 64. Width 100 in mode 3 takes 13
            // blocks, 104 pixels, and since 50 differs from 52 the result is 51.
            auto scaled = [&](int size, int blocks) {
                if (s.shift == 0) return size;
                int a = size >> s.shift;
                return a != ((blocks * 8) >> s.shift) ? a + 1 : a;
            };
            // Blocks of 8 pixels needed to cover the image, rounded up. Where luma is sampled
            // twice in a direction, the count must also be even, because a coded unit holds two
            // luma blocks that way: 227 pixels need 29 blocks, which become 30 in mode 2.
            int bw = (c.width + 7) / 8, bh = (c.height + 7) / 8;
            if (c.mode == 1 || c.mode == 2) bw = (bw + 1) & ~1;
            if (c.mode == 2) bh = (bh + 1) & ~1;
            // Width sits in the upper 16 bits and height in the lower 16.
            EXPECT_EQ(calls[0].value, static_cast<uint32_t>(scaled(c.width, bw)) << 16 | scaled(c.height, bh));
            EXPECT_EQ(calls[1], (test::StatusCall{ZSTATUS_ERROR, 0x1200 | 10, 0, "Aborted!\n"}));
            EXPECT_EQ(platform::liveGlobalBlocks(), 0u);
            EXPECT_EQ(platform::liveLocalBlocks(), 0u);
        }
    }
}

// A built stream with the outcomes of both calls. They are kept apart because the info call can
// succeed on a stream whose decode is refused later.
struct StreamCase {
    const char* name;
    Bytes bytes;
    std::vector<std::string> messages;  // of a decode with a status procedure
    int16_t info;
};

// Common start for cases that must get past the frame: quantisation table 0, DC table 0 and AC
// table 0, then a 16x16 frame with component identifiers 1, or 1 to 3. Nothing follows the frame,
// so each case appends its own scan or marker.
Bytes frameStart(int components = 1) {
    Bytes b;
    b.soi().dqt(0).dhtOne(0x00, 0).dhtOne(0x10, 0);
    if (components == 1) b.sof(16, 16, {{1, 0x11, 0}});
    else b.sof(16, 16, {{1, 0x11, 0}, {2, 0x11, 0}, {3, 0x11, 0}});
    return b;
}

// Each row isolates one reason for refusal. The expected messages are compared as a whole list, so
// both their order and the absence of further ones matter.
std::vector<StreamCase> streamCases() {
    std::vector<StreamCase> cases;
    cases.push_back({"empty", Bytes{}, {"Unexpected EOF\n", "File doesn't look like a JPEG\n"}, -1});
    cases.push_back({"no marker", Bytes{}.add({'h', 'e', 'l', 'l', 'o'}), {"Unexpected EOF\n", "File doesn't look like a JPEG\n"}, -1});
    cases.push_back({"starts with EOI", Bytes{}.eoi(), {"File doesn't look like a JPEG\n"}, -1});
    cases.push_back({"SOI then EOI", Bytes{}.soi().eoi(), {"File has no image\n"}, -1});
    // Bytes before the first 0xFF are skipped and repeated 0xFF bytes count as fill, so the SOI is
    // still found and the refusal is about the missing image.
    cases.push_back({"leading junk and fill bytes", Bytes{}.add({1, 2, 3, 0xFF, 0xFF, 0xFF, 0xD8}).eoi(), {"File has no image\n"}, -1});
    cases.push_back({"SOI alone", Bytes{}.soi(), {"Unexpected EOF\n", "File doesn't look like a JPEG\n"}, -1});
    // Unlike SOI alone, the stray 0 is taken as the marker when the data ends, and it is printed
    // padded to two places, hence the two spaces in the message.
    cases.push_back({"SOI and a byte", Bytes{}.soi().add({0}), {"Unexpected EOF\n", "Marker  0 shouldn't be here!\n"}, -1});
    cases.push_back({"SOS before the frame", Bytes{}.soi().sos({{1, 0}}), {"Marker da shouldn't be here!\n"}, -1});
    // The segment is a well-formed 8x8 frame with one component, so only the marker code can cause
    // the refusal.
    cases.push_back({"progressive frame", Bytes{}.soi().segment(0xC2, {8, 0, 8, 0, 8, 1, 1, 0x11, 0}), {"Marker c2 shouldn't be here!\n"}, -1});
    cases.push_back({"DNL outside a scan", Bytes{}.soi().segment(0xDC, {0, 8}), {"Marker dc shouldn't be here!\n"}, -1});
    cases.push_back({"RST outside a scan", Bytes{}.soi().add({0xFF, 0xD3}).eoi(), {"Marker d3 shouldn't be here!\n"}, -1});
    cases.push_back({"12-bit precision", Bytes{}.soi().sof(8, 8, {{1, 0x11, 0}}, 12), {"12-bit precision not supported!\n"}, -1});
    cases.push_back({"DQT table 4", Bytes{}.soi().dqt(4), {"Marker db shouldn't be here!\n"}, -1});
    cases.push_back({"DHT class 2", Bytes{}.soi().dhtOne(0x20, 0), {"Marker c4 shouldn't be here!\n"}, -1});
    cases.push_back({"DHT identifier 4", Bytes{}.soi().dhtOne(0x04, 0), {"Marker c4 shouldn't be here!\n"}, -1});
    // Three payload bytes plus the two length bytes give 5, where DRI has a fixed length of 4. The
    // refusal brings no message, so only the info result shows it.
    cases.push_back({"DRI of length 5", Bytes{}.soi().segment(0xDD, {0, 1, 0}), {}, -1});
    // DAC and C8 stand here without a length field. Were one read after DAC, the bytes FF C8 would
    // give 65480 and run off the end; reaching the EOI shows that both are passed as bare markers.
    cases.push_back({"COM, APP, DAC and C8 pass", Bytes{}.soi().segment(0xFE, {}).segment(0xE1, {1, 2, 3}).add({0xFF, 0xCC, 0xFF, 0xC8}).eoi(), {"File has no image\n"}, -1});
    cases.push_back({"two components", Bytes{}.soi().sof(8, 8, {{1, 0x11, 0}, {2, 0x11, 0}}).eoi(), {"File has a funny video format\n"}, -1});
    cases.push_back({"four components", Bytes{}.soi().sof(8, 8, {{1, 0x11, 0}, {2, 0x11, 0}, {3, 0x11, 0}, {4, 0x11, 0}}).eoi(), {"File has a funny video format\n"}, -1});
    cases.push_back({"six components", Bytes{}.soi().sof(8, 8, {{1, 0x11, 0}, {2, 0x11, 0}, {3, 0x11, 0}, {4, 0x11, 0}, {5, 0x11, 0}, {6, 0x11, 0}}).eoi(), {"File has a funny video format\n"}, -1});
    cases.push_back({"chroma 2x2", Bytes{}.soi().sof(8, 8, {{1, 0x11, 0}, {2, 0x22, 0}, {3, 0x11, 0}}).eoi(), {"File has a funny video format\n"}, -1});
    cases.push_back({"luma 1x2", Bytes{}.soi().sof(8, 8, {{1, 0x12, 0}, {2, 0x11, 0}, {3, 0x11, 0}}).eoi(), {"File has a funny video format\n"}, -1});
    cases.push_back({"luma 4x1", Bytes{}.soi().sof(8, 8, {{1, 0x41, 0}, {2, 0x11, 0}, {3, 0x11, 0}}).eoi(), {"File has a funny video format\n"}, -1});
    // Luma 4x4 over chroma 2x2 has the same ratio as the accepted 2x2 over 1x1. Factors are judged
    // as written, not reduced.
    cases.push_back({"factors doubled", Bytes{}.soi().sof(8, 8, {{1, 0x44, 0}, {2, 0x22, 0}, {3, 0x22, 0}}).eoi(), {"File has a funny video format\n"}, -1});
    cases.push_back({"factor 0", Bytes{}.soi().sof(8, 8, {{1, 0x01, 0}}).eoi(), {"File has a funny video format\n"}, -1});
    cases.push_back({"width 0", Bytes{}.soi().sof(0, 8, {{1, 0x11, 0}}).eoi(), {"File has a funny video format\n"}, -1});
    // 40000 is beyond the signed 16-bit maximum of 32767, which the geometry test accepts as a
    // width.
    cases.push_back({"height 40000", Bytes{}.soi().sof(8, 40000, {{1, 0x11, 0}}).eoi(), {"File has a funny video format\n"}, -1});
    // The table number is checked with the frame, although whether that table has been defined is
    // not: other frames pass the info call with no DQT at all.
    cases.push_back({"quantisation table 4", Bytes{}.soi().sof(8, 8, {{1, 0x11, 4}}).eoi(), {"File has a funny video format\n"}, -1});
    // The length 17 promises three components of three bytes each, but the data stops after two
    // bytes of the first.
    cases.push_back({"frame cut in its component list", Bytes{}.soi().add({0xFF, 0xC0, 0, 17, 8, 0, 8, 0, 8, 3, 1, 0x22}), {"Unexpected EOF\n"}, -1});
    // From here on the frame itself is valid, so info returns 0 while the decode still fails on
    // what follows.
    cases.push_back({"frame without scan", frameStart().eoi(), {"File has no image\n"}, 0});
    cases.push_back({"second frame", frameStart().sof(16, 16, {{1, 0x11, 0}}), {"Marker c0 shouldn't be here!\n"}, 0});
    cases.push_back({"scan names an unknown component", frameStart().sos({{7, 0x00}}).add({0, 0}).eoi(), {"File has a funny scan component\n"}, 0});
    // All frame components must be in the one scan; a scan holding just part of them is refused.
    cases.push_back({"scan misses a component", frameStart(3).sos({{1, 0x00}, {2, 0x00}}).add({0, 0}).eoi(), {"File has a funny scan component\n"}, 0});
    // The count of three matches the frame, so this is caught only by checking that each
    // identifier is used once.
    cases.push_back({"scan repeats a component", frameStart(3).sos({{1, 0x00}, {1, 0x00}, {2, 0x00}}).add({0, 0}).eoi(), {"File has a funny scan component\n"}, 0});
    cases.push_back({"five scan components", frameStart(3).sos({{1, 0}, {2, 0}, {3, 0}, {1, 0}, {2, 0}}).add({0, 0}).eoi(), {"File has a funny scan component\n"}, 0});
    // The selector holds the DC table in its high four bits and the AC table in the low four. 0x01
    // asks for AC table 1, but frameStart defines only table 0 of each class.
    cases.push_back({"undefined AC table", frameStart().sos({{1, 0x01}}).add({0, 0}).eoi(), {"Scan uses an undefined Huffman table\n"}, 0});
    cases.push_back({"DC table 5", frameStart().sos({{1, 0x50}}).add({0, 0}).eoi(), {"Scan uses an undefined Huffman table\n"}, 0});
    return cases;
}

TEST(Info, MarkerStructureAndRefusals) {
    for (const StreamCase& c : streamCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeMessages(c.bytes), c.messages);
        InfoResult r = infoOf(c.bytes);
        EXPECT_EQ(r.result, c.info);
        EXPECT_EQ(platform::liveGlobalBlocks(), 0u);
        EXPECT_EQ(platform::liveLocalBlocks(), 0u);
    }
}

TEST(Info, FrameGeometryOfEveryLayout) {
    struct Case {
        // Luma sampling factors, horizontal in the high four bits and vertical in the low four;
        // both chroma components stay at 1x1.
        int hv;
        int width, height;
        uint16_t mode;
    };
    const Case cases[] = {{0x22, 100, 75, 2}, {0x21, 100, 75, 1}, {0x11, 100, 75, 3}, {0x22, 1, 1, 2}, {0x11, 32767, 1, 3}};
    for (const Case& c : cases) {
        Bytes b;
        // No quantisation or Huffman tables are written, which shows that the info call needs
        // nothing beyond the frame header.
        b.soi().sof(c.width, c.height, {{1, c.hv, 0}, {2, 0x11, 1}, {3, 0x11, 1}}).eoi();
        InfoResult r = infoOf(b);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.width, c.width);
        EXPECT_EQ(r.height, c.height);
        EXPECT_EQ(r.mode, c.mode);
    }
    // A grey frame with factors above 1 is still grey.
    Bytes g;
    g.soi().sof(33, 17, {{1, 0x22, 0}}).eoi();
    EXPECT_EQ(infoOf(g).mode, 0);
}

TEST(Info, ChunkBoundaries) {
    // SOI, an APP segment sized so that a marker straddles the first chunk
    // boundary, then the frame.
    for (int pad = 985; pad <= 1000; ++pad) {
        SCOPED_TRACE(pad);
        Bytes b;
        // The frame marker starts at offset 6 + pad: 2 bytes of SOI, 2 of marker, 2 of length,
        // then the padding. The loop moves it from 991 to 1006 past the boundary at 1000; at pad
        // 993 its 0xFF is the last byte of the first chunk and 0xC0 the first of the next.
        b.soi().segment(0xE0, std::vector<uint8_t>(static_cast<size_t>(pad), 0x41));
        b.sof(40, 30, {{1, 0x11, 0}}).eoi();
        InfoResult r = infoOf(b);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.width, 40);
    }
    // EOI ending exactly at a chunk boundary ends cleanly; one byte less is cut.
    Bytes exact;
    // The 8 bytes taken off are SOI, the APP marker, its length field and EOI at 2 each, so the
    // stream is 1000 bytes long.
    exact.soi().segment(0xE0, std::vector<uint8_t>(1000 - 8, 0)).eoi();
    ASSERT_EQ(exact.size(), 1000u);
    EXPECT_EQ(decodeMessages(exact), std::vector<std::string>{"File has no image\n"});
    Bytes twoChunks;
    twoChunks.soi().segment(0xE0, std::vector<uint8_t>(2000 - 8, 0)).eoi();
    EXPECT_EQ(decodeMessages(twoChunks), std::vector<std::string>{"File has no image\n"});
    // Data that ends exactly at a chunk boundary inside a segment.
    Bytes cut;
    // The length field says 0x1000, or 4096 bytes, but the stream is then filled only up to 1000.
    // Skipping the segment therefore uses up the whole chunk and finds no more data.
    cut.soi().add({0xFF, 0xE0, 0x10, 0x00});
    cut.resize(1000, 0);
    EXPECT_EQ(decodeMessages(cut), std::vector<std::string>{"Unexpected EOF\n"});
}

TEST(Info, MemorySizeLimitsTheImage) {
    Bytes b;
    // One segment cannot pass 64 KB because its length field has 16 bits, so two are used. They
    // put the frame at offset 70010, and each length, 35002, is also too large for a signed 16-bit
    // value.
    b.soi().segment(0xE0, std::vector<uint8_t>(35000, 7)).segment(0xE1, std::vector<uint8_t>(35000, 0xFF));
    b.sof(40, 30, {{1, 0x11, 0}}).eoi();
    ZHANDLE h = test::toGlobal(b);
    uint16_t w = 0, ht = 0, m = 0;
    EXPECT_EQ(ZAT_INFOMEM(h, static_cast<uint32_t>(b.size()), &w, &ht, &m), 0) << "read across 64 KB";
    EXPECT_EQ(w, 40);
    // 60000 falls inside the second segment, before the frame, although the block itself goes on.
    EXPECT_EQ(ZAT_INFOMEM(h, 60000, &w, &ht, &m), -1) << "a shorter memSize ends the image";
    EXPECT_EQ(ZAT_INFOMEM(h, 0xFFFFFFFFu, &w, &ht, &m), 0) << "a larger memSize stops at the block's end";
    test::resetStatus();
    EXPECT_EQ(ZAT_DECODEMEM(h, 60000, 0, 0, test::recordStatus), 0);
    EXPECT_EQ(test::messages(), std::vector<std::string>{"Unexpected EOF\n"});
    GlobalFree(h);
    EXPECT_EQ(ZAT_INFOMEM(0, 100, &w, &ht, &m), -1) << "a handle that cannot be locked";
}

// Failures to open a file, and the rule that output addresses belong to a single info call. The
// presets 1, 2 and 3 must survive the failed call.
TEST(Info, MissingFileAndInfoFlag) {
    uint16_t w = 1, h = 2, m = 3;
    EXPECT_EQ(ZAT_INFO("/nonexistent/zurozuv.jpg", &w, &h, &m), -1);
    EXPECT_EQ(w, 1);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(m, 3);
    test::resetStatus();
    EXPECT_EQ(ZAT_DECODE("/nonexistent/zurozuv.jpg", 0, 0xFFFF1234u, test::recordStatus), 0);
    ASSERT_EQ(test::statusLog().calls.size(), 1u);
    // The tag's top byte is 0xFF but the code carries 0x7F: its highest bit is dropped. This is
    // the only call, so no header was reported first.
    EXPECT_EQ(test::statusLog().calls[0], (test::StatusCall{2, 0x7F00 | 2, 0, "File /nonexistent/zurozuv.jpg can't be opened\n"}));
    EXPECT_EQ(ZAT_INFO("/tmp", &w, &h, &m), -1) << "a directory is not an image";

    // A long name is reported whole.
    std::string longName = "/nonexistent/" + std::string(300, 'x') + ".jpg";
    test::resetStatus();
    ZAT_DECODE(longName.c_str(), 0, 0, test::recordStatus);
    EXPECT_EQ(test::messages(), std::vector<std::string>{"File " + longName + " can't be opened\n"});

    // After an info call, a decode never writes through the info addresses.
    Bytes b;
    b.soi().sof(40, 30, {{1, 0x11, 0}}).eoi();
    ZHANDLE hm = test::toGlobal(b);
    h = 0;
    EXPECT_EQ(ZAT_INFOMEM(hm, static_cast<uint32_t>(b.size()), nullptr, &h, nullptr), 0) << "a left-out address";
    EXPECT_EQ(h, 30);
    // This call must succeed, since it hands over the addresses that the following decode must no
    // longer use.
    ASSERT_EQ(ZAT_INFOMEM(hm, static_cast<uint32_t>(b.size()), &w, &h, &m), 0);
    w = h = m = 0xEEEE;
    test::resetStatus(1);
    // The entry point is called directly, with no path and a memory handle. The abort comes at the
    // header call, so the frame size has already been read by then, and w must still hold its
    // preset.
    JPEG_DECODE(nullptr, hm, static_cast<uint32_t>(b.size()), 0, 0, test::recordStatus);
    EXPECT_EQ(w, 0xEEEE);
    EXPECT_EQ(test::statusLog().calls.at(0).kind, ZSTATUS_HEADER);
    GlobalFree(hm);
}

// The info call has no status procedure, so it must show the wait cursor once and put the earlier
// one back. A decode with a procedure must leave the count unchanged.
TEST(Info, WaitCursorWithoutStatusProcedure) {
    Bytes b;
    b.soi().sof(40, 30, {{1, 0x11, 0}}).eoi();
    ZHANDLE hm = test::toGlobal(b);
    HCURSOR before = platform::currentCursor();
    uint32_t shows = platform::waitCursorShows();
    uint16_t w, h, m;
    ZAT_INFOMEM(hm, static_cast<uint32_t>(b.size()), &w, &h, &m);
    EXPECT_EQ(platform::waitCursorShows(), shows + 1);
    EXPECT_EQ(platform::currentCursor(), before);
    test::resetStatus(1);
    ZAT_DECODEMEM(hm, static_cast<uint32_t>(b.size()), 0, 0, test::recordStatus);
    EXPECT_EQ(platform::waitCursorShows(), shows + 1) << "no wait cursor with a status procedure";
    GlobalFree(hm);
}

// Fails the first allocation, then the second, and so on, until a run finishes without reaching
// the chosen one. If the call makes k allocations, runs 1 to k must return -1 and run k + 1 must
// return 0 and end the loop.
TEST(Info, EveryAllocationFailureIsClean) {
    std::vector<uint8_t> bytes = test::makeJpeg({});
    for (uint32_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        ZHANDLE h = test::toGlobal(bytes);
        // Reset after the input block is made, so that n counts only allocations of the info call.
        platform::resetAllocationCount();
        platform::failAllocationAt(n);
        uint16_t w = 0, ht = 0, m = 0;
        int16_t r = ZAT_INFOMEM(h, static_cast<uint32_t>(bytes.size()), &w, &ht, &m);
        bool reached = platform::allocationCount() >= n;
        // Counting starts at 1, so 0 matches no allocation and the next round can create its input
        // block.
        platform::failAllocationAt(0);
        GlobalFree(h);
        EXPECT_EQ(platform::liveGlobalBlocks(), 0u);
        EXPECT_EQ(platform::liveLocalBlocks(), 0u);
        if (!reached) {
            EXPECT_EQ(r, 0);
            break;
        }
        EXPECT_EQ(r, -1);
    }
}

}  // namespace
