/*
 * Drives the software renderer with GIF register writes and compares the result with values worked
 * out by hand, read either from GS local memory or from a display texture. The fixtures share one
 * order: fill the vertex converter table, create the renderer with a worker count, send register
 * state, then draw. FlushDraws may only queue a batch for the workers and Sync waits for them, so
 * pixels are read after both. The image suites run with no workers and with three, against the
 * same expected pixels. The page fence tests look at the renderer while draws are still queued,
 * and the last test reruns the image suites in child processes with another choice of scanline
 * function.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/FsUtil.h"

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/Headless/GSDeviceHeadless.h"
#include "moltra/GS/Renderers/Headless/GSTextureHeadless.h"
#include "moltra/GS/Renderers/SW/GSRasterizerData.h"
#include "moltra/GS/Renderers/SW/GSRasterizerList.h"
#include "moltra/GS/Renderers/SW/GSRendererSW.h"
#include "moltra/GS/Renderers/SW/GSTextureCacheSW.h"
#include "moltra/GS/Renderers/SW/GSVertexConverterTable.h"
#include "tests/moltra/GS/GSGifPacketBuilder.h"
#include "tests/moltra/GS/GSLogCapture.h"
#include "tests/moltra/GS/Renderers/SW/GSRendererSWTestSupport.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

namespace {

using isa_native::GSRendererSW;
using namespace gs_sw_test;

// The parameter is the worker count handed to the renderer. Expected pixels don't mention it, so a
// test that passes with 0 and fails with 3 points at how draws are split or ordered between
// threads.
class SoftwareRendererTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        // The table is filled before the renderer exists, because vertices sent later are
        // converted through it.
        FillSwVertexConverterTable();
        gs = std::make_unique<GSRendererSW>(GetParam());
        // The baseline state is a 32-bit frame at page 0, depth writes masked, a depth test that
        // passes whatever is stored (ZTST 1) and a zero XYOFFSET, so that vertex coordinates are
        // frame pixels. PRMODECONT 1 takes the drawing attributes from PRIM, which is where the
        // tests put them.
        send(*gs, {{gs_reg::FRAME_1, regFrame(0, kFbw, 0, 0)},
                   {gs_reg::ZBUF_1, zbuf(1)},
                   {gs_reg::SCISSOR_1, regScissor(0, 639, 0, 447)},
                   {gs_reg::XYOFFSET_1, regXyoffset(0, 0)},
                   {gs_reg::TEST_1, testZ(1)},
                   {gs_reg::PRMODECONT, 1}});
    }

    // The second XYZ2 completes the sprite, so the colour has to be written before it. The right
    // and bottom edges are exclusive: (0, 0) to (10, 10) covers 100 pixels. The sprite is only
    // batched here and reaches memory after flush().
    void sprite(int x0, int y0, int x1, int y1, uint64_t colour, uint32_t z = 0, uint32_t attributes = 0) {
        send(*gs, {{gs_reg::PRIM, regPrim(6, attributes)},
                   {gs_reg::RGBAQ, colour},
                   {gs_reg::XYZ2, xyz(x0, y0, z)},
                   {gs_reg::XYZ2, xyz(x1, y1, z)}});
    }
    // Makes local memory readable by the test: the flush turns the batched vertices into a draw,
    // and the sync waits until the workers have finished it. With the sync left out, frame() could
    // read a half-drawn image when there are workers.
    void flush() {
        gs->FlushDraws(GSFlushReason::Unknown);
        static_cast<GSRendererSW&>(*gs).Sync();
    }
    // Reads through the pixel format table, so the swizzled layout of local memory is undone for
    // base block 0 and the width that SetUp gave the frame.
    uint32_t frame(int x, int y) const {
        return GSPixelFormatTable[psm::C_32].readPixel(gs->localMemory, x, y, 0, kFbw);
    }

    std::unique_ptr<GSRendererSW> gs;
};

TEST_P(SoftwareRendererTest, FlatSpriteFillsExactlyTheScissor) {
    // Scissor bounds are inclusive, so this leaves 40 x 20 pixels. The sprite is larger on every
    // side, so each edge of the result comes from the scissor.
    send(*gs, {{gs_reg::SCISSOR_1, regScissor(10, 49, 20, 39)}});
    sprite(0, 0, 64, 64, rgbaq(200, 100, 50, 128));
    flush();
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const bool inside = x >= 10 && x <= 49 && y >= 20 && y <= 39;
            // Red is in the lowest byte: (200, 100, 50, 128) is C8, 64, 32, 80 in hexadecimal and
            // reads back as 0x803264C8. Pixels outside must still hold the zero of a new
            // renderer's memory.
            ASSERT_EQ(frame(x, y), inside ? 0x803264C8u : 0u) << x << "," << y;
        }
}

TEST_P(SoftwareRendererTest, GouraudTriangleHasExactGradients) {
    // Attribute 1 turns on Gouraud shading. The colour rises by 240 over 30 pixels, exactly 8 a
    // pixel, so the expected values need no rounding tolerance.
    send(*gs, {{gs_reg::PRIM, regPrim(3, 1)},
               {gs_reg::RGBAQ, rgbaq(0, 0, 0, 128)},
               {gs_reg::XYZ2, xyz(0, 0)},
               {gs_reg::RGBAQ, rgbaq(240, 0, 0, 128)},
               {gs_reg::XYZ2, xyz(30, 0)},
               {gs_reg::RGBAQ, rgbaq(0, 240, 0, 128)},
               {gs_reg::XYZ2, xyz(0, 30)}});
    flush();
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            // Pixel (3, 5) has red 24 and green 40 and reads 0x80002818. Pixels with x + y equal
            // to 30 lie on the slanted edge, which the fill rule leaves out.
            const uint32_t expected = x + y < 30 ? (8u * x) | (8u * y) << 8 | 0x80u << 24 : 0;
            ASSERT_EQ(frame(x, y), expected) << x << "," << y;
        }
}

TEST_P(SoftwareRendererTest, DepthTestsAgainstAPrefilledBuffer) {
    // Depth 500 on the left half, 1500 on the right half, then a sprite at depth 1000 over both.
    send(*gs, {{gs_reg::ZBUF_1, zbuf(0)}, {gs_reg::TEST_1, testZ(1)}});
    sprite(0, 0, 16, 8, rgbaq(1, 1, 1, 128), 500);
    sprite(16, 0, 32, 8, rgbaq(1, 1, 1, 128), 1500);
    flush();
    struct Case {
        // ZTST 2 passes when the new depth is greater than or equal to the stored one, 3 only when
        // it is greater. The two cases at depth 500 differ just in that equality: the left half
        // stores 500, so 2 draws there and 3 doesn't.
        uint32_t ztst;
        uint32_t z;
        bool left, right;
    };
    const Case cases[] = {
        {2, 1000, true, false}, {3, 1000, true, false}, {2, 500, true, false}, {3, 500, false, false}};
    for (const Case& c : cases) {
        // Depth writes are masked from here on, for the test sprite too, so each case compares
        // with the prefilled 500 and 1500 and not with what an earlier case left.
        send(*gs, {{gs_reg::ZBUF_1, zbuf(1)}, {gs_reg::TEST_1, testZ(1)}});
        sprite(0, 0, 32, 8, rgbaq(1, 1, 1, 128));  // the colour again, the depth kept
        flush();
        send(*gs, {{gs_reg::TEST_1, testZ(c.ztst)}});
        sprite(0, 0, 32, 8, rgbaq(9, 9, 9, 128), c.z);
        flush();
        // (3, 3) lies in the half prefilled with 500 and (20, 3) in the half with 1500. The
        // background colour was redrawn for this case, so a 9 in each channel can only come from
        // the tested sprite.
        EXPECT_EQ(frame(3, 3) == 0x80090909u, c.left) << "ztst " << c.ztst << " z " << c.z;
        EXPECT_EQ(frame(20, 3) == 0x80090909u, c.right) << "ztst " << c.ztst << " z " << c.z;
    }
}

// Blending computes (A - B) x C / 128 + D for each colour channel, so a factor of 64 halves. In
// the first case red is (200 - 40) / 2 + 40 = 120 (0x78), and blue is (50 - 120) / 2 + 120 = 85
// (0x55), which also covers a negative difference. The top byte of each result is the source
// alpha, 0x40.
TEST_P(SoftwareRendererTest, BlendFormulasOverAKnownDestination) {
    struct Case {
        const char* why;
        uint64_t alpha;
        uint32_t expected;
    };
    // Cs (200, 100, 50), As 64 over Cd (40, 80, 120), alpha 0x30 stays the source's.
    const Case cases[] = {
        {"(Cs - Cd) x As + Cd", alpha(0, 1, 0, 1), 0x40555A78u},
        {"(Cs - 0) x FIX + Cd", alpha(0, 2, 2, 1, 64), 0x4091828Cu},
        {"(Cd - 0) x As + Cs", alpha(1, 2, 0, 0), 0x406E8CDCu},
    };
    for (const Case& c : cases) {
        send(*gs, {{gs_reg::COLCLAMP, 1}});
        // Sent without the blend attribute, so it replaces the previous case's result and every
        // formula starts from the same destination.
        sprite(0, 0, 8, 8, rgbaq(40, 80, 120, 0x30));
        flush();
        send(*gs, {{gs_reg::ALPHA_1, c.alpha}});
        sprite(0, 0, 8, 8, rgbaq(200, 100, 50, 64), 0, 8);  // ABE
        flush();
        EXPECT_EQ(frame(4, 4), c.expected) << c.why;
    }
}

TEST_P(SoftwareRendererTest, TrianglesSharingADiagonalUnderAnAdditiveBlendDrawEachPixelOnce) {
    // FIX 128 is a factor of one, so each draw adds the whole source colour to the destination. A
    // pixel covered by both triangles would read (20, 40, 60) instead of (10, 20, 30).
    send(*gs, {{gs_reg::ALPHA_1, alpha(0, 2, 2, 1, 128)}});
    const std::pair<float, float> quad[4] = {{3.25f, 2.5f}, {60.75f, 5.0f}, {57.5f, 41.25f}, {1.0f, 37.75f}};
    auto corner = [&](int i) {
        // Vertex positions have four fraction bits. The corners are multiples of a quarter, so the
        // conversion is exact: 3.25 becomes 52.
        return regXyz(static_cast<uint32_t>(quad[i].first * 16), static_cast<uint32_t>(quad[i].second * 16), 0);
    };
    send(*gs, {{gs_reg::PRIM, regPrim(3, 8)},  // ABE
               {gs_reg::RGBAQ, rgbaq(10, 20, 30, 128)},
               {gs_reg::XYZ2, corner(0)},
               {gs_reg::XYZ2, corner(1)},
               {gs_reg::XYZ2, corner(2)},
               {gs_reg::XYZ2, corner(0)},
               {gs_reg::XYZ2, corner(2)},
               {gs_reg::XYZ2, corner(3)}});
    flush();
    int drawn = 0;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            const uint32_t p = frame(x, y) & 0xFFFFFF;
            // Black or one single addition are the only values allowed; 0x3C2814 would mean that
            // the shared diagonal was drawn twice.
            ASSERT_TRUE(p == 0 || p == 0x1E140A) << x << "," << y << " " << std::hex << p;
            drawn += p != 0;
        }
    // Every pixel centre inside the convex quad is drawn.
    auto inside = [&](float px, float py) {
        // The corners run clockwise on screen with y pointing down, so the cross product is zero
        // or more on the inner side of each edge. Reversing their order would turn the test inside
        // out.
        for (int i = 0; i < 4; ++i) {
            const auto [ax, ay] = quad[i];
            const auto [bx, by] = quad[(i + 1) % 4];
            if ((bx - ax) * (py - ay) - (by - ay) * (px - ax) < 0) return false;
        }
        return true;
    };
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            if (inside(static_cast<float>(x), static_cast<float>(y)) && (frame(x, y) & 0xFFFFFF) == 0) {
                // Only a centre on an outer edge may be left out, by the fill rule.
                bool onEdge = false;
                for (int i = 0; i < 4; ++i) {
                    const auto [ax, ay] = quad[i];
                    const auto [bx, by] = quad[(i + 1) % 4];
                    // The comparison with exactly zero is reliable: the coordinates are multiples
                    // of a quarter and small enough for these float products to carry no rounding.
                    onEdge = onEdge || (bx - ax) * (y - ay) - (by - ay) * (x - ax) == 0;
                }
                ASSERT_TRUE(onEdge) << "missed " << x << "," << y;
            }
    // Guards against a nearly empty image. The quad's area is 2046 pixels, so the limit leaves
    // wide room for edge rules.
    EXPECT_GT(drawn, 1500);
}

TEST_P(SoftwareRendererTest, SyncAddsThePixelsDrawnToTheFillRate) {
    // The counter is global and keeps its value between tests, so only the difference is checked.
    double& fillrate = GSGlobalPerfCounters.counters[6];
    const double before = fillrate;
    sprite(0, 0, 10, 10, rgbaq(1, 2, 3, 4));
    gs->FlushDraws(GSFlushReason::Unknown);
    gs->Sync();
    EXPECT_EQ(fillrate, before + 100);
}

// With 0 workers the draws run on the calling thread. The child runs at the end of the file select
// these tests by the prefix Workers, so renaming it here means changing their filter too.
INSTANTIATE_TEST_SUITE_P(Workers, SoftwareRendererTest, ::testing::Values(0, 3));

TEST(SoftwareRenderer, CoverageAlphaOnlyForAntialiasedLinesAndTriangles) {
    FillSwVertexConverterTable();
    auto gs = std::make_unique<GSRendererSW>(0);
    send(*gs, {{gs_reg::PRMODECONT, 1}});
    struct Case {
        uint32_t type, attributes;
        bool expected;
    };
    // Attribute 0x10 requests antialiasing. The first two cases are a line and a triangle,
    // followed by a sprite and a point with the same attribute, then a triangle without it.
    const Case cases[] = {{1, 0x10, true}, {3, 0x10, true}, {6, 0x10, false}, {0, 0x10, false}, {3, 0, false}};
    for (const Case& c : cases) {
        send(*gs, {{gs_reg::PRIM, regPrim(c.type, c.attributes)}});
        // No vertices are sent, so the state that a flush would prepare is set by hand: the
        // environment to examine and the primitive class, which is 0 for points, 1 for lines, 2
        // for triangles and 3 for sprites.
        gs->traceEnv = &gs->env;
        gs->vertexTrace.primClass = c.type == 0 ? 0 : c.type <= 2 ? 1 : c.type <= 5 ? 2 : 3;
        EXPECT_EQ(gs->IsCoverageAlphaSupported(), c.expected) << c.type << " " << c.attributes;
    }
}

TEST(SoftwareRenderer, ThreadCountIsClampedTo64WithAWarning) {
    FillSwVertexConverterTable();
    // The capture has to exist before the renderer is created, since the warning is logged during
    // creation.
    LogCapture log;
    auto r = isa_native::CreateGSRendererSW(1000);
    ASSERT_TRUE(r);
    auto& sw = static_cast<GSRendererSW&>(*r);
    EXPECT_EQ(sw.Workers(), 64);
    EXPECT_TRUE(log.has("1000"));
    EXPECT_TRUE(log.has("64"));
}

TEST(SoftwareRenderer, ResetWaitsForQueuedDrawsAndEmptiesTheTextureCache) {
    FillSwVertexConverterTable();
    auto gs = std::make_unique<GSRendererSW>(2);
    gs->TextureCache()->Lookup(0x0000000028000000ull, 0, 0);  // a 256 x 1 32-bit texture record
    send(*gs, {{gs_reg::FRAME_1, regFrame(0, kFbw, 0, 0)},
               {gs_reg::SCISSOR_1, regScissor(0, 639, 0, 447)},
               {gs_reg::PRMODECONT, 1},
               {gs_reg::PRIM, regPrim(6)},
               {gs_reg::RGBAQ, rgbaq(7, 7, 7, 7)},
               {gs_reg::XYZ2, xyz(0, 0)},
               {gs_reg::XYZ2, xyz(640, 448)}});
    // Queues a full-screen sprite with no Sync after it, so the idle check below depends on
    // ResetState doing the waiting.
    gs->FlushDraws(GSFlushReason::Unknown);
    gs->ResetState(true);
    EXPECT_TRUE(gs->Rasterizer()->AllIdle());
    EXPECT_EQ(gs->TextureCache()->Size(), 0u);
}

}  // namespace

namespace {

// ---- Display readout -------------------------------------------------------------------------------------

class DisplayReadout : public ::testing::Test {
protected:
    // The renderer reads the display registers through a pointer to the fixture's own regs, so a
    // test can change a register and see the effect on its next call. The headless device keeps
    // textures in ordinary memory, where texel() can read them.
    void SetUp() override {
        FillSwVertexConverterTable();
        ActiveGSDevice = std::make_unique<GSDeviceHeadless>();
        gs = std::make_unique<GSRendererSW>(0);
        gs->privRegs = &regs;
    }
    void TearDown() override {
        // The renderer is destroyed first, the reverse of SetUp, so it doesn't outlive the device.
        gs.reset();
        ActiveGSDevice.reset();
    }

    // Circuit index shows fbw x 64 pixels of format psm from (x, y) of GS space, height rows tall.
    void show(int index, uint32_t psm, int32_t fbw, int32_t x, int32_t y, int32_t height) {
        // Fills in the decoded circuit directly instead of writing display registers. Both
        // rectangles hold left, top, right and bottom with exclusive ends, and a framebuffer
        // rectangle may run past 2048, which is how the wrapping tests are set up.
        GSDisplayCircuit& c = gs->displayCircuits.circuits[index];
        c.enabled = 1;
        c.fbp = 0;
        c.fbw = fbw;
        c.psm = static_cast<int32_t>(psm);
        c.magnification[0] = c.magnification[1] = 1;
        const int32_t fb[4] = {x, y, x + 64 * fbw, y + height};
        std::memcpy(c.framebufferRect, fb, sizeof fb);
        const int32_t display[4] = {0, 0, 64 * fbw, height};
        std::memcpy(c.displayRect, display, sizeof display);
    }
    void write(uint32_t psm, uint32_t fbw, int x, int y, uint32_t v) {
        GSPixelFormatTable[psm].writePixel(gs->localMemory, x, y, v, 0, fbw);
    }
    uint32_t texel(GSTexture* t, int x, int y) {
        auto* h = static_cast<GSTextureHeadless*>(t);
        uint32_t v;
        // Rows are stepped by the level's pitch, which may be larger than the visible width.
        std::memcpy(&v, h->LevelData(0) + static_cast<size_t>(y) * h->LevelPitch(0) + 4 * x, sizeof v);
        return v;
    }

    GSPrivilegedRegisters regs{};
    std::unique_ptr<GSRendererSW> gs;
};

TEST_F(DisplayReadout, VSyncCountsThePixelsDrawnBeforePresenting) {
    send(*gs, {{gs_reg::FRAME_1, regFrame(0, kFbw, 0, 0)},
               {gs_reg::SCISSOR_1, regScissor(0, 639, 0, 447)},
               {gs_reg::PRMODECONT, 1},
               {gs_reg::PRIM, regPrim(6)},
               {gs_reg::RGBAQ, rgbaq(1, 2, 3, 4)},
               {gs_reg::XYZ2, xyz(0, 0)},
               {gs_reg::XYZ2, xyz(10, 10)}});
    gs->FlushDraws(GSFlushReason::Unknown);
    double& fillrate = GSGlobalPerfCounters.counters[6];
    const double before = fillrate;
    // No Sync is called by the test, so the 100 pixels must be counted by the vertical sync
    // itself.
    gs->OnVSync(0, false, false);
    EXPECT_EQ(fillrate, before + 100);
}

TEST_F(DisplayReadout, MergedOutputReadsCircuitTwoIntoSlotOne) {
    show(1, psm::C_32, 10, 0, 0, 448);
    write(psm::C_32, 10, 5, 7, 0x11223344);
    float scale = 0;
    // A marker value that shows whether the call writes the offset.
    int32_t yOffset = -9;
    // Index -1 asks for the merged output. Only the second circuit is enabled, and asking for
    // index 1 afterwards must give the same texture object.
    GSTexture* t = gs->FetchDisplayTexture(-1, scale, yOffset);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(scale, 1.0f);
    EXPECT_EQ(yOffset, -9);  // never written
    EXPECT_EQ(texel(t, 5, 7), 0x11223344u);
    float s2;
    int32_t y2;
    EXPECT_EQ(gs->FetchDisplayTexture(1, s2, y2), t);
}

TEST_F(DisplayReadout, VerticalWrapPutsTheLastRowsFirst) {
    show(0, psm::C_32, 10, 0, 1904, 448);
    ASSERT_EQ(gs->displayCircuits.FramebufferSize(0).height, 448);
    // Each marked row stores its own number. The read starts at 1904 and meets the end of the
    // space after 2048 - 1904 = 144 rows, so output rows 0 to 143 are rows 1904 to 2047, and
    // output row 144 is row 0. The last, 447, is row 303.
    for (int y : {1904, 2047, 0, 303}) write(psm::C_32, 10, 3, y, 0xA0000000u | static_cast<uint32_t>(y));
    float scale;
    int32_t yOffset;
    GSTexture* t = gs->FetchDisplayTexture(0, scale, yOffset);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(texel(t, 3, 0), 0xA0000000u | 1904);
    EXPECT_EQ(texel(t, 3, 143), 0xA0000000u | 2047);
    EXPECT_EQ(texel(t, 3, 144), 0xA0000000u | 0);
    EXPECT_EQ(texel(t, 3, 447), 0xA0000000u | 303);
}

TEST_F(DisplayReadout, AlphaOfEachFramebufferFormat) {
    struct Case {
        uint32_t psm, stored, expected;
    };
    // A 24-bit pixel has no alpha of its own and reads as 0x80, whatever the top byte held. A
    // 16-bit pixel gives 0x80 or 0 from its top bit, and its red of 31 becomes 0xF8.
    const Case cases[] = {{psm::C_32, 0x12345678, 0x12345678},
                          {psm::C_24, 0x12345678, 0x80345678},
                          {psm::C_16, 0x801F, 0x800000F8},
                          {psm::C_16, 0x001F, 0x000000F8}};
    for (const Case& c : cases) {
        show(0, c.psm, 10, 0, 0, 64);
        write(c.psm, 10, 9, 9, c.stored);
        float scale;
        int32_t yOffset;
        GSTexture* t = gs->FetchDisplayTexture(0, scale, yOffset);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(texel(t, 9, 9), c.expected) << std::hex << c.psm;
    }
}

// Frames shorter than a block of their format (8 rows for both) read every row they show.
TEST_F(DisplayReadout, FramesShorterThanABlockReadEveryRow) {
    struct Case {
        uint32_t psm;
        int32_t rows;
    };
    const Case cases[] = {{psm::C_16, 1}, {psm::C_16, 2}, {psm::C_16, 4}, {psm::C_16, 7},
                          {psm::C_16, 8}, {psm::C_32, 4}, {psm::C_32, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.psm << std::dec << ", " << c.rows << " rows");
        show(0, c.psm, 1, 0, 0, c.rows);
        ASSERT_EQ(gs->displayCircuits.FramebufferSize(0).height, c.rows);
        const bool half = c.psm == psm::C_16;
        // The value changes along x and from row to row, so a row that is skipped, repeated or
        // shifted shows up. The 16-bit sum is at most 63 + 21 = 84, clear of the alpha bit.
        auto stored = [&](int x, int y) { return half ? 0x8000u | (x + 3 * y) : 0x80000000u | (x << 8 | y); };
        for (int y = 0; y < c.rows; ++y)
            for (int x = 0; x < 64; ++x) write(c.psm, 1, x, y, stored(x, y));
        float scale;
        int32_t yOffset;
        GSTexture* t = gs->FetchDisplayTexture(0, scale, yOffset);
        ASSERT_NE(t, nullptr);
        // A 16-bit pixel expands its 5-bit channels to the top of each byte, its alpha bit to 0x80.
        auto read = [&](uint32_t v) {
            // At x 40, y 1 the stored value is 0x802B: red 11 becomes 0x58, green 1 becomes 0x08,
            // and the texel is 0x80000858.
            return half ? (v & 0x1F) << 3 | (v >> 5 & 0x1F) << 11 | (v >> 10 & 0x1F) << 19 | 0x80000000u : v;
        };
        int wrong = 0;
        for (int y = 0; y < c.rows; ++y)
            for (int x = 0; x < 64; ++x) wrong += texel(t, x, y) != read(stored(x, y));
        EXPECT_EQ(wrong, 0);
    }
}

TEST_F(DisplayReadout, FeedbackTextureNeedsExtbufOnADisplayedFramebuffer) {
    show(0, psm::C_32, 10, 0, 0, 64);
    regs.DISPFB1 = 0;  // FBP 0
    // The feedback write address differs from the base of the displayed framebuffer, so no texture
    // is returned. Set to 0 below, it matches.
    regs.EXTBUF = 0x100;
    float scale;
    EXPECT_EQ(gs->FetchFeedbackTexture(scale), nullptr);
    regs.EXTBUF = 0;
    EXPECT_NE(gs->FetchFeedbackTexture(scale), nullptr);
}

TEST_F(DisplayReadout, WideAndWrappingReadsStayInsideTheBuffer) {
    // FBW 63 at an unaligned start, 2048 rows: far more than the 4 MiB buffer holds.
    show(0, psm::C_32, 63, 5, 3, 2048);
    float scale;
    int32_t yOffset;
    EXPECT_NE(gs->FetchDisplayTexture(0, scale, yOffset), nullptr);

    // A 16-bit frame wrapping at x 2048: the second part starts right after the first, 4 bytes a pixel.
    show(0, psm::C_16, 4, 1900, 0, 16);
    // The two sides of the wrap use different channels, red before x 2048 and green after it, and
    // the green is shifted by 7. Parts that are swapped, overlapped or misplaced therefore can't
    // match by chance.
    for (int x = 1888; x < 2048; ++x) write(psm::C_16, 4, x, 2, 0x8000 | static_cast<uint32_t>(x & 0x1F));
    for (int x = 0; x < 128; ++x) write(psm::C_16, 4, x, 2, 0x8000 | static_cast<uint32_t>((x + 7) & 0x1F) << 5);
    GSTexture* t = gs->FetchDisplayTexture(0, scale, yOffset);
    ASSERT_NE(t, nullptr);
    // 1900 rounded down to a multiple of 16 is 1888, so the first part is 160 pixels wide and the
    // remaining 96 of the 256 come from x 0 onwards. Texel 159 is red 31 and texel 160 is green 7.
    const int first = 2048 - 1888;  // the read starts at the 16-pixel block below 1900
    for (int i = 0; i < first; ++i) ASSERT_EQ(texel(t, i, 2), 0x80000000u | ((1888 + i) & 0x1F) << 3) << i;
    for (int i = 0; i < 256 - first; ++i) ASSERT_EQ(texel(t, first + i, 2), 0x80000000u | ((i + 7) & 0x1F) << 11) << i;
}

}  // namespace

namespace {

// ---- Textures ----------------------------------------------------------------------------------------------

constexpr uint32_t kTbp = 0x2000, kCbp = 0x3000;

uint32_t paletteColour(uint32_t i) {
    // Entry 3 is 0x80060C18. With i up to 31 the largest channel is 248, so no channel spills into
    // the next.
    return (8 * i) | (4 * i) << 8 | (2 * i) << 16 | 0x80u << 24;
}

class TexturedDraw : public SoftwareRendererTest {
protected:
    // A 16 x 16 texture of 8-bit indices x + y (mod 16) with a 256-entry 32-bit palette loaded by TEX0.
    void loadTexture(uint64_t tex1) {
        std::vector<uint8_t> indices(256);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) indices[16 * y + x] = static_cast<uint8_t>((x + y) & 15);
        upload(*gs, kTbp, psm::P_8, 16, 16, indices);
        // The palette block keeps entry i at position i with bits 3 and 4 swapped.
        std::vector<uint8_t> clut(1024);
        for (uint32_t pos = 0; pos < 256; ++pos) {
            // Position 8 holds entry 16 and position 16 holds entry 8. Without the swap, indices 8
            // to 15 would show the colours of entries 16 to 23.
            const uint32_t i = (pos & ~0x18u) | (pos & 8) << 1 | (pos & 0x10) >> 1;
            const uint32_t c = paletteColour(i & 31);
            std::memcpy(&clut[4 * pos], &c, 4);
        }
        upload(*gs, kCbp, psm::C_32, 16, 16, clut);
        // Texture and palette must both be uploaded by now, because the CLD field makes this write
        // load the palette from memory. Width and height are given as powers of two, 4 for 16
        // texels.
        const uint64_t tex0 = uint64_t{kTbp} | uint64_t{1} << 14 | uint64_t{psm::P_8} << 20 | uint64_t{4} << 26 |
                              uint64_t{4} << 30 | uint64_t{1} << 34 | uint64_t{1} << 35 | uint64_t{kCbp} << 37 |
                              uint64_t{1} << 61;  // TCC, decal, CLD 1
        send(*gs, {{gs_reg::TEX0_1, tex0}, {gs_reg::TEX1_1, tex1}, {gs_reg::CLAMP_1, 1 | 1 << 2}});
    }
    void texturedSprite(uint32_t u0) {
        // UV also has four fraction bits, so 16 x 16 spans 16 texels over 16 pixels, one texel a
        // pixel. No colour is sent, since decal mode takes it from the texture.
        send(*gs, {{gs_reg::PRIM, regPrim(6, 2 | 0x20)},  // TME, FST
                   {gs_reg::UV, regUv(u0, 0)},
                   {gs_reg::XYZ2, xyz(0, 0)},
                   {gs_reg::UV, regUv(u0 + 16 * 16, 16 * 16)},
                   {gs_reg::XYZ2, xyz(16, 16)}});
        flush();
    }
};

TEST_P(TexturedDraw, PaletteTextureAtTexelCentres) {
    loadTexture(0);
    texturedSprite(0);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) ASSERT_EQ(frame(x, y), paletteColour((x + y) & 15)) << x << "," << y;
}

TEST_P(TexturedDraw, BilinearAtHalfTexelsAveragesNeighbours) {
    loadTexture(uint64_t{1} << 5 | uint64_t{1} << 6);  // MMAG, MMIN linear
    texturedSprite(0);
    // Row 0 between texels x - 1 and x of row 0 and row -1 (clamped to 0): the average of x - 1 and x.
    for (int x = 1; x < 15; ++x) {
        // At x 5 red is (32 + 40) / 2 = 36. Neighbouring palette entries have even sums in each
        // channel, so the halving is exact. Column 0 is skipped, having no left neighbour to
        // average with.
        const uint32_t a = paletteColour(x - 1), b = paletteColour(x);
        uint32_t expected = 0;
        for (int ch = 0; ch < 4; ++ch)
            expected |= ((((a >> (8 * ch)) & 0xFF) + ((b >> (8 * ch)) & 0xFF)) / 2) << (8 * ch);
        EXPECT_EQ(frame(x, 0), expected) << x;
    }
}

TEST_P(TexturedDraw, UploadIntoATexturedPageIsSeenByTheNextDraw) {
    loadTexture(0);
    texturedSprite(0);
    std::vector<uint8_t> indices(256, 3);
    upload(*gs, kTbp, psm::P_8, 16, 16, indices);
    texturedSprite(0);
    // Pixel (5, 5) had index 10 in the first texture, so a stale cached copy would give the colour
    // of entry 10.
    EXPECT_EQ(frame(5, 5), paletteColour(3));
}

INSTANTIATE_TEST_SUITE_P(Workers, TexturedDraw, ::testing::Values(0, 3));

}  // namespace

namespace {

// ---- Page fences -------------------------------------------------------------------------------------------

class PageFences : public ::testing::Test {
protected:
    void SetUp() override {
        FillSwVertexConverterTable();
        // Two workers let draws stay queued while the test thread goes on, which the checks below
        // rely on.
        gs = std::make_unique<GSRendererSW>(2);
        send(*gs, {{gs_reg::FRAME_1, regFrame(0, kFbw, 0, 0)},
                   {gs_reg::ZBUF_1, zbuf(0)},
                   {gs_reg::SCISSOR_1, regScissor(0, 639, 0, 447)},
                   {gs_reg::XYOFFSET_1, regXyoffset(0, 0)},
                   {gs_reg::TEST_1, testZ(2)},
                   {gs_reg::PRMODECONT, 1}});
    }
    // Slow draws over the whole frame: Gouraud triangles with a depth test, queued to the workers.
    void queueSlowDraws() {
        // Each triangle covers the whole 640 x 448 frame, its slanted edge just reaching the
        // bottom right corner. All use depth 10 under a greater-or-equal test, so later ones pass
        // too and do their full work. Flushing inside the loop keeps them as twelve separate
        // draws.
        for (int i = 0; i < 12; ++i) {
            send(*gs, {{gs_reg::PRIM, regPrim(3, 1)},
                       {gs_reg::RGBAQ, rgbaq(0, 0, 0, 128)},
                       {gs_reg::XYZ2, xyz(0, 0, 10)},
                       {gs_reg::RGBAQ, rgbaq(255, 0, 0, 128)},
                       {gs_reg::XYZ2, xyz(1280, 0, 10)},
                       {gs_reg::RGBAQ, rgbaq(0, 255, 0, 128)},
                       {gs_reg::XYZ2, xyz(0, 896, 10)}});
            gs->FlushDraws(GSFlushReason::Unknown);
        }
    }
    GSPageWalker frameWalker(const GSRect& r) { return GSPageWalker::ForRect(gs->currentContext->frameLayout, r); }

    std::unique_ptr<GSRendererSW> gs;
};

TEST_F(PageFences, ATextureOnPagesQueuedDrawsRenderToIsReadAfterThem) {
    // Slow flat draws with a depth test over the frame at page 0, then a sprite into the frame at page 300
    // that samples page 0 as its texture.
    for (int i = 0; i < 12; ++i) {
        send(*gs, {{gs_reg::PRIM, regPrim(3)},
                   {gs_reg::RGBAQ, rgbaq(200, 10, 10, 128)},
                   {gs_reg::XYZ2, xyz(0, 0, 10)},
                   {gs_reg::XYZ2, xyz(1280, 0, 10)},
                   {gs_reg::XYZ2, xyz(0, 896, 10)}});
        gs->FlushDraws(GSFlushReason::Unknown);
    }
    // A precondition that depends on timing: if the workers had already finished, the result below
    // would say nothing about waiting.
    ASSERT_FALSE(gs->Rasterizer()->AllIdle());
    const uint64_t tex0 = uint64_t{kFbw} << 14 | uint64_t{6} << 26 | uint64_t{6} << 30 | uint64_t{1} << 34 |
                          uint64_t{1} << 35;  // page 0, 64 x 64, decal
    send(*gs, {{gs_reg::FRAME_1, regFrame(300, kFbw, 0, 0)},
               {gs_reg::TEST_1, testZ(1)},
               {gs_reg::ZBUF_1, zbuf(1)},
               {gs_reg::TEX0_1, tex0},
               {gs_reg::CLAMP_1, 1 | 1 << 2},
               {gs_reg::PRIM, regPrim(6, 2 | 0x20)},
               {gs_reg::UV, regUv(0, 0)},
               {gs_reg::XYZ2, xyz(0, 0)},
               {gs_reg::UV, regUv(64 * 16, 64 * 16)},
               {gs_reg::XYZ2, xyz(64, 64)}});
    gs->FlushDraws(GSFlushReason::Unknown);
    gs->Sync();
    // The frame base counts pages of 32 blocks while readPixel takes a block, hence 300 * 32. The
    // colour is that of the queued triangles, (200, 10, 10), which the sprite can only have picked
    // up by sampling after they drew.
    EXPECT_EQ(GSPixelFormatTable[psm::C_32].readPixel(gs->localMemory, 5, 5, 300 * 32, kFbw), 0x800A0AC8u);
}

TEST_F(PageFences, IdleWorkersNeverAskForASync) {
    // The context is set by hand because no draw has selected one, and frameWalker takes its
    // layout from it.
    gs->currentContext = &gs->env.ctx[0];
    const GSPageWalker w = frameWalker({0, 0, 64, 64});
    // The result says whether a Sync is needed first. The same pages serve as frame and depth
    // here, which would matter with draws queued but not with idle workers.
    EXPECT_FALSE(gs->CheckTargetPages(&w, &w, {0, 0, 64, 64}));
    EXPECT_FALSE(gs->CheckTargetPages(&w, &w, {0, 0, 640, 448}));
}

TEST_F(PageFences, QueuedDrawsFenceCrossUseAndTextureReads) {
    queueSlowDraws();
    ASSERT_FALSE(gs->Rasterizer()->AllIdle()) << "the draws finished before the checks";
    const GSRect inside{8, 8, 64, 64};
    const GSPageWalker fw = frameWalker(inside);
    // The first argument holds the pages used as frame, the second those used as depth, and null
    // stands for a buffer that isn't used. More draws to the same frame can queue behind each
    // other; the same pages used as depth can't.
    EXPECT_FALSE(gs->CheckTargetPages(&fw, nullptr, inside)) << "same frame, rectangle not grown";
    EXPECT_TRUE(gs->CheckTargetPages(nullptr, &fw, inside)) << "depth on pages queued draws render to";

    isa_native::GSRendererSW::SharedData data;
    GSTextureCacheSW::Texture* t = gs->TextureCache()->Lookup(0 | uint64_t{kFbw} << 14 | uint64_t{6} << 26, 0, 0);
    data.textures[0] = {{0, 0, 64, 64}, t};
    // A null texture ends the list of textures to check.
    data.textures[1].texture = nullptr;
    EXPECT_TRUE(gs->CheckSourcePages(data)) << "a texture on pages queued draws render to";
    // Block 0x3000 is page 384. The queued draws use pages 0 to 139 for the frame and 200 to 339
    // for depth, so this texture touches neither.
    data.textures[0].texture = gs->TextureCache()->Lookup(uint64_t{0x3000} | uint64_t{1} << 14 | 6u << 26, 0, 0);
    EXPECT_FALSE(gs->CheckSourcePages(data)) << "a texture elsewhere";
    data.textures[0].texture = nullptr;

    gs->Sync();
    // Local memory is 512 pages of 8 KiB. A count left above zero after a Sync would mean that a
    // finished draw never released its pages.
    for (uint32_t p = 0; p < 512; ++p) ASSERT_EQ(gs->FrameDepthUsers(p), 0u) << "page " << p;
}

// The image tests above, drawn by two child runs of this program: with generated functions while a
// USE_C_DRAW_SCANLINE file collects the keys they use, then with that file choosing DrawScanlineC for each.
TEST(SoftwareRendererCScanline, ImageTestsAlsoPassWithDrawScanlineCChosenForEveryKey) {
    const testing_support::TempDir dir;
    const std::filesystem::path selection = dir / "use_c_draw_scanline.txt";
    const std::vector<std::string> argv = {FsUtil::GetProgramPath(),
                                           "--gtest_filter=Workers/SoftwareRendererTest.*:Workers/TexturedDraw.*"};
    const std::vector<std::string> env = {"USE_C_DRAW_SCANLINE=" + selection.string()};
    const auto generated = testing_support::runProcess(argv, {}, env, std::chrono::seconds(300));
    ASSERT_EQ(generated.exitCode, 0) << generated.out << generated.err;

    // Each line: the key in 16 hexadecimal digits, the choice, the key's description.
    std::ifstream collected(selection);
    std::string line, chosen;
    while (std::getline(collected, line)) {
        ASSERT_EQ(line.substr(16, 3), " N ") << line;
        // Character 17 is the choice, between two spaces after the 16 digits of the key. The rest
        // of the line is kept as it was.
        line[17] = 'Y';
        chosen += line + '\n';
    }
    // With no key collected, the second run would repeat the first and prove nothing.
    ASSERT_NE(chosen, "") << "the runs chose no key";
    dir.write(selection.filename().string(), chosen);

    const auto c = testing_support::runProcess(argv, {}, env, std::chrono::seconds(300));
    EXPECT_EQ(c.exitCode, 0) << c.out << c.err;
    // A key missing from the file would have been added with N.
    std::ifstream after(selection);
    // An unchanged file shows that the second run met no key beyond those switched to Y.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), {}), chosen);
}

}  // namespace
