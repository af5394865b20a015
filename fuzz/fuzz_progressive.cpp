// Decodes the input from memory with progressive frames accepted, so that
// the scans of every kind, the coefficient store and its output are
// reached. Parameter bytes as fuzz_decode's: the option word; the status
// byte (bit 7 set runs without a status procedure, otherwise its low seven
// bits are the number of the status call that answers "abort", 0 = none);
// the allocation that fails (0 = none). A call that was told to abort, or
// whose allocation failed, must fail; one that succeeds must leave a sound
// bitmap, and the info call must then give its frame.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto p = fuzz::leadingParameters<3>(data, size);
    const uint16_t options = p.byte[0];
    const StatusCallback status = (p.byte[1] & 0x80u) == 0 ? fuzz::checkingStatus : nullptr;

    const fuzz::HostCounts before = fuzz::hostCounts();
    const ZHANDLE image = fuzz::copyToGlobal(data, size);
    fuzz::runWithFailingAllocation(p.byte[2], [&](const fuzz::FailingAllocation& failure) {
        fuzz::resetStatus(p.byte[1] & 0x7Fu);
        platform::failAllocationAt(failure.at);
        const ZHANDLE bitmap =
            ZAT_DECODEEX(nullptr, image, static_cast<uint32_t>(size), options, ZFLAG_PROGRESSIVE, fuzz::kTag, status);
        platform::failAllocationAt(0);
        fuzz::check(platform::lockCount(image) == 0, "the image block is left locked");
        if (fuzz::statusState().aborted) fuzz::check(bitmap == 0, "an aborted decode returned a bitmap");
        if (failure.happened()) fuzz::check(bitmap == 0, "a decode whose allocation failed returned a bitmap");
        if (bitmap != 0) {
            fuzz::checkBitmap(bitmap);
            fuzz::freeGlobal(bitmap);
            uint16_t width = 0, height = 0, mode = 0;
            fuzz::check(ZAT_INFOEX(nullptr, image, static_cast<uint32_t>(size), ZFLAG_PROGRESSIVE, &width, &height,
                                   &mode) == 0,
                        "a decoded image has no information");
        }
    });
    fuzz::freeGlobal(image);
    fuzz::checkBalanced(before);
    return 0;
}
