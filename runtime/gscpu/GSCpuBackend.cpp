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

void GSCpuBackend::SetDisplaySource(const std::atomic<uint64_t>* privilegedSlots, uint64_t lastFrameCount) {
    std::lock_guard lock(m_queueMutex);
    m_displaySource = privilegedSlots;
    m_lastFrameCount = lastFrameCount;
}

const std::atomic<uint64_t>* GSCpuBackend::DisplaySource() {
    std::lock_guard lock(m_queueMutex);
    return m_displaySource;
}

uint64_t GSCpuBackend::LastFrameCount() {
    std::lock_guard lock(m_queueMutex);
    return m_lastFrameCount;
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

// Nothing is drawn into local memory here: primitives, CLUT loads, transfers and clears are dropped.
void GSCpuBackend::DrawPrimitive(const GsPrimitiveRecord&) {}

void GSCpuBackend::LoadClut(const GsTex0&, const GsTexClut&) {}

void GSCpuBackend::BeginTransfer(const GsTransferRegisters&) {}

void GSCpuBackend::WriteTransfer(const uint8_t*, uint32_t) {}

void GSCpuBackend::Flush() {}

void GSCpuBackend::TextureFlush() {}

void GSCpuBackend::Sync(uint8_t) {}

// The display circuits are not composed: the result is the empty frame.
GsDisplayFrame& GSCpuBackend::ReadDisplayFrame(GsDisplayFrame& result, const GsDisplayRequest&) {
    result.pixels.clear();
    result.width = result.height = 0;
    result.sourceWord0 = result.sourceWord1 = 0;
    result.sourceFlag = 0;
    return result;
}

bool GSCpuBackend::ClearFramebuffer(const GSContext&, uint32_t) {
    return false;
}

uint32_t GSCpuBackend::ReadTransfer(uint8_t*, uint32_t) {
    return 0;
}

uint32_t GSCpuBackend::ReadPixel(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    return 0;
}

void GSCpuBackend::WritePixel(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}

void GSCpuBackend::CopyLocalMemory(std::vector<uint8_t>& out) {
    Sync(0);
    if (m_memory == nullptr) {
        out.clear();
        return;
    }
    out.assign(m_memory, m_memory + m_size);
}

// No transfer is ever in progress.
GsTransferState GSCpuBackend::GetTransferState() {
    return GsTransferState{};
}
