// Bands of MCUs between the entropy decoder on the calling thread and the
// workers that dequantise, transform and write them.
//
// A band is cut into chunks of consecutive MCUs. The calling thread notes
// the output position at the first MCU of every chunk while it steps over the
// band, so a worker starts where the serial loop would be and steps on by the
// same routine. MCUs cover disjoint parts of the bitmap, so chunks may be
// written in any order. The band buffers are the library's own memory, not the host's:
// they come and go with the thread count, which must not change what the
// host layer sees (its budget, its allocation count, its failures).
#include "pipeline/pipeline.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/cpu.h"
#include "core/workers.h"
#include "idct/idct.h"
#include "output/mcu_routines.h"
#include "output/output.h"
#include "platform/host.h"

namespace zurozuv {

namespace {

constexpr uint32_t kDefaultMinimumPixels = 1000000;
// A chunk is what a worker claims at a time: about 8 KB of coefficients, so
// that a band spreads evenly over its workers. A band is about 128 KB: long
// enough for the entropy decoder to hide the hand-over (waking workers is
// dear; bands of 512 KB were no faster), small enough to add little to the
// peak memory. Grey MCUs, a block each, take half that: for a grey picture
// the bands are most of what the workers add to the peak, and the hand-over
// still hides at that size (at a quarter it no longer does).
constexpr uint32_t kChunkValues = 4096;
constexpr uint32_t kBandValues = 65536;
// The entropy decoder keeps about three workers busy at most: the output of
// an MCU takes up to three times as long as its decoding. More threads would
// mostly wait, and waking them costs the caller.
constexpr uint32_t kMaxLanes = 5;
constexpr uint32_t kMaxBlocks = 6;

struct Position {
    int32_t outX;
    int32_t outY;
    uint8_t* rowPtr;
};

struct Band {
    // The caller's context when the band was handed over, as a worker needs
    // it: the wanted components back, no status procedure. Only its
    // WorkerState part is ever written or read (copyWorkerState).
    DecodeContext* snapshot;
    int16_t* coefficients;
    Position* chunkStart;
    size_t coefficientBytes;  // the two above share one mapping of this many bytes
    std::array<uint8_t, kMaxBlocks> slotComponent;
    uint32_t blocks;
    uint32_t mcuValues;
    uint32_t mcusPerChunk;
    uint32_t mcus;
    uint32_t chunks;
    uint8_t* pixels;
    std::atomic<uint32_t> nextChunk;
    bool running;
    TaskGroup group;
};

}  // namespace

// The bitmap's pages, made present ahead of the workers. Workers that take
// first-touch faults side by side queue on the same page-table lock; one
// thread that prepares the pages for them, top rows first as they are
// written, takes that off their way. Only page tables change: not a byte.
struct Prefault {
    uint8_t* low;   // page-aligned ends inside the pixel array
    uint8_t* high;
    std::atomic<bool> stop;
    TaskGroup group;
    bool running;
};

struct Pipeline {
    std::array<Band, 2> bands;
    // Started with the first MCU queued: a scan decoded ahead by pieces
    // touches the bitmap's pages as its workers write them, while the copy
    // of the data it reads is given back behind them.
    Prefault prefault;
    bool prefaultAsked;
    PixelPages pages;
    uint32_t filling;
    uint32_t threads;
    uint32_t lanes;
    uint32_t bandMcus;
    int32_t stepX;
    int32_t stepY;
    std::array<uint8_t, 4> wanted;
    bool stream;
};

namespace {

// One task per thread taking part: it copies the context once and then
// claims chunks until none is left. A block's own contents tell what the
// entropy decoder would have passed to the dequantisation.
void runLane(void* arg, uint32_t) {
    Band& band = *static_cast<Band*>(arg);
    uint32_t chunk = band.nextChunk.fetch_add(1, std::memory_order_relaxed);
    // A lane that comes late finds nothing left: it copies nothing either.
    if (chunk >= band.chunks) return;
    DecodeContext local;
    copyWorkerState(&local, band.snapshot);
    for (;; chunk = band.nextChunk.fetch_add(1, std::memory_order_relaxed)) {
        if (chunk >= band.chunks) return;
        local.outX = band.chunkStart[chunk].outX;
        local.outY = band.chunkStart[chunk].outY;
        local.rowPtr = band.chunkStart[chunk].rowPtr;
        const uint32_t first = chunk * band.mcusPerChunk;
        const uint32_t count = std::min(band.mcusPerChunk, band.mcus - first);
        const int16_t* in = band.coefficients + static_cast<size_t>(first) * band.mcuValues;
        uint32_t m = 0;
        // An MCU of one or three blocks leaves one block to be transformed on
        // its own; two such MCUs at once make pairs of all of them. Every
        // block is transformed by itself, so this changes only the speed.
        if (band.blocks * 2 <= kMaxBlocks && band.blocks % 2 == 1) {
            std::array<uint8_t, kMaxBlocks> components{};
            std::array<bool, kMaxBlocks> anyAc{};
            const uint32_t twice = 2 * band.blocks;
            for (uint32_t slot = 0; slot < twice; ++slot) components[slot] = band.slotComponent[slot % band.blocks];
            for (; m + 1 < count; m += 2, in += 2 * band.mcuValues) {
                int16_t* blocks = local.mcuBuffer.data()->data();
                std::memcpy(blocks, in, 2 * band.mcuValues * sizeof(int16_t));
                for (uint32_t slot = 0; slot < twice; ++slot) anyAc[slot] = anyAcCoefficient(local.mcuBuffer[slot].data());
                dequantizeBlocks(&local, blocks, static_cast<int>(twice), components.data(), anyAc.data());
                outputMcu(&local, band.pixels);
                std::memcpy(blocks, blocks + band.mcuValues, band.mcuValues * sizeof(int16_t));
                outputMcu(&local, band.pixels);
            }
        }
        for (; m < count; ++m, in += band.mcuValues) {
            std::memcpy(local.mcuBuffer.data(), in, band.mcuValues * sizeof(int16_t));
            for (uint32_t slot = 0; slot < band.blocks; ++slot) {
                int16_t* block = local.mcuBuffer[slot].data();
                dequantizeBlock(&local, block, band.slotComponent[slot], anyAcCoefficient(block));
            }
            outputMcu(&local, band.pixels);
        }
    }
}

// The caller's stores into a band bypass its caches: the lines were last
// read by the workers, and taking each one back from another core would
// hold up the entropy decoder. The bytes are the same either way.
inline void storeMcu(int16_t* to, const int16_t* from, uint32_t values, bool stream) {
#if defined(__SSE2__)
    if (stream) {
        for (uint32_t i = 0; i < values; i += 8) {
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + i), _mm_load_si128(reinterpret_cast<const __m128i*>(from + i)));
        }
        return;
    }
#endif
    std::memcpy(to, from, values * sizeof(int16_t));
}

