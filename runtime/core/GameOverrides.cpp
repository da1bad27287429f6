/*
 * Keeps a process-wide list of game-specific hooks and runs those whose file name, entry point and
 * CRC all fit the loaded ELF. An unset criterion does not restrict the match, so several entries
 * can apply to one game, in turn.
 */
#include "runtime/core/GameOverrides.h"

#include <fmt/format.h>

#include <mutex>
#include <string_view>
#include <vector>

#include "common/LogHistory.h"
#include "common/TextUtil.h"
#include "runtime/core/ProcessRegistry.h"
#include "runtime/core/RomProfiles.h"

namespace {

// A function-local static is built on first use, so entries can be registered even during static
// initialisation of other units.
ProcessRegistry<GameOverride>& overrideRegistry() {
    static ProcessRegistry<GameOverride> registry;
    return registry;
}

}  // namespace

void applyGameOverrides(PS2Runtime& runtime, const std::string& elfPath, uint32_t entryPoint, uint32_t crc32,
                        bool crcKnown) {
    // Looping over a snapshot means an apply function that changes the registry does not disturb
    // this pass.
    const std::vector<GameOverride> entries = overrideRegistry().snapshot();
    if (entries.empty()) return;
    const std::string name = elfFileName(elfPath);
    unsigned applied = 0;
    for (const GameOverride& entry : entries) {
        if (!entry.apply) continue;
        if (entry.elfFileName != nullptr && entry.elfFileName[0] != '\0' &&
            !TextUtil::EqualsIgnoringCase(entry.elfFileName, name))
            continue;
        if (entry.entryPoint != 0 && entry.entryPoint != entryPoint) continue;
        // An entry that names a CRC is skipped when the CRC is unknown.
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
    overrideRegistry().add(std::move(entry));
}

void clearGameOverrides() {
    overrideRegistry().clear();
}
