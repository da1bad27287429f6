// The flush chain: when a batch of buffered primitives matters enough to be drawn, and how it is drawn.
// Each open draw buffer is drawn with the registers it was kicked with; what follows the draw's last whole
// primitive is carried into the emptied buffer.

#include <bit>
#include <cstring>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSState.h"

namespace {

constexpr uint32_t kDrawCounter = 1;            // "Draw"
constexpr uint32_t kPrimCounter = 0;            // "Prim"
constexpr uint32_t kPrimAttributeBits = 0x7F8;  // IIP, TME, FGE, ABE, AA1, FST, CTXT, FIX
constexpr uint32_t kTriangleFan = 5;
constexpr uint32_t kEqualZ = 1u << 18;  // the vertex trace's equalFlags bit of z

// Builds a mask from register names. Being constexpr, it can be worked out at compile time, so the
// tests in DrawStateChanged stay simple bit tests.
constexpr uint32_t bits(std::initializer_list<GSDirtyRegister> registers) {
    uint32_t m = 0;
    for (GSDirtyRegister r : registers) m |= GSDirtyBit(r);
    return m;
}

uint32_t exponentOf(float f) {
    // The shift binds tighter than the mask, so this takes bits 23 to 30 and drops the sign. 1.0
    // gives 127 and 16.0 gives 131.
    return std::bit_cast<uint32_t>(f) >> 23 & 0xFF;
}

// Clears the low n bits of f's pattern.
float withLowBitsCleared(float f, uint32_t n) {
    // n must be below 32, or the shift is undefined; the callers pass at most 23. Up to 23 bits
    // lie in the mantissa, so sign and exponent are kept.
    return std::bit_cast<float>(std::bit_cast<uint32_t>(f) & ~((1u << n) - 1));
}

// Drops the low mantissa bits of S or T that Q's larger exponent leaves without meaning in S/Q.
float trimmedTexCoord(float st, float q) {
    const int32_t es = static_cast<int32_t>(exponentOf(st)), eq = static_cast<int32_t>(exponentOf(q));
    // Clears 9 bits, plus one for each step by which Q's exponent exceeds that of st. With st =
    // 1.0, Q = 1.0 clears 9 bits and Q = 16.0 clears 13. The cap of 23 protects the exponent.
    return withLowBitsCleared(st, static_cast<uint32_t>(std::min(std::max(es, eq) - es + 9, 23)));
}

}  // namespace

// Returns string literals, so the caller has nothing to free. DumpVertices writes the text at the
// top of the vertex dump; values without a case share the name of Unknown.
const char* GSFlushReasonName(uint32_t reason) {
    switch (reason) {
        case GSFlushReason::Unknown:
            return "UNKNOWN";
        case GSFlushReason::Reset:
            return "RESET";
        case GSFlushReason::ContextChange:
            return "CONTEXT CHANGE";
        case GSFlushReason::ClutChange:
            return "CLUT CHANGE (RELOAD REQ)";
        case GSFlushReason::GsTransfer:
            return "GS TRANSFER";
        case GSFlushReason::UploadOverwritesTexture:
            return "GS UPLOAD OVERWRITES CURRENT TEXTURE OR CLUT";
        case GSFlushReason::UploadOverwritesFrame:
            return "GS UPLOAD OVERWRITES CURRENT FRAME BUFFER";
        case GSFlushReason::UploadOverwritesDepth:
            return "GS UPLOAD OVERWRITES CURRENT ZBUFFER";
        case GSFlushReason::LocalMoveOverwritesTexture:
            return "GS LOCAL TO LOCAL OVERWRITES CURRENT TEXTURE OR CLUT";
        case GSFlushReason::DownloadFifo:
            return "DOWNLOAD FIFO";
        case GSFlushReason::Savestate:
            return "SAVESTATE";
        case GSFlushReason::LoadSavestate:
            return "LOAD SAVESTATE";
        case GSFlushReason::AutoFlush:
            return "AUTOFLUSH OVERLAP DETECTED";
        case GSFlushReason::VSync:
            return "VSYNC";
        case GSFlushReason::GsReopen:
            return "GS REOPEN";
        case GSFlushReason::VertexCount:
            return "VERTEX COUNT";
        default:
            return "UNKNOWN";
    }
}

