// Calls from many threads at once: every result and every status call must be
// what the same call gives alone; handles travel between threads; a status
// procedure may call back into the library; test hooks and the info flag stay
// with their thread; the memory limit fails an allocation as a failed
// allocation does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each thread records its own status calls.
thread_local std::vector<test::StatusCall>* threadLog = nullptr;

// For an error, `value` is the address of the message text, which can differ from run to run. The
// text is copied into the record and the number set to 0, so that records from different threads
// compare equal.
uint16_t threadStatus(uint16_t kind, uint16_t code, uintptr_t value) {
    test::StatusCall call{kind, code, static_cast<uint32_t>(value), {}};
    if (kind == ZSTATUS_ERROR) {
        call.value = 0;
        call.message = reinterpret_cast<const char*>(value);
    }
    // With no log set, the call is dropped, so this procedure can also run outside a recorded
    // call.
    if (threadLog != nullptr) threadLog->push_back(call);
    return 0;
}

enum class CallKind { decodeFile, decodeMem, info, infoMem, cropMem, cropFile, cropExMem };

// `bytes` points into Inputs::files, so the Inputs must outlive its jobs and must not grow once
// they are made. `options` matters to the two decode kinds only and `margins` to the three crop
// kinds.
struct Job {
    std::string path;
    const std::vector<uint8_t>* bytes;
    CallKind kind;
    uint16_t options;
    std::array<uint16_t, 4> margins;
};

// Everything a call gives back, compared as a whole by the defaulted operator==. What can differ
// between two equal calls, such as a handle value or a message address, must be normalised before
// it is stored here.
struct Outcome {
    uint32_t result = 0;  // the handle replaced by 1 when it is not 0
    std::vector<uint8_t> bytes;
    // Filled by the info calls. For a crop whose block is handed back, the first two entries carry
    // the output size instead.
    std::array<uint16_t, 3> info{};
    std::vector<test::StatusCall> calls;
    bool operator==(const Outcome&) const = default;
};

constexpr uint32_t kTag = 0x12340000u;

// Runs a job; a returned block is handed back through `handle` (not freed),
// or, when `handle` is null, read and freed here.
Outcome runJob(const Job& job, const std::string& outPath, ZHANDLE* handle) {
    Outcome o;
    // The log is a member of the local outcome, so the pointer has to be cleared again before this
    // function returns.
    threadLog = &o.calls;
    ZHANDLE h = 0;
    ZHANDLE in = 0;
    const bool fromMemory = job.kind == CallKind::decodeMem || job.kind == CallKind::infoMem ||
                            job.kind == CallKind::cropMem || job.kind == CallKind::cropExMem;
    // Only the memory kinds get an input block; for the others `in` stays 0 and nothing is freed
    // below.
    if (fromMemory) in = test::toGlobal(*job.bytes);
    const auto size = static_cast<uint32_t>(job.bytes->size());
    uint32_t outSize = 0;
    switch (job.kind) {
        case CallKind::decodeFile: h = ZAT_DECODE(job.path.c_str(), job.options, kTag, threadStatus); break;
        case CallKind::decodeMem: h = ZAT_DECODEMEM(in, size, job.options, kTag, threadStatus); break;
        case CallKind::info:
            // The cast keeps the low 16 bits, so a return of -1 is stored as 65535. Serial and
            // threaded runs go through the same cast and stay comparable.
            o.result = static_cast<uint16_t>(ZAT_INFO(job.path.c_str(), &o.info[0], &o.info[1], &o.info[2]));
            break;
        case CallKind::infoMem:
            o.result = static_cast<uint16_t>(ZAT_INFOMEM(in, size, &o.info[0], &o.info[1], &o.info[2]));
            break;
        case CallKind::cropMem:
            h = ZAT_CROP(nullptr, in, size, kTag, job.margins.data(), nullptr, &outSize, threadStatus);
            break;
        case CallKind::cropExMem:
            h = ZAT_CROPEX(nullptr, in, size, kTag, job.margins.data(), nullptr, &outSize, threadStatus);
            break;
        case CallKind::cropFile:
            // The file form returns no block: the return value itself is the result, and 1 means
            // the output was written. Calls running at the same time need different `outPath`
            // values, or they would overwrite each other's output.
            o.result = ZAT_CROP(job.path.c_str(), 0, 0, kTag, job.margins.data(), outPath.c_str(), nullptr,
                                threadStatus);
            if (o.result == 1) {
                o.bytes = test::readFile(outPath);
                // Removed after each read, so that a later crop to the same path cannot be
                // compared against an old file.
                std::remove(outPath.c_str());
            }
            break;
    }
    // The caller owns the input block. It is freed before the output is read, so the returned
    // block must not depend on it.
    if (in != 0) GlobalFree(in);
    threadLog = nullptr;
    // A call that returned no block leaves `result` at 0 and `bytes` empty, which is also the
    // expected outcome for a refused file.
    if (h != 0) {
        o.result = 1;
        if (handle != nullptr) {
            *handle = h;
        } else {
            // A decode's block is read to its full size, a crop's only up to the size the call
            // reported.
            o.bytes = test::fromGlobal(h, job.kind == CallKind::decodeFile || job.kind == CallKind::decodeMem
                                              ? GlobalSize(h)
                                              : outSize);
            GlobalFree(h);
        }
    }
    // A crop's returned block may be larger than its output.
    if (h != 0 && handle != nullptr && (job.kind == CallKind::cropMem || job.kind == CallKind::cropExMem)) {
        // The size is split into two 16-bit halves: 0x00012345 is stored as 0x2345 and 0x0001. The
        // receiving test joins them again and then puts the expected info back before comparing.
        o.info[0] = static_cast<uint16_t>(outSize);
        o.info[1] = static_cast<uint16_t>(outSize >> 16);
    }
    return o;
}

