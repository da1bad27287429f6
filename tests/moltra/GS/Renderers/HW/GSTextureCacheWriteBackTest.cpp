// Write-back before reads, invalidation by draws and by local-memory writes, and target dropping. Memory
// checks: oracle GSLocalMemory's pixel readers in the target's layout against the texels the test filled;
// exact.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tests/common/LogCapture.h"
#include "tests/moltra/GS/Renderers/HW/GSTextureCacheTestSupport.h"

namespace {

using testing_support::Tex0;
using testing_support::TextureCacheTest;
using Cache = GSTextureCache;

// For x and y below 256 each pixel gets its own value, with y in bits 8-15 and x in bits 0-7:
// texel(8, 2) is 0x80000208. The top byte 0x80 also keeps it apart from before(), whose top byte
// is 0x11 at such coordinates, so a comparison can tell which of the two a pixel holds.
uint32_t texel(int32_t x, int32_t y) {
    return 0x80000000u | uint32_t(y) << 8 | uint32_t(x);
}
// Stands for what local memory held before a write-back: before(8, 2) is 0x11000000 + 24 + 10 =
// 0x11000022. Values repeat, since (5, 0) and (0, 3) both add 15, but none equals a texel() of
// these small rectangles.
uint32_t before(int32_t x, int32_t y) {
    return 0x11000000u | uint32_t(x * 3 + y * 5);
}

// Gives the tests a target with known texels, a read, and a look at local memory afterwards. The
// using declarations stand in the public part because the lambdas of the edge table are not
// members and reach the helpers through a Coherency&.
class Coherency : public TextureCacheTest {
public:
    using TextureCacheTest::cache;
    using TextureCacheTest::Headless;
    using TextureCacheTest::ListOf;
    using TextureCacheTest::MakeTarget;
    using TextureCacheTest::WritePixels;

    // A target drawn over rect with every channel valid, its texels texel(x, y).
    Cache::Target* Drawn(uint32_t bp, uint32_t bw, uint32_t psm, GSSize size, const GSRect& rect,
                         int32_t type = Cache::kColorTarget) {
        Cache::Target* t = MakeTarget(bp, bw, psm, size.width, size.height, type);
        t->validRGB = t->validAlphaLow = t->validAlphaHigh = 1;
        // The rectangle may be smaller than the texture. The texture is still filled beyond it, so
        // a write-back that goes past drawnRect shows up as texel() values where before() is
        // expected.
        t->drawnRect = rect;
        FillTexture(t->texture, texel);
        return t;
    }
    // Returns nothing to check: a row judges the call by local memory, through At and
    // ExpectWrittenBack, by the target's state or by the log.
    void Read(uint32_t bp, uint32_t bw, uint32_t psm, const GSRect& r) {
        cache->WriteBackBeforeRead(GIFRegBITBLTBUF::source(bp, bw, psm), r, false);
    }
    // Goes straight to local memory through the format's own reader and not through the cache, so
    // looking at a pixel does not itself cause a write-back.
    uint32_t At(uint32_t bp, uint32_t bw, uint32_t psm, int32_t x, int32_t y) const {
        return GSPixelFormatTable[psm].readPixel(*memory, x, y, bp, bw);
    }
    // The pixels of (0, 0, w, h) in the layout that hold the target's texels; the others hold before(x, y).
    void ExpectWrittenBack(uint32_t bp, uint32_t psm, GSSize size, const GSRect& written) {
        // The width field is fixed at 1, that is 64 pixels, so size.width must not exceed 64. An
        // empty written rectangle makes every pixel expect before(), which is how a row states
        // that nothing was written.
        for (int32_t y = 0; y < size.height; ++y)
            for (int32_t x = 0; x < size.width; ++x) {
                // Right and bottom are exclusive: {8, 8, 40, 24} stands for 32 x 16 pixels, and
                // pixel (40, 8) must still hold before().
                const bool in = x >= written.left && x < written.right && y >= written.top && y < written.bottom;
                // A failed ASSERT leaves only this helper, at the first wrong pixel; the row that
                // called it goes on with its next checks.
                ASSERT_EQ(At(bp, 1, psm, x, y), in ? texel(x, y) : before(x, y)) << x << "," << y;
            }
    }
    size_t SkipLines(const testing_support::LogCapture& log) const {
        const std::vector<std::string> lines = log.Lines();
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        // Lines are counted, not just looked for, because the rows must tell one message from two.
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.rfind("TC: Skipping depth readback of", 0) == 0;
        }));
    }
    // Makes a source as if it had been loaded from local memory. tw and th are powers of two, so 8
    // and 8 give 256 x 256 texels, which at bw 4 in C_32 take 4 x 8 pages. The raw pointer goes to
    // the source map and no test deletes it.
    Cache::Source* LocalSource(uint32_t bp, uint32_t bw, uint32_t tw, uint32_t th) {
        auto* s = new Cache::Source({Tex0(bp, bw, psm::C_32, tw, th)}, {0});
        s->pages = GSPageWalker::ForRect(GSMakeBufferLayout(bp, bw, psm::C_32), {0, 0, 1 << tw, 1 << th});
        s->validBlocks = std::make_unique<uint32_t[]>(Cache::kPageCount);
        // All words start full, also those of pages the texture does not cover, so a test can see
        // exactly which words an invalidation changed.
        std::fill_n(s->validBlocks.get(), Cache::kPageCount, 0xFFFFFFFFu);
        s->completeLayers = 1;
        cache->sourceMap.Add(s);
        return s;
    }
};

