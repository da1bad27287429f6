// The hardware draw against the software renderer: the same GS draws go through GSRendererSW, whose frame in
// local memory is the reference, and, translated by HWPacketFromGS, through ExecuteHWDraw on lavapipe. Frames
// are 64 x 64; the pixels compared are each case's interior (primitive edges follow the two rasterizers' own
// rules); the bytes must be equal.

#include <gmock/gmock.h>

#include <fmt/format.h>

#include <functional>
#include <random>

#include "moltra/GS/Renderers/SW/GSRendererSW.h"
#include "moltra/GS/Renderers/SW/GSVertexConverterTable.h"
#include "tests/moltra/GS/Renderers/SW/GSRendererSWTestSupport.h"
#include "tests/moltra/GS/Renderers/Vulkan/VKTestSupport.h"
#include "tests/support/HWPacketFromGS/HWPacketFromGS.h"

namespace {

using gs_hw_test::GSDraw;
using gs_hw_test::PaletteIn;
using isa_native::GSRendererSW;

constexpr int32_t kSize = 64;
constexpr uint32_t kTextureBlock = 1024;  // TBP0 of the textures
constexpr uint32_t kClutBlock = 2000;     // CBP of the palettes

// PRIM attributes.
constexpr uint32_t kIip = 1, kTme = 2, kFge = 4, kAbe = 8, kFst = 32;

GSVertexGuest vertex(int x, int y, uint32_t rgba, int u = 0, int v = 0, uint32_t z = 0, uint32_t fog = 0) {
    GSVertexGuest out{};
    out.XYZ.X = static_cast<uint16_t>(x * 16);
    out.XYZ.Y = static_cast<uint16_t>(y * 16);
    out.XYZ.Z = z;
    out.RGBAQ.R = rgba & 0xFF;
    out.RGBAQ.G = (rgba >> 8) & 0xFF;
    out.RGBAQ.B = (rgba >> 16) & 0xFF;
    out.RGBAQ.A = rgba >> 24;
    out.RGBAQ.Q = 1.0f;
    out.UV.U = static_cast<uint16_t>(u);
    out.UV.V = static_cast<uint16_t>(v);
    out.FOG = fog;
    return out;
}

uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    return r | g << 8 | b << 16 | a << 24;
}

// A sprite with UV in 12.4 units from (u0, v0) to (u1, v1).
GSDraw sprite(int x0, int y0, int x1, int y1, uint32_t color, uint32_t attributes = 0, int u0 = 0, int v0 = 0,
              int u1 = 0, int v1 = 0) {
    GSDraw d;
    d.prim = gs_test::regPrim(6, attributes);
    d.vertices = {vertex(x0, y0, color, u0, v0), vertex(x1, y1, color, u1, v1)};
    return d;
}

uint64_t tex0(uint32_t psm, uint32_t tw, uint32_t th, uint32_t tfx, uint32_t tcc, uint32_t cld = 0) {
    gs_test::Tex0 t;
    t.tbp0 = kTextureBlock;
    t.tbw = 1;
    t.psm = psm;
    t.tw = tw;
    t.th = th;
    t.tcc = tcc;
    t.tfx = tfx;
    t.cbp = kClutBlock;
    t.cld = cld;
    return gs_test::regTex0(t);
}

// One comparison: the texture and palette written to local memory first, then the draws in order; the frame's
// pixels compared where `interior` holds.
struct Scene {
    explicit Scene(std::string n, uint32_t psmCode = psm::C_32, int size = 0, std::vector<uint8_t> bytes = {},
                   std::vector<uint32_t> clut = {})
        : name(std::move(n)), texturePsm(psmCode), textureSize(size), textureBytes(std::move(bytes)),
          palette(std::move(clut)) {}

    std::string name;
    uint32_t texturePsm = psm::C_32;
    int textureSize = 0;  // square, 0 for none
    std::vector<uint8_t> textureBytes;
    std::vector<uint32_t> palette;  // entries in index order
    std::vector<GSDraw> draws;
    std::function<bool(int, int)> interior;
    PaletteIn paletteIn = PaletteIn::Shader;
    uint32_t framePsm = psm::C_32;
    // Each channel may differ by this much where the two interpolate or filter by their own arithmetic.
    int tolerance = 0;
};

