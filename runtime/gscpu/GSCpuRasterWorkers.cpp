#include "runtime/gscpu/GSCpuRasterWorkers.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <exception>
#include <system_error>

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

void GSCpuBackend::RasterWorkers::workerLoop(uint32_t index) {
    uint64_t seen = 0;
    std::unique_lock lock(m_mutex);
    for (;;) {
        const auto ready = [&] { return m_stop || (m_job != nullptr && m_generation.load() != seen); };
        if (!ready()) {
            // Batches of one frame follow each other closely: polling a while catches the next one without the
            // wake-up of a sleeping thread, which can take milliseconds on a loaded machine. One thread polls and
            // the others sleep, so an idle backend (a frame drawn, the guest not yet at the next) burns at most
            // one thread's poll.
            bool polling = false;
            if (m_polling.compare_exchange_strong(polling, true)) {
                lock.unlock();
                const auto until = std::chrono::steady_clock::now() + kPollBeforeSleep;
                while (m_generation.load(std::memory_order_relaxed) == seen &&
                       !m_stop.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
                m_polling = false;
                lock.lock();
            }
            m_work.wait(lock, ready);
        }
        if (m_stop) return;
        seen = m_generation.load();
        const Job* job = m_job;
        ++m_running;
        lock.unlock();
        (*job)(index);
        lock.lock();
        if (--m_running == 0) m_done.notify_all();
    }
}

void GSCpuBackend::RasterWorkers::publish(const Job* job) {
    {
        std::lock_guard lock(m_mutex);
        ++m_generation;
        m_job = job;
    }
    m_work.notify_all();
}

void GSCpuBackend::RasterWorkers::waitDone() {
    std::unique_lock lock(m_mutex);
    m_job = nullptr;
    m_done.wait(lock, [&] { return m_running == 0; });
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
