/*
 * Lines go to standard output first and then into one mutex-guarded deque, which drops its oldest
 * entries past the capacity.
 */
#include "common/LogHistory.h"

#include <cstdio>

void LogHistory::append(std::string_view text) {
    if (text.empty()) return;
    std::lock_guard lock(m_mutex);
    // The number is taken under the same lock as the insertion, so deque order and sequence order
    // agree.
    m_entries.push_back({m_nextSequence++, std::string(text)});
    while (m_entries.size() > kCapacity) m_entries.pop_front();
}

std::vector<LogHistoryEntry> LogHistory::snapshot() const {
    std::lock_guard lock(m_mutex);
    return {m_entries.begin(), m_entries.end()};
}

LogHistory& logHistory() {
    static LogHistory history;
    return history;
}

void appendLogHistory(std::string_view text) {
    if (text.empty()) return;
    logHistory().append(text);
}

void writeRuntimeLogLine(std::string_view line) {
    if (line.empty()) {
        std::fflush(stdout);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    appendLogHistory(line);
}
