#include "core/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace zurozuv {

namespace {

#if defined(__x86_64__) || defined(__i386__)
// The state the operating system saves on a switch (XCR0): vector registers
// it does not save are not to be used, whatever the processor has.
uint64_t savedState() {
    uint32_t low, high;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (uint64_t{high} << 32) | low;
}
#endif

// What the processor says of itself: the three leaves of CPUID that the
// choices below read, each asked once, as every CPUID is a trap to the
// hypervisor on a virtual machine (some microseconds each).
struct Processor {
    bool intel = false, amd = false;
    unsigned family = 0;
    unsigned leaf1c = 0, leaf1d = 0;  // leaf 1: ECX, EDX
    unsigned leaf7b = 0;              // leaf 7, subleaf 0: EBX
};

Processor askProcessor() {
    Processor p;
#if defined(__x86_64__) || defined(__i386__)
    unsigned a, b, c, d;
    __cpuid(0, a, b, c, d);
    const unsigned maxLeaf = a;
    char vendor[12];
    std::memcpy(vendor, &b, 4);
    std::memcpy(vendor + 4, &d, 4);
    std::memcpy(vendor + 8, &c, 4);
    p.intel = std::memcmp(vendor, "GenuineIntel", 12) == 0;
    p.amd = std::memcmp(vendor, "AuthenticAMD", 12) == 0;
    if (maxLeaf >= 1) {
        __cpuid(1, a, b, c, d);
        p.family = ((a >> 8) & 0xF) == 0xF ? 0xF + ((a >> 20) & 0xFF) : (a >> 8) & 0xF;
        p.leaf1c = c;
        p.leaf1d = d;
    }
    if (maxLeaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        p.leaf7b = b;
    }
#endif
    return p;
}

const Processor processor = askProcessor();

// Asked of the processor directly rather than through the compiler's
// run-time support, whose feature table and start-up code would be linked
// into every program for these few answers.
VectorLevel detectProcessor() {
    VectorLevel level = VectorLevel::none;
#if defined(__x86_64__) || defined(__i386__)
    const Processor& p = processor;
    if ((p.leaf1d & bit_SSE2) != 0) level = VectorLevel::sse2;
    const bool osSaves = (p.leaf1c & bit_OSXSAVE) != 0;
    constexpr uint64_t kAvxState = 0x6;     // SSE and AVX registers
    constexpr uint64_t kAvx512State = 0xE6;  // and the mask and upper ZMM registers
    const uint64_t state = osSaves ? savedState() : 0;
    if (level == VectorLevel::sse2 && (p.leaf1c & bit_AVX) != 0 && (state & kAvxState) == kAvxState &&
        (p.leaf7b & bit_AVX2) != 0) {
        level = VectorLevel::avx2;
        if ((p.leaf7b & bit_AVX512F) != 0 && (p.leaf7b & bit_AVX512BW) != 0 && (state & kAvx512State) == kAvx512State) {
            level = VectorLevel::avx512;
        }
    }
#endif
    return level;
}

VectorLevel detect(VectorLevel level) {
    VectorLevel cap = VectorLevel::avx512;
    if (const char* text = std::getenv("ZUROZUV_VECTOR")) {
        if (std::strcmp(text, "none") == 0) cap = VectorLevel::none;
        else if (std::strcmp(text, "sse2") == 0) cap = VectorLevel::sse2;
        else if (std::strcmp(text, "avx2") == 0) cap = VectorLevel::avx2;
    }
    return level < cap ? level : cap;
}

bool detectFastBitExtract(VectorLevel level) {
#if defined(__x86_64__)
    const Processor& p = processor;
    if (level < VectorLevel::avx2 || (p.leaf7b & bit_BMI2) == 0) return false;
    return p.intel || (p.amd && p.family >= 0x19);
#else
    (void)level;
    return false;
#endif
}

}  // namespace

const VectorLevel detectedProcessorLevel = detectProcessor();
const VectorLevel detectedVectorLevel = detect(detectedProcessorLevel);
const bool detectedFastBitExtract = detectFastBitExtract(detectedVectorLevel);

}  // namespace zurozuv
