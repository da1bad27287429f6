// GSDevice11 on the renderer's own fixed shaders (shaders/, with the mechanics hardware-draw shader), under
// Wine's Direct3D 11 and HLSL compiler: set-up, and the pixels of the copies, the output chain, the overlay and
// the present, each against the model its comment names.

#include <gmock/gmock.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>

#include "common/PathUtil.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/Common/GSConvertShaderRules.h"
#include "moltra/GS/Renderers/DX11/GSDevice11.h"
#include "tests/moltra/GS/GSLogCapture.h"
#include "tests/windows/DeviceTestSupport.h"
#include "tests/windows/WindowsTestSupport.h"

namespace {

using namespace gs_texture_format;
constexpr int32_t kSize = 32;

class Device11Shaders : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s_resources = new windows_test::ResourceFolder(
            windows_test::RepositoryResources(),
            {{"shaders/dx11/tfx.fx", PathUtil::Join(windows_test::FixtureRoot(), "d3d11/tfx-mechanics.fx")}});
        s_environment = new windows_test::RendererEnvironment(s_resources->path());
        s_window = new windows_test::TestWindow(kSize, kSize, 300, 100);
        s_log = new gs_test::LogCapture;
        s_device = new GSDevice11;
        s_initialized = s_device->InitializeDevice(gs_vsync_mode::kFifo, false);
        s_lines = gs_test::LogCapture::lines();
        delete s_log;
    }
    static void TearDownTestSuite() {
        s_device->ShutdownDevice();
        delete s_device;
        delete s_window;
        delete s_environment;
        delete s_resources;
    }
    void SetUp() override { ASSERT_TRUE(s_initialized) << testing::PrintToString(s_lines); }

    static std::unique_ptr<GSTexture11> make(uint8_t usage, uint8_t format, int32_t width = kSize,
                                             int32_t height = kSize) {
        return std::unique_ptr<GSTexture11>(
            static_cast<GSTexture11*>(s_device->AllocateTexture(usage, width, height, 1, format)));
    }
    // A colour texture holding the given RGBA8 texels, row by row.
    static std::unique_ptr<GSTexture11> colors(const std::vector<uint32_t>& texels, int32_t width = kSize) {
        const int32_t height = static_cast<int32_t>(texels.size()) / width;
        auto t = make(gs_texture_usage::kRenderTarget, kColor, width, height);
        t->UploadRect({0, 0, width, height}, texels.data(), static_cast<uint32_t>(width * 4), 0);
        return t;
    }
    static std::vector<uint32_t> words(GSTexture11& texture) {
        const std::vector<uint8_t> bytes = windows_test::ReadBack(*s_device, texture);
        std::vector<uint32_t> out(bytes.size() / 4);
        std::memcpy(out.data(), bytes.data(), out.size() * 4);
        return out;
    }

    static windows_test::ResourceFolder* s_resources;
    static windows_test::RendererEnvironment* s_environment;
    static windows_test::TestWindow* s_window;
    static gs_test::LogCapture* s_log;
    static GSDevice11* s_device;
    static bool s_initialized;
    static std::vector<std::string> s_lines;
};

windows_test::ResourceFolder* Device11Shaders::s_resources;
windows_test::RendererEnvironment* Device11Shaders::s_environment;
windows_test::TestWindow* Device11Shaders::s_window;
gs_test::LogCapture* Device11Shaders::s_log;
GSDevice11* Device11Shaders::s_device;
bool Device11Shaders::s_initialized;
std::vector<std::string> Device11Shaders::s_lines;

std::vector<uint32_t> randomTexels(size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint32_t> texels(count);
    for (uint32_t& t : texels) t = random();
    return texels;
}

}  // namespace

// Wine's compiler has no discard: the four DATM marks and the weave are left out, each named once.
TEST_F(Device11Shaders, SetUpOnTheRealShadersWarnsOfTheFiveRejectingEntries) {
    std::vector<std::string> warnings;
    for (const std::string& line : s_lines)
        if (line.find("unavailable with this compiler") != std::string::npos) warnings.push_back(line);
    EXPECT_THAT(warnings, testing::UnorderedElementsAre(
                              testing::HasSubstr("'ps_datm0'"), testing::HasSubstr("'ps_datm1'"),
                              testing::HasSubstr("'ps_datm0_rta_correction'"),
                              testing::HasSubstr("'ps_datm1_rta_correction'"), testing::HasSubstr("'ps_main0'")));
}

