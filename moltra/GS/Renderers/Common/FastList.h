#pragma once

// A doubly linked list whose links are 16-bit indices into one 64-byte-aligned storage block: the nodes
// followed by the stack of free node indices. Node 0 is the sentinel (its next is the first element, its
// previous the last), so a list of capacity C holds at most C - 1 elements and never more than 65534.
// Used by the device's texture pools and the texture cache; not thread-safe.

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "common/AssertionFailure.h"

template <typename T>
class FastList {
    static_assert(std::is_trivially_copyable_v<T>, "nodes are moved with memcpy when the list grows");

public:
    static constexpr uint16_t kInitialCapacity = 4;
    static constexpr uint16_t kMaxCapacity = 65535;
    static constexpr uint16_t kEnd = 0;  // the sentinel's index: where a walk stops

    FastList() { InitStorage(); }
    ~FastList() { FreeStorage(); }
    FastList(const FastList&) = delete;
    FastList& operator=(const FastList&) = delete;

    uint16_t size() const { return m_size; }
    uint16_t capacity() const { return m_capacity; }
    bool empty() const { return m_size == 0; }
    // No free node is left; Grow() must run before the next insert.
    bool full() const { return m_size == m_capacity - 1; }
    bool CanGrow() const { return m_capacity < kMaxCapacity; }

    uint16_t First() const { return m_nodes[0].next; }
    uint16_t Last() const { return m_nodes[0].prev; }
    uint16_t Next(uint16_t index) const { return m_nodes[index].next; }
    uint16_t Prev(uint16_t index) const { return m_nodes[index].prev; }
    T& Value(uint16_t index) { return m_nodes[index].value; }
    const T& Value(uint16_t index) const { return m_nodes[index].value; }

    // Whether node index (1 .. capacity - 1) holds an element; a free node links to itself.
    bool IsLinked(uint16_t index) const { return m_nodes[index].next != index; }

    // Doubles the capacity (to 65535 from 32768 on). False, with nothing changed, when the list already has
    // the largest capacity a 16-bit index can address.
    bool Grow() {
        if (!CanGrow()) return false;
        const uint16_t oldCapacity = m_capacity;
        const uint16_t newCapacity = oldCapacity >= 32768 ? kMaxCapacity : static_cast<uint16_t>(oldCapacity * 2);
        Node* oldNodes = m_nodes;
        uint16_t* oldFree = m_free;
        Allocate(newCapacity);
        std::memcpy(static_cast<void*>(m_nodes), oldNodes, sizeof(Node) * oldCapacity);
        std::memcpy(m_free, oldFree, sizeof(uint16_t) * (oldCapacity - 1));
        for (uint32_t i = oldCapacity - 1; i + 1 < newCapacity; ++i) m_free[i] = static_cast<uint16_t>(i + 1);
        UnlinkNodes(oldCapacity, newCapacity);
        ::operator delete (static_cast<void*>(oldNodes), std::align_val_t{kStorageAlignment});
        return true;
    }

    // Links a new element in before the first one and returns its index. The list must not be full.
    uint16_t InsertFront(const T& value) {
        const uint16_t index = m_free[m_size++];
        Node& node = m_nodes[index];
        node.value = value;
        node.prev = 0;
        node.next = m_nodes[0].next;
        m_nodes[node.next].prev = index;
        m_nodes[0].next = index;
        return index;
    }

    // InsertFront on a list that grows first when it is full. A list that cannot grow any further ends the
    // process: the caller's fixed-size bookkeeping has overflowed.
    uint16_t InsertFrontGrowing(const T& value) {
        if (full() && !Grow())
            ReportAssertionFailure("moltra/GS/Renderers/Common/FastList", __LINE__, "FastList::Grow",
                                   "FastList size maxed out at USHRT_MAX (65535) elements, cannot grow futhermore.");
        return InsertFront(value);
    }

    // Unlinks the element and links it in again before the first one; its index stays.
    void MoveToFront(uint16_t index) {
        if (m_nodes[0].next == index) return;
        Node& node = m_nodes[index];
        m_nodes[node.prev].next = node.next;
        m_nodes[node.next].prev = node.prev;
        node.prev = 0;
        node.next = m_nodes[0].next;
        m_nodes[node.next].prev = index;
        m_nodes[0].next = index;
    }

    void Erase(uint16_t index) {
        Node& node = m_nodes[index];
        m_nodes[node.prev].next = node.next;
        m_nodes[node.next].prev = node.prev;
        node.next = node.prev = index;
        m_free[--m_size] = index;
    }

    // Frees the block and starts again at the initial capacity, empty. The elements are not touched.
    void Reset() {
        FreeStorage();
        InitStorage();
    }

private:
    static constexpr std::size_t kStorageAlignment = 64;

    struct Node {
        T value;
        uint16_t next;
        uint16_t prev;
    };

    void Allocate(uint16_t capacity) {
        const std::size_t nodeBytes = sizeof(Node) * capacity;
        const std::size_t bytes = nodeBytes + sizeof(uint16_t) * (capacity - 1);
        void* block = ::operator new (bytes, std::align_val_t{kStorageAlignment});
        m_nodes = static_cast<Node*>(block);
        m_capacity = capacity;
        m_free = reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(block) + nodeBytes);
    }

    void InitStorage() {
        Allocate(kInitialCapacity);
        std::memset(static_cast<void*>(m_nodes), 0, sizeof(Node) * kInitialCapacity);
        m_size = 0;
        for (uint16_t i = 0; i + 1 < kInitialCapacity; ++i) m_free[i] = static_cast<uint16_t>(i + 1);
        UnlinkNodes(1, kInitialCapacity);
    }

    // Nodes [first, end) become free ones, each linked to itself.
    void UnlinkNodes(uint32_t first, uint32_t end) {
        for (uint32_t i = first; i < end; ++i) m_nodes[i].next = m_nodes[i].prev = static_cast<uint16_t>(i);
    }

    void FreeStorage() {
        ::operator delete (static_cast<void*>(m_nodes), std::align_val_t{kStorageAlignment});
        m_nodes = nullptr;
    }

    Node* m_nodes = nullptr;
    uint16_t m_capacity = 0;
    uint16_t m_size = 0;
    uint16_t* m_free = nullptr;
};
