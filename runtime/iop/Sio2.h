#pragma once
// The SIO2 serial controller at 0x1F808200-0x1F808283 with its two ports, as the IOP bus reaches it:
// the register words, the command-byte FIFO at 0x1F808260 and the answer FIFO at 0x1F808264.
//
// No device answers on the ports here: the registers are stored and read back, command bytes are
// dropped and the answer FIFO is always empty, so every answer byte reads 0xFF (an empty slot).

#include <array>
#include <cstdint>

namespace orun::iop::detail {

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

    void reset();

private:
    static constexpr uint32_t kCtrl = 0x1F80'8268;
    static constexpr uint32_t kRecv2 = 0x1F80'8270;
    std::array<uint32_t, (kLastRegister + 1 - kFirstRegister) / 4> m_words{};
};

}  // namespace orun::iop::detail
