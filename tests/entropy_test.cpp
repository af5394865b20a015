// The bit reader, Huffman decoding and the restart-interval structure, seen
// through whole decodes of small hand-built streams.
#include <gtest/gtest.h>

#include "core/context.h"
#include "entropy/bit_reader.h"
#include "entropy/entropy.h"
#include "parse/parse.h"
#include "test_support.h"

using namespace zurozuv;  // the library's internal names, which these tests reach

using test::Bytes;

namespace {

// What a test compares after a decode: whether a bitmap handle came back, and the status messages
// in the order they were recorded. Comparing the whole list means that an extra message fails a
// case just as a missing one does.
struct Outcome {
    bool ok;
    std::vector<std::string> messages;
};

// Runs one complete decode from memory and frees the input and any bitmap before returning. The
// live-block counts are read after both frees, so a block left behind by a successful or a refused
// decode fails the calling test. A caller must therefore hold no global or local block of its own
// across this call.
Outcome decode(const std::vector<uint8_t>& bytes, uint16_t options = 0) {
    ZHANDLE h = test::toGlobal(bytes);
    test::resetStatus();
    ZHANDLE bmp = ZAT_DECODEMEM(h, static_cast<uint32_t>(bytes.size()), options, 0, test::recordStatus);
    if (bmp != 0) GlobalFree(bmp);
    GlobalFree(h);
    EXPECT_EQ(platform::liveGlobalBlocks(), 0u);
    EXPECT_EQ(platform::liveLocalBlocks(), 0u);
    return {bmp != 0, test::messages()};
}

std::vector<std::string> none() { return {}; }
std::vector<std::string> one(const char* m) { return {m}; }

// The counts give one code of length 2, five of length 3 and one each of lengths 4 to 9, 12 in
// total. Codes are handed out in increasing order, and moving on to the next length adds one and
// doubles: after 110 comes (110 + 1) << 1 = 1110.
TEST(Huffman, DecodingTablesOfTheUsualLuminanceDcTable) {
    static DecodeContext ctx;
    ctx = DecodeContext{};
    const uint8_t counts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1};
    // The test supplies the value blocks before the tables are built. They stay zero-filled
    // because the checks below look at codes and code ranges, not at symbols.
    ctx.huffValHandles[0] = LocalAlloc(kLmemZeroInit, 12);
    ctx.huffValHandles[5] = LocalAlloc(kLmemZeroInit, 1);
    ASSERT_EQ(buildHuffmanTables(&ctx, 0, 12, counts), 0);
    const auto* codes = static_cast<const uint16_t*>(ctx.huffCodeHandles[0]);
    const uint16_t expected[12] = {0b00, 0b010, 0b011, 0b100, 0b101, 0b110, 0b1110, 0b11110, 0b111110, 0b1111110, 0b11111110, 0b111111110};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(codes[i], expected[i]) << i;
    // -1 marks a length without codes. Otherwise minCode and maxCode bound the codes of a length
    // and valPtr is the index of its first symbol: length 3 holds codes 2 to 6 with symbols from
    // index 1, and the single code of length 9 has the last index, 11.
    EXPECT_EQ(ctx.maxCode[0][1], -1);
    EXPECT_EQ(ctx.valPtr[0][1], -1);
    EXPECT_EQ(ctx.minCode[0][2], 0);
    EXPECT_EQ(ctx.maxCode[0][2], 0);
    EXPECT_EQ(ctx.valPtr[0][3], 1);
    EXPECT_EQ(ctx.minCode[0][3], 2);
    EXPECT_EQ(ctx.maxCode[0][3], 6);
    EXPECT_EQ(ctx.valPtr[0][9], 11);
    for (int l = 10; l <= 16; ++l) EXPECT_EQ(ctx.maxCode[0][l], -1);
    // An empty table marks every length absent.
    const uint8_t empty[16] = {};
    ASSERT_EQ(buildHuffmanTables(&ctx, 5, 0, empty), 0);
    for (int l = 1; l <= 16; ++l) EXPECT_EQ(ctx.maxCode[5][l], -1);
    for (HLOCAL h : ctx.huffSizeHandles) LocalFree(h);
    for (HLOCAL h : ctx.huffCodeHandles) LocalFree(h);
    for (HLOCAL h : ctx.huffValHandles) LocalFree(h);
}

