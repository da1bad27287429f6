/*
 * Routes guest loads and stores to the memory or register that answers at an address, and owns the
 * backing blocks from set-up to release. An access is checked for alignment, then tried against
 * the GS privileged range and the scratchpad by guest address; what is left is translated and
 * tried as RDRAM, VU memory and the hardware-register window. Until initialize has succeeded the
 * block pointers are null, and such an access throws. Stores of 32 bits or more into RDRAM also
 * mark registered code regions, and stores into VU micro memory move a change counter.
 */
#include "runtime/ee/PS2Memory.h"
#include "common/EnvOptions.h"
#include "common/ErrorLine.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

constexpr uint32_t kScratchpadMirror = 0xF000'0000;  // KSEG-style mirror of the scratchpad
constexpr uint32_t kKuseg1Base = 0x2000'0000;        // 0x20000000-0x3FFFFFFF mirrors RDRAM
constexpr uint32_t kKseg0Base = 0x8000'0000;         // KSEG0 and KSEG1 end at 0xBFFFFFFF
constexpr uint32_t kTlbMappedBase = 0xC000'0000;
constexpr uint32_t kPageOffsetMask = 0xFFF;
constexpr uint32_t kPageMaskBits = 0x1FF'E000;

// The physical windows of the four VU memories.
constexpr uint32_t kVu0MicroBase = 0x1100'0000;
constexpr uint32_t kVu0DataBase = 0x1100'4000;
constexpr uint32_t kVu1MicroBase = 0x1100'8000;
constexpr uint32_t kVu1DataBase = 0x1100'C000;

// FIFO quadword ports; the rest of each FIFO page is ordinary register space.
constexpr uint32_t kVif0Fifo = 0x1000'4000;
constexpr uint32_t kVif1Fifo = 0x1000'5000;
constexpr uint32_t kIpuOutFifo = 0x1000'7000;
constexpr uint32_t kIpuInFifo = 0x1000'7010;
constexpr uint32_t kIpuRegisterBase = 0x1000'2000;
constexpr uint32_t kIpuRegisterSize = 0x40;

// One comparison tests both ends, because an address below the base wraps to a huge unsigned
// value: 0x0FFFFFFF - 0x10000000 is 0xFFFFFFFF, which is not below any window size.
bool inRange(uint32_t address, uint32_t base, uint32_t size) {
    return address - base < size;
}

// A guest address inside either scratchpad window: 0x70000000-0x70003FFF or 0xF0000000-0xF0003FFF.
bool isScratchpadAddress(uint32_t address) {
    return inRange(address, PS2Memory::kScratchpadBase, PS2Memory::kScratchpadSize) ||
           inRange(address, kScratchpadMirror, PS2Memory::kScratchpadSize);
}

template <typename T>
constexpr unsigned kBits = sizeof(T) * 8;

template <typename T>
[[noreturn]] void throwUnaligned(const char* op, uint32_t address) {
    throw std::runtime_error(fmt::format("Unaligned {}-bit {} at address: 0x{:x}", kBits<T>, op, address));
}

// Every access to a memory block checks its bounds in 64 bits, so no address arithmetic can wrap past the end.
template <typename T>
uint8_t* checkedBytes(uint8_t* memory, uint64_t memorySize, uint64_t offset, const char* op, const char* area,
                      uint32_t address) {
    // The null test turns an access before initialize or after releaseMemories into an exception
    // instead of a wild pointer.
    if (memory == nullptr || offset + sizeof(T) > memorySize)
        throw std::runtime_error(fmt::format("{}{} {} out-of-bounds at address: 0x{:x}", op, kBits<T>, area, address));
    return memory + offset;
}

// memcpy allows any host alignment and breaks no aliasing rule. It keeps the host's byte order, so
// the result is little-endian on a little-endian host.
template <typename T>
T loadLe(const uint8_t* p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

template <typename T>
void storeLe(uint8_t* p, T value) {
    std::memcpy(p, &value, sizeof(T));
}

// make_unique value-initialises the array, so the block starts as zeros. It throws std::bad_alloc
// on failure, which initialize turns into a false return.
std::unique_ptr<uint8_t[]> zeroedBlock(size_t size) {
    return std::make_unique<uint8_t[]>(size);
}

}  // namespace

