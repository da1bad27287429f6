#pragma once

// How draw records reach the rasterizers: IRasterizer, drawn at once on the caller's thread by
// GSSingleRasterizer, or handed by GSRasterizerList to N worker threads ("GS-SW-%d") that share the screen
// in bands. Each worker has a spin-then-sleep wake-up signal and single-producer rings of draw handles, one
// per band rasterizer. With two workers or more each owns four rasterizers: a worker that the host does not
// run then holds back a quarter as much, idle workers can draw the rings it has not begun, and at the end of
// a frame the draws left sit in more, shorter rings that idle workers can take.
// The thread that owns the object is the only producer.
//
// A ring is drawn by whichever thread holds its drawing lock: its own worker, or an idle worker that helps
// while the owner has not woken yet. The lock keeps a ring's draws in order on its own rasterizer, so the
// pixels are the same whoever draws them; only the time a late worker costs changes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <semaphore>
#include <thread>
#include <vector>

#include "moltra/GS/Renderers/SW/GSDrawScanline.h"
#include "moltra/GS/Renderers/SW/GSRasterizer.h"
#include "moltra/GS/Renderers/SW/GSRasterizerData.h"
#include "moltra/GS/Renderers/SW/GSRingHeap.h"
#include "moltra/GS/Renderers/SW/GSVirtualAlignedClass.h"

namespace isa_native {

class IRasterizer : public GSVirtualAlignedClass<32> {
public:
    // Prepares the draw and draws or queues it; the caller's handle is not consumed.
    virtual void Submit(GSRingHeap::SharedPtr<GSRasterizerData>& draw) = 0;
    // Prepares the draw and draws it whole on the calling thread after every queued draw: for a draw whose
    // bands reach the same bytes of local memory, which threads drawing the bands at once would race for.
    virtual void SubmitSerial(GSRingHeap::SharedPtr<GSRasterizerData>& draw) = 0;
    // Returns once every queued draw is drawn.
    virtual void WaitIdle() = 0;
    virtual bool AllIdle() = 0;
    // Pixels drawn since the last reset, over all rasterizers; taken after WaitIdle.
    virtual int32_t TakePixelCount(bool reset) = 0;
    virtual void DumpStats() = 0;
};

class WorkSemaphore;

// What an idle worker's help found: nothing queued on any other ring, a draw it drew, or queued draws that
// other threads hold.
enum class HelpResult : uint8_t { kNothing, kDrew, kQueued };

// Wake-ups of sleeping workers that the producer hands to a worker spinning idle. A kernel wake-up costs the
// thread that issues it several microseconds, and tens of microseconds on a loaded host; the producer's time
// gates every worker, an idle worker's does not. With no worker spinning, the producer wakes the sleeper
// itself, so no wake-up waits on a thread that will not come.
class WakeRelay {
public:
    static constexpr int kMaxSignals = 64;

    // Signals take part in the order they are attached, up to kMaxSignals; true when this one does.
    bool Attach(WorkSemaphore* signal, int& slot);
    // Producer: the signal in the slot found its worker asleep. True when a spinning worker will wake it;
    // false when the caller must.
    bool Defer(int slot);
    // A worker starts or stops spinning; it delivers what is owed when it stops.
    void EnterSpin() { m_spinners.fetch_add(1, std::memory_order_seq_cst); }
    void LeaveSpin();
    // Wakes every worker whose wake-up is owed.
    void Deliver();

private:
    WorkSemaphore* m_signals[kMaxSignals] = {};
    int m_count = 0;
    alignas(64) std::atomic<uint64_t> m_owed{0};
    alignas(64) std::atomic<int32_t> m_spinners{0};
};

// The wake-up signal of one worker. State >= 0: running, bits 0-29 count posts (2 each), bit 30 set by a
// producer sleeping until the worker goes idle; -2: idle and spinning; -1: idle and asleep.
class WorkSemaphore {
public:
    static constexpr int32_t kIdleWaiter = 0x40000000;
    static constexpr int32_t kSpinning = -2;
    static constexpr int32_t kSleeping = -1;

