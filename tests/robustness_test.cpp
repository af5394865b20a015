// Robustness sweeps over the whole interface. Every call, whatever it is given
// and whatever fails under it, must come back with a result; a failed call
// must have told its status procedure why, in one of the library's own
// messages with the code that belongs to it (only a context that cannot be
// allocated and a restart interval segment of the wrong length fail
// silently); a successful call reports nothing; and no call leaves a global
// block, a local block, an open file, a lock on the caller's image or a crop
// output file behind. The sweeps cut small fixtures of every layout at every
// length, change every byte of one, fail every allocation and every read in
// turn, shorten the writes, run ten thousand mixed calls in a row and fill the
// handle table. A sweep collects what went wrong and reports the first few
// cases, so that one fault does not bury the log.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Every call carries a tag, so that each error code is checked with its tag bits.
constexpr uint32_t kTag = 0x2A000000u;
constexpr uint16_t kTagBits = 0x2A00;
constexpr uint32_t kDefaultTableSize = 65535;

// ---------------------------------------------------------------------------
// The library's messages.

bool isHexByte(char high, char low) {
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    return (high == ' ' || (hex(high) && high != '0')) && hex(low);
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// "Marker %2x shouldn't be here!\n".
bool isMarkerMessage(const std::string& t) {
    const std::string head = "Marker ", tail = " shouldn't be here!\n";
    return t.size() == head.size() + 2 + tail.size() && t.compare(0, head.size(), head) == 0 &&
           isHexByte(t[7], t[8]) && endsWith(t, tail);
}

// "RST %2x expected. Got %2x instead!\n": the expected code is always a restart marker.
bool isRestartMessage(const std::string& t) {
    const std::string text = "RST dX expected. Got XX instead!\n";
    if (t.size() != text.size() || t.compare(0, 5, "RST d") != 0 || t[5] < '0' || t[5] > '7') return false;
    return t.compare(6, 15, " expected. Got ") == 0 && isHexByte(t[21], t[22]) && endsWith(t, " instead!\n");
}

// "%d-bit precision not supported!\n" for a precision byte other than 8.
bool isPrecisionMessage(const std::string& t) {
    const std::string tail = "-bit precision not supported!\n";
    if (!endsWith(t, tail) || t.size() == tail.size() || t.size() > tail.size() + 3) return false;
    std::string digits = t.substr(0, t.size() - tail.size());
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    if (digits.size() > 1 && digits[0] == '0') return false;
    int v = std::stoi(digits);
    return v <= 255 && v != 8;
}

// True when text is a message the library reports with this status code.
bool isLibraryMessage(uint16_t code, const std::string& t) {
    if ((code & 0xFF00) != kTagBits) return false;
    switch (code & 0xFF) {
        case ZERR_NOT_JPEG: return t == "File doesn't look like a JPEG\n";
        case ZERR_OPEN:
            return t == "File can't be opened\n" ||
                   (t.compare(0, 5, "File ") == 0 && endsWith(t, " can't be opened\n") && t.size() > 22);
        case ZERR_EOF_OR_WRITE: return t == "Unexpected EOF\n" || t == "Can't write file\n";
        case ZERR_MEMORY: return t == "Out of memory\n";
        case ZERR_VIDEO_FORMAT: return t == "File has a funny video format\n";
        case ZERR_SCAN_COMPONENT: return t == "File has a funny scan component\n";
        case ZERR_MARKER: return isMarkerMessage(t);
        case ZERR_RST: return isRestartMessage(t);
        case ZERR_PRECISION: return isPrecisionMessage(t);
        case ZERR_ABORTED: return t == "Aborted!\n";
        case ZERR_CORRUPT_HUFFMAN: return t == "Corrupt Huffman data\n";
        case ZERR_CROP_EMPTY: return t == "Crop leaves no block\n";
        case ZERR_UNDEFINED_TABLE: return t == "Scan uses an undefined Huffman table\n";
        case ZERR_DC_NO_CODE: return t == "DC difference has no code\n";
        case ZERR_NO_IMAGE: return t == "File has no image\n";
        default: return false;
    }
}

TEST(RobustnessMessages, RecogniseTheLibrarysTextsOnly) {
    const uint16_t t = kTagBits;
    EXPECT_TRUE(isLibraryMessage(t | 7, "Marker c2 shouldn't be here!\n"));
    EXPECT_TRUE(isLibraryMessage(t | 7, "Marker  0 shouldn't be here!\n"));
    EXPECT_FALSE(isLibraryMessage(t | 7, "Marker 0 shouldn't be here!\n"));
    EXPECT_FALSE(isLibraryMessage(t | 7, "Marker C2 shouldn't be here!\n"));
    EXPECT_TRUE(isLibraryMessage(t | 8, "RST d3 expected. Got  0 instead!\n"));
    EXPECT_FALSE(isLibraryMessage(t | 8, "RST d8 expected. Got d1 instead!\n"));
    EXPECT_TRUE(isLibraryMessage(t | 9, "12-bit precision not supported!\n"));
    EXPECT_TRUE(isLibraryMessage(t | 9, "0-bit precision not supported!\n"));
    EXPECT_FALSE(isLibraryMessage(t | 9, "8-bit precision not supported!\n"));
    EXPECT_TRUE(isLibraryMessage(t | 2, "File /x.jpg can't be opened\n"));
    EXPECT_TRUE(isLibraryMessage(t | 3, "Can't write file\n"));
    EXPECT_FALSE(isLibraryMessage(t | 4, "Unexpected EOF\n")) << "a text under another code";
    EXPECT_FALSE(isLibraryMessage(4, "Out of memory\n")) << "a code without the tag bits";
    EXPECT_FALSE(isLibraryMessage(t | 16, "File has no image\n"));
}

// A restart interval segment whose length is not 4 ends a call without a
// word; a stream that holds one may fail silently.
bool hasBadRestartSegment(const Bytes& b) {
    for (size_t i = 0; i + 3 < b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] == 0xDD && (b[i + 2] != 0 || b[i + 3] != 4)) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Calls and their outcomes.

// What a call may leave behind: nothing beyond what was there before it.
struct Baseline {
    uint32_t globals = platform::liveGlobalBlocks();
    uint32_t locals = platform::liveLocalBlocks();
    uint32_t files = platform::openFiles();

    // Empty when the host is as it was; else what is left over.
    std::string leftovers() const {
        std::ostringstream s;
        if (platform::liveGlobalBlocks() != globals)
            s << "global blocks " << globals << " -> " << platform::liveGlobalBlocks() << "; ";
        if (platform::liveLocalBlocks() != locals)
            s << "local blocks " << locals << " -> " << platform::liveLocalBlocks() << "; ";
        if (platform::openFiles() != files) s << "open files " << files << " -> " << platform::openFiles() << "; ";
        return s.str();
    }
};

struct Outcome {
    bool ok = false;
    std::vector<test::StatusCall> errors;  // the kind 2 calls
    std::string problem;                   // leftovers and anything else wrong with the call itself
    uint32_t allocations = 0;              // asked for by the call
    uint32_t outSize = 0;                  // of a successful crop into memory
    uint16_t width = 0, height = 0, mode = 0;  // of a successful info call

    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& e : errors) out.push_back(e.message);
        return out;
    }
};

