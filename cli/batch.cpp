// Work over many files: a few threads take the files in turn, each making its
// own library calls (the library keeps each call's state apart). Two levels
// of parallel work would multiply, so with several files running at once the
// library is told to use a share of the cores for each.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "cli.h"

namespace {

// hardware_concurrency may return 0 when the count is unknown; giving 1 instead keeps the
// divisions and comparisons below meaningful.
unsigned cores() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

// The library's thread limit for one image, as applyThreadLimit left it.
unsigned libraryThreadLimit = 0;
// The library's memory limit for one image, as applyMemoryLimit left it.
uint32_t libraryMemoryLimit = 0;

// The whole text must be decimal digits that fit 32 bits: from_chars takes no sign or leading
// space for an unsigned type and reports overflow, and the end check refuses a tail, as in "4x".
// An empty text fails too.
bool parseCount(std::string_view text, uint32_t& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
}

}  // namespace

// On success i stands on the last argument used: unchanged for "--jobs=4", one further for "--jobs
// 4". "--jobs=" succeeds with an empty value, which parseCount then refuses.
bool optionValue(Args args, size_t& i, std::string_view name, std::string_view& value) {
    std::string_view arg = args[i];
    if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
        value = arg.substr(name.size() + 1);
        return true;
    }
    if (i + 1 == args.size()) return false;
    value = args[++i];
    return true;
}

// Arguments are tried one option at a time, and i moves only when a value is a separate argument.
// The caller can tell a usage error from a taken option because kExitUsage is 2, not 1.
int takeCommonOption(std::string_view command, Args args, size_t& i, CommonOptions& options) {
    std::string_view arg = args[i];
    std::string prefix = std::string(command) + ": ";
    // Matches the bare name or the name followed by '=', so "--threadsafe" is not mistaken for
    // "--threads".
    auto is = [&](std::string_view name) {
        return arg == name || (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=');
    };
    if (arg == "-q" || arg == "--quiet") {
        options.quiet = true;
        return 1;
    }
    if (arg == "-v" || arg == "--verbose") {
        options.verbose = true;
        return 1;
    }
    if (arg == "-h" || arg == "--help") {
        options.help = true;
        return 1;
    }
    std::string_view value;
    if (is("-j") || is("--jobs") || (arg.starts_with("-j") && arg.size() > 2 && arg[2] != '=')) {
        // The attached form: "-j8" gives "8". "-j=8" goes through optionValue instead, so that the
        // '=' does not become part of the number.
        if (arg.starts_with("-j") && arg.size() > 2 && arg[2] != '=') {
            value = arg.substr(2);
        } else if (!optionValue(args, i, arg.starts_with("--") ? "--jobs" : "-j", value)) {
            return usageError(prefix + "-j needs a number of files");
        }
        uint32_t n = 0;
        if (!parseCount(value, n) || n == 0 || n > 1024)
            return usageError(prefix + "-j takes a number of files from 1 to 1024, not '" + std::string(value) + "'");
        options.jobs = n;
        return 1;
    }
    if (is("--threads")) {
        if (!optionValue(args, i, "--threads", value)) return usageError(prefix + "--threads needs a number");
        uint32_t n = 0;
        if (!parseCount(value, n) || n > 1024)
            return usageError(prefix + "--threads takes 0 (one per core) to 1024, not '" + std::string(value) + "'");
        options.threads = n;
        // 0 is a valid value here, so a separate flag tells an explicit "--threads 0" from no
        // option at all.
        options.threadsGiven = true;
        return 1;
    }
    if (is("--max-memory")) {
        if (!optionValue(args, i, "--max-memory", value)) return usageError(prefix + "--max-memory needs a number of MB");
        uint32_t n = 0;
        if (!parseCount(value, n))
            return usageError(prefix + "--max-memory takes a number of MB (0: no limit), not '" + std::string(value) +
                              "'");
        options.maxMemoryMb = n;
        options.maxMemoryGiven = true;
        return 1;
    }
    if (is("-o") || is("--output-dir")) {
        if (!optionValue(args, i, arg.starts_with("--") ? "--output-dir" : "-o", value))
            return usageError(prefix + "-o needs a directory");
        options.outputDir = value;
        return 1;
    }
    return 0;
}

// No more jobs than files, and at least one even for an empty list, so applyThreadLimit can divide
// by the result. With 8 cores and 3 files this gives 3.
unsigned effectiveJobs(const CommonOptions& options, size_t files) {
    unsigned jobs = options.jobs != 0 ? options.jobs : cores();
    return static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(jobs, files)));
}

void applyThreadLimit(const CommonOptions& options, size_t files, unsigned jobs) {
    if (options.threadsGiven) {
        ZAT_SETLIMIT(ZLIMIT_THREADS, options.threads);
    } else if (files > 1) {
        // Shares the cores out: 8 cores and 3 jobs give 2 threads each. With more jobs than cores
        // the division gives 0, which would mean one thread per core, so it is raised to 1. A
        // single file keeps the library's present setting.
        ZAT_SETLIMIT(ZLIMIT_THREADS, std::max(1u, cores() / jobs));
    }
    // Read back (the environment may have set it): no call runs yet.
    libraryThreadLimit = ZAT_SETLIMIT(ZLIMIT_THREADS, 0);
    // Setting a limit returns the former one, so the query has just put 0 in its place; this
    // restores it.
    ZAT_SETLIMIT(ZLIMIT_THREADS, libraryThreadLimit);
}

