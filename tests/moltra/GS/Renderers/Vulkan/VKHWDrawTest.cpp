// The hardware draw on lavapipe: the TFX texts and pipelines made of a draw selector (captured create infos,
// golden define lines), and pixels of ExecuteHWDraw against models written from the GS's arithmetic: the
// vertex stage's coverage, flat and Gouraud colour, the texture function, point and bilinear sampling under the
// wrap modes, palettes and alpha expansion, the alpha and scan-mask tests, and the blend equation
// ((A - B) * C >> 7) + D computed in the shader with the target read back through feedback.

#include <gmock/gmock.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include "moltra/GS/GSState.h"
#include "tests/moltra/GS/Renderers/Vulkan/VKHWDrawCapture.h"
#include "tests/moltra/GS/Renderers/Vulkan/VKHWDrawTestSupport.h"

namespace {

namespace fs = std::filesystem;
using vk_test::CallReal;
using vk_test::ScopedVkEntry;
using namespace vk_hw_test;

// Binary mode keeps the bytes as they are on disk, so texts can be compared exactly. A file that
// cannot be opened gives an empty string rather than an error, because the iterator is then
// already at its end. A caller for whom empty would hide a problem has to check for it.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// ---------------------------------------------------------------------------------------------------------------
// Texts and pipelines.

TEST_F(VKHWDrawTest, ZeroKeyTextIsThePrologueTheDefineLinesAndTheSource) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    std::string prologue;
    device->WriteShaderPrologue(prologue);
    const std::string source = readText(temp / "resources/shaders/vulkan/tfx.glsl");
    // An empty source would let the equality and the EndsWith check below pass without proving
    // that the shader body was appended, so the test stops here if the file could not be read.
    ASSERT_FALSE(source.empty());
    // The comparison covers the whole text, so the order is part of the contract: prologue, stage
    // define, one line per key field in the golden file's order, then the unmodified source. A
    // new, renamed or reordered key field changes the golden file and the count of 62 below.
    EXPECT_EQ(FragmentText(PixelShaderKey{}),
              prologue + "#define FRAGMENT_SHADER 1\n" +
                  readText(fs::path(VK_GOLDEN_DIR) / "tfx_fragment_defines_zero.txt") + source);
    EXPECT_EQ(device->TfxFragmentDefineOrder().size(), 62u);

    // The key 0x35 is 3 in its high nibble, which comes out as VS_EXPAND 3, and binary 0101 in its
    // low nibble, which supplies the two set flags, VS_FST and VS_IIP, and the two clear ones,
    // VS_TME and VS_POINT_SIZE.
    const std::string vertex = device->TfxVertexShaderText(VertexShaderKey{0x35});
    EXPECT_THAT(vertex, testing::StartsWith(prologue + "#define VERTEX_SHADER 1\n#define VS_TME 0\n#define VS_FST 1\n"
                                                       "#define VS_IIP 1\n#define VS_POINT_SIZE 0\n"
                                                       "#define VS_EXPAND 3\n#define VS_PROVOKING_VERTEX_LAST 1\n"));
    EXPECT_THAT(vertex, testing::EndsWith(source));
}

// What vkCreateGraphicsPipelines is asked for.
struct PipelineWatch {
    // The create info and what it points to belong to the caller and are gone after the call, so
    // the values to be checked are copied out into this record.
    struct Call {
        VkRenderPass renderPass;
        VkShaderModule fragment;
        VkBool32 blendEnable, depthTest, depthWrite, stencilTest;
        VkBlendOp colorOp;
        VkColorComponentFlags writeMask;
        VkPipelineColorBlendStateCreateFlags blendFlags;
        // Stays empty when the rasterization state's chain carries no line state, which sets "no
        // mode requested" apart from a mode whose value is 0.
        std::optional<VkLineRasterizationModeEXT> lineMode;
        uint32_t vertexAttributes;
    };
    // One entry per attempt, in call order. Failed attempts count too, since the entry is added
    // before the outcome is decided, so size() tells how often the device asked the driver.
    std::vector<Call> calls;
    // While set, the entry is still recorded but the driver is not reached: the caller gets a null
    // handle and an out-of-host-memory result.
    bool fail = false;
    // The lambda captures `this`, so a PipelineWatch must stay where it was built; a copied or
    // moved one would leave the lambda writing to the old object. Construct it after CreateDevice
    // where the number of calls matters, so that pipelines made during device creation are not
    // counted.
    ScopedVkEntry<vkCreateGraphicsPipelines> wrap{[this](VkDevice d, VkPipelineCache cache, uint32_t n,
                                                         const VkGraphicsPipelineCreateInfo* info,
                                                         const VkAllocationCallbacks* a, VkPipeline* out) {
        Call c{};
        // Reads just the first create info of the n passed, and follows the blend, depth-stencil,
        // rasterization and vertex input pointers without null checks. The device therefore has to
        // supply all four states and at least one colour attachment, even for a pipeline that does
        // not blend or test depth.
        c.renderPass = info->renderPass;
        // Index 1 relies on the device listing the vertex stage first and the fragment stage
        // second. If that order changes, the shader comparison in the ineffective-blend case below
        // would look at the vertex module.
        c.fragment = info->pStages[1].module;
        c.blendEnable = info->pColorBlendState->pAttachments[0].blendEnable;
        c.colorOp = info->pColorBlendState->pAttachments[0].colorBlendOp;
        c.writeMask = info->pColorBlendState->pAttachments[0].colorWriteMask;
        c.blendFlags = info->pColorBlendState->flags;
        c.depthTest = info->pDepthStencilState->depthTestEnable;
        c.depthWrite = info->pDepthStencilState->depthWriteEnable;
        c.stencilTest = info->pDepthStencilState->stencilTestEnable;
        c.vertexAttributes = info->pVertexInputState->vertexAttributeDescriptionCount;
        // Extension structures form a linked list in no fixed order, so the walk checks the type
        // tag of each link and casts only the one that matches.
        for (auto* s = static_cast<const VkBaseInStructure*>(info->pRasterizationState->pNext); s; s = s->pNext)
            if (s->sType == VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_LINE_STATE_CREATE_INFO_EXT)
                c.lineMode = reinterpret_cast<const VkPipelineRasterizationLineStateCreateInfoEXT*>(s)
                                 ->lineRasterizationMode;
        calls.push_back(c);
        if (fail) {
            *out = VK_NULL_HANDLE;
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        return CallReal<vkCreateGraphicsPipelines>(d, cache, n, info, a, out);
    }};
};

// The plain starting point that the tests vary: a colour target with all four channels written,
// TFX 4, which takes the vertex colour without a texture, and ZTST 1 with depth writes off, which
// amounts to no depth test. Topology 0 is points, 1 lines and 2 triangles, as the line and point
// tests in this document use them.
VKPipelineSelector colorSelector(uint32_t topology = 2) {
    VKPipelineSelector s;
    s.bits = topology | VKPipelineSelector::kColorTarget;
    s.colorMask = 0xF;
    s.ps.set_tfx(4);
    s.depth.set_ztst(1);
    return s;
}

// Each block changes a few fields of the plain selector, builds a pipeline and looks at the last
// recorded call. The checks must therefore follow their own create() at once, before another
// pipeline is made.
TEST_F(VKHWDrawTest, PipelinesFollowTheSelector) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    PipelineWatch watch;
    // Pipelines made outside the device's map are the test's to destroy.
    std::vector<VkPipeline> made;
    const auto create = [&](const VKPipelineSelector& s) {
        made.push_back(device->CreateHWPipeline(s));
        return made.back();
    };

    // With DATE 1 the pipeline fills the image of primitive IDs instead of drawing colour. MIN
    // blending on the red channel keeps the smallest value written to a pixel whatever order the
    // fragments arrive in, and that is why blending has to be on here although the selector asks
    // for none.
    VKPipelineSelector date = colorSelector();
    date.ps.set_date(1);
    ASSERT_NE(create(date), VK_NULL_HANDLE);
    EXPECT_EQ(watch.calls.back().renderPass, device->GetDateImageRenderPass(0, 0));
    EXPECT_TRUE(watch.calls.back().blendEnable);
    EXPECT_EQ(watch.calls.back().colorOp, VK_BLEND_OP_MIN);
    EXPECT_EQ(watch.calls.back().writeMask, VK_COLOR_COMPONENT_R_BIT);

    // A blend that changes nothing: the shader without its second output, and no blending.
    VKPipelineSelector ineffective = colorSelector();
    ineffective.blend.set_enable(1);
    ineffective.blend.set_src_factor(14);  // one
    ineffective.blend.set_dst_factor(15);  // zero
    ineffective.blend.set_src_factor_alpha(14);
    ineffective.blend.set_dst_factor_alpha(15);
    ASSERT_NE(create(ineffective), VK_NULL_HANDLE);
    // The expected module is looked up by the same key with no_color1 added. Comparing handles
    // works because the device hands back one module per key; a key that differed in a further
    // field would give a different handle and fail the check.
    PixelShaderKey noColor1 = ineffective.ps;
    noColor1.set_no_color1(1);
    EXPECT_EQ(watch.calls.back().fragment, device->GetTFXFragmentShader(noColor1));
    EXPECT_FALSE(watch.calls.back().blendEnable);

    VKPipelineSelector depth = colorSelector();
    depth.bits |= VKPipelineSelector::kDepthTarget;
    // ZTST 1 passes whatever the depth is, so without writes the test does nothing and is expected
    // to be off. Once writes are on, it has to be enabled all the same: Vulkan performs no depth
    // writes while depthTestEnable is false. The second create() checks exactly that, together
    // with the stencil test that DATE asks for.
    depth.depth.set_ztst(1);
    ASSERT_NE(create(depth), VK_NULL_HANDLE);
    EXPECT_FALSE(watch.calls.back().depthTest);
    depth.depth.set_zwe(1);
    depth.depth.set_date(1);
    ASSERT_NE(create(depth), VK_NULL_HANDLE);
    EXPECT_TRUE(watch.calls.back().depthTest);
    EXPECT_TRUE(watch.calls.back().depthWrite);
    EXPECT_TRUE(watch.calls.back().stencilTest);

    VKPipelineSelector feedback = colorSelector();
    feedback.bits |= VKPipelineSelector::kColorFeedback;
    feedback.ps.set_tex_is_fb(1);
    ASSERT_NE(create(feedback), VK_NULL_HANDLE);
    // The rasterization-order flag below is expected only on a device with framebuffer fetch, so
    // the feature is asserted first. Without it a mismatch would look like a pipeline error when
    // the device merely lacks the feature.
    ASSERT_TRUE(device->HasFeature(gs_device_feature::kFramebufferFetch));
    EXPECT_EQ(watch.calls.back().blendFlags,
              static_cast<VkPipelineColorBlendStateCreateFlags>(
                  VK_PIPELINE_COLOR_BLEND_STATE_CREATE_RASTERIZATION_ORDER_ATTACHMENT_ACCESS_BIT_EXT));

