#pragma once
// The SIO2 serial controller at 0x1F808200-0x1F808283 with its two ports, as the IOP bus reaches it:
// the register words, the command-byte FIFO at 0x1F808260 and the answer FIFO at 0x1F808264.
//
// No device answers on the ports here: the registers are stored and read back, command bytes are
// dropped and the answer FIFO is always empty, so every answer byte reads 0xFF (an empty slot). Each
// port's memory card keeps its image path, but no image file is opened.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace orun::iop::detail {

// The memory card behind one port. Port 0's image path is set by the emulator core's reset; a changed
// path closes the image and clears the open-failure mark.
struct Sio2MemoryCard {
    std::string openPath;   // the image currently open, empty when none
    std::string imagePath;  // the configured image path
    bool openFailed = false;
    std::vector<uint8_t> image;

    void close() {
        image.clear();
        openPath.clear();
    }
};

class Sio2 {
public:
    static constexpr uint32_t kFirstRegister = 0x1F80'8200;
    static constexpr uint32_t kLastRegister = 0x1F80'8283;
    static constexpr uint32_t kCommandFifo = 0x1F80'8260;  // 8-bit writes
    static constexpr uint32_t kAnswerFifo = 0x1F80'8264;   // 8-bit reads

    Sio2() { reset(); }

    static bool isRegister(uint32_t address) { return address >= kFirstRegister && address <= kLastRegister; }

    uint32_t readRegister(uint32_t address) const;
    void writeRegister(uint32_t address, uint32_t value);

    void pushCommandByte(uint8_t value);
    uint8_t popAnswerByte();

    // The registers' power-on values; the cards keep their images.
    void reset();

    Sio2MemoryCard cards[2];

private:
    static constexpr uint32_t kCtrl = 0x1F80'8268;
    static constexpr uint32_t kRecv2 = 0x1F80'8270;
    std::array<uint32_t, (kLastRegister + 1 - kFirstRegister) / 4> m_words{};
};

}  // namespace orun::iop::detail
