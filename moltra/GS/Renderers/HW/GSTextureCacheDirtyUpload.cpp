// Bringing a target's dirty regions into its texture: local memory read into one temporary texture, then
// drawn into the target in one batch of stretch copies.

#include <algorithm>
#include <vector>

#include "common/Console.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSState.h"
#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSTextureCache.h"

namespace {

// Pending changes in guest memory become draws into a target's texture. The gate with a rectangle
// starts the work only when a dirty region touches it, and then the whole list is done. The texels
// go into a temporary texture the size of the regions' bounding rectangle, directly if it can be
// mapped, else in bands through the unswizzle buffer, which each band overwrites. One stretch
// record per non-empty region is then drawn in a batch, after which the target's alpha range is
// updated and the list is emptied.
constexpr uint32_t kRowAlignment = 32;
constexpr uint32_t kAllChannels = 0xF;
constexpr uint32_t kAlphaChannel = 0x8;
constexpr uint32_t kPlainAlphaMax = 0x80;
constexpr size_t kStackRecords = 32;  // records of one batch held without a heap allocation
// TEXA of the upload: 24-bit texels get alpha 0, 16-bit ones 0 or 0x80 by their alpha bit.
constexpr uint64_t kUploadTexa = uint64_t{0x80} << 32;

// The colour and depth 24-bit formats, 0x01 and 0x31, both end in 1, so the low four bits are
// enough.
bool is24BitFormat(uint32_t psm) {
    return (psm & 0xF) == 1;
}

// Four bytes per texel, rounded up to the row alignment: 10 texels take 40 bytes and give a pitch
// of 64.
uint32_t pitchFor(const GSRect& r) {
    return (static_cast<uint32_t>(r.right - r.left) * 4 + kRowAlignment - 1) & ~(kRowAlignment - 1);
}

// The running alpha range of the scanned texels.
struct AlphaRange {
    // The range starts inverted so that the first fold replaces both ends; until scanned is set
    // the two values mean nothing.
    uint8_t min = 255;
    uint8_t max = 0;
    bool scanned = false;

    void Fold(const uint8_t* pixels, int32_t width, int32_t rows, uint32_t pitch) {
        uint8_t range[2];
        GSScanAlphaRange(range, pixels, width, rows, pitch);
        min = std::min(min, range[0]);
        max = std::max(max, range[1]);
        scanned = true;
    }
};

}  // namespace

// Reads as many rows from the top of rect as fit the buffer, in whole blocks: room for 100 rows
// with blocks 8 high gives 96. The returned rectangle tells the caller which rows were read and
// where the next band starts.
GSRect GSTextureCache::ReadBandToUnswizzleBuffer(const GSBufferLayout& layout, const GSRect& rect, uint32_t pitch,
                                                 const uint64_t& texa, bool paletteIndices) {
    const GSPixelFormatInfo& format = GSPixelFormatTable[layout.psm & 63];
    const int32_t blockHeight = format.blockSize.height;
    const int32_t fitting = static_cast<int32_t>(kUnswizzleBufferBytes / pitch) / blockHeight * blockHeight;
    GSRect band = rect;
    band.bottom = std::min(rect.bottom, rect.top + fitting);
    if (!GSRectIsProper(band)) return band;
    if (paletteIndices)
        format.readTextureIndexed(m_state.localMemory, layout, band, m_unswizzleBuffer, static_cast<int>(pitch), texa);
    else
        m_state.localMemory.ReadTextureRect(layout, band, m_unswizzleBuffer, static_cast<int>(pitch), texa);
    return band;
}

GSLocalMemory& GSTextureCache::LocalMemory() const {
    return m_state.localMemory;
}

void GSTextureCache::UploadDirtyRegionsIn(Target& target, const GSRect& rect) {
    target.age = 0;
    for (const DirtyRegion& region : target.dirtyRegions) {
        if (GSRectIsProper(GSRectClampedInto(region.RectInPsm(target.TEX0.raw, false), rect))) {
            // Uploading empties the list this loop walks, so the return must follow at once.
            UploadDirtyRegions(target, false);
            return;
        }
    }
}

