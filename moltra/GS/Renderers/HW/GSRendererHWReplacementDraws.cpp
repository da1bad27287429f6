// The renderer's own full-screen draws: a rectangle of a texture, or a flat rectangle, drawn into a render
// target or depth buffer through the draw record, in place of a GS draw.

#include <algorithm>

#include "common/Console.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"

namespace {

// Fills the shared drawPacket with a textured or flat quad, lets the caller adjust it, then
// resolves texture hazards and executes it. The prepare step returns a reference to that one
// packet, so blend, depth or draw-area changes made before the end step take effect there. The end
// step must come second, because it derives barriers, copies and colour outputs from the packet's
// final state.
constexpr uint32_t kTfxDecal = 1, kTfxNone = 4;
constexpr uint8_t kAllChannels = 0xF;

// Blend factor codes of the second colour output (Cs1, 1 - Cs1, As1, 1 - As1).
bool IsSecondSourceFactor(uint32_t factor) {
    return factor == 4 || factor == 5 || factor == 10 || factor == 11;
}

}  // namespace

// Positions and texel coordinates hold the same 12.4 corner values, so the rectangle samples the
// source at the place it covers. Corners are in unscaled pixels; the two scale arguments turn them
// into target and source sizes.
GSHWDrawPacket& GSRendererHW::PrepareHLEHardwareDraw(GSTexture* renderTarget, GSTexture* depth, float scale,
                                                     GSTexture* source, float sourceScale, int32_t x0, int32_t y0,
                                                     int32_t x1, int32_t y1) {
    GSHWDrawPacket& p = drawPacket;
    // A fresh packet clears state left by the previous draw, but the three colclip fields survive
    // because they describe work that spans draws.
    GSHWDrawPacket cleared;
    cleared.colclip_mode = p.colclip_mode;
    cleared.colclip_frame = p.colclip_frame;
    cleared.colclip_update_area = p.colclip_update_area;
    p = cleared;

    const int32_t corners[4][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}};
    for (int k = 0; k < 4; ++k) {
        GSVertexGuest& v = m_hleVertices[k];
        v = {};
        v.XYZ.X = v.UV.U = static_cast<uint16_t>(corners[k][0] * 16);
        v.XYZ.Y = v.UV.V = static_cast<uint16_t>(corners[k][1] * 16);
    }

    p.render_target = renderTarget;
    p.depth_buffer = depth;
    p.source_texture = source;
    p.vertex_array = m_hleVertices;
    p.index_array = m_hleIndices;
    p.vertex_count = 4;
    p.index_count = 6;
    p.indices_per_primitive = 3;
    p.topology = 2;
    p.colormask = kAllChannels;
    p.depth.set_ztst(1);  // ALWAYS, no writes

    p.vs.set_fst(1);
    p.vs.set_iip(1);
    p.vs.set_tme(source ? 1 : 0);
    p.ps.set_iip(1);
    p.ps.set_fst(1);
    p.ps.set_tfx(source ? kTfxDecal : kTfxNone);

    // With neither target bound the size falls back to 1 by 1, which keeps the divisions by width
    // and height below defined.
    const GSTexture* sized = renderTarget ? renderTarget : depth;
    const int32_t w = sized ? sized->width : 1, h = sized ? sized->height : 1;
    p.scissor_rect = p.drawarea = {0, 0, w, h};

    if (source) {
        const float sw = static_cast<float>(source->width), sh = static_cast<float>(source->height);
        p.cb_ps.STScale[0] = p.cb_ps.STScale[1] = 1.0f;
        p.cb_ps.WH[0] = sw / sourceScale;
        p.cb_ps.WH[1] = sh / sourceScale;
        p.cb_ps.WH[2] = sw;
        p.cb_ps.WH[3] = sh;
        // A 1280-texel source at scale 2 is 640 wide unscaled: U for x = 320 is 5120, and 5120 *
        // 0.0625 / 640 gives 0.5.
        p.cb_vs.texture_scale[0] = 0.0625f / (sw / sourceScale);
        p.cb_vs.texture_scale[1] = 0.0625f / (sh / sourceScale);
    }
    const float fw = static_cast<float>(w), fh = static_cast<float>(h);
    // For a 1280-pixel target at scale 2, x = 640 is stored as 10240 and scales to 2.0, the full
    // width of clip space.
    p.cb_vs.vertex_scale[0] = 2.0f * scale / (16.0f * fw);
    p.cb_vs.vertex_scale[1] = 2.0f * scale / (16.0f * fh);
    p.cb_vs.vertex_offset[0] = 1.0f - 1.0f / fw;
    p.cb_vs.vertex_offset[1] = 1.0f - 1.0f / fh;
    return p;
}

// Sampling a bound target is resolved in order of cost: read it as the framebuffer, sample
// read-only depth directly, or sample a temporary copy. forceCopy skips the first two.
void GSRendererHW::EndHLEHardwareDraw(bool forceCopy) {
    GSHWDrawPacket& p = drawPacket;
    GSDevice& device = *ActiveGSDevice;
    GSTexture* source = p.source_texture;
    GSTexture* copy = nullptr;
    if (source && (source == p.render_target || source == p.depth_buffer)) {
        if (!forceCopy && source == p.render_target) {
            p.ps.set_tex_is_fb(1);
            p.source_texture = nullptr;
            p.require_one_barrier = !device.HasFeature(gs_device_feature::kFramebufferFetch);
        } else if (!forceCopy && source == p.depth_buffer && !p.depth.zwe() &&
                   device.HasFeature(gs_device_feature::kDepthTestAndSample)) {
            // The device samples the depth buffer while it tests against it.
        } else {
            // The copy has the full source size so that texture coordinates stay valid, although
            // just the draw area is filled. If allocation fails the draw is dropped.
            copy = device.ObtainSampledTexture(source->width, source->height, 1, source->format, false);
            if (!copy) {
                ConsoleErrorf("HW: Texture allocation failure in EndHLEHardwareDraw()");
                return;
            }
            const GSRect area = GSRectClampedInto(p.drawarea, {0, 0, source->width, source->height});
            device.CopyTextureRect(source, copy, area, static_cast<uint32_t>(area.left),
                                   static_cast<uint32_t>(area.top));
            p.source_texture = copy;
        }
    }

    p.ps.set_no_color(p.render_target ? 0 : 1);
    // The second colour output is enabled just when a blend factor reads it.
    const bool secondSource =
        p.render_target && p.blend.enable() &&
        (IsSecondSourceFactor(p.blend.src_factor()) || IsSecondSourceFactor(p.blend.dst_factor()));
    p.ps.set_no_color1(secondSource ? 0 : 1);

    device.ExecuteHWDraw(p);
    if (copy) device.ReturnTextureToPool(copy);
}
