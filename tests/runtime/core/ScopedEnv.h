#pragma once
// Sets (or unsets, with null) environment variables for one scope and restores them after.

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class ScopedEnv {
public:
    ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name);
            m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
    }
    ~ScopedEnv() {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// The window switches the runtime reads, all cleared: a test sets the ones it needs on top.
inline ScopedEnv clearedWindowSwitches() {
    return ScopedEnv{
        {"ZOR7_HIDDEN_PROBE", nullptr}, {"ZOR7_TEST_PRESENT_SIZE", nullptr}, {"ZOR7_PLAY", nullptr},
        {"ZOR7_RESOLUTION", nullptr},   {"ZOR7_START_FULLSCREEN", nullptr},  {"ZOR7_TEST_HOST_AUDIO", nullptr},
        {"ORUN_IOP_THREAD", nullptr}};
}
