// DMA channel starts: source chains, normal transfers, completion, stall control, the MFIFO ring and the
// chain-buffer pool, seen through the GIF sink, the channel registers and D_STAT.
#include <fmt/format.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <tuple>

#include "common/Sanitizers.h"
#include "tests/runtime/ee/DmaTestSupport.h"

namespace {

using namespace dma_test;
using testing::ElementsAre;
using testing::HasSubstr;

// A CHCR write with STR set runs the transfer before the store returns, so each test sets up tags,
// data and the other channel registers first, writes CHCR last and checks results at once. packets
// gathers what the sink receives until a test clears it, and takePendingDmaInterrupts empties its
// list, so a test that starts several transfers has to reset both to see the effect of the latest
// one.
class DmaChannels : public DmaFixture {};

// The cnt tag's two quadwords lie at 0x1010 and 0x1020, so the walk finds the next tag right
// behind them at 0x1030. Both data ranges leave as one packet of 32 + 16 = 48 bytes, with the tags
// left out. GIF is channel 2, which is why the byte count sits at index 2, D_STAT shows bit 2
// (0x4) and the pending interrupt is 2.
TEST_F(DmaChannels, GifChainIsCollectedIntoOnePieceAndCompletes) {
    putTag(0x1000, tag(kCnt, 2));
    fillQwords(0x1010, 2, 0x10);
    putTag(0x1030, tag(kEnd, 1));
    fillQwords(0x1040, 1, 0x20);
    store(kGifChcr + 0x30, 0x1000);
    store(kGifChcr, kStart | kChain);

    ASSERT_EQ(packets.size(), 1u);
    std::vector<uint8_t> expected = rdramBytes(0x1010, 32);
    const auto last = rdramBytes(0x1040, 16);
    expected.insert(expected.end(), last.begin(), last.end());
    EXPECT_EQ(packets[0], expected);
    EXPECT_EQ(memory.lastChainBytes[2], 48u);
    EXPECT_EQ(memory.read32(kGifChcr) & kStart, 0u);
    EXPECT_EQ(memory.read32(kGifChcr + 0x30), 0x1030u);  // end leaves TADR at the end tag
    EXPECT_EQ(memory.read32(kDStat) & 0x3FF, 0x4u);
    EXPECT_THAT(memory.takePendingDmaInterrupts(), ElementsAre(2u));
    EXPECT_EQ(memory.dmaStartCount, 1u);
    EXPECT_EQ(memory.gifTransferCount, 1u);
}

// One source chain on the GIF channel: the tags to place, the data they should send, and the
// registers expected afterwards. Each chain starts at 0x1000, and each tags entry pairs an address
// with the lower 64 bits of its tag.
struct ChainCase {
    const char* what;
    std::vector<std::pair<uint32_t, uint64_t>> tags;
    // ASP lives in bits 4 and 5 of this value, so a case picks its starting tag stack depth here.
    uint32_t flags;  // CHCR bits besides STR and chain mode
    // Ranges collected, in order: {address, quadwords}; addresses from 0x70000000 are scratchpad offsets.
    std::vector<std::pair<uint32_t, uint32_t>> data;
    // Register values expected once the walk has ended; tadr shows which tag it stopped at or
    // moved past.
    uint32_t tadr;
    uint32_t asp;
    uint32_t asr0, asr1;
};

TEST_F(DmaChannels, TagIdsMoveTadrAndTheTagStackAsTheirKindSays) {
    constexpr uint32_t kAsp1 = 1 << 4, kAsp2 = 2 << 4;
    // ASR0 and ASR1 start as 0xA0 and 0xB0, so an entry that was not pushed still shows its
    // starting value. A call pushes the address behind its own data: at 0x1000 with one quadword
    // that is 0x1000 + 0x10 + 0x10 = 0x1020, where the matching ret goes on. With no data it is
    // 0x1010, and a second call at 0x2000 then puts 0x2010 into ASR1 and leaves ASP at 2.
    const ChainCase cases[] = {
        {"call with ASP 2 sends its data and jumps without pushing",
         {{0x1000, tag(kCall, 1, 0x2000)}, {0x2000, tag(kEnd, 0)}},
         kAsp2,
         {{0x1010, 1}},
         0x2000,
         2,
         0xA0,
         0xB0},
        {"call pushes into ASR0, ret pops it",
         {{0x1000, tag(kCall, 1, 0x2000)}, {0x2000, tag(kRet, 1)}, {0x1020, tag(kEnd, 0)}},
         0,
         {{0x1010, 1}, {0x2010, 1}},
         0x1020,
         0,
         0x1020,
         0xB0},
        {"a second call pushes into ASR1",
         {{0x1000, tag(kCall, 0, 0x2000)}, {0x2000, tag(kCall, 0, 0x3000)}, {0x3000, tag(kEnd, 1)}},
         0,
         {{0x3010, 1}},
         0x3000,
         2,
         0x1010,
         0x2010},
        {"ret with ASP 2 returns to ASR1",
         {{0x1000, tag(kRet, 0)}, {0xB0, tag(kEnd, 0)}},
         kAsp2,
         {},
         0xB0,
         1,
         0xA0,
         0xB0},
        {"ASP 3 counts as 2", {{0x1000, tag(kRet, 0)}, {0xB0, tag(kEnd, 0)}}, 3 << 4, {}, 0xB0, 1, 0xA0, 0xB0},
        {"ret with ASP 1 returns to ASR0",
         {{0x1000, tag(kRet, 0)}, {0xA0, tag(kEnd, 0)}},
         kAsp1,
         {},
         0xA0,
         0,
         0xA0,
         0xB0},
        {"ret with ASP 0 ends with TADR at the ret tag",
         {{0x1000, tag(kRet, 1)}},
         0,
         {{0x1010, 1}},
         0x1000,
         0,
         0xA0,
         0xB0},
        {"refe ends with TADR past the tag",
         {{0x1000, tag(kRefe, 2, 0x3000)}},
         0,
         {{0x3000, 2}},
         0x1010,
         0,
         0xA0,
         0xB0},
        {"next and ref",
         {{0x1000, tag(kNext, 1, 0x2000)}, {0x2000, tag(kRef, 1, 0x3000)}, {0x2010, tag(kEnd, 0)}},
         0,
         {{0x1010, 1}, {0x3000, 1}},
         0x2010,
         0,
         0xA0,
         0xB0},
        {"an IRQ tag stops the chain under TIE",
         {{0x1000, tag(kCnt, 1, 0, true)}, {0x1020, tag(kEnd, 1)}},
         kTie,
         {{0x1010, 1}},
         0x1020,
         0,
         0xA0,
         0xB0},
        {"an IRQ tag without TIE does not",
         {{0x1000, tag(kCnt, 1, 0, true)}, {0x1020, tag(kEnd, 1)}},
         0,
         {{0x1010, 1}, {0x1030, 1}},
         0x1020,
         0,
         0xA0,
         0xB0},
        {"a scratchpad ADDR reads the scratchpad",
         {{0x1000, tag(kRefe, 1, 0x8000'0010)}},
         0,
         {{0x7000'0010, 1}},
         0x1010,
         0,
         0xA0,
         0xB0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(memory.initialize());
        packets.clear();
        // The fill covers 0x1000 to 0x3FFF, the same range that holds most of the tags, so it must
        // come before putTag or it would overwrite them. The tags at 0xA0 and 0xB0 lie outside it.
        fillQwords(0x1000, 0x300, 0x40);
        for (const auto& [address, low] : c.tags) putTag(address, low);
        std::memset(memory.scratchpad + 0x10, 0x5C, 16);
        store(kGifChcr + 0x30, 0x1000);
        store(kGifChcr + 0x40, 0xA0);
        store(kGifChcr + 0x50, 0xB0);
        store(kGifChcr, kStart | kChain | c.flags);

        std::vector<uint8_t> expected;
        for (const auto& [address, qwords] : c.data) {
            // Addresses from 0x70000000 are a convention of the table, turned into an offset in
            // the 16 KiB scratchpad by the mask: 0x70000010 gives offset 0x10. The tag itself
            // names the scratchpad differently, with bit 31 of its ADDR field (0x80000010).
            const uint8_t* from =
                address >= 0x7000'0000 ? memory.scratchpad + (address & 0x3FFF) : memory.rdram + address;
            expected.insert(expected.end(), from, from + 16 * qwords);
        }
        // A chain without data must not reach the sink at all; an empty packet would fail here.
        if (expected.empty()) {
            EXPECT_TRUE(packets.empty());
        } else {
            ASSERT_EQ(packets.size(), 1u);
            EXPECT_EQ(packets[0], expected);
        }
        EXPECT_EQ(reg(kGifChcr + 0x30), c.tadr);
        EXPECT_EQ((reg(kGifChcr) >> 4) & 3, c.asp);
        EXPECT_EQ(reg(kGifChcr + 0x40), c.asr0);
        EXPECT_EQ(reg(kGifChcr + 0x50), c.asr1);
    }
}

// CHCR takes bits 16 to 31 of the last tag, reserved bits included: the end id 0x70000000,
// 0x0C000000 and 0x00BE0000 combine to 0x7CBE0000. The lower half keeps what was written, even ASP
// 3, because an end tag does not touch the tag stack. STR is still set in the value reg() returns,
// while memory.read32 shows it clear after a finished chain.
TEST_F(DmaChannels, ChainLeavesTheLastTagsUpperHalfInChcr) {
    putTag(0x1000, tag(kEnd, 0) | 0x0C00'0000 | 0xBE'0000);  // PCE and reserved bits
    store(kGifChcr + 0x30, 0x1000);
    store(kGifChcr, kStart | kChain | 0x30);  // ASP 3 in the written value
    EXPECT_EQ(reg(kGifChcr), 0x7CBE'0000u | (3 << 4) | kStart | kChain);
}

TEST_F(DmaChannels, TtePutsEachTagsUpperHalfBeforeItsData) {
    // The upper halves hold NOP, DIRECT 1: with TTE each data quadword leaves as a PATH2 packet.
    const uint64_t directOne = uint64_t{vifCode(0x50, 0, 1)} << 32;
    putTag(0x1000, tag(kCnt, 1), directOne);
    putQword(0x1010, gifTag(0, true, 0), 0x1111);
    putTag(0x1020, tag(kEnd, 1), directOne);
    putQword(0x1030, gifTag(0, true, 0), 0x2222);
    store(kVif1Chcr + 0x30, 0x1000);
    store(kVif1Chcr, kStart | kChain | kTte);
    // TTE adds only the upper 8 bytes of a tag, so each tag and its quadword give 8 + 16 = 24
    // bytes and the two give 48. The VIFcodes are in the stream but not in the packets, which hold
    // just the data behind each DIRECT.
    EXPECT_EQ(memory.lastChainBytes[1], 48u);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0], rdramBytes(0x1010, 16));
    EXPECT_EQ(packets[1], rdramBytes(0x1030, 16));
    EXPECT_THAT(memory.takePendingDmaInterrupts(), ElementsAre(1u));

    // The GIF channel has no TTE.
    packets.clear();
    // With the upper half all ones, tag bytes sent by mistake would show in the count; 16 bytes
    // means that the data quadword went alone.
    putTag(0x2000, tag(kEnd, 1), 0xFFFF'FFFF'FFFF'FFFF);
    store(kGifChcr + 0x30, 0x2000);
    store(kGifChcr, kStart | kChain | kTte);
    EXPECT_EQ(memory.lastChainBytes[2], 16u);
}

// 0x1FFFFF0 is the last quadword of the 32 MiB of RDRAM, so the second quadword comes from address
// 0. A normal transfer is cut at that point into two packets and counts as two GIF transfers, yet
// it completes once, with a single interrupt.
TEST_F(DmaChannels, NormalTransfersWrapAtTheEndOfRdram) {
    fillQwords(0x1FF'FFF0, 1, 0x70);
    fillQwords(0, 1, 0x71);
    store(kGifChcr + 0x10, 0x1FF'FFF0);
    store(kGifChcr + 0x20, 2);
    store(kGifChcr, kStart);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0], rdramBytes(0x1FF'FFF0, 16));
    EXPECT_EQ(packets[1], rdramBytes(0, 16));
    EXPECT_EQ(memory.gifTransferCount, 2u);
    EXPECT_EQ(reg(kGifChcr + 0x20), 0u);
    EXPECT_THAT(memory.takePendingDmaInterrupts(), ElementsAre(2u));

    // A chain's data wraps the same way, and so does the scratchpad.
    packets.clear();
    std::memset(memory.scratchpad + 0x3FF0, 0x33, 16);
    std::memset(memory.scratchpad, 0x44, 16);
    // Unlike the normal transfer, a chain is gathered into one buffer, so its wrapped data stays
    // in a single packet. Each refe ends its own chain, hence two starts and two packets. In the
    // second tag, 0x80003FF0 is the last scratchpad quadword, and the 16 bytes after it come from
    // offset 0.
    putTag(0x1000, tag(kRefe, 2, 0x1FF'FFF0));
    putTag(0x1010, tag(kRefe, 2, 0x8000'3FF0));
    store(kGifChcr + 0x30, 0x1000);
    store(kGifChcr, kStart | kChain);
    store(kGifChcr + 0x30, 0x1010);
    store(kGifChcr, kStart | kChain);
    ASSERT_EQ(packets.size(), 2u);
    std::vector<uint8_t> expected = rdramBytes(0x1FF'FFF0, 16);
    const auto head = rdramBytes(0, 16);
    expected.insert(expected.end(), head.begin(), head.end());
    EXPECT_EQ(packets[0], expected);
    std::vector<uint8_t> spr(16, 0x33);
    spr.insert(spr.end(), 16, 0x44);
    EXPECT_EQ(packets[1], spr);
}

TEST_F(DmaChannels, NormalTransferFromTheScratchpadAndQwcZero) {
    std::memset(memory.scratchpad + 0x20, 0x99, 16);
    store(kGifChcr + 0x10, 0x7000'0020);
    store(kGifChcr + 0x20, 1);
    store(kGifChcr, kStart);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], std::vector<uint8_t>(16, 0x99));
    memory.takePendingDmaInterrupts();

    // QWC is 16 bits wide: bits a guest stores above them do not lengthen the transfer.
    packets.clear();
    // 0x10001 cut to 16 bits is 1, so one quadword moves, not 65537.
    store(kGifChcr + 0x20, 0x1'0001);
    store(kGifChcr, kStart);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].size(), 16u);
    memory.takePendingDmaInterrupts();

    // Nothing queued: no completion, but the channel reads as finished.
    packets.clear();
    store(kGifChcr + 0x20, 0);
    store(kGifChcr, kStart);
    EXPECT_TRUE(packets.empty());
    EXPECT_TRUE(memory.takePendingDmaInterrupts().empty());
    EXPECT_EQ(memory.read32(kGifChcr) & kStart, 0u);
}

// A start with DMAE clear is dropped: it is not counted, sends nothing, raises no interrupt and
// leaves STR reading as 0, so a guest that polls CHCR does not wait forever.
TEST_F(DmaChannels, DisabledControllerStartsNothing) {
    fillQwords(0x1000, 1, 1);
    store(kDCtrl, 0);
    store(kGifChcr + 0x10, 0x1000);
    store(kGifChcr + 0x20, 1);
    store(kGifChcr, kStart);
    EXPECT_TRUE(packets.empty());
    EXPECT_EQ(memory.dmaStartCount, 0u);
    EXPECT_EQ(memory.read32(kGifChcr) & kStart, 0u);
    EXPECT_TRUE(memory.takePendingDmaInterrupts().empty());

    store(kDCtrl, 0x101);  // a D_CTRL read clears its own bit 8, as for a CHCR
    EXPECT_EQ(memory.read32(kDCtrl), 0x1u);
    // MADR and QWC were stored while the controller was off and are still in place, so the CHCR
    // write is enough. The single packet also shows that the earlier, dropped start did not run
    // late.
    store(kGifChcr, kStart);
    EXPECT_EQ(packets.size(), 1u);
}

// Completion follows delivery, not the start: without a sink the data stays in gifQueue and no
// interrupt is pending. Once a sink is set, processDmaQueues hands the data over and only then is
// the channel reported as done.
TEST_F(DmaChannels, GifDataWaitsWithoutAGifPath) {
    memory.gifSink = nullptr;
    fillQwords(0x1000, 1, 1);
    store(kGifChcr + 0x10, 0x1000);
    store(kGifChcr + 0x20, 1);
    store(kGifChcr, kStart);
    EXPECT_EQ(memory.gifQueue.size(), 1u);
    EXPECT_TRUE(memory.takePendingDmaInterrupts().empty());
    memory.gifSink = [this](const uint8_t* data, uint32_t size) { packets.emplace_back(data, data + size); };
    memory.processDmaQueues();
    EXPECT_EQ(packets.size(), 1u);
    EXPECT_THAT(memory.takePendingDmaInterrupts(), ElementsAre(2u));
}

// The limit keeps a chain that never ends from hanging the runtime. Since 4096 = 3 * 1365 + 1, the
// last tag walked is the one at 0x1000, whose link leaves TADR at 0x2000. What was gathered up to
// then, one quadword per tag, still counts as the chain's bytes.
TEST_F(DmaChannels, ALoopingChainStopsAfter4096TagsAndContinuesWhereItStopped) {
    // Three next tags in a ring: tag 4096 is the first again, so TADR stops at the second.
    putTag(0x1000, tag(kNext, 1, 0x2000));
    putTag(0x2000, tag(kNext, 1, 0x3000));
    putTag(0x3000, tag(kNext, 1, 0x1000));
    store(kGifChcr + 0x30, 0x1000);
    testing::internal::CaptureStderr();
    store(kGifChcr, kStart | kChain);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("[DMA] GIF chain walk stopped at its limit of 4096 tags; the next start continues at tag "
                          "00002000"));
    EXPECT_EQ(reg(kGifChcr + 0x30), 0x2000u);
    EXPECT_EQ(memory.lastChainBytes[2], 4096u * 16);

    packets.clear();
    // The tag where the walk stopped becomes an end tag, and TADR is not stored again. One packet
    // with the data at 0x2010 therefore proves that the second start went on from the saved TADR.
    putTag(0x2000, tag(kEnd, 1));
    store(kGifChcr, kStart | kChain);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], rdramBytes(0x2010, 16));
}

// The process's peak resident memory in bytes (VmHWM).
uint64_t peakResidentBytes() {
    // VmHWM is a high-water mark that never falls while the process runs normally, so the
    // difference between two readings is the growth of the peak in between. The kernel reports it
    // in kB, hence the factor 1024. Without the line the test is marked as failed and 0 is
    // returned, since an ASSERT cannot be used in a function that returns a value.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    ADD_FAILURE() << "no VmHWM in /proc/self/status";
    return 0;
}

TEST_F(DmaChannels, AWalkStopsOnceItHasGathered32MiB) {
    // One next tag of 0xFFFF quadwords linking to itself: each pass gathers almost 1 MiB.
    constexpr uint64_t kLimit = 32 << 20, kTagBytes = 0xFFFF * 16;
    // The sink throws the data away, because copies kept in packets would add to the peak memory
    // measured below.
    memory.gifSink = [](const uint8_t*, uint32_t) {};
    const uint64_t peakBefore = peakResidentBytes();
    // The last value is the channel number, used both as the index into lastChainBytes and as the
    // interrupt expected.
    const std::tuple<const char*, uint32_t, unsigned> channels[] = {{"GIF", kGifChcr, 2}, {"VIF1", kVif1Chcr, 1}};
    for (const auto& [name, chcr, channel] : channels) {
        SCOPED_TRACE(name);
        putTag(0x1000, tag(kNext, 0xFFFF, 0x1000));
        store(chcr + 0x30, 0x1000);
        testing::internal::CaptureStderr();
        store(chcr, kStart | kChain);
        EXPECT_THAT(testing::internal::GetCapturedStderr(),
                    HasSubstr(fmt::format("[DMA] {} chain walk stopped at its limit of 32 MiB; the next start "
                                          "continues at tag 00001000",
                                          name)));
        // A tag is taken whole or not at all. One pass gathers 65535 * 16 = 1048560 bytes, and
        // 33554432 / 1048560 rounds down to 32 passes, or 33553920 bytes. The 512 bytes left under
        // the limit cannot hold a 33rd pass. The division followed by the multiplication yields
        // just that number.
        EXPECT_EQ(memory.lastChainBytes[channel], kLimit / kTagBytes * kTagBytes);
        EXPECT_EQ(reg(chcr + 0x30), 0x1000u) << "the next start goes on with the tag that did not fit";
        EXPECT_EQ(memory.read32(chcr) & kStart, 0u) << "the channel has ended";
        EXPECT_THAT(memory.takePendingDmaInterrupts(), ElementsAre(channel));
    }
    // ThreadSanitizer's shadow of the gathered bytes counts in the resident set too; the other builds hold the
    // bound.
    if (!kThreadSanitizerBuild) EXPECT_LT(peakResidentBytes() - peakBefore, uint64_t{64} << 20);
}

TEST_F(DmaChannels, WalksEndSilentlyAtUnreachableTags) {
    // The first and third addresses have only 8 bytes left before the end of RDRAM and of the
    // scratchpad, too few for a 16-byte tag. 0x02000000 is the first address past RDRAM, and the
    // last two lie in neither memory. TADR must stay as written in each case.
    const uint32_t starts[] = {0x1FF'FFF8, 0x0200'0000, 0x7000'3FF8, 0x1000'0000, 0xC000'0000};
    for (uint32_t tadr : starts) {
        SCOPED_TRACE(testing::Message() << std::hex << tadr);
        store(kGifChcr + 0x30, tadr);
        store(kGifChcr, kStart | kChain);
        EXPECT_EQ(reg(kGifChcr + 0x30), tadr);
        EXPECT_TRUE(packets.empty());
    }
    // A tag whose data cannot be reached ends the walk before it.
    putTag(0x1000, tag(kCnt, 1));
    putTag(0x1020, tag(kRef, 1, 0x0400'0000));  // no memory there
    store(kGifChcr + 0x30, 0x1000);
    store(kGifChcr, kStart | kChain);
    EXPECT_EQ(reg(kGifChcr + 0x30), 0x1020u);
    ASSERT_EQ(packets.size(), 1u);
}

// ---- Stall control ----

constexpr uint32_t kStallGifOnScratchpad = 0x1 | 2 << 4 | 2 << 6;  // DMAE, STS from scratchpad, STD GIF

// A refs tag may send only data that lies below the stall address. Here the two quadwords at
// 0x5000 end at 0x5020, so the walk splits: the cnt data leaves at once, and the channel stays
// busy with TADR on the refs tag until the source has written that far.
TEST_F(DmaChannels, RefsPastTheStallAddressWaitsUntilTheSourceAdvances) {
    store(kDCtrl, kStallGifOnScratchpad);
    putTag(0x1000, tag(kCnt, 1));
    putTag(0x1020, tag(kRefs, 2, 0x5000));
    putTag(0x1030, tag(kEnd, 0));
    fillQwords(0x5000, 2, 0x50);
    store(kGifChcr + 0x30, 0x1000);
    store(kGifChcr, kStart | kChain);

    // No stall address yet: the refs data must wait, the cnt data before it has gone.
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(memory.stalledChannel, kGifChcr);
    EXPECT_EQ(reg(kGifChcr + 0x30), 0x1020u);
    EXPECT_EQ(memory.read32(kGifChcr) & kStart, kStart);
    EXPECT_TRUE(memory.takePendingDmaInterrupts().empty());

    memory.advanceStallAddress(3, 0x6000);  // not the stall source
    EXPECT_EQ(memory.stalledChannel, kGifChcr);
    // The stall address is kept in whole quadwords, rounded down: 0x501F is stored as 0x5010, so a
    // partly written quadword does not count as available.
    memory.advanceStallAddress(2, 0x501F);  // the data ends at 0x5020: still short
    EXPECT_EQ(reg(0x1000'E020), 0x5010u);
    EXPECT_EQ(memory.stalledChannel, kGifChcr);
    EXPECT_EQ(packets.size(), 1u);

    // Reaching the exact end of the data is enough, and the advance itself resumes the waiting
    // channel without another CHCR write. The walk then runs through the end tag, and only now
    // does the channel complete.
    memory.advanceStallAddress(2, 0x5020);
    EXPECT_EQ(memory.stalledChannel, 0u);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[1], rdramBytes(0x5000, 32));
    EXPECT_EQ(reg(kGifChcr + 0x30), 0x1030u);
    EXPECT_THAT(memory.takePendingDmaInterrupts(), ElementsAre(2u));
}

TEST_F(DmaChannels, StallCheckAppliesOnlyToTheDrainChannelOfRdramData) {
    // dCtrl names the stall source in bits 4 and 5 and the drain channel in bits 6 and 7, where 1
    // is VIF1, 2 is GIF and 3 is SIF1. storeStall sets the stall address to the end of the data;
    // without it no address has been stored and a drain has to wait.
    struct Case {
        const char* what;
        uint32_t dCtrl;
        uint32_t channel, address;
        bool storeStall;
        bool stalls;
    };
    const Case cases[] = {
        {"the drain, nothing written yet", kStallGifOnScratchpad, kGifChcr, 0x5000, false, true},
        {"the drain, written past the data", kStallGifOnScratchpad, kGifChcr, 0x5000, true, false},
        {"not the drain channel", kStallGifOnScratchpad, kVif1Chcr, 0x5000, false, false},
        {"VIF1 as the drain", 0x1 | 2 << 4 | 1 << 6, kVif1Chcr, 0x5000, false, true},
        {"SIF1 as the drain", 0x1 | 3 << 4 | 3 << 6, 0x1000'C400, 0x5000, false, true},
        {"no stall source", 0x1 | 2 << 6, kGifChcr, 0x5000, false, false},
        {"scratchpad data", kStallGifOnScratchpad, kGifChcr, 0x7000'0000, false, false},
        {"TLB miss", kStallGifOnScratchpad, kGifChcr, 0xC000'0000, false, false},
        {"KSEG0 data is compared physically", kStallGifOnScratchpad, kGifChcr, 0x8000'5000, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(memory.initialize());
        store(kDCtrl, c.dCtrl);
        if (c.storeStall) memory.registerFile[0x1000'E020] = 0x8000'5020;  // bit 31 is not part of the address
        // The two quadwords at 0x5000 end at 0x5020. With bit 31 dropped the stored stall address
        // is also 0x5020, and data ending exactly there may go. The KSEG0 address 0x80005000 names
        // the same physical data and gives the same answer.
        EXPECT_EQ(memory.dmaStallCheck(c.channel, c.address, 2), c.stalls);
    }
}

// ---- MFIFO ----

class Mfifo : public DmaFixture {
protected:
    static constexpr uint32_t kBase = 0x10'0000;
    // DMAE together with 2 in the MFD field (bits 2 and 3), which makes VIF1 the channel that
    // drains the ring.
    static constexpr uint32_t kMfifoOn = 0x1 | 2 << 2;

    // rbsr is the ring size less 16, so 0xF0 means 256 bytes. writer goes into the MADR of the
    // channel that fills the ring, and VIF1 may read only up to that address.
    void ring(uint32_t base, uint32_t rbsr, uint32_t writer, uint32_t dCtrl = kMfifoOn) {
        store(kDCtrl, dCtrl);
        store(0x1000'E050, base);
        store(0x1000'E040, rbsr);
        store(0x1000'D010, writer);
    }
    void startVif1(uint32_t tadr) {
        store(kVif1Chcr + 0x30, tadr);
        store(kVif1Chcr, kStart | kChain);
    }
    // A quadword of VIFcodes that leaves `mark` in VIF1's MARK.
    void putMark(uint32_t physical, uint32_t mark) { putQword(physical, 0, uint64_t{vifCode(0x07, 0, mark)} << 32); }
};

// The walk goes from the tag at +0xF0 to data at +0x00 and the end tag at +0x10. TADR then moves
// to +0x20, where the writer is, but the channel does not stall because the end tag has finished
// the chain. Outside a ring, an end tag leaves TADR on itself.
TEST_F(Mfifo, TagsAndDataWrapInsideTheRing) {
    ring(kBase, 0xF0, kBase + 0x20);     // 256 bytes; the writer is two quadwords past the base
    putTag(kBase + 0xF0, tag(kCnt, 1));  // the last quadword of the ring
    putMark(kBase, 0x1234);              // its data, wrapped to the base
    putMark(kBase + 0x100, 0x9999);      // what a linear read would find
    putTag(kBase + 0x10, tag(kEnd, 0));
    startVif1(kBase + 0xF0);
    EXPECT_EQ(memory.vif1.mark, 0x1234u);
    EXPECT_EQ(reg(kVif1Chcr + 0x30), kBase + 0x20);  // an end tag in the ring moves past itself
    EXPECT_EQ(memory.stalledChannel, 0u);
    EXPECT_THAT(memory.takePendingDmaInterrupts(), ElementsAre(1u));
}

TEST_F(Mfifo, RingAppliesOnlyToAValidRing) {
    // The tag sits 0xF0 into the ring; its data is at the ring's base when the ring applies, else right behind it.
    struct Case {
        const char* what;
        uint32_t place, rbor, rbsr, dCtrl;
        uint32_t mark;
    };
    // Each case but the first breaks one condition. 0x2F0 gives a size of 0x300, which is no power
    // of two; 0x0 gives a single quadword; 0x1FFFE00 + 0x400 runs past 0x2000000; 0x7FFFFFF0 gives
    // 2 GiB. An invalid ring is not an error: the chain is then walked as plain linear memory, and
    // the MARK tells which way was taken.
    const Case cases[] = {
        {"valid", kBase, kBase, 0xF0, kMfifoOn, 0x1234},
        {"size not a power of two", kBase, kBase, 0x2F0, kMfifoOn, 0x9999},
        {"base not quadword aligned", kBase, kBase + 8, 0xF0, kMfifoOn, 0x9999},
        {"size below two quadwords", kBase, kBase, 0x0, kMfifoOn, 0x9999},
        {"ring past the end of RDRAM", 0x1FF'FE00, 0x1FF'FE00, 0x3F0, kMfifoOn, 0x9999},
        {"size beyond RDRAM", kBase, kBase, 0x7FFF'FFF0, kMfifoOn, 0x9999},
        {"MFD not VIF1", kBase, kBase, 0xF0, 0x1 | 1 << 2, 0x9999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(memory.initialize());
        ring(c.rbor, c.rbsr, c.place + 0x20, c.dCtrl);
        putTag(c.place + 0xF0, tag(kCnt, 1));
        putMark(c.place, 0x1234);
        putMark(c.place + 0x100, 0x9999);
        // Both layouts need an end tag, or the walk would run on into whatever follows. This one
        // sits behind the linear data, and the next one behind the data that wraps to the base.
        putTag(c.place + 0x110, tag(kEnd, 0));
        putTag(c.place + 0x10, tag(kEnd, 0));
        startVif1(c.place + 0xF0);
        EXPECT_EQ(memory.vif1.mark, c.mark);
    }
}

// An empty ring is a wait, not an end: VIF1 keeps STR set and raises no interrupt, because the
// writer may still add more.
TEST_F(Mfifo, VifOneWaitsForTheWriter) {
    ring(kBase, 0xFFF0, kBase + 0x40);
    startVif1(kBase + 0x40);  // the writer is at TADR: nothing to read
    EXPECT_EQ(memory.lastChainBytes[1], 0u);
    EXPECT_EQ(memory.stalledChannel, kVif1Chcr);
    EXPECT_EQ(memory.read32(kVif1Chcr) & kStart, kStart);
    EXPECT_TRUE(memory.takePendingDmaInterrupts().empty());

    // A tag whose data the writer has not finished waits at that tag.
    putTag(kBase + 0x40, tag(kCnt, 2));
    store(0x1000'D010, kBase + 0x60);
    startVif1(kBase + 0x40);
    EXPECT_EQ(memory.stalledChannel, kVif1Chcr);
    EXPECT_EQ(reg(kVif1Chcr + 0x30), kBase + 0x40);

    // The rest arrives: the restarted walk takes the tag and its data, then waits again.
    putMark(kBase + 0x50, 0x77);
    store(0x1000'D010, kBase + 0x70);
    // Writing CHCR back with its own value restarts the walk, since STR is still set in it. TADR
    // is left alone, so the walk takes up the tag it was waiting at. Afterwards TADR equals the
    // writer at +0x70 and the channel waits once more.
    store(kVif1Chcr, reg(kVif1Chcr));
    EXPECT_EQ(memory.vif1.mark, 0x77u);
    EXPECT_EQ(reg(kVif1Chcr + 0x30), kBase + 0x70);
    EXPECT_EQ(memory.stalledChannel, kVif1Chcr);
    EXPECT_TRUE(memory.takePendingDmaInterrupts().empty());
}

TEST_F(Mfifo, DamagedFramesAreSkippedInPlayMode) {
    memory.zor7Play = true;
    ring(kBase, 0xFFF0, kBase + 0x100);
    memory.vif1Partial = {1, 2, 3};
    memory.pendingImageQwords = 5;
    // The lower half is 0x10030001: a cnt tag with QWC 1 and two extra bits set above the count,
    // which play mode takes as the sign of a damaged frame.
    const uint64_t damaged = tag(kCnt, 1) | 0x3'0000;
    putTag(kBase + 0x40, damaged);
    testing::internal::CaptureStderr();
    // Each pass sets TADR back to the damaged tag, so the frame is discarded 14 times, while the
    // log stops after 12 lines to keep it from flooding.
    for (int i = 0; i < 14; ++i) startVif1(kBase + 0x40);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[VIF1 MFIFO] discarded damaged frame at 00100040 (tag 0000000010030001, writer "
                               "00100100)\n"));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 12);
    EXPECT_EQ(memory.mfifoDamaged, 1);
    EXPECT_EQ(memory.stalledChannel, kVif1Chcr);
    // Discarding moves TADR straight to the writer, which drops everything queued in the ring. The
    // unfinished VIF1 bytes and the pending image quadwords go with it, and the channel waits for
    // new data without completing.
    EXPECT_EQ(reg(kVif1Chcr + 0x30), kBase + 0x100);
    EXPECT_TRUE(memory.vif1Partial.empty());
    EXPECT_EQ(memory.pendingImageQwords, 0u);
    EXPECT_TRUE(memory.takePendingDmaInterrupts().empty());

    store(kDCtrl, 0x1);  // leaving MFIFO mode ends the damage
    EXPECT_EQ(memory.mfifoDamaged, 0);
    EXPECT_EQ(memory.stalledChannel, 0u);
}

// The same two bits are ignored when play mode is off. The tag counts as an end tag with QWC 1,
// and its data sets the MARK.
TEST_F(Mfifo, DamagedTagsAreReadAsTagsOutsidePlayMode) {
    ring(kBase, 0xFFF0, kBase + 0x100);
    putTag(kBase + 0x40, tag(kEnd, 1) | 0x3'0000);
    putMark(kBase + 0x50, 0x42);
    startVif1(kBase + 0x40);
    EXPECT_EQ(memory.mfifoDamaged, 0);
    EXPECT_EQ(memory.vif1.mark, 0x42u);
}

// ---- Chain buffers ----

TEST_F(DmaChannels, RepeatedWalksReuseTheirPooledBuffer) {
    std::vector<const uint8_t*> seen;
    memory.gifSink = [&](const uint8_t* data, uint32_t) { seen.push_back(data); };
    putTag(0x1000, tag(kEnd, 0x200));
    store(kGifChcr + 0x30, 0x1000);
    // An end tag leaves TADR on itself, so each CHCR write walks the same 8192-byte chain again
    // without a new TADR.
    for (int i = 0; i < 4; ++i) store(kGifChcr, kStart | kChain);
    ASSERT_EQ(seen.size(), 4u);
    // The first walks size the buffer from the last one; from then on the same buffer serves every walk.
    EXPECT_EQ(seen[2], seen[1]);
    EXPECT_EQ(seen[3], seen[1]);
    EXPECT_EQ(memory.pooledChainBuffers(), 1u);
}

TEST_F(DmaChannels, PoolKeepsAtMostEightBuffersOfUsefulSize) {
    // Ten buffers are offered and eight stay. Whichever two are dropped, the largest one left
    // holds at least 8192 + 7 bytes, which is the bound checked below. Taking a buffer removes it
    // from the pool, hence 7 at the end.
    for (int i = 0; i < 10; ++i) {
        std::vector<uint8_t> buffer;
        buffer.reserve(8192 + i);
        memory.releaseChainBuffer(std::move(buffer));
    }
    EXPECT_EQ(memory.pooledChainBuffers(), 8u);
    std::vector<uint8_t> small;
    small.reserve(100);
    memory.releaseChainBuffer(std::move(small));
    EXPECT_EQ(memory.pooledChainBuffers(), 8u);
    EXPECT_GE(memory.acquireChainBuffer(2).capacity(), 8192u + 7);  // the largest is taken first
    EXPECT_EQ(memory.pooledChainBuffers(), 7u);
}

TEST(DmaChainPool, OrunChainPoolZeroTurnsThePoolOff) {
    const char* old = std::getenv("ORUN_CHAIN_POOL");
    // The value is copied because setenv may invalidate the string that getenv returned. After
    // that, old only tells whether the variable was set at all.
    const std::string saved = old ? old : "";
    setenv("ORUN_CHAIN_POOL", "0", 1);
    // The switch is read while the object is built, so the variable can be restored right away and
    // chainPool keeps its value.
    PS2Memory memory;
    if (old)
        setenv("ORUN_CHAIN_POOL", saved.c_str(), 1);
    else
        unsetenv("ORUN_CHAIN_POOL");
    ASSERT_FALSE(memory.chainPool);
    ASSERT_TRUE(memory.initialize());
    memory.gifSink = [](const uint8_t*, uint32_t) {};
    const uint64_t end = tag(kEnd, 0x200);
    std::memcpy(memory.rdram + 0x1000, &end, 8);
    memory.write32(kGifChcr + 0x30, 0x1000);
    for (int i = 0; i < 3; ++i) memory.write32(kGifChcr, kStart | kChain);
    EXPECT_EQ(memory.pooledChainBuffers(), 0u);
    // With the pool off, finished walks leave nothing behind, and a request gives an empty vector
    // with no capacity reserved.
    EXPECT_EQ(memory.acquireChainBuffer(2).capacity(), 0u);

    setenv("ORUN_CHAIN_POOL", "1", 1);
    PS2Memory pooled;
    if (old)
        setenv("ORUN_CHAIN_POOL", saved.c_str(), 1);
    else
        unsetenv("ORUN_CHAIN_POOL");
    EXPECT_TRUE(pooled.chainPool);
}

// ---- Queues ----

TEST_F(DmaChannels, GifStatFqcCountsTheQueuedQuadwordsUpTo16) {
    // Each pair holds the quadwords sent and the count expected in bits 24 to 28 of GIF_STAT. 40
    // quadwords read as 16, the most the field reports. The count stays readable after the start
    // and falls to 0 when the timers advance.
    for (const auto& [qwc, fqc] : {std::pair{3u, 3u}, {40u, 16u}}) {
        SCOPED_TRACE(qwc);
        store(kGifChcr + 0x10, 0x1000);
        store(kGifChcr + 0x20, qwc);
        store(kGifChcr, kStart);
        EXPECT_EQ((memory.read32(0x1000'3020) >> 24) & 0x1F, fqc);
    }
    memory.advanceTimers(1);
    EXPECT_EQ((memory.read32(0x1000'3020) >> 24) & 0x1F, 0u);
}

TEST_F(DmaChannels, MaskedPath3PacketsWaitAndLeaveFirstOnceUnmasked) {
    memory.path3Masked = true;
    fillQwords(0x1000, 1, 0x10);
    store(kGifChcr + 0x10, 0x1000);
    store(kGifChcr + 0x20, 1);
    store(kGifChcr, kStart);
    EXPECT_TRUE(packets.empty());
    EXPECT_EQ(memory.parkedPath3.size(), 1u);
    EXPECT_THAT(memory.takePendingDmaInterrupts(), ElementsAre(2u));  // the channel itself completes

    memory.flushParkedPath3(true);  // still masked: nothing moves
    EXPECT_TRUE(packets.empty());

    // VIF1 unmasks PATH3 and sends a DIRECT packet: the parked packet goes first.
    std::vector<uint8_t> stream = words({vifCode(0x06, 0, 0), 0, 0, vifCode(0x50, 0, 1)});
    appendQword(stream, gifTag(0, true, 0), 0xD1);
    memory.processVif1Data(stream.data(), static_cast<uint32_t>(stream.size()));
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0], rdramBytes(0x1000, 16));
    EXPECT_EQ(packets[1].size(), 16u);
    EXPECT_TRUE(memory.parkedPath3.empty());
    EXPECT_FALSE(memory.path3Masked);
}

TEST_F(DmaChannels, VifChannelsDeliverTheirDataToTheInterpreters) {
    // VIF0 in normal mode and VIF1 in chain mode, both leaving a MARK.
    putQword(0x1000, 0, uint64_t{vifCode(0x07, 0, 0x55)} << 32);
    store(kVif0Chcr + 0x10, 0x1000);
    store(kVif0Chcr + 0x20, 1);
    store(kVif0Chcr, kStart);
    EXPECT_EQ(memory.vif0.mark, 0x55u);
    putTag(0x2000, tag(kEnd, 1));
    putQword(0x2010, 0, uint64_t{vifCode(0x07, 0, 0x66)} << 32);
    store(kVif1Chcr + 0x30, 0x2000);
    store(kVif1Chcr, kStart | kChain);
    EXPECT_EQ(memory.vif1.mark, 0x66u);
    EXPECT_THAT(memory.takePendingDmaInterrupts(), ElementsAre(0u, 1u));
    EXPECT_EQ(memory.read32(kDStat) & 0x3FF, 0x3u);
}

// Starts on these channels are counted but move no data and raise no completion here.
TEST_F(DmaChannels, OtherChannelStartsMoveNothing) {
    fillQwords(0x1000, 1, 1);
    for (uint32_t chcr : {0x1000'B000u, 0x1000'C000u, 0x1000'C400u, 0x1000'C800u}) {
        SCOPED_TRACE(testing::Message() << std::hex << chcr);
        store(chcr + 0x10, 0x1000);
        store(chcr + 0x20, 1);
        store(chcr, kStart);
    }
    EXPECT_TRUE(packets.empty());
    EXPECT_TRUE(memory.takePendingDmaInterrupts().empty());
    EXPECT_EQ(memory.dmaStartCount, 4u);
    store(0x1000'B400, kStart);  // to IPU: the chain's end is cleared
    // The flag is set by hand between two starts, so the 0 below can only come from the second
    // one.
    memory.ipuToChainEnded = 1;
    store(0x1000'B400, kStart);
    EXPECT_EQ(memory.ipuToChainEnded, 0);
}

}  // namespace
