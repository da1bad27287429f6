#pragma once
// The output window-message protocol of cabinet software: a server window publishes numbered outputs to
// client windows that register with it. All message numbers are registered window messages of the six
// names below; the server window is of class "MAMEOutput" with the title "MAMEOutput".
//
//   start       broadcast by the server after creating its window: wParam = server window, lParam = 0
//   register    client -> server: wParam = client window, lParam = client id
//   update      server -> each client: wParam = output id, lParam = value
//   name query  client -> server: wParam = client window, lParam = output id (0: the driver name); answered
//               with a copy-data record to the client: dwData 1, data = u32 id, the name, a zero byte
//   unregister  client -> server: wParam = client window, lParam = client id
//   stop        broadcast by the server on shutdown: wParam = server window, lParam = 0
//
// The message bus is an interface; this platform has no window-message bus between programs, so only the
// in-process bus exists here.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using WindowHandle = uint64_t;  // 0 is no window

enum class OutputMessage { Start, Stop, UpdateState, Register, Unregister, GetIdString };
inline constexpr std::array<std::string_view, 6> kOutputMessageNames = {
    "MAMEOutputStart",    "MAMEOutputStop",       "MAMEOutputUpdateState",
    "MAMEOutputRegister", "MAMEOutputUnregister", "MAMEOutputGetIDString"};
inline constexpr std::string_view kOutputWindowClass = "MAMEOutput";
inline constexpr std::string_view kOutputWindowTitle = "MAMEOutput";
inline constexpr uint64_t kOutputCopyDataKind = 1;
inline constexpr std::chrono::milliseconds kOutputNameQueryTimeout{30};

// The window-message calls the protocol makes.
class WindowMessageBus {
public:
    using Handler = std::function<int64_t(uint32_t message, uint64_t wParam, int64_t lParam)>;

    virtual ~WindowMessageBus() = default;
    // The number of a registered message (the same for the same name); 0 when it cannot be registered.
    virtual uint32_t registerMessage(std::string_view name) = 0;
    virtual bool isWindow(WindowHandle window) const = 0;
    virtual bool windowExists(std::string_view windowClass, std::string_view title) const = 0;
    // A window without style, size or parent whose messages go to handler; 0 on failure.
    virtual WindowHandle createWindow(std::string_view windowClass, std::string_view title, Handler handler) = 0;
    virtual void destroyWindow(WindowHandle window) = 0;
    // Queued for the window; false when it cannot be (no such window).
    virtual bool postMessage(WindowHandle to, uint32_t message, uint64_t wParam, int64_t lParam) = 0;
    virtual void broadcastMessage(uint32_t message, uint64_t wParam, int64_t lParam) = 0;
    // Sent and waited for, giving up after the time-out on a hung or closing window.
    virtual bool sendCopyData(WindowHandle to, WindowHandle from, uint64_t kind, std::span<const uint8_t> data,
                              std::chrono::milliseconds timeout) = 0;
    // Hands up to limit messages queued for the window to its handler; the number handled.
    virtual size_t dispatchPending(WindowHandle window, size_t limit) = 0;
};

// The server side: the registered messages, the server window and eight client registrations. Used by one
// thread (the output server's worker).
class OutputWindowServer {
public:
    static constexpr size_t kClientPlaces = 8;
    static constexpr size_t kMessagesPerPass = 32;

    // outputNames[i] is output id firstId + i.
    OutputWindowServer(WindowMessageBus& bus, std::string driverName, std::vector<std::string> outputNames,
                       uint32_t firstId);
    ~OutputWindowServer();  // stop()
    OutputWindowServer(const OutputWindowServer&) = delete;
    OutputWindowServer& operator=(const OutputWindowServer&) = delete;

    // Registers the messages and, unless another server's window exists, creates the window and broadcasts
    // start. False when no window was made.
    bool start();
    // Broadcasts stop and destroys the window; nothing without one.
    void stop();
    bool hasWindow() const { return m_window != 0; }
    WindowHandle window() const { return m_window; }

    // Posts an update to every registered client, dropping those whose post fails.
    void publish(size_t output, int32_t value);
    // Up to kMessagesPerPass messages queued for the server window.
    void dispatchPending();

    // The server window's procedure.
    int64_t handleWindowMessage(uint32_t message, uint64_t wParam, int64_t lParam);

private:
    struct Registration {
        WindowHandle window = 0;
        int64_t id = 0;
    };
    uint32_t number(OutputMessage message) const { return m_messages[static_cast<size_t>(message)]; }
    int64_t handleRegister(WindowHandle client, int64_t id);
    int64_t handleUnregister(WindowHandle client, int64_t id);
    int64_t handleNameQuery(WindowHandle client, int64_t id);

    WindowMessageBus& m_bus;
    std::string m_driverName;
    std::vector<std::string> m_outputNames;
    std::vector<int32_t> m_values;
    uint32_t m_firstId;
    std::array<uint32_t, 6> m_messages{};
    WindowHandle m_window = 0;
    std::array<Registration, kClientPlaces> m_clients{};
};

// A window-message bus inside this process: windows are records with a message queue, posts and broadcasts
// append to the queues, copy-data records are kept per receiving window. Any thread.
class InProcessMessageBus final : public WindowMessageBus {
public:
    struct Message {
        uint32_t message;
        uint64_t wParam;
        int64_t lParam;
    };
    struct CopyData {
        WindowHandle from;
        uint64_t kind;
        std::vector<uint8_t> data;
    };

    uint32_t registerMessage(std::string_view name) override;
    bool isWindow(WindowHandle window) const override;
    bool windowExists(std::string_view windowClass, std::string_view title) const override;
    WindowHandle createWindow(std::string_view windowClass, std::string_view title, Handler handler) override;
    void destroyWindow(WindowHandle window) override;
    bool postMessage(WindowHandle to, uint32_t message, uint64_t wParam, int64_t lParam) override;
    void broadcastMessage(uint32_t message, uint64_t wParam, int64_t lParam) override;
    bool sendCopyData(WindowHandle to, WindowHandle from, uint64_t kind, std::span<const uint8_t> data,
                      std::chrono::milliseconds timeout) override;
    size_t dispatchPending(WindowHandle window, size_t limit) override;

    // What a window received, taken out of its queue (a window without a handler keeps its messages).
    std::vector<Message> takeMessages(WindowHandle window);
    std::vector<CopyData> takeCopyData(WindowHandle window);

private:
    struct Window {
        WindowHandle handle;
        std::string windowClass;
        std::string title;
        Handler handler;
        std::vector<Message> queue;
        std::vector<CopyData> copies;
    };
    Window* find(WindowHandle window);
    const Window* find(WindowHandle window) const;

    mutable std::mutex m_mutex;
    std::vector<std::string> m_messageNames;
    std::vector<Window> m_windows;
    WindowHandle m_nextHandle = 0x10;
};

}  // namespace platform
