/*
 * Turns the mouse, raw mice, keyboard and pads into two players' gun aim, trigger, start and
 * coins. Within a frame, bookkeeping has to run before sample: it takes the raw button bits into
 * m_rawButtons and fills the pad slots, which sample and bindingPressed then only read. sample
 * picks a source per player, maps its point to a gun record, lets the native aim hook change it,
 * and passes it through timedInput to the hand-over. Points stay in screen pixels until that
 * mapping, while a pad's aim is kept in its slot as a fraction of the picture.
 */
#include "runtime/core/FrameInput.h"

#include <cmath>

#include "runtime/core/HostOptions.h"
#include "runtime/core/PauseSettings.h"
#include "runtime/core/PauseTables.h"

namespace {

using orun::iop::JvsPlayerInput;

// Pad buttons in the window library's numbering.
constexpr int kDpadUp = 1, kDpadRight = 2, kDpadDown = 3, kDpadLeft = 4, kFaceRight = 6, kFaceDown = 7,
              kLeftTrigger = 10, kRightTrigger = 12, kView = 13, kStart = 15;
constexpr int kAxisLeftX = 0, kAxisLeftY = 1;
// One direction gives 0.66, well over kStickTakeOver, so a single d-pad press is enough to hand
// player 1 to the pad.
constexpr double kDpadDeflection = 0.66;
constexpr double kStickTakeOver = 0.2;  // stick deflection that hands player 1 to the pad
constexpr int kMaxPads = 4;
constexpr int kKeyTwo = 50, kKeypadTwo = 322;
constexpr uint16_t kSwitchTrigger = 0x0001, kSwitchValid = 0x0200, kSwitchStart = 0x8000;

// Sent for a player without an active source: no switches, so the valid bit is clear too, and both
// coordinates off the picture.
constexpr JvsPlayerInput kIdle{0, kGunOffPicture, kGunOffPicture};

// Decides whether a mouse-driven player 1 gets a renderer crosshair. With a sight below 3 and both
// size and thickness at 100 there is none, and the system cursor stays visible.
bool customLook(const MqgsPauseSettings& s) {
    return s.p1Sight >= 3 || s.p1SightSize != 100 || s.p1SightThickness != 100;
}

// The right and bottom edges are outside: with x 0 and width 640, 639.5 is in and 640 is out.
bool inside(HostPoint p, const HostRect& r) {
    return p.x >= r.x && p.y >= r.y && p.x < r.x + r.width && p.y < r.y + r.height;
}

}  // namespace

FrameInput::FrameInput(HostWindowLayer& window, RendererLayer* renderer, FrameInputSwitches switches,
                       HandOver handOver, NativeAim nativeAim)
    : m_window(window),
      m_renderer(renderer),
      m_switches(switches),
      m_handOver(std::move(handOver)),
      m_nativeAim(std::move(nativeAim)) {}

