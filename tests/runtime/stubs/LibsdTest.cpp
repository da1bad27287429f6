// libsd's remote calls: block transfers, the looping transfer's position reports, and the stack arguments.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "tests/runtime/stubs/StubTestSupport.h"

namespace {

using namespace ps2_stubs;

// The low word of a loop report is an address that moves 0x400 per query. Bit 24 marks a position
// in the buffer's second half.
constexpr uint32_t kBlock = 0x80D0, kLoop = 0x80E0, kBlockStatus = 0x80F0, kLoopStatus = 0x8100;
constexpr uint32_t kSecondHalf = 0x100'0000;

class Libsd : public GuestMachine {
protected:
    Libsd() {
        call(sceSdRemoteInit, {});
        EXPECT_EQ(v0s(), 0);
    }
    // Checks v0 on every call as well as returning it: the upper half must be zero and the low 64
    // bits must be the sign-extended 32-bit answer, so -1 has to fill all 64 bits.
    int32_t remote(uint32_t command, uint32_t channel, uint32_t mode = 0, uint32_t address = 0, uint32_t size = 0,
                   uint32_t start = 0) {
        call(sceSdRemote, {0, command, channel, mode, address, size, start});
        EXPECT_EQ(v0High(), 0u);
        EXPECT_EQ(v0(), static_cast<uint64_t>(static_cast<int64_t>(v0s()))) << "sign-extended";
        return v0s();
    }
    // Each query moves the channel on by one step, so asking for count reports also changes what
    // the next query answers.
    std::vector<int32_t> statusReports(uint32_t channel, int count) {
        std::vector<int32_t> reports;
        for (int i = 0; i < count; ++i) reports.push_back(remote(kLoopStatus, channel));
        return reports;
    }
};

TEST_F(Libsd, AResetLeavesBothChannelsIdle) {
    for (const uint32_t channel : {0u, 1u}) {
        EXPECT_EQ(remote(kBlockStatus, channel), 1);
        EXPECT_EQ(remote(kLoopStatus, channel), 0);
    }
    EXPECT_EQ(remote(0x1234, 0), 0) << "other commands answer 0";
}

TEST_F(Libsd, ALoopingTransferReportsItsPositionByHalves) {
    EXPECT_EQ(remote(kLoop, 0, 0x10, 0x1000, 0x4000), 0);
    // Eight steps of 0x400 from 0x1000 reach 0x3000, which is 0x2000 into a 0x4000 buffer. That is
    // exactly half, so the eighth report is the first to carry bit 24.
    EXPECT_EQ(statusReports(0, 8), (std::vector<int32_t>{0x1400, 0x1800, 0x1C00, 0x2000, 0x2400, 0x2800, 0x2C00,
                                                         int32_t(0x3000 | kSecondHalf)}));
    const std::vector<int32_t> rest = statusReports(0, 8);
    EXPECT_EQ(rest.back(), 0x1000) << "the sixteenth report is back at the start";
    const int32_t last = remote(kLoopStatus, 0);
    EXPECT_EQ(remote(kLoop, 0, 2), last) << "a stop answers the last report";
    EXPECT_EQ(remote(kLoopStatus, 0), 0) << "and clears the channel";

    EXPECT_EQ(remote(kLoop, 1, 0x00, 0x1000, 0x4000), 0);
    for (const int32_t report : statusReports(1, 16)) EXPECT_EQ(report & kSecondHalf, 0) << "without mode bit 4";
}

TEST_F(Libsd, TheStartAddressPlacesThePositionInsideTheBuffer) {
    EXPECT_EQ(remote(kLoop, 0, 0x10, 0x1000, 0x4000, 0x3000), 0);
    EXPECT_EQ(remote(kLoopStatus, 0), int32_t(0x3400 | kSecondHalf)) << "position 0x2000, then one step";
    EXPECT_EQ(remote(kLoop, 0, 0x10, 0x1000, 0x4000, 0x9000), 0);
    EXPECT_EQ(remote(kLoopStatus, 0), 0x1400) << "outside the buffer: position 0";
    EXPECT_EQ(remote(kLoop, 0, 0x10, 0x1000, 0, 0), -1) << "no size";
    // The refused start neither stops nor rewinds the transfer started before it, so the next
    // report is one step after 0x1400.
    EXPECT_EQ(remote(kLoopStatus, 0), 0x1800) << "the channel is as it was";
    EXPECT_EQ(remote(kLoop, 3, 0x10, 0x2000, 0x800), 0) << "channel 3 is channel 1";
    EXPECT_EQ(remote(kLoopStatus, 1), int32_t(0x2400 | kSecondHalf)) << "0x400 is half of 0x800";
    // Channel 0 goes on from 0x1800, untouched by the start and the query on channel 1.
    EXPECT_EQ(remote(kLoopStatus, 0), 0x1C00);
}

TEST_F(Libsd, BlockTransfersFinishAtOnce) {
    EXPECT_EQ(remote(kBlock, 0, 0x8, 0x5000, 0x100, 0x7000), 0) << "mode bit 3: 0";
    EXPECT_EQ(remote(kBlock, 0, 0x0, 0x5000, 0x100, 0x7000), 0x7000) << "else the start address";
    EXPECT_EQ(remote(kBlockStatus, 0), 1);
}

TEST_F(Libsd, ZeroArgumentsComeFromTheStack) {
    // Stack words at sp + 16, 20 and 24 stand in for address, size and start when those arguments
    // are zero.
    const uint32_t sp = ctx.gpr[kGprSp].u32[0];
    putWord(sp + 16, 0x1000);
    putWord(sp + 20, 0x4000);
    putWord(sp + 24, 0x6000);
    EXPECT_EQ(remote(kBlock, 0), 0x6000);
    EXPECT_EQ(remote(kLoop, 0, 0x10), 0) << "address and size from the stack";
    EXPECT_EQ(remote(kLoopStatus, 0), 0x1400) << "start 0x6000 lies outside: position 0, then one step";
    // Start 0x2000 lies 0x1000 into the buffer at 0x1000, so one step reports 0x2400.
    putWord(sp + 24, 0x2000);
    EXPECT_EQ(remote(kLoop, 0, 0x10), 0);
    EXPECT_EQ(remote(kLoopStatus, 0), 0x2400);
}

TEST_F(Libsd, TheRuntimesResetTakesTheStateBackToIdle) {
    EXPECT_EQ(remote(kLoop, 0, 0x10, 0x1000, 0x4000), 0);
    {
        // The caller holds the state mutex around the reset; the inner scope releases it before
        // the next remote call.
        std::lock_guard lock(sdRemoteStateMutex());
        resetSdRemoteState();
    }
    EXPECT_EQ(remote(kLoopStatus, 0), 0);
}

}  // namespace
