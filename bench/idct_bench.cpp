// The full and half-size transforms on their own, per coding, over a set of
// blocks like those of a photograph: a DC term and a few low AC terms.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kernels/forms.h"

namespace {

using namespace zurozuv;

// A multiple of 1, 2 and 4, the batch sizes used below, so the single, pair and quad forms all
// work through the same 1024 blocks.
constexpr int kBlocks = 1024;

// The generator has a fixed seed, so each benchmark gets the same coefficients and their times can
// be compared.
std::vector<int16_t> sampleBlocks() {
    std::mt19937 random(7);
    std::vector<int16_t> blocks(64 * kBlocks, 0);
    for (int b = 0; b < kBlocks; ++b) {
        int16_t* block = blocks.data() + 64 * b;
        block[0] = static_cast<int16_t>(std::uniform_int_distribution<int>(-1000, 1000)(random));
        // Both indices stay in 0..3, so only the low 4x4 corner is filled. Draws may repeat a
        // position or land on index 0 and replace the DC term, so a block has at most eleven
        // nonzero values.
        for (int i = 0; i < 10; ++i) {
            const int u = std::uniform_int_distribution<int>(0, 3)(random);
            const int v = std::uniform_int_distribution<int>(0, 3)(random);
            block[8 * u + v] = static_cast<int16_t>(std::uniform_int_distribution<int>(-300, 300)(random));
        }
    }
    return blocks;
}

// perCall is how many consecutive blocks one call of transform takes; the callable gets a pointer
// to the first of them, 64 coefficients per block.
template <class Transform>
void run(benchmark::State& state, Transform transform, int perCall) {
    const std::vector<int16_t> source = sampleBlocks();
    std::vector<int16_t> work = source;
    for (auto _ : state) {
        state.PauseTiming();
        // A transform may overwrite its input, so each round starts again from the untouched
        // source; otherwise later rounds would time already transformed data. The copy is kept out
        // of the timing.
        work = source;
        state.ResumeTiming();
        // The bound keeps a whole group inside the buffer: with perCall 4 the last call starts at
        // block 1020 and ends at 1023.
        for (int b = 0; b + perCall <= kBlocks; b += perCall) transform(work.data() + 64 * b);
        // Makes the compiler treat the written blocks as observed, so that it can't drop the work
        // as unused.
        benchmark::ClobberMemory();
    }
    // Counts blocks rather than calls, which puts the rates of the single, pair and quad forms on
    // one scale.
    state.SetItemsProcessed(state.iterations() * kBlocks);
}

void registerAll() {
    benchmark::RegisterBenchmark("idct8x8/portable", [](benchmark::State& s) {
        run(s, kernels_detail::idct8Plain, 1);
    });
#if defined(__SSE2__)
    benchmark::RegisterBenchmark("idct8x8/sse2", [](benchmark::State& s) { run(s, kernels_detail::idct8Sse2, 1); });
    benchmark::RegisterBenchmark("idct4x4/sse2", [](benchmark::State& s) { run(s, kernels_detail::idct4Sse2, 1); });
    // Asked here: the library's own answer may not be made yet while
    // the benchmarks register.
    if (__builtin_cpu_supports("avx2")) {
        benchmark::RegisterBenchmark("idct8x8/avx2-single", [](benchmark::State& s) {
            run(s, kernels_detail::idct8SingleAvx2, 1);
        });
        benchmark::RegisterBenchmark("idct8x8/avx2-pair", [](benchmark::State& s) {
            run(s, [](int16_t* b) { kernels_detail::idct8PairAvx2(b, b + 64); }, 2);
        });
        if (__builtin_cpu_supports("avx512bw")) {
            benchmark::RegisterBenchmark("idct8x8/avx512-quad", [](benchmark::State& s) {
                run(s, [](int16_t* b) {
                    int16_t* const blocks[4] = {b, b + 64, b + 128, b + 192};
                    kernels_detail::idct8QuadAvx512(blocks);
                }, 4);
            });
            benchmark::RegisterBenchmark("idct4x4/avx512-quad", [](benchmark::State& s) {
                run(s, [](int16_t* b) {
                    int16_t* const blocks[4] = {b, b + 64, b + 128, b + 192};
                    kernels_detail::idct4QuadAvx512(blocks);
                }, 4);
            });
        }
        benchmark::RegisterBenchmark("idct4x4/avx2-pair", [](benchmark::State& s) {
            run(s, [](int16_t* b) { kernels_detail::idct4PairAvx2(b, b + 64); }, 2);
        });
    }
#endif
}

// Initialising this constant registers the benchmarks before main runs; the comma operator
// discards the void call and yields true.
const bool registered = (registerAll(), true);

}  // namespace
