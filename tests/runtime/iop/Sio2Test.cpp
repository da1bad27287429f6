/*
 * Drives the SIO2 serial port through its bus registers and checks the answers of the memory card
 * and pad behind it. A test writes descriptors that give each command a port and a length, pushes
 * command bytes into one queue and reads the answers from another. The card tests back slot 0 with
 * an image in a temporary folder and compare answers, the image in memory and the file. The
 * remaining tests cover descriptor sequencing, interrupts and DMA. Writing descriptor 0 starts a
 * new sequence, so it comes before the command bytes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "runtime/iop/IopBus.h"
#include "tests/support/TempDir.h"

namespace {

using namespace orun::iop::detail;
using Bytes = std::vector<uint8_t>;
using testing::HasSubstr;

constexpr uint32_t kSend3 = 0x1F80'8200;
constexpr uint32_t kCommandFifo = 0x1F80'8260;
constexpr uint32_t kAnswerFifo = 0x1F80'8264;
constexpr uint32_t kCtrl = 0x1F80'8268;
constexpr uint32_t kRecv1 = 0x1F80'826C;
constexpr uint32_t kIstat = 0x1F80'8280;
// 16384 pages of 528 bytes, or 8650752 bytes.
constexpr uint64_t kImageBytes = 0x84'0000;
constexpr uint64_t kPage = 528;

// The port sits in the low bits and the length starts at bit 8: port 1 with 3 bytes gives 0x301.
constexpr uint32_t descriptor(uint32_t port, uint32_t length) {
    return port | length << 8;
}

// The page number goes low byte first and is followed by a zero byte: page 16384 becomes 00 40 00
// 00 00.
Bytes page(uint32_t number) {
    const Bytes bytes = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                         static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24), 0x00};
    return bytes;
}

Bytes concat(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Reads the host file itself, not the card's copy in memory. Bytes that a short file cannot supply
// stay 0.
Bytes readFile(const std::filesystem::path& path, uint64_t offset, size_t count) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    Bytes bytes(count);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
    return bytes;
}

class Sio2Port : public testing::Test {
protected:
    // One command on a port: a descriptor of its length (the next one ends the sequence), its bytes through
    // the FIFO port, and every answer byte it queued.
    Bytes command(const Bytes& bytes, uint32_t port = 0) {
        // The end marker goes in first, so a descriptor left by an earlier sequence cannot follow
        // this command once descriptor 0 restarts the port.
        bus->write32(kSend3 + 4, 0);
        bus->write32(kSend3, descriptor(port, static_cast<uint32_t>(bytes.size())));
        for (const uint8_t byte : bytes) bus->write8(kCommandFifo, byte);
        return drain();
    }
    // The loop looks at the queue itself, because the port answers 0xFF when empty and that is
    // also a valid answer byte.
    Bytes drain() {
        Bytes answer;
        while (!bus->sio2.outputFifo.empty()) answer.push_back(bus->read8(kAnswerFifo));
        return answer;
    }
    uint32_t recv1() { return bus->read32(kRecv1); }

    std::unique_ptr<IopBus> bus = std::make_unique<IopBus>();
};

// ---- Memory card ----

TEST_F(Sio2Port, WithoutAnImagePathTheCardSlotIsEmpty) {
    EXPECT_EQ(command({0x81, 0x26, 0, 0, 0, 0}), Bytes(6, 0xFF));
    // An empty slot differs from an answering device, which leaves 0x1100, by the extra bits
    // 0x1C000.
    EXPECT_EQ(recv1(), 0x1D100u);
    EXPECT_EQ(command({0x81, 0x11, 0, 0}, 1), Bytes(4, 0xFF)) << "port 1 has no image";
    EXPECT_EQ(command({0x21, 0x00, 0x00}), Bytes(3, 0xFF)) << "no device answers 0x21";
    EXPECT_EQ(recv1(), 0x1D100u);
    EXPECT_EQ(bus->read8(kAnswerFifo), 0xFFu) << "an empty answer queue";
}

class Sio2Card : public Sio2Port {
protected:
    // Only the path is set here. The card opens its image on a later command, so a test can still
    // write the file or change the path first.
    void SetUp() override { bus->sio2.cards[0].imagePath = image.string(); }

    // A card image of erased bytes with a few set, written before the card opens it.
    void writeImage(std::initializer_list<std::pair<uint64_t, uint8_t>> bytes) {
        Bytes data(kImageBytes, 0xFF);
        for (const auto& [offset, value] : bytes) data[offset] = value;
        // The temporary stream closes at the end of the statement, so the whole image is in the
        // file before the card opens it.
        std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    }

    testing_support::TempDir dir;
    std::filesystem::path image = dir / "mc0.ps2";
};

TEST_F(Sio2Card, AMissingImageIsCreatedErasedAndAnswersItsGeometry) {
    // After 0x2B come low-byte-first values: 0x0200, 0x0010 pages to an erase block and 0x4000
    // pages in all. The byte 0x52 is the XOR of the data bytes, 0x02 ^ 0x10 ^ 0x40, and 0x55 is
    // the terminator.
    EXPECT_EQ(command({0x81, 0x26, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
              (Bytes{0x00, 0x00, 0x2B, 0x00, 0x02, 0x10, 0x00, 0x00, 0x40, 0x00, 0x00, 0x52, 0x55}));
    EXPECT_EQ(recv1(), 0x1100u);
    ASSERT_EQ(std::filesystem::file_size(image), 8'650'752u);
    const Bytes file = readFile(image, 0, kImageBytes);
    EXPECT_EQ(std::count(file.begin(), file.end(), 0xFF), static_cast<std::ptrdiff_t>(kImageBytes));
    EXPECT_EQ(command({0x81, 0x12, 0, 0}), (Bytes{0x00, 0x00, 0x2B, 0x55}));
}

TEST_F(Sio2Card, TheTerminatorCanBeSetAndRead) {
    // The new terminator already closes the answer to the command that sets it. Reading it back
    // gives 0xAA twice, once as the value and once as the terminator.
    EXPECT_EQ(command({0x81, 0x27, 0xAA, 0, 0}), (Bytes{0x00, 0x00, 0x00, 0x2B, 0xAA}));
    EXPECT_EQ(command({0x81, 0x28, 0, 0, 0}), (Bytes{0x00, 0x00, 0x2B, 0xAA, 0xAA}));
    bus->reset();
    EXPECT_EQ(command({0x81, 0x28, 0, 0, 0}), (Bytes{0x00, 0x00, 0x2B, 0xAA, 0xAA}))
        << "the card keeps its open image across a bus reset";
}

TEST_F(Sio2Card, WritesOnlyClearBitsAndEraseRestoresABlock) {
    const uint64_t at = 5 * kPage;
    // Two bytes of page 5 start at 0xF0 so that a write can be seen to clear bits. Offsets 0x20FF
    // and 0x2100 are the last byte of the first erase block and the first byte of the next.
    writeImage({{at, 0xF0}, {at + 1, 0xF0}, {0x20FF, 0x00}, {0x2100, 0x00}});
    EXPECT_EQ(command(concat({0x81, 0x22}, page(5))), (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2B, 0x55}));
    // Writes AND into the image: 0xF0 & 0x0F is 0x00 and 0xF0 & 0x3C is 0x30. The answer carries
    // the XOR of the bytes sent, 0x0F ^ 0x3C = 0x33, not of the bytes stored.
    EXPECT_EQ(command({0x81, 0x42, 0x02, 0x0F, 0x3C, 0, 0, 0, 0}),
              (Bytes{0x00, 0x00, 0x00, 0x2B, 0x00, 0x00, 0x33, 0x55}));
    EXPECT_EQ(bus->sio2.cards[0].image[at], 0x00u);
    EXPECT_EQ(bus->sio2.cards[0].image[at + 1], 0x30u);
    EXPECT_EQ(readFile(image, at, 3), (Bytes{0x00, 0x30, 0xFF})) << "the written bytes reach the file";

    // Command 0x23 sets the read position back to the start of page 5. The checksum now covers the
    // stored bytes: 0x00 ^ 0x30 ^ 0xFF = 0xCF.
    command(concat({0x81, 0x23}, page(5)));
    EXPECT_EQ(command({0x81, 0x43, 0x03, 0, 0, 0, 0, 0}),
              (Bytes{0x00, 0x00, 0x00, 0x2B, 0x00, 0x30, 0xFF, 0xCF, 0x55}));

    // Naming page 0 erases pages 0 to 15, since 16 * 528 is 0x2100, and so restores page 5 too.
    command(concat({0x81, 0x21}, page(0)));
    EXPECT_EQ(command({0x81, 0x82, 0, 0}), (Bytes{0x00, 0x00, 0x2B, 0x55}));
    EXPECT_EQ(readFile(image, at, 2), (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(readFile(image, 0x20FF, 2), (Bytes{0xFF, 0x00})) << "exactly 0x2100 bytes are erased";
    EXPECT_EQ(bus->sio2.cards[0].image[0x2100], 0x00u);
}

TEST_F(Sio2Card, TheLastPageIsTheEndOfTheImage) {
    writeImage({{16'383 * kPage, 0xA5}, {kImageBytes - 1, 0x5A}});
    command(concat({0x81, 0x23}, page(16'383)));
    // The answer has four leading bytes, the data, a checksum and the terminator, so data starts
    // at index 4. The count is a single byte, which is why a page of 528 takes several reads; each
    // goes on where the last one stopped.
    const auto read = [&](uint8_t count) { return command(concat({0x81, 0x43, count}, Bytes(size_t{count} + 3, 0))); };
    EXPECT_EQ(read(240)[4], 0xA5u);
    read(240);
    const Bytes tail = read(48);  // 528 bytes in all
    EXPECT_EQ(tail[4 + 47], 0x5Au);
    EXPECT_EQ(read(1), (Bytes{0x00, 0x00, 0x00, 0x2B, 0xFF, 0xFF, 0x55})) << "past the image reads 0xFF";

    // Page 16384 would begin exactly at the end of the image, so a write that got through would
    // make the file longer.
    command(concat({0x81, 0x22}, page(16'384)));
    command({0x81, 0x42, 0x01, 0x00, 0, 0, 0, 0});
    EXPECT_EQ(std::filesystem::file_size(image), kImageBytes) << "a write past the image is ignored";
    command(concat({0x81, 0x23}, page(16'384)));
    EXPECT_EQ(read(1)[4], 0xFFu);
}

TEST_F(Sio2Card, AnImageThatCannotBeCreatedIsReportedOnceAndTheSlotIsEmpty) {
    // The parent folder does not exist, so the file can be neither opened nor created.
    const std::string missing = (dir / "no-such-folder" / "mc0.ps2").string();
    bus->sio2.cards[0].imagePath = missing;
    testing::internal::CaptureStderr();
    EXPECT_EQ(command({0x81, 0x26, 0, 0}), Bytes(4, 0xFF));
    EXPECT_EQ(command({0x81, 0x26, 0, 0}), Bytes(4, 0xFF));
    const std::string err = testing::internal::GetCapturedStderr();
    // Two commands ran during the capture, and the exact comparison allows one message for both.
    // The text counts slots from 1, while the cards array counts from 0.
    EXPECT_EQ(err, "[IOP] could not open or create memory card image " + missing +
                       "; check the folder exists and is writable. Slot 1 reads as empty.\n");
    EXPECT_EQ(recv1(), 0x1D100u);
}

TEST_F(Sio2Card, AWriteThatFailsAfterTheOpenIsReportedOnce) {
    // Makes the child process start the test program afresh instead of continuing from a plain
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Accepts exactly one report line, and it must carry the system's text for a file that exceeds
    // the size limit.
    const auto reportedOnce = [](const std::string& err) {
        const std::string line = "[IOP] could not write memory card image ";
        const size_t first = err.find(line);
        return first != std::string::npos && err.find(line, first + 1) == std::string::npos &&
               err.find("mc0.ps2 (File too large)") != std::string::npos;
    };
    // Runs in a child because the lowered file size limit and ignored signal would affect later
    // tests. The image must be open first, as creating it needs far more than 4096 bytes. With
    // SIGXFSZ ignored, a write past the limit returns an error instead of killing the process.
    // Page 100 starts at byte 52800, so both writes fail on the file, yet memory must hold 0x0F
    // and 0x03, which the exit code reports.
    EXPECT_EXIT(
        {
            command({0x81, 0x12, 0, 0});  // opens the image while the file may still grow
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = 4096;
            setrlimit(RLIMIT_FSIZE, &limit);
            command(concat({0x81, 0x22}, page(100)));
            command({0x81, 0x42, 0x01, 0x0F, 0, 0, 0});
            command({0x81, 0x42, 0x01, 0x03, 0, 0, 0});
            const auto& image = bus->sio2.cards[0].image;
            std::_Exit(image[100 * kPage] == 0x0F && image[100 * kPage + 1] == 0x03 ? 0 : 1);  // memory keeps both
        },
        testing::ExitedWithCode(0), testing::Matcher<const std::string&>(testing::Truly(reportedOnce)));
}

// ---- Pad ----

TEST_F(Sio2Port, ThePadIsNeutralInEveryMode) {
    struct Exchange {
        const char* why;
        Bytes command;
        Bytes answer;
    };
    // Three leading bytes and 18 data bytes. The low digit of the id counts data in pairs: 9 in
    // 0x79 gives 18, 1 in 0x41 gives 2.
    const Bytes poll18 = concat({0xFF, 0x79, 0x5A, 0xFF, 0xFF, 0x7F, 0x7F, 0x7F, 0x7F}, Bytes(12, 0x00));
    // The rows form one conversation and depend on their order. Entering configuration changes the
    // id from 0x41 to 0xF3 from the next command on, the second motor map command returns what the
    // first one stored, and the final polls show the analog and pressure settings made before
    // leaving.
    const Exchange exchanges[] = {
        {"digital poll", {0x01, 0x42, 0x00, 0x00, 0x00}, {0xFF, 0x41, 0x5A, 0xFF, 0xFF}},
        {"enter configuration", {0x01, 0x43, 0x00, 0x01, 0x00}, {0xFF, 0x41, 0x5A, 0xFF, 0xFF}},
        {"set analog mode", {0x01, 0x44, 0x00, 0x01, 0x00}, {0xFF, 0xF3, 0x5A, 0x00, 0x00}},
        {"query model",
         {0x01, 0x45, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         {0xFF, 0xF3, 0x5A, 0x03, 0x02, 0x01, 0x02, 0x01, 0x00}},
        {"motor map answers the old map",
         {0x01, 0x4D, 0x00, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A},
         {0xFF, 0xF3, 0x5A, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"motor map answers the new map",
         {0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF},
         {0xFF, 0xF3, 0x5A, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A}},
        {"pressure",
         {0x01, 0x4F, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x00, 0x00},
         {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5A}},
        {"leave configuration",
         {0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"a poll with pressures: id 0x79 and 18 data bytes", concat({0x01, 0x42}, Bytes(19, 0x00)), poll18},
        {"answer bytes past the data are 0", concat({0x01, 0x42}, Bytes(21, 0x00)), concat(poll18, {0x00, 0x00})},
    };
    for (const Exchange& e : exchanges) {
        SCOPED_TRACE(e.why);
        EXPECT_EQ(command(e.command), e.answer);
    }
    EXPECT_EQ(recv1() & 0x1300u, 0x1100u) << "recv1 bit 8 set after a fresh sequence";
}

TEST_F(Sio2Port, ThePadTogglesRecv1AndPort1HasNoPad) {
    // Three descriptors in one sequence split the nine bytes into three commands; the last goes to
    // port 1, where each byte is answered with 0xFF.
    bus->write32(kSend3, descriptor(0, 3));
    bus->write32(kSend3 + 4, descriptor(0, 3));
    bus->write32(kSend3 + 8, descriptor(1, 3));
    for (int i = 0; i < 3; ++i)
        for (const uint8_t byte : {0x01, 0x42, 0x00}) bus->write8(kCommandFifo, byte);
    EXPECT_EQ(drain(), (Bytes{0xFF, 0x41, 0x5A, 0xFF, 0x41, 0x5A, 0xFF, 0xFF, 0xFF}));
    // 0x100, then 0x200 (bit 8 cleared, bit 9 set), then 0x300; bit 12 each time and the port-1 bits.
    EXPECT_EQ(recv1(), 0x1300u | 0x2D000u);
}

// ---- Descriptors, registers and DMA ----

TEST_F(Sio2Port, AZeroLengthDescriptorStopsBytesUntilSend3Index0IsWritten) {
    bus->write32(kSend3, descriptor(0, 2));
    bus->write32(kSend3 + 4, descriptor(0, 0));
    bus->write32(kSend3 + 8, descriptor(0, 2));
    for (const uint8_t byte : {0x81, 0x11, 0x81, 0x11}) bus->write8(kCommandFifo, byte);
    EXPECT_EQ(drain(), Bytes(2, 0xFF)) << "only the first command";
    // Bytes after the zero descriptor are dropped, not kept for the next sequence.
    EXPECT_TRUE(bus->sio2.inputFifo.empty());
    // Descriptor 1 is still zero, so the restarted sequence again takes a single two-byte command.
    bus->write32(kSend3, descriptor(0, 2));
    for (const uint8_t byte : {0x81, 0x11}) bus->write8(kCommandFifo, byte);
    EXPECT_EQ(drain(), Bytes(2, 0xFF));
}

TEST_F(Sio2Port, CtrlRaisesLine17AndIstatAcknowledges) {
    EXPECT_EQ(bus->read32(kCtrl), 0x3BCu);
    EXPECT_EQ(bus->read32(0x1F80'8270), 0xFu);
    bus->write32(0x1F80'8244, 0x22);  // send2[0] sits between send1[0] and send1[1]
    bus->write32(0x1F80'8248, 0x11);
    EXPECT_EQ(bus->sio2.send2[0], 0x22u);
    EXPECT_EQ(bus->sio2.send1[1], 0x11u);

    // Bit 0 sets istat and requests the interrupt; until istat is acknowledged, repeating the
    // write adds no request.
    bus->write32(kCtrl, 1);
    ASSERT_EQ(bus->interruptRequests.size(), 1u);
    EXPECT_EQ(bus->interruptRequests[0].line, 17u);
    EXPECT_EQ(bus->interruptRequests[0].delay, 64u);
    EXPECT_EQ(bus->read32(kIstat), 1u);
    bus->write32(kCtrl, 1);
    EXPECT_EQ(bus->interruptRequests.size(), 1u) << "no new interrupt while istat is set";
    bus->write32(kIstat, 1);
    EXPECT_EQ(bus->read32(kIstat), 0u);

    command({0x01, 0x42, 0x00});
    // command() drains its answers, so this exchange is sent by hand to leave three bytes queued
    // for the ctrl write to clear.
    bus->write32(kSend3, descriptor(0, 3));
    for (const uint8_t byte : {0x01, 0x42, 0x00}) bus->write8(kCommandFifo, byte);
    bus->write32(kCtrl, 0xC);
    EXPECT_TRUE(bus->sio2.outputFifo.empty()) << "ctrl bits 2 and 3 empty the queues";
}

TEST_F(Sio2Card, DmaFeedsOneCommandPerBlockAndReadsPastTheAnswersAsFF) {
    const Bytes padCommand = {0x01, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    const Bytes cardCommand = concat({0x81, 0x28}, Bytes(6, 0x00));
    bus->writeBlock(0x6000, padCommand.data(), padCommand.size());
    bus->writeBlock(0x6008, cardCommand.data(), cardCommand.size());
    // One descriptor for each 8-byte block, so the pad command and the card command stay separate.
    bus->write32(kSend3, descriptor(0, 8));
    bus->write32(kSend3 + 4, descriptor(0, 8));
    bus->write32(0x1F80'1540, 0x6000);
    bus->write32(0x1F80'1544, 0x0002'0002);  // two blocks of 8 bytes
    // This write starts the transfer. Afterwards the address has moved on by 16 bytes, and the
    // control register reads back 1 because the start bit, bit 24, is cleared.
    bus->write32(0x1F80'1548, 0x0100'0001);
    EXPECT_EQ(bus->read32(0x1F80'1540), 0x6010u);
    EXPECT_EQ(bus->read32(0x1F80'1548), 0x1u);
    // The pad answers one byte per command byte; the card's five bytes are padded with zeros to a block.
    EXPECT_EQ(bus->sio2.outputFifo.size(), 16u);

    bus->write32(0x1F80'1550, 0x7000);
    // The low half counts words in a block and the high half counts blocks: 6 words * 1 block is
    // 24 bytes. The 8 bytes beyond the queue arrive as 0xFF.
    bus->write32(0x1F80'1554, 0x0001'0006);  // 24 bytes, more than the 16 queued
    bus->write32(0x1F80'1558, 0x0100'0000);
    Bytes read(24);
    for (size_t i = 0; i < read.size(); ++i) read[i] = bus->read8(0x7000 + static_cast<uint32_t>(i));
    const Bytes expected =
        concat({0xFF, 0x41, 0x5A, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2B, 0x55, 0x55, 0x00, 0x00, 0x00},
               Bytes(8, 0xFF));
    EXPECT_EQ(read, expected);
    // DMA must mark its target as written, just as stores by the processor do.
    EXPECT_TRUE(bus->isWritten(0x7000, 24));
    ASSERT_EQ(bus->interruptRequests.size(), 2u);
    EXPECT_EQ(bus->interruptRequests[0].line, 44u);
    EXPECT_EQ(bus->interruptRequests[0].delay, 64u);
    EXPECT_EQ(bus->interruptRequests[1].line, 45u);
}

}  // namespace
