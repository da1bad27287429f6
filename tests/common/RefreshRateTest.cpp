/*
 * Checks how a window's refresh rate is found, from the arithmetic on a display mode to a query
 * about a live window. The timing and rectangle tests work on plain numbers and need no display.
 * The last test opens its own X connection and window, and expects less when no server answers.
 */
#include "common/RefreshRate.h"

#include "tests/common/LogCapture.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <memory>

using namespace refresh_detail;

TEST(RefreshRate, NoWindowGivesNoValue) {
    EXPECT_FALSE(QueryWindowRefreshRate(nullptr));
}

TEST(RefreshRate, ModeTimingGivesFramesPerSecond) {
    struct Case {
        const char* why;
        ModeTiming mode;
        double rate;
    };
    // The rate is the pixel clock divided by the total pixels of a frame: 148,500,000 / (2200 ×
    // 1125) = 60. Flag 0x10 halves the lines, 74,250,000 / (2200 × 562.5) = 60, and 0x20 doubles
    // them from 525 to 1050.
    const Case cases[] = {
        {"1080p60", {148'500'000, 2200, 1125, 0}, 60.0},
        {"1080i60: two fields per frame", {74'250'000, 2200, 1125, 0x10}, 60.0},
        {"double scan draws every line twice", {25'175'000, 800, 525, 0x20}, 25'175'000.0 / 800 / 1050},
        {"59.94 Hz", {148'351'648, 2200, 1125, 0}, 59.94},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto rate = RefreshRateOfMode(c.mode);
        ASSERT_TRUE(rate);
        EXPECT_NEAR(*rate, c.rate, 0.001);
    }
    EXPECT_FALSE(RefreshRateOfMode({0, 0, 0, 0}));  // Xvfb's modes carry no timing
    EXPECT_FALSE(RefreshRateOfMode({148'500'000, 0, 1125, 0}));
}

TEST(RefreshRate, FindsTheDisplayUnderAPointOrTheNearest) {
    // Left, top, width and height; the right and bottom edges lie outside, so x = 1920 belongs to
    // the second area.
    const ScreenArea areas[] = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    EXPECT_EQ(FindCrtcForPoint(areas, 100, 100, false), 0u);
    EXPECT_EQ(FindCrtcForPoint(areas, 1920, 1023, false), 1u);
    EXPECT_FALSE(FindCrtcForPoint(areas, 2000, 1050, false));  // below the second display only
    EXPECT_EQ(FindCrtcForPoint(areas, 2000, 1050, true), 1u);
    EXPECT_EQ(FindCrtcForPoint(areas, -50, 500, true), 0u);
    // Even the nearest-area search has nothing to offer when the list is empty.
    EXPECT_FALSE(FindCrtcForPoint({}, 0, 0, true));
}

// Under Xvfb the display reports no timing, so the answer is no value; on a real display it is a rate.
TEST(RefreshRate, AsksTheXServerAboutARealWindow) {
    struct Disconnect {
        void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
    };
    // xcb_connect returns an object even when it fails, so the error is asked for separately and
    // the object is still released.
    std::unique_ptr<xcb_connection_t, Disconnect> connection(xcb_connect(nullptr, nullptr));
    if (xcb_connection_has_error(connection.get())) {
        EXPECT_FALSE(QueryWindowRefreshRate(reinterpret_cast<void*>(uintptr_t{0x1234})));  // no display can tell
        return;
    }
    xcb_connection_t* c = connection.get();
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t id = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, 20, 30, 64, 48, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    xcb_map_window(c, id);
    // xcb queues requests in the client, and the query is not handed this connection. Without the
    // flush the server might not know the window yet.
    xcb_flush(c);

    if (const auto rate = QueryWindowRefreshRate(reinterpret_cast<void*>(uintptr_t{id}))) {
        EXPECT_GT(*rate, 1.0f);
    }

    testing_support::LogCapture log;
    EXPECT_FALSE(QueryWindowRefreshRate(reinterpret_cast<void*>(uintptr_t{id + 1000})));  // no such window
    ASSERT_FALSE(log.Lines().empty());
    // rfind with position 0 matches a prefix only, which leaves the error number open.
    EXPECT_EQ(log.Lines()[0].rfind("xcb_get_geometry() failed: X error ", 0), 0u);
}
