// The hardware renderer's draw end to end: small GS streams through GSState reach DrawPrimitives, and the
// draw record the device receives (kept by the painting device, which here only records) and the texture
// cache's state afterwards are checked against what the GS registers of the stream ask for. Register values
// are assembled with the GS User's Manual's bit positions (GSGifPacketBuilder.h).

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSTextureCache.h"
#include "tests/common/LogCapture.h"
#include "tests/moltra/GS/GSGifPacketBuilder.h"
#include "tests/moltra/GS/Renderers/HW/GSPaintingDevice.h"
#include "tests/support/TempDir.h"

namespace {

using namespace gs_test;
using testing_support::GSPaintingDevice;
using Target = GSTextureCache::Target;

constexpr uint32_t kC32 = 0x00, kC24 = 0x01, kZ32 = 0x30;
constexpr uint64_t kPrimSprite = 6, kPrimTriangle = 3;
constexpr uint64_t kIip = 1, kTme = 2, kFst = 32;  // PRIM attribute bits from bit 3
// ALPHA: (Cs - Cd) x FIX + Cd with FIX 0x40, a blend that keeps part of the frame (the draw is no clear).
constexpr uint64_t kBlendHalf = 0 | 1 << 2 | 2 << 4 | 1 << 6 | uint64_t{0x40} << 32;

GifPacket Writes(std::initializer_list<std::pair<uint8_t, uint64_t>> writes) {
    GifPacket p;
    p.tag({static_cast<uint32_t>(writes.size()), false, false, 0, kPacked, 1, {0xE}});
    for (const auto& [reg, value] : writes) p.ad(reg, value);
    return p;
}

uint64_t Zbuf(uint32_t zbp, uint32_t psm, bool zmsk) {
    return (zbp & 0x1FF) | uint64_t{psm & 0x3F} << 24 | uint64_t{zmsk} << 32;
}

// TEST: ZTE with the depth test, optionally DATE with DATM.
uint64_t TestReg(uint32_t ztst, bool date = false, bool datm = false) {
    return uint64_t{1} << 16 | uint64_t{ztst & 3} << 17 | uint64_t{date} << 14 | uint64_t{datm} << 15;
}

class DrawTest : public ::testing::Test {
public:
    void SetUp() override {
        auto d = std::make_unique<GSPaintingDevice>();
        device = d.get();
        device->paint = false;
        ActiveGSDevice = std::move(d);
        auto r = std::make_unique<GSRendererHW>();
        renderer = r.get();
        ActiveGSRenderer = std::move(r);
        cache = ActiveTextureCache.get();
        Send(Writes({{gs_reg::SCISSOR_1, regScissor(0, 2047, 0, 2047)},
                     {gs_reg::XYOFFSET_1, regXyoffset(0, 0)},
                     {gs_reg::PRMODECONT, 1},
                     {gs_reg::TEST_1, TestReg(1)},
                     {gs_reg::ZBUF_1, Zbuf(400, kZ32, true)}}));
    }
    void TearDown() override {
        ActiveGSRenderer.reset();
        ActiveGSDevice.reset();
        ActiveGSOptions = GSRenderOptions{};
    }

    void Send(const GifPacket& p) { renderer->ProcessGifPacket<2>(p.data(), p.qwords()); }
    void Flush() { renderer->FlushDraws(GSFlushReason::Unknown); }

    // A sprite from (x0, y0) to (x1, y1) into FRAME, shaded from one colour to another (a flat sprite would
    // be a clear the target takes without a draw); extra registers first.
    void Sprite(uint64_t frame, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                std::initializer_list<std::pair<uint8_t, uint64_t>> extra = {}, uint64_t attributes = 0,
                uint32_t z = 0) {
        std::vector<std::pair<uint8_t, uint64_t>> w = {{gs_reg::FRAME_1, frame}};
        w.insert(w.end(), extra.begin(), extra.end());
        w.push_back({gs_reg::PRIM, regPrim(kPrimSprite, attributes | kIip)});
        w.push_back({gs_reg::RGBAQ, regRgbaq(10, 20, 30, 128, 0x3F800000)});
        w.push_back({gs_reg::UV, regUv(0, 0)});
        w.push_back({gs_reg::XYZ2, regXyz(static_cast<uint32_t>(x0 * 16), static_cast<uint32_t>(y0 * 16), z)});
        w.push_back({gs_reg::RGBAQ, regRgbaq(40, 50, 60, 128, 0x3F800000)});
        w.push_back({gs_reg::UV, regUv(static_cast<uint32_t>((x1 - x0) * 16), static_cast<uint32_t>((y1 - y0) * 16))});
        w.push_back({gs_reg::XYZ2, regXyz(static_cast<uint32_t>(x1 * 16), static_cast<uint32_t>(y1 * 16), z)});
        SendFlushed(w);
    }

    using WriteList = std::vector<std::pair<uint8_t, uint64_t>>;
    // One A+D packet of the writes, sent and flushed.
    void SendFlushed(const WriteList& w) {
        GifPacket p;
        p.tag({static_cast<uint32_t>(w.size()), false, false, 0, kPacked, 1, {0xE}});
        for (const auto& [reg, value] : w) p.ad(reg, value);
        Send(p);
        Flush();
    }
    // Appends a shaded UV sprite from (x0, y0) to (x1, y1) reading the texels under it.
    static void AddUvSprite(WriteList& w, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
        w.insert(w.end(), {{gs_reg::RGBAQ, regRgbaq(10, 20, 30, 128, 0x3F800000)},
                           {gs_reg::UV, regUv(x0 * 16, y0 * 16)},
                           {gs_reg::XYZ2, regXyz(x0 * 16, y0 * 16, 0)},
                           {gs_reg::RGBAQ, regRgbaq(40, 50, 60, 128, 0x3F800000)},
                           {gs_reg::UV, regUv(x1 * 16, y1 * 16)},
                           {gs_reg::XYZ2, regXyz(x1 * 16, y1 * 16, 0)}});
    }