    // Topology 1 is lines. They must ask for Bresenham rasterization explicitly, and the seven
    // attributes are the full vertex layout, to be compared with the expanding case that follows.
    ASSERT_NE(create(colorSelector(1)), VK_NULL_HANDLE);
    ASSERT_TRUE(watch.calls.back().lineMode.has_value());
    EXPECT_EQ(*watch.calls.back().lineMode, VK_LINE_RASTERIZATION_MODE_BRESENHAM_EXT);
    EXPECT_EQ(watch.calls.back().vertexAttributes, 7u);

    VKPipelineSelector expanded = colorSelector();
    // An expanding vertex stage receives nothing through the vertex input state, so the pipeline
    // must declare no attributes at all. A leftover description would make the fixed-function
    // fetch read a buffer that this path does not set up.
    expanded.vs.set_expand(3);
    ASSERT_NE(create(expanded), VK_NULL_HANDLE);
    EXPECT_EQ(watch.calls.back().vertexAttributes, 0u);
    for (const VkPipeline p : made) vkDestroyPipeline(device->GetDevice(), p, nullptr);
}

// The first bind reaches the driver and fails; the second must fail from the device's own record,
// which shows as an unchanged call count of 1. Otherwise a selector that cannot be built would
// cost a compile attempt on every draw that uses it.
TEST_F(VKHWDrawTest, AFailedSelectorFailsOnceAndIsNotBuiltAgain) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    PipelineWatch watch;
    watch.fail = true;
    VKPipelineSelector s = colorSelector();
    s.ps.set_fog(1);
    EXPECT_FALSE(device->BindHWPipeline(s));
    EXPECT_EQ(watch.calls.size(), 1u);
    EXPECT_FALSE(device->BindHWPipeline(s));
    EXPECT_EQ(watch.calls.size(), 1u);
    ClearLines();
}

// Every key the fields allow compiles under each of the three prologues, and so does every vertex key; the
// raster-ordered views compile with the interlock lines. glslangValidator and spirv-val are the second opinion.
TEST_F(VKHWDrawTest, RandomKeysCompileWithEachPrologue) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    const fs::path folder = temp / "glsl";
    fs::create_directories(folder);
    const std::string body = FragmentText(PixelShaderKey{}).substr(FragmentText(PixelShaderKey{}).find("#define PS_"));
    const std::string source = readText(temp / "resources/shaders/vulkan/tfx.glsl");
    const std::string base = "#version 460 core\n#extension GL_EXT_samplerless_texture_functions : require\n";
    // Written out here instead of taken from the device, so that the barrier-less and
    // feedback-layout variants are compiled whatever the running driver supports. Key i uses
    // prologue i % 3, which gives each of the three 100 random keys.
    const std::string prologues[] = {base, base + "#define DISABLE_TEXTURE_BARRIER 1\n",
                                     base + "#define HAS_FEEDBACK_LOOP_LAYOUT 1\n"};
    const std::string interlock = base +
                                  "#extension GL_ARB_fragment_shader_interlock : require\n"
                                  "#extension GL_ARB_shader_image_load_store : require\n";

    std::vector<std::pair<std::string, std::string>> texts;  // (stage, text)
    // Assembles a fragment text in the same order as the device does: prologue, stage define, key
    // lines, source. The define lines come from the shared append function, so a field left out
    // there is missing here as well.
    const auto fragment = [&](const std::string& prologue, const PixelShaderKey& key) {
        std::string text = prologue + "#define FRAGMENT_SHADER 1\n";
        AppendPixelShaderDefineLines(text, key, GSDeviceVK::TfxFragmentDefineOrder());
        texts.emplace_back("frag", text + source);
    };
    // The values a multi-bit define may take. Gaps are deliberate: PS_SCANMSK goes from 0 to 2 and
    // PS_DATE leaves out 4. A define without an entry is treated as a flag and drawn from 0 and 1,
    // so a new field with more values needs a line here to be covered.
    struct Range {
        const char* define;
        std::vector<uint32_t> values;
    };
    const std::vector<Range> kRanges = {
        {"PS_WMS", {0, 1, 2, 3}}, {"PS_WMT", {0, 1, 2, 3}}, {"PS_AEM_FMT", {0, 1, 2}}, {"PS_PAL_FMT", {0, 1, 2, 3}},
        {"PS_DST_FMT", {0, 1, 2}}, {"PS_DEPTH_FMT", {0, 1, 2, 3}}, {"PS_CHANNEL_FETCH", {0, 1, 2, 3, 4, 5, 6}},
        {"PS_TFX", {0, 1, 2, 3, 4}}, {"PS_ATST", {0, 1, 2, 3, 4}}, {"PS_AFAIL", {0, 1, 2, 3, 4, 5}},
        {"PS_BLEND_HW", {0, 1, 2, 3, 4, 5, 6}}, {"PS_DATE", {0, 1, 2, 3, 5, 6}}, {"PS_BLEND_A", {0, 1, 2}},
        {"PS_BLEND_B", {0, 1, 2}}, {"PS_BLEND_C", {0, 1, 2}}, {"PS_BLEND_D", {0, 1, 2}}, {"PS_BLEND_MIX", {0, 1, 2}},
        {"PS_PROCESS_BA", {0, 1, 2, 3}}, {"PS_PROCESS_RG", {0, 1, 2, 3}}, {"PS_DITHER", {0, 1, 2}},
        {"PS_SCANMSK", {0, 2, 3}}, {"PS_ZTST", {0, 1, 2, 3}}, {"PS_AA1", {0, 1, 2, 3}},
        {"PS_ANISOTROPIC_FILTERING", {0, 2, 4, 8, 16}},
    };
    // A fixed seed gives the same 300 keys on each run, so a failing file number can be
    // reproduced. The values are taken with % and & instead of a standard distribution because
    // mt19937's output is fixed by the standard while that of the distributions differs between
    // libraries.
    std::mt19937 random(70);
    for (int i = 0; i < 300; ++i) {
        PixelShaderKey key;
        for (const PixelShaderDefine& define : kPixelShaderDefines) {
            const std::string_view name = define.name;
            // The two ROV fields need the interlock extensions, which none of the three prologues
            // enables, so they get their own loop below. These three fields keep the value of a
            // default-constructed key.
            if (name == "PS_ROV_COLOR" || name == "PS_ROV_DEPTH" || name == "PS_POINT_SAMPLER") continue;
            const auto range = std::find_if(kRanges.begin(), kRanges.end(),
                                            [&](const Range& r) { return name == r.define; });
            const uint32_t value = range != kRanges.end() ? range->values[random() % range->values.size()]
                                                          : static_cast<uint32_t>(random() & 1);
            key.Set(define.Field(), value);
        }
        fragment(prologues[i % 3], key);
    }
    for (uint32_t color = 0; color < 2; ++color)
        for (uint32_t depth = 0; depth < 3; ++depth) {
            // Neither view raster-ordered means there is no interlock text to compile. What
            // remains of the 2 x 3 combinations is the 5 in the final count.
            if (!color && !depth) continue;
            PixelShaderKey key;
            key.set_rov_color(color);
            key.set_rov_depth(depth);
            key.set_ztst(2);
            fragment(interlock, key);
        }
    // 0x60 is six values of the expand nibble, 0 to 5, times the sixteen combinations of the four
    // low flags, so 96 vertex texts in all.
    for (uint32_t bits = 0; bits < 0x60; ++bits) {
        const VertexShaderKey key{static_cast<uint8_t>(bits)};
        texts.emplace_back("vert", device->TfxVertexShaderText(key));
    }

    // Six compilers at a time; each failure names its file.
    for (size_t i = 0; i < texts.size(); ++i)
        std::ofstream(folder / fmt::format("{}.{}", i, texts[i].first), std::ios::binary) << texts[i].second;
    // The log sits in the same folder but matches neither *.frag nor *.vert, so it is not fed to
    // the compilers. The streams above are temporaries and close at the end of their statement, so
    // the files are complete before the shell starts.
    const fs::path log = folder / "log.txt";
    // The doubled braces become the {} that xargs replaces by a file name. Each text is compiled
    // and its SPIR-V validated; if either step fails, its name is echoed into the log. The echo
    // succeeds, so a bad text still leaves exit status 0: the status says that the batch ran, and
    // the empty log says that the texts are good.
    const std::string command = fmt::format(
        "cd {} && ls *.frag *.vert | xargs -P 6 -I{{}} sh -c '{} --target-env vulkan1.1 -o {{}}.spv {{}} >/dev/null "
        "2>&1 && {} {{}}.spv >/dev/null 2>&1 || echo {{}}' > {}",
        folder.string(), GLSLANG_VALIDATOR, SPIRV_VAL, log.string());
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(readText(log), "") << "these texts fail";
    // 300 random keys, 5 raster-ordered ones and 96 vertex keys make 401. The count guards against
    // a loop that quietly produces fewer texts, which would leave the log empty as well.
    EXPECT_EQ(texts.size(), 300u + 5 + 0x60);
}

// ---------------------------------------------------------------------------------------------------------------
// Pixels.

TEST_F(VKHWDrawTest, ASpriteCoversExactlyItsPixelsAndRepeatsRecordOnlyTheDraw) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    // The same square goes through the expanding vertex stage (true) and through plain indexed
    // triangles (false); both have to give identical coverage.
    for (const bool sprite : {true, false}) {
        SCOPED_TRACE(sprite);
        GSTextureVK* target = Target();
        Draw draw(target);
        const uint32_t color = rgba(10, 20, 30, 40);
        draw.Rectangle(0, 0, 16, 16, color, sprite);
        device->ExecuteHWDraw(draw.packet);
        EXPECT_EQ(draw.packet.colclip_mode, 0);
        {
            // The log starts after the first draw has bound everything, so it holds just what an
            // identical second draw still needs. Any extra bind or barrier in the list means the
            // device's state tracking has lost a match.
            vk_test::CommandLog commands;
            device->ExecuteHWDraw(draw.packet);
            // The expanding vertex shader is pushed where its vertices begin.
            if (sprite)
                EXPECT_THAT(commands.names(), testing::ElementsAre("vkCmdPushConstants", "vkCmdDrawIndexed"));
            else
                EXPECT_THAT(commands.names(), testing::ElementsAre("vkCmdDrawIndexed"));
        }
        const std::vector<uint32_t> pixels = Pixels(target);
        // Coverage is half open: pixel 15 is drawn and pixel 16 is not, on both axes. Checking the
        // whole target catches a stray row or column as well as a gap along the diagonal between
        // the two triangles.
        for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize; ++x)
                ASSERT_EQ(pixels[y * kSize + x], x < 16 && y < 16 ? color : kClear) << x << "," << y;
    }
}

