// The hardware-register file: the EE register window (0x10000000-0x1000FFFF) and the GS privileged window
// (0x12000000-0x12001FFF). Most registers are plain storage; the ones below have behaviour.
#include "runtime/ee/PS2Memory.h"

#include <algorithm>
#include <utility>

namespace {

bool inRange(uint32_t address, uint32_t first, uint32_t last) {
    return address >= first && address <= last;
}

constexpr uint32_t kIpuCmd = 0x1000'2000, kIpuCtrl = 0x1000'2010;
constexpr uint32_t kIpuFirst = 0x1000'2000, kIpuLast = 0x1000'203F;
constexpr uint32_t kIpuChannelsFirst = 0x1000'B000, kIpuChannelsLast = 0x1000'B43F;
constexpr uint32_t kVif0First = 0x1000'3800, kVif0Last = 0x1000'39FF;
constexpr uint32_t kVif1First = 0x1000'3C00, kVif1Last = 0x1000'3DFF;
constexpr uint32_t kVif1Stat = 0x1000'3C00, kVif1Fbrst = 0x1000'3C10, kVif1Err = 0x1000'3C20;
constexpr uint32_t kVif1Mark = 0x1000'3C30, kVif1Top = 0x1000'3CE0;
constexpr uint32_t kVif1GifChannelsFirst = 0x1000'9000, kVif1GifChannelsLast = 0x1000'A0FF;
constexpr uint32_t kDmaFirst = 0x1000'8000, kDmaLast = 0x1000'EFFF;
constexpr uint32_t kReadsZeroFirst = 0x1000'0200, kReadsZeroLast = 0x1000'02FF;
constexpr uint32_t kSifFirst = 0x1000'F200, kSifLast = 0x1000'F260;
constexpr uint32_t kSifFlag = 0x1000'F230, kSifControl = 0x1000'F240;
constexpr uint32_t kSifFlagValue = 0x6'0000;  // what the guest's SIF start-up waits for
constexpr uint32_t kSifControlValue = 0xF000'0002;

constexpr uint32_t kGsCsrAddress = 0x1200'1000;
constexpr uint64_t kCsrWriteOneToClear = 0x3;  // SIGNAL and FINISH

// GIF_STAT bits composed from other state.
constexpr uint32_t kGifStatComposed = 0xF;
// These bits sit at the same positions in GIF_CTRL, GIF_MODE and GIF_STAT, so they are combined
// without shifts. Together the three masks make up kGifStatComposed: 0x8 | 0x5 | 0x2 = 0xF.
constexpr uint32_t kGifCtrlPse = 0x8;
constexpr uint32_t kGifModeM3rImt = 0x5;
constexpr uint32_t kGifStatM3p = 0x2;

// D_STAT: bits 0-9 channel status (write 1 to clear), 16-25 masks (write 1 to toggle), 31 CIS.
constexpr uint32_t kDStatStatus = 0x3FF;
// A channel's mask bit lies 16 above its status bit, which is what dStatWithCis relies on.
constexpr uint32_t kDStatMask = 0x3FF << 16;
constexpr uint32_t kDStatCis = 1u << 31;
// Added to a channel's CHCR address: 0x10009000 leads to the QWC at 0x10009020.
constexpr uint32_t kChannelQwcOffset = 0x20;

// VIF1_FBRST actions and the STAT bits they touch.
constexpr uint32_t kFbrstRst = 1u << 0;
constexpr uint32_t kFbrstStc = 1u << 3;
constexpr uint32_t kVifStatStalls = 0x3F << 8;  // bits 8-13
constexpr uint32_t kVifStatMrk = 1u << 6;

// The slot of a GS privileged address (low three bits cleared), or -1.
int gsSlot(uint32_t address) {
    const uint32_t reg = address & ~7u;
    // The first block has one register every 16 bytes, so 0x12000070 is slot 7 and 0x120000E0 slot
    // 14. Slot 16 is returned for no address: it holds the vblank count, which the guest cannot
    // reach through this window.
    if (reg >= 0x1200'0000 && reg <= 0x1200'00E0 && (reg & 0xF) == 0) return static_cast<int>((reg - 0x1200'0000) >> 4);
    switch (reg) {
        case 0x1200'1000:
            return 15;  // CSR
        case 0x1200'1010:
            return 17;  // IMR
        case 0x1200'1040:
            return 18;  // BUSDIR
        case 0x1200'1080:
            return 19;  // SIGLBLID
        default:
            return -1;
    }
}

// CIS is derived, never stored on its own: it is set when some channel has both its status and its
// mask bit. 0x00020002 becomes 0x80020002, while 0x00010002 stays without it because status and
// mask belong to different channels.
uint32_t dStatWithCis(uint32_t value) {
    const bool pending = (value & kDStatStatus) & ((value & kDStatMask) >> 16);
    return pending ? value | kDStatCis : value & ~kDStatCis;
}

}  // namespace

// ---- GS privileged registers ----

uint32_t PS2Memory::readGsPrivileged32(uint32_t address) const {
    const int slot = gsSlot(address);
    if (slot < 0) return 0;
    // Bit 2 of the address picks the half: 8 * 4 = 32 shifts the upper word down, and 0 leaves the
    // lower word in place.
    return static_cast<uint32_t>(gsPrivileged[slot].load(std::memory_order_acquire) >> (8 * (address & 4)));
}

uint64_t PS2Memory::readGsPrivileged64(uint32_t address) const {
    const int slot = gsSlot(address);
    return slot < 0 ? 0 : gsPrivileged[slot].load(std::memory_order_acquire);
}

void PS2Memory::writeGsPrivileged32(uint32_t address, uint32_t value) {
    // CSR cannot take the plain merge below, since its low bits are cleared by writing 1 and
    // another thread of control changes the same word.
    if ((address & ~7u) == kGsCsrAddress) {
        writeGsCsrWord(address & 4, value);
        return;
    }
    const int slot = gsSlot(address);
    if (slot < 0) return;
    const unsigned shift = 8 * (address & 4);
    const uint64_t old = gsPrivileged[slot].load(std::memory_order_relaxed);
    // Only the addressed half is replaced; the other half is written back as it was read.
    gsPrivileged[slot].store((old & ~(uint64_t{0xFFFF'FFFF} << shift)) | uint64_t{value} << shift,
                             std::memory_order_release);
}

void PS2Memory::writeGsPrivileged64(uint32_t address, uint64_t value) {
    if (address == kGsCsrAddress) {
        writeGsCsr64(value);
        return;
    }
    const int slot = gsSlot(address);
    if (slot >= 0) gsPrivileged[slot].store(value, std::memory_order_release);
}

// CSR changes by compare-and-exchange because the scheduler's vblank step flips its FIELD bit with atomic OR and
// AND from the same word.
void PS2Memory::writeGsCsrWord(uint32_t offset, uint32_t value) {
    // A failed exchange reloads old, so next is worked out again from the current word and a FIELD
    // flip in between is not lost. For the two low bits, a stored 3 with 1 written leaves 2. The
    // upper word has no such bits and is simply replaced.
    auto& csr = gsPrivileged[kGsCsr];
    uint64_t old = csr.load(std::memory_order_relaxed);
    uint64_t next;
    do {
        if (offset & 4)
            next = (old & 0xFFFF'FFFF) | uint64_t{value} << 32;
        else
            next = (old & 0xFFFF'FFFF'0000'0000) | (value & ~kCsrWriteOneToClear) |
                   (old & kCsrWriteOneToClear & ~uint64_t{value});
    } while (!csr.compare_exchange_weak(old, next, std::memory_order_acq_rel));
}

// The same rule as the low half of writeGsCsrWord, with the upper word taken from the value in the
// same exchange.
void PS2Memory::writeGsCsr64(uint64_t value) {
    auto& csr = gsPrivileged[kGsCsr];
    uint64_t old = csr.load(std::memory_order_relaxed);
    uint64_t next;
    do {
        next = (value & ~kCsrWriteOneToClear) | (old & kCsrWriteOneToClear & ~value);
    } while (!csr.compare_exchange_weak(old, next, std::memory_order_acq_rel));
}

// ---- The register file ----

void PS2Memory::writeIORegister(uint32_t address, uint32_t value) {
    writeIORegisterWord(address, value);
    // Comes after the access, so that it goes by the state the access has left behind.
    dropChargeLimitForStepWork();
}

// Reads have side effects too: they can drain IPU output, retire VIF1 completions or clear a
// channel's STR. The charge limit is therefore looked at again after a read as well as after a
// write.
uint32_t PS2Memory::readIORegister(uint32_t address) {
    const uint32_t value = readIORegisterWord(address);
    dropChargeLimitForStepWork();
    return value;
}

// Timers, GS registers, the IPU and D_STAT keep their state by their own rules and return early.
// Whatever is left goes into registerFile first, and only then do the VIF and DMA handlers run, so
// they find the new value already stored.
void PS2Memory::writeIORegisterWord(uint32_t address, uint32_t value) {
    if (const auto timer = decodeTimerAddress(address)) {
        // The cycles that have passed are counted under the old settings before the write changes
        // them. Otherwise a new mode or count would be applied to time that came before it.
        syncTimerCounts();
        dropChargeLimit();  // the next timer interrupt may have moved
        EeTimer& t = timers[timer->timer];
        switch (timer->reg) {
            case EeTimerRegister::Count:
                t.writeCount(value);
                break;
            case EeTimerRegister::Mode:
                t.writeMode(value);
                break;
            case EeTimerRegister::Compare:
                t.writeCompare(value);
                break;
            case EeTimerRegister::Hold:
                t.writeHold(value);
                break;
        }
        return;
    }
    // One unsigned comparison covers both ends: an address below the base wraps to a large number
    // and fails.
    if (address - kGsPrivilegedBase < kGsPrivilegedSize) {
        writeGsPrivileged32(address, value);
        ++gsPrivilegedWriteCount;
        return;
    }
    if (inRange(address, kIpuFirst, kIpuLast)) {
        // Writes to the other IPU registers are dropped here and do not reach registerFile.
        if (address == kIpuCmd) ipu.writeCommand(value);
        if (address == kIpuCtrl) ipu.writeControl(value);
        return;
    }
    if (address == kDStat) {
        writeDmaStatus(value);
        return;
    }
    registerFile[address] = value;
    if (inRange(address, kVif1First, kVif1Last)) {
        writeVif1Register(address, value);
    } else if (inRange(address, kVif0First, kVif0Last)) {
        ++vifRegisterWriteCount;
    } else if (inRange(address, kDmaFirst, kDmaLast)) {
        onDmaRegisterWrite(address, value);
    }
}

void PS2Memory::writeVif1Register(uint32_t address, uint32_t value) {
    ++vifRegisterWriteCount;
    // The barrier has to come before the changes to vif1 below. STAT and ERR can do without it, as
    // writing them changes nothing in vif1.
    if (address != kVif1Stat && address != kVif1Err) vif1Barrier(Vif1BarrierKind::VifReg);
    if (address == kVif1Fbrst) {
        if (value & kFbrstRst) {
            // A reset also drops the half-received data, so that the next words are not taken as
            // the rest of an old transfer.
            vif1 = {};
            pendingImageQwords = 0;
            pendingImageHl = 0;
            vif1Partial.clear();
            // The exchange lifts the mask and tells whether it was set, so the parked data is
            // flushed only when there was a mask to lift, and only after it is gone.
            if (path3Masked.exchange(false)) flushParkedPath3(true);
        }
        if (value & kFbrstStc) vif1.stat &= ~kVifStatStalls;
        return;
    }
    if (address < kVif1Mark || address > kVif1Top || (address & 0xF) != 0) return;  // ROW, COL and gaps
    // Registers lie 16 bytes apart, so the distance from MARK gives the case: 0x10003CA0 is 0x70
    // further on and selects 7, BASE. Each case keeps only the bits its register holds.
    switch ((address - kVif1Mark) >> 4) {
        case 0:
            vif1.mark = value & 0xFFFF;
            // Writing MARK also takes back the MRK flag in STAT.
            vif1.stat &= ~kVifStatMrk;
            break;
        case 1:
            vif1.cycle = value & 0xFFFF;
            break;
        case 2:
            vif1.mode = value & 3;
            break;
        case 3:
            vif1.num = value & 0xFF;
            break;
        case 4:
            vif1.mask = value;
            break;
        case 5:
            vif1.code = value;
            break;
        case 6:
            vif1.itops = value & 0x3FF;
            break;
        case 7:
            vif1.base = value & 0x3FF;
            break;
        case 8:
            vif1.ofst = value & 0x3FF;
            break;
        case 9:
            vif1.tops = value & 0x3FF;
            break;
        case 10:
            vif1.itop = value & 0x3FF;
            break;
        case 11:
            vif1.top = value & 0x3FF;
            break;
    }
}

uint32_t PS2Memory::readIORegisterWord(uint32_t address) {
    // Completions are retired before the lookup, so that the channel registers and D_STAT read
    // below already show transfers the worker has finished.
    if ((inRange(address, kVif1GifChannelsFirst, kVif1GifChannelsLast) || address == kDStat) &&
        vif1WorkerServesCaller())
        vif1RetireCompletions();
    if (const auto timer = decodeTimerAddress(address)) {
        syncTimerCounts();
        const EeTimer& t = timers[timer->timer];
        switch (timer->reg) {
            case EeTimerRegister::Count:
                return t.count & 0xFFFF;
            case EeTimerRegister::Mode:
                return t.mode & 0xFFF;
            case EeTimerRegister::Compare:
                return t.compare & 0xFFFF;
            case EeTimerRegister::Hold:
                return t.hold & 0xFFFF;
        }
    }
    if (address - kGsPrivilegedBase < kGsPrivilegedSize) return readGsPrivileged32(address);
    if (inRange(address, kIpuFirst, kIpuLast)) {
        drainIpuOutput();
        return ipu.readRegister(address);
    }
    // Draining can move the IPU channels on, so it comes before their registers or D_STAT are
    // read.
    if (address == kDStat || inRange(address, kIpuChannelsFirst, kIpuChannelsLast)) drainIpuOutput();
    if (address == kGifStat) {
        // The barrier comes first because path3Masked goes into the result.
        vif1Barrier(Vif1BarrierKind::GifStat);
        // Looks the word up without inserting it, so reading a register that was never written
        // leaves the file unchanged.
        const auto stored = [this](uint32_t a) {
            const auto it = registerFile.find(a);
            return it == registerFile.end() ? 0u : it->second;
        };
        // The low four bits are put together at each read and the stored ones ignored: with PSE
        // set in GIF_CTRL and path 3 masked they read 0x8 | 0x2 = 0xA.
        return (stored(kGifStat) & ~kGifStatComposed) | (stored(kGifCtrl) & kGifCtrlPse) |
               (stored(kGifMode) & kGifModeM3rImt) | (path3Masked ? kGifStatM3p : 0);
    }
    if (inRange(address, kDmaFirst, kDmaLast)) return readDmaRegister(address);
    if (inRange(address, kReadsZeroFirst, kReadsZeroLast)) return 0;
    // Both addresses lie inside the SIF range that reads as zero, so they must be tested before
    // it. Values written to them are stored but do not show up in these reads.
    if (address == kSifFlag) return kSifFlagValue;
    if (address == kSifControl) return kSifControlValue;
    if (inRange(address, kSifFirst, kSifLast)) return 0;
    const auto it = registerFile.find(address);
    return it == registerFile.end() ? 0 : it->second;
}

// ---- DMA controller status ----

// A CHCR (any DMA-range word whose low byte is 0) reads as finished at the first read after its start: STR is
// cleared in the stored word. Exceptions: the stalled channel, a VIF1 or GIF channel the worker still runs, and
// the IPU channels, which the IPU's progress finishes.
uint32_t PS2Memory::readDmaRegister(uint32_t address) {
    const auto it = registerFile.find(address);
    if (it == registerFile.end()) return 0;
    uint32_t& word = it->second;
    if ((address & 0xFF) != 0 || address == stalledChannel || address == kFromIpuChcr || address == kToIpuChcr)
        return word;
    // The numbers 1 and 2 are the channels of VIF1 and GIF.
    if ((address == kVif1Chcr || address == kGifChcr) && vif1WorkerServesCaller() &&
        vif1InFlight(address == kVif1Chcr ? 1 : 2) != 0) {
        vif1CountBusyRead();
        // STR is added to the returned value only; the stored word is left alone.
        return word | kChcrStr;
    }
    word &= ~kChcrStr;
    return word;
}

// Status bits are cleared and mask bits toggled by writing 1, and CIS is worked out afresh. With
// 0x80020002 stored, writing 0x2 clears channel 1's status, keeps its mask and drops CIS, leaving
// 0x00020000.
void PS2Memory::writeDmaStatus(uint32_t value) {
    uint32_t& stat = registerFile[kDStat];
    const uint32_t kept = stat & ~(kDStatStatus | kDStatMask | kDStatCis);
    const uint32_t status = stat & ~value & kDStatStatus;
    const uint32_t masks = (stat ^ value) & kDStatMask;
    stat = dStatWithCis(kept | status | masks);
}

void PS2Memory::setDmaStatusBit(unsigned channel) {
    uint32_t& stat = registerFile[kDStat];
    stat = dStatWithCis(stat | (1u << channel));
}

void PS2Memory::queueDmaInterrupt(unsigned channel) {
    std::lock_guard lock(dmaInterruptMutex);
    pendingDmaInterrupts.push_back(channel);
}

std::vector<uint32_t> PS2Memory::takePendingDmaInterrupts() {
    std::lock_guard lock(dmaInterruptMutex);
    // The list is taken and emptied in one step under the lock, so each entry is handed out once,
    // in the order it was queued. A channel that finished twice appears twice.
    return std::exchange(pendingDmaInterrupts, {});
}

// The registers are settled before the interrupt is queued, so whoever takes it finds STR clear,
// QWC at 0 and the status bit set.
void PS2Memory::finishDmaChannel(uint32_t chcrAddress, unsigned channel) {
    registerFile[chcrAddress] &= ~kChcrStr;
    registerFile[chcrAddress + kChannelQwcOffset] = 0;
    setDmaStatusBit(channel);
    queueDmaInterrupt(channel);
}

// ---- Timers ----

void PS2Memory::keepTimerStepWords() {
    // The two words are looked up once and kept as pointers, which saves a search in every step.
    // They hold only as long as these entries stay where they are in registerFile.
    m_fromIpuChcrWord = registerWord(kFromIpuChcr);
    m_gifStatWord = registerWord(kGifStat);
}

// A null pointer for either word makes the step use the one kept by keepTimerStepWords.
uint32_t PS2Memory::advanceTimersFully(uint64_t cycles, uint32_t* fromIpuChcr, uint32_t* gifStat) {
    stepBesidesCounting(cycles, fromIpuChcr, gifStat);
    return advanceTimerCounts(cycles);
}

void PS2Memory::stepBesidesCounting(uint64_t cycles, uint32_t* fromIpuChcr, uint32_t* gifStat) {
    constexpr uint64_t kIpuOutputDelayCycles = 64;  // IPU output becomes visible this long after it is queued
    if (ipu.visibleOutput < ipu.availableOutput()) {
        // Cycles add up over several steps: with steps of 40, output stays hidden after the first
        // and shows after the second, at 80. Everything queued by then becomes visible together,
        // and the surplus 16 cycles are not carried over.
        ipu.outputPacing += cycles;
        if (ipu.outputPacing >= kIpuOutputDelayCycles) {
            ipu.outputPacing = 0;
            ipu.visibleOutput = ipu.availableOutput();
        }
    } else {
        ipu.outputPacing = 0;
    }

    // The two words exist from the memory's construction on, so the channel's CHCR is never absent.
    const uint32_t* ipuChcr = fromIpuChcr != nullptr ? fromIpuChcr : m_fromIpuChcrWord;
    // Output is drained only while the channel has been started.
    if (*ipuChcr & kChcrStr) {
        try {
            drainIpuOutput();
        } catch (const std::exception&) {
            // A failed drain leaves the data for the next step; the timers must still count.
        }
    }
    *(gifStat != nullptr ? gifStat : m_gifStatWord) &= ~kGifStatFqc;
}

// Bit i of the result stands for timer i, so timers 0 and 2 raising together give 5.
uint32_t PS2Memory::advanceTimerCounts(uint64_t cycles) {
    uint32_t raised = 0;
    for (unsigned i = 0; i < timers.size(); ++i)
        if (timers[i].advance(cycles)) raised |= 1u << i;
    return raised;
}

void PS2Memory::syncTimerCounts() {
    // Without a clock there is nothing to catch up with, and the counts stay as they are.
    if (m_eeClock == nullptr) return;
    // A clock set back (a new run) restarts the counters' own clock there.
    const uint64_t now = *m_eeClock;
    const uint64_t elapsed = now > m_timersSyncedAt ? now - m_timersSyncedAt : 0;
    m_timersSyncedAt = now;
    if (elapsed == 0) return;
    if (const uint32_t raised = advanceTimerCounts(elapsed); raised != 0) {
        // A register access can bring the counters forward between steps, so interrupts raised
        // here are collected until catchUpTimers hands them over.
        m_raisedTimers |= raised;
        dropChargeLimit();
    }
}

uint32_t PS2Memory::catchUpTimers(uint64_t charged) {
    syncTimerCounts();
    uint32_t raised = m_raisedTimers;
    // Cleared once read, so that an interrupt is reported a single time.
    m_raisedTimers = 0;
    // The counters stand at the clock already: the rest of the step runs for this charge alone.
    if (charged != 0 && !stepIdleApartFromCounting()) stepBesidesCounting(charged, nullptr, nullptr);
    return raised;
}

uint64_t PS2Memory::cyclesUntilTimerEvent() {
    // The distances are measured from the current counts, which therefore have to be brought up to
    // the clock first. If no timer has an event coming, kNoTimerEvent is returned.
    syncTimerCounts();
    uint64_t soonest = kNoTimerEvent;
    for (const EeTimer& t : timers) soonest = std::min(soonest, t.cyclesUntilEvent());
    return soonest;
}
