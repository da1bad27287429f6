#pragma once
// The drawing backend the GS front end holds by owning pointer, the records the front end hands it, and its one
// implementation, the CPU GS backend: a software GS that draws into the runtime's 4 MiB GS local memory.
//
// In direct mode the CPU backend does each operation's work at once on the calling thread. In threaded mode the
// operations that change local memory are queued for its "GSThread", which does the same work in order.
// Primitives that cannot interfere through local memory are collected into batches and drawn in row bands on
// 1 to 16 raster threads (the thread that launches a batch is one of them), with the result of a serial draw.
//
// Locks, in the order taken: the state mutex, the queue mutex, the frame mutex, the raster workers' mutex. The
// queue mutex is never held while the state mutex is taken; the workers' mutex is taken under the state mutex;
// the frame mutex is taken with no other backend lock held.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/Threading.h"
#include "runtime/gscpu/GSCpuBatch.h"
#include "runtime/gscpu/GSCpuCommand.h"
#include "runtime/gscpu/GSCpuLocalMemory.h"
#include "runtime/gscpu/GSCpuPageCache.h"
#include "runtime/gscpu/GSCpuPixel.h"
#include "runtime/gscpu/GSRasterRecords.h"

// ---- The interface, in slot order ----

class GSRasterBackend {
public:
    virtual ~GSRasterBackend() = default;

    // Binds the 4 MiB GS local memory (null with size 0 detaches). Throws std::invalid_argument for a non-null
    // memory below 4 MiB. Waits for queued work and resets on the new memory.
    virtual void AttachMemory(uint8_t* memory, uint32_t size) = 0;
    // Waits for queued work, flushes the pending batch and resets page, CLUT and transfer state.
    virtual void Reset() = 0;
    // A record with vertex count 0 is ignored; the record may be reused as soon as the call returns.
    virtual void DrawPrimitive(const GsPrimitiveRecord& prim) = 0;
    // The CLUT load TEX0's CLD asks for.
    virtual void LoadClut(const GsTex0& tex0, const GsTexClut& texclut) = 0;
    // Starts the transfer XDIR selects.
    virtual void BeginTransfer(const GsTransferRegisters& regs) = 0;
    // Host-to-local image data for the transfer in progress; null or empty is ignored.
    virtual void WriteTransfer(const uint8_t* data, uint32_t size) = 0;
    virtual void Flush() = 0;
    virtual void TextureFlush() = 0;
    // Mode: 0 FINISH, 2 display read-back, 4 reset and backend replacement.
    virtual void Sync(uint8_t mode) = 0;
    // Fills result with the displayed picture and returns it; all zero when nothing can be read.
    virtual GsDisplayFrame& ReadDisplayFrame(GsDisplayFrame& result, const GsDisplayRequest& request) = 0;
    // Fills the context's frame buffer with the colour (RGBA8, R in the low byte); true when handled.
    virtual bool ClearFramebuffer(const GSContext& context, uint32_t colour) = 0;
    // Local-to-host data of the current transfer; returns the bytes copied.
    virtual uint32_t ReadTransfer(uint8_t* destination, uint32_t capacity) = 0;
    virtual uint32_t ReadPixel(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y) = 0;
    virtual void WritePixel(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t value) = 0;
    // Waits for queued work and copies the whole local memory.
    virtual void CopyLocalMemory(std::vector<uint8_t>& out) = 0;
    virtual GsTransferState GetTransferState() = 0;
};

