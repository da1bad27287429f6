#pragma once
// SPU2 register scripts as the IOP writes them on its bus, and PS-ADPCM blocks to feed the voices.

#include <array>
#include <cstdint>
#include <span>

#include "runtime/iop/IopBus.h"

namespace spu2_test {

constexpr uint32_t kWindow = 0x1F90'0000;
constexpr uint32_t kCoreStride = 0x400;

// Core registers.
constexpr uint32_t kVmixl0 = 0x188, kVmixl1 = 0x18A, kVmixr0 = 0x190, kVmixr1 = 0x192, kMmix = 0x198;
constexpr uint32_t kAttr = 0x19A, kIrqa = 0x19C, kKon0 = 0x1A0, kKon1 = 0x1A2, kKoff0 = 0x1A4, kKoff1 = 0x1A6;
constexpr uint32_t kTsa = 0x1A8, kDataPort = 0x1AC, kAdma = 0x1B0, kEndx0 = 0x340, kEndx1 = 0x342, kStatx = 0x344;
// Voice registers, at voice * 16.
constexpr uint32_t kVolL = 0x0, kVolR = 0x2, kPitch = 0x4, kAdsr1 = 0x6, kAdsr2 = 0x8, kEnvx = 0xA, kVolXL = 0xC;
// Voice addresses, at 0x1C0 + 12 * voice.
constexpr uint32_t kSsa = 0, kLsax = 4, kNax = 8;
// Per-core common registers, at 0x760 + 0x28 * core.
constexpr uint32_t kMvolL = 0x0, kMvolR = 0x2, kAvolL = 0x8, kAvolR = 0xA, kBvolL = 0xC, kBvolR = 0xE;
constexpr uint32_t kIrqInfo = 0x7C2;

constexpr uint16_t kAttrIrqEnable = 1u << 6;
constexpr uint16_t kVolumeMinusOne = 0x4000;  // -32768: s * v >> 15 is -s
// ADSR1 whose attack steps once in 2^20 samples: with ENVX written to 0x7FFF after key on, the envelope holds.
constexpr uint16_t kHoldingAdsr1 = 0x7F00;

using AdpcmBlock = std::array<uint16_t, 8>;

// A block as sound RAM holds it: the shift and filter byte, the flag byte, then 28 nibbles, low nibble first.
inline AdpcmBlock adpcmBlock(uint8_t shiftFilter, uint8_t flags, const std::array<uint8_t, 28>& nibbles) {
    AdpcmBlock block{};
    block[0] = static_cast<uint16_t>(shiftFilter | (flags << 8));
    for (size_t i = 0; i < 28; ++i) block[1 + i / 4] |= static_cast<uint16_t>((nibbles[i] & 0xF) << (4 * (i % 4)));
    return block;
}

// The filter-0 sample of a nibble at a shift of at most 12.
inline int32_t filter0Sample(uint8_t nibble, uint32_t shift) {
    return static_cast<int16_t>(static_cast<uint16_t>(nibble << 12)) >> shift;
}

class Spu2Script {
public:
    explicit Spu2Script(orun::iop::detail::IopBus& bus) : m_bus(bus) {}

    void core(uint32_t c, uint32_t reg, uint16_t value) { m_bus.write16(kWindow + c * kCoreStride + reg, value); }
    uint16_t readCore(uint32_t c, uint32_t reg) { return m_bus.read16(kWindow + c * kCoreStride + reg); }
    void voice(uint32_t c, uint32_t v, uint32_t reg, uint16_t value) { core(c, v * 16 + reg, value); }
    uint16_t readVoice(uint32_t c, uint32_t v, uint32_t reg) { return readCore(c, v * 16 + reg); }
    void address(uint32_t c, uint32_t reg, uint32_t address) {
        core(c, reg, static_cast<uint16_t>(address >> 16));
        core(c, reg + 2, static_cast<uint16_t>(address));
    }
    uint32_t readAddress(uint32_t c, uint32_t reg) { return uint32_t{readCore(c, reg)} << 16 | readCore(c, reg + 2); }
    void voiceAddress(uint32_t c, uint32_t v, uint32_t which, uint32_t a) { address(c, 0x1C0 + 12 * v + which, a); }
    uint32_t readVoiceAddress(uint32_t c, uint32_t v, uint32_t which) { return readAddress(c, 0x1C0 + 12 * v + which); }
    void common(uint32_t c, uint32_t reg, uint16_t value) { m_bus.write16(kWindow + 0x760 + 0x28 * c + reg, value); }
    uint16_t irqInfo() { return m_bus.read16(kWindow + kIrqInfo); }

    // Halfwords into sound RAM at a halfword address, through TSA and the data port.
    void upload(uint32_t c, uint32_t at, std::span<const uint16_t> halfwords) {
        address(c, kTsa, at);
        for (const uint16_t h : halfwords) core(c, kDataPort, h);
    }
    void keyOn(uint32_t c, uint32_t v) { core(c, v < 16 ? kKon0 : kKon1, static_cast<uint16_t>(1u << (v % 16))); }
    void keyOff(uint32_t c, uint32_t v) { core(c, v < 16 ? kKoff0 : kKoff1, static_cast<uint16_t>(1u << (v % 16))); }

    // Core 1's voice v straight to the output, so that a voice sample s leaves as s: voice and output volumes of
    // -32768 each, the dry voice paths of MMIX on.
    void listenTo(uint32_t v) {
        core(1, v < 16 ? kVmixl0 : kVmixl1, static_cast<uint16_t>(1u << (v % 16)));
        core(1, v < 16 ? kVmixr0 : kVmixr1, static_cast<uint16_t>(1u << (v % 16)));
        core(1, kMmix, 0x0C00);
        common(1, kMvolL, kVolumeMinusOne);
        common(1, kMvolR, kVolumeMinusOne);
        voice(1, v, kVolL, kVolumeMinusOne);
        voice(1, v, kVolR, kVolumeMinusOne);
    }
    // Keys a voice on at start with the pitch, its envelope held at 0x7FFF.
    void playHeld(uint32_t c, uint32_t v, uint32_t start, uint16_t pitch) {
        voiceAddress(c, v, kSsa, start);
        voice(c, v, kPitch, pitch);
        voice(c, v, kAdsr1, kHoldingAdsr1);
        voice(c, v, kAdsr2, 0);
        keyOn(c, v);
        voice(c, v, kEnvx, 0x7FFF);
    }

private:
    orun::iop::detail::IopBus& m_bus;
};

}  // namespace spu2_test
