// The Direct3D utility shaders proven on lavapipe: glslang compiles each entry's HLSL (shaders/dx11: convert,
// merge, interlace, shade boost, present with the CRT looks, CAS, FXAA, the UI overlay) with the define lines the
// Vulkan device puts before its GLSL twin (shaders/vulkan), and the device draws its utility pipelines with those
// modules. Oracle: the same draws on the GLSL modules; rule: equal bytes (same rasteriser and sampler).

#include <gtest/gtest.h>
#include <imgui.h>

#include <fmt/format.h>

#include <bit>
#include <random>

#include "moltra/GS/GSSwizzle.h"
#include "moltra/GS/Renderers/Common/GSConvertPipelines.h"
#include "moltra/GS/Renderers/Vulkan/GSTextureVK.h"
#include "moltra/GS/Renderers/Vulkan/VKShaderCache.h"
#include "platform/imgui/ImGuiTextures.h"
#include "tests/moltra/GS/Renderers/ConvertTexels.h"
#include "tests/moltra/GS/Renderers/Vulkan/VKTestSupport.h"
#include "tests/moltra/GS/Renderers/Vulkan/VKUtilityHlslProvider.h"

namespace {

using namespace shader_convert;
using convert_texels::PatternFor;
using convert_texels::SourceFormatOf;
namespace usage = gs_texture_usage;
namespace format = gs_texture_format;

class VKUtilityHlslTest : public vk_test::VKTest {
protected:
    // Every draw's destination bytes, named, on the GLSL modules or the HLSL ones.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> DrawAll(bool hlsl) {
        device = std::make_unique<GSDeviceVK>();
        if (hlsl) device->SetUtilityModuleProvider(vk_test::UtilityHlslModuleProvider);
        std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
        const bool ready = device->InitializeDevice(0, false);
        EXPECT_TRUE(ready) << LinesText();
        if (!ready) return out;
        uint32_t seed = 1;
        const auto texture = [&](uint8_t f, int32_t w, int32_t h, bool target) {
            const uint8_t kind = f == format::kDepthStencil ? usage::kDepthStencil
                                 : target                   ? usage::kRenderTarget
                                                            : usage::kSampled;
            std::unique_ptr<GSTextureVK> t = GSTextureVK::Create(*device, kind, f, w, h, 1);
            const std::vector<uint8_t> bytes =
                PatternFor(f == format::kFloat32 ? format::kDepthStencil : f, size_t(w) * size_t(h), ++seed);
            EXPECT_TRUE(t->UploadRect({0, 0, w, h}, bytes.data(), t->RowBytes(static_cast<uint32_t>(w)), 0));
            return t;
        };
        const auto keep = [&](std::string name, GSTextureVK& t) {
            out.emplace_back(std::move(name), vk_test::ReadBack(*device, t, {0, 0, t.width, t.height}));
        };

