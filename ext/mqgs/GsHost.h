#pragma once

// The host-interface functions the GS renderer calls. They run on the GS thread unless said otherwise.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Threading.h"

#include "ext/mqgs/RenderWindowDesc.h"

namespace GsHost {

// The window the renderer draws into: its X display connection and window id, or a null window for none.
// Set by the host layer before the GS thread starts and cleared when it closes.
void SetRenderWindow(void* displayConnection, void* windowHandle);
// The client size the main thread last reported for that window. Any thread.
void SetRenderWindowSize(int32_t width, int32_t height);
// Always engaged. Without a window the record has kind None and a zero size; with one it has kind Native,
// the window's handles, the last reported size (at least 1 x 1), scale 1.0 and the refresh rate of the
// display showing it (0 when unknown).
std::optional<RenderWindowDesc> GetRenderWindow();
// This host never runs the renderer fullscreen.
bool IsFullscreen();

// Logs "<title>: <message>" as an error and appends the same line to the last-error text, after a line
// feed when the text is not empty. Any thread.
void ReportError(std::string_view title, std::string_view message);
__attribute__((format(gnu_printf, 2, 3))) void ReportErrorf(std::string_view title, const char* format, ...);
void ClearLastError();
std::string GetLastError();

// On-screen messages are only logged in this system; the icon and the duration are not used.
void AddOsdMessage(std::string key, std::string_view message, float durationSeconds);
void AddOsdMessageView(std::string key, std::string_view icon, std::string_view message, float durationSeconds);

// The renderer's stored settings; this host stores none, so every query answers its default (a null text
// default as an empty string).
std::string GetStringSetting(std::string_view section, std::string_view key, const char* defaultValue);
bool GetBoolSetting(std::string_view section, std::string_view key, bool defaultValue);

// Runs the callback at once on the calling thread, then destroys it. An empty callback runs nothing.
void RunCallbackNow(std::function<void()> callback);

// "Mcd001.ps2" for slot 0, counting up.
std::string DefaultMemoryCardName(int32_t slot);
// Slots above 1 are multitap slots.
bool IsMultitapCardSlot(uint32_t slot);

// Fixed texts naming the running disc in screenshot, dump and capture file names.
std::string GetDiscTitle();
std::string GetDiscSerial();
// Sample rate of the captured audio.
int GetAudioSampleRate();
// The processors worker threads may be pinned to: none are named.
const std::vector<uint32_t>& GetPinnableProcessors();

// The executable region of the software renderer's generated code: 64 MiB, readable, writable and executable
// at once, reserved on the first call and never released, near the program image so that generated code
// reaches the program with 32-bit displacements. The code window kJitCodeAreaStart to kJitCodeAreaEnd (both
// included) maps onto it; any other address, or a region the system refused, gives null.
inline constexpr uint64_t kJitCodeAreaStart = 0xF100000;
inline constexpr uint64_t kJitCodeAreaEnd = 0x13100000;
uint8_t* ReserveJitCodeArea(uint64_t address);

// How long idle raster workers, and a producer waiting for them, spin before they sleep, in nanoseconds.
// The program sets it once at start-up (WAIT_SPIN_MICROSECONDS); 50,000 until then. Any thread reads it.
void SetRasterWaitSpinNanoseconds(int64_t nanoseconds);
int64_t RasterWaitSpinNanoseconds();

}  // namespace GsHost

// The light-gun border's picture width unit of the present step: 4 for a 4:3 display, 14 for 14:9, 16 for
// 16:9. The host layer sets it at open; the device reads it when it presents. Any thread.
uint32_t GetBorderPictureWidthUnit();
void SetBorderPictureWidthUnit(uint32_t unit);

// Closes a worker thread's handle once the worker has used it (with the worker's index).
void CloseThreadHandleDeleter(Threading::OwnedThreadHandle handle, int32_t worker);
