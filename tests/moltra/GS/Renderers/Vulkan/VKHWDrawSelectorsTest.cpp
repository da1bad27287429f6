// Pixels of the pixel-stage selectors and vertex expansions that no software-renderer frame shows, each against
// a model of what the GS (or, for the hardware's own LOD, the rasterizer) computes: depth read as colour, the
// manual and automatic LOD, anisotropic sampling, line expansion, and the coverage of antialiased lines and
// triangles.

#include <gmock/gmock.h>

#include <fmt/format.h>

#include <cmath>
#include <random>

#include "tests/moltra/GS/Renderers/Vulkan/VKHWDrawTestSupport.h"

namespace {

using namespace vk_hw_test;

uint32_t channel(uint32_t c, int i) {
    return (c >> (8 * i)) & 0xFF;
}

// DEPTH_FMT: 1 the four bytes of a 32-bit depth, 2 a 16-bit depth as 5:5:5:1 (channels at the top of their
// bytes, bit 15 as alpha 128), 3 a colour texture that holds a depth format's bytes, read as it is.
TEST_F(VKHWDrawTest, DepthTexturesReadAsTheirBytes) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    struct Case {
        uint32_t format;
        uint32_t z;
        uint32_t expected;
    };
    const uint32_t z16 = 0xABCD;  // 1 01010 11110 01101
    const Case kCases[] = {
        {1, 0x12345600, rgba(0x00, 0x56, 0x34, 0x12)},
        {2, z16, rgba((z16 & 0x1F) << 3, ((z16 >> 5) & 0x1F) << 3, ((z16 >> 10) & 0x1F) << 3, 0x80)},
        {3, 0, rgba(0x21, 0x43, 0x65, 0x87)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.format);
        GSTextureVK* source;
        if (c.format == 3) {
            source = Texture(gs_texture_usage::kSampled, 4, 4);
            const std::vector<uint32_t> texels(16, rgba(0x21, 0x43, 0x65, 0x87));
            ASSERT_TRUE(source->UploadRect({0, 0, 4, 4}, texels.data(), 16, 0));
        } else {
            source = Texture(gs_texture_usage::kDepthStencil, 4, 4, gs_texture_format::kDepthStencil);
            device->DeferDepthClear(source, static_cast<float>(std::ldexp(static_cast<double>(c.z), -32)));
        }
        GSTextureVK* target = Target();
        Draw draw(target);
        decal(draw, source);
        draw.packet.ps.set_depth_fmt(c.format);
        draw.packet.cb_vs.texture_scale[0] = draw.packet.cb_vs.texture_scale[1] = 1.0f / (16.0f * 4);
        draw.Rectangle(0, 0, 4, 4, 0);
        device->ExecuteHWDraw(draw.packet);
        EXPECT_EQ(Pixels(target)[kSize + 2], c.expected);
    }
}

// Texture coordinates count in 1 << TW by 1 << TH texels (the vertex stage's scale); STScale takes them onto a
// texture of another size, such as a target's. A 6 x 5 texture under TW = TH = 3 is read 1:1 by every sampling
// path: the sampler's, the shader's wrap, and depth read as colour.
TEST_F(VKHWDrawTest, TextureCoordinatesReachATextureOfAnotherSizeThroughSTScale) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    constexpr int kW = 6, kH = 5, kTw = 8;
    GSTextureVK* colour = Texture(gs_texture_usage::kSampled, kW, kH);
    std::vector<uint32_t> texels(kW * kH);
    for (int i = 0; i < kW * kH; ++i) texels[i] = rgba(i * 8, 255 - i, i, 128);
    ASSERT_TRUE(colour->UploadRect({0, 0, kW, kH}, texels.data(), kW * 4, 0));
    struct Case {
        const char* path;
        uint32_t wms, depthFormat;
    };
    for (const Case& c : {Case{"sampler", 0, 0}, Case{"shader wrap", 1, 0}, Case{"depth as colour", 1, 1}}) {
        SCOPED_TRACE(c.path);
        GSTextureVK* source = colour;
        if (c.depthFormat) {
            // Each texel's depth is the texel's index, in the low byte.
            source = Texture(gs_texture_usage::kDepthStencil, kW, kH, gs_texture_format::kDepthStencil);
            device->DeferDepthClear(source, 0.0f);
            GSTextureVK* unused = Texture(gs_texture_usage::kRenderTarget, kW, kH);
            for (int i = 0; i < kW * kH; ++i) {
                Draw depth(unused);
                depth.packet.depth_buffer = source;
                depth.packet.depth.set_ztst(1);
                depth.packet.depth.set_zwe(1);
                depth.packet.colormask = 0;
                depth.packet.cb_vs.vertex_scale[0] = 2.0f / (16.0f * kW);
                depth.packet.cb_vs.vertex_scale[1] = 2.0f / (16.0f * kH);
                depth.packet.scissor_rect = depth.packet.drawarea = {0, 0, kW, kH};
                depth.Rectangle(i % kW, i / kW, i % kW + 1, i / kW + 1, 0);
                for (GSVertexGuest& v : depth.vertices) v.XYZ.Z = static_cast<uint32_t>(i);
                device->ExecuteHWDraw(depth.packet);
            }
        }
        GSTextureVK* target = Target();
        Draw draw(target);
        decal(draw, source);
        draw.packet.ps.set_wms(c.wms);
        draw.packet.ps.set_depth_fmt(c.depthFormat);
        draw.packet.cb_vs.texture_scale[0] = draw.packet.cb_vs.texture_scale[1] = 1.0f / (16.0f * kTw);
        draw.packet.cb_ps.STScale[0] = static_cast<float>(kTw) / kW;
        draw.packet.cb_ps.STScale[1] = static_cast<float>(kTw) / kH;
        // The half-texel constants, from which the HLSL text takes the texture's size, as the renderer sets them.
        draw.packet.cb_ps.HalfTexel[0] = -0.5f / kW, draw.packet.cb_ps.HalfTexel[1] = -0.5f / kH;
        draw.packet.cb_ps.HalfTexel[2] = 0.5f / kW, draw.packet.cb_ps.HalfTexel[3] = 0.5f / kH;
        draw.Rectangle(0, 0, kW, kH, 0);
        device->ExecuteHWDraw(draw.packet);
        const std::vector<uint32_t> pixels = Pixels(target);
        for (int i = 0; i < kW * kH; ++i) {
            const uint32_t expected = c.depthFormat ? static_cast<uint32_t>(i) : texels[i];
            const uint32_t mask = c.depthFormat ? 0xFFFFFFu : 0xFFFFFFFFu;
            EXPECT_EQ(pixels[(i / kW) * kSize + i % kW] & mask, expected) << "texel " << i;
        }
    }
}

