#pragma once
// The emulated EE machine below the processor: every memory the guest can reach, the hardware-register file with
// the GS privileged registers, the EE timers, the DMA queues, the VIF register copies, the embedded IPU and the
// registered code regions. Owned by PS2Runtime as its first member; every access comes from the "GameThread"
// except the VIF1 worker's (see Vif1Worker.h), which the barriers keep apart.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/abi/GuestAddress.h"
#include "runtime/abi/R5900Context.h"
#include "runtime/ee/EeTimer.h"
#include "runtime/ee/Ps2Ipu.h"
#include "runtime/ee/Vif1Worker.h"

class GifPacketQueue;  // the runtime's collector of GS packets by GIF path

using uint128_t = unsigned __int128;

// One TLB entry; only the even page of a MIPS pair is modelled.
struct TlbEntry {
    uint32_t virtualPage = 0;  // EntryHi with the low 12 bits cleared
    uint32_t pageFrame = 0;    // 20-bit page frame number
    uint32_t pageMask = 0;     // only bits 13-24 are used
    uint8_t valid = 0;
};

// One unit of a DMA queue: a reference to guest memory read when the queue drains, or data a chain walk collected.
struct DmaPiece {
    uint8_t inScratchpad = 0;
    uint32_t address = 0;
    uint32_t qwordCount = 0;
    std::vector<uint8_t> data;
};

// The guest-visible register copies that VIF command processing keeps.
struct Vif0Registers {
    uint32_t stat, mark, cycle, mode, num, mask, code, itops;
    uint32_t row[4], col[4];
};
struct Vif1Registers {
    uint32_t stat, mark, cycle, mode, num, mask, code, itops, base, ofst, tops, itop, top;
    uint32_t row[4], col[4];
};

// Where a VU memory window resolved a physical address.
struct VuMemoryWindow {
    uint8_t* memory;  // the whole VU memory
    uint32_t offset;  // of the address inside it
    uint32_t size;    // of the memory: 4096 or 0x4000
};

class PS2Memory {
public:
    static constexpr uint32_t kRdramSize = 0x200'0000;
    static constexpr uint32_t kScratchpadSize = 0x4000;
    static constexpr uint32_t kScratchpadBase = 0x7000'0000;
    static constexpr uint32_t kVu0MemorySize = 0x1000;
    static constexpr uint32_t kVu1MemorySize = 0x4000;
    static constexpr uint32_t kGsLocalMemorySize = 0x40'0000;
    static constexpr size_t kTlbEntries = 48;

    static constexpr uint32_t kRegisterWindowBase = 0x1000'0000;
    static constexpr uint32_t kRegisterWindowSize = 0x1'0000;
    static constexpr uint32_t kGsPrivilegedBase = 0x1200'0000;
    static constexpr uint32_t kGsPrivilegedSize = 0x2000;

    // GS privileged slots; each serves an 8-byte register (low word at +0, high at +4).
    static constexpr size_t kGsSlots = 20;
    static constexpr size_t kGsPmode = 0, kGsSmode2 = 2;
    static constexpr size_t kGsDispfb1 = 7, kGsDisplay1 = 8, kGsDispfb2 = 9, kGsDisplay2 = 10, kGsBgcolor = 14;
    static constexpr size_t kGsCsr = 15;
    static constexpr size_t kGsVblankCount = 16;  // no address: the scheduler's vblank counter
    static constexpr size_t kGsSiglblid = 19;
    static constexpr uint64_t kDefaultDispfb = 0x1400;                  // frame-buffer width 640
    static constexpr uint64_t kDefaultDisplay = 0x001B'F27F'0000'0000;  // a 640 x 448 display

    // Register addresses with behaviour of their own.
    static constexpr uint32_t kGifCtrl = 0x1000'3000, kGifMode = 0x1000'3010, kGifStat = 0x1000'3020;
    static constexpr uint32_t kVif1Chcr = 0x1000'9000, kGifChcr = 0x1000'A000;
    static constexpr uint32_t kFromIpuChcr = 0x1000'B000, kToIpuChcr = 0x1000'B400;
    static constexpr uint32_t kDCtrl = 0x1000'E000, kDStat = 0x1000'E010;
    static constexpr uint32_t kChcrStr = 1u << 8;
    static constexpr uint32_t kGifStatFqc = 0x1F << 24;  // GIF_STAT FQC, the GIF FIFO count

    PS2Memory();
    ~PS2Memory();
    PS2Memory(const PS2Memory&) = delete;
    PS2Memory& operator=(const PS2Memory&) = delete;

    // Allocates and resets everything; false (with a line on standard error) when an allocation fails.
    bool initialize();
    void releaseMemories();

