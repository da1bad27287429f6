// The CPU backend object: construction, memory attachment, reset, and the two roads of every operation of the
// drawing interface.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "runtime/gscpu/GSCpuRasterWorkers.h"
#include "runtime/gscpu/GSCpuStats.h"
#include "runtime/gscpu/GSRasterBackend.h"

namespace {

// One counter serves every backend object of the process, so a generation number is not handed out
// twice even when several backends exist.
std::atomic<uint64_t> g_clutGenerations{0};

}  // namespace

// Adding 1 to the old value makes the first generation 1. Relaxed order is enough because callers
// need a distinct number and publish no other data through it.
uint64_t GSCpuBackend::NewClutGeneration() {
    return g_clutGenerations.fetch_add(1, std::memory_order_relaxed) + 1;
}

GSCpuBackend::GSCpuBackend() {
    BuildSwizzleTables();
    // One entry for each 6-bit psm value, so an index masked with 0x3F, as in ReadPixel, stays
    // inside the tables.
    for (uint32_t psm = 0; psm < 64; ++psm) {
        m_readTable[psm] = PixelReader(psm);
        m_writeTable[psm] = PixelWriter(psm);
    }
    std::lock_guard lock(m_stateMutex);
    FlushBatch(FlushReason::Other);
    WaitInFlight();
    ResetState();
}

GSCpuBackend::~GSCpuBackend() {
    SetThreaded(false);
    std::lock_guard lock(m_stateMutex);
    // WaitInFlight rethrows the failure of a band job, and an exception leaving a destructor would
    // end the process. The workers go last, since the batch waited for here runs on them.
    try {
        WaitInFlight();
    } catch (const std::exception&) {
        // A band job failed: the batch is abandoned with the backend.
    }
    m_workers.reset();
}

// Callers hold m_stateMutex and have waited for the batch in flight, which uses the page cache.
// The zeroed CLUT gets a new generation so that a palette built from the old contents does not
// pass as current in AppendToBatch.
void GSCpuBackend::ResetState() {
    std::fill(std::begin(m_clut), std::end(m_clut), uint16_t{0});
    m_cbp0 = m_cbp1 = 0;
    m_clutGeneration = NewClutGeneration();
    m_pageCache.Invalidate();
    m_transfer = GsTransferRegisters{};
    m_transferState = GsTransferState{};
    m_readBack.clear();
    m_readOffset = 0;
    m_leftoverCount = 0;
    ++m_resets;
}