std::vector<test::StatusCall> recordedErrors() {
    std::vector<test::StatusCall> out;
    for (const auto& c : test::statusLog().calls)
        if (c.kind == ZSTATUS_ERROR) out.push_back(c);
    return out;
}

std::string joined(const std::vector<test::StatusCall>& errors) {
    std::string s;
    for (const auto& e : errors) {
        std::string m = e.message;
        if (!m.empty() && m.back() == '\n') m.pop_back();
        s += "[" + std::to_string(e.code) + " " + m + "]";
    }
    return s.empty() ? "(no message)" : s;
}

// Empty when the outcome obeys the rules; otherwise what is wrong. silentOk:
// the call may fail without a message. Info calls have no status procedure.
std::string verdict(const Outcome& o, bool silentOk = false, bool hasStatus = true) {
    std::string bad = o.problem;
    if (o.ok) {
        if (!o.errors.empty()) bad += "succeeded but reported " + joined(o.errors) + "; ";
        return bad;
    }
    if (hasStatus && o.errors.empty() && !silentOk) bad += "failed without a message; ";
    for (const auto& e : o.errors)
        if (!isLibraryMessage(e.code, e.message)) bad += "not a library message: " + joined({e}) + "; ";
    return bad;
}

// A sweep's tally: the first few bad cases are kept for the log.
struct Tally {
    int cases = 0;
    int bad = 0;
    std::string firstFew;
    void add(const std::string& where, const std::string& problem) {
        ++cases;
        if (problem.empty()) return;
        if (++bad <= 12) firstFew += "  " + where + ": " + problem + "\n";
    }
};

#define EXPECT_CLEAN_SWEEP(tally)                                                                          \
    do {                                                                                                   \
        EXPECT_GT((tally).cases, 0);                                                                       \
        EXPECT_EQ((tally).bad, 0) << (tally).bad << " of " << (tally).cases << " cases, the first:\n" \
                                  << (tally).firstFew;                                                     \
    } while (0)

// A flat temporary directory, removed with what it holds.
struct TempDir {
    std::string path;
    TempDir() {
        std::string pattern = testing::TempDir() + "zurozuv_robust_XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) path = buf.data();
    }
    ~TempDir() {
        for (const std::string& n : entries()) unlink(file(n).c_str());
        rmdir(path.c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::set<std::string> entries() const {
        std::set<std::string> names;
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") names.insert(n);
            }
            closedir(d);
        }
        return names;
    }
};

// A bitmap handed back must be a whole packed 8-bit bitmap, unlocked.
std::string bitmapProblem(ZHANDLE h) {
    if (platform::lockCount(h) != 0) return "bitmap handed back locked; ";
    uint32_t size = GlobalSize(h);
    if (size < 1064) return "bitmap of " + std::to_string(size) + " bytes; ";
    Bytes b = test::fromGlobal(h, 40);
    int32_t width, height;
    uint32_t headerSize, sizeImage;
    uint16_t bitCount;
    std::memcpy(&headerSize, &b[0], 4);
    std::memcpy(&width, &b[4], 4);
    std::memcpy(&height, &b[8], 4);
    std::memcpy(&bitCount, &b[14], 2);
    std::memcpy(&sizeImage, &b[20], 4);
    uint64_t stride = (static_cast<uint64_t>(width > 0 ? width : 0) * 8 + 31) / 32 * 4;
    if (headerSize != 40 || bitCount != 8 || width <= 0 || height <= 0 ||
        sizeImage != stride * static_cast<uint64_t>(height) || size != 1064 + sizeImage)
        return "malformed bitmap " + std::to_string(width) + "x" + std::to_string(height) + "; ";
    return "";
}

// Faults of the host, armed just around the library call itself (after the
// test's own allocations) and disarmed after it.
struct Faults {
    uint32_t allocation = 0;  // the n-th allocation of the call fails
    uint32_t read = 0;        // the n-th read of the call fails
    int64_t shortAfter = -1;  // writes are cut short after this many bytes
};

void arm(const Faults& f) {
    platform::resetAllocationCount();
    platform::failAllocationAt(f.allocation);
    platform::failReadAt(f.read);
    platform::shortWritesAfter(f.shortAfter);
}

