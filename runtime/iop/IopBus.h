#pragma once
// The IOP's whole address space on the arcade board: 2 MiB of IOP RAM with a per-byte written map, the
// 1 KiB scratchpad, the hardware registers (interrupt controller, DMA channels, timers, SIO2), the SPU2
// window and, once the board's low-core module is loaded, the arcade windows (JVS mailboxes, battery
// SRAM, board RAM with its DMA channel, FPGA and JVS control). The bus also owns the IOP heap, the queue
// of interrupt requests devices raise, and the arcade SRAM save file with its lock.
//
// Addresses are physical: every access first masks with 0x1FFFFFFF, so KSEG0 and KSEG1 reach the same
// bytes. There are no RAM mirrors. All of it runs under the IOP system lock, except the JVS input words
// and coin pulses, which are atomics.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/ExclusiveFileLock.h"
#include "runtime/iop/JvsNode.h"
#include "runtime/iop/Sio2.h"
#include "runtime/iop/Spu2.h"

namespace orun::iop::detail {

struct IopHeapBlock {
    uint32_t start = 0;
    uint32_t size = 0;
};

// A line the core raises delay IOP cycles after the request.
struct InterruptRequest {
    uint32_t line = 0;
    uint64_t delay = 0;
};

// 32 MiB of board memory; bytes never written read as 0.
struct BoardMemoryWindow {
    std::vector<uint8_t> data;  // only grows
    uint32_t cursor[2] = {};    // 0 read cursor, 1 write cursor
};

class IopBus {
public:
    static constexpr uint32_t kPhysicalMask = 0x1FFF'FFFF;
    static constexpr uint32_t kRamSize = 0x20'0000;
    static constexpr uint32_t kScratchpadBase = 0x1F80'0000;
    static constexpr uint32_t kScratchpadSize = 0x400;
    static constexpr uint32_t kHeapStart = 0x1'0000;
    static constexpr uint32_t kHeapEnd = 0x1F'0000;  // exclusive
    static constexpr uint32_t kSramSize = 0x8000;
    static constexpr uint32_t kBoardWindowCount = 4;
    static constexpr uint32_t kBoardWindowSize = 0x200'0000;

    // Hardware registers with behaviour.
    static constexpr uint32_t kIStat = 0x1F80'1070;
    static constexpr uint32_t kIMask = 0x1F80'1074;
    static constexpr uint32_t kICtrl = 0x1F80'1078;
    static constexpr uint32_t kDma4Madr = 0x1F80'10C0;  // SPU2 core 0
    static constexpr uint32_t kDma4Bcr = 0x1F80'10C4;
    static constexpr uint32_t kDma4Chcr = 0x1F80'10C8;
    static constexpr uint32_t kBoardDmaTarget = 0x1F80'1410;
    static constexpr uint32_t kDma7Madr = 0x1F80'1500;  // SPU2 core 1
    static constexpr uint32_t kDma7Bcr = 0x1F80'1504;
    static constexpr uint32_t kDma7Chcr = 0x1F80'1508;
    static constexpr uint32_t kDma8Madr = 0x1F80'1510;  // board RAM
    static constexpr uint32_t kDma8Bcr = 0x1F80'1514;
    static constexpr uint32_t kDma8Chcr = 0x1F80'1518;
    static constexpr uint32_t kDma11Chcr = 0x1F80'1548;  // to the SIO2
    static constexpr uint32_t kDma12Chcr = 0x1F80'1558;  // from the SIO2
    static constexpr uint32_t kChcrStart = 1u << 24;

    // Interrupt lines the bus raises.
    static constexpr uint32_t kLineSio2 = 17;
    static constexpr uint32_t kLineDma4 = 36;
    static constexpr uint32_t kLineDma7 = 40;
    static constexpr uint32_t kLineDma8 = 41;
    static constexpr uint32_t kLineDma11 = 44;
    static constexpr uint32_t kLineDma12 = 45;

    IopBus();
    IopBus(const IopBus&) = delete;
    IopBus& operator=(const IopBus&) = delete;

    // ---- The memory map ----
    uint8_t read8(uint32_t address);
    uint16_t read16(uint32_t address);
    uint32_t read32(uint32_t address);
    void write8(uint32_t address, uint8_t value);
    void write16(uint32_t address, uint16_t value);
    void write32(uint32_t address, uint32_t value);

    // Hardware registers, 32-bit: the interrupt controller and DMA channels with behaviour, everything
    // else a word of the register map (0 when absent).
    uint32_t readRegister(uint32_t address);
    void writeRegister(uint32_t address, uint32_t value);
    // The register map itself, without behaviour: what the emulator core reads and edits of a channel.
    std::optional<uint32_t> registerValue(uint32_t address) const;
    void storeRegister(uint32_t address, uint32_t value);

    // ---- IOP RAM as blocks (addresses below 0x200000 are offsets; writeBlock and friends mask) ----
    uint8_t* ram() { return m_ram.get(); }
    const uint8_t* ram() const { return m_ram.get(); }
    // Unmasked; a range that does not fit the RAM changes nothing.
    void markWritten(uint32_t address, uint64_t length);
    bool writeBlock(uint32_t address, const void* source, uint64_t length);
    bool zeroBlock(uint32_t address, uint64_t length);
    // True when some writer stored every byte of the range (an empty range is true); false outside.
    bool isWritten(uint32_t address, uint64_t length) const;
    // Up to maxLength bytes through the byte map, stopping before the first NUL.
    std::string readGuestString(uint32_t address, size_t maxLength);