    // The spin budget in nanoseconds; above the 32-bit range it is clamped. With a relay, the wake-ups this
    // signal owes its sleeping worker may be issued by another worker that spins.
    explicit WorkSemaphore(int64_t spinNanoseconds, WakeRelay* relay = nullptr);

    void PostWork();  // producer
    // Worker: returns when work was posted. While it spins, help (when given) is called every few spins;
    // each time help reports that it drew something, the spin starts over, and while it reports draws that
    // other threads are drawing, the budget does not run down: the frame is still being drawn, and a worker
    // asleep when its next draws come would cost them a wake-up.
    void AwaitWork(const std::function<HelpResult()>* help = nullptr);
    void AwaitIdle();  // producer: returns when the worker is idle

    int32_t State() const { return m_state.load(std::memory_order_acquire); }
    uint32_t SpinBudget() const { return m_budget; }
    // Releases the work semaphore once (a wake-up owed to the sleeping worker).
    void Wake() { m_work.release(); }

private:
    WakeRelay* m_relay = nullptr;
    int m_relay_slot = -1;
    std::counting_semaphore<0x7FFFFFFF> m_work{0};
    std::counting_semaphore<0x7FFFFFFF> m_idle{0};
    std::atomic<int32_t> m_state{0};
    uint32_t m_budget;
};

// One ring of 65,536 draw handles with its signal, and the worker thread that draws it; a ring without a
// thread is a further ring of another worker, which draws it alongside its own.
class RasterJobQueue {
public:
    using Handle = GSRingHeap::SharedPtr<GSRasterizerData>;
    static constexpr uint32_t kSlots = 65536;

    // Starts the thread at once: on_start, then work until destruction, then on_stop. on_help, when given,
    // is what the worker does while it spins idle: draw one draw of another ring, and say what it found.
    RasterJobQueue(std::function<void()> onStart, std::function<void(Handle&)> onItem, std::function<void()> onStop,
                   int64_t spinNanoseconds, std::function<HelpResult()> onHelp = {}, WakeRelay* relay = nullptr,
                   RasterJobQueue* further = nullptr);
    // A ring without a thread: drawn by the worker whose queue names it as a further ring, and by helpers;
    // further is the next further ring of that worker.
    RasterJobQueue(std::function<void(Handle&)> onItem, int64_t spinNanoseconds, std::function<HelpResult()> onHelp,
                   RasterJobQueue* further = nullptr);
    // Stops the worker, joins it and releases every handle that was not drawn.
    ~RasterJobQueue();
    RasterJobQueue(const RasterJobQueue&) = delete;
    RasterJobQueue& operator=(const RasterJobQueue&) = delete;

    bool Full() const;
    bool Empty() const;
    // Producer only: stores a new reference in the next slot and wakes the worker; false when full.
    bool Push(const Handle& draw);
    WorkSemaphore& Signal() { return m_signal; }

    // Any thread: draws the oldest queued draw when the ring's drawing lock is free; false when it drew none.
    bool TryDrawOne();
    // Producer: returns once every draw queued so far is drawn, by the worker or by a helper. Calls help
    // while it waits; when help finds nothing, spins for the budget, then sleeps until the ring is empty.
    // While help reports draws that other threads hold, the budget does not run: those draws end the wait
    // soon, and a producer woken late from sleep would start the next draws late, to workers whose own
    // budgets ran out meanwhile.
    void AwaitDrawn(const std::function<HelpResult()>& help);
    // Asks the worker to stop after the draw in hand; Join (or the destructor) waits for it.
    void RequestExit();
    void Join();

private:
    friend class GSRasterizerListProbe;
    void run();
    // Draws from the read index while the lock is held and the ring has draws.
    void drawHeld(bool one);
    void drawQueued();
    // Draws this worker's ring and its further rings until all are empty, one draw at a time from the free
    // ring with the most queued draws: each ring advances with the others, and none is left to be drawn alone,
    // one draw after another, at the end of a frame while the other workers idle.
    void drawRings();
    uint32_t Queued() const;

