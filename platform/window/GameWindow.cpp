#include <atomic>
#include <chrono>
#include <thread>

#include "platform/window/Backends.h"

namespace platform {

struct GameWindow::Shared {
    std::atomic<std::shared_ptr<const InputSnapshot>> input;
};

std::unique_ptr<GameWindow> GameWindow::open(const WindowConfig& config) {
    if (config.backend == WindowBackend::Automatic) {
        if (auto window = openGlfwWindow(config)) return window;
    }
    return openNullWindow(config);
}

GameWindow::GameWindow() : m_shared(std::make_shared<Shared>()) {
    m_shared->input.store(std::make_shared<const InputSnapshot>());
}

std::shared_ptr<const InputSnapshot> GameWindow::input() const {
    return m_shared->input.load(std::memory_order_acquire);
}

void GameWindow::publish(std::shared_ptr<const InputSnapshot> snapshot) {
    m_shared->input.store(std::move(snapshot), std::memory_order_release);
    m_keyQueueRead = 0;
}

int GameWindow::nextPressedKey() {
    const auto keys = input()->pressedKeys();
    return m_keyQueueRead < keys.size() ? keys[m_keyQueueRead++] : 0;
}

// Deadlines advance by whole periods, so the loop keeps its rate however long each frame's work
// takes; a loop that fell more than a period behind starts counting afresh instead of racing.
void GameWindow::waitForFrameTarget() {
    if (m_targetFps <= 0) return;
    using Clock = std::chrono::steady_clock;
    const int64_t periodNs = 1'000'000'000 / m_targetFps;
    const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    if (m_nextFrameNs == 0 || nowNs - m_nextFrameNs > periodNs) m_nextFrameNs = nowNs;
    m_nextFrameNs += periodNs;
    std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(m_nextFrameNs)));
}

}  // namespace platform
