#include "runtime/ee/GifPacketQueue.h"

void GifPacketQueue::setSink(Sink sink) {
    std::lock_guard lock(m_mutex);
    m_sink = std::move(sink);
}

bool GifPacketQueue::hasSink() const {
    std::lock_guard lock(m_mutex);
    return static_cast<bool>(m_sink);
}

void GifPacketQueue::push(unsigned path, const uint8_t* data, uint32_t size, bool) {
    if (data == nullptr || size == 0) return;
    const unsigned index = (path >= 1 && path <= 3) ? path - 1 : 2;
    std::lock_guard lock(m_mutex);
    m_paths[index].emplace_back(data, data + size);
}

void GifPacketQueue::flush() {
    std::array<std::vector<std::vector<uint8_t>>, 3> taken;
    Sink sink;
    {
        std::lock_guard lock(m_mutex);
        taken.swap(m_paths);
        sink = m_sink;
    }
    if (!sink) return;
    for (const auto& path : taken)
        for (const auto& packet : path) sink(packet.data(), static_cast<uint32_t>(packet.size()));
}

bool GifPacketQueue::empty() const {
    std::lock_guard lock(m_mutex);
    for (const auto& path : m_paths)
        if (!path.empty()) return false;
    return true;
}
