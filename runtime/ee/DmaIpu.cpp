// The IPU DMA channels: to IPU (channel 4), which the IPU pulls whenever it needs input, and from IPU (channel 3),
// which is drained whenever IPU output is visible. Both stay started until the IPU's progress finishes them.
#include <algorithm>
#include <cstring>

#include "runtime/ee/DmaController.h"

namespace {

// Bounds one call, since a step either moves a quadword or reads a tag and a loop of empty tags
// would otherwise never end. At the bound the channel stays started and the registers hold its
// position, so the next call goes on from there.
constexpr unsigned kMaxFeedSteps = 4096;

// Replaces the 16-bit count and keeps the upper half of the QWC register as it was.
uint32_t withLowCount(uint32_t qwc, uint32_t count) {
    return (qwc & 0xFFFF'0000) | (count & 0xFFFF);
}

}  // namespace

// The flag is cleared first: left set by an earlier chain, it would finish a new chain with QWC 0
// before its first tag was read.
void PS2Memory::startIpuInputDma() {
    ipuToChainEnded = 0;
    ipu.startInputDma();
}

// Returns how many quadwords were copied, which is fewer than asked when the channel stops or the
// step bound is reached. All progress lives in the channel registers and ipuToChainEnded, so a
// block can be split over several calls.
uint32_t PS2Memory::feedIpuInput(uint8_t* destination, uint32_t qwords) {
    using namespace dma;
    uint32_t delivered = 0;
    if (qwords == 0) return 0;
    // These references stay valid while the tag stack below adds entries, because inserting into
    // an unordered_map does not move its elements.
    uint32_t& chcr = registerFile[kToIpuChcr];
    uint32_t& madr = registerFile[kToIpuChcr + kMadr];
    uint32_t& qwc = registerFile[kToIpuChcr + kQwc];
    uint32_t& tadr = registerFile[kToIpuChcr + kTadr];
    for (unsigned step = 0; step < kMaxFeedSteps && delivered < qwords; ++step) {
        if (!Chcr{chcr}.str()) return delivered;
        if ((qwc & 0xFFFF) != 0) {
            const uint8_t* from = guestQwordPointer(madr);
            if (from == nullptr) {
                finishDmaChannel(kToIpuChcr, kToIpu);
                return delivered;
            }
            std::memcpy(destination + 16 * size_t{delivered}, from, 16);
            madr += 16;
            qwc = withLowCount(qwc, (qwc & 0xFFFF) - 1);
            ++delivered;
            continue;
        }
        // Completion is noticed only when more input is wanted. With QWC 2 and a request for 2,
        // the call returns 2 with the channel still started; the next nonzero request finishes it
        // and returns 0.
        if (Chcr{chcr}.mod() != kChainMode || ipuToChainEnded) {
            finishDmaChannel(kToIpuChcr, kToIpu);
            return delivered;
        }
        const uint8_t* tagBytes = guestQwordPointer(tadr);
        if (tagBytes == nullptr) {
            finishDmaChannel(kToIpuChcr, kToIpu);
            return delivered;
        }
        uint64_t raw;
        std::memcpy(&raw, tagBytes, sizeof raw);
        const DmaTag tag{raw};
        const auto address = static_cast<uint32_t>(raw >> 32);  // the SPR form is resolved by guestQwordPointer
        uint32_t asp = std::min(Chcr{chcr}.asp(), 2u);          // the tag stack holds two addresses
        bool ended = false;
        switch (tag.id()) {
            case TagId::Refe:
                madr = address;
                tadr += 16;
                ended = true;
                break;
            case TagId::Cnt:
                // For a tag at 0x1000 with a count of 2, the data starts at 0x1010 and the next
                // tag is at 0x1030.
                madr = tadr + 16;
                tadr = madr + 16 * tag.qwc();
                break;
            case TagId::Next:
                madr = tadr + 16;
                tadr = address;
                break;
            case TagId::Ref:
            case TagId::Refs:
                madr = address;
                tadr += 16;
                break;
            case TagId::Call:
                madr = tadr + 16;
                // Pushes the address behind the call's data, into ASR0 at depth 0 and ASR1 at
                // depth 1. With both in use the jump is taken without saving a return address.
                if (asp < 2) registerFile[kToIpuChcr + kAsr0 + 16 * asp++] = madr + 16 * tag.qwc();
                tadr = address;
                break;
            case TagId::Ret:
                madr = tadr + 16;
                if (asp > 0)
                    tadr = registerFile[kToIpuChcr + kAsr0 + 16 * --asp];
                else
                    ended = true;
                break;
            case TagId::End:
                madr = tadr + 16;
                ended = true;
                break;
        }
        // Bits 16-31 come from the tag and bits 4-5 from the new stack depth; STR, the mode and
        // TIE are kept. For example, 0x105 with an End tag of count 2 at depth 0 becomes
        // 0x70000105.
        chcr = (chcr & 0xFFCF) | tag.upperHalf() << 16 | asp << 4;
        if (tag.irq() && Chcr{chcr}.tie()) ended = true;
        qwc = withLowCount(qwc, tag.qwc());
        // The last tag's data is still to be fed, so the end is only remembered here and acted on
        // once the count is 0.
        if (ended) ipuToChainEnded = 1;
    }
    return delivered;
}

// A quadword leaves the IPU only once its destination is known to be writable, so output is never lost to a bad
// MADR: the channel then waits with its output still queued.
void PS2Memory::drainIpuOutput() {
    using namespace dma;
    const auto found = registerFile.find(kFromIpuChcr);
    if (found == registerFile.end() || !Chcr{found->second}.str()) return;
    dropChargeLimit();
    uint32_t& madr = registerFile[kFromIpuChcr + kMadr];
    uint32_t& qwc = registerFile[kFromIpuChcr + kQwc];
    std::optional<uint32_t> rdramEnd;
    while ((qwc & 0xFFFF) != 0 && ipu.readableOutput() >= 16) {
        const auto destination = resolveGuestRange(madr, 16);
        if (!destination) break;
        ipu.popOutput(destination->bytes);
        if (!destination->inScratchpad) {
            markCodeModified(destination->offset, 16);
            rdramEnd = destination->offset + 16;
        }
        madr += 16;
        qwc = withLowCount(qwc, (qwc & 0xFFFF) - 1);
    }
    // Taken before the stall address moves, because that step can restart a waiting channel. A
    // started channel whose count was already 0 also finishes here.
    const bool exhausted = (qwc & 0xFFFF) == 0;
    // One update covers the whole drain and names the end of the last quadword written to RDRAM.
    // Scratchpad output leaves the stall address alone.
    if (rdramEnd) advanceStallAddress(3, *rdramEnd);
    if (exhausted) finishDmaChannel(kFromIpuChcr, kFromIpu);
}
