// The flush chain: buffered primitives become a draw of the renderer.
//
// Only one draw buffer is kept here, and a flushed batch is handed to the renderer as it stands: no
// vertex trace is scanned, the CLUT is not marked by the draw, a batch is not held back at vsync, no
// dumps or counters are written, and the unfinished primitive is not carried into the next batch.

#include <cstring>

#include "moltra/GS/GSState.h"

void GSState::FlushDraws(uint32_t reason) {
    GSDrawBufferSnapshot& snap = drawBufferSnapshots[currentDrawBuffer];
    snap.dirtyRegisters = dirtyRegisters;
    std::memcpy(snap.drawRect, drawRect, sizeof drawRect);
    FinishPendingUpload();
    FlushDrawBuffers(false, true, reason);
    CompactDrawBuffers();
}

void GSState::FlushDrawBuffers(bool, bool byFlush, uint32_t reason) {
    FlushPendingDraw(byFlush || reason == GSFlushReason::VSync ? reason : GSFlushReason::ContextChange);
}

void GSState::FlushPendingDraw(uint32_t reason) {
    FinishPendingUpload();
    if (currentIndexBuffer->count == 0) {
        lastFlushReason = GSFlushReason::Unknown;
        return;
    }
    lastFlushReason = reason;

    currentEnv = traceEnv = &drawEnv;
    SelectCurrentContext();
    DrawBufferedPrimitives();

    currentEnv = traceEnv = &env;
    SelectCurrentContext();
    drawContextIndex = -1;
    dirtyRegisters = 0;
    std::memset(drawRect, 0, sizeof drawRect);
    lastFlushReason = GSFlushReason::Unknown;
}

void GSState::DrawBufferedPrimitives() {
    GSVertexBuffer& vb = *currentVertexBuffer;
    GSIndexBuffer& ib = *currentIndexBuffer;
    if (ib.count == 0) return;
    ++drawCounter;
    DrawPrimitives();
    ib.count = 0;
    vb.head = vb.tail = vb.next = 0;
}

void GSState::CompactDrawBuffers() {
    currentDrawBuffer = 0;
    drawBufferCount = 1;
    currentVertexBuffer = &vertexBuffers[0];
    currentIndexBuffer = &indexBuffers[0];
    if (currentIndexBuffer->count == 0) {
        drawContextIndex = -1;
        dirtyRegisters = 0;
    } else {
        const GSDrawBufferSnapshot& snap = drawBufferSnapshots[0];
        dirtyRegisters = snap.dirtyRegisters;
        std::memcpy(drawRect, snap.drawRect, sizeof drawRect);
    }
}
