#pragma once
// The EE side of the GS: it takes the GIF packets the DMA and VIF paths produce, keeps the GS
// register state and drives the drawing backend it owns. Owned by PS2Runtime.
//
// Today it holds its bindings (local memory, privileged registers, backend) and counts what it is
// handed; the GIF parser and the register state join behind the same calls.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "runtime/ee/PS2Memory.h"
#include "runtime/gscpu/GSRasterBackend.h"

class GsFrontEnd {
public:
    using PrivilegedSlots = std::array<std::atomic<uint64_t>, PS2Memory::kGsSlots>;

    GsFrontEnd() = default;
    ~GsFrontEnd();
    GsFrontEnd(const GsFrontEnd&) = delete;
    GsFrontEnd& operator=(const GsFrontEnd&) = delete;

    void setLocalMemory(uint8_t* memory, uint32_t size);
    void setPrivilegedRegisters(PrivilegedSlots* slots);
    uint8_t* localMemory() const { return m_localMemory; }
    PrivilegedSlots* privilegedRegisters() const { return m_privileged; }

    GSRasterBackend* backend() const { return m_backend.get(); }
    // Takes the backend; the previous one is synchronised and destroyed.
    void setBackend(std::unique_ptr<GSRasterBackend> backend);

    // Power-on register state; the backend is reset with it.
    void reset();

    // One GIF packet of size bytes (whole quadwords).
    void processGifPacket(const uint8_t* data, uint32_t size);

    uint64_t gifPacketCount() const { return m_packets.load(std::memory_order_relaxed); }
    uint64_t gifByteCount() const { return m_bytes.load(std::memory_order_relaxed); }
    uint64_t resetCount() const { return m_resets; }

private:
    std::recursive_mutex m_stateLock;
    uint8_t* m_localMemory = nullptr;
    uint32_t m_localMemorySize = 0;
    PrivilegedSlots* m_privileged = nullptr;
    std::unique_ptr<GSRasterBackend> m_backend;
    std::atomic<uint64_t> m_packets{0};
    std::atomic<uint64_t> m_bytes{0};
    uint64_t m_resets = 0;
};