// Three different colours with Gouraud shading off, so the result shows which vertex supplies the
// colour. The two probes at (4, 4) and (5, 20) lie inside the triangle, where x + y stays below
// 32, and (40, 40) lies outside.
TEST_F(VKHWDrawTest, FlatColourTakesTheLastVertex) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    GSTextureVK* target = Target();
    Draw draw(target);
    draw.vertices = {vertex(0, 0, rgba(255, 0, 0, 128)), vertex(32, 0, rgba(0, 255, 0, 128)),
                     vertex(0, 32, rgba(1, 2, 3, 4))};
    draw.indices = {0, 1, 2};
    draw.Finish();
    device->ExecuteHWDraw(draw.packet);
    const std::vector<uint32_t> pixels = Pixels(target);
    EXPECT_EQ(pixels[4 * kSize + 4], rgba(1, 2, 3, 4));
    EXPECT_EQ(pixels[20 * kSize + 5], rgba(1, 2, 3, 4));
    EXPECT_EQ(pixels[40 * kSize + 40], kClear);
}

// The texture function on 0-255 channels with 128 = 1.0: modulate (T x C) >> 7, decal T, highlight
// (T x C >> 7) + Ca with Ta + Ca, highlight2 the same with Ta, none C; each clamped to 255; TCC 0 keeps Ca.
TEST_F(VKHWDrawTest, TextureFunctionsMatchTheGSArithmetic) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    const uint32_t texel = rgba(200, 64, 17, 90);
    const uint32_t color = rgba(128, 255, 40, 100);
    // All sixteen texels are equal, so neither the sampling position nor the filter can influence
    // the result, and a mismatch points at the texture function alone.
    GSTextureVK* texture = Texture(gs_texture_usage::kSampled, 4, 4);
    std::vector<uint32_t> texels(16, texel);
    ASSERT_TRUE(texture->UploadRect({0, 0, 4, 4}, texels.data(), 16, 0));

    // Channel 0 is the low byte, red, and channel 3 the high byte, alpha.
    const auto channel = [](uint32_t c, int i) { return (c >> (8 * i)) & 0xFF; };
    for (uint32_t tfx = 0; tfx < 5; ++tfx)
        for (uint32_t tcc = 0; tcc < 2; ++tcc) {
            SCOPED_TRACE(fmt::format("tfx {} tcc {}", tfx, tcc));
            uint32_t expected = 0;
            for (int i = 0; i < 4; ++i) {
                const uint32_t t = channel(texel, i), c = channel(color, i), ca = channel(color, 3);
                uint32_t v;
                // For these inputs modulate gives red 200 * 128 >> 7 = 200, green 64 * 255 >> 7 =
                // 127 and blue 17 * 40 >> 7 = 5. Highlight adds the vertex alpha 100: red 300,
                // clamped to 255 below, green 227, blue 105. Alpha with TCC 1 is 90 * 100 >> 7 =
                // 70 for modulate, 190 for highlight and 90 for decal and highlight2; with TCC 0
                // it stays 100.
                if (i < 3) {
                    v = tfx == 0 ? (t * c) >> 7 : tfx == 1 ? t : tfx == 4 ? c : ((t * c) >> 7) + ca;
                } else {
                    v = tfx == 4 || !tcc ? c : tfx == 0 ? (t * c) >> 7 : tfx == 2 ? t + c : t;
                }
                expected |= std::min(v, 255u) << (8 * i);
            }
            GSTextureVK* target = Target();
            Draw draw(target);
            draw.packet.source_texture = texture;
            draw.packet.ps.set_tfx(tfx);
            draw.packet.ps.set_tcc(tcc);
            draw.packet.ps.set_fst(1);
            draw.packet.vs.set_fst(1);
            draw.packet.vs.set_tme(1);
            // Vertex coordinates count sixteenths of a pixel and the shader wants normalised ones,
            // so dividing by 16 and by the texture size of 4 advances one texel per pixel.
            draw.packet.cb_vs.texture_scale[0] = draw.packet.cb_vs.texture_scale[1] = 1.0f / (16.0f * 4);
            draw.Rectangle(8, 8, 24, 24, color);
            device->ExecuteHWDraw(draw.packet);
            const std::vector<uint32_t> pixels = Pixels(target);
            EXPECT_EQ(pixels[12 * kSize + 12], expected);
            EXPECT_EQ(pixels[20 * kSize + 21], expected);
        }
}

// The alphas sit on both sides of the reference, so an inclusive test is told from a strict one:
// with 100, LEQUAL takes 100 and drops 101, while GEQUAL drops 99 and takes 100. The scan-mask
// rows leave the alpha test at 0, so a missing pixel there is due to the mask.
TEST_F(VKHWDrawTest, AlphaTestsAndScanMasksDiscard) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    struct Case {
        uint32_t atst, scanmsk;
        uint32_t alpha;
        bool drawnEven, drawnOdd;
    };
    // AREF 100: 1 LEQUAL, 2 GEQUAL, 3 EQUAL, 4 NOTEQUAL.
    const Case kCases[] = {
        {1, 0, 100, true, true}, {1, 0, 101, false, false}, {2, 0, 99, false, false}, {2, 0, 100, true, true},
        {3, 0, 100, true, true}, {3, 0, 101, false, false}, {4, 0, 100, false, false}, {4, 0, 7, true, true},
        {0, 2, 50, false, true}, {0, 3, 50, true, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(fmt::format("atst {} scanmsk {} alpha {}", c.atst, c.scanmsk, c.alpha));
        GSTextureVK* target = Target();
        Draw draw(target);
        draw.packet.ps.set_atst(c.atst);
        draw.packet.ps.set_scanmsk(c.scanmsk);
        // The reference shares a vector with the fog colour, as its fourth component, and is given
        // on the 0-255 scale, not normalised.
        draw.packet.cb_ps.FogColor_AREF[3] = 100.0f;
        const uint32_t color = rgba(9, 8, 7, c.alpha);
        draw.Rectangle(0, 0, 8, 8, color);
        device->ExecuteHWDraw(draw.packet);
        const std::vector<uint32_t> pixels = Pixels(target);
        // The probes differ only in their row, 2 and 3. SCANMSK 2 must leave the even row at the
        // clear colour and SCANMSK 3 the odd one; for the alpha cases both rows agree.
        EXPECT_EQ(pixels[2 * kSize + 3], c.drawnEven ? color : kClear);
        EXPECT_EQ(pixels[3 * kSize + 3], c.drawnOdd ? color : kClear);
    }
}

// The shader's blend reads the target through the feedback loop: every A, B, C, D with COLCLAMP's clamp and
// without it (wrap), random Cs, As, Cd, Ad and FIX, against ((A - B) x C >> 7) + D on the integers.
TEST_F(VKHWDrawTest, ShaderBlendMatchesTheGSEquation) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    std::mt19937 random(81);
    for (uint32_t combination = 0; combination < 81; ++combination)
        for (uint32_t colclip = 0; colclip < 2; ++colclip) {
            // The combination number is read as four base-3 digits, lowest first. For 46 that is A
            // = 1, B = 15 % 3 = 0, C = 5 % 3 = 2 and D = 1. D needs no remainder, because 80 / 27
            // is at most 2.
            const uint32_t a = combination % 3, b = combination / 3 % 3, c = combination / 9 % 3,
                           d = combination / 27;
            SCOPED_TRACE(fmt::format("A {} B {} C {} D {} wrap {}", a, b, c, d, colclip));
            const uint32_t cs = random() & 0xFFFFFF, cd = random() & 0xFFFFFF;
            const uint32_t as = random() % 256, ad = random() % 129, fix = random() % 256;
            GSTextureVK* target = Target(cd | ad << 24);
            Draw draw(target);
            draw.packet.ps.set_blend_a(a);
            draw.packet.ps.set_blend_b(b);
            draw.packet.ps.set_blend_c(c);
            draw.packet.ps.set_blend_d(d);
            draw.packet.ps.set_colclip(colclip);
            draw.packet.ps.set_no_color1(1);
            draw.packet.ps.set_abe(1);
            // The shader reads the very target it draws to, so the draw has to ask for a barrier;
            // the colour put there by Target() must be visible to that read.
            draw.packet.require_one_barrier = 1;
            // FIX is passed with 128 meaning 1.0, so values above 128 arrive as factors greater
            // than one and are expected to work.
            draw.packet.cb_ps.TA_MaxDepth_Af[3] = static_cast<float>(fix) / 128.0f;
            draw.Rectangle(0, 0, 4, 4, cs | as << 24);
            device->ExecuteHWDraw(draw.packet);

            uint32_t expected = as << 24;
            const int32_t factor = static_cast<int32_t>(c == 0 ? as : c == 1 ? ad : fix);
            for (int i = 0; i < 3; ++i) {
                const int32_t vs = (cs >> (8 * i)) & 0xFF, vd = (cd >> (8 * i)) & 0xFF;
                const int32_t terms[3] = {vs, vd, 0};
                // The shift rounds towards minus infinity, and the shader must do the same for
                // negative products. Cs 10, Cd 200 and a factor of 100 give -19000 >> 7 = -149,
                // and with Cd added 51; rounding towards zero would give 52.
                int32_t v = (((terms[a] - terms[b]) * factor) >> 7) + terms[d];
                // Wrapping keeps the low eight bits, also below zero: -5 becomes 251 where the
                // clamp gives 0, and 300 becomes 44 where the clamp gives 255. Alpha takes no part
                // in this; the source alpha is written unblended.
                v = colclip ? v & 0xFF : std::clamp(v, 0, 255);
                expected |= static_cast<uint32_t>(v) << (8 * i);
            }
            EXPECT_EQ(Pixels(target)[kSize + 1], expected);
        }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// The draw's emulations.

namespace hw {

// An 8 x 8 checkerboard of alpha bit 7 over the target, drawn by the device itself: cells with (x + y) odd get
// alpha 0x80.
void drawCheckerboard(GSDeviceVK& device, GSTexture* target, uint32_t rgb) {
    // The cells in between are not drawn and keep what the target held. Since alpha is ORed in,
    // `rgb` must come with a zero alpha byte, as the callers pass it. This is an ordinary draw of
    // the device under test, so it also leaves the device with bound state before the draw that a
    // test examines.
    Draw draw(target);
    for (int cy = 0; cy < kSize / 8; ++cy)
        for (int cx = 0; cx < kSize / 8; ++cx)
            if ((cx + cy) & 1) {
                // Taken before the four corners are appended, so the index list 0, 1, 2, 1, 2, 3
                // refers to this cell's own vertices.
                const auto base = static_cast<uint16_t>(draw.vertices.size());
                for (const auto& [x, y] : {std::pair{0, 0}, {8, 0}, {0, 8}, {8, 8}})
                    draw.vertices.push_back(vertex(cx * 8 + x, cy * 8 + y, rgb | 0x80u << 24));
                for (const uint16_t i : {0, 1, 2, 1, 2, 3}) draw.indices.push_back(static_cast<uint16_t>(base + i));
            }
    draw.Finish();
    device.ExecuteHWDraw(draw.packet);
}

// The model's counterpart of drawCheckerboard and bound to the same cell size of 8: (9, 3) is in
// cell (1, 0), an odd sum, so its bit is set; (9, 9) is in cell (1, 1) and has it clear.
bool checkerBit7(int x, int y) {
    return ((x / 8 + y / 8) & 1) != 0;
}

}  // namespace hw

