// The header-only C++ interface, built as a user's program is: against the
// shared library and the public headers alone. Its results are checked
// against the C calls it wraps.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <span>
#include <system_error>
#include <type_traits>
#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zurozuv.hpp"

namespace {

// The string form goes to the C calls and to readFile, the path form to zurozuv::Input. kSample is
// built from kSampleName, so it must stay below it. Later tests count on this picture being 320 x
// 240 with H2V2 sampling.
const std::string kSampleName = std::string(ZUROZUV_SOURCE_DIR) + "/samples/sample.jpg";
const std::filesystem::path kSample = kSampleName;

// A file that can't be opened gives an empty vector rather than an error, as the iterators of a
// failed stream compare equal to the end at once.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Only makes a name; creating and removing the file is left to the test. The process id keeps test
// processes that run at the same time out of each other's files.
std::string tempPath(const std::string& name) {
    return (std::filesystem::temp_directory_path() / ("zurozuv_cpp_" + std::to_string(::getpid()) + "_" + name))
        .string();
}

// Copies the first size bytes while the block is locked, so the result stays good after the caller
// frees h. The lock is not checked: h must be a live block of at least size bytes.
std::vector<uint8_t> bytesOf(ZHANDLE h, uint32_t size) {
    const auto* p = static_cast<const uint8_t*>(GlobalLock(h));
    std::vector<uint8_t> bytes(p, p + size);
    GlobalUnlock(h);
    return bytes;
}

// The handle a new block gets: the lowest free one, so it moves up when a
// block is left behind.
ZHANDLE nextHandle() {
    // The probe block is freed at once, so asking changes nothing. Tests ask before and after
    // their work, and equal answers mean that the blocks made in between were given back.
    ZHANDLE h = GlobalAlloc(ZGMEM_MOVEABLE, 1);
    GlobalFree(h);
    return h;
}

// One status call in a form that can be compared between two runs. An error's value is a pointer
// to text, which says nothing once the call is over, so the text is copied to message and value is
// set to 0.
struct Recorded {
    uint16_t kind, code;
    uintptr_t value;
    std::string message;
    bool operator==(const Recorded&) const = default;
};

// The C callback gets no context argument, so its log is found through this pointer. It must be
// set before each C call that uses recordC, and calls on several threads would mix their reports
// in it.
std::vector<Recorded>* cLog = nullptr;
// Returning 0 lets the C call go on.
uint16_t recordC(uint16_t kind, uint16_t code, uintptr_t value) {
    cLog->push_back({kind, code, kind == ZSTATUS_ERROR ? 0 : value,
                     kind == ZSTATUS_ERROR ? reinterpret_cast<const char*>(value) : ""});
    return 0;
}

// Fills a Recorded by the same rules as recordC, so that logs from both interfaces can be compared
// with ==. The callable keeps a reference: log must outlive each call it is passed to.
auto recorder(std::vector<Recorded>& log) {
    return [&log](const zurozuv::Status& s) {
        log.push_back({s.kind, s.code, s.kind == ZSTATUS_ERROR ? 0 : s.value,
                       s.kind == ZSTATUS_ERROR ? s.message() : ""});
    };
}

struct ScaleCase {
    zurozuv::Scale scale;
    bool luma;
    const char* name;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in its reports, in
// place of the raw bytes of the struct.
void PrintTo(const ScaleCase& c, std::ostream* os) { *os << c.name; }

class CppDecode : public ::testing::TestWithParam<ScaleCase> {};

// Same bytes and same status calls as the C call, from a file and from memory.
TEST_P(CppDecode, GivesTheCCallsBitmapAndStatusCalls) {
    // One options object serves both sides: bits() gives the C call its flag word, and the C++
    // call takes the object itself, so the two can't drift apart.
    const zurozuv::DecodeOptions options{GetParam().scale, GetParam().luma};
    std::vector<Recorded> expectedLog;
    cLog = &expectedLog;
    ZHANDLE h = ZAT_DECODE(kSampleName.c_str(), options.bits(), 0, recordC);
    ASSERT_NE(h, 0);
    const std::vector<uint8_t> expected = bytesOf(h, GlobalSize(h));
    GlobalFree(h);

    // Taken after the C call's block is freed, so the check at the end sees only what the C++
    // calls leave behind.
    const ZHANDLE before = nextHandle();
    const std::vector<uint8_t> file = readFile(kSampleName);
    for (const zurozuv::Input& input : {zurozuv::Input(kSample), zurozuv::Input(file)}) {
        std::vector<Recorded> log;
        zurozuv::Image image = zurozuv::decode(input, options, recorder(log));
        EXPECT_EQ(log, expectedLog);
        ASSERT_EQ(std::vector<uint8_t>(image.dib().begin(), image.dib().end()), expected);

        int32_t width = 0, height = 0;
        // Width and height are read straight from the header, at bytes 4 and 8, so the accessors
        // are checked against the C bytes and not against themselves. memcpy avoids a misaligned
        // or wrongly typed read.
        std::memcpy(&width, expected.data() + 4, 4);
        std::memcpy(&height, expected.data() + 8, 4);
        EXPECT_EQ(image.width(), width);
        EXPECT_EQ(image.height(), height);
        EXPECT_EQ(image.stride() % 4, 0u);
        // The palette starts right after the 40-byte header.
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(image.palette().data()), image.dib().data() + 40);
        // Rows from the top: the first is the bitmap's last.
        EXPECT_EQ(image.row(0).data(), image.pixels().data() + static_cast<uint32_t>(height - 1) * image.stride());
        // At full size, with 240 rows of 320 bytes, row(0) starts at 239 * 320 = 76480 and
        // row(239) at 0.
        EXPECT_EQ(image.row(height - 1).data(), image.pixels().data());
        // A row ends at the picture's width; the padding up to stride() is left out.
        EXPECT_EQ(image.row(0).size(), static_cast<size_t>(width));
    }
    EXPECT_EQ(nextHandle(), before);
}

INSTANTIATE_TEST_SUITE_P(Options, CppDecode,
                         ::testing::Values(ScaleCase{zurozuv::Scale::full, false, "full"},
                                           ScaleCase{zurozuv::Scale::half, false, "half"},
                                           ScaleCase{zurozuv::Scale::quarter, false, "quarter"},
                                           ScaleCase{zurozuv::Scale::eighth, false, "eighth"},
                                           ScaleCase{zurozuv::Scale::automatic, false, "automatic"},
                                           ScaleCase{zurozuv::Scale::full, true, "luma"}),
                         [](const ::testing::TestParamInfo<ScaleCase>& p) { return std::string(p.param.name); });

TEST(CppApi, ErrorsCarryTheCodeTheMessageAndTheSystemsReason) {
    const ZHANDLE before = nextHandle();
    const std::filesystem::path missing = tempPath("missing.jpg");
    const std::filesystem::path folder = tempPath("folder.jpg");
    std::filesystem::create_directory(folder);
    const std::vector<uint8_t> notJpeg = {0xFF, 0xD9, 0, 0, 0, 0, 0, 0};  // a first marker other than SOI
    std::vector<uint8_t> progressive = readFile(kSampleName);
    // Turns the first baseline frame marker, FF C0, into the progressive one, FF C2. Testing i + 1
    // < size() rather than i < size() - 1 keeps an empty file from wrapping round to a huge bound.
    for (size_t i = 0; i + 1 < progressive.size(); ++i)
        if (progressive[i] == 0xFF && progressive[i + 1] == 0xC0) {
            progressive[i + 1] = 0xC2;
            break;
        }
    // what is the full text of what(), and reason only the system's part of it, empty when the
    // file was read but its contents were refused.
    struct Case {
        zurozuv::Input input;
        uint16_t code;
        std::string what;
        std::string reason;
        bool baselineOnly = false;  // progressive frames are decoded unless refused so
    };
    // The system's texts differ between platforms, so they are asked for here and not written out.
    const std::string noFile = std::make_error_code(std::errc::no_such_file_or_directory).message();
    const std::string isFolder = std::make_error_code(std::errc::is_a_directory).message();
    for (const Case& c : {Case{missing, ZERR_OPEN, "File " + missing.string() + " can't be opened: " + noFile, noFile},
                          Case{folder, ZERR_OPEN, "File " + folder.string() + " can't be opened: " + isFolder, isFolder},
                          Case{notJpeg, ZERR_NOT_JPEG, "File doesn't look like a JPEG", ""},
                          Case{progressive, ZERR_MARKER, "Marker c2 shouldn't be here!", "", true}}) {
        SCOPED_TRACE(c.what);
        // info, which has no messages of its own, tells the same as decode.
        for (int call = 0; call < 3; ++call) {
            try {
                // Each pass makes one of the three calls. All of them must throw, or ADD_FAILURE
                // is reached.
                if (call == 0) (void)zurozuv::decode(c.input, {.baselineOnly = c.baselineOnly});
                if (call == 1) (void)zurozuv::crop(c.input, {.baselineOnly = c.baselineOnly});
                if (call == 2) (void)zurozuv::info(c.input, c.baselineOnly);
                ADD_FAILURE() << "no exception";
            } catch (const zurozuv::Error& e) {
                EXPECT_EQ(e.code(), c.code);
                EXPECT_EQ(std::string(e.what()), c.what);
                EXPECT_EQ(e.reason(), c.reason);
                EXPECT_EQ(e.message().find('\n'), std::string::npos);
            }
        }
    }
    // A crop into a folder that is not there names the file and the reason.
    const std::filesystem::path nowhere = std::filesystem::path(tempPath("no-such-folder")) / "out.jpg";
    // For an output file the message holds neither path nor reason; what() joins the three as
    // message, path, reason. For an input file, as in the cases above, the path stands inside the
    // message.
    try {
        zurozuv::crop(kSample, {}, nowhere);
        ADD_FAILURE() << "no exception";
    } catch (const zurozuv::Error& e) {
        EXPECT_EQ(e.code(), ZERR_OPEN);
        EXPECT_EQ(e.message(), "File can't be opened");
        EXPECT_EQ(e.path(), nowhere.string());
        EXPECT_EQ(std::string(e.what()), "File can't be opened: " + nowhere.string() + ": " + noFile);
    }
    std::filesystem::remove(folder);
    EXPECT_EQ(nextHandle(), before);
}

// What a status callable may return, and how paths and bytes are told apart,
// is settled at compile time (tests/cpp_compile_test.sh shows the messages).
auto returnsVoid = [](const zurozuv::Status&) {};
auto returnsBool = [](const zurozuv::Status&) { return true; };
// An int is refused although it converts to bool, because the two conventions clash: recordC
// returns 0 to go on, while false from a C++ callable aborts.
auto returnsInt = [](const zurozuv::Status&) { return 0; };
auto returnsPointer = [](const zurozuv::Status&) { return static_cast<const char*>(nullptr); };
static_assert(zurozuv::StatusFunction<decltype(returnsVoid)>);
static_assert(zurozuv::StatusFunction<decltype(returnsBool)>);
static_assert(!zurozuv::StatusFunction<decltype(returnsInt)>);
static_assert(!zurozuv::StatusFunction<decltype(returnsPointer)>);
static_assert(std::is_convertible_v<std::filesystem::path, zurozuv::Input>);
static_assert(std::is_convertible_v<const char*, zurozuv::Input>);
static_assert(std::is_convertible_v<std::vector<uint8_t>, zurozuv::Input>);
static_assert(std::is_convertible_v<zurozuv::Memory, zurozuv::Input>);
static_assert(!std::is_convertible_v<std::string_view, zurozuv::Memory>, "bytes are said to be bytes");

// JPEG bytes held in a string are an image once they are said to be one.
TEST(CppApi, BytesInAStringAreAnImageThroughMemory) {
    const std::vector<uint8_t> file = readFile(kSampleName);
    const std::string bytes(file.begin(), file.end());
    EXPECT_EQ(zurozuv::info(zurozuv::Memory(bytes)).width, 320);
    const zurozuv::Image image = zurozuv::decode(zurozuv::Memory(bytes), {zurozuv::Scale::eighth});
    const zurozuv::Image same = zurozuv::decode(std::span<const uint8_t>(file), {zurozuv::Scale::eighth});
    EXPECT_TRUE(std::ranges::equal(image.dib(), same.dib()));
}

// The checked row: every index outside 0 .. height() - 1 throws.
TEST(CppApi, RowAtChecksTheIndex) {
    const zurozuv::Image image = zurozuv::decode(kSample, {zurozuv::Scale::eighth});
    EXPECT_EQ(image.rowAt(0).data(), image.row(0).data());
    EXPECT_EQ(image.rowAt(image.height() - 1).data(), image.row(image.height() - 1).data());
    // At an eighth the picture has 240 / 8 = 30 rows, so 29 is the last good index and 30 the
    // first bad one. The extreme values would show an index check that overflows.
    for (int32_t y : {-1, image.height(), INT32_MAX, INT32_MIN}) EXPECT_THROW((void)image.rowAt(y), std::out_of_range);
}

TEST(CppApi, StatusCallableAbortsOrThrows) {
    const ZHANDLE before = nextHandle();
    // false at the header: "Aborted!" and no bitmap.
    try {
        (void)zurozuv::decode(kSample, {}, [](const zurozuv::Status& s) { return s.kind != ZSTATUS_HEADER; });
        ADD_FAILURE() << "no exception";
    } catch (const zurozuv::Error& e) {
        EXPECT_EQ(e.code(), ZERR_ABORTED);
        EXPECT_EQ(std::string(e.what()), "Aborted!");
    }
    // A throw in the middle of the progress reports comes out of the call as
    // it was thrown, through the C library.
    struct Stop : std::runtime_error {
        Stop() : std::runtime_error("stop") {}
    };
    // Counts only progress reports, as && skips the increment for other kinds. A final count of
    // exactly 2 shows that no further progress is reported once the callable has thrown.
    int progress = 0;
    EXPECT_THROW(
        (void)zurozuv::decode(kSample, {},
                              [&](const zurozuv::Status& s) {
                                  if (s.kind == ZSTATUS_PROGRESS && ++progress == 2) throw Stop();
                              }),
        Stop);
    EXPECT_EQ(progress, 2);
    EXPECT_THROW((void)zurozuv::crop(kSample, {1, 1, 1, 1},
                                     [](const zurozuv::Status& s) {
                                         if (s.kind == ZSTATUS_PROGRESS) throw Stop();
                                     }),
                 Stop);
    // The abort and both throws cut a call short, and each must still have freed its blocks.
    EXPECT_EQ(nextHandle(), before);
}

// A callable may call the library again; each call hears only its own reports.
TEST(CppApi, NestedCallsFindTheirOwnCallable) {
    std::vector<Recorded> outer, inner;
    auto record = recorder(outer);
    // The inner decode starts and ends inside one of the outer call's reports. The outer call must
    // then find its own callable again, or its later reports would land in inner.
    zurozuv::Image image = zurozuv::decode(kSample, {}, [&](const zurozuv::Status& s) {
        record(s);
        if (s.kind == ZSTATUS_HEADER) {
            zurozuv::Image small = zurozuv::decode(kSample, {zurozuv::Scale::eighth}, recorder(inner));
            EXPECT_EQ(small.width(), 40);
        }
    });
    std::vector<Recorded> expectedOuter, expectedInner;
    // The expected logs come from two separate C calls, one after the other, since cLog can point
    // to only one log at a time.
    cLog = &expectedOuter;
    GlobalFree(ZAT_DECODE(kSampleName.c_str(), 0, 0, recordC));
    cLog = &expectedInner;
    GlobalFree(ZAT_DECODE(kSampleName.c_str(), ZOPT_EIGHTH, 0, recordC));
    EXPECT_EQ(outer, expectedOuter);
    EXPECT_EQ(inner, expectedInner);
    EXPECT_EQ(image.width(), 320);
}

TEST(CppApi, CallablesOnOtherThreadsStayApart) {
    std::vector<Recorded> expected;
    // The C run is done before any thread starts, because cLog is shared.
    cLog = &expected;
    GlobalFree(ZAT_DECODE(kSampleName.c_str(), ZOPT_HALF, 0, recordC));
    // Sized up front and never resized, so the references held by the threads stay valid, and each
    // thread writes only its own element.
    std::vector<std::vector<Recorded>> logs(4);
    std::vector<std::thread> threads;
    for (auto& log : logs) {
        threads.emplace_back([&log] {
            for (int i = 0; i < 3; ++i) {
                std::vector<Recorded> one;
                (void)zurozuv::decode(kSample, {zurozuv::Scale::half}, recorder(one));
                // The first run is kept and the two later ones are compared with it, so a stray
                // report in any of the three shows up.
                if (i == 0) log = one;
                EXPECT_EQ(one, log);
            }
        });
    }
    // The logs may be read only after every thread has ended.
    for (auto& t : threads) t.join();
    for (const auto& log : logs) EXPECT_EQ(log, expected);
}

TEST(CppApi, InfoFromFileAndMemory) {
    const std::vector<uint8_t> file = readFile(kSampleName);
    for (const zurozuv::Input& input : {zurozuv::Input(kSample), zurozuv::Input(file)}) {
        const zurozuv::ImageInfo info = zurozuv::info(input);
        EXPECT_EQ(info.width, 320);
        EXPECT_EQ(info.height, 240);
        EXPECT_EQ(info.mode, ZMODE_H2V2);
    }
}

TEST(CppApi, CropToMemoryAndFileGiveTheCCallsBytes) {
    const ZHANDLE before = nextHandle();
    const uint16_t rect[4] = {2, 4, 6, 2};
    uint32_t size = 0;
    ZHANDLE h = ZAT_CROP(kSampleName.c_str(), 0, 0, 0, rect, nullptr, &size, nullptr);
    ASSERT_NE(h, 0);
    // The length comes from ZAT_CROP's size output, not from GlobalSize.
    const std::vector<uint8_t> expected = bytesOf(h, size);
    GlobalFree(h);

    const zurozuv::Margins margins{2, 4, 6, 2};
    EXPECT_EQ(zurozuv::crop(kSample, margins), expected);
    EXPECT_EQ(zurozuv::crop(readFile(kSampleName), margins), expected);
    const std::filesystem::path out = tempPath("crop.jpg");
    zurozuv::crop(kSample, margins, out);
    EXPECT_EQ(readFile(out), expected);
    std::filesystem::remove(out);
    // The margins take 8 blocks of 8 pixels off the width: 320 - 64 = 256.
    EXPECT_EQ(zurozuv::info(expected).width, 320 - 8 * 8);
    EXPECT_EQ(nextHandle(), before);
}

// Margins are whole words: 0x0102 is 258 blocks, where ZAT_CROP counts 2.
TEST(CppApi, CropMarginsAreFullWords) {
    // 258 blocks are 2064 pixels, far more than the 320 there are. If only the low byte counted,
    // the margin would be 2 and the crop would succeed.
    try {
        (void)zurozuv::crop(kSample, {0x0102, 0, 0, 0});
        ADD_FAILURE() << "no exception";
    } catch (const zurozuv::Error& e) {
        EXPECT_EQ(e.code(), ZERR_CROP_EMPTY);
        EXPECT_EQ(std::string(e.what()), "Crop leaves no block");
    }
    const std::filesystem::path out = tempPath("never.jpg");
    // The low byte of 0x0100 is 0, so a byte-wide margin would cut nothing and write the file. As
    // 256 blocks it must fail, and leave no output file.
    EXPECT_THROW(zurozuv::crop(kSample, {0, 0x0100, 0, 0}, out), zurozuv::Error);
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(CppApi, BlockOwnsItsHandle) {
    const ZHANDLE before = nextHandle();
    zurozuv::Block a = zurozuv::Block::copyOf(std::vector<uint8_t>{1, 2, 3});
    ASSERT_TRUE(a);
    EXPECT_EQ(a.size(), 3u);
    // Reading a after the move is intended: a moved-from Block is empty and tests false.
    zurozuv::Block b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(bytesOf(b.get(), b.size()), (std::vector<uint8_t>{1, 2, 3}));
    zurozuv::Block c = zurozuv::Block::copyOf(std::vector<uint8_t>{4});
    c = std::move(b);  // frees c's first block
    // release() hands the handle over and leaves c empty, so the test has to free it. GlobalFree
    // returns 0 on success.
    ZHANDLE raw = c.release();
    EXPECT_FALSE(c);
    EXPECT_EQ(GlobalFree(raw), 0);
    EXPECT_EQ(nextHandle(), before);

    zurozuv::Image image = zurozuv::decode(kSample, {zurozuv::Scale::eighth});
    EXPECT_EQ(image.row(0).size(), 40u);
    EXPECT_EQ(image.block().size(), image.dib().size());
    EXPECT_EQ(zurozuv::version(), ZAT_VERSION_NUMBER);
    EXPECT_THROW((void)zurozuv::Image(zurozuv::Block{}), zurozuv::Error);  // an empty block is no bitmap
}

TEST(CppApi, ImagesFreeTheirBlocks) {
    const ZHANDLE before = nextHandle();
    {
        // The inner scope ends before the handle check, so both destructors have run by then. On
        // the way, first is emptied by a move, given a quarter-size image, then overwritten by the
        // eighth-size one. That last step must free the quarter's block, and a width of 40 rather
        // than 80 shows which image was kept.
        zurozuv::Image first = zurozuv::decode(kSample, {zurozuv::Scale::eighth});
        zurozuv::Image second = std::move(first);
        first = zurozuv::decode(kSample, {zurozuv::Scale::quarter});
        first = std::move(second);
        EXPECT_EQ(first.width(), 40);
    }
    EXPECT_EQ(nextHandle(), before);
}

}  // namespace