        // Each selector's stretch, twice as large (nearest never ties, bilinear weighs 1/4 and 3/4); COPY also
        // through the linear sampler. Left out here: the DATM marks (stencil) and the shaders driven by pixel
        // addresses and constants, drawn below.
        static constexpr uint32_t kAddressed[] = {kDownsampleCopy, kRgbaTo8I, kRgb5a1To8I, kClut4, kClut8, kYuv};
        for (const uint32_t selector : ConvertPipelineSelectorList()) {
            const uint32_t shader = ConvertSelectorShader(selector);
            if (ConvertShaderWritesStencil(shader) ||
                std::find(std::begin(kAddressed), std::end(kAddressed), shader) != std::end(kAddressed))
                continue;
            std::vector<bool> linears = {ConvertSelectorBilinear(selector)};
            if (shader == kCopy && ConvertSelectorMask(selector) == 0xF) linears = {false, true};
            for (const bool linear : linears) {
                std::unique_ptr<GSTextureVK> source = texture(SourceFormatOf(shader), 8, 8, false);
                std::unique_ptr<GSTextureVK> target = texture(ConvertPipelineTargetFormat(selector), 16, 16, true);
                device->StretchCopy(source.get(), {0, 0, 1, 1}, target.get(), {0, 0, 16, 16}, selector, linear);
                keep(fmt::format("{} {:#x}{}", ConvertShaderEntryPoint(shader), selector, linear ? " linear" : ""),
                     *target);
            }
        }
        std::unique_ptr<GSTextureVK> colour = texture(format::kColor, 128, 64, false);
        for (uint32_t mode = 0; mode < 16; ++mode) {
            std::unique_ptr<GSTextureVK> target = texture(format::kColor, 16, 16, true);
            const uint32_t constants[8] = {mode & 3, mode >> 2};
            device->PushUtilityConstants(constants, sizeof constants);
            device->StretchCopy(colour.get(), {0, 0, 1, 1}, target.get(), {0, 0, 16, 16}, kYuv | 0xF << 8, false);
            keep(fmt::format("yuv EMODA {} EMODC {}", mode & 3, mode >> 2), *target);
        }
        for (const int32_t factor : {2, 3}) {
            std::unique_ptr<GSTextureVK> target = texture(format::kColor, 16, 8, true);
            device->DownscaleFiltered(colour.get(), target.get(), factor, {1, 2}, {0, 0, 16, 8});
            keep(fmt::format("downsample {}", factor), *target);
        }
        for (const uint32_t psm : {psm::C_32, psm::C_16, psm::C_16S}) {
            std::unique_ptr<GSTextureVK> target = texture(format::kColor, 128, 32, true);
            device->ConvertToPaletteIndices(colour.get(), 1.0f, 0, 0, 128, psm, target.get(), 128);
            keep(fmt::format("palette indices psm {}", psm), *target);
        }
        for (const uint32_t entries : {16u, 256u}) {
            std::unique_ptr<GSTextureVK> target = texture(format::kColor, int32_t(entries), 1, true);
            device->BuildClutTexture(colour.get(), 1.0f, 8, 16, target.get(), 0, entries);
            keep(fmt::format("clut {}", entries), *target);
        }
        // The primitive-id image's initialisations for DATM 0 and 1, as stored and RTA-corrected (0x80 stored as
        // 0xFF): a source whose 256 pixels hold every alpha, each side of both thresholds included.
        {
            std::vector<uint8_t> alphas(16 * 16 * 4);
            for (size_t i = 0; i < 256; ++i)
                alphas[i * 4] = static_cast<uint8_t>(i * 7), alphas[i * 4 + 1] = 0x40, alphas[i * 4 + 3] = static_cast<uint8_t>(i);
            std::unique_ptr<GSTextureVK> source = GSTextureVK::Create(*device, usage::kSampled, format::kColor, 16, 16, 1);
            EXPECT_TRUE(source->UploadRect({0, 0, 16, 16}, alphas.data(), 16 * 4, 0));
            for (uint32_t datm = 0; datm < 4; ++datm) {
                std::unique_ptr<GSTextureVK> image =
                    GSTextureVK::Create(*device, usage::kRenderTarget, format::kPrimID, 16, 16, 1);
                device->StretchWithPipeline(source.get(), {0, 0, 1, 1}, image.get(), {0, 0, 16, 16},
                                            device->GetDateImageSetupPipeline(0, datm), false, false);
                keep(fmt::format("primitive-id image init {}", datm), *image);
                // The pixels whose alpha passes: 128 each for DATM 0 and 1; as corrected, all but 0xFF for DATM 0
                // and 0xFF alone for DATM 1.
                const std::vector<uint8_t>& ids = out.back().second;
                size_t passing = 0;
                for (size_t i = 0; i + 4 <= ids.size(); i += 4) passing += std::bit_cast<float>(
                    std::array{ids[i], ids[i + 1], ids[i + 2], ids[i + 3]}) == 16777215.0f;
                static constexpr size_t kPassing[4] = {128, 128, 255, 1};
                EXPECT_EQ(passing, kPassing[datm]) << "DATM " << datm;
            }
        }
        // The output chain's steps over a 16 x 16 frame: the interlace modes (constants c0, 1/h, h and the motion
        // threshold; the adaptive one over a two-frame history), both merges and a shade boost.
        std::unique_ptr<GSTextureVK> frame = texture(format::kColor, 16, 16, false);
        std::unique_ptr<GSTextureVK> history = texture(format::kColor, 16, 32, false);
        const auto step = [&](std::string name, VkPipeline pipeline, std::array<float, 4> constants,
                              GSTextureVK& source, bool linear) {
            std::unique_ptr<GSTextureVK> target = texture(format::kColor, 16, 16, true);
            device->PushUtilityConstants(constants.data(), sizeof constants);
            device->StretchWithPipeline(&source, {0, 0, 1, 1}, target.get(), {0, 0, 16, 16}, pipeline, linear, false);
            keep(std::move(name), *target);
        };
        for (uint32_t mode = 0; mode < 5; ++mode)
            for (const float c0 : {0.0f, 1.0f, 2.0f, 3.0f}) {
                if (c0 >= 2 && mode != 4) continue;
                step(fmt::format("interlace {} c0 {}", mode, c0), device->GetInterlacePipeline(mode),
                     {c0, 1.0f / 16, 16, 0.08f}, mode == 4 ? *history : *frame, mode == 2);
            }
        for (uint32_t mmod = 0; mmod < 2; ++mmod)
            step(fmt::format("merge {}", mmod), device->GetMergePipeline(mmod), {0.1f, 0.2f, 0.3f, 0x40 / 255.0f},
                 *frame, true);
        step("shade boost", device->GetShadeBoostPipeline(), {0.9f, 1.1f, 1.4f, 1.6f}, *frame, false);
        // FXAA over the seeded frame (most pixels lie at an edge, some below the contrast threshold).
        {
            std::unique_ptr<GSTextureVK> target = texture(format::kColor, 16, 16, true);
            device->DoFXAA(frame.get(), target.get());
            keep("FXAA", *target);
        }
        // CAS over the frame: scaled to 24 x 24 from the whole frame, and sharpened only from (1, 2) on; reads past
        // the edge clamp.
        for (const bool sharpenOnly : {false, true}) {
            const int32_t size = sharpenOnly ? 14 : 24;
            const float scale = 16.0f / static_cast<float>(size);
            const float sharp = -1.0f / (8.0f - 3.0f * 0.7f);
            const auto bits = [](float f) { return std::bit_cast<uint32_t>(f); };
            const GSCasConstants constants = {
                bits(scale),        bits(scale), bits(0.5f * scale - 0.5f), bits(0.5f * scale - 0.5f), bits(sharp), 0,
                bits(8.0f * scale), 0,           sharpenOnly ? 1u : 0u,     sharpenOnly ? 2u : 0u};
            std::unique_ptr<GSTextureVK> target = texture(format::kColor, size, size, true);
            EXPECT_TRUE(device->ApplyCasSharpen(frame.get(), target.get(), sharpenOnly, constants));
            keep(fmt::format("CAS{}", sharpenOnly ? " sharpen only" : ""), *target);
        }
        // The presents, stretched into a larger target, and the cabinet's CRT looks (presets 1 to 3, which the
        // device puts only into the swap chain's image: drawn here with the present's block).
        for (uint32_t shader = 0; shader < GSDeviceVK::kPresentShaderCount; ++shader) {
            std::unique_ptr<GSTextureVK> target = texture(format::kColor, 40, 30, true);
            device->PresentToBackbuffer(frame.get(), {0, 0, 1, 1}, target.get(), {4, 6, 36, 26}, shader, 0.5f,
                                        shader % 2 == 1);
            keep(fmt::format("present {}", shader), *target);
        }
        const float presentBlock[24] = {0,  0,  1,         1,         4,    6,    36,        26,
                                        16, 16, 32,        20,        40,   30,   1 / 40.0f, 1 / 30.0f,
                                        16, 16, 1 / 16.0f, 1 / 16.0f, 0.5f, 0.5f, 0.5f,      0.5f};
        for (uint32_t crt = 0; crt < GSDeviceVK::kCrtShaderCount; ++crt) {
            EXPECT_NE(device->GetCrtPipeline(crt), VK_NULL_HANDLE) << "CRT preset " << crt + 1;
            std::unique_ptr<GSTextureVK> target = texture(format::kColor, 40, 30, true);
            device->PushUtilityConstants(presentBlock, sizeof presentBlock);
            device->StretchWithPipeline(frame.get(), {0, 0, 1, 1}, target.get(), {4, 6, 36, 26},
                                        device->GetCrtPipeline(crt), true, false);
            keep(fmt::format("CRT preset {}", crt + 1), *target);
        }
        frame.reset();
        history.reset();
        colour.reset();
        ExpectNoValidationErrors();
        ShutdownDevice();
        return out;
    }

