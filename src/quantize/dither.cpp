// Mapping to the palette with error diffusion. Each pixel, with the errors it
// has received added, is looked up in the colour map; half of what the chosen
// entry misses by goes to the pixel on its right and half to the pixel above
// it in the next stored row, so the error of a pixel never travels further
// than its two neighbours and one row of errors is all that is kept. The
// sweep runs in place: an 8-bit row never reaches past the 24-bit row it
// replaces, nor a written index past the pixel it came from, so every pixel
// is read before it is overwritten. Afterwards the block is cut down to the
// 8-bit size.
//
// The result is defined by a sweep in stored order, one pixel after the
// other, and that sweep is slow: each pixel waits for the error of the one
// before it. Since a pixel only waits for its left and lower neighbours,
// several rows can be mapped at once, each a step behind the one below it,
// in one loop or on several threads. What stands in the way is the colour
// map itself: a cell no box covers starts a search that fills its whole map
// block, replacing values the boxes put there, so what a pixel reads from a
// box-set cell of such a block depends on whether the sweep in stored order
// has met the block's first uncovered cell before it.
//
// Every block's search gives the same cells whenever it runs, so all of them
// are made before the sweep, into a second map. A cell then reads the same
// value at any point of the sweep unless a search changes it; only those
// cells and the uncovered ones of such blocks take the slow path, which
// compares the pixel's place in stored order with the earliest place a
// search of its block is known to have happened. A pixel that read a box's
// value may have done so too early, when the pixel that starts the search
// lies before it in stored order but had not been mapped yet: the slow path
// remembers, per block, the latest place that was given a box's value. When
// a pass over a window of rows is done, a block searched earlier than that
// makes the mapping resume with the group of rows that holds the place just
// after the search, with every search before that place known: that group,
// and more groups after each further such pass of the region, go one pixel
// after the other in stored order, where every search is met where it
// happens, and the next pass starts after them. This gives the sweep in
// stored order: up to the first pixel that went wrong, every
// pixel was mapped as that sweep maps it, so the searches recorded before it
// are the real ones, every real search before it was recorded, and the
// pixel itself read a box's value after a recorded search of its block, so
// that it lies after the earliest of the searches found to be too late.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <thread>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "core/cpu.h"
#include "core/workers.h"
#include "quantize/quantize.h"
#include "quantize/quantize_internal.h"

