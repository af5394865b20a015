// Whole decodes: every layout and scale against libjpeg as a peer, the status
// calls of every phase, the option word, and the failure paths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/context.h"
#include "test_support.h"

using namespace zurozuv;  // the library's internal names, which these tests reach

using test::Bytes;

namespace {

// A packed 8-bit bitmap: a 40-byte header, 256 palette entries of 4 bytes, then the pixels from
// offset 40 + 1024 = 1064. Rows are stored bottom up.
struct Bitmap {
    int32_t width = 0, height = 0;
    uint16_t bitCount = 0;
    uint32_t sizeImage = 0, clrUsed = 0;
    std::vector<uint8_t> block;
    uint8_t index(int x, int yFromTop) const {
        // Rows are padded to 4 bytes. A width of 203 gives (1624 + 31) / 32 = 51 words, so a
        // stride of 204.
        uint32_t stride = ((static_cast<uint32_t>(width) * 8 + 31) / 32) * 4;
        return block[1064 + static_cast<uint32_t>(height - 1 - yFromTop) * stride + static_cast<uint32_t>(x)];
    }
    // Blue, green, red of the palette entry of a pixel.
    const uint8_t* colour(int x, int yFromTop) const { return &block[40 + 4 * index(x, yFromTop)]; }
};

// Copies the block and picks the fields out at their BITMAPINFOHEADER offsets. The handle stays
// with the caller, who must still free it.
Bitmap readBitmap(ZHANDLE h) {
    Bitmap b;
    b.block = test::fromGlobal(h);
    std::memcpy(&b.width, &b.block[4], 4);
    std::memcpy(&b.height, &b.block[8], 4);
    std::memcpy(&b.bitCount, &b.block[14], 2);
    std::memcpy(&b.sizeImage, &b.block[20], 4);
    std::memcpy(&b.clrUsed, &b.block[32], 4);
    return b;
}

// The handle is kept after its block has been freed, so it serves just to tell success (non-zero)
// from failure. On failure the bitmap stays empty.
struct Decoded {
    ZHANDLE handle = 0;
    Bitmap bitmap;
};

Decoded decodeBytes(const std::vector<uint8_t>& bytes, uint16_t options) {
    ZHANDLE h = test::toGlobal(bytes);
    // Each decode starts with a fresh status log. A caller that wants to compare the calls of two
    // decodes must copy the first list before starting the second.
    test::resetStatus();
    Decoded d;
    ZHANDLE bmp = ZAT_DECODEMEM(h, static_cast<uint32_t>(bytes.size()), options, 0, test::recordStatus);
    GlobalFree(h);
    if (bmp != 0) {
        d.bitmap = readBitmap(bmp);
        // GlobalFree returns 0 on success, so this also checks that the decoder returned a valid
        // handle.
        EXPECT_EQ(GlobalFree(bmp), 0);
        d.handle = bmp;
    }
    return d;
}

// h and v are the luma sampling factors. mode is the layout's part of the code expected in the
// first status call.
struct Layout {
    const char* name;
    int components, h, v;
    uint16_t mode;
};
const Layout kLayouts[] = {{"4:2:0", 3, 2, 2, 2}, {"4:2:2", 3, 2, 1, 1}, {"4:4:4", 3, 1, 1, 3}, {"grey", 1, 1, 1, 0}};

// A fixture of the layout at the size.
test::FixtureSpec specOf(const Layout& l, int width, int height) {
    // Fields not set here, such as smooth and restartInterval, keep the fixture's defaults until a
    // test changes them.
    test::FixtureSpec spec;
    spec.components = l.components;
    spec.hLuma = l.h;
    spec.vLuma = l.v;
    spec.width = width;
    spec.height = height;
    return spec;
}

// options is the option bit that asks for a scale of 1 / 2^shift.
struct Scale {
    uint16_t options;
    int shift;
};
const Scale kScales[] = {{0, 0}, {0x01, 1}, {0x40, 2}, {0x80, 3}};

// Grey levels against the peer (the level is half the intensity): the
// largest and the mean difference.
void expectGreyClose(const Bitmap& b, const test::PeerImage& p, int worstAllowed, double meanAllowed) {
    int worst = 0;
    double sum = 0;
    long n = 0;
    // The two decoders may round a scaled size differently by a pixel, so just the area common to
    // both is compared.
    for (int y = 0; y < std::min(b.height, p.height); ++y)
        for (int x = 0; x < std::min(b.width, p.width); ++x) {
            // Twice an index is always even, so an odd peer value differs by at least 1 even in a
            // perfect decode: index 100 against 201 gives 1.
            int d = std::abs(2 * b.index(x, y) - p.pixels[static_cast<size_t>(y) * p.width + x]);
            worst = std::max(worst, d);
            sum += d;
            ++n;
        }
    EXPECT_LE(worst, worstAllowed);
    EXPECT_LE(sum / static_cast<double>(n), meanAllowed);
}

// Peak signal-to-noise ratio in decibels over the three channels of the common area; higher means
// closer. A mean squared error of about 82 gives 29 dB, and about 163 gives 26 dB.
double colourPsnr(const Bitmap& b, const test::PeerImage& p) {
    double sum = 0;
    long n = 0;
    for (int y = 0; y < std::min(b.height, p.height); ++y)
        for (int x = 0; x < std::min(b.width, p.width); ++x) {
            const uint8_t* c = b.colour(x, y);
            const uint8_t* q = &p.pixels[(static_cast<size_t>(y) * p.width + x) * 3];
            for (int k = 0; k < 3; ++k) {
                // The palette holds blue first and the peer red first, so the channel index is
                // reversed on one side.
                double d = static_cast<double>(c[2 - k]) - q[k];
                sum += d * d;
                ++n;
            }
        }
    return 10 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(n)));
}

