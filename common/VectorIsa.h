#pragma once

// The vector instruction level chosen once at start-up for the VU recompiler and the x86 emitter.

#include <cstdint>

struct VectorIsaInfo {
    uint32_t level;  // 0 SSE4, 1 AVX, 2 AVX2
    uint8_t fma;     // the processor reports FMA3
    uint8_t bmi2;    // the processor reports BMI2
    uint8_t reserved;
};
inline constexpr uint32_t kVectorLevelSse4 = 0;
inline constexpr uint32_t kVectorLevelAvx = 1;
inline constexpr uint32_t kVectorLevelAvx2 = 2;

// What the processor and the operating system offer.
struct CpuVectorFeatures {
    bool avx = false;         // CPUID.1:ECX.AVX
    bool osAvxState = false;  // OSXSAVE with SSE and AVX state enabled in XCR0
    bool avx2 = false;        // CPUID.7.0:EBX.AVX2
    bool fma = false;         // CPUID.1:ECX.FMA
    bool bmi2 = false;        // CPUID.7.0:EBX.BMI2
};
CpuVectorFeatures readCpuVectorFeatures();

// The detected level, lowered by OVERRIDE_VECTOR_ISA ("sse4", "avx", "avx2"/"avx512f", any case).
// An override never raises the level above what the processor has: it warns and keeps the detected one.
VectorIsaInfo selectVectorIsa(const CpuVectorFeatures& cpu, const char* override);
// This processor's level with the environment's override, decided on the first call.
const VectorIsaInfo& vectorIsaInfo();
