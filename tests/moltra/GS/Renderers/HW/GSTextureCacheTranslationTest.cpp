#include <gtest/gtest.h>

#include <vector>

#include "moltra/GS/GSState.h"
#include "tests/common/LogCapture.h"
#include "tests/moltra/GS/Renderers/HW/GSTextureCacheTestSupport.h"

namespace {

using testing_support::TextureCacheTest;
using Cache = GSTextureCache;

class PageTranslation : public TextureCacheTest {};

// C_32 pages are 64 x 32 pixels of 32 blocks; block 4 of a page is its third block column of the first row.
TEST_F(PageTranslation, SameFormatBasesAPageApartMoveByOnePage) {
    EXPECT_EQ(cache->TranslateRect(0, 127, 2, psm::C_32, {0, 0, 128, 64}, 32, psm::C_32, 2, {0, 0, 64, 32}, false),
              (GSRect{64, 0, 128, 32}));
    EXPECT_EQ(cache->TranslateRect(0, 63, 1, psm::C_32, {0, 0, 64, 64}, 32, psm::C_32, 1, {0, 0, 64, 32}, false),
              (GSRect{0, 32, 64, 64}));
}

TEST_F(PageTranslation, ABaseInsideAPageIsFoundOnceAndThenRecalled) {
    const auto translate = [&] {
        return cache->TranslateRect(0, 63, 1, psm::C_32, {0, 0, 64, 64}, 4, psm::C_32, 1, {3, 3, 10, 10}, false);
    };
    EXPECT_EQ(translate(), (GSRect{16, 0, 32, 16}));  // aligned to blocks, moved to block 4
    const uint64_t scans = cache->layoutBlockScans;
    EXPECT_EQ(scans, 1u);
    EXPECT_EQ(translate(), (GSRect{16, 0, 32, 16}));
    EXPECT_EQ(cache->layoutBlockScans, scans);  // answered from the memo
}

TEST_F(PageTranslation, AWholeRowIntoAWiderTargetIsRefusedUnlessInvalidating) {
    testing_support::LogCapture log;
    GSState::drawCounter = 77;
    // Two pages wide into three: the rows of pages cannot be placed one to one.
    EXPECT_EQ(cache->TranslateRect(0, 191, 3, psm::C_32, {0, 0, 192, 64}, 0, psm::C_32, 2, {0, 0, 128, 64}, false),
              GSRect{});
    EXPECT_TRUE(
        log.Contains("Uneven pages mess up sbp 0 dbp 0 spgw 2 dpgw 3 src fmt 0 dst fmt 0 src_rect 0, 0, 128, "
                     "64 draw 77"));
    // An invalidation takes whole rows of target pages instead.
    EXPECT_EQ(cache->TranslateRect(0, 191, 3, psm::C_32, {0, 0, 192, 64}, 0, psm::C_32, 2, {0, 0, 128, 64}, true),
              (GSRect{0, 0, 192, 64}));
    ActiveGSOptions.TargetInsideLookupLevel = 2;
    EXPECT_EQ(cache->TranslateRect(0, 191, 3, psm::C_32, {0, 0, 192, 64}, 0, psm::C_32, 2, {0, 0, 128, 64}, false),
              (GSRect{0, 0, 192, 64}));
}

TEST_F(PageTranslation, FormatsOfOtherWidthsTranslatePageByPage) {
    // A C_16 page (64 x 64) is a C_32 page (64 x 32); its blocks (16 x 8) are C_32 blocks (8 x 8).
    EXPECT_EQ(cache->TranslateRect(0, 63, 1, psm::C_32, {0, 0, 64, 64}, 0, psm::C_16, 1, {0, 0, 64, 64}, false),
              (GSRect{0, 0, 64, 32}));
    // Whole source pages: a part of the next page is its whole C_32 page.
    EXPECT_EQ(cache->TranslateRect(0, 63, 1, psm::C_32, {0, 0, 64, 64}, 32, psm::C_16, 1, {16, 8, 48, 24}, false),
              (GSRect{0, 32, 64, 64}));
    testing_support::LogCapture log;
    EXPECT_EQ(cache->TranslateRect(0, 63, 1, psm::C_32, {0, 0, 64, 64}, 0, psm::C_16, 1, {64, 0, 64, 64}, false),
              GSRect{});
    EXPECT_TRUE(log.Contains("Error translating rect"));
}

TEST_F(PageTranslation, BlockRangesOverlapWithWrappingAndWholePages) {
    // A surface that runs past the end of memory meets a rectangle at block 0x80.
    EXPECT_TRUE(Cache::BlockRangeOverlapsRect(0x3F00, 0x4100, 0x80, 1, psm::C_32, {0, 0, 8, 8}));
    EXPECT_FALSE(Cache::BlockRangeOverlapsRect(0x3F00, 0x4100, 0x200, 1, psm::C_32, {0, 0, 8, 8}));
    // A whole Z_32 page ends at the page's block 31 although its last pixel lies in block 7 (address flip 24).
    EXPECT_TRUE(Cache::BlockRangeOverlapsRect(26, 30, 0, 1, psm::Z_32, {0, 0, 64, 32}));
    EXPECT_FALSE(Cache::BlockRangeOverlapsRect(26, 30, 0, 1, psm::Z_32, {0, 0, 64, 24}));
    EXPECT_TRUE(Cache::CheckOverlap(0x3F00, 0x4100, 0x10, 0x20));
    EXPECT_FALSE(Cache::CheckOverlap(0x100, 0x1FF, 0x200, 0x300));

    Cache::Target* t = MakeTarget(0x3FE0, 1, psm::C_32, 64, 64);  // its second page is page 0
    EXPECT_EQ(t->endBlock, 0x1Fu);
    EXPECT_EQ(t->UnwrappedEndBlock(), 0x401Fu);
    EXPECT_TRUE(t->IntersectsRange(0x10, 1, psm::C_32, {0, 0, 8, 8}));
    EXPECT_FALSE(t->IntersectsRange(0x40, 1, psm::C_32, {0, 0, 8, 8}));
    t->validRect = {0, 32, 64, 64};  // only the page past the end of memory
    EXPECT_FALSE(t->ValidAreaIntersectsRange(0x3FE0, 1, psm::C_32, {0, 0, 8, 8}));
    EXPECT_TRUE(t->ValidAreaIntersectsRange(0x10, 1, psm::C_32, {0, 0, 8, 8}));
}

class LayoutTranslation : public TextureCacheTest {};

TEST_F(LayoutTranslation, ARectangleIsPlacedByTheBlocksOfTheOtherLayout) {
    const Cache::LayoutRectKey onePageLower{{psm::C_32, 0x120, 1, {0, 0, 64, 32}},
                                            {psm::C_32, 0x100, 1, {0, 0, 64, 64}}};
    const Cache::TranslationResult r = cache->MapRectAcrossLayouts(onePageLower);
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.rect, (GSRect{0, 32, 64, 64}));

