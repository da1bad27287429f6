/*
 * Tests the SMAA routine that takes the place of the device's FXAA, without real graphics
 * hardware. The fixture makes a headless device the active one, points the resource folder at a
 * temporary directory and hooks in FakePasses, so a test can tell from recorded calls which way a
 * frame went: through the passes, to the device's DoFXAA, or as a plain copy after a failure. The
 * enabled flag, passes, folders and device are shared global state, which SetUp fills and TearDown
 * has to clear or put back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "ext/mqgs/RendererFolders.h"
#include "ext/mqgs/layer/MqgsSmaa.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Headless/GSDeviceHeadless.h"
#include "tests/common/LogCapture.h"
#include "tests/runtime/core/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace {

// The headless device answering the Direct3D 11 kind, as the SMAA routine only hooks that device.
class D3D11KindDevice final : public GSDeviceHeadless {
public:
    uint8_t RenderApiKind() const override { return gs_render_api::kD3D11; }
};

// The Direct3D 11 passes, recorded.
struct FakePasses final : GSSmaaPasses {
    // The comma counts the call first and then gives the answer.
    bool CreateLookupResources(GSDevice&) override { return ++lookups, lookupsOk; }
    bool CompileShaders(GSDevice&, const std::string& source, std::span<const GSSmaaMacro> m, std::string&,
                        std::string&) override {
        ++compiles;
        lastSource = source;
        // Copied, since the span only refers to the caller's list, which may be gone after the
        // call.
        macros.assign(m.begin(), m.end());
        return true;
    }
    bool CreateTargets(GSDevice&, int32_t, int32_t) override { return true; }
    bool RunPasses(GSDevice&, GSTexture*, GSTexture*) override { return ++runs, true; }
    void Release() override {}
    bool lookupsOk = true;
    int lookups = 0, compiles = 0, runs = 0;
    std::string lastSource;
    std::vector<GSSmaaMacro> macros;
};

std::string macro(const std::vector<GSSmaaMacro>& macros, const std::string& name) {
    for (const GSSmaaMacro& m : macros)
        if (m.name == name) return m.value;
    // Tells a macro that is absent from one with an empty value.
    return "<none>";
}

class SmaaTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedFolders = ActiveRendererFolders();
        ActiveRendererFolders().resources = resources.path().string();
        ActiveGSDevice = std::make_unique<D3D11KindDevice>();
        device = static_cast<GSDeviceHeadless*>(ActiveGSDevice.get());
        // The routine is given a pointer to a member of the fixture, so TearDown must unhook it
        // before the fixture goes away.
        SetSmaaPasses(&passes);
        mqgsSmaaSetEnabled(true);
    }
    void TearDown() override {
        mqgsSmaaSetEnabled(false);
        mqgsSmaaReset();
        SetSmaaPasses(nullptr);
        // The textures are released while the device that allocated them still exists.
        source.reset();
        destination.reset();
        ActiveGSDevice.reset();
        ActiveRendererFolders() = savedFolders;
    }
    void makeTextures(int32_t sw, int32_t sh, int32_t dw, int32_t dh) {
        source.reset(device->AllocateTexture(gs_texture_usage::kRenderTarget, sw, sh, 1, gs_texture_format::kColor));
        destination.reset(
            device->AllocateTexture(gs_texture_usage::kRenderTarget, dw, dh, 1, gs_texture_format::kColor));
        // Calls recorded so far, such as the allocations, are dropped so that a test counts from
        // here.
        device->ClearCalls();
    }
    size_t callsNamed(const char* name) const {
        return static_cast<size_t>(std::count_if(device->Calls().begin(), device->Calls().end(), [&](const auto& c) {
            return c.object == GSHeadlessCall::Object::Device && std::strcmp(c.name, name) == 0;
        }));
    }

    testing_support::TempDir resources;
    RendererFolders savedFolders;
    FakePasses passes;
    GSDeviceHeadless* device = nullptr;
    std::unique_ptr<GSTexture> source, destination;
};

TEST_F(SmaaTest, InstalledOnlyOnDirect3D11) {
    mqgsSmaaInstall();
    EXPECT_TRUE(device->HasFxaaOverride());
    // Replacing the device destroys the first one, so the device pointer has to be fetched again.
    // The plain headless device gets no override.
    ActiveGSDevice = std::make_unique<GSDeviceHeadless>();
    device = static_cast<GSDeviceHeadless*>(ActiveGSDevice.get());
    mqgsSmaaInstall();
    EXPECT_FALSE(device->HasFxaaOverride());
}

TEST_F(SmaaTest, ThresholdAndMacros) {
    {
        const ScopedEnv env{{"MQGS_SMAA_THRESHOLD", nullptr}};
        EXPECT_FLOAT_EQ(mqgsSmaaThreshold(), 0.1f);
    }
    {
        const ScopedEnv env{{"MQGS_SMAA_THRESHOLD", "0"}};
        // 0 is not taken as a threshold and gives the default of 0.1, like an unset variable.
        EXPECT_FLOAT_EQ(mqgsSmaaThreshold(), 0.1f);
    }
    const ScopedEnv env{{"MQGS_SMAA_THRESHOLD", "0.05"},
                        {"MQGS_SMAA_STEPS", nullptr},
                        {"MQGS_SMAA_DIAG", nullptr},
                        {"MQGS_SMAA_CORNER", nullptr}};
    EXPECT_FLOAT_EQ(mqgsSmaaThreshold(), 0.05f);
    const std::vector<GSSmaaMacro> m = mqgsSmaaMacros(640, 448, mqgsSmaaThreshold());
    EXPECT_EQ(macro(m, "SMAA_HLSL_4_1"), "1");
    EXPECT_EQ(macro(m, "SMAA_THRESHOLD"), "0.0500");
    // 1 / 640 and 1 / 448 with twelve decimals, then the size itself with one.
    EXPECT_EQ(macro(m, "SMAA_RT_METRICS"), "float4(0.001562500000, 0.002232142857, 640.0, 448.0)");
    EXPECT_EQ(macro(m, "SMAA_MAX_SEARCH_STEPS"), "16");
    EXPECT_EQ(macro(m, "SMAA_MAX_SEARCH_STEPS_DIAG"), "8");
    EXPECT_EQ(macro(m, "SMAA_CORNER_ROUNDING"), "25");
    EXPECT_EQ(macro(m, "SMAA_DISABLE_DIAG_DETECTION"), "<none>");

    // 0 for the diagonal search also defines the macro that disables it, 100 for the corner does
    // the same for corner detection, and 32.9 steps are cut to 32.
    const ScopedEnv diag{{"MQGS_SMAA_DIAG", "0"}, {"MQGS_SMAA_CORNER", "100"}, {"MQGS_SMAA_STEPS", "32.9"}};
    const std::vector<GSSmaaMacro> d = mqgsSmaaMacros(640, 448, 0.1f);
    EXPECT_EQ(macro(d, "SMAA_DISABLE_DIAG_DETECTION"), "1");
    EXPECT_EQ(macro(d, "SMAA_MAX_SEARCH_STEPS_DIAG"), "0");
    EXPECT_EQ(macro(d, "SMAA_DISABLE_CORNER_DETECTION"), "1");
    EXPECT_EQ(macro(d, "SMAA_CORNER_ROUNDING"), "100");
    EXPECT_EQ(macro(d, "SMAA_MAX_SEARCH_STEPS"), "32");
}

TEST_F(SmaaTest, RunsThePassesWithTheLibraryAndItsWrapper) {
    resources.write("shaders/mqgs/SMAA.hlsl", "// library\n");
    makeTextures(64, 32, 64, 32);
    mqgsSmaaDoFXAA(*device, source.get(), destination.get());
    mqgsSmaaDoFXAA(*device, source.get(), destination.get());
    EXPECT_EQ(passes.runs, 2);
    EXPECT_EQ(passes.lookups, 1);
    EXPECT_EQ(passes.compiles, 1) << "same size and threshold: compiled once";
    // rfind from position 0 tests the start of the string: the file's text and one more line break
    // come first, ahead of the wrapper that holds ps_blend.
    EXPECT_EQ(passes.lastSource.rfind("// library\n\n", 0), 0u);
    EXPECT_NE(passes.lastSource.find("float4 ps_blend("), std::string::npos);
    EXPECT_EQ(callsNamed("DoFXAA"), 0u);
    // The size is written into the macros, so a new size needs a second compile.
    makeTextures(32, 32, 32, 32);
    mqgsSmaaDoFXAA(*device, source.get(), destination.get());
    EXPECT_EQ(passes.compiles, 2);
}

TEST_F(SmaaTest, DifferentSizesGoToTheDevicesOwnFxaa) {
    resources.write("shaders/mqgs/SMAA.hlsl", "// library\n");
    // The passes run only when source and destination have the same size, and here the widths
    // differ.
    makeTextures(64, 32, 32, 32);
    mqgsSmaaDoFXAA(*device, source.get(), destination.get());
    EXPECT_EQ(passes.runs, 0);
    EXPECT_EQ(callsNamed("DoFXAA"), 1u);
}

TEST_F(SmaaTest, AMissingLibraryFailsOnceThenFramesPassThrough) {
    testing_support::LogCapture log;
    makeTextures(16, 8, 16, 8);
    const uint32_t red = 0xFF0000FF;
    std::vector<uint32_t> pixels(16 * 8, red);
    // 16 pixels of four bytes give the pitch of 64.
    source->UploadRect(GSRect{0, 0, 16, 8}, pixels.data(), 64, 0);
    // No library file was written, so the first call fails and logs. The second finds the failure
    // latched and logs nothing, but still copies its frame.
    mqgsSmaaDoFXAA(*device, source.get(), destination.get());
    mqgsSmaaDoFXAA(*device, source.get(), destination.get());
    const std::string path = (resources.path() / "shaders/mqgs/SMAA.hlsl").string();
    const std::vector<std::string> lines = log.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "mqgs SMAA: " + path + " is missing"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "mqgs: SMAA failed, frames pass through unchanged"), 1);
    EXPECT_EQ(callsNamed("CopyTextureRect"), 2u);
    EXPECT_EQ(callsNamed("DoFXAA"), 0u);
    // The missing file ends the attempt before the lookup textures are asked for.
    EXPECT_EQ(passes.lookups, 0);

    // Enabling again clears the latch: the next frame tries once more.
    mqgsSmaaSetEnabled(true);
    mqgsSmaaDoFXAA(*device, source.get(), destination.get());
    const std::vector<std::string> again = log.Lines();
    // SMAA was on all along, so the call with true is enough to clear the latch; the file is still
    // absent, hence a second failure line.
    EXPECT_EQ(std::count(again.begin(), again.end(), "mqgs: SMAA failed, frames pass through unchanged"), 2);
}

TEST_F(SmaaTest, WithoutDirect3D11PassesTheFailurePathRuns) {
    SetSmaaPasses(nullptr);  // the built-in passes: no Direct3D 11 here
    resources.write("shaders/mqgs/SMAA.hlsl", "// library\n");
    makeTextures(16, 8, 16, 8);
    testing_support::LogCapture log;
    // The library is there this time, so the failure comes from the passes, yet it ends in the
    // same log line and the same copy.
    mqgsSmaaDoFXAA(*device, source.get(), destination.get());
    EXPECT_TRUE(log.Contains("mqgs: SMAA failed, frames pass through unchanged"));
    EXPECT_EQ(callsNamed("CopyTextureRect"), 1u);
}

TEST_F(SmaaTest, DisabledForwardsToTheDevice) {
    mqgsSmaaSetEnabled(false);
    makeTextures(16, 8, 16, 8);
    mqgsSmaaDoFXAA(*device, source.get(), destination.get());
    EXPECT_EQ(callsNamed("DoFXAA"), 1u);
    EXPECT_EQ(passes.runs, 0);
    // The call returns the previous setting: off since the top of the test, then on from this
    // line.
    EXPECT_FALSE(mqgsSmaaSetEnabled(true));
    EXPECT_TRUE(mqgsSmaaSetEnabled(false));
}

}  // namespace
