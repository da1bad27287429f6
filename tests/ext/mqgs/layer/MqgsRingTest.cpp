/*
 * Tests the byte ring that carries records from one producer to one consumer. write puts a 16-byte
 * header and a payload at an offset that grows until the next reset, next hands out the oldest
 * record in place, and consume gives its space back, so a record must be read before it is
 * consumed. The first tests stay on one thread and look at stored bytes and offsets; the last two
 * add a second thread to cover waiting and waking.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "ext/mqgs/layer/MqgsRing.h"

namespace {

constexpr uint64_t kSmallRing = 1024;

MqgsRingRecord headerAt(const MqgsRing& ring, uint64_t offset) {
    MqgsRingRecord r;
    // Offsets run past the capacity and are masked into the storage, which works only for a power
    // of two: 1056 & 1023 is 32.
    std::memcpy(&r, ring.storage() + (offset & (ring.capacity() - 1)), sizeof r);
    return r;
}

TEST(MqgsRing, RecordsAreHeaderAndPayloadRoundedTo16) {
    MqgsRing ring(kSmallRing);
    ring.reset(false);
    const uint8_t payload[20] = {1, 2, 3};
    ASSERT_TRUE(ring.write(MqgsRingKind::Resize, 7, 9, payload, sizeof payload));
    // 16 + 20 is 36, rounded up to 48; size leaves the header out and so reads 32.
    EXPECT_EQ(ring.writeOffset(), 48u);
    const MqgsRingRecord r = headerAt(ring, 0);
    EXPECT_EQ(r.kind, static_cast<uint32_t>(MqgsRingKind::Resize));
    EXPECT_EQ(r.size, 32u);
    EXPECT_EQ(r.valueA, 7u);
    EXPECT_EQ(r.valueB, 9u);
    EXPECT_EQ(std::memcmp(ring.storage() + 16, payload, sizeof payload), 0);
    ASSERT_TRUE(ring.write(MqgsRingKind::Quit, 0, 0, nullptr, 0));
    EXPECT_EQ(ring.writeOffset(), 64u);
}

TEST(MqgsRing, ARecordPastTheEndIsPaddedAndStartsAtZero) {
    MqgsRing ring(kSmallRing);
    ring.reset(false);
    std::vector<uint8_t> bytes(kSmallRing);
    // Fill to 16 bytes short of the end, consuming as we go so there is room.
    for (const uint32_t length : {400u, 400u, 160u}) {  // records of 416, 416 and 176 bytes
        ASSERT_TRUE(ring.write(MqgsRingKind::GifTransfer, 1, 0, bytes.data(), length));
        ring.consume(ring.next(nullptr));
    }
    ASSERT_EQ(ring.writeOffset(), 1008u);

    // Only a header fits in the last 16 bytes, so padding of size 0 goes there and the record
    // follows at 1024, which is position 0 in the storage.
    ASSERT_TRUE(ring.write(MqgsRingKind::GifTransfer, 2, 0, bytes.data(), 16));  // 32 bytes: does not fit in 16
    const MqgsRingRecord padding = headerAt(ring, 1008);
    EXPECT_EQ(padding.kind, static_cast<uint32_t>(MqgsRingKind::Padding));
    EXPECT_EQ(padding.size, 0u);
    EXPECT_EQ(headerAt(ring, 0).valueA, 2u);
    EXPECT_EQ(ring.writeOffset(), 1024u + 32u);
    // The consumer skips the padding like any record.
    const MqgsRingRecord& skipped = ring.next(nullptr);
    EXPECT_EQ(skipped.kind, static_cast<uint32_t>(MqgsRingKind::Padding));
    ring.consume(skipped);
    EXPECT_EQ(ring.next(nullptr).valueA, 2u);
}

TEST(MqgsRing, ARecordThatFitsExactlyToTheEndIsNotPadded) {
    MqgsRing ring(kSmallRing);
    ring.reset(false);
    std::vector<uint8_t> bytes(kSmallRing);
    ASSERT_TRUE(ring.write(MqgsRingKind::GifTransfer, 1, 0, bytes.data(), 496));  // 512
    ring.consume(ring.next(nullptr));
    ASSERT_TRUE(ring.write(MqgsRingKind::GifTransfer, 3, 0, bytes.data(), 496));  // 512: ends exactly at the end
    EXPECT_EQ(headerAt(ring, 512).valueA, 3u);
    EXPECT_EQ(ring.writeOffset(), 1024u);
}

TEST(MqgsRing, RefusesEverythingAfterClose) {
    MqgsRing ring(kSmallRing);
    ring.reset(false);
    ASSERT_TRUE(ring.close(MqgsRingKind::Quit));
    EXPECT_TRUE(ring.isClosed());
    EXPECT_FALSE(ring.write(MqgsRingKind::Resize, 1, 1, nullptr, 0));
    EXPECT_FALSE(ring.close(MqgsRingKind::Quit));
    EXPECT_EQ(ring.writeOffset(), 16u);
    ring.reset(false);
    EXPECT_FALSE(ring.isClosed());
    std::vector<uint8_t> tooBig(kSmallRing / 2);
    // With its header this record takes 528 bytes, more than half the ring, and is an error, while
    // the 512-byte records in the test above are accepted.
    EXPECT_THROW(ring.write(MqgsRingKind::GifTransfer, 1, 0, tooBig.data(), kSmallRing / 2), std::length_error);
}

// Many records of random sizes through a small ring between two threads, with wake-ups only on request: they
// arrive complete and in order, and neither side is left waiting.
TEST(MqgsRing, RandomRecordsPassBetweenThreadsWithoutLostWakeUps) {
    constexpr uint32_t kRecords = 100'000;
    MqgsRing ring(4096);
    ring.reset(false);
    std::thread producer([&] {
        std::mt19937 random(1234);
        std::vector<uint8_t> payload(1024);
        for (uint32_t i = 0; i < kRecords; ++i) {
            const uint32_t length = random() % 1024;
            for (uint32_t b = 0; b < length; ++b) payload[b] = static_cast<uint8_t>(i + b);
            // The exact length travels in valueB because size is rounded up to 16. payload is
            // filled again for the next record, so write must have copied it by the time it
            // returns.
            ring.write(MqgsRingKind::GifTransfer, i, length, payload.data(), length);
        }
        ring.write(MqgsRingKind::Quit, 0, 0, nullptr, 0);
    });
    const auto start = std::chrono::steady_clock::now();
    uint32_t expected = 0;
    bool intact = true;
    for (;;) {
        const MqgsRingRecord& r = ring.next(nullptr);
        // Copied out because r lies in the ring, where its space may be overwritten once it is
        // consumed.
        const auto kind = static_cast<MqgsRingKind>(r.kind);
        if (kind == MqgsRingKind::GifTransfer) {
            intact = intact && r.valueA == expected;
            // After a mismatch the bytes are no longer compared, but the loop still drains the
            // ring up to Quit; otherwise the producer could block on a full ring and join would
            // never return.
            for (uint32_t b = 0; b < r.valueB && intact; ++b)
                intact = r.payload()[b] == static_cast<uint8_t>(expected + b);
            ++expected;
        }
        ring.consume(r);
        if (kind == MqgsRingKind::Quit) break;
    }
    producer.join();
    EXPECT_TRUE(intact);
    EXPECT_EQ(expected, kRecords);
    EXPECT_EQ(ring.readOffset(), ring.writeOffset());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(MqgsRing, AFullRingReportsItsWait) {
    // Static, so the lambda can reach it without a capture; cleared in case the test runs again in
    // the same process.
    static std::vector<int32_t> events;
    events.clear();
    MqgsRing ring(256);
    ring.reset(false);
    ring.setTimingCallback([](int32_t code, int64_t) { events.push_back(code); });
    std::vector<uint8_t> bytes(112);
    ring.write(MqgsRingKind::GifTransfer, 1, 0, bytes.data(), 112);  // 128
    ring.write(MqgsRingKind::GifTransfer, 1, 0, bytes.data(), 112);  // full
    std::thread consumer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ring.consume(ring.next(nullptr));
    });
    // Two records of 128 bytes fill the ring of 256, so this write waits about 20 ms until the
    // consumer frees the first, and the whole wait gives one begin and one end.
    ring.write(MqgsRingKind::GifTransfer, 1, 0, bytes.data(), 112);
    consumer.join();
    EXPECT_EQ(events, (std::vector<int32_t>{static_cast<int32_t>(MqgsTimingEvent::RingFullBegin),
                                            static_cast<int32_t>(MqgsTimingEvent::RingFullEnd)}));
}

}  // namespace
