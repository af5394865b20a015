// The parallel decode of a scan without restart intervals (see scan_ahead.h).
//
// Positions in the copy are bits taken, counted from its first byte, which is
// the byte the reader stands on at the start of the scan. The copy's bytes are
// data bytes: a stuffed 0xFF is one byte, its zero is gone. The chunks the
// decoder reads are kept only as far as needed to make them again: for each,
// the copy's byte that starts it and whether it starts with the zero of a
// pair split by the chunk's edge, and the raw bytes from the end of the data
// on (the marker that ends it and what follows in the chunks read).
#include "scan/scan_ahead.h"


#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ahead/chunks_ahead.h"
#include "core/workers.h"
#include "entropy/bit_reader.h"
#include "entropy/entropy.h"
#include "entropy/walk.h"
#include "output/mcu_routines.h"
#include "scan/ahead_common.h"
#include "scan/scan.h"
#include "pipeline/pipeline.h"
#include "platform/host.h"
#include "stream/stream.h"

namespace zurozuv {

namespace {

// A piece is at least this long, so that the walks that bring the pieces
// into step stay a small part of the work.
constexpr uint32_t kDefaultMinimumPieceBytes = 32 * 1024;
// Pieces per thread. With one piece each, the region of a thread that starts
// late (the calling thread makes the progress reports first, and a worker
// may still be waking up) ends the decode late; with two, the others take
// up its second one. Three were measured barely faster than two, at 0.4 MB
// more peak memory for grey half size.
constexpr uint32_t kPiecesPerThread = 2;
// MCU starts a piece notes for the walk of the piece before it to meet. The
// walks meet within a few MCUs on real data; beyond this they count as not
// meeting, and the MCU loop takes over there.
constexpr uint32_t kListMcus = 256;
// New starts a list or a walk may make. Real data fall into step after a
// few; data that refuse codes at nearly every bit would otherwise have every
// piece walked bit by bit to the end of the scan, seconds of work before the
// MCU loop reports the first corrupt code.
constexpr uint32_t kMaxNewStarts = 128;
constexpr uint32_t kPadding = kCopyPadding;
// The copy is given back in steps of this many bytes, all but the last
// kReleaseMargin behind a worker. Each step flushes the address caches of
// every processor running a worker: steps of 8 KB were measured 4% slower
// (grey half size on 15 threads), steps of 32 KB 0.6 MB higher at the peak.
constexpr size_t kReleaseStep = 16 * 1024;
constexpr size_t kReleaseMargin = 2 * 1024;
constexpr uint64_t kMaxCopyBytes = uint64_t{1} << 28;
// The raw bytes from the end of the data on: the rest of its chunk, and the
// next chunk when a 0xFF ends a chunk and the byte after it decides.
constexpr uint32_t kTailBytes = 2 * kChunkSize + 1;

using Sums = std::array<int16_t, 4>;

struct ListEntry {
    uint32_t bit;
    Sums sums;  // of the DC differences before this MCU, from the piece's start
};

struct Piece {
    uint32_t startBit;
    ListEntry* list;
    uint32_t listLength;
    std::atomic<uint32_t> listDone;
    // Where this piece's walk met an MCU start of the next piece's list: the
    // list's index, this walk's MCU count and DC sums there.
    bool met;
    uint32_t metIndex;
    uint32_t metMcu;
    Sums metSums;
    uint32_t walked;  // MCUs walked without a refused code, in the data
    uint32_t restartedAt;  // 1 + the MCU count at the walk's last new start, 0 for none
};

struct Region {
    uint32_t mcus;
    uint32_t startBit;
    Sums preds;
    int32_t outX;
    int32_t outY;
    // After the region: the reader in the copy and the DC predictors.
    uint32_t endByte;
    uint8_t endMask;
    Sums endPreds;
};

struct ChunkStart {
    uint32_t copyAt;  // the copy's first byte whose first raw byte is in this chunk or later
    bool leadingZero;  // the chunk opens with the stuffed zero of a 0xFF in the chunk before
};

struct Ahead {
    // The chunks read beyond where the decoder stands, made again from the copy.
    ChunksAhead ahead;
    // Tables and frame, read only while workers run, but for the output
    // position and the error the progress reports change meanwhile: the
    // decoding workers copy the context's first part from a snapshot.
    const DecodeContext* ctx;
    DecodeContext* snapshot;
    ListEntry* lists;  // every piece's list, one mapping
    size_t listBytes;
    uint8_t* copy;
    size_t copyCapacity;  // bytes mapped, padding included
    uint32_t copyBytes;
    uint32_t validBits;
    // Where each chunk starts in the copy: chunk 0 is the one in the input buffer.
    ChunkStart* chunkStarts;  // indexed 1..chunks
    uint32_t chunkRoom;       // entries after the first
    uint8_t tail[kTailBytes];
    uint64_t tailRaw;  // raw offset of tail[0], counted from chunk 0's start
    uint32_t tailBytes;

