// The evdev report source against a virtual absolute mouse made through uinput: the axis range scaled to
// 0..65535, a left-button press as a down transition, and the device's removal. Skips where no uinput device
// can be made (no /dev/uinput, or no permission to open it).

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>

#include "platform/rawinput/RawInput.h"
#include "tests/support/TempDir.h"

namespace {

using namespace platform;

struct RecordingSink final : RawInputSink {
    void onMouseReport(const RawMouseReport& report) override { reports.push_back(report); }
    void onDeviceArrival(RawDeviceHandle device) override { arrivals.push_back(device); }
    void onDeviceRemoval(RawDeviceHandle device) override { removals.push_back(device); }
    std::vector<RawMouseReport> reports;
    std::vector<RawDeviceHandle> arrivals;
    std::vector<RawDeviceHandle> removals;
};

// A virtual light gun: absolute X 0..1000, Y 0..500, left and right buttons.
class VirtualGun {
public:
    VirtualGun() {
        libevdev* device = libevdev_new();
        libevdev_set_name(device, "corvane test gun");
        const input_absinfo x{0, 0, 1000, 0, 0, 0};
        const input_absinfo y{0, 0, 500, 0, 0, 0};
        libevdev_enable_event_code(device, EV_ABS, ABS_X, &x);
        libevdev_enable_event_code(device, EV_ABS, ABS_Y, &y);
        libevdev_enable_event_code(device, EV_KEY, BTN_LEFT, nullptr);
        libevdev_enable_event_code(device, EV_KEY, BTN_RIGHT, nullptr);
        m_error = libevdev_uinput_create_from_device(device, LIBEVDEV_UINPUT_OPEN_MANAGED, &m_uinput);
        libevdev_free(device);
    }
    ~VirtualGun() { destroy(); }

    // Why no device could be made, or empty.
    std::string failure() const {
        return m_error < 0
                   ? std::string("no uinput device can be made here (/dev/uinput: ") + std::strerror(-m_error) + ")"
                   : std::string();
    }
    std::filesystem::path node() const { return libevdev_uinput_get_devnode(m_uinput); }
    void send(unsigned type, unsigned code, int value) { libevdev_uinput_write_event(m_uinput, type, code, value); }
    void frame() { send(EV_SYN, SYN_REPORT, 0); }
    void destroy() {
        if (m_uinput) libevdev_uinput_destroy(m_uinput);
        m_uinput = nullptr;
    }

private:
    libevdev_uinput* m_uinput = nullptr;
    int m_error = 0;
};

template <typename Done>
void pollUntil(RawInputSource& source, RecordingSink& sink, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        source.poll(sink);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST(EvdevMouseSource, VirtualAbsoluteMouseReportsScaledPositionsPressesAndRemoval) {
    VirtualGun gun;
    if (!gun.failure().empty()) GTEST_SKIP() << gun.failure();
    // The node appears once the kernel (and the device manager, where there is one) has made it readable.
    const auto nodeDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string error;
    std::unique_ptr<RawInputSource> source;
    while (!source && std::chrono::steady_clock::now() < nodeDeadline) {
        source = openEvdevMouseSource(gun.node().parent_path(), error);
        if (!source) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!source) GTEST_SKIP() << "the virtual mouse cannot be opened: " << error;

    RecordingSink sink;
    source->poll(sink);
    sink.reports.clear();
    gun.send(EV_ABS, ABS_X, 1000);
    gun.send(EV_ABS, ABS_Y, 250);
    gun.send(EV_KEY, BTN_LEFT, 1);
    gun.frame();
    const auto fromGun = [&] {
        for (const RawMouseReport& r : sink.reports)
            if (r.x == 65535 && (r.buttonsDown & kRawButtonLeftDown)) return &r;
        return static_cast<const RawMouseReport*>(nullptr);
    };
    pollUntil(*source, sink, [&] { return fromGun() != nullptr; });
    const RawMouseReport* report = fromGun();
    ASSERT_NE(report, nullptr) << "no report of the virtual mouse arrived";
    EXPECT_TRUE(report->flags & kRawMouseAbsolute);
    EXPECT_EQ(report->y, 32767);
    EXPECT_NE(report->device, 0u);
    const RawDeviceHandle handle = report->device;

    // Releasing is no down transition.
    sink.reports.clear();
    gun.send(EV_KEY, BTN_LEFT, 0);
    gun.send(EV_ABS, ABS_X, 0);
    gun.frame();
    pollUntil(*source, sink, [&] {
        for (const RawMouseReport& r : sink.reports)
            if (r.device == handle) return true;
        return false;
    });
    for (const RawMouseReport& r : sink.reports) {
        if (r.device == handle) {
            EXPECT_EQ(r.buttonsDown, 0u);
        }
    }

    gun.destroy();
    pollUntil(*source, sink, [&] { return !sink.removals.empty(); });
    ASSERT_FALSE(sink.removals.empty());
    EXPECT_EQ(sink.removals.front(), handle);
}

TEST(EvdevMouseSource, RegistrationFailsWithAReasonWhenNoMouseCanBeOpened) {
    testing_support::TempDir folder;
    std::string error;
    EXPECT_EQ(openEvdevMouseSource(folder.path(), error), nullptr);
    EXPECT_NE(error.find("no mouse"), std::string::npos) << error;

    // A node that is no event device is named with the reason it cannot be used.
    folder.write("event0", "not a device");
    EXPECT_EQ(openEvdevMouseSource(folder.path(), error), nullptr);
    EXPECT_NE(error.find("event0"), std::string::npos) << error;
}

}  // namespace
