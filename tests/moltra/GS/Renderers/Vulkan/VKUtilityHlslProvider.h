#pragma once

// The Vulkan device's utility modules made from the Direct3D shaders' HLSL (shaders/dx11 through shaderc), for
// GSDeviceVK::SetUtilityModuleProvider. The program defines CORVANE_SOURCE_DIR.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"
#include "moltra/GS/Renderers/Vulkan/VKShaderCache.h"
#include "tests/support/HlslSpirv/HlslSpirv.h"

namespace vk_test {

inline std::string ReadUtilitySource(const char* path) {
    std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/" + path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text with the CAS headers in place of their includes, as the devices build it.
inline std::string WithCasHeaders(std::string text) {
    static const std::string a = ReadUtilitySource("shaders/common/ffx_a.h");
    static const std::string cas = ReadUtilitySource("shaders/common/ffx_cas.h");
    for (const auto& [line, header] : {std::pair{"#include \"ffx_a.h\"", &a}, std::pair{"#include \"ffx_cas.h\"", &cas}})
        for (size_t at; (at = text.find(line)) != std::string::npos;) text.replace(at, std::string_view(line).size(), *header);
    return text;
}

// The HLSL twin of a utility source: the device's text is its define lines, then the GLSL file. The Direct3D
// devices draw the quads of them all with convert.fx's vertex shader (the overlay's triangles with its own); a
// GLSL file with one fragment entry ("main") has its HLSL entry named here.
struct UtilityTwin {
    const char* glsl;
    const char* hlsl;
    const char* onlyEntry;
    const char* otherEntry = nullptr;  // an entry of the GLSL file that the Direct3D devices take from another file
    const char* otherHlsl = nullptr;
    // A file holding both forms: the device's define that picks the GLSL, the one that picks the HLSL, and the
    // HLSL's entry.
    const char* glslSwitch = nullptr;
    const char* hlslSwitch = nullptr;
    const char* hlslEntry = nullptr;
    bool ownVertexShader = false;  // the twin's vs_main, not convert.fx's
};
inline constexpr UtilityTwin kUtilityTwins[] = {
    {"shaders/vulkan/convert.glsl", "shaders/dx11/convert.fx", nullptr},
    {"shaders/vulkan/merge.glsl", "shaders/dx11/merge.fx", nullptr},
    {"shaders/vulkan/interlace.glsl", "shaders/dx11/interlace.fx", nullptr},
    {"shaders/vulkan/shadeboost.glsl", "shaders/dx11/shadeboost.fx", "ps_main"},
    {"shaders/vulkan/present.glsl", "shaders/dx11/present.fx", nullptr, "ps_arcade_crt", "shaders/dx11/arcade-crt.fx"},
    {"shaders/vulkan/cas.glsl", "shaders/dx11/cas.hlsl", "ps_main"},
    {"shaders/common/fxaa.fx", "shaders/common/fxaa.fx", nullptr, nullptr, nullptr, "FXAA_GLSL_VK", "FXAA_HLSL", "main"},
    {"shaders/vulkan/imgui.glsl", "shaders/dx11/imgui.fx", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, true}};

// The HLSL module of the twin, with the device's defines, the stage's and "__<entry>__"; no words for a source
// without a twin (the device then compiles its GLSL). An entry that does not compile fails the running test.
inline std::optional<std::vector<uint32_t>> UtilityHlslModuleProvider(ShaderKind kind, std::string_view source, const char* entry) {
    static const std::string convert = ReadUtilitySource("shaders/dx11/convert.fx");
    for (const UtilityTwin& twin : kUtilityTwins) {
        static std::map<const char*, std::pair<std::string, std::string>> texts;
        auto& [glsl, hlsl] = texts[twin.glsl];
        if (glsl.empty())
            glsl = WithCasHeaders(ReadUtilitySource(twin.glsl)), hlsl = WithCasHeaders(ReadUtilitySource(twin.hlsl));
        if (!source.ends_with(glsl)) continue;
        const bool vertex = kind == ShaderKind::Vertex;
        testing_support::HlslCompile compile;
        compile.stage = vertex ? testing_support::HlslStage::Vertex : testing_support::HlslStage::Pixel;
        compile.entry = vertex ? "vs_main" : entry ? entry : twin.onlyEntry;
        const bool other = twin.otherEntry && compile.entry == twin.otherEntry;
        static std::map<const char*, std::string> others;
        if (other && others[twin.otherHlsl].empty()) others[twin.otherHlsl] = ReadUtilitySource(twin.otherHlsl);
        compile.source = vertex && !twin.ownVertexShader ? convert : other ? others[twin.otherHlsl] : hlsl;
        std::istringstream lines(std::string(source.substr(0, source.size() - glsl.size())));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string directive, name, value;
            words >> directive >> name >> value;
            EXPECT_EQ(directive, "#define") << line;
            compile.defines.emplace_back(twin.glslSwitch && name == twin.glslSwitch ? twin.hlslSwitch : name, value);
        }
        if (!vertex && twin.hlslEntry) compile.entry = twin.hlslEntry;
        compile.defines.emplace_back(kind == ShaderKind::Vertex ? "VERTEX_SHADER" : "PIXEL_SHADER", "1");
        compile.defines.emplace_back(fmt::format("__{}__", compile.entry), "1");
        compile.registers = testing_support::UtilityRegisterMap();
        testing_support::HlslSpirvResult r = testing_support::CompileHlslToSpirv(compile);
        EXPECT_TRUE(r.words.has_value()) << compile.entry << ": " << r.messages;
        return std::move(r.words);
    }
    return std::nullopt;
}

}  // namespace vk_test
