#pragma once

// Marks a function as compiled for AVX2 with BMI1 and BMI2. Such functions are reached only through the
// kernel sets chosen at run time from the processor's features, never called directly from portable code.
#define GS_AVX2 __attribute__((target("avx2,bmi,bmi2")))
