// libm and integer helpers: single-precision math on the calling thread's float registers, the C
// library's random generator, abs and the compiler's 64-bit division.

#include <bit>
#include <cmath>
#include <limits>

#include "runtime/stubs/RuntimeAccess.h"
#include "runtime/stubs/SdkCommon.h"
#include "runtime/stubs/SdkServices.h"

namespace ps2_stubs {
namespace {

constexpr uint32_t kTwoOverPiBits = 0x3F22'F983;  // 0.63661975f
constexpr uint32_t kPiOverTwoBits = 0x3FC9'0FDB;  // 1.5707964f
constexpr uint64_t kRandMultiplier = 0x5851'F42D'4C95'7F2D;
constexpr uint64_t kRandIncrement = 1;

uint64_t g_randSeed = 1;  // process-wide, shared by all guest threads; game thread only

template <typename Fn>
void unaryFloat(R5900Context& ctx, Fn fn) {
    setReturnFloat(ctx, fn(argFloat(ctx, 0)));
}

void storeGuestFloat(uint8_t* rdram, PS2Memory* memory, uint32_t address, float value) {
    if (guestToHostPointer(rdram, address) == nullptr) return;
    const uint32_t bits = floatBits(value);
    writeGuestBytes(rdram, memory, address, &bits, sizeof bits);
}

// Round to nearest, ties to even, as a signed 32-bit integer; out of range gives 0x80000000.
int32_t roundToInt32(float value) {
    const float rounded = std::nearbyint(value);
    if (!(rounded >= -2147483648.0f && rounded < 2147483648.0f)) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(rounded);
}

}  // namespace

void sqrt(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    unaryFloat(*ctx, [](float x) { return std::sqrt(x); });
}
void sin(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    unaryFloat(*ctx, [](float x) { return std::sin(x); });
}
void cos(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    unaryFloat(*ctx, [](float x) { return std::cos(x); });
}
void tan(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    unaryFloat(*ctx, [](float x) { return std::tan(x); });
}
void exp(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    unaryFloat(*ctx, [](float x) { return std::exp(x); });
}
void log(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    unaryFloat(*ctx, [](float x) { return std::log(x); });
}
void log10(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    unaryFloat(*ctx, [](float x) { return std::log10(x); });
}
void ceil(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    unaryFloat(*ctx, [](float x) { return std::ceil(x); });
}
void floor(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    unaryFloat(*ctx, [](float x) { return std::floor(x); });
}

void fabs(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setReturnFloat(*ctx, bitsFloat(floatBits(argFloat(*ctx, 0)) & 0x7FFF'FFFF));
}

// The second operand of atan2 and pow is f14: the calling convention passes two floats in f12 and f14.
void atan2(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setReturnFloat(*ctx, std::atan2(argFloat(*ctx, 0), argFloat(*ctx, 2)));
}
void pow(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setReturnFloat(*ctx, std::pow(argFloat(*ctx, 0), argFloat(*ctx, 2)));
}

// The operand comes from f12, or from a0 as a bit pattern when f12 is zero or NaN; the result goes
// to both f0 and v0.
void atan(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    float operand = argFloat(*ctx, 0);
    if (operand == 0.0f || std::isnan(operand)) operand = bitsFloat(argU32(*ctx, 0));
    const float result = std::atan(operand);
    setReturnFloat(*ctx, result);
    setReturn(*ctx, floatBits(result));
}

void __kernel_sinf(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const float x = argFloat(*ctx, 0);
    setReturnFloat(*ctx, std::sin(argU32(*ctx, 0) == 0 ? x : x + argFloat(*ctx, 1)));
}

void __kernel_cosf(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setReturnFloat(*ctx, std::cos(argFloat(*ctx, 0) + argFloat(*ctx, 1)));
}

void __ieee754_rem_pio2f(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const float x = argFloat(*ctx, 0);
    const int32_t n = roundToInt32(x * bitsFloat(kTwoOverPiBits));
    const float remainder = std::fma(-static_cast<float>(n), bitsFloat(kPiOverTwoBits), x);
    const uint32_t address = argU32(*ctx, 0);
    PS2Memory* memory = runtimeMemory(runtime);
    storeGuestFloat(rdram, memory, address, remainder);
    storeGuestFloat(rdram, memory, address + 4, 0.0f);
    setReturn(*ctx, n);
}

void rand(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    g_randSeed = g_randSeed * kRandMultiplier + kRandIncrement;
    setReturn64(*ctx, (g_randSeed >> 32) & 0x7FFF'FFFF);
}

void srand(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    g_randSeed = argU32(*ctx, 0);
    setReturn64(*ctx, 0);
}

void abs(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const int32_t x = argS32(*ctx, 0);
    setReturn(*ctx, x == std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::max() : (x < 0 ? -x : x));
}

void __divdi3(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const int64_t a = ctx->gpr[kGprA0].s64[0];
    const int64_t b = ctx->gpr[kGprA0 + 1].s64[0];
    R5900Gpr& v0 = ctx->gpr[kGprV0];
    R5900Gpr& v1 = ctx->gpr[kGprV1];
    v0.u64[1] = v1.u64[1] = 0;
    if (b == 0) {
        v0.u64[0] = v1.u64[0] = 0;
        return;
    }
    const uint64_t q =
        (a == std::numeric_limits<int64_t>::min() && b == -1) ? static_cast<uint64_t>(a) : static_cast<uint64_t>(a / b);
    v0.u64[0] = q;
    v1.u64[0] = q >> 32;
}

}  // namespace ps2_stubs
