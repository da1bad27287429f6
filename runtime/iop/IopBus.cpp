/*
 * Routes IOP loads and stores by address to the scratchpad, SPU2, SIO2, the arcade windows or the
 * register map. An access that no window takes whole is split into bytes or handled as a register
 * word in readRegister and writeRegister. A store to a DMA control register starts its transfer
 * within that store, and a finished transfer queues an entry in interruptRequests. Block writes
 * and SIO2 DMA into RAM mark m_writtenMap, from which isWritten answers.
 */
#include "runtime/iop/IopBus.h"

#include <algorithm>

namespace orun::iop::detail {

namespace {

constexpr uint32_t kSpu2First = Spu2::kWindowBase;
constexpr uint32_t kSpu2Last = Spu2::kWindowBase + Spu2::kWindowBytes - 1;
constexpr uint32_t kRegistersFirst = 0x1F80'1000;  // read32 reaches these through readRegister
constexpr uint32_t kRegistersLast = 0x1F9F'FFFF;
constexpr uint32_t kSifFirst = 0x1D00'0000;
constexpr uint32_t kSifLast = 0x1D00'0FFF;

// Arcade windows (present only while the board's low-core module is loaded).
constexpr uint32_t kJvsReplyFirst = 0x1240'4000;
constexpr uint32_t kJvsReplyLast = 0x1240'45FF;
constexpr uint32_t kJvsRequestFirst = 0x1240'4600;
constexpr uint32_t kJvsRequestLast = 0x1240'4BFF;
constexpr uint32_t kBoardControlFirst = 0x1241'0000;
constexpr uint32_t kBoardControlLast = 0x1241'FFFF;
constexpr uint32_t kJvsMailboxDisable = 0x1241'6000;
constexpr uint32_t kJvsMailboxEnable = 0x1241'6002;
constexpr uint32_t kFpgaProgramStart = 0x1241'6008;
constexpr uint32_t kFpgaProgramEnd = 0x1241'6012;
constexpr uint32_t kFpgaClockEdge = 0x1241'6016;
constexpr uint32_t kFpgaStatus = 0x1241'C000;
constexpr uint32_t kSramFirst = 0x1250'0000;
constexpr uint32_t kSramLast = 0x1250'FFFF;
constexpr uint32_t kBoardRamFirst = 0x1400'0000;
constexpr uint32_t kBoardRamLast = 0x147F'FFFF;
constexpr uint32_t kBoardRamWindowShift = 21;  // four 2 MiB windows, one per board window
constexpr uint32_t kBoardRamOffsetMask = 0x1F'FFFF;
constexpr uint32_t kFpgaProgramming = 0x3000;
constexpr uint64_t kSio2InterruptDelay = 64;  // IOP cycles from the ctrl write to line 17

constexpr uint16_t kBoardRamIdWord = 0x0050;  // read in the first 0x20 bytes of each window
constexpr uint32_t kBoardRamIdBytes = 0x20;
constexpr uint32_t kBoardCursorReadFirst = 0x6'0000;
constexpr uint32_t kBoardCursorWriteFirst = 0x7'0000;
constexpr uint32_t kBoardCursorEnd = 0x8'0000;

// Only bytes 300-419 and 748-867 of the SRAM image need saving.
constexpr uint32_t kSramSavedSpan = 896;
// The saved range repeats every 448 bytes: index 750 gives 750 % 448 = 302, inside 300-419, while
// index 500 gives 52 and needs no save.
constexpr uint32_t kSramSavedPeriod = 448;
constexpr uint32_t kSramSavedFirst = 300;
constexpr uint32_t kSramSavedLast = 419;

constexpr bool within(uint32_t a, uint32_t first, uint32_t last) {
    return a >= first && a <= last;
}

}  // namespace

// Members are built in the order the class declares them, so m_ram has to be declared before spu2,
// which receives its pointer.
IopBus::IopBus()
    : sram(kSramSize),
      m_ram(std::make_unique<uint8_t[]>(kRamSize)),
      m_writtenMap(std::make_unique<uint8_t[]>(kRamSize)),
      m_scratchpad(std::make_unique<uint8_t[]>(kScratchpadSize)),
      spu2(m_ram.get(), kRamSize) {
    reset();
}

void IopBus::reset() {
    arcadeBoard = false;
    fpgaStatus = 0;
    fpgaProgrammed = false;
    fpgaClockEdges = 0;
    std::fill(sram.begin(), sram.end(), uint8_t{0});
    sramDirty = false;
    // restoreSram returns at once while sramPath is set, so it is cleared here to let the image be
    // loaded again after a reset.
    sramPath.clear();
    m_sramLock.Release();
    for (auto& window : boardWindows) window = {};
    jvs.reset();
    // Cleared in place, because spu2 was given this address in the constructor and a new
    // allocation would not reach it.
    std::fill_n(m_ram.get(), kRamSize, uint8_t{0});
    std::fill_n(m_writtenMap.get(), kRamSize, uint8_t{0});
    std::fill_n(m_scratchpad.get(), kScratchpadSize, uint8_t{0});
    m_registers.clear();
    m_heapBlocks.clear();
    iStat = 0;
    iMask = 0;
    iCtrl = 1;
    interruptRequests.clear();
    sio2.reset();
    spu2.reset();
}

// ---- Reads ----

uint8_t IopBus::read8Slow(uint32_t a) {
    if (arcadeBoard) {
        // Mailbox bytes sit on even addresses: 0x1240'4004 reads entry 2, and the odd address
        // after it reads 0.
        if (within(a, kJvsReplyFirst, kJvsReplyLast)) return (a & 1) ? 0 : jvs.replyMailbox[(a - kJvsReplyFirst) / 2];
        // Both addresses of a halfword show the same SRAM byte: 0x1250'0006 and 0x1250'0007 read
        // index 3.
        if (within(a, kSramFirst, kSramLast)) return sram[(a - kSramFirst) / 2];
        if (within(a, kBoardRamFirst, kBoardRamLast)) {
            if (a & 1) return 0;
            return (a & kBoardRamOffsetMask) < kBoardRamIdBytes ? kBoardRamIdWord & 0xFF : 0;
        }
    }
    if (within(a, kScratchpadBase, kScratchpadBase + kScratchpadSize - 1)) return m_scratchpad[a - kScratchpadBase];
    if (a == Sio2::kAnswerFifo) return sio2.popAnswerByte();
    if (within(a, kSpu2First, kSpu2Last)) return static_cast<uint8_t>(spu2.read16(a & ~1u) >> (8 * (a & 1)));
    // The aligned word is read and the wanted byte shifted down: for a & 3 = 2 the shift is 16.
    return static_cast<uint8_t>(readRegister(a & ~3u) >> (8 * (a & 3)));
}

uint16_t IopBus::read16Slow(uint32_t a) {
    if (arcadeBoard) {
        if (within(a, kSramFirst, kSramLast)) return sram[(a - kSramFirst) / 2];
        if (within(a, kBoardRamFirst, kBoardRamLast))
            return (a & kBoardRamOffsetMask) < kBoardRamIdBytes ? kBoardRamIdWord : 0;
    }
    if (within(a, kSpu2First, kSpu2Last) && (a & 1) == 0) return spu2.read16(a);
    return static_cast<uint16_t>(read8(a) | (read8(a + 1) << 8));
}

uint32_t IopBus::read32Slow(uint32_t a) {
    if ((a & 3) == 0) {
        if (within(a, kScratchpadBase, kScratchpadBase + kScratchpadSize - 4)) {
            uint32_t value;
            std::memcpy(&value, &m_scratchpad[a - kScratchpadBase], sizeof value);
            return value;
        }
        if (within(a, kSpu2First, kSpu2Last)) return spu2.read16(a) | (uint32_t{spu2.read16(a + 2)} << 16);
        if (within(a, kRegistersFirst, kRegistersLast) || within(a, kSifFirst, kSifLast)) return readRegister(a);
    }
    // Each byte is routed by its own address, so an unaligned load across two windows takes every
    // byte from the right one.
    return read8(a) | (uint32_t{read8(a + 1)} << 8) | (uint32_t{read8(a + 2)} << 16) | (uint32_t{read8(a + 3)} << 24);
}

// ---- Writes ----

void IopBus::write8Slow(uint32_t a, uint8_t value) {
    if (within(a, kScratchpadBase, kScratchpadBase + kScratchpadSize - 1)) {
        m_scratchpad[a - kScratchpadBase] = value;
        return;
    }
    if (a == Sio2::kCommandFifo) {
        sio2.pushCommandByte(value);
        return;
    }
    if (within(a, kSpu2First, kSpu2Last)) {
        const uint32_t half = a & ~1u;
        const unsigned shift = 8 * (a & 1);
        // SPU2 takes halfwords, so the other byte is read back and merged: 0x12 written to the odd
        // address of 0xABCD stores 0x12CD.
        const uint16_t old = spu2.read16(half);
        spu2.write16(half, static_cast<uint16_t>((old & ~(0xFFu << shift)) | (uint32_t{value} << shift)));
        return;
    }
    const uint32_t word = a & ~3u;
    const unsigned shift = 8 * (a & 3);
    // The same merge on a 32-bit register. For kIStat the other lanes carry its current bits, so
    // the AND in writeRegister leaves them unchanged.
    const uint32_t old = readRegister(word);
    writeRegister(word, (old & ~(0xFFu << shift)) | (uint32_t{value} << shift));
}

void IopBus::write16Slow(uint32_t a, uint16_t value) {
    // The arcade rows must be asked before the store is split, since write8Slow has no row for
    // them.
    if (arcadeBoard && writeArcade16(a, value)) return;
    if (within(a, kSpu2First, kSpu2Last) && (a & 1) == 0) {
        spu2.write16(a, value);
        return;
    }
    write8(a, static_cast<uint8_t>(value));
    write8(a + 1, static_cast<uint8_t>(value >> 8));
}

void IopBus::write32Slow(uint32_t a, uint32_t value) {
    if ((a & 3) != 0) {
        for (unsigned i = 0; i < 4; ++i) write8(a + i, static_cast<uint8_t>(value >> (8 * i)));
        return;
    }
    if (within(a, kScratchpadBase, kScratchpadBase + kScratchpadSize - 4)) {
        std::memcpy(&m_scratchpad[a - kScratchpadBase], &value, sizeof value);
        return;
    }
    if (within(a, kSpu2First, kSpu2Last)) {
        spu2.write16(a, static_cast<uint16_t>(value));
        spu2.write16(a + 2, static_cast<uint16_t>(value >> 16));
        return;
    }
    writeRegister(a, value);
}

// True when an arcade row took the write.
bool IopBus::writeArcade16(uint32_t a, uint16_t value) {
    if (within(a, kJvsRequestFirst, kJvsRequestLast) && jvs.mailboxEnabled) {
        const uint32_t index = (a - kJvsRequestFirst) / 2;
        jvs.requestMailbox[index] = static_cast<uint8_t>(value);
        // Storing the last mailbox byte starts the exchange, so the other request bytes must be in
        // place by then.
        if (index == JvsNodeState::kMailboxBytes - 1) runJvsExchange();
        return true;
    }
    if (within(a, kBoardControlFirst, kBoardControlLast)) {
        switch (a) {
            case kJvsMailboxDisable:
                jvs.mailboxEnabled = 0;
                break;
            case kJvsMailboxEnable:
                jvs.mailboxEnabled = 1;
                jvs.replyMailbox[2] = 0x08;
                jvs.replyMailbox[3] = 0x02;
                break;
            case kFpgaProgramStart:
                fpgaStatus = kFpgaProgramming;
                fpgaClockEdges = 0;
                fpgaProgrammed = false;
                break;
            case kFpgaProgramEnd:
                // Judged before the status is cleared, because a nonzero fpgaStatus marks
                // programming as under way. An end without a start, or with no clock edge between
                // them, leaves fpgaProgrammed false.
                fpgaProgrammed = fpgaStatus != 0 && fpgaClockEdges != 0;
                fpgaStatus = 0;
                break;
            case kFpgaClockEdge:
                if (fpgaStatus != 0) ++fpgaClockEdges;
                break;
            default:
                break;  // other board control words are ignored
        }
        return true;
    }
    if (within(a, kSramFirst, kSramLast)) {
        const uint32_t index = (a - kSramFirst) / 2;
        const auto byte = static_cast<uint8_t>(value);
        // The old byte has to be compared before the store below; writing the same value again
        // does not ask for a save.
        if (sram[index] != byte && index < kSramSavedSpan &&
            within(index % kSramSavedPeriod, kSramSavedFirst, kSramSavedLast))
            sramDirty = true;
        sram[index] = byte;
        return true;
    }
    if (within(a, kBoardRamFirst, kBoardRamLast)) {
        const uint32_t offset = a & kBoardRamOffsetMask;
        BoardMemoryWindow& window = boardWindows[(a - kBoardRamFirst) >> kBoardRamWindowShift];
        // The value gives bits 11 and up, the address bits 2 to 10: 3 written at offset 0x6'0010
        // sets the read cursor to 0x1810. A cursor past the window is kept, and boardRamTransfer
        // then moves nothing.
        const uint32_t cursor = (uint32_t{value} << 11) | (a & 0x7FC);
        if (within(offset, kBoardCursorReadFirst, kBoardCursorWriteFirst - 1))
            window.cursor[0] = cursor;
        else if (within(offset, kBoardCursorWriteFirst, kBoardCursorEnd - 1))
            window.cursor[1] = cursor;
        return true;
    }
    return false;
}

// ---- Registers ----

uint32_t IopBus::readRegister(uint32_t address) {
    const uint32_t a = address & kPhysicalMask;
    if (arcadeBoard && a == kFpgaStatus) return fpgaStatus;
    if (Sio2::isRegister(a)) return sio2.readRegister(a);
    // writeRegister keeps the three interrupt registers out of this map, so the switch answers for
    // them unless storeRegister has put an entry there.
    if (const auto it = m_registers.find(a); it != m_registers.end()) return it->second;
    switch (a) {
        case kIStat:
            return iStat;
        case kIMask:
            return iMask;
        case kICtrl:
            return iCtrl;
        default:
            return 0;
    }
}

void IopBus::writeRegister(uint32_t address, uint32_t value) {
    const uint32_t a = address & kPhysicalMask;
    switch (a) {
        case kIStat:
            // Stored zeros acknowledge and ones cannot set a bit: iStat 0x5 written with
            // 0xFFFF'FFFE becomes 0x4.
            iStat &= value;
            return;
        case kIMask:
            iMask = value;
            return;
        case kICtrl:
            iCtrl = value & 1;
            return;
        case kDma4Chcr:
            // The value goes in before the transfer runs, because a finished transfer rewrites it
            // with the start bit clear; the other way round the channel would go on looking busy.
            // spu2Dma is called without the start bit as well, since that store stops auto DMA.
            m_registers[a] = value;
            spu2Dma(0, value);
            return;
        case kDma7Chcr:
            m_registers[a] = value;
            spu2Dma(1, value);
            return;
        case kDma8Chcr:
            m_registers[a] = value;
            if (arcadeBoard && (value & kChcrStart)) boardRamTransfer(value);
            return;
        case kDma11Chcr:
        case kDma12Chcr:
            m_registers[a] = value;
            if (value & kChcrStart) sio2Dma(a, value);
            return;
        default:
            break;
    }
    if (Sio2::isRegister(a)) {
        sio2.writeRegister(a, value);
        if (sio2.interruptDue) {
            sio2.interruptDue = false;
            raiseInterrupt(kLineSio2, kSio2InterruptDelay);
        }
        return;
    }
    m_registers[a] = value;
}

// Looks in the map alone, so a register that was not stored gives nullopt rather than 0;
// boardRamTransfer relies on the difference for its target.
std::optional<uint32_t> IopBus::registerValue(uint32_t address) const {
    const auto it = m_registers.find(address & kPhysicalMask);
    if (it == m_registers.end()) return std::nullopt;
    return it->second;
}

// A plain store: unlike writeRegister it starts no DMA, acknowledges nothing and does not reach
// SIO2.
void IopBus::storeRegister(uint32_t address, uint32_t value) {
    m_registers[address & kPhysicalMask] = value;
}

// SPU2 DMA on channel 4 (core 0) or 7 (core 1). Sizes are 64-bit: a block count whose product passes 32
// bits must not wrap into a small transfer.
void IopBus::spu2Dma(uint32_t core, uint32_t chcr) {
    const uint32_t chcrAddress = core == 0 ? kDma4Chcr : kDma7Chcr;
    if ((chcr & kChcrStart) == 0) {
        spu2.stopAutoDma(core);
        return;
    }
    const uint32_t madr = registerValue(chcrAddress - 8).value_or(0);
    const uint32_t bcr = registerValue(chcrAddress - 4).value_or(0);
    // A zero in either half counts as 1. A BCR of 0x0004'0010 is 4 blocks of 16 words: 64 words,
    // 256 bytes and an interrupt delay of 128.
    const uint64_t words = uint64_t{std::max(bcr >> 16, 1u)} * std::max(bcr & 0xFFFFu, 1u);
    // On false the start bit stays set and no interrupt is queued here.
    if (!spu2.dmaTransfer(core, madr, 4 * words, (chcr & 1) != 0)) return;
    m_registers[chcrAddress] = chcr & ~kChcrStart;
    raiseInterrupt(core == 0 ? kLineDma4 : kLineDma7, std::max<uint64_t>(2 * words, 64));
}

// SIO2 DMA: channel 11 feeds IOP RAM bytes to the controller one block per command, channel 12 fills IOP
// RAM from its answers (0xFF once they run out). The length is 64-bit, so a block count whose product
// passes 32 bits cannot wrap into a transfer that seems to fit.
void IopBus::sio2Dma(uint32_t chcrAddress, uint32_t chcr) {
    const uint32_t madr = registerValue(chcrAddress - 8).value_or(0) & 0x1F'FFFF;
    const uint32_t bcr = registerValue(chcrAddress - 4).value_or(0);
    // A zero block size is not raised to 1: nothing moves, yet the channel finishes. A BCR of
    // 0x0002'0009 is 2 blocks of 36 bytes, whose 18 words get the minimum delay of 64.
    const uint64_t blockBytes = uint64_t{bcr & 0xFFFF} * 4;
    const uint64_t length = uint64_t{std::max(bcr >> 16, 1u)} * blockBytes;
    const bool toSio2 = chcrAddress == kDma11Chcr;
    // A transfer that would pass the end of RAM moves nothing, but the start bit is still cleared
    // and the interrupt raised, so a guest waiting on either goes on.
    if (madr + length <= kRamSize) {
        if (toSio2) sio2.dmaBlock = static_cast<uint32_t>(blockBytes);
        for (uint64_t i = 0; i < length; ++i) {
            if (toSio2)
                sio2.pushCommandByte(m_ram[madr + i]);
            else
                m_ram[madr + i] = sio2.popAnswerByte();
        }
        // The loop writes m_ram directly, past writeBlock, so the range has to be marked here.
        if (!toSio2) markWritten(madr, length);
        // Left at the end of the moved range, so a restart without a new address goes on from
        // there.
        m_registers[chcrAddress - 8] = static_cast<uint32_t>(madr + length);
    }
    m_registers[chcrAddress] = chcr & ~kChcrStart;
    raiseInterrupt(toSio2 ? kLineDma11 : kLineDma12, std::max<uint64_t>(length / 4, 64));
}

void IopBus::raiseInterrupt(uint32_t line, uint64_t delay) {
    interruptRequests.push_back({line, delay});
}

// ---- RAM blocks ----

void IopBus::markWritten(uint32_t address, uint64_t length) {
    // The address is checked first so that the subtraction cannot wrap, and no sum is formed that
    // could overflow.
    if (address > kRamSize || length > kRamSize - address) return;
    std::fill_n(m_writtenMap.get() + address, length, uint8_t{1});
}

bool IopBus::writeBlock(uint32_t address, const void* source, uint64_t length) {
    const uint32_t a = address & kPhysicalMask;
    if ((source == nullptr && length != 0) || a > kRamSize || length > kRamSize - a) return false;
    if (length != 0) std::memcpy(m_ram.get() + a, source, length);
    markWritten(a, length);
    return true;
}

bool IopBus::zeroBlock(uint32_t address, uint64_t length) {
    const uint32_t a = address & kPhysicalMask;
    if (a > kRamSize || length > kRamSize - a) return false;
    std::fill_n(m_ram.get() + a, length, uint8_t{0});
    markWritten(a, length);
    return true;
}

bool IopBus::isWritten(uint32_t address, uint64_t length) const {
    const uint32_t a = address & kPhysicalMask;
    if (a > kRamSize || length > kRamSize - a) return false;
    // A zero length inside RAM counts as written, because all_of over nothing is true.
    return std::all_of(m_writtenMap.get() + a, m_writtenMap.get() + a + length, [](uint8_t b) { return b != 0; });
}

std::string IopBus::readGuestString(uint32_t address, size_t maxLength) {
    std::string text;
    for (size_t i = 0; i < maxLength; ++i) {
        // Goes through read8, so the text may lie outside RAM too. Without a zero byte it ends
        // after maxLength characters.
        const uint8_t byte = read8(static_cast<uint32_t>(address + i));
        if (byte == 0) break;
        text.push_back(static_cast<char>(byte));
    }
    return text;
}

}  // namespace orun::iop::detail
