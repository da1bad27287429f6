#include "runtime/core/WindowLibraryLayer.h"

#include <cmath>

namespace {

uint32_t windowFlags(uint32_t hostFlags) {
    uint32_t flags = 0;
    if (hostFlags & kHostWindowHidden) flags |= platform::kWindowHidden;
    if (hostFlags & kHostWindowUnfocused) flags |= platform::kWindowUnfocused;
    if (hostFlags & kHostWindowResizable) flags |= platform::kWindowResizable;
    if (hostFlags & kHostWindowUndecorated) flags |= platform::kWindowUndecorated;
    return flags;
}

}  // namespace

WindowLibraryLayer::~WindowLibraryLayer() {
    closeAudioDevice();
    closeWindow();
}

void WindowLibraryLayer::openWindow(int width, int height, const std::string& title) {
    platform::WindowConfig config;
    config.width = width;
    config.height = height;
    config.title = title;
    config.flags = windowFlags(m_flags);
    m_window = platform::GameWindow::open(config);
    if (m_window) m_window->setTargetFps(m_targetFps);
}

bool WindowLibraryLayer::isWindowReady() const {
    return m_window && m_window->isReady();
}

void WindowLibraryLayer::closeWindow() {
    if (m_window) m_window->close();
}

void WindowLibraryLayer::setWindowTitle(const std::string& title) {
    if (m_window) m_window->setTitle(title);
}

void WindowLibraryLayer::setWindowSize(int width, int height) {
    if (m_window) m_window->setSize(width, height);
}

void WindowLibraryLayer::setWindowPosition(int x, int y) {
    if (m_window) m_window->setPosition(x, y);
}

HostMonitor WindowLibraryLayer::currentMonitor() const {
    if (!m_window) return {};
    const platform::MonitorInfo m = m_window->monitor();
    return {m.x, m.y, m.width, m.height};
}

void WindowLibraryLayer::toggleBorderlessWindowed() {
    if (m_window) m_window->toggleBorderlessWindowed();
}

void WindowLibraryLayer::clearWindowHidden() {
    if (m_window) m_window->show();
}

void WindowLibraryLayer::focusWindow() {
    if (m_window) m_window->focus();
}

void WindowLibraryLayer::setTargetFps(int fps) {
    m_targetFps = fps;
    if (m_window) m_window->setTargetFps(fps);
}

bool WindowLibraryLayer::windowShouldClose() const {
    return m_window && m_window->shouldClose();
}

void WindowLibraryLayer::beginFrame() {
    if (m_window) m_window->beginFrame();
}

void WindowLibraryLayer::clearFrame() {
    if (m_window) m_window->clear(platform::kBlack);
}

void WindowLibraryLayer::drawFrameText(const std::string& text, float x, float y, float size) {
    if (m_window) m_window->drawText(text, x, y, size, platform::kWhite);
}

void WindowLibraryLayer::endFrame() {
    if (m_window)
        m_window->endFrame();
    else
        HostWindowLayer::endFrame();
}

void WindowLibraryLayer::openAudioDevice() {
    m_audio = platform::AudioDevice::open();
}

bool WindowLibraryLayer::isAudioDeviceReady() const {
    return m_audio && m_audio->isReady();
}

void WindowLibraryLayer::setMasterVolume(float volume) {
    if (m_audio) m_audio->setMasterVolume(volume);
}

void WindowLibraryLayer::closeAudioDevice() {
    if (m_audio) m_audio->close();
}

std::unique_ptr<HostWindowLayer> makeWindowLibraryLayer() {
    return std::make_unique<WindowLibraryLayer>();
}

bool WindowLibraryLayer::isWindowFocused() const {
    return m_window && m_window->isFocused();
}

// ---- Screen geometry ----

namespace {

ScreenRect rectOf(const platform::MonitorInfo& m) {
    return {m.x, m.y, m.width, m.height};
}

int32_t pixel(float coordinate) {
    return static_cast<int32_t>(std::floor(coordinate));
}

}  // namespace

ScreenRect WindowLibraryLayer::Geometry::virtualScreen() const {
    return m_layer.m_window ? rectOf(m_layer.m_window->virtualDesktop()) : ScreenRect{};
}

ScreenRect WindowLibraryLayer::Geometry::primaryScreen() const {
    if (!m_layer.m_window) return {};
    const platform::MonitorInfo m = m_layer.m_window->primaryMonitor();
    return {0, 0, m.width, m.height};
}

std::optional<ScreenPoint> WindowLibraryLayer::Geometry::cursorPosition() const {
    if (!m_layer.m_window) return std::nullopt;
    const platform::Vec2 origin = m_layer.m_window->position();
    const platform::Vec2 mouse = m_layer.m_window->mousePosition();
    return ScreenPoint{pixel(origin.x + mouse.x), pixel(origin.y + mouse.y)};
}

std::optional<ScreenPoint> WindowLibraryLayer::Geometry::screenToClient(ScreenPoint point) const {
    if (!m_layer.m_window) return std::nullopt;
    const platform::Vec2 origin = m_layer.m_window->position();
    return ScreenPoint{point.x - pixel(origin.x), point.y - pixel(origin.y)};
}

ScreenRect WindowLibraryLayer::Geometry::clientRect() const {
    if (!m_layer.m_window) return {};
    return {0, 0, m_layer.m_window->screenWidth(), m_layer.m_window->screenHeight()};
}
