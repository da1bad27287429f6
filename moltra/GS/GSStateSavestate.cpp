// The GS savestate: the registers, the vertex under construction, the image transfer, the 4 MiB local
// memory, the four GIF path records and the internal Q as one little-endian block. Version 9 is written;
// versions 0 to 8 load too.

#include <cstring>

#include "common/Console.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSState.h"

namespace {

constexpr uint32_t kMaxVersion = kGSSavestateVersion;
constexpr uint32_t kPathRecordBytes = 20;
constexpr uint32_t kNloopMask = 0x7FFF;
constexpr uint32_t kNregShift = 28;                 // NREG in the tag's second word
constexpr int32_t kTransferBlockBytesSinceV9 = 61;  // w to isWrite
constexpr int32_t kExtraBytesBeforeV7 = 24;         // one field after PRIM and one after each TEX1
constexpr int32_t kExtraBytesBeforeV5 = 56;         // 28 bytes after each context's ZBUF

// Block length of a version; any version above the last known one is measured as the last one.
int32_t blockBytes(uint32_t version) {
    if (version >= 9) return kGSSavestateBytes;
    const int32_t v8 = kGSSavestateBytes - kTransferBlockBytesSinceV9;
    if (version >= 7) return v8;
    if (version >= 5) return v8 + kExtraBytesBeforeV7;
    return v8 + kExtraBytesBeforeV7 + kExtraBytesBeforeV5;
}

class BlockWriter {
public:
    explicit BlockWriter(uint8_t* p) : m_p(p) {}
    template <typename T>
    void put(const T& value) {
        std::memcpy(m_p, &value, sizeof value);
        m_p += sizeof value;
    }
    void bytes(const void* data, size_t n) {
        std::memcpy(m_p, data, n);
        m_p += n;
    }
    void skip(size_t n) { m_p += n; }

private:
    uint8_t* m_p;
};

class BlockReader {
public:
    explicit BlockReader(const uint8_t* p) : m_p(p) {}
    template <typename T>
    T get() {
        T value;
        std::memcpy(&value, m_p, sizeof value);
        m_p += sizeof value;
        return value;
    }
    template <typename T>
    void into(T& value) {
        value = get<T>();
    }
    void bytes(void* data, size_t n) {
        std::memcpy(data, m_p, n);
        m_p += n;
    }
    void skip(size_t n) { m_p += n; }
    const uint8_t* at() const { return m_p; }

private:
    const uint8_t* m_p;
};

constexpr size_t kTransferAt = 0x164;  // the transfer block, from x to isWrite

// The version 9 transfer block, read ahead of the load so that a block that would make the transfer read past
// its staging buffer, write pixels it never received or store outside its rectangle is refused untouched.
struct SavedTransfer {
    int32_t x, y, w, h;
    GIFRegTRXPOS trxpos;
    GIFRegTRXREG trxreg;
    GSRect rect;
    int32_t total, written, received;
    uint8_t isWrite;
};

SavedTransfer savedTransfer(const uint8_t* block) {
    BlockReader r(block + kTransferAt);
    SavedTransfer t{};
    for (int32_t* f : {&t.x, &t.y, &t.w, &t.h}) r.into(*f);
    r.skip(8);  // BITBLTBUF
    r.into(t.trxpos.raw);
    r.into(t.trxreg.raw);
    for (int32_t* f : {&t.rect.left, &t.rect.top, &t.rect.right, &t.rect.bottom, &t.total, &t.written, &t.received})
        r.into(*f);
    r.into(t.isWrite);
    return t;
}

bool transferInRange(const SavedTransfer& t) {
    const bool counts = t.w >= 0 && t.h >= 0 && t.total >= 0 &&
                        t.total <= static_cast<int32_t>(kGSTransferBufferBytes) && t.written >= 0 && t.received >= 0 &&
                        t.written <= t.total && t.received <= t.total && t.written <= t.received;
    // The rectangle is where the transfer's own TRXPOS and TRXREG put it when it started (its source for a
    // local-to-host transfer), and the next pixel lies inside it or on the row just below it, where a
    // finished transfer stands: the writers step along the rows of that rectangle and take their bytes by the
    // position's distance from its edges.
    const bool write = t.isWrite == 1;
    const int32_t left = static_cast<int32_t>(write ? t.trxpos.dsax() : t.trxpos.ssax());
    const int32_t top = static_cast<int32_t>(write ? t.trxpos.dsay() : t.trxpos.ssay());
    const int32_t w = static_cast<int32_t>(t.trxreg.rrw()), h = static_cast<int32_t>(t.trxreg.rrh());
    const GSRect r{left, top, left + w, top + h};
    const bool rectangle = t.w == w && t.h == h && t.rect == r;
    const bool position = t.x >= r.left && (t.x < r.right || t.x == r.left) && t.y >= r.top && t.y <= r.bottom;
    return counts && rectangle && position;
}

// A path record whose next register lies beyond its loop's registers would index past them.
bool pathRecordsInRange(const uint8_t* records) {
    for (int i = 0; i < 4; ++i) {
        const uint8_t* r = records + i * kPathRecordBytes;
        GifPathState path{};
        GSDecodeGifTag(path, r);
        uint32_t regIndex;
        std::memcpy(&regIndex, r + 16, sizeof regIndex);
        if (path.nloop != 0 && regIndex >= path.nreg) return false;
    }
    return true;
}

// The path record's tag rebuilt from where the path stands: NLOOP the loops still to come, NREG the
// registers per loop (16 as 0), REGS the descriptors.
void rewriteTag(GifPathState& path) {
    path.tag[0] = (path.tag[0] & ~kNloopMask) | (path.nloop & kNloopMask);
    path.tag[1] = (path.tag[1] & ~(0xFu << kNregShift)) | (path.nreg & 0xF) << kNregShift;
    uint64_t regs = 0;
    for (int i = 0; i < 16; ++i) regs |= uint64_t{path.regs[i] & 0xFu} << (4 * i);
    std::memcpy(path.reserved, &regs, sizeof regs);
}

void putContext(BlockWriter& w, const GSContextRegisters& c) {
    for (uint64_t v : {c.XYOFFSET.raw, c.TEX0.raw, c.TEX1.raw, c.CLAMP.raw, c.MIPTBP1.raw, c.MIPTBP2.raw, c.SCISSOR.raw,
                       c.ALPHA.raw, c.TEST.raw, c.FBA.raw, c.FRAME.raw, c.ZBUF.raw})
        w.put(v);
}

void getContext(BlockReader& r, GSContextRegisters& c, uint32_t version) {
    constexpr uint64_t kOffsetBits = 0x0000FFFF0000FFFF;
    r.into(c.XYOFFSET.raw);
    r.into(c.TEX0.raw);
    r.into(c.TEX1.raw);
    if (version <= 6) r.skip(8);
    r.into(c.CLAMP.raw);
    r.into(c.MIPTBP1.raw);
    r.into(c.MIPTBP2.raw);
    r.into(c.SCISSOR.raw);
    r.into(c.ALPHA.raw);
    r.into(c.TEST.raw);
    r.into(c.FBA.raw);
    r.into(c.FRAME.raw);
    r.into(c.ZBUF.raw);
    if (version <= 4) r.skip(28);
    c.XYOFFSET.raw &= kOffsetBits;
}

}  // namespace

