/*
 * Names the negative int32_t results that stand for failed kernel calls, as inline constexpr
 * constants that every including source can share.
 */
#pragma once
// The EE kernel's error codes, as kernel calls answer them in v0 and the scheduler's operations return them.

#include <cstdint>

namespace ps2_syscalls {

// SetupThread's stack refusal and RegisterExitHandler's refusal of handler 0 write -1 literally,
// so changing this value leaves theirs as it is.
inline constexpr int32_t kErrorBadArgument = -1;
// Sign-extended by setReturn, -403 fills v0's low 64 bits as 0xFFFFFFFFFFFFFE6D.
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
// The numbering has gaps, such as -424 just before this, so values cannot be counted on from a
// neighbour.
inline constexpr int32_t kErrorWaitDeleted = -425;

}  // namespace ps2_syscalls
