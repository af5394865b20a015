// The command's status procedure: the library reports the image header
// (kind 0), progress (kind 1, a phase and a percentage) and errors (kind 2,
// with the message). Progress becomes a bar on stderr when stderr is a
// terminal; the last error message is kept for the command to print once the
// call has returned, because the message text lives only during the call.
// The procedure has no user pointer and is called on the calling thread, so
// with parallel work each thread keeps its own state.
//
// Signals: the handler removes the temporary files and re-raises the signal
// with its default action, so that a shell loop or xargs sees the command
// killed by it and stops, as it would for any other tool.
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cli.h"

namespace {

constexpr int kBarWidth = 30;

struct StatusState {
    StatusMode mode = StatusMode::report;
    const char* job = "decoding";
    bool bar = false;
    int phase = -1;  // the phase the bar shows, -1 before the first report
    uint32_t percent = 0;
    bool abortedByUs = false;
    std::string message;
    uint16_t errorCode = 0;
    uint32_t header = 0;
    int reserveFd = -1;  // see reserveBitmapDuringCall; -1 once done or not wanted
};

thread_local StatusState state;

std::mutex& screenMutex() {
    static std::mutex m;
    return m;
}
// Whether a bar is on the screen; read by the signal handler too.
std::atomic<bool> barOnScreen{false};
int barLength = 0;  // of the line on the screen, to erase it
bool progressOn = false;

const char* phaseName(uint16_t phase) {
    switch (phase) {
        case ZPHASE_DECODE:
            return state.job;
        case ZPHASE_PALETTE:
            return "palette";
        case ZPHASE_MAPPING:
            return "mapping";
        default:
            return "working";
    }
}

// Caller holds the screen mutex.
void drawLine(const char* label, uint32_t percent, const char* suffix) {
    if (percent > 100) percent = 100;
    int filled = static_cast<int>(percent * kBarWidth / 100);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kBarWidth - filled), '.');
    int length = std::fprintf(stderr, "\r%-8s [%s] %3u%%%s", label, bar.c_str(), static_cast<unsigned>(percent), suffix);
    std::fflush(stderr);
    barLength = std::max(barLength, length - 1);
    barOnScreen = true;
}

void eraseLocked() {
    if (!barOnScreen) return;
    std::fprintf(stderr, "\r%*s\r", barLength, "");
    std::fflush(stderr);
    barOnScreen = false;
    barLength = 0;
}

// A temporary file by its folder and name, so that it is removed wherever
// the folder has moved to.
struct TemporarySlot {
    bool used = false;
    int dirFd = -1;
    char name[256] = {};
};
constexpr int kSlots = 64;
TemporarySlot temporaries[kSlots];
// Held while a temporary file is made and put in its slot, and by the
// handler from the moment it removes the files until the process dies: a
// file is either in a slot when the signal is handled or never made. Every
// thread holds it only with the signals blocked, so the handler, on whatever
// thread it runs, never waits for the code it interrupted.
std::mutex slotMutex;

constexpr int kHandledSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t handledSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kHandledSignals) sigaddset(&set, s);
    return set;
}

// Blocks the handled signals on this thread for its lifetime.
struct SignalsHeld {
    sigset_t old;
    SignalsHeld() {
        sigset_t set = handledSignals();
        pthread_sigmask(SIG_BLOCK, &set, &old);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
};

extern "C" void onSignal(int signalNumber) {
    slotMutex.lock();  // never given back: nothing more is made
    for (TemporarySlot& slot : temporaries)
        if (slot.used) ::unlinkat(slot.dirFd, slot.name, 0);
    if (barOnScreen.load()) {
        ssize_t ignored = ::write(2, "\n", 1);
        (void)ignored;
    }
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
    // Delivered, with the default action, as soon as the handler returns.
    raise(signalNumber);
}

}  // namespace

void installSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigfillset(&action.sa_mask);
    for (int s : kHandledSignals) {
        struct sigaction old {};
        sigaction(s, nullptr, &old);
        // A signal ignored by whoever started us (nohup, a background job) stays ignored.
        if (old.sa_handler == SIG_IGN) continue;
        sigaction(s, &action, nullptr);
    }
}

