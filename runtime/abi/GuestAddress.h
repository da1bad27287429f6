#pragma once
// The guest-address rule every host service shares, for code that translates guest addresses without
// PS2Memory's checked access path: 0x70000000-0x70003FFF and the same range with bit 31 set are the
// scratchpad; KUSEG below 0x20000000 is physical as it is, 0x20000000-0x3FFFFFFF and KSEG0/KSEG1 are
// masked to 29 bits, anything else is physical address 0; RDRAM is that physical address folded into
// its 32 MiB mirror. Guest records the kernel reads lie wholly in one memory and are not folded.

#include <atomic>
#include <cstdint>
#include <optional>

// The scratchpad of the initialised PS2Memory, for guest-memory helpers that have no PS2Memory at hand.
// Published with release stores by PS2Memory; read it with acquire loads.
extern std::atomic<uint8_t*> activeScratchpad;

namespace guest_address {

inline constexpr uint32_t kRdramBytes = 0x200'0000;  // 32 MiB, mirrored through the physical space
inline constexpr uint32_t kScratchpadStart = 0x7000'0000;
inline constexpr uint32_t kScratchpadBytes = 0x4000;  // 16 KiB, also seen at 0xF0000000

// The scratchpad offset of an address, or -1 when it is not a scratchpad address.
constexpr int32_t scratchpadOffset(uint32_t address) {
    const uint32_t offset = (address & 0x7FFF'FFFF) - kScratchpadStart;
    return offset < kScratchpadBytes ? static_cast<int32_t>(offset) : -1;
}

// The physical address of a guest address in KUSEG below 0x20000000, 0x20000000-0x3FFFFFFF or
// KSEG0/KSEG1; nothing for any other address.
constexpr std::optional<uint32_t> physicalAddress(uint32_t address) {
    if (address < 0x2000'0000) return address;
    if (address < 0x4000'0000 || (address >= 0x8000'0000 && address < 0xC000'0000)) return address & 0x1FFF'FFFF;
    return std::nullopt;
}

// The RDRAM offset of a non-scratchpad address.
constexpr uint32_t rdramOffset(uint32_t address) {
    return physicalAddress(address).value_or(0) & (kRdramBytes - 1);
}

// Where a guest record of `size` bytes lies when it lies wholly inside one memory: the scratchpad, or
// RDRAM through one of its windows without mirroring; nothing otherwise.
struct RecordPlace {
    bool inScratchpad;
    uint32_t offset;  // into that memory
};
constexpr std::optional<RecordPlace> recordPlace(uint32_t address, uint64_t size) {
    if (const int32_t scratch = scratchpadOffset(address); scratch >= 0) {
        if (static_cast<uint64_t>(scratch) + size > kScratchpadBytes) return std::nullopt;
        return RecordPlace{true, static_cast<uint32_t>(scratch)};
    }
    const std::optional<uint32_t> physical = physicalAddress(address);
    if (!physical || uint64_t{*physical} + size > kRdramBytes) return std::nullopt;
    return RecordPlace{false, *physical};
}

// The window a non-empty range [address, address + length) lies in as a whole: the scratchpad at 0x70000000 (not
// its mirror with bit 31 set), one of the two physical windows (below 0x40000000, or KSEG0/KSEG1), or none for a
// range that wraps or does not lie inside one of them.
enum class RangeWindow { None, Scratchpad, Physical };
constexpr RangeWindow rangeWindow(uint32_t address, uint32_t length) {
    if (length == 0 || length - 1 > ~address) return RangeWindow::None;
    const uint64_t first = address, last = first + length - 1;
    const auto inside = [&](uint64_t start, uint64_t end) { return first >= start && last < end; };
    if (inside(kScratchpadStart, uint64_t{kScratchpadStart} + kScratchpadBytes)) return RangeWindow::Scratchpad;
    return inside(0, 0x4000'0000) || inside(0x8000'0000, 0xC000'0000) ? RangeWindow::Physical : RangeWindow::None;
}

inline uint8_t* publishedScratchpad() {
    return activeScratchpad.load(std::memory_order_acquire);
}

// The host byte of a guest address: null without RDRAM, or for a scratchpad address while no scratchpad is
// published. The length of what follows is not looked at.
inline uint8_t* hostPointer(uint8_t* rdram, uint32_t address) {
    if (!rdram) return nullptr;
    if (const int32_t offset = scratchpadOffset(address); offset >= 0) {
        uint8_t* scratchpad = publishedScratchpad();
        return scratchpad ? scratchpad + offset : nullptr;
    }
    return rdram + rdramOffset(address);
}

// The host pointer of a guest record placed by recordPlace: null without RDRAM, for a record that is not
// wholly in one memory, or for a scratchpad record while no scratchpad is published.
inline uint8_t* recordPointer(uint8_t* rdram, uint32_t address, uint64_t size) {
    const std::optional<RecordPlace> place = rdram ? recordPlace(address, size) : std::nullopt;
    if (!place) return nullptr;
    if (!place->inScratchpad) return rdram + place->offset;
    uint8_t* scratchpad = publishedScratchpad();
    return scratchpad ? scratchpad + place->offset : nullptr;
}

}  // namespace guest_address
