#pragma once
// The raster threads of the CPU backend: N - 1 worker threads and the thread that publishes a job, which takes
// part as worker 0. A published job runs once on every worker; the publisher waits for all of them.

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
    // Waits until every worker thread has finished the published job.
    void waitDone();

    // Runs job(band) for every band in 0..count-1 on the workers and the calling thread; returns when all have
    // finished, rethrowing the first exception a band ended with.
    void runBands(uint32_t count, const std::function<void(uint32_t band)>& job);

private:
    void workerLoop(uint32_t index);
    void stopAll();

    uint32_t m_threads;
    std::vector<Threading::Thread> m_workers;
    std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_done;
    const Job* m_job = nullptr;
    uint64_t m_generation = 0;
    int32_t m_pending = 0;
    bool m_stop = false;
};
