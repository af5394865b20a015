// Benchmarks of the colour reduction alone on the colour photographs: the
// palette (histogram, boxes, colour map) and the dithered mapping, at one
// thread and at the library's default. Each photograph is decoded once to
// its 24-bit intermediate; every iteration maps a fresh copy of it, and the
// copying is left out of the timing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "api/entry.h"
#include "parse/parse.h"
#include "quantize/quantize.h"
#include "stream/stream.h"
#include "zurozuv.h"

namespace {

using namespace zurozuv;

std::string photoPath(const char* file) {
    const char* shared = std::getenv("ZUROZUV_SHARED");
    return (shared != nullptr ? std::string(shared) : std::string(ZUROZUV_SOURCE_DIR) + "/../shared") + "/bench/" +
           file;
}

// The 24-bit intermediate block of a photograph at a scale (0 full size,
// 1 half size), empty when it cannot be had.
const std::vector<uint8_t>& intermediate(const char* file, int scale) {
    // References into a std::map stay valid as it grows, so callers may keep the returned one. An
    // empty result is cached too, and a photograph that failed is not tried again.
    static std::map<std::string, std::vector<uint8_t>> cache;
    const std::string key = std::string(file) + "/" + std::to_string(scale);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    std::vector<uint8_t> bytes;
    const std::string path = photoPath(file);
    CallScope scope;
    DecodeContext* ctx = newContext();
    if (ctx != nullptr) {
        ctx->bitsPerPixel = 8;
        ctx->quantize = true;
        ctx->scaleShift = static_cast<int8_t>(scale);
        // The steps nest so that closeInput runs only after a successful openInput, while the
        // context is cleaned up and freed on either path. A failure at any step leaves bytes
        // empty.
        if (openInput(ctx, path.c_str(), 0, 0) == 0) {
            if (allocInputBuffer(ctx) == 0) {
                startInput(ctx);
                if (decodeDriver(ctx) == 0 && ctx->hBitmap != 0) {
                    const auto* p = static_cast<const uint8_t*>(GlobalLock(ctx->hBitmap));
                    // Copies the whole block out, since the bitmap is freed below and only the
                    // copy outlives this call.
                    bytes.assign(p, p + GlobalSize(ctx->hBitmap));
                    GlobalUnlock(ctx->hBitmap);
                }
            }
            closeInput(ctx);
        }
        if (ctx->hBitmap != 0) GlobalFree(ctx->hBitmap);
        // Cleared after the free so that the cleanup calls below don't meet a stale handle.
        ctx->hBitmap = 0;
        endOfCallCleanup(ctx);
        freeContext(ctx);
    }
    return cache.emplace(key, std::move(bytes)).first->second;
}

// The part of the work that reduce times: buildPalette alone, ditherToPalette alone on a palette
// built with the timer stopped, or one after the other.
enum class Stage { palette, mapping, both };

void reduce(benchmark::State& state, const char* file, int scale, Stage stage, uint32_t threads) {
    const std::vector<uint8_t>& source = intermediate(file, scale);
    if (source.empty()) {
        state.SkipWithError((photoPath(file) + " not decoded").c_str());
        return;
    }
    // ZAT_SETLIMIT hands back the former limit, which is restored after the loop so that this
    // benchmark's thread count doesn't carry over to the next.
    const uint32_t previous = ZAT_SETLIMIT(ZLIMIT_THREADS, threads);
    for (auto _ : state) {
        state.PauseTiming();
        CallScope scope;
        DecodeContext* ctx = newContext();
        ctx->bitsPerPixel = 8;
        ctx->quantize = true;
        ctx->hBitmap = GlobalAlloc(ZGMEM_MOVEABLE, static_cast<uint32_t>(source.size()));
        std::memcpy(GlobalLock(ctx->hBitmap), source.data(), source.size());
        GlobalUnlock(ctx->hBitmap);
        // A new zero-filled block for each iteration, so that nothing carries over from the one
        // before.
        ctx->hHistogram = GlobalAlloc(ZGMEM_MOVEABLE | ZGMEM_ZEROINIT, 65536);
        // Low 16 bits of the width and height in the bitmap header, stored low byte first: bytes
        // 0x80 0x0C give 0x0C80, or 3200. They come from the intermediate itself, so they fit the
        // half scale too.
        ctx->width = static_cast<uint16_t>(source[4] | source[5] << 8);
        ctx->height = static_cast<uint16_t>(source[8] | source[9] << 8);
        if (stage == Stage::mapping) buildPalette(ctx, 255);
        state.ResumeTiming();
        // In the combined stage a palette failure gives -1 and the mapping is not run.
        const int r = stage == Stage::palette   ? buildPalette(ctx, 255)
                      : stage == Stage::mapping ? ditherToPalette(ctx)
                                                : (buildPalette(ctx, 255) != 0 ? -1 : ditherToPalette(ctx));
        state.PauseTiming();
        // SkipWithError doesn't leave the loop by itself, so the handles are still freed and the
        // timer restarted before the break below.
        if (r != 0) state.SkipWithError("colour reduction failed");
        if (ctx->hBitmap != 0) GlobalFree(ctx->hBitmap);
        ctx->hBitmap = 0;
        endOfCallCleanup(ctx);
        freeContext(ctx);
        state.ResumeTiming();
        if (r != 0) break;
    }
    ZAT_SETLIMIT(ZLIMIT_THREADS, previous);
}

struct Photo {
    const char* file;
    const char* label;
};
constexpr Photo kColourPhotos[] = {{"big420.jpg", "4:2:0"}, {"big422.jpg", "4:2:2"}, {"big444.jpg", "4:4:4"}};

// Runs during static initialisation and registers 3 photographs x 2 scales x 3 stages x 4 thread
// settings, 72 benchmarks, with names such as quantize/palette/4:2:0/half/2threads.
const bool registered = [] {
    for (const Photo& photo : kColourPhotos) {
        for (const auto& [scale, scaleName] : {std::pair{0, ""}, std::pair{1, "/half"}}) {
            for (const auto& [stage, stageName] :
                 {std::pair{Stage::palette, "palette"}, std::pair{Stage::mapping, "mapping"},
                  std::pair{Stage::both, "both"}}) {
                for (const auto& [threads, threadName] : {std::pair{1u, "1thread"}, std::pair{2u, "2threads"},
                                                          std::pair{4u, "4threads"}, std::pair{0u, "default"}}) {
                    benchmark::RegisterBenchmark(
                        (std::string("quantize/") + stageName + "/" + photo.label + scaleName + "/" + threadName)
                            .c_str(),
                        reduce, photo.file, scale, stage, threads)
                        ->Unit(benchmark::kMillisecond)
                        ->UseRealTime();
                }
            }
        }
    }
    return true;
}();

}  // namespace
