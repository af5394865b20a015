// Tests of the lossless crop. libjpeg is the peer: it makes the fixtures, and
// it reads every cropped image back, which must decode without a warning, have
// the frame size the margins give, and hold, block for block, the very
// coefficients of the kept part of the input. Hand-made streams pin the
// re-encoding of DC differences and the corrupt-data checks bit by bit; the
// failure tests drive every allocation, write, status call and input length
// to failure and check that nothing is left behind.
#include <dirent.h>
#include <fcntl.h>
#include <setjmp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <jpeglib.h>

#include <gtest/gtest.h>

#include "core/context.h"
#include "crop/crop.h"
#include "crop/crop_internal.h"
#include "platform/testing.h"
#include "stream/stream.h"
#include "test_support.h"
#include "zurozuv.h"

using namespace zurozuv;  // the library's internal names, which these tests reach

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Status procedure recorder.

struct StatusCall {
    // With kind and value it selects what a test may compare: header and progress values are
    // numbers, while an error's value is an address whose characters are kept in text.
    uint16_t kind;
    uint16_t code;
    uintptr_t value;
    std::string text;  // kind 2 only
};

// Calls since the last resetStatus, in the order they came, so a test can take gCalls[0] for the
// header call and the last error entry for the final report.
std::vector<StatusCall> gCalls;
int gAbortAt = 0;                      // 1-based among header and progress calls; 0: never
std::function<void()> gOnHeader;       // run at the header call
std::function<void()> gOnProgress;     // run at each progress call, before it is answered
// Header and progress calls so far, which is what gAbortAt is compared with. Error calls are left
// out, so the report that follows an abort does not move the count.
int gAnswerable = 0;

// Logs the call, runs the matching hook and only then answers, so a hook can change the file
// system in the very call that gets aborted. An error call is answered with 0 whatever gAbortAt
// says.
uint16_t recordStatus(uint16_t kind, uint16_t code, uintptr_t value) {
    StatusCall call{kind, code, value, {}};
    // The characters are copied while the call is running, so a later comparison does not depend
    // on the caller's buffer still holding the message.
    if (kind == ZSTATUS_ERROR) call.text = reinterpret_cast<const char*>(value);
    gCalls.push_back(call);
    if (kind == ZSTATUS_HEADER && gOnHeader) gOnHeader();
    if (kind == ZSTATUS_PROGRESS && gOnProgress) gOnProgress();
    if (kind == ZSTATUS_HEADER || kind == ZSTATUS_PROGRESS) {
        ++gAnswerable;
        // Tested for equality after the increment: 0 can't match, and a call that came after the
        // abort would be answered 0 and still be counted. The abort test relies on this to see
        // that gAnswerable stays at the aborted call's number.
        if (gAnswerable == gAbortAt) return 1;
    }
    return 0;
}

// Drops the hooks and the abort setting along with the log, so both have to be set after this
// call. It also releases hooks that hold references to a test's local variables before those
// variables go out of scope.
void resetStatus() {
    gCalls.clear();
    gAbortAt = 0;
    gOnHeader = nullptr;
    gOnProgress = nullptr;
    gAnswerable = 0;
}

// The error messages in call order. An empty result means that the call ended without a word,
// which some tests demand and others forbid.
std::vector<std::string> errorTexts() {
    std::vector<std::string> texts;
    for (const StatusCall& c : gCalls) {
        if (c.kind == ZSTATUS_ERROR) texts.push_back(c.text);
    }
    return texts;
}

