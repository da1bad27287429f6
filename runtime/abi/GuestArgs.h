#pragma once
// The edge of every host service: arguments from a0-a3 and t0-t3 (and f12 on), results into v0 or f0.
// Kernel calls and SDK services alike read and write the calling thread's context only through these;
// what they call takes plain values.

#include <bit>
#include <cstdint>

#include "runtime/abi/R5900Context.h"

inline constexpr int kGprV0 = 2, kGprV1 = 3, kGprA0 = 4, kGprGp = 28, kGprSp = 29, kGprRa = 31;
inline constexpr int kFprResult = 0, kFprFirstArgument = 12;

// Argument n (0-7): the low 32 bits of a0-a3, then t0-t3.
inline uint32_t argU32(const R5900Context& ctx, int n) {
    return ctx.gpr[kGprA0 + n].u32[0];
}
inline int32_t argS32(const R5900Context& ctx, int n) {
    return ctx.gpr[kGprA0 + n].s32[0];
}
// f12 + n.
inline float argFloat(const R5900Context& ctx, int n) {
    return ctx.fpr[kFprFirstArgument + n];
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
inline void setReturnFloat(R5900Context& ctx, float value) {
    ctx.fpr[kFprResult] = value;
}
// v0 = the whole 128-bit a0.
inline void returnFirstArgumentRegister(R5900Context& ctx) {
    ctx.gpr[kGprV0] = ctx.gpr[kGprA0];
}
// For bodies that stand in for a whole guest function: continue at the caller's return address.
inline void returnToCaller(R5900Context& ctx) {
    ctx.pc = ctx.gpr[kGprRa].u32[0];
}
// Replaces the low 64 bits of GPR n, keeping the high 64 bits.
inline void setGprLow64(R5900Context& ctx, int n, uint64_t value) {
    if (n > 0 && n < 32) ctx.gpr[n].u64[0] = value;
}

inline uint32_t floatBits(float value) {
    return std::bit_cast<uint32_t>(value);
}
inline float bitsFloat(uint32_t bits) {
    return std::bit_cast<float>(bits);
}
