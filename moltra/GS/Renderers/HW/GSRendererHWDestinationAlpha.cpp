// The GS destination-alpha test (a pixel passes only where bit 7 of the frame's alpha equals DATM) in one
// of five forms: off, a stencil pre-pass, a stencil the draw writes itself, primitive-ID tracking in the
// shader, or the shader reading the frame through a barrier.

#include <algorithm>

#include "common/Console.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSRendererHWPipeline.h"

using namespace gs_hw;

// Settles the test from the target's known alpha range alone. True means every pixel fails; false
// with the flag cleared means every pixel passes and the draw cannot alter that; false with the
// flag set means a method is still needed. With DATM 0, a target range of 128..255 returns true,
// while 0..100 clears the flag if the draw's alpha stays at or below 127 and neither FBA nor the
// coverage fallback applies.
bool GSRendererHW::ResolveDestinationAlphaFromTarget(DateFlags& dateFlags, const GSTextureCache::Target* rt) {
    if (!dateFlags.date || !rt) return false;
    // A later primitive can meet alpha written earlier in the same draw, unless nothing overlaps
    // (2) or the frame mask protects bit 31, the bit under test.
    const bool mayChange = primitiveOverlap != 2 && !(cachedFRAME.fbmsk() & 0x80000000u);
    const GSAlphaRange draw = AlphaRange();
    const bool fba = currentContext->FBA.fba() != 0;
    if (cachedTEST.datm() == 0) {
        if (rt->alphaMax > 127 ||
            (mayChange && rt->alphaMin < 128 && (draw.max > 127 || fba || NeedsCoverageFallback())))
            return rt->alphaMin >= 128;
    } else {
        // FBA and the coverage fallback count the other way round here: they set bit 7, so they
        // cannot turn a passing pixel into a failing one.
        if (rt->alphaMin < 128 ||
            (mayChange && rt->alphaMax > 127 && draw.min < 128 && !fba && !NeedsCoverageFallback()))
            return rt->alphaMax < 128;
    }
    dateFlags.date = false;
    return false;
}

// Sets barrier, one or primid, or none of them, in which case SetupDestinationAlpha takes the
// stencil pre-pass where the device has a stencil.
void GSRendererHW::ChooseDestinationAlphaMethod(DateFlags& dateFlags, const GSTextureCache::Target* rt,
                                                int32_t& alphaMin, int32_t& alphaMax) {
    (void)rt;
    if (!dateFlags.date) return;
    GSHWDrawPacket& p = drawPacket;
    const GIFRegTEST& t = cachedTEST;
    const bool noOverlap = primitiveOverlap == 2;
    // True when the alpha test can go either way, its failing pixels still write something, and
    // primitives may overlap. Neither the self-written stencil nor primitive IDs are chosen while
    // this holds.
    const bool atstReorders = t.ate() && t.atst() != kAtstNever && t.atst() != kAtstAlways &&
                              t.afail() != kAfailKeep && !noOverlap;
    const uint32_t datm = t.datm();
    if (datm == 0) {
        // Only pixels in the passing half survive, so a range of 0..255 becomes 0..127 for DATM 0
        // and 128..255 for DATM 1.
        alphaMin = std::min(alphaMin, 127);
        alphaMax = std::min(alphaMax, 127);
    } else {
        alphaMin = std::max(alphaMin, 128);
        alphaMax = std::max(alphaMax, 128);
    }
    const bool barriers = DeviceHasBarriers();
    const bool barrierKind3 = DeviceHas(gs_device_feature::kTextureBarrier);
    const bool stencil = DeviceHas(gs_device_feature::kStencilBuffer);
    auto full = [&] {
        dateFlags.barrier = true;
        p.require_full_barrier = 1;
    };
    if (DeviceHas(gs_device_feature::kFramebufferFetch) || (barriers && IsCoverageAlphaSupported())) return full();
    const bool shuffle = shufflePattern.kind != 0;
    if (barrierKind3 ? (noOverlap || shuffle) : (DeviceHas(gs_device_feature::kFramebufferCopy) && shuffle))
        return full();

    const bool alphaWritten = (p.colormask & kMaskAlpha) != 0;
    if (alphaWritten) {
        if (atstReorders && barriers) return full();
        if (!atstReorders && (currentContext->FBA.fba() || NeedsCoverageFallback()) && stencil) {
            // Every alpha written here has bit 7 set. Under DATM 0 the first write therefore makes
            // the pixel fail from then on, which the stencil must record; under DATM 1 a passing
            // pixel keeps passing and the pre-pass is enough.
            dateFlags.one = datm == 0;
            return;
        }
    }
    if (!alphaWritten || atstReorders || (cachedFRAME.fbmsk() & 0x80000000u)) {
        // With alpha unwritten the answer cannot change during the draw, so one barrier before it
        // suffices.
        if (!alphaWritten && barrierKind3) {
            p.require_one_barrier = 1;
            dateFlags.barrier = true;
        }
        return;
    }
    const GSAlphaRange draw = AlphaRange();
    // If every alpha the draw writes fails the test, each pixel accepts one write at most, which
    // is just what the self-written stencil enforces.
    const bool allFail = datm == 0 ? draw.min >= 128 : draw.max <= 127;
    if (allFail && stencil) {
        dateFlags.one = true;
        return;
    }
    if (barrierKind3 &&
        ((vertexTrace.primClass == kClassSprite && EnsureDrawList(1.0f) < 10) || currentIndexBuffer->count < 30))
        return full();
    if (barriers && p.require_full_barrier) return full();
    if (DeviceHas(gs_device_feature::kPrimitiveId)) {
        dateFlags.primid = true;
        return;
    }
    if (barriers) return full();
    if (stencil) dateFlags.one = true;
}

