#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <numeric>
#include <set>
#include <vector>

#include "tests/common/LogCapture.h"
#include "tests/moltra/GS/Renderers/HW/GSTextureCacheTestSupport.h"

namespace {

using testing_support::Tex0;
using testing_support::TextureCacheTest;
using Cache = GSTextureCache;

// One of every kind of entry: targets, a local-memory source, a shared view of a target, a source borrowing
// a hash-cache texture, a source copied from a target, a source with a palette texture, an unreferenced
// replacement in the hash cache and the draw's scratch texture.
struct World {
    Cache::Target* colour = nullptr;
    Cache::Target* depth = nullptr;
    Cache::Source* local = nullptr;
    Cache::Source* view = nullptr;
    Cache::Source* borrower = nullptr;
    Cache::Source* copy = nullptr;
    Cache::Source* paletted = nullptr;
    Cache::HashCacheEntry* borrowed = nullptr;
    Cache::HashCacheEntry* replacement = nullptr;
};

class TextureCacheLife : public TextureCacheTest {
protected:
    GSTexture* Sampled(int32_t w, int32_t h, uint8_t format = gs_texture_format::kColor) {
        return device->ObtainSampledTexture(w, h, 1, format, false);
    }

    Cache::Source* NewSource(uint32_t page) {
        auto* s = new Cache::Source({Tex0(page * 32, 1, psm::C_32, 6, 5)}, {0});
        s->pages = GSPageWalker::ForRect(GSMakeBufferLayout(page * 32, 1, psm::C_32), {0, 0, 64, 32});
        cache->sourceMap.Add(s);
        return s;
    }

    // Enters a hash-cache entry as the hash-cache lookup does, its bytes counted.
    Cache::HashCacheEntry* NewEntry(uint64_t hash, bool isReplacement) {
        Cache::HashCacheEntry entry;
        entry.texture = Sampled(32, 32);
        entry.isReplacement = isReplacement;
        (isReplacement ? cache->hashCacheReplacementMemoryUsage : cache->hashCacheMemoryUsage) +=
            Cache::CountedBytes(entry.texture);
        Cache::HashCacheKey key;
        key.TEX0Hash = hash;
        return &cache->hashCache.emplace(key, entry).first->second;
    }

    World Populate() {
        World w;
        w.colour = MakeTarget(0, 1, psm::C_32, 64, 64);
        w.depth = MakeTarget(0x1000, 1, psm::Z_32, 64, 64, Cache::kDepthTarget);
        w.local = NewSource(100);
        cache->ReplaceSourceTexture(w.local, Sampled(64, 32), 1.0f, {64, 32}, nullptr, false);
        w.view = NewSource(0);
        cache->ReplaceSourceTexture(w.view, w.colour->texture, 1.0f, {64, 64}, nullptr, true);
        w.view->fromTargetPtr = w.colour;
        w.view->targetDirect = 1;
        w.borrowed = NewEntry(1, false);
        w.replacement = NewEntry(2, true);
        w.replacement->age = 9;
        w.borrower = NewSource(101);
        cache->ReplaceSourceTexture(w.borrower, w.borrowed->texture, 1.0f, {32, 32}, w.borrowed, false);
        // A copy of a target's area counts as target memory, as the target-source creation counts it.
        w.copy = NewSource(1);
        w.copy->texture = Sampled(64, 64);
        w.copy->fromTargetPtr = w.colour;
        w.copy->fromTarget = 1;
        cache->targetMemoryUsage += Cache::CountedBytes(w.copy->texture);
        w.paletted = NewSource(102);
        cache->ReplaceSourceTexture(w.paletted, Sampled(64, 32, gs_texture_format::kUNorm8), 1.0f, {64, 32}, nullptr,
                                    false);
        std::vector<uint32_t> clut(256);
        std::iota(clut.begin(), clut.end(), 0xFF000000u);
        auto palette = std::make_shared<Cache::Palette>(*cache, clut.data(), 256, true);
        cache->paletteMap[1].emplace(Cache::PaletteKey{palette->clut, 256}, palette);
        w.paletted->palette = palette;
        w.paletted->paletteTexture = palette->texture;
        cache->SetDrawScratchTexture(device->ObtainDrawTarget(64, 64, gs_texture_format::kColor, false, true));
        // The draw's own view of the depth target, outside the source map.
        cache->temporarySource = new Cache::Source({Tex0(0x1000, 1, psm::Z_32)}, {0});
        cache->temporarySource->texture = w.depth->texture;
        cache->temporarySource->sharedTexture = 1;
        cache->temporarySource->fromTargetPtr = w.depth;
        cache->layoutRectMemo[{{}, Cache::LayoutMemoKind::MapRect}] = {true, {0, 0, 8, 8}};
        cache->targetHeights.InsertFrontGrowing({0, 64, 64, 0});
        return w;
    }

