// The crop of a progressive frame: after its last scan the kept blocks of
// the store are written as one interleaved baseline scan, coefficient for
// coefficient, since progressive scans cannot be cut and copied as coded.
// The tables are the frame's (those in force at each component's first
// scan) and Huffman tables made for these blocks: one pass counts the
// symbols, the second writes them.
#include <algorithm>
#include <array>
#include <cstdint>

#include "progressive/progressive.h"
#include "stream/stream.h"

namespace zurozuv {

namespace {

struct HuffTable {
    std::array<uint8_t, 17> bits{};  // codes of each length, 1 to 16
    std::array<uint8_t, 256> values{};
    int count = 0;
    std::array<uint16_t, 256> code{};
    std::array<uint8_t, 256> size{};
};

// Code lengths from the symbols' frequencies: merging the two rarest
// subtrees, with one reserved symbol so that no code is all ones, then
// lengths over 16 folded back and the symbols listed by length.
void buildTable(const std::array<uint32_t, 256>& counts, HuffTable& t) {
    std::array<uint64_t, 257> freq{};
    std::copy(counts.begin(), counts.end(), freq.begin());
    freq[256] = 1;
    std::array<int, 257> codeSize{};
    std::array<int, 257> next;
    next.fill(-1);
    for (;;) {
        int c1 = -1;
        int c2 = -1;
        for (int i = 0; i < 257; ++i) {
            if (freq[static_cast<size_t>(i)] == 0) continue;
            if (c1 < 0 || freq[static_cast<size_t>(i)] <= freq[static_cast<size_t>(c1)]) {
                c2 = c1;
                c1 = i;
            } else if (c2 < 0 || freq[static_cast<size_t>(i)] <= freq[static_cast<size_t>(c2)]) {
                c2 = i;
            }
        }
        if (c2 < 0) break;
        freq[static_cast<size_t>(c1)] += freq[static_cast<size_t>(c2)];
        freq[static_cast<size_t>(c2)] = 0;
        for (int c = c1;; c = next[static_cast<size_t>(c)]) {
            ++codeSize[static_cast<size_t>(c)];
            if (next[static_cast<size_t>(c)] < 0) {
                next[static_cast<size_t>(c)] = c2;
                break;
            }
        }
        for (int c = c2; c >= 0; c = next[static_cast<size_t>(c)]) ++codeSize[static_cast<size_t>(c)];
    }
    std::array<int, 33> lengths{};
    for (int c : codeSize)
        if (c > 0) ++lengths[static_cast<size_t>(std::min(c, 32))];
    for (int i = 32; i > 16; --i) {
        while (lengths[static_cast<size_t>(i)] > 0) {
            int j = i - 2;
            while (lengths[static_cast<size_t>(j)] == 0) --j;
            lengths[static_cast<size_t>(i)] -= 2;
            ++lengths[static_cast<size_t>(i - 1)];
            lengths[static_cast<size_t>(j + 1)] += 2;
            --lengths[static_cast<size_t>(j)];
        }
    }
    int longest = 16;
    while (lengths[static_cast<size_t>(longest)] == 0) --longest;
    --lengths[static_cast<size_t>(longest)];  // the reserved symbol's code
    for (int i = 1; i <= 16; ++i) t.bits[static_cast<size_t>(i)] = static_cast<uint8_t>(lengths[static_cast<size_t>(i)]);

    // The symbols in order of their unfolded lengths; the folded lengths are
    // handed out in that order, shortest first.
    t.count = 0;
    for (int len = 1; len <= 32; ++len)
        for (int s = 0; s < 256; ++s)
            if (codeSize[static_cast<size_t>(s)] == len) t.values[static_cast<size_t>(t.count++)] = static_cast<uint8_t>(s);
    uint32_t code = 0;
    int k = 0;
    for (int len = 1; len <= 16; ++len) {
        for (int n = 0; n < t.bits[static_cast<size_t>(len)]; ++n, ++k) {
            const uint8_t s = t.values[static_cast<size_t>(k)];
            t.code[s] = static_cast<uint16_t>(code++);
            t.size[s] = static_cast<uint8_t>(len);
        }
        code <<= 1;
    }
}

int categoryOf(int32_t v) {
    uint32_t m = static_cast<uint32_t>(v < 0 ? -v : v);
    int n = 0;
    while (m != 0) {
        ++n;
        m >>= 1;
    }
    return n;
}

// The additional bits of a value of category s: its low bits, one less when
// negative.
uint32_t extraBits(int32_t v, int s) { return static_cast<uint32_t>(v < 0 ? v - 1 : v) & ((1u << s) - 1u); }

// Counts symbols (first pass) or writes codes (second), with byte stuffing.
struct Coder {
    DecodeContext* ctx;
    bool counting;
    std::array<std::array<uint32_t, 256>, 4>* counts;  // DC 0, DC 1, AC 0, AC 1
    const std::array<HuffTable, 4>* tables;
    uint64_t acc = 0;
    int pending = 0;
    bool tooLarge = false;  // an AC value with no symbol (-32768)

