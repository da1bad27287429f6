// VIF0 and VIF1 command streams: register commands, VU1 program starts with the double buffer, MPG, DIRECT with
// split IMAGE transfers, carry-over between FIFO writes and the damaged-batch recovery.
#include <gmock/gmock.h>

#include <algorithm>
#include <string>
#include <tuple>

#include "tests/runtime/ee/DmaTestSupport.h"

namespace {

using namespace dma_test;
using testing::ElementsAre;
using testing::HasSubstr;

class Vif : public DmaFixture {
protected:
    void vif1(const std::vector<uint8_t>& stream) {
        memory.processVif1Data(stream.data(), static_cast<uint32_t>(stream.size()));
    }
    void vif0(const std::vector<uint8_t>& stream) {
        memory.processVif0Data(stream.data(), static_cast<uint32_t>(stream.size()));
    }
    void fifo1(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
        const std::vector<uint8_t> q = words({w0, w1, w2, w3});
        uint128_t value;
        std::memcpy(&value, q.data(), 16);
        memory.write128(0x1000'5000, value);
    }
    uint64_t packetTag(size_t i) const {
        uint64_t t;
        std::memcpy(&t, packets.at(i).data(), 8);
        return t;
    }
};

constexpr uint32_t kNop = 0, kStCycl = 0x01, kOffset = 0x02, kBase = 0x03, kItop = 0x04, kStMod = 0x05;
constexpr uint32_t kMskPath3 = 0x06, kMark = 0x07, kMsCal = 0x14, kMsCnt = 0x17, kStMask = 0x20, kStRow = 0x30;
constexpr uint32_t kStCol = 0x31, kMpg = 0x4A, kDirect = 0x50, kDirectHl = 0x51;

TEST_F(Vif, RegisterCommandsSetTheCopies) {
    vif1(words({vifCode(kStCycl, 0, 0x0304), vifCode(kBase, 0, 0x7FF), vifCode(kItop, 0, 0x4FF), vifCode(kStMod, 0, 6),
                vifCode(kMark, 0, 0xBEEF), vifCode(kStMask), 0xE4E4'E4E4, vifCode(kStCol), 1, 2, 3, 4,
                vifCode(kNop) | 1u << 31}));
    EXPECT_EQ(memory.vif1.cycle, 0x0304u);
    EXPECT_EQ(memory.vif1.base, 0x3FFu);
    EXPECT_EQ(memory.vif1.itops, 0xFFu);
    EXPECT_EQ(memory.vif1.mode, 2u);
    EXPECT_EQ(memory.vif1.mark, 0xBEEFu);
    EXPECT_EQ(memory.vif1.mask, 0xE4E4'E4E4u);
    EXPECT_THAT(memory.vif1.col, ElementsAre(1u, 2u, 3u, 4u));
    EXPECT_EQ(memory.vif1.stat, 0x840u);  // MRK and INT
    EXPECT_EQ(memory.vif1.code, 1u << 31);

    vif0(words({vifCode(kStCycl, 5, 0x0102), vifCode(kStMod, 0, 1), vifCode(kStRow), 9, 8, 7, 6, vifCode(kMark, 0, 3),
                vifCode(kItop, 0, 0x7FF)}));
    EXPECT_EQ(memory.vif0.cycle, 0x0102u);
    EXPECT_EQ(memory.vif0.mode, 1u);
    EXPECT_THAT(memory.vif0.row, ElementsAre(9u, 8u, 7u, 6u));
    EXPECT_EQ(memory.vif0.mark, 3u);
    EXPECT_EQ(memory.vif0.itops, 0x3FFu);
    EXPECT_EQ(memory.vif0.stat, 0x40u);
    EXPECT_EQ(memory.vif0.num, 0u);
}

TEST_F(Vif, MsCalStartsVu1OnTheDoubleBufferAndMsCntContinues) {
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> calls;
    std::vector<std::pair<uint32_t, uint32_t>> continues;
    memory.vu1MscalHook = [&](uint32_t start, uint32_t top, uint32_t itop) { calls.emplace_back(start, top, itop); };
    memory.vu1MscntHook = [&](uint32_t top, uint32_t itop) { continues.emplace_back(top, itop); };

    vif1(words({vifCode(kBase, 0, 0x10), vifCode(kOffset, 0, 0x100), vifCode(kItop, 0, 0x30)}));
    EXPECT_EQ(memory.vif1.tops, 0x10u);
    vif1(words({vifCode(kMsCal, 0, 0x20)}));
    EXPECT_EQ(memory.vif1.top, 0x10u);
    EXPECT_EQ(memory.vif1.tops, 0x110u);
    EXPECT_EQ(memory.vif1.stat & 0x80, 0x80u);
    vif1(words({vifCode(kMsCal + 1, 0, 0x40)}));  // MSCALF
    EXPECT_EQ(memory.vif1.top, 0x110u);
    EXPECT_EQ(memory.vif1.tops, 0x10u);
    EXPECT_EQ(memory.vif1.stat & 0x80, 0u);
    vif1(words({vifCode(kMsCnt)}));
    EXPECT_EQ(memory.vif1.tops, 0x110u);
    EXPECT_THAT(calls, ElementsAre(std::tuple{0x100u, 0x10u, 0x30u}, std::tuple{0x200u, 0x110u, 0x30u}));
    EXPECT_THAT(continues, ElementsAre(std::pair{0x10u, 0x30u}));

    vif1(words({vifCode(kOffset, 0, 0x20)}));  // OFFSET resets TOPS to BASE and clears DBF
    EXPECT_EQ(memory.vif1.tops, 0x10u);
    EXPECT_EQ(memory.vif1.stat & 0x80, 0u);
}

TEST_F(Vif, DirectImageOwesItsQuadwordsToTheFollowingData) {
    std::vector<uint8_t> direct = words({0, 0, 0, vifCode(kDirect, 0, 3)});
    appendQword(direct, gifTag(10, true, 2));
    appendQword(direct, 0x11, 0x11);
    appendQword(direct, 0x22, 0x22);
    vif1(direct);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], std::vector<uint8_t>(direct.begin() + 16, direct.end()));
    EXPECT_EQ(memory.pendingImageQwords, 8u);