    // Guest virtual address to physical address, or to a scratchpad offset for the two scratchpad windows.
    // Throws std::runtime_error on a TLB miss.
    uint32_t translateAddress(uint32_t address) const;

    // Typed guest accesses. Unaligned, out-of-bounds and TLB-miss accesses throw std::runtime_error (nothing is
    // read or written); unmapped physical space reads 0 and drops writes.
    uint8_t read8(uint32_t address) { return read<uint8_t>(address); }
    uint16_t read16(uint32_t address) { return read<uint16_t>(address); }
    uint32_t read32(uint32_t address) { return read<uint32_t>(address); }
    uint64_t read64(uint32_t address) { return read<uint64_t>(address); }
    uint128_t read128(uint32_t address) { return read<uint128_t>(address); }
    void write8(uint32_t address, uint8_t value) { write<uint8_t>(address, value); }
    void write16(uint32_t address, uint16_t value) { write<uint16_t>(address, value); }
    void write32(uint32_t address, uint32_t value) { write<uint32_t>(address, value); }
    void write64(uint32_t address, uint64_t value) { write<uint64_t>(address, value); }
    void write128(uint32_t address, uint128_t value) { write<uint128_t>(address, value); }

    template <typename T>
    T read(uint32_t address);
    template <typename T>
    void write(uint32_t address, T value);

    // The VU memory holding `size` bytes at physical `address`, if one does. VU1 windows wait for the VIF1
    // worker first, so a pending job that writes VU1 memory finishes before the guest looks.
    std::optional<VuMemoryWindow> vuMemoryWindow(uint32_t address, uint32_t size);

    // Code regions: guest ranges [start, end) of the loaded program, with a bit per word written since.
    void registerCodeRegion(uint32_t start, uint32_t end);
    void markCodeModified(uint32_t address, uint32_t length);

    // The hardware-register file, on aligned 32-bit words of either window.
    uint32_t readIORegister(uint32_t address);
    void writeIORegister(uint32_t address, uint32_t value);
    // The stored word of a register (created as 0), for callers that keep a pointer to it; stays valid until
    // the next initialize.
    uint32_t* registerWord(uint32_t address) { return &registerFile[address]; }
    // CSR: a write to the low word (offset 0) takes bits 2-31 and clears SIGNAL/FINISH where the value has a 1;
    // the high word (offset 4) is replaced. writeGsCsr64 applies the low-word rule to all 64 bits.
    void writeGsCsrWord(uint32_t offset, uint32_t value);
    void writeGsCsr64(uint64_t value);

    // Timers. advanceTimers returns bit i for each timer i whose interrupt this call raised; the two pointers
    // are the scheduler's cached words of the from-IPU CHCR and GIF_STAT (null: the memory's own). The common case
    // is tested inline first: no timer counts, the IPU holds no output, the from-IPU channel is idle and the GIF
    // FIFO count is 0; the step then changes nothing. A memory under a scheduler steps through catchUpTimers.
    uint32_t advanceTimers(uint64_t cycles, uint32_t* fromIpuChcr = nullptr, uint32_t* gifStat = nullptr) {
        if (cycles == 0 || timerStepIdle(fromIpuChcr, gifStat)) return 0;
        return advanceTimersFully(cycles, fromIpuChcr, gifStat);
    }
    // Whether a timer step would change nothing: that common case.
    bool timerStepIdle(const uint32_t* fromIpuChcr = nullptr, const uint32_t* gifStat = nullptr) const {
        if (((timers[0].mode | timers[1].mode | timers[2].mode | timers[3].mode) & EeTimer::kCue) != 0) return false;
        return stepIdleApartFromCounting(fromIpuChcr, gifStat);
    }
    // The step's work besides the counters: none while the from-IPU channel is idle, the IPU holds no output and
    // the GIF FIFO count is 0.
    bool stepIdleApartFromCounting(const uint32_t* fromIpuChcr = nullptr, const uint32_t* gifStat = nullptr) const {
        if ((*(fromIpuChcr != nullptr ? fromIpuChcr : m_fromIpuChcrWord) & kChcrStr) != 0) return false;
        if ((*(gifStat != nullptr ? gifStat : m_gifStatWord) & kGifStatFqc) != 0) return false;
        return ipu.outputPacing == 0 && ipu.output.empty();
    }

