/*
 * Shares a set of output values with client windows through messages, and supplies a bus that
 * carries such messages within one process. A client's request waits in the server window's queue
 * until dispatchPending runs the handler, which records the client and posts it the current
 * values; from then on publish posts it each new value. Names travel back as copied data instead.
 * start has to succeed before requests can arrive. The bus guards its windows and names with a
 * mutex, but the server takes no lock for its clients and values, so publish and dispatchPending
 * belong on one thread.
 */
#include "platform/winmsg/OutputWindowMessages.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace platform {

// ---- The server side ----

OutputWindowServer::OutputWindowServer(WindowMessageBus& bus, std::string driverName,
                                       std::vector<std::string> outputNames, uint32_t firstId)
    : m_bus(bus),
      m_driverName(std::move(driverName)),
      m_outputNames(std::move(outputNames)),
      m_values(m_outputNames.size(), 0),
      m_firstId(firstId) {}

// The window's handler captures this, so the window has to go before the object does. The bus is
// used here and must outlive the server.
OutputWindowServer::~OutputWindowServer() {
    stop();
}

bool OutputWindowServer::start() {
    // The ids come first because the broadcast below and the handler's comparisons use them.
    for (size_t i = 0; i < m_messages.size(); ++i) m_messages[i] = m_bus.registerMessage(kOutputMessageNames[i]);
    if (m_bus.windowExists(kOutputWindowClass, kOutputWindowTitle)) return false;  // another server runs
    m_window = m_bus.createWindow(kOutputWindowClass, kOutputWindowTitle,
                                  [this](uint32_t message, uint64_t wParam, int64_t lParam) {
                                      return handleWindowMessage(message, wParam, lParam);
                                  });
    if (m_window == 0) return false;
    // Carries the new window's handle, so listeners know where to send their registration.
    m_bus.broadcastMessage(number(OutputMessage::Start), m_window, 0);
    return true;
}

void OutputWindowServer::stop() {
    if (m_window == 0) return;
    // Sent before the window is destroyed, while the handle it carries still names a window.
    m_bus.broadcastMessage(number(OutputMessage::Stop), m_window, 0);
    m_bus.destroyWindow(m_window);
    m_window = 0;
}

// Stores the value even when nobody is registered, since handleRegister sends stored values to
// newcomers. Clients see m_firstId + output: with a first id of 100, output 2 arrives as 102. A
// failed post frees that client's slot for another.
void OutputWindowServer::publish(size_t output, int32_t value) {
    if (output >= m_values.size()) return;
    m_values[output] = value;
    for (Registration& client : m_clients) {
        if (client.window == 0) continue;
        if (!m_bus.postMessage(client.window, number(OutputMessage::UpdateState), m_firstId + output, value))
            client = {};
    }
}

void OutputWindowServer::dispatchPending() {
    if (m_window != 0) m_bus.dispatchPending(m_window, kMessagesPerPass);
}

int64_t OutputWindowServer::handleWindowMessage(uint32_t message, uint64_t wParam, int64_t lParam) {
    // Turned away first, so that it cannot match a message whose registration yielded 0.
    if (message == 0) return 0;
    if (message == number(OutputMessage::Register) && m_bus.isWindow(wParam)) return handleRegister(wParam, lParam);
    // Needs only a nonzero handle, unlike the other two requests, so a client whose window is
    // already gone can still be removed.
    if (message == number(OutputMessage::Unregister) && wParam != 0) return handleUnregister(wParam, lParam);
    if (message == number(OutputMessage::GetIdString) && m_bus.isWindow(wParam)) return handleNameQuery(wParam, lParam);
    return 0;
}

// Prefers the slot already holding this id, so a client that registers again replaces its entry
// instead of taking a second one. Otherwise it takes a slot whose window is empty or dead. The
// result is 1 when no slot was free, and also when the slot taken still held a live window, in
// which case the new registration is stored all the same.
int64_t OutputWindowServer::handleRegister(WindowHandle client, int64_t id) {
    auto place = std::find_if(m_clients.begin(), m_clients.end(),
                              [&](const Registration& r) { return r.window != 0 && r.id == id; });
    if (place == m_clients.end())
        place = std::find_if(m_clients.begin(), m_clients.end(),
                             [&](const Registration& r) { return !m_bus.isWindow(r.window); });
    if (place == m_clients.end()) return 1;
    // Must be read before the slot is overwritten.
    const bool heldLiveWindow = m_bus.isWindow(place->window);
    *place = {client, id};
    // Gives the newcomer the full state at once, without waiting for the next change of each
    // output.
    for (size_t i = 0; i < m_values.size(); ++i)
        m_bus.postMessage(client, number(OutputMessage::UpdateState), m_firstId + i, m_values[i]);
    return heldLiveWindow ? 1 : 0;
}

// Both window and id must match, so an outdated request cannot remove a registration since moved
// to another window.
int64_t OutputWindowServer::handleUnregister(WindowHandle client, int64_t id) {
    for (Registration& r : m_clients) {
        if (r.window == client && r.id == id) {
            r = {};
            return 0;
        }
    }
    return 1;
}

