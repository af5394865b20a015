// Table and miscellaneous segments: quantisation tables, Huffman tables with
// their decoding tables, the restart interval, and the segments that are
// skipped.
#include <algorithm>
#include <array>

#include "entropy/entropy.h"
#include "parse/parse.h"
#include "core/zigzag.h"
#include "stream/stream.h"

namespace zurozuv {

namespace {

// Allocates a list, or resizes the one a table defined before.
bool allocList(HLOCAL& handle, uint32_t bytes) {
    HLOCAL block = handle != nullptr ? LocalReAlloc(handle, bytes, kLmemZeroInit) : LocalAlloc(kLmemZeroInit, bytes);
    if (block == nullptr) return false;
    handle = block;
    return true;
}

template <class In>
int parseDqt(DecodeContext* ctx) {
    uint16_t length = In::word(ctx);
    if (failed(ctx)) return -1;
    // Signed as the length arithmetic always was: a length shorter than its
    // tables ends the loop after the table in progress.
    auto remaining = static_cast<int16_t>(length - 2);
    while (remaining > 0) {
        uint8_t b = In::byte(ctx);
        if (failed(ctx)) return -1;
        uint8_t precision = b >> 4;
        uint8_t number = b & 15;
        if (number > 3) {
            reportError(ctx, ErrorCode::badMarker, marker::dqt);
            return -1;
        }
        auto& table = ctx->quantTables[number];
        ctx->dequantOrderOf = 0;
        if (precision != 0) {
            for (int i = 0; i < 64; ++i) table[zigzagOrder[i]] = static_cast<int16_t>(In::word(ctx));
            remaining = static_cast<int16_t>(remaining - 129);
        } else {
            for (int i = 0; i < 64; ++i) table[zigzagOrder[i]] = In::byte(ctx);
            remaining = static_cast<int16_t>(remaining - 65);
        }
        if (failed(ctx)) return -1;
    }
    return 0;
}

template <class In>
int parseDht(DecodeContext* ctx) {
    uint16_t length = In::word(ctx);
    if (failed(ctx)) return -1;
    auto remaining = static_cast<int16_t>(length - 2);
    while (remaining > 0) {
        uint8_t b = In::byte(ctx);
        if (failed(ctx)) return -1;
        if ((b & 0xEC) != 0) {  // only 0x00..0x03 and 0x10..0x13 name a table
            reportError(ctx, ErrorCode::badMarker, marker::dht);
            return -1;
        }
        int table = b < 16 ? b : b - 12;
        uint8_t counts[16];
        uint32_t total = 0;
        for (uint8_t& count : counts) {
            count = In::byte(ctx);
            total += count;
        }
        if (failed(ctx)) return -1;
        if (!allocList(ctx->huffValHandles[table], total)) {
            reportError(ctx, ErrorCode::outOfMemory);
            return -1;
        }
        ctx->huffTotal[table] = 0;  // the list is valid only once it is built
        auto* values = static_cast<uint8_t*>(ctx->huffValHandles[table]);
        for (uint32_t i = 0; i < total; ++i) values[i] = In::byte(ctx);
        if (failed(ctx)) return -1;
        remaining = static_cast<int16_t>(remaining - static_cast<int32_t>(total) - 17);
        if (buildHuffmanTables(ctx, table, total, counts) != 0) return -1;
    }
    return 0;
}

int parseDri(DecodeContext* ctx) {
    if (!readRestartInterval(ctx, getWord(ctx))) return -1;
    return failed(ctx) ? -1 : 0;
}

}  // namespace

bool readRestartInterval(DecodeContext* ctx, uint16_t length) {
    if (length != 4) {
        ctx->errorCode = ErrorCode::badRestartSegment;  // no message for this one
        return false;
    }
    ctx->restartInterval = getWord(ctx);
    return true;
}

template <class In>
int skipSegment(DecodeContext* ctx, bool testLength) {
    uint16_t length = In::word(ctx);
    if (testLength && failed(ctx)) return -1;
    auto count = static_cast<uint16_t>(length - 2);
    for (uint32_t i = 0; i < count && !ctx->inExhausted; ++i) In::byte(ctx);
    return failed(ctx) ? -1 : 0;
}
template int skipSegment<PlainBytes>(DecodeContext* ctx, bool testLength);
template int skipSegment<CopiedBytes>(DecodeContext* ctx, bool testLength);

namespace {

// APP0 and APP14 are skipped as any other application segment, but their
// first bytes tell how a three-component frame is coded: a JFIF APP0, or an
// Adobe APP14 with its transform byte (at the lengths the format gives them).
template <class In>
int skipApplicationSegment(DecodeContext* ctx, uint8_t marker) {
    uint16_t length = In::word(ctx);
    auto count = static_cast<uint16_t>(length - 2);
    std::array<uint8_t, 12> head{};
    for (uint32_t i = 0; i < count && !ctx->inExhausted; ++i) {
        uint8_t b = In::byte(ctx);
        if (i < head.size()) head[i] = b;
    }
    if (failed(ctx)) return -1;
    static constexpr uint8_t kJfif[5] = {'J', 'F', 'I', 'F', 0};
    static constexpr uint8_t kAdobe[5] = {'A', 'd', 'o', 'b', 'e'};
    if (marker == 0xE0 && count >= 14 && std::equal(kJfif, kJfif + 5, head.begin())) ctx->sawJfif = true;
    if (marker == 0xEE && count >= 12 && std::equal(kAdobe, kAdobe + 5, head.begin())) {
        ctx->sawAdobe = true;
        ctx->adobeTransform = head[11];
    }
    return 0;
}

}  // namespace

int buildHuffmanTables(DecodeContext* ctx, int table, uint32_t total, const uint8_t counts[16]) {
    if (!allocList(ctx->huffSizeHandles[table], (total + 1) * 2) ||
        !allocList(ctx->huffCodeHandles[table], (total + 1) * 2)) {
        reportError(ctx, ErrorCode::outOfMemory);
        return -1;
    }
    // An info call ends at the frame header, before any scan decodes with
    // the codes, their decoding tables or the lookaheads.
    if (ctx->infoMode) return 0;
    auto* sizes = static_cast<uint16_t*>(ctx->huffSizeHandles[table]);
    auto* codes = static_cast<uint16_t*>(ctx->huffCodeHandles[table]);
    uint32_t k = 0;
    for (int length = 1; length <= 16; ++length) {
        for (int i = 0; i < counts[length - 1]; ++i) sizes[k++] = static_cast<uint16_t>(length);
    }
    sizes[k] = 0;
    codes[total] = 0;

    // Code generation of ITU-T T.81 figure C.2. An empty table has no codes.
    if (total != 0) {
        k = 0;
        uint16_t code = 0;
        uint16_t si = sizes[0];
        for (;;) {
            codes[k] = code;
            code = static_cast<uint16_t>(code + 1);
            ++k;
            if (sizes[k] == si) continue;
            if (sizes[k] == 0) break;
            do {
                code = static_cast<uint16_t>(code << 1);
                ++si;
            } while (sizes[k] != si);
        }
    }

    // Decoding tables of ITU-T T.81 figure F.15.
    uint32_t j = 0;
    for (int length = 1; length <= 16; ++length) {
        if (counts[length - 1] == 0) {
            ctx->valPtr[table][length] = -1;
            ctx->minCode[table][length] = -1;
            ctx->maxCode[table][length] = -1;
        } else {
            ctx->valPtr[table][length] = static_cast<int16_t>(j);
            ctx->minCode[table][length] = static_cast<int16_t>(codes[j]);
            j += counts[length - 1] - 1u;
            ctx->maxCode[table][length] = static_cast<int16_t>(codes[j]);
            ++j;
        }
    }
    ctx->huffTotal[table] = static_cast<uint16_t>(total);

    buildLookahead(ctx, table);
    buildCombinedLookup(ctx, table);
    if (table >= 4) {
        ctx->huffSkipReady[static_cast<size_t>(table - 4)] = false;
        ctx->huffPairReady[static_cast<size_t>(table - 4)] = false;
    }
    return 0;
}

template <class In>
int parseTableSegment(DecodeContext* ctx, uint8_t marker) {
    if (marker == 0xE0 || marker == 0xEE) return skipApplicationSegment<In>(ctx, marker);
    if (marker >= 0xE0 && marker <= 0xEF) return skipSegment<In>(ctx, false);
    switch (marker) {
        case marker::dht: return parseDht<In>(ctx);
        // Decoding passes over DAC's bytes with the marker search.
        case 0xCC: return 0;
        case marker::dqt: return parseDqt<In>(ctx);
        case marker::dri: return parseDri(ctx);
        case 0xFE: return skipSegment<In>(ctx, true);
        default: reportError(ctx, ErrorCode::badMarker, marker); return -1;
    }
}
template int parseTableSegment<PlainBytes>(DecodeContext* ctx, uint8_t marker);
template int parseTableSegment<CopiedBytes>(DecodeContext* ctx, uint8_t marker);

}  // namespace zurozuv
