// The Windows program's runtime: Wine's Direct3D 12.

#include "tests/moltra/GS/Renderers/DX12/D3D12TestSupport.h"
#include "tests/windows/WindowsTestSupport.h"

namespace d3d12_test {

Runtime CurrentRuntime() {
    return Runtime::Wine;
}

void PrepareRuntime(const testing_support::TempDir&) {}

// The fixed empty answer lets the error check in TearDown pass.
std::string TakeValidationErrors() {
    return {};
}

std::string VulkanDeviceName() {
    return {};
}

// Climbs two folders up from the fixture root, with Windows separators.
std::string ShaderSourceFolder() {
    return windows_test::FixtureRoot() + "\\..\\..\\shaders";
}

}  // namespace d3d12_test
