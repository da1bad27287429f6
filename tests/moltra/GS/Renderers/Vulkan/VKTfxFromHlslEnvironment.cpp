// The device's hardware-draw tests again, with every device of this program taking its hardware-draw modules
// from the Direct3D shader's HLSL (shaders/dx11/tfx.fx through shaderc): the same draws, the same oracles.
// Left out (the program's test filter): the tests of the GLSL text itself and of its compilation, and those whose
// packets leave out the texture-size constants the renderer sets (the HLSL reads the size from HalfTexel, as
// no compiler of the Direct3D devices may query it).

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"
#include "tests/support/HlslSpirv/TfxHlsl.h"

namespace {

const std::string& tfxSource() {
    static const std::string text = [] {
        std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/shaders/dx11/tfx.fx", std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }();
    return text;
}

std::optional<std::vector<uint32_t>> compiled(const testing_support::HlslCompile& c) {
    testing_support::HlslSpirvResult r = testing_support::CompileHlslToSpirv(c);
    EXPECT_TRUE(r.words.has_value()) << r.messages;
    return std::move(r.words);
}

// Set before any test makes a device.
const bool installed = [] {
    GSDeviceVK::TfxModuleProvider provider;
    provider.vertex = [](VertexShaderKey key) { return compiled(testing_support::TfxVertexCompile(tfxSource(), key)); };
    provider.fragment = [](const PixelShaderKey& key, bool inputAttachments) {
        return compiled(testing_support::TfxPixelCompile(tfxSource(), key, inputAttachments));
    };
    GSDeviceVK::DefaultTfxModuleProvider() = std::move(provider);
    return true;
}();

}  // namespace