    // Timers under the scheduler's clock (attachScheduler; null: none). The scheduler charges cycles without
    // stepping the counters: they catch up with the clock when a timer register is read or written, when the next
    // timer event is asked for and at every full charge, and the scheduler's quiet-charge limit never lies past
    // the next timer interrupt. A timer register write, and every register access, IPU FIFO access, DMA queue
    // drain, GIF FIFO count or IPU drain that leaves the rest of the step work (all on the game thread) drops that
    // limit to 0, so that the next charge takes the full path, which steps and renews it.
    void attachScheduler(std::atomic<uint64_t>* chargeLimit, const uint64_t* clock) {
        m_chargeLimit = chargeLimit;
        m_eeClock = clock;
        m_timersSyncedAt = clock != nullptr ? *clock : 0;
    }
    void dropChargeLimit() {
        if (m_chargeLimit != nullptr) m_chargeLimit->store(0, std::memory_order_relaxed);
    }
    void dropChargeLimitForStepWork() {
        if (!stepIdleApartFromCounting()) dropChargeLimit();
    }
    // The counters brought up to the clock; an interrupt this raises waits for catchUpTimers.
    void syncTimerCounts();
    // The full step of a charge of `charged` cycles: the counters caught up with the clock, and the IPU output
    // pacing, the from-IPU drain and the GIF FIFO count for the charge. Bit i for each timer i whose interrupt
    // was raised since the last answer.
    uint32_t catchUpTimers(uint64_t charged);
    bool timerCausesWaiting() const { return m_raisedTimers != 0; }
    // EE cycles until the first timer interrupt, or kNoTimerEvent; under a scheduler, from its clock.
    uint64_t cyclesUntilTimerEvent();

    // DMA controller: D_STAT status bits and the interrupt list.
    void setDmaStatusBit(unsigned channel);
    void queueDmaInterrupt(unsigned channel);
    std::vector<uint32_t> takePendingDmaInterrupts();
    void finishDmaChannel(uint32_t chcrAddress, unsigned channel);

    // A stored DMA-range register after its write: channel starts (a CHCR with STR) and D_CTRL.
    void onDmaRegisterWrite(uint32_t address, uint32_t value);
    // Drains the GIF, VIF0 and VIF1 queues (GIF first) and completes the channels that had pieces. SDK services
    // that program a channel themselves call it to move their data at once.
    void processDmaQueues();
    // Sends the PATH3 packets parked while PATH3 was masked once it no longer is; with flushQueue also flushes
    // the GIF packet queue.
    void flushParkedPath3(bool flushQueue);
    // Stall control: whether a drain channel must wait before reading QWC quadwords at a data address, and the
    // source channel's progress (kind 2 from scratchpad, 3 from IPU) that moves the stall address and restarts
    // the stalled channel.
    bool dmaStallCheck(uint32_t chcrAddress, uint32_t dataAddress, uint32_t qwc);
    void advanceStallAddress(unsigned sourceKind, uint32_t address);
    // Chain buffers: one contiguous buffer per walk, pooled and sized from the channel's last walk.
    std::vector<uint8_t> acquireChainBuffer(unsigned channel);
    void releaseChainBuffer(std::vector<uint8_t>&& buffer);
    size_t pooledChainBuffers();

    // The scratchpad channels: a start runs the whole transfer (normal mode both ways, chain mode towards the
    // scratchpad); the from-scratchpad channel also writes VIF1's MFIFO ring. Returns whether the start was
    // served; a mode without a transfer leaves the channel started.
    bool startScratchpadDma(uint32_t chcrAddress, uint32_t value);
    void runToScratchpadChain(uint32_t value);
    // The IPU channels, driven by the IPU's progress: drainIpuOutput moves visible IPU output to guest memory
    // through the from-IPU channel; feedIpuInput, the IPU's input source, hands it up to `qwords` quadwords of
    // the to-IPU channel and returns how many.
    void drainIpuOutput();
    uint32_t feedIpuInput(uint8_t* destination, uint32_t qwords);
    // Guest ranges for these channels: a range wholly inside RDRAM or the scratchpad, where an address with bit 31
    // set and an offset below 0x4000 names the scratchpad (the DMA tags' SPR form). copyGuestRange appends the
    // bytes to `out` (false, nothing appended, when the range lies elsewhere); guestQwordPointer gives 16
    // readable and writable bytes, or null.
    bool copyGuestRange(uint32_t address, uint64_t length, std::vector<uint8_t>& out);
    uint8_t* guestQwordPointer(uint32_t address);
    // Hands the queued GIF and VIF1 data of a channel start to the VIF1 worker; false when the caller must drain
    // the queues itself.
    bool offloadToVif1Worker();
    // On the worker: delivers a job's GIF pieces as PATH3 and its VIF1 pieces to VIF1, then flushes the packet
    // queue; the pieces go back to the chain-buffer pool.
    void runVif1WorkerJob(Vif1Job& job);