namespace zurozuv {

namespace {

void unlockBoth(DecodeContext* ctx) {
    GlobalUnlock(ctx->hColourMap);
    GlobalUnlock(ctx->hBitmap);
}

// A channel plus two errors of -128..127 lies in -256..509; limiting it by
// comparison gives what the limiting table gives.
inline int limit(int v) { return std::min(std::max(v, 0), 255); }

// Maps one stored row, one pixel after the other, filling the colour map on
// demand. errors holds red, green, blue per column: what the row below passed
// up, replaced by what this row passes on. This is the way of small
// pictures, and of last resort when the working tables of the faster sweep
// cannot be had.
void mapRow(DecodeContext* ctx, uint8_t* map, const uint32_t* palette, const uint8_t* in, uint8_t* out,
            int16_t* errors, uint32_t width) {
    int carriedRed = 0, carriedGreen = 0, carriedBlue = 0;
    for (uint32_t x = 0; x < width; ++x, in += 3, errors += 3) {
        const int blue = limit(in[0] + carriedBlue + errors[2]);
        const int green = limit(in[1] + carriedGreen + errors[1]);
        const int red = limit(in[2] + carriedRed + errors[0]);
        const uint16_t cell = colourCell(static_cast<uint32_t>(red), static_cast<uint32_t>(green),
                                         static_cast<uint32_t>(blue));
        unsigned value = map[cell];
        if (value == 0) [[unlikely]] value = nearestColour(ctx, cell);
        const unsigned k = (value - 1) & 0xFF;
        out[x] = static_cast<uint8_t>(k);
        const uint32_t entry = palette[k];
        carriedRed = (red - static_cast<int>(entry >> 16)) >> 1;
        carriedGreen = (green - static_cast<int>((entry >> 8) & 0xFF)) >> 1;
        carriedBlue = (blue - static_cast<int>(entry & 0xFF)) >> 1;
        errors[0] = static_cast<int16_t>(carriedRed);
        errors[1] = static_cast<int16_t>(carriedGreen);
        errors[2] = static_cast<int16_t>(carriedBlue);
    }
}

// The faster sweep keeps four 16-bit lanes of errors per column, and four
// bytes per quick entry: a spare one, then blue, green and red, the order of
// the 24-bit pixels, so that one vector register holds a pixel, its errors or
// its palette entry.
constexpr uint32_t kLanes = 4;
// A quick entry's spare byte holds the palette index; kAsk there: ask
// resolveCell. The index is never 255 otherwise, as a map value is at most 255.
constexpr uint32_t kAsk = 0xFF;
constexpr uint32_t kNotSearched = std::numeric_limits<uint32_t>::max();
// Rows between two progress reports.
constexpr uint32_t kReportRows = 64;
// Rows one loop maps together: enough independent chains to hide the two
// dependent loads of each pixel.
constexpr uint32_t kGroupRows = 4;
// With several threads, the rows of up to kRegionBands reports, but not much
// more than kRegionPixels pixels, are mapped between two joins, so that the
// workers are not woken for every 64 rows; the reports follow in order.
constexpr uint32_t kRegionBands = 4;
constexpr uint32_t kMinMappingThreads = 4;
constexpr uint32_t kMappingThreads = 12;
constexpr uint32_t kRegionPixels = 1u << 21;
// Columns by which each row of a group trails the row below it. One would
// do, but then a pixel would wait for the error its lower neighbour has only
// just stored; further behind, that error is long there.
constexpr uint32_t kRowLag = 8;
// Columns a group maps before it tells the group above how far it has got.
constexpr uint32_t kChunkColumns = 64;

// After a pass that went wrong, the groups from the one that went wrong on
// are mapped one pixel after the other, before the next pass starts after
// them: one group at first, twice as many after each further pass that went
// wrong in the region, up to kMaxOrderedGroups. One pixel after the other is
// the slowest way to map, and on several threads the calling thread does it
// alone: a further pass, even one that goes wrong again, was measured to
// cost less than a second ordered group.
constexpr uint32_t kMaxOrderedGroups = 1;
// A pass covers a window of groups, which halves after a pass that went
// wrong and doubles after one that did not, so that where late searches are
// frequent, little is mapped in vain, and where they are not, the workers
// are not started and joined for every few rows.
constexpr uint32_t kMinWindowGroups = 8;
// Pictures from this many pixels on map with the wide quick entries.
constexpr uint64_t kWideFrom = uint64_t{1} << 20;
// Smaller pictures are mapped one pixel after the other: the faster sweep
// first searches every map block that no box covers, hundreds of them
// whatever the picture's size, which costs a thumbnail more than all its
// mapping, while the plain sweep searches only the blocks its pixels reach.
constexpr uint64_t kSweepFrom = uint64_t{1} << 16;

// The tables of the faster sweep. A place in the sweep is row * width + x,
// which fits 32 bits for 16-bit sizes and never reaches kNotSearched.
struct MapTables {
    // Per cell the palette index and the entry's blue, green and red, a
    // byte each, so that one load gives both.
    uint32_t quick[kCellCount];
    // For large pictures the same entries widened to 16-bit lanes, which
    // saves the vector kernel a step on every pixel; nullptr otherwise.
    uint64_t* wide;
    uint8_t searched[kCellCount];  // what the search of the cell's block writes
    bool watched[kMapBlocks];      // the block's search changes box-set cells, and when it happens is not settled
    std::atomic<uint32_t> searchedAt[kMapBlocks];  // earliest place known to search the block
    std::atomic<uint32_t> boxReadEnd[kMapBlocks];  // 1 + latest place given a box's value; 0 none
    uint32_t palette[256];
    const uint8_t* boxes;  // the colour map as the boxes left it
};

inline uint32_t quickEntry(const MapTables& t, unsigned value) {
    const unsigned k = (value - 1) & 0xFF;
    return k | t.palette[k] << 8;
}

inline uint64_t widened(uint32_t entry) {
    uint64_t lanes = 0;
    for (unsigned i = 0; i < 4; ++i) lanes |= uint64_t{(entry >> (8 * i)) & 0xFF} << (16 * i);
    return lanes;
}

inline void setQuick(MapTables& t, uint32_t cell, uint32_t entry) {
    t.quick[cell] = entry;
    if (t.wide != nullptr) t.wide[cell] = widened(entry);
}

[[gnu::noinline]] unsigned resolveCell(MapTables& t, uint16_t cell, uint32_t place) {
    const unsigned block = mapBlockOf(cell);
    if (t.boxes[cell] == 0) {
        // The block is searched here unless it was before; either way the
        // cell reads the searched value.
        uint32_t known = t.searchedAt[block].load(std::memory_order_relaxed);
        while (place < known &&
               !t.searchedAt[block].compare_exchange_weak(known, place, std::memory_order_relaxed)) {
        }
        return t.searched[cell];
    }
    if (t.searchedAt[block].load(std::memory_order_relaxed) < place) return t.searched[cell];
    uint32_t latest = t.boxReadEnd[block].load(std::memory_order_relaxed);
    while (place + 1 > latest &&
           !t.boxReadEnd[block].compare_exchange_weak(latest, place + 1, std::memory_order_relaxed)) {
    }
    return t.boxes[cell];
}

// One region of rows being mapped: the rows first .. first + rows - 1, in
// groups of groupRows, group g waiting for group g - 1 column by column.
struct Sweep {
    MapTables* tables;
    const uint8_t* pixels;  // the 24-bit rows
    uint32_t stride24;
    uint8_t* out;  // the 8-bit row of the region's first row
    uint32_t stride8;
    int16_t* errors;  // kLanes per column
    uint32_t width;
    uint32_t first, rows, groupRows;
    uint32_t firstGroup;  // task i maps group firstGroup + i
    bool threaded;
    bool vector;  // map with the SSE2 kernel
    struct alignas(64) Progress {  // a cache line each, so that one group's news does not disturb the others
        std::atomic<uint32_t> columns;
    };
    Progress* finished;  // per group: columns its top row has mapped
    // Per group: the errors its top row passes on, which the next group's
    // bottom row reads. Each group has a row of its own, so that threads do
    // not write to the same cache lines, and a pass that went wrong can
    // resume at any group. nullptr: every row reads and writes errors.
    int16_t* links;
};

void waitForColumns(const std::atomic<uint32_t>& finished, uint32_t columns) {
    for (uint32_t steps = 0; finished.load(std::memory_order_acquire) < columns;) backOff(steps);
}

// The two ways of mapping one pixel of row j of a group: in plain integers,
// or with the pixel, its errors and its palette entry as 16-bit lanes of one
// SSE2 register, which saves most of the instructions of the plain way and
// keeps every row's carried error in a register. Both compute the same
// channels; the spare lane of the vector form holds whatever the byte before
// the pixel gives, which never reaches the other lanes.
struct PlainPixels {
    struct Carried {
        int blue = 0, green = 0, red = 0;
    };
    // The table pointers are copied out of MapTables so that they stay in
    // registers: the byte stores of the 8-bit rows could otherwise change
    // them, as far as the compiler knows.
    MapTables& t;
    const uint32_t* quick;
    explicit PlainPixels(MapTables& tables) : t(tables), quick(tables.quick) {}
    inline __attribute__((always_inline)) uint8_t map(Carried& c, const uint8_t* in, const int16_t* e,
                                                      int16_t* onward, uint32_t place) const {
        const int blue = limit(in[0] + c.blue + e[1]);
        const int green = limit(in[1] + c.green + e[2]);
        const int red = limit(in[2] + c.red + e[3]);
        const uint16_t cell = colourCell(static_cast<uint32_t>(red), static_cast<uint32_t>(green),
                                         static_cast<uint32_t>(blue));
        uint32_t entry = quick[cell];
        if ((entry & 0xFF) == kAsk) [[unlikely]] entry = quickEntry(t, resolveCell(t, cell, place));
        c.blue = (blue - static_cast<int>((entry >> 8) & 0xFF)) >> 1;
        c.green = (green - static_cast<int>((entry >> 16) & 0xFF)) >> 1;
        c.red = (red - static_cast<int>(entry >> 24)) >> 1;
        onward[0] = 0;
        onward[1] = static_cast<int16_t>(c.blue);
        onward[2] = static_cast<int16_t>(c.green);
        onward[3] = static_cast<int16_t>(c.red);
        return static_cast<uint8_t>(entry);
    }
};

#if defined(__x86_64__) || defined(__i386__)
// The cell of a pixel whose blue, green and red are the upper three bytes of
// p: the top five bits of each, blue lowest. With extract, one PEXT takes
// them; it is written out as an instruction so that only the kernel that
// uses it needs the processor's support, which the caller has checked.
// (The 64-bit form, so that the cell indexes the tables as it is.)
template <bool extract>
[[gnu::always_inline]] inline size_t pixelCell(uint32_t p) {
#if defined(__x86_64__)
    if constexpr (extract) {
        uint64_t cell;
        __asm__("pextq %2, %1, %0" : "=r"(cell) : "r"(uint64_t{p}), "r"(uint64_t{0xF8F8F800u}));
        return static_cast<size_t>(cell);
    }
#endif
    return (p >> 11 & 0x1F) | (p >> 14 & 0x3E0) | (p >> 17 & 0x7C00);
}

template <bool Wide, bool Extract = false>
struct VectorPixels {
    struct Carried {
        __m128i lanes = _mm_setzero_si128();
    };
    MapTables& t;
    const uint32_t* quick;
    const uint64_t* wide;
    explicit VectorPixels(MapTables& tables) : t(tables), quick(tables.quick), wide(tables.wide) {}
    inline __attribute__((always_inline)) uint8_t map(Carried& c, const uint8_t* in, const int16_t* e,
                                                      int16_t* onward, uint32_t place) const {
        const __m128i zero = _mm_setzero_si128();
        // The byte before the pixel is always inside the block: the header
        // or the row below precedes every pixel.
        uint32_t bytes;
        std::memcpy(&bytes, in - 1, sizeof bytes);
        const __m128i pixel = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(bytes)), zero);
        const __m128i errors = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(e));
        const __m128i sum = _mm_add_epi16(_mm_add_epi16(pixel, errors), c.lanes);
        // Saturating to bytes limits each channel to 0..255.
        const __m128i limited = _mm_packus_epi16(sum, sum);
        const auto p = static_cast<uint32_t>(_mm_cvtsi128_si32(limited));
        const size_t cell = pixelCell<Extract>(p);
        uint8_t index;
        __m128i entry;
        // The entry goes straight into a vector register, and the index is
        // taken from there: off the chain from one pixel to the next.
        if constexpr (Wide) {
            entry = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&wide[cell]));
        } else {
            entry = _mm_unpacklo_epi8(_mm_loadu_si32(&quick[cell]), zero);
        }
        index = static_cast<uint8_t>(_mm_cvtsi128_si32(entry));
        if (index == kAsk) [[unlikely]] {
            const uint32_t resolved = quickEntry(t, resolveCell(t, static_cast<uint16_t>(cell), place));
            entry = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(resolved)), zero);
            index = static_cast<uint8_t>(resolved);
        }
        c.lanes = _mm_srai_epi16(_mm_sub_epi16(_mm_unpacklo_epi8(limited, zero), entry), 1);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(onward), c.lanes);
        return index;
    }
};
#endif

