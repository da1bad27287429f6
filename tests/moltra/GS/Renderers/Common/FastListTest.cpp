#include <gtest/gtest.h>

#include <vector>

#include "moltra/GS/Renderers/Common/FastList.h"

namespace {

using List = FastList<uint32_t>;

std::vector<uint32_t> forward(const List& list) {
    std::vector<uint32_t> out;
    for (uint16_t i = list.First(); i != List::kEnd; i = list.Next(i)) out.push_back(list.Value(i));
    return out;
}

std::vector<uint32_t> backward(const List& list) {
    std::vector<uint32_t> out;
    for (uint16_t i = list.Last(); i != List::kEnd; i = list.Prev(i)) out.push_back(list.Value(i));
    return out;
}

TEST(FastList, GrowsToTheLargestCapacityWithOrderAndSentinelIntact) {
    List list;
    EXPECT_EQ(list.capacity(), 4);
    EXPECT_EQ(list.First(), List::kEnd);
    EXPECT_EQ(list.Last(), List::kEnd);

    std::vector<uint16_t> capacities{list.capacity()};
    for (uint32_t v = 0; v < List::kMaxCapacity - 1; ++v) {
        if (list.full()) {
            ASSERT_TRUE(list.Grow());
            capacities.push_back(list.capacity());
        }
        const uint16_t index = list.InsertFront(v);
        ASSERT_NE(index, List::kEnd);
    }
    const std::vector<uint16_t> expected{4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65535};
    EXPECT_EQ(capacities, expected);
    EXPECT_EQ(list.size(), 65534);
    EXPECT_TRUE(list.full());

    // Front insertion: newest first; both directions agree and end at the sentinel.
    const std::vector<uint32_t> f = forward(list), b = backward(list);
    ASSERT_EQ(f.size(), 65534u);
    for (uint32_t i = 0; i < f.size(); ++i) ASSERT_EQ(f[i], 65533 - i);
    EXPECT_EQ(std::vector<uint32_t>(b.rbegin(), b.rend()), f);

    // At 65535 nodes a 16-bit index cannot address another one: the list refuses to grow and stays intact.
    EXPECT_FALSE(list.CanGrow());
    EXPECT_FALSE(list.Grow());
    EXPECT_EQ(list.capacity(), 65535);
    EXPECT_EQ(forward(list), f);
}

// Which nodes hold elements, as a scan of the storage sees it.
std::vector<bool> linked(const List& list) {
    std::vector<bool> out;
    for (uint16_t i = 1; i < list.capacity(); ++i) out.push_back(list.IsLinked(i));
    return out;
}

TEST(FastList, ErasedNodesAreReusedAndResetStartsOver) {
    List list;
    EXPECT_EQ(linked(list), (std::vector<bool>{false, false, false}));
    const uint16_t a = list.InsertFront(1);
    const uint16_t b = list.InsertFront(2);
    list.InsertFront(3);
    list.Erase(b);
    EXPECT_EQ(forward(list), (std::vector<uint32_t>{3, 1}));
    EXPECT_EQ(linked(list), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(list.InsertFront(4), b);  // the freed index comes back first
    list.Erase(a);
    EXPECT_EQ(forward(list), (std::vector<uint32_t>{4, 3}));
    EXPECT_EQ(backward(list), (std::vector<uint32_t>{3, 4}));
    EXPECT_EQ(linked(list), (std::vector<bool>{false, true, true}));

    list.Grow();
    EXPECT_EQ(linked(list), (std::vector<bool>{false, true, true, false, false, false, false}));
    list.MoveToFront(list.Last());
    list.Erase(list.First());  // a list of one: its node links only to the head
    EXPECT_EQ(linked(list), (std::vector<bool>{false, true, false, false, false, false, false}));
    list.Reset();
    EXPECT_EQ(list.capacity(), 4);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.First(), List::kEnd);
    EXPECT_EQ(linked(list), (std::vector<bool>{false, false, false}));
}

}  // namespace