// The number of allocations the call asked for.
uint32_t disarm() {
    uint32_t n = platform::allocationCount();
    platform::failAllocationAt(0);
    platform::failReadAt(0);
    platform::shortWritesAfter(-1);
    return n;
}

// The input of a call: a memory block made for it (exactly as long as the
// bytes, so that reading past them is caught), or a file.
struct Input {
    const Bytes* bytes = nullptr;
    const std::string* path = nullptr;  // when set, the call reads this file
};

Outcome decodeCall(const Input& in, uint16_t options = 0, const Faults& faults = {}, size_t abortAt = 0) {
    ZHANDLE hIn = in.path == nullptr ? test::toGlobal(*in.bytes) : 0;
    test::resetStatus(abortAt);
    Baseline before;
    arm(faults);
    ZHANDLE r = in.path != nullptr
                    ? ZAT_DECODE(in.path->c_str(), options, kTag, test::recordStatus)
                    : ZAT_DECODEMEM(hIn, static_cast<uint32_t>(in.bytes->size()), options, kTag, test::recordStatus);
    Outcome o;
    o.allocations = disarm();
    o.ok = r != 0;
    o.errors = recordedErrors();
    if (r != 0) {
        o.problem += bitmapProblem(r);
        if (platform::liveGlobalBlocks() != before.globals + 1) o.problem += "more than the bitmap is live; ";
        GlobalFree(r);
    }
    o.problem += before.leftovers();
    if (hIn != 0) {
        if (platform::lockCount(hIn) != 0) o.problem += "the image is still locked; ";
        GlobalFree(hIn);
    }
    return o;
}

Outcome infoCall(const Input& in, const Faults& faults = {}) {
    ZHANDLE hIn = in.path == nullptr ? test::toGlobal(*in.bytes) : 0;
    Baseline before;
    Outcome o;
    o.width = o.height = o.mode = 0xEEEE;
    arm(faults);
    int16_t r = in.path != nullptr ? ZAT_INFO(in.path->c_str(), &o.width, &o.height, &o.mode)
                                   : ZAT_INFOMEM(hIn, static_cast<uint32_t>(in.bytes->size()), &o.width, &o.height,
                                                 &o.mode);
    o.allocations = disarm();
    o.ok = r == 0;
    if (r != 0 && r != -1) o.problem += "info returned " + std::to_string(r) + "; ";
    if (r != 0 && (o.width != 0xEEEE || o.height != 0xEEEE || o.mode != 0xEEEE))
        o.problem += "a failed info call stored values; ";
    if (r == 0 && (o.mode > 3 || o.width == 0 || o.height == 0))
        o.problem += "info stored " + std::to_string(o.width) + "x" + std::to_string(o.height) + " mode " +
                     std::to_string(o.mode) + "; ";
    o.problem += before.leftovers();
    if (hIn != 0) {
        if (platform::lockCount(hIn) != 0) o.problem += "the image is still locked; ";
        GlobalFree(hIn);
    }
    return o;
}

struct Margins {
    uint16_t left, top, right, bottom;
};

// A crop into memory, or into the file outPath, which must not exist before
// the call and exists afterwards only after a success.
Outcome cropCall(const Input& in, Margins m, const std::string* outPath = nullptr, const Faults& faults = {},
                 Bytes* output = nullptr) {
    ZHANDLE hIn = in.path == nullptr ? test::toGlobal(*in.bytes) : 0;
    test::resetStatus();
    Baseline before;
    const uint16_t rect[4] = {m.left, m.top, m.right, m.bottom};
    uint32_t outSize = 0xDEADBEEF;
    arm(faults);
    ZHANDLE r = ZAT_CROP(in.path != nullptr ? in.path->c_str() : nullptr, hIn,
                         in.path != nullptr ? 0 : static_cast<uint32_t>(in.bytes->size()), kTag, rect,
                         outPath != nullptr ? outPath->c_str() : nullptr, &outSize, test::recordStatus);
    Outcome o;
    o.allocations = disarm();
    o.errors = recordedErrors();
    if (outPath != nullptr) {
        o.ok = r == 1;
        if (r > 1) o.problem += "crop to a file returned " + std::to_string(r) + "; ";
        if (outSize != 0xDEADBEEF) o.problem += "crop to a file wrote outSizeOut; ";
        struct stat st {};
        bool exists = ::stat(outPath->c_str(), &st) == 0;
        if (o.ok && !exists) o.problem += "no output file after a success; ";
        if (!o.ok && exists) o.problem += "an output file is left after a failure; ";
        if (exists) unlink(outPath->c_str());
    } else {
        o.ok = r != 0;
        if (r != 0) {
            if (platform::lockCount(r) != 0) o.problem += "output block handed back locked; ";
            if (outSize == 0xDEADBEEF || outSize > GlobalSize(r) || outSize < 4)
                o.problem += "output size " + std::to_string(outSize) + " of a block of " +
                             std::to_string(GlobalSize(r)) + "; ";
            o.outSize = outSize;
            if (output != nullptr && outSize <= GlobalSize(r)) *output = test::fromGlobal(r, outSize);
            if (platform::liveGlobalBlocks() != before.globals + 1) o.problem += "more than the output is live; ";
            GlobalFree(r);
        } else if (outSize != 0xDEADBEEF) {
            o.problem += "a failed crop wrote outSizeOut; ";
        }
    }
    o.problem += before.leftovers();
    if (hIn != 0) {
        if (platform::lockCount(hIn) != 0) o.problem += "the image is still locked; ";
        GlobalFree(hIn);
    }
    return o;
}

// ---------------------------------------------------------------------------
// Fixtures.

