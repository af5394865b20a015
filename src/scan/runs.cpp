// The fused MCU loops of the serial scan decode: each run decodes an MCU's
// blocks (entropy/block_decode.h), transforms them and writes them into the
// bitmap in one loop, so that the reader stays in registers from one MCU to
// the next. The grey run and the 4:4:4 colour run hold a few MCUs back to
// give the transforms several blocks at a time; every other scan, and the
// 1/8 size, goes MCU by MCU.
#include <cstdint>
#include <cstring>

#include "core/cpu.h"
#include "entropy/block_decode.h"
#include "idct/idct.h"
#include "output/block_writers.h"
#include "output/mcu_routines.h"
#include "output/output.h"
#include "scan/runs.h"

namespace zurozuv {

namespace {

// Decodes the MCU's blocks into mcuBuffer, then dequantises and transforms
// them, once the whole MCU is decoded so that the transforms can take
// several at a time; after a failure the MCU is never output, so the blocks
// left untransformed then are never seen.
template <bool dcOnly>
[[gnu::always_inline]] inline void decodeAllWith(DecodeContext* ctx, const BlockTables* tables, BitReader& br,
                                                 FastCursor& f) {
    uint8_t components[6];
    bool anyAcNonZero[6];
    const int count = decodeBlocksWith<dcOnly>(ctx, tables, ctx->mcuBuffer[0].data(), components, anyAcNonZero, br, f);
    if constexpr (!dcOnly) {
        if (count > 0) dequantizeBlocks(ctx, ctx->mcuBuffer[0].data(), count, components, anyAcNonZero);
    }
}

template <bool dcOnly>
void decodeAll(DecodeContext* ctx) {
    BlockTables tables[kMaxScanComponents];
    scanTables<dcOnly>(ctx, tables);
    BitReader br = loadReader(ctx);
    FastCursor f = toFast(ctx, br);
    decodeAllWith<dcOnly>(ctx, tables, br, f);
}

// The MCU loop of every scan the grey and 4:4:4 runs do not take, MCU by
// MCU into the bitmap; the tables are made once, and the reader stays in
// registers from one MCU to the next, as in decodeGreyRun.
template <bool dcOnly>
int decodeMcusInOrder(DecodeContext* ctx, uint32_t count, uint8_t* pixels) {
    BlockTables tables[kMaxScanComponents];
    scanTables<dcOnly>(ctx, tables);
    BitReader br = loadReader(ctx);
    FastCursor f = toFast(ctx, br);
    for (uint32_t n = 0; n < count; ++n) {
        decodeAllWith<dcOnly>(ctx, tables, br, f);
        if (failed(ctx)) return -1;
        outputMcu(ctx, pixels);
        if (ctx->outY < 0) {
            ctx->finished = true;
            return 0;
        }
    }
    return 0;
}

// The end of each MCU of a run that holds MCUs back for the transforms: the
// position steps (and reports) as after any MCU, the held ones are written
// once there are batch of them, and all of them once the bitmap is
// complete, which ends the run (true).
template <class Write>
[[gnu::always_inline]] inline bool endHeldMcu(DecodeContext* ctx, int32_t step, int held, int batch, Write& write) {
    stepOutput(ctx, step, step);
    if (held == batch) write();
    if (ctx->outY >= 0) return false;
    write();
    ctx->finished = true;
    return true;
}

// The grey run at scale fixedScale through decodeGreyBlock, or (fixedScale
// < 0) at the context's scale through decodeBlock, whatever lookaheads there
// are. With raw (half size where four blocks go to the bitmap at once), the
// blocks keep their coefficients as decoded until their transform.
template <int fixedScale, bool raw = false>
int greyRun(DecodeContext* ctx, uint32_t count, uint8_t* pixels, const BlockTables& tables) {
    const int scale = fixedScale >= 0 ? fixedScale : ctx->scaleShift;
    const int step = 8 >> scale;
    // The blocks come out of the entropy decoder dequantised, with
    // prepareBlock's right shift of each scale; a flat block's DC level is
    // shifted by 3 at every scale.
    const int shift = scale == 0 ? 0 : scale == 1 ? 2 : 3;
    int16_t* blocks = ctx->mcuBuffer[0].data();
    constexpr int kMaxHeld = 4;
    int16_t* pending[kMaxHeld];
    int transforms = 0;
    int32_t x[kMaxHeld] = {}, y[kMaxHeld] = {};
    int held = 0;
    // As many MCUs as the widest transform takes at once.
    const int batch = vectorLevel() == VectorLevel::avx512 ? kMaxHeld : 2;
    const unsigned quant = ctx->componentQuant[static_cast<size_t>(tables.a)] & 3u;
    const int16_t* q = ctx->quantTables[quant].data();
    // Raw coefficients need no order.
    const uint32_t* order = raw ? nullptr : dequantOrder(ctx, quant);
    // Four blocks to transform side by side inside the bitmap go with their
    // levels straight into it (only where the run is made raw: halfGreyRows,
    // whose widest transform takes four at once).
    static_assert(!raw || fixedScale == 1);
    constexpr bool rowsAtOnce = raw;
    const auto width = static_cast<int32_t>(ctx->width);
    auto write = [&] {
        if (held == 0) return;
        if (rowsAtOnce && transforms == kMaxHeld && y[0] == y[kMaxHeld - 1] && y[0] >= step - 1 &&
            x[kMaxHeld - 1] == x[0] + step * (kMaxHeld - 1) && x[kMaxHeld - 1] + step <= width) {
            transformHalfGreyRow(pending, q, pixels + output_detail::pixelOffset(y[0], ctx->stride8, x[0]),
                                 ctx->stride8);
        } else {
            if constexpr (raw) {
                for (int b = 0; b < transforms; ++b) dequantizeHalfCorner(pending[b], q);
            }
            transformBlocks(scale, pending, transforms);
            writeGreyMcus(ctx, pixels, blocks, held, x, y);
        }
        held = 0;
        transforms = 0;
    };
    // The reader stays in registers from one MCU to the next, as it does
    // from one block to the next inside an MCU: between them only the
    // position moves and progress may be reported, which reads no input.
    BitReader br = loadReader(ctx);
    FastCursor f = toFast(ctx, br);
    for (uint32_t m = 0; m < count; ++m) {
        const int32_t row = ctx->outY;
        int16_t* block = blocks + 64 * held;
        bool any = false;
        bool ok;
        if constexpr (fixedScale >= 0) {
            ok = decodeGreyBlock<fixedScale, raw>(ctx, tables, block, any, br, f, order);
        } else {
            ok = decodeBlock<false, true>(ctx, tables, block, any, br, f, order, shift);
        }
        // Also an abort asked for in the last progress report, noticed
        // after this MCU, which is then not written.
        if (failed(ctx)) {
            if (ok) keepReader(ctx, br, f);
            write();
            return -1;
        }
        const auto product = static_cast<int16_t>(block[0] * q[0]);
        if (scale == 2) {
            // A flat block's DC level takes the same shift, and its other
            // three values are zero: the 2x2 transform of every block, and
            // its levels straight into the bitmap.
            block[0] = static_cast<int16_t>(product >> shift);
            idct2x2(block);
            for (int i : {0, 1, 8, 9}) block[i] = greyLevel(block[i]);
            writeGreyBlockOf<2>(pixels, block, ctx->outX, row, ctx);
        } else {
            if (any) {
                if constexpr (!raw) block[0] = static_cast<int16_t>(product >> shift);
                pending[transforms++] = block;
            } else {
                fillFlatBlock(block, scale, static_cast<int16_t>(product >> 3));
            }
            x[held] = ctx->outX;
            y[held] = row;
            ++held;
        }
        if (endHeldMcu(ctx, step, held, batch, write)) {
            keepReader(ctx, br, f);
            return 0;
        }
    }
    keepReader(ctx, br, f);
    write();
    return 0;
}

}  // namespace

int decodeGreyRun(DecodeContext* ctx, uint32_t count, uint8_t* pixels) {
    // The usual lookaheads: the pair lookahead, and the skip lookahead
    // exactly where the scale steps over codes.
    const BlockTables t = blockTables<false>(ctx, 0);
    if (t.pair != nullptr && (t.skip != nullptr) == (ctx->scaleShift == 2)) {
        switch (ctx->scaleShift) {
            case 0: return greyRun<0>(ctx, count, pixels, t);
            case 1: return halfGreyRows() ? greyRun<1, true>(ctx, count, pixels, t) : greyRun<1>(ctx, count, pixels, t);
            case 2: return greyRun<2>(ctx, count, pixels, t);
            default: break;
        }
    }
    return greyRun<-1>(ctx, count, pixels, t);
}

int decodeOtherRun(DecodeContext* ctx, uint32_t count, uint8_t* pixels) {
    return ctx->scaleShift == 3 ? decodeMcusInOrder<true>(ctx, count, pixels)
                                : decodeMcusInOrder<false>(ctx, count, pixels);
}

bool colourRunFits(const DecodeContext* ctx) {
    if (ctx->samplingMode != SamplingMode::h1v1 || !ctx->quantize || ctx->scanCount != 3 || ctx->scaleShift < 0 ||
        ctx->scaleShift > 1) {
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        if (ctx->componentBlocks[static_cast<size_t>(ctx->scanComponent[i])] != 1) return false;
    }
    return true;
}

int decodeColourRun(DecodeContext* ctx, uint32_t count, uint8_t* pixels) {
    constexpr int kHeld = 4;
    constexpr int kBlocks = 3;
    constexpr size_t kMcuValues = kBlocks * 64;
    static_assert(kHeld * kBlocks <= kMaxTransformBlocks);
    alignas(64) int16_t held[kHeld * kMcuValues];
    uint8_t components[kHeld * kBlocks];
    bool anyAcNonZero[kHeld * kBlocks];
    int32_t x[kHeld], y[kHeld];
    int n = 0;
    const int32_t step = 8 >> ctx->scaleShift;
    auto write = [&] {
        if (n == 0) return;
        dequantizeBlocks(ctx, held, kBlocks * n, components, anyAcNonZero);
        for (int m = 0; m < n; ++m) writeHeldH1V1(ctx, pixels, held + kMcuValues * static_cast<size_t>(m), x[m], y[m]);
        n = 0;
    };
    const BlockTables tables[kBlocks] = {blockTables<false>(ctx, 0), blockTables<false>(ctx, 1),
                                         blockTables<false>(ctx, 2)};
    for (int b = 0; b < kHeld * kBlocks; ++b) components[b] = static_cast<uint8_t>(tables[b % kBlocks].a);
    // The reader stays in registers from one MCU to the next, as in
    // decodeGreyRun.
    BitReader br = loadReader(ctx);
    FastCursor f = toFast(ctx, br);
    for (uint32_t m = 0; m < count; ++m) {
        int16_t* mcu = held + kMcuValues * static_cast<size_t>(n);
        for (int b = 0; b < kBlocks; ++b) {
            if (!decodeBlock<false>(ctx, tables[b], mcu + 64 * b, anyAcNonZero[kBlocks * n + b], br, f)) break;
        }
        // Also an abort asked for in the last progress report, noticed
        // after this MCU, which is then not written.
        if (failed(ctx)) {
            write();
            return -1;
        }
        x[n] = ctx->outX;
        y[n] = ctx->outY;
        ++n;
        if (endHeldMcu(ctx, step, n, kHeld, write)) return 0;
    }
    write();
    return 0;
}

void decodeMcu(DecodeContext* ctx) { decodeAll<false>(ctx); }

}  // namespace zurozuv