// Copies the register values but not what is computed from them. After this alone, the scissor
// rectangles, offsets and layouts still describe the old registers; CopyDerivedValues brings them
// along.
void GSContextRegisters::CopyRegisters(const GSContextRegisters& o) {
    XYOFFSET = o.XYOFFSET;
    TEX0 = o.TEX0;
    TEX1 = o.TEX1;
    CLAMP = o.CLAMP;
    MIPTBP1 = o.MIPTBP1;
    MIPTBP2 = o.MIPTBP2;
    SCISSOR = o.SCISSOR;
    ALPHA = o.ALPHA;
    TEST = o.TEST;
    FBA = o.FBA;
    FRAME = o.FRAME;
    ZBUF = o.ZBUF;
}

void GSContextRegisters::CopyDerivedValues(const GSContextRegisters& o) {
    std::memcpy(scissorRect, o.scissorRect, sizeof scissorRect);
    std::memcpy(scissorRectFixed, o.scissorRectFixed, sizeof scissorRectFixed);
    std::memcpy(offsetVector, o.offsetVector, sizeof offsetVector);
    frameLayout = o.frameLayout;
    depthLayout = o.depthLayout;
    pixelOffsets = o.pixelOffsets;
}

// Takes over the registers a draw depends on and leaves the transfer registers, such as BITBLTBUF
// and TRXPOS, untouched. Both contexts get their registers, but derived values are copied for one
// context at most; an index other than 0 or 1 copies none.
void GSDrawEnvironment::CopyDrawRegisters(const GSDrawEnvironment& o, int derivedContext) {
    PRIM = o.PRIM;
    PRMODE = o.PRMODE;
    PRMODECONT = o.PRMODECONT;
    TEXCLUT = o.TEXCLUT;
    SCANMSK = o.SCANMSK;
    TEXA = o.TEXA;
    FOGCOL = o.FOGCOL;
    DIMX = o.DIMX;
    DTHE = o.DTHE;
    COLCLAMP = o.COLCLAMP;
    PABE = o.PABE;
    for (int c = 0; c < 2; ++c) ctx[c].CopyRegisters(o.ctx[c]);
    if (derivedContext == 0 || derivedContext == 1) ctx[derivedContext].CopyDerivedValues(o.ctx[derivedContext]);
}

// Decides whether the register writes since the last kick affect the buffered batch. drawEnv holds
// the batch's registers and env the live ones. It also clears dirty bits that turn out not to
// matter, so it is more than a query.
bool GSState::DrawStateChanged() {
    const GIFRegPRIM p = drawEnv.PRIM;
    const GSContextRegisters& c = drawEnv.ctx[p.ctxt()];
    const GIFRegTEST t = c.TEST;
    const uint32_t prim = GSDirtyBit(GSDirtyRegister::PRIM);

    if (dirtyRegisters & prim) {
        // Compares classes, not types, so going from a triangle list to a strip doesn't end the
        // batch. The type bits are outside the attribute mask for the same reason.
        if (GSPrimClassOf(p.prim()) != GSPrimClassOf(env.PRIM.prim()) ||
            ((p.raw ^ env.PRIM.raw) & kPrimAttributeBits) != 0)
            return true;
        // PRIM was written without a change that matters, so its bit is dropped. If it was the
        // only one, the batch goes on.
        dirtyRegisters &= ~prim;
        if (dirtyRegisters == 0) return false;
    }
    const uint32_t d = dirtyRegisters;
    using R = GSDirtyRegister;
    // ATST 0 is the NEVER test: with the alpha test on, each pixel fails it, and AFAIL alone
    // decides what is still written.
    const bool alphaNever = t.ate() && t.atst() == 0;
    // A register counts only if the batch uses it: FOGCOL is ignored without fog, and the mip
    // addresses when MXL is 0. With alphaNever, AFAIL 0 and 2 write no colour and only 2 writes
    // depth, so changes to FRAME or ZBUF can then be passed over.
    const bool changed =
        (d & bits({R::DTHE, R::SCANMSK, R::SCISSOR, R::TEST, R::XYOFFSET})) != 0 ||
        ((d & GSDirtyBit(R::DIMX)) && drawEnv.DTHE.on()) || (p.abe() && (d & bits({R::ALPHA, R::PABE}))) ||
        (p.fge() && (d & GSDirtyBit(R::FOGCOL))) ||
        // A draw whose alpha test never passes and keeps the frame on failure writes no colour.
        (!(alphaNever && (t.afail() & 1) == 0 && !t.date()) && (d & bits({R::COLCLAMP, R::FBA, R::FRAME}))) ||
        (!(alphaNever && t.afail() != 2) && (d & GSDirtyBit(R::ZBUF))) ||
        (p.tme() && (d & bits({R::CLAMP, R::TEX0, R::TEX1, R::TEXA}))) ||
        (p.tme() && c.TEX1.mxl() != 0 && (d & bits({R::MIPTBP1, R::MIPTBP2})));
    // Forgetting the harmless writes lets the next call of FlushIfRegistersChanged leave at its
    // first test.
    if (!changed) dirtyRegisters = 0;
    return changed;
}

