/*
 * Drives the IOP emulator and the core services behind one lock, which is real only in threaded
 * mode. EE cycles either go into a budget for the IOP thread or run at once on the caller. Loading
 * and stopping modules changes the load counts, these decide which services are eligible, and the
 * sid map is rebuilt from the eligible ones. Each step that changes the counts must therefore be
 * followed by registerServiceSids, or RPC lookups would see stale services.
 */
#include "runtime/iop/IopSystem.h"
#include "common/EnvOptions.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "runtime/iop/CoreServices.h"
#include "runtime/iop/GuestPaths.h"
#include "runtime/iop/IopSystemState.h"

namespace orun::iop {

namespace {

// One millisecond; with statistics on, lock waits longer than this are counted as long.
constexpr uint64_t kLongWaitNs = 1'000'000;
constexpr std::string_view kDaemonPath = "rom0:DAEMON";  // loaded as a file like other paths

// ORUN_IOP_THREAD_STATS: set, not empty, and not beginning with 0, F, N, f or n.
bool statsRequested() {
    const char* value = processEnvironment("ORUN_IOP_THREAD_STATS");
    if (value == nullptr || *value == '\0') return false;
    return std::string_view("0FNfn").find(*value) == std::string_view::npos;
}

}  // namespace

// The order of the services is their priority: routeCall asks them in this order and takes the
// first non-zero answer.
IopSystem::State::State(IopHost& h) : host(h), emulator(h) {
    statsEnabled = statsRequested();
    services.push_back(std::make_unique<detail::McservService>(h));
    services.push_back(std::make_unique<detail::DbcmanService>(h));
    services.push_back(std::make_unique<detail::LibSdService>(h));
}

IopSystem::State::~State() {
    // The thread must end here, because the members it works on are destroyed as soon as this body
    // returns.
    stopThread();
}

// A service that names no modules is always eligible. Otherwise one of its modules with a non-zero
// load count is enough.
bool IopSystem::State::isEligible(const detail::IopService& service) const {
    const std::vector<std::string_view> names = service.moduleNames();
    if (names.empty()) return true;
    for (const std::string_view name : names)
        if (const auto it = moduleTable.loadCounts.find(std::string(name));
            it != moduleTable.loadCounts.end() && it->second != 0)
            return true;
    return false;
}

IopSystem::Lock& IopSystem::Lock::operator=(Lock&& other) noexcept {
    // Without this test a self-move would unlock the mutex yet keep its pointer, and the
    // destructor would unlock it a second time.
    if (this != &other) {
        if (m_mutex) m_mutex->unlock();
        m_mutex = std::exchange(other.m_mutex, nullptr);
    }
    return *this;
}

IopSystem::IopSystem(IopHost& host) : m_state(std::make_unique<State>(host)) {
    rebuildModuleIndex();
    registerServiceSids();
}

IopSystem::~IopSystem() = default;

IopSystem::Lock IopSystem::lock() {
    State& s = *m_state;
    if (!s.threaded.load(std::memory_order_acquire)) return Lock{};
    s.eeCalls.fetch_add(1, std::memory_order_relaxed);
    // Raised before blocking and lowered once the mutex is owned, so it counts callers still
    // waiting and not the holder.
    s.waitingCallers.fetch_add(1, std::memory_order_acq_rel);
    if (s.statsEnabled) {
        const auto start = std::chrono::steady_clock::now();
        s.systemMutex.lock();
        const auto waited = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
        s.lockWaitTotalNs.fetch_add(waited, std::memory_order_relaxed);
        raiseToAtLeast(s.lockWaitMaxNs, waited);
        if (waited > kLongWaitNs) s.longWaits.fetch_add(1, std::memory_order_relaxed);
    } else {
        s.systemMutex.lock();
    }
    s.waitingCallers.fetch_sub(1, std::memory_order_acq_rel);
    // The mutex is already locked here; the returned object takes over the duty to unlock it.
    return Lock{&s.systemMutex};
}

void IopSystem::setThreaded(bool threaded) {
    m_state->threaded.store(threaded, std::memory_order_release);
}

bool IopSystem::threaded() const {
    return m_state->threaded.load(std::memory_order_acquire);
}

void IopSystem::reset() {
    State& s = *m_state;
    // The thread is stopped before the counters are cleared, so it cannot go on using up the
    // budget while both return to zero.
    s.stopThread();
    s.grantedEeCycles.store(0, std::memory_order_release);
    s.processedEeCycles.store(0, std::memory_order_release);
    const Lock hold = lock();
    s.moduleTable.clear();
    s.fallbackLog.clear();
    s.fallbackSeen.clear();
    for (const auto& service : s.services)
        if (service) service->reset();
    s.emulator.impl().reset();
    rebuildModuleIndex();
    // The load counts are gone by now, so services tied to a module drop out of the sid map until
    // it is loaded again.
    registerServiceSids();
}

void IopSystem::handOffEeCycles(uint64_t eeCycles) {
    State& s = *m_state;
    if (s.threaded.load(std::memory_order_acquire)) {
        // Cycles are granted before the thread is started, so a new thread finds them waiting.
        s.grantedEeCycles.fetch_add(eeCycles, std::memory_order_acq_rel);
        if (!s.threadRunning.load(std::memory_order_acquire)) s.startThread();
        return;
    }
    const Lock hold = lock();
    s.emulator.impl().runEeCycles(eeCycles);
}

IopModuleLoadResult IopSystem::loadModule(std::string_view guestPath, const uint8_t* arguments, int32_t length) {
    State& s = *m_state;
    const Lock hold = lock();
    const GuestPath parsed = parseGuestPath(guestPath);
    if (guestPath.empty() || parsed.kind == GuestDeviceKind::None) return {true, -1, -1};
    const bool rom0 = parsed.kind == GuestDeviceKind::Rom0;

    if (!rom0 || guestPath == kDaemonPath) {
        const IopModuleLoadResult loaded = s.emulator.loadModuleFile(guestPath, arguments, length);
        if (loaded.moduleId > 0) {
            // A module without a usable name gets no record, yet stopModule can still unload it,
            // since ids without a record go to the emulator.
            if (const std::string name = moduleNameFromPath(parsed); !name.empty()) {
                s.moduleTable.records[loaded.moduleId] = {name, 1, true};
                ++s.moduleTable.loadCounts[name];
            }
            registerServiceSids();
            return loaded;
        }
    }

    // Reached by ordinary "rom0:" paths and by files the emulator could not load.
    const IopModuleLoadResult provided = s.moduleTable.loadFromProviders(guestPath);
    if (provided.moduleId < 1) {
        noteModuleFallback(std::string(guestPath), false);
    } else {
        registerServiceSids();
        // For a "rom0:" path the providers are the normal route, so only other paths are logged as
        // a fallback.
        if (!rom0) noteModuleFallback(std::string(guestPath), true);
    }
    return provided;
}

bool IopSystem::stopModule(int32_t id, int32_t* result) {
    State& s = *m_state;
    const Lock hold = lock();
    IopModuleTable& table = s.moduleTable;
    const auto record = table.records.find(id);
    // Modules loaded from a file, and ids the table does not know, belong to the emulator. If it
    // refuses the unload, the table stays as it was.
    if (record == table.records.end() || record->second.physical) {
        if (!s.emulator.impl().unloadModule(id, result)) return false;
        if (record != table.records.end()) {
            table.dropLoadCount(record->second.name);
            table.records.erase(record);
        }
        registerServiceSids();
        return true;
    }
    const std::string name = record->second.name;
    table.dropLoadCount(name);
    // A provider module loaded twice needs two stops: the first lowers the count from 2 to 1, the
    // second removes the record and its name's id. The load count drops each time.
    if (record->second.referenceCount < 2) {
        table.hleIds.erase(name);
        table.records.erase(record);
    } else {
        --record->second.referenceCount;
    }
    if (result) *result = 0;
    registerServiceSids();
    return true;
}

int32_t IopSystem::routeCall(const IopRpcRouteQuery& query) {
    State& s = *m_state;
    const Lock hold = lock();
    for (const auto& service : s.services) {
        if (!service || !s.isEligible(*service)) continue;
        if (const int32_t answer = service->routeCall(query)) return answer;
    }
    return 0;
}

bool IopSystem::hasRpcServer(uint32_t sid) {
    State& s = *m_state;
    const Lock hold = lock();
    if (s.sidMap.contains(sid)) return true;
    const auto& servers = s.emulator.impl().sif.rpcServers;
    const auto it = servers.find(sid);
    // The emulator's own servers count too, but an entry whose function is 0 does not.
    return it != servers.end() && it->second.function != 0;
}

void IopSystem::notifySifDma(const SifDmaNotice& notice) {
    State& s = *m_state;
    const Lock hold = lock();
    for (const auto& service : s.services)
        if (service && s.isEligible(*service)) service->onSifDma(notice);
}

detail::IopService* IopSystem::serviceFor(uint32_t sid) {
    const auto it = m_state->sidMap.find(sid);
    return it == m_state->sidMap.end() ? nullptr : it->second;
}

void IopSystem::setJvsInputs(const JvsPlayerInput (&players)[2], int32_t coinPulses) {
    detail::JvsNodeState& jvs = bus().jvs;
    for (int player = 0; player < 2; ++player) {
        const JvsPlayerInput& in = players[player];
        // Switches take bits 32 to 47, gunX 16 to 31 and gunY 0 to 15: 1, 0x200 and 0x300 pack to
        // 0x102000300. A single atomic store keeps a reader from mixing values of two updates.
        const uint64_t word = (uint64_t{in.switches} << 32) | (uint64_t{in.gunX} << 16) | in.gunY;
        jvs.inputWords[player].store(word, std::memory_order_release);
    }
    // Pulses are added so that successive calls accumulate, while the input words keep only the
    // latest state.
    if (coinPulses != 0) jvs.coinPulses.fetch_add(static_cast<uint32_t>(coinPulses), std::memory_order_acq_rel);
}

void IopSystem::registerServiceSids() {
    State& s = *m_state;
    s.sidMap.clear();
    s.lastError.clear();
    for (const auto& service : s.services) {
        if (!service || !s.isEligible(*service)) continue;
        for (const uint32_t sid : service->sids()) {
            // emplace leaves an existing entry alone and reports false, so a sid listed twice by
            // one service also counts as a duplicate.
            if (!s.sidMap.emplace(sid, service.get()).second) {
                s.lastError = fmt::format("duplicate IOP SID 0x{:x} in core services", sid);
                s.sidMap.clear();
                return;
            }
        }
    }
}

void IopSystem::rebuildModuleIndex() {
    State& s = *m_state;
    std::vector<std::string> names;
    // Names come from every service, eligible or not, because eligibility itself depends on these
    // modules being loaded.
    for (const auto& service : s.services)
        if (service)
            for (const std::string_view name : service->moduleNames()) names.emplace_back(name);
    s.moduleTable.setCoreModuleNames(names);
}

void IopSystem::noteModuleFallback(const std::string& path, bool fallbackUsed) {
    State& s = *m_state;
    // The size is tested first, so a full log stops the set of seen paths growing too. Both
    // outcomes share that set: a path logged as failed is not logged again as a fallback until
    // reset clears it.
    if (s.fallbackLog.size() >= State::kFallbackLogLines || !s.fallbackSeen.insert(path).second) return;
    std::string line = fallbackUsed ? "[IOP:HLE] fallback module='" + path +
                                          "' physical IRX unavailable; using registered HLE provider"
                                    : "[IOP:load-failed] module='" + path +
                                          "' no HLE provider accepted the module; physical IRX was not loaded";
    s.host.log(static_cast<int32_t>(fallbackUsed ? IopLogLevel::Info : IopLogLevel::Warning), line);
    s.fallbackLog.push_back(std::move(line));
}

detail::IopEmulator::Impl& IopSystem::emulator() {
    return m_state->emulator.impl();
}

}  // namespace orun::iop
