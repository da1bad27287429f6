// The XGKICK path: sizing GIFtags, delivering packets in place or through the kick buffer.

#include <gtest/gtest.h>
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ext/mqvu/shim/MqvuInternal.h"
#include "tests/common/LogCapture.h"
#include "tests/ext/mqvu/shim/MqvuTestSupport.h"

using namespace mqvu_test;

namespace {

// Builds GIF packets in VU1 data memory, sizes them, sends them and compares what the sink
// received. A kick has two steps: mqvuGifPacketSize walks the tags to find the byte count, then
// mqvuXgkickTransfer hands over that many bytes, passing whole packets to the sink and keeping an
// unfinished tail in the kick buffer for the next transfer. recordingSink copies each packet into
// the global deliveries(), which SetUp empties along with the data memory. Configuration and kick
// modes belong to the layer, so a test changes them before the calls they should affect.
constexpr uint32_t kPacked = 0, kRegList = 1, kImage = 2;
constexpr uint32_t kNoLimit = 0xFFFF'FFFF;
// Added to a size as a flag in the top bit: a closing tag of 528 bytes is returned as 0x80000210.
constexpr uint32_t kEndsPacket = 0x8000'0000;
constexpr uint32_t kKickKind = 0x100;
constexpr const char* kOverflowWarning = "Gif Unit - GS packet size exceeded VU memory size!";

struct Delivery {
    // Counted in quadwords from the start of data memory, not in bytes.
    uint32_t start;
    std::vector<uint8_t> bytes;
    bool fromDataMemory;
    uint32_t mxcsr;
    // Where the bytes came from and the MXCSR word are left out, so a packet delivered in place
    // equals the same packet delivered from the buffer. Tests check those two fields on their own.
    bool operator==(const Delivery& o) const { return start == o.start && bytes == o.bytes; }
};

// The address of this one vector is also the user pointer given to the layer, which lets the sink
// check that the pointer came back unchanged.
std::vector<Delivery>& deliveries() {
    static std::vector<Delivery> d;
    return d;
}

void recordingSink(void* user, const uint8_t* data, uint32_t size, uint32_t start) {
    EXPECT_EQ(user, &deliveries());
    const uint8_t* const mem = mqvuVu1DataMem();
    // The bytes are copied because the data may lie in VU1 memory or the kick buffer, whose
    // contents do not outlast the call. The address test tells which of the two it was.
    deliveries().push_back(
        {start, std::vector<uint8_t>(data, data + size), data >= mem && data < mem + kMqvuVu1MemorySize, _mm_getcsr()});
}

class MqvuXgkickTest : public MqvuLayerTest {
protected:
    void SetUp() override {
        // The base set-up installs the units and must come before configure(), which selects among
        // them.
        MqvuLayerTest::SetUp();
        deliveries().clear();
        std::memset(mqvuVu1DataMem(), 0, kMqvuVu1MemorySize);
        configure(false, true);
    }
    // Applies a whole configuration each time, so any sink set separately is replaced by the
    // recording one.
    void configure(bool xgkickTiming, bool vu1Recompiler) {
        MqvuConfig config = bridgeConfig();
        config.xgkickTiming = xgkickTiming;
        config.vu1Recompiler = vu1Recompiler;
        config.gsPacketSink = recordingSink;
        config.gsPacketUser = &deliveries();
        mqvuApplyConfig(config);
    }
    static uint8_t* at(uint32_t byteOffset) { return mqvuVu1DataMem() + byteOffset; }
    // Fills the data quadwords after a tag so that delivered bytes can be told apart.
    static void fillData(uint32_t byteOffset, uint32_t bytes, uint8_t seed) {
        // Offsets are not wrapped here or in bytesAt(), so the range has to end within the 16 KiB
        // of data memory.
        for (uint32_t i = 0; i < bytes; ++i) at(byteOffset)[i] = static_cast<uint8_t>(seed + i);
    }
    static std::vector<uint8_t> bytesAt(uint32_t byteOffset, uint32_t size) {
        return {at(byteOffset), at(byteOffset) + size};
    }
};

TEST_F(MqvuXgkickTest, TagSizesFollowTheirFormat) {
    struct Case {
        const char* why;
        uint32_t nloop, flg, nreg;
        uint32_t bytes;
    };
    // A size is the 16-byte tag plus its data. PACKED 2 x 16 registers of 16 bytes gives 512 + 16
    // = 528. REGLIST 3 x 3 gives 9 registers of 8 bytes, rounded up to 10, so 80 + 16 = 96. IMAGE
    // takes 16 bytes per loop and ignores NREG.
    const Case cases[] = {
        {"PACKED, NREG 0 means 16", 2, kPacked, 0, 528},
        {"PACKED", 3, kPacked, 2, 112},
        {"REGLIST rounds an odd count up", 3, kRegList, 3, 96},
        {"REGLIST even", 2, kRegList, 3, 64},
        {"IMAGE", 0, kImage, 5, 16},
        {"IMAGE, FLG 3", 4, 3, 0, 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        putGifTag(at(0x100), c.nloop, true, c.flg, c.nreg);
        EXPECT_EQ(mqvuGifPacketSize(nullptr, 0, mqvuVu1DataMem(), 0x100, kNoLimit, true), c.bytes);
    }
}

TEST_F(MqvuXgkickTest, SizingWalksToTheEndOfPacketOrTagByTag) {
    putGifTag(at(0x3FF0), 0, false, kImage, 0);  // 16 bytes, then the walk wraps to 0
    putGifTag(at(0), 2, true, kPacked, 0);       // 528 bytes
    const uint8_t* const mem = mqvuVu1DataMem();
    EXPECT_EQ(mqvuGifPacketSize(nullptr, 0, mem, 0x3FF0, kNoLimit, false), 544u);  // immediate: to the EOP tag
    // The limit caps the result: 544 bytes are there, 100 are returned.
    EXPECT_EQ(mqvuGifPacketSize(nullptr, 0, mem, 0x3FF0, 100, true), 100u);

    configure(true, true);  // cycle-timed: one tag at a time, bit 31 on the one that ends the packet
    // The first tag has no EOP, so its 16 bytes come back without the top bit and the walk stops
    // there.
    EXPECT_EQ(mqvuGifPacketSize(nullptr, 0, mem, 0x3FF0, kNoLimit, false), 16u);
    EXPECT_EQ(mqvuGifPacketSize(nullptr, 0, mem, 0, kNoLimit, false), kEndsPacket | 528u);
    // With the last argument true the walk covers the whole packet even in this mode, and the end
    // is still flagged.
    EXPECT_EQ(mqvuGifPacketSize(nullptr, 0, mem, 0x3FF0, kNoLimit, true), kEndsPacket | 544u);
    configure(false, false);  // the interpreter sizes as the cycle-timed kick does
    EXPECT_EQ(mqvuGifPacketSize(nullptr, 0, mem, 0, kNoLimit, false), kEndsPacket | 528u);
}

TEST_F(MqvuXgkickTest, KickOfSixteenKibibytesIsRefused) {
    testing_support::LogCapture log;
    // 1023 x 16 bytes of data plus the tag make exactly 16384, which is already too much.
    putGifTag(at(0), 1023, true, kImage, 0);  // 16 KiB with its tag
    EXPECT_EQ(mqvuGifPacketSize(nullptr, 0, mqvuVu1DataMem(), 0, kNoLimit, true), 0u);
    EXPECT_TRUE(log.Contains(kOverflowWarning));

    // Bytes already buffered count towards the limit, and the refusal empties the buffer.
    log.Clear();
    putGifTag(at(0), 1000, true, kImage, 0);
    // The packet alone is 16016 bytes and would pass; the 1024 buffered ones bring it to 17040.
    mqvuKickAppendTail(at(0x3000), 0x400);
    EXPECT_EQ(mqvuGifPacketSize(nullptr, 0, mqvuVu1DataMem(), 0, kNoLimit, true), 0u);
    EXPECT_TRUE(log.Contains(kOverflowWarning));
    EXPECT_TRUE(mqvuLayer().kick.buffer.empty());
    // The same tag is accepted now, which shows that only the buffered bytes had caused the
    // refusal.
    EXPECT_EQ(mqvuGifPacketSize(nullptr, 0, mqvuVu1DataMem(), 0, kNoLimit, true), 1001u * 16);
}

// Two whole packets and half of a third at quadword q, then the rest of the third.
struct TwoAndAHalf {
    static constexpr uint32_t q = 0x20;
    static constexpr uint32_t a = q * 16;   // PACKED NLOOP 2 NREG 0 EOP: 528 bytes
    static constexpr uint32_t b = a + 528;  // IMAGE NLOOP 1 EOP: 32 bytes
    static constexpr uint32_t c = b + 32;   // PACKED NLOOP 1 NREG 1 (32 bytes), IMAGE NLOOP 2 EOP (48 bytes)
    // The cut falls right after the second tag of the third packet: 608 bytes, leaving that tag's
    // 32 data bytes for the next transfer.
    static constexpr uint32_t firstSize = 528 + 32 + 32 + 16;
    static constexpr uint32_t end = c + 80;
};

// Fills the first data quadword after each tag with bytes taken from its address, so that packets
// can be told apart; further data stays zero. The memory must have been cleared before.
void writeTwoAndAHalf() {
    uint8_t* const mem = mqvuVu1DataMem();
    putGifTag(mem + TwoAndAHalf::a, 2, true, kPacked, 0);
    putGifTag(mem + TwoAndAHalf::b, 1, true, kImage, 0);
    putGifTag(mem + TwoAndAHalf::c, 1, false, kPacked, 1);
    putGifTag(mem + TwoAndAHalf::c + 32, 2, true, kImage, 0);
    for (uint32_t at : {TwoAndAHalf::a, TwoAndAHalf::b, TwoAndAHalf::c, TwoAndAHalf::c + 32})
        for (uint32_t i = 16; i < 32; ++i) mem[at + i] = static_cast<uint8_t>(at + i);
}

// Sends the sequence as two transfers that split the third packet, and expects each to report all
// its bytes as taken, whether they were delivered or buffered.
void kickTwoAndAHalf() {
    uint8_t* const mem = mqvuVu1DataMem();
    EXPECT_EQ(mqvuXgkickTransfer(nullptr, kKickKind, mem + TwoAndAHalf::a, TwoAndAHalf::firstSize, true),
              TwoAndAHalf::firstSize);
    const uint32_t rest = TwoAndAHalf::end - TwoAndAHalf::a - TwoAndAHalf::firstSize;
    EXPECT_EQ(mqvuXgkickTransfer(nullptr, kKickKind, mem + TwoAndAHalf::a + TwoAndAHalf::firstSize, rest, true), rest);
}

TEST_F(MqvuXgkickTest, InPlaceDeliversWholePacketsAndBuffersTheTail) {
    writeTwoAndAHalf();
    uint8_t* const mem = mqvuVu1DataMem();
    mqvuXgkickTransfer(nullptr, kKickKind, mem + TwoAndAHalf::a, TwoAndAHalf::firstSize, true);
    ASSERT_EQ(deliveries().size(), 2u);
    EXPECT_EQ(deliveries()[0], (Delivery{TwoAndAHalf::q, bytesAt(TwoAndAHalf::a, 528), true, 0}));
    // The first packet covers 528 / 16 = 33 quadwords, so the second starts at q + 33 and, being
    // two long, puts the third at q + 35.
    EXPECT_EQ(deliveries()[1], (Delivery{TwoAndAHalf::q + 33, bytesAt(TwoAndAHalf::b, 32), true, 0}));
    EXPECT_TRUE(deliveries()[0].fromDataMemory && deliveries()[1].fromDataMemory);
    const MqvuKickState& kick = mqvuLayer().kick;
    // These are the third packet's first tag and data, 32 bytes, and its second tag, 16 bytes.
    EXPECT_EQ(kick.buffer.size(), 48u);
    EXPECT_EQ(kick.bufferStartQword, TwoAndAHalf::q + 35);

    // The next transfer finds the buffer in use and completes the packet from it.
    mqvuXgkickTransfer(nullptr, kKickKind, mem + TwoAndAHalf::a + TwoAndAHalf::firstSize, 32, true);
    ASSERT_EQ(deliveries().size(), 3u);
    // The joined packet has its full 80 bytes and keeps the start recorded with its first half.
    EXPECT_EQ(deliveries()[2], (Delivery{TwoAndAHalf::q + 35, bytesAt(TwoAndAHalf::c, 80), false, 0}));
    EXPECT_FALSE(deliveries()[2].fromDataMemory);
    EXPECT_TRUE(kick.buffer.empty());
}

TEST_F(MqvuXgkickTest, WithoutInPlaceTheSameSequenceComesFromTheBuffer) {
    writeTwoAndAHalf();
    kickTwoAndAHalf();
    // A copy is needed because the recorded list is emptied before the second pass.
    const std::vector<Delivery> inPlace = deliveries();
    ASSERT_EQ(inPlace.size(), 3u);

    deliveries().clear();
    // With the first switch off, whole packets pass through the buffer too, yet their order, bytes
    // and starts must not change.
    mqvuSetXgkickModes(false, false);
    kickTwoAndAHalf();
    EXPECT_EQ(deliveries(), inPlace);
    for (const Delivery& d : deliveries()) EXPECT_FALSE(d.fromDataMemory);
    EXPECT_TRUE(mqvuLayer().kick.buffer.empty());
}

TEST_F(MqvuXgkickTest, CheckModeAgreesWithTheReferenceSplit) {
    writeTwoAndAHalf();
    mqvuSetXgkickModes(true, true);
    // The counter may hold transfers from earlier tests, so only the difference is checked.
    const uint64_t transfersBefore = mqvuLayer().kick.checkTransfers;
    testing::internal::CaptureStderr();
    kickTwoAndAHalf();
    // A transfer of odd tags: a tag whose data runs past the transfer, then nothing whole.
    putGifTag(at(0x800), 5, true, kImage, 0);
    // The tag announces 96 bytes but only 32 are sent, so nothing is delivered and all of it waits
    // in the buffer.
    mqvuXgkickTransfer(nullptr, kKickKind, at(0x800), 32, true);
    mqvuClearKickBuffer();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(mqvuLayer().kick.checkTransfers - transfersBefore, 2u);  // the buffered transfer is not checked
    EXPECT_EQ(mqvuLayer().kick.checkMismatches, 0u);
    EXPECT_EQ(deliveries().size(), 3u);
}

TEST_F(MqvuXgkickTest, PacketThatWrapsArrivesOnceFromTheEnd) {
    putGifTag(at(0x3FF0), 0, false, kImage, 0);
    putGifTag(at(0), 1, true, kImage, 0);
    fillData(16, 16, 0x40);
    // The immediate kick of VI value 0x3FF, as the recompiler makes it.
    const uint32_t b = 0x3FF * 16;
    const uint32_t size = mqvuGifPacketSize(nullptr, 0, mqvuVu1DataMem(), b, kNoLimit, true);
    ASSERT_EQ(size, 48u);
    // Only 0x4000 - 0x3FF0 = 16 bytes lie before the end of memory, so a 48-byte packet has to
    // wrap.
    ASSERT_GT(size, 0x4000 - b);
    // The part up to the end goes into the buffer first; the transfer of the remaining 32 bytes
    // from address 0 then completes the packet.
    mqvuKickAppend(nullptr, at(b), 0x4000 - b, true);
    mqvuXgkickTransfer(nullptr, kKickKind, at(0), size - (0x4000 - b), true);
    ASSERT_EQ(deliveries().size(), 1u);
    std::vector<uint8_t> expected = bytesAt(0x3FF0, 16);
    const std::vector<uint8_t> head = bytesAt(0, 32);
    expected.insert(expected.end(), head.begin(), head.end());
    // The start is that of the first piece, 0x3FF, although the packet was completed from address
    // 0.
    EXPECT_EQ(deliveries()[0], (Delivery{0x3FF, expected, false, 0}));
}

TEST_F(MqvuXgkickTest, SinkRunsUnderTheHostMxcsr) {
    constexpr uint32_t kHostMxcsr = 0x3F80;
    // The sink gets this saved word, not the one active when the transfer is called.
    mqvuSaveHostMxcsr(kHostMxcsr);
    putGifTag(at(0), 0, true, kImage, 0);
    putGifTag(at(16), 0, true, kImage, 0);
    {
        const MqvuMxcsrScope vuMxcsr(kMqvuVuMxcsr);
        mqvuXgkickTransfer(nullptr, kKickKind, at(0), 16, true);  // in place
        mqvuSetXgkickModes(false, false);
        mqvuXgkickTransfer(nullptr, kKickKind, at(16), 16, true);  // from the buffer
        // After both deliveries the VU's word must be back, since the unit goes on computing with
        // it.
        EXPECT_EQ(_mm_getcsr(), kMqvuVuMxcsr);
    }
    ASSERT_EQ(deliveries().size(), 2u);
    EXPECT_EQ(deliveries()[0].mxcsr, kHostMxcsr);
    EXPECT_EQ(deliveries()[1].mxcsr, kHostMxcsr);
}

TEST_F(MqvuXgkickTest, WithoutSinkPacketsAreDropped) {
    // This comes after SetUp, whose configuration had installed the recording sink.
    mqvuSetPacketSink(nullptr, nullptr);
    writeTwoAndAHalf();
    kickTwoAndAHalf();
    EXPECT_TRUE(deliveries().empty());
    // Packets are still split and used up without a receiver, so the completed third one does not
    // stay in the buffer.
    EXPECT_TRUE(mqvuLayer().kick.buffer.empty());
}

}  // namespace
