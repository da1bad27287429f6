// The utility pipelines on lavapipe: all 109 made at creation, the CAS feature only with both CAS pipelines,
// a missing source, the convert switches against golden texts, and every GLSL text a maker compiles checked by
// a second compiler (glslangValidator for Vulkan 1.1).

#include <gmock/gmock.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "moltra/GS/Renderers/Common/GSConvertPipelines.h"
#include "tests/moltra/GS/Renderers/Vulkan/VKTestSupport.h"

namespace {

namespace fs = std::filesystem;
using vk_test::CallReal;
using vk_test::ScopedVkEntry;

// Reads in binary so that the bytes stay as they are. A file that cannot be opened gives an empty
// string, which shows up only later as a mismatch.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

using VKUtilityPipelinesTest = vk_test::VKTest;

TEST(VKConvertDefinesTest, EqualTheGoldenTexts) {
    using namespace shader_convert;
    // The selector holds the shader in its low bits, the colour write mask from bit 8 up and the
    // depth-output flag. Since << binds tighter than |, the mask term is 0xF00.
    EXPECT_EQ(GSDeviceVK::ConvertFragmentDefines(kDepthCopy | 0xF << 8 | kConvertDepthOutputBit),
              readText(fs::path(VK_GOLDEN_DIR) / "convert_defines_depth_copy_depth.txt"));
    EXPECT_EQ(GSDeviceVK::ConvertFragmentDefines(kDatm0 | 0xF << 8),
              readText(fs::path(VK_GOLDEN_DIR) / "convert_defines_datm0.txt"));
}

TEST_F(VKUtilityPipelinesTest, CreationMakesAllOfThem) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    // Adding or removing a utility pipeline changes this count, and can also shift the call
    // numbers in the CAS test and the sum that closes the last test.
    EXPECT_EQ(device->UtilityPipelineCount(), 112u);
    EXPECT_TRUE(device->HasFeature(gs_device_feature::kCasSharpening));
    EXPECT_TRUE(device->casSupported);
    for (uint32_t i = 0; i < kConvertPipelineCount; ++i)
        EXPECT_NE(device->ConvertPipelineForKey(ConvertPipelineSelectorList()[i]), VK_NULL_HANDLE) << i;
}

TEST_F(VKUtilityPipelinesTest, CasSharpeningNeedsBothPipelines) {
    // The pipelines are made one call each; the CAS pair are the 110th and 111th.
    int calls = 0;
    // The hook has to be in place before CreateDevice, which makes the pipelines. It hands 110
    // calls to the real entry point and fails the next.
    ScopedVkEntry<vkCreateGraphicsPipelines> failSecondCas(
        [&](VkDevice d, VkPipelineCache cache, uint32_t n, const VkGraphicsPipelineCreateInfo* info,
            const VkAllocationCallbacks* a, VkPipeline* out) {
            if (++calls == 111) return VK_ERROR_OUT_OF_HOST_MEMORY;
            return CallReal<vkCreateGraphicsPipelines>(d, cache, n, info, a, out);
        });
    EXPECT_FALSE(CreateDevice());
    // Still 111: creation asks for no further pipeline after the failure. The first CAS pipeline
    // exists by then, so the feature must depend on both handles.
    EXPECT_EQ(calls, 111);
    EXPECT_NE(device->GetCasPipeline(false), VK_NULL_HANDLE);
    EXPECT_EQ(device->GetCasPipeline(true), VK_NULL_HANDLE);
    EXPECT_FALSE(device->HasFeature(gs_device_feature::kCasSharpening));
    EXPECT_FALSE(device->casSupported);
}

TEST_F(VKUtilityPipelinesTest, AMissingSourceFailsCreation) {
    // Removed before creation, because the device reads its shader sources while it is being
    // created.
    fs::remove(temp / "resources/shaders/vulkan/present.glsl");
    EXPECT_FALSE(CreateDevice());
    EXPECT_TRUE(HasLine("GS: Failed to read shaders/vulkan/present.glsl.")) << LinesText();
    EXPECT_TRUE(HasLine("GS: Failed to compile utility pipelines")) << LinesText();
}

// One text as a maker compiles it: the prologue, the stage, the entry renamed to main, the source.
struct Text {
    std::string what;
    bool vertex;
    std::string glsl;
};