// A scaled size is rounded down and then raised by one, unless the rounded size already equals
// that of the padded blocks. At half size, 203 pixels in 26 blocks give 101, which is not 104, so
// 102; 64 pixels in 8 blocks give 32 and stay 32. The extra pixel is added even when the division
// leaves no remainder.
int expectedSize(int size, int blocks, int shift) {
    if (shift == 0) return size;
    int a = size >> shift;
    return a != ((blocks * 8) >> shift) ? a + 1 : a;
}

TEST(Decode, EveryLayoutAndScaleAgainstThePeer) {
    for (const Layout& l : kLayouts) {
        // The first size, 64 x 48, fills whole MCUs in every layout. The second, 203 x 77, ends
        // inside a block in both directions and so tests the rounding and the row padding.
        for (int size : {0, 1}) {
            test::FixtureSpec spec = specOf(l, size ? 203 : 64, size ? 77 : 48);
            spec.smooth = true;
            auto bytes = test::makeJpeg(spec);
            for (const Scale& s : kScales) {
                SCOPED_TRACE(std::string(l.name) + " " + std::to_string(spec.width) + " shift " + std::to_string(s.shift));
                Decoded d = decodeBytes(bytes, s.options);
                ASSERT_NE(d.handle, 0u) << (test::messages().empty() ? "" : test::messages()[0]);
                int bw = (spec.width + 7) / 8, bh = (spec.height + 7) / 8;
                // With a luma factor of 2 an MCU spans two luma blocks, so an odd block count goes
                // up to the next even one.
                if (l.h == 2) bw = (bw + 1) & ~1;
                if (l.v == 2) bh = (bh + 1) & ~1;
                EXPECT_EQ(d.bitmap.width, expectedSize(spec.width, bw, s.shift));
                EXPECT_EQ(d.bitmap.height, expectedSize(spec.height, bh, s.shift));
                EXPECT_EQ(d.bitmap.bitCount, 8);
                EXPECT_EQ(d.bitmap.clrUsed, 256u);
                uint32_t stride = ((static_cast<uint32_t>(d.bitmap.width) * 8 + 31) / 32) * 4;
                EXPECT_EQ(d.bitmap.sizeImage, stride * static_cast<uint32_t>(d.bitmap.height));
                EXPECT_EQ(d.bitmap.block.size(), 1064 + d.bitmap.sizeImage);
                // The peer gets the scale as a denominator, 1, 2, 4 or 8, and decodes to grey when
                // the source has one component.
                test::PeerImage peer = test::peerDecode(bytes, 1 << s.shift, l.components == 1);
                if (l.components == 1) {
                    // The peer scales by averaging; ours drops frequencies.
                    expectGreyClose(d.bitmap, peer, s.shift == 0 ? 6 : 8, s.shift == 0 ? 1.5 : 3.0);
                } else {
                    double psnr = colourPsnr(d.bitmap, peer);
                    EXPECT_GT(psnr, s.shift == 0 ? 29.0 : 26.0);
                }
                // decodeBytes has freed the input and the result by now, so a block still live is
                // one the decoder did not release.
                EXPECT_EQ(platform::liveGlobalBlocks(), 0u);
                EXPECT_EQ(platform::liveLocalBlocks(), 0u);
            }
        }
    }
}

