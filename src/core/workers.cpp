// The worker pool: a queue of task groups under one mutex. A worker takes the
// first queued group that has room for another helper, claims its tasks one
// by one with an atomic counter, and leaves it when none is left to claim. A
// group leaves the queue when its last task has been claimed.
#include "core/workers.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include "platform/host.h"
#include "platform/platform.h"

namespace zurozuv {

namespace {

constexpr uint32_t kMaxWorkers = 64;

struct Pool {
    std::mutex mutex;
    std::condition_variable work;  // a group was queued, or the pool stops
    std::condition_variable done;  // a group's task finished or a helper left
    TaskGroup* head = nullptr;
    TaskGroup* tail = nullptr;
    host::Thread threads[kMaxWorkers];
    bool joinable[kMaxWorkers] = {};  // the slot holds a thread (a failed start leaves it empty)
    bool exited[kMaxWorkers] = {};    // its thread has left workerMain and may be joined
    uint32_t started = 0;  // slots of threads taken, a start in progress included
    uint32_t wanted = 0;   // the size the pool grows to
    uint32_t alive = 0;    // threads running workerMain
    uint32_t busy = 0;     // of them, inside a group
    // Set once the host ran out of memory: idle workers leave, and no new
    // ones start, so that their stacks go back to the calls that need the
    // memory, which go on with the calling thread.
    bool retiring = false;
    // Workers starting the others of a growth; while any is, a slot may
    // still wait for its thread.
    uint32_t starters = 0;
    bool stopping = false;
    // Counts the groups queued, so that a spinning thread sees one arrive
    // without taking the mutex.
    std::atomic<uint64_t> posted{0};

    ~Pool();
};

Pool pool;

// A thread about to sleep spins this long first. Calls hand out groups in
// quick succession (a band of a decode, a pass of the mapping), and waking a
// sleeping thread takes longer than many of those groups, above all on a
// virtual machine; a thread still spinning joins the next group at once.
// Only while the machine has processors to spare, though: on a busy one a
// spinning thread takes the processor that the caller's serial work, or a
// worker it waits for, needs, so there threads sleep at once.
constexpr auto kSpin = std::chrono::microseconds(200);

// Workers now inside a group or spinning: runnable threads of the library's
// own, which the machine's count of runnable threads holds as well.
std::atomic<uint32_t> ownRunning{0};
// Processors left free by the rest of the machine at the last look, and when
// that was (steady clock nanoseconds).
std::atomic<uint32_t> sparedProcessors{0xFFFFFFFFu};
std::atomic<int64_t> sparedAt{0};

uint32_t processorCount();

// How many processors the rest of the machine leaves free: the processors
// less the threads the system counts as runnable now, less the calling
// thread and the library's own runnable workers. Looked up at most every
// few milliseconds; where the system does not tell, every processor counts
// as free.
uint32_t freeProcessors() {
    constexpr int64_t kFreshNs = 4'000'000;
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    const uint32_t cached = sparedProcessors.load(std::memory_order_relaxed);
    if (cached != 0xFFFFFFFFu && now - sparedAt.load(std::memory_order_relaxed) < kFreshNs) return cached;
    const uint32_t cores = processorCount();
    uint32_t spare = cores;
    const uint32_t runnable = host::runnableThreads();
    if (runnable != 0) {
        const uint32_t own = 1 + ownRunning.load(std::memory_order_relaxed);
        const uint32_t others = runnable > own ? runnable - own : 0;
        spare = others >= cores ? 0 : cores - others;
    }
    sparedProcessors.store(spare, std::memory_order_relaxed);
    sparedAt.store(now, std::memory_order_relaxed);
    return spare;
}

// Whether a thread may spin before it sleeps: the machine has a processor
// free besides the calling thread's.
bool maySpin() { return sparedProcessors.load(std::memory_order_relaxed) > 1; }

// Spins until done() holds or kSpin has passed; whether done() held.
template <class Done>
bool spinFor(Done done) {
    if (!maySpin()) return done();
    const auto deadline = std::chrono::steady_clock::now() + kSpin;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done()) return true;
            cpuRelax();
        }
        if (std::chrono::steady_clock::now() >= deadline) return done();
    }
}

