#include "ext/mqgs/GsHost.h"

#include <sys/mman.h>

#include <mutex>
#include <utility>

#include "common/Console.h"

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

}  // namespace

std::optional<RenderWindowDesc> GetRenderWindow() {
    return RenderWindowDesc{};
}

bool IsFullscreen() {
    return false;
}

void ReportError(std::string_view title, std::string_view message) {
    ConsoleWriteFormatted(kLevelInfo, kColorError, "{}: {}", title, message);
    LastError& e = lastError();
    std::lock_guard lock(e.mutex);
    if (!e.text.empty()) e.text += '\n';
    e.text += message;
}

std::string TakeLastError() {
    LastError& e = lastError();
    std::lock_guard lock(e.mutex);
    return std::exchange(e.text, {});
}

void AddOsdMessage(std::string key, std::string_view message, float durationSeconds) {
    AddOsdMessageView(std::move(key), {}, message, durationSeconds);
}

void AddOsdMessageView(std::string key, std::string_view /*icon*/, std::string_view message,
                       float /*durationSeconds*/) {
    ConsoleWriteFormatted(kLevelInfo, kColorDefault, "OSD [{}]: {}", key, message);
}

std::string GetStringSetting(std::string_view, std::string_view, std::string_view defaultValue) {
    return std::string(defaultValue);
}

bool GetBoolSetting(std::string_view, std::string_view, bool defaultValue) {
    return defaultValue;
}

void RunCallbackNow(std::function<void()> callback) {
    if (callback) callback();
    callback = nullptr;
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

uint8_t* ReserveJitCodeArea(uint64_t offset) {
    static uint8_t* const region = [] {
        void* p = mmap(nullptr, kJitCodeAreaEnd - kJitCodeAreaStart, PROT_READ | PROT_WRITE | PROT_EXEC,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }();
    if (!region || offset < kJitCodeAreaStart || offset > kJitCodeAreaEnd) return nullptr;
    return region + (offset - kJitCodeAreaStart);
}

}  // namespace GsHost