// Maps the G rows of one group, each kRowLag columns behind the row below
// it, so that a pixel's left and lower neighbours are always mapped before it.
template <uint32_t G, class Pixels>
void mapGroup(const Sweep& s, uint32_t group) {
    const Pixels pixels(*s.tables);
    const uint32_t width = s.width;
    const size_t stride24 = s.stride24;
    const size_t stride8 = s.stride8;
    const uint32_t row0 = s.first + group * s.groupRows;
    const uint8_t* in0 = s.pixels + row0 * stride24;
    uint8_t* out0 = s.out + group * s.groupRows * stride8;
    const uint32_t place0 = row0 * width;
    const size_t linkLanes = size_t{kLanes} * width;
    const int16_t* below = s.links == nullptr || group == 0 ? s.errors : s.links + linkLanes * (group - 1);
    int16_t* above = s.links == nullptr ? s.errors : s.links + linkLanes * group;
    // Between the rows of the group the errors wait kRowLag steps at most.
    alignas(16) int16_t passed[G > 1 ? G - 1 : 1][2 * kRowLag][kLanes];
    // The 8-bit values of a chunk of steps, row by row, go to the rows after
    // the chunk: stored straight into the bitmap, each byte store could
    // change anything as far as the compiler knows, and every pointer and
    // size would be loaded again after it.
    alignas(16) uint8_t chunk[G][kChunkColumns];
    typename Pixels::Carried carried[G];
    uint32_t t0 = 0;
    auto pixel = [&]<uint32_t j>(uint32_t step) __attribute__((always_inline)) {
        const uint32_t x = step - j * kRowLag;
        // x % (2 * kRowLag) without the subtraction.
        const uint32_t slot = (step % (2 * kRowLag)) ^ (j % 2 == 1 ? kRowLag : 0);
        const int16_t* e = j == 0 ? below + kLanes * x : passed[j - 1][slot];
        int16_t* onward = j == G - 1 ? above + kLanes * x : passed[j < G - 1 ? j : 0][slot];
        chunk[j][step - t0] = pixels.map(carried[j], in0 + j * stride24 + 3 * x, e, onward, place0 + j * width + x);
    };
    // Every row of the group at one step, unrolled so that each row's
    // carried error stays in registers.
    auto allRows = [&]<uint32_t... j>(std::integer_sequence<uint32_t, j...>, uint32_t step) __attribute__((always_inline)) {
        (pixel.template operator()<j>(step), ...);
    };
    auto someRows = [&]<uint32_t... j>(std::integer_sequence<uint32_t, j...>, uint32_t step) __attribute__((always_inline)) {
        ((step >= j * kRowLag && step - j * kRowLag < width ? pixel.template operator()<j>(step) : void()), ...);
    };
    static_assert(kRowLag % 2 == 0 && (2 * kRowLag & (2 * kRowLag - 1)) == 0);
    constexpr uint32_t lag = (G - 1) * kRowLag;  // of the top row behind the bottom one
    const uint32_t steps = width + lag;
    for (; t0 < steps; t0 += kChunkColumns) {
        const uint32_t t1 = std::min(steps, t0 + kChunkColumns);
        if (s.threaded && group > s.firstGroup) waitForColumns(s.finished[group - 1].columns, std::min(t1, width));
        if (s.threaded) {
            // The errors from below were just written on another processor,
            // and the lines this chunk writes may be held by others: ask
            // for all of them at once rather than one miss after the other.
            const uint32_t c1 = std::min(t1 + kChunkColumns, width);
            for (uint32_t x = t0; x < c1; x += 8) {
                if (x < std::min(t1, width)) __builtin_prefetch(below + kLanes * x, 0);
                __builtin_prefetch(above + kLanes * x, 1);
            }
            for (uint32_t j = 0; j < G; ++j) {
                for (uint32_t x = t1; x < c1; x += 64) __builtin_prefetch(out0 + j * stride8 + x, 1);
            }
        }
        const uint32_t full0 = std::max(t0, lag), full1 = std::min(t1, width);
        if (full0 < full1) {
            for (uint32_t step = t0; step < full0; ++step) someRows(std::make_integer_sequence<uint32_t, G>{}, step);
            for (uint32_t step = full0; step < full1; ++step) allRows(std::make_integer_sequence<uint32_t, G>{}, step);
            for (uint32_t step = full1; step < t1; ++step) someRows(std::make_integer_sequence<uint32_t, G>{}, step);
        } else {
            for (uint32_t step = t0; step < t1; ++step) someRows(std::make_integer_sequence<uint32_t, G>{}, step);
        }
        for (uint32_t j = 0; j < G; ++j) {
            // Row j mapped the columns step - j * kRowLag of the chunk's steps
            // that lie inside the row.
            const uint32_t from = std::max(t0, j * kRowLag), to = std::min(t1, width + j * kRowLag);
            if (from < to) std::memcpy(out0 + j * stride8 + (from - j * kRowLag), chunk[j] + (from - t0), to - from);
        }
        if (s.threaded) {
            s.finished[group].columns.store(t1 > lag ? std::min(width, t1 - lag) : 0, std::memory_order_release);
        }
    }
}

