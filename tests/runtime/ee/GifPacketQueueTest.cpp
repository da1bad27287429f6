// The GIF packet queue: what it keeps and the order packets leave in.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "runtime/ee/GifPacketQueue.h"

namespace {

enum Kind : uint8_t { kPath1, kPath2, kDirectHl, kPath3, kPath3Image };

struct Pushed {
    Kind kind;
    uint8_t id;
};

// A 16-byte packet: its first GIFtag says IMAGE for a PATH3 image, and byte 0 carries the id.
std::vector<uint8_t> packetBytes(Kind kind, uint8_t id) {
    std::vector<uint8_t> bytes(16, 0);
    bytes[0] = id;
    if (kind == kPath3Image) bytes[7] = 2 << 2;  // FLG = 2 in bits 58-59
    return bytes;
}

// Pushes the packets and returns the ids in the order the sink received them.
std::vector<uint8_t> pushAndFlush(const std::vector<Pushed>& packets) {
    GifPacketQueue queue;
    std::vector<uint8_t> order;
    queue.setSink([&](const uint8_t* data, uint32_t size) {
        EXPECT_EQ(size, 16u);
        order.push_back(data[0]);
    });
    for (const Pushed& p : packets) {
        const std::vector<uint8_t> bytes = packetBytes(p.kind, p.id);
        const unsigned path = p.kind == kPath1 ? 1 : (p.kind == kPath2 || p.kind == kDirectHl) ? 2 : 3;
        queue.push(path, bytes.data(), 16, p.kind == kDirectHl);
    }
    queue.flush();
    EXPECT_TRUE(queue.empty());
    return order;
}

TEST(GifPacketQueue, ShortPacketsAndPacketsWithoutASinkAreDropped) {
    GifPacketQueue queue;
    const std::vector<uint8_t> bytes(16, 1);
    queue.push(1, bytes.data(), 16);
    EXPECT_TRUE(queue.empty());
    int delivered = 0;
    queue.setSink([&](const uint8_t*, uint32_t) { ++delivered; });
    queue.push(1, bytes.data(), 15);
    queue.push(1, nullptr, 16);
    EXPECT_TRUE(queue.empty());
    queue.push(1, bytes.data(), 16);
    queue.flush();
    EXPECT_EQ(delivered, 1);
}

TEST(GifPacketQueue, PacketsLeaveInTheGifsPathOrder) {
    struct Case {
        const char* why;
        std::vector<Pushed> pushed;
        std::vector<uint8_t> delivered;
    };
    const Case cases[] = {
        {"by path", {{kPath3, 1}, {kPath2, 2}, {kPath1, 3}}, {3, 2, 1}},
        {"image before DIRECTHL", {{kDirectHl, 1}, {kPath3Image, 2}}, {2, 1}},
        {"image pushed first", {{kPath3Image, 1}, {kDirectHl, 2}}, {1, 2}},
        {"an image overtakes both PATH2 packets", {{kDirectHl, 1}, {kPath2, 2}, {kPath3Image, 3}}, {3, 1, 2}},
        {"plain PATH2 ties with DIRECTHL", {{kPath2, 1}, {kPath3Image, 2}, {kDirectHl, 3}}, {1, 2, 3}},
        {"same path keeps the push order", {{kPath2, 1}, {kPath1, 2}, {kPath2, 3}, {kPath1, 4}}, {2, 4, 1, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(pushAndFlush(c.pushed), c.delivered);
    }
}

TEST(GifPacketQueue, ManyPacketsTakeTheMergeSortAndLeaveInAValidOrder) {
    std::mt19937 random(22);
    for (int round = 0; round < 50; ++round) {
        std::vector<Pushed> pushed;
        for (uint8_t id = 0; id < 40; ++id) pushed.push_back({static_cast<Kind>(random() % 5), id});
        const std::vector<uint8_t> order = pushAndFlush(pushed);
        ASSERT_EQ(order.size(), pushed.size());
        std::vector<uint8_t> sorted = order;
        std::sort(sorted.begin(), sorted.end());
        for (uint8_t id = 0; id < 40; ++id) ASSERT_EQ(sorted[id], id);

        // No packet leaves right after one it should have gone before. The relation is no ordering, so packets
        // of one kind may change places, except PATH1 packets, which go before everything: they lead, as pushed.
        const auto packetOf = [&](uint8_t id) {
            GifPacket p;
            const Kind k = pushed[id].kind;
            p.path = k == kPath1 ? 1 : (k == kPath2 || k == kDirectHl) ? 2 : 3;
            p.directHl = k == kDirectHl;
            p.path3Image = k == kPath3Image;
            return p;
        };
        for (size_t i = 1; i < order.size(); ++i)
            EXPECT_FALSE(gifPacketBefore(packetOf(order[i]), packetOf(order[i - 1])));
        std::vector<uint8_t> path1;
        for (const Pushed& p : pushed)
            if (p.kind == kPath1) path1.push_back(p.id);
        EXPECT_EQ(std::vector<uint8_t>(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(path1.size())),
                  path1);
    }
}

}  // namespace
