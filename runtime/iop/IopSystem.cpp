#include "runtime/iop/IopSystem.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "runtime/iop/GuestPaths.h"

namespace orun::iop {


struct IopSystem::State {
    explicit State(IopHost& h) : host(h) {}
    IopHost& host;
    std::mutex mutex;
    std::atomic<bool> threaded{false};
    std::atomic<uint64_t> resets{0};
    std::atomic<uint64_t> grantedBudget{0};  // EE cycles, consumed by the IOP thread
    uint64_t carriedEeCycles = 0;            // 0 to 7: not yet a whole IOP cycle (inline only)
    std::atomic<uint64_t> iopCyclesRun{0};

    // Advances the IOP machine; the emulator joins here.
    void runCycles(uint64_t iopCycles) { iopCyclesRun.fetch_add(iopCycles, std::memory_order_relaxed); }
    detail::IopBus bus;
    std::vector<std::unique_ptr<detail::IopService>> services;
    std::unordered_map<uint32_t, detail::IopService*> sidMap;
    std::map<int32_t, IopLoadedModule> modules;
    std::unordered_map<std::string, int32_t> moduleIds;  // by module name or buffer address
    int32_t nextModuleId = 1;

    int32_t moduleIdFor(const std::string& key) {
        const auto [it, added] = moduleIds.emplace(key, nextModuleId);
        if (added) ++nextModuleId;
        modules[it->second] = {it->second, 0, 0};
        return it->second;
    }
};

IopSystem::IopSystem(IopHost& host) : m_state(std::make_unique<State>(host)) {}

IopSystem::~IopSystem() = default;

void IopSystem::reset() {
    ++m_state->resets;
    const Lock hold = lock();
    m_state->bus.reset();
    m_state->modules.clear();
    m_state->moduleIds.clear();
    for (const auto& service : m_state->services) service->reset();
}

IopSystem::Lock IopSystem::lock() {
    if (!m_state->threaded.load(std::memory_order_acquire)) return Lock{};
    return Lock{m_state->mutex};
}

void IopSystem::setThreaded(bool threaded) {
    m_state->threaded.store(threaded, std::memory_order_release);
}

bool IopSystem::threaded() const {
    return m_state->threaded.load(std::memory_order_acquire);
}

uint64_t IopSystem::resetCount() const {
    return m_state->resets.load(std::memory_order_relaxed);
}

void IopSystem::handOffEeCycles(uint64_t eeCycles) {
    constexpr unsigned kEeCyclesPerIopCycleShift = 3;
    if (threaded()) {
        m_state->grantedBudget.fetch_add(eeCycles, std::memory_order_acq_rel);
        return;
    }
    const Lock hold = lock();
    const uint64_t total = m_state->carriedEeCycles + eeCycles;
    if (const uint64_t iopCycles = total >> kEeCyclesPerIopCycleShift; iopCycles != 0) m_state->runCycles(iopCycles);
    m_state->carriedEeCycles = total & ((1u << kEeCyclesPerIopCycleShift) - 1);
}

uint64_t IopSystem::iopCyclesRun() const {
    return m_state->iopCyclesRun.load(std::memory_order_relaxed);
}

uint64_t IopSystem::grantedBudget() const {
    return m_state->grantedBudget.load(std::memory_order_acquire);
}

detail::IopBus& IopSystem::bus() {
    return m_state->bus;
}

void IopSystem::addService(std::unique_ptr<detail::IopService> service) {
    const Lock hold = lock();
    for (const uint32_t sid : service->sids()) m_state->sidMap[sid] = service.get();
    m_state->services.push_back(std::move(service));
}

uint32_t IopSystem::routeCall(const IopRpcRouteQuery& query) {
    const Lock hold = lock();
    for (const auto& service : m_state->services) {
        if (service->moduleLoaded()) continue;
        if (const uint32_t answer = service->routeCall(query)) return answer;
    }
    return 0;
}

detail::IopService* IopSystem::serviceFor(uint32_t sid) {
    const auto it = m_state->sidMap.find(sid);
    return it == m_state->sidMap.end() ? nullptr : it->second;
}

IopRpcResult IopSystem::callIopServer(const IopRpcCall&) {
    return {};
}

bool IopSystem::hasRpcServer(uint32_t sid) {
    const Lock hold = lock();
    return serviceFor(sid) != nullptr;
}

void IopSystem::notifySifDma(const SifDmaNotice& notice) {
    const Lock hold = lock();
    for (const auto& service : m_state->services)
        if (!service->moduleLoaded()) service->notifySifDma(notice);
}

IopModuleLoadResult IopSystem::loadModule(std::string_view guestPath, const uint8_t*, uint32_t) {
    const GuestPath parsed = parseGuestPath(guestPath);
    const std::string name = moduleNameFromPath(parsed);
    if (parsed.kind == GuestDeviceKind::None || name.empty()) return {1, -1, -1};
    if (parsed.kind != GuestDeviceKind::Rom0) {
        const HostPathRoots roots{m_state->host.hostDirectory(static_cast<int>(HostDirectoryKind::HostRoot)),
                                  m_state->host.hostDirectory(static_cast<int>(HostDirectoryKind::DiscRoot)),
                                  m_state->host.hostDirectory(static_cast<int>(HostDirectoryKind::MemoryCard))};
        std::filesystem::path file;
        std::error_code ec;
        if (!resolveHostPath(guestPath, roots, file) || !std::filesystem::is_regular_file(file, ec)) return {1, -1, -1};
    }
    const Lock hold = lock();
    return {1, m_state->moduleIdFor(name), 0};
}

IopModuleLoadResult IopSystem::loadModuleFromBuffer(uint32_t address, const uint8_t*, uint32_t) {
    static constexpr uint8_t kElfMagic[4] = {0x7F, 'E', 'L', 'F'};
    const uint32_t offset = address & 0x1FFF'FFFF;
    if (offset > detail::IopBus::kRamSize - sizeof kElfMagic ||
        std::memcmp(m_state->bus.ram() + offset, kElfMagic, sizeof kElfMagic) != 0)
        return {0, -1, -1};
    return {1, m_state->moduleIdFor("iopbuf@" + std::to_string(offset)), 0};
}

bool IopSystem::stopModule(int32_t id, int32_t& result) {
    const Lock hold = lock();
    if (m_state->modules.erase(id) == 0) return false;
    std::erase_if(m_state->moduleIds, [id](const auto& entry) { return entry.second == id; });
    result = 0;
    return true;
}

std::vector<IopLoadedModule> IopSystem::loadedModules() {
    std::vector<IopLoadedModule> out;
    for (const auto& [id, module] : m_state->modules) out.push_back(module);
    return out;
}

}  // namespace orun::iop
