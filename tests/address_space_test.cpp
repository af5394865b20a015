// Under a limited address space every entry point either succeeds with the
// usual result or fails as documented: 0 (info: -1) and at most "Out of
// memory\n". Nothing may escape as a C++ exception, which would abort the
// child process. Each call runs in a fresh child, with the limit set before
// its first library call, at limits from none to plenty of room.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "test_support.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

thread_local std::vector<std::string> childMessages;

uint16_t collect(uint16_t kind, uint16_t, uintptr_t value) {
    if (kind == ZSTATUS_ERROR) childMessages.emplace_back(reinterpret_cast<const char*>(value));
    return 0;
}

// Bytes of address space the process has mapped now.
uint64_t mappedBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}

enum Verdict { kSucceeded = 0, kFailedAsDocumented = 1, kWrong = 2 };

struct EntryCase {
    const char* name;
    // Runs the call in the child; returns the verdict.
    std::function<Verdict()> run;
};

// A failure is documented when nothing but "Out of memory\n" was reported.
Verdict failure() {
    for (const auto& m : childMessages)
        if (m != "Out of memory\n") return kWrong;
    return childMessages.size() <= 1 ? kFailedAsDocumented : kWrong;
}

}  // namespace

TEST(AddressSpace, EveryEntryPointFailsCleanlyWhenMemoryRunsOut) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than any limit allows";
    // Large blocks always get pages of their own and give them back when
    // freed, so that what this process decoded before a child is forked
    // leaves no free heap that the child's calls could live on.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    // A thread that starts threads (the library's first worker starts the
    // others) gets a malloc arena of its own, 64 MB of reserved room that a
    // child could allocate in without mapping anything: one arena for all.
    mallopt(M_ARENA_MAX, 1);
    const auto image = test::makeJpeg({.width = 2400, .height = 1000, .components = 3});
    const std::string path = test::tempPath("address_space.jpg");
    const std::string cropPath = test::tempPath("address_space_crop.jpg");
    test::writeFile(path, image);
    const auto size = static_cast<uint32_t>(image.size());
    const uint16_t margins[4] = {260, 1, 2, 3};

    // What each call gives with memory to spare.
    auto decodeBytes = [&](ZHANDLE h) {
        std::vector<uint8_t> b = test::fromGlobal(h);
        GlobalFree(h);
        return b;
    };
    ZHANDLE in = test::toGlobal(image);
    const auto full = decodeBytes(ZAT_DECODEMEM(in, size, 0, 0, nullptr));
    const auto half = decodeBytes(ZAT_DECODE(path.c_str(), ZOPT_HALF, 0, nullptr));
    uint32_t cropSize = 0;
    ZHANDLE c = ZAT_CROPEX(nullptr, in, size, 0, margins, nullptr, &cropSize, nullptr);
    ASSERT_NE(c, 0);
    const auto crop = test::fromGlobal(c, cropSize);
    GlobalFree(c);
    GlobalFree(in);
    ASSERT_FALSE(full.empty());

    const std::vector<EntryCase> cases = {
        {"ZAT_DECODEMEM", [&] {
             ZHANDLE h = test::toGlobal(image);
             if (h == 0) return kFailedAsDocumented;
             ZHANDLE out = ZAT_DECODEMEM(h, size, 0, 0, collect);
             if (out == 0) return failure();
             return test::fromGlobal(out) == full ? kSucceeded : kWrong;
         }},
        {"ZAT_DECODE", [&] {
             ZHANDLE out = ZAT_DECODE(path.c_str(), ZOPT_HALF, 0, collect);
             if (out == 0) return failure();
             return test::fromGlobal(out) == half ? kSucceeded : kWrong;
         }},
        {"JPEG_DECODE", [&] {
             ZHANDLE out = JPEG_DECODE(path.c_str(), 0, 0, 0, 0, collect);
             if (out == 0) return failure();
             return test::fromGlobal(out) == full ? kSucceeded : kWrong;
         }},
        {"ZAT_INFO", [&] {
             uint16_t w = 0, h = 0, m = 0;
             const int16_t r = ZAT_INFO(path.c_str(), &w, &h, &m);
             if (r == -1) return kFailedAsDocumented;
             return r == 0 && w == 2400 && h == 1000 && m == 2 ? kSucceeded : kWrong;
         }},
        {"ZAT_INFOMEM", [&] {
             ZHANDLE hm = test::toGlobal(image);
             if (hm == 0) return kFailedAsDocumented;
             uint16_t w = 0, h = 0, m = 0;
             const int16_t r = ZAT_INFOMEM(hm, size, &w, &h, &m);
             if (r == -1) return kFailedAsDocumented;
             return r == 0 && w == 2400 && h == 1000 && m == 2 ? kSucceeded : kWrong;
         }},
        {"ZAT_CROPEX", [&] {
             ZHANDLE hm = test::toGlobal(image);
             if (hm == 0) return kFailedAsDocumented;
             uint32_t n = 0;
             ZHANDLE out = ZAT_CROPEX(nullptr, hm, size, 0, margins, nullptr, &n, collect);
             if (out == 0) return failure();
             return test::fromGlobal(out, n) == crop ? kSucceeded : kWrong;
         }},
        {"ZAT_CROP", [&] {
             const uint16_t small[4] = {1, 1, 1, 1};
             const uint16_t r = ZAT_CROP(path.c_str(), 0, 0, 0, small, cropPath.c_str(), nullptr, collect);
             std::remove(cropPath.c_str());
             return r == 1 ? kSucceeded : failure();
         }},
        {"ZAT_VERSION, ZAT_SETLIMIT and ABOUTDLGPROC", [&] {
             const bool ok = ZAT_VERSION() == 0x0200 && ABOUTDLGPROC(1, 0x0110, 0, 0) == 1 &&
                             ZAT_SETLIMIT(ZLIMIT_THREADS, 2) != 0xFFFFFFFFu && ZAT_SETLIMIT(ZLIMIT_THREADS, 0) == 2;
             return ok ? kSucceeded : kWrong;
         }},
    };

    malloc_trim(0);
    const uint64_t base = mappedBytes();
    ASSERT_GT(base, 0u);
    for (const EntryCase& entry : cases) {
        int succeeded = 0, failed = 0;
        for (uint64_t room : {0ull, 1ull << 20, 4ull << 20, 8ull << 20, 12ull << 20, 16ull << 20, 24ull << 20,
                              32ull << 20, 64ull << 20, 256ull << 20}) {
            SCOPED_TRACE(testing::Message() << entry.name << " with " << (room >> 20) << " MB of room");
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                rlimit limit{base + room, base + room};
                if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
                _exit(entry.run());
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status)) << "the child died by signal " << WTERMSIG(status);
            ASSERT_NE(WEXITSTATUS(status), kWrong) << "a result or a message that is not documented";
            ASSERT_NE(WEXITSTATUS(status), 3);
            (WEXITSTATUS(status) == kSucceeded ? succeeded : failed)++;
        }
        SCOPED_TRACE(entry.name);
        EXPECT_GT(succeeded, 0) << "no limit was large enough";
        // A crop needs little beyond what the process has already mapped.
        const std::string name = entry.name;
        if (name.find("DECODE") != std::string::npos || name.find("INFO") != std::string::npos) {
            EXPECT_GT(failed, 0) << "no limit was small enough";
        }
    }
    std::remove(path.c_str());
}

