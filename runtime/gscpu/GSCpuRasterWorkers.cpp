#include "runtime/gscpu/GSCpuRasterWorkers.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <system_error>

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

GSCpuBackend::RasterWorkers::RasterWorkers(uint32_t threads) : m_threads(threads < 1 ? 1 : threads) {
    m_workers.reserve(m_threads - 1);
    for (uint32_t k = 1; k < m_threads; ++k) {
        Threading::Thread thread;
        if (!thread.Start([this, k] { workerLoop(k); })) {
            stopAll();  // joins the threads already running
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "cannot start a GS raster thread");
        }
        m_workers.push_back(std::move(thread));
    }
}

GSCpuBackend::RasterWorkers::~RasterWorkers() {
    stopAll();
}

void GSCpuBackend::RasterWorkers::stopAll() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_work.notify_all();
    for (Threading::Thread& thread : m_workers)
        if (thread.IsStarted()) thread.Join();
    m_workers.clear();
}

bool GSCpuBackend::RasterWorkers::pollForJob(uint64_t seen, std::chrono::microseconds time) const {
    return PollUntil(time, [&] {
        return m_generation.load(std::memory_order_relaxed) != seen || m_stop.load(std::memory_order_relaxed);
    });
}

void GSCpuBackend::RasterWorkers::workerLoop(uint32_t index) {
    uint64_t seen = 0;
    std::chrono::microseconds pollTime = kPollAfterLongGap;
    for (;;) {
        if (!pollForJob(seen, pollTime)) {
            std::unique_lock lock(m_mutex);
            // Counted before the generation is tested: a publisher either sees the sleeper or its generation is
            // seen here.
            m_sleepers.fetch_add(1);
            m_work.wait(lock, [&] { return m_stop.load() || m_generation.load() != seen; });
            m_sleepers.fetch_sub(1);
        }
        if (m_stop.load()) return;
        // Jobs that follow each other closely are polled for; after a long gap, when the next may be as far off,
        // only briefly.
        pollTime = m_closeToLast.load(std::memory_order_relaxed) ? kPollForJob : kPollAfterLongGap;
        // Counted before the job is read: a publisher withdrawing the job either waits for this worker or has
        // withdrawn it before it is read here.
        m_running.fetch_add(1);
        seen = m_generation.load();
        const Job* job = m_job.load();
        if (job != nullptr) (*job)(index);
        if (m_running.fetch_sub(1) == 1 && m_doneSleeping.load()) {
            std::lock_guard lock(m_mutex);
            m_done.notify_all();
        }
    }
}

void GSCpuBackend::RasterWorkers::publish(const Job* job) {
    // The gap is measured on the publisher's side: the workers' own idle time includes their wake-ups, and a
    // batch whose workers woke late would make the next gap look long.
    m_closeToLast.store(Clock::now() - m_lastDone <= kPollForJob, std::memory_order_relaxed);
    m_job.store(job);
    m_generation.fetch_add(1);
    if (m_sleepers.load() == 0) return;
    { std::lock_guard lock(m_mutex); }  // a sleeper counted has either seen the generation or waits
    m_work.notify_all();
}

void GSCpuBackend::RasterWorkers::waitDone() {
    m_job.store(nullptr);
    // The workers still inside the job are finishing their last pieces of it.
    if (!PollUntil(kPollForDone, [&] { return m_running.load() == 0; })) {
        std::unique_lock lock(m_mutex);
        m_doneSleeping.store(true);
        m_done.wait(lock, [&] { return m_running.load() == 0; });
        m_doneSleeping.store(false);
    }
    m_lastDone = Clock::now();
}

void GSCpuBackend::RasterWorkers::runBands(uint32_t count, const std::function<void(uint32_t band)>& job) {
    std::atomic<uint32_t> next{0};
    std::mutex failureMutex;
    std::exception_ptr failure;
    const Job bands = [&](uint32_t) {
        for (uint32_t band = next.fetch_add(1); band < count; band = next.fetch_add(1)) {
            try {
                job(band);
            } catch (...) {
                std::lock_guard lock(failureMutex);
                if (!failure) failure = std::current_exception();
            }
        }
    };
    publish(&bands);
    bands(0);
    waitDone();
    if (failure) std::rethrow_exception(failure);
}
