// The renderer base on the headless device: composition of the read circuits, presentation at the present
// rectangle, grabs, screenshots, file names and GS dump requests, and the null renderer.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "moltra/GS/GS.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Common/GSRenderer.h"
#include "moltra/GS/Renderers/Common/GSRendererNull.h"
#include "tests/moltra/GS/GSGifPacketBuilder.h"
#include "tests/moltra/GS/GSLogCapture.h"
#include "tests/moltra/GS/GSRecordingRenderer.h"
#include "tests/moltra/GS/Renderers/DeviceTestSupport.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

namespace {

using gs_test::LogCapture;

// PMODE: EN1 0, EN2 1, MMOD 5, AMOD 6, SLBG 7, ALP [15:8].
constexpr uint64_t kPmodeEn1 = 1, kPmodeMmod = 1 << 5;
constexpr uint64_t pmodeAlp(uint32_t alp) {
    return uint64_t{alp} << 8;
}
// SMODE1: CMOD [14:13]; 2 is NTSC.
constexpr uint64_t kSmode1Ntsc = uint64_t{2} << 13;
// DISPLAY: DX [11:0], DY [22:12], MAGH [26:23], MAGV [28:27], DW [43:32], DH [54:44].
constexpr uint64_t display(uint32_t dx, uint32_t dy, uint32_t magh, uint32_t dw, uint32_t dh) {
    // Each value is widened before its shift, since DW and DH lie above bit 31. Nothing is masked,
    // so an argument that is too large would spill into the next field.
    return uint64_t{dx} | uint64_t{dy} << 12 | uint64_t{magh} << 23 | uint64_t{dw} << 32 | uint64_t{dh} << 44;
}
// DISPFB: FBP [8:0], FBW [14:9].
constexpr uint64_t dispfb(uint32_t fbp, uint32_t fbw) {
    return uint64_t{fbp} | uint64_t{fbw} << 9;
}
// EXTDATA: SMPH [26:23], WW [43:32], WH [54:44]. SMPH 2 under MAGH 3 leaves a sampling divisor of 0.
constexpr uint64_t kExtdataNoSampling = uint64_t{2} << 23 | uint64_t{639} << 32 | uint64_t{223} << 44;

constexpr uint32_t kBackground = 0x00332211;  // BGCOLOR: R 0x11, G 0x22, B 0x33
constexpr uint32_t kPicture = 0xFF4080C0;

// Hands out the test's textures for the circuits and answers the upscale factor it is given.
class PictureRenderer : public GSRenderer {
public:
    bool IsCoverageAlphaSupported() override { return false; }
    void DrawPrimitives() override {}
    // Both out parameters are filled even if there is no texture. A negative circuit number falls
    // back to the first texture, and a null entry plays the part of a picture that could not be
    // found.
    GSTexture* FetchDisplayTexture(int circuit, float& scale, int32_t& yOffset) override {
        scale = 1.0f;
        yOffset = 0;
        return textures[circuit < 0 ? 0 : circuit];
    }
    GSTexture* FetchFeedbackTexture(float& scale) override {
        scale = 1.0f;
        return feedback;
    }
    float UpscaleFactor() override { return upscale; }

