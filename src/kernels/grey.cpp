// The grey levels of whole blocks (output/grey_output.cpp), where the
// processor has SSE2: what greyLevel computes, (s + 128, limited to 0..255)
// >> 1, for every 16-bit sample.
#include <cstddef>
#include <cstdint>

#include "kernels/forms.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace zurozuv {

#if defined(__SSE2__)

using V = __m128i;

void kernels_detail::greyLevelsSse2(const int16_t* block, int n, uint8_t* top, size_t stride) {
    // (s + 128) limited to 0..255, halved: the saturating add changes only
    // sums above 255, which the pack limits to 255 in any case.
    const V bias = _mm_set1_epi16(128);
    const V low7 = _mm_set1_epi8(0x7F);
    uint8_t* row = top;
    for (int i = 0; i < n; ++i, row -= stride) {
        const V s = _mm_adds_epi16(_mm_loadu_si128(reinterpret_cast<const V*>(block + 8 * i)), bias);
        const V level = _mm_and_si128(_mm_srli_epi16(_mm_packus_epi16(s, s), 1), low7);
        if (n == 8) {
            _mm_storel_epi64(reinterpret_cast<V*>(row), level);
        } else {
            const auto four = static_cast<uint32_t>(_mm_cvtsi128_si32(level));
            __builtin_memcpy(row, &four, 4);
        }
    }
}

void kernels_detail::greyLevelsRowSse2(const int16_t* blocks, int count, int n, uint8_t* top, size_t stride) {
    const V bias = _mm_set1_epi16(128);
    const V low7 = _mm_set1_epi8(0x7F);
    // Sixteen samples at once, a and b, as greyLevelsSse2 maps eight.
    auto levels = [&](V a, V b) {
        const V bytes = _mm_packus_epi16(_mm_adds_epi16(a, bias), _mm_adds_epi16(b, bias));
        return _mm_and_si128(_mm_srli_epi16(bytes, 1), low7);
    };
    uint8_t* row = top;
    for (int i = 0; i < n; ++i, row -= stride) {
        const int16_t* in = blocks + 8 * i;
        if (n == 8) {
            int b = 0;
            for (; b + 1 < count; b += 2) {
                const V a = _mm_loadu_si128(reinterpret_cast<const V*>(in + 64 * b));
                const V c = _mm_loadu_si128(reinterpret_cast<const V*>(in + 64 * (b + 1)));
                _mm_storeu_si128(reinterpret_cast<V*>(row + 8 * b), levels(a, c));
            }
            if (b < count) {
                const V a = _mm_loadu_si128(reinterpret_cast<const V*>(in + 64 * b));
                _mm_storel_epi64(reinterpret_cast<V*>(row + 8 * b), levels(a, a));
            }
        } else {
            auto four = [&](int b) { return _mm_loadl_epi64(reinterpret_cast<const V*>(in + 64 * b)); };
            const V low = count > 1 ? _mm_unpacklo_epi64(four(0), four(1)) : four(0);
            const V high = count > 3 ? _mm_unpacklo_epi64(four(2), four(3)) : count > 2 ? four(2) : low;
            const V level = levels(low, high);
            // Four bytes per block: the first 4 * count bytes of level.
            if (count == 4) {
                _mm_storeu_si128(reinterpret_cast<V*>(row), level);
            } else {
                alignas(16) uint8_t bytes[16];
                _mm_store_si128(reinterpret_cast<V*>(bytes), level);
                __builtin_memcpy(row, bytes, 4 * static_cast<size_t>(count));
            }
        }
    }
}

#endif

}  // namespace zurozuv
