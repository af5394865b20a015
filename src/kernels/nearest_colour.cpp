// The nearest-colour search's two loops over the palette (quantize/
// nearest_colour.cpp): the bounds of every entry's distance to a map block,
// and the search of the candidates over the block's 64 cells. Every form
// meets the entries in the same order and changes a cell only on a strictly
// smaller distance, so all give the same results.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "kernels/forms.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace zurozuv {

namespace {

constexpr int kBlockSpan = 24;  // from the first cell centre to the last, per axis

// Adds one axis of the least and greatest squared distances between a
// palette value and the centres first .. first + 24: the least is to the
// nearer end of the span, or nothing inside it; the greatest is to the
// farther end. Branch-free so that the loop over the palette vectorises.
inline void boundAxis(int value, int first, int32_t& least, int32_t& greatest) {
    const int t = value - first;
    const int u = t - kBlockSpan;
    const int outside = std::max(std::max(-t, u), 0);
    least += outside * outside;
    greatest += std::max(t * t, u * u);
}

}  // namespace

void kernels_detail::boundEntriesPlain(PaletteChannels p, int entries, int red0, int green0, int blue0, int32_t* least,
                                       int32_t* greatest) {
    for (int k = 0; k < entries; ++k) {
        int32_t lo = 0, hi = 0;
        boundAxis(p.red[k], red0, lo, hi);
        boundAxis(p.green[k], green0, lo, hi);
        boundAxis(p.blue[k], blue0, lo, hi);
        least[k] = lo;
        greatest[k] = hi;
    }
}

void kernels_detail::searchCandidatesPlain(PaletteChannels p, const uint8_t* candidates, int count, int red0,
                                           int green0, int blue0, int32_t* bestDistance, int32_t* best) {
    std::fill(bestDistance, bestDistance + 64, std::numeric_limits<int32_t>::max());
    std::fill(best, best + 64, 0);
    for (int c = 0; c < count; ++c) {
        const int k = candidates[c];
        std::array<int32_t, 4> red2, green2, blue2;
        for (int n = 0; n < 4; ++n) {
            const int dr = p.red[k] - (red0 + 8 * n);
            const int dg = p.green[k] - (green0 + 8 * n);
            const int db = p.blue[k] - (blue0 + 8 * n);
            red2[static_cast<size_t>(n)] = dr * dr;
            green2[static_cast<size_t>(n)] = dg * dg;
            blue2[static_cast<size_t>(n)] = db * db;
        }
        for (size_t i = 0; i < 4; ++i) {
            for (size_t j = 0; j < 4; ++j) {
                const int32_t redGreen = red2[i] + green2[j];
                int32_t* distance = bestDistance + 16 * i + 4 * j;
                int32_t* index = best + 16 * i + 4 * j;
                for (size_t l = 0; l < 4; ++l) {
                    const int32_t d = redGreen + blue2[l];
                    const bool nearer = d < distance[l];
                    distance[l] = nearer ? d : distance[l];
                    index[l] = nearer ? k : index[l];
                }
            }
        }
    }
}

#if defined(__SSE2__)
// boundAxis for eight entries at a time, in 16-bit lanes: the differences
// stay within 16 bits and their squares are summed in 32 bits by the pairwise
// multiply-add, red with green and blue alone.

void kernels_detail::boundEntriesSse2(PaletteChannels p, int entries, int red0, int green0, int blue0, int32_t* least,
                                      int32_t* greatest) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i span = _mm_set1_epi16(kBlockSpan);
    auto axis = [&](const uint8_t* values, int first, __m128i& outside, __m128i& farthest) {
        __m128i v;
        std::memcpy(&v, values, 8);  // the low eight bytes
        const __m128i t = _mm_sub_epi16(_mm_unpacklo_epi8(v, zero), _mm_set1_epi16(static_cast<int16_t>(first)));
        const __m128i u = _mm_sub_epi16(t, span);
        const __m128i minusT = _mm_sub_epi16(zero, t);
        const __m128i minusU = _mm_sub_epi16(zero, u);
        outside = _mm_max_epi16(_mm_max_epi16(minusT, u), zero);
        farthest = _mm_max_epi16(_mm_max_epi16(t, minusT), _mm_max_epi16(u, minusU));
    };
    for (int k = 0; k < entries; k += 8) {
        __m128i outR, farR, outG, farG, outB, farB;
        axis(p.red + k, red0, outR, farR);
        axis(p.green + k, green0, outG, farG);
        axis(p.blue + k, blue0, outB, farB);
        const __m128i lo0 = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(outR, outG), _mm_unpacklo_epi16(outR, outG)),
                                          _mm_madd_epi16(_mm_unpacklo_epi16(outB, zero), _mm_unpacklo_epi16(outB, zero)));
        const __m128i lo1 = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(outR, outG), _mm_unpackhi_epi16(outR, outG)),
                                          _mm_madd_epi16(_mm_unpackhi_epi16(outB, zero), _mm_unpackhi_epi16(outB, zero)));
        const __m128i hi0 = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(farR, farG), _mm_unpacklo_epi16(farR, farG)),
                                          _mm_madd_epi16(_mm_unpacklo_epi16(farB, zero), _mm_unpacklo_epi16(farB, zero)));
        const __m128i hi1 = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(farR, farG), _mm_unpackhi_epi16(farR, farG)),
                                          _mm_madd_epi16(_mm_unpackhi_epi16(farB, zero), _mm_unpackhi_epi16(farB, zero)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(least + k), lo0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(least + k + 4), lo1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(greatest + k), hi0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(greatest + k + 4), hi1);
    }
}

