// Small draws rasterised by the CPU straight into local memory: whether a sprite draw is better drawn so (its
// source data was just written by the emulated CPU, or the GPU holds nothing the draw needs that local memory
// lacks), and the drawing itself with the software renderer's single-thread rasterizer and draw state.

#include <algorithm>
#include <cmath>
#include <new>

#include "moltra/GS/GSNames.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSRendererHWPipeline.h"
#include "moltra/GS/Renderers/SW/GSRasterizerData.h"
#include "moltra/GS/Renderers/SW/GSRasterizerList.h"
#include "moltra/GS/Renderers/SW/GSRendererSW.h"
#include "moltra/GS/Renderers/SW/GSSwDrawState.h"

using namespace gs_hw;
using isa_native::GSDitherCache;
using isa_native::GSRasterizerData;

namespace {

// Within the format's frame mask, the masked alpha bits are none or all of the alpha byte and the masked
// colour bits none or all of the colour bits.
bool MaskIsAllOrNothing(uint32_t fbmsk, uint32_t psmCode) {
    if (fbmsk == 0) return true;
    // Any non-zero mask on a 16-bit frame counts as partial, even one that covers whole channels.
    if (GSPixelFormatTable[psmCode].bitsPerPixel == 16) return false;
    const uint32_t format = FrameMaskOf(psmCode);
    const uint32_t alpha = format & 0xFF000000u, colour = format & 0x00FFFFFFu;
    const uint32_t a = fbmsk & alpha, c = fbmsk & colour;
    // On a 32-bit frame 0x00FFFFFF passes, with alpha open and colour closed, while 0x000000FF
    // fails because it splits the colour bits. A format without alpha bits has alpha 0 and passes
    // that half.
    return (a == 0 || a == alpha) && (c == 0 || c == colour);
}

// The draw state's supply for a draw rasterised before the hook returns: the renderer's own texture records,
// reassigned level by level, and storage that lives as long as the call.
class SwPrimitiveSupply final : public isa_native::GSSwDrawSupply {
public:
    using Textures = std::array<std::unique_ptr<GSTextureCacheSW::Texture>, 8>;

    // Holds both arguments by reference, so the memory and the texture records must outlive the
    // supply.
    SwPrimitiveSupply(GSLocalMemory& memory, Textures& textures) : m_memory(memory), m_textures(textures) {}
    ~SwPrimitiveSupply() override {
        // The alignment must match the one DrawStorage allocated with. The draw's constants may
        // point into these blocks, so the supply has to live until rasterising is done.
        for (void* block : m_blocks)
            if (block) ::operator delete (block, std::align_val_t{32});
    }

    GSTextureCacheSW::Texture* TextureLevel(int level, uint64_t tex0, uint64_t texa, uint32_t tw0,
                                            const GSRect& rect) override {
        std::unique_ptr<GSTextureCacheSW::Texture>& t = m_textures[static_cast<size_t>(level)];
        if (t)
            t->Reassign(tw0, tex0, texa);
        else
            t = std::make_unique<GSTextureCacheSW::Texture>(m_memory, tw0, tex0, texa);
        // The rectangle is kept because the texels are read later, in Refresh. The level count is
        // the last level asked for plus one, which relies on levels arriving in ascending order
        // from 0.
        m_rects[level] = rect;
        m_levels = level + 1;
        return t.get();
    }
    void* DrawStorage(size_t bytes) override {
        // Hands out the first free slot; a third request in one draw throws.
        for (void*& block : m_blocks)
            if (!block) return block = ::operator new (bytes, std::align_val_t{32});
        throw std::bad_alloc();
    }
    const int16_t* DitherRows(uint64_t dimx) override { return GSRendererHW::SwPrimitiveDitherCache().Rows(dimx); }

    // Reads every level the draw samples from local memory. A level whose copy cannot be allocated leaves
    // the draw untextured.
    void Refresh(GSScanlineDrawConstants& c) {
        for (int i = 0; i < m_levels; ++i) {
            GSTextureCacheSW::Texture& t = *m_textures[static_cast<size_t>(i)];
            // The pixel pointer goes into the constants after the refresh, since it may still be
            // null before it. If one level fails, the texture function is switched off and the
            // remaining levels are not read.
            t.Refresh(m_rects[i], textureMinRows);
            if (!t.pixels) {
                c.key.set(GSScanlineField::Tfx, GSScanlineKey::kTfxNone);
                return;
            }
            c.texture_levels[i] = t.pixels;
        }
    }

private:
    GSLocalMemory& m_memory;
    Textures& m_textures;
    GSRect m_rects[8] = {};
    int m_levels = 0;
    void* m_blocks[2] = {};  // the palette copy, at most one a draw
};

}  // namespace