struct Layout {
    const char* name;
    int components, h, v;
};
const Layout kLayouts[] = {{"4:2:0", 3, 2, 2}, {"4:2:2", 3, 2, 1}, {"4:4:4", 3, 1, 1}, {"grey", 1, 1, 1}};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

Bytes fixture(const Layout& l, int width, int height, int restart = 0, int quality = 75) {
    test::FixtureSpec spec;
    spec.components = l.components;
    spec.hLuma = l.h;
    spec.vLuma = l.v;
    spec.width = width;
    spec.height = height;
    spec.restartInterval = restart;
    spec.quality = quality;
    return test::makeJpeg(spec);
}

// The offset just past the frame header (SOF0) segment.
size_t frameHeaderEnd(const Bytes& b) {
    size_t p = 2;
    while (p + 4 <= b.size() && b[p] == 0xFF) {
        size_t length = static_cast<size_t>(b[p + 2]) << 8 | b[p + 3];
        if (b[p + 1] == 0xC0) return p + 2 + length;
        p += 2 + length;
    }
    ADD_FAILURE() << "no frame header";
    return b.size();
}

// The image with a comment segment of n bytes after SOI, which moves the
// frame header into a later 1000-byte chunk.
Bytes withComment(const Bytes& image, size_t n) {
    Bytes b = {0xFF, 0xD8, 0xFF, 0xFE, static_cast<uint8_t>((n + 2) >> 8), static_cast<uint8_t>(n + 2)};
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>('a' + i % 26));
    b.insert(b.end(), image.begin() + 2, image.end());
    return b;
}

std::string describe(const char* what, const Layout& l, size_t at) {
    return std::string(what) + " " + l.name + " at " + std::to_string(at);
}

// ---------------------------------------------------------------------------
// Every prefix of fixtures of each layout: the whole image succeeds, every
// shorter one fails, first with "Unexpected EOF\n"; info succeeds as soon as
// the frame header and one byte after it are there.

TEST(RobustnessPrefixes, EveryLengthOfEveryLayout) {
    Tally tally;
    for (const Layout& l : kLayouts) {
        // A plain one, and one of odd size with partial MCUs and restart markers.
        for (int variant = 0; variant < 2; ++variant) {
            Bytes image = variant == 0 ? fixture(l, 40, 40) : fixture(l, 33, 19, 1, 90);
            size_t frameEnd = frameHeaderEnd(image);
            for (size_t n = 0; n <= image.size(); ++n) {
                Bytes part(image.begin(), image.begin() + static_cast<long>(n));
                const bool whole = n == image.size();
                Input in{&part, nullptr};
                // The scale turns with the length, so that every decoder meets every cut.
                static const uint16_t kScales[] = {0, ZOPT_HALF, ZOPT_QUARTER, ZOPT_EIGHTH};
                Outcome d = decodeCall(in, kScales[n % 4]);
                std::string problem = verdict(d);
                if (d.ok != whole) problem += whole ? "the whole image failed; " : "a cut image succeeded; ";
                if (!whole && (d.errors.empty() || d.errors[0].message != "Unexpected EOF\n"))
                    problem += "first message of a cut image: " + joined(d.errors) + "; ";
                tally.add(describe("decode", l, n), problem);

                Outcome i = infoCall(in);
                problem = verdict(i, false, false);
                if (i.ok != (n > frameEnd))
                    problem += i.ok ? "info succeeded without the frame header; " : "info failed after the frame header; ";
                if (i.ok && i.width != (variant == 0 ? 40 : 33)) problem += "info width " + std::to_string(i.width) + "; ";
                tally.add(describe("info", l, n), problem);

                // Without margins every block is copied; with them the scan's rest is skipped.
                Margins m = n % 2 == 0 ? Margins{0, 0, 0, 0} : Margins{2, 0, 2, 2};
                Outcome c = cropCall(in, m);
                problem = verdict(c);
                if (c.ok != whole) problem += whole ? "the whole image failed; " : "a cut image succeeded; ";
                if (!whole && (c.errors.empty() || c.errors[0].message != "Unexpected EOF\n"))
                    problem += "first message of a cut image: " + joined(c.errors) + "; ";
                tally.add(describe("crop", l, n), problem);
            }
        }
    }
    EXPECT_CLEAN_SWEEP(tally);
}

// ---------------------------------------------------------------------------
// Every single-byte change of a small image with restart markers, of each
// layout: to 0x00, to 0xFF and to the byte + 1, for decode, info and crop. A
// crop that succeeds must have written an image that decodes.

std::string redecodeProblem(const Bytes& cropped) {
    ZHANDLE h = test::toGlobal(cropped);
    test::resetStatus();
    ZHANDLE r = ZAT_DECODEMEM(h, static_cast<uint32_t>(cropped.size()), 0, kTag, test::recordStatus);
    std::string problem = r == 0 ? "its output does not decode: " + joined(recordedErrors()) + "; " : "";
    if (r != 0) GlobalFree(r);
    GlobalFree(h);
    return problem;
}

class RobustnessMutations : public testing::TestWithParam<Layout> {};

