#pragma once
// The IOP system the runtime drives: its RAM and allocator on the IOP bus, reset, and the lock that
// serialises the EE side against the IOP thread. The handle holds only a pointer to the state, so
// the runtime can own it by pointer and the state can grow without touching its users.
//
// Today the system is its bus, its lock, the services added to it and a module table without IOP
// code; the emulator, the core services and the IOP thread join behind the same calls.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "runtime/iop/IopBus.h"
#include "runtime/iop/IopHost.h"
#include "runtime/iop/IopRpc.h"

namespace orun::iop {


class IopSystem {
public:
    // Holds the system mutex while the IOP runs on its own thread; empty when it runs inline.
    class Lock {
    public:
        Lock() = default;
        explicit Lock(std::mutex& mutex) : m_hold(mutex) {}
        bool ownsLock() const { return m_hold.owns_lock(); }

    private:
        std::unique_lock<std::mutex> m_hold;
    };

    explicit IopSystem(IopHost& host);
    ~IopSystem();  // stops the IOP thread
    IopSystem(const IopSystem&) = delete;
    IopSystem& operator=(const IopSystem&) = delete;

    // Back to power-on: counters cleared and, under the lock, the IOP machine and its RAM reset.
    void reset();
    [[nodiscard]] Lock lock();

    void setThreaded(bool threaded);
    bool threaded() const;
    uint64_t resetCount() const;

    // EE cycles from the EE scheduler (8 EE cycles make one IOP cycle). Inline, they run the IOP at once under the
    // lock, carrying the remainder; threaded, they are added to the IOP thread's budget with one atomic add.
    void handOffEeCycles(uint64_t eeCycles);
    uint64_t iopCyclesRun() const;   // IOP cycles the inline hand-off has run
    uint64_t grantedBudget() const;  // EE cycles granted to the IOP thread and not yet consumed

    // The bus; hold lock() while touching it from the EE side.
    detail::IopBus& bus();

    // ---- SIF RPC ----
    // Adds a service for its sids (a later service for a sid takes its place); reset() resets it.
    void addService(std::unique_ptr<detail::IopService> service);
    // Under the lock: the first non-zero answer of a service whose module is not loaded, else 0.
    uint32_t routeCall(const IopRpcRouteQuery& query);
    // The service registered for sid, or null. Hold lock().
    detail::IopService* serviceFor(uint32_t sid);
    // A call served by an RPC server that IOP code registered; all zero while no IOP code runs. Hold
    // lock().
    IopRpcResult callIopServer(const IopRpcCall& call);
    bool hasRpcServer(uint32_t sid);
    // Under the lock: passes the notice to every service whose module is not loaded.
    void notifySifDma(const SifDmaNotice& notice);

    // ---- Modules ----
    // Until IOP code runs, a module is an entry of the loaded-module table: a rom0 module, or a host
    // file the guest path names that exists; the same module name keeps its id. An unparsable path or
    // a missing file gives {1, -1, -1}.
    IopModuleLoadResult loadModule(std::string_view guestPath, const uint8_t* arguments, uint32_t length);
    // The IRX image at an IOP address (an ELF header there); {0, -1} otherwise. Hold lock().
    IopModuleLoadResult loadModuleFromBuffer(uint32_t address, const uint8_t* arguments, uint32_t length);
    // True, with the module's result code, when the module was stopped and unloaded.
    bool stopModule(int32_t id, int32_t& result);
    // The loaded-module table in id order. Hold lock().
    std::vector<IopLoadedModule> loadedModules();

    struct State;

private:
    std::unique_ptr<State> m_state;
};

}  // namespace orun::iop
