// A guest's DMA start end to end: the 32-bit guest store of a CHCR walks the chain, the packet reaches the GS front
// end through the GIF packet queue, and the channel's completion queues the guest's DMAC handler.
#include <gtest/gtest.h>

#include "runtime/kernel/KernelCalls.h"
#include "tests/runtime/kernel/SifTestSupport.h"
#include "tests/runtime/kernel/EeSchedulerAccess.h"

namespace {

constexpr uint32_t kHandler = 0x0030'0000;

class DmaInterrupt : public SifRuntimeFixture {};

TEST_F(DmaInterrupt, GifCompletionRunsTheGuestsDmacHandler) {
    ASSERT_TRUE(runtime->syncCoreSubsystems());
    setGuestFunction(kHandler, [](uint8_t*, R5900Context*, PS2Runtime*) {});
    EXPECT_GE(call(ps2_syscalls::AddDmacHandler, 2, kHandler, 0, 0x77), 1);
    call(ps2_syscalls::EnableDmac, 2);

    // cnt(QWC 2) -> end(QWC 1); the data is a GIFtag with one A+D write of FINISH, then an empty GIFtag.
    const uint32_t tags[] = {0x1000'0002, 0, 0,           0, 0x8001, 0x1000'0000, 0xE,    0, 0, 0,
                             0x61,        0, 0x7000'0001, 0, 0,      0,           0x8000, 0, 0, 0};
    std::memcpy(rdram + 0x2000, tags, sizeof tags);
    runtime->guestWrite32(rdram, &ctx, 0x1000'A030, 0x2000);
    runtime->guestWrite32(rdram, &ctx, 0x1000'A000, 0x105);

    EXPECT_EQ(runtime->memory().gsPrivileged[PS2Memory::kGsCsr] & 2, 2u);  // FINISH reached the GS front end
    EXPECT_EQ(runtime->memory().read32(0x1000'A000) & 0x100, 0u);
    EXPECT_EQ(runtime->memory().read32(0x1000'E010) & 0x4, 0x4u);
    const auto& queued = inside(*runtime->scheduler()).pendingInvocations;
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued.front().kind, EeInvocationFrame::Kind::Interrupt);
    EXPECT_EQ(queued.front().context.pc, kHandler);
    EXPECT_EQ(queued.front().context.gpr[4].s64[0], 2);
    EXPECT_EQ(queued.front().context.gpr[5].u32[0], 0x77u);
    EXPECT_TRUE(runtime->memory().takePendingDmaInterrupts().empty());  // delivered with the store
}

}  // namespace
