// The kernel tables, one per vector level, as constants.
#include "kernels/kernels.h"

#include "kernels/forms.h"

namespace zurozuv {

namespace kernels_detail {

namespace {

using K = Kernels;

// A null pointer marks a form this level lacks, so code using a table has to test such an entry
// before calling through it. Here mulConst is null and mulConstParts is 0 to match. The
// single-block transforms, the row counts and the two search functions are set in every table, so
// they can serve as the fallback.
constexpr K kPlain{
    .level = VectorLevel::none,
    .idct8 = idct8Plain, .idct8Pair = nullptr, .idct8Quad = nullptr,
    .idct4 = idct4Plain, .idct4Pair = nullptr, .idct4Quad = nullptr, .idct4QuadGrey = nullptr,
    .mulConst = nullptr, .mulConstParts = 0,
    .countRows16 = countRowsPlain16, .countRows32 = countRowsPlain32,
    .boundEntries = boundEntriesPlain, .searchCandidates = searchCandidatesPlain,
    .greyLevels = nullptr, .greyLevelsRow = nullptr,
    .convertPair = nullptr, .convertHalfPair = nullptr, .convertQuarterSquare = nullptr,
    .convertHalfSingle = nullptr, .convertSingle = nullptr,
};

#if defined(__SSE2__)
// mulConstParts is the number of 128-bit parts mulConst writes, each with eight 16-bit products of
// the same eight inputs: 1 here, 2 at AVX2, 4 at AVX-512. An output buffer therefore needs 8 *
// mulConstParts values, 32 at the widest, and the two fields must change together.
constexpr K kSse2{
    .level = VectorLevel::sse2,
    .idct8 = idct8Sse2, .idct8Pair = nullptr, .idct8Quad = nullptr,
    .idct4 = idct4Sse2, .idct4Pair = nullptr, .idct4Quad = nullptr, .idct4QuadGrey = nullptr,
    .mulConst = mulConstSse2, .mulConstParts = 1,
    .countRows16 = countRowsPlain16, .countRows32 = countRowsPlain32,
    .boundEntries = boundEntriesSse2, .searchCandidates = searchCandidatesSse2,
    .greyLevels = greyLevelsSse2, .greyLevelsRow = greyLevelsRowSse2,
    .convertPair = nullptr, .convertHalfPair = nullptr, .convertQuarterSquare = nullptr,
    .convertHalfSingle = nullptr, .convertSingle = nullptr,
};

// The single-block AVX2 transform is quicker than the SSE2 one; the half
// size has no single-block AVX2 form.
constexpr K kAvx2{
    .level = VectorLevel::avx2,
    .idct8 = idct8SingleAvx2, .idct8Pair = idct8PairAvx2, .idct8Quad = nullptr,
    .idct4 = idct4Sse2, .idct4Pair = idct4PairAvx2, .idct4Quad = nullptr, .idct4QuadGrey = nullptr,
    .mulConst = mulConstAvx2, .mulConstParts = 2,
    .countRows16 = countRowsAvx2_16, .countRows32 = countRowsAvx2_32,
    .boundEntries = boundEntriesSse2, .searchCandidates = searchCandidatesAvx2,
    .greyLevels = greyLevelsSse2, .greyLevelsRow = greyLevelsRowSse2,
    .convertPair = convertPairAvx2, .convertHalfPair = convertHalfPairAvx2,
    .convertQuarterSquare = convertQuarterSquareAvx2, .convertHalfSingle = convertHalfSingleAvx2,
    .convertSingle = convertSingleAvx2,
};

// AVX-512 adds the four-block transforms; the rest runs as at AVX2.
constexpr K kAvx512{
    .level = VectorLevel::avx512,
    .idct8 = idct8SingleAvx2, .idct8Pair = idct8PairAvx2, .idct8Quad = idct8QuadAvx512,
    .idct4 = idct4Sse2, .idct4Pair = idct4PairAvx2, .idct4Quad = idct4QuadAvx512,
    .idct4QuadGrey = idct4QuadGreyAvx512,
    .mulConst = mulConstAvx512, .mulConstParts = 4,
    .countRows16 = countRowsAvx2_16, .countRows32 = countRowsAvx2_32,
    .boundEntries = boundEntriesSse2, .searchCandidates = searchCandidatesAvx2,
    .greyLevels = greyLevelsSse2, .greyLevelsRow = greyLevelsRowSse2,
    .convertPair = convertPairAvx2, .convertHalfPair = convertHalfPairAvx2,
    .convertQuarterSquare = convertQuarterSquareAvx2, .convertHalfSingle = convertHalfSingleAvx2,
    .convertSingle = convertSingleAvx2,
};
#else
// The vector forms are defined only under __SSE2__, so naming them here would not link. The copies
// take over the level field too: tables[3].level is then VectorLevel::none, not avx512.
constexpr K kSse2 = kPlain;
constexpr K kAvx2 = kPlain;
constexpr K kAvx512 = kPlain;
#endif

}  // namespace

// Position follows rising vector level, 0 for portable to 3 for AVX-512, and must stay so for
// lookup by index. Nothing here tests the processor: whoever picks an entry must know the host can
// run it. constinit has the pointers in place before any dynamic initialiser runs.
alignas(64) constinit const std::array<Kernels, 4> tables{kPlain, kSse2, kAvx2, kAvx512};

}  // namespace kernels_detail

}  // namespace zurozuv
