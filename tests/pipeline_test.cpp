// The parallel decode against the calling thread alone: at 2 and 8 threads
// every decode must give the bytes and the status calls (kind, code, value,
// order) of one thread, make every status call on the calling thread, and
// leave no block behind, for the bench photographs at every scale, the
// corpus, and small fixtures taken through the pipeline with tiny bands:
// odd sizes, restart intervals, truncation, changed bytes and an abort at
// every status call.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/pipeline.h"
#include "scan/scan_ahead.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kTag = 0x15000000u;
constexpr uint32_t kThreadCounts[] = {2, 8};

struct Outcome {
    bool decoded = false;
    Bytes bitmap;
    std::vector<test::StatusCall> calls;
    uint32_t liveBlocks = 0;
};

std::thread::id callingThread;
int callsElsewhere = 0;

uint16_t checkedStatus(uint16_t kind, uint16_t code, uintptr_t value) {
    if (std::this_thread::get_id() != callingThread) ++callsElsewhere;
    return test::recordStatus(kind, code, value);
}

// The pipeline settings of this thread for the length of a scope.
struct PipelineScope {
    PipelineTestSettings saved;
    explicit PipelineScope(PipelineTestSettings s) : saved(pipelineTestSettings()) { pipelineTestSettings() = s; }
    ~PipelineScope() { pipelineTestSettings() = saved; }
};

// The scan-ahead settings of this thread for the length of a scope.
struct ScanAheadScope {
    ScanAheadTestSettings saved;
    explicit ScanAheadScope(ScanAheadTestSettings s) : saved(scanAheadTestSettings()) { scanAheadTestSettings() = s; }
    ~ScanAheadScope() { scanAheadTestSettings() = saved; }
};

// Decodes from memory, or from the file at path when it is given (with the
// failReadAt-th read of the call failing, when not 0).
Outcome decodeAt(const Bytes& bytes, uint16_t options, uint32_t threads, size_t abortAt = 0,
                 const std::string& path = {}, uint32_t failRead = 0) {
    const uint32_t previous = ZAT_SETLIMIT(ZLIMIT_THREADS, threads);
    ZHANDLE source = path.empty() ? test::toGlobal(bytes) : 0;
    callingThread = std::this_thread::get_id();
    callsElsewhere = 0;
    test::resetStatus(abortAt);
    platform::failReadAt(failRead);
    ZHANDLE bmp = path.empty() ? ZAT_DECODEMEM(source, static_cast<uint32_t>(bytes.size()), options, kTag, checkedStatus)
                               : ZAT_DECODE(path.c_str(), options, kTag, checkedStatus);
    platform::failReadAt(0);
    if (source != 0) GlobalFree(source);
    ZAT_SETLIMIT(ZLIMIT_THREADS, previous);
    Outcome o;
    o.decoded = bmp != 0;
    if (bmp != 0) {
        o.bitmap = test::fromGlobal(bmp);
        GlobalFree(bmp);
    }
    o.calls = test::statusLog().calls;
    o.liveBlocks = platform::liveGlobalBlocks();
    if (callsElsewhere != 0) o.calls.push_back({0xFFFF, 0xFFFF, static_cast<uint32_t>(callsElsewhere), "elsewhere"});
    return o;
}

std::string describeCall(const test::StatusCall& c) {
    std::ostringstream s;
    s << "(" << c.kind << ", " << std::hex << c.code << std::dec << ", " << c.value << ", \"" << c.message << "\")";
    return s.str();
}