void GSState::FlushIfRegistersChanged() {
    // DrawStateChanged comes last because it changes dirtyRegisters and should run only when there
    // is a batch to judge.
    if (dirtyRegisters == 0 || currentIndexBuffer->count == 0 || !DrawStateChanged()) return;
    // The live flags and rectangle are stored before anything else, because a buffer switch
    // replaces them and FlushDrawBuffers reads them back from the snapshot.
    GSDrawBufferSnapshot& snap = drawBufferSnapshots[currentDrawBuffer];
    snap.dirtyRegisters = dirtyRegisters;
    std::memcpy(snap.drawRect, drawRect, sizeof drawRect);
    // If another buffer can take the new state, the batch stays undrawn and may grow later.
    // Drawing is the fallback.
    if (TrySwitchDrawBuffer()) return;
    FlushDrawBuffers(false, false, GSFlushReason::ContextChange);
    CompactDrawBuffers();
}

// Draws all open buffers for a cause outside the register writes. The state of the current buffer
// goes into its snapshot first, as the loop in FlushDrawBuffers reloads it from there, and
// compacting afterwards closes the emptied buffers.
void GSState::FlushDraws(uint32_t reason) {
    GSDrawBufferSnapshot& snap = drawBufferSnapshots[currentDrawBuffer];
    snap.dirtyRegisters = dirtyRegisters;
    std::memcpy(snap.drawRect, drawRect, sizeof drawRect);
    FinishPendingUpload();
    FlushDrawBuffers(false, true, reason);
    CompactDrawBuffers();
}

// Draws the open buffers in the order they were opened, or just the first. With several buffers it
// loads each snapshot into the live members, and callers run CompactDrawBuffers afterwards to
// bring the current buffer's flags and rectangle back.
void GSState::FlushDrawBuffers(bool firstOnly, bool byFlush, uint32_t reason) {
    if (drawBufferCount == 1) {
        FlushPendingDraw(byFlush || reason == GSFlushReason::VSync ? reason : GSFlushReason::ContextChange);
        return;
    }
    // The loop overwrites env with older register states, so the real one is kept aside.
    flushSavedEnv = env;
    const int32_t d = currentDrawBuffer;
    const int32_t n = firstOnly ? 1 : drawBufferCount;
    for (int32_t i = 0; i < n; ++i) {
        currentDrawBuffer = i;
        currentVertexBuffer = &vertexBuffers[i];
        currentIndexBuffer = &indexBuffers[i];
        const GSDrawBufferSnapshot& snap = drawBufferSnapshots[i];
        drawContextIndex = snap.contextIndex;
        dirtyRegisters = snap.dirtyRegisters;
        std::memcpy(drawRect, snap.drawRect, sizeof drawRect);
        drawEnv.CopyDrawRegisters(snap.env, snap.contextIndex);
        // Each buffer is drawn with the live registers being those that followed it.
        if (i + 1 < drawBufferCount) {
            // DrawBufferedPrimitives reads env for the type of the unfinished primitive, so env
            // must look as it did when this buffer was left. A negative context index marks a
            // snapshot without a batch, whose registers are not used.
            if (drawBufferSnapshots[i + 1].contextIndex >= 0) env.CopyDrawRegisters(drawBufferSnapshots[i + 1].env);
        } else {
            env = flushSavedEnv;
        }
        // The given reason belongs to the buffer that was current; the others had been left
        // because of a register change and are reported as such. A vsync applies to all of them,
        // since its display test must run for each.
        FlushPendingDraw(byFlush && (i == d || reason == GSFlushReason::VSync) ? reason : GSFlushReason::ContextChange);
    }
    // When only the first of several buffers was drawn, the loop ended before the branch that
    // restores env.
    if (n < drawBufferCount) env = flushSavedEnv;
    currentDrawBuffer = d;
    currentVertexBuffer = &vertexBuffers[d];
    currentIndexBuffer = &indexBuffers[d];
    drawEnv.CopyDrawRegisters(drawBufferSnapshots[d].env, drawBufferSnapshots[d].contextIndex);
}

