// The colour conversion of whole blocks (output/colour_output.cpp), where
// the processor has AVX2. It computes what storeBgr computes, sample for
// sample and for every 16-bit input: the channels are summed in 32 bits and
// limited by saturating packs, which limit exactly as limitChannel does.
#include <array>
#include <cstddef>
#include <cstdint>

#include "kernels/forms.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace zurozuv {

#if defined(__SSE2__)

namespace {

#define ZUROZUV_AVX2_INLINE [[gnu::always_inline, gnu::target("avx2")]] inline

using V = __m128i;
using W = __m256i;

// The shuffles that interleave sixteen blue, green and red bytes into 48
// bytes of triples: output vector o, channel c.
struct InterleaveMasks {
    std::array<std::array<std::array<uint8_t, 16>, 3>, 3> m;
};

constexpr InterleaveMasks makeMasks() {
    InterleaveMasks t{};
    for (int o = 0; o < 3; ++o)
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 16; ++i) {
                const int byte = 16 * o + i;
                t.m[o][c][i] = static_cast<uint8_t>(byte % 3 == c ? byte / 3 : 0x80);
            }
    return t;
}

alignas(16) constexpr InterleaveMasks kMasks = makeMasks();

ZUROZUV_AVX2_INLINE V mask(int o, int c) { return _mm_load_si128(reinterpret_cast<const V*>(kMasks.m[o][c].data())); }

// The chroma terms of eight chroma samples in 32-bit lanes, in the order of
// the samples: (113 cb) >> 6, (-21 cb - 46 cr) >> 6, (90 cr) >> 6.
struct Terms {
    W blue, green, red;
};

ZUROZUV_AVX2_INLINE Terms termsOf(W pairs) {
    const W kBlue = _mm256_set1_epi32(113);
    const W kGreen = _mm256_set1_epi32(static_cast<int32_t>(0xFFD2FFEBu));  // (-21, -46)
    const W kRed = _mm256_set1_epi32(90 << 16);
    return {_mm256_srai_epi32(_mm256_madd_epi16(pairs, kBlue), 6), _mm256_srai_epi32(_mm256_madd_epi16(pairs, kGreen), 6),
            _mm256_srai_epi32(_mm256_madd_epi16(pairs, kRed), 6)};
}

// The (cb, cr) pairs of eight samples, in 32-bit lanes in sample order.
ZUROZUV_AVX2_INLINE W pairsOf(V cb, V cr) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi16(cb, cr)), _mm_unpackhi_epi16(cb, cr), 1);
}

// One channel of sixteen pixels: levels (y + 128) in lo (pixels 0..3, 8..11)
// and hi (pixels 4..7, 12..15), with their terms in the same lanes; the
// packs limit the sums and put the pixels in order.
ZUROZUV_AVX2_INLINE W channel(W levelLo, W levelHi, W termLo, W termHi) {
    return _mm256_packs_epi32(_mm256_add_epi32(levelLo, termLo), _mm256_add_epi32(levelHi, termHi));
}

// Sixteen pixels' channels (16-bit, in order) into 48 bytes of triples: the
// first 24 at first, the rest at second.
ZUROZUV_AVX2_INLINE void storeTriples(W blue, W green, W red, uint8_t* first, uint8_t* second) {
    // Bytes: (b0-7 g0-7 | b8-15 g8-15) and (r0-7 r0-7 | r8-15 r8-15), then
    // into order by quad words.
    const W bg = _mm256_permute4x64_epi64(_mm256_packus_epi16(blue, green), _MM_SHUFFLE(3, 1, 2, 0));
    const W rr = _mm256_permute4x64_epi64(_mm256_packus_epi16(red, red), _MM_SHUFFLE(3, 1, 2, 0));
    const V b = _mm256_castsi256_si128(bg);
    const V g = _mm256_extracti128_si256(bg, 1);
    const V r = _mm256_castsi256_si128(rr);
    V out[3];
    for (int o = 0; o < 3; ++o) {
        out[o] = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(b, mask(o, 0)), _mm_shuffle_epi8(g, mask(o, 1))),
                              _mm_shuffle_epi8(r, mask(o, 2)));
    }
    _mm_storeu_si128(reinterpret_cast<V*>(first), out[0]);
    _mm_storel_epi64(reinterpret_cast<V*>(first + 16), out[1]);
    _mm_storel_epi64(reinterpret_cast<V*>(second), _mm_unpackhi_epi64(out[1], out[1]));
    _mm_storeu_si128(reinterpret_cast<V*>(second + 8), out[2]);
}

ZUROZUV_AVX2_INLINE V loadRow(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }

