/*
 * Turns raw mouse reports into one pointer position and one set of button bits per player. A
 * report first passes the device routing in handleRawInput, which picks the player or drops it;
 * moveTarget then sets or shifts that player's position, and the button bits are added last.
 * Absolute coordinates go through screen coordinates to client coordinates, while relative motion
 * is added to a known client position. The free functions at the end open the report source and
 * the tracker as a pair, feed one from the other, and scale a pointer for the reader.
 */
#include "runtime/core/RawMouseTracker.h"

#include <algorithm>
#include <utility>

namespace {

constexpr int64_t kAbsoluteRange = 65535;

// Report button bits map one to one onto the tracked bits.
static_assert(platform::kRawButtonLeftDown == kTrackedLeft && platform::kRawButtonRightDown == kTrackedRight &&
              platform::kRawButtonMiddleDown == kTrackedMiddle && platform::kRawButton4Down == kTrackedButton4 &&
              platform::kRawButton5Down == kTrackedButton5);
constexpr uint32_t kTrackedButtonMask = 0x1F;

// Maps 0..65535 onto the pixels origin..origin+size-1. Adding 32767 before the division rounds to
// the nearest pixel: for size 1920, value 32768 gives (32768 * 1919 + 32767) / 65535 = 960, and
// 65535 gives 1919. The 64-bit product cannot overflow for any size, and a size of 0 or less
// yields the origin.
int32_t scaleAxis(int32_t origin, int32_t size, int32_t value) {
    const int64_t v = std::clamp<int64_t>(value, 0, kAbsoluteRange);
    const int64_t span = std::max<int64_t>(int64_t{size} - 1, 0);
    return static_cast<int32_t>(origin + (v * span + 32767) / kAbsoluteRange);
}

// Adds in 64 bits so that a huge delta cannot wrap, then keeps the result on the axis: with size
// 640, 630 + 50 gives 639 and 5 - 20 gives 0.
int32_t clampedMove(int32_t position, int32_t delta, int32_t size) {
    const int64_t last = std::max<int64_t>(int64_t{size} - 1, 0);
    return static_cast<int32_t>(std::clamp<int64_t>(int64_t{position} + delta, 0, last));
}

}  // namespace

std::optional<ScreenPoint> RawMouseTracker::mapAbsoluteToClient(const RawMouseReport& report) const {
    ScreenRect area =
        (report.flags & platform::kRawMouseVirtualDesktop) ? m_screen.virtualScreen() : m_screen.primaryScreen();
    // Without the virtual-desktop flag only the primary screen's size counts, and its origin is
    // taken as 0,0. The virtual screen keeps its own origin.
    if (!(report.flags & platform::kRawMouseVirtualDesktop)) area.left = area.top = 0;
    const ScreenPoint screen{scaleAxis(area.left, area.width, report.x), scaleAxis(area.top, area.height, report.y)};
    return m_screen.screenToClient(screen);
}

void RawMouseTracker::moveTarget(TrackedPointer& target, const RawMouseReport& report) {
    if (report.flags & platform::kRawMouseAbsolute) {
        const auto mapped = mapAbsoluteToClient(report);
        if (mapped) {
            target.x = mapped->x;
            target.y = mapped->y;
        }
        // A failed conversion keeps the old x and y but marks them unknown, so readers use their
        // fallback.
        target.valid = mapped.has_value();
        return;
    }
    if (m_twoPlayer) return;  // relative mice never move a player in two-player mode
    if (!target.valid) {
        // The first report only takes the system cursor's position; its motion is not added.
        const auto cursor = m_screen.cursorPosition();
        const auto client = cursor ? m_screen.screenToClient(*cursor) : std::nullopt;
        if (client) {
            target.x = client->x;
            target.y = client->y;
        }
        target.valid = client.has_value();
        return;
    }
    const ScreenRect client = m_screen.clientRect();
    // With an empty client area clampedMove would pull the pointer to 0,0; returning keeps the
    // position for when the area has a size again.
    if (client.width <= 0 || client.height <= 0) return;
    target.x = clampedMove(target.x, report.x, client.width);
    target.y = clampedMove(target.y, report.y, client.height);
}

