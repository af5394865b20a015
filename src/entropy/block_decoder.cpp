// Huffman decoding of the blocks of one MCU, with DC prediction, into the
// MCU sample buffer; each block is then dequantised and transformed in
// place. The 1/8 size keeps only each block's DC value and skips the AC
// data without storing it.
#include <cstring>

#include "entropy/bit_reader.h"
#include "entropy/entropy.h"
#include "idct/idct.h"
#include "parse/zigzag.h"

namespace {

constexpr int kMaxDcCategory = 15;

// The DC difference of a block, or false after a report.
inline bool decodeDc(BitReader& br, DecodeContext* ctx, int table, int16_t& diff) {
    int s = decodeHuffman(br, ctx, table, NoBitSink{});
    if (s < 0) return false;
    if (s > kMaxDcCategory) {
        reportError(ctx, ErrorCode::corruptHuffman);
        return false;
    }
    int32_t v = receiveBits(br, ctx, s, NoBitSink{});
    if (v < 0) return false;
    diff = extendValue(v, s);
    return true;
}

bool decodeBlock(DecodeContext* ctx, int a, int i, int16_t* block) {
    BitReader br = loadReader(ctx);
    int16_t diff;
    if (!decodeDc(br, ctx, ctx->scanDcTable[i], diff)) return false;
    ctx->dcPred[a] = static_cast<int16_t>(ctx->dcPred[a] + diff);
    std::memset(block, 0, 64 * sizeof(int16_t));
    block[0] = ctx->dcPred[a];

    const int acTable = 4 + ctx->scanAcTable[i];
    bool anyAcNonZero = false;
    for (int k = 1; k < 64;) {
        int rs = decodeHuffman(br, ctx, acTable, NoBitSink{});
        if (rs < 0) return false;
        int r = rs >> 4;
        int s = rs & 15;
        if (s == 0) {
            if (r != 15) break;  // end of block
            k += 16;             // a run of sixteen zeros; past 63 it ends the block
            continue;
        }
        k += r;
        if (k > 63) {
            reportError(ctx, ErrorCode::corruptHuffman);
            return false;
        }
        int32_t v = receiveBits(br, ctx, s, NoBitSink{});
        if (v < 0) return false;
        block[zigzagOrder[k]] = extendValue(v, s);  // k <= 63: checked above
        anyAcNonZero = true;
        ++k;
    }
    storeReader(ctx, br);
    dequantizeBlock(ctx, block, a, anyAcNonZero);
    return true;
}

bool decodeBlockDcOnly(DecodeContext* ctx, int a, int i, int16_t* block) {
    BitReader br = loadReader(ctx);
    int16_t diff;
    if (!decodeDc(br, ctx, ctx->scanDcTable[i], diff)) return false;
    ctx->dcPred[a] = static_cast<int16_t>(ctx->dcPred[a] + diff);
    const int16_t q0 = ctx->quantTables[ctx->componentQuant[a]][0];
    block[0] = static_cast<int16_t>(static_cast<int16_t>(ctx->dcPred[a] * q0) >> 3);

    const int acTable = 4 + ctx->scanAcTable[i];
    for (int k = 1; k < 64;) {
        int rs = decodeHuffman(br, ctx, acTable, NoBitSink{});
        if (rs < 0) return false;
        int r = rs >> 4;
        int s = rs & 15;
        if (s == 0) {
            if (r != 15) break;
            k += 16;
            continue;
        }
        if (k + r > 63) {
            reportError(ctx, ErrorCode::corruptHuffman);
            return false;
        }
        if (receiveBits(br, ctx, s, NoBitSink{}) < 0) return false;
        k += r + 1;
    }
    storeReader(ctx, br);
    return true;
}

template <bool dcOnly>
void decodeAll(DecodeContext* ctx) {
    int16_t* slot = libraryStatics().mcuBuffer[0].data();
    for (int i = 0; i < ctx->scanCount; ++i) {
        const int a = ctx->scanComponent[i];
        // At most six blocks: the frame and scan checks admit no larger MCU.
        for (int n = 0; n < ctx->componentBlocks[a]; ++n) {
            bool ok = dcOnly ? decodeBlockDcOnly(ctx, a, i, slot) : decodeBlock(ctx, a, i, slot);
            if (!ok) return;
            slot += 64;
        }
    }
}

}  // namespace

void decodeMcu(DecodeContext* ctx) { decodeAll<false>(ctx); }

void decodeMcuDcOnly(DecodeContext* ctx) { decodeAll<true>(ctx); }