// MANUAL_LOD: the level K + 2^L x log2(1 / |Q|), truncated, clamped to [min, max] (LODParams), for an STQ draw.
TEST_F(VKHWDrawTest, ManualLodTakesTheLevelOfQ) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    constexpr int kTex = 8, kLevels = 3;
    GSTextureVK* texture = Texture(gs_texture_usage::kSampled, kTex, kTex, gs_texture_format::kColor, kLevels);
    const uint32_t colors[kLevels] = {rgba(10, 0, 0, 128), rgba(0, 20, 0, 128), rgba(0, 0, 30, 128)};
    for (int level = 0; level < kLevels; ++level) {
        const int n = kTex >> level;
        const std::vector<uint32_t> texels(static_cast<size_t>(n * n), colors[level]);
        ASSERT_TRUE(texture->UploadRect({0, 0, n, n}, texels.data(), static_cast<uint32_t>(n * 4), level));
    }
    struct Case {
        float k, l, q;
        int level;
    };
    // L 0 and 1; K 0 and 0.5; the last two clamp to the top level and to the minimum 1.
    const Case kCases[] = {{0, 0, 1.0f, 0},    {0, 0, 0.5f, 1},   {0, 0, 0.25f, 2}, {0.5f, 0, 0.5f, 1},
                           {0, 1, 0.7f, 1},    {0, 0, 0.01f, 2},  {-3, 0, 1.0f, 1}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(fmt::format("K {} L {} Q {}", c.k, c.l, c.q));
        GSTextureVK* target = Target();
        Draw draw(target);
        draw.packet.source_texture = texture;
        draw.packet.ps.set_tfx(1);
        draw.packet.ps.set_tcc(1);
        draw.packet.vs.set_tme(1);
        draw.packet.ps.set_manual_lod(1);
        draw.packet.cb_ps.LODParams[0] = c.k;
        draw.packet.cb_ps.LODParams[1] = std::exp2(c.l);
        draw.packet.cb_ps.LODParams[2] = c.k < 0 ? 1.0f : 0.0f;
        draw.packet.cb_ps.LODParams[3] = kLevels - 1;
        draw.Rectangle(0, 0, 8, 8, 0);
        for (GSVertexGuest& v : draw.vertices) {
            v.RGBAQ.Q = c.q;
            v.ST.S = 0.3f * c.q;
            v.ST.T = 0.6f * c.q;
        }
        device->ExecuteHWDraw(draw.packet);
        const float lod = c.k + std::exp2(c.l) * std::log2(1.0f / c.q);
        ASSERT_EQ(std::clamp(static_cast<int>(lod), c.k < 0 ? 1 : 0, kLevels - 1), c.level) << "the case's own sum";
        EXPECT_EQ(Pixels(target)[2 * kSize + 2], colors[c.level]);
    }
}

// AUTOMATIC_LOD samples through the sampler at the rasterizer's own level: log2 of the texels a pixel steps
// over, 2 for a 64-texel texture over 16 pixels, 1 over 32.
TEST_F(VKHWDrawTest, AutomaticLodTakesTheRasterizersLevel) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    constexpr int kTex = 64, kLevels = 4;
    GSTextureVK* texture = Texture(gs_texture_usage::kSampled, kTex, kTex, gs_texture_format::kColor, kLevels);
    uint32_t colors[kLevels];
    for (int level = 0; level < kLevels; ++level) {
        colors[level] = rgba(40 * level, 255 - 40 * level, 7, 128);
        const int n = kTex >> level;
        const std::vector<uint32_t> texels(static_cast<size_t>(n * n), colors[level]);
        ASSERT_TRUE(texture->UploadRect({0, 0, n, n}, texels.data(), static_cast<uint32_t>(n * 4), level));
    }
    for (const auto& [pixels, level] : {std::pair{16, 2}, {32, 1}, {64, 0}}) {
        SCOPED_TRACE(pixels);
        GSTextureVK* target = Target();
        Draw draw(target);
        decal(draw, texture);
        draw.packet.ps.set_automatic_lod(1);
        draw.packet.sampler.set_triln(2);  // nearest level, nearest texel
        draw.packet.cb_vs.texture_scale[0] = draw.packet.cb_vs.texture_scale[1] = 1.0f / (16.0f * kTex);
        draw.Rectangle(0, 0, pixels, pixels, 0);
        for (GSVertexGuest& v : draw.vertices)
            if (v.UV.U) v.UV.U = kTex * 16;
        for (GSVertexGuest& v : draw.vertices)
            if (v.UV.V) v.UV.V = kTex * 16;
        device->ExecuteHWDraw(draw.packet);
        EXPECT_EQ(Pixels(target)[5 * kSize + 5], colors[level]);
    }
}

// ANISOTROPIC_FILTERING n: the average, rounded down, of n point samples spread evenly along the footprint's
// major axis (here 4 texels a pixel across, 1 down): at u + 4 ((i + 0.5) / n - 0.5) for i < n.
TEST_F(VKHWDrawTest, AnisotropicSamplingAveragesAlongTheMajorAxis) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    constexpr int kW = 64, kH = 4;
    std::mt19937 random(5);
    std::vector<uint32_t> texels(kW * kH);
    for (uint32_t& t : texels) t = random();
    GSTextureVK* texture = Texture(gs_texture_usage::kSampled, kW, kH);
    ASSERT_TRUE(texture->UploadRect({0, 0, kW, kH}, texels.data(), kW * 4, 0));
    for (const uint32_t n : {2u, 4u}) {
        SCOPED_TRACE(n);
        GSTextureVK* target = Target();
        Draw draw(target);
        decal(draw, texture);
        draw.packet.ps.set_sw_aniso(n);
        draw.packet.ps.set_wms(1);
        draw.packet.ps.set_wmt(1);
        draw.packet.cb_vs.texture_scale[0] = 1.0f / (16.0f * kW);
        draw.packet.cb_vs.texture_scale[1] = 1.0f / (16.0f * kH);
        draw.Rectangle(0, 0, 16, 4, 0);
        for (GSVertexGuest& v : draw.vertices)
            if (v.UV.U) v.UV.U = kW * 16;
        device->ExecuteHWDraw(draw.packet);
        const std::vector<uint32_t> pixels = Pixels(target);
        for (int y = 0; y < 4; ++y)
            for (int x = 1; x < 15; ++x) {
                uint32_t sum[4] = {};
                for (uint32_t i = 0; i < n; ++i) {
                    const double u = (x + 0.5) * 4 + 4 * ((i + 0.5) / n - 0.5);
                    const uint32_t t = texels[y * kW + std::clamp(static_cast<int>(std::floor(u)), 0, kW - 1)];
                    for (int c = 0; c < 4; ++c) sum[c] += channel(t, c);
                }
                const uint32_t expected = rgba(sum[0] / n, sum[1] / n, sum[2] / n, sum[3] / n);
                ASSERT_EQ(pixels[y * kSize + x], expected) << x << "," << y;
            }
    }
}

