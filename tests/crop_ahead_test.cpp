// The crop of a large scan with restart intervals parses the intervals ahead
// on the worker pool. Whatever the thread count, every output byte and every
// status call must be what the walk on the calling thread alone gives: for
// whole crops, and when the input is cut short, damaged, fails to be read,
// when writes fall short, and when the status procedure aborts.
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/context.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Call {
    bool ok = false;
    Bytes output;
    std::vector<test::StatusCall> calls;
    bool operator==(const Call&) const = default;
};

// The thread limit is process-wide; restored after each call.
struct Threads {
    explicit Threads(uint32_t n) : previous(ZAT_SETLIMIT(ZLIMIT_THREADS, n)) {}
    ~Threads() { ZAT_SETLIMIT(ZLIMIT_THREADS, previous); }
    uint32_t previous;
};

const uint16_t kMargins[][4] = {{0, 0, 0, 0}, {3, 5, 2, 7}, {64, 40, 10, 2}, {1, 0, 0, 30}, {0, 31, 1, 0}};

Call cropToMemory(const Bytes& input, const uint16_t* margins, uint32_t threads, size_t abortAt = 0,
                  uint32_t memSize = 0) {
    Threads t(threads);
    test::resetStatus(abortAt);
    ZHANDLE hIn = test::toGlobal(input);
    uint32_t size = 0;
    ZHANDLE h = ZAT_CROPEX(nullptr, hIn, memSize != 0 ? memSize : static_cast<uint32_t>(input.size()), 0x00120000u,
                           margins, nullptr, &size, test::recordStatus);
    Call c;
    c.ok = h != 0;
    if (h != 0) {
        c.output = test::fromGlobal(h, size);
        GlobalFree(h);
    }
    GlobalFree(hIn);
    c.calls = test::statusLog().calls;
    return c;
}

// File to file, with the host's faults armed around the call.
Call cropFileToFile(const std::string& in, const uint16_t* margins, uint32_t threads, int64_t shortAfter,
                    uint32_t failRead) {
    Threads t(threads);
    test::resetStatus();
    const std::string out = test::tempPath("ahead_out.jpg");
    ::unlink(out.c_str());
    platform::shortWritesAfter(shortAfter);
    platform::failReadAt(failRead);
    uint16_t r = ZAT_CROPEX(in.c_str(), 0, 0, 0, margins, out.c_str(), nullptr, test::recordStatus);
    platform::shortWritesAfter(-1);
    platform::failReadAt(0);
    Call c;
    c.ok = r == 1;
    c.output = test::readFile(out);
    ::unlink(out.c_str());
    c.calls = test::statusLog().calls;
    return c;
}

// Above a megapixel, so that the work is shared; the intervals are not whole
// MCU rows, and their data holds many stuffed bytes at this quality.
const Bytes& large(int which) {
    static Bytes images[3];
    if (images[which].empty()) {
        test::FixtureSpec spec;
        spec.width = which == 0 ? 1280 : 1040;
        spec.height = which == 0 ? 840 : 1032;
        spec.components = which == 1 ? 1 : 3;
        spec.hLuma = which == 2 ? 1 : 2;
        spec.vLuma = which == 2 ? 1 : 2;
        spec.quality = 97;
        spec.restartInterval = which == 0 ? 7 : which == 1 ? 200 : 1;
        images[which] = test::makeJpeg(spec);
    }
    return images[which];
}

TEST(CropAhead, EveryThreadCountGivesTheSameCrop) {
    for (int which = 0; which < 3; ++which) {
        const Bytes& input = large(which);
        ASSERT_FALSE(input.empty());
        for (const auto& m : kMargins) {
            SCOPED_TRACE("image " + std::to_string(which) + " margins " + std::to_string(m[0]) + "," +
                         std::to_string(m[1]) + "," + std::to_string(m[2]) + "," + std::to_string(m[3]));
            const Call alone = cropToMemory(input, m, 1);
            ASSERT_TRUE(alone.ok);
            for (uint32_t threads : {2u, 8u}) EXPECT_TRUE(cropToMemory(input, m, threads) == alone) << threads;
        }
    }
}