    const size_t memo = cache->layoutRectMemo.size();
    const Cache::TranslationResult apart =
        cache->MapRectAcrossLayouts({{psm::C_32, 0x400, 1, {0, 0, 64, 32}}, {psm::C_32, 0x100, 1, {0, 0, 64, 64}}});
    EXPECT_FALSE(apart.valid);
    EXPECT_EQ(cache->layoutRectMemo.size(), memo);

    // The end found inside the second layout: the first one's last block is block 4 of the same page.
    const Cache::TranslationResult inner =
        cache->MapRectAcrossLayouts({{psm::C_32, 0x100, 1, {0, 0, 24, 8}}, {psm::C_32, 0x100, 1, {0, 0, 64, 64}}});
    EXPECT_TRUE(inner.valid);
    EXPECT_EQ(inner.rect, (GSRect{0, 0, 24, 8}));
}

TEST_F(LayoutTranslation, DirtyRegionsOverTheTranslatedAreaMakeItInvalid) {
    Cache::Target* t = MakeTarget(0x100, 1, psm::C_32, 64, 64);
    EXPECT_TRUE(cache->FindTargetOverlappingDirty(0x120, 1, psm::C_32, {0, 0, 64, 32}, t).valid);
    t->AddDirtyRegion({0, 0, 8, 8}, psm::C_32, 1, 15, false);  // the target's first page only
    EXPECT_TRUE(cache->FindTargetOverlappingDirty(0x120, 1, psm::C_32, {0, 0, 64, 32}, t).valid);
    t->AddDirtyRegion({56, 56, 64, 64}, psm::C_32, 1, 15, false);  // the last block of the second page
    const Cache::TranslationResult r = cache->FindTargetOverlappingDirty(0x120, 1, psm::C_32, {0, 0, 64, 32}, t);
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(r.rect, (GSRect{0, 32, 64, 64}));
    EXPECT_FALSE(cache->FindTargetOverlappingDirty(0x120, 1, psm::C_32, {0, 0, 64, 32}, nullptr).valid);
}

