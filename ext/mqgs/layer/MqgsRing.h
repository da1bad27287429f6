#pragma once
// The GS command ring: one consumer (the GS thread), any number of producers serialised on one mutex.
//
// A record is a 16-byte header and its payload, rounded up to 16 bytes, and always starts on a 16-byte boundary.
// Records never straddle the end: when the rest of the ring is too small, a Padding record fills it and the real
// record starts at offset 0. Write and read offsets are 64-bit counters that only grow (position = counter modulo
// the capacity). Each side waits on the other's offset and is woken only when it announced that it waits, or
// always when notify-always is on.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ext/mqgs/layer/Mqgs.h"

enum class MqgsRingKind : uint32_t {
    Padding = 0,
    GifTransfer = 1,  // valueA: path 1-3, 0x100 on the last chunk; valueB: quadwords; payload: the GIF data
    VSync = 2,        // valueA: field; valueB: bit 0 registers written, bit 1 wide picture; payload: 256 bytes
    SetCsrHigh = 3,
    ResetGifPaths = 4,
    ResetRenderer = 5,
    Resize = 6,        // valueA: width, valueB: height
    ApplyConfig = 7,   // payload: pointer to a heap MqgsConfig the consumer deletes
    Fence = 8,         // payload: pointer to a 32-bit done flag
    Readback = 9,      // payload: pointer to a read-back request
    RunFunction = 10,  // payload: pointer to a run request
    Quit = 11,
};

struct MqgsRingRecord {
    uint32_t kind;
    uint32_t size;  // payload bytes, a multiple of 16
    uint32_t valueA;
    uint32_t valueB;

    const uint8_t* payload() const { return reinterpret_cast<const uint8_t*>(this + 1); }
};
static_assert(sizeof(MqgsRingRecord) == 16);

class MqgsRing {
public:
    static constexpr uint64_t kDefaultCapacity = 0x2000000;  // 32 MiB
    static constexpr uint32_t kHeaderBytes = sizeof(MqgsRingRecord);

    // capacity: a power of two of at least 64 bytes; the storage is 64-byte aligned.
    explicit MqgsRing(uint64_t capacity = kDefaultCapacity);

    // Empties the ring and accepts records again. Neither side may be running.
    void reset(bool notifyAlways);
    void setTimingCallback(MqgsTimingCallback callback) { m_timing.store(callback); }
    MqgsTimingCallback timingCallback() const { return m_timing.load(); }
    void report(MqgsTimingEvent event, int64_t value) const {
        if (MqgsTimingCallback callback = m_timing.load()) callback(static_cast<int32_t>(event), value);
    }

    // Producer. Copies the payload and publishes the record; waits while the ring has no room. False, with
    // nothing written, once close() has run. A record needing more than half the ring is a caller error
    // (std::length_error).
    bool write(MqgsRingKind kind, uint32_t valueA, uint32_t valueB, const void* payload, uint32_t length);
    // Writes one last record; every later write is refused until reset(). False when already closed.
    bool close(MqgsRingKind kind);
    bool isClosed() const;

    // Consumer. The next record, waiting until one is published; with idleNanoseconds, the time waited is added
    // to it. The record stays valid until consume().
    const MqgsRingRecord& next(uint64_t* idleNanoseconds);
    // Publishes the read offset past the record and wakes a waiting producer.
    void consume(const MqgsRingRecord& record);

    uint64_t capacity() const { return m_capacity; }
    uint64_t writeOffset() const { return m_write.load(); }
    uint64_t readOffset() const { return m_read.load(); }
    const uint8_t* storage() const { return m_storage.get(); }

private:
    struct FreeDeleter {
        void operator()(uint8_t* p) const;
    };

    // Under the producer mutex: waits until `required` bytes are free ahead of the cursor.
    void waitForRoom(uint64_t required);
    bool writeLocked(MqgsRingKind kind, uint32_t valueA, uint32_t valueB, const void* payload, uint32_t length);

    const uint64_t m_capacity;
    const uint64_t m_mask;
    std::unique_ptr<uint8_t[], FreeDeleter> m_storage;
    mutable std::mutex m_producerMutex;
    uint64_t m_cursor = 0;  // producers' write position, under the mutex
    bool m_closed = false;  // under the mutex
    alignas(64) std::atomic<uint64_t> m_write{0};
    std::atomic<uint32_t> m_consumerWaiting{0};
    alignas(64) std::atomic<uint64_t> m_read{0};
    std::atomic<uint32_t> m_producerWaiting{0};
    uint64_t m_consumerRead = 0;  // the consumer's own copy of the read offset
    bool m_notifyAlways = false;
    std::atomic<MqgsTimingCallback> m_timing{nullptr};
};

// Nanoseconds of the steady clock.
int64_t mqgsNowNanoseconds();