// Levels y + 128 of sixteen samples, eight from a and eight from b: lo takes
// a[0..3], b[0..3], hi a[4..7], b[4..7].
ZUROZUV_AVX2_INLINE void levelsOf(V a, V b, W& lo, W& hi) {
    const W bias = _mm256_set1_epi32(128);
    lo = _mm256_add_epi32(_mm256_cvtepi16_epi32(_mm_unpacklo_epi64(a, b)), bias);
    hi = _mm256_add_epi32(_mm256_cvtepi16_epi32(_mm_unpackhi_epi64(a, b)), bias);
}

}  // namespace

[[gnu::target("avx2")]] void kernels_detail::convertPairAvx2(const int16_t* left, const int16_t* right,
                                                             const int16_t* cb, const int16_t* cr, bool chromaPerTwoRows,
                                                             uint8_t* const* leftRows, uint8_t* const* rightRows) {
    // Pixel p takes chroma sample p >> 1: lo holds pixels 0..3 and 8..11,
    // hi pixels 4..7 and 12..15.
    const W replicateLo = _mm256_setr_epi32(0, 0, 1, 1, 4, 4, 5, 5);
    const W replicateHi = _mm256_setr_epi32(2, 2, 3, 3, 6, 6, 7, 7);
    Terms lo{}, hi{};
    for (int i = 0; i < 8; ++i) {
        if (!chromaPerTwoRows || (i & 1) == 0) {
            const int c = 8 * (chromaPerTwoRows ? i >> 1 : i);
            const Terms t = termsOf(pairsOf(loadRow(cb + c), loadRow(cr + c)));
            lo = {_mm256_permutevar8x32_epi32(t.blue, replicateLo), _mm256_permutevar8x32_epi32(t.green, replicateLo),
                  _mm256_permutevar8x32_epi32(t.red, replicateLo)};
            hi = {_mm256_permutevar8x32_epi32(t.blue, replicateHi), _mm256_permutevar8x32_epi32(t.green, replicateHi),
                  _mm256_permutevar8x32_epi32(t.red, replicateHi)};
        }
        W levelLo, levelHi;
        levelsOf(loadRow(left + 8 * i), loadRow(right + 8 * i), levelLo, levelHi);
        storeTriples(channel(levelLo, levelHi, lo.blue, hi.blue), channel(levelLo, levelHi, lo.green, hi.green),
                     channel(levelLo, levelHi, lo.red, hi.red), leftRows[i], rightRows[i]);
    }
}

[[gnu::target("avx2")]] void kernels_detail::convertSingleAvx2(const int16_t* luma, const int16_t* cb,
                                                               const int16_t* cr, uint8_t* const* rows) {
    // Two rows at once: row i in pixels 0..7, row i + 1 in 8..15.
    for (int i = 0; i < 8; i += 2) {
        const V cb0 = loadRow(cb + 8 * i), cb1 = loadRow(cb + 8 * i + 8);
        const V cr0 = loadRow(cr + 8 * i), cr1 = loadRow(cr + 8 * i + 8);
        const Terms lo = termsOf(pairsOf(_mm_unpacklo_epi64(cb0, cb1), _mm_unpacklo_epi64(cr0, cr1)));
        const Terms hi = termsOf(pairsOf(_mm_unpackhi_epi64(cb0, cb1), _mm_unpackhi_epi64(cr0, cr1)));
        W levelLo, levelHi;
        levelsOf(loadRow(luma + 8 * i), loadRow(luma + 8 * i + 8), levelLo, levelHi);
        storeTriples(channel(levelLo, levelHi, lo.blue, hi.blue), channel(levelLo, levelHi, lo.green, hi.green),
                     channel(levelLo, levelHi, lo.red, hi.red), rows[i], rows[i + 1]);
    }
}

[[gnu::target("avx2")]] void kernels_detail::convertHalfPairAvx2(const int16_t* left, const int16_t* right,
                                                                 const int16_t* cbUpper, const int16_t* crUpper,
                                                                 const int16_t* cbLower, const int16_t* crLower,
                                                                 uint8_t* const* targets) {
    // Pixels 0..7 are the upper row (left 0..3, right 0..3), 8..15 the lower
    // one. The chroma lanes 0..3 are the upper row's samples 0..3, lanes 4..7
    // the lower row's; pixel p of a row takes sample p >> 1.
    const W replicateLo = _mm256_setr_epi32(0, 0, 1, 1, 4, 4, 5, 5);
    const W replicateHi = _mm256_setr_epi32(2, 2, 3, 3, 6, 6, 7, 7);
    const Terms t = termsOf(pairsOf(_mm_unpacklo_epi64(loadRow(cbUpper), loadRow(cbLower)),
                                    _mm_unpacklo_epi64(loadRow(crUpper), loadRow(crLower))));
    const W bias = _mm256_set1_epi32(128);
    const W levelLo = _mm256_add_epi32(_mm256_cvtepi16_epi32(_mm_unpacklo_epi64(loadRow(left), loadRow(left + 8))), bias);
    const W levelHi =
        _mm256_add_epi32(_mm256_cvtepi16_epi32(_mm_unpacklo_epi64(loadRow(right), loadRow(right + 8))), bias);
    // lo holds pixels 0..3 (left, upper) and 8..11 (left, lower), hi the right
    // block's: the packs put them in the order left upper, right upper, left
    // lower, right lower.
    alignas(16) uint8_t bytes[48];
    storeTriples(channel(levelLo, levelHi, _mm256_permutevar8x32_epi32(t.blue, replicateLo),
                         _mm256_permutevar8x32_epi32(t.blue, replicateHi)),
                 channel(levelLo, levelHi, _mm256_permutevar8x32_epi32(t.green, replicateLo),
                         _mm256_permutevar8x32_epi32(t.green, replicateHi)),
                 channel(levelLo, levelHi, _mm256_permutevar8x32_epi32(t.red, replicateLo),
                         _mm256_permutevar8x32_epi32(t.red, replicateHi)),
                 bytes, bytes + 24);
    for (int q = 0; q < 4; ++q) __builtin_memcpy(targets[q], bytes + 12 * q, 12);
}

