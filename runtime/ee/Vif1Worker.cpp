// The VIF1 worker: its job queue and thread, the barriers, the completions it hands back to the DMA controller,
// its VU1 tasks and statistics, and the DMA channel start's hand-over to it.
#include "runtime/ee/Vif1Worker.h"

#include <fmt/format.h>
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>

#include "common/EnvOptions.h"
#include "common/ErrorLine.h"
#include "common/Threading.h"
#include "runtime/ee/DmaController.h"
#include "runtime/ee/GifPacketQueue.h"

namespace {

using Clock = std::chrono::steady_clock;

// A spin reacts faster than a sleep and wake-up but burns the host core, so both limits bound how
// long a thread does so. Each can be replaced by a test knob.
constexpr int32_t kQueueSpins = 256;    // the worker spins this often before it sleeps on its condition
constexpr int32_t kBarrierSpins = 128;  // a barrier spins this often before it blocks
constexpr int32_t kKnobLimit = 8000;
// Reads are gathered per thread up to this number before the shared counter is touched, so that a
// polling loop does not write to a shared atomic on every read.
constexpr uint32_t kBusyReadBatch = 128;
constexpr auto kStatisticsPeriod = std::chrono::seconds(10);
constexpr uint32_t kContinue = 0xFFFF'FFFF;  // the bridge's start address of MSCNT

// The order must follow Vif1BarrierKind, since reportStatistics picks the name by the enum's
// value.
constexpr const char* kBarrierNames[kVif1BarrierKinds] = {"vu1mem",    "vifreg", "gifstat", "viffifo",
                                                          "gifsubmit", "sync",   "vsync",   "other"};

// Set by the worker thread for itself. Barriers and the hand-over functions test it, because a
// worker that waited for its own queue would never finish the job it is in.
thread_local bool tlOnWorker = false;
thread_local uint32_t tlBusyReads = 0;

// One finished channel start, kept until retire applies it. It stands apart from the job, whose
// buffers have already been handed back by then.
struct Vif1Completion {
    PS2Memory* memory = nullptr;
    uint8_t gifDone = 0;
    uint8_t vif1Done = 0;
};

uint64_t nanosecondsSince(Clock::time_point start) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

double milliseconds(uint64_t nanoseconds) {
    return static_cast<double>(nanoseconds) / 1e6;
}

// The process-wide worker state.
class Vif1Worker {
public:
    ~Vif1Worker() = default;

    void setMode(bool threaded, bool statistics, Vif1RuntimeHooks hooks);
    void submit(Vif1Job job);
    void barrier(Vif1BarrierKind kind);
    void retire();
    void stop();
    void runVu1(std::optional<uint32_t> start, uint32_t top, uint32_t itop);

    // The mode says whether work is handed over at all, m_started whether the thread exists. The
    // first submitted job creates the thread, so the mode can be on while m_started is still
    // false.
    std::atomic<bool> m_mode{false};
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_statistics{false};
    std::atomic<bool> m_runtimeRecorded{false};
    // Keeps at most one completion event pending: the worker sets it when it posts one, and
    // acknowledgeVif1CompletionEvent clears it.
    std::atomic<bool> m_completionEventPosted{false};
    std::atomic<bool> m_declineReported{false};
    // Read once at the start of each VU1 run, so a change made during a run reaches only the next
    // one.
    std::atomic<uint32_t> m_fbrstSnapshot{0};
    uint32_t m_workerVpuStat = 0;  // the worker's own; only its VU1 runs touch it
    // Indexed by DMA channel. offloadToVif1Worker raises a count and retire lowers it.
    std::array<std::atomic<int32_t>, 3> m_inFlight{};
    // Both only grow while the worker runs, and their difference is the work still queued or
    // running. Barriers compare them without taking a lock.
    std::atomic<uint64_t> m_submittedJobs{0}, m_finishedJobs{0};
    // Equal counts let retire return early without a lock.
    std::atomic<uint64_t> m_postedCompletions{0}, m_retiredCompletions{0};
    std::mutex m_jobMutex;
    bool m_stopRequested = false;  // guarded by m_jobMutex