// Allocates no guest memory; that waits for initialize. The IPU's input callback captures this
// object's address, which stays good because the class can't be copied.
PS2Memory::PS2Memory() {
    ipu.setInputSource([this](uint8_t* destination, uint32_t qwords) { return feedIpuInput(destination, qwords); });
    m_runtimeLog = [](std::string_view line) { fmt::print(stdout, "{}\n", line); };
    zor7Play = readEnvPresence("ZOR7_PLAY");
    const char* pool = processEnvironment("ORUN_CHAIN_POOL");
    chainPool = pool == nullptr || pool[0] != '0';
    m_chainPool.reserve(8);
    // The inline idle test of the timer step dereferences these two cached words without a null
    // check, so they must exist before the first step.
    keepTimerStepWords();
}

PS2Memory::~PS2Memory() {
    // The worker has to be stopped before the blocks are freed, since its jobs deliver data into
    // VU1 memory.
    stopVif1Worker();
    releaseMemories();
    ipu.releaseBuffers();
}

// May be called again on a used object: it stops the worker, frees the old blocks and resets the
// queues, counters and registers before it allocates. If an allocation throws, the blocks already
// obtained are released and the result is false.
bool PS2Memory::initialize() {
    stopVif1Worker();
    releaseMemories();
    gifActive = 0;
    dmaStartCount = 0;
    gifTransferCount = 0;
    gsPrivilegedWriteCount = 0;
    vifRegisterWriteCount = 0;
    {
        std::lock_guard lock(dmaInterruptMutex);
        pendingDmaInterrupts.clear();
    }
    codeRegions.clear();
    path3Masked = false;
    parkedPath3.clear();
    pendingImageQwords = 0;
    pendingImageHl = 0;
    mfifoDamaged = 0;
    vif1Partial.clear();
    gifQueue.clear();
    vif0Queue.clear();
    vif1Queue.clear();
    stalledChannel = 0;
    ipuToChainEnded = 0;
    lastChainBytes = {};
    timers = {};
    try {
        m_rdramBlock = zeroedBlock(kRdramSize);
        m_scratchpadBlock = zeroedBlock(kScratchpadSize);
        rdram = m_rdramBlock.get();
        scratchpad = m_scratchpadBlock.get();
        // Published only once the block exists and is zeroed; release order lets a thread that
        // loads the pointer with acquire order see those zeros.
        activeScratchpad.store(scratchpad, std::memory_order_release);

        // All entries start invalid, so an address from 0xC0000000 up, apart from the scratchpad
        // mirror, misses until an entry is written.
        tlb.assign(kTlbEntries, TlbEntry{});

        registerFile.clear();
        // clear() has just destroyed the map nodes that the cached word pointers refer to, so they
        // must be fetched again before the next timer step.
        keepTimerStepWords();
        for (auto& slot : gsPrivileged) slot.store(0, std::memory_order_relaxed);
        gsPrivileged[kGsDispfb1] = kDefaultDispfb;
        gsPrivileged[kGsDispfb2] = kDefaultDispfb;
        gsPrivileged[kGsDisplay1] = kDefaultDisplay;
        gsPrivileged[kGsDisplay2] = kDefaultDisplay;

        m_gsLocalMemoryBlock = zeroedBlock(kGsLocalMemorySize);
        m_vu0MicroBlock = zeroedBlock(kVu0MemorySize);
        m_vu0DataBlock = zeroedBlock(kVu0MemorySize);
        m_vu1MicroBlock = zeroedBlock(kVu1MemorySize);
        m_vu1DataBlock = zeroedBlock(kVu1MemorySize);
        gsLocalMemory = m_gsLocalMemoryBlock.get();
        vu0Micro = m_vu0MicroBlock.get();
        vu0Data = m_vu0DataBlock.get();
        vu1Micro = m_vu1MicroBlock.get();
        vu1Data = m_vu1DataBlock.get();
        // Moved on rather than reset to 0, so code that remembers an earlier count notices that
        // the micro memory was replaced.
        ++vu0MicroChangeCount;
        ++vu1MicroChangeCount;
    } catch (const std::exception& e) {
        printErrorLine("Error initializing PS2 memory: {}", e.what());
        releaseMemories();
        return false;
    }
    vif0 = {};
    vif1 = {};
    return true;
}

