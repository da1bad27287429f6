// The Linux program's runtime: libvkd3d on lavapipe.

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/moltra/GS/Renderers/DX12/D3D12TestSupport.h"
#include "tests/support/RunProcess.h"

namespace d3d12_test {

Runtime CurrentRuntime() {
    return Runtime::Vkd3d;
}

std::string ShaderSourceFolder() {
    // The two literals are joined at compile time, so the macro has to expand to a string literal.
    return CORVANE_SOURCE_ROOT "/shaders";
}

namespace {

// The layer reads its settings once per process, so its error file is the process's.
const testing_support::TempDir& validationFolder() {
    // Made on first use and kept until the process ends, so the settings written for each test
    // name the same log.
    static const testing_support::TempDir folder;
    return folder;
}

std::filesystem::path validationLog() {
    return validationFolder() / "errors.txt";
}

// How many bytes of the log TakeValidationErrors has already handed out.
size_t s_errorsSeen = 0;

}  // namespace

// Has to run before a device is created, since the Vulkan loader and the layer take these
// variables from the environment.
void PrepareRuntime(const testing_support::TempDir& folder) {
    // Lavapipe's libraries stay mapped, so that what it keeps for the process's life is still reachable from them
    // when the leak check runs at exit.
    static void* const lavapipe = dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
    (void)lavapipe;
    validationFolder().write("vk_layer_settings.txt",
                             "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
                             "khronos_validation.report_flags = error\n"
                             "khronos_validation.log_filename = " +
                                 validationLog().string() + "\n");
    setenv("VK_LAYER_SETTINGS_PATH", validationFolder().path().c_str(), 1);
    setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);
    const std::filesystem::path runtime = folder / "runtime";
    std::filesystem::create_directories(runtime);
    // The XDG rules ask for a runtime folder that only its owner can access.
    chmod(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

// Returns what was added since the last call: with 300 bytes seen and 420 in the file, the last
// 120. A log that doesn't exist reads as empty.
std::string TakeValidationErrors() {
    std::ifstream file(validationLog());
    const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (all.size() <= s_errorsSeen) return {};
    std::string fresh = all.substr(s_errorsSeen);
    s_errorsSeen = all.size();
    return fresh;
}

std::string VulkanDeviceName() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const testing_support::ProcessResult r = testing_support::runProcess(
        {VULKANINFO, "--summary"}, {}, {std::string("XDG_RUNTIME_DIR=") + (runtime ? runtime : ""), "DISPLAY="});
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t name = line.find("deviceName");
        // When the name isn't found, the search for '=' starts at npos and finds nothing either,
        // so the check below skips the line.
        const size_t equals = line.find('=', name);
        if (name == std::string::npos || equals == std::string::npos) continue;
        const size_t start = line.find_first_not_of(' ', equals + 1);
        // Trims both ends of the value: "deviceName = lvp" starts at 13 and ends at 15, giving 15
        // + 1 - 13 = 3 characters.
        return line.substr(start, line.find_last_not_of(" \r") + 1 - start);
    }
    // The calling test fails, but goes on with an empty name.
    ADD_FAILURE() << "vulkaninfo names no device: " << r.err;
    return {};
}

}  // namespace d3d12_test
