#pragma once

// A ring allocator for draw data that travels from the thread that builds draws to the raster workers.
// Allocations are carved one after another from a buffer split into four quadrants; each quadrant counts
// the live allocations that touch it, and the allocator wraps to the start of the buffer once the quadrants
// there are free again, or moves to a new buffer. Releases may come from any thread and take no lock; the
// last release of an abandoned buffer frees it.
//
// Every allocation is [8-byte pointer back to its buffer][8-byte caller prefix][object]. The caller prefix
// holds the size value Release needs: a u64 of the storage size + 8 for plain storage, or, for objects held
// by SharedPtr, a u32 of the object size + 8 followed by the u32 reference count.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "common/AssertionFailure.h"

class GSRingHeap {
public:
    GSRingHeap();
    ~GSRingHeap();
    GSRingHeap(const GSRingHeap&) = delete;
    GSRingHeap& operator=(const GSRingHeap&) = delete;

    // Allocates size bytes whose object address satisfies the alignment mask and returns the address of the
    // caller prefix (prefixSize bytes before the object). Only one thread may allocate from a heap.
    void* Alloc(size_t size, size_t alignMask, size_t prefixSize);
    // Returns an allocation by its prefix address and the size value of its prefix; callable from any thread.
    static void Release(void* prefix, size_t sizeValue);

    // Plain storage with its prefix written; the result is the storage itself.
    void* AllocStorage(size_t size, size_t alignMask);
    static void ReleaseStorage(const void* storage);

    template <typename T>
    class SharedPtr;

    // Constructs a T in a block with the reference-count prefix; the result holds the one reference.
    template <typename T, typename... Args>
    SharedPtr<T> MakeShared(Args&&... args);

    // What a buffer's header says, for the renderer's statistics and for tests.
    struct BufferState {
        uint64_t amount;  // 1 for the heap's own reference, plus allocation size + 16 per live allocation
        uint64_t usage;   // counter q in bits 16q..16q+15: live allocations touching quadrant q
        uint64_t size;
        uint64_t writePosition;
        uint32_t shift;
    };
    BufferState CurrentBuffer() const;
    // The buffer an allocation lives in, by its prefix address (to tell buffers apart; not to be dereferenced).
    static const void* BufferOf(const void* prefix);
    // Buffers of all heaps that are not yet freed.
    static uint64_t LiveBufferCount();

    static constexpr uint32_t kInitialShift = 14;      // 64 KiB
    static constexpr uint32_t kLargestGrowShift = 24;  // 64 MiB: busy quadrants no longer double the buffer
    static constexpr uint64_t kFirstAllocation = 64;   // the header rounded up; also where a wrap restarts

private:
    struct Buffer;

    static Buffer* createBuffer(uint32_t shift);
    static void dropReference(Buffer* buffer, uint64_t bytes);
    static void* tryAlloc(Buffer* buffer, size_t size, size_t alignMask, size_t totalPrefix);

    Buffer* m_current;
};

template <typename T>
class GSRingHeap::SharedPtr {
public:
    SharedPtr() = default;
    SharedPtr(const SharedPtr& other) : m_object(other.m_object) { retain(); }
    SharedPtr(SharedPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    // A pointer to a base class; the base must start where the object does, since the prefix sits before it.
    template <typename U, typename = std::enable_if_t<std::is_base_of_v<T, U>>>
    SharedPtr(const SharedPtr<U>& other) : m_object(other.get()) {
        if (static_cast<void*>(m_object) != static_cast<void*>(other.get()))
            ReportAssertionFailure("moltra/GS/Renderers/SW/GSRingHeap", __LINE__, "GSRingHeap::SharedPtr::SharedPtr",
                                   "the base class does not start at the object");
        retain();
    }
    ~SharedPtr() { Release(); }

    SharedPtr& operator=(SharedPtr other) noexcept {
        std::swap(m_object, other.m_object);
        return *this;
    }

    // Drops this reference; the last one destroys the object and returns its block.
    void Release() {
        T* object = std::exchange(m_object, nullptr);
        if (!object) return;
        if (countOf(object).fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        const uint32_t sizeValue = prefixOf(object)[0];
        object->~T();
        GSRingHeap::Release(prefixOf(object), sizeValue);
    }

    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }

    uint32_t UseCount() const { return m_object ? countOf(m_object).load(std::memory_order_relaxed) : 0; }

private:
    friend class GSRingHeap;
    explicit SharedPtr(T* adopted) : m_object(adopted) {}

    static uint32_t* prefixOf(T* object) {
        return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(static_cast<void*>(object)) - 8);
    }
    static std::atomic_ref<uint32_t> countOf(T* object) { return std::atomic_ref<uint32_t>(prefixOf(object)[1]); }
    void retain() {
        if (m_object) countOf(m_object).fetch_add(1, std::memory_order_relaxed);
    }

    T* m_object = nullptr;
};

template <typename T, typename... Args>
GSRingHeap::SharedPtr<T> GSRingHeap::MakeShared(Args&&... args) {
    static_assert(alignof(T) <= 64, "ring-heap objects are at most 64-byte aligned");
    static_assert(sizeof(T) + 8 <= UINT32_MAX);
    auto* prefix = static_cast<uint32_t*>(Alloc(sizeof(T), alignof(T) < 32 ? 31 : alignof(T) - 1, 8));
    prefix[0] = static_cast<uint32_t>(sizeof(T) + 8);
    prefix[1] = 1;
    try {
        return SharedPtr<T>(::new (prefix + 2) T(std::forward<Args>(args)...));
    } catch (...) {
        Release(prefix, prefix[0]);
        throw;
    }
}
