// The GS front end's primitive assembly, full-screen blend detection, display latch and backend replacement.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "tests/runtime/ee/GsTestSupport.h"

namespace {

using namespace gs_test;

constexpr uint8_t kPrim = 0x00, kRgbaq = 0x01, kUv = 0x03, kXyzf2 = 0x04, kXyz2 = 0x05, kXyz3 = 0x0D;
constexpr uint8_t kTex0_1 = 0x06, kTex0_2 = 0x07, kTex1_2 = 0x15, kXyoffset2 = 0x19, kAlpha2 = 0x43;
constexpr uint8_t kFrame1 = 0x4C, kFrame2 = 0x4D;

// XYZ2 at (x, y) pixels, as the 12.4 fixed-point register holds them.
uint64_t xyz(uint32_t x, uint32_t y, uint32_t z = 0) {
    // Both x and y must stay below 4096: a larger x would spill into the Y field, and a larger y
    // into Z.
    return uint64_t{x * 16} | uint64_t{y * 16} << 16 | uint64_t{z} << 32;
}

// Sends one vertex per x, all at y = 0, so that x serves as the vertex's identity in the checks.
// The register chooses between a drawing kick and a kick that draws nothing.
void kick(GsFrontEnd& gs, std::initializer_list<uint32_t> xs, uint8_t reg = kXyz2) {
    for (uint32_t x : xs) gs.writeRegister(reg, xyz(x, 0));
}

// Reads just the first vertexCount slots, so the result's length also checks how many vertices the
// primitive used.
std::vector<float> xsOf(const GsPrimitiveRecord& p) {
    std::vector<float> xs;
    for (uint32_t i = 0; i < p.vertexCount; ++i) xs.push_back(p.vertices[i].x);
    return xs;
}

// A line list empties its queue with each line, so vertex 30 starts a new pair and is not joined
// to 20.
TEST(GsPrimitives, LinesDrawOnTheirSecondVertexAndAThirdOnlyQueues) {
    FrontEndFixture f;
    f.gs.writeRegister(kPrim, 1);
    kick(f.gs, {10, 20});
    ASSERT_EQ(f.log.primitives.size(), 1u);
    EXPECT_EQ(xsOf(f.log.primitives[0]), (std::vector<float>{10, 20}));
    EXPECT_EQ(f.gs.vertexCount(), 0u);
    kick(f.gs, {30});
    EXPECT_EQ(f.log.primitives.size(), 1u);
    EXPECT_EQ(f.gs.vertexCount(), 1u);
}

// Five vertices make three triangles or four strip lines. The strip keeps its newest two vertices,
// while the fan keeps vertex 0 and the newest one: after {0, 1, 2} the next triangle is {1, 2, 3}
// in a strip but {0, 2, 3} in a fan.
TEST(GsPrimitives, StripsAndFansReuseTheirVertices) {
    struct Case {
        const char* why;
        uint64_t type;
        std::vector<std::vector<float>> triangles;
    };
    const Case cases[] = {{"triangle strip", 4, {{0, 1, 2}, {1, 2, 3}, {2, 3, 4}}},
                          {"triangle fan", 5, {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}}},
                          {"line strip", 2, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        FrontEndFixture f;
        f.gs.writeRegister(kPrim, c.type);
        kick(f.gs, {0, 1, 2, 3, 4});
        ASSERT_EQ(f.log.primitives.size(), c.triangles.size());
        for (size_t i = 0; i < c.triangles.size(); ++i) EXPECT_EQ(xsOf(f.log.primitives[i]), c.triangles[i]);
    }
}

// XYZ3 completes the triangle without drawing it. The queue must still be emptied, or the next
// vertex would be joined to stale ones.
TEST(GsPrimitives, AKickWithoutDrawingEmptiesTheQueue) {
    FrontEndFixture f;
    f.gs.writeRegister(kPrim, 3);
    kick(f.gs, {1, 2});
    kick(f.gs, {3}, kXyz3);
    EXPECT_TRUE(f.log.primitives.empty());
    EXPECT_EQ(f.gs.vertexCount(), 0u);

    // XYZF2 through PACKED with ADC (bit 111) set.
    Packet p;
    p.tag(gifTag(3, 0, 1), regs({0x4}));
    // The X values 16, 32 and 48 are pixels 1, 2 and 3. Bit 47 of the high word is bit 111 of the
    // quadword, so just the last, completing vertex is marked as not drawing.
    p.qword(16, 0).qword(32, 0).qword(48, uint64_t{1} << 47);
    f.send(p);
    EXPECT_TRUE(f.log.primitives.empty());
    EXPECT_EQ(f.gs.vertexCount(), 0u);
    // Three ordinary kicks give exactly one triangle, which also shows that nothing was left over
    // from the two cancelled ones.
    kick(f.gs, {4, 5, 6});
    EXPECT_EQ(f.log.primitives.size(), 1u);
}

// The front end goes on tracking vertices while the ring is open, so that drawing can resume in
// the middle of a strip when it closes.
TEST(GsPrimitives, WithTheRingOpenNothingIsDrawnButStripsStillAdvance) {
    FrontEndFixture f;
    f.ring.open = true;
    f.gs.writeRegister(kPrim, 4);
    kick(f.gs, {0, 1, 2, 3, 4});
    EXPECT_TRUE(f.log.primitives.empty());
    // Vertices 3 and 4 are the two a strip carries over.
    EXPECT_EQ(f.gs.vertexCount(), 2u);
    f.ring.open = false;
    // The carried pair and vertex 5 make the next triangle at once, with no restart of the strip.
    kick(f.gs, {5});
    ASSERT_EQ(f.log.primitives.size(), 1u);
    EXPECT_EQ(xsOf(f.log.primitives[0]), (std::vector<float>{3, 4, 5}));
}

// With type 7 no vertex count completes a primitive, so the count simply grows, here far past the
// three vertices a triangle needs.
TEST(GsPrimitives, TypeSevenKicksOnlyCountVertices) {
    FrontEndFixture f;
    f.gs.writeRegister(kPrim, 7);
    for (uint32_t i = 0; i < 20; ++i) f.gs.writeRegister(kXyz2, xyz(i, i));
    EXPECT_TRUE(f.log.primitives.empty());
    EXPECT_EQ(f.gs.vertexCount(), 20u);
    // Writing PRIM drops the queued count, so the next point starts from an empty queue.
    f.gs.writeRegister(kPrim, 0);
    EXPECT_EQ(f.gs.vertexCount(), 0u);
    kick(f.gs, {9});
    ASSERT_EQ(f.log.primitives.size(), 1u);
    EXPECT_EQ(xsOf(f.log.primitives[0]), (std::vector<float>{9}));
}

// The two contexts hold different FRAME values, so an fbp of 2 in the record proves that context 2
// was chosen.
TEST(GsPrimitives, TheRecordCarriesTheVertexAttributesAndTheSelectedContext) {
    FrontEndFixture f;
    f.gs.writeRegister(kFrame1, 1);
    f.gs.writeRegister(kFrame2, 2);
    // TW 12 would be 4096 texels, but the record's width stops at 1024. TH 3 gives 1 << 3 = 8.
    f.gs.writeRegister(kTex0_2, uint64_t{12} << 26 | uint64_t{3} << 30);  // TW 12, TH 3
    f.gs.writeRegister(kTex1_2, uint64_t{1} << 6);                        // MMIN 1: bilinear
    f.gs.writeRegister(kPrim, 0x200);                                     // a point, context 2
    // RGBAQ holds red in its lowest byte and Q in its upper 32 bits, so 0x4433'2211 gives r = 0x11
    // and a = 0x44.
    f.gs.writeRegister(kRgbaq, 0x4433'2211 | floatBits(0.5f) << 32);
    f.gs.writeRegister(kUv, 0x1234 | uint64_t{0x2345} << 16);
    // XYZF2 has 24 bits of Z, with fog in the 8 bits above them. The type is a point, so this
    // single write draws.
    f.gs.writeRegister(kXyzf2, xyz(100, 50) | uint64_t{0xABCDEF} << 32 | uint64_t{0x7E} << 56);
    ASSERT_EQ(f.log.primitives.size(), 1u);
    const GsPrimitiveRecord& p = f.log.primitives[0];
    EXPECT_EQ(p.vertexCount, 1);
    EXPECT_EQ(p.context.fbp, 2u);
    EXPECT_EQ(p.textureWidth, 1024);
    EXPECT_EQ(p.textureHeight, 8);
    EXPECT_EQ(p.bilinear, 1);
    const GsVertex& v = p.vertices[0];
    EXPECT_EQ(v.x, 100.0f);
    EXPECT_EQ(v.y, 50.0f);
    EXPECT_EQ(v.z, double{0xABCDEF});
    EXPECT_EQ(v.fog, 0x7E);
    EXPECT_EQ(v.r, 0x11);
    EXPECT_EQ(v.a, 0x44);
    EXPECT_EQ(v.q, 0.5f);
    EXPECT_EQ(v.u, 0x1234);
    EXPECT_EQ(v.v, 0x2345);
    EXPECT_EQ(p.vertices[1].q, 1.0f);  // unused slots are fresh vertices
    EXPECT_EQ(p.vertices[2].x, 0.0f);

    // XYZ2 keeps a 32-bit Z exactly through A+D, but PACKED passes it through single precision.
    f.gs.writeRegister(kXyz2, xyz(0, 0, 0x0100'0001));
    // PRIM is still a point, so each vertex adds a record and back() is the newest one.
    EXPECT_EQ(f.log.primitives.back().vertices[0].z, double{0x0100'0001});
    Packet packed;
    // PACKED takes Z from the high word. 0x0100'0001 is 2^24 + 1, which needs 25 significant bits.
    // A float has 24, so it rounds to 0x0100'0000.
    packed.tag(gifTag(1, 0, 1), regs({0x5})).qword(0, 0x0100'0001);
    f.send(packed);
    EXPECT_EQ(f.log.primitives.back().vertices[0].z, double{0x0100'0000});
}

// A 640 x 448 sprite drawn as a frame blend: context 2, textured, blended, UV coordinates, ALPHA (Cs - Cd) * FIX + Cd.
void drawBlendSprite(GsFrontEnd& gs, uint64_t ctxt) {
    // The bits are type 6 (sprite), 4 for texturing, 6 for blending, 8 for UV coordinates and 9
    // for the context, so ctxt is 0 for context 1 and 1 for context 2.
    gs.writeRegister(kPrim, 6 | 1 << 4 | 1 << 6 | 1 << 8 | ctxt << 9);
    gs.writeRegister(kXyz2, xyz(0, 0));
    gs.writeRegister(kXyz2, xyz(640, 448));
}

TEST(GsPrimitives, AFullScreenBlendSpriteInContextTwoIsTheDisplaySourceUntilItsFrameIsDrawnAgain) {
    FrontEndFixture f;
    // Both contexts get the same frame, texture and blend, so the context bit is the one thing
    // that differs between the first two sprites.
    for (unsigned ctx = 0; ctx < 2; ++ctx) {
        f.gs.writeRegister(ctx ? kFrame2 : kFrame1, 7);
        f.gs.writeRegister(ctx ? kTex0_2 : kTex0_1, 0x40 | uint64_t{10} << 14);
        // In 0x64 the two-bit fields, from the lowest, are 0, 1, 2, 1: Cs, Cd, FIX, Cd. FIX sits
        // in the upper half, and 0x80 stands for a factor of 1.0.
        f.gs.writeRegister(ctx ? kAlpha2 : 0x42, 0x64 | uint64_t{0x80} << 32);
    }
    drawBlendSprite(f.gs, 0);
    EXPECT_FALSE(f.gs.frameBlendSource().valid);

    drawBlendSprite(f.gs, 1);
    // The source names the texture that was read (tbp0, tbw) and the frame the sprite was drawn
    // into.
    const GsFrameBlendSource& b = f.gs.frameBlendSource();
    EXPECT_TRUE(b.valid);
    EXPECT_EQ(b.tbp0, 0x40u);
    EXPECT_EQ(b.tbw, 10u);
    EXPECT_EQ(b.targetFbp, 7u);

    // The match goes by frame address and not by context: the sprite used context 2, yet a context
    // 1 point into the same frame 7 ends it.
    f.gs.writeRegister(kPrim, 0);  // a point into frame 7 (context 1)
    kick(f.gs, {5});
    EXPECT_FALSE(f.gs.frameBlendSource().valid);

    // Any other ratio, or a sprite short of the screen, is no frame blend.
    f.gs.writeRegister(kAlpha2, 0x64 | uint64_t{0x40} << 32);
    // The source is already invalid here, so this checks that a FIX of 0x40 does not make it valid
    // again.
    drawBlendSprite(f.gs, 1);
    EXPECT_FALSE(f.gs.frameBlendSource().valid);
    f.gs.writeRegister(kAlpha2, 0x64 | uint64_t{0x60} << 32);
    f.gs.writeRegister(kXyoffset2, 16);  // one pixel: the sprite now starts at x = -1 and ends at 638
    drawBlendSprite(f.gs, 1);
    EXPECT_FALSE(f.gs.frameBlendSource().valid);
}

// The recorder holds a filled picture on purpose. Without bound memory the latch must not ask the
// backend at all, so none of it may show up in the latched frame.
TEST(GsDisplay, ALatchBeforeBindingGivesAnEmptyInvalidFrame) {
    FrontEndFixture f(false);
    f.log.frame.pixels.assign(2560 * 2, 0xFF);
    f.log.frame.width = 640;
    f.log.frame.height = 2;
    f.gs.latchDisplayFrame();
    EXPECT_EQ(f.log.count("ReadDisplayFrame"), 0u);
    f.gs.readLatchedFrame([](const GsDisplayFrame& frame) {
        EXPECT_FALSE(frame.valid);
        EXPECT_TRUE(frame.pixels.empty());
        EXPECT_EQ(frame.width, 0u);
        EXPECT_EQ(frame.height, 0u);
    });
}

// The request has two origins: PMODE, DISPFB2, BGCOLOR and the vblank count come from the
// privileged slots, while frame2 comes from the FRAME_2 register written through the GIF side.
TEST(GsDisplay, ALatchReadsTheDisplayRegistersAndKeepsWhatTheBackendComposed) {
    FrontEndFixture f;
    f.slots[PS2Memory::kGsPmode] = 0x66;
    f.slots[PS2Memory::kGsDispfb2] = 0x1400;
    f.slots[PS2Memory::kGsBgcolor] = 0x123456;
    f.slots[PS2Memory::kGsVblankCount] = 77;
    f.gs.writeRegister(kFrame2, uint64_t{0xF0} << 32 | uint64_t{2} << 24 | uint64_t{10} << 16 | 9);
    // A row is 640 * 4 = 2560 bytes.
    f.log.frame.pixels.assign(2560 * 448, 0x7F);
    f.log.frame.width = 640;
    f.log.frame.height = 448;
    f.log.frame.sourceWord0 = 5;
    f.log.frame.sourceFlag = 1;
    f.gs.latchDisplayFrame();
    // The order matters: queued drawing has to be flushed and synced before the picture is read,
    // or the frame could lack the latest primitives.
    EXPECT_EQ((std::vector<std::string>{"Flush", "Sync", "ReadDisplayFrame"}), f.log.calls);
    EXPECT_EQ(f.log.syncs.back(), 2);
    const GsDisplayRequest& r = f.log.lastRequest;
    EXPECT_EQ(r.pmode, 0x66u);
    EXPECT_EQ(r.dispfb2, 0x1400u);
    EXPECT_EQ(r.bgcolor, 0x123456u);
    EXPECT_EQ(r.frameTick, 77u);
    EXPECT_EQ(r.frame2.fbp, 9u);
    EXPECT_EQ(r.frame2.fbw, 10u);
    EXPECT_EQ(r.frame2.psm, 2);
    EXPECT_EQ(r.frame2.fbmsk, 0xF0u);
    f.gs.readLatchedFrame([](const GsDisplayFrame& frame) {
        EXPECT_TRUE(frame.valid);
        EXPECT_EQ(frame.pixels.size(), 2560u * 448);
        EXPECT_EQ(frame.sourceWord0, 5u);
        EXPECT_EQ(frame.sourceFlag, 1);
    });

    f.log.frame.height = 0;  // pixels without a size are no picture
    // A second latch replaces the earlier valid frame, so an unusable picture does not leave the
    // old one standing.
    f.gs.latchDisplayFrame();
    f.gs.readLatchedFrame([](const GsDisplayFrame& frame) { EXPECT_FALSE(frame.valid); });
}

// The swap must finish the old backend's work and copy its memory out before destroying it. The
// new backend is then attached to the bound memory, which already holds that copy.
TEST(GsBackendBinding, ANewBackendStartsWithTheOldOnesLocalMemory) {
    BackendLog next;  // outlives the front end that ends up owning its backend
    FrontEndFixture f;
    f.log.localMemory.assign(0x40'0000, 0);
    // One byte in each 4 KiB step is marked with the step's number, cut to 8 bits, so step 257
    // holds 1. A copy that is short or shifted fails the comparison.
    for (size_t i = 0; i < f.log.localMemory.size(); i += 4096) f.log.localMemory[i] = static_cast<uint8_t>(i >> 12);
    std::unique_ptr<GSRasterBackend> holder = std::make_unique<RecordingBackend>(next);
    f.gs.attachCpuBackend(holder);
    // The front end took ownership through the reference and left the caller's holder null.
    EXPECT_EQ(holder, nullptr);
    EXPECT_EQ(f.localMemory, f.log.localMemory);
    EXPECT_EQ((std::vector<std::string>{"Flush", "Sync", "CopyLocalMemory", "destroyed"}), f.log.calls);
    EXPECT_EQ(f.log.syncs.back(), 4);
    // The new backend gets the buffer given to bindMemory, not a private copy.
    EXPECT_EQ(next.attached, f.localMemory.data());
    EXPECT_EQ(next.attachedSize, 0x40'0000u);
    f.gs.writeRegister(kPrim, 0);
    kick(f.gs, {1});
    EXPECT_EQ(next.primitives.size(), 1u);

    std::unique_ptr<GSRasterBackend> empty;
    // An empty holder is a valid argument: the front end then makes a GSCpuBackend of its own.
    f.gs.attachCpuBackend(empty);
    EXPECT_NE(dynamic_cast<GSCpuBackend*>(f.gs.backend()), nullptr);
}

// The exception comes out of attachCpuBackend while the swap is under way, so whatever it has
// locked must be released on that path too.
TEST(GsBackendBinding, AnAttachThatThrowsLeavesTheFrontEndUsable) {
    BackendLog failing;
    FrontEndFixture f;
    failing.throwOnAttach = true;
    std::unique_ptr<GSRasterBackend> holder = std::make_unique<RecordingBackend>(failing);
    EXPECT_THROW(f.gs.attachCpuBackend(holder), std::invalid_argument);
    // Both locks are free: another thread parses, latches and clears.
    auto other = std::async(std::launch::async, [&] {
        f.send(adPacket({{kRgbaq, 0x42}}));
        f.gs.latchDisplayFrame();
        return f.gs.clearFramebuffer(0, 0);
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // get() rethrows anything the task threw, so an exception on that thread fails the test too.
    other.get();
    EXPECT_EQ(f.gs.registers().r, 0x42);
}

// The argument is a context index, not a frame address. The backend's own result is passed back
// unchanged, as the false case shows.
TEST(GsBackendBinding, ClearFramebufferPicksContextOneForZeroAndTwoOtherwise) {
    FrontEndFixture f;
    f.gs.writeRegister(kFrame1, 3);
    f.gs.writeRegister(kFrame2, 4);
    EXPECT_TRUE(f.gs.clearFramebuffer(0, 0xFF00'00FF));
    EXPECT_EQ(f.log.lastClearFbp, 3u);
    f.log.clearResult = false;
    EXPECT_FALSE(f.gs.clearFramebuffer(1, 0));
    EXPECT_EQ(f.log.lastClearFbp, 4u);
}

}  // namespace
