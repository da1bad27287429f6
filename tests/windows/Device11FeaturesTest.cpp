// GSDevice11's feature report and driver description: Wine's measured answers, and scripted ones for the
// cases Wine does not produce.

#include <gtest/gtest.h>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/DX11/GSDevice11.h"
#include "tests/moltra/GS/GSLogCapture.h"
#include "tests/windows/WindowsTestSupport.h"

namespace {

using namespace gs_device_feature;

// One GSDevice11 is created for the whole suite, and the tests read its feature bits, its start-up
// log lines and its driver text. Tests that need other answers script them through the device's
// test controls or ActiveGSOptions, then call ReportFeatures() to work the features out again
// without a new device. Because that state is shared, TearDown() puts the options back, drops the
// scripted answers and reports once more, so test order does not matter.
class Device11Features : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The environment has to exist before the device and outlive it; TearDownTestSuite()
        // releases them in the reverse order.
        s_environment = new windows_test::RendererEnvironment;
        s_log = new gs_test::LogCapture;
        s_device = new GSDevice11;
        s_initialized = s_device->InitializeDevice(gs_vsync_mode::kFifo, false);
        // The lines are copied while the capture is still alive, and the capture ends right after,
        // so s_lines holds start-up output and nothing from later ReportFeatures() calls.
        s_lines = gs_test::LogCapture::lines();
        delete s_log;
        // Taken after initialization, so TearDown() returns to the options as they stood once the
        // device was up.
        s_options = ActiveGSOptions;
    }
    static void TearDownTestSuite() {
        s_device->ShutdownDevice();
        delete s_device;
        delete s_environment;
    }
    // A fatal failure here keeps the test body from running against a device that did not
    // initialize.
    void SetUp() override { ASSERT_TRUE(s_initialized); }
    void TearDown() override {
        // Every scripted report is taken back.
        ActiveGSOptions = s_options;
        GSDevice11TestControls& controls = s_device->TestControls();
        controls.formatSupport.clear();
        controls.options2.reset();
        // Must come after the resets above, since it recomputes the features from the options and
        // controls as they are now.
        s_device->ReportFeatures();
    }

    static windows_test::RendererEnvironment* s_environment;
    static gs_test::LogCapture* s_log;
    static GSDevice11* s_device;
    static bool s_initialized;
    static std::vector<std::string> s_lines;
    static GSRenderOptions s_options;
};

windows_test::RendererEnvironment* Device11Features::s_environment;
gs_test::LogCapture* Device11Features::s_log;
GSDevice11* Device11Features::s_device;
bool Device11Features::s_initialized;
std::vector<std::string> Device11Features::s_lines;
GSRenderOptions Device11Features::s_options;

// Keeps the feature lines in logged order. "Not Supported" also ends with "Supported", so negative
// answers are kept too.
std::vector<std::string> reportLines(const std::vector<std::string>& lines) {
    std::vector<std::string> report;
    for (const std::string& line : lines)
        if (line.ends_with("Supported")) report.push_back(line);
    return report;
}

}  // namespace

TEST_F(Device11Features, WinesDeviceReportsWhatItAnswers) {
    const GSDevice11& d = *s_device;
    EXPECT_TRUE(d.HasFeature(kDxtnTextures));
    EXPECT_TRUE(d.HasFeature(kBc7Textures));
    EXPECT_TRUE(d.HasFeature(kDepthTestAndSample));
    EXPECT_TRUE(d.HasFeature(kVsExpand));
    EXPECT_TRUE(d.HasFeature(kFramebufferCopy));
    EXPECT_TRUE(d.Rgba16UnormBlending());
    EXPECT_TRUE(d.ConservativeDepth());
    // OPTIONS2 answers E_NOTIMPL on Wine and leaves the record zero: no rasterizer-ordered views.
    EXPECT_FALSE(d.HasFeature(kRasterizerOrderedViews));
    EXPECT_FALSE(d.HasFeature(kDepthFeedback));  // asked for only with option 2
    EXPECT_FALSE(d.HasFeature(kCoverageAlpha));
    EXPECT_EQ(d.maxTextureSize, 16384u);
    // Bits of this device from its start: 2, 12 and 13 on, 3 and 8 off.
    EXPECT_EQ(d.features & 0x310C, 0x3004u);
    // Compares the whole list, so an extra, missing or reordered feature line fails the test.
    EXPECT_EQ(reportLines(s_lines), (std::vector<std::string>{
                                        "D3D11: DXTn Texture Compression: Supported",
                                        "D3D11: BC6/7 Texture Compression: Supported",
                                        "D3D11: Conservative Depth: Supported",
                                        "D3D11: Depth Testing and Sampling: Supported",
                                        "D3D11: RGBA16 UNORM Hardware Blending: Supported",
                                        "D3D11: Rasterizer Ordered Views: Not Supported",
                                    }));
}

