// What the headless device draws: rectangle copies through the convert-shader rules, the circuit merge and the
// UI overlay, all on the CPU.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "common/Console.h"
#include "moltra/GS/Renderers/Common/GSConvertShaderRules.h"
#include "moltra/GS/Renderers/Headless/GSDeviceHeadless.h"
#include "moltra/GS/Renderers/Headless/GSHeadlessPixels.h"

namespace {

// Gives null for a null pointer as well as for a texture of another device class, so callers need
// one test for both.
GSTextureHeadless* headless(GSTexture* texture) {
    return dynamic_cast<GSTextureHeadless*>(texture);
}

// The texels a sample at normalised (u, v) of level 0 reads, clamped to the edges: the nearest one, or the four
// around it with the fractions that weight them.
struct Footprint {
    // After a nearest lookup only c00 holds a texel; the other three stay default and the
    // fractions stay 0.
    GSHeadlessColor c00, c10, c01, c11;
    float tx = 0, ty = 0;
    bool linear = false;
};

// Texel centres sit at half coordinates, hence the shift by 0.5 in the bilinear case. With w = 4
// and u = 0.5, fx is 1.5, so texels 1 and 2 are read with tx = 0.5. At u = 0, fx is -0.5 and x0 is
// -1; the clamp in at() turns both columns into texel 0, so the edge colour repeats and no read
// leaves the level.
Footprint footprint(GSTextureHeadless& texture, float u, float v, bool linear) {
    const int32_t w = texture.width, h = texture.height;
    const auto at = [&](int32_t x, int32_t y) {
        return GSHeadlessLoad(texture.format, texture.BlockAt(0, std::clamp(x, 0, w - 1), std::clamp(y, 0, h - 1)));
    };
    Footprint f;
    if (!linear) {
        f.c00 = at(static_cast<int32_t>(std::floor(u * w)), static_cast<int32_t>(std::floor(v * h)));
        return f;
    }
    const float fx = u * w - 0.5f, fy = v * h - 0.5f;
    const auto x0 = static_cast<int32_t>(std::floor(fx)), y0 = static_cast<int32_t>(std::floor(fy));
    f = {at(x0, y0), at(x0 + 1, y0), at(x0, y0 + 1), at(x0 + 1, y0 + 1), fx - x0, fy - y0, true};
    return f;
}

// The footprint's texels, each passed through convert, weighted into one colour.
template <typename Convert>
GSHeadlessColor filtered(const Footprint& f, Convert&& convert) {
    // The conversion runs on each texel before the weighting, not on the weighted result. The two
    // differ for rules that are not linear, such as one that packs a value across several
    // channels.
    if (!f.linear) return convert(f.c00);
    const GSHeadlessColor a = convert(f.c00), b = convert(f.c10), c = convert(f.c01), d = convert(f.c11);
    const auto mix = [&](float va, float vb, float vc, float vd) {
        // Weights along x within the upper and the lower pair first, then along y between the two
        // results.
        return (va * (1 - f.tx) + vb * f.tx) * (1 - f.ty) + (vc * (1 - f.tx) + vd * f.tx) * f.ty;
    };
    return {mix(a.r, b.r, c.r, d.r), mix(a.g, b.g, c.g, d.g), mix(a.b, b.b, c.b, d.b), mix(a.a, b.a, c.a, d.a)};
}

GSHeadlessColor sample(GSTextureHeadless& texture, float u, float v, bool linear) {
    return filtered(footprint(texture, u, v, linear), [](const GSHeadlessColor& c) { return c; });
}

// First and one-past-last pixel whose centre lies in [lo, hi), clipped to [0, size).
std::pair<int32_t, int32_t> coveredSpan(float lo, float hi, int32_t size) {
    // With lo = 0.5 and hi = 2.5 this gives 0 and 2: pixel 0 has its centre on lo and is in, pixel
    // 2 has its centre on hi and is out. Rectangles that touch therefore never share a pixel. A
    // span outside the target comes back with first >= last, which the callers' loops treat as
    // empty.
    return {std::max(0, static_cast<int32_t>(std::ceil(lo - 0.5f))),
            std::min(size, static_cast<int32_t>(std::ceil(hi - 0.5f)))};
}

// Calls shade(footprint, destination texel) for every pixel of d (destination pixels) whose centre lies inside,
// sampling s (normalised) of src nearest or bilinear.
template <typename Shade>
void forEachCoveredPixel(GSTextureHeadless& src, const GSRectF& s, GSTextureHeadless& dst, const GSRectF& d,
                         bool linear, Shade&& shade) {
    // Also keeps the divisions by width and height below away from zero.
    if (d.Width() <= 0 || d.Height() <= 0) return;
    const auto [x0, x1] = coveredSpan(d.left, d.right, dst.width);
    const auto [y0, y1] = coveredSpan(d.top, d.bottom, dst.height);
    for (int32_t y = y0; y < y1; ++y) {
        // The position is taken relative to the unclipped rectangle, so clipping at the target's
        // border does not shift or rescale the picture. For d.top = 10, a height of 20 and a
        // source of 0 to 1, row 10 samples v = 0.5 / 20 = 0.025.
        const float v = s.top + (y + 0.5f - d.top) / d.Height() * s.Height();
        for (int32_t x = x0; x < x1; ++x) {
            const float u = s.left + (x + 0.5f - d.left) / d.Width() * s.Width();
            shade(footprint(src, u, v, linear), dst.BlockAt(0, x, y));
        }
    }
}

// Positions are in target pixels, already relative to the display origin, and the colour is
// unpacked to floats so that it can be interpolated.
struct OverlayVertex {
    float x, y, u, v;
    GSHeadlessColor color;
};

OverlayVertex overlayVertex(const ImDrawVert& v, const ImVec2& origin) {
    return {v.pos.x - origin.x, v.pos.y - origin.y, v.uv.x, v.uv.y, GSHeadlessColorFromRgba8(v.col)};
}

// Twice the signed area of the triangle a, b, p. It is zero when p lies on the line through a and
// b, and its sign tells the side: for a = (0,0), b = (0,4), p = (4,0) it is 16. drawTriangle uses
// it both for orientation and for the weights.
float edge(const OverlayVertex& a, const OverlayVertex& b, float px, float py) {
    return (px - a.x) * (b.y - a.y) - (py - a.y) * (b.x - a.x);
}

// Pixels exactly on an edge belong to the triangle when the edge is a left or top one, so triangles that
// share an edge cover each of its pixels once.
bool ownsEdge(const OverlayVertex& a, const OverlayVertex& b) {
    // Holds only for the winding drawTriangle sets up, where the inside gives positive edge
    // values. With y pointing down, an edge going down then has the inside to its right, which
    // makes it a left edge, and a horizontal edge going towards smaller x has the inside below it,
    // which makes it a top edge.
    const float dx = b.x - a.x, dy = b.y - a.y;
    return dy > 0 || (dy == 0 && dx < 0);
}

// One UI triangle: vertex colour times texture (white without one), blended source-over into the target.
void drawTriangle(GSTextureHeadless& target, const GSRect& scissor, OverlayVertex a, OverlayVertex b, OverlayVertex c,
                  GSTextureHeadless* texture) {
    // Swapping two corners turns a triangle of either winding into one with positive area, so both
    // windings are drawn and the inside tests need one sign only.
    if (edge(a, b, c.x, c.y) < 0) std::swap(b, c);
    const float area = edge(a, b, c.x, c.y);
    // Triangles without area cover nothing, and area is a divisor further down.
    if (area <= 0) return;
    // coveredSpan leaves out a pixel whose centre lies exactly on the upper bound, so the bound is
    // widened by one. With a largest x of 4.5, pixel 4 would otherwise be lost before the edge
    // rule could decide on it. The extra pixels fail the edge tests.
    const auto [x0, x1] = coveredSpan(std::min({a.x, b.x, c.x}), std::max({a.x, b.x, c.x}) + 1.0f, target.width);
    const auto [y0, y1] = coveredSpan(std::min({a.y, b.y, c.y}), std::max({a.y, b.y, c.y}) + 1.0f, target.height);
    const bool ownAB = ownsEdge(a, b), ownBC = ownsEdge(b, c), ownCA = ownsEdge(c, a);
    for (int32_t y = std::max(y0, scissor.top); y < std::min(y1, scissor.bottom); ++y) {
        for (int32_t x = std::max(x0, scissor.left); x < std::min(x1, scissor.right); ++x) {
            const float px = x + 0.5f, py = y + 0.5f;
            // Each value belongs to the corner opposite its edge and grows towards that corner.
            // The three add up to area, so after the division they are weights that sum to 1.
            const float wa = edge(b, c, px, py), wb = edge(c, a, px, py), wc = edge(a, b, px, py);
            if (wa < 0 || wb < 0 || wc < 0) continue;
            // wa is zero on the edge from b to c, so it is that edge's ownership that counts, and
            // likewise for the other two.
            if ((wa == 0 && !ownBC) || (wb == 0 && !ownCA) || (wc == 0 && !ownAB)) continue;
            const float la = wa / area, lb = wb / area, lc = wc / area;
            const auto lerp = [&](float va, float vb, float vc) { return va * la + vb * lb + vc * lc; };
            GSHeadlessColor src{lerp(a.color.r, b.color.r, c.color.r), lerp(a.color.g, b.color.g, c.color.g),
                                lerp(a.color.b, b.color.b, c.color.b), lerp(a.color.a, b.color.a, c.color.a)};
            if (texture) {
                const GSHeadlessColor t = sample(*texture, lerp(a.u, b.u, c.u), lerp(a.v, b.v, c.v), true);
                src = {src.r * t.r, src.g * t.g, src.b * t.b, src.a * t.a};
            }
            uint8_t* out = target.BlockAt(0, x, y);
            const GSHeadlessColor dst = GSHeadlessLoad(target.format, out);
            // Colours are not premultiplied: the source is scaled by its alpha here. Alpha itself
            // accumulates, so 0.5 over 0.5 gives 0.5 + 0.5 * 0.5 = 0.75, and an opaque target
            // stays opaque.
            const float keep = 1.0f - src.a;
            GSHeadlessStore(target.format, out,
                            {src.r * src.a + dst.r * keep, src.g * src.a + dst.g * keep, src.b * src.a + dst.b * keep,
                             src.a + dst.a * keep},
                            0xF);
        }
    }
}

}  // namespace

