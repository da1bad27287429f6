/*
 * Copies and zeroes guest memory, cutting the length first to kClampedCopyLimit and then to what
 * guestBytesInItsMemory allows. Lengths over the limit are reported while a message budget lasts.
 * Copies, SIF RPC zeroing and other zeroing have separate budgets, so one cannot use up another's
 * messages.
 */
#include "runtime/kernel/ClampedCopy.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "common/ErrorLine.h"
#include "runtime/ee/GuestMemory.h"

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

// Draws on the same budget as copyGuestBytesClamped, so a caller's own message leaves one fewer
// for it.
bool takeCopyClampMessage() {
    return takeMessage(g_copyClampMessages);
}

void copyGuestBytesClamped(uint8_t* rdram, uint32_t dst, uint32_t src, uint64_t count) {
    if (!rdram || count == 0) return;
    const uint64_t moved = count < kClampedCopyLimit ? count : kClampedCopyLimit;
    if (count > kClampedCopyLimit && takeCopyClampMessage())
        printErrorLine("[SifCallRpc] clamping copy size from {} to {} bytes (dst=0x{:x} src=0x{:x})", count,
                       kClampedCopyLimit, dst, src);
    const uint8_t* from = guestToHostPointer(rdram, src);
    uint8_t* to = guestToHostPointer(rdram, dst);
    // An address with no host pointer ends the copy without an error.
    if (!from || !to) return;
    // Forward, a byte at a time, as the kernel copies: an overlapping destination sees bytes already copied.
    const uint32_t n = std::min(guestBytesInItsMemory(src, moved), guestBytesInItsMemory(dst, moved));
    // With dst one past src, the first byte is repeated across the range; memmove would give a
    // different result.
    for (uint32_t i = 0; i < n; ++i) to[i] = from[i];
}

void zeroGuestBytesClamped(uint8_t* rdram, uint32_t dst, uint64_t count, ClampUser user) {
    if (!rdram || count == 0) return;
    const uint64_t filled = count < kClampedCopyLimit ? count : kClampedCopyLimit;
    uint32_t& budget = user == ClampUser::SifRpc ? g_sifZeroClampMessages : g_kernelZeroClampMessages;
    if (count > kClampedCopyLimit && takeMessage(budget))
        printErrorLine("[SifCallRpc] clamping zero size from {} to {} bytes (dst=0x{:x})", count, kClampedCopyLimit,
                       dst);
    if (uint8_t* to = guestToHostPointer(rdram, dst)) std::memset(to, 0, guestBytesInItsMemory(dst, filled));
}

}  // namespace ps2_syscalls