// True means the CPU may draw. Option and draw-state limits come first, then whether local memory
// holds what the draw needs, with separate rules for a texture that no GPU target holds and one
// that a target does. Saying yes can have a side effect: the source target may be read back to
// local memory.
bool GSRendererHW::CanUseSoftwarePrimitives(bool noColourOutput, bool noDepthBuffer, bool texturedSprites) {
    const uint32_t limit = ActiveGSOptions.HwDrawModeH;
    const uint32_t level = ActiveGSOptions.HwDrawModeI;
    // A limit of 0 turns the path off. Level 0 admits textured sprites alone, and level 2 and up
    // lifts the mipmap and opacity tests below.
    if (limit == 0 || noColourOutput || !noDepthBuffer || (level == 0 && !texturedSprites)) return false;
    const uint32_t fbw = cachedFRAME.fbw();
    // The frame width counts 64-pixel units, so a limit of 10 admits frames up to 640 wide; a
    // width of 32 is let through whatever the limit.
    if (fbw > limit && fbw != 32) return false;
    if (level < 2 && (UsesMipmapSampling() || !DrawIsOpaque())) return false;
    if (splitShufflePages != 0) return false;

    GSTextureCache* const tc = ActiveTextureCache.get();
    if (!tc) return false;
    const GIFRegPRIM prim = currentEnv->PRIM;
    const uint32_t framePsm = cachedFRAME.psm();
    GSTextureCache::Target* const source =
        prim.tme() ? tc->FindTargetForBasePointer(cachedTEX0.tbp0(), cachedTEX0.psm()) : nullptr;
    GSTextureCache::Target* const frame = tc->FindTargetForBasePointer(cachedFRAME.fbp() * 32, framePsm);

    if (!source) {
        if (MaskIsAllOrNothing(cachedFRAME.fbmsk(), framePsm)) {
            if (!prim.abe() || (vertexTrace.equalFlags & kEqualColour) != kEqualColour) return true;
            const GSAlphaRange ar = AlphaRange();
            const GIFRegALPHA alpha = currentContext->ALPHA;
            // These blends leave the plain source colour. With A equal to B the product vanishes
            // and D, the source, remains. With A the source and B equal to D, an alpha of 128,
            // which is 1.0 on the GS, gives (Cs - D) + D = Cs.
            if ((alpha.a() == alpha.b() || ar.max == 0) && alpha.d() == kBlendSource) return true;
            return alpha.a() == kBlendSource && alpha.b() == alpha.d() && ar.min == 128 && ar.max == 128;
        }
        // A partial mask keeps old frame bits, so local memory must have them. It does when no
        // target covers the frame, or when the target's dirty bounds, newer in local memory, cover
        // the whole draw.
        if (!frame) return true;
        if (frame->dirtyRegions.empty()) return false;
        const GSRect dirty = frame->dirtyRegions.BoundingRect(frame->TEX0.raw, frame->unscaledSize);
        return GSRectCovers(dirty, renderRect);
    }

    // The draw samples target R.
    GSTextureCache::Target& r = *source;
    // A draw that mixes with the frame needs the frame's old pixels. If a target holds them with
    // nothing dirty and with valid channels, the GPU has the current copy and the CPU must not
    // draw.
    if (!DrawIsOpaque() && frame && frame->dirtyRegions.empty()) {
        const uint32_t channels = FrameMaskOf(framePsm);
        const bool colourValid = !(channels & 0x00FFFFFFu) || frame->validRGB;
        const bool alphaValid = !(channels & 0xFF000000u) || (frame->validAlphaLow && frame->validAlphaHigh);
        if (colourValid && alphaValid) return false;
    }
    const uint32_t texPsm = cachedTEX0.psm();
    const uint32_t tfx = cachedTEX0.tfx();
    const int32_t* vmax = vertexTrace.maxRgba;
    const bool frameColourOpen = (FrameMaskOf(framePsm) & 0x00FFFFFFu & ~cachedFRAME.fbmsk()) != 0;
    const bool frameAlphaOpen = (FrameMaskOf(framePsm) & 0xFF000000u & ~cachedFRAME.fbmsk()) != 0;
    // Whether texture colour can affect the result. Modulating by a vertex colour of zero hides
    // it, unless a highlight function adds vertex alpha. The second half covers textures of up to
    // 24 bits without a palette: with AEM set, a black texel gets alpha 0, so colour decides
    // alpha.
    const bool readsColour =
        ((tfx == 1 || vmax[0] > 0 || vmax[1] > 0 || vmax[2] > 0 || ((tfx == 2 || tfx == 3) && vmax[3] > 0)) &&
         (!prim.abe() || GSPixelFormatTable[texPsm].bitsPerPixel < 16 ||
          (BlendingVisible() && BlendUsesSourceColour())) &&
         frameColourOpen) ||
        (GSPixelFormatTable[texPsm].transferBitsPerPixel <= 24 && GSPixelFormatTable[texPsm].paletteSize == 0 &&
         cachedTEXA.aem() &&
         ((BlendingVisible() && currentContext->ALPHA.c() == kBlendSourceAlpha) || DrawReplacesDestinationAlpha()));
    const uint32_t texChannels = GSPsmChannelMask(texPsm);
    const bool alphaOnlyTexture = (texChannels & 0xFF000000u) == texChannels;
    // Modulation multiplies by vertex alpha, so a maximum of 0 hides the texture's alpha. An alpha
    // test of never or always gives the same answer for any alpha and does not count as a read.
    const bool readsAlpha =
        (texChannels & 0xFF000000u) && (alphaOnlyTexture || (cachedTEX0.tcc() && (tfx != 0 || vmax[3] > 0))) &&
        ((BlendingVisible() && BlendUsesSourceAlpha()) ||
         (cachedTEST.ate() && cachedTEST.atst() != kAtstNever && cachedTEST.atst() != kAtstAlways) || frameAlphaOpen);
    // The target lacks a channel the draw needs, so sampling it on the GPU would not help and
    // local memory is used.
    if ((readsColour && !r.validRGB) || (readsAlpha && !(r.validAlphaLow && r.validAlphaHigh))) return true;

    bool readBack = false;
    const GSVertexTrace& t = vertexTrace;
    if (r.dirtyRegions.empty()) {
        const GSRect sampled{static_cast<int32_t>(t.minUvq[0]), static_cast<int32_t>(t.minUvq[1]),
                             static_cast<int32_t>(t.maxUvq[0]), static_cast<int32_t>(t.maxUvq[1])};
        const GSRect placed = tc->TranslateRectIntoTarget(r, cachedTEX0.tbp0(), texPsm, cachedTEX0.tbw(), sampled, false);
        // Sampled texels that overlap what the GPU has drawn are newer there, so local memory
        // needs a read-back first.
        readBack = GSRectClampedInto(placed, r.drawnRect) != GSRect{0, 0, 0, 0};
    } else {
        const bool linear = (t.filter & GSVertexTrace::kFilterOptLinear) != 0;
        const GSTextureBounds b = TextureSampleBounds(cachedTEX0, cachedCLAMP, linear, true);
        const GSRect bounds{b.rect[0], b.rect[1], b.rect[2], b.rect[3]};
        const uint32_t start = GSLocalMemory::RectStartBlock(cachedTEX0.tbp0(), cachedTEX0.tbw(), texPsm, bounds);
        // The end is left unwrapped so that a range crossing the end of memory still ends above
        // its start, as the overlap test needs.
        const uint32_t end = GSLocalMemory::RectEndBlockUnwrapped(cachedTEX0.tbp0(), cachedTEX0.tbw(), texPsm, bounds);
        const uint32_t rPsm = r.TEX0.psm();
        for (const DirtyRegion& region : r.dirtyRegions) {
            const GSRect rect = region.RectInPsm(r.TEX0.raw, false);
            const uint32_t rs = GSLocalMemory::RectStartBlock(r.TEX0.tbp0(), r.TEX0.tbw(), rPsm, rect);
            const uint32_t re = GSLocalMemory::RectEndBlockUnwrapped(r.TEX0.tbp0(), r.TEX0.tbw(), rPsm, rect);
            // Both ranges exclude their end. Texture blocks 0x2000..0x2100 inside a dirty range
            // 0x1F00..0x2200 are wholly newer in local memory, which settles it. A partial overlap
            // leaves the texels divided between the two copies.
            if (rs < end && start < re) {
                if (rs <= start && end <= re) return true;
                if (GSPsmSameSwizzle(texPsm, rPsm) || gapCoverage == 3) return false;
            }
        }
    }
    if (GSPsmSameSwizzle(texPsm, r.TEX0.psm())) return false;
    if (GSPixelFormatTable[r.TEX0.psm()].bitsPerPixel == 32 && GSPixelFormatTable[texPsm].bitsPerPixel == 16) return false;
    // Done last, after every refusal, so the copy from the GPU is made only for a draw that will
    // go to the CPU.
    if (readBack) tc->ReadTargetToLocalMemory(r, r.drawnRect);
    return true;
}