// Searches from the end, because one failure may report more than once. The pointer goes into
// gCalls, so it holds only until the next recorded call or reset; it is null when no error was
// reported.
const StatusCall* lastError() {
    for (auto it = gCalls.rbegin(); it != gCalls.rend(); ++it) {
        if (it->kind == ZSTATUS_ERROR) return &*it;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// libjpeg as the peer.

struct PeerError {
    // Has to stay the first member: libjpeg holds only the address of this part, and the handlers
    // below cast that address back to the whole PeerError.
    jpeg_error_mgr pub;
    // Set by setjmp in the function that drives libjpeg. It has to be set before the first libjpeg
    // call that can fail, since peerErrorExit jumps here.
    jmp_buf jump;
    int warnings;
    // The latest formatted error or warning; a later warning overwrites an earlier one, while
    // warnings keeps the number.
    char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return to it. The message is formatted first, while
// the codec object still holds the error's parameters, and then control goes back to the setjmp of
// the calling function.
void peerErrorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<PeerError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    longjmp(err->jump, 1);
}

// libjpeg passes a negative level for a warning about damaged data and 0 or more for trace
// messages. Only warnings are counted, so that a crop which decodes with a mere warning can still
// be failed by the tests.
void peerEmit(j_common_ptr cinfo, int level) {
    auto* err = reinterpret_cast<PeerError*>(cinfo->err);
    if (level < 0) {
        ++err->warnings;
        (*cinfo->err->format_message)(cinfo, err->message);
    }
}

// Named by the luma sampling factors against chroma at 1x1: an MCU of h2v2 covers 16 x 16 pixels,
// of h2v1 16 x 8, and of h1v1 or grey 8 x 8.
enum class Layout { grey, h2v2, h2v1, h1v1 };

struct ImageSpec {
    // Also the cache key of fixture(), so two different specs that go through it need different
    // names.
    const char* name;
    Layout layout;
    int width;
    int height;
    int restart;  // MCUs per interval, 0 = none
    int quality;
    size_t app1;  // bytes of an APP1 segment before the frame, 0 = none
};

// A slope, coarse steps and hashed noise, so that neighbouring blocks differ and a block taken
// from the wrong place shows up. The value depends on the position alone, which keeps the fixtures
// repeatable. At x 60, y 20, c 0 the slope gives 360 and the step 40; with noise of 0 to 39 the
// sum is 400 to 439, which wraps to 144 to 183.
uint8_t samplePixel(int x, int y, int c) {
    uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u ^
                 static_cast<uint32_t>(c + 1) * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    int v = x * 5 + y * 3 + c * 70 + ((x / 11 + y / 7) % 3) * 40 + static_cast<int>(h % 40);
    return static_cast<uint8_t>(v & 0xFF);
}

// Held on the heap because libjpeg changes these fields after setjmp. Ordinary local variables
// changed in between would have indeterminate values after the longjmp, and the error path still
// needs cinfo and mem.
struct Compressor {
    jpeg_compress_struct cinfo;
    PeerError err;
    // Starts as null so that jpeg_mem_dest allocates the buffer itself. The buffer then belongs to
    // the caller, and jpeg_destroy_compress does not free it, hence the separate free on both
    // paths.
    unsigned char* mem = nullptr;
    unsigned long size = 0;
};

// Drives libjpeg through one baseline compression. When libjpeg fails, the running test is marked
// as failed and an empty vector comes back, so callers need no error value of their own.
Bytes compressImage(const ImageSpec& spec) {
    const bool grey = spec.layout == Layout::grey;
    const int channels = grey ? 1 : 3;
    // Made before setjmp: a longjmp must not pass over their lifetimes.
    std::vector<JSAMPLE> row(static_cast<size_t>(spec.width) * static_cast<size_t>(channels));
    std::vector<JOCTET> app(spec.app1);
    // The payload holds 0xFF bytes in the middle of the segment: i = 73 gives 511, stored as 0xFF,
    // and the next byte is 0x06. A reader that searched for markers instead of using the segment's
    // length would stumble there. The i >> 8 term shifts the pattern after each 256 bytes.
    for (size_t i = 0; i < app.size(); ++i) app[i] = static_cast<JOCTET>(i * 7 + (i >> 8));
    auto job = std::make_unique<Compressor>();
    job->cinfo.err = jpeg_std_error(&job->err.pub);
    job->err.pub.error_exit = peerErrorExit;
    if (setjmp(job->err.jump)) {
        ADD_FAILURE() << "libjpeg could not make " << spec.name << ": " << job->err.message;
        jpeg_destroy_compress(&job->cinfo);
        std::free(job->mem);
        return {};
    }
    jpeg_compress_struct& cinfo = job->cinfo;
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &job->mem, &job->size);
    cinfo.image_width = static_cast<JDIMENSION>(spec.width);
    cinfo.image_height = static_cast<JDIMENSION>(spec.height);
    cinfo.input_components = channels;
    cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    // Chooses the file's colour space from in_color_space and fills in default sampling factors.
    // The input fields therefore have to be set before it, and the layout's own factors after it.
    jpeg_set_defaults(&cinfo);
    // TRUE limits the quantisation values to 255, which keeps the tables, and with them the frame,
    // baseline even at low qualities.
    jpeg_set_quality(&cinfo, spec.quality, TRUE);
    if (!grey) {
        cinfo.comp_info[0].h_samp_factor = spec.layout == Layout::h1v1 ? 1 : 2;
        cinfo.comp_info[0].v_samp_factor = spec.layout == Layout::h2v2 ? 2 : 1;
        for (int c = 1; c < 3; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    }
    cinfo.restart_interval = static_cast<unsigned int>(spec.restart);
    jpeg_start_compress(&cinfo, TRUE);
    // libjpeg takes extra markers only between jpeg_start_compress and the first scanline, so this
    // can't move above or below its neighbours. It places the segment ahead of the frame header.
    if (!app.empty()) {
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, app.data(), static_cast<unsigned int>(app.size()));
    }
    while (cinfo.next_scanline < cinfo.image_height) {
        int y = static_cast<int>(cinfo.next_scanline);
        for (int x = 0; x < spec.width; ++x) {
            for (int c = 0; c < cinfo.input_components; ++c) {
                row[static_cast<size_t>(x * cinfo.input_components + c)] = samplePixel(x, y, c);
            }
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    // mem and size are final only after jpeg_finish_compress has flushed the destination. The
    // bytes are copied out before the buffer is freed below.
    Bytes out(job->mem, job->mem + job->size);
    jpeg_destroy_compress(&cinfo);
    std::free(job->mem);
    return out;
}

// The quantised coefficients of every block that the scan codes, padding
// blocks of interleaved MCUs included.
struct Coefficients {
    // Image size in pixels as the frame header states it, while cols and rows count blocks and may
    // reach past this size.
    int width = 0;
    int height = 0;
    int components = 0;
    int warnings = 0;
    std::string warning;
    // Sampling factors from the frame header. For a one-component image expectedCrop and
    // expectFaithfulCrop use 1 in their place, since such a scan codes single blocks whatever the
    // factors say.
    int h[4] = {};
    int v[4] = {};
    // Blocks per row of data, padding included; block() needs exactly this stride.
    int cols[4] = {};
    int rows[4] = {};
    // Row by row, 64 values for each block, in the coefficient order of libjpeg's own arrays.
    // Input and output are read the same way, so they compare directly.
    std::vector<int16_t> data[4];

    // Returns the first of the block's 64 values. With 14 columns, row 2 and column 3 give block
    // 31, so the values start at index 1984. There is no range check: the caller has to keep r and
    // col below rows and cols.
    const int16_t* block(int c, int r, int col) const {
        return &data[c][(static_cast<size_t>(r) * static_cast<size_t>(cols[c]) + static_cast<size_t>(col)) * 64];
    }
};

struct Decompressor {
    jpeg_decompress_struct cinfo;
    PeerError err;
};

// Reads the quantised coefficients without dequantising or transforming them, so a comparison is
// exact and free of rounding. On a libjpeg error it returns false with the message and leaves the
// verdict to the caller; out may then be partly filled and must not be used.
bool readCoefficients(const Bytes& jpeg, Coefficients* out, std::string* error) {
    auto job = std::make_unique<Decompressor>();
    job->cinfo.err = jpeg_std_error(&job->err.pub);
    job->err.pub.error_exit = peerErrorExit;
    job->err.pub.emit_message = peerEmit;
    job->err.warnings = 0;
    if (setjmp(job->err.jump)) {
        *error = job->err.message;
        jpeg_destroy_decompress(&job->cinfo);
        return false;
    }
    jpeg_decompress_struct& cinfo = job->cinfo;
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&cinfo, TRUE);
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&cinfo);
    out->width = static_cast<int>(cinfo.image_width);
    out->height = static_cast<int>(cinfo.image_height);
    out->components = cinfo.num_components;
    for (int c = 0; c < cinfo.num_components && c < 4; ++c) {
        jpeg_component_info* comp = &cinfo.comp_info[c];
        out->h[c] = comp->h_samp_factor;
        out->v[c] = comp->v_samp_factor;
        int cols = static_cast<int>(comp->width_in_blocks);
        int rows = static_cast<int>(comp->height_in_blocks);
        // width_in_blocks counts only the blocks that hold image samples, but an interleaved scan
        // codes whole MCUs. A luma width of 100 pixels at factor 2 has 13 blocks and is rounded up
        // to 14. A single component is not interleaved and keeps its 13.
        if (cinfo.num_components > 1) {
            cols = (cols + comp->h_samp_factor - 1) / comp->h_samp_factor * comp->h_samp_factor;
            rows = (rows + comp->v_samp_factor - 1) / comp->v_samp_factor * comp->v_samp_factor;
        }
        out->cols[c] = cols;
        out->rows[c] = rows;
        out->data[c].assign(static_cast<size_t>(cols) * static_cast<size_t>(rows) * 64, 0);
        for (int r = 0; r < rows; ++r) {
            // Asks for a single block row at a time, read-only. The address is good only until the
            // next access, which may bring in another part of the array, so the blocks are copied
            // out at once.
            JBLOCKARRAY line = (*cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo), arrays[c],
                                                                 static_cast<JDIMENSION>(r), 1, FALSE);
            for (int col = 0; col < cols; ++col) {
                std::memcpy(&out->data[c][(static_cast<size_t>(r) * static_cast<size_t>(cols) + static_cast<size_t>(col)) * 64],
                            line[0][col], 64 * sizeof(int16_t));
            }
        }
    }
    jpeg_finish_decompress(&cinfo);
    // Taken once the stream has been consumed to its end, so that a complaint about the last bytes
    // counts too.
    out->warnings = job->err.warnings;
    if (out->warnings != 0) out->warning = job->err.message;
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// ---------------------------------------------------------------------------
// The marker structure of a stream: segments with their bytes, and each
// scan's entropy-coded data (restart markers included) as a piece of its own
// with marker 0. Bytes between segments that belong to no marker are passed
// over, as the reader does.

struct Piece {
    // The code that follows 0xFF. The value 0 is free to mean entropy-coded data, because FF 00 is
    // a stuffed data byte and no marker.
    uint8_t marker;
    Bytes bytes;
};

// Walks the stream by the lengths of its segments and looks for the end of the data only after a
// scan header. It stops at EOI, so bytes behind it do not appear in the result, and a segment
// whose length passes the end of the stream is cut there.
std::vector<Piece> splitStream(const Bytes& s) {
    std::vector<Piece> pieces;
    size_t p = 0;
    while (p + 1 < s.size()) {
        // Of two 0xFF bytes only the first is passed over, since the second may begin a marker: FF
        // FF D9 still gives EOI. A stuffed pair is passed over whole.
        if (s[p] != 0xFF || s[p + 1] == 0xFF || s[p + 1] == 0x00) {
            p += s[p] == 0xFF && s[p + 1] == 0x00 ? 2 : 1;
            continue;
        }
        uint8_t m = s[p + 1];
        size_t start = p;
        p += 2;
        // SOI and EOI stand alone. Reading a length after them would take the next marker's bytes
        // for a size.
        if (m == 0xD8 || m == 0xD9) {
            pieces.push_back({m, Bytes(s.begin() + static_cast<long>(start), s.begin() + static_cast<long>(p))});
            if (m == 0xD9) break;
            continue;
        }
        if (p + 2 > s.size()) break;
        // The length counts its own two bytes but not the marker's two, and p stands on the length
        // field, so p + length is the first byte after the segment. A payload of 5000 bytes has
        // length 5002 and makes a piece of 5004 bytes.
        size_t length = static_cast<size_t>(s[p]) << 8 | s[p + 1];
        p = std::min(s.size(), p + length);
        pieces.push_back({m, Bytes(s.begin() + static_cast<long>(start), s.begin() + static_cast<long>(p))});
        if (m == 0xDA) {
            // The data runs on over stuffed bytes and restart markers: FF 00 and FF D3 stay inside
            // it, FF D9 or FF C4 ends it. The marker that ends it is left for the next turn of the
            // outer loop.
            size_t data = p;
            while (p + 1 < s.size() && !(s[p] == 0xFF && s[p + 1] != 0x00 && (s[p + 1] < 0xD0 || s[p + 1] > 0xD7))) ++p;
            pieces.push_back({0, Bytes(s.begin() + static_cast<long>(data), s.begin() + static_cast<long>(p))});
        }
    }
    return pieces;
}

// In entropy-coded data a real 0xFF byte is followed by 0x00, so a pair from FF D0 to FF D7 can
// only be a restart marker.
bool hasRestartMarker(const Bytes& data) {
    for (size_t i = 0; i + 1 < data.size(); ++i) {
        if (data[i] == 0xFF && data[i + 1] >= 0xD0 && data[i + 1] <= 0xD7) return true;
    }
    return false;
}

// Drops the zero after each 0xFF, so 12 FF 00 80 becomes 12 FF 80. An 0xFF followed by anything
// else stays as it is, together with the byte after it.
Bytes unstuff(const Bytes& data) {
    Bytes out;
    for (size_t i = 0; i < data.size(); ++i) {
        out.push_back(data[i]);
        if (data[i] == 0xFF && i + 1 < data.size() && data[i + 1] == 0x00) ++i;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Calling the crop.

struct Margins {
    // Counted in blocks of 8 luma pixels, in the order in which the entry point takes its four
    // values.
    uint16_t left, top, right, bottom;
};

// Lets gtest print margins as numbers, both through PrintToString in the traces and in failed
// comparisons.
std::ostream& operator<<(std::ostream& os, const Margins& m) {
    return os << "{" << m.left << "," << m.top << "," << m.right << "," << m.bottom << "}";
}

struct CropResult {
    bool ok = false;
    Bytes output;
    // The size as the call reported it. It is kept apart from output.size() so that the two can be
    // compared, and stays 0 when the crop failed.
    uint32_t outSize = 0;
    // The size of the block that was handed over, which may exceed outSize by the unused end of
    // its last growth step.
    uint32_t blockSize = 0;
};

// The initialisers take the counts at the moment of construction. It therefore has to be declared
// after the test's own input block exists and directly before the call under test, or the test's
// blocks would look like leaks.
struct Baseline {
    uint32_t globals = platform::liveGlobalBlocks();
    uint32_t locals = platform::liveLocalBlocks();
    uint32_t files = platform::openFiles();
};

// Compares the live counts with those from before the call. The input still belongs to the test,
// so beyond not leaking, the call must have given back each lock it took on it; 0 stands for no
// input block.
void expectNothingLeft(const Baseline& before, ZHANDLE input) {
    EXPECT_EQ(platform::liveGlobalBlocks(), before.globals);
    EXPECT_EQ(platform::liveLocalBlocks(), before.locals);
    EXPECT_EQ(platform::openFiles(), before.files);
    if (input != 0) {
        EXPECT_EQ(platform::lockCount(input), 0u);
    }
}

// A crop of bytes into memory; everything the call allocated but the result
// must be gone again, and the result is freed here.
CropResult cropToMemory(const Bytes& input, Margins m, uint32_t tag = 0, StatusCallback proc = recordStatus,
                        uint32_t memSize = UINT32_MAX) {
    ZHANDLE hIn = test::toGlobal(input);
    Baseline before;
    const uint16_t rect[4] = {m.left, m.top, m.right, m.bottom};
    // A recognisable value, so that a failing call that writes here can be told from one that
    // leaves the variable alone.
    uint32_t outSize = 0xDEADBEEF;
    // UINT32_MAX means the whole input. A smaller value announces fewer bytes than the block
    // holds, and 0 is a real length here, which is why it can't serve as the default.
    uint32_t size = memSize == UINT32_MAX ? static_cast<uint32_t>(input.size()) : memSize;
    ZHANDLE h = ZAT_CROP(nullptr, hIn, size, tag, rect, nullptr, &outSize, proc);
    CropResult r;
    if (h != 0) {
        r.ok = true;
        r.outSize = outSize;
        r.blockSize = GlobalSize(h);
        EXPECT_EQ(platform::lockCount(h), 0u) << "the block is handed over unlocked";
        r.output = test::fromGlobal(h, outSize);
        // Checked while the result is still alive: exactly one block more than before, so a
        // scratch block that was left behind shows up even on success.
        EXPECT_EQ(platform::liveGlobalBlocks(), before.globals + 1);
        GlobalFree(h);
    } else {
        EXPECT_EQ(outSize, 0xDEADBEEFu) << "outSizeOut is written only on success";
    }
    expectNothingLeft(before, hIn);
    GlobalFree(hIn);
    return r;
}

// ---------------------------------------------------------------------------
// Files.

struct TempDir {
    // Empty when the directory could not be made. Tests that check it stop there, and the
    // destructor then does nothing.
    std::string path;
    TempDir() {
        // mkdtemp replaces the six X characters in place, so it needs a writable, zero-terminated
        // copy and not the string's own constant characters.
        std::string pattern = testing::TempDir() + "zurozuv_crop_XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        char* made = mkdtemp(buf.data());
        if (made != nullptr) path = made;
    }
    ~TempDir() {
        if (path.empty()) return;
        // The tests make flat directories: files, links and empty directories.
        for (const std::string& name : entries()) {
            std::string p = file(name);
            // unlink refuses a directory, and rmdir then removes it if it is empty. For a symbolic
            // link unlink removes the link itself and leaves its target, which is an entry of its
            // own.
            if (unlink(p.c_str()) != 0) rmdir(p.c_str());
        }
        rmdir(path.c_str());
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
    // A set, so that a comparison does not depend on the order in which readdir delivers the
    // names. Stray temporary files appear here as extra names. A directory that can't be opened
    // gives an empty set.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        DIR* d = opendir(path.c_str());
        if (d == nullptr) return names;
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.insert(n);
        }
        closedir(d);
        return names;
    }
};

// arm and disarm bracket the call itself, after the test's own allocations.
uint16_t cropFile(const char* inPath, const Bytes* inMem, Margins m, const std::string& outPath,
                  const std::function<void()>& arm = {}, const std::function<void()>& disarm = {}) {
    // Exactly one source is used: without inMem the handle and size are 0 and inPath names the
    // input, otherwise tests pass a null inPath.
    ZHANDLE hIn = inMem != nullptr ? test::toGlobal(*inMem) : 0;
    Baseline before;
    const uint16_t rect[4] = {m.left, m.top, m.right, m.bottom};
    uint32_t outSize = 0xDEADBEEF;
    // Armed only now, so that a counted fault such as the nth allocation counts from the call
    // itself and not from the input block made above. It is disarmed before the checks, which then
    // run without faults.
    if (arm) arm();
    uint16_t r = ZAT_CROP(inPath, hIn, inMem != nullptr ? static_cast<uint32_t>(inMem->size()) : 0, 0, rect,
                          outPath.c_str(), &outSize, recordStatus);
    if (disarm) disarm();
    EXPECT_EQ(outSize, 0xDEADBEEFu) << "file output leaves outSizeOut alone";
    // Counts open files too, so an output or temporary file left open on a failure path is noticed
    // here.
    expectNothingLeft(before, hIn);
    if (hIn != 0) GlobalFree(hIn);
    return r;
}

// ---------------------------------------------------------------------------
// Fixtures.

const ImageSpec kImages[] = {
    {"h2v2_odd", Layout::h2v2, 100, 75, 0, 85, 0},
    {"h2v2_rst", Layout::h2v2, 123, 61, 3, 90, 5000},
    {"h2v1", Layout::h2v1, 77, 50, 0, 75, 0},
    {"h2v1_rst", Layout::h2v1, 64, 33, 5, 80, 0},
    {"h1v1", Layout::h1v1, 45, 29, 0, 95, 0},
    {"h1v1_rst", Layout::h1v1, 57, 40, 7, 60, 0},
    {"grey", Layout::grey, 100, 100, 0, 85, 0},
    {"grey_rst", Layout::grey, 37, 91, 2, 50, 0},
    {"wide_h2v2", Layout::h2v2, 2100, 24, 0, 75, 0},  // 264 blocks wide
    {"tall_grey", Layout::grey, 16, 2100, 11, 75, 0},  // 263 blocks high
};

// Each image is compressed once and kept for the whole run. Entries of a std::map do not move when
// others are added, so the returned reference stays good while further fixtures are made.
const Bytes& fixture(const ImageSpec& spec) {
    static std::map<std::string, Bytes> cache;
    auto it = cache.find(spec.name);
    if (it == cache.end()) it = cache.emplace(spec.name, compressImage(spec)).first;
    return it->second;
}

// An unknown name fails the test and gives a reference to an empty static vector, because a
// reference to a local one would dangle.
const Bytes& fixture(const char* name) {
    for (const ImageSpec& s : kImages) {
        if (std::strcmp(s.name, name) == 0) return fixture(s);
    }
    static const Bytes none;
    ADD_FAILURE() << "no fixture " << name;
    return none;
}

// ---------------------------------------------------------------------------
// What the margins must give, from the input's own header as libjpeg reads it.

struct Expected {
    // When this is set, the sizes below have no meaning and may even be negative.
    bool empty;
    int width, height;
    int left, top;  // in luma blocks, after rounding
};

// Works the rules out again from libjpeg's reading of the header, independently of the crop under
// test. For 100 x 75 in 4:2:0 with margins 1, 3, 2, 0 the rounding gives left 0, top 2, right 2.
// The frame has 14 x 10 blocks, so the width is (14 - 0 - 2) * 8 = 96 and the height 75 - 2 * 8 =
// 59.
Expected expectedCrop(const Coefficients& in, Margins m) {
    int hs = 1, vs = 1;
    if (in.components == 3) {
        hs = in.h[0];
        vs = in.v[0];
    }
    // Only the low byte takes part, so 0x0102 counts as 2. The masking comes before the rounding
    // and the test for emptiness.
    int left = m.left & 0xFF, top = m.top & 0xFF, right = m.right & 0xFF, bottom = m.bottom & 0xFF;
    // A cut can only fall between MCUs. With two luma blocks across an MCU an odd margin is
    // rounded down, 3 to 2 and 1 to 0, so the crop keeps more rather than less. The vertical
    // direction is treated separately below.
    if (hs == 2) {
        left &= ~1;
        right &= ~1;
    }
    if (vs == 2) {
        top &= ~1;
        bottom &= ~1;
    }
    // Partial blocks count as whole ones, and then partial MCUs do: 100 pixels are 13 blocks, and
    // 14 when an MCU is two blocks wide.
    int bw = (in.width + 7) / 8, bh = (in.height + 7) / 8;
    if (hs == 2) bw = (bw + 1) & ~1;
    if (vs == 2) bh = (bh + 1) & ~1;
    Expected e{};
    // Equality already leaves nothing, since left + right == bw removes the last column.
    e.empty = left + right >= bw || top + bottom >= bh;
    // A right margin cuts at a block edge, so the width becomes a multiple of 8. Without one the
    // image keeps its old right edge, partial block included, and only the left part is taken off.
    // The height follows the same rule.
    e.width = right != 0 ? (bw - left - right) * 8 : in.width - left * 8;
    e.height = bottom != 0 ? (bh - top - bottom) * 8 : in.height - top * 8;
    e.left = left;
    e.top = top;
    return e;
}

// Every segment of the input is in the output in the same order and byte for
// byte, but for the new frame size and the restart interval 0.
void expectSegmentsCopied(const Bytes& input, const Bytes& output, const Expected& e) {
    std::vector<Piece> in = splitStream(input), out = splitStream(output);
    // The loop below indexes both lists together, so a segment that was added or dropped has to
    // end the check here.
    ASSERT_EQ(in.size(), out.size());
    for (size_t i = 0; i < in.size(); ++i) {
        SCOPED_TRACE("piece " + std::to_string(i));
        ASSERT_EQ(in[i].marker, out[i].marker);
        // Only the absence of restart markers is checked here; what the data holds is compared
        // block by block in expectFaithfulCrop.
        if (in[i].marker == 0) {
            EXPECT_FALSE(hasRestartMarker(out[i].bytes));
        } else if (in[i].marker == 0xDD) {
            // The restart segment is kept and its interval set to 0, which switches restarts off.
            // Keeping it is what lets the two streams be compared piece by piece.
            EXPECT_EQ(out[i].bytes, (Bytes{0xFF, 0xDD, 0x00, 0x04, 0x00, 0x00}));
        } else if (in[i].marker == 0xC0) {
            // After the marker, the length and the precision, the height stands at bytes 5 and 6
            // and the width at 7 and 8, high byte first. Everything else in the frame header,
            // sampling factors included, has to be unchanged.
            Bytes expected = in[i].bytes;
            ASSERT_GE(expected.size(), 9u);
            expected[5] = static_cast<uint8_t>(e.height >> 8);
            expected[6] = static_cast<uint8_t>(e.height);
            expected[7] = static_cast<uint8_t>(e.width >> 8);
            expected[8] = static_cast<uint8_t>(e.width);
            EXPECT_EQ(out[i].bytes, expected);
        } else {
            EXPECT_EQ(out[i].bytes, in[i].bytes) << "marker " << std::hex << int(in[i].marker);
        }
    }
    EXPECT_EQ(out.back().marker, 0xD9);
    // splitStream stops at EOI and would hide trailing bytes, so the last byte of the raw output
    // is looked at as well.
    EXPECT_EQ(output.size() >= 2 ? output[output.size() - 1] : 0, 0xD9) << "nothing after EOI";
}

// The peer check of one crop: decodes cleanly, has the size of the rules and
// holds exactly the kept blocks of the input.
void expectFaithfulCrop(const Bytes& input, Margins m, const CropResult& r) {
    // Uses the input's own coefficients as the reference. Its fatal checks only leave this
    // function, so a caller goes on with its next case.
    Coefficients in, out;
    std::string error;
    ASSERT_TRUE(readCoefficients(input, &in, &error)) << error;
    Expected e = expectedCrop(in, m);
    // Margins that leave nothing are a required failure, and the rest of the check, which needs an
    // output, is skipped.
    if (e.empty) {
        EXPECT_FALSE(r.ok);
        const StatusCall* last = lastError();
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->text, "Crop leaves no block\n");
        // Only the low byte holds the error number; where a test passes a tag, the high byte
        // carries bits of it.
        EXPECT_EQ(last->code & 0xFF, ZERR_CROP_EMPTY);
        return;
    }
    ASSERT_TRUE(r.ok) << (lastError() ? lastError()->text : std::string("no message"));
    EXPECT_EQ(r.outSize, r.output.size());
    EXPECT_GE(r.blockSize, r.outSize);
    ASSERT_TRUE(readCoefficients(r.output, &out, &error)) << error;
    EXPECT_EQ(out.warnings, 0) << out.warning;
    EXPECT_EQ(out.width, e.width);
    EXPECT_EQ(out.height, e.height);
    ASSERT_EQ(out.components, in.components);
    // The offsets are given in luma blocks, and dividing by the luma factors turns them into MCUs.
    const int hMax = in.components == 3 ? in.h[0] : 1;
    const int vMax = in.components == 3 ? in.v[0] : 1;
    for (int c = 0; c < out.components; ++c) {
        const int hc = in.components == 3 ? in.h[c] : 1;
        const int vc = in.components == 3 ? in.v[c] : 1;
        // With left 2 in 4:2:0, luma skips 2 * 2 / 2 = 2 columns and chroma 2 * 1 / 2 = 1. The
        // division leaves no remainder because left was rounded down to a multiple of the luma
        // factor.
        const int colOffset = e.left * hc / hMax;
        const int rowOffset = e.top * vc / vMax;
        // Besides checking the size, this keeps the memcmp below inside the input's array.
        ASSERT_LE(out.rows[c] + rowOffset, in.rows[c]);
        ASSERT_LE(out.cols[c] + colOffset, in.cols[c]);
        for (int row = 0; row < out.rows[c]; ++row) {
            for (int col = 0; col < out.cols[c]; ++col) {
                // 128 bytes are the block's 64 coefficients of 16 bits. The DC value is compared
                // as the absolute value that libjpeg rebuilt from the differences, so a wrongly
                // re-based difference shows in the block concerned and in the ones predicted from
                // it.
                if (std::memcmp(out.block(c, row, col), in.block(c, row + rowOffset, col + colOffset), 128) != 0) {
                    FAIL() << "component " << c << " block row " << row << " column " << col << " differs";
                }
            }
        }
    }
    expectSegmentsCopied(input, r.output, e);
}

// Mixes odd values that get rounded, values with a high byte to be ignored, and 255, the largest
// margin. For most fixtures 255 leaves nothing, but on the 264 blocks of wide_h2v2 a left margin
// of 255 becomes 254 and keeps 10 columns, and tall_grey keeps 8 of its 263 rows.
const Margins kMarginTable[] = {
    {0, 0, 0, 0},     {1, 0, 0, 0},      {0, 1, 0, 0},       {0, 0, 1, 0},     {0, 0, 0, 1},
    {1, 3, 2, 0},     {2, 2, 2, 2},      {3, 5, 1, 4},       {5, 0, 0, 7},     {0x0102, 0x0203, 0, 0x0101},
    {255, 0, 0, 0},   {0, 0, 0, 255},    {0, 255, 0, 0},     {250, 1, 4, 0},   {6, 6, 7, 6},
    {0, 9, 0, 0},     {11, 0, 1, 0},
};

// ---------------------------------------------------------------------------

TEST(CropPeer, KeptBlocksKeepTheirCoefficients) {
    for (const ImageSpec& spec : kImages) {
        for (const Margins& m : kMarginTable) {
            SCOPED_TRACE(std::string(spec.name) + " margins " + testing::PrintToString(m));
            // The check reads the last recorded error, which has to come from this crop and not
            // from the case before.
            resetStatus();
            CropResult r = cropToMemory(fixture(spec), m);
            expectFaithfulCrop(fixture(spec), m, r);
        }
    }
}

// Files of other encoders, when the shared corpus is at hand; those the
// library does not take must fail cleanly.
TEST(CropPeer, CorpusFiles) {
    const char* shared = std::getenv("ZUROZUV_SHARED");
    if (shared == nullptr) GTEST_SKIP() << "ZUROZUV_SHARED not set";
    std::string dir = std::string(shared) + "/corpus";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) GTEST_SKIP() << dir << " not found";
    std::vector<std::string> names;
    while (dirent* entry = readdir(d)) {
        std::string n = entry->d_name;
        if (n.size() > 4 && n.substr(n.size() - 4) == ".jpg") names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    // An empty directory would let the test pass without checking a single file.
    ASSERT_FALSE(names.empty());
    const Margins margins[] = {{0, 0, 0, 0}, {1, 1, 1, 1}, {3, 2, 5, 4}, {2, 0, 0, 3}};
    for (const std::string& name : names) {
        Bytes input = test::readFile(dir + "/" + name);
        // Taken: baseline 8-bit frames of one component or three with chroma 1x1.
        std::vector<Piece> pieces = splitStream(input);
        // Decided here from the raw frame header, so the expectation does not come from the
        // library under test.
        bool supported = false;
        for (const Piece& p : pieces) {
            // C0 to CF are frame headers except for C4, C8 and CC, which share the range but mean
            // other things (C4 is the Huffman tables).
            if (p.marker >= 0xC0 && p.marker <= 0xCF && p.marker != 0xC4 && p.marker != 0xC8 && p.marker != 0xCC) {
                const Bytes& b = p.bytes;
                // Byte 4 is the sample precision and byte 9 the number of components. The size is
                // tested first, so that a frame header cut short is not read past its end.
                if (p.marker == 0xC0 && b.size() >= 10 && b[4] == 8) {
                    int n = b[9];
                    if (n == 1) supported = true;
                    // The component entries begin at byte 10 and take three bytes each, with the
                    // sampling factors in the middle one: bytes 11, 14 and 17. The high half is
                    // horizontal, so 0x21 is two across and one down.
                    if (n == 3 && b.size() >= 19 && b[14] == 0x11 && b[17] == 0x11 &&
                        (b[11] == 0x11 || b[11] == 0x21 || b[11] == 0x22)) {
                        supported = true;
                    }
                }
                // The first frame header decides, whether it was accepted or not.
                break;
            }
        }
        for (const Margins& m : margins) {
            SCOPED_TRACE(name + " margins " + testing::PrintToString(m));
            resetStatus();
            CropResult r = cropToMemory(input, m);
            if (supported) {
                expectFaithfulCrop(input, m, r);
            } else {
                EXPECT_FALSE(r.ok);
                EXPECT_FALSE(errorTexts().empty());
            }
        }
    }
}

// Without restart intervals and without margins the output's entropy-coded
// data is the input's bit for bit; only the fill bits of the last byte may
// differ (the output fills with zeros).
TEST(CropPeer, NoMarginsCopiesTheDataBitForBit) {
    for (const ImageSpec& spec : kImages) {
        // Dropping restart markers changes the data itself: the padding before each marker goes,
        // and the DC prediction no longer starts anew there.
        if (spec.restart != 0) continue;
        SCOPED_TRACE(spec.name);
        resetStatus();
        CropResult r = cropToMemory(fixture(spec), {0, 0, 0, 0});
        ASSERT_TRUE(r.ok);
        std::vector<Piece> in = splitStream(fixture(spec)), out = splitStream(r.output);
        // Compared without stuffing, because the fill of the last byte can decide whether it is
        // 0xFF and so whether a zero follows. With the stuffing left in, the lengths could differ
        // although the coded bits agree.
        Bytes inData, outData;
        for (const Piece& p : in) {
            if (p.marker == 0) inData = unstuff(p.bytes);
        }
        for (const Piece& p : out) {
            if (p.marker == 0) outData = unstuff(p.bytes);
        }
        ASSERT_FALSE(inData.empty());
        ASSERT_EQ(inData.size(), outData.size());
        EXPECT_TRUE(std::equal(inData.begin(), inData.end() - 1, outData.begin()));
        uint8_t a = inData.back(), b = outData.back();
        // The input is filled with ones and the output with zeros. If the last byte is 10111111
        // against 10111000, diff is 00000111. The first check holds because b has zeros there, the
        // second because 7 & 8 is 0, which is true only for an unbroken run of low bits.
        uint8_t diff = static_cast<uint8_t>(a ^ b);
        EXPECT_EQ(b & diff, 0) << "only ones of the input's fill may be missing";
        EXPECT_EQ(diff & (diff + 1), 0) << "the differing bits are the lowest ones";
    }
}

TEST(CropPeer, MemoryOutputEqualsFileOutput) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    for (const char* name : {"h2v2_rst", "grey", "wide_h2v2"}) {
        SCOPED_TRACE(name);
        const Margins m{1, 2, 3, 1};
        resetStatus();
        CropResult r = cropToMemory(fixture(name), m);
        ASSERT_TRUE(r.ok);
        std::string out = dir.file(std::string(name) + ".jpg");
        resetStatus();
        EXPECT_EQ(cropFile(nullptr, &fixture(name), m, out), 1);
        EXPECT_EQ(test::readFile(out), r.output);
        EXPECT_EQ(r.outSize, r.output.size());
        EXPECT_EQ(r.blockSize % 4096, 0u) << "the block grows in steps of 4096 bytes";
        // Less than one step is spare, so the block was not grown further than the output needed:
        // 5000 bytes have to sit in a block of 8192.
        EXPECT_LT(r.blockSize - r.outSize, 4096u);
    }
}