void mapGroupTask(void* arg, uint32_t task) {
    const Sweep& s = *static_cast<const Sweep*>(arg);
    const uint32_t group = s.firstGroup + task;
    const uint32_t rows = std::min(s.groupRows, s.rows - group * s.groupRows);
    [&]<uint32_t... n>(std::integer_sequence<uint32_t, n...>) {
#if defined(__x86_64__) || defined(__i386__)
        if (s.vector) {
            const bool wide = s.tables->wide != nullptr;
            auto vector = [&]<bool extract>() {
                ((rows == n + 1 ? wide ? mapGroup<n + 1, VectorPixels<true, extract>>(s, group)
                                       : mapGroup<n + 1, VectorPixels<false, extract>>(s, group)
                                : void()),
                 ...);
            };
            if (fastBitExtract()) {
                vector.template operator()<true>();
            } else {
                vector.template operator()<false>();
            }
            return;
        }
#endif
        ((rows == n + 1 ? mapGroup<n + 1, PlainPixels>(s, group) : void()), ...);
    }(std::make_integer_sequence<uint32_t, kGroupRows>{});
}

struct SearchJob {
    const DecodeContext* ctx;
    MapTables* tables;
    const bool* uncovered;
};

constexpr uint32_t kSearchTasks = 8;

void searchTask(void* arg, uint32_t task) {
    const auto& job = *static_cast<const SearchJob*>(arg);
    for (unsigned block = task * (kMapBlocks / kSearchTasks); block < (task + 1) * (kMapBlocks / kSearchTasks); ++block) {
        if (job.uncovered[block]) searchBlock(job.ctx, job.tables->searched, block);
    }
}

