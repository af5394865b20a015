// Crops the input from memory into memory. Parameter bytes: the left, top,
// right and bottom margins, the status byte as in the decode target, and the
// allocation that fails (0 = none, see failingAllocation). A success
// returns an unlocked block holding at least the announced number of bytes, a
// complete image from SOI to EOI; a failure (as after an abort or a failed
// allocation) leaves the size untouched.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto p = fuzz::leadingParameters<6>(data, size);
    uint16_t rect[4];
    fuzz::marginsFrom(p.byte, rect);
    const StatusCallback status = (p.byte[4] & 0x80u) == 0 ? fuzz::checkingStatus : nullptr;

    const fuzz::HostCounts before = fuzz::hostCounts();
    const ZHANDLE image = fuzz::copyToGlobal(data, size);
    fuzz::runWithFailingAllocation(p.byte[5], [&](const fuzz::FailingAllocation& failure) {
        constexpr uint32_t kUnset = 0xDEADBEEFu;
        uint32_t outSize = kUnset;
        fuzz::resetStatus(p.byte[4] & 0x7Fu);
        platform::failAllocationAt(failure.at);
        const ZHANDLE out =
            ZAT_CROP(nullptr, image, static_cast<uint32_t>(size), fuzz::kTag, rect, nullptr, &outSize, status);
        platform::failAllocationAt(0);
        fuzz::check(platform::lockCount(image) == 0, "the image block is left locked");
        if (fuzz::statusState().aborted) fuzz::check(out == 0, "an aborted crop returned its output");
        if (failure.happened()) fuzz::check(out == 0, "a crop whose allocation failed returned its output");
        if (out != 0) {
            fuzz::check(platform::lockCount(out) == 0, "the crop output is returned locked");
            fuzz::check(outSize != kUnset && outSize <= GlobalSize(out), "the crop output is smaller than its size");
            fuzz::checkCropOutput(static_cast<const uint8_t*>(GlobalLock(out)), outSize);
            GlobalUnlock(out);
            fuzz::freeGlobal(out);
        } else {
            fuzz::check(outSize == kUnset, "a failed crop stored a size");
        }
    });
    fuzz::freeGlobal(image);
    fuzz::checkBalanced(before);
    return 0;
}