struct WorkedExample {
    const char* what;
    ImageSpec image;
    Margins margins;
    int width, height;
};

TEST(CropPeer, WorkedExamples) {
    const WorkedExample examples[] = {
        {"4:2:0 rounds left and top down to even", {"we420", Layout::h2v2, 100, 75, 0, 80, 0}, {1, 3, 2, 0}, 96, 59},
        {"grey keeps 11 x 11 blocks", {"weGrey", Layout::grey, 100, 100, 0, 80, 0}, {1, 1, 1, 1}, 88, 88},
        {"only the low byte of a margin counts", {"weGrey", Layout::grey, 100, 100, 0, 80, 0}, {0x0102, 0, 0, 0}, 84, 100},
        {"4:2:2 rounds only left and right", {"we422", Layout::h2v1, 100, 75, 0, 80, 0}, {3, 3, 3, 3}, 80, 32},
    };
    for (const WorkedExample& ex : examples) {
        SCOPED_TRACE(ex.what);
        Bytes input = compressImage(ex.image);
        resetStatus();
        CropResult r = cropToMemory(input, ex.margins);
        ASSERT_TRUE(r.ok);
        Coefficients out;
        std::string error;
        ASSERT_TRUE(readCoefficients(r.output, &out, &error)) << error;
        EXPECT_EQ(out.width, ex.width);
        EXPECT_EQ(out.height, ex.height);
        // The header call tells the new size.
        ASSERT_FALSE(gCalls.empty());
        EXPECT_EQ(gCalls[0].kind, ZSTATUS_HEADER);
        // Width in the upper half, height in the lower 16 bits: 96 x 59 arrives as 0x0060003B.
        EXPECT_EQ(gCalls[0].value, static_cast<uintptr_t>(ex.width) << 16 | static_cast<uintptr_t>(ex.height));
    }
}

