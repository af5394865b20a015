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

// A host's placement takes the large result bitmaps only, keeps a placed block's
// room through shrinking and regrowing (new bytes still read as zeros), gets
// it back when the block outgrows it (the contents move to the heap) or is
// freed, and places nothing once it is withdrawn.
TEST(GlobalBlocks, PlacedBlocksKeepTheirRoomUntilTheyOutgrowItOrAreFreed) {
    struct Host {
        std::vector<std::vector<uint8_t>> rooms;
        std::vector<void*> released;
    } host;
    platform::BlockPlacement placement{
        [](void* owner, uint32_t size, bool) -> void* {
            auto& h = *static_cast<Host*>(owner);
            h.rooms.emplace_back(size, 0);
            return h.rooms.back().data();
        },
        [](void* owner, void* data, uint32_t size) {
            auto& h = *static_cast<Host*>(owner);
            h.released.push_back(data);
            EXPECT_EQ(size, 8192u);
        },
        &host, 4096};
    host.rooms.reserve(4);
    platform::setBlockPlacement(&placement);
    constexpr uint16_t kResult = ZGMEM_MOVEABLE | kGmemResultBitmap;
    ZHANDLE small = GlobalAlloc(kResult, 4095);
    ZHANDLE other = GlobalAlloc(ZGMEM_MOVEABLE, 8192);
    ZHANDLE placed = GlobalAlloc(kResult, 8192);
    ZHANDLE freed = GlobalAlloc(kResult, 8192);
    platform::setBlockPlacement(nullptr);
    ZHANDLE later = GlobalAlloc(kResult, 8192);
    ASSERT_NE(small, 0u);
    ASSERT_NE(other, 0u);
    ASSERT_NE(placed, 0u);
    ASSERT_NE(freed, 0u);
    ASSERT_NE(later, 0u);
    ASSERT_EQ(host.rooms.size(), 2u);
    for (ZHANDLE h : {small, other, later}) {
        EXPECT_NE(GlobalLock(h), host.rooms[0].data());
        EXPECT_NE(GlobalLock(h), host.rooms[1].data());
        GlobalUnlock(h);
        GlobalUnlock(h);
    }

    auto* data = static_cast<uint8_t*>(GlobalLock(placed));
    ASSERT_EQ(data, host.rooms[0].data());
    for (uint32_t i = 0; i < 8192; ++i) data[i] = patternAt(i);
    GlobalUnlock(placed);
    ASSERT_EQ(GlobalReAlloc(placed, 100, 0), placed);
    ASSERT_EQ(GlobalReAlloc(placed, 8192, 0), placed);
    data = static_cast<uint8_t*>(GlobalLock(placed));
    EXPECT_EQ(data, host.rooms[0].data());
    for (uint32_t i = 0; i < 8192; ++i) ASSERT_EQ(data[i], i < 100 ? patternAt(i) : 0) << "byte " << i;
    GlobalUnlock(placed);
    EXPECT_TRUE(host.released.empty());

    ASSERT_EQ(GlobalReAlloc(placed, 8193, 0), placed);
    ASSERT_EQ(host.released.size(), 1u);
    EXPECT_EQ(host.released[0], host.rooms[0].data());
    data = static_cast<uint8_t*>(GlobalLock(placed));
    for (uint32_t i = 0; i < 8193; ++i) ASSERT_EQ(data[i], i < 100 ? patternAt(i) : 0) << "byte " << i;
    GlobalUnlock(placed);

    EXPECT_EQ(GlobalFree(freed), 0u);
    ASSERT_EQ(host.released.size(), 2u);
    EXPECT_EQ(host.released[1], host.rooms[1].data());
    for (ZHANDLE h : {small, other, placed, later}) EXPECT_EQ(GlobalFree(h), 0u);
    EXPECT_EQ(host.released.size(), 2u);
}

// A result bitmap asked for written through is placed so only by a placement
// with a write, which then gets every writeThrough (cut at the block's end);
// any other block takes them as copies into its memory.
TEST(GlobalBlocks, WritesThroughGoToThePlacementOnlyForBlocksPlacedSo) {
    struct Host {
        std::vector<uint8_t> room = std::vector<uint8_t>(8192, 0);
        std::vector<uint8_t> plainRoom = std::vector<uint8_t>(8192, 0);
        std::vector<bool> told;
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> writes;
    } host;
    platform::BlockPlacement placement{
        [](void* owner, uint32_t, bool writtenThrough) -> void* {
            auto& h = *static_cast<Host*>(owner);
            h.told.push_back(writtenThrough);
            return h.told.size() == 1 ? h.room.data() : h.told.size() == 3 ? h.plainRoom.data() : nullptr;
        },
        [](void*, void*, uint32_t) {}, &host, 4096,
        [](void* owner, void*, uint32_t offset, const void* bytes, uint32_t count) {
            const auto* b = static_cast<const uint8_t*>(bytes);
            static_cast<Host*>(owner)->writes.emplace_back(offset, std::vector<uint8_t>(b, b + count));
        }};
    const std::vector<uint8_t> bytes{1, 2, 3, 4};
    platform::setBlockPlacement(&placement);
    ZHANDLE through = GlobalAlloc(ZGMEM_MOVEABLE | kGmemResultBitmap | kGmemWrittenThrough, 8192);
    ZHANDLE heap = GlobalAlloc(ZGMEM_MOVEABLE | kGmemResultBitmap | kGmemWrittenThrough, 8192);
    platform::BlockPlacement withoutWrite = placement;
    withoutWrite.write = nullptr;
    platform::setBlockPlacement(&withoutWrite);
    ZHANDLE placedPlain = GlobalAlloc(ZGMEM_MOVEABLE | kGmemResultBitmap | kGmemWrittenThrough, 8192);
    platform::setBlockPlacement(nullptr);
    ASSERT_NE(through, 0u);
    ASSERT_NE(heap, 0u);
    ASSERT_NE(placedPlain, 0u);
    EXPECT_EQ(host.told, (std::vector<bool>{true, true, false}));
    EXPECT_TRUE(platform::writtenThrough(through));
    EXPECT_FALSE(platform::writtenThrough(heap));  // the placement gave no room
    EXPECT_FALSE(platform::writtenThrough(placedPlain));

    platform::writeThrough(through, 100, bytes.data(), 4);
    platform::writeThrough(through, 8190, bytes.data(), 4);
    ASSERT_EQ(host.writes.size(), 2u);
    EXPECT_EQ(host.writes[0], (std::pair<uint32_t, std::vector<uint8_t>>{100, bytes}));
    EXPECT_EQ(host.writes[1], (std::pair<uint32_t, std::vector<uint8_t>>{8190, {1, 2}}));
    EXPECT_EQ(host.room[100], 0);
    for (ZHANDLE h : {heap, placedPlain}) {
        platform::writeThrough(h, 8190, bytes.data(), 4);
        const auto* data = static_cast<const uint8_t*>(GlobalLock(h));
        EXPECT_EQ(data[8190], 1);
        EXPECT_EQ(data[8191], 2);
        GlobalUnlock(h);
    }
    EXPECT_EQ(GlobalLock(placedPlain), host.plainRoom.data());
    GlobalUnlock(placedPlain);
    EXPECT_EQ(host.writes.size(), 2u);
    for (ZHANDLE h : {through, heap, placedPlain}) EXPECT_EQ(GlobalFree(h), 0u);
}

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
