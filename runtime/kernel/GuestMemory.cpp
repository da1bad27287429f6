/*
 * Turns guest addresses into host pointers for kernel and SIF calls, and builds a stack-word read,
 * a clamped copy and a clamped fill on top of them. The pointer checks add offset and size in 64
 * bits, so a 32-bit size cannot wrap into a small sum. The stack read, copy and fill make no range
 * check and translate byte by byte instead, which lets one access cross from one mapping into
 * another. Their message budgets last for the whole process.
 */
#include "runtime/kernel/GuestMemory.h"

#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "runtime/ee/PS2Memory.h"

namespace ps2_syscalls {
namespace {

constexpr uint32_t kClampMessages = 8;

// Clamp-message budgets: process-wide, game thread only, never reset.
uint32_t g_copyClampMessages = 0;
uint32_t g_sifZeroClampMessages = 0;
uint32_t g_kernelZeroClampMessages = 0;

bool takeMessage(uint32_t& printed) {
    if (printed >= kClampMessages) return false;
    ++printed;
    return true;
}

}  // namespace

bool isGuestRangeMappable(uint8_t* rdram, uint32_t address, uint32_t length) {
    if (!rdram) return false;
    if (length == 0) return true;
    // Compares without adding, so the test itself cannot overflow: at 0xFFFFFFF0 the complement is
    // 15, so 16 bytes pass and 17 are refused.
    if (length - 1 > ~address) return false;
    // The mappable windows are neither adjacent nor overlapping, so a range must lie inside one of them.
    const uint64_t first = address, last = first + length - 1;
    const auto inside = [&](uint64_t start, uint64_t end) { return first >= start && last < end; };
    if (inside(kScratchpadStart, uint64_t{kScratchpadStart} + kScratchpadSize)) return publishedScratchpad() != nullptr;
    return inside(0, 0x4000'0000) || inside(0x8000'0000, 0xC000'0000);
}

uint8_t* guestRangePointer(uint8_t* rdram, uint32_t address, uint64_t length) {
    uint8_t* pointer = guestToHostPointer(rdram, address);
    if (!pointer) return nullptr;
    const int32_t scratch = scratchpadOffset(address);
    // The end is measured within the memory the address falls in: scratchpad offset 0x3FF0 with 16
    // bytes ends at 0x4000 and passes, with 17 it gives null.
    const uint64_t offset = scratch >= 0 ? static_cast<uint64_t>(scratch) : rdramOffsetOf(address);
    const uint64_t size = scratch >= 0 ? kScratchpadSize : kRdramSize;
    return offset + length <= size ? pointer : nullptr;
}

uint8_t* guestBlockPointer(uint8_t* rdram, uint32_t address, uint32_t size) {
    if (!rdram || address % 4 != 0) return nullptr;
    if (const int32_t scratch = scratchpadOffset(address); scratch >= 0) {
        uint8_t* scratchpad = publishedScratchpad();
        if (!scratchpad || uint64_t(scratch) + size > kScratchpadSize) return nullptr;
        return scratchpad + scratch;
    }
    uint32_t physical;
    if (address < kRdramSize)
        physical = address;
    else if ((address >= 0x2000'0000 && address < 0x4000'0000) || (address >= 0x8000'0000 && address < 0xC000'0000))
        physical = address & 0x1FFF'FFFF;
    else
        return nullptr;
    // The window branch can yield up to 0x1FFFFFFF, so this test also refuses window addresses
    // beyond the 32 MiB of RDRAM instead of folding them back.
    if (uint64_t{physical} + size > kRdramSize) return nullptr;
    return rdram + physical;
}

uint32_t readGuestStackArgument(uint8_t* rdram, const R5900Context& ctx, uint32_t offset) {
    const uint32_t address = ctx.gpr[29].u32[0] + offset;
    uint32_t word = 0;
    // Bytes are joined lowest first: 78 56 34 12 in memory gives 0x12345678. One byte without a
    // pointer discards those already read.
    for (uint32_t i = 0; i < 4; ++i) {
        const uint8_t* byte = guestToHostPointer(rdram, address + i);
        if (!byte) return 0;
        word |= uint32_t{*byte} << (8 * i);
    }
    return word;
}

bool takeCopyClampMessage() {
    return takeMessage(g_copyClampMessages);
}

void copyGuestBytesClamped(uint8_t* rdram, uint32_t dst, uint32_t src, uint64_t count) {
    if (!rdram || count == 0) return;
    const uint64_t moved = count < kClampedCopyLimit ? count : kClampedCopyLimit;
    if (count > kClampedCopyLimit && takeCopyClampMessage())
        fmt::print(stderr, "[SifCallRpc] clamping copy size from {} to {} bytes (dst=0x{:x} src=0x{:x})\n", count,
                   kClampedCopyLimit, dst, src);
    // Runs upward one byte at a time, so overlapping ranges with dst just above src repeat the
    // first bytes: dst = src + 1 spreads a single byte over the range.
    for (uint64_t i = 0; i < moved; ++i) {
        const uint8_t* from = guestToHostPointer(rdram, src + static_cast<uint32_t>(i));
        uint8_t* to = guestToHostPointer(rdram, dst + static_cast<uint32_t>(i));
        if (!from || !to) return;
        *to = *from;
    }
}

void zeroGuestBytesClamped(uint8_t* rdram, uint32_t dst, uint64_t count, ClampUser user) {
    if (!rdram || count == 0) return;
    const uint64_t filled = count < kClampedCopyLimit ? count : kClampedCopyLimit;
    uint32_t& budget = user == ClampUser::SifRpc ? g_sifZeroClampMessages : g_kernelZeroClampMessages;
    if (count > kClampedCopyLimit && takeMessage(budget))
        fmt::print(stderr, "[SifCallRpc] clamping zero size from {} to {} bytes (dst=0x{:x})\n", count,
                   kClampedCopyLimit, dst);
    for (uint64_t i = 0; i < filled; ++i) {
        uint8_t* to = guestToHostPointer(rdram, dst + static_cast<uint32_t>(i));
        if (!to) return;
        *to = 0;
    }
}

}  // namespace ps2_syscalls
