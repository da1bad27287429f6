#pragma once
// The clamped byte copy and zero fill of the SIF and kernel services: at most 1 MiB per call, byte by byte
// through the guest-address rule, with the clamp reported within a message budget.

#include <cstdint>

namespace ps2_syscalls {

inline constexpr uint64_t kClampedCopyLimit = 0x10'0000;  // bytes moved at most by one clamped copy or fill

// Who a clamped zero fill reports for: each has its own message budget.
enum class ClampUser { SifRpc, KernelServices };

// Copies (or zeroes) min(count, 1 MiB) bytes through the guest-address rule, stopping at the end of the memory
// either range starts in (nothing when a start has no pointer). A larger count is reported on standard error,
// the first eight times per budget (the copy budget is shared with sceSifSendCmd, see takeCopyClampMessage).
void copyGuestBytesClamped(uint8_t* rdram, uint32_t dst, uint32_t src, uint64_t count);
void zeroGuestBytesClamped(uint8_t* rdram, uint32_t dst, uint64_t count, ClampUser user = ClampUser::SifRpc);
// Spends one message of the copy budget: true when the caller should print its clamp line.
bool takeCopyClampMessage();

}  // namespace ps2_syscalls