void waitForBand(Band& band) {
    if (!band.running) return;
    finishTasks(&band.group);
    band.running = false;
    band.mcus = 0;
}

// Starts the band being filled, then waits for the other one, whose buffer
// is filled next: the workers always have queued work while the caller waits.
void handOver(Pipeline* p, const DecodeContext* ctx) {
    Band& band = p->bands[p->filling];
    if (band.mcus == 0) return;
    copyWorkerState(band.snapshot, ctx);
    band.snapshot->componentWanted = p->wanted;
    band.snapshot->statusProc = nullptr;
    band.snapshot->errorCode = ErrorCode::none;
    uint32_t slot = 0;
    for (int i = 0; i < ctx->scanCount; ++i) {
        const uint8_t a = ctx->scanComponent[i];
        for (int n = 0; n < ctx->componentBlocks[a] && slot < kMaxBlocks; ++n) band.slotComponent[slot++] = a;
    }
#if defined(__SSE2__)
    if (p->stream) _mm_sfence();
#endif
    band.chunks = (band.mcus + band.mcusPerChunk - 1) / band.mcusPerChunk;
    band.nextChunk.store(0, std::memory_order_relaxed);
    startTasks(&band.group, p->threads, std::min(p->lanes, band.chunks), runLane, &band);
    band.running = true;
    p->filling ^= 1u;
    waitForBand(p->bands[p->filling]);
}