    // Borrowed pointers; the tests own the textures and must keep them alive through GSVBlank.
    GSTexture* textures[2] = {};
    GSTexture* feedback = nullptr;
    float upscale = 1.0f;
};

// Puts a PictureRenderer into the global renderer slot and points it at registers that the test
// fills in. A test sets up registers and textures, calls GSVBlank for one frame, and then inspects
// the device, the renderer or the log.
class GSRendererTest : public testing_support::HeadlessDeviceTest {
protected:
    void SetUp() override {
        HeadlessDeviceTest::SetUp();
        SetWindow(1280, 720);
        ActiveGSRendererKind = gs_renderer_kind::kDirect3D11;
        ActiveGSRenderer = std::make_unique<PictureRenderer>();
        // The global owns the renderer; this typed pointer just borrows it and is valid until the
        // global is reset.
        renderer = static_cast<PictureRenderer*>(ActiveGSRenderer.get());
        renderer->privRegs = &regs;
        regs.SMODE1 = kSmode1Ntsc;
    }
    void TearDown() override {
        // The renderer goes first, while the device set up by the base class still exists.
        ActiveGSRenderer.reset();
        ActiveEmuCoreOptions = EmuCoreOptions{};
        // A test's clock may refer to one of its local variables, so it must not stay installed
        // after the test.
        GSSetRendererClocks({});
        HeadlessDeviceTest::TearDown();
    }
    void SetWindow(uint32_t width, uint32_t height) {
        device->window.kind = RenderWindowDesc::Native;
        device->window.surfaceWidth = width;
        device->window.surfaceHeight = height;
    }
    // Circuit 1 shows a 320 x 100 picture at (100, 50) of the 640 x 224 NTSC screen, opaque over the background.
    void ShowPicture() {
        ActiveGSOptions.PCRTCUseModeSize = 1;
        // With MMOD set the blend uses the fixed ALP, and 255 makes the picture cover the
        // background fully.
        regs.PMODE = kPmodeEn1 | kPmodeMmod | pmodeAlp(255);
        regs.BGCOLOR = kBackground;
        regs.DISPLAY1 = display(642 + 4 * 100, 25 + 50, 3, 4 * 320 - 1, 100 - 1);
        // The buffer width counts in units of 64 pixels, so 5 gives 320.
        regs.DISPFB1 = dispfb(0, 5);
        picture.reset(SolidTexture(320, 100, kPicture));
        renderer->textures[0] = picture.get();
    }

    GSPrivilegedRegisters regs{};
    PictureRenderer* renderer = nullptr;
    std::unique_ptr<GSTexture> picture;
    LogCapture log;
};

TEST_F(GSRendererTest, ComposesTheCircuitOverTheBackgroundAndPresentsItAtThePresentRect) {
    ShowPicture();
    GSVBlank(0, 1);

    GSTextureHeadless* output = static_cast<GSTextureHeadless*>(device->currentOutput);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->width, 640);
    EXPECT_EQ(output->height, 224);
    EXPECT_EQ(renderer->outputSize.width, 640);
    const uint32_t background = 0xFF000000 | kBackground;  // ALP << 24 | BGCOLOR
    // The picture covers columns 100 to 419 and rows 50 to 149. The probes sit on both sides of
    // its left and right edges and just below it, so an error of one pixel shows.
    EXPECT_EQ(PixelOf(*output, 10, 10), background);
    EXPECT_EQ(PixelOf(*output, 99, 100), background);
    EXPECT_EQ(PixelOf(*output, 100, 100), kPicture);
    EXPECT_EQ(PixelOf(*output, 419, 149), kPicture);
    EXPECT_EQ(PixelOf(*output, 420, 149), background);
    EXPECT_EQ(PixelOf(*output, 200, 150), background);

    // 4:3 in a 16:9 window: 960 x 720, centred.
    const GSRectF expected =
        GSComputePresentRect(1280, 720, {0, 0, 640, 224}, {640, 224}, PresentAlignment, false, false);
    // 720 x 4 / 3 = 960, which leaves (1280 - 960) / 2 = 160 on either side.
    EXPECT_EQ(expected, (GSRectF{160, 0, 1120, 720}));
    EXPECT_EQ(LastPresentRect, expected);
    // To get from a back buffer pixel to the output positions noted below, subtract 160 from x and
    // scale by 640 / 960, and scale y by 224 / 720: row 320 lands on 99.6.
    GSTextureHeadless* back = device->BackBuffer();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(PixelOf(*back, 80, 360), 0u);                 // outside the picture: the cleared back buffer
    EXPECT_EQ(PixelOf(*back, 200, 20), background);         // output (26, 6)
    EXPECT_EQ(PixelOf(*back, 160 + 390, 320), kPicture);    // output (260, 99.6)
    EXPECT_EQ(PixelOf(*back, 160 + 700, 320), background);  // output (466, 99.6)
}