TEST_F(VKHWDrawTest, StencilDateChangesOnlyPixelsWhoseAlphaBitEqualsDatm) {
    // The device reads its options when it is created, so this has to come before CreateDevice.
    // The same order holds in the other tests that change an option.
    ActiveGSOptions.DisableFramebufferFetch = 1;
    ASSERT_TRUE(CreateDevice()) << LinesText();
    ASSERT_TRUE(device->HasFeature(gs_device_feature::kStencilBuffer));
    for (uint8_t datm = 0; datm < 2; ++datm) {
        SCOPED_TRACE(datm);
        GSTextureVK* target = Target(rgba(1, 2, 3, 0));
        // Destination alpha mode 1 marks the permitted pixels in the stencil aspect, so the draw
        // needs a depth-stencil target even though depth itself plays no part in the result.
        GSTextureVK* depth = Texture(gs_texture_usage::kDepthStencil, kSize, kSize, gs_texture_format::kDepthStencil);
        device->DeferDepthClear(depth, 0.0f);
        hw::drawCheckerboard(*device, target, rgba(1, 2, 3, 0));
        Draw draw(target);
        draw.packet.depth_buffer = depth;
        draw.packet.destination_alpha = 1;
        draw.packet.datm = datm;
        draw.packet.depth.set_date(1);
        const uint32_t color = rgba(200, 100, 50, 7);
        draw.Rectangle(0, 0, kSize, kSize, color);
        device->ExecuteHWDraw(draw.packet);
        const std::vector<uint32_t> pixels = Pixels(target);
        for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize; ++x) {
                const bool bit7 = hw::checkerBit7(x, y);
                const uint32_t before = rgba(1, 2, 3, bit7 ? 0x80 : 0);
                // DATM 0 lets the draw change pixels whose alpha bit 7 is clear, DATM 1 those
                // where it is set. The draw covers the whole target, so each pixel is either the
                // new colour or exactly what the checkerboard left, and a mask shifted by one
                // pixel would show at the cell borders.
                ASSERT_EQ(pixels[y * kSize + x], bit7 == (datm != 0) ? color : before) << x << "," << y;
            }
    }
}

TEST_F(VKHWDrawTest, StencilOneWithFeedbackClearsTheStencilInsideThePass) {
    ActiveGSOptions.DisableFramebufferFetch = 1;
    ASSERT_TRUE(CreateDevice()) << LinesText();
    GSTextureVK* target = Target();
    GSTextureVK* depth = Texture(gs_texture_usage::kDepthStencil, kSize, kSize, gs_texture_format::kDepthStencil);
    device->DeferDepthClear(depth, 0.0f);
    Draw draw(target);
    draw.packet.depth_buffer = depth;
    draw.packet.destination_alpha = 2;
    draw.packet.require_one_barrier = 1;
    draw.packet.ps.set_date(5);
    draw.packet.depth.set_date(1);
    draw.packet.depth.set_date_one(1);
    // The clear must be limited to this area: from (8, 8) to (24, 40) gives the 16 x 32 extent
    // checked below.
    draw.packet.drawarea = {8, 8, 24, 40};
    draw.Rectangle(8, 8, 24, 40, rgba(5, 6, 7, 8));
    // The clear goes on to the driver: the depth target is attached with its stencil aspect, so the validation
    // layer accepts it.
    std::vector<VkClearRect> rects;
    std::vector<VkImageAspectFlags> aspects;
    ScopedVkEntry<vkCmdClearAttachments> clears([&](VkCommandBuffer cb, uint32_t n, const VkClearAttachment* a,
                                                    uint32_t r, const VkClearRect* rect) {
        for (uint32_t i = 0; i < n; ++i) aspects.push_back(a[i].aspectMask);
        rects.insert(rects.end(), rect, rect + r);
        CallReal<vkCmdClearAttachments>(cb, n, a, r, rect);
    });
    device->ExecuteHWDraw(draw.packet);
    // The mode must still be 2 afterwards, so the device did not quietly fall back to another way
    // of testing destination alpha. Together with the open render pass at the end, this shows that
    // the stencil was cleared without ending the pass.
    EXPECT_EQ(draw.packet.destination_alpha, 2);
    ASSERT_EQ(aspects.size(), 1u);
    EXPECT_EQ(aspects[0], static_cast<VkImageAspectFlags>(VK_IMAGE_ASPECT_STENCIL_BIT));
    EXPECT_EQ(rects[0].rect.offset.x, 8);
    EXPECT_EQ(rects[0].rect.offset.y, 8);
    EXPECT_EQ(rects[0].rect.extent.width, 16u);
    EXPECT_EQ(rects[0].rect.extent.height, 32u);
    EXPECT_TRUE(device->InRenderPass());
}

// Three overlapping rectangles under DATM 0: the first sets alpha bit 7, so later ones leave its pixels alone;
// the second does not, so the third paints over it.
TEST_F(VKHWDrawTest, PrimitiveIdDateStopsEachPixelAtThePrimitiveThatSetItsAlpha) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    ASSERT_TRUE(device->HasFeature(gs_device_feature::kPrimitiveId));
    GSTextureVK* target = Target(rgba(0, 0, 0, 0));
    Draw draw(target);
    draw.packet.destination_alpha = 3;
    draw.packet.datm = 0;
    // Both the main and the second-pass key come in with DATE 1, the value that builds the
    // primitive ID image. The device rewrites them to 3 in the caller's packet for the real draw,
    // as the checks below show, so a packet that has been executed is no longer the one that was
    // filled in.
    draw.packet.ps.set_date(1);
    draw.packet.alpha_second_pass.ps.set_date(1);
    const uint32_t first = rgba(255, 0, 0, 0x80), second = rgba(0, 255, 0, 0x10), third = rgba(0, 0, 255, 0x20);
    draw.Rectangle(0, 0, 32, 32, first);
    draw.Rectangle(16, 16, 48, 48, second);
    draw.Rectangle(8, 24, 40, 56, third);
    device->ExecuteHWDraw(draw.packet);
    EXPECT_EQ(draw.packet.ps.date(), 3u);
    EXPECT_EQ(draw.packet.alpha_second_pass.ps.date(), 3u);
    const std::vector<uint32_t> pixels = Pixels(target);
    const auto inside = [](int x, int y, int x0, int y0, int x1, int y1) {
        return x >= x0 && x < x1 && y >= y0 && y < y1;
    };
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            uint32_t expected = rgba(0, 0, 0, 0);
            bool stopped = false;
            // Replays the rectangles in draw order for one pixel. At (20, 28) all three overlap,
            // but the first sets bit 7 and stops the rest. At (36, 44) the second and third
            // overlap; 0x10 leaves the bit clear, so the third wins.
            for (const auto& [color, r] : {std::pair{first, GSRect{0, 0, 32, 32}}, {second, GSRect{16, 16, 48, 48}},
                                           {third, GSRect{8, 24, 40, 56}}}) {
                if (stopped || !inside(x, y, r.left, r.top, r.right, r.bottom)) continue;
                expected = color;
                stopped = (color >> 24) & 0x80;
            }
            ASSERT_EQ(pixels[y * kSize + x], expected) << x << "," << y;
        }
}

// Additive draws whose sums pass 255 with COLCLAMP off, through the colour-clip target: converted by the first,
// kept by the second, resolved by the third, wrapping each channel.
TEST_F(VKHWDrawTest, ColourClipTargetWrapsAcrossDrawsAndReturnsToThePool) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    const uint32_t base = rgba(100, 200, 250, 0x40);
    GSTextureVK* target = Target(base);
    // Mode 1 converts the target into the wide-range one, 0 leaves it in use and 2 resolves it
    // back. The areas differ, so the resolve has to cover what the earlier draws touched and not
    // just its own rectangle.
    const uint8_t modes[3] = {1, 0, 2};
    const GSRect areas[3] = {{0, 0, 32, 32}, {16, 16, 48, 48}, {0, 0, 16, 64}};
    const uint32_t add = rgba(90, 60, 30, 0x40);
    GSRect updateArea;  // kept by the renderer's record between draws
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Draw draw(target);
        draw.packet.colclip_update_area = updateArea;
        draw.packet.ps.set_colclip_hw(1);
        draw.packet.ps.set_blend_a(0);  // (Cs - 0) * FIX >> 7 + Cd with FIX 128
        draw.packet.ps.set_blend_b(2);
        draw.packet.ps.set_blend_c(2);
        draw.packet.ps.set_blend_d(1);
        draw.packet.ps.set_no_color1(1);
        draw.packet.require_one_barrier = 1;
        draw.packet.cb_ps.TA_MaxDepth_Af[3] = 1.0f;
        draw.packet.colclip_mode = modes[i];
        draw.packet.drawarea = areas[i];
        draw.Rectangle(areas[i].left, areas[i].top, areas[i].right, areas[i].bottom, add);
        device->ExecuteHWDraw(draw.packet);
        // The device extends the area during the draw, and the value has to be carried into the
        // next packet. Starting the third draw with an empty one would lose the parts that only
        // the first two draws cover.
        updateArea = draw.packet.colclip_update_area;
        EXPECT_EQ(draw.packet.colclip_mode, 0);
        if (i < 2) {
            EXPECT_NE(device->colclipTarget, nullptr);
        } else {
            // The union of the three areas: the right edge 48 comes from the second, the bottom 64
            // from the third.
            EXPECT_EQ(draw.packet.colclip_update_area, (GSRect{0, 0, 48, 64}));
        }
    }
    EXPECT_EQ(device->colclipTarget, nullptr);
    const std::vector<uint32_t> pixels = Pixels(target);
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            // Counts how many draws cover the pixel, and the sum is wrapped once at the end. With
            // n = 2, red is 100 + 180 = 280, so 24, green 200 + 120 = 320, so 64, and blue 250 +
            // 60 = 310, so 54. Clamping at 255 between draws would give other values, which is
            // what the wide-range target has to prevent.
            int n = 0;
            for (const GSRect& r : areas) n += x >= r.left && x < r.right && y >= r.top && y < r.bottom;
            uint32_t expected = base & 0xFF000000u;
            for (int c = 0; c < 3; ++c)
                expected |= ((((base >> (8 * c)) & 0xFF) + n * ((add >> (8 * c)) & 0xFF)) & 0xFF) << (8 * c);
            if (n) expected = (expected & 0xFFFFFF) | 0x40u << 24;
            ASSERT_EQ(pixels[y * kSize + x], expected) << x << "," << y << " n " << n;
        }
}

