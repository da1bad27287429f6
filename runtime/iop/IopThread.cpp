// The "orun IOP+SPU2" thread: it turns the EE cycles the EE scheduler grants into IOP cycles, in chunks
// under the system mutex, and idles while the backlog is small.

#include <fmt/format.h>
#include <xmmintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "common/ErrorLine.h"
#include "runtime/iop/IopSystemState.h"

namespace orun::iop {

namespace {

// Each OS thread has its own copy, and threadMain sets it as its first step, so isIopThread
// answers for the calling thread without a lock.
thread_local bool t_onIopThread = false;

constexpr const char* kThreadName = "orun IOP+SPU2";
constexpr uint32_t kMxcsrFlushToZeroAndDenormalsAreZero = 0x8040;
constexpr uint64_t kIdleWaitNs = 100'000;        // 100 us
constexpr uint64_t kIdleFallbackNs = 1'000'000;  // when the precise wait fails
constexpr uint64_t kStatsPeriodNs = 5'000'000'000;
// Eight times the IOP figure below (36,864 x 8 = 294,912), which is why processed / 8 in
// threadMain gives IOP cycles.
constexpr double kEeCyclesPerMs = 294'912.0;
constexpr double kIopCyclesPerMs = 36'864.0;

uint64_t nowNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void idleBriefly() {
    // If the short wait fails, the 1 ms wait keeps the idle loop from spinning at full load.
    if (!Threading::SleepOnMonotonicClock(kIdleWaitNs)) Threading::SleepOnMonotonicClock(kIdleFallbackNs);
}

}  // namespace

bool isIopThread() {
    return t_onIopThread;
}

int IopSystem::State::threadProc(State* state) {
    state->threadMain();
    return 0;
}

void IopSystem::State::startThread() {
    // Makes the running check and the start one step, so two callers cannot both start the thread.
    const std::lock_guard control(threadControlMutex);
    if (threadRunning.load(std::memory_order_acquire)) return;
    // Cleared before Start: the flag stays set after a stop, and a new thread that still saw it
    // would leave its loop at once.
    stopRequested.store(false, std::memory_order_release);
    thread.SetStackSize(kThreadStackBytes);
    if (thread.Start([this] { threadProc(this); })) threadRunning.store(true, std::memory_order_release);
}

// Sets the flag, joins, and only then marks the thread as not running. The caller must not hold
// systemMutex: the thread may be waiting for it before its next look at stopRequested, and Join
// would never return.
void IopSystem::State::stopThread() {
    const std::lock_guard control(threadControlMutex);
    if (!threadRunning.load(std::memory_order_acquire)) return;
    stopRequested.store(true, std::memory_order_release);
    thread.Join();
    threadRunning.store(false, std::memory_order_release);
}

void IopSystem::State::threadMain() {
    t_onIopThread = true;
    // MXCSR belongs to each thread, so the mode has to be set here; the OR keeps the other control
    // bits as they were.
    _mm_setcsr(_mm_getcsr() | kMxcsrFlushToZeroAndDenormalsAreZero);
    Threading::NameCurrentThread(kThreadName);

    detail::IopEmulator::Impl& iop = emulator.impl();
    // A restarted thread carries on from the stored total. This thread is its one writer, so the
    // local copy stays exact.
    uint64_t processed = processedEeCycles.load(std::memory_order_acquire);
    uint64_t busySinceReport = 0;
    uint64_t lastReport = nowNs();

    while (!stopRequested.load(std::memory_order_acquire)) {
        const uint64_t target = grantedEeCycles.load(std::memory_order_acquire);
        // 0x4000 is 16,384 EE cycles, about 0.06 ms. A smaller backlog waits for more grants
        // instead of taking the mutex for little work.
        if (target - processed < kIdleBelowEeCycles) {
            idleBriefly();
            continue;
        }
        raiseToAtLeast(maxLagEeCycles, target - processed);

        while (processed < target && !stopRequested.load(std::memory_order_acquire)) {
            // A backlog of 0x14000 runs as 0x8000, 0x8000 and 0x4000, with the mutex released
            // between the pieces.
            const uint64_t chunk = std::min(target - processed, kChunkEeCycles);
            {
                const std::lock_guard hold(systemMutex);
                // Read after the mutex is taken, so the busy time leaves out the wait for it.
                const uint64_t start = nowNs();
                iop.runEeCycles(chunk);
                const uint64_t spent = nowNs() - start;
                busyNs.fetch_add(spent, std::memory_order_relaxed);
                busySinceReport += spent;
            }
            processed += chunk;
            // Published after the chunk has run, so a reader that acquires this value also sees
            // the chunk's effects.
            processedEeCycles.store(processed, std::memory_order_release);
            // Hands the mutex to EE callers waiting in lock() between chunks.
            while (waitingCallers.load(std::memory_order_acquire) > 0 && !stopRequested.load(std::memory_order_acquire))
                std::this_thread::yield();
        }

        const uint64_t now = nowNs();
        if (statsEnabled && now - lastReport >= kStatsPeriodNs) {
            uint64_t iopCycles;
            {
                // The clock belongs to the emulator, which systemMutex guards; formatting and
                // printing happen after the release.
                const std::lock_guard hold(systemMutex);
                iopCycles = iop.clock;
            }
            // Positive when the IOP clock is ahead of the EE cycles worked off. With 294,912
            // processed and an IOP clock of 73,728, the lead is 36,864 cycles, or 1 ms.
            const double lead = (static_cast<double>(iopCycles) - static_cast<double>(processed / 8)) / kIopCyclesPerMs;
            printErrorLine(
                "[iop-thread] busy {:.1f}% of wall, lag now {:.2f} ms (max {:.2f} ms), IOP lead {:.2f} ms, EE calls "
                "{}, EE lock wait total {:.2f} ms max {:.3f} ms, waits >1 ms: {}",
                static_cast<double>(busySinceReport) * 100.0 / static_cast<double>(now - lastReport),
                static_cast<double>(grantedEeCycles.load(std::memory_order_acquire) - processed) / kEeCyclesPerMs,
                static_cast<double>(maxLagEeCycles.load(std::memory_order_relaxed)) / kEeCyclesPerMs, lead,
                eeCalls.load(std::memory_order_relaxed),
                static_cast<double>(lockWaitTotalNs.load(std::memory_order_relaxed)) / 1e6,
                static_cast<double>(lockWaitMaxNs.load(std::memory_order_relaxed)) / 1e6,
                longWaits.load(std::memory_order_relaxed));
            // The busy share starts afresh for each report; the maxima and totals printed beside
            // it are not reset here.
            busySinceReport = 0;
            lastReport = now;
        }
    }
}

}  // namespace orun::iop
