// The command's own reading of a JPEG file's headers. The library stops at
// the first thing it does not accept and names only that ("Marker c2
// shouldn't be here!"); to tell the user what kind of file it is, the command
// reads the frame marker, the precision and the component list itself, and
// for `info -v` the table numbers and the restart interval.
#include <algorithm>
#include <cstring>
#include <string>

#include "cli.h"

namespace {

// A cursor over the caller's bytes, which it views without copying. Only has() checks a bound,
// counting from pos; byte() and word() take absolute offsets unchecked, so callers compare with
// the segment's end first. word() is big-endian, as JPEG stores numbers: 01 2C reads as 300.
struct Reader {
    std::span<const uint8_t> bytes;
    size_t pos = 0;
    bool has(size_t n) const { return pos + n <= bytes.size(); }
    uint8_t byte(size_t at) const { return bytes[at]; }
    uint16_t word(size_t at) const { return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]); }
};

// C4 (Huffman tables), C8 (reserved) and CC (arithmetic conditioning) lie inside the range but
// open no frame.
bool isFrameMarker(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

void readFrame(const Reader& r, size_t at, size_t end, JpegHeaders& h, uint8_t marker) {
    // The fixed part takes six bytes. A shorter segment leaves foundFrame unset, so a later frame
    // marker can still be read.
    if (at + 6 > end) return;
    h.foundFrame = true;
    h.frameMarker = marker;
    h.precision = r.byte(at);
    h.height = r.word(at + 1);
    h.width = r.word(at + 3);
    size_t count = r.byte(at + 5);
    // A component cut short by the segment's end is not stored. With three components the segment
    // length is 17, so end is at + 15 and the check for i = 2 just holds.
    for (size_t i = 0; i < count && at + 6 + 3 * i + 3 <= end; ++i) {
        size_t c = at + 6 + 3 * i;
        FrameComponent fc;
        fc.id = r.byte(c);
        // One byte holds both factors, the horizontal one in the high four bits: 0x21 gives h = 2
        // and v = 1.
        fc.h = static_cast<uint8_t>(r.byte(c + 1) >> 4);
        fc.v = static_cast<uint8_t>(r.byte(c + 1) & 0x0F);
        fc.quantTable = r.byte(c + 2);
        h.components.push_back(fc);
    }
}

// Matches scan entries to components by id, so the frame has to be read first; with no components
// stored this changes nothing.
void readScan(const Reader& r, size_t at, size_t end, JpegHeaders& h) {
    if (at + 1 > end) return;
    size_t count = r.byte(at);
    for (size_t i = 0; i < count && at + 1 + 2 * i + 2 <= end; ++i) {
        uint8_t id = r.byte(at + 1 + 2 * i);
        uint8_t tables = r.byte(at + 2 + 2 * i);
        // A negative dcTable means no scan entry has named the component yet, so for a repeated id
        // the first entry holds.
        for (FrameComponent& fc : h.components)
            if (fc.id == id && fc.dcTable < 0) {
                fc.dcTable = tables >> 4;
                fc.acTable = tables & 0x0F;
            }
    }
}

}  // namespace

JpegHeaders readJpegHeaders(std::span<const uint8_t> bytes) {
    JpegHeaders h;
    Reader r{bytes};
    // Markers are found by their FF byte: stray bytes between segments are
    // passed over, as the library does.
    while (r.has(2)) {
        if (r.byte(r.pos) != 0xFF) {
            ++r.pos;
            continue;
        }
        uint8_t m = r.byte(r.pos + 1);
        if (m == 0xFF) {
            ++r.pos;  // fill byte
            continue;
        }
        r.pos += 2;
        if (m == 0x00 || m == 0x01 || m == 0xD8 || (m >= 0xD0 && m <= 0xD7)) continue;
        if (m == 0xD9) break;
        if (!r.has(2)) break;
        size_t length = r.word(r.pos);
        if (length < 2) break;
        size_t start = r.pos + 2;
        size_t end = std::min(bytes.size(), r.pos + length);
        if (isFrameMarker(m) && !h.foundFrame) readFrame(r, start, end, h, m);
        if (!h.foundFrame && m == 0xE0 && end - start >= 14 && std::memcmp(&bytes[start], "JFIF", 5) == 0)
            h.sawJfif = true;
        if (!h.foundFrame && m == 0xEE && end - start >= 12 && std::memcmp(&bytes[start], "Adobe", 5) == 0) {
            h.sawAdobe = true;
            h.adobeTransform = r.byte(start + 11);
        }
        if (m == 0xDD && start + 2 <= end) {
            h.haveRestart = true;
            h.restartInterval = r.word(start);
        }
        if (m == 0xDA) {
            readScan(r, start, end, h);
            break;  // what follows is entropy-coded data
        }
        r.pos += length;
    }
    return h;
}

uint16_t frameMode(const JpegHeaders& h) {
    if (h.components.size() == 1) return ZMODE_GREY;
    if (h.components.size() != 3) return 0xFF;
    const FrameComponent& y = h.components[0];
    for (size_t i = 1; i < 3; ++i)
        if (h.components[i].h != 1 || h.components[i].v != 1) return 0xFF;
    if (y.h == 2 && y.v == 2) return ZMODE_H2V2;
    if (y.h == 2 && y.v == 1) return ZMODE_H2V1;
    if (y.h == 1 && y.v == 1) return ZMODE_H1V1;
    return 0xFF;
}

bool tooLarge(const JpegHeaders& h) { return h.width > kMaxImageSide || h.height > kMaxImageSide; }

