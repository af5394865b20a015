// Helpers of the command-line tests: running the built command, a fresh
// directory per test, and reading back the BMP files it writes.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace test::cli {

namespace fs = std::filesystem;

struct CliRun {
    int status = -1;
    std::string output;  // stdout and stderr together
};

inline std::string shellQuoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a shell command line; its stdout (and whatever it sends there) is
// collected.
inline CliRun runShell(const std::string& command) {
    CliRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    int raw = ::pclose(pipe);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

inline std::string cliPath() { return shellQuoted(ZUROZUV_CLI_PATH); }

// Runs the command with these (shell-quoted) arguments; stdout and stderr together.
inline CliRun runCli(const std::string& args) { return runShell(cliPath() + " " + args + " 2>&1"); }

inline std::string samplePath() { return std::string(ZUROZUV_SOURCE_DIR) + "/samples/sample.jpg"; }

// A fresh, empty directory per test, removed afterwards.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name)
            if (c == '/') c = '_';
        dir = fs::path(test::tempPath(name));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir;
};

inline uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

struct Bmp {
    std::vector<uint8_t> bytes;
    int width = 0, height = 0, bitCount = 0;
    uint32_t offset = 0;
    const uint8_t* colour(int x, int yFromTop) const {
        uint32_t stride = (static_cast<uint32_t>(width) * bitCount + 31) / 32 * 4;
        uint8_t index = bytes[offset + (height - 1 - yFromTop) * stride + x];
        return &bytes[14 + 40 + 4 * index];  // blue, green, red
    }
};

// Reads a BMP file and checks that its file header agrees with the bitmap.
inline Bmp readBmp(const std::string& file) {
    Bmp b;
    b.bytes = test::readFile(file);
    const std::vector<uint8_t>& f = b.bytes;
    EXPECT_GE(f.size(), 14u + 40u);
    if (f.size() < 14 + 40) return b;
    EXPECT_EQ(f[0], 'B');
    EXPECT_EQ(f[1], 'M');
    EXPECT_EQ(le32(&f[2]), f.size());
    EXPECT_EQ(le32(&f[6]), 0u);
    const uint8_t* dib = &f[14];
    EXPECT_EQ(le32(dib), 40u);
    b.width = static_cast<int>(le32(dib + 4));
    b.height = static_cast<int>(le32(dib + 8));
    b.bitCount = le16(dib + 14);
    uint32_t colours = le32(dib + 32);
    b.offset = le32(&f[10]);
    EXPECT_EQ(b.offset, 14u + 40u + 4u * colours);
    EXPECT_EQ(b.bitCount, 8);
    EXPECT_EQ(colours, 256u);
    uint32_t stride = (static_cast<uint32_t>(b.width) * b.bitCount + 31) / 32 * 4;
    EXPECT_EQ(le32(dib + 20), stride * static_cast<uint32_t>(b.height));
    EXPECT_EQ(f.size(), b.offset + stride * static_cast<uint32_t>(b.height));
    return b;
}

}  // namespace test::cli