TEST_F(VKHWDrawTest, AllocationFailuresAbortOrSkipTheirStep) {
    // The memory allocator takes its entries at the device's creation.
    bool failImages = false;
    ScopedVkEntry<vkCreateImage> images([&](VkDevice d, const VkImageCreateInfo* info, const VkAllocationCallbacks* a,
                                            VkImage* out) {
        if (failImages) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        return CallReal<vkCreateImage>(d, info, a, out);
    });
    ASSERT_TRUE(CreateDevice()) << LinesText();
    GSTextureVK* target = Target();
    // Turned on after the target exists, so the next image the device asks for is the temporary
    // one belonging to the feature under test.
    failImages = true;

    Draw date(target);
    date.packet.destination_alpha = 3;
    date.packet.ps.set_date(1);
    date.Rectangle(0, 0, 8, 8, rgba(1, 1, 1, 1));
    device->ExecuteHWDraw(date.packet);
    EXPECT_TRUE(HasLine("VK: Failed to allocate DATE image, aborting draw.")) << LinesText();

    Draw colclip(target);
    colclip.packet.ps.set_colclip_hw(1);
    colclip.packet.colclip_mode = 1;
    colclip.Rectangle(0, 0, 8, 8, rgba(1, 1, 1, 1));
    device->ExecuteHWDraw(colclip.packet);
    EXPECT_TRUE(HasLine("VK: Failed to allocate ColorClip render target, aborting draw.")) << LinesText();
    // The aborted draw must not leave a half-made colour-clip target behind, as a later draw would
    // take it for a converted one.
    EXPECT_EQ(device->colclipTarget, nullptr);

    ActiveGSOptions.DeviceFeatureOverrideA = 0;  // the next device copies instead of reading through barriers
    // Creating a device needs images of its own, so the failure is lifted first. The textures are
    // released before ShutdownDevice because they belong to the device that is about to go, and
    // `target` is dangling until it is assigned again below.
    failImages = false;
    textures.clear();
    ShutdownDevice();
    ASSERT_TRUE(CreateDevice()) << LinesText();
    target = Target(rgba(9, 9, 9, 9));
    failImages = true;
    Draw copy(target);
    copy.packet.ps.set_tex_is_fb(1);
    copy.packet.ps.set_tfx(1);
    copy.packet.require_one_barrier = 1;
    copy.Rectangle(0, 0, 8, 8, rgba(1, 1, 1, 1));
    device->ExecuteHWDraw(copy.packet);
    EXPECT_TRUE(HasLine("VK: Failed to allocate temp texture for RT copy.")) << LinesText();
    failImages = false;
    ClearLines();
}

TEST_F(VKHWDrawTest, TheAlphaSecondPassTakesItsReference) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    GSTextureVK* target = Target();
    Draw draw(target);
    draw.packet.ps.set_atst(2);  // GEQUAL 100: the first pass draws alpha 120
    draw.packet.cb_ps.FogColor_AREF[3] = 100.0f;
    draw.packet.alpha_second_pass.set_enable(1);
    // The key is copied whole and its test replaced afterwards; in the other order the copy would
    // overwrite the second pass's LEQUAL with the first pass's GEQUAL.
    draw.packet.alpha_second_pass.ps = draw.packet.ps;
    draw.packet.alpha_second_pass.ps.set_atst(1);  // LEQUAL 50: the second pass draws alpha 40
    draw.packet.alpha_second_pass.ps_aref = 50.0f;
    draw.packet.alpha_second_pass.colormask = 0xF;
    draw.packet.alpha_second_pass.depth = draw.packet.depth;
    draw.Rectangle(0, 0, 8, 8, rgba(10, 10, 10, 120));
    draw.Rectangle(8, 0, 16, 8, rgba(20, 20, 20, 40));
    draw.Rectangle(16, 0, 24, 8, rgba(30, 30, 30, 70));
    device->ExecuteHWDraw(draw.packet);
    // The second reference overwrites the first in the packet's own constants, so after the draw
    // the original 100 is gone from there.
    EXPECT_EQ(draw.packet.cb_ps.FogColor_AREF[3], 50.0f);
    const std::vector<uint32_t> pixels = Pixels(target);
    EXPECT_EQ(pixels[2 * kSize + 2], rgba(10, 10, 10, 120));
    EXPECT_EQ(pixels[2 * kSize + 10], rgba(20, 20, 20, 40));
    // Alpha 70 fails both GEQUAL 100 and LEQUAL 50, so neither pass may draw this rectangle. A
    // second pass still using the first reference would accept it, since 70 is below 100.
    EXPECT_EQ(pixels[2 * kSize + 18], kClear);
}

TEST_F(VKHWDrawTest, CompatibleDrawsShareARenderPassAndPendingClearsBecomeInPassClears) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    GSTextureVK* target = Target();
    Draw first(target);
    first.Rectangle(0, 0, 8, 8, rgba(1, 2, 3, 4));
    device->ExecuteHWDraw(first.packet);
    // The first draw has already opened the render pass, so a begin command in this log would mean
    // that the pass was ended needlessly.
    vk_test::CommandLog commands;
    Draw second(target);
    second.Rectangle(8, 8, 16, 16, rgba(5, 6, 7, 8));
    device->ExecuteHWDraw(second.packet);
    // The clear is only noted here. With the pass still open, the third draw has to turn it into a
    // clear command within that pass, after the first two draws and before its own pixels.
    device->DeferColorClear(target, rgba(9, 9, 9, 9));
    Draw third(target);
    third.Rectangle(16, 16, 24, 24, rgba(10, 11, 12, 13));
    device->ExecuteHWDraw(third.packet);
    // Copied before Pixels runs, since reading the target back records commands of its own.
    const std::vector<std::string> names = commands.names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "vkCmdBeginRenderPass"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "vkCmdClearAttachments"), 1);
    const std::vector<uint32_t> pixels = Pixels(target);
    EXPECT_EQ(pixels[2 * kSize + 2], rgba(9, 9, 9, 9));
    EXPECT_EQ(pixels[20 * kSize + 20], rgba(10, 11, 12, 13));
}

// The same feedback draws under framebuffer fetch, the feedback-loop layout and copies give the same bytes.
TEST_F(VKHWDrawTest, FeedbackConfigurationsGiveEqualPixels) {
    struct Config {
        const char* name;
        bool disableFetch;
        int8_t barriers;
    };
    const Config kConfigs[] = {{"fetch", false, -1}, {"feedback loop", true, -1}, {"copies", false, 0}};
    std::vector<std::vector<uint32_t>> results;
    for (const Config& config : kConfigs) {
        SCOPED_TRACE(config.name);
        // Set in each round before the device is created. A barrier override of 0 makes the device
        // copy the target instead of reading it through a barrier; the other two rounds keep -1
        // and differ in framebuffer fetch.
        ActiveGSOptions.DisableFramebufferFetch = config.disableFetch;
        ActiveGSOptions.DeviceFeatureOverrideA = config.barriers;
        ASSERT_TRUE(CreateDevice()) << LinesText();
        GSTextureVK* target = Target(rgba(40, 80, 120, 0x30));
        hw::drawCheckerboard(*device, target, rgba(200, 150, 100, 0));

        Draw masked(target);
        masked.packet.ps.set_fbmask(1);
        masked.packet.cb_ps.FbMask[0] = 0xF0;
        masked.packet.cb_ps.FbMask[1] = 0xF0;
        masked.packet.require_one_barrier = 1;
        masked.Rectangle(4, 4, 28, 60, rgba(0x12, 0x34, 0x56, 0x78));
        device->ExecuteHWDraw(masked.packet);

        Draw fb(target);
        // Source and target are the same texture, flagged as a hazard, with the sample area equal
        // to the drawn one. The rectangle overlaps the masked draw in columns 20 to 27, so the
        // draw must read what the one before it has just written and not an older state.
        fb.packet.source_texture = target;
        fb.packet.tex_hazard = 1;
        fb.packet.ps.set_tex_is_fb(1);
        fb.packet.ps.set_tfx(0);
        fb.packet.ps.set_tcc(1);
        fb.packet.require_one_barrier = 1;
        fb.packet.samplearea = {20, 4, 44, 60};
        fb.Rectangle(20, 4, 44, 60, rgba(64, 128, 255, 128));
        device->ExecuteHWDraw(fb.packet);

        // The first rectangle's alpha of 50 fails GEQUAL 100 and goes down the AFAIL 3 path, which
        // keeps the target's alpha; the second, with 150, passes and writes all channels. Keeping
        // alpha requires reading the target, hence the barrier.
        Draw afail(target);
        afail.packet.ps.set_atst(2);
        afail.packet.ps.set_afail(3);
        afail.packet.cb_ps.FogColor_AREF[3] = 100.0f;
        afail.packet.require_one_barrier = 1;
        afail.Rectangle(36, 4, 60, 30, rgba(7, 8, 9, 50));
        afail.Rectangle(36, 34, 60, 60, rgba(17, 18, 19, 150));
        device->ExecuteHWDraw(afail.packet);

        results.push_back(Pixels(target));
        textures.clear();
        ShutdownDevice();
    }
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], results[2]);
    // The frame mask keeps the target's high nibbles of red and green.
    const uint32_t cd = rgba(40, 80, 120, 0x30);
    // Pixel (5, 6) lies in the masked rectangle, left of the second draw, and in a cell the
    // checkerboard skipped, so the target still held the base colour. Red is 0x02 from the source
    // and 0x20 from the target, so 0x22; green is 0x04 and 0x50, so 0x54; blue and alpha are the
    // source's.
    EXPECT_EQ(results[0][6 * kSize + 5], (rgba(0x12, 0x34, 0x56, 0x78) & ~0xF0F0u) | (cd & 0xF0F0u));
    // The failing alpha test writes colour and keeps alpha.
    EXPECT_EQ(results[0][10 * kSize + 50] & 0xFFFFFF, rgba(7, 8, 9, 0));
}

TEST_F(VKHWDrawTest, AFullBarrierDrawIssuesOneDrawPerBatch) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    GSTextureVK* target = Target();
    Draw draw(target);
    draw.packet.ps.set_tex_is_fb(1);
    draw.packet.ps.set_tfx(1);
    draw.packet.require_full_barrier = 1;
    draw.Rectangle(0, 0, 8, 8, rgba(1, 1, 1, 1));
    draw.vertices.push_back(vertex(20, 20, rgba(2, 2, 2, 2)));
    draw.vertices.push_back(vertex(30, 20, rgba(2, 2, 2, 2)));
    draw.vertices.push_back(vertex(20, 30, rgba(2, 2, 2, 2)));
    // The rectangle owns vertices 0 to 3, so the extra triangle starts at 4. Finish is called
    // again because the arrays were changed by hand after Rectangle.
    draw.indices.insert(draw.indices.end(), {4, 5, 6});
    draw.Finish();
    // One entry per batch, counted in primitives: the rectangle's two triangles and the separate
    // one. The packet keeps a pointer to this vector, so it has to outlive ExecuteHWDraw.
    const std::vector<uint64_t> batches = {1, 1, 1};
    draw.packet.batch_sizes = &batches;
    vk_test::CommandLog commands;
    device->ExecuteHWDraw(draw.packet);
    const std::vector<std::string> names = commands.names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "vkCmdDrawIndexed"), 3);
}

