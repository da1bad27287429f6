// The draw's write masks and depth state: which colour channels it writes and which need the shader's
// frame mask, the 16-bit texture-shuffle key, the depth test, writes and range, the coverage replacement of
// antialiased primitives and the dither matrix.

#include <cmath>

#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSRendererHWPipeline.h"

using namespace gs_hw;

// Turns the draw's registers into the packet's write state: depth test and clamp, antialiasing
// mode, channel masks and dither matrix. The steps share drawPacket and the working copies of the
// GS registers. A step that stops depth writes for antialiased lines therefore sets the mask bit
// in cachedZBUF as well as in the packet, so later readers of the register agree with it.
// SetupDither reads the colour-clip keys and both blend states, so it needs blending to be decided
// first. EmulateChannelMask takes one path for ordinary draws and another for 16-bit texture
// shuffles.
void GSRendererHW::EmulateZbuffer(const GSTextureCache::Target* depthTarget) {
    GSHWDrawPacket& p = drawPacket;
    const uint32_t primClass = vertexTrace.primClass;
    if (depthTarget && cachedTEST.zte()) {
        p.depth.set_ztst(cachedTEST.ztst());
        if (cachedZBUF.zmsk() || (currentEnv->PRIM.aa1() && primClass == kClassLine)) {
            cachedZBUF.raw |= uint64_t{1} << 32;
            p.depth.set_zwe(0);
        } else {
            p.depth.set_zwe(1);
        }
    } else {
        p.depth.set_ztst(kZtstAlways);
    }
    p.cb_vs.max_depth = 0xFFFFFFFFu;
    p.cb_ps.TA_MaxDepth_Af[2] = 0.0f;
    p.ps.set_zclamp(0);

    const bool flatPrimitives = primClass == kClassPoint || primClass == kClassSprite;
    const bool constantZ = (vertexTrace.equalFlags & kEqualDepth) != 0;
    const bool written = !DepthNeverWritten();
    if (flatPrimitives || constantZ) {
        // Depth is the same over each point or sprite, or over the whole draw, so interpolation
        // adds no fraction that would need flooring.
        p.ps.set_zfloor(0);
    } else {
        // Interpolated Z has a fraction which the GS's integer depth lacks. It matters when the
        // value is stored, or under GREATER: 100.4 beats a stored 100, while the floored 100 does
        // not. Under GEQUAL both pass.
        p.ps.set_zfloor(written || (cachedTEST.zte() && cachedTEST.ztst() == kZtstGreater));
    }
    if (written) {
        const uint32_t maxZ = static_cast<uint32_t>(std::fmin(vertexTrace.maxXyzf[2], 4294967295.0f));
        const uint32_t limit = DepthMaximum(cachedZBUF.psm());
        if (maxZ > limit) {
            // Constant depth can be limited at the vertices. On a slope that would tilt the whole
            // primitive, so each pixel is clamped instead.
            if (flatPrimitives || constantZ) {
                p.cb_vs.max_depth = limit;
            } else {
                // The shader's depth is scaled by 2^-32: a 24-bit limit of 16777215 becomes just
                // under 1/256.
                p.cb_ps.TA_MaxDepth_Af[2] = static_cast<float>(limit) * 0x1p-32f;
                p.ps.set_zclamp(1);
            }
        }
    }
}

void GSRendererHW::SetupCoverageAntialias() {
    if (!IsCoverageAlphaSupported()) return;
    GSHWDrawPacket& p = drawPacket;
    p.ps.set_abe(currentEnv->PRIM.abe());
    if (vertexTrace.primClass == kClassLine) {
        p.depth.set_zwe(0);
        // EmulateZbuffer masks lines only with a depth target and ZTE on; here it happens without
        // either condition.
        cachedZBUF.raw |= uint64_t{1} << 32;
        p.ps.set_aa1(kAa1Line);
    } else if (vertexTrace.primClass == kClassTriangle) {
        if (DepthNeverWritten()) {
            p.ps.set_aa1(kAa1Triangle);
        } else {
            p.ps.set_aa1(kAa1TriangleSwZ);
            SetupShaderDepthTest(false);
        }
    }
}

