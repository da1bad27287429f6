#pragma once
// The raster threads of the CPU backend: N - 1 worker threads and the thread that publishes a job, which takes
// part as worker 0. A published job runs on every worker that wakes while it is published. The publisher runs it
// too, then withdraws it and waits only for the workers already running it: a worker that wakes late (waking a
// thread can take milliseconds on a loaded machine) finds nothing published and sleeps again. Jobs therefore
// take their work from shared counters, so that the threads running them share it out.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "common/Threading.h"
#include "runtime/gscpu/GSRasterBackend.h"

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

private:
    static constexpr std::chrono::microseconds kPollBeforeSleep{500};

    void workerLoop(uint32_t index);
    void stopAll();

    uint32_t m_threads;
    std::vector<Threading::Thread> m_workers;
    std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_done;
    const Job* m_job = nullptr;  // null when nothing is published
    std::atomic<uint64_t> m_generation{0};  // written under the mutex; polled without it
    std::atomic<bool> m_polling{false};  // one idle worker polls for the next job; the others sleep
    int32_t m_running = 0;  // worker threads inside the job
    std::atomic<bool> m_stop{false};  // written under the mutex; polled without it
};