// Turns the flags into packet state. The order of the tests is the precedence: one, then primid,
// then barrier, then the plain stencil.
void GSRendererHW::SetupDestinationAlpha(DateFlags& dateFlags, bool rtaCorrection, GSTexture*& temporaryDepthStencil) {
    GSHWDrawPacket& p = drawPacket;
    if (!dateFlags.date) {
        p.destination_alpha = kDateOff;
        return;
    }
    const bool barriers = DeviceHasBarriers();
    const bool barrierWanted = p.require_one_barrier || (p.require_full_barrier && barriers);
    if (!(p.colormask & kMaskAlpha) && barrierWanted) dateFlags.barrier = true;
    const bool scanSkipsLines = (p.ps.scanmsk() & 2) != 0;
    if (scanSkipsLines) dateFlags.primid = false;

    if (dateFlags.one) {
        p.destination_alpha = kDateStencilOne;
    } else if (dateFlags.primid) {
        p.destination_alpha = kDatePrimId;
    } else if (dateFlags.barrier) {
        p.destination_alpha = kDateFull;
    } else if (DeviceHas(gs_device_feature::kStencilBuffer)) {
        p.destination_alpha = kDateStencil;
    }
    const uint32_t datm = cachedTEST.datm();
    // The packet's value is 0 or 1, or 2 or 3 with the correction; the shader selectors below use
    // the plain DATM.
    p.datm = static_cast<uint8_t>(datm + (rtaCorrection ? 2 : 0));

    // Both stencil forms need a depth-stencil surface even if the draw uses no depth, so one of
    // the render target's size is borrowed and handed back through the reference parameter.
    if (!p.depth_buffer && (p.destination_alpha == kDateStencil || p.destination_alpha == kDateStencilOne)) {
        if (temporaryDepthStencil) {
            ActiveGSDevice->ReturnTextureToPool(temporaryDepthStencil);
            temporaryDepthStencil = nullptr;
        }
        GSTexture* const rt = p.render_target;
        if (rt && ActiveGSDevice)
            temporaryDepthStencil = ActiveGSDevice->ObtainDepthStencil(rt->width, rt->height, false, false);
        if (temporaryDepthStencil) {
            p.depth_buffer = temporaryDepthStencil;
        } else if (barrierWanted) {
            dateFlags.one = false;
            dateFlags.barrier = true;
            p.destination_alpha = kDateFull;
            ConsoleDevWarningf("HW: Depth buffer creation failed for Stencil Date. Fallback to Full.");
        } else if (!DeviceHas(gs_device_feature::kPrimitiveId) || scanSkipsLines) {
            // The test is lost: pixels it would fail are drawn, so this reaches the user's log.
            dateFlags.date = false;
            dateFlags.one = false;
            p.destination_alpha = kDateOff;
            ConsoleWarningf("HW: Depth buffer creation failed for Stencil Date.");
        } else {
            dateFlags.primid = true;
            // Must be cleared, because the selector chain below looks at one before primid.
            dateFlags.one = false;
            p.destination_alpha = kDatePrimId;
            ConsoleDevWarningf("HW: Depth buffer creation failed for Stencil Date. Fallback to PrimIDTracking.");
        }
    }

    if (dateFlags.barrier) {
        p.ps.set_date(5 + datm);
    } else if (dateFlags.one) {
        // Where the frame can be read, the shader tests it as well, after a single barrier,
        // alongside the stencil.
        if (DeviceHas(gs_device_feature::kTextureBarrier) || p.require_one_barrier ||
            (p.require_full_barrier && DeviceHas(gs_device_feature::kFramebufferCopy))) {
            p.require_one_barrier = 1;
            p.ps.set_date(5 + datm);
        }
        p.depth.set_date(1);
        p.depth.set_date_one(1);
    } else if (dateFlags.primid) {
        p.ps.set_date(1 + datm);
    } else if (dateFlags.date) {
        p.depth.set_date(1);
    }
}