struct ProgressCase {
    const char* what;
    ImageSpec image;
    Margins margins;
    // The values of the progress calls in order; a missing, extra or repeated call fails as
    // clearly as a wrong number.
    std::vector<uintptr_t> percents;
};

// A report is due after each eight block rows, as a share of all the input's rows, rounded down.
// With 20 rows that is 8 * 100 / 20 = 40 and then 80, and with 13 rows 800 / 13 = 61. The share is
// of the input and not of the kept part, so a top margin leaves the numbers alone, while a bottom
// margin of 4 ends the work before the second report.
TEST(CropProgress, EveryEightBlockRows) {
    const ProgressCase cases[] = {
        {"grey, 20 block rows", {"p1", Layout::grey, 40, 160, 0, 75, 0}, {0, 0, 0, 0}, {40, 80}},
        {"4:2:0, 20 block rows", {"p2", Layout::h2v2, 40, 160, 3, 75, 0}, {0, 0, 0, 0}, {40, 80}},
        {"top margin counts as rows done", {"p3", Layout::grey, 40, 160, 0, 75, 0}, {0, 4, 0, 0}, {40, 80}},
        {"the bottom margin stops before 16 rows", {"p4", Layout::grey, 40, 160, 0, 75, 0}, {0, 0, 0, 4}, {40}},
        {"13 block rows: 8 of 13", {"p5", Layout::h1v1, 24, 100, 0, 75, 0}, {0, 0, 0, 0}, {61}},
    };
    for (const ProgressCase& pc : cases) {
        SCOPED_TRACE(pc.what);
        Bytes input = compressImage(pc.image);
        resetStatus();
        CropResult r = cropToMemory(input, pc.margins, 0xFFFF1234u);
        ASSERT_TRUE(r.ok);
        std::vector<uintptr_t> percents;
        for (const StatusCall& c : gCalls) {
            if (c.kind == ZSTATUS_PROGRESS) {
                // The tag passed above has 0xFF as its top byte, and 0x7F is expected back: the
                // code carries that byte without its highest bit.
                EXPECT_EQ(c.code, 0x7F00 | ZPHASE_DECODE);
                percents.push_back(c.value);
            }
        }
        EXPECT_EQ(percents, pc.percents);
        ASSERT_FALSE(gCalls.empty());
        EXPECT_EQ(gCalls[0].kind, ZSTATUS_HEADER);
        EXPECT_EQ(gCalls[0].code, pc.image.layout == Layout::grey   ? ZMODE_GREY
                                  : pc.image.layout == Layout::h2v2 ? ZMODE_H2V2
                                                                    : ZMODE_H1V1)
            << "the header code carries the sampling mode and no tag bits";
    }
}

