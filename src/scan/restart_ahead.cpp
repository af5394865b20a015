// The parallel decode of a scan with restart intervals (see restart_ahead.h).
//
// Raw offsets count from the first byte of the chunk in the input buffer
// when the scan starts (chunk 0); chunk k starts at raw offset 1000 k, and
// the raw bytes are kept at those offsets, so any chunk read ahead can be
// delivered again as it was. The copy holds the data bytes of the intervals
// one after the other: a stuffed 0xFF is one byte, its zero is gone, and the
// restart markers are left out.
#include "scan/restart_ahead.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ahead/chunks_ahead.h"
#include "core/workers.h"
#include "entropy/entropy.h"
#include "output/mcu_routines.h"
#include "scan/ahead_common.h"
#include "scan/scan.h"
#include "pipeline/pipeline.h"
#include "scan/scan_ahead.h"
#include "platform/host.h"
#include "stream/stream.h"

namespace zurozuv {

namespace {

// A scan this short is left to the MCU loop.
constexpr uint32_t kDefaultMinimumBytes = 64 * 1024;
constexpr uint64_t kMaxRawBytes = uint64_t{1} << 28;
// Tasks per thread: intervals differ in length, so several tasks each keep
// the threads busy to the end.
constexpr uint32_t kTasksPerThread = 4;
// The raw bytes behind the calling thread go back in steps of this size.
constexpr uint64_t kRawReleaseStep = 64 * 1024;
constexpr size_t kPage = 4096;

enum : uint8_t { kPending, kGood, kBad };

struct Interval {
    uint32_t copyStart;  // its first data byte in the copy
    uint32_t copyEnd;    // one past its last
    uint64_t rawStart;   // the raw offset of its first byte
    uint8_t marker;      // the restart marker after it, 0 where the data end instead
    // Set by the worker that decodes it, published by state.
    std::atomic<uint8_t> state;
    bool endsOnFF;  // the byte of its last bit is a 0xFF
    uint32_t endByte;
    uint8_t endMask;
    std::array<int16_t, 4> endPreds;
};

struct Restarts {
    // Chunk k is kept at raw offset k * kChunkSize of raw.
    ChunksAhead ahead;
    const DecodeContext* ctx;
    DecodeContext* snapshot;
    ScanBlocks blocks;
    std::array<uint8_t, 4> wanted;
    uint8_t* pixels;
    uint8_t* rowPtr;
    int32_t stepX;
    int32_t stepY;
    uint32_t perRow;
    int32_t outY0;
    std::array<int16_t, 4> startPreds;

    uint8_t* raw;
    size_t rawCapacity;
    uint64_t rawBytes;      // read so far
    uint64_t released;      // raw bytes given back from the start
    uint8_t* copy;
    size_t copyCapacity;
    uint32_t copyBytes;

    Interval* intervals;
    uint32_t intervalRoom;  // the whole intervals of the scan, at most
    uint32_t known;         // intervals whose end is known
    uint32_t open;          // intervals started
    uint64_t scanned;       // raw bytes taken into the copy
    bool dataEnded;

