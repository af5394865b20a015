// The chunks a parallel scan decode reads ahead of the decoder, and how the
// input is handed back to it afterwards.
//
// A way that decodes ahead reads the rest of the scan through the input's
// own reads (so a read that fails, or data that end, show where the decoder
// would meet them), keeps what it needs to make each chunk again, and, once
// it stops, puts the reader where the byte-by-byte reader would stand: the
// chunk holding that byte goes into the input buffer, and the chunks read
// beyond it are delivered again before the source is read on. How a way
// keeps its chunks (raw, or made again from its unstuffed copy) is its own.
#pragma once

#include <cstdint>

#include "core/context.h"
#include "stream/stream.h"

namespace zurozuv {

// Chunk 0 is the one in the input buffer when the scan starts; chunk k
// starts at raw offset k * kChunkSize, counted from chunk 0's first byte.
// The owner embeds this and fills in owner, remake and release.
struct ChunksAhead {
    ChunkReplay replay;       // what the input's getters take, once handed back
    uint32_t chunks;          // chunks read ahead (chunk 0 not counted)
    uint32_t lastChunkBytes;  // of chunk `chunks`
    uint32_t firstOffset;     // the reader's byte in chunk 0
    uint32_t firstReplayed;   // the first chunk delivered again
    void* owner;
    // Writes chunk k (1 .. chunks) as it was read to out.
    void (*remake)(const ChunksAhead* ahead, uint32_t k, uint8_t* out);
    // Frees the owner, this included.
    void (*release)(ChunksAhead* ahead);
};

inline uint32_t chunkBytes(const ChunksAhead& ahead, uint32_t k) {
    return k == ahead.chunks ? ahead.lastChunkBytes : kChunkSize;
}

// Notes the reader's byte in chunk 0 as the read ahead starts.
inline void startChunksAhead(ChunksAhead& ahead, const DecodeContext* ctx) {
    ahead.firstOffset = static_cast<uint32_t>(ctx->inPos - ctx->inBuf);
}

// Reads the next chunk from the source into `into` (kChunkSize bytes of
// room); the bytes delivered, fewer than kChunkSize at the end of the input.
inline uint32_t readChunkAhead(ChunksAhead& ahead, DecodeContext* ctx, uint8_t* into) {
    const uint32_t count = readChunk(ctx, into);
    ahead.chunks += 1;
    ahead.lastChunkBytes = count;
    return count;
}

// Puts the input where the reader stands at raw offset `at` with `mask` its
// next bit; onStuffedFF: `at` is the zero of a stuffed 0xFF, which the
// reader takes from the zero's place. The chunks read beyond are delivered
// again: the context then owns the owner, released once they are; otherwise
// it is released here.
void placeReader(ChunksAhead* ahead, DecodeContext* ctx, uint64_t at, bool onStuffedFF, uint8_t mask);

}  // namespace zurozuv