TEST_P(RobustnessMutations, EverySingleByteChange) {
    const Bytes image = fixture(GetParam(), 24, 16, 1);
    ASSERT_LT(image.size(), 1000u);
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string outPath = dir.file("out.jpg");
    Tally tally;
    for (size_t pos = 0; pos < image.size(); pos += test::kSweepStride) {
        std::set<uint8_t> values = {0x00, 0xFF, static_cast<uint8_t>(image[pos] + 1)};
        values.erase(image[pos]);
        for (uint8_t v : values) {
            Bytes changed = image;
            changed[pos] = v;
            const bool silentOk = hasBadRestartSegment(changed);
            Input in{&changed, nullptr};
            std::string where = "byte " + std::to_string(pos) + " to " + std::to_string(v);
            // The scale, the margins and the crop's output (a file at every
            // fourth position) turn with the position, so that every decoder
            // and every crop path meets changes all over the image.
            static const uint16_t kScales[] = {0, ZOPT_HALF, ZOPT_QUARTER, ZOPT_EIGHTH};
            tally.add("decode " + where, verdict(decodeCall(in, kScales[pos % 4]), silentOk));
            tally.add("info " + where, verdict(infoCall(in), false, false));
            Margins m = pos % 2 ? Margins{2, 0, 0, 0} : Margins{0, 0, 0, 0};
            if (pos % 4 == 3) {
                tally.add("crop to a file " + where, verdict(cropCall(in, m, &outPath), silentOk));
                continue;
            }
            Bytes cropped;
            Outcome c = cropCall(in, m, nullptr, {}, &cropped);
            std::string problem = verdict(c, silentOk);
            if (c.ok) problem += redecodeProblem(cropped);
            tally.add("crop " + where, problem);
        }
    }
    EXPECT_CLEAN_SWEEP(tally);
    EXPECT_TRUE(dir.entries().empty());
}

INSTANTIATE_TEST_SUITE_P(Layouts, RobustnessMutations, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<Layout>& p) {
                             std::string name = p.param.name;
                             std::replace(name.begin(), name.end(), ':', '_');
                             return name == "grey" ? name : "yuv" + name;
                         });

// ---------------------------------------------------------------------------
// Faults of the host under calls that read a file: each allocation, each read.

struct FileEntry {
    const char* name;
    bool hasStatus;
    std::function<Outcome(const Input&, const std::string& outPath, const Faults&)> call;
};

std::vector<FileEntry> fileEntries() {
    using F = const Faults&;
    return {
        {"decode", true, [](const Input& in, const std::string&, F f) { return decodeCall(in, 0, f); }},
        {"decode at 1/8", true, [](const Input& in, const std::string&, F f) { return decodeCall(in, ZOPT_EIGHTH, f); }},
        {"info", false, [](const Input& in, const std::string&, F f) { return infoCall(in, f); }},
        {"crop to memory", true, [](const Input& in, const std::string&, F f) { return cropCall(in, {2, 2, 0, 2}, nullptr, f); }},
        {"crop to a file", true,
         [](const Input& in, const std::string& out, F f) { return cropCall(in, {2, 2, 0, 2}, &out, f); }},
    };
}

TEST(RobustnessFaults, EachAllocationInTurnWithFileInput) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string inPath = dir.file("in.jpg"), outPath = dir.file("out.jpg");
    // Colour with restart markers (the crop output outgrows its first block),
    // and grey.
    for (const Bytes& image : {fixture(kLayouts[0], 96, 64, 2, 95), fixture(kLayouts[3], 40, 40)}) {
        test::writeFile(inPath, image);
        Input in{nullptr, &inPath};
        for (const FileEntry& e : fileEntries()) {
            Tally tally;
            uint32_t n = 1;
            for (; n < 400; ++n) {
                Faults f;
                f.allocation = n;
                Outcome o = e.call(in, outPath, f);
                bool reached = o.allocations >= n;
                std::string problem = verdict(o, n == 1, e.hasStatus);
                if (!reached) {
                    if (!o.ok) problem += "failed with every allocation granted; ";
                    tally.add("no failed allocation", problem);
                    break;
                }
                if (o.ok) problem += "succeeded though an allocation failed; ";
                if (n == 1 && !o.errors.empty()) problem += "a message without a context; ";
                if (n > 1 && e.hasStatus && (o.errors.empty() || o.errors[0].message != "Out of memory\n"))
                    problem += "first message " + joined(o.errors) + "; ";
                tally.add("allocation " + std::to_string(n), problem);
            }
            SCOPED_TRACE(std::string(e.name) + ", " + std::to_string(image.size()) + " bytes");
            EXPECT_GE(n, 3u);
            EXPECT_LT(n, 400u) << "the allocations never ran out";
            EXPECT_CLEAN_SWEEP(tally);
            EXPECT_EQ(dir.entries(), std::set<std::string>{"in.jpg"});
        }
    }
}

TEST(RobustnessFaults, EachReadFailingInTurn) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string inPath = dir.file("in.jpg"), outPath = dir.file("out.jpg");
    // The frame header lies in the second chunk, the scan over several more.
    const Bytes image = withComment(fixture(kLayouts[2], 48, 40, 3, 95), 1500);
    ASSERT_NE(image.size() % 1000, 0u);
    const uint32_t reads = static_cast<uint32_t>(image.size() / 1000 + 1);
    ASSERT_GE(reads, 4u);
    test::writeFile(inPath, image);
    Input in{nullptr, &inPath};
    for (const FileEntry& e : fileEntries()) {
        SCOPED_TRACE(e.name);
        Tally tally;
        // Info reads no further than the chunk with the frame header.
        const uint32_t needed = e.hasStatus ? reads : 2;
        for (uint32_t n = 1; n <= needed + 1; ++n) {
            Faults f;
            f.read = n;
            Outcome o = e.call(in, outPath, f);
            std::string problem = verdict(o, false, e.hasStatus);
            if (o.ok != (n > needed)) problem += o.ok ? "succeeded past a failed read; " : "failed without a failed read; ";
            if (!o.ok && e.hasStatus && (o.errors.empty() || o.errors[0].message != "Unexpected EOF\n"))
                problem += "first message " + joined(o.errors) + "; ";
            tally.add("read " + std::to_string(n) + " of " + std::to_string(reads), problem);
        }
        EXPECT_CLEAN_SWEEP(tally);
        EXPECT_EQ(dir.entries(), std::set<std::string>{"in.jpg"});
    }
}

