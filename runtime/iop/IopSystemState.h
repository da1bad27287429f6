#pragma once
// The state behind orun::iop::IopSystem. Only the IOP system, its thread and tests reach into it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/Threading.h"
#include "runtime/iop/IopEmulator.h"
#include "runtime/iop/IopModuleTable.h"
#include "runtime/iop/IopService.h"
#include "runtime/iop/IopSystem.h"

namespace orun::iop {

// Raises an atomic maximum by compare-exchange.
inline void raiseToAtLeast(std::atomic<uint64_t>& cell, uint64_t value) {
    uint64_t seen = cell.load(std::memory_order_relaxed);
    while (seen < value && !cell.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

struct IopSystem::State {
    static constexpr uint64_t kIdleBelowEeCycles = 0x4000;  // the thread works on backlogs at least this big
    static constexpr uint64_t kChunkEeCycles = 0x8000;      // at most this much per hold of the system mutex
    static constexpr uint32_t kThreadStackBytes = 0x40'0000;
    static constexpr size_t kFallbackLogLines = 32;

    explicit State(IopHost& host);
    ~State();

    std::recursive_mutex systemMutex;        // guards the emulator, the module table, the SID map, the services
    std::atomic<int32_t> waitingCallers{0};  // callers inside lock() still waiting for the mutex
    std::atomic<bool> threaded{false};
    std::atomic<bool> threadRunning{false};
    std::atomic<bool> stopRequested{false};
    std::mutex threadControlMutex;             // serialises starting and stopping the thread; taken with no other lock
    std::atomic<uint64_t> grantedEeCycles{0};  // written only by the EE hand-off
    std::atomic<uint64_t> processedEeCycles{0};  // written only by the IOP thread
    std::atomic<uint64_t> maxLagEeCycles{0};
    std::atomic<uint64_t> busyNs{0};
    std::atomic<uint64_t> eeCalls{0};
    std::atomic<uint64_t> lockWaitTotalNs{0};
    std::atomic<uint64_t> lockWaitMaxNs{0};
    std::atomic<uint64_t> longWaits{0};
    bool statsEnabled = false;  // ORUN_IOP_THREAD_STATS
    Threading::Thread thread;
    IopHost& host;
    std::vector<std::unique_ptr<detail::IopService>> services;
    std::unordered_map<uint32_t, detail::IopService*> sidMap;
    std::vector<std::string> fallbackLog;
    std::unordered_set<std::string> fallbackSeen;
    std::string lastError;
    IopModuleTable moduleTable;
    detail::IopEmulator emulator;

    // A service is eligible when a module of one of its names is loaded, or when it names none.
    bool isEligible(const detail::IopService& service) const;

    // The OS thread entry: runs threadMain and returns 0.
    static int threadProc(State* state);
    void threadMain();
    void startThread();
    // Joins the thread when it runs; stopRequested stays set until the next start.
    void stopThread();
};

}  // namespace orun::iop
