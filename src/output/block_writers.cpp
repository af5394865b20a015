// The grey block writer's vector form.
#include "output/block_writers.h"

#include "kernels/kernels.h"
#include "output/output.h"

namespace zurozuv {

bool greyLevelsVector(uint8_t* pixels, const int16_t* block, int32_t x, int32_t y, int n, const DecodeContext* ctx) {
    const auto levels = kernels().greyLevels;
    // Rows run upwards from y to y - n + 1, so n = 8 needs y >= 7; after false the caller's scalar
    // path does the cutting.
    if (levels == nullptr || y < n - 1 || x + n > ctx->width) return false;
    levels(block, n, pixels + output_detail::pixelOffset(y, ctx->stride8, x), ctx->stride8);
    return true;
}

}  // namespace zurozuv
