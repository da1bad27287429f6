// The guest heap: granules, alignment, first fit, free with merge, realloc in place and moved,
// calloc overflow, configuration fallbacks and the callback stack area.

#include "runtime/core/GuestHeap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

using Blocks = std::vector<GuestHeapBlock>;
using testing::ElementsAre;
using testing::HasSubstr;

// The heap keeps its block list apart from guest memory, so allocate and free need no RDRAM. Only
// the calls that copy or clear bytes are given the rdram buffer. used() and free() build the
// expected list entries.
struct GuestHeapTest : testing::Test {
    GuestHeap heap;
    std::vector<uint8_t> rdram = std::vector<uint8_t>(GuestHeap::kRdramSize);

    void SetUp() override { heap.resetToDefaults(); }
    GuestHeapBlock used(uint32_t a, uint32_t n) { return {a, n, false}; }
    GuestHeapBlock free(uint32_t a, uint32_t n) { return {a, n, true}; }
};

// Sizes are rounded up to 16 bytes: 1 takes 0x10 and 17 takes 0x20. Rounding 0xFFFFFFF1 up would
// pass 32 bits and wrap to 0, so it has to be refused with address 0 and not served as a tiny
// block. The cursor ends just past the last used block.
TEST_F(GuestHeapTest, AllocatesWholeGranulesFirstFitAfterLazyConfiguration) {
    EXPECT_FALSE(heap.configured());
    EXPECT_EQ(heap.start(), 0x100000u);  // the configured base before anything is configured
    EXPECT_EQ(heap.allocate(0, 16), 0u);
    EXPECT_EQ(heap.allocate(1, 0), 0x100000u);
    EXPECT_TRUE(heap.configured());
    EXPECT_EQ(heap.allocate(17, 16), 0x100010u);
    EXPECT_EQ(heap.allocate(0xFFFFFFF1, 16), 0u);
    EXPECT_THAT(heap.blocks(),
                ElementsAre(used(0x100000, 0x10), used(0x100010, 0x20), free(0x100030, 0x1E00000 - 0x30)));
    EXPECT_EQ(heap.arenaCursor(), 0x100030u);
}

// The arena starts at 0x100010 and the next multiple of 64 is 0x100040. The 0x30 bytes before it
// stay in the list as a free block, and the two later requests are served from that gap.
TEST_F(GuestHeapTest, AlignmentLeavesAFreeGapAndOddAlignmentsCountAs16) {
    heap.configure(0x100010, 0x1F00000);
    EXPECT_EQ(heap.allocate(0x10, 64), 0x100040u);
    EXPECT_EQ(heap.blocks()[0], free(0x100010, 0x30));
    EXPECT_EQ(heap.allocate(0x10, 24), 0x100010u);  // 24 is no power of two: the gap serves
    EXPECT_EQ(heap.allocate(0x10, 8), 0x100020u);   // below 16
}

TEST_F(GuestHeapTest, FreeMergesNeighboursAndIgnoresUnknownAndRepeatedFrees) {
    heap.configure(0x100000, 0x100100);
    const uint32_t a = heap.allocate(0x40, 16), b = heap.allocate(0x40, 16), c = heap.allocate(0x40, 16);
    // b is freed before a, so freeing a has to merge forward into b: 0x40 + 0x40 = 0x80. The used
    // block c keeps the result apart from the free tail.
    heap.free(b);
    heap.free(a);
    EXPECT_THAT(heap.blocks(), ElementsAre(free(0x100000, 0x80), used(c, 0x40), free(0x1000C0, 0x40)));
    const Blocks before = heap.blocks();
    heap.free(a);
    heap.free(0x100010);  // inside a block, not its start
    heap.free(0);
    EXPECT_EQ(heap.blocks(), before);
    // c has free blocks on both sides, so one free joins all three: 0x80 + 0x40 + 0x40 = 0x100,
    // the whole arena.
    heap.free(c | 0x20000000);  // an uncached alias frees the same block
    EXPECT_THAT(heap.blocks(), ElementsAre(free(0x100000, 0x100)));
}

TEST_F(GuestHeapTest, ReallocShrinksAndGrowsInPlace) {
    heap.configure(0x100000, 0x1F00000);
    const uint32_t a = heap.allocate(0x100, 16);
    EXPECT_EQ(heap.reallocate(a, 0x20, rdram.data()), a);
    EXPECT_EQ(heap.blocks()[0], used(a, 0x20));
    EXPECT_EQ(heap.blocks()[1].address, a + 0x20);  // the freed 0xE0 bytes merged with the rest
    EXPECT_TRUE(heap.blocks()[1].free);
    // The free neighbour directly follows the block, so growing only moves the boundary between
    // them; the address, and with it the guest's pointer, stays the same.
    EXPECT_EQ(heap.reallocate(a, 0x200, rdram.data()), a);  // grows into the free neighbour
    EXPECT_EQ(heap.blocks()[0], used(a, 0x200));
    EXPECT_EQ(heap.arenaCursor(), a + 0x200);
}