TEST(Decode, StatusCallsOfEveryPhase) {
    test::FixtureSpec spec;
    spec.width = 40;
    spec.height = 200;
    auto bytes = test::makeJpeg(spec);
    ZHANDLE h = test::toGlobal(bytes);
    test::resetStatus();
    // The top byte of the fourth argument comes back as the high byte of the later codes:
    // 0x0A000000 gives 0x0A00, with the phase number 0, 1 or 2 in the low byte.
    ZHANDLE bmp = ZAT_DECODEMEM(h, static_cast<uint32_t>(bytes.size()), 0, 0x0A000000u, test::recordStatus);
    ASSERT_NE(bmp, 0u);
    GlobalFree(bmp);
    GlobalFree(h);
    // The first call packs the picture size into one value, width in the upper 16 bits and height
    // in the lower. The values of the later calls rise within each phase, and the comparison
    // covers their order and number as well.
    std::vector<test::StatusCall> expected = {
        {0, 2, 40u << 16 | 200u, ""},
        {1, 0x0A00 | 0, 32, ""}, {1, 0x0A00 | 0, 64, ""}, {1, 0x0A00 | 0, 96, ""},
        {1, 0x0A00 | 1, 0, ""},
        {1, 0x0A00 | 2, 0, ""}, {1, 0x0A00 | 2, 32, ""}, {1, 0x0A00 | 2, 64, ""}, {1, 0x0A00 | 2, 96, ""},
    };
    EXPECT_EQ(test::statusLog().calls, expected);
}

TEST(Decode, AbortAtEveryStatusCall) {
    test::FixtureSpec spec;
    spec.width = 40;
    spec.height = 200;
    auto bytes = test::makeJpeg(spec);
    // The same fixture makes 1 + 3 + 1 + 4 = 9 status calls in the test above, so n stops the
    // decode at each of them in turn. If the number of calls changes, this bound must change with
    // it.
    for (size_t n = 1; n <= 9; ++n) {
        SCOPED_TRACE(n);
        ZHANDLE h = test::toGlobal(bytes);
        test::resetStatus(n);
        EXPECT_EQ(ZAT_DECODEMEM(h, static_cast<uint32_t>(bytes.size()), 0, 0, test::recordStatus), 0);
        GlobalFree(h);
        const auto& calls = test::statusLog().calls;
        // After the refused call just one more may follow, the abort message; no further progress
        // is reported.
        ASSERT_EQ(calls.size(), n + 1);
        EXPECT_EQ(calls.back(), (test::StatusCall{2, 10, 0, "Aborted!\n"}));
        EXPECT_EQ(platform::liveGlobalBlocks(), 0u);
        EXPECT_EQ(platform::liveLocalBlocks(), 0u);
    }
}

TEST(Decode, OptionWord) {
    test::FixtureSpec spec;
    spec.width = 1101;
    spec.height = 40;
    auto wide = test::makeJpeg(spec);
    spec.width = 1100;
    spec.height = 900;
    auto limit = test::makeJpeg(spec);
    EXPECT_EQ(decodeBytes(limit, 0x02).bitmap.width, 1100) << "1100 x 900 keeps full size";
    // 1101 is one pixel over the width that keeps full size. Half of it rounds down to 550, and as
    // the 138 blocks would give 552, the result is 551.
    EXPECT_EQ(decodeBytes(wide, 0x02).bitmap.width, 551);
    EXPECT_EQ(decodeBytes(wide, 0x03).bitmap.width, 551) << "automatic size wins over half";
    // Both size bits are set. A quarter gives 275 + 1 = 276, where an eighth would give 138.
    EXPECT_EQ(decodeBytes(wide, 0xC0).bitmap.width, 276) << "quarter wins over eighth";
    auto small = test::makeJpeg({});
    // The bits 0x08, 0x10 and 0x20 must leave the whole bitmap unchanged, header and palette
    // included.
    EXPECT_EQ(decodeBytes(small, 0x38).bitmap.block, decodeBytes(small, 0).bitmap.block);
}