    // A 64 x 64 C_32 texture of pseudo-random texels at block bp.
    void Upload(uint32_t bp) {
        GifPacket p = Writes({{gs_reg::BITBLTBUF, uint64_t{bp} << 32 | uint64_t{1} << 48},
                              {gs_reg::TRXPOS, regTrxpos(0, 0, 0, 0)},
                              {gs_reg::TRXREG, regTrxreg(64, 64)},
                              {gs_reg::TRXDIR, 0}});
        p.tag({64 * 64 * 4 / 16, true, false, 0, kImage, 0, {}});
        for (uint32_t q = 0; q < 64 * 64 * 4 / 16; ++q) p.qword(q * 0x9E3779B97F4A7C15ull, ~q * 0x9E3779B97F4A7C15ull);
        Send(p);
    }

    const GSHWDrawPacket& Last() const { return device->sent.back().packet; }
    Target* ColourAt(uint32_t bp) {
        for (uint16_t i = cache->targetLists[0].First(); i != GSTextureCache::TargetList::kEnd; i = cache->targetLists[0].Next(i))
            if (cache->targetLists[0].Value(i)->TEX0.tbp0() == bp) return cache->targetLists[0].Value(i);
        return nullptr;
    }
    Target* DepthAt(uint32_t bp) {
        for (uint16_t i = cache->targetLists[1].First(); i != GSTextureCache::TargetList::kEnd; i = cache->targetLists[1].Next(i))
            if (cache->targetLists[1].Value(i)->TEX0.tbp0() == bp) return cache->targetLists[1].Value(i);
        return nullptr;
    }

