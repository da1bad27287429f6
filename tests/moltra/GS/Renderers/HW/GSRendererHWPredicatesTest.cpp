/*
 * Asks the renderer questions about a draw while that draw is being made, and compares each answer
 * with one worked out by hand. The first group builds the registers and vertices directly: a row's
 * setup changes a default sprite scene, the draw is issued, and the row's query runs in the draw's
 * callback. The second group goes through GS register writes instead: one sprite is left pending,
 * the next draw's registers arrive, and the answers are taken while the pending batch is flushed.
 * There the order matters, since the queries compare the batch being drawn with the registers
 * already written for its successor.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tests/moltra/GS/Renderers/HW/GSRendererHWTestSupport.h"

namespace {

using gs_test::Vertex;
using testing_support::RendererTest;

namespace prim = gs_test::prim;

// A draw set by hand: its vertices and indices, and the registers of context 1 and of the environment.
struct Scene {
    // Positions are in sixteenths of a pixel, so 64 * 16 is x = 64.
    std::vector<GSVertexGuest> vertices;
    // A sprite takes two indices and a triangle three; a setup that replaces the vertices has to
    // replace these to match.
    std::vector<uint16_t> indices;
};
using Setup = std::function<void(GSDrawEnvironment& env, GSContextRegisters& ctx, Scene& scene)>;

// One table entry: a change to the default scene, a question asked inside the draw, and the
// answer. Answers are held as uint32_t so that booleans, clear classes, packed colours and depths
// fit one table.
struct Row {
    const char* why;
    Setup setup;
    // Runs inside the draw's callback, when the state of the batch is set up; asked outside it,
    // the renderer would have no current draw to answer about.
    std::function<uint32_t(GSRendererHW&)> query;
    uint32_t expected;
};

// One sprite from (0, 0) to (64, 32) pixels, colour (r, g, b, a), Z z.
Scene Sprite(uint8_t r = 0x10, uint8_t g = 0x20, uint8_t b = 0x30, uint8_t a = 0x80, uint32_t z = 0) {
    // The two vertices are opposite corners. 64 x 32 pixels is exactly one 32-bit page, which the
    // one-page row relies on when it uses the default scene.
    return {{Vertex(0, 0).rgba(r, g, b, a).z(z), Vertex(64 * 16, 32 * 16).rgba(r, g, b, a).z(z)}, {0, 1}};
}

// Runs rows one after another on the same renderer, so each check has to rebuild the state that a
// row may have changed.
class Predicates : public RendererTest {
protected:
    // Puts the defaults in place, lets the row change them, then draws and asks. The setup gets
    // the environment, context and scene by reference, so it can override any default set before
    // it.
    void Check(const Row& row) {
        SCOPED_TRACE(row.why);
        GSDrawEnvironment& env = renderer->drawEnv;
        // The fixture is made once per test, not once per row. Without these resets a blend, mask
        // or depth test set by one row would still be active in the next.
        env.ResetRegisters();
        renderer->env.ResetRegisters();
        // Upload records have to be emptied before the setup runs, because the upload cases push
        // their record from there.
        renderer->uploads.clear();
        GSContextRegisters& ctx = DrawContext();
        env.PRIM.raw = prim::kSprite;
        // Width 10 counts units of 64 pixels, so the frame is 640 wide.
        ctx.FRAME.raw = gs_test::regFrame(0, 10, psm::C_32, 0);
        // Depth writes are masked by default, so a plain draw touches only the frame. Rows that
        // need another depth format or a writable buffer set ZBUF again.
        ctx.ZBUF.raw = testing_support::Zbuf(200, psm::Z_32, true);
        Scene scene = Sprite();
        row.setup(env, ctx, scene);
        // No row expects 0xDEAD, so a draw whose callback never runs fails the comparison instead
        // of matching an expected 0 by chance.
        uint32_t result = 0xDEAD;
        DrawList(scene.vertices, scene.indices, [&] { result = row.query(*renderer); });
        EXPECT_EQ(result, row.expected);
    }
};

// For rows that ask about the default scene: an opaque, untextured, unmasked 64 x 32 sprite with
// colour (0x10, 0x20, 0x30), alpha 0x80 and Z 0.
constexpr auto kNothing = [](GSDrawEnvironment&, GSContextRegisters&, Scene&) {};

// Rows do not depend on each other's order. Many come in pairs that differ in one register or
// vertex value, so a failing row points at the condition that was misread.
TEST_F(Predicates, EachAnswersFromTheRegistersAndTheTrace) {
    using R = GSRendererHW;
    // Boolean answers become 0 or 1. For the clear class the rows expect 0 for no clear, 1 for a
    // clear that simply replaces the frame, and 2 for one that is masked or blends with it.
    const Row rows[] = {
        // Clear colour and depth.
        {"16-bit clear colour with FBA",
         [](GSDrawEnvironment&, GSContextRegisters& c, Scene& s) {
             // A 16-bit pixel keeps five bits per colour and one of alpha: 0x78, 0x56, 0x34 become
             // 0x78, 0x50, 0x30. Alpha 0x12 has its top bit clear, but FBA sets it, giving
             // 0x80305078.
             c.FRAME.raw = gs_test::regFrame(0, 10, psm::C_16, 0);
             c.FBA.raw = 1;
             s = Sprite(0x78, 0x56, 0x34, 0x12);
         },
         [](R& r) { return r.DirectWriteClearColor(); }, 0x80305078},
        {"a blend that gives zero keeps only alpha",
         [](GSDrawEnvironment& e, GSContextRegisters& c, Scene& s) {
             e.PRIM.raw |= prim::kAbe;
             // The arguments are A, B, C, D and FIX, and 2 as A, B or D means zero. (0 - 0) x As +
             // 0 leaves no colour, while alpha bypasses the blend, so 0x40 stays in the top byte.
             c.ALPHA.raw = gs_test::alpha(2, 2, 0, 2, 0);
             s = Sprite(1, 2, 3, 0x40);
         },
         [](R& r) { return r.DirectWriteClearColor(); }, 0x40000000},
        {"24-bit frame clears alpha, FBA or not",
         [](GSDrawEnvironment&, GSContextRegisters& c, Scene& s) {
             // A 24-bit frame stores no alpha, so neither the vertex's 0x80 nor FBA may reach the
             // top byte.
             c.FRAME.raw = gs_test::regFrame(0, 10, psm::C_24, 0);
             c.FBA.raw = 1;
             s = Sprite(1, 2, 3, 0x80);
         },
         [](R& r) { return r.DirectWriteClearColor(); }, 0x030201},
        {"32-bit frame without FBA keeps alpha",
         [](GSDrawEnvironment&, GSContextRegisters&, Scene& s) { s = Sprite(1, 2, 3, 0x80); },
         [](R& r) { return r.DirectWriteClearColor(); }, 0x80030201},
        {"Z_16 clear depth is clamped",
         [](GSDrawEnvironment&, GSContextRegisters& c, Scene& s) {
             // 0x12345 does not fit 16 bits. The expected 0xFFFF shows that it saturates; keeping
             // the low bits would give 0x2345.
             c.ZBUF.raw = testing_support::Zbuf(200, psm::Z_16);
             s = Sprite(0, 0, 0, 0, 0x12345);
         },
         [](R& r) { return r.DirectWriteClearDepth(); }, 0xFFFF},
        {"Z_32 clear depth as it is",
         [](GSDrawEnvironment&, GSContextRegisters&, Scene& s) { s = Sprite(0, 0, 0, 0, 0x12345); },
         [](R& r) { return r.DirectWriteClearDepth(); }, 0x12345},
        {"FBMSK of the 16-bit bits packs to all ones",
         [](GSDrawEnvironment&, GSContextRegisters& c, Scene&) {
             // These are the bits a 16-bit pixel keeps: the top five of each colour and the top
             // one of alpha. Packed they fill 0xFFFF, and the pair repeats that in both halves of
             // the word.
             c.FRAME.raw = gs_test::regFrame(0, 10, psm::C_16, 0x80F8F8F8);
         },
         [](R& r) { return r.Fbmsk16Pair(); }, 0xFFFFFFFF},
        {"FBMSK red bits alone", [](GSDrawEnvironment&, GSContextRegisters& c,
                                    Scene&) { c.FRAME.raw = gs_test::regFrame(0, 10, psm::C_16, 0xF8); },
         [](R& r) { return r.Fbmsk16Pair(); }, 0x001F001F},

        // Clear classification.
        {"plain sprite clear", kNothing, [](R& r) { return uint32_t(r.ClassifyClearDraw()); }, 1},
        {"masked clear", [](GSDrawEnvironment&, GSContextRegisters& c,
                            Scene&) { c.FRAME.raw = gs_test::regFrame(0, 10, psm::C_32, 0xFF000000); },
         [](R& r) { return uint32_t(r.ClassifyClearDraw()); }, 2},
        {"a textured draw is no clear", [](GSDrawEnvironment& e, GSContextRegisters&, Scene&) { e.PRIM.raw |= prim::kTme; },
         [](R& r) { return uint32_t(r.ClassifyClearDraw()); }, 0},
        {"blend Cs + (Cs - Cd) x 128: plain Cs",
         [](GSDrawEnvironment& e, GSContextRegisters& c, Scene&) {
             e.PRIM.raw |= prim::kAbe;
             // C = 2 picks FIX, and 128 is a weight of 1.0: (Cs - Cd) x 128 / 128 + Cd is Cs. The
             // frame cancels out, so this counts as a plain clear although blending is on.
             c.ALPHA.raw = gs_test::alpha(0, 1, 2, 1, 128);
         },
         [](R& r) { return uint32_t(r.ClassifyClearDraw()); }, 1},
        {"a blend reading the frame",
         [](GSDrawEnvironment& e, GSContextRegisters& c, Scene&) {
             e.PRIM.raw |= prim::kAbe;
             // The same formula weighted by As. The default sprite's alpha 0x80 is also 1.0, yet
             // class 2 is expected: here a vertex alpha is not treated like a constant FIX of 128.
             c.ALPHA.raw = gs_test::alpha(0, 1, 0, 1, 0);
         },
         [](R& r) { return uint32_t(r.ClassifyClearDraw()); }, 2},
        {"a depth test other than ALWAYS",
         [](GSDrawEnvironment&, GSContextRegisters& c, Scene&) { c.TEST.raw = testing_support::DepthTest(2); },
         [](R& r) { return uint32_t(r.ClassifyClearDraw()); }, 0},
        {"fogged below 255", [](GSDrawEnvironment& e, GSContextRegisters&, Scene&) { e.PRIM.raw |= 1 << 5; },
         [](R& r) { return uint32_t(r.ClassifyClearDraw()); }, 0},
        {"triangles of four corners clear too",
         [](GSDrawEnvironment& e, GSContextRegisters&, Scene& s) {
             // Assigned rather than or-ed, since the primitive type is a number in the low bits
             // and would mix with the sprite type already there.
             e.PRIM.raw = prim::kTriangle;
             const GSVertexGuest c0 = Vertex(0, 0), c1 = Vertex(64 * 16, 0), c2 = Vertex(0, 32 * 16),
                                 c3 = Vertex(64 * 16, 32 * 16);
             // Two triangles share the edge c1-c2 and together fill the same 64 x 32 rectangle as
             // the default sprite. The shared corners are repeated, so the indices simply count
             // up.
             s = {{c0, c1, c2, c1, c2, c3}, {0, 1, 2, 3, 4, 5}};
         },
         [](R& r) { return uint32_t(r.ClassifyClearDraw()); }, 1},

        // Depth.
        {"GEQUAL with Z at the Z_32 maximum always passes",
         [](GSDrawEnvironment&, GSContextRegisters& c, Scene& s) {
             // GEQUAL passes when the new Z is at least the stored one. At 0xFFFFFFFF no stored
             // 32-bit value can be greater, so the test cannot reject a pixel.
             c.TEST.raw = testing_support::DepthTest(2);
             s = Sprite(0, 0, 0, 0, 0xFFFFFFFF);
         },
         [](R& r) { return uint32_t(r.DepthTestAlwaysPasses()); }, 1},
        {"GEQUAL below the maximum",
         [](GSDrawEnvironment&, GSContextRegisters& c, Scene& s) {
             c.TEST.raw = testing_support::DepthTest(2);
             // One below the maximum is enough to lose the guarantee: a stored 0xFFFFFFFF would
             // reject the pixel.
             s = Sprite(0, 0, 0, 0, 0xFFFFFFFE);
         },
         [](R& r) { return uint32_t(r.DepthTestAlwaysPasses()); }, 0},
        {"GEQUAL on Z_24 at its maximum",
         [](GSDrawEnvironment&, GSContextRegisters& c, Scene& s) {
             c.TEST.raw = testing_support::DepthTest(2);
             c.ZBUF.raw = testing_support::Zbuf(200, psm::Z_24);
             // The Z lies above the 24-bit maximum 0xFFFFFF, so the limit has to come from the
             // buffer's format; measured against the 32-bit maximum, this draw would seem able to
             // fail.
             s = Sprite(0, 0, 0, 0, 0x01FFFFFF);
         },
         [](R& r) { return uint32_t(r.DepthTestAlwaysPasses()); }, 1},

        // What the draw does to the frame.
        {"replaces alpha", kNothing, [](R& r) { return uint32_t(r.DrawReplacesDestinationAlpha()); }, 1},
        {"an alpha bit masked",
         [](GSDrawEnvironment&, GSContextRegisters& c,
            Scene&) { c.FRAME.raw = gs_test::regFrame(0, 10, psm::C_32, 0x80000000); },
         [](R& r) { return uint32_t(r.DrawReplacesDestinationAlpha()); }, 0},
        {"alpha test NEVER writing RGB only",
         [](GSDrawEnvironment&, GSContextRegisters& c, Scene&) { c.TEST.raw = gs_test::test(0, 0, 3); },
         [](R& r) { return uint32_t(r.DrawReplacesDestinationAlpha()); }, 0},
        {"replaces colour", kNothing, [](R& r) { return uint32_t(r.DrawReplacesDestinationColour()); }, 1},
        {"a blend over the frame",
         [](GSDrawEnvironment& e, GSContextRegisters& c, Scene& s) {
             e.PRIM.raw |= prim::kAbe;
             // With As = 0x40 the weight is 0x40 / 0x80, one half, so half of the old colour
             // survives in the result.
             c.ALPHA.raw = gs_test::alpha(0, 1, 0, 1, 0);
             s = Sprite(1, 2, 3, 0x40);  // alpha below 1.0: the result depends on the frame
         },
         [](R& r) { return uint32_t(r.DrawReplacesDestinationColour()); }, 0},
        {"an alpha test failing into the frame only",
         [](GSDrawEnvironment&, GSContextRegisters& c, Scene&) { c.TEST.raw = gs_test::test(6, 0x40, 1); },
         [](R& r) { return uint32_t(r.DrawReplacesDestinationColour()); }, 1},
        {"ignores the frame's colour", kNothing, [](R& r) { return uint32_t(r.DrawIgnoresDestinationColour()); }, 1},
        {"a blend reading Cd does not",
         [](GSDrawEnvironment& e, GSContextRegisters& c, Scene& s) {
             e.PRIM.raw |= prim::kAbe;
             c.ALPHA.raw = gs_test::alpha(0, 1, 0, 1, 0);
             s = Sprite(1, 2, 3, 0x40);  // alpha below 1.0: the result depends on the frame
         },
         [](R& r) { return uint32_t(r.DrawIgnoresDestinationColour()); }, 0},
        {"changes the frame", kNothing, [](R& r) { return uint32_t(r.DrawChangesFrame()); }, 1},
        {"every bit masked", [](GSDrawEnvironment&, GSContextRegisters& c,
                                Scene&) { c.FRAME.raw = gs_test::regFrame(0, 10, psm::C_32, 0xFFFFFFFF); },
         [](R& r) { return uint32_t(r.DrawChangesFrame()); }, 0},
        {"alpha test NEVER into depth only",
         [](GSDrawEnvironment&, GSContextRegisters& c, Scene&) { c.TEST.raw = gs_test::test(0, 0, 2); },
         [](R& r) { return uint32_t(r.DrawChangesFrame()); }, 0},
        {"alpha masked, blend adding nothing to Cd",
         [](GSDrawEnvironment& e, GSContextRegisters& c, Scene&) {
             e.PRIM.raw |= prim::kAbe;
             c.FRAME.raw = gs_test::regFrame(0, 10, psm::C_32, 0xFF000000);
             // A FIX of 0 gives (Cs - Cd) x 0 + Cd = Cd, so colour is written back unchanged.
             // Blending does not protect alpha, which is why the row also needs the mask
             // 0xFF000000 for the frame to stay as it was.
             c.ALPHA.raw = gs_test::alpha(0, 1, 2, 1, 0);
         },
         [](R& r) { return uint32_t(r.DrawChangesFrame()); }, 0},

        // Channel shuffles and pages.
        {"one 8 x 2 P_8 sprite is no channel shuffle",
         [](GSDrawEnvironment& e, GSContextRegisters& c, Scene& s) {
             e.PRIM.raw |= prim::kTme | prim::kFst;
             c.TEX0.raw = gs_test::tex0(psm::P_8, 6, 6);
             // Same texture format and sprite width as the next row, but a single sprite only two
             // lines high, so width and format alone must not be enough.
             s = {{Vertex(0, 0), Vertex(8 * 16, 2 * 16)}, {0, 1}};
         },
         [](R& r) { return uint32_t(r.IsPossibleChannelShuffle()); }, 0},
        {"8-wide P_8 sprites are one",
         [](GSDrawEnvironment& e, GSContextRegisters& c, Scene& s) {
             e.PRIM.raw |= prim::kTme | prim::kFst;
             c.TEX0.raw = gs_test::tex0(psm::P_8, 6, 6);
             // Two sprites side by side, each 8 pixels wide and 32 high, covering x from 0 to 16.
             s = {{Vertex(0, 0), Vertex(8 * 16, 32 * 16), Vertex(8 * 16, 0), Vertex(16 * 16, 32 * 16)}, {0, 1, 2, 3}};
         },
         [](R& r) { return uint32_t(r.IsPossibleChannelShuffle()); }, 1},
        {"fits in one page", kNothing, [](R& r) { return uint32_t(r.DrawFitsInOnePage()); }, 1},
        {"one column wider than a page",
         [](GSDrawEnvironment&, GSContextRegisters&, Scene& s) { s = {{Vertex(0, 0), Vertex(65 * 16, 16)}, {0, 1}}; },
         [](R& r) { return uint32_t(r.DrawFitsInOnePage()); }, 0},
        {"a texture at the frame base is the draw's target",
         [](GSDrawEnvironment& e, GSContextRegisters& c, Scene&) {
             e.PRIM.raw |= prim::kTme | prim::kFst;
             // No base is or-ed in, so the texture starts at block 0, where the default frame
             // starts too.
             c.TEX0.raw = gs_test::tex0(psm::C_32, 6, 5);
         },
         [](R& r) { return uint32_t(r.TextureIsDrawTarget(0, false)); }, 1},
        {"one elsewhere is not",
         [](GSDrawEnvironment& e, GSContextRegisters& c, Scene&) {
             e.PRIM.raw |= prim::kTme | prim::kFst;
             // The texture base sits in the low bits of TEX0. The same 0x400 is passed to the
             // query, so register and argument agree.
             c.TEX0.raw = gs_test::tex0(psm::C_32, 6, 5) | 0x400;
         },
         [](R& r) { return uint32_t(r.TextureIsDrawTarget(0x400, false)); }, 0},
        {"nor is a depth buffer left untouched",
         [](GSDrawEnvironment& e, GSContextRegisters& c, Scene&) {
             e.PRIM.raw |= prim::kTme | prim::kFst;
             // ZBUF counts its base in pages and TEX0 in blocks, 32 to a page, so page 200 is
             // block 6400. The default scene masks depth writes, so the draw reads this memory
             // without writing it.
             c.TEX0.raw = gs_test::tex0(psm::Z_32, 6, 5) | 200 * 32;
         },
         [](R& r) { return uint32_t(r.TextureIsDrawTarget(200 * 32, false)); }, 0},

        // Blending.
        {"(Cs - Cd) x As uses the source alpha",
         [](GSDrawEnvironment& e, GSContextRegisters& c, Scene&) {
             e.PRIM.raw |= prim::kAbe;
             // C = 0 selects As as the weight; the next row changes C to 2, where FIX takes its
             // place.
             c.ALPHA.raw = gs_test::alpha(0, 1, 0, 1, 0);
         },
         [](R& r) { return uint32_t(r.BlendUsesSourceAlpha()); }, 1},
        {"with FIX it does not",
         [](GSDrawEnvironment& e, GSContextRegisters& c, Scene&) {
             e.PRIM.raw |= prim::kAbe;
             c.ALPHA.raw = gs_test::alpha(0, 1, 2, 1, 0x40);
         },
         [](R& r) { return uint32_t(r.BlendUsesSourceAlpha()); }, 0},
        {"D = Cs uses the source colour",
         [](GSDrawEnvironment& e, GSContextRegisters& c, Scene&) {
             e.PRIM.raw |= prim::kAbe;
             // A and B are both Cd and cancel, so the source colour enters only through D = 0.
             c.ALPHA.raw = gs_test::alpha(1, 1, 0, 0, 0);
         },
         [](R& r) { return uint32_t(r.BlendUsesSourceColour()); }, 1},
        {"Cs with zero weight does not",
         [](GSDrawEnvironment& e, GSContextRegisters& c, Scene&) {
             e.PRIM.raw |= prim::kAbe;
             // Cs is named in A, but FIX = 0 multiplies it away; looking only at the selectors
             // would give the wrong answer.
             c.ALPHA.raw = gs_test::alpha(0, 1, 2, 1, 0);
         },
         [](R& r) { return uint32_t(r.BlendUsesSourceColour()); }, 0},
        {"blending shows", [](GSDrawEnvironment& e, GSContextRegisters&, Scene&) { e.PRIM.raw |= prim::kAbe; },
         [](R& r) { return uint32_t(r.BlendingVisible()); }, 1},
        {"not through a 16-bit frame's full colour mask",
         [](GSDrawEnvironment& e, GSContextRegisters& c, Scene&) {
             e.PRIM.raw |= prim::kAbe;
             // The mask covers the five stored bits of each colour; the three low bits it leaves
             // open do not exist in a 16-bit pixel. Alpha stays writable, but blending changes
             // only colour, so nothing of it can show.
             c.FRAME.raw = gs_test::regFrame(0, 10, psm::C_16, 0x00F8F8F8);
         },
         [](R& r) { return uint32_t(r.BlendingVisible()); }, 0},

        // Sprite strips: rows as wide as the draw, each next one starting 1-15 sixteenths from the V where the
        // previous ended.
        {"one sprite is a strip", kNothing, [](R& r) { return uint32_t(r.IsSpriteStrip()); }, 1},
        {"two rows of equal V span",
         [](GSDrawEnvironment& e, GSContextRegisters&, Scene& s) {
             e.PRIM.raw |= prim::kTme | prim::kFst;
             // The first row ends at V 250 and the second starts at 256, a gap of 6 sixteenths,
             // within 1-15. Both span 250, since 506 - 256 = 250, and both are as wide as the
             // draw.
             s = {{Vertex(0, 0).uv(0, 0), Vertex(64 * 16, 256).uv(1024, 250), Vertex(0, 256).uv(0, 256),
                   Vertex(64 * 16, 512).uv(1024, 506)},
                  {0, 1, 2, 3}};
         },
         [](R& r) { return uint32_t(r.IsSpriteStrip()); }, 1},
        {"a row of another span",
         [](GSDrawEnvironment& e, GSContextRegisters&, Scene& s) {
             e.PRIM.raw |= prim::kTme | prim::kFst;
             // The gap is still 6, but the second row spans 556 - 256 = 300 against 250, so only
             // the unequal span breaks the strip.
             s = {{Vertex(0, 0).uv(0, 0), Vertex(64 * 16, 256).uv(1024, 250), Vertex(0, 256).uv(0, 256),
                   Vertex(64 * 16, 512).uv(1024, 556)},
                  {0, 1, 2, 3}};
         },
         [](R& r) { return uint32_t(r.IsSpriteStrip()); }, 0},
    };
    for (const Row& row : rows) Check(row);
}

TEST_F(Predicates, PagesOfAFormatMakeARectangle) {
    // 16-bit pages are 64 x 64. Seven pages laid three across fill two whole rows, and the odd
    // page is dropped: 3 x 64 = 192 by 2 x 64 = 128.
    EXPECT_EQ(GSRendererHW::RectForPages(3, psm::C_16, 7), (GSRect{0, 0, 192, 128}));
    // A width of 0 must not divide by zero: the height is counted as if one page were across, 2 x
    // 32 = 64, while the rectangle itself stays 0 wide.
    EXPECT_EQ(GSRendererHW::RectForPages(0, psm::C_32, 2), (GSRect{0, 0, 0, 64}));
    // 8-bit pages are 128 x 64, so two across make 256, and four pages make two rows, 128 high.
    EXPECT_EQ(GSRendererHW::RectForPages(2, psm::P_8, 4), (GSRect{0, 0, 256, 128}));
}

// Each case leaves one upload record of 64 x 64 pixels at the texture's base, then asks whether it
// covers a rectangle of the texture. Format, draw number and rectangle are varied in turn.
TEST_F(Predicates, ThePreviousDrawsUploadsCoverARectangleInTheTexturesLayout) {
    struct Case {
        const char* why;
        // P_8H lies in the top byte of a 32-bit pixel. A C_32 upload writes that byte, while a
        // C_24 upload writes only the lower 24 bits and so shares nothing with it.
        uint32_t recordPsm, texturePsm;
        int32_t drawsBack;  // 1: the previous draw
        GSRect asked;
        bool covered;
    };
    const Case cases[] = {
        {"same format, inside", psm::C_32, psm::C_32, 1, {8, 8, 32, 32}, true},
        {"same format, beyond it", psm::C_32, psm::C_32, 1, {0, 0, 128, 64}, false},
        {"an older draw's record", psm::C_32, psm::C_32, 2, {8, 8, 32, 32}, false},
        {"a format sharing the bits, mapped", psm::C_32, psm::P_8H, 1, {8, 8, 32, 32}, true},
        {"disjoint bits", psm::C_24, psm::P_8H, 1, {8, 8, 32, 32}, false},
    };
    for (const Case& c : cases) {
        // The lambdas hold the case by reference, so the row must be used within this iteration,
        // as it is just below.
        const Row row{c.why,
                      [&](GSDrawEnvironment& e, GSContextRegisters& ctx, Scene&) {
                          e.PRIM.raw |= prim::kTme | prim::kFst;
                          // Base block 0x100 goes in the low bits and buffer width 1 at bit 14,
                          // matching the record's destination, so the address never decides a
                          // case.
                          ctx.TEX0.raw = gs_test::tex0(c.texturePsm, 6, 6) | 0x100 | uint64_t{1} << 14;
                          // The draw about to be made is drawCounter + 1.
                          const uint64_t number = GSState::drawCounter + 1 - c.drawsBack;
                          // The destination half of BITBLTBUF: base at bit 32, width at bit 48,
                          // format at bit 56. The source half stays zero.
                          const GIFRegBITBLTBUF destination{uint64_t{0x100} << 32 | uint64_t{1} << 48 |
                                                            uint64_t{c.recordPsm} << 56};
                          // The rectangle ends at 64 in both directions, so {8, 8, 32, 32} lies
                          // inside, while {0, 0, 128, 64} reaches past its right edge.
                          renderer->uploads.push_back({destination, number, {0, 0, 64, 64}, 0, 0});
                      },
                      [&](GSRendererHW& r) { return uint32_t(r.PreviousDrawTransferCovers(c.asked)); },
                      c.covered};
        Check(row);
    }
}

// The pending-draw predicates on GS packets: a sprite is kicked into a batch, then the following draw's
// registers are written and its first vertex flushes the batch (or a flush is forced when nothing it draws
// changed).
class PendingDraw : public RendererTest {
protected:
    // The answers have to be copied out during the flush, because the pending batch they describe
    // is gone once the draw returns.
    struct Answers {
        bool nextPage = false, contextMatches = false, continuesFrame = false, continuesClear = false;
        uint32_t pages = 0;
    };

    // The batch: a 64 x 64 sprite into FRAME (fbp, FBW 1, C_32) with depth masked, textured from TBP0 0
    // when textured.
    void KickDraw(uint32_t fbp, bool textured, int32_t height = 64) {
        using namespace gs_test;
        // This leaves the sprite pending for Follow to flush. PRIM comes before the two XYZ2
        // writes because on the GS it restarts the vertex queue, which drops the lone vertex left
        // by an earlier Follow.
        Send(testing_support::RegisterWrites({
            {gs_reg::PRMODECONT, 1},
            {gs_reg::FRAME_1, regFrame(fbp, 1, psm::C_32, 0)},
            {gs_reg::ZBUF_1, testing_support::Zbuf(300, psm::Z_32, true)},
            {gs_reg::TEX0_1, regTex0({.tbw = 1, .psm = psm::C_32, .tw = 6, .th = 6})},
            {gs_reg::SCISSOR_1, regScissor(0, 2047, 0, 2047)},
            {gs_reg::XYOFFSET_1, regXyoffset(0, 0)},
            {gs_reg::TEST_1, 0},
            {gs_reg::PRIM, regPrim(6, textured ? 0x22 : 0)},  // TME, FST
            {gs_reg::RGBAQ, regRgbaq(0x10, 0x20, 0x30, 0x80, 0x3F800000)},
            {gs_reg::XYZ2, regXyz(0, 0, 0)},
            {gs_reg::XYZ2, regXyz(64 * 16, static_cast<uint32_t>(height) * 16, 0)},
        }));
    }

    Answers Follow(std::initializer_list<std::pair<uint8_t, uint64_t>> writes) {
        // Flushes the batch left by KickDraw with the given writes already in the registers, and
        // returns what the renderer answered during that draw. KickDraw has to come before each
        // call, or there is no sprite to flush.
        Answers a;
        renderer->onDraw = [&] {
            a.nextPage = renderer->NextDrawIsNextPage();
            a.contextMatches = renderer->PendingContextMatches();
            a.continuesFrame = renderer->NextDrawContinuesFrame();
            a.continuesClear = renderer->ClearContinuesOnNextPage(renderer->renderRect, &a.pages);
        };
        const int before = renderer->draws;
        // The writes alone may leave the batch open; the single vertex that follows begins the
        // next primitive and makes the renderer notice changed state.
        Send(testing_support::RegisterWrites(writes));
        Send(testing_support::RegisterWrites({{gs_reg::XYZ2, gs_test::regXyz(0, 0, 0)}}));
        // If the writes changed nothing the batch depends on, the vertex would just join it, so
        // the flush is forced and the hook still runs.
        if (renderer->draws == before) renderer->FlushDraws(GSFlushReason::Unknown);
        // Exactly one draw: none would leave the answers at their defaults, and a second would
        // overwrite the first one's.
        EXPECT_EQ(renderer->draws, before + 1);
        // The hook refers to a local of this function, so it must not outlive the call.
        renderer->onDraw = nullptr;
        return a;
    }
};

TEST_F(PendingDraw, TheNextPageOfAFrameAndATextureWithAPrimQueuedOrNone) {
    using namespace gs_test;
    // TBP0 counts blocks and FRAME counts pages: from block 0 to 32 and from page 10 to 11 are
    // both steps of one page.
    const uint64_t nextTex0 = regTex0({.tbp0 = 32, .tbw = 1, .psm = psm::C_32, .tw = 6, .th = 6});
    // The next page has to be recognised whether the following draw queues a new PRIM or keeps the
    // one in use.
    for (const bool withPrim : {true, false}) {
        SCOPED_TRACE(withPrim ? "a PRIM queued" : "no PRIM");
        KickDraw(10, true);
        const Answers a = withPrim ? Follow({{gs_reg::PRIM, regPrim(6, 0x22)},
                                             {gs_reg::TEX0_1, nextTex0},
                                             {gs_reg::FRAME_1, regFrame(11, 1, psm::C_32, 0)}})
                                   : Follow({{gs_reg::TEX0_1, nextTex0}, {gs_reg::FRAME_1, regFrame(11, 1, psm::C_32, 0)}});
        EXPECT_TRUE(a.nextPage);
        EXPECT_TRUE(a.contextMatches);
        // The new FRAME points to page 11, so the next draw is no longer onto the batch's own
        // frame.
        EXPECT_FALSE(a.continuesFrame);
    }
}

TEST_F(PendingDraw, TheQueuedPrimSelectsThePendingContext) {
    using namespace gs_test;
    // The next page is written into context 2; only a queued PRIM with CTXT makes it the pending context.
    const uint64_t nextTex0 = regTex0({.tbp0 = 32, .tbw = 1, .psm = psm::C_32, .tw = 6, .th = 6});
    const uint64_t nextFrame = regFrame(11, 1, psm::C_32, 0), zbuf = testing_support::Zbuf(300, psm::Z_32, true);
    KickDraw(10, true);
    Answers a = Follow({{gs_reg::PRIM, regPrim(6, 0x22 | 0x40)},  // CTXT
                        {gs_reg::TEX0_2, nextTex0},
                        {gs_reg::FRAME_2, nextFrame},
                        {gs_reg::ZBUF_2, zbuf}});
    EXPECT_TRUE(a.nextPage);
    KickDraw(10, true);
    // Context 2 gets the same next-page values as before, but KickDraw has put PRIM back on
    // context 1 and no PRIM is queued, so they must be ignored.
    a = Follow({{gs_reg::TEX0_2, nextTex0}, {gs_reg::FRAME_2, nextFrame}, {gs_reg::ZBUF_2, zbuf}});
    EXPECT_FALSE(a.nextPage);
    EXPECT_TRUE(a.contextMatches);  // context 1's live registers are the draw's
}

TEST_F(PendingDraw, AQueuedBlendOntoTheSameFrameContinuesIt) {
    using namespace gs_test;
    const uint64_t otherTex0 = regTex0({.tbp0 = 64, .tbw = 1, .psm = psm::C_32, .tw = 6, .th = 6});
    KickDraw(10, true);
    // The flags argument starts above PRIM's three type bits: 0x08 shifted by 3 is 0x40, the ABE
    // bit. The texture may differ, since only the frame has to stay the same.
    EXPECT_TRUE(Follow({{gs_reg::PRIM, regPrim(6, 0x08)}, {gs_reg::TEX0_1, otherTex0}}).continuesFrame);  // ABE
    KickDraw(10, true);
    // The same texture change without a queued PRIM: the unblended sprite state stays in force, so
    // this is no blend over the frame.
    EXPECT_FALSE(Follow({{gs_reg::TEX0_1, otherTex0}}).continuesFrame);
    KickDraw(10, true);
    EXPECT_FALSE(Follow({{gs_reg::PRIM, regPrim(6, 0x08)}, {gs_reg::FRAME_1, regFrame(12, 1, psm::C_32, 0)}})
                     .continuesFrame);
}

// A 64 x 64 sprite in a frame one page wide covers 64 / 32 = 2 pages, so a clear from page 0
// continues at page 2. The page count is checked even where the answer is no.
TEST_F(PendingDraw, AClearContinuesWhenTheNextFrameStartsRightAfterIt) {
    using namespace gs_test;
    struct Case {
        const char* why;
        uint32_t fbp, nextFbp;
        int32_t height;
        bool frameWritten, continues;
        uint32_t pages;
    };
    const Case cases[] = {
        {"the next two pages", 0, 2, 64, true, true, 2},
        {"a page left out", 0, 3, 64, true, false, 2},
        {"the frame not written again", 0, 0, 64, false, false, 2},
        {"across the end of memory", 510, 2, 128, true, true, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        KickDraw(c.fbp, false, c.height);
        // TEST_1 is rewritten with the value KickDraw gave it, so in that branch nothing changes
        // and Follow has to force the flush.
        const Answers a = c.frameWritten ? Follow({{gs_reg::FRAME_1, regFrame(c.nextFbp, 1, psm::C_32, 0)}})
                                         : Follow({{gs_reg::TEST_1, 0}});
        EXPECT_EQ(a.continuesClear, c.continues);
        EXPECT_EQ(a.pages, c.pages);
    }
}

}  // namespace