// Id 0 asks for the driver name, and ids from m_firstId on ask for the outputs: with a first id of
// 10 and three names, 10 to 12. Any other id is still answered, with an empty name.
int64_t OutputWindowServer::handleNameQuery(WindowHandle client, int64_t id) {
    std::string_view name;
    if (id == 0)
        name = m_driverName;
    else if (id >= m_firstId && id < int64_t{m_firstId} + static_cast<int64_t>(m_outputNames.size()))
        name = m_outputNames[static_cast<size_t>(id - m_firstId)];
    // Four bytes of id, the name and a closing zero byte: "abc" takes 4 + 3 + 1 = 8 bytes.
    std::vector<uint8_t> record(4 + name.size() + 1, 0);
    const auto id32 = static_cast<uint32_t>(id);
    std::memcpy(record.data(), &id32, 4);
    // An unmatched id leaves name with a null data pointer, which memcpy must not be given.
    if (!name.empty()) std::memcpy(record.data() + 4, name.data(), name.size());
    m_bus.sendCopyData(client, m_window, kOutputCopyDataKind, record, kOutputNameQueryTimeout);
    return 0;
}

// ---- The in-process bus ----

namespace {
constexpr uint32_t kFirstRegisteredMessage = 0xC000;  // registered messages start here
}

// The same name yields the same id for every caller. Names are only appended, so positions stay
// put: the third distinct name is 0xC002.
uint32_t InProcessMessageBus::registerMessage(std::string_view name) {
    std::lock_guard lock(m_mutex);
    auto it = std::find(m_messageNames.begin(), m_messageNames.end(), name);
    if (it == m_messageNames.end()) it = m_messageNames.insert(m_messageNames.end(), std::string(name));
    return kFirstRegisteredMessage + static_cast<uint32_t>(it - m_messageNames.begin());
}

// The caller must hold m_mutex, and may use the pointer only while it does, because another thread
// could add or erase windows afterwards.
InProcessMessageBus::Window* InProcessMessageBus::find(WindowHandle window) {
    for (Window& w : m_windows)
        if (w.handle == window) return &w;
    return nullptr;
}

const InProcessMessageBus::Window* InProcessMessageBus::find(WindowHandle window) const {
    for (const Window& w : m_windows)
        if (w.handle == window) return &w;
    return nullptr;
}

bool InProcessMessageBus::isWindow(WindowHandle window) const {
    std::lock_guard lock(m_mutex);
    return window != 0 && find(window) != nullptr;
}

bool InProcessMessageBus::windowExists(std::string_view windowClass, std::string_view title) const {
    std::lock_guard lock(m_mutex);
    return std::any_of(m_windows.begin(), m_windows.end(),
                       [&](const Window& w) { return w.windowClass == windowClass && w.title == title; });
}

WindowHandle InProcessMessageBus::createWindow(std::string_view windowClass, std::string_view title, Handler handler) {
    std::lock_guard lock(m_mutex);
    // Handles count upwards and are not handed out again after a window is destroyed.
    const WindowHandle handle = m_nextHandle++;
    m_windows.push_back({handle, std::string(windowClass), std::string(title), std::move(handler), {}, {}});
    return handle;
}

void InProcessMessageBus::destroyWindow(WindowHandle window) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_windows, [&](const Window& w) { return w.handle == window; });
}

// False tells the sender that the window is gone; publish relies on this to drop clients.
bool InProcessMessageBus::postMessage(WindowHandle to, uint32_t message, uint64_t wParam, int64_t lParam) {
    std::lock_guard lock(m_mutex);
    Window* window = find(to);
    if (!window) return false;
    window->queue.push_back({message, wParam, lParam});
    return true;
}

void InProcessMessageBus::broadcastMessage(uint32_t message, uint64_t wParam, int64_t lParam) {
    std::lock_guard lock(m_mutex);
    // Reaches the sender's own window too; the server's handler lets its own start message fall
    // through.
    for (Window& w : m_windows) w.queue.push_back({message, wParam, lParam});
}

// The bytes are copied, so the caller's buffer may go right away. Nothing waits for the receiver,
// so the timeout is unused. Copies are kept apart from the message queue, and takeCopyData
// collects them.
bool InProcessMessageBus::sendCopyData(WindowHandle to, WindowHandle from, uint64_t kind, std::span<const uint8_t> data,
                                       std::chrono::milliseconds) {
    std::lock_guard lock(m_mutex);
    Window* window = find(to);
    if (!window) return false;
    window->copies.push_back({from, kind, {data.begin(), data.end()}});
    return true;
}

// Takes at most limit messages, oldest first: with 5 queued and a limit of 3, two stay for the
// next pass. Messages that handlers post meanwhile also wait. A window without a handler keeps its
// queue for takeMessages.
size_t InProcessMessageBus::dispatchPending(WindowHandle window, size_t limit) {
    std::vector<Message> taken;
    Handler handler;
    {
        std::lock_guard lock(m_mutex);
        Window* w = find(window);
        if (!w || !w->handler) return 0;
        const size_t n = std::min(limit, w->queue.size());
        taken.assign(w->queue.begin(), w->queue.begin() + static_cast<std::ptrdiff_t>(n));
        w->queue.erase(w->queue.begin(), w->queue.begin() + static_cast<std::ptrdiff_t>(n));
        // A copy, so the handler stays valid even if its window is destroyed while the batch runs.
        handler = w->handler;
    }
    // Handlers run without the bus lock: they post and send through the bus themselves.
    for (const Message& m : taken) handler(m.message, m.wParam, m.lParam);
    return taken.size();
}

// Empties the queue as it returns it; an unknown window gives an empty list.
std::vector<InProcessMessageBus::Message> InProcessMessageBus::takeMessages(WindowHandle window) {
    std::lock_guard lock(m_mutex);
    Window* w = find(window);
    return w ? std::exchange(w->queue, {}) : std::vector<Message>{};
}

std::vector<InProcessMessageBus::CopyData> InProcessMessageBus::takeCopyData(WindowHandle window) {
    std::lock_guard lock(m_mutex);
    Window* w = find(window);
    return w ? std::exchange(w->copies, {}) : std::vector<CopyData>{};
}

}  // namespace platform
