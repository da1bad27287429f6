#pragma once
// The frame loop's cabinet input: once per frame, on the main thread, the mouse, the raw light-gun mice, the
// keyboard and the pads become both players' JVS inputs (aim, trigger, start, coins) handed to the IOP side, and
// the renderer is told where to draw each player's crosshair. A shot is a trigger held for 6 vblanks with the aim
// latched at the press; a reload is a shot off the picture.

#include <array>
#include <cstdint>
#include <functional>

#include "ext/mqgs/layer/Mqgs.h"
#include "runtime/core/HostWindowLayer.h"
#include "runtime/core/LightGunAim.h"
#include "runtime/core/RawMouseTracker.h"
#include "runtime/core/RendererLayer.h"
#include "runtime/iop/IopSystem.h"

struct PadSlot {
    int pad = -1;  // -1 none
    double x = 0.5, y = 0.5;
};

// The run's switches the frame input depends on.
struct FrameInputSwitches {
    bool playMode = false;
    bool rawMouseRequested = false;
    bool freePlay = false;
    bool practiceChapter = false;
    bool rendererOpen = false;
};

class FrameInput {
public:
    using HandOver = std::function<void(const orun::iop::JvsPlayerInput (&players)[2], int32_t coins)>;
    using NativeAim = std::function<GunAimRecord(const GunAimRecord&, int player)>;
    static constexpr int kShotHold = 6;     // vblanks a trigger pull is held
    static constexpr int kReloadGap = 2;    // vblanks after a hold before a pending reload goes out
    static constexpr int kStartHold = 16;   // vblanks the start switch is held

    // renderer may be null (no renderer layer); nativeAim null leaves the gun records as mapped.
    FrameInput(HostWindowLayer& window, RendererLayer* renderer, FrameInputSwitches switches, HandOver handOver,
               NativeAim nativeAim = nullptr);

    // Device bookkeeping: Raw Input on or off by the player mode (registerRaw makes the tracker, once), the raw
    // button bits of this frame, the focus loss, and the pad slots.
    void bookkeeping(RawMouseHolder& raw, const MqgsPauseSettings& settings,
                     const std::function<bool(RawMouseHolder&)>& registerRaw);
    // Sampling: the players' inputs of this frame, handed over; crosshairs and prompts set. now: seconds of a
    // steady clock.
    void sample(const RawMouseHolder& raw, const MqgsPauseSettings& settings, const std::array<int32_t, 6>& keys,
                const HostRect& picture, uint64_t tick, bool practiceStartPulse, double now);
    // Renderer off, at the end of the frame: the small pointer mark at player 1's point, or the system cursor.
    void drawPointerMark();
    // Both players off the picture with nothing held, no coins (entering the pause).
    void sendIdle();
    // The system cursor was shown by someone else (the pause); the next frame hides it again when it should.
    void cursorShown() { m_cursorHidden = false; }

    // A binding value pressed this frame: a key code, or -1..-3 for mouse buttons 0..2 (the raw gun's bits
    // when raw input drives player 1).
    bool bindingPressed(int32_t binding, const RawMouseHolder& raw) const;
    bool rawMode() const { return m_rawMode; }
    uint32_t rawButtons(int player) const { return m_rawButtons[player & 1]; }
    const std::array<PadSlot, 2>& padSlots() const { return m_slots; }
    std::array<int, 2> padIndices() const { return {m_slots[0].pad, m_slots[1].pad}; }
    bool padDrivesPlayer1() const { return m_padDrivesPlayer1; }
    bool rawRegistrationFailed() const { return m_rawFailed; }
    // The outcome of a registration made before the first frame; none is tried again.
    void noteRawRegistration(bool ready) {
        m_rawTried = true;
        m_rawFailed = !ready;
    }

private:
    struct PlayerTiming {
        GunAimRecord held;
        uint64_t holdUntil = 0;
        bool reloadPending = false;
        uint64_t startUntil = 0;
    };
    AimPoint padDirection(int pad, bool playerTwo, const MqgsPauseSettings& settings) const;
    orun::iop::JvsPlayerInput timedInput(PlayerTiming& timing, const GunAimRecord& current, bool shoot, bool reload,
                                         bool start, uint64_t tick);

    HostWindowLayer& m_window;
    RendererLayer* m_renderer;
    FrameInputSwitches m_switches;
    HandOver m_handOver;
    NativeAim m_nativeAim;

    bool m_rawMode = false;
    bool m_rawTried = false;
    bool m_rawFailed = false;
    bool m_focused = true;
    std::array<uint32_t, 2> m_rawButtons{};
    std::array<PadSlot, 2> m_slots{};
    bool m_padDrivesPlayer1 = false;
    std::array<PlayerTiming, 2> m_timing{};
    HostPoint m_previousPointer{};
    bool m_havePreviousPointer = false;
    double m_previousTime = -1;
    bool m_cursorHidden = false;
    // Player 1's point and whether its record was valid, for the pointer mark.
    HostPoint m_p1Point{};
    bool m_p1Valid = false;
};
