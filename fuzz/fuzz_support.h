// What the fuzz targets share. Each target hands the library its input the
// way a caller would (copied into a moveable global block, or into a file),
// frees whatever the call returned, and then demands that the host layer is
// back where it was: a global or local block still alive, or a file still
// open, after a call has returned is a finding, as is any broken promise of
// the status protocol or of the returned block. Every failed check aborts,
// so that libFuzzer records the input.
//
// The parameters of a call (option word, margins, where the status procedure
// aborts) are read from the first bytes of the input, and the whole input is
// still handed to the library as the image: the driver skips whatever comes
// before the first 0xFF, so parameter bytes cost the image nothing. The run
// of parameter bytes ends at the first 0xFF, which also makes a bare JPEG
// file (starting FF D8) an input of its own, run with the defaults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/testing.h"
#include "zurozuv.h"

using namespace zurozuv;  // the library's internal names, which these tests reach

namespace fuzz {

// Largest global block the library may have. Frames of up to 32767 x 32767
// pixels are legal; this bound turns the bitmap of a frame declared that
// large into a quick "Out of memory" instead of a slow iteration or a trip
// over libFuzzer's own memory limit.
inline constexpr uint64_t kGlobalLimit = 64ull << 20;

// The tag passed with every call: bits 8 to 14 of its high word reach the
// status codes, the rest must not.
inline constexpr uint32_t kTag = 0xD5A5C3C3u;
inline constexpr uint16_t kTagBits = static_cast<uint16_t>((kTag >> 16) & 0x7F00);

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

inline void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

// Two threads, the caller and one worker, unless ZUROZUV_THREADS says
// otherwise: every parallel path is still taken (fuzz_threads sets its own
// counts), while a default of one thread per processor would start a worker
// for each of them in every fuzzing process, all spinning between the
// groups of each call.
inline constexpr uint32_t kThreads = 2;

inline void initialise() {
    platform::setGlobalLimit(kGlobalLimit);
    const char* threads = std::getenv("ZUROZUV_THREADS");
    if (threads == nullptr || *threads == '\0') ZAT_SETLIMIT(ZLIMIT_THREADS, kThreads);
}

struct HostCounts {
    uint32_t globals;
    uint32_t locals;
    uint32_t files;
};

inline HostCounts hostCounts() {
    return {platform::liveGlobalBlocks(), platform::liveLocalBlocks(), platform::openFiles()};
}

inline void checkBalanced(const HostCounts& before) {
    const HostCounts now = hostCounts();
    check(now.globals == before.globals, "a global block outlived the call");
    check(now.locals == before.locals, "a local block outlived the call");
    check(now.files == before.files, "a file was left open");
}

// The leading parameter bytes: up to `N` of them, ending at the first 0xFF;
// those missing read as 0.
template <size_t N>
struct Parameters {
    uint8_t byte[N] = {};
};

template <size_t N>
Parameters<N> leadingParameters(const uint8_t* data, size_t size) {
    Parameters<N> p;
    for (size_t i = 0; i < N && i < size && data[i] != 0xFF; ++i) p.byte[i] = data[i];
    return p;
}

// The input as the caller's image: a new, unlocked moveable block.
inline ZHANDLE copyToGlobal(const uint8_t* data, size_t size) {
    ZHANDLE h = GlobalAlloc(ZGMEM_MOVEABLE, static_cast<uint32_t>(size));
    check(h != 0, "the input block cannot be allocated");
    if (size != 0) std::memcpy(GlobalLock(h), data, size);
    GlobalUnlock(h);
    return h;
}

inline void freeGlobal(ZHANDLE h) {
    check(platform::lockCount(h) == 0, "a block was left locked");
    check(GlobalFree(h) == 0, "a block cannot be freed");
}

// Which allocation of a call is made to fail: byte 0 none; 1 to 127 the
// allocation 1 + (byte - 1) % 32, so that each of the first 32, where nearly
// every call's allocations lie (9 to 19 for most decodes), has four bytes;
// 128 to 255 the allocations 33 to 160. The call is made once: when it makes
// fewer allocations than that, none fails and it is checked as a call
// without a failure. (Counting a call's allocations first, to pick one that
// exists, cost a second call for nearly every input.) `run` makes the call
// with every check, taking the allocation that fails and a test that tells,
// once the call has returned, whether one failed.
struct FailingAllocation {
    uint32_t at = 0;  // 0: none
    bool happened() const { return at != 0 && platform::allocationCount() >= at; }
};

inline FailingAllocation failingAllocation(uint8_t byte) {
    if (byte == 0) return {};
    return {byte < 128 ? 1u + (byte - 1u) % 32u : byte - 95u};
}

template <class Run>
void runWithFailingAllocation(uint8_t byte, Run&& run) {
    const FailingAllocation failure = failingAllocation(byte);
    platform::resetAllocationCount();
    run(failure);
}

// The status procedure of the targets. It checks every call against the
// protocol and answers nonzero (abort) at the call numbered abortAt.
struct StatusState {
    uint32_t calls = 0;
    uint32_t abortAt = 0;  // 0 = never
    bool aborted = false;  // a nonzero answer was given
    bool sawHeader = false;
    uint16_t headerCode = 0;
    uint32_t headerValue = 0;
    uint32_t scans = 0;  // progress calls of a progressive decode's scans
};

inline StatusState& statusState() {
    static StatusState state;
    return state;
}

inline void resetStatus(uint32_t abortAt) {
    statusState() = StatusState{};
    statusState().abortAt = abortAt;
}

inline uint16_t checkingStatus(uint16_t kind, uint16_t code, uintptr_t value) {
    StatusState& s = statusState();
    ++s.calls;
    switch (kind) {
        case ZSTATUS_HEADER:
            check((code & ~0x3Fu) == 0, "a header code carries more than mode and scale bits");
            check((code & 7u) <= ZMODE_H1V1, "a header code names no sampling mode");
            s.sawHeader = true;
            s.headerCode = code;
            s.headerValue = static_cast<uint32_t>(value);
            break;
        case ZSTATUS_PROGRESS:
            check((code & 0xFF00u) == kTagBits, "a progress code lacks the tag bits");
            check((code & 0xFFu) <= ZPHASE_SCANS, "a progress code names no phase");
            // A progressive decode counts its scans, one call after each.
            if ((code & 0xFFu) == ZPHASE_SCANS) {
                check(value == s.scans + 1, "the scans are not counted one by one");
                s.scans = static_cast<uint32_t>(value);
            } else {
                check(value <= 100, "a progress percentage above 100");
            }
            break;
        case ZSTATUS_ERROR: {
            check((code & 0xFF00u) == kTagBits, "an error code lacks the tag bits");
            check((code & 0xFFu) >= ZERR_NOT_JPEG && (code & 0xFFu) <= ZERR_NO_IMAGE, "an error code out of range");
            const auto* message = reinterpret_cast<const char*>(value);
            check(message != nullptr, "an error without its message");
            size_t n = std::strlen(message);
            check(n > 0 && message[n - 1] == '\n', "an error message that does not end with a newline");
            return 0;  // the answer is ignored
        }
        default:
            fail("a status call of an unknown kind");
    }
    if (s.abortAt != 0 && s.calls == s.abortAt) {
        s.aborted = true;
        return 1;
    }
    return 0;
}

inline uint32_t readU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// A returned bitmap: unlocked, a 40-byte header with 8 bits per pixel, the
// size the header call announced, room for its rows, and only pixel values
// that can name a palette entry (at most 255 colours; 128 grey levels).
inline void checkBitmap(ZHANDLE bitmap) {
    check(platform::lockCount(bitmap) == 0, "the bitmap is returned locked");
    const uint32_t blockSize = GlobalSize(bitmap);
    check(blockSize >= 1064, "the bitmap is smaller than its header and colour table");
    const auto* dib = static_cast<const uint8_t*>(GlobalLock(bitmap));
    check(readU32(dib) == 40, "biSize is not 40");
    check(readU16(dib + 14) == 8, "the bitmap does not have 8 bits per pixel");
    const auto width = static_cast<int32_t>(readU32(dib + 4));
    const auto height = static_cast<int32_t>(readU32(dib + 8));
    check(width > 0 && width <= 32767 && height > 0 && height <= 32767, "the bitmap has an impossible size");
    const uint32_t stride = (static_cast<uint32_t>(width) + 3) & ~3u;
    check(readU32(dib + 20) == stride * static_cast<uint32_t>(height), "biSizeImage is not the size of the rows");
    check(blockSize >= 1064 + stride * static_cast<uint32_t>(height), "the bitmap block cannot hold its rows");
    const StatusState& s = statusState();
    uint8_t largest = 254;
    if (s.sawHeader) {
        check(static_cast<uint32_t>(width) == s.headerValue >> 16 &&
                  static_cast<uint32_t>(height) == (s.headerValue & 0xFFFFu),
              "the bitmap's size is not the one announced");
        if ((s.headerCode & 7u) == ZMODE_GREY) largest = 127;
    }
    const uint8_t* rows = dib + 1064;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* row = rows + static_cast<size_t>(y) * stride;
        // A row at a time rather than a traced test per pixel, which took
        // longer than the decode of a large bitmap: a colour pixel may be
        // anything but 255, a grey one has its top bit clear.
        if (largest == 254) {
            check(std::memchr(row, 0xFF, static_cast<size_t>(width)) == nullptr, "a pixel names no palette entry");
            continue;
        }
        uint64_t bits = 0;
        int32_t x = 0;
        for (; x + 8 <= width; x += 8) {
            uint64_t eight;
            std::memcpy(&eight, row + x, sizeof eight);
            bits |= eight;
        }
        for (; x < width; ++x) bits |= row[x];
        check((bits & 0x8080808080808080ull) == 0, "a pixel names no palette entry");
    }
    GlobalUnlock(bitmap);
}

// A crop's output: starts with SOI and ends with EOI.
inline void checkCropOutput(const uint8_t* bytes, uint32_t size) {
    check(size >= 4, "a crop output shorter than SOI and EOI");
    check(bytes[0] == 0xFF && bytes[1] == 0xD8, "a crop output that does not start with SOI");
    check(bytes[size - 2] == 0xFF && bytes[size - 1] == 0xD9, "a crop output that does not end with EOI");
}

// The four margins of a crop from parameter bytes; the high bytes are set
// because only the low byte of each margin may count.
inline void marginsFrom(const uint8_t* bytes, uint16_t rect[4]) {
    for (int i = 0; i < 4; ++i) rect[i] = static_cast<uint16_t>(0x5A00u | bytes[i]);
}

}  // namespace fuzz