// The candidate loop four cells at a time: the lanes are the four blue
// steps of one red and green pair. Same comparisons, same order, same
// results as the plain loop.
void kernels_detail::searchCandidatesSse2(PaletteChannels p, const uint8_t* candidates, int count, int red0,
                                          int green0, int blue0, int32_t* bestDistance, int32_t* best) {
    __m128i distance[16], index[16];
    for (int n = 0; n < 16; ++n) {
        distance[n] = _mm_set1_epi32(std::numeric_limits<int32_t>::max());
        index[n] = _mm_setzero_si128();
    }
    const __m128i steps = _mm_setr_epi32(0, 8, 16, 24);
    for (int c = 0; c < count; ++c) {
        const int k = candidates[c];
        const __m128i dr = _mm_sub_epi32(_mm_set1_epi32(p.red[k] - red0), steps);
        const __m128i dg = _mm_sub_epi32(_mm_set1_epi32(p.green[k] - green0), steps);
        const __m128i db = _mm_sub_epi32(_mm_set1_epi32(p.blue[k] - blue0), steps);
        // The differences lie within 16 bits signed: with the upper halves
        // cleared, the pairwise multiply-add squares them exactly.
        const __m128i low = _mm_set1_epi32(0xFFFF);
        const __m128i drLow = _mm_and_si128(dr, low), dgLow = _mm_and_si128(dg, low), dbLow = _mm_and_si128(db, low);
        const __m128i red2 = _mm_madd_epi16(drLow, drLow);
        const __m128i green2 = _mm_madd_epi16(dgLow, dgLow);
        const __m128i blue2 = _mm_madd_epi16(dbLow, dbLow);
        alignas(16) int32_t r2[4], g2[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(r2), red2);
        _mm_store_si128(reinterpret_cast<__m128i*>(g2), green2);
        const __m128i kk = _mm_set1_epi32(k);
        for (int i = 0; i < 4; ++i) {
            const __m128i redBlue = _mm_add_epi32(blue2, _mm_set1_epi32(r2[i]));
            for (int j = 0; j < 4; ++j) {
                const int n = 4 * i + j;
                const __m128i d = _mm_add_epi32(redBlue, _mm_set1_epi32(g2[j]));
                const __m128i nearer = _mm_cmplt_epi32(d, distance[n]);
                distance[n] = _mm_or_si128(_mm_and_si128(nearer, d), _mm_andnot_si128(nearer, distance[n]));
                index[n] = _mm_or_si128(_mm_and_si128(nearer, kk), _mm_andnot_si128(nearer, index[n]));
            }
        }
    }
    for (int n = 0; n < 16; ++n) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bestDistance + 4 * n), distance[n]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(best + 4 * n), index[n]);
    }
}

// The same with eight lanes: two green steps of four blue steps each.
[[gnu::target("avx2")]] void kernels_detail::searchCandidatesAvx2(PaletteChannels p, const uint8_t* candidates, int count,
                                                                  int red0, int green0, int blue0,
                                                                  int32_t* bestDistance, int32_t* best) {
    __m256i distance[8], index[8];
    for (int n = 0; n < 8; ++n) {
        distance[n] = _mm256_set1_epi32(std::numeric_limits<int32_t>::max());
        index[n] = _mm256_setzero_si256();
    }
    const __m128i steps = _mm_setr_epi32(0, 8, 16, 24);
    for (int c = 0; c < count; ++c) {
        const int k = candidates[c];
        const __m128i dr = _mm_sub_epi32(_mm_set1_epi32(p.red[k] - red0), steps);
        const __m128i dg = _mm_sub_epi32(_mm_set1_epi32(p.green[k] - green0), steps);
        const __m128i db = _mm_sub_epi32(_mm_set1_epi32(p.blue[k] - blue0), steps);
        const __m128i red2 = _mm_mullo_epi32(dr, dr);
        const __m128i green2 = _mm_mullo_epi32(dg, dg);
        const __m128i blue2 = _mm_mullo_epi32(db, db);
        const __m256i lower = _mm256_set_m128i(_mm_add_epi32(blue2, _mm_shuffle_epi32(green2, 0x55)),
                                               _mm_add_epi32(blue2, _mm_shuffle_epi32(green2, 0x00)));
        const __m256i upper = _mm256_set_m128i(_mm_add_epi32(blue2, _mm_shuffle_epi32(green2, 0xFF)),
                                               _mm_add_epi32(blue2, _mm_shuffle_epi32(green2, 0xAA)));
        alignas(16) int32_t r2[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(r2), red2);
        const __m256i kk = _mm256_set1_epi32(k);
        for (int i = 0; i < 4; ++i) {
            const __m256i red = _mm256_set1_epi32(r2[i]);
            for (int m = 0; m < 2; ++m) {
                const int n = 2 * i + m;
                const __m256i d = _mm256_add_epi32(m == 0 ? lower : upper, red);
                const __m256i nearer = _mm256_cmpgt_epi32(distance[n], d);
                distance[n] = _mm256_min_epi32(distance[n], d);
                index[n] = _mm256_blendv_epi8(index[n], kk, nearer);
            }
        }
    }
    for (int n = 0; n < 8; ++n) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(bestDistance + 8 * n), distance[n]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(best + 8 * n), index[n]);
    }
}
#endif

}  // namespace zurozuv