bool near(uint32_t a, uint32_t b, int tolerance) {
    for (int c = 0; c < 4; ++c)
        if (std::abs(static_cast<int>((a >> (8 * c)) & 0xFF) - static_cast<int>((b >> (8 * c)) & 0xFF)) > tolerance)
            return false;
    return true;
}

std::function<bool(int, int)> inside(int x0, int y0, int x1, int y1) {
    return [=](int x, int y) { return x >= x0 && x < x1 && y >= y0 && y < y1; };
}

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> out(n);
    for (uint8_t& b : out) b = static_cast<uint8_t>(random());
    return out;
}

std::vector<uint32_t> randomPalette(uint32_t entries, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint32_t> out(entries);
    for (uint32_t& c : out) c = random();
    return out;
}

// A 16-bit frame pixel as the 32-bit words the device's 16-bit emulation holds: 5-bit channels at the top of
// their bytes, the alpha bit as 128.
uint32_t expand16(uint32_t v) {
    return ((v & 0x1F) << 3) | (((v >> 5) & 0x1F) << 11) | (((v >> 10) & 0x1F) << 19) | ((v & 0x8000) ? 0x80u << 24 : 0);
}

class VKSoftwareFramesTest : public vk_test::VKTest {
protected:
    void TearDown() override {
        textures.clear();
        VKTest::TearDown();
    }

    GSTextureVK* Texture(uint8_t usage, int32_t w, int32_t h, uint8_t format = gs_texture_format::kColor) {
        textures.emplace_back(static_cast<GSTextureVK*>(device->AllocateTexture(usage, w, h, 1, format)));
        return textures.back().get();
    }

    static void Send(GSState& gs, const std::vector<std::pair<uint8_t, uint64_t>>& writes) {
        gs_test::GifPacket p;
        p.tag({static_cast<uint32_t>(writes.size()), true, false, 0, gs_test::kPacked, 1, {0xE}});
        for (const auto& [reg, value] : writes) p.ad(reg, value);
        gs.ProcessGifPacket<2>(p.data(), p.qwords());
    }

