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
#endif
    VectorLevel cap = VectorLevel::avx2;
    if (const char* text = std::getenv("ZUROZUV_VECTOR")) {
        if (std::strcmp(text, "none") == 0) cap = VectorLevel::none;
        else if (std::strcmp(text, "sse2") == 0) cap = VectorLevel::sse2;
    }
    return level < cap ? level : cap;
}

}  // namespace

const VectorLevel detectedVectorLevel = detect();

}  // namespace zurozuv
