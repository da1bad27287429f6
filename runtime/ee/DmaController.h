#pragma once
// What the DMA controller's files share inside runtime/ee: the channel register layout, the source-chain tag and
// the resolution of a DMA address into RDRAM or the scratchpad.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "runtime/ee/PS2Memory.h"

namespace dma {

template <unsigned Lo, unsigned Width>
constexpr uint64_t bitsOf(uint64_t word) {
    static_assert(Width > 0 && Width < 64 && Lo + Width <= 64);
    return (word >> Lo) & ((uint64_t{1} << Width) - 1);
}

// Channel numbers and their CHCR addresses; the other registers sit at fixed offsets from the CHCR.
inline constexpr unsigned kVif0 = 0, kVif1 = 1, kGif = 2, kFromIpu = 3, kToIpu = 4, kFromSpr = 8, kToSpr = 9;
inline constexpr uint32_t kVif0Chcr = 0x1000'8000, kVif1Chcr = 0x1000'9000, kGifChcr = 0x1000'A000;
inline constexpr uint32_t kFromIpuChcr = 0x1000'B000, kToIpuChcr = 0x1000'B400;
inline constexpr uint32_t kSif1Chcr = 0x1000'C400;
inline constexpr uint32_t kFromSprChcr = 0x1000'D000, kToSprChcr = 0x1000'D400;
inline constexpr uint32_t kMadr = 0x10, kQwc = 0x20, kTadr = 0x30, kAsr0 = 0x40, kAsr1 = 0x50, kSadr = 0x80;

// A register's stored word, 0 when it was never written.
inline uint32_t storedWord(const std::unordered_map<uint32_t, uint32_t>& file, uint32_t address) {
    const auto it = file.find(address);
    return it == file.end() ? 0 : it->second;
}

// Controller registers. The stall address is the word at 0x1000E020; the SDK's stall-address service writes
// 0x1000E060, which this controller does not read.
inline constexpr uint32_t kDCtrl = 0x1000'E000, kDStall = 0x1000'E020, kDRbsr = 0x1000'E040, kDRbor = 0x1000'E050;
inline constexpr uint32_t kGifStat = 0x1000'3020;
inline constexpr uint32_t kStallAddressBits = 0x7FFF'FFF0;

// CHCR fields.
struct Chcr {
    uint32_t raw;
    constexpr uint32_t mod() const { return static_cast<uint32_t>(bitsOf<2, 2>(raw)); }  // 1 = chain
    constexpr uint32_t asp() const { return static_cast<uint32_t>(bitsOf<4, 2>(raw)); }  // tag stack pointer
    constexpr bool tte() const { return bitsOf<6, 1>(raw); }                             // transfer tag
    constexpr bool tie() const { return bitsOf<7, 1>(raw); }                             // tag interrupt enable
    constexpr bool str() const { return bitsOf<8, 1>(raw); }
};
inline constexpr uint32_t kChainMode = 1;

// D_CTRL fields.
struct DCtrl {
    uint32_t raw;
    constexpr bool dmae() const { return bitsOf<0, 1>(raw); }
    constexpr uint32_t mfd() const { return static_cast<uint32_t>(bitsOf<2, 2>(raw)); }  // 2: VIF1 drains the MFIFO
    // STS: 0 none, 1 SIF0, 2 from scratchpad, 3 from IPU. STD: 1 VIF1, 2 GIF, 3 SIF1.
    constexpr uint32_t stallSource() const { return static_cast<uint32_t>(bitsOf<4, 2>(raw)); }
    constexpr uint32_t stallDrain() const { return static_cast<uint32_t>(bitsOf<6, 2>(raw)); }
};
inline constexpr uint32_t kMfifoVif1 = 2;

// The low 64 bits of a source-chain tag quadword.
enum class TagId : uint8_t { Refe, Cnt, Next, Ref, Refs, Call, Ret, End };
struct DmaTag {
    uint64_t raw;
    constexpr uint32_t qwc() const { return static_cast<uint32_t>(bitsOf<0, 16>(raw)); }
    constexpr uint32_t reserved() const { return static_cast<uint32_t>(bitsOf<16, 10>(raw)); }
    constexpr TagId id() const { return static_cast<TagId>(bitsOf<28, 3>(raw)); }
    constexpr bool irq() const { return bitsOf<31, 1>(raw); }
    constexpr uint32_t upperHalf() const { return static_cast<uint32_t>(bitsOf<16, 16>(raw)); }  // into CHCR 16-31
    // ADDR with the SPR bit applied: a scratchpad offset becomes a scratchpad-window address.
    constexpr uint32_t address() const {
        const auto addr = static_cast<uint32_t>(raw >> 32);
        if ((addr & 0x8000'0000) && (addr & 0x7FFF'FFFF) < PS2Memory::kScratchpadSize)
            return PS2Memory::kScratchpadBase + (addr & (PS2Memory::kScratchpadSize - 1));
        return addr & 0x7FFF'FFFF;
    }
    // The ids whose data follows the tag itself.
    constexpr bool dataFollowsTag() const {
        const TagId i = id();
        return i == TagId::Cnt || i == TagId::Next || i == TagId::Call || i == TagId::Ret || i == TagId::End;
    }
};

// 0x70000000-0x70003FFF and its mirror 0xF0000000-0xF0003FFF.
inline bool inScratchpadWindow(uint32_t address) {
    return address - PS2Memory::kScratchpadBase < PS2Memory::kScratchpadSize ||
           address - 0xF000'0000u < PS2Memory::kScratchpadSize;
}

// A DMA address resolved into one of the two memories DMA reads: the memory, its size and the offset.
struct MemorySpan {
    uint8_t* memory = nullptr;
    uint32_t size = 0;
    uint32_t offset = 0;
    bool inScratchpad = false;
};

// The scratchpad windows (0x70000000 and 0xF0000000) give scratchpad offsets; every other address is translated
// and must land in RDRAM. A TLB miss or any other place is no span.
std::optional<MemorySpan> resolveDmaAddress(const PS2Memory& memory, uint32_t address);
// Appends `bytes` bytes starting at `from`; past the end of the memory reading continues at offset 0.
void appendWrapped(std::vector<uint8_t>& out, const MemorySpan& from, uint64_t bytes);

// Calls `send` with the bytes of a queued piece: collected data at once; a reference in pieces that run to the
// end of its memory and go on at offset 0, while at least a quadword remains. An unreachable reference is skipped.
template <typename Send>
void forEachChunk(const PS2Memory& memory, const DmaPiece& piece, Send&& send) {
    if (!piece.data.empty()) {
        send(piece.data.data(), static_cast<uint32_t>(piece.data.size()));
        return;
    }
    if (piece.qwordCount == 0) return;
    std::optional<MemorySpan> span;
    if (piece.inScratchpad) {
        if (memory.scratchpad == nullptr) return;
        span = MemorySpan{memory.scratchpad, PS2Memory::kScratchpadSize,
                          piece.address & (PS2Memory::kScratchpadSize - 1), true};
    } else {
        span = resolveDmaAddress(memory, piece.address);
    }
    if (!span) return;
    uint64_t remaining = uint64_t{16} * piece.qwordCount;
    uint32_t offset = span->offset;
    while (remaining >= 16) {
        const uint64_t chunk = std::min<uint64_t>(remaining, span->size - offset);
        send(span->memory + offset, static_cast<uint32_t>(chunk));
        remaining -= chunk;
        offset = 0;
    }
}

}  // namespace dma