void FrameInput::bookkeeping(RawMouseHolder& raw, const MqgsPauseSettings& settings,
                             const std::function<bool(RawMouseHolder&)>& registerRaw) {
    m_rawMode = m_switches.playMode && settings.playerMode == 2;
    if (m_rawMode && !raw.tracker && !m_rawTried && registerRaw) {
        // Set before the outcome is known, so a failed registration is not repeated each frame;
        // m_rawFailed then makes sample show prompt -1.
        m_rawTried = true;
        m_rawFailed = !registerRaw(raw);
    }
    if (raw.tracker && raw.tracker->twoPlayer() != m_rawMode) raw.tracker->setTwoPlayer(m_rawMode);

    // Cleared first, so a press lasts one frame and nothing stale remains when there is no
    // tracker.
    m_rawButtons = {};
    if (raw.tracker) {
        pollRawMouse(raw);
        const bool focused = m_window.isWindowFocused();
        // Reported only on the frame where focus goes away, and before this frame's button bits
        // are taken.
        if (m_focused && !focused) raw.tracker->focusLost();
        m_focused = focused;
        const uint32_t p1 = raw.tracker->takeButtons(0);
        if (m_switches.rawMouseRequested || m_rawMode) m_rawButtons[0] = p1;
        if (m_rawMode) m_rawButtons[1] = raw.tracker->takeButtons(1);
    }

    if (!m_switches.rendererOpen || !m_switches.playMode) return;
    // Emptying slots comes before filling them, so a replacement pad can move in within the same
    // frame. Slots do not shift: with pads 0 and 1 in use, losing pad 0 empties the first slot,
    // pad 1 stays in the second, and the next new pad takes the first, aiming from the centre.
    for (PadSlot& slot : m_slots)
        if (slot.pad >= 0 && !m_window.isGamepadAvailable(slot.pad)) slot = PadSlot{};
    for (int pad = 0; pad < kMaxPads; ++pad) {
        if (!m_window.isGamepadAvailable(pad) || m_slots[0].pad == pad || m_slots[1].pad == pad) continue;
        PadSlot* free = m_slots[0].pad < 0 ? &m_slots[0] : m_slots[1].pad < 0 ? &m_slots[1] : nullptr;
        if (!free) break;
        *free = PadSlot{pad, 0.5, 0.5};
    }
}

bool FrameInput::bindingPressed(int32_t binding, const RawMouseHolder& raw) const {
    if (binding >= 0) return m_window.isKeyPressed(binding);
    const int button = -binding - 1;
    // While raw input drives player 1 the window's own mouse buttons are ignored. If raw mice were
    // merely requested, the window's buttons still count until the tracker has a valid pointer for
    // player 1.
    const bool rawDrives =
        m_rawMode || (m_switches.rawMouseRequested && raw.tracker && raw.tracker->pointer(0).valid);
    if (rawDrives) return (m_rawButtons[0] & (1u << button)) != 0;
    return m_window.isMouseButtonPressed(button);
}

AimPoint FrameInput::padDirection(int pad, bool playerTwo, const MqgsPauseSettings& settings) const {
    // A d-pad direction that is one of player 2's action buttons does not aim.
    const auto dpad = [&](int button) {
        if (playerTwo)
            for (int row = 0; row < 5; ++row)
                if ((p2ActionMask(settings, row) & (1u << button)) != 0) return false;
        return m_window.isGamepadButtonDown(pad, button);
    };
    AimPoint d;
    if (dpad(kDpadRight)) d.x += kDpadDeflection;
    if (dpad(kDpadLeft)) d.x -= kDpadDeflection;
    if (dpad(kDpadDown)) d.y += kDpadDeflection;
    if (dpad(kDpadUp)) d.y -= kDpadDeflection;
    // The stick is read only when the d-pad adds up to nothing, which includes left and right held
    // together. Right plus up gives (0.66, -0.66), as y grows downwards.
    if (d.x == 0 && d.y == 0) {
        d.x = m_window.gamepadAxis(pad, kAxisLeftX);
        d.y = m_window.gamepadAxis(pad, kAxisLeftY);
    }
    return d;
}