    // Statistics.
    std::atomic<uint64_t> m_jobs{0}, m_bytes{0}, m_dispatchNanoseconds{0}, m_workerNanoseconds{0};
    std::atomic<uint64_t> m_vu1Nanoseconds{0}, m_busyReads{0}, m_syncFallbacks{0};
    // m_barrierCount takes every barrier that gets past the mode checks, m_barrierWaits only those
    // that found unfinished jobs.
    std::array<std::atomic<uint64_t>, kVif1BarrierKinds> m_barrierCount{}, m_barrierWaits{}, m_barrierWaitNs{};

private:
    void start();
    void threadBody();
    void runJob(Vif1Job& job);
    void reportStatistics(Clock::time_point startTime, Clock::time_point& lastReport);

    Vif1RuntimeHooks m_hooks;  // set while no worker runs
    std::mutex m_startMutex;   // starts and stops
    Threading::Thread m_thread;
    // The MXCSR value of the thread that started the worker, so that SSE rounding and denormal
    // handling are the same on both.
    uint32_t m_workerMxcsr = 0;
    std::condition_variable m_jobCondition;
    std::deque<Vif1Job> m_jobQueue;  // guarded by m_jobMutex
    // Mirrors the queue's length so that the spinning worker can look for work without m_jobMutex.
    // submit and the worker change it under that mutex, together with the queue.
    std::atomic<uint32_t> m_pendingJobs{0};
    std::mutex m_completionMutex;
    std::vector<Vif1Completion> m_completions;  // guarded by m_completionMutex
    std::mutex m_retireMutex;                   // one retire at a time; guards m_spare
    // Swapped with m_completions, so that completions are applied outside m_completionMutex and
    // both vectors keep their capacity.
    std::vector<Vif1Completion> m_spare;
    bool m_exitHookRegistered = false;
};

// Built on the first call. start registers the exit hook after this object exists, so at exit the
// hook runs before the object's destructor.
Vif1Worker& worker() {
    static Vif1Worker instance;
    return instance;
}

void stopAtExit() {
    stopVif1Worker();
}

void Vif1Worker::setMode(bool threaded, bool statistics, Vif1RuntimeHooks hooks) {
    // Called before the lock is taken, because stop locks m_startMutex itself. It must also come
    // before the assignments, since it clears the hooks and the mode.
    stop();
    std::lock_guard lock(m_startMutex);
    m_hooks = std::move(hooks);
    m_runtimeRecorded = true;
    m_fbrstSnapshot.store(0, std::memory_order_release);
    m_workerVpuStat = 0;
    m_declineReported = false;
    m_statistics = statistics;
    // Set last, so that a thread that sees the mode on also sees the hooks and the reset state.
    m_mode = threaded;
}

void Vif1Worker::start() {
    std::lock_guard lock(m_startMutex);
    // Two threads can both find m_started false in submit. The second gets the lock after the
    // first has started the thread and leaves here.
    if (m_started.load(std::memory_order_acquire)) return;
    // MXCSR belongs to each thread, so it has to be read here, on the starting thread, before the
    // new one begins.
    m_workerMxcsr = _mm_getcsr();
    m_stopRequested = false;
    // submit has not queued its job yet, so a failed start leaves no job behind that nobody would
    // run. m_started stays false and the next submit tries again.
    if (!m_thread.Start([this] { threadBody(); }))
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "cannot start the VIF1 worker thread");
    m_started.store(true, std::memory_order_release);
    // The hook is registered once, however often the worker is stopped and started again.
    if (!m_exitHookRegistered) {
        m_exitHookRegistered = true;
        std::atexit(stopAtExit);
    }
}

void Vif1Worker::submit(Vif1Job job) {
    if (!m_started.load(std::memory_order_acquire)) start();
    {
        // The job is pushed and counted under one lock. By the time the worker can take it,
        // m_submittedJobs includes it, so m_finishedJobs cannot get ahead.
        std::lock_guard lock(m_jobMutex);
        m_jobQueue.push_back(std::move(job));
        m_submittedJobs.fetch_add(1, std::memory_order_acq_rel);
        m_pendingJobs.fetch_add(1, std::memory_order_acq_rel);
    }
    m_jobCondition.notify_one();
}

