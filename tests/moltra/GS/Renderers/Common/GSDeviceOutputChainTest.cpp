/*
 * Runs the device's post-render stages on a headless device and checks which texture ends up as
 * the current output and which calls were recorded. Merge() gives the chain its starting picture;
 * deinterlacing, upscaling, shade boost, FXAA and CAS then read a texture and hand on one of the
 * device's own targets. CallsOf picks recorded calls by kind number, in call order, so tests that
 * index into them clear the record after merging. The last tests cover the present limiter, driven
 * by a fake clock, and the assembly of the CAS shader source.
 */
#include <gtest/gtest.h>

#include <memory>

#include "cas_expected.h"
#include "ext/mqgs/RendererFolders.h"
#include "tests/common/LogCapture.h"
#include "tests/moltra/GS/Renderers/DeviceTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

using testing_support::HeadlessDeviceTest;
using testing_support::LogCapture;

class GSDeviceOutputChain : public HeadlessDeviceTest {
protected:
    void SetUp() override {
        HeadlessDeviceTest::SetUp();
        // The index is a global that DeinterlaceFrame advances, so a value left by an earlier test
        // would shift every expected sequence here.
        GSMotionAdaptiveBufferIndex = 0;
    }

    // Merges one 640 x 448 circuit so that the merge target is the current output.
    void Merge(int32_t width = 640, int32_t height = 448) {
        // The fixture owns the circuit texture, which keeps it alive after the helper returns; the
        // next merge replaces it.
        circuit.reset(SolidTexture(width, height, 0xFF336699));
        const GSRectF whole{0, 0, static_cast<float>(width), static_cast<float>(height)};
        device->MergeDisplayCircuits({circuit.get(), nullptr, nullptr}, {GSRectF{0, 0, 1, 1}, {}, {}}, {whole, {}, {}},
                                     {width, height}, 0x21 | 0xFF00, 0, 0xFF000000);
    }

    // Collects the first constant of the passes drawn with shader 3, which in deinterlace mode 3
    // is the buffer index. Other passes of the same call kind are left out, so the result has one
    // entry per deinterlaced frame.
    std::vector<float> InterlaceFirstConstants() const {
        std::vector<float> out;
        for (const GSHeadlessCall& c : CallsOf(2))
            if (c.shader == 3) out.push_back(c.constants[0]);
        return out;
    }

    std::unique_ptr<GSTexture> circuit;
};

TEST_F(GSDeviceOutputChain, TheMergeTargetFollowsTheOutputSize) {
    Merge();
    ASSERT_NE(device->mergeTarget, nullptr);
    EXPECT_EQ(device->currentOutput, device->mergeTarget);
    EXPECT_EQ(device->mergeTarget->width, 640);
    EXPECT_EQ(CallsOf(1).size(), 1u);
    // The clear colour is the last argument that Merge() passes to MergeDisplayCircuits.
    EXPECT_EQ(CallsOf(1)[0].color, 0xFF000000u);
    GSTexture* kept = device->mergeTarget;
    Merge();
    EXPECT_EQ(device->mergeTarget, kept);  // same size: kept, contents discarded
}

