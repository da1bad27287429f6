// The GIF interpreter: tags, the PACKED fast paths and resumption, REGLIST, IMAGE, PRE, path resets and
// the dump record of what was consumed.

#include <gtest/gtest.h>

#include <memory>

#include "moltra/GS/GSState.h"
#include "tests/moltra/GS/GSGifPacketBuilder.h"
#include "tests/moltra/GS/GSRecordingRenderer.h"

namespace {

using gs_test::GifPacket;
using gs_test::GifTag;
using gs_test::RecordingRenderer;

// A dump writer that keeps its bytes.
class MemoryDump : public GSDumpBase {
public:
    // Both writers append to the same vector, so a record's header and its payload lie back to
    // back and can be checked by offset.
    void WriteByte(uint8_t value) override { bytes.push_back(value); }
    void WriteBytes(const void* data, size_t size) override {
        const auto* p = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + size);
    }
    std::vector<uint8_t> bytes;
};

// Tests replace entries of the renderer's handler tables with recorders, send a packet down one
// path and then compare the recorded values. The number given to record is the tag that values and
// callCount select by.
class GSGifPacketTest : public ::testing::Test {
protected:
    // Calls recorded under tag; the values are the first 64 bits of each call's data.
    std::vector<uint64_t> values(int tag) const {
        // Keeps the order of the calls, so comparing the whole vector checks the sequence as well
        // as the contents.
        std::vector<uint64_t> v;
        for (const auto& c : gs->calls)
            if (c.tag == tag) v.push_back(c.value);
        return v;
    }
    size_t callCount(int tag) const { return values(tag).size(); }
    // All descriptors share tag 100, so the order across different registers shows up in a single
    // list.
    void recordPacked(uint8_t descriptor) { gs->packedHandlers[descriptor] = &RecordingRenderer::record<100>; }

    std::unique_ptr<RecordingRenderer> gs = std::make_unique<RecordingRenderer>();
};

TEST_F(GSGifPacketTest, TagWithoutLoopsIsFollowedByAnotherTag) {
    gs->registerHandlers[gs_reg::TEXCLUT] = &RecordingRenderer::record<1>;
    GifPacket p;
    // With no loops there is no data. If the next qword were taken as data, the second tag would
    // be lost and the 7 would not arrive.
    p.tag({.nloop = 0});
    p.tag({.nloop = 1, .nreg = 1, .regs = {gif_reg::AD}}).ad(gs_reg::TEXCLUT, 7);
    gs_test::send<0>(*gs, p);
    EXPECT_EQ(values(1), std::vector<uint64_t>{7});
}

TEST_F(GSGifPacketTest, EndOfPacketStopsPathOne) {
    gs->registerHandlers[gs_reg::TEXCLUT] = &RecordingRenderer::record<1>;
    // The renderer owns the writer through its dump pointer; this raw pointer is kept only to read
    // the bytes back and is valid while that dump stays in place.
    auto* dump = new MemoryDump;
    gs->dump.reset(dump);
    GifPacket p;
    p.tag({.nloop = 1, .eop = true, .nreg = 1, .regs = {gif_reg::AD}}).ad(gs_reg::TEXCLUT, 1);
    // Lies beyond the end of the packet, so value 2 must be neither executed nor written to the
    // dump.
    p.tag({.nloop = 1, .nreg = 1, .regs = {gif_reg::AD}}).ad(gs_reg::TEXCLUT, 2);
    gs_test::send<0>(*gs, p);
    EXPECT_EQ(values(1), std::vector<uint64_t>{1});
    // Only the two qwords up to the end of the packet are recorded as consumed.
    ASSERT_EQ(dump->bytes.size(), 6u + 32u);
    // Six header bytes come before the data: the kind at 0, the path at 1 and the byte count from
    // 2, where 32 means two qwords.
    EXPECT_EQ(dump->bytes[0], 0);  // transfer record
    EXPECT_EQ(dump->bytes[1], 0);  // path 1
    EXPECT_EQ(dump->bytes[2], 32);
    EXPECT_EQ(std::memcmp(dump->bytes.data() + 6, p.data(), 32), 0);

    // A tag with no loops and EOP ends the packet too; path 2 goes on past EOP.
    GifPacket q;
    q.tag({.nloop = 0, .eop = true});
    q.tag({.nloop = 1, .nreg = 1, .regs = {gif_reg::AD}}).ad(gs_reg::TEXCLUT, 3);
    // Path 1 stops at the empty EOP tag, so 3 is not recorded until the same packet goes down path
    // 2.
    gs_test::send<0>(*gs, q);
    EXPECT_EQ(values(1), std::vector<uint64_t>{1});
    gs_test::send<1>(*gs, q);
    EXPECT_EQ(values(1), (std::vector<uint64_t>{1, 3}));
    // The first record takes 6 + 32 = 38 bytes and the second 6 + 16 = 22, so the third begins at
    // byte 60.
    EXPECT_EQ(dump->bytes[6 + 32 + 1], 0);  // the second path 1 record: one qword
    EXPECT_EQ(dump->bytes[6 + 32 + 2], 16);
    EXPECT_EQ(dump->bytes[6 + 32 + 22 + 1], 1);  // then path 2, all three qwords
    EXPECT_EQ(dump->bytes[6 + 32 + 22 + 2], 48);
}