TEST(Decode, LumaOnlyGivesTheGreyPictureOfTheLuma) {
    for (const Layout& l : kLayouts) {
        test::FixtureSpec spec = specOf(l, 61, 35);
        spec.smooth = true;
        auto bytes = test::makeJpeg(spec);
        for (const Scale& s : kScales) {
            SCOPED_TRACE(std::string(l.name) + " shift " + std::to_string(s.shift));
            Decoded d = decodeBytes(bytes, static_cast<uint16_t>(s.options | 0x04));
            ASSERT_NE(d.handle, 0u);
            // The scale adds 8, 16 or 32 to the layout's mode, so 4:2:0 at a quarter gives 2 | 16
            // = 18. This reads the log before the grey case below decodes again and resets it.
            EXPECT_EQ(test::statusLog().calls.at(0).code, l.mode | (s.shift ? 4 << s.shift : 0));
            // Grey palette: entry i is 2i mod 256.
            for (int i = 0; i < 256; ++i) EXPECT_EQ(d.bitmap.block[40 + 4 * i], static_cast<uint8_t>(2 * i));
            test::PeerImage peer = test::peerDecode(bytes, 1 << s.shift, true);
            expectGreyClose(d.bitmap, peer, s.shift == 0 ? 6 : 8, s.shift == 0 ? 1.5 : 3.0);
            // A grey source has nothing but luma, so the luma-only bit must not change a byte of
            // the result.
            if (l.components == 1) {
                EXPECT_EQ(d.bitmap.block, decodeBytes(bytes, s.options).bitmap.block);
            }
        }
    }
}

TEST(Decode, CorpusAtEveryOptionFastAndSlowAlike) {
    if (test::sharedDir().empty()) GTEST_SKIP() << "shared corpus absent";
    const char* files[] = {"testorig.jpg", "testimgint.jpg", "hopper.jpg", "hopper_gray.jpg", "flower.jpg", "flower2.jpg",
                           "jpeg_ff00_header.jpg", "exif-200dpcm.jpg", "photoshop-200dpi.jpg", "pil_sample_rgb.jpg",
                           "rgb.jpg", "iptc.jpg", "junk_jpeg_header.jpg", "app13.jpg"};
    for (const char* file : files) {
        auto bytes = test::readFile(test::corpusFile(file));
        for (uint16_t options : {0x00, 0x01, 0x02, 0x40, 0x80, 0x04}) {
            SCOPED_TRACE(std::string(file) + " options " + std::to_string(options));
            Decoded fast = decodeBytes(bytes, options);
            ASSERT_NE(fast.handle, 0u) << (test::messages().empty() ? "" : test::messages()[0]);
            // A copy, not a reference, since the second decode clears the log that these calls
            // come from.
            auto calls = test::statusLog().calls;
            threadStatics().slowEntropy = true;
            Decoded slow = decodeBytes(bytes, options);
            // The switch belongs to the thread and outlives the decode, so it is put back before
            // any check can leave the test early.
            threadStatics().slowEntropy = false;
            EXPECT_EQ(fast.bitmap.block, slow.bitmap.block);
            EXPECT_EQ(calls, test::statusLog().calls);
        }
    }
}

TEST(Decode, CutInputsFailCleanlyFastAndSlowAlike) {
    std::vector<std::vector<uint8_t>> inputs;
    for (const Layout& l : kLayouts) {
        test::FixtureSpec spec = specOf(l, 45, 37);
        spec.restartInterval = l.components == 3 ? 2 : 0;
        inputs.push_back(test::makeJpeg(spec));
    }
    for (const auto& bytes : inputs) {
        // The step grows with the length: every cut up to 16 bytes is tried, and around 160 bytes
        // every eleventh. This covers the headers densely while keeping the number of decodes
        // small.
        for (size_t cut = 0; cut < bytes.size(); cut += 1 + cut / 16) {
            SCOPED_TRACE(cut);
            std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<long>(cut));
            for (uint16_t options : {0x00, 0x80}) {
                Decoded fast = decodeBytes(part, options);
                auto calls = test::statusLog().calls;
                threadStatics().slowEntropy = true;
                Decoded slow = decodeBytes(part, options);
                threadStatics().slowEntropy = false;
                EXPECT_EQ(fast.handle == 0, slow.handle == 0);
                EXPECT_EQ(calls, test::statusLog().calls);
                // With more than the last two bytes missing, coded data or headers are lost and
                // the decode must fail with a message. When just the end marker is cut, either
                // outcome passes as long as both readers agree.
                if (cut + 2 < bytes.size()) {
                    EXPECT_EQ(fast.handle, 0u);
                    ASSERT_FALSE(test::messages().empty());
                }
                EXPECT_EQ(platform::liveGlobalBlocks(), 0u);
                EXPECT_EQ(platform::liveLocalBlocks(), 0u);
            }
        }
    }
}