// Draws the current buffer with drawEnv in place and then returns to the live registers. An empty
// buffer just resets the reason, and a vsync may leave the batch where it is.
void GSState::FlushPendingDraw(uint32_t reason) {
    FinishPendingUpload();
    if (currentIndexBuffer->count == 0) {
        lastFlushReason = GSFlushReason::Unknown;
        return;
    }

    if (reason == GSFlushReason::VSync) {
        // A batch that no shown framebuffer holds waits for a later flush.
        const GIFRegFRAME f = drawEnv.ctx[drawEnv.PRIM.ctxt()].FRAME;
        const GSRect area{drawRect[0], drawRect[1], drawRect[2], drawRect[3]};
        // Both areas are reduced to ranges of blocks, with FBP scaled from pages, so that frames
        // with different widths or formats can be compared.
        const uint32_t s = GSLocalMemory::RectStartBlock(f.fbp() * 32, f.fbw(), f.psm(), area);
        const uint32_t e = GSLocalMemory::RectEndBlock(f.fbp() * 32, f.fbw(), f.psm(), area);
        bool shown = false;
        for (const GSDisplayCircuit& c : displayCircuits.circuits) {
            if (!c.enabled) continue;
            const GSRect fb{c.framebufferRect[0], c.framebufferRect[1], c.framebufferRect[2], c.framebufferRect[3]};
            const uint32_t bp = static_cast<uint32_t>(c.fbp) * 32, bw = static_cast<uint32_t>(c.fbw);
            const uint32_t psmCode = static_cast<uint32_t>(c.psm) & 63;
            const uint32_t cs = GSLocalMemory::RectStartBlock(bp, bw, psmCode, fb);
            const uint32_t ce = GSLocalMemory::RectEndBlock(bp, bw, psmCode, fb);
            // Both ends are inclusive. A batch on blocks 100 to 163 overlaps a framebuffer on 160
            // to 799, as 160 <= 163 and 799 >= 100.
            shown |= cs <= e && ce >= s;
        }
        // Returns before any state is reset, so the vertices, dirty flags and rectangle stay valid
        // for the later flush.
        if (!shown) return;
    }

    // Set before drawing because the vertex dump prints it; it goes back to Unknown at the end.
    lastFlushReason = reason;
    MarkClutDirtyByBufferedDraws();

    // The context pointer is chosen again after each switch of environment, as it would otherwise
    // still point into the previous one.
    currentEnv = traceEnv = &drawEnv;
    SelectCurrentContext();
    DrawBufferedPrimitives();

    currentEnv = traceEnv = &env;
    SelectCurrentContext();
    // From here on there is no batch: -1 marks the context as unset, and cleared flags and an
    // empty rectangle let the next batch start afresh.
    drawContextIndex = -1;
    dirtyRegisters = 0;
    std::memset(drawRect, 0, sizeof drawRect);
    lastFlushReason = GSFlushReason::Unknown;
}

