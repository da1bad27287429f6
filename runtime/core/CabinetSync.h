#pragma once
// The per-vblank cabinet step: once per emulated vblank, on the game thread, it sends the vsync record with the
// display registers to the renderer layer, reapplies changed music and voice volumes to the game's sound
// records, forces free play when asked, and captures the light-gun calibration the game has computed (the
// native aim). In practice mode and in the automated test play it also produces the cabinet's inputs: coin and
// start pulses, aim points, trigger pulls and reloads for both players, handed to the JVS node of the IOP side.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "runtime/core/HostOptions.h"
#include "runtime/core/LightGunAim.h"
#include "runtime/iop/IopSystem.h"

class GamePatches;
class PS2Memory;
class RendererLayer;

// The switches of the step, each read once.
struct CabinetSyncSwitches {
    bool hidden = false;     // ZOR7_HIDDEN_PROBE
    bool smokePlay = false;  // ZOR7_SMOKE_PLAY: with the hidden probe, the automated play
    bool play = false;       // ZOR7_PLAY
    int practiceChapter = 0;
    bool freePlay = false;       // a practice chapter or ZOR7_FREE_PLAY
    bool coop = false;           // hidden ZOR7_TEST_COOP
    uint32_t startDelay = 270;   // ZOR7_SMOKE_START_DELAY, 90-1200; 100 with a practice chapter
    bool skipIntro = false;      // a practice chapter or ZOR7_SMOKE_SKIP_INTRO
    uint32_t shotInterval = 60;  // ZOR7_SMOKE_SHOT_INTERVAL, 12-120
    bool keepLives = false;      // ZOR7_TEST_KEEP_LIVES
    bool combat = false;         // ZOR7_SMOKE_COMBAT
    bool mouseReload = false;    // hidden ZOR7_TEST_MOUSE_RELOAD
    bool routeTest = false;      // hidden ZOR7_TEST_ROUTE
    float displayAspect = kAspect4x3;
    int32_t presetWidth = 640, presetHeight = 448;  // the chosen resolution preset

    bool automated() const { return hidden && smokePlay; }
    bool playMode() const { return play && !hidden; }
};
CabinetSyncSwitches readCabinetSyncSwitches(const EnvironmentLookup& env, float displayAspect,
                                            const ResolutionPreset& preset);

// An aim point of the automated play in 640 x 480 picture units: an enemy on screen where there is one.
AimPoint pickSmokeTarget(const uint8_t* rdram, uint32_t step, float displayAspect);

class CabinetSync {
public:
    using JvsHandOver = std::function<void(const orun::iop::JvsPlayerInput (&players)[2], int32_t coinPulses)>;

    // renderer may be null (no renderer layer); handOver receives the players' inputs (setJvsInputs).
    CabinetSync(PS2Memory& memory, GamePatches& patches, NativeAimTable& nativeAim, RendererLayer* renderer,
                JvsHandOver handOver);

    void setRendererLayer(RendererLayer* renderer) { m_renderer = renderer; }
    // Fixes the switches for the run and forgets the state of the last one.
    void configure(const CabinetSyncSwitches& switches);
    void sync(uint8_t* rdram, uint64_t tick);
    // Whether the step hands the JVS node both players' inputs every vblank (the automated play), so that nothing
    // else may hand over inputs between two vblanks.
    bool drivesJvsInputs() const { return m_switches.automated(); }

    // Whether the practice start pulse is on: written here, read by the frame input on the main thread.
    bool practiceStartPulse() const { return m_practiceStartPulse.load(std::memory_order_relaxed) != 0; }

private:
    struct HeldTrigger {
        GunAimRecord record;
        uint64_t holdUntil = 0;
        bool held = false;
    };
    void pushVSync();
    void reapplyVolumes(uint8_t* rdram);
    void captureNativeAim(const uint8_t* rdram);
    // The held-trigger logic of a reload: returns whether the trigger is down, replacing record while held.
    bool holdTrigger(HeldTrigger& hold, GunAimRecord& record, bool triggerEdge, bool reloadEdge, uint64_t tick,
                     uint32_t mode);

    PS2Memory& m_memory;
    GamePatches& m_patches;
    NativeAimTable& m_nativeAim;
    RendererLayer* m_renderer;
    JvsHandOver m_handOver;
    CabinetSyncSwitches m_switches;

    std::atomic<uint8_t> m_practiceStartPulse{0};
    uint32_t m_lastMode = 0xFFFF;
    std::optional<uint64_t> m_titleTick;  // the first tick in the title mode
    std::optional<uint64_t> m_playTick;   // the first tick in play
    uint16_t m_lastSwitches = 0;
    AimPoint m_player2Aim{0.72, 0.62};
    std::array<HeldTrigger, 2> m_held{};
    AimPoint m_lastPicked{320, 240};
};
