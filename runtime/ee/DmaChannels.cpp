// DMA channel starts. A transfer happens when the guest sets STR in a channel's CHCR: the data is collected into
// the channel's queue (by walking its source chain, or as a reference to MADR and QWC) and the queues are drained
// at once, unless the VIF1 worker takes them.
#include <algorithm>
#include <cstring>
#include <exception>

#include "runtime/ee/DmaController.h"

namespace dma {

std::optional<MemorySpan> resolveDmaAddress(const PS2Memory& memory, uint32_t address) {
    if (inScratchpadWindow(address)) {
        if (memory.scratchpad == nullptr) return std::nullopt;
        return MemorySpan{memory.scratchpad, PS2Memory::kScratchpadSize, address & (PS2Memory::kScratchpadSize - 1),
                          true};
    }
    uint32_t physical = 0;
    try {
        physical = memory.translateAddress(address);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (physical >= PS2Memory::kRdramSize || memory.rdram == nullptr) return std::nullopt;
    return MemorySpan{memory.rdram, PS2Memory::kRdramSize, physical, false};
}

void appendWrapped(std::vector<uint8_t>& out, const MemorySpan& from, uint64_t bytes) {
    size_t at = out.size();
    out.resize(at + bytes);
    uint32_t offset = from.offset;
    while (bytes != 0) {
        const uint64_t piece = std::min<uint64_t>(bytes, from.size - offset);
        std::memcpy(out.data() + at, from.memory + offset, piece);
        at += piece;
        bytes -= piece;
        offset = 0;
    }
}

}  // namespace dma

void PS2Memory::onDmaRegisterWrite(uint32_t address, uint32_t value) {
    using namespace dma;
    if (address == kDCtrl && DCtrl{value}.mfd() != kMfifoVif1) {
        mfifoDamaged = 0;
        stalledChannel = 0;
    }
    if ((address & 0xFF) != 0 || !Chcr{value}.str()) return;
    if (const auto it = registerFile.find(kDCtrl); it != registerFile.end() && !DCtrl{it->second}.dmae()) return;
    ++dmaStartCount;

    unsigned channel = 0;
    std::vector<DmaPiece>* queue = nullptr;
    switch (address) {
        case kFromSprChcr:
        case kToSprChcr:
            startScratchpadDma(address, value);
            return;
        case kToIpuChcr:
            startIpuInputDma();
            return;
        case kVif0Chcr:
            channel = kVif0;
            queue = &vif0Queue;
            break;
        case kVif1Chcr:
            channel = kVif1;
            queue = &vif1Queue;
            break;
        case kGifChcr:
            channel = kGif;
            queue = &gifQueue;
            break;
        default:
            return;  // from IPU (the IPU's output drives it), the SIF channels, D_CTRL and unused words
    }
    // VIF1 and GIF data goes towards the GS, which exists once the memories are set up.
    if (channel != kVif0 && gsLocalMemory == nullptr) return;

    if (Chcr{value}.mod() == kChainMode) {
        if (walkSourceChain(address, channel, value) == WalkEnd::Damaged) return;
    } else if (const uint32_t qwc = storedWord(registerFile, address + kQwc); qwc != 0) {
        // The count register is 16 bits wide; upper bits a guest stores do not lengthen the transfer.
        const uint32_t madr = storedWord(registerFile, address + kMadr);
        queue->push_back(DmaPiece{inScratchpadWindow(madr), madr, qwc & 0xFFFF, {}});
    }
    if (channel == kGif && !gifSink && gifPacketQueue == nullptr) return;  // kept until a GIF path exists
    if (!offloadToVif1Worker()) processDmaQueues();
}
