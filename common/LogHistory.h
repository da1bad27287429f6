#pragma once

// Runtime log lines: written whole to standard output, then kept in a process-wide history of the
// most recent lines, numbered from 1 in the order they were appended.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct LogHistoryEntry {
    uint64_t sequence;
    std::string text;  // the line as written, line end included
};

class LogHistory {
public:
    static constexpr size_t kCapacity = 4096;

    // Appends one line under the lock; an empty text is neither numbered nor stored.
    void append(std::string_view text);
    // A copy of the kept lines, oldest first.
    std::vector<LogHistoryEntry> snapshot() const;

private:
    mutable std::mutex m_mutex;
    std::deque<LogHistoryEntry> m_entries;
    uint64_t m_nextSequence = 1;
};

// The process-wide history, created on the first use and destroyed at exit.
LogHistory& logHistory();
void appendLogHistory(std::string_view text);

// The runtime log-line convention: the whole line to standard output in one write, then into the
// history. An empty line only flushes standard output.
void writeRuntimeLogLine(std::string_view line);
