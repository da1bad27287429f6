/*
 * Checks the texture cache's bookkeeping below the level of whole textures: the linked list
 * addressed by 16-bit indices, the hashes and equality of its keys, the arithmetic of source
 * regions, and the lists of sources kept for each page. The list and key tests use plain objects.
 * The page tests build a source by hand, give it the pages of a rectangle, add it to the source
 * map, and compare the 512 page lists with a set of pages worked out block by block.
 */
#include <gtest/gtest.h>

#include <xxhash.h>

#include <numeric>
#include <set>
#include <vector>

#include "moltra/GS/GSState.h"
#include "tests/moltra/GS/Renderers/HW/GSTextureCacheTestSupport.h"

namespace {

using testing_support::Tex0;
using testing_support::TextureCacheTest;
using Cache = GSTextureCache;

// Follows Next from First to kEnd, so values come out front first; a list filled only by front
// inserts reads newest to oldest.
template <typename T>
std::vector<T> valuesOf(const FastList<T>& list) {
    std::vector<T> out;
    for (uint16_t i = list.First(); i != FastList<T>::kEnd; i = list.Next(i)) out.push_back(list.Value(i));
    return out;
}

TEST(TextureCacheLists, GrowOnTheFourthInsertKeepingOrderAndIndices) {
    FastList<uint32_t> list;
    const uint16_t a = list.InsertFrontGrowing(10), b = list.InsertFrontGrowing(20), c = list.InsertFrontGrowing(30);
    // Capacity 4 holds three elements, as the indices handed out begin at 1; the fourth insert has
    // to double it to 8.
    EXPECT_EQ(list.capacity(), 4);
    const uint16_t d = list.InsertFrontGrowing(40);
    EXPECT_EQ(list.capacity(), 8);
    EXPECT_EQ((std::vector<uint16_t>{a, b, c, d}), (std::vector<uint16_t>{1, 2, 3, 4}));
    EXPECT_EQ(valuesOf(list), (std::vector<uint32_t>{40, 30, 20, 10}));
    EXPECT_EQ(list.Value(b), 20u);
    list.Erase(b);
    EXPECT_EQ(list.InsertFrontGrowing(50), b);  // the free stack hands the freed index out first
    // With 2 in use again, the next insert gets 5, the first index never handed out.
    EXPECT_EQ(list.InsertFrontGrowing(60), 5);
}

TEST(TextureCacheLists, MoveToFrontKeepsTheOthersInOrder) {
    FastList<uint32_t> list;
    const uint16_t oldest = list.InsertFrontGrowing(1);
    for (uint32_t v = 2; v <= 5; ++v) list.InsertFrontGrowing(v);
    list.MoveToFront(oldest);
    EXPECT_EQ(valuesOf(list), (std::vector<uint32_t>{1, 5, 4, 3, 2}));
    list.MoveToFront(oldest);  // already first
    EXPECT_EQ(valuesOf(list), (std::vector<uint32_t>{1, 5, 4, 3, 2}));
    // The walk from the back checks the Prev links, which a forward walk would leave untested.
    std::vector<uint32_t> backwards;
    for (uint16_t i = list.Last(); i != FastList<uint32_t>::kEnd; i = list.Prev(i)) backwards.push_back(list.Value(i));
    EXPECT_EQ(backwards, (std::vector<uint32_t>{2, 3, 4, 5, 1}));
}

// EXPECT_EXIT runs the block in a child process, so the exit with code 1 does not end the test
// program. The expected message is a regular expression, hence the escaped brackets and full stop.
TEST(TextureCacheListsDeathTest, GrowingPast65535ElementsIsFatal) {
    EXPECT_EXIT(
        {
            FastList<uint32_t> list;
            for (uint32_t v = 0; v < 65535; ++v) list.InsertFrontGrowing(v);
        },
        testing::ExitedWithCode(1),
        "FastList size maxed out at USHRT_MAX \\(65535\\) elements, cannot grow futhermore\\.");
}

TEST(TextureCacheKeys, HashesAreTheStatedFunctions) {
    EXPECT_EQ(HashCacheFnv1a(0), 0xA8C7F832281A39C5u);
    EXPECT_EQ(HashOfHashCacheKey(Cache::HashCacheKey{}), 0xDBC66B020D8743F2u);

    std::vector<uint32_t> entries(256);
    std::iota(entries.begin(), entries.end(), 0x80000000u);
    for (const uint16_t count : {uint16_t{16}, uint16_t{256}}) {
        SCOPED_TRACE(count);
        // The hash covers exactly count entries of four bytes: 64 bytes for 16 entries and 1024
        // for 256.
        EXPECT_EQ(Cache::PaletteKeyHash{}({entries.data(), count}), XXH3_64bits(entries.data(), count * 4u));
    }
    std::vector<uint32_t> copy = entries;
    // Keys compare by contents, not by address: copy is a separate buffer. Different counts are
    // unequal even where the shared first 16 entries agree.
    EXPECT_TRUE(Cache::PaletteKeyEqual{}({entries.data(), 256}, {copy.data(), 256}));
    EXPECT_FALSE(Cache::PaletteKeyEqual{}({entries.data(), 16}, {copy.data(), 256}));
    // Only the last entry changes, so the 256-entry keys now differ while the 16-entry keys, which
    // end long before it, stay equal.
    copy[255] ^= 1;
    EXPECT_FALSE(Cache::PaletteKeyEqual{}({entries.data(), 256}, {copy.data(), 256}));
    EXPECT_TRUE(Cache::PaletteKeyEqual{}({entries.data(), 16}, {copy.data(), 16}));

    Cache::HashCacheKey key{1, 2, 3, 4, 5, 6};
    const Cache::HashCacheKey bare = Cache::HashCacheKey::WithoutClutHash(key);
    EXPECT_EQ(bare.CLUTHash, 0u);
    // Clearing the same field in the original and comparing shows that WithoutClutHash left the
    // other fields alone.
    key.CLUTHash = 0;
    EXPECT_EQ(bare, key);
}

TEST(TextureCacheKeys, SourceRegionsGiveTheWholeTextureOnAnUnsetAxis) {
    Cache::SourceRegion none;
    EXPECT_EQ(none.RectFor(64, 32), (GSRect{0, 0, 64, 32}));
    EXPECT_EQ(none.SizeFor(64, 32).width, 64);

    Cache::SourceRegion rows;
    rows.SetY(4, 20);
    EXPECT_EQ(rows.RectFor(64, 32), (GSRect{0, 4, 64, 20}));
    EXPECT_EQ(rows.SizeFor(64, 32).width, 64);
    EXPECT_EQ(rows.SizeFor(64, 32).height, 16);

    Cache::SourceRegion narrow;
    // At level 3 both edges shift to 1 (10 / 8 and 13 / 8), which would leave nothing, so the
    // right edge is held one past the left.
    narrow.SetX(10, 13);
    const Cache::SourceRegion level3 = narrow.ForMipLevel(3);
    EXPECT_EQ(level3.Left(), 1);
    EXPECT_EQ(level3.Right() - level3.Left(), 1);  // never 0
    EXPECT_FALSE(level3.HasY());
}

class TextureCachePages : public TextureCacheTest {
protected:
    // Oracle: the pages of every block of the rectangle, block by block through local-memory addressing.
    static std::set<uint32_t> pagesOfBlocks(uint32_t bp, uint32_t bw, uint32_t psm, const GSRect& rect) {
        const GSSwizzleLayout& layout = GSPixelFormatTable[psm].swizzle;
        const GSSize block = GSPixelFormatTable[psm].blockSize;
        std::set<uint32_t> pages;
        // Steps whole blocks from the rectangle's corner, so the corner has to lie on a block
        // boundary. The shift by 5 turns a block number into a page number, at 32 blocks a page.
        for (int32_t y = rect.top; y < rect.bottom; y += block.height)
            for (int32_t x = rect.left; x < rect.right; x += block.width)
                pages.insert(GSPixelBlockAddress(layout, x, y, bp, bw) >> 5);
        return pages;
    }