struct Inputs {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
};

// Real files of every layout, with and without restart intervals, and refused
// ones, written where the file entry points can read them.
Inputs makeInputs() {
    Inputs in;
    for (const char* name : {"testorig.jpg", "flower2.jpg", "hopper_gray.jpg", "iptc.jpg", "app13.jpg",
                             "truncated_jpeg.jpg", "pil_sample_cmyk.jpg"}) {
        const std::string path = test::corpusFile(name);
        // Corpus files that are absent are left out. The generated images below are added
        // regardless, so the job list is never empty and can be used as a modulus.
        if (!path.empty() && std::filesystem::exists(path)) in.files.emplace_back(path, test::readFile(path));
    }
    // No width here is a multiple of its MCU width, so the last column of blocks is partly
    // padding. The first image, 97 by 61 with 16 by 16 MCUs, takes 7 by 4 MCUs.
    const test::FixtureSpec specs[] = {
        {.width = 97, .height = 61, .components = 3, .hLuma = 2, .vLuma = 2, .restartInterval = 3},
        {.width = 130, .height = 40, .components = 3, .hLuma = 2, .vLuma = 1},
        {.width = 45, .height = 77, .components = 3, .hLuma = 1, .vLuma = 1, .restartInterval = 2},
        {.width = 70, .height = 33, .components = 1, .hLuma = 1, .vLuma = 1},
    };
    int n = 0;
    for (const auto& spec : specs) {
        const std::string path = test::tempPath("concurrency_" + std::to_string(n++) + ".jpg");
        in.files.emplace_back(path, test::makeJpeg(spec));
        test::writeFile(path, in.files.back().second);
    }
    return in;
}

// Each file gives 14 jobs: nine decodes, two info calls and three crops. The four generated images
// alone make 56. The jobs keep pointers to the byte vectors inside `in`.
std::vector<Job> makeJobs(const Inputs& in) {
    std::vector<Job> jobs;
    for (const auto& [path, bytes] : in.files) {
        // The parity of the option value picks the entry point: 0x01 and 0x03 decode from memory,
        // the other seven from the file.
        for (uint16_t options : {0x00, 0x01, 0x02, 0x40, 0x80, 0x04, 0x38, 0x03, 0xC0})
            jobs.push_back({path, &bytes, options % 2 ? CallKind::decodeMem : CallKind::decodeFile, options, {}});
        jobs.push_back({path, &bytes, CallKind::info, 0, {}});
        jobs.push_back({path, &bytes, CallKind::infoMem, 0, {}});
        jobs.push_back({path, &bytes, CallKind::cropMem, 0, {1, 1, 1, 1}});
        jobs.push_back({path, &bytes, CallKind::cropExMem, 0, {2, 0, 0x0101, 2}});
        jobs.push_back({path, &bytes, CallKind::cropFile, 0, {0, 2, 2, 0}});
    }
    return jobs;
}

