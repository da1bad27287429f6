#pragma once
// The raster threads of the CPU backend: N - 1 worker threads and the thread that publishes a job, which takes
// part as worker 0. A published job runs on every worker that finds it while it is published. The publisher runs
// it too, then withdraws it and waits only for the workers already running it: a worker that comes late finds
// nothing published. Jobs therefore take their work from shared counters, so that the threads running them share
// it out.
//
// Waking a sleeping thread costs the waker a system call and the sleeper a scheduler round trip, each tens of
// microseconds on a virtual machine, as long as a small batch takes to draw. So a worker that has finished a job
// polls for the next one for a bounded time before it sleeps, and a publisher wakes only the workers that sleep.
// An idle backend burns processor time only for that bounded time after its last job.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <immintrin.h>

#include "common/Threading.h"
#include "runtime/gscpu/GSRasterBackend.h"

// Spins until done() holds (true) or the time is over (done()'s last answer); reads the clock every 128 spins.
// A thread that polls instead of sleeping catches the event within a microsecond, where waking it would cost
// tens of microseconds. Every 16th spin yields the processor: on a machine with more runnable threads than
// processors, the poll gives way to them (among them the thread it waits for).
template <typename Done>
bool PollUntil(std::chrono::microseconds time, const Done& done) {
    const auto until = std::chrono::steady_clock::now() + time;
    for (;;) {
        for (int spin = 1; spin <= 128; ++spin) {
            if (done()) return true;
            if (spin % 16 == 0)
                std::this_thread::yield();
            else
                _mm_pause();
        }
        if (std::chrono::steady_clock::now() >= until) return done();
    }
}

class GSCpuBackend::RasterWorkers {
public:
    using Job = std::function<void(uint32_t worker)>;

    // Starts threads 1..threads-1; throws std::system_error when one cannot be started.
    explicit RasterWorkers(uint32_t threads);
    // Stops and joins every thread.
    ~RasterWorkers();
    RasterWorkers(const RasterWorkers&) = delete;
    RasterWorkers& operator=(const RasterWorkers&) = delete;

    uint32_t threadCount() const { return m_threads; }

    // Hands the job to the worker threads and returns at once; the job must not throw.
    void publish(const Job* job);
    // Withdraws the published job and waits until the worker threads running it have finished.
    void waitDone();

    // Runs job(band) for every band in 0..count-1 on the workers and the calling thread; returns when all have
    // finished, rethrowing the first exception a band ended with.
    void runBands(uint32_t count, const std::function<void(uint32_t band)>& job);

    // How long a worker polls for the next job after its last one: the first time while jobs are published within
    // that time of the last one's end, the second after a longer gap. And how long waitDone polls before it sleeps.
    static constexpr std::chrono::microseconds kPollForJob{150};
    static constexpr std::chrono::microseconds kPollAfterLongGap{20};
    static constexpr std::chrono::microseconds kPollForDone{2000};

    // Worker threads asleep, waiting for a publisher to wake them.
    uint32_t sleepingWorkers() const { return static_cast<uint32_t>(m_sleepers.load()); }

private:
    void workerLoop(uint32_t index);
    void stopAll();
    // Polls until the generation moves past `seen` or the workers stop (true), or until the time is over.
    bool pollForJob(uint64_t seen, std::chrono::microseconds time) const;

    uint32_t m_threads;
    std::vector<Threading::Thread> m_workers;
    std::mutex m_mutex;
    std::condition_variable m_work;  // sleeping workers
    std::condition_variable m_done;  // a publisher that waits for the running workers
    // Written by the publisher, polled by idle workers.
    alignas(64) std::atomic<const Job*> m_job{nullptr};  // null when nothing is published
    std::atomic<uint64_t> m_generation{0};                // moves on with every publication
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_closeToLast{false};  // the job was published soon after the last one was done
    std::chrono::steady_clock::time_point m_lastDone;  // publisher only: when waitDone last returned
    // Written by the workers.
    alignas(64) std::atomic<int32_t> m_running{0};  // worker threads inside the job
    alignas(64) std::atomic<int32_t> m_sleepers{0};
    std::atomic<bool> m_doneSleeping{false};  // the publisher sleeps in waitDone
};
