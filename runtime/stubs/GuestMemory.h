#pragma once
// Guest memory as the SDK services see it: the guest-pointer rule (RDRAM with its mirrors and the
// scratchpad), the two windows a translated pointer lies in, and the shared access functions of the
// C library services (words, bytes, byte ranges and C strings, with a PS2Memory fallback).
//
// Every access here stays inside the window its pointer lies in: a range that runs past the end of a
// window continues at the address the rule gives for the advanced address, never past the block.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/ee/PS2Memory.h"

namespace ps2_stubs {

inline constexpr uint32_t kRdramSize = 0x200'0000;  // 32 MiB, mirrored through the physical space
inline constexpr uint32_t kRdramMask = kRdramSize - 1;
inline constexpr uint32_t kScratchpadBase = 0x7000'0000;
inline constexpr uint32_t kScratchpadSize = 0x4000;      // 16 KiB, also seen at 0xF0000000
inline constexpr uint32_t kMemopSizeLimit = kRdramSize;  // block operations move at most this much

// Limits of readGuestCString used by the services.
inline constexpr size_t kFormatStringLimit = 1024;   // format strings, strcasecmp
inline constexpr size_t kStringArgumentLimit = 512;  // %s arguments
inline constexpr size_t kTraceTextLimit = 64;

// True for 0x70000000-0x70003FFF and the same range with bit 31 set.
constexpr bool isScratchpadAddress(uint32_t address) {
    return guest_address::scratchpadOffset(address) >= 0;
}

// The RDRAM offset of a non-scratchpad address.
constexpr uint32_t rdramOffset(uint32_t address) {
    return guest_address::rdramOffset(address);
}

// Offset of the address inside its window (scratchpad or RDRAM).
constexpr uint32_t windowOffset(uint32_t address) {
    return isScratchpadAddress(address) ? (address & (kScratchpadSize - 1)) : rdramOffset(address);
}

// Bytes from the address to the end of its window.
constexpr uint32_t guestRegionBytesLeft(uint32_t address) {
    return isScratchpadAddress(address) ? kScratchpadSize - (address & (kScratchpadSize - 1))
                                        : kRdramSize - rdramOffset(address);
}

using guest_address::publishedScratchpad;

// The guest-pointer rule: null without RDRAM, or for a scratchpad address before the scratchpad is
// published; otherwise the host address of the byte. The length of what follows is not looked at.
inline uint8_t* guestPointer(uint8_t* rdram, uint32_t address) {
    return guest_address::hostPointer(rdram, address);
}

// A size above kMemopSizeLimit becomes the limit; the first 16 clamps of each operation name are
// reported on standard error. A null name counts as "memop". Safe from any thread.
uint32_t clampMemopSize(uint32_t size, const char* operation);

// n bytes through the rule only, window by window; false (having copied some) when a piece of the range
// has no host pointer.
bool readGuestBlock(uint8_t* rdram, uint32_t address, void* out, size_t n);
bool writeGuestBlock(uint8_t* rdram, uint32_t address, const void* data, size_t n);

// One little-endian word or byte: through the rule, else through memory's byte reads when memory is
// given. False (out unchanged) when neither reaches the address.
bool readGuestWord(uint8_t* rdram, PS2Memory* memory, uint32_t address, uint32_t& out);
bool readGuestByte(uint8_t* rdram, PS2Memory* memory, uint32_t address, uint8_t& out);
// length bytes at address..address+length-1 (a range past 0xFFFFFFFF fails and writes nothing).
// When some byte has no host pointer the whole range is written again through memory's byte writes.
bool writeGuestBytes(uint8_t* rdram, PS2Memory* memory, uint32_t address, const void* data, size_t length);
// Bytes up to a NUL, a byte that cannot be read, the end of the 32-bit space or limit bytes.
// Empty for address 0 or limit 0.
std::string readGuestCString(uint8_t* rdram, PS2Memory* memory, uint32_t address, size_t limit);
// The same bytes as readGuestCString, in place when the string lies in one window; otherwise read into
// storage. The view lasts while guest memory and storage are unchanged.
std::string_view readGuestCStringView(uint8_t* rdram, PS2Memory* memory, uint32_t address, size_t limit,
                                      std::string& storage);
// The RDRAM offset of a host pointer into RDRAM; 0 for null, and 0 with a warning for any other
// pointer (the scratchpad included).
uint32_t hostPtrToPs2Addr(const uint8_t* rdram, const void* host);

}  // namespace ps2_stubs
