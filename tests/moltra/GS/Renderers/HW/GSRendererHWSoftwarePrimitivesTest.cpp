/*
 * Checks when the hardware renderer may hand a draw to a CPU rasterizer, and what that rasterizer
 * leaves behind. The first fixture sets up a draw, changes options or cached targets inside it,
 * and compares the answer of CanUseSoftwarePrimitives with the expected one. The second sends one
 * register stream to two renderers, each starting from the same register defaults, and compares
 * the resulting local memory, upload records and dirty regions. The renderers cannot exist
 * together, so the reference run comes first and replaces the probe renderer; pointers into the
 * cache must be taken after it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "moltra/GS/Renderers/SW/GSRendererSW.h"
#include "moltra/GS/Renderers/SW/GSSwDrawState.h"
#include "moltra/GS/Renderers/SW/GSVertexConverterTable.h"
#include "tests/moltra/GS/Renderers/HW/GSRendererHWPipelineTestSupport.h"
#include "tests/moltra/GS/Renderers/SW/GSRendererSWTestSupport.h"

namespace {

using gs_test::Vertex;
using testing_support::PipelineScene;
using testing_support::PipelineTest;
namespace prim = gs_test::prim;

// Tests the decision alone: no case here calls the hook that would draw the primitive.
class SoftwarePrimitives : public PipelineTest {
public:
    // One row of a table, filled by position: name, setup, before, then noColour, noDepth,
    // texturedSprites and the expected result. setup edits registers and vertices ahead of the
    // draw, while before runs inside it, just ahead of the query. Either may be null.
    struct Case {
        const char* why;
        std::function<void(GSDrawEnvironment&, GSContextRegisters&, PipelineScene&)> setup;
        std::function<void(SoftwarePrimitives&, GSRendererHW&)> before;
        bool noColour = false, noDepth = true, texturedSprites = true;
        bool result = false;
    };

    // An untextured opaque sprite into a 32-bit frame of width 4 (256 pixels) at block 0, the width limit
    // 8 and level 1, unless the case changes them.
    void Check(const Case& c) {
        SCOPED_TRACE(c.why);
        // Both options are set again for each case, so one that changes them in its before
        // callback cannot affect the next.
        ActiveGSOptions.HwDrawModeH = 8;
        ActiveGSOptions.HwDrawModeI = 1;
        InDraw(
            [&](GSDrawEnvironment& env, GSContextRegisters& ctx, PipelineScene& s) {
                ctx.FRAME.raw = gs_test::regFrame(0, 4, psm::C_32, 0);
                // Vertex positions are in sixteenths of a pixel, so 16 * 16 puts the second corner
                // at pixel 16.
                s = {{Vertex(0, 0).rgba(0x80, 0x80, 0x80, 0x80), Vertex(16 * 16, 16 * 16).rgba(0x80, 0x80, 0x80, 0x80)},
                     {0, 1}};
                if (c.setup) c.setup(env, ctx, s);
            },
            [&](GSRendererHW& r) {
                // Runs after the defaults above and after the draw is set up, so its changes to
                // options, targets or renderer state are what the query sees.
                if (c.before) c.before(*this, r);
                EXPECT_EQ(r.CanUseSoftwarePrimitives(c.noColour, c.noDepth, c.texturedSprites), c.result);
                // One case sets this to 2 to imitate a running shuffle; clearing it keeps that
                // state out of whatever follows the query.
                r.splitShufflePages = 0;
            },
            2);
    }
    // A 32-bit target at block bp holding valid data over (0, 0, 64, 32).
    GSTextureCache::Target* Drawn(uint32_t bp, uint32_t psmCode) {
        // A buffer width of 1 means 64 pixels, which matches the 64-pixel rectangle.
        GSTextureCache::Target* t = MakeTarget(bp, 1, psmCode, 64, 32);
        t->validRGB = t->validAlphaLow = t->validAlphaHigh = 1;
        t->drawnRect = t->validRect;
        return t;
    }
};

// Turns the default sprite into one that samples an 8-bit texture at block 0x1000, the block where
// the tests below place their target. The buffer width field starts at bit 14, and the sizes 6 and
// 5 are powers of two: 64 x 32 texels.
const auto kTextured = [](GSDrawEnvironment& env, GSContextRegisters& ctx, PipelineScene& s) {
    // Assigned rather than combined, so flags from the default setup are dropped. FST selects the
    // UV coordinates set below instead of ST and Q.
    env.PRIM.raw = prim::kSprite | prim::kTme | prim::kFst;
    ctx.TEX0.raw = 0x1000 | uint64_t{1} << 14 | gs_test::tex0(psm::P_8, 6, 5);
    s.vertices[0].XYZ.X = 0, s.vertices[0].XYZ.Y = 0;
    s.vertices[0].UV.U = 0, s.vertices[0].UV.V = 0;
    // UV also counts in sixteenths, so the sprite reads 16 x 16 texels, one for each pixel, and
    // only part of the 64 x 32 texture.
    s.vertices[1].UV.U = 16 * 16, s.vertices[1].UV.V = 16 * 16;
};

TEST_F(SoftwarePrimitives, TheOptionsAndTheDrawGateThePath) {
    // The second row is the accepted baseline. The refusing rows each change one condition from
    // it, except the level 0 row, which lowers the level and passes texturedSprites as false
    // together.
    const Case cases[] = {
        {"default options refuse", nullptr,
         [](SoftwarePrimitives&, GSRendererHW&) { ActiveGSOptions.HwDrawModeH = 0; }, false, true, true, false},
        {"an opaque untextured sprite", nullptr, nullptr, false, true, true, true},
        {"no colour output", nullptr, nullptr, true, true, true, false},
        {"a depth buffer", nullptr, nullptr, false, false, true, false},
        {"level 0 takes textured sprites only", nullptr,
         [](SoftwarePrimitives&, GSRendererHW&) { ActiveGSOptions.HwDrawModeI = 0; }, false, true, false, false},
        {"a frame wider than the limit",
         [](GSDrawEnvironment&, GSContextRegisters& ctx, PipelineScene&) {
             // A frame width counts 64 pixels, so 10 is 640 pixels and exceeds the limit of 8 (512
             // pixels).
             ctx.FRAME.raw = gs_test::regFrame(0, 10, psm::C_32, 0);
         },
         nullptr, false, true, true, false},
        {"a frame of width 32 passes whatever the limit",
         [](GSDrawEnvironment&, GSContextRegisters& ctx, PipelineScene&) {
             ctx.FRAME.raw = gs_test::regFrame(0, 32, psm::C_32, 0);
         },
         nullptr, false, true, true, true},
        {"a blended draw below level 2",
         [](GSDrawEnvironment& env, GSContextRegisters& ctx, PipelineScene& s) {
             env.PRIM.raw |= prim::kAbe;
             // Selects (Cs - Cd) x As + Cd. With As = 0x40, which is 64 / 128 = 0.5, the result
             // depends on the frame's old colour.
             ctx.ALPHA.raw = gs_test::alpha(0, 1, 0, 1, 0);
             for (GSVertexGuest& v : s.vertices) v.RGBAQ.A = 0x40;
         },
         nullptr, false, true, true, false},
        {"a split shuffle is running", nullptr,
         [](SoftwarePrimitives&, GSRendererHW& r) { r.splitShufflePages = 2; }, false, true, true, false},
    };
    for (const Case& c : cases) Check(c);
}

TEST_F(SoftwarePrimitives, WithoutASampledTargetTheFrameDecides) {
    // Returns a setup callback that enables blending and gives both vertices the alpha a. The
    // captures are by value because the callback runs after this helper has returned.
    const auto blended = [](uint64_t alpha, uint8_t a) {
        return [=](GSDrawEnvironment& env, GSContextRegisters& ctx, PipelineScene& s) {
            env.PRIM.raw |= prim::kAbe;
            ctx.ALPHA.raw = alpha;
            for (GSVertexGuest& v : s.vertices) v.RGBAQ.A = a;
        };
    };
    // Set bits in the mask protect frame bits from being written, so this one keeps green and lets
    // red, blue and alpha change.
    const auto partialMask = [](GSDrawEnvironment&, GSContextRegisters& ctx, PipelineScene&) {
        ctx.FRAME.raw = gs_test::regFrame(0, 4, psm::C_32, 0x0000FF00);
    };
    // The first three rows show that the blend's result counts, not the enable bit. (Cd - Cd) x As
    // + Cs is plainly Cs, and (Cs - Cd) x As + Cd is also Cs at As = 128 / 128 = 1. At As = 0x40
    // half of Cd remains, so the draw needs the frame and is refused.
    const Case cases[] = {
        // 5a: the mask is all or nothing.
        {"level 2, a blend whose result is Cs",
         blended(gs_test::alpha(1, 1, 0, 0, 0), 0x40),
         [](SoftwarePrimitives&, GSRendererHW&) { ActiveGSOptions.HwDrawModeI = 2; }, false, true, true, true},
        {"level 2, Cs - Cd at alpha 128 onto Cd",
         blended(gs_test::alpha(0, 1, 0, 1, 0), 0x80),
         [](SoftwarePrimitives&, GSRendererHW&) { ActiveGSOptions.HwDrawModeI = 2; }, false, true, true, true},
        {"level 2, a blend that reads the frame",
         blended(gs_test::alpha(0, 1, 0, 1, 0), 0x40),
         [](SoftwarePrimitives&, GSRendererHW&) { ActiveGSOptions.HwDrawModeI = 2; }, false, true, true, false},
        // 5b: a partial mask keeps the frame's other bytes.
        {"a partial mask without a frame target", partialMask, nullptr, false, true, true, true},
        {"a partial mask over a frame target local memory does not hold", partialMask,
         [](SoftwarePrimitives& t, GSRendererHW&) { t.Drawn(0, psm::C_32); }, false, true, true, false},
        {"a partial mask over a frame target written by the CPU there", partialMask,
         [](SoftwarePrimitives& t, GSRendererHW&) {
             // The dirty region covers the whole 64 x 32 target in all four channels, so local
             // memory holds the newer data there and the masked bytes can be kept from it.
             t.Drawn(0, psm::C_32)->dirtyRegions.push_back(DirtyRegion({0, 0, 64, 32}, psm::C_32, 1, 0xF, true));
         },
         false, true, true, true},
    };
    for (const Case& c : cases) Check(c);
}

TEST_F(SoftwarePrimitives, ASampledTargetIsReadBackBeforeTheCpuDraws) {
    const Case refused[] = {
        {"the target lacks the colour the draw reads", kTextured,
         [](SoftwarePrimitives& t, GSRendererHW&) { t.Drawn(0x1000, psm::C_32)->validRGB = 0; }, false, true, true,
         true},
        {"the texture shares the target's layout", [](GSDrawEnvironment& env, GSContextRegisters& ctx,
                                                      PipelineScene& s) {
             // The shared setup runs first and only TEX0 is replaced, so this row differs from the
             // 8-bit one in texture format alone. C_24 places its pixels in memory as C_32 does.
             kTextured(env, ctx, s);
             ctx.TEX0.raw = 0x1000 | uint64_t{1} << 14 | gs_test::tex0(psm::C_24, 6, 5);
         },
         [](SoftwarePrimitives& t, GSRendererHW&) { t.Drawn(0x1000, psm::C_32); }, false, true, true, false},
        {"a 16-bit texture of a 32-bit target", [](GSDrawEnvironment& env, GSContextRegisters& ctx,
                                                   PipelineScene& s) {
             // Same replacement as above with a 16-bit format, whose memory layout differs from
             // that of the 32-bit target.
             kTextured(env, ctx, s);
             ctx.TEX0.raw = 0x1000 | uint64_t{1} << 14 | gs_test::tex0(psm::C_16, 6, 5);
         },
         [](SoftwarePrimitives& t, GSRendererHW&) { t.Drawn(0x1000, psm::C_32); }, false, true, true, false},
    };
    for (const Case& c : refused) Check(c);

    // An 8-bit texture over a 32-bit target: the target's drawn rectangle goes to local memory first.
    GSTextureCache::Target* target = nullptr;
    Check({"the drawn rectangle is read back", kTextured,
           [&](SoftwarePrimitives& t, GSRendererHW&) {
               // Created inside the draw, so the target is already in the cache when the query
               // looks for one under the texture.
               target = t.Drawn(0x1000, psm::C_32);
               const std::vector<uint32_t> texels(64 * 32, 0x11223344);
               // The known colour goes into the target's texture only, so finding it in local
               // memory later proves that it was copied back.
               target->texture->UploadRect({0, 0, 64, 32}, texels.data(), 64 * 4, 0);
               // Forgets the calls made while preparing the target, so the count checked below
               // covers only what the query caused.
               static_cast<GSDeviceHeadless*>(ActiveGSDevice.get())->ClearCalls();
           },
           false, true, true, true});
    EXPECT_GE(CountOf(GSHeadlessCall::Object::DownloadTexture, "CopyRectFromTexture"), 1u);
    // Opposite corners of the 64 x 32 target. The sprite samples just 16 x 16 texels, so a correct
    // value at (63, 31) shows that the copy went beyond the sampled part.
    for (auto [x, y] : {std::pair{0, 0}, std::pair{63, 31}})
        EXPECT_EQ(GSPixelFormatTable[psm::C_32].readPixel(renderer->localMemory, x, y, 0x1000, 1), 0x11223344u);
}

using Writes = std::vector<std::pair<uint8_t, uint64_t>>;
using Stream = std::function<void(GSState&)>;
using testing_support::DepthTest;
using testing_support::Zbuf;

// Sends register writes as one packet of address and data pairs, with the loop count equal to the
// number of writes. Order matters: a write to XYZ2 kicks a vertex with the colour and UV written
// before it.
void Write(GSState& gs, const Writes& writes) {
    gs_test::GifPacket p;
    p.tag({static_cast<uint32_t>(writes.size()), true, false, 0, gs_test::kPacked, 1, {0xE}});
    for (const auto& [reg, value] : writes) p.ad(reg, value);
    gs.ProcessGifPacket<2>(p.data(), p.qwords());
}
// A C_32 frame at block 0, 512 pixels wide, without depth writes, tests or blending, unless the stream
// changes them.
void Defaults(GSState& gs) {
    using namespace gs_test;
    // PRMODECONT 1 makes the flags in PRIM, such as texturing and blending, take effect. Registers
    // absent from this list, DTHE and ALPHA_1 among them, keep their earlier values when a
    // renderer is used for a second stream.
    Write(gs, {{gs_reg::PRMODECONT, 1},
               {gs_reg::FRAME_1, regFrame(0, 8, psm::C_32, 0)},
               {gs_reg::ZBUF_1, Zbuf(200, psm::Z_32, true)},
               {gs_reg::SCISSOR_1, regScissor(0, 511, 0, 511)},
               {gs_reg::XYOFFSET_1, regXyoffset(0, 0)},
               {gs_reg::TEST_1, 0}});
}

// The CPU primitive renderer against the software renderer: one GS stream (register writes, uploads and the
// kicked draw) goes through the software renderer drawing on the GS thread, and through the probe renderer
// whose draw calls the hook. Local memory must end byte for byte the same.
class SoftwarePrimitiveDraw : public testing_support::RendererTest {
protected:
    // The base fixture is set up first. The converter table is filled here because the tests also
    // run the software vertex path.
    void SetUp() override {
        RendererTest::SetUp();
        FillSwVertexConverterTable();
        ActiveGSOptions.HwDrawModeH = 8;
        ActiveGSOptions.HwDrawModeI = 1;
    }

    // The software renderer's local memory after the stream. The process holds one local memory at a time:
    // the probe renderer makes way and comes back new.
    std::vector<uint8_t> SoftwareResult(const Stream& stream) {
        // Must come before the software renderer is built. From here until the new probe renderer
        // is stored, the fixture's renderer pointer is stale.
        ActiveGSRenderer.reset();
        std::vector<uint8_t> memory;
        {
            auto sw = std::make_unique<isa_native::GSRendererSW>(0);
            Defaults(*sw);
            stream(*sw);
            // The last primitive stays queued until a flush. Sync then waits for the rasterizer,
            // so the copy below sees finished pixels.
            sw->FlushDraws(GSFlushReason::Unknown);
            sw->Sync();
            // Copied out because this memory goes away with the software renderer at the end of
            // the scope, which must close before the probe renderer is made.
            memory.assign(sw->localMemory.vm, sw->localMemory.vm + kGSMemoryBytes);
        }
        auto r = std::make_unique<testing_support::ProbeRenderer>();
        // Both raw pointers are refreshed, since the old ones refer to destroyed objects. Targets
        // or sources a test obtained before this call must not be used after it.
        renderer = r.get();
        ActiveGSRenderer = std::move(r);
        cache = ActiveTextureCache.get();
        return memory;
    }

    // What a test needs to judge one hook call: whether it drew, under which draw number, and how
    // long the upload log was beforehand.
    struct HookRun {
        bool drawn = false;
        uint64_t drawNumber = 0;
        size_t logged = 0;  // records in the upload log before the draw
    };
    // The stream through the probe renderer from cleared local memory, its draw handed to the hook after
    // inDraw (when given) changed what the GS core let through.
    HookRun HookResult(const Stream& stream, bool invalidate = true, bool record = true,
                       const std::function<void(GSRendererHW&)>& inDraw = nullptr) {
        // Removes what an earlier stream left on the same renderer. The comparison covers all of
        // local memory, so leftovers outside the drawn box would also count as a difference.
        std::memset(renderer->localMemory.vm, 0, kGSMemoryBytes);
        Defaults(*renderer);
        stream(*renderer);
        HookRun run;
        // Read after the stream, whose texture uploads may be logged too, and before the flush
        // that triggers the draw. Growth beyond this count therefore belongs to the draw.
        run.logged = renderer->uploads.size();
        renderer->onDraw = [&] {
            // Taken while the draw is running, so it can be matched with the number stored in the
            // upload record.
            run.drawNumber = GSState::drawCounter;
            if (inDraw) inDraw(*renderer);
            run.drawn = GSRendererHW::SwPrimitiveHook(*renderer, invalidate, record);
        };
        const int before = renderer->draws;
        renderer->FlushDraws(GSFlushReason::Unknown);
        // The callback refers to locals of this function, so it must not outlive the call.
        renderer->onDraw = nullptr;
        // Without this check, a draw dropped before the hook would leave drawn false and look like
        // a refusal by the hook.
        EXPECT_EQ(renderer->draws, before + 1) << "the draw did not reach the renderer";
        return run;
    }
    // Expects a copy of exactly kGSMemoryBytes, since that many bytes are read from both sides.
    bool SameMemory(const std::vector<uint8_t>& expected) const {
        return std::memcmp(expected.data(), renderer->localMemory.vm, kGSMemoryBytes) == 0;
    }
};

// Colours and alpha that differ pixel by pixel.
std::vector<uint8_t> Pattern(int w, int h, int bytesPerPixel, uint32_t seed) {
    // The bytes depend only on the seed, so both renderers receive identical uploads, while
    // another seed gives new contents. Each byte is taken from bits 16 to 23 of the generator's
    // state.
    std::vector<uint8_t> bytes(static_cast<size_t>(w * h * bytesPerPixel));
    uint32_t x = seed;
    for (uint8_t& b : bytes) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
    return bytes;
}

using gs_sw_test::rgbaq;
using gs_sw_test::xyz;

// A sprite at (8, 8)-(24, 24) sampling the 16 x 16 texture at block 0x1000 whole, in the C_32 texture
// uploaded there unless the caller uploads another and gives its TEX0.
void TexturedSprite(GSState& gs, uint64_t tex1, uint64_t tex0Bits = 0) {
    using namespace gs_test;
    // Zero stands for the default texture. A caller passing its own TEX0 must already have
    // uploaded the texels.
    if (tex0Bits == 0) {
        gs_sw_test::upload(gs, 0x1000, psm::C_32, 16, 16, Pattern(16, 16, 4, 7));
        tex0Bits = 0x1000 | uint64_t{1} << 14 | tex0(psm::C_32, 4, 4, 1, 0);
    }
    // Each UV is written before its XYZ2 because the position write kicks the vertex. The sprite
    // spans 24 - 8 = 16 pixels and 16 texels, so the scale is one to one.
    Write(gs, {{gs_reg::TEX0_1, tex0Bits},
               {gs_reg::TEX1_1, tex1},
               {gs_reg::CLAMP_1, regClamp(1, 1, 0, 0, 0, 0)},
               {gs_reg::PRIM, regPrim(6, 0x02 | 0x20)},  // TME, FST
               {gs_reg::RGBAQ, rgbaq(0x40, 0x80, 0xC0, 0x80)},
               {gs_reg::UV, regUv(0, 0)},
               {gs_reg::XYZ2, xyz(8, 8)},
               {gs_reg::UV, regUv(16 * 16, 16 * 16)},
               {gs_reg::XYZ2, xyz(24, 24)}});
}

// Level 1 (8 x 8 at block 0x1100) chosen by a constant level of detail K = 1.0 with nearest filtering.
void MipmappedSprite(GSState& gs) {
    using namespace gs_test;
    // The levels use different seeds, so if one renderer sampled level 0 and the other level 1,
    // their frames would differ.
    gs_sw_test::upload(gs, 0x1000, psm::C_32, 16, 16, Pattern(16, 16, 4, 7));
    gs_sw_test::upload(gs, 0x1100, psm::C_32, 8, 8, Pattern(8, 8, 4, 11));
    // Level 1's base and its buffer width of 1 must be in place before TexturedSprite kicks the
    // draw.
    Write(gs, {{gs_reg::MIPTBP1_1, 0x1100 | uint64_t{1} << 14}});
    // TEX1: LCM 0, MXL [4:2], MMIN [8:6] (2: nearest within and between levels), K [43:32] in 1/16.
    TexturedSprite(gs, 1 | 1 << 2 | 2 << 6 | uint64_t{16} << 32);
}

// An 8-bit palettised texture whose palette (C_32, block 0x1200) TEX0 loads.
void PalettedSprite(GSState& gs) {
    using namespace gs_test;
    // The width of 2 means 128 pixels, and TEX0 below has to repeat it for the texels to be found
    // at the same addresses.
    gs_sw_test::upload(gs, 0x1000, psm::P_8, 16, 16, Pattern(16, 16, 1, 5), 2);
    // 16 x 16 gives the 256 entries an 8-bit index can select. The palette must be uploaded before
    // TEX0 is written, because that write loads it.
    gs_sw_test::upload(gs, 0x1200, psm::C_32, 16, 16, Pattern(16, 16, 4, 13));
    const uint64_t bits = 0x1000 | uint64_t{2} << 14 | tex0(psm::P_8, 4, 4, 1, 1) | uint64_t{0x1200} << 37 |
                          uint64_t{1} << 61;  // CLD 1: load the palette
    TexturedSprite(gs, 0, bits);
}

TEST_F(SoftwarePrimitiveDraw, LeavesLocalMemoryAsTheSoftwareRendererDoesAndLogsTheWrite) {
    using namespace gs_test;
    struct Case {
        const char* why;
        Stream stream;
        GSRect box;
        uint32_t framePsm;
    };
    // The right and bottom edges of each box are exclusive, as the point at (5, 5) with box (5, 5,
    // 6, 6) shows.
    const Case cases[] = {
        {"a small textured sprite", [](GSState& gs) { TexturedSprite(gs, 0); }, {8, 8, 24, 24}, psm::C_32},
        {"a bilinear textured sprite", [](GSState& gs) { TexturedSprite(gs, 1 << 5); }, {8, 8, 24, 24}, psm::C_32},
        {"a mipmapped textured sprite", MipmappedSprite, {8, 8, 24, 24}, psm::C_32},
        {"a palettised textured sprite", PalettedSprite, {8, 8, 24, 24}, psm::C_32},
        {"an untextured blended sprite over a C_16 frame",
         [](GSState& gs) {
             // Gives the blend a varied background to read. The 32 x 32 area covers the whole
             // sprite, which ends at (28, 20).
             gs_sw_test::upload(gs, 0, psm::C_16, 32, 32, Pattern(32, 32, 2, 3), 8);
             Write(gs, {{gs_reg::FRAME_1, regFrame(0, 8, psm::C_16, 0)},
                        {gs_reg::ALPHA_1, gs_sw_test::alpha(0, 1, 0, 1)},  // (Cs - Cd) x As + Cd
                        {gs_reg::PRIM, regPrim(6, 0x08)},                  // ABE
                        {gs_reg::RGBAQ, rgbaq(200, 100, 50, 0x40)},
                        {gs_reg::XYZ2, xyz(4, 4)},
                        {gs_reg::XYZ2, xyz(28, 20)}});
         },
         {4, 4, 28, 20},
         psm::C_16},
        {"a dithered Gouraud line",
         [](GSState& gs) {
             // The 16-bit frame gives dithering lower colour bits to act on. Each vertex has its
             // own colour, so the shading changes along the line.
             Write(gs, {{gs_reg::FRAME_1, regFrame(0, 8, psm::C_16, 0)},
                        {gs_reg::DTHE, 1},
                        {gs_reg::DIMX, 0x7654321076543210},
                        {gs_reg::PRIM, regPrim(1, 0x01)},  // IIP
                        {gs_reg::RGBAQ, rgbaq(10, 200, 90, 0x80)},
                        {gs_reg::XYZ2, xyz(2, 3)},
                        {gs_reg::RGBAQ, rgbaq(250, 20, 140, 0x80)},
                        {gs_reg::XYZ2, xyz(40, 20)}});
         },
         {2, 3, 40, 20},
         psm::C_16},
        {"a point gets a box of one pixel",
         [](GSState& gs) {
             Write(gs, {{gs_reg::PRIM, regPrim(0)}, {gs_reg::RGBAQ, rgbaq(1, 2, 3, 4)}, {gs_reg::XYZ2, xyz(5, 5)}});
         },
         {5, 5, 6, 6},
         psm::C_32},
        {"a textured sprite on 8-pixel columns cut by the scissor",
         [](GSState& gs) {
             // The scissor's limits are inclusive: a maximum x of 12 keeps columns 8 to 12, so the
             // box ends at 13 instead of 24.
             Write(gs, {{gs_reg::SCISSOR_1, regScissor(0, 12, 0, 511)}});
             TexturedSprite(gs, 0);
         },
         {8, 8, 13, 24},
         psm::C_32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The reference run comes first because it also supplies a new probe renderer, so
        // registers such as DTHE do not carry over from one case to the next.
        const std::vector<uint8_t> expected = SoftwareResult(c.stream);
        const HookRun run = HookResult(c.stream);
        ASSERT_TRUE(run.drawn);
        EXPECT_TRUE(SameMemory(expected));
        // Exactly one record is added, and the checks below tie it to this draw, its clipped box
        // and the frame's base, width and format.
        ASSERT_EQ(renderer->uploads.size(), run.logged + 1);
        const GSUploadRecord& record = renderer->uploads.back();
        EXPECT_EQ(record.drawNumber, run.drawNumber);
        EXPECT_EQ(record.rect, c.box);
        EXPECT_EQ(record.bitbltbuf.dbp(), 0u);
        EXPECT_EQ(record.bitbltbuf.dbw(), 8u);
        EXPECT_EQ(record.bitbltbuf.dpsm(), c.framePsm);
        EXPECT_EQ(record.kind, 0u);
        EXPECT_EQ(record.flag, 0u);
    }
}

TEST_F(SoftwarePrimitiveDraw, TheCacheDropsWhatItHeldOfTheBoxAndTheTextureRecordsAreReused) {
    // The second draw samples new contents of the texture through the same texture record.
    const Stream second = [](GSState& gs) {
        gs_sw_test::upload(gs, 0x1000, psm::C_32, 16, 16, Pattern(16, 16, 4, 99));
        TexturedSprite(gs, 0);
    };
    // Run before the target and source are created, because it replaces the renderer and its
    // cache.
    const std::vector<uint8_t> expected = SoftwareResult(second);

    GSTextureCache::Target* target = MakeTarget(0, 8, psm::C_32, 64, 32);
    target->validRGB = target->validAlphaLow = target->validAlphaHigh = 1;
    // Describes a 64 x 32 texture at block 0 with the frame's own width and format, so the
    // sprite's box lies inside it.
    const GIFRegTEX0 over{uint64_t{8} << 14 | gs_test::tex0(psm::C_32, 6, 5)};
    GSTextureCache::Source* source =
        cache->CreateSource(over, {0}, {0}, nullptr, 0, 0, nullptr, nullptr, nullptr, {}, false);
    ASSERT_NE(source, nullptr);
    ASSERT_TRUE(HookResult([](GSState& gs) { TexturedSprite(gs, 0); }).drawn);
    // The pointer serves only as a key here. The source may already be freed, so it must not be
    // dereferenced.
    EXPECT_EQ(cache->sourceMap.sources.count(source), 0u);
    // Unlike the source, the target is kept and marked: the region to refresh from local memory is
    // the sprite's box, not the full 64 x 32.
    ASSERT_FALSE(target->dirtyRegions.empty());
    EXPECT_EQ(target->dirtyRegions.BoundingRect(target->TEX0.raw, target->unscaledSize), (GSRect{8, 8, 24, 24}));

    GSTextureCacheSW::Texture* level0 = renderer->swTextures[0].get();
    ASSERT_NE(level0, nullptr);
    ASSERT_TRUE(HookResult(second).drawn);
    // The same record must serve the second draw, while the memory check after it shows that the
    // texels of seed 99 were read, not those of seed 7.
    EXPECT_EQ(renderer->swTextures[0].get(), level0);
    EXPECT_TRUE(SameMemory(expected));
}

TEST_F(SoftwarePrimitiveDraw, TheFrameMaskNamesTheChannelsATargetThereLosesAndTheCallerChoosesTheBookkeeping) {
    using namespace gs_test;
    // The target and renderer serve all the cases, so regions are cleared for each one and records
    // are counted from run.logged.
    GSTextureCache::Target* target = MakeTarget(0, 8, psm::C_32, 64, 32);
    const struct {
        const char* why;
        uint32_t fbmsk;
        // invalidate controls the dirty region on the target and record controls the upload log
        // entry. The last row turns both off, yet the draw must still happen.
        bool invalidate, record;
        size_t regions, records;
        uint32_t channels;  // bit 0 red, 1 green, 2 blue, 3 alpha
    } cases[] = {
        {"colour and alpha", 0, true, true, 1, 1, 0xF},
        {"alpha kept: the colour channels", 0xFF000000u, true, true, 1, 1, 0x7},
        {"colour kept: the alpha channel", 0x00FFFFFFu, true, true, 1, 1, 0x8},
        {"neither invalidation nor record", 0, false, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        target->dirtyRegions.clear();
        const uint32_t fbmsk = c.fbmsk;
        const HookRun run = HookResult(
            [fbmsk](GSState& gs) {
                Write(gs, {{gs_reg::FRAME_1, regFrame(0, 8, psm::C_32, fbmsk)},
                           {gs_reg::PRIM, regPrim(6)},
                           {gs_reg::RGBAQ, rgbaq(9, 8, 7, 6)},
                           {gs_reg::XYZ2, xyz(0, 0)},
                           {gs_reg::XYZ2, xyz(16, 16)}});
            },
            c.invalidate, c.record);
        ASSERT_TRUE(run.drawn);
        EXPECT_EQ(renderer->uploads.size(), run.logged + c.records);
        ASSERT_EQ(target->dirtyRegions.size(), c.regions);
        // Bits protected by the mask do not change, so their channels stay valid in the target:
        // 0xFF000000 protects alpha and leaves 0x7. With no region the union is 0.
        EXPECT_EQ(target->dirtyRegions.ChannelUnion(), c.channels);
    }
}

TEST_F(SoftwarePrimitiveDraw, DrawsItCannotDoOrThatWriteNothingAreRefusedUntouched) {
    using namespace gs_test;
    // Builds a stream whose extra register writes follow the defaults and precede the vertices, so
    // they apply to the sprite.
    const auto sprite = [](Writes state) {
        return [state](GSState& gs) {
            Write(gs, state);
            Write(gs, {{gs_reg::PRIM, regPrim(6)},
                       {gs_reg::RGBAQ, rgbaq(9, 8, 7, 6)},
                       {gs_reg::XYZ2, xyz(0, 0)},
                       {gs_reg::XYZ2, xyz(16, 16)}});
        };
    };
    // inDraw edits the state once the draw has passed the GS core. The last case needs this: it
    // arrives with an ordinary test, and only then is the depth test switched to one that never
    // passes.
    const struct {
        const char* why;
        Stream stream;
        std::function<void(GSRendererHW&)> inDraw;
    } cases[] = {
        {"a 24-bit frame with the destination-alpha test",
         sprite({{gs_reg::FRAME_1, regFrame(0, 8, psm::C_24, 0)}, {gs_reg::TEST_1, uint64_t{1} << 14}}), nullptr},
        {"every frame bit masked, depth not written", sprite({{gs_reg::FRAME_1, regFrame(0, 8, psm::C_32, ~0u)}}),
         nullptr},
        // The GS core drops such a draw itself; the hook's other callers may still hand it one.
        {"a depth test that never passes", sprite({{gs_reg::ZBUF_1, Zbuf(200, psm::Z_32, false)}}),
         [](GSRendererHW& r) { r.currentContext->TEST.raw = DepthTest(0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const HookRun run = HookResult(c.stream, true, true, c.inDraw);
        EXPECT_FALSE(run.drawn);
        // The refusal has to come before a rasterizer is created. This can be checked in each
        // round because no case in this test draws.
        EXPECT_EQ(renderer->swRasterizer, nullptr);
        EXPECT_EQ(renderer->uploads.size(), run.logged);
        // These streams upload nothing and HookResult clears memory first, so an untouched memory
        // is all zeros.
        const std::vector<uint8_t> cleared(kGSMemoryBytes, 0);
        EXPECT_TRUE(SameMemory(cleared));
    }
}

TEST_F(SoftwarePrimitiveDraw, TheDitherMatrixIsExpandedOnlyWhenDimxChanges) {
    using namespace gs_test;
    const auto line = [](uint64_t dimx) {
        return [dimx](GSState& gs) {
            Write(gs, {{gs_reg::FRAME_1, regFrame(0, 8, psm::C_16, 0)},
                       {gs_reg::DTHE, 1},
                       {gs_reg::DIMX, dimx},
                       {gs_reg::PRIM, regPrim(1)},
                       {gs_reg::RGBAQ, rgbaq(10, 200, 90, 0x80)},
                       {gs_reg::XYZ2, xyz(2, 3)},
                       {gs_reg::XYZ2, xyz(40, 20)}});
        };
    };
    // This reference is used across SoftwareResult, which replaces the renderer, so the cache must
    // not belong to one renderer.
    const isa_native::GSDitherCache& dither = GSRendererHW::SwPrimitiveDitherCache();
    ASSERT_TRUE(HookResult(line(0x1234123412341234)).drawn);
    // Counted after a first draw, because earlier tests may already have used the cache. Only
    // differences from this number mean anything.
    const uint64_t expansions = dither.Expansions();
    ASSERT_TRUE(HookResult(line(0x1234123412341234)).drawn);
    EXPECT_EQ(dither.Expansions(), expansions);
    const std::vector<uint8_t> expected = SoftwareResult(line(0x7654321076543210));
    ASSERT_TRUE(HookResult(line(0x7654321076543210)).drawn);
    // One more for the new matrix. The reference run in between used the same DIMX but must not
    // add to this count or fill this cache, or the difference would not be 1.
    EXPECT_EQ(dither.Expansions(), expansions + 1);
    EXPECT_TRUE(SameMemory(expected));
}

}  // namespace
