// Configuration, start-up and the code memory of the layer.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "common/CodeRegion.h"
#include "tests/ext/mqvu/shim/MqvuTestSupport.h"

using namespace mqvu_test;

namespace {

// Applies configurations, initialises and shuts down the layer, and reads back the settings, unit
// state and code memory each step leaves. The fixture installs scripted units and recording hooks,
// so resets, releases and hook calls are counted instead of code being generated. Those counts
// live in the fixture's units and in the global hookLog(), both fresh at the start of a test. A
// test that needs several first initialisations shuts the layer down between rounds, because a
// second init() on a live layer keeps its code memory and takes a different path.
constexpr uint64_t kMiB = 1 << 20;

// Only the address matters here: tests store this pointer in a configuration or compare it, and no
// packet is sent to it.
void noSink(void*, const uint8_t*, uint32_t, uint32_t) {}

TEST_F(MqvuLayerTest, ClampModesAreStoredInRangeAndGiveTheSwitches) {
    struct Case {
        const char* why;
        int32_t vu1Mode, vu0Mode;
        int32_t storedVu1, storedVu0;
        // The level each unit works at, which can differ from the stored mode when VU0's is
        // negative.
        int vu1Level, vu0Level;
    };
    // For the modes 7 and -4, VU1 is stored as 3 while VU0 keeps -4. VU0's level then comes from
    // VU1's clamped value, 3, not from the 7 passed in, so all three switches are on for both
    // units.
    const Case cases[] = {
        {"below the range", -5, 2, 0, 2, 0, 2},
        {"above the range", 9, 9, 3, 3, 3, 3},
        {"VU0 negative takes VU1's level", 2, -1, 2, -1, 2, 2},
        {"VU0 negative with VU1 clamped", 7, -4, 3, -4, 3, 3},
        {"plain levels", 1, 0, 1, 0, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        MqvuConfig config = bridgeConfig();
        config.vu1ClampMode = c.vu1Mode;
        config.vu0ClampMode = c.vu0Mode;
        mqvuApplyConfig(config);
        const MqvuUnitSettings& s = mqvuUnitSettings();
        EXPECT_EQ(s.applied.vu1ClampMode, c.storedVu1);
        EXPECT_EQ(s.applied.vu0ClampMode, c.storedVu0);
        // VU0 comes first so that the index matches s.clamp[vu]; the case table lists VU1 first.
        const int levels[2] = {c.vu0Level, c.vu1Level};
        for (int vu = 0; vu < 2; ++vu) {
            // The switches add up with the level: at 2, overflow and extra clamping are on and
            // sign clamping is off.
            EXPECT_EQ(s.clamp[vu].overflowClamp, levels[vu] >= 1) << "VU" << vu;
            EXPECT_EQ(s.clamp[vu].extraClamp, levels[vu] >= 2) << "VU" << vu;
            EXPECT_EQ(s.clamp[vu].signClamp, levels[vu] >= 3) << "VU" << vu;
        }
    }
}

TEST_F(MqvuLayerTest, ApplySelectsUnitsMxcsrWordsAndSink) {
    int user = 0;
    MqvuConfig config = bridgeConfig();
    // The two units get different kinds, so a swap of their selections would show up.
    config.vu1Recompiler = false;
    config.gsPacketSink = noSink;
    config.gsPacketUser = &user;
    mqvuApplyConfig(config);
    // This reference is taken once and read again after the second apply, so it must go on naming
    // the layer's live settings.
    const MqvuUnitSettings& s = mqvuUnitSettings();
    EXPECT_EQ(s.currentVu1Unit, &interpVu1);
    EXPECT_EQ(s.currentVu0Unit, &recVu0);
    // In MXCSR terms 0xFFC0 masks every exception, rounds toward zero, and turns on flush-to-zero
    // and denormals-are-zero.
    EXPECT_EQ(s.mxcsr.dispatcherMxcsr, 0xFFC0u);
    EXPECT_EQ(s.mxcsr.spare, 0xFFC0u);
    EXPECT_EQ(s.mxcsr.vu0Mxcsr, 0xFFC0u);
    EXPECT_EQ(s.mxcsr.vu1Mxcsr, 0xFFC0u);
    EXPECT_TRUE(s.kickCycleAtEnd);
    EXPECT_EQ(s.applied.gsPacketSink, &noSink);
    EXPECT_EQ(s.applied.gsPacketUser, &user);

    config.vu1Recompiler = true;
    config.vu0Recompiler = false;
    mqvuApplyConfig(config);
    EXPECT_EQ(s.currentVu1Unit, &recVu1);
    EXPECT_EQ(s.currentVu0Unit, &interpVu0);
}

TEST_F(MqvuLayerTest, FirstInitialisationSetsUpUnitsStateAndCaches) {
    VuUnitState& vu1 = mqvuVu1State();
    // Registers are dirtied first, so the zeros found after init() prove that it clears them
    // rather than that they were never set.
    vu1.vf[3].f[1] = 2.5f;
    vu1.vi[kViTpc].u[0] = 77;
    init();
    EXPECT_TRUE(mqvuIsInitialised());
    EXPECT_EQ(hookLog().initUnit0, 1);
    EXPECT_EQ(hookLog().initUnit1, 1);
    // One reset for each unit, including the interpreters, which this configuration does not
    // select.
    for (const ScriptedUnit* unit : {&interpVu0, &interpVu1, &recVu0, &recVu1}) EXPECT_EQ(unit->resets, 1);
    EXPECT_EQ(hookLog().clearStateMemo, 0);

    // VU1's cache ends 3 MiB before the end of its region, which follows VU0's 64 MiB.
    EXPECT_EQ(hookLog().cacheEndVu, 1u);
    // 64 MiB for VU0 plus the default 64 MiB for VU1 make 128, so the expected end lies 125 MiB
    // above the base.
    EXPECT_EQ(hookLog().cacheEnd, mqvuCodeMemoryBase() + 128 * kMiB - 3 * kMiB);

    const VuUnitState& vu0 = mqvuVu0State();
    EXPECT_EQ(vu1.vf[3].f[1], 0.0f);
    EXPECT_EQ(vu1.vi[kViTpc].u[0], 0u);
    // The cast gives both list elements one type, since vu0 is bound as const and vu1 is not.
    for (const VuUnitState* vu : {&vu0, static_cast<const VuUnitState*>(&vu1)}) {
        // Register vf[0] is the exception to the clearing: its last component must be 1 after
        // initialisation.
        EXPECT_EQ(vu->vf[0].f[0], 0.0f);
        EXPECT_EQ(vu->vf[0].f[3], 1.0f);
    }
    EXPECT_EQ(vu0.unitIndex, 0u);
    EXPECT_EQ(vu1.unitIndex, 1u);
    EXPECT_EQ(vu1.microMem, mqvuVu1MicroMem());
    EXPECT_EQ(vu1.dataMem, mqvuVu1DataMem());
    EXPECT_NE(vu0.microMem, nullptr);
    EXPECT_NE(vu0.dataMem, nullptr);
    EXPECT_NE(vu0.microMem, vu0.dataMem);
}

TEST_F(MqvuLayerTest, SecondInitialisationResetsCachesOnlyForCodeRelevantChanges) {
    struct Case {
        const char* why;
        // A plain function pointer is enough because none of the lambdas in the table captures
        // anything.
        void (*edit)(MqvuConfig&);
        bool resets;
    };
    // The clamp mode -3 is clamped to 0, the value already stored, so it counts as no change. A
    // reset depends on the stored settings, not on the ones passed in.
    const Case cases[] = {
        {"nothing changed", [](MqvuConfig&) {}, false},
        {"only the sink", [](MqvuConfig& c) { c.gsPacketSink = noSink; }, false},
        {"the unit selection", [](MqvuConfig& c) { c.vu1Recompiler = false; }, false},
        {"the cache size, read only once", [](MqvuConfig& c) { c.vu1CacheMegabytes = 8; }, false},
        {"a VU1 clamp mode that stores the same", [](MqvuConfig& c) { c.vu1ClampMode = -3; }, false},
        {"skipUnusedFlags", [](MqvuConfig& c) { c.skipUnusedFlags = false; }, true},
        {"iBitFromMemory", [](MqvuConfig& c) { c.iBitFromMemory = true; }, true},
        {"xgkickTiming", [](MqvuConfig& c) { c.xgkickTiming = true; }, true},
        {"the VU1 clamp mode", [](MqvuConfig& c) { c.vu1ClampMode = 1; }, true},
        {"the VU0 clamp mode", [](MqvuConfig& c) { c.vu0ClampMode = 2; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        init();
        uint8_t* const base = mqvuCodeMemoryBase();
        const int before0 = recVu0.resets, before1 = recVu1.resets;
        // The first init() is done, so calls counted from here belong to the second one.
        hookLog().clearStateMemo = 0;
        // No shutdown comes between the two calls; this is what makes it a second initialisation.
        init(c.edit);
        EXPECT_EQ(mqvuCodeMemoryBase(), base);
        // The size stays at 64 + 64 MiB even in the row that asks for 8 MiB, because the block is
        // already mapped.
        EXPECT_EQ(mqvuCodeMemorySize(), 128 * kMiB);
        EXPECT_EQ(hookLog().initUnit1, 1);  // never set up again
        EXPECT_EQ(recVu0.resets - before0, c.resets ? 1 : 0);
        EXPECT_EQ(recVu1.resets - before1, c.resets ? 1 : 0);
        EXPECT_EQ(hookLog().clearStateMemo, c.resets ? 1 : 0);
        // Shutting down makes the next row's init() a first one again. It also clears the memo
        // once, so the log is emptied after it and not before.
        mqvuShutdown();
        hookLog() = HookLog{};
        for (ScriptedUnit* unit : {&interpVu0, &interpVu1, &recVu0, &recVu1}) unit->resets = 0;
    }
}

TEST_F(MqvuLayerTest, ShutdownReleasesTheRecompilersOnce) {
    init();
    mqvuShutdown();
    EXPECT_FALSE(mqvuIsInitialised());
    EXPECT_EQ(mqvuCodeMemoryBase(), nullptr);
    EXPECT_EQ(recVu0.releases, 1);
    EXPECT_EQ(recVu1.releases, 1);
    EXPECT_EQ(hookLog().clearStateMemo, 1);
    // The second shutdown must find nothing to do; the release count stays at 1.
    mqvuShutdown();
    EXPECT_EQ(recVu1.releases, 1);
    // Starting a program on a layer that is shut down runs nothing and returns zero cycles.
    EXPECT_EQ(mqvuStartVu1(0, 100), 0u);
}

TEST_F(MqvuLayerTest, CodeBlockIsTheVu1CacheAnd64MiBNearTheStatics) {
    struct Case {
        uint32_t megabytes;
        uint64_t vu1Bytes;
    };
    // The size asked for is held between 4 and 256 MiB, 0 gives the default of 64, and values
    // between pass unchanged, as 17 does.
    const Case cases[] = {{1, 4 * kMiB}, {1000, 256 * kMiB}, {0, 64 * kMiB}, {17, 17 * kMiB}};
    // The address of one static object stands for the layer's static data in the distance check.
    const auto statics = reinterpret_cast<int64_t>(&mqvuEeState());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.megabytes);
        init([&](MqvuConfig& config) { config.vu1CacheMegabytes = c.megabytes; });
        uint8_t* const base = mqvuCodeMemoryBase();
        EXPECT_EQ(mqvuCodeMemorySize(), c.vu1Bytes + 64 * kMiB);
        // With the smallest cache this is 64 + 4 - 3 = 65 MiB above the base.
        EXPECT_EQ(hookLog().cacheEnd, base + 64 * kMiB + c.vu1Bytes - 3 * kMiB);
        const int64_t start = reinterpret_cast<int64_t>(base);
        const int64_t end = start + static_cast<int64_t>(mqvuCodeMemorySize());
        // The span covering both the block and the static must stay under 2 GiB, so that a signed
        // 32-bit displacement reaches from one to the other, whichever lies lower.
        EXPECT_LT(std::max(end, statics) - std::min(start, statics), int64_t{1} << 31);
        base[mqvuCodeMemorySize() - 1] = 0xC3;  // the whole block is writable up to its guard
        // The cache size is read only when the block is mapped, so each row needs the previous
        // block gone.
        mqvuShutdown();
    }
}

TEST_F(MqvuLayerTest, RefusedMappingLeavesTheLayerUninitialised) {
    {
        // The guard's scope ends with the inner block, which lets the last init() of this test map
        // memory.
        const CodeRegion::ScopedMapFailure refuse(ENOMEM);
        std::string error;
        EXPECT_FALSE(mqvuInit(bridgeConfig(), &error));
        // The 12 in the text is ENOMEM, the error handed to the guard.
        EXPECT_EQ(error, "VirtualAlloc of the microVU code cache failed (error 12)");
        EXPECT_FALSE(mqvuInit(bridgeConfig()));  // no error text asked for
    }
    EXPECT_FALSE(mqvuIsInitialised());
    EXPECT_EQ(mqvuCodeMemoryBase(), nullptr);
    // The mapping comes before any unit set-up, so a refusal leaves neither hooks called nor units
    // reset.
    EXPECT_EQ(hookLog().initUnit0 + hookLog().initUnit1, 0);
    for (const ScriptedUnit* unit : {&interpVu0, &interpVu1, &recVu0, &recVu1}) EXPECT_EQ(unit->resets, 0);
    EXPECT_EQ(mqvuStartVu1(0, 100), 0u);
    EXPECT_TRUE(recVu1.budgets.empty());
    init();  // the next attempt, with memory to be had, succeeds
}

TEST_F(MqvuLayerTest, SelectedUnitThatIsNotAvailableIsRefused) {
    struct Case {
        const char* why;
        bool vu1Recompiler, vu0Recompiler;
        // A pointer to member lets each row name the one unit to switch off after all four were
        // installed as available.
        MqvuUnit MqvuUnits::*missing;
        const char* error;
    };
    const Case cases[] = {
        {"VU1 recompiler", true, true, &MqvuUnits::recMicroVu1, "microVU1 Recompiler is not available"},
        {"VU1 interpreter", false, true, &MqvuUnits::interpVu1, "VU1 Interpreter is not available"},
        {"VU0 recompiler", true, true, &MqvuUnits::recMicroVu0, "microVU0 Recompiler is not available"},
        {"VU0 interpreter", true, false, &MqvuUnits::interpVu0, "VU0 Interpreter is not available"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        MqvuUnits units;
        units.interpVu0 = {&interpVu0, true};
        units.interpVu1 = {&interpVu1, true};
        units.recMicroVu0 = {&recVu0, true};
        units.recMicroVu1 = {&recVu1, true};
        units.hooks = recordingHooks();
        (units.*c.missing).available = false;
        mqvuInstallUnits(units);
        MqvuConfig config = bridgeConfig();
        config.vu1Recompiler = c.vu1Recompiler;
        config.vu0Recompiler = c.vu0Recompiler;
        std::string error;
        EXPECT_FALSE(mqvuInit(config, &error));
        // The unit switched off is the one the row's configuration selects; the others stay
        // available and must not be named.
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(mqvuCodeMemoryBase(), nullptr);
        EXPECT_FALSE(mqvuIsInitialised());
    }
    // With nothing installed, the selected units are named all the same.
    mqvuInstallUnits(MqvuUnits{});
    std::string error;
    EXPECT_FALSE(mqvuInit(bridgeConfig(), &error));
    // Both selected recompilers are missing here, and the VU1 one is reported, so VU1 is checked
    // first.
    EXPECT_EQ(error, "microVU1 Recompiler is not available");
}

TEST_F(MqvuLayerTest, CodePointersMapTheHostMemoryMapOntoTheBlock) {
    init();
    uint8_t* const base = mqvuCodeMemoryBase();
    EXPECT_EQ(MqvuSysMemory::GetCodePtr(0x7000000), base);
    EXPECT_EQ(MqvuSysMemory::GetCodePtr(0xB000000), base + 64 * kMiB);
    // 0xF000000 - 0x7000000 is 128 MiB, the end of the block: the address one past the last byte
    // is still accepted.
    EXPECT_EQ(MqvuSysMemory::GetCodePtr(0xF000000), base + 128 * kMiB);
}

using MqvuLayerDeathTest = MqvuLayerTest;

TEST_F(MqvuLayerDeathTest, CodePointerOutsideTheMapEndsTheProcess) {
    init();
    // The anchors demand this message alone, with nothing printed before or after it.
    const char* expected =
        "^ext/mqvu/shim/MqvuShims:135: MqvuSysMemory::GetCodePtr: mqvu only provides microVU0/microVU1 code "
        "memory\n$";
    // These are the nearest addresses outside the map: one below its start and one above its
    // accepted end.
    EXPECT_EXIT(MqvuSysMemory::GetCodePtr(0x6FFFFFF), testing::ExitedWithCode(1), expected);
    EXPECT_EXIT(MqvuSysMemory::GetCodePtr(0xF000001), testing::ExitedWithCode(1), expected);
}

TEST_F(MqvuLayerDeathTest, CodeRunningPastVu0sSlackOrTheBlockFaults) {
    init();
    const size_t page = CodeRegion::pageSize();
    uint8_t* const vu1Region = MqvuSysMemory::GetCodePtr(0xB000000);
    // With 4096-byte pages this is offset -4097, the last byte before the guard page that covers
    // -4096 to -1.
    vu1Region[-static_cast<ptrdiff_t>(page) - 1] = 0xC3;  // VU0's slack below the guard page is writable
    vu1Region[0] = 0xC3;
    // The pointer is volatile so that the compiler keeps a store whose result is never read.
    volatile uint8_t* const pastVu0 = vu1Region - 1;
    EXPECT_DEATH(*pastVu0 = 0xCC, "");
    volatile uint8_t* const pastBlock = mqvuCodeMemoryBase() + mqvuCodeMemorySize();
    EXPECT_DEATH(*pastBlock = 0xCC, "");
}

}  // namespace
