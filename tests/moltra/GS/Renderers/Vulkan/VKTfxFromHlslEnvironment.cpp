// The device's hardware-draw tests again, with every device of this program taking its hardware-draw modules
// from the Direct3D shader's HLSL (shaders/dx11/tfx.fx through shaderc): the same draws, the same oracles.
// Left out (the program's test filter): the tests of the GLSL text itself and of its compilation, and those whose
// packets leave out the texture-size constants the renderer sets (the HLSL reads the size from HalfTexel, as
// no compiler of the Direct3D devices may query it).

#include "tests/moltra/GS/Renderers/Vulkan/VKTfxHlslProvider.h"

namespace {

// Set before any test makes a device.
const bool installed = [] {
    GSDeviceVK::DefaultTfxModuleProvider() = vk_test::TfxHlslModuleProvider();
    return true;
}();

}  // namespace
