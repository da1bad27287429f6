// XGKICK on the VU1 interpreter, and the vertex-transform program that ends with one.

#include <cmath>
#include <stdexcept>

#include "tests/support/VuTransformProgram.h"
#include "tests/vu/InterpVuTestSupport.h"

namespace interp_vu_test {
namespace {

using namespace vuasm;

// Builds GIF packets in VU1 data memory, kicks them with XGKICK and checks the bytes, start
// quadword and timing that reach the fixture's packet list. The kick tests write a tag, load a
// program, set the VI holding the start quadword and then run, in one go or a cycle at a time. The
// transform tests reuse the tag helper, run a complete vertex program and compare its packet with
// one computed in C++, also checking that the caller's MXCSR survives normal, budgeted and
// throwing runs.
class InterpVuXgkick : public InterpVuTest {
protected:
    // A PACKED GIFtag with `nloop` loops of one register (XYZ2) at VU1 data-memory quadword `qword`.
    static void putTag(uint32_t qword, uint32_t nloop, bool eop = true) {
        // NLOOP fills bits 0-14, EOP is bit 15 and NREG = 1 sits at bit 60. nloop is not masked,
        // so a value above 0x7FFF would spill into EOP.
        const uint64_t tag = nloop | (uint64_t{eop} << 15) | (uint64_t{1} << 60);
        const uint64_t regs = 0x5;
        std::memcpy(mqvuVu1DataMem() + qword * 16, &tag, 8);
        std::memcpy(mqvuVu1DataMem() + qword * 16 + 8, &regs, 8);
    }
    static std::vector<uint8_t> bytesAt(uint32_t offset, uint32_t size) {
        return {mqvuVu1DataMem() + offset, mqvuVu1DataMem() + offset + size};
    }
    static std::vector<Pair> kickThenNops(uint32_t nops, std::vector<Pair> kicks) {
        // The added default pairs act as nops and give the transfer cycles to advance in before
        // the program ends.
        kicks.resize(kicks.size() + nops);
        return ending(kicks);
    }
};

TEST_F(InterpVuXgkick, APacketGoesOutAQuadwordEveryTwoCyclesAfterTheKickAndTheNextPair) {
    resetMachine();
    putTag(0x10, 2);
    for (uint32_t i = 0; i < 32; ++i) mqvuVu1DataMem()[0x110 + i] = static_cast<uint8_t>(i + 1);
    const std::vector<uint8_t> packet = bytesAt(0x100, 48);
    // The packet is 48 bytes, three quadwords: it needs two cycles for each after the first two
    // pairs, so twelve nops leave ample room.
    load(1, kickThenNops(12, {{nop(), xgkick(1)}}));
    mqvuVu1State().vi[1].u[0] = 0x410;  // bits above 9 do not select the quadword

    // The address moves on cycles 3, 5 and 7; reaching 0x130 on cycle 7 completes the packet and
    // clears the 0x1000 bit of VPU_STAT.
    const uint32_t addrAfterPair[] = {0x100, 0x100, 0x110, 0x110, 0x120, 0x120, 0x130};
    for (uint32_t pair = 0; pair < 7; ++pair) {
        SCOPED_TRACE(pair);
        if (pair == 0)
            start(1, 1);
        else
            resume(1, 1);
        const VuUnitState& s = mqvuVu1State();
        EXPECT_EQ(s.cycle, pair + 1u);
        EXPECT_EQ(s.xgkickAddr, addrAfterPair[pair]);
        EXPECT_EQ(packets.size(), pair < 6 ? 0u : 1u);
        EXPECT_EQ((vpuStat() & 0x1000) != 0, pair < 6);
    }
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].bytes, packet);
    EXPECT_EQ(packets[0].startQword, 0x10u);
    EXPECT_EQ(mqvuVu1State().xgkickEnable, 0u);
    // Running on to the end must not send the finished packet again.
    resume(1, 1000);
    EXPECT_FALSE(busy(1));
    EXPECT_EQ(packets.size(), 1u);
}

TEST_F(InterpVuXgkick, TheRestOfAKickGoesOutAtTheProgramEndAtNoCycleCost) {
    resetMachine();
    putTag(0, 9);  // 10 quadwords
    // Ten quadwords would need 20 cycles at the usual rate, but the program has only four pairs,
    // so most of the packet is still unsent when it ends.
    load(1, {{nop(), xgkick(0)}, {}, {nop() | kEBit, lowerNop()}, {}});
    start(1, 1000);
    EXPECT_FALSE(busy(1));
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].bytes.size(), 160u);
    EXPECT_EQ(mqvuVu1State().cycle, 4u);
    EXPECT_EQ(vpuStat() & 0x1000, 0u);
}

