/*
 * Checks the two stages by which a draw that moves colour channels through a 16-bit view is
 * handled: recognising it, and turning it into one rectangle in 32-bit coordinates. The
 * classifiers look at the vertex list, the texture, the clamp and the frame mask and return a
 * ShufflePattern. The collapse tests write such a pattern themselves, so they do not depend on
 * classification, and read back the rewritten vertices, draw area, scissor and texture range. Both
 * stages work on the renderer's current draw, so they are called from DrawList's callback.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/moltra/GS/Renderers/HW/GSRendererHWTestSupport.h"

namespace {

using gs_test::Vertex;
using testing_support::RendererTest;

namespace prim = gs_test::prim;

// A textured sprite with integer UV: pixels (x0, y0)-(x1, y1), texels u0..u1 and v0..v1, in sixteenths.
std::vector<GSVertexGuest> SpriteUV(int x0, int y0, int x1, int y1, int u0, int v0, int u1, int v1) {
    // Positions are whole pixels turned into sixteenths of a 16-bit field, so pixels above 4095
    // would wrap around without notice.
    return {Vertex(static_cast<uint16_t>(x0 * 16), static_cast<uint16_t>(y0 * 16))
                .uv(static_cast<uint16_t>(u0), static_cast<uint16_t>(v0)),
            Vertex(static_cast<uint16_t>(x1 * 16), static_cast<uint16_t>(y1 * 16))
                .uv(static_cast<uint16_t>(u1), static_cast<uint16_t>(v1))};
}
// The same with texels in whole units.
std::vector<GSVertexGuest> Sprite(int x0, int y0, int x1, int y1, int u0, int v0, int u1, int v1) {
    return SpriteUV(x0, y0, x1, y1, u0 * 16, v0 * 16, u1 * 16, v1 * 16);
}
// Two vertices per sprite are laid end to end, so sequential indices draw the sprites in the order
// given.
std::vector<GSVertexGuest> Join(std::initializer_list<std::vector<GSVertexGuest>> sprites) {
    std::vector<GSVertexGuest> out;
    for (const auto& s : sprites) out.insert(out.end(), s.begin(), s.end());
    return out;
}

// The tables fill this by position, so a new or moved field shifts the meaning of the entries
// after it.
struct Classification {
    const char* why;
    std::vector<GSVertexGuest> vertices;
    std::vector<uint16_t> indices;  // empty: 0, 1, ... for every vertex
    uint32_t fbmsk = 0;
    uint32_t texturePsm = psm::C_16;
    uint64_t clamp = gs_test::clamp(1, 1);
    uint32_t tbp0 = 0x100;  // the frame is at block 0
    uint32_t framePsm = psm::C_16;
    bool textured = true;
    // An empty pattern stands for a draw that is not taken for a shuffle.
    ShufflePattern expected;
};

class Shuffles : public RendererTest {
protected:
    // The sprite draw of the case into a 16-bit frame at block 0, FBW 1.
    void Prepare(const Classification& c) {
        // Registers are cleared first so that a case does not inherit mask or clamp bits from the
        // one before.
        GSDrawEnvironment& env = renderer->drawEnv;
        env.ResetRegisters();
        env.PRIM.raw = prim::kSprite | (c.textured ? prim::kTme | prim::kFst : 0);
        GSContextRegisters& ctx = DrawContext();
        ctx.FRAME.raw = gs_test::regFrame(0, 1, c.framePsm, c.fbmsk);
        // The texture is 2^7 = 128 texels each way. The base goes into the lowest bits and the
        // buffer width of 2, which is 128 pixels, starts at bit 14.
        ctx.TEX0.raw = gs_test::tex0(c.texturePsm, 7, 7) | c.tbp0 | uint64_t{2} << 14;
        ctx.CLAMP.raw = c.clamp;
    }
};

TEST_F(Shuffles, SpriteDrawsAreClassifiedByTheirStripsAndTheirTexture) {
    // Distance and direction between texels and pixels choose the channel half: reading 8 columns
    // on gives 0x0A, 8 columns back gives 0x05. In the kind 5 row U runs from 504 down to 248
    // sixteenths, texel 31.5 to 15.5, so 16 columns are read backwards. In the in-place row the
    // texture base is block 0, the same as the frame's, and the mask that is 0x30 for a separate
    // texture becomes 0.
    const Classification cases[] = {
        {"8-wide strips, texture 8 columns on, clamped: kind 2 with the frame's crossing channels",
         Join({Sprite(0, 0, 8, 32, 8, 0, 16, 32), Sprite(16, 0, 24, 32, 24, 0, 32, 32)}), {}, 0, psm::C_16,
         gs_test::clamp(1, 1), 0x100, psm::C_16, true, {2, 0x0A, false}},
        {"FBMSK 0x00FFFFFF leaves red and blue unwritten",
         Join({Sprite(0, 0, 8, 32, 8, 0, 16, 32), Sprite(16, 0, 24, 32, 24, 0, 32, 32)}), {}, 0x00FFFFFF, psm::C_16,
         gs_test::clamp(1, 1), 0x100, psm::C_16, true, {2, 0x08, false}},
        {"16 columns read 8 columns on from a page boundary: the blue-alpha half goes",
         Sprite(0, 0, 16, 32, 8, 0, 24, 32), {}, 0, psm::C_16, gs_test::clamp(1, 1), 0x100, psm::C_16, true,
         {2, 0x0A, false}},
        {"16 columns read 8 columns back: the red-green half goes", Sprite(64, 0, 80, 32, 56, 0, 72, 32), {}, 0,
         psm::C_16, gs_test::clamp(1, 1), 0x100, psm::C_16, true, {2, 0x05, false}},
        {"kind 1: aligned copy under a low-bits mask", Sprite(0, 0, 16, 16, 0, 0, 16, 16), {}, 0x00003FFF,
         psm::C_16, gs_test::clamp(1, 1), 0x100, psm::C_16, true, {1, 0xA0, false}},
        {"kind 3: region repeat with MINU 7", Sprite(0, 0, 16, 16, 0, 0, 16, 16), {}, 0, psm::C_16,
         gs_test::clamp(3, 1, 7, 0), 0x100, psm::C_16, true, {3, 0x35, false}},
        {"kind 3: region repeat with MAXU 8", Sprite(0, 0, 16, 16, 0, 0, 16, 16), {}, 0, psm::C_16,
         gs_test::clamp(3, 1, 0, 8), 0x100, psm::C_16, true, {3, 0xCA, false}},
        {"kind 4: MINU 15 and MAXU at the strip's left", Sprite(32, 0, 48, 16, 32, 0, 48, 16), {}, 0, psm::C_16,
         gs_test::clamp(3, 1, 15, 32), 0x100, psm::C_16, true, {4, 0xF0, false}},
        {"kind 5: 16 columns mirrored", SpriteUV(16, 0, 32, 16, 504, 0, 248, 256), {}, 0, psm::C_16,
         gs_test::clamp(1, 1), 0x100, psm::C_16, true, {5, 0x0F, false}},
        {"kind 6: 8 x 8 blocks transposed",
         Join({Sprite(0, 0, 8, 8, 0, 0, 8, 8), Sprite(8, 0, 16, 8, 0, 8, 8, 16)}), {}, 0, psm::C_16,
         gs_test::clamp(1, 1), 0x100, psm::C_16, true, {6, 0x30, false}},
        {"an in-place shuffle keeps none of bits 4-7",
         Join({Sprite(0, 0, 8, 8, 0, 0, 8, 8), Sprite(8, 0, 16, 8, 0, 8, 8, 16)}), {}, 0, psm::C_16,
         gs_test::clamp(1, 1), 0, psm::C_16, true, {6, 0, false}},
        {"kind 7: a 32-bit texture under FBMSK 0x0000FFFF",
         Join({Sprite(0, 0, 8, 8, 0, 0, 8, 8), Sprite(8, 0, 16, 8, 0, 8, 8, 16)}), {}, 0x0000FFFF, psm::C_32,
         gs_test::clamp(1, 1), 0x100, psm::C_16, true, {7, 0x100, false}},
        {"the same 32-bit texture under another mask",
         Join({Sprite(0, 0, 8, 8, 0, 0, 8, 8), Sprite(8, 0, 16, 8, 0, 8, 8, 16)}), {}, 0, psm::C_32,
         gs_test::clamp(1, 1), 0x100, psm::C_16, true, {}},
        {"kind 8: one 2 x 2 sprite of one texel", Sprite(0, 0, 2, 2, 0, 0, 1, 1), {}, 0, psm::C_16,
         gs_test::clamp(1, 1), 0x100, psm::C_16, true, {8, 0x30, false}},
        {"kind 9: transposed blocks, the third 16 rows below",
         Join({Sprite(0, 0, 8, 8, 0, 0, 8, 8), Sprite(8, 0, 16, 8, 0, 8, 8, 16), Sprite(0, 24, 8, 32, 0, 16, 8, 24)}),
         {}, 0, psm::C_16, gs_test::clamp(1, 1), 0x100, psm::C_16, true, {9, 0x30, false}},
        {"an index count of no whole sprites", Join({Sprite(0, 0, 8, 32, 8, 0, 16, 32)}), {0, 1, 0}, 0, psm::C_16,
         gs_test::clamp(1, 1), 0x100, psm::C_16, true, {}},
        {"untextured", Sprite(0, 0, 8, 32, 8, 0, 16, 32), {}, 0, psm::C_16, gs_test::clamp(1, 1), 0x100, psm::C_16,
         false, {}},
        {"into a 32-bit frame", Sprite(0, 0, 8, 32, 8, 0, 16, 32), {}, 0, psm::C_16, gs_test::clamp(1, 1), 0x100,
         psm::C_32, true, {}},
    };
    for (const Classification& c : cases) {
        SCOPED_TRACE(c.why);
        Prepare(c);
        // Starts with values that no case expects, so a result that was never assigned cannot pass
        // for a match.
        ShufflePattern got{99, 99, true};
        const std::vector<uint16_t> indices = c.indices.empty() ? gs_test::sequence(c.vertices.size()) : c.indices;
        DrawList(c.vertices, indices, [&] { got = renderer->ClassifyShuffleSprites(); });
        EXPECT_EQ(got.kind, c.expected.kind);
        EXPECT_EQ(got.channelMask, c.expected.channelMask);
        EXPECT_EQ(got.keepTextureCoords, c.expected.keepTextureCoords);
    }
}

TEST_F(Shuffles, TrianglePairsAreClassifiedLikeSprites) {
    Classification c{"two triangles of an 8-wide strip", {}, {}, 0, psm::C_16, gs_test::clamp(1, 1),
                     0x100, psm::C_16, true, {2, 0x0A, false}};
    Prepare(c);
    // Prepare has just written a sprite PRIM, so this has to follow it.
    renderer->drawEnv.PRIM.raw = prim::kTriangle | prim::kTme | prim::kFst;
    const auto corner = [](int x, int y, int u, int v) {
        return GSVertexGuest(Vertex(static_cast<uint16_t>(x * 16), static_cast<uint16_t>(y * 16))
                                 .uv(static_cast<uint16_t>(u * 16), static_cast<uint16_t>(v * 16)));
    };
    // The corners (8, 0) and (0, 32) occur in both triangles, which together cover the same strip
    // as the first sprite of the sprite cases and must give the same pattern.
    const std::vector<GSVertexGuest> v = {corner(0, 0, 8, 0),   corner(8, 0, 16, 0),  corner(0, 32, 8, 32),
                                          corner(8, 0, 16, 0),  corner(0, 32, 8, 32), corner(8, 32, 16, 32)};
    ShufflePattern got;
    DrawList(v, gs_test::sequence(6), [&] { got = renderer->ClassifyShuffleTriangles(); });
    EXPECT_EQ(got, c.expected);
}

// The collapse of a 64 x 32 shuffle (one sprite, UV) with the context offset (1024, 512) in pixels.
class Collapse : public RendererTest {
protected:
    // A context offset other than zero makes a result that forgets it, or applies it twice, land
    // in the wrong place.
    static constexpr int32_t kOfx = 1024 * 16, kOfy = 512 * 16;

    // Holds copies, so the results can be compared after the callback has returned and the
    // renderer has moved on.
    struct Result {
        GSRect draw, scissor, texture;
        std::vector<GSVertexGuest> vertices;
    };

    // Runs one collapse method on a draw built from the arguments and returns what it left behind.
    // The method comes in as a callable, so sprites and triangles share the register setup and the
    // checks on indices and pixel alignment.
    template <typename Collapsing>
    Result Run(uint32_t kind, uint32_t tbp0, uint32_t tbw, uint32_t fbw, GSTextureCache::Target* rt,
               GSTextureCache::Source* source, Collapsing&& collapse, const std::vector<GSVertexGuest>& sprite,
               bool keep = false, uint64_t type = prim::kSprite) {
        GSDrawEnvironment& env = renderer->drawEnv;
        env.ResetRegisters();
        env.PRIM.raw = type | prim::kTme | prim::kFst;
        GSContextRegisters& ctx = DrawContext();
        // The register's right and bottom edges are inclusive, while the rectangles compared later
        // are exclusive, so 63 corresponds to 64.
        ctx.SCISSOR.raw = gs_test::scissor(0, 63, 0, 31);
        ctx.XYOFFSET.raw = gs_test::xyoffset(kOfx, kOfy);
        ctx.FRAME.raw = gs_test::regFrame(0, fbw, psm::C_16, 0);
        ctx.TEX0.raw = gs_test::tex0(psm::C_16, 6, 6) | tbp0 | uint64_t{tbw} << 14;
        ctx.CLAMP.raw = gs_test::clamp(1, 1);
        std::vector<GSVertexGuest> v = sprite;
        // Callers give positions relative to the window. Adding the offset here lets the draw
        // rectangle come out starting at zero.
        for (GSVertexGuest& g : v) g.XYZ.X += kOfx, g.XYZ.Y += kOfy;
        Result r;
        DrawList(v, gs_test::sequence(v.size()), [&] {
            // Set within the callback, directly before the collapse that reads it.
            renderer->shufflePattern = {kind, 0x0F, keep};
            collapse(rt, source);
            const GSVertexTrace& t = renderer->vertexTrace;
            const int32_t* s = renderer->currentContext->scissorRect;
            r.draw = renderer->renderRect;
            r.scissor = {s[0], s[1], s[2], s[3]};
            // The trace holds texels rather than sixteenths, and the casts drop any fraction.
            r.texture = {static_cast<int32_t>(t.minUvq[0]), static_cast<int32_t>(t.minUvq[1]),
                         static_cast<int32_t>(t.maxUvq[0]), static_cast<int32_t>(t.maxUvq[1])};
            r.vertices.assign(renderer->currentVertexBuffer->vertices,
                              renderer->currentVertexBuffer->vertices + renderer->currentVertexBuffer->tail);
            // A quad of four vertices is drawn as two triangles with six indices, a sprite as one
            // pair.
            EXPECT_EQ(renderer->currentIndexBuffer->count, r.vertices.size() == 4 ? 6u : 2u);
        });
        for (const GSVertexGuest& g : r.vertices) {
            // Whatever rule was applied, the corners must still lie on whole pixels once the
            // offset is taken off.
            EXPECT_EQ((g.XYZ.X - kOfx) % 16, 0);
            EXPECT_EQ((g.XYZ.Y - kOfy) % 16, 0);
        }
        return r;
    }

    std::unique_ptr<GSTextureCache::Source> SourceOf(uint32_t tbw, GSSize size) {
        // The base 0x100 matches the separate-texture cases. The size is set by hand because the
        // collapse compares it with the texture's width.
        auto s = std::make_unique<GSTextureCache::Source>(GIFRegTEX0{uint64_t{0x100} | uint64_t{tbw} << 14},
                                                          GIFRegTEXA{0});
        s->unscaledSize = size;
        return s;
    }
};

TEST_F(Collapse, EachHalvingRuleBringsTheDrawTo32BitCoordinates) {
    struct Case {
        const char* why;
        uint32_t kind, tbp0, tbw, fbw;
        bool keep;
        GSRect draw, scissor, texture;
    };
    // The draw starts as 64 x 32. Kind 6 has FBW 2 against the target's 1, so x halves to 32; kind
    // 7 with FBW 1 halves y to 16 instead, and both leave the texture range whole. In place, y is
    // halved for draw and texture alike, unless the texture range is to be kept. In the last case
    // TBW 2 against the source's 1 halves x for both.
    const Case cases[] = {
        {"kind 9 covers the target and the source", 9, 0x100, 2, 2, false, {0, 0, 128, 64}, {0, 0, 128, 64},
         {0, 0, 64, 32}},
        {"kinds 6 and 7 halve x when FBW is twice the target's width", 6, 0x100, 2, 2, false, {0, 0, 32, 32},
         {0, 0, 32, 32}, {0, 0, 64, 32}},
        {"kinds 6 and 7 halve y otherwise", 7, 0x100, 2, 1, false, {0, 0, 64, 16}, {0, 0, 64, 16}, {0, 0, 64, 32}},
        {"in place, one page wide: y", 2, 0, 2, 2, false, {0, 0, 64, 16}, {0, 0, 64, 16}, {0, 0, 64, 16}},
        {"in place, the texture rectangle kept", 2, 0, 2, 2, true, {0, 0, 64, 16}, {0, 0, 64, 16}, {0, 0, 64, 32}},
        {"otherwise, a texture twice as wide as its source: x", 2, 0x100, 2, 2, false, {0, 0, 32, 32},
         {0, 0, 32, 32}, {0, 0, 32, 32}},
    };
    // The target and the source are shared by all cases, with a buffer width of 1 that the cases'
    // FBW and TBW are measured against.
    GSTextureCache::Target* rt = MakeTarget(0, 1, psm::C_16, 128, 64);
    const auto source = SourceOf(1, {64, 32});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const Result r = Run(
            c.kind, c.tbp0, c.tbw, c.fbw, rt, source.get(),
            [&](auto* t, auto* s) { renderer->CollapseShuffleSpritesUV(t, s); }, Sprite(0, 0, 64, 32, 0, 0, 64, 32),
            c.keep);
        EXPECT_EQ(r.draw, c.draw);
        EXPECT_EQ(r.scissor, c.scissor);
        EXPECT_EQ(r.texture, c.texture);
        ASSERT_EQ(r.vertices.size(), 2u);
        // The vertices have to agree with the rectangles. For kind 9 the right edge is 1024 x 16 +
        // 128 x 16 = 18432.
        EXPECT_EQ(r.vertices[1].XYZ.X, kOfx + c.draw.right * 16);
        EXPECT_EQ(r.vertices[1].UV.U, c.texture.right * 16);
    }
}

TEST_F(Collapse, TrianglesBecomeOneQuadWithDividedCoordinates) {
    GSTextureCache::Target* rt = MakeTarget(0, 1, psm::C_16, 128, 64);
    const auto source = SourceOf(1, {64, 32});
    const std::vector<GSVertexGuest> c = Sprite(0, 0, 64, 32, 0, 0, 64, 32);
    // The two missing corners of the rectangle are made from the sprite's two: one takes x and U
    // from the far corner, the other y and V.
    GSVertexGuest right = c[0], bottom = c[0];
    right.XYZ.X = c[1].XYZ.X, right.UV.U = c[1].UV.U;
    bottom.XYZ.Y = c[1].XYZ.Y, bottom.UV.V = c[1].UV.V;
    const Result r = Run(
        7, 0x100, 2, 1, rt, source.get(), [&](auto* t, auto* s) { renderer->CollapseShuffleTrianglesST(t, s); },
        {c[0], right, bottom, right, bottom, c[1]}, false, prim::kTriangle);
    ASSERT_EQ(r.vertices.size(), 4u);
    const GSVertexGuest& far = r.vertices[3];
    EXPECT_EQ(far.XYZ.X, kOfx + 64 * 16);
    // FBW equals the target's width, so y is the halved direction and 32 rows become 16.
    EXPECT_EQ(far.XYZ.Y, kOfy + 16 * 16);
    EXPECT_EQ(far.ST.S, 64.0f / 64.0f);  // texels over 2^TW
    EXPECT_EQ(far.ST.T, 32.0f / 64.0f);
    // With Q at 1 the perspective division changes nothing and S and T can be used as they are.
    EXPECT_EQ(far.RGBAQ.Q, 1.0f);
    // Fixes the vertex order as well: vertex 1 is at the top and vertex 2 at the left, which the
    // indices of the quad rely on.
    EXPECT_EQ(r.vertices[1].XYZ.Y, kOfy);
    EXPECT_EQ(r.vertices[2].XYZ.X, kOfx);
}

TEST_F(Collapse, EdgesRoundToTheNearestStripWithHalvesToEven) {
    // Kind 10 is not halved: the rounded and column-aligned rectangle is the draw.
    struct Case {
        int x0, x1;
        int32_t left, right;
    };
    // In strips of 8, 12 is 1.5 and rounds to 2, giving 16, while 4 is 0.5 and rounds to 0. For
    // the right edges 28 is 3.5 and gives 32, 20 is 2.5 and gives 16, and 36 is 4.5 and gives 32.
    const Case cases[] = {{12, 28, 16, 32}, {4, 20, 0, 16}, {20, 36, 16, 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x0 << ".." << c.x1);
        // Target and source may be null here, because this kind takes none of the halving rules
        // that compare widths with them.
        const Result r = Run(
            10, 0x100, 2, 2, nullptr, nullptr, [&](auto* t, auto* s) { renderer->CollapseShuffleSpritesUV(t, s); },
            Sprite(c.x0, 0, c.x1, 32, c.x0, 0, c.x1, 32));
        EXPECT_EQ(r.draw.left, c.left);
        EXPECT_EQ(r.draw.right, c.right);
        // The texture edge started equal to the draw edge and must be rounded the same way, or the
        // columns would no longer match.
        EXPECT_EQ(r.texture.left, c.left);
    }
}

}  // namespace
