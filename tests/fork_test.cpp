// fork() while other threads crop into memory, decode and free blocks: the
// child must find the host layer's tables free and complete calls of its
// own. A crop into memory grows its output block again and again, so the
// forks often land while another thread reallocates a block.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "test_support.h"

TEST(Fork, AChildCompletesADecodeWhileOtherThreadsCropDecodeAndFree) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not support threads started after a multi-threaded fork";
#elif defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator holds locks of its own that a fork can leave taken";
#endif
    const auto photo = test::makeJpeg({.width = 1600, .height = 1200, .components = 3});
    const auto small = test::makeJpeg({.width = 64, .height = 48, .components = 3});
    const auto photoSize = static_cast<uint32_t>(photo.size());
    const auto smallSize = static_cast<uint32_t>(small.size());
    const ZHANDLE hPhoto = test::toGlobal(photo);
    ASSERT_NE(hPhoto, 0);

    std::atomic<bool> stop{false};
    std::atomic<uint32_t> failures{0};
    std::vector<std::thread> busy;
    for (int t = 0; t < 4; ++t) {
        busy.emplace_back([&, t] {
            const uint16_t margins[4] = {1, 1, 1, 1};
            while (!stop.load(std::memory_order_relaxed)) {
                ZHANDLE out = 0;
                if (t % 2 == 0) {
                    uint32_t size = 0;
                    out = ZAT_CROPEX(nullptr, hPhoto, photoSize, 0, margins, nullptr, &size, nullptr);
                } else {
                    out = ZAT_DECODEMEM(hPhoto, photoSize, ZOPT_QUARTER, 0, nullptr);
                }
                if (out == 0 || GlobalFree(out) != 0) failures.fetch_add(1);
            }
        });
    }

    // Many forks, bounded in time rather than in number, so that a slow
    // build (the sanitizers) still finishes soon.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int forks = 0, hung = 0, failed = 0;
    while (forks < 200 && std::chrono::steady_clock::now() < until) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::alarm(10);  // a child that hangs is killed, and counted, instead of blocking the test
            const ZHANDLE block = GlobalAlloc(0, 64);
            const ZHANDLE in = test::toGlobal(small);
            const ZHANDLE bitmap = in != 0 ? ZAT_DECODEMEM(in, smallSize, 0, 0, nullptr) : 0;
            const bool ok = block != 0 && bitmap != 0 && GlobalFree(bitmap) == 0 && GlobalFree(in) == 0 &&
                            GlobalFree(block) == 0;
            _exit(ok ? 0 : 1);
        }
        ++forks;
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (WIFSIGNALED(status)) ++hung;
        else if (WEXITSTATUS(status) != 0) ++failed;
    }
    stop = true;
    for (auto& t : busy) t.join();
    GlobalFree(hPhoto);
    EXPECT_EQ(hung, 0) << "of " << forks << " children";
    EXPECT_EQ(failed, 0) << "of " << forks << " children";
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_GT(forks, 0);
}