    // Every texture the device made is held by exactly one owner or lies in the pool, and each counter is the
    // sum of the counted sizes of what it covers.
    void ExpectOwnershipAndCounters() {
        std::map<const GSTexture*, int> holders;
        const auto own = [&](const GSTexture* t) {
            if (t) ++holders[t];
        };
        uint64_t targets = 0, sources = 0, hashed = 0, replacements = 0;
        for (int32_t type : {Cache::kColorTarget, Cache::kDepthTarget}) {
            const auto& list = cache->targetLists[type];
            for (uint16_t i = list.First(); i != FastList<Cache::Target*>::kEnd; i = list.Next(i))
                EXPECT_EQ(list.Value(i)->type, type);
        }
        for (const Cache::Target* t : Targets()) {
            if (t->sharedTexture) continue;
            own(t->texture);
            targets += Cache::CountedBytes(t->texture);
        }
        std::set<const Cache::Palette*> palettes;
        for (const Cache::Source* s : cache->sourceMap.sources) {
            if (s->palette) palettes.insert(s->palette.get());
            if (s->sharedTexture || s->hashCacheEntry) continue;
            own(s->texture);
            (s->fromTargetPtr ? targets : sources) += Cache::CountedBytes(s->texture);
        }
        for (const auto& map : cache->paletteMap)
            for (const auto& [key, palette] : map) palettes.insert(palette.get());
        for (const Cache::Palette* p : palettes) {
            own(p->texture);
            sources += Cache::CountedBytes(p->texture);
        }
        for (const auto& [key, entry] : cache->hashCache) {
            own(entry.texture);
            (entry.isReplacement ? replacements : hashed) += Cache::CountedBytes(entry.texture);
        }
        own(cache->drawScratchTexture);
        for (const auto* pool : {&device->texturePool, &device->targetPool})
            for (uint16_t i = pool->First(); i != FastList<GSTexture*>::kEnd; i = pool->Next(i)) own(pool->Value(i));
        for (const GSTexture* t : Allocated()) EXPECT_EQ(holders[t], 1) << t;
        EXPECT_EQ(cache->targetMemoryUsage, targets);
        EXPECT_EQ(cache->sourceMemoryUsage, sources);
        EXPECT_EQ(cache->hashCacheMemoryUsage, hashed);
        EXPECT_EQ(cache->hashCacheReplacementMemoryUsage, replacements);
    }

    // The textures the device made, from its allocation log.
    std::vector<const GSTexture*> Allocated() const {
        std::vector<const GSTexture*> out;
        for (const GSHeadlessCall& c : device->Calls())
            if (std::strcmp(c.name, "AllocateTexture") == 0 && c.destination)
                out.push_back(static_cast<const GSTexture*>(c.destination));
        return out;
    }

