// Three-component frames coded as R, G, B: how a file says so (a JFIF
// segment, an Adobe segment's transform, the component ids), the picture at
// every scale against the same picture coded as YCbCr, option 0x04's grey,
// and the same bytes on any number of threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "test_support.h"

namespace {

using Jpeg = std::vector<uint8_t>;

// Where the segment with the marker starts (at its 0xFF), or npos; only the
// segments before the first scan are searched.
size_t findSegment(const Jpeg& j, uint8_t marker) {
    for (size_t i = 2; i + 4 <= j.size() && j[i] == 0xFF && j[i + 1] != 0xDA;) {
        if (j[i + 1] == marker) return i;
        i += 2 + (static_cast<size_t>(j[i + 2]) << 8 | j[i + 3]);
    }
    return std::string::npos;
}

Jpeg withoutSegment(Jpeg j, uint8_t marker) {
    const size_t at = findSegment(j, marker);
    if (at != std::string::npos) {
        const size_t length = 2 + (static_cast<size_t>(j[at + 2]) << 8 | j[at + 3]);
        j.erase(j.begin() + static_cast<ptrdiff_t>(at), j.begin() + static_cast<ptrdiff_t>(at + length));
    }
    return j;
}

Jpeg withJfif(Jpeg j) {
    const uint8_t app0[] = {0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
    j.insert(j.begin() + 2, std::begin(app0), std::end(app0));
    return j;
}

Jpeg withAdobeTransform(Jpeg j, uint8_t transform) {
    const size_t at = findSegment(j, 0xEE);
    if (at == std::string::npos) {
        const uint8_t app14[] = {0xFF, 0xEE, 0, 14, 'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, transform};
        j.insert(j.begin() + 2, std::begin(app14), std::end(app14));
    } else {
        j[at + 4 + 11] = transform;
    }
    return j;
}

// The frame's three component ids, and the scan's that name them.
Jpeg withIds(Jpeg j, uint8_t a, uint8_t b, uint8_t c) {
    const uint8_t ids[3] = {a, b, c};
    const size_t sof = findSegment(j, 0xC0);
    uint8_t old[3];
    for (int k = 0; k < 3; ++k) {
        old[k] = j[sof + 10 + 3 * k];
        j[sof + 10 + 3 * k] = ids[k];
    }
    for (size_t i = sof; i + 1 < j.size(); ++i) {
        if (j[i] != 0xFF || j[i + 1] != 0xDA) continue;
        for (int k = 0; k < 3; ++k) {
            uint8_t& id = j[i + 5 + 2 * k];
            for (int m = 0; m < 3; ++m) {
                if (id == old[m]) {
                    id = ids[m];
                    break;
                }
            }
        }
        break;
    }
    return j;
}

Jpeg decodeBlock(const Jpeg& jpeg, uint16_t options) {
    ZHANDLE in = test::toGlobal(jpeg);
    ZHANDLE out = ZAT_DECODEMEM(in, static_cast<uint32_t>(jpeg.size()), options, 0, nullptr);
    GlobalFree(in);
    if (out == 0) return {};
    Jpeg bytes = test::fromGlobal(out);
    GlobalFree(out);
    return bytes;
}

// PSNR of a decoded 8-bit bitmap against the source picture, averaged over
// each output pixel's square of source pixels.
double psnrAgainstSource(const Jpeg& dib, int sourceWidth, int sourceHeight, int shift) {
    int32_t width, height;
    std::memcpy(&width, &dib[4], 4);
    std::memcpy(&height, &dib[8], 4);
    const uint32_t stride = (static_cast<uint32_t>(width) + 3) & ~3u;
    const int n = 1 << shift;
    double sum = 0;
    long count = 0;
    for (int y = 0; y < height && y * n < sourceHeight; ++y) {
        for (int x = 0; x < width && x * n < sourceWidth; ++x) {
            double mean[3] = {};
            int cells = 0;
            for (int sy = y * n; sy < std::min(sourceHeight, y * n + n); ++sy) {
                for (int sx = x * n; sx < std::min(sourceWidth, x * n + n); ++sx) {
                    uint8_t p[3];
                    test::smoothPixel(sx, sy, 3, p);
                    for (int k = 0; k < 3; ++k) mean[k] += p[k];
                    ++cells;
                }
            }
            const uint8_t index = dib[1064 + static_cast<uint32_t>(height - 1 - y) * stride + static_cast<uint32_t>(x)];
            const uint8_t* bgr = &dib[40 + 4 * index];
            for (int k = 0; k < 3; ++k) {
                const double d = bgr[2 - k] - mean[k] / cells;
                sum += d * d;
                ++count;
            }
        }
    }
    return 10 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(count)));
}

constexpr uint16_t kScaleOptions[] = {0, ZOPT_HALF, ZOPT_QUARTER, ZOPT_EIGHTH};

// Each rule on the same R, G, B data: the file decodes as the RGB picture or
// as the same samples taken for YCbCr, never anything between.
TEST(RgbFrames, EachRuleDecidesTheColourCoding) {
    test::FixtureSpec spec{.width = 75, .height = 45, .smooth = true, .rgb = true};
    for (const auto& [h, v] : {std::pair{1, 1}, std::pair{2, 2}, std::pair{2, 1}}) {
        spec.hLuma = h;
        spec.vLuma = v;
        const Jpeg made = test::makeJpeg(spec);  // Adobe transform 0, ids R, G, B
        ASSERT_NE(findSegment(made, 0xEE), std::string::npos);
        ASSERT_EQ(findSegment(made, 0xE0), std::string::npos);
        const Jpeg plain = withoutSegment(made, 0xEE);
        const Jpeg ycc = withIds(plain, 1, 2, 3);  // neither segment, ids 1, 2, 3: YCbCr
        struct Case {
            const char* name;
            Jpeg jpeg;
            bool rgb;
        };
        const Case cases[] = {
            {"Adobe transform 0, ids R G B", made, true},
            {"ids R G B alone", plain, true},
            {"Adobe transform 0, ids 1 2 3", withIds(made, 1, 2, 3), true},
            {"Adobe transform 1, ids R G B", withAdobeTransform(made, 1), false},
            {"Adobe transform 2, ids R G B", withAdobeTransform(made, 2), false},
            {"JFIF, ids R G B", withJfif(plain), false},
            {"JFIF and Adobe transform 0", withJfif(made), false},
            {"ids B G R alone", withIds(plain, 'B', 'G', 'R'), false},
        };
        for (uint16_t scale : kScaleOptions) {
            for (uint16_t luma : {0u, ZOPT_LUMA_ONLY}) {
                const auto options = static_cast<uint16_t>(scale | luma);
                const Jpeg asRgb = decodeBlock(made, options);
                const Jpeg asYcc = decodeBlock(ycc, options);
                ASSERT_FALSE(asRgb.empty());
                EXPECT_NE(asRgb, asYcc);
                for (const Case& c : cases) {
                    SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(h) + "x" + std::to_string(v) +
                                 ", options " + std::to_string(options));
                    EXPECT_EQ(decodeBlock(c.jpeg, options), c.rgb ? asRgb : asYcc);
                }
            }
        }
    }
}

