#pragma once

// A renderer for the GSState tests: it records its draws, the local-memory hooks and the local moves with
// their arguments, answers the coverage question, and offers recording handlers that tests may put into
// the handler tables.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Common/GSRenderer.h"
#include "tests/moltra/GS/GSGifPacketBuilder.h"

namespace gs_test {

class RecordingRenderer : public GSRenderer {
public:
    struct Draw {
        uint32_t vertexCount, indexCount, reason;
        const GSDrawEnvironment* env;
    };
    struct Access {
        uint64_t bitbltbuf;
        GSRect rect;
        bool clutLoad;
        uint64_t clutWriteTex0;  // what the CLUT had loaded when the request came
    };
    struct Move {
        uint64_t bitbltbuf, trxpos, trxreg, trxdir;
    };
    struct Call {
        int tag;
        const uint8_t* data;
        uint64_t value;  // the first 64 bits of the data
        uint32_t count;  // qwords, for loop handlers
    };

    bool IsCoverageAlphaSupported() override { return coverageAlpha; }
    void DrawPrimitives() override {
        draws.push_back({currentVertexBuffer->tail, currentIndexBuffer->count, lastFlushReason, currentEnv});
    }
    GSTexture* FetchDisplayTexture(int, float&, int32_t&) override { return nullptr; }
    void OnLocalMemoryWritten(const GIFRegBITBLTBUF& b, const GSRect& rect) override {
        writes.push_back({b.raw, rect, false, localMemory.clut.writeTex0});
    }
    void OnLocalMemoryRead(const GIFRegBITBLTBUF& b, const GSRect& rect, bool clutLoad) override {
        reads.push_back({b.raw, rect, clutLoad, localMemory.clut.writeTex0});
    }
    void CopyLocalMemoryRect() override {
        moves.push_back({env.BITBLTBUF.raw, env.TRXPOS.raw, env.TRXREG.raw, env.TRXDIR.raw});
        GSRenderer::CopyLocalMemoryRect();
    }

    // Table entries that record their calls under Tag.
    template <int Tag>
    static void record(GSState* s, const uint8_t* data) {
        uint64_t v;
        std::memcpy(&v, data, sizeof v);
        static_cast<RecordingRenderer*>(s)->calls.push_back({Tag, data, v, 0});
    }
    template <int Tag>
    static void recordLoop(GSState* s, const uint8_t* data, uint32_t count) {
        uint64_t v;
        std::memcpy(&v, data, sizeof v);
        static_cast<RecordingRenderer*>(s)->calls.push_back({Tag, data, v, count});
    }

    bool coverageAlpha = false;
    std::vector<Draw> draws;
    std::vector<Access> reads, writes;
    std::vector<Move> moves;
    std::vector<Call> calls;
};

// Replaces a renderer by a new one; the old one goes first, since one local memory exists at a time.
template <typename R>
void rebuild(std::unique_ptr<R>& renderer) {
    renderer.reset();
    renderer = std::make_unique<R>();
}

// Every register value of an environment: the fifteen general registers, then both contexts' twelve.
inline std::vector<uint64_t> registersOf(const GSDrawEnvironment& e) {
    std::vector<uint64_t> r = {e.PRIM.raw, e.PRMODE,        e.PRMODECONT.raw, e.TEXCLUT.raw, e.SCANMSK.raw,
                               e.TEXA.raw, e.FOGCOL.raw,    e.DIMX.raw,       e.DTHE.raw,    e.COLCLAMP.raw,
                               e.PABE.raw, e.BITBLTBUF.raw, e.TRXDIR.raw,     e.TRXPOS.raw,  e.TRXREG.raw};
    for (const auto& c : e.ctx)
        for (uint64_t v : {c.XYOFFSET.raw, c.TEX0.raw, c.TEX1.raw, c.CLAMP.raw, c.MIPTBP1.raw, c.MIPTBP2.raw,
                           c.SCISSOR.raw, c.ALPHA.raw, c.TEST.raw, c.FBA.raw, c.FRAME.raw, c.ZBUF.raw})
            r.push_back(v);
    return r;
}

// Puts a complete batch into the current draw buffer as the kick handlers leave it: the vertices, their
// indices and the rectangle they cover, with the batch's context recorded. drawEnv's registers are the
// caller's.
inline void bufferBatch(GSState& gs, const std::vector<GSVertexGuest>& vertices, const std::vector<uint16_t>& indices,
                        const GSRect& area) {
    GSVertexBuffer& vb = *gs.currentVertexBuffer;
    GSIndexBuffer& ib = *gs.currentIndexBuffer;
    std::copy(vertices.begin(), vertices.end(), vb.vertices);
    std::copy(indices.begin(), indices.end(), ib.indices);
    vb.head = vb.tail = vb.next = static_cast<uint32_t>(vertices.size());
    ib.count = static_cast<uint32_t>(indices.size());
    const int32_t rect[4] = {area.left, area.top, area.right, area.bottom};
    std::copy(rect, rect + 4, gs.drawRect);
    gs.drawContextIndex = static_cast<int32_t>(gs.drawEnv.PRIM.ctxt());
}

// A triangle's worth of zeroed vertices and their indices.
inline void bufferTriangle(GSState& gs, const GSRect& area) {
    bufferBatch(gs, std::vector<GSVertexGuest>(3), {0, 1, 2}, area);
}

// Writes one A+D register through the table, as fast path 1 does.
inline void writeRegister(GSState& gs, uint8_t address, uint64_t value) {
    gs.registerHandlers[address](&gs, reinterpret_cast<const uint8_t*>(&value));
}

// Restores the process-wide options and renderer kind that a test changes.
class GlobalsGuard {
public:
    GlobalsGuard() : m_options(ActiveGSOptions), m_kind(ActiveGSRendererKind) {}
    ~GlobalsGuard() {
        ActiveGSOptions = m_options;
        ActiveGSRendererKind = m_kind;
    }
    GlobalsGuard(const GlobalsGuard&) = delete;
    GlobalsGuard& operator=(const GlobalsGuard&) = delete;

private:
    GSRenderOptions m_options;
    uint8_t m_kind;
};

// Feeds a packet to path P (0 path 1, 1 path 2, 2 path 3) from a buffer of exactly its size.
template <int P>
void send(GSState& gs, const std::vector<uint64_t>& qwords) {
    gs.ProcessGifPacket<P>(reinterpret_cast<const uint8_t*>(qwords.data()), static_cast<uint32_t>(qwords.size() / 2));
}

template <int P>
void send(GSState& gs, const GifPacket& packet) {
    send<P>(gs, packet.slice(0, packet.qwords()));
}

}  // namespace gs_test