    // The software renderer's frame: 32-bit words, 16-bit frames widened as the device holds them.
    std::vector<uint32_t> SoftwareFrame(const Scene& scene) {
        FillSwVertexConverterTable();
        sw.reset();  // one software renderer at a time: they share the wrapped local memory
        sw = std::make_unique<GSRendererSW>(0);
        if (scene.textureSize)
            gs_sw_test::upload(*sw, kTextureBlock, scene.texturePsm, scene.textureSize, scene.textureSize,
                               scene.textureBytes);
        if (!scene.palette.empty()) {
            // The table as it lies in memory: 16 x 16 with index bits 3 and 4 swapped, or 8 x 2.
            const bool big = scene.palette.size() == 256;
            std::vector<uint8_t> bytes(scene.palette.size() * 4);
            for (uint32_t p = 0; p < scene.palette.size(); ++p) {
                const uint32_t i = big ? (p & ~0x18u) | ((p & 0x08u) << 1) | ((p & 0x10u) >> 1) : p;
                std::memcpy(&bytes[4 * p], &scene.palette[i], 4);
            }
            gs_sw_test::upload(*sw, kClutBlock, psm::C_32, big ? 16 : 8, big ? 16 : 2, bytes);
        }
        for (const GSDraw& d : scene.draws) {
            GSDraw framed = d;
            framed.frame = (d.frame & ~(uint64_t{0x3F} << 24)) | uint64_t{scene.framePsm} << 24;
            Send(*sw, framed.Writes());
            sw->FlushDraws(GSFlushReason::Unknown);
            sw->Sync();
        }
        std::vector<uint32_t> frame(kSize * kSize);
        for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize; ++x) {
                const uint32_t v = GSPixelFormatTable[scene.framePsm].readPixel(sw->localMemory, x, y, 0, 1);
                frame[y * kSize + x] = scene.framePsm == psm::C_16 ? expand16(v) : v;
            }
        return frame;
    }

    // The same draws through the device, translated from the software renderer's local memory.
    std::vector<uint32_t> DeviceFrame(const Scene& scene) {
        GSTextureVK* target = Texture(gs_texture_usage::kRenderTarget | gs_texture_usage::kFeedback, kSize, kSize);
        device->DeferColorClear(target, 0);
        GSTextureVK* depth = nullptr;
        for (const GSDraw& d : scene.draws) {
            GSDraw framed = d;
            framed.frame = (d.frame & ~(uint64_t{0x3F} << 24)) | uint64_t{scene.framePsm} << 24;
            gs_hw_test::HWPacketFromGS hw =
                gs_hw_test::TranslateGSDraw(framed, sw->localMemory, kSize, kSize, scene.paletteIn);
            hw.packet.render_target = target;
            if (hw.depth) {
                if (!depth) {
                    depth = Texture(gs_texture_usage::kDepthStencil, kSize, kSize, gs_texture_format::kDepthStencil);
                    device->DeferDepthClear(depth, 0.0f);
                }
                hw.packet.depth_buffer = depth;
            }
            if (!hw.texture.empty()) {
                GSTextureVK* t = Texture(gs_texture_usage::kSampled, hw.texture.width, hw.texture.height);
                EXPECT_TRUE(t->UploadRect({0, 0, hw.texture.width, hw.texture.height}, hw.texture.texels.data(),
                                          static_cast<uint32_t>(hw.texture.width * 4), 0));
                hw.packet.source_texture = t;
            }
            if (!hw.palette.empty()) {
                GSTextureVK* t = Texture(gs_texture_usage::kSampled, hw.palette.width, 1);
                EXPECT_TRUE(t->UploadRect({0, 0, hw.palette.width, 1}, hw.palette.texels.data(),
                                          static_cast<uint32_t>(hw.palette.width * 4), 0));
                hw.packet.palette_texture = t;
            }
            device->ExecuteHWDraw(hw.packet);
        }
        const std::vector<uint8_t> bytes = vk_test::ReadBack(*device, *target, {0, 0, kSize, kSize});
        std::vector<uint32_t> words(bytes.size() / 4);
        std::memcpy(words.data(), bytes.data(), words.size() * 4);
        return words;
    }

    void Compare(const Scene& scene) {
        SCOPED_TRACE(scene.name);
        const std::vector<uint32_t> reference = SoftwareFrame(scene);
        const std::vector<uint32_t> frame = DeviceFrame(scene);
        int compared = 0, differing = 0;
        std::string first;
        for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize; ++x) {
                if (!scene.interior(x, y)) continue;
                ++compared;
                if (near(reference[y * kSize + x], frame[y * kSize + x], scene.tolerance)) continue;
                if (differing++ < 4)
                    first += fmt::format(" ({},{}) sw {:08x} vk {:08x}", x, y, reference[y * kSize + x],
                                         frame[y * kSize + x]);
            }
        EXPECT_EQ(differing, 0) << differing << " of " << compared << " pixels differ:" << first;
        EXPECT_GT(compared, 0);
    }

    std::unique_ptr<GSRendererSW> sw;
    std::vector<std::unique_ptr<GSTextureVK>> textures;
};

// A textured sprite over the whole frame at one texel per pixel of an 8 x 8 texture (repeated).
GSDraw texturedSprite(uint64_t tex, uint32_t color, uint32_t extra = 0) {
    GSDraw d = sprite(0, 0, kSize, kSize, color, kTme | kFst | extra, 0, 0, kSize * 16, kSize * 16);
    d.tex0 = tex;
    return d;
}