TEST_F(GSRendererTest, DisabledCircuitsPresentBlackWhileMissingTexturesPresentNothing) {
    // With both circuits off there is still a full-size output and a present draw, but the picture
    // is black.
    regs.PMODE = 0;
    GSVBlank(0, 1);
    EXPECT_EQ(renderer->outputSize.width, 640);
    EXPECT_EQ(renderer->outputSize.height, 224);
    ASSERT_EQ(CallsOf(31).size(), 1u);
    EXPECT_EQ(PixelOf(*static_cast<GSTextureHeadless*>(device->currentOutput), 320, 100), 0u);

    ShowPicture();
    // The registers still enable the circuit; only its texture is gone, which counts as having no
    // frame at all, so the output size drops to 0.
    renderer->textures[0] = nullptr;
    device->ClearCalls();
    GSVBlank(1, 1);
    EXPECT_EQ(renderer->outputSize.width, 0);
    EXPECT_EQ(renderer->outputSize.height, 0);
    EXPECT_TRUE(CallsOf(31).empty());
    EXPECT_EQ(CallsOf(19).size(), 1u);  // the overlay is still presented
}

TEST_F(GSRendererTest, AFeedbackWriteWithoutSamplingDividesByNothing) {
    ShowPicture();
    regs.EXTWRITE = 1;
    regs.EXTDATA = kExtdataNoSampling;
    // Matches the write area in EXTDATA, whose stored 639 and 223 mean 640 x 224.
    std::unique_ptr<GSTexture> feedback(SolidTexture(640, 224, 0));
    renderer->feedback = feedback.get();
    GSVBlank(0, 1);
    // Reaching a normal output size shows that the frame went through with the divisor of 0.
    EXPECT_EQ(renderer->outputSize.width, 640);
}

TEST_F(GSRendererTest, PresentRectFollowsAlignmentAndIntegerScale) {
    ActiveEmuCoreOptions.CurrentAspectRatio = 2;  // 4:3
    // The picture is 1080 x 4 / 3 = 1440 wide and leaves 480 free: split for alignment 0, all on
    // the right for 1, all on the left for 2.
    const float xs[] = {240, 0, 480};
    for (int32_t alignment = 0; alignment < 3; ++alignment) {
        SCOPED_TRACE(alignment);
        const GSRectF r = GSComputePresentRect(1920, 1080, {0, 0, 640, 448}, {640, 448}, alignment, false, false);
        EXPECT_EQ(r, (GSRectF{xs[alignment], 0, xs[alignment] + 1440, 1080}));
    }
    ActiveEmuCoreOptions.CurrentAspectRatio = 3;  // 16:9 in a 4:3 window: 1440 x 810
    EXPECT_EQ(GSComputePresentRect(1440, 1080, {0, 0, 640, 448}, {640, 448}, 1, false, false),
              (GSRectF{0, 0, 1440, 810}));
    // The flip argument mirrors the placement vertically: the picture of 810 rows moves from the
    // top to the bottom, so it starts at 1080 - 810 = 270.
    EXPECT_EQ(GSComputePresentRect(1440, 1080, {0, 0, 640, 448}, {640, 448}, 1, true, false),
              (GSRectF{0, 270, 1440, 1080}));

    ActiveEmuCoreOptions.CurrentAspectRatio = 1;  // automatic: 4:3 here
    ActiveGSOptions.PresentIntegerScale = 1;
    // The window allows 1920 / 640 = 3 across and 1200 / 480 = 2.5 down. The smaller one is cut to
    // 2, giving 1280 x 960 with margins of 320 and 120.
    const GSRectF whole = GSComputePresentRect(1920, 1200, {0, 0, 640, 480}, {640, 480}, 0, false, false);
    EXPECT_EQ(whole, (GSRectF{320, 120, 1600, 1080}));  // 2x, not 2.5x
}

TEST_F(GSRendererTest, UpscaleRoundingOffsetByFactor) {
    ActiveGSOptions.TexelOffsetMode = 1;
    // Pairs of upscale factor and expected offset. Native size needs none, and the part above the
    // factor is not constant: 0.2, 0.1 and 0.3.
    const std::pair<float, float> cases[] = {{1.0f, 0.0f}, {2.0f, 2.2f}, {3.0f, 3.1f}, {5.0f, 5.3f}};
    for (const auto& [factor, offset] : cases) {
        SCOPED_TRACE(factor);
        renderer->upscale = factor;
        EXPECT_FLOAT_EQ(renderer->UpscaleRoundingOffset(), offset);
    }
    // The factor is still 5 from the last case, so the 0 comes from the mode alone.
    ActiveGSOptions.TexelOffsetMode = 0;
    EXPECT_EQ(renderer->UpscaleRoundingOffset(), 0.0f);
}

