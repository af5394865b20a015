// Input that never ends, or is gigabytes of zeros: the search for the first
// marker reads a bounded amount and then ends as the input would end there,
// while a few bytes of junk before the image are still skipped.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "stream/stream.h"
#include "test_support.h"

namespace {

const std::vector<std::string> kNotAJpeg = {"Unexpected EOF\n", "File doesn't look like a JPEG\n"};

// The decode's and the info call's verdict on a file.
void expectRefused(const std::string& path) {
    SCOPED_TRACE(path);
    test::resetStatus();
    EXPECT_EQ(ZAT_DECODE(path.c_str(), 0, 0, test::recordStatus), 0);
    EXPECT_EQ(test::messages(), kNotAJpeg);
    ASSERT_FALSE(test::statusLog().calls.empty());
    EXPECT_EQ(test::statusLog().calls.back().code & 0xFF, ZERR_NOT_JPEG);
    uint16_t w = 0, h = 0, m = 0;
    EXPECT_EQ(ZAT_INFO(path.c_str(), &w, &h, &m), -1);
}

}  // namespace

TEST(EndlessInput, ADeviceOfZerosAndAHugeSparseFileAreRefusedSoon) {
    if (std::filesystem::exists("/dev/zero")) expectRefused("/dev/zero");
    // 20 GB of zeros that take no room on the disk.
    const std::string path = test::tempPath("zeros.jpg");
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    const bool sized = ::ftruncate(fd, off_t{20} << 30) == 0;
    ::close(fd);
    if (sized) expectRefused(path);
    std::remove(path.c_str());
}

// Junk before SOI is skipped only within the bound, in a file and in memory
// alike; the search counts stuffed zeros and fill bytes as it reads them.
TEST(EndlessInput, JunkBeforeTheImageIsSkippedWithinTheBound) {
    const auto image = test::makeJpeg({.width = 32, .height = 16, .components = 1});
    ZHANDLE hPlain = test::toGlobal(image);
    const auto plain = test::fromGlobal(ZAT_DECODEMEM(hPlain, static_cast<uint32_t>(image.size()), 0, 0, nullptr));
    GlobalFree(hPlain);
    struct Case {
        uint32_t junk;
        uint8_t fill;
        bool accepted;
    };
    const Case cases[] = {
        {3, 0x00, true},
        {kFirstMarkerBound - 3, 0x00, true},  // the marker's last byte is not the bound's
        {kFirstMarkerBound - 3, 0xFF, true},  // FF FF ... FF D8: fill bytes
        {kFirstMarkerBound, 0x00, false},
        {kFirstMarkerBound + 4096, 0x00, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.junk << " bytes of " << int{c.fill});
        std::vector<uint8_t> bytes(c.junk, c.fill);
        // Stuffed zeros in the junk are no markers.
        if (c.fill == 0 && c.junk > 100) bytes[50] = 0xFF;
        bytes.insert(bytes.end(), image.begin(), image.end());
        const std::string path = test::tempPath("junk.jpg");
        test::writeFile(path, bytes);
        ZHANDLE in = test::toGlobal(bytes);
        for (int fromFile = 0; fromFile < 2; ++fromFile) {
            test::resetStatus();
            const ZHANDLE out = fromFile ? ZAT_DECODE(path.c_str(), 0, 0, test::recordStatus)
                                         : ZAT_DECODEMEM(in, static_cast<uint32_t>(bytes.size()), 0, 0, test::recordStatus);
            if (c.accepted) {
                ASSERT_NE(out, 0) << (test::messages().empty() ? "" : test::messages()[0]);
                EXPECT_EQ(test::fromGlobal(out), plain);
                GlobalFree(out);
            } else {
                EXPECT_EQ(out, 0);
                EXPECT_EQ(test::messages(), kNotAJpeg);
            }
        }
        GlobalFree(in);
        std::remove(path.c_str());
    }
}