// The clears must reach the pixels first because a draw may cover only part of the target, mask
// some channels or blend with what is there. Both pointers are null together, so callers test just
// the first. The clears are written even if the caller then rejects the formats.
std::pair<GSTextureHeadless*, GSTextureHeadless*> GSDeviceHeadless::DrawPair(GSTexture* source,
                                                                             GSTexture* destination) {
    GSTextureHeadless* src = headless(source);
    GSTextureHeadless* dst = headless(destination);
    if (m_controls->benchmark || !src || !dst) return {nullptr, nullptr};
    src->CommitClear();
    dst->CommitClear();
    return {src, dst};
}

// A negative fixedAlpha means that the merge takes its alpha from each source pixel; Replace
// ignores the parameter.
void GSDeviceHeadless::Blit(GSTexture* source, const GSRectF& s, GSTexture* destination, const GSRectF& d,
                            uint32_t mask, bool linear, Blend blend, float fixedAlpha) {
    const auto [src, dst] = DrawPair(source, destination);
    if (!src) return;
    if (!GSHeadlessCanDraw(src->format) || !GSHeadlessCanDraw(dst->format)) {
        ConsoleDevf("Headless: cannot draw from format %d into format %d", src->format, dst->format);
        return;
    }
    forEachCoveredPixel(*src, s, *dst, d, linear, [&](const Footprint& f, uint8_t* out) {
        GSHeadlessColor c = filtered(f, [](const GSHeadlessColor& texel) { return texel; });
        if (blend == Blend::MergeCircuit) {
            // A circuit alpha of 0x80 stands for 1.0, as in GS drawing; a fixed ALP of 0xFF does.
            const float a = fixedAlpha >= 0 ? fixedAlpha : std::min(c.a * 255.0f / 128.0f, 1.0f);
            // The target's own alpha is put back, so the merge changes colour only. A source alpha
            // byte of 0x40 gives a = 64 / 128 = 0.5, and bytes above 0x80 are held at 1.
            const GSHeadlessColor under = GSHeadlessLoad(dst->format, out);
            c = {c.r * a + under.r * (1 - a), c.g * a + under.g * (1 - a), c.b * a + under.b * (1 - a), under.a};
        }
        GSHeadlessStore(dst->format, out, c, mask);
    });
}

