/*
 * Answers the GS renderer's questions about its host from a little process-wide state and a set of
 * fixed replies. The window record and the error text are function-local statics, each with its
 * own mutex, while the two tuning numbers are relaxed atomics. The setters fill the window record
 * and GetRenderWindow copies it out under the lock. Both error reporters end in one function that
 * logs and appends, and settings queries hand back the caller's default.
 */
#include "ext/mqgs/GsHost.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/Console.h"
#include "common/RefreshRate.h"
#include "common/TextUtil.h"

namespace GsHost {

namespace {

constexpr int kCaptureSampleRate = 48000;

struct LastError {
    std::mutex mutex;
    std::string text;
};

LastError& lastError() {
    static LastError e;
    return e;
}

struct RenderWindow {
    std::mutex mutex;
    void* displayConnection = nullptr;
    void* windowHandle = nullptr;
    int32_t width = 0;
    int32_t height = 0;
};

RenderWindow& renderWindow() {
    static RenderWindow w;
    return w;
}

}  // namespace

void SetRenderWindow(void* displayConnection, void* windowHandle) {
    RenderWindow& w = renderWindow();
    std::lock_guard lock(w.mutex);
    // A null window drops the display connection too, so a connection is not kept without its
    // window. The stored size stays as it was.
    w.displayConnection = windowHandle ? displayConnection : nullptr;
    w.windowHandle = windowHandle;
}

void SetRenderWindowSize(int32_t width, int32_t height) {
    RenderWindow& w = renderWindow();
    std::lock_guard lock(w.mutex);
    w.width = width;
    w.height = height;
}

std::optional<RenderWindowDesc> GetRenderWindow() {
    RenderWindowDesc desc;
    void* handle = nullptr;
    {
        RenderWindow& w = renderWindow();
        std::lock_guard lock(w.mutex);
        // This is still an engaged optional holding a default description, so callers must test
        // its kind and not the optional.
        if (!w.windowHandle) return desc;
        handle = w.windowHandle;
        desc.kind = RenderWindowDesc::Native;
        desc.displayConnection = w.displayConnection;
        desc.windowHandle = handle;
        // Width and height start at 0 and are stored unchecked, so 0 or -5 becomes 1 here; without
        // the clamp a negative size would turn into a huge unsigned one.
        desc.surfaceWidth = static_cast<uint32_t>(std::max(w.width, 1));
        desc.surfaceHeight = static_cast<uint32_t>(std::max(w.height, 1));
    }
    desc.surfaceScale = 1.0f;
    // The query runs on the copied handle after the lock is released, so a slow answer does not
    // hold up a thread that is reporting a new size.
    desc.surfaceRefreshRate = QueryWindowRefreshRate(handle).value_or(0.0f);
    return desc;
}

bool IsFullscreen() {
    return false;
}

void ReportError(std::string_view title, std::string_view message) {
    // Logging happens before the lock is taken, so two threads reporting at once may appear in a
    // different order in the log and in the stored text.
    ConsoleWriteFormatted(kLevelInfo, kColorError, "{}: {}", title, message);
    LastError& e = lastError();
    std::lock_guard lock(e.mutex);
    if (!e.text.empty()) e.text += '\n';
    e.text += fmt::format("{}: {}", title, message);
}

void ReportErrorf(std::string_view title, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string message = TextUtil::PrintfToStringV(format, args);
    va_end(args);
    ReportError(title, message);
}

void ClearLastError() {
    LastError& e = lastError();
    std::lock_guard lock(e.mutex);
    e.text.clear();
}

std::string GetLastError() {
    LastError& e = lastError();
    std::lock_guard lock(e.mutex);
    // The copy is made while the lock is held, so later reports do not alter the caller's string.
    return e.text;
}

void AddOsdMessage(std::string key, std::string_view message, float durationSeconds) {
    AddOsdMessageView(std::move(key), {}, message, durationSeconds);
}

void AddOsdMessageView(std::string key, std::string_view /*icon*/, std::string_view message,
                       float /*durationSeconds*/) {
    ConsoleWriteFormatted(kLevelInfo, kColorDefault, "OSD [{}]: {}", key, message);
}

std::string GetStringSetting(std::string_view, std::string_view, const char* defaultValue) {
    return defaultValue ? std::string(defaultValue) : std::string();
}

bool GetBoolSetting(std::string_view, std::string_view, bool defaultValue) {
    return defaultValue;
}

void RunCallbackNow(std::function<void()> callback) {
    if (callback) callback();
    callback = nullptr;
}

std::string DefaultMemoryCardName(int32_t slot) {
    // The number is one-based and padded to three digits: slot 9 gives Mcd010.ps2.
    return fmt::format("Mcd{:03}.ps2", slot + 1);
}

bool IsMultitapCardSlot(uint32_t slot) {
    return slot > 1;
}

std::string GetDiscTitle() {
    return "Corvane";
}

std::string GetDiscSerial() {
    return "ZOR7";
}

int GetAudioSampleRate() {
    return kCaptureSampleRate;
}

const std::vector<uint32_t>& GetPinnableProcessors() {
    static const std::vector<uint32_t> none;
    return none;
}

namespace {

std::atomic<int64_t> rasterWaitSpin{50'000};

}  // namespace

void SetRasterWaitSpinNanoseconds(int64_t nanoseconds) {
    // Relaxed order is enough because the number publishes no other data.
    rasterWaitSpin.store(nanoseconds, std::memory_order_relaxed);
}

int64_t RasterWaitSpinNanoseconds() {
    return rasterWaitSpin.load(std::memory_order_relaxed);
}

}  // namespace GsHost

namespace {
std::atomic<uint32_t> g_borderPictureWidthUnit{4};
}  // namespace

uint32_t GetBorderPictureWidthUnit() {
    return g_borderPictureWidthUnit.load(std::memory_order_relaxed);
}

void SetBorderPictureWidthUnit(uint32_t unit) {
    g_borderPictureWidthUnit.store(unit, std::memory_order_relaxed);
}

void CloseThreadHandleDeleter(Threading::OwnedThreadHandle handle, int32_t) {
    // A pthread handle is closed by letting it go; the thread itself is joined by its owner.
    (void)handle.Release();
}
