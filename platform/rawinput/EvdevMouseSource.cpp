// The evdev report source: every event device that looks like a mouse (a left button and X and Y axes,
// relative or absolute), read without blocking, with the folder watched for devices that arrive.

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <libevdev/libevdev.h>

#include "platform/rawinput/RawInput.h"

namespace platform {
namespace {

// Absolute axes are reported on a scale of 0 to this value, whatever range the device uses.
constexpr int32_t kAbsoluteRange = 65535;

// An open file descriptor, closed once.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() { reset(); }
    // The source is left with -1, so its destructor closes nothing and the descriptor has one
    // owner.
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = other.release();
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

struct EvdevFree {
    void operator()(libevdev* device) const { libevdev_free(device); }
};
using EvdevPointer = std::unique_ptr<libevdev, EvdevFree>;

struct AxisRange {
    int32_t minimum = 0;
    int32_t maximum = 0;

    // Maps the device's range onto 0 to kAbsoluteRange: with a range of 0 to 1023, the value 512
    // gives 512 * 65535 / 1023 = 32799. The product needs 64 bits. Values outside the range are
    // clamped, and an empty or reversed range gives 0 instead of dividing by zero.
    int32_t scale(int32_t value) const {
        if (maximum <= minimum) return 0;
        const int64_t scaled = (int64_t{value} - minimum) * kAbsoluteRange / (int64_t{maximum} - minimum);
        return static_cast<int32_t>(std::clamp<int64_t>(scaled, 0, kAbsoluteRange));
    }
};

struct ButtonBit {
    unsigned code;
    uint32_t bit;
};
constexpr std::array<ButtonBit, 5> kButtons = {{
    {BTN_LEFT, kRawButtonLeftDown},
    {BTN_RIGHT, kRawButtonRightDown},
    {BTN_MIDDLE, kRawButtonMiddleDown},
    {BTN_SIDE, kRawButton4Down},
    {BTN_EXTRA, kRawButton5Down},
}};

// FNV-1a over the device's identity and its node, so a device keeps its handle while it stays plugged in
// and two devices of the same make on different nodes differ.
uint64_t identityHash(const std::string& path, const libevdev* device) {
    uint64_t hash = 0xCBF2'9CE4'8422'2325ull;
    const auto mix = [&](std::string_view text) {
        for (const unsigned char c : text) {
            hash ^= c;
            hash *= 0x0000'0100'0000'01B3ull;
        }
        // Marks the end of each field, so that "ab" then "c" hashes differently from "a" then
        // "bc".
        hash ^= 0xFF;
        hash *= 0x0000'0100'0000'01B3ull;
    };
    // A name or id the device does not have comes as null and is mixed in as empty text.
    const auto text = [](const char* value) { return value ? std::string_view(value) : std::string_view(); };
    mix(path);
    mix(text(libevdev_get_name(device)));
    mix(text(libevdev_get_phys(device)));
    mix(text(libevdev_get_uniq(device)));
    const std::array<int, 3> ids = {libevdev_get_id_bustype(device), libevdev_get_id_vendor(device),
                                    libevdev_get_id_product(device)};
    for (const int id : ids) mix(std::string_view(reinterpret_cast<const char*>(&id), sizeof id));
    return hash;
}

// One open mouse and what it has gathered since its last report. Relative movement and presses add
// up in dx, dy and buttonsDown until the frame ends, while x and y keep the last position.
// libevdev does not close the descriptor it reads from, so fd is owned here beside evdev.
struct MouseDevice {
    std::string path;
    FileDescriptor fd;
    EvdevPointer evdev;
    RawDeviceHandle handle = 0;
    bool absolute = false;
    AxisRange rangeX, rangeY;
    int32_t x = 0, y = 0;  // absolute: the raw axis values
    int32_t dx = 0, dy = 0;
    uint32_t buttonsDown = 0;
    bool changed = false;  // something to report at the next frame end
};

bool looksLikeMouse(const libevdev* device, bool& absolute) {
    if (!libevdev_has_event_code(device, EV_KEY, BTN_LEFT)) return false;
    // A device with both kinds of axes counts as absolute, and apply then ignores its relative
    // movement.
    absolute = libevdev_has_event_code(device, EV_ABS, ABS_X) && libevdev_has_event_code(device, EV_ABS, ABS_Y);
    const bool relative =
        libevdev_has_event_code(device, EV_REL, REL_X) && libevdev_has_event_code(device, EV_REL, REL_Y);
    return absolute || relative;
}

bool isEventNode(std::string_view name) {
    return name.starts_with("event");
}

class EvdevMouseSource final : public RawInputSource {
public:
    explicit EvdevMouseSource(std::filesystem::path folder) : m_folder(std::move(folder)) {
        // The watch is set up before openPresent lists the folder, so a device that arrives in
        // between is not missed; openDevice refuses the path if the listing found it too.
        // IN_ATTRIB catches a node whose permissions are granted after it was created. Without a
        // watch the source still works, but finds no new devices.
        m_watch = FileDescriptor(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (m_watch && inotify_add_watch(m_watch.get(), m_folder.c_str(), IN_CREATE | IN_ATTRIB | IN_MOVED_TO) < 0)
            m_watch.reset();
    }

    // Opens every mouse present; the last failure's reason goes to error.
    void openPresent(std::string& error) {
        std::error_code ec;
        std::vector<std::filesystem::path> nodes;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder, ec))
            if (isEventNode(entry.path().filename().string())) nodes.push_back(entry.path());
        if (ec) error = m_folder.string() + ": " + ec.message();
        // A directory listing has no fixed order; sorting makes the order of devices repeatable.
        // It goes by text, so event10 comes before event2.
        std::sort(nodes.begin(), nodes.end());
        for (const auto& node : nodes) openDevice(node.string(), error);
        if (m_devices.empty() && error.empty()) error = "no mouse among the event devices of " + m_folder.string();
    }

