#pragma once
// Guest memory as the kernel calls and SIF services see it: guest addresses translated straight into host
// pointers into RDRAM or the scratchpad, without PS2Memory's checked access path (these run on the game thread,
// often byte by byte, and never throw).
//
// A translated pointer is good for the bytes up to the end of the memory it points into, no further: callers
// that touch more than one byte either translate every byte or take their pointer from guestRangePointer or
// guestBlockPointer, which check the whole range first.

#include <cstdint>

#include "runtime/core/R5900Context.h"
#include "runtime/ee/PS2Memory.h"

namespace ps2_syscalls {

inline constexpr uint32_t kRdramSize = 0x200'0000;
inline constexpr uint32_t kScratchpadStart = 0x7000'0000;
inline constexpr uint32_t kScratchpadSize = 0x4000;
inline constexpr uint64_t kClampedCopyLimit = 0x10'0000;  // bytes moved at most by one clamped copy or fill

using guest_address::publishedScratchpad;
using guest_address::scratchpadOffset;  // -1 for an address outside the scratchpad

constexpr uint32_t rdramOffsetOf(uint32_t address) {
    return guest_address::rdramOffset(address);
}

// The byte at a guest address; null without RDRAM, or for a scratchpad address while there is no scratchpad.
inline uint8_t* guestToHostPointer(uint8_t* rdram, uint32_t address) {
    return guest_address::hostPointer(rdram, address);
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
uint8_t* guestBlockPointer(uint8_t* rdram, uint32_t address, uint32_t size);

// A 4-byte guest word under the same rule; null when it does not qualify.
inline uint8_t* guestWordPointer(uint8_t* rdram, uint32_t address) {
    return guestBlockPointer(rdram, address, 4);
}

// The little-endian word at sp + offset (32-bit wrap-around), 0 when it cannot be reached. Under the register
// convention of recompiled code the ninth argument is at offset 0; stack-convention services read their fifth
// to seventh arguments at 16, 20 and 24.
uint32_t readGuestStackArgument(uint8_t* rdram, const R5900Context& ctx, uint32_t offset);

// Replaces the low 64 bits of GPR n, keeping the high 64 bits.
inline void setGprLow64(R5900Context& ctx, int n, uint64_t value) {
    if (n > 0 && n < 32) ctx.gpr[n].u64[0] = value;
}

// Who a clamped zero fill reports for: each has its own message budget.
enum class ClampUser { SifRpc, KernelServices };

// Copies (or zeroes) min(count, 1 MiB) bytes one at a time, each byte through its own translation, stopping at
// the first byte without a pointer. A larger count is reported on standard error, the first eight times per
// budget (the copy budget is shared with sceSifSendCmd, see noteClampedCopy).
void copyGuestBytesClamped(uint8_t* rdram, uint32_t dst, uint32_t src, uint64_t count);
void zeroGuestBytesClamped(uint8_t* rdram, uint32_t dst, uint64_t count, ClampUser user = ClampUser::SifRpc);
// Spends one message of the copy budget: true when the caller should print its clamp line.
bool takeCopyClampMessage();

}  // namespace ps2_syscalls