constexpr size_t kPrefaultStep = size_t{1} << 20;

void prefaultTask(void* arg, uint32_t task) {
    if (task != 0) return;  // the second task only lets a worker take the first
    auto& prefault = *static_cast<Prefault*>(arg);
    for (uint8_t* end = prefault.high; end > prefault.low;) {
        if (prefault.stop.load(std::memory_order_relaxed)) return;
        uint8_t* start = end - std::min<size_t>(kPrefaultStep, static_cast<size_t>(end - prefault.low));
        if (!host::populatePages(start, static_cast<size_t>(end - start))) return;
        end = start;
    }
}

void startPrefault(Pipeline* p) {
    if (p->pages.high <= p->pages.low + kPrefaultStep) return;
    p->prefault.low = p->pages.low;
    p->prefault.high = p->pages.high;
    startTasks(&p->prefault.group, p->threads, 2, prefaultTask, &p->prefault);
    p->prefault.running = true;
}

void freePipeline(Pipeline* p) {
    if (p->prefault.running) {
        p->prefault.stop.store(true, std::memory_order_relaxed);
        finishTasks(&p->prefault.group);
    }
    for (Band& band : p->bands) {
        if (band.coefficients != nullptr) host::unmapPages(band.coefficients, band.coefficientBytes);
        freeSnapshot(band.snapshot);
    }
    p->~Pipeline();
    host::unmapPages(p, sizeof(Pipeline));
}

}  // namespace

DecodeContext* newSnapshot() { return static_cast<DecodeContext*>(host::mapPages(sizeof(DecodeContext), false)); }

void freeSnapshot(DecodeContext* snapshot) {
    if (snapshot != nullptr) host::unmapPages(snapshot, sizeof(DecodeContext));
}

PipelineTestSettings& pipelineTestSettings() {
    thread_local PipelineTestSettings settings{};
    return settings;
}