struct EdgeRow {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores, as GoogleTest requires.
    const char* name;
    std::function<void(Coherency&)> run;
};

// GoogleTest finds this by argument lookup when it prints the parameter. Without it a failure
// would show the raw bytes of the struct.
void PrintTo(const EdgeRow& row, std::ostream* os) {
    *os << row.name;
}

const std::vector<EdgeRow>& edgeRows() {
    // A static inside the function is built at the first call, so the rows exist whenever the
    // instantiation below asks for them, whatever the order of static initialisation.
    static const std::vector<EdgeRow> rows = {
        {"ReadInsideAColourTargetsDirtyAreaWritesNothing",
         [](Coherency& c) {
             Cache::Target* t = c.Drawn(0, 1, psm::C_32, {64, 32}, {0, 0, 64, 32});
             // Inside a dirty region local memory is newer than the texture, as after an upload.
             // Writing the target back there would replace the newer pixels with old ones.
             t->AddDirtyRegion({8, 8, 40, 24}, psm::C_32, 1, 0xF, true);
             c.WritePixels(0, 1, psm::C_32, {0, 0, 64, 32}, before);
             c.Read(0, 1, psm::C_32, {8, 8, 40, 24});
             c.ExpectWrittenBack(0, psm::C_32, {64, 32}, {});
             // The read must not use up the region either: the target still has to take these
             // pixels from local memory.
             EXPECT_FALSE(t->dirtyRegions.empty());
         }},
        {"ARepeatedReadWhosePagesLieInTheDirtyAreaWritesNothing",
         [](Coherency& c) {
             Cache::Target* t = c.Drawn(0, 1, psm::C_32, {64, 64}, {0, 0, 64, 64});
             t->AddDirtyRegion({0, 0, 64, 32}, psm::C_32, 1, 0xF, true);
             t->readbackDrawCounter = 1;  // a second read: the area is the whole drawn rectangle
             c.WritePixels(0, 1, psm::C_32, {0, 0, 64, 64}, before);
             // At this width 64 x 64 pixels are two C_32 pages, and the read lies in the first,
             // which is wholly dirty. The second page is clean and inside the drawn rectangle, yet
             // it must stay unwritten too.
             c.Read(0, 1, psm::C_32, {0, 0, 64, 32});
             c.ExpectWrittenBack(0, psm::C_32, {64, 64}, {});
             EXPECT_EQ(t->dirtyRegions.size(), 1u);
         }},
        {"ReadFromTheBaseOverTheDrawnAreaEmptiesIt",
         [](Coherency& c) {
             Cache::Target* t = c.Drawn(0, 1, psm::C_32, {64, 32}, {8, 8, 40, 24});
             c.WritePixels(0, 1, psm::C_32, {0, 0, 64, 32}, before);
             // The read is larger than what was drawn, so the copy is cut to {8, 8, 40, 24}. Once
             // that is in local memory nothing drawn is left to write, and drawnRect becomes
             // empty.
             c.Read(0, 1, psm::C_32, {0, 0, 64, 32});
             c.ExpectWrittenBack(0, psm::C_32, {64, 32}, {8, 8, 40, 24});
             EXPECT_EQ(t->drawnRect, GSRect{});
         }},
        {"SkippedReadbacksLogOnceForA32BitRead",
         [](Coherency& c) {
             ActiveGSOptions.TargetReadbackMode = 2;
             c.Drawn(0, 1, psm::C_32, {64, 32}, {0, 0, 64, 32});
             c.WritePixels(0, 1, psm::C_32, {0, 0, 64, 32}, before);
             testing_support::LogCapture log;
             c.Read(0, 1, psm::C_32, {4, 2, 20, 10});
             EXPECT_EQ(c.SkipLines(log), 1u);
             // The message gives size and origin of the read: 20 - 4 = 16 by 10 - 2 = 8, at 4,2.
             EXPECT_TRUE(log.Contains("TC: Skipping depth readback of 16x8 @ 4,2"));
             c.ExpectWrittenBack(0, psm::C_32, {64, 32}, {});
         }},
        {"SkippedReadbacksLogPerColourTargetForAn8BitRead",
         [](Coherency& c) {
             ActiveGSOptions.TargetReadbackMode = 2;
             c.Drawn(0, 2, psm::C_32, {128, 32}, {0, 0, 128, 32});
             // 128 x 32 pixels in C_32 are two pages, or 64 blocks, so this target starts right
             // where the first one ends.
             c.Drawn(64, 2, psm::C_32, {128, 32}, {0, 0, 128, 32});
             testing_support::LogCapture log;
             // A P_8 page is 128 x 64 pixels, so 256 x 128 takes four pages, or 128 blocks:
             // exactly the memory of both targets. One line is expected for each.
             c.Read(0, 4, psm::P_8, {0, 0, 256, 128});
             EXPECT_EQ(c.SkipLines(log), 2u);
         }},
        {"ReadbackModeOneWritesADepthTargetWholeAndAColourTargetByTheReadArea",
         [](Coherency& c) {
             ActiveGSOptions.TargetReadbackMode = 1;
             Cache::Target* z = c.Drawn(0x200, 1, psm::Z_32, {64, 32}, {0, 0, 64, 32}, Cache::kDepthTarget);
             for (int32_t y = 0; y < 32; ++y)
                 for (int32_t x = 0; x < 64; ++x) {
                     // The depth texture holds floats, so the integers Drawn filled in are
                     // replaced here. The mask drops the top byte, turning texel(8, 2) into 0x208,
                     // because a float carries only 24 significant bits and the comparison below
                     // is exact.
                     const float d = GSConvertDepthOfWord(texel(x, y) & 0xFFFFFF);
                     std::memcpy(c.Headless(z->texture).BlockAt(0, x, y), &d, 4);
                 }
             c.Drawn(0x400, 1, psm::C_32, {64, 32}, {0, 0, 64, 32});
             c.WritePixels(0x200, 1, psm::Z_32, {0, 0, 64, 32}, before);
             c.WritePixels(0x400, 1, psm::C_32, {0, 0, 64, 32}, before);
             c.Read(0x200, 1, psm::Z_32, {8, 8, 24, 24});
             // All 64 x 32 pixels are expected although the read asked for 16 x 16: in this mode
             // the depth target goes back whole. The same rectangle read from the colour target
             // below brings back only itself.
             for (int32_t y = 0; y < 32; ++y)
                 for (int32_t x = 0; x < 64; ++x)
                     ASSERT_EQ(c.At(0x200, 1, psm::Z_32, x, y), texel(x, y) & 0xFFFFFF) << x << "," << y;
             c.Read(0x400, 1, psm::C_32, {8, 8, 24, 24});
             c.ExpectWrittenBack(0x400, psm::C_32, {64, 32}, {8, 8, 24, 24});
         }},
        {"ADrawAtTheBaseKeepingAlphaLeavesOnlyTheAlphaValid",
         [](Coherency& c) {
             Cache::Target* t = c.Drawn(0x100, 1, psm::C_32, {64, 32}, {0, 0, 64, 32});
             // Blocks 0x100-0x11F are the 32 blocks of one page, the whole target. Set bits of the
             // mask are protected from the draw, so 0xFF000000 means that the colour is
             // overwritten and both alpha halves survive.
             c.cache->InvalidateOverlappedTargets(0x100, 0x11F, psm::C_32, 1, 0xFF000000, false);
             EXPECT_EQ(c.ListOf(Cache::kColorTarget), std::vector<Cache::Target*>{t});
             EXPECT_EQ(t->validRGB, 0);
             EXPECT_EQ(t->validAlphaLow, 1);
             EXPECT_EQ(t->validAlphaHigh, 1);
         }},
        {"AWriteIntoOnePageOfALargeSourceClearsThatPagesBlocks",
         [](Coherency& c) {
             ActiveGSOptions.TexturePreloading = 0;
             Cache::Source* s = c.LocalSource(0x800, 4, 8, 8);
             // Columns 64-127 of the top row are the second page of the texture: 0x800 / 32 + 1 =
             // 65. The loop visits all pages to show that no other word changed.
             c.cache->InvalidateCachedRange(0x800, 4, psm::C_32, {64, 0, 128, 32}, true);
             for (uint32_t page = 0; page < Cache::kPageCount; ++page)
                 ASSERT_EQ(s->validBlocks[page], page == 0x800 / 32 + 1 ? 0u : 0xFFFFFFFFu) << page;
         }},
        {"ASmallDepthUploadAtTheBaseIsTranslatedAndAPageIsRecordedAsItIs",
         [](Coherency& c) {
             Cache::Target* z = c.MakeTarget(0x200, 1, psm::Z_32, 64, 32, Cache::kDepthTarget);
             c.cache->InvalidateCachedRange(0x200, 1, psm::Z_32, {8, 8, 16, 16}, true);
             ASSERT_EQ(z->dirtyRegions.size(), 1u);
             EXPECT_FALSE(z->dirtyRegions[0].allowLinear);  // made by the write translation
             EXPECT_EQ(z->dirtyRegions[0].rect, (GSRect{8, 8, 16, 16}));
             z->dirtyRegions.clear();
             // With two pages valid, the 64 x 32 upload that follows covers only half of the
             // target. The region of the first upload was cleared so that the count of one belongs
             // to the second alone.
             z->validRect = {0, 0, 64, 64};
             c.cache->InvalidateCachedRange(0x200, 1, psm::Z_32, {0, 0, 64, 32}, true);
             ASSERT_EQ(z->dirtyRegions.size(), 1u);
             EXPECT_TRUE(z->dirtyRegions[0].allowLinear);
             EXPECT_EQ(z->dirtyRegions[0].rect, (GSRect{0, 0, 64, 32}));
         }},
        {"AnUploadOverAWholeColourTargetDeletesIt",
         [](Coherency& c) {
             c.Drawn(0x100, 1, psm::C_32, {64, 32}, {0, 0, 64, 32});
             // An upload over the full area leaves nothing of the target worth keeping, so it is
             // deleted and not marked dirty. The checks look at the list, the lookup by base and
             // the memory count, which must all agree.
             c.cache->InvalidateCachedRange(0x100, 1, psm::C_32, {0, 0, 64, 32}, true);
             EXPECT_TRUE(c.ListOf(Cache::kColorTarget).empty());
             EXPECT_EQ(c.cache->FindTargetForBasePointer(0x100, psm::C_32), nullptr);
             EXPECT_EQ(c.cache->targetMemoryUsage, 0u);
         }},
        {"ALowNibbleUploadUnderA24BitTargetClearsOnlyTheLowAlphaHalf",
         [](Coherency& c) {
             Cache::Target* t = c.Drawn(0x100, 1, psm::C_24, {64, 32}, {0, 0, 64, 32});
             // P_4HL lives in bits 24-27 of each 32-bit word, the low half of the alpha byte. The
             // 24 bits that the target's own format uses are not touched, so no dirty region is
             // needed.
             c.cache->InvalidateCachedRange(0x100, 1, psm::P_4HL, {0, 0, 16, 16}, true);
             EXPECT_EQ(t->validAlphaLow, 0);
             EXPECT_EQ(t->validAlphaHigh, 1);
             EXPECT_EQ(t->validRGB, 1);
             EXPECT_TRUE(t->dirtyRegions.empty());
         }},
        {"A24BitUseKeepingAlphaKeepsAColourTargetsAlphaAndDeletesADepthTarget",
         [](Coherency& c) {
             Cache::Target* t = c.Drawn(0x100, 1, psm::C_32, {64, 32}, {0, 0, 64, 32});
             c.Drawn(0x100, 1, psm::Z_32, {64, 32}, {0, 0, 64, 32}, Cache::kDepthTarget);
             // Both targets share the base 0x100 and meet the same use; only the kind differs. The
             // colour target stays for its protected alpha, while the 32-bit depth target goes.
             c.cache->DropTargetAtBase(Cache::kColorTarget, 0x100, psm::C_24, 0xFF000000, false);
             c.cache->DropTargetAtBase(Cache::kDepthTarget, 0x100, psm::C_24, 0xFF000000, false);
             EXPECT_EQ(c.ListOf(Cache::kColorTarget), std::vector<Cache::Target*>{t});
             EXPECT_EQ(t->validRGB, 0);
             EXPECT_EQ(t->validAlphaLow, 1);
             EXPECT_EQ(t->validAlphaHigh, 1);
             EXPECT_TRUE(c.ListOf(Cache::kDepthTarget).empty());
         }},
        {"ATargetOfAnotherWidthInsideTheCoveringOneStays",
         [](Coherency& c) {
             // 128 x 128 pixels at bw 2 are eight pages, blocks 0-255, so the targets at blocks 64
             // and 96 both lie inside.
             Cache::Target* big = c.MakeTarget(0, 2, psm::C_32, 128, 128);
             c.MakeTarget(64, 2, psm::C_32, 128, 32);  // same width: goes
             Cache::Target* narrow = c.MakeTarget(96, 1, psm::C_32, 64, 32);
             c.cache->RemoveTargetsCoveredBy(big);
             // The list runs from the newest target to the oldest, hence narrow before big. The
             // covering target must not remove itself.
             EXPECT_EQ(c.ListOf(Cache::kColorTarget), (std::vector<Cache::Target*>{narrow, big}));
             // A null target is accepted; the row only shows that the call returns.
             c.cache->RemoveTargetsCoveredBy(nullptr);
         }},
    };
    return rows;
}

