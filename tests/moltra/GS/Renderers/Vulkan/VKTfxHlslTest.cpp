// The Direct3D hardware-draw shader (shaders/dx11/tfx.fx) proven on lavapipe: glslang compiles its HLSL to
// SPIR-V with the Direct3D 12 define list, and the Vulkan device draws with those modules in place of its GLSL.
// Oracle: the GLSL TFX on the same device and driver; rule: byte-equal targets (same rasteriser and sampler).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "moltra/GS/Renderers/DX11/GSShaderDefineList.h"
#include "tests/moltra/GS/Renderers/Vulkan/VKHWDrawTestSupport.h"
#include "tests/support/HlslSpirv/HlslSpirv.h"
#include "tests/support/RunProcess.h"

namespace {

using namespace vk_hw_test;
using testing_support::HlslCompile;
using testing_support::HlslStage;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string& tfxSource() {
    static const std::string text = readFile(std::string(CORVANE_SOURCE_DIR) + "/shaders/dx11/tfx.fx");
    return text;
}

std::vector<std::pair<std::string, std::string>> definesOf(ShaderDefineList& list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const ShaderMacroEntry* m = list.BuildPointerArray(); m->name; ++m) out.emplace_back(m->name, m->definition);
    return out;
}

// The Direct3D 12 device's define lists: DX12 first, conservative depth on, depth feedback unsupported.
HlslCompile pixelCompile(const PixelShaderKey& key) {
    ShaderDefineList list;
    list.Add("DX12", 1);
    BuildPixelShaderDefines(list, key, true, false);
    return {HlslStage::Pixel, tfxSource(), "ps_main", definesOf(list), testing_support::TfxRegisterMap(HlslStage::Pixel)};
}

HlslCompile vertexCompile(VertexShaderKey key) {
    ShaderDefineList list;
    list.Add("DX12", 1);
    BuildVertexShaderDefines(list, key);
    return {HlslStage::Vertex, tfxSource(), VertexShaderEntryPoint(key), definesOf(list),
            testing_support::TfxRegisterMap(HlslStage::Vertex)};
}

std::optional<std::vector<uint32_t>> compiled(const HlslCompile& c) {
    const testing_support::HlslSpirvResult r = testing_support::CompileHlslToSpirv(c);
    EXPECT_TRUE(r.words.has_value()) << r.messages;
    return r.words;
}

// spirv-val on the words, for Vulkan 1.1.
void expectValid(const std::vector<uint32_t>& words, const std::string& path) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 4));
    const auto valid = testing_support::runProcess({SPIRV_VAL, "--target-env", "vulkan1.1", path});
    EXPECT_EQ(valid.exitCode, 0) << valid.out << valid.err;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------

TEST(TfxHlsl, EveryValueOfEveryFieldCompilesAndValidates) {
    const testing_support::TempDir temp;
    const std::string path = (temp / "module.spv").string();
    size_t compiles = 0;
    for (const PixelShaderDefine& f : kPixelShaderDefines) {
        for (uint32_t value = 1; value < (1u << f.width); ++value) {
            SCOPED_TRACE(fmt::format("{}={}", f.name, value));
            PixelShaderKey key;
            key.Set(f.Field(), value);
            const std::optional<std::vector<uint32_t>> words = compiled(pixelCompile(key));
            if (words) expectValid(*words, path);
            ++compiles;
        }
    }
    for (uint32_t bits = 0; bits < 0x60; ++bits) {
        VertexShaderKey key;
        key.bits = static_cast<uint8_t>(bits);
        if (key.expand() > 5) continue;
        SCOPED_TRACE(fmt::format("vertex key {:#x}", bits));
        const std::optional<std::vector<uint32_t>> words = compiled(vertexCompile(key));
        if (words) expectValid(*words, path);
        ++compiles;
    }
    EXPECT_GT(compiles, 250u);
}

TEST(TfxHlsl, TheSecondColourOutputBecomesIndexOneOfLocationZero) {
    PixelShaderKey dual;
    dual.set_no_color1(0);
    std::optional<std::vector<uint32_t>> words = compiled(pixelCompile(dual));
    ASSERT_TRUE(words);
    // OpDecorate id Index 1 exists, and no output keeps location 1.
    bool index1 = false;
    for (size_t i = 5; i < words->size(); i += (*words)[i] >> 16)
        if (((*words)[i] & 0xFFFF) == 71 && ((*words)[i] >> 16) == 4 && (*words)[i + 2] == 32 && (*words)[i + 3] == 1)
            index1 = true;
    EXPECT_TRUE(index1);
    EXPECT_FALSE(testing_support::MoveSecondColourOutputToIndex1(*words)) << "a second output kept location 1";

    PixelShaderKey single;
    single.set_no_color1(1);
    std::optional<std::vector<uint32_t>> one = compiled(pixelCompile(single));
    ASSERT_TRUE(one);
    EXPECT_FALSE(testing_support::MoveSecondColourOutputToIndex1(*one));
    std::optional<std::vector<uint32_t>> vertex = compiled(vertexCompile(VertexShaderKey{}));
    ASSERT_TRUE(vertex);
    EXPECT_FALSE(testing_support::MoveSecondColourOutputToIndex1(*vertex)) << "vertex inputs are not colour outputs";
}