// The combined lookahead against the length-by-length walk followed by the
// additional bits, for every prefix of some tables: the usual luminance AC
// table, a DC table with categories above 15, a table whose codes leave part
// of the code space unused and one with more codes than their lengths hold.
struct TableCase {
    const char* name;
    // Index of the table in the context: below 4 it is treated as a DC table, from 4 on as an AC
    // table.
    int table;
    std::vector<uint8_t> counts;  // 16 entries
    // Symbols in code order. There must be as many as the counts add up to, because the skip and
    // pair test copies that number without a check.
    std::vector<uint8_t> values;
};

std::vector<TableCase> tableCases() {
    std::vector<uint8_t> acValues;
    // The first two symbols are fixed as the end of block (0) and the run of 16 zeros (0xF0), so
    // these get the two 2-bit codes. The rest are spread over the byte range: v = 2 gives 74 =
    // 0x4A, a run of 4 zeros and then a 10-bit value.
    for (int v = 0; v < 162; ++v) acValues.push_back(static_cast<uint8_t>(v == 0 ? 0 : v == 1 ? 0xF0 : v * 37 % 256));
    return {
        {"luminance AC counts", 4, {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D}, acValues},
        {"DC with large categories", 1, {0, 3, 2, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 3, 15, 16, 200, 7, 1, 2, 9}},
        {"incomplete AC", 6, {1, 0, 1, 1, 0, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0}, {0x00, 0x11, 0xF0, 0x0A, 0x3F, 0xF5}},
        {"over-full lengths", 5, {3, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0x01, 0x02, 0x00, 0xF0, 0x21, 0x3C, 0x1F}},
        {"short codes of many zeros", 7, {2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0x00, 0xF0, 0x11, 0x51}},
    };
}

TEST(Huffman, CombinedLookaheadFollowsTheWalk) {
    for (const TableCase& c : tableCases()) {
        SCOPED_TRACE(c.name);
        static DecodeContext ctx;
        // The static context is constructed once and shared by the cases of the loop. Without this
        // reset, entries and handles of the previous table would still be in it.
        ctx = DecodeContext{};
        uint8_t counts[16];
        uint32_t total = 0;
        for (int i = 0; i < 16; ++i) total += counts[i] = c.counts[static_cast<size_t>(i)];
        const int t = c.table;
        ctx.huffValHandles[t] = LocalAlloc(kLmemZeroInit, total);
        auto* values = static_cast<uint8_t*>(ctx.huffValHandles[t]);
        for (size_t i = 0; i < total && i < c.values.size(); ++i) values[i] = c.values[i];
        ASSERT_EQ(c.values.size(), total);
        ASSERT_EQ(buildHuffmanTables(&ctx, t, total, counts), 0);
        const bool isDc = t < 4;
        for (uint32_t prefix = 0; prefix < (1u << kCombinedBits); ++prefix) {
            // The walk: the first length whose code is at most maxCode.
            uint32_t expected = 0;
            for (int length = 1; length <= kCombinedBits; ++length) {
                const auto code = static_cast<int16_t>(prefix >> (kCombinedBits - length));
                if (code > ctx.maxCode[t][length]) continue;
                // The code's offset within its length is added to the index of that length's first
                // symbol. In the luminance DC table tested above, code 100 of length 3 gives 1 + 4
                // - 2 = 3.
                const int index = ctx.valPtr[t][length] + code - ctx.minCode[t][length];
                if (index < 0 || index >= ctx.huffTotal[t]) break;
                const int symbol = values[index];
                const int s = isDc ? symbol : symbol & 15;
                // A DC category above 15 is not valid, and a code whose additional bits run past
                // the prefix cannot be resolved from it. Both leave the expected entry at 0, the
                // mark of an unresolved prefix.
                if (s > 15 || length + s > kCombinedBits) break;
                const auto bits = static_cast<int32_t>((prefix >> (kCombinedBits - length - s)) & ((1u << s) - 1));
                const int r = symbol >> 4;
                // How far the coefficient index moves: over the run and the coefficient itself, 16
                // for 0xF0, and 128 for other symbols without a size. A block has 64 coefficients,
                // so a step of 128 leaves it from any position and thereby ends it.
                const int step = s != 0 ? r + 1 : r == 15 ? 16 : 128;
                const uint32_t flags = !isDc && s != 0 ? 0x80u : 0u;
                // The entry packs the bits used, the 0x80 flag for an AC coefficient, the step or
                // DC symbol from bit 8 and the signed value from bit 16. In the incomplete AC
                // table, 100 is the code of 0x11; followed by a 1 bit it uses 4 bits, steps 2 and
                // has value 1, which makes 0x00010284.
                expected = static_cast<uint32_t>(length + s) | flags | static_cast<uint32_t>(isDc ? symbol : step) << 8 |
                           static_cast<uint32_t>(static_cast<uint16_t>(extendValue(bits, s))) << 16;
                break;
            }
            ASSERT_EQ(ctx.huffCombined[lookaheadSlot(t)][prefix], expected) << "prefix " << prefix;
            // A resolved prefix agrees with the 9-bit lookahead on the code.
            const uint16_t e = ctx.huffLookup[lookaheadSlot(t)][prefix >> (kCombinedBits - kLookupBits)];
            if (expected != 0 && (expected & 255) <= static_cast<uint32_t>(kLookupBits) && e != kLookupLonger) {
                // The combined table has found a complete code here, so the shorter lookahead must
                // not report the same leading bits as corrupt.
                ASSERT_NE(e, kLookupCorrupt) << "prefix " << prefix;
            }
        }
        for (HLOCAL h : ctx.huffSizeHandles) LocalFree(h);
        for (HLOCAL h : ctx.huffCodeHandles) LocalFree(h);
        for (HLOCAL h : ctx.huffValHandles) LocalFree(h);
    }
}