void GSDeviceHeadless::DrawConverted(GSTexture* source, const GSRectF& s, GSTexture* destination, const GSRectF& d,
                                     uint32_t mask, bool linear, const GSConvertShaderRule& rule) {
    const auto [src, dst] = DrawPair(source, destination);
    if (!src) return;
    // Word rules need an integer target and the other rules a drawable one; the source is decoded
    // to a colour in both cases.
    const bool wordOutput = rule.output == GSConvertOutput::Word;
    if (!GSHeadlessCanDraw(src->format) ||
        !(wordOutput ? GSHeadlessHoldsWords(dst->format) : GSHeadlessCanDraw(dst->format))) {
        ConsoleDevf("Headless: cannot draw from format %d into format %d", src->format, dst->format);
        return;
    }
    // Bilinear copies apply the rule to each texel around the sample and weight the results; words are not
    // weighted: their copies read the nearest texel.
    forEachCoveredPixel(*src, s, *dst, d, linear && !wordOutput, [&](const Footprint& f, uint8_t* out) {
        if (wordOutput) {
            GSHeadlessStoreWord(dst->format, out, rule.apply({{f.c00.r, f.c00.g, f.c00.b, f.c00.a}, 0}).word);
            return;
        }
        const GSHeadlessColor c = filtered(f, [&](const GSHeadlessColor& texel) {
            const GSConvertValue v = rule.apply({{texel.r, texel.g, texel.b, texel.a}, 0});
            return GSHeadlessColor{v.channels[0], v.channels[1], v.channels[2], v.channels[3]};
        });
        // Depth goes into the first channel whatever mask the caller passed.
        GSHeadlessStore(dst->format, out, c, rule.output == GSConvertOutput::Depth ? 1 : mask);
    });
}