class alignas(64) GSCpuBackend final : public GSRasterBackend {
public:
    static constexpr uint32_t kLocalMemorySize = kGsLocalMemoryBytes;
    // Commands that may wait for the GS thread; a producer finding the queue this full blocks.
    static constexpr size_t kQueueLimit = 2048;
    // How long the GS thread, its queue run dry, polls for further commands before it draws the pending batch.
    static constexpr std::chrono::microseconds kIdleFlushGrace{200};
    // The queue groups the GS thread keeps while batches refer to their records: groups of at least this many
    // commands, holding at most kKeptCommandLimit together (a full batch and a full queue). The emptied groups
    // kept for reuse hold at most as many slots.
    static constexpr size_t kKeptGroupMinimum = kQueueLimit / 4;
    static constexpr size_t kKeptCommandLimit = 8192 + kQueueLimit;
    // How long a thread waiting for the GS thread's executed count polls it before it sleeps.
    static constexpr std::chrono::microseconds kPollForExecuted{200};
    // How long the GS thread tries for the queue mutex before it sleeps on it.
    static constexpr std::chrono::microseconds kPollForQueueMutex{50};
    // The pending batch the GS thread launches while further draws follow.
    static constexpr size_t kEarlyLaunchPrimitives = 128;

    class RasterWorkers;

    GSCpuBackend();
    ~GSCpuBackend() override;
    GSCpuBackend(const GSCpuBackend&) = delete;
    GSCpuBackend& operator=(const GSCpuBackend&) = delete;

    // Switches between direct and threaded mode (threaded: the GS thread runs). Switched once, before the backend
    // is handed to the front end. Throws std::system_error when the thread cannot be started.
    void SetThreaded(bool threaded);
    bool IsThreaded() const { return m_threaded.load(std::memory_order_relaxed); }

    // The display source of the threaded backend: the runtime's GS privileged slots (indexed by register address
    // / 16, the vblank count at 16) and the vblank count last seen from them. Whenever the count has moved on
    // when a command is queued, a frame capture is queued before it. Set under the queue mutex.
    void SetDisplaySource(const std::atomic<uint64_t>* privilegedSlots, uint64_t lastFrameCount);
    const std::atomic<uint64_t>* DisplaySource();
    uint64_t LastFrameCount();

    void AttachMemory(uint8_t* memory, uint32_t size) override;
    void Reset() override;
    void DrawPrimitive(const GsPrimitiveRecord& prim) override;
    void LoadClut(const GsTex0& tex0, const GsTexClut& texclut) override;
    void BeginTransfer(const GsTransferRegisters& regs) override;
    void WriteTransfer(const uint8_t* data, uint32_t size) override;
    void Flush() override;
    void TextureFlush() override;
    void Sync(uint8_t mode) override;
    GsDisplayFrame& ReadDisplayFrame(GsDisplayFrame& result, const GsDisplayRequest& request) override;
    bool ClearFramebuffer(const GSContext& context, uint32_t colour) override;
    uint32_t ReadTransfer(uint8_t* destination, uint32_t capacity) override;
    uint32_t ReadPixel(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y) override;
    void WritePixel(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t value) override;
    void CopyLocalMemory(std::vector<uint8_t>& out) override;
    GsTransferState GetTransferState() override;

    // Counts the pixels of an RGBA8 image (rows 2560 bytes apart) whose R, G or B is not zero.
    static uint64_t CountLitPixels(const uint8_t* image, uint32_t columns, uint32_t rows);

    // ---- Local-memory addressing ----

    // Builds the process-wide swizzle tables; the first constructor calls it, once per process.
    static void BuildSwizzleTables();
    // How many times this process has built them (1 once any backend exists).
    static uint32_t SwizzleTableBuilds();
    // The direct byte-offset function of a frame or depth format: PSM 0, 1, 2, 10, 48, 49, 50 and 58.
    static PixelOffsetFn PixelOffsetFunction(uint32_t psm);

    // ---- The direct work of the operations; each takes the state mutex ----

    void DrawPrimitiveNow(const GsPrimitiveRecord& prim);
    void LoadClutNow(const GsTex0& tex0, const GsTexClut& texclut);
    void BeginTransferNow(const GsTransferRegisters& regs);
    void WriteTransferNow(const uint8_t* data, uint32_t size);
    void FlushNow();
    void TextureFlushNow();
    // Fills the scissor rectangle of the context's frame buffer (PSMCT32, PSMCT24, PSMCT16 or PSMCT16S) with the
    // colour under FBMSK; false, writing nothing, for other formats, FBW 0 or no memory.
    bool ClearFramebufferNow(const GSContext& context, uint32_t colour);
    void WritePixelNow(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t value);
    void CopyLocalMemoryNow(std::vector<uint8_t>& out);

