/*
 * Checks how the function map hands out generated scanline functions from one shared code area: a
 * key is generated once and found again, functions lie back to back, and a nearly full area yields
 * null. The tests that look up functions rewind the area first and build their own map, because
 * the area outlives a test and the map's pointers lead into it. The rest covers the statistics
 * text and the key hash.
 */
#include <gtest/gtest.h>

#include <string>

#include "moltra/GS/Renderers/SW/GSDrawScanline.h"
#include "moltra/GS/Renderers/SW/GSFunctionMap.h"
#include "moltra/GS/Renderers/SW/GSJitCodeArea.h"
#include "moltra/GS/Renderers/SW/GSScanlineTypes.h"

namespace {

using ScanlineMap = isa_native::GSDrawScanline::ScanlineMap;

constexpr size_t kAreaBytes = 64 * 1024 * 1024;

// A key that samples mip levels.
uint64_t mipMapped(uint64_t raw) {
    return GSScanlineKey{raw}
        .set(GSScanlineField::Fwrite, 1)
        .set(GSScanlineField::Tfx, 0)
        .set(GSScanlineField::Mmin, 1)
        .raw;
}

TEST(GSFunctionMap, GeneratesAKeyOnce) {
    GSJitCodeArea::Reset();
    ScanlineMap map("GSDrawScanline");
    uint8_t* start = GSJitCodeArea::WritePtr(0);
    const auto first = map.Lookup(mipMapped(0x1234));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(first), start);
    const uint64_t used = GSJitCodeArea::UsedBytes();
    EXPECT_GT(used, 12u) << "a generated function, not a jump";
    EXPECT_EQ(map.Lookup(mipMapped(0x1234)), first);
    EXPECT_EQ(GSJitCodeArea::UsedBytes(), used);
    EXPECT_EQ(map.EntryCount(), 1u);
    // The next function follows the first without a gap.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(map.Lookup(mipMapped(0x5678))), start + used);
}

TEST(GSFunctionMap, FullAreaGivesNullUntilClearedAndRewound) {
    GSJitCodeArea::Reset();
    ScanlineMap map("GSDrawScanline");
    uint8_t* start = GSJitCodeArea::WritePtr(0);
    const auto old = map.Lookup(mipMapped(1));
    ASSERT_EQ(reinterpret_cast<uint8_t*>(old), start);
    // Commit moves the write position without generating anything, so the area looks nearly full
    // at once.
    GSJitCodeArea::Commit(kAreaBytes - GSJitCodeArea::UsedBytes() - 8191);  // 8191 bytes left
    const uint64_t used = GSJitCodeArea::UsedBytes();

    EXPECT_EQ(map.Lookup(mipMapped(2)), nullptr);
    EXPECT_EQ(GSJitCodeArea::UsedBytes(), used);

    // Both steps are needed. Reset lets new code overwrite the old, and without Clear the lookup
    // of key 1 below would return its old pointer, which by then is the start of key 2's function.
    map.Clear();
    GSJitCodeArea::Reset();
    EXPECT_EQ(reinterpret_cast<uint8_t*>(map.Lookup(mipMapped(2))), start);
    const uint64_t firstBytes = GSJitCodeArea::UsedBytes();
    const auto again = map.Lookup(mipMapped(1));
    EXPECT_EQ(reinterpret_cast<uint8_t*>(again), start + firstBytes) << "not the stale pointer";
}

TEST(GSFunctionMap, StatisticsOfUncountedEntriesAreTheHeaderOnly) {
    GSJitCodeArea::Reset();
    ScanlineMap map("GSDrawScanline");
    map.Lookup(1);
    map.Lookup(2);
    testing::internal::CaptureStdout();
    isa_native::GSDrawScanline::DumpDrawStats(map);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "GS stats\n"
              "       key       | frames | prims |       runtime       |          pixels\n"
              "                 |        |  #/f  |   pct   ms/f  ns/px |    #/f   #/prim overdraw\n");
}

TEST(GSFunctionMap, KeyHashIsFnv1aOfTheKeyBytes) {
    EXPECT_EQ(GSKeyHash{}(0), 0xA8C7F832281A39C5ull);  // eight zero bytes
    // The two keys hold the same byte values in a different order, so a hash that ignored byte
    // positions would make them equal.
    EXPECT_NE(GSKeyHash{}(1), GSKeyHash{}(uint64_t{1} << 56));
}

}  // namespace
