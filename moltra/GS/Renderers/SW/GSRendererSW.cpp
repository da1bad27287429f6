/*
 * Builds and tears down the CPU renderer's rasterizer, texture cache and output buffer, and
 * decides when the GS thread must wait for queued draws. Draws raise counters on the pages they
 * use; the checks read those counters, and a draw that meets a busy page gets a sync point, which
 * EnqueueDraw honours before or after refreshing the textures. Uploads and read-backs consult the
 * same counters and wait only on a hit. Once a draw is queued, the pages it writes are invalidated
 * in the texture cache for the draws that follow.
 */
#include "moltra/GS/Renderers/SW/GSRendererSW.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "common/Console.h"
#include "moltra/GS/GSDump.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/GSPng.h"
#include "moltra/GS/Renderers/SW/GSRasterizerData.h"
#include "moltra/GS/Renderers/SW/GSRasterizerList.h"
#include "moltra/GS/Renderers/SW/GSTextureCacheSW.h"

namespace isa_native {

namespace {

constexpr int kFillrateCounter = 6;  // "Fillrate"
constexpr size_t kOutputBytes = 4u << 20;

}  // namespace

GSRendererSW::GSRendererSW(int32_t threadCount) {
    softwareRenderer = true;
    m_tc = std::make_unique<GSTextureCacheSW>(localMemory);
    m_workers = std::max(threadCount, 0);
    m_rl = GSRasterizerList::Create(m_workers);
    if (!m_rl) throw std::bad_alloc();
    m_output = static_cast<uint8_t*>(::operator new(kOutputBytes, std::align_val_t{32}));
    std::memset(m_output, 0, kOutputBytes);
    // Published last, so a thread that reaches the renderer through Current() finds it fully set
    // up; the release pairs with the acquire load there.
    s_current.store(this, std::memory_order_release);
}

GSRendererSW::~GSRendererSW() {
    // The workers go first: draws they release lower the page counters of this renderer.
    m_rl.reset();
    m_tc.reset();
    for (GSTexture*& t : m_texture) {
        delete t;
        t = nullptr;
    }
    ::operator delete(m_output, std::align_val_t{32});
    m_output = nullptr;
    GSRendererSW* self = this;
    // Clears the pointer only if it still names this object; a renderer built in the meantime has
    // stored itself and stays current.
    s_current.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

bool GSRendererSW::IsCoverageAlphaSupported() {
    return UsesCoverageAntialias();
}

void GSRendererSW::ResetState(bool hardReset) {
    // Queued draws may still sample cached textures, so they finish before the cache is emptied.
    Sync();
    if (m_tc) m_tc->RemoveAll();
    GSRenderer::ResetState(hardReset);
}

void GSRendererSW::OnVSync(uint32_t field, bool registersWritten, bool idle) {
    Sync();
    GSRenderer::OnVSync(field, registersWritten, idle);
    if (m_tc) m_tc->IncAge();
    uploads.clear();
}

// Leaves the freed pointers null, so the destructor can run afterwards without freeing twice, and
// Sync and the local memory callbacks skip their waits. EnqueueDraw and the page checks do not
// test for a null rasterizer and must not run after it.
void GSRendererSW::Teardown() {
    GSRenderer::Teardown();
    m_rl.reset();
    m_tc.reset();
    for (GSTexture*& t : m_texture) {
        delete t;
        t = nullptr;
    }
    ::operator delete(m_output, std::align_val_t{32});
    m_output = nullptr;
}

// ---- Page fences -----------------------------------------------------------------------------------------

void GSRendererSW::raise(const GSPageWalker& pages, PageKind kind) {
    pages.ForEachPage([&](uint32_t page) {
        // One word holds both frame and depth counts: two frame users and one depth user read
        // 0x10002. The low half must not pass 65535, or it carries into the depth count.
        if (kind == PageKind::Texture)
            m_tex_pages[page].fetch_add(1, std::memory_order_acq_rel);
        else
            m_fzb_pages[page].fetch_add(kind == PageKind::Frame ? 1u : 0x10000u, std::memory_order_acq_rel);
    });
}

// Needs the same pages and kind as the matching raise; a subtraction without one would wrap the
// count and leave the page looking busy.
void GSRendererSW::lower(const GSPageWalker& pages, PageKind kind) {
    pages.ForEachPage([&](uint32_t page) {
        if (kind == PageKind::Texture)
            m_tex_pages[page].fetch_sub(1, std::memory_order_acq_rel);
        else
            m_fzb_pages[page].fetch_sub(kind == PageKind::Frame ? 1u : 0x10000u, std::memory_order_acq_rel);
    });
}

void GSRendererSW::RaisePageCounters(const GSPageWalker& pages, PageKind kind) {
    if (GSRendererSW* r = Current()) r->raise(pages, kind);
}

void GSRendererSW::LowerPageCounters(const GSPageWalker& pages, PageKind kind) {
    if (GSRendererSW* r = Current()) r->lower(pages, kind);
}

void GSRendererSW::Sync() {
    if (!m_rl) return;
    m_rl->WaitIdle();
    GSGlobalPerfCounters.counters[kFillrateCounter] += m_rl->TakePixelCount(true);
}

bool GSRendererSW::CheckTargetPages(const GSPageWalker* frame, const GSPageWalker* depth, const GSRect& r) {
    const bool idle = m_rl->AllIdle();
    const GSContextRegisters& ctx = *currentContext;
    // A target the draw does not use is still walked from the context, so the marks cover both
    // buffers of the pair.
    const GSPageWalker fw = frame ? *frame : GSPageWalker::ForRect(ctx.frameLayout, r);
    const GSPageWalker zw = depth ? *depth : GSPageWalker::ForRect(ctx.depthLayout, r);
    // Marks a page of the current target; true when it was not marked yet.
    auto mark = [this](uint32_t page) {
        // One bit per page, 512 in all: page 70 is bit 6 of word 2.
        uint32_t& word = m_fzb_cur_pages[page >> 5];
        const uint32_t bit = 1u << (page & 31);
        const bool fresh = (word & bit) == 0;
        word |= bit;
        return fresh;
    };

    bool result = false;
    // A new frame and depth pair starts with no marks, and while the workers are busy any user of
    // its pages, texture users included, calls for a wait.
    if (m_fzb != ctx.pixelOffsets) {
        m_fzb = ctx.pixelOffsets;
        m_fzb_bbox = r;
        std::memset(m_fzb_cur_pages, 0, sizeof m_fzb_cur_pages);
        uint32_t used = 0;
        auto collect = [&](uint32_t page) {
            mark(page);
            used |= m_fzb_pages[page].load(std::memory_order_acquire) | m_tex_pages[page].load(std::memory_order_acquire);
        };
        fw.ForEachPage(collect);
        zw.ForEachPage(collect);
        result = !idle && used != 0;
    } else {
        // For the same pair only pages not yet marked are examined, as marked ones may be in use
        // by earlier draws to this very target. The marks grow even when the workers are idle;
        // otherwise a later call would take those pages for new ones and wait for the target's own
        // draws.
        const GSRect u{std::min(m_fzb_bbox.left, r.left), std::min(m_fzb_bbox.top, r.top),
                       std::max(m_fzb_bbox.right, r.right), std::max(m_fzb_bbox.bottom, r.bottom)};
        if (!(u == m_fzb_bbox)) {
            m_fzb_bbox = u;
            uint32_t used = 0;
            auto collect = [&](uint32_t page) {
                if (mark(page)) used |= m_fzb_pages[page].load(std::memory_order_acquire);
            };
            fw.ForEachPage(collect);
            zw.ForEachPage(collect);
            if (idle) return false;
            result = used != 0;
        } else if (idle) {
            return false;
        }
    }
    if (idle) return result;

    // Cross-use: this draw's frame pages as a queued draw's depth, or its depth pages as a queued frame.
    auto anyPage = [](const GSPageWalker& w, auto&& test) {
        bool hit = false;
        w.ForEachPage([&](uint32_t page) { hit = hit || test(page); });
        return hit;
    };
    // The growth test passes over pages already marked, so a change of role has to be caught here:
    // with a page's word at 0x10000, a frame use waits and a depth use does not.
    if (!result && frame)
        result = anyPage(fw, [this](uint32_t p) { return (m_fzb_pages[p].load(std::memory_order_acquire) >> 16) != 0; });
    if (!result && depth)
        result =
            anyPage(zw, [this](uint32_t p) { return (m_fzb_pages[p].load(std::memory_order_acquire) & 0xFFFF) != 0; });
    return result;
}

bool GSRendererSW::CheckSourcePages(const SharedData& data) {
    if (m_rl->AllIdle()) return false;
    for (const SharedData::TextureLevel& level : data.textures) {
        if (!level.texture) break;
        bool hit = false;
        // Tests only the pages under the level's rectangle, while CheckGrowingCopies tests all
        // pages of the texture, because growing frees the whole copy.
        GSPageWalker::ForRect(level.texture->offset, level.rect).ForEachPage([&](uint32_t page) {
            hit = hit || m_fzb_pages[page].load(std::memory_order_acquire) != 0;
        });
        if (hit) return true;
    }
    return false;
}

bool GSRendererSW::CheckGrowingCopies(const SharedData& data) {
    if (m_rl->AllIdle()) return false;
    for (const SharedData::TextureLevel& level : data.textures) {
        if (!level.texture) break;
        if (!level.texture->CopyGrows(data.texture_min_rows)) continue;
        bool sampled = false;
        level.texture->pages.ForEachPage(
            [&](uint32_t page) { sampled = sampled || m_tex_pages[page].load(std::memory_order_acquire) != 0; });
        if (sampled) return true;
    }
    return false;
}

void GSRendererSW::SharedData::PrepareTextures() {
    for (int i = 0; i < 7; ++i) {
        TextureLevel& level = textures[i];
        if (!level.texture) break;
        if (level.texture->Refresh(level.rect, texture_min_rows)) {
            draw_constants.texture_levels[i] = level.texture->pixels;
        } else {
            std::fputs("GS: out-of-memory, texturing temporarily disabled\n", stdout);
            std::fflush(stdout);
            // This record falls back to untextured drawing instead of using a copy that could not
            // be refreshed; other records keep their own keys.
            draw_constants.key.set(GSScanlineField::Tfx, GSScanlineKey::kTfxNone);
        }
    }
}

void GSRendererSW::EnqueueDraw(GSRingHeap::SharedPtr<SharedData>& data) {
    // Sync point 1 must come before PrepareTextures, which may read pages a queued draw is still
    // writing or free a copy it samples.
    if (data->sync_point == 1) Sync();
    data->PrepareTextures();
    const GSRenderOptions& o = ActiveGSOptions;
    const int64_t draw = static_cast<int64_t>(drawCounter), frame = static_cast<int64_t>(GSGlobalPerfCounters.frameNumber);
    if (o.DumpTextures && o.InDumpRange(draw, frame)) {
        for (int i = 0; i < 7 && data->textures[i].texture; ++i) {
            const GIFRegTEX0 t = MipLevelTex0(i);
            data->textures[i].texture->Save(GSFormatDumpPath("%05lld_f%05lld_itex%d_%05x_%s.bmp",
                                                             static_cast<long long>(draw), static_cast<long long>(frame),
                                                             i, t.tbp0(), GSPsmName(t.psm())));
        }
        if (data->draw_constants.palette) {
            const GIFRegTEX0 t = currentContext->TEX0;
            GSWritePng(o.DumpImagesWithAlpha ? GSPngFormat::RgbAndAlpha : GSPngFormat::Rgb,
                       GSFormatDumpPath("%05lld_f%05lld_itexp_%05x_%s.bmp", static_cast<long long>(draw),
                                        static_cast<long long>(frame), t.cbp(), GSPsmName(t.cpsm())),
                       reinterpret_cast<const uint8_t*>(data->draw_constants.palette), 256, 1, 1024,
                       o.PngCompressionLevel, false);
        }
    }
    // Sync point 2 concerns only the targets, so textures are refreshed while the workers are
    // still busy and the wait comes just before submission.
    if (data->sync_point == 2) Sync();

    GSRingHeap::SharedPtr<GSRasterizerData> d(data);
    // The bands of a one_thread draw can reach the same bytes, so workers drawing them at once
    // would race.
    if (data->one_thread)
        m_rl->SubmitSerial(d);
    else
        m_rl->Submit(d);

    // Comes after this draw's own textures were prepared: invalidating earlier would let that
    // refresh take the old contents as current, and later draws would miss what this one writes.
    const GSScanlineKey key = data->draw_constants.key;
    if (key.fwrite()) m_tc->InvalidatePages(data->fb_pages, data->fb_psm);
    if (key.zw()) m_tc->InvalidatePages(data->zb_pages, data->zb_psm);
}

void GSRendererSW::OnLocalMemoryRead(const GIFRegBITBLTBUF& bitbltbuf, const GSRect& rect, bool) {
    // Only frame and depth users count here; queued texture users do not change local memory.
    if (!m_rl || m_rl->AllIdle()) return;
    bool hit = false;
    GSPageWalker::ForRect(GSMakeBufferLayout(bitbltbuf.sbp(), bitbltbuf.sbw(), bitbltbuf.spsm()), rect)
        .ForEachPage([&](uint32_t page) { hit = hit || m_fzb_pages[page].load(std::memory_order_acquire) != 0; });
    if (hit) Sync();
}

void GSRendererSW::OnLocalMemoryWritten(const GIFRegBITBLTBUF& bitbltbuf, const GSRect& rect) {
    const GSPageWalker w =
        GSPageWalker::ForRect(GSMakeBufferLayout(bitbltbuf.dbp(), bitbltbuf.dbw(), bitbltbuf.dpsm()), rect);
    // An upload also waits for texture users, unlike a read-back. The invalidation below happens
    // whether or not the workers are idle.
    if (m_rl && !m_rl->AllIdle()) {
        bool hit = false;
        w.ForEachPage([&](uint32_t page) {
            hit = hit || m_fzb_pages[page].load(std::memory_order_acquire) != 0 ||
                  m_tex_pages[page].load(std::memory_order_acquire) != 0;
        });
        if (hit) Sync();
    }
    if (m_tc) m_tc->InvalidatePages(w, bitbltbuf.dpsm());
}

// ---- Creation --------------------------------------------------------------------------------------------

std::unique_ptr<GSRenderer> CreateGSRendererSW(int32_t threadCount) {
    if (threadCount > GSRendererSW::kMaxThreads) {
        ConsoleWarningf("GS: %d software renderer threads asked for, using %d", threadCount,
                        GSRendererSW::kMaxThreads);
        threadCount = GSRendererSW::kMaxThreads;
    }
    // Lack of memory and a thread that cannot be started both end in null; exceptions of other
    // types pass through to the caller. A negative count reaches the constructor, which turns it
    // into 0.
    try {
        return std::make_unique<GSRendererSW>(threadCount);
    } catch (const std::bad_alloc&) {
    } catch (const std::system_error&) {
    }
    ConsoleErrorf("GS: the software renderer could not be built");
    return nullptr;
}

}  // namespace isa_native