RasterTarget GSCpuBackend::DrawTarget() {
    return {m_memory, m_readTable, m_writeTable, m_clut, m_clutGeneration};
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

// ---- The operations ----

void GSCpuBackend::AttachMemory(uint8_t* memory, uint32_t size) {
    // Waits before taking m_stateMutex: the Now functions lock the same mutex, so waiting with it
    // held could block the work being waited for.
    WaitIdle();
    // Checked before any member changes, so a throw leaves the attached memory in place. A null
    // pointer detaches, whatever the size.
    if (memory != nullptr && size < kLocalMemorySize)
        throw std::invalid_argument("GS CPU backend requires at least 4 MiB of VRAM");
    std::lock_guard lock(m_stateMutex);
    WaitInFlight();
    // The batch in flight was already drawing into the old memory and had to finish; the pending
    // one has not begun and is dropped undrawn.
    ClearPendingBatch();
    m_memory = memory;
    m_size = memory != nullptr ? size : 0;
    // A thread that loads true with acquire order also sees the m_memory and m_size stored above.
    m_hasMemory.store(memory != nullptr, std::memory_order_release);
    ResetState();
}

// Unlike AttachMemory, this draws the pending primitives before the state is cleared. The contents
// of local memory stay.
void GSCpuBackend::Reset() {
    WaitIdle();
    std::lock_guard lock(m_stateMutex);
    FlushBatch(FlushReason::Other);
    WaitInFlight();
    ResetState();
}

void GSCpuBackend::DrawPrimitive(const GsPrimitiveRecord& prim) {
    if (!m_threaded) return DrawPrimitiveNow(prim);
    if (prim.vertexCount == 0) return;
    EnqueuePrimitive(prim);
}

void GSCpuBackend::DrawPrimitiveNow(const GsPrimitiveRecord& prim) {
    std::lock_guard lock(m_stateMutex);
    DrawPrimitiveLocked(prim);
}

// Needs m_stateMutex held. With kRecordCopied as group the batch copies prim; with another value
// it keeps a pointer, so the record must outlive the batch that draws it.
void GSCpuBackend::DrawPrimitiveLocked(const GsPrimitiveRecord& prim, uint64_t group) {
    if (m_memory == nullptr || prim.vertexCount == 0) return;
    if (GsStatsEnabled()) {
        GsStats().add(kGsStatPrimitives + (prim.prim.type & 7u), 1);
        if (prim.prim.tme != 0) GsStats().add(kGsStatTextured, 1);
    }
    if (RasterThreadCount() < 2)
        DrawPrimitiveSerial(prim, nullptr);
    else
        AddToBatch(prim, group);
}

void GSCpuBackend::LoadClut(const GsTex0& tex0, const GsTexClut& texclut) {
    if (!m_threaded) return LoadClutNow(tex0, texclut);
    GsCommand command;
    command.kind = GsCommandKind::LoadClut;
    command.tex0 = tex0;
    command.texclut = texclut;
    EnqueueCommand(command);
}

void GSCpuBackend::BeginTransfer(const GsTransferRegisters& regs) {
    if (!m_threaded) return BeginTransferNow(regs);
    GsCommand command;
    command.kind = GsCommandKind::BeginTransfer;
    command.transfer = regs;
    EnqueueCommand(command);
}

void GSCpuBackend::WriteTransfer(const uint8_t* data, uint32_t size) {
    if (!m_threaded) return WriteTransferNow(data, size);
    if (data == nullptr || size == 0) return;
    GsCommand command;
    command.kind = GsCommandKind::TransferData;
    // The bytes are copied into the command, so the caller may reuse its buffer on return.
    command.bytes.assign(data, data + size);
    EnqueueCommand(command);
}

void GSCpuBackend::Flush() {
    if (!m_threaded) FlushNow();
}

void GSCpuBackend::FlushNow() {
    std::lock_guard lock(m_stateMutex);
    // FlushBatch may only launch the batch on the raster threads, so WaitInFlight must follow
    // before memory holds the result.
    FlushBatch(FlushReason::Idle);
    WaitInFlight();
}

void GSCpuBackend::TextureFlush() {
    if (!m_threaded) return TextureFlushNow();
    GsCommand command;
    command.kind = GsCommandKind::TextureFlush;
    EnqueueCommand(command);
}

void GSCpuBackend::TextureFlushNow() {
    std::lock_guard lock(m_stateMutex);
    FlushBatch(FlushReason::TextureFlush);
    WaitInFlight();
    // Invalidated last, because WaitInFlight settles m_pageCache from the finished batch and would
    // otherwise put a page back.
    m_pageCache.Invalidate();
}

void GSCpuBackend::Sync(uint8_t mode) {
    // With threading on, mode 2 returns without waiting; the other modes drain the queue and the
    // batches.
    if (m_threaded && mode == 2) return;
    WaitIdle();
    std::lock_guard lock(m_stateMutex);
    FlushBatch(FlushReason::Readback);
    WaitInFlight();
}

uint32_t GSCpuBackend::ReadTransfer(uint8_t* destination, uint32_t capacity) {
    WaitIdle();
    std::lock_guard lock(m_stateMutex);
    FlushBatch(FlushReason::Readback);
    WaitInFlight();
    if (destination == nullptr || capacity == 0 || m_readOffset >= m_readBack.size()) return 0;
    // Hands out the data piecewise: 10 bytes read with a capacity of 4 come as 4, 4 and 2, then 0.
    // The count never exceeds capacity, so it fits the 32-bit result.
    const uint64_t count = std::min<uint64_t>(capacity, m_readBack.size() - m_readOffset);
    std::memcpy(destination, m_readBack.data() + m_readOffset, count);
    m_readOffset += count;
    m_transferState.unreadBytes = m_readBack.size() - m_readOffset;
    return static_cast<uint32_t>(count);
}

uint32_t GSCpuBackend::ReadPixel(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y) {
    WaitIdle();
    std::lock_guard lock(m_stateMutex);
    FlushBatch(FlushReason::Readback);
    WaitInFlight();
    if (m_memory == nullptr) return 0;
    return m_readTable[psm & 0x3F](m_memory, bp, bw, x, y);
}

void GSCpuBackend::WritePixel(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t value) {
    if (!m_threaded) return WritePixelNow(psm, bp, bw, x, y, value);
    GsCommand command;
    command.kind = GsCommandKind::WritePixel;
    const uint32_t values[6] = {psm, bp, bw, x, y, value};
    std::copy(std::begin(values), std::end(values), command.values);
    EnqueueCommand(command);
}

void GSCpuBackend::WritePixelNow(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t value) {
    std::lock_guard lock(m_stateMutex);
    // Primitives issued earlier must neither overwrite this pixel nor sample its new value, so
    // they are finished before the store.
    FlushBatch(FlushReason::Readback);
    WaitInFlight();
    StorePixel(psm, bp, bw, x, y, value);
}

void GSCpuBackend::CopyLocalMemory(std::vector<uint8_t>& out) {
    WaitIdle();
    CopyLocalMemoryNow(out);
}

void GSCpuBackend::CopyLocalMemoryNow(std::vector<uint8_t>& out) {
    std::lock_guard lock(m_stateMutex);
    FlushBatch(FlushReason::Readback);
    WaitInFlight();
    if (m_memory == nullptr || m_size == 0) {
        out.clear();
        return;
    }
    out.assign(m_memory, m_memory + m_size);
}

GsTransferState GSCpuBackend::GetTransferState() {
    WaitIdle();
    std::lock_guard lock(m_stateMutex);
    GsTransferState state = m_transferState;
    // Computed afresh from the offset; the comparison keeps the unsigned subtraction from
    // wrapping.
    state.unreadBytes = m_readOffset < m_readBack.size() ? m_readBack.size() - m_readOffset : 0;
    return state;
}

uint64_t GSCpuBackend::CountLitPixels(const uint8_t* image, uint32_t columns, uint32_t rows) {
    uint64_t lit = 0;
    for (uint32_t y = 0; y < rows; ++y) {
        const uint8_t* row = image + size_t{y} * GsDisplayFrame::kRowBytes;
        for (uint32_t x = 0; x < columns; ++x) {
            const uint8_t* p = row + size_t{x} * 4;
            // The fourth byte is ignored: 0, 0, 0, 128 is not lit, while 0, 1, 0, 0 is.
            if ((p[0] | p[1] | p[2]) != 0) ++lit;
        }
    }
    return lit;
}
