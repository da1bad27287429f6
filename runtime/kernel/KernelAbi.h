#pragma once
// The edge of every kernel call: arguments from a0-a3 and results into v0. Internal to runtime/kernel.

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "runtime/core/R5900Context.h"
#include "runtime/kernel/EeScheduler.h"
#include "runtime/kernel/KernelRuntime.h"

namespace ps2_syscalls {

inline constexpr int kGprV0 = 2, kGprV1 = 3, kGprA0 = 4, kGprGp = 28, kGprSp = 29, kGprRa = 31;

// The kernel's error codes.
inline constexpr int32_t kErrorBadArgument = -1;
inline constexpr int32_t kErrorIllegalPriority = -403;
inline constexpr int32_t kErrorIllegalMode = -405;
inline constexpr int32_t kErrorIllegalThreadId = -406;
inline constexpr int32_t kErrorUnknownThreadId = -407;
inline constexpr int32_t kErrorUnknownSemaphoreId = -408;
inline constexpr int32_t kErrorUnknownEventFlagId = -409;
inline constexpr int32_t kErrorDormant = -413;
inline constexpr int32_t kErrorNotDormant = -414;
inline constexpr int32_t kErrorNotSuspended = -415;
inline constexpr int32_t kErrorNotWaiting = -416;
inline constexpr int32_t kErrorReleaseWait = -418;
inline constexpr int32_t kErrorSemaphoreZero = -419;
inline constexpr int32_t kErrorSemaphoreOverflow = -420;
inline constexpr int32_t kErrorEventFlagCondition = -421;
inline constexpr int32_t kErrorEventFlagMultiWait = -422;
inline constexpr int32_t kErrorEventFlagZeroBits = -423;
inline constexpr int32_t kErrorWaitDeleted = -425;

// Argument n (0-3): the low 32 bits of a0-a3.
inline uint32_t argU32(const R5900Context& ctx, int n) {
    return ctx.gpr[kGprA0 + n].u32[0];
}
inline int32_t argS32(const R5900Context& ctx, int n) {
    return ctx.gpr[kGprA0 + n].s32[0];
}

// v0: a 64-bit value in the low half, the upper half 0.
inline void setReturn64(R5900Context& ctx, uint64_t value) {
    ctx.gpr[kGprV0].u64[0] = value;
    ctx.gpr[kGprV0].u64[1] = 0;
}
// v0: a 32-bit result sign-extended to 64 bits.
inline void setReturn(R5900Context& ctx, int32_t value) {
    setReturn64(ctx, static_cast<uint64_t>(static_cast<int64_t>(value)));
}

inline uint32_t loadWord(const uint8_t* p) {
    uint32_t word;
    std::memcpy(&word, p, 4);
    return word;
}
inline void storeWord(uint8_t* p, uint32_t word) {
    std::memcpy(p, &word, 4);
}

// The kernel view of a host service's runtime; kernel calls that need the scheduler cannot run without one.
inline KernelRuntime& requireKernel(PS2Runtime* runtime) {
    KernelRuntime* kernel = kernelRuntime(runtime);
    if (!kernel) throw std::logic_error("EE kernel call without a runtime");
    return *kernel;
}

// The scheduler of the runtime, entered for the calling context (the first step of most kernel calls).
inline EeScheduler& enterKernel(KernelRuntime& kernel, uint8_t* rdram, R5900Context& ctx) {
    EeScheduler& scheduler = *kernel.scheduler();
    scheduler.enterKernel(ctx, rdram);
    return scheduler;
}

}  // namespace ps2_syscalls