    ScanBlocks blocks;

    Piece* pieces;
    uint32_t pieceCount;
    uint32_t listMcus;
    Region* regions;
    uint8_t* pixels;
    std::array<uint8_t, 4> wanted;
    uint8_t* rowPtr;
    std::atomic<bool> cancel;
    TaskGroup group;
};

enum class Step { mcu, refused, end };

// One MCU from bit p: refused at a code the decoder refuses, end where the
// MCU runs past the data (or a refused code may take bits past it).
inline Step walkMcu(const Ahead& ah, uint32_t& p, Sums& sums) {
    const ScanBlocks& blocks = ah.blocks;
    for (uint32_t b = 0; b < blocks.perMcu; ++b) {
        int16_t diff;
        uint32_t dcEnd;
        if (!walkBlock(ah.ctx, ah.copy, p, blocks.dcTable[b], blocks.acTable[b], blocks.skip[b], diff, dcEnd)) {
            return p + 2 * kFastBits > ah.validBits ? Step::end : Step::refused;
        }
        if (p > ah.validBits) return Step::end;
        int16_t& sum = sums[blocks.component[b]];
        sum = static_cast<int16_t>(sum + diff);
    }
    return Step::mcu;
}

// A walk from a piece's arbitrary start meets codes the decoder would refuse
// until it falls into step: at such an MCU it starts again one bit further
// on, as long as its MCU count is below the list's length (the next piece's
// walk must be met within it). The list and the walk of a piece take the
// same path, and a piece's MCUs count only from the last new start on.
void makeList(Ahead& ah, Piece& piece) {
    uint32_t p = piece.startBit;
    Sums sums{};
    uint32_t n = 0;
    uint32_t newStarts = 0;
    while (n < ah.listMcus) {
        const uint32_t start = p;
        const Sums before = sums;
        const Step step = walkMcu(ah, p, sums);
        if (step == Step::mcu) {
            piece.list[n++] = {start, before};
            continue;
        }
        if (step == Step::end || ++newStarts > kMaxNewStarts) break;
        p = start + 1;
        sums = before;
    }
    piece.listLength = n;
    piece.listDone.store(1, std::memory_order_release);
}

void walkPiece(Ahead& ah, uint32_t index) {
    Piece& piece = ah.pieces[index];
    const Piece* next = index + 1 < ah.pieceCount ? &ah.pieces[index + 1] : nullptr;
    // The next piece's list comes from a task of a lower number: it is
    // running or done.
    if (next != nullptr) {
        for (uint32_t steps = 0; next->listDone.load(std::memory_order_acquire) == 0;) backOff(steps);
    }
    uint32_t p = piece.startBit;
    Sums sums{};
    uint32_t mcu = 0;
    uint32_t at = 0;
    uint32_t newStarts = 0;
    for (;;) {
        if (next != nullptr && p >= next->startBit) {
            while (at < next->listLength && next->list[at].bit < p) ++at;
            if (at == next->listLength) break;
            if (next->list[at].bit == p) {
                piece.met = true;
                piece.metIndex = at;
                piece.metMcu = mcu;
                piece.metSums = sums;
                break;
            }
        }
        const uint32_t start = p;
        const Sums before = sums;
        const Step step = walkMcu(ah, p, sums);
        if (step == Step::mcu) {
            ++mcu;
            continue;
        }
        // The walk from the scan's start is the decoder's: it never starts again.
        if (index == 0 || mcu >= ah.listMcus || step == Step::end || ++newStarts > kMaxNewStarts) break;
        p = start + 1;
        sums = before;
        piece.restartedAt = mcu + 1;
    }
    piece.walked = mcu;
}

// Tasks 0 .. pieces-2 make the lists of pieces 1 .. pieces-1; the tasks after
// them walk the pieces.
void walkTask(void* arg, uint32_t task) {
    auto& ah = *static_cast<Ahead*>(arg);
    if (task + 1 < ah.pieceCount) {
        makeList(ah, ah.pieces[task + 1]);
    } else {
        walkPiece(ah, task + 1 - ah.pieceCount);
    }
}

// The reader's byte and next-bit mask once `bit` bits of the copy are taken.
inline void readerAt(uint32_t bit, uint32_t& byte, uint8_t& mask) {
    if (bit == 0) {
        byte = 0;
        mask = 128;
        return;
    }
    byte = (bit - 1) >> 3;
    const uint32_t taken = bit - byte * 8;
    mask = static_cast<uint8_t>(taken == 8 ? 0 : 0x80u >> taken);
}

void regionTask(void* arg, uint32_t r) {
    auto& ah = *static_cast<Ahead*>(arg);
    Region& region = ah.regions[r];
    if (ah.cancel.load(std::memory_order_relaxed)) return;
    // On the stack, as the bands' workers keep theirs: no heap block that
    // would come and go with the thread count.
    DecodeContext context;
    DecodeContext* local = &context;
    makeWorkerContext(local, ah.snapshot, ah.ctx, ah.blocks, ah.wanted, ah.copy, ah.copyBytes);
    uint32_t byte;
    readerAt(region.startBit, byte, local->bitMask);
    local->inPos = ah.copy + byte;
    local->dcPred = region.preds;
    local->outX = region.outX;
    local->outY = region.outY;
    local->rowPtr = ah.rowPtr;
    local->finished = false;
    // The copy's pages behind the worker go back as it moves on, a margin
    // kept for where the input is put back at the end; only pages wholly
    // inside the region, which no other worker reads.
    auto page = [](size_t at) { return at & ~(kReleaseStep - 1); };
    size_t released = page(byte + kReleaseStep - 1);
    uint32_t left = region.mcus;
    while (left != 0 && !ah.cancel.load(std::memory_order_relaxed)) {
        const uint32_t n = std::min(left, kCancelStep);
        if (decodeMcuRun(local, n, ah.pixels) != 0) break;
        left -= n;
        if (local->finished) break;
        const size_t behind = static_cast<size_t>(local->inPos - ah.copy);
        if (behind > released + kReleaseStep + kReleaseMargin) {
            const size_t upTo = page(behind - kReleaseMargin);
            host::discardPages(ah.copy + released, upTo - released);
            released = upTo;
        }
    }
    region.endByte = static_cast<uint32_t>(local->inPos - ah.copy);
    region.endMask = local->bitMask;
    region.endPreds = local->dcPred;
}

// ---------------------------------------------------------------------------
// Reading ahead and handing back.

struct Unstuffer {
    uint32_t length;   // bytes in the copy
    bool pendingFF;    // the last raw byte was 0xFF; the next one decides
    uint64_t ffRaw;    // its raw offset
    bool ended;
    uint64_t endRaw;   // raw offset of the end of the data
};

// Takes the raw bytes at raw offset `raw` into the copy, up to the end of the
// data: a 0xFF followed by anything but a stuffed zero, or the copy's room.
void unstuff(Ahead& ah, Unstuffer& u, const uint8_t* bytes, uint32_t count, uint64_t raw) {
    uint32_t i = 0;
    const uint32_t room = static_cast<uint32_t>(ah.copyCapacity - kPadding);
    while (i < count && !u.ended) {
        if (u.pendingFF) {
            u.pendingFF = false;
            if (bytes[i] != 0x00 || u.length == room) {
                u.ended = true;
                u.endRaw = u.ffRaw;
                break;
            }
            ah.copy[u.length++] = 0xFF;
            ++i;
            continue;
        }
        const auto* ff = static_cast<const uint8_t*>(std::memchr(bytes + i, 0xFF, count - i));
        const uint32_t stop = ff != nullptr ? static_cast<uint32_t>(ff - bytes) : count;
        const uint32_t run = std::min(stop - i, room - u.length);
        std::memcpy(ah.copy + u.length, bytes + i, run);
        u.length += run;
        i += run;
        if (i < stop) {  // out of room
            u.ended = true;
            u.endRaw = raw + i;
            break;
        }
        if (ff != nullptr) {
            u.pendingFF = true;
            u.ffRaw = raw + i;
            ++i;
        }
    }
}

// Keeps the raw bytes of a chunk from the end of the data on.
void keepTail(Ahead& ah, const uint8_t* bytes, uint32_t count, uint64_t raw) {
    if (raw + count <= ah.tailRaw) return;
    const uint64_t from = std::max(raw, ah.tailRaw);
    const auto skip = static_cast<uint32_t>(from - raw);
    const auto at = static_cast<uint32_t>(from - ah.tailRaw);
    const uint32_t n = std::min(count - skip, kTailBytes - at);
    std::memcpy(ah.tail + at, bytes + skip, n);
    ah.tailBytes = std::max(ah.tailBytes, at + n);
}

// Reads the chunks of the rest of the scan's data into the copy. Every chunk
// read goes through the input's own reads, so a read that fails, or data that
// end, show in the copy exactly where the decoder would meet them.
void readAhead(Ahead& ah, DecodeContext* ctx) {
    Unstuffer u{};
    startChunksAhead(ah.ahead, ctx);
    const uint32_t firstOffset = ah.ahead.firstOffset;
    const auto firstBytes = static_cast<uint32_t>(ctx->inEnd - ctx->inBuf);
    ah.copy[0] = *ctx->inPos;
    u.length = 1;
    unstuff(ah, u, ctx->inBuf + firstOffset + 1, firstBytes - firstOffset - 1, firstOffset + 1);
    ah.tailRaw = UINT64_MAX;
    bool last = ctx->inLastChunk;
    if (u.ended) {
        ah.tailRaw = u.endRaw;
        keepTail(ah, ctx->inBuf, firstBytes, 0);
    }
    uint8_t chunk[kChunkSize];
    // After the end of the data one more chunk may still be needed: the one
    // whose first byte decides a 0xFF at the end of the chunk before.
    // A file that grew since its size was taken may hold more chunks than
    // there is room for: the data then end with the last chunk read.
    while (!last && !u.ended && ah.ahead.chunks < ah.chunkRoom) {
        const uint32_t k = ah.ahead.chunks + 1;
        const uint64_t raw = uint64_t{k} * kChunkSize;
        ah.chunkStarts[k] = {u.length + (u.pendingFF ? 1u : 0u), u.pendingFF};
        const uint32_t count = readChunkAhead(ah.ahead, ctx, chunk);
        last = count != kChunkSize;
        unstuff(ah, u, chunk, count, raw);
        if (u.ended) {
            if (ah.tailRaw == UINT64_MAX) ah.tailRaw = u.endRaw;
            // The 0xFF that ended the data may be the last byte of the
            // chunk before.
            if (u.endRaw < raw) {
                ah.chunkStarts[k] = {u.length, false};
                ah.tail[0] = 0xFF;
                ah.tailBytes = 1;
            }
            keepTail(ah, chunk, count, raw);
        }
    }
    if (!u.ended) {
        // The input ended: a 0xFF left waiting has no byte to decide it.
        const uint32_t chunks = ah.ahead.chunks;
        u.endRaw = u.pendingFF ? u.ffRaw : uint64_t{chunks} * kChunkSize + (chunks == 0 ? firstBytes : ah.ahead.lastChunkBytes);
        ah.tailRaw = u.endRaw;
        if (u.pendingFF) {
            // The 0xFF itself is the whole tail.
            ah.tail[0] = 0xFF;
            ah.tailBytes = 1;
        }
    }
    ah.copyBytes = u.length;
    ah.validBits = u.length * 8;
    std::memset(ah.copy + u.length, 0, kPadding);
}

// Chunk k (1 .. chunks) as it was read, made again from the copy and the tail.
void remakeChunk(const Ahead& ah, uint32_t k, uint8_t* out) {
    const uint32_t length = chunkBytes(ah.ahead, k);
    uint32_t pos = 0;
    uint32_t at = ah.chunkStarts[k].copyAt;
    if (ah.chunkStarts[k].leadingZero && pos < length) out[pos++] = 0x00;
    const uint64_t raw = uint64_t{k} * kChunkSize;
    while (pos < length && at < ah.copyBytes && raw + pos < ah.tailRaw) {
        const uint8_t b = ah.copy[at++];
        out[pos++] = b;
        if (b == 0xFF && pos < length) out[pos++] = 0x00;
    }
    if (pos < length) {
        const uint64_t from = raw + pos;
        const auto skip = static_cast<uint32_t>(from - ah.tailRaw);
        std::memcpy(out + pos, ah.tail + skip, length - pos);
    }
}

// The raw offset the reader stands at with byte `byte` of the copy entered:
// the byte itself, or the stuffed zero after it when it is a 0xFF.
uint64_t rawEnter(const Ahead& ah, uint32_t byte) {
    if (byte == 0) return ah.ahead.firstOffset;
    // The last chunk that starts at or before the byte.
    uint32_t lo = 0;
    uint32_t hi = ah.ahead.chunks;
    while (lo < hi) {
        const uint32_t mid = (lo + hi + 1) / 2;
        if (ah.chunkStarts[mid].copyAt <= byte) lo = mid;
        else hi = mid - 1;
    }
    uint64_t raw;
    uint32_t from;
    if (lo == 0) {
        raw = ah.ahead.firstOffset + 1;
        from = 1;
    } else {
        raw = uint64_t{lo} * kChunkSize + (ah.chunkStarts[lo].leadingZero ? 1u : 0u);
        from = ah.chunkStarts[lo].copyAt;
    }
    for (uint32_t i = from; i < byte; ++i) raw += ah.copy[i] == 0xFF ? 2 : 1;
    return raw + (ah.copy[byte] == 0xFF ? 1 : 0);
}

void freeAhead(Ahead* ah);

void remakeFromCopy(const ChunksAhead* ahead, uint32_t k, uint8_t* out) {
    remakeChunk(*static_cast<const Ahead*>(ahead->owner), k, out);
}

void releaseAhead(ChunksAhead* ahead) { freeAhead(static_cast<Ahead*>(ahead->owner)); }

// Puts the input where the reader stands with byte `byte` of the copy
// entered and `mask` its next bit (see placeReader in chunks_ahead.h).
void placeReader(Ahead* ah, DecodeContext* ctx, uint32_t byte, uint8_t mask) {
    const bool onStuffedFF = byte != 0 && ah->copy[byte] == 0xFF;
    placeReader(&ah->ahead, ctx, rawEnter(*ah, byte), onStuffedFF, mask);
}

struct Plan {
    uint32_t regions;   // regions decoded ahead
    uint32_t end;       // MCUs they cover
    bool complete;      // they reach the last MCU needed
    uint32_t nextBit;   // otherwise: where the MCU loop goes on, with these predictors
    Sums nextPreds;
};

// Carries the walk from the scan's start from piece to piece: the regions
// whose every MCU is known to decode, up to the MCUs needed.
Plan planRegions(Ahead& ah, const DecodeContext* ctx, uint32_t needed, uint32_t perRow, int32_t stepX, int32_t stepY) {
    Plan plan{};
    uint32_t first = 0;  // the region's first MCU
    uint32_t index = 0;  // its first MCU in its piece's walk
    uint32_t bit = 0;
    Sums preds = ctx->dcPred;
    Sums base{};
    const int32_t outY0 = ctx->outY;
    for (uint32_t i = 0; i < ah.pieceCount; ++i) {
        const Piece& piece = ah.pieces[i];
        Region& region = ah.regions[plan.regions];
        region.startBit = bit;
        region.preds = preds;
        region.outX = static_cast<int32_t>(first % perRow) * stepX;
        region.outY = outY0 - static_cast<int32_t>(first / perRow) * stepY;
        // The region's MCUs must all lie after the walk's last new start.
        if (piece.restartedAt > index) break;
        if (piece.walked >= index && piece.walked - index >= needed - first) {
            region.mcus = needed - first;
            ++plan.regions;
            plan.end = needed;
            plan.complete = true;
            return plan;
        }
        if (!piece.met || piece.metMcu < index) break;
        region.mcus = piece.metMcu - index;
        if (region.mcus != 0) ++plan.regions;
        first += piece.metMcu - index;
        for (size_t c = 0; c < 4; ++c) {
            preds[c] = static_cast<int16_t>(preds[c] + static_cast<int16_t>(piece.metSums[c] - base[c]));
        }
        const Piece& next = ah.pieces[i + 1];
        index = piece.metIndex;
        bit = next.list[index].bit;
        base = next.list[index].sums;
    }
    plan.end = first;
    plan.nextBit = bit;
    plan.nextPreds = preds;
    return plan;
}

void freeAhead(Ahead* ah) {
    if (ah->copy != nullptr) host::unmapPages(ah->copy, ah->copyCapacity);
    std::free(ah->chunkStarts);
    freeSnapshot(ah->snapshot);
    if (ah->lists != nullptr) host::unmapPages(ah->lists, ah->listBytes);
    delete[] ah->pieces;
    delete[] ah->regions;
    delete ah;
}

}  // namespace

bool prepareScanBlocks(DecodeContext* ctx, ScanBlocks& blocks) {
    blocks = ScanBlocks{};
    for (int i = 0; i < ctx->scanCount; ++i) {
        const int a = ctx->scanComponent[i];
        const int acTable = 4 + ctx->scanAcTable[i];
        if (skipTable(ctx, acTable) == nullptr) buildSkipLookup(ctx, acTable);
        if (pairTable(ctx, acTable) == nullptr && !buildPairLookup(ctx, acTable)) return false;
        for (int b = 0; b < ctx->componentBlocks[a]; ++b) {
            if (blocks.perMcu == kMaxScanBlocks) return false;
            const uint32_t slot = blocks.perMcu++;
            blocks.component[slot] = static_cast<uint8_t>(a);
            blocks.dcTable[slot] = ctx->scanDcTable[i];
            blocks.acTable[slot] = static_cast<uint8_t>(acTable);
            blocks.skip[slot] = skipTable(ctx, acTable);
        }
    }
    return true;
}

void makeWorkerContext(DecodeContext* local, const DecodeContext* snapshot, const DecodeContext* ctx,
                       const ScanBlocks& blocks, const std::array<uint8_t, 4>& wanted, uint8_t* copy,
                       uint32_t copyBytes) {
    copyWorkerState(local, snapshot);
    for (uint32_t b = 0; b < blocks.perMcu; ++b) {
        for (const uint8_t t : {blocks.dcTable[b], blocks.acTable[b]}) {
            local->huffLookup[lookaheadSlot(t)] = ctx->huffLookup[lookaheadSlot(t)];
            local->huffCombined[lookaheadSlot(t)] = ctx->huffCombined[lookaheadSlot(t)];
        }
    }
    local->componentWanted = wanted;
    local->dequantOrderOf = 0;
    local->statusProc = nullptr;
    local->errorCode = ErrorCode::none;
    local->inFile = 0;
    local->memRemaining = 0;
    local->inReplay = nullptr;
    local->inLastChunk = true;
    local->inBuf = copy;
    local->inEnd = copy + copyBytes;
    local->inSafeEnd = copy + copyBytes + 8;
    local->finished = false;
}

ScanAheadTestSettings& scanAheadTestSettings() {
    thread_local ScanAheadTestSettings settings{};
    return settings;
}

int runScanAhead(DecodeContext* ctx, Pipeline* pipeline, uint32_t count, uint8_t* pixels, uint32_t& done) {
    done = 0;
    if (ctx->slowEntropy || ctx->outX != 0 || ctx->outY < 0 || ctx->scaleShift < 0 || ctx->scaleShift > 1) return 0;
    const PipelineShape shape = pipelineShape(pipeline);
    if (shape.threads < 2) return 0;
    const ScanAheadTestSettings& settings = scanAheadTestSettings();
    const uint32_t minimumPiece = settings.minimumPieceBytes != 0 ? settings.minimumPieceBytes : kDefaultMinimumPieceBytes;

    // The MCUs the loop would decode: up to the one that completes the bitmap.
    const auto [perRow, needed] = scanExtent(ctx, shape, count);

    uint64_t left;
    if (!inputLeft(ctx, left)) return 0;
    const uint64_t copyBytes = left + static_cast<uint64_t>(ctx->inEnd - ctx->inPos);
    if (copyBytes >= kMaxCopyBytes) return 0;
    uint32_t pieces = settings.pieces != 0 ? settings.pieces : shape.threads * kPiecesPerThread;
    pieces = static_cast<uint32_t>(std::min<uint64_t>(pieces, copyBytes / minimumPiece));
    if (pieces < 2) return 0;

    // The scan's blocks in MCU order, with their tables; every lookahead the
    // workers use is made here, before any of them starts.
    auto* ah = new (std::nothrow) Ahead{};
    if (ah == nullptr) return 0;
    ah->ahead.owner = ah;
    ah->ahead.remake = remakeFromCopy;
    ah->ahead.release = releaseAhead;
    ah->ctx = ctx;
    ah->listMcus = settings.listMcus != 0 ? std::min(settings.listMcus, kListMcus) : kListMcus;
    if (!prepareScanBlocks(ctx, ah->blocks)) {
        delete ah;
        return 0;
    }

    ah->copyCapacity = static_cast<size_t>((copyBytes + kPadding + 4095) & ~uint64_t{4095});
    // The copy is filled on this thread before any worker starts, every page
    // of it: faulted in with the mapping, its pages come at a fraction of
    // the cost of one fault each on the way.
    void* map = host::mapPages(ah->copyCapacity, true);
    const uint64_t chunkCount = left / kChunkSize + 2;
    ah->chunkStarts = static_cast<ChunkStart*>(std::malloc(static_cast<size_t>((chunkCount + 1) * sizeof(ChunkStart))));
    ah->chunkRoom = static_cast<uint32_t>(chunkCount);
    ah->pieces = new (std::nothrow) Piece[pieces]{};
    ah->regions = new (std::nothrow) Region[pieces]{};
    bool ok = map != nullptr && ah->chunkStarts != nullptr && ah->pieces != nullptr && ah->regions != nullptr;
    ah->copy = static_cast<uint8_t*>(map);
    ah->pieceCount = ok ? pieces : 0;
    // The pieces' lists in one mapping, out of the C heap as the snapshots are.
    if (ok) {
        ah->listBytes = size_t{pieces} * kListMcus * sizeof(ListEntry);
        ah->lists = static_cast<ListEntry*>(host::mapPages(ah->listBytes, false));
        ok = ah->lists != nullptr;
    }
    for (uint32_t i = 0; ok && i < pieces; ++i) ah->pieces[i].list = ah->lists + size_t{i} * kListMcus;
    if (!ok) {
        freeAhead(ah);
        return 0;
    }

    // From here on chunks are read: every way out hands back what the
    // decoder has not reached.
    readAhead(*ah, ctx);
    for (uint32_t i = 0; i < pieces; ++i) {
        ah->pieces[i].startBit = static_cast<uint32_t>(uint64_t{ah->copyBytes} * i / pieces) * 8;
    }
    ah->pieces[0].listDone.store(1, std::memory_order_relaxed);
    runTasks(shape.threads, 2 * pieces - 1, walkTask, ah);

    Plan plan = planRegions(*ah, ctx, needed, perRow, shape.stepX, shape.stepY);
    ah->pixels = pixels;
    ah->wanted = shape.wanted;
    ah->rowPtr = ctx->rowPtr;

    // The bands of an earlier scan write the same pixels: they go first.
    flushPipeline(pipeline, ctx);
    settlePipeline(pipeline);
    if (plan.regions != 0) {
        ah->snapshot = newSnapshot();
        if (ah->snapshot != nullptr) {
            copyWorkerState(ah->snapshot, ctx);
        } else {
            plan = Plan{0, 0, false, 0, ctx->dcPred};
        }
    }
    if (plan.regions != 0) startTasks(&ah->group, shape.threads, plan.regions, regionTask, ah);
    // The progress reports of the MCUs decoded ahead, as the loop makes them.
    // An abort is noticed after the next MCU: when that one is decoded ahead
    // too, it is known to decode, and the call ends here.
    for (uint32_t n = 0; n < plan.end; ++n) {
        stepOutput(ctx, shape.stepX, shape.stepY);
        if (failed(ctx) && n + 1 < plan.end) {
            ah->cancel.store(true, std::memory_order_relaxed);
            if (plan.regions != 0) finishTasks(&ah->group);
            freeAhead(ah);
            return -1;
        }
    }
    if (plan.regions != 0) finishTasks(&ah->group);

    if (plan.complete) {
        const Region& last = ah->regions[plan.regions - 1];
        ctx->dcPred = last.endPreds;
        if (ctx->outY < 0) ctx->finished = true;
        placeReader(ah, ctx, last.endByte, last.endMask);
    } else {
        uint32_t byte;
        uint8_t mask;
        readerAt(plan.nextBit, byte, mask);
        ctx->dcPred = plan.nextPreds;
        placeReader(ah, ctx, byte, mask);
    }
    done = plan.end;
    return 0;
}

}  // namespace zurozuv
