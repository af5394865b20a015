// The histogram counts how many pixels fall into each 15-bit colour cell:
// the top five bits of red, green and blue, red the most significant. The
// counters are 16 bits wide, so the whole table is exactly 64 KB, and they
// stop at 65535 instead of wrapping, so that a colour covering a large area
// still weighs as the heaviest possible colour rather than a light one.
//
// Counting stops at 65535 and never goes back, so a counter ends at the
// smaller of 65535 and the true count: count in 32 bits and limit once, or
// (small pictures, to save working memory) count in 16 bits that stop. Counts
// do not depend on the order in which pixels are met, so a large picture is
// counted in bands of rows, each band into tables of its own, and the
// tables are summed afterwards.
#include <algorithm>
#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "core/cpu.h"
#include "core/workers.h"
#include "platform/platform.h"
#include "quantize/quantize_internal.h"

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
void countRows(Count* even, Count* odd, const uint8_t* row, uint32_t stride, uint32_t width, uint32_t rows) {
    for (uint32_t y = 0; y < rows; ++y, row += stride) countPixels(even, odd, row, width);
}

#if defined(__x86_64__) || defined(__i386__)
// The same counts, with the cells of eight pixels at a time computed in one
// vector register: each pixel's blue, green and red are gathered into a
// 32-bit lane, and its cell is taken from that lane's bits.
template <class Count>
[[gnu::target("avx2")]] void countRowsAvx2(Count* even, Count* odd, const uint8_t* row, uint32_t stride, uint32_t width,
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

struct BandCount {
    uint32_t* tables;  // two per band
    const uint8_t* pixels;
    uint32_t stride, width, height, bands;
};

template <class Count>
void countAll(Count* even, Count* odd, const uint8_t* rows, uint32_t stride, uint32_t width, uint32_t height) {
#if defined(__x86_64__) || defined(__i386__)
    if (vectorLevel() >= VectorLevel::avx2) return countRowsAvx2(even, odd, rows, stride, width, height);
#endif
    countRows(even, odd, rows, stride, width, height);
}

void countBand(void* arg, uint32_t band) {
    const auto& job = *static_cast<const BandCount*>(arg);
    const uint32_t first = static_cast<uint32_t>(uint64_t{job.height} * band / job.bands);
    const uint32_t end = static_cast<uint32_t>(uint64_t{job.height} * (band + 1) / job.bands);
    uint32_t* even = job.tables + size_t{2} * kCellCount * band;
    countAll(even, even + kCellCount, job.pixels + size_t{first} * job.stride, job.stride, job.width, end - first);
}

}  // namespace

bool countColours(uint16_t* histogram, const uint8_t* dib, uint32_t threads) {
    const uint32_t width = dibWidth(dib);
    const uint32_t height = dibHeight(dib);
    // The row size follows the header, whatever the caller's record says.
    const uint32_t stride = dibRowBytes(width, 24);
    // Each band's tables cost 256 KB to clear and sum; beyond eight bands the
    // summing outweighs what another thread gains.
    uint32_t bands = std::clamp(std::min(threads, height), 1u, 8u);
    const uint8_t* pixels = dib + kQuantizePixelOffset;
    // Tables for several bands are the workers' memory: without it the
    // count goes on as on one thread, to the same sums.
    uint32_t* tables = nullptr;
    if (bands > 1) {
        tables = static_cast<uint32_t*>(std::calloc(size_t{2} * kCellCount * bands, sizeof(uint32_t)));
        if (tables == nullptr) bands = 1;
    }
    if (bands == 1 && uint64_t{width} * height < (uint64_t{1} << 20)) {
        // A small picture counts into the histogram itself and one 16-bit
        // table beside it: 64 KB of working memory instead of 256 KB, which
        // is most of what a reduced-size decode needs besides its bitmaps.
        auto* odd = static_cast<uint16_t*>(platform::callocOrReclaim(kCellCount, sizeof(uint16_t)));
        if (odd == nullptr) return false;
        countAll(histogram, odd, pixels, stride, width, height);
        for (uint32_t cell = 0; cell < kCellCount; ++cell) {
            const uint32_t total = uint32_t{histogram[cell]} + odd[cell];
            histogram[cell] = static_cast<uint16_t>(total < 0xFFFF ? total : 0xFFFF);
        }
        std::free(odd);
        return true;
    }
    if (tables == nullptr) {
        tables = static_cast<uint32_t*>(platform::callocOrReclaim(size_t{2} * kCellCount, sizeof(uint32_t)));
    }
    if (tables == nullptr) return false;
    BandCount job{tables, pixels, stride, width, height, bands};
    if (bands == 1) {
        countBand(&job, 0);
    } else {
        runTasks(bands, bands, countBand, &job);
    }
    for (uint32_t cell = 0; cell < kCellCount; ++cell) {
        uint32_t total = histogram[cell];
        for (uint32_t t = 0; t < 2 * bands; ++t) total += tables[size_t{t} * kCellCount + cell];
        histogram[cell] = static_cast<uint16_t>(total < 0xFFFF ? total : 0xFFFF);
    }
    std::free(tables);
    return true;
}

}  // namespace zurozuv
