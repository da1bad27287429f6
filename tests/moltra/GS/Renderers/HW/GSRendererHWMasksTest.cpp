/*
 * Checks how GSRendererHW turns the frame mask, texture shuffle, depth, line antialiasing and
 * dither registers into fields of its draw packet. The tests work through InDraw: the first
 * callback fills registers and, where the case needs them, vertices, and the second calls one
 * emulation step directly and reads drawPacket. Since the rest of the draw is not run by the
 * second callback, state that a step takes as input is set there by hand. Most cases are table
 * rows whose text becomes the trace of a failing check.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/moltra/GS/Renderers/HW/GSRendererHWPipelineTestSupport.h"

namespace {

using gs_test::Vertex;
using testing_support::PipelineScene;
using testing_support::PipelineTest;
namespace feature = gs_device_feature;
namespace prim = gs_test::prim;

// The order matters: the values 0 to 3 are written into the TEST register's depth test field and
// also compared directly with the packet's ztst.
enum : uint32_t { NEVER, ALWAYS, GEQUAL, GREATER };

class Masks : public PipelineTest {};

// A channel whose stored bits are all masked leaves the colour write mask, while a partly masked
// one needs the shader mask and a barrier, because the shader must read the old pixel to keep its
// masked bits.
TEST_F(Masks, TheFrameMaskRemovesChannelsOrNeedsTheShader) {
    struct Row {
        const char* why;
        uint32_t psmCode, fbmsk;
        uint8_t level;
        uint8_t colormask;
        uint32_t fbmaskKey;
        uint32_t lanes[4];
        uint8_t oneBarrier;
    };
    // Bit 0 of colormask is red and bit 3 alpha, so masking all of green gives 0xD. In the first
    // row the mask 0x07 covers just the three low bits of each colour, which a 5-bit channel does
    // not store, so nothing is masked. Masking 0xF0 of red keeps all four channels on and puts
    // 0xF0 into the first lane.
    const Row rows[] = {
        {"16-bit frame, only bits below its precision", psm::C_16, 0x00070707, 1, 0xF, 0, {}, 0},
        {"32-bit frame, green wholly masked", psm::C_32, 0x0000FF00, 1, 0xD, 0, {}, 0},
        {"32-bit frame, half of red masked", psm::C_32, 0x000000F0, 1, 0xF, 1, {0xF0, 0, 0, 0}, 1},
        {"the same at level 0 is ignored", psm::C_32, 0x000000F0, 0, 0xF, 0, {}, 0},
        {"a 24-bit frame writes no alpha", psm::C_24, 0xFF000000, 1, 0x7, 0, {}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        ActiveGSOptions.BlendingAccuracy = row.level;
        InDraw([&](GSDrawEnvironment&, GSContextRegisters& ctx,
                   PipelineScene&) { ctx.FRAME.raw = gs_test::regFrame(0, 10, row.psmCode, row.fbmsk); },
               [&](GSRendererHW& r) {
                   r.EmulateChannelMask(nullptr, nullptr);
                   const GSHWDrawPacket& p = r.drawPacket;
                   EXPECT_EQ(p.colormask, row.colormask);
                   EXPECT_EQ(p.ps.fbmask(), row.fbmaskKey);
                   // The mask constants are compared only where the shader uses them; without the
                   // key their content is not part of the expectation.
                   if (row.fbmaskKey) {
                       for (int i = 0; i < 4; ++i) EXPECT_EQ(p.cb_ps.FbMask[i], static_cast<int32_t>(row.lanes[i]));
                   }
                   EXPECT_EQ(p.require_one_barrier, row.oneBarrier);
                   EXPECT_EQ(p.require_full_barrier, 0);
                   EXPECT_EQ(p.ps.dst_fmt(), GSPixelFormatTable[row.psmCode].colorClass);
               });
    }
}

// A shuffle treats the two bytes of a 16-bit pixel as separate channels, so FBMSK has to be
// repacked to 16 bits before it can be split into masks for the byte lanes.
TEST_F(Masks, AShuffleSetsTheKeyFromItsChannels) {
    // Channel bits of the shuffle classification: 0x001 B, 0x002 R, 0x004 A, 0x008 G moved across halves,
    // 0x010 R, 0x020 G, 0x040 B, 0x080 A within their half, 0x100 read from a 32-bit texture.
    struct Row {
        const char* why;
        uint32_t channels;
        uint32_t fbmsk;
        bool date;
        uint32_t rg, ba, across, same, writeRg;
        uint8_t colormask;
        uint32_t lanes[4];  // 0: no shader mask
    };
    // FBMSK 0x800000F8 packs to 5-5-5-1 as 0x801F: the low byte 0x1F goes to lanes 0 and 2, the
    // high byte 0x80 to lanes 1 and 3, and both are partial. 0x80F8C000 packs to 0xFF00, so the
    // high byte is wholly masked; green and alpha are dropped from colormask, leaving 0x5, and no
    // shader mask is needed.
    const Row rows[] = {
        {"same half, all four", 0x0F0, 0, false, 3, 3, 0, 0, 0, 0xF, {}},
        {"across, all four, with DATE", 0x00F, 0, true, 3, 3, 1, 0, 1, 0xF, {}},
        {"from a 32-bit texture", 0x100, 0, false, 0, 3, 1, 1, 0, 0x8, {}},
        {"B and A across", 0x005, 0, false, 1, 2, 1, 0, 0, 0xC, {}},
        {"R and G within, DATE without the second half", 0x030, 0, true, 3, 0, 0, 0, 1, 0x3, {}},
        {"partial masks from FBMSK", 0x00F, 0x800000F8, false, 3, 3, 1, 0, 0, 0xF, {0x1F, 0x80, 0x1F, 0x80}},
        {"a whole masked half", 0x0F0, 0x80F8C000, false, 3, 3, 0, 0, 0, 0x5, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // The target has the same base, width and format as the FRAME value set below, so it
        // stands for the draw's own render target.
        GSTextureCache::Target* rt = MakeTarget(0, 10, psm::C_16, 640, 64);
        InDraw(
            [&](GSDrawEnvironment& env, GSContextRegisters& ctx, PipelineScene& s) {
                env.PRIM.raw = prim::kSprite | prim::kTme | prim::kFst;
                ctx.FRAME.raw = gs_test::regFrame(0, 10, psm::C_16, row.fbmsk);
                // Bit 14 of TEST is DATE, the destination alpha test; the two rows that set it are
                // the ones expecting write_rg.
                ctx.TEST.raw = uint64_t{row.date} << 14;
                ctx.CLAMP.raw = 2 | 3 << 2;  // region clamp, region repeat
                // Positions and texel coordinates are in sixteenths, so this sprite covers 16 by 8
                // pixels and maps them one to one.
                s = {{Vertex(0, 0).uv(0, 0), Vertex(16 * 16, 8 * 16).uv(16 * 16, 8 * 16)}, {0, 1}};
            },
            [&](GSRendererHW& r) {
                // The alpha flags start cleared so that the check below can tell whether the step
                // itself marked alpha as valid, which it should do only when colormask keeps bit
                // 3.
                rt->validAlphaLow = rt->validAlphaHigh = 0;
                r.shufflePattern = {1, row.channels, false};
                // A nonzero start value, so that the later check for 0 proves the step resets it.
                r.splitShufflePages = 3;
                r.EmulateChannelMask(rt, nullptr);
                const PixelShaderKey& ps = r.drawPacket.ps;
                EXPECT_EQ(ps.shuffle(), 1u);
                EXPECT_EQ(ps.dst_fmt(), 0u);
                EXPECT_EQ(ps.process_rg(), row.rg);
                EXPECT_EQ(ps.process_ba(), row.ba);
                EXPECT_EQ(ps.shuffle_across(), row.across);
                EXPECT_EQ(ps.shuffle_same(), row.same);
                EXPECT_EQ(ps.write_rg(), row.writeRg);
                EXPECT_EQ(r.drawPacket.colormask, row.colormask);
                // Lane 0 doubles as the marker for a shader mask, so a row expecting one must have
                // a nonzero first lane.
                const bool partial = row.lanes[0] != 0;
                EXPECT_EQ(ps.fbmask(), partial ? 1u : 0u);
                EXPECT_EQ(r.drawPacket.require_one_barrier, partial ? 1 : 0);
                if (partial) {
                    for (int i = 0; i < 4; ++i) EXPECT_EQ(r.drawPacket.cb_ps.FbMask[i], static_cast<int32_t>(row.lanes[i]));
                }
                EXPECT_EQ(rt->validAlphaLow != 0, (row.colormask & 8) != 0);
                EXPECT_EQ(r.splitShufflePages, 0u);
                EXPECT_EQ(r.cachedCLAMP.wms(), 1u);  // CLAMP
                EXPECT_EQ(r.cachedCLAMP.wmt(), 0u);  // REPEAT
                r.shufflePattern = {};
            });
    }
}

// Depth beyond the buffer format's maximum has to be limited somewhere: in the pixel shader for
// triangles, whose depth varies across the surface, or in the vertex shader for the flat sprite.
// The expectations also cover when writes are switched off and when depth is floored.
TEST_F(Masks, DepthWritesTestsAndRange) {
    struct Row {
        const char* why;
        uint64_t primitive;
        uint32_t zbufPsm;
        bool zmsk;
        uint32_t ztst;
        uint32_t z0, z1;
        uint32_t zwe;
        uint32_t zfloor, zclamp;
        float maxDepth;
        uint32_t vsMaxDepth;
    };
    // In the second row 0x01000000 is one above the 24-bit maximum 0x00FFFFFF, so zclamp is set
    // and the limit is passed scaled by 2 to the power -32. The sprite's 0x20000 exceeds 16 bits
    // and is limited to 0xFFFF per vertex. A vertex limit of 0xFFFFFFFF restricts nothing. The
    // last row shows that flooring can be needed for the test alone, with writes masked.
    const Row rows[] = {
        {"triangles within range", prim::kTriangle, psm::Z_24, false, GEQUAL, 0, 0x100, 1, 1, 0, 0, 0xFFFFFFFF},
        {"triangles past the 24-bit range clamp in the shader", prim::kTriangle, psm::Z_24, false, GEQUAL, 0,
         0x01000000, 1, 1, 1, 0x00FFFFFF * 0x1p-32f, 0xFFFFFFFF},
        {"sprites past the range clamp in the vertex shader", prim::kSprite, psm::Z_16, false, ALWAYS, 0x20000,
         0x20000, 1, 0, 0, 0, 0xFFFF},
        {"antialiased lines never write depth", prim::kLine | prim::kAa1, psm::Z_32, false, ALWAYS, 0, 5, 0, 0, 0, 0,
         0xFFFFFFFF},
        {"masked depth, a GREATER test floors", prim::kTriangle, psm::Z_32, true, GREATER, 0, 5, 0, 1, 0, 0,
         0xFFFFFFFF},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // Targets are addressed in blocks and ZBUF in pages of 32 blocks, so page 200 is block
        // 6400 here.
        GSTextureCache::Target* depth = MakeTarget(200 * 32, 10, row.zbufPsm, 640, 64, GSTextureCache::kDepthTarget);
        InDraw(
            [&](GSDrawEnvironment& env, GSContextRegisters& ctx, PipelineScene& s) {
                env.PRIM.raw = row.primitive;
                ctx.TEST.raw = testing_support::DepthTest(row.ztst);
                ctx.ZBUF.raw = testing_support::Zbuf(200, row.zbufPsm, row.zmsk);
                // The low three bits of PRIM hold the primitive type; masking them out keeps the
                // antialias flag from disturbing the comparison. Lines and sprites share the
                // two-vertex branch.
                const uint32_t p = static_cast<uint32_t>(row.primitive & 7);
                if (p == prim::kTriangle) {
                    s = {{Vertex(0, 0).z(row.z0), Vertex(64 * 16, 0).z(row.z1), Vertex(0, 32 * 16).z(row.z0)}, {0, 1, 2}};
                } else {
                    s = {{Vertex(0, 0).z(row.z0), Vertex(64 * 16, 32 * 16).z(row.z1)}, {0, 1}};
                }
            },
            [&](GSRendererHW& r) {
                r.EmulateZbuffer(depth);
                const GSHWDrawPacket& p = r.drawPacket;
                EXPECT_EQ(p.depth.ztst(), row.ztst);
                EXPECT_EQ(p.depth.zwe(), row.zwe);
                EXPECT_EQ(p.ps.zfloor(), row.zfloor);
                EXPECT_EQ(p.ps.zclamp(), row.zclamp);
                // Exact comparison is sound: 0x00FFFFFF fits a float's 24-bit significand, and
                // scaling by a power of two does not round.
                EXPECT_EQ(p.cb_ps.TA_MaxDepth_Af[2], row.maxDepth);
                EXPECT_EQ(p.cb_vs.max_depth, row.vsMaxDepth);
            });
    }
}

// Lines must end up with depth writes off in both the packet and the cached ZBUF. Triangles
// instead have their depth test moved to the pixel shader, with the fixed test set to ALWAYS so
// that it rejects nothing beforehand.
TEST_F(Masks, CoverageAntialiasReplacesLinesAndMovesDepthIntoTheShader) {
    Features({feature::kCoverageAlpha, feature::kTextureBarrier});
    InDraw(
        [](GSDrawEnvironment& env, GSContextRegisters& ctx, PipelineScene& s) {
            env.PRIM.raw = prim::kLine | prim::kAa1;
            ctx.TEST.raw = testing_support::DepthTest(ALWAYS);
            ctx.ZBUF.raw = testing_support::Zbuf(200, psm::Z_32, false);
            s = {{Vertex(0, 0), Vertex(64 * 16, 8 * 16)}, {0, 1}};
        },
        [](GSRendererHW& r) {
            // EmulateZbuffer is not called here, so the depth write is enabled by hand; otherwise
            // the check for 0 would pass without the step doing anything.
            r.drawPacket.depth.set_zwe(1);
            r.SetupCoverageAntialias();
            EXPECT_EQ(r.drawPacket.depth.zwe(), 0u);
            EXPECT_EQ(r.drawPacket.ps.aa1(), 1u);
            EXPECT_EQ(r.cachedZBUF.zmsk(), 1u);
        });
    InDraw(
        [](GSDrawEnvironment& env, GSContextRegisters& ctx, PipelineScene& s) {
            env.PRIM.raw = prim::kTriangle | prim::kAa1 | prim::kAbe;
            ctx.TEST.raw = testing_support::DepthTest(GEQUAL);
            ctx.ZBUF.raw = testing_support::Zbuf(200, psm::Z_32, false);
            s = {{Vertex(0, 0), Vertex(64 * 16, 0), Vertex(0, 32 * 16)}, {0, 1, 2}};
        },
        [](GSRendererHW& r) {
            // The fixed-function test is seeded with GEQUAL because this is the value expected to
            // move into the shader key.
            r.drawPacket.depth.set_ztst(GEQUAL);
            r.SetupCoverageAntialias();
            const GSHWDrawPacket& p = r.drawPacket;
            EXPECT_EQ(p.ps.abe(), 1u);
            EXPECT_EQ(p.ps.aa1(), 3u);
            EXPECT_EQ(p.ps.ztst(), GEQUAL);
            EXPECT_EQ(p.depth.ztst(), ALWAYS);
            EXPECT_EQ(p.require_full_barrier, 1);  // overlapping primitives on a device with barriers
        });
}

TEST_F(Masks, DitherMatrixFromDimxAndTheForcedLevel) {
    // DIMX holds one signed 3-bit entry in each nibble, lowest first, row by row. The nibbles 0 to
    // 3 stay as they are, while 4 to 7 read as -4 to -1, and the upper half of the register
    // repeats the lower.
    const float rows[4][4] = {{0, 1, 2, 3}, {-4, -3, -2, -1}, {0, 1, 2, 3}, {-4, -3, -2, -1}};
    struct Row {
        const char* why;
        uint8_t level;
        uint32_t keyBefore, multiBefore;
        uint32_t keyAfter, multiAfter;
        bool matrix;
    };
    // A pass that already dithers takes the level as its key, so 1 becomes 2 at level 2. Level 3
    // also forces a first-pass key that was 0, but leaves a second-pass key of 1 alone. With no
    // dithering requested, level 3 sets both keys to 3 and still does not load the matrix.
    const Row cases[] = {
        {"a dithering draw at level 2", 2, 1, 0, 2, 0, true},
        {"only the second pass dithers, level 3 forces the key", 3, 0, 1, 3, 1, true},
        {"only the second pass dithers at level 2", 2, 0, 1, 0, 1, true},
        {"no dithering, level 3", 3, 0, 0, 3, 3, false},
        {"no dithering, level 2", 2, 0, 0, 0, 0, false},
    };
    for (const Row& c : cases) {
        SCOPED_TRACE(c.why);
        ActiveGSOptions.HwDrawModeG = c.level;
        InDraw([](GSDrawEnvironment& env, GSContextRegisters&,
                  PipelineScene&) { env.DIMX.raw = 0x7654321076543210ull; },
               [&](GSRendererHW& r) {
                   GSHWDrawPacket& p = r.drawPacket;
                   p.ps.set_dither(c.keyBefore);
                   p.blend_multi_pass.set_dither(c.multiBefore);
                   // 9 lies outside the range -4 to 3 of a dither entry, so a matrix left
                   // untouched can be told from one that was loaded.
                   for (auto& row : p.cb_ps.DitherMatrix)
                       for (float& v : row) v = 9;
                   r.SetupDither();
                   EXPECT_EQ(p.ps.dither(), c.keyAfter);
                   EXPECT_EQ(p.blend_multi_pass.dither(), c.multiAfter);
                   for (int y = 0; y < 4; ++y)
                       for (int x = 0; x < 4; ++x) EXPECT_EQ(p.cb_ps.DitherMatrix[y][x], c.matrix ? rows[y][x] : 9.0f);
               });
    }
}

}  // namespace