    // ---- The IOP heap over [0x10000, 0x1F0000) ----
    // Sizes round up to 16 bytes, alignments below 4 count as 4; allocated bytes are marked written
    // (the memory is not cleared). 0 when nothing fits or the fixed range is taken or outside the heap.
    uint32_t allocate(uint32_t size, uint32_t alignment, std::optional<uint32_t> fixedAddress = std::nullopt);
    // False when no block starts exactly there; the block's bytes are marked unwritten.
    bool free(uint32_t start);
    uint32_t largestFreeBlock() const;
    const std::vector<IopHeapBlock>& heapBlocks() const { return m_heapBlocks; }

    // ---- Interrupts ----
    void raiseInterrupt(uint32_t line, uint64_t delay);

    // ---- Board memory and SRAM ----
    bool readBoardMemory(uint32_t boardAddress, uint8_t* destination, uint64_t length) const;
    bool writeBoardMemory(uint32_t boardAddress, const uint8_t* source, uint64_t length);
    // The board RAM DMA channel, run by a CHCR write with the start bit while the board is present.
    void boardRamTransfer(uint32_t chcr);
    // Takes the save file named by ZOR7_ARCADE_SRAM, locks it and loads its image (once per reset).
    void restoreSram();
    bool sramSavingAvailable() const { return m_sramLock.IsHeld(); }

    // ---- JVS ----
    // Answers one JVS packet into answer (cleared first); an answer left all zero is no answer.
    void processJvsPacket(std::span<const uint8_t> request, std::span<uint8_t> answer);

    // Power-on state; the SIO2 and SPU2 are reset with it.
    void reset();

    // ---- State the devices, the loader and the emulator core share ----
    bool arcadeBoard = false;  // the low-core module is loaded: the arcade windows exist
    uint16_t fpgaStatus = 0;   // 0x3000 while an FPGA programming sequence runs
    bool fpgaProgrammed = false;
    uint32_t fpgaClockEdges = 0;
    std::vector<uint8_t> sram;  // the battery SRAM image, kSramSize bytes
    bool sramDirty = false;     // a byte of the saved region changed
    std::filesystem::path sramPath;
    BoardMemoryWindow boardWindows[kBoardWindowCount];
    JvsNodeState jvs;
    uint32_t iStat = 0;
    uint32_t iMask = 0;
    uint32_t iCtrl = 1;
    std::deque<InterruptRequest> interruptRequests;
    Sio2 sio2;

private:
    uint8_t read8Slow(uint32_t a);
    uint16_t read16Slow(uint32_t a);
    uint32_t read32Slow(uint32_t a);
    void write8Slow(uint32_t a, uint8_t value);
    void write16Slow(uint32_t a, uint16_t value);
    void write32Slow(uint32_t a, uint32_t value);
    bool writeArcade16(uint32_t a, uint16_t value);
    void spu2Dma(uint32_t core, uint32_t chcr);
    void sio2Dma(uint32_t chcrAddress, uint32_t chcr);
    void runJvsExchange();

    std::unique_ptr<uint8_t[]> m_ram;
    std::unique_ptr<uint8_t[]> m_writtenMap;  // one byte per RAM byte: 1 written, 0 never or freed
    std::unique_ptr<uint8_t[]> m_scratchpad;
    std::unordered_map<uint32_t, uint32_t> m_registers;
    std::vector<IopHeapBlock> m_heapBlocks;  // sorted by start
    ExclusiveFileLock m_sramLock;
    uint32_t m_boardTraceLines[2] = {};
    uint32_t m_jvsTraceLines = 0;
    int32_t m_jvsTracedPair = -1;  // destination << 8 | command of the last traced packet

public:
    Spu2 spu2;  // after the RAM it reaches by DMA
};

inline uint8_t IopBus::read8(uint32_t address) {
    const uint32_t a = address & kPhysicalMask;
    if (a < kRamSize) return m_ram[a];
    return read8Slow(a);
}

inline uint16_t IopBus::read16(uint32_t address) {
    const uint32_t a = address & kPhysicalMask;
    if (a + 1 < kRamSize) {
        uint16_t value;
        std::memcpy(&value, &m_ram[a], sizeof value);
        return value;
    }
    return read16Slow(a);
}

inline uint32_t IopBus::read32(uint32_t address) {
    const uint32_t a = address & kPhysicalMask;
    if (a < kRamSize && (a & 3) == 0) {
        uint32_t value;
        std::memcpy(&value, &m_ram[a], sizeof value);
        return value;
    }
    return read32Slow(a);
}

inline void IopBus::write8(uint32_t address, uint8_t value) {
    const uint32_t a = address & kPhysicalMask;
    if (a < kRamSize) {
        m_ram[a] = value;
        m_writtenMap[a] = 1;
        return;
    }
    write8Slow(a, value);
}

inline void IopBus::write16(uint32_t address, uint16_t value) {
    const uint32_t a = address & kPhysicalMask;
    if (a + 1 < kRamSize) {
        std::memcpy(&m_ram[a], &value, sizeof value);
        constexpr uint16_t kBothWritten = 0x0101;
        std::memcpy(&m_writtenMap[a], &kBothWritten, sizeof kBothWritten);
        return;
    }
    write16Slow(a, value);
}

inline void IopBus::write32(uint32_t address, uint32_t value) {
    const uint32_t a = address & kPhysicalMask;
    if (a < kRamSize && (a & 3) == 0) {
        std::memcpy(&m_ram[a], &value, sizeof value);
        constexpr uint32_t kAllWritten = 0x0101'0101;
        std::memcpy(&m_writtenMap[a], &kAllWritten, sizeof kAllWritten);
        return;
    }
    write32Slow(a, value);
}

}  // namespace orun::iop::detail
