/*
 * Hands out ranges of guest RDRAM from a list of blocks kept on the host, so no bookkeeping lives
 * in guest memory. The arena starts as one free block; allocations split blocks, and releases join
 * free neighbours again, which relies on m_blocks staying in address order. The public calls take
 * m_heapMutex and build the arena on first use, then leave the work to the Locked helpers, which
 * expect the lock to be held. Failure is reported as address 0.
 */
#include "runtime/core/GuestHeap.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

constexpr uint32_t kRdramMask = GuestHeap::kRdramSize - 1;

// Needs a power-of-two alignment; the 64-bit arithmetic keeps sizes near 4 GiB from wrapping to a
// small value.
constexpr uint64_t roundUp(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

// A guest address as an arena position: RDRAM offset, kept below the callback area, whole granules.
uint32_t normalizeHeapAddress(uint32_t address) {
    const uint32_t offset = address < GuestHeap::kRdramSize ? address : address & kRdramMask;
    return static_cast<uint32_t>(roundUp(std::min(offset, GuestHeap::kArenaCeiling), GuestHeap::kGranule));
}

bool insideRdram(uint32_t address, uint64_t size) {
    return uint64_t{address} + size <= GuestHeap::kRdramSize;
}

}  // namespace

// Leaves m_configured false, so the next allocation or release builds the free block. The heap
// lock's scope ends before setAsyncStackArea takes its own mutex, so the two are not held
// together.
void GuestHeap::resetToDefaults() {
    {
        std::lock_guard lock(m_heapMutex);
        m_blocks.clear();
        m_arenaStart = m_arenaCursor = m_configuredBase = kDefaultBase;
        m_arenaLimit = kArenaCeiling;
        m_configured = false;
    }
    setAsyncStackArea(kArenaCeiling, kRdramSize);
}

// Discards every existing block, so addresses handed out earlier are no longer known. Takes no
// lock itself, since configureIfNeededLocked calls it with m_heapMutex held.
void GuestHeap::configure(uint32_t base, uint32_t limit) {
    const uint32_t configured = normalizeHeapAddress(m_configuredBase);
    uint32_t start = normalizeHeapAddress(base);
    if (start == 0) start = configured != 0 ? configured : kDefaultBase;
    uint32_t end = (limit >= 1 && limit <= kArenaCeiling) ? limit : kArenaCeiling;
    // An empty or inverted range drops both arguments: base 0x200000 with limit 0x100000 falls
    // back to the configured base and the full ceiling.
    if (end <= start) {
        start = configured;
        end = kArenaCeiling;
    }
    m_blocks.clear();
    if (end > start) {
        m_blocks.push_back({start, end - start, true});
        m_arenaStart = m_arenaCursor = start;
        m_arenaLimit = end;
    } else {
        // With no room at all the list stays empty and every allocation returns 0 until the heap
        // is set up again.
        m_arenaStart = m_arenaCursor = m_arenaLimit = 0;
    }
    m_configured = true;
}

void GuestHeap::configureIfNeededLocked() {
    if (!m_configured) configure(m_configuredBase != 0 ? m_configuredBase : kDefaultBase, kArenaCeiling);
}