// The vertex stage's point quads against the rasterizer's own points of the same size.
TEST_F(VKHWDrawTest, ExpandedPointsEqualHardwarePoints) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    std::vector<std::vector<uint32_t>> frames;
    for (const bool expand : {false, true}) {
        SCOPED_TRACE(expand);
        GSTextureVK* target = Target();
        Draw draw(target);
        draw.packet.topology = expand ? 2 : 0;  // expanded points are drawn as triangles
        const int points[][2] = {{5, 5}, {20, 9}, {40, 40}, {63, 10}};
        for (const auto& p : points) {
            draw.vertices.push_back(vertex(p[0], p[1], rgba(p[0] * 4, p[1] * 4, 99, 128)));
            // Each unexpanded point adds one index, so the number of indices so far is also this
            // point's vertex number. An expanded point needs six, and they are all 0 here: the
            // frames can only match if the device numbers the expanded vertices itself instead of
            // using these values.
            const auto i = static_cast<uint16_t>(draw.indices.size());
            if (expand)
                for (int k = 0; k < 6; ++k) draw.indices.push_back(0);
            else
                draw.indices.push_back(i);
        }
        draw.Finish();
        draw.packet.indices_per_primitive = 1;
        // The same size of 4 pixels in two units: the expanding vertex stage works in sixteenths
        // of a pixel, like the vertex coordinates, and the rasterizer takes whole pixels.
        if (expand) {
            draw.packet.vs.set_expand(1);
            draw.packet.cb_vs.point_size[0] = draw.packet.cb_vs.point_size[1] = 4.0f * 16;
        } else {
            draw.packet.cb_vs.point_size[0] = draw.packet.cb_vs.point_size[1] = 4.0f;
        }
        device->ExecuteHWDraw(draw.packet);
        frames.push_back(Pixels(target));
    }
    EXPECT_EQ(frames[0], frames[1]);
    // Equal frames alone could both be empty, so two pixels are checked by value. A size of 4
    // about x = 5 covers columns 3 to 6: column 4 has the point's colour, 5 * 4 = 20 in red and
    // green, and column 7 is clear.
    EXPECT_EQ(frames[0][5 * kSize + 4], rgba(20, 20, 99, 128));
    EXPECT_EQ(frames[0][5 * kSize + 7], kClear);
}

// Fog as the software renderer computes it: FOGCOL + ((C - FOGCOL) x F >> 8), rounded down, per colour channel,
// alpha untouched (F 255 takes a colour 255 over fog colour 0 to 254; F 0 gives the fog colour).
TEST_F(VKHWDrawTest, FogMixesTheFogColourByTheVertexFog) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    const uint32_t color = rgba(200, 30, 255, 77);
    const float fogColor[3] = {10.0f, 250.0f, 128.0f};
    for (const uint32_t f : {0u, 100u, 255u}) {
        SCOPED_TRACE(f);
        GSTextureVK* target = Target();
        Draw draw(target);
        draw.packet.ps.set_fog(1);
        // Copies three components and leaves the fourth, the alpha reference that shares the
        // vector, as it was.
        std::copy(fogColor, fogColor + 3, draw.packet.cb_ps.FogColor_AREF);
        draw.Rectangle(0, 0, 8, 8, color);
        // All four vertices get the same fog value, so interpolation cannot affect the result. The
        // values are changed in place without resizing the array, so what Rectangle set up in the
        // packet stays valid.
        for (GSVertexGuest& v : draw.vertices) v.FOG = f;
        device->ExecuteHWDraw(draw.packet);
        uint32_t expected = color & 0xFF000000u;
        // Rounding down matters where the colour is below the fog colour. With F 100, green is 250
        // + (-220 * 100 >> 8) = 250 - 86 = 164, where rounding towards zero would give 165; red is
        // 10 + (190 * 100 >> 8) = 84.
        for (int c = 0; c < 3; ++c)
            expected |= static_cast<uint32_t>(static_cast<int32_t>(fogColor[c]) +
                                              ((static_cast<int32_t>((color >> (8 * c)) & 0xFF) -
                                                static_cast<int32_t>(fogColor[c])) *
                                               static_cast<int32_t>(f) >> 8))
                        << (8 * c);
        EXPECT_EQ(Pixels(target)[3 * kSize + 3], expected);
    }
}

// The depth test of the fixed function with writes: Z scaled by 2^-32 and capped by max_depth.
TEST_F(VKHWDrawTest, DepthTestsGequalAndGreaterWithWrites) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    for (const uint32_t ztst : {2u, 3u}) {
        SCOPED_TRACE(ztst);
        GSTextureVK* target = Target();
        GSTextureVK* depth = Texture(gs_texture_usage::kDepthStencil, kSize, kSize, gs_texture_format::kDepthStencil);
        device->DeferDepthClear(depth, 0.0f);
        const auto drawAt = [&](uint32_t z, uint32_t color) {
            Draw draw(target);
            draw.packet.depth_buffer = depth;
            draw.packet.depth.set_ztst(ztst);
            draw.packet.depth.set_zwe(1);
            draw.Rectangle(0, 0, 16, 16, color);
            for (GSVertexGuest& v : draw.vertices) v.XYZ.Z = z;
            device->ExecuteHWDraw(draw.packet);
        };
        // Scaled by 2^-32 the first depth is 0.25, over a depth buffer cleared to 0. The last
        // draw, at 0.28125, shows that the fourth really wrote its 0.3125: if the buffer still
        // held 0.25, colour 5 would pass and replace colour 4.
        drawAt(0x40000000, rgba(1, 0, 0, 0));
        drawAt(0x40000000, rgba(2, 0, 0, 0));  // equal: GEQUAL passes, GREATER fails
        drawAt(0x3F000000, rgba(3, 0, 0, 0));  // nearer to 0: both fail
        drawAt(0x50000000, rgba(4, 0, 0, 0));  // both pass and write
        drawAt(0x48000000, rgba(5, 0, 0, 0));  // behind the last write: both fail
        const uint32_t pixel = Pixels(target)[5 * kSize + 5];
        EXPECT_EQ(pixel, rgba(4, 0, 0, 0));
    }
    // The sequence up to the equal draw tells the two tests apart.
    for (const uint32_t ztst : {2u, 3u}) {
        GSTextureVK* target = Target();
        GSTextureVK* depth = Texture(gs_texture_usage::kDepthStencil, kSize, kSize, gs_texture_format::kDepthStencil);
        device->DeferDepthClear(depth, 0.0f);
        for (const uint32_t color : {rgba(1, 0, 0, 0), rgba(2, 0, 0, 0)}) {
            Draw draw(target);
            draw.packet.depth_buffer = depth;
            draw.packet.depth.set_ztst(ztst);
            draw.packet.depth.set_zwe(1);
            draw.Rectangle(0, 0, 16, 16, color);
            for (GSVertexGuest& v : draw.vertices) v.XYZ.Z = 0x40000000;
            device->ExecuteHWDraw(draw.packet);
        }
        // Only the equal second draw decides the outcome: GEQUAL lets it replace the first colour
        // and GREATER does not. The longer sequence above ends in the same colour for both tests,
        // so it cannot tell them apart.
        EXPECT_EQ(Pixels(target)[5 * kSize + 5], ztst == 2 ? rgba(2, 0, 0, 0) : rgba(1, 0, 0, 0)) << ztst;
    }
}

// Depth tests in the shader against the depth attachment the same pass writes, read as an input attachment
// (framebuffer fetch) or as a sampled image (feedback-loop layout). Oracle: the GS depth test on the cleared
// depth, computed here; rule: exact colour and depth. In one pass: a GEQUAL draw of two overlapping rectangles
// in two batches (the second reads what the first wrote), a fixed-function draw that writes depth after those
// reads, and a GREATER draw over the whole target; the validation layer's synchronisation checks watch it.
TEST_F(VKHWDrawTest, ShaderDepthTestsReadTheDepthTheirPassWrites) {
    struct Rect {
        int x0, y0, x1, y1;
        uint32_t z, color;
        bool inside(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
    };
    // Scaled, the depths are 0.375 for a, 0.3125 for b, 0.125 for c and 0.1875 for d, over a
    // buffer cleared to 0.25. They are picked so that d passes GREATER nowhere except where c has
    // lowered the buffer.
    const Rect a{0, 0, 32, 32, 0x60000000, rgba(200, 0, 0, 128)}, b{16, 16, 48, 48, 0x50000000, rgba(0, 200, 0, 128)},
               c{40, 40, 64, 64, 0x20000000, rgba(0, 0, 200, 128)}, d{0, 0, 64, 64, 0x30000000, rgba(9, 9, 9, 9)};
    for (const bool fetch : {true, false}) {
        SCOPED_TRACE(fetch ? "framebuffer fetch" : "feedback loop layout");
        ActiveGSOptions.DisableFramebufferFetch = !fetch;
        ASSERT_TRUE(CreateDevice()) << LinesText();
        ASSERT_EQ(device->HasFeature(gs_device_feature::kFramebufferFetch), fetch);
        GSTextureVK* target = Target();
        GSTextureVK* depth = Texture(gs_texture_usage::kDepthStencil | gs_texture_usage::kFeedback, kSize, kSize,
                                     gs_texture_format::kDepthStencil);
        device->DeferDepthClear(depth, 0.25f);
        const auto draw = [&](std::initializer_list<Rect> rects, uint32_t ztst, const std::vector<uint64_t>* batches) {
            Draw draw(target);
            draw.packet.depth_buffer = depth;
            draw.packet.depth.set_zwe(1);
            draw.packet.ps.set_ztst(ztst);
            // A shader test without batches needs one barrier before the draw; with batches the
            // full-barrier path is taken instead, so the two flags exclude each other. A ZTST
            // below 2 reads no depth in the shader and asks for neither.
            draw.packet.require_one_barrier = ztst >= 2 && !batches;
            draw.packet.require_full_barrier = batches != nullptr;
            draw.packet.batch_sizes = batches;
            for (const Rect& r : rects) {
                draw.Rectangle(r.x0, r.y0, r.x1, r.y1, r.color);
                // The last four vertices are those Rectangle has just appended, so each rectangle
                // gets its own depth and the earlier ones keep theirs.
                for (size_t v = draw.vertices.size() - 4; v < draw.vertices.size(); ++v) draw.vertices[v].XYZ.Z = r.z;
            }
            device->ExecuteHWDraw(draw.packet);
        };
        // Two batches of two triangles, one batch per rectangle. The second must see the depth of
        // the first: where a and b overlap, b's 0.3125 is below a's 0.375 and fails, though it
        // would pass against the cleared 0.25.
        const std::vector<uint64_t> twoBatches = {2, 2};
        draw({a, b}, 2, &twoBatches);
        draw({c}, 0, nullptr);
        if (vk_test::HWDrawCaptureFolder().empty()) {
            EXPECT_TRUE(device->InRenderPass());  // a capture's read-backs end it
        }
        draw({d}, 3, nullptr);

        const std::vector<uint32_t> pixels = Pixels(target);
        const std::vector<uint8_t> depthBytes = vk_test::ReadBack(*device, *depth, {0, 0, kSize, kSize});
        ASSERT_EQ(depthBytes.size(), static_cast<size_t>(kSize * kSize * 4));
        for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize; ++x) {
                // c comes first because it overwrites depth where it meets b, and d then passes
                // over all of c. Elsewhere a wins over b in their overlap, and pixels outside a, b
                // and c keep the clear colour, since d's 0.1875 is not greater than 0.25.
                const Rect* top = c.inside(x, y) ? &d : a.inside(x, y) ? &a : b.inside(x, y) ? &b : nullptr;
                float z;
                std::memcpy(&z, depthBytes.data() + 4 * (y * kSize + x), 4);
                ASSERT_EQ(pixels[y * kSize + x], top ? top->color : kClear) << x << "," << y;
                // An exact comparison is possible: the depths have few significant bits, so
                // neither the conversion to float nor the scaling by a power of two rounds.
                ASSERT_EQ(z, top ? static_cast<float>(top->z) * 0x1p-32f : 0.25f) << x << "," << y;
            }
        textures.clear();
        ExpectNoValidationErrors();
        ShutdownDevice();
    }
}

