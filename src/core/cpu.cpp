#include "core/cpu.h"

#include <cstdlib>
#include <cstring>

namespace zurozuv {

namespace {

VectorLevel detect() {
    VectorLevel level = VectorLevel::none;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse2")) level = VectorLevel::sse2;
    if (__builtin_cpu_supports("avx2")) level = VectorLevel::avx2;
    if (level == VectorLevel::avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
        level = VectorLevel::avx512;
    }
#endif
    VectorLevel cap = VectorLevel::avx512;
    if (const char* text = std::getenv("ZUROZUV_VECTOR")) {
        if (std::strcmp(text, "none") == 0) cap = VectorLevel::none;
        else if (std::strcmp(text, "sse2") == 0) cap = VectorLevel::sse2;
        else if (std::strcmp(text, "avx2") == 0) cap = VectorLevel::avx2;
    }
    return level < cap ? level : cap;
}

}  // namespace

const VectorLevel detectedVectorLevel = detect();

}  // namespace zurozuv
