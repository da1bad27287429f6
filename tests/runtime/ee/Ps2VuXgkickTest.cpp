// XGKICK out of VU1 data memory into the GIF path, the reserved-instruction and overflow reports, and the
// ZOR7_TRACE_VU diagnostics with their capture files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <filesystem>
#include <fstream>

#include "common/LogHistory.h"
#include "runtime/ee/GifPacketQueue.h"
#include "runtime/ee/PS2Memory.h"
#include "tests/runtime/ee/GsTestSupport.h"
#include "tests/runtime/ee/VuTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

using namespace vuasm;
using testing::HasSubstr;
using vu_test::endPair;
using vu_test::VuRig;

// A GIFtag's low half: NLOOP, EOP, FLG, NREG.
uint64_t tagLow(uint32_t nloop, bool eop, uint32_t flg = 0, uint32_t nreg = 1) {
    // Each field is widened to 64 bits before its shift, since shifting a 32-bit value by 58 or 60
    // would be undefined. tagLow(4375, true) gives 0x1117 for the count, 0x8000 for EOP and 1 in
    // the top nibble: 0x1000000000009117, the tag seen in the abort trace below.
    return nloop | (uint64_t{eop} << 15) | (uint64_t{flg} << 58) | (uint64_t{nreg} << 60);
}

// The address counts quadwords, as the kick's register does, so tag 3 lands at byte 48. The
// default high half names one A+D descriptor. There is no range check, so the tag must fit in the
// rig's data.
void putTag(VuRig& rig, uint32_t qword, uint64_t low, uint64_t high = 0xE) {
    std::memcpy(&rig.data[qword * 16], &low, 8);
    std::memcpy(&rig.data[qword * 16 + 8], &high, 8);
}

// One call of the sink. The bytes are copied, so later changes to VU data memory cannot alter what
// was recorded.
struct Handoff {
    uint64_t cycle;
    std::vector<uint8_t> bytes;
};

// A runtime memory whose GIF sink records what it gets and when.
struct SinkRig : VuRig {
    PS2Memory runtimeMemory;
    std::vector<Handoff> handoffs;
    // The sink captures this rig's address, so a SinkRig must stay where it was built. The cycle
    // is read inside the callback, which makes it the moment of the handoff and not the end of the
    // run.
    SinkRig() {
        memory = &runtimeMemory;
        runtimeMemory.gifSink = [this](const uint8_t* bytes, uint32_t size) {
            handoffs.push_back({unit.cycle(), std::vector<uint8_t>(bytes, bytes + size)});
        };
    }
};

// The packet is a tag plus two loops of one register, 48 bytes. Its quadwords are read in cycles
// 1, 3 and 5, and the single handoff falls in cycle 5 with the third of them.
TEST(Ps2VuXgkick, AQuadwordMovesEveryTwoCyclesAndThePacketLeavesWithItsLast) {
    SinkRig rig;
    putTag(rig, 0, tagLow(2, true));
    for (uint32_t b = 16; b < 48; ++b) rig.data[b] = static_cast<uint8_t>(b);
    rig.load({{nop(), xgkick(0)}});
    // A budget of one cycle stops the unit right after the kick issues, so the first sample is the
    // state after cycle 1. Each run(1) below then adds one cycle.
    rig.unit.startMicroProgram(rig.call(), 0, 0, 0, 1);
    std::vector<uint32_t> buffered{rig.unit.xgkickBufferedBytes()};
    for (int cycle = 2; cycle <= 6; ++cycle) {
        rig.run(1);
        buffered.push_back(rig.unit.xgkickBufferedBytes());
    }
    // The count stays at 48 after the handoff, so it can't be used to tell whether a kick is still
    // going; xgkickActive() does that.
    EXPECT_EQ(buffered, (std::vector<uint32_t>{16, 16, 32, 32, 48, 48}));  // after cycles 1 to 6
    ASSERT_EQ(rig.handoffs.size(), 1u);
    EXPECT_EQ(rig.handoffs[0].cycle, 5u);
    EXPECT_EQ(rig.handoffs[0].bytes, std::vector<uint8_t>(rig.data.begin(), rig.data.begin() + 48));
    EXPECT_FALSE(rig.unit.xgkickActive());
}

