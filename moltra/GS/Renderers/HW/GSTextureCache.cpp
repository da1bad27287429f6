// The texture cache's records: construction and teardown of the cache and its entries, palettes, the key
// hashes, source regions and the per-page source lists.

#include "moltra/GS/Renderers/HW/GSTextureCache.h"

#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "common/AssertionFailure.h"
#include "common/Console.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSState.h"

// Ties texture lifetime to the byte counters: the teardown functions here take off what a texture
// counts and hand it back to the device, skipping textures that belong to someone else. The
// destructor runs Destroy, which purges the records first and frees the buffers afterwards.
// Palettes adjust sourceMemoryUsage through a reference to the cache, so their last holder must
// let go while the cache exists. The hash functors must stay in step with the equality tests of
// their keys, and the layout memo is bounded by being emptied, not by evicting single entries.
std::unique_ptr<GSTextureCache> ActiveTextureCache;

namespace {

constexpr const char* kSourceFile = "moltra/GS/Renderers/HW/GSTextureCache";
constexpr size_t kUnswizzleAlignment = 32;
constexpr size_t kClutAlignment = 64;
constexpr uint64_t kFnvOffset = 0xCBF29CE484222325;
constexpr uint64_t kFnvPrime = 0x100000001B3;
constexpr uint64_t kGoldenRatio = 0x9E3779B9;

}  // namespace

// ---- The cache -----------------------------------------------------------------------------------------

GSTextureCache::GSTextureCache(GSState& state) : m_state(state) {
    for (auto& map : paletteMap) map.reserve(kPalettesReserved);
    layoutRectMemo.reserve(kLayoutMemoCapacity);
    m_unswizzleBuffer = static_cast<uint8_t*>(
        ::operator new (kUnswizzleBufferBytes, std::align_val_t{kUnswizzleAlignment}, std::nothrow));
    if (!m_unswizzleBuffer)
        ReportAssertionFailure(kSourceFile, __LINE__, "GSTextureCache::GSTextureCache",
                               "Failed to allocate unswizzle buffer");
}

GSTextureCache::~GSTextureCache() {
    Destroy();
}

// The buffer pointer doubles as the done flag, so an explicit call followed by the destructor runs
// the teardown once.
void GSTextureCache::Destroy() {
    if (!m_unswizzleBuffer) return;  // already destroyed
    DropAll(true, true, true);
    DropPendingSource();
    // The list holds iterators into hashCache, which must not be used once their entries are gone.
    hashCachePruneList.clear();
    ::operator delete (m_unswizzleBuffer, std::align_val_t{kUnswizzleAlignment});
    m_unswizzleBuffer = nullptr;
    for (auto& texture : readbackTextures) texture.reset();
}

uint64_t GSTextureCache::CountedBytes(const GSTexture* texture) {
    if (!texture) return 0;
    // Widened before multiplying so the product cannot overflow 32 bits. A 640x448 texture counts
    // 286720 bytes in the single-channel format and 1146880 in any other.
    const uint64_t pixels = uint64_t(texture->width) * uint64_t(texture->height);
    return texture->format == gs_texture_format::kUNorm8 ? pixels : pixels * 4;
}

// Neither the target list nor the sources made from the target are touched here, so both must have
// let go of the pointer before this call.
void GSTextureCache::DestroyTarget(Target* target) {
    if (target->texture && !target->sharedTexture) {
        targetMemoryUsage -= CountedBytes(target->texture);
        RecycleToActiveDevice(target->texture);
    }
    delete target;
}

void GSTextureCache::DestroySource(Source* source) {
    // A borrowed texture stays with its hash-cache entry. For an owned one, fromTargetPtr picks
    // the counter, so it must still say where the bytes were added.
    if (source->texture && !source->sharedTexture && !source->hashCacheEntry) {
        (source->fromTargetPtr ? targetMemoryUsage : sourceMemoryUsage) -= CountedBytes(source->texture);
        RecycleToActiveDevice(source->texture);
    }
    delete source;
}

void GSTextureCache::RemoveSourcesOfTarget(const Target* target) {
    // Collected first because RemoveSource changes the set being walked, which would invalidate
    // the loop's iterator.
    std::vector<Source*> doomed;
    for (Source* s : sourceMap.sources)
        if (s->fromTargetPtr == target) doomed.push_back(s);
    for (Source* s : doomed) sourceMap.RemoveSource(s);
}

void GSTextureCache::DropPendingSource() {
    // The field is nulled before the source is destroyed, so it never holds a dangling pointer.
    if (temporarySource) DestroySource(std::exchange(temporarySource, nullptr));
}

void GSTextureCache::ReleaseDrawScratchTexture() {
    RecycleToActiveDevice(std::exchange(drawScratchTexture, nullptr));
}