// The lookahead parse and the runs of copied bits against the walk that
// takes and writes every bit on its own (the test hook of the decoder's
// byte-by-byte reader turns both the fast parse and the work ahead off).
TEST(CropAhead, FastParseEqualsTheBitByBitWalk) {
    std::vector<Bytes> inputs = {large(0), large(1), large(2)};
    for (int quality : {40, 90, 100}) {
        for (int restart : {0, 3}) {
            test::FixtureSpec spec;
            spec.width = 333;
            spec.height = 217;
            spec.quality = quality;
            spec.restartInterval = restart;
            spec.hLuma = quality == 90 ? 1 : 2;
            spec.vLuma = quality == 40 ? 1 : 2;
            inputs.push_back(test::makeJpeg(spec));
        }
    }
    for (size_t n = 0; n < inputs.size(); ++n) {
        for (const auto& m : kMargins) {
            SCOPED_TRACE("input " + std::to_string(n) + " margins " + std::to_string(m[0]) + "," +
                         std::to_string(m[1]) + "," + std::to_string(m[2]) + "," + std::to_string(m[3]));
            threadStatics().slowEntropy = true;
            const Call bitByBit = cropToMemory(inputs[n], m, 1);
            threadStatics().slowEntropy = false;
            for (uint32_t threads : {1u, 8u}) EXPECT_TRUE(cropToMemory(inputs[n], m, threads) == bitByBit) << threads;
            // Cut inside the data: the same report at the same point.
            const auto cut = static_cast<uint32_t>(inputs[n].size() * 2 / 3);
            threadStatics().slowEntropy = true;
            const Call cutBitByBit = cropToMemory(inputs[n], m, 1, 0, cut);
            threadStatics().slowEntropy = false;
            EXPECT_TRUE(cropToMemory(inputs[n], m, 8, 0, cut) == cutBitByBit);
        }
    }
}

TEST(CropAhead, FailuresAreReportedAsAlone) {
    const uint16_t m[4] = {3, 5, 2, 7};
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE("image " + std::to_string(which));
        const Bytes& input = large(which);
        // Aborts at progress calls.
        for (size_t abortAt : {size_t{1}, size_t{2}, size_t{5}, size_t{11}}) {
            EXPECT_TRUE(cropToMemory(input, m, 8, abortAt) == cropToMemory(input, m, 1, abortAt)) << abortAt;
        }
        // Inputs cut short, also right around the restart markers.
        std::vector<uint32_t> cuts;
        for (int k = 1; k < 12; ++k) cuts.push_back(static_cast<uint32_t>(input.size() * static_cast<size_t>(k) / 12));
        for (size_t i = input.size() / 2; i < input.size() - 1 && cuts.size() < 24; ++i) {
            if (input[i] == 0xFF && input[i + 1] >= 0xD0 && input[i + 1] <= 0xD7) {
                cuts.push_back(static_cast<uint32_t>(i));
                cuts.push_back(static_cast<uint32_t>(i + 1));
                cuts.push_back(static_cast<uint32_t>(i + 2));
            }
        }
        for (uint32_t cut : cuts) {
            EXPECT_TRUE(cropToMemory(input, m, 8, 0, cut) == cropToMemory(input, m, 1, 0, cut)) << "cut " << cut;
        }
        // Damaged data: a byte changed, a restart marker out of sequence, a
        // marker inside an interval, a run of 0xFF.
        std::mt19937 rng(11u + static_cast<unsigned>(which));
        for (int k = 0; k < 24; ++k) {
            Bytes damaged = input;
            const size_t at = input.size() / 8 + rng() % (input.size() * 7 / 8 - 8);
            switch (k % 4) {
                case 0: damaged[at] = static_cast<uint8_t>(rng()); break;
                case 1: {
                    size_t i = at;
                    while (i + 1 < damaged.size() && !(damaged[i] == 0xFF && damaged[i + 1] >= 0xD0 && damaged[i + 1] <= 0xD7)) ++i;
                    if (i + 1 < damaged.size()) damaged[i + 1] = static_cast<uint8_t>(0xD0 + (damaged[i + 1] + 3) % 8);
                    break;
                }
                case 2:
                    damaged[at] = 0xFF;
                    damaged[at + 1] = static_cast<uint8_t>(0xD0 + rng() % 10);
                    break;
                default: std::memset(&damaged[at], 0xFF, 6); break;
            }
            EXPECT_TRUE(cropToMemory(damaged, m, 8) == cropToMemory(damaged, m, 1)) << "damage " << k << " at " << at;
        }
    }
}

TEST(CropAhead, FileFaultsAreReportedAsAlone) {
    const uint16_t m[4] = {3, 5, 2, 7};
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE("image " + std::to_string(which));
        const Bytes& input = large(which);
        const std::string in = test::tempPath("ahead_in.jpg");
        test::writeFile(in, input);
        const uint32_t reads = static_cast<uint32_t>(input.size() / 1000) + 1;
        for (uint32_t failRead : {1u, 2u, reads / 3, reads / 2, reads - 1, reads}) {
            EXPECT_TRUE(cropFileToFile(in, m, 8, -1, failRead) == cropFileToFile(in, m, 1, -1, failRead))
                << "read " << failRead;
        }
        for (int64_t shortAfter : {int64_t{0}, int64_t{999}, int64_t{1000}, int64_t{123457}, int64_t{400000}}) {
            EXPECT_TRUE(cropFileToFile(in, m, 8, shortAfter, 0) == cropFileToFile(in, m, 1, shortAfter, 0))
                << "short after " << shortAfter;
        }
        ::unlink(in.c_str());
    }
}

}  // namespace
