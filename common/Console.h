#pragma once

#include <cstdarg>
#include <cstdint>
#include <string_view>

#include <fmt/core.h>

// The process-wide log facility. Each line carries a level and a colour and goes to every sink whose
// threshold admits its level. Callable from any thread.

using ConsoleLevel = int32_t;  // 1 error, 2 warning, 3 info, 4 developer detail; a threshold of 0 is "off"
using ConsoleColor = int32_t;  // index into the terminal colour table, 0 to 20

inline constexpr ConsoleLevel kLevelError = 1;
inline constexpr ConsoleLevel kLevelWarning = 2;
inline constexpr ConsoleLevel kLevelInfo = 3;
inline constexpr ConsoleLevel kLevelDev = 4;

// The colours callers use; the table has 21 entries, several of them repeated.
inline constexpr ConsoleColor kColorDefault = 0;
inline constexpr ConsoleColor kColorMagenta = 5;     // VU0
inline constexpr ConsoleColor kColorMagentaAlt = 6;  // VU1
inline constexpr ConsoleColor kColorWhite = 10;
inline constexpr ConsoleColor kColorError = 12;  // bold red
inline constexpr ConsoleColor kColorBoldGreen = 13;
inline constexpr ConsoleColor kColorWarning = 16;  // bold magenta
inline constexpr ConsoleColor kColorBoldWhite = 17;
inline constexpr ConsoleColor kColorBoldCyan = 18;
inline constexpr int kConsoleColorCount = 21;

enum class ConsoleSink : int { Console, Debugger, File, Callback };

// Host callback: receives each line without line feed, time stamp or colour codes. It may be called from
// several threads at once. An empty line arrives as a null pointer with length 0.
using ConsoleCallback = void (*)(ConsoleLevel level, ConsoleColor color, const std::string_view* line);

// The largest threshold of all sinks: compare with it before building an expensive message.
ConsoleLevel ConsoleMaxLevel();

// Installs the host callback; its threshold becomes `level`, or 0 when the callback is null.
void ConsoleSetCallbackSink(ConsoleLevel level, ConsoleCallback callback);

// Cuts the text at every line feed and writes each piece (the last one even when empty) to the sinks.
// Does not test the maximum level itself.
void ConsoleWriteLines(ConsoleLevel level, ConsoleColor color, std::string_view text);

void ConsoleWrite(ConsoleLevel level, ConsoleColor color, std::string_view text);

// Brace formatting ({fmt}); an empty result is still written as one empty line.
void ConsoleWriteFormattedV(ConsoleLevel level, ConsoleColor color, fmt::string_view format, fmt::format_args args);

template <typename... T>
void ConsoleWriteFormatted(ConsoleLevel level, ConsoleColor color, fmt::format_string<T...> format, T&&... args) {
    if (level > ConsoleMaxLevel()) return;
    ConsoleWriteFormattedV(level, color, format, fmt::make_format_args(args...));
}

// printf formatting; a format that fails or gives an empty text writes nothing. The formats are C99's
// (gnu_printf), in the Windows build too, where the C library's printf is mingw-w64's C99 one.
void ConsoleWritePrintf(ConsoleLevel level, ConsoleColor color, const char* format, va_list args)
    __attribute__((format(gnu_printf, 3, 0)));

// The printf wrappers, one level and colour each. Errors and warnings are written at the info level: only their
// colour marks them.
template <ConsoleLevel Level, ConsoleColor Color>
__attribute__((format(gnu_printf, 1, 2))) void ConsolePrintfAt(const char* format, ...) {
    va_list args;
    va_start(args, format);
    ConsoleWritePrintf(Level, Color, format, args);
    va_end(args);
}
typedef void ConsolePrintfWrapper(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
inline constexpr ConsolePrintfWrapper* ConsoleErrorf = &ConsolePrintfAt<kLevelInfo, kColorError>;
inline constexpr ConsolePrintfWrapper* ConsoleWarningf = &ConsolePrintfAt<kLevelInfo, kColorWarning>;
inline constexpr ConsolePrintfWrapper* ConsoleInfof = &ConsolePrintfAt<kLevelInfo, kColorDefault>;
inline constexpr ConsolePrintfWrapper* ConsoleDevf = &ConsolePrintfAt<kLevelDev, kColorDefault>;
inline constexpr ConsolePrintfWrapper* ConsoleDevWarningf = &ConsolePrintfAt<kLevelDev, kColorWarning>;
inline constexpr ConsolePrintfWrapper* ConsoleDevErrorf = &ConsolePrintfAt<kLevelDev, kColorError>;
// The info-level wrapper with a colour of the caller's.
void ConsoleInfoColorf(ConsoleColor color, const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));

// Writes text to an attached debugger: to standard error while the process is being traced, else nowhere.
void WriteToDebugger(std::string_view text);