// The RGB-coded picture is as close to the source as the same picture coded
// as YCbCr 4:4:4, at every scale.
TEST(RgbFrames, AsCloseToTheSourceAsYcbcrAtEveryScale) {
    test::FixtureSpec spec{.width = 203, .height = 117, .hLuma = 1, .vLuma = 1, .quality = 90, .smooth = true};
    const Jpeg ycc = test::makeJpeg(spec);
    spec.rgb = true;
    const Jpeg rgb = test::makeJpeg(spec);
    for (int shift = 0; shift < 4; ++shift) {
        SCOPED_TRACE("shift " + std::to_string(shift));
        const double fromYcc = psnrAgainstSource(decodeBlock(ycc, kScaleOptions[shift]), spec.width, spec.height, shift);
        const double fromRgb = psnrAgainstSource(decodeBlock(rgb, kScaleOptions[shift]), spec.width, spec.height, shift);
        EXPECT_GT(fromYcc, 25.0);
        EXPECT_GT(fromRgb, fromYcc - 1.0);
    }
}

// Option 0x04: the grey picture of all three samples, as a peer makes it
// from the same file (whose weights are those of the header).
TEST(RgbFrames, LumaOptionGivesTheGreyOfTheThreeSamples) {
    test::FixtureSpec spec{.width = 61, .height = 35, .smooth = true, .rgb = true};
    for (const auto& [h, v] : {std::pair{1, 1}, std::pair{2, 2}}) {
        spec.hLuma = h;
        spec.vLuma = v;
        const Jpeg jpeg = test::makeJpeg(spec);
        for (int shift = 0; shift < 4; ++shift) {
            SCOPED_TRACE(std::to_string(h) + "x" + std::to_string(v) + " shift " + std::to_string(shift));
            const Jpeg dib = decodeBlock(jpeg, static_cast<uint16_t>(kScaleOptions[shift] | ZOPT_LUMA_ONLY));
            ASSERT_FALSE(dib.empty());
            EXPECT_EQ(dib[14], 8);
            for (int i = 0; i < 256; ++i) ASSERT_EQ(dib[40 + 4 * i], static_cast<uint8_t>(2 * i));
            const test::PeerImage peer = test::peerDecode(jpeg, 1 << shift, true);
            int32_t width, height;
            std::memcpy(&width, &dib[4], 4);
            std::memcpy(&height, &dib[8], 4);
            const uint32_t stride = (static_cast<uint32_t>(width) + 3) & ~3u;
            double sum = 0;
            int worst = 0;
            long n = 0;
            for (int y = 0; y < std::min<int>(height, peer.height); ++y) {
                for (int x = 0; x < std::min<int>(width, peer.width); ++x) {
                    const int level = dib[1064 + static_cast<uint32_t>(height - 1 - y) * stride + x];
                    const int d = std::abs(2 * level - peer.pixels[static_cast<size_t>(y) * peer.width + x]);
                    worst = std::max(worst, d);
                    sum += d;
                    ++n;
                }
            }
            // At 1/8 size the peer scales subsampled components by 1/16 and
            // interpolates them back, over a picture of 40 pixels.
            EXPECT_LE(worst, shift == 0 ? 6 : shift < 3 ? 10 : 16);
            EXPECT_LE(sum / static_cast<double>(n), shift == 0 ? 1.5 : shift < 3 ? 3.0 : 5.0);
        }
    }
}

