// Asks for the input's size and sampling mode from memory. A success stores
// a sampling mode 0 to 3; a failure stores nothing.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr uint16_t kUnset = 0xBEEF;
    uint16_t width = kUnset, height = kUnset, mode = kUnset;

    const fuzz::HostCounts before = fuzz::hostCounts();
    const ZHANDLE image = fuzz::copyToGlobal(data, size);
    const int16_t r = ZAT_INFOMEM(image, static_cast<uint32_t>(size), &width, &height, &mode);
    fuzz::check(platform::lockCount(image) == 0, "the image block is left locked");
    fuzz::freeGlobal(image);
    fuzz::checkBalanced(before);

    if (r == 0) {
        fuzz::check(mode <= ZMODE_H1V1, "info stored no sampling mode");
    } else {
        fuzz::check(r == -1, "info returned neither 0 nor -1");
        fuzz::check(width == kUnset && height == kUnset && mode == kUnset, "a failed info call stored a value");
    }
    return 0;
}
