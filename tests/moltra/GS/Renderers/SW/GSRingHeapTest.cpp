/*
 * Checks a ring-buffer heap by allocating, releasing and then reading its counters: how large a
 * new buffer is, when a busy or full buffer is left or reused, and when its memory goes back. Two
 * counters carry most of the proof: usage counts live allocations per quadrant of the current
 * buffer, and amount is back at 1 once nothing in that buffer is live. The later tests let shared
 * records release their own storage, also from four worker threads, and ask for an impossible
 * size.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "moltra/GS/Renderers/SW/GSRasterizerData.h"
#include "moltra/GS/Renderers/SW/GSRingHeap.h"

namespace {

using isa_native::GSRendererSW;

constexpr uint64_t kKiB = 1024, kMiB = 1024 * 1024;

// Returns the address of the 8-byte prefix, not of the object behind it. The object is what gets
// aligned, to mask + 1 bytes, so 31 asks for 32.
void* alloc(GSRingHeap& heap, uint64_t bytes, size_t mask = 31) {
    return heap.Alloc(bytes, mask, 8);
}
// Alloc took the prefix size separately, but Release wants one size with the prefix included. Pass
// the same byte count as to alloc().
void release(void* prefix, uint64_t bytes) {
    GSRingHeap::Release(prefix, bytes + 8);
}

// Twice the request plus the heap's overhead goes up to the next power of two: 40 KiB needs over
// 80 KiB and gets 128; 1 MiB needs over 2 MiB and gets 4.
TEST(GSRingHeap, LargeRequestGetsTheSmallestBufferHoldingItTwice) {
    static constexpr struct {
        uint64_t request, bufferSize;
    } kCases[] = {
        {40 * kKiB, 128 * kKiB},  // above half of the first 64 KiB buffer
        {1 * kMiB, 4 * kMiB},
        {33 * kMiB, 128 * kMiB},  // growth past 64 MiB is not refused for a request that does not fit
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.request);
        GSRingHeap heap;
        testing::internal::CaptureStderr();
        void* p = alloc(heap, c.request);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(heap.CurrentBuffer().size, c.bufferSize);
        release(p, c.request);
    }
}

TEST(GSRingHeap, BusyQuadrantGetsAFreshBuffer) {
    static constexpr struct {
        const char* why;
        uint64_t quarterBuffer;  // of the buffer the first allocation leaves the heap in
        uint64_t nextSize;
        const char* message;
    } kCases[] = {
        {"below 64 MiB the buffer doubles silently", 16 * kKiB, 128 * kKiB, ""},
        {"a 64 MiB buffer is not doubled", 16 * kMiB, 64 * kMiB, "GSRingHeap: Refusing to grow to 128mb\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.why);
        GSRingHeap heap;
        // Three allocations of 1.25 quadrants fill the buffer; the fourth wraps onto the first, still live.
        const uint64_t piece = c.quarterBuffer + c.quarterBuffer / 4;
        std::vector<void*> live;
        // With 16 KiB quadrants a piece is 20 KiB, and three take 60 of 64 KiB. With 16 MiB
        // quadrants the first 20 MiB piece already moves the heap to a 64 MiB buffer, since it
        // must fit twice.
        for (int i = 0; i < 3; ++i) live.push_back(alloc(heap, piece));
        ASSERT_EQ(heap.CurrentBuffer().size, 4 * c.quarterBuffer);
        const void* first = GSRingHeap::BufferOf(live[0]);
        ASSERT_EQ(GSRingHeap::BufferOf(live[2]), first);
        testing::internal::CaptureStderr();
        // Quadrant 0 still counts live[0], so the heap has to change buffers: to 128 KiB in the
        // first case, to another 64 MiB after the message in the second.
        void* next = alloc(heap, piece);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_NE(GSRingHeap::BufferOf(next), first);
        EXPECT_EQ(heap.CurrentBuffer().size, c.nextSize);
        for (void* p : live) release(p, piece);
        release(next, piece);
    }
}

TEST(GSRingHeap, AllocationPastTheEndRestartsAtOffset64) {
    GSRingHeap heap;
    void* a = alloc(heap, 20 * kKiB, 15);
    void* b = alloc(heap, 20 * kKiB, 15);
    void* c = alloc(heap, 20 * kKiB, 15);
    release(a, 20 * kKiB);  // quadrant 0 is free again
    // c ends at byte 61552 of 65536, and 16 bytes of headers plus 4096 no longer fit behind it. b
    // still counts in quadrant 1, but d ends at 80 + 4096 = 4176, so only quadrant 0 has to be
    // free.
    void* d = alloc(heap, 4 * kKiB, 15);
    const auto* buffer = static_cast<const uint8_t*>(GSRingHeap::BufferOf(d));
    EXPECT_EQ(buffer, GSRingHeap::BufferOf(b));
    // [back pointer][prefix][object]: the back pointer at 64, the 16-byte aligned object at 80.
    EXPECT_EQ(static_cast<const uint8_t*>(d) - buffer, 72);
    release(b, 20 * kKiB);
    release(c, 20 * kKiB);
    release(d, 4 * kKiB);
    EXPECT_EQ(heap.CurrentBuffer().amount, 1u);
    EXPECT_EQ(heap.CurrentBuffer().usage, 0u);
}

TEST(GSRingHeap, AllocationStartingOnAQuadrantBoundaryIsCountedOnce) {
    GSRingHeap heap;
    void* a = alloc(heap, 16 * kKiB - 80, 15);  // ends exactly at the start of quadrant 1
    ASSERT_EQ(heap.CurrentBuffer().writePosition, 16 * kKiB);
    void* b = alloc(heap, 100, 15);  // begins in quadrant 1, which it must test and count once
    EXPECT_EQ(static_cast<const uint8_t*>(b) - static_cast<const uint8_t*>(GSRingHeap::BufferOf(b)), 16 * kKiB + 8);
    // usage holds one 16-bit count per quadrant, quadrant 0 lowest. a ends at 80 + 16304 = 16384,
    // the first byte it does not use, so it must not count in quadrant 1.
    EXPECT_EQ(heap.CurrentBuffer().usage, 0x1'0001u);  // quadrant 0: a; quadrant 1: b
    release(a, 16 * kKiB - 80);
    release(b, 100);
    EXPECT_EQ(heap.CurrentBuffer().usage, 0u);
    EXPECT_EQ(heap.CurrentBuffer().amount, 1u);
}

TEST(GSRingHeap, LastReleaseFreesOnlyAnAbandonedBuffer) {
    const uint64_t before = GSRingHeap::LiveBufferCount();
    {
        GSRingHeap heap;
        void* current = alloc(heap, 100);
        release(current, 100);
        EXPECT_EQ(GSRingHeap::LiveBufferCount(), before + 1) << "the current buffer stays";

        void* old = alloc(heap, 100);
        void* large = alloc(heap, 1 * kMiB);  // moves the heap to a new buffer
        EXPECT_EQ(GSRingHeap::LiveBufferCount(), before + 2) << "the old buffer lives while it holds an allocation";
        // old is the last allocation in a buffer the heap has already left, so this release also
        // frees that buffer.
        release(old, 100);
        EXPECT_EQ(GSRingHeap::LiveBufferCount(), before + 1);
        release(large, 1 * kMiB);
        EXPECT_EQ(GSRingHeap::LiveBufferCount(), before + 1);
    }
    EXPECT_EQ(GSRingHeap::LiveBufferCount(), before);
}

TEST(GSRingHeap, SharedDataReturnsItsBlocksAndHoldsNoFences) {
    GSRingHeap heap;
    {
        // The inner block ends both handles before the counters are read. Nothing here releases
        // the three storage blocks directly, so counters at rest show that the record's end
        // returned them too.
        auto record = heap.MakeShared<GSRendererSW::SharedData>();
        EXPECT_EQ(record->prim_class, 7);
        EXPECT_FALSE(record->pages_held);
        EXPECT_EQ(record->textures[0].texture, nullptr);
        record->draw_constants.palette =
            static_cast<const uint32_t*>(heap.AllocStorage(GSRendererSW::SharedData::kPaletteBytes, 31));
        record->draw_constants.dither_rows =
            static_cast<const int16_t*>(heap.AllocStorage(GSRendererSW::SharedData::kDitherRowsBytes, 31));
        record->block = static_cast<uint8_t*>(heap.AllocStorage(64 * 4 + 4 * 3, 63));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(record.get()) % 32, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(record->block) % 64, 0u);
        auto copy = record;
        EXPECT_EQ(record.UseCount(), 2u);
    }
    EXPECT_EQ(heap.CurrentBuffer().amount, 1u);
    EXPECT_EQ(heap.CurrentBuffer().usage, 0u);
}

// Draws travel to four workers, two of which hold each draw; the last holder frees it on its thread.
TEST(GSRingHeap, ReleasesFromOtherThreadsKeepTheCountersExact) {
    using Record = GSRingHeap::SharedPtr<GSRendererSW::SharedData>;
    struct Queue {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<Record> records;
        bool done = false;
    };
    const uint64_t before = GSRingHeap::LiveBufferCount();
    {
        GSRingHeap heap;
        Queue queues[4];
        std::vector<std::thread> workers;
        for (Queue& q : queues)
            workers.emplace_back([&q] {
                for (;;) {
                    std::unique_lock lock(q.mutex);
                    // The predicate also catches a notification sent before the wait began. A
                    // worker leaves only when done is set and its queue is empty, so no queued
                    // record is left behind.
                    q.ready.wait(lock, [&] { return q.done || !q.records.empty(); });
                    if (q.records.empty()) return;
                    Record r = std::move(q.records.front());
                    q.records.pop_front();
                    // Unlocking first lets this release overlap with the producer's allocations
                    // and the other workers' releases, which is what strains the counters.
                    lock.unlock();
                    r.Release();
                }
            });
        for (int i = 0; i < 20000; ++i) {
            // Only this thread allocates, and it fills the record before queuing it. Its own
            // handle ends with each pass, so the producer can be the last holder as well.
            Record r = heap.MakeShared<GSRendererSW::SharedData>();
            r->draw_constants.palette =
                static_cast<const uint32_t*>(heap.AllocStorage(GSRendererSW::SharedData::kPaletteBytes, 31));
            r->draw_constants.dither_rows =
                static_cast<const int16_t*>(heap.AllocStorage(GSRendererSW::SharedData::kDitherRowsBytes, 31));
            r->block = static_cast<uint8_t*>(heap.AllocStorage(64 * (i % 50), 63));
            // Neighbouring queues, wrapping around: draw 3 goes to queues 3 and 0.
            for (Queue* q : {&queues[i % 4], &queues[(i + 1) % 4]}) {
                std::lock_guard lock(q->mutex);
                q->records.push_back(r);
                q->ready.notify_one();
            }
        }
        for (Queue& q : queues) {
            std::lock_guard lock(q.mutex);
            q.done = true;
            q.ready.notify_one();
        }
        for (std::thread& t : workers) t.join();
        EXPECT_EQ(heap.CurrentBuffer().amount, 1u);
        EXPECT_EQ(heap.CurrentBuffer().usage, 0u);
        EXPECT_EQ(GSRingHeap::LiveBufferCount(), before + 1);
    }
    EXPECT_EQ(GSRingHeap::LiveBufferCount(), before);
}

}  // namespace

namespace {

TEST(GSRingHeapDeathTest, RequestNoBufferCanHoldEndsTheProcess) {
    // The threadsafe style runs the statement in a freshly started process instead of a bare fork,
    // which matters in a program whose other tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    GSRingHeap heap;
    // A buffer must hold the request twice, and twice 2^63 is 2^64, one more than a uint64_t can
    // hold, so there is no size to grow to.
    EXPECT_EXIT(heap.Alloc(uint64_t{1} << 63, 31, 8), testing::ExitedWithCode(1),
                "GSRingHeap::Alloc: cannot allocate 9223372036854775808 bytes from a ring buffer");
}

}  // namespace
