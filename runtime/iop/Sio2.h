#pragma once
// The SIO2 serial controller at 0x1F808200-0x1F808283 with its two ports, as the IOP bus reaches it: the
// transfer descriptors and register words, the command-byte FIFO at 0x1F808260 and the answer FIFO at
// 0x1F808264. Each port has a memory card; only port 0's is given an image file, so port 1 answers as
// an empty slot. A pad on port 0 always reports a neutral state (the cabinet's inputs come over JVS).
//
// The controller does not reach the interrupt controller or the DMA channels itself: the bus raises
// line 17 when interruptDue is set after a register write, and runs channels 11 and 12 through
// pushCommandByte and popAnswerByte with dmaBlock set.

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "common/FsUtil.h"

namespace orun::iop::detail {

// The memory card behind one port, backed by a raw image file: 16,384 pages of 512 data bytes and 16
// spare bytes, no header, erased bytes 0xFF. The image opens on the first card command and stays open
// read-write until the path changes or the card is destroyed; the bytes in memory are authoritative.
struct Sio2MemoryCard {
    static constexpr uint32_t kPageBytes = 528;  // 512 data + 16 spare
    static constexpr uint32_t kPageCount = 16'384;
    static constexpr uint64_t kImageBytes = uint64_t{kPageBytes} * kPageCount;  // 0x840000
    static constexpr uint8_t kDefaultTerminator = 0x55;

    uint8_t terminator = kDefaultTerminator;  // ends every card answer
    std::string openPath;                     // the image currently open, empty when none
    std::string imagePath;                    // the configured image path; port 0's is set by the core's reset
    bool openFailed = false;                  // an open failed: not retried until the path changes
    std::vector<uint8_t> image;               // empty while no image is open, else kImageBytes
    FsUtil::ManagedFile file;                 // the image file, open for reading and writing
    uint64_t position = 0;                    // byte offset into the image
    bool writeFailureReported = false;        // a failed write or flush was reported for this open image

    // Closes any open image, creates a missing file as kImageBytes of 0xFF, and loads the file over an
    // erased image (a shorter file leaves the rest 0xFF, bytes past the image are ignored).
    bool open(const std::string& path);
    void close();
    // Writes image bytes [offset, offset + length) to the file and flushes. A failure is reported once per
    // open image; the card protocol cannot tell the guest.
    void save(uint64_t offset, uint64_t length);

    bool isOpen() const { return !image.empty(); }
};

// The pad's modes, as its configuration commands leave them.
struct Sio2PadState {
    static constexpr std::array<uint8_t, 6> kInitialMotorMap = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};

    bool analogMode = false;
    bool configMode = false;
    bool pressureMode = false;
    std::array<uint8_t, 6> motorMap = kInitialMotorMap;
};

class Sio2 {
public:
    static constexpr uint32_t kFirstRegister = 0x1F80'8200;
    static constexpr uint32_t kLastRegister = 0x1F80'8283;
    static constexpr uint32_t kSend3 = 0x1F80'8200;        // 16 transfer descriptors
    static constexpr uint32_t kSend12 = 0x1F80'8240;       // send1 at +8i, send2 at +8i + 4, i < 4
    static constexpr uint32_t kCommandFifo = 0x1F80'8260;  // 8-bit writes
    static constexpr uint32_t kAnswerFifo = 0x1F80'8264;   // 8-bit reads
    static constexpr uint32_t kCtrl = 0x1F80'8268;
    static constexpr uint32_t kRecv1 = 0x1F80'826C;
    static constexpr uint32_t kRecv2 = 0x1F80'8270;
    static constexpr uint32_t kRecv3 = 0x1F80'8274;
    static constexpr uint32_t kExtra0 = 0x1F80'8278;
    static constexpr uint32_t kExtra1 = 0x1F80'827C;
    static constexpr uint32_t kIstat = 0x1F80'8280;
    static constexpr uint32_t kDescriptorCount = 16;

    // recv1 after a command for an empty slot or an unknown device, and after a card command.
    static constexpr uint32_t kRecv1NoDevice = 0x1D100;
    static constexpr uint32_t kRecv1Card = 0x1100;

    Sio2() { reset(); }

    static bool isRegister(uint32_t address) { return address >= kFirstRegister && address <= kLastRegister; }

    uint32_t readRegister(uint32_t address) const;
    void writeRegister(uint32_t address, uint32_t value);

    void pushCommandByte(uint8_t value);
    // 0xFF when the answer queue is empty.
    uint8_t popAnswerByte();

    // The controller's power-on state; the cards keep their open images.
    void reset();

    std::array<uint32_t, kDescriptorCount> send3{};  // bit 0 port, bits 8-17 command bytes
    std::array<uint32_t, 4> send1{};
    std::array<uint32_t, 4> send2{};
    uint32_t ctrl = 0;
    uint32_t recv1 = 0;
    uint32_t recv2 = 0;
    uint32_t recv3 = 0;
    uint32_t extra[2] = {};  // 0x1F808278 and 0x1F80827C, stored only
    uint32_t istat = 0;
    bool interruptDue = false;  // the bus raises line 17 and clears it after a register write
    std::deque<uint8_t> inputFifo;
    std::deque<uint8_t> outputFifo;
    uint32_t transferIndex = 0;
    uint32_t expectedLength = 0;
    uint32_t dmaBlock = 0;  // bytes per DMA block; 0 while bytes come one by one
    uint32_t port = 0;
    bool inTransfer = false;
    bool skipTransfer = false;
    Sio2MemoryCard cards[2];
    Sio2PadState pad;

private:
    void dispatchCommand();
    void answerCard(Sio2MemoryCard& card);
    void answerPad();
    void answer(uint8_t byte) { outputFifo.push_back(byte); }
    // The next command byte, 0 when the command has no more.
    uint8_t takeInput();
};

}  // namespace orun::iop::detail