TEST_F(Device11Features, AMissingBlockFormatEndsTheQueriesForItsGroup) {
    GSDevice11TestControls& controls = s_device->TestControls();
    // Zero is a query that succeeds with no support bits, unlike std::nullopt, which stands for a
    // failed query.
    controls.formatSupport[DXGI_FORMAT_BC2_UNORM] = 0;
    // TearDown() does not empty this record, so it is cleared here; otherwise a BC3 query from an
    // earlier report could fail the last check.
    controls.formatQueries.clear();
    s_device->ReportFeatures();
    EXPECT_FALSE(s_device->HasFeature(kDxtnTextures));
    EXPECT_TRUE(s_device->HasFeature(kBc7Textures));
    const std::vector<DXGI_FORMAT>& asked = controls.formatQueries;
    EXPECT_NE(std::find(asked.begin(), asked.end(), DXGI_FORMAT_BC2_UNORM), asked.end());
    // BC2 was asked for and refused, so the group is already lost and BC3 must not be queried. BC7
    // above is a separate group and stays on.
    EXPECT_EQ(std::find(asked.begin(), asked.end(), DXGI_FORMAT_BC3_UNORM), asked.end());
}

TEST_F(Device11Features, OptionsTurnBarriersFeedbackAndCoverageAlpha) {
    struct Case {
        const char* why;
        int8_t barrierOption;
        uint8_t depthFeedbackOption;
        bool coverageAlpha;
        bool disableExpand;
        bool barrier, feedback, coverage, expand;
    };
    // The rows show how the features depend on each other. In the second, barrier option 0 also
    // takes away feedback and coverage alpha, though both are asked for. In the third, coverage
    // alpha is asked for but lost because vertex expansion is disabled.
    const Case cases[] = {
        {"defaults with feedback asked for", -1, 2, true, false, true, true, true, true},
        {"barrier option 0", 0, 2, true, false, false, false, false, true},
        {"coverage alpha without vertex expansion", -1, 1, true, true, true, false, false, false},
        {"feedback option 1", -1, 1, false, false, true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Every row sets all four options, so nothing carries over from the row before.
        ActiveGSOptions.DeviceFeatureOverrideA = c.barrierOption;
        ActiveGSOptions.DeviceFeatureOverrideB = c.depthFeedbackOption;
        ActiveGSOptions.DeviceFeatureOptionA = c.coverageAlpha;
        ActiveGSOptions.DisableVertexShaderExpand = c.disableExpand;
        s_device->ReportFeatures();
        EXPECT_EQ(s_device->HasFeature(kFramebufferCopy), c.barrier);
        EXPECT_EQ(s_device->HasFeature(kDepthFeedback), c.feedback);
        EXPECT_EQ(s_device->HasFeature(kCoverageAlpha), c.coverage);
        EXPECT_EQ(s_device->HasFeature(kVsExpand), c.expand);
    }
}

TEST_F(Device11Features, RasterizerOrderedViewsNeedTypedStorageOfBothFormats) {
    D3D11_FEATURE_DATA_D3D11_OPTIONS2 options2{};
    options2.TypedUAVLoadAdditionalFormats = TRUE;
    options2.ROVsSupported = TRUE;
    GSDevice11TestControls& controls = s_device->TestControls();
    // S_OK replaces Wine's E_NOTIMPL, so the two flags set above are taken as the device's answer.
    controls.options2 = std::make_pair(S_OK, options2);
    constexpr UINT kTypedStorage = D3D11_FORMAT_SUPPORT_TYPED_UNORDERED_ACCESS_VIEW;
    controls.formatSupport[DXGI_FORMAT_R8G8B8A8_UNORM] = kTypedStorage;
    controls.formatSupport[DXGI_FORMAT_R32_FLOAT] = kTypedStorage;
    s_device->ReportFeatures();
    EXPECT_TRUE(s_device->HasFeature(kRasterizerOrderedViews));
    // Assigning nullopt keeps the entry scripted as a failure; erasing it would bring back the
    // device's own answer. The other format and OPTIONS2 still say yes, so this one format decides
    // the result.
    controls.formatSupport[DXGI_FORMAT_R32_FLOAT] = std::nullopt;  // the query fails
    s_device->ReportFeatures();
    EXPECT_FALSE(s_device->HasFeature(kRasterizerOrderedViews));
}

TEST_F(Device11Features, DescribesTheDriverWithTheRegistrysVersion) {
    // With no registry entry for the adapter, the text ends after the adapter name and has no
    // version line.
    EXPECT_EQ(s_device->DescribeDriver(), "D3D_FEATURE_LEVEL_11_1\nVID: 0x10DE PID: 0x06CD\nNVIDIA GeForce GTX 470\n");

    DXGI_ADAPTER_DESC desc;
    D3DRef<IDXGIDevice> dxgi;
    D3DRef<IDXGIAdapter> adapter;
    ASSERT_TRUE(SUCCEEDED(s_device->Device()->QueryInterface(IID_PPV_ARGS(dxgi.GetAddressOf()))));
    dxgi->GetAdapter(adapter.GetAddressOf());
    adapter->GetDesc(&desc);
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\DirectX\\{corvane-test}", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // HighPart is signed, so it is cast before the braces, which reject a narrowing conversion.
    // High 1 and low 2 give 0x0000000100000002.
    const uint64_t luid = (uint64_t{static_cast<uint32_t>(desc.AdapterLuid.HighPart)} << 32) | desc.AdapterLuid.LowPart;
    // Four 16-bit fields, highest first: 0x001F is 31, 0x0065 is 101, 0x0010 is 16 and 0x183B is
    // 6203, giving 31.101.16.6203.
    const uint64_t version = 0x001F00650010183Bull;
    RegSetValueExW(key, L"AdapterLuid", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&luid), 8);
    RegSetValueExW(key, L"DriverVersion", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&version), 8);
    RegCloseKey(key);
    EXPECT_EQ(
        s_device->DescribeDriver(),
        "D3D_FEATURE_LEVEL_11_1\nVID: 0x10DE PID: 0x06CD\nNVIDIA GeForce GTX 470\nDriver Version: 31.101.16.6203");
    // The check above is an EXPECT, so this cleanup runs even on a mismatch. A key left behind
    // would add a version line to the first description on the next run.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\DirectX\\{corvane-test}");
}

