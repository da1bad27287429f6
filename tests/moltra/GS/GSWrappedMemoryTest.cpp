/*
 * Checks that one block of memory is mapped four times in a row, so that a write through one view
 * shows in the others, and that freeing it removes the mapping. Only one block may be live, so the
 * first test frees its block before asking for another.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "moltra/GS/GSGlobals.h"

namespace {

constexpr size_t kSize = 4 << 20;

bool mappedByName() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("gs-local-memory") != std::string::npos) return true;
    return false;
}

TEST(GSWrappedMemory, FourViewsShowOneBlock) {
    // volatile forces a real load for each check; otherwise the compiler may assume that different
    // offsets never alias.
    auto* base = static_cast<volatile uint8_t*>(GSAllocateWrappedMemory(kSize, 4));
    ASSERT_NE(base, nullptr);
    base[0] = 0x5A;
    base[kSize - 1] = 0x77;
    for (size_t view = 1; view < 4; ++view) {
        EXPECT_EQ(base[view * kSize], 0x5A) << "view " << view;
        EXPECT_EQ(base[view * kSize + kSize - 1], 0x77) << "view " << view;
    }
    base[3 * kSize + 12345] = 0x3C;  // a write through the last view lands in the first
    EXPECT_EQ(base[12345], 0x3C);
    EXPECT_TRUE(mappedByName());
    GSFreeWrappedMemory(const_cast<uint8_t*>(base), kSize, 4);
    EXPECT_FALSE(mappedByName());

    // Released cleanly: a new block can be made, and starts zeroed.
    auto* again = static_cast<uint8_t*>(GSAllocateWrappedMemory(kSize, 4));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again[0], 0);
    GSFreeWrappedMemory(again, kSize, 4);
}

TEST(GSWrappedMemoryDeathTest, OnlyOneBlockMayExist) {
    // The statement runs in a child process, so its unfreed block never reaches the other test.
    EXPECT_DEATH(
        {
            GSAllocateWrappedMemory(kSize, 4);
            GSAllocateWrappedMemory(kSize, 4);
        },
        "Has no file mapping");
}

}  // namespace
