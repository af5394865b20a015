// Regions of code compiled for a wider vector level than the library's
// baseline. Every function defined between a BEGIN and its END, templates
// and their instances included, may use that level's instructions and runs
// only where the kernel table chose that level. A region lets one piece of
// code, written once over a lane type, be compiled once per level: each
// level includes it in a namespace of its own inside its region, since a
// function for a narrower level could not take in a wider one's steps.
#pragma once

#if defined(__clang__)
#define ZUROZUV_TARGET_AVX2_BEGIN _Pragma("clang attribute push(__attribute__((target(\"avx2\"))), apply_to = function)")
#define ZUROZUV_TARGET_AVX512_BEGIN \
    _Pragma("clang attribute push(__attribute__((target(\"avx512f,avx512bw\"))), apply_to = function)")
#define ZUROZUV_TARGET_END _Pragma("clang attribute pop")
#else
#define ZUROZUV_TARGET_AVX2_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#define ZUROZUV_TARGET_AVX512_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx512f,avx512bw\")")
#define ZUROZUV_TARGET_END _Pragma("GCC pop_options")
#endif

// GCC 12's AVX-512 headers fill the lanes a broadcast or an unpack leaves
// alone from an uninitialised variable, and warn about their own code; code
// that uses those intrinsics sits between these two.
#if defined(__clang__)
#define ZUROZUV_AVX512_HEADER_WARNINGS_OFF \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wuninitialized\"")
#else
#define ZUROZUV_AVX512_HEADER_WARNINGS_OFF                                                \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wuninitialized\"") \
        _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")
#endif
#define ZUROZUV_AVX512_HEADER_WARNINGS_ON _Pragma("GCC diagnostic pop")
