// VIF1's memory FIFO and stall control. In MFIFO mode VIF1 drains a ring in RDRAM that the from-scratchpad
// channel fills; VIF1 waits (stalls) when the writer has not put a whole tag and its data behind TADR. Stall
// control makes a drain channel (VIF1, GIF or SIF1) wait before reading data a source channel has not written
// yet.
#include <bit>
#include <cstdio>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "common/ErrorLine.h"
#include "runtime/ee/DmaController.h"

namespace {

constexpr unsigned kMfifoDamageReportBudget = 12;

}  // namespace

// The ring applies only when D_CTRL selects it and D_RBOR/D_RBSR describe a power-of-two ring of at least two
// quadwords inside RDRAM. Every sum is taken in 64 bits so no register value can wrap past a check.
std::optional<PS2Memory::MfifoRing> PS2Memory::mfifoRing() {
    using namespace dma;
    if (DCtrl{storedWord(registerFile, kDCtrl)}.mfd() != kMfifoVif1) return std::nullopt;
    const uint64_t rbsr = storedWord(registerFile, kDRbsr);
    const uint64_t rbor = storedWord(registerFile, kDRbor);
    if (rbsr % 16 != 0 || rbor % 16 != 0 || rbor >= kRdramSize || rbsr >= kRdramSize - rbor) return std::nullopt;
    const uint64_t size = rbsr + 16;
    if (size < 32 || rbor + size > kRdramSize || !std::has_single_bit(size)) return std::nullopt;
    return MfifoRing{static_cast<uint32_t>(rbor), static_cast<uint32_t>(size),
                     storedWord(registerFile, kFromSprChcr + kMadr)};
}

// A ring tag with reserved bits set means the frame in the ring was overwritten while VIF1 read it. Everything
// written so far is skipped and VIF1 waits until the game's end-of-frame marker arrives through the scratchpad.
void PS2Memory::discardDamagedMfifoFrame(uint32_t tagAddress, uint64_t tag, const MfifoRing& ring,
                                         std::vector<uint8_t>&& buffer) {
    vif1Barrier(Vif1BarrierKind::Sync);
    vif1Partial.clear();
    pendingImageQwords = 0;
    pendingImageHl = 0;
    mfifoDamaged = 1;
    stalledChannel = dma::kVif1Chcr;
    registerFile[dma::kVif1Chcr + dma::kTadr] = ring.writer;
    releaseChainBuffer(std::move(buffer));
    if (m_mfifoDamageReports < kMfifoDamageReportBudget) {
        ++m_mfifoDamageReports;
        printErrorLine("[VIF1 MFIFO] discarded damaged frame at {:08x} (tag {:016x}, writer {:08x})", tagAddress, tag,
                       ring.writer);
    }
}

bool PS2Memory::dmaStallCheck(uint32_t chcrAddress, uint32_t dataAddress, uint32_t qwc) {
    using namespace dma;
    const DCtrl ctrl{storedWord(registerFile, kDCtrl)};
    const uint32_t drain = ctrl.stallDrain();
    const bool isDrain = (drain == 1 && chcrAddress == kVif1Chcr) || (drain == 2 && chcrAddress == kGifChcr) ||
                         (drain == 3 && chcrAddress == kSif1Chcr);
    if (!isDrain || ctrl.stallSource() == 0 || inScratchpadWindow(dataAddress)) return false;
    uint32_t physical = 0;
    try {
        physical = translateAddress(dataAddress);
    } catch (const std::exception&) {
        return false;
    }
    const uint64_t end = uint64_t{physical} + uint64_t{16} * qwc;
    const auto stall = registerFile.find(kDStall);
    if (stall == registerFile.end()) return end != 0;  // the source has not written anything yet
    return (stall->second & kStallAddressBits) < end;
}

void PS2Memory::advanceStallAddress(unsigned sourceKind, uint32_t address) {
    using namespace dma;
    if (DCtrl{storedWord(registerFile, kDCtrl)}.stallSource() != sourceKind) return;
    registerFile[kDStall] = address & kStallAddressBits;
    if (stalledChannel == 0) return;
    const uint32_t channel = std::exchange(stalledChannel, 0);
    const uint32_t chcr = storedWord(registerFile, channel);
    if (Chcr{chcr}.str()) writeIORegister(channel, chcr);  // the walk resumes from TADR
}