void GSDeviceHeadless::ApplyCircuitMerge(const std::array<GSTexture*, 3>& sources,
                                         const std::array<GSRectF, 3>& sourceRects, GSTexture* destination,
                                         const std::array<GSRectF, 3>& destinationRects, uint64_t pmode,
                                         uint64_t extbuf, uint32_t backgroundColor, bool linear) {
    // Logged before the destination is checked, so a merge without a usable target still shows up
    // in the log.
    GSHeadlessCall& call = Record(1, "ApplyCircuitMerge");
    call.source = sources[0];
    call.destination = destination;
    call.sourceRect = sourceRects[0];
    call.destinationRect = destinationRects[0];
    call.registers[0] = pmode;
    call.registers[1] = extbuf;
    call.color = backgroundColor;
    call.flag = linear;
    GSTextureHeadless* dst = headless(destination);
    if (!dst) return;
    // The feedback write of the external buffer is not done here: sources[2] is not drawn.
    DeferColorClear(dst, backgroundColor);
    // Written at once because with both sources null no Blit follows that would do it.
    dst->CommitClear();
    // Order matters: source 1 replaces the background inside its rectangle, alpha included, and
    // source 0 is then blended over the result.
    if (sources[1]) Blit(sources[1], sourceRects[1], dst, destinationRects[1], 0xF, linear);
    if (sources[0]) {
        // Bit 5 chooses the fixed alpha in bits 8 to 15 over the per-pixel one. A pmode of 0x8020
        // gives alp = 128 / 255, about 0.502; with bit 5 clear, -1 is passed instead.
        const bool fixed = (pmode >> 5) & 1;  // MMOD
        const float alp = static_cast<float>((pmode >> 8) & 0xFF) / 255.0f;
        Blit(sources[0], sourceRects[0], dst, destinationRects[0], 0xF, linear, Blend::MergeCircuit,
             fixed ? alp : -1.0f);
    }
}

// Needs a back buffer, which is dereferenced below. ImGui::Render ends the ImGui frame, so a
// second call before the next NewFrame finds WithinFrameScope false and draws nothing.
void GSDeviceHeadless::DrawOverlay() {
    ImGuiContext* context = ImGui::GetCurrentContext();
    if (m_controls->benchmark || !context || !context->WithinFrameScope) return;
    ImGui::Render();
    const ImDrawData* data = ImGui::GetDrawData();
    if (!data || data->CmdListsCount == 0) return;
    UpdateImGuiTextures();
    GSTextureHeadless& target = *m_backBuffer;
    // Vertices and clip rectangles are in ImGui's display space; subtracting the origin makes them
    // pixels of the target.
    const ImVec2 origin = data->DisplayPos;
    for (int n = 0; n < data->CmdListsCount; ++n) {
        const ImDrawList& list = *data->CmdLists[n];
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            // Callback commands carry no triangles, and the callback is not run.
            if (cmd.UserCallback) continue;
            // Clamped to the target, since drawTriangle combines this rectangle with its own
            // bounds.
            const GSRect scissor{std::max(0, static_cast<int32_t>(cmd.ClipRect.x - origin.x)),
                                 std::max(0, static_cast<int32_t>(cmd.ClipRect.y - origin.y)),
                                 std::min(target.width, static_cast<int32_t>(cmd.ClipRect.z - origin.x)),
                                 std::min(target.height, static_cast<int32_t>(cmd.ClipRect.w - origin.y))};
            if (scissor.right <= scissor.left || scissor.bottom <= scissor.top) continue;
            // The id must have been stored as a GSTexture pointer, because the cast back cannot
            // adjust for another type. A null id leaves plain vertex colours.
            GSTextureHeadless* texture = cmd.TextureId ? headless(static_cast<GSTexture*>(cmd.TextureId)) : nullptr;
            const ImDrawIdx* indices = list.IdxBuffer.Data + cmd.IdxOffset;
            // Indices count from the command's own vertex offset, not from the start of the list.
            const ImDrawVert* vertices = list.VtxBuffer.Data + cmd.VtxOffset;
            for (unsigned i = 0; i + 2 < cmd.ElemCount; i += 3)
                drawTriangle(target, scissor, overlayVertex(vertices[indices[i]], origin),
                             overlayVertex(vertices[indices[i + 1]], origin),
                             overlayVertex(vertices[indices[i + 2]], origin), texture);
        }
    }
}
