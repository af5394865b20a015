// The command's memory limit per image: a small file can declare a frame
// that takes gigabytes, so the command limits each image by default, names
// the option in its message, and lets --max-memory (before the environment)
// raise or lift the limit.
#include "cli_support.h"

namespace {

using test::cli::CliTest;
using test::cli::runCli;
using test::cli::runShell;
using test::cli::cliPath;
using test::cli::shellQuoted;

// A 4:2:0 file whose frame header declares 32767 x 32767 pixels, 3.2 GB of
// intermediate bitmap, but which holds the data of a few MCUs only: the
// allocation at the frame header is what a limit refuses, and past it the
// decode ends at once with "Unexpected EOF".
std::vector<uint8_t> hugeFrame() {
    auto bytes = test::makeJpeg({.width = 32, .height = 32, .components = 3});
    for (size_t i = 0; i + 8 < bytes.size(); ++i) {
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
            bytes[i + 5] = 0x7F;
            bytes[i + 6] = 0xFF;
            bytes[i + 7] = 0x7F;
            bytes[i + 8] = 0xFF;
            break;
        }
    }
    bytes.resize(bytes.size() - 2);  // no EOI
    return bytes;
}

}  // namespace

class MemoryLimitCli : public CliTest {};

TEST_F(MemoryLimitCli, AHugeFrameIsRefusedByDefaultAndPassesWhenTheLimitIsRaised) {
    const std::string in = path("huge.jpg");
    const std::string out = path("out.bmp");
    test::writeFile(in, hugeFrame());
    const std::string files = shellQuoted(in) + " " + shellQuoted(out);
    struct Case {
        const char* environment;
        const char* option;
        bool refused;
    };
    const Case cases[] = {
        {"", "", true},  // the command's default
        {"", "--max-memory 0", false},
        {"", "--max-memory=4000", false},
        {"ZUROZUV_MEMORY_MB=0", "", false},        // the environment before the default
        {"ZUROZUV_MEMORY_MB=0", "--max-memory 100", true},  // the option before the environment
        {"ZUROZUV_MEMORY_MB=100", "--max-memory 0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.environment) + " " + c.option);
        const auto run = runShell(std::string("env -u ZUROZUV_MEMORY_MB ") + c.environment + " " + cliPath() +
                                  " decode -q " + c.option + " " + files + " 2>&1");
        EXPECT_EQ(run.status, 1);
        if (c.refused) {
            EXPECT_NE(run.output.find("Out of memory"), std::string::npos) << run.output;
            EXPECT_NE(run.output.find("--max-memory"), std::string::npos) << run.output;
        } else {
            EXPECT_NE(run.output.find("Unexpected EOF"), std::string::npos) << run.output;
        }
        EXPECT_FALSE(test::cli::fs::exists(out));
    }
}

TEST_F(MemoryLimitCli, ARaisedLimitDecodesWhatALowerOneRefuses) {
    const std::string in = path("in.jpg");
    const std::string out = path("out.bmp");
    test::writeFile(in, test::makeJpeg({.width = 1200, .height = 1000, .components = 3}));
    const std::string files = shellQuoted(in) + " " + shellQuoted(out);
    auto low = runShell("ZUROZUV_MEMORY_MB=1 " + cliPath() + " decode -q " + files + " 2>&1");
    EXPECT_EQ(low.status, 1);
    EXPECT_NE(low.output.find("Out of memory (the limit per image is 1 MB; --max-memory"), std::string::npos)
        << low.output;
    auto raised = runShell("ZUROZUV_MEMORY_MB=1 " + cliPath() + " decode -q --max-memory 64 " + files + " 2>&1");
    EXPECT_EQ(raised.status, 0) << raised.output;
    EXPECT_TRUE(test::cli::fs::exists(out));
    EXPECT_EQ(runCli("decode -q --max-memory lots " + files).status, 2);
}
