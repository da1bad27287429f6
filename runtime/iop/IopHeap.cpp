// The IOP heap: first-fit blocks over [0x10000, 0x1F0000) of IOP RAM, shared by the IOP kernel
// libraries, the module loader and the EE side.

#include <algorithm>

#include "runtime/iop/IopBus.h"

namespace orun::iop::detail {

namespace {

constexpr uint64_t kGranule = 16;
constexpr uint32_t kMinimumAlignment = 4;

// Division, not bit masking, so the alignment need not be a power of two, but it must not be 0;
// allocate ensures that by raising it to at least 4.
uint64_t alignUp(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

}  // namespace

// Sizes and candidate addresses are 64-bit, so a size near 4 GiB or a huge alignment cannot wrap into a
// small block.
uint32_t IopBus::allocate(uint32_t size, uint32_t alignment, std::optional<uint32_t> fixedAddress) {
    // A size of 0 still takes one granule: 0 becomes 16 and 17 becomes 32.
    const uint64_t length = (uint64_t{std::max(size, 1u)} + kGranule - 1) / kGranule * kGranule;
    uint64_t start;
    if (fixedAddress) {
        start = *fixedAddress;
        // The requested alignment plays no part for a fixed address. The end test comes before the
        // unsigned subtraction, which would wrap for a start beyond the heap.
        if (start < kHeapStart || start > kHeapEnd || length > kHeapEnd - start) return 0;
        const bool overlaps = std::any_of(m_heapBlocks.begin(), m_heapBlocks.end(), [&](const IopHeapBlock& block) {
            return start < uint64_t{block.start} + block.size && block.start < start + length;
        });
        if (overlaps) return 0;
    } else {
        const uint64_t align = std::max(alignment, kMinimumAlignment);
        start = alignUp(kHeapStart, align);
        // Relies on blocks sorted by start. With one block at 0x10000 of 0x20 bytes and alignment
        // 64, the candidate moves from 0x10000 to 0x10040.
        for (const IopHeapBlock& block : m_heapBlocks) {
            if (start < block.start && block.start - start >= length) break;
            start = std::max(start, alignUp(uint64_t{block.start} + block.size, align));
        }
        if (start > kHeapEnd || length > kHeapEnd - start) return 0;
    }
    const IopHeapBlock added{static_cast<uint32_t>(start), static_cast<uint32_t>(length)};
    // Inserting in address order keeps the list sorted for the gap walks here and in
    // largestFreeBlock.
    const auto at = std::upper_bound(m_heapBlocks.begin(), m_heapBlocks.end(), added.start,
                                     [](uint32_t a, const IopHeapBlock& block) { return a < block.start; });
    m_heapBlocks.insert(at, added);
    markWritten(added.start, added.size);
    return added.start;
}

bool IopBus::free(uint32_t start) {
    // Only a block's exact start address frees it; an address inside the block returns false.
    const auto it = std::find_if(m_heapBlocks.begin(), m_heapBlocks.end(),
                                 [start](const IopHeapBlock& block) { return block.start == start; });
    if (it == m_heapBlocks.end()) return false;
    // Must precede the erase, which invalidates the iterator.
    std::fill_n(m_writtenMap.get() + it->start, it->size, uint8_t{0});
    m_heapBlocks.erase(it);
    return true;
}

uint32_t IopBus::largestFreeBlock() const {
    uint64_t cursor = kHeapStart;
    uint64_t best = 0;
    for (const IopHeapBlock& block : m_heapBlocks) {
        if (block.start > cursor) best = std::max(best, block.start - cursor);
        cursor = std::max(cursor, uint64_t{block.start} + block.size);
    }
    if (cursor < kHeapEnd) best = std::max(best, kHeapEnd - cursor);
    return static_cast<uint32_t>(best);
}

}  // namespace orun::iop::detail