TEST_F(GSGifPacketTest, AllAdRegistersTakeFastPathOne) {
    gs->registerHandlers[gs_reg::TEXA] = &RecordingRenderer::record<1>;
    gs->packedHandlers[gif_reg::AD] = &RecordingRenderer::record<2>;  // the generic walk is not taken
    GifPacket p;
    // An nreg of 0 stands for 16, so two loops need the 32 qwords added below.
    p.tag({.nloop = 2, .nreg = 0, .regs = std::vector<uint8_t>(16, gif_reg::AD)});
    for (uint64_t i = 0; i < 32; ++i) p.ad(gs_reg::TEXA, i);
    gs_test::send<2>(*gs, p);
    EXPECT_EQ(gs->gifPaths[2].fastPath, 1u);
    // The path record holds the decoded count of 16, not the 0 from the tag.
    EXPECT_EQ(gs->gifPaths[2].nreg, 16u);
    ASSERT_EQ(callCount(1), 32u);
    EXPECT_EQ(values(1)[31], 31u);
    EXPECT_EQ(callCount(2), 0u);
}

// A register list that only repeats STQ, RGBA, XYZF2 is reduced to its period of 3. Five loops of
// 9 registers therefore reach the loop handler as one call over 45 qwords, which is 15 rounds of
// 3.
TEST_F(GSGifPacketTest, RepeatedVertexLoopsRunAsOneLoopCall) {
    struct Case {
        const char* why;
        uint8_t position;
        uint32_t nreg;
        bool loopCall;
    };
    // The last row has the same repeating shape, but with XYZ2 a list of 9 is not reduced and each
    // qword goes through its own handler.
    const Case cases[] = {
        {"XYZF2, 9 registers", gif_reg::XYZF2, 9, true},
        {"XYZF2, 12 registers", gif_reg::XYZF2, 12, true},
        {"XYZF2, 3 registers", gif_reg::XYZF2, 3, true},
        {"XYZ2, 9 registers", gif_reg::XYZ2, 9, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        gs_test::rebuild(gs);
        // Both loop handlers record under one tag, so the test does not depend on which of them is
        // chosen.
        gs->loopHandlers[0] = &RecordingRenderer::recordLoop<1>;
        gs->loopHandlers[1] = &RecordingRenderer::recordLoop<1>;
        // Recorded as well, so that a single entry in calls proves no register was also handled on
        // its own.
        for (uint8_t d : {gif_reg::STQ, gif_reg::RGBA, gif_reg::XYZF2, gif_reg::XYZ2}) recordPacked(d);
        GifTag tag{.nloop = 5, .nreg = c.nreg};
        for (uint32_t i = 0; i < c.nreg; ++i)
            tag.regs.push_back(i % 3 == 0 ? gif_reg::STQ : i % 3 == 1 ? gif_reg::RGBA : c.position);
        GifPacket p;
        p.tag(tag);
        const uint32_t qwords = 5 * c.nreg;
        // Each qword carries its index, which lets the recorded value tell where the loop call
        // started reading.
        for (uint32_t i = 0; i < qwords; ++i) p.qword(i, 0);
        gs_test::send<1>(*gs, p);
        if (c.loopCall) {
            ASSERT_EQ(gs->calls.size(), 1u);
            EXPECT_EQ(gs->calls[0].count, qwords);
            EXPECT_EQ(gs->calls[0].value, 0u);  // from the first data qword
            EXPECT_EQ(gs->gifPaths[1].nreg, 3u);
        } else {
            EXPECT_EQ(gs->gifPaths[1].fastPath, 0u);
            EXPECT_EQ(callCount(100), qwords);
        }
        EXPECT_EQ(gs->gifPaths[1].nloop, 0u);
    }
}

TEST_F(GSGifPacketTest, AdAddressAboveTheRegisterSpaceAliases) {
    // Address 0x84 has the low seven bits 0x04, and the write must land on that register by either
    // route.
    gs->registerHandlers[0x04] = &RecordingRenderer::record<1>;
    GifPacket generic;  // through WritePackedAD
    // The NOP keeps the list from being all A+D, which would select the fast path.
    generic.tag({.nloop = 1, .nreg = 2, .regs = {gif_reg::NOP, gif_reg::AD}}).qword(0, 0).ad(0x84, 11);
    gs_test::send<2>(*gs, generic);
    GifPacket fast;  // through fast path 1
    fast.tag({.nloop = 1, .nreg = 1, .regs = {gif_reg::AD}}).ad(0x84, 12);
    gs_test::send<2>(*gs, fast);
    EXPECT_EQ(values(1), (std::vector<uint64_t>{11, 12}));
}

TEST_F(GSGifPacketTest, ReglistSkipsTheFillerWord) {
    for (uint8_t a : {gs_reg::RGBAQ, gs_reg::ST, gs_reg::UV}) gs->registerHandlers[a] = &RecordingRenderer::record<1>;
    gs->registerHandlers[gs_reg::TEXCLUT] = &RecordingRenderer::record<2>;
    GifPacket p;
    p.tag({.nloop = 1, .flg = gs_test::kReglist, .nreg = 3, .regs = {gs_reg::RGBAQ, gs_reg::ST, gs_reg::UV}});
    // Three words occupy two qwords, the last word being a zero. Reading that zero as data or as
    // the start of a tag would lose the A+D write that follows.
    p.reglist({21, 22, 23});
    p.tag({.nloop = 1, .nreg = 1, .regs = {gif_reg::AD}}).ad(gs_reg::TEXCLUT, 24);
    ASSERT_EQ(p.qwords(), 5u);
    gs_test::send<0>(*gs, p);
    EXPECT_EQ(values(1), (std::vector<uint64_t>{21, 22, 23}));
    EXPECT_EQ(values(2), std::vector<uint64_t>{24});

    // A list split between transfers resumes at its next word; descriptor 0xE reaches the empty handler.
    gs->calls.clear();
    GifPacket q;
    q.tag({.nloop = 3, .flg = gs_test::kReglist, .nreg = 1, .regs = {gs_reg::RGBAQ}});
    q.reglist({31, 32, 33});
    q.tag({.nloop = 1, .flg = gs_test::kReglist, .nreg = 1, .regs = {gif_reg::AD}}).reglist({34});
    // The first transfer holds the tag and words 31 and 32. The second starts with 33 and its
    // filler, then brings a whole new list.
    gs_test::send<1>(*gs, q.slice(0, 2));
    gs_test::send<1>(*gs, q.slice(2, 3));
    EXPECT_EQ(values(1), (std::vector<uint64_t>{31, 32, 33}));
    // The loop of the last list is used up although 34 was not recorded.
    EXPECT_EQ(gs->gifPaths[1].nloop, 0u);
}

TEST_F(GSGifPacketTest, SplitPackedLoopResumesOnPathTwoOnly) {
    for (uint8_t d : {gif_reg::RGBA, gif_reg::UV, gif_reg::FOG}) recordPacked(d);
    gs->registerHandlers[gs_reg::TEXCLUT] = &RecordingRenderer::record<2>;
    GifPacket p;
    p.tag({.nloop = 2, .nreg = 3, .regs = {gif_reg::RGBA, gif_reg::UV, gif_reg::FOG}});
    // The values 1 to 6 match the qword positions, as position 0 is the tag.
    for (uint64_t i = 1; i <= 6; ++i) p.qword(i, 0);

    gs_test::send<1>(*gs, p.slice(0, 3));  // the tag and two registers of the first loop
    EXPECT_EQ(gs->gifPaths[1].regIndex, 2u);
    // Qword 3 completes the first loop, so nloop falls from 2 to 1; qword 4 is the first register
    // of the second loop, so regIndex is 1.
    gs_test::send<1>(*gs, p.slice(3, 2));  // the end of loop 1, the start of loop 2
    EXPECT_EQ(gs->gifPaths[1].nloop, 1u);
    EXPECT_EQ(gs->gifPaths[1].regIndex, 1u);
    gs_test::send<1>(*gs, p.slice(5, 2));
    EXPECT_EQ(values(100), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(gs->gifPaths[1].nloop, 0u);

    // Path 1 drops the unfinished loops: the next transfer begins with a tag.
    gs->calls.clear();
    // If the leftover loops survived, the tag of the next packet would be taken as register data
    // and show up under tag 100.
    gs_test::send<0>(*gs, p.slice(0, 3));
    EXPECT_EQ(gs->gifPaths[0].nloop, 0u);
    GifPacket next;
    next.tag({.nloop = 1, .nreg = 1, .regs = {gif_reg::AD}}).ad(gs_reg::TEXCLUT, 9);
    gs_test::send<0>(*gs, next);
    EXPECT_EQ(values(100), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(values(2), std::vector<uint64_t>{9});
}

TEST_F(GSGifPacketTest, PrimFieldAppliesOnlyToPackedTagsWithLoops) {
    struct Case {
        const char* why;
        GifTag tag;
        uint32_t dataQwords;
        uint64_t prim;
    };
    // 0x216 is type 6 with TME and CTXT set. In the REGLIST row two loops of one register are two
    // 64-bit words, hence one data qword.
    const Case cases[] = {
        {"PACKED", {.nloop = 1, .pre = true, .prim = 0x216, .nreg = 1, .regs = {gif_reg::NOP}}, 1, 6},
        {"REGLIST",
         {.nloop = 2, .pre = true, .prim = 0x216, .flg = gs_test::kReglist, .nreg = 1, .regs = {gif_reg::NOP}},
         1,
         0},
        {"IMAGE", {.nloop = 1, .pre = true, .prim = 0x216, .flg = gs_test::kImage}, 1, 0},
        {"no loops", {.nloop = 0, .pre = true, .prim = 0x216}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        gs_test::rebuild(gs);
        // A value other than 1, so that a reset of Q by the tag can be seen. A tag with loops
        // resets it in each format; one without loops leaves the 5.
        gs->internalQ = 5.0f;
        GifPacket p;
        p.tag(c.tag);
        for (uint32_t i = 0; i < c.dataQwords; ++i) p.qword(0, 0);
        gs_test::send<2>(*gs, p);
        EXPECT_EQ(gs->env.PRIM.raw, c.prim);  // AC 0: only the type is taken
        EXPECT_EQ(gs->internalQ, c.tag.nloop ? 1.0f : 5.0f);
    }

    // With AC 1 the whole field is taken and selects the context.
    gs_test::rebuild(gs);
    gs->env.PRMODECONT.raw = 1;
    // A marker in the second context; finding it in contextOffset proves that the offset was
    // reloaded after the switch.
    gs->env.ctx[1].offsetVector[0] = 77;
    GifPacket p;
    p.tag(cases[0].tag).qword(0, 0);
    gs_test::send<2>(*gs, p);
    EXPECT_EQ(gs->env.PRIM.raw, 0x216u);
    EXPECT_EQ(gs->currentContext, &gs->env.ctx[1]);
    EXPECT_EQ(gs->contextOffset[0], 77);
    EXPECT_TRUE(gs->dirtyRegisters & GSDirtyBit(GSDirtyRegister::PRIM));
    // The vertex handler has to follow the primitive type, here 6, or later vertices would be
    // assembled as the old type.
    EXPECT_EQ(gs->packedHandlers[gif_reg::XYZ2], gs->packedKickHandlers[6][2]);
}

TEST_F(GSGifPacketTest, ImageDataFollowsTheTransferDirection) {
    struct Case {
        uint32_t xdir;
        size_t moves;
    };
    // Direction 2 is the local to local move, the only one of the four for which image data
    // triggers a move; 3 means no transfer is active.
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{2, 1}, Case{3, 0}}) {
        SCOPED_TRACE(c.xdir);
        gs_test::rebuild(gs);
        gs->registerHandlers[gs_reg::TEXCLUT] = &RecordingRenderer::record<1>;
        // Written straight to the environment, so the register's own handler does not run.
        gs->env.TRXDIR.raw = c.xdir;
        GifPacket p;
        p.tag({.nloop = 3, .flg = gs_test::kImage}).qword(1, 2).qword(3, 4);
        gs_test::send<2>(*gs, p);  // the image continues into the next transfer
        EXPECT_EQ(gs->gifPaths[2].nloop, 1u);
        GifPacket rest;
        // Qword (5, 6) is the third and last of the image. The A+D write after it proves that all
        // three were consumed, whatever the direction.
        rest.qword(5, 6).tag({.nloop = 1, .nreg = 1, .regs = {gif_reg::AD}}).ad(gs_reg::TEXCLUT, 8);
        gs_test::send<2>(*gs, rest);
        EXPECT_EQ(values(1), std::vector<uint64_t>{8});
        // A move ends the transfer, so the rest of the image is skipped.
        EXPECT_EQ(gs->moves.size(), c.moves);
        if (c.moves) {
            // With the direction back at 3 the remaining qwords cannot start a second move, which
            // is why one is expected for three qwords.
            EXPECT_EQ(gs->env.TRXDIR.xdir(), 3u);
        }
    }
}

TEST_F(GSGifPacketTest, ResetGifPathsClearsTheMaskedRecords) {
    struct Case {
        uint32_t mask;
        bool cleared[4];
    };
    // Mask bit 0 clears records 0 and 3 together and bit 1 clears record 1; a mask of 7 clears all
    // four.
    const Case cases[] = {
        {2, {false, true, false, false}},
        {1, {true, false, false, true}},
        {7, {true, true, true, true}},
        {0, {false, false, false, false}},
    };
    gs.reset();  // the active renderer is the one local memory now
    ASSERT_EQ(ActiveGSRenderer, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        ActiveGSRenderer = std::make_unique<RecordingRenderer>();
        GSState& state = *ActiveGSRenderer;
        // Non-zero everywhere, so that a cleared record differs from an untouched one.
        for (auto& path : state.gifPaths) path.nloop = 5;
        state.env.TRXDIR.raw = 0;
        state.internalQ = 2.0f;
        GSResetGifPaths(c.mask);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(state.gifPaths[i].nloop, c.cleared[i] ? 0u : 5u) << "record " << i;
        // The transfer direction and Q are reset for each mask, even 0, where no path record
        // changes.
        EXPECT_EQ(state.env.TRXDIR.xdir(), 3u);
        EXPECT_EQ(state.internalQ, 1.0f);
        ActiveGSRenderer.reset();
    }
    GSResetGifPaths(7);  // without a renderer: nothing to do
}

}  // namespace