    // ---- The command queue of threaded mode ----

    // Appends a copy of the command for the GS thread, first a frame capture when the display source's vblank
    // count has moved on. Blocks while kQueueLimit commands wait.
    void EnqueueCommand(const GsCommand& command);
    // The same for a draw command, built in its queue slot.
    void EnqueuePrimitive(const GsPrimitiveRecord& prim);
    // Under the queue mutex: appends a capture of the display source when its vblank count has moved on since the
    // last capture queued; true when it did.
    bool EnqueueCaptureOnNewFrame();
    // Threaded with a display source: makes sure the current vblank is captured (queuing the capture when no
    // command has followed the vblank yet) and waits until that capture has run; returns the vblank count. None
    // otherwise.
    std::optional<uint64_t> CaptureCurrentFrame();
    // Returns when every command enqueued before the call has run; at once in direct mode.
    void WaitIdle();
    // Under the queue mutex: waits until the executed count reaches the target.
    void WaitExecuted(std::unique_lock<std::mutex>& lock, uint64_t target);
    // The GS thread's body: takes all queued commands at once and runs them in order; draws the last batch when
    // the queue runs dry.
    void GSThreadMain();
    void ExecuteCommand(const GsCommand& command);
    uint64_t EnqueuedCommands();
    uint64_t ExecutedCommands();
    // The completed frame copy and the display registers captured with it (the frame mutex is taken).
    void ReadCapture(std::vector<uint8_t>& copy, GsDisplayRequest& display);

    // ---- Batches and raster threads (under the state mutex) ----

    // Draws the pending batch: in bands on the raster threads, or on this thread. Waits for the batch in flight
    // first.
    void FlushBatch(FlushReason reason);
    // Finishes the batch in flight, if any: afterwards local memory and the texture page cache are as if it had
    // been drawn serially. Rethrows the first exception a band job ended with.
    void WaitInFlight();
    void ClearPendingBatch();
    // Whether every job of the batch in flight has been drawn (none in flight: true); WaitInFlight then only
    // settles it.
    bool InFlightDrawn() const;
    // The GS thread between two queued draws: launches the pending batch once it holds kEarlyLaunchPrimitives
    // untracked primitives worth drawing in bands and the batch in flight has been drawn, so that the raster
    // threads draw it while the thread collects the next.
    void LaunchEarly();
    // Adds the primitive to the pending batch, flushing it first when the two could interfere; draws it alone
    // when it cannot be drawn in bands at all. `group`: the queue group whose slot holds the record, which stays
    // there until no batch refers to that group (the batch refers to it in place); kRecordCopied: the batch
    // keeps a copy.
    void AddToBatch(const GsPrimitiveRecord& prim, uint64_t group = kRecordCopied);
    // The palette, the record, its rows and its weights into the pending batch, once the page tests are done.
    void AppendToBatch(const GsPrimitiveRecord& prim, uint64_t group);
    // Prepares the page cache, rasterizes the primitive over all rows, and ends the primitive (also on an
    // exception).
    void DrawPrimitiveSerial(const GsPrimitiveRecord& prim, const PaletteSnapshot* palette);
    // The override when set, else the process's value from ORUN_GS_THREADS and the hardware (RasterThreadCountRule).
    uint32_t RasterThreadCount() const;
    // 0 lets the environment and the hardware decide. Nothing in the program sets it.
    void SetRasterThreadOverride(uint32_t threads) { m_rasterThreadOverride = threads; }
    // Called with the job's band index at the start of every band job of a batch (test hook; empty: none).
    void SetBandJobHook(std::function<void(uint32_t band)> hook) { m_bandJobHook = std::move(hook); }
    // Prints the "[gsstats]" lines to the standard error stream when 5 seconds have passed since the last print.
    void PrintStats();

