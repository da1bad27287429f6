#pragma once
// The EE side of the GS: every GIF packet of the emulated machine (PATH3 DMA, VIF1 DIRECT, VU1 XGKICK) passes
// through processGifPacket, which keeps the complete GS register state, assembles primitives from vertex kicks
// for the drawing backend it owns, streams image uploads to it, and latches the displayed frame for the frame
// loop. While the renderer layer is open every packet is also mirrored into its command ring, and the layer
// draws instead of the backend. Owned by PS2Runtime.
//
// Locks, always taken in this order: stateLock (recursive) guards the register state and the backend pointer;
// backendLock keeps backend replacement out of a display read-back; frameLock guards the latched frame.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "runtime/ee/PS2Memory.h"
#include "runtime/gscpu/GSRasterBackend.h"

// The two calls the front end makes of the renderer layer. The runtime's renderer-layer object implements it.
class GsRendererRing {
public:
    virtual ~GsRendererRing() = default;
    virtual bool isOpen() const = 0;
    // Posts qwords 16-byte quadwords of GIF data as one transfer of GIF path `path`.
    virtual void pushGifPacket(int32_t path, const uint8_t* data, int32_t qwords) = 0;
};

// The decoded GS register state; the primitive record is a plain copy of its parts.
struct GsRegisterState {
    std::array<GSContext, 2> contexts;  // context 1 and 2
    GsPrim drawPrim;                    // what primitives are drawn with
    GsPrim prim;                        // PRIM as last written
    GsPrim prmode;                      // PRMODE as last written (its type is never used)
    // Current vertex attributes.
    uint8_t r = 0x80, g = 0x80, b = 0x80, a = 0x80;
    float q = 1.0f;
    uint32_t s = 0, t = 0;  // float bit patterns
    uint16_t u = 0, v = 0;  // 14 bits
    uint8_t fog = 0;
    GsFogCol fogcol;
    uint8_t ac = 1;  // PRMODECONT
    uint8_t pabe = 0;
    uint64_t scanmsk = 0, dimx = 0, dthe = 0, colclamp = 0;
    GsTexA texa;
    GsTexClut texclut;
    GsTransferRegisters transfer;  // BITBLTBUF, TRXPOS, TRXREG, TRXDIR (XDIR 3: no transfer)

    GsRegisterState() {
        for (GSContext& c : contexts) {
            c.fbw = 10;
            c.scax1 = 639;
            c.scay1 = 447;
        }
    }
};

class GsFrontEnd {
public:
    using PrivilegedSlots = std::array<std::atomic<uint64_t>, PS2Memory::kGsSlots>;

    // Register addresses of writeRegister beyond the GS's own: the display registers the SDK graphics services
    // set through the front end, and the GS's SIGNAL, FINISH and LABEL.
    static constexpr uint8_t kDispfb1 = 0x59, kDisplay1 = 0x5A, kDispfb2 = 0x5B, kDisplay2 = 0x5C, kBgcolor = 0x5F;
    static constexpr uint8_t kSignal = 0x60, kFinish = 0x61, kLabel = 0x62;

    // Starts with a direct GSCpuBackend, unbound.
    GsFrontEnd();
    ~GsFrontEnd();
    GsFrontEnd(const GsFrontEnd&) = delete;
    GsFrontEnd& operator=(const GsFrontEnd&) = delete;

    // Binds the GS local memory and the privileged slots and attaches the backend to the memory; a reset follows.
    void bindMemory(uint8_t* localMemory, uint32_t size, PrivilegedSlots* privileged);
    uint8_t* localMemory() const { return m_localMemory; }
    PrivilegedSlots* privilegedRegisters() const { return m_privileged; }
    // The renderer layer's ring (not owned; null: never open).
    void setRendererRing(GsRendererRing* ring);

    // Power-on register state; the backend is flushed, synchronised and reset, the latched frame emptied.
    void reset();

    // A buffer of GIF packets: PATH3 DMA, VIF1 DIRECT, VU1 XGKICK and the packet queue's flushes.
    void processGifPacket(const uint8_t* data, uint32_t size);
    // One register write of the SDK graphics services: a GS register address or one of the k addresses above.
    void writeRegister(uint8_t address, uint64_t value);
    // Clears the frame buffer of context 1 (context 0) or 2 (any other value) through the backend.
    bool clearFramebuffer(uint32_t context, uint32_t colour);

    // Refreshes the latched frame from the backend's display read-back. Main thread, renderer layer closed.
    void latchDisplayFrame();
    // Calls read with the latched frame under frameLock.
    void readLatchedFrame(const std::function<void(const GsDisplayFrame&)>& read);

    // Replaces the backend with the holder's (a new GSCpuBackend when it is empty), carrying the old one's local
    // memory over; the holder is left empty. An exception from attaching the new one propagates, locks released.
    void attachCpuBackend(std::unique_ptr<GSRasterBackend>& holder);

    // Held around a backend read-back by the SDK services; guards everything but the latched frame.
    std::recursive_mutex& stateLock() { return m_stateLock; }
    // The register state and the backend; read them with stateLock held.
    const GsRegisterState& registers() const { return m_regs; }
    GSRasterBackend* backend() const { return m_backend.get(); }
    uint32_t vertexCount() const { return m_vertexCount; }
    const GsFrameBlendSource& frameBlendSource() const { return m_blend; }

private:
    void resetRegistersLocked();
    bool tryImageFastPath(const uint8_t* data, uint32_t size);
    void applyRegister(uint8_t address, uint64_t value);
    void applyPackedRegister(uint8_t descriptor, uint64_t low, uint64_t high);
    void applyPrim(uint64_t value);
    void setDrawAttributes(const GsPrim& from);
    void queueVertex(uint32_t x, uint32_t y, double z, uint8_t fog);
    void vertexKick(bool draw);
    void buildPrimitiveRecord(GsPrimitiveRecord& record, uint32_t count) const;
    void detectFrameBlend(const GsPrimitiveRecord& record);
    void loadClut(unsigned ctx);
    void setPrivileged(size_t slot, uint64_t value);
    void maskPrivilegedWord(size_t slot, unsigned shift, uint64_t value);
    void orCsr(uint64_t bits);

    uint8_t* m_localMemory = nullptr;
    uint32_t m_localMemorySize = 0;
    PrivilegedSlots* m_privileged = nullptr;
    std::recursive_mutex m_stateLock;
    std::mutex m_backendLock;
    std::mutex m_frameLock;
    GsRendererRing* m_ring = nullptr;
    bool m_ringOpen = false;  // the ring's answer for the packet or write in progress
    GsRegisterState m_regs;
    std::array<GsVertex, 6> m_queue{};
    uint32_t m_vertexCount = 0;  // unsigned: type 7 lets it grow past every bound; the slot is count mod 6
    GsPrimitiveRecord m_record;
    GsFrameBlendSource m_blend;
    GsDisplayFrame m_latched;  // guarded by m_frameLock
    std::unique_ptr<GSRasterBackend> m_backend;
};