    std::function<void()> m_on_start;
    std::function<void(Handle&)> m_on_item;
    std::function<void()> m_on_stop;
    std::function<HelpResult()> m_on_help;
    std::atomic<bool> m_exit_requested{false};
    RasterJobQueue* m_further = nullptr;  // the next further ring this queue's worker draws
    WorkSemaphore* m_post_to;             // the signal of the worker that draws this ring
    Handle* m_ring;
    alignas(64) std::atomic<uint32_t> m_write{0};
    alignas(64) std::atomic<uint32_t> m_read{0};
    std::atomic<bool> m_drawing{false};       // the drawing lock: held by the thread drawing this ring
    std::atomic<bool> m_drawn_wanted{false};  // a producer sleeps in AwaitDrawn
    std::binary_semaphore m_drawn{0};
    alignas(64) WorkSemaphore m_signal;
    std::thread m_thread;
};

class GSSingleRasterizer final : public IRasterizer {
public:
    GSSingleRasterizer();
    ~GSSingleRasterizer() override;

    void Submit(GSRingHeap::SharedPtr<GSRasterizerData>& draw) override;
    void SubmitSerial(GSRingHeap::SharedPtr<GSRasterizerData>& draw) override { Submit(draw); }
    void WaitIdle() override {}
    bool AllIdle() override { return true; }
    int32_t TakePixelCount(bool reset) override;
    void DumpStats() override;

    // Prepares the record as Submit does and draws it on the calling thread.
    void DrawNow(GSRasterizerData& data);

private:
    GSDrawScanline m_drawer;
    GSRasterizer m_rasterizer;
};

class GSRasterizerList final : public IRasterizer {
public:
    // More workers than this share no screen usefully: the renderer clamps its thread count to it.
    static constexpr int kMaxThreads = 64;

    // threads <= 0: a GSSingleRasterizer; otherwise a list with that many workers.
    static std::unique_ptr<IRasterizer> Create(int threads);

    ~GSRasterizerList() override;

    void Submit(GSRingHeap::SharedPtr<GSRasterizerData>& draw) override;
    void SubmitSerial(GSRingHeap::SharedPtr<GSRasterizerData>& draw) override;
    void WaitIdle() override;
    bool AllIdle() override;
    int32_t TakePixelCount(bool reset) override;
    void DumpStats() override {}

    int Workers() const { return m_worker_count; }
    // Band rasterizers (and rings) of a list of that many workers: four a worker, one for a lone worker (its
    // further ring would be drawn by the producer while it waits, a second thread).
    static constexpr int kRingsPerWorker = 4;
    static int RingCount(int threads) { return threads > 1 ? kRingsPerWorker * threads : threads; }

private:
    friend class GSRasterizerListProbe;
    explicit GSRasterizerList(int threads);
    // Draws one queued draw of a ring other than the worker's (of any ring for worker -1, the producer).
    HelpResult helpOthers(int worker);

    GSDrawScanline m_drawer;
    std::vector<std::unique_ptr<GSRasterizer>> m_rasterizers;
    std::unique_ptr<GSRasterizer> m_serial;  // every band: the draws drawn whole on the producer's thread
    std::unique_ptr<WakeRelay> m_relay;  // outlives the workers; its own allocation keeps its alignment
    // Every ring in band order: the workers' own rings first, then their further rings in the same order.
    std::vector<std::unique_ptr<RasterJobQueue>> m_workers;
    int m_worker_count = 0;
    // The rings as the helping workers see them: filled while the threads already run.
    std::unique_ptr<std::atomic<RasterJobQueue*>[]> m_rings;
    int m_ring_count = 0;
    uint8_t* m_band_worker = nullptr;
    int32_t m_band_shift;
};

// Binds the draw's functions through the drawer; after a full code area it waits for idle workers (the
// list's WaitIdle), resets the code area and tries once more. False when the draw still lacks a function.
bool GSPrepareRasterDraw(GSDrawScanline& drawer, GSRasterizerData& data, IRasterizer* waitFor);

}  // namespace isa_native