// A line list and a line strip of axis-aligned lines at width 3: the vertex stage's quads (corners 0-1 with the
// next vertex, 2-3 with the previous, indices 4 i0 + {0, 1}, 4 i1 + {2, 1, 2, 3}) against the rasterizer's own
// wide lines, away from the ends where their end rules differ.
TEST_F(VKHWDrawTest, ExpandedLinesEqualHardwareWideLines) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    ASSERT_TRUE(device->HasFeature(gs_device_feature::kLineExpand));
    // Centres on pixel centres: y 20.5 and x 40.5.
    const GSVertexGuest a = vertex(0, 0, rgba(200, 10, 10, 128)), b = vertex(0, 0, rgba(10, 200, 10, 128)),
                        c = vertex(0, 0, rgba(10, 10, 200, 128));
    std::vector<GSVertexGuest> path = {a, b, c};
    const int points[3][2] = {{4 * 16 + 8, 20 * 16 + 8}, {40 * 16 + 8, 20 * 16 + 8}, {40 * 16 + 8, 60 * 16 + 8}};
    for (int i = 0; i < 3; ++i) {
        path[i].XYZ.X = static_cast<uint16_t>(points[i][0]);
        path[i].XYZ.Y = static_cast<uint16_t>(points[i][1]);
    }
    for (const bool strip : {false, true}) {
        SCOPED_TRACE(strip);
        // The list repeats the corner vertex: lines (0, 1) and (2, 3); the strip shares it: (0, 1) and (1, 2).
        std::vector<GSVertexGuest> vertices = strip ? path : std::vector<GSVertexGuest>{path[0], path[1], path[1], path[2]};
        const std::vector<uint16_t> lines = strip ? std::vector<uint16_t>{0, 1, 1, 2} : std::vector<uint16_t>{0, 1, 2, 3};
        std::vector<std::vector<uint32_t>> frames;
        for (const bool expand : {false, true}) {
            GSTextureVK* target = Target();
            Draw draw(target);
            draw.vertices = vertices;
            if (expand) {
                for (size_t l = 0; l < lines.size(); l += 2) {
                    const auto i0 = static_cast<uint16_t>(4 * lines[l]), i1 = static_cast<uint16_t>(4 * lines[l + 1]);
                    draw.indices.insert(draw.indices.end(), {i0, static_cast<uint16_t>(i0 + 1), static_cast<uint16_t>(i1 + 2),
                                                             static_cast<uint16_t>(i0 + 1), static_cast<uint16_t>(i1 + 2),
                                                             static_cast<uint16_t>(i1 + 3)});
                }
            } else {
                draw.indices = lines;
            }
            draw.Finish();
            if (expand) {
                draw.packet.vs.set_expand(2);
                draw.packet.cb_vs.point_size[0] = draw.packet.cb_vs.point_size[1] = 3.0f * 16;
                draw.packet.indices_per_primitive = 6;
            } else {
                draw.packet.topology = 1;
                draw.packet.line_expand = 1;
                draw.packet.cb_ps.ScaleFactor[2] = 3.0f;
                draw.packet.indices_per_primitive = 2;
            }
            device->ExecuteHWDraw(draw.packet);
            frames.push_back(Pixels(target));
        }
        int drawn = 0;
        for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize; ++x) {
                const bool nearEnd = (std::abs(x - 4) <= 2 && std::abs(y - 20) <= 2) ||
                                     (std::abs(x - 40) <= 2 && (std::abs(y - 20) <= 2 || std::abs(y - 60) <= 2));
                if (nearEnd) continue;
                ASSERT_EQ(frames[1][y * kSize + x], frames[0][y * kSize + x]) << x << "," << y;
                drawn += frames[0][y * kSize + x] != kClear;
            }
        EXPECT_GT(drawn, 3 * (30 + 34));
        EXPECT_NE(frames[0][19 * kSize + 20], kClear);  // three rows wide
        EXPECT_NE(frames[0][21 * kSize + 20], kClear);
        EXPECT_EQ(frames[0][22 * kSize + 20], kClear);
    }
}