// Everything the faster sweep needs beyond the error row, made on the
// calling thread before any worker starts.
struct FastSweep {
    MapTables* tables = nullptr;
    uint8_t* sideRows = nullptr;  // 8-bit rows of a region, until their report is due
    int16_t* errors = nullptr;  // the row of errors, kLanes per column
    int16_t* links = nullptr;  // one row of errors per group of a region
    Sweep::Progress* finished = nullptr;
    uint32_t threads = 1;
    uint32_t regionRows = kReportRows;
    uint32_t window = 0;     // groups of the next pass
    uint32_t maxWindow = 0;  // groups of a region
    uint32_t minWindow = kMinWindowGroups;
};

void releaseSweep(FastSweep& f) {
    if (f.tables != nullptr) std::free(f.tables->wide);
    delete f.tables;
    delete[] f.finished;
    std::free(f.sideRows);
    std::free(f.links);
    std::free(f.errors);
    f = FastSweep{};
}

bool prepareSweep(FastSweep& f, const DecodeContext* ctx, const uint8_t* map, const uint32_t* palette,
                  uint32_t width, uint32_t height, uint32_t stride8) {
    // Each group waits for the one below it, so a thread that loses its
    // processor holds up all that follow it: beyond kMappingThreads, more
    // threads were measured to gain nothing. Two and three threads were
    // measured slower than one: the rows the groups hand on to each other
    // cost more to move between processors than the extra threads gain.
    const uint32_t available = quantizeThreads(ctx, width, height);
    f.threads = available < kMinMappingThreads ? 1 : std::min(available, kMappingThreads);
    if (f.threads > 1) {
        f.regionRows = kReportRows * std::clamp(kRegionPixels / (kReportRows * width), 1u, kRegionBands);
    }
    const uint32_t groups = (f.regionRows + kGroupRows - 1) / kGroupRows;
    // On the calling thread alone there are no workers to start and join,
    // and a pass checked after every group maps at most that group in vain.
    f.minWindow = f.threads > 1 ? kMinWindowGroups : 1;
    f.maxWindow = f.threads > 1 ? groups : 1;
    f.window = std::min(groups, f.minWindow);
    f.tables = new (std::nothrow) MapTables();
    f.finished = new (std::nothrow) Sweep::Progress[groups]();
    f.sideRows = static_cast<uint8_t*>(std::calloc(f.regionRows, stride8));
    f.links = static_cast<int16_t*>(std::malloc(size_t{2 * kLanes} * width * groups));
    f.errors = static_cast<int16_t*>(std::calloc(width, size_t{2 * kLanes}));
    // The wide entries cost 256 KB, which only a picture of a megapixel or
    // more repays; without them the narrow ones serve, to the same result.
    if (f.tables != nullptr && uint64_t{width} * height >= kWideFrom) {
        f.tables->wide = static_cast<uint64_t*>(std::malloc(sizeof(uint64_t) * kCellCount));
    }
    if (f.tables == nullptr || f.finished == nullptr || f.sideRows == nullptr ||
        f.links == nullptr || f.errors == nullptr) {
        releaseSweep(f);
        return false;
    }
    MapTables& t = *f.tables;
    t.boxes = map;
    std::memcpy(t.palette, palette, sizeof t.palette);
    bool uncovered[kMapBlocks] = {};
    for (uint32_t cell = 0; cell < kCellCount; ++cell) {
        if (map[cell] == 0) uncovered[mapBlockOf(static_cast<uint16_t>(cell))] = true;
    }
    SearchJob job{ctx, f.tables, uncovered};
    if (f.threads > 1) {
        runTasks(f.threads, kSearchTasks, searchTask, &job);
    } else {
        for (uint32_t task = 0; task < kSearchTasks; ++task) searchTask(&job, task);
    }
    // Where a search changes no box-set cell, it does not matter when it
    // happens: its cells read the searched values throughout.
    for (uint32_t cell = 0; cell < kCellCount; ++cell) {
        const unsigned block = mapBlockOf(static_cast<uint16_t>(cell));
        if (uncovered[block] && map[cell] != 0 && t.searched[cell] != map[cell]) t.watched[block] = true;
    }
    for (uint32_t cell = 0; cell < kCellCount; ++cell) {
        const unsigned block = mapBlockOf(static_cast<uint16_t>(cell));
        unsigned value;
        if (!uncovered[block]) {
            value = map[cell];
        } else if (!t.watched[block]) {
            value = t.searched[cell];
        } else {
            value = map[cell] != 0 && t.searched[cell] == map[cell] ? map[cell] : 0;
        }
        setQuick(t, cell, value == 0 ? kAsk : quickEntry(t, value));
    }
    for (auto& at : t.searchedAt) at.store(kNotSearched, std::memory_order_relaxed);
    return true;
}