TEST_F(VKSoftwareFramesTest, TextureFunctionsAndTextureFormats) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    const auto everywhere = inside(0, 0, kSize, kSize);
    std::vector<Scene> scenes;
    // TFX 0-3 x TCC over a 32-bit texture, and the decal with colour 128 that MODULATE becomes.
    for (uint32_t tfx = 0; tfx < 4; ++tfx)
        for (uint32_t tcc = 0; tcc < 2; ++tcc) {
            Scene s{fmt::format("tfx {} tcc {}", tfx, tcc), psm::C_32, 8, randomBytes(8 * 8 * 4, tfx * 2 + tcc)};
            s.draws = {texturedSprite(tex0(psm::C_32, 3, 3, tfx, tcc), rgba(90, 128, 250, 70))};
            s.interior = everywhere;
            scenes.push_back(s);
        }
    {
        Scene s{"modulate by 128", psm::C_32, 8, randomBytes(8 * 8 * 4, 9)};
        s.draws = {texturedSprite(tex0(psm::C_32, 3, 3, 0, 1), rgba(128, 128, 128, 128))};
        s.interior = everywhere;
        scenes.push_back(s);
    }
    // 24- and 16-bit textures with TA0, TA1 and AEM.
    for (const uint32_t aem : {0u, 1u}) {
        const uint64_t texa = 0x33 | uint64_t{aem} << 15 | uint64_t{0xC4} << 32;
        std::vector<uint8_t> bytes24 = randomBytes(8 * 8 * 3, 10);
        std::fill_n(bytes24.begin(), 6, 0);  // two black texels
        Scene s24{fmt::format("24-bit aem {}", aem), psm::C_24, 8, bytes24};
        s24.draws = {texturedSprite(tex0(psm::C_24, 3, 3, 1, 1), 0)};
        s24.draws[0].texa = texa;
        s24.interior = everywhere;
        scenes.push_back(s24);
        std::vector<uint8_t> bytes16 = randomBytes(8 * 8 * 2, 11);
        for (int i = 0; i < 4; ++i) bytes16[i] = 0;  // black with the alpha bit clear
        bytes16[4] = 0, bytes16[5] = 0x80;            // black with it set
        Scene s16{fmt::format("16-bit aem {}", aem), psm::C_16, 8, bytes16};
        s16.draws = {texturedSprite(tex0(psm::C_16, 3, 3, 1, 1), 0)};
        s16.draws[0].texa = texa;
        s16.interior = everywhere;
        scenes.push_back(s16);
    }
    // 8-bit indices with a 256-colour palette, looked up on the CPU and in the shader; 8-bit indices in the
    // alpha byte of 32-bit words; 4-bit indices in its low and high nibbles.
    for (const PaletteIn where : {PaletteIn::Cpu, PaletteIn::Shader}) {
        Scene s{where == PaletteIn::Cpu ? "PSMT8, palette on the CPU" : "PSMT8, palette in the shader", psm::P_8, 16,
                randomBytes(16 * 16, 12), randomPalette(256, 13)};
        s.draws = {texturedSprite(tex0(psm::P_8, 4, 4, 1, 1, 1), 0)};
        s.interior = everywhere;
        s.paletteIn = where;
        scenes.push_back(s);
    }
    for (const auto& [name, code, entries] : {std::tuple{"PSMT8H", psm::P_8H, 256u}, {"PSMT4HL", psm::P_4HL, 16u},
                                              {"PSMT4HH", psm::P_4HH, 16u}}) {
        // The indices go in as a 32-bit image: the format's own transfer writes only its index bits.
        Scene s{name, psm::C_32, 8, randomBytes(8 * 8 * 4, 14), randomPalette(entries, 15)};
        s.draws = {texturedSprite(tex0(code, 3, 3, 1, 1, 1), 0)};
        s.interior = everywhere;
        scenes.push_back(s);
    }
    for (const Scene& s : scenes) Compare(s);
}

