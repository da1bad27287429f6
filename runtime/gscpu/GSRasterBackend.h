#pragma once
// The drawing backend the GS front end holds by owning pointer, the records the front end hands it, and its one
// implementation, the CPU GS backend: a software GS that draws into the runtime's 4 MiB GS local memory.
//
// The CPU backend draws on the calling thread. Threaded mode queues each operation and runs it at once on the
// caller; no GS thread, raster workers or primitive batches exist, so nothing is ever pending or in flight. Image
// transfers move no data, frame-buffer clears are declined, and the display read-out gives an empty frame.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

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

    GSCpuBackend();
    ~GSCpuBackend() override;
    GSCpuBackend(const GSCpuBackend&) = delete;
    GSCpuBackend& operator=(const GSCpuBackend&) = delete;

    // Switches between direct and threaded mode. Switched once, before the backend is handed to the front end.
    void SetThreaded(bool threaded);
    bool IsThreaded() const { return m_threaded; }

    // The display source of the threaded backend: the runtime's GS privileged slots (indexed by register address
    // / 16, the vblank count at 16) and the vblank count last seen from them. Set under the queue mutex.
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
    bool ClearFramebufferNow(const GSContext& context, uint32_t colour);
    void WritePixelNow(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t value);
    void CopyLocalMemoryNow(std::vector<uint8_t>& out);

    // ---- The command queue of threaded mode ----

    // Runs the command's direct work at once on the calling thread.
    void EnqueueCommand(const GsCommand& command);
    // Returns when every enqueued command has run: at once, since EnqueueCommand runs them.
    void WaitIdle();
    void ExecuteCommand(const GsCommand& command);

    // ---- Batches (under the state mutex). No batch is ever pending or in flight: every primitive is drawn
    // serially on the calling thread. ----

    void FlushBatch(FlushReason reason);
    void WaitInFlight();
    void ClearPendingBatch();
    void AddToBatch(const GsPrimitiveRecord& prim);
    // Prepares the page cache, rasterizes the primitive over all rows, and ends the primitive (also on an
    // exception).
    void DrawPrimitiveSerial(const GsPrimitiveRecord& prim, const PaletteSnapshot* palette);
    // The override field when set, else 1.
    uint32_t RasterThreadCount() const;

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
    // What the walkers draw into: local memory, the per-PSM tables and the CLUT.
    RasterTarget DrawTarget();

private:
    // A number from the process-wide counter: every CLUT fill and every state reset takes a new one.
    static uint64_t NewClutGeneration();
    void ResetState();
    // The protect rule: copies the cached page before a write into the range reaches it.
    void ProtectPages(PageRange range);

    std::mutex m_stateMutex;
    uint8_t* m_memory = nullptr;
    uint32_t m_size = 0;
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
    uint32_t m_rasterThreadOverride = 0;  // 0: RasterThreadCount decides

    bool m_threaded = false;
    std::mutex m_queueMutex;
    const std::atomic<uint64_t>* m_displaySource = nullptr;  // guarded by m_queueMutex
    uint64_t m_lastFrameCount = 0;                           // guarded by m_queueMutex

    uint64_t m_resets = 0;
};
