/*
 * Turns numbered library calls into reads and writes of DMA registers. One handler takes its
 * arguments from the caller's registers, resolves a0 to a channel's register block and picks the
 * action from the index. It keeps no state between calls; the register contents live in the bus.
 */
#include "runtime/iop/IopDmacman.h"

#include <optional>

namespace orun::iop::detail {

namespace {

constexpr uint32_t kLastChannel = 12;
constexpr uint32_t kSpu2Channel = 6;  // cannot be set up through index 28
constexpr uint32_t kChcrStart = 1u << 24;
constexpr uint32_t kChcrToDevice = 0x4000'0200;  // direction 0
constexpr uint32_t kChcrFromDevice = 0x200;
constexpr uint32_t kPriorityLow = 0x1F80'10F0;   // channels 0 to 6, 4 bits each
constexpr uint32_t kPriorityHigh = 0x1F80'1570;  // channels 7 to 12

// Channel n's register block: address +0, block +4, control +8, tag +12.
std::optional<uint32_t> channelBlock(uint32_t channel) {
    // The two banks differ in base address: channel 4 gives 0x1F8010C0, and channel 8 gives
    // 0x1F801510.
    if (channel <= 6) return 0x1F80'1080 + channel * 16;
    if (channel <= kLastChannel) return 0x1F80'1500 + (channel - 7) * 16;
    return std::nullopt;
}

// The global registers of indices 14 to 27, one per even/odd pair.
constexpr uint32_t kGlobalRegisters[] = {0x1F80'10F0, 0x1F80'1570, 0x1F80'15F0, 0x1F80'10F4,
                                         0x1F80'1574, 0x1F80'157C, 0x1F80'1578};

}  // namespace

// v0 is cleared up front, so writes, unknown indices and channels above 12 return 0.
void IopDmacman::dispatchImport(uint16_t index, IopCpuState& s) {
    const uint32_t channel = s.gpr[kGprA0];
    const uint32_t value = s.gpr[kGprA1];
    uint32_t& v0 = s.gpr[kGprV0];
    v0 = 0;
    const std::optional<uint32_t> block = channelBlock(channel);

    if (index >= 4 && index <= 11) {
        if (!block) return;
        // Each even/odd index pair shares one register, even writing and odd reading: index 9
        // gives (9 - 4) / 2 * 4 = 8, a read of the control word.
        const uint32_t address = *block + (index - 4) / 2 * 4;
        if (index % 2 == 0)
            m_bus.writeRegister(address, value);
        else
            v0 = m_bus.readRegister(address);
        return;
    }
    if (index >= 14 && index <= 27) {
        const uint32_t address = kGlobalRegisters[(index - 14) / 2];
        // These calls have no channel argument, so a0 is the value to write.
        if (index % 2 == 0)
            m_bus.writeRegister(address, channel);
        else
            v0 = m_bus.readRegister(address);
        return;
    }
    switch (index) {
        case 28: {
            if (!block || channel == kSpu2Channel) return;
            // The fifth argument lies on the guest stack, above the 16 bytes the MIPS calling
            // convention reserves for a0 to a3.
            const uint32_t direction = m_bus.read32(s.gpr[kGprSp] + 16);
            m_bus.writeRegister(*block, s.gpr[kGprA1] & 0xFF'FFFF);
            m_bus.writeRegister(*block + 4, (s.gpr[kGprA3] << 16) | (s.gpr[kGprA2] & 0xFFFF));
            // Setup leaves the start bit clear, so nothing moves until index 32 sets it.
            m_bus.writeRegister(*block + 8, direction == 0 ? kChcrToDevice : kChcrFromDevice | (direction & 1));
            v0 = 1;
            return;
        }
        case 32:
            if (block) m_bus.writeRegister(*block + 8, m_bus.readRegister(*block + 8) | kChcrStart);
            return;
        case 33:
        case 34:
        case 35: {
            if (!block) return;
            const uint32_t address = channel <= 6 ? kPriorityLow : kPriorityHigh;
            // Channel 9 gets shift 8. Of its four bits, index 33 replaces the low three and keeps
            // the top one, which 34 sets and 35 clears.
            const uint32_t shift = channel <= 6 ? channel * 4 : channel * 4 - 28;
            uint32_t word = m_bus.readRegister(address);
            if (index == 33)
                word = (word & ~(7u << shift)) | ((value & 7) << shift);
            else if (index == 34)
                word |= 8u << shift;
            else
                word &= ~(8u << shift);
            m_bus.writeRegister(address, word);
            return;
        }
        default:
            return;
    }
}

}  // namespace orun::iop::detail