// The earliest place after which the band may have gone wrong, or
// kNotSearched when it is what the sweep in stored order gives.
uint32_t firstDoubtfulPlace(const MapTables& t) {
    uint32_t restart = kNotSearched;
    for (unsigned block = 0; block < kMapBlocks; ++block) {
        const uint32_t end = t.boxReadEnd[block].load(std::memory_order_relaxed);
        const uint32_t at = t.searchedAt[block].load(std::memory_order_relaxed);
        if (end != 0 && at != kNotSearched && end - 1 > at) restart = std::min(restart, at + 1);
    }
    return restart;
}

// Searches at or after a place where the mapping may have gone wrong may
// come from pixels that went wrong: forgotten, to be found again.
void forgetSearchesFrom(MapTables& t, uint32_t place) {
    for (auto& at : t.searchedAt) {
        if (at.load(std::memory_order_relaxed) >= place) at.store(kNotSearched, std::memory_order_relaxed);
    }
}

// Searches known up to a place where the mapping is right are real, and
// hold for the rest of the picture: their blocks need the slow path no more.
void settleSearches(MapTables& t) {
    for (unsigned block = 0; block < kMapBlocks; ++block) {
        if (!t.watched[block] || t.searchedAt[block].load(std::memory_order_relaxed) == kNotSearched) continue;
        t.watched[block] = false;
        for (unsigned i = 0; i < 4; ++i) {
            for (unsigned j = 0; j < 4; ++j) {
                const unsigned line = ((4 * (block >> 6) + i) << 10) + ((4 * ((block >> 3) & 7) + j) << 5) + 4 * (block & 7);
                for (unsigned l = 0; l < 4; ++l) setQuick(t, line + l, quickEntry(t, t.searched[line + l]));
            }
        }
    }
}


