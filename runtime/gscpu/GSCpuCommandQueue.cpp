// Threaded mode: the bounded command queue, the "GSThread" that runs the queued commands in order, and the frame
// captures it takes whenever the vblank count of its display source has moved on.

#include <algorithm>
#include <cstdio>
#include <deque>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "runtime/gscpu/GSCpuRasterWorkers.h"
#include "runtime/gscpu/GSCpuStats.h"
#include "runtime/gscpu/GSRasterBackend.h"

namespace {

// The display-source slots a capture takes: PMODE, SMODE2, DISPFB1, DISPLAY1, DISPFB2, DISPLAY2, BGCOLOR and the
// vblank count.
enum : size_t {
    kSlotPmode = 0,
    kSlotSmode2 = 2,
    kSlotDispfb1 = 7,
    kSlotDisplay1 = 8,
    kSlotDispfb2 = 9,
    kSlotDisplay2 = 10,
    kSlotBgcolor = 14,
    kSlotVblankCount = 16,
};

void reportFailure(GsCommandKind kind, const char* what) {
    std::fprintf(stderr, "[GS] command %u failed on the GS thread: %s\n", static_cast<unsigned>(kind), what);
    std::fflush(stderr);
}

GsTimeCategory categoryOf(GsCommandKind kind) {
    switch (kind) {
        case GsCommandKind::DrawPrimitive:
            return GsTimeCategory::SubmitOther;
        case GsCommandKind::LoadClut:
            return GsTimeCategory::Clut;
        case GsCommandKind::BeginTransfer:
            return GsTimeCategory::Transfer;
        case GsCommandKind::TransferData:
            return GsTimeCategory::Upload;
        case GsCommandKind::ClearFramebuffer:
            return GsTimeCategory::Clear;
        case GsCommandKind::CaptureFrame:
            return GsTimeCategory::Capture;
        default:
            return GsTimeCategory::Other;
    }
}

}  // namespace

void GSCpuBackend::SetThreaded(bool threaded) {
    if (threaded == m_threaded.load()) return;
    if (threaded) {
        {
            std::lock_guard lock(m_queueMutex);
            m_quit = false;
        }
        m_threaded = true;
        if (!m_gsThread.Start([this] { GSThreadMain(); })) {
            m_threaded = false;
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "cannot start the GS thread");
        }
        return;
    }
    WaitIdle();
    {
        std::lock_guard lock(m_queueMutex);
        m_quit = true;
    }
    m_workCondition.notify_all();
    m_gsThread.Join();
    m_threaded = false;
}