Pipeline* startPipeline(DecodeContext* ctx, uint8_t* pixels) {
    if (ctx->scaleShift < 0 || ctx->scaleShift > 2) return nullptr;
    const PipelineTestSettings& settings = pipelineTestSettings();
    // At quarter size a block's transform and output are so small that the
    // hand-over costs more than it saves, except on very large frames.
    const uint64_t minimumPixels = settings.minimumPixels != 0 ? settings.minimumPixels
                                   : ctx->scaleShift == 2     ? uint64_t{kDefaultMinimumPixels} * 64
                                                              : kDefaultMinimumPixels;
    if (static_cast<uint64_t>(ctx->blocksWide) * ctx->blocksHigh * 64 < minimumPixels) return nullptr;
    const uint32_t threads = threadsFor(ctx->threads);
    if (threads <= 1) return nullptr;

    const int n = 8 >> ctx->scaleShift;
    int32_t stepX = n;
    int32_t stepY = n;
    switch (ctx->samplingMode) {
        case SamplingMode::grey:
        case SamplingMode::h1v1: break;
        case SamplingMode::h2v1: stepX = 2 * n; break;
        case SamplingMode::h2v2:
            stepX = 2 * n;
            stepY = 2 * n;
            break;
        case SamplingMode::unknown: return nullptr;
    }
    uint32_t blocks = 0;
    for (int c = 0; c < ctx->componentCount && c < 4; ++c) blocks += ctx->componentBlocks[c];
    if (blocks == 0 || blocks > kMaxBlocks) return nullptr;

    const uint32_t mcuValues = blocks * 64;
    const uint32_t mcusPerChunk =
        settings.mcusPerChunk != 0 ? settings.mcusPerChunk : std::max<uint32_t>(1, kChunkValues / mcuValues);
    const uint32_t bandValues = blocks == 1 ? kBandValues / 2 : kBandValues;
    const uint32_t chunksPerBand = settings.chunksPerBand != 0
                                       ? settings.chunksPerBand
                                       : std::max<uint32_t>(1, bandValues / (mcusPerChunk * mcuValues));
    const uint32_t bandMcus = mcusPerChunk * chunksPerBand;

    // The workers start while the rest of the set-up and the first reads run.
    prepareWorkers(threads);
    // The pipeline and its bands live in pages of their own, as the
    // snapshots do: none of the workers' memory comes from the C heap.
    void* room = host::mapPages(sizeof(Pipeline), false);
    auto* p = room != nullptr ? new (room) Pipeline{} : nullptr;
    if (p == nullptr) return nullptr;
    bool ok = true;
    for (Band& band : p->bands) {
        const size_t values = static_cast<size_t>(bandMcus) * mcuValues * sizeof(int16_t);
        band.coefficientBytes = values + sizeof(Position) * chunksPerBand;
        band.coefficients = static_cast<int16_t*>(host::mapPages(band.coefficientBytes, false));
        band.chunkStart = band.coefficients != nullptr
                              ? reinterpret_cast<Position*>(reinterpret_cast<uint8_t*>(band.coefficients) + values)
                              : nullptr;
        band.snapshot = newSnapshot();
        ok = ok && band.coefficients != nullptr && band.chunkStart != nullptr && band.snapshot != nullptr;
        band.blocks = blocks;
        band.mcuValues = mcuValues;
        band.mcusPerChunk = mcusPerChunk;
        band.pixels = pixels;
    }
    if (!ok) {
        freePipeline(p);
        return nullptr;
    }
    p->threads = threads;
    // ThreadSanitizer sees no streaming store: under it the bands are
    // written by plain stores, so that it checks them.
#if defined(__SANITIZE_THREAD__)
    p->stream = false;
#else
    p->stream = vectorLevel() != VectorLevel::none;
#endif
    p->lanes = std::min(threads, kMaxLanes);
    p->bandMcus = bandMcus;
    p->stepX = stepX;
    p->stepY = stepY;
    p->wanted = ctx->componentWanted;
    p->pages = pixelPages(ctx, pixels);
    // The entropy decoder dequantises only wanted components: with none
    // wanted, mcuBuffer holds the coefficients as decoded.
    ctx->componentWanted.fill(0);
    return p;
}

void queueMcu(Pipeline* p, DecodeContext* ctx) {
    if (!p->prefaultAsked) {
        p->prefaultAsked = true;
        startPrefault(p);
    }
    Band& band = p->bands[p->filling];
    if (band.mcus % band.mcusPerChunk == 0) {
        band.chunkStart[band.mcus / band.mcusPerChunk] = {ctx->outX, ctx->outY, ctx->rowPtr};
    }
    int16_t* buffer = ctx->mcuBuffer.data()->data();
    storeMcu(band.coefficients + static_cast<size_t>(band.mcus) * band.mcuValues, buffer, band.mcuValues, p->stream);
    // Cleared, so that the decoder finds its blocks zero whether or not it
    // clears them itself.
    std::memset(buffer, 0, band.mcuValues * sizeof(int16_t));
    ++band.mcus;
    stepOutput(ctx, p->stepX, p->stepY);
    if (band.mcus == p->bandMcus) handOver(p, ctx);
}

PipelineShape pipelineShape(const Pipeline* p) { return {p->threads, p->stepX, p->stepY, p->wanted}; }

void settlePipeline(Pipeline* p) {
    for (Band& band : p->bands) waitForBand(band);
}

void flushPipeline(Pipeline* p, const DecodeContext* ctx) {
    if (p != nullptr) handOver(p, ctx);
}

void endPipeline(Pipeline* p, DecodeContext* ctx) {
    if (p == nullptr) return;
    handOver(p, ctx);
    for (Band& band : p->bands) waitForBand(band);
    ctx->componentWanted = p->wanted;
    freePipeline(p);
}

}  // namespace zurozuv
