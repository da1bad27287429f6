#pragma once
// The runtime's allocator over guest RDRAM, and the bounds of the asynchronous-callback stack area
// that invocation stacks are carved from. Hands out guest addresses (RDRAM offsets), never host
// pointers. Every size and address it hands out is a multiple of 16; the arena never reaches the
// top 1 MiB of RDRAM, which belongs to the callback stacks.
//
// PS2Runtime owns one and offers its operations under the runtime's names (guestMalloc, ...).

#include <cstdint>
#include <mutex>
#include <vector>

struct GuestHeapBlock {
    uint32_t address;
    uint32_t size;
    bool free;
    friend bool operator==(const GuestHeapBlock&, const GuestHeapBlock&) = default;
};

class GuestHeap {
public:
    static constexpr uint32_t kGranule = 16;
    static constexpr uint32_t kDefaultBase = 0x10'0000;
    static constexpr uint32_t kArenaCeiling = 0x1F0'0000;  // the arena ends at or below this
    static constexpr uint32_t kRdramSize = 0x200'0000;
    static constexpr uint32_t kLargestRequest = 0xFFFF'FFF0;

    GuestHeap() = default;
    GuestHeap(const GuestHeap&) = delete;
    GuestHeap& operator=(const GuestHeap&) = delete;

    // Construction state: unconfigured, base 0x100000, callback area [0x1F00000, 0x2000000).
    void resetToDefaults();

    std::mutex& heapMutex() { return m_heapMutex; }
    std::mutex& stackAreaMutex() { return m_stackAreaMutex; }

    // The caller holds heapMutex (or no guest thread runs yet).
    void configure(uint32_t base, uint32_t limit);
    void configureIfNeededLocked();
    void freeLocked(uint32_t address);

    // Each takes heapMutex and configures the heap on first use. rdram (may be null) receives the
    // zero fill and the moved bytes.
    uint32_t allocate(uint32_t size, uint32_t alignment);
    uint32_t allocateZeroed(uint32_t count, uint32_t size, uint8_t* rdram);
    uint32_t reallocate(uint32_t address, uint32_t size, uint8_t* rdram);
    void free(uint32_t address);
    uint32_t start();

    // Bounds from the end of the loaded image: the heap's base when nothing configured it yet, and
    // the callback area from the base up to the end of RDRAM.
    void presetFromImage(uint32_t heapBase);

    // Views for the runtime's users and tests; take the matching mutex when other threads run.
    const std::vector<GuestHeapBlock>& blocks() const { return m_blocks; }
    uint32_t arenaStart() const { return m_arenaStart; }
    uint32_t arenaCursor() const { return m_arenaCursor; }
    uint32_t arenaLimit() const { return m_arenaLimit; }
    uint32_t configuredBase() const { return m_configuredBase; }
    void setConfiguredBase(uint32_t base) { m_configuredBase = base; }  // the caller holds heapMutex
    bool configured() const { return m_configured; }
    uint32_t asyncStackAreaStart() const { return m_asyncStackAreaStart; }
    uint32_t asyncStackAreaEnd() const { return m_asyncStackAreaEnd; }
    void setAsyncStackArea(uint32_t start, uint32_t end);  // takes stackAreaMutex
    // The two bounds in place, for the scheduler, which carves invocation stacks under stackAreaMutex.
    uint32_t* asyncStackAreaStartWord() { return &m_asyncStackAreaStart; }
    uint32_t* asyncStackAreaEndWord() { return &m_asyncStackAreaEnd; }

private:
    uint32_t allocateLocked(uint32_t size, uint32_t alignment);
    std::vector<GuestHeapBlock>::iterator findUsedBlock(uint32_t address);
    void mergeFreeBlocks();

    std::mutex m_heapMutex;
    std::mutex m_stackAreaMutex;
    std::vector<GuestHeapBlock> m_blocks;  // by address; once configured they tile the arena
    uint32_t m_arenaStart = kDefaultBase;
    uint32_t m_arenaCursor = kDefaultBase;  // highest end ever handed out
    uint32_t m_arenaLimit = kArenaCeiling;  // exclusive
    uint32_t m_configuredBase = kDefaultBase;
    bool m_configured = false;
    uint32_t m_asyncStackAreaStart = kArenaCeiling;
    uint32_t m_asyncStackAreaEnd = kRdramSize;
};