// The tags chain by their own sizes: quadwords 0 and 1 for the first, 2 for the empty IMAGE, then
// 3 and 4 for the REGLIST, whose two 8-byte registers fill one quadword. All five leave as one
// packet, because only EOP ends it.
TEST(Ps2VuXgkick, PacketsWithoutEopRunOnToTheOneWithIt) {
    SinkRig rig;
    putTag(rig, 0, tagLow(1, false));
    putTag(rig, 2, tagLow(0, false, 2));  // IMAGE with no data
    putTag(rig, 3, tagLow(1, true, 1, 2));  // REGLIST of two registers: one quadword
    rig.regs().vi[2] = 0;
    rig.load({{nop(), xgkick(2)}, endPair()});
    rig.start();
    ASSERT_EQ(rig.handoffs.size(), 1u);
    EXPECT_EQ(rig.handoffs[0].bytes, std::vector<uint8_t>(rig.data.begin(), rig.data.begin() + 5 * 16));
}

// The tag sits in the last quadword of the 16 KiB memory, so its two data quadwords come from
// addresses 0 and 1. The handoff must still be one contiguous block, with the tag first and the
// wrapped bytes from offset 16.
TEST(Ps2VuXgkick, AKickNearTheEndOfDataMemoryWrapsToItsStart) {
    SinkRig rig;
    putTag(rig, 0x3FF, tagLow(2, true));
    std::memset(rig.data.data(), 0xAB, 32);
    rig.regs().vi[1] = 0x3FF;
    rig.load({{nop(), xgkick(1)}, endPair()});
    rig.start();
    ASSERT_EQ(rig.handoffs.size(), 1u);
    ASSERT_EQ(rig.handoffs[0].bytes.size(), 48u);
    EXPECT_TRUE(std::equal(rig.data.end() - 16, rig.data.end(), rig.handoffs[0].bytes.begin()));
    EXPECT_EQ(rig.handoffs[0].bytes[16], 0xAB);
    EXPECT_EQ(rig.handoffs[0].bytes[47], 0xAB);
}

// The PATH3 packet is queued first yet leaves second: the kick enters as PATH1, goes ahead of it,
// and the flush then delivers both.
TEST(Ps2VuXgkick, TheRuntimesPacketQueueTakesItAsPathOneAndIsFlushed) {
    SinkRig rig;
    GifPacketQueue queue;
    std::vector<std::vector<uint8_t>> flushed;
    queue.setSink([&](const uint8_t* bytes, uint32_t size) { flushed.emplace_back(bytes, bytes + size); });
    rig.runtimeMemory.gifPacketQueue = &queue;
    const std::vector<uint8_t> path3(16, 0x33);
    queue.push(3, path3.data(), 16);  // waiting for a flush
    putTag(rig, 0, tagLow(0, true));
    rig.load({{nop(), xgkick(0)}, endPair()});
    rig.start();
    EXPECT_TRUE(rig.handoffs.empty());  // the queue takes precedence over the sink
    ASSERT_EQ(flushed.size(), 2u);
    EXPECT_EQ(flushed[0], std::vector<uint8_t>(rig.data.begin(), rig.data.begin() + 16));
    EXPECT_EQ(flushed[1], path3);
}

TEST(Ps2VuXgkick, TheGifPathRunsUnderTheCallersRoundingMode) {
    SinkRig rig;
    uint32_t rounding = 0;
    // This replaces the recording sink. Bits 13 and 14 of MXCSR hold the rounding mode, and the
    // initial zero means the check also fails if the sink is not called.
    rig.runtimeMemory.gifSink = [&](const uint8_t*, uint32_t) { rounding = _mm_getcsr() & 0x6000u; };
    putTag(rig, 0, tagLow(0, true));
    rig.load({{nop(), xgkick(0)}, endPair()});
    const uint32_t host = _mm_getcsr();
    // The caller's mode has to differ from both the default, 0, and the unit's toward zero,
    // 0x6000, or the test could not tell whose mode the sink saw. The host value is restored
    // before the check.
    _mm_setcsr((host & ~0x6000u) | 0x4000u);  // round up
    rig.start();
    _mm_setcsr(host);
    EXPECT_EQ(rounding, 0x4000u);  // not the unit's toward zero
}

TEST(Ps2VuXgkick, WithoutARuntimeThePacketGoesStraightToTheFrontEnd) {
    gs_test::FrontEndFixture front;
    front.ring.open = true;
    VuRig rig;
    rig.frontEnd = &front.gs;
    putTag(rig, 0, tagLow(1, true), 0xE);  // A+D
    // An A+D quadword holds the value in its low half and the register number in its high half, so
    // this writes 0x66 to register 1.
    const uint64_t ad[2] = {0x66, 0x01};    // RGBAQ: R = 0x66
    std::memcpy(&rig.data[16], ad, 16);
    rig.load({{nop(), xgkick(0)}, endPair()});
    rig.start();
    EXPECT_EQ(front.regs().r, 0x66);
}

