#include "runtime/iop/IopEmulator.h"

#include <cstring>

namespace orun::iop::detail {

IopEmulator::IopEmulator(IopHost& host) : m_impl(std::make_unique<Impl>(host)) {}

IopEmulator::~IopEmulator() = default;

IopModuleLoadResult IopEmulator::loadModuleFile(std::string_view, const uint8_t*, int32_t) {
    return {true, -1, -1};
}

IopEmulator::Impl::Impl(IopHost& h) : host(h) {
    reset();
}

void IopEmulator::Impl::reset() {
    bus.reset();
    rpcServers.clear();
    modules.clear();
    nextModuleId = 1;
    clock = 0;
    eeCycleRemainder = 0;
}

void IopEmulator::Impl::runCycles(uint64_t cycles) {
    clock += cycles;
}

IopRpcResult IopEmulator::Impl::callRpc(const IopRpcCall&) {
    return {};
}

IopModuleLoadResult IopEmulator::Impl::loadModuleFromBuffer(uint32_t address, const uint8_t*, int32_t) {
    static constexpr uint8_t kElfMagic[4] = {0x7F, 'E', 'L', 'F'};
    const uint32_t offset = address & IopBus::kPhysicalMask;
    if (offset > IopBus::kRamSize - sizeof kElfMagic ||
        std::memcmp(bus.ram() + offset, kElfMagic, sizeof kElfMagic) != 0)
        return {false, -1, -1};
    const int32_t id = nextModuleId++;
    modules[id] = {id, 0, 0};
    return {true, id, 0};
}

bool IopEmulator::Impl::unloadModule(int32_t id, int32_t* result) {
    if (modules.erase(id) == 0) return false;
    if (result) *result = 0;
    return true;
}

}  // namespace orun::iop::detail