// Changed bytes in the coded data: the fast paths (two AC codes decoded at
// once, and at 1/4 and 1/8 size several stepped over at once) must refuse a
// run past the end of a block, or meet a marker, exactly where the
// byte-by-byte reader does.
TEST(Decode, ChangedBytesFastAndSlowAlike) {
    for (const Layout& l : kLayouts) {
        test::FixtureSpec spec = specOf(l, 61, 43);
        spec.restartInterval = l.components == 3 ? 3 : 0;
        const auto bytes = test::makeJpeg(spec);
        // The coded data starts after the scan header.
        size_t start = 0;
        for (size_t i = 0; i + 1 < bytes.size(); ++i) {
            // The two bytes after the marker hold the header length, high byte first, and count
            // themselves. For three components the length is 12, so the coded data starts 14 bytes
            // after the 0xFF.
            if (bytes[i] == 0xFF && bytes[i + 1] == 0xDA) start = i + 2 + (size_t{bytes[i + 2]} << 8 | bytes[i + 3]);
        }
        ASSERT_NE(start, 0u);
        // The sweep stops short of the last two bytes, which hold the end marker.
        for (size_t at = start; at + 2 < bytes.size(); at += 9 * test::kSweepStride) {
            // The first mask flips the lowest bit, the second flips four bits spread over the
            // byte.
            for (const uint8_t change : {0x01, 0x5A}) {
                SCOPED_TRACE(std::string(l.name) + " byte " + std::to_string(at) + " ^ " + std::to_string(change));
                auto changed = bytes;
                changed[at] ^= change;
                for (uint16_t options : {0x00, 0x01, 0x40, 0x80}) {
                    Decoded fast = decodeBytes(changed, options);
                    auto calls = test::statusLog().calls;
                    threadStatics().slowEntropy = true;
                    Decoded slow = decodeBytes(changed, options);
                    threadStatics().slowEntropy = false;
                    // A changed stream may still decode or may be refused; the test asks for the
                    // same outcome from both readers. When both refuse, the two bitmaps are empty
                    // and compare equal.
                    ASSERT_EQ(fast.handle == 0, slow.handle == 0);
                    ASSERT_EQ(calls, test::statusLog().calls);
                    ASSERT_EQ(fast.bitmap.block, slow.bitmap.block);
                }
            }
        }
    }
}

TEST(Decode, EveryAllocationFailureIsClean) {
    for (const Layout& l : kLayouts) {
        test::FixtureSpec spec = specOf(l, 70, 140);
        auto bytes = test::makeJpeg(spec);
        // The loop has no fixed bound. It fails the first allocation, then the second and so on,
        // until a decode finishes without reaching the nth, so it follows any change in the number
        // of allocations.
        for (uint32_t n = 1;; ++n) {
            SCOPED_TRACE(std::string(l.name) + " allocation " + std::to_string(n));
            ZHANDLE h = test::toGlobal(bytes);
            test::resetStatus();
            // The count restarts after the input block has been made, so n = 1 is the first
            // allocation of the decode itself.
            platform::resetAllocationCount();
            platform::failAllocationAt(n);
            ZHANDLE bmp = ZAT_DECODEMEM(h, static_cast<uint32_t>(bytes.size()), 0, 0, test::recordStatus);
            // Whether the nth allocation took place is noted before the failure is switched off
            // and the input freed.
            bool reached = platform::allocationCount() >= n;
            platform::failAllocationAt(0);
            GlobalFree(h);
            // The decode needed fewer than n allocations, so nothing failed and it must succeed.
            // That ends the sweep for this layout.
            if (!reached) {
                EXPECT_NE(bmp, 0u);
                GlobalFree(bmp);
                break;
            }
            EXPECT_EQ(bmp, 0u);
            if (n > 1) {
                // Only the context itself fails silently.
                auto m = test::messages();
                ASSERT_FALSE(m.empty());
                EXPECT_EQ(m.front(), "Out of memory\n");
            }
            // Whichever allocation failed, those made before it must have been released; the input
            // was freed above.
            EXPECT_EQ(platform::liveGlobalBlocks(), 0u);
            EXPECT_EQ(platform::liveLocalBlocks(), 0u);
        }
    }
}

}  // namespace