    bool empty() const { return m_devices.empty(); }

    void poll(RawInputSink& sink) override {
        // Arrivals are told first, so the sink knows a new device before its first report. Devices
        // opened by openPresent are not announced this way.
        for (const RawDeviceHandle arrived : watchFolder()) sink.onDeviceArrival(arrived);
        for (size_t i = 0; i < m_devices.size();) {
            // The index moves on only when the device stays, because erase shifts the next one
            // into its place. The handle is copied before the erase, as it is still needed for the
            // removal call.
            if (drain(m_devices[i], sink)) {
                ++i;
                continue;
            }
            const RawDeviceHandle gone = m_devices[i].handle;
            m_devices.erase(m_devices.begin() + static_cast<std::ptrdiff_t>(i));
            sink.onDeviceRemoval(gone);
        }
    }

private:
    // The device's handle when it is a mouse now open, else 0.
    RawDeviceHandle openDevice(const std::string& path, std::string& error) {
        // One new node can raise several folder events, such as a creation and then a permission
        // change; the path check keeps it from being opened twice.
        for (const MouseDevice& open : m_devices)
            if (open.path == path) return 0;
        FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!fd) {
            error = path + ": " + std::strerror(errno);
            return 0;
        }
        libevdev* raw = nullptr;
        if (const int rc = libevdev_new_from_fd(fd.get(), &raw); rc < 0) {
            error = path + ": " + std::strerror(-rc);
            return 0;
        }
        EvdevPointer evdev(raw);
        bool absolute = false;
        if (!looksLikeMouse(evdev.get(), absolute)) return 0;

        MouseDevice device;
        device.path = path;
        device.absolute = absolute;
        if (absolute) {
            // looksLikeMouse found both axes on an absolute device, so neither pointer is null.
            const input_absinfo* ax = libevdev_get_abs_info(evdev.get(), ABS_X);
            const input_absinfo* ay = libevdev_get_abs_info(evdev.get(), ABS_Y);
            device.rangeX = {ax->minimum, ax->maximum};
            device.rangeY = {ay->minimum, ay->maximum};
            // Starts from the current position, since a first frame may carry only the axis that
            // moved.
            device.x = ax->value;
            device.y = ay->value;
        }
        device.handle = identityHash(path, evdev.get());
        // 0 means no device and handles must be unique, so a taken or zero hash counts up to the
        // next free value.
        while (device.handle == 0 || std::any_of(m_devices.begin(), m_devices.end(),
                                                 [&](const MouseDevice& d) { return d.handle == device.handle; }))
            ++device.handle;
        // Moving keeps the descriptor's number, so evdev goes on reading from the same one.
        device.fd = std::move(fd);
        device.evdev = std::move(evdev);
        m_devices.push_back(std::move(device));
        return m_devices.back().handle;
    }