// PABE: pixels whose source alpha is below 128 are written unblended.
TEST_F(VKHWDrawTest, PerPixelAlphaBlendingSkipsAlphaBelow128) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    const uint32_t cd = rgba(100, 100, 100, 100);
    for (const uint32_t as : {127u, 128u}) {
        SCOPED_TRACE(as);
        GSTextureVK* target = Target(cd);
        Draw draw(target);
        draw.packet.ps.set_blend_a(0);  // (Cs - Cd) * As >> 7 + Cd
        draw.packet.ps.set_blend_b(1);
        draw.packet.ps.set_blend_c(0);
        draw.packet.ps.set_blend_d(1);
        draw.packet.ps.set_pabe(1);
        draw.packet.ps.set_no_color1(1);
        draw.packet.require_one_barrier = 1;
        draw.Rectangle(0, 0, 4, 4, rgba(20, 200, 60, as));
        device->ExecuteHWDraw(draw.packet);
        const auto blend = [&](int32_t s, int32_t d) {
            return static_cast<uint32_t>(std::clamp((((s - d) * static_cast<int32_t>(as)) >> 7) + d, 0, 255));
        };
        // At 128 the factor is exactly 1.0, so the blend formula returns the source colour. At 127
        // the pixel must skip the blend; green shows the difference, since blending would give
        // (100 * 127 >> 7) + 100 = 199 instead of 200.
        const uint32_t expected = as < 128 ? rgba(20, 200, 60, as)
                                           : rgba(blend(20, 100), blend(200, 100), blend(60, 100), as);
        EXPECT_EQ(Pixels(target)[kSize + 1], expected);
    }
}

// An early resolve brings the colour-clip target's wrapped colours back before a draw of its own.
TEST_F(VKHWDrawTest, AnEarlyResolveReturnsTheColourClipTargetBeforeTheDraw) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    const uint32_t base = rgba(200, 10, 10, 0x40);
    GSTextureVK* target = Target(base);
    Draw convert(target);
    convert.packet.ps.set_colclip_hw(1);
    convert.packet.ps.set_blend_a(0);
    convert.packet.ps.set_blend_b(2);
    convert.packet.ps.set_blend_c(2);
    convert.packet.ps.set_blend_d(1);
    convert.packet.ps.set_no_color1(1);
    convert.packet.require_one_barrier = 1;
    convert.packet.cb_ps.TA_MaxDepth_Af[3] = 1.0f;
    convert.packet.colclip_mode = 1;
    convert.Rectangle(0, 0, 16, 16, rgba(100, 20, 20, 0x40));
    device->ExecuteHWDraw(convert.packet);
    // The result of the first draw exists in the colour-clip target at this point, so the next
    // draw has something to resolve.
    ASSERT_NE(device->colclipTarget, nullptr);

    Draw plain(target);
    // Mode 4 resolves before drawing. The update area of the converting draw has to be handed
    // over, because it tells the device which part of the target to bring back.
    plain.packet.colclip_mode = 4;
    plain.packet.colclip_update_area = convert.packet.colclip_update_area;
    plain.Rectangle(8, 8, 24, 24, rgba(7, 7, 7, 7));
    device->ExecuteHWDraw(plain.packet);
    EXPECT_EQ(device->colclipTarget, nullptr);
    EXPECT_EQ(plain.packet.colclip_mode, 0);
    const std::vector<uint32_t> pixels = Pixels(target);
    // (2, 2) was touched by the first draw alone, and its red sum of 300 comes back wrapped to 44.
    // (10, 10) is covered by both draws and shows the plain colour, so the resolve ran before the
    // draw and not over it.
    EXPECT_EQ(pixels[2 * kSize + 2], rgba((200 + 100) & 0xFF, 30, 30, 0x40));
    EXPECT_EQ(pixels[10 * kSize + 10], rgba(7, 7, 7, 7));
    EXPECT_EQ(pixels[30 * kSize + 30], base);
}

// A 16-bit frame: the dither matrix entry of (y & 3, x & 3) added, clamped, truncated to 5 bits a channel; FBA
// sets the alpha bit.
TEST_F(VKHWDrawTest, SixteenBitFramesDitherTruncateAndTakeTheFrameAlphaBit) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    GSTextureVK* target = Target();
    Draw draw(target);
    draw.packet.ps.set_dst_fmt(2);
    draw.packet.ps.set_dither(1);
    draw.packet.ps.set_fba(1);
    // Fills the matrix with the offsets -4 to 3 in reading order, repeated after two rows, so a
    // shader that swaps row and column picks a different entry. The model below recomputes the
    // same expression from y and x.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) draw.packet.cb_ps.DitherMatrix[r][c] = static_cast<float>((r * 4 + c) % 8 - 4);
    const uint32_t color = rgba(100, 3, 253, 5);
    draw.Rectangle(0, 0, 8, 8, color);
    device->ExecuteHWDraw(draw.packet);
    const std::vector<uint32_t> pixels = Pixels(target);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const int d = (y * 4 + x) % 8 - 4;
            // The colour's own alpha of 5 does not survive: the result is just the frame's alpha
            // bit, set by FBA. For the other channels the offset comes first, then the clamp, then
            // the mask. At an offset of 3, blue is 256, clamped to 255 and cut to 248; masking
            // without the clamp would give 0.
            uint32_t expected = 0x80u << 24;
            for (int c = 0; c < 3; ++c)
                expected |= (static_cast<uint32_t>(std::clamp(static_cast<int>((color >> (8 * c)) & 0xFF) + d, 0, 255)) &
                             0xF8u)
                            << (8 * c);
            EXPECT_EQ(pixels[y * kSize + x], expected) << x << "," << y;
        }
}

// ---------------------------------------------------------------------------------------------------------------
// Sampling and shading.

namespace {

uint32_t channelOf(uint32_t c, int i) {
    return (c >> (8 * i)) & 0xFF;
}

// The GS's wrap of one integer texel coordinate: repeat u & (size - 1), clamp to [0, size - 1], region clamp
// to [MIN, MAX], region repeat (u & MSK) | FIX.
int gsWrap(int u, int size, uint32_t wm, int lo, int hi) {
    // Negative coordinates occur in the tests, and & on two's complement wraps them correctly for
    // a power-of-two size: -1 & 3 = 3. In the default case `lo` holds the mask and `hi` the fixed
    // bits, so with 1 and 2 the coordinate 5 becomes (5 & 1) | 2 = 3.
    switch (wm) {
        case 0:
            return u & (size - 1);
        case 1:
            return std::clamp(u, 0, size - 1);
        case 2:
            return std::clamp(u, lo, hi);
        default:
            return (u & lo) | hi;
    }
}

// The GS's bilinear filter about the unnormalised point (u, v): the four texels about (u - 0.5, v - 0.5), each
// fetched through `texel` (which wraps), weighted by the 8-bit fractions w = floor(frac * 256) as
// (a x (256 - w) + b x w) >> 8 across, then down.
template <typename Texel>
uint32_t gsBilinear(const Texel& texel, double u, double v) {
    u -= 0.5;
    v -= 0.5;
    // floor comes before the cast because a cast alone rounds towards zero. For u = -1.65 the
    // shifted value is -2.15, so the left texel is -3 with fraction 0.85 and weight 217; a bare
    // cast would pick -2 and a negative fraction.
    const int u0 = static_cast<int>(std::floor(u)), v0 = static_cast<int>(std::floor(v));
    const auto wu = static_cast<uint32_t>((u - u0) * 256), wv = static_cast<uint32_t>((v - v0) * 256);
    const auto lerp = [](uint32_t a, uint32_t b, uint32_t w) { return (a * (256 - w) + b * w) >> 8; };
    uint32_t out = 0;
    for (int i = 0; i < 4; ++i) {
        const uint32_t top = lerp(channelOf(texel(u0, v0), i), channelOf(texel(u0 + 1, v0), i), wu);
        const uint32_t bottom = lerp(channelOf(texel(u0, v0 + 1), i), channelOf(texel(u0 + 1, v0 + 1), i), wu);
        out |= lerp(top, bottom, wv) << (8 * i);
    }
    return out;
}

// Makes the draw a decal (TFX 1, TCC 1) of `texture` in unnormalised coordinates: `texelsPerPixel` texels a pixel,
// starting at texel `offset` on both axes.
void textured(Draw& draw, GSTexture* texture, int size, double texelsPerPixel, double offset) {
    decal(draw, texture);
    for (int i = 0; i < 2; ++i) {
        // Positions count sixteenths of a pixel. For half a texel per pixel on a texture of size 4
        // the scale is 0.5 / 64; sixteen steps, one pixel, then advance 0.125 of the texture,
        // which is half a texel.
        draw.packet.cb_vs.texture_scale[i] = static_cast<float>(texelsPerPixel / (16.0 * size));
        draw.packet.cb_vs.texture_offset[i] = static_cast<float>(offset / size);
    }
}

}  // namespace

