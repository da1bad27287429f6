#pragma once
// Light-gun mouse tracking. PC light guns present themselves as mice, most of them reporting absolute
// positions. The tracker takes the reports of every mouse of the system and keeps one pointer position and
// one set of button bits per player: one device drives Player 1 (single mode), or two guns drive Players 1
// and 2 (two-player mode), each bound to its player by its first trigger pull.
//
// Everything runs on the game window's thread (the frame loop drains the report source there), so the
// tracker takes no lock. It sees the screens and the window only through ScreenGeometry, which the window
// layer implements.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/rawinput/RawInput.h"
#include "runtime/core/ScreenGeometry.h"

using platform::RawDeviceHandle;
using platform::RawMouseReport;

// Bits of TrackedPointer::buttons.
inline constexpr uint32_t kTrackedLeft = 1u << 0;
inline constexpr uint32_t kTrackedRight = 1u << 1;
inline constexpr uint32_t kTrackedMiddle = 1u << 2;
inline constexpr uint32_t kTrackedButton4 = 1u << 3;
inline constexpr uint32_t kTrackedButton5 = 1u << 4;

struct TrackedPointer {
    int32_t x = 0, y = 0;  // client coordinates of the game window
    bool valid = false;    // a position is known
    uint32_t buttons = 0;  // kTracked* bits pressed since the reader last took them
};

class RawMouseTracker final : public platform::RawInputSink {
public:
    explicit RawMouseTracker(const ScreenGeometry& screen) : m_screen(screen) {}

    void handleRawInput(const RawMouseReport& report);
    void removeDevice(RawDeviceHandle device);
    // The window lost the focus: positions, buttons, the single-mode device and the pending positions go;
    // the player bindings and the absolute-device set stay.
    void focusLost();

    // Switching between single and two-player mode forgets every position, binding and device.
    void setTwoPlayer(bool twoPlayer);
    bool twoPlayer() const { return m_twoPlayer; }

    const TrackedPointer& pointer(int player) const { return m_players[player & 1]; }
    // Two-player mode: whether a gun is bound to the player.
    bool playerBound(int player) const { return m_playerDevice[player & 1] != 0; }
    const ScreenGeometry& screen() const { return m_screen; }
    // The player's button bits, cleared.
    uint32_t takeButtons(int player);

    // platform::RawInputSink: what the report source delivers.
    void onMouseReport(const RawMouseReport& report) override { handleRawInput(report); }
    void onDeviceArrival(RawDeviceHandle) override {}
    void onDeviceRemoval(RawDeviceHandle device) override { removeDevice(device); }

private:
    // An absolute report's position in client coordinates; none when the conversion fails.
    std::optional<ScreenPoint> mapAbsoluteToClient(const RawMouseReport& report) const;
    void moveTarget(TrackedPointer& target, const RawMouseReport& report);

    const ScreenGeometry& m_screen;
    RawDeviceHandle m_singleDevice = 0;
    std::array<TrackedPointer, 2> m_players{};
    bool m_twoPlayer = false;
    std::array<RawDeviceHandle, 2> m_playerDevice{};
    std::unordered_set<RawDeviceHandle> m_absoluteDevices;
    std::unordered_map<RawDeviceHandle, ScreenPoint> m_pendingPositions;
};

struct PointerPosition {
    double x = 0, y = 0;
};

// The tracker with the report source that feeds it; empty while raw mouse input is off.
struct RawMouseHolder {
    std::unique_ptr<platform::RawInputSource> source;
    std::unique_ptr<RawMouseTracker> tracker;
};

// Only with a window and an empty holder: opens the mice of the folder and makes a tracker in single mode over
// the window's geometry. False, with the holder left empty and the reason in error, when no mouse can be opened.
bool createRawMouseTracker(RawMouseHolder& holder, const ScreenGeometry* window, std::string& error,
                           const std::filesystem::path& folder = platform::kEvdevFolder);
void destroyRawMouseTracker(RawMouseHolder& holder);
// Hands every report and device notice that arrived to the tracker (the frame loop, once per frame).
void pollRawMouse(RawMouseHolder& holder);

// The player's pointer scaled from the client area to width x height; the fallback while there is no
// tracker, the pointer is not valid or the client area is empty.
PointerPosition playerPosition(const RawMouseHolder& holder, PointerPosition fallback, double width, double height,
                               int player);