void PS2Memory::releaseMemories() {
    uint8_t* published = scratchpad;
    // Clears the global pointer only while it still names this object's scratchpad; if another
    // PS2Memory has published its own since, that one stays.
    if (published != nullptr) activeScratchpad.compare_exchange_strong(published, nullptr, std::memory_order_release);
    rdram = scratchpad = gsLocalMemory = nullptr;
    vu0Micro = vu0Data = vu1Micro = vu1Data = nullptr;
    m_rdramBlock.reset();
    m_scratchpadBlock.reset();
    m_gsLocalMemoryBlock.reset();
    m_vu0MicroBlock.reset();
    m_vu0DataBlock.reset();
    m_vu1MicroBlock.reset();
    m_vu1DataBlock.reset();
}

// The windows are tried from the most specific to the TLB. A scratchpad address yields an offset
// from 0 to 0x3FFF, which looks just like low RDRAM, so a caller must sort out scratchpad
// addresses itself beforehand.
uint32_t PS2Memory::translateAddress(uint32_t address) const {
    if (inRange(address, kScratchpadBase, kScratchpadSize)) return address - kScratchpadBase;
    if (inRange(address, kScratchpadMirror, kScratchpadSize)) return address - kScratchpadMirror;
    // The mask repeats the 32 MB of RDRAM through the whole window: 0x22000010 gives 0x10.
    if (inRange(address, kKuseg1Base, 0x2000'0000)) return address & (kRdramSize - 1);
    // Dropping the top three bits serves both segments: 0x80001000 and 0xA0001000 both give
    // 0x1000.
    if (inRange(address, kKseg0Base, 0x4000'0000)) return address & 0x1FFF'FFFF;
    if (address < kTlbMappedBase) return address;
    // The first valid entry that matches wins, so the order of the entries matters when two
    // overlap.
    for (const TlbEntry& entry : tlb) {
        if (!entry.valid) continue;
        // Bits set here pass through from the address, the others are compared with the entry.
        // With a pageMask of 0 the mask is 0xFFF: virtualPage 0xC0005000 and pageFrame 0x123 turn
        // 0xC0005678 into 0x123678.
        const uint32_t offsetMask = (entry.pageMask & kPageMaskBits) | kPageOffsetMask;
        if ((address & ~offsetMask) == (entry.virtualPage & ~offsetMask))
            return (address & offsetMask) | (entry.pageFrame << 12);
    }
    throw std::runtime_error(fmt::format("TLB miss for address: 0x{:x}", address));
}

std::optional<VuMemoryWindow> PS2Memory::vuMemoryWindow(uint32_t address, uint32_t size) {
    struct Window {
        uint8_t* memory;
        uint32_t base, size;
        bool vu1;
    };
    // Built anew on each call because the VU pointers can be redirected or become null between
    // calls.
    const Window windows[] = {{vu0Micro, kVu0MicroBase, kVu0MemorySize, false},
                              {vu0Data, kVu0DataBase, kVu0MemorySize, false},
                              {vu1Micro, kVu1MicroBase, kVu1MemorySize, true},
                              {vu1Data, kVu1DataBase, kVu1MemorySize, true}};
    for (const Window& w : windows) {
        if (w.memory == nullptr || !inRange(address, w.base, w.size)) continue;
        // The access must fit as a whole. Sixteen bytes at 0x11004FF8 would end at 0x11005008,
        // past VU0 data memory's end at 0x11005000, so that window is refused.
        if (uint64_t{address} + size > uint64_t{w.base} + w.size) continue;
        if (w.vu1) vif1Barrier(Vif1BarrierKind::Vu1Mem);
        return VuMemoryWindow{w.memory, address - w.base, w.size};
    }
    return std::nullopt;
}

template <typename T>
T PS2Memory::read(uint32_t address) {
    // A power-of-two size makes size - 1 a mask of the address bits that must be 0: a 32-bit
    // access at 0x1002 leaves 2 and throws.
    static_assert(std::has_single_bit(sizeof(T)) && sizeof(T) <= 16);
    if constexpr (sizeof(T) > 1)
        if (address & (sizeof(T) - 1)) throwUnaligned<T>("read", address);
    // Tested on the guest address before translation. Only 32- and 64-bit accesses reach the
    // registers; other widths read 0.
    if (inRange(address, kGsPrivilegedBase, kGsPrivilegedSize)) {
        if constexpr (sizeof(T) == 4) return readGsPrivileged32(address);
        if constexpr (sizeof(T) == 8) return readGsPrivileged64(address);
        return 0;
    }
    // Has to come before translateAddress, whose scratchpad offset would otherwise be taken for
    // RDRAM. One mask serves both windows: 0x70000010 and 0xF0000010 both give 0x10.
    if (isScratchpadAddress(address))
        return loadLe<T>(checkedBytes<T>(scratchpad, kScratchpadSize, address & (kScratchpadSize - 1), "read",
                                         "scratchpad", address));
    const uint32_t physical = translateAddress(address);
    if (physical < kRdramSize) return loadLe<T>(checkedBytes<T>(rdram, kRdramSize, physical, "read", "rdram", address));
    if (const auto window = vuMemoryWindow(physical, sizeof(T)))
        return loadLe<T>(checkedBytes<T>(window->memory, window->size, window->offset, "read", "vu", address));
    if (inRange(physical, kRegisterWindowBase, kRegisterWindowSize)) return readRegisterWindow<T>(address, physical);
    return 0;
}

// Follows the same order of address tests as read; the two must stay in step, or a value could be
// stored in one place and loaded from another.
template <typename T>
void PS2Memory::write(uint32_t address, T value) {
    static_assert(std::has_single_bit(sizeof(T)) && sizeof(T) <= 16);
    if constexpr (sizeof(T) > 1)
        if (address & (sizeof(T) - 1)) throwUnaligned<T>("write", address);
    if (inRange(address, kGsPrivilegedBase, kGsPrivilegedSize)) {
        if constexpr (sizeof(T) == 4) writeGsPrivileged32(address, value);
        if constexpr (sizeof(T) == 8) writeGsPrivileged64(address, value);
        return;
    }
    if (isScratchpadAddress(address)) {
        storeLe<T>(checkedBytes<T>(scratchpad, kScratchpadSize, address & (kScratchpadSize - 1), "write", "scratchpad",
                                   address),
                   value);
        return;
    }
    const uint32_t physical = translateAddress(address);
    if (physical < kRdramSize) {
        // The bounds check runs before the code marking, so a store that throws marks nothing as
        // modified.
        uint8_t* bytes = checkedBytes<T>(rdram, kRdramSize, physical, "write", "rdram", address);
        // Regions are matched by the guest address as used, not by the physical one.
        if constexpr (sizeof(T) >= 4) markCodeModified(address, sizeof(T));
        storeLe<T>(bytes, value);
        return;
    }
    if (const auto window = vuMemoryWindow(physical, sizeof(T))) {
        storeLe<T>(checkedBytes<T>(window->memory, window->size, window->offset, "write", "vu", address), value);
        // Only micro memory has a counter. Comparing with the current pointers tells it apart from
        // data memory, and counting after the store means the new bytes are there when the count
        // moves.
        if (window->memory == vu0Micro) ++vu0MicroChangeCount;
        if (window->memory == vu1Micro) ++vu1MicroChangeCount;
        return;
    }
    if (inRange(physical, kRegisterWindowBase, kRegisterWindowSize)) writeRegisterWindow<T>(address, physical, value);
}

template <typename T>
T PS2Memory::readRegisterWindow(uint32_t address, uint32_t physical) {
    if constexpr (sizeof(T) == 1) {
        // Reads the whole aligned word, so the register's read rules apply, then shifts the wanted
        // byte down: 0x10003021 reads the word at 0x10003020 and shifts by 8.
        return static_cast<T>(readIORegister(physical & ~3u) >> (8 * (physical & 3)));
    } else if constexpr (sizeof(T) == 2) {
        return static_cast<T>(readIORegister(physical & ~3u) >> (8 * (physical & 2)));
    } else if constexpr (sizeof(T) == 4) {
        return readIORegister(physical);
    } else if constexpr (sizeof(T) == 8) {
        if (inRange(address, kIpuRegisterBase, kIpuRegisterSize)) {
            // Lets waiting output move through the from-IPU channel first, so that the registers
            // read next show the state after it.
            drainIpuOutput();
            // Read in a statement of its own because C++ sets no order for the two operands of |;
            // this way the low word comes first.
            const uint64_t low = ipu.readRegister(address);
            const uint64_t value = low | uint64_t{ipu.readRegister(address + 4)} << 32;
            dropChargeLimitForStepWork();
            return value;
        }
        if (!inRange(address, kRegisterWindowBase, kRegisterWindowSize))  // a KSEG1 mirror: two word reads
            return read32(address) | uint64_t{read32(address + 4)} << 32;
        // Direct 64-bit reads take the stored words as they are, without the read rules.
        const auto stored = [this](uint32_t a) -> uint64_t {
            // find rather than operator[], so that a read doesn't add an entry; a register never
            // stored reads as 0.
            const auto it = registerFile.find(a);
            return it == registerFile.end() ? 0 : it->second;
        };
        return stored(physical) | stored(physical + 4) << 32;
    } else {
        if (physical != kIpuOutFifo) return 0;
        // Less than a full quadword can't be popped: the guest gets 0 and the partial output stays
        // queued for the drain or a later read.
        if (ipu.readableOutput() < 16) {
            drainIpuOutput();
            dropChargeLimitForStepWork();
            return 0;
        }
        uint8_t bytes[16];
        ipu.popOutput(bytes);
        drainIpuOutput();
        dropChargeLimitForStepWork();
        return loadLe<uint128_t>(bytes);
    }
}

template <typename T>
void PS2Memory::writeRegisterWindow(uint32_t address, uint32_t physical, T value) {
    if constexpr (sizeof(T) <= 2) {
        // Sub-word stores merge into the stored word and then write the whole word. A timer register is its own
        // stored word: the other bytes are the register's, with MODE's write-one-to-clear flags written as 0 so
        // that a store to another byte keeps them.
        const uint32_t word = physical & ~3u;
        // Bit position of the lane in its word: a byte at offset 3 gives 24, a halfword at offset
        // 2 gives 16.
        const unsigned shift = 8 * (physical & (sizeof(T) == 1 ? 3 : 2));
        constexpr uint32_t laneMask = sizeof(T) == 1 ? 0xFF : 0xFFFF;
        uint32_t current;
        if (const auto timer = decodeTimerAddress(word)) {
            current = readIORegister(word);
            if (timer->reg == EeTimerRegister::Mode) current &= ~(EeTimer::kEquf | EeTimer::kOvff);
        } else {
            // Takes the stored word without the read rules, and creates it as 0 when the register
            // is new.
            current = registerFile[word];
        }
        // With a current word of 0x11223344, storing byte 0xAB at offset 1 writes 0x1122AB44.
        writeIORegister(word, (current & ~(laneMask << shift)) | (uint32_t{value} << shift));
    } else if constexpr (sizeof(T) == 4) {
        writeIORegister(physical, value);
    } else if constexpr (sizeof(T) == 8) {
        // Each half goes through the full 32-bit path, low word first, so the register's write
        // rules run once per word.
        write32(address, static_cast<uint32_t>(value));
        write32(address + 4, static_cast<uint32_t>(value >> 32));
    } else {
        uint8_t bytes[16];
        storeLe<uint128_t>(bytes, value);
        // The FIFO ports are compared by physical address, so their KSEG mirrors reach them too.
        if (physical == kVif0Fifo) {
            processVif0Data(bytes, sizeof(bytes));
        } else if (physical == kVif1Fifo) {
            // The worker may still be running an earlier VIF1 job; this wait keeps the FIFO's
            // bytes behind it in the stream.
            vif1Barrier(Vif1BarrierKind::VifFifo);
            processVif1Data(bytes, sizeof(bytes));
        } else if (physical == kIpuInFifo) {
            ipu.writeInput(bytes);
            dropChargeLimitForStepWork();
        } else {
            // Anything but a FIFO port splits into two 64-bit stores and so into four word writes
            // in rising address order.
            write64(address, static_cast<uint64_t>(value));
            write64(address + 8, static_cast<uint64_t>(value >> 64));
        }
    }
}

// The templates are only declared in the header, so these instantiations are what other source
// files link against; a new access width needs its pair of lines here.
template uint8_t PS2Memory::read<uint8_t>(uint32_t);
template uint16_t PS2Memory::read<uint16_t>(uint32_t);
template uint32_t PS2Memory::read<uint32_t>(uint32_t);
template uint64_t PS2Memory::read<uint64_t>(uint32_t);
template uint128_t PS2Memory::read<uint128_t>(uint32_t);
template void PS2Memory::write<uint8_t>(uint32_t, uint8_t);
template void PS2Memory::write<uint16_t>(uint32_t, uint16_t);
template void PS2Memory::write<uint32_t>(uint32_t, uint32_t);
template void PS2Memory::write<uint64_t>(uint32_t, uint64_t);
template void PS2Memory::write<uint128_t>(uint32_t, uint128_t);

void PS2Memory::registerCodeRegion(uint32_t start, uint32_t end) {
    constexpr uint32_t kLargestRegion = kRdramSize;
    if (start >= end) {
        printErrorLine("Ignoring invalid code region: start=0x{:x} end=0x{:x}", start, end);
        return;
    }
    if (end - start > kLargestRegion) {
        printErrorLine("Ignoring oversized code region: start=0x{:x} end=0x{:x}", start, end);
        return;
    }
    // Only an exact repeat is dropped, which keeps its modified bits. Overlapping regions stay
    // separate and are each marked.
    for (const CodeRegion& region : codeRegions)
        if (region.start == start && region.end == end) return;
    // Rounds up so that a partial last word has a bit: 10 bytes give (10 + 3) / 4 = 3 bits.
    codeRegions.push_back(CodeRegion{start, end, std::vector<bool>((uint64_t{end} - start + 3) / 4)});
    logLine(fmt::format("Registered code region: {:x} - {:x}", start, end));
}

// Clips the written range to each region it touches and sets a bit per word. For a region at
// 0x100000, an 8-byte store at 0x100008 sets bits 2 and 3. A word is logged on each store, even
// when its bit is already set.
void PS2Memory::markCodeModified(uint32_t address, uint32_t length) {
    if (length == 0) return;
    const uint64_t first = address;
    const uint64_t last = first + length;  // exclusive, in 64 bits so it cannot wrap
    for (CodeRegion& region : codeRegions) {
        // Both ranges exclude their end, so a store that stops exactly at the region's start
        // doesn't touch it.
        if (last <= region.start || first >= region.end) continue;
        const uint64_t stop = std::min<uint64_t>(last, region.end);
        for (uint64_t word = std::max<uint64_t>(first, region.start); word < stop; word += 4) {
            const uint64_t bit = (word - region.start) / 4;
            if (bit >= region.modified.size()) continue;
            region.modified[bit] = true;
            logLine(fmt::format("Marked code at {:x} as modified", word));
        }
    }
}

void PS2Memory::logLine(const std::string& line) const {
    // An empty function given to setRuntimeLog silences these lines; calling it untested would
    // throw std::bad_function_call.
    if (m_runtimeLog) m_runtimeLog(line);
}
