// Decodes the input from memory. Parameter bytes: the option word; the
// status byte (bit 7 set runs without a status procedure, otherwise its low
// seven bits are the number of the status call that answers "abort", 0 =
// none); the number of the library's allocation that fails (0 = none). A
// call that was told to abort must fail.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto p = fuzz::leadingParameters<3>(data, size);
    const uint16_t options = p.byte[0];
    const bool withStatus = (p.byte[1] & 0x80u) == 0;
    fuzz::resetStatus(p.byte[1] & 0x7Fu);

    const fuzz::HostCounts before = fuzz::hostCounts();
    const ZHANDLE image = fuzz::copyToGlobal(data, size);
    platform::failAllocationAt(p.byte[2]);
    const ZHANDLE bitmap = ZAT_DECODEMEM(image, static_cast<uint32_t>(size), options, fuzz::kTag,
                                         withStatus ? fuzz::checkingStatus : nullptr);
    platform::failAllocationAt(0);
    fuzz::check(platform::lockCount(image) == 0, "the image block is left locked");
    if (fuzz::statusState().aborted) fuzz::check(bitmap == 0, "an aborted decode returned a bitmap");
    if (bitmap != 0) {
        fuzz::checkBitmap(bitmap);
        fuzz::freeGlobal(bitmap);
    }
    fuzz::freeGlobal(image);
    fuzz::checkBalanced(before);
    return 0;
}