// Point and bilinear sampling under each wrap mode of a 4 x 4 texture, both axes, over coordinates that start
// below 0 and pass the texture's end. Point: the texel at floor(u). Bilinear: the four texels about u - 0.5,
// wrapped one by one, weighted by the 8-bit fractions w = floor(frac * 256): (a x (256 - w) + b x w) >> 8
// across, then down. Exact.
TEST_F(VKHWDrawTest, PointAndBilinearSamplingWrapAsTheGSDoes) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    constexpr int kTex = 4;
    GSTextureVK* texture = Texture(gs_texture_usage::kSampled, kTex, kTex);
    std::mt19937 random(4);
    std::vector<uint32_t> texels(kTex * kTex);
    for (uint32_t& t : texels) t = random();
    ASSERT_TRUE(texture->UploadRect({0, 0, kTex, kTex}, texels.data(), kTex * 4, 0));
    constexpr int kMin = 1, kMax = 2;  // region clamp bounds
    constexpr int kMsk = 1, kFix = 2;  // region repeat mask and fix

    struct Case {
        uint32_t ltf, wms, wmt;
    };
    // Most rows use one mode on both axes, and the two mixed rows, one point-sampled and one
    // bilinear, catch a shader that applies the modes of S and T the wrong way round.
    const Case kCases[] = {{0, 0, 0}, {0, 1, 1}, {0, 2, 2}, {0, 3, 3}, {0, 0, 1},
                           {1, 0, 0}, {1, 1, 1}, {1, 2, 2}, {1, 3, 3}, {1, 3, 0}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(fmt::format("ltf {} wms {} wmt {}", c.ltf, c.wms, c.wmt));
        GSTextureVK* target = Target();
        Draw draw(target);
        // Point samples sit on texel centres; bilinear ones on fractions 0.35 and 0.85, clear of the weights' steps.
        const double perPixel = c.ltf ? 0.5 : 1.0, offset = c.ltf ? -1.9 : -2.0;
        textured(draw, texture, kTex, perPixel, offset);
        draw.packet.ps.set_ltf(c.ltf);
        draw.packet.ps.set_wms(c.wms);
        draw.packet.ps.set_wmt(c.wmt);
        draw.packet.sampler.set_tau(c.wms == 0);  // the sampler repeats where the key leaves the wrap to it
        draw.packet.sampler.set_tav(c.wmt == 0);
        // MinMax holds the lower values of S and T, then the upper ones. Each axis picks its
        // meaning separately, because a draw may use region repeat on one and plain repeat on the
        // other, as the last case does.
        const bool repeatS = c.wms == 3, repeatT = c.wmt == 3;
        // Region clamp bounds divided by the texture size, region repeat's MSK and FIX as they are.
        draw.packet.cb_ps.MinMax[0] = repeatS ? kMsk : static_cast<float>(kMin) / kTex;
        draw.packet.cb_ps.MinMax[1] = repeatT ? kMsk : static_cast<float>(kMin) / kTex;
        draw.packet.cb_ps.MinMax[2] = repeatS ? kFix : static_cast<float>(kMax) / kTex;
        draw.packet.cb_ps.MinMax[3] = repeatT ? kFix : static_cast<float>(kMax) / kTex;
        draw.Rectangle(0, 0, 20, 20, 0);
        device->ExecuteHWDraw(draw.packet);
        const std::vector<uint32_t> pixels = Pixels(target);

        // Wraps every texel fetch on its own, so a bilinear footprint across an edge combines
        // texels from both sides of it. The limits follow the same per-axis choice as the
        // constants given to the shader.
        const auto texel = [&](int u, int v) {
            return texels[gsWrap(v, kTex, c.wmt, repeatT ? kMsk : kMin, repeatT ? kFix : kMax) * kTex +
                          gsWrap(u, kTex, c.wms, repeatS ? kMsk : kMin, repeatS ? kFix : kMax)];
        };
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 20; ++x) {
                const double u = (x + 0.5) * perPixel + offset, v = (y + 0.5) * perPixel + offset;
                const uint32_t expected = c.ltf
                                              ? gsBilinear(texel, u, v)
                                              : texel(static_cast<int>(std::floor(u)), static_cast<int>(std::floor(v)));
                ASSERT_EQ(pixels[y * kSize + x], expected) << x << "," << y;
            }
    }
}

// Gouraud shading: each channel interpolated linearly over the triangle at the pixel centre and truncated. Where
// the exact value lies within 0.1 of an integer the rasterizer's rounding may carry it across, so those pixels
// take +-1; all others must equal floor.
TEST_F(VKHWDrawTest, GouraudShadingInterpolatesAndTruncatesEachChannel) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    GSTextureVK* target = Target();
    Draw draw(target);
    // Interpolation is set in both keys: the vertex and fragment stages are compiled separately
    // and have to agree on whether the colour is flat.
    draw.packet.vs.set_iip(1);
    draw.packet.ps.set_iip(1);
    const uint32_t colors[3] = {rgba(255, 0, 10, 128), rgba(0, 255, 200, 7), rgba(30, 60, 255, 255)};
    draw.vertices = {vertex(0, 0, colors[0]), vertex(48, 0, colors[1]), vertex(0, 48, colors[2])};
    draw.indices = {0, 1, 2};
    draw.Finish();
    device->ExecuteHWDraw(draw.packet);
    const std::vector<uint32_t> pixels = Pixels(target);
    int exact = 0;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x + y < 47; ++x) {
            // Barycentric weights at the pixel centre. At (0, 0) both b1 and b2 are 1 / 96: red is
            // exactly 250, so it takes the tolerant branch, while green is about 3.28 and must
            // come out as 3. The loop stops at x + y = 46 because centres with a sum of 47 lie
            // right on the slanted edge.
            const double b1 = (x + 0.5) / 48, b2 = (y + 0.5) / 48, b0 = 1 - b1 - b2;
            for (int i = 0; i < 4; ++i) {
                const double value =
                    b0 * channelOf(colors[0], i) + b1 * channelOf(colors[1], i) + b2 * channelOf(colors[2], i);
                const double fraction = value - std::floor(value);
                const int got = static_cast<int>(channelOf(pixels[y * kSize + x], i));
                if (fraction > 0.1 && fraction < 0.9) {
                    ++exact;
                    ASSERT_EQ(got, static_cast<int>(std::floor(value))) << x << "," << y << " channel " << i;
                } else {
                    ASSERT_NEAR(got, std::floor(value + 0.5), 1.0) << x << "," << y << " channel " << i;
                }
            }
        }
    // The loops visit 1128 pixels with 4 channels each, 4512 values. Requiring more than 2000 in
    // the strict branch keeps the test from passing mainly on the tolerant one.
    EXPECT_GT(exact, 2000);
    EXPECT_EQ(pixels[47 * kSize + 47], kClear);
}

// An 8-bit indexed texture looks its colour up in the palette; with bilinear filtering the looked-up colours
// are filtered. The alpha expansion of 24- and 16-bit colours: 24-bit alpha is TA0; 16-bit alpha is TA1 where
// the colour's alpha bit is set and TA0 where not; AEM makes black with the bit clear transparent (0). Exact.
TEST_F(VKHWDrawTest, PalettedTexturesAndAlphaExpansionFollowTheGS) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    constexpr int kTex = 4;
    constexpr uint32_t kTa0 = 0x33, kTa1 = 0xC4;
    std::vector<uint32_t> palette(256);
    // Odd entries have the alpha bit set and even ones clear, so both outcomes of the 16-bit
    // expansion appear. Entries 9 and 10 are then replaced by the two blacks, and the index table
    // uses both of them.
    for (uint32_t i = 0; i < 256; ++i) palette[i] = rgba(i, 255 - i, (i * 7) & 0xFF, i & 1 ? 0x80 : 0);
    palette[9] = rgba(0, 0, 0, 0);      // black, alpha bit clear
    palette[10] = rgba(0, 0, 0, 0x80);  // black, alpha bit set
    GSTextureVK* paletteTexture = Texture(gs_texture_usage::kSampled, 256, 1);
    ASSERT_TRUE(paletteTexture->UploadRect({0, 0, 256, 1}, palette.data(), 256 * 4, 0));
    const uint8_t indices[kTex * kTex] = {9, 10, 200, 3, 77, 78, 0, 255, 128, 1, 2, 9, 10, 64, 65, 250};
    GSTextureVK* indexed = Texture(gs_texture_usage::kSampled, kTex, kTex, gs_texture_format::kUNorm8);
    ASSERT_TRUE(indexed->UploadRect({0, 0, kTex, kTex}, indices, kTex, 0));

    struct Case {
        uint32_t aemFmt, aem, ltf;
    };
    // Alpha formats: 0 the palette's own alpha, 1 24-bit, 2 16-bit.
    const Case kCases[] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {2, 0, 0}, {2, 1, 0}, {0, 0, 1}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(fmt::format("aem_fmt {} aem {} ltf {}", c.aemFmt, c.aem, c.ltf));
        // Black with its bit clear, entry 9, gives 0 under AEM and TA0 without it. Entry 10, black
        // with the bit set, gives TA1 in the 16-bit format whether AEM is on or not, but 0 in the
        // 24-bit format with AEM, where the alpha bit is not looked at.
        const auto expand = [&](uint32_t color) {
            const bool black = (color & 0xFFFFFF) == 0;
            uint32_t a = color >> 24;
            if (c.aemFmt == 1) a = c.aem && black ? 0 : kTa0;
            if (c.aemFmt == 2) a = a >= 0x80 ? kTa1 : c.aem && black ? 0 : kTa0;
            return (color & 0xFFFFFF) | a << 24;
        };
        GSTextureVK* target = Target();
        Draw draw(target);
        const double perPixel = c.ltf ? 0.5 : 1.0, offset = c.ltf ? 0.1 : 0.0;
        textured(draw, indexed, kTex, perPixel, offset);
        draw.packet.palette_texture = paletteTexture;
        draw.packet.ps.set_pal_fmt(3);
        draw.packet.ps.set_aem_fmt(c.aemFmt);
        draw.packet.ps.set_aem(c.aem);
        draw.packet.ps.set_ltf(c.ltf);
        draw.packet.ps.set_wms(1);
        draw.packet.ps.set_wmt(1);
        // TA0 and TA1 are normalised by 255, unlike FIX in the same vector, where 128 stands for
        // 1.0, and unlike the alpha reference, which stays on the 0-255 scale.
        draw.packet.cb_ps.TA_MaxDepth_Af[0] = kTa0 / 255.0f;
        draw.packet.cb_ps.TA_MaxDepth_Af[1] = kTa1 / 255.0f;
        draw.Rectangle(0, 0, 8, 8, 0);
        device->ExecuteHWDraw(draw.packet);
        const std::vector<uint32_t> pixels = Pixels(target);
        // The lookup and expansion happen per texel, before any filtering. Filtering the indices
        // instead would blend unrelated palette positions: halfway between index 10 and index 200
        // lies entry 105, not a mix of their colours.
        const auto texel = [&](int u, int v) {
            return expand(palette[indices[std::clamp(v, 0, kTex - 1) * kTex + std::clamp(u, 0, kTex - 1)]]);
        };
        // At half a texel per pixel, 8 pixels span the 4 texels, so the bilinear case checks the
        // whole rectangle, including the clamped fetches at the border. In the point cases the
        // first 4 pixels already cover the texture.
        for (int y = 0; y < (c.ltf ? 8 : kTex); ++y)
            for (int x = 0; x < (c.ltf ? 8 : kTex); ++x) {
                const uint32_t expected =
                    c.ltf ? gsBilinear(texel, (x + 0.5) * perPixel + offset, (y + 0.5) * perPixel + offset)
                          : texel(x, y);
                ASSERT_EQ(pixels[y * kSize + x], expected) << x << "," << y;
            }
    }
}