// "" when the two outcomes are the same, else the first difference.
std::string difference(const Outcome& serial, const Outcome& parallel) {
    std::ostringstream s;
    if (serial.decoded != parallel.decoded) s << "decoded " << serial.decoded << " vs " << parallel.decoded << "; ";
    if (serial.bitmap != parallel.bitmap) {
        const size_t n = std::min(serial.bitmap.size(), parallel.bitmap.size());
        size_t i = 0;
        while (i < n && serial.bitmap[i] == parallel.bitmap[i]) ++i;
        s << "bitmap sizes " << serial.bitmap.size() << "/" << parallel.bitmap.size() << ", first difference at "
          << i << "; ";
    }
    if (serial.calls != parallel.calls) {
        size_t i = 0;
        while (i < serial.calls.size() && i < parallel.calls.size() && serial.calls[i] == parallel.calls[i]) ++i;
        s << "status calls " << serial.calls.size() << "/" << parallel.calls.size() << ", first difference at " << i;
        if (i < serial.calls.size()) s << " one thread " << describeCall(serial.calls[i]);
        if (i < parallel.calls.size()) s << " threads " << describeCall(parallel.calls[i]);
        s << "; ";
    }
    if (parallel.liveBlocks != 0) s << parallel.liveBlocks << " global blocks left; ";
    return s.str();
}

// Collects what went wrong over a sweep and reports the first few cases.
struct Failures {
    std::vector<std::string> lines;
    size_t count = 0;
    void check(const std::string& what, const Outcome& serial, const Outcome& parallel) {
        const std::string d = difference(serial, parallel);
        if (d.empty()) return;
        if (++count <= 8) lines.push_back(what + ": " + d);
    }
    std::string report() const {
        std::string out = std::to_string(count) + " cases differ\n";
        for (const auto& l : lines) out += l + "\n";
        return out;
    }
};

// Decodes at one thread and at each of kThreadCounts, with the same abort.
void compareThreads(Failures& f, const std::string& what, const Bytes& bytes, uint16_t options, size_t abortAt = 0,
                    const std::string& path = {}, uint32_t failRead = 0) {
    const Outcome serial = decodeAt(bytes, options, 1, abortAt, path, failRead);
    if (serial.liveBlocks != 0) f.check(what + " one thread", serial, serial);
    for (uint32_t threads : kThreadCounts) {
        f.check(what + " threads " + std::to_string(threads), serial,
                decodeAt(bytes, options, threads, abortAt, path, failRead));
    }
}

std::string optionName(uint16_t options) {
    std::string s;
    if (options & ZOPT_HALF) s += "1/2";
    else if (options & ZOPT_QUARTER) s += "1/4";
    else if (options & ZOPT_EIGHTH) s += "1/8";
    else s += "1";
    if (options & ZOPT_LUMA_ONLY) s += " luma";
    return s;
}

constexpr uint16_t kAllOptions[] = {0, ZOPT_HALF, ZOPT_QUARTER, ZOPT_EIGHTH,
                                    ZOPT_LUMA_ONLY, ZOPT_HALF | ZOPT_LUMA_ONLY, ZOPT_QUARTER | ZOPT_LUMA_ONLY,
                                    ZOPT_EIGHTH | ZOPT_LUMA_ONLY};

std::string benchFile(const std::string& name) {
    const std::string dir = test::sharedDir();
    if (dir.empty()) return {};
    const std::string path = dir + "/bench/" + name;
    return std::filesystem::exists(path) ? path : std::string();
}

// ---------------------------------------------------------------------------
// The bench photographs, with the default thresholds and band sizes.

class BenchPhotos : public ::testing::TestWithParam<const char*> {};

TEST_P(BenchPhotos, EveryScaleAndLumaAsOneThread) {
    const std::string path = benchFile(GetParam());
    if (path.empty()) GTEST_SKIP() << "no bench photographs";
    const Bytes bytes = test::readFile(path);
    Failures f;
    for (uint16_t options : kAllOptions) compareThreads(f, optionName(options), bytes, options);
    EXPECT_EQ(f.count, 0u) << f.report();
}

INSTANTIATE_TEST_SUITE_P(Photos, BenchPhotos,
                         ::testing::Values("big420.jpg", "big422.jpg", "big444.jpg", "biggrey.jpg", "big420rst.jpg"),
                         [](const auto& param) { return std::string(param.param).substr(0, std::string(param.param).size() - 4); });

