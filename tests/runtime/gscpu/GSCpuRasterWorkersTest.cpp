// The raster thread pool: a published job reaches workers that poll and workers that have gone to sleep, and
// waitDone returns only once every worker inside the job has left it.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/gscpu/GSCpuRasterWorkers.h"

namespace {

using namespace std::chrono_literals;
using Workers = GSCpuBackend::RasterWorkers;

template <typename Done>
bool waitFor(const Done& done, std::chrono::milliseconds limit = 5000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

// Publishes a job that each worker thread marks, and keeps it published until all of them have run it.
void expectEveryWorkerRuns(Workers& workers) {
    std::array<std::atomic<bool>, 4> ran{};
    const Workers::Job job = [&](uint32_t worker) { ran.at(worker) = true; };
    workers.publish(&job);
    const bool all = waitFor([&] { return ran[1] && ran[2] && ran[3]; });
    workers.waitDone();
    EXPECT_TRUE(all) << ran[1] << ran[2] << ran[3];
}

TEST(GSCpuRasterWorkers, AJobReachesPollingAndSleepingWorkers) {
    for (const bool sleepFirst : {false, true}) {
        SCOPED_TRACE(sleepFirst);
        Workers workers(4);
        expectEveryWorkerRuns(workers);
        // Published again at once, the job finds the workers polling; after their poll time they sleep and the
        // publisher must wake them.
        if (sleepFirst) {
            ASSERT_TRUE(waitFor([&] { return workers.sleepingWorkers() == 3; }));
        }
        expectEveryWorkerRuns(workers);
    }
}

TEST(GSCpuRasterWorkers, WaitDoneWaitsForTheWorkersInsideTheJob) {
    // Short enough for waitDone's poll, and long enough that it sleeps until the worker wakes it.
    for (const auto work : {std::chrono::microseconds(200), std::chrono::microseconds(50'000)}) {
        SCOPED_TRACE(work.count());
        Workers workers(2);
        std::atomic<bool> entered{false}, left{false};
        const Workers::Job job = [&](uint32_t worker) {
            if (worker == 0 || entered.exchange(true)) return;
            std::this_thread::sleep_for(work);
            left = true;
        };
        workers.publish(&job);
        ASSERT_TRUE(waitFor([&] { return entered.load(); }));
        workers.waitDone();
        EXPECT_TRUE(left.load());
    }
}

}  // namespace
