// Re-encoding of the entropy-coded data of a crop. The scan is read MCU by
// MCU; an MCU outside the kept area is read and dropped, and the Huffman codes
// and additional bits of a kept MCU are copied to the output bit for bit as
// the reader takes them, so no coefficient is ever decoded. The output keeps
// the input's Huffman tables and has no restart markers, so only the DC
// differences need care: the input predicts each block's DC from the last
// block read, the output from the last block written. Where the two differ --
// the first kept MCU after a dropped one, and the first after an input
// restart -- the MCU's DC differences are re-based on the output's own
// predictors and coded anew with the input's DC table. Once the lowest kept
// block row is done the rest of the scan is left unread.
#include "crop/crop.h"
#include "crop/crop_internal.h"
#include "entropy/bit_reader.h"
#include "stream/stream.h"

namespace zurozuv {

namespace {

// The bit writer works in the output buffer itself: pos is the byte that
// receives bits, mask the next bit of it (128: none written yet, 0: full).
// Like the reader it lives in locals for the length of a block.
struct BitWriter {
    uint8_t* pos;
    uint8_t mask;
};

inline BitWriter loadWriter(const DecodeContext* ctx) { return {ctx->outPos, ctx->outBitMask}; }
inline void storeWriter(DecodeContext* ctx, const BitWriter& w) {
    ctx->outPos = w.pos;
    ctx->outBitMask = w.mask;
}

// Moves to the next byte of the buffer, emptying it when it is full, and
// clears that byte.
inline void stepWriter(BitWriter& w, DecodeContext* ctx) {
    if (++w.pos == ctx->outEnd) {
        flushOutput(ctx);  // a failed write shows in errorCode
        w.pos = ctx->outPos;
    }
    *w.pos = 0;
}

inline void writeBit(BitWriter& w, DecodeContext* ctx, int bit) {
    if (w.mask == 0) {
        uint8_t t = *w.pos;
        stepWriter(w, ctx);
        // A completed 0xFF is followed by a stuffed zero; the bits go after it.
        if (t == 0xFF) stepWriter(w, ctx);
        w.mask = 128;
    }
    // The buffer is never cleared after a flush: the first byte of a scan's
    // data, which the writer has not stepped to, may hold a stale byte.
    if (w.mask == 128) *w.pos = 0;
    if (bit != 0) *w.pos = static_cast<uint8_t>(*w.pos | w.mask);
    w.mask = static_cast<uint8_t>(w.mask >> 1);
}

// The AC codes and additional bits of one block, each bit passed to onBit.
// k <= 63 wherever a coefficient is placed: a run that would carry it further
// is corrupt data, while a ZRL may carry k to 64 and beyond, ending the block.
template <class OnBit>
inline bool walkAc(BitReader& br, DecodeContext* ctx, int table, OnBit&& onBit) {
    int k = 1;
    while (k < 64) {
        int rs = decodeHuffman(br, ctx, table, onBit);
        if (rs < 0) return false;
        int r = rs >> 4;
        int s = rs & 15;
        if (s == 0) {
            if (r != 15) break;  // EOB
            k += 16;
            continue;
        }
        k += r;
        if (k >= 64) {
            reportError(ctx, ErrorCode::corruptHuffman);
            return false;
        }
        if (receiveBits(br, ctx, s, onBit) < 0) return false;
        ++k;
    }
    return true;
}

// The DC difference: its symbol (the bit count) and its additional bits.
template <class OnBit>
inline bool readDc(BitReader& br, DecodeContext* ctx, int table, OnBit&& onBit, int16_t* diff) {
    int s = decodeHuffman(br, ctx, table, onBit);
    if (s < 0) return false;
    if (s > 15) {
        reportError(ctx, ErrorCode::corruptHuffman);
        return false;
    }
    int32_t v = receiveBits(br, ctx, s, onBit);
    if (v < 0) return false;
    *diff = extendValue(v, s);
    return true;
}

// Codes DC difference d with DC table t: the first code of d's category in
// the table's symbol list, then the additional bits of T.81 (the low j bits
// of d, or of d - 1 when d is negative). Category 16 is never coded: no
// reader takes more than 15 additional bits.
bool writeDcDifference(BitWriter& w, DecodeContext* ctx, int t, int16_t d) {
    const int j = dcCategory(d);
    const auto* symbols = static_cast<const uint8_t*>(ctx->huffValHandles[t]);
    const auto* sizes = static_cast<const uint16_t*>(ctx->huffSizeHandles[t]);
    const auto* codes = static_cast<const uint16_t*>(ctx->huffCodeHandles[t]);
    int found = -1;
    if (j <= 15 && symbols != nullptr && sizes != nullptr && codes != nullptr) {
        for (int index = 0; index < ctx->huffTotal[t]; ++index) {
            if (symbols[index] == j) {
                found = index;
                break;
            }
        }
    }
    if (found < 0) {
        reportError(ctx, ErrorCode::dcNoCode);
        return false;
    }
    const int length = sizes[found] & 0xFF;
    const uint32_t code = codes[found];
    for (int b = length - 1; b >= 0; --b) writeBit(w, ctx, static_cast<int>((code >> b) & 1u));
    if (d != 0) {
        const int32_t v = d > 0 ? d : static_cast<int32_t>(d) - 1;
        for (int b = j - 1; b >= 0; --b) writeBit(w, ctx, static_cast<int>((v >> b) & 1));
    }
    return true;
}

float percentOf(int32_t done, int32_t total) {
    return static_cast<float>(done) * 100.0f / static_cast<float>(total);
}

}  // namespace

void putBit(DecodeContext* ctx, int bit) {
    BitWriter w = loadWriter(ctx);
    writeBit(w, ctx, bit);
    storeWriter(ctx, w);
}

bool reencodeBlock(DecodeContext* ctx, int a, int i, uint8_t action) {
    BitReader br = loadReader(ctx);
    BitWriter w = loadWriter(ctx);
    auto copyBit = [&w, ctx](int bit) { writeBit(w, ctx, bit); };
    const int dcTable = ctx->scanDcTable[i];
    const int acTable = 4 + ctx->scanAcTable[i];

    int16_t diff = 0;
    if (!(action == 1 ? readDc(br, ctx, dcTable, copyBit, &diff) : readDc(br, ctx, dcTable, NoBitSink{}, &diff))) {
        return false;
    }
    const auto pred = static_cast<int16_t>(ctx->dcPred[a] + diff);
    ctx->dcPred[a] = pred;
    if (action == 2 && !writeDcDifference(w, ctx, dcTable, static_cast<int16_t>(pred - ctx->cropDcPred[a]))) {
        return false;
    }
    if (action != 0) ctx->cropDcPred[a] = pred;

    if (!(action == 0 ? walkAc(br, ctx, acTable, NoBitSink{}) : walkAc(br, ctx, acTable, copyBit))) return false;
    storeReader(ctx, br);
    storeWriter(ctx, w);
    return true;
}

void cropMcu(DecodeContext* ctx) {
    if (ctx->outX < ctx->cropLeft || ctx->outX > ctx->cropRight || ctx->outY > ctx->cropTop) {
        ctx->cropAction = 0;
    } else if (ctx->cropAction == 0 || ctx->dcRebasePending != 0) {
        ctx->cropAction = 2;
        ctx->dcRebasePending = 0;
    } else {
        ctx->cropAction = 1;
    }
    for (int i = 0; i < ctx->scanCount; ++i) {
        const int a = ctx->scanComponent[i];
        for (int b = 0; b < ctx->componentBlocks[a]; ++b) {
            if (!reencodeBlock(ctx, a, i, ctx->cropAction)) return;
        }
    }
}

int runCropMcus(DecodeContext* ctx, uint32_t count) {
    const bool twoWide = ctx->samplingMode == SamplingMode::h2v1 || ctx->samplingMode == SamplingMode::h2v2;
    const int32_t mcuWide = twoWide ? 2 : 1;
    const int32_t mcuHigh = ctx->samplingMode == SamplingMode::h2v2 ? 2 : 1;
    for (uint32_t n = 0; n < count; ++n) {
        // An abort asked for in a progress report is noticed here, after the
        // next MCU.
        cropMcu(ctx);
        if (failed(ctx)) return -1;
        ctx->outX += mcuWide;
        if (ctx->outX < ctx->blocksWide) continue;

        ctx->outX = 0;
        ctx->outY -= mcuHigh;
        if (ctx->outY < static_cast<int32_t>(ctx->cropBottom)) {
            ctx->finished = true;
            // The reader may stand on a data 0xFF it made from a stuffed pair;
            // the search for the next marker must not pair it with the data
            // byte after it.
            if (*ctx->inPos == 0xFF) ++ctx->inPos;
            return 0;
        }
        const int32_t done = static_cast<int32_t>(ctx->blocksHigh) - ctx->outY - 1;
        if (done % 8 == 0 && ctx->statusProc != nullptr) {
            sendProgress(ctx, ZPHASE_DECODE, static_cast<uint32_t>(static_cast<int32_t>(percentOf(done, ctx->blocksHigh))));
        }
    }
    return 0;
}

}  // namespace zurozuv