// Runs one job at a time in the order of submission. The steps after a job have a fixed order: the
// buffers go back, the completion is posted, the finished count rises, and the scheduler event
// comes last.
void Vif1Worker::threadBody() {
    tlOnWorker = true;
    Threading::NameCurrentThread("VIF1 worker");
    _mm_setcsr(m_workerMxcsr);
    const int32_t spins = readHiddenTestKnob("ZOR7_TEST_VIF1_QUEUE_SPINS", kQueueSpins);
    const Clock::time_point startTime = Clock::now();
    Clock::time_point lastReport = startTime;

    for (;;) {
        // The spin is only a hint that catches jobs arriving in quick succession; the queue is
        // checked again under the mutex.
        for (int32_t i = 0; i < spins && m_pendingJobs.load(std::memory_order_acquire) == 0; ++i) _mm_pause();
        Vif1Job job;
        {
            std::unique_lock lock(m_jobMutex);
            while (m_jobQueue.empty()) {
                if (m_stopRequested) return;  // only once the queue is empty: queued jobs still run
                m_jobCondition.wait(lock);
            }
            job = std::move(m_jobQueue.front());
            m_jobQueue.pop_front();
            m_pendingJobs.fetch_sub(1, std::memory_order_acq_rel);
        }

        const Clock::time_point began = Clock::now();
        // An exception must not end the thread. The failed job still posts its completion and
        // counts as finished; otherwise barriers would wait for it forever and its channel would
        // keep STR.
        try {
            runJob(job);
        } catch (const std::exception& e) {
            printErrorLine("[vif1-thread] job failed: {}", e.what());
        } catch (...) {
            printErrorLine("[vif1-thread] job failed (unknown exception)");
        }
        if (m_statistics.load(std::memory_order_relaxed)) {
            m_workerNanoseconds.fetch_add(nanosecondsSince(began), std::memory_order_relaxed);
            // Checked only after a job, so an idle worker prints nothing and the period is a
            // minimum.
            if (Clock::now() - lastReport >= kStatisticsPeriod) reportStatistics(startTime, lastReport);
        }

        // Task jobs carry no memory object and have no buffers to hand back.
        if (job.memory != nullptr) {
            for (auto& piece : job.gifPieces) job.memory->releaseChainBuffer(std::move(piece));
            for (auto& piece : job.vif1Pieces) job.memory->releaseChainBuffer(std::move(piece));
        }
        const bool completes = job.completeGif || job.completeVif1;
        // Posted before m_finishedJobs rises: a barrier that sees the job finished goes straight
        // on to retire and must find the completion there.
        if (completes) {
            std::lock_guard lock(m_completionMutex);
            m_completions.push_back({job.memory, job.completeGif, job.completeVif1});
            m_postedCompletions.fetch_add(1, std::memory_order_acq_rel);
        }
        m_finishedJobs.fetch_add(1, std::memory_order_acq_rel);
        m_finishedJobs.notify_all();
        // The exchange lets only the first completion since the last acknowledgement post an
        // event. If three jobs finish before the scheduler answers, the first posts, the others
        // find the flag set, and one retire applies all three.
        if (completes && m_runtimeRecorded.load(std::memory_order_acquire) &&
            !m_completionEventPosted.exchange(true, std::memory_order_acq_rel) && m_hooks.postCompletionEvent)
            m_hooks.postCompletionEvent();
    }
}

void Vif1Worker::runJob(Vif1Job& job) {
    if (job.task) {
        job.task();
        return;
    }
    if (job.memory != nullptr) job.memory->runVif1WorkerJob(job);
}

