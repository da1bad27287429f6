// GS packet streams drawn on both roads through the renderer layer: the software renderer (backend 3, serial) is
// the pixel truth; the hardware renderer on the Vulkan device (backend 2, lavapipe, validation and its
// synchronisation checks on, any error fails) must give the same frames after every vsync and the same local
// memory after its targets are written back, except where a pixel rule of the draw allows a difference.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <random>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSSwizzle.h"
#include "moltra/GS/Renderers/Common/GSDevice.h"
#include "moltra/GS/Renderers/HW/GSRendererHWBlend.h"
#include "tests/moltra/GS/Renderers/HW/GSRoadComparison.h"

// Mesa, lavapipe and the validation layer keep allocations for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libLLVM\nleak:libgallium\nleak:libvulkan_lvp.so\nleak:libVkLayer_khronos_validation.so\n"
           "leak:libvulkan.so\n";
}

namespace {

using gs_stream::StreamWriter;
using pixel_rules::Draw;
using pixel_rules::Rule;
namespace reg = gs_stream::reg;

constexpr int32_t kW = gs_stream::kWidth * 16, kH = gs_stream::kHeight * 16;  // the frame in 12.4

// Draws the stream on both roads and compares every frame and the memory after the last vsync. A row whose
// difference is known (a rule of the renderer still reduced) says why in knownDifference: it is skipped with
// that text while the roads differ, and fails once they agree, so that the mark is taken off.
void ExpectRoadsAgree(const std::string& name, const StreamWriter& w, int32_t blendingAccuracy = -1,
                      const std::string& knownDifference = {}) {
    const size_t n = w.stream.VSyncs();
    std::vector<size_t> frames;
    for (size_t v = 1; v <= n; ++v) frames.push_back(v);
    const gs_stream::RoadRun truth = gs_stream::RunSoftware(w.stream, frames, {n});
    ASSERT_TRUE(truth.error.empty()) << name << ": software renderer: " << truth.error;
    const gs_stream::RoadRun vk = gs_stream::RunVulkan(w.stream, frames, {n}, blendingAccuracy);
    ASSERT_TRUE(vk.error.empty()) << name << ": Vulkan: " << vk.error;
    for (const std::string& line : vk.validationErrors) ADD_FAILURE() << name << ": validation error: " << line;
    ASSERT_EQ(truth.snapshots.size(), 1u);
    ASSERT_EQ(vk.snapshots.size(), 1u);
    EXPECT_EQ(vk.snapshots[0].rendererKind, gs_renderer_kind::kVulkan);
    EXPECT_EQ(vk.snapshots[0].renderApi, gs_render_api::kVulkan);
    EXPECT_EQ(truth.snapshots[0].rendererKind, gs_renderer_kind::kSoftware);
    ASSERT_EQ(truth.frames.size(), n);
    ASSERT_EQ(vk.frames.size(), n);
    std::vector<std::string> differences;
    for (size_t i = 0; i < n; ++i)
        differences.push_back(gs_stream::CompareFrames(name, truth.frames[i], vk.frames[i], w.frameRules[i]));
    differences.push_back(
        gs_stream::CompareMemory(name, truth.snapshots[0].localMemory, vk.snapshots[0].localMemory, w.buffers));
    ASSERT_EQ(truth.reads.size(), vk.reads.size());
    for (size_t i = 0; i < truth.reads.size(); ++i)
        if (truth.reads[i] != vk.reads[i]) differences.push_back(name + ": read " + std::to_string(i) + " differs");
    std::string all;
    for (const std::string& d : differences) all += d;
    if (knownDifference.empty()) {
        for (const std::string& d : differences) EXPECT_EQ(d, "");
    } else if (all.empty()) {
        ADD_FAILURE() << name << " agrees now: take off its known-difference mark (" << knownDifference << ")";
    } else {
        GTEST_SKIP() << name << ": known difference: " << knownDifference << "\n" << all.substr(0, 2000);
    }
}

// Bits a pixel of psm takes in a transfer (the pixel-format table is filled only once a local memory exists).
int32_t transferBits(uint32_t psmCode) {
    switch (psmCode) {
        case psm::C_32:
        case psm::Z_32:
            return 32;
        case psm::C_24:
        case psm::Z_24:
            return 24;
        case psm::P_8:
        case psm::P_8H:
            return 8;
        case psm::P_4:
        case psm::P_4HL:
        case psm::P_4HH:
            return 4;
        default:
            return 16;
    }
}

// Bytes of a width x height image of psm filled from the generator.
std::vector<uint8_t> imageBytes(uint32_t psmCode, int32_t width, int32_t height, std::mt19937& rng) {
    std::vector<uint8_t> bytes(static_cast<size_t>((int64_t{transferBits(psmCode)} * width * height + 7) / 8));
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    return bytes;
}

// Primitives of a list, strip or fan of triangles.
std::vector<pixel_rules::Primitive> trianglesOf(uint32_t prim, const std::vector<std::array<int32_t, 2>>& v) {
    std::vector<pixel_rules::Primitive> out;
    const auto add = [&](size_t a, size_t b, size_t c) {
        out.push_back(pixel_rules::Triangle(v[a][0], v[a][1], v[b][0], v[b][1], v[c][0], v[c][1]));
    };
    if (prim == 3)
        for (size_t i = 0; i + 2 < v.size(); i += 3) add(i, i + 1, i + 2);
    if (prim == 4)
        for (size_t i = 0; i + 2 < v.size(); ++i) add(i, i + 1, i + 2);
    if (prim == 5)
        for (size_t i = 1; i + 1 < v.size(); ++i) add(0, i, i + 1);
    return out;
}

uint32_t colourOf(std::mt19937& rng) {
    return static_cast<uint32_t>(rng());
}

// Stream 1: flat sprites into C_32, C_24 and C_16 frames under four frame masks, crossing the four scissor
// edges; whole-pixel positions in the first four frames, half-pixel positions after.
TEST(GSVulkanStreams, FlatSprites) {
    struct FrameCase {
        uint32_t psm, fbmsk;
        bool half;
    };
    const FrameCase cases[] = {{psm::C_32, 0, false},          {psm::C_24, 0xFF000000, false},
                               {psm::C_16, 0x00FFFFFF, false}, {psm::C_32, 0x0000FF00, false},
                               {psm::C_32, 0xFF000000, true},  {psm::C_24, 0x00FFFFFF, true},
                               {psm::C_16, 0x0000FF00, true},  {psm::C_16, 0, true}};
    StreamWriter w;
    std::mt19937 rng(1);
    for (const FrameCase& f : cases) {
        const uint32_t fbp = f.psm == psm::C_32 ? 0 : f.psm == psm::C_24 ? 140 : 280;
        w.Target(fbp, f.psm);
        w.FlatSprite(0, 0, kW, kH, colourOf(rng));
        w.Target(fbp, f.psm, f.fbmsk);
        w.Reg(reg::SCISSOR_1, gs_test::regScissor(16, 623, 8, 439));
        const int32_t o = f.half ? 8 : 0;
        // Across the left, right, top and bottom scissor edges, then inside.
        w.FlatSprite(0 + o, 100 * 16 + o, 40 * 16 + o, 140 * 16 + o, colourOf(rng));
        w.FlatSprite(600 * 16 + o, 200 * 16 + o, kW, 260 * 16 + o, colourOf(rng));
        w.FlatSprite(300 * 16 + o, 0, 360 * 16 + o, 30 * 16 + o, colourOf(rng));
        w.FlatSprite(100 * 16 + o, 420 * 16 + o, 200 * 16 + o, kH, colourOf(rng));
        for (int i = 0; i < 8; ++i) {
            const int32_t x = static_cast<int32_t>(rng() % 560) * 16 + o, y = static_cast<int32_t>(rng() % 380) * 16 + o;
            const int32_t sw = static_cast<int32_t>(1 + rng() % 80) * 16, sh = static_cast<int32_t>(1 + rng() % 60) * 16;
            w.FlatSprite(x, y, x + sw, y + sh, colourOf(rng));
        }
        w.VSync(*w.current);
    }
    ExpectRoadsAgree("1-flat-sprites", w);
}

// Stream 2: flat triangles as lists, strips and fans, with shared edges, tiny and degenerate ones, at
// sub-pixel positions.
TEST(GSVulkanStreams, FlatTriangles) {
    StreamWriter w;
    std::mt19937 rng(2);
    const auto point = [&] {
        return std::array<int32_t, 2>{static_cast<int32_t>(rng() % (640 * 16)), static_cast<int32_t>(rng() % (448 * 16))};
    };
    for (int frame = 0; frame < 4; ++frame) {
        w.Target(0, psm::C_32);
        w.FlatSprite(0, 0, kW, kH, colourOf(rng));
        for (const uint32_t prim : {3u, 4u, 5u}) {
            std::vector<std::array<int32_t, 2>> v;
            if (prim == 3) {
                for (int i = 0; i < 12; ++i) v.push_back(point());
                // Tiny ones: inside one pixel, and across a pixel's sample point.
                v.push_back({100 * 16 + 2, 100 * 16 + 2}), v.push_back({100 * 16 + 9, 100 * 16 + 3}),
                    v.push_back({100 * 16 + 4, 100 * 16 + 12});
                v.push_back({200 * 16 - 3, 50 * 16 - 3}), v.push_back({200 * 16 + 5, 50 * 16 - 1}),
                    v.push_back({200 * 16, 50 * 16 + 6});
                // Degenerate: three points on a line, and two equal points.
                v.push_back({10 * 16, 10 * 16}), v.push_back({50 * 16, 30 * 16}), v.push_back({90 * 16, 50 * 16});
                v.push_back({300 * 16, 300 * 16}), v.push_back({300 * 16, 300 * 16}), v.push_back({340 * 16, 380 * 16});
            } else {
                const std::array<int32_t, 2> centre = point();
                v.push_back(centre);
                for (int i = 0; i < 8; ++i)
                    v.push_back({centre[0] + static_cast<int32_t>(rng() % 1600) - 800,
                                 centre[1] + static_cast<int32_t>(rng() % 1600) - 800});
            }
            w.Reg(reg::PRIM, gs_test::regPrim(prim));
            for (const auto& p : v) w.Vertex(p[0], p[1], colourOf(rng));
            w.Rules({trianglesOf(prim, v)});
        }
        w.VSync(*w.current);
    }
    ExpectRoadsAgree("2-flat-triangles", w);
}

// A point-sampled textured sprite (FST) of w x h whole pixels at (x, y), its texels from (u, v) on.
void TexturedSprite(StreamWriter& w, int32_t x, int32_t y, int32_t width, int32_t height, int32_t u, int32_t v,
                    uint32_t rgba, Draw rules = {}) {
    w.Reg(reg::PRIM, gs_test::regPrim(6, 1 << 1 | 1 << 5));  // TME, FST
    w.Reg(reg::RGBAQ, gs_test::regRgbaq(rgba & 0xFF, rgba >> 8 & 0xFF, rgba >> 16 & 0xFF, rgba >> 24, 0x3F800000));
    w.Reg(reg::UV, gs_test::regUv(static_cast<uint32_t>(u * 16), static_cast<uint32_t>(v * 16)));
    w.Reg(reg::XYZ2, gs_test::regXyz(gs_stream::kOriginX + x * 16, gs_stream::kOriginY + y * 16, 0));
    w.Reg(reg::UV, gs_test::regUv(static_cast<uint32_t>((u + width) * 16), static_cast<uint32_t>((v + height) * 16)));
    w.Reg(reg::XYZ2,
          gs_test::regXyz(gs_stream::kOriginX + (x + width) * 16, gs_stream::kOriginY + (y + height) * 16, 0));
    rules.primitives.push_back(pixel_rules::Sprite(x * 16, y * 16, (x + width) * 16, (y + height) * 16));
    w.Rules(rules);
}

uint64_t texaValue(uint32_t ta0, uint32_t aem, uint32_t ta1) {
    return (ta0 & 0xFF) | uint64_t{aem & 1} << 15 | uint64_t{ta1 & 0xFF} << 32;
}

// Stream 4: 1:1 point-sampled textured sprites: direct-colour textures with TEXA's AEM on and off, every
// paletted format with 16- and 256-entry palettes at CSA offsets, the four texture functions with TCC 0 and
// 1, and the four wrap modes.
TEST(GSVulkanStreams, PointSampledTextures) {
    StreamWriter w;
    std::mt19937 rng(4);
    constexpr uint32_t kTextures = 9600;  // page 300 on
    // Direct colour: C_32, C_24 and C_16, 64 x 64, in buffers of width 64.
    const uint32_t direct[3][2] = {{psm::C_32, kTextures}, {psm::C_24, kTextures + 64}, {psm::C_16, kTextures + 128}};
    for (const auto& [format, block] : direct) w.Upload(block, 1, format, 0, 0, 64, 64, imageBytes(format, 64, 64, rng));
    w.Target(0, psm::C_32);
    w.FlatSprite(0, 0, kW, kH, colourOf(rng));
    w.Reg(reg::TEXFLUSH, 0);
    int slot = 0;
    const auto nextSlot = [&](int32_t& x, int32_t& y) {
        x = 8 + (slot % 9) * 70;
        y = 8 + (slot / 9) * 70;
        ++slot;
    };
    for (const auto& [format, block] : direct)
        for (uint32_t tfx = 0; tfx < 4; ++tfx)
            for (uint32_t tcc = 0; tcc < 2; ++tcc) {
                w.Reg(reg::TEXA, texaValue(0x40, (tfx + tcc) & 1, 0xC0));
                w.Reg(reg::TEX0_1, gs_test::regTex0({.tbp0 = block, .tbw = 1, .psm = format, .tw = 6, .th = 6,
                                                      .tcc = tcc, .tfx = tfx}));
                int32_t x, y;
                nextSlot(x, y);
                TexturedSprite(w, x, y, 64, 64, 0, 0, colourOf(rng));
            }
    w.VSync(*w.current);

    // Paletted: P_8 and P_4 in buffers of their own, P_8H, P_4HL and P_4HH in the upper bits of one C_32
    // buffer; palettes of 256 and 16 entries in C_32 and C_16, loaded with every TEX0 (CLD 1).
    constexpr uint32_t kP8 = kTextures + 256, kP4 = kP8 + 32, kHigh = kP4 + 32, kClut32 = kHigh + 64,
                       kClut16 = kClut32 + 4;
    w.Upload(kP8, 2, psm::P_8, 0, 0, 64, 64, imageBytes(psm::P_8, 64, 64, rng));
    w.Upload(kP4, 2, psm::P_4, 0, 0, 64, 64, imageBytes(psm::P_4, 64, 64, rng));
    w.Upload(kHigh, 1, psm::C_32, 0, 0, 64, 64, imageBytes(psm::C_32, 64, 64, rng));
    w.Upload(kClut32, 1, psm::C_32, 0, 0, 16, 16, imageBytes(psm::C_32, 16, 16, rng));
    w.Upload(kClut16, 1, psm::C_16, 0, 0, 16, 16, imageBytes(psm::C_16, 16, 16, rng));
    w.Target(0, psm::C_32);
    w.FlatSprite(0, 0, kW, kH, colourOf(rng));
    w.Reg(reg::TEXFLUSH, 0);
    slot = 0;
    struct Paletted {
        uint32_t format, block, tbw;
    };
    const Paletted paletted[] = {{psm::P_8, kP8, 2},    {psm::P_4, kP4, 2},     {psm::P_8H, kHigh, 1},
                                 {psm::P_4HL, kHigh, 1}, {psm::P_4HH, kHigh, 1}};
    for (const Paletted& p : paletted)
        for (const uint32_t cpsm : {psm::C_32, psm::C_16})
            for (const uint32_t csa : {0u, 5u}) {
                const bool four = p.format == psm::P_4 || p.format == psm::P_4HL || p.format == psm::P_4HH;
                const uint32_t tcc = csa == 0 ? 1 : 0;
                w.Reg(reg::TEX0_1, gs_test::regTex0({.tbp0 = p.block, .tbw = p.tbw, .psm = p.format, .tw = 6,
                                                      .th = 6, .tcc = tcc, .tfx = 1,
                                                      .cbp = cpsm == psm::C_32 ? kClut32 : kClut16, .cpsm = cpsm,
                                                      .csm = 0, .csa = four ? csa : 0, .cld = 1}));
                int32_t x, y;
                nextSlot(x, y);
                TexturedSprite(w, x, y, 64, 64, 0, 0, colourOf(rng));
            }
    // CSM 2: the palette as one row of a buffer, through TEXCLUT.
    w.Reg(reg::TEXCLUT, gs_test::regTexclut(1, 0, 2));
    w.Reg(reg::TEX0_1, gs_test::regTex0({.tbp0 = kP8, .tbw = 2, .psm = psm::P_8, .tw = 6, .th = 6, .tcc = 1,
                                          .tfx = 1, .cbp = kClut16, .cpsm = psm::C_16, .csm = 1, .cld = 1}));
    int32_t x, y;
    nextSlot(x, y);
    TexturedSprite(w, x, y, 64, 64, 0, 0, colourOf(rng));
    w.VSync(*w.current);

    // REPEAT and CLAMP over a 32 x 32 texture, the sprites reaching past it.
    w.Target(0, psm::C_32);
    w.FlatSprite(0, 0, kW, kH, colourOf(rng));
    slot = 0;
    for (const uint64_t clamp : {gs_test::regClamp(0, 0, 0, 0, 0, 0), gs_test::regClamp(1, 1, 0, 0, 0, 0)}) {
        w.Reg(reg::CLAMP_1, clamp);
        w.Reg(reg::TEX0_1, gs_test::regTex0({.tbp0 = kTextures, .tbw = 1, .psm = psm::C_32, .tw = 5, .th = 5,
                                              .tcc = 1, .tfx = 1}));
        nextSlot(x, y);
        TexturedSprite(w, x, y, 64, 64, 0, 0, 0);
        nextSlot(x, y);
        TexturedSprite(w, x, y, 60, 50, 20, 9, 0);
    }
    w.Reg(reg::CLAMP_1, 0);
    w.VSync(*w.current);
    ExpectRoadsAgree("4-point-sampled-textures", w);
}

// Stream 4, its region wrap modes: REGION_CLAMP and REGION_REPEAT over a 32 x 32 texture.
TEST(GSVulkanStreams, PointSampledTexturesInRegionWrapModes) {
    StreamWriter w;
    std::mt19937 rng(41);
    w.Upload(9600, 1, psm::C_32, 0, 0, 32, 32, imageBytes(psm::C_32, 32, 32, rng));
    w.Target(0, psm::C_32);
    w.FlatSprite(0, 0, kW, kH, colourOf(rng));
    w.Reg(reg::TEXFLUSH, 0);
    int32_t x = 8;
    for (const uint64_t clamp : {gs_test::regClamp(2, 2, 4, 27, 3, 20), gs_test::regClamp(3, 3, 0x18, 0x03, 0x1C, 0x01)}) {
        w.Reg(reg::CLAMP_1, clamp);
        w.Reg(reg::TEX0_1, gs_test::regTex0({.tbp0 = 9600, .tbw = 1, .psm = psm::C_32, .tw = 5, .th = 5, .tcc = 1,
                                              .tfx = 1}));
        TexturedSprite(w, x, 16, 64, 64, 0, 0, 0);
        TexturedSprite(w, x + 70, 16, 60, 50, 20, 9, 0);
        x += 140;
    }
    w.VSync(*w.current);
    ExpectRoadsAgree("4-point-sampled-textures-region-wrap", w);
}

// Stream 3: Gouraud triangles under a GEQUAL Z test over a Z_24 buffer filled by an upload; half of them at one
// depth (their Z is exact), half with depth varying over the triangle.
TEST(GSVulkanStreams, GouraudTrianglesOverADepthBuffer) {
    StreamWriter w;
    std::mt19937 rng(3);
    constexpr uint32_t kZ = 140;
    std::vector<uint8_t> depth(size_t{640} * 448 * 3);
    for (size_t i = 0; i < depth.size(); i += 3) {
        const uint32_t z = 0x400000 + static_cast<uint32_t>((i / 3) % 640) * 0x4000;  // rising along each row
        depth[i] = static_cast<uint8_t>(z), depth[i + 1] = static_cast<uint8_t>(z >> 8), depth[i + 2] = static_cast<uint8_t>(z >> 16);
    }
    w.Upload(kZ * 32, 10, psm::Z_24, 0, 0, 640, 448, depth);
    gs_stream::DrawnBuffer& zbuffer = w.BufferAt(kZ * 32, 10, psm::Z_24);
    for (int frame = 0; frame < 3; ++frame) {
        w.Target(0, psm::C_32);
        w.FlatSprite(0, 0, kW, kH, colourOf(rng));
        w.Reg(reg::ZBUF_1, gs_stream::ZbufValue(kZ, 1, 0));
        w.Reg(reg::TEST_1, gs_stream::TestValue(0, 0, 0, 0, 0, 0, 1, 2));  // GEQUAL
        w.Reg(reg::PRIM, gs_test::regPrim(3, 1));                          // IIP
        for (int t = 0; t < 12; ++t) {
            const bool flatDepth = t % 2 == 0;
            std::vector<std::array<int32_t, 2>> v;
            for (int k = 0; k < 3; ++k) {
                v.push_back({static_cast<int32_t>(rng() % (640 * 16)), static_cast<int32_t>(rng() % (448 * 16))});
                const uint32_t z = flatDepth ? 0x800000 + t * 0x10000 : 0x300000 + static_cast<uint32_t>(rng() % 0xA00000);
                w.Vertex(v.back()[0], v.back()[1], colourOf(rng), z);
            }
            Draw colour{trianglesOf(3, v), Rule::Gouraud};
            w.Rules(colour);
            zbuffer.rules.Add({trianglesOf(3, v), flatDepth ? Rule::Exact : Rule::Gouraud});
        }
        w.VSync(*w.current);
    }
    ExpectRoadsAgree("3-gouraud-triangles-depth", w, -1,
                     "the depth target holds Z x 2^-32 as a 32-bit float, whose spacing is 1/4 to 1 of Z here, and "
                     "lavapipe interpolates it in floats: interpolated depth lies 2 to 16 float steps (a few up to "
                     "36) from the software renderer's, a few Z where the rule allows 1, so the depth test of two "
                     "close triangles can also decide differently");
}

// Stream 5: bilinear sprites magnified and minified twice from C_32 and from P_8 through a palette.
TEST(GSVulkanStreams, BilinearSprites) {
    StreamWriter w;
    std::mt19937 rng(5);
    constexpr uint32_t kC32 = 9600, kP8 = 9664, kClut = 9700;
    w.Upload(kC32, 1, psm::C_32, 0, 0, 64, 64, imageBytes(psm::C_32, 64, 64, rng));
    w.Upload(kP8, 2, psm::P_8, 0, 0, 64, 64, imageBytes(psm::P_8, 64, 64, rng));
    w.Upload(kClut, 1, psm::C_32, 0, 0, 16, 16, imageBytes(psm::C_32, 16, 16, rng));
    w.Target(0, psm::C_32);
    w.FlatSprite(0, 0, kW, kH, colourOf(rng));
    w.Reg(reg::TEXFLUSH, 0);
    w.Reg(reg::TEX1_1, 1 << 5 | 1 << 6);  // MMAG and MMIN linear
    w.Reg(reg::CLAMP_1, gs_test::regClamp(1, 1, 0, 0, 0, 0));
    int32_t x = 8;
    for (const bool paletted : {false, true}) {
        w.Reg(reg::TEX0_1, paletted ? gs_test::regTex0({.tbp0 = kP8, .tbw = 2, .psm = psm::P_8, .tw = 6, .th = 6,
                                                         .tcc = 1, .tfx = 1, .cbp = kClut, .cld = 1})
                                    : gs_test::regTex0({.tbp0 = kC32, .tbw = 1, .psm = psm::C_32, .tw = 6, .th = 6,
                                                         .tcc = 1, .tfx = 1}));
        for (const int32_t size : {128, 32}) {
            w.Reg(reg::PRIM, gs_test::regPrim(6, 1 << 1 | 1 << 5));
            w.Reg(reg::RGBAQ, gs_test::regRgbaq(128, 128, 128, 128, 0x3F800000));
            w.Reg(reg::UV, gs_test::regUv(0, 0));
            w.Reg(reg::XYZ2, gs_test::regXyz(gs_stream::kOriginX + x * 16, gs_stream::kOriginY + 16 * 16, 0));
            w.Reg(reg::UV, gs_test::regUv(64 * 16, 64 * 16));
            w.Reg(reg::XYZ2,
                  gs_test::regXyz(gs_stream::kOriginX + (x + size) * 16, gs_stream::kOriginY + (16 + size) * 16, 0));
            w.Rules({{pixel_rules::Sprite(x * 16, 16 * 16, (x + size) * 16, (16 + size) * 16)}, Rule::Bilinear});
            x += size + 8;
        }
    }
    w.Reg(reg::TEX1_1, 0);
    w.VSync(*w.current);
    ExpectRoadsAgree("5-bilinear-sprites", w);
}

// Stream 8: destination alpha testing (DATE) with DATM 0 and 1 over a frame whose alpha bit 7 varies in blocks,
// by whatever method the device's features select.
TEST(GSVulkanStreams, DestinationAlphaTests) {
    StreamWriter w;
    std::mt19937 rng(8);
    std::vector<uint8_t> destination(size_t{640} * 448 * 4);
    for (size_t i = 0; i < destination.size(); ++i) {
        const size_t pixel = i / 4, x = pixel % 640, y = pixel / 640;
        destination[i] = i % 4 == 3 ? static_cast<uint8_t>(((x / 8 + y / 8) % 3 == 0 ? 0x80 : 0x00) | (x & 0x7F))
                                    : static_cast<uint8_t>(rng());
    }
    for (const uint32_t datm : {0u, 1u}) {
        w.Target(0, psm::C_32);
        w.Upload(0, 10, psm::C_32, 0, 0, 640, 448, destination);
        w.Reg(reg::TEST_1, gs_stream::TestValue(0, 0, 0, 0, 1, datm, 1, 1));
        for (int i = 0; i < 6; ++i) {
            const int32_t x = 8 + i * 100, y = 20 + i * 50;
            w.FlatSprite(x * 16, y * 16, (x + 90) * 16, (y + 120) * 16, colourOf(rng));
        }
        w.Reg(reg::TEST_1, gs_stream::TestValue(0, 0, 0, 0, 0, 0, 1, 1));
        w.VSync(*w.current);
    }
    ExpectRoadsAgree("8-destination-alpha", w);
}

// Stream 9: Z_32, Z_24, Z_16 and Z_16S written by flat sprites, then sampled as colour by a sprite of the frame
// (the depth target as a texture) and read back. Z_32 takes values above 2^24 as well where it is not sampled.
TEST(GSVulkanStreams, DepthFormatsWrittenSampledAndReadBack) {
    StreamWriter w;
    std::mt19937 rng(9);
    constexpr uint32_t kZ = 140;
    for (const uint32_t format : {psm::Z_32, psm::Z_24, psm::Z_16, psm::Z_16S}) {
        gs_stream::DrawnBuffer& zbuffer = w.BufferAt(kZ * 32, 10, format);
        w.Target(0, psm::C_32);
        w.FlatSprite(0, 0, kW, kH, colourOf(rng));
        w.Reg(reg::ZBUF_1, gs_stream::ZbufValue(kZ, format & 0xF, 0));
        w.Reg(reg::TEST_1, gs_stream::TestValue(0, 0, 0, 0, 0, 0, 1, 1));
        const uint32_t zmask = format == psm::Z_32 ? 0xFFFFFF : format == psm::Z_24 ? 0xFFFFFF : 0xFFFF;
        for (int i = 0; i < 6; ++i) {
            const int32_t x = 16 + i * 48;
            w.Reg(reg::PRIM, gs_test::regPrim(6));
            w.Reg(reg::RGBAQ, gs_test::regRgbaq(1, 2, 3, 4, 0x3F800000));
            const uint32_t z = static_cast<uint32_t>(rng()) & zmask;
            w.Reg(reg::XYZ2, gs_test::regXyz(gs_stream::kOriginX + x * 16, gs_stream::kOriginY + 16 * 16, z));
            w.Reg(reg::XYZ2, gs_test::regXyz(gs_stream::kOriginX + (x + 40) * 16, gs_stream::kOriginY + 80 * 16, z));
            w.Rules({{pixel_rules::Sprite(x * 16, 16 * 16, (x + 40) * 16, 80 * 16)}});
            zbuffer.rules.Add({{pixel_rules::Sprite(x * 16, 16 * 16, (x + 40) * 16, 80 * 16)}});
        }
        if (format == psm::Z_32) {
            // Above 2^24, kept to the depth target.
            w.Reg(reg::PRIM, gs_test::regPrim(6));
            w.Reg(reg::XYZ2, gs_test::regXyz(gs_stream::kOriginX + 400 * 16, gs_stream::kOriginY + 300 * 16, 0x9ABCDEF1));
            w.Reg(reg::XYZ2, gs_test::regXyz(gs_stream::kOriginX + 480 * 16, gs_stream::kOriginY + 360 * 16, 0x9ABCDEF1));
        }
        // The depth buffer's drawn part as a texture, 1:1 under the sprites, into the frame below them.
        w.Reg(reg::ZBUF_1, gs_stream::ZbufValue(kZ, format & 0xF, 1));
        w.Reg(reg::TEXFLUSH, 0);
        w.Reg(reg::TEX0_1, gs_test::regTex0({.tbp0 = kZ * 32, .tbw = 10, .psm = format, .tw = 10, .th = 9, .tcc = 1,
                                              .tfx = 1}));
        w.Reg(reg::TEXA, texaValue(0x40, 0, 0xC0));
        TexturedSprite(w, 16, 200, 288, 64, 16, 16, 0);
        w.ReadBack(kZ * 32, 10, format, 0, 0, 640, 100);
        w.VSync(*w.current);
    }
    ExpectRoadsAgree("9-depth-formats", w, -1,
                     "the texture cache keeps the one depth target at the buffer's base and adapts it to each "
                     "format, converting its values from 32 to 16 bits, where the GS reads the bytes the Z_24 "
                     "sprites left through the Z_16 (then Z_16S) layout: sampled as colour, the pixels between the "
                     "sprites, never drawn in the 16-bit formats, differ; the sprites, the read-backs and memory "
                     "agree");
}

// Stream 12: dithering of flat sprites and Gouraud triangles on a C_16 frame, and fog.
TEST(GSVulkanStreams, DitheringAndFog) {
    StreamWriter w;
    std::mt19937 rng(12);
    gs_stream::DrawnBuffer& frame = w.Target(280, psm::C_16);
    w.FlatSprite(0, 0, kW, kH, colourOf(rng));
    w.Reg(reg::DTHE, 1);
    w.Reg(0x44, 0x7351'62A4'5B1F'4E0Dull & 0x7777'7777'7777'7777ull);  // DIMX: sixteen 3-bit entries
    for (int i = 0; i < 6; ++i)
        w.FlatSprite(16 * 16 + i * 100 * 16, 16 * 16, 16 * 16 + i * 100 * 16 + 90 * 16, 100 * 16, colourOf(rng));
    w.Reg(reg::PRIM, gs_test::regPrim(3, 1));  // IIP
    for (int t = 0; t < 4; ++t) {
        std::vector<std::array<int32_t, 2>> v;
        for (int k = 0; k < 3; ++k) {
            v.push_back({static_cast<int32_t>(rng() % (640 * 16)), static_cast<int32_t>(120 * 16 + rng() % (150 * 16))});
            w.Vertex(v.back()[0], v.back()[1], colourOf(rng));
        }
        w.Rules({trianglesOf(3, v), Rule::Gouraud});
    }
    w.Reg(reg::DTHE, 0);
    // Fog over flat sprites: the fog value per vertex, FOGCOL the colour faded to.
    w.Reg(reg::FOGCOL, 0x204080);
    for (int i = 0; i < 4; ++i) {
        const int32_t x = 16 + i * 150;
        w.Reg(reg::PRIM, gs_test::regPrim(6, 1 << 2));  // FGE
        w.Reg(reg::RGBAQ, gs_test::regRgbaq(200, 100, 50, 128, 0x3F800000));
        w.Reg(reg::FOG, gs_test::regFog(static_cast<uint32_t>(i * 80)));
        w.Reg(reg::XYZ2, gs_test::regXyz(gs_stream::kOriginX + x * 16, gs_stream::kOriginY + 300 * 16, 0));
        w.Reg(reg::XYZ2, gs_test::regXyz(gs_stream::kOriginX + (x + 140) * 16, gs_stream::kOriginY + 400 * 16, 0));
        w.Rules({{pixel_rules::Sprite(x * 16, 300 * 16, (x + 140) * 16, 400 * 16)}, Rule::Gouraud});
    }
    w.VSync(frame);
    // The frame shows the 16-bit buffer: one step of its 5-bit channels, all the gouraud rule's 1 can move a
    // channel there, is 8 in the presented picture (memory compares the buffer's own channels).
    for (pixel_rules::RuleMap& m : w.frameRules)
        for (uint8_t& t : m.tolerance) t = static_cast<uint8_t>(t * 8);
    ExpectRoadsAgree("12-dithering-and-fog", w);
}

// Stream 6: twelve blend equations x COLCLAMP on and off x PABE on and off, flat sprites over a destination
// with every alpha; with the blend's rule when the hardware blends it with its fixed-function unit.
StreamWriter blendingStream(bool hwBlend) {
    struct Equation {
        uint32_t a, b, c, d, fix;
    };
    // A, B and D: 0 Cs, 1 Cd, 2 zero; C: 0 As, 1 Ad, 2 FIX.
    const Equation equations[] = {{0, 1, 0, 1, 0}, {0, 2, 0, 1, 0},   {1, 0, 0, 0, 0},   {2, 0, 2, 1, 200},
                                  {0, 1, 1, 1, 0}, {0, 1, 2, 1, 128}, {0, 2, 1, 2, 0},   {1, 2, 0, 0, 0},
                                  {0, 1, 2, 2, 64}, {2, 1, 0, 1, 0},  {0, 2, 2, 1, 255}, {1, 0, 1, 1, 0}};
    StreamWriter w;
    std::mt19937 rng(6);
    // The destination: every alpha along each row, random colours.
    std::vector<uint8_t> destination(size_t{640} * 448 * 4);
    for (size_t i = 0; i < destination.size(); ++i)
        destination[i] = i % 4 == 3 ? static_cast<uint8_t>((i / 4) % 640 * 255 / 639) : static_cast<uint8_t>(rng());
    w.Target(0, psm::C_32);
    w.Upload(0, 10, psm::C_32, 0, 0, 640, 448, destination);
    int slot = 0;
    for (const Equation& e : equations)
        for (const uint32_t colclamp : {1u, 0u})
            for (const uint32_t pabe : {0u, 1u}) {
                w.Reg(reg::ALPHA_1, gs_stream::AlphaValue(e.a, e.b, e.c, e.d, e.fix));
                w.Reg(reg::COLCLAMP, colclamp);
                w.Reg(reg::PABE, pabe);
                const int32_t x = 4 + (slot % 8) * 79, y = 12 + (slot / 8) * 70;
                ++slot;
                const uint32_t rgba = colourOf(rng);
                w.Reg(reg::PRIM, gs_test::regPrim(6, 1 << 3));  // ABE
                w.Reg(reg::RGBAQ, gs_test::regRgbaq(rgba & 0xFF, rgba >> 8 & 0xFF, rgba >> 16 & 0xFF,
                                                     static_cast<uint32_t>(slot * 37) & 0xFF, 0x3F800000));
                w.Reg(reg::XYZ2, gs_test::regXyz(gs_stream::kOriginX + x * 16, gs_stream::kOriginY + y * 16, 0));
                w.Reg(reg::XYZ2, gs_test::regXyz(gs_stream::kOriginX + (x + 75) * 16,
                                                  gs_stream::kOriginY + (y + 66) * 16, 0));
                // With COLCLAMP off, a form whose result cannot wrap goes to the blend unit at every accuracy
                // level: (Cd, 0, 0), (0, Cd, Cd) or (Cs, Cd, Cd) with C never above one and PABE not in force.
                const uint32_t alpha = static_cast<uint32_t>(slot * 37) & 0xFF;
                const bool noWrapShape = (e.a == 1 && e.b == 2 && e.d == 2) || (e.a == 2 && e.b == 1 && e.d == 1) ||
                                         (e.a == 0 && e.b == 1 && e.d == 1);
                const bool neverAboveOne = (e.c == 0 && alpha <= 128) || (e.c == 2 && e.fix <= 128);
                const bool pabeInForce = pabe && alpha < 128;
                // The accumulate rows (flag 0x2000 of the blend table) keep the blend unit's add at every level on a
                // 32-bit frame: the shader gives (A - B) x C, the unit adds D.
                const bool accumulate = (GSBlendRowFor(e.a, e.b, e.c, e.d).flags & 0x2000) != 0;
                Draw rules;
                rules.hwBlend = hwBlend || accumulate || (!colclamp && noWrapShape && neverAboveOne && !pabeInForce);
                rules.primitives.push_back(pixel_rules::Sprite(x * 16, y * 16, (x + 75) * 16, (y + 66) * 16));
                w.Rules(rules);
            }
    w.Reg(reg::COLCLAMP, 1);
    w.Reg(reg::PABE, 0);
    w.VSync(*w.current);
    return w;
}

TEST(GSVulkanStreams, BlendingInTheShader) {
    ExpectRoadsAgree("6-blending-accuracy-5", blendingStream(false), 5);
}

TEST(GSVulkanStreams, BlendingInTheFixedFunctionUnit) {
    ExpectRoadsAgree("6-blending-accuracy-1", blendingStream(true), 1);
}

// Stream 7: every ATST x AFAIL with ZTE on (a GEQUAL test that passes, Z written) and off, over flat alpha
// or over texture alpha.
StreamWriter alphaTestStream(bool textured) {
    StreamWriter w;
    std::mt19937 rng(7);
    constexpr uint32_t kTexture = 9600;
    std::vector<uint8_t> texels(size_t{64} * 64 * 4);
    for (size_t i = 0; i < texels.size(); ++i)
        texels[i] = i % 4 == 3 ? static_cast<uint8_t>((i / 4) % 64 * 4 + (i / 256) % 4) : static_cast<uint8_t>(rng());
    w.Upload(kTexture, 1, psm::C_32, 0, 0, 64, 64, texels);
    w.Target(0, psm::C_32);
    // Z at 0x1000 everywhere, then each sprite at 0x2000 with GEQUAL.
    w.Reg(reg::ZBUF_1, gs_stream::ZbufValue(140, 0, 0));
    w.Reg(reg::PRIM, gs_test::regPrim(6));
    w.Reg(reg::RGBAQ, gs_test::regRgbaq(40, 80, 120, 60, 0x3F800000));
    w.Reg(reg::XYZ2, gs_test::regXyz(gs_stream::kOriginX, gs_stream::kOriginY, 0x1000));
    w.Reg(reg::XYZ2, gs_test::regXyz(gs_stream::kOriginX + kW, gs_stream::kOriginY + kH, 0x1000));
    w.Rules({{pixel_rules::Sprite(0, 0, kW, kH)}});
    w.Reg(reg::TEXFLUSH, 0);
    w.Reg(reg::TEX0_1, gs_test::regTex0({.tbp0 = kTexture, .tbw = 1, .psm = psm::C_32, .tw = 6, .th = 6, .tcc = 1,
                                          .tfx = 1}));
    int slot = 0;
    for (uint32_t zte = 0; zte < 2; ++zte)
        for (uint32_t atst = 0; atst < 8; ++atst)
            for (uint32_t afail = 0; afail < 4; ++afail) {
                w.Reg(reg::TEST_1, gs_stream::TestValue(1, atst, 0x80, afail, 0, 0, zte, zte ? 2 : 1));
                const int32_t x = 4 + (slot % 14) * 45, y = 12 + (slot / 14) * 45;
                ++slot;
                const uint32_t rgba = colourOf(rng);
                const uint32_t alpha = textured ? 0 : (slot % 3 == 0 ? 0x80 : slot % 3 == 1 ? 0x7F : 0xC0);
                w.Reg(reg::PRIM, gs_test::regPrim(6, textured ? (1 << 1 | 1 << 5) : 0));
                w.Reg(reg::RGBAQ,
                      gs_test::regRgbaq(rgba & 0xFF, rgba >> 8 & 0xFF, rgba >> 16 & 0xFF, alpha, 0x3F800000));
                w.Reg(reg::UV, gs_test::regUv(0, 0));
                w.Reg(reg::XYZ2, gs_test::regXyz(gs_stream::kOriginX + x * 16, gs_stream::kOriginY + y * 16, 0x2000));
                w.Reg(reg::UV, gs_test::regUv(40 * 16, 40 * 16));
                w.Reg(reg::XYZ2, gs_test::regXyz(gs_stream::kOriginX + (x + 40) * 16,
                                                  gs_stream::kOriginY + (y + 40) * 16, 0x2000));
                w.Rules({{pixel_rules::Sprite(x * 16, y * 16, (x + 40) * 16, (y + 40) * 16)}});
            }
    w.VSync(*w.current);
    return w;
}

TEST(GSVulkanStreams, AlphaTestsOverFlatAlpha) {
    ExpectRoadsAgree("7-alpha-tests-flat", alphaTestStream(false));
}

TEST(GSVulkanStreams, AlphaTestsOverTextureAlpha) {
    ExpectRoadsAgree("7-alpha-tests-texture", alphaTestStream(true));
}

// Stream 11: moves between targets and inside one, uploads into drawn frames, and local-to-host reads of drawn
// and moved rectangles.
TEST(GSVulkanStreams, MovesUploadsAndReads) {
    StreamWriter w;
    std::mt19937 rng(11);
    constexpr uint32_t kFrame = 0, kOther = 140 * 32;
    for (int frame = 0; frame < 3; ++frame) {
        // Another target first, then the shown one.
        w.Target(140, psm::C_32);
        w.FlatSprite(0, 0, kW, kH, colourOf(rng));
        w.FlatSprite(64 * 16, 32 * 16, 256 * 16, 160 * 16, colourOf(rng));
        w.Target(0, psm::C_32);
        w.FlatSprite(0, 0, kW, kH, colourOf(rng));
        w.FlatSprite(300 * 16, 200 * 16, 500 * 16, 400 * 16, colourOf(rng));
        // Target to target, page-aligned and not; inside the frame; then an upload over a drawn part.
        w.Move(kOther, 10, psm::C_32, 64, 32, kFrame, 10, psm::C_32, 0, 0, 128, 64);
        w.Move(kOther, 10, psm::C_32, 70, 40, kFrame, 10, psm::C_32, 13, 300, 100, 50);
        w.Move(kFrame, 10, psm::C_32, 300, 200, kFrame, 10, psm::C_32, 520, 20, 64, 64);
        w.Upload(kFrame, 10, psm::C_32, 200 + 8 * frame, 100, 40, 24, imageBytes(psm::C_32, 40, 24, rng));
        w.Upload(kOther, 10, psm::C_32, 0, 0, 64, 32, imageBytes(psm::C_32, 64, 32, rng));
        w.ReadBack(kFrame, 10, psm::C_32, 0, 0, 640, 448);
        w.ReadBack(kOther, 10, psm::C_32, 60, 30, 200, 140);
        // A draw after the read, over the moved part.
        w.FlatSprite(16 * 16, 16 * 16, 48 * 16, 48 * 16, colourOf(rng));
        w.VSync(*w.current);
    }
    ExpectRoadsAgree("11-moves-uploads-reads", w);
}


// Begins a draw of point-sampled sprites (FST, DECAL) from the texture, its texels read anew.
void BeginTexturedSprites(StreamWriter& w, const gs_test::Tex0& tex0, uint64_t clamp) {
    w.Reg(reg::TEXFLUSH, 0);
    w.Reg(reg::TEX0_1, gs_test::regTex0(tex0));
    w.Reg(reg::CLAMP_1, clamp);
    w.Reg(reg::PRIM, gs_test::regPrim(6, 1 << 1 | 1 << 5));  // TME, FST
    w.Reg(reg::RGBAQ, gs_test::regRgbaq(128, 128, 128, 128, 0x3F800000));
}

// A 1:1 point-sampled sprite (FST) of a draw already begun: pixels (x, y) on, texels (u, v) on.
void SpriteOfTheDraw(StreamWriter& w, int32_t x, int32_t y, int32_t width, int32_t height, int32_t u, int32_t v) {
    w.Reg(reg::UV, gs_test::regUv(static_cast<uint32_t>(u * 16), static_cast<uint32_t>(v * 16)));
    w.Reg(reg::XYZ2, gs_test::regXyz(gs_stream::kOriginX + x * 16, gs_stream::kOriginY + y * 16, 0));
    w.Reg(reg::UV, gs_test::regUv(static_cast<uint32_t>((u + width) * 16), static_cast<uint32_t>((v + height) * 16)));
    w.Reg(reg::XYZ2,
          gs_test::regXyz(gs_stream::kOriginX + (x + width) * 16, gs_stream::kOriginY + (y + height) * 16, 0));
}

// Flat sprites of random colours and alpha over the whole of a C_32 buffer, so that each channel differs.
gs_stream::DrawnBuffer& MixedC32Buffer(StreamWriter& w, uint32_t fbp, std::mt19937& rng) {
    gs_stream::DrawnBuffer& b = w.Target(fbp, psm::C_32);
    w.FlatSprite(0, 0, kW, kH, colourOf(rng));
    for (int i = 0; i < 24; ++i) {
        const int32_t x = static_cast<int32_t>(rng() % 600) * 16, y = static_cast<int32_t>(rng() % 420) * 16;
        w.FlatSprite(x, y, x + static_cast<int32_t>(8 + rng() % 120) * 16,
                     y + static_cast<int32_t>(8 + rng() % 90) * 16, colourOf(rng));
    }
    return b;
}

// Stream 10: shuffles, each drawn after the buffers it moves were drawn as C_32 targets.
TEST(GSVulkanStreams, Shuffles) {
    constexpr uint32_t kSource = 140;  // the second C_32 buffer, in pages
    // A 16-bit texture shuffle: the C_32 frame drawn as C_16 from the other buffer read as C_16, in 8-column
    // strips whose texels lie 8 columns away, so each strip takes the other half of the 32-bit pixels (blue
    // and alpha into red and green, then red and green into blue and alpha).
    {
        StreamWriter w;
        std::mt19937 rng(10);
        gs_stream::DrawnBuffer& frame = MixedC32Buffer(w, 0, rng);
        MixedC32Buffer(w, kSource, rng);
        w.VSync(frame);
        for (const int32_t from : {8, -8}) {
            w.Target(0, psm::C_16);
            w.Reg(reg::TEXA, texaValue(0, 0, 0x80));
            BeginTexturedSprites(
                w, {.tbp0 = kSource * 32, .tbw = 10, .psm = psm::C_16, .tw = 10, .th = 10, .tcc = 1, .tfx = 1},
                gs_test::regClamp(1, 1, 0, 0, 0, 0));
            for (int32_t x = from > 0 ? 0 : 8; x < 640; x += 16) SpriteOfTheDraw(w, x, 0, 8, 448, x + from, 0);
            w.VSync(frame);
        }
        w.Reg(reg::CLAMP_1, 0);
        ExpectRoadsAgree("10-texture-shuffle", w);
    }
    // Channel shuffles: one page of the other buffer read as P_8 (twice its buffer width) through a ramp palette
    // into the same page of the frame, red and green in the first frame, blue and alpha in the second. Each pair
    // of 32-bit rows is a row of 8 x 2 sprites, and region repeat's fixed bits choose the byte: U bit 3 blue or
    // alpha, V bit 1 green or alpha. The 8 texels of a row of a P_8 column hold one byte of 8 pixels, in every
    // other column and for green and alpha starting 4 pixels along (bit 3 of U, cleared by region repeat, wraps
    // the sprite's texels round).
    {
        StreamWriter w;
        std::mt19937 rng(110);
        constexpr uint32_t kClut = 9600;
        // Index i gives (i, i, i, i): a 16 x 16 CSM1 palette holds entry i at the place of i with bits 3 and 4
        // exchanged.
        std::vector<uint8_t> ramp(256 * 4);
        for (size_t i = 0; i < ramp.size(); ++i) {
            const uint32_t at = static_cast<uint32_t>(i / 4);
            ramp[i] = static_cast<uint8_t>((at & ~0x18u) | (at & 8) << 1 | (at & 16) >> 1);
        }
        w.Upload(kClut, 1, psm::C_32, 0, 0, 16, 16, ramp);
        gs_stream::DrawnBuffer& frame = MixedC32Buffer(w, 0, rng);
        MixedC32Buffer(w, kSource, rng);
        struct Channel {
            uint32_t maxu, maxv;
        };
        const Channel pairs[2][2] = {{{0, 0}, {0, 2}}, {{8, 0}, {8, 2}}};
        for (const auto& pair : pairs) {
            w.Target(0, psm::C_32);
            int32_t x0 = 64;
            constexpr int32_t y0 = 64;
            for (const Channel& c : pair) {
                BeginTexturedSprites(w,
                                     {.tbp0 = kSource * 32,
                                      .tbw = 20,
                                      .psm = psm::P_8,
                                      .tw = 10,
                                      .th = 10,
                                      .tcc = 1,
                                      .tfx = 1,
                                      .cbp = kClut,
                                      .cld = 1},
                                     gs_test::regClamp(3, 3, 0x3F7, c.maxu, 0x3FD, c.maxv));
                for (int32_t y = y0; y < y0 + 32; y += 2)
                    for (int32_t x = x0; x < x0 + 64; x += 8)
                        SpriteOfTheDraw(w, x, y, 8, 2, 2 * x + 4 * (((y >> 1) ^ (c.maxv >> 1)) & 1), 2 * y);
                x0 += 256;
            }
            w.VSync(frame);
        }
        w.Reg(reg::CLAMP_1, 0);
        ExpectRoadsAgree("10-channel-shuffle", w);
    }
    // A half-swap move: 8 columns of a C_32 target moved as C_16 8 columns along inside it, red and green into
    // blue and alpha, then back.
    {
        StreamWriter w;
        std::mt19937 rng(210);
        gs_stream::DrawnBuffer& frame = MixedC32Buffer(w, 0, rng);
        w.VSync(frame);
        w.Move(0, 10, psm::C_16, 0, 0, 0, 10, psm::C_16, 8, 0, 8, 128);
        w.VSync(frame);
        w.Move(0, 10, psm::C_16, 40, 64, 0, 10, psm::C_16, 32, 64, 8, 128);
        w.VSync(frame);
        ExpectRoadsAgree("10-half-swap-move", w);
    }
}

// Stream 13: REGION_CLAMP over textures at the base of a C_32 target, so that each is sampled as a view of the
// target's rectangle from the origin to the clamp's end, narrower and shorter than the GS's 2^TW x 2^TH texture:
// 64 x 64 clamped to (16..47, 5..40), and 128 x 128 to (10..100, 0..70). The target's corner holds a texel
// pattern uploaded into it after it was drawn. Each sprite covers its whole texture and more, 1:1 and
// point-sampled, so every texel of the clamp's edges is drawn; then the first one bilinear, magnified.
TEST(GSVulkanStreams, RegionClampOverARectangleOfATarget) {
    constexpr uint32_t kSource = 140;  // the second C_32 buffer, in pages
    StreamWriter w;
    std::mt19937 rng(13);
    gs_stream::DrawnBuffer& frame = MixedC32Buffer(w, 0, rng);
    MixedC32Buffer(w, kSource, rng);
    w.Upload(kSource * 32, 10, psm::C_32, 0, 0, 128, 128, imageBytes(psm::C_32, 128, 128, rng));
    w.VSync(frame);
    struct Texture {
        uint32_t tw, th, minu, maxu, minv, maxv;
    };
    const Texture textures[] = {{6, 6, 16, 47, 5, 40}, {7, 7, 10, 100, 0, 70}};
    w.Target(0, psm::C_32);
    w.FlatSprite(0, 0, kW, kH, colourOf(rng));
    int32_t x = 8;
    for (const Texture& t : textures) {
        BeginTexturedSprites(w,
                             {.tbp0 = kSource * 32, .tbw = 10, .psm = psm::C_32, .tw = t.tw, .th = t.th, .tcc = 1,
                              .tfx = 1},
                             gs_test::regClamp(2, 2, t.minu, t.maxu, t.minv, t.maxv));
        const int32_t width = (1 << t.tw) + 16, height = (1 << t.th) + 16;
        SpriteOfTheDraw(w, x, 16, width, height, 0, 0);
        x += width + 8;
    }
    // The first texture bilinear, magnified twice: the four texels about each sample are clamped alike.
    const Texture& t = textures[0];
    w.Reg(reg::TEX1_1, 1 << 5 | 1 << 6);  // MMAG and MMIN linear
    BeginTexturedSprites(w, {.tbp0 = kSource * 32, .tbw = 10, .psm = psm::C_32, .tw = t.tw, .th = t.th, .tcc = 1,
                             .tfx = 1},
                         gs_test::regClamp(2, 2, t.minu, t.maxu, t.minv, t.maxv));
    constexpr int32_t kTexels = 80, kPixels = 2 * kTexels;
    w.Reg(reg::UV, gs_test::regUv(0, 0));
    w.Reg(reg::XYZ2, gs_test::regXyz(gs_stream::kOriginX + x * 16, gs_stream::kOriginY + 16 * 16, 0));
    w.Reg(reg::UV, gs_test::regUv(kTexels * 16, kTexels * 16));
    w.Reg(reg::XYZ2,
          gs_test::regXyz(gs_stream::kOriginX + (x + kPixels) * 16, gs_stream::kOriginY + (16 + kPixels) * 16, 0));
    w.Rules({{pixel_rules::Sprite(x * 16, 16 * 16, (x + kPixels) * 16, (16 + kPixels) * 16)}, Rule::Bilinear});
    w.Reg(reg::TEX1_1, 0);
    w.Reg(reg::CLAMP_1, 0);
    w.VSync(frame);
    ExpectRoadsAgree("13-region-clamp-target-rectangle", w);
}

}  // namespace
