// GSDevice11 on the renderer's own fixed shaders (shaders/, with the mechanics hardware-draw shader), under
// Wine's Direct3D 11 and HLSL compiler: set-up, and the pixels of the copies, the output chain, the overlay and
// the present, each against the model its comment names.

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <tuple>

#include "common/PathUtil.h"
#include "ext/mqgs/CabinetSettings.h"
#include "ext/mqgs/GsHost.h"
#include "ext/mqgs/UiDrawFrame.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/GSState.h"
#include "moltra/GS/Renderers/Common/GSBorderLayout.h"
#include "moltra/GS/Renderers/Common/GSConvertShaderRules.h"
#include "moltra/GS/Renderers/DX11/GSDevice11.h"
#include "tests/moltra/GS/GSLogCapture.h"
#include "tests/support/EnvironmentFolder.h"
#include "tests/support/PostProcessingModels.h"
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

namespace {

// The sampled value of an RGBA8 texel (red in the low byte) or of a depth.
GSConvertValue sampledColor(uint32_t texel) {
    return {{(texel & 0xFF) / 255.0f, ((texel >> 8) & 0xFF) / 255.0f, ((texel >> 16) & 0xFF) / 255.0f,
             (texel >> 24) / 255.0f},
            0};
}

uint32_t bytesOf(const GSConvertValue& v) {
    return GSConvertByteOf(v.channels[0]) | GSConvertByteOf(v.channels[1]) << 8 | GSConvertByteOf(v.channels[2]) << 16 |
           GSConvertByteOf(v.channels[3]) << 24;
}

GSConvertValue apply(uint32_t shader, const GSConvertValue& sampled) {
    return GSConvertShaderRuleOf(shader)->apply(sampled);
}

constexpr GSRectF kWhole{0, 0, 1, 1};
constexpr GSRectF kWholePixels{0, 0, kSize, kSize};

}  // namespace

// COPY through each write mask over a filled target: the masked channels are the source's, the others stay.
// Oracle: the bytes themselves (exact).
TEST_F(Device11Shaders, CopyKeepsTheChannelsOutsideItsMask) {
    const std::vector<uint32_t> texels = randomTexels(kSize * kSize, 1);
    auto source = colors(texels);
    for (uint32_t mask = 0; mask < 16; ++mask) {
        SCOPED_TRACE(testing::Message() << "mask " << mask);
        auto target = make(gs_texture_usage::kRenderTarget, kColor);
        s_device->DeferColorClear(target.get(), 0x5A5A5A5A);
        s_device->StretchCopy(source.get(), kWhole, target.get(), kWholePixels,
                              MakeConvertShaderDescriptor(shader_convert::kCopy, mask, false, false), false);
        uint32_t keep = 0;
        for (uint32_t c = 0; c < 4; ++c)
            if (mask & (1u << c)) keep |= 0xFFu << (8 * c);
        const std::vector<uint32_t> out = words(*target);
        size_t wrong = 0;
        for (size_t i = 0; i < texels.size(); ++i)
            if (out[i] != ((texels[i] & keep) | (0x5A5A5A5A & ~keep))) ++wrong;
        EXPECT_EQ(wrong, 0u);
    }
}