void Vif1Worker::reportStatistics(Clock::time_point startTime, Clock::time_point& lastReport) {
    // take reads and zeroes a counter in one step, so an increment made meanwhile falls into the
    // next line. The figures cover the time since the last line; only t counts from the thread's
    // start.
    lastReport = Clock::now();
    const auto take = [](std::atomic<uint64_t>& counter) { return counter.exchange(0, std::memory_order_relaxed); };
    std::string line = fmt::format(
        "[vif1-thread] t={}ms jobs={} bytes={} dispatch={:.2f}ms worker={:.2f}ms (vu1 {:.2f}ms) busyReads={} "
        "syncFallbacks={} barriers:",
        std::chrono::duration_cast<std::chrono::milliseconds>(lastReport - startTime).count(), take(m_jobs),
        take(m_bytes), milliseconds(take(m_dispatchNanoseconds)), milliseconds(take(m_workerNanoseconds)),
        milliseconds(take(m_vu1Nanoseconds)), take(m_busyReads), take(m_syncFallbacks));
    for (size_t k = 0; k < kVif1BarrierKinds; ++k) {
        const uint64_t count = take(m_barrierCount[k]);
        const uint64_t waits = take(m_barrierWaits[k]);
        const uint64_t waited = take(m_barrierWaitNs[k]);
        if (count != 0)
            line += fmt::format(" {}={}(wait {}, {:.2f}ms)", kBarrierNames[k], count, waits, milliseconds(waited));
    }
    printErrorLine("{}", line);
}

// With 7 jobs submitted and 5 finished the target is 7. Jobs submitted later do not extend the
// wait, and because the single worker finishes jobs in order, a count of 7 means that exactly
// these are done.
void Vif1Worker::barrier(Vif1BarrierKind kind) {
    if (!m_mode.load(std::memory_order_acquire) || tlOnWorker || !m_started.load(std::memory_order_acquire)) return;
    const auto k = static_cast<size_t>(kind);
    const bool statistics = m_statistics.load(std::memory_order_relaxed);
    if (statistics) m_barrierCount[k].fetch_add(1, std::memory_order_relaxed);
    const uint64_t target = m_submittedJobs.load(std::memory_order_acquire);
    if (m_finishedJobs.load(std::memory_order_acquire) < target) {
        // Read once per process, by the first barrier that has to wait, whereas the worker reads
        // its own knob at each thread start.
        static const int32_t spins = readHiddenTestKnob("ZOR7_TEST_VIF1_BARRIER_SPINS", kBarrierSpins);
        const Clock::time_point began = Clock::now();
        for (int32_t i = 0; i < spins && m_finishedJobs.load(std::memory_order_acquire) < target; ++i) _mm_pause();
        // wait returns once the count differs from the value just read, which may still be below
        // the target: from 5 it can wake at 6 and must wait again for 7.
        for (uint64_t finished; (finished = m_finishedJobs.load(std::memory_order_acquire)) < target;)
            m_finishedJobs.wait(finished, std::memory_order_acquire);
        if (statistics) {
            m_barrierWaits[k].fetch_add(1, std::memory_order_relaxed);
            m_barrierWaitNs[k].fetch_add(nanosecondsSince(began), std::memory_order_relaxed);
        }
    }
    // Needed even when there was nothing to wait for, since jobs finished earlier may have left
    // completions that are not applied yet.
    retire();
}

void Vif1Worker::retire() {
    if (m_postedCompletions.load(std::memory_order_acquire) == m_retiredCompletions.load(std::memory_order_acquire))
        return;
    std::lock_guard retiring(m_retireMutex);
    {
        // Held only for the swap, so the worker can post new completions while these are applied.
        // m_spare is empty here because it is cleared after each use.
        std::lock_guard lock(m_completionMutex);
        m_completions.swap(m_spare);
    }
    // A channel keeps STR (and QWC) until its last start in flight has been retired.
    const auto complete = [this](PS2Memory& memory, unsigned channel, uint32_t chcr) {
        memory.setDmaStatusBit(channel);
        memory.queueDmaInterrupt(channel);
        if (m_inFlight[channel].fetch_sub(1, std::memory_order_acq_rel) - 1 <= 0) {
            m_inFlight[channel].store(0, std::memory_order_release);
            memory.registerFile[chcr] &= ~PS2Memory::kChcrStr;
            memory.registerFile[chcr + dma::kQwc] = 0;
        }
    };
    for (const Vif1Completion& c : m_spare) {
        m_retiredCompletions.fetch_add(1, std::memory_order_acq_rel);
        if (c.memory == nullptr) continue;
        if (c.gifDone) complete(*c.memory, dma::kGif, dma::kGifChcr);
        if (c.vif1Done) complete(*c.memory, dma::kVif1, dma::kVif1Chcr);
    }
    m_spare.clear();
}

