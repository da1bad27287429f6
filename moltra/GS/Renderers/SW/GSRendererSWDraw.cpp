// Draw preparation: a batch of buffered primitives becomes one draw record with converted vertices, its
// bounds, its scanline key and per-draw constants, its page fences and its texture levels.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "moltra/GS/GSDump.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/SW/GSRasterizerData.h"
#include "moltra/GS/Renderers/SW/GSRasterizerList.h"
#include "moltra/GS/Renderers/SW/GSRendererSW.h"
#include "moltra/GS/Renderers/SW/GSTextureCacheSW.h"
#include "moltra/GS/Renderers/SW/GSVertexConverterTable.h"

namespace isa_native {

namespace {

// Whether two walks have a page in common; walks far apart are told at once from the pages they span.
bool sharePages(const GSPageWalker& a, const GSPageWalker& b) {
    auto span = [](const GSPageWalker& w, int32_t& first, int32_t& count) {
        first = w.startPage + std::min({w.firstStart, w.middleStart, w.lastStart});
        const int32_t last =
            std::max(w.rowCount - 1, 0) * w.pagesPerRow + std::max({w.firstEnd, w.middleEnd, w.lastEnd});
        count = w.rowCount > 0 ? w.startPage + last - first : 0;
    };
    int32_t a0, an, b0, bn;
    span(a, a0, an);
    span(b, b0, bn);
    const int32_t d = (b0 - a0) & 511;
    if (an <= 0 || bn <= 0 || (an + bn < 512 && d >= an && d + bn <= 512)) return false;
    uint64_t pages[8] = {};
    a.ForEachPage([&](uint32_t p) { pages[p / 64] |= uint64_t{1} << (p % 64); });
    bool shared = false;
    b.ForEachPage([&](uint32_t p) { shared = shared || ((pages[p / 64] >> (p % 64)) & 1) != 0; });
    return shared;
}

// Whether two bands of a draw reach the same bytes of its targets, so that the workers must not draw its
// bands at once: a written buffer two of whose rows of pages share a page, or frame and depth buffers with a
// page in common, one of them written (the two arrange a page's pixels differently, so a pixel's frame
// bytes may be another row's depth bytes).
bool bandsMeet(const GSPageWalker* frame, bool frameWritten, const GSPageWalker* depth, bool depthWritten) {
    if (frame && frameWritten && frame->RowsSharePages()) return true;
    if (depth && depthWritten && depth->RowsSharePages()) return true;
    return frame && depth && (frameWritten || depthWritten) && sharePages(*frame, *depth);
}

}  // namespace

GSRect GSRendererSW::DrawBounds(const float (&lo)[4], const float (&hi)[4], uint32_t primClass, bool aa1) {
    GSRect b;
    if (primClass <= 1)
        b = {static_cast<int32_t>(std::floor(lo[0] + 0.5f)), static_cast<int32_t>(std::floor(lo[1] + 0.5f)),
             static_cast<int32_t>(std::floor(hi[0] + 0.5f)), static_cast<int32_t>(std::floor(hi[1] + 0.5f))};
    else
        b = {static_cast<int32_t>(std::ceil(lo[0])), static_cast<int32_t>(std::ceil(lo[1])),
             static_cast<int32_t>(std::floor(hi[0])), static_cast<int32_t>(std::floor(hi[1]))};
    if (aa1 && (primClass == 1 || primClass == 2)) b = {b.left - 1, b.top - 1, b.right + 1, b.bottom + 1};
    return {b.left, b.top, b.right + 1, b.bottom + 1};
}

void GSRendererSW::DrawPrimitives() {
    const GSContextRegisters& ctx = *currentContext;
    const GIFRegPRIM prim = drawEnv.PRIM;

    // 1. Texture coordinates too large for the 16.16 sampler are rewritten.
    if (ActiveGSOptions.HwDrawOptionC) {
        const float limit[4] = {16, 16, 16, 16};
        RewriteLargeTexCoords(limit, false);
    } else {
        const float limit[4] = {32766.0f / static_cast<float>(1u << ctx.TEX0.tw()),
                                32766.0f / static_cast<float>(1u << ctx.TEX0.th()), 32766.0f, 32766.0f};
        RewriteLargeTexCoords(limit, true);
    }

    const GSVertexBuffer& vb = *currentVertexBuffer;
    const GSIndexBuffer& ib = *currentIndexBuffer;
    const uint32_t cls = vertexTrace.primClass;
    if (cls > 3) return;

    // 2-3. The record and its vertex and index storage.
    GSRingHeap::SharedPtr<SharedData> data = m_vertex_heap.MakeShared<SharedData>();
    SharedData& d = *data;
    d.prim_class = static_cast<int32_t>(cls);
    const int32_t n = static_cast<int32_t>(vb.tail), m = static_cast<int32_t>(ib.count);
    const size_t vertexBytes = 64 * ((static_cast<size_t>(n) + 1) & ~size_t{1});
    d.block = static_cast<uint8_t*>(m_vertex_heap.AllocStorage(vertexBytes + 4 * static_cast<size_t>(m), 63));
    d.vertices = reinterpret_cast<GSVertexSW*>(d.block);
    d.vertex_count = n;
    d.indices = reinterpret_cast<uint16_t*>(d.block + vertexBytes);
    d.index_count = m;
    d.scan_mask = static_cast<uint8_t>(drawEnv.SCANMSK.msk() & 3);

    // 4. Conversion, with the division by Q here when no level of detail needs q per pixel.
    GSConvertSwVertices(*this, cls, d.vertices);
    std::memcpy(d.indices, ib.indices, sizeof(uint16_t) * static_cast<size_t>(m));

    // 5. Bounds, right and bottom exclusive, and the draw rectangle inside the scissor.
    const GSRect b = DrawBounds(vertexTrace.minXyzf, vertexTrace.maxXyzf, cls, prim.aa1());
    d.bounds = b;
    d.scissor = {ctx.scissorRect[0], ctx.scissorRect[1], ctx.scissorRect[2], ctx.scissorRect[3]};
    const GSRect& s = d.scissor;
    const GSRect r{std::clamp(b.left, s.left, s.right), std::clamp(b.top, s.top, s.bottom),
                   std::clamp(b.right, s.left, s.right), std::clamp(b.bottom, s.top, s.bottom)};

    // 6-7.
    d.frame_number = GSGlobalPerfCounters.frameNumber;
    if (!SelectDrawState(d)) return;

    // 8. Fences: wait for queued draws whose pages this draw's targets or textures meet.
    const GSScanlineKey key = d.draw_constants.key;
    GSPageWalker fb, zb;
    const bool hasFrame = key.fwrite() || key.ftest(), hasDepth = key.zw() || key.ztest();
    if (hasFrame) fb = GSPageWalker::ForRect(ctx.frameLayout, r);
    if (hasDepth) zb = GSPageWalker::ForRect(ctx.depthLayout, r);
    if (CheckTargetPages(hasFrame ? &fb : nullptr, hasDepth ? &zb : nullptr, r)) d.sync_point = 2;
    if (CheckSourcePages(d) || CheckGrowingCopies(d)) d.sync_point = 1;
    d.one_thread = bandsMeet(hasFrame ? &fb : nullptr, key.fwrite(), hasDepth ? &zb : nullptr, key.zw());
    if (!d.pages_held) {
        if (hasFrame) raise(fb, PageKind::Frame);
        if (hasDepth) raise(zb, PageKind::Depth);
        for (const SharedData::TextureLevel& level : d.textures) {
            if (!level.texture) break;
            raise(level.texture->pages, PageKind::Texture);
        }
        d.fb_pages = fb;
        d.zb_pages = zb;
        d.fb_psm = ctx.frameLayout.psm;
        d.zb_psm = ctx.depthLayout.psm;
        d.pages_held = true;
    }

    // 9. Submission, wrapped by the target and depth dumps when the draw is in the dump range.
    const GSRenderOptions& o = ActiveGSOptions;
    if (o.InDumpRange(static_cast<int64_t>(drawCounter), static_cast<int64_t>(GSGlobalPerfCounters.frameNumber))) {
        Sync();
        dumpTargets(d, r, 0);
        EnqueueDraw(data);
        Sync();
        dumpTargets(d, r, 1);
    } else {
        EnqueueDraw(data);
    }
}

void GSRendererSW::dumpTargets(const SharedData& d, const GSRect& r, int pass) {
    const GSRenderOptions& o = ActiveGSOptions;
    const GSContextRegisters& ctx = *currentContext;
    const long long draw = static_cast<long long>(drawCounter);
    const long long frame = static_cast<long long>(GSGlobalPerfCounters.frameNumber);
    const GIFRegPRIM prim = drawEnv.PRIM;
    const bool shuffle = (ctx.FRAME.psm() & 2) != 0 && (ctx.TEX0.psm() & 3) == 2 && d.prim_class == 3;
    if (pass == 0 && o.DumpTextures && prim.tme()) {
        const GIFRegTEX0 t = ctx.TEX0;
        const int32_t w = 1 << t.tw(), h = 1 << t.th();
        if (shuffle)
            localMemory.SaveRegionImage(GSFormatDumpPath("%05lld_f%05lld_itexraw_%05x_32bits.bmp", draw, frame,
                                                         t.tbp0()),
                                        t.tbp0(), t.tbw(), psm::C_32, w, h, 0, 0);
        localMemory.SaveRegionImage(
            GSFormatDumpPath("%05lld_f%05lld_itexraw_%05x_%s.bmp", draw, frame, t.tbp0(), GSPsmName(t.psm())),
            t.tbp0(), t.tbw(), t.psm(), w, h, 0, 0);
    }
    const uint32_t fbp = ctx.FRAME.fbp() * 32, zbp = ctx.ZBUF.zbp() * 32;
    if (o.DumpRenderTargets) {
        if (shuffle)
            localMemory.SaveRegionImage(GSFormatDumpPath("%05lld_f%05lld_rt%d_%05x_32bits.bmp", draw, frame, pass, fbp),
                                        fbp, ctx.FRAME.fbw(), psm::C_32, r.right, r.bottom, 0, 0);
        localMemory.SaveRegionImage(GSFormatDumpPath("%05lld_f%05lld_rt%d_%05x_%s.bmp", draw, frame, pass, fbp,
                                                     GSPsmName(ctx.FRAME.psm())),
                                    fbp, ctx.FRAME.fbw(), ctx.FRAME.psm(), r.right, r.bottom, 0, 0);
    }
    if (o.DumpDepthBuffers)
        localMemory.SaveRegionImage(GSFormatDumpPath("%05lld_f%05lld_rz%d_%05x_%s.bmp", draw, frame, pass, zbp,
                                                     GSPsmName(ctx.ZBUF.psm())),
                                    zbp, ctx.FRAME.fbw(), ctx.ZBUF.psm(), r.right, r.bottom, 0, 0);
}

bool GSRendererSW::SelectDrawState(SharedData& d) {
    // Texture levels come from the renderer's cache; the palette and dither rows are copied into the ring
    // heap, since the workers draw the record after the registers have moved on.
    class Supply final : public GSSwDrawSupply {
    public:
        Supply(GSRendererSW& r, SharedData& d) : m_r(r), m_d(d) {}
        GSTextureCacheSW::Texture* TextureLevel(int level, uint64_t tex0, uint64_t texa, uint32_t tw0,
                                                const GSRect& rect) override {
            GSTextureCacheSW::Texture* t = m_r.m_tc->Lookup(tex0, texa, tw0);
            if (!t) return nullptr;
            m_d.textures[level] = {rect, t};
            m_d.textures[level + 1].texture = nullptr;
            return t;
        }
        void* DrawStorage(size_t bytes) override { return m_r.m_vertex_heap.AllocStorage(bytes, 31); }
        const int16_t* DitherRows(uint64_t dimx) override {
            void* rows = DrawStorage(SharedData::kDitherRowsBytes);
            std::memcpy(rows, m_r.m_dither.Rows(dimx), SharedData::kDitherRowsBytes);
            return static_cast<const int16_t*>(rows);
        }

    private:
        GSRendererSW& m_r;
        SharedData& m_d;
    } supply(*this, d);
    const bool selected = GSSelectSwDrawState(*this, d, supply);
    d.texture_min_rows = supply.textureMinRows;
    return selected;
}

}  // namespace isa_native