    bool InPool(const GSTexture* t) const {
        for (const auto* pool : {&device->texturePool, &device->targetPool})
            for (uint16_t i = pool->First(); i != FastList<GSTexture*>::kEnd; i = pool->Next(i))
                if (pool->Value(i) == t) return true;
        return false;
    }
};

TEST_F(TextureCacheLife, CountersAndOwnershipHoldThroughReplacementAndRemoval) {
    World w = Populate();
    EXPECT_EQ(cache->sourceMemoryUsage, 64u * 32 * 4 + 64u * 32 + 256 * 4);  // 8-bit texture: one byte a texel
    ExpectOwnershipAndCounters();

    GSTexture* old = w.local->texture;
    cache->ReplaceSourceTexture(w.local, Sampled(128, 32), 1.0f, {128, 32}, nullptr, false);
    EXPECT_TRUE(InPool(old));
    ExpectOwnershipAndCounters();

    // A shared view given a texture of its own keeps the target's texture where it is.
    GSTexture* shared = w.view->texture;
    w.view->fromTargetPtr = nullptr;
    cache->ReplaceSourceTexture(w.view, Sampled(64, 64), 1.0f, {64, 64}, nullptr, false);
    EXPECT_FALSE(InPool(shared));
    EXPECT_EQ(w.colour->texture, shared);
    ExpectOwnershipAndCounters();

    // The borrower moves to the replacement: the first entry is unreferenced and starts ageing afresh.
    w.borrowed->age = 5;
    cache->ReplaceSourceTexture(w.borrower, w.replacement->texture, 1.0f, {32, 32}, w.replacement, false);
    EXPECT_EQ(w.borrowed->refcount, 0u);
    EXPECT_EQ(w.borrowed->age, 0);
    EXPECT_EQ(w.replacement->refcount, 1u);
    EXPECT_FALSE(InPool(w.borrowed->texture));
    ExpectOwnershipAndCounters();

    GSTexture* borrowedTexture = w.replacement->texture;
    cache->sourceMap.RemoveSource(w.borrower);
    EXPECT_EQ(w.replacement->refcount, 0u);
    EXPECT_FALSE(InPool(borrowedTexture));  // the borrower does not give it back
    ExpectOwnershipAndCounters();

    cache->sourceMap.RemoveSource(w.paletted);  // the palette lives on in its map
    ExpectOwnershipAndCounters();
    cache->EraseHashCacheEntry(cache->hashCache.find(Cache::HashCacheKey{1}));
    EXPECT_EQ(cache->hashCacheMemoryUsage, 0u);
    ExpectOwnershipAndCounters();
    cache->RemoveSourcesOfTarget(w.colour);          // the copy
    EXPECT_EQ(cache->sourceMap.sources.size(), 2u);  // the local source and the former view
    EXPECT_FALSE(cache->sourceMap.sources.contains(w.copy));
    ExpectOwnershipAndCounters();
    GSTexture* viewed = cache->temporarySource->texture;
    cache->DropPendingSource();
    EXPECT_EQ(cache->temporarySource, nullptr);
    EXPECT_FALSE(InPool(viewed));  // the depth target's
    ExpectOwnershipAndCounters();
}

TEST_F(TextureCacheLife, PalettesMatchByTheirEntriesAndLiveWithoutATextureTheyCouldNotGet) {
    std::vector<uint32_t> clut(256);
    std::iota(clut.begin(), clut.end(), 0x10000000u);
    clut[7] = 0xF0000000;
    Cache::Source source({0}, {0});
    source.palette = std::make_shared<Cache::Palette>(*cache, clut.data(), 256, false);
    EXPECT_EQ(source.palette->alphaMin, 0x10);
    EXPECT_EQ(source.palette->alphaMax, 0xF0);
    EXPECT_EQ(source.palette->texture, nullptr);  // made on demand only
    EXPECT_TRUE(source.ClutMatches(clut.data(), 256));
    EXPECT_FALSE(source.ClutMatches(clut.data(), 16));
    clut[255] ^= 1;
    EXPECT_FALSE(source.ClutMatches(clut.data(), 256));

    testing_support::LogCapture log;
    device->FailNextAllocations(2);  // the pool retries once after purging
    source.palette->CreateTexture();
    EXPECT_EQ(source.palette->texture, nullptr);
    EXPECT_TRUE(log.Contains("Failed to allocate 256x1 texture for palette"));
    EXPECT_EQ(cache->sourceMemoryUsage, 0u);
    source.palette->CreateTexture();
    ASSERT_NE(source.palette->texture, nullptr);
    EXPECT_EQ(cache->sourceMemoryUsage, 1024u);
    source.palette.reset();  // the last holder: the texture goes back, its bytes leave the counter
    EXPECT_EQ(cache->sourceMemoryUsage, 0u);
    ExpectOwnershipAndCounters();
}

TEST_F(TextureCacheLife, DropAllPurgesTheNamedKindsAndAlwaysTheScratchTexture) {
    for (int flags = 0; flags < 8; ++flags) {
        const bool sources = flags & 1, targets = flags & 2, hashCache = flags & 4;
        SCOPED_TRACE(testing::Message() << "sources " << sources << " targets " << targets << " hash " << hashCache);
        ActiveTextureCache = std::make_unique<GSTextureCache>(*ActiveGSRenderer);
        cache = ActiveTextureCache.get();
        World w = Populate();
        w.borrowed->age = 7;
        GSTexture* scratch = cache->DrawScratchTexture();
        cache->DropAll(sources, targets, hashCache);
        ExpectOwnershipAndCounters();

        EXPECT_EQ(cache->DrawScratchTexture(), nullptr);
        EXPECT_TRUE(InPool(scratch));
        const bool sourcesGone = sources || targets;
        EXPECT_EQ(cache->sourceMap.sources.size(), sourcesGone ? 0u : hashCache ? 4u : 5u);
        EXPECT_EQ(cache->paletteMap[1].size(), sourcesGone ? 0u : 1u);
        EXPECT_EQ(Targets().size(), targets ? 0u : 2u);
        EXPECT_EQ(cache->layoutRectMemo.size(), targets ? 0u : 1u);
        EXPECT_EQ(cache->targetHeights.size(), targets ? 0u : 1u);
        EXPECT_EQ(cache->hashCache.size(), hashCache ? 0u : 2u);
        if (sourcesGone && !hashCache) {
            // Purged borrowers let go of their entry, which then ages afresh; an entry nobody borrowed keeps its age.
            EXPECT_EQ(w.borrowed->refcount, 0u);
            EXPECT_EQ(w.borrowed->age, 0);
            EXPECT_EQ(w.replacement->age, 9);
        }
        if (sourcesGone) {
            for (const FastList<Cache::Source*>& list : cache->sourceMap.pageSources) EXPECT_TRUE(list.empty());
        }
    }
    // The last cache goes as the renderer's would: everything back in the pool.
    ActiveTextureCache.reset();
    cache = nullptr;
    for (const GSTexture* t : Allocated()) EXPECT_TRUE(InPool(t)) << t;
}

}  // namespace