void Vif1Worker::stop() {
    // Held to the end, so that no start or second stop can come in between. The wait for the
    // thread lasts as long as the jobs still queued, because the worker looks at m_stopRequested
    // only when the queue is empty.
    std::lock_guard lock(m_startMutex);
    if (m_started.load(std::memory_order_acquire)) {
        {
            std::lock_guard jobs(m_jobMutex);
            m_stopRequested = true;
        }
        m_jobCondition.notify_all();
        if (!tlOnWorker) m_thread.Join();
        m_started.store(false, std::memory_order_release);
        {
            std::lock_guard jobs(m_jobMutex);
            m_stopRequested = false;
            m_jobQueue.clear();
        }
        // The counts go back to zero together. A submitted count left above the finished one would
        // make the next worker's barriers wait for jobs that no longer exist.
        m_submittedJobs = 0;
        m_finishedJobs = 0;
        m_pendingJobs = 0;
        m_postedCompletions = 0;
        m_retiredCompletions = 0;
        m_completionEventPosted = false;
        for (auto& count : m_inFlight) count = 0;
        // In retire's order: the retire mutex, then the completions'.
        std::lock_guard retiring(m_retireMutex);
        // Completions not retired by now are dropped, without status bits or interrupts. A caller
        // that still needs them takes a barrier before stopping.
        m_spare.clear();
        std::lock_guard completions(m_completionMutex);
        m_completions.clear();
    }
    // The runtime is forgotten in every case, so that hooks of a runtime that is gone are never called.
    m_runtimeRecorded = false;
    m_hooks = {};
    m_mode = false;
}

// Tries the recompiler hook first; an empty hook counts as declining. The fallback gets the same
// FBRST and the same VPU status word, so programs can alternate between the two.
void Vif1Worker::runVu1(std::optional<uint32_t> start, uint32_t top, uint32_t itop) {
    const Clock::time_point began = Clock::now();
    const uint32_t fbrst = m_fbrstSnapshot.load(std::memory_order_acquire);
    const bool ran = m_hooks.runRecompiledVu1 &&
                     m_hooks.runRecompiledVu1(fbrst, &m_workerVpuStat, start.value_or(kContinue), top, itop);
    if (!ran) {
        // Reported once per setMode, which resets the flag, and not for each program.
        if (!m_declineReported.exchange(true, std::memory_order_acq_rel))
            printErrorLine(
                "[vif1-thread] the VU1 recompiler declined a program; VIF1's VU1 programs run on the "
                "runtime's VU1 unit");
        // start is passed on unchanged, since this hook recognises a continue by the empty
        // optional and not by kContinue.
        if (m_hooks.runVu1) m_hooks.runVu1(fbrst, &m_workerVpuStat, start, top, itop);
    }
    if (m_statistics.load(std::memory_order_relaxed))
        m_vu1Nanoseconds.fetch_add(nanosecondsSince(began), std::memory_order_relaxed);
}

}  // namespace

std::string vif1ModeLine(bool threadRequested, bool hostVu1) {
    const bool threaded = threadRequested && hostVu1;
    // Names the first condition that is not met: with neither the thread requested nor a host VU1,
    // only the thread setting is mentioned.
    const char* suffix = !threadRequested ? " (ORUN_VIF1_THREAD disabled)" : !hostVu1 ? " (no host VU1)" : "";
    return fmt::format("[vif1-thread] {}{}", threaded ? "threaded VIF1/VU1/GIF" : "synchronous VIF1/VU1/GIF", suffix);
}

void setVif1WorkerMode(bool threaded, bool statistics, Vif1RuntimeHooks hooks) {
    worker().setMode(threaded, statistics, std::move(hooks));
}

bool vif1WorkerMode() {
    return worker().m_mode.load(std::memory_order_acquire);
}

