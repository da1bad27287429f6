/*
 * Implements the host window layer on the platform library's GameWindow and AudioDevice. Window
 * calls test m_window first, so before a successful openWindow they do nothing or give a neutral
 * answer such as false or zero. The audio side keeps the device, the stream and sound maps and the
 * handle counter under m_audioMutex; callers hold plain numeric handles, with 0 for a failed load.
 * Pictures go through two cached textures, one for the renderer's picture and one for the frame.
 * The nested Geometry object answers the light-gun tracker from the same window.
 */
#include "runtime/core/WindowLibraryLayer.h"

#include <cmath>

namespace {

// Maps bit by bit because host flags and platform flags are separate sets; a host bit not listed
// here is dropped.
uint32_t windowFlags(uint32_t hostFlags) {
    uint32_t flags = 0;
    if (hostFlags & kHostWindowHidden) flags |= platform::kWindowHidden;
    if (hostFlags & kHostWindowUnfocused) flags |= platform::kWindowUnfocused;
    if (hostFlags & kHostWindowResizable) flags |= platform::kWindowResizable;
    if (hostFlags & kHostWindowUndecorated) flags |= platform::kWindowUndecorated;
    return flags;
}

}  // namespace

// Both calls cope with a device or window that was never opened.
WindowLibraryLayer::~WindowLibraryLayer() {
    closeAudioDevice();
    closeWindow();
}

// Flags, backend and frame rate are taken from the members, so they have to be set before this
// call. When opening fails m_window stays null and the other window calls fall back to their
// neutral answers. Close an earlier window first: its texture handles are dropped in closeWindow,
// not here.
void WindowLibraryLayer::openWindow(int width, int height, const std::string& title) {
    platform::WindowConfig config;
    config.width = width;
    config.height = height;
    config.title = title;
    config.flags = windowFlags(m_flags);
    config.backend = m_windowBackend;
    m_window = platform::GameWindow::open(config);
    if (m_window) m_window->setTargetFps(m_targetFps);
}

// Asks the window itself, since m_window stays non-null after closeWindow.
bool WindowLibraryLayer::isWindowReady() const {
    return m_window && m_window->isReady();
}

