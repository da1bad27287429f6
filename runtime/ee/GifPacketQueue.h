#pragma once
// The runtime's collector of GS packets by GIF path (1 to 3): packets wait here until they are
// flushed, in path order, to the GIF sink. PS2Memory hands its GIF output here once the runtime
// has pointed it at the queue.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

class GifPacketQueue {
public:
    using Sink = std::function<void(const uint8_t* data, uint32_t size)>;

    void setSink(Sink sink);
    bool hasSink() const;

    // Queues a copy of the packet for path (1 to 3; others count as path 3). directHl marks a PATH2 packet of
    // VIF1's DIRECTHL; the flag does not change the order here: packets leave by path only.
    void push(unsigned path, const uint8_t* data, uint32_t size, bool directHl = false);
    // Hands every queued packet to the sink, path 1 first, each path in arrival order.
    void flush();
    bool empty() const;

private:
    mutable std::mutex m_mutex;
    Sink m_sink;
    std::array<std::vector<std::vector<uint8_t>>, 3> m_paths;
};