// An abort at every status call of an eight-thread decode: the same result
// and the same calls as one thread (an abort is seen after the next MCU,
// whose own error is reported too), and nothing left behind.
TEST(PipelineAbort, EveryStatusCallOfABenchPhotograph) {
    const std::string path = benchFile("big420.jpg");
    if (path.empty()) GTEST_SKIP() << "no bench photographs";
    // The sanitizers make a full-size sweep take minutes; at half size the
    // frame still goes through the pipeline, with fewer calls to abort at.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr uint16_t kOptions = ZOPT_HALF;
    constexpr size_t kAtLeast = 20;
#else
    constexpr uint16_t kOptions = 0;
    constexpr size_t kAtLeast = 40;
#endif
    const Bytes bytes = test::readFile(path);
    const Outcome whole = decodeAt(bytes, kOptions, 1);
    ASSERT_TRUE(whole.decoded);
    ASSERT_GT(whole.calls.size(), kAtLeast);
    std::printf("%zu status calls\n", whole.calls.size());
    Failures f;
    for (size_t k = 1; k <= whole.calls.size(); k += test::kSweepStride) {
        const Outcome serial = decodeAt(bytes, kOptions, 1, k);
        const Outcome parallel = decodeAt(bytes, kOptions, 8, k);
        f.check("abort at call " + std::to_string(k), serial, parallel);
        if (serial.liveBlocks != 0) f.check("one thread, abort at call " + std::to_string(k), serial, serial);
    }
    EXPECT_EQ(f.count, 0u) << f.report();
}

// ---------------------------------------------------------------------------
// Small images through the pipeline: every one is taken, in bands of a few
// MCUs cut into chunks of one or two, so that hand-overs fall everywhere.

constexpr PipelineTestSettings kTinyBands{1, 1, 3};
constexpr PipelineTestSettings kSmallBands{1, 2, 5};
constexpr PipelineTestSettings kDefaultBands{1, 0, 0};

constexpr uint16_t kPipelineOptions[] = {0, ZOPT_HALF, ZOPT_QUARTER, ZOPT_LUMA_ONLY, ZOPT_HALF | ZOPT_LUMA_ONLY};

TEST(PipelineCorpus, EveryFileAsOneThread) {
    const std::string dir = test::sharedDir();
    if (dir.empty()) GTEST_SKIP() << "no corpus";
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir + "/corpus")) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    Failures f;
    for (const PipelineTestSettings& settings : {kTinyBands, kDefaultBands}) {
        PipelineScope scope(settings);
        for (const auto& name : names) {
            const Bytes bytes = test::readFile(dir + "/corpus/" + name);
            for (uint16_t options : kPipelineOptions) compareThreads(f, name + " " + optionName(options), bytes, options);
        }
    }
    EXPECT_EQ(f.count, 0u) << f.report();
}

struct Fixture {
    const char* name;
    test::FixtureSpec spec;
};

test::FixtureSpec spec(int width, int height, int components, int h, int v, int interval) {
    test::FixtureSpec s;
    s.width = width;
    s.height = height;
    s.components = components;
    s.hLuma = h;
    s.vLuma = v;
    s.restartInterval = interval;
    return s;
}

// Odd sizes cut the last MCU column and row; intervals of one MCU, of a few,
// of one MCU row and of more than one row put restart boundaries inside and
// at the edges of bands.
const Fixture kFixtures[] = {
    {"4:2:0 37x29", spec(37, 29, 3, 2, 2, 0)},
    {"4:2:0 129x67 interval of a row", spec(129, 67, 3, 2, 2, 9)},
    {"4:2:2 45x17 interval 3", spec(45, 17, 3, 2, 1, 3)},
    {"4:4:4 23x41 interval 1", spec(23, 41, 3, 1, 1, 1)},
    {"4:4:4 53x37 interval 7", spec(53, 37, 3, 1, 1, 7)},
    {"grey 61x33 interval 5", spec(61, 33, 1, 1, 1, 5)},
    {"grey 17x200 interval 11", spec(17, 200, 1, 1, 1, 11)},
};

