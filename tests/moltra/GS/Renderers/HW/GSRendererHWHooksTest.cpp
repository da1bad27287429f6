// The selectable draw hooks and the options' skip range, on the headless device. Each hook row is fed the
// registers it recognises, set as the draw's working copies; its action is read from the skip count, the
// rewritten draw, local memory (through the format's own pixel reader) or the device's call log.

#include <gtest/gtest.h>

#include <vector>

#include "moltra/GS/GSSwizzle.h"
#include "tests/moltra/GS/Renderers/HW/GSRendererHWTestSupport.h"

namespace {

using testing_support::RendererTest;

// Packs base, width and format at bits 0, 14 and 20. The log2 size fields stay 0, so rows that
// need them OR them in at bits 26 and 30. Arguments are not masked and must fit their fields.
uint64_t tex0(uint32_t bp, uint32_t bw, uint32_t psmCode) {
    return uint64_t{bp} | uint64_t{bw} << 14 | uint64_t{psmCode} << 20;
}
// The base counts pages here but blocks in tex0, with 32 blocks to a page, which is why callers
// write 0x2000 / 32. Bits set in fbmsk are protected from writing: 0x00FFFFFF leaves only alpha
// writable.
uint64_t frame(uint32_t fbp, uint32_t fbw, uint32_t psmCode, uint32_t fbmsk = 0) {
    return uint64_t{fbp} | uint64_t{fbw} << 16 | uint64_t{psmCode} << 24 | uint64_t{fbmsk} << 32;
}

// Tests call the hooks directly through the renderer's function pointers. Select installs them,
// Draw and Vertices fill the working registers and buffers they read, and the skip count is passed
// by reference. Registers that Draw does not write keep their earlier values.
class Hooks : public RendererTest {
protected:
    void SetUp() override {
        RendererTest::SetUp();
        renderer->currentContext = &renderer->drawEnv.ctx[0];
    }
    // Writing the options alone installs nothing; SelectDrawHacks turns the indices into function
    // pointers. Tests pass -1 for the kinds of hook they do not use.
    void Select(int16_t skip, int16_t output, int16_t move) {
        ActiveGSOptions.SkipDrawHookIndex = skip;
        ActiveGSOptions.OutputImageHookIndex = output;
        ActiveGSOptions.MoveHookIndex = move;
        renderer->SelectDrawHacks();
    }
    // Draws nothing, but sets the registers for the next hook call. PRIM is replaced whole,
    // leaving type 0 and at most the texture bit, so a test that needs a type or blending writes
    // PRIM afterwards.
    void Draw(bool textured, uint64_t texture, uint64_t frameRegister) {
        renderer->drawEnv.PRIM.raw = textured ? gs_test::prim::kTme : 0;
        renderer->cachedTEX0.raw = texture;
        renderer->cachedFRAME.raw = frameRegister;
    }
    // Loads complete primitives with an identity index list: head, tail and next all equal
    // v.size(), so no vertex is left pending. The list must fit the buffers already there.
    void Vertices(const std::vector<GSVertexGuest>& v) {
        GSVertexBuffer& vb = *renderer->currentVertexBuffer;
        for (size_t i = 0; i < v.size(); ++i) vb.vertices[i] = v[i];
        vb.head = vb.tail = vb.next = static_cast<uint32_t>(v.size());
        GSIndexBuffer& ib = *renderer->currentIndexBuffer;
        for (size_t i = 0; i < v.size(); ++i) ib.indices[i] = static_cast<uint16_t>(i);
        ib.count = static_cast<uint32_t>(v.size());
    }
    // Red is the low byte of rgba, as in a C_32 pixel, so the same constant can be compared with a
    // pixel read from memory. Coordinates are whole pixels below 4096; times 16, larger ones would
    // wrap.
    static GSVertexGuest At(int32_t x, int32_t y, uint32_t rgba = 0, uint32_t z = 0) {
        GSVertexGuest v{};
        v.XYZ.X = static_cast<uint16_t>(x * 16);
        v.XYZ.Y = static_cast<uint16_t>(y * 16);
        v.XYZ.Z = z;
        v.RGBAQ.R = static_cast<uint8_t>(rgba);
        v.RGBAQ.G = static_cast<uint8_t>(rgba >> 8);
        v.RGBAQ.B = static_cast<uint8_t>(rgba >> 16);
        v.RGBAQ.A = static_cast<uint8_t>(rgba >> 24);
        return v;
    }
};

// Counting the matching draw as number 1, draws 2 to 5 are dropped: the depth-textured draw goes
// through, the next four do not, and the sixth is drawn. The next depth-textured draw starts the
// count again.
TEST_F(Hooks, TheSkipRangeDrawsTheFirstMatchingDrawThenDropsTheRestOfItAndArmsAgain) {
    ActiveGSOptions.SkipDrawStart = 2;
    ActiveGSOptions.SkipDrawEnd = 5;
    renderer->SelectDrawHacks();
    struct Step {
        uint64_t texture;
        bool dropped;
    };
    const uint64_t depthTexture = tex0(0x1000, 4, psm::Z_32), colourTexture = tex0(0x1000, 4, psm::C_32);
    const Step steps[] = {
        {depthTexture, false}, {colourTexture, true},  {colourTexture, true}, {colourTexture, true},
        {colourTexture, true}, {colourTexture, false}, {depthTexture, false}, {colourTexture, true},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        Draw(true, steps[i].texture, frame(0, 10, psm::C_32));
        EXPECT_EQ(renderer->EvaluateSkipDraw(), steps[i].dropped) << "draw " << i;
    }
    // The vsync ends a running range.
    renderer->OnVSync(0, false, true);
    // The last step left a range running with one draw dropped, so without the vsync this draw
    // would be dropped too.
    Draw(true, colourTexture, frame(0, 10, psm::C_32));
    EXPECT_FALSE(renderer->EvaluateSkipDraw());
}

// The second Select shows that an index outside its table clears the pointer an earlier one
// installed. The render fixes switch takes effect at selection, so it is set before the last
// Select, whose valid indices then install nothing.
TEST_F(Hooks, IndicesOutsideTheTablesAndTheRenderFixesSwitchInstallNothing) {
    Select(1, 0, -1);
    EXPECT_NE(renderer->skipDrawHook, nullptr);
    EXPECT_NE(renderer->outputImageHook, nullptr);
    Select(20, 6, 2);
    EXPECT_EQ(renderer->skipDrawHook, nullptr);
    EXPECT_EQ(renderer->outputImageHook, nullptr);
    EXPECT_EQ(renderer->moveHook, nullptr);
    ActiveGSOptions.UserHacks_DisableRenderFixes = 1;
    Select(1, 0, 0);
    EXPECT_EQ(renderer->skipDrawHook, nullptr);
    EXPECT_EQ(renderer->outputImageHook, nullptr);
    EXPECT_EQ(renderer->moveHook, nullptr);
}

// The count and the return value are independent: a row may return true with the count left at 0,
// or false with 79 draws to skip. The two rows for hook 7 differ only in texture base, 0 giving 3
// and 0x3D80 giving 1.
TEST_F(Hooks, EachSkipDrawRowSetsItsSkipCountForThePatternItRecognises) {
    struct Row {
        const char* why;
        int16_t hook;
        bool textured;
        uint64_t texture, frameRegister;
        int32_t skip;
        bool result;
    };
    const Row rows[] = {
        {"palette sprites at frame 0x1E1", 1, true, tex0(0x1400, 2, psm::P_8), frame(0x1E1, 10, psm::C_32), 640, true},
        {"another frame", 1, true, tex0(0x1400, 2, psm::P_8), frame(0x1E0, 10, psm::C_32), 0, true},
        {"alpha-plane read into a middle frame", 2, true, tex0(0, 10, psm::P_8H), frame(7456 / 32, 10, psm::C_32), 1,
         true},
        {"post effect at frame 16256", 7, true, tex0(0, 10, psm::P_8), frame(16256 / 32, 10, psm::C_32), 3, true},
        {"its later row overrides", 7, true, tex0(0x3D80, 10, psm::P_8), frame(16256 / 32, 10, psm::C_32), 1, true},
        {"masked copy of a low texture", 8, true, tex0(0x100, 10, psm::C_32), frame(0x100, 10, psm::C_32, 0xFF000000),
         1, true},
        {"depth-plane copy at block 0x2800", 12, true, tex0(0x2800, 1, psm::Z_16S), frame(0, 10, psm::C_16S, 0x3FFF),
         79, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        Select(r.hook, -1, -1);
        ASSERT_NE(renderer->skipDrawHook, nullptr);
        Draw(r.textured, r.texture, r.frameRegister);
        int32_t skip = 0;
        EXPECT_EQ(renderer->skipDrawHook(*renderer, skip), r.result);
        EXPECT_EQ(skip, r.skip);
    }
    // Hook 12 then answers whether draws are still to be skipped.
    int32_t skip = 3;
    // This calls the hook the loop installed last, so the row for hook 12 has to stay at the end
    // of the table.
    EXPECT_TRUE(renderer->skipDrawHook(*renderer, skip));
}

// The halves end at 16 and 40 pixels. The joined sprite's end is the sum of both, (16 + 40) * 16 =
// 896, and its V comes from the last vertex.
TEST_F(Hooks, TheSplitSpriteRowJoinsItsTwoHalves) {
    Select(5, -1, -1);
    Draw(true, tex0(0xF00, 4, psm::C_16), frame(0x28, 10, psm::C_16));
    renderer->currentContext->XYOFFSET.raw = 0;
    GSVertexGuest a = At(0, 0), b = At(64, 16), c = At(0, 16), d = At(64, 40);
    d.UV.V = 40 * 16;
    Vertices({a, b, c, d});
    int32_t skip = 0;
    EXPECT_TRUE(renderer->skipDrawHook(*renderer, skip));
    EXPECT_EQ(renderer->currentVertexBuffer->tail, 2u);
    EXPECT_EQ(renderer->currentIndexBuffer->count, 2u);
    EXPECT_EQ(renderer->currentVertexBuffer->vertices[1].XYZ.Y, (16 + 40) * 16);
    EXPECT_EQ(renderer->currentVertexBuffer->vertices[1].UV.V, 40 * 16);
}

// The hook writes the points' colours straight to memory and returns false to end the draw; true
// would let the normal draw go on. Frame page 0x10 is block 0x200 in the reads below. The point at
// x = 20 lies outside the 16-pixel rectangle, so its pixel stays 0.
TEST_F(Hooks, ThePointListRowWritesItsPointsIntoLocalMemory) {
    Select(-1, 0, -1);
    GSContextRegisters& ctx = *renderer->currentContext;
    ctx.FRAME.raw = frame(0x10, 1, psm::C_32);
    Draw(false, 0, frame(0x10, 1, psm::C_32));
    renderer->cachedZBUF.raw = uint64_t{1} << 32;  // no depth write
    renderer->vertexTrace.primClass = 0u;
    renderer->renderRect = {0, 0, 16, 16};
    Vertices({At(1, 2, 0x80112233), At(5, 7, 0x80445566), At(20, 3, 0x80FFFFFF)});
    EXPECT_FALSE(renderer->outputImageHook(*renderer, nullptr, nullptr, nullptr));
    const GSPixelFormatInfo& f = GSPixelFormatTable[psm::C_32];
    EXPECT_EQ(f.readPixel(renderer->localMemory, 1, 2, 0x200, 1), 0x80112233u);
    EXPECT_EQ(f.readPixel(renderer->localMemory, 5, 7, 0x200, 1), 0x80445566u);
    EXPECT_EQ(f.readPixel(renderer->localMemory, 20, 3, 0x200, 1), 0u) << "outside the draw rectangle";

    // All points at one place: the normal draw.
    Vertices({At(1, 2, 0x80112233), At(1, 2, 0x80445566)});
    EXPECT_TRUE(renderer->outputImageHook(*renderer, nullptr, nullptr, nullptr));
}

// The clear is only noted on the texture, as ClearPending with depth 0, which is the Z of both
// vertices. The hook returns true, so the normal draw still goes on. The test itself gives the
// texture back to the pool.
TEST_F(Hooks, TheTwoVertexDepthRowDefersAClearOfTheDepthTexture) {
    Select(-1, 4, -1);
    Draw(false, tex0(0, 10, psm::Z_32), frame(0, 10, psm::C_32));
    renderer->cachedTEST.raw = testing_support::DepthTest(1);
    Vertices({At(0, 0), At(640, 448)});
    GSTextureHeadless* depth = SolidTexture(64, 64, 0x12345678);
    EXPECT_TRUE(renderer->outputImageHook(*renderer, nullptr, depth, nullptr));
    EXPECT_EQ(depth->state, GSTextureState::ClearPending);
    EXPECT_EQ(depth->ClearDepth(), 0.0f);
    ActiveGSDevice->ReturnTextureToPool(depth);
}

// The texture is the frame's own memory read as 16 bit, while the 32-bit frame has only alpha
// writable. The hook issues two draws itself and asks for 69 to be skipped; the packet inspected
// below is that of the second.
TEST_F(Hooks, TheAlphaShuffleRowDrawsTheFrameTwiceAndSkipsWhatFollows) {
    Select(6, -1, -1);
    GSTextureCache::Target* t = MakeTarget(0x800, 10, psm::C_32, 640, 448);
    t->used = 1;
    Draw(true, tex0(0x800, 10, psm::C_16), frame(0x800 / 32, 10, psm::C_32, 0x00FFFFFF));
    renderer->cachedTEST.raw = gs_test::test(0, 0, 1);  // ATE, NEVER, FB_ONLY
    // Bit 0 switches the alpha test on. With NEVER no pixel passes, and FB_ONLY still writes the
    // failing pixels to the frame but not to depth.
    renderer->cachedTEST.raw |= 1;
    device->ClearCalls();
    int32_t skip = 0;
    EXPECT_TRUE(renderer->skipDrawHook(*renderer, skip));
    EXPECT_EQ(skip, 69);
    EXPECT_EQ(CallsOf(36).size(), 2u);
    const GSHWDrawPacket& p = renderer->drawPacket;
    EXPECT_EQ(p.render_target, t->texture);
    EXPECT_NE(p.source_texture, nullptr) << "the frame sampled as its own texture";
    EXPECT_EQ(p.colormask, 0x8);
    EXPECT_EQ(p.ps.process_ba(), 2u);
    EXPECT_EQ(p.ps.process_rg(), 1u);
    EXPECT_EQ(p.ps.rta_correction(), 1u);
    EXPECT_EQ(t->alphaMax, 255);
    // While skipping, a draw of another format ends the skip.
    Draw(true, tex0(0x800, 10, psm::C_32), frame(0x800 / 32, 10, psm::C_32));
    // skip still holds 69 here; a 32-bit texture does not fit the shuffle, so the hook resets the
    // count to 0 instead of counting down.
    EXPECT_TRUE(renderer->skipDrawHook(*renderer, skip));
    EXPECT_EQ(skip, 0);
}

// The source exists as a target, but nothing does at block 0x2000. The hook returns false to end
// the draw and must not create a target as a side effect of looking for one.
TEST_F(Hooks, TheWide16BitCopyRowWithoutADestinationTargetEndsTheDraw) {
    Select(-1, 3, -1);
    MakeTarget(0x1000, 16, psm::C_16, 1024, 256)->used = 1;
    Draw(true, tex0(0x1000, 16, psm::C_16), frame(0x2000 / 32, 16, psm::C_16));
    GSTextureHeadless* rt = SolidTexture(64, 64, 0);
    device->ClearCalls();
    EXPECT_FALSE(renderer->outputImageHook(*renderer, rt, nullptr, nullptr));
    EXPECT_EQ(cache->FindTargetByBase(0x2000, 16, GSTextureCache::kColorTarget, 0), nullptr) << "none made";
    ActiveGSDevice->ReturnTextureToPool(rt);
}

// Move hooks read the transfer registers rather than the draw's. drawCounter is raised before each
// fresh move, because a repeated call at the same count returns true without copying again.
TEST_F(Hooks, TheMoveRowsCopyBetweenTargetsOncePerDrawCount) {
    // Move hook 0: a 32 x 16 C_32 move into a buffer taken as depth, converted on the GPU.
    Select(-1, -1, 0);
    GSTextureCache::Target* src = MakeTarget(0x400, 1, psm::C_32, 64, 32);
    src->used = 1;
    GSDrawEnvironment& env = renderer->env;
    // Source base and width sit at bits 0 and 16, destination base and width at 32 and 48; both
    // formats stay 0, which is C_32. The destination names width 2, yet its target must take the
    // source's width of 1.
    env.BITBLTBUF.raw = uint64_t{0x400} | uint64_t{1} << 16 | uint64_t{0x1000} << 32 | uint64_t{2} << 48;
    env.TRXREG.raw = 32 | uint64_t{16} << 32;
    env.TRXDIR.raw = kGSXdirLocalToLocal;
    GSState::drawCounter += 1;
    device->ClearCalls();
    ASSERT_TRUE(renderer->moveHook(*renderer));
    ASSERT_FALSE(CallsOf(7).empty());
    const GSHeadlessCall copy = CallsOf(7).back();
    EXPECT_EQ(copy.source, src->texture);
    EXPECT_EQ(copy.destinationRect, (GSRectF{0.0f, 0.0f, 64.0f, 32.0f}));
    GSTextureCache::Target* dst = nullptr;
    for (uint16_t i = cache->targetLists[GSTextureCache::kDepthTarget].First();
         i != FastList<GSTextureCache::Target*>::kEnd; i = cache->targetLists[GSTextureCache::kDepthTarget].Next(i))
        dst = cache->targetLists[GSTextureCache::kDepthTarget].Value(i);
    ASSERT_NE(dst, nullptr);
    EXPECT_EQ(copy.destination, dst->texture);
    EXPECT_EQ(dst->TEX0.tbp0(), 0x1000u);
    EXPECT_EQ(dst->TEX0.tbw(), 1u) << "the source's width";
    // The same draw count: done at once.
    device->ClearCalls();
    EXPECT_TRUE(renderer->moveHook(*renderer));
    EXPECT_TRUE(CallsOf(7).empty());

    // Move hook 1: a 640 x 448 depth buffer drawn into colour through a palette of alpha ramps.
    Select(-1, -1, 1);
    cache->DropAll(true, true, false);
    GSTextureCache::Target* depth = MakeTarget(0x2000, 10, psm::Z_32, 640, 448, GSTextureCache::kDepthTarget);
    depth->used = 1;
    env.BITBLTBUF.raw =
        uint64_t{0x2000} | uint64_t{10} << 16 | uint64_t{psm::Z_32} << 24 | uint64_t{0} << 32 | uint64_t{10} << 48;
    env.TRXREG.raw = 640 | uint64_t{448} << 32;
    GSState::drawCounter += 1;
    device->ClearCalls();
    ASSERT_TRUE(renderer->moveHook(*renderer));
    ASSERT_EQ(CallsOf(36).size(), 1u);
    const GSHWDrawPacket& p = renderer->drawPacket;
    EXPECT_EQ(p.source_texture, depth->texture);
    EXPECT_NE(p.palette_texture, nullptr);
    EXPECT_EQ(p.ps.channel(), 3u);
    EXPECT_EQ(p.ps.depth_fmt(), 1u);
    EXPECT_EQ(p.ps.tcc(), 1u);
    // Not a move either row recognises.
    env.TRXREG.raw = 64 | uint64_t{64} << 32;
    // At an unchanged count the hook could return true as already done, which would hide that a 64
    // x 64 move is refused.
    GSState::drawCounter += 1;
    EXPECT_FALSE(renderer->moveHook(*renderer));
}

// The frame register names block 0x2000, but the hook draws into the target at 0x800 that the
// texture reads, leaving alpha unwritten (mask 0x7). It remembers the pass between calls: the
// second starts with skip 0 and still asks for one skip without drawing.
TEST_F(Hooks, TheChannelShufflePaletteRowDrawsOncePerPassAndSkipsTheRest) {
    Select(13, -1, -1);
    renderer->currentEnv = &renderer->drawEnv;
    GSTextureCache::Target* t = MakeTarget(0x800, 10, psm::C_32, 640, 448);
    t->used = 1;
    const auto shuffleDraw = [&](uint32_t fbmsk) {
        Draw(true, tex0(0x800, 10, psm::P_8), frame(0x2000 / 32, 10, psm::C_32, fbmsk));
        // The class and bounds are written by hand because the hook is called without a vertex
        // trace; they describe the first sprite, 16 x 2 pixels.
        renderer->vertexTrace.primClass = 3;
        renderer->vertexTrace.minXyzf[0] = renderer->vertexTrace.minXyzf[1] = 0.0f;
        renderer->vertexTrace.maxXyzf[0] = 16.0f;
        renderer->vertexTrace.maxXyzf[1] = 2.0f;
        Vertices({At(0, 0), At(16, 2), At(16, 0), At(32, 2)});
    };
    shuffleDraw(0);
    device->ClearCalls();
    int32_t skip = 0;
    EXPECT_TRUE(renderer->skipDrawHook(*renderer, skip));
    EXPECT_EQ(skip, 1);
    ASSERT_EQ(CallsOf(36).size(), 1u);
    EXPECT_EQ(renderer->drawPacket.render_target, t->texture);
    EXPECT_EQ(renderer->drawPacket.ps.channel(), 5u);
    EXPECT_EQ(renderer->drawPacket.colormask, 0x7);
    EXPECT_NE(renderer->drawPacket.palette_texture, nullptr);
    // The pass goes on with the same mask: skipped, nothing drawn.
    skip = 0;
    device->ClearCalls();
    EXPECT_TRUE(renderer->skipDrawHook(*renderer, skip));
    EXPECT_EQ(skip, 1);
    EXPECT_TRUE(CallsOf(36).empty());
    // A draw that is no channel shuffle ends the pass.
    Draw(true, tex0(0x800, 10, psm::C_32), frame(0x2000 / 32, 10, psm::C_32));
    skip = 0;
    EXPECT_FALSE(renderer->skipDrawHook(*renderer, skip));
    EXPECT_EQ(skip, 0);
}

// The current draw sits in the working copies, while env holds the registers queued for the next.
// The queued texture starts 0x20 = 32 blocks after 0x1000, so the hook sets the count to 2 and
// clears SCANMSK. It returns false for this draw; the next call counts down to 1.
TEST_F(Hooks, TheDeferredPageCopyRowSkipsTwoDrawsBeforeAPaletteTextureOneBlockRowOn) {
    Select(0, -1, -1);
    renderer->env.SCANMSK.raw = 2;
    GSContextRegisters& queued = renderer->env.ctx[renderer->env.PRIM.ctxt()];
    queued.TEX0.raw = tex0(0x1020, 2, psm::P_8);
    queued.FRAME.raw = frame(0x40, 10, psm::C_32);
    Draw(true, tex0(0x1000, 2, psm::P_8), frame(0x40, 10, psm::C_32));
    int32_t skip = 0;
    EXPECT_FALSE(renderer->skipDrawHook(*renderer, skip));
    EXPECT_EQ(skip, 2);
    EXPECT_EQ(renderer->env.SCANMSK.raw, 0u);
    // Counting down without deferred work drops the draws.
    EXPECT_TRUE(renderer->skipDrawHook(*renderer, skip));
    EXPECT_EQ(skip, 1);
}

// The hook keeps its state from call to call, so the order of the steps matters and leaving one
// out would shift the rest. Frame page 0x100 is block 0x2000, the same memory as the target. State
// 3 removes that target from the cache, so t must not be used afterwards.
TEST_F(Hooks, TheFiveStepSequenceRewritesThreeDrawsThenSkipsUntilTheCopyIsRead) {
    Select(19, -1, -1);
    renderer->currentContext->TEX0.raw = tex0(0x2000, 10, psm::C_32);
    GSTextureCache::Target* t = MakeTarget(0x2000, 10, psm::C_32, 640, 448);
    t->used = 1;
    const auto step = [&](bool textured, uint64_t texture, uint32_t fbw) {
        Draw(textured, texture, frame(0x100, fbw, psm::C_32));
        // ZBUF and the vertices are rewritten for each step, so a set zmsk or a changed position
        // seen afterwards comes from that step's hook call.
        renderer->cachedZBUF.raw = testing_support::Zbuf(0x100, psm::Z_32);
        Vertices({At(0, 0), At(32, 32)});
        int32_t skip = 0;
        EXPECT_TRUE(renderer->skipDrawHook(*renderer, skip));
        return skip;
    };
    EXPECT_EQ(step(false, 0, 2), 0);  // state 0: the draw becomes one sprite over the target
    EXPECT_EQ(renderer->cachedFRAME.fbw(), 10u);
    EXPECT_TRUE(renderer->cachedZBUF.zmsk());
    EXPECT_EQ(renderer->currentVertexBuffer->vertices[1].XYZ.X, 640 * 16);
    EXPECT_EQ(step(false, 0, 10), 0);                               // state 1: the same sprite
    EXPECT_EQ(step(true, tex0(0x100 * 32, 10, psm::C_32), 10), 0);  // state 2: half size, the texture twice as wide
    EXPECT_EQ(renderer->cachedTEX0.tbw(), 20u);
    EXPECT_EQ(step(false, 0, 10), 1) << "state 3 drops the target and skips";
    EXPECT_TRUE(cache->targetLists[GSTextureCache::kColorTarget].empty());
    EXPECT_EQ(step(true, tex0(0x2000, 10, psm::C_32), 10), 0) << "the copy is read: the sequence ends";
    // A new sequence starts from state 0: a draw that does not match goes to the blended-sprite row.
    EXPECT_EQ(step(false, 0, 8), 0);
    EXPECT_FALSE(renderer->cachedZBUF.zmsk());
}

// Twenty columns are drawn, but k % 16 puts the last four back at x = 0 to 96. The hook moves them
// to 512, 544, 576 and 608 and widens the frame from 8 to 10 units of 64 pixels. Column 16 begins
// at vertex 2 * 16 = 32.
TEST_F(Hooks, TheWideDisplayRowMovesTheLastFourColumnsPast512) {
    Select(11, -1, -1);
    const uint64_t texture = tex0(0x3000, 1, psm::C_32) | uint64_t{3} << 26 | uint64_t{3} << 30;
    const auto columns = [&](int32_t width) {
        Draw(true, texture, frame(0x40, 8, psm::C_32, 0x00FFFFFF));
        renderer->currentContext->FRAME.raw = frame(0x40, 8, psm::C_32, 0x00FFFFFF);
        renderer->currentContext->XYOFFSET.raw = 0;
        renderer->vertexTrace.primClass = 3;
        renderer->renderRect = {0, 0, 512, 32};
        std::vector<GSVertexGuest> v;
        for (int32_t k = 0; k < 20; ++k) {
            v.push_back(At(32 * (k % 16), 0));
            v.push_back(At(32 * (k % 16) + width, 32));
        }
        Vertices(v);
    };
    ASSERT_GT(renderer->displayCircuits.Resolution().width, 512);
    columns(16);
    int32_t skip = 0;
    EXPECT_FALSE(renderer->skipDrawHook(*renderer, skip)) << "a column of another width";
    EXPECT_EQ(renderer->cachedFRAME.fbw(), 8u);

    columns(32);
    EXPECT_FALSE(renderer->skipDrawHook(*renderer, skip));
    EXPECT_EQ(skip, 0);
    EXPECT_EQ(renderer->cachedFRAME.fbw(), 10u);
    EXPECT_EQ(renderer->renderRect.right, renderer->displayCircuits.Resolution().width);
    const GSVertexGuest* out = renderer->currentVertexBuffer->vertices;
    for (int32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(out[32 + 2 * k].XYZ.X, (512 + 32 * k) * 16);
        EXPECT_EQ(out[33 + 2 * k].XYZ.X, (544 + 32 * k) * 16);
    }
}

// What the software-primitive path was asked to draw.
struct SoftwareDraws {
    // Static, so its address can be installed without an object; it draws nothing and reports
    // success. The list of calls outlives a test, so a test that reads it clears it first.
    static bool Record(GSRendererHW&, bool invalidate, bool recordTransfer) {
        calls.push_back({invalidate, recordTransfer});
        return true;
    }
    static inline std::vector<std::pair<bool, bool>> calls;
};

// Each row must lead to exactly one software draw and a skip count of 1. They differ in the first
// flag handed on: the narrow buffer asks for no invalidation, the other two do.
TEST_F(Hooks, TheSoftwareDrawRowsHandTheDrawToTheCpuAndSkipOne) {
    renderer->swPrimitiveHook = &SoftwareDraws::Record;
    struct Row {
        const char* why;
        int16_t hook;
        uint64_t prim, texture, frameRegister;
        bool invalidate;
    };
    const uint64_t blended = gs_test::prim::kTme | gs_test::prim::kAbe;
    const uint64_t narrowPalette = tex0(0, 2, psm::P_4) | uint64_t{7} << 26 | uint64_t{6} << 30 | uint64_t{1} << 34;
    const Row rows[] = {
        {"a narrow effect buffer", 3, gs_test::prim::kTme, tex0(0, 1, psm::C_32), frame(9856 / 32, 2, psm::C_32),
         false},
        {"a small textured panel", 4, gs_test::prim::kTme, tex0(0x1000, 4, psm::C_32), frame(0x20, 4, psm::C_32), true},
        {"blended palette sprites", 10, blended, narrowPalette, frame(0x20, 3, psm::C_32, 0x00FFFFFF), true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        Select(r.hook, -1, -1);
        Draw(true, r.texture, r.frameRegister);
        renderer->drawEnv.PRIM.raw = gs_test::prim::kSprite | r.prim;
        renderer->vertexTrace.primClass = 3;
        // The first two terms cancel, so blending leaves the source colour as it is.
        renderer->currentContext->ALPHA.raw = 0;  // (Cs - Cs) x As + Cs
        renderer->currentContext->TEX1.raw = 0;
        renderer->renderRect = {0, 0, 16, 16};
        SoftwareDraws::calls.clear();
        int32_t skip = 0;
        EXPECT_TRUE(renderer->skipDrawHook(*renderer, skip));
        EXPECT_EQ(skip, 1);
        EXPECT_EQ(SoftwareDraws::calls, (std::vector<std::pair<bool, bool>>{{r.invalidate, false}}));
    }
}

// The rectangle's right and bottom edges are exclusive: pixels (8, 4) and (23, 11) are zeroed,
// while (24, 11) keeps 0x1234. The recorder takes the place of the software draw, so the zeros
// come from the hook itself.
TEST_F(Hooks, TheSmallPanelRowZeroesTheDepthUnderTheDrawInMemory) {
    renderer->swPrimitiveHook = &SoftwareDraws::Record;
    Select(4, -1, -1);
    GSContextRegisters& ctx = *renderer->currentContext;
    ctx.FRAME.raw = frame(0x20, 1, psm::C_32);
    ctx.ZBUF.raw = testing_support::Zbuf(0x40, psm::Z_32);
    renderer->RefreshFrameDepthLayouts(ctx);
    const GSPixelFormatInfo& z = GSPixelFormatTable[psm::Z_32];
    for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 64; ++x) z.writePixel(renderer->localMemory, x, y, 0x1234, 0x40 * 32, 1);
    Draw(true, tex0(0x1000, 1, psm::C_32), frame(0x20, 1, psm::C_32));
    renderer->renderRect = {8, 4, 24, 12};
    int32_t skip = 0;
    EXPECT_TRUE(renderer->skipDrawHook(*renderer, skip));
    EXPECT_EQ(z.readPixel(renderer->localMemory, 8, 4, 0x40 * 32, 1), 0u);
    EXPECT_EQ(z.readPixel(renderer->localMemory, 23, 11, 0x40 * 32, 1), 0u);
    EXPECT_EQ(z.readPixel(renderer->localMemory, 24, 11, 0x40 * 32, 1), 0x1234u);
}

TEST_F(Hooks, TheRewritingRowsChangeTheDrawTheyRecognise) {
    // Row 9: a double-width region read is clamped to 64 texels.
    Select(9, -1, -1);
    Draw(true, tex0(0x1000, 4, psm::C_32), frame(0x20, 2, psm::C_32));
    renderer->cachedCLAMP.raw = gs_test::clamp(2, 2, 0, 200, 0, 500);
    renderer->vertexTrace.maxUvq[0] = 64.0f;
    renderer->vertexTrace.maxUvq[1] = 448.0f;
    int32_t skip = 0;
    EXPECT_TRUE(renderer->skipDrawHook(*renderer, skip));
    EXPECT_EQ(renderer->cachedCLAMP.maxu(), 63u);

    // Row 14: a Z24 self copy moves half a frame to the right.
    Select(14, -1, -1);
    Draw(true, tex0(0x1000, 10, psm::Z_24), frame(0x20, 10, psm::Z_24));
    renderer->cachedZBUF.raw = testing_support::Zbuf(0x80, psm::Z_24, true);
    Vertices({At(400, 0), At(600, 32)});
    renderer->renderRect = {400, 0, 600, 32};
    // Half of the 640-pixel frame is 320 pixels, or 5 pages. The frame base goes up by 5 pages and
    // positions go down by 320, so the same pixels are reached: 400 becomes 80 in the vertices and
    // the render rectangle.
    EXPECT_TRUE(renderer->skipDrawHook(*renderer, skip));
    EXPECT_EQ(renderer->cachedFRAME.fbp(), 0x20u + 5);
    EXPECT_EQ(renderer->currentVertexBuffer->vertices[0].XYZ.X, (400 - 320) * 16);
    EXPECT_EQ(renderer->renderRect.left, 80);

    // Row 16: an eight-page masked strip becomes one sprite ten pages wide.
    Select(16, -1, -1);
    Draw(false, 0, frame(0x20, 8, psm::C_32, 0x00FFFFFF));
    renderer->drawEnv.PRIM.raw = 4;  // triangle strip
    // env holds the frame queued for the next draw, whose width of 10 is what the rewritten strip
    // must end up with instead of its own 8.
    renderer->env.ctx[renderer->env.PRIM.ctxt()].FRAME.raw = frame(0x20, 10, psm::C_32);
    renderer->cachedTEST.raw = gs_test::test(5, 0x80, 0) | 1;  // ATE, GEQUAL
    renderer->vertexTrace.maxXyzf[0] = 512.0f;
    renderer->vertexTrace.maxXyzf[1] = 448.0f;
    Vertices({At(0, 0), At(512, 0), At(0, 448), At(512, 448), At(0, 0), At(512, 448)});
    // 120 pages at 10 to a row make 12 rows of 32 lines, hence a height of 384 rather than the
    // strip's 448.
    EXPECT_TRUE(renderer->skipDrawHook(*renderer, skip));
    EXPECT_EQ(renderer->cachedFRAME.fbw(), 10u);
    const GSVertexBuffer& vb = *renderer->currentVertexBuffer;
    ASSERT_EQ(vb.tail, 2u);
    EXPECT_EQ(vb.vertices[1].XYZ.X, 640 * 16);  // RectForPages(10, C_32, 120): 640 x 384
    EXPECT_EQ(vb.vertices[1].XYZ.Y, 384 * 16);

    // Row 17: upscaled decal sprites at whole pixels move half a pixel up.
    Select(17, -1, -1);
    ActiveGSOptions.UpscaleMultiplier = 2.0f;
    Draw(true, tex0(0x1000, 10, psm::C_32) | uint64_t{1} << 35, frame(0x20, 10, psm::C_32, 0xFF000000));
    renderer->vertexTrace.primClass = 3;
    Vertices({At(0, 16), At(32, 48), At(32, 16), At(64, 48)});
    // The top vertices move by 8 sixteenths of a pixel while the first sprite's bottom vertex
    // stays at 48 * 16, so that sprite gains half a pixel in height.
    EXPECT_TRUE(renderer->skipDrawHook(*renderer, skip));
    EXPECT_EQ(renderer->currentVertexBuffer->vertices[0].XYZ.Y, 16 * 16 - 8);
    EXPECT_EQ(renderer->currentVertexBuffer->vertices[2].XYZ.Y, 16 * 16 - 8);
    EXPECT_EQ(renderer->currentVertexBuffer->vertices[1].XYZ.Y, 48 * 16);
}

// The colour target to clear lies at the address of the depth page, 0xD2 * 32 = 0x1A40, and its
// recorded alpha maximum falls from 200 to 0 with the clear. Changing only the frame page, from
// 0x46 to 0x47, breaks the match.
TEST_F(Hooks, TheFixedPairRowDefersAClearOfTheColourTargetItNames) {
    Select(-1, 2, -1);
    GSTextureCache::Target* t = MakeTarget(0x1A40, 10, psm::C_32, 640, 448);
    t->used = 1;
    t->alphaMax = 200;
    Draw(false, 0, frame(0x46, 10, psm::C_32));
    renderer->cachedZBUF.raw = testing_support::Zbuf(0xD2, psm::Z_32);
    EXPECT_FALSE(renderer->outputImageHook(*renderer, nullptr, nullptr, nullptr));
    EXPECT_EQ(t->texture->state, GSTextureState::ClearPending);
    EXPECT_EQ(t->alphaMax, 0);
    // Another pair: the normal draw.
    Draw(false, 0, frame(0x47, 10, psm::C_32));
    EXPECT_TRUE(renderer->outputImageHook(*renderer, nullptr, nullptr, nullptr));
}

// Frame page 256 is block 8192 and depth page 312 is block 9984, 1792 apart. The depth target
// appears at the frame's base, not at the depth register's, with its clear deferred. Page 313 lies
// 1824 blocks away and does not match.
TEST_F(Hooks, TheDepthClearRowClearsTheDepthTarget1792BlocksPastTheFrameAndSkipsSeven) {
    Select(15, -1, -1);
    Draw(false, 0, frame(256, 8, psm::C_32));
    renderer->cachedZBUF.raw = testing_support::Zbuf(312, psm::Z_32);  // 1792 blocks past block 8192
    renderer->renderRect = {0, 0, 64, 64};
    Vertices({At(0, 0, 0, 0x1234), At(64, 64, 0, 0x5678)});
    int32_t skip = 0;
    EXPECT_TRUE(renderer->skipDrawHook(*renderer, skip));
    EXPECT_EQ(skip, 7);
    GSTextureCache::Target* depth = nullptr;
    for (uint16_t i = cache->targetLists[1].First(); i != GSTextureCache::TargetList::kEnd; i = cache->targetLists[1].Next(i))
        if (cache->targetLists[1].Value(i)->TEX0.tbp0() == 8192) depth = cache->targetLists[1].Value(i);
    ASSERT_NE(depth, nullptr) << "a depth target at the frame's base";
    EXPECT_EQ(depth->TEX0.tbw(), 8u);
    EXPECT_EQ(depth->texture->state, GSTextureState::ClearPending);
    // The clear value is the Z of the second vertex, scaled from the 32-bit range to between 0 and
    // 1; the first vertex's 0x1234 plays no part.
    EXPECT_FLOAT_EQ(depth->texture->ClearDepth(), static_cast<float>(0x5678) * 0x1p-32f);

    // Another distance, or a skip already running: nothing.
    skip = 0;
    renderer->cachedZBUF.raw = testing_support::Zbuf(313, psm::Z_32);
    EXPECT_TRUE(renderer->skipDrawHook(*renderer, skip));
    EXPECT_EQ(skip, 0);
}

// The hook issues two draws, and the packet left to inspect is the second, which reads through a
// palette and writes alpha alone (0x8). The skip count is 10 columns times 448 / 32 = 14 rows, so
// 140. With a 32-bit frame it stays 0.
TEST_F(Hooks, TheDepthAlphaRowDrawsTheDepthThroughThePaletteIntoTheFramesAlphaAndSkipsTheFrame) {
    Select(18, -1, -1);
    renderer->currentEnv = &renderer->drawEnv;
    GSTextureCache::Target* depth = MakeTarget(0x1000, 10, psm::Z_16S, 640, 448, GSTextureCache::kDepthTarget);
    GSTextureCache::Target* colour = MakeTarget(0x2000, 10, psm::C_16S, 640, 448);
    depth->used = colour->used = 1;
    GSContextRegisters& ctx = *renderer->currentContext;
    ctx.FRAME.raw = frame(0x2000 / 32, 10, psm::C_16S);
    // The context names the frame's own block as its texture, while the working copy set below
    // names the depth target, so the two must not be made equal.
    ctx.TEX0.raw = tex0(0x2000, 10, psm::P_8H);  // the frame read as an 8-bit palette index
    Draw(true, tex0(0x1000, 10, psm::Z_16S), frame(0x2000 / 32, 10, psm::C_16S));
    renderer->vertexTrace.primClass = 3;
    Vertices({At(0, 0), At(640, 448)});
    device->ClearCalls();
    int32_t skip = 0;
    EXPECT_TRUE(renderer->skipDrawHook(*renderer, skip));
    EXPECT_EQ(skip, 10 * (448 / 32));
    ASSERT_EQ(CallsOf(36).size(), 2u) << "the depth's alpha, then the palette's";
    EXPECT_EQ(renderer->drawPacket.colormask, 0x8);
    EXPECT_NE(renderer->drawPacket.palette_texture, nullptr);
    EXPECT_EQ(colour->alphaMax, 128);

    // Another frame format: the normal draw.
    skip = 0;
    Draw(true, tex0(0x1000, 10, psm::Z_16S), frame(0x2000 / 32, 10, psm::C_32));
    EXPECT_TRUE(renderer->skipDrawHook(*renderer, skip));
    EXPECT_EQ(skip, 0);
}

}  // namespace
