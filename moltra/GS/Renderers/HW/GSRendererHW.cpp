/*
 * Handles the renderer's set-up and teardown and the register bookkeeping at the start of a draw.
 * Construction and destruction swap the process-wide texture cache in and out. BeginDrawAnalysis
 * copies the context's registers and derives the draw rectangle, after which the retarget
 * functions can redirect the frame or depth buffer by editing those copies. They leave the
 * context's registers alone but do change its layouts and pixel offsets, so these differ from the
 * registers until CleanupDraw rebuilds them.
 */
#include "moltra/GS/Renderers/HW/GSRendererHW.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/HW/GSTextureReplacements.h"
#include "moltra/GS/Renderers/SW/GSRasterizerList.h"

GSRendererHW::GSRendererHW() {
    swPrimitiveHook = &GSRendererHW::SwPrimitiveHook;
    mipmapEnabled = ActiveGSOptions.HardwareMipmapping;
    ApplyOptionOffsets();

    // The new cache is active before the old one goes: the old one's teardown returns its textures to the
    // device, which outlives both.
    std::unique_ptr<GSTextureCache> previous = std::exchange(ActiveTextureCache, std::make_unique<GSTextureCache>(*this));
    if (previous) previous->Destroy();
    previous.reset();

    GSTextureReplacements::OpenForGame();

    if (overlapDrawList.capacity() < kDrawListEntries) overlapDrawList.reserve(kDrawListEntries);
    // Every byte, padding included.
    std::memset(static_cast<void*>(&drawPacket), 0, sizeof drawPacket);
}

GSRendererHW::~GSRendererHW() {
    // The global is emptied before Destroy runs, so a lookup made during the teardown finds no
    // cache.
    std::unique_ptr<GSTextureCache> cache = std::move(ActiveTextureCache);
    ActiveTextureCache = nullptr;
    if (cache) cache->Destroy();
    cache.reset();

    swRasterizer.reset();
    for (auto texture = swTextures.rbegin(); texture != swTextures.rend(); ++texture) texture->reset();
    swVertexBuffer = {};
}

bool GSRendererHW::IsCoverageAlphaSupported() {
    return UsesCoverageAntialias() && DrawChangesFrame() && ActiveGSDevice &&
           ActiveGSDevice->HasFeature(gs_device_feature::kCoverageAlpha);
}

void GSRendererHW::Teardown() {
    if (ActiveTextureCache) ActiveTextureCache->DropAll(true, true, true);
    GSRenderer::Teardown();
}

bool GSRendererHW::UpscalingActive() {
    // Written as a negated equality so that a NaN multiplier counts as upscaling.
    return !(ActiveGSOptions.UpscaleMultiplier == 1.0f);
}

void GSRendererHW::ApplyOptionOffsets() {
    constexpr float kOptionUnitsPerTexel = -1000.0f;
    texCoordOffsetX = static_cast<float>(std::max(ActiveGSOptions.HwDrawOffsetA, 0)) / kOptionUnitsPerTexel;
    texCoordOffsetY = static_cast<float>(std::max(ActiveGSOptions.HwDrawOffsetB, 0)) / kOptionUnitsPerTexel;
    // An option of 500 gives -0.5; an option of 0 gives -0.0, which is not below zero and so
    // leaves the offsets off.
    texCoordOffsetEnabled = texCoordOffsetX < 0.0f || texCoordOffsetY < 0.0f;
}

bool GSRendererHW::BeginDrawAnalysis() {
    const GSContextRegisters& ctx = *currentContext;
    cachedTEX0 = ctx.TEX0;
    cachedCLAMP = ctx.CLAMP;
    cachedTEST = ctx.TEST;
    cachedFRAME = ctx.FRAME;
    cachedZBUF = ctx.ZBUF;
    cachedTEXA = currentEnv->TEXA;

    const GSVertexTrace& t = vertexTrace;
    // A fraction of 1/16 stays on its pixel (10.0625 gives 10), while 2/16 moves to the next
    // (10.125 gives 11).
    const auto nearest = [](float v) { return static_cast<int32_t>(std::nearbyint(v + 0.4f)); };
    GSRect r{nearest(t.minXyzf[0]), nearest(t.minXyzf[1]), nearest(t.maxXyzf[0]), nearest(t.maxXyzf[1])};
    // A horizontal line at y 20 covers rows 20 to 21 this way; left at zero height, it would be
    // rejected below.
    if (r.right == r.left) ++r.right;
    if (r.bottom == r.top) ++r.bottom;
    renderRectInitial = r;
    // A rectangle wholly outside collapses onto the scissor's edge: 700 to 710 against 0 to 640
    // becomes 640 to 640, which counts as empty.
    const int32_t* s = ctx.scissorRect;
    renderRect = {std::clamp(r.left, s[0], s[2]), std::clamp(r.top, s[1], s[3]), std::clamp(r.right, s[0], s[2]),
                  std::clamp(r.bottom, s[1], s[3])};
    return renderRect.left < renderRect.right && renderRect.top < renderRect.bottom;
}

void GSRendererHW::RetargetFrame(uint32_t bp, uint32_t bw, uint32_t psmCode) {
    // FBP counts pages of 32 blocks, so block 0x1A40 is stored as 0xD2. FBMSK, in the upper half,
    // is kept.
    cachedFRAME.raw = (cachedFRAME.raw & ~uint64_t{0x3F3F01FF}) | ((bp / 32) & 0x1FF) | uint64_t{bw & 0x3F} << 16 |
                      uint64_t{psmCode & 0x3F} << 24;
    GSContextRegisters& ctx = *currentContext;
    ctx.frameLayout = GSMakeBufferLayout(bp, bw, psmCode);
    ctx.pixelOffsets = &localMemory.FrameDepthPixelOffsets(static_cast<uint32_t>(cachedFRAME.raw),
                                                           static_cast<uint32_t>(cachedZBUF.raw));
}

void GSRendererHW::RetargetDepth(uint32_t bp, uint32_t psmCode) {
    cachedZBUF.raw = (cachedZBUF.raw & ~uint64_t{0x3F0001FF}) | ((bp / 32) & 0x1FF) | uint64_t{psmCode & 0x3F} << 24;
    GSContextRegisters& ctx = *currentContext;
    // ZBUF has no width of its own, so the depth layout takes the frame's. When both buffers
    // change, RetargetFrame must run first, or the old width is used here.
    ctx.depthLayout = GSMakeBufferLayout(bp, cachedFRAME.fbw(), psmCode);
    ctx.pixelOffsets = &localMemory.FrameDepthPixelOffsets(static_cast<uint32_t>(cachedFRAME.raw),
                                                           static_cast<uint32_t>(cachedZBUF.raw));
}
