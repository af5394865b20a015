// The worker pool: every task runs once, a task may wait for a lower one,
// one thread means the calling thread only, and groups of concurrent callers
// share the workers without losing a task.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/workers.h"
#include "test_support.h"

using namespace zurozuv;  // the library's internal names, which these tests reach

namespace {

struct Chain {
    std::vector<std::atomic<uint32_t>> done;
    std::atomic<uint32_t> outOfOrder{0};
    std::thread::id caller;
    std::atomic<uint32_t> elsewhere{0};
    explicit Chain(uint32_t n) : done(n) {}
};

// Task i waits for task i - 1: a wavefront, the pattern the decoder uses.
void chainTask(void* arg, uint32_t task) {
    auto* chain = static_cast<Chain*>(arg);
    if (task > 0) {
        while (chain->done[task - 1].load(std::memory_order_acquire) == 0) std::this_thread::yield();
    }
    if (chain->done[task].exchange(1, std::memory_order_acq_rel) != 0) chain->outOfOrder.fetch_add(1);
    if (std::this_thread::get_id() != chain->caller) chain->elsewhere.fetch_add(1);
}

uint32_t completed(const Chain& chain) {
    uint32_t n = 0;
    for (const auto& d : chain.done) n += d.load();
    return n;
}

}  // namespace

TEST(Workers, EveryTaskRunsOnceAndMayWaitForALowerOne) {
    for (uint32_t threads : {1u, 2u, 8u}) {
        for (uint32_t count : {0u, 1u, 2u, 7u, 500u}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, " << count << " tasks");
            Chain chain(count);
            chain.caller = std::this_thread::get_id();
            runTasks(threads, count, chainTask, &chain);
            EXPECT_EQ(completed(chain), count);
            EXPECT_EQ(chain.outOfOrder.load(), 0u);
            if (threads == 1) {
                EXPECT_EQ(chain.elsewhere.load(), 0u) << "one thread means the caller alone";
            }
        }
    }
}

TEST(Workers, ConcurrentCallersShareThePool) {
    constexpr int kCallers = 8;
    std::vector<std::thread> callers;
    std::atomic<int> failures{0};
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&failures] {
            for (int round = 0; round < 50; ++round) {
                Chain chain(64);
                chain.caller = std::this_thread::get_id();
                runTasks(4, 64, chainTask, &chain);
                if (completed(chain) != 64 || chain.outOfOrder.load() != 0) failures.fetch_add(1);
            }
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(failures.load(), 0);
}

// A child made by fork() while the pool has workers starts with none and
// makes its own when it needs them; groups handed out while they are still
// starting, by a call that asked for them ahead or by one that did not, lose
// no task.
TEST(Workers, AForkedChildMakesItsOwnWorkers) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not support threads started after a multi-threaded fork";
#endif
    Chain warm(64);
    warm.caller = std::this_thread::get_id();
    runTasks(4, 64, chainTask, &warm);
    ASSERT_EQ(completed(warm), 64u);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(20);  // a child that hangs fails the test instead of blocking it
        Chain chain(256);
        chain.caller = std::this_thread::get_id();
        runTasks(4, 256, chainTask, &chain);
        prepareWorkers(8);
        Chain wider(256);
        wider.caller = std::this_thread::get_id();
        runTasks(8, 256, chainTask, &wider);
        const bool ok = completed(chain) == 256 && chain.outOfOrder.load() == 0 && completed(wider) == 256 &&
                        wider.outOfOrder.load() == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Unloading the shared library joins its workers: no thread outlives it.
TEST(Workers, NoThreadOutlivesTheSharedLibrary) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer starts a thread of its own, which the count would see";
#endif
    auto threadsNow = [] {
        size_t n = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
        return n;
    };
    const std::string path = test::tempPath("workers_unload.jpg");
    test::writeFile(path, test::makeJpeg({.width = 1600, .height = 1200, .components = 3}));
    const size_t before = threadsNow();
    void* library = ::dlopen(ZUROZUV_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    auto setLimit = reinterpret_cast<uint32_t (*)(uint16_t, uint32_t)>(::dlsym(library, "ZAT_SETLIMIT"));
    auto decode = reinterpret_cast<ZHANDLE (*)(const char*, uint16_t, uint32_t, StatusCallback)>(
        ::dlsym(library, "ZAT_DECODE"));
    auto release = reinterpret_cast<ZHANDLE (*)(ZHANDLE)>(::dlsym(library, "GlobalFree"));
    ASSERT_TRUE(setLimit != nullptr && decode != nullptr && release != nullptr);
    setLimit(ZLIMIT_THREADS, 4);
    const ZHANDLE bitmap = decode(path.c_str(), 0, 0, nullptr);
    EXPECT_NE(bitmap, 0);
    EXPECT_EQ(release(bitmap), 0);
    EXPECT_GT(threadsNow(), before) << "the decode started no worker";
    EXPECT_EQ(::dlclose(library), 0);
    EXPECT_EQ(threadsNow(), before);
    std::remove(path.c_str());
}