    // Bypasses CreateSource so that a test picks the pages itself. They are set before Add, which
    // links the source into the lists of those pages.
    Cache::Source* AddSource(uint32_t bp, uint32_t bw, uint32_t psm, const GSRect& rect) {
        auto* source = new Cache::Source({Tex0(bp, bw, psm)}, {0});
        source->pages = GSPageWalker::ForRect(GSMakeBufferLayout(bp, bw, psm), rect);
        cache->sourceMap.Add(source);
        return source;
    }

    // How many times each page's list holds the source.
    std::vector<int> linksOf(const Cache::Source* source) const {
        std::vector<int> links(512);
        for (uint32_t p = 0; p < 512; ++p)
            for (const Cache::Source* s : valuesOf(cache->sourceMap.pageSources[p])) links[p] += s == source;
        return links;
    }

    // A count of 2 fails just as a missing link does. The second loop checks that pageListIndex
    // gives the source's own slot in each page's list, which lets an entry be reached without a
    // search.
    void ExpectLinkedOnceInto(const Cache::Source* source, const std::set<uint32_t>& pages) {
        const std::vector<int> links = linksOf(source);
        for (uint32_t p = 0; p < 512; ++p) EXPECT_EQ(links[p], pages.count(p) ? 1 : 0) << "page " << p;
        for (const uint32_t p : pages)
            EXPECT_EQ(cache->sourceMap.pageSources[p].Value(source->pageListIndex[p]), source);
    }
};

TEST_F(TextureCachePages, AWalkPastPage511LinksEveryPageOnceAndRemovalUnlinksThem) {
    // 32 pages wide and 32 rows from page 510: more than 512 page visits, so the walk takes its slow path.
    const uint32_t bp = 510 * 32, bw = 32;
    // A C_32 page is 64 x 32 pixels, so this is 32 x 32 = 1024 visits over 512 pages: numbering
    // wraps from 511 to 0, and pages come up again that must not be linked again.
    const GSRect rect{0, 0, 2048, 1024};
    Cache::Source* source = AddSource(bp, bw, psm::C_32, rect);
    ASSERT_TRUE(source->pages.exceedsMemory);
    // A neighbour in page 0's list: removing the large source must leave this entry and its stored
    // index intact.
    Cache::Source* other = AddSource(0, 1, psm::C_32, {0, 0, 64, 32});
    ExpectLinkedOnceInto(source, pagesOfBlocks(bp, bw, psm::C_32, rect));

    cache->sourceMap.RemoveSource(source);
    EXPECT_FALSE(cache->sourceMap.sources.contains(source));
    for (uint32_t p = 0; p < 512; ++p)
        EXPECT_EQ(cache->sourceMap.pageSources[p].size(), p == 0 ? 1u : 0u) << "page " << p;
    ExpectLinkedOnceInto(other, {0});
}

TEST_F(TextureCachePages, AThreeRowWalkWithAnOffsetBaseVisitsNoPageTwice) {
    // A base five blocks into a page: each row of pages reaches into the first page of the next row.
    const uint32_t bp = 40 * 32 + 5, bw = 2;
    // Two pages across and three down. With the five-block offset the first row covers pages 40 to
    // 42 and the second starts in page 42 again; altogether pages 40 to 46 must be linked once
    // each.
    const GSRect rect{0, 0, 128, 96};
    Cache::Source* source = AddSource(bp, bw, psm::C_32, rect);
    ASSERT_FALSE(source->pages.exceedsMemory);
    ASSERT_EQ(source->pages.rowCount, 3);
    ExpectLinkedOnceInto(source, pagesOfBlocks(bp, bw, psm::C_32, rect));
}

}  // namespace
