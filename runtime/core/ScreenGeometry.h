#pragma once
// The screens and the game window as the light-gun tracker sees them: the virtual desktop, the primary
// screen, the system cursor and the window's client area, in screen coordinates. The window layer implements
// it for its game window.

#include <cstdint>
#include <optional>

struct ScreenPoint {
    int32_t x = 0, y = 0;
};

struct ScreenRect {
    int32_t left = 0, top = 0, width = 0, height = 0;
};

class ScreenGeometry {
public:
    virtual ~ScreenGeometry() = default;
    virtual ScreenRect virtualScreen() const = 0;  // the union of every screen
    virtual ScreenRect primaryScreen() const = 0;  // at (0, 0)
    virtual std::optional<ScreenPoint> cursorPosition() const = 0;
    virtual std::optional<ScreenPoint> screenToClient(ScreenPoint point) const = 0;  // into the game window
    virtual ScreenRect clientRect() const = 0;  // the game window's client area; empty when minimised
};