// The window object is closed but not destroyed, so later calls are still forwarded to it.
void WindowLibraryLayer::closeWindow() {
    m_rendererTexture.reset();  // closing the window frees its textures and cursors
    m_frameTexture.reset();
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

// The rate is remembered even without a window, and openWindow applies it to the window it
// creates.
void WindowLibraryLayer::setTargetFps(int fps) {
    m_targetFps = fps;
    if (m_window) m_window->setTargetFps(fps);
}

// False without a window, so a loop waiting on this does not end merely because no window was
// opened.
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

// Gives a default result until the window is ready, so a caller has to check the handles before
// building a renderer on them.
HostNativeWindow WindowLibraryLayer::nativeWindow() const {
    if (!m_window || !m_window->isReady()) return {};
    const platform::GameWindow::NativeHandles handles = m_window->nativeHandles();
    return {handles.display, handles.window, m_window->renderWidth(), m_window->renderHeight()};
}

// Keeps one texture from frame to frame and stretches it over the whole window, without keeping
// the aspect ratio. rgba must be valid even when changed is false, because a new texture is filled
// from it.
void WindowLibraryLayer::drawRendererPicture(const uint8_t* rgba, int width, int height, bool changed) {
    if (!m_window || !rgba || width <= 0 || height <= 0) return;
    // Four bytes per pixel, widened before multiplying so that large sizes do not overflow int:
    // 640 by 448 gives 1,146,880 bytes.
    const std::span<const uint8_t> pixels(rgba, size_t(width) * size_t(height) * 4);
    // Updating in place needs equal dimensions, so a picture of another size drops the old texture
    // and a new one is loaded below.
    if (m_rendererTexture && (m_rendererTexture->width != width || m_rendererTexture->height != height)) {
        m_window->unloadTexture(*m_rendererTexture);
        m_rendererTexture.reset();
    }
    if (!m_rendererTexture) {
        // Loading already uploads the pixels, which is why changed matters only for an existing
        // texture. After a failed load the texture stays empty and the next call tries again.
        m_rendererTexture = m_window->loadTexture(width, height, pixels);
        if (!m_rendererTexture) return;
    } else if (changed) {
        m_window->updateTexture(*m_rendererTexture, pixels);
    }
    m_window->drawTexture(*m_rendererTexture, {0, 0, float(width), float(height)},
                          {0, 0, float(m_window->screenWidth()), float(m_window->screenHeight())}, platform::kWhite);
}

// Without a window the base class ends the frame instead.
void WindowLibraryLayer::endFrame() {
    if (m_window)
        m_window->endFrame();
    else
        HostWindowLayer::endFrame();
}

// Opens the device before taking the lock, so other audio calls are not held up meanwhile. The new
// device replaces the old one, even when opening failed and it is null.
void WindowLibraryLayer::openAudioDevice() {
    std::unique_ptr<platform::AudioDevice> device = platform::AudioDevice::open(m_audioBackend);
    std::lock_guard lock(m_audioMutex);
    m_audio = std::move(device);
}

bool WindowLibraryLayer::isAudioDeviceReady() const {
    std::lock_guard lock(m_audioMutex);
    return m_audio && m_audio->isReady();
}

// Unlike the frame rate, the volume is not remembered: without a device the call has no effect on
// one opened later.
void WindowLibraryLayer::setMasterVolume(float volume) {
    std::lock_guard lock(m_audioMutex);
    if (m_audio) m_audio->setMasterVolume(volume);
}

// Closes the device but keeps the object, so a pointer from audioDevice() does not dangle because
// of this call.
void WindowLibraryLayer::closeAudioDevice() {
    std::lock_guard lock(m_audioMutex);
    if (m_audio) m_audio->close();
}

// The lock covers only reading the pointer. The device stays owned here, and a later
// openAudioDevice destroys it, so callers must not keep the pointer across that call.
platform::AudioDevice* WindowLibraryLayer::audioDevice() const {
    std::lock_guard lock(m_audioMutex);
    return m_audio.get();
}

// ---- Streams and sounds ----

uint32_t WindowLibraryLayer::loadAudioStream(uint32_t sampleRate, uint32_t bitsPerSample, uint32_t channels) {
    // Held over the load as well, so the device cannot be replaced between the null test and the
    // use.
    std::lock_guard lock(m_audioMutex);
    if (!m_audio) return 0;
    platform::AudioStream stream = m_audio->loadAudioStream(sampleRate, bitsPerSample, channels);
    if (!stream.isValid()) return 0;
    // Streams and sounds draw from one counter, so a handle is never in both maps: after 4, a
    // stream gets 5 and the next sound 6. A failed load uses up no number.
    m_streams.emplace(++m_lastHandle, std::move(stream));
    return m_lastHandle;
}

// An unknown or already unloaded handle is ignored, here and in the other stream and sound
// setters.
void WindowLibraryLayer::setAudioStreamCallback(uint32_t stream, FillCallback callback) {
    std::lock_guard lock(m_audioMutex);
    if (const auto it = m_streams.find(stream); it != m_streams.end()) it->second.setCallback(callback);
}

void WindowLibraryLayer::playAudioStream(uint32_t stream) {
    std::lock_guard lock(m_audioMutex);
    if (const auto it = m_streams.find(stream); it != m_streams.end()) it->second.play();
}

void WindowLibraryLayer::stopAudioStream(uint32_t stream) {
    std::lock_guard lock(m_audioMutex);
    if (const auto it = m_streams.find(stream); it != m_streams.end()) it->second.stop();
}

// Erasing destroys the stream object; a handle that is not in the map, 0 included, changes
// nothing.
void WindowLibraryLayer::unloadAudioStream(uint32_t stream) {
    std::lock_guard lock(m_audioMutex);
    m_streams.erase(stream);
}

// Decodes before taking the lock, because decoding needs no shared state and could otherwise delay
// the other audio calls. The bytes have no file name, so the extension is passed to name the
// format.
uint32_t WindowLibraryLayer::loadSoundFromWave(std::span<const uint8_t> wavBytes) {
    const std::optional<platform::Wave> wave = platform::loadWaveFromMemory(".wav", wavBytes);
    std::lock_guard lock(m_audioMutex);
    if (!wave || !m_audio) return 0;
    platform::Sound sound = m_audio->loadSound(*wave);
    if (!sound.isValid()) return 0;
    m_sounds.emplace(++m_lastHandle, std::move(sound));
    return m_lastHandle;
}

void WindowLibraryLayer::setSoundPitch(uint32_t sound, float pitch) {
    std::lock_guard lock(m_audioMutex);
    if (const auto it = m_sounds.find(sound); it != m_sounds.end()) it->second.setPitch(pitch);
}

void WindowLibraryLayer::setSoundVolume(uint32_t sound, float volume) {
    std::lock_guard lock(m_audioMutex);
    if (const auto it = m_sounds.find(sound); it != m_sounds.end()) it->second.setVolume(volume);
}

void WindowLibraryLayer::playSound(uint32_t sound) {
    std::lock_guard lock(m_audioMutex);
    if (const auto it = m_sounds.find(sound); it != m_sounds.end()) it->second.play();
}

void WindowLibraryLayer::stopSound(uint32_t sound) {
    std::lock_guard lock(m_audioMutex);
    if (const auto it = m_sounds.find(sound); it != m_sounds.end()) it->second.stop();
}

// An unknown or unloaded sound reads as not playing, the same as one that has finished.
bool WindowLibraryLayer::isSoundPlaying(uint32_t sound) const {
    std::lock_guard lock(m_audioMutex);
    const auto it = m_sounds.find(sound);
    return it != m_sounds.end() && it->second.isPlaying();
}

void WindowLibraryLayer::unloadSound(uint32_t sound) {
    std::lock_guard lock(m_audioMutex);
    m_sounds.erase(sound);
}

std::unique_ptr<HostWindowLayer> makeWindowLibraryLayer() {
    return std::make_unique<WindowLibraryLayer>();
}

bool WindowLibraryLayer::isWindowFocused() const {
    return m_window && m_window->isFocused();
}

// padInput passes its own key, pad, button and axis indices straight to the platform snapshot, so
// a difference in these counts must stop the build.
static_assert(ps2_stubs::HostPadInput::kKeyCodes == platform::kKeyCodeCount);
static_assert(ps2_stubs::HostPadInput::kGamepads == platform::kMaxGamepads);
static_assert(ps2_stubs::HostPadInput::kGamepadButtons == platform::kGamepadButtonCount);
// The last axis is index count - 1, so this ties the axis count to the platform enum.
static_assert(static_cast<int>(platform::GamepadAxis::RightY) == ps2_stubs::HostPadInput::kGamepadAxes - 1);

// One published snapshot, so that every key and button comes from the same poll.
ps2_stubs::HostPadInput WindowLibraryLayer::padInput() const {
    using Input = ps2_stubs::HostPadInput;
    Input sample;
    // Without a window the caller gets a default sample.
    if (!m_window) return sample;
    // The shared pointer keeps this snapshot alive through the loops, even if a later poll
    // publishes another.
    const std::shared_ptr<const platform::InputSnapshot> input = m_window->input();
    for (int key = 0; key < Input::kKeyCodes; ++key) sample.keys.set(static_cast<size_t>(key), input->isKeyDown(key));
    for (int pad = 0; pad < Input::kGamepads; ++pad) {
        Input::Gamepad& gamepad = sample.gamepads[static_cast<size_t>(pad)];
        gamepad.available = input->isGamepadAvailable(pad);
        // An absent pad keeps its default buttons and axes.
        if (!gamepad.available) continue;
        // Starts at 1, so bit 0 is never written from the snapshot.
        for (int button = 1; button < Input::kGamepadButtons; ++button)
            gamepad.buttons.set(static_cast<size_t>(button), input->isGamepadButtonDown(pad, button));
        for (int axis = 0; axis < Input::kGamepadAxes; ++axis)
            gamepad.axes[static_cast<size_t>(axis)] = input->gamepadAxis(pad, axis);
    }
    return sample;
}

// ---- Screen geometry ----

namespace {

ScreenRect rectOf(const platform::MonitorInfo& m) {
    return {m.x, m.y, m.width, m.height};
}

// Rounds down rather than toward zero, so positions left of or above the primary screen stay
// consistent: -0.5 becomes -1, where a plain cast would give 0.
int32_t pixel(float coordinate) {
    return static_cast<int32_t>(std::floor(coordinate));
}

}  // namespace

// Geometry reads the layer's window on each call, so it may be created before the window is
// opened.
ScreenRect WindowLibraryLayer::Geometry::virtualScreen() const {
    return m_layer.m_window ? rectOf(m_layer.m_window->virtualDesktop()) : ScreenRect{};
}

// The origin is fixed at (0, 0), as the interface promises, and only the size comes from the
// monitor.
ScreenRect WindowLibraryLayer::Geometry::primaryScreen() const {
    if (!m_layer.m_window) return {};
    const platform::MonitorInfo m = m_layer.m_window->primaryMonitor();
    return {0, 0, m.width, m.height};
}

// The mouse position is relative to the window, so the window's origin is added to it. The sum is
// rounded once: 100.6 + 20.6 gives 121, while rounding each part first would give 120.
std::optional<ScreenPoint> WindowLibraryLayer::Geometry::cursorPosition() const {
    if (!m_layer.m_window) return std::nullopt;
    const platform::Vec2 origin = m_layer.m_window->position();
    const platform::Vec2 mouse = m_layer.m_window->mousePosition();
    return ScreenPoint{pixel(origin.x + mouse.x), pixel(origin.y + mouse.y)};
}

// Points outside the window are not clamped: with the origin at x = 100, a screen x of 90 gives
// -10.
std::optional<ScreenPoint> WindowLibraryLayer::Geometry::screenToClient(ScreenPoint point) const {
    if (!m_layer.m_window) return std::nullopt;
    const platform::Vec2 origin = m_layer.m_window->position();
    return ScreenPoint{point.x - pixel(origin.x), point.y - pixel(origin.y)};
}

// Starts at (0, 0) to match the coordinates screenToClient returns.
ScreenRect WindowLibraryLayer::Geometry::clientRect() const {
    if (!m_layer.m_window) return {};
    return {0, 0, m_layer.m_window->screenWidth(), m_layer.m_window->screenHeight()};
}

// ---- Frame input, sizes, the frame texture and cursors ----

void WindowLibraryLayer::pollInput() {
    if (m_window) m_window->pollInput();
}
bool WindowLibraryLayer::isKeyPressed(int key) const {
    return m_window && m_window->isKeyPressed(key);
}
bool WindowLibraryLayer::isKeyDown(int key) const {
    return m_window && m_window->isKeyDown(key);
}
// Without a window the answer is 0.
int WindowLibraryLayer::nextPressedKey() {
    return m_window ? m_window->nextPressedKey() : 0;
}
HostPoint WindowLibraryLayer::mousePosition() const {
    if (!m_window) return {};
    const platform::Vec2 p = m_window->mousePosition();
    return {p.x, p.y};
}
bool WindowLibraryLayer::isMouseButtonPressed(int button) const {
    return m_window && m_window->isMouseButtonPressed(button);
}
bool WindowLibraryLayer::isMouseButtonDown(int button) const {
    return m_window && m_window->isMouseButtonDown(button);
}
float WindowLibraryLayer::mouseWheelMove() const {
    return m_window ? m_window->mouseWheelMove() : 0.0f;
}
bool WindowLibraryLayer::isGamepadAvailable(int pad) const {
    return m_window && m_window->isGamepadAvailable(pad);
}
bool WindowLibraryLayer::isGamepadButtonPressed(int pad, int button) const {
    return m_window && m_window->isGamepadButtonPressed(pad, button);
}
bool WindowLibraryLayer::isGamepadButtonDown(int pad, int button) const {
    return m_window && m_window->isGamepadButtonDown(pad, button);
}
float WindowLibraryLayer::gamepadAxis(int pad, int axis) const {
    return m_window ? m_window->gamepadAxis(pad, axis) : 0.0f;
}
void WindowLibraryLayer::setExitKey(int key) {
    if (m_window) m_window->setExitKey(key);
}
bool WindowLibraryLayer::isWindowResized() const {
    return m_window && m_window->isResized();
}
// This and the other size queries give 0 without a window, so check before dividing by them.
int WindowLibraryLayer::screenWidth() const {
    return m_window ? m_window->screenWidth() : 0;
}
int WindowLibraryLayer::screenHeight() const {
    return m_window ? m_window->screenHeight() : 0;
}
int WindowLibraryLayer::renderWidth() const {
    return m_window ? m_window->renderWidth() : 0;
}
int WindowLibraryLayer::renderHeight() const {
    return m_window ? m_window->renderHeight() : 0;
}
bool WindowLibraryLayer::isWindowFullscreen() const {
    return m_window && m_window->isFullscreen();
}
bool WindowLibraryLayer::isBorderlessWindowed() const {
    return m_window && m_window->isBorderlessWindowed();
}

// Drops the old texture first, so after a false return no earlier frame can still be drawn. The
// new one is created without pixels, which updateFrameTexture supplies.
bool WindowLibraryLayer::loadFrameTexture(int width, int height) {
    unloadFrameTexture();
    if (!m_window) return false;
    m_frameTexture = m_window->loadTexture(width, height, {});
    return m_frameTexture.has_value();
}
// The span carries no dimensions, so it has to match the size given to loadFrameTexture.
void WindowLibraryLayer::updateFrameTexture(std::span<const uint8_t> rgba) {
    if (m_window && m_frameTexture) m_window->updateTexture(*m_frameTexture, rgba);
}
// width and height select the part of the texture to draw, from its top left corner, and dest is
// where it lands. With a texture 640 wide, a width of 320 stretches the left half over dest.
void WindowLibraryLayer::drawFrameTexture(float width, float height, HostRect dest) {
    if (m_window && m_frameTexture)
        m_window->drawTexture(*m_frameTexture, {0, 0, width, height}, {dest.x, dest.y, dest.width, dest.height},
                              platform::kWhite);
}
// Can be called repeatedly: the handle is cleared after the first unload, so the texture is not
// released twice.
void WindowLibraryLayer::unloadFrameTexture() {
    if (m_window && m_frameTexture) m_window->unloadTexture(*m_frameTexture);
    m_frameTexture.reset();
}
void WindowLibraryLayer::drawCircleLines(HostPoint center, float radius) {
    if (m_window) m_window->drawCircleLines({center.x, center.y}, radius, platform::kWhite);
}
void WindowLibraryLayer::drawCircle(HostPoint center, float radius) {
    if (m_window) m_window->drawCircle({center.x, center.y}, radius, platform::kWhite);
}
void WindowLibraryLayer::showCursor() {
    if (m_window) m_window->showCursor();
}
void WindowLibraryLayer::hideCursor() {
    if (m_window) m_window->hideCursor();
}
bool WindowLibraryLayer::isCursorHidden() const {
    return m_window && m_window->isCursorHidden();
}
// There is no default case, so a value outside the three leaves the current shape in place.
void WindowLibraryLayer::setCursorShape(HostCursorShape shape) {
    if (!m_window) return;
    switch (shape) {
        case HostCursorShape::Default: m_window->setCursorShape(platform::CursorShape::Default); break;
        case HostCursorShape::Arrow: m_window->setCursorShape(platform::CursorShape::Arrow); break;
        case HostCursorShape::Crosshair: m_window->setCursorShape(platform::CursorShape::Crosshair); break;
    }
}
// Returns the bare id, with 0 for no window or a failed creation. The caller keeps the id and
// releases it with destroyCursor.
uint64_t WindowLibraryLayer::createCursor(std::span<const uint8_t> rgba, int width, int height, int hotX, int hotY) {
    if (!m_window) return 0;
    const std::optional<platform::Cursor> cursor = m_window->createCursor(rgba, width, height, hotX, hotY);
    return cursor ? cursor->id : 0;
}
// Ignoring 0 lets a caller pass on the result of a failed createCursor; the current cursor then
// stays.
void WindowLibraryLayer::setCursor(uint64_t cursor) {
    if (m_window && cursor != 0) m_window->setCursor(platform::Cursor{cursor});
}
void WindowLibraryLayer::destroyCursor(uint64_t cursor) {
    if (m_window && cursor != 0) m_window->destroyCursor(platform::Cursor{cursor});
}