void GSTextureCache::UploadDirtyRegions(Target& target, bool keepPlainForm) {
    target.age = 0;
    DirtyRegionList& regions = target.dirtyRegions;
    if (regions.empty()) return;
    const bool depth = target.type == kDepthTarget;
    // With depth support disabled the regions are dropped without being read.
    if (depth && ActiveGSOptions.UserHacks_DisableDepthSupport) {
        regions.clear();
        return;
    }
    const uint64_t tex0 = target.TEX0.raw;
    const uint32_t psm = target.TEX0.psm();
    const GSRect bounds = regions.BoundingRect(tex0, target.unscaledSize);
    if (!GSRectIsProper(bounds)) {
        regions.clear();
        return;
    }
    GSDevice& device = *ActiveGSDevice;
    const int32_t width = bounds.right - bounds.left, height = bounds.bottom - bounds.top;
    GSTexture* temporary = device.ObtainSampledTexture(width, height, 1, gs_texture_format::kColor, false);
    // On failure the list is left as it is, so the regions stay dirty for a later call.
    if (!temporary) {
        ConsoleErrorf("Failed to allocate %dx%d for update source", width, height);
        return;
    }
    GSTextureMap map;
    const bool mapped = temporary->Map(map, nullptr, 0);

    const float scale = target.scale;
    const uint8_t filterMode = ActiveGSOptions.TargetUploadMode;  // 0 automatic, 1 bilinear, 2 nearest
    // A C_24 target is read as C_32, so the fourth byte comes from memory and not from TEXA.
    const uint32_t readPsm = psm == psm::C_24 ? psm::C_32 : psm;
    const GSBufferLayout layout = GSMakeBufferLayout(target.TEX0.tbp0(), target.TEX0.tbw(), readPsm);
    const uint32_t bits = GSPixelFormatTable[psm & 63].bitsPerPixel;
    const float boundsW = static_cast<float>(width), boundsH = static_cast<float>(height);

    GSStretchRecord stackRecords[kStackRecords];
    std::vector<GSStretchRecord> heapRecords;
    GSStretchRecord* records = stackRecords;
    // The region count is an upper bound for the records, since regions that clamp to nothing are
    // skipped.
    if (regions.size() > kStackRecords) {
        heapRecords.resize(regions.size());
        records = heapRecords.data();
    }
    uint32_t count = 0;
    bool alphaWritten = false;
    AlphaRange alpha;

    for (size_t i = 0; i < regions.size(); ++i) {
        const DirtyRegion& region = regions[i];
        const GSRect r = regions.RectClamped(i, tex0, bounds, false);
        if (!GSRectIsProper(r)) continue;
        const bool writesAlpha = (region.rgba & kAlphaChannel) != 0;
        alphaWritten |= writesAlpha;
        const GSRect read = regions.RectClamped(i, tex0, bounds, true);
        // A 24-bit target is scanned only if it already holds valid alpha in one of its halves.
        const bool scan =
            bits >= 16 && writesAlpha && (!is24BitFormat(psm) || target.validAlphaHigh || target.validAlphaLow);
        const int32_t readW = read.right - read.left;
        if (mapped) {
            // Texels lie relative to the corner of bounds: a read starting 8 texels right of it
            // starts 32 bytes into the row.
            uint8_t* at = map.bits + static_cast<size_t>(read.top - bounds.top) * map.pitch +
                          static_cast<size_t>(read.left - bounds.left) * 4;
            m_state.localMemory.ReadTextureRect(layout, read, at, static_cast<int>(map.pitch), kUploadTexa);
            if (scan) alpha.Fold(at, readW, read.bottom - read.top, map.pitch);
        } else {
            // In bands of rows that fit the unswizzle buffer.
            const uint32_t pitch = pitchFor(read);
            // Each band must be scanned and uploaded before the next one reuses the buffer.
            for (GSRect band = read; band.top < read.bottom;) {
                const GSRect done = ReadBandToUnswizzleBuffer(layout, band, pitch, kUploadTexa);
                const int32_t rows = done.bottom - done.top;
                if (scan) alpha.Fold(m_unswizzleBuffer, readW, rows, pitch);
                temporary->UploadRect(GSRectMoved(done, -bounds.left, -bounds.top), m_unswizzleBuffer, pitch, 0);
                band.top = done.bottom;
            }
        }

        // At scale 1 nothing is filtered. Otherwise depth is always linear, while colour follows
        // the mode: 2 never, 1 always, 0 as the region allows.
        const bool linear =
            scale != 1.0f && (depth || filterMode != 2) && (depth || region.allowLinear || filterMode == 1);
        // The source is a fraction of the temporary texture, the destination is in scaled target
        // pixels. With bounds 64 to 192 and a region 96 to 128 at scale 2, the source runs from
        // 0.25 to 0.5 and the destination from 192 to 256.
        records[count++] = {{(r.left - bounds.left) / boundsW, (r.top - bounds.top) / boundsH,
                             (r.right - bounds.left) / boundsW, (r.bottom - bounds.top) / boundsH},
                            {r.left * scale, r.top * scale, r.right * scale, r.bottom * scale},
                            temporary,
                            linear,
                            static_cast<uint8_t>(depth ? kAllChannels : region.rgba & kAllChannels)};
    }
    if (mapped) temporary->Unmap();

    if (count > 0) {
        // Alpha above 0x80, or a 24-bit format, takes the target out of its corrected form before
        // the draw. Otherwise an upload covering the whole valid area may switch it to that form,
        // as no older pixels would be left in the other one.
        if (!depth && alphaWritten && bits >= 16) {
            if (alpha.max > kPlainAlphaMax || is24BitFormat(psm))
                target.ConvertWithRtaDecorrection();
            else if (!keepPlainForm && GSRectCovers(bounds, target.validRect))
                target.rtaCorrected = 1;
        }
        // One descriptor serves the whole batch, so the filter of the first record decides here.
        uint32_t descriptor = ChooseConvertShader(gs_texture_format::kColor, target.texture->format, bits, bits,
                                                  kAllChannels, records[0].linear != 0);
        // The shader sits in the low byte of the descriptor. A plain copy is swapped for the
        // correcting one so that new texels match the form of the target.
        if (!depth && target.rtaCorrected && ConvertShaderOf(descriptor) == shader_convert::kCopy)
            descriptor = (descriptor & ~0xFFu) | shader_convert::kRtaCorrection;
        device.StretchCopyMany(records, count, target.texture, descriptor);
    }

    // Only a scan gives an alpha range; regions left unscanned keep what the target knew.
    if (alphaWritten && bits >= 16 && alpha.scanned) {
        // A partial upload can only widen the range, because older pixels remain: 0x20 to 0x60
        // with a scan of 0x40 to 0x80 gives 0x20 to 0x80. A single region equal to the valid area
        // replaces it.
        if (regions.size() > 1 || bounds != target.validRect) {
            target.alphaMin = std::min<int32_t>(target.alphaMin, alpha.min);
            target.alphaMax = std::max<int32_t>(target.alphaMax, alpha.max);
        } else {
            target.alphaMin = alpha.min;
            target.alphaMax = alpha.max;
        }
        if (alpha.min != alpha.max) target.alphaVaries = 1;
    }
    device.ReturnTextureToPool(temporary);

    // A depth target mirrored in the draw's scratch texture gets the new texels there too.
    if (depth && drawScratchTexture && drawScratchInfo.words[0] == target.TEX0.tbp0()) {
        // Right and bottom gain 1/s, which is one scaled pixel, in source and destination alike:
        // at scale 2 an edge at 100 lands on 201. Row offset d applies only to the scratch side.
        const float s = scale, d = static_cast<float>(drawScratchInfo.words[1]);
        const float L = static_cast<float>(bounds.left), T = static_cast<float>(bounds.top);
        const float R = static_cast<float>(bounds.right), B = static_cast<float>(bounds.bottom);
        const auto trunc = [](float v) { return static_cast<float>(static_cast<int32_t>(v)); };
        const GSRectF destination{trunc(L * s), trunc((T + d) * s), trunc((R + 1 / s) * s), trunc((B + d + 1 / s) * s)};
        const float w = static_cast<float>(target.unscaledSize.width);
        const float h = static_cast<float>(target.unscaledSize.height);
        const GSRectF source{L / w, T / h, (R + 1 / s) / w, (B + 1 / s) / h};
        device.StretchCopyConverting(target.texture, source, drawScratchTexture, destination, false, 32, 32);
    }
    // The list is emptied last, since the alpha update above still depends on its size.
    regions.clear();
}
