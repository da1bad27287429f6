/*
 * Runs draws either on the calling thread or on worker threads, with one rasterizer per ring.
 * Submit prepares a draw, then pushes the same handle to the ring of each band it touches; a ring
 * is drawn in order by one thread at a time, guarded by m_drawing. Threads with nothing to do take
 * draws from other rings through helpOthers, and WaitIdle does likewise. WorkSemaphore puts
 * workers to sleep, and WakeRelay lets spinning workers issue wake-ups for the producer. Pushing
 * is for a single producer thread, since the write index is not claimed atomically.
 */
#include "moltra/GS/Renderers/SW/GSRasterizerList.h"

#include <algorithm>
#include <bit>
#include <new>

#include "common/Console.h"
#include "common/TextUtil.h"
#include "common/Threading.h"
#include "common/Timer.h"
#include "ext/mqgs/GsHost.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSPerfCounters.h"

namespace isa_native {

namespace {

constexpr int kSyncPointCounter = 7;  // "SyncPoint"

uint32_t clampedBudget(int64_t ns) {
    return static_cast<uint32_t>(std::clamp<int64_t>(ns, 0, UINT32_MAX));
}

}  // namespace

// ---- WakeRelay -------------------------------------------------------------------------------------------

bool WakeRelay::Attach(WorkSemaphore* signal, int& slot) {
    // With no slot left the semaphore gets no relay and PostWork releases it directly. The slot is
    // also a bit number in the 64-bit m_owed.
    if (m_count == kMaxSignals) return false;
    slot = m_count;
    m_signals[m_count++] = signal;
    return true;
}

// Returns true when another thread has issued or will issue the wake-up, false when the caller
// must.
bool WakeRelay::Defer(int slot) {
    const uint64_t bit = uint64_t{1} << slot;
    // The bit is set before the spinner count is read, and LeaveSpin lowers the count before
    // reading the bits. In sequentially consistent order at least one side sees the other, so the
    // wake-up is not lost.
    m_owed.fetch_or(bit, std::memory_order_seq_cst);
    // A spinner that stops after this load still sees the bit when it delivers on leaving.
    if (m_spinners.load(std::memory_order_seq_cst) > 0) return true;
    // Nobody spins: take the wake-up back unless a worker has issued it meanwhile.
    return (m_owed.fetch_and(~bit, std::memory_order_seq_cst) & bit) == 0;
}

void WakeRelay::LeaveSpin() {
    m_spinners.fetch_sub(1, std::memory_order_seq_cst);
    if (m_owed.load(std::memory_order_seq_cst) != 0) Deliver();
}

void WakeRelay::Deliver() {
    if (m_owed.load(std::memory_order_relaxed) == 0) return;
    // The exchange claims all the bits, so each owed wake-up is issued once. Clearing the lowest
    // set bit walks the slots: 1010 in binary wakes slot 1, then slot 3.
    for (uint64_t owed = m_owed.exchange(0, std::memory_order_acq_rel); owed != 0; owed &= owed - 1)
        m_signals[std::countr_zero(owed)]->Wake();
}

// ---- WorkSemaphore ---------------------------------------------------------------------------------------

WorkSemaphore::WorkSemaphore(int64_t spinNanoseconds, WakeRelay* relay) : m_budget(clampedBudget(spinNanoseconds)) {
    if (relay && relay->Attach(this, m_relay_slot)) m_relay = relay;
}

void WorkSemaphore::PostWork() {
    // Adding 2 must bring either waiting state to zero or above, since AwaitWork reads a
    // non-negative state as a post. Only a sleeper needs the semaphore; a spinner sees the state
    // change.
    if (m_state.fetch_add(2, std::memory_order_acq_rel) != kSleeping) return;
    if (!m_relay || !m_relay->Defer(m_relay_slot)) m_work.release();
}

void WorkSemaphore::AwaitWork(const std::function<HelpResult()>* help) {
    constexpr int32_t kPosts = 0x3FFFFFFF;
    int32_t s = m_state.load(std::memory_order_acquire);
    for (;;) {
        if (s >= 0 && (s & kPosts) != 0) {
            // All counted posts are taken at once, so one return can stand for many pushes and the
            // caller must empty its rings before waiting again. The idle flag survives.
            m_state.fetch_and(kIdleWaiter, std::memory_order_acq_rel);
            return;
        }
        if (m_state.compare_exchange_weak(s, kSpinning, std::memory_order_acq_rel, std::memory_order_acquire)) {
            if (s & kIdleWaiter) m_idle.release();
            break;
        }
    }

    // Spin for the budget, which does not run while other rings hold draws, then announce sleep and sleep,
    // issuing at every spin the wake-ups the producer handed over. The other rings are looked at every few spins only:
    // a worker that has not woken is late by far more, and the producer's stores to their indices need not fight the
    // helpers for the cache lines.
    constexpr uint32_t kHelpInterval = 8;
    if (m_relay) m_relay->EnterSpin();
    uint64_t spent = 0;
    uint32_t spins = 0;
    HelpResult found = HelpResult::kNothing;
    while (spent <= m_budget) {
        if (m_relay) m_relay->Deliver();
        // Runs at spins 0, 8, 16 and so on; in between, found keeps its last value, so a kQueued
        // answer holds the budget still until the next look.
        if (help && spins++ % kHelpInterval == 0) found = (*help)();
        if (found == HelpResult::kDrew) {
            spent = 0;
            spins = 0;
        } else {
            const uint32_t paused = SpinPauseBriefly();
            spent = found == HelpResult::kQueued ? 0 : spent + paused;
        }
        if (m_state.load(std::memory_order_acquire) >= 0) break;
    }
    // Must come before sleeping, or the producer would hand wake-ups to a thread that cannot
    // deliver them.
    if (m_relay) m_relay->LeaveSpin();
    // A negative state changes only by a post, so a failed swap to sleeping leaves the worker running.
    s = m_state.load(std::memory_order_acquire);
    if (s < 0 && m_state.compare_exchange_strong(s, kSleeping, std::memory_order_acq_rel, std::memory_order_acquire))
        m_work.acquire();
    m_state.fetch_and(kIdleWaiter, std::memory_order_acq_rel);
}

void WorkSemaphore::AwaitIdle() {
    uint64_t spent = 0;
    int32_t s = m_state.load(std::memory_order_acquire);
    while (s >= 0) {
        // Once the budget is spent, the flag asks the worker for a release when it next finds no
        // posts. A failed swap means the state moved, so it is read afresh. The flag stands for
        // one waiter, so one thread at a time may wait.
        if (spent > m_budget &&
            m_state.compare_exchange_strong(s, s | kIdleWaiter, std::memory_order_acq_rel, std::memory_order_acquire)) {
            m_idle.acquire();
            return;
        }
        spent += SpinPauseBriefly();
        s = m_state.load(std::memory_order_acquire);
    }
}

// ---- RasterJobQueue --------------------------------------------------------------------------------------

RasterJobQueue::RasterJobQueue(std::function<void()> onStart, std::function<void(Handle&)> onItem,
                               std::function<void()> onStop, int64_t spinNanoseconds,
                               std::function<HelpResult()> onHelp, WakeRelay* relay, RasterJobQueue* further)
    : m_on_start(std::move(onStart)),
      m_on_item(std::move(onItem)),
      m_on_stop(std::move(onStop)),
      m_on_help(std::move(onHelp)),
      m_further(further),
      m_post_to(&m_signal),
      m_ring(static_cast<Handle*>(::operator new (sizeof(Handle) * kSlots, std::align_val_t{32}))),
      m_signal(spinNanoseconds, relay) {
    std::uninitialized_default_construct_n(m_ring, kSlots);
    // Further rings have no thread, so their pushes must wake this one. This is set before the
    // thread starts.
    for (RasterJobQueue* q = m_further; q; q = q->m_further) q->m_post_to = &m_signal;
    try {
        m_thread = std::thread([this] { run(); });
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the ring is freed
        // here.
        std::destroy_n(m_ring, kSlots);
        ::operator delete (m_ring, std::align_val_t{32});
        throw;
    }
}

// A ring without a thread: its draws are taken by the queue that lists it as further, or by
// helpers.
RasterJobQueue::RasterJobQueue(std::function<void(Handle&)> onItem, int64_t spinNanoseconds,
                               std::function<HelpResult()> onHelp, RasterJobQueue* further)
    : m_on_item(std::move(onItem)),
      m_on_help(std::move(onHelp)),
      m_further(further),
      m_post_to(&m_signal),
      m_ring(static_cast<Handle*>(::operator new (sizeof(Handle) * kSlots, std::align_val_t{32}))),
      m_signal(spinNanoseconds) {
    std::uninitialized_default_construct_n(m_ring, kSlots);
}

RasterJobQueue::~RasterJobQueue() {
    if (!m_exit_requested.load(std::memory_order_acquire)) RequestExit();
    Join();
    // Draws the worker did not reach are released undrawn.
    for (uint32_t i = m_read.load(std::memory_order_acquire); i != m_write.load(std::memory_order_acquire);
         i = (i + 1) % kSlots)
        m_ring[i].Release();
    std::destroy_n(m_ring, kSlots);
    ::operator delete (m_ring, std::align_val_t{32});
}

bool RasterJobQueue::Full() const {
    // One slot stays unused, so that equal indices can only mean empty. The acquire load makes
    // sure the slot's old handle was released before Push writes over it.
    return (m_write.load(std::memory_order_relaxed) + 1) % kSlots == m_read.load(std::memory_order_acquire);
}

bool RasterJobQueue::Empty() const {
    return m_read.load(std::memory_order_acquire) == m_write.load(std::memory_order_acquire);
}

bool RasterJobQueue::Push(const Handle& draw) {
    if (Full()) return false;
    const uint32_t w = m_write.load(std::memory_order_relaxed);
    m_ring[w] = draw;
    // The release store publishes the handle, and the post follows it so that a woken worker finds
    // the ring non-empty.
    m_write.store((w + 1) % kSlots, std::memory_order_release);
    m_post_to->PostWork();
    return true;
}

void RasterJobQueue::RequestExit() {
    m_exit_requested.store(true, std::memory_order_release);
    if (m_thread.joinable()) m_signal.PostWork();
}

void RasterJobQueue::Join() {
    if (m_thread.joinable()) m_thread.join();
}

// The caller must hold m_drawing: the read index and the rasterizer behind m_on_item have no other
// guard.
void RasterJobQueue::drawHeld(bool one) {
    uint32_t r = m_read.load(std::memory_order_acquire);
    while (r != m_write.load(std::memory_order_acquire) && !m_exit_requested.load(std::memory_order_acquire)) {
        m_on_item(m_ring[r]);
        // Released before the index moves, because after that the producer may reuse the slot. The
        // index moves after drawing, so Empty also means finished.
        m_ring[r].Release();
        r = (r + 1) % kSlots;
        m_read.store(r, std::memory_order_release);
        // A producer asleep in AwaitDrawn queues nothing: it is woken once, when the ring is empty. Both sides
        // exchange the flag, so either the producer's exchange follows this one and sees the read index stored
        // above, or this one follows the producer's and sees it waiting.
        if (r == m_write.load(std::memory_order_acquire) && m_drawn_wanted.exchange(false, std::memory_order_acq_rel))
            m_drawn.release();
        if (one) break;
    }
}

bool RasterJobQueue::TryDrawOne() {
    if (m_exit_requested.load(std::memory_order_acquire) || Empty()) return false;
    // The load avoids a needless write while another thread holds the ring. The acquire pairs with
    // the release below, which passes the rasterizer's state between threads.
    if (m_drawing.load(std::memory_order_relaxed) || m_drawing.exchange(true, std::memory_order_acquire)) return false;
    const uint32_t before = m_read.load(std::memory_order_relaxed);
    drawHeld(true);
    // The ring may have been emptied between the first check and the claim, so progress is read
    // from the index.
    const bool drew = m_read.load(std::memory_order_relaxed) != before;
    m_drawing.store(false, std::memory_order_release);
    return drew;
}

void RasterJobQueue::drawQueued() {
    // A helper's current draw still counts as queued, so the worker stays here until it is
    // finished.
    while (!m_exit_requested.load(std::memory_order_acquire) && !Empty()) {
        if (!m_drawing.load(std::memory_order_relaxed) && !m_drawing.exchange(true, std::memory_order_acquire)) {
            drawHeld(false);
            m_drawing.store(false, std::memory_order_release);
        } else if (!(m_on_help && m_on_help() == HelpResult::kDrew)) {
            SpinPauseBriefly();  // a helper is drawing a draw of this ring
        }
    }
}

uint32_t RasterJobQueue::Queued() const {
    const uint32_t w = m_write.load(std::memory_order_acquire);
    return (w + kSlots - m_read.load(std::memory_order_acquire)) % kSlots;
}

void RasterJobQueue::drawRings() {
    while (!m_exit_requested.load(std::memory_order_acquire)) {
        RasterJobQueue* pick = nullptr;
        uint32_t most = 0;
        bool queued = false;
        for (RasterJobQueue* q = this; q; q = q->m_further) {
            const uint32_t n = q->Queued();
            queued = queued || n != 0;
            // Takes the longest ring that is free, the earlier one on a tie, and looks again after
            // each draw: counts of 2, 5 and 3 pick the second. Rings held by others still count in
            // queued, so the worker does not leave early.
            if (n > most && !q->m_drawing.load(std::memory_order_relaxed)) {
                pick = q;
                most = n;
            }
        }
        if (!queued) return;
        // Rings held by helpers: help elsewhere meanwhile.
        if (!(pick && pick->TryDrawOne()) && !(m_on_help && m_on_help() == HelpResult::kDrew)) SpinPauseBriefly();
    }
}

void RasterJobQueue::AwaitDrawn(const std::function<HelpResult()>& help) {
    uint64_t spent = 0;
    while (!Empty()) {
        const HelpResult found = help();
        if (found == HelpResult::kDrew) {
            spent = 0;
            continue;
        }
        if (spent <= m_signal.SpinBudget()) {
            const uint32_t paused = SpinPauseBriefly();
            if (found != HelpResult::kQueued) spent += paused;
            continue;
        }
        m_drawn_wanted.exchange(true, std::memory_order_acq_rel);
        // Looks again after raising the flag, in case the last draw ended in between. If taking
        // the flag back finds it already cleared, a worker has released or is about to release
        // m_drawn, and that release must be consumed here.
        if (!Empty() || !m_drawn_wanted.exchange(false, std::memory_order_acq_rel)) m_drawn.acquire();
    }
}

void RasterJobQueue::run() {
    if (m_on_start) m_on_start();
    const std::function<HelpResult()>* help = m_on_help ? &m_on_help : nullptr;
    for (;;) {
        m_signal.AwaitWork(help);
        if (m_exit_requested.load(std::memory_order_acquire)) break;
        if (m_further)
            drawRings();
        else
            drawQueued();
    }
    if (m_on_stop) m_on_stop();
}

// ---- Preparing a draw ------------------------------------------------------------------------------------

bool GSPrepareRasterDraw(GSDrawScanline& drawer, GSRasterizerData& data, IRasterizer* waitFor) {
    if (!drawer.PrepareDraw(data)) {
        // Workers must be done before the cache is reset, since queued draws may use functions
        // held in it.
        if (waitFor) waitFor->WaitIdle();
        drawer.ResetJitCache();
        drawer.PrepareDraw(data);
    }
    const bool complete = data.setup_fn && data.scanline_fn && (!data.draw_constants.key.aa1() || data.edge_fn);
    if (!complete)
        ConsoleErrorf("GS: no functions for the draw of key %016llx, the draw is dropped",
                      static_cast<unsigned long long>(data.draw_constants.key.raw));
    return complete;
}

// ---- GSSingleRasterizer ----------------------------------------------------------------------------------

GSSingleRasterizer::GSSingleRasterizer() : m_rasterizer(&m_drawer, 0, 1) {}

GSSingleRasterizer::~GSSingleRasterizer() = default;

void GSSingleRasterizer::Submit(GSRingHeap::SharedPtr<GSRasterizerData>& draw) {
    DrawNow(*draw);
}

void GSSingleRasterizer::DrawNow(GSRasterizerData& data) {
    if (GSPrepareRasterDraw(m_drawer, data, nullptr)) m_rasterizer.RenderData(data);
}

int32_t GSSingleRasterizer::TakePixelCount(bool reset) {
    const int32_t n = m_rasterizer.PixelSum();
    if (reset) m_rasterizer.ResetPixelSum();
    return n;
}

void GSSingleRasterizer::DumpStats() {
    GSDrawScanline::DumpDrawStats(m_drawer.ScanlineFunctions());
}

// ---- GSRasterizerList ------------------------------------------------------------------------------------

GSRasterizerList::GSRasterizerList(int threads)
    : m_relay(std::make_unique<WakeRelay>()),
      m_worker_count(threads),
      m_rings(new std::atomic<RasterJobQueue*>[RingCount(threads)]),
      m_ring_count(RingCount(threads)),
      m_band_shift(GSRasterizer::BandShiftOption()) {
    // Helpers pass over null rings, since early workers run while Create is still adding others.
    for (int i = 0; i < m_ring_count; ++i) m_rings[i].store(nullptr, std::memory_order_relaxed);
    const int entries = GSRasterizer::BandTableSize(m_band_shift, m_ring_count);
    m_band_worker = static_cast<uint8_t*>(::operator new (entries, std::align_val_t{64}));
    // Must match the ownership rule in GSRasterizer, so that ring i gets just the bands its
    // rasterizer i draws.
    for (int b = 0; b < entries; ++b) m_band_worker[b] = static_cast<uint8_t>(b % m_ring_count);
}

GSRasterizerList::~GSRasterizerList() {
    ::operator delete (m_band_worker, std::align_val_t{64});
    // A worker may be helping with any ring: every thread stops before the first ring goes.
    for (auto& q : m_workers) q->RequestExit();
    for (auto& q : m_workers) q->Join();
    for (auto& q : m_workers) q.reset();
    for (auto& r : m_rasterizers) r.reset();
}

std::unique_ptr<IRasterizer> GSRasterizerList::Create(int threads) {
    const int n = std::max(threads, 0);
    if (n == 0) {
        try {
            return std::make_unique<GSSingleRasterizer>();
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }

    std::unique_ptr<GSRasterizerList> list(new GSRasterizerList(n));
    const std::vector<uint32_t>& processors = GsHost::GetPinnableProcessors();
    const bool wanted = ActiveGSOptions.SoftwarePinThreads != 0;
    // Pinning is all or nothing: too few processors for the workers leaves every one unpinned.
    const bool pin = wanted && static_cast<size_t>(n) <= processors.size();
    if (wanted && !pin && ConsoleMaxLevel() >= kLevelWarning)
        ConsoleWriteFormatted(kLevelWarning, kColorWarning,
                              "Not pinning SW threads, we need {} processors, but only have {}", n, processors.size());

    const int64_t spin = GsHost::RasterWaitSpinNanoseconds();
    const int rings = list->m_ring_count;
    for (int i = 0; i < rings; ++i)
        list->m_rasterizers.push_back(std::make_unique<GSRasterizer>(&list->m_drawer, i, rings));
    // Rasterizer 0 of 1 owns every band; SubmitSerial uses it to draw a record whole on the
    // calling thread.
    list->m_serial = std::make_unique<GSRasterizer>(&list->m_drawer, 0, 1);
    // The further rings first, the last of them first: a worker's thread may draw its further rings as soon as
    // it starts.
    std::vector<std::unique_ptr<RasterJobQueue>> further(rings - n);
    // Ring i leads on to ring i + n: with 2 workers and 6 rings, worker 0 has rings 0, 2 and 4,
    // worker 1 has 1, 3 and 5.
    for (int i = rings - 1; i >= n; --i) {
        GSRasterizer* r = list->m_rasterizers[i].get();
        further[i - n] = std::make_unique<RasterJobQueue>([r](RasterJobQueue::Handle& draw) { r->RenderData(*draw); },
                                                          spin, [l = list.get(), i] { return l->helpOthers(i); },
                                                          i + n < rings ? further[i].get() : nullptr);
    }
    for (int i = 0; i < n; ++i) {
        const uint64_t mask = pin ? uint64_t{1} << (processors[i] % 64) : 0;
        GSRasterizer* r = list->m_rasterizers[i].get();
        auto onStart = [i, mask] {
            Threading::NameCurrentThread(TextUtil::PrintfToString("GS-SW-%d", i).c_str());
            Threading::OwnedThreadHandle handle = Threading::OwnedThreadHandle::OpenCallingThread();
            if (mask != 0) {
                if (ConsoleMaxLevel() >= kLevelInfo)
                    ConsoleWriteFormatted(kLevelInfo, kColorWhite, "Pinning GS thread {} to CPU {} (0x{:x})", i,
                                          std::countr_zero(mask), mask);
                handle.PinToProcessors(mask);
            }
            CloseThreadHandleDeleter(std::move(handle), i);
        };
        auto onItem = [r](RasterJobQueue::Handle& draw) { r->RenderData(*draw); };
        auto onHelp = [l = list.get(), i] { return l->helpOthers(i); };
        list->m_workers.push_back(std::make_unique<RasterJobQueue>(
            std::move(onStart), std::move(onItem), [] {}, spin, std::move(onHelp), list->m_relay.get(),
            i < static_cast<int>(further.size()) ? further[i].get() : nullptr));
        list->m_rings[i].store(list->m_workers.back().get(), std::memory_order_release);
    }
    for (int i = n; i < rings; ++i) {
        // Appended in ring order, so that m_workers[ring] is the queue Submit looks up.
        list->m_workers.push_back(std::move(further[i - n]));
        list->m_rings[i].store(list->m_workers.back().get(), std::memory_order_release);
    }
    return list;
}

void GSRasterizerList::Submit(GSRingHeap::SharedPtr<GSRasterizerData>& draw) {
    GSRasterizerData& d = *draw;
    const GSRect& s = d.scissor;
    // Rows beyond the 2048-row screen have no band.
    const int top = std::clamp(std::clamp(d.bounds.top, s.top, s.bottom), 0, 2048);
    const int bottom = std::clamp(std::clamp(d.bounds.bottom, s.top, s.bottom), 0, 2048);
    if (!GSPrepareRasterDraw(m_drawer, d, this)) return;

    const int n = m_ring_count;
    const int first = top >> m_band_shift;
    // Bands repeat their rings after n, so at most n bands are visited and no ring gets the draw
    // twice. With a shift of 4, 4 rings, top 20 and bottom 100, first is 1 and the last band
    // touched is 6, but end is 5: rings 1, 2, 3 and 0.
    const int end = std::min(first + n, (bottom + (1 << m_band_shift) - 1) >> m_band_shift);
    for (int b = first; b < end; ++b) {
        RasterJobQueue& q = *m_workers[m_band_worker[b]];
        while (!q.Push(draw)) std::this_thread::yield();
    }
}

void GSRasterizerList::SubmitSerial(GSRingHeap::SharedPtr<GSRasterizerData>& draw) {
    // The serial rasterizer writes rows of every band, so earlier draws must be finished first.
    WaitIdle();
    if (GSPrepareRasterDraw(m_drawer, *draw, this)) m_serial->RenderData(*draw);
}

HelpResult GSRasterizerList::helpOthers(int worker) {
    bool queued = false;
    for (int k = 1; k <= m_ring_count; ++k) {
        // Starts just past the caller's ring so that helpers spread out: worker 2 of 4 tries 3, 0,
        // 1. A worker of -1 tries all rings from 0.
        const int ring = (worker + k) % m_ring_count;
        if (ring == worker) continue;
        RasterJobQueue* q = m_rings[ring].load(std::memory_order_acquire);
        if (!q) continue;
        if (q->TryDrawOne()) return HelpResult::kDrew;
        queued = queued || !q->Empty();
    }
    return queued ? HelpResult::kQueued : HelpResult::kNothing;
}

void GSRasterizerList::WaitIdle() {
    if (AllIdle()) return;
    // The waiting thread draws too, taking the draws of rings whose workers have not woken yet.
    const std::function<HelpResult()> help = [this] { return helpOthers(-1); };
    // Waiting ring by ring works because the one thread that pushes is the one waiting here.
    for (auto& q : m_workers) q->AwaitDrawn(help);
    GSGlobalPerfCounters.counters[kSyncPointCounter] += 1;
}

bool GSRasterizerList::AllIdle() {
    return std::all_of(m_workers.begin(), m_workers.end(), [](const auto& q) { return q->Empty(); });
}

int32_t GSRasterizerList::TakePixelCount(bool reset) {
    // Unsigned sums wrap without undefined behaviour. The counters are plain integers, so the
    // workers must be idle during the call.
    uint32_t sum = static_cast<uint32_t>(m_serial->PixelSum());
    if (reset) m_serial->ResetPixelSum();
    for (auto& r : m_rasterizers) {
        sum += static_cast<uint32_t>(r->PixelSum());
        if (reset) r->ResetPixelSum();
    }
    return static_cast<int32_t>(sum);
}

}  // namespace isa_native
