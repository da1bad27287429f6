#pragma once
// A process-wide list of entries that callers (a test, a port) register and the ELF loader reads whole. Safe from
// any thread; entries keep their registration order.

#include <mutex>
#include <utility>
#include <vector>

template <typename T>
class ProcessRegistry {
public:
    void add(T entry) {
        std::lock_guard lock(m_mutex);
        m_entries.push_back(std::move(entry));
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_entries.clear();
    }
    std::vector<T> snapshot() const {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<T> m_entries;
};