// Whether a call succeeds under a limited address space must not depend on
// the thread count: what the workers would take (their stacks, bands and
// read-ahead) gives way to what the call needs, down to the calling thread
// alone. A sweep of limits at 1 and 16 threads gives the same successes and
// the same bytes.
TEST(AddressSpace, TheThreadCountChangesNoResultUnderALimit) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than any limit allows";
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    mallopt(M_ARENA_MAX, 1);
    const auto image = test::makeJpeg({.width = 2400, .height = 1000, .components = 3, .smooth = true});
    const std::string path = test::tempPath("address_space_threads.jpg");
    test::writeFile(path, image);
    const auto size = static_cast<uint32_t>(image.size());
    const uint16_t margins[4] = {3, 2, 1, 4};

    // Each call gives back its result's block and size (0 on a documented
    // failure); the child hashes the block where it is, since the test's own
    // allocations could fail under the limit as well.
    struct Result {
        ZHANDLE handle;
        uint32_t size;
    };
    using Call = std::function<Result()>;
    const std::vector<std::pair<const char*, Call>> calls = {
        {"ZAT_DECODE", [&] {
             ZHANDLE out = ZAT_DECODE(path.c_str(), 0, 0, nullptr);
             return Result{out, GlobalSize(out)};
         }},
        {"ZAT_DECODEMEM half", [&] {
             ZHANDLE in = test::toGlobal(image);
             ZHANDLE out = in != 0 ? ZAT_DECODEMEM(in, size, ZOPT_HALF, 0, nullptr) : 0;
             return Result{out, GlobalSize(out)};
         }},
        {"ZAT_CROPEX", [&] {
             uint32_t n = 0;
             ZHANDLE out = ZAT_CROPEX(path.c_str(), 0, 0, 0, margins, nullptr, &n, nullptr);
             return Result{out, n};
         }},
    };
    // A child's verdict through a pipe: success, and a digest of the bytes.
    auto inChild = [&](const Call& call, uint32_t threads, uint64_t limit) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        const pid_t pid = fork();
        EXPECT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            ZAT_SETLIMIT(ZLIMIT_THREADS, threads);
            rlimit rl{limit, limit};
            uint64_t digest[2] = {2, 0};
            if (setrlimit(RLIMIT_AS, &rl) == 0) {
                Result r{};
                try {
                    r = call();
                } catch (...) {
                    _exit(4);  // the test's own code ran out: no verdict
                }
                const auto* bytes = static_cast<const uint8_t*>(r.handle != 0 ? GlobalLock(r.handle) : nullptr);
                digest[0] = bytes != nullptr ? 1 : 0;
                digest[1] = 1469598103934665603ull;
                for (uint32_t i = 0; bytes != nullptr && i < r.size; ++i) digest[1] = (digest[1] ^ bytes[i]) * 1099511628211ull;
            }
            _exit(::write(fds[1], digest, sizeof digest) == sizeof digest ? 0 : 1);
        }
        ::close(fds[1]);
        uint64_t digest[2] = {3, 0};
        EXPECT_EQ(::read(fds[0], digest, sizeof digest), static_cast<ssize_t>(sizeof digest));
        ::close(fds[0]);
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return std::pair{digest[0], digest[1]};
    };

    malloc_trim(0);
    const uint64_t base = mappedBytes();
    ASSERT_GT(base, 0u);
    for (const auto& [name, call] : calls) {
        int succeeded = 0, failed = 0;
        for (uint64_t room = 0; room <= (20ull << 20); room += 512ull << 10) {
            SCOPED_TRACE(testing::Message() << name << " with " << (room >> 10) << " KB of room");
            const auto one = inChild(call, 1, base + room);
            const auto many = inChild(call, 16, base + room);
            ASSERT_LE(one.first, 1u);
            EXPECT_EQ(one, many);
            (one.first == 1 ? succeeded : failed)++;
        }
        SCOPED_TRACE(name);
        EXPECT_GT(succeeded, 0) << "no limit was large enough";
        EXPECT_GT(failed, 0) << "no limit was small enough";
    }
    std::remove(path.c_str());
}
