// Which vector instructions the hot loops may use. Every level gives the same
// bytes; the choice is made once, from the processor and the environment
// variable ZUROZUV_VECTOR (none, sse2, avx2 or avx512), which can only lower
// it, so that the plain and the narrower paths can be checked on any machine.
// avx512 (with its byte and word instructions) adds only the full- and
// half-size transforms of four blocks at once; everything else runs as at
// avx2. What each level runs is its table in kernels/kernels.cpp.
#pragma once

#include <cstdint>

namespace zurozuv {

enum class VectorLevel : uint8_t { none = 0, sse2 = 1, avx2 = 2, avx512 = 3 };

// Read in every MCU, so an inline load rather than a call. Set once when the
// library is loaded; a read before that (from another static initialiser)
// sees none, which is slower but gives the same bytes.
extern const VectorLevel detectedVectorLevel;
inline VectorLevel vectorLevel() { return detectedVectorLevel; }

// The level the processor has, whatever ZUROZUV_VECTOR says: the tests run
// every kernel up to it.
extern const VectorLevel detectedProcessorLevel;
inline VectorLevel processorVectorLevel() { return detectedProcessorLevel; }

// Whether the processor extracts scattered bits (PEXT) in one quick step, as
// from the AVX2 generation on every one does but for the AMD ones before
// family 19h, which take dozens of cycles. Only with the avx2 level, so that
// ZUROZUV_VECTOR=sse2 or none also turns it off; the bytes are the same.
extern const bool detectedFastBitExtract;
inline bool fastBitExtract() { return detectedFastBitExtract; }

}  // namespace zurozuv
