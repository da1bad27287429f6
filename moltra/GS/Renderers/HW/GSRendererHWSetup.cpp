// Decisions the draw's set-up steps share: the depth test in the shader, the groups of primitives that do
// not overlap, and the barriers the device finally draws with.

#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSRendererHWPipeline.h"

using namespace gs_hw;

bool GSRendererHW::DepthNeverWritten() const {
    const GIFRegTEST& t = cachedTEST;
    return (t.ate() && t.atst() == kAtstNever && t.afail() != kAfailZbOnly) ||
           (t.zte() && t.ztst() == kZtstNever) || cachedZBUF.zmsk() || !t.zte();
}

bool GSRendererHW::KeyReadsDepth(const PixelShaderKey& ps) {
    return ps.afail() == kAfailFbOnly || ps.afail() == kAfailRgbOnlySwZ || ps.ztst() == kZtstGequal ||
           ps.ztst() == kZtstGreater || ps.aa1() == kAa1TriangleSwZ;
}

void GSRendererHW::SetupShaderDepthTest(bool force) {
    GSHWDrawPacket& p = drawPacket;
    if (!force) {
        if (!KeyReadsDepth(p.ps)) return;
        if (DeviceHasBarriers()) (primitiveOverlap == 2 ? p.require_one_barrier : p.require_full_barrier) = 1;
    }
    const uint32_t ztst = cachedTEST.ztst();
    if (cachedTEST.zte() && (ztst == kZtstGequal || ztst == kZtstGreater)) {
        p.depth.set_ztst(kZtstAlways);
        p.ps.set_ztst(ztst);
    }
}

int GSRendererHW::EnsureDrawList(float scale) {
    if (overlapDrawList.empty()) {
        const bool saveBoxes = DeviceHas(gs_device_feature::kFramebufferCopy) &&
                               !DeviceHas(gs_device_feature::kTextureBarrier);
        ComputeOverlapDrawList(true, saveBoxes, scale, nullptr);
    }
    return static_cast<int>(overlapDrawList.size());
}

void GSRendererHW::SetupBarriers(GSTextureCache::Target* renderTarget) {
    GSHWDrawPacket& p = drawPacket;
    if (DeviceHas(gs_device_feature::kFramebufferFetch) &&
        !(KeyReadsDepth(p.ps) && DeviceHas(gs_device_feature::kDepthFeedback))) {
        p.require_one_barrier = 0;
        p.require_full_barrier = 0;
    }
    if (DeviceHasBarriers()) {
        if (p.require_full_barrier && (primitiveOverlap == 2 || p.ps.shuffle() || channelShuffle)) {
            p.require_full_barrier = 0;
            p.require_one_barrier = 1;
        }
    } else {
        p.require_full_barrier = 0;
    }
    if (p.require_full_barrier) {
        EnsureDrawList(renderTarget ? renderTarget->scale : 1.0f);
        p.batch_sizes = &overlapDrawList;
        p.batch_bounds = &overlapBoxes;
    }
}