TEST(RobustnessFaults, ShortWritesWithFileInput) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string inPath = dir.file("in.jpg"), outPath = dir.file("out.jpg");
    const Bytes image = fixture(kLayouts[1], 96, 64, 2, 95);
    test::writeFile(inPath, image);
    Input in{nullptr, &inPath};
    Outcome whole = cropCall(in, {0, 0, 0, 0}, nullptr);
    ASSERT_TRUE(whole.ok);
    ASSERT_GT(whole.outSize, 3000u);
    Tally tally;
    for (int64_t after : {int64_t{0}, int64_t{1}, int64_t{999}, int64_t{1000}, int64_t{1001}, int64_t{2999},
                          static_cast<int64_t>(whole.outSize) - 1}) {
        Faults f;
        f.shortAfter = after;
        Outcome o = cropCall(in, {0, 0, 0, 0}, &outPath, f);
        std::string problem = verdict(o);
        if (o.ok) problem += "succeeded with a short write; ";
        if (o.errors.empty() || o.errors.back().message != "Can't write file\n" ||
            o.errors.back().code != (kTagBits | ZERR_EOF_OR_WRITE))
            problem += "messages " + joined(o.errors) + "; ";
        tally.add("writes short after " + std::to_string(after), problem);
    }
    EXPECT_CLEAN_SWEEP(tally);
    EXPECT_EQ(dir.entries(), std::set<std::string>{"in.jpg"});
}

// ---------------------------------------------------------------------------
// Load: ten thousand calls in a row, successes and failures mixed.

TEST(RobustnessLoad, TenThousandMixedCalls) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const Bytes grey = fixture(kLayouts[3], 16, 16);
    const Bytes colour = fixture(kLayouts[0], 16, 16);
    const Bytes wide = fixture(kLayouts[1], 32, 8, 1);
    const Bytes cut(colour.begin(), colour.end() - 30);
    test::Bytes badDri;
    badDri.soi().segment(0xDD, {0, 1, 0}).eoi();
    const std::string greyPath = dir.file("grey.jpg"), widePath = dir.file("wide.jpg");
    const std::string outPath = dir.file("out.jpg"), missing = dir.file("missing.jpg");
    test::writeFile(greyPath, grey);
    test::writeFile(widePath, wide);
    const Input greyMem{&grey, nullptr}, colourMem{&colour, nullptr}, wideMem{&wide, nullptr}, cutMem{&cut, nullptr},
        badDriMem{&badDri, nullptr}, greyFile{nullptr, &greyPath}, wideFile{nullptr, &widePath},
        missingFile{nullptr, &missing};

    // Empty when the outcome is a success (text empty) or a failure whose
    // first message is text, and the call broke no rule.
    auto expect = [](const Outcome& o, const std::string& text = "") {
        std::string problem = verdict(o);
        if (text.empty() && !o.ok) problem += "failed: " + joined(o.errors) + "; ";
        if (!text.empty() && (o.ok || o.errors.empty() || o.errors[0].message != text))
            problem += (o.ok ? std::string("succeeded") : "failed with " + joined(o.errors)) + "; ";
        return problem;
    };
    struct Op {
        const char* name;
        // Given the round (how often it ran before): what went wrong, or empty.
        std::function<std::string(uint32_t)> run;
    };
    const std::vector<Op> ops = {
        {"decode grey", [&](uint32_t) { return expect(decodeCall(greyMem)); }},
        {"decode colour", [&](uint32_t round) {
             static const uint16_t kOptions[] = {0, ZOPT_HALF, ZOPT_QUARTER, ZOPT_EIGHTH, ZOPT_LUMA_ONLY};
             return expect(decodeCall(colourMem, kOptions[round % 5]));
         }},
        {"decode a file", [&](uint32_t) { return expect(decodeCall(wideFile)); }},
        {"info", [&](uint32_t) {
             Outcome o = infoCall(colourMem);
             bool right = o.ok && o.width == 16 && o.height == 16 && o.mode == ZMODE_H2V2;
             return verdict(o, false, false) + (right ? "" : "wrong info; ");
         }},
        {"info of a file", [&](uint32_t) {
             Outcome o = infoCall(greyFile);
             return verdict(o, false, false) + (o.ok ? "" : "info failed; ");
         }},
        {"crop to memory", [&](uint32_t) { return expect(cropCall(wideMem, {2, 0, 0, 0})); }},
        {"crop a file to a file", [&](uint32_t) { return expect(cropCall(greyFile, {1, 0, 0, 1}, &outPath)); }},
        {"decode a cut image",
         [&](uint32_t round) { return expect(decodeCall(cutMem, round % 2 ? ZOPT_EIGHTH : 0), "Unexpected EOF\n"); }},
        {"crop a cut image", [&](uint32_t) { return expect(cropCall(cutMem, {0, 0, 0, 0}), "Unexpected EOF\n"); }},
        {"abort at the header", [&](uint32_t) { return expect(decodeCall(colourMem, 0, {}, 1), "Aborted!\n"); }},
        {"allocation failure", [&](uint32_t round) {
             // Past the context: in a decode up to the mapping, in a crop up to its output block.
             Faults f;
             f.allocation = 2 + round % (round % 2 ? 17 : 9);
             return expect(round % 2 ? decodeCall(colourMem, 0, f) : cropCall(wideMem, {2, 0, 0, 0}, nullptr, f),
                           "Out of memory\n");
         }},
        {"missing file", [&](uint32_t) {
             const std::string text = "File " + missing + " can't be opened\n";
             Outcome info = infoCall(missingFile);
             return expect(decodeCall(missingFile), text) + expect(cropCall(missingFile, {0, 0, 0, 0}), text) +
                    verdict(info, false, false) + (info.ok ? "info succeeded; " : "");
         }},
        {"crop leaves no block",
         [&](uint32_t) { return expect(cropCall(greyMem, {1, 0, 1, 0}, &outPath), "Crop leaves no block\n"); }},
        {"bad restart segment", [&](uint32_t) {
             Outcome d = decodeCall(badDriMem), c = cropCall(badDriMem, {0, 0, 0, 0});
             bool silent = !d.ok && d.errors.empty() && !c.ok && c.errors.empty();
             return verdict(d, true) + verdict(c, true) + (silent ? "" : "not a silent failure; ");
         }},
        {"short write", [&](uint32_t) {
             Faults f;
             f.shortAfter = 100;
             Outcome o = cropCall(wideFile, {0, 0, 0, 0}, &outPath, f);
             bool right = !o.ok && !o.errors.empty() && o.errors.back().message == "Can't write file\n";
             return verdict(o) + (right ? "" : "not a failed write; ");
         }},
        {"failed read", [&](uint32_t) {
             Faults f;
             f.read = 1;
             return expect(decodeCall(greyFile, 0, f), "Unexpected EOF\n");
         }},
    };

    // The handle the table hands out next, which a leaked handle would move.
    ZHANDLE probe = GlobalAlloc(ZGMEM_MOVEABLE, 1);
    GlobalFree(probe);
    Baseline start;
    Tally tally;
    for (uint32_t i = 0; i < 10000; ++i) {
        const Op& op = ops[i % ops.size()];
        Baseline before;
        std::string problem = op.run(i / static_cast<uint32_t>(ops.size())) + before.leftovers();
        tally.add(std::string(op.name) + " (call " + std::to_string(i) + ")", problem);
    }
    EXPECT_CLEAN_SWEEP(tally);
    EXPECT_EQ(start.leftovers(), "");
    ZHANDLE again = GlobalAlloc(ZGMEM_MOVEABLE, 1);
    EXPECT_EQ(again, probe) << "the handle table is not where it started";
    GlobalFree(again);
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"grey.jpg", "wide.jpg"}));
}