// The command's default memory limit: the smaller of a quarter of the
// machine's memory and 2 GiB, which still decodes a 200-megapixel photograph.
uint32_t defaultMemoryLimitMb() {
    constexpr uint64_t kMostMb = 2048;
    const uint64_t bytes = physicalMemoryBytes();
    if (bytes == 0) return kMostMb;
    // Bytes to MB after the division by 4: 4 GiB gives 1024, while 16 GiB gives 4096 and is cut to
    // 2048. The lower bound of 1 matters because 0 would mean no limit.
    const uint64_t quarterMb = bytes / 4 >> 20;
    return static_cast<uint32_t>(std::clamp<uint64_t>(quarterMb, 1, kMostMb));
}

// Whether the environment sets the library's memory limit (a plain decimal
// number, as the library reads it; anything else leaves the default).
bool memoryLimitFromEnvironment() {
    const char* text = std::getenv("ZUROZUV_MEMORY_MB");
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    (void)std::strtoull(text, &end, 10);
    // The number must reach the end of the text, so "512MB" does not count. strtoull would accept
    // a leading minus and wrap the value, hence the separate test.
    return end != text && *end == '\0' && text[0] != '-';
}

// The option wins over the environment, and the environment over the default. "--max-memory 0" is
// passed on as it is and lifts the limit.
void applyMemoryLimit(const CommonOptions& options) {
    if (options.maxMemoryGiven) {
        ZAT_SETLIMIT(ZLIMIT_MEMORY_MB, options.maxMemoryMb);
    } else if (!memoryLimitFromEnvironment()) {
        ZAT_SETLIMIT(ZLIMIT_MEMORY_MB, defaultMemoryLimitMb());
    }
    // The same swap as for the thread limit: reading leaves the library without a limit for a
    // moment, so this must run before the workers start.
    libraryMemoryLimit = ZAT_SETLIMIT(ZLIMIT_MEMORY_MB, 0);
    ZAT_SETLIMIT(ZLIMIT_MEMORY_MB, libraryMemoryLimit);
}

uint32_t memoryLimitMb() { return libraryMemoryLimit; }

// Meaningful only after applyThreadLimit; a limit of 0 stands for one thread per core.
bool libraryMayUseThreads() { return (libraryThreadLimit == 0 ? cores() : libraryThreadLimit) > 1; }

// Idle threads draw the next index from a shared counter, so a slow file does not hold up the
// others. Files can finish in any order, and work must bear being called from several threads at
// once.
size_t runBatch(size_t count, unsigned jobs, const std::function<bool(size_t)>& work) {
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    std::atomic<size_t> failures{0};
    const bool showFiles = count > 1;
    if (showFiles) batchProgress(0, count);
    auto worker = [&] {
        // The atomic increment hands each index to one thread only. The counter may run past
        // count, which just ends the loops.
        for (size_t i = next++; i < count; i = next++) {
            if (!work(i)) ++failures;
            size_t finished = ++done;
            if (showFiles) batchProgress(finished, count);
        }
    };
    if (jobs <= 1 || count <= 1) {
        worker();
    } else {
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < jobs; ++t) threads.emplace_back(worker);
        // The threads use this function's local counters by reference, so all must be joined
        // before the failures are read and the function returns.
        for (std::thread& t : threads) t.join();
    }
    if (showFiles) endBatchProgress();
    return failures;
}

int runFileCommand(const CommonOptions& options, const char* command, size_t count,
                   const std::function<bool(size_t, bool)>& work) {
    if (options.help) {
        printCommandHelp(command, stdout);
        return kExitOk;
    }
    // Checked once before any file is touched, so a bad folder gives one message instead of one
    // for each file.
    if (!options.outputDir.empty()) {
        if (std::string why = notAFolder(options.outputDir); !why.empty()) {
            Failure f;
            f.message = "can't write the outputs there";
            f.reason = why;
            report(options.outputDir, f);
            return kExitFailure;
        }
    }
    setProgressWanted(!options.quiet);
    // The job count comes first because the thread share depends on it, and both limits are in
    // place before runBatch makes the first library call.
    const unsigned jobs = effectiveJobs(options, count);
    applyThreadLimit(options, count, jobs);
    applyMemoryLimit(options);
    const size_t failures = runBatch(count, jobs, [&](size_t i) { return work(i, count == 1); });
    return failures == 0 ? kExitOk : kExitFailure;
}

// Only the last component counts, so "a.d/file" has no extension. A leading dot does not start
// one: ".jpg" gives "", while "x.tar.GZ" gives "gz".
std::string extensionOf(const std::string& path) {
    size_t slash = path.find_last_of(kPathSeparators);
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = last.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    std::string ext = last.substr(dot + 1);
    // Lowercases ASCII letters only, whatever the locale; other bytes, such as those of UTF-8
    // names, stay as they are.
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext;
}

// Splits at the same dot as extensionOf but keeps the case: "photos/A.b.jpg" gives "A.b", and
// ".jpg" stays whole.
std::string stemOf(const std::string& path) {
    size_t slash = path.find_last_of(kPathSeparators);
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = last.rfind('.');
    return dot == std::string::npos || dot == 0 ? last : last.substr(0, dot);
}
