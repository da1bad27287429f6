// Purging the texture cache whole or by kind, and removing or re-texturing single entries, with every
// memory counter kept equal to the sum of what it counts.

#include "moltra/GS/Renderers/HW/GSTextureCache.h"

#include "moltra/GS/GSGlobals.h"

namespace {

// A source lets go of the hash-cache texture it borrows: an entry nobody borrows starts ageing afresh.
void releaseBorrowed(GSTextureCache::HashCacheEntry* entry) {
    // The null test comes first, so callers may pass the field of a source that borrows nothing.
    // The age restarts just when the count reaches zero; an entry with borrowers left keeps its
    // age.
    if (entry && --entry->refcount == 0) entry->age = 0;
}

}  // namespace

// Unlinks by position: for a page the source covers, pageListIndex gives its slot in that page's
// list, so no list is searched. The pages and the borrowed entry are read from the source, so
// DestroySource has to come last.
void GSTextureCache::SourceMap::RemoveSource(Source* source) {
    sources.erase(source);
    source->pages.ForEachPage([&](uint32_t page) { pageSources[page].Erase(source->pageListIndex[page]); });
    releaseBorrowed(source->hashCacheEntry);
    m_cache.DestroySource(source);
}

void GSTextureCache::DropAll(bool sources, bool targets, bool hashCache) {
    ReleaseDrawScratchTexture();

    // Dropping targets drops the sources too, because a source may hold a target's texture and a
    // pointer to the target itself.
    if (sources || targets) {
        for (Source* s : sourceMap.sources) {
            releaseBorrowed(s->hashCacheEntry);
            DestroySource(s);
        }
        sourceMap.sources.clear();
        // The page lists are emptied in one go instead of through RemoveSource, which would walk
        // the pages of one source after another.
        for (FastList<Source*>& list : sourceMap.pageSources) list.Reset();
        for (auto& map : paletteMap) {
            map.clear();
            map.reserve(kPalettesReserved);
        }
        sourceMemoryUsage = 0;
    } else if (hashCache) {
        // A source that borrows a hash-cache texture cannot outlive the entry that owns it.
        std::vector<Source*> borrowers;
        // The borrowers are collected first because RemoveSource erases from the very set this
        // loop walks.
        for (Source* s : sourceMap.sources)
            if (s->hashCacheEntry) borrowers.push_back(s);
        for (Source* s : borrowers) sourceMap.RemoveSource(s);
    }

    if (targets) {
        for (TargetList& list : targetLists) {
            for (uint16_t i = list.First(); i != FastList<Target*>::kEnd; i = list.Next(i))
                DestroyTarget(list.Value(i));
            list.Reset();
        }
        targetHeights.Reset();
        layoutRectMemo.clear();
        targetMemoryUsage = 0;
    }

    // No source points at an entry by now: either the whole source map was emptied above, or the
    // borrowers were taken out.
    if (hashCache) {
        for (auto& [key, entry] : this->hashCache) RecycleToActiveDevice(entry.texture);
        this->hashCache.clear();
        hashCacheMemoryUsage = 0;
        hashCacheReplacementMemoryUsage = 0;
    }
}

// The reference count is not looked at, so the caller must know that no source still uses the
// texture. The iterator returned is the next entry, which lets a caller erase while walking the
// map.
GSTextureCache::HashCache::iterator GSTextureCache::EraseHashCacheEntry(HashCache::iterator position) {
    HashCacheEntry& entry = position->second;
    (entry.isReplacement ? hashCacheReplacementMemoryUsage : hashCacheMemoryUsage) -= CountedBytes(entry.texture);
    RecycleToActiveDevice(entry.texture);
    return hashCache.erase(position);
}

// A texture is owned by the source, borrowed from a hash-cache entry, or shared, and the old and
// the new one are each handled by their kind. A borrowed one gives back its reference, an owned
// one is uncounted and recycled, a shared one is merely forgotten. Passing the entry already held
// is fine: its count drops and is raised again below.
void GSTextureCache::ReplaceSourceTexture(Source* source, GSTexture* texture, float scale, const GSSize& unscaledSize,
                                          HashCacheEntry* entry, bool shared) {
    if (source->hashCacheEntry) {
        releaseBorrowed(source->hashCacheEntry);
    } else if (!source->sharedTexture && source->texture) {
        sourceMemoryUsage -= CountedBytes(source->texture);
        RecycleToActiveDevice(source->texture);
    }
    source->texture = texture;
    source->sharedTexture = shared;
    source->hashCacheEntry = entry;
    source->unscaledSize = unscaledSize;
    source->scale = scale;
    if (entry)
        ++entry->refcount;
    else if (!shared)
        sourceMemoryUsage += CountedBytes(texture);
}

// Installs a replacement under the key, whether or not the entry exists. Replacing a 4 MB
// replacement by a 6 MB one moves its counter by +6 and -4.
void GSTextureCache::ReplaceHashCacheTexture(const HashCacheKey& key, GSTexture* texture,
                                             std::pair<uint8_t, uint8_t> alpha) {
    hashCacheReplacementMemoryUsage += CountedBytes(texture);
    const auto [position, inserted] = hashCache.try_emplace(key);
    HashCacheEntry& entry = position->second;
    GSTexture* const old = entry.texture;
    // Sources keep their own copy of the texture pointer, so those showing the old texture are
    // redirected before it is recycled. Its bytes leave the counter chosen by the old
    // isReplacement, which is why that flag is set last.
    if (!inserted) {
        (entry.isReplacement ? hashCacheReplacementMemoryUsage : hashCacheMemoryUsage) -= CountedBytes(old);
        for (Source* s : sourceMap.sources)
            if (s->texture == old) s->texture = texture;
        RecycleToActiveDevice(old);
    }
    entry.texture = texture;
    if (inserted) entry.refcount = 1;
    entry.age = 0;
    entry.alphaMin = alpha.first;
    entry.alphaMax = alpha.second;
    entry.alphaRangeValid = 1;
    entry.isReplacement = 1;
}