TEST_F(InterpVuXgkick, ASecondKickCompletesTheFirstAtTwoCyclesPerQuadword) {
    resetMachine();
    putTag(0, 3);     // packet A: 4 quadwords
    putTag(0x20, 1);  // packet B: 2 quadwords
    load(1, kickThenNops(8, {{nop(), xgkick(1)}, {nop(), xgkick(2)}}));
    mqvuVu1State().vi[2].u[0] = 0x20;
    start(1, 1);
    resume(1, 1);
    // The second kick would issue on cycle 2 but first waits for all four quadwords of packet A, 8
    // cycles, which gives 10. Packet B has only started at this point.
    EXPECT_EQ(mqvuVu1State().cycle, 2u + 2 * 4);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].bytes.size(), 64u);
    EXPECT_EQ(packets[0].startQword, 0u);
    resume(1, 1000);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[1].bytes.size(), 32u);
    EXPECT_EQ(packets[1].startQword, 0x20u);
}

TEST_F(InterpVuXgkick, APacketRunningPastTheEndOfDataMemoryWrapsToZero) {
    resetMachine();
    putTag(0x3FE, 3);  // 64 bytes from 0x3FE0
    // The first 16 data bytes fill 0x3FF0-0x3FFF; the mask puts the other 32 at address 0.
    for (uint32_t i = 0; i < 48; ++i) mqvuVu1DataMem()[(0x3FF0 + i) & 0x3FFF] = static_cast<uint8_t>(0xA0 + i);
    // bytesAt does not wrap, so the expected packet is joined from two reads: the tag and first
    // quadword, then the two at the start of memory.
    std::vector<uint8_t> expected = bytesAt(0x3FE0, 32);
    const std::vector<uint8_t> wrapped = bytesAt(0, 32);
    expected.insert(expected.end(), wrapped.begin(), wrapped.end());
    load(1, kickThenNops(12, {{nop(), xgkick(1)}}));
    mqvuVu1State().vi[1].u[0] = 0x3FE;
    start(1, 1000);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].bytes, expected);
    EXPECT_EQ(packets[0].startQword, 0x3FEu);
}

TEST_F(InterpVuXgkick, AKickThatWouldExceedDataMemoryIsAbandoned) {
    resetMachine();
    putTag(0, 0x7FFF, false);  // a tag claiming more than 16 KiB
    // 0x7FFF loops of 16 bytes are about 512 KiB, and without EOP the tag does not end the
    // transfer either.
    load(1, kickThenNops(4, {{nop(), xgkick(0)}}));
    start(1, 1000);
    EXPECT_FALSE(busy(1));
    EXPECT_TRUE(packets.empty());
    EXPECT_EQ(mqvuVu1State().xgkickEnable, 0u);
    EXPECT_NE(vpuStat() & 0x1000, 0u);  // left set until the next start
}

// ---------------------------------------------------------------------------------------------------------
// The vertex-transform program.

struct Vertex {
    float x, y, z, w;
};

class InterpVuTransform : public InterpVuXgkick {
protected:
    // Columns of M: p = (2x + 8w, 2y + 16w, z, 2w), so the output is ((x + 4w)/w, (y + 8w)/w, z/(2w), 1) in 12.4.
    static constexpr float kMatrix[4][4] = {{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 1, 0}, {8, 16, 0, 2}};

    // Must run before expectedPacket, which copies the tag from data memory. The tag's loop count
    // equals the vertex count, because the program outputs one quadword per vertex.
    void setUpData(const std::vector<Vertex>& vertices) {
        resetMachine();
        for (uint32_t c = 0; c < 4; ++c)
            std::memcpy(mqvuVu1DataMem() + (vu_transform::kMatrixQword + c) * 16, kMatrix[c], 16);
        const uint32_t count = static_cast<uint32_t>(vertices.size());
        std::memcpy(mqvuVu1DataMem() + vu_transform::kCountQword * 16, &count, 4);
        for (uint32_t i = 0; i < count; ++i)
            std::memcpy(mqvuVu1DataMem() + (vu_transform::kInputQword + i) * 16, &vertices[i], 16);
        putTag(0, count);
        std::vector<uint8_t> program(vu_transform::kProgram.size() * 8);
        writeProgram(program.data(), vu_transform::kProgram);
        mqvuWriteVu1Micro(0, program.data(), static_cast<uint32_t>(program.size()));
    }