TEST_F(GuestHeapTest, ReallocMovesPastAUsedNeighbourCopyingOnlyTheOldSize) {
    heap.configure(0x100000, 0x1F00000);
    const uint32_t a = heap.allocate(0x20, 16);
    // Takes the space right after a, so growing in place is impossible and the block has to move.
    const uint32_t fence = heap.allocate(0x10, 16);
    // The pattern runs past a's 0x20 bytes. A copy of the new size instead of the old would carry
    // the non-zero bytes 0x21 and up into the moved block, where the second loop expects zeros.
    for (uint32_t i = 0; i < 0x40; ++i) rdram[a + i] = static_cast<uint8_t>(i + 1);
    const uint32_t moved = heap.reallocate(a, 0x40, rdram.data());
    ASSERT_NE(moved, a);
    EXPECT_GT(moved, fence);
    for (uint32_t i = 0; i < 0x20; ++i) ASSERT_EQ(rdram[moved + i], i + 1);
    for (uint32_t i = 0x20; i < 0x40; ++i) ASSERT_EQ(rdram[moved + i], 0) << i;  // beyond the old size
    EXPECT_EQ(heap.blocks()[0], free(a, 0x20));
}

TEST_F(GuestHeapTest, ReallocEdgeForms) {
    heap.configure(0x100000, 0x100040);
    EXPECT_EQ(heap.reallocate(0, 0x10, rdram.data()), 0x100000u);  // address 0: malloc
    EXPECT_EQ(heap.reallocate(0x100000, 0, rdram.data()), 0u);     // size 0: free
    EXPECT_TRUE(heap.blocks()[0].free);
    EXPECT_EQ(heap.reallocate(0x123450, 0x10, rdram.data()), 0u);  // not a block
    // Two blocks of 0x20 fill the 0x40-byte arena, so the request can neither grow in place nor
    // move. The 0 means failure only: the guest still owns a, and the list is unchanged.
    const uint32_t a = heap.allocate(0x20, 16);
    heap.allocate(0x20, 16);
    const Blocks before = heap.blocks();
    EXPECT_EQ(heap.reallocate(a, 0x40, rdram.data()), 0u);  // no room anywhere: the old block stays
    EXPECT_EQ(heap.blocks(), before);
}

TEST_F(GuestHeapTest, CallocZeroesAndRefusesOverflow) {
    heap.configure(0x100000, 0x1F00000);
    // The area is made non-zero first, so cleared bytes can be told from untouched ones. 3 * 0x10
    // = 0x30 bytes must become 0 and the byte right after them must keep 0xAA.
    std::fill(rdram.begin() + 0x100000, rdram.begin() + 0x100100, 0xAA);
    // 0x10000 * 0x10000 is 2^32, which is 0 in 32 bits, so the product has to be checked before it
    // is used as a size.
    EXPECT_EQ(heap.allocateZeroed(0x10000, 0x10000, rdram.data()), 0u);
    EXPECT_EQ(heap.allocateZeroed(0, 4, rdram.data()), 0u);
    EXPECT_EQ(heap.allocateZeroed(4, 0, rdram.data()), 0u);
    const uint32_t a = heap.allocateZeroed(3, 0x10, rdram.data());
    EXPECT_EQ(a, 0x100000u);
    for (uint32_t i = 0; i < 0x30; ++i) ASSERT_EQ(rdram[a + i], 0);
    EXPECT_EQ(rdram[a + 0x30], 0xAA);
}

TEST_F(GuestHeapTest, ConfigurationFallsBackToTheConfiguredBase) {
    struct Case {
        const char* why;
        uint32_t base, limit;
        uint32_t start, end;
    };
    // For the kseg0 base the segment bits are dropped, 0x80200004 to 0x200004, and the rest is
    // rounded up to 0x200010. A limit past 0x1F00000 is cut to it. Where no room would be left
    // between base and limit, both fall back to the defaults.
    const Case cases[] = {
        {"zero base and limit", 0, 0, 0x100000, 0x1F00000},
        {"base above the ceiling clamps, then falls back", 0x1F80000, 0x1F80000, 0x100000, 0x1F00000},
        {"kseg0 base, unaligned", 0x80200004, 0x300000, 0x200010, 0x300000},
        {"limit past the ceiling", 0x200000, 0x1F00001, 0x200000, 0x1F00000},
        {"limit below the base", 0x400000, 0x300000, 0x100000, 0x1F00000},
    };
    // The same heap is configured again each time, so each call must also replace the previous
    // arena and its block list completely.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        heap.configure(c.base, c.limit);
        EXPECT_THAT(heap.blocks(), ElementsAre(free(c.start, c.end - c.start)));
        EXPECT_EQ(heap.arenaStart(), c.start);
        EXPECT_EQ(heap.arenaCursor(), c.start);
        EXPECT_EQ(heap.arenaLimit(), c.end);
        EXPECT_EQ(heap.start(), c.start);
    }
}

TEST_F(GuestHeapTest, TheImagePresetsOnlyAnUnconfiguredHeap) {
    heap.presetFromImage(0x181110);
    EXPECT_EQ(heap.configuredBase(), 0x181110u);
    EXPECT_EQ(heap.start(), 0x181110u);
    EXPECT_EQ(heap.allocate(0x10, 16), 0x181110u);  // lazy configuration starts at the preset base
    // The heap is configured by now, so a new image end no longer moves the arena; it only counts
    // for the callback stack area. That area starts at 0x1F00000 or at the image end if that is
    // higher, which is why 0x200000 leaves it at 0x1F00000.
    heap.presetFromImage(0x200000);
    EXPECT_EQ(heap.arenaStart(), 0x181110u);
    EXPECT_EQ(heap.asyncStackAreaStart(), 0x1F00000u);
    heap.presetFromImage(0x2000000);
    EXPECT_EQ(heap.asyncStackAreaStart(), 0x2000000u);  // an empty area
    EXPECT_EQ(heap.asyncStackAreaEnd(), 0x2000000u);
}

}  // namespace
