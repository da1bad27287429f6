/*
 * Passes records from producer threads to one consumer through a circular byte buffer. A producer,
 * under the mutex, waits for room, copies the record in at m_cursor and then publishes the new
 * offset in m_write; the consumer reads the record in place through next() and frees its bytes
 * with consume(), which advances m_read. Each side raises a waiting flag before it sleeps on the
 * other's offset.
 */
#include "ext/mqgs/layer/MqgsRing.h"

#include <immintrin.h>

#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

constexpr uint64_t kStorageAlignment = 64;
// Checks of the write offset, a processor pause apart, before the consumer announces that it waits: a producer
// writing records back to back then publishes without a wake-up call.
constexpr int kConsumerSpinChecks = 512;

// 20 becomes 35 & ~15 = 32; 0 and exact multiples of 16 stay as they are.
constexpr uint64_t roundUp16(uint64_t value) {
    return (value + 15) & ~uint64_t{15};
}

}  // namespace

int64_t mqgsNowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void MqgsRing::FreeDeleter::operator()(uint8_t* p) const {
    std::free(p);
}

MqgsRing::MqgsRing(uint64_t capacity) : m_capacity(capacity), m_mask(capacity - 1) {
    // A power of two lets m_mask stand in for the modulo, and at least 64 keeps the size a
    // multiple of the alignment, as aligned_alloc needs.
    if (capacity < 64 || !std::has_single_bit(capacity))
        throw std::invalid_argument("the command ring's capacity must be a power of two of at least 64 bytes");
    m_storage.reset(static_cast<uint8_t*>(std::aligned_alloc(kStorageAlignment, capacity)));
    if (!m_storage) throw std::bad_alloc();
}

void MqgsRing::reset(bool notifyAlways) {
    std::lock_guard lock(m_producerMutex);
    m_cursor = 0;
    m_closed = false;
    m_consumerRead = 0;
    m_write.store(0);
    m_read.store(0);
    m_consumerWaiting.store(0);
    m_producerWaiting.store(0);
    m_notifyAlways = notifyAlways;
}

bool MqgsRing::write(MqgsRingKind kind, uint32_t valueA, uint32_t valueB, const void* payload, uint32_t length) {
    std::lock_guard lock(m_producerMutex);
    return writeLocked(kind, valueA, valueB, payload, length);
}

bool MqgsRing::close(MqgsRingKind kind) {
    std::lock_guard lock(m_producerMutex);
    // The flag is set second because writeLocked refuses once it is up; the shared lock keeps
    // other producers' records from following the last one.
    if (!writeLocked(kind, 0, 0, nullptr, 0)) return false;
    m_closed = true;
    return true;
}

bool MqgsRing::isClosed() const {
    std::lock_guard lock(m_producerMutex);
    return m_closed;
}

bool MqgsRing::writeLocked(MqgsRingKind kind, uint32_t valueA, uint32_t valueB, const void* payload, uint32_t length) {
    if (m_closed) return false;
    const uint64_t size = roundUp16(length);
    const uint64_t need = size + kHeaderBytes;
    if (need > m_capacity / 2) throw std::length_error("a command-ring record larger than half the ring");
    for (;;) {
        const uint64_t position = m_cursor & m_mask;
        const uint64_t toEnd = m_capacity - position;
        // With capacity 64, position 48 and need 32, toEnd is 16: this waits for 48 bytes, writes
        // a padding record of size 0, and the second pass puts the record at offset 0.
        waitForRoom(toEnd < need ? toEnd + need : need);
        if (toEnd < need) {
            const MqgsRingRecord padding{static_cast<uint32_t>(MqgsRingKind::Padding),
                                         static_cast<uint32_t>(toEnd - kHeaderBytes), 0, 0};
            std::memcpy(m_storage.get() + position, &padding, sizeof padding);
            m_cursor += toEnd;
            continue;
        }
        uint8_t* at = m_storage.get() + position;
        // Bytes between length and the rounded size keep their old contents, and the header
        // carries only the rounded size.
        if (length != 0) std::memcpy(at + kHeaderBytes, payload, length);
        const MqgsRingRecord header{static_cast<uint32_t>(kind), static_cast<uint32_t>(size), valueA, valueB};
        std::memcpy(at, &header, sizeof header);
        m_cursor += need;
        break;
    }
    // Publishes the record together with any padding before it. Both this and the flag check are
    // sequentially consistent, so either the producer sees the consumer's flag or the consumer's
    // recheck sees the new offset.
    m_write.exchange(m_cursor);
    if (m_notifyAlways || m_consumerWaiting.load() != 0) m_write.notify_one();
    return true;
}

void MqgsRing::waitForRoom(uint64_t required) {
    bool waited = false;
    for (;;) {
        uint64_t read = m_read.load();
        // The left side is the free byte count: capacity 64, cursor 96 and read 64 give 32.
        if (read - m_cursor + m_capacity >= required) break;
        if (!waited) report(MqgsTimingEvent::RingFullBegin, 0);
        waited = true;
        m_producerWaiting.store(1);
        // Read again after raising the flag, since the consumer may have advanced before it could
        // see the flag.
        read = m_read.load();
        if (read - m_cursor + m_capacity < required) m_read.wait(read);
    }
    m_producerWaiting.store(0);
    if (waited) report(MqgsTimingEvent::RingFullEnd, 0);
}

const MqgsRingRecord& MqgsRing::next(uint64_t* idleNanoseconds) {
    const uint64_t read = m_consumerRead;
    if (m_write.load() == read) {
        const int64_t start = idleNanoseconds ? mqgsNowNanoseconds() : 0;
        for (int i = 0; i < kConsumerSpinChecks && m_write.load(std::memory_order_relaxed) == read; ++i) _mm_pause();
        m_consumerWaiting.store(1);
        while (m_write.load() == read) m_write.wait(read);
        m_consumerWaiting.store(0);
        if (idleNanoseconds) *idleNanoseconds += static_cast<uint64_t>(mqgsNowNanoseconds() - start);
    }
    // Padding records are returned too, so the caller must consume them like the others.
    return *reinterpret_cast<const MqgsRingRecord*>(m_storage.get() + (read & m_mask));
}

void MqgsRing::consume(const MqgsRingRecord& record) {
    // The size is read before the offset is published, as a producer may overwrite the record from
    // then on.
    m_consumerRead += record.size + kHeaderBytes;
    m_read.exchange(m_consumerRead);
    if (m_notifyAlways || m_producerWaiting.load() != 0) m_read.notify_all();
}
