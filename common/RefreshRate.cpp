/*
 * Finds the refresh rate of the display that shows a window. The query asks the X server for the
 * window's centre in root coordinates, collects the area and rate of each active CRTC through
 * RandR, and lets FindCrtcForPoint choose among them. The two functions in refresh_detail do the
 * arithmetic and need no X connection. A failed request for the window or the screen resources
 * ends the query with no value.
 */
#include "common/RefreshRate.h"

#include "common/Console.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

namespace refresh_detail {

std::optional<double> RefreshRateOfMode(const ModeTiming& mode) {
    constexpr uint32_t kInterlace = XCB_RANDR_MODE_FLAG_INTERLACE;
    constexpr uint32_t kDoubleScan = XCB_RANDR_MODE_FLAG_DOUBLE_SCAN;
    // Kept as a double because halving an odd line count leaves a fraction. A dot clock of
    // 74250000 with 2200 by 1125 totals and the interlace flag gives 74250000 / (2200 * 562.5) =
    // 60, the field rate.
    double lines = mode.vTotal;
    if (mode.flags & kDoubleScan) lines *= 2;
    if (mode.flags & kInterlace) lines /= 2;
    if (mode.dotClock == 0 || mode.hTotal == 0 || lines == 0) return std::nullopt;
    return static_cast<double>(mode.dotClock) / (static_cast<double>(mode.hTotal) * lines);
}

std::optional<size_t> FindCrtcForPoint(std::span<const ScreenArea> crtcs, int32_t x, int32_t y, bool nearest) {
    std::optional<size_t> best;
    int64_t bestDistance = std::numeric_limits<int64_t>::max();
    for (size_t i = 0; i < crtcs.size(); ++i) {
        const ScreenArea& a = crtcs[i];
        const int64_t left = a.x, top = a.y, right = left + a.width, bottom = top + a.height;
        // Right and bottom edges are exclusive. For a display 1920 wide at x 0, column 1919 has
        // distance 0 and column 1920 has distance 1.
        const int64_t dx = x < left ? left - x : (x >= right ? x - right + 1 : 0);
        const int64_t dy = y < top ? top - y : (y >= bottom ? y - bottom + 1 : 0);
        const int64_t distance = dx * dx + dy * dy;
        // Where displays overlap, as when mirrored, the first in the list wins.
        if (distance == 0) return i;
        // The strict comparison keeps the earlier display on a tie. Without nearest, best stays
        // empty and a point outside every area gives no index.
        if (nearest && distance < bestDistance) {
            bestDistance = distance;
            best = i;
        }
    }
    return best;
}

}  // namespace refresh_detail

namespace {

using namespace refresh_detail;

// XCB allocates replies with malloc and leaves them to the caller, so they need free rather than
// delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

struct XcbConnectionCloser {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

// Takes ownership of the error. It is null when no X error came with the failure, and code 0 is
// then logged.
void logFailure(const char* function, xcb_generic_error_t* error) {
    ConsoleWriteFormatted(kLevelError, kColorError, "{}() failed: X error {}", function,
                          error ? int(error->error_code) : 0);
    std::free(error);
}

struct Crtc {
    ScreenArea area;
    std::optional<double> rate;
};

}  // namespace

std::optional<float> QueryWindowRefreshRate(const void* nativeWindow) {
    if (!nativeWindow) return std::nullopt;

    // Window ids are global to the X server, so a connection of our own can ask about it.
    std::unique_ptr<xcb_connection_t, XcbConnectionCloser> connection(xcb_connect(nullptr, nullptr));
    // xcb_connect returns a connection object even on failure, and that object must be
    // disconnected too, which the owner above does.
    if (xcb_connection_has_error(connection.get())) return std::nullopt;  // no display to ask
    xcb_connection_t* c = connection.get();
    const auto id = static_cast<xcb_window_t>(reinterpret_cast<uintptr_t>(nativeWindow));

    xcb_generic_error_t* error = nullptr;
    const XcbReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, id), &error));
    if (!geometry) {
        logFailure("xcb_get_geometry", error);
        return std::nullopt;
    }
    // The geometry's own position is relative to the parent, which may be a window manager's
    // frame. Translating the window's corner 0, 0 to the root gives coordinates comparable with
    // the CRTC areas.
    const XcbReply<xcb_translate_coordinates_reply_t> origin(
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, id, geometry->root, 0, 0), &error));
    if (!origin) {
        logFailure("xcb_translate_coordinates", error);
        return std::nullopt;
    }
    const int32_t centreX = origin->dst_x + geometry->width / 2;
    const int32_t centreY = origin->dst_y + geometry->height / 2;

    const XcbReply<xcb_randr_get_screen_resources_current_reply_t> resources(
        xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, geometry->root),
                                                     &error));
    if (!resources) {
        logFailure("xcb_randr_get_screen_resources_current", error);
        return std::nullopt;
    }
    // These arrays lie inside the reply, so resources must stay alive while they are read.
    const xcb_randr_crtc_t* crtcIds = xcb_randr_get_screen_resources_current_crtcs(resources.get());
    const int crtcCount = xcb_randr_get_screen_resources_current_crtcs_length(resources.get());
    const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(resources.get());
    const int modeCount = xcb_randr_get_screen_resources_current_modes_length(resources.get());

    std::vector<Crtc> crtcs;
    for (int i = 0; i < crtcCount; ++i) {
        const XcbReply<xcb_randr_get_crtc_info_reply_t> info(xcb_randr_get_crtc_info_reply(
            c, xcb_randr_get_crtc_info(c, crtcIds[i], resources->config_timestamp), &error));
        if (!info) {
            logFailure("xcb_randr_get_crtc_info", error);
            // One unreadable CRTC is left out, and the others can still answer.
            continue;
        }
        if (info->mode == XCB_NONE) continue;  // switched off
        Crtc crtc{{info->x, info->y, info->width, info->height}, std::nullopt};
        // A CRTC names its mode only by id, and the timings are in the shared mode list. Without a
        // match, or with zero timings, the rate stays empty but the area still counts.
        for (int m = 0; m < modeCount; ++m)
            if (modes[m].id == info->mode)
                crtc.rate =
                    RefreshRateOfMode({modes[m].dot_clock, modes[m].htotal, modes[m].vtotal, modes[m].mode_flags});
        crtcs.push_back(crtc);
    }

    // Built in the same order as crtcs, so an index found here is valid there.
    std::vector<ScreenArea> areas;
    for (const Crtc& crtc : crtcs) areas.push_back(crtc.area);
    // The display under the window's centre; else the nearest one, whose rate must be above the
    // 0 and 1 that stand for "the hardware default".
    if (auto hit = FindCrtcForPoint(areas, centreX, centreY, false); hit && crtcs[*hit].rate)
        return static_cast<float>(*crtcs[*hit].rate);
    // If the centre lies on a display without a rate, this search finds that display again at
    // distance 0, so the result is empty rather than a neighbour's rate.
    if (auto near = FindCrtcForPoint(areas, centreX, centreY, true);
        near && crtcs[*near].rate && *crtcs[*near].rate > 1.0)
        return static_cast<float>(*crtcs[*near].rate);
    return std::nullopt;
}