// Uses its own device instead of the fixture's, because the feature level list must be set before
// InitializeDevice().
TEST(Device11FeaturesAtLevel10, LeaveOutWhatFeatureLevel11Brings) {
    const windows_test::RendererEnvironment environment;
    const gs_test::LogCapture log;
    GSDevice11 device;
    device.TestControls().featureLevels = {D3D_FEATURE_LEVEL_10_0};
    D3D11_FEATURE_DATA_D3D11_OPTIONS2 options2{};
    options2.TypedUAVLoadAdditionalFormats = options2.ROVsSupported = TRUE;
    // OPTIONS2 is scripted to say yes, so the refusal of ordered views below cannot come from
    // Wine's E_NOTIMPL.
    device.TestControls().options2 = std::make_pair(S_OK, options2);
    ASSERT_TRUE(device.InitializeDevice(gs_vsync_mode::kFifo, false));
    EXPECT_FALSE(device.HasFeature(kVsExpand));
    EXPECT_FALSE(device.HasFeature(kDepthTestAndSample));
    EXPECT_FALSE(device.HasFeature(kRasterizerOrderedViews));
    // The Direct3D 10 limit for 2D textures, half the 16384 seen at level 11.
    EXPECT_EQ(device.maxTextureSize, 8192u);
    EXPECT_FALSE(device.ConservativeDepth());
    EXPECT_TRUE(gs_test::LogCapture::has("D3D11: Conservative Depth: Not Supported"));
    EXPECT_TRUE(gs_test::LogCapture::has("D3D11: Depth Testing and Sampling: Not Supported"));
    // The level name is 22 characters and the newline makes 23, so the adapter lines after it are
    // not compared.
    EXPECT_EQ(device.DescribeDriver().substr(0, 23), "D3D_FEATURE_LEVEL_10_0\n");
    device.ShutdownDevice();
}