// AA1: the coverage goes into alpha as 128 x coverage. A TriangleAA1 triangle is covered 1 inside and, in a band
// of line_aa1_width outside each edge, 1 - d / width at distance d; a LineAA1 line is covered 1 on its centre
// line and falls to 0 at either side, half its width away.
TEST_F(VKHWDrawTest, AntialiasedCoverageFallsToZeroAcrossTheBand) {
    ActiveGSOptions.DeviceFeatureOptionA = 1;  // coverage alpha
    ASSERT_TRUE(CreateDevice()) << LinesText();
    ASSERT_TRUE(device->HasFeature(gs_device_feature::kCoverageAlpha));
    constexpr float kWidth = 4.0f;  // pixels
    const uint32_t color = rgba(90, 80, 70, 0);
    {
        SCOPED_TRACE("triangle");
        GSTextureVK* target = Target();
        Draw draw(target);
        draw.vertices = {vertex(8, 8, color), vertex(56, 8, color), vertex(8, 56, color)};
        draw.indices = {0, 1, 2};
        draw.Finish();
        draw.packet.vs.set_expand(5);
        draw.packet.ps.set_aa1(2);
        draw.packet.cb_vs.line_aa1_width = kWidth * 16;
        device->ExecuteHWDraw(draw.packet);
        const std::vector<uint32_t> pixels = Pixels(target);
        EXPECT_EQ(pixels[20 * kSize + 20], (color & 0xFFFFFF) | 128u << 24);
        // Above the top edge and left of the left edge, away from the corners.
        for (int d = 0; d < 4; ++d) {
            const float coverage = 1.0f - (d + 0.5f) / kWidth;
            const auto alpha = static_cast<int>(std::round(128 * coverage));
            EXPECT_NEAR(static_cast<int>(pixels[(7 - d) * kSize + 30] >> 24), alpha, 1) << d;
            EXPECT_NEAR(static_cast<int>(pixels[30 * kSize + 7 - d] >> 24), alpha, 1) << d;
        }
        EXPECT_EQ(pixels[3 * kSize + 30], kClear);
    }
    {
        SCOPED_TRACE("line");
        GSTextureVK* target = Target();
        Draw draw(target);
        draw.vertices = {vertex(4, 0, color), vertex(60, 0, color)};
        for (GSVertexGuest& v : draw.vertices) v.XYZ.Y = 20 * 16 + 8;  // on the centres of row 20
        draw.indices = {0, 1, 6, 1, 6, 7};  // 4 i0 + {0, 1}, 4 i1 + {2, 1, 2, 3}
        draw.Finish();
        draw.packet.vs.set_expand(4);
        draw.packet.ps.set_aa1(1);
        draw.packet.indices_per_primitive = 6;
        draw.packet.cb_vs.line_aa1_width = kWidth * 16;
        device->ExecuteHWDraw(draw.packet);
        const std::vector<uint32_t> pixels = Pixels(target);
        for (int d = -1; d <= 1; ++d) {
            const float coverage = 1.0f - std::abs(static_cast<float>(d)) / (kWidth / 2);
            EXPECT_NEAR(static_cast<int>(pixels[(20 + d) * kSize + 30] >> 24), std::round(128 * coverage), 1) << d;
        }
        EXPECT_EQ(pixels[17 * kSize + 30], kClear);
    }
}

// Texture shuffles. The target holds each pair of the GS's 16-bit pixels as one 32-bit pixel: the red-green half
// and the blue-alpha half. Each bit of the renderer's channel mask names a written channel and the channel it takes:
// bits 0-3 across the halves (B from R, R from B, A from G, G from A), bits 4-7 within them (R, G, B, A from
// themselves), bit 8 the alpha byte of a 32-bit texel written into a 16-bit frame. A real 16-bit source, and a
// 32-bit texel written into a 16-bit frame, give the GS's 16-bit value (5:5:5:1, R at the bottom) in both halves.
// The key and the frame-mask bytes follow from the mask and the packed 16-bit FBMSK as the renderer derives them;
// the model moves the bytes. With the shader's destination-alpha test, write_rg tests each half by its own alpha
// bit (bit 7 of green for the red-green half, of alpha for the other) and a failing half keeps the target's bytes.
TEST_F(VKHWDrawTest, TextureShufflesMoveTheChannelsTheirMaskNames) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    struct Case {
        uint32_t mask;
        bool read16 = false;
        uint32_t fbmsk16 = 0;  // the FBMSK packed to 5:5:5:1
        int processBa = -1;    // a key the renderer's own moves set directly (-1: from the mask)
        bool date = false;
    };
    const Case kCases[] = {
        {0xF0}, {0x30}, {0xC0}, {0x50, false, 0xFF00}, {0xF0, false, 0x0F0F},  // within the halves
        {0x0F}, {0x05}, {0x0A}, {0x04},                                          // across
        {0x35}, {0xCA},                                                          // both forms at once
        {0x0A, false, 0, 0},                                                     // the half-swap move
        {0xF0, true}, {0x0F, true}, {0xC0, true},                                // a real 16-bit source
        {0x100, false, 0x03FF},                                                  // a 32-bit texel, FBMSK 0xFFFF
        {0x0F, false, 0, -1, true}, {0x30, false, 0, -1, true},                  // destination alpha
    };
    constexpr int kN = 16;
    std::mt19937 random(114);
    for (const Case& c : kCases) {
        SCOPED_TRACE(fmt::format("mask {:03x} read16 {} FBMSK16 {:04x} DATE {}", c.mask, c.read16, c.fbmsk16, c.date));
        std::vector<uint32_t> texels(kN * kN), cd(kSize * kSize);
        for (uint32_t& t : texels) {
            t = random();
            if (c.read16) {  // a 16-bit texel as a target holds it: channels at the top of their bytes, bit 15 as 128
                const uint32_t v = t & 0xFFFF;
                t = rgba((v & 0x1F) << 3, ((v >> 5) & 0x1F) << 3, ((v >> 10) & 0x1F) << 3, v & 0x8000 ? 128 : 0);
            }
        }
        for (uint32_t& p : cd) p = random();
        GSTextureVK* source = Texture(gs_texture_usage::kSampled, kN, kN);
        ASSERT_TRUE(source->UploadRect({0, 0, kN, kN}, texels.data(), kN * 4, 0));
        GSTextureVK* target = Target();
        ASSERT_TRUE(target->UploadRect({0, 0, kSize, kSize}, cd.data(), kSize * 4, 0));

        Draw draw(target);
        decal(draw, source);
        draw.packet.cb_vs.texture_scale[0] = draw.packet.cb_vs.texture_scale[1] = 1.0f / (16.0f * kN);
        PixelShaderKey& key = draw.packet.ps;
        const uint32_t m = c.mask;
        const uint32_t processRg = (m & 0x35 ? 1 : 0) + (m & 0x3A ? 2 : 0);
        key.set_shuffle(1);
        key.set_real16src(c.read16);
        key.set_shuffle_same(m >> 8 & 1);
        key.set_process_rg(processRg);
        key.set_process_ba(c.processBa >= 0 ? static_cast<uint32_t>(c.processBa) : (m & 0x1CA ? 1 : 0) + (m & 0x1C5 ? 2 : 0));
        key.set_shuffle_across((m & 0x10F) != 0);
        key.set_write_rg(c.date && (processRg & 2));
        const uint32_t lo = c.fbmsk16 & 0xFF, hi = c.fbmsk16 >> 8;
        const uint32_t bytes[4] = {m & 0x12 ? lo : 0xFF, m & 0x28 ? hi : 0xFF, m & 0x41 ? lo : 0xFF, m & 0x184 ? hi : 0xFF};
        draw.packet.colormask = 0;
        bool partial = false;
        for (int i = 0; i < 4; ++i) {
            draw.packet.colormask |= (bytes[i] != 0xFF) << i;
            partial |= bytes[i] != 0 && bytes[i] != 0xFF;
            draw.packet.cb_ps.FbMask[i] = static_cast<int32_t>(bytes[i]);
        }
        key.set_fbmask(partial);
        draw.packet.require_one_barrier = partial || c.date;
        if (c.date) {
            key.set_date(5);  // DATM 0: a half passes where its alpha bit is clear
            draw.packet.destination_alpha = 4;
            draw.packet.depth.set_date(1);
        }
        draw.Rectangle(0, 0, kN, kN, 0, true);
        device->ExecuteHWDraw(draw.packet);
        const std::vector<uint32_t> pixels = Pixels(target);

        constexpr int kFrom[8] = {0, 2, 1, 3, 0, 1, 2, 3}, kTo[8] = {2, 0, 3, 1, 0, 1, 2, 3};
        for (int y = 0; y < kN; ++y)
            for (int x = 0; x < kN; ++x) {
                const uint32_t t = texels[y * kN + x], d = cd[y * kSize + x];
                uint32_t moved[4] = {channel(d, 0), channel(d, 1), channel(d, 2), channel(d, 3)};
                uint32_t halves[4] = {channel(t, 0), channel(t, 1), channel(t, 2), channel(t, 3)};
                if (c.read16 || (m & 0x100)) {
                    const uint32_t v = halves[0] >> 3 | (halves[1] >> 3) << 5 | (halves[2] >> 3) << 10 | (halves[3] >> 7) << 15;
                    halves[0] = halves[2] = v & 0xFF;
                    halves[1] = halves[3] = v >> 8;
                }
                for (int bit = 0; bit < 8; ++bit)
                    if (m >> bit & 1) moved[kTo[bit]] = halves[kFrom[bit]];
                if (m & 0x100) moved[3] = halves[3];
                uint32_t expected = 0;
                for (int i = 0; i < 4; ++i) {
                    uint32_t value = (moved[i] & ~bytes[i]) | (channel(d, i) & bytes[i]);
                    if (c.date && (channel(d, i < 2 ? 1 : 3) & 0x80)) value = channel(d, i);
                    expected |= value << (8 * i);
                }
                ASSERT_EQ(pixels[y * kSize + x], expected) << fmt::format("({}, {}) texel {:08x} target {:08x}", x, y, t, d);
            }
        EXPECT_EQ(pixels[kN * kSize + kN], cd[kN * kSize + kN]) << "outside the sprite";
    }
}