    // VIF command streams: the VIF0 FIFO and DMA channel 0, and the VIF1 FIFO and DMA channel 1.
    void processVif0Data(const uint8_t* data, uint32_t size);
    void processVif1Data(const uint8_t* data, uint32_t size);
    // Sends up to `qwords` quadwords at data as the IMAGE data a DIRECT packet still owes; returns how many.
    uint32_t submitVif1Direct(const uint8_t* data, uint32_t qwords, bool directHl);
    // UNPACK of a VIFcode whose data is all present, into VU1 (full rule set) or VU0 (reduced form) data memory.
    void unpackVif1(uint32_t code, const uint8_t* data);
    void unpackVif0(uint32_t code, const uint8_t* data);

    // Runtime log lines (code-region messages). Default: standard output; the runtime routes them into its log
    // history.
    void setRuntimeLog(std::function<void(std::string_view)> log) { m_runtimeLog = std::move(log); }

    // A registered code region; `modified` has one bit per word, bit n for the word at start + 4n.
    struct CodeRegion {
        uint32_t start = 0;
        uint32_t end = 0;  // exclusive
        std::vector<bool> modified;
    };

    // ---- State shared with the DMA, VIF, GIF, VU and GS units, named as they use it. ----
    uint8_t* rdram = nullptr;
    uint8_t* scratchpad = nullptr;
    uint8_t gifActive = 0;  // set with every gifTransferCount increment
    std::atomic<uint64_t> dmaStartCount{0};
    std::atomic<uint64_t> gifTransferCount{0};
    std::atomic<uint64_t> gsPrivilegedWriteCount{0};
    std::atomic<uint64_t> vifRegisterWriteCount{0};
    std::atomic<uint64_t> vu0MicroChangeCount{0};
    std::atomic<uint64_t> vu1MicroChangeCount{0};  // the VU1 program path reloads micro memory when it moves
    std::unordered_map<uint32_t, uint32_t> registerFile;
    std::array<std::atomic<uint64_t>, kGsSlots> gsPrivileged{};
    uint8_t* gsLocalMemory = nullptr;
    Vif0Registers vif0{};
    Vif1Registers vif1{};
    std::vector<TlbEntry> tlb;
    std::function<void(const uint8_t*, uint32_t)> gifSink;
    GifPacketQueue* gifPacketQueue = nullptr;  // not owned; takes precedence over gifSink
    std::function<void(uint32_t start, uint32_t top, uint32_t itop)> vu1MscalHook;
    std::function<void(uint32_t top, uint32_t itop)> vu1MscntHook;
    // The VU1 recompiler bridge may point vu1Micro and vu1Data at memories of its own; accesses always go through
    // the current pointers and PS2Memory frees only its own blocks.
    uint8_t* vu0Micro = nullptr;
    uint8_t* vu0Data = nullptr;
    uint8_t* vu1Micro = nullptr;
    uint8_t* vu1Data = nullptr;
    std::atomic<bool> path3Masked{false};
    uint32_t pendingImageQwords = 0;
    uint8_t pendingImageHl = 0;
    uint8_t mfifoDamaged = 0;
    std::vector<uint8_t> vif1Partial;
    std::vector<std::vector<uint8_t>> parkedPath3;
    std::vector<DmaPiece> gifQueue, vif0Queue, vif1Queue;
    std::mutex dmaInterruptMutex;
    std::vector<uint32_t> pendingDmaInterrupts;  // guarded by dmaInterruptMutex
    std::vector<CodeRegion> codeRegions;
    std::array<EeTimer, 4> timers{};
    uint32_t stalledChannel = 0;  // CHCR address of the waiting DMA channel, 0 = none
    Ps2Ipu ipu;
    uint8_t ipuToChainEnded = 0;
    std::array<uint64_t, 3> lastChainBytes{};  // bytes the last chain walk collected: VIF0, VIF1, GIF

