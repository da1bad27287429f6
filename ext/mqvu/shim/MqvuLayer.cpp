/*
 * Owns the single layer object and takes it through its life: units are installed, then init
 * checks them, allocates code memory, resets the VU state, applies the configuration and starts
 * the units. A later init on a live layer just applies the new configuration and drops compiled
 * code if a setting that shapes it changed. Shutdown releases the recompilers before it frees the
 * memory their code lives in. The accessors hand out references into the same shared object,
 * except that VU0's state is reached through a per-thread pointer.
 */
#include <algorithm>

#include <fmt/format.h>

#include "common/VectorIsa.h"
#include "common/emitter/Emitter.h"
#include "ext/mqvu/shim/MqvuInternal.h"

namespace {

constexpr uint32_t kVu0CodeRegionBytes = 0x400'0000;  // VU0's region; VU1's follows it
// Subtracted from the end of VU1's region when its cache end is set. With the smallest 4 MB cache
// this leaves a 1 MB window for code.
constexpr uint32_t kCacheSlackBytes = 0x30'0000;      // room past each cache's end
constexpr uint32_t kMinVu1CacheMegabytes = 4;
constexpr uint32_t kMaxVu1CacheMegabytes = 256;
constexpr int32_t kMaxClampMode = 3;

// What a unit is called in a refusal when none was installed in its place.
constexpr const char* kUnitNames[] = {"VU0 Interpreter", "VU1 Interpreter", "microVU0 Recompiler",
                                      "microVU1 Recompiler"};

// Values are brought into range before they are stored or compared, so a request of 7 counts as 3
// and does not look like a change.
int32_t storedVu1Clamp(int32_t mode) {
    return std::clamp(mode, 0, kMaxClampMode);
}
int32_t storedVu0Clamp(int32_t mode) {
    return std::min(mode, kMaxClampMode);  // a negative value stays: VU0 then takes VU1's level
}

// Levels are cumulative: level 2 gives {true, true, false}.
MqvuClampSwitches clampSwitches(int32_t level) {
    return {level >= 1, level >= 2, level >= 3};
}

// Tolerates a null unit, since a unit that is not selected need not have been installed.
void resetUnit(BaseVUmicroCPU* unit) {
    if (unit) unit->ResetUnit();
}

// The name of the first selected unit that cannot run (VU1's, then VU0's), or null.
const char* unavailableUnit(const MqvuUnits& units, const MqvuConfig& config) {
    // An installed unit that is unavailable gives its own display name; the fallback serves when
    // there is no unit to ask.
    const auto check = [](const MqvuUnit& u, const char* fallback) -> const char* {
        if (u.unit && u.available) return nullptr;
        return u.unit ? u.unit->DisplayName() : fallback;
    };
    if (const char* name =
            config.vu1Recompiler ? check(units.recMicroVu1, kUnitNames[3]) : check(units.interpVu1, kUnitNames[1]))
        return name;
    return config.vu0Recompiler ? check(units.recMicroVu0, kUnitNames[2]) : check(units.interpVu0, kUnitNames[0]);
}

// Expects the applied values to be already clamped, as mqvuApplyConfig stores them. A change of
// the selected unit, packet sink or cache size does not count here.
bool codeRelevantChange(const MqvuConfig& applied, const MqvuConfig& config) {
    return storedVu1Clamp(config.vu1ClampMode) != applied.vu1ClampMode ||
           storedVu0Clamp(config.vu0ClampMode) != applied.vu0ClampMode ||
           config.iBitFromMemory != applied.iBitFromMemory || config.skipUnusedFlags != applied.skipUnusedFlags ||
           config.xgkickTiming != applied.xgkickTiming;
}

void clearStateMemo(const MqvuRecompilerHooks& hooks) {
    if (hooks.recVuClearStateMemo) hooks.recVuClearStateMemo();
}

}  // namespace

MqvuLayer& mqvuLayer() {
    static MqvuLayer layer;
    return layer;
}

// Built on a thread's first call, which is when its current MXCSR is captured as the host value.
// Each thread starts out pointing at the layer's own VU0 state.
MqvuThreadLocals& mqvuThreadLocals() {
    thread_local MqvuThreadLocals locals{0, 0, &mqvuLayer().vu0, _mm_getcsr()};
    return locals;
}

// Has to come before mqvuInit or mqvuApplyConfig, because the current units are copied out of this
// table there and do not follow a later install.
void mqvuInstallUnits(const MqvuUnits& units) {
    mqvuLayer().units = units;
}