// ---------------------------------------------------------------------------
// A full handle table: calls that need a global block fail with "Out of
// memory\n" and leave the table as it was; they work again once handles are
// freed.

// Restores the default table, also when a test ends early.
struct SmallHandleTable {
    std::vector<ZHANDLE> held;
    explicit SmallHandleTable(uint32_t entries) { platform::setGlobalTableSize(entries); }
    ~SmallHandleTable() {
        for (ZHANDLE h : held) GlobalFree(h);
        platform::setGlobalTableSize(kDefaultTableSize);
    }
};

TEST(RobustnessLoad, FullHandleTableAndRecovery) {
    ASSERT_EQ(platform::liveGlobalBlocks(), 0u) << "the table can only be resized while no block is live";
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const Bytes grey = fixture(kLayouts[3], 24, 16), colour = fixture(kLayouts[2], 24, 16);
    const std::string greyPath = dir.file("grey.jpg"), outPath = dir.file("out.jpg");
    test::writeFile(greyPath, grey);
    const Input greyFile{nullptr, &greyPath};
    {
        SmallHandleTable table(40);
        ZHANDLE greyIn = test::toGlobal(grey), colourIn = test::toGlobal(colour);
        ASSERT_NE(greyIn, 0u);
        ASSERT_NE(colourIn, 0u);
        table.held = {greyIn, colourIn};
        std::vector<ZHANDLE> filler;
        for (ZHANDLE h; (h = GlobalAlloc(ZGMEM_MOVEABLE, 16)) != 0;) filler.push_back(h);
        ASSERT_EQ(filler.size(), 38u) << "a table of 40 holds 40 handles";
        table.held.insert(table.held.end(), filler.begin(), filler.end());

        // Calls straight on the caller's blocks: toGlobal would need a handle.
        auto decodeMem = [](ZHANDLE h, uint32_t size) {
            test::resetStatus();
            Baseline before;
            ZHANDLE r = ZAT_DECODEMEM(h, size, 0, kTag, test::recordStatus);
            Outcome o;
            o.ok = r != 0;
            o.errors = recordedErrors();
            if (r != 0) {
                o.problem += bitmapProblem(r);
                GlobalFree(r);
            }
            o.problem += before.leftovers();
            return o;
        };
        auto cropMem = [](ZHANDLE h, uint32_t size) {
            test::resetStatus();
            Baseline before;
            const uint16_t rect[4] = {1, 0, 0, 0};
            uint32_t outSize = 0;
            ZHANDLE r = ZAT_CROP(nullptr, h, size, kTag, rect, nullptr, &outSize, test::recordStatus);
            Outcome o;
            o.ok = r != 0;
            o.errors = recordedErrors();
            if (r != 0) GlobalFree(r);
            o.problem += before.leftovers();
            return o;
        };
        auto infoMem = [](ZHANDLE h, uint32_t size) {
            uint16_t w, ht, m;
            Baseline before;
            bool ok = ZAT_INFOMEM(h, size, &w, &ht, &m) == 0;
            EXPECT_EQ(before.leftovers(), "");
            return ok;
        };
        const auto greySize = static_cast<uint32_t>(grey.size()), colourSize = static_cast<uint32_t>(colour.size());
        const std::vector<std::string> outOfMemory = {"Out of memory\n"};

        // Full.
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("full, round " + std::to_string(round));
            Outcome d = decodeMem(greyIn, greySize);
            EXPECT_FALSE(d.ok);
            EXPECT_EQ(d.texts(), outOfMemory);
            EXPECT_EQ(d.problem, "");
            Outcome f = decodeCall(greyFile);
            EXPECT_FALSE(f.ok);
            EXPECT_EQ(f.texts(), outOfMemory);
            EXPECT_EQ(f.problem, "");
            EXPECT_FALSE(infoMem(colourIn, colourSize));
            Outcome i = infoCall(greyFile);
            EXPECT_FALSE(i.ok);
            EXPECT_EQ(i.problem, "");
            Outcome c = cropMem(greyIn, greySize);
            EXPECT_FALSE(c.ok);
            EXPECT_EQ(c.texts(), outOfMemory);
            EXPECT_EQ(c.problem, "");
            // A crop from a file to a file needs no global block at all.
            Outcome cf = cropCall(greyFile, {1, 0, 0, 0}, &outPath);
            EXPECT_TRUE(cf.ok) << joined(cf.errors);
            EXPECT_EQ(cf.problem, "");
        }
        EXPECT_EQ(platform::liveGlobalBlocks(), 40u);

        // One handle free: whatever needs one block works, a colour decode
        // (bitmap, histogram, colour map) still fails cleanly.
        GlobalFree(filler.back());
        table.held.pop_back();
        filler.pop_back();
        EXPECT_TRUE(decodeMem(greyIn, greySize).ok);
        EXPECT_TRUE(decodeCall(greyFile).ok);
        EXPECT_TRUE(infoMem(greyIn, greySize));
        EXPECT_TRUE(cropMem(colourIn, colourSize).ok);
        Outcome colourDecode = decodeMem(colourIn, colourSize);
        EXPECT_FALSE(colourDecode.ok);
        EXPECT_EQ(verdict(colourDecode), "");
        ASSERT_FALSE(colourDecode.errors.empty());
        EXPECT_EQ(colourDecode.errors[0].message, "Out of memory\n");

        // Freed handle by handle until the colour decode works, and then it keeps working.
        int freed = 1;
        while (!decodeMem(colourIn, colourSize).ok && !filler.empty()) {
            GlobalFree(filler.back());
            table.held.pop_back();
            filler.pop_back();
            ++freed;
        }
        EXPECT_LE(freed, 3) << "a colour decode needs at most three blocks at a time";
        for (int k = 0; k < 5; ++k) {
            Outcome o = decodeMem(colourIn, colourSize);
            EXPECT_TRUE(o.ok) << joined(o.errors);
            EXPECT_EQ(o.problem, "");
        }
        EXPECT_EQ(platform::liveGlobalBlocks(), 40u - static_cast<uint32_t>(freed));
    }
    EXPECT_EQ(platform::liveGlobalBlocks(), 0u);
    // The default table is back: more than 40 handles at once.
    std::vector<ZHANDLE> many;
    for (int k = 0; k < 100; ++k) many.push_back(GlobalAlloc(ZGMEM_MOVEABLE, 1));
    EXPECT_EQ(std::count(many.begin(), many.end(), ZHANDLE{0}), 0);
    for (ZHANDLE h : many) GlobalFree(h);
}

