#pragma once

// The software renderer: draws everything the guest sends on the CPU into GS local memory. Each draw becomes
// a record in a ring heap that the rasterizer draws at once or hands to its worker threads. Per page of
// local memory the renderer counts the queued draws that use the page as frame, depth or texture (page
// fences), so that the GS thread waits for the workers only when a later draw, upload or read-back could
// meet a page a queued draw still uses. Frames are read out of local memory into device textures.

#include <atomic>
#include <cstdint>
#include <memory>

#include "moltra/GS/GSTextureRead.h"
#include "moltra/GS/Renderers/Common/GSRenderer.h"
#include "moltra/GS/Renderers/SW/GSRingHeap.h"
#include "moltra/GS/Renderers/SW/GSSwDrawState.h"

class GSTextureCacheSW;

namespace isa_native {

class IRasterizer;
class GSRasterizerData;

class alignas(32) GSRendererSW final : public GSRenderer {
public:
    class SharedData;

    enum class PageKind : uint8_t { Frame, Depth, Texture };

    // More workers than this share no screen usefully; a larger thread count is clamped to it.
    static constexpr int kMaxThreads = 64;

    explicit GSRendererSW(int32_t threadCount);
    ~GSRendererSW() override;

    bool IsCoverageAlphaSupported() override;
    void ResetState(bool hardReset) override;
    void DrawPrimitives() override;
    void OnLocalMemoryWritten(const GIFRegBITBLTBUF& bitbltbuf, const GSRect& rect) override;
    void OnLocalMemoryRead(const GIFRegBITBLTBUF& bitbltbuf, const GSRect& rect, bool clutLoad) override;
    GSTexture* FetchDisplayTexture(int circuit, float& scale, int32_t& yOffset) override;
    GSTexture* FetchFeedbackTexture(float& scale) override;
    void Teardown() override;
    void OnVSync(uint32_t field, bool registersWritten, bool idle) override;

    // Per-page increments and decrements of the current software renderer's counters of one kind.
    static void RaisePageCounters(const GSPageWalker& pages, PageKind kind);
    static void LowerPageCounters(const GSPageWalker& pages, PageKind kind);

    // The bounding rectangle of a draw (right and bottom exclusive) from its positions' extremes in pixels.
    static GSRect DrawBounds(const float (&lo)[4], const float (&hi)[4], uint32_t primClass, bool aa1);
    // Fills the key and constants of a record from the drawing state; false drops the draw.
    bool SelectDrawState(SharedData& data);
    // Waits for the workers and adds the pixels they drew to the fill-rate counter.
    void Sync();
    // True when the draw's targets touch pages queued draws still use.
    bool CheckTargetPages(const GSPageWalker* frame, const GSPageWalker* depth, const GSRect& r);
    // True when a texture level of the draw reads pages queued draws still write.
    bool CheckSourcePages(const SharedData& data);
    // True when the copy of a texture level must grow, which frees the copy, while queued draws sample a
    // texture of its pages.
    bool CheckGrowingCopies(const SharedData& data);
    void EnqueueDraw(GSRingHeap::SharedPtr<SharedData>& data);

    // Counters of one page: frame users in the low half, depth users in the high half; texture users.
    uint32_t FrameDepthUsers(uint32_t page) const { return m_fzb_pages[page & 511].load(std::memory_order_acquire); }
    uint16_t TextureUsers(uint32_t page) const { return m_tex_pages[page & 511].load(std::memory_order_acquire); }

    IRasterizer* Rasterizer() { return m_rl.get(); }
    GSTextureCacheSW* TextureCache() { return m_tc.get(); }
    int Workers() const { return m_workers; }

    static GSRendererSW* Current() { return s_current.load(std::memory_order_acquire); }

private:
    void raise(const GSPageWalker& pages, PageKind kind);
    void lower(const GSPageWalker& pages, PageKind kind);
    void dumpTargets(const SharedData& data, const GSRect& r, int pass);

    static inline std::atomic<GSRendererSW*> s_current{nullptr};

    std::unique_ptr<IRasterizer> m_rl;
    std::unique_ptr<GSTextureCacheSW> m_tc;
    GSRingHeap m_vertex_heap;
    GSTexture* m_texture[3] = {};
    uint8_t* m_output = nullptr;
    const GSFrameDepthOffsets* m_fzb = nullptr;
    GSRect m_fzb_bbox{};
    uint32_t m_fzb_cur_pages[16] = {};
    std::atomic<uint32_t> m_fzb_pages[512] = {};
    std::atomic<uint16_t> m_tex_pages[512] = {};
    GSDitherCache m_dither;
    int m_workers = 0;
};

// The software renderer with threadCount raster threads (0: draws on the GS thread); null when it cannot
// be built.
std::unique_ptr<GSRenderer> CreateGSRendererSW(int32_t threadCount);

}  // namespace isa_native