// A class of its own, so that the plain TEST_F tests on Coherency do not need a parameter.
class CoherencyEdges : public Coherency, public ::testing::WithParamInterface<EdgeRow> {};

TEST_P(CoherencyEdges, Hold) {
    // An ASSERT that fails in a row's lambda returns from the lambda only.
    GetParam().run(*this);
}

INSTANTIATE_TEST_SUITE_P(Rows, CoherencyEdges, ::testing::ValuesIn(edgeRows()),
                         [](const ::testing::TestParamInfo<EdgeRow>& info) { return std::string(info.param.name); });

TEST_F(Coherency, APageWriteTrimsOrDropsTheSourcesOfThePageByTheirKind) {
    struct Row {
        const char* why;
        std::function<Cache::Source*(Coherency&)> make;
        uint8_t preloading;
        bool removed;
        uint32_t firstWord;  // validBlocks[the written page] after the write
    };
    const uint32_t page = 0x800 / 32;
    // Static because a source keeps a pointer to it and may outlive this function's locals.
    static GSPageTileLists tiles;
    // Says that a write to page 64 leaves only the bits 0xFFFF0000 in word 3. The repeating source
    // must follow this list and leave the word of page 64 itself full.
    tiles.pages[page] = {{3, 0xFFFF0000u}};
    const Row rows[] = {
        {"a large source loses the page's word", [](Coherency& c) { return c.LocalSource(0x800, 4, 8, 8); }, 0, false,
         0u},
        {"a repeating source clears by its block lists",
         [&](Coherency& c) {
             Cache::Source* s = c.LocalSource(0x800, 4, 8, 8);
             s->repeating = 1;
             s->pageBlockLists = &tiles;
             return s;
         },
         0, false, 0xFFFFFFFFu},
        {"a hash-cache borrower goes",
         [](Coherency& c) {
             Cache::Source* s = c.LocalSource(0x800, 4, 8, 8);
             // The source holds only a pointer, so the entry has to outlive it. The count of 1
             // stands for this single borrower.
             static Cache::HashCacheEntry entry;
             entry.refcount = 1;
             s->hashCacheEntry = &entry;
             return s;
         },
         0, true, 0},
        {"a small texture keeps its blocks", [](Coherency& c) { return c.LocalSource(0x800, 4, 8, 8); }, 2, false,
         0xFFFFFFFFu},
        {"a copy of a target at the base goes",
         [](Coherency& c) {
             Cache::Source* s = c.LocalSource(0x800, 4, 8, 8);
             s->fromTarget = 1;
             return s;
         },
         0, true, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        // Each row starts from an empty cache, so no source of an earlier row is met by the page
        // write.
        cache->DropAll(true, true, false);
        // The first and fourth rows use the same 256 x 256 source; only this option, 0 or 2,
        // decides whether the page's word is cleared.
        ActiveGSOptions.TexturePreloading = r.preloading;
        Cache::Source* s = r.make(*this);
        bool found = false;
        cache->sourceMap.InvalidatePage(page, 0x800, 4, psm::C_32, {0, 0, 64, 32}, found);
        // Looks the pointer up without following it, since a removed source may already be freed.
        // For the same reason a removed row ends before anything is read through s.
        EXPECT_EQ(!cache->sourceMap.sources.contains(s), r.removed);
        if (r.removed) continue;
        EXPECT_TRUE(found);
        EXPECT_EQ(s->validBlocks[page], r.firstWord);
        EXPECT_EQ(s->validBlocks[page + 1], 0xFFFFFFFFu);
        // Falls from 1 to 0 in all kept rows, even where the written page's word stays full.
        EXPECT_EQ(s->completeLayers, 0);
        if (s->repeating) {
            EXPECT_EQ(s->validBlocks[3], 0xFFFF0000u);
        }
    }
}

// An upload reaches every target its blocks meet, at any element of either list, after the lists grew, valid
// areas grew or shrank, elements were freed and taken again, the outermost targets went and every target was
// dropped; and no other.
TEST_F(Coherency, AnUploadMarksExactlyTheTargetsItsBlocksMeetWhereverTheyAreListed) {
    using Set = std::set<Cache::Target*>;
    const auto upload = [&](uint32_t bp) {
        for (Cache::Target* t : Targets()) t->dirtyRegions.clear();
        // Only 16 of a page's 32 lines are uploaded, so a one-page target is marked dirty and not
        // deleted as wholly overwritten. Old regions are cleared first, so the result belongs to
        // this upload alone.
        cache->InvalidateCachedRange(bp, 1, psm::C_32, {0, 0, 64, 16}, true);
        Set dirty;
        for (Cache::Target* t : Targets())
            if (!t->dirtyRegions.empty()) dirty.insert(t);
        return dirty;
    };
    const auto page = [&](uint32_t n, int32_t height = 32) { return MakeTarget(32 * n, 1, psm::C_32, 64, height); };

    std::vector<Cache::Target*> pages;  // one page each, at pages 0-19
    for (uint32_t n = 0; n < 20; ++n) pages.push_back(page(n));
    std::vector<Cache::Target*> depths;
    for (uint32_t n = 0; n < 3; ++n)
        depths.push_back(MakeTarget(0x2000 + 32 * n, 1, psm::Z_32, 64, 32, Cache::kDepthTarget));
    for (uint32_t n = 0; n < 20; ++n) EXPECT_EQ(upload(32 * n), Set{pages[n]}) << n;
    // 0x2020 is 0x2000 + 32, the base of the second depth target: a colour upload must find
    // targets in the depth list too.
    EXPECT_EQ(upload(0x2020), Set{depths[1]});

    pages[19]->SetOrMergeValidRect({0, 0, 64, 64}, true);  // now over page 20 too
    EXPECT_EQ(upload(32 * 20), Set{pages[19]});
    pages[19]->ClampValidRect({0, 0, 64, 32});
    EXPECT_EQ(upload(32 * 20), Set{});

    cache->DeleteTarget(pages[3]);
    cache->DeleteTarget(pages[7]);
    Cache::Target* again = page(40);  // takes a freed element
    EXPECT_EQ(upload(32 * 3), Set{});
    EXPECT_EQ(upload(32 * 7), Set{});
    EXPECT_EQ(upload(32 * 40), Set{again});

    Cache::Target* tall = page(0, 128);  // pages 0-3, newer than the one at page 1
    // The tall target's four pages include page 1, so two targets of the same list share the
    // blocks. The search must not stop at the first one it meets.
    EXPECT_EQ(upload(32 * 1), (Set{tall, pages[1]}));

    // The targets with the lowest start and the highest end go; those between are still met.
    cache->DeleteTarget(tall);
    cache->DeleteTarget(pages[0]);
    cache->DeleteTarget(again);
    EXPECT_EQ(upload(32 * 1), Set{pages[1]});
    EXPECT_EQ(upload(32 * 19), Set{pages[19]});
    EXPECT_EQ(upload(32 * 40), Set{});

    // From here all earlier target pointers are stale; only the new one may be used.
    cache->DropAll(false, true, false);
    Cache::Target* fresh = page(5);
    EXPECT_EQ(upload(32 * 5), Set{fresh});
}

TEST_F(Coherency, ATargetAtTheBaseOfANewUseKeepsExactlyTheChannelsThatSurviveIt) {
    struct Row {
        const char* why;
        int32_t type;
        uint32_t targetPsm;
        uint8_t rgb, low, high;
        // A set bit in frameMask is kept from being written. With 0xF0000000 only bits 28-31
        // survive, so the colour and the low alpha half become invalid and the high half stays.
        uint32_t usePsm, frameMask;
        bool kept;
        uint8_t keptRgb, keptLow, keptHigh;
    };
    const Row rows[] = {
        {"24-bit use keeping alpha", Cache::kColorTarget, psm::C_32, 1, 1, 1, psm::C_24, 0xFF000000, true, 0, 1, 1},
        {"everything rewritten", Cache::kColorTarget, psm::C_32, 1, 1, 1, psm::C_32, 0, false, 0, 0, 0},
        {"the high half kept", Cache::kColorTarget, psm::C_32, 1, 1, 1, psm::C_32, 0xF0000000, true, 0, 0, 1},
        {"nothing written", Cache::kColorTarget, psm::C_32, 1, 1, 1, psm::C_32, 0xFFFFFFFF, true, 1, 1, 1},
        {"a 16-bit use keeps nothing", Cache::kColorTarget, psm::C_32, 1, 1, 1, psm::C_16, 0xFFFFFFFF, false, 0, 0, 0},
        {"a 24-bit depth keeps its colour", Cache::kDepthTarget, psm::Z_24, 1, 0, 0, psm::C_24, 0x00FFFFFF, true, 1, 0,
         0},
        {"a 32-bit depth goes", Cache::kDepthTarget, psm::Z_32, 1, 1, 1, psm::C_24, 0xFF000000, false, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        cache->DropAll(true, true, false);
        Cache::Target* t = MakeTarget(0x100, 1, r.targetPsm, 64, 32, r.type);
        t->validRGB = r.rgb;
        t->validAlphaLow = r.low;
        t->validAlphaHigh = r.high;
        // The last argument limits the call to targets with dirty regions. The second call, with
        // false, then acts on the same untouched target.
        cache->DropTargetAtBase(r.type, 0x100, r.usePsm, r.frameMask, true);  // no dirty regions: passed over
        EXPECT_EQ(ListOf(r.type).size(), 1u);
        cache->DropTargetAtBase(r.type, 0x100, r.usePsm, r.frameMask, false);
        ASSERT_EQ(ListOf(r.type).size(), r.kept ? 1u : 0u);
        // A target that was not kept has been deleted, so t must not be read after this point.
        if (!r.kept) continue;
        EXPECT_EQ(t->validRGB, r.keptRgb);
        EXPECT_EQ(t->validAlphaLow, r.keptLow);
        EXPECT_EQ(t->validAlphaHigh, r.keptHigh);
    }
}

TEST_F(Coherency, DeletingATargetClearsTheAliasOfTheOtherKindAtItsBase) {
    MakeTarget(0x100, 1, psm::C_32, 64, 32);
    Cache::Target* z = MakeTarget(0x100, 1, psm::Z_32, 64, 32, Cache::kDepthTarget);
    // A Z_16 page is 64 x 64 pixels, so this target takes the same single page as the two 32-bit
    // ones and differs from them only in the bits per pixel.
    Cache::Target* z16 = MakeTarget(0x100, 1, psm::Z_16, 64, 64, Cache::kDepthTarget);
    z->depthAliased = z16->depthAliased = 1;
    // A C_32 use with mask 0 rewrites all channels, so the colour target is deleted; the alias
    // flags are then checked on the depth targets that remain.
    cache->DropTargetAtBase(Cache::kColorTarget, 0x100, psm::C_32, 0, false);
    EXPECT_TRUE(ListOf(Cache::kColorTarget).empty());
    EXPECT_EQ(z->depthAliased, 0);
    EXPECT_EQ(z16->depthAliased, 1);  // other bits a pixel: not the same pixels
}

}  // namespace