// The blend replacement table of the hardware renderer, by row A x 27 + B x 9 + C x 3 + D: flags, operation
// (0 add, 1 subtract, 2 reverse subtract), source and destination factor codes.
struct BlendRow {
    uint16_t flags;
    uint8_t op, src, dst;
};
constexpr BlendRow kBlendRows[81] = {
    {0x4000, 0, 14, 15}, {0x0001, 0, 15, 14}, {0x4000, 0, 15, 15}, {0x4000, 0, 14, 15}, {0x0001, 0, 15, 14}, {0x4000, 0, 15, 15},
    {0x4000, 0, 14, 15}, {0x0001, 0, 15, 14}, {0x4000, 0, 15, 15}, {0x8800, 1, 14, 4}, {0x0400, 0, 4, 5}, {0x0400, 1, 4, 4},
    {0x8000, 1, 14, 8}, {0x0000, 0, 8, 9}, {0x0020, 1, 8, 8}, {0x8800, 1, 14, 12}, {0x0400, 0, 12, 13}, {0x0400, 1, 12, 12},
    {0x4000, 0, 14, 15}, {0x2000, 0, 4, 14}, {0x4000, 0, 4, 15}, {0x8100, 0, 14, 15}, {0x0008, 0, 8, 14}, {0x0008, 0, 8, 15},
    {0x4000, 0, 14, 15}, {0x2000, 0, 12, 14}, {0x4000, 0, 12, 15}, {0x1000, 0, 5, 4}, {0x8400, 2, 4, 14}, {0x0400, 2, 4, 4},
    {0x0000, 0, 9, 8}, {0x8000, 2, 8, 14}, {0x0020, 2, 8, 8}, {0x1000, 0, 13, 12}, {0x8400, 2, 12, 14}, {0x0400, 2, 12, 12},
    {0x4000, 0, 14, 15}, {0x0001, 0, 15, 14}, {0x4000, 0, 15, 15}, {0x4000, 0, 14, 15}, {0x0001, 0, 15, 14}, {0x4000, 0, 15, 15},
    {0x4000, 0, 14, 15}, {0x0001, 0, 15, 14}, {0x4000, 0, 15, 15}, {0x0010, 0, 14, 4}, {0x0002, 0, 2, 4}, {0x0004, 0, 2, 4},
    {0x0040, 0, 14, 8}, {0x0002, 0, 2, 8}, {0x0020, 0, 15, 8}, {0x0010, 0, 14, 12}, {0x0002, 0, 2, 12}, {0x0004, 0, 2, 12},
    {0x4000, 0, 5, 15}, {0x2000, 2, 4, 14}, {0x4000, 2, 4, 15}, {0x0200, 0, 9, 15}, {0x0008, 2, 8, 14}, {0x0000, 2, 8, 15},
    {0x4000, 0, 13, 15}, {0x2000, 2, 12, 14}, {0x4000, 2, 12, 15}, {0x0010, 1, 14, 4}, {0x0000, 0, 15, 5}, {0x0000, 1, 15, 4},
    {0x0040, 1, 14, 8}, {0x0080, 0, 15, 9}, {0x0000, 1, 15, 8}, {0x0010, 1, 14, 12}, {0x0000, 0, 15, 13}, {0x0000, 1, 15, 12},
    {0x4000, 0, 14, 15}, {0x0001, 0, 15, 14}, {0x4000, 0, 15, 15}, {0x4000, 0, 14, 15}, {0x0001, 0, 15, 14}, {0x4000, 0, 15, 15},
    {0x4000, 0, 14, 15}, {0x0001, 0, 15, 14}, {0x4000, 0, 15, 15},
};

