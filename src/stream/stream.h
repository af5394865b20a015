// Byte streams: the buffered input with its getters and marker scanner, and
// the output sink of a crop.
#pragma once

#include <cstdint>

#include "core/context.h"

namespace zurozuv {

inline constexpr uint32_t kChunkSize = 1000;
inline constexpr uint32_t kInputPadding = 8;

// Input source.
int allocInputBuffer(DecodeContext* ctx);
void startInput(DecodeContext* ctx);
void refillInput(DecodeContext* ctx);
int nextChunk(DecodeContext* ctx);
uint8_t getByte(DecodeContext* ctx);
uint16_t getWord(DecodeContext* ctx);
void getNibbles(DecodeContext* ctx, uint8_t* high, uint8_t* low);
uint8_t nextMarker(DecodeContext* ctx);

// Output sink.
int allocOutputBuffer(DecodeContext* ctx);
void startOutput(DecodeContext* ctx);
void putByte(DecodeContext* ctx, uint8_t value);
void putWord(DecodeContext* ctx, uint16_t value);
int flushOutput(DecodeContext* ctx);
int writeOutput(DecodeContext* ctx, uint32_t n);
int finishOutput(DecodeContext* ctx);
// Completes the byte the bit writer is filling, stuffing a zero after 0xFF.
void closeBits(DecodeContext* ctx);

}  // namespace zurozuv
