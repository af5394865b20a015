// The library's worker threads. One pool serves the whole process, so
// concurrent calls share its workers instead of each starting a full set; a
// call asks for at most callThreads() threads, the calling thread counted.
//
// Work is handed out as a group of numbered tasks. Tasks are claimed in
// increasing order of their number, and a claimed task always has a thread
// running it, so a task may wait for a task of a lower number of its own
// group: the lowest unfinished task is never waiting. The calling thread
// takes part in its own group while it waits for it, so a group always
// finishes, even when every worker is busy with other calls.
//
// Workers are started when first needed, the first two of them starting the
// others in the background, and joined when the library is unloaded or the
// process exits; a child made by fork() starts with none and makes its own
// when it needs them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace zurozuv {

// One step of a spin wait.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// One step of a wait for another thread of the same group: a short spin,
// then the processor is given up, and past a bound the thread sleeps a
// little each time, so that on a busy machine the thread waited for (which
// may have lost its processor) gets one. `steps` counts the calls.
void backOff(uint32_t& steps);

using TaskFunction = void (*)(void* arg, uint32_t task);

struct TaskGroup {
    TaskFunction function;
    void* arg;
    uint32_t count;
    uint32_t maxHelpers;  // workers that may join besides the calling thread
    std::atomic<uint32_t> next;
    // Guarded by the pool's mutex.
    uint32_t helpers;   // workers inside the group now
    uint32_t finished;  // tasks completed
    uint32_t callerRan;  // tasks the calling thread ran before finishTasks (its own)
    bool queued;
    TaskGroup* queueNext;
    // Set, under the mutex, when the last helper leaves a group whose tasks
    // have all finished; read without it by a caller that spins.
    std::atomic<bool> settled;
};

// Threads one call may use, the calling thread included: the process-wide
// limit, or when it is 0 the processors the rest of the machine leaves free
// (at least one: the calling thread), so that on a busy machine a call
// never waits for workers that have no processor to run on.
uint32_t callThreads();
// A call's threads as fixed when it started (a context's threads), or 0 for
// a context made without an entry point: callThreads() then.
inline uint32_t threadsFor(uint32_t fixed) { return fixed != 0 ? fixed : callThreads(); }

// Has the pool grow, in the background, to the workers a call of `threads`
// threads (the calling thread counted) will use, and returns at once: a call
// that will hand out groups soon says so as early as it can, so that the
// workers start while it reads its input.
void prepareWorkers(uint32_t threads);

// Starts the tasks 0 .. count-1 of the group on up to threads - 1 workers and
// returns at once; the group must stay alive until finishTasks returns.
void startTasks(TaskGroup* group, uint32_t threads, uint32_t count, TaskFunction function, void* arg);
// Claims the next unclaimed task of the group and runs it on the calling
// thread, which started the group; false when every task is claimed. A
// caller that waits for a task's result takes part this way, so the group
// goes on even when no worker is free.
bool runOneTask(TaskGroup* group);
// Runs unclaimed tasks of the group on the calling thread, then waits until
// every task has finished and no worker refers to the group any more.
void finishTasks(TaskGroup* group);

// Both at once: every task has run when it returns.
inline void runTasks(uint32_t threads, uint32_t count, TaskFunction function, void* arg) {
    TaskGroup group;
    startTasks(&group, threads, count, function, arg);
    finishTasks(&group);
}

}  // namespace zurozuv