void vif1SubmitJob(Vif1Job job) {
    worker().submit(std::move(job));
}

bool runOrQueueVu1Job(std::function<void()> task) {
    if (!vif1WorkerMode()) return false;
    // Running at once keeps the program in its place within the VIF1 data the worker is
    // processing.
    if (tlOnWorker) {
        task();
        return true;
    }
    Vif1Job job;
    job.task = std::move(task);
    vif1SubmitJob(std::move(job));
    // Turns the queued task into a synchronous call that also comes after all jobs queued before
    // it.
    vif1Barrier(Vif1BarrierKind::Other);
    return true;
}

void vif1Barrier(Vif1BarrierKind kind) {
    worker().barrier(kind);
}

void vif1RetireCompletions() {
    worker().retire();
}

void stopVif1Worker() {
    worker().stop();
}

bool vif1WorkerServesCaller() {
    const Vif1Worker& w = worker();
    return w.m_mode.load(std::memory_order_acquire) && w.m_started.load(std::memory_order_acquire) && !tlOnWorker;
}

bool vif1OnWorkerThread() {
    return tlOnWorker;
}

uint32_t vif1InFlight(unsigned channel) {
    // Keeps the index inside the array; channels beyond it read as idle.
    if (channel >= 3) return 0;
    const int32_t count = worker().m_inFlight[channel].load(std::memory_order_acquire);
    return count > 0 ? static_cast<uint32_t>(count) : 0;
}

void vif1CountBusyRead() {
    Vif1Worker& w = worker();
    if (!w.m_statistics.load(std::memory_order_relaxed)) return;
    // After 300 reads on one thread the shared counter has received 256, and the other 44 stay in
    // the thread's own count until the batch is full.
    if (++tlBusyReads == kBusyReadBatch) {
        w.m_busyReads.fetch_add(kBusyReadBatch, std::memory_order_relaxed);
        tlBusyReads = 0;
    }
}

bool ps2Vif1Mscal(uint32_t startAddress, uint32_t top, uint32_t itop) {
    return runOrQueueVu1Job([startAddress, top, itop] { worker().runVu1(startAddress, top, itop); });
}

bool ps2Vif1Mscnt(uint32_t top, uint32_t itop) {
    return runOrQueueVu1Job([top, itop] { worker().runVu1(std::nullopt, top, itop); });
}

void setVif1FbrstSnapshot(uint32_t fbrst) {
    worker().m_fbrstSnapshot.store(fbrst, std::memory_order_release);
}

bool acknowledgeVif1CompletionEvent() {
    Vif1Worker& w = worker();
    if (!w.m_mode.load(std::memory_order_acquire) || !w.m_runtimeRecorded.load(std::memory_order_acquire)) return false;
    // Cleared before the caller retires, so a completion posted from now on raises a new event.
    // Cleared after the retire, one arriving in between would find the flag set and get no event.
    w.m_completionEventPosted.store(false, std::memory_order_release);
    return true;
}

int32_t readHiddenTestKnob(const char* name, int32_t fallback) {
    if (processEnvironment("ZOR7_HIDDEN_PROBE") == nullptr) return fallback;
    const char* text = processEnvironment(name);
    if (text == nullptr) return fallback;
    while (*text == ' ' || *text == '\t') ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    int64_t value = 0;
    // Limited at every digit so that a long number cannot overflow: 12345 goes through 1, 12, 123
    // and 1234 and ends at 8000.
    for (; *text >= '0' && *text <= '9'; ++text) value = std::min<int64_t>(value * 10 + (*text - '0'), kKnobLimit);
    if (negative) value = -value;
    // A negative number ends as 0, so -5 means no spinning at all.
    return static_cast<int32_t>(std::clamp<int64_t>(value, 0, kKnobLimit));
}