    GSPaintingDevice* device = nullptr;
    GSRendererHW* renderer = nullptr;
    GSTextureCache* cache = nullptr;
};

// The packet of a draw: one stream per row, its record and the cache after it.
struct PacketRow {
    const char* name;
    std::function<void(DrawTest&)> stream;
    std::function<void(DrawTest&)> check;
};

void PrintTo(const PacketRow& row, std::ostream* os) {
    *os << row.name;
}

class PacketOfADraw : public DrawTest, public ::testing::WithParamInterface<PacketRow> {};

TEST_P(PacketOfADraw, RecordAndCacheAreWhatTheStreamAsks) {
    GetParam().stream(*this);
    GetParam().check(*this);
}

const PacketRow kPacketRows[] = {
    {"UntexturedSpriteIntoAColour32Frame", [](DrawTest& t) { t.Sprite(regFrame(0, 1, kC32, 0), 8, 4, 40, 28); },
     [](DrawTest& t) {
         ASSERT_EQ(t.device->sent.size(), 1u);
         const GSHWDrawPacket& p = t.Last();
         Target* rt = t.ColourAt(0);
         ASSERT_NE(rt, nullptr);
         EXPECT_EQ(p.render_target, rt->texture);
         EXPECT_EQ(p.depth_buffer, nullptr);
         EXPECT_EQ(p.colormask, 0xF);
         EXPECT_EQ(p.ps.tfx(), 4u);
         EXPECT_EQ(p.scissor_rect, (GSRect{0, 0, rt->texture->width, rt->texture->height}));
         EXPECT_LE(p.drawarea.left, 8);
         EXPECT_LE(p.drawarea.top, 4);
         EXPECT_GE(p.drawarea.right, 40);
         EXPECT_GE(p.drawarea.bottom, 28);
         EXPECT_EQ(rt->lastDrawNumber, GSState::drawCounter);
     }},
    {"ModulateWithConstantColour128IsDecal",
     [](DrawTest& t) {
         t.Upload(0x1000);
         Tex0 tex{0x1000, 1, kC32, 6, 6, 1, 0};
         GifPacket p = Writes({{gs_reg::FRAME_1, regFrame(0, 1, kC32, 0)},
                               {gs_reg::TEX0_1, regTex0(tex)},
                               {gs_reg::PRIM, regPrim(kPrimSprite, kTme | kFst)},
                               {gs_reg::RGBAQ, regRgbaq(128, 128, 128, 128, 0x3F800000)},
                               {gs_reg::UV, regUv(0, 0)},
                               {gs_reg::XYZ2, regXyz(0, 0, 0)},
                               {gs_reg::UV, regUv(32 * 16, 32 * 16)},
                               {gs_reg::XYZ2, regXyz(32 * 16, 32 * 16, 0)}});
         t.Send(p);
         t.Flush();
     },
     [](DrawTest& t) {
         ASSERT_EQ(t.device->sent.size(), 1u);
         EXPECT_EQ(t.Last().ps.tfx(), 1u);
         EXPECT_NE(t.Last().source_texture, nullptr);
     }},
    {"A24BitTargetNeverWritesAlpha", [](DrawTest& t) { t.Sprite(regFrame(0, 1, kC24, 0), 0, 0, 32, 32); },
     [](DrawTest& t) {
         ASSERT_EQ(t.device->sent.size(), 1u);
         EXPECT_EQ(t.Last().colormask, 0x7);
     }},
    {"TextureThatIsTheTargetIsReadInTheShaderWithOneBarrierForOneSprite",
     [](DrawTest& t) {
         t.device->SetFeature(gs_device_feature::kTextureBarrier, true);
         t.Sprite(regFrame(0, 1, kC32, 0), 0, 0, 64, 64);
         t.device->sent.clear();
         Tex0 tex{0, 1, kC32, 6, 6, 1, 0};
         t.Sprite(regFrame(0, 1, kC32, 0), 0, 0, 64, 64, {{gs_reg::TEX0_1, regTex0(tex)}}, kTme | kFst);
     },
     [](DrawTest& t) {
         ASSERT_EQ(t.device->sent.size(), 1u);
         const GSHWDrawPacket& p = t.Last();
         EXPECT_EQ(p.source_texture, nullptr);
         EXPECT_EQ(p.ps.tex_is_fb(), 1u);
         EXPECT_EQ(p.require_one_barrier, 1);
         EXPECT_EQ(p.require_full_barrier, 0);
     }},
    {"TextureThatIsTheTargetUnderOverlappingSpritesTakesAFullBarrier",
     [](DrawTest& t) {
         t.device->SetFeature(gs_device_feature::kTextureBarrier, true);
         t.Sprite(regFrame(0, 1, kC32, 0), 0, 0, 64, 64);
         t.device->sent.clear();
         Tex0 tex{0, 1, kC32, 6, 6, 1, 0};
         // Two sprites over (0..48) and (16..64): each pixel of the overlap reads what the first wrote.
         DrawTest::WriteList w = {{gs_reg::FRAME_1, regFrame(0, 1, kC32, 0)},
                                {gs_reg::TEX0_1, regTex0(tex)},
                                {gs_reg::PRIM, regPrim(kPrimSprite, kTme | kFst | kIip)}};
         DrawTest::AddUvSprite(w, 0, 0, 48, 48);
         DrawTest::AddUvSprite(w, 16, 16, 64, 64);
         t.SendFlushed(w);
     },
     [](DrawTest& t) {
         ASSERT_EQ(t.device->sent.size(), 1u);
         const GSHWDrawPacket& p = t.Last();
         EXPECT_EQ(p.source_texture, nullptr);
         EXPECT_EQ(p.ps.tex_is_fb(), 1u);
         EXPECT_EQ(p.require_full_barrier, 1);
         EXPECT_EQ(p.require_one_barrier, 0);
     }},
    {"TargetReadOutsideTheDrawIsSampledInPlaceWithOneBarrier",
     [](DrawTest& t) {
         ActiveGSOptions.BlendingAccuracy = 0;  // the shader may not read the frame
         t.device->SetFeature(gs_device_feature::kTextureBarrier, true);
         t.Sprite(regFrame(0, 1, kC32, 0), 0, 0, 64, 64);
         t.device->sent.clear();
         Tex0 tex{0, 1, kC32, 6, 6, 1, 0};
         // Texels (0..32, 0..32) drawn at (32..64, 32..64).
         t.Sprite(regFrame(0, 1, kC32, 0), 32, 32, 64, 64, {{gs_reg::TEX0_1, regTex0(tex)}}, kTme | kFst);
     },
     [](DrawTest& t) {
         ASSERT_EQ(t.device->sent.size(), 1u);
         const GSHWDrawPacket& p = t.Last();
         Target* rt = t.ColourAt(0);
         ASSERT_NE(rt, nullptr);
         EXPECT_EQ(p.source_texture, rt->texture);
         EXPECT_EQ(p.tex_hazard, 1u);
         EXPECT_EQ(p.require_one_barrier, 1);
         EXPECT_EQ(p.ps.tex_is_fb(), 0u);
         // The texels read, for a device that copies the target instead of a barrier: (0..32) and a pixel round.
         EXPECT_TRUE(GSRectCovers(p.samplearea, GSRect{0, 0, 32, 32}));
         EXPECT_LE(p.samplearea.right, 34);
         EXPECT_LE(p.samplearea.bottom, 34);
     }},
    {"HazardCopyThePoolRefusesIsLoggedAndTheDrawIsUntextured",
     [](DrawTest& t) {
         ActiveGSOptions.BlendingAccuracy = 0;  // the shader may not read the frame
         t.Sprite(regFrame(0, 1, kC32, 0), 0, 0, 64, 64);
         t.device->sent.clear();
         testing_support::LogCapture log;
         Tex0 tex{0, 1, kC32, 6, 6, 1, 0};
         t.device->FailNextAllocations(16);
         t.Sprite(regFrame(0, 1, kC32, 0), 0, 0, 64, 64, {{gs_reg::TEX0_1, regTex0(tex)}}, kTme | kFst);
         bool logged = false;
         for (const std::string& line : log.Lines())
             logged |= line.find("HW: Failed to allocate 64x64 texture for hazard copy") != std::string::npos;
         EXPECT_TRUE(logged);
     },
     [](DrawTest& t) {
         ASSERT_EQ(t.device->sent.size(), 1u);
         EXPECT_EQ(t.Last().source_texture, nullptr);
         EXPECT_EQ(t.Last().ps.tfx(), 4u);
     }},
    {"GequalAgainstDepthBelowTheDrawRunsAlways",
     [](DrawTest& t) {
         t.Sprite(regFrame(0, 1, kC32, 0), 0, 0, 32, 32, {{gs_reg::ZBUF_1, Zbuf(8, kZ32, false)}}, 0, 0x01000000);
         Target* ds = t.DepthAt(256);
         ASSERT_NE(ds, nullptr);
         ds->alphaMax = 0x10;
         t.device->sent.clear();
         t.Sprite(regFrame(0, 1, kC32, 0), 0, 0, 32, 32,
                  {{gs_reg::ZBUF_1, Zbuf(8, kZ32, false)}, {gs_reg::TEST_1, TestReg(2)}, {gs_reg::ALPHA_1, kBlendHalf}},
                  8 /* ABE */, 0x20000000);
     },
     [](DrawTest& t) {
         ASSERT_EQ(t.device->sent.size(), 1u);
         EXPECT_EQ(t.Last().depth.ztst(), 1u);  // ALWAYS
     }},
    {"DestinationAlphaNoPixelPassesSendsNothing",
     [](DrawTest& t) {
         t.Sprite(regFrame(0, 1, kC32, 0), 0, 0, 32, 32);
         Target* rt = t.ColourAt(0);
         ASSERT_NE(rt, nullptr);
         rt->alphaMin = 0, rt->alphaMax = 0x40;
         t.device->ClearCalls();
         t.device->sent.clear();
         t.Sprite(regFrame(0, 1, kC32, 0), 0, 0, 32, 32, {{gs_reg::TEST_1, TestReg(1, true, true)}});
     },
     [](DrawTest& t) {
         EXPECT_TRUE(t.device->sent.empty());
         for (const GSHeadlessCall& c : t.device->Calls()) EXPECT_STRNE(c.name, "ExecuteHWDraw");
     }},
};

INSTANTIATE_TEST_SUITE_P(Rows, PacketOfADraw, ::testing::ValuesIn(kPacketRows),
                         [](const ::testing::TestParamInfo<PacketRow>& info) { return std::string(info.param.name); });

// Admission and bookkeeping.
TEST_F(DrawTest, ADrawThatWritesNothingEndsBeforeAnyTargetIsMade) {
    Sprite(regFrame(0, 1, kC32, 0xFFFFFFFF), 0, 0, 32, 32);
    EXPECT_TRUE(device->sent.empty());
    EXPECT_TRUE(cache->targetLists[0].empty());
    EXPECT_TRUE(cache->targetLists[1].empty());
}

TEST_F(DrawTest, AnEmptyRectangleEndsTheDrawAndAOnePixelWideSpriteIsKept) {
    Sprite(regFrame(0, 1, kC32, 0), 20, 20, 30, 30, {{gs_reg::SCISSOR_1, regScissor(0, 7, 0, 7)}});
    EXPECT_TRUE(cache->targetLists[0].empty());
    // x from 10 to 10 1/16: both edges round to 10, and the draw is widened to one pixel.
    Send(Writes({{gs_reg::SCISSOR_1, regScissor(0, 2047, 0, 2047)},
                 {gs_reg::FRAME_1, regFrame(0, 1, kC32, 0)},
                 {gs_reg::PRIM, regPrim(kPrimSprite)},
                 {gs_reg::RGBAQ, regRgbaq(10, 20, 30, 128, 0x3F800000)},
                 {gs_reg::XYZ2, regXyz(160, 160, 0)},
                 {gs_reg::XYZ2, regXyz(161, 320, 0)}}));
    Flush();
    ASSERT_NE(ColourAt(0), nullptr);
    EXPECT_EQ(renderer->renderRect, (GSRect{10, 10, 11, 20}));
}

TEST_F(DrawTest, AMaskedDepthDrawKeepsTheColourTargetAtItsBase) {
    Sprite(regFrame(0, 1, kC32, 0), 0, 0, 32, 32);
    Sprite(regFrame(0, 1, kC32, 0), 0, 0, 32, 32, {{gs_reg::ZBUF_1, Zbuf(0, kZ32, true)}});
    EXPECT_NE(ColourAt(0), nullptr);
}

// At upscale 2 in the native half-pixel mode a GS pixel is two of the target's: the vertex scale maps the
// target's unscaled size onto the whole viewport.
TEST_F(DrawTest, AtUpscale2TheVertexScaleCoversTheUnscaledTarget) {
    ActiveGSOptions.UpscaleMultiplier = 2.0f;
    ActiveGSOptions.TexelOffsetMode = 4;
    Sprite(regFrame(0, 10, kC32, 0), 0, 0, 64, 64);
    Target* rt = ColourAt(0);
    ASSERT_NE(rt, nullptr);
    ASSERT_EQ(rt->scale, 2.0f);
    ASSERT_FALSE(device->sent.empty());
    const VertexConstants& c = Last().cb_vs;
    EXPECT_FLOAT_EQ(c.vertex_scale[0], 2.0f / (16.0f * static_cast<float>(rt->unscaledSize.width)));
    EXPECT_FLOAT_EQ(c.vertex_scale[1], 2.0f / (16.0f * static_cast<float>(rt->unscaledSize.height)));
}

TEST_F(DrawTest, TargetsNeverGrowPast2048) {
    Sprite(regFrame(0, 40, kC32, 0), 0, 0, 2047, 16);
    ASSERT_NE(ColourAt(0), nullptr);
    EXPECT_LE(ColourAt(0)->unscaledSize.width, 2048);
    EXPECT_LE(ColourAt(0)->unscaledSize.height, 2048);
}

// A target drawn at TBW 2 and blended over at TBW 4: it takes the new width, unless the second draw writes only
// the alpha of a target holding valid colour; a width change with depth written forgets the alpha halves the
// mask keeps.
TEST_F(DrawTest, ATargetTakesTheWidthOfTheDrawUnlessOnlyItsAlphaIsWritten) {
    struct Row {
        const char* name;
        uint32_t fbmsk;
        bool zmsk;
        uint32_t tbw;
        bool alphaLow, alphaHigh;
    } rows[] = {
        {"every channel", 0, true, 4, true, true},
        {"alpha only over valid colour", 0x00FFFFFF, true, 2, true, true},
        {"low alpha nibble masked, depth written", 0x0F000000, false, 4, false, true},
        {"high alpha nibble masked, depth kept", 0xF0000000, true, 4, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (&row != rows) TearDown(), SetUp();
        Sprite(regFrame(0, 2, kC32, 0), 0, 0, 128, 32);
        Target* rt = ColourAt(0);
        ASSERT_NE(rt, nullptr);
        ASSERT_TRUE(rt->validRGB && rt->validAlphaLow && rt->validAlphaHigh);
        Sprite(regFrame(0, 4, kC32, row.fbmsk), 0, 0, 128, 32,
               {{gs_reg::ZBUF_1, Zbuf(400, kZ32, row.zmsk)}, {gs_reg::ALPHA_1, kBlendHalf}}, 8 /* ABE */);
        ASSERT_EQ(ColourAt(0), rt);
        EXPECT_EQ(rt->TEX0.tbw(), row.tbw);
        EXPECT_EQ(rt->validAlphaLow != 0, row.alphaLow);
        EXPECT_EQ(rt->validAlphaHigh != 0, row.alphaHigh);
    }
}

// Texture set-up: a textured sprite over a 64 x 64 C_32 texture, with the row's registers and options, and
// the sampling fields of its record.
TEST_F(DrawTest, TheTextureIsSampledAsItsWrapModesFilterAndOptionsAsk) {
    struct Row {
        const char* name;
        std::function<void(DrawTest&)> options;  // none: the defaults
        std::vector<std::pair<uint8_t, uint64_t>> registers;
        std::function<void(const GSHWDrawPacket&)> check;
    };
    const auto pointSamplerWorkaround = [](DrawTest& t) {
        t.device->SetFeature(gs_device_feature::kPointSamplerWorkaround, true);
        ActiveGSOptions.GpuPaletteConversion = 1;
    };
    constexpr uint64_t kLinear = uint64_t{1} << 5 | uint64_t{1} << 6;  // TEX1 MMAG and MMIN
    // TEX1: MXL 2, MMIN nearest-mipmap-nearest, L 2, K 1.5; with FST the trace's LOD is K, level 2.
    constexpr uint64_t kMipmapped = uint64_t{2} << 2 | uint64_t{2} << 6 | uint64_t{2} << 19 | uint64_t{24} << 32;
    // MIPTBP1: levels 1 and 2 at the texture's base, width 1.
    constexpr uint64_t kLevels = uint64_t{0x1000} | uint64_t{1} << 14 | uint64_t{0x1000} << 20 | uint64_t{1} << 34;
    const Row rows[] = {
        {"a region clamp over the whole texture is a plain clamp", {},
         {{gs_reg::CLAMP_1, regClamp(2, 2, 0, 63, 0, 63)}},
         [](const GSHWDrawPacket& p) {
             EXPECT_EQ(p.ps.wms(), 0u);
             EXPECT_EQ(p.ps.wmt(), 0u);
             EXPECT_EQ(p.ps.ltf(), 0u);
             EXPECT_EQ(p.sampler.triln(), 0u);
             EXPECT_EQ(p.sampler.lodclamp(), 1u);
         }},
        {"a region clamp inside the texture samples the source made of that region", {},
         {{gs_reg::CLAMP_1, regClamp(2, 1, 8, 39, 0, 0)}, {gs_reg::TEX1_1, uint64_t{1} << 5 | uint64_t{1} << 6}},
         [](const GSHWDrawPacket& p) {
             EXPECT_EQ(p.ps.ltf(), 1u);
             // The source holds texels 8..39: it is clamped as a texture of its own, shifted into that range.
             EXPECT_EQ(p.ps.wms(), 1u);
             EXPECT_EQ(p.ps.adjs(), 1u);
             EXPECT_FLOAT_EQ(p.cb_ps.STRange[0], 8 / 64.0f);
             EXPECT_FLOAT_EQ(p.cb_ps.STRange[2], 64 / 32.0f);
             EXPECT_EQ(p.sampler.triln(), 0u);
         }},
        {"forced trilinear filtering makes mipmaps of its own", [](DrawTest&) { ActiveGSOptions.MipmapFilterMode = 2; },
         {},
         [](const GSHWDrawPacket& p) {
             EXPECT_EQ(p.sampler.triln(), 5u);
             EXPECT_EQ(p.ps.automatic_lod(), 1u);
             EXPECT_EQ(p.ps.manual_lod(), 0u);
             EXPECT_EQ(p.sampler.lodclamp(), 0u);
         }},
        {"TCC gives the shader TEXA's alpha levels", {}, {{gs_reg::TEXA, uint64_t{0x40} | uint64_t{0xC0} << 32}},
         [](const GSHWDrawPacket& p) {
             EXPECT_FLOAT_EQ(p.cb_ps.TA_MaxDepth_Af[0], 0x40 / 255.0f);
             EXPECT_FLOAT_EQ(p.cb_ps.TA_MaxDepth_Af[1], 0xC0 / 255.0f);
             EXPECT_EQ(p.ps.point_sampler(), 0u);
         }},
        {"GPU palette conversion on a device that needs it samples points in the shader", pointSamplerWorkaround, {},
         [](const GSHWDrawPacket& p) { EXPECT_EQ(p.ps.point_sampler(), 1u); }},
        {"but not for a linear draw that the sampler filters", pointSamplerWorkaround, {{gs_reg::TEX1_1, kLinear}},
         [](const GSHWDrawPacket& p) {
             EXPECT_EQ(p.ps.ltf(), 0u);
             EXPECT_EQ(p.ps.point_sampler(), 0u);
         }},
        {"nor for a source that holds a region", pointSamplerWorkaround,
         {{gs_reg::CLAMP_1, regClamp(2, 1, 8, 39, 0, 0)}, {gs_reg::TEX1_1, kLinear}},
         [](const GSHWDrawPacket& p) {
             EXPECT_EQ(p.ps.ltf(), 1u);
             EXPECT_EQ(p.ps.point_sampler(), 0u);
         }},
        {"GS mipmaps with hardware mipmapping take their level from K and L in the shader", {},
         {{gs_reg::TEX1_1, kMipmapped}, {gs_reg::MIPTBP1_1, kLevels}},
         [](const GSHWDrawPacket& p) {
             EXPECT_EQ(p.ps.manual_lod(), 1u);
             EXPECT_EQ(p.ps.automatic_lod(), 0u);
             EXPECT_FLOAT_EQ(p.cb_ps.LODParams[0], 1.5f);
             EXPECT_FLOAT_EQ(p.cb_ps.LODParams[1], 4.0f);
             EXPECT_FLOAT_EQ(p.cb_ps.LODParams[2], 2.0f);
             EXPECT_FLOAT_EQ(p.cb_ps.LODParams[3], 2.0f);
             EXPECT_EQ(p.sampler.lodclamp(), 0u);
         }},
        {"without hardware mipmapping the sampler reads the one level", [](DrawTest&) { ActiveGSOptions.HardwareMipmapping = 0; },
         {{gs_reg::TEX1_1, kMipmapped}, {gs_reg::MIPTBP1_1, kLevels}},
         [](const GSHWDrawPacket& p) {
             EXPECT_EQ(p.ps.manual_lod(), 0u);
             EXPECT_EQ(p.sampler.lodclamp(), 1u);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (&row != rows) TearDown(), SetUp();
        if (row.options) row.options(*this);
        Upload(0x1000);
        std::vector<std::pair<uint8_t, uint64_t>> w = {{gs_reg::FRAME_1, regFrame(0, 1, kC32, 0)},
                                                       {gs_reg::TEX0_1, regTex0(Tex0{0x1000, 1, kC32, 6, 6, 1, 0})}};
        w.insert(w.end(), row.registers.begin(), row.registers.end());
        w.push_back({gs_reg::PRIM, regPrim(kPrimSprite, kTme | kFst | kIip)});
        AddUvSprite(w, 0, 0, 48, 48);
        SendFlushed(w);
        ASSERT_EQ(device->sent.size(), 1u);
        ASSERT_NE(Last().source_texture, nullptr);
        row.check(Last());
    }
}

// At upscale 2 with the texel offset mode 5, a draw of more than one page out of an upscaled target moves each
// axis whose first texel coordinate lies in the first half of a texel by (1 - 1 / (scale x size)) x 8 in 1/16
// texels, for the 128 x 64 target 7.96875 in U and 7.9375 in V; a draw within a page, or another mode, keeps
// its coordinates.
TEST_F(DrawTest, TheTexelOffsetMode5MovesTheTexelsOfADrawOverMoreThanAPage) {
    struct Row {
        const char* name;
        uint8_t mode;
        uint32_t u0, v0;  // the first vertex's texel coordinates, 1/16 texels
        int32_t x1, y1;
        float x, y;
    };
    const Row rows[] = {
        {"whole texels", 5, 0, 0, 96, 24, 7.96875f, 7.9375f},
        {"first U in the second half of a texel", 5, 8, 16, 96, 24, 0.0f, 7.9375f},
        {"within one page", 5, 0, 0, 64, 32, 0.0f, 0.0f},
        {"another mode", 0, 0, 0, 96, 24, 0.0f, 0.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (&row != rows) TearDown(), SetUp();
        ActiveGSOptions.UpscaleMultiplier = 2.0f;
        ActiveGSOptions.TexelOffsetMode = row.mode;
        Sprite(regFrame(0, 2, kC32, 0), 0, 0, 128, 64);
        ASSERT_NE(ColourAt(0), nullptr);
        WriteList w = {{gs_reg::FRAME_1, regFrame(64, 2, kC32, 0)},
                       {gs_reg::TEX0_1, regTex0(Tex0{0, 2, kC32, 7, 6, 1, 0})},
                       {gs_reg::PRIM, regPrim(kPrimSprite, kTme | kFst | kIip)},
                       {gs_reg::RGBAQ, regRgbaq(10, 20, 30, 128, 0x3F800000)},
                       {gs_reg::UV, regUv(row.u0, row.v0)},
                       {gs_reg::XYZ2, regXyz(0, 0, 0)},
                       {gs_reg::RGBAQ, regRgbaq(40, 50, 60, 128, 0x3F800000)},
                       {gs_reg::UV, regUv(static_cast<uint32_t>(row.x1 * 16), static_cast<uint32_t>(row.y1 * 16))},
                       {gs_reg::XYZ2, regXyz(static_cast<uint32_t>(row.x1 * 16), static_cast<uint32_t>(row.y1 * 16), 0)}};
        device->sent.clear();
        SendFlushed(w);
        ASSERT_EQ(device->sent.size(), 1u);
        ASSERT_NE(Last().source_texture, nullptr);
        EXPECT_FLOAT_EQ(Last().cb_vs.texture_offset[0], row.x);
        EXPECT_FLOAT_EQ(Last().cb_vs.texture_offset[1], row.y);
    }
}

// Sprites that each read half a page of the frame's format (32 x 16 texels of a C_32 frame) out of a depth
// target are drawn as one sprite over the draw's rectangle; sprites of another span stay as they are.
TEST_F(DrawTest, HalfPageSpritesReadFromADepthTargetAreDrawnAsOne) {
    struct Row {
        const char* name;
        uint32_t span;  // each sprite's width in pixels and texels; its height is half of it
        size_t sprites;
    };
    for (const Row& row : {Row{"half a page", 32, 1}, Row{"a quarter page", 16, 2}}) {
        SCOPED_TRACE(row.name);
        if (row.span != 32) TearDown(), SetUp();
        Send(Writes({{gs_reg::ZBUF_1, Zbuf(100, kZ32, false)}}));
        Sprite(regFrame(0, 1, kC32, 0), 0, 0, 64, 32, {}, 0, 0x1234);
        ASSERT_NE(DepthAt(3200), nullptr);
        Send(Writes({{gs_reg::ZBUF_1, Zbuf(400, kZ32, true)}}));
        WriteList w = {{gs_reg::FRAME_1, regFrame(64, 1, kC32, 0)},
                       {gs_reg::TEX0_1, regTex0(Tex0{3200, 1, kZ32, 6, 5, 1, 0})},
                       {gs_reg::PRIM, regPrim(kPrimSprite, kTme | kFst | kIip)}};
        const uint32_t h = row.span / 2;
        AddUvSprite(w, 0, 0, row.span, h);
        AddUvSprite(w, row.span, 0, 2 * row.span, h);
        device->sent.clear();
        SendFlushed(w);
        ASSERT_EQ(device->sent.size(), 1u);
        const auto& sent = device->sent.back();
        // Sprites reach the device as two triangles each.
        EXPECT_EQ(sent.indices.size(), 6 * row.sprites);
        ASSERT_FALSE(sent.vertices.empty());
        const GSVertexGuest& far = sent.vertices.back();
        EXPECT_EQ(far.XYZ.X, 2 * row.span * 16);
        EXPECT_EQ(far.UV.U, 2 * row.span * 16);
        EXPECT_EQ(far.UV.V, h * 16);
    }
}

// At upscale 2: aligned sprites whose right edges sit on half pixels end half a pixel further right (in X and U);
// with rounding of all sprites, a bilinear sprite whose texels run at most two pixels longer ends half a texel
// sooner. Vertices in 1/16 units, the sprite's far corner as the device receives it.
TEST_F(DrawTest, AtUpscale2SpritesAreAlignedAndRoundedAsTheOptionsAsk) {
    struct Row {
        const char* name;
        bool align;
        uint8_t rounding;
        bool linear;
        uint32_t x1;  // the sprite's right edge, 1/16 pixels
        uint16_t x, u, v;
    };
    const Row rows[] = {
        {"aligned on a half pixel", true, 0, false, 40 * 16 + 8, 41 * 16, 40 * 16 + 8, 40 * 16},
        {"aligned on a whole pixel", true, 0, false, 40 * 16, 40 * 16, 40 * 16, 40 * 16},
        {"not aligned", false, 0, false, 40 * 16 + 8, 40 * 16 + 8, 40 * 16, 40 * 16},
        {"linear, rounding all", false, 2, true, 40 * 16, 40 * 16, 40 * 16 - 8, 40 * 16 - 8},
        {"linear, rounding point-sampled only", false, 1, true, 40 * 16, 40 * 16, 40 * 16, 40 * 16},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (&row != rows) TearDown(), SetUp();
        ActiveGSOptions.UpscaleMultiplier = 2.0f;
        ActiveGSOptions.UserHacks_AlignSpriteX = row.align;
        ActiveGSOptions.HwDrawModeE = row.rounding;
        Upload(0x1000);
        WriteList w = {{gs_reg::FRAME_1, regFrame(0, 1, kC32, 0)},
                       {gs_reg::TEX0_1, regTex0(Tex0{0x1000, 1, kC32, 6, 6, 1, 0})},
                       {gs_reg::TEX1_1, row.linear ? uint64_t{1} << 5 | uint64_t{1} << 6 : 0},
                       {gs_reg::PRIM, regPrim(kPrimSprite, kTme | kFst | kIip)},
                       {gs_reg::RGBAQ, regRgbaq(10, 20, 30, 128, 0x3F800000)},
                       {gs_reg::UV, regUv(0, 0)},
                       {gs_reg::XYZ2, regXyz(0, 0, 0)},
                       {gs_reg::RGBAQ, regRgbaq(40, 50, 60, 128, 0x3F800000)},
                       {gs_reg::UV, regUv(40 * 16, 40 * 16)},
                       {gs_reg::XYZ2, regXyz(row.x1, 40 * 16, 0)}};
        SendFlushed(w);
        ASSERT_EQ(device->sent.size(), 1u);
        const auto& sent = device->sent.back();
        ASSERT_GE(sent.vertices.size(), 2u);
        const GSVertexGuest& b = sent.vertices.back();  // the far corner (a sprite may come as two triangles)
        EXPECT_EQ(b.XYZ.X, row.x);
        EXPECT_EQ(b.UV.U, row.u);
        EXPECT_EQ(b.UV.V, row.v);
    }
}

// A clear of alpha 0 below what the display shows twice over leaves a target's valid area alone; one inside
// it adds its rows.
TEST_F(DrawTest, AClearFarBelowTheDisplayOnlySetsAnUnsetValidRectangle) {
    struct Row {
        const char* name;
        int32_t top, bottom;
        GSRect valid;
    };
    const Row rows[] = {
        {"below twice the display height", 960, 990, {0, 0, 64, 32}},
        {"inside the display", 32, 62, {0, 0, 64, 62}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (&row != rows) TearDown(), SetUp();
        renderer->displayCircuits.circuits[1].framebufferRect[2] = 640;
        renderer->displayCircuits.circuits[1].framebufferRect[3] = 448;
        Sprite(regFrame(0, 1, kC32, 0), 0, 0, 64, 32);
        Target* rt = ColourAt(0);
        ASSERT_NE(rt, nullptr);
        ASSERT_EQ(rt->validRect, (GSRect{0, 0, 64, 32}));
        Send(Writes({{gs_reg::FRAME_1, regFrame(0, 1, kC32, 0)},
                     {gs_reg::PRIM, regPrim(kPrimSprite)},
                     {gs_reg::RGBAQ, regRgbaq(1, 2, 3, 0, 0x3F800000)},
                     {gs_reg::XYZ2, regXyz(0, static_cast<uint32_t>(row.top * 16), 0)},
                     {gs_reg::XYZ2, regXyz(64 * 16, static_cast<uint32_t>(row.bottom * 16), 0)}}));
        Flush();
        ASSERT_EQ(ColourAt(0), rt);
        EXPECT_EQ(rt->validRect, row.valid);
    }
}

// Ten blended 64-pixel strips over a 640 x 448 display, every vertex alike: one sprite over the whole display.
// The same strips over half the display stay ten sprites.
TEST_F(DrawTest, ASpriteStripOverTheDisplayBecomesOneSprite) {
    struct Row {
        const char* name;
        int32_t height;
        uint32_t indices;
    };
    const Row rows[] = {{"the displayed height", 448, 6}, {"half of it", 224, 60}};  // two triangles a sprite
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (&row != rows) TearDown(), SetUp();
        renderer->displayCircuits.circuits[1].enabled = true;
        renderer->displayCircuits.circuits[1].framebufferRect[2] = 640;
        renderer->displayCircuits.circuits[1].framebufferRect[3] = 448;
        std::vector<std::pair<uint8_t, uint64_t>> w = {{gs_reg::FRAME_1, regFrame(0, 10, kC32, 0)},
                                                       {gs_reg::ALPHA_1, kBlendHalf},
                                                       {gs_reg::PRIM, regPrim(kPrimSprite, 8 /* ABE */)},
                                                       {gs_reg::RGBAQ, regRgbaq(10, 20, 30, 128, 0x3F800000)}};
        for (uint32_t x = 0; x < 640; x += 64) {
            w.push_back({gs_reg::XYZ2, regXyz(x * 16, 0, 0)});
            w.push_back({gs_reg::XYZ2, regXyz((x + 64) * 16, static_cast<uint32_t>(row.height * 16), 0)});
        }
        SendFlushed(w);
        ASSERT_EQ(device->sent.size(), 1u);
        EXPECT_EQ(Last().index_count, row.indices);
    }
}

TEST_F(DrawTest, PendingWritesOutsideTheDrawUploadNothing) {
    Sprite(regFrame(0, 1, kC32, 0), 0, 0, 64, 64);
    Target* rt = ColourAt(0);
    ASSERT_NE(rt, nullptr);
    GIFRegBITBLTBUF b{uint64_t{0} << 32 | uint64_t{1} << 48};
    renderer->OnLocalMemoryWritten(b, {0, 48, 64, 64});
    ASSERT_FALSE(rt->dirtyRegions.empty());
    Sprite(regFrame(0, 1, kC32, 0), 0, 0, 64, 16);
    EXPECT_FALSE(rt->dirtyRegions.empty());
    Sprite(regFrame(0, 1, kC32, 0), 0, 40, 64, 56);
    EXPECT_TRUE(rt->dirtyRegions.empty());
}

// With dumping on, a draw leaves its render target before and after it and its hardware configuration in the
// dump folder, under the draw number.
TEST_F(DrawTest, ADrawDumpsItsTargetAndConfigurationUnderItsNumber) {
    testing_support::TempDir dir;
    const uint8_t kind = std::exchange(ActiveGSRendererKind, gs_renderer_kind::kVulkan);
    ActiveGSOptions.DumpEnabled = 1;
    ActiveGSOptions.DumpRenderTargets = 1;
    ActiveGSOptions.HwDrawOptionD = 1;
    ActiveGSOptions.HardwareDumpDirectory = dir.path().string();
    Sprite(regFrame(0, 1, kC32, 0), 0, 0, 32, 32);
    ActiveGSRendererKind = kind;
    ASSERT_EQ(device->sent.size(), 1u);
    // The image writer puts its own extension in place of the name's.
    char name[64];
    const auto exists = [&](const char* format, auto... values) {
        std::snprintf(name, sizeof name, format, values...);
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            if (entry.path().filename().string().rfind(name, 0) == 0) return true;
        return false;
    };
    const long long draw = static_cast<long long>(GSState::drawCounter);
    const long long frame = static_cast<long long>(GSGlobalPerfCounters.frameNumber);
    EXPECT_TRUE(exists("%05lld_f%05lld_rt0_00000_(00000)_C_32.", draw, frame)) << name;
    EXPECT_TRUE(exists("%05lld_f%05lld_rt1_00000_(00000)_C_32.", draw, frame)) << name;
    EXPECT_TRUE(exists("%05d_hwconfig.txt", static_cast<int>(draw))) << name;
}

}  // namespace
