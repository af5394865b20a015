// The input source: one 1000-byte buffer filled from a file or from the
// caller's memory image. The getters refill as soon as the buffer's last
// byte is consumed, so a short last chunk reports the end of the input when
// its last byte is taken, although that byte is still delivered.

#include <algorithm>
#include <cstring>

#include "stream/stream.h"

namespace zurozuv {

int allocInputBuffer(DecodeContext* ctx) {
    // A few spare bytes let the entropy decoder load eight bytes at once near
    // the buffer's end; they are never taken as data.
    ctx->inBufHandle = LocalAlloc(kLmemZeroInit, kChunkSize + kInputPadding);
    if (ctx->inBufHandle == nullptr) {
        reportError(ctx, ErrorCode::outOfMemory);
        return -1;
    }
    ctx->inBuf = static_cast<uint8_t*>(ctx->inBufHandle);
    return 0;
}

static uint32_t readMemoryImage(DecodeContext* ctx, uint8_t* into, uint32_t count) {
    uint32_t n = std::min(count, ctx->memRemaining);
    if (n != 0) std::memcpy(into, ctx->memPtr, n);
    ctx->memPtr += n;
    ctx->memRemaining -= n;
    return n;
}

uint32_t readChunk(DecodeContext* ctx, uint8_t* into) {
    if (ctx->inFile != 0) {
        const int32_t count = _lread(ctx->inFile, into, kChunkSize);
        return count < 0 ? 0 : static_cast<uint32_t>(count);  // a failed read ends the input
    }
    return readMemoryImage(ctx, into, kChunkSize);
}

bool inputLeft(const DecodeContext* ctx, uint64_t& left) {
    if (ctx->inLastChunk) {
        left = 0;
        return true;
    }
    if (ctx->inReplay != nullptr) return false;
    if (ctx->inFile == 0) {
        left = ctx->memRemaining;
        return true;
    }
    uint64_t size = 0;
    if (!fileSize(ctx->inFile, &size)) return false;
    const uint64_t at = readOffset(ctx->inFile);
    if (size < at) return false;
    left = size - at;
    return true;
}

void freeReplay(DecodeContext* ctx) {
    ChunkReplay* replay = ctx->inReplay;
    if (replay == nullptr) return;
    ctx->inReplay = nullptr;
    replay->release(replay);
}

// The next chunk read earlier, or from the source once none is left.
static uint32_t takeChunk(DecodeContext* ctx) {
    ChunkReplay* replay = ctx->inReplay;
    if (replay == nullptr) return readChunk(ctx, ctx->inBuf);
    const uint32_t count = replay->remake(replay, replay->next++, ctx->inBuf);
    if (replay->next == replay->chunks) freeReplay(ctx);
    return count;
}

void refillInput(DecodeContext* ctx) {
    const auto count = static_cast<int32_t>(takeChunk(ctx));
    ctx->inLastChunk = false;
    if (count != static_cast<int32_t>(kChunkSize)) {
        ctx->inLastChunk = true;
        ctx->inEnd = ctx->inBuf + count;
    }
}

void startInput(DecodeContext* ctx) {
    ctx->bitMask = 128;
    ctx->inPos = ctx->inBuf;
    ctx->inEnd = ctx->inBuf + kChunkSize;
    refillInput(ctx);
}

int nextChunk(DecodeContext* ctx) {
    if (ctx->inLastChunk) {
        ctx->inExhausted = true;
        reportError(ctx, ErrorCode::unexpectedEof);
        return -1;
    }
    ctx->inPos = ctx->inBuf;
    ctx->inEnd = ctx->inBuf + kChunkSize;
    ctx->inSafeEnd = nullptr;
    refillInput(ctx);
    return 0;
}

namespace {

// One byte of input; `echo` sees each byte delivered before the buffer is
// refilled behind it, so that a copy is written before the end of the input
// is reported.
template <class Echo>
uint8_t takeByte(DecodeContext* ctx, Echo echo) {
    if (ctx->inExhausted) return 0;
    // Nothing valid left only after a refill that delivered no byte at all.
    while (ctx->inPos >= ctx->inEnd) {
        if (nextChunk(ctx) != 0) return 0;
    }
    uint8_t b = *ctx->inPos++;
    echo(b);
    if (ctx->inPos == ctx->inEnd) nextChunk(ctx);
    return b;
}

}  // namespace

uint8_t getByte(DecodeContext* ctx) {
    return takeByte(ctx, [](uint8_t) {});
}

uint16_t getWord(DecodeContext* ctx) {
    uint16_t high = getByte(ctx);
    return static_cast<uint16_t>(high << 8 | getByte(ctx));
}

uint8_t copyByte(DecodeContext* ctx) {
    return takeByte(ctx, [ctx](uint8_t b) { putByte(ctx, b); });
}

uint16_t copyWord(DecodeContext* ctx) {
    uint16_t high = copyByte(ctx);
    return static_cast<uint16_t>(high << 8 | copyByte(ctx));
}

uint8_t copyMarker(DecodeContext* ctx, uint8_t code) {
    // 0 is no marker but a failed search; the reserved C8 has no segment.
    if (code != 0 && code != 0xC8) {
        closeBits(ctx);
        putByte(ctx, 0xFF);
        putByte(ctx, code);
    }
    return code;
}

namespace {

// The marker scanner. A bounded search takes at most `bound` bytes and then
// ends as the input would end there: "Unexpected EOF" and no marker.
template <bool Bounded>
uint8_t scanMarker(DecodeContext* ctx, uint32_t bound) {
    uint32_t taken = 0;
    auto endHere = [ctx] {
        ctx->inExhausted = true;
        reportError(ctx, ErrorCode::unexpectedEof);
        return uint8_t{0};
    };
    for (;;) {
        for (;;) {
            if (Bounded && taken == bound) return endHere();
            if (ctx->inPos < ctx->inEnd) {
                ++taken;
                if (*ctx->inPos++ == 0xFF) break;
            } else if (nextChunk(ctx) != 0) {
                return 0;
            }
        }
        uint8_t code;
        for (;;) {
            if (Bounded && taken == bound) return endHere();
            if (ctx->inPos < ctx->inEnd) {
                ++taken;
                code = *ctx->inPos++;
                if (code != 0xFF) break;
            } else if (nextChunk(ctx) != 0) {
                return 0;
            }
        }
        // After EOI no refill is attempted, so input ending with FF D9 ends cleanly.
        if (Bounded && code != 0xD9 && taken == bound) return endHere();
        if (code != 0xD9 && ctx->inPos >= ctx->inEnd && nextChunk(ctx) != 0) return 0;
        if (code == 0) continue;  // a stuffed zero is no marker
        return code;
    }
}

}  // namespace

uint8_t nextMarker(DecodeContext* ctx) { return scanMarker<false>(ctx, 0); }

uint8_t firstMarker(DecodeContext* ctx) { return scanMarker<true>(ctx, kFirstMarkerBound); }

}  // namespace zurozuv