Vif1WorkerCounters vif1WorkerCounters() {
    Vif1Worker& w = worker();
    Vif1WorkerCounters c;
    c.started = w.m_started.load(std::memory_order_acquire);
    {
        std::lock_guard lock(w.m_jobMutex);
        c.stopRequested = w.m_stopRequested;
    }
    // The counts are loaded one after another while the worker may be running, so they are not a
    // common snapshot: a job submitted and finished between two loads can make finished exceed
    // submitted.
    c.submittedJobs = w.m_submittedJobs.load(std::memory_order_acquire);
    c.finishedJobs = w.m_finishedJobs.load(std::memory_order_acquire);
    c.postedCompletions = w.m_postedCompletions.load(std::memory_order_acquire);
    c.retiredCompletions = w.m_retiredCompletions.load(std::memory_order_acquire);
    return c;
}

// ---- The DMA channel start's side ----

bool PS2Memory::offloadToVif1Worker() {
    // True tells the caller that nothing is left to drain. On false the queues are untouched.
    if (!vif1WorkerMode() || tlOnWorker) return false;
    Vif1Worker& w = worker();
    const bool statistics = w.m_statistics.load(std::memory_order_relaxed);
    if (!vif0Queue.empty()) {
        if (statistics) w.m_syncFallbacks.fetch_add(1, std::memory_order_relaxed);
        return false;  // the caller drains everything itself
    }
    if (gifQueue.empty() && vif1Queue.empty()) return true;
    const Clock::time_point began = Clock::now();
    updateGifFifoCount();

    Vif1Job job;
    job.memory = this;
    // Decided before take empties the queues. A stalled channel's data still goes to the worker,
    // but this start posts no completion for it and so does not clear its STR.
    job.completeGif = !gifQueue.empty() && stalledChannel != kGifChcr;
    job.completeVif1 = !vif1Queue.empty() && stalledChannel != kVif1Chcr;
    uint64_t bytes = 0;
    // Collected data moves with the job; a reference is copied out of guest memory now, while the guest cannot
    // change it yet, in pieces split where it wraps at the end of its memory.
    const auto take = [&](std::vector<DmaPiece>& queue, std::vector<std::vector<uint8_t>>& pieces, bool gif) {
        for (DmaPiece& piece : queue) {
            if (!piece.data.empty()) {
                bytes += piece.data.size();
                pieces.push_back(std::move(piece.data));
                // Counted here on the calling thread, once per piece handed over, and not when the
                // worker delivers it.
                if (gif) {
                    gifActive = 1;
                    ++gifTransferCount;
                }
                continue;
            }
            dma::forEachChunk(*this, piece, [&](const uint8_t* data, uint32_t size) {
                bytes += size;
                pieces.emplace_back(data, data + size);
                if (gif) {
                    gifActive = 1;
                    ++gifTransferCount;
                }
            });
        }
        queue.clear();
    };
    take(gifQueue, job.gifPieces, true);
    take(vif1Queue, job.vif1Pieces, false);
    // Raised before the job is submitted. Otherwise a fast worker and a retire on another thread
    // could lower the count first: it would go to -1, be set to 0, and then rise to 1 with nothing
    // in flight, so STR would stay set.
    if (job.completeGif) w.m_inFlight[dma::kGif].fetch_add(1, std::memory_order_acq_rel);
    if (job.completeVif1) w.m_inFlight[dma::kVif1].fetch_add(1, std::memory_order_acq_rel);
    vif1SubmitJob(std::move(job));
    if (statistics) {
        w.m_jobs.fetch_add(1, std::memory_order_relaxed);
        w.m_bytes.fetch_add(bytes, std::memory_order_relaxed);
        w.m_dispatchNanoseconds.fetch_add(nanosecondsSince(began), std::memory_order_relaxed);
    }
    return true;
}

void PS2Memory::runVif1WorkerJob(Vif1Job& job) {
    // GIF data is delivered before VIF1 data, and GIF pieces shorter than one 16-byte quadword are
    // skipped. The flush after both comes before the job counts as finished.
    for (const std::vector<uint8_t>& piece : job.gifPieces)
        if (piece.size() >= 16) deliverPath3(piece.data(), static_cast<uint32_t>(piece.size()));
    for (const std::vector<uint8_t>& piece : job.vif1Pieces)
        if (!piece.empty()) processVif1Data(piece.data(), static_cast<uint32_t>(piece.size()));
    if (gifPacketQueue) gifPacketQueue->flush();
}
