#include "runtime/ee/GsFrontEnd.h"

GsFrontEnd::~GsFrontEnd() {
    setBackend(nullptr);
}

void GsFrontEnd::setLocalMemory(uint8_t* memory, uint32_t size) {
    std::lock_guard lock(m_stateLock);
    m_localMemory = memory;
    m_localMemorySize = memory != nullptr ? size : 0;
}

void GsFrontEnd::setPrivilegedRegisters(PrivilegedSlots* slots) {
    std::lock_guard lock(m_stateLock);
    m_privileged = slots;
}

void GsFrontEnd::setBackend(std::unique_ptr<GSRasterBackend> backend) {
    std::lock_guard lock(m_stateLock);
    if (m_backend) m_backend->Sync(4);
    m_backend = std::move(backend);
}

void GsFrontEnd::reset() {
    std::lock_guard lock(m_stateLock);
    ++m_resets;
    if (m_backend) m_backend->Reset();
}

void GsFrontEnd::processGifPacket(const uint8_t* data, uint32_t size) {
    if (data == nullptr || size == 0) return;
    std::lock_guard lock(m_stateLock);
    m_packets.fetch_add(1, std::memory_order_relaxed);
    m_bytes.fetch_add(size, std::memory_order_relaxed);
}
