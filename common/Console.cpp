/*
 * Splits log text into lines and gives each line to the sinks whose threshold admits its level.
 * The formatting entry points first compare the level with a cached maximum, so a message no sink
 * wants costs no formatting. They then pass through ConsoleWriteLines to writeLine, which calls
 * the sinks in turn. Thresholds start at 0, so nothing is written until a set-up call raises one.
 * The log file is guarded by a mutex; the other settings are atomics.
 */
#include "common/Console.h"

#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/ConsoleSinks.h"
#include "common/SmallString.h"

namespace {

constexpr std::array<std::string_view, kConsoleColorCount> kColorSequences = {
    "\x1b[0m",          // 0 reset
    "\x1b[30m\x1b[1m",  // 1 bold black
    "\x1b[32m",         // 2 green
    "\x1b[31m",         // 3 red
    "\x1b[34m",         // 4 blue
    "\x1b[35m",         // 5 magenta
    "\x1b[35m",         // 6 magenta
    "\x1b[37m",         // 7 white
    "\x1b[36m",         // 8 cyan
    "\x1b[33m",         // 9 yellow
    "\x1b[37m",         // 10 white
    "\x1b[30m\x1b[1m",  // 11 bold black
    "\x1b[31m\x1b[1m",  // 12 bold red
    "\x1b[32m\x1b[1m",  // 13 bold green
    "\x1b[34m\x1b[1m",  // 14 bold blue
    "\x1b[35m\x1b[1m",  // 15 bold magenta
    "\x1b[35m\x1b[1m",  // 16 bold magenta
    "\x1b[37m\x1b[1m",  // 17 bold white
    "\x1b[36m\x1b[1m",  // 18 bold cyan
    "\x1b[33m\x1b[1m",  // 19 bold yellow
    "\x1b[37m\x1b[1m",  // 20 bold white
};

constexpr size_t kInlineLine = 512;       // console lines below this are built without the heap
constexpr size_t kInlineFormatted = 500;  // inline room of the brace formatter
constexpr int kSinkCount = 4;

// Thresholds are written only by the set-up calls and read everywhere; relaxed atomics keep that
// free of data races at the cost of a plain load.
std::array<std::atomic<ConsoleLevel>, kSinkCount> s_thresholds{};
// Caches the largest entry of s_thresholds, so each change of a threshold must be followed by
// updateMaxLevel, or the early level tests drop wanted messages.
std::atomic<ConsoleLevel> s_maxLevel{0};
std::atomic<ConsoleCallback> s_callback{nullptr};
std::atomic<int> s_errorFd{STDERR_FILENO};
std::atomic<int> s_infoFd{STDOUT_FILENO};

// Owns the open log file: it is closed on replacement or at normal process exit.
struct LogFile {
    std::mutex mutex;
    std::FILE* file = nullptr;
    ~LogFile() {
        if (file) std::fclose(file);
    }
};
LogFile s_logFile;

const auto s_startTime = std::chrono::steady_clock::now();

ConsoleLevel threshold(ConsoleSink sink) {
    return s_thresholds[static_cast<int>(sink)].load(std::memory_order_relaxed);
}

// Scans all sinks again because lowering one threshold may lower the maximum, which a comparison
// with the new value alone would miss.
void updateMaxLevel() {
    ConsoleLevel max = 0;
    for (const auto& t : s_thresholds) max = std::max(max, t.load(std::memory_order_relaxed));
    s_maxLevel.store(max, std::memory_order_relaxed);
}

float secondsSinceStart() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - s_startTime).count();
}

void appendTimeStamp(SmallStringBase& line, float seconds) {
    SmallStringFormatTo(line, "[{:10.4f}] ", seconds);
}

void writeAll(int fd, std::string_view bytes) {
    // One write call per line keeps lines whole; a failed or short write is not reported.
    [[maybe_unused]] const ssize_t written = ::write(fd, bytes.data(), bytes.size());
}

void writeConsoleLine(ConsoleLevel level, ConsoleColor color, std::string_view text) {
    // The cast turns a negative colour into a huge index, so one comparison catches both ends of
    // the range.
    const auto colorIndex = static_cast<size_t>(color) < kColorSequences.size() ? color : 0;
    SmallString<kInlineLine> line;
    // The additions take 27 bytes at most while the stamp keeps its usual width: 9 for the longest
    // colour, 13 for the stamp, 4 for the reset and 1 for the line feed.
    line.reserve(static_cast<uint32_t>(text.size() + 32));
    line.append(kColorSequences[colorIndex]);
    appendTimeStamp(line, secondsSinceStart());
    line.append(text);
    line.append(kColorSequences[0]);
    line.append('\n');
    writeAll(level <= kLevelWarning ? s_errorFd.load() : s_infoFd.load(), line.view());
}

void writeDebuggerLine(std::string_view text) {
    SmallString<kInlineLine> line(text);
    line.append('\n');
    WriteToDebugger(line.view());
}

void writeFileLine(std::string_view text) {
    // Held through the flush, so lines of different threads don't mix and SetLogFile can't close
    // the file in the middle of a write.
    std::lock_guard lock(s_logFile.mutex);
    if (!s_logFile.file) return;
    // An empty view may carry a null data pointer, which must not be handed to the string
    // conversion; both branches give the same line layout.
    if (text.empty())
        std::fprintf(s_logFile.file, "[%10.4f] \n", secondsSinceStart());
    else
        std::fprintf(s_logFile.file, "[%10.4f] %.*s\n", secondsSinceStart(), static_cast<int>(text.size()),
                     text.data());
    std::fflush(s_logFile.file);
}

