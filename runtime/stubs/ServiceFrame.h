#pragma once
// The frame every SDK service shares: arguments from a0-a3 and t0-t3 (the guest stack through the
// kernel's readGuestStackArgument), results in v0 (all 128 bits) or f0. Only the service entry points
// use it; what they call takes plain values.

#include <bit>
#include <cstdint>

#include "runtime/core/R5900Context.h"
#include "runtime/stubs/GuestMemory.h"

namespace ps2_stubs {

inline constexpr int kGprV0 = 2, kGprV1 = 3, kGprA0 = 4, kGprSp = 29, kGprRa = 31;
inline constexpr int kFprResult = 0, kFprFirstArgument = 12;

// Argument n (0-7): the low 32 bits of a0-a3, then t0-t3.
inline uint32_t argU32(const R5900Context& ctx, int n) {
    return ctx.gpr[kGprA0 + n].u32[0];
}
inline int32_t argS32(const R5900Context& ctx, int n) {
    return static_cast<int32_t>(argU32(ctx, n));
}
// f12 + n.
inline float argFloat(const R5900Context& ctx, int n) {
    return ctx.fpr[kFprFirstArgument + n];
}

// v0: the 64-bit result in the lower half, 0 in the upper half.
inline void setReturn64(R5900Context& ctx, uint64_t value) {
    ctx.gpr[kGprV0].u64[0] = value;
    ctx.gpr[kGprV0].u64[1] = 0;
}
// v0: a 32-bit result sign-extended to 64 bits.
inline void setReturn32(R5900Context& ctx, uint32_t value) {
    setReturn64(ctx, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(value))));
}
inline void setReturnS32(R5900Context& ctx, int32_t value) {
    setReturn32(ctx, static_cast<uint32_t>(value));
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

inline uint32_t floatBits(float value) {
    return std::bit_cast<uint32_t>(value);
}
inline float bitsFloat(uint32_t bits) {
    return std::bit_cast<float>(bits);
}

// The reporter of SDK functions the host does not provide. The first eight calls of a name print
// two warning lines and throw std::runtime_error("Unimplemented PS2 stub called: <name>"), which
// ends the game thread; the ninth prints one suppression line; from the ninth on v0 = -1.
void reportUnimplementedStub(const char* name, R5900Context* ctx);

}  // namespace ps2_stubs
