// Handing the input back after a scan decoded ahead (see chunks_ahead.h).
#include "ahead/chunks_ahead.h"

namespace zurozuv {

namespace {

// With firstReplayed at 3, index 0 writes chunk 3 and index 1 chunk 4. The count returned is below
// kChunkSize only for a short last chunk.
uint32_t remakeReplayed(const ChunkReplay* replay, uint32_t index, uint8_t* out) {
    // The replay is the first member of its ChunksAhead.
    const auto* ahead = reinterpret_cast<const ChunksAhead*>(replay);
    const uint32_t k = ahead->firstReplayed + index;
    ahead->remake(ahead, k, out);
    return chunkBytes(*ahead, k);
}

void releaseReplayed(ChunkReplay* replay) {
    auto* ahead = reinterpret_cast<ChunksAhead*>(replay);
    ahead->release(ahead);
}

}  // namespace

void placeReader(ChunksAhead* ahead, DecodeContext* ctx, uint64_t at, bool onStuffedFF, uint8_t mask) {
    const auto k = static_cast<uint32_t>(at / kChunkSize);
    // Chunk 0 is still in the buffer, and remake only takes chunks from 1 up.
    if (k != 0) {
        const uint32_t length = chunkBytes(*ahead, k);
        ahead->remake(ahead, k, ctx->inBuf);
        ctx->inEnd = ctx->inBuf + length;
        ctx->inLastChunk = length != kChunkSize;
    }
    ctx->inPos = ctx->inBuf + (at - uint64_t{k} * kChunkSize);
    if (onStuffedFF) *ctx->inPos = 0xFF;
    ctx->bitMask = mask;
    ctx->inSafeEnd = nullptr;
    // With 4 chunks read and k at 2, chunks 3 and 4 are left to deliver, so the count is 2 and
    // firstReplayed 3.
    if (k < ahead->chunks) {
        ahead->replay = {ahead->chunks - k, 0, remakeReplayed, releaseReplayed};
        ahead->firstReplayed = k + 1;
        ctx->inReplay = &ahead->replay;
    } else {
        // This frees ahead itself, so nothing may touch it afterwards.
        ahead->release(ahead);
    }
}

}  // namespace zurozuv