GSDitherCache& GSRendererHW::SwPrimitiveDitherCache() {
    static GSDitherCache cache;
    return cache;
}

// Builds the rasterizer's record from the current draw, selects the draw state, loads the textures
// and draws before returning. Then it tells the texture cache and the upload list which memory
// changed. False means nothing was drawn and the caller must draw another way.
bool GSRendererHW::SwPrimitiveHook(GSRendererHW& r, bool invalidateTextureCache, bool recordTransfer) {
    const GSContextRegisters& ctx = *r.currentContext;
    const GSVertexTrace& trace = r.vertexTrace;
    const uint32_t cls = trace.primClass;
    if (cls > 3) return false;

    // The record and the converted vertices; the GS core's index list is drawn in place.
    GSRasterizerData data;
    const GSVertexBuffer& vb = *r.currentVertexBuffer;
    const GSIndexBuffer& ib = *r.currentIndexBuffer;
    // Rounds the count up to even: 5 vertices reserve 6 and 4 reserve 4. The data pointer is taken
    // after the resize, which may move the storage.
    r.swVertexBuffer.resize((static_cast<size_t>(vb.tail) + 1) & ~size_t{1});
    data.prim_class = static_cast<int32_t>(cls);
    data.vertices = r.swVertexBuffer.data();
    data.vertex_count = static_cast<int32_t>(vb.tail);
    data.indices = ib.indices;
    data.index_count = static_cast<int32_t>(ib.count);
    data.scan_mask = static_cast<uint8_t>(r.drawEnv.SCANMSK.msk() & 3);
    isa_native::GSConvertSwVertices(r, cls, data.vertices);

    // The box the draw can write: its positions' extremes inside the scissor, at least one pixel wide and
    // high for points and lines. The rasterizer takes the draw's own bounds, which may pass the scissor: it
    // tests the scissor only where they do.
    const GSRect scissor{ctx.scissorRect[0], ctx.scissorRect[1], ctx.scissorRect[2], ctx.scissorRect[3]};
    // Rounds outward: 10.25 to 20.5 covers 10..21.
    GSRect box{static_cast<int32_t>(std::floor(trace.minXyzf[0])), static_cast<int32_t>(std::floor(trace.minXyzf[1])),
               static_cast<int32_t>(std::ceil(trace.maxXyzf[0])), static_cast<int32_t>(std::ceil(trace.maxXyzf[1]))};
    // A horizontal line on a whole coordinate has equal top and bottom and would give an empty
    // box. Widening comes before the scissor clamp, so the extra pixel cannot fall outside the
    // scissor.
    if (cls <= 1) {
        if (box.right == box.left) box.right = box.left + 1;
        if (box.bottom == box.top) box.bottom = box.top + 1;
    }
    box = GSRectClampedInto(box, scissor);
    data.scissor = scissor;
    data.bounds = isa_native::GSRendererSW::DrawBounds(trace.minXyzf, trace.maxXyzf, cls, r.drawEnv.PRIM.aa1());
    data.frame_number = GSGlobalPerfCounters.frameNumber;

    SwPrimitiveSupply supply(r.localMemory, r.swTextures);
    // Selecting the state asks the supply for texture levels and records their rectangles, so
    // Refresh has to follow it and precede DrawNow.
    if (!isa_native::GSSelectSwDrawState(r, data, supply)) return false;
    supply.Refresh(data.draw_constants);

    if (!r.swRasterizer) r.swRasterizer = std::make_unique<isa_native::GSSingleRasterizer>();
    r.swRasterizer->DrawNow(data);

    const GIFRegFRAME frame = r.cachedFRAME;
    if (invalidateTextureCache && ActiveTextureCache) {
        uint32_t psmCode = frame.psm();
        // A 32-bit frame with one part masked changes only the other. Naming the range as 24-bit
        // colour or as the top byte keeps the invalidation to the bits that were written.
        if (GSPixelFormatTable[psmCode].transferBitsPerPixel == 32) {
            if (frame.fbmsk() == 0xFF000000u) psmCode = psm::C_24;
            if (frame.fbmsk() == 0x00FFFFFFu) psmCode = psm::P_8H;
        }
        ActiveTextureCache->InvalidateCachedRange(frame.fbp() * 32, frame.fbw(), psmCode, box, true);
    }
    if (recordTransfer) {
        // Records the box as if it had been an upload to the frame: base in blocks at bit 32,
        // width at bit 48 and format at bit 56, the destination fields of BITBLTBUF.
        const GIFRegBITBLTBUF destination{uint64_t{frame.fbp() * 32} << 32 | uint64_t{frame.fbw()} << 48 |
                                          uint64_t{frame.psm()} << 56};
        r.uploads.push_back({destination, drawCounter, box, 0, 0});
    }
    return true;
}
