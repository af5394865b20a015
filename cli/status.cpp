// The command's status procedure: the library reports the image header
// (kind 0), progress (kind 1, a phase and a percentage) and errors (kind 2,
// with the message). Progress becomes a bar on stderr when stderr is a
// terminal; the last error message is kept for the command to print once the
// call has returned, because the message text lives only during the call.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "cli.h"

namespace {

constexpr int kBarWidth = 30;

struct StatusState {
    StatusMode mode = StatusMode::report;
    const char* job = "decoding";
    bool terminal = false;
    bool barShown = false;
    bool abortedByUs = false;
    std::string message;
    uint16_t errorCode = 0;
};

StatusState& state() {
    static StatusState s;
    return s;
}

volatile std::sig_atomic_t interruptFlag = 0;

extern "C" void onInterrupt(int) { interruptFlag = 1; }

const char* phaseName(uint16_t phase) {
    switch (phase) {
        case ZPHASE_DECODE:
            return state().job;
        case ZPHASE_PALETTE:
            return "palette";
        case ZPHASE_MAPPING:
            return "mapping";
        default:
            return "working";
    }
}

void drawBar(uint16_t phase, uint32_t percent) {
    if (percent > 100) percent = 100;
    int filled = static_cast<int>(percent * kBarWidth / 100);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kBarWidth - filled), '.');
    std::fprintf(stderr, "\r%-8s [%s] %3u%%", phaseName(phase), bar.c_str(), static_cast<unsigned>(percent));
    std::fflush(stderr);
    state().barShown = true;
}

void eraseBar() {
    if (!state().barShown) return;
    std::fprintf(stderr, "\r%*s\r", kBarWidth + 16, "");
    std::fflush(stderr);
    state().barShown = false;
}

}  // namespace

void installInterruptHandler() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool interrupted() { return interruptFlag != 0; }

void beginStatus(StatusMode mode, const char* job) {
    StatusState& s = state();
    s.mode = mode;
    s.job = job;
    s.terminal = mode == StatusMode::report && ::isatty(2) == 1;
    s.barShown = false;
    s.abortedByUs = false;
    s.message.clear();
    s.errorCode = 0;
}

void endStatus() { eraseBar(); }

uint16_t statusProcedure(uint16_t kind, uint16_t code, uintptr_t value) {
    StatusState& s = state();
    // The tag bits sit in the high byte of every progress and error code.
    auto low = static_cast<uint16_t>(code & 0xFF);
    switch (kind) {
        case ZSTATUS_HEADER:
            if (s.mode == StatusMode::abortAtHeader || interrupted()) {
                s.abortedByUs = true;
                return 1;
            }
            return 0;
        case ZSTATUS_PROGRESS:
            if (interrupted()) {
                s.abortedByUs = true;
                return 1;
            }
            if (s.terminal) drawBar(low, static_cast<uint32_t>(value));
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

const std::string& libraryMessage() { return state().message; }

uint16_t libraryErrorCode() { return state().errorCode; }

std::string failureText(const std::string& fallback) {
    if (interrupted()) return "interrupted";
    return libraryMessage().empty() ? fallback : libraryMessage();
}

std::string probeFailure(const char* fileName, ZHANDLE hMem, uint32_t memSize) {
    beginStatus(StatusMode::abortAtHeader, "reading");
    ZHANDLE h = JPEG_DECODE(fileName, hMem, memSize, 0, 0, statusProcedure);
    if (h != 0) GlobalFree(h);  // a stream whose frame never gave a header call
    std::string message = libraryMessage();
    endStatus();
    return message;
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
