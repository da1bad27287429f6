/*
 * Exercises how a draw gets its generated functions: PrepareDraw fills in the scanline, edge and
 * setup pointers of the draw's data, InitLocalForDraw readies the local record, then setup_fn and
 * scanline_fn run in that order. The generated code goes into GSJitCodeArea, whose write position
 * the tests compare with the function pointers. That area is static state shared by the tests, so
 * they read its position or fill it only after they have made their own drawer. The remaining
 * tests cover a full area, the destructor's log line and the texture bounds of a fixed mip level.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "moltra/GS/Renderers/SW/GSDrawScanline.h"
#include "moltra/GS/Renderers/SW/GSJitCodeArea.h"
#include "moltra/GS/Renderers/SW/GSRingHeap.h"
#include "tests/common/LogCapture.h"
#include "tests/moltra/GS/Renderers/SW/GSScanlineTestSupport.h"

namespace {

using isa_native::GSDrawScanline;
using isa_native::GSRasterizerData;
using F = GSScanlineField;

// Must equal the capacity of the code area, because the overflow test works out from it how much
// to commit.
constexpr size_t kAreaBytes = 64 * 1024 * 1024;

TEST(GSDrawScanline, PrepareDrawLooksUpTheEdgeFunctionOnlyForAntialiasedDraws) {
    static constexpr struct {
        bool aa1;
        // Entries expected in the scanline map after one draw: an edge function is kept in the
        // same map as the plain one, so an antialiased draw adds two.
        size_t scanlineLookups;
    } kCases[] = {{false, 1}, {true, 2}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.aa1);
        auto drawer = std::make_unique<GSDrawScanline>();
        // Read before PrepareDraw, because generating code moves the write position on.
        const uint8_t* start = GSJitCodeArea::WritePtr(0);
        GSRasterizerData data;
        data.draw_constants.key.set(F::Fwrite, 1).set(F::Zw, 1).set(F::Aa1, c.aa1).set(F::Mmin, 1);
        ASSERT_TRUE(drawer->PrepareDraw(data));
        EXPECT_NE(data.scanline_fn, nullptr);
        EXPECT_NE(data.setup_fn, nullptr);
        EXPECT_EQ(data.edge_fn != nullptr, c.aa1);
        EXPECT_EQ(drawer->ScanlineFunctions().EntryCount(), c.scanlineLookups);
        EXPECT_EQ(drawer->SetupFunctions().EntryCount(), 1u);
        // Packed in the order generated: the scanline function, the edge function, then the setup function.
        const auto* scanline = reinterpret_cast<const uint8_t*>(data.scanline_fn);
        const auto* edge = reinterpret_cast<const uint8_t*>(data.edge_fn);
        EXPECT_EQ(scanline, start);
        if (c.aa1) {
            EXPECT_GT(edge, scanline);
        }
        EXPECT_GT(reinterpret_cast<const uint8_t*>(data.setup_fn), c.aa1 ? edge : scanline);
        // The setup function is generated code of its own: it begins with sub rsp, imm8.
        const auto* setup = reinterpret_cast<const uint8_t*>(data.setup_fn);
        EXPECT_EQ(setup[0], 0x48);
        EXPECT_EQ(setup[1], 0x83);
        EXPECT_EQ(setup[2], 0xEC);
    }
}

TEST(GSDrawScanline, DrawsThatShareTheSetupKeyShareTheSetupFunction) {
    auto drawer = std::make_unique<GSDrawScanline>();
    GSRasterizerData a, b;
    // The two keys differ only in Atst and Ltf, which change the scanline function but not the
    // setup function.
    a.draw_constants.key.set(F::Fwrite, 1).set(F::Tfx, 0).set(F::Atst, 2);
    b.draw_constants.key.set(F::Fwrite, 1).set(F::Tfx, 0).set(F::Atst, 5).set(F::Ltf, 1);
    ASSERT_TRUE(drawer->PrepareDraw(a));
    ASSERT_TRUE(drawer->PrepareDraw(b));
    EXPECT_EQ(a.setup_fn, b.setup_fn);
    EXPECT_NE(a.scanline_fn, b.scanline_fn);
}

// The functions PrepareDraw binds are generated code that reaches the C routines with the arguments intact.
TEST(GSDrawScanline, BoundFunctionsSetUpAndDrawASpan) {
    auto drawer = std::make_unique<GSDrawScanline>();
    gs_sw_test::SpanBuilder b;
    b.key.set(F::Fwrite, 1).set(F::Tfx, 4).set(F::Atst, 1).set(F::Prim, 2).set(F::Iip, 1);
    b.data.draw_constants.key = b.key;
    ASSERT_TRUE(drawer->PrepareDraw(b.data));
    GSDrawScanline::InitLocalForDraw(b.data, b.local);

    GSVertexSW vertices[3] = {};
    GSVertexSW gradient{};
    // Colours carry 7 fraction bits, so 128 is one whole step.
    gradient.c = {128.0f, 0.0f, 0.0f, 0.0f};  // red rises by one per pixel
    const uint16_t index[3] = {0, 1, 2};
    b.data.setup_fn(vertices, index, gradient, b.local);
    b.scan.c = {100 * 128.0f, 20 * 128.0f, 30 * 128.0f, 40 * 128.0f};
    // Twelve pixels from x = 4 cover 4 to 15: half a group of eight, then a full one. Red is 100
    // at x = 4 and 111 at x = 15, so both the offset into the first group and the step to the next
    // must be right.
    b.data.scanline_fn(12, 4, 1, b.scan, b.local);
    for (int x = 4; x < 16; ++x) EXPECT_EQ(b.frame(x, 1), gs_sw_test::SpanBuilder::rgba(100 + x - 4, 20, 30, 40));
}

TEST(GSDrawScanline, ResetAfterAFullAreaRegeneratesAtTheStart) {
    testing_support::LogCapture log;
    auto drawer = std::make_unique<GSDrawScanline>();
    uint8_t* start = GSJitCodeArea::WritePtr(0);
    GSRasterizerData data;
    data.draw_constants.key.set(F::Fwrite, 1);
    // Leaves 8191 bytes free, too few for PrepareDraw to generate into, so it returns false until
    // the cache is reset.
    GSJitCodeArea::Commit(kAreaBytes - 8191);
    EXPECT_FALSE(drawer->PrepareDraw(data));
    drawer->ResetJitCache();
    EXPECT_EQ(drawer->ScanlineFunctions().EntryCount(), 0u);
    ASSERT_TRUE(drawer->PrepareDraw(data));
    EXPECT_EQ(reinterpret_cast<uint8_t*>(data.scanline_fn), start);
    size_t warnings = 0;
    for (const auto& line : log.Lines())
        if (line.find("GS Software JIT cache overflow, resetting.") != std::string::npos) ++warnings;
    // One warning for the whole sequence: the refused draw, the reset and the successful retry
    // together.
    EXPECT_EQ(warnings, 1u);
}

TEST(GSDrawScanline, DestructorReportsTheGeneratedCode) {
    testing_support::LogCapture log;
    { auto drawer = std::make_unique<GSDrawScanline>(); }
    EXPECT_TRUE(log.Lines().empty()) << "nothing generated, nothing said";
    uint64_t used = 0;
    {
        auto drawer = std::make_unique<GSDrawScanline>();
        GSRasterizerData data;
        ASSERT_TRUE(drawer->PrepareDraw(data));
        // Read while the drawer is alive, since its destructor, run at the end of this scope, must
        // log exactly this number.
        used = GSJitCodeArea::UsedBytes();
        ASSERT_GT(used, 0u);
    }
    EXPECT_TRUE(log.Contains("SW JIT generated " + std::to_string(used) + " bytes of code"));
}

TEST(GSDrawScanline, FixedLevelBoundsAreShiftedToTheLevel) {
    // Each bound is shifted right by the level: at level 2, 4, 8, 255 and 127 become 1, 2, 63 and
    // 31. Level 16 shifts every bit out and gives 0, and level 0 leaves the bounds as they are.
    static constexpr struct {
        int32_t level;
        uint16_t uMin, vMin, uMax, vMax;
    } kCases[] = {{2, 1, 2, 63, 31}, {16, 0, 0, 0, 0}, {0, 4, 8, 255, 127}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.level);
        GSRasterizerData data;
        GSScanlineLocalData local{};
        data.draw_constants.key.set(F::Lcm, 1).set(F::Mmin, 2);
        const uint16_t bounds[4] = {4, 8, 255, 127};
        std::copy(bounds, bounds + 4, data.draw_constants.uv_bounds);
        for (int32_t& l : data.draw_constants.fixed_level) l = c.level;
        GSDrawScanline::InitLocalForDraw(data, local);
        // The local record points at the draw's constants instead of copying them, so the data
        // must outlive it.
        EXPECT_EQ(local.constants, &data.draw_constants);
        // Row 0 holds the lower bounds and row 1 the upper; in each half of a row, four u entries
        // come before four v entries.
        for (int half = 0; half < 2; ++half)
            for (int i = 0; i < 4; ++i) {
                EXPECT_EQ(local.scratch.level_uv_bounds[0][8 * half + i], c.uMin);
                EXPECT_EQ(local.scratch.level_uv_bounds[0][8 * half + 4 + i], c.vMin);
                EXPECT_EQ(local.scratch.level_uv_bounds[1][8 * half + i], c.uMax);
                EXPECT_EQ(local.scratch.level_uv_bounds[1][8 * half + 4 + i], c.vMax);
            }
    }
}

}  // namespace