// Works on absolute ticks. A shot at tick 100 holds the trigger for ticks 100 to 105 with the aim
// of tick 100. A reload pressed at 102 stays pending until 108, so the trigger is up at 106 and
// 107 and the game can see two separate pulls. A shot pressed during a hold or while a reload is
// pending is dropped, not queued.
JvsPlayerInput FrameInput::timedInput(PlayerTiming& t, const GunAimRecord& current, bool shoot, bool reload,
                                      bool start, uint64_t tick) {
    t.reloadPending = t.reloadPending || reload;
    if (t.reloadPending) {
        // holdUntil 0 means nothing was held yet, so the first reload need not wait for the gap,
        // even at tick 0.
        if (t.holdUntil == 0 || tick >= t.holdUntil + kReloadGap) {
            t.held = GunAimRecord{};  // off the picture
            t.reloadPending = false;
            t.holdUntil = tick + kShotHold;
        }
    } else if (shoot && tick >= t.holdUntil) {
        t.held = current;
        t.holdUntil = tick + kShotHold;
    }
    // Independent of the trigger hold; pressing start again extends it from the new tick.
    if (start) t.startUntil = tick + kStartHold;
    const bool holding = tick < t.holdUntil;
    const GunAimRecord& out = holding ? t.held : current;
    JvsPlayerInput input;
    input.switches = static_cast<uint16_t>((tick < t.startUntil ? kSwitchStart : 0) |
                                           (out.valid ? kSwitchValid : 0) | (holding ? kSwitchTrigger : 0));
    input.gunX = out.valid ? out.gunX : kGunOffPicture;
    input.gunY = out.valid ? out.gunY : kGunOffPicture;
    return input;
}