// ---------------------------------------------------------------------------
// Corpus files the library refuses: the message of the refusal, from every
// entry point; every other file gives its size.

struct Refusal {
    const char* file;
    const char* message;
};
const Refusal kRefusals[] = {
    {"testimgari.jpg", "Marker c9 shouldn't be here!\n"},        // arithmetic coding
    {"monkey12.jpg", "Marker c1 shouldn't be here!\n"},          // extended, 12-bit
    {"hopper_16bit_qtables.jpg", "Marker c1 shouldn't be here!\n"},  // extended
    {"pil_sample_cmyk.jpg", "File has a funny video format\n"},  // four components
    {"icc_profile_big.jpg", "Marker c2 shouldn't be here!\n"},   // progressive
    {"truncated_jpeg.jpg", "Marker c2 shouldn't be here!\n"},    // progressive
};

TEST(RobustnessCorpus, RefusedFilesGetTheirMessageFromEveryEntryPoint) {
    if (test::sharedDir().empty()) GTEST_SKIP() << "shared corpus absent";
    std::set<std::string> files;
    if (DIR* d = opendir((test::sharedDir() + "/corpus").c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (endsWith(n, ".jpg")) files.insert(n);
        }
        closedir(d);
    }
    ASSERT_FALSE(files.empty());
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string outPath = dir.file("out.jpg");
    for (const std::string& name : files) {
        SCOPED_TRACE(name);
        const std::string path = test::corpusFile(name);
        const Input file{nullptr, &path};
        const Refusal* refusal = nullptr;
        for (const Refusal& r : kRefusals)
            if (name == r.file) refusal = &r;
        Outcome info = infoCall(file);
        EXPECT_EQ(info.problem, "");
        if (refusal == nullptr) {
            EXPECT_TRUE(info.ok) << "a file that is not known to be refused";
            continue;
        }
        EXPECT_FALSE(info.ok);
        const Bytes bytes = test::readFile(path);
        const Input memory{&bytes, nullptr};
        const std::vector<std::string> expected = {refusal->message};
        const std::vector<std::pair<const char*, Outcome>> outcomes = {
            {"decode a file", decodeCall(file)},
            {"decode a file at 1/8", decodeCall(file, ZOPT_EIGHTH)},
            {"crop a file to memory", cropCall(file, {1, 1, 1, 1})},
            {"crop a file to a file", cropCall(file, {0, 0, 0, 0}, &outPath)},
            {"crop memory to a file", cropCall(memory, {0, 0, 0, 0}, &outPath)},
        };
        for (const auto& [what, o] : outcomes) {
            SCOPED_TRACE(what);
            EXPECT_FALSE(o.ok);
            EXPECT_EQ(o.texts(), expected);
            EXPECT_EQ(verdict(o), "");
        }
    }
    EXPECT_TRUE(dir.entries().empty());
}

}  // namespace
