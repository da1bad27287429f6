#pragma once
// The one object through which the EE runtime drives the I/O processor: it resets the IOP, loads and
// stops IOP modules, routes SIF RPC calls and SIF DMA notices to the core services, answers whether an
// RPC server id is served, hands the cabinet inputs to the JVS node, and offers the lock every caller
// outside the IOP thread takes before touching IOP state.
//
// Two modes, chosen once by the runtime: threaded (ORUN_IOP_THREAD), where the "orun IOP+SPU2" thread
// turns the EE cycles the scheduler grants into IOP cycles and lock() takes the recursive system mutex;
// or inline, where the EE game thread runs the IOP itself and lock() holds nothing.
//
// The handle holds one pointer to its state, so the runtime can own it by pointer and the state can grow
// without touching its users.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/iop/IopBus.h"
#include "runtime/iop/IopEmulator.h"
#include "runtime/iop/IopHost.h"
#include "runtime/iop/IopRpc.h"
#include "runtime/iop/IopService.h"

namespace orun::iop {

// One player's cabinet input as the per-vblank cabinet step builds it.
struct JvsPlayerInput {
    uint16_t switches = 0;
    uint16_t gunX = 0;
    uint16_t gunY = 0;
};

// True on the "orun IOP+SPU2" thread.
bool isIopThread();

class IopSystem {
public:
    // Holds the system mutex until it goes; empty (holding nothing) in the inline mode.
    class Lock {
    public:
        Lock() = default;
        explicit Lock(std::recursive_mutex* locked) : m_mutex(locked) {}
        Lock(Lock&& other) noexcept : m_mutex(std::exchange(other.m_mutex, nullptr)) {}
        Lock& operator=(Lock&& other) noexcept;
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        ~Lock() {
            if (m_mutex) m_mutex->unlock();
        }
        bool ownsLock() const { return m_mutex != nullptr; }

    private:
        std::recursive_mutex* m_mutex = nullptr;
    };

    struct State;

    explicit IopSystem(IopHost& host);
    ~IopSystem();  // stops the IOP thread
    IopSystem(const IopSystem&) = delete;
    IopSystem& operator=(const IopSystem&) = delete;

    // Stops the IOP thread, clears the budget and, under the lock, the module table, the services and the
    // emulator. The thread starts again with the next hand-off.
    void reset();
    [[nodiscard]] Lock lock();

    // Set once by the runtime at start-up, never cleared.
    void setThreaded(bool threaded);
    bool threaded() const;

    // EE cycles the EE scheduler hands over (8 EE cycles make one IOP cycle; the remainder is kept in the
    // emulator). Threaded, they are granted to the IOP thread, which is started when it is not running;
    // inline, the IOP runs them at once on the calling thread.
    void handOffEeCycles(uint64_t eeCycles);

    // ---- Modules ----
    // A "rom0:" path goes to the module table; any other path (and "rom0:DAEMON") is tried as an IRX
    // file first. An empty or unrecognised path gives {true, -1, -1}.
    IopModuleLoadResult loadModule(std::string_view guestPath, const uint8_t* arguments, int32_t length);
    // True when the module was stopped; writes its result when result is given.
    bool stopModule(int32_t id, int32_t* result);

    // ---- SIF ----
    // The first non-zero answer of an eligible core service, else 0.
    int32_t routeCall(const IopRpcRouteQuery& query);
    bool hasRpcServer(uint32_t sid);
    // Hands an EE-to-IOP SIF DMA transfer to every eligible core service.
    void notifySifDma(const SifDmaNotice& notice);
    // The core service registered for a sid, or null. Hold lock().
    detail::IopService* serviceFor(uint32_t sid);

    // ---- Cabinet ----
    // Stores the players' JVS input words and adds the coin pulses; takes no lock.
    void setJvsInputs(const JvsPlayerInput (&players)[2], int32_t coinPulses);

    // ---- Internal steps, run with the system mutex held (or inline) ----
    // Maps the sids of every eligible service; a sid two services claim empties the map and records
    // "duplicate IOP SID 0x... in core services" as the last error.
    void registerServiceSids();
    // Gives the module table the services' module names.
    void rebuildModuleIndex();
    // Logs, once per path and for at most 32 paths, that a module was answered by its HLE provider
    // (fallbackUsed) or could not be loaded at all.
    void noteModuleFallback(const std::string& path, bool fallbackUsed);

    // The emulator and its bus; hold lock() while touching them from outside the IOP thread.
    detail::IopEmulator::Impl& emulator();
    detail::IopBus& bus() { return emulator().bus; }

    State& state() { return *m_state; }

private:
    std::unique_ptr<State> m_state;
};

}  // namespace orun::iop
