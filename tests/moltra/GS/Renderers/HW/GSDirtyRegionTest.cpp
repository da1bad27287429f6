/*
 * Checks how a dirty rectangle recorded in one GS pixel format is seen from another, how it is
 * aligned and clamped, and how the channel masks of several regions combine. The rectangle cases
 * sit in a table: a loop builds a DirtyRegionList from a case's regions, runs its query and
 * compares the result. The fixture has to create a GSLocalMemory before any of this, because the
 * conversions depend on a table it fills.
 */
#include <gtest/gtest.h>

#include <vector>

#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/Renderers/HW/GSDirtyRegion.h"

namespace {

// Puts the format at bit 20, where TEX0 keeps PSM; the other fields stay zero, so the format is
// all a query learns from it.
uint64_t tex0Of(uint32_t psm) {
    return uint64_t{psm} << 20;
}

class DirtyRegionTest : public ::testing::Test {
protected:
    // The format table the conversions read is filled by the first local memory.
    static void SetUpTestSuite() { memory = new GSLocalMemory(); }
    static void TearDownTestSuite() {
        delete memory;
        memory = nullptr;
    }
    static inline GSLocalMemory* memory = nullptr;
};

// Block sizes: C_32 8 x 8, C_16 16 x 8, P_4 32 x 16.
TEST_F(DirtyRegionTest, RegionsConvertBetweenFormatsByTheirBlockSizes) {
    struct Case {
        const char* why;
        std::vector<DirtyRegion> regions;
        GSRect (*compute)(const DirtyRegionList& list);
        GSRect expected;
    };
    // The 15 sets all four bits of the channel mask that ChannelUnion combines.
    const auto c32 = [](GSRect r) { return DirtyRegion(r, psm::C_32, 1, 15, true); };
    const Case cases[] = {
        {"own format, unchanged",
         {c32({3, 5, 10, 9})},
         [](const DirtyRegionList& l) { return l[0].RectInPsm(tex0Of(psm::C_32), false); },
         {3, 5, 10, 9}},
        {"on the block grid, aligned and unchanged",
         {c32({8, 8, 16, 24})},
         [](const DirtyRegionList& l) { return l[0].RectInPsm(tex0Of(psm::C_32), true); },
         {8, 8, 16, 24}},
        {"C_32 seen as C_16",
         {c32({0, 0, 64, 32})},
         [](const DirtyRegionList& l) { return l[0].RectInPsm(tex0Of(psm::C_16), false); },
         {0, 0, 128, 32}},
        {"aligned out to C_32 blocks",
         {c32({3, 5, 10, 9})},
         [](const DirtyRegionList& l) { return l[0].RectInPsm(tex0Of(psm::C_32), true); },
         {0, 0, 16, 16}},
        {"P_4 seen as C_32",
         {DirtyRegion({32, 16, 96, 48}, psm::P_4, 2, 15, false)},
         [](const DirtyRegionList& l) { return l[0].RectInPsm(tex0Of(psm::C_32), false); },
         {8, 8, 24, 24}},
        {"P_4 seen as C_32, aligned to the P_4 blocks",
         {DirtyRegion({32, 16, 96, 48}, psm::P_4, 2, 15, false)},
         [](const DirtyRegionList& l) {
             // The converted {8, 8, 24, 24} grows to the 32 x 16 grid of P_4, so right and bottom
             // both go from 24 to 32.
             return l.RectClamped(0, tex0Of(psm::C_32), {0, 0, 640, 480}, true);
         },
         {0, 0, 32, 32}},
        {"clamped on every side",
         {c32({3, 5, 101, 99})},
         [](const DirtyRegionList& l) {
             // Alignment comes first and gives {0, 0, 104, 104}; clamping first would leave edges
             // off the limits, such as a left of 8.
             return l.RectClamped(0, tex0Of(psm::C_32), {10, 20, 30, 40}, true);
         },
         {10, 20, 30, 40}},
        {"clamped to nothing past the right and bottom",
         {c32({50, 50, 60, 60})},
         [](const DirtyRegionList& l) {
             // Left and top are held to the limits too, so the result is an empty rectangle at
             // (30, 40), not an inverted one.
             return l.RectClamped(0, tex0Of(psm::C_32), {10, 20, 30, 40}, false);
         },
         {30, 40, 30, 40}},
        {"bounding rectangle of nothing",
         {},
         [](const DirtyRegionList& l) {
             return l.BoundingRect(tex0Of(psm::C_32), {640, 480});
         },
         {0, 0, 0, 0}},
        {"bounding rectangle kept inside the surface",
         {c32({3, 5, 10, 9}), DirtyRegion({0, 0, 16, 8}, psm::C_16, 1, 15, true)},
         [](const DirtyRegionList& l) {
             // The C_16 region is {0, 0, 8, 8} in C_32 and the union {0, 0, 10, 9}; block
             // alignment makes that 16 x 16, cut to the surface's 12.
             return l.BoundingRect(tex0Of(psm::C_32), {12, 12});
         },
         {0, 0, 12, 12}},
        {"bounding rectangle never negative",
         {c32({-20, -20, 4, 4})},
         [](const DirtyRegionList& l) {
             // Aligning -20 down gives -24, so the zeros come from the clamp; 4 goes up to 8.
             return l.BoundingRect(tex0Of(psm::C_32), {640, 480});
         },
         {0, 0, 8, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        DirtyRegionList list;
        for (const DirtyRegion& r : c.regions) list.push_back(r);
        EXPECT_EQ(c.compute(list), c.expected);
    }
}

TEST_F(DirtyRegionTest, ChannelUnionOrsTheMasks) {
    DirtyRegionList list;
    EXPECT_EQ(list.ChannelUnion(), 0u);
    list.push_back(DirtyRegion({0, 0, 8, 8}, psm::C_32, 1, 8, false));
    list.push_back(DirtyRegion({8, 0, 16, 8}, psm::C_32, 1, 7, false));
    // 8 | 7: the masks join although the two rectangles do not overlap.
    EXPECT_EQ(list.ChannelUnion(), 15u);
}

}  // namespace