struct Baseline {
    uint32_t globals, locals, files;
};

// Taken when no worker thread is running. Equal counts before and after a test show that no block
// or open file was left behind.
Baseline baseline() {
    return {platform::liveGlobalBlocks(), platform::liveLocalBlocks(), platform::openFiles()};
}

}  // namespace

// Eight threads run mixed calls for a few seconds. Half of the returned blocks
// are handed to another thread, which checks and frees them.
TEST(Concurrency, MixedCallsOnEightThreadsEqualTheSerialResults) {
    const Inputs inputs = makeInputs();
    const std::vector<Job> jobs = makeJobs(inputs);
    // Taken before the serial pass, so a block left by that pass would show up at the end as well.
    const Baseline before = baseline();

    std::vector<Outcome> expected;
    // A null handle makes runJob read and free each block, so `expected` holds the full bytes. One
    // crop path is enough because the jobs run one after another.
    for (const Job& job : jobs) expected.push_back(runJob(job, test::tempPath("serial_crop.jpg"), nullptr));

    // A returned block on its way to another thread. `job` indexes both `jobs` and `expected`;
    // `size` travels along because a crop's block may be larger than its output.
    struct Passed {
        ZHANDLE handle;
        size_t job;
        uint32_t size;
    };
    std::mutex passMutex;
    std::deque<Passed> passed;
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> mismatches{0};
    std::mutex reportMutex;
    std::string firstMismatch;
    auto mismatch = [&](size_t job, const char* what) {
        // fetch_add returns the old count, so only the first mismatch sees 0 and writes the text.
        // It is read after the threads are joined.
        if (mismatches.fetch_add(1) == 0) {
            std::lock_guard lock(reportMutex);
            firstMismatch = std::string(what) + " of job " + std::to_string(job) + " (" + jobs[job].path + ")";
        }
    };
    auto checkPassed = [&](const Passed& p) {
        const Outcome& want = expected[p.job];
        // The block was locked once by the thread that made it. Unlocking it here must bring the
        // count to 0, which shows that the lock belongs to the block and not to a thread.
        if (GlobalUnlock(p.handle) != 0 || platform::lockCount(p.handle) != 0) mismatch(p.job, "lock count");
        std::vector<uint8_t> got = test::fromGlobal(p.handle, p.size);
        if (got != want.bytes) mismatch(p.job, "bytes of a block passed between threads");
        if (GlobalFree(p.handle) != 0) mismatch(p.job, "free of a passed block");
    };

    const auto until = Clock::now() + std::chrono::seconds(3);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // The seeds are 1, 7920, 15839 and so on, one per thread. The job sequence still
            // varies between runs, because the draw for taking a block is made only when the queue
            // is not empty.
            std::mt19937 random(static_cast<uint32_t>(t) * 7919u + 1u);
            const std::string cropPath = test::tempPath("crop_thread_" + std::to_string(t) + ".jpg");
            while (Clock::now() < until) {
                const size_t j = random() % jobs.size();
                const Job& job = jobs[j];
                // A file crop has no block to pass. An info job may be drawn with `pass` set, but
                // its handle stays 0 and it is compared in the ordinary way.
                const bool pass = (random() & 1) != 0 && job.kind != CallKind::cropFile;
                ZHANDLE h = 0;
                Outcome got = runJob(job, cropPath, pass ? &h : nullptr);
                calls.fetch_add(1);
                if (h != 0) {
                    const uint32_t size = job.kind == CallKind::cropMem || job.kind == CallKind::cropExMem
                                              ? (got.info[0] | static_cast<uint32_t>(got.info[1]) << 16)
                                              : GlobalSize(h);
                    // The bytes are still unread and `info` may hold a size, so both are filled
                    // from the expected outcome. The comparison below then covers the result and
                    // the status calls; checkPassed compares the bytes later.
                    got.info = expected[j].info;
                    got.bytes = expected[j].bytes;
                    // Locked here, unlocked and freed by whichever thread takes it.
                    GlobalLock(h);
                    // Once the block is in the queue another thread may free it, so it must not be
                    // touched after this. The lock ends with this scope, before the same mutex is
                    // taken again below.
                    std::lock_guard lock(passMutex);
                    passed.push_back({h, j, size});
                }
                if (!(got == expected[j])) mismatch(j, "result or status calls");
                std::optional<Passed> take;
                {
                    std::lock_guard lock(passMutex);
                    // A waiting block is taken three times in four, while at most about half of
                    // the calls add one, so the queue tends to stay short. A thread may also draw
                    // a block it made itself.
                    if (!passed.empty() && (random() & 3) != 0) {
                        take = passed.front();
                        passed.pop_front();
                    }
                }
                // Checked outside the mutex, so the threads do not wait for one another while
                // bytes are compared.
                if (take) checkPassed(*take);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Blocks still queued when time ran out are checked and freed here, or the block counts below
    // would not match. All threads are joined, so no lock is needed.
    for (const Passed& p : passed) checkPassed(p);

    EXPECT_EQ(mismatches.load(), 0u) << firstMismatch;
    // Guards against a run that passes because the threads did almost nothing.
    EXPECT_GT(calls.load(), 8u);
    const Baseline after = baseline();
    EXPECT_EQ(after.globals, before.globals);
    EXPECT_EQ(after.locals, before.locals);
    EXPECT_EQ(after.files, before.files);
    // The list also holds corpus files, so only paths with this marker are deleted.
    for (const auto& [path, bytes] : inputs.files)
        if (path.find("zurozuv_test_") != std::string::npos) std::remove(path.c_str());
}

// The photographs decoded from memory on eight threads at once give the
// bitmaps of one decode at a time.
TEST(Concurrency, BenchPhotographsFromMemoryOnEightThreads) {
    const std::string dir = test::sharedDir();
    if (dir.empty() || !std::filesystem::exists(dir + "/bench/big420.jpg")) GTEST_SKIP() << "bench photographs absent";
    std::vector<std::vector<uint8_t>> photos;
    for (const char* name : {"big420.jpg", "big422.jpg", "big444.jpg", "biggrey.jpg", "big420rst.jpg"})
        photos.push_back(test::readFile(dir + "/bench/" + name));
    // Half size keeps the run short under the sanitizers; both sizes run in Release.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const std::vector<uint16_t> optionSets{ZOPT_HALF};
#else
    const std::vector<uint16_t> optionSets{0, ZOPT_HALF};
#endif
    struct Case {
        size_t photo;
        uint16_t options;
    };
    std::vector<Case> cases;
    for (size_t p = 0; p < photos.size(); ++p)
        for (uint16_t o : optionSets) cases.push_back({p, o});

    // Shared by all threads: it only reads `photos`, and the log pointer is thread-local. A failed
    // decode gives an empty vector.
    auto decode = [&](const Case& c, std::vector<test::StatusCall>* log) {
        threadLog = log;
        ZHANDLE in = test::toGlobal(photos[c.photo]);
        ZHANDLE h = ZAT_DECODEMEM(in, static_cast<uint32_t>(photos[c.photo].size()), c.options, kTag, threadStatus);
        GlobalFree(in);
        threadLog = nullptr;
        std::vector<uint8_t> bytes;
        if (h != 0) {
            bytes = test::fromGlobal(h);
            GlobalFree(h);
        }
        return bytes;
    };
    std::vector<std::vector<uint8_t>> serial;
    // Sized in advance, because decode is given the address of an element. Both serial vectors are
    // only read once the threads start.
    std::vector<std::vector<test::StatusCall>> serialCalls(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        serial.push_back(decode(cases[i], &serialCalls[i]));
        // Without this, a decode that failed both alone and in a thread would compare equal as two
        // empty vectors.
        ASSERT_FALSE(serial.back().empty());
    }

    std::atomic<size_t> next{0};
    std::atomic<int> different{0};
    std::vector<std::thread> threads;
    // Rounds the number of cases up to a multiple of eight, and doubles it when both sizes run.
    // Five cases give 8 decodes; ten cases give 16, doubled to 32. Every case is decoded at least
    // once.
    const size_t total = 8 * ((cases.size() + 7) / 8) * (optionSets.size() == 1 ? 1 : 2);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // Each index goes to exactly one thread, and a faster thread simply takes more of
            // them.
            for (size_t i = next.fetch_add(1); i < total; i = next.fetch_add(1)) {
                const size_t c = i % cases.size();
                std::vector<test::StatusCall> calls;
                // The decode on the left runs first and fills `calls` before the right side
                // compares them.
                if (decode(cases[c], &calls) != serial[c] || calls != serialCalls[c]) different.fetch_add(1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(different.load(), 0);
}

// A status procedure may call into the library: a decode made from inside a
// progress report gives what it gives alone, and so does the outer one.
namespace {

// State shared by the test and its status procedures. It is reached through a thread-local pointer
// because a status procedure's three arguments carry no context of the caller's own.
struct Nested {
    const std::vector<uint8_t>* inner;
    std::vector<uint8_t> innerResult;
    int innerCalls = 0;
    bool done = false;
};
thread_local Nested* nested = nullptr;

uint16_t innerStatus(uint16_t, uint16_t, uintptr_t) {
    // Only counts, and leaves threadLog alone, so the inner decode's reports do not mix with the
    // outer log. `nested` must be set while this runs.
    ++nested->innerCalls;
    return 0;
}

uint16_t reenteringStatus(uint16_t kind, uint16_t code, uintptr_t value) {
    threadStatus(kind, code, value);
    if (kind == ZSTATUS_PROGRESS && nested != nullptr && !nested->done) {
        // Set before the inner calls, so that only the first progress report starts a decode.
        nested->done = true;
        ZHANDLE in = test::toGlobal(*nested->inner);
        uint16_t w = 0, h = 0, m = 0;
        EXPECT_EQ(ZAT_INFOMEM(in, static_cast<uint32_t>(nested->inner->size()), &w, &h, &m), 0);
        ZHANDLE out = ZAT_DECODEMEM(in, static_cast<uint32_t>(nested->inner->size()), 0, 0, innerStatus);
        GlobalFree(in);
        if (out != 0) {
            nested->innerResult = test::fromGlobal(out);
            GlobalFree(out);
        }
    }
    return 0;
}

}  // namespace

TEST(Concurrency, StatusProcedureMayDecodeAgain) {
    const auto outer = test::makeJpeg({.width = 300, .height = 200, .components = 3});
    const auto inner = test::makeJpeg({.width = 90, .height = 70, .components = 3, .hLuma = 1, .vLuma = 1});
    auto alone = [](const std::vector<uint8_t>& bytes, std::vector<test::StatusCall>* log) {
        threadLog = log;
        ZHANDLE in = test::toGlobal(bytes);
        ZHANDLE out = ZAT_DECODEMEM(in, static_cast<uint32_t>(bytes.size()), 0, 0, threadStatus);
        GlobalFree(in);
        threadLog = nullptr;
        std::vector<uint8_t> result = test::fromGlobal(out);
        GlobalFree(out);
        return result;
    };
    std::vector<test::StatusCall> outerAloneCalls, innerAloneCalls;
    // Reference results for both images, each decoded with no other call in progress.
    const auto outerAlone = alone(outer, &outerAloneCalls);
    const auto innerAlone = alone(inner, &innerAloneCalls);
    const Baseline before = baseline();

    Nested state{&inner, {}, 0, false};
    nested = &state;
    std::vector<test::StatusCall> calls;
    threadLog = &calls;
    ZHANDLE in = test::toGlobal(outer);
    ZHANDLE out = ZAT_DECODEMEM(in, static_cast<uint32_t>(outer.size()), 0, 0, reenteringStatus);
    GlobalFree(in);
    threadLog = nullptr;
    nested = nullptr;
    ASSERT_NE(out, 0);
    EXPECT_EQ(test::fromGlobal(out), outerAlone);
    GlobalFree(out);
    // Shows that a progress report did arrive; otherwise the inner decode would never have been
    // tried.
    EXPECT_TRUE(state.done);
    EXPECT_EQ(state.innerResult, innerAlone);
    EXPECT_EQ(static_cast<size_t>(state.innerCalls), innerAloneCalls.size());
    // The outer decode must continue its own reports unchanged after the inner one has used the
    // library on the same thread.
    EXPECT_EQ(calls, outerAloneCalls);
    const Baseline after = baseline();
    EXPECT_EQ(after.globals, before.globals);
    EXPECT_EQ(after.locals, before.locals);
}

// A fault armed on one thread acts on that thread's calls only; the info
// call's destinations are written by that call alone.
TEST(Concurrency, TestHooksAndInfoStayOnTheirThread) {
    const auto image = test::makeJpeg({.width = 40, .height = 24, .components = 3});
    // Armed before the other thread starts, so a fault shared between threads would hit that
    // thread's first allocation.
    platform::failAllocationAt(1);
    std::thread other([&] {
        ZHANDLE in = test::toGlobal(image);
        EXPECT_NE(in, 0) << "another thread's fault took this allocation";
        uint16_t w = 0, h = 0, m = 0;
        EXPECT_EQ(ZAT_INFOMEM(in, static_cast<uint32_t>(image.size()), &w, &h, &m), 0);
        EXPECT_EQ(w, 40);
        ZHANDLE out = ZAT_DECODEMEM(in, static_cast<uint32_t>(image.size()), 0, 0, nullptr);
        EXPECT_NE(out, 0);
        GlobalFree(out);
        GlobalFree(in);
    });
    other.join();
    // The fault is still waiting after the other thread's work, and this thread's first allocation
    // takes it.
    EXPECT_EQ(GlobalAlloc(ZGMEM_MOVEABLE, 16), 0) << "the armed fault belongs to this thread";
    // Disarmed before the next part, which needs its allocations to succeed.
    platform::failAllocationAt(0);

    // A decode after an info call on the same thread writes nothing through
    // the info call's addresses.
    ZHANDLE in = test::toGlobal(image);
    uint16_t w = 0, h = 0, m = 0;
    ASSERT_EQ(ZAT_INFOMEM(in, static_cast<uint32_t>(image.size()), &w, &h, &m), 0);
    // A marker that differs from the image's real 40 by 24 size, so a late write of the dimensions
    // would be seen.
    w = h = m = 0xAAAA;
    ZHANDLE out = JPEG_DECODE(nullptr, in, static_cast<uint32_t>(image.size()), 0, 0, nullptr);
    EXPECT_NE(out, 0);
    EXPECT_EQ(w, 0xAAAA);
    EXPECT_EQ(h, 0xAAAA);
    EXPECT_EQ(m, 0xAAAA);
    GlobalFree(out);
    GlobalFree(in);
}

// ZAT_SETLIMIT: the previous value comes back; an allocation past the memory
// limit fails as a failed allocation does, and only while the limit is set.
TEST(Limits, MemoryLimitFailsTheCallAsOutOfMemory) {
    // At three bytes a pixel the full bitmap takes 3.6 MB, well over the 2 MB limit set below.
    const auto image = test::makeJpeg({.width = 1200, .height = 1000, .components = 3});
    ZHANDLE in = test::toGlobal(image);  // allocated before the limit: not part of any call
    const uint32_t previous = ZAT_SETLIMIT(ZLIMIT_MEMORY_MB, 2);
    // Setting a limit returns the value it replaces, so setting it a second time reads back the
    // first.
    EXPECT_EQ(ZAT_SETLIMIT(ZLIMIT_MEMORY_MB, 2), 2u);
    std::vector<test::StatusCall> calls;
    threadLog = &calls;
    ZHANDLE out = ZAT_DECODEMEM(in, static_cast<uint32_t>(image.size()), 0, 0, threadStatus);
    threadLog = nullptr;
    EXPECT_EQ(out, 0);
    // The bitmap's allocation fails; the header call still follows.
    std::vector<std::string> errors;
    for (const auto& c : calls)
        if (c.kind == ZSTATUS_ERROR) errors.push_back(c.message);
    // Exactly one error is expected, with its trailing newline. Reports of other kinds are not
    // compared here.
    EXPECT_EQ(errors, std::vector<std::string>{"Out of memory\n"});
    uint16_t w = 0, h = 0, m = 0;
    // The info call is held to the same limit and reports failure as -1, where success is 0.
    EXPECT_EQ(ZAT_INFOMEM(in, static_cast<uint32_t>(image.size()), &w, &h, &m), -1);
    // Half size needs 1.3 MB of bitmap and histogram: within the limit.
    out = ZAT_DECODEMEM(in, static_cast<uint32_t>(image.size()), ZOPT_HALF, 0, nullptr);
    EXPECT_NE(out, 0);
    GlobalFree(out);
    // Blocks the caller owns do not count against a call.
    std::vector<ZHANDLE> held;
    // Four blocks of 1 MiB are twice the limit, yet the half-size decode must still succeed.
    for (int i = 0; i < 4; ++i) held.push_back(GlobalAlloc(ZGMEM_MOVEABLE, 1 << 20));
    out = ZAT_DECODEMEM(in, static_cast<uint32_t>(image.size()), ZOPT_HALF, 0, nullptr);
    EXPECT_NE(out, 0);
    GlobalFree(out);
    for (ZHANDLE b : held) GlobalFree(b);

    // The restored value lets the full-size decode that failed above succeed, which shows that the
    // limit alone had stopped it.
    EXPECT_EQ(ZAT_SETLIMIT(ZLIMIT_MEMORY_MB, previous), 2u);
    out = ZAT_DECODEMEM(in, static_cast<uint32_t>(image.size()), 0, 0, nullptr);
    EXPECT_NE(out, 0);
    GlobalFree(out);
    GlobalFree(in);

    const uint32_t threads = ZAT_SETLIMIT(ZLIMIT_THREADS, 3);
    EXPECT_EQ(ZAT_SETLIMIT(ZLIMIT_THREADS, threads), 3u);
    // An unknown limit number gives all ones, not a previous value.
    EXPECT_EQ(ZAT_SETLIMIT(77, 5), 0xFFFFFFFFu) << "an unknown limit";
}

// Run only as a child of the next test, in a process whose first library
// call is this one: prints the limits the environment gave.
TEST(Limits, DISABLED_ChildPrintsLimitsFromEnvironment) {
    // Setting each limit to 0 is only a way to get its old value. The two calls concern different
    // limits, so their order of evaluation does not matter.
    std::printf("limits %u %u\n", ZAT_SETLIMIT(ZLIMIT_MEMORY_MB, 0), ZAT_SETLIMIT(ZLIMIT_THREADS, 0));
}

TEST(Limits, EnvironmentSetsTheFirstValues) {
    struct Row {
        const char* memory;
        const char* threads;
        const char* printed;
    };
    // The first row has valid values and the second an empty one and a zero. In the third, "12x"
    // must count as 0, not as 12, and "-4" must also give 0.
    for (const Row& row : {Row{"64", "3", "limits 64 3"}, Row{"", "0", "limits 0 0"}, Row{"12x", "-4", "limits 0 0"}}) {
        // popen runs a shell, whose /proc/self is the shell: name this binary.
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        // The variables are set for the child process only. The quotes let an empty value through
        // the shell, and the filter keeps other tests from calling the library first.
        const std::string run = std::string("ZUROZUV_MEMORY_MB='") + row.memory + "' ZUROZUV_THREADS='" +
                                row.threads + "' '" + self +
                                "' --gtest_also_run_disabled_tests "
                                "--gtest_filter=Limits.DISABLED_ChildPrintsLimitsFromEnvironment";
        FILE* pipe = popen(run.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
        // An exit status of 0 means that the child's own test run passed.
        EXPECT_EQ(pclose(pipe), 0);
        // The child also prints the test framework's lines, so the expected text is searched for
        // within the output.
        EXPECT_NE(output.find(row.printed), std::string::npos) << row.memory << " / " << row.threads << ":\n" << output;
    }
}