TEST(CropEntry, WithoutStatusProcedureShowsTheWaitCursor) {
    // Two things are pinned: the wait cursor was shown exactly once, and the cursor that was
    // current before the call is current again after it.
    HCURSOR before = platform::currentCursor();
    uint32_t shows = platform::waitCursorShows();
    resetStatus();
    CropResult r = cropToMemory(fixture("grey"), {1, 1, 1, 1}, 0, nullptr);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(platform::waitCursorShows(), shows + 1);
    EXPECT_EQ(platform::currentCursor(), before);
    EXPECT_TRUE(gCalls.empty());
}

TEST(CropEntry, AfterAnInfoCallWritesNothingThroughItsAddresses) {
    ZHANDLE h = test::toGlobal(fixture("h2v1"));
    uint16_t w = 0, ht = 0, mode = 0;
    ASSERT_EQ(ZAT_INFOMEM(h, static_cast<uint32_t>(fixture("h2v1").size()), &w, &ht, &mode), 0);
    EXPECT_EQ(w, 77);
    GlobalFree(h);
    // Overwritten after the information call has filled them in, so that a later write through a
    // remembered address would show in the checks at the end.
    w = ht = mode = 0xBEEF;
    resetStatus();
    CropResult r = cropToMemory(fixture("h2v1"), {2, 1, 0, 0});
    expectFaithfulCrop(fixture("h2v1"), {2, 1, 0, 0}, r);
    EXPECT_EQ(w, 0xBEEF);
    EXPECT_EQ(ht, 0xBEEF);
    EXPECT_EQ(mode, 0xBEEF);
}

// ---------------------------------------------------------------------------
// Hand-made grey streams with small Huffman tables, to pin single bits.
//   DC: 00 -> 0, 01 -> 1, 10 -> 2, 110 -> 3, 111 -> 16
//   AC: 00 -> EOB, 01 -> 0x01, 100 -> ZRL, 101 -> 0xE1 (run 14, size 1), 110 -> 0x11

Bytes packBits(const std::string& bits) {
    // Turns a string of bits into scan data, highest bit first, filled with ones as the usual
    // encoders do, and stuffed: "0101" becomes 5F, and eight ones become FF 00. The ones in the
    // fill also let a test see that the output's fill is zeros.
    Bytes out;
    std::string padded = bits;
    while (padded.size() % 8 != 0) padded += '1';
    for (size_t i = 0; i < padded.size(); i += 8) {
        uint8_t b = 0;
        for (int k = 0; k < 8; ++k) b = static_cast<uint8_t>(b << 1 | (padded[i + static_cast<size_t>(k)] == '1'));
        out.push_back(b);
        if (b == 0xFF) out.push_back(0x00);
    }
    return out;
}

std::string unpackBits(const Bytes& data) {
    // The reverse of packBits, except that the fill bits stay in the result, so an expected string
    // has to be padded to whole bytes first.
    std::string bits;
    for (uint8_t b : unstuff(data)) {
        for (int k = 7; k >= 0; --k) bits += ((b >> k) & 1) ? '1' : '0';
    }
    return bits;
}

Bytes handMadeGrey(int blocksWide, int blocksHigh, const std::string& bits) {
    // The quantisation segment: its length 0x43 is 67, made of the two length bytes, one table
    // byte and 64 values, which the loop sets to 1.
    Bytes s = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
    for (int i = 0; i < 64; ++i) s.push_back(1);
    // The frame is a whole number of blocks, so that no partial block blurs what a margin leaves
    // over.
    const int w = blocksWide * 8, h = blocksHigh * 8;
    Bytes sof = {0xFF, 0xC0, 0x00, 0x0B, 0x08, static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h),
                 static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w), 0x01, 0x01, 0x11, 0x00};
    s.insert(s.end(), sof.begin(), sof.end());
    // Both tables in one segment: 2 + 2 * (1 + 16 + 5) = 46 = 0x2E. The DC counts 3 and 2 use up
    // all codes of up to three bits. The AC counts 2 and 3 leave 111 free, which the test for a
    // code that never completes needs.
    Bytes dht = {0xFF, 0xC4, 0x00, 0x2E,
                 0x00, 0, 3, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 16,
                 0x10, 0, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0xF0, 0xE1, 0x11};
    s.insert(s.end(), dht.begin(), dht.end());
    Bytes sos = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};
    s.insert(s.end(), sos.begin(), sos.end());
    // The bits are not checked against the frame size, so a case can hand over data that is wrong
    // or ends early.
    Bytes data = packBits(bits);
    s.insert(s.end(), data.begin(), data.end());
    s.push_back(0xFF);
    s.push_back(0xD9);
    return s;
}

struct BitCase {
    const char* what;
    int blocksWide, blocksHigh;
    Margins margins;
    std::string input;     // the blocks' bits, row by row
    std::string expected;  // the output's data bits before the zero fill; empty when the crop fails
    const char* message;   // the failure's message
};

// Each case is written as the bits of its blocks, DC first. For the negative difference, "011" is
// category 1 with bit 1, so the first block is at 1. "1000" is category 2 with bits 00, which
// means -3 and puts the second block at -2. Cutting the first block away makes -2 the new
// difference. It has category 2, and its bits are the low two of -3, that is 01, so "1001" is
// expected.
TEST(CropReencode, BitExactBlocks) {
    // For the left seam the blocks have the values 1 and 3 in the first row, 6 and 3 in the
    // second. Only the second column stays. Its first block is coded from 0 as 3, "1011"; the next
    // is coded against the block above it and has difference 0, "00", although the input had -3
    // there. For the missing category, 3 + 5 = 8 needs category 4, which the DC table does not
    // offer.
    const BitCase cases[] = {
        {"copied blocks keep their bits", 2, 1, {0, 0, 0, 0}, "011" "01" "1" "00" "1001" "00", "011011001001" "00", nullptr},
        {"a ZRL that carries k past 63 ends the block", 1, 1, {0, 0, 0, 0}, "00" "100100100100", "00100100100100", nullptr},
        {"a coefficient at 63 ends the block", 1, 1, {0, 0, 0, 0}, "00" "100100100" "1011",
         "00100100100" "1011", nullptr},
        {"a re-based difference of 0 is category 0 without bits", 2, 1, {1, 0, 0, 0}, "1010" "00" "1001" "00",
         "00" "00", nullptr},
        {"a negative re-based difference codes the bits of d - 1", 2, 1, {1, 0, 0, 0}, "011" "00" "1000" "00",
         "1001" "00", nullptr},
        {"a left seam is re-based on the row above", 2, 2, {1, 0, 0, 0}, "011" "00" "1010" "00" "1011" "00" "1000" "00",
         "1011" "00" "00" "00", nullptr},
        {"the first kept block after a top margin starts from 0", 1, 2, {0, 1, 0, 0}, "1011" "00" "011" "00",
         "110" "100" "00", nullptr},
        {"a bottom margin leaves the rest unread", 1, 2, {0, 0, 0, 1}, "011" "00" "111", "011" "00", nullptr},
        // The block's last code ends two bits into a byte that the next
        // (unread) block fills up to 0xFF: the reader stops on a stuffed pair,
        // and the marker search must not take the data byte after it for a code.
        {"a bottom margin stops on a stuffed 0xFF", 1, 2, {0, 0, 0, 1},
         "1011" "100" "1011" "11011101110111011101110111011101" "011" "1011" "111111" "01010101",
         "1011" "100" "1011" "11011101110111011101110111011101" "011" "1011", nullptr},
        {"a DC category the table lacks", 2, 1, {1, 0, 0, 0}, "1011" "00" "110101" "00", "", "DC difference has no code\n"},
        {"a DC symbol above 15", 1, 1, {0, 0, 0, 0}, "111" "00", "", "Corrupt Huffman data\n"},
        {"an AC run past 63", 1, 1, {0, 0, 0, 0}, "00" "100100100" "011" "1011", "", "Corrupt Huffman data\n"},
        {"a code that never completes", 1, 1, {0, 0, 0, 0}, "00" "1111111111111111", "", "Corrupt Huffman data\n"},
    };
    for (const BitCase& bc : cases) {
        SCOPED_TRACE(bc.what);
        resetStatus();
        Bytes input = handMadeGrey(bc.blocksWide, bc.blocksHigh, bc.input);
        CropResult r = cropToMemory(input, bc.margins);
        // A case with a message has to fail with exactly that text, and its expected bits are not
        // looked at.
        if (bc.message != nullptr) {
            EXPECT_FALSE(r.ok);
            ASSERT_NE(lastError(), nullptr);
            EXPECT_EQ(lastError()->text, bc.message);
            continue;
        }
        ASSERT_TRUE(r.ok) << (lastError() ? lastError()->text : std::string());
        Bytes data;
        for (const Piece& p : splitStream(r.output)) {
            if (p.marker == 0) data = p.bytes;
        }
        // The output fills its last byte with zeros, so four expected bits such as "0000" are
        // compared as eight.
        std::string expected = bc.expected;
        while (expected.size() % 8 != 0) expected += '0';
        EXPECT_EQ(unpackBits(data), expected);
    }
}

