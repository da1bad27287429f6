/*
 * Finds the monitor nearest to a window, takes that monitor's device name, and reads the refresh
 * rate of the display mode now set for that device.
 */
#include "common/RefreshRate.h"

#include <windows.h>

std::optional<float> QueryWindowRefreshRate(const void* nativeWindow) {
    if (!nativeWindow) return std::nullopt;
    MONITORINFOEXW monitor{};
    // This size tells GetMonitorInfoW that the larger structure was passed, the one with szDevice.
    monitor.cbSize = sizeof monitor;
    if (!GetMonitorInfoW(
            MonitorFromWindow(static_cast<HWND>(const_cast<void*>(nativeWindow)), MONITOR_DEFAULTTONEAREST), &monitor))
        return std::nullopt;
    DEVMODEW mode{};
    mode.dmSize = sizeof mode;
    // 0 and 1 stand for the hardware's default rate, which the display does not name.
    if (!EnumDisplaySettingsW(monitor.szDevice, ENUM_CURRENT_SETTINGS, &mode) || mode.dmDisplayFrequency <= 1)
        return std::nullopt;
    return static_cast<float>(mode.dmDisplayFrequency);
}