    // The swap chain's image after one overlay frame on a 160 x 120 window, read through the present observer:
    // triangles with a colour at each vertex, text from the font atlas, and a seeded 16 x 12 image stretched
    // (bilinear) and tinted inside a clip rectangle, all blended over the cleared image. The frame before makes
    // the textures, which the second one samples.
    std::vector<uint8_t> DrawOverlay(bool hlsl) {
        constexpr uint32_t kWidth = 160, kHeight = 120;
        std::vector<uint8_t> shown;
        window = std::make_unique<vk_test::X11Window>(kWidth, kHeight);
        EXPECT_TRUE(window->ready());
        device = std::make_unique<GSDeviceVK>();
        if (hlsl) device->SetUtilityModuleProvider(vk_test::UtilityHlslModuleProvider);
        const bool ready = device->InitializeDevice(0, false) && device->HasSwapChain();
        EXPECT_TRUE(ready) << LinesText();
        if (!ready) return shown;
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(kWidth, kHeight);
        std::optional<ImGuiTextureList> textures(std::in_place);
        textures->AddFontAtlas();
        std::mt19937 random(82);
        std::vector<uint8_t> texels(16 * 12 * 4);
        for (uint8_t& b : texels) b = static_cast<uint8_t>(random());
        const ImGuiTextureRecord& image = textures->AddImage(16, 12, texels.data());
        device->SetPresentObserver([&](GSTexture& backBuffer) {
            shown = vk_test::ReadBack(*device, backBuffer, {0, 0, backBuffer.width, backBuffer.height});
        });
        for (int frame = 0; frame < 2; ++frame) {
            EXPECT_EQ(device->BeginPresent(false), GSDevice::PresentResult::Ok);
            ImGui::NewFrame();
            ImDrawList* list = ImGui::GetForegroundDrawList();
            list->AddRectFilledMultiColor(ImVec2(6, 5), ImVec2(97, 61), IM_COL32(255, 40, 0, 255),
                                          IM_COL32(0, 230, 30, 200), IM_COL32(20, 60, 255, 90),
                                          IM_COL32(250, 250, 250, 160));
            list->AddTriangleFilled(ImVec2(150, 4), ImVec2(104, 50.5f), ImVec2(157, 70.25f), IM_COL32(200, 90, 220, 130));
            list->AddText(ImGui::GetFont(), 23.0f, ImVec2(11.5f, 66), IM_COL32(255, 255, 200, 230), "Paused");
            list->PushClipRect(ImVec2(60, 52), ImVec2(151, 113));
            list->AddImage(image.texId, ImVec2(45, 40), ImVec2(155, 117), ImVec2(0, 0), ImVec2(1, 1),
                           IM_COL32(255, 210, 140, 220));
            list->PopClipRect();
            device->FinishPresent();
        }
        device->WaitForGPUIdle();
        device->ReleaseImGuiTextures();
        textures.reset();
        ImGui::DestroyContext();
        ExpectNoValidationErrors();
        ShutdownDevice();
        window.reset();
        return shown;
    }
};

}  // namespace