// Draws one batch: saves the vertices of the unfinished primitive, scans and trims the batch,
// writes the dumps, draws, counts, and puts the saved vertices back at the start of the buffer.
void GSState::DrawBufferedPrimitives() {
    GSVertexBuffer& vb = *currentVertexBuffer;
    GSIndexBuffer& ib = *currentIndexBuffer;
    if (ib.count == 0) return;
    const GIFRegPRIM prim = drawEnv.PRIM;
    if (prim.tme()) textureFlushPending = 0;

    if (privRegs) {
        const uint32_t fbp = currentContext->FRAME.fbp();
        for (int circuit = 0; circuit < 2; ++circuit)
            if (privRegs->circuitEnabled(circuit) && privRegs->displayFbp(circuit) == fbp) {
                // The break counts a draw once even when both circuits show the same frame.
                ++GSGlobalPerfCounters.displayedFrameDrawCount;
                break;
            }
    }
    // Must come before the dumps, which use the new number in their file names and match transfers
    // stamped with the previous one.
    ++drawCounter;

    // The unfinished primitive belongs to the live registers; it goes back into the emptied buffer.
    const uint32_t h = vb.head, t = vb.tail, x = vb.next;
    // Two is enough: no primitive type here needs more than two earlier vertices to go on.
    GSVertexGuest kept[2];
    uint32_t m = 0;
    const uint32_t liveType = env.PRIM.prim();
    if (t > h) {
        switch (liveType) {
            case 1:  // line
            case 2:  // line strip
            case 6:  // sprite
                kept[m++] = vb.vertices[t - 1];
                break;
            case 3:  // triangle
            case 4:  // triangle strip
                // Keeps the last two vertices, or one if there is just one: head 10 and tail 13
                // keep 11 and 12.
                for (uint32_t k = t - std::min(t - h, 2u); k < t; ++k) kept[m++] = vb.vertices[k];
                break;
            case kTriangleFan:
                // A fan needs its first vertex and its latest one. If they are the same vertex, it
                // is stored once.
                kept[m++] = vb.vertices[h];
                if (t - 1 > h) kept[m++] = vb.vertices[t - 1];
                break;
            default:
                break;
        }
    }

    env.ctx[prim.ctxt()].RefreshScissor();
    const uint32_t primClass = GSPrimClassOf(prim.prim());
    vertexTrace.Scan(vb.vertices, static_cast<int32_t>(t), ib.indices, ib.count, static_cast<int32_t>(primClass));

    // STQ coordinates keep only the precision the GS divides with, so that the texels a draw reaches do
    // not depend on mantissa bits below it.
    const bool sprite = primClass == 3;
    // Limited to sprites and to batches whose vertices share one Z; other draws keep their
    // coordinates as sent.
    if (prim.tme() && !prim.fst() && (sprite || (vertexTrace.equalFlags & kEqualZ))) {
        const GIFRegTEX0 tex0 = currentContext->TEX0;
        const float tw = static_cast<float>(1 << tex0.tw()), th = static_cast<float>(1 << tex0.th());
        // Runs backwards so that a sprite's second corner is done first and its Q is already
        // trimmed when the first corner copies it. Vertices shared by several triangles come up
        // repeatedly, but clearing the same bits again changes nothing.
        for (uint32_t i = ib.count; i-- > 0;) {
            GSVertexGuest& v = vb.vertices[ib.indices[i]];
            const bool firstCorner = sprite && (i & 1) == 0;
            // Both corners of a sprite use the Q of the second. The bound covers a first corner
            // without a partner at the end of the list.
            if (firstCorner && i + 1 < ib.count) v.RGBAQ.Q = vb.vertices[ib.indices[i + 1]].RGBAQ.Q;
            v.ST.S = trimmedTexCoord(v.ST.S, v.RGBAQ.Q);
            v.ST.T = trimmedTexCoord(v.ST.T, v.RGBAQ.Q);
            if (!firstCorner) v.RGBAQ.Q = withLowBitsCleared(v.RGBAQ.Q, 8);
            // The scan ran before the trimming, and clearing bits moves S and T towards zero, so
            // the minimum is lowered where needed.
            vertexTrace.minUvq[0] = std::min(vertexTrace.minUvq[0], tw * v.ST.S / v.RGBAQ.Q);
            vertexTrace.minUvq[1] = std::min(vertexTrace.minUvq[1], th * v.ST.T / v.RGBAQ.Q);
        }
    }

    const GIFRegTEST test = currentContext->TEST;
    // ZTST 0 is NEVER, so no pixel can pass. The draw is skipped together with its register and
    // vertex dumps, but it keeps its number, its transfer list and its place in the counters.
    const bool depthNever = test.zte() && test.ztst() == 0;
    ResetDrawAnalysis();

    const GSRenderOptions& options = ActiveGSOptions;
    const bool inRange =
        options.InDumpRange(static_cast<int64_t>(drawCounter), static_cast<int64_t>(GSGlobalPerfCounters.frameNumber));
    if (inRange && options.DumpRegisters) DumpDrawState(!depthNever, !depthNever, true);
    if (inRange && options.DumpTransferImages) WriteTransferImages();

    if (!depthNever) DrawPrimitives();

    GSGlobalPerfCounters.counters[kDrawCounter] += 1;
    // The test guards the division against a class with no vertices per primitive. Twelve indices
    // of triangles count as 4.
    if (const uint32_t per = GSVerticesPerPrimClass(primClass))
        GSGlobalPerfCounters.counters[kPrimCounter] += ib.count / per;
    if (inRange && options.DumpDrawStats) {
        GSPerfCounters::WriteCounters(GSPerfCounters::Difference(GSGlobalPerfCounters, perfAtLastDraw),
                                      GSFormatDumpPath("%05lld_draw_stats.txt", static_cast<long long>(drawCounter)),
                                      GSUsesGpuRenderer());
        // Taken only when statistics are written, so each file covers the time since the previous
        // one and not necessarily a single draw.
        perfAtLastDraw = GSGlobalPerfCounters;
    }

    ib.count = 0;
    vb.head = 0;
    if (m > 0) {
        std::memcpy(vb.vertices, kept, m * sizeof(GSVertexGuest));
        vb.tail = m;
        // Rebased because head is now 0: next 12 with head 10 becomes 2. The comparison prevents
        // unsigned wrap-round.
        vb.next = x > h ? x - h : 0;
        // Fans also need the position cache rebuilt: the kept vertices now sit at 0 and 1, and
        // their positions are stored relative to the current offset, as x, y, x, y.
        if (liveType == kTriangleFan) {
            for (uint32_t j = 0; j < m; ++j) {
                const int32_t px = kept[j].XYZ.X - contextOffset[0], py = kept[j].XYZ.Y - contextOffset[1];
                const int32_t entry[4] = {px, py, px, py};
                std::memcpy(vb.xy[j], entry, sizeof entry);
            }
            vb.xyTail = m;
        }
    } else {
        vb.tail = 0;
        vb.next = 0;
    }
}