uint32_t processorCount() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

// Caller holds the mutex.
void unqueue(TaskGroup* group) {
    TaskGroup** link = &pool.head;
    TaskGroup* previous = nullptr;
    while (*link != nullptr && *link != group) {
        previous = *link;
        link = &(*link)->queueNext;
    }
    if (*link == nullptr) return;
    *link = group->queueNext;
    if (pool.tail == group) pool.tail = previous;
    group->queued = false;
    group->queueNext = nullptr;
}

// Runs tasks of the group until none is left to claim; the number run.
uint32_t runClaimed(TaskGroup* group) {
    uint32_t ran = 0;
    for (;;) {
        const uint32_t task = group->next.fetch_add(1, std::memory_order_relaxed);
        if (task >= group->count) break;
        group->function(group->arg, task);
        ++ran;
    }
    return ran;
}

void growFurther(std::unique_lock<std::mutex>& lock);

// A worker's start argument: its slot, and whether it starts the others.
constexpr uintptr_t kStarterBit = uintptr_t{1} << 16;

void* workerMain(void* start) {
    // Named, so that a debugger, top or a profile tells the workers from the caller's threads.
    host::nameThisThread("zurozuv-worker");
    const auto argument = reinterpret_cast<uintptr_t>(start);
    const uint32_t slot = static_cast<uint32_t>(argument & (kStarterBit - 1));
    std::unique_lock lock(pool.mutex);
    if ((argument & kStarterBit) != 0) growFurther(lock);
    bool spun = false;
    for (;;) {
        TaskGroup* group = pool.head;
        while (group != nullptr && group->helpers >= group->maxHelpers) group = group->queueNext;
        if (group == nullptr) {
            if (pool.stopping) return nullptr;
            if (pool.retiring) {
                pool.exited[slot] = true;
                --pool.alive;
                pool.done.notify_all();
                return nullptr;
            }
            if (!spun) {
                // Look again after a group is queued or the spin is over.
                const uint64_t seen = pool.posted.load(std::memory_order_relaxed);
                lock.unlock();
                ownRunning.fetch_add(1, std::memory_order_relaxed);
                spinFor([seen] { return pool.posted.load(std::memory_order_relaxed) != seen; });
                ownRunning.fetch_sub(1, std::memory_order_relaxed);
                lock.lock();
                spun = true;
                continue;
            }
            spun = false;
            // Nothing came, or a group that others have filled: sleep.
            pool.work.wait(lock);
            continue;
        }
        spun = false;
        ++group->helpers;
        ++pool.busy;
        lock.unlock();
        ownRunning.fetch_add(1, std::memory_order_relaxed);
        const uint32_t ran = runClaimed(group);
        ownRunning.fetch_sub(1, std::memory_order_relaxed);
        lock.lock();
        // Everything is claimed now: no one else need join.
        if (group->queued) unqueue(group);
        group->finished += ran;
        --group->helpers;
        --pool.busy;
        if (group->finished >= group->count && group->helpers == 0) group->settled.store(true, std::memory_order_release);
        pool.done.notify_all();
    }
}

// Starts the worker of a slot; false when the system has no thread to give
// (the pool then simply stays smaller). Its stack goes back to the system
// when it is joined, so a retired worker's memory is free again.
bool startWorker(uint32_t slot, host::Thread& thread, bool starter) {
    const uintptr_t argument = slot | (starter ? kStarterBit : 0);
    return host::startThread(&thread, workerMain, reinterpret_cast<void*>(argument), size_t{1} << 20);
}

