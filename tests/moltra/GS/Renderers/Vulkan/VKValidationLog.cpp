/*
 * Sets up the layer's settings file and log on the first call, then empties the log or filters it
 * for error lines. The first call has to come before the layer reads its settings.
 */
#include "tests/moltra/GS/Renderers/Vulkan/VKValidationLog.h"

#include <fstream>

#include "tests/support/TempDir.h"

namespace vk_test {

const ValidationLogFiles& ProcessValidationLog() {
    static const testing_support::TempDir folder;
    // Runs once per process; the folder is declared first because this initialiser writes into it.
    static const ValidationLogFiles files = [] {
        ValidationLogFiles f{folder.path(), folder / "errors.txt"};
        folder.write("vk_layer_settings.txt",
                     "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
                     "khronos_validation.report_flags = error\n"
                     "khronos_validation.log_filename = " +
                         f.log.string() + "\n");
        return f;
    }();
    return files;
}

void ClearValidationLog() {
    // Opening with trunc is the whole action: it leaves an empty file.
    std::ofstream(ProcessValidationLog().log, std::ios::trunc);
}

bool IsValidationErrorLine(const std::string& line) {
    return line.starts_with("VUID") || line.find("Validation Error") != std::string::npos;
}

// A log that does not exist yet gives an empty list.
std::vector<std::string> ValidationLogErrors() {
    std::vector<std::string> errors;
    std::ifstream log(ProcessValidationLog().log);
    for (std::string line; std::getline(log, line);)
        if (IsValidationErrorLine(line)) errors.push_back(line);
    return errors;
}

}  // namespace vk_test
