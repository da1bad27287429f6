#pragma once
// The runtime's collector of GS packets by GIF path (1 to 3): packets wait here until they are flushed, in the
// GIF's path order, to the GIF sink. PS2Memory hands its GIF output here once the runtime has pointed it at the
// queue.

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

struct GifPacket {
    uint8_t path = 3;        // 1, 2 or 3
    uint8_t directHl = 0;    // a PATH2 packet of VIF1's DIRECTHL
    uint8_t path3Image = 0;  // a PATH3 packet whose first GIFtag is IMAGE
    std::vector<uint8_t> bytes;
};

// The order packets leave in: by path, except that a PATH3 image goes before a DIRECTHL packet. The relation is
// not a strict weak ordering (a plain PATH2 packet ties with a DIRECTHL one, yet plain PATH2 < PATH3 image <
// DIRECTHL), so packets are sorted by the queue's own stable sorts, never by the standard library's.
bool gifPacketBefore(const GifPacket& a, const GifPacket& b);

class GifPacketQueue {
public:
    using Sink = std::function<void(const uint8_t* data, uint32_t size)>;

    void setSink(Sink sink);
    bool hasSink() const;

    // Queues a copy of the packet for path (1 to 3; others count as path 3). Nothing is queued for a null or
    // shorter-than-a-quadword packet, or while no sink is installed.
    void push(unsigned path, const uint8_t* data, uint32_t size, bool directHl = false);
    // Hands every queued packet to the sink in the GIF's order; nothing happens without a sink.
    void flush();
    bool empty() const;

private:
    mutable std::mutex m_mutex;
    Sink m_sink;
    std::vector<GifPacket> m_packets;
    std::vector<GifPacket> m_sortBuffer;  // the merge sort's half-size buffer
};

// The queue's stable sort: insertion up to 32 packets (each compared with the first packet first), a merge sort
// with a buffer of half the packets above.
void sortGifPackets(std::vector<GifPacket>& packets, std::vector<GifPacket>& buffer);
