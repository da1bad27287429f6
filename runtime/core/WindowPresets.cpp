#include "runtime/core/WindowPresets.h"

#include <algorithm>
#include <string>

namespace {
constexpr int kSmallestMonitorWidth = 320;  // at or below: too small to fit anything to
constexpr int kSmallestMonitorHeight = 240;
constexpr double kHorizontalMargin = 32.0;  // pixels left around the window on its monitor
constexpr double kVerticalMargin = 96.0;    // room for the title bar and a task bar
}  // namespace

void fitWindowToPreset(HostWindowLayer& window, const ResolutionPreset& preset, bool center) {
    const HostMonitor monitor = window.currentMonitor();
    if (monitor.width <= kSmallestMonitorWidth || monitor.height <= kSmallestMonitorHeight) return;
    const double scale = std::min(
        {1.0, (monitor.width - kHorizontalMargin) / preset.width, (monitor.height - kVerticalMargin) / preset.height});
    const int width = static_cast<int>(preset.width * scale);
    const int height = static_cast<int>(preset.height * scale);
    window.setWindowSize(width, height);
    if (center)
        window.setWindowPosition(monitor.x + (monitor.width - width) / 2, monitor.y + (monitor.height - height) / 2);
}

void setWindowTitleForPreset(HostWindowLayer& window, const ResolutionPreset& preset) {
    window.setWindowTitle("Corvane Export - " + std::string(preset.label));
}