    // Read from the environment once, when the memory is built. zor7Play ("ZOR7_PLAY" set): damaged MFIFO frames
    // and VIF1 batches are skipped instead of interpreted. chainPool (off when "ORUN_CHAIN_POOL" begins with
    // '0'): chain buffers are reused across walks.
    bool zor7Play = false;
    bool chainPool = true;

private:
    uint32_t advanceTimersFully(uint64_t cycles, uint32_t* fromIpuChcr, uint32_t* gifStat);
    // readIORegister and writeIORegister before the look at the step's work.
    uint32_t readIORegisterWord(uint32_t address);
    void writeIORegisterWord(uint32_t address, uint32_t value);
    // Created with the register file and kept for the timer step; valid while the register file keeps them.
    void keepTimerStepWords();
    uint32_t* m_fromIpuChcrWord = nullptr;
    uint32_t* m_gifStatWord = nullptr;
    void stepBesidesCounting(uint64_t cycles, uint32_t* fromIpuChcr, uint32_t* gifStat);
    uint32_t advanceTimerCounts(uint64_t cycles);
    std::atomic<uint64_t>* m_chargeLimit = nullptr;
    const uint64_t* m_eeClock = nullptr;
    uint64_t m_timersSyncedAt = 0;  // the clock the counters stand at
    uint32_t m_raisedTimers = 0;    // interrupts raised by a catch-up outside a charge

    struct MfifoRing {
        uint32_t base = 0;
        uint32_t size = 0;    // a power of two
        uint32_t writer = 0;  // the from-scratchpad channel's MADR
        bool contains(uint64_t address) const { return address >= base && address < uint64_t{base} + size; }
        uint32_t wrap(uint32_t address) const { return base + ((address - base) & (size - 1)); }
    };
    enum class WalkEnd : uint8_t { Finished, Damaged };
    struct GuestRange {
        uint8_t* bytes;
        uint32_t offset;  // in RDRAM or the scratchpad
        bool inScratchpad;
    };
    std::optional<GuestRange> resolveGuestRange(uint32_t address, uint64_t length);
    std::optional<MfifoRing> mfifoRing();
    WalkEnd walkSourceChain(uint32_t chcrAddress, unsigned channel, uint32_t value);
    void reportWalkLimit(unsigned channel, const char* limit, uint32_t tagAddress);
    void discardDamagedMfifoFrame(uint32_t tagAddress, uint64_t tag, const MfifoRing& ring,
                                  std::vector<uint8_t>&& buffer);
    void startIpuInputDma();
    void deliverPath3(const uint8_t* data, uint32_t size);
    void updateGifFifoCount();
    void sendGifPacket(unsigned path, const uint8_t* data, uint32_t size, bool directHl);
    void drainVifQueue(std::vector<DmaPiece>& queue, void (PS2Memory::*process)(const uint8_t*, uint32_t));
    void runVif1(const uint8_t* data, uint32_t size);
    void vif1Direct(const uint8_t* packet, uint32_t qwords, bool directHl);
    uint32_t resynchroniseVif1(const uint8_t* data, uint32_t size, uint32_t offset, uint32_t code);
    void vif1DoubleBufferStep();

    template <typename T>
    T readRegisterWindow(uint32_t address, uint32_t physical);
    template <typename T>
    void writeRegisterWindow(uint32_t address, uint32_t physical, T value);
    uint32_t readGsPrivileged32(uint32_t address) const;
    uint64_t readGsPrivileged64(uint32_t address) const;
    void writeGsPrivileged32(uint32_t address, uint32_t value);
    void writeGsPrivileged64(uint32_t address, uint64_t value);
    uint32_t readDmaRegister(uint32_t address);
    void writeDmaStatus(uint32_t value);
    void writeVif1Register(uint32_t address, uint32_t value);
    void logLine(const std::string& line) const;

    std::unique_ptr<uint8_t[]> m_rdramBlock, m_scratchpadBlock, m_gsLocalMemoryBlock;
    std::unique_ptr<uint8_t[]> m_vu0MicroBlock, m_vu0DataBlock, m_vu1MicroBlock, m_vu1DataBlock;
    std::function<void(std::string_view)> m_runtimeLog;
    std::mutex m_chainPoolMutex;
    std::vector<std::vector<uint8_t>> m_chainPool;  // guarded by m_chainPoolMutex
    std::vector<uint8_t> m_vif1Work;                // the carried-over VIF1 bytes joined with new data
    std::vector<uint8_t> m_imagePacket;             // the IMAGE packet submitVif1Direct builds
    unsigned m_mfifoDamageReports = 0;
    unsigned m_walkLimitReports = 0;
};

// The TLB instructions TLBR, TLBWI, TLBWR and TLBP on the COP0 registers of `ctx` and the entries of `tlb`. An
// index out of range (after masking to six bits) or an empty TLB raises the reserved-instruction exception in
// `ctx` and leaves the TLB unchanged.
void tlbRead(R5900Context& ctx, const std::vector<TlbEntry>& tlb);
void tlbWriteIndexed(R5900Context& ctx, std::vector<TlbEntry>& tlb);
void tlbWriteRandom(R5900Context& ctx, std::vector<TlbEntry>& tlb);
void tlbProbe(R5900Context& ctx, const std::vector<TlbEntry>& tlb);