std::string colourCoding(const JpegHeaders& h) {
    if (h.components.size() != 3) return "";
    if (h.sawJfif) return "YCbCr";
    if (h.sawAdobe) return h.adobeTransform == 0 ? "RGB" : "YCbCr";
    const bool rgb = h.components[0].id == 'R' && h.components[1].id == 'G' && h.components[2].id == 'B';
    return rgb ? "RGB" : "YCbCr";
}

std::string frameTypeName(uint8_t marker) {
    switch (marker) {
        case 0xC0: return "baseline";
        case 0xC1: return "extended sequential";
        case 0xC2: return "progressive";
        case 0xC3: return "lossless";
        case 0xC5: return "hierarchical sequential";
        case 0xC6: return "hierarchical progressive";
        case 0xC7: return "hierarchical lossless";
        case 0xC9: return "arithmetic-coded sequential";
        case 0xCA: return "arithmetic-coded progressive";
        case 0xCB: return "arithmetic-coded lossless";
        case 0xCD: return "arithmetic-coded hierarchical sequential";
        case 0xCE: return "arithmetic-coded hierarchical progressive";
        case 0xCF: return "arithmetic-coded hierarchical lossless";
        default: return "unknown";
    }
}

std::string formatHint(const JpegHeaders& h, const std::string& path, uint16_t code, const char* baselineOnly) {
    if (!h.foundFrame) return "";
    const uint8_t m = h.frameMarker;
    const std::string reencode = "re-encode it, e.g. with djpeg and cjpeg";
    const std::string rewrite = "'jpegtran " + path + " > baseline.jpg' rewrites it as baseline without loss";
    const bool lossless = m == 0xC3 || m == 0xC7 || m == 0xCB || m == 0xCF;
    const bool hierarchical = m >= 0xC5 && m <= 0xC7 ? true : m >= 0xCD;
    const bool arithmetic = m >= 0xC9;
    const bool progressive = m == 0xC2 || m == 0xC6 || m == 0xCA || m == 0xCE;
    std::string kind = "this is ";
    if (lossless) return kind + "a lossless JPEG: zurozuv reads only baseline JPEG; " + reencode;
    if (hierarchical) return kind + "a hierarchical JPEG: zurozuv reads only baseline JPEG; " + reencode;
    if (h.precision != 8)
        return kind + "a " + std::to_string(h.precision) + "-bit JPEG: zurozuv reads only 8-bit samples; " + reencode;
    if (arithmetic) return kind + "an arithmetic-coded JPEG: zurozuv reads only Huffman-coded baseline JPEG; " + rewrite;
    if (progressive && m == 0xC2 && h.precision == 8) {
        // Read unless --baseline-only; any other failure (a cut file's
        // "Marker  0", say) is the file's own and gets no hint.
        if (code != ZERR_MARKER || baselineOnly == nullptr) return "";
        return kind + "a progressive JPEG: " + baselineOnly + " refuses it, zurozuv reads it without";
    }
    if (progressive) return kind + "a progressive JPEG: zurozuv reads only baseline JPEG; " + rewrite;
    if (m == 0xC1) return kind + "an extended-sequential JPEG (frame c1): zurozuv reads only baseline frames (c0); " + reencode;
    size_t n = h.components.size();
    const std::string components = "zurozuv reads only grey (one component) and YCbCr (three components) images";
    if (n == 4) return kind + "a CMYK or YCCK JPEG with 4 components: " + components;
    if (n != 1 && n != 3) return kind + "a JPEG with " + std::to_string(n) + " components: " + components;
    if (n == 3 && frameMode(h) == 0xFF) {
        // The sampling factors themselves, as the library classifies them:
        // luma 2x2, 2x1 or 1x1 over chroma 1x1 (other factors may give the
        // same block counts, 4x1 those of 2x2 and 1x2 those of 2x1).
        std::string factors;
        for (const FrameComponent& c : h.components) {
            if (!factors.empty()) factors += ",";
            factors += std::to_string(c.h) + "x" + std::to_string(c.v);
        }
        return "the sampling " + factors +
               " is not supported: zurozuv reads 4:2:0 (2x2,1x1,1x1), 4:2:2 (2x1,1x1,1x1) and 4:4:4 (1x1,1x1,1x1)";
    }
    if (tooLarge(h))
        return "the image is " + std::to_string(h.width) + " x " + std::to_string(h.height) +
               " pixels: zurozuv decodes images of at most " + std::to_string(kMaxImageSide) + " x " +
               std::to_string(kMaxImageSide) + " pixels";
    if (h.width == 0 || h.height == 0) return "the frame header gives a size of 0 pixels";
    return "";
}

namespace {

// The library's bound on its search for the first marker, as its header
// gives it.
constexpr size_t kFirstMarkerBytes = size_t{1} << 20;

}  // namespace

// Whether the library's search for the input's first marker (junk before
// it skipped, at most kFirstMarkerBytes bytes taken) ends in these bytes
// without the start of an image, whatever follows them: the library then
// refuses the input in the same words with or without the rest. Where more
// bytes could matter (an image's start included), false.
bool refusedAtStart(std::span<const uint8_t> b) {
    size_t i = 0;  // the bytes the search has taken
    for (;;) {
        if (i >= kFirstMarkerBytes) return true;
        if (i >= b.size()) return false;
        if (b[i++] != 0xFF) continue;
        for (;;) {  // fill bytes before the code
            if (i >= kFirstMarkerBytes) return true;
            if (i >= b.size()) return false;
            if (b[i] != 0xFF) break;
            ++i;
        }
        const uint8_t code = b[i++];
        if (code == 0x00) continue;  // a stuffed zero: the search goes on, past the next byte's refill
        if (code == 0xD8) return false;
        // Any other marker is refused, once the byte after it is there (the
        // search reads on past every code but EOI's).
        return code == 0xD9 || i < b.size() || i >= kFirstMarkerBytes;
    }
}