// First fit: the lowest free block that holds the aligned range is split into up to three pieces.
// A 0x200-byte request aligned to 0x400 in a free block 0x100100-0x101000 leaves 0x300 bytes free
// below, uses 0x100400, and leaves 0xA00 free from 0x100600.
uint32_t GuestHeap::allocateLocked(uint32_t size, uint32_t alignment) {
    if (size == 0 || size > kLargestRequest) return 0;
    const uint64_t need = roundUp(size, kGranule);
    if (alignment < kGranule || !std::has_single_bit(alignment)) alignment = kGranule;
    for (size_t i = 0; i < m_blocks.size(); ++i) {
        const GuestHeapBlock block = m_blocks[i];
        if (!block.free) continue;
        const uint64_t aligned = std::min<uint64_t>(roundUp(block.address, alignment), 0xFFFF'FFFF);
        const uint64_t blockEnd = uint64_t{block.address} + block.size;
        if (aligned < block.address || aligned + need > blockEnd) continue;

        std::vector<GuestHeapBlock> pieces;
        if (aligned > block.address)
            pieces.push_back({block.address, static_cast<uint32_t>(aligned - block.address), true});
        pieces.push_back({static_cast<uint32_t>(aligned), static_cast<uint32_t>(need), false});
        if (aligned + need < blockEnd)
            pieces.push_back(
                {static_cast<uint32_t>(aligned + need), static_cast<uint32_t>(blockEnd - aligned - need), true});
        m_blocks.erase(m_blocks.begin() + static_cast<std::ptrdiff_t>(i));
        m_blocks.insert(m_blocks.begin() + static_cast<std::ptrdiff_t>(i), pieces.begin(), pieces.end());
        // A high-water mark: releasing blocks does not lower it.
        m_arenaCursor = static_cast<uint32_t>(std::max<uint64_t>(m_arenaCursor, aligned + need));
        return static_cast<uint32_t>(aligned);
    }
    return 0;
}

// Matches only the exact start of a used block, after masking off address bits above RDRAM. The
// iterator goes stale once m_blocks gains or loses an element.
std::vector<GuestHeapBlock>::iterator GuestHeap::findUsedBlock(uint32_t address) {
    const uint32_t offset = address & kRdramMask;
    return std::find_if(m_blocks.begin(), m_blocks.end(),
                        [offset](const GuestHeapBlock& b) { return !b.free && b.address == offset; });
}

void GuestHeap::mergeFreeBlocks() {
    size_t i = 0;
    while (i + 1 < m_blocks.size()) {
        GuestHeapBlock& first = m_blocks[i];
        const GuestHeapBlock& second = m_blocks[i + 1];
        if (first.free && second.free && uint64_t{first.address} + first.size == second.address) {
            // The index stays put after a merge, so a run of several free blocks collapses into
            // the first.
            first.size += second.size;
            m_blocks.erase(m_blocks.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        } else {
            ++i;
        }
    }
}

// An unknown address or a second release finds no used block and changes nothing.
void GuestHeap::freeLocked(uint32_t address) {
    const auto block = findUsedBlock(address);
    if (block == m_blocks.end()) return;
    block->free = true;
    mergeFreeBlocks();
}

uint32_t GuestHeap::allocate(uint32_t size, uint32_t alignment) {
    std::lock_guard lock(m_heapMutex);
    configureIfNeededLocked();
    return allocateLocked(size, alignment);
}

uint32_t GuestHeap::allocateZeroed(uint32_t count, uint32_t size, uint8_t* rdram) {
    if (count == 0 || size == 0) return 0;
    // Multiplied in 64 bits: 0x10000 items of 0x10000 bytes would wrap to 0 in 32 bits, but is
    // refused here.
    const uint64_t total = uint64_t{count} * size;
    if (total > 0xFFFF'FFFF) return 0;
    const uint32_t address = allocate(static_cast<uint32_t>(total), kGranule);
    if (address != 0 && rdram != nullptr && insideRdram(address, total)) std::memset(rdram + address, 0, total);
    return address;
}

// A failed resize returns 0 and leaves the old block allocated with its contents. The two cases
// handed to allocate and free come before the lock because those take it themselves.
uint32_t GuestHeap::reallocate(uint32_t address, uint32_t size, uint8_t* rdram) {
    if (address == 0) return allocate(size, kGranule);
    if (size == 0) {
        free(address);
        return 0;
    }
    if (size > kLargestRequest) return 0;

    std::lock_guard lock(m_heapMutex);
    configureIfNeededLocked();
    auto block = findUsedBlock(address);
    if (block == m_blocks.end()) return 0;
    const uint32_t need = static_cast<uint32_t>(roundUp(size, kGranule));
    const uint32_t current = block->size;
    const uint32_t blockAddress = block->address;

    if (need <= current) {
        if (need < current) {
            // The size is set before the insert, which invalidates the iterator. The cut-off tail
            // then merges with a free block after it.
            block->size = need;
            m_blocks.insert(block + 1, GuestHeapBlock{blockAddress + need, current - need, true});
            mergeFreeBlocks();
        }
        return address;
    }

    // Growing in place takes only the shortfall from the free neighbour: from 0x100 to 0x180
    // bytes, a 0x200-byte neighbour starts 0x80 later and keeps 0x180. An exact fit removes it, so
    // no zero-sized block remains.
    const auto next = block + 1;
    if (next != m_blocks.end() && next->free && uint64_t{blockAddress} + current == next->address &&
        uint64_t{current} + next->size >= need) {
        const uint32_t grow = need - current;
        block->size = need;
        if (next->size == grow) {
            m_blocks.erase(next);
        } else {
            next->address += grow;
            next->size -= grow;
        }
        m_arenaCursor = std::max(m_arenaCursor, blockAddress + need);
        return address;
    }

    // This may restructure m_blocks, so from here only the saved blockAddress and current are
    // used, not the iterators.
    const uint32_t moved = allocateLocked(size, kGranule);
    if (moved == 0) return 0;
    const uint32_t copy = std::min(size, current);
    if (rdram != nullptr && insideRdram(blockAddress, copy) && insideRdram(moved, copy))
        std::memmove(rdram + moved, rdram + blockAddress, copy);
    freeLocked(blockAddress);
    return moved;
}

void GuestHeap::free(uint32_t address) {
    if (address == 0) return;
    std::lock_guard lock(m_heapMutex);
    configureIfNeededLocked();
    freeLocked(address);
}

uint32_t GuestHeap::start() {
    std::lock_guard lock(m_heapMutex);
    return m_configured ? m_arenaStart : m_configuredBase;
}

// The base takes effect only while the heap is unconfigured; the stack area is updated either way.
// It begins at the ceiling, or at heapBase when that is higher, and is empty if heapBase reaches
// the end of RDRAM.
void GuestHeap::presetFromImage(uint32_t heapBase) {
    {
        std::lock_guard lock(m_heapMutex);
        if (!m_configured) {
            m_configuredBase = m_arenaStart = m_arenaCursor = std::min(heapBase, kArenaCeiling);
            m_arenaLimit = kArenaCeiling;
        }
    }
    setAsyncStackArea(std::min(std::max(heapBase, kArenaCeiling), kRdramSize), kRdramSize);
}

void GuestHeap::setAsyncStackArea(uint32_t start, uint32_t end) {
    std::lock_guard lock(m_stackAreaMutex);
    m_asyncStackAreaStart = start;
    m_asyncStackAreaEnd = end;
}
