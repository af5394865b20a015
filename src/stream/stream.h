// Byte streams, below every stage that reads or writes bytes: the buffered
// input with its getters and marker search (input_source.cpp), the segment
// copier with which a crop reads what it keeps, and the output sink of a
// crop (output_sink.cpp). The entropy decoder reads the same buffer through
// its own bit reader (entropy/bit_reader.h).
#pragma once

#include <cstdint>

#include "core/context.h"

namespace zurozuv {

inline constexpr uint32_t kChunkSize = 1000;
inline constexpr uint32_t kInputPadding = 8;

// The marker codes (the byte after 0xFF) that the drivers, the scans and the
// crop's writer name.
namespace marker {
inline constexpr uint8_t sof0 = 0xC0;
inline constexpr uint8_t sof2 = 0xC2;
inline constexpr uint8_t dht = 0xC4;
inline constexpr uint8_t reserved = 0xC8;  // JPG: skipped by the frame loops
inline constexpr uint8_t dac = 0xCC;
inline constexpr uint8_t rst0 = 0xD0;
inline constexpr uint8_t soi = 0xD8;
inline constexpr uint8_t eoi = 0xD9;
inline constexpr uint8_t sos = 0xDA;
inline constexpr uint8_t dqt = 0xDB;
inline constexpr uint8_t dri = 0xDD;
}  // namespace marker

// Input source.
int allocInputBuffer(DecodeContext* ctx);
void startInput(DecodeContext* ctx);
void refillInput(DecodeContext* ctx);
int nextChunk(DecodeContext* ctx);
// Reads the next chunk of the source into `into` (kChunkSize bytes of room);
// the bytes delivered, fewer than kChunkSize at the end of the input or after
// a failed read.
uint32_t readChunk(DecodeContext* ctx, uint8_t* into);
// The bytes of input still to come after the chunk in the buffer; false when
// they cannot be known (a file that is not a regular one, chunks waiting to
// be delivered again).
bool inputLeft(const DecodeContext* ctx, uint64_t& left);

// Chunks already taken from the source, to be delivered again, in order,
// before the source is read on: the parallel scan decode reads ahead and
// hands back what the decoder has not reached, so that the input goes on
// exactly as it would have. Its owner makes each chunk again on demand and
// is released once the last one is delivered, or with the context.
struct ChunkReplay {
    uint32_t chunks;
    uint32_t next;
    // Writes chunk `index` (0: the first to deliver) to out; its byte count.
    uint32_t (*remake)(const ChunkReplay* replay, uint32_t index, uint8_t* out);
    void (*release)(ChunkReplay* replay);
};
void freeReplay(DecodeContext* ctx);
uint8_t getByte(DecodeContext* ctx);
uint16_t getWord(DecodeContext* ctx);
uint8_t nextMarker(DecodeContext* ctx);
// The marker that starts the input, searched for in its first
// kFirstMarkerBound bytes only: junk before the first marker is skipped, but
// an input that never ends (a device, a huge file of zeros) is not read for
// ever. Past the bound the search ends as the input would end there.
inline constexpr uint32_t kFirstMarkerBound = 1u << 20;
uint8_t firstMarker(DecodeContext* ctx);

// The segment copier of a crop: the same reads, each byte delivered also
// written to the output sink, in the order the bytes are read.
uint8_t copyByte(DecodeContext* ctx);
uint16_t copyWord(DecodeContext* ctx);
// Writes the marker a search has just found (code) to the output, after
// closing the bits in progress, and returns it: copyMarker(ctx, nextMarker(ctx)).
// A failed search (0) and the reserved marker C8 write nothing.
uint8_t copyMarker(DecodeContext* ctx, uint8_t code);

// How the header parser takes a segment's bytes: as they are (a decode), or
// through the segment copier (a crop keeps the segment).
struct PlainBytes {
    static uint8_t byte(DecodeContext* ctx) { return getByte(ctx); }
    static uint16_t word(DecodeContext* ctx) { return getWord(ctx); }
};
struct CopiedBytes {
    static uint8_t byte(DecodeContext* ctx) { return copyByte(ctx); }
    static uint16_t word(DecodeContext* ctx) { return copyWord(ctx); }
};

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
