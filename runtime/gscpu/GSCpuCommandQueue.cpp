// Threaded mode and its command queue. No GS thread is started: a queued command runs its direct work at once on
// the thread that enqueues it, so the queue never holds work and draining returns at once. Frame captures are
// not taken from the display source.

#include "runtime/gscpu/GSRasterBackend.h"

void GSCpuBackend::SetThreaded(bool threaded) {
    if (threaded == m_threaded) return;
    if (!threaded) WaitIdle();
    m_threaded = threaded;
}

void GSCpuBackend::EnqueueCommand(const GsCommand& command) {
    ExecuteCommand(command);
}

void GSCpuBackend::WaitIdle() {}

void GSCpuBackend::ExecuteCommand(const GsCommand& command) {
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
            WritePixelNow(command.values[0], command.values[1], command.values[2], command.values[3],
                          command.values[4], command.values[5]);
            break;
        case GsCommandKind::CaptureFrame:
            break;
    }
}
