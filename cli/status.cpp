// The command's status procedure: the library reports the image header
// (kind 0), progress (kind 1, a phase and a percentage) and errors (kind 2,
// with the message). Progress becomes a bar on stderr when stderr is a
// terminal; the last error message is kept for the command to print once the
// call has returned, because the message text lives only during the call.
// The procedure has no user pointer and is called on the calling thread, so
// with parallel work each thread keeps its own state.
#include <algorithm>
#include <atomic>
#include <cstdio>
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
    HostFile reserveFd = kNoFile;  // see reserveBitmapDuringCall; kNoFile once done or not wanted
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
        case ZPHASE_SCANS:
            return "scans";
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

}  // namespace

void setProgressWanted(bool wanted) { progressOn = wanted && standardErrorIsTerminal(); }

bool progressWanted() { return progressOn; }

bool progressBarShown() { return barOnScreen.load(); }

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
    state.reserveFd = kNoFile;
}

void reserveBitmapDuringCall(HostFile fd) { state.reserveFd = fd; }

void endStatus(bool succeeded) {
    if (!state.bar) return;
    std::lock_guard lock(screenMutex());
    // The library's last report of a phase may come before its last step.
    if (succeeded && state.phase >= 0) drawLine(phaseName(static_cast<uint16_t>(state.phase)), 100, "");
    eraseLocked();
}

uint16_t ZUROZUV_CALLBACK statusProcedure(uint16_t kind, uint16_t code, uintptr_t value) {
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
            if (s.reserveFd != kNoFile && value > 0 && s.header != 0) {
                // The headers, the 256-entry palette and the 8-bit rows, which
                // are 4-byte aligned; the write cuts the file to what it holds.
                const uint32_t width = s.header >> 16, height = s.header & 0xFFFF;
                const uint64_t bytes = kBmpFileHeaderBytes + 40 + 256 * 4 + uint64_t{(width + 3) & ~3u} * height;
                reserveFileSpace(s.reserveFd, bytes);
                s.reserveFd = kNoFile;
            }
            if (s.bar) {
                std::lock_guard lock(screenMutex());
                // A phase that ends shows its end before the next one starts.
                if (s.phase >= 0 && s.phase != low) drawLine(phaseName(static_cast<uint16_t>(s.phase)), 100, "");
                s.phase = low;
                // The scans of a progressive image are counted, not measured.
                s.percent = low == ZPHASE_SCANS ? 0 : static_cast<uint32_t>(value);
                const std::string count = low == ZPHASE_SCANS ? " " + std::to_string(value) + " read" : "";
                drawLine(phaseName(low), s.percent, count.c_str());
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

namespace {
std::atomic<bool> baselineOnlyGiven{false};
}  // namespace

uint32_t decodeFlags() { return baselineOnlyGiven ? 0u : ZFLAG_PROGRESSIVE; }
void setBaselineOnly(bool baselineOnly) { baselineOnlyGiven = baselineOnly; }

std::string probeFailure(const char* fileName, ZHANDLE hMem, uint32_t memSize, uint32_t flags) {
    beginStatus(StatusMode::abortAtHeader, "reading", false);
    ZHANDLE h = ZAT_DECODEEX(fileName, hMem, memSize, 0, flags, 0, statusProcedure);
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
            f.hint = formatHint(readJpegHeaders(inputHeaders(input)), input.standardInput ? "IN.jpg" : input.name,
                                f.code, decodeFlags() == 0 ? "--baseline-only" : nullptr);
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
