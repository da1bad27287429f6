/*
 * Picks the vector level and the FMA, BMI2 and gather flags for the process. Processor facts from
 * cpuinfo and override strings from the environment are collected separately and passed to
 * mqgsDecideVectorIsa, which reads neither source itself, so a test can describe any machine.
 * mqgsSelectVectorIsa joins the steps on its first call and hands out the same result afterwards.
 */
#include "ext/mqgs/MqgsVectorIsa.h"

#include <cpuinfo.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/EnvOptions.h"
#include "common/TextUtil.h"

namespace {

// Intel cores have fast gathers except this one microarchitecture; every other vendor's count as slow.
constexpr uint32_t kSlowGatherIntelUarch = 0x00100208;

// Only the first character counts: "Yes" and "1" are true, "true" and "on" are false. The pointer
// must not be null.
bool flagValue(const char* text) {
    return text[0] == '1' || text[0] == 'Y' || text[0] == 'y';
}

const char* levelName(uint8_t level) {
    switch (level) {
        case kMqgsVectorAvx2:
            return "avx2";
        case kMqgsVectorAvx:
            return "avx";
        default:
            return "sse4";
    }
}

MqgsProcessorFacts detect() {
    MqgsProcessorFacts f;
    // If cpuinfo cannot start, the default facts stand: level 0 without FMA or BMI2, which leads
    // to SSE4.
    if (!cpuinfo_initialize()) return f;
    // AVX2 is reported only together with BMI and BMI2; a processor lacking either one drops to
    // the AVX test.
    if (cpuinfo_has_x86_avx2() && cpuinfo_has_x86_bmi() && cpuinfo_has_x86_bmi2())
        f.detectedLevel = kMqgsVectorAvx2;
    else if (cpuinfo_has_x86_avx())
        f.detectedLevel = kMqgsVectorAvx;
    f.hasFma = cpuinfo_has_x86_fma3();
    f.hasBmi2 = cpuinfo_has_x86_bmi2();
    if (const cpuinfo_core* core = cpuinfo_get_core(0)) {
        f.intelFirstCore = core->vendor == cpuinfo_vendor_intel;
        f.firstCoreUarch = static_cast<uint32_t>(core->uarch);
    }
    return f;
}

}  // namespace

MqgsProcessorFeatures mqgsDecideVectorIsa(const MqgsProcessorFacts& facts, const MqgsVectorOverrides& overrides) {
    MqgsProcessorFeatures out;
    out.vectorLevel = facts.detectedLevel;
    if (overrides.vectorIsa) {
        const std::string_view v = overrides.vectorIsa;
        // Starting from the detected level makes unrecognised text change nothing. "avx2" on an
        // AVX processor gives the lower of 2 and 1, so AVX.
        uint8_t wanted = facts.detectedLevel;
        if (TextUtil::EqualsIgnoringCase(v, "avx512f") || TextUtil::EqualsIgnoringCase(v, "avx2"))
            wanted = kMqgsVectorAvx2;
        else if (TextUtil::EqualsIgnoringCase(v, "avx"))
            wanted = kMqgsVectorAvx;
        else if (TextUtil::EqualsIgnoringCase(v, "sse4"))
            wanted = kMqgsVectorSse4;
        // An override never selects a level the processor lacks.
        out.vectorLevel = wanted < facts.detectedLevel ? wanted : facts.detectedLevel;
    }
    out.fma = facts.hasFma && (!overrides.fma || flagValue(overrides.fma));
    out.bmi2 = facts.hasBmi2 && (!overrides.bmi2 || flagValue(overrides.bmi2));
    // Unlike the other overrides, this one can switch its flag either way. Without it, levels
    // below AVX2 report false, and at AVX2 a non-Intel first core gives !(false) = true.
    if (overrides.slowGather)
        out.slowGather = flagValue(overrides.slowGather);
    else if (out.vectorLevel < kMqgsVectorAvx2)
        out.slowGather = false;
    else
        out.slowGather = !(facts.intelFirstCore && facts.firstCoreUarch != kSlowGatherIntelUarch);
    return out;
}

const MqgsProcessorFeatures& mqgsSelectVectorIsa() {
    // The static initialiser runs once, even with concurrent first callers, so later changes to
    // the environment have no effect.
    static const MqgsProcessorFeatures features = [] {
        const MqgsVectorOverrides env{readEnvPath("OVERRIDE_VECTOR_ISA"), readEnvPath("OVERRIDE_FMA"),
                                      readEnvPath("OVERRIDE_BMI2"), readEnvPath("OVERRIDE_SLOW_GATHER")};
        const MqgsProcessorFeatures f = mqgsDecideVectorIsa(detect(), env);
        // Beside the program's other start-up reports, on standard error.
        std::fprintf(stderr, "[mqgs] vector ISA: %s%s\n", levelName(f.vectorLevel),
                     env.vectorIsa ? " (OVERRIDE_VECTOR_ISA)" : "");
        return f;
    }();
    return features;
}