// A difference of -32768 (the predictors wrapped) would be category 16, which
// the table here has a code for but which no reader takes: it is refused.
TEST(CropReencode, CategorySixteenIsNeverCoded) {
    // One row can't bring the predictor down far enough: 4095 blocks of -7 reach only -28665. Two
    // rows do, and the third is the one that is kept.
    const int wide = 4095;  // 32760 pixels
    std::string bits;
    for (int n = 0; n < 2 * wide; ++n) {
        // Code 110 is category 3, and its bits 000 mean -7. After 4681 blocks the predictor stands
        // at -32767, and the single -1 that follows takes it to -32768. The remaining blocks have
        // difference 0, so the value is still there when the kept row begins.
        if (n < 4681) {
            bits += "110000" "00";  // -7
        } else if (n == 4681) {
            bits += "010" "00";  // -1: the predictor reaches -32768
        } else {
            bits += "00" "00";
        }
    }
    for (int n = 0; n < wide; ++n) bits += "00" "00";
    resetStatus();
    // The top margin removes both rows that build the value up, so the first kept block would have
    // to code -32768 in one step from 0.
    EXPECT_FALSE(cropToMemory(handMadeGrey(wide, 3, bits), {0, 2, 0, 0}).ok);
    ASSERT_NE(lastError(), nullptr);
    EXPECT_EQ(lastError()->text, "DC difference has no code\n");
    EXPECT_EQ(lastError()->code, ZERR_DC_NO_CODE);
    // The same data without the top margin is copied as it stands.
    resetStatus();
    EXPECT_TRUE(cropToMemory(handMadeGrey(wide, 3, bits), {0, 0, 0, 0}).ok);
}

// ---------------------------------------------------------------------------
// The bit writer alone: byte stuffing, zero fill, and the clearing of stale
// bytes that a flushed buffer still holds.

Bytes writeBits(const std::string& bits, uint8_t stale) {
    // Drives the writer without the entry point. The test therefore sets up the context fields
    // that the writer needs and frees both blocks itself at the end.
    DecodeContext ctx{};
    EXPECT_EQ(allocOutputBuffer(&ctx), 0);
    // Fills the buffer with known rubbish before the first byte is put. A writer that only set one
    // bits, and relied on the buffer being zero, would let the rubbish through into the output.
    std::memset(ctx.outBuf, stale, kChunkSize);
    // The capacity stated below has to match this allocation. The long runs produce more than 4096
    // bytes, so the growth of the block is exercised through here as well.
    ctx.outMem = GlobalAlloc(ZGMEM_MOVEABLE, 4096);
    ctx.outCapacity = 4096;
    startOutput(&ctx);
    putByte(&ctx, 0x12);  // a header byte: the bits start on a stale byte
    for (char c : bits) putBit(&ctx, c == '1');
    // Completes the last byte before whole bytes are put again. The EOI marker has to start on a
    // byte boundary, and its 0xFF must not be followed by a stuffed zero, which is why it goes
    // through putByte.
    closeBits(&ctx);
    putByte(&ctx, 0xFF);
    putByte(&ctx, 0xD9);
    EXPECT_EQ(finishOutput(&ctx), 0);
    Bytes out = test::fromGlobal(ctx.outMem, ctx.outSize);
    GlobalFree(ctx.outMem);
    LocalFree(ctx.outBufHandle);
    return out;
}

// The same output worked out the plain way, from a padded string and without a buffer, so that no
// flush or stale byte can influence it. The leading 0x12 matches the header byte that writeBits
// puts first.
Bytes referenceBits(const std::string& bits) {
    Bytes out = {0x12};
    std::string padded = bits;
    while (padded.size() % 8 != 0) padded += '0';
    for (size_t i = 0; i < padded.size(); i += 8) {
        uint8_t b = 0;
        for (int k = 0; k < 8; ++k) b = static_cast<uint8_t>(b << 1 | (padded[i + static_cast<size_t>(k)] == '1'));
        out.push_back(b);
        if (b == 0xFF) out.push_back(0x00);
    }
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

TEST(CropBitWriter, StuffsAndFills) {
    const std::pair<const char*, Bytes> cases[] = {
        {"", {0x12, 0xFF, 0xD9}},
        {"1", {0x12, 0x80, 0xFF, 0xD9}},
        {"1111111", {0x12, 0xFE, 0xFF, 0xD9}},
        {"11111111", {0x12, 0xFF, 0x00, 0xFF, 0xD9}},
        {"111111111", {0x12, 0xFF, 0x00, 0x80, 0xFF, 0xD9}},
        {"0000000011111111", {0x12, 0x00, 0xFF, 0x00, 0xFF, 0xD9}},
    };
    for (const auto& [bits, expected] : cases) {
        SCOPED_TRACE(bits);
        // Stale ones expose any bit that should have been cleared, while a mixed pattern also
        // exposes bits that were combined with the old ones. The result has to be the same for
        // both.
        EXPECT_EQ(writeBits(bits, 0xFF), expected);
        EXPECT_EQ(writeBits(bits, 0x5A), expected);
    }
}

TEST(CropBitWriter, LongRunsAcrossFlushes) {
    // A fixed seed, so a failure comes back with the same bits on the next run.
    std::mt19937 rng(7);
    std::string bits;
    while (bits.size() < 120000) {
        // Runs of ones make many 0xFF bytes, some of them at the buffer's end.
        int run = static_cast<int>(rng() % 20);
        char bit = (rng() % 3 == 0) ? '0' : '1';
        bits.append(static_cast<size_t>(run), bit);
    }
    // The two long lengths differ by 3 and so end at different places in a byte. 8000 bits are
    // exactly 1000 bytes before stuffing, and its neighbours end one bit before and one bit after
    // that.
    for (size_t n : {bits.size(), bits.size() - 3, size_t{7999}, size_t{8000}, size_t{8001}}) {
        std::string part = bits.substr(0, n);
        EXPECT_EQ(writeBits(part, 0xA5), referenceBits(part)) << n << " bits";
    }
}

// ---------------------------------------------------------------------------
// The entry point's own paths.

TEST(CropEntry, InputThatCannotBeRead) {
    resetStatus();
    Baseline before;
    const uint16_t rect[4] = {};
    // Any value that the call would not produce by chance; it is checked once at the end, after
    // both failures.
    uint32_t size = 7;
    EXPECT_EQ(ZAT_CROP("/nonexistent/in.jpg", 0, 0, 0, rect, nullptr, &size, recordStatus), 0);
    ASSERT_EQ(errorTexts(), std::vector<std::string>{"File /nonexistent/in.jpg can't be opened\n"});
    EXPECT_EQ(gCalls.back().code, ZERR_OPEN);
    // A handle that cannot be locked ends the call without a word.
    resetStatus();
    EXPECT_EQ(ZAT_CROP(nullptr, 0xFFF0, 100, 0, rect, nullptr, &size, recordStatus), 0);
    EXPECT_TRUE(gCalls.empty());
    EXPECT_EQ(size, 7u);
    expectNothingLeft(before, 0);
}

TEST(CropEntry, FileInputToFileOutput) {
    TempDir dir;
    std::string in = dir.file("in.jpg"), out = dir.file("out.jpg");
    test::writeFile(in, fixture("h1v1_rst"));
    resetStatus();
    EXPECT_EQ(cropFile(in.c_str(), nullptr, {1, 1, 1, 1}, out), 1);
    // Built by hand so that the file's content can go through the same check as a memory result.
    // Both sizes are set to the length of the file, since no block was handed over.
    CropResult r{true, test::readFile(out), 0, 0};
    r.outSize = static_cast<uint32_t>(r.output.size());
    r.blockSize = r.outSize;
    expectFaithfulCrop(fixture("h1v1_rst"), {1, 1, 1, 1}, r);
    // The exact list of names also proves that no temporary file stayed behind.
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"in.jpg", "out.jpg"}));
}

TEST(CropEntry, CropsAFileOntoItself) {
    TempDir dir;
    std::string path = dir.file("self.jpg");
    test::writeFile(path, fixture("h2v2_rst"));
    struct stat st {};
    // Set explicitly, since the mode of a freshly written file depends on the umask.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    resetStatus();
    // The same path is input and output. The input is still being read while the output grows, so
    // the new content must not reach this name before the reading is done.
    EXPECT_EQ(cropFile(path.c_str(), nullptr, {2, 2, 2, 2}, path), 1);
    resetStatus();
    CropResult expected = cropToMemory(fixture("h2v2_rst"), {2, 2, 2, 2});
    EXPECT_EQ(test::readFile(path), expected.output);
    EXPECT_EQ(dir.entries(), std::set<std::string>{"self.jpg"});
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "a replaced file keeps its permissions";
}