// Collects all texts first, then writes each to its own file and compiles it. The prologue, the
// convert defines and the CAS source come from the device's code; the other define lines are
// spelled out here and have to be kept in step by hand.
TEST_F(VKUtilityPipelinesTest, EveryTextCompilesWithASecondCompiler) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    std::string prologue;
    device->WriteShaderPrologue(prologue);
    const auto source = [&](const char* name) { return readText(temp / "resources" / name); };
    std::vector<Text> texts;
    // The defines must precede the body they switch. For entry ps_main1 the line "#define ps_main1
    // main" makes that function the text's main; a null entry renames nothing.
    const auto add = [&](std::string what, bool vertex, const std::string& body, const char* entry) {
        std::string glsl = prologue + (vertex ? "#define VERTEX_SHADER 1\n" : "#define FRAGMENT_SHADER 1\n");
        if (entry) glsl += fmt::format("#define {} main\n", entry);
        texts.push_back({std::move(what), vertex, glsl + body});
    };

    const std::string convert = source("shaders/vulkan/convert.glsl");
    add("convert vertex", true, convert, nullptr);
    for (const uint32_t selector : ConvertPipelineSelectorList()) {
        const char* entry = ConvertShaderEntryPoint(ConvertSelectorShader(selector));
        add(fmt::format("convert {:#x} {}", selector, entry), false,
            GSDeviceVK::ConvertFragmentDefines(selector) + convert, entry);
    }
    for (int j = 0; j < 4; ++j) {
        const std::string entry = fmt::format("ps_primid_image_init_{}", j);
        add(entry, false, "#define PRIMID_MAX 16777215\n#define PRIMID_MIN -1\n" + convert, entry.c_str());
    }
    struct File {
        const char* name;
        std::vector<std::string> entries;  // "" for no rename
    };
    std::vector<std::string> present;
    for (uint32_t i = 0; i < 8; ++i) present.push_back(DisplayShaderEntryPoint(i));
    const File kFiles[] = {
        {"shaders/vulkan/present.glsl", present},
        {"shaders/vulkan/interlace.glsl", {"ps_main0", "ps_main1", "ps_main2", "ps_main3", "ps_main4"}},
        {"shaders/vulkan/merge.glsl", {"ps_main0", "ps_main1"}},
        {"shaders/vulkan/shadeboost.glsl", {""}},
    };
    for (const File& f : kFiles) {
        const std::string text = source(f.name);
        add(std::string(f.name) + " vertex", true, text, nullptr);
        for (const std::string& e : f.entries) add(std::string(f.name) + " " + e, false, text, e.empty() ? nullptr : e.c_str());
    }
    add("fxaa", false, "#define FXAA_GLSL_VK 1\n" + source("shaders/common/fxaa.fx"), "ps_main");
    std::string cas = source("shaders/vulkan/cas.glsl");
    // Changes the source in place, so it runs once, before the loop puts each CAS_SHARPEN_ONLY
    // value in front of the result.
    ASSERT_TRUE(device->BuildCasShaderSource(cas));
    for (int sharpenOnly = 0; sharpenOnly < 2; ++sharpenOnly)
        add(fmt::format("cas {}", sharpenOnly), false, fmt::format("#define CAS_SHARPEN_ONLY {}\n", sharpenOnly) + cas,
            nullptr);
    const std::string imgui = source("shaders/vulkan/imgui.glsl");
    add("imgui vertex", true, imgui, "vs_main");
    add("imgui fragment", false, imgui, "ps_main");

    const fs::path folder = temp / "glsl";
    fs::create_directories(folder);
    for (size_t i = 0; i < texts.size(); ++i) {
        // glslangValidator takes the stage from the suffix: text 0, the convert vertex stage,
        // becomes 0.vert and text 1 becomes 1.frag.
        const fs::path file = folder / fmt::format("{}.{}", i, texts[i].vertex ? "vert" : "frag");
        // The temporary stream closes at the end of this statement, so the whole text is written
        // before the compiler opens it.
        std::ofstream(file, std::ios::binary) << texts[i].glsl;
        const std::string command = fmt::format("{} --target-env vulkan1.1 -o {} {} > {} 2>&1", GLSLANG_VALIDATOR,
                                                (folder / "out.spv").string(), file.string(),
                                                (folder / "log.txt").string());
        EXPECT_EQ(std::system(command.c_str()), 0) << texts[i].what << "\n" << readText(folder / "log.txt");
    }
    // The terms follow the order of the add calls; present, for example, gives 8 entries and a
    // vertex stage, so 9. The total of 103 catches a text that a loop silently leaves out.
    EXPECT_EQ(texts.size(), 1u + 73 + 4 + 9 + 6 + 3 + 2 + 1 + 2 + 2);
}

}  // namespace
