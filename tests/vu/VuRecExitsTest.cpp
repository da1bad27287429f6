// Program exits and the XGKICK sequences: what an exit writes back, the kick sent at once and the kick timed
// by cycles, the frame around calls out of compiled code, and compiled code whose records lie far from it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/vu/VuRecFakeTranslators.h"

using namespace vurec_test;
using namespace vuasm;

namespace {

const Pair kEnd = {nop() | kEBit, lowerNop()};
constexpr uint32_t kDivWord = 0x0200'0000;  // lower opcode 0x01 stands for the division here
constexpr uint32_t kDivideFlag = 0x4'0000;  // the status instance's I flag

TEST_F(VuRecFakeTest, EndWithAPendingDivisionMergesItsFlagsAndTakesTheNewQ) {
    struct Case {
        const char* why;
        VuOpTranslator division;
        std::vector<Pair> program;
        bool pending;
    };
    const Case cases[] = {
        {"division pending (qWait 6)", vurec_fake::division<7, kDivideFlag>, {{nop() | kEBit, kDivWord}, {}}, true},
        {"nothing pending", vurec_fake::division<0, kDivideFlag>, {{nop() | kEBit, kDivWord}, {}}, false},
        // The stop on the T bit (not enabled) models the pipeline to its end too; the compile goes on with
        // the Q instance it had.
        {"a T bit between",
         vurec_fake::division<7, kDivideFlag>,
         {{nop(), kDivWord}, {nop() | kTBit, lowerNop()}, kEnd, {}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        unit1().ResetUnit();
        tables().lower(kDivWord, c.division);
        load(c.program);
        regs1().vi[kViQ].f[0] = 2.0f;
        regs1().q.f[0] = 3.0f;
        std::memset(regs1().savedStatusInstances, 0, sizeof regs1().savedStatusInstances);
        startAt(0);
        EXPECT_FALSE(busy());
        // With Q instance bit 1 at the end, VI22 takes lane 1 of xmm15 (the pending Q) and the pending Q lane 0.
        EXPECT_EQ(regs1().vi[kViQ].f[0], c.pending ? 3.0f : 2.0f);
        EXPECT_EQ(regs1().q.f[0], c.pending ? 2.0f : 3.0f);
        for (uint32_t instance : regs1().savedStatusInstances) EXPECT_EQ(instance, c.pending ? kDivideFlag : 0u);
        EXPECT_EQ(regs1().vi[kViStatus].u[0], c.pending ? 0x10u : 0u);  // I
    }
}

TEST_F(VuRecFakeTest, StopKeepsTheSavedStatusInstancesApartAndTheEndMakesThemOne) {
    load({{}, kEnd, {}});
    const uint32_t distinct[4] = {0x1'0000, 0x2'0000, 0x4'0000, 0x8'0000};
    std::memcpy(regs1().savedStatusInstances, distinct, sizeof distinct);
    startAt(0, 0);  // no budget: the program stops at its first block
    EXPECT_TRUE(busy());
    EXPECT_EQ(std::memcmp(regs1().savedStatusInstances, distinct, sizeof distinct), 0);
    mqvuRunVu1(100);
    EXPECT_FALSE(busy());
    // No pair wrote a status instance: the newest is the entry's instance 3.
    for (uint32_t instance : regs1().savedStatusInstances) EXPECT_EQ(instance, 0x8'0000u);
    EXPECT_EQ(regs1().vi[kViStatus].u[0], 0x20u);  // D
}

// ---------------------------------------------------------------------------------------------------------
// XGKICK

struct Packet {
    std::vector<uint8_t> bytes;
    uint32_t startQword;
};
std::vector<Packet> g_packets;
void recordPacket(void*, const uint8_t* data, uint32_t size, uint32_t startQword) {
    g_packets.push_back({{data, data + size}, startQword});
}

class VuRecKickTest : public VuRecFakeTest {
protected:
    void SetUp() override {
        VuRecFakeTest::SetUp();
        g_packets.clear();
        mqvuSetPacketSink(recordPacket, nullptr);
        uint8_t* const data = mqvuVu1DataMem();
        for (uint32_t i = 0; i < kMqvuVu1MemorySize; ++i) data[i] = static_cast<uint8_t>(i ^ (i >> 8));
    }
    // An IMAGE GIFtag with the end-of-packet bit at byte `offset`: the tag and `dataQwords` of data.
    static void imagePacket(uint32_t offset, uint32_t dataQwords) {
        const uint64_t tag = dataQwords | 1u << 15 | uint64_t{2} << 58;
        std::memcpy(mqvuVu1DataMem() + offset, &tag, sizeof tag);
        std::memset(mqvuVu1DataMem() + offset + 8, 0, 8);
    }
    // The bytes from `offset` on, wrapping at the end of data memory.
    static std::vector<uint8_t> wrapped(uint32_t offset, uint32_t size) {
        std::vector<uint8_t> out(size);
        for (uint32_t i = 0; i < size; ++i) out[i] = mqvuVu1DataMem()[(offset + i) & 0x3FFF];
        return out;
    }
};

TEST_F(VuRecKickTest, KickAtOnceSendsTheRunFromTheEndThenTheStartOfDataMemory) {
    imagePacket(0x3F00, 0x2F);  // 0x300 bytes at quadword 0x3F0
    recVuXgkickNow(0x3F0);
    ASSERT_EQ(g_packets.size(), 1u);
    EXPECT_EQ(g_packets[0].startQword, 0x3F0u);
    EXPECT_EQ(g_packets[0].bytes, wrapped(0x3F00, 0x300));
    // Quadword addresses wrap at 1024.
    imagePacket(0x100, 3);
    recVuXgkickNow(0x410);
    ASSERT_EQ(g_packets.size(), 2u);
    EXPECT_EQ(g_packets[1].bytes, wrapped(0x100, 0x40));
}

TEST_F(VuRecKickTest, DelayedKickOfAProgramSendsItsPacket) {
    tables().lower(xgkick(0), vurec_fake::xgkick);
    tables().lower(iaddiu(0, 0, 0), vurec_fake::setVi);
    imagePacket(0x200, 1);
    load({{nop(), iaddiu(5, 0, 0x20)}, {nop(), xgkick(5)}, {}, kEnd, {}});
    startAt(0);
    EXPECT_FALSE(busy());
    EXPECT_TRUE(analysed(2).kickDue);
    EXPECT_EQ(vu1().kickAddress, 0x20u);
    ASSERT_EQ(g_packets.size(), 1u);
    EXPECT_EQ(g_packets[0].bytes, wrapped(0x200, 0x20));
}

TEST_F(VuRecKickTest, TimedTransferMovesWhatTheKickCyclesAllow) {
    reconfigure([](MqvuConfig& c) { c.xgkickTiming = true; });
    mqvuSetPacketSink(recordPacket, nullptr);
    VuUnitState& vu1State = regs1();
    const auto begin = [&](uint32_t offset, uint32_t cycles) {
        vu1State.xgkickEnable = 1;
        vu1State.xgkickAddr = offset;
        vu1State.xgkickSizeRemaining = 0;
        vu1State.xgkickCycleCount = cycles;
        mqvuClearKickBuffer();
    };
    imagePacket(0x1000, 0x0F);  // 0x100 bytes
    struct Case {
        uint32_t cycles;
        uint32_t moved;
    };
    for (const Case& c : {Case{1, 0}, Case{2, 16}, Case{5, 40}}) {
        SCOPED_TRACE(c.cycles);
        begin(0x1000, c.cycles);
        recVuXgkickTimedTransfer(false);
        EXPECT_EQ(vu1State.xgkickAddr, 0x1000u + c.moved);
        EXPECT_EQ(vu1State.xgkickEnable, 1u);
        EXPECT_TRUE(g_packets.empty());
    }
    // Enough cycles for the whole run: the packet goes out and the kick ends.
    begin(0x1000, 0x20);
    recVuXgkickTimedTransfer(false);
    EXPECT_EQ(vu1State.xgkickEnable, 0u);
    EXPECT_EQ(vu1State.xgkickCycleCount, 0u);
    ASSERT_EQ(g_packets.size(), 1u);
    EXPECT_EQ(g_packets[0].bytes, wrapped(0x1000, 0x100));

    // A run that wraps goes in two transfers; with flush, the cycles still owed count.
    g_packets.clear();
    imagePacket(0x3F00, 0x2F);
    begin(0x3F00, 0);
    const uint64_t cycle = vu1State.cycle;
    recVuXgkickTimedTransfer(true);
    EXPECT_EQ(vu1State.xgkickEnable, 0u);
    EXPECT_EQ(vu1State.xgkickAddr, 0x200u);
    EXPECT_EQ(vu1State.cycle - cycle, 0x300u / 8);
    ASSERT_EQ(g_packets.size(), 1u);
    EXPECT_EQ(g_packets[0].bytes, wrapped(0x3F00, 0x300));
}

// ---------------------------------------------------------------------------------------------------------
// Calls out of compiled code

// What the callee saw: rsp before its call, and its argument.
uint64_t g_callerRsp = 0;
uint32_t g_argument = 0;
alignas(16) VuQuad g_xmmAfter[6];
uint64_t g_gprAfter[16];

// A callee that records rsp and its argument, writes its whole shadow area and clobbers every caller-saved
// register.
const uint8_t* emitClobberingCallee(uint8_t* at) {
    uint8_t* const previous = emitWritePtr();
    emitSetWritePtr(at);
    emitLea(rax, EmitterMemRef(EmitterAddress(rsp, 8)));
    emitMov(recVuAt(&g_callerRsp, 8), rax);
    emitMov(recVuAt(&g_argument, 4), ecx);
    emitMovImm64(rax, 0x5A5A'5A5A'5A5A'5A5AULL);
    for (int offset = 8; offset < 40; offset += 8) emitMov(EmitterMemRef(EmitterAddress(rsp, offset), 8), rax);
    for (int id : {0, 1, 2, 8, 9, 10, 11}) emitMovImm64(EmitterReg{8, id}, 0xBAD0'0000ULL + static_cast<uint64_t>(id));
    for (int x = 0; x < 6; ++x) emitSimd(SimdOp::Pcmpeqd, EmitterReg{16, x}, EmitterReg{16, x}, EmitterReg{16, x});
    emitRet();
    emitSetWritePtr(previous);
    return at;
}

TEST_F(VuRecTest, CallsOutOfCompiledCodeKeepRspAlignedAndTheAllocatorsRegisters) {
    JitHarness jit;
    CodeRegion calleeCode(4096);
    const uint8_t* const callee = emitClobberingCallee(calleeCode.data());
    for (int vf = 1; vf <= 6; ++vf)
        for (int lane = 0; lane < 4; ++lane) regs1().vf[vf].u[lane] = static_cast<uint32_t>(vf * 0x100 + lane);
    for (int vi = 1; vi <= 8; ++vi) regs1().vi[vi].u[0] = static_cast<uint32_t>(0x1110 * vi);
    vu1().kickAddress = 0x3F0;
    VuRegAllocator& alloc = *vu1().allocator;
    std::vector<EmitterReg> xmms, gprs;
    jit.run([&] {
        alloc.resetAllocator(false);
        for (int vf = 1; vf <= 6; ++vf) xmms.push_back(alloc.bindVfReg(vf, -1, 0, true));  // held by the op
        // Eight VIs fill every general register the allocator hands out (rbx holds the base address).
        for (int vi = 1; vi <= 8; ++vi) gprs.push_back(alloc.bindViReg(vi, -1));
        recVuEmitDelayedKick(vu1(), callee);
        for (size_t i = 0; i < xmms.size(); ++i) emitSimdStore(SimdMoveOp::Movups, recVuAt(&g_xmmAfter[i]), xmms[i]);
        for (const EmitterReg& r : gprs) emitMov(recVuAt(&g_gprAfter[r.id], 8), r.withSize(8));
        alloc.resetAllocator(false);
    });
    EXPECT_EQ(g_callerRsp % 16, 0u);
    EXPECT_EQ(g_argument, 0x3F0u);
    for (size_t i = 0; i < xmms.size(); ++i) {
        EXPECT_LT(xmms[i].id, 6);
        for (int lane = 0; lane < 4; ++lane)
            EXPECT_EQ(g_xmmAfter[i].u[lane], static_cast<uint32_t>((i + 1) * 0x100 + lane)) << "xmm" << xmms[i].id;
    }
    bool heldCallerSaved = false;
    for (size_t i = 0; i < gprs.size(); ++i) {
        heldCallerSaved |= gprs[i].id == 2 || (gprs[i].id >= 8 && gprs[i].id <= 11);
        EXPECT_EQ(g_gprAfter[gprs[i].id] & 0xFFFF, 0x1110u * (i + 1)) << "register " << gprs[i].id;
    }
    EXPECT_TRUE(heldCallerSaved);
}

// ---------------------------------------------------------------------------------------------------------
// Records far from the code

TEST_F(VuRecFakeTest, ProgramsRunOnAThreadWhoseRecordsLieFarFromTheCode) {
    tables().upper(add(0, 0, 0, 0), vurec_fake::add);
    tables().lower(b(0), vurec_fake::branch<kVuBranchB>);
    tables().lower(jr(0), vurec_fake::jr);
    tables().lower(iaddiu(0, 0, 0), vurec_fake::setVi);
    // VI1 = 4; JR VI1 to pair 4 (a search through the block's record); B to pair 8 (a link); ADDs on the way.
    load({{nop(), iaddiu(1, 0, 4)},
          {add(kXyzw, 3, 1, 1), jr(1)},
          {},
          {},
          {add(kXyzw, 4, 3, 1), b(3)},
          {},
          {},
          {},
          kEnd,
          {}});
    regs1().vf[1] = {{1.0f, 2.0f, 3.0f, 4.0f}};
    std::thread worker([&] {
        mqvuStartVu1(0, 1);
        for (int runs = 0; mqvuIsVu1Busy() && runs < 50; ++runs) mqvuRunVu1(1);  // a stop at every block
    });
    worker.join();
    EXPECT_FALSE(busy());
    EXPECT_EQ(tpc(), 10u);
    EXPECT_EQ(regs1().vf[4].f[0], 3.0f);
    EXPECT_EQ(regs1().vf[4].f[3], 12.0f);

    const VuCompiledBlock* block = vu1().lists[0]->front()->blockSets[0]->lookup[0].block;
    const int64_t distance = reinterpret_cast<const uint8_t*>(block) - block->entry;
    ASSERT_GT(std::llabs(distance), int64_t{1} << 31) << "the records are near the code here";
    // The budget test loads the block's entry state as a 64-bit immediate.
    const std::vector<std::string> lines = disassemble(block->entry, 64);
    char expected[64];
    std::snprintf(expected, sizeof expected, "movabs rax,0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uint64_t>(&block->pState)));
    EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(expected)), lines.end()) << expected;
}

}  // namespace