enum class BlendPath { Hardware, Accumulate, Mixed, MixedAboveOne, MixedAEqualsD };

// The GS's ((A - B) x C >> 7) + D of a table row, clamped to 0-255, against the pixel's colour channels.
void expectGSBlend(uint32_t pixel, uint32_t row, uint32_t cs, uint32_t cd, uint32_t as, uint32_t ad, uint32_t fix,
                   int tolerance) {
    const uint32_t a = row / 27, b = row / 9 % 3, c = row / 3 % 3, d = row % 3;
    const int32_t factor = static_cast<int32_t>(c == 0 ? as : c == 1 ? ad : fix);
    for (int i = 0; i < 3; ++i) {
        const int32_t terms[3] = {static_cast<int32_t>(channel(cs, i)), static_cast<int32_t>(channel(cd, i)), 0};
        const int32_t expected = std::clamp((((terms[a] - terms[b]) * factor) >> 7) + terms[d], 0, 255);
        EXPECT_NEAR(static_cast<int32_t>(channel(pixel, i)), expected, tolerance) << "channel " << i;
    }
}

// A blend as the renderer hands it over, and the GS's ((A - B) x C >> 7) + D clamped to 0-255 that it must give,
// within 1 a channel (the fixed function rounds where the GS truncates; 2 on the mixed path). Hardware: the row's fixed function with
// A, B, D zeroed in the key, C kept; the key's BLEND_HW for the forms 0x0002 (1), 0x0004 (2) and 0x0008 (3, the
// target's alpha not corrected); C = Ad otherwise reads an alpha stored corrected (x 255 / 128). Accumulate: the
// shader computes (A - B) x C with the Cd inputs zeroed (and, reversed, B moved to A), the fixed function adds
// or takes it from D with factors one and one. Mixed (forms 0x0400 with A != D, 0x0800, 0x1000): the shader's
// source over Cs and zero (Cs, 0, 0), (Cs, 0, Cs) with BLEND_HW 3, (0, Cs, Cs); the row's operation with one and
// its destination factor; BLEND_MIX 2 and ROUND_INV for reverse subtraction. Mixed above one (the 0x0400 forms with
// B = D and C above one): the shader's source Cs x C with BLEND_HW 1, and (subtract, one, Cs1); exact while Cs x C
// stays within 255. Mixed with A = D (rows 28 and 34, BLEND_HW 2, (reverse subtract, one, one)): no shader source
// gives the GS's Cd x (1 + C) - Cs x C through that blend without the target; checked against the blend's own
// Cd - (Cs x C >> 7) for the source Cs x C.
TEST_F(VKHWDrawTest, HardwareBlendFormsMatchTheGSEquation) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    struct Case {
        uint32_t row;
        BlendPath path;
    };
    std::vector<Case> cases;
    for (const uint32_t row : {13u, 30u, 59u, 64u, 65u, 68u, 70u, 71u, 46u, 49u, 52u, 47u, 53u, 22u, 23u, 58u})
        cases.push_back({row, BlendPath::Hardware});
    for (const uint32_t row : {19u, 25u, 55u, 61u}) cases.push_back({row, BlendPath::Accumulate});
    for (const uint32_t row : {10u, 11u, 16u, 17u, 29u, 35u, 9u, 15u, 27u, 33u}) cases.push_back({row, BlendPath::Mixed});
    for (const uint32_t row : {10u, 16u}) cases.push_back({row, BlendPath::MixedAboveOne});
    for (const uint32_t row : {28u, 34u}) cases.push_back({row, BlendPath::MixedAEqualsD});
    std::mt19937 random(122);
    for (const Case& c : cases)
        for (int trial = 0; trial < 4; ++trial) {
            const BlendRow& row = kBlendRows[c.row];
            const uint32_t a = c.row / 27, b = c.row / 9 % 3, cc = c.row / 3 % 3, d = c.row % 3;
            const bool hw3 = c.path == BlendPath::Hardware && (row.flags & 0x0008);
            const bool overOne = c.path == BlendPath::Accumulate || (row.flags & 0x0004);  // C may pass 1
            const bool aboveOne = c.path == BlendPath::MixedAboveOne;
            // The source is Cs x (1 + C), or Cs x C above one.
            const bool doubled = (c.path == BlendPath::Mixed && (row.flags & 0x0800)) || aboveOne;
            const uint32_t cs = random() & (hw3 || doubled ? 0x7F7F7F : 0xFFFFFF), cd = random() & 0xFFFFFF;
            uint32_t as = random() % (overOne ? 256 : 129), fix = random() % (overOne ? 256 : 129);
            const uint32_t ad = random() % 129;
            if (aboveOne) as = 129 + random() % 127, fix = 129 + random() % 127;
            SCOPED_TRACE(fmt::format("row {} path {} Cs {:06x} Cd {:06x} As {} Ad {} FIX {}", c.row,
                                     static_cast<int>(c.path), cs, cd, as, ad, fix));
            const bool corrected = c.path == BlendPath::Hardware && cc == 1 && !hw3;
            const uint32_t storedAd = corrected ? (ad * 255 + 64) / 128 : ad;
            GSTextureVK* target = Target(cd | storedAd << 24);
            Draw draw(target);
            PixelShaderKey& key = draw.packet.ps;
            BlendKey& blend = draw.packet.blend;
            blend.set_enable(1);
            blend.set_src_factor_alpha(14);
            blend.set_dst_factor_alpha(15);
            blend.set_constant(fix);
            blend.set_constant_enable(cc == 2);
            draw.packet.cb_ps.TA_MaxDepth_Af[3] = static_cast<float>(fix) / 128.0f;
            key.set_no_color1(1);
            if (c.path == BlendPath::Hardware) {
                blend.set_op(row.op);
                blend.set_src_factor(row.src);
                blend.set_dst_factor(row.dst);
                key.set_blend_c(cc);
                key.set_blend_hw(row.flags & 0x0002 ? 1 : row.flags & 0x0004 ? 2 : row.flags & 0x0008 ? 3 : 0);
                key.set_rta_correction(corrected);
                for (const uint32_t f : {row.src, row.dst})
                    if (f == 4 || f == 5 || f == 10 || f == 11) key.set_no_color1(0);
            } else if (aboveOne) {
                key.set_blend_a(0);
                key.set_blend_b(2);
                key.set_blend_c(cc);
                key.set_blend_d(2);
                key.set_blend_hw(1);
                key.set_blend_mix(1);
                key.set_no_color1(0);
                blend.set_op(1);
                blend.set_src_factor(14);
                blend.set_dst_factor(4);
            } else if (c.path == BlendPath::MixedAEqualsD) {
                key.set_blend_a(0);
                key.set_blend_b(2);
                key.set_blend_c(cc);
                key.set_blend_d(2);
                key.set_blend_hw(2);
                key.set_blend_mix(2);
                key.set_round_inv(1);
                blend.set_op(2);
                blend.set_src_factor(14);
                blend.set_dst_factor(14);
            } else if (c.path == BlendPath::Mixed) {
                // The shader's source over Cs and zero by the row's form, the fixed function's one and destination.
                const uint32_t form = row.flags & 0x1C00;
                key.set_blend_a(form == 0x1000 ? 2 : 0);
                key.set_blend_b(form == 0x1000 ? 0 : 2);
                key.set_blend_c(cc);
                key.set_blend_d(form == 0x0400 ? 2 : 0);
                key.set_blend_hw(form == 0x0800 ? 3 : 0);
                key.set_blend_mix(row.op == 2 ? 2 : 1);
                key.set_round_inv(row.op == 2);
                blend.set_op(row.op);
                blend.set_src_factor(14);
                blend.set_dst_factor(row.dst);
                if (row.dst == 4 || row.dst == 5 || row.dst == 10 || row.dst == 11) key.set_no_color1(0);
            } else {
                blend.set_op(row.op == 2 ? 2 : row.op);
                blend.set_src_factor(14);
                blend.set_dst_factor(14);
                uint32_t ka = a == 1 ? 2 : a, kb = b == 1 ? 2 : b, kd = d == 1 ? 2 : d;
                if (ka == 2) ka = kd, kd = 2;
                if (row.op == 2) ka = kb, kb = 2;
                key.set_blend_a(ka);
                key.set_blend_b(kb);
                key.set_blend_c(cc);
                key.set_blend_d(kd);
                key.set_abe(1);
            }
            draw.Rectangle(0, 0, 4, 4, cs | as << 24);
            device->ExecuteHWDraw(draw.packet);
            // The mixed sum also rounds the shader's source and As1 to 8 bits before it adds them: 2.
            if (c.path == BlendPath::MixedAEqualsD) {
                const uint32_t pixel = Pixels(target)[kSize + 1], factor = cc == 0 ? as : fix;
                for (int i = 0; i < 3; ++i)
                    EXPECT_NEAR(static_cast<int32_t>(channel(pixel, i)),
                                std::max(0, static_cast<int32_t>(channel(cd, i) - (channel(cs, i) * factor >> 7))), 1)
                        << "channel " << i;
                continue;
            }
            expectGSBlend(Pixels(target)[kSize + 1], c.row, cs, cd, as, ad, fix,
                          c.path == BlendPath::Mixed || aboveOne ? 2 : 1);
        }
}

