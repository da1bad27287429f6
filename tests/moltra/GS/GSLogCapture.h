#pragma once

// Collects the log lines the renderer writes (from any thread) while an object of this type lives, up to the
// level given (information by default).

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/Console.h"

namespace gs_test {

class LogCapture {
public:
    explicit LogCapture(ConsoleLevel level = kLevelInfo) {
        clear();
        ConsoleSetCallbackSink(level, &record);
    }
    ~LogCapture() { ConsoleSetCallbackSink(0, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    static std::vector<std::string> lines() {
        std::lock_guard lock(state().mutex);
        return state().lines;
    }
    static void clear() {
        std::lock_guard lock(state().mutex);
        state().lines.clear();
    }
    // The index of the first line holding text, or -1.
    static int find(std::string_view text) {
        const std::vector<std::string> all = lines();
        const auto it = std::find_if(all.begin(), all.end(),
                                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
        return it == all.end() ? -1 : static_cast<int>(it - all.begin());
    }
    static bool has(std::string_view text) { return find(text) >= 0; }

private:
    struct State {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    static State& state() {
        static State s;
        return s;
    }
    static void record(ConsoleLevel, ConsoleColor, const std::string_view* line) {
        std::lock_guard lock(state().mutex);
        state().lines.emplace_back(line ? *line : std::string_view());
    }
};

}  // namespace gs_test
