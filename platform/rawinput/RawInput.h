#pragma once
// Raw mouse input: per-device reports from every mouse of the system, as light guns that present
// themselves as mice deliver them. A report names its device by an opaque 64-bit handle (0 is no
// device), carries either an absolute position scaled to 0..65535 on both axes or a relative motion,
// and lists the buttons pressed since the device's previous report. Sources also tell of devices that
// arrive and devices that go away.
//
// On this platform the reports come from the evdev event devices (libevdev). A source is created, polled
// and destroyed on one thread, the one that drains it (the frame loop's).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace platform {

using RawDeviceHandle = uint64_t;

// Report flags.
inline constexpr uint32_t kRawMouseAbsolute = 1u << 0;        // x, y are a position in 0..65535; else a motion
inline constexpr uint32_t kRawMouseVirtualDesktop = 1u << 1;  // an absolute position spans every screen

// Down transitions, one bit per button.
inline constexpr uint32_t kRawButtonLeftDown = 1u << 0;
inline constexpr uint32_t kRawButtonRightDown = 1u << 1;
inline constexpr uint32_t kRawButtonMiddleDown = 1u << 2;
inline constexpr uint32_t kRawButton4Down = 1u << 3;
inline constexpr uint32_t kRawButton5Down = 1u << 4;

struct RawMouseReport {
    RawDeviceHandle device = 0;
    uint32_t flags = 0;  // kRawMouse* bits
    int32_t x = 0;
    int32_t y = 0;
    uint32_t buttonsDown = 0;  // kRawButton* bits
};

// Receives what a source delivers, in order.
class RawInputSink {
public:
    virtual ~RawInputSink() = default;
    virtual void onMouseReport(const RawMouseReport& report) = 0;
    virtual void onDeviceArrival(RawDeviceHandle device) = 0;
    virtual void onDeviceRemoval(RawDeviceHandle device) = 0;
};

class RawInputSource {
public:
    virtual ~RawInputSource() = default;
    // Hands everything that arrived since the last call to the sink, without waiting.
    virtual void poll(RawInputSink& sink) = 0;
};

// Opens every event device in the folder that has a left button and relative or absolute X and Y axes,
// and watches the folder for mice that arrive later. Null, with the reason in error, when no device can
// be opened (none present, or none readable by this user).
std::unique_ptr<RawInputSource> openEvdevMouseSource(const std::filesystem::path& folder, std::string& error);

inline constexpr const char* kEvdevFolder = "/dev/input";

}  // namespace platform
