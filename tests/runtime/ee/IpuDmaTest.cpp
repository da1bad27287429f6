// The scratchpad and IPU DMA channels: normal transfers both ways, the MFIFO ring writer, the to-scratchpad
// chain, the IPU's input pull and its output drain.
#include <gmock/gmock.h>

#include "tests/runtime/ee/DmaTestSupport.h"

namespace {

using namespace dma_test;
using testing::ElementsAre;

constexpr uint32_t kFromSpr = 0x1000'D000, kToSpr = 0x1000'D400, kFromIpu = 0x1000'B000, kToIpu = 0x1000'B400;
constexpr uint32_t kMadr = 0x10, kQwc = 0x20, kTadr = 0x30, kAsr0 = 0x40, kSadr = 0x80;

class ScratchpadDma : public DmaFixture {
protected:
    std::vector<uint8_t> scratchpadBytes(uint32_t offset, uint32_t size) const {
        return {memory.scratchpad + offset, memory.scratchpad + offset + size};
    }
    void transfer(uint32_t chcr, uint32_t madr, uint32_t qwc, uint32_t sadr) {
        store(chcr + kMadr, madr);
        store(chcr + kQwc, qwc);
        store(chcr + kSadr, sadr);
        store(chcr, kStart);
    }
};

TEST_F(ScratchpadDma, FromScratchpadWrapsAtTheScratchpadEndAndMarksCode) {
    for (uint32_t q = 0; q < 4; ++q) std::memset(memory.scratchpad + 16 * q, 0xB0 + q, 16);
    std::memset(memory.scratchpad + 0x3FF0, 0xA0, 16);
    memory.setRuntimeLog([](std::string_view) {});
    memory.registerCodeRegion(0x1000, 0x2000);
    transfer(kFromSpr, 0x1000, 4, 0x3FF0);

    EXPECT_EQ(rdramBytes(0x1000, 16), scratchpadBytes(0x3FF0, 16));
    EXPECT_EQ(rdramBytes(0x1010, 48), scratchpadBytes(0, 48));
    EXPECT_EQ(reg(kFromSpr + kSadr), 0x30u);
    EXPECT_EQ(reg(kFromSpr + kMadr), 0x1040u);
    EXPECT_EQ(reg(kFromSpr + kQwc), 0u);
    EXPECT_EQ(reg(kFromSpr) & kStart, 0u);
    EXPECT_THAT(memory.takePendingDmaInterrupts(), ElementsAre(8u));
    const auto& modified = memory.codeRegions[0].modified;
    EXPECT_EQ(std::count(modified.begin(), modified.end(), true), 16);
    EXPECT_TRUE(modified[15] && !modified[16]);
}

TEST_F(ScratchpadDma, ToScratchpadAndRangesThatDoNotFit) {
    fillQwords(0x3000, 2, 0x61);
    transfer(kToSpr, 0x8000'3000, 2, 0x100);  // a KSEG0 MADR loses bit 31 and names RDRAM
    EXPECT_EQ(scratchpadBytes(0x100, 32), rdramBytes(0x3000, 32));
    EXPECT_EQ(reg(kToSpr + kSadr), 0x120u);
    EXPECT_THAT(memory.takePendingDmaInterrupts(), ElementsAre(9u));

    // A range past the end of RDRAM, or a MADR in the scratchpad window, moves nothing and finishes nothing.
    std::memset(memory.rdram + 0x1FF'FFF0, 0x77, 16);
    transfer(kToSpr, 0x1FF'FFF0, 2, 0x200);
    transfer(kFromSpr, 0x7000'0000, 1, 0x200);
    EXPECT_EQ(scratchpadBytes(0x200, 16), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(memory.rdram[0], 0);
    EXPECT_TRUE(memory.takePendingDmaInterrupts().empty());
    EXPECT_EQ(reg(kToSpr + kQwc), 2u);
}

TEST_F(ScratchpadDma, ToScratchpadChainFollowsItsTags) {
    putTag(0x2000, tag(kNext, 1, 0x3000));
    fillQwords(0x2010, 1, 0x31);
    putTag(0x3000, tag(kEnd, 0));
    store(kToSpr + kTadr, 0x2000);
    store(kToSpr + kSadr, 0x200);
    store(kToSpr, kStart | kChain);
    EXPECT_EQ(scratchpadBytes(0x200, 16), rdramBytes(0x2010, 16));
    EXPECT_EQ(reg(kToSpr + kTadr), 0x3000u);
    EXPECT_EQ(reg(kToSpr + kSadr), 0x210u);
    EXPECT_EQ(reg(kToSpr + kMadr), 0x3010u);
    EXPECT_EQ(reg(kToSpr) & kStart, 0u);
    EXPECT_THAT(memory.takePendingDmaInterrupts(), ElementsAre(9u));

    // call pushes the address after its data, ret pops it; refe takes SPR-form data from the scratchpad.
    putTag(0x4000, tag(kCall, 1, 0x5000));
    fillQwords(0x4010, 1, 0x41);
    putTag(0x5000, tag(kRet, 1));
    fillQwords(0x5010, 1, 0x51);
    putTag(0x4020, tag(kRefe, 1, 0x8000'0200));
    store(kToSpr + kTadr, 0x4000);
    store(kToSpr + kSadr, 0x300);
    store(kToSpr, kStart | kChain);
    EXPECT_EQ(scratchpadBytes(0x300, 16), rdramBytes(0x4010, 16));
    EXPECT_EQ(scratchpadBytes(0x310, 16), rdramBytes(0x5010, 16));
    EXPECT_EQ(scratchpadBytes(0x320, 16), rdramBytes(0x2010, 16));  // the first chain's quadword, copied on
    EXPECT_EQ(reg(kToSpr + kAsr0), 0x4020u);
    EXPECT_EQ(reg(kToSpr + kTadr), 0x4030u);
    EXPECT_EQ((reg(kToSpr) >> 4) & 3, 0u);

    // A tag outside memory stops the chain there.
    memory.takePendingDmaInterrupts();
    store(kToSpr + kTadr, 0x300'0000);
    store(kToSpr, kStart | kChain);
    EXPECT_EQ(reg(kToSpr + kTadr), 0x300'0000u);
    EXPECT_THAT(memory.takePendingDmaInterrupts(), ElementsAre(9u));
}

// ---- The from-scratchpad channel as the MFIFO writer ----

class MfifoWriter : public ScratchpadDma {
protected:
    static constexpr uint32_t kBase = 0x10'0000;
    void SetUp() override {
        ScratchpadDma::SetUp();
        store(kDCtrl, 0x1 | 2 << 2);  // DMAE, VIF1 drains the MFIFO
        store(0x1000'E050, kBase);
        store(0x1000'E040, 0xFF0);  // a 4 KiB ring
        store(kFromSpr + kMadr, kBase + 0x40);
    }
    void putScratchpadQword(uint32_t offset, uint64_t low, uint64_t high = 0) {
        std::memcpy(memory.scratchpad + offset, &low, 8);
        std::memcpy(memory.scratchpad + offset + 8, &high, 8);
    }
};

TEST_F(MfifoWriter, NewDataRestartsAStalledVif1) {
    store(kVif1Chcr + kTadr, kBase + 0x40);
    store(kVif1Chcr, kStart | kChain);
    ASSERT_EQ(memory.stalledChannel, kVif1Chcr);

    putScratchpadQword(0, tag(kEnd, 1));
    putScratchpadQword(16, 0, uint64_t{vifCode(0x07, 0, 0x77)} << 32);
    transfer(kFromSpr, kBase + 0x40, 2, 0);
    EXPECT_EQ(memory.vif1.mark, 0x77u);
    EXPECT_EQ(reg(kFromSpr + kMadr), kBase + 0x60);
    EXPECT_EQ(memory.stalledChannel, 0u);
    EXPECT_THAT(memory.takePendingDmaInterrupts(), ElementsAre(8u, 1u));

    // The ring wraps the writer: a transfer across its end continues at its base.
    putScratchpadQword(0x40, 1, 1);
    putScratchpadQword(0x50, 2, 2);
    transfer(kFromSpr, kBase + 0xFF0, 2, 0x40);
    EXPECT_EQ(rdramBytes(kBase + 0xFF0, 16), scratchpadBytes(0x40, 16));
    EXPECT_EQ(rdramBytes(kBase, 16), scratchpadBytes(0x50, 16));
    EXPECT_EQ(reg(kFromSpr + kMadr), kBase + 0x10);
}

TEST_F(MfifoWriter, EndMarkerAloneEndsADamagedFrame) {
    memory.zor7Play = true;
    memory.mfifoDamaged = 1;
    memory.stalledChannel = kVif1Chcr;
    memory.registerFile[kVif1Chcr] = kStart | kChain;
    const uint64_t marker = 0x7000'0000;

    // Inside a longer transfer the marker only moves VIF1's TADR to the writer.
    putScratchpadQword(0, tag(kCnt, 0));
    putScratchpadQword(16, marker);
    transfer(kFromSpr, kBase + 0x40, 2, 0);
    EXPECT_EQ(memory.mfifoDamaged, 1);
    EXPECT_EQ(reg(kVif1Chcr + kTadr), kBase + 0x60);
    EXPECT_THAT(memory.takePendingDmaInterrupts(), ElementsAre(8u));

    transfer(kFromSpr, kBase + 0x60, 1, 16);
    EXPECT_EQ(memory.mfifoDamaged, 0);
    EXPECT_EQ(memory.stalledChannel, 0u);
    EXPECT_EQ(reg(kVif1Chcr + kTadr), kBase + 0x70);
    EXPECT_EQ(reg(kVif1Chcr) & kStart, 0u);
    EXPECT_EQ(reg(kDStat) & 0x2, 0x2u);
    EXPECT_THAT(memory.takePendingDmaInterrupts(), ElementsAre(8u, 1u));
}

// ---- The IPU channels ----

class IpuDma : public DmaFixture {};

TEST_F(IpuDma, StoppedInputChannelDeliversNothing) {
    store(kToIpu + kMadr, 0x1000);
    store(kToIpu + kQwc, 4);
    uint8_t buffer[64];
    EXPECT_EQ(memory.feedIpuInput(buffer, 4), 0u);
    EXPECT_EQ(reg(kToIpu + kQwc), 4u);
    EXPECT_TRUE(memory.takePendingDmaInterrupts().empty());
}

TEST_F(IpuDma, InputChainDeliversItsDataAndFinishesWhenItRunsOut) {
    putTag(0x5000, tag(kCnt, 2));
    fillQwords(0x5010, 2, 0x10);
    putTag(0x5030, tag(kEnd, 1) | 0x0BCD'0000);
    fillQwords(0x5040, 1, 0x20);
    store(kToIpu + kTadr, 0x5000);
    store(kToIpu, kStart | kChain);  // the IPU takes what the chain has, up to its input buffer

    std::vector<uint8_t> expected = rdramBytes(0x5010, 32);
    const auto last = rdramBytes(0x5040, 16);
    expected.insert(expected.end(), last.begin(), last.end());
    EXPECT_EQ(memory.ipu.input, expected);
    EXPECT_EQ(reg(kToIpu) & kStart, 0u);
    EXPECT_EQ(reg(kToIpu) >> 16, 0x7BCDu);  // the last tag's upper half
    EXPECT_EQ(memory.ipuToChainEnded, 1);
    EXPECT_EQ(reg(kDStat) & 0x10, 0x10u);
    EXPECT_THAT(memory.takePendingDmaInterrupts(), ElementsAre(4u));
}

TEST_F(IpuDma, WaitingCommandResumesWhenTheInputChannelStarts) {
    memory.write32(0x1000'2000, 0x4000'0000);  // fixed-length decode: waits for 32 bits
    ASSERT_TRUE(memory.ipu.pending);
    putQword(0x6000, 0x7856'3412, 0);
    store(kToIpu + kMadr, 0x6000);
    store(kToIpu + kQwc, 1);
    store(kToIpu, kStart);
    EXPECT_FALSE(memory.ipu.pending);
    EXPECT_EQ(memory.read32(0x1000'2000), 0x1234'5678u);
    EXPECT_THAT(memory.takePendingDmaInterrupts(), ElementsAre(4u));
}

TEST_F(IpuDma, OutputDrainsOnlyVisibleQuadwordsToAWritableDestination) {
    for (uint8_t i = 0; i < 32; ++i) memory.ipu.output.push_back(i);
    memory.ipu.visibleOutput = 16;
    store(kDCtrl, 1 | 3 << 4);  // DMAE, stall source: from IPU
    store(kFromIpu + kMadr, 0x6000);
    store(kFromIpu + kQwc, 2);
    store(kFromIpu, kStart);
    EXPECT_EQ(memory.read32(kDStat) & 0x8, 0u);  // a D_STAT read drains first
    std::vector<uint8_t> first(16);
    for (uint8_t i = 0; i < 16; ++i) first[i] = i;
    EXPECT_EQ(rdramBytes(0x6000, 16), first);
    EXPECT_EQ(reg(kFromIpu + kQwc), 1u);
    EXPECT_EQ(reg(kFromIpu) & kStart, kStart);
    EXPECT_EQ(reg(0x1000'E020), 0x6010u);
    EXPECT_TRUE(memory.takePendingDmaInterrupts().empty());

    memory.advanceTimers(64);  // the rest becomes visible and the timer step drains it
    EXPECT_EQ(reg(kFromIpu + kQwc), 0u);
    EXPECT_EQ(reg(kFromIpu) & kStart, 0u);
    EXPECT_THAT(memory.takePendingDmaInterrupts(), ElementsAre(3u));

    // Outside memory nothing leaves the IPU: the output stays queued and the channel waits.
    memory.ipu.output.assign(16, 0x5A);
    memory.ipu.visibleOutput = 16;
    store(kFromIpu + kMadr, 0x300'0000);
    store(kFromIpu + kQwc, 1);
    store(kFromIpu, kStart);
    memory.drainIpuOutput();
    EXPECT_EQ(memory.ipu.output.size(), 16u);
    EXPECT_EQ(reg(kFromIpu + kQwc), 1u);
    EXPECT_EQ(reg(kFromIpu) & kStart, kStart);

    // An SPR-form destination lands in the scratchpad.
    store(kFromIpu + kMadr, 0x8000'0100);
    memory.drainIpuOutput();
    EXPECT_EQ(memory.scratchpad[0x100], 0x5A);
    EXPECT_TRUE(memory.ipu.output.empty());
}

}  // namespace