    std::vector<uint8_t> raw;
    for (uint64_t q = 1; q <= 8; ++q) appendQword(raw, 0xAAAA'0000 + q, q);
    vif1(raw);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packetTag(1), gifTag(8, true, 2, 0));
    EXPECT_EQ(std::vector<uint8_t>(packets[1].begin() + 16, packets[1].end()), raw);
    EXPECT_EQ(memory.pendingImageQwords, 0u);

    // While quadwords are owed, a DIRECT after NOPs pays them first and its packet carries no EOP.
    vif1(direct);
    packets.clear();
    std::vector<uint8_t> next = words({0, 0, vifCode(kDirectHl, 0, 4), 0});
    next.resize(12);
    for (uint64_t q = 1; q <= 4; ++q) appendQword(next, 0xBBBB'0000 + q, q);
    vif1(next);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packetTag(0), gifTag(4, false, 2, 0));
    EXPECT_EQ(packets[0].size(), 80u);
    EXPECT_EQ(memory.pendingImageQwords, 4u);
    EXPECT_EQ(memory.pendingImageHl, 0);  // the transfer was started by a DIRECT

    // Fewer than 16 bytes of owed data wait for the next data.
    vif1(words({0xCCCC'0001, 2}));
    EXPECT_EQ(memory.vif1Partial.size(), 8u);
    vif1(words({3, 4}));
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packetTag(1), gifTag(1, false, 2, 0));
    EXPECT_EQ(memory.pendingImageQwords, 3u);
}

TEST_F(Vif, DirectPacketGifTagsSayWhatIsStillOwed) {
    struct Case {
        const char* what;
        std::vector<uint64_t> tags;  // GIFtags (low halves), each followed by what fits of its data
        uint32_t qwords;             // of the DIRECT
        uint32_t owed;
        uint32_t opcode;
    };
    const Case cases[] = {
        {"PACKED then IMAGE", {gifTag(1, false, 0, 2), 0, 0, gifTag(5, true, 2)}, 5, 4, kDirect},
        {"REGLIST rounds its data up", {gifTag(3, false, 1, 1), 0, 0, gifTag(2, true, 3)}, 5, 1, kDirectHl},
        {"a short PACKED owes nothing", {gifTag(4, true, 0, 1)}, 2, 0, kDirect},
        {"an IMAGE that fits", {gifTag(1, true, 2)}, 2, 0, kDirect},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(memory.initialize());
        std::vector<uint8_t> stream = words({0, 0, 0, vifCode(c.opcode, 0, c.qwords)});
        for (uint64_t t : c.tags) appendQword(stream, t);
        stream.resize(16 + 16 * c.qwords);
        vif1(stream);
        EXPECT_EQ(memory.pendingImageQwords, c.owed);
        EXPECT_EQ(memory.pendingImageHl != 0, c.owed != 0 && c.opcode == kDirectHl);
    }
}

TEST_F(Vif, IncompleteCommandsCarryOverBetweenFifoWrites) {
    fifo1(kNop, kNop, vifCode(kStRow), 11);
    EXPECT_THAT(memory.vif1.row, ElementsAre(0u, 0u, 0u, 0u));
    EXPECT_EQ(memory.vif1Partial.size(), 8u);
    fifo1(12, 13, 14, vifCode(kMark, 0, 5));
    EXPECT_THAT(memory.vif1.row, ElementsAre(11u, 12u, 13u, 14u));
    EXPECT_EQ(memory.vif1.mark, 5u);
    EXPECT_TRUE(memory.vif1Partial.empty());

    // An UNPACK split across three writes completes on the third.
    fifo1(kNop, kNop, kNop, vifCode(0x6C, 2, 0));  // V4-32, two quadwords
    fifo1(1, 2, 3, 4);
    EXPECT_EQ(vuWord(0, 0), 0u);
    fifo1(5, 6, 7, 8);
    EXPECT_EQ(vuWord(0, 0), 1u);
    EXPECT_EQ(vuWord(1, 3), 8u);

    // Trailing bytes short of a word are dropped.
    const std::vector<uint8_t> ragged = {0, 0, 0, 0, 1, 2};
    memory.processVif1Data(ragged.data(), 6);
    EXPECT_TRUE(memory.vif1Partial.empty());
}

TEST_F(Vif, MpgComparesBeforeItCopies) {
    const uint64_t before = memory.vu1MicroChangeCount;
    vif1(words({vifCode(kMpg, 2, 4), 0, 0, 0, 0}));  // the bytes already there
    EXPECT_EQ(memory.vu1MicroChangeCount, before);
    vif1(words({vifCode(kMpg, 2, 4), 0, 0, 0x0100'0000, 0}));
    EXPECT_EQ(memory.vu1MicroChangeCount, before + 1);
    EXPECT_EQ(memory.vu1Micro[32 + 11], 1);

    // At the end of micro memory only what fits is written; the stream still skips all of it.
    vif1(words({vifCode(kMpg, 2, 0x7FF), 0x1111'1111, 0x2222'2222, 0x3333'3333, 0x4444'4444, vifCode(kMark, 0, 9)}));
    EXPECT_EQ(memory.vu1Micro[0x3FF8], 0x11);
    EXPECT_EQ(memory.vu1Micro[0], 0);
    EXPECT_EQ(memory.vif1.mark, 9u);

    // VIF0 counts every upload.
    const uint64_t vu0Before = memory.vu0MicroChangeCount;
    vif0(words({vifCode(kMpg, 1, 0x1FF), 0, 0}));
    EXPECT_EQ(memory.vu0MicroChangeCount, vu0Before + 1);
}

TEST_F(Vif, Vif0StopsAtCommandsItDoesNotServe) {
    for (uint32_t cmd : {kDirect, kMsCal, kOffset, kBase, kMskPath3, 0x08u}) {
        SCOPED_TRACE(cmd);
        memory.vif0.cycle = 0;
        vif0(words({vifCode(cmd, 0, 1), vifCode(kStCycl, 0, 0x0202), 0, 0, 0}));
        EXPECT_EQ(memory.vif0.cycle, 0u);
    }
    // A command short of its data ends the data too: nothing is carried.
    vif0(words({vifCode(kStRow), 1, 2}));
    EXPECT_THAT(memory.vif0.row, ElementsAre(0u, 0u, 0u, 0u));
    vif0(words({3, vifCode(kStCycl, 0, 0x0303)}));
    EXPECT_EQ(memory.vif0.cycle, 0x0303u);
}

// The game's batch, as the damaged-batch recovery recognises it, behind an undefined code.
std::vector<uint8_t> damagedBatch() {
    return words({0x0800'0000, 0x0100'0404, 0,           0,           0x1400'0004, 0x6004'8000, 2, 5, 6, 7,
                  0x0100'0105, 0x2000'0000, 0x4040'4040, 0x7802'8004, 1,           1,           1, 2, 2, 2});
}

TEST_F(Vif, DamagedBatchResumesAtItsFirstUnpackInPlayMode) {
    memory.zor7Play = true;
    int mscals = 0;
    memory.vu1MscalHook = [&](uint32_t, uint32_t, uint32_t) { ++mscals; };
    memory.vif1.cycle = 0x0102;  // CL 2, WL 1: the resumed UNPACK shows which CYCLE it ran with
    memory.vif1.base = 0x10;
    memory.vif1.ofst = 0x100;
    memory.vif1.tops = 0x40;
    testing::internal::CaptureStderr();
    vif1(damagedBatch());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[VIF1] dropped damaged batch at 0000/0050 (code 08000000, resume 0014)\n"));
    EXPECT_EQ(mscals, 0);
    EXPECT_EQ(memory.vif1.top, 0x40u);  // the skipped MSCAL's double-buffer step
    EXPECT_EQ(memory.vif1.tops, 0x110u);
    // UNPACK S-32 NUM 4 at TOPS (0x110) with CYCLE 0x404: four consecutive quadwords.
    EXPECT_EQ(vuWord(0x110, 0), 2u);
    EXPECT_EQ(vuWord(0x111, 1), 5u);
    EXPECT_EQ(vuWord(0x112, 2), 6u);
    EXPECT_EQ(vuWord(0x113, 3), 7u);
    EXPECT_EQ(memory.vif1.cycle, 0x0105u);  // the batch goes on with its own STCYCL
    EXPECT_TRUE(memory.vif1Partial.empty());
}

TEST_F(Vif, UndefinedCodesAreSkippedOutsidePlayMode) {
    int mscals = 0;
    memory.vu1MscalHook = [&](uint32_t, uint32_t, uint32_t) { ++mscals; };
    testing::internal::CaptureStderr();
    vif1(damagedBatch());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(mscals, 1);
    EXPECT_TRUE(memory.vif1Partial.empty());

    // In play mode without the pattern the rest of the data is dropped.
    memory.zor7Play = true;
    testing::internal::CaptureStderr();
    vif1(words({0x0800'0000, vifCode(kMark, 0, 0x77)}));
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("resume 0008)"));
    EXPECT_NE(memory.vif1.mark, 0x77u);
}

}  // namespace