void GSCpuBackend::MakeRoomForCommand(std::unique_lock<std::mutex>& lock) {
    m_spaceCondition.wait(lock, [&] { return m_queue.size() < kQueueLimit; });
    EnqueueCaptureOnNewFrame();
    m_enqueued.store(m_enqueued.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void GSCpuBackend::EnqueueCommand(const GsCommand& command) {
    bool wake = false;
    {
        std::unique_lock lock(m_queueMutex);
        MakeRoomForCommand(lock);
        m_queue.emplace_back(command);
        wake = m_gsThreadSleeping;
    }
    if (wake) m_workCondition.notify_one();
}

void GSCpuBackend::EnqueuePrimitive(const GsPrimitiveRecord& prim) {
    bool wake = false;
    {
        std::unique_lock lock(m_queueMutex);
        MakeRoomForCommand(lock);
        m_queue.emplace_back(prim);
        // The slots ahead were last read by the GS thread: owned before they are written, so that the stores
        // of the commands that follow need not wait for them.
        if (m_queue.size() + 2 <= m_queue.capacity()) PrefetchSlotForWrite(m_queue.data() + m_queue.size() + 1);
        wake = m_gsThreadSleeping;
    }
    if (wake) m_workCondition.notify_one();
}

bool GSCpuBackend::EnqueueCaptureOnNewFrame() {
    if (m_displaySource == nullptr) return false;
    const uint64_t tick = m_displaySource[kSlotVblankCount].load(std::memory_order_acquire);
    if (tick == m_lastFrameCount) return false;
    m_lastFrameCount = tick;
    GsCommand capture;
    capture.kind = GsCommandKind::CaptureFrame;
    const auto slot = [&](size_t i) { return m_displaySource[i].load(std::memory_order_acquire); };
    GsDisplayRequest& d = capture.display;
    d.pmode = slot(kSlotPmode);
    d.smode2 = slot(kSlotSmode2);
    d.dispfb1 = slot(kSlotDispfb1);
    d.display1 = slot(kSlotDisplay1);
    d.dispfb2 = slot(kSlotDispfb2);
    d.display2 = slot(kSlotDisplay2);
    d.bgcolor = slot(kSlotBgcolor);
    d.frameTick = tick;
    m_queue.emplace_back(capture);
    m_lastCaptureQueued = m_enqueued.load(std::memory_order_relaxed) + 1;
    m_enqueued.store(m_lastCaptureQueued, std::memory_order_release);
    return true;
}

std::optional<uint64_t> GSCpuBackend::CaptureCurrentFrame() {
    std::unique_lock lock(m_queueMutex);
    if (!m_threaded.load() || m_displaySource == nullptr) return std::nullopt;
    const uint64_t tick = m_displaySource[kSlotVblankCount].load(std::memory_order_acquire);
    if (EnqueueCaptureOnNewFrame()) m_workCondition.notify_one();
    // The capture of this vblank is queued, now or by the first command after the vblank; it has run once the
    // executed count reaches it.
    WaitExecuted(lock, m_lastCaptureQueued);
    return tick;
}

void GSCpuBackend::WaitIdle() {
    if (!m_threaded.load()) return;
    std::unique_lock lock(m_queueMutex);
    WaitExecuted(lock, m_enqueued);
}

void GSCpuBackend::WaitExecuted(std::unique_lock<std::mutex>& lock, uint64_t target) {
    if (m_executed.load() >= target) return;
    // The GS thread mostly reaches the target soon: polling catches it without the wake-up of a sleeping thread.
    lock.unlock();
    const bool reached = PollUntil(kPollForExecuted, [&] { return m_executed.load(std::memory_order_acquire) >= target; });
    lock.lock();
    if (reached) return;
    // The target is posted before the count is tested: the GS thread, having counted a command, sees the target
    // reached and notifies under the mutex, or its count was seen by the test, or it sees the target at the end
    // of its group and notifies under the mutex.
    for (;;) {
        m_executedWakeAt.store(std::min(m_executedWakeAt.load(), target));
        if (m_executed.load() >= target) return;
        m_spaceCondition.wait(lock);
    }
}

uint64_t GSCpuBackend::EnqueuedCommands() {
    std::lock_guard lock(m_queueMutex);
    return m_enqueued;
}

uint64_t GSCpuBackend::ExecutedCommands() {
    std::lock_guard lock(m_queueMutex);
    return m_executed;
}

void GSCpuBackend::GSThreadMain() {
    Threading::NameCurrentThread("GSThread");
    // A batch refers to the records of the draws it holds where they lie, in the group taken from the queue: a
    // group is kept until no batch refers to it, and the producer fills another. Only a group of at least
    // kKeptGroupMinimum commands filling at least half its storage is kept, while the kept groups hold at most
    // kKeptCommandLimit commands. The draws of other groups are copied into the batch: a small group means this
    // thread keeps up with the producer, so the copies cost nothing the producer waits for, and the group's
    // storage goes straight back to the producer.
    struct KeptGroup {
        uint64_t number;
        std::vector<GsQueuedCommand> commands;
    };
    std::deque<KeptGroup> kept;
    size_t keptCommands = 0;
    std::vector<std::vector<GsQueuedCommand>> spare;  // emptied groups, their storage reused (kKeptCommandLimit slots)
    size_t spareSlots = 0;
    uint64_t groupNumber = 0;
    std::vector<GsQueuedCommand> group;
    const auto releaseGroup = [&](std::vector<GsQueuedCommand>&& commands) {
        commands.clear();
        if (spareSlots + commands.capacity() > kKeptCommandLimit) return;
        spareSlots += commands.capacity();
        spare.push_back(std::move(commands));
    };
    // Drops the kept groups no batch refers to any more; the state mutex held.
    const auto releaseUnreferenced = [&] {
        const uint64_t oldest = OldestReferencedGroup();
        while (!kept.empty() && kept.front().number < oldest) {
            keptCommands -= kept.front().commands.size();
            releaseGroup(std::move(kept.front().commands));
            kept.pop_front();
        }
    };
    GsCommandKind lastKind = GsCommandKind::DrawPrimitive;
    // Draws the pending batch and waits for the one in flight; a band job's failure surfaces here too.
    const auto drawPendingBatch = [&] {
        std::lock_guard state(m_stateMutex);
        try {
            FlushBatch(FlushReason::Idle);
            WaitInFlight();
        } catch (const std::exception& e) {
            reportFailure(lastKind, e.what());
        }
    };
    uint64_t taken = 0;  // the enqueued count when the group was taken
    for (;;) {
        {
            // The producer holds the queue mutex for every command it queues, briefly: a thread sleeping on the
            // mutex would make the producer's unlock a system call that wakes it.
            std::unique_lock lock(m_queueMutex, std::defer_lock);
            PollUntil(kPollForQueueMutex, [&] { return lock.try_lock(); });
            if (!lock.owns_lock()) lock.lock();
            if (m_queue.empty() && !m_quit) {
                GsTimedScope idle(GsTimeCategory::Idle);
                m_gsThreadSleeping = true;
                m_workCondition.wait(lock, [&] { return m_quit || !m_queue.empty(); });
                m_gsThreadSleeping = false;
            }
            if (m_queue.empty()) {
                lock.unlock();
                // The kept groups go with this thread: no batch may refer to them afterwards.
                drawPendingBatch();
                return;
            }
            group.swap(m_queue);
            taken = m_enqueued.load(std::memory_order_relaxed);
        }
        if (group.size() > 1) PrefetchRecord(group[1].primitive);
        m_spaceCondition.notify_all();
        ++groupNumber;
        const bool referable = group.size() >= kKeptGroupMinimum && group.size() * 2 >= group.capacity() &&
                               keptCommands + group.size() <= kKeptCommandLimit;
        const uint64_t recordGroup = referable ? groupNumber : kRecordCopied;

        // Counted without the queue mutex, which the producer takes for every command it queues, and without a
        // locked instruction, which would wait for the command's stores to reach memory. A thread waiting for the
        // count (an idle wait, a read-out waiting for this capture) is notified once it reaches the least target
        // posted; one whose target this test misses (its post not yet visible) is notified at the group's end.
        const auto countExecuted = [this] {
            const uint64_t executed = m_executed.load(std::memory_order_relaxed) + 1;
            m_executed.store(executed, std::memory_order_release);
            if (executed >= m_executedWakeAt.load(std::memory_order_relaxed)) {
                {
                    std::lock_guard lock(m_queueMutex);
                    m_executedWakeAt = UINT64_MAX;  // waiters still short of their targets post them again
                }
                m_spaceCondition.notify_all();
            }
        };
        for (size_t i = 0; i < group.size();) {
            if (group[i].kind == GsCommandKind::DrawPrimitive) {
                // A run of draws takes the state mutex once: DrawPrimitiveNow's work for each in turn.
                lastKind = GsCommandKind::DrawPrimitive;
                std::lock_guard lock(m_stateMutex);
                for (; i < group.size() && group[i].kind == GsCommandKind::DrawPrimitive; ++i) {
                    // Written on the producer's processor: fetched two draws ahead, their time to arrive.
                    if (i + 2 < group.size()) PrefetchRecord(group[i + 2].primitive);
                    try {
                        {
                            GsTimedScope timed(GsTimeCategory::SubmitOther);
                            DrawPrimitiveLocked(group[i].primitive, recordGroup);
                        }
                        LaunchEarly();
                    } catch (const std::exception& e) {
                        reportFailure(GsCommandKind::DrawPrimitive, e.what());
                    }
                    countExecuted();
                }
                continue;
            }
            const GsCommand& command = *group[i].other;
            if (i + 1 < group.size()) PrefetchRecord(group[i + 1].primitive);
            lastKind = command.kind;
            try {
                ExecuteCommand(command);
            } catch (const std::exception& e) {
                reportFailure(command.kind, e.what());
            }
            countExecuted();
            ++i;
        }
        // A waiter posts its target and then reads the count, this thread stores the count and then reads the
        // target: with a full fence on each side, either the waiter has seen the count or its target is seen
        // here, and it is then notified under the mutex (it has either seen the count or is waiting).
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (m_executedWakeAt.load(std::memory_order_relaxed) != UINT64_MAX) {
            {
                std::lock_guard lock(m_queueMutex);
                m_executedWakeAt = UINT64_MAX;
            }
            m_spaceCondition.notify_all();
        }
        bool more = false;
        {
            // A producer between two commands of one burst refills the queue within microseconds; polling that
            // long before the idle flush keeps the burst in one batch instead of drawing it in pieces, and takes
            // the next command without a wake-up.
            GsTimedScope idle(GsTimeCategory::Idle);
            more = PollUntil(kIdleFlushGrace, [&] { return m_enqueued.load(std::memory_order_acquire) != taken; });
        }

        if (!more) {
            // The queue ran dry: the last batch is drawn now.
            drawPendingBatch();
        }
        if (GsStatsEnabled()) PrintStats();
        {
            std::lock_guard lock(m_stateMutex);
            releaseUnreferenced();
            if (referable && OldestReferencedGroup() <= groupNumber) {
                keptCommands += group.size();
                kept.push_back({groupNumber, std::move(group)});
            } else {
                releaseGroup(std::move(group));
            }
            group = std::vector<GsQueuedCommand>();
        }
        if (!spare.empty()) {
            spareSlots -= spare.back().capacity();
            group = std::move(spare.back());
            spare.pop_back();
        }
    }
}

void GSCpuBackend::ExecuteCommand(const GsCommand& command) {
    GsTimedScope timed(categoryOf(command.kind));
    switch (command.kind) {
        case GsCommandKind::DrawPrimitive:
            DrawPrimitiveNow(command.primitive);
            break;
        case GsCommandKind::LoadClut:
            LoadClutNow(command.tex0, command.texclut);
            break;
        case GsCommandKind::BeginTransfer:
            BeginTransferNow(command.transfer);
            break;
        case GsCommandKind::TransferData:
            WriteTransferNow(command.bytes.data(), static_cast<uint32_t>(command.bytes.size()));
            break;
        case GsCommandKind::TextureFlush:
            TextureFlushNow();
            break;
        case GsCommandKind::ClearFramebuffer:
            ClearFramebufferNow(command.context, command.values[0]);
            break;
        case GsCommandKind::WritePixel:
            WritePixelNow(command.values[0], command.values[1], command.values[2], command.values[3], command.values[4],
                          command.values[5]);
            break;
        case GsCommandKind::CaptureFrame:
            Capture(command.display);
            break;
    }
}

void GSCpuBackend::Capture(const GsDisplayRequest& display) {
    {
        std::lock_guard lock(m_stateMutex);
        FlushBatch(FlushReason::Capture);
        WaitInFlight();
        if (m_memory == nullptr || m_size == 0) return;
        m_staging.assign(m_memory, m_memory + m_size);
    }
    std::lock_guard lock(m_frameMutex);
    m_frameCopy.swap(m_staging);
    m_frameDisplay = display;
}

void GSCpuBackend::ReadCapture(std::vector<uint8_t>& copy, GsDisplayRequest& display) {
    std::lock_guard lock(m_frameMutex);
    copy = m_frameCopy;
    display = m_frameDisplay;
}

void GSCpuBackend::PrintStats() {
    const std::string text = FormatGsStats(GsStats(), GsStatsClock::now());
    if (text.empty()) return;
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}