void GSTextureCache::SetDrawScratchInfo(uint32_t basePointer, uint32_t second, uint32_t third) {
    drawScratchInfo.words[0] = basePointer;
    drawScratchInfo.words[1] = second;
    drawScratchInfo.words[2] = third;
    std::memset(&drawScratchInfo.words[4], 0, 4 * sizeof(uint32_t));
}

// ---- Sources and palettes ------------------------------------------------------------------------------

GSTextureCache::Source::Source(GIFRegTEX0 tex0, GIFRegTEXA texa) {
    TEX0 = tex0;
    TEXA = texa;
    endBlock = kBlockCount - 1;
}

GSTextureCache::Source::~Source() = default;

bool GSTextureCache::Source::ClutMatches(const uint32_t* clut, uint16_t entryCount) const {
    // The count is compared first, which keeps memcmp inside both arrays.
    return palette && palette->entryCount == entryCount &&
           std::memcmp(palette->clut, clut, size_t{entryCount} * sizeof(uint32_t)) == 0;
}

GSTextureCache::Palette::Palette(GSTextureCache& cache, const uint32_t* entries, uint16_t count, bool makeTexture)
    : entryCount(count), m_cache(cache) {
    const size_t bytes = size_t{count} * sizeof(uint32_t);
    // The palette keeps its own copy, so the caller may reuse its entries afterwards.
    clut = static_cast<uint32_t*>(::operator new (bytes, std::align_val_t{kClutAlignment}));
    std::memcpy(clut, entries, bytes);
    uint8_t range[2];
    // The entries are scanned as an image one row high whose pitch is the whole palette.
    GSScanAlphaRange(range, reinterpret_cast<const uint8_t*>(clut), count, 1, static_cast<ptrdiff_t>(bytes));
    alphaMin = range[0];
    alphaMax = range[1];
    if (makeTexture) CreateTexture();
}

GSTextureCache::Palette::~Palette() {
    if (texture) {
        m_cache.sourceMemoryUsage -= CountedBytes(texture);
        RecycleToActiveDevice(texture);
    }
    ::operator delete (clut, std::align_val_t{kClutAlignment});
}

void GSTextureCache::Palette::CreateTexture() {
    // An existing texture is kept, so its bytes are counted once. After a failed allocation the
    // pointer stays null and nothing is counted, so a later call tries again.
    if (texture || !ActiveGSDevice) return;
    texture = ActiveGSDevice->ObtainSampledTexture(entryCount, 1, 1, gs_texture_format::kColor, false);
    if (!texture) {
        ConsoleErrorf("Failed to allocate %ux1 texture for palette", unsigned{entryCount});
        return;
    }
    texture->UploadRect({0, 0, entryCount, 1}, clut, uint32_t{entryCount} * sizeof(uint32_t), 0);
    m_cache.sourceMemoryUsage += CountedBytes(texture);
}

size_t GSTextureCache::PaletteKeyHash::operator()(const PaletteKey& key) const {
    // The key holds only a pointer, so the entries behind it must stay alive and unchanged while
    // the key is in a map.
    return XXH3_64bits(key.clut, size_t{key.entryCount} * sizeof(uint32_t));
}

bool GSTextureCache::PaletteKeyEqual::operator()(const PaletteKey& a, const PaletteKey& b) const {
    return a.entryCount == b.entryCount && std::memcmp(a.clut, b.clut, size_t{a.entryCount} * sizeof(uint32_t)) == 0;
}

// ---- Keys ----------------------------------------------------------------------------------------------

uint64_t HashCacheFnv1a(uint64_t value) {
    uint64_t h = kFnvOffset;
    for (int i = 0; i < 8; ++i) {
        // Bytes are taken by shifting, lowest first, so the result does not depend on host byte
        // order. For 0x0102 the loop mixes in 0x02, then 0x01, then six zero bytes that still
        // multiply the hash.
        h ^= (value >> (8 * i)) & 0xFF;
        h *= kFnvPrime;
    }
    return h;
}

uint64_t HashOfHashCacheKey(const GSTextureCache::HashCacheKey& key) {
    // A region 64 wide and 32 high packs to 0x200040. A width above 0xFFFF would run into the
    // height bits, which costs only collisions, since key equality compares the fields themselves.
    const uint64_t values[] = {key.TEX0Hash, key.CLUTHash, key.TEX0, key.TEXA,
                               uint64_t{key.regionHeight} << 16 | key.regionWidth};
    uint64_t seed = 0;
    // The shifted seed makes the result depend on field order, so equal values in two fields do
    // not cancel as in a plain XOR.
    for (const uint64_t v : values) seed ^= HashCacheFnv1a(v) + kGoldenRatio + (seed << 6) + (seed >> 2);
    return seed;
}

size_t GSTextureCache::HashCacheKeyHash::operator()(const HashCacheKey& key) const {
    return HashOfHashCacheKey(key);
}

