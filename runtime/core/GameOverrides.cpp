#include "runtime/core/GameOverrides.h"

#include <fmt/format.h>

#include <cctype>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/LogHistory.h"
#include "runtime/core/RomProfiles.h"

namespace {

struct OverrideRegistry {
    std::mutex mutex;
    std::vector<GameOverride> entries;
};
OverrideRegistry& overrideRegistry() {
    static OverrideRegistry registry;
    return registry;
}

bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

void applyGameOverrides(PS2Runtime& runtime, const std::string& elfPath, uint32_t entryPoint, uint32_t crc32,
                        bool crcKnown) {
    std::vector<GameOverride> entries;
    {
        OverrideRegistry& registry = overrideRegistry();
        std::lock_guard lock(registry.mutex);
        entries = registry.entries;
    }
    if (entries.empty()) return;
    const std::string name = elfFileName(elfPath);
    unsigned applied = 0;
    for (const GameOverride& entry : entries) {
        if (!entry.apply) continue;
        if (entry.elfFileName != nullptr && entry.elfFileName[0] != '\0' &&
            !sameNameIgnoringCase(entry.elfFileName, name))
            continue;
        if (entry.entryPoint != 0 && entry.entryPoint != entryPoint) continue;
        if (entry.crc32 != 0 && !(crcKnown && entry.crc32 == crc32)) continue;
        const char* display =
            (entry.displayName != nullptr && entry.displayName[0] != '\0') ? entry.displayName : "unnamed";
        writeRuntimeLogLine(fmt::format("[game_overrides] applying '{}'\n", display));
        entry.apply(runtime);
        ++applied;
    }
    if (applied > 0) writeRuntimeLogLine(fmt::format("[game_overrides] applied {} matching override(s).\n", applied));
}

void registerGameOverride(GameOverride entry) {
    OverrideRegistry& registry = overrideRegistry();
    std::lock_guard lock(registry.mutex);
    registry.entries.push_back(std::move(entry));
}

void clearGameOverrides() {
    OverrideRegistry& registry = overrideRegistry();
    std::lock_guard lock(registry.mutex);
    registry.entries.clear();
}
