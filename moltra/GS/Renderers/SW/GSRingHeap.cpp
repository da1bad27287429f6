#include "moltra/GS/Renderers/SW/GSRingHeap.h"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/AssertionFailure.h"

struct GSRingHeap::Buffer {
    std::atomic<uint64_t> amount;
    std::atomic<uint64_t> usage;
    uint64_t size;
    uint64_t writePosition;  // read and written by the allocating thread only
    uint32_t shift;
};

namespace {

constexpr uint64_t kBackPointerBytes = 8;
constexpr uint32_t kQuadrants = 4;
constexpr uint32_t kLargestShift = 61;  // a buffer of 2^63 bytes

std::atomic<uint64_t> g_liveBuffers{0};

constexpr uint64_t quadrantUnit(uint64_t quadrant) {
    return uint64_t{1} << (16 * (quadrant & (kQuadrants - 1)));
}

constexpr bool quadrantBusy(uint64_t usage, uint64_t quadrant) {
    return ((usage >> (16 * quadrant)) & 0xFFFF) != 0;
}

}  // namespace

GSRingHeap::GSRingHeap() : m_current(createBuffer(kInitialShift)) {}

GSRingHeap::~GSRingHeap() {
    dropReference(m_current, 1);
}

GSRingHeap::Buffer* GSRingHeap::createBuffer(uint32_t shift) {
    static_assert(sizeof(Buffer) <= kFirstAllocation);
    const uint64_t size = uint64_t{kQuadrants} << shift;
    void* storage = std::aligned_alloc(32, size);
    if (!storage) {
        const std::string message = fmt::format("cannot allocate a ring buffer of {} bytes", size);
        ReportAssertionFailure("moltra/GS/Renderers/SW/GSRingHeap", __LINE__, "GSRingHeap::createBuffer",
                               message.c_str());
    }
    g_liveBuffers.fetch_add(1, std::memory_order_relaxed);
    return ::new (storage) Buffer{{1}, {0}, size, kFirstAllocation, shift};
}

void GSRingHeap::dropReference(Buffer* buffer, uint64_t bytes) {
    if (buffer->amount.fetch_sub(bytes, std::memory_order_acq_rel) != bytes) return;
    buffer->~Buffer();
    std::free(buffer);
    g_liveBuffers.fetch_sub(1, std::memory_order_relaxed);
}

// One attempt in one buffer. The allocation occupies [o - c, o + s). Quadrants it reaches beyond the one the
// previous allocation ended in must hold no live allocation; past the end it restarts at kFirstAllocation.
void* GSRingHeap::tryAlloc(Buffer* buffer, size_t s, size_t m, size_t c) {
    const uint32_t sh = buffer->shift;
    const uint64_t w = buffer->writePosition;
    uint64_t o = (w + c + m) & ~uint64_t{m};
    uint64_t first = (o - c) >> sh;
    uint64_t end = (o + s - 1) >> sh;
    const uint64_t last = (w - 1) >> sh;
    if (end != last) {
        uint64_t from = last + 1;
        if (end >= kQuadrants) {
            o = (kFirstAllocation + c + m) & ~uint64_t{m};
            first = 0;
            end = (o + s - 1) >> sh;
            from = 0;
        }
        const uint64_t usage = buffer->usage.load(std::memory_order_acquire);
        for (uint64_t q = from; q <= end; ++q)
            if (quadrantBusy(usage, q)) return nullptr;
    }
    // Each quadrant the allocation touches counts it once, so that Release, which finds the same quadrants
    // from the allocation's extent, brings every counter back exactly.
    uint64_t units = 0;
    for (uint64_t q = first; q <= end; ++q) units += quadrantUnit(q);

    buffer->writePosition = o + s;
    buffer->usage.fetch_add(units, std::memory_order_relaxed);
    buffer->amount.fetch_add(s + c, std::memory_order_relaxed);
    uint8_t* start = reinterpret_cast<uint8_t*>(buffer) + (o - c);
    std::memcpy(start, &buffer, sizeof(buffer));
    return start + kBackPointerBytes;
}

void* GSRingHeap::Alloc(size_t size, size_t alignMask, size_t prefixSize) {
    const uint64_t c = prefixSize + kBackPointerBytes;
    const uint64_t total = size + c;
    if (total <= m_current->size / 2)
        if (void* p = tryAlloc(m_current, size, alignMask, c)) return p;

    uint32_t shift = m_current->shift + 1;
    while (shift <= kLargestShift && (uint64_t{2} << shift) < total) ++shift;
    if (shift > kLargestShift) {
        const std::string message = fmt::format("cannot allocate {} bytes from a ring buffer", size);
        ReportAssertionFailure("moltra/GS/Renderers/SW/GSRingHeap", __LINE__, "GSRingHeap::Alloc", message.c_str());
    }
    if (shift > kLargestGrowShift && (uint64_t{2} << (shift - 1)) >= total) {
        std::fprintf(stderr, "GSRingHeap: Refusing to grow to %umb\n", 4u << (shift - 20));
        --shift;
    }
    Buffer* fresh = createBuffer(shift);
    dropReference(m_current, 1);
    m_current = fresh;
    return tryAlloc(m_current, size, alignMask, c);  // a fresh buffer holds twice the request
}

void GSRingHeap::Release(void* prefix, size_t sizeValue) {
    uint8_t* start = static_cast<uint8_t*>(prefix) - kBackPointerBytes;
    Buffer* buffer;
    std::memcpy(&buffer, start, sizeof(buffer));
    const uint64_t d = static_cast<uint64_t>(start - reinterpret_cast<uint8_t*>(buffer));
    const uint32_t sh = buffer->shift;
    // No allocation exceeds half a buffer, so its first byte, its middle and its last byte name every
    // quadrant it occupies. OR-ing the units counts a quadrant named twice once.
    const uint64_t units =
        quadrantUnit(d >> sh) | quadrantUnit((d + (sizeValue + 8) / 2) >> sh) | quadrantUnit((d + sizeValue + 7) >> sh);
    buffer->usage.fetch_sub(units, std::memory_order_release);
    dropReference(buffer, sizeValue + 8);
}

void* GSRingHeap::AllocStorage(size_t size, size_t alignMask) {
    auto* prefix = static_cast<uint64_t*>(Alloc(size, alignMask, 8));
    *prefix = size + 8;
    return prefix + 1;
}

void GSRingHeap::ReleaseStorage(const void* storage) {
    auto* prefix = const_cast<uint64_t*>(static_cast<const uint64_t*>(storage)) - 1;
    Release(prefix, *prefix);
}

GSRingHeap::BufferState GSRingHeap::CurrentBuffer() const {
    return {m_current->amount.load(), m_current->usage.load(), m_current->size, m_current->writePosition,
            m_current->shift};
}

const void* GSRingHeap::BufferOf(const void* prefix) {
    const void* buffer;
    std::memcpy(&buffer, static_cast<const uint8_t*>(prefix) - kBackPointerBytes, sizeof(buffer));
    return buffer;
}

uint64_t GSRingHeap::LiveBufferCount() {
    return g_liveBuffers.load(std::memory_order_relaxed);
}
