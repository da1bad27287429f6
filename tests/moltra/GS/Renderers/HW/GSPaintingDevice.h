#pragma once

// A headless device that draws the simplest hardware draws on the CPU, for tests that judge the renderer
// by what ends in GS local memory: untextured (tfx 4), blend off, no alpha test, no destination alpha,
// axis-aligned quads at whole pixels. It writes the first vertex's colour through colormask (alpha stored
// RTA-corrected when the key asks for it) and its Z through zwe into the pixels whose centres lie inside the
// quads, clipped to scissor_rect. Any other draw record fails the test that sent it. Every record is also
// kept, with copies of its vertex and index lists, for the tests that read the record's fields.
//
// Positions: the vertex constants map a 12.4 position X to the target pixel edge (X - offset) / 16 (the
// half-pixel shift of the renderer's constants taken out), so a quad from x0 to x1 covers pixels x0..x1-1.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "moltra/GS/Renderers/Common/GSConvertShaderRules.h"
#include "moltra/GS/Renderers/HW/GSHWDrawPacket.h"
#include "moltra/GS/Renderers/Headless/GSDeviceHeadless.h"
#include "moltra/GS/GSState.h"

namespace testing_support {

class GSPaintingDevice final : public GSDeviceHeadless {
public:
    struct Sent {
        GSHWDrawPacket packet;
        std::vector<GSVertexGuest> vertices;
        std::vector<uint16_t> indices;
    };

    void ExecuteHWDraw(GSHWDrawPacket& p) override {
        GSDeviceHeadless::ExecuteHWDraw(p);
        Sent s{p, {}, {}};
        if (p.vertex_array) s.vertices.assign(p.vertex_array, p.vertex_array + p.vertex_count);
        if (p.index_array) s.indices.assign(p.index_array, p.index_array + p.index_count);
        sent.push_back(std::move(s));
        if (paint) Paint(sent.back());
    }

    std::vector<Sent> sent;
    bool paint = true;  // off: records are only kept

private:
    static float Edge(float position, float scale, float offset, int32_t size) {
        return ((position * scale - offset) + 1.0f) * static_cast<float>(size) / 2.0f - 0.5f;
    }

    void Paint(const Sent& s) {
        const GSHWDrawPacket& p = s.packet;
        const bool simple = p.source_texture == nullptr && p.ps.tfx() == 4 && p.blend.enable() == 0 &&
                            p.ps.atst() == 0 && p.alpha_test_mode == 0 && p.destination_alpha == 0 &&
                            p.ps.date() == 0 && p.depth.date() == 0 && !s.indices.empty() && p.topology == 2;
        if (!simple) {
            ADD_FAILURE() << "a draw record the painting device does not draw";
            return;
        }
        auto* colour = static_cast<GSTextureHeadless*>(p.render_target);
        auto* depth = static_cast<GSTextureHeadless*>(p.depth_buffer);
        const GSTextureHeadless* bound = colour ? colour : depth;
        if (!bound) return;
        if (colour) colour->CommitClear();
        if (depth) depth->CommitClear();
        const float* sc = p.cb_vs.vertex_scale;
        const float* of = p.cb_vs.vertex_offset;
        for (size_t i = 0; i + 6 <= s.indices.size(); i += 6) {
            float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
            for (size_t k = i; k < i + 6; ++k) {
                const GSVertexGuest& v = s.vertices[s.indices[k]];
                const float x = Edge(static_cast<float>(v.XYZ.X), sc[0], of[0], bound->width);
                const float y = Edge(static_cast<float>(v.XYZ.Y), sc[1], of[1], bound->height);
                x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
            }
            if (x0 != std::floor(x0) || x1 != std::floor(x1) || y0 != std::floor(y0) || y1 != std::floor(y1)) {
                ADD_FAILURE() << "a quad off the pixel grid";
                return;
            }
            const GSVertexGuest& first = s.vertices[s.indices[i]];
            uint32_t rgba = uint32_t{first.RGBAQ.R} | uint32_t{first.RGBAQ.G} << 8 | uint32_t{first.RGBAQ.B} << 16;
            uint32_t a = first.RGBAQ.A;
            if (p.ps.rta_correction()) a = std::min<uint32_t>(255, static_cast<uint32_t>(std::lround(a * 255.0 / 128.0)));
            rgba |= a << 24;
            const float z = GSConvertDepthOfWord(first.XYZ.Z);
            const GSRect& sr = p.scissor_rect;
            const int32_t left = std::max(static_cast<int32_t>(x0), sr.left), top = std::max(static_cast<int32_t>(y0), sr.top);
            const int32_t right = std::min(static_cast<int32_t>(x1), sr.right), bottom = std::min(static_cast<int32_t>(y1), sr.bottom);
            for (int32_t y = top; y < bottom; ++y) {
                for (int32_t x = left; x < right; ++x) {
                    if (colour && p.colormask) {
                        uint8_t* texel = colour->BlockAt(0, x, y);
                        for (int c = 0; c < 4; ++c)
                            if (p.colormask & (1u << c)) texel[c] = static_cast<uint8_t>(rgba >> (8 * c));
                    }
                    if (depth && p.depth.zwe()) std::memcpy(depth->BlockAt(0, x, y), &z, 4);
                }
            }
        }
    }
};

}  // namespace testing_support