// Run by the first worker of a growth before it takes any task: starts the
// rest, outside the mutex, so that neither the thread that asked for the
// workers nor the workers already running wait for the starts.
void growFurther(std::unique_lock<std::mutex>& lock) {
    while (!pool.stopping && pool.started < pool.wanted) {
        const uint32_t slot = pool.started++;
        // Counted before it runs, so that a retirement waits for it.
        ++pool.alive;
        lock.unlock();
        host::Thread thread;
        const bool ok = startWorker(slot, thread, false);
        lock.lock();
        if (!ok) {
            // The system has no more threads to give: the growth stops here,
            // the slot stays empty.
            --pool.alive;
            pool.wanted = pool.started;
            pool.done.notify_all();
            break;
        }
        pool.threads[slot] = thread;
        pool.joinable[slot] = true;
    }
    if (--pool.starters == 0) pool.done.notify_all();
}

// Starting a thread costs tens of microseconds, and a new thread may wait
// a millisecond or more before it first runs on a virtual machine, so the
// caller starts only the first two of the workers it asks for, which start
// the others between them (one late starter does not hold up the rest); a
// group queued meanwhile is taken up by the workers as they come.
constexpr uint32_t kStarters = 2;

// Caller holds the mutex.
void growTo(uint32_t wanted) {
    if (pool.retiring) return;
    pool.wanted = std::max(pool.wanted, std::min(wanted, kMaxWorkers));
    if (pool.starters != 0 || pool.stopping || pool.started >= pool.wanted) return;
    for (uint32_t i = 0; i < kStarters && pool.started < pool.wanted; ++i) {
        host::Thread thread;
        const uint32_t slot = pool.started;
        // The starter takes the mutex before it starts anything, so it
        // finds its slot and the count filled in.
        if (!startWorker(slot, thread, true)) return;
        pool.threads[slot] = thread;
        pool.joinable[slot] = true;
        ++pool.started;
        ++pool.starters;
        ++pool.alive;
    }
}

// Joins the workers that have left and gives back their stacks. Caller
// holds the lock, which is let go during the joins.
void joinExited(std::unique_lock<std::mutex>& lock) {
    host::Thread threads[kMaxWorkers];
    uint32_t n = 0;
    for (uint32_t i = 0; i < pool.started; ++i) {
        if (!pool.joinable[i] || !pool.exited[i]) continue;
        threads[n++] = pool.threads[i];
        pool.joinable[i] = false;
        pool.exited[i] = false;
    }
    lock.unlock();
    for (uint32_t i = 0; i < n; ++i) host::joinThread(threads[i]);
    lock.lock();
}

// Called by the host layer when an allocation fails: the idle workers leave
// and give back their stacks, and no new ones start; the calls go on with
// the workers still busy and their calling threads, down to those alone.
// Whether any memory came back, so that the allocation is worth another try.
bool retireWorkers() {
    std::unique_lock lock(pool.mutex);
    const bool had = pool.alive != 0;
    pool.retiring = true;
    pool.wanted = pool.started;
    pool.posted.fetch_add(1, std::memory_order_relaxed);
    pool.work.notify_all();
    pool.done.wait(lock, [] { return pool.starters == 0 && pool.alive == pool.busy; });
    joinExited(lock);
    return had;
}

Pool::~Pool() {
    if (!host::joinThreadsAtExit()) return;
    {
        std::unique_lock lock(mutex);
        stopping = true;
        posted.fetch_add(1, std::memory_order_relaxed);
        // Once no starter runs, every slot is either empty or holds its thread.
        done.wait(lock, [this] { return starters == 0; });
    }
    work.notify_all();
    for (uint32_t i = 0; i < started; ++i) {
        if (joinable[i]) host::joinThread(threads[i]);
        joinable[i] = false;
    }
    started = 0;
}