// Maps the stored rows first .. end - 1 into out, as the sweep in stored
// order maps them.
void mapRegion(FastSweep& f, uint8_t* pixels, uint8_t* out, uint32_t width, uint32_t stride24,
               uint32_t stride8, uint32_t first, uint32_t end) {
    MapTables& t = *f.tables;
    int16_t* errors = f.errors;
    const uint32_t rows = end - first;
    const size_t errorBytes = size_t{2 * kLanes} * width;
    const uint32_t groups = (rows + kGroupRows - 1) / kGroupRows;
    auto link = [&](uint32_t group) { return f.links + size_t{kLanes} * width * group; };
    Sweep s{&t,    pixels, stride24, out,   stride8,          errors,     width, first,
            rows,  kGroupRows, 0,    false, vectorLevel() >= VectorLevel::sse2, f.finished, f.links};
    uint32_t ordered = 1;
    bool inErrors = false;  // the errors of the last group mapped are in the error row, not in its link
    while (s.firstGroup < groups) {
        for (auto& e : t.boxReadEnd) e.store(0, std::memory_order_relaxed);
        const uint32_t count = std::min(groups - s.firstGroup, f.window);
        if (f.threads > 1 && count > 1) {
            for (uint32_t g = s.firstGroup; g < s.firstGroup + count; ++g) {
                f.finished[g].columns.store(0, std::memory_order_relaxed);
            }
            s.threaded = true;
            runTasks(std::min(f.threads, count), count, mapGroupTask, &s);
            s.threaded = false;
        } else {
            for (uint32_t task = 0; task < count; ++task) mapGroupTask(&s, task);
        }
        const uint32_t restart = firstDoubtfulPlace(t);
        if (restart == kNotSearched) {
            s.firstGroup += count;
            inErrors = false;
            if (count == f.window) f.window = std::min(2 * f.window, f.maxWindow);
            settleSearches(t);
            continue;
        }
        f.window = std::max(f.window / 2, f.minWindow);
        // Searches before restart are real and stay known; later ones may
        // come from pixels that went wrong. Every row before the one of
        // restart is right, so mapping resumes with the group holding it.
        // That group is first mapped again as a pass of its own: the search
        // that was met too late is known now, and mostly it was the only
        // one, so the check after it usually finds the group right.
        forgetSearchesFrom(t, restart);
        const uint32_t resume = (restart / width - first) / kGroupRows;
        for (auto& e : t.boxReadEnd) e.store(0, std::memory_order_relaxed);
        Sweep retry = s;
        retry.firstGroup = resume;
        mapGroupTask(&retry, 0);
        const uint32_t again = firstDoubtfulPlace(t);
        if (again == kNotSearched) {
            s.firstGroup = resume + 1;
            inErrors = false;
            settleSearches(t);
            continue;
        }
        // Otherwise the group goes from the errors the group below it passed
        // on, one pixel after the other in the error row itself, where the
        // searches are met in stored order.
        // A box's value is read only before the known search of its block,
        // so the place found lies in this group.
        forgetSearchesFrom(t, again);
        const uint32_t stop = std::min(groups, resume + ordered);
        ordered = std::min(2 * ordered, kMaxOrderedGroups);
        if (resume > 0) std::memcpy(errors, link(resume - 1), errorBytes);
        Sweep one = s;
        one.groupRows = 1;
        one.firstGroup = resume * kGroupRows;
        one.links = nullptr;
        for (auto& e : t.boxReadEnd) e.store(0, std::memory_order_relaxed);
        for (uint32_t row = one.firstGroup; row < std::min(rows, stop * kGroupRows); ++row) {
            mapGroupTask(&one, row - one.firstGroup);
        }
        if (stop < groups) std::memcpy(link(stop - 1), errors, errorBytes);
        inErrors = true;
        s.firstGroup = stop;
        settleSearches(t);
    }
    if (!inErrors) std::memcpy(errors, link(groups - 1), errorBytes);
}

}  // namespace

DitherTestSettings& ditherTestSettings() {
    thread_local DitherTestSettings settings{};
    return settings;
}

