// The SPU2 register window: per-core voice and core registers below 0x760, the common block above, and
// key on and off.

#include "runtime/iop/Spu2.h"

#include <algorithm>

namespace orun::iop::detail {

namespace {

constexpr uint32_t kCoreBytes = 0x400;
constexpr uint32_t kVoiceRegisterEnd = 0x180;  // 24 voices x 16 bytes
constexpr uint32_t kPitchLimit = 0x3FFF;

// Core registers (offsets inside the core's 0x400 bytes).
constexpr uint32_t kAttr = 0x19A;
constexpr uint32_t kIrqaHigh = 0x19C, kIrqaLow = 0x19E;
constexpr uint32_t kKon0 = 0x1A0, kKon1 = 0x1A2, kKoff0 = 0x1A4, kKoff1 = 0x1A6;
constexpr uint32_t kTsaHigh = 0x1A8, kTsaLow = 0x1AA;
constexpr uint32_t kDataPort = 0x1AC;
constexpr uint32_t kAdma = 0x1B0;
// Six halfwords per voice, as high and low pairs of SSA, LSAX and NAX, so the area ends at 0x2E0.
constexpr uint32_t kVoiceAddressFirst = 0x1C0, kVoiceAddressEnd = 0x1C0 + 12 * Spu2Core::kVoices;
constexpr uint32_t kEndx0 = 0x340, kEndx1 = 0x342, kStatx = 0x344;

// Voice registers (offsets inside the voice's 16 bytes).
constexpr uint32_t kVolL = 0x0, kVolR = 0x2, kPitch = 0x4, kAdsr1 = 0x6, kAdsr2 = 0x8, kEnvx = 0xA, kVolXL = 0xC,
                   kVolXR = 0xE;

constexpr uint16_t kAttrEnable = 1u << 15;
constexpr uint16_t kAttrIrqEnable = 1u << 6;

uint16_t highPart(uint32_t address) {
    return static_cast<uint16_t>(address >> 16);
}
uint16_t lowPart(uint32_t address) {
    return static_cast<uint16_t>(address);
}
// A 20-bit address register after a write of its high or low halfword.
uint32_t withHigh(uint32_t address, uint16_t value) {
    // Bits above the 20-bit address are dropped: 0x001F written over 0x01234 gives 0xF1234.
    return ((uint32_t{value} << 16) | (address & 0xFFFF)) & Spu2::kAddressMask;
}
uint32_t withLow(uint32_t address, uint16_t value) {
    return (address & 0xF'0000) | value;
}

}  // namespace

int32_t spu2Volume(uint16_t value) {
    // The shift is cut to 16 bits before the sign is read, so 0x3FFF gives 0x7FFE and 0x4000 gives
    // -0x8000.
    if ((value & 0x8000) == 0) return static_cast<int16_t>(static_cast<uint16_t>(value << 1));
    // Bit 13 is tested first and wins over bit 12: 0xB000 gives 0, 0x9000 gives -0x7FFF.
    if (value & 0x2000) return 0;
    return (value & 0x1000) ? -0x7FFF : 0x7FFF;
}

Spu2::Spu2(uint8_t* ram, size_t ramSize) : iopRam(ram), iopRamSize(ramSize), soundRam(kSoundRamHalfwords) {
    reset();
}

void Spu2::reset() {
    // Filled in place, so the size set by the constructor stays and 20-bit addresses remain valid
    // indices.
    std::fill(soundRam.begin(), soundRam.end(), int16_t{0});
    cores[0] = {};
    cores[1] = {};
    common.fill(0);
    irqInfo = 0;
    // At position 0 the next mix call begins with an auto-DMA step for both cores.
    sampleCounter = 0;
    pendingFlags = 0;
}

uint16_t Spu2::read16(uint32_t address) {
    // Wraps the offset into the window and clears bit 0: 0x1F9007C3 becomes 0x7C2.
    const uint32_t offset = ((address & 0x1FFF'FFFF) - kWindowBase) & (kWindowBytes - 2);
    // Tested before the split into cores, because 0x760 would otherwise decode as core 1, register
    // 0x360.
    if (offset >= kCommonFirst) {
        if (offset == kIrqInfoOffset) {
            const uint16_t info = irqInfo;
            // Clearing also re-arms the interrupt check, which skips a core whose bit is still
            // set.
            irqInfo = 0;
            return info;
        }
        return common[(offset - kCommonFirst) / 2];
    }
    // Offset 0x59A, for example, is core 1, register 0x19A.
    return readCore(offset / kCoreBytes, offset % kCoreBytes);
}

void Spu2::write16(uint32_t address, uint16_t value) {
    const uint32_t offset = ((address & 0x1FFF'FFFF) - kWindowBase) & (kWindowBytes - 2);
    if (offset >= kCommonFirst) {
        // Writes at 0x7C2 land here too and leave irqInfo alone. The mixer picks up new volumes at
        // its next mix call.
        common[(offset - kCommonFirst) / 2] = value;
        return;
    }
    writeCore(offset / kCoreBytes, offset % kCoreBytes, value);
}

uint16_t Spu2::readCore(uint32_t c, uint32_t reg) {
    Spu2Core& core = cores[c];
    if (reg < kVoiceRegisterEnd) {
        const Spu2Voice& voice = core.voices[reg >> 4];
        switch (reg & 0xF) {
            case kEnvx:
                return static_cast<uint16_t>(voice.envelope);
            case kVolXL:
                // Undoes the doubling in spu2Volume: 0x3FFF is held as 0x7FFE and reads back as
                // 0x3FFF. A sweep value reads as its end value halved.
                return static_cast<uint16_t>(voice.volumeLeft >> 1);
            case kVolXR:
                return static_cast<uint16_t>(voice.volumeRight >> 1);
            default:
                // These read back as written, so a pitch of 0xFFFF returns 0xFFFF although the
                // voice plays at 0x3FFF.
                return core.raw[reg / 2];
        }
    }
    if (reg >= kVoiceAddressFirst && reg < kVoiceAddressEnd) {
        // Register 0x1CE is slot 7: voice 1, and 7 % 6 = 1 selects the low half of its start
        // address.
        const uint32_t slot = (reg - kVoiceAddressFirst) / 2;
        const Spu2Voice& voice = core.voices[slot / 6];
        const uint32_t address = slot % 6 < 2   ? voice.startAddress
                                 : slot % 6 < 4 ? voice.loopAddress
                                                : voice.blockAddress;
        return slot % 2 == 0 ? highPart(address) : lowPart(address);
    }
    switch (reg) {
        case kAttr:
            return core.attributes;
        case kIrqaHigh:
            return highPart(core.irqAddress);
        case kIrqaLow:
            return lowPart(core.irqAddress);
        case kTsaHigh:
            return highPart(core.transferAddress);
        case kTsaLow:
            return lowPart(core.transferAddress);
        case kDataPort: {
            const uint16_t value = static_cast<uint16_t>(soundRam[core.transferAddress]);
            // Reading has a side effect: each read moves TSA on by one halfword, wrapping from
            // 0xFFFFF to 0.
            core.transferAddress = (core.transferAddress + 1) & kAddressMask;
            return value;
        }
        case kAdma:
            return core.autoDmaControl;
        case kEndx0:
            return static_cast<uint16_t>(core.endFlags);
        case kEndx1:
            return static_cast<uint16_t>(core.endFlags >> 16);
        case kStatx:
            return core.status;
        default:
            return core.raw[reg / 2];
    }
}

void Spu2::writeCore(uint32_t c, uint32_t reg, uint16_t value) {
    Spu2Core& core = cores[c];
    // Stored before decoding because the mixer takes MMIX and the voice-mix masks straight from
    // raw, and registers without a case below exist only there.
    core.raw[reg / 2] = value;
    if (reg < kVoiceRegisterEnd) {
        Spu2Voice& voice = core.voices[reg >> 4];
        switch (reg & 0xF) {
            case kVolL:
                voice.volumeLeftRaw = value;
                voice.volumeLeft = spu2Volume(value);
                break;
            case kVolR:
                voice.volumeRightRaw = value;
                voice.volumeRight = spu2Volume(value);
                break;
            case kPitch:
                voice.pitch = static_cast<uint16_t>(std::min<uint32_t>(value, kPitchLimit));
                break;
            case kAdsr1:
                voice.adsr1 = value;
                break;
            case kAdsr2:
                voice.adsr2 = value;
                break;
            case kEnvx:
                // Keeps the level inside 0..0x7FFF, the range the envelope stepper works in. The
                // phase does not change.
                voice.envelope = value & 0x7FFF;
                break;
            default:
                break;  // VOLXL and VOLXR: the raw copy only
        }
        return;
    }
    if (reg >= kVoiceAddressFirst && reg < kVoiceAddressEnd) {
        const uint32_t slot = (reg - kVoiceAddressFirst) / 2;
        Spu2Voice& voice = core.voices[slot / 6];
        const bool high = slot % 2 == 0;
        switch (slot % 6 / 2) {
            case 0:
                voice.startAddress = high ? withHigh(voice.startAddress, value) : withLow(voice.startAddress, value);
                break;
            case 1:
                voice.loopAddress = high ? withHigh(voice.loopAddress, value) : withLow(voice.loopAddress, value);
                // Stops fetchBlock from replacing this address at a block with the loop-start
                // flag. Key on clears the mark, so an address written before key on can still be
                // replaced.
                voice.loopSetBySoftware = true;
                break;
            default:
                voice.blockAddress = high ? withHigh(voice.blockAddress, value) : withLow(voice.blockAddress, value);
                voice.nextAddress = voice.blockAddress;
                // Makes the next fetch use this address instead of the following block or the loop
                // address. Samples already decoded play out first, and the fetch rounds the
                // address down to a multiple of 8.
                voice.restart = true;
                break;
        }
        return;
    }
    switch (reg) {
        case kAttr:
            core.attributes = value;
            if ((value & kAttrEnable) == 0) core.status = 0;
            // Drops the core's latched hit, bit 2 for core 0 and bit 3 for core 1. An interrupt
            // already in pendingFlags stays pending.
            if ((value & kAttrIrqEnable) == 0) irqInfo &= static_cast<uint16_t>(~(1u << (2 + c)));
            break;
        case kIrqaHigh:
            core.irqAddress = withHigh(core.irqAddress, value);
            break;
        case kIrqaLow:
            core.irqAddress = withLow(core.irqAddress, value);
            break;
        case kKon0:
        case kKon1:
        case kKoff0:
        case kKoff1: {
            const uint32_t first = (reg == kKon1 || reg == kKoff1) ? 16 : 0;
            // The second register of each pair covers voices 16 to 23, so 0x0005 in KON1 starts
            // voices 16 and 18. Its upper byte must be masked off, or first + v would run past the
            // 24 voices.
            const uint32_t bits = first == 16 ? (value & 0xFFu) : value;
            for (uint32_t v = 0; v < 16; ++v) {
                if ((bits & (1u << v)) == 0) continue;
                if (reg == kKon0 || reg == kKon1)
                    keyOn(c, first + v);
                else
                    keyOff(c, first + v);
            }
            break;
        }
        case kTsaHigh:
            core.transferAddress = withHigh(core.transferAddress, value);
            break;
        case kTsaLow:
            core.transferAddress = withLow(core.transferAddress, value);
            break;
        case kDataPort:
            soundRam[core.transferAddress] = static_cast<int16_t>(value);
            // Checked before TSA advances, since the comparison is against the halfword just
            // written.
            checkInterruptAddress(core.transferAddress, 1);
            core.transferAddress = (core.transferAddress + 1) & kAddressMask;
            break;
        case kAdma:
            core.autoDmaControl = value;
            // Each core has its own enable bit, bit 0 for core 0 and bit 1 for core 1. Clearing it
            // ends a running stream without raising the completion flags.
            if ((value & (1u << c)) == 0) core.autoDmaActive = false;
            break;
        case kEndx0:
        case kEndx1:
            // The value is ignored: a write to either half clears the flags of all 24 voices.
            core.endFlags = 0;
            break;
        default:
            break;  // STATX and the rest: the raw copy only
    }
}

// Rewinds the voice to its start address with a silent envelope and empty predictor history. It
// reads no sound RAM itself; the mixer fetches the first block once the pitch counter completes a
// source step.
void Spu2::keyOn(uint32_t c, uint32_t v) {
    Spu2Voice& voice = cores[c].voices[v];
    voice.nextAddress = voice.blockAddress = voice.startAddress;
    voice.history = {};
    voice.phase = Spu2Phase::Attack;
    voice.envelope = 0;
    voice.envelopeCounter = 0;
    voice.loopSetBySoftware = false;
    voice.restart = true;
    voice.blockFlags = 0;
    voice.pitchCounter = 0;
    // An index of 28 marks the decoded block as used up, so the first source step calls fetchBlock
    // instead of playing old samples.
    voice.sampleIndex = Spu2Voice::kSamplesPerBlock;
    voice.previousSample = voice.currentSample = 0;
    cores[c].endFlags &= ~(1u << v);
}

void Spu2::keyOff(uint32_t c, uint32_t v) {
    Spu2Voice& voice = cores[c].voices[v];
    // Without this test a stopped voice would enter Release, and the mixer, which skips only
    // voices in Off, would start fetching blocks for it again.
    if (voice.phase == Spu2Phase::Off) return;
    voice.phase = Spu2Phase::Release;
    // The release falls from the current envelope level, and its first step waits a full period of
    // the new rate.
    voice.envelopeCounter = 0;
}

}  // namespace orun::iop::detail