TEST_F(GSDeviceOutputChain, MotionAdaptiveBufferIndexFollowsTheFields) {
    struct Case {
        const char* why;
        std::vector<int32_t> fields;
        std::vector<float> indices;
    };
    // In each row the low bit of the index equals the field. A steady field 0 stays on 0, a steady
    // field 1 swings between 1 and 3, and alternating fields walk through all four.
    const Case cases[] = {{"field 0", {0, 0, 0}, {0, 0, 0}},
                          {"field 1", {1, 1, 1, 1}, {1, 3, 1, 3}},
                          {"alternating", {0, 1, 0, 1, 0}, {0, 1, 2, 3, 0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Each row assumes a start from 0; the "field 1" row, for one, leaves 3 behind.
        GSMotionAdaptiveBufferIndex = 0;
        Merge();
        device->ClearCalls();
        for (int32_t field : c.fields) device->DeinterlaceFrame({640, 448}, field, 3, 0.0f);
        EXPECT_EQ(InterlaceFirstConstants(), c.indices);
    }
    // Index 2 or 3 writes the lower half of the double-height history.
    EXPECT_EQ(device->motionAdaptiveTarget->height, 896);
    // The record still holds the alternating row, with two passes per frame: entry 2 opens the
    // second frame and entry 4 the third.
    EXPECT_EQ(CallsOf(2)[2].destinationRect, (GSRectF{0, 0, 640, 448}));    // index 1
    EXPECT_EQ(CallsOf(2)[4].destinationRect, (GSRectF{0, 448, 640, 896}));  // index 2
    EXPECT_EQ(device->currentOutput, device->interlaceTarget);
}

TEST_F(GSDeviceOutputChain, InterlaceOffsetSwitchActsOnModes0To3ButNot1) {
    struct Case {
        int32_t mode;
        float topWithOffset, topWithoutOffset;
    };
    // Field 1 with an offset of 2 lines: modes 0, 2 and 3 move the destination down by 2 unless
    // the switch is set, while mode 1 leaves this field at 0 either way.
    for (const Case c : {Case{0, 2, 0}, Case{1, 0, 0}, Case{2, 2, 0}, Case{3, 2, 0}}) {
        for (const bool disable : {false, true}) {
            // The trace number joins both loop variables: mode 2 with the switch set shows as 21.
            SCOPED_TRACE(c.mode * 10 + disable);
            ActiveGSOptions.DisableInterlaceOffset = disable;
            // Without this the second mode 3 run would go from index 1 to 3 and write the lower
            // half of the history, so its top would not be 0.
            GSMotionAdaptiveBufferIndex = 0;
            Merge();
            device->ClearCalls();
            device->DeinterlaceFrame({640, 448}, 1, c.mode, 2.0f);
            ASSERT_FALSE(CallsOf(2).empty());
            EXPECT_EQ(CallsOf(2)[0].destinationRect.top, disable ? c.topWithoutOffset : c.topWithOffset);
        }
    }
    // Mode 1 offsets the other field, whatever the switch says.
    Merge();
    device->ClearCalls();
    // The loops ended with DisableInterlaceOffset true, so the 2 lines seen here show that mode 1
    // ignores the switch.
    device->DeinterlaceFrame({640, 448}, 0, 1, 2.0f);
    EXPECT_EQ(CallsOf(2)[0].destinationRect.top, 2.0f);
    EXPECT_EQ(device->currentOutput, device->interlaceTarget);
}

TEST_F(GSDeviceOutputChain, UpscaleUsesTheSmallestWholeMultipleOrTheRequest) {
    struct Case {
        int32_t w, h, outW, outH;
    };
    // The merged output is 640 x 448. A height of 1080 needs more than 2 x 448 = 896, so the
    // factor is 3 and the result 1920 x 1344, larger than asked. A request of 600 x 400 is below
    // the output size and is used as it stands.
    for (const Case c : {Case{1920, 1080, 1920, 1344}, Case{600, 400, 600, 400}}) {
        SCOPED_TRACE(c.w);
        Merge();
        device->ClearCalls();
        device->UpscaleCurrentByMultiple(c.w, c.h);
        ASSERT_EQ(device->currentOutput, device->postProcessTarget);
        EXPECT_EQ(device->currentOutput->width, c.outW);
        EXPECT_EQ(device->currentOutput->height, c.outH);
        const std::vector<GSHeadlessCall> copies = CallsOf(7);
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(copies[0].shader, 0xF00u);  // COPY between two RGBA8 textures
        EXPECT_EQ(copies[0].destinationRect, (GSRectF{0, 0, float(c.outW), float(c.outH)}));
    }
}

TEST_F(GSDeviceOutputChain, ShadeBoostAndFxaaTakeTurnsOnTheirTargets) {
    ActiveGSOptions.ShadeBoostLevels[0] = 100;
    Merge();
    device->RunShadeBoost();
    EXPECT_EQ(device->currentOutput, device->postProcessTarget);
    // Level 100 reaches the shader as 2.0; the three levels left alone arrive as 1.0.
    EXPECT_EQ(CallsOf(4).at(0).constants, (GSShaderConstants{2.0f, 1.0f, 1.0f, 1.0f}));
    // Kept because RunFxaa replaces currentOutput, and the next check needs the texture it read
    // from.
    GSTexture* boosted = device->currentOutput;
    device->RunFxaa();  // shade boost wrote the post-process target: FXAA draws into the merge target
    EXPECT_EQ(CallsOf(3).at(0).source, boosted);
    EXPECT_EQ(device->currentOutput, device->mergeTarget);
}

TEST_F(GSDeviceOutputChain, AFailedWorkTextureLeavesTheOutputAlone) {
    LogCapture log;
    Merge();
    GSTexture* merged = device->currentOutput;
    // Two failures are needed: the pool retries a failed allocation once after purging itself, so
    // a single one would go unnoticed.
    device->FailNextAllocations(2);
    device->RunShadeBoost();
    EXPECT_EQ(device->currentOutput, merged);
    EXPECT_TRUE(log.Contains("640x448 texture allocation failed in ResizeTexture()"));
}

TEST_F(GSDeviceOutputChain, CasConstantsAndTarget) {
    std::unique_ptr<GSTexture> frame(SolidTexture(700, 500, 0xFF102030));
    GSTexture* texture = frame.get();
    GSRect source{kCasLeft, kCasTop, kCasLeft + 640, kCasTop + 448};
    GSRectF normalized{0.01f, 0.01f, 0.9f, 0.9f};
    // The call rewrites texture, source and normalized in place so that they describe the CAS
    // target. The destination width of 1279.5 becomes a whole 1280.
    device->ApplyCas(texture, source, normalized, {0, 0, 1279.5f, 896}, false);
    const std::vector<GSHeadlessCall> passes = CallsOf(5);
    ASSERT_EQ(passes.size(), 1u);
    const GSCasConstants& words = passes[0].casConstants;
    for (size_t i = 0; i < std::size(kExpectedCasWords); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(words[i], kExpectedCasWords[i]);
    }
    EXPECT_EQ(texture, device->casTarget);
    EXPECT_EQ(texture->width, 1280);
    EXPECT_EQ(source, (GSRect{0, 0, 1280, 896}));
    EXPECT_EQ(normalized, (GSRectF{0, 0, 1, 1}));

    // Sharpen only keeps the source size; the target is remade for it.
    texture = frame.get();
    // The first call redirected texture and source to the CAS target, so both are set back to the
    // plain frame before the second one.
    source = {0, 0, 320, 200};
    device->ApplyCas(texture, source, normalized, {0, 0, 1280, 896}, true);
    EXPECT_EQ(texture->width, 320);
    EXPECT_TRUE(CallsOf(5).back().flag);
}

TEST_F(GSDeviceOutputChain, CasWithoutATargetKeepsTheFrame) {
    LogCapture log;
    std::unique_ptr<GSTexture> frame(SolidTexture(64, 64, 0));
    GSTexture* texture = frame.get();
    GSRect source{0, 0, 64, 64};
    GSRectF normalized{0, 0, 1, 1};
    // One failure is enough here, since the CAS target is not tried again.
    device->FailNextAllocations(1);
    device->ApplyCas(texture, source, normalized, {0, 0, 128, 128}, false);
    EXPECT_EQ(texture, frame.get());
    EXPECT_TRUE(log.Contains("GS: Failed to allocate CAS texture."));
    EXPECT_TRUE(CallsOf(5).empty());
}

TEST_F(GSDeviceOutputChain, PresentLimiterHoldsBackWithinOneRefreshPeriod) {
    uint64_t now = 1000;
    // The clock returns now by reference, so assigning to it moves time; 6000 ticks per second
    // over 60 Hz give the period of 100.
    device->SetPresentClock([&] { return now; }, [] { return uint64_t{6000}; });  // 60 Hz: 100 ticks
    device->vsyncMode = 1;
    device->allowThrottle = true;
    EXPECT_FALSE(device->IsPresentTooEarly());
    now = 1099;
    EXPECT_TRUE(device->IsPresentTooEarly());
    // Exactly one period after the present accepted at 1000 is late enough, and 1100 becomes the
    // new reference.
    now = 1100;
    EXPECT_FALSE(device->IsPresentTooEarly());

    // 6000 / 120 = 50, so 1150 is again exactly one period after 1100.
    device->window.surfaceRefreshRate = 120.0f;  // 50 ticks
    now = 1150;
    EXPECT_FALSE(device->IsPresentTooEarly());

    // One tick after the last accepted present the limiter would hold back; the two checks below
    // each take away one of its conditions, throttling allowed and vsync mode 1.
    now = 1151;
    device->allowThrottle = false;
    EXPECT_FALSE(device->IsPresentTooEarly());
    device->allowThrottle = true;
    device->vsyncMode = 2;
    EXPECT_FALSE(device->IsPresentTooEarly());
}

TEST_F(GSDeviceOutputChain, CasShaderSourceInlinesBothHeaders) {
    testing_support::TempDir dir;
    // The folders are global state. The checks below are EXPECTs, so a failing one still reaches
    // the restore at the end.
    const RendererFolders saved = ActiveRendererFolders();
    ActiveRendererFolders().resources = dir.path().string();
    std::string source = "#include \"ffx_a.h\"\nA\n#include \"ffx_cas.h\"\n#include \"ffx_a.h\"\n";
    const std::string original = source;
    dir.write("shaders/common/ffx_a.h", "// a");
    // The first header could be read, yet the source stays untouched: the text is replaced as a
    // whole or not at all.
    EXPECT_FALSE(device->BuildCasShaderSource(source));  // the second header is missing
    EXPECT_EQ(source, original);
    dir.write("shaders/common/ffx_cas.h", "// cas");
    EXPECT_TRUE(device->BuildCasShaderSource(source));
    // Just the directive is replaced, so its newline remains, and the repeated include is expanded
    // a second time.
    EXPECT_EQ(source, "// a\nA\n// cas\n// a\n");
    ActiveRendererFolders() = saved;
}

}  // namespace
