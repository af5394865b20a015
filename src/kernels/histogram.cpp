// The histogram's count of 24-bit pixels into their colour cells
// (quantize/histogram.cpp): into 32-bit counters, or into 16-bit ones that
// stop at 65535. Counts do not depend on the order in which pixels are met,
// so every form gives the same tables.
#include <cstdint>

#include "kernels/forms.h"
#include "kernels/kernels.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace zurozuv {

namespace {

// 32-bit counters never fill up on a picture of 16-bit dimensions; 16-bit
// ones stop at 65535, which keeps the smaller of 65535 and the true count,
// as the histogram itself does.
inline void bump(uint32_t* table, uint32_t cell) { ++table[cell]; }
inline void bump(uint16_t* table, uint32_t cell) { table[cell] = static_cast<uint16_t>(table[cell] + (table[cell] != 0xFFFF)); }

// Neighbouring pixels often share a cell; alternating between two tables
// lets the increments of such runs overlap. Counts the n pixels from p.
template <class Count>
inline void countPixels(Count* even, Count* odd, const uint8_t* p, uint32_t n) {
    uint32_t x = 0;
    for (; x + 2 <= n; x += 2, p += 6) {
        bump(even, colourCell(p[2], p[1], p[0]));
        bump(odd, colourCell(p[5], p[4], p[3]));
    }
    if (x < n) bump(even, colourCell(p[2], p[1], p[0]));
}

template <class Count>
void countRowsOf(Count* even, Count* odd, const uint8_t* row, uint32_t stride, uint32_t width, uint32_t rows) {
    for (uint32_t y = 0; y < rows; ++y, row += stride) countPixels(even, odd, row, width);
}

#if defined(__SSE2__)
// The same counts, with the cells of eight pixels at a time computed in one
// vector register: each pixel's blue, green and red are gathered into a
// 32-bit lane, and its cell is taken from that lane's bits.
template <class Count>
[[gnu::target("avx2")]] void countRowsAvx2Of(Count* even, Count* odd, const uint8_t* row, uint32_t stride, uint32_t width,
                                           uint32_t rows) {
    const __m256i gather = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                            0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m256i blue = _mm256_set1_epi32(0x1F);
    const __m256i green = _mm256_set1_epi32(0x3E0);
    const __m256i red = _mm256_set1_epi32(0x7C00);
    alignas(32) uint32_t cells[8];
    for (uint32_t y = 0; y < rows; ++y, row += stride) {
        const uint8_t* p = row;
        uint32_t x = 0;
        // Each 16-byte load takes four pixels and four bytes more, all
        // inside the row's pixels while x + 10 <= width.
        for (; x + 10 <= width; x += 8, p += 24) {
            const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));
            const __m256i v = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), gather);
            const __m256i c = _mm256_or_si256(
                _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(v, 3), blue), _mm256_and_si256(_mm256_srli_epi32(v, 6), green)),
                _mm256_and_si256(_mm256_srli_epi32(v, 9), red));
            // Eight pixels of one cell (flat parts of a picture, a third of
            // all groups in a photograph) take one increment of eight rather
            // than eight that wait on each other. 32-bit counters only: a
            // stopping one must count one by one.
            if constexpr (sizeof(Count) == 4) {
                const __m256i first = _mm256_permutevar8x32_epi32(c, _mm256_setzero_si256());
                if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(c, first)) == -1) {
                    even[static_cast<uint32_t>(_mm256_cvtsi256_si32(c))] += 8;
                    continue;
                }
            }
            _mm256_store_si256(reinterpret_cast<__m256i*>(cells), c);
            for (int i = 0; i < 8; i += 2) {
                bump(even, cells[i]);
                bump(odd, cells[i + 1]);
            }
        }
        countPixels(even, odd, p, width - x);
    }
}
#endif


}  // namespace

void kernels_detail::countRowsPlain16(uint16_t* even, uint16_t* odd, const uint8_t* row, uint32_t stride,
                                      uint32_t width, uint32_t rows) {
    countRowsOf(even, odd, row, stride, width, rows);
}

void kernels_detail::countRowsPlain32(uint32_t* even, uint32_t* odd, const uint8_t* row, uint32_t stride,
                                      uint32_t width, uint32_t rows) {
    countRowsOf(even, odd, row, stride, width, rows);
}

#if defined(__SSE2__)
[[gnu::target("avx2")]] void kernels_detail::countRowsAvx2_16(uint16_t* even, uint16_t* odd, const uint8_t* row,
                                                              uint32_t stride, uint32_t width, uint32_t rows) {
    countRowsAvx2Of(even, odd, row, stride, width, rows);
}

[[gnu::target("avx2")]] void kernels_detail::countRowsAvx2_32(uint32_t* even, uint32_t* odd, const uint8_t* row,
                                                              uint32_t stride, uint32_t width, uint32_t rows) {
    countRowsAvx2Of(even, odd, row, stride, width, rows);
}
#endif

}  // namespace zurozuv