    uint32_t interval;  // MCUs per interval
    uint32_t taken;     // intervals decoded ahead
    uint32_t needed;    // MCUs up to the one that completes the bitmap
    uint32_t tasks;
    std::atomic<uint32_t> firstBad;
    std::atomic<bool> cancel;
    TaskGroup group;
};

uint32_t mcusOf(const Restarts& rs, uint32_t j) {
    return std::min(rs.interval, rs.needed - j * rs.interval);
}

// ---------------------------------------------------------------------------
// Reading ahead.

void endInterval(Restarts& rs, uint8_t marker) {
    Interval& in = rs.intervals[rs.open - 1];
    in.copyEnd = rs.copyBytes;
    in.marker = marker;
    rs.known = rs.open;
}

// Takes the raw bytes read so far into the copy: data bytes go on, a
// restart marker ends an interval and starts the next, and anything else
// after a 0xFF ends the data. Stops once the intervals to be decoded all
// have their ends. A 0xFF that ends the bytes read waits for the next chunk.
void scanRaw(Restarts& rs) {
    while (!rs.dataEnded && rs.scanned < rs.rawBytes) {
        const uint8_t* from = rs.raw + rs.scanned;
        const auto count = static_cast<size_t>(rs.rawBytes - rs.scanned);
        const auto* ff = static_cast<const uint8_t*>(std::memchr(from, 0xFF, count));
        const size_t run = ff != nullptr ? static_cast<size_t>(ff - from) : count;
        std::memcpy(rs.copy + rs.copyBytes, from, run);
        rs.copyBytes += static_cast<uint32_t>(run);
        rs.scanned += run;
        if (ff == nullptr || rs.scanned + 1 >= rs.rawBytes) break;
        const uint8_t code = rs.raw[rs.scanned + 1];
        if (code == 0x00) {
            rs.copy[rs.copyBytes++] = 0xFF;
            rs.scanned += 2;
            continue;
        }
        if (code < marker::rst0 || code > marker::rst0 + 7) {
            rs.dataEnded = true;
            break;
        }
        endInterval(rs, code);
        rs.scanned += 2;
        if (rs.open == rs.intervalRoom) {
            rs.dataEnded = true;
            break;
        }
        Interval& next = rs.intervals[rs.open++];
        next.copyStart = rs.copyBytes;
        next.rawStart = rs.scanned;
    }
}

// Reads the chunks of the rest of the scan through the input's own reads,
// so that a read that fails, or data that end, show here exactly where the
// decoder would meet them.
void readAhead(Restarts& rs, DecodeContext* ctx) {
    const auto firstBytes = static_cast<uint32_t>(ctx->inEnd - ctx->inBuf);
    startChunksAhead(rs.ahead, ctx);
    std::memcpy(rs.raw, ctx->inBuf, firstBytes);
    rs.rawBytes = firstBytes;
    rs.scanned = rs.ahead.firstOffset;
    rs.intervals[0].copyStart = 0;
    rs.intervals[0].rawStart = rs.ahead.firstOffset;
    rs.open = 1;
    bool last = ctx->inLastChunk;
    scanRaw(rs);
    while (!rs.dataEnded && !last) {
        const uint64_t at = uint64_t{rs.ahead.chunks + 1} * kChunkSize;
        // A file that grew since its size was taken ends with the room taken.
        if (at + kChunkSize > rs.rawCapacity) break;
        const uint32_t count = readChunkAhead(rs.ahead, ctx, rs.raw + at);
        rs.rawBytes = at + count;
        last = count != kChunkSize;
        scanRaw(rs);
    }
    // The data end with the input (a 0xFF left waiting included), the room,
    // or the marker scanRaw stopped at: the interval still open ends there.
    rs.dataEnded = true;
    if (rs.known < rs.open) endInterval(rs, 0);
    std::memset(rs.copy + rs.copyBytes, 0, kCopyPadding);
}

// ---------------------------------------------------------------------------
// The workers.

void markBad(Restarts& rs, uint32_t j) {
    uint32_t seen = rs.firstBad.load(std::memory_order_relaxed);
    while (j < seen && !rs.firstBad.compare_exchange_weak(seen, j, std::memory_order_relaxed)) {
    }
    rs.intervals[j].state.store(kBad, std::memory_order_release);
}

void intervalTask(void* arg, uint32_t task) {
    auto& rs = *static_cast<Restarts*>(arg);
    const uint32_t first = static_cast<uint32_t>(uint64_t{rs.taken} * task / rs.tasks);
    const uint32_t end = static_cast<uint32_t>(uint64_t{rs.taken} * (task + 1) / rs.tasks);
    // On the stack, as the bands' workers keep theirs.
    DecodeContext context;
    DecodeContext* local = &context;
    makeWorkerContext(local, rs.snapshot, rs.ctx, rs.blocks, rs.wanted, rs.copy, rs.copyBytes);
    local->rowPtr = rs.rowPtr;
    // The copy's pages behind the worker go back: only those wholly inside
    // its own intervals, which no other worker reads.
    size_t released = (rs.intervals[first].copyStart + kPage - 1) & ~(kPage - 1);
    for (uint32_t j = first; j < end; ++j) {
        Interval& in = rs.intervals[j];
        if (rs.cancel.load(std::memory_order_relaxed) || j > rs.firstBad.load(std::memory_order_relaxed)) {
            markBad(rs, j);
            continue;
        }
        const uint32_t firstMcu = j * rs.interval;
        local->inPos = rs.copy + in.copyStart;
        local->bitMask = 128;
        local->dcPred = rs.startPreds;
        local->outX = static_cast<int32_t>(firstMcu % rs.perRow) * rs.stepX;
        local->outY = rs.outY0 - static_cast<int32_t>(firstMcu / rs.perRow) * rs.stepY;
        local->finished = false;
        local->errorCode = ErrorCode::none;
        // Every bit the interval takes must lie in its own bytes, where the
        // MCU loop meets nothing but data; decoding stops once it runs past.
        const uint8_t* limit = rs.copy + in.copyEnd;
        bool good = true;
        for (uint32_t left = mcusOf(rs, j); left != 0 && good;) {
            const uint32_t n = std::min(left, kCancelStep);
            good = decodeMcuRun(local, n, rs.pixels) == 0 && local->inPos < limit &&
                   !rs.cancel.load(std::memory_order_relaxed);
            left -= n;
            if (local->finished) break;
        }
        if (!good) {
            markBad(rs, j);
            continue;
        }
        in.endByte = static_cast<uint32_t>(local->inPos - rs.copy);
        in.endMask = local->bitMask;
        in.endsOnFF = *local->inPos == 0xFF;
        in.endPreds = local->dcPred;
        in.state.store(kGood, std::memory_order_release);
        const size_t upTo = in.copyEnd & ~(kPage - 1);
        if (j + 1 < end && upTo > released) {
            host::discardPages(rs.copy + released, upTo - released);
            released = upTo;
        }
    }
}

// ---------------------------------------------------------------------------
// Handing back.

void freeRestarts(Restarts* rs) {
    if (rs->raw != nullptr) host::unmapPages(rs->raw, rs->rawCapacity);
    if (rs->copy != nullptr) host::unmapPages(rs->copy, rs->copyCapacity);
    freeSnapshot(rs->snapshot);
    delete[] rs->intervals;
    delete rs;
}

void remakeRaw(const ChunksAhead* ahead, uint32_t k, uint8_t* out) {
    const auto& rs = *static_cast<const Restarts*>(ahead->owner);
    std::memcpy(out, rs.raw + uint64_t{k} * kChunkSize, chunkBytes(*ahead, k));
}

void releaseRestarts(ChunksAhead* ahead) { freeRestarts(static_cast<Restarts*>(ahead->owner)); }

// Puts the input where the reader stands at raw offset `at` (see
// placeReader in chunks_ahead.h); the copy goes back first, as the chunks
// are made again from the raw bytes.
void placeReader(Restarts* rs, DecodeContext* ctx, uint64_t at, bool onStuffedFF, uint8_t mask) {
    if (rs->copy != nullptr) {
        host::unmapPages(rs->copy, rs->copyCapacity);
        rs->copy = nullptr;
    }
    placeReader(&rs->ahead, ctx, at, onStuffedFF, mask);
}

// The reader after interval j: on the raw byte of its last data byte, or on
// the zero after it when that is a stuffed 0xFF.
void placeAfter(Restarts* rs, DecodeContext* ctx, uint32_t j) {
    const Interval& in = rs->intervals[j];
    uint64_t at = in.rawStart;
    for (uint32_t i = in.copyStart; i < in.endByte; ++i) at += rs->raw[at] == 0xFF ? 2 : 1;
    const bool ff = rs->raw[at] == 0xFF;
    placeReader(rs, ctx, ff ? at + 1 : at, ff, in.endMask);
}

// The marker search after interval j finds the restart marker that must
// come next, and the interval after it starts on the byte after that
// marker: the bytes before it are data, skipped, unless the search starts on
// a stuffed 0xFF, whose next byte it would take for a marker's code.
bool markerInTurn(const Restarts& rs, uint32_t j) {
    const Interval& in = rs.intervals[j];
    if (in.marker != marker::rst0 + j % 8) return false;
    return !in.endsOnFF || in.endByte + 1 == in.copyEnd;
}

// Waits until interval j is decided, running tasks of the group meanwhile.
uint8_t await(Restarts& rs, uint32_t j) {
    for (uint32_t steps = 0;;) {
        const uint8_t s = rs.intervals[j].state.load(std::memory_order_acquire);
        if (s != kPending) return s;
        if (!runOneTask(&rs.group)) backOff(steps);
    }
}

}  // namespace

int runRestartsAhead(DecodeContext* ctx, Pipeline* pipeline, uint8_t* pixels, uint32_t interval, uint32_t intervals,
                     uint32_t& done) {
    done = 0;
    if (ctx->slowEntropy || ctx->finished || intervals < 2 || ctx->outX != 0 || ctx->outY < 0 ||
        ctx->scaleShift < 0 || ctx->scaleShift > 1 || ctx->inPos >= ctx->inEnd) {
        return 0;
    }
    const PipelineShape shape = pipelineShape(pipeline);
    if (shape.threads < 2) return 0;
    const ScanAheadTestSettings& settings = scanAheadTestSettings();
    const uint32_t minimumBytes = settings.minimumPieceBytes != 0 ? settings.minimumPieceBytes : kDefaultMinimumBytes;

    uint64_t left;
    if (!inputLeft(ctx, left)) return 0;
    const auto firstBytes = static_cast<uint64_t>(ctx->inEnd - ctx->inBuf);
    if (left + firstBytes >= kMaxRawBytes || left + firstBytes - static_cast<uint64_t>(ctx->inPos - ctx->inBuf) < minimumBytes) {
        return 0;
    }

    // The MCUs the loop would decode: up to the one that completes the bitmap.
    const auto [perRow, needed] = scanExtent(ctx, shape, uint64_t{interval} * intervals);
    const uint32_t intervalsNeeded = (needed + interval - 1) / interval;
    if (intervalsNeeded < 2) return 0;

    auto* rs = new (std::nothrow) Restarts{};
    if (rs == nullptr) return 0;
    rs->ahead.owner = rs;
    rs->ahead.remake = remakeRaw;
    rs->ahead.release = releaseRestarts;
    rs->ctx = ctx;
    rs->interval = interval;
    rs->needed = needed;
    rs->intervalRoom = intervalsNeeded;
    if (!prepareScanBlocks(ctx, rs->blocks)) {
        delete rs;
        return 0;
    }
    // Room for every chunk in full, the last one too, and for the copy's padding.
    rs->rawCapacity = static_cast<size_t>((firstBytes + left + kChunkSize + kCopyPadding + kPage - 1) & ~uint64_t{kPage - 1});
    rs->copyCapacity = rs->rawCapacity;
    // The raw chunks are read on this thread before any worker starts:
    // faulted in with the mapping, their pages come at a fraction of the
    // cost of one fault each on the way. The copy is written by the workers.
    rs->raw = static_cast<uint8_t*>(host::mapPages(rs->rawCapacity, true));
    rs->copy = static_cast<uint8_t*>(host::mapPages(rs->copyCapacity, false));
    rs->intervals = new (std::nothrow) Interval[intervalsNeeded]{};
    rs->snapshot = newSnapshot();
    if (rs->raw == nullptr || rs->copy == nullptr || rs->intervals == nullptr || rs->snapshot == nullptr) {
        freeRestarts(rs);
        return 0;
    }

    startInterval(ctx);
    // From here on chunks are read: every way out hands back what the
    // decoder has not reached.
    readAhead(*rs, ctx);
    // The intervals decoded ahead: those whose ends are known; the last one
    // known may end with the data, and then only its bits tell.
    rs->taken = rs->known;
    if (rs->taken < 2) {
        placeReader(rs, ctx, rs->ahead.firstOffset, false, ctx->bitMask);
        return 0;
    }

    rs->wanted = shape.wanted;
    rs->pixels = pixels;
    rs->rowPtr = ctx->rowPtr;
    rs->stepX = shape.stepX;
    rs->stepY = shape.stepY;
    rs->perRow = perRow;
    rs->outY0 = ctx->outY;
    rs->startPreds = ctx->dcPred;
    rs->firstBad.store(UINT32_MAX, std::memory_order_relaxed);
    const uint32_t tasks = settings.pieces != 0 ? settings.pieces : shape.threads * kTasksPerThread;
    rs->tasks = std::min(rs->taken, tasks);

    // The bands of an earlier scan write the same pixels: they go first.
    flushPipeline(pipeline, ctx);
    settlePipeline(pipeline);
    copyWorkerState(rs->snapshot, ctx);
    startTasks(&rs->group, shape.threads, rs->tasks, intervalTask, rs);

    // The progress reports of the intervals decoded ahead, in order, as the
    // loop makes them. An abort is noticed after the next MCU: when that one
    // is known to decode too (the next of the interval, or the first of the
    // next interval after its marker), the call ends here.
    uint32_t j = 0;
    bool aborted = false;
    for (; j < rs->taken; ++j) {
        if (await(*rs, j) != kGood) break;
        const uint32_t mcus = mcusOf(*rs, j);
        for (uint32_t m = 0; m < mcus; ++m) {
            stepOutput(ctx, shape.stepX, shape.stepY);
            if (!failed(ctx)) continue;
            if (m + 1 < mcus) {
                aborted = true;
            } else if (j + 1 < rs->taken && markerInTurn(*rs, j) && await(*rs, j + 1) == kGood) {
                aborted = true;
            }
            break;
        }
        if (aborted) break;
        if (failed(ctx)) {
            ++j;
            break;
        }
        // The raw bytes behind are never needed again: a hand-over after
        // this interval or a later one starts on this interval's bytes.
        const uint64_t keep = (rs->intervals[j].rawStart / kChunkSize * kChunkSize) & ~uint64_t{kPage - 1};
        if (keep >= rs->released + kRawReleaseStep) {
            host::discardPages(rs->raw + rs->released, static_cast<size_t>(keep - rs->released));
            rs->released = keep;
        }
        if (j + 1 < rs->taken && !markerInTurn(*rs, j)) {
            ++j;
            break;
        }
    }
    rs->cancel.store(true, std::memory_order_relaxed);
    finishTasks(&rs->group);
    if (aborted) {
        freeRestarts(rs);
        return -1;
    }

    done = j;
    if (j == 0) {
        placeReader(rs, ctx, rs->ahead.firstOffset, false, ctx->bitMask);
        return 0;
    }
    ctx->dcPred = rs->intervals[j - 1].endPreds;
    if (ctx->outY < 0) ctx->finished = true;
    placeAfter(rs, ctx, j - 1);
    return 0;
}

}  // namespace zurozuv