// Point and bilinear sampling of an 8 x 8 texture under each wrap mode on both axes, over coordinates that pass
// its end: point at one texel a pixel from texel 2, bilinear at half a texel a pixel from 2.25 (fractions
// clear of the filter's steps). Region clamp [2, 5]; region repeat (u & 3) | 4.
TEST_F(VKSoftwareFramesTest, SamplingUnderEachWrapMode) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    const std::vector<uint8_t> texels = randomBytes(8 * 8 * 4, 20);
    for (const uint32_t linear : {0u, 1u})
        for (uint32_t wm = 0; wm < 4; ++wm) {
            Scene s{fmt::format("{} wrap mode {}", linear ? "bilinear" : "point", wm), psm::C_32, 8, texels};
            const int step = linear ? 8 : 16, start = linear ? 36 : 32;  // 12.4 units
            GSDraw d = sprite(0, 0, 48, 48, 0, kTme | kFst, start, start, start + 48 * step, start + 48 * step);
            d.tex0 = tex0(psm::C_32, 3, 3, 1, 1);
            d.tex1 = 1 | linear << 5 | linear << 6;  // fixed LOD 0, the filter of magnification
            const uint32_t lo = wm == 3 ? 3 : 2, hi = wm == 3 ? 4 : 5;
            d.clamp = gs_test::regClamp(wm, wm, lo, hi, lo, hi);
            s.draws = {d};
            s.interior = inside(0, 0, 48, 48);
            // The plain modes filter in the sampler, whose weights and rounding are the rasterizer's own.
            s.tolerance = linear && wm < 2 ? 2 : 0;
            Compare(s);
        }
}