TEST(CropEntry, OutputThatCannotBeCreated) {
    TempDir dir;
    std::string file = dir.file("keep.jpg");
    test::writeFile(file, {1, 2, 3});
    ASSERT_EQ(mkdir(dir.file("adir").c_str(), 0755), 0);
    // One path whose folder does not exist and one that is itself a directory, so neither can be
    // opened as an output file.
    std::vector<std::string> paths = {dir.file("missing/out.jpg"), dir.file("adir")};
    if (geteuid() != 0) {
        // Without write access (root has it anyway).
        ASSERT_EQ(chmod(file.c_str(), 0444), 0);
        paths.push_back(file);
    }
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        resetStatus();
        EXPECT_EQ(cropFile(nullptr, &fixture("grey"), {0, 0, 0, 0}, path), 0);
        // Exactly one message, so a failed opening is not followed by a second complaint about
        // writing.
        ASSERT_EQ(errorTexts(), std::vector<std::string>{"File can't be opened\n"});
        EXPECT_EQ(lastError()->code, ZERR_OPEN);
    }
    // Runs after all the paths, including the write-protected file: a refused output must leave
    // its old content alone.
    EXPECT_EQ(test::readFile(file), (Bytes{1, 2, 3}));
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"adir", "keep.jpg"}));
}

TEST(CropEntry, RenameThatFailsCantWrite) {
    TempDir dir;
    std::string out = dir.file("out.jpg");
    resetStatus();
    // A directory appears at the output path while the crop runs.
    gOnHeader = [&out] { mkdir(out.c_str(), 0755); };
    // The output path was free when the crop began, so the obstacle only counts at the end, when a
    // file can't be renamed over a directory. The image was written in full by then, and the call
    // still has to fail.
    EXPECT_EQ(cropFile(nullptr, &fixture("grey"), {0, 0, 0, 0}, out), 0);
    gOnHeader = nullptr;
    ASSERT_NE(lastError(), nullptr);
    EXPECT_EQ(lastError()->text, "Can't write file\n");
    EXPECT_EQ(lastError()->code, ZERR_EOF_OR_WRITE);
    // The directory made by the hook is the only entry, so the temporary file was removed after
    // the failed rename.
    EXPECT_EQ(dir.entries(), std::set<std::string>{"out.jpg"});
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(CropEntry, SymbolicLinkKeepsPointingAtTheReplacedFile) {
    TempDir dir;
    std::string target = dir.file("target.jpg"), link = dir.file("link.jpg");
    test::writeFile(target, {9});
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    resetStatus();
    EXPECT_EQ(cropFile(nullptr, &fixture("grey"), {0, 0, 0, 0}, link), 1);
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and report a regular file either way.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    resetStatus();
    EXPECT_EQ(test::readFile(target), cropToMemory(fixture("grey"), {0, 0, 0, 0}).output);
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"link.jpg", "target.jpg"}));
}

// A replaced file keeps its owner and group where the caller may give them
// (root may); a file with a second link is replaced under the one name.
TEST(CropEntry, ReplacedFileKeepsItsOwnerAndGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may give a file away";
    TempDir dir;
    const std::string out = dir.file("out.jpg"), link = dir.file("link.jpg");
    test::writeFile(out, {9});
    ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(out.c_str(), 0640), 0);
    // A second name for the same file. After the replacement the first name leads to the new file,
    // while this one still leads to the old content, which shows that the old file was not written
    // into.
    ASSERT_EQ(::link(out.c_str(), link.c_str()), 0);
    resetStatus();
    EXPECT_EQ(cropFile(nullptr, &fixture("grey"), {0, 0, 0, 0}, out), 1);
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(test::readFile(link), Bytes{9});
    resetStatus();
    EXPECT_EQ(test::readFile(out), cropToMemory(fixture("grey"), {0, 0, 0, 0}).output);
}

// A folder moved while a crop writes into it: the temporary file follows it,
// and is renamed over the old output there when the crop succeeds, or
// removed when it fails (aborted at the progress call that moves the
// folder). Nothing is left anywhere else.
TEST(CropEntry, FolderMovedDuringTheCrop) {
    // The reference goes to the cache entry and not to the temporary spec, so it stays good after
    // this statement.
    const Bytes& input = fixture(ImageSpec{"moved", Layout::h2v2, 40, 160, 3, 75, 0});  // progress at 40 and 80%
    const Margins m{1, 1, 1, 1};
    const Bytes previous = {'o', 'l', 'd'};
    resetStatus();
    const Bytes expected = cropToMemory(input, m).output;
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "fails" : "succeeds");
        TempDir parent;
        const std::string before = parent.file("before"), after = parent.file("after");
        ASSERT_EQ(mkdir(before.c_str(), 0755), 0);
        test::writeFile(before + "/out.jpg", previous);
        resetStatus();
        bool moved = false;
        // Moves the folder once only. It holds references to variables of this loop turn, so it
        // has to be cleared before they go; the resetStatus after the crop does that.
        gOnProgress = [&] {
            if (!moved) moved = rename(before.c_str(), after.c_str()) == 0;
        };
        // The header call is number 1. The hook runs before the answer is given, so the folder has
        // already moved when the crop learns that it is aborted.
        if (fails) gAbortAt = 2;  // the first progress call
        EXPECT_EQ(cropFile(nullptr, &input, m, before + "/out.jpg"), fails ? 0 : 1);
        resetStatus();
        ASSERT_TRUE(moved);
        EXPECT_EQ(parent.entries(), std::set<std::string>{"after"});
        std::set<std::string> left;
        // TempDir's own listing shows only the top level, where the moved folder is a single name,
        // so the folder's content is listed separately.
        for (const auto& e : std::filesystem::directory_iterator(after)) left.insert(e.path().filename().string());
        EXPECT_EQ(left, std::set<std::string>{"out.jpg"});
        EXPECT_EQ(test::readFile(after + "/out.jpg"), fails ? previous : expected);
        // TempDir's destructor removes only files and empty directories, so the folder with its
        // file has to go first.
        std::filesystem::remove_all(after);
    }
}

// A pipe (like a device) cannot be replaced by a rename: it is written itself.
TEST(CropEntry, PipeIsWrittenInPlace) {
    TempDir dir;
    std::string pipe = dir.file("pipe");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);  // so that opening it to write does not wait
    ASSERT_GE(reader, 0);
    resetStatus();
    EXPECT_EQ(cropFile(nullptr, &fixture("grey"), {1, 1, 1, 1}, pipe), 1);  // fits the pipe's buffer
    Bytes got;
    uint8_t buf[4096];
    // The writing end is closed by now, so read delivers what the pipe holds and then 0, which
    // ends the loop. An error ends it too, and the comparison below then fails.
    for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;) got.insert(got.end(), buf, buf + n);
    close(reader);
    resetStatus();
    EXPECT_EQ(got, cropToMemory(fixture("grey"), {1, 1, 1, 1}).output);
    struct stat st {};
    ASSERT_EQ(lstat(pipe.c_str(), &st), 0);
    // The name still leads to a pipe, so nothing was renamed over it.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(dir.entries(), std::set<std::string>{"pipe"});
}

// ---------------------------------------------------------------------------
// Failure paths: every one returns 0, reports, frees everything and leaves the
// output path as it was.

const Bytes kPrevious = {'o', 'l', 'd'};

struct FailureRun {
    uint16_t result;
    std::set<std::string> entries;
    // What the output path holds after the call. A failed crop must leave kPrevious here; after a
    // successful one it is the new image.
    Bytes previous;
};

// One crop into a directory that holds a previous output file.
FailureRun failToFile(const Bytes& input, Margins m, const std::function<void()>& arm,
                      const std::function<void()>& disarm) {
    // The directory is gone when this function returns, so its names and the file's content are
    // gathered into the result before that.
    TempDir dir;
    std::string out = dir.file("out.jpg");
    test::writeFile(out, kPrevious);
    uint16_t r = cropFile(nullptr, &input, m, out, arm, disarm);
    return {r, dir.entries(), test::readFile(out)};
}

TEST(CropFailure, EachAllocationInTurn) {
    const Bytes& input = fixture("h2v2_rst");  // output > 4096 bytes: the block grows
    const Margins m{1, 1, 1, 1};
    for (bool toFile : {false, true}) {
        SCOPED_TRACE(toFile ? "file output" : "memory output");
        // Allocations of a successful call.
        resetStatus();
        platform::resetAllocationCount();
        if (toFile) {
            // The counter is reset in arm because cropFile allocates the input block first, and
            // that allocation must not be counted.
            FailureRun ok = failToFile(input, m, [] { platform::resetAllocationCount(); }, [] {});
            ASSERT_EQ(ok.result, 1);
        } else {
            ZHANDLE hIn = test::toGlobal(input);
            platform::resetAllocationCount();
            const uint16_t rect[4] = {m.left, m.top, m.right, m.bottom};
            uint32_t size = 0;
            ZHANDLE h = ZAT_CROP(nullptr, hIn, static_cast<uint32_t>(input.size()), 0, rect, nullptr, &size,
                                 recordStatus);
            ASSERT_NE(h, 0);
            // Makes sure that the counted run includes growing the block; otherwise the loop below
            // would not reach that failure.
            ASSERT_GT(size, 4096u);
            GlobalFree(h);
            GlobalFree(hIn);
        }
        const uint32_t count = platform::allocationCount();
        ASSERT_GE(count, 5u);
        // Fails the first, second and each later allocation in turn up to the number a good call
        // makes. Each of these runs has to fail, so no allocation may be ignored or replaced
        // without a report.
        for (uint32_t n = 1; n <= count; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(count));
            resetStatus();
            if (toFile) {
                FailureRun run = failToFile(input, m, [n] { platform::failAllocationAt(n); },
                                            [] { platform::failAllocationAt(0); });
                EXPECT_EQ(run.result, 0);
                EXPECT_EQ(run.entries, std::set<std::string>{"out.jpg"});
                EXPECT_EQ(run.previous, kPrevious);
            } else {
                // Written out instead of using cropToMemory, because the fault has to be armed
                // between the input's allocation and the call.
                ZHANDLE hIn = test::toGlobal(input);
                platform::failAllocationAt(n);
                Baseline before;
                const uint16_t rect[4] = {m.left, m.top, m.right, m.bottom};
                uint32_t size = 0xDEADBEEF;
                ZHANDLE h = ZAT_CROP(nullptr, hIn, static_cast<uint32_t>(input.size()), 0, rect, nullptr, &size,
                                     recordStatus);
                platform::failAllocationAt(0);
                EXPECT_EQ(h, 0);
                EXPECT_EQ(size, 0xDEADBEEFu);
                expectNothingLeft(before, hIn);
                GlobalFree(hIn);
            }
            std::vector<std::string> texts = errorTexts();
            // The first allocation is the context, and without it no message is expected at all.
            // For the later ones the first message has to name the memory; a message about writing
            // may follow, since the output can't be completed.
            if (n == 1) {
                EXPECT_TRUE(texts.empty()) << "no context, no word";
            } else {
                ASSERT_FALSE(texts.empty());
                EXPECT_EQ(texts.front(), "Out of memory\n");
                const std::string& last = texts.back();
                EXPECT_TRUE(last == "Out of memory\n" || last == "Can't write file\n") << last;
            }
        }
    }
}