// Closes the gaps left by drawn buffers and reloads the live state from the snapshot of the
// current one. Used after FlushDrawBuffers, whose draws have cleared that state.
void GSState::CompactDrawBuffers() {
    // A batch held back in another buffer is kept even when draw buffering was switched off meanwhile: the
    // walk below closes only emptied buffers, and a later flush draws the rest.
    if (drawBufferCount > 1) {
        int32_t w = 0;
        for (int32_t i = 0; i < drawBufferCount; ++i) {
            GSVertexBuffer& vb = vertexBuffers[i];
            GSIndexBuffer& ib = indexBuffers[i];
            GSDrawBufferSnapshot& snap = drawBufferSnapshots[i];
            const bool current = i == currentDrawBuffer;
            // The current buffer survives even when empty, because the next vertices go there and
            // it may hold those of an unfinished primitive.
            if (ib.count == 0 && !current) {
                ib.count = 0;
                snap = {};
                vb.head = vb.tail = vb.next = vb.xyTail = 0;
                continue;
            }
            if (current && ib.count == 0) std::memset(snap.drawRect, 0, sizeof snap.drawRect);
            // Moves a buffer down into the first free slot. Source and target are different slots,
            // so memcpy never overlaps. With buffer 0 emptied and buffer 1 current, 1 moves to 0
            // and the count drops to 1.
            if (w < i) {
                GSVertexBuffer& to = vertexBuffers[w];
                // Copies up to tail, not just the indexed vertices, so those of an unfinished
                // primitive move along.
                std::memcpy(to.vertices, vb.vertices, size_t{vb.tail} * sizeof(GSVertexGuest));
                to.head = vb.head;
                to.tail = vb.tail;
                to.next = vb.next;
                if (vb.tail != 0) {
                    std::memcpy(to.xy, vb.xy, sizeof to.xy);
                    std::memcpy(to.fanStartPosition, vb.fanStartPosition, sizeof to.fanStartPosition);
                    to.xyTail = vb.xyTail;
                } else {
                    to.xyTail = 0;
                }
                std::memcpy(indexBuffers[w].indices, ib.indices, size_t{ib.count} * sizeof(uint16_t));
                indexBuffers[w].count = ib.count;
                drawBufferSnapshots[w] = snap;
                if (current) currentDrawBuffer = w;
                // The old slot is emptied after the copy so that a buffer opened there later
                // doesn't find stale indices or vertices.
                ib.count = 0;
                snap = {};
                vb.head = vb.tail = vb.next = vb.xyTail = 0;
            }
            ++w;
        }
        // At least 1, since the current buffer is always kept.
        drawBufferCount = w;
    } else {
        currentDrawBuffer = 0;
        drawBufferCount = 1;
    }

    // The current buffer may have moved to another slot, so the pointers are set again from the
    // index.
    currentVertexBuffer = &vertexBuffers[currentDrawBuffer];
    currentIndexBuffer = &indexBuffers[currentDrawBuffer];
    if (currentIndexBuffer->count == 0) {
        drawContextIndex = -1;
        dirtyRegisters = 0;
    } else {
        const GSDrawBufferSnapshot& snap = drawBufferSnapshots[currentDrawBuffer];
        dirtyRegisters = snap.dirtyRegisters;
        std::memcpy(drawRect, snap.drawRect, sizeof drawRect);
    }
}
