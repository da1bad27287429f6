#include <stdexcept>

#include "runtime/gscpu/GSRasterBackend.h"

GSCpuBackend::~GSCpuBackend() {
    SetThreaded(false);
}

// No GS thread: every command runs at once on the caller's thread, so there is never queued
// work to wait for.
void GSCpuBackend::SetThreaded(bool threaded) {
    m_threaded = threaded;
}

void GSCpuBackend::AttachMemory(uint8_t* memory, uint32_t size) {
    if (memory != nullptr && size < kLocalMemorySize)
        throw std::invalid_argument("GS CPU backend requires at least 4 MiB of VRAM");
    Sync(4);
    m_memory = memory;
    m_size = memory != nullptr ? size : 0;
    Reset();
}

void GSCpuBackend::Reset() {
    ++m_resets;
}

void GSCpuBackend::WriteTransfer(const uint8_t*, uint32_t) {}

void GSCpuBackend::Flush() {}

void GSCpuBackend::TextureFlush() {}

void GSCpuBackend::Sync(uint8_t) {}

void GSCpuBackend::CopyLocalMemory(std::vector<uint8_t>& out) {
    Sync(0);
    if (m_memory == nullptr) {
        out.clear();
        return;
    }
    out.assign(m_memory, m_memory + m_size);
}
