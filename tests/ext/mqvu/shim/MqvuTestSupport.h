#pragma once

// A scripted stand-in for the VU units and recording recompiler hooks, installed into the layer by the
// fixture, which shuts the layer down after each test.

#include <gtest/gtest.h>
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "ext/mqvu/shim/Mqvu.h"

namespace mqvu_test {

inline constexpr uint64_t kNeverEnds = std::numeric_limits<uint64_t>::max();

// Runs "programs" of scripted lengths: each SetEntryPc takes the next length from the script (a start with
// an empty script keeps the program that was running), and RunCycles advances VU1's cycle counter by what
// the program still needs, up to the budget, clearing the busy bit when it ends.
class ScriptedUnit final : public BaseVUmicroCPU {
public:
    ScriptedUnit(int32_t index, bool interpreter, const char* name)
        : BaseVUmicroCPU(index, interpreter), m_name(name) {}
    const char* ShortTag() const override { return m_name; }
    const char* DisplayName() const override { return m_name; }
    size_t CodeCacheBytes() const override { return 0; }
    void Release() override { ++releases; }
    void ResetUnit() override { ++resets; }
    void SetEntryPc(uint32_t bytePc) override {
        entryPcs.push_back(bytePc);
        if (!script.empty()) {
            remaining = script.front();
            script.pop_front();
        }
    }
    void RunCycles(uint32_t cycles) override {
        budgets.push_back(cycles);
        mxcsrSeen.push_back(_mm_getcsr());
        if (onRun) onRun();
        const uint64_t ran = std::min<uint64_t>(remaining, cycles);
        mqvuVu1State().cycle += ran;
        if (remaining != kNeverEnds) remaining -= ran;
        if (remaining == 0) mqvuVu0State().vi[kViVpuStat].u[0] &= ~kVpuStatVu1Busy;
    }
    void StepOne() override {}
    void InvalidateRange(uint32_t, uint32_t) override {}
    void ContinueKick() override {}

    int resets = 0;
    int releases = 0;
    std::deque<uint64_t> script;
    uint64_t remaining = 0;
    std::function<void()> onRun;
    std::vector<uint32_t> entryPcs;
    std::vector<uint32_t> budgets;
    std::vector<uint32_t> mxcsrSeen;

private:
    const char* m_name;
};

// What the recompiler hooks were called with; the cache usage they report is set by the test.
struct HookLog {
    int initUnit0 = 0;
    int initUnit1 = 0;
    int clearStateMemo = 0;
    std::vector<std::pair<uint32_t, uint32_t>> clearRanges;
    uint32_t cacheEndVu = ~0u;
    uint8_t* cacheEnd = nullptr;
    uint64_t usedBytes = 0;
    uint32_t programs = 0;
};

inline HookLog& hookLog() {
    static HookLog log;
    return log;
}

inline MqvuRecompilerHooks recordingHooks() {
    MqvuRecompilerHooks hooks;
    hooks.recVuInitUnit0 = [] { ++hookLog().initUnit0; };
    hooks.recVuInitUnit1 = [] { ++hookLog().initUnit1; };
    hooks.recVuSetCacheEnd = [](uint32_t vu, uint8_t* end) {
        hookLog().cacheEndVu = vu;
        hookLog().cacheEnd = end;
    };
    hooks.recVuCacheUsage = [](uint32_t, uint64_t& usedBytes, uint32_t& programs) {
        usedBytes = hookLog().usedBytes;
        programs = hookLog().programs;
    };
    hooks.recVuClearRange = [](uint32_t offset, uint32_t length) {
        hookLog().clearRanges.emplace_back(offset, length);
    };
    hooks.recVuClearStateMemo = [] { ++hookLog().clearStateMemo; };
    return hooks;
}

// The configuration the runtime's VU1 bridge passes.
inline MqvuConfig bridgeConfig() {
    MqvuConfig config;
    config.vu1Recompiler = true;
    config.vu1ClampMode = 0;
    config.iBitFromMemory = false;
    config.skipUnusedFlags = true;
    config.xgkickTiming = false;
    config.vu0Recompiler = true;
    config.vu0ClampMode = -1;
    config.vu1CacheMegabytes = 0;
    return config;
}

// One GIFtag (the register list left zero): FLG 0 PACKED, 1 REGLIST, 2 IMAGE; NREG 0 means 16.
inline void putGifTag(uint8_t* at, uint32_t nloop, bool eop, uint32_t flg, uint32_t nreg) {
    const uint64_t raw =
        (nloop & 0x7FFFull) | (uint64_t{eop} << 15) | (uint64_t{flg & 3} << 58) | (uint64_t{nreg & 15} << 60);
    std::memcpy(at, &raw, sizeof raw);
    std::memset(at + 8, 0, 8);
}

class MqvuLayerTest : public testing::Test {
protected:
    void SetUp() override {
        hookLog() = HookLog{};
        MqvuUnits units;
        units.interpVu0 = {&interpVu0, true};
        units.interpVu1 = {&interpVu1, true};
        units.recMicroVu0 = {&recVu0, true};
        units.recMicroVu1 = {&recVu1, true};
        units.hooks = recordingHooks();
        mqvuInstallUnits(units);
        mqvuSetXgkickModes(true, false);
        m_callerMxcsr = _mm_getcsr();
    }
    void TearDown() override {
        mqvuShutdown();
        mqvuInstallUnits(MqvuUnits{});
        mqvuApplyConfig(MqvuConfig{});
        mqvuSetXgkickModes(true, false);
        mqvuClearKickBuffer();
        _mm_setcsr(m_callerMxcsr);
    }
    // Initialises with the bridge's configuration (plus `edit`) and fails the test when that fails.
    void init(const std::function<void(MqvuConfig&)>& edit = {}) {
        MqvuConfig config = bridgeConfig();
        if (edit) edit(config);
        std::string error;
        ASSERT_TRUE(mqvuInit(config, &error)) << error;
    }

    ScriptedUnit interpVu0{0, true, "VU0 Interpreter"};
    ScriptedUnit interpVu1{1, true, "VU1 Interpreter"};
    ScriptedUnit recVu0{0, false, "microVU0 Recompiler"};
    ScriptedUnit recVu1{1, false, "microVU1 Recompiler"};
    uint32_t m_callerMxcsr = 0;
};

}  // namespace mqvu_test
