// Draining the GIF, VIF0 and VIF1 queues: GIF data goes towards the GS as PATH3 packets (parked while PATH3 is
// masked), VIF data to the command interpreters, and every channel that had data completes with its D_STAT bit
// and its DMAC interrupt.
#include "runtime/ee/DmaController.h"
#include "runtime/ee/GifPacketQueue.h"

namespace {

constexpr uint64_t kFqcLimit = 16;  // the GIF FIFO holds 16 quadwords

}  // namespace

// GIF_STAT.FQC shows how full the GIF FIFO is as the queued data starts to flow: up to 16 quadwords.
void PS2Memory::updateGifFifoCount() {
    uint64_t fifo = 0;
    for (const DmaPiece& piece : gifQueue) {
        fifo += piece.data.empty() ? piece.qwordCount : piece.data.size() / 16;
        if (fifo >= kFqcLimit) break;
    }
    fifo = std::min(fifo, kFqcLimit);
    if (fifo > 0) {
        uint32_t& stat = registerFile[kGifStat];
        stat = (stat & ~kGifStatFqc) | static_cast<uint32_t>(fifo) << 24;
        dropChargeLimit();
    }
}

void PS2Memory::processDmaQueues() {
    using namespace dma;
    dropChargeLimit();
    vif1Barrier(Vif1BarrierKind::Sync);
    const bool gifHad = !gifQueue.empty(), vif0Had = !vif0Queue.empty(), vif1Had = !vif1Queue.empty();

    if (gifHad) updateGifFifoCount();
    for (size_t i = 0; i < gifQueue.size(); ++i) {
        forEachChunk(*this, gifQueue[i], [this](const uint8_t* bytes, uint32_t size) {
            ++gifTransferCount;
            gifActive = 1;
            if (size >= 16) deliverPath3(bytes, size);
        });
    }
    for (DmaPiece& piece : gifQueue) releaseChainBuffer(std::move(piece.data));
    gifQueue.clear();

    drainVifQueue(vif0Queue, &PS2Memory::processVif0Data);
    drainVifQueue(vif1Queue, &PS2Memory::processVif1Data);
    if (gifPacketQueue) gifPacketQueue->flush();

    if (gifHad && stalledChannel != kGifChcr) finishDmaChannel(kGifChcr, kGif);
    if (vif0Had) finishDmaChannel(kVif0Chcr, kVif0);
    if (vif1Had && stalledChannel != kVif1Chcr) finishDmaChannel(kVif1Chcr, kVif1);
}

void PS2Memory::drainVifQueue(std::vector<DmaPiece>& queue, void (PS2Memory::*process)(const uint8_t*, uint32_t)) {
    for (size_t i = 0; i < queue.size(); ++i)
        dma::forEachChunk(*this, queue[i], [&](const uint8_t* bytes, uint32_t size) { (this->*process)(bytes, size); });
    for (DmaPiece& piece : queue) releaseChainBuffer(std::move(piece.data));
    queue.clear();
}

// A PATH3 packet from GIF DMA: parked while VIF1 masks PATH3, otherwise sent after the packets parked before it.
void PS2Memory::deliverPath3(const uint8_t* data, uint32_t size) {
    vif1Barrier(Vif1BarrierKind::GifSubmit);
    if (path3Masked.load()) {
        parkedPath3.emplace_back(data, data + size);
        return;
    }
    flushParkedPath3(false);
    sendGifPacket(3, data, size, false);
}

void PS2Memory::sendGifPacket(unsigned path, const uint8_t* data, uint32_t size, bool directHl) {
    if (gifPacketQueue)
        gifPacketQueue->push(path, data, size, directHl);
    else if (gifSink)
        gifSink(data, size);
}

void PS2Memory::flushParkedPath3(bool flushQueue) {
    if (path3Masked.load() || parkedPath3.empty()) return;
    for (const std::vector<uint8_t>& packet : parkedPath3)
        if (packet.size() >= 16) sendGifPacket(3, packet.data(), static_cast<uint32_t>(packet.size()), false);
    parkedPath3.clear();
    if (flushQueue && gifPacketQueue) gifPacketQueue->flush();
}
