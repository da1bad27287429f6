// Alarm kernel calls: alarms in vblank-derived ticks, run as guest invocations when they expire.

#include "runtime/abi/GuestArgs.h"
#include "runtime/kernel/KernelCalls.h"
#include "runtime/kernel/KernelErrors.h"
#include "runtime/kernel/KernelRuntime.h"

namespace ps2_syscalls {

void SetAlarm(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    setReturn(*ctx, scheduler.setAlarm(argU32(*ctx, 0), argU32(*ctx, 1), argU32(*ctx, 2), ctx->gpr[kGprGp].u32[0]));
}

void ReleaseAlarm(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    setReturn(*ctx, scheduler.releaseAlarm(argS32(*ctx, 0)));
}

}  // namespace ps2_syscalls
