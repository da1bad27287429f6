// The Linux program's runtime: libvkd3d on lavapipe.

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "tests/moltra/GS/Renderers/DX12/D3D12TestSupport.h"
#include "tests/support/RunProcess.h"

// The simultaneous-access textures ask lavapipe for 2^64-1 bytes, through libvkd3d's sizing of the 64 KiB
// undefined-swizzle layout; the driver expects a null answer, which the sanitizer's allocator gives only when told.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}

namespace d3d12_test {

Runtime CurrentRuntime() {
    return Runtime::Vkd3d;
}

void PrepareRuntime(const testing_support::TempDir& folder) {
    static void* const lavapipe = dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
    (void)lavapipe;
    const std::filesystem::path runtime = folder / "runtime";
    std::filesystem::create_directories(runtime);
    chmod(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

std::string VulkanDeviceName() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const testing_support::ProcessResult r = testing_support::runProcess(
        {VULKANINFO, "--summary"}, {}, {std::string("XDG_RUNTIME_DIR=") + (runtime ? runtime : ""), "DISPLAY="});
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t name = line.find("deviceName");
        const size_t equals = line.find('=', name);
        if (name == std::string::npos || equals == std::string::npos) continue;
        const size_t start = line.find_first_not_of(' ', equals + 1);
        return line.substr(start, line.find_last_not_of(" \r") + 1 - start);
    }
    ADD_FAILURE() << "vulkaninfo names no device: " << r.err;
    return {};
}

}  // namespace d3d12_test