TEST_F(GSRendererTest, AGsDumpRequestKeepsTheFirstName) {
    // The extension is dropped whatever its case, so the stored name can take the endings of
    // several output files.
    renderer->RequestGsDump("a.PNG", 1);
    EXPECT_EQ(renderer->pendingCaptureName, "a");
    EXPECT_EQ(renderer->gsDumpFrames, 1);
    // While a request is pending a second one is ignored as a whole: neither its name nor its
    // frame count gets through.
    renderer->RequestGsDump("b.png", 3);
    EXPECT_EQ(renderer->pendingCaptureName, "a");
    EXPECT_EQ(renderer->gsDumpFrames, 1);
}

TEST_F(GSRendererTest, FileStemsWithinOneSecondAreCounted) {
    std::time_t now = 1'700'000'000;
    // Replaces only the calendar clock and holds it still, so that repeated calls fall into the
    // same second.
    GSSetRendererClocks({{}, [&now] { return now; }});
    const std::string first = GSOutputFileStem("Title", "SER");
    ASSERT_EQ(first.rfind("Title_SER_", 0), 0u) << first;
    EXPECT_EQ(first.size(), std::string("Title_SER_").size() + 14);
    // The plain name counts as the first, so numbering starts at 2.
    EXPECT_EQ(GSOutputFileStem("Title", "SER"), first + "_(2)");
    EXPECT_EQ(GSOutputFileStem("Title", "SER"), first + "_(3)");
    ++now;
    // A new second makes the name unique again, and the counter starts over.
    const std::string next = GSOutputFileStem("Title", "SER");
    EXPECT_EQ(next.find('('), std::string::npos) << next;
    EXPECT_EQ(GSOutputFileStem("Title", "SER"), next + "_(2)");

    // A title whose 219th and 220th bytes are one character is cut before it.
    const std::string title = std::string(218, 'x') + "\xc3\xa9" + "tail";
    // The title may take 219 bytes. Cutting there would split the two-byte character, so the cut
    // moves back to 218.
    const std::string cut = GSOutputFileStem(title, "");
    EXPECT_EQ(cut.substr(0, 219), std::string(218, 'x') + "_");
    // Here 217 + 2 = 219 bytes fit exactly, and the character is kept.
    const std::string exact = GSOutputFileStem(std::string(217, 'x') + "\xc3\xa9" + "tail", "");
    EXPECT_EQ(exact.substr(0, 220), std::string(217, 'x') + "\xc3\xa9" + "_");
}

TEST_F(GSRendererTest, GrabPadsAndCentresThePicture) {
    std::unique_ptr<GSTexture> frame(SolidTexture(640, 448, 0xFF102030));
    device->currentOutput = frame.get();
    renderer->outputSize = {640, 448};
    // 640 x 9 / 16 = 360 rows in an image of 480 leave 60 above and below, so the picture fills
    // rows 60 to 419. The pixels checked are the last and first rows on either side of both
    // borders.
    ActiveEmuCoreOptions.CurrentAspectRatio = 3;  // 16:9 in a 4:3 image: 640 x 360
    uint32_t w = 0, h = 0;
    std::vector<uint32_t> pixels;
    ASSERT_TRUE(GSGrabFrameToMemory(640, 480, true, false, w, h, pixels));
    ASSERT_EQ(w, 640u);
    ASSERT_EQ(h, 480u);
    ASSERT_EQ(pixels.size(), 640u * 480u);
    EXPECT_EQ(pixels[59 * 640 + 320], 0u);
    EXPECT_EQ(pixels[60 * 640 + 320], 0xFF102030u);
    EXPECT_EQ(pixels[419 * 640 + 0], 0xFF102030u);
    EXPECT_EQ(pixels[420 * 640 + 639], 0u);

    // With the borders cropped the image has the picture's own height.
    ASSERT_TRUE(renderer->GrabFrameToMemory(640, 480, true, true, w, h, pixels));
    EXPECT_EQ(h, 360u);

    device->FailNextAllocations(2);  // no target of the texture's own size, even after the pool is purged
    // A size of 0 asks for the texture's own size. On failure the width and the pixel list from
    // the earlier grab are cleared, so a caller cannot take old data for new.
    EXPECT_FALSE(renderer->GrabFrameToMemory(0, 0, false, true, w, h, pixels));
    EXPECT_EQ(w, 0u);
    EXPECT_TRUE(pixels.empty());
    // With no output the grab fails before it needs a target. It also stops the device from
    // pointing at a frame that ends with this test.
    device->currentOutput = nullptr;
    EXPECT_FALSE(renderer->GrabFrameToMemory(640, 480, true, false, w, h, pixels));
}