TEST_F(LayoutTranslation, TheMemoIsEmptiedAtThe65536thInsertion) {
    const auto key = [](uint32_t i) {
        const GSRect inPage{static_cast<int32_t>(i % 64), static_cast<int32_t>(i / 64 % 32),
                            57 + static_cast<int32_t>(i / 2048 % 8), 25 + static_cast<int32_t>(i / 16384 % 8)};
        return Cache::LayoutRectKey{{psm::C_32, 0, 1, inPage}, {psm::C_32, 16, 1, {0, 0, 8, 8}}};
    };
    for (uint32_t i = 0; i < 65535; ++i) ASSERT_TRUE(cache->MapRectAcrossLayouts(key(i)).valid);
    EXPECT_EQ(cache->layoutRectMemo.size(), 65535u);
    cache->MapRectAcrossLayouts(key(0));  // a hit stores nothing
    EXPECT_EQ(cache->layoutRectMemo.size(), 65535u);
    cache->MapRectAcrossLayouts(key(65535));
    EXPECT_EQ(cache->layoutRectMemo.size(), 1u);
}

// One row per branch of the decision: formats of other bit depths first, then of equal ones.
TEST_F(LayoutTranslation, CanTranslateLayoutsByWidthsAlignmentAndBases) {
    struct Row {
        const char* why;
        uint32_t bp, bw, psm;
        GSRect rect;
        uint32_t targetBp, targetPsm, targetBw;
        bool expected;
    };
    const Row rows[] = {
        {"bit depths differ, base inside a page", 5, 1, psm::C_16, {0, 0, 64, 64}, 0, psm::C_32, 1, false},
        {"bit depths differ, misaligned", 0, 1, psm::C_16, {8, 0, 64, 64}, 0, psm::C_32, 1, false},
        {"bit depths differ, fits a row", 0, 2, psm::C_16, {64, 0, 128, 64}, 0, psm::C_32, 3, true},
        {"bit depths differ, in the first page", 0, 2, psm::C_16, {0, 0, 32, 32}, 0, psm::C_32, 1, true},
        {"bit depths differ, as many pages wide", 0, 2, psm::C_16, {0, 0, 128, 128}, 0, psm::C_32, 2, true},
        {"bit depths differ, whole rows", 0, 2, psm::C_16, {0, 0, 128, 128}, 0, psm::C_32, 1, true},
        {"bit depths differ, part of the rows", 0, 2, psm::C_16, {0, 64, 64, 128}, 0, psm::C_32, 1, false},
        {"same depth, base inside a page, other widths", 5, 1, psm::C_32, {0, 0, 64, 32}, 0, psm::C_32, 2, false},
        {"same depth, as many pages wide", 5, 1, psm::C_32, {8, 8, 16, 16}, 5, psm::C_32, 1, true},
        {"same depth, fits a row", 0, 1, psm::C_32, {8, 0, 64, 32}, 0, psm::C_32, 2, true},
        {"same depth, in the first page", 0, 2, psm::C_32, {0, 0, 32, 32}, 0, psm::C_32, 1, true},
        {"same depth, whole rows", 0, 2, psm::C_32, {0, 0, 128, 64}, 0, psm::C_32, 1, true},
        {"same depth, part of the rows", 0, 2, psm::C_32, {0, 32, 64, 64}, 0, psm::C_32, 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(
            Cache::CanTranslateLayouts(row.bp, row.bw, row.psm, row.rect, row.targetBp, row.targetPsm, row.targetBw),
            row.expected);
    }
}

class WriteTranslation : public TextureCacheTest {
protected:
    static std::vector<GSRect> rectsOf(const Cache::Target& t) {
        std::vector<GSRect> out;
        for (const DirtyRegion& r : t.dirtyRegions) out.push_back(r.rect);
        return out;
    }
};

TEST_F(WriteTranslation, AWriteOverTheWholeRangeMarksTheWholeTarget) {
    Cache::Target* t = MakeTarget(0x200, 1, psm::C_24, 64, 32);
    cache->AddDirtyRectForWrite(0x200, psm::C_16, 1, *t, {0, 0, 64, 64});
    ASSERT_EQ(t->dirtyRegions.size(), 1u);
    EXPECT_EQ(t->dirtyRegions[0].rect, (GSRect{0, 0, 64, 32}));
    EXPECT_EQ(t->dirtyRegions[0].psm, psm::C_24);
    EXPECT_EQ(t->dirtyRegions[0].rgba, 15u);  // the 16-bit write's channels
}

TEST_F(WriteTranslation, AWriteOnePageFurtherLandsOnePageRowDown) {
    Cache::Target* t = MakeTarget(0x200, 1, psm::C_32, 64, 48);
    cache->AddDirtyRectForWrite(0x220, psm::C_32, 1, *t, {0, 0, 64, 32});
    EXPECT_EQ(rectsOf(*t), (std::vector<GSRect>{{0, 32, 64, 48}}));  // clamped into the valid area
}

TEST_F(WriteTranslation, ANarrowerWriteIsSpreadOverTheTargetsPages) {
    Cache::Target* t = MakeTarget(0x200, 2, psm::C_32, 128, 64);
    cache->AddDirtyRectForWrite(0x200, psm::C_32, 1, *t, {0, 0, 64, 64});
    // The write's second page row is the target's second page: pieces (0, 0, 64, 32) and (64, 0, 128, 32),
    // merged side by side.
    EXPECT_EQ(rectsOf(*t), (std::vector<GSRect>{{0, 0, 128, 32}}));
}

TEST_F(WriteTranslation, AWriteInsideAPageIsPlacedAtItsBlock) {
    Cache::Target* t = MakeTarget(0x200, 1, psm::C_32, 64, 64);
    const uint64_t scans = cache->layoutBlockScans;
    cache->AddDirtyRectForWrite(0x204, psm::C_32, 1, *t, {0, 0, 8, 8});  // block 4: x 16 of the first page
    EXPECT_EQ(rectsOf(*t), (std::vector<GSRect>{{16, 0, 24, 8}}));
    EXPECT_EQ(cache->layoutBlockScans, scans + 1);
    t->dirtyRegions.clear();
    cache->AddDirtyRectForWrite(0x204, psm::C_32, 1, *t, {0, 0, 8, 8});
    EXPECT_EQ(rectsOf(*t), (std::vector<GSRect>{{16, 0, 24, 8}}));
    EXPECT_EQ(cache->layoutBlockScans, scans + 1);
}

}  // namespace