TEST(CropFailure, ShortWrites) {
    const Bytes& input = fixture("h2v2_rst");
    resetStatus();
    // The size is taken from a memory crop, which equals the file output byte for byte, and sets
    // the limits for the faults below.
    const size_t full = cropToMemory(input, {0, 0, 0, 0}).output.size();
    ASSERT_GT(full, 3000u);
    // The limits lie at the start, just around 1000 bytes, in the middle of the output, and one
    // byte short of all of it.
    for (int64_t after : {int64_t{0}, int64_t{1}, int64_t{999}, int64_t{1000}, int64_t{1001}, int64_t{2500},
                          static_cast<int64_t>(full) - 1}) {
        SCOPED_TRACE("writes short after " + std::to_string(after) + " bytes");
        resetStatus();
        FailureRun run = failToFile(input, {0, 0, 0, 0}, [after] { platform::shortWritesAfter(after); },
                                    [] { platform::shortWritesAfter(-1); });
        EXPECT_EQ(run.result, 0);
        ASSERT_NE(lastError(), nullptr);
        EXPECT_EQ(lastError()->text, "Can't write file\n");
        EXPECT_EQ(lastError()->code, ZERR_EOF_OR_WRITE);
        EXPECT_EQ(run.entries, std::set<std::string>{"out.jpg"});
        EXPECT_EQ(run.previous, kPrevious);
    }
    // The output's last byte fills a buffer whose write fails; nothing is
    // left to write after it, yet the crop must fail.
    {
        // A comment segment brings the output to a multiple of 1000 bytes. The marker adds 2 bytes
        // and length covers the rest, so total - full bytes are added. An output of 5300 bytes
        // would give 5314, rounded up to 6000, a length of 698 and a segment of 700 bytes. The 14
        // spare bytes keep the length from becoming too small.
        const size_t total = (full + 14 + 999) / 1000 * 1000;
        const size_t length = total - full - 2;
        Bytes padded = {0xFF, 0xD8, 0xFF, 0xFE, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
        padded.resize(padded.size() + length - 2, 'c');
        // The input's own SOI is left out, as the new beginning already has one.
        padded.insert(padded.end(), input.begin() + 2, input.end());
        resetStatus();
        // Confirms that the segment was copied and the sum is right; if it were off, the fault
        // below would hit another write than the one meant.
        ASSERT_EQ(cropToMemory(padded, {0, 0, 0, 0}).output.size(), total);
        resetStatus();
        // Room for all but the last 1000 bytes, so only the final full buffer fails.
        FailureRun run = failToFile(padded, {0, 0, 0, 0},
                                    [total] { platform::shortWritesAfter(static_cast<int64_t>(total) - 1000); },
                                    [] { platform::shortWritesAfter(-1); });
        EXPECT_EQ(run.result, 0);
        ASSERT_NE(lastError(), nullptr);
        EXPECT_EQ(lastError()->text, "Can't write file\n");
        EXPECT_EQ(run.previous, kPrevious);
    }
    resetStatus();
    // The counterpart of the failures above: a limit equal to the output's size must not be taken
    // for a short write.
    FailureRun exact = failToFile(input, {0, 0, 0, 0}, [full] { platform::shortWritesAfter(static_cast<int64_t>(full)); },
                                  [] { platform::shortWritesAfter(-1); });
    EXPECT_EQ(exact.result, 1) << "room for exactly the output is enough";
}

TEST(CropFailure, AbortAtEachStatusCall) {
    const Bytes& input = fixture("tall_grey");
    const Margins m{0, 3, 0, 5};
    resetStatus();
    ASSERT_TRUE(cropToMemory(input, m, 0x12345678u).ok);
    // The number of calls a full run makes decides how many aborts are tried, so the loop follows
    // the fixture by itself.
    const int answerable = gAnswerable;
    ASSERT_GE(answerable, 20);
    for (int k = 1; k <= answerable; ++k) {
        SCOPED_TRACE("abort at call " + std::to_string(k));
        resetStatus();
        gAbortAt = k;
        CropResult r = cropToMemory(input, m, 0x12345678u);
        EXPECT_FALSE(r.ok);
        ASSERT_NE(lastError(), nullptr);
        EXPECT_EQ(lastError()->text, "Aborted!\n");
        // The tag's top byte 0x12 comes back in the high byte of the code, together with the error
        // number.
        EXPECT_EQ(lastError()->code, 0x1200 | ZERR_ABORTED);
        EXPECT_EQ(gAnswerable, k) << "nothing is reported after the abort";
    }
    // And to a file: the previous output stays.
    resetStatus();
    // Set in arm, directly before the call. Call 2 is the first progress call, when the output has
    // already been begun, so the unfinished file has to be cleaned up as well.
    FailureRun run = failToFile(input, m, [] { gAbortAt = 2; }, [] {});
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.previous, kPrevious);
    EXPECT_EQ(run.entries, std::set<std::string>{"out.jpg"});
}

TEST(CropFailure, InputsCutShort) {
    for (const char* name : {"h2v2_rst", "grey"}) {
        const Bytes& input = fixture(name);
        std::set<size_t> lengths;
        // About 150 lengths spread evenly over the input, starting with 0. The next loop adds each
        // of the last 24 lengths, where the end of the data and the EOI marker are cut.
        for (size_t n = 0; n < input.size(); n += 1 + input.size() / 150) lengths.insert(n);
        for (size_t n = input.size() > 24 ? input.size() - 24 : 0; n < input.size(); ++n) lengths.insert(n);
        for (size_t n : lengths) {
            SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(n));
            resetStatus();
            // The block still holds the whole image and only the stated size is smaller, so a
            // reader that went past the stated size would succeed and be noticed. The bottom
            // margin leaves the last blocks unneeded, yet a missing end still has to be an error.
            CropResult r = cropToMemory(input, {1, 0, 0, 1}, 0, recordStatus, static_cast<uint32_t>(n));
            EXPECT_FALSE(r.ok);
            EXPECT_FALSE(errorTexts().empty());
        }
        for (size_t n : {size_t{0}, input.size() / 2, input.size() - 1}) {
            SCOPED_TRACE(std::string(name) + " to a file, cut at " + std::to_string(n));
            resetStatus();
            // Here the bytes are really removed, since cropFile passes the vector's full size.
            Bytes cut(input.begin(), input.begin() + static_cast<long>(n));
            FailureRun run = failToFile(cut, {0, 0, 0, 0}, [] {}, [] {});
            EXPECT_EQ(run.result, 0);
            EXPECT_EQ(run.previous, kPrevious);
            EXPECT_EQ(run.entries, std::set<std::string>{"out.jpg"});
        }
    }
}

TEST(CropFailure, StreamsWithoutAnImage) {
    const Bytes& image = fixture("grey");
    // SOI, EOI; and a frame whose EOI comes before any scan.
    Bytes noFrame = {0xFF, 0xD8, 0xFF, 0xD9};
    Bytes noScan;
    // Takes out the scan header and its data and keeps everything else, so the frame and its
    // tables are read normally before EOI arrives.
    for (const Piece& p : splitStream(image)) {
        if (p.marker == 0xDA || p.marker == 0) continue;
        noScan.insert(noScan.end(), p.bytes.begin(), p.bytes.end());
    }
    for (const Bytes* input : {&noFrame, &noScan}) {
        resetStatus();
        EXPECT_FALSE(cropToMemory(*input, {0, 0, 0, 0}).ok);
        ASSERT_NE(lastError(), nullptr);
        EXPECT_EQ(lastError()->text, "File has no image\n");
        EXPECT_EQ(lastError()->code, ZERR_NO_IMAGE);
    }
}

TEST(CropFailure, CorruptEntropyData) {
    // All-ones bits are no code of the usual tables.
    Bytes input = fixture("h2v1");
    std::vector<Piece> pieces = splitStream(input);
    size_t offset = 0;
    // Adds up the pieces before the data, which gives the position of its first byte. The ten
    // bytes added below leave the beginning of the data intact.
    for (const Piece& p : pieces) {
        if (p.marker == 0) break;
        offset += p.bytes.size();
    }
    // splitStream drops no bytes before the scan in a libjpeg stream.
    size_t at = offset + 10;
    while (at < input.size() && input[at - 1] == 0xFF) ++at;  // not inside a stuffed pair
    // Keeps the overwritten stretch away from the end of the stream, so that the failure comes
    // from the bits and not from a damaged EOI.
    ASSERT_LT(at + 40, input.size());
    // Ten stuffed 0xFF bytes give 80 ones in a row. Even if the first of them finish a code or
    // serve as value bits, enough remain to pass 16, the longest code a table can hold. The zeros
    // keep the pairs from being read as markers, which would give a different error.
    for (size_t i = 0; i < 20; i += 2) {
        input[at + i] = 0xFF;
        input[at + 1 + i] = 0x00;
    }
    resetStatus();
    EXPECT_FALSE(cropToMemory(input, {0, 0, 0, 0}).ok);
    ASSERT_NE(lastError(), nullptr);
    EXPECT_EQ(lastError()->text, "Corrupt Huffman data\n");
    EXPECT_EQ(lastError()->code, ZERR_CORRUPT_HUFFMAN);
}

}  // namespace