    void bitsOut(uint32_t value, int n) {
        acc = (acc << n) | value;
        pending += n;
        while (pending >= 8) {
            pending -= 8;
            const auto b = static_cast<uint8_t>(acc >> pending);
            putByte(ctx, b);
            if (b == 0xFF) putByte(ctx, 0);
        }
        acc &= (uint64_t{1} << pending) - 1;
    }
    void symbol(int table, int s, uint32_t extra, int n) {
        if (counting) {
            ++(*counts)[static_cast<size_t>(table)][static_cast<size_t>(s)];
            return;
        }
        const HuffTable& t = (*tables)[static_cast<size_t>(table)];
        bitsOut(t.code[static_cast<size_t>(s)], t.size[static_cast<size_t>(s)]);
        if (n > 0) bitsOut(extra, n);
    }
    // The last byte is filled with ones, as a marker may follow.
    void finish() {
        if (pending > 0) bitsOut((1u << (8 - pending)) - 1u, 8 - pending);
    }
};

struct Geometry {
    int components;
    uint32_t hMax, vMax;
    uint32_t mcusWide, mcusHigh;   // of the output
    uint32_t firstMcuX, firstMcuY;  // the first kept MCU of the frame
    std::array<uint32_t, 4> codedWide, codedHigh;  // of the output, in blocks
};

void encodeKept(const Geometry& g, const ProgressiveFrame* frame, Coder& coder) {
    std::array<int32_t, 4> pred{};
    std::array<int16_t, 64> padding{};
    for (uint32_t my = 0; my < g.mcusHigh; ++my) {
        for (uint32_t mx = 0; mx < g.mcusWide; ++mx) {
            int16_t previousDc = 0;
            for (int c = 0; c < g.components; ++c) {
                const ComponentStore& s = frame->component[static_cast<size_t>(c)];
                const int dcTable = c == 0 ? 0 : 1;
                for (uint32_t by = 0; by < s.v; ++by) {
                    for (uint32_t bx = 0; bx < s.h; ++bx) {
                        const uint32_t ox = mx * s.h + bx;
                        const uint32_t oy = my * s.v + by;
                        const int16_t* block;
                        // Blocks outside the picture are written as a
                        // baseline encoder of these coefficients writes them:
                        // AC zero, the DC of the block before in the MCU.
                        if (ox >= g.codedWide[static_cast<size_t>(c)] || oy >= g.codedHigh[static_cast<size_t>(c)]) {
                            padding[0] = previousDc;
                            block = padding.data();
                        } else {
                            const uint32_t sx = (mx + g.firstMcuX) * s.h + bx;
                            const uint32_t sy = (my + g.firstMcuY) * s.v + by;
                            block = s.blocks + (static_cast<size_t>(sy) * s.wide + sx) * 64;
                        }
                        previousDc = block[0];
                        const auto diff = static_cast<int16_t>(block[0] - pred[static_cast<size_t>(c)]);
                        pred[static_cast<size_t>(c)] = block[0];
                        const int ds = categoryOf(diff);
                        coder.symbol(dcTable, ds, extraBits(diff, ds), ds);
                        int run = 0;
                        for (int k = 1; k < 64; ++k) {
                            const int16_t v = block[k];
                            if (v == 0) {
                                ++run;
                                continue;
                            }
                            for (; run > 15; run -= 16) coder.symbol(2 + dcTable, 0xF0, 0, 0);
                            const int as = categoryOf(v);
                            if (as > 15) coder.tooLarge = true;
                            coder.symbol(2 + dcTable, run << 4 | as, extraBits(v, as), as);
                            run = 0;
                        }
                        if (run > 0) coder.symbol(2 + dcTable, 0x00, 0, 0);
                    }
                }
            }
        }
    }
}

}  // namespace

int writeKeptBlocks(DecodeContext* ctx, const ProgressiveFrame* frame) {
    const int n = frame->componentCount;
    // The tables each component was read with; one number that stood for
    // two tables at the components' first scans cannot be kept by the frame
    // header already written.
    std::array<bool, 4> used{};
    std::array<std::array<int16_t, 64>, 4> quant{};
    for (int c = 0; c < n; ++c) {
        const ComponentStore& s = frame->component[static_cast<size_t>(c)];
        const size_t q = ctx->componentQuant[static_cast<size_t>(c)] & 3u;
        const std::array<int16_t, 64>& table = s.quantLatched ? s.quant : ctx->quantTables[q];
        if (used[q] && quant[q] != table) {
            reportError(ctx, ErrorCode::badMarker, marker::dqt);
            return -1;
        }
        used[q] = true;
        quant[q] = table;
    }

    Geometry g{};
    g.components = n;
    const bool grey = ctx->samplingMode == SamplingMode::grey;
    g.hMax = grey ? 1 : frame->component[0].h;
    g.vMax = grey ? 1 : frame->component[0].v;
    g.mcusWide = (ctx->width + 8 * g.hMax - 1) / (8 * g.hMax);
    g.mcusHigh = (ctx->height + 8 * g.vMax - 1) / (8 * g.vMax);
    g.firstMcuX = ctx->marginLeft / g.hMax;
    g.firstMcuY = ctx->marginTop / g.vMax;
    for (int c = 0; c < n; ++c) {
        const ComponentStore& s = frame->component[static_cast<size_t>(c)];
        g.codedWide[static_cast<size_t>(c)] = ((ctx->width * s.h + g.hMax - 1) / g.hMax + 7) / 8;
        g.codedHigh[static_cast<size_t>(c)] = ((ctx->height * s.v + g.vMax - 1) / g.vMax + 7) / 8;
    }

    std::array<std::array<uint32_t, 256>, 4> counts{};
    std::array<HuffTable, 4> tables;
    Coder counter{ctx, true, &counts, &tables};
    encodeKept(g, frame, counter);
    if (counter.tooLarge) {
        reportError(ctx, ErrorCode::corruptHuffman);
        return -1;
    }
    const int classes = n == 1 ? 1 : 2;

    for (size_t q = 0; q < 4; ++q) {
        if (!used[q]) continue;
        const bool wide = std::any_of(quant[q].begin(), quant[q].end(), [](int16_t v) { return v < 0 || v > 255; });
        putByte(ctx, 0xFF);
        putByte(ctx, marker::dqt);
        putWord(ctx, static_cast<uint16_t>(wide ? 2 + 129 : 2 + 65));
        putByte(ctx, static_cast<uint8_t>((wide ? 0x10 : 0) | q));
        for (int i = 0; i < 64; ++i) {
            const auto v = static_cast<uint16_t>(quant[q][zigzagOrder[static_cast<size_t>(i)]]);
            if (wide) putWord(ctx, v);
            else putByte(ctx, static_cast<uint8_t>(v));
        }
    }

    uint32_t dhtLength = 2;
    for (int t = 0; t < 4; ++t) {
        if (t % 2 >= classes) continue;
        buildTable(counts[static_cast<size_t>(t)], tables[static_cast<size_t>(t)]);
        dhtLength += 17 + static_cast<uint32_t>(tables[static_cast<size_t>(t)].count);
    }
    putByte(ctx, 0xFF);
    putByte(ctx, marker::dht);
    putWord(ctx, static_cast<uint16_t>(dhtLength));
    for (int t = 0; t < 4; ++t) {
        if (t % 2 >= classes) continue;
        const HuffTable& h = tables[static_cast<size_t>(t)];
        putByte(ctx, static_cast<uint8_t>((t >= 2 ? 0x10 : 0) | (t % 2)));
        for (int len = 1; len <= 16; ++len) putByte(ctx, h.bits[static_cast<size_t>(len)]);
        for (int k = 0; k < h.count; ++k) putByte(ctx, h.values[static_cast<size_t>(k)]);
    }

    putByte(ctx, 0xFF);
    putByte(ctx, marker::sos);
    putWord(ctx, static_cast<uint16_t>(6 + 2 * n));
    putByte(ctx, static_cast<uint8_t>(n));
    for (int c = 0; c < n; ++c) {
        putByte(ctx, ctx->componentId[static_cast<size_t>(c)]);
        putByte(ctx, c == 0 ? 0x00 : 0x11);
    }
    putByte(ctx, 0);
    putByte(ctx, 63);
    putByte(ctx, 0);

    Coder writer{ctx, false, &counts, &tables};
    encodeKept(g, frame, writer);
    writer.finish();
    return failed(ctx) ? -1 : 0;
}

}  // namespace zurozuv
