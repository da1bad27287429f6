// The arcade board's memory behind the IOP bus: the four board-RAM windows with their DMA channel, and the
// battery SRAM image with its save file.

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/EnvOptions.h"
#include "common/ErrorLine.h"
#include "common/FsUtil.h"
#include "runtime/iop/IopBus.h"

namespace orun::iop::detail {

namespace {

constexpr uint32_t kBoardAddressEnd = IopBus::kBoardWindowCount * IopBus::kBoardWindowSize;
constexpr uint32_t kBoardWindowShift = 25;
constexpr uint32_t kBoardOffsetMask = IopBus::kBoardWindowSize - 1;
constexpr uint32_t kBoardDmaFirst = 0x1400'0000;
constexpr uint32_t kBoardDmaLast = 0x147F'FFFF;
constexpr uint32_t kBoardDmaPort = 0x10'0000;  // the data port inside each 2 MiB window
constexpr uint32_t kBoardDmaWindowShift = 21;
constexpr uint32_t kBoardDmaMadrMask = 0xFF'FFFF;
constexpr uint32_t kBoardTraceLinesPerDirection = 15;

bool boardRangeFits(uint32_t boardAddress, uint64_t length) {
    return boardAddress < kBoardAddressEnd && length <= IopBus::kBoardWindowSize - (boardAddress & kBoardOffsetMask);
}

bool traceBoardRam() {
    static const bool enabled = readEnvPresence("ZOR7_TRACE_BUFRAM");
    return enabled;
}

}  // namespace

bool IopBus::readBoardMemory(uint32_t boardAddress, uint8_t* destination, uint64_t length) const {
    if (!arcadeBoard || !boardRangeFits(boardAddress, length) || (destination == nullptr && length != 0)) return false;
    const std::vector<uint8_t>& data = boardWindows[boardAddress >> kBoardWindowShift].data;
    const uint32_t offset = boardAddress & kBoardOffsetMask;
    const uint64_t present = offset < data.size() ? std::min<uint64_t>(length, data.size() - offset) : 0;
    if (present != 0) std::memcpy(destination, data.data() + offset, present);
    std::fill_n(destination + present, length - present, uint8_t{0});
    return true;
}

bool IopBus::writeBoardMemory(uint32_t boardAddress, const uint8_t* source, uint64_t length) {
    if (!arcadeBoard || !boardRangeFits(boardAddress, length) || (source == nullptr && length != 0)) return false;
    std::vector<uint8_t>& data = boardWindows[boardAddress >> kBoardWindowShift].data;
    const uint32_t offset = boardAddress & kBoardOffsetMask;
    if (data.size() < offset + length) data.resize(offset + length);
    if (length != 0) std::memcpy(data.data() + offset, source, length);
    return true;
}

// The board DMA moves blocks between IOP RAM and the window the target register names, at that window's
// read (board to IOP) or write (IOP to board) cursor. A target other than a window's data port leaves the
// channel busy. The size is 64-bit, so a block count whose product passes 32 bits cannot wrap.
void IopBus::boardRamTransfer(uint32_t chcr) {
    const std::optional<uint32_t> target = registerValue(kBoardDmaTarget);
    if (!target || *target < kBoardDmaFirst || *target > kBoardDmaLast ||
        ((*target - kBoardDmaFirst) & 0x1F'FFFF) != kBoardDmaPort)
        return;
    const uint32_t windowIndex = (*target - kBoardDmaFirst) >> kBoardDmaWindowShift;
    BoardMemoryWindow& window = boardWindows[windowIndex];
    const uint32_t iopAddress = registerValue(kDma8Madr).value_or(0) & kBoardDmaMadrMask;
    const uint32_t bcr = registerValue(kDma8Bcr).value_or(0);
    const uint64_t words = uint64_t{bcr >> 16} * (bcr & 0xFFFF);
    const uint64_t bytes = 4 * words;
    const unsigned direction = chcr & 1;  // 1 IOP to board, 0 board to IOP
    uint32_t& cursor = window.cursor[direction];

    if (traceBoardRam() && m_boardTraceLines[direction] < kBoardTraceLinesPerDirection) {
        ++m_boardTraceLines[direction];
        printErrorLine("[ZOR7 RQRAM] direction={} target={:08x} cursor={:08x} iop={:08x} bcr={:08x} allocated={}",
                       direction ? "write" : "read", *target, cursor, iopAddress, bcr, window.data.size());
    }

    if (iopAddress < kRamSize && cursor < kBoardWindowSize && bytes <= kRamSize - iopAddress &&
        bytes <= kBoardWindowSize - cursor && bytes != 0) {
        const uint32_t boardAddress = windowIndex * kBoardWindowSize + cursor;
        if (direction == 1) {
            writeBoardMemory(boardAddress, m_ram.get() + iopAddress, bytes);
        } else {
            readBoardMemory(boardAddress, m_ram.get() + iopAddress, bytes);
            markWritten(iopAddress, bytes);
        }
        cursor += static_cast<uint32_t>(bytes);
    }
    m_registers[kDma8Chcr] = chcr & ~kChcrStart;
    raiseInterrupt(kLineDma8, std::max<uint64_t>(words, 64));
}

void IopBus::restoreSram() {
    if (!sramPath.empty()) return;
    const char* configured = readEnvPath("ZOR7_ARCADE_SRAM");
    if (configured == nullptr || *configured == '\0') return;
    sramPath = configured;

    std::filesystem::path lockPath = sramPath;
    lockPath += ".lock";
    m_sramLock = ExclusiveFileLock::Acquire(lockPath);
    if (!m_sramLock.IsHeld()) printErrorLine("[ZOR7 SRAM] Saving is unavailable for this instance");

    const FsUtil::ManagedFile file = FsUtil::OpenManagedFile(sramPath.c_str(), "rb");
    if (!file) return;  // no save yet
    std::vector<uint8_t> image(kSramSize);
    const bool whole =
        std::fread(image.data(), 1, image.size(), file.get()) == image.size() && std::fgetc(file.get()) == EOF;
    if (whole) {
        sram = std::move(image);
        printErrorLine("[ZOR7 SRAM] Restored arcade save from disk");
    } else {
        printErrorLine("[ZOR7 SRAM] Ignored an invalid arcade save file");
    }
}

}  // namespace orun::iop::detail