GSTextureCache::HashCacheKey GSTextureCache::HashCacheKey::WithoutClutHash(const HashCacheKey& key) {
    HashCacheKey copy = key;
    copy.CLUTHash = 0;
    return copy;
}

size_t GSTextureCache::LayoutMemoKeyHash::operator()(const LayoutMemoKey& key) const {
    const auto half = [](const LayoutRect& l) {
        return std::array<uint32_t, 7>{l.psm,
                                       l.bp,
                                       l.bw,
                                       static_cast<uint32_t>(l.rect.left),
                                       static_cast<uint32_t>(l.rect.top),
                                       static_cast<uint32_t>(l.rect.right),
                                       static_cast<uint32_t>(l.rect.bottom)};
    };
    // Seven words per layout and one for the kind fill the array exactly. Hashing packed fields
    // keeps any struct padding out, so equal keys hash alike.
    uint32_t words[15];
    const std::array<uint32_t, 7> a = half(key.layouts.first), b = half(key.layouts.second);
    std::memcpy(words, a.data(), sizeof a);
    std::memcpy(words + 7, b.data(), sizeof b);
    words[14] = static_cast<uint32_t>(key.kind);
    return XXH3_64bits(words, sizeof words);
}

// ---- Source regions ------------------------------------------------------------------------------------

void GSTextureCache::SourceRegion::SetX(int32_t left, int32_t right) {
    // The casts to 16 bits stop a negative edge from sign-extending over its neighbours: -8 and
    // 120 store as 0x0078FFF8, and Left() restores the sign. Setting both edges to 0 makes the
    // axis the whole texture again.
    bits = (bits & 0xFFFFFFFF00000000) | uint64_t{static_cast<uint16_t>(left)} |
           uint64_t{static_cast<uint16_t>(right)} << 16;
}

void GSTextureCache::SourceRegion::SetY(int32_t top, int32_t bottom) {
    bits = (bits & 0xFFFFFFFF) | uint64_t{static_cast<uint16_t>(top)} << 32 |
           uint64_t{static_cast<uint16_t>(bottom)} << 48;
}

GSRect GSTextureCache::SourceRegion::RectFor(int32_t width, int32_t height) const {
    return {HasX() ? Left() : 0, HasY() ? Top() : 0, HasX() ? Right() : width, HasY() ? Bottom() : height};
}

GSSize GSTextureCache::SourceRegion::SizeFor(int32_t width, int32_t height) const {
    return {HasX() ? Right() - Left() : width, HasY() ? Bottom() - Top() : height};
}

GSTextureCache::SourceRegion GSTextureCache::SourceRegion::ForMipLevel(int32_t level) const {
    SourceRegion out;
    const auto reduced = [level](int32_t lo, int32_t hi) {
        const int32_t left = lo >> level;
        // The width is reduced on its own and kept at least 1. At level 2, 4 to 6 becomes 1 to 2,
        // where shifting both edges would give an empty 1 to 1. It also keeps the pair from
        // becoming zero, which would mean the whole texture.
        return std::pair{left, left + std::max(1, (hi - lo) >> level)};
    };
    // An axis without a pair must be skipped, as reducing 0 to 0 would give 0 to 1 and shrink the
    // whole texture to one pixel.
    if (HasX()) {
        const auto [l, r] = reduced(Left(), Right());
        out.SetX(l, r);
    }
    if (HasY()) {
        const auto [t, b] = reduced(Top(), Bottom());
        out.SetY(t, b);
    }
    return out;
}

// ---- Per-page source lists -----------------------------------------------------------------------------

void GSTextureCache::SourceMap::Add(Source* source) {
    sources.insert(source);
    // The page walk must be set before this call. Each page's element index is kept in the source
    // so that it can be unlinked without searching the list.
    source->pages.ForEachPage(
        [&](uint32_t page) { source->pageListIndex[page] = pageSources[page].InsertFrontGrowing(source); });
}

// ---- The layout memo -----------------------------------------------------------------------------------

void GSTextureCache::RememberTranslation(const LayoutMemoKey& key, const TranslationResult& result) {
    // Overwriting a stored key does not grow the map, so only a new key at capacity empties it:
    // with 65535 entries held, the next new key leaves just itself.
    if (layoutRectMemo.size() >= kLayoutMemoCapacity && !layoutRectMemo.contains(key)) layoutRectMemo.clear();
    layoutRectMemo.insert_or_assign(key, result);
}

// Null means nothing is stored, unlike a stored result whose valid is false. The pointer goes into
// the map, so it must not be used after a store that empties the memo.
const GSTextureCache::TranslationResult* GSTextureCache::RecalledTranslation(const LayoutMemoKey& key) const {
    const auto it = layoutRectMemo.find(key);
    return it == layoutRectMemo.end() ? nullptr : &it->second;
}
