#include "runtime/ee/GifPacketQueue.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

namespace {

constexpr size_t kInsertionLimit = 32;
constexpr uint64_t kFlgImage = 2;

using Iterator = std::vector<GifPacket>::iterator;

// Each packet is compared with the first one; one smaller goes to the front, any other moves back from the end of
// the sorted part while it is smaller than its predecessor.
void insertionSort(Iterator first, Iterator last) {
    if (first == last) return;
    for (Iterator i = std::next(first); i != last; ++i) {
        GifPacket value = std::move(*i);
        if (gifPacketBefore(value, *first)) {
            std::move_backward(first, i, std::next(i));
            *first = std::move(value);
            continue;
        }
        Iterator hole = i;
        for (Iterator previous = std::prev(hole); gifPacketBefore(value, *previous); --previous) {
            *hole = std::move(*previous);
            hole = previous;
        }
        *hole = std::move(value);
    }
}

// Sorts both halves, moves the first into the buffer and merges it back with the second; an element of the second
// half goes first only when it is smaller, so equal packets keep their order.
void mergeSort(Iterator first, Iterator last, std::vector<GifPacket>& buffer) {
    const size_t count = static_cast<size_t>(last - first);
    if (count <= kInsertionLimit) {
        insertionSort(first, last);
        return;
    }
    const Iterator middle = first + static_cast<std::ptrdiff_t>(count / 2);
    mergeSort(first, middle, buffer);
    mergeSort(middle, last, buffer);
    buffer.clear();
    std::move(first, middle, std::back_inserter(buffer));
    Iterator left = buffer.begin(), right = middle, out = first;
    while (left != buffer.end() && right != last) {
        if (gifPacketBefore(*right, *left))
            *out++ = std::move(*right++);
        else
            *out++ = std::move(*left++);
    }
    std::move(left, buffer.end(), out);  // what is left of the second half is in place already
}

}  // namespace

bool gifPacketBefore(const GifPacket& a, const GifPacket& b) {
    if (a.directHl == b.directHl && a.path3Image == b.path3Image) return a.path < b.path;
    if (a.path3Image && b.directHl) return true;
    if (a.directHl && b.path3Image) return false;
    return a.path < b.path;
}

void sortGifPackets(std::vector<GifPacket>& packets, std::vector<GifPacket>& buffer) {
    if (packets.size() <= kInsertionLimit) {
        insertionSort(packets.begin(), packets.end());
        return;
    }
    buffer.reserve(packets.size() / 2);
    mergeSort(packets.begin(), packets.end(), buffer);
    buffer.clear();
}

void GifPacketQueue::setSink(Sink sink) {
    std::lock_guard lock(m_mutex);
    m_sink = std::move(sink);
}

bool GifPacketQueue::hasSink() const {
    std::lock_guard lock(m_mutex);
    return static_cast<bool>(m_sink);
}

void GifPacketQueue::push(unsigned path, const uint8_t* data, uint32_t size, bool directHl) {
    if (data == nullptr || size < 16) return;
    std::lock_guard lock(m_mutex);
    if (!m_sink) return;
    GifPacket& packet = m_packets.emplace_back();
    packet.path = static_cast<uint8_t>(path >= 1 && path <= 3 ? path : 3);
    packet.directHl = packet.path == 2 && directHl;
    uint64_t tag;
    std::memcpy(&tag, data, sizeof tag);
    packet.path3Image = packet.path == 3 && ((tag >> 58) & 3) >= kFlgImage;
    packet.bytes.assign(data, data + size);
}

void GifPacketQueue::flush() {
    std::vector<GifPacket> taken;
    Sink sink;
    {
        std::lock_guard lock(m_mutex);
        if (!m_sink) return;
        taken.swap(m_packets);
        sink = m_sink;
        sortGifPackets(taken, m_sortBuffer);
    }
    for (const GifPacket& packet : taken)
        if (!packet.bytes.empty()) sink(packet.bytes.data(), static_cast<uint32_t>(packet.bytes.size()));
    taken.clear();
    std::lock_guard lock(m_mutex);
    if (m_packets.empty()) m_packets.swap(taken);  // keeps the vector's room for the next packets
}

bool GifPacketQueue::empty() const {
    std::lock_guard lock(m_mutex);
    return m_packets.empty();
}