int ditherToPalette(DecodeContext* ctx) {
    auto* map = static_cast<uint8_t*>(GlobalLock(ctx->hColourMap));
    auto* dib = static_cast<uint8_t*>(GlobalLock(ctx->hBitmap));
    if (map == nullptr || dib == nullptr) {
        if (map != nullptr) GlobalUnlock(ctx->hColourMap);
        if (dib != nullptr) GlobalUnlock(ctx->hBitmap);
        reportError(ctx, ErrorCode::outOfMemory);
        return -1;
    }
    const uint32_t width = dibWidth(dib);
    const uint32_t height = dibHeight(dib);
    // Row sizes follow the header so that the rows always fit the block.
    const uint32_t stride24 = dibRowBytes(width, 24);
    const uint32_t stride8 = dibRowBytes(width, 8);

    const uint32_t errorBytes = 6 * width;
    HLOCAL errorRow = ctx->hErrorRow != nullptr ? LocalReAlloc(ctx->hErrorRow, errorBytes, kLmemZeroInit)
                                                : LocalAlloc(kLmemZeroInit, errorBytes);
    if (errorRow == nullptr) {
        unlockBoth(ctx);
        reportError(ctx, ErrorCode::outOfMemory);
        return -1;
    }
    ctx->hErrorRow = errorRow;
    auto* errors = static_cast<int16_t*>(errorRow);
    std::fill(errors, errors + 3 * width, int16_t{0});  // a reused block keeps old errors

    uint32_t palette[256];
    for (int k = 0; k < 256; ++k) {
        palette[k] = static_cast<uint32_t>(ctx->paletteRed[k]) << 16 | static_cast<uint32_t>(ctx->paletteGreen[k]) << 8 |
                     ctx->paletteBlue[k];
    }
    uint8_t* pixels = dib + kQuantizePixelOffset;
    // The working tables come from the heap, not from the call's blocks, so
    // the call's allocations stay as they were; without them the rows are
    // mapped one pixel after the other, to the same result.
    FastSweep fast;
    const uint64_t tested = ditherTestSettings().sweepFromPixels;
    const uint64_t sweepFrom = tested != 0 ? tested : kSweepFrom;
    const bool quick = width != 0 && uint64_t{width} * height >= sweepFrom &&
                       prepareSweep(fast, ctx, map, palette, width, height, stride8);
    for (uint32_t i = 0; i < height;) {
        const uint32_t regionEnd = i == 0 ? 1 : std::min(height, i + fast.regionRows);
        // A region of one band may write its 8-bit rows in place when they
        // all lie below its first 24-bit row, so that mapping it again still
        // finds its pixels. Otherwise they wait in the side rows, and each
        // band goes in place just before its report, so that an abort leaves
        // the block as the sweep in stored order leaves it.
        const bool inPlace = regionEnd - i <= kReportRows && uint64_t{regionEnd} * stride8 <= uint64_t{i} * stride24;
        uint8_t* regionOut = inPlace ? pixels + size_t{i} * stride8 : fast.sideRows;
        if (quick) mapRegion(fast, pixels, regionOut, width, stride24, stride8, i, regionEnd);
        const uint32_t regionFirst = i;
        while (i < regionEnd) {
            // Progress is reported after the rows 0, 64, 128, ...
            const uint32_t end = i == 0 ? 1 : std::min(regionEnd, i + kReportRows);
            if (!quick) {
                for (uint32_t row = i; row < end; ++row) {
                    uint8_t* out = pixels + row * stride8;
                    mapRow(ctx, map, palette, pixels + static_cast<size_t>(row) * stride24, out, errors, width);
                    // The padding still holds 24-bit data of this row: clear it.
                    std::memset(out + width, 0, stride8 - width);
                }
            } else if (inPlace) {
                for (uint32_t row = i; row < end; ++row) {
                    std::memset(pixels + size_t{row} * stride8 + width, 0, stride8 - width);
                }
            } else {
                // The side rows' padding is zero from the start.
                std::memcpy(pixels + size_t{i} * stride8, regionOut + size_t{i - regionFirst} * stride8,
                            size_t{end - i} * stride8);
            }
            i = end;
            const uint32_t last = end - 1;
            if ((last & 63) == 0) {
                const uint32_t percent = ctx->height != 0 ? last * 100 / ctx->height : 0;
                if (!sendProgress(ctx, ZPHASE_MAPPING, percent)) {
                    releaseSweep(fast);
                    unlockBoth(ctx);
                    return -1;
                }
            }
        }
    }
    releaseSweep(fast);

    const uint32_t sizeImage = height * stride8;
    dibWrite16(dib + 14, 8);
    dibWrite32(dib + 20, sizeImage);

    LocalFree(ctx->hErrorRow);
    ctx->hErrorRow = nullptr;
    GlobalUnlock(ctx->hColourMap);
    GlobalFree(ctx->hColourMap);
    ctx->hColourMap = 0;
    GlobalUnlock(ctx->hBitmap);
    const ZHANDLE resized = GlobalReAlloc(ctx->hBitmap, kQuantizePixelOffset + sizeImage, ZGMEM_MOVEABLE);
    if (resized == 0) {
        reportError(ctx, ErrorCode::outOfMemory);
        return -1;
    }
    ctx->hBitmap = resized;
    return 0;
}

}  // namespace zurozuv
