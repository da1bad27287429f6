// Writes into VU1 micro memory and the recompiler's change hook.

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "tests/ext/mqvu/shim/MqvuTestSupport.h"

using namespace mqvu_test;

namespace {

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

// Writes known bytes into VU1 micro memory and compares the memory and the (offset, length) pairs
// given to the clear-range hook. The sources count up and wrap at 256, and the hook's calls gather
// in hookLog(). The write tests do not initialise the layer: changed bytes are reported even so,
// while a clear is reported only after init().
std::vector<uint8_t> pattern(size_t size, uint8_t first) {
    std::vector<uint8_t> bytes(size);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

TEST_F(MqvuLayerTest, MicroWriteWrapsAtSixteenKibibytes) {
    uint8_t* const micro = mqvuVu1MicroMem();
    const std::vector<uint8_t> src = pattern(16, 1);
    for (const uint32_t offset : {0x3FF8u, 0x7FF8u}) {  // the offset is taken modulo 16 KiB
        SCOPED_TRACE(offset);
        // Without this the second offset would write bytes that are already there, and nothing
        // would be reported.
        std::fill(micro, micro + kMqvuVu1MemorySize, 0);
        hookLog().clearRanges.clear();
        mqvuWriteVu1Micro(offset, src.data(), 16);
        EXPECT_TRUE(std::equal(src.begin(), src.begin() + 8, micro + 0x3FF8));
        EXPECT_TRUE(std::equal(src.begin() + 8, src.end(), micro));
        EXPECT_EQ(micro[8], 0);
        // From 0x3FF8 eight bytes fit before the end; the other eight go to 0 and are reported
        // separately.
        EXPECT_EQ(hookLog().clearRanges, (Ranges{{0x3FF8, 8}, {0, 8}}));
    }
}

TEST_F(MqvuLayerTest, MicroWriteTakesAtMostSixteenKibibytes) {
    const std::vector<uint8_t> src = pattern(0x5000, 7);
    mqvuWriteVu1Micro(0x100, src.data(), 0x5000);
    const uint8_t* const micro = mqvuVu1MicroMem();
    // 0x4000 - 0x100 = 0x3F00 bytes fit, 0x100 wrap, and the source beyond 0x4000 is ignored.
    EXPECT_TRUE(std::equal(src.begin(), src.begin() + 0x3F00, micro + 0x100));
    EXPECT_TRUE(std::equal(src.begin() + 0x3F00, src.begin() + 0x4000, micro));
    EXPECT_EQ(hookLog().clearRanges, (Ranges{{0x100, 0x3F00}, {0, 0x100}}));
}

TEST_F(MqvuLayerTest, UnchangedMicroBytesDoNotTellTheRecompiler) {
    const std::vector<uint8_t> src = pattern(0x4000, 3);
    mqvuWriteVu1Micro(0, src.data(), 0x4000);
    hookLog().clearRanges.clear();
    mqvuWriteVu1Micro(0, src.data(), 0x4000);
    // A wrapping write whose pieces are both equal, then one whose second piece differs.
    uint8_t wrap[16];
    std::copy(src.begin() + 0x3FF8, src.end(), wrap);
    std::copy(src.begin(), src.begin() + 8, wrap + 8);
    mqvuWriteVu1Micro(0x3FF8, wrap, 16);
    EXPECT_TRUE(hookLog().clearRanges.empty());
    wrap[12] ^= 0xFF;
    mqvuWriteVu1Micro(0x3FF8, wrap, 16);
    // One differing byte reports its whole piece, and the equal first piece stays unreported.
    EXPECT_EQ(hookLog().clearRanges, (Ranges{{0, 8}}));
    EXPECT_EQ(mqvuVu1MicroMem()[4], wrap[12]);
}

TEST_F(MqvuLayerTest, MicroClearTellsTheRecompilerOnlyWhenInitialised) {
    mqvuClearVu1Micro(0x4010, 0x4000);
    EXPECT_TRUE(hookLog().clearRanges.empty());
    init();
    mqvuClearVu1Micro(0x4010, 0x4000);
    // Only the offset is reduced modulo 16 KiB; the length is passed on whole.
    EXPECT_EQ(hookLog().clearRanges, (Ranges{{0x10, 0x4000}}));
}

}  // namespace