[[gnu::target("avx2")]] void kernels_detail::convertQuarterSquareAvx2(const int16_t* const* luma, const int16_t* cb,
                                                                      const int16_t* cr, uint8_t* const* rows) {
    // Output row 2 * h + j (h: upper or lower blocks, j: their row) holds
    // pixels 4 * (2h + j) .. + 3: two from the left block, two from the
    // right. lo takes rows 0 and 2 (j = 0), hi rows 1 and 3 (j = 1).
    auto word = [](const int16_t* p) {
        int32_t w;
        __builtin_memcpy(&w, p, 4);
        return w;
    };
    const V lumaLo = _mm_setr_epi32(word(luma[0]), word(luma[1]), word(luma[2]), word(luma[3]));
    const V lumaHi = _mm_setr_epi32(word(luma[0] + 8), word(luma[1] + 8), word(luma[2] + 8), word(luma[3] + 8));
    const W bias = _mm256_set1_epi32(128);
    const W levelLo = _mm256_add_epi32(_mm256_cvtepi16_epi32(lumaLo), bias);
    const W levelHi = _mm256_add_epi32(_mm256_cvtepi16_epi32(lumaHi), bias);
    // Chroma samples 0, 1 serve the upper blocks, 8, 9 the lower ones; each
    // covers a 2 x 2 square.
    const V cbs = _mm_setr_epi32(word(cb), word(cb + 8), 0, 0);
    const V crs = _mm_setr_epi32(word(cr), word(cr + 8), 0, 0);
    const Terms t = termsOf(pairsOf(cbs, crs));
    const W replicate = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const W blue = _mm256_permutevar8x32_epi32(t.blue, replicate);
    const W green = _mm256_permutevar8x32_epi32(t.green, replicate);
    const W red = _mm256_permutevar8x32_epi32(t.red, replicate);
    alignas(16) uint8_t bytes[48];
    storeTriples(channel(levelLo, levelHi, blue, blue), channel(levelLo, levelHi, green, green),
                 channel(levelLo, levelHi, red, red), bytes, bytes + 24);
    for (int r = 0; r < 4; ++r) __builtin_memcpy(rows[r], bytes + 12 * r, 12);
}

[[gnu::target("avx2")]] void kernels_detail::convertHalfSingleAvx2(const int16_t* luma, const int16_t* cb,
                                                                   const int16_t* cr, uint8_t* const* rows) {
    // lo takes rows 0 and 2, hi rows 1 and 3: the packs put them in order.
    auto upperFour = [](const int16_t* p, int a, int b) __attribute__((always_inline, target("avx2"))) {
        return _mm_unpacklo_epi64(loadRow(p + 8 * a), loadRow(p + 8 * b));
    };
    const W bias = _mm256_set1_epi32(128);
    const W levelLo = _mm256_add_epi32(_mm256_cvtepi16_epi32(upperFour(luma, 0, 2)), bias);
    const W levelHi = _mm256_add_epi32(_mm256_cvtepi16_epi32(upperFour(luma, 1, 3)), bias);
    const Terms lo = termsOf(pairsOf(upperFour(cb, 0, 2), upperFour(cr, 0, 2)));
    const Terms hi = termsOf(pairsOf(upperFour(cb, 1, 3), upperFour(cr, 1, 3)));
    alignas(16) uint8_t bytes[48];
    storeTriples(channel(levelLo, levelHi, lo.blue, hi.blue), channel(levelLo, levelHi, lo.green, hi.green),
                 channel(levelLo, levelHi, lo.red, hi.red), bytes, bytes + 24);
    for (int r = 0; r < 4; ++r) __builtin_memcpy(rows[r], bytes + 12 * r, 12);
}

#undef ZUROZUV_AVX2_INLINE

#endif

}  // namespace zurozuv
