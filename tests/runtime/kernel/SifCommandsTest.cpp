/*
 * Tests the SIF register, command, DMA and IOP heap calls by setting up arguments in registers and
 * on the guest stack, then looking at return values, IOP RAM and the scheduler's queue. Commands
 * and DMA interrupts end up as pending invocation frames, which the tests inspect in place without
 * running the scheduler. The transfer tests pair accepted ranges with ones that just cross a
 * limit, and check that a refused call leaves no trace. The fixture resets the SIF registers
 * before each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "runtime/iop/IopSystem.h"
#include "runtime/kernel/KernelCalls.h"
#include "tests/runtime/kernel/EeSchedulerAccess.h"
#include "tests/runtime/kernel/SifTestSupport.h"

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

constexpr uint32_t kHandler = 0x0020'0000;
constexpr uint32_t kExtra = 0x3000;
constexpr uint32_t kDescriptors = 0x4000;
constexpr uint32_t kRecord = 0x5000;

// Its presence is what counts: a command is dispatched only when the handler's address has guest
// code. A pc of 0 ends the guest function.
void commandHandler(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    ctx->pc = 0;
}

class SifCommands : public SifRuntimeFixture {
protected:
    void SetUp() override {
        SifRuntimeFixture::SetUp();
        // The reset takes no runtime argument, so a new runtime alone is not relied on to restore
        // the values that the register test expects.
        ps2_stubs::resetSifRegisters();
    }

    const uint8_t* iopRam() { return runtime->iopSystem()->bus().ram(); }

    // A descriptor is 16 bytes: source, destination, size and a zero word. Index 2 therefore lies
    // at 0x4020.
    void descriptor(int index, uint32_t source, uint32_t destination, int32_t size) {
        const uint32_t at = kDescriptors + 16 * index;
        setWord(at, source);
        setWord(at + 4, destination);
        setWord(at + 8, static_cast<uint32_t>(size));
        setWord(at + 12, 0);
    }
};

// The setters return the previous value, so the first write to register 4 reveals its reset value
// of 0x20000. sceSifGetDataTable returns what sceSifSetCmdBuffer stored. sceSifInitCmd keeps the
// state, while sceSifExitCmd puts register 4 back to 0x20000 and the table to 0.
TEST_F(SifCommands, RegistersStartFromTheirResetValues) {
    EXPECT_EQ(call(ps2_stubs::sceSifSetReg, 4, 7), 0x20000);
    EXPECT_EQ(call(ps2_stubs::sceSifGetReg, 4), 7);
    EXPECT_EQ(call(ps2_stubs::sceSifGetReg, 3), 0);
    EXPECT_EQ(call(ps2_stubs::sceSifSetReg, 0x8000'0000, 9), 0);
    EXPECT_EQ(call(ps2_stubs::sceSifSetSreg, 2, 5), 0);
    EXPECT_EQ(call(ps2_stubs::sceSifSetSreg, 2, 6), 5);
    EXPECT_EQ(call(ps2_stubs::sceSifGetSreg, 2), 6);
    EXPECT_EQ(call(ps2_stubs::sceSifSetCmdBuffer, 0x1234), 0);
    EXPECT_EQ(call(ps2_stubs::sceSifGetDataTable), 0x1234);
    EXPECT_EQ(call(ps2_stubs::sceSifSetCmdBuffer, 0x5678), 0x1234);
    EXPECT_EQ(call(ps2_stubs::sceSifSetSysCmdBuffer, 0x9000), 0);
    EXPECT_EQ(call(ps2_stubs::sceSifInitCmd), 0);  // changes nothing
    EXPECT_EQ(call(ps2_stubs::sceSifGetReg, 4), 7);
    EXPECT_EQ(call(ps2_stubs::sceSifExitCmd), 0);
    EXPECT_EQ(call(ps2_stubs::sceSifGetReg, 4), 0x20000);
    EXPECT_EQ(call(ps2_stubs::sceSifGetDataTable), 0);
}

TEST_F(SifCommands, DispatchQueuesTheHandlerWithAFreshAlignedCopy) {
    uint8_t packet[113];
    // Distinct byte values make the later comparison of the copy meaningful; a zeroed packet would
    // match fresh memory too.
    for (size_t i = 0; i < sizeof packet; ++i) packet[i] = static_cast<uint8_t>(i + 1);
    call(ps2_stubs::sceSifAddCmdHandler, 0x8000'0010, kHandler, 0xFFFF'FFFE);
    EeScheduler& scheduler = *runtime->scheduler();

    EXPECT_FALSE(ps2_stubs::dispatchSifCommand(*runtime, 0x8000'0010, packet, 15));
    EXPECT_FALSE(ps2_stubs::dispatchSifCommand(*runtime, 0x8000'0010, packet, 113));
    // A handler without recompiled code takes no memory.
    const uint32_t probe = runtime->guestMalloc(16, 16);
    // Freeing the probe at once makes its address the next one to be handed out. A refused
    // dispatch that kept its block would push the later packet copy to another address.
    runtime->guestFree(probe);
    EXPECT_FALSE(ps2_stubs::dispatchSifCommand(*runtime, 0x8000'0010, packet, 16));
    EXPECT_TRUE(inside(scheduler).pendingInvocations.empty());

    setGuestFunction(kHandler, commandHandler);
    EXPECT_FALSE(ps2_stubs::dispatchSifCommand(*runtime, 0x8000'0011, packet, 16));  // no handler
    ASSERT_TRUE(ps2_stubs::dispatchSifCommand(*runtime, 0x8000'0010, packet, 16));
    ASSERT_EQ(inside(scheduler).pendingInvocations.size(), 1u);
    // This is a reference into the queue itself, so nothing may be queued or removed until the
    // continuation below has used it.
    EeInvocationFrame& frame = inside(scheduler).pendingInvocations.front();
    EXPECT_EQ(frame.kind, EeInvocationFrame::Kind::SifCommand);
    EXPECT_EQ(frame.tag, 0x8000'0010u);
    EXPECT_EQ(frame.context.pc, kHandler);
    const uint32_t block = frame.context.gpr[4].u32[0];
    EXPECT_EQ(block, probe);  // the first free block: nothing leaked before
    EXPECT_EQ(block % 16, 0u);
    // The handler argument 0xFFFF'FFFE arrives sign-extended to 64 bits, hence -2.
    EXPECT_EQ(frame.context.gpr[5].s64[0], -2);
    EXPECT_EQ(frame.context.gpr[31].u64[0], 0u);
    EXPECT_EQ(std::memcmp(rdram + block, packet, 16), 0);

    // The handler returns: the block is free again.
    R5900Context resumed;
    // Called by hand in place of the scheduler. This is the step that frees the packet copy, so a
    // frame that is dropped without it would keep its guest memory.
    frame.continuation(frame.context, resumed);
    EXPECT_EQ(runtime->guestMalloc(16, 16), block);

    call(ps2_stubs::sceSifRemoveCmdHandler, 0x8000'0010);
    EXPECT_FALSE(ps2_stubs::dispatchSifCommand(*runtime, 0x8000'0010, packet, 16));
}

// Stack words 16 and 20 carry the IOP destination and the size. The text is 11 characters plus its
// terminator, so 12 bytes end at 0x1'000B. From 0x001F'FFF8 the same 12 bytes would reach
// 0x0020'0004, past the 2 MiB of IOP RAM, but with size 0 that destination is accepted.
TEST_F(SifCommands, SendCmdMovesTheExtraDataIntoIopRam) {
    putText(kExtra, "extra data!");
    setStackWord(16, 0x8001'0000);  // IOP destination through KSEG0
    setStackWord(20, 12);
    EXPECT_EQ(call(ps2_stubs::sceSifSendCmd, 1, 0x2000, 16, kExtra), 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(iopRam() + 0x1'0000), "extra data!");
    EXPECT_TRUE(runtime->iopSystem()->bus().isWritten(0x1'0000 + 11, 1));

    setStackWord(16, 0x0020'0000);
    EXPECT_EQ(call(ps2_stubs::sceSifSendCmd, 1, 0x2000, 16, kExtra), 0);
    setStackWord(16, 0x001F'FFF8);  // the data would run past the end of IOP RAM
    EXPECT_EQ(call(ps2_stubs::sceSifSendCmd, 1, 0x2000, 16, kExtra), 0);
    setStackWord(20, 0);
    EXPECT_EQ(call(ps2_stubs::sceSifSendCmd, 1, 0x2000, 16, kExtra), 1);

    // The kernel-table form writes IOP RAM too, never EE memory at the IOP address.
    putText(kExtra, "kernel copy");
    setStackWord(16, 0x2'0000);
    setStackWord(20, 12);
    // The marker fills EE memory at the same numeric address, so a copy to the wrong side would
    // overwrite it.
    std::memset(rdram + 0x2'0000, 0xEE, 16);
    EXPECT_EQ(call(ps2_syscalls::sceSifSendCmd, 2, 0x2000, 16, kExtra), 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(iopRam() + 0x2'0000), "kernel copy");
    EXPECT_EQ(rdram[0x2'0000], 0xEE);
}

// The first descriptor is valid in each refused pair, so any data at 0x3'0000 would mean that
// moving began before checking was done. The bad second entries cover an IOP range ending at
// 0x0020'0010, a size one byte over 32 MiB and an EE source that cannot be mapped.
TEST_F(SifCommands, SetDmaChecksEveryDescriptorBeforeMovingAny) {
    ScriptedIopService& service = addIopService({0x1234});
    putText(0x6000, "first block.");
    putText(0x7000, "second");
    EXPECT_EQ(call(ps2_stubs::sceSifSetDma, kDescriptors, 33), 0);
    EXPECT_EQ(call(ps2_stubs::sceSifSetDma, 0, 1), 0);

    descriptor(0, 0x6000, 0x3'0000, 13);
    descriptor(1, 0x7000, 0x001F'FFF0, 0x20);  // past the end of IOP RAM
    EXPECT_EQ(call(ps2_stubs::sceSifSetDma, kDescriptors, 2), 0);
    EXPECT_EQ(iopRam()[0x3'0000], 0);  // nothing moved
    descriptor(1, 0x7000, 0x3'1000, 0x200'0001);
    EXPECT_EQ(call(ps2_stubs::sceSifSetDma, kDescriptors, 2), 0);
    descriptor(1, 0x4000'0000, 0x3'1000, 0x20);  // not a mappable window
    EXPECT_EQ(call(ps2_stubs::sceSifSetDma, kDescriptors, 2), 0);
    EXPECT_TRUE(service.notices.empty());

    descriptor(1, 0x7000, 0xA003'1000, 7);
    descriptor(2, 0x7000, 0x3'2000, 0);  // skipped
    const int32_t id = call(ps2_stubs::sceSifSetDma, kDescriptors, 3);
    EXPECT_GE(id, 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(iopRam() + 0x3'0000), "first block.");
    EXPECT_STREQ(reinterpret_cast<const char*>(iopRam() + 0x3'1000), "second");
    // Each block that moves yields two notices, phase 0 and then phase 1, and the empty descriptor
    // yields none. A notice carries the destination as the descriptor gave it, 0xA003'1000,
    // although the data lands at offset 0x3'1000.
    ASSERT_EQ(service.notices.size(), 4u);
    EXPECT_EQ(service.notices[0].phase, 0u);
    EXPECT_EQ(service.notices[1].phase, 1u);
    EXPECT_EQ(service.notices[2].destination, 0xA003'1000u);
    EXPECT_EQ(service.notices[3].size, 7u);

    // A DMAC handler for the SIF cause runs after every accepted call, also when nothing moved.
    setGuestFunction(kHandler, commandHandler);
    EeInterruptHandler dmac;
    dmac.id = 1;
    dmac.cause = 5;
    dmac.handler = kHandler;
    // The handler goes straight into the scheduler's table. Its frame later receives the cause, 5,
    // in a0.
    inside(*runtime->scheduler()).interruptHandlers[1][1] = dmac;
    descriptor(0, 0x6000, 0x3'0000, 0);
    EXPECT_EQ(call(ps2_stubs::sceSifSetDma, kDescriptors, 1), id + 1);  // ids count up; size 0 moves nothing
    ASSERT_EQ(inside(*runtime->scheduler()).pendingInvocations.size(), 1u);
    EXPECT_EQ(inside(*runtime->scheduler()).pendingInvocations.front().kind, EeInvocationFrame::Kind::Interrupt);
    EXPECT_EQ(inside(*runtime->scheduler()).pendingInvocations.front().context.gpr[4].s64[0], 5);
    EXPECT_EQ(call(ps2_stubs::sceSifSetDma, kDescriptors, 33), 0);
    EXPECT_EQ(inside(*runtime->scheduler()).pendingInvocations.size(), 1u);  // a refused call raises nothing
    EXPECT_EQ(call(ps2_stubs::sceSifDmaStat, id), -1);
}

// Sizes of zero and below return 0, while a range that does not fit on either side returns -1.
// After a copy, the record holds source, destination and size at offsets 16, 20 and 24, with the
// source kept in the form it was passed, 0x8004'0000.
TEST_F(SifCommands, GetOtherDataChecksBothRanges) {
    std::memcpy(runtime->iopSystem()->bus().ram() + 0x4'0000, "from the iop", 13);
    EXPECT_EQ(call(ps2_stubs::sceSifGetOtherData, kRecord, 0x4'0000, 0x8000, 0), 0);
    EXPECT_EQ(call(ps2_stubs::sceSifGetOtherData, kRecord, 0x4'0000, 0x8000, 0x8000'0000), 0);  // negative
    EXPECT_EQ(call(ps2_stubs::sceSifGetOtherData, kRecord, 0x001F'FFF0, 0x8000, 0x20), -1);
    EXPECT_EQ(call(ps2_stubs::sceSifGetOtherData, kRecord, 0x4'0000, 0x4000'0000, 13), -1);
    ASSERT_EQ(call(ps2_stubs::sceSifGetOtherData, kRecord, 0x8004'0000, 0x8000, 13), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(rdram + 0x8000), "from the iop");
    EXPECT_EQ(word(kRecord + 16), 0x8004'0000u);
    EXPECT_EQ(word(kRecord + 20), 0x8000u);
    EXPECT_EQ(word(kRecord + 24), 13u);

    CaptureStderr();
    // Forty refusals exceed the budget of 32 lines, so the cap has to show. Fewer lines are
    // accepted because earlier refusals in the process may have used part of it.
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(call(ps2_stubs::sceSifGetOtherData, kRecord, 0x4'0000, 0x8000, 0x200'0001), -1);
    const std::string err = GetCapturedStderr();
    const auto lines = std::count(err.begin(), err.end(), '\n');
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 32);  // the budget is per process
    EXPECT_THAT(err, HasSubstr("sceSifGetOtherData rejected oversized transfer size=0x2000001\n"));
}

// Blocks are aligned to 64 bytes and start no lower than 0x1'0000. The second free of the same
// block returns -1, which shows that the first one released it.
TEST_F(SifCommands, IopHeapCalls) {
    const int32_t block = call(ps2_stubs::sceSifAllocIopHeap, 100);
    EXPECT_GE(block, 0x1'0000);
    EXPECT_EQ(block % 64, 0);
    const int32_t other = call(ps2_stubs::sceSifAllocSysMemory, 0, 64, 0);
    EXPECT_GT(other, block);
    EXPECT_EQ(call(ps2_stubs::sceSifFreeIopHeap, block), 0);
    EXPECT_EQ(call(ps2_stubs::sceSifFreeIopHeap, block), -1);
    EXPECT_EQ(call(ps2_stubs::sceSifFreeSysMemory, other), 0);
    EXPECT_EQ(call(ps2_stubs::sceSifSetIopAddr, 1, 0x1234), 0x1234);
}

}  // namespace

namespace {

// Without threaded mode a post reaches the pending invocations directly. With it, the count stays
// at 1 until the drain raises it to 2, and a second drain finds an empty queue, so a command is
// not delivered twice.
TEST_F(SifCommands, PostedCommandsRunAtOnceOrAfterTheDrain) {
    setGuestFunction(kHandler, commandHandler);
    call(ps2_stubs::sceSifAddCmdHandler, 0x8000'0012, kHandler, 0);
    const uint8_t packet[16] = {1, 2, 3};
    EeScheduler& scheduler = *runtime->scheduler();
    PS2IopHostAdapter& adapter = *runtime->iopHostAdapter();
    EXPECT_TRUE(adapter.postSifCommand(0x8000'0012, packet, sizeof packet));
    EXPECT_EQ(inside(scheduler).pendingInvocations.size(), 1u);

    adapter.threaded = true;  // the IOP thread queues; the game thread drains
    EXPECT_TRUE(adapter.postSifCommand(0x8000'0012, packet, sizeof packet));
    EXPECT_FALSE(adapter.postSifCommand(0x8000'0012, packet, 8));  // not a command packet
    EXPECT_EQ(inside(scheduler).pendingInvocations.size(), 1u);
    runtime->drainSifCommands();
    EXPECT_EQ(inside(scheduler).pendingInvocations.size(), 2u);
    runtime->drainSifCommands();
    EXPECT_EQ(inside(scheduler).pendingInvocations.size(), 2u);
}

}  // namespace

namespace {

// Syscalls 121, 122 and 119 behave here as register set, register get and DMA set, with the result
// in v0. The negative number -122 works like 122, and register number 4 is still in a0 from the
// first call.
TEST_F(SifCommands, RegisterAndDmaSyscallsReachTheSameServices) {
    ctx.gpr[4].u64[0] = 4;
    ctx.gpr[5].u64[0] = 9;
    ASSERT_TRUE(ps2_syscalls::dispatchSyscall(121, rdram, &ctx, runtime.get()));
    EXPECT_EQ(ctx.gpr[2].s64[0], 0x20000);
    ASSERT_TRUE(ps2_syscalls::dispatchSyscall(-122, rdram, &ctx, runtime.get()));
    EXPECT_EQ(ctx.gpr[2].s64[0], 9);
    ctx.gpr[4].u64[0] = 0;  // no descriptors
    ASSERT_TRUE(ps2_syscalls::dispatchSyscall(119, rdram, &ctx, runtime.get()));
    EXPECT_EQ(ctx.gpr[2].s64[0], 0);
}

// The PCM tap: a fast exit right after a stream upload keeps the appended record.
TEST_F(SifCommands, PcmTapRecordsSurviveAnImmediateExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process reads the switch anew
    // One path for the parent and the re-run child (each has its own temporary folder).
    const std::string tap = testing::TempDir() + "corvane-sif-pcm-tap.bin";
    // Records are appended, so a file left over from an earlier run would break the size check
    // below.
    std::filesystem::remove(tap);
    EXPECT_EXIT(
        {
            ::setenv("ZOR7_TAP_STREAM_PCM", tap.c_str(), 1);
            putText(0x6000, "pcm!");
            descriptor(0, 0x6000, 0x3'0000, 4);
            ctx.gpr[31].u64[0] = 0x0016'ABD0;  // the game's stream-upload call site
            call(ps2_stubs::sceSifSetDma, kDescriptors, 1);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
    // The parent reads the file once the child is gone. _Exit skips destructors and stream
    // flushing, so the 20 bytes, a 16-byte header and 4 of data, must have reached the file during
    // the DMA call itself.
    std::ifstream in(tap, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    ASSERT_EQ(bytes.size(), 20u);
    uint32_t header[4];
    std::memcpy(header, bytes.data(), 16);
    EXPECT_EQ(header[1], 0x6000u);
    EXPECT_EQ(header[2], 0x3'0000u);
    EXPECT_EQ(header[3], 4u);
    EXPECT_EQ(bytes.substr(16), "pcm!");
    std::filesystem::remove(tap);
}

}  // namespace
