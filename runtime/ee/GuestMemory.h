#pragma once
// Guest memory as the kernel calls and SDK services see it: guest addresses translated by the one guest-address
// rule (runtime/abi/GuestAddress.h) straight into host pointers into RDRAM or the scratchpad, without PS2Memory's
// checked access path (these run on the game thread, often byte by byte, and never throw), and the access
// functions built on it: words, bytes, byte ranges and C strings, some with a PS2Memory fallback.
//
// A translated pointer is good for the bytes up to the end of the memory it points into, no further, and what
// follows that end (the RDRAM mirror, the next window) is another place: a record or block never goes on there.
// Record accesses refuse a record that does not fit (guestRangePointer, guestBlockPointer, the block and word
// helpers); copies, fills and strings stop at the end (guestBytesInItsMemory).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "runtime/abi/GuestAddress.h"
#include "runtime/abi/R5900Context.h"

class PS2Memory;

inline constexpr uint32_t kRdramSize = guest_address::kRdramBytes;
inline constexpr uint32_t kScratchpadSize = guest_address::kScratchpadBytes;

// The guest-pointer rule: null without RDRAM, or for a scratchpad address before the scratchpad is published;
// otherwise the host address of the byte. The length of what follows is not looked at.
inline uint8_t* guestToHostPointer(uint8_t* rdram, uint32_t address) {
    return guest_address::hostPointer(rdram, address);
}

// True for 0x70000000-0x70003FFF and the same range with bit 31 set.
constexpr bool isScratchpadAddress(uint32_t address) {
    return guest_address::scratchpadOffset(address) >= 0;
}
// Offset of the address inside its window (scratchpad or RDRAM).
constexpr uint32_t windowOffset(uint32_t address) {
    const int32_t scratch = guest_address::scratchpadOffset(address);
    return scratch >= 0 ? static_cast<uint32_t>(scratch) : guest_address::rdramOffset(address);
}
// Bytes from the address to the end of its window.
constexpr uint32_t guestRegionBytesLeft(uint32_t address) {
    return (isScratchpadAddress(address) ? kScratchpadSize : kRdramSize) - windowOffset(address);
}
// Whether [address, address + length) lies in the memory address translates into.
constexpr bool guestRangeFits(uint32_t address, uint64_t length) {
    return length <= guestRegionBytesLeft(address);
}
// The part of [address, address + length) that lies in that memory: the bytes a copy or fill may touch.
constexpr uint32_t guestBytesInItsMemory(uint32_t address, uint64_t length) {
    return static_cast<uint32_t>(std::min<uint64_t>(length, guestRegionBytesLeft(address)));
}

// Every byte of [address, address + length) lies in a mappable window: the scratchpad (not its mirror), KUSEG
// below 0x20000000, 0x20000000-0x3FFFFFFF or KSEG0/KSEG1. True for length 0; false when the range wraps.
bool isGuestRangeMappable(uint8_t* rdram, uint32_t address, uint32_t length);

// The pointer of guestToHostPointer when the whole range [address, address + length) lies inside the one memory
// that address translates into (RDRAM without running into its mirror, or the scratchpad); else null.
uint8_t* guestRangePointer(uint8_t* rdram, uint32_t address, uint64_t length);

// The kernel's rule for a guest record of `size` bytes (thread, semaphore and event-flag calls): a 4-aligned
// address wholly inside RDRAM (below 0x2000000 or its 0x20000000 and 0x80000000 windows, no mirroring) or wholly
// inside the scratchpad; null otherwise.
inline uint8_t* guestBlockPointer(uint8_t* rdram, uint32_t address, uint32_t size) {
    return address % 4 == 0 ? guest_address::recordPointer(rdram, address, size) : nullptr;
}
// A 4-byte guest word under the same rule; null when it does not qualify.
inline uint8_t* guestWordPointer(uint8_t* rdram, uint32_t address) {
    return guestBlockPointer(rdram, address, 4);
}

// Writes a status record of little-endian words under the same rule; false, writing nothing, when the record
// does not qualify.
[[nodiscard]] inline bool storeGuestRecord(uint8_t* rdram, uint32_t address, std::span<const uint32_t> words) {
    uint8_t* record = guestBlockPointer(rdram, address, static_cast<uint32_t>(4 * words.size()));
    if (!record) return false;
    for (size_t i = 0; i < words.size(); ++i) std::memcpy(record + 4 * i, &words[i], 4);
    return true;
}

// The RDRAM bytes of a guest record under the same rule, without the alignment; null for a scratchpad record
// (the words the kernel writes on its own, at a vblank or a wait's end, reach RDRAM only), for one that does
// not qualify and without RDRAM.
inline uint8_t* rdramRecordPointer(uint8_t* rdram, uint32_t address, uint32_t size) {
    const auto place = rdram ? guest_address::recordPlace(address, size) : std::nullopt;
    return place && !place->inScratchpad ? rdram + place->offset : nullptr;
}

// The little-endian word at sp + offset (32-bit wrap-around), 0 when it cannot be reached or does not fit in its
// memory. Under the register
// convention of recompiled code the ninth argument is at offset 0; stack-convention services read their fifth
// to seventh arguments at 16, 20 and 24.
uint32_t readGuestStackArgument(uint8_t* rdram, const R5900Context& ctx, uint32_t offset);

// A little-endian word at a host pointer of any alignment.
inline uint32_t loadWord(const uint8_t* p) {
    uint32_t word;
    std::memcpy(&word, p, 4);
    return word;
}
inline void storeWord(uint8_t* p, uint32_t word) {
    std::memcpy(p, &word, 4);
}

// n bytes through the rule only; false, copying nothing, when the range has no host pointer or does not fit in
// the memory its start translates into.
[[nodiscard]] bool readGuestBlock(uint8_t* rdram, uint32_t address, void* out, size_t n);
bool writeGuestBlock(uint8_t* rdram, uint32_t address, const void* data, size_t n);

// One little-endian word or byte: through the rule, else through memory's byte reads when memory is given. False
// (out unchanged) when neither reaches the address, or for a word across the end of its memory.
[[nodiscard]] bool readGuestWord(uint8_t* rdram, PS2Memory* memory, uint32_t address, uint32_t& out);
[[nodiscard]] bool readGuestByte(uint8_t* rdram, PS2Memory* memory, uint32_t address, uint8_t& out);
// length bytes at address..address+length-1. A range that does not fit in the memory its start translates into
// (or runs past 0xFFFFFFFF) fails and writes nothing. Without a host pointer the range is written through
// memory's byte writes.
bool writeGuestBytes(uint8_t* rdram, PS2Memory* memory, uint32_t address, const void* data, size_t length);
// Bytes up to a NUL, a byte that cannot be read, the end of the memory the address lies in, the end of the
// 32-bit space or limit bytes. Empty for address 0 or limit 0.
std::string readGuestCString(uint8_t* rdram, PS2Memory* memory, uint32_t address, size_t limit);
// The same bytes as readGuestCString, in place when the string lies in one window; otherwise read into storage.
// The view lasts while guest memory and storage are unchanged.
std::string_view readGuestCStringView(uint8_t* rdram, PS2Memory* memory, uint32_t address, size_t limit,
                                      std::string& storage);
// The RDRAM offset of a host pointer into RDRAM; 0 for null, and 0 with a warning for any other pointer (the
// scratchpad included).
uint32_t hostPtrToPs2Addr(const uint8_t* rdram, const void* host);
