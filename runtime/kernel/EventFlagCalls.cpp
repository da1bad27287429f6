// Event-flag kernel calls on the scheduler's event-flag records.

#include "runtime/abi/GuestArgs.h"
#include "runtime/kernel/KernelCalls.h"
#include "runtime/kernel/KernelErrors.h"
#include "runtime/kernel/KernelRuntime.h"

namespace ps2_syscalls {
namespace {

// Lets the guest create, delete, set, clear, wait on, poll and inspect event flags. The calls take
// their arguments from the guest registers, enter the kernel, work on a flag record held by the
// scheduler and leave a result through setReturn. Waiting and polling share one set of checks;
// after it, waiting hands the condition to the scheduler, while polling tests and clears the bits
// on the spot. Setting and deleting store their result before switchIfRescheduled, so it is in
// place if another thread takes over there.
constexpr uint32_t kFlagParamSize = 12;
constexpr uint32_t kFlagStatusSize = 28;
// The three mode bits below combined: 0x01 | 0x10 | 0x20. Waiting for all bits has no bit of its
// own; it is the absence of kModeAny.
constexpr uint32_t kValidModeBits = 0x31;
constexpr uint32_t kAttrMultipleWaiters = 0x2;
constexpr uint32_t kModeAny = 0x01, kModeClear = 0x10, kModeClearAll = 0x20;

// The checks WaitEventFlag and PollEventFlag share, in their order; 0 when the call may go on. Enters the kernel
// between the argument checks and the flag checks.
int32_t checkFlagRequest(KernelRuntime& kernel, uint8_t* rdram, R5900Context& ctx, EeEventFlag*& flag) {
    const uint32_t wanted = argU32(ctx, 1), mode = argU32(ctx, 2), resultAddress = argU32(ctx, 3);
    if (mode & ~kValidModeBits) return kErrorIllegalMode;
    if (wanted == 0) return kErrorEventFlagZeroBits;
    EeScheduler& scheduler = enterKernel(kernel, rdram, ctx);
    flag = scheduler.findEventFlag(argS32(ctx, 0));
    if (!flag) return kErrorUnknownEventFlagId;
    // Without the multiple-waiter attribute a flag takes one waiter, and a poll is refused too
    // while that one waits.
    if (!flag->waiters.empty() && !(flag->attr & kAttrMultipleWaiters)) return kErrorEventFlagMultiWait;
    // Tested up front because PollEventFlag stores through this pointer after it has changed the
    // flag. Zero means no result word is wanted.
    if (resultAddress != 0 && !guestWordPointer(rdram, resultAddress)) return kErrorBadArgument;
    return 0;
}

}  // namespace

void CreateEventFlag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelRuntime& kernel = requireKernel(runtime);
    const uint8_t* block = creationRecord(rdram, *ctx, kFlagParamSize);
    if (!block) return setReturn(*ctx, kErrorBadArgument);
    EeScheduler& scheduler = enterKernel(kernel, rdram, *ctx);
    // The argument order differs from the record: the word at offset 8 goes first, then those at 0
    // and 4.
    setReturn(*ctx, scheduler.createEventFlag(loadWord(block + 8), loadWord(block), loadWord(block + 4)));
}

void DeleteEventFlag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    setReturn(*ctx, scheduler.deleteEventFlag(argS32(*ctx, 0)));
    scheduler.switchIfRescheduled(false);
}

// fromInterrupt goes to both the wake-up and the switch, so the two agree on the calling context.
void setEventFlagImpl(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool fromInterrupt) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    EeEventFlag* flag = scheduler.findEventFlag(argS32(*ctx, 0));
    if (!flag) return setReturn(*ctx, kErrorUnknownEventFlagId);
    flag->bits |= argU32(*ctx, 1);
    scheduler.wakeEventFlagWaiters(*flag, fromInterrupt);
    setReturn(*ctx, 0);
    scheduler.switchIfRescheduled(fromInterrupt);
}

void ClearEventFlag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    EeEventFlag* flag = scheduler.findEventFlag(argS32(*ctx, 0));
    if (!flag) return setReturn(*ctx, kErrorUnknownEventFlagId);
    // The argument names the bits to keep, not the ones to clear: bits 0x7 with argument 0x5 leave
    // 0x5.
    flag->bits &= argU32(*ctx, 1);
    setReturn(*ctx, 0);
}

void WaitEventFlag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelRuntime& kernel = requireKernel(runtime);
    EeEventFlag* flag = nullptr;
    if (const int32_t error = checkFlagRequest(kernel, rdram, *ctx, flag)) return setReturn(*ctx, error);
    setReturn(*ctx, kernel.scheduler()->waitEventFlag(flag->id, argU32(*ctx, 1), argU32(*ctx, 2), argU32(*ctx, 3)));
}

void PollEventFlag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelRuntime& kernel = requireKernel(runtime);
    EeEventFlag* flag = nullptr;
    if (const int32_t error = checkFlagRequest(kernel, rdram, *ctx, flag)) return setReturn(*ctx, error);
    const uint32_t wanted = argU32(*ctx, 1), mode = argU32(*ctx, 2), resultAddress = argU32(*ctx, 3);
    const uint32_t bits = flag->bits;
    // With bits 0x6 and wanted 0x3, any-mode succeeds on the shared bit 0x2, while all-mode fails
    // because 0x1 is missing. A failed test returns before the flag or guest memory changes.
    const bool satisfied = (mode & kModeAny) ? (bits & wanted) != 0 : (wanted & ~bits) == 0;
    if (!satisfied) return setReturn(*ctx, kErrorEventFlagCondition);
    // Clear-all wins when both clear bits are set. Plain clear drops the wanted bits: 0x6 with
    // wanted 0x3 leaves 0x4. The result word gets the copy taken before clearing.
    if (mode & kModeClearAll)
        flag->bits = 0;
    else if (mode & kModeClear)
        flag->bits &= ~wanted;
    if (resultAddress != 0) storeWord(guestWordPointer(rdram, resultAddress), bits);
    setReturn(*ctx, 0);
}

void ReferEventFlagStatus(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    const EeEventFlag* flag = scheduler.findEventFlag(argS32(*ctx, 0));
    if (!flag) return setReturn(*ctx, kErrorUnknownEventFlagId);
    // Seven words make up the 28 bytes; the last two stay zero.
    const uint32_t words[kFlagStatusSize / 4] = {
        flag->attr, flag->option, flag->initBits, flag->bits, static_cast<uint32_t>(flag->waiters.size()), 0, 0};
    setReturn(*ctx, storeGuestRecord(rdram, argU32(*ctx, 1), words) ? 0 : kErrorBadArgument);
}

}  // namespace ps2_syscalls
