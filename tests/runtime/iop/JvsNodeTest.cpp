/*
 * Exercises the emulated JVS node on two levels. The packet tests hand requests straight to
 * processJvsPacket and compare the whole answer buffer. The mailbox tests write such packets byte
 * by byte into a bus window, where writing the last byte runs the exchange, and read the reply
 * window back. The node's address and coin counter live on between packets, so order matters: node
 * 1 has to be assigned before packets to it are answered.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "runtime/iop/CabinetOutputByte.h"
#include "runtime/iop/IopBus.h"

namespace {

using namespace orun::iop::detail;
using Bytes = std::vector<uint8_t>;

// The sum of the bytes after the sync, modulo 256, appended.
Bytes withChecksum(Bytes bytes) {
    // The sync byte is left out of the sum. For E0 FF 03 F1 01 the sum is 0x1F4, and the cast
    // keeps 0xF4.
    const uint32_t sum = std::accumulate(bytes.begin() + 1, bytes.end(), 0u);
    bytes.push_back(static_cast<uint8_t>(sum));
    return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// 21 bytes with the closing NUL, as many as in kFeatures; with status, report and checksum that
// makes the length of 0x18 = 24 in both answers.
const Bytes kIdentity = {'o', 'b', 'r', 'i', 'x', ' ', 'l', 't', 'd', '.', ';',
                         'V', 'E', 'X', 'A', ' ', 'P', 'C', 'B', ';', 0x00};
const Bytes kFeatures = {0x02, 0x02, 0x00, 0x00, 0x01, 0x02, 0x10, 0x00, 0x06, 0x10, 0x10,
                         0x02, 0x12, 0x10, 0x00, 0x00, 0x03, 0x02, 0x10, 0x00, 0x00};

// Player words as setJvsInputs packs them: switches << 32 | x << 16 | y.
constexpr uint64_t playerWord(uint16_t switches, uint16_t x, uint16_t y) {
    // The switches are widened first because a shift by 32 needs a 64-bit value. kPlayer1 becomes
    // 0x1280'1234'0056, and its low switch byte, 0x80, is the first one the node reports.
    return uint64_t{switches} << 32 | uint64_t{x} << 16 | y;
}
// Player 1: switch bytes 0x80, 0x12. Player 2: switch bytes 0x01, 0x80, whose bits 0 and 7 also show as
// bits 5 and 4 of player 1's second byte (0x12 | 0x30 = 0x32).
constexpr uint64_t kPlayer1 = playerWord(0x1280, 0x1234, 0x0056);
constexpr uint64_t kPlayer2 = playerWord(0x8001, 0x0ABC, 0x0DEF);

// A request is sync, node, length and commands. The length counts what follows it, checksum
// included, so E0 01 02 10 is one command byte plus the checksum. An answer starts with E0 00 and
// a length, then a status, followed by report bytes and data for the commands that give them.
struct PacketCase {
    const char* why;
    Bytes request;  // from the sync up to the checksum, which is appended
    Bytes answer;   // likewise; empty: no answer
    // Added to the pulses waiting on the bus before the packet is sent; the node moves them into
    // its counter when command 0x21 runs.
    uint32_t coinPulsesBefore = 0;
    int nodeAfter = -1;  // -1: not checked
};

// Run in order on one node: the address and the coin counter carry from row to row.
const PacketCase kPackets[] = {
    {"a node without an address ignores packets to node 1", {0xE0, 0x01, 0x02, 0x10}, {}},
    {"broadcast set-address assigns node 1", {0xE0, 0xFF, 0x03, 0xF1, 0x01}, {0xE0, 0x00, 0x03, 0x01, 0x01}, 0, 1},
    {"a second set-address with another address is not answered", {0xE0, 0xFF, 0x03, 0xF1, 0x02}, {}, 0, 1},
    {"identify", {0xE0, 0x01, 0x02, 0x10}, concat({{0xE0, 0x00, 0x18, 0x01, 0x01}, kIdentity})},
    {"packets to another node are ignored", {0xE0, 0x02, 0x02, 0x10}, {}},
    {"revisions", {0xE0, 0x01, 0x04, 0x11, 0x12, 0x13}, {0xE0, 0x00, 0x08, 0x01, 0x01, 0x13, 0x01, 0x30, 0x01, 0x10}},
    {"feature check", {0xE0, 0x01, 0x02, 0x14}, concat({{0xE0, 0x00, 0x18, 0x01, 0x01}, kFeatures})},
    {"main board id skips its text",
     {0xE0, 0x01, 0x06, 0x15, 'A', 'B', 0x00, 0x11},
     {0xE0, 0x00, 0x05, 0x01, 0x01, 0x01, 0x13}},
    {"main board id without its end", {0xE0, 0x01, 0x04, 0x15, 'A', 'B'}, {0xE0, 0x00, 0x03, 0x02, 0x01}},
    {"switches of two players, two bytes each",
     {0xE0, 0x01, 0x04, 0x20, 0x02, 0x02},
     {0xE0, 0x00, 0x08, 0x01, 0x01, 0x00, 0x80, 0x32, 0x01, 0x80}},
    {"a third player's bytes are 0",
     {0xE0, 0x01, 0x04, 0x20, 0x03, 0x02},
     {0xE0, 0x00, 0x0A, 0x01, 0x01, 0x00, 0x80, 0x32, 0x01, 0x80, 0x00, 0x00}},
    {"one byte per player", {0xE0, 0x01, 0x04, 0x20, 0x02, 0x01}, {0xE0, 0x00, 0x06, 0x01, 0x01, 0x00, 0x80, 0x01}},
    {"two coin pulses are counted", {0xE0, 0x01, 0x03, 0x21, 0x01}, {0xE0, 0x00, 0x05, 0x01, 0x01, 0x00, 0x02}, 2},
    {"a decrease past zero leaves 0; a second slot reads 0",
     {0xE0, 0x01, 0x07, 0x30, 0x01, 0x00, 0x05, 0x21, 0x02},
     {0xE0, 0x00, 0x08, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00}},
    {"pulses are taken even for no slots; increases wrap at 14 bits",
     {0xE0, 0x01, 0x0B, 0x21, 0x00, 0x35, 0x01, 0x3F, 0xFF, 0x35, 0x02, 0x00, 0x09},
     {0xE0, 0x00, 0x05, 0x01, 0x01, 0x01, 0x01},
     3},
    {"the counter after 3 + 0x3FFF", {0xE0, 0x01, 0x03, 0x21, 0x01}, {0xE0, 0x00, 0x05, 0x01, 0x01, 0x00, 0x02}},
    {"screen positions of both players and of channel 3",
     {0xE0, 0x01, 0x07, 0x25, 0x01, 0x25, 0x02, 0x25, 0x03},
     {0xE0, 0x00, 0x11, 0x01, 0x01, 0x12, 0x34, 0x00, 0x56, 0x01, 0x0A, 0xBC, 0x0D, 0xEF, 0x01, 0xFF, 0xFF, 0xFF,
      0xFF}},
    {"analog inputs are zero", {0xE0, 0x01, 0x03, 0x22, 0x02}, {0xE0, 0x00, 0x07, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00}},
    {"0x70 ends the packet",
     {0xE0, 0x01, 0x05, 0x70, 0x20, 0x02, 0x02},
     {0xE0, 0x00, 0x09, 0x01, 0x01, 0xFF, 0x04, 0x20, 0x00, 0x01, 0x00}},
    {"an unknown command answers status 2 after the answers before it",
     {0xE0, 0x01, 0x04, 0x11, 0x99, 0x12},
     {0xE0, 0x00, 0x04, 0x02, 0x01, 0x13}},
    {"a missing parameter reads 0 with status 2", {0xE0, 0x01, 0x02, 0x21}, {0xE0, 0x00, 0x03, 0x02, 0x01}},
    {"zero bytes that do not fit are not written", {0xE0, 0x01, 0x03, 0x22, 0xFF}, {0xE0, 0x00, 0x03, 0x04, 0x01}},
    {"a length past the request is ignored", {0xE0, 0x01, 0x09, 0x10}, {}},
    {"a length below 2 is ignored", {0xE0, 0x01, 0x01}, {}},
    {"no sync, no answer", {0xE1, 0x01, 0x02, 0x10}, {}},
    {"reset clears the address and the next command is answered",
     {0xE0, 0x01, 0x04, 0xF0, 0xD9, 0x11},
     {0xE0, 0x00, 0x04, 0x01, 0x01, 0x13},
     0,
     0},
    {"a reset without its argument ends the packet", {0xE0, 0xFF, 0x02, 0xF0}, {0xE0, 0x00, 0x02, 0x02}, 0, 0},
};

TEST(JvsPacket, AnswersEachCommandOfTheTable) {
    auto bus = std::make_unique<IopBus>();
    bus->jvs.inputWords[0] = kPlayer1;
    bus->jvs.inputWords[1] = kPlayer2;
    for (const PacketCase& c : kPackets) {
        SCOPED_TRACE(c.why);
        // The coin count over the rows: 2 pulses make 2, a decrease of 5 leaves 0, and 3 pulses
        // plus 0x3FFF make 0x4002, which cut to 14 bits is 2.
        bus->jvs.coinPulses += c.coinPulsesBefore;
        const Bytes request = withChecksum(c.request);
        std::array<uint8_t, 256> answer;
        // The fill shows that the whole buffer is written: the bytes behind an answer, and all 256
        // when a packet is ignored, must come back as 0.
        answer.fill(0xCC);
        bus->processJvsPacket(request, answer);
        Bytes expected = c.answer.empty() ? Bytes{} : withChecksum(c.answer);
        expected.resize(answer.size(), 0x00);
        EXPECT_EQ(Bytes(answer.begin(), answer.end()), expected);
        if (c.nodeAfter >= 0) {
            EXPECT_EQ(bus->jvs.nodeAddress, c.nodeAfter);
        }
    }
    EXPECT_EQ(bus->jvs.coinPulses.load(), 0u);
}

TEST(JvsPacket, AnAnswerThatDoesNotFitKeepsTheBytesThatFitWithStatus4) {
    auto bus = std::make_unique<IopBus>();
    // Sent to 0xFF, the broadcast address, since a fresh node has no address yet and would ignore
    // packets to node 1.
    const Bytes request = withChecksum({0xE0, 0xFF, 0x03, 0x10, 0x11});  // identify, then a revision
    // 16 bytes hold sync, node and length, then status, report, 10 identity bytes and the
    // checksum, so the length is 13 = 0x0D. Nothing of the second command's answer fits.
    std::array<uint8_t, 16> answer{};
    bus->processJvsPacket(request, answer);
    // Room for the report and 10 identify bytes; the last byte holds the checksum.
    const Bytes expected =
        withChecksum(concat({{0xE0, 0x00, 0x0D, 0x04, 0x01}, Bytes(kIdentity.begin(), kIdentity.begin() + 10)}));
    EXPECT_EQ(Bytes(answer.begin(), answer.end()), expected);
}

// ---- The mailbox, through 16-bit bus writes ----

class JvsMailbox : public testing::Test {
protected:
    // Each 16-bit bus word carries one mailbox byte, so byte n lies at 2 * n. The 768 reply bytes
    // end at 0x1240'45FF, directly below the request.
    static constexpr uint32_t kRequest = 0x1240'4600;
    static constexpr uint32_t kReply = 0x1240'4000;

    void SetUp() override {
        bus->arcadeBoard = true;
        bus->write16(0x1241'6002, 1);  // mailbox enabled
        // The output byte is shared by the whole process and not held by the bus, so each test
        // starts from 0xAA, a value no packet here writes, and TearDown puts 0 back for the tests
        // that follow.
        publishCabinetOutputByte(0xAA);
    }
    void TearDown() override { publishCabinetOutputByte(0); }

    void put(size_t offset, const Bytes& bytes) {
        for (size_t i = 0; i < bytes.size(); ++i)
            bus->write16(kRequest + 2 * static_cast<uint32_t>(offset + i), bytes[i]);
    }
    // The header, the sequence number and the packet slots, then the last byte, which runs the exchange.
    void exchange(uint16_t sequence, const Bytes& slotA, const Bytes& slotB = {}, Bytes header = {0x6F, 0x3E}) {
        // Writing byte 767 runs the exchange on whatever the window then holds, so it must come
        // last. Both slots are cleared before they are filled, as a shorter packet would otherwise
        // leave the tail of a longer one behind it.
        put(0, header);
        put(0x18, {static_cast<uint8_t>(sequence), static_cast<uint8_t>(sequence >> 8)});
        put(0x22, Bytes(256, 0));
        put(0x22, slotA);
        put(0x122, Bytes(256, 0));
        put(0x122, slotB);
        bus->write16(kRequest + 2 * 767, 0);
    }
    uint8_t reply(size_t offset) { return bus->read8(kReply + 2 * static_cast<uint32_t>(offset)); }
    Bytes replyBytes(size_t offset, size_t count) {
        Bytes bytes;
        for (size_t i = 0; i < count; ++i) bytes.push_back(reply(offset + i));
        return bytes;
    }
    Bytes answerA(size_t count) { return replyBytes(0x5A, count); }
    Bytes answerB(size_t count) { return replyBytes(0x15A, count); }

    std::unique_ptr<IopBus> bus = std::make_unique<IopBus>();
};

const Bytes kSetAddress = withChecksum({0xE0, 0xFF, 0x03, 0xF1, 0x01});
const Bytes kSetAddressAnswer = withChecksum({0xE0, 0x00, 0x03, 0x01, 0x01});

TEST_F(JvsMailbox, AWrongHeaderChangesOnlyReplyBytes0And1) {
    // Taken before the exchange, so that the other 766 bytes can be shown to stay as they were:
    // the two header bytes are echoed, and nothing else is filled in.
    const Bytes before = replyBytes(0, 768);
    exchange(5, kSetAddress, {}, {0x6F, 0x3F});
    Bytes expected = before;
    expected[0] = 0x6F;
    expected[1] = 0x3F;
    EXPECT_EQ(replyBytes(0, 768), expected);
    EXPECT_EQ(bus->jvs.nodeAddress, 0u);
}

TEST_F(JvsMailbox, SequenceZeroFillsTheFixedFieldsButAnswersNoPacket) {
    // exchange does not write these offsets, so the four bytes stay in the request for both
    // exchanges and are expected in the reply at 0x28 and 0x42.
    put(0x10, {0xA1, 0xA2});
    put(0x1A, {0xB1, 0xB2});
    exchange(0x0102, kSetAddress);
    exchange(0, withChecksum({0xE0, 0x01, 0x02, 0x11}));
    EXPECT_EQ(replyBytes(0, 4), (Bytes{0x6F, 0x3E, 0x08, 0x02}));
    EXPECT_EQ(replyBytes(0x28, 9), (Bytes{0xA1, 0xA2, 0x10, 0x52, 0x10, 0x52, 0x10, 0x52, 0x70}));
    EXPECT_EQ(replyBytes(0x42, 2), (Bytes{0xB1, 0xB2}));
    EXPECT_EQ(reply(0x57), 2u) << "both exchanges are counted";
    EXPECT_EQ(replyBytes(0x40, 2), (Bytes{0x02, 0x01})) << "the last answered sequence stays";
    EXPECT_EQ(answerA(kSetAddressAnswer.size()), kSetAddressAnswer) << "slot A keeps the earlier answer";
    EXPECT_EQ(reply(0x5A + kSetAddressAnswer.size()), 0u);
}

TEST_F(JvsMailbox, SlotAIsAnsweredOncePerSequenceNumber) {
    exchange(1, kSetAddress);
    EXPECT_EQ(answerA(kSetAddressAnswer.size()), kSetAddressAnswer);
    const Bytes coins = withChecksum({0xE0, 0x01, 0x03, 0x21, 0x01});
    bus->jvs.coinPulses = 1;
    // Were the repeated packet run, it would take the waiting pulse; the pulse still being there
    // afterwards proves that it was not.
    exchange(1, coins);
    EXPECT_EQ(answerA(kSetAddressAnswer.size()), kSetAddressAnswer) << "a repeated sequence keeps the old answer";
    EXPECT_EQ(bus->jvs.coinPulses.load(), 1u);
    exchange(2, coins);
    EXPECT_EQ(answerA(8), withChecksum({0xE0, 0x00, 0x05, 0x01, 0x01, 0x00, 0x01}));
    EXPECT_EQ(replyBytes(0x40, 2), (Bytes{0x02, 0x00}));
    EXPECT_EQ(reply(0x57), 3u);
}

TEST_F(JvsMailbox, SlotBIsAnsweredEveryTimeAndSlotAOnlyOnANewSequence) {
    exchange(1, kSetAddress);
    const Bytes switches = withChecksum({0xE0, 0x01, 0x04, 0x20, 0x01, 0x01});
    const Bytes coins = withChecksum({0xE0, 0x01, 0x03, 0x21, 0x01});
    const auto switchAnswer = [](uint8_t player1) {
        return withChecksum({0xE0, 0x00, 0x05, 0x01, 0x01, 0x00, player1});
    };
    const auto coinAnswer = [](uint8_t count) { return withChecksum({0xE0, 0x00, 0x05, 0x01, 0x01, 0x00, count}); };

    // Inputs and pulses change between exchanges so that a fresh answer differs from a kept one.
    // Slot A goes 0x11, 0x11, 0x22; slot B counts 1, 2 and then 2 again, as no pulse is added
    // before the last exchange.
    bus->jvs.inputWords[0] = playerWord(0x0011, 0, 0);
    bus->jvs.coinPulses = 1;
    exchange(7, switches, coins);
    EXPECT_EQ(answerB(8), coinAnswer(1));
    EXPECT_EQ(answerA(8), switchAnswer(0x11)) << "the path with slot B keeps its own sequence number";

    bus->jvs.inputWords[0] = playerWord(0x0022, 0, 0);
    bus->jvs.coinPulses = 1;
    exchange(7, switches, coins);
    EXPECT_EQ(answerB(8), coinAnswer(2));
    EXPECT_EQ(answerA(8), switchAnswer(0x11));

    exchange(8, switches, coins);
    EXPECT_EQ(answerB(8), coinAnswer(2));
    EXPECT_EQ(answerA(8), switchAnswer(0x22));
    EXPECT_EQ(reply(0x57), 4u);
}

TEST_F(JvsMailbox, TheGeneralPurposeOutputIsTheCabinetOutputByte) {
    // One broadcast packet assigns node 1 and then sets one output byte to 0x40, so the answer
    // holds two reports.
    exchange(1, withChecksum({0xE0, 0xFF, 0x06, 0xF1, 0x01, 0x32, 0x01, 0x40}));
    EXPECT_EQ(answerA(7), withChecksum({0xE0, 0x00, 0x04, 0x01, 0x01, 0x01}));
    EXPECT_EQ(cabinetOutputByte(), 0x40u);
    // The count says 2 but only one byte follows, and the 0x20 that did arrive is not put out
    // either.
    exchange(2, withChecksum({0xE0, 0x01, 0x04, 0x32, 0x02, 0x20}));  // a data byte missing: status 2
    EXPECT_EQ(cabinetOutputByte(), 0x40u);
    exchange(3, withChecksum({0xE0, 0x01, 0x03, 0xF0, 0xD9}));
    EXPECT_EQ(cabinetOutputByte(), 0u);
    EXPECT_EQ(bus->jvs.nodeAddress, 0u);
}

TEST_F(JvsMailbox, TheSyncTraceStopsAfterSixtyLines) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process reads the switch anew
    // Judges the child's error output: it counts the tagged lines, then checks that the very first
    // is the broadcast and that command 0x11 to node 1 shows up as well.
    const auto sixtyDistinctLines = [](const std::string& err) {
        size_t lines = 0;
        for (size_t at = err.find("[ZOR7 JVS]"); at != std::string::npos; at = err.find("[ZOR7 JVS]", at + 1)) ++lines;
        return lines == 60 &&
               err.find("[ZOR7 JVS]") == err.find("[ZOR7 JVS] node=0 dest=255 command=0xf1 length=3\n") &&
               err.find("[ZOR7 JVS] node=1 dest=1 command=0x11 length=2\n") != std::string::npos;
    };
    // The switch is set inside the child, so the parent's environment stays as it was. The loop
    // alternates 0x11 and 0x12 because a repeated pair gives no line; its 197 exchanges are far
    // more than the 59 lines left after the first one, so the limit is reached.
    EXPECT_EXIT(
        {
            ::setenv("ZOR7_TRACE_SYNC", "1", 1);
            exchange(1, kSetAddress);
            exchange(2, kSetAddress);  // the same pair again: no line
            for (uint16_t sequence = 3; sequence < 200; ++sequence)
                exchange(sequence, withChecksum({0xE0, 0x01, 0x02, static_cast<uint8_t>(sequence % 2 ? 0x11 : 0x12)}));
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), testing::Matcher<const std::string&>(testing::Truly(sixtyDistinctLines)));
}

}  // namespace