TEST(PipelineFixtures, WholeTruncatedAndChangedAsOneThread) {
    Failures f;
    for (const Fixture& fixture : kFixtures) {
        const Bytes bytes = test::makeJpeg(fixture.spec);
        // About 150 cuts and changes per fixture keep the sweep short.
        const size_t step = std::max<size_t>(1, bytes.size() / 150) * test::kSweepStride;
        for (const PipelineTestSettings& settings : {kTinyBands, kSmallBands}) {
            PipelineScope scope(settings);
            for (uint16_t options : kPipelineOptions) {
                compareThreads(f, std::string(fixture.name) + " " + optionName(options), bytes, options);
            }
        }
        // Prefixes end the input inside the entropy data and before it.
        PipelineScope tiny(kTinyBands);
        for (size_t n = 1; n < bytes.size(); n += step) {
            for (uint16_t options : {uint16_t{0}, uint16_t{ZOPT_HALF | ZOPT_LUMA_ONLY}}) {
                compareThreads(f, std::string(fixture.name) + " " + optionName(options) + " first " + std::to_string(n) + " bytes",
                               Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)), options);
            }
        }
        // Changed bytes: markers inside the data, corrupt codes, other
        // coefficients.
        PipelineScope small(kSmallBands);
        for (size_t i = 2; i < bytes.size(); i += step) {
            for (uint8_t value : {uint8_t{0xFF}, uint8_t{0x00}, static_cast<uint8_t>(bytes[i] ^ 0x5A)}) {
                Bytes changed = bytes;
                changed[i] = value;
                compareThreads(f, std::string(fixture.name) + " byte " + std::to_string(i) + " = " + std::to_string(value),
                               changed, 0);
            }
        }
    }
    EXPECT_EQ(f.count, 0u) << f.report();
}

// A tall image reports progress many times; an abort at each call, also with
// a changed byte after it, so that the MCU decoded after the abort may carry
// an error of its own.
TEST(PipelineFixtures, AbortAtEveryStatusCall) {
    Failures f;
    for (const auto& s : {spec(40, 1100, 3, 2, 2, 0), spec(24, 1100, 1, 1, 1, 4), spec(33, 700, 3, 2, 1, 2),
                          spec(27, 700, 3, 1, 1, 0)}) {
        const Bytes bytes = test::makeJpeg(s);
        PipelineScope scope(kSmallBands);
        std::vector<Bytes> variants{bytes};
        for (size_t i = bytes.size() / 4; i < bytes.size() - 2; i += bytes.size() / 5) {
            Bytes changed = bytes;
            changed[i] = static_cast<uint8_t>(changed[i] ^ 0x33);
            variants.push_back(changed);
        }
        for (size_t v = 0; v < variants.size(); ++v) {
            const Outcome whole = decodeAt(variants[v], 0, 1);
            for (size_t k = 1; k <= whole.calls.size(); ++k) {
                compareThreads(f,
                               std::to_string(s.width) + "x" + std::to_string(s.height) + " variant " +
                                   std::to_string(v) + " abort at " + std::to_string(k),
                               variants[v], 0, k);
            }
        }
    }
    EXPECT_EQ(f.count, 0u) << f.report();
}

// Above the default threshold with the default bands: an image of odd size
// just over a megapixel in each layout.
TEST(PipelineFixtures, MegapixelOddSizesAsOneThread) {
    Failures f;
    for (const auto& s : {spec(1001, 1003, 3, 2, 2, 0), spec(1013, 999, 3, 2, 1, 7), spec(1003, 1001, 3, 1, 1, 0),
                          spec(1021, 1001, 1, 1, 1, 128)}) {
        const Bytes bytes = test::makeJpeg(s);
        for (uint16_t options : {uint16_t{0}, uint16_t{ZOPT_HALF}, uint16_t{ZOPT_LUMA_ONLY}}) {
            compareThreads(f, std::to_string(s.width) + "x" + std::to_string(s.height) + " " + optionName(options),
                           bytes, options);
        }
        compareThreads(f, std::to_string(s.width) + " truncated",
                       Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() * 2 / 3)), 0);
    }
    EXPECT_EQ(f.count, 0u) << f.report();
}

