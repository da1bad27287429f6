// The hash cache on the headless device: its keys and content hashes (oracle: XXH3_64bits over bytes the test
// takes from local memory itself), its lookup and the per-vsync ageing of entries, sources and targets.

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <random>
#include <vector>

#include "moltra/GS/Renderers/HW/GSTextureCacheBlocks.h"
#include "tests/moltra/GS/Renderers/HW/GSTextureCacheTestSupport.h"

namespace {

using testing_support::Tex0;
using testing_support::TextureCacheTest;
using Cache = GSTextureCache;

// Checks the hash cache by building GS local memory or cache entries by hand, then comparing what
// the cache derives from them with values worked out in the test. Key tests write texels and
// compare digests, lookup tests go through LookupHashCache, and ageing tests call the per-vsync
// passes a counted number of times. The tests share the cache's map and its byte counters, so an
// entry inserted by hand must also be added to the counter that eviction later reduces.
class HashCache : public TextureCacheTest {
protected:
    void SetUp() override {
        TextureCacheTest::SetUp();
        // The draw renders far from the textures, so their sources outlive it.
        renderer->cachedFRAME.raw = 0x100;
        // FRAME and ZBUF bases count pages of 32 blocks, so 0x100 is block 0x2000. That is just
        // past the largest texture here: 1024 x 512 in C_32 fills pages 0 to 0xFF.
        renderer->cachedZBUF.raw = 0x101;
    }
    // The generator restarts from the seed on each call, so two calls with equal arguments write
    // identical texels. The region test depends on this.
    void FillRandom(uint32_t bp, uint32_t bw, uint32_t psm, const GSRect& rect, uint32_t seed) {
        std::mt19937 rng(seed);
        WritePixels(bp, bw, psm, rect, [&](int32_t, int32_t) { return static_cast<uint32_t>(rng()); });
    }
    Cache::HashCacheKey Key(uint64_t tex0, uint64_t texa = 0, Cache::SourceRegion region = {}) {
        return Cache::HashCacheKey::Create(*cache, {tex0}, {texa}, nullptr, nullptr, region);
    }
    // paletted is both input and output: set it again before each lookup, as the call may change
    // it. Each successful lookup of an entry also takes a reference on it.
    Cache::HashCacheEntry* Lookup(uint64_t tex0, bool& paletted, const uint32_t* clut = nullptr) {
        return cache->LookupHashCache({tex0}, {0}, paletted, clut, nullptr, {});
    }
    // An entry nobody holds, with a texture of its own.
    void InsertIdle(uint64_t hash) {
        // Only TEX0Hash differs between these keys, so each call needs a new hash. A repeated one
        // would overwrite the entry, lose its texture and count its bytes twice.
        Cache::HashCacheKey key;
        key.TEX0Hash = hash;
        GSTexture* t = device->ObtainSampledTexture(8, 8, 1, gs_texture_format::kColor, false);
        cache->hashCache[key] = {t, 0, 0, 0, 255, 1, 0};
        cache->hashCacheMemoryUsage += Cache::CountedBytes(t);
    }
};

TEST_F(HashCache, KeysKeepTheFormatAndSizesAndTexaOnlyForDirect16And24BitFormats) {
    // 0x55 sits in bits 40-47, outside the mask 0xFF000080FF, so a kept TEXA must come out as
    // 0x3400008012.
    const uint64_t texa = 0x12 | 0x8000 | uint64_t{0x34} << 32 | uint64_t{0x55} << 40;
    struct Case {
        uint32_t psm;
        bool keepsTexa;
    };
    for (const Case c : {Case{psm::C_32, false}, Case{psm::C_24, true}, Case{psm::C_16, true}, Case{psm::P_8, false}}) {
        SCOPED_TRACE(c.psm);
        const uint64_t tex0 = Tex0(0x123, 3, c.psm, 6, 5) | uint64_t{1} << 34 | uint64_t{0x2F} << 37;
        const Cache::HashCacheKey key = Key(tex0, texa);
        // The mask keeps bits 20-33: format, TW and TH. Base 0x123, width 3, bit 34 and the
        // palette bits from 37 up must vanish, so equal contents at another address can share an
        // entry.
        EXPECT_EQ(key.TEX0, tex0 & 0x3FFF00000);
        EXPECT_EQ(key.TEXA, c.keepsTexa ? texa & 0xFF000080FF : 0u);
    }
}

TEST_F(HashCache, TheBlockPathDigestsWholeBlocksInBlockRowOrder) {
    FillRandom(0x40, 2, psm::C_32, {0, 0, 128, 64}, 1);
    std::vector<uint8_t> blocks;
    for (int32_t y = 0; y < 64; y += 8)
        for (int32_t x = 0; x < 128; x += 8) {
            // Blocks are swizzled within a page, so walking x then y does not read memory
            // linearly. The address is a block number, hence the factor 256: 8 x 8 texels of 4
            // bytes. The 128 x 64 texture gives 16 x 8 blocks, 32768 bytes.
            const uint32_t block = GSBlockAddress(psm::C_32, 0x40, 2, x, y);
            blocks.insert(blocks.end(), memory->vm + block * 256, memory->vm + block * 256 + 256);
        }
    EXPECT_EQ(Key(Tex0(0x40, 2, psm::C_32, 7, 6)).TEX0Hash, XXH3_64bits(blocks.data(), blocks.size()));
}

TEST_F(HashCache, ARegionOffTheBlockGridHashesItsOwnTexels) {
    // Two C_32 textures alike but in the region's last column; the region starts at x 3.
    Cache::SourceRegion region;
    // The right edge is exclusive: columns 3 to 18, 16 texels a row. Column 18, rewritten in the
    // second round, is therefore the last one hashed.
    region.SetX(3, 19);
    region.SetY(0, 8);
    uint64_t keys[2];
    for (int i = 0; i < 2; ++i) {
        FillRandom(0, 1, psm::C_32, {0, 0, 64, 32}, 2);
        if (i == 1) WritePixels(0, 1, psm::C_32, {18, 0, 19, 8}, [](int32_t, int32_t) { return 0xDEADBEEFu; });
        keys[i] = Key(Tex0(0, 1, psm::C_32, 6, 5), 0, region).TEX0Hash;
        // The region's rows taken out of the block-aligned read (0..24).
        const std::vector<uint32_t> aligned = ReadTexels(0, 1, psm::C_32, {0, 0, 24, 8}, 0);
        std::vector<uint32_t> rows;
        // Rows of the aligned read are 24 texels apart. Row 1, for example, contributes indices 27
        // to 42; eight rows give 128 texels, 512 bytes.
        for (int32_t y = 0; y < 8; ++y) rows.insert(rows.end(), &aligned[y * 24 + 3], &aligned[y * 24 + 19]);
        EXPECT_EQ(keys[i], XXH3_64bits(rows.data(), rows.size() * 4));
    }
    EXPECT_NE(keys[0], keys[1]);
}

TEST_F(HashCache, FromClampGivesTheRegionClampPair) {
    // TW 8, WMS 2, MINU 16, MAXU 319.
    const GIFRegCLAMP clamp{2 | uint64_t{16} << 4 | uint64_t{319} << 14};
    const Cache::SourceRegion r = Cache::SourceRegion::FromClamp({Tex0(0, 4, psm::C_32, 8, 8)}, clamp);
    EXPECT_EQ(r.Left(), 16);
    // MAXU is inclusive, so the exclusive edge is 319 + 1. It lies beyond the 256 texels of TW 8,
    // so the region is not cut to the texture's width.
    EXPECT_EQ(r.Right(), 320);
    EXPECT_FALSE(r.HasY());
}

TEST_F(HashCache, LookupTakesWhatPreloadingAllows) {
    struct Case {
        const char* why;
        uint8_t preloading;
        uint64_t tex0;
        bool cached;
    };
    const Case cases[] = {
        {"C_32 256 x 256, preloading 1", 1, Tex0(0, 4, psm::C_32, 8, 8), false},
        {"P_8H 512 x 512, preloading 1", 1, Tex0(0, 8, psm::P_8H, 9, 9), true},
        {"C_32 256 x 256, preloading 2", 2, Tex0(0, 4, psm::C_32, 8, 8), true},
        {"TW 11", 2, Tex0(0, 32, psm::C_32, 11, 4), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ActiveGSOptions.TexturePreloading = c.preloading;
        bool paletted = false;
        Cache::HashCacheEntry* e = Lookup(c.tex0, paletted);
        EXPECT_EQ(e != nullptr, c.cached);
        EXPECT_EQ(cache->hashCache.size(), c.cached ? 1u : 0u);
        // Without emptying the hash cache, the entry of the second row would still be there and
        // the third row would count two.
        cache->DropAll(false, false, true);
    }
    // TW 11 stays out with paletted set too.
    bool paletted = true;
    EXPECT_EQ(Lookup(Tex0(0, 32, psm::P_8, 11, 4), paletted), nullptr);
}

TEST_F(HashCache, OnePaletteTextureUnderTwoPalettesSharesOneIndexEntry) {
    FillRandom(0, 2, psm::P_8, {0, 0, 128, 128}, 3);
    std::vector<uint32_t> clutA(256, 0x11223344), clutB(256, 0x55667788);
    bool paletted = true;
    Cache::HashCacheEntry* a = Lookup(Tex0(0, 2, psm::P_8, 7, 7), paletted, clutA.data());
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(paletted);
    // The entry holds the 8-bit indices, not colours, which is why a second palette can reuse it.
    EXPECT_EQ(a->texture->format, gs_texture_format::kUNorm8);
    paletted = true;
    EXPECT_EQ(Lookup(Tex0(0, 2, psm::P_8, 7, 7), paletted, clutB.data()), a);
    EXPECT_EQ(a->refcount, 2u);
    EXPECT_EQ(cache->hashCache.size(), 1u);
}

TEST_F(HashCache, AFailedDeviceTextureInsertsNothing) {
    bool paletted = false;
    device->FailNextAllocations(2);  // the pool retries once after purging
    EXPECT_EQ(Lookup(Tex0(0, 4, psm::C_32, 8, 8), paletted), nullptr);
    EXPECT_TRUE(cache->hashCache.empty());
    EXPECT_EQ(cache->hashCacheMemoryUsage, 0u);
}

TEST_F(HashCache, UnreferencedEntriesDieAfterThirtyVsyncsAndThePassPrunesToEightHundred) {
    InsertIdle(1);
    for (int v = 0; v < 30; ++v) cache->AgeHashCache();
    EXPECT_EQ(cache->hashCache.size(), 1u);
    cache->AgeHashCache();  // the 31st
    EXPECT_TRUE(cache->hashCache.empty());
    EXPECT_EQ(cache->hashCacheMemoryUsage, 0u);

    for (uint64_t h = 1; h <= 805; ++h) InsertIdle(h);
    cache->AgeHashCache();
    // These entries are far too young for the age limit, so the five that go are removed by the
    // count limit alone.
    EXPECT_EQ(cache->hashCache.size(), 800u);
    EXPECT_EQ(cache->hashCacheMemoryUsage, 800u * 8 * 8 * 4);
}

TEST_F(HashCache, AReplacementStartsHeldNeverAgesAndRepointsItsBorrowers) {
    Cache::HashCacheKey fresh;
    fresh.TEX0Hash = 7;
    GSTexture* r = device->ObtainSampledTexture(16, 16, 1, gs_texture_format::kColor, false);
    cache->ReplaceHashCacheTexture(fresh, r, {0, 128});
    // Forty passes exceed the limit that removes an unreferenced entry on the 31st. The reference
    // the replacement starts with keeps it.
    for (int v = 0; v < 40; ++v) cache->AgeHashCache();
    ASSERT_EQ(cache->hashCache.count(fresh), 1u);
    EXPECT_EQ(cache->hashCache[fresh].refcount, 1u);

    // A source borrowing an entry's texture shows the replacement afterwards; the counters move with it.
    ActiveGSOptions.TexturePreloading = 2;
    FillRandom(0, 4, psm::C_32, {0, 0, 256, 256}, 4);
    Cache::Source* s = cache->CreateSource({Tex0(0, 4, psm::C_32, 8, 8)}, {0}, {0}, nullptr, 0, 0, nullptr, nullptr,
                                           nullptr, {}, false);
    ASSERT_NE(s->hashCacheEntry, nullptr);
    // Memory has not changed since the source was created, so this key finds the entry the source
    // borrows.
    const Cache::HashCacheKey key = Key(Tex0(0, 4, psm::C_32, 8, 8));
    GSTexture* replacement = device->ObtainSampledTexture(32, 32, 1, gs_texture_format::kColor, false);
    cache->ReplaceHashCacheTexture(key, replacement, {0, 255});
    EXPECT_EQ(s->texture, replacement);
    // The replaced 256 x 256 texture was the only one in this counter. Replacements are counted
    // apart: 1024 + 4096 = 5120 bytes, including the first one, which is still held.
    EXPECT_EQ(cache->hashCacheMemoryUsage, 0u);
    EXPECT_EQ(cache->hashCacheReplacementMemoryUsage, 16u * 16 * 4 + 32u * 32 * 4);
}

TEST_F(HashCache, SourcesLiveByTheirSizeAndBorrowing) {
    struct Case {
        const char* why;
        uint32_t tw, th;
        uint8_t preloading;
        int vsyncs;  // the source is gone after this many idle vsyncs, not before
    };
    // At 4 bytes a texel, 1024 x 256 and 512 x 512 are both 1 MiB and last until the 31st pass.
    // 1024 x 512 is 2 MiB and goes on the 4th, as does a 1 MiB source that borrows its texture.
    const Case cases[] = {
        {"1024 x 256", 10, 8, 2, 31},
        {"1024 x 512", 10, 9, 2, 4},
        {"512 x 512 borrowing", 9, 9, 2, 4},
        {"512 x 512", 9, 9, 2, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ActiveGSOptions.TexturePreloading = c.preloading;
        const uint64_t tex0 = Tex0(0, 16, psm::C_32, c.tw, c.th);
        // The label chooses the path, so rewording "borrowing" in the table would change what that
        // row tests.
        if (std::strstr(c.why, "borrowing")) {
            ASSERT_NE(cache->CreateSource({tex0}, {0}, {0}, nullptr, 0, 0, nullptr, nullptr, nullptr, {}, false)
                          ->hashCacheEntry,
                      nullptr);
        } else {
            // A source of its own texture, as when the hash cache was full or off.
            auto* s = new Cache::Source({tex0}, {0});
            s->texture = device->ObtainSampledTexture(1 << c.tw, 1 << c.th, 1, gs_texture_format::kColor, false);
            // The source is added by hand, so its bytes must be too, or its removal would subtract
            // what was never counted.
            cache->sourceMemoryUsage += Cache::CountedBytes(s->texture);
            s->ComputePages();
            cache->sourceMap.Add(s);
        }
        for (int v = 1; v < c.vsyncs; ++v) cache->AgeEntries();
        EXPECT_EQ(cache->sourceMap.sources.size(), 1u);
        cache->AgeEntries();
        EXPECT_TRUE(cache->sourceMap.sources.empty());
        cache->DropAll(true, true, true);
    }
}

TEST_F(HashCache, IdleTargetsStayUnlessOverwrittenOrOverlapped) {
    Cache::Target* kept = MakeTarget(0, 4, psm::C_32, 256, 64);
    Cache::Target* overwritten = MakeTarget(0x1000, 4, psm::C_32, 256, 64);
    // The dirty region covers the whole 256 x 64 target, which makes it count as overwritten.
    overwritten->AddDirtyRegion({0, 0, 256, 64}, psm::C_32, 4, 7, true);
    for (int v = 0; v < 61; ++v) cache->AgeEntries();
    const std::vector<Cache::Target*> left = Targets();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], kept);
    // Plain counting would give 61 after 61 passes; 10 shows that the age of a surviving idle
    // target is set back.
    EXPECT_EQ(kept->age, 10u);

    // At width 4, kept covers blocks 0 to 0xFF, so a target based at 0x20 starts inside it.
    MakeTarget(0x20, 4, psm::C_32, 256, 64);  // overlaps kept, which is idle
    // Age 60 makes the next pass the one that decides on removal, without running sixty more.
    kept->age = 60;
    cache->AgeEntries();
    // Only the pointer is compared, because kept may no longer be read once the pass has removed
    // it.
    for (const Cache::Target* t : Targets()) EXPECT_NE(t, kept);
}

}  // namespace
