// The histogram counts how many pixels fall into each 15-bit colour cell:
// the top five bits of red, green and blue, red the most significant. The
// counters are 16 bits wide, so the whole table is exactly 64 KB, and they
// stop at 65535 instead of wrapping, so that a colour covering a large area
// still weighs as the heaviest possible colour rather than a light one.
//
// Counting stops at 65535 and never goes back, so a counter ends at the
// smaller of 65535 and the true count: count in 32 bits and limit once, or
// (small pictures, to save working memory) count in 16 bits that stop. Counts
// do not depend on the order in which pixels are met, so a large picture is
// counted in bands of rows, each band into tables of its own, and the
// tables are summed afterwards.
#include <algorithm>
#include <cstdlib>

#include "core/workers.h"
#include "kernels/kernels.h"
#include "platform/platform.h"
#include "quantize/quantize_internal.h"

namespace zurozuv {

namespace {

struct BandCount {
    uint32_t* tables;  // two per band
    const uint8_t* pixels;
    uint32_t stride, width, height, bands;
};

void countAll(uint32_t* even, uint32_t* odd, const uint8_t* rows, uint32_t stride, uint32_t width, uint32_t height) {
    kernels().countRows32(even, odd, rows, stride, width, height);
}

void countAll(uint16_t* even, uint16_t* odd, const uint8_t* rows, uint32_t stride, uint32_t width, uint32_t height) {
    kernels().countRows16(even, odd, rows, stride, width, height);
}

void countBand(void* arg, uint32_t band) {
    const auto& job = *static_cast<const BandCount*>(arg);
    const uint32_t first = static_cast<uint32_t>(uint64_t{job.height} * band / job.bands);
    const uint32_t end = static_cast<uint32_t>(uint64_t{job.height} * (band + 1) / job.bands);
    uint32_t* even = job.tables + size_t{2} * kCellCount * band;
    countAll(even, even + kCellCount, job.pixels + size_t{first} * job.stride, job.stride, job.width, end - first);
}

}  // namespace

bool countColours(uint16_t* histogram, const uint8_t* dib, uint32_t threads) {
    const uint32_t width = dibWidth(dib);
    const uint32_t height = dibHeight(dib);
    // The row size follows the header, whatever the caller's record says.
    const uint32_t stride = dibRowBytes(width, 24);
    // Each band's tables cost 256 KB to clear and sum; beyond eight bands the
    // summing outweighs what another thread gains.
    uint32_t bands = std::clamp(std::min(threads, height), 1u, 8u);
    const uint8_t* pixels = dib + kQuantizePixelOffset;
    // Tables for several bands are the workers' memory: without it the
    // count goes on as on one thread, to the same sums.
    uint32_t* tables = nullptr;
    if (bands > 1) {
        tables = static_cast<uint32_t*>(std::calloc(size_t{2} * kCellCount * bands, sizeof(uint32_t)));
        if (tables == nullptr) bands = 1;
    }
    if (bands == 1 && uint64_t{width} * height < (uint64_t{1} << 20)) {
        // A small picture counts into the histogram itself and one 16-bit
        // table beside it: 64 KB of working memory instead of 256 KB, which
        // is most of what a reduced-size decode needs besides its bitmaps.
        auto* odd = static_cast<uint16_t*>(platform::callocOrReclaim(kCellCount, sizeof(uint16_t)));
        if (odd == nullptr) return false;
        countAll(histogram, odd, pixels, stride, width, height);
        for (uint32_t cell = 0; cell < kCellCount; ++cell) {
            const uint32_t total = uint32_t{histogram[cell]} + odd[cell];
            histogram[cell] = static_cast<uint16_t>(total < 0xFFFF ? total : 0xFFFF);
        }
        std::free(odd);
        return true;
    }
    if (tables == nullptr) {
        tables = static_cast<uint32_t*>(platform::callocOrReclaim(size_t{2} * kCellCount, sizeof(uint32_t)));
    }
    if (tables == nullptr) return false;
    BandCount job{tables, pixels, stride, width, height, bands};
    if (bands == 1) {
        countBand(&job, 0);
    } else {
        runTasks(bands, bands, countBand, &job);
    }
    for (uint32_t cell = 0; cell < kCellCount; ++cell) {
        uint32_t total = histogram[cell];
        for (uint32_t t = 0; t < 2 * bands; ++t) total += tables[size_t{t} * kCellCount + cell];
        histogram[cell] = static_cast<uint16_t>(total < 0xFFFF ? total : 0xFFFF);
    }
    std::free(tables);
    return true;
}

}  // namespace zurozuv