// ---------------------------------------------------------------------------
// Scans decoded by pieces on the workers, the pieces cut small so that every
// fixture has many: whole, cut short, with changed bytes, aborted at every
// status call, and read from a file whose every read fails in turn. Without
// restart intervals, keeping a single MCU start per piece makes most pieces
// fail to meet, so that the MCU loop takes over at piece boundaries; with
// them, the intervals go to the workers in 2 to 16 tasks, and a changed or
// missing byte makes an interval decode otherwise or a marker come out of
// turn, where the MCU loop takes over.

constexpr ScanAheadTestSettings kAheadSettings[] = {{16, 2, 0}, {16, 7, 0}, {16, 7, 1}, {16, 16, 3}};

const Fixture kAheadFixtures[] = {
    {"4:2:0 203x141", spec(203, 141, 3, 2, 2, 0)},
    {"4:2:2 150x97", spec(150, 97, 3, 2, 1, 0)},
    {"4:4:4 97x120", spec(97, 120, 3, 1, 1, 0)},
    {"grey 230x171", spec(230, 171, 1, 1, 1, 0)},
    {"4:2:0 203x141 interval 3", spec(203, 141, 3, 2, 2, 3)},
    {"4:2:2 150x97 interval of a row", spec(150, 97, 3, 2, 1, 10)},
    {"4:4:4 97x120 interval 1", spec(97, 120, 3, 1, 1, 1)},
    {"grey 230x171 interval 7", spec(230, 171, 1, 1, 1, 7)},
};

TEST(ScanAhead, WholeTruncatedAndChangedAsOneThread) {
    Failures f;
    PipelineScope bands(kSmallBands);
    for (const Fixture& fixture : kAheadFixtures) {
        const Bytes bytes = test::makeJpeg(fixture.spec);
        const size_t step = std::max<size_t>(1, bytes.size() / 120) * test::kSweepStride;
        for (const ScanAheadTestSettings& settings : kAheadSettings) {
            ScanAheadScope scope(settings);
            const std::string name = std::string(fixture.name) + " pieces " + std::to_string(settings.pieces) +
                                     " list " + std::to_string(settings.listMcus);
            for (uint16_t options : kPipelineOptions) compareThreads(f, name + " " + optionName(options), bytes, options);
        }
        ScanAheadScope scope(kAheadSettings[1]);
        for (size_t n = bytes.size() / 3; n < bytes.size(); n += step) {
            compareThreads(f, std::string(fixture.name) + " first " + std::to_string(n) + " bytes",
                           Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)), 0);
        }
        for (size_t i = bytes.size() / 3; i < bytes.size(); i += step) {
            for (uint8_t value : {uint8_t{0xFF}, static_cast<uint8_t>(bytes[i] ^ 0x5A)}) {
                Bytes changed = bytes;
                changed[i] = value;
                compareThreads(f, std::string(fixture.name) + " byte " + std::to_string(i) + " = " + std::to_string(value),
                               changed, ZOPT_HALF);
            }
        }
    }
    EXPECT_EQ(f.count, 0u) << f.report();
}

TEST(ScanAhead, AbortAtEveryStatusCall) {
    Failures f;
    PipelineScope bands(kSmallBands);
    for (const ScanAheadTestSettings& settings : {kAheadSettings[1], kAheadSettings[2]}) {
        ScanAheadScope scope(settings);
        for (const auto& s : {spec(40, 1100, 3, 2, 2, 0), spec(24, 1100, 1, 1, 1, 0), spec(40, 1100, 3, 2, 2, 3),
                              spec(24, 1100, 1, 1, 1, 1)}) {
            Bytes bytes = test::makeJpeg(s);
            std::vector<Bytes> variants{bytes};
            // A changed byte late in the data: the MCU after an abort may
            // carry an error of its own.
            bytes[bytes.size() * 4 / 5] ^= 0x33;
            variants.push_back(bytes);
            for (size_t v = 0; v < variants.size(); ++v) {
                const Outcome whole = decodeAt(variants[v], 0, 1);
                for (size_t k = 1; k <= whole.calls.size(); k += test::kSweepStride) {
                    compareThreads(f, std::to_string(s.width) + "x" + std::to_string(s.height) + " variant " +
                                          std::to_string(v) + " abort at " + std::to_string(k),
                                   variants[v], 0, k);
                }
            }
        }
    }
    EXPECT_EQ(f.count, 0u) << f.report();
}