    // ---- Rasterization, texture page cache and CLUT (under the state mutex, or by a band job) ----

    // Draws the primitive's pixels within the job's rows.
    void RasterizePrimitive(const GsPrimitiveRecord& prim, BandJob& job);
    // Before a serial draw: protects the cached page from the primitive's frame and z writes and notes whether
    // the primitive samples its own targets.
    void PreparePageCache(const GsPrimitiveRecord& prim);
    // A single pixel write that first protects the cached page.
    void StorePixel(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t value);
    void FillClutBuffer(const GsTex0& tex0, const GsTexClut& texclut);
    // The pixel reader of psm & 0x3F through the cache (or none); 0 for unsupported codes.
    uint32_t ReadPixelCached(TexturePageCache* cache, uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x,
                             uint32_t y) const;

    // ---- Inspection ----

    uint8_t* AttachedMemory() const { return m_memory; }
    uint64_t ResetCount() const { return m_resets; }
    const uint16_t* ClutBuffer() const { return m_clut; }
    uint32_t ClutBasePointer0() const { return m_cbp0; }
    uint32_t ClutBasePointer1() const { return m_cbp1; }
    uint64_t ClutGeneration() const { return m_clutGeneration; }
    const TexturePageCache& PageCache() const { return m_pageCache; }
    const PendingBatch& Pending() const { return m_pending; }
    // The jobs of the last batch launched: their bands and the order they were taken in.
    const std::vector<BandRange>& LastBands() const { return m_inFlight.bands; }
    const std::vector<uint32_t>& LastJobOrder() const { return m_inFlight.order; }
    // The bands of 8 rows the last clear ran in on the raster threads (0: it ran on the calling thread).
    uint32_t LastClearBands() const { return m_lastClearBands; }
    // What the walkers draw into: local memory, the per-PSM tables and the CLUT.
    RasterTarget DrawTarget();

private:
    // A number from the process-wide counter: every CLUT fill and every state reset takes a new one.
    static uint64_t NewClutGeneration();
    void ResetState();
    // The protect rule: copies the cached page before a write into the range reaches it.
    void ProtectPages(PageRange range);

    // DrawPrimitiveNow's work, the state mutex held; `group` as for AddToBatch.
    void DrawPrimitiveLocked(const GsPrimitiveRecord& prim, uint64_t group = kRecordCopied);
    // The first queue group a pending or in-flight batch refers to (UINT64_MAX: none).
    uint64_t OldestReferencedGroup() const;
    // Under the queue mutex: waits for room, queues a capture when the vblank count has moved on, and counts the
    // command the caller appends next.
    void MakeRoomForCommand(std::unique_lock<std::mutex>& lock);

    void DrawAlone(const GsPrimitiveRecord& prim);
    void LaunchInFlight(bool tracked, bool serial);
    // The bands of the batch in flight from its histogram, and the job order.
    void PrepareInFlightJobs();
    // Those, the job lists and the runs; a failure is kept for WaitInFlight, and no job is drawn.
    void PrepareInFlightRuns();
    // The jobs a raster thread draws: those of its run first (worker 0 is the thread waiting for the batch).
    void RunInFlightJobs(uint32_t worker);
    void RunJobInline(uint32_t job);
    void SettleTrackedPageCache();
    // The pool with exactly RasterThreadCount threads.
    RasterWorkers& Workers();

    void ReadBack();  // builds the local-to-host buffer of the transfer just begun
    void AdvanceTransfer(uint32_t pixels);
    void WriteTransferPixel(uint32_t value);
    void ClearRows(const GSContext& context, uint32_t value, uint32_t mask, int32_t x0, int32_t x1, int32_t y0,
                   int32_t y1);
    void Capture(const GsDisplayRequest& display);