    // The GIF bytes the program must send, computed here.
    static std::vector<uint8_t> expectedPacket(const std::vector<Vertex>& vertices) {
        std::vector<uint8_t> bytes(16 * (vertices.size() + 1));
        std::memcpy(bytes.data(), mqvuVu1DataMem(), 16);
        for (size_t i = 0; i < vertices.size(); ++i) {
            const Vertex& v = vertices[i];
            // The matrix turns w into 2w, the divisor for the other lanes. Multiplying by 16 gives
            // 12.4 fixed point: for the first vertex x is (3 + 8) / 2 * 16 = 88, y is 92 and z is
            // 800. A vertex with w = 0 would divide by zero, so the list must not hold one.
            const double pw = 2.0 * v.w;
            const int32_t out[4] = {static_cast<int32_t>(std::trunc((2.0 * v.x + 8.0 * v.w) / pw * 16)),
                                    static_cast<int32_t>(std::trunc((2.0 * v.y + 16.0 * v.w) / pw * 16)),
                                    static_cast<int32_t>(std::trunc(v.z / pw * 16)), 16};
            std::memcpy(bytes.data() + 16 * (i + 1), out, 16);
        }
        return bytes;
    }
};

// The set mixes signs and w values of 0.5, 1 and 2. The fourth vertex gives z = -8 / 4 * 16 = -32
// and the fifth x = (-12 + 4) / 1 * 16 = -128, so negative outputs are covered too.
const std::vector<Vertex> kVertices = {{1.5f, -2.25f, 100.0f, 1.0f}, {0, 0, 0, 1.0f},
                                       {-3.5f, 7.75f, 64.5f, 1.0f},  {10.0f, 20.0f, -8.0f, 2.0f},
                                       {-6.0f, 0.5f, 1.0f, 0.5f},    {320.0f, 224.0f, 4096.0f, 1.0f}};

TEST_F(InterpVuTransform, SendsTheGifBytesComputedHere) {
    setUpData(kVertices);
    const std::vector<uint8_t> expected = expectedPacket(kVertices);
    constexpr uint32_t kCallerMxcsr = 0x7F80;  // round toward zero, no flushing: not the VU's word
    _mm_setcsr(kCallerMxcsr);
    const uint32_t cycles = mqvuStartVu1(0, 65536);
    // The whole register is compared, so exception flags raised by the VU's arithmetic must not
    // leak out either, not just its rounding mode.
    EXPECT_EQ(_mm_getcsr(), kCallerMxcsr);
    EXPECT_FALSE(busy(1));
    EXPECT_GT(cycles, 20u * kVertices.size());
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].bytes, expected);
    EXPECT_EQ(packets[0].startQword, 0u);
    EXPECT_EQ(packets[0].mxcsr, kCallerMxcsr);  // the sink runs under the caller's word

    // In budgets: the same bytes, and the caller's word back after every run.
    setUpData(kVertices);
    // Drops the packet of the first run, so the count below covers the budgeted run alone.
    packets.clear();
    mqvuStartVu1(0, 16);
    EXPECT_EQ(_mm_getcsr(), kCallerMxcsr);
    // The cap keeps the test finite if the program never stops.
    for (int run = 0; run < 1000 && busy(1); ++run) {
        mqvuRunVu1(16);
        EXPECT_EQ(_mm_getcsr(), kCallerMxcsr);
    }
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].bytes, expected);
}

TEST_F(InterpVuTransform, TheCallersMxcsrComesBackWhenTheSinkThrows) {
    constexpr uint32_t kCallerMxcsr = 0x7F80;
    _mm_setcsr(kCallerMxcsr);
    throwFromSink = true;
    setUpData(kVertices);
    EXPECT_THROW(mqvuStartVu1(0, 65536), std::runtime_error);
    EXPECT_EQ(_mm_getcsr(), kCallerMxcsr);

    // The unit itself, called directly.
    setUpData(kVertices);
    // RunCycles is called without mqvuStartVu1 here, so the test itself marks VU1 as running and
    // sets the start address to 0.
    vpuStat() |= 0x100;
    mqvuVu1State().vi[kViTpc].u[0] = 0;
    EXPECT_THROW(mqvuUnitSettings().currentVu1Unit->RunCycles(65536), std::runtime_error);
    EXPECT_EQ(_mm_getcsr(), kCallerMxcsr);
    // The running bit was set by hand, so it is cleared by hand after the throw.
    vpuStat() &= ~0x100u;
}

}  // namespace
}  // namespace interp_vu_test