// The pixel tests and outputs, on sprites and a Gouraud triangle.
TEST_F(VKSoftwareFramesTest, ShadingTestsAndOutputs) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    std::vector<Scene> scenes;
    {
        Scene s{"Gouraud triangle"};
        GSDraw d;
        d.prim = gs_test::regPrim(3, kIip);
        d.vertices = {vertex(0, 0, rgba(255, 0, 10, 128)), vertex(60, 0, rgba(0, 255, 200, 7)),
                      vertex(0, 60, rgba(30, 60, 255, 255))};
        s.draws = {d};
        s.interior = [](int x, int y) { return x >= 1 && y >= 1 && x + y <= 57; };
        // The software renderer steps its colours in fixed point from the top vertex, the rasterizer
        // interpolates in floats: a channel may land on either side of a whole value.
        s.tolerance = 1;
        scenes.push_back(s);
    }
    {
        // Fog of the second vertex of each sprite: none, some, all.
        Scene s{"fog"};
        for (const auto& [x, f] : {std::pair{0, 0u}, {16, 100u}, {32, 255u}}) {
            GSDraw d = sprite(x, 0, x + 16, 32, rgba(200, 30, 255, 77), kFge);
            for (GSVertexGuest& v : d.vertices) v.FOG = f;
            d.fogcol = 10 | 250 << 8 | 128 << 16;
            s.draws.push_back(d);
        }
        s.interior = inside(0, 0, 48, 32);
        scenes.push_back(s);
    }
    // Each alpha test but NEVER against AREF 100, on alphas 99, 100 and 101; failing pixels discarded.
    for (uint32_t atst = 1; atst < 8; ++atst) {
        Scene s{fmt::format("alpha test {}", atst)};
        for (const auto& [x, a] : {std::pair{0, 99u}, {16, 100u}, {32, 101u}}) {
            GSDraw d = sprite(x, 0, x + 16, 16, rgba(9, 8, 7, a));
            d.test = gs_test::regTest(1, atst, 0) | uint64_t{100} << 4;
            s.draws.push_back(d);
        }
        s.interior = inside(0, 0, 48, 16);
        scenes.push_back(s);
    }
    {
        // A 16-bit frame: the dither matrix of DIMX added before the truncation, FBA's alpha bit. Flat triangles:
        // the software renderer's fill of flat sprites does not dither.
        Scene s{"16-bit frame, dither and FBA"};
        s.framePsm = psm::C_16;
        for (const auto& [x, color] : {std::pair{0, rgba(100, 3, 253, 5)}, {16, rgba(7, 130, 250, 0x90)},
                                       {32, rgba(255, 0, 129, 0)}, {48, rgba(61, 62, 63, 0x7F)}}) {
            GSDraw d;
            d.prim = gs_test::regPrim(3);
            d.vertices = {vertex(x, 0, color), vertex(x + 16, 0, color), vertex(x, 16, color),
                          vertex(x + 16, 0, color), vertex(x, 16, color), vertex(x + 16, 16, color)};
            d.dthe = 1;
            d.dimx = 0x4E2F'71A3'0C5B'6D94ull & 0x7777'7777'7777'7777ull;
            d.fba = 1;
            s.draws.push_back(d);
        }
        s.interior = inside(0, 0, 64, 16);
        scenes.push_back(s);
    }
    // The depth tests GEQUAL and GREATER with writes, over a depth of 0x40000000 on the left half.
    for (const uint32_t ztst : {2u, 3u}) {
        Scene s{fmt::format("depth test {}", ztst)};
        const auto depthSprite = [&](int x0, int x1, uint32_t z, uint32_t test, uint32_t color) {
            GSDraw d = sprite(x0, 0, x1, 16, color);
            for (GSVertexGuest& v : d.vertices) v.XYZ.Z = z;
            d.zbuf = 16;  // Z_32, written
            d.test = uint64_t{1} << 16 | uint64_t{test} << 17;
            return d;
        };
        s.draws = {depthSprite(0, 32, 0x40000000, 1, rgba(1, 0, 0, 0)),
                   depthSprite(0, 64, 0x40000000, ztst, rgba(2, 0, 0, 0)),   // equal on the left
                   depthSprite(0, 64, 0x3F000000, ztst, rgba(3, 0, 0, 0)),   // nearer 0: fails on the left
                   depthSprite(16, 48, 0x50000000, ztst, rgba(4, 0, 0, 0)),  // passes, writes
                   depthSprite(0, 64, 0x48000000, ztst, rgba(5, 0, 0, 0))};  // behind the last write
        s.interior = inside(0, 0, 64, 16);
        scenes.push_back(s);
    }
    for (const uint32_t mask : {2u, 3u}) {
        Scene s{fmt::format("scan mask {}", mask)};
        GSDraw d = sprite(0, 0, 32, 32, rgba(50, 60, 70, 80));
        d.scanmsk = mask;
        s.draws = {d};
        s.interior = inside(0, 0, 32, 32);
        scenes.push_back(s);
    }
    {
        // Blends in the shader over a background: (Cs - Cd) As + Cd; Cs + Cd wrapping without COLCLAMP; PABE.
        struct Blend {
            const char* name;
            uint64_t alpha;
            uint32_t colclamp, pabe;
        };
        for (const Blend& b : {Blend{"(Cs - Cd) As + Cd", gs_sw_test::alpha(0, 1, 0, 1), 1, 0},
                               Blend{"Cs + Cd wrapped", gs_sw_test::alpha(0, 2, 2, 1, 128), 0, 0},
                               Blend{"(Cd - Cs) FIX + Cs with PABE", gs_sw_test::alpha(1, 0, 2, 0, 77), 1, 1}}) {
            Scene s{b.name};
            s.draws = {sprite(0, 0, 64, 32, rgba(200, 150, 100, 0x30))};
            for (const auto& [x, a] : {std::pair{0, 0x40u}, {16, 0x7Fu}, {32, 0x80u}, {48, 0xC0u}}) {
                GSDraw d = sprite(x, 0, x + 16, 32, rgba(100, 210, 30, a), kAbe);
                d.alpha = b.alpha;
                d.colclamp = b.colclamp;
                d.pabe = b.pabe;
                s.draws.push_back(d);
            }
            s.interior = inside(0, 0, 64, 32);
            scenes.push_back(s);
        }
    }
    {
        // A frame mask that keeps the high nibbles of red and green.
        Scene s{"frame mask 0x0000F0F0"};
        s.draws = {sprite(0, 0, 32, 32, rgba(200, 150, 100, 0x30)), sprite(0, 0, 32, 32, rgba(0x12, 0x34, 0x56, 0x78))};
        s.draws[1].frame |= uint64_t{0x0000F0F0} << 32;
        s.interior = inside(0, 0, 32, 32);
        scenes.push_back(s);
    }
    for (const Scene& s : scenes) Compare(s);
}

}  // namespace