TEST_F(VKUtilityHlslTest, UtilityEntriesGiveTheGlslBytes) {
    const auto glsl = DrawAll(false);
    const auto hlsl = DrawAll(true);
    ASSERT_EQ(glsl.size(), hlsl.size());
    for (size_t i = 0; i < glsl.size(); ++i) {
        SCOPED_TRACE(glsl[i].first);
        const std::vector<uint8_t>&g = glsl[i].second, &h = hlsl[i].second;
        ASSERT_EQ(g.size(), h.size());
        const auto first = std::mismatch(g.begin(), g.end(), h.begin());
        EXPECT_TRUE(first.first == g.end())
            << "byte " << (first.first - g.begin()) << ": GLSL " << int(*first.first) << " HLSL " << int(*first.second);
    }
    EXPECT_GT(glsl.size(), 80u);
}

TEST_F(VKUtilityHlslTest, TheOverlayGivesTheGlslBytes) {
    const std::vector<uint8_t> glsl = DrawOverlay(false);
    const std::vector<uint8_t> hlsl = DrawOverlay(true);
    ASSERT_EQ(glsl.size(), 160u * 120 * 4);
    ASSERT_EQ(glsl.size(), hlsl.size());
    for (size_t i = 0; i < glsl.size(); ++i)
        ASSERT_EQ(int{glsl[i]}, int{hlsl[i]}) << "pixel (" << i / 4 % 160 << ", " << i / 4 / 160 << ") channel " << i % 4;
    // Drawn: the clear is black; the shapes, the text and the image light most of the window.
    const size_t lit = static_cast<size_t>(std::count_if(glsl.begin(), glsl.end(), [](uint8_t b) { return b != 0; }));
    EXPECT_GT(lit, glsl.size() / 2);
}