    // The display read-out with this backend as the reader of a private copy.
    GsDisplayFrame ComposeDisplayFrame(const GsDisplayRequest& request);
    struct CircuitBuffer {
        uint32_t base = 0, width = 0;
        uint8_t psm = 0;
    };
    struct CircuitImage {
        std::vector<uint8_t> pixels;
        CircuitBuffer chosen;
        uint8_t substituted = 0;
    };
    bool ReadBufferImage(const CircuitBuffer& buffer, uint32_t width, uint32_t height, uint32_t x0, uint32_t y0,
                         uint32_t lineRepeat, bool alpha, bool baseInPages, std::vector<uint8_t>& image);
    bool ReadCircuitImage(const GsDisplayRequest& request, const CircuitBuffer& circuit, uint32_t x0, uint32_t y0,
                          uint32_t width, uint32_t height, uint32_t lineRepeat, bool alpha, bool spriteSourceAllowed,
                          CircuitImage& out);

    std::mutex m_stateMutex;
    uint8_t* m_memory = nullptr;
    uint32_t m_size = 0;
    std::atomic<bool> m_hasMemory{false};  // for the threaded clear's answer, decided on the caller's thread
    PixelReadFn m_readTable[64];
    PixelWriteFn m_writeTable[64];
    uint16_t m_clut[512] = {};
    uint32_t m_cbp0 = 0, m_cbp1 = 0;
    uint64_t m_clutGeneration = 0;
    TexturePageCache m_pageCache;

    GsTransferRegisters m_transfer;
    GsTransferState m_transferState;
    std::vector<uint8_t> m_readBack;  // local-to-host data not yet taken
    uint64_t m_readOffset = 0;
    uint8_t m_leftover[3] = {};
    uint32_t m_leftoverCount = 0;

    PendingBatch m_pending;
    std::unique_ptr<RasterWorkers> m_workers;
    uint32_t m_rasterThreadOverride = 0;  // 0: RasterThreadCount decides
    std::function<void(uint32_t)> m_bandJobHook;
    bool m_earlyLaunchWoke = false;  // the last batch launched was launched early and woke raster threads

    std::atomic<bool> m_threaded{false};
    Threading::Thread m_gsThread;
    // The producer takes the queue mutex for every command and the GS thread counts every command: each on a cache
    // line of its own, apart from the state the GS thread draws with.
    alignas(64) std::mutex m_queueMutex;
    std::condition_variable m_workCondition;   // a command was appended, or quit
    std::condition_variable m_spaceCondition;  // commands were taken out, or a group has run
    // Commands not yet taken; the GS thread exchanges it for an empty group whose storage it reuses.
    std::vector<GsQueuedCommand> m_queue;
    // Written under the queue mutex; the GS thread polls it without the mutex for commands after a group.
    std::atomic<uint64_t> m_enqueued{0};
    bool m_gsThreadSleeping = false;  // guarded by m_queueMutex: a producer wakes the GS thread only then
    // Counted by the GS thread without the queue mutex. A thread waiting for it posts its target in
    // m_executedWakeAt (the least of the waiters' targets; none: UINT64_MAX), written under the mutex.
    alignas(64) std::atomic<uint64_t> m_executed{0};
    std::atomic<uint64_t> m_executedWakeAt{UINT64_MAX};
    alignas(64) bool m_quit = false;
    const std::atomic<uint64_t>* m_displaySource = nullptr;  // guarded by m_queueMutex
    uint64_t m_lastFrameCount = 0;                           // guarded by m_queueMutex
    uint64_t m_lastCaptureQueued = 0;  // guarded by m_queueMutex: the enqueued count with the last capture

    alignas(64) std::mutex m_frameMutex;
    std::vector<uint8_t> m_frameCopy;  // the whole local memory at the last capture
    GsDisplayRequest m_frameDisplay;   // the display registers taken with it
    std::vector<uint8_t> m_staging;    // GS thread only

    std::vector<uint8_t> m_scratchPage = std::vector<uint8_t>(kGsPageBytes);
    InFlightBatch m_inFlight;

    uint32_t m_lastClearBands = 0;
    uint64_t m_resets = 0;
};