// Colour to depth and back, and the colour conversions, each texel against the convert rules (exact).
TEST_F(Device11Shaders, ConversionsFollowTheConvertRules) {
    const std::vector<uint32_t> texels = randomTexels(kSize * kSize, 2);
    auto source = colors(texels);
    struct RoundTrip {
        uint32_t shader;
        const char* why;
    };
    for (const RoundTrip& c :
         {RoundTrip{shader_convert::kRgba8ToDepth32, "32 bits"}, RoundTrip{shader_convert::kRgba8ToDepth24, "24 bits"},
          RoundTrip{shader_convert::kRgba8ToDepth16, "16 bits"},
          RoundTrip{shader_convert::kRgb5a1ToDepth16, "5-5-5-1"}}) {
        SCOPED_TRACE(c.why);
        auto depth = make(s_device->DepthStencilUsage(), kDepthStencil);
        auto back = make(gs_texture_usage::kRenderTarget, kColor);
        s_device->StretchCopy(source.get(), kWhole, depth.get(), kWholePixels,
                              MakeConvertShaderDescriptor(c.shader, 0xF, true, false), false);
        s_device->StretchCopy(depth.get(), kWhole, back.get(), kWholePixels,
                              MakeConvertShaderDescriptor(shader_convert::kDepth32ToRgba8, 0xF, false, false), false);
        const std::vector<uint32_t> out = words(*back);
        size_t wrong = 0;
        for (size_t i = 0; i < texels.size(); ++i) {
            const GSConvertValue d = apply(c.shader, sampledColor(texels[i]));
            const uint32_t expected = bytesOf(apply(shader_convert::kDepth32ToRgba8, d));
            if (out[i] != expected && wrong++ < 4)
                ADD_FAILURE() << std::hex << "texel " << texels[i] << ": " << out[i] << ", rule " << expected;
        }
        EXPECT_EQ(wrong, 0u);
    }
    for (const uint32_t shader :
         {shader_convert::kRtaCorrection, shader_convert::kRtaDecorrection, shader_convert::kTransparencyFilter}) {
        SCOPED_TRACE(ConvertShaderName(shader));
        auto out = make(gs_texture_usage::kRenderTarget, kColor);
        s_device->StretchCopy(source.get(), kWhole, out.get(), kWholePixels,
                              MakeConvertShaderDescriptor(shader, 0xF, false, false), false);
        const std::vector<uint32_t> got = words(*out);
        size_t wrong = 0;
        for (size_t i = 0; i < texels.size(); ++i)
            if (got[i] != bytesOf(apply(shader, sampledColor(texels[i])))) ++wrong;
        EXPECT_EQ(wrong, 0u);
    }
    // The 5-5-5-1 word into a 16-bit integer target.
    auto halves = make(gs_texture_usage::kRenderTarget, kUInt16);
    s_device->StretchCopy(source.get(), kWhole, halves.get(), kWholePixels,
                          MakeConvertShaderDescriptor(shader_convert::kRgb5a1To16Bits, 0xF, false, false), false);
    const std::vector<uint8_t> packed = windows_test::ReadBack(*s_device, *halves);
    size_t wrong = 0;
    for (size_t i = 0; i < texels.size(); ++i) {
        uint16_t got = 0;
        std::memcpy(&got, &packed[i * 2], 2);
        if (got != apply(shader_convert::kRgb5a1To16Bits, sampledColor(texels[i])).word) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
}

// The colour-clip pair keeps every RGBA8 texel: init into the 16-bit target, resolve back (exact).
TEST_F(Device11Shaders, ColourClipInitThenResolveIsTheIdentity) {
    const std::vector<uint32_t> texels = randomTexels(kSize * kSize, 3);
    auto source = colors(texels);
    auto wide = make(gs_texture_usage::kRenderTarget, s_device->Rgba16UnormBlending() ? kUNorm16Color : kHalfColor);
    auto back = make(gs_texture_usage::kRenderTarget, kColor);
    s_device->StretchCopy(source.get(), kWhole, wide.get(), kWholePixels, 0xF07, false);
    s_device->StretchCopy(wide.get(), kWhole, back.get(), kWholePixels, 0xF08, false);
    EXPECT_EQ(words(*back), texels);
}

// The overlay from a frame the test builds: a red square inside, black around it, and a command clipped to
// nothing draws nothing. Oracle: the square's pixels (exact).
TEST_F(Device11Shaders, OverlayDrawsItsCommandsIntoTheBackBuffer) {
    auto white = colors(std::vector<uint32_t>(16, 0xFFFFFFFF), 4);
    UiDrawFrame frame;
    frame.displayWidth = frame.displayHeight = kSize;
    UiDrawList& list = frame.lists.emplace_back();
    const uint32_t red = 0xFF0000FF;
    list.vertices = {{10, 10, 0, 0, red}, {20, 10, 1, 0, red}, {10, 20, 0, 1, red}, {20, 20, 1, 1, red}};
    list.indices = {0, 1, 2, 1, 3, 2};
    list.commands = {{0, 0, kSize, kSize, white->ShaderResourceView(), 6, 0, 0},
                     {5, 5, 5, 30, white->ShaderResourceView(), 6, 0, 0}};
    ASSERT_EQ(s_device->BeginPresent(false), GSDevice::PresentResult::Ok);
    const double draws = GSGlobalPerfCounters.counters[gs_perf_counter::kDrawCalls];
    s_device->DrawOverlayUi(frame);
    EXPECT_EQ(GSGlobalPerfCounters.counters[gs_perf_counter::kDrawCalls], draws + 2);
    const std::vector<uint32_t> pixels = windows_test::ReadBackBuffer(*s_device);
    s_device->FinishPresent();
    ASSERT_EQ(pixels.size(), size_t{kSize} * kSize);
    for (int32_t y = 0; y < kSize; ++y)
        for (int32_t x = 0; x < kSize; ++x) {
            const bool inside = x >= 10 && x < 20 && y >= 10 && y < 20;
            EXPECT_EQ(pixels[y * kSize + x] & 0xFFFFFF, inside ? 0x0000FFu : 0u) << x << "," << y;
        }
}

namespace {

struct BorderCase {
    int32_t width, height, border;
    uint32_t unit;
    GSRect picture;
};

// Presents a solid source into a back buffer of that size with the border and the width unit set; the back
// buffer as it is before the frame is shown.
std::vector<uint32_t> presentSolid(GSDevice11& device, windows_test::TestWindow& window, const BorderCase& c,
                                   uint32_t shader = 0, float shaderTime = 0.0f) {
    sindenBorderValue() = c.border;
    SetBorderPictureWidthUnit(c.unit);
    window.resize(c.width, c.height);
    device.ResizeWindow(static_cast<uint32_t>(c.width), static_cast<uint32_t>(c.height), 1.0f);
    auto source = std::unique_ptr<GSTexture>(device.AllocateTexture(gs_texture_usage::kRenderTarget, 8, 8, 1, kColor));
    device.DeferColorClear(source.get(), 0xFF3366CC);
    if (device.BeginPresent(false) != GSDevice::PresentResult::Ok) return {};
    device.PresentToBackbuffer(source.get(), {0, 0, 1, 1}, nullptr,
                               {0, 0, static_cast<float>(c.width), static_cast<float>(c.height)}, shader, shaderTime, false);
    std::vector<uint32_t> pixels = windows_test::ReadBackBuffer(device);
    device.FinishPresent();
    sindenBorderValue() = 0;
    return pixels;
}

bool insideRect(const GSRect& r, int32_t x, int32_t y) {
    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

}  // namespace

// The light-gun border's five cabinet cases: the cleared bars and the picture are the border layout's, the
// source fills the picture exactly, and everything else is black (Wine's ClearView changes no pixel, so the
// bars stay black there too). Oracle: the source colour and the integer layout (exact).
TEST_F(Device11Shaders, PresentFitsThePictureInsideTheBorder) {
    const BorderCase cases[] = {
        {1920, 1080, 100, 16, {96, 54, 1824, 1026}}, {1920, 1080, 150, 16, {120, 67, 1800, 1012}},
        {640, 480, 100, 4, {32, 24, 608, 456}},      {1280, 720, 150, 14, {150, 45, 1130, 675}},
        {32, 32, 150, 16, {8, 11, 24, 20}},
    };
    for (const BorderCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " unit " << c.unit << " border " << c.border);
        const std::vector<uint32_t> pixels = presentSolid(*s_device, *s_window, c);
        ASSERT_EQ(pixels.size(), size_t(c.width) * c.height);
        const std::vector<GSRect>& bars = s_device->LastBorderRects();
        ASSERT_EQ(bars.size(), 4u);
        const GSBorderLayout layout = GSFitPictureInBorder(c.width, c.height, c.border, c.unit);
        EXPECT_EQ(layout.picture, c.picture);
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(bars[i], layout.bars[i]);
        size_t wrong = 0;
        for (int32_t y = 0; y < c.height; ++y)
            for (int32_t x = 0; x < c.width; ++x) {
                const uint32_t expected = insideRect(c.picture, x, y) ? 0x3366CCu : 0u;
                if ((pixels[size_t(y) * c.width + x] & 0xFFFFFF) != expected && wrong++ < 3)
                    ADD_FAILURE() << x << "," << y << ": " << std::hex << pixels[size_t(y) * c.width + x];
            }
        EXPECT_EQ(wrong, 0u);
    }
}

TEST_F(Device11Shaders, PresentDrawsNoBorderUnder32Pixels) {
    const std::vector<uint32_t> pixels = presentSolid(*s_device, *s_window, {31, 64, 150, 16, {}});
    EXPECT_TRUE(s_device->LastBorderRects().empty());
    ASSERT_EQ(pixels.size(), size_t{31} * 64);
    EXPECT_EQ(pixels[0] & 0xFFFFFF, 0x3366CCu);  // the caller's rectangle: the whole back buffer
}

// A CRT preset replaces shader 0 by its variant and leaves the other present shaders alone; without room for
// the quad nothing is drawn.
TEST_F(Device11Shaders, PresentThroughTheCrtVariant) {
    const BorderCase plain{64, 64, 0, 4, {}};
    const std::vector<uint32_t> copy = presentSolid(*s_device, *s_window, plain, 0);
    const std::vector<uint32_t> shader3 = presentSolid(*s_device, *s_window, plain, 3);
    crtPresetIndex() = 2;
    const std::vector<uint32_t> soft = presentSolid(*s_device, *s_window, plain, 0);
    const std::vector<uint32_t> soft3 = presentSolid(*s_device, *s_window, plain, 3);
    crtPresetIndex() = 0;
    EXPECT_NE(soft, copy);
    EXPECT_EQ(soft3, shader3);
    s_device->TestControls().failVertexReservations = 1;
    const std::vector<uint32_t> none = presentSolid(*s_device, *s_window, plain, 0);
    EXPECT_EQ(none, std::vector<uint32_t>(none.size(), 0u)) << "nothing but the back buffer's clear";
}

// The present's constant block goes to the GPU only when it changes: a second identical present uploads
// nothing, a new shader time uploads once.
TEST_F(Device11Shaders, IdenticalPresentsUploadTheirConstantsOnce) {
    const BorderCase plain{64, 64, 0, 4, {}};
    const uint32_t& uploads = s_device->TestControls().presentConstantUploads;
    const uint32_t before = uploads;
    const std::vector<uint32_t> first = presentSolid(*s_device, *s_window, plain, 0, 1.5f);
    EXPECT_EQ(uploads, before + 1);
    EXPECT_EQ(presentSolid(*s_device, *s_window, plain, 0, 1.5f), first);
    EXPECT_EQ(uploads, before + 1);
    presentSolid(*s_device, *s_window, plain, 0, 2.5f);
    EXPECT_EQ(uploads, before + 2);
}

// Without the CRT source there are no variants: a preset's present is the plain copy's, pixel for pixel.
TEST(Device11ShadersWithoutCrt, APresetFallsBackToThePlainCopy) {
    const windows_test::ResourceFolder resources(
        windows_test::RepositoryResources(),
        {{"shaders/dx11/tfx.fx", PathUtil::Join(windows_test::FixtureRoot(), "d3d11/tfx-mechanics.fx")}});
    std::filesystem::remove(std::filesystem::path(resources.path()) / "shaders/dx11/arcade-crt.fx");
    const windows_test::RendererEnvironment environment(resources.path());
    windows_test::TestWindow window(kSize, kSize, 300, 100);
    GSDevice11 device;
    ASSERT_TRUE(device.InitializeDevice(gs_vsync_mode::kFifo, false));
    const BorderCase plain{64, 64, 0, 4, {}};
    const std::vector<uint32_t> copy = presentSolid(device, window, plain, 0);
    crtPresetIndex() = 2;
    const std::vector<uint32_t> soft = presentSolid(device, window, plain, 0);
    crtPresetIndex() = 0;
    device.ShutdownDevice();
    ASSERT_EQ(copy.size(), size_t{64} * 64);
    EXPECT_EQ(soft, copy);
}

// The present's 96-byte block as the shaders see it: a fixture present shader writes each of its 24 words into
// a pixel. A 16 x 8 source, its rectangle (0.25, 0.5)-(0.75, 1), drawn at (4, 8)-(36, 24) of a 64 x 32 target at
// time 1.5. Oracle: the values the block's fields stand for, written out (exact bits).
TEST(Device11PresentConstants, TheShadersSeeTheBlockInItsLayout) {
    const windows_test::ResourceFolder resources(
        windows_test::RepositoryResources(),
        {{"shaders/dx11/tfx.fx", PathUtil::Join(windows_test::FixtureRoot(), "d3d11/tfx-mechanics.fx")},
         {"shaders/dx11/present.fx", PathUtil::Join(windows_test::FixtureRoot(), "d3d11/present-constants.fx")}});
    const windows_test::RendererEnvironment environment(resources.path());
    windows_test::TestWindow window(kSize, kSize, 300, 100);
    GSDevice11 device;
    {
        const gs_test::LogCapture log;
        ASSERT_TRUE(device.InitializeDevice(gs_vsync_mode::kFifo, false))
            << testing::PrintToString(gs_test::LogCapture::lines());
    }
    {
        auto source =
            std::unique_ptr<GSTexture>(device.AllocateTexture(gs_texture_usage::kRenderTarget, 16, 8, 1, kColor));
        auto target =
            std::unique_ptr<GSTexture11>(static_cast<GSTexture11*>(
                device.AllocateTexture(gs_texture_usage::kRenderTarget, 64, 32, 1, kColor)));
        device.DeferColorClear(source.get(), 0);
        device.DeferColorClear(target.get(), 0);
        device.PresentToBackbuffer(source.get(), {0.25f, 0.5f, 0.75f, 1.0f}, target.get(), {4, 8, 36, 24}, 0, 1.5f,
                                   false);
        const std::vector<uint8_t> bytes = windows_test::ReadBack(device, *target);
        const float expected[24] = {0.25f, 0.5f, 0.75f, 1.0f,         4, 8, 36, 24, 8, 4, 32, 16, 64, 32,
                                    1.0f / 64, 1.0f / 32, 16, 8, 1.0f / 16, 1.0f / 8, 1.5f, 1.5f, 1.5f, 1.5f};
        for (int i = 0; i < 24; ++i) {
            float got = 0;
            std::memcpy(&got, &bytes[(size_t{12} * 64 + 4 + i) * 4], 4);
            EXPECT_EQ(got, expected[i]) << "word " << i;
        }
    }
    device.ShutdownDevice();
}

namespace {

uint32_t channel(uint32_t texel, int c) {
    return post_processing_model::Channel(texel, c);
}

// The largest channel difference between two RGBA8 images.
int worstDifference(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    return post_processing_model::WorstDifference(a, b);
}

uint32_t pack(const float (&c)[4]) {
    uint32_t out = 0;
    for (int i = 0; i < 4; ++i)
        out |= static_cast<uint32_t>(std::lround(std::clamp(c[i], 0.0f, 1.0f) * 255.0f)) << (8 * i);
    return out;
}

namespace model = post_processing_model;

constexpr auto channels = &model::Channels;
uint32_t pack(const model::Rgba& c) {
    return model::Pack(c);
}

uint32_t mergeModel(uint32_t circuit1, uint32_t under, bool fixedAlpha, uint32_t alp) {
    return pack(model::Merge(channels(circuit1), channels(under), fixedAlpha, alp));
}

}  // namespace

// The circuit merge against the merge model (within 1 of each byte: the blend rounds once more on the GPU).
TEST_F(Device11Shaders, CircuitMergeBlendsCircuitOneOverTheBackground) {
    const std::vector<uint32_t> one = randomTexels(kSize * kSize, 4), two = randomTexels(kSize * kSize, 5);
    auto circuit1 = colors(one), circuit2 = colors(two);
    const uint32_t background = 0x60302010;  // ALP 0x60
    const std::array<GSRectF, 3> sourceRects = {kWhole, kWhole, kWhole};
    const std::array<GSRectF, 3> destinationRects = {kWholePixels, kWholePixels, kWholePixels};
    struct Case {
        const char* why;
        uint64_t pmode;
        bool circuit2Under;  // circuit 2 lies under circuit 1, else the background
        bool fixedAlpha;
    };
    const Case cases[] = {
        {"EN1, MMOD 0", 0x1, false, false},
        {"EN1 and EN2, MMOD 1", 0x3 | 0x20, true, true},
        {"EN1 and EN2, SLBG: the background under circuit 1", 0x3 | 0x80, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        auto destination = make(gs_texture_usage::kRenderTarget, kColor);
        // The base hands over the circuits PMODE enables.
        GSTexture* const second = (c.pmode & 0x2) ? circuit2.get() : nullptr;
        s_device->ApplyCircuitMerge({circuit1.get(), second, nullptr}, sourceRects, destination.get(), destinationRects,
                                    c.pmode, 0, background, false);
        std::vector<uint32_t> expected(one.size());
        for (size_t i = 0; i < one.size(); ++i)
            expected[i] = mergeModel(one[i], c.circuit2Under ? two[i] : background, c.fixedAlpha, 0x60);
        EXPECT_LE(worstDifference(words(*destination), expected), 1);
    }
    // FBIN 1 with EN2 and SLBG: circuit 2 goes to the feedback target, then the background is cleared again
    // under circuit 1.
    auto destination = make(gs_texture_usage::kRenderTarget, kColor);
    auto feedback = make(gs_texture_usage::kRenderTarget, kColor);
    s_device->ApplyCircuitMerge({circuit1.get(), circuit2.get(), feedback.get()}, sourceRects, destination.get(),
                                destinationRects, 0x3 | 0x80, uint64_t{1} << 20, background, false);
    std::vector<uint32_t> expected(one.size());
    for (size_t i = 0; i < one.size(); ++i) expected[i] = mergeModel(one[i], background, false, 0);
    EXPECT_LE(worstDifference(words(*destination), expected), 1);
    EXPECT_EQ(words(*feedback), two) << "the external write of EMODA 0, EMODC 0 keeps the colour";
}

// Shade boost against its model: y = c (x b - 0.5) + 0.5, mixed with its luma by s, then the gamma (within 1).
TEST_F(Device11Shaders, ShadeBoostFollowsItsModel) {
    const std::vector<uint32_t> texels = randomTexels(kSize * kSize, 6);
    auto source = colors(texels);
    auto out = make(gs_texture_usage::kRenderTarget, kColor);
    const GSShaderConstants factors = {1.2f, 0.9f, 1.3f, 1.1f};
    s_device->ApplyShadeBoost(source.get(), out.get(), factors);
    std::vector<uint32_t> expected;
    for (const uint32_t t : texels) expected.push_back(pack(model::ShadeBoost(channels(t), factors)));
    EXPECT_LE(worstDifference(words(*out), expected), 1);
}

// The deinterlace shaders 1 to 3 against their models (bob and the history copy: the source; blend: the mean
// of a row and the next, the last row with itself; within 1). Shader 4 keeps the current field's rows.
TEST_F(Device11Shaders, InterlaceShadersFollowTheirModels) {
    const std::vector<uint32_t> texels = randomTexels(kSize * kSize, 7);
    auto source = colors(texels);
    const GSShaderConstants constants = {0.0f, 1.0f / kSize, static_cast<float>(kSize), 0.0f};
    for (const uint32_t shader : {1u, 3u}) {
        auto out = make(gs_texture_usage::kRenderTarget, kColor);
        s_device->ApplyInterlaceFilter(source.get(), kWhole, out.get(), kWholePixels, shader, false, constants);
        EXPECT_EQ(words(*out), texels) << "shader " << shader;
    }
    auto blended = make(gs_texture_usage::kRenderTarget, kColor);
    s_device->ApplyInterlaceFilter(source.get(), kWhole, blended.get(), kWholePixels, 2, false, constants);
    std::vector<uint32_t> expected;
    for (int32_t y = 0; y < kSize; ++y)
        for (int32_t x = 0; x < kSize; ++x) {
            const uint32_t a = texels[y * kSize + x], b = texels[std::min(y + 1, kSize - 1) * kSize + x];
            model::Rgba mean;
            for (int c = 0; c < 4; ++c) mean[c] = model::InterlaceBlend(channel(a, c), channel(b, c));
            expected.push_back(pack(mean));
        }
    EXPECT_LE(worstDifference(words(*blended), expected), 1);

    // The adaptive pass over a history of two equal frames (index 1: the current frame in the upper half).
    std::vector<uint32_t> history = texels;
    history.insert(history.end(), texels.begin(), texels.end());
    auto twice = colors(history);
    auto adaptive = make(gs_texture_usage::kRenderTarget, kColor);
    const GSShaderConstants field1 = {1.0f, 1.0f / kSize, static_cast<float>(kSize), 2.0f};  // everything still
    s_device->ApplyInterlaceFilter(twice.get(), {0, 0, 1, 0.5f}, adaptive.get(), kWholePixels, 4, false, field1);
    EXPECT_EQ(words(*adaptive), texels) << "still rows come from the previous frame, which is the same";

    // The weave needs discard: without it the step draws nothing.
    auto woven = make(gs_texture_usage::kRenderTarget, kColor);
    s_device->DeferColorClear(woven.get(), 0x11223344);
    s_device->ApplyInterlaceFilter(source.get(), kWhole, woven.get(), kWholePixels, 0, false, constants);
    EXPECT_EQ(words(*woven), std::vector<uint32_t>(texels.size(), 0x11223344));
}

// The CLUT texture from a frame holding the palette in the CSM1 arrangement at an offset: 16 entries in 8 x 2,
// 256 in 16 x 16 with bits 3 and 4 of the entry exchanged. Oracle: the arrangement (exact).
TEST_F(Device11Shaders, ClutTexturesCopyThePaletteFromItsOffset) {
    const std::vector<uint32_t> frame = randomTexels(kSize * kSize, 8);
    auto source = colors(frame);
    const int32_t ox = 4, oy = 3;
    for (const uint32_t entries : {16u, 256u}) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        auto clut = make(gs_texture_usage::kRenderTarget, kColor, 256, 1);
        s_device->BuildClutTexture(source.get(), 1.0f, ox, oy, clut.get(), 0, entries);
        const std::vector<uint32_t> out = words(*clut);
        size_t wrong = 0;
        for (uint32_t i = 0; i < entries; ++i) {
            const uint32_t m =
                entries == 16 ? ((i & 7) | (i >> 3) << 4) : ((i & ~0x18u) | (i & 8) << 1 | (i & 16) >> 1);
            const int32_t x = ox + static_cast<int32_t>(m & 15), y = oy + static_cast<int32_t>(m >> 4);
            if (out[i] != frame[y * kSize + x]) ++wrong;
        }
        EXPECT_EQ(wrong, 0u);
    }
}

// Palette indices from a frame: each index is what local memory reads as PSMT8 at block 0 after the frame was
// written there as PSMCT32, PSMCT16 or PSMCT16S (buffer width 128), at scales 1 and 2. Oracle: local memory's
// reads, written by the Linux build into CORVANE_D3D11_PALETTE_ORACLE (exact, every channel).
TEST_F(Device11Shaders, PaletteIndicesAreThePsmt8ReadsOfTheFrame) {
    const std::string folder = testing_support::FolderFromEnvironment("CORVANE_D3D11_PALETTE_ORACLE");
    if (folder.empty()) GTEST_SKIP() << "CORVANE_D3D11_PALETTE_ORACLE names no folder";
    const auto read = [&](const std::string& name) {
        std::ifstream in(PathUtil::Join(folder, name), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    };
    struct Case {
        uint32_t psm;
        int32_t width, height;
    };
    for (const Case& c : {Case{0, 128, 32}, Case{2, 128, 64}, Case{10, 128, 64}})
        for (const int32_t scale : {1, 2}) {
            SCOPED_TRACE(testing::Message() << "psm " << c.psm << ", scale " << scale);
            const std::string name = std::to_string(c.psm) + "-" + std::to_string(scale);
            const std::vector<uint8_t> frame = read("frame-" + name + ".rgba");
            const std::vector<uint8_t> indices = read("indices-" + name + ".bin");
            const int32_t w = c.width * scale, h = c.height * scale;
            ASSERT_EQ(frame.size(), size_t(w) * h * 4);
            ASSERT_EQ(indices.size(), size_t{128} * 128);
            auto source = make(gs_texture_usage::kRenderTarget, kColor, w, h);
            source->UploadRect({0, 0, w, h}, frame.data(), static_cast<uint32_t>(w * 4), 0);
            auto out = make(gs_texture_usage::kRenderTarget, kColor, 128, 128);
            // Buffer widths in pixels, as the texture cache passes them to this device.
            s_device->ConvertToPaletteIndices(source.get(), static_cast<float>(scale), 0, 0, 128, c.psm, out.get(), 128);
            const std::vector<uint32_t> got = words(*out);
            size_t wrong = 0;
            for (size_t i = 0; i < got.size(); ++i)
                if (got[i] != indices[i] * 0x01010101u && wrong++ < 3)
                    ADD_FAILURE() << "index " << i % 128 << "," << i / 128 << ": " << std::hex << got[i] << ", expected "
                                  << int(indices[i]);
            EXPECT_EQ(wrong, 0u);
        }
}

// The filtered downscale: each destination pixel the mean of its n x n block (within 1).
TEST_F(Device11Shaders, DownscaleTakesTheMeanOfEachBlock) {
    for (const int32_t n : {2, 3}) {
        SCOPED_TRACE(testing::Message() << "n " << n);
        const int32_t small = 8, big = small * n;
        const std::vector<uint32_t> texels = randomTexels(size_t(big) * big, 9 + n);
        auto source = colors(texels, big);
        auto out = make(gs_texture_usage::kRenderTarget, kColor, small, small);
        s_device->DownscaleFiltered(source.get(), out.get(), n, GSPoint{0, 0},
                                    {0, 0, static_cast<float>(small), static_cast<float>(small)});
        std::vector<uint32_t> expected;
        for (int32_t y = 0; y < small; ++y)
            for (int32_t x = 0; x < small; ++x) {
                float mean[4] = {};
                for (int32_t j = 0; j < n; ++j)
                    for (int32_t i = 0; i < n; ++i)
                        for (int c = 0; c < 4; ++c)
                            mean[c] += channel(texels[(y * n + j) * big + x * n + i], c) / (255.0f * n * n);
                expected.push_back(pack(mean));
            }
        EXPECT_LE(worstDifference(words(*out), expected), 1);
    }
}

// Primitive ids to colour against the convert rule (exact), no primitive (-1) included.
TEST_F(Device11Shaders, PrimitiveIdsBecomeTheirBytes) {
    std::vector<float> ids(kSize * kSize);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = i % 7 == 0 ? -1.0f : static_cast<float>(i * 40503 % 16777216);
    auto source = make(gs_texture_usage::kRenderTarget, kPrimID);
    source->UploadRect({0, 0, kSize, kSize}, ids.data(), kSize * 4, 0);
    auto out = make(gs_texture_usage::kRenderTarget, kColor);
    s_device->StretchCopy(source.get(), kWhole, out.get(), kWholePixels,
                          MakeConvertShaderDescriptor(shader_convert::kPrimIdToRgba8, 0xF, false, false), false);
    const std::vector<uint32_t> got = words(*out);
    size_t wrong = 0;
    for (size_t i = 0; i < ids.size(); ++i)
        if (got[i] != bytesOf(apply(shader_convert::kPrimIdToRgba8, {{ids[i], 0, 0, 0}, 0}))) ++wrong;
    EXPECT_EQ(wrong, 0u);
}

namespace {

// Two triangles over the whole kSize x kSize target in one vertex colour, on the mechanics shader.
struct SolidDraw : windows_test::DrawBuilder {
    SolidDraw(GSTexture* color, GSTexture* depth, uint32_t rgba) : windows_test::DrawBuilder(color, depth, kSize) {
        rect({0, 0, kSize, kSize}, rgba);
        done();
    }
};

}  // namespace

// Colour-clip accumulation: red 200 and then 100 added in the 16-bit clip target resolve to (300 & 0xFF) = 44.
// Oracle: the GS's wrapping of colour sums past 255 (exact).
TEST_F(Device11Shaders, ColourClipSumsWrapWhenResolved) {
    auto color = make(gs_texture_usage::kRenderTarget, kColor);
    s_device->DeferColorClear(color.get(), 0);
    SolidDraw first(color.get(), nullptr, 0xFF0000C8);
    first.packet.ps.words[1] |= 1u << 26;        // PS_COLCLIP_HW
    first.packet.colclip_mode = 1;                // convert: the clip target starts from the colour target
    first.packet.blend.bytes[0] = 1;             // add
    first.packet.blend.bytes[1] = 14 | 14 << 4;  // one, one
    first.packet.blend.bytes[2] = 14 | 15 << 4;
    s_device->ExecuteHWDraw(first.packet);
    SolidDraw second(color.get(), nullptr, 0xFF000064);
    second.packet.ps = first.packet.ps;
    second.packet.blend = first.packet.blend;
    second.packet.colclip_mode = 2;  // resolve
    second.packet.colclip_update_area = first.packet.colclip_update_area;
    s_device->ExecuteHWDraw(second.packet);
    EXPECT_EQ(s_device->colclipTarget, nullptr);
    EXPECT_EQ(words(*color)[5] & 0xFF, 44u);
}

// Without the DATM marks (Wine's compiler has no discard) a stencil destination-alpha draw is dropped, and
// every pooled texture stays where it was.
TEST_F(Device11Shaders, StencilDestinationAlphaDrawsAreDroppedWithoutTheMarks) {
    auto color = make(gs_texture_usage::kRenderTarget, kColor);
    auto depth = make(s_device->DepthStencilUsage(), kDepthStencil);
    s_device->DeferColorClear(color.get(), 0x12345678);
    SolidDraw draw(color.get(), depth.get(), 0xFFFFFFFF);
    draw.packet.destination_alpha = 1;
    gs_test::LogCapture log;
    const size_t pool = s_device->texturePool.size() + s_device->targetPool.size();
    s_device->ExecuteHWDraw(draw.packet);
    EXPECT_EQ(s_device->texturePool.size() + s_device->targetPool.size(), pool);
    EXPECT_EQ(words(*color)[0], 0x12345678u);
}

// DEPTH32_TO_16_BITS and DEPTH32_TO_32_BITS share one entry: a 32-bit target keeps the whole depth word, a
// 16-bit one its low half (Direct3D would clamp the whole word there: 0xFFFF for most depths). Oracle: the
// convert rules (exact).
TEST_F(Device11Shaders, DepthWordsKeepWhatTheirTargetHolds) {
    const std::vector<uint32_t> texels = randomTexels(kSize * kSize, 12);
    auto source = colors(texels);
    auto depth = make(s_device->DepthStencilUsage(), kDepthStencil);
    s_device->StretchCopy(source.get(), kWhole, depth.get(), kWholePixels,
                          MakeConvertShaderDescriptor(shader_convert::kRgba8ToDepth32, 0xF, true, false), false);
    for (const auto& [shader, format, bytes] : {std::tuple{shader_convert::kDepth32To32Bits, kUInt32, 4},
                                                std::tuple{shader_convert::kDepth32To16Bits, kUInt16, 2}}) {
        SCOPED_TRACE(ConvertShaderName(shader));
        auto target = make(gs_texture_usage::kRenderTarget, format);
        s_device->StretchCopy(depth.get(), kWhole, target.get(), kWholePixels,
                              MakeConvertShaderDescriptor(shader, 0xF, false, false), false);
        const std::vector<uint8_t> got = windows_test::ReadBack(*s_device, *target);
        size_t wrong = 0;
        for (size_t i = 0; i < texels.size(); ++i) {
            uint32_t value = 0;
            std::memcpy(&value, &got[i * bytes], bytes);
            const GSConvertValue d = apply(shader_convert::kRgba8ToDepth32, sampledColor(texels[i]));
            const uint32_t word = apply(shader, d).word;
            if (value != (bytes == 2 ? (word & 0xFFFF) : word) && wrong++ < 3)
                ADD_FAILURE() << std::hex << value << " for the word " << word;
        }
        EXPECT_EQ(wrong, 0u);
    }
}

// FXAA by its properties: a flat image stays as it is, pixels away from the edge of two flat halves stay, and
// every result lies between the colours of the two sides.
TEST_F(Device11Shaders, FxaaKeepsFlatAreasAndBlendsOnlyBetweenTheSides) {
    auto flat = colors(std::vector<uint32_t>(kSize * kSize, 0xFF406080));
    auto out = make(gs_texture_usage::kRenderTarget, kColor);
    s_device->DoFXAA(flat.get(), out.get());
    EXPECT_EQ(words(*out), std::vector<uint32_t>(kSize * kSize, 0xFF406080));
    std::vector<uint32_t> halves(kSize * kSize);
    for (int32_t y = 0; y < kSize; ++y)
        for (int32_t x = 0; x < kSize; ++x) halves[y * kSize + x] = x < kSize / 2 ? 0xFF000000 : 0xFFFFFFFF;
    auto edge = colors(halves);
    s_device->DoFXAA(edge.get(), out.get());
    const std::vector<uint32_t> got = words(*out);
    for (int32_t y = 0; y < kSize; ++y)
        for (int32_t x = 0; x < kSize; ++x) {
            const uint32_t v = got[y * kSize + x];
            if (x < kSize / 2 - 1 || x > kSize / 2) {
                EXPECT_EQ(v, halves[y * kSize + x]) << x << "," << y;
            }
            EXPECT_EQ(channel(v, 0), channel(v, 1));  // grey: between black and white
        }
}

// CAS, sharpen-only, against its model: per channel the four edge neighbours weighted by
// sqrt(min(mn, 1 - mx) / mx) x sharp, the result kept within the neighbourhood (within 1). Inner pixels only:
// Wine's compiler cannot read the texture's size to clamp the edge.
TEST_F(Device11Shaders, CasSharpensByItsModel) {
    const std::vector<uint32_t> texels = randomTexels(kSize * kSize, 13);
    auto source = colors(texels);
    auto out = make(gs_texture_usage::kRenderTarget, kColor);
    const float sharp = -1.0f / (8.0f - 3.0f * 0.5f);
    GSCasConstants constants{};
    std::memcpy(&constants[4], &sharp, 4);
    s_device->ApplyCasSharpen(source.get(), out.get(), true, constants);
    const std::vector<uint32_t> got = words(*out);
    int worst = 0;
    for (int32_t y = 1; y < kSize - 1; ++y)
        for (int32_t x = 1; x < kSize - 1; ++x)
            for (int c = 0; c < 3; ++c) {
                const model::CasWindow w = model::MakeCasWindow(
                    [&](int32_t i, int32_t j) { return double(channel(texels[(y + j) * kSize + x + i], c)); });
                const int expected = static_cast<int>(std::lround(model::CasSharpen(w, sharp)));
                worst = std::max(worst, std::abs(expected - static_cast<int>(channel(got[y * kSize + x], c))));
            }
    EXPECT_LE(worst, 1);
}

// CAS with scaling, a 2x enlargement: each of the nine taps is a bilinear read at the output pixel's centre in
// source texels (+ the tap's offset), then sharpened as above (within 1). Only pixels whose taps all lie inside.
TEST_F(Device11Shaders, CasScalesThroughBilinearTapsByItsModel) {
    constexpr int32_t kSource = kSize / 2;
    const std::vector<uint32_t> texels = randomTexels(kSource * kSource, 29);
    auto source = colors(texels, kSource);
    auto out = make(gs_texture_usage::kRenderTarget, kColor);
    const float sharp = -1.0f / (8.0f - 3.0f * 0.5f);
    // Source extent 0.5 per output pixel; offset -0.25 puts output pixel p's centre at (p + 0.5) / 2.
    const float c0[4] = {0.5f, 0.5f, -0.25f, -0.25f};
    GSCasConstants constants{};
    std::memcpy(&constants[0], c0, sizeof(c0));
    std::memcpy(&constants[4], &sharp, 4);
    s_device->ApplyCasSharpen(source.get(), out.get(), false, constants);
    const std::vector<uint32_t> got = words(*out);
    int worst = 0, checked = 0;
    for (int32_t y = 3; y <= kSize - 4; ++y)
        for (int32_t x = 3; x <= kSize - 4; ++x)
            for (int c = 0; c < 3; ++c) {
                const auto texel = [&](int32_t i, int32_t j) {
                    return double(channel(texels[j * kSource + i], c));
                };
                const double cx = (x + 0.5) / 2, cy = (y + 0.5) / 2;
                const model::CasWindow w = model::MakeCasWindow(
                    [&](int32_t i, int32_t j) { return model::Bilinear(texel, cx + i, cy + j); });
                const int expected = static_cast<int>(std::lround(model::CasSharpen(w, sharp)));
                worst = std::max(worst, std::abs(expected - static_cast<int>(channel(got[y * kSize + x], c))));
                ++checked;
            }
    EXPECT_GT(checked, 0);
    EXPECT_LE(worst, 1);
}