TEST_F(GSRendererTest, AScreenshotIsWrittenByItsOwnThread) {
    testing_support::TempDir dir;
    SetWindow(320, 240);
    ShowPicture();
    // A pending name is what makes the next vblank take a screenshot; that vblank also uses the
    // name up.
    renderer->pendingCaptureName = (dir / "shot").string();
    GSVBlank(0, 1);
    EXPECT_TRUE(renderer->pendingCaptureName.empty());

    // The file is written in the background, so the test polls until the thread list is empty and
    // gives up after 30 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        {
            // Held for the look at the list alone. Sleeping with the mutex held would keep the
            // writer from taking itself off the list.
            std::lock_guard lock(ScreenshotThreadsMutex);
            if (ScreenshotThreads.empty()) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the screenshot writer did not finish";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::filesystem::path png = dir / "shot.png";
    ASSERT_TRUE(std::filesystem::exists(png));
    // An outside tool checks that the file is a complete PNG, not merely that it exists.
    const auto check = testing_support::runProcess({PNGCHECK, png.string()});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    const int saving = LogCapture::find("Saving screenshot to 'shot.png'.");
    const int saved = LogCapture::find("Saved screenshot to 'shot.png'.");
    // Both messages must be there, in this order. They name the file without its folder.
    ASSERT_GE(saving, 0);
    EXPECT_GT(saved, saving);
}

TEST_F(GSRendererTest, AMissingPictureFailsTheScreenshot) {
    // The circuit is enabled but no texture was handed to the renderer, so there is nothing to
    // capture.
    regs.PMODE = kPmodeEn1;
    regs.DISPLAY1 = display(642, 25, 3, 2559, 223);
    regs.DISPFB1 = dispfb(0, 10);
    renderer->pendingCaptureName = "never";
    GSVBlank(0, 1);
    EXPECT_TRUE(LogCapture::has("Failed to render/download screenshot."));
    // The failed request is dropped too, so the following frames do not try it again.
    EXPECT_TRUE(renderer->pendingCaptureName.empty());
}

TEST_F(GSRendererTest, TheNullRendererPresentsAndForgetsItsUploads) {
    // From here on the fixture's renderer pointer is stale, so the test goes through its own
    // reference.
    ActiveGSRenderer.reset();
    ActiveGSRendererKind = gs_renderer_kind::kNull;
    ActiveGSRenderer = std::make_unique<GSRendererNull>();
    GSRenderer& null = *ActiveGSRenderer;
    null.privRegs = &regs;
    regs.PMODE = kPmodeEn1;
    // 2560 units at 4 per pixel are 640 pixels by 224 lines, an ordinary picture that the null
    // renderer has no texture for.
    regs.DISPLAY1 = display(642, 25, 3, 2559, 223);
    regs.DISPFB1 = dispfb(0, 10);

    // An antialiased triangle asks the renderer whether coverage alpha is supported.
    gs_test::GifPacket packet;
    // The loop count matches the four register writes that follow, one PRIM and three vertices;
    // the third vertex completes the triangle and starts the draw.
    packet.tag({.nloop = 4, .eop = true, .nreg = 1, .regs = {0xE}})
        .ad(gs_reg::PRIM, 3 | 1 << 7)  // triangle, AA1
        .ad(gs_reg::XYZ2, 0)
        .ad(gs_reg::XYZ2, 0x100)
        .ad(gs_reg::XYZ2, uint64_t{0x100} << 16);
    gs_test::send<2>(null, packet);
    EXPECT_FALSE(null.IsCoverageAlphaSupported());

    // Stands for an upload left over from the frame; the vblank has to empty the list, or it would
    // grow from frame to frame.
    null.uploads.push_back({});
    GSVBlank(0, 1);
    EXPECT_TRUE(null.uploads.empty());
    EXPECT_EQ(CallsOf(19).size(), 1u);  // presented through the headless device
    EXPECT_TRUE(CallsOf(31).empty());   // with nothing drawn
}

}  // namespace
