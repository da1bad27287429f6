// The recorded draws (CORVANE_HW_DRAW_CAPTURES: the field sweep and the device's hardware-draw tests, drawn on the
// GLSL modules; without the folder the test is skipped) replayed one by one on a fresh device, from the record
// alone. Oracle: the recorded targets. Rules: on the GLSL modules byte-equal, which shows the record holds all the
// draw reads; on the HLSL-derived modules byte-equal too, but for the draws whose packets leave out the
// texture-size constants (not replayed there: the HLSL reads the size from HalfTexel).

#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>

#include "tests/moltra/GS/Renderers/Vulkan/VKHWDrawCapture.h"
#include "tests/moltra/GS/Renderers/Vulkan/VKHWDrawTestSupport.h"
#include "tests/moltra/GS/Renderers/Vulkan/VKTfxHlslProvider.h"

namespace {

using testing_support::CapturedDraw;

bool fromTest(const CapturedDraw& draw, std::string_view test) {
    return draw.name.compare(0, test.size(), test) == 0 && draw.name.size() > test.size() &&
           (draw.name[test.size()] == '#' || draw.name[test.size()] == ' ');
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
        if (hlsl) device->SetTfxModuleProvider(vk_test::TfxHlslModuleProvider());
        for (const CapturedDraw& draw : corpus) {
            if (hlsl && testing_support::LacksTextureSizeConstants(draw)) continue;
            const testing_support::ReplayedTargets got =
                testing_support::ReplayCapturedDraw(*device, draw, vk_test::TextureReaderOf(*device));
            const std::string report = testing_support::CompareReplayedTargets(draw, got, 0);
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
    std::vector<std::string> errors;
    const std::vector<CapturedDraw> corpus = testing_support::ReadCapturedDrawFolder(folder, errors);
    EXPECT_THAT(errors, testing::IsEmpty());
    ASSERT_FALSE(corpus.empty()) << "no recorded draws in " << folder;
    EXPECT_TRUE(std::any_of(corpus.begin(), corpus.end(),
                            [](const CapturedDraw& d) { return fromTest(d, "VKTfxHlslDrawTest.FieldSweep"); }))
        << "the field sweep was not recorded";
    EXPECT_EQ(testing::PrintToString(Replay(corpus, false)), "{}") << "on the GLSL modules";
    EXPECT_EQ(testing::PrintToString(Replay(corpus, true)), "{}") << "on the HLSL-derived modules";
    std::cout << corpus.size() << " recorded draws replayed\n";
}