// The skip and pair lookaheads of the AC tables above against the same walk,
// code after code from the start of each prefix.
TEST(Huffman, SkipAndPairLookaheadsFollowTheWalk) {
    for (const TableCase& c : tableCases()) {
        // Skip and pair lookaheads are stored from table 4 on, so a DC table has no place in them.
        if (c.table < 4) continue;
        SCOPED_TRACE(c.name);
        static DecodeContext ctx;
        ctx = DecodeContext{};
        uint8_t counts[16];
        uint32_t total = 0;
        for (int i = 0; i < 16; ++i) total += counts[i] = c.counts[static_cast<size_t>(i)];
        const int t = c.table;
        ctx.huffValHandles[t] = LocalAlloc(kLmemZeroInit, total);
        auto* values = static_cast<uint8_t*>(ctx.huffValHandles[t]);
        for (size_t i = 0; i < total; ++i) values[i] = c.values[i];
        ASSERT_EQ(buildHuffmanTables(&ctx, t, total, counts), 0);
        ASSERT_TRUE(buildSkipLookup(&ctx, t));
        ASSERT_TRUE(buildPairLookup(&ctx, t));
        // The code `used` bits into a prefix of `bits` bits, with its length:
        // -1 when it does not complete there with its additional bits.
        auto codeAt = [&](uint32_t prefix, int bits, int used, int& length) {
            for (int l = 1; used + l <= bits; ++l) {
                const auto code = static_cast<int16_t>((prefix >> (bits - used - l)) & ((1u << l) - 1));
                if (code > ctx.maxCode[t][l]) continue;
                const int index = static_cast<int16_t>(ctx.valPtr[t][l] + code - ctx.minCode[t][l]);
                if (index < 0 || index >= ctx.huffTotal[t] || used + l + (values[index] & 15) > bits) return -1;
                // Set on success alone; a caller must look at the returned symbol before it uses
                // the length.
                length = l;
                return static_cast<int>(values[index]);
            }
            return -1;
        };
        // The highest coefficient index at which a symbol may start and still fit in the block.
        // For 0x51 it is 63 - 5 = 58: five zeros at 58 to 62, then the coefficient at 63.
        auto lastStart = [](int symbol) { return (symbol & 15) != 0 ? 63 - (symbol >> 4) : 63; };
        auto stepOf = [](int symbol) { return (symbol & 15) != 0 ? (symbol >> 4) + 1 : symbol == 0xF0 ? 16 : 128; };
        const uint32_t* skip = ctx.huffSkip + (1u << kSkipBits) * static_cast<uint32_t>(t - 4);
        for (uint32_t prefix = 0; prefix < (1u << kSkipBits); ++prefix) {
            // As many whole codes as fit are folded into one entry. Here limit is the highest
            // starting index from which none of them leaves the block, and steps is the distance
            // they cover together.
            int used = 0, steps = 0, limit = 63, codes = 0, length = 0;
            bool coefficient = false;
            for (int symbol; (symbol = codeAt(prefix, kSkipBits, used, length)) >= 0;) {
                // A later code starts steps further on, so its own bound moves back by that much.
                // For 0x11 followed by 0x51 the bounds are 62 and 58 - 2 = 56, and the pair may
                // start no higher than 56.
                const int bound = lastStart(symbol) - steps;
                // AC coefficients start at index 1, so a limit below 1 would make the entry
                // useless. The code that causes it is left out and the entry keeps the ones before
                // it.
                if (std::min(limit, bound) < 1) break;
                limit = std::min(limit, bound);
                used += length + (symbol & 15);
                steps += stepOf(symbol);
                coefficient = coefficient || (symbol & 15) != 0;
                ++codes;
                // The block is finished by now from any start. Four codes of 0xF0 reach steps = 64
                // with limit = 63 - 48 = 15, and an end of block gets here with its 128.
                if (steps > 63) break;
            }
            ASSERT_EQ(skip[prefix], codes == 0 ? 0u : skipEntry(used, steps, limit, coefficient)) << "prefix " << prefix;
        }
        const uint64_t* pair = ctx.huffPair + (1u << kPairBits) * static_cast<uint32_t>(t - 4);
        for (uint32_t prefix = 0; prefix < (1u << kPairBits); ++prefix) {
            int length = 0, length2 = 0;
            const int symbol = codeAt(prefix, kPairBits, 0, length);
            const int used = symbol < 0 ? 0 : length + (symbol & 15);
            // Nothing follows a symbol that ends the block, so a second code is looked for only
            // after a coefficient or a run of 16.
            const int symbol2 = symbol < 0 || stepOf(symbol) == 128 ? -1 : codeAt(prefix, kPairBits, used, length2);
            // Builds the action of one code from its additional bits. The last argument is 0
            // because the number of bits used is ORed into the first action afterwards, when it is
            // known whether one code or two are covered.
            auto action = [&](int sym, int at, int len) {
                const int s = sym & 15;
                const auto raw = static_cast<int32_t>((prefix >> (kPairBits - at - len - s)) & ((1u << s) - 1));
                return acAction(sym, extendValue(raw, s), 0);
            };
            uint64_t expected = 0;
            if (symbol >= 0) {
                const uint32_t first = action(symbol, 0, length);
                expected = pairEntry(first | static_cast<uint32_t>(used), 0, lastStart(symbol));
                // Both codes must fit from the same start, so the second bound is reduced by the
                // first step: 0x11 twice gives min(62, 62 - 2) = 60. Without a second code the
                // limit is 0 and the single-code entry above stands.
                const int limit = symbol2 < 0 ? 0 : std::min(lastStart(symbol), lastStart(symbol2) - stepOf(symbol));
                if (limit >= 1) {
                    const int both = used + length2 + (symbol2 & 15);
                    expected = pairEntry(first | static_cast<uint32_t>(both), action(symbol2, used, length2), limit);
                }
            }
            ASSERT_EQ(pair[prefix], expected) << "prefix " << prefix;
        }
        // These two tables are released with std::free, unlike the handles below. It has to happen
        // before the next round, whose reset overwrites the pointers.
        std::free(ctx.huffSkip);
        std::free(ctx.huffPair);
        for (HLOCAL h : ctx.huffSizeHandles) LocalFree(h);
        for (HLOCAL h : ctx.huffCodeHandles) LocalFree(h);
        for (HLOCAL h : ctx.huffValHandles) LocalFree(h);
    }
}

