#pragma once

// The processor-feature word chosen once at start-up; it holds for the whole process.

#include <cstdint>

struct MqgsProcessorFeatures {
    uint8_t vectorLevel = 0;  // 0 SSE4, 1 AVX, 2 AVX2
    bool fma = false;
    bool bmi2 = false;
    bool slowGather = false;  // 32-bit gathers are slower than scalar loads here
};

inline constexpr uint8_t kMqgsVectorSse4 = 0;
inline constexpr uint8_t kMqgsVectorAvx = 1;
inline constexpr uint8_t kMqgsVectorAvx2 = 2;

// Detects the processor (OVERRIDE_VECTOR_ISA, compared without regard to case, OVERRIDE_FMA, OVERRIDE_BMI2 and
// OVERRIDE_SLOW_GATHER may lower what is used, never raise it past what the processor has) and prints the
// choice to standard output the first time.
const MqgsProcessorFeatures& mqgsSelectVectorIsa();

// The rules, with the environment and the processor given: for tests.
struct MqgsProcessorFacts {
    uint8_t detectedLevel = 0;
    bool hasFma = false;
    bool hasBmi2 = false;
    bool intelFirstCore = false;
    uint32_t firstCoreUarch = 0;
};
struct MqgsVectorOverrides {
    const char* vectorIsa = nullptr;
    const char* fma = nullptr;
    const char* bmi2 = nullptr;
    const char* slowGather = nullptr;
};
MqgsProcessorFeatures mqgsDecideVectorIsa(const MqgsProcessorFacts& facts, const MqgsVectorOverrides& overrides);
