// The host layer's global blocks: a block that grows and shrinks in steps,
// as a crop into memory does, keeps what it held, shows its new bytes as
// zero and reports the size it was given, whatever room lies underneath.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/testing.h"
#include "test_support.h"

namespace {

uint8_t patternAt(uint32_t i) { return static_cast<uint8_t>(i * 7 + 3); }

TEST(GlobalBlocks, GrowingAndShrinkingKeepsContentsAndZeroesNewBytes) {
    ZHANDLE h = GlobalAlloc(ZGMEM_MOVEABLE, 4096);
    ASSERT_NE(h, 0u);
    uint32_t size = 4096;
    uint32_t written = 0;  // bytes from the start that hold the pattern
    auto check = [&](uint32_t expectedSize) {
        ASSERT_EQ(GlobalSize(h), expectedSize);
        const auto* data = static_cast<const uint8_t*>(GlobalLock(h));
        ASSERT_NE(data, nullptr);
        for (uint32_t i = 0; i < expectedSize; ++i) {
            ASSERT_EQ(data[i], i < written ? patternAt(i) : 0) << "byte " << i << " of " << expectedSize;
        }
        GlobalUnlock(h);
    };
    auto fill = [&] {
        auto* data = static_cast<uint8_t*>(GlobalLock(h));
        for (uint32_t i = 0; i < size; ++i) data[i] = patternAt(i);
        GlobalUnlock(h);
        written = size;
    };
    check(4096);
    fill();
    // Steps of 4 KB past the C heap's own large-block limit, a shrink below
    // what was written, then growth again from there.
    for (const uint32_t next : {8192u, 12288u, 65536u, 200000u, 204096u, 400000u, 1000u, 1001u, 300000u, 300000u}) {
        SCOPED_TRACE(next);
        ASSERT_NE(GlobalReAlloc(h, next, ZGMEM_MOVEABLE), 0u);
        if (next < written) written = next;
        size = next;
        check(size);
        if (next == 200000u || next == 1001u) fill();
    }
    GlobalFree(h);
    EXPECT_EQ(platform::liveGlobalBlocks(), 0u);
}

}  // namespace