void RawMouseTracker::handleRawInput(const RawMouseReport& report) {
    const bool absolute = report.flags & platform::kRawMouseAbsolute;
    const RawDeviceHandle device = report.device;
    int player = 0;
    bool newlyBound = false;

    if (m_twoPlayer) {
        // Remembered separately from the report at hand, so a gun whose trigger pull arrives in a
        // relative report can still claim a player.
        if (device != 0 && absolute) m_absoluteDevices.insert(device);
        if (device != 0 && m_playerDevice[0] == device) {
            player = 0;
        } else if (device != 0 && m_playerDevice[1] == device) {
            player = 1;
        } else {
            // Player 1's slot is filled before Player 2's. With both taken the result is -1 and a
            // further device is ignored.
            const int freePlayer = m_playerDevice[0] == 0 ? 0 : (m_playerDevice[1] == 0 ? 1 : -1);
            const bool pull = report.buttonsDown & platform::kRawButtonLeftDown;
            if (pull && freePlayer >= 0 && device != 0 && m_absoluteDevices.contains(device)) {
                player = freePlayer;
                m_playerDevice[player] = device;
                newlyBound = true;
            } else {
                // A gun that has not claimed a player yet leaves its latest position here, ready
                // for the claiming pull. Its button bits are dropped.
                if (freePlayer >= 0 && absolute && device != 0)
                    if (const auto mapped = mapAbsoluteToClient(report)) m_pendingPositions[device] = *mapped;
                return;
            }
        }
    } else {
        // The latest device to send an absolute report takes over single mode. Until there is one,
        // reports from every mouse are accepted; afterwards other devices are dropped unless they
        // send absolute reports too.
        if (absolute) m_singleDevice = device;
        if (m_singleDevice != 0 && device != m_singleDevice) return;
        player = 0;
    }

    TrackedPointer& target = m_players[player];
    moveTarget(target, report);

    if (newlyBound) {
        // The trigger pull that claims a player only claims it: no shot is recorded.
        const auto pending = m_pendingPositions.find(device);
        if (pending != m_pendingPositions.end()) {
            // The stored position only fills in when the claiming report gave none itself, as with
            // a relative report.
            if (!target.valid) {
                target.x = pending->second.x;
                target.y = pending->second.y;
                target.valid = true;
            }
            m_pendingPositions.erase(pending);
        }
        return;
    }
    // Bits accumulate until takeButtons, so a click that begins and ends between two reads is
    // still seen.
    target.buttons |= report.buttonsDown & kTrackedButtonMask;
}

void RawMouseTracker::removeDevice(RawDeviceHandle device) {
    // Handle 0 means no device here, so a removal notice with 0 must not reset Player 1.
    if (device == m_singleDevice && device != 0) {
        m_singleDevice = 0;
        m_players[0] = {};
    }
    m_absoluteDevices.erase(device);
    m_pendingPositions.erase(device);
    for (int player = 0; player < 2; ++player) {
        if (device != 0 && m_playerDevice[player] == device) {
            m_playerDevice[player] = 0;
            m_players[player] = {};
        }
    }
}

void RawMouseTracker::focusLost() {
    m_players = {};
    m_singleDevice = 0;
    m_pendingPositions.clear();
}

void RawMouseTracker::setTwoPlayer(bool twoPlayer) {
    m_twoPlayer = twoPlayer;
    m_players = {};
    m_playerDevice = {};
    m_absoluteDevices.clear();
    m_pendingPositions.clear();
    m_singleDevice = 0;
}

uint32_t RawMouseTracker::takeButtons(int player) {
    return std::exchange(m_players[player & 1].buttons, 0);
}

bool createRawMouseTracker(RawMouseHolder& holder, const ScreenGeometry* window, std::string& error,
                           const std::filesystem::path& folder) {
    if (!window) {
        error = "there is no game window";
        return false;
    }
    if (holder.tracker) {
        error = "raw mouse input is registered already";
        return false;
    }
    // The source is held locally until it has opened, so a failure leaves the holder empty. The
    // tracker keeps a reference to the window's geometry, which therefore has to outlive it.
    auto source = platform::openEvdevMouseSource(folder, error);
    if (!source) return false;
    holder.source = std::move(source);
    holder.tracker = std::make_unique<RawMouseTracker>(*window);
    return true;
}

void destroyRawMouseTracker(RawMouseHolder& holder) {
    holder.tracker.reset();
    holder.source.reset();
}

void pollRawMouse(RawMouseHolder& holder) {
    if (holder.source && holder.tracker) holder.source->poll(*holder.tracker);
}

PointerPosition playerPosition(const RawMouseHolder& holder, PointerPosition fallback, double width, double height,
                               int player) {
    if (!holder.tracker) return fallback;
    const TrackedPointer& pointer = holder.tracker->pointer(player);
    const ScreenRect client = holder.tracker->screen().clientRect();
    if (!pointer.valid || client.width <= 0 || client.height <= 0) return fallback;
    // With a client width of 1280 and a width of 640, x = 320 becomes 160. Absolute positions are
    // not clamped to the client area, so the result can lie outside 0..width and 0..height.
    return {pointer.x * width / client.width, pointer.y * height / client.height};
}