int GSState::SaveState(GSFreezeRequest* request, bool sizeOnly) {
    if (!request) return -1;
    if (sizeOnly) {
        request->size = kGSSavestateBytes;
        return 0;
    }
    if (!request->data || request->size < kGSSavestateBytes) return -1;
    FlushDraws(GSFlushReason::Savestate);
    if (ActiveGSOptions.UserHacks_ReadTCOnClose) FlushTargetsToLocalMemory();

    BlockWriter w(request->data);
    w.put(kGSSavestateVersion);
    for (uint64_t v : {env.PRIM.raw, env.PRMODECONT.raw, env.TEXCLUT.raw, env.SCANMSK.raw, env.TEXA.raw, env.FOGCOL.raw,
                       env.DIMX.raw, env.DTHE.raw, env.COLCLAMP.raw, env.PABE.raw, env.BITBLTBUF.raw, env.TRXDIR.raw,
                       env.TRXPOS.raw, env.TRXREG.raw, env.TRXREG.raw})
        w.put(v);
    for (const GSContextRegisters& c : env.ctx) putContext(w, c);

    const GSVertexGuest& v = currentVertex;
    w.put(v.RGBAQ);
    w.put(v.ST);
    w.put(v.UV);
    w.put(v.FOG);
    w.put(v.XYZ);
    w.skip(8);  // reserved: the caller's block stays as it was

    const GSTransferState& t = transfer;
    for (int32_t f : {t.x, t.y, t.w, t.h}) w.put(f);
    for (uint64_t f : {t.bitbltbuf.raw, t.trxpos.raw, t.trxreg.raw}) w.put(f);
    for (int32_t f : {t.rect.left, t.rect.top, t.rect.right, t.rect.bottom, t.total, t.written, t.received}) w.put(f);
    w.put(t.isWrite);

    w.bytes(localMemory.vm, kGSMemoryBytes);
    for (GifPathState& path : gifPaths) {
        rewriteTag(path);
        w.bytes(&path, 16);
        w.put(path.regIndex);
    }
    w.put(internalQ);
    return 0;
}