// Every row of the table on the hardware-only path, with COLCLAMP on (the target clamps) and off (the colour-clip
// target, converted and resolved by the draw, wraps): the row's fixed function with A, B and D zeroed in the key
// and C kept, BLEND_HW 1-3 for the rows 0x0002, 0x0004 and 0x0008 (Cs below 128 for 3, whose source doubles), Ad
// stored corrected on the other C = Ad rows. Against ((A - B) x C >> 7) + D clamped or wrapped, within 1 a channel
// (the fixed function rounds; 2 when wrapped, where each of its products rounds to the colour-clip target's 1/65535
// step, one GS unit), for C up to one (up to two on the 0x0004 rows). Left out: the rows whose fixed
// function drops a term, which the renderer sends to the shader on a device with barriers (flags 0x4000 and
// 0x8000): Cs x (1 + C) (rows 18, 24) and the 0x8000 rows. With COLCLAMP off a result below zero stays 0 (the
// colour-clip target is unsigned) where the GS wraps it.
TEST_F(VKHWDrawTest, EveryRowOnTheHardwarePathMatchesTheGSEquation) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    std::mt19937 random(81);
    int checked = 0;
    for (uint32_t r = 0; r < 81; ++r) {
        const BlendRow& row = kBlendRows[r];
        if ((row.flags & 0x8000) || r == 18 || r == 24) continue;
        const uint32_t a = r / 27, b = r / 9 % 3, cc = r / 3 % 3, d = r % 3;
        const uint32_t hw = row.flags & 0x0002 ? 1 : row.flags & 0x0004 ? 2 : row.flags & 0x0008 ? 3 : 0;
        for (const bool wrap : {false, true})
            for (int trial = 0; trial < 3; ++trial) {
                const uint32_t cs = random() & (hw == 3 ? 0x7F7F7F : 0xFFFFFF), cd = random() & 0xFFFFFF;
                const uint32_t as = random() % (hw == 2 ? 256 : 129), fix = random() % (hw == 2 ? 256 : 129);
                const uint32_t ad = random() % 129;
                SCOPED_TRACE(fmt::format("row {} wrap {} Cs {:06x} Cd {:06x} As {} Ad {} FIX {}", r, wrap, cs, cd, as,
                                         ad, fix));
                const bool corrected = cc == 1 && hw != 3;
                GSTextureVK* target = Target(cd | (corrected ? (ad * 255 + 64) / 128 : ad) << 24);
                Draw draw(target);
                PixelShaderKey& key = draw.packet.ps;
                BlendKey& blend = draw.packet.blend;
                blend.set_enable(1);
                blend.set_op(row.op);
                blend.set_src_factor(row.src);
                blend.set_dst_factor(row.dst);
                blend.set_src_factor_alpha(15);  // the target's alpha kept
                blend.set_dst_factor_alpha(14);
                blend.set_constant(fix);
                blend.set_constant_enable(cc == 2);
                draw.packet.cb_ps.TA_MaxDepth_Af[3] = static_cast<float>(fix) / 128.0f;
                key.set_blend_c(cc);
                key.set_blend_hw(hw);
                key.set_rta_correction(corrected);
                key.set_no_color1(1);
                for (const uint32_t f : {row.src, row.dst})
                    if (f == 4 || f == 5 || f == 10 || f == 11) key.set_no_color1(0);
                if (wrap) {
                    key.set_colclip_hw(1);
                    draw.packet.colclip_mode = 3;  // ConvertAndResolve
                }
                draw.Rectangle(0, 0, 4, 4, cs | as << 24);
                device->ExecuteHWDraw(draw.packet);
                const uint32_t pixel = Pixels(target)[kSize + 1];
                const int32_t factor = static_cast<int32_t>(cc == 0 ? as : cc == 1 ? ad : fix);
                for (int i = 0; i < 3; ++i) {
                    const int32_t terms[3] = {static_cast<int32_t>(channel(cs, i)), static_cast<int32_t>(channel(cd, i)), 0};
                    const int32_t v = (((terms[a] - terms[b]) * factor) >> 7) + terms[d];
                    const int32_t got = static_cast<int32_t>(channel(pixel, i));
                    if (!wrap || v < 0) {
                        EXPECT_NEAR(got, std::clamp(v, 0, 255), 1) << "channel " << i;
                    } else {
                        const int32_t off = std::abs(got - (v & 0xFF));
                        EXPECT_LE(std::min(off, 256 - off), 2) << "channel " << i << " expected " << (v & 0xFF) << " got " << got;
                    }
                }
                EXPECT_EQ(pixel >> 24, corrected ? (ad * 255 + 64) / 128 : ad) << "the target's alpha";
                ++checked;
            }
    }
    EXPECT_EQ(checked, (81 - 9) * 2 * 3);
}