    // Nodes that appeared or became readable since the last call, opened when they are mice.
    std::vector<RawDeviceHandle> watchFolder() {
        std::vector<RawDeviceHandle> arrived;
        if (!m_watch) return arrived;
        // Records are read in place through inotify_event pointers, so the buffer needs that
        // type's alignment.
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(m_watch.get(), buffer, sizeof buffer);
            // The watch does not block, so a read with nothing left fails and ends the loop.
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Records vary in length: a 16-byte header with a name field of 16 bytes moves on
                // by 32.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                // An event about the folder itself carries no name.
                if (event->len == 0 || !isEventNode(event->name)) continue;
                // A failure is dropped here: a node that is not readable yet is tried again when
                // its attributes change.
                std::string ignored;
                if (const RawDeviceHandle handle = openDevice((m_folder / event->name).string(), ignored))
                    arrived.push_back(handle);
            }
        }
        return arrived;
    }

    // Reads everything pending; false when the device has gone away.
    bool drain(MouseDevice& device, RawInputSink& sink) {
        unsigned flag = LIBEVDEV_READ_FLAG_NORMAL;
        for (;;) {
            input_event event{};
            const int rc = libevdev_next_event(device.evdev.get(), flag, &event);
            if (rc == -EAGAIN) {
                // While replaying, EAGAIN means the replay is complete and normal reading goes on.
                // In normal reading it means nothing is pending.
                if (flag == LIBEVDEV_READ_FLAG_SYNC) {
                    flag = LIBEVDEV_READ_FLAG_NORMAL;
                    continue;
                }
                return true;
            }
            if (rc == LIBEVDEV_READ_STATUS_SYNC) {
                // Events were dropped: the device's state is being replayed; take positions, not presses.
                flag = LIBEVDEV_READ_FLAG_SYNC;
                // The replay's own frame ends are skipped as well, so a position taken here is
                // sent with the next normal report.
                if (event.type == EV_ABS) apply(device, event, false);
                continue;
            }
            // After another error the device is kept and read again at the next poll.
            if (rc < 0) return rc != -ENODEV;  // a device that went away answers ENODEV; others pass
            if (flag == LIBEVDEV_READ_FLAG_SYNC) {
                if (event.type == EV_ABS) apply(device, event, false);
                continue;
            }
            // SYN_REPORT closes a frame; what apply gathered up to here goes out as one report.
            if (event.type == EV_SYN && event.code == SYN_REPORT) {
                report(device, sink);
                continue;
            }
            apply(device, event, true);
        }
    }

    static void apply(MouseDevice& device, const input_event& event, bool presses) {
        if (event.type == EV_ABS && device.absolute) {
            if (event.code == ABS_X) device.x = event.value;
            if (event.code == ABS_Y) device.y = event.value;
            device.changed |= event.code == ABS_X || event.code == ABS_Y;
        } else if (event.type == EV_REL && !device.absolute) {
            if (event.code == REL_X) device.dx += event.value;
            if (event.code == REL_Y) device.dy += event.value;
            device.changed |= event.code == REL_X || event.code == REL_Y;
        } else if (event.type == EV_KEY && presses) {
            for (const ButtonBit& button : kButtons) {
                if (event.code != button.code) continue;
                // A release does not take the bit back, so a press and release within one frame
                // still reports the press. A release alone gives a report with no button bits.
                if (event.value == 1) device.buttonsDown |= button.bit;
                device.changed |= event.value != 2;  // releases are reported too, autorepeat is not
            }
        }
    }

    static void report(MouseDevice& device, RawInputSink& sink) {
        // A frame that held nothing tracked here, such as wheel movement alone, sends no report.
        if (!device.changed) return;
        RawMouseReport out;
        out.device = device.handle;
        out.buttonsDown = device.buttonsDown;
        if (device.absolute) {
            // An absolute pointer device spans the whole desktop here, as the display server maps it.
            out.flags = kRawMouseAbsolute | kRawMouseVirtualDesktop;
            out.x = device.rangeX.scale(device.x);
            out.y = device.rangeY.scale(device.y);
        } else {
            out.x = device.dx;
            out.y = device.dy;
        }
        // Movement and presses belong to one report and start again from zero. x and y are kept,
        // because evdev sends an axis only when its value changes.
        device.dx = device.dy = 0;
        device.buttonsDown = 0;
        device.changed = false;
        sink.onMouseReport(out);
    }

    std::filesystem::path m_folder;
    FileDescriptor m_watch;
    std::vector<MouseDevice> m_devices;
};

}  // namespace

// One open mouse is enough: failures on other nodes are then cleared from error. With none the
// result is null and error holds a reason, since openPresent fills it in even when no node failed.
std::unique_ptr<RawInputSource> openEvdevMouseSource(const std::filesystem::path& folder, std::string& error) {
    auto source = std::make_unique<EvdevMouseSource>(folder);
    error.clear();
    source->openPresent(error);
    if (source->empty()) return nullptr;
    error.clear();
    return source;
}

}  // namespace platform
