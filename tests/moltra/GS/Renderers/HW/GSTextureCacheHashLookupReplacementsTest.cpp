// The hash-cache lookup's dump and replacement branches, through the real replacement service: a colour
// entry and a dump per palette while dumping, and a paletted lookup read as colour while a replacement loads
// or exists for another palette.

#include <filesystem>
#include <vector>

#include "tests/moltra/GS/Renderers/HW/GSTextureReplacementsTestSupport.h"

namespace {

using namespace testing_support;
using Cache = GSTextureCache;

// Looks one 128x128 indexed texture up in the hash cache while the replacement service is open. A
// test may first place a file under one palette's key, then opens the service with its options and
// calls Lookup. Registers and texels never change, so two lookups differ only by palette or by
// what the service has loaded.
class HashLookupReplacements : public ReplacementTest {
protected:
    // Base 0, buffer width 2 (2 * 64 = 128 pixels), 8-bit indices and size exponents 7 and 7, so 1
    // << 7 = 128 texels each way, the rectangle SetUp writes.
    static constexpr uint64_t kTex0 = uint64_t{0} | uint64_t{2} << 14 | uint64_t{psm::P_8} << 20 | 7ull << 26 | 7ull << 30;

    void SetUp() override {
        ReplacementTest::SetUp();
        renderer->cachedFRAME.raw = 0x100;  // the draw renders far from the texture
        WritePixels(0, 2, psm::P_8, {0, 0, 128, 128}, [](int32_t x, int32_t y) { return uint32_t(x * 7 + y); });
    }
    // Must take the same registers, palette and empty arguments as Lookup, or a file named from
    // this key would not match the lookup.
    Cache::HashCacheKey KeyFor(const std::vector<uint32_t>& clut) {
        return Cache::HashCacheKey::Create(*cache, {kTex0}, {0}, clut.data(), nullptr, {});
    }
    // A replacement file named for the key.
    void ReplaceKey(const Cache::HashCacheKey& key) {
        const fs::path name =
            fs::path(GSTextureReplacements::BuildReplacementFileName(GSTextureReplacements::TextureNameForKey(key, 0), 0))
                .filename();
        AddReplacement(name.string());
    }
    // The flag goes both ways: the caller passes in whether it wants a paletted texture and reads
    // back whether it got one.
    Cache::HashCacheEntry* Lookup(const std::vector<uint32_t>& clut, bool& paletted) {
        return cache->LookupHashCache({kTex0}, {0}, paletted, clut.data(), nullptr, {});
    }

    const std::vector<uint32_t> clutA = std::vector<uint32_t>(256, 0x80102030);
    const std::vector<uint32_t> clutB = std::vector<uint32_t>(256, 0x80405060);
};

TEST_F(HashLookupReplacements, WhileDumpingEachPaletteGetsItsOwnColourEntryAndDump) {
    OpenWith([](GSRenderOptions& o) { o.DumpReplaceableTextures = 1; });
    for (const auto* clut : {&clutA, &clutB}) {
        bool paletted = false;
        Cache::HashCacheEntry* e = Lookup(*clut, paletted);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->texture->format, gs_texture_format::kColor);
    }
    EXPECT_EQ(cache->hashCache.size(), 2u);
    // The dumps are written by the worker, so counting files before it finishes could miss some.
    WaitForWorker();
    size_t dumps = 0;
    for (const auto& entry : fs::directory_iterator(DumpFolder())) dumps += entry.path().extension() == ".png";
    EXPECT_EQ(dumps, 2u);
}

TEST_F(HashLookupReplacements, APendingReplacementLoadsTheTextureAsColourUntilItArrives) {
    const Cache::HashCacheKey key = KeyFor(clutA);
    ReplaceKey(key);
    OpenWith([](GSRenderOptions& o) {
        o.LoadTextureReplacements = 1;
        o.ReplacementOptionD = 1;  // loaded on the worker
    });
    bool paletted = true;
    Cache::HashCacheEntry* e = Lookup(clutA, paletted);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(paletted);
    EXPECT_EQ(e->texture->format, gs_texture_format::kColor);
    EXPECT_FALSE(e->isReplacement);
    // Gives back the reference the lookup took, as no source here will release it.
    --e->refcount;

    WaitForWorker();
    renderer->OnVSync(0, false, true);  // the vsync picks up what the worker loaded
    paletted = true;
    Cache::HashCacheEntry* replaced = Lookup(clutA, paletted);
    ASSERT_NE(replaced, nullptr);
    EXPECT_TRUE(replaced->isReplacement);
    // The texture in memory is 128 wide, so a width of 4 shows that the file's image was used.
    EXPECT_EQ(replaced->texture->width, 4);
}

TEST_F(HashLookupReplacements, AReplacementUnderAnotherPaletteTurnsAPalettedLookupIntoColour) {
    ReplaceKey(KeyFor(clutB));
    OpenWith([](GSRenderOptions& o) {
        o.LoadTextureReplacements = 1;
        o.ReplacementOptionD = 0;
    });
    bool paletted = true;
    Cache::HashCacheEntry* e = Lookup(clutA, paletted);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(paletted);
    EXPECT_EQ(e->texture->format, gs_texture_format::kColor);
    // Only clutB has a file, so clutA still gets the texels from memory, merely converted to
    // colour.
    EXPECT_FALSE(e->isReplacement);
}

}  // namespace