int GSState::LoadState(const GSFreezeRequest* request) {
    if (!request || !request->data || request->size <= 0) return -1;
    uint32_t version;
    std::memcpy(&version, request->data, sizeof version);
    if (request->size < blockBytes(version)) return -1;
    if (version > kMaxVersion) {
        ConsoleErrorf("GS: Savestate version is incompatible.  Load aborted.");
        return -1;
    }
    const int32_t length = blockBytes(version);
    if (version == 9 && !transferInRange(savedTransfer(request->data))) return -1;
    if (!pathRecordsInRange(request->data + length - 4 * kPathRecordBytes - 4)) return -1;

    FlushDraws(GSFlushReason::LoadSavestate);
    ResetState(true);

    BlockReader r(request->data + sizeof version);
    r.into(env.PRIM.raw);
    if (version <= 6) r.skip(8);
    for (uint64_t* f : {&env.PRMODECONT.raw, &env.TEXCLUT.raw, &env.SCANMSK.raw, &env.TEXA.raw, &env.FOGCOL.raw,
                        &env.DIMX.raw, &env.DTHE.raw, &env.COLCLAMP.raw, &env.PABE.raw, &env.BITBLTBUF.raw,
                        &env.TRXDIR.raw, &env.TRXPOS.raw, &env.TRXREG.raw, &env.TRXREG.raw})
        r.into(*f);
    for (GSContextRegisters& c : env.ctx) getContext(r, c, version);

    GSVertexGuest& v = currentVertex;
    r.into(v.RGBAQ);
    r.into(v.ST);
    r.into(v.UV);
    r.into(v.FOG);
    r.into(v.XYZ);
    r.skip(8);

    GSTransferState& t = transfer;
    r.into(t.x);
    r.into(t.y);
    t.stagedBytes = 0;
    if (version == 9) {
        r.into(t.w);
        r.into(t.h);
        r.into(t.bitbltbuf.raw);
        r.into(t.trxpos.raw);
        r.into(t.trxreg.raw);
        for (int32_t* f : {&t.rect.left, &t.rect.top, &t.rect.right, &t.rect.bottom, &t.total, &t.written, &t.received})
            r.into(*f);
        r.into(t.isWrite);
    } else {
        // Older blocks keep no transfer progress: a pending transfer expects its data from the start, so
        // it is also stored from the start of its rectangle rather than where the saved position stood.
        const GIFRegTRXPOS pos = env.TRXPOS;
        t.w = static_cast<int32_t>(env.TRXREG.rrw());
        t.h = static_cast<int32_t>(env.TRXREG.rrh());
        t.bitbltbuf = env.BITBLTBUF;
        t.trxpos = pos;
        t.trxreg = env.TRXREG;
        const int32_t x = static_cast<int32_t>(pos.dsax()), y = static_cast<int32_t>(pos.dsay());
        t.rect = {x, y, x + t.w, y + t.h};
        t.x = x;
        t.y = y;
        t.received = t.total = t.written = 0;
        t.isWrite = 1;
    }

    r.bytes(localMemory.vm, kGSMemoryBytes);
    for (GifPathState& path : gifPaths) {
        const uint8_t* record = r.at();
        GSDecodeGifTag(path, record);
        std::memcpy(&path, record, 16);  // the tag words and the REGS field as saved
        r.skip(16);
        r.into(path.regIndex);
    }
    r.into(internalQ);

    drawEnv = env;
    traceEnv = &env;
    currentEnv = &env;
    SelectCurrentContext();
    SelectKickHandlers();
    for (GSContextRegisters& c : env.ctx) {
        c.RefreshScissor();
        RefreshFrameDepthLayouts(c);
    }
    SelectCurrentContext();

    localMemory.clut.Clear();
    if (env.PRIM.ctxt() == 0)
        CommitTex0<0>(env.ctx[0].TEX0.raw);
    else
        CommitTex0<1>(env.ctx[1].TEX0.raw);
    GSGlobalPerfCounters.frameNumber = 0;
    RefreshDisplayCircuits();
    return 0;
}
