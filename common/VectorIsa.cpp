/*
 * Reduces the processor's feature bits to one vector level plus FMA and BMI2 flags. CPUID and XCR0
 * are read first, then the selection applies the environment's override, and the result is kept
 * for the life of the process. Selection takes its inputs as parameters, so it can be run on any
 * feature set without touching the hardware.
 */
#include "common/VectorIsa.h"
#include "common/EnvOptions.h"

#include <cpuid.h>
#include <strings.h>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace {

// Indexed by the kVectorLevel constants, so the order must match their values.
constexpr std::string_view kVectorLevelNames[] = {"SSE4", "AVX", "AVX2"};

std::optional<uint32_t> vectorLevelNamed(const char* name) {
    if (name == nullptr) return std::nullopt;
    // AVX2 is the highest level here, so a request for AVX-512 maps to it. A null or unknown name
    // counts as no override and gives no warning.
    if (strcasecmp(name, "avx2") == 0 || strcasecmp(name, "avx512f") == 0) return kVectorLevelAvx2;
    if (strcasecmp(name, "avx") == 0) return kVectorLevelAvx;
    if (strcasecmp(name, "sse4") == 0) return kVectorLevelSse4;
    return std::nullopt;
}

}  // namespace

CpuVectorFeatures readCpuVectorFeatures() {
    CpuVectorFeatures cpu;
    const unsigned highestLeaf = __get_cpuid_max(0, nullptr);
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (highestLeaf >= 1) {
        __cpuid(1, eax, ebx, ecx, edx);
        cpu.avx = (ecx & bit_AVX) != 0;
        cpu.fma = (ecx & bit_FMA) != 0;
        // XGETBV raises an invalid-opcode fault unless the system has enabled it, which OSXSAVE
        // reports.
        if (ecx & bit_OSXSAVE) {
            uint32_t xcr0Low = 0, xcr0High = 0;
            asm volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
            cpu.osAvxState = (xcr0Low & 0x6) == 0x6;  // XCR0: SSE and AVX register state
        }
    }
    if (highestLeaf >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        cpu.avx2 = (ebx & bit_AVX2) != 0;
        cpu.bmi2 = (ebx & bit_BMI2) != 0;
    }
    return cpu;
}

VectorIsaInfo selectVectorIsa(const CpuVectorFeatures& cpu, const char* override) {
    uint32_t detected = kVectorLevelSse4;
    // Without system support for the AVX state, even a processor with AVX2 stays at SSE4.
    if (cpu.avx && cpu.osAvxState) detected = cpu.avx2 ? kVectorLevelAvx2 : kVectorLevelAvx;
    // The FMA and BMI2 flags come straight from the processor; a lowered level does not clear
    // them.
    VectorIsaInfo info{detected, cpu.fma ? uint8_t{1} : uint8_t{0}, cpu.bmi2 ? uint8_t{1} : uint8_t{0}, 0};
    if (const auto requested = vectorLevelNamed(override)) {
        if (*requested <= detected) {
            info.level = *requested;
        } else {
            fmt::print(stderr, "[options] OVERRIDE_VECTOR_ISA={} asks for {}, which this processor lacks; using {}\n",
                       override, kVectorLevelNames[*requested], kVectorLevelNames[detected]);
        }
    }
    return info;
}

const VectorIsaInfo& vectorIsaInfo() {
    static const VectorIsaInfo info =
        selectVectorIsa(readCpuVectorFeatures(), processEnvironment("OVERRIDE_VECTOR_ISA"));
    return info;
}
