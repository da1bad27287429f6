// The recorded draws (CORVANE_HW_DRAW_CAPTURES: the field sweep and the device's hardware-draw tests, drawn on the
// GLSL modules; without the folder the test is skipped) replayed one by one on a fresh device, from the record
// alone. Oracle: the recorded targets. Rules: on the GLSL modules byte-equal, which shows the record holds all the
// draw reads; on the HLSL-derived modules byte-equal too, but for the field sweep's split-blend rows (one per
// channel, as the sweep itself) and the draws of the tests whose packets leave out the texture-size constants
// (not replayed there: the HLSL reads the size from HalfTexel).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/moltra/GS/Renderers/Vulkan/VKHWDrawCapture.h"
#include "tests/moltra/GS/Renderers/Vulkan/VKHWDrawTestSupport.h"
#include "tests/support/HlslSpirv/TfxHlsl.h"

namespace {

using testing_support::CapturedDraw;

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

// Every record of the folder's files, in file-name order.
std::vector<CapturedDraw> capturedCorpus(const std::string& folder) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".hwdraws") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<CapturedDraw> corpus;
    for (const auto& file : files) {
        std::string error;
        std::optional<std::vector<CapturedDraw>> draws = testing_support::ReadCapturedDraws(file.string(), &error);
        EXPECT_TRUE(draws) << error;
        if (draws) std::move(draws->begin(), draws->end(), std::back_inserter(corpus));
    }
    return corpus;
}

bool fromTest(const CapturedDraw& draw, std::string_view test) {
    return draw.name.compare(0, test.size(), test) == 0 && draw.name.size() > test.size() &&
           (draw.name[test.size()] == '#' || draw.name[test.size()] == ' ');
}

// The draw tests whose packets set no texture-size constants.
constexpr std::string_view kWithoutSizeConstants[] = {
    "VKHWDrawTest.PointAndBilinearSamplingWrapAsTheGSDoes", "VKHWDrawTest.PalettedTexturesAndAlphaExpansionFollowTheGS",
    "VKHWDrawTest.AnisotropicSamplingAveragesAlongTheMajorAxis", "VKHWDrawTest.TextureShufflesMoveTheChannelsTheirMaskNames"};

// The sweep's split blends: blend_hw 5 and 6 and blend_mix 1 with the second colour output.
bool splitBlend(const CapturedDraw& draw) {
    return draw.packet.ps.blend_hw() >= 5 || draw.packet.ps.blend_mix() == 1;
}

class VKHWDrawReplayTest : public vk_hw_test::VKHWDrawTest {
protected:
    // The draws whose replay differs from the record, with what differs.
    std::vector<std::string> Replay(const std::vector<CapturedDraw>& corpus, bool hlsl) {
        ActiveGSOptions.DisableFramebufferFetch = 1;
        ActiveGSOptions.DeviceFeatureOptionA = 1;
        std::vector<std::string> differing;
        EXPECT_TRUE(CreateDevice()) << LinesText();
        if (!device) return differing;
        if (hlsl) {
            GSDeviceVK::TfxModuleProvider provider;
            provider.vertex = [](VertexShaderKey key) {
                return compiled(testing_support::TfxVertexCompile(tfxSource(), key));
            };
            provider.fragment = [](const PixelShaderKey& key, bool inputAttachments) {
                return compiled(testing_support::TfxPixelCompile(tfxSource(), key, inputAttachments));
            };
            device->SetTfxModuleProvider(std::move(provider));
        }
        for (const CapturedDraw& draw : corpus) {
            if (hlsl && std::any_of(std::begin(kWithoutSizeConstants), std::end(kWithoutSizeConstants),
                                    [&](std::string_view test) { return fromTest(draw, test); }))
                continue;
            const int tolerance = hlsl && splitBlend(draw) ? 1 : 0;
            const testing_support::ReplayedTargets got =
                testing_support::ReplayCapturedDraw(*device, draw, vk_test::TextureReaderOf(*device));
            const std::string report = testing_support::CompareReplayedTargets(draw, got, tolerance);
            if (!report.empty()) differing.push_back(draw.name + ": " + report);
        }
        ExpectNoValidationErrors();
        ShutdownDevice();
        return differing;
    }
};

}  // namespace

TEST_F(VKHWDrawReplayTest, RecordedDrawsReplayOnTheGlslAndTheHlslModules) {
    const std::string folder = vk_test::HWDrawCaptureFolder();
    if (folder.empty()) GTEST_SKIP() << "CORVANE_HW_DRAW_CAPTURES names no folder";
    const std::vector<CapturedDraw> corpus = capturedCorpus(folder);
    ASSERT_FALSE(corpus.empty()) << "no recorded draws in " << folder;
    EXPECT_TRUE(std::any_of(corpus.begin(), corpus.end(),
                            [](const CapturedDraw& d) { return fromTest(d, "VKTfxHlslDrawTest.FieldSweep"); }))
        << "the field sweep was not recorded";
    EXPECT_EQ(testing::PrintToString(Replay(corpus, false)), "{}") << "on the GLSL modules";
    EXPECT_EQ(testing::PrintToString(Replay(corpus, true)), "{}") << "on the HLSL-derived modules";
    std::cout << corpus.size() << " recorded draws replayed\n";
}
