// The band of a bitmap written through. A bitmap placed in an output file
// costs the system a fault for every page the decode writes, on top of the
// file's own pages; rows handed over from a small band that stays in the
// cache cost only the copy into the file. Only the calling thread's grey
// run makes its rows here, MCU row after MCU row from the top of the
// picture (the highest bitmap row) down.
#include <algorithm>

#include "output/output.h"
#include "platform/platform.h"

namespace zurozuv {

namespace {

// Enough rows to hand over 64 KB at a time, and at least one MCU row.
constexpr uint32_t kBandBytes = 64u << 10;

void handOver(DecodeContext* ctx) {
    if (ctx->bandTop < ctx->bandLow) return;
    const auto rows = static_cast<uint32_t>(ctx->bandTop - ctx->bandLow + 1);
    platform::writeThrough(ctx->hBitmap, kDibPixelOffset + static_cast<uint32_t>(ctx->bandLow) * ctx->stride8,
                           ctx->hBand, rows * ctx->stride8);
}

}  // namespace

bool openBand(DecodeContext* ctx) {
    releaseBand(ctx);
    if (!platform::writtenThrough(ctx->hBitmap)) return true;
    const uint32_t n = 8u >> ctx->scaleShift;
    const uint32_t rows = std::max<uint32_t>(n, kBandBytes / ctx->stride8 / n * n);
    // Zero-filled: the padding at the end of each row is never written and
    // must read as zeros, as the bitmap's does.
    ctx->hBand = LocalAlloc(kLmemZeroInit, rows * ctx->stride8);
    if (ctx->hBand == nullptr) return false;
    ctx->bandRows = rows;
    ctx->bandLow = 0;
    ctx->bandTop = -1;
    return true;
}

void moveBand(DecodeContext* ctx, int32_t top) {
    handOver(ctx);
    ctx->bandTop = top;
    ctx->bandLow = std::max<int32_t>(0, top - static_cast<int32_t>(ctx->bandRows) + 1);
}

void closeBand(DecodeContext* ctx) {
    if (ctx->hBand == nullptr) return;
    // A frame that ends well has had every MCU row decoded (one that ends
    // early fails, and its bitmap goes), so every row the band holds is
    // made.
    handOver(ctx);
    releaseBand(ctx);
}

void releaseBand(DecodeContext* ctx) {
    if (ctx->hBand == nullptr) return;
    LocalFree(ctx->hBand);
    ctx->hBand = nullptr;
    ctx->bandTop = -1;
}

}  // namespace zurozuv
