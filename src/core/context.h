// The per-call decode context, the error codes and status reporting: what
// every stage of a decode works on, so it sits below all of them.
//
// Every call works on one DecodeContext, allocated zero-filled from the local
// heap and freed before the call returns. It is made of parts, one per
// owning module (each part's comment names it); the workers copy the
// WorkerState part by value and never the rest. The working areas of a call (the MCU sample
// buffer, the RGB scratch blocks) are part of it, so calls on different
// threads, or a call made from inside a status procedure, never share them.
// Only the info flag with its destinations is kept outside a call, per
// thread, because the entry points hand it from one call to the next.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>

#include "core/zigzag.h"
#include "platform/platform.h"

namespace zurozuv {

enum class ErrorCode : uint8_t {
    none = 0,
    notJpeg = 1,
    cantOpen = 2,       // "File %s can't be opened\n"
    unexpectedEof = 3,  // "Unexpected EOF\n"
    outOfMemory = 4,
    funnyVideoFormat = 5,
    funnyScanComponent = 6,
    badMarker = 7,
    rstExpected = 8,
    precision = 9,
    aborted = 10,
    corruptHuffman = 11,
    cropLeavesNoBlock = 12,
    undefinedTable = 13,
    dcNoCode = 14,
    noImage = 15,
    badRestartSegment = 255,  // no message, no status call
};

// The second texts that share a code with another message.
enum class MessageVariant : uint8_t { standard, cantCreateOutput, cantWrite };

enum class SamplingMode : uint8_t { grey = 0, h2v1 = 1, h2v2 = 2, h1v1 = 3, unknown = 255 };

inline constexpr int8_t kScaleAuto = -1;
inline constexpr int kLookupBits = 9;
inline constexpr uint16_t kLookupLonger = 0;
inline constexpr uint16_t kLookupCorrupt = 0xFFFF;  // the option word's automatic size, 255 as a byte
inline constexpr int kCombinedBits = 10;
inline constexpr int kSkipBits = 12;
inline constexpr int kPairBits = 11;

using CoefficientBlock = std::array<int16_t, 64>;

struct ColourBox {
    int16_t rMin, gMin, bMin;
    int16_t rMax, gMax, bMax;
    int16_t spread;
    int32_t colourCount;
};

// The working areas of a call, first so that their alignment costs no padding.
struct WorkAreas {
    // One MCU of sample blocks, in scan order.
    alignas(64) std::array<CoefficientBlock, 6> mcuBuffer;
    // Four 8x8 blocks of blue, green, red triples, rows 24 bytes apart.
    alignas(64) std::array<uint8_t, 4 * 192> rgbScratch;
};

// The call: its caller, its info destinations and its error (entry points, core/report.cpp).
struct CallState {
    uint16_t tagBits;  // bits 8..14 of the tag's high word
    StatusCallback statusProc;
    bool infoMode;  // copied from the info flag when the call starts
    uint16_t* infoWidth;  // the info call's destinations, copied with it
    uint16_t* infoHeight;
    uint16_t* infoModeOut;
    bool slowEntropy;  // copied from the thread's test hook
    bool progressive;  // the call accepts progressive frames (ZFLAG_PROGRESSIVE)
    ErrorCode errorCode;
};

// The input source and the bit reader (stream/, entropy/).
struct InputState {
    HLOCAL inBufHandle;
    uint8_t* inBuf;
    uint8_t* inPos;
    uint8_t* inEnd;
    bool inLastChunk;
    bool inExhausted;  // "Unexpected EOF" has been reported; getters deliver 0
    HFILE inFile;      // 0: the source is memory
    ZHANDLE hMem;      // the caller's image while it is locked
    const uint8_t* memPtr;
    uint32_t memRemaining;
    uint8_t bitMask;
    // Fast path of the entropy decoder: bytes before inSafeEnd (and after the
    // current byte) are plain data, neither 0xFF nor past the valid bytes.
    // Cleared whenever the buffer is refilled.
    uint8_t* inSafeEnd;
    // Chunks read ahead to be delivered before the source is read again
    // (see ChunkReplay); null when there are none.
    struct ChunkReplay* inReplay;
};

// The output sink of a crop (stream/output_sink.cpp).
struct SinkState {
    HLOCAL outBufHandle;
    uint8_t* outBuf;
    uint8_t* outPos;
    uint8_t* outEnd;
    uint8_t outBitMask;
    HFILE outFile;
    ZHANDLE outMem;
    uint32_t outSize;
    uint32_t outCapacity;
};

// The quantisation and Huffman tables with their decoding tables (parse/, entropy/).
struct TableState {
    std::array<std::array<int16_t, 64>, 4> quantTables;
    std::array<HLOCAL, 8> huffSizeHandles;
    std::array<HLOCAL, 8> huffCodeHandles;
    std::array<HLOCAL, 8> huffValHandles;
    std::array<uint16_t, 8> huffTotal;  // symbols in each table's value list
    std::array<std::array<int16_t, 17>, 8> valPtr;  // index 1..16 by code length
    std::array<std::array<int16_t, 17>, 8> minCode;
    std::array<std::array<int16_t, 17>, 8> maxCode;
    uint16_t restartInterval;
    // For stepping over AC data at 1/8 and 1/4 size: kSkipBits of lookahead per AC table
    // for as many whole codes with their bits as fit (see buildSkipLookup);
    // the library's own heap, made when first needed, null before.
    uint32_t* huffSkip;
    std::array<bool, 4> huffSkipReady;  // per AC table: huffSkip holds its current codes
    // For decoding AC data two codes at a time: kPairBits of lookahead per AC
    // table for up to two whole codes with their bits (see buildPairLookup);
    // the library's own heap, made when first needed, null before.
    uint64_t* huffPair;
    std::array<bool, 4> huffPairReady;  // per AC table: huffPair holds its current codes
};

// The frame: its size, components and layout (parse/frame_header.cpp, output/output_setup.cpp).
struct FrameState {
    uint16_t imageWidth;  // as the frame header gives them
    uint16_t imageHeight;
    // The output's size: the bitmap's at its scale (setupOutput), or the
    // cropped image's (rewriteFrameHeader).
    uint16_t width;
    uint16_t height;
    uint16_t blocksWide;
    uint16_t blocksHigh;
    uint32_t mcuCount;
    uint8_t componentCount;
    std::array<uint8_t, 4> componentId;
    std::array<uint8_t, 4> componentQuant;
    std::array<uint8_t, 4> componentWanted;
    std::array<uint8_t, 4> componentBlocks;
    std::array<uint8_t, 4> componentSampling;  // H << 4 | V, as the frame header gives it
    SamplingMode samplingMode;
    bool greyPalette;
    uint8_t bitsPerPixel;
    bool quantize;
    bool lumaOnly;
    // How a three-component frame is coded: the segments seen before it (a
    // JFIF APP0, an Adobe APP14 with its transform byte) and the component
    // ids decide; rgbFrame holds R, G, B samples rather than Y, Cb, Cr.
    bool sawJfif;
    bool sawAdobe;
    uint8_t adobeTransform;
    bool rgbFrame;
};

// The scan in progress (parse/, scan/, entropy/).
struct ScanState {
    uint8_t scanCount;
    std::array<uint8_t, 4> scanComponent;
    std::array<uint8_t, 4> scanDcTable;
    std::array<uint8_t, 4> scanAcTable;
    std::array<int16_t, 4> dcPred;
    bool finished;
    bool sawFrame;
    bool sawScan;
};

// The bitmap and the output position in it (output/, scan/).
struct OutputPosition {
    ZHANDLE hBitmap;
    int8_t scaleShift;  // 0..3; kScaleAuto until the output set-up resolves it
    uint8_t* rowPtr;
    int32_t outX;  // output column, or block column of a crop
    int32_t outY;  // bitmap row counted from the bottom, or block row of a crop
    uint32_t stride8;
    uint32_t stride24;
};

// Colour reduction's handles (quantize/).
struct ColourState {
    ZHANDLE hHistogram;  // the histogram (setupOutput), freed once the palette is chosen
    ZHANDLE hColourMap;  // the colour map that replaces it (buildPalette), freed by the dithering
    HLOCAL hErrorRow;
    int16_t boxCount;  // the boxes and the palette are the caller's alone (CallerOnly)
};

// What the crop does with the blocks of an MCU.
enum class CropBlock : uint8_t {
    drop,      // outside the kept area: read and left out
    copy,      // its bits copied as they are
    rebaseDc,  // copied with its DC difference re-encoded against the last kept block
};

// Whether the next kept MCU must re-encode its DC differences.
enum class DcRebase : uint8_t {
    none,
    atNextKept,  // a restart interval began: the input's predictors went back to zero
    notStarted,  // before the scan's first interval, whose predictors match the output's
};

// The crop (crop/).
struct CropState {
    DcRebase dcRebase;
    CropBlock cropAction;
    // The margins in blocks, as the caller gives them and then rounded to
    // whole MCUs (rewriteFrameHeader).
    uint16_t marginLeft;
    uint16_t marginTop;
    uint16_t marginRight;
    uint16_t marginBottom;
    // The kept area in the coordinates of the block walk: columns from the
    // left, rows from the bottom.
    uint16_t keptLeft;
    uint16_t keptRight;
    uint16_t keptTop;
    uint16_t keptBottom;
    std::array<int16_t, 4> cropDcPred;
    // The restart intervals of the scan parsed ahead on the worker pool
    // (crop/reencode.cpp); null when the crop walks on its own.
    void* cropAhead;
};

// The entropy decoder's lookaheads, made from the Huffman and quantisation
// tables (parse/table_segments.cpp, entropy/): 40 KB of the context's 50.
struct Lookaheads {
    // Lookahead of 9 bits per table: code length << 8 | symbol for codes of
    // up to 9 bits, kLookupLonger when the code is longer, kLookupCorrupt when
    // the code completes with an index outside the symbol list.
    std::array<std::array<uint16_t, 512>, 8> huffLookup;
    // Lookahead of kCombinedBits bits per table for a code together with its
    // additional bits: bits used | symbol (DC, AC: see acAction) << 8 | extended value << 16,
    // or 0 when the code and its bits do not fit (see buildCombinedLookup).
    std::array<std::array<uint32_t, 1 << kCombinedBits>, 8> huffCombined;
    // The grey run's dequantising order (entropy/block_decode.h) of table
    // dequantOrderOf - 1, made on first use; 0: none made since the tables
    // were last defined. A worker that decodes makes its own (makeWorkerContext).
    std::array<uint32_t, 1 + 64 + kZigzagOvershoot> dequantOrder;
    uint8_t dequantOrderOf;
};

// What only the calling thread makes and reads.
struct CallerOnly {
    // Colour reduction's boxes and palette: leaving them out of the workers'
    // copies keeps 6 KB off each one's stack.
    std::array<ColourBox, 256> boxes;
    std::array<uint8_t, 256> paletteRed;
    std::array<uint8_t, 256> paletteGreen;
    std::array<uint8_t, 256> paletteBlue;
    // Threads the call may use, the calling thread included, fixed when the
    // call starts (callThreads), so that every stage of it takes the same
    // view of the machine.
    uint32_t threads;
};

// What a worker of the band pipeline or of a decode ahead copies of the
// calling thread's context, by value: every part but the lookaheads (a worker
// that decodes copies those of its scan's tables alone) and what only the
// calling thread uses.
struct WorkerState : WorkAreas,
                     CallState,
                     InputState,
                     SinkState,
                     TableState,
                     FrameState,
                     ScanState,
                     OutputPosition,
                     ColourState,
                     CropState {};

// The per-call context: the worker's state, the lookaheads and the calling
// thread's own parts. Each part's fields are written by the module named
// beside it; every part is plain data, so a context is allocated zero-filled.
struct DecodeContext : WorkerState, Lookaheads, CallerOnly {};

static_assert(std::is_trivially_copyable_v<WorkerState> && std::is_trivially_copyable_v<DecodeContext>);
// A worker's copy stays a few pages of its stack.
static_assert(sizeof(WorkerState) <= 8 * 1024);

// A worker's copy of the caller's state (the rest of local is left alone).
inline void copyWorkerState(DecodeContext* local, const DecodeContext* from) {
    static_cast<WorkerState&>(*local) = static_cast<const WorkerState&>(*from);
}

// Where table t (0..3 DC, 4..7 AC) sits in the lookaheads: each DC table
// beside the AC table of its number, so that a scan's tables, nearly always
// DC and AC 0 and 1, lie together and a worker's copy of them fills as few
// pages of its stack as it can.
constexpr size_t lookaheadSlot(int t) { return static_cast<size_t>((t & 3) * 2 + (t >> 2)); }


// What the entry points keep between calls on one thread.
struct ThreadStatics {
    // Destinations of the info entry points.
    uint16_t* infoWidth;
    uint16_t* infoHeight;
    uint16_t* infoMode;
    // Test hook: decode every bit through the byte-by-byte reader, to check the
    // fast path of the entropy decoder against it.
    bool slowEntropy;
};

ThreadStatics& threadStatics();

// Reports a failure once, where it is detected: stores the code and passes the
// formatted message to the status procedure.
void reportError(DecodeContext* ctx, ErrorCode code, int a = 0, int b = 0, const char* text = nullptr,
                 MessageVariant variant = MessageVariant::standard);

// Progress of the decoding phase after a completed band of output rows.
void reportProgress(DecodeContext* ctx);

// A progress call of its own rule: returns false (after reporting "Aborted!")
// when the status procedure asks to stop.
bool sendProgress(DecodeContext* ctx, uint16_t phase, uint32_t percent);

inline bool failed(const DecodeContext* ctx) { return ctx->errorCode != ErrorCode::none; }

}  // namespace zurozuv