namespace {

// Six letters or digits in place of the pattern's "XXXXXX", different at
// every call.
void fillPattern(std::string& name) {
    static std::atomic<uint64_t> calls{0};
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    uint64_t x = (uint64_t{static_cast<uint32_t>(::getpid())} << 32) ^ static_cast<uint64_t>(now.tv_nsec) ^
                 (static_cast<uint64_t>(now.tv_sec) << 20) ^ (calls.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (size_t i = name.size() - 6; i < name.size(); ++i) {
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 32;
        name[i] = kLetters[x % (sizeof kLetters - 1)];
    }
}

}  // namespace

int createTemporary(int dirFd, std::string& name, int& slot) {
    constexpr int kAttempts = 100;
    slot = -1;
    int fd = -1;
    int error = EEXIST;
    {
        SignalsHeld held;
        std::lock_guard lock(slotMutex);
        for (int attempt = 0; attempt < kAttempts && fd < 0 && error == EEXIST; ++attempt) {
            fillPattern(name);
            fd = ::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            error = fd < 0 ? errno : 0;
        }
        for (int i = 0; fd >= 0 && i < kSlots && slot < 0; ++i) {
            TemporarySlot& entry = temporaries[i];
            if (entry.used || name.size() >= sizeof entry.name) continue;
            std::memcpy(entry.name, name.c_str(), name.size() + 1);
            entry.dirFd = dirFd;
            entry.used = true;
            slot = i;
        }
    }
    errno = error;
    return fd;
}

void unregisterTemporary(int slot) {
    if (slot < 0 || slot >= kSlots) return;
    SignalsHeld held;
    std::lock_guard lock(slotMutex);
    temporaries[slot].used = false;
}

void setProgressWanted(bool wanted) { progressOn = wanted && ::isatty(2) == 1; }

bool progressWanted() { return progressOn; }

void complain(const std::string& text) {
    std::lock_guard lock(screenMutex());
    eraseLocked();
    std::fflush(stdout);  // keeps the lines in order when both streams go to one place
    std::string line = std::string(kProgramName) + ": " + text + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

void batchProgress(size_t done, size_t total) {
    if (!progressOn || total == 0) return;
    std::lock_guard lock(screenMutex());
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, " %zu/%zu files", done, total);
    drawLine("files", static_cast<uint32_t>(done * 100 / total), suffix);
}

void endBatchProgress() {
    std::lock_guard lock(screenMutex());
    eraseLocked();
}

void beginStatus(StatusMode mode, const char* job, bool bar) {
    state.mode = mode;
    state.job = job;
    state.bar = mode == StatusMode::report && bar && progressOn;
    state.phase = -1;
    state.percent = 0;
    state.abortedByUs = false;
    state.message.clear();
    state.errorCode = 0;
    state.header = 0;
    state.reserveFd = -1;
}

void reserveBitmapDuringCall(int fd) { state.reserveFd = fd; }

namespace {

// Whether the process runs more threads than the calling one: by the first
// progress report a call that uses workers has started them. A call the
// library keeps on the calling thread (one processor, or a machine with
// none to spare) has no time to lose waiting, and making room ahead would
// only add the zeroing of its pages to it.
bool otherThreadsRun() {
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char text[1024];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return true;
    text[n] = '\0';
    // The thread count is the 20th field, the 18th after the name's ')'.
    const char* p = std::strrchr(text, ')');
    for (int field = 2; p != nullptr && field < 20; ++field) p = std::strchr(p + 1, ' ');
    return p == nullptr || std::atoi(p + 1) != 1;
}

}  // namespace

void endStatus(bool succeeded) {
    if (!state.bar) return;
    std::lock_guard lock(screenMutex());
    // The library's last report of a phase may come before its last step.
    if (succeeded && state.phase >= 0) drawLine(phaseName(static_cast<uint16_t>(state.phase)), 100, "");
    eraseLocked();
}

uint16_t statusProcedure(uint16_t kind, uint16_t code, uintptr_t value) {
    StatusState& s = state;
    // The tag bits sit in the high byte of every progress and error code.
    auto low = static_cast<uint16_t>(code & 0xFF);
    switch (kind) {
        case ZSTATUS_HEADER:
            s.header = static_cast<uint32_t>(value);
            if (s.mode == StatusMode::abortAtHeader) {
                s.abortedByUs = true;
                return 1;
            }
            return 0;
        case ZSTATUS_PROGRESS:
            if (s.reserveFd >= 0 && value > 0 && s.header != 0) {
                // The headers, the 256-entry palette and the 8-bit rows, which
                // are 4-byte aligned; the write cuts the file to what it holds.
                const uint32_t width = s.header >> 16, height = s.header & 0xFFFF;
                const off_t bytes = kBmpFileHeaderBytes + 40 + 256 * 4 + off_t{(width + 3) & ~3u} * height;
                if (otherThreadsRun()) ::fallocate(s.reserveFd, 0, 0, bytes);
                s.reserveFd = -1;
            }
            if (s.bar) {
                std::lock_guard lock(screenMutex());
                // A phase that ends shows its end before the next one starts.
                if (s.phase >= 0 && s.phase != low) drawLine(phaseName(static_cast<uint16_t>(s.phase)), 100, "");
                s.phase = low;
                s.percent = static_cast<uint32_t>(value);
                drawLine(phaseName(low), s.percent, "");
            }
            return 0;
        case ZSTATUS_ERROR:
            // Our own abort is answered with "Aborted!": the command knows why.
            if (s.abortedByUs && low == ZERR_ABORTED) return 0;
            s.errorCode = low;
            s.message = value != 0 ? reinterpret_cast<const char*>(value) : "";
            while (!s.message.empty() && (s.message.back() == '\n' || s.message.back() == '\r')) s.message.pop_back();
            return 0;
        default:
            return 0;
    }
}

const std::string& libraryMessage() { return state.message; }

uint16_t libraryErrorCode() { return state.errorCode; }

uint32_t headerValue() { return state.header; }

std::string probeFailure(const char* fileName, ZHANDLE hMem, uint32_t memSize) {
    beginStatus(StatusMode::abortAtHeader, "reading", false);
    ZHANDLE h = JPEG_DECODE(fileName, hMem, memSize, 0, 0, statusProcedure);
    if (h != 0) GlobalFree(h);  // a stream whose frame never gave a header call
    std::string message = libraryMessage();
    endStatus(false);
    return message;
}

std::string describe(const Failure& failure) {
    std::string text = failure.message;
    if (!failure.reason.empty()) text += " (" + failure.reason + ")";
    if (!failure.hint.empty()) text += " (" + failure.hint + ")";
    return text;
}

void report(const std::string& file, const Failure& failure) { complain(file + ": " + describe(failure)); }

Failure libraryFailure(const std::string& fallback, const Input& input) {
    Failure f;
    f.code = libraryErrorCode();
    f.message = libraryMessage().empty() ? fallback : libraryMessage();
    switch (f.code) {
        case ZERR_MARKER:
        case ZERR_PRECISION:
        case ZERR_VIDEO_FORMAT:
        case ZERR_SCAN_COMPONENT: {
            // Headers come first; a megabyte holds them even behind a large ICC profile.
            std::vector<uint8_t> head = inputHead(input, kHeaderBytes);
            f.hint = formatHint(readJpegHeaders(head), input.standardInput ? "IN.jpg" : input.name);
            break;
        }
        case ZERR_MEMORY:
            if (memoryLimitMb() != 0) {
                f.hint = "the limit per image is " + std::to_string(memoryLimitMb()) +
                         " MB; --max-memory MB changes it, 0 lifts it";
            }
            break;
        default:
            break;
    }
    return f;
}

const char* layoutName(uint16_t mode) {
    switch (mode) {
        case ZMODE_GREY:
            return "grey (mode 0)";
        case ZMODE_H2V1:
            return "4:2:2 (mode 1)";
        case ZMODE_H2V2:
            return "4:2:0 (mode 2)";
        case ZMODE_H1V1:
            return "4:4:4 (mode 3)";
        default:
            return "unknown layout";
    }
}

const char* samplingName(uint16_t mode) {
    switch (mode) {
        case ZMODE_GREY:
            return "grey";
        case ZMODE_H2V1:
            return "4:2:2";
        case ZMODE_H2V2:
            return "4:2:0";
        case ZMODE_H1V1:
            return "4:4:4";
        default:
            return "unknown";
    }
}
