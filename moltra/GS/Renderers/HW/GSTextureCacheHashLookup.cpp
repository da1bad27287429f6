// The hash-cache lookup: the entry holding a texture's contents, found under its content key, made from a
// replacement image or read from local memory into a new texture; dumps queued on the way.

#include <algorithm>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/GSState.h"
#include "moltra/GS/Renderers/HW/GSTextureCache.h"
#include "moltra/GS/Renderers/HW/GSTextureCacheBlocks.h"
#include "moltra/GS/Renderers/HW/GSTextureReplacements.h"

namespace {

// P_8H, P_4HL and P_4HH: the alpha-plane palette formats (codes 27 to 44).
bool isAlphaPlaneFormat(uint32_t psm) {
    return psm == psm::P_8H || psm == psm::P_4HL || psm == psm::P_4HH;
}

}  // namespace

// Returns an entry with one reference taken for the caller, or null when the texture is not to be
// cached or cannot be allocated. On entry paletted asks for an index texture; when an entry is
// returned it tells whether that entry holds indices.
GSTextureCache::HashCacheEntry* GSTextureCache::LookupHashCache(GIFRegTEX0 tex0, GIFRegTEXA texa, bool& paletted,
                                                                const uint32_t* clut, const Source::LodRange* lod,
                                                                SourceRegion region) {
    const GSRenderOptions& options = ActiveGSOptions;
    // Dumping (DumpReplaceableTextures) of paletted (ReplacementOptionB) or direct (ReplacementOptionA)
    // textures, during movies only with ReplacementOptionC; mip levels with TextureCacheOptionB.
    const bool dumping = options.DumpReplaceableTextures && !(GSMoviePlaying && !options.ReplacementOptionC) &&
                         (clut ? options.ReplacementOptionB : options.ReplacementOptionA);
    const bool replacing = options.LoadTextureReplacements && GSTextureReplacements::HasAnyReplacements();
    const uint32_t tw = tex0.tw(), th = tex0.th();
    const bool cacheable = isAlphaPlaneFormat(tex0.psm()) ? CanLoadWhole(tw, th)
                                                          : options.TexturePreloading == 2 && tw <= 10 && th <= 10;

    if (!dumping && !replacing) {
        if (!cacheable) return nullptr;
        // Index data is the same under every palette, so without dumping or replacing the palette
        // stays out of the key.
        if (paletted) clut = nullptr;
    }

    HashCacheKey key = HashCacheKey::Create(*this, tex0, texa, clut, lod, region);

    if (dumping) {
        GSTextureReplacements::DumpTexture(key, tex0, texa, region, m_state.localMemory, 0);
        if (lod && options.TextureCacheOptionB) {
            for (int32_t level = 1; level <= lod->last - lod->first; ++level)
                GSTextureReplacements::DumpTexture(key, m_state.MipLevelTex0(lod->first + level), texa, region,
                                                   m_state.localMemory, static_cast<uint32_t>(level));
        }
    }

    auto found = hashCache.find(key);
    // While dumping or replacing, the key carries the palette's hash, but index textures are
    // stored with that hash cleared, so they need this second search.
    if (found == hashCache.end() && paletted && (dumping || replacing))
        found = hashCache.find(HashCacheKey::WithoutClutHash(key));
    if (found != hashCache.end()) {
        HashCacheEntry& entry = found->second;
        ++entry.refcount;
        // The entry found may hold colours, from a replacement or an earlier colour read, although
        // indices were asked for.
        paletted = paletted && entry.texture->format == gs_texture_format::kUNorm8;
        return &entry;
    }

    bool readAsColour = false;
    if (replacing) {
        bool pending = false;
        std::pair<uint8_t, uint8_t> alpha{0, 255};
        if (GSTexture* replacement = GSTextureReplacements::FindReplacementTexture(key, lod != nullptr, pending, alpha)) {
            HashCacheEntry& entry = hashCache[key];
            // Stored under the full key, palette hash included, because the image fits this
            // palette only. Its memory is counted apart from that of textures read from local
            // memory.
            entry = {replacement, 1, 0, alpha.first, alpha.second, 1, 1};
            hashCacheReplacementMemoryUsage += CountedBytes(replacement);
            paletted = false;
            return &entry;
        }
        // An index entry would answer for every palette through the second search above and hide
        // the replacement. Reading as colour gives this palette an entry of its own, even for a
        // texture that is otherwise not cacheable.
        if (pending || (paletted && GSTextureReplacements::HasReplacementForAnyPalette(key))) {
            paletted = false;
            readAsColour = true;
        }
    }
    // Reached only while dumping or replacing. Paletted textures up to 1024 a side still go on, as
    // colours when dumping and as indices otherwise.
    if (!readAsColour && !cacheable) {
        if (!(paletted && tw <= 10 && th <= 10)) return nullptr;
        paletted = !dumping;
    }

    const GSSize size = region.SizeFor(1 << tw, 1 << th);
    int32_t levels = 1;
    // With hardware mipmapping off the count is -1, so the loop below reads no further levels.
    // With it on, levels 0 to 3 give at most 4, fewer if the extent runs out first.
    if (lod) levels = options.HardwareMipmapping ? std::min(MipCountForExtent(size.width, size.height),
                                                            lod->last - lod->first + 1)
                                                 : -1;
    GSTexture* texture = ActiveGSDevice->ObtainSampledTexture(
        size.width, size.height, levels, paletted ? gs_texture_format::kUNorm8 : gs_texture_format::kColor, false);
    // Leaves before the map is touched, so a failed allocation adds no entry.
    if (!texture) return nullptr;

    // Minimum and maximum start inverted so that the first value read replaces both. Index
    // textures pass null instead, as their alpha depends on the palette.
    uint8_t alpha[2] = {255, 0};
    ReadTextureIntoLayer(tex0, texa, region, paletted, texture, 0, paletted ? nullptr : alpha);
    for (int32_t i = 1; i < levels; ++i) {
        uint8_t level[2] = {255, 0};
        ReadTextureIntoLayer(m_state.MipLevelTex0(lod->first + i), texa, region.ForMipLevel(i), paletted, texture, i,
                             paletted ? nullptr : level);
        alpha[0] = std::min(alpha[0], level[0]);
        alpha[1] = std::max(alpha[1], level[1]);
    }

    // Must come before the insertion: the cleared hash is what lets other palettes find these
    // indices.
    if (paletted) key.CLUTHash = 0;
    HashCacheEntry& entry = hashCache[key];
    entry = {texture, 1, 0, alpha[0], alpha[1], static_cast<uint8_t>(!paletted), 0};
    hashCacheMemoryUsage += CountedBytes(texture);
    return &entry;
}