// Around the restart markers, in a hand-built grey stream whose tables
// decode any bit (two bits a block) with an interval of three blocks, one
// data byte each: a marker out of turn; an interval ending on a stuffed 0xFF
// (the marker search starting on it finds the marker), and on one followed
// by a stray byte (the search takes that byte for a marker's code); an
// interval without data. Each with an abort at every status call: a report
// comes at the end of intervals 7 and 15, so that an abort there meets the
// trouble after it.
TEST(ScanAhead, TroubleAroundRestartMarkers) {
    constexpr int kIntervals = 200;
    enum class Trouble { none, outOfTurn, endsOnFF, strayAfterFF, emptyNext };
    auto stream = [](int target, Trouble trouble) {
        test::Bytes b = test::anyBitGreyHeader(3 * kIntervals, 3);
        uint32_t seed = 12345;
        for (int i = 0; i < kIntervals; ++i) {
            seed = seed * 1103515245u + 12345u;
            auto data = static_cast<uint8_t>(seed >> 16);
            if (i == target && (trouble == Trouble::endsOnFF || trouble == Trouble::strayAfterFF)) data = 0xFF;
            if (!(i == target + 1 && trouble == Trouble::emptyNext)) {
                b.push_back(data);
                if (data == 0xFF) b.push_back(0x00);
            }
            if (i == target && trouble == Trouble::strayAfterFF) b.push_back(0x12);
            if (i + 1 < kIntervals) {
                const int code = 0xD0 + (i + (i == target && trouble == Trouble::outOfTurn ? 3 : 0)) % 8;
                b.add({0xFF, code});
            }
        }
        b.eoi();
        return Bytes(b.begin(), b.end());
    };
    Failures f;
    PipelineScope bands(kSmallBands);
    ScanAheadScope scope(kAheadSettings[1]);
    std::vector<std::pair<std::string, Bytes>> variants{{"whole", stream(-2, Trouble::none)}};
    for (const int target : {7, 15, 100}) {
        for (const auto& [trouble, name] : {std::pair{Trouble::outOfTurn, "marker out of turn"},
                                            std::pair{Trouble::endsOnFF, "ends on 0xFF"},
                                            std::pair{Trouble::strayAfterFF, "stray byte after 0xFF"},
                                            std::pair{Trouble::emptyNext, "next interval empty"}}) {
            variants.emplace_back("interval " + std::to_string(target) + " " + name, stream(target, trouble));
        }
    }
    for (const auto& [name, variant] : variants) {
        const Outcome whole = decodeAt(variant, 0, 1);
        for (size_t k = 0; k <= whole.calls.size(); k += test::kSweepStride) {
            compareThreads(f, name + " abort at " + std::to_string(k), variant, 0, k);
        }
    }
    EXPECT_EQ(f.count, 0u) << f.report();
}

TEST(ScanAhead, ReadFailingAtEveryChunkAsOneThread) {
    const std::string path = test::tempPath("scan_ahead_reads.jpg");
    Failures f;
    PipelineScope bands(kSmallBands);
    for (const int interval : {0, 5}) {
        const Bytes bytes = test::makeJpeg(spec(403, 301, 3, 2, 2, interval));
        test::writeFile(path, bytes);
        const auto reads = static_cast<uint32_t>(bytes.size() / 1000 + 1);
        ASSERT_GE(reads, 8u);
        for (const ScanAheadTestSettings& settings : {kAheadSettings[1], kAheadSettings[2]}) {
            ScanAheadScope scope(settings);
            for (uint32_t n = 0; n <= reads + 1; ++n) {
                compareThreads(f, "interval " + std::to_string(interval) + " read " + std::to_string(n) + " fails",
                               bytes, 0, 0, path, n);
            }
        }
    }
    std::remove(path.c_str());
    EXPECT_EQ(f.count, 0u) << f.report();
}

}  // namespace
