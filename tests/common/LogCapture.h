/*
 * Collects log lines into one process-wide list so that a test can inspect them. The constructor
 * empties the list before it registers the static callback, and the destructor takes the callback
 * out again. The mutex and the list are function-local statics shared by all instances, so a
 * second capture made while one is alive would wipe the first one's lines, and its end would stop
 * the recording for both.
 */
#pragma once

#include "common/Console.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

// Collects every log line of levels 1-4 while it lives (through the host callback sink).
class LogCapture {
public:
    LogCapture() {
        std::lock_guard lock(mutex());
        lines().clear();
        ConsoleSetCallbackSink(kLevelDev, &LogCapture::record);
    }
    ~LogCapture() { ConsoleSetCallbackSink(0, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const {
        std::lock_guard lock(mutex());
        return lines();
    }
    bool Contains(const std::string& line) const {
        const auto all = Lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    void Clear() {
        std::lock_guard lock(mutex());
        lines().clear();
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
    static void record(ConsoleLevel, ConsoleColor, const std::string_view* line) {
        std::lock_guard lock(mutex());
        // A view whose data() is null is stored as an empty line.
        lines().emplace_back(line->data() ? std::string(*line) : std::string());
    }
};

}  // namespace testing_support
