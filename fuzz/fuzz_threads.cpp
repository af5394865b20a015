// Decodes the input from memory on one thread and then on four, with the
// parallel decode cut so small that any image goes through it: bands of a
// single MCU, scans read ahead and decoded by pieces of a few bytes, or by
// restart intervals. Both calls must give the same bitmap (or none) and the
// same status calls in the same order, with the same values and messages,
// and the same abort. Parameter bytes: the option word; the number of the
// status call that answers "abort" (0 = none).
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "pipeline/pipeline.h"
#include "scan/scan_ahead.h"

namespace {

struct Call {
    uint16_t kind;
    uint16_t code;
    uintptr_t value;  // 0 for an error, whose message is kept instead
    std::string message;
    bool operator==(const Call&) const = default;
};

struct Record {
    std::vector<Call> calls;
    uint32_t abortAt = 0;
    std::thread::id caller;
};

Record& record() {
    static Record r;
    return r;
}

uint16_t recordingStatus(uint16_t kind, uint16_t code, uintptr_t value) {
    Record& r = record();
    fuzz::check(std::this_thread::get_id() == r.caller, "a status call from another thread than the caller's");
    if (kind == ZSTATUS_ERROR) {
        r.calls.push_back({kind, code, 0, reinterpret_cast<const char*>(value)});
        return 0;
    }
    r.calls.push_back({kind, code, value, {}});
    return r.abortAt != 0 && r.calls.size() == r.abortAt ? 1 : 0;
}

struct Outcome {
    std::vector<uint8_t> bitmap;
    bool decoded = false;
    std::vector<Call> calls;
};

Outcome decodeOn(uint32_t threads, ZHANDLE image, size_t size, uint16_t options, uint32_t abortAt) {
    const uint32_t previous = ZAT_SETLIMIT(ZLIMIT_THREADS, threads);
    record() = Record{};
    record().abortAt = abortAt;
    record().caller = std::this_thread::get_id();
    const ZHANDLE bitmap = ZAT_DECODEMEM(image, static_cast<uint32_t>(size), options, fuzz::kTag, recordingStatus);
    ZAT_SETLIMIT(ZLIMIT_THREADS, previous);
    Outcome o;
    o.calls = record().calls;
    o.decoded = bitmap != 0;
    if (bitmap != 0) {
        const auto* p = static_cast<const uint8_t*>(GlobalLock(bitmap));
        o.bitmap.assign(p, p + GlobalSize(bitmap));
        GlobalUnlock(bitmap);
        fuzz::freeGlobal(bitmap);
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::initialise();
    // Tiny bands, and scans in up to seven pieces of 16 bytes and more.
    pipelineTestSettings() = PipelineTestSettings{1, 1, 3};
    scanAheadTestSettings() = ScanAheadTestSettings{16, 7, 0};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto p = fuzz::leadingParameters<2>(data, size);
    const uint16_t options = p.byte[0];
    const uint32_t abortAt = p.byte[1];

    const fuzz::HostCounts before = fuzz::hostCounts();
    const ZHANDLE image = fuzz::copyToGlobal(data, size);
    const Outcome serial = decodeOn(1, image, size, options, abortAt);
    const Outcome parallel = decodeOn(4, image, size, options, abortAt);
    fuzz::freeGlobal(image);
    fuzz::check(serial.decoded == parallel.decoded, "one thread and four disagree on success");
    fuzz::check(serial.bitmap == parallel.bitmap, "one thread and four give different bitmaps");
    fuzz::check(serial.calls == parallel.calls, "one thread and four make different status calls");
    fuzz::checkBalanced(before);
    return 0;
}
