#pragma once

// The Vulkan device's hardware-draw modules made from the Direct3D shader's HLSL (shaders/dx11/tfx.fx through
// shaderc, with the Direct3D 12 define lists); a variant that does not compile fails the running test. The
// program defines CORVANE_SOURCE_DIR.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"
#include "tests/support/HlslSpirv/TfxHlsl.h"

namespace vk_test {

inline const std::string& TfxHlslSource() {
    static const std::string text = [] {
        std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/shaders/dx11/tfx.fx", std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }();
    return text;
}

inline std::optional<std::vector<uint32_t>> CompiledOrFailure(const testing_support::HlslCompile& compile) {
    testing_support::HlslSpirvResult r = testing_support::CompileHlslToSpirv(compile);
    EXPECT_TRUE(r.words.has_value()) << r.messages;
    return std::move(r.words);
}

inline GSDeviceVK::TfxModuleProvider TfxHlslModuleProvider() {
    GSDeviceVK::TfxModuleProvider provider;
    provider.vertex = [](VertexShaderKey key) {
        return CompiledOrFailure(testing_support::TfxVertexCompile(TfxHlslSource(), key));
    };
    provider.fragment = [](const PixelShaderKey& key, bool inputAttachments) {
        return CompiledOrFailure(testing_support::TfxPixelCompile(TfxHlslSource(), key, inputAttachments));
    };
    return provider;
}

}  // namespace vk_test