bool mqvuInit(const MqvuConfig& config, std::string* error) {
    MqvuLayer& layer = mqvuLayer();
    const MqvuUnits& units = layer.units;
    if (const char* missing = unavailableUnit(units, config)) {
        if (error) *error = fmt::format("{} is not available", missing);
        return false;
    }

    // The comparison must come first, since applying the configuration overwrites the values it
    // compares against. The cache size is not read on this path, so the first init's size stays
    // until shutdown.
    if (layer.initialised) {
        const bool changed = codeRelevantChange(layer.settings.applied, config);
        mqvuApplyConfig(config);
        if (changed) {
            clearStateMemo(units.hooks);
            resetUnit(units.recMicroVu0.unit);
            resetUnit(units.recMicroVu1.unit);
        }
        return true;
    }

    if (vectorIsaInfo().level >= kVectorLevelAvx) setEmitterAvxEnabled(true);
    layer.vu1CacheBytes = MqvuLayer::kDefaultVu1CacheBytes;
    // Zero keeps the 64 MB default; other values are clamped to 4..256 and shifted into bytes, so
    // 1 becomes 4 MB.
    if (config.vu1CacheMegabytes != 0)
        layer.vu1CacheBytes = std::clamp(config.vu1CacheMegabytes, kMinVu1CacheMegabytes, kMaxVu1CacheMegabytes) << 20;
    // On failure the layer stays uninitialised and a later call starts over from here.
    if (!mqvuAllocCodeMemory(layer.vu1CacheBytes + kVu0CodeRegionBytes, error)) return false;

    // State and settings are in place before the hooks and units below run, so these can already
    // read them.
    mqvuResetVuState();
    mqvuApplyConfig(config);

    if (units.hooks.recVuInitUnit0) units.hooks.recVuInitUnit0();
    resetUnit(units.recMicroVu0.unit);
    resetUnit(units.interpVu0.unit);

    if (units.hooks.recVuInitUnit1) units.hooks.recVuInitUnit1();
    // VU1's region starts after VU0's. For the default size the end is base + 0x400'0000 +
    // 0x400'0000 - 0x30'0000, or base + 0x7D0'0000.
    if (units.hooks.recVuSetCacheEnd)
        units.hooks.recVuSetCacheEnd(
            1, mqvuCodeMemoryBase() + layer.vu1CacheBytes + kVu0CodeRegionBytes - kCacheSlackBytes);
    resetUnit(units.recMicroVu1.unit);
    resetUnit(units.interpVu1.unit);

    layer.initialised = true;
    layer.cacheResets[0] = layer.cacheResets[1] = 0;
    return true;
}

void mqvuApplyConfig(const MqvuConfig& config) {
    MqvuLayer& layer = mqvuLayer();
    MqvuUnitSettings& settings = layer.settings;
    settings.applied = config;
    settings.applied.vu1ClampMode = storedVu1Clamp(config.vu1ClampMode);
    settings.applied.vu0ClampMode = storedVu0Clamp(config.vu0ClampMode);
    const int32_t vu1Level = settings.applied.vu1ClampMode;
    // The negative value stays in the stored settings and is resolved here: VU0 at -1 with VU1 at
    // 2 runs at level 2.
    const int32_t vu0Level = settings.applied.vu0ClampMode < 0 ? vu1Level : settings.applied.vu0ClampMode;
    settings.clamp[0] = clampSwitches(vu0Level);
    settings.clamp[1] = clampSwitches(vu1Level);
    settings.mxcsr = {kMqvuVuMxcsr, kMqvuVuMxcsr, kMqvuVuMxcsr, kMqvuVuMxcsr};
    settings.kickCycleAtEnd = true;
    settings.currentVu1Unit = config.vu1Recompiler ? layer.units.recMicroVu1.unit : layer.units.interpVu1.unit;
    settings.currentVu0Unit = config.vu0Recompiler ? layer.units.recMicroVu0.unit : layer.units.interpVu0.unit;
    mqvuSetPacketSink(config.gsPacketSink, config.gsPacketUser);
}

// Registers are reset but the contents of micro and data memory are kept. VU0 is reset through the
// calling thread's pointer, so a redirected thread resets the state it points at.
void mqvuResetVuState() {
    MqvuLayer& layer = mqvuLayer();
    VuUnitState& vu0 = *mqvuThreadLocals().vu0StatePtr;
    vu0 = VuUnitState{};
    layer.vu1 = VuUnitState{};
    // VF00 is the hardware constant (0, 0, 0, 1), so its w must be set again after the structure
    // is overwritten.
    vu0.vf[0].f[3] = 1.0f;
    layer.vu1.vf[0].f[3] = 1.0f;
    layer.vu1.unitIndex = 1;
    // The assignments above also replaced the memory pointers, so they are set anew.
    vu0.microMem = layer.vu0Micro;
    vu0.dataMem = layer.vu0Data;
    layer.vu1.microMem = layer.vu1Micro;
    layer.vu1.dataMem = layer.vu1Data;
    layer.ee = MqvuEeRegisters{};
    layer.vif1.stat.value = 0;
    layer.vif1.itop.value = 0;
    layer.vif1.top.value = 0;
    mqvuClearKickBuffer();
}

// Does nothing on a layer that is not initialised, so a repeated call is harmless. Installed units
// and settings are kept for a later init.
void mqvuShutdown() {
    MqvuLayer& layer = mqvuLayer();
    if (!layer.initialised) return;
    clearStateMemo(layer.units.hooks);
    if (layer.units.recMicroVu0.unit) layer.units.recMicroVu0.unit->Release();
    if (layer.units.recMicroVu1.unit) layer.units.recMicroVu1.unit->Release();
    mqvuFreeCodeMemory();
    layer.initialised = false;
}

bool mqvuIsInitialised() {
    return mqvuLayer().initialised;
}

const MqvuUnitSettings& mqvuUnitSettings() {
    return mqvuLayer().settings;
}

void mqvuSetXgkickModes(bool inPlace, bool check) {
    mqvuLayer().kick.inPlace = inPlace;
    mqvuLayer().kick.check = check;
}

void mqvuSetStateMemoOptions(const MqvuStateMemoOptions& options) {
    mqvuLayer().memoOptions = options;
}

const MqvuStateMemoOptions& mqvuStateMemoOptions() {
    return mqvuLayer().memoOptions;
}

VuUnitState& mqvuVu0State() {
    return *mqvuThreadLocals().vu0StatePtr;
}
VuUnitState& mqvuVu1State() {
    return mqvuLayer().vu1;
}
MqvuVifRegisters& mqvuVif0Registers() {
    return mqvuLayer().vif0;
}
MqvuVifRegisters& mqvuVif1Registers() {
    return mqvuLayer().vif1;
}
MqvuEeRegisters& mqvuEeState() {
    return mqvuLayer().ee;
}
uint8_t* mqvuVu1MicroMem() {
    return mqvuLayer().vu1Micro;
}
uint8_t* mqvuVu1DataMem() {
    return mqvuLayer().vu1Data;
}
