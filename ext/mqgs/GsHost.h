#pragma once

// The host-interface functions the GS renderer calls. They run on the GS thread unless said otherwise.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ext/mqgs/RenderWindowDesc.h"

namespace GsHost {

// The window the renderer draws into. Always engaged: without a window handed to the GS layer the record
// has kind None.
std::optional<RenderWindowDesc> GetRenderWindow();
// This host never runs the renderer fullscreen.
bool IsFullscreen();

// Logs "<title>: <message>" as an error and appends the message to the last-error text. Any thread.
void ReportError(std::string_view title, std::string_view message);
// The reported messages joined by "\n"; taking it empties it. Any thread.
std::string TakeLastError();

// On-screen messages are only logged in this system; the icon and the duration are not used.
void AddOsdMessage(std::string key, std::string_view message, float durationSeconds);
void AddOsdMessageView(std::string key, std::string_view icon, std::string_view message, float durationSeconds);

// The renderer's stored settings; this host stores none, so every query answers its default.
std::string GetStringSetting(std::string_view section, std::string_view key, std::string_view defaultValue);
bool GetBoolSetting(std::string_view section, std::string_view key, bool defaultValue);

// Runs the callback at once on the calling thread, then destroys it.
void RunCallbackNow(std::function<void()> callback);

// Fixed texts naming the running disc in screenshot, dump and capture file names.
std::string GetDiscTitle();
std::string GetDiscSerial();
// Sample rate of the captured audio.
int GetAudioSampleRate();
// The executable region of the software renderer's generated code: 64 MiB, readable, writable and executable
// at once, reserved on the first call and never released. Host-memory offsets kJitCodeAreaStart to
// kJitCodeAreaEnd (inclusive) map onto it; any other offset, or a region the system refused, gives null.
// The region is placed wherever the system chooses.
inline constexpr uint64_t kJitCodeAreaStart = 0xF100000;
inline constexpr uint64_t kJitCodeAreaEnd = 0x13100000;
uint8_t* ReserveJitCodeArea(uint64_t offset);

}  // namespace GsHost