// The two-pass blends of the hardware renderer's multi-pass cases 1-9, each on rows of its form: the main pass's
// fixed function and key, then the second pass's (BlendMultiPass) over the same geometry, against the GS's
// ((A - B) x C >> 7) + D clamped, within 2 a channel (the first pass's result is stored in 8 bits before the
// second reads it). Cases 1, 2, 3 and 5 take C above one; 4 and 6-9 an Ad of at most one, stored uncorrected.
TEST_F(VKHWDrawTest, MultiPassBlendsMatchTheGSEquation) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    struct Pass {
        uint8_t op, src, dst;
    };
    struct Case {
        int number;
        uint32_t row;
    };
    const Case kCases[] = {{1, 11}, {1, 29}, {1, 17}, {2, 10}, {2, 16}, {3, 27}, {3, 33}, {4, 22}, {4, 58},
                           {5, 45}, {5, 63}, {5, 51}, {6, 14}, {6, 50}, {7, 48}, {7, 66}, {8, 67}, {9, 57}};
    std::mt19937 random(123);
    for (const Case& c : kCases)
        for (int trial = 0; trial < 4; ++trial) {
            const BlendRow& row = kBlendRows[c.row];
            const uint32_t cc = c.row / 3 % 3;
            const bool high = c.number <= 3 || c.number == 5;
            const uint32_t cs = random() & 0xFFFFFF, cd = random() & 0xFFFFFF;
            uint32_t as = high ? 129 + random() % 127 : random() % 256, fix = high ? 129 + random() % 127 : random() % 256;
            const uint32_t ad = random() % 129;
            SCOPED_TRACE(fmt::format("case {} row {} Cs {:06x} Cd {:06x} As {} Ad {} FIX {}", c.number, c.row, cs, cd,
                                     as, ad, fix));
            GSTextureVK* target = Target(cd | ad << 24);
            Draw draw(target);
            PixelShaderKey& key = draw.packet.ps;
            key.set_blend_c(cc);
            uint32_t effectiveFix = fix;
            const uint8_t cs1OrCf = cc == 2 ? 12 : 4;
            Pass main = {row.op, row.src, row.dst}, second{};
            uint32_t secondHw = 0;
            switch (c.number) {
                case 1: main = {row.op, 14, 14}, second = {0, 2, cs1OrCf}, secondHw = 2; break;
                case 2: key.set_blend_hw(5), main = {1, 14, 4}, second = {row.op, 2, 14}, secondHw = 1; break;
                case 3: key.set_blend_hw(6), main = {2, 14, 4}, second = {row.op, 2, 14}, secondHw = 1; break;
                case 4: second = {row.op, row.src, 14}; break;
                case 5: key.set_blend_hw(2), main = {0, 2, cs1OrCf}, second = {row.op, row.src, 14}; break;
                case 6: second = {0, 2, 14}, secondHw = 1; break;
                case 7:
                    key.set_blend_c(2), effectiveFix = 64;
                    main = {row.op, 12, row.dst}, second = {0, 2, 14}, secondHw = 1;
                    break;
                case 8: key.set_blend_hw(4), main = {1, 2, 8}, second = {0, 2, 14}, secondHw = 1; break;
                default: second = {2, 8, 14}; break;
            }
            const auto usesCs1 = [](const Pass& p) {
                for (const uint8_t f : {p.src, p.dst})
                    if (f == 4 || f == 5 || f == 10 || f == 11) return true;
                return false;
            };
            BlendKey& blend = draw.packet.blend;
            blend.set_enable(1);
            blend.set_op(main.op);
            blend.set_src_factor(main.src);
            blend.set_dst_factor(main.dst);
            blend.set_src_factor_alpha(15);  // the target's alpha kept for the second pass
            blend.set_dst_factor_alpha(14);
            blend.set_constant_enable(key.blend_c() == 2);
            blend.set_constant(effectiveFix);
            key.set_no_color1(!usesCs1(main));
            draw.packet.cb_ps.TA_MaxDepth_Af[3] = static_cast<float>(effectiveFix) / 128.0f;
            BlendMultiPass& multi = draw.packet.blend_multi_pass;
            multi.set_enable(1);
            multi.blend.set_enable(1);
            multi.blend.set_op(second.op);
            multi.blend.set_src_factor(second.src);
            multi.blend.set_dst_factor(second.dst);
            multi.blend.set_src_factor_alpha(15);
            multi.blend.set_dst_factor_alpha(14);
            multi.blend.set_constant_enable(second.dst == 12);
            multi.blend.set_constant(fix);
            multi.set_blend_hw(secondHw);
            multi.set_no_color1(!usesCs1(second));
            draw.Rectangle(0, 0, 4, 4, cs | as << 24);
            device->ExecuteHWDraw(draw.packet);
            const uint32_t pixel = Pixels(target)[kSize + 1];
            expectGSBlend(pixel, c.row, cs, cd, as, ad, fix, 2);
            EXPECT_EQ(pixel >> 24, ad) << "the target's alpha is kept";
        }
}

}  // namespace
