/*
 * Builds small hardware draws in memory and gives tests the device textures they draw from and
 * into. Draw collects vertices and indices and describes them in a packet, and decal switches that
 * packet from flat colour to a texture. The fixture owns the textures a draw points at, and Pixels
 * turns the finished target into words laid out as rgba lays them out. Packets hold bare pointers
 * into the Draw and the fixture, so both have to outlive the use of a packet.
 */
#pragma once

// The hardware draw's tests on lavapipe: a 64 x 64 target, draws built as packets at scale 1, and the fixture
// that makes their textures and reads the target back.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "moltra/GS/GSState.h"
#include "tests/moltra/GS/Renderers/Vulkan/VKTestSupport.h"

namespace vk_hw_test {

inline constexpr int32_t kSize = 64;
inline constexpr uint32_t kClear = 0x00000000;

// Red sits in the low byte, so rgba(1, 2, 3, 4) is 0x04030201. Nothing is masked: a component
// above 255 would spill into the next one.
inline uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    return r | g << 8 | b << 16 | a << 24;
}

inline GSVertexGuest vertex(int x, int y, uint32_t color, uint16_t u = 0, uint16_t v = 0) {
    GSVertexGuest out{};
    // Positions have four fraction bits, so pixel 64 is stored as 1024. The 16-bit field holds
    // whole pixels from 0 to 4095.
    out.XYZ.X = static_cast<uint16_t>(x * 16);
    out.XYZ.Y = static_cast<uint16_t>(y * 16);
    out.RGBAQ.R = color & 0xFF;
    out.RGBAQ.G = (color >> 8) & 0xFF;
    out.RGBAQ.B = (color >> 16) & 0xFF;
    out.RGBAQ.A = color >> 24;
    out.RGBAQ.Q = 1.0f;
    out.UV.U = u;
    out.UV.V = v;
    return out;
}

// One draw: the packet with its geometry, at scale 1 over a kSize x kSize target.
struct Draw {
    std::vector<GSVertexGuest> vertices;
    std::vector<uint16_t> indices;
    GSHWDrawPacket packet;

    explicit Draw(GSTexture* target) {
        packet.render_target = target;
        packet.topology = 2;
        packet.colormask = 0xF;
        packet.depth.set_ztst(1);
        packet.ps.set_tfx(4);
        packet.cb_ps.STScale[0] = packet.cb_ps.STScale[1] = 1.0f;
        // Scales the sixteenths to clip space: the far edge at 64 pixels is 1024, and 1024 * 2 /
        // 1024 gives 2, the full width of Vulkan's -1 to 1 range. The offset of 1 is half that
        // width.
        packet.cb_vs.vertex_scale[0] = packet.cb_vs.vertex_scale[1] = 2.0f / (16.0f * kSize);
        packet.cb_vs.vertex_offset[0] = packet.cb_vs.vertex_offset[1] = 1.0f;
        packet.cb_vs.max_depth = 0xFFFFFFFF;
        packet.scissor_rect = packet.drawarea = {0, 0, kSize, kSize};
    }

    // A rectangle as two triangles, or as one sprite of the vertex stage.
    void Rectangle(int x0, int y0, int x1, int y1, uint32_t color, bool sprite = false) {
        // Taken before the corners are added, so a second rectangle starts at 4 and gets the
        // indices 4, 5, 6, 5, 6, 7.
        const auto base = static_cast<uint16_t>(vertices.size());
        if (sprite) {
            // The setting belongs to the packet, not to one rectangle, so it also governs whatever
            // else the same Draw holds.
            packet.vs.set_expand(3);
            vertices.push_back(vertex(x0, y0, color, 0, 0));
            // Texture coordinates are sixteenths too, so the texture maps one texel to one pixel:
            // a rectangle 8 wide ends at U 128.
            vertices.push_back(vertex(x1, y1, color, static_cast<uint16_t>((x1 - x0) * 16),
                                      static_cast<uint16_t>((y1 - y0) * 16)));
            indices.insert(indices.end(), 6, 0);
        } else {
            vertices.push_back(vertex(x0, y0, color, 0, 0));
            vertices.push_back(vertex(x1, y0, color, static_cast<uint16_t>((x1 - x0) * 16), 0));
            vertices.push_back(vertex(x0, y1, color, 0, static_cast<uint16_t>((y1 - y0) * 16)));
            vertices.push_back(vertex(x1, y1, color, static_cast<uint16_t>((x1 - x0) * 16),
                                      static_cast<uint16_t>((y1 - y0) * 16)));
            for (const uint16_t i : {0, 1, 2, 1, 2, 3}) indices.push_back(static_cast<uint16_t>(base + i));
        }
        Finish();
    }

    // Points the packet at the vectors' present storage. Growing a vector can move that storage,
    // so this has to run again after geometry is added by hand, and on a copied Draw, whose packet
    // would still point into the original.
    void Finish() {
        packet.vertex_array = vertices.data();
        packet.vertex_count = static_cast<uint32_t>(vertices.size());
        packet.index_array = indices.data();
        packet.index_count = static_cast<uint32_t>(indices.size());
        packet.indices_per_primitive = 3;
    }
};

// Makes the draw a decal (TFX 1, TCC 1) of `texture` in unnormalised coordinates.
inline void decal(Draw& draw, GSTexture* texture) {
    draw.packet.source_texture = texture;
    draw.packet.ps.set_tfx(1);
    draw.packet.ps.set_tcc(1);
    // The vertex and pixel keys each carry this flag and are set together, so that both stages
    // agree on the kind of coordinates passed between them.
    draw.packet.ps.set_fst(1);
    draw.packet.vs.set_fst(1);
    draw.packet.vs.set_tme(1);
}

class VKHWDrawTest : public vk_test::VKTest {
protected:
    void TearDown() override {
        // Left to the fixture's destructor, the textures would be released after the base class
        // has already torn down.
        textures.clear();
        VKTest::TearDown();
    }

    // The fixture keeps ownership, and the returned pointer stays good until TearDown: growth of
    // the vector moves the owners, not the textures. Note that format and levels come in the
    // opposite order in the device's call.
    GSTextureVK* Texture(uint8_t usage, int32_t w, int32_t h, uint8_t format = gs_texture_format::kColor,
                         int32_t levels = 1) {
        textures.emplace_back(static_cast<GSTextureVK*>(device->AllocateTexture(usage, w, h, levels, format)));
        return textures.back().get();
    }

    GSTextureVK* Target(uint32_t clear = kClear) {
        GSTextureVK* t = Texture(gs_texture_usage::kRenderTarget | gs_texture_usage::kFeedback, kSize, kSize);
        device->DeferColorClear(t, clear);
        return t;
    }

    // The target's pixels as 32-bit words.
    std::vector<uint32_t> Pixels(GSTextureVK* target) {
        const std::vector<uint8_t> bytes = vk_test::ReadBack(*device, *target, {0, 0, kSize, kSize});
        // Four bytes make one word, so the 64 x 64 target gives 4096 of them. On a little-endian
        // host they compare directly with rgba values.
        std::vector<uint32_t> words(bytes.size() / 4);
        std::memcpy(words.data(), bytes.data(), words.size() * 4);
        return words;
    }

    // The text compiled for a pixel key by the device.
    std::string FragmentText(const PixelShaderKey& key) { return device->TfxFragmentShaderText(key); }

    std::vector<std::unique_ptr<GSTextureVK>> textures;
};

}  // namespace vk_hw_test
