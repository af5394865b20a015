// The output sink of a crop: a 1000-byte buffer emptied into a file or onto
// the end of a memory block that grows 4096 bytes at a time. The buffer is
// never cleared after a flush; the bit writer clears each byte it starts.
#include <cstring>

#include "stream/stream.h"

namespace zurozuv {

inline constexpr uint32_t kGrowStep = 4096;

int allocOutputBuffer(DecodeContext* ctx) {
    ctx->outBufHandle = LocalAlloc(kLmemZeroInit, kChunkSize);
    if (ctx->outBufHandle == nullptr) {
        reportError(ctx, ErrorCode::outOfMemory);
        return -1;
    }
    ctx->outBuf = static_cast<uint8_t*>(ctx->outBufHandle);
    return 0;
}

void startOutput(DecodeContext* ctx) {
    ctx->outBitMask = 128;
    ctx->outPos = ctx->outBuf;
    ctx->outEnd = ctx->outBuf + kChunkSize;
}

static int32_t appendToBlock(DecodeContext* ctx, uint32_t n) {
    ctx->outSize += n;
    if (ctx->outSize > ctx->outCapacity) {
        // One step always suffices: n is at most one buffer.
        ctx->outCapacity += kGrowStep;
        ZHANDLE grown = GlobalReAlloc(ctx->outMem, ctx->outCapacity, ZGMEM_MOVEABLE);
        if (grown == 0) {
            // The old block stays valid and the crop is failing; the counts
            // move on as if it had grown, so later flushes behave as they
            // always have, but nothing is ever stored past the block's end.
            reportError(ctx, ErrorCode::outOfMemory);
            return -1;
        }
        ctx->outMem = grown;
    }
    if (n != 0 && ctx->outSize <= GlobalSize(ctx->outMem)) {
        auto* block = static_cast<uint8_t*>(GlobalLock(ctx->outMem));
        std::memcpy(block + (ctx->outSize - n), ctx->outBuf, n);
        GlobalUnlock(ctx->outMem);
    }
    return static_cast<int32_t>(n);
}

int writeOutput(DecodeContext* ctx, uint32_t n) {
    int32_t count = ctx->outFile != 0 ? _lwrite(ctx->outFile, ctx->outBuf, static_cast<uint16_t>(n))
                                      : appendToBlock(ctx, n);
    if (count != static_cast<int32_t>(n)) {
        reportError(ctx, ErrorCode::unexpectedEof, 0, 0, nullptr, MessageVariant::cantWrite);
        return -1;
    }
    return 0;
}

int flushOutput(DecodeContext* ctx) {
    ctx->outPos = ctx->outBuf;
    return writeOutput(ctx, kChunkSize);
}

void putByte(DecodeContext* ctx, uint8_t value) {
    *ctx->outPos++ = value;
    if (ctx->outPos == ctx->outEnd) flushOutput(ctx);
}

void putWord(DecodeContext* ctx, uint16_t value) {
    putByte(ctx, static_cast<uint8_t>(value >> 8));
    putByte(ctx, static_cast<uint8_t>(value));
}

int finishOutput(DecodeContext* ctx) { return writeOutput(ctx, static_cast<uint32_t>(ctx->outPos - ctx->outBuf)); }

void closeBits(DecodeContext* ctx) {
    if (ctx->outBitMask == 128) return;
    uint8_t t = *ctx->outPos;
    if (++ctx->outPos == ctx->outEnd) flushOutput(ctx);
    if (t == 0xFF) putByte(ctx, 0x00);
    ctx->outBitMask = 128;
}

}  // namespace zurozuv
