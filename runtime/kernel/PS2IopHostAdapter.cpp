#include "runtime/kernel/PS2IopHostAdapter.h"

#include <atomic>

#include "runtime/ee/PS2Memory.h"
#include "runtime/iop/HostPaths.h"
#include "runtime/kernel/KernelRuntime.h"
#include "runtime/kernel/SifCalls.h"

std::filesystem::path PS2IopHostAdapter::hostDirectory(int kind) const {
    const HostPaths& paths = hostPaths();
    switch (static_cast<orun::iop::HostDirectoryKind>(kind)) {
        case orun::iop::HostDirectoryKind::DiscRoot:
            return paths.discRoot;
        case orun::iop::HostDirectoryKind::CdImage:
            return paths.cdImagePath;
        case orun::iop::HostDirectoryKind::HostRoot:
            return paths.hostRoot;
        case orun::iop::HostDirectoryKind::MemoryCard:
            return paths.memoryCardFolder;
    }
    return paths.elfFolder;
}

namespace {

struct EeScratchPool {
    uint32_t base;
    uint32_t slotBytes;
    uint32_t slots;
};
constexpr EeScratchPool kSmallScratch{0x01F0'0000, 64, 1024};
constexpr EeScratchPool kLargeScratch{0x01F1'0000, 128, 512};

std::atomic<uint32_t> smallScratchCursor{0};
std::atomic<uint32_t> largeScratchCursor{0};

}  // namespace

uint32_t PS2IopHostAdapter::allocEeScratch(int kind) {
    const EeScratchPool& pool = kind == 1 ? kSmallScratch : kLargeScratch;
    std::atomic<uint32_t>& cursor = kind == 1 ? smallScratchCursor : largeScratchCursor;
    return pool.base + (cursor.fetch_add(1) % pool.slots) * pool.slotBytes;
}

void PS2IopHostAdapter::resetEeScratchCursors() {
    smallScratchCursor = 0;
    largeScratchCursor = 0;
}

bool PS2IopHostAdapter::hasRecompiledFunction(uint32_t pc) const {
    return m_runtime.hasRecompiledFunction(pc);
}

PS2IopHostAdapter::EeCallerBinding::EeCallerBinding(PS2IopHostAdapter& adapter, R5900Context* ctx, uint8_t* rdram)
    : m_adapter(adapter),
      m_hold(adapter.m_bindingMutex),
      m_previousCaller(adapter.m_caller),
      m_previousRdram(adapter.m_callerRdram),
      m_previousSerial(adapter.m_callSerial) {
    if (++adapter.m_nextSerial == 0) ++adapter.m_nextSerial;  // serial 0 means no call
    adapter.m_caller = ctx;
    adapter.m_callerRdram = rdram;
    adapter.m_callSerial = adapter.m_nextSerial;
}

PS2IopHostAdapter::EeCallerBinding::~EeCallerBinding() {
    m_adapter.m_caller = m_previousCaller;
    m_adapter.m_callerRdram = m_previousRdram;
    m_adapter.m_callSerial = m_previousSerial;
}

bool PS2IopHostAdapter::postSifCommand(uint32_t id, const uint8_t* packet, uint32_t size) {
    constexpr uint32_t kMinPacket = 16, kMaxPacket = 112;
    if (!packet || size < kMinPacket || size > kMaxPacket) return false;
    if (!threaded) return ps2_stubs::dispatchSifCommand(m_runtime, id, packet, size);
    const std::lock_guard hold(m_sifQueueMutex);
    m_sifQueue.push_back({id, std::vector<uint8_t>(packet, packet + size)});
    return true;
}

void PS2IopHostAdapter::drainSifCommands() {
    std::vector<QueuedSifCommand> queued;
    {
        const std::lock_guard hold(m_sifQueueMutex);
        queued.swap(m_sifQueue);
    }
    for (const QueuedSifCommand& command : queued)
        ps2_stubs::dispatchSifCommand(m_runtime, command.id, command.packet.data(),
                                      static_cast<uint32_t>(command.packet.size()));
}
