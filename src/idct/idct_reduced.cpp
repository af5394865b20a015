// The reduced inverse DCTs for decoding at 1/2 and 1/4 size.
//
// At 1/2 size each block yields a 4x4 corner of samples, one per 2x2 group of
// pixels: the 4x4 lowest-frequency coefficients go through the same
// recursive transform as the full size, started one level lower. At 1/4 size
// the four lowest frequencies give one sample per 4x4 group of pixels, and at
// those group centres the transform reduces to sums and differences. In both
// cases the caller has already divided the coefficients by the factor the
// full transform divides by at its end, so neither shifts its results, and
// the rest of the block is left as it was.
#include "idct/idct.h"
#include "idct/multiplier_tables.h"
#include "idct/quadrant_step.h"

using idct_detail::add;
using idct_detail::mul;
using idct_detail::sub;

void idct4x4(int16_t* block) {
    int16_t p[16] = {
        idct_detail::half(block[0]),     mul<Multiplier::r>(block[1]),
        mul<Multiplier::r>(block[2]),    mul<Multiplier::r>(block[3]),
        mul<Multiplier::r>(block[8]),    block[9],
        block[10],                       block[11],
        mul<Multiplier::r>(block[16]),   block[17],
        block[18],                       block[19],
        mul<Multiplier::r>(block[24]),   block[25],
        block[26],                       block[27],
    };
    idct_detail::quadrantStep<4, 4, 8, 0>(p, block);
}

void idct2x2(int16_t* block) {
    const int16_t a = add(block[0], block[1]);
    const int16_t b = sub(block[0], block[1]);
    const int16_t c = add(block[8], block[9]);
    const int16_t d = sub(block[8], block[9]);
    block[0] = add(a, c);
    block[1] = add(b, d);
    block[8] = sub(a, c);
    block[9] = sub(b, d);
}