void writeLine(ConsoleLevel level, ConsoleColor color, std::string_view text) {
    // Without this test a level 0 message would reach even switched-off sinks, as 0 <= 0 holds.
    if (level < kLevelError) return;  // level 0 is "off", never a message level
    if (level <= threshold(ConsoleSink::Console)) writeConsoleLine(level, color, text);
    if (level <= threshold(ConsoleSink::Debugger)) writeDebuggerLine(text);
    if (level <= threshold(ConsoleSink::File)) writeFileLine(text);
    if (level <= threshold(ConsoleSink::Callback)) {
        // Loaded once, so the null test and the call use the same pointer even if another thread
        // swaps the callback in between.
        if (const auto callback = s_callback.load(std::memory_order_relaxed)) {
            // The callback receives the address of this local, so it must copy whatever it wants
            // to keep after returning.
            const std::string_view line = text;
            callback(level, color, &line);
        }
    }
}

// Reads the status afresh on each call, so a tracer that attaches or leaves while the program runs
// is noticed. An unreadable status file counts as no tracer.
bool debuggerAttached() {
    // A tracer shows in /proc/self/status as a non-zero "TracerPid:".
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (!status) return false;
    char row[256];
    long tracer = 0;
    while (std::fgets(row, sizeof(row), status))
        if (std::sscanf(row, "TracerPid: %ld", &tracer) == 1) break;
    std::fclose(status);
    return tracer != 0;
}

}  // namespace

ConsoleLevel ConsoleMaxLevel() {
    return s_maxLevel.load(std::memory_order_relaxed);
}

void ConsoleSetCallbackSink(ConsoleLevel level, ConsoleCallback callback) {
    s_callback.store(callback, std::memory_order_relaxed);
    s_thresholds[static_cast<int>(ConsoleSink::Callback)].store(callback ? level : 0, std::memory_order_relaxed);
    updateMaxLevel();
}

// "a\n\nb" gives the lines "a", "" and "b", while "a\n" gives "a" and a final empty line.
void ConsoleWriteLines(ConsoleLevel level, ConsoleColor color, std::string_view text) {
    for (;;) {
        const size_t feed = text.find('\n');
        if (feed == std::string_view::npos) break;
        // An empty piece is replaced by a default view, so its data pointer is null as the
        // callback's contract promises, not a pointer into the text.
        writeLine(level, color, feed ? text.substr(0, feed) : std::string_view{});
        text.remove_prefix(feed + 1);
    }
    writeLine(level, color, text.empty() ? std::string_view{} : text);
}

void ConsoleWrite(ConsoleLevel level, ConsoleColor color, std::string_view text) {
    if (level > ConsoleMaxLevel()) return;
    ConsoleWriteLines(level, color, text);
}

void ConsoleWriteFormattedV(ConsoleLevel level, ConsoleColor color, fmt::string_view format, fmt::format_args args) {
    if (level > ConsoleMaxLevel()) return;
    // Results up to 500 characters stay in the inline buffer; longer ones move to the heap.
    fmt::basic_memory_buffer<char, kInlineFormatted> buffer;
    fmt::vformat_to(std::back_inserter(buffer), format, args);
    ConsoleWriteLines(level, color, std::string_view(buffer.data(), buffer.size()));
}

void ConsoleWritePrintf(ConsoleLevel level, ConsoleColor color, const char* format, va_list args) {
    if (level > ConsoleMaxLevel()) return;
    va_list measureArgs;
    // The measuring pass uses up the list it is given, so it works on a copy and leaves args for
    // the real pass.
    va_copy(measureArgs, args);
    const int length = std::vsnprintf(nullptr, 0, format, measureArgs);
    va_end(measureArgs);
    if (length <= 0) return;

    char local[kInlineLine];
    std::unique_ptr<char[]> heap;
    char* out = local;
    // The terminator needs a byte too: a length of 511 still fits the local array, while 512 goes
    // to the heap.
    if (static_cast<size_t>(length) >= sizeof(local)) {
        // When memory runs out the message is dropped, so logging throws no exception here.
        heap.reset(new (std::nothrow) char[static_cast<size_t>(length) + 1]);
        if (!heap) return;
        out = heap.get();
    }
    // A length that differs from the measured one means the two passes disagree, and the text is
    // dropped.
    if (std::vsnprintf(out, static_cast<size_t>(length) + 1, format, args) != length) return;
    ConsoleWriteLines(level, color, std::string_view(out, static_cast<size_t>(length)));
}

void ConsoleInfoColorf(ConsoleColor color, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ConsoleWritePrintf(kLevelInfo, color, format, args);
    va_end(args);
}

void WriteToDebugger(std::string_view text) {
    // Goes to the real standard error, whatever descriptors SetConsoleOutputs has chosen.
    if (debuggerAttached()) writeAll(STDERR_FILENO, text);
}

namespace console_detail {

void SetSinkThreshold(ConsoleSink sink, ConsoleLevel level) {
    s_thresholds[static_cast<int>(sink)].store(level, std::memory_order_relaxed);
    updateMaxLevel();
}

void SetConsoleOutputs(int errorFd, int infoFd) {
    s_errorFd.store(errorFd);
    s_infoFd.store(infoFd);
}

// Takes ownership of the file. It must not be the one already installed, since that one is closed
// first.
void SetLogFile(std::FILE* file) {
    std::lock_guard lock(s_logFile.mutex);
    if (s_logFile.file) std::fclose(s_logFile.file);
    s_logFile.file = file;
}

std::string FormatTimeStamp(float seconds) {
    SmallString<32> stamp;
    appendTimeStamp(stamp, seconds);
    return std::string(stamp.view());
}

}  // namespace console_detail
