// Benchmarks of the library on large photographs: decoding from memory at
// each output size, the size query, and a block crop of the middle of the
// picture into memory. Each photograph is read from disk once and copied
// into a global memory block before its benchmark runs, so the timings
// cover only the library call (and the freeing of its result).
//
// The photographs come from the shared folder: $ZUROZUV_SHARED/bench, by
// default the folder "shared" beside the source tree. Benchmarks whose
// photograph is missing are reported as skipped.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "zurozuv.h"

namespace {

struct Photo {
    const char* file;
    const char* label;
};

constexpr Photo kPhotos[] = {
    {"big420.jpg", "4:2:0"}, {"big422.jpg", "4:2:2"},          {"big444.jpg", "4:4:4"},
    {"biggrey.jpg", "grey"}, {"big420rst.jpg", "4:2:0+restarts"},
};

struct Scale {
    uint16_t options;
    const char* label;
};

constexpr Scale kScales[] = {{0, "full"}, {ZOPT_HALF, "half"}, {ZOPT_QUARTER, "quarter"}, {ZOPT_EIGHTH, "eighth"}};

// Blocks removed at the left, top, right and bottom: the middle of the picture.
constexpr uint16_t kCropMargins[4] = {64, 48, 64, 48};

std::string benchDir() {
    const char* shared = std::getenv("ZUROZUV_SHARED");
    return (shared != nullptr ? std::string(shared) : std::string(ZUROZUV_SOURCE_DIR) + "/../shared") + "/bench/";
}

const std::vector<uint8_t>& photoBytes(const char* file) {
    static std::map<std::string, std::vector<uint8_t>> cache;
    auto it = cache.find(file);
    if (it == cache.end()) {
        std::ifstream in(benchDir() + file, std::ios::binary);
        std::vector<uint8_t> bytes;
        if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        it = cache.emplace(file, std::move(bytes)).first;
    }
    return it->second;
}

// The photograph in a new global memory block, or 0 (the benchmark is then
// marked as skipped).
ZHANDLE photoInMemory(benchmark::State& state, const char* file, uint32_t& size) {
    const std::vector<uint8_t>& bytes = photoBytes(file);
    if (bytes.empty()) {
        state.SkipWithError((benchDir() + file + " not found").c_str());
        return 0;
    }
    size = static_cast<uint32_t>(bytes.size());
    ZHANDLE h = GlobalAlloc(ZGMEM_MOVEABLE, size);
    void* p = h != 0 ? GlobalLock(h) : nullptr;
    if (p == nullptr) {
        state.SkipWithError("out of memory");
        return 0;
    }
    std::memcpy(p, bytes.data(), size);
    GlobalUnlock(h);
    return h;
}

// Pixels of the photograph, for a megapixels-per-second rate.
void countPixels(benchmark::State& state, ZHANDLE h, uint32_t size) {
    uint16_t width = 0, height = 0, mode = 0;
    if (ZAT_INFOMEM(h, size, &width, &height, &mode) != 0) return;
    state.counters["Mpixel/s"] = benchmark::Counter(width * static_cast<double>(height) / 1e6,
                                                    benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void decodeFromMemory(benchmark::State& state, const char* file, uint16_t options) {
    uint32_t size = 0;
    ZHANDLE input = photoInMemory(state, file, size);
    if (input == 0) return;
    for (auto _ : state) {
        ZHANDLE bitmap = ZAT_DECODEMEM(input, size, options, 0, nullptr);
        if (bitmap == 0) {
            state.SkipWithError("decode failed");
            break;
        }
        GlobalFree(bitmap);
    }
    countPixels(state, input, size);
    GlobalFree(input);
}

void infoFromMemory(benchmark::State& state, const char* file) {
    uint32_t size = 0;
    ZHANDLE input = photoInMemory(state, file, size);
    if (input == 0) return;
    for (auto _ : state) {
        uint16_t width = 0, height = 0, mode = 0;
        if (ZAT_INFOMEM(input, size, &width, &height, &mode) != 0) {
            state.SkipWithError("info failed");
            break;
        }
        benchmark::DoNotOptimize(width);
    }
    GlobalFree(input);
}

void cropToMemory(benchmark::State& state, const char* file) {
    uint32_t size = 0;
    ZHANDLE input = photoInMemory(state, file, size);
    if (input == 0) return;
    uint32_t outSize = 0;
    for (auto _ : state) {
        ZHANDLE out = ZAT_CROP(nullptr, input, size, 0, kCropMargins, nullptr, &outSize, nullptr);
        if (out == 0) {
            state.SkipWithError("crop failed");
            break;
        }
        GlobalFree(out);
    }
    state.counters["out MB"] = benchmark::Counter(outSize / 1e6);
    countPixels(state, input, size);
    GlobalFree(input);
}

void registerAll() {
    for (const Photo& photo : kPhotos) {
        std::string name = std::string(photo.label);
        for (const Scale& scale : kScales)
            benchmark::RegisterBenchmark(("decode/" + name + "/" + scale.label).c_str(), decodeFromMemory, photo.file,
                                         scale.options)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        benchmark::RegisterBenchmark(("info/" + name).c_str(), infoFromMemory, photo.file)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("crop/" + name).c_str(), cropToMemory, photo.file)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
}

}  // namespace

int main(int argc, char** argv) {
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