void FrameInput::sample(const RawMouseHolder& raw, const MqgsPauseSettings& settings,
                        const std::array<int32_t, 6>& keys, const HostRect& picture, uint64_t tick,
                        bool practiceStartPulse, double now) {
    const bool focused = m_window.isWindowFocused();
    const double sw = m_window.screenWidth(), sh = m_window.screenHeight();
    HostPoint pointer = m_window.mousePosition();
    // Replaces the window's pointer before the movement test below, so that moving the raw mouse
    // also takes player 1 back from the pad.
    if (m_switches.rawMouseRequested && !m_rawMode) {
        const PointerPosition p = playerPosition(raw, {pointer.x, pointer.y}, sw, sh, 0);
        pointer = {static_cast<float>(p.x), static_cast<float>(p.y)};
    }
    // A change of exactly one pixel does not count: 100 to 101 is still, 100 to 102 is a move. The
    // first frame has nothing to compare with and reports no move.
    const bool mouseMoved = m_havePreviousPointer && (std::fabs(pointer.x - m_previousPointer.x) > 1.0f ||
                                                      std::fabs(pointer.y - m_previousPointer.y) > 1.0f);
    m_previousPointer = pointer;
    m_havePreviousPointer = true;
    // The first call has no earlier time, so it gives the stick smoothing an elapsed time of 0.
    const double elapsed = m_previousTime < 0 ? 0.0 : now - m_previousTime;
    m_previousTime = now;

    // Player 1's keys.
    bool shoot[2] = {bindingPressed(keys[0], raw), false};
    // Shoot, reload and start need no focus test here, because a player only becomes active below
    // when the window has focus.
    bool reload[2] = {bindingPressed(keys[1], raw), false};
    bool start[2] = {bindingPressed(keys[3], raw), false};
    int32_t coins = 0;
    // Coins go to the hand-over without passing through a player's active flag, so focus has to be
    // tested here.
    if (focused && !m_switches.freePlay && bindingPressed(keys[2], raw)) ++coins;

    if (m_switches.rendererOpen && m_renderer) {
        int32_t prompt = 0;
        if (m_rawMode) {
            if (m_rawFailed)
                prompt = -1;
            else if (raw.tracker && raw.tracker->twoPlayer())
                prompt = !raw.tracker->playerBound(0) ? 1 : !raw.tracker->playerBound(1) ? 2 : 0;
        }
        // Set every frame, including 0, so a prompt disappears once both players are bound or raw
        // mode ends. 1 or 2 names the player still without a bound mouse.
        m_renderer->setInputPrompt(prompt);
    }

    HostPoint point[2] = {pointer, {}};
    bool active[2] = {false, false};
    bool padAims[2] = {false, false};
    AimPoint offset[2] = {{}, {}};
    if (m_rawMode) {
        for (int p = 0; p < 2; ++p) {
            const PointerPosition pos = playerPosition(raw, {0, 0}, sw, sh, p);
            point[p] = {static_cast<float>(pos.x), static_cast<float>(pos.y)};
            active[p] = focused && raw.tracker && raw.tracker->pointer(p).valid;
        }
        shoot[1] = (m_rawButtons[1] & kTrackedLeft) != 0;
        reload[1] = (m_rawButtons[1] & kTrackedRight) != 0;
        // When player 1's start is already bound to this key, player 2 moves to the keypad key;
        // otherwise one press would start both players.
        const int startKey = keys[3] == kKeyTwo ? kKeypadTwo : kKeyTwo;
        start[1] = (m_rawButtons[1] & kTrackedMiddle) != 0 || m_window.isKeyPressed(startKey);
    } else {
        const int slot0 = m_slots[0].pad;
        const AimPoint direction = slot0 >= 0 ? padDirection(slot0, false, settings) : AimPoint{};
        const auto pressed = [&](int pad, int button) { return m_window.isGamepadButtonPressed(pad, button); };
        // Mouse movement or player 1's own shoot or reload binding wins over the pad in the same
        // frame. With no activity on either side the last owner keeps the aim.
        if (settings.playerMode == 1 || slot0 < 0 || !focused || mouseMoved || shoot[0] || reload[0]) {
            m_padDrivesPlayer1 = false;
        } else if (std::hypot(direction.x, direction.y) > kStickTakeOver || pressed(slot0, kRightTrigger) ||
                   pressed(slot0, kFaceDown) || pressed(slot0, kLeftTrigger) || pressed(slot0, kFaceRight) ||
                   pressed(slot0, kStart)) {
            m_padDrivesPlayer1 = true;
        }
        // These are slot indices, not pad numbers, with -1 for none. In player mode 1 player 2
        // gets the first slot, or the second if the first is empty; in mode 3 only player 1 has a
        // pad; otherwise the slots go to the players in order.
        const int pad[2] = {settings.playerMode != 1 && slot0 >= 0 ? 0 : -1,
                            settings.playerMode == 3                    ? -1
                            : settings.playerMode == 1 && slot0 >= 0 ? 0
                            : m_slots[1].pad >= 0                      ? 1
                                                                       : -1};
        for (int p = 0; p < 2; ++p) {
            if (pad[p] < 0 || !focused) continue;
            PadSlot& slot = m_slots[static_cast<size_t>(pad[p])];
            const bool coin = p == 0 ? pressed(slot.pad, kView) : p2ActionPressed(m_window, slot.pad, settings, 2);
            if (coin && !m_switches.freePlay) ++coins;
            start[p] = start[p] || (p == 0 ? pressed(slot.pad, kStart) : p2ActionPressed(m_window, slot.pad, settings, 3));
            padAims[p] = p == 1 || m_padDrivesPlayer1;
            // Coin and start are read before this exit, so they work from player 1's pad even
            // while the mouse aims; shoot and reload do not.
            if (!padAims[p]) continue;
            const AimPoint aim = smoothStickAim({slot.x, slot.y}, padDirection(slot.pad, p == 1, settings), elapsed);
            slot.x = aim.x;
            slot.y = aim.y;
            // With the picture at x 100 and 800 wide, a slot x of 0.5 lands on screen pixel 500.
            point[p] = {static_cast<float>(picture.x + slot.x * picture.width),
                        static_cast<float>(picture.y + slot.y * picture.height)};
            // Overwriting loses no press: a shoot or reload binding this frame would have cleared
            // m_padDrivesPlayer1 above.
            if (p == 0) {
                shoot[0] = pressed(slot.pad, kRightTrigger) || pressed(slot.pad, kFaceDown);
                reload[0] = pressed(slot.pad, kLeftTrigger) || pressed(slot.pad, kFaceRight);
            } else {
                shoot[1] = p2ActionPressed(m_window, slot.pad, settings, 0);
                reload[1] = p2ActionPressed(m_window, slot.pad, settings, 1);
            }
        }
        if (!padAims[0]) {
            // The aim offset belongs to the mouse alone; pad and raw mode aim keep a zero offset.
            offset[0] = {static_cast<double>(settings.mouseAimOffsetX), static_cast<double>(settings.mouseAimOffsetY)};
            active[0] = focused;
        } else {
            active[0] = true;
        }
        active[1] = padAims[1];
    }

    // Crosshairs and the system cursor.
    const bool mouseDrivesP1 = !m_rawMode && !padAims[0];
    const bool crosshair[2] = {
        (m_rawMode && active[0]) || padAims[0] ||
            (mouseDrivesP1 && focused && inside(pointer, picture) && customLook(settings)),
        (m_rawMode && active[1]) || padAims[1]};
    if (m_switches.rendererOpen) {
        const bool hide = crosshair[0] || padAims[0] || m_rawMode;
        // The window is called only on a change. Code that shows the cursor elsewhere must call
        // cursorShown, or this cached state would keep it visible.
        if (hide != m_cursorHidden) {
            if (hide)
                m_window.hideCursor();
            else
                m_window.showCursor();
            m_cursorHidden = hide;
        }
        if (m_renderer) {
            for (int p = 0; p < 2; ++p) {
                const HostPoint q = point[p];
                // The size test guards the divisions, and a point outside the window clears the
                // crosshair with sight -1. Otherwise the position is sent as a fraction of the
                // window.
                if (crosshair[p] && sw > 0 && sh > 0 && q.x >= 0 && q.y >= 0 && q.x < sw && q.y < sh) {
                    m_renderer->setCrosshair(p, p == 0 ? settings.p1Sight : settings.p2Sight, float(q.x / sw),
                                             float(q.y / sh), p == 0 ? settings.p1SightSize : settings.p2SightSize,
                                             p == 0 ? settings.p1SightThickness : settings.p2SightThickness);
                } else {
                    m_renderer->setCrosshair(p, -1, 0, 0, 100, 100);
                }
            }
        }
    }

    // Gun records, shot timing and the hand-over.
    const CrtWarp warp = crtWarp(crtPresetIndex());
    const PictureRect rect{picture.x, picture.y, picture.width, picture.height};
    orun::iop::JvsPlayerInput players[2] = {kIdle, kIdle};
    m_p1Valid = false;
    for (int p = 0; p < 2; ++p) {
        // An inactive player's timing is not run: a pending reload waits for the source to return,
        // while a hold still runs out as ticks pass.
        if (!active[p]) continue;
        GunAimRecord record = mapGunPosition({point[p].x, point[p].y}, {1, 1}, rect, {warp.x, warp.y}, offset[p]);
        // Runs before the timing, so the aim latched for a shot is the adjusted one.
        if (m_nativeAim) record = m_nativeAim(record, p);
        if (p == 0) {
            m_p1Valid = record.valid != 0;
            m_p1Point = point[0];
        }
        players[p] = timedInput(m_timing[static_cast<size_t>(p)], record, shoot[p], reload[p], start[p], tick);
    }
    // Added after the timing, so it lasts for this call only and reaches the game even when player
    // 1 is inactive.
    if (m_switches.practiceChapter && practiceStartPulse) players[0].switches |= kSwitchStart;
    if (m_handOver) m_handOver(players, coins);
}

void FrameInput::drawPointerMark() {
    // Uses the point and validity left by the last sample; an inactive player 1 leaves the system
    // cursor showing.
    if (m_window.isWindowFocused() && m_p1Valid) {
        m_window.hideCursor();
        m_window.drawCircleLines(m_p1Point, 6);
        m_window.drawCircle(m_p1Point, 1);
    } else {
        m_window.showCursor();
    }
}

void FrameInput::sendIdle() {
    // The shot timing is left alone, so a reload pending at the pause can still go out afterwards.
    const orun::iop::JvsPlayerInput players[2] = {kIdle, kIdle};
    if (m_handOver) m_handOver(players, 0);
}