void GSRendererHW::EmulateChannelMask(GSTextureCache::Target* rt, GSTextureCache::Source* source) {
    GSHWDrawPacket& p = drawPacket;
    const uint32_t fbmsk = cachedFRAME.fbmsk();
    const bool level0 = ActiveGSOptions.BlendingAccuracy == 0;
    uint8_t bytes[4];
    // Returns whether the shader has to merge with the destination. At blending accuracy 0 it does
    // not, and a partly masked channel is then written whole.
    auto applyByteMasks = [&](bool partial) {
        if (!partial || level0) {
            p.ps.set_fbmask(0);
            return false;
        }
        p.ps.set_fbmask(1);
        for (int i = 0; i < 4; ++i) p.cb_ps.FbMask[i] = bytes[i];
        return true;
    };

    if (shufflePattern.kind == 0) {
        const uint32_t psmCode = cachedFRAME.psm();
        p.ps.set_dst_fmt(GSPixelFormatTable[psmCode].colorClass);
        const uint32_t format = FrameMaskOf(psmCode);
        // A set FBMSK bit protects the frame bit. With format mask 0x80F8F8F8 and FBMSK
        // 0x00FF0078, m is 0x00F80078: red is partial, green and alpha are written whole, blue is
        // dropped, and colormask is 0xB.
        const uint32_t m = format & fbmsk;
        p.colormask = 0;
        bool partial = false, partialColour = false;
        for (int i = 0; i < 4; ++i) {
            const uint32_t f = format >> (8 * i) & 0xFF, b = m >> (8 * i) & 0xFF;
            bytes[i] = static_cast<uint8_t>(b);
            if (b != f) p.colormask |= static_cast<uint8_t>(1 << i);  // a channel the format lacks is not written
            if (b != 0 && b != f) {
                partial = true;
                if (i < 3) partialColour = true;
            }
        }
        if (applyByteMasks(partial)) {
            // Without blending the protected bits stay the same through the draw, so one read of
            // the frame is enough. With blending, overlapping primitives each need the colour the
            // previous one left.
            if (currentEnv->PRIM.abe() && partialColour && DeviceHasBarriers()) {
                p.require_full_barrier = 1;
            } else {
                p.require_one_barrier = 1;
            }
        }
        return;
    }

    const bool sprites = vertexTrace.primClass == kClassSprite;
    const bool fst = currentEnv->PRIM.fst() != 0;
    if (sprites) {
        fst ? CollapseShuffleSpritesUV(rt, source) : CollapseShuffleSpritesST(rt, source);
    } else {
        fst ? CollapseShuffleTrianglesUV(rt, source) : CollapseShuffleTrianglesST(rt, source);
    }
    const uint32_t mask = shufflePattern.channelMask;
    PixelShaderKey& ps = p.ps;
    ps.set_dst_fmt(kClass32);
    ps.set_shuffle(1);
    ps.set_shuffle_same((mask >> 8) & 1);
    // Bit 1 of each field marks the half written, matching the byte masks below; bit 0 marks the
    // half read. A channelMask of 0x0A gives process_rg 2, process_ba 1 and shuffle_across 1.
    ps.set_process_rg(((mask & 0x35) ? 1 : 0) + ((mask & 0x3A) ? 2 : 0));
    ps.set_process_ba(((mask & 0x1CA) ? 1 : 0) + ((mask & 0x1C5) ? 2 : 0));
    ps.set_shuffle_across((mask & 0x10F) != 0);
    ps.set_write_rg((ps.process_rg() & 2) && cachedTEST.date());

    // The 16-bit pixel's low byte lands in red or blue and its high byte in green or alpha. FBMSK
    // 0x00003FFF packs to 0x00FF, so with channelMask 0x0A only green is written, and whole.
    const uint32_t packed = PackA1B5G5R5(fbmsk);
    const uint8_t lo = static_cast<uint8_t>(packed), hi = static_cast<uint8_t>(packed >> 8);
    bytes[0] = (mask & 0x12) ? lo : 0xFF;
    bytes[1] = (mask & 0x28) ? hi : 0xFF;
    bytes[2] = (mask & 0x41) ? lo : 0xFF;
    bytes[3] = (mask & 0x184) ? hi : 0xFF;
    p.colormask = 0;
    bool partial = false;
    for (int i = 0; i < 4; ++i) {
        if (bytes[i] != 0xFF) p.colormask |= static_cast<uint8_t>(1 << i);
        if (bytes[i] != 0 && bytes[i] != 0xFF) partial = true;
    }
    if (applyByteMasks(partial)) p.require_one_barrier = 1;
    if (bytes[3] != 0xFF && rt) {
        rt->validAlphaLow = 1;
        rt->validAlphaHigh = 1;
    }

    splitShufflePages = splitShufflePagesHigh = splitShuffleStartFBP = splitShuffleStartTBP = 0;
    const uint32_t wms = cachedCLAMP.wms(), wmt = cachedCLAMP.wmt();
    // Region modes fall back to their plain forms, and only the four mode bits change: WMS 3 with
    // WMT 2 (0xB) becomes 0x4.
    const auto plain = [](uint32_t w) { return w == kWrapRegionClamp ? kWrapClamp : w == kWrapRegionRepeat ? kWrapRepeat : w; };
    cachedCLAMP.raw = (cachedCLAMP.raw & ~uint64_t{0xF}) | plain(wms) | plain(wmt) << 2;
    gapCoverage = rt && GSRectCovers(renderRect, rt->validRect) ? 3 : 1;
}

void GSRendererHW::SetupDither() {
    GSHWDrawPacket& p = drawPacket;
    const uint32_t level = ActiveGSOptions.HwDrawModeG;
    if (!p.ps.dither() && !p.blend_multi_pass.dither()) {
        if (level > 2) {
            p.ps.set_dither(level);
            p.blend_multi_pass.set_dither(level);
        }
        return;
    }
    // An incoming dither flag is replaced by the option's level, so level 0 switches it off. At
    // level 3 the first pass dithers even if only the second asked for it.
    if (p.ps.dither() || level == 3) p.ps.set_dither(level);
    const uint64_t dimx = currentEnv->DIMX.raw;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            // Entries are 3-bit two's complement, 4 bits apart within a row and 16 bits between
            // rows: 3 stays 3, 6 becomes -2.
            const uint32_t field = static_cast<uint32_t>(dimx >> (16 * r + 4 * c)) & 7;
            p.cb_ps.DitherMatrix[r][c] = static_cast<float>(field >= 4 ? static_cast<int>(field) - 8 : static_cast<int>(field));
        }
    }
    // With COLCLAMP off a dithered channel below 0 or above 255 wraps. Where no blend unit follows, the shader's
    // output is the pixel, so the shader wraps it; a blend that clips set the key itself.
    const GSDevice* device = ActiveGSDevice.get();
    if (p.ps.dither() && !currentEnv->COLCLAMP.on() && !p.ps.colclip() && !p.ps.colclip_hw() &&
        !p.blend.enable() && !p.blend_multi_pass.enable() && !(device && device->colclipTarget))
        p.ps.set_colclip(1);
}
