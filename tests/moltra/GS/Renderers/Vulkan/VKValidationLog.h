#pragma once

// The validation layer's error log: a settings file that has the layer write every error it reports to a file as
// well, so that errors reported while no messenger exists (creating and destroying the instance, a device without
// the debug option) are seen too. The layer reads its settings once in a process, so both files are the process's.

#include <filesystem>
#include <string>
#include <vector>

namespace vk_test {

struct ValidationLogFiles {
    std::filesystem::path settingsFolder;  // for VK_LAYER_SETTINGS_PATH
    std::filesystem::path log;
};
const ValidationLogFiles& ProcessValidationLog();

// For VK_LAYER_ENABLES: the synchronisation checks on.
inline constexpr char kValidationEnables[] = "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT";

void ClearValidationLog();
// The lines of the log that report an error.
std::vector<std::string> ValidationLogErrors();
// Whether a line of the layer's (in the log or through a messenger) reports an error.
bool IsValidationErrorLine(const std::string& line);

}  // namespace vk_test