// An abort drops the whole packet: the sink gets nothing and the kick ends. This happens with
// tracing on or off; the trace only decides whether the abort is visible on stderr.
TEST(Ps2VuXgkick, AnOversizedPacketAbortsTheKickWithOneTraceLine) {
    for (const bool traced : {false, true}) {
        SCOPED_TRACE(traced);
        SinkRig rig;
        Ps2VuTrace trace(traced, "");
        rig.unit.setTrace(trace);
        putTag(rig, 0, tagLow(4375, true), 0);  // 16 + 70,000 bytes
        rig.load({{nop(), xgkick(0)}, endPair()});
        testing::internal::CaptureStderr();
        rig.start();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(rig.handoffs.empty());
        EXPECT_FALSE(rig.unit.xgkickActive());
        if (traced) {
            // issue is the address of the kick's pair and pc that of the next one, 8 bytes on. The
            // size is 16 for the tag plus 4375 times 16.
            EXPECT_EQ(err,
                      "[ZOR7 XGKICK] issue=0000 pc=0008 start=0000 offset=00010 top=000 "
                      "tag=1000000000009117,0000000000000000 bytes=70016\n"
                      "[ZOR7 GIF] pos=00000 tag=1000000000009117,0000000000000000 bytes=70016\n");
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

TEST(Ps2VuReports, AReservedLowerWordIsReportedWithCyclePcAndWord) {
    VuRig rig;
    // The move reads the register that the load is still fetching, so it stalls. That is why the
    // third pair is reported at cycle 5 and not 2, while its address is simply 2 * 8 = 0x10.
    rig.load({{nop(), lq(kXyzw, 1, 0, 0)}, {nop(), move(kXyzw, 2, 1)}, {nop(), 0x8200'0000}, endPair()});
    testing::internal::CaptureStderr();
    rig.start();
    const std::string line = "[VU1 reserved lower] cycle=5 pc=0x10 instruction=0x82000000\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
    // The log history is shared by the process and may hold lines from earlier tests, so only its
    // newest entry is compared.
    const std::vector<LogHistoryEntry> history = logHistory().snapshot();
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.back().text, line);
    EXPECT_TRUE(rig.unit.faulted());
}

TEST(Ps2VuReports, OverflowsReportTheirFaultNumberAndHalf) {
    // The fault number is printed as the unsigned 32-bit word, so -9 appears as fffffff7. The half
    // does not follow from odd or even: -9 and -10 are both lower, while -11 is upper.
    const std::pair<int32_t, const char*> cases[] = {
        {-1, "[VU1 reserved upper] cycle=0 pc=0x0 instruction=0xffffffff\n"},
        {-2, "[VU1 reserved lower] cycle=0 pc=0x0 instruction=0xfffffffe\n"},
        {-3, "[VU1 reserved upper] cycle=0 pc=0x0 instruction=0xfffffffd\n"},
        {-4, "[VU1 reserved lower] cycle=0 pc=0x0 instruction=0xfffffffc\n"},
        {-9, "[VU1 reserved lower] cycle=0 pc=0x0 instruction=0xfffffff7\n"},
        {-10, "[VU1 reserved lower] cycle=0 pc=0x0 instruction=0xfffffff6\n"},
        {-11, "[VU1 reserved upper] cycle=0 pc=0x0 instruction=0xfffffff5\n"},
    };
    for (const auto& [fault, line] : cases) {
        SCOPED_TRACE(fault);
        // A new unit per case keeps cycle and pc at zero and makes sure that the fault flag comes
        // from this report alone.
        Ps2VuUnit unit(1);
        testing::internal::CaptureStderr();
        unit.reportOverflow(fault);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
        EXPECT_TRUE(unit.faulted());
    }
}

TEST(Ps2VuTraces, AReservedPairIsTracedOncePerAddress) {
    VuRig rig;
    Ps2VuTrace trace(true, "");
    rig.unit.setTrace(trace);
    // Two plain pairs in front put the reserved one at 0x10, so the dump can show two pairs on
    // either side of it. Each pair is printed lower word first.
    rig.load({{}, {}, {nop(), 0x8200'0000}, endPair()});
    for (int pass = 0; pass < 2; ++pass) {
        testing::internal::CaptureStderr();
        rig.start();
        const std::string err = testing::internal::GetCapturedStderr();
        // The second pass runs the same address again and must print no dump. The search is for a
        // substring because the reserved-instruction report goes to stderr too.
        EXPECT_EQ(err.find("[ZOR7 VU] ") != std::string::npos, pass == 0);
        if (pass == 0) {
            EXPECT_THAT(err, HasSubstr("[ZOR7 VU] pc=0010 top=000 itop=000 branch=0000 words 8000033c 000002ff "
                                       "8000033c 000002ff 82000000 000002ff 8000033c 400002ff 8000033c 000002ff\n"));
        }
    }
}

TEST(Ps2VuTraces, AStoreThatMakesTheMarkerWordFourIsTraced) {
    VuRig rig;
    Ps2VuTrace trace(true, "");
    rig.unit.setTrace(trace);
    rig.setVfBits(1, 4, 5, 6, 7);
    rig.regs().vi[2] = 0x200;
    rig.load({{nop(), sq(kXyzw, 1, 2, 0)}, {nop(), sq(kXyzw, 1, 2, 0)}, endPair()});
    testing::internal::CaptureStderr();
    rig.start();
    // vi2 counts quadwords, so 0x200 becomes byte address 0x2000. pc is already the pair after the
    // store; previous=00000000 shows that the line belongs to the first store.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[ZOR7 VU STORE] pc=0008 addr=2000 top=000 vi12=0000 vi13=0000 "
              "value=00000004,00000005,00000006,00000007 previous=00000000\n");  // the second store changes nothing
}

TEST(Ps2VuTraces, AnAbortedKickWritesACaptureSetWithTheEntryStates) {
    testing_support::TempDir folder;
    PS2Memory memory;
    ASSERT_TRUE(memory.initialize());
    Ps2VuTrace trace(true, folder.path().string());
    Ps2VuUnit unit(1);
    unit.setTrace(trace);
    const Pair program[] = {{nop(), xgkick(1)}, endPair(), {}};
    // The program goes in at pair 8, which is byte 0x40, the start address passed below. The last,
    // default pair fills the slot after the end pair.
    vuasm::writeProgram(memory.vu1Micro, program, 8);
    const uint64_t tag[2] = {tagLow(4375, true), 0};
    std::memcpy(memory.vu1Data + 0x30 * 16, tag, 16);
    unit.registers().vi[1] = 0x30;
    const Ps2VuCall call{memory.vu1Micro, 0x4000, memory.vu1Data, 0x4000, nullptr, &memory};
    testing::internal::CaptureStderr();
    unit.startMicroProgram(call, 0x40, 128, 0, 1000);
    // The trace text is dropped here, but it has to be captured to keep it out of the test output.
    // Only the files are checked.
    testing::internal::GetCapturedStderr();

    // This overload of file_size throws when the file does not exist, so a missing capture fails
    // the test instead of reading as zero.
    const auto size = [&](const char* name) { return std::filesystem::file_size(folder / name); };
    EXPECT_EQ(size("zor7-xgkick-1-code.bin"), 0x4000u);
    EXPECT_EQ(size("zor7-xgkick-1-data.bin"), 0x4000u);
    EXPECT_EQ(size("zor7-xgkick-1-entry0-data.bin"), 0x4000u);
    ASSERT_EQ(size("zor7-xgkick-1-entry0-state.bin"), 664u);
    // The unit was started once, so there is one entry state, numbered 0.
    EXPECT_FALSE(std::filesystem::exists(folder / "zor7-xgkick-1-entry1-state.bin"));
    std::ifstream in(folder / "zor7-xgkick-1-entry0-state.bin", std::ios::binary);
    std::vector<char> state(664);
    in.read(state.data(), 664);
    uint32_t tpc, top, vi1;
    // These offsets and the 664-byte size are the layout of the state file, so moving a field
    // breaks readers of saved captures. The start address, TOP and vi1 hold the values given
    // before the run.
    std::memcpy(&tpc, &state[0x260], 4);
    std::memcpy(&top, &state[0x280], 4);
    std::memcpy(&vi1, &state[0x204], 4);
    EXPECT_EQ(tpc, 0x40u);
    EXPECT_EQ(top, 128u);
    EXPECT_EQ(vi1, 0x30u);
}

}  // namespace
