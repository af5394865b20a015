// The worker pool: every task runs once, a task may wait for a lower one,
// one thread means the calling thread only, and groups of concurrent callers
// share the workers without losing a task.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/workers.h"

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