// Large enough for the workers: bands, the scan read ahead, and restart
// intervals decoded apart; every thread count gives the one-thread bytes.
TEST(RgbFrames, SameBytesOnEveryThreadCount) {
    const uint32_t threads = ZAT_SETLIMIT(ZLIMIT_THREADS, 0);
    for (int interval : {0, 7}) {
        for (const auto& [h, v] : {std::pair{1, 1}, std::pair{2, 2}}) {
            const Jpeg jpeg = test::makeJpeg({.width = 1300, .height = 1000, .hLuma = h, .vLuma = v,
                                              .restartInterval = interval, .rgb = true});
            for (uint16_t options : {0u, ZOPT_HALF, ZOPT_QUARTER, ZOPT_LUMA_ONLY}) {
                // Under ThreadSanitizer the full size and the grey carry the check.
                if (test::kSweepStride > 1 && (options == ZOPT_HALF || options == ZOPT_QUARTER)) continue;
                SCOPED_TRACE("interval " + std::to_string(interval) + ", options " + std::to_string(options));
                ZAT_SETLIMIT(ZLIMIT_THREADS, 1);
                const Jpeg one = decodeBlock(jpeg, options);
                ASSERT_FALSE(one.empty());
                for (uint32_t n : {2u, 8u}) {
                    ZAT_SETLIMIT(ZLIMIT_THREADS, n);
                    EXPECT_EQ(decodeBlock(jpeg, options), one) << n << " threads";
                }
            }
        }
    }
    ZAT_SETLIMIT(ZLIMIT_THREADS, threads);
}

}  // namespace