// The eight blocks need exactly two data bytes, so each case shows how a byte sequence is counted.
// FF 00 is one byte, and so is FF DC, which is why FF DC 00 suffices while FF DC alone runs into
// the closing marker. Data cut by a marker and data cut by the end of input give different
// messages.
TEST(BitReader, StuffingMarkersAndTheEndOfInput) {
    struct Case {
        const char* name;
        Bytes data;  // entropy-coded bytes after the header of 8 blocks (2 bits each: 2 bytes)
        bool ok;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"plain", Bytes{}.add({0x12, 0x34}).eoi(), true, none()},
        {"stuffed data bytes", Bytes{}.add({0xFF, 0x00, 0xFF, 0x00}).eoi(), true, none()},
        {"first byte stuffed", Bytes{}.add({0xFF, 0x00, 0x55}).eoi(), true, none()},
        {"fill bytes before EOI", Bytes{}.add({0x12, 0x34, 0xFF, 0xFF}).eoi(), true, none()},
        {"DNL byte read as data", Bytes{}.add({0xFF, 0xDC, 0x00}).eoi(), true, none()},
        {"DNL pair is one data byte", Bytes{}.add({0xFF, 0xDC}).eoi(), false, one("Marker d9 shouldn't be here!\n")},
        {"marker inside data", Bytes{}.add({0x12, 0xFF, 0xD0, 0x34}).eoi(), false, one("Marker d0 shouldn't be here!\n")},
        {"EOI cuts the scan", Bytes{}.add({0x12}).eoi(), false, one("Marker d9 shouldn't be here!\n")},
        {"data ends", Bytes{}.add({0x12}), false, one("Unexpected EOF\n")},
        {"no data at all", Bytes{}, false, one("Unexpected EOF\n")},
        {"ends after a data FF", Bytes{}.add({0x12, 0xFF}), false, one("Unexpected EOF\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = test::anyBitGreyHeader(8);
        b.add(c.data);
        Outcome o = decode(b);
        EXPECT_EQ(o.ok, c.ok);
        EXPECT_EQ(o.messages, c.messages);
    }
}

TEST(BitReader, ChunkBoundariesInsideTheData) {
    // 4000 blocks take 1000 bytes of data; the header is moved by an APP
    // segment so that every byte of a stuffed pair and of the closing marker
    // falls on either side of a chunk boundary.
    Bytes data;
    for (int i = 0; i < 1000; ++i) {
        // Every seventh byte is a stuffed FF, 143 of the 1000, so the data takes 1143 bytes in the
        // stream. The others stay below 0x80 and cannot be taken for the start of a marker.
        if (i % 7 == 3) data.add({0xFF, 0x00});
        else data.add({i & 0x7F});
    }
    for (int pad = 0; pad < 16; ++pad) {
        SCOPED_TRACE(pad);
        Bytes b;
        b.soi().segment(0xE0, std::vector<uint8_t>(static_cast<size_t>(400 + pad), 0));
        Bytes rest = test::anyBitGreyHeader(4000);
        // The SOI of the generated header is dropped, since the stream already has one in front of
        // the APP segment.
        b.insert(b.end(), rest.begin() + 2, rest.end());
        b.add(data).eoi();
        Outcome o = decode(b);
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(o.messages, none());
        // Cut so that the input ends exactly at a chunk boundary inside the data.
        Bytes cut(b);
        // The tail goes together with the EOI, so the decoder has to report the end of input and
        // not a misplaced marker.
        cut.resize(1000);
        Outcome oc = decode(cut);
        EXPECT_FALSE(oc.ok);
        EXPECT_EQ(oc.messages, one("Unexpected EOF\n"));
    }
}

TEST(Huffman, CorruptData) {
    struct Case {
        const char* name;
        // With "0" as the sole code, a 1 bit starts a code that never completes. Zero bits repeat
        // the AC symbol: 0xF1 puts coefficients at 16, 32 and 48 and then at 64, outside the
        // block, which is an error. 0xF0 moves the index 1, 17, 33, 49, 65 and is accepted as an
        // end.
        int dcSymbol, acSymbol;
        Bytes data;
        bool ok;
        std::vector<std::string> messages;
    };
    // DC and AC tables of one 1-bit code each ("0"), for the given symbols.
    const Case cases[] = {
        {"code incomplete after 16 bits", 0, 0x00, Bytes{}.add({0xFF, 0x00, 0xFF, 0x00}).eoi(), false, one("Corrupt Huffman data\n")},
        {"DC category above 15", 16, 0x00, Bytes{}.add({0x00, 0x00}).eoi(), false, one("Corrupt Huffman data\n")},
        {"AC run past the block", 0, 0xF1, Bytes{}.add({0x00, 0x00}).eoi(), false, one("Corrupt Huffman data\n")},
        {"ZRL past the block is an end", 0, 0xF0, Bytes{}.add({0x00}).eoi(), true, none()},
        {"run without size ends the block", 0, 0x50, Bytes{}.add({0x00}).eoi(), true, none()},
    };
    for (const Case& c : cases) {
        // The verdict must not depend on the scale, although a decode at 1/8 needs no AC values
        // for its output.
        for (uint16_t options : {0, 0x80}) {
            SCOPED_TRACE(std::string(c.name) + (options ? " at 1/8" : ""));
            Bytes b;
            b.soi().dqt(0).dhtOne(0x00, c.dcSymbol).dhtOne(0x10, c.acSymbol).sof(8, 8, {{1, 0x11, 0}}).sos({{1, 0x00}});
            b.add(c.data);
            Outcome o = decode(b, options);
            EXPECT_EQ(o.ok, c.ok);
            EXPECT_EQ(o.messages, c.messages);
        }
    }
}

TEST(Huffman, CodesStraddlingTheSignBitDecode) {
    // One code at each length 2..12, then 33 codes of 16 bits running from
    // 0x7FF0 to 0x8010: the code 0x8000 is negative as a 16-bit value and its
    // symbol index is found in 16-bit arithmetic.
    std::vector<uint8_t> dc{0x00, 0};
    for (int length = 2; length <= 12; ++length) dc.push_back(1);
    dc.insert(dc.end(), {0, 0, 0, 33});
    // One zero symbol for each of the 11 short and 33 long codes. Whichever code is read means
    // category 0, so no additional bits follow it.
    dc.insert(dc.end(), 11 + 33, 0);
    Bytes b;
    b.soi().dqt(0).segment(0xC4, dc).dhtOne(0x10, 0).sof(8, 8, {{1, 0x11, 0}}).sos({{1, 0x00}});
    // The first 16 bits are the DC code 0x8000. The next 0 bit is the AC code that ends the block,
    // and the remaining 1 bits are padding.
    b.add({0x80, 0x00, 0x7F}).eoi();
    for (uint16_t options : {0, 0x80}) {
        Outcome o = decode(b, options);
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(o.messages, none());
    }
}

// Markers stand between intervals and not after the last one, and their number counts modulo 8.
// Ten units at interval 4 form groups of 4, 4 and 2 with RST0 and RST1 between them; 40 units need
// nine markers, the ninth being RST0 again.
TEST(RestartIntervals, MarkersAreCheckedInSequence) {
    struct Case {
        const char* name;
        int blocks, interval;
        Bytes data;
        bool ok;
        std::vector<std::string> messages;
    };
    // One byte holds four blocks: an interval of 4 is one byte per interval.
    const Case cases[] = {
        {"10 units, interval 4", 10, 4, Bytes{}.add({0x11, 0xFF, 0xD0, 0x22, 0xFF, 0xD1, 0x33}).eoi(), true, none()},
        {"3 units, interval 4: no marker", 3, 4, Bytes{}.add({0x11}).eoi(), true, none()},
        {"RST2 where RST1 is due", 10, 4, Bytes{}.add({0x11, 0xFF, 0xD0, 0x22, 0xFF, 0xD2, 0x33}).eoi(), false, one("RST d1 expected. Got d2 instead!\n")},
        {"stray RST after the last interval", 8, 4, Bytes{}.add({0x11, 0xFF, 0xD0, 0x22, 0xFF, 0xD1}).eoi(), false, one("Marker d1 shouldn't be here!\n")},
        {"markers wrap after RST7", 40, 4,
         Bytes{}.add({0, 0xFF, 0xD0, 0, 0xFF, 0xD1, 0, 0xFF, 0xD2, 0, 0xFF, 0xD3, 0, 0xFF, 0xD4, 0, 0xFF, 0xD5, 0, 0xFF, 0xD6, 0, 0xFF, 0xD7, 0, 0xFF, 0xD0, 0}).eoi(),
         true, none()},
        {"input ends before a marker", 10, 4, Bytes{}.add({0x11}), false, {"Unexpected EOF\n", "RST d0 expected. Got  0 instead!\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = test::anyBitGreyHeader(c.blocks, c.interval);
        b.add(c.data);
        Outcome o = decode(b);
        EXPECT_EQ(o.ok, c.ok);
        EXPECT_EQ(o.messages, c.messages);
    }
}

}  // namespace