// Across fork(): the pool's mutex is held while the process is copied, so the
// child's copy is in a known state; the child has none of the workers.
void beforeFork() { pool.mutex.lock(); }
void afterForkParent() { pool.mutex.unlock(); }
void afterForkChild() {
    new (&pool.mutex) std::mutex;
    new (&pool.work) std::condition_variable;
    new (&pool.done) std::condition_variable;
    pool.head = nullptr;
    pool.tail = nullptr;
    // The copies of the parent's workers' stacks stay mapped, as the C
    // library's own would: the thread that forked may be running on one.
    for (uint32_t i = 0; i < kMaxWorkers; ++i) {
        pool.joinable[i] = false;
        pool.exited[i] = false;
    }
    pool.started = 0;
    pool.wanted = 0;
    pool.starters = 0;
    pool.alive = 0;
    pool.busy = 0;
}

[[maybe_unused]] const bool forkHandlers = (host::onFork(beforeFork, afterForkParent, afterForkChild), true);
[[maybe_unused]] const bool reclaimSet = (platform::setMemoryReclaim(retireWorkers), true);

}  // namespace

uint32_t callThreads() {
    const uint32_t limit = currentLimit(ZLIMIT_THREADS);
    if (limit != 0) return limit;
    return std::clamp(freeProcessors(), 1u, processorCount());
}

void backOff(uint32_t& steps) {
    // About as long as a worker's spin before it sleeps, while a processor
    // is free; none at all on a busy machine.
    constexpr uint32_t kSpinSteps = 2048;
    constexpr uint32_t kYieldSteps = 64;
    if (steps < kSpinSteps && maySpin()) {
        cpuRelax();
    } else if (steps < kSpinSteps + kYieldSteps) {
        host::yieldThread();
    } else {
        // Long enough for the scheduler to run another thread, short
        // enough to add little to the wait.
        host::sleepMicroseconds(20);
    }
    ++steps;
}

void prepareWorkers(uint32_t threads) {
    if (threads <= 1) return;
    std::lock_guard lock(pool.mutex);
    growTo(threads - 1);
}

void startTasks(TaskGroup* group, uint32_t threads, uint32_t count, TaskFunction function, void* arg) {
    group->function = function;
    group->arg = arg;
    group->count = count;
    group->next.store(0, std::memory_order_relaxed);
    group->helpers = 0;
    group->finished = 0;
    group->callerRan = 0;
    group->queued = false;
    group->queueNext = nullptr;
    group->settled.store(false, std::memory_order_relaxed);
    const uint32_t helpers = threads > 1 && count > 1 ? std::min(threads - 1, count - 1) : 0;
    group->maxHelpers = helpers;
    if (helpers == 0) return;
    {
        std::lock_guard lock(pool.mutex);
        // The pool grows to the largest group asked for; concurrent calls share it.
        growTo(helpers);
        if (pool.alive == 0) return;
        group->queued = true;
        if (pool.tail != nullptr) pool.tail->queueNext = group;
        else pool.head = group;
        pool.tail = group;
        pool.posted.fetch_add(1, std::memory_order_relaxed);
    }
    // Only as many workers as may join are woken; a busy one looks at the
    // queue anyway before it waits again.
    for (uint32_t i = 0; i < helpers; ++i) pool.work.notify_one();
}

bool runOneTask(TaskGroup* group) {
    const uint32_t task = group->next.fetch_add(1, std::memory_order_relaxed);
    if (task >= group->count) return false;
    group->function(group->arg, task);
    ++group->callerRan;
    return true;
}

void finishTasks(TaskGroup* group) {
    const uint32_t ran = runClaimed(group) + group->callerRan;
    std::unique_lock lock(pool.mutex);
    if (group->queued) unqueue(group);
    group->finished += ran;
    if (group->finished < group->count || group->helpers != 0) {
        // The helpers are still at work; they are usually done before a
        // sleeping thread would be woken.
        lock.unlock();
        spinFor([group] { return group->settled.load(std::memory_order_acquire); });
        lock.lock();
    }
    pool.done.wait(lock, [group] { return group->finished >= group->count && group->helpers == 0; });
}

}  // namespace zurozuv
