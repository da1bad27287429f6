/*
 * Checks how pictures leave the renderer: through a hook on each present, by reading back the
 * current output, and through the burst and the mailbox, which collect frames as vsyncs are
 * pushed. The hook tests use a headless device that the fixture creates on the test thread. The
 * others open the whole layer, whose device belongs to the GS thread, so they reach it through
 * mqgsRunOnGsThread. That call returns after its job has run, and an empty job after a push
 * therefore serves to wait for the frames queued before it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ext/mqgs/layer/MqgsCapture.h"
#include "tests/ext/mqgs/layer/LayerTestSupport.h"

namespace {

using layer_test::OpenLayer;

// A headless device with a back buffer of width x height, as the GS thread would have it.
class PresentHookTest : public ::testing::Test {
protected:
    // The window size set here becomes the size of the back buffer, which is why the hook tests
    // expect 4 x 2 pictures.
    void SetUp() override {
        ActiveGSDevice = std::make_unique<GSDeviceHeadless>();
        device = static_cast<GSDeviceHeadless*>(ActiveGSDevice.get());
        device->window.kind = RenderWindowDesc::Native;
        device->window.surfaceWidth = 4;
        device->window.surfaceHeight = 2;
    }
    // The hook is attached to the active device, so it is removed while that device still exists.
    // The reset also leaves no device behind for tests that need there to be none.
    void TearDown() override {
        mqgsRemovePresentHook();
        ActiveGSDevice.reset();
    }
    // One present whose back buffer holds `pixel` at (1, 0).
    void present(const std::array<uint8_t, 4>& pixel) {
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(device->BeginPresent(false), GSDevice::PresentResult::Ok);
        device->BackBuffer()->UploadRect(GSRect{1, 0, 2, 1}, pixel.data(), 4, 0);
        device->FinishPresent();
    }

    // Borrowed from ActiveGSDevice, which owns the device; valid until TearDown.
    GSDeviceHeadless* device = nullptr;
};

// Installing again replaces the callback instead of adding one. Installing null succeeds too and
// takes the observer off the device.
TEST_F(PresentHookTest, OneHookCallsTheLatestCallback) {
    int first = 0, second = 0;
    ASSERT_TRUE(mqgsInstallPresentHook([&](const uint8_t*, int32_t, int32_t) { ++first; }));
    ASSERT_TRUE(mqgsInstallPresentHook([&](const uint8_t*, int32_t, int32_t) { ++second; }));
    present({1, 2, 3, 4});
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    ASSERT_TRUE(mqgsInstallPresentHook(nullptr));
    present({1, 2, 3, 4});
    EXPECT_EQ(second, 1);
    EXPECT_FALSE(device->HasPresentObserver());
    mqgsRemovePresentHook();  // nothing hooked: nothing happens
}

// Rows are tightly packed, so a 4 x 2 picture has 32 bytes and the pixel at (1, 0) lies in bytes 4
// to 7. From RGBA, {10, 20, 30, 40} arrives unchanged, alpha included; from BGRA, red and blue
// change places and alpha becomes 255.
TEST_F(PresentHookTest, RgbaIsCopiedAndBgraSwizzledWithOpaqueAlpha) {
    std::vector<uint8_t> seen;
    int32_t width = 0, height = 0;
    // The pixels are copied inside the callback, as the checks look at them only after the present
    // is over.
    mqgsInstallPresentHook([&](const uint8_t* p, int32_t w, int32_t h) {
        seen.assign(p, p + size_t(w) * size_t(h) * 4);
        width = w;
        height = h;
    });
    present({10, 20, 30, 40});
    ASSERT_EQ(width, 4);
    ASSERT_EQ(height, 2);
    EXPECT_EQ(std::vector<uint8_t>(seen.begin() + 4, seen.begin() + 8), (std::vector<uint8_t>{10, 20, 30, 40}));
    device->backBufferIsBgra = true;
    present({10, 20, 30, 40});
    EXPECT_EQ(std::vector<uint8_t>(seen.begin() + 4, seen.begin() + 8), (std::vector<uint8_t>{30, 20, 10, 255}));
}

TEST_F(PresentHookTest, OtherFormatsAreNotCaptured) {
    int calls = 0;
    mqgsInstallPresentHook([&](const uint8_t*, int32_t, int32_t) { ++calls; });
    GSTexture* tenBit = device->AllocateTexture(gs_texture_usage::kRenderTarget, 4, 2, 1, gs_texture_format::kHDRColor);
    // Called directly with a texture of another format, since the presents of this fixture use the
    // device's own back buffer.
    mqgsCaptureBackBuffer(*device, *tenBit);
    delete tenBit;
    EXPECT_EQ(calls, 0);
    present({1, 2, 3, 4});  // the hook stays and presents go on
    EXPECT_EQ(calls, 1);
    device->RefuseReadbackMaps(true);  // a read-back that fails skips the capture
    present({1, 2, 3, 4});
    EXPECT_EQ(calls, 1);
}

// Relies on no device being active, so the install has nothing to attach to and reports failure.
TEST(MqgsPresentHook, NeedsADevice) {
    EXPECT_FALSE(mqgsInstallPresentHook([](const uint8_t*, int32_t, int32_t) {}));
}

// The current output of the device: 8 x 4 pixels of a pattern (GS thread). The device never owns what the
// field names, so the test keeps the textures.
std::vector<uint8_t> setPatternOutput() {
    // Static, so that each texture outlives the call and currentOutput stays valid while the GS
    // thread reads it.
    static std::vector<std::unique_ptr<GSTexture>> outputs;
    std::vector<uint8_t> pattern(8 * 4 * 4);
    // The bytes wrap at 256: byte 36 is 252 and byte 37 is 3. Neighbouring pixels differ, so a
    // shifted or mixed-up copy would not compare equal.
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7);
    GSTexture* output =
        ActiveGSDevice->AllocateTexture(gs_texture_usage::kRenderTarget, 8, 4, 1, gs_texture_format::kColor);
    output->UploadRect(GSRect{0, 0, 8, 4}, pattern.data(), 32, 0);
    outputs.emplace_back(output);
    ActiveGSDevice->currentOutput = output;
    return pattern;
}

// The two failures differ: with the layer closed the outputs keep their old values, but a
// read-back that fails while it is open empties the pixels and sets both sizes to 0. Passing 0 x 0
// asks for the output's own size.
TEST(MqgsReadback, TheCurrentOutputAtItsOwnSize) {
    std::vector<uint8_t> pixels{9};
    int32_t width = -1, height = -1;
    EXPECT_FALSE(mqgsReadback(pixels, width, height, 0, 0));
    EXPECT_EQ(pixels, std::vector<uint8_t>{9});  // closed: the outputs are untouched
    EXPECT_EQ(width, -1);

    OpenLayer layer;
    ASSERT_TRUE(layer.ok) << layer.error;
    std::vector<uint8_t> pattern;
    mqgsRunOnGsThread([&] { pattern = setPatternOutput(); });
    ASSERT_TRUE(mqgsReadback(pixels, width, height, 0, 0));
    EXPECT_EQ(width, 8);
    EXPECT_EQ(height, 4);
    EXPECT_EQ(pixels, pattern);

    mqgsRunOnGsThread([] { layer_test::headlessDevice().RefuseReadbackMaps(true); });
    EXPECT_FALSE(mqgsReadback(pixels, width, height, 0, 0));
    EXPECT_TRUE(pixels.empty());
    EXPECT_EQ(width, 0);
    EXPECT_EQ(height, 0);
}

// A take fails until as many frames have come as were armed, here two. It then replaces what the
// caller's vector held: the three entries made beforehand become two. Each frame carries the field
// given to its vsync and a number counted from 1.
TEST(MqgsBurst, ReadBackFramesAreTakenOnceAllArmedOnesCame) {
    OpenLayer layer;
    ASSERT_TRUE(layer.ok) << layer.error;
    std::vector<MqgsBurstFrame> frames(3);
    mqgsBurstArm(2, 0, 0);
    EXPECT_FALSE(mqgsBurstTake(frames));
    mqgsRunOnGsThread([] { setPatternOutput(); });
    mqgsPushVSync(1, 0, 0);
    mqgsRunOnGsThread([] {});
    EXPECT_FALSE(mqgsBurstTake(frames));
    mqgsRunOnGsThread([] { setPatternOutput(); });
    mqgsPushVSync(0, 0, 0);
    mqgsRunOnGsThread([] {});
    ASSERT_TRUE(mqgsBurstTake(frames));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].field, 1);
    EXPECT_EQ(frames[0].frameNumber, 1u);
    EXPECT_EQ(frames[1].field, 0);
    EXPECT_EQ(frames[1].frameNumber, 2u);
    EXPECT_EQ(frames[0].pixels.size(), size_t(frames[0].width) * size_t(frames[0].height) * 4);
    EXPECT_GT(frames[0].width, 0);
    EXPECT_EQ(frames[0].targets, "");  // no texture cache
    EXPECT_NE(frames[0].rendererState, -1);

    // Arming 0 drops what was captured and arms nothing.
    mqgsBurstArm(1, 0, 0);
    mqgsRunOnGsThread([] { setPatternOutput(); });
    mqgsPushVSync(0, 0, 0);
    mqgsBurstArm(0, 0, 0);
    // With nothing armed the take succeeds at once and returns an empty list, not the frame pushed
    // before.
    ASSERT_TRUE(mqgsBurstTake(frames));
    EXPECT_TRUE(frames.empty());
}

// A frame whose read-back fails still counts towards the armed number. Otherwise a caller polling
// for the burst would never see it complete; here the take succeeds with no frames.
TEST(MqgsBurst, AFailedReadBackUsesUpItsFrame) {
    OpenLayer layer;
    ASSERT_TRUE(layer.ok) << layer.error;
    mqgsRunOnGsThread([] { layer_test::headlessDevice().RefuseReadbackMaps(true); });
    std::vector<MqgsBurstFrame> frames;
    mqgsBurstArm(1, 0, 0);
    mqgsPushVSync(0, 0, 0);
    mqgsRunOnGsThread([] {});
    ASSERT_TRUE(mqgsBurstTake(frames));
    EXPECT_TRUE(frames.empty());
}

TEST(MqgsBurst, PresentedFramesAtTheirOwnSize) {
    const MqgsNativeWindow window = layer_test::fakeWindow(64, 48);
    OpenLayer layer(&window);
    ASSERT_TRUE(layer.ok) << layer.error;
    std::vector<MqgsBurstFrame> frames;
    mqgsBurstArm(2, -1, 0);
    // Three vsyncs for two armed frames: the list keeps numbers 1 and 2, and the third is not
    // recorded.
    for (uint32_t field : {0u, 1u, 0u}) mqgsPushVSync(field, 0, 0);
    mqgsRunOnGsThread([] {});
    ASSERT_TRUE(mqgsBurstTake(frames));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].width, 64);
    EXPECT_EQ(frames[0].height, 48);
    EXPECT_EQ(frames[0].pixels.size(), 64u * 48 * 4);
    EXPECT_EQ(frames[0].frameNumber, 1u);
    EXPECT_EQ(frames[1].frameNumber, 2u);
    EXPECT_EQ(frames[1].field, 1);
    // Starts as true, so the check passes only if the job really ran and found no observer.
    bool hooked = true;
    mqgsRunOnGsThread([&] { hooked = ActiveGSDevice->HasPresentObserver(); });
    EXPECT_FALSE(hooked) << "taking the frames removes the hook";
}

// The mailbox holds one frame, not a queue: after two presents a single take succeeds and the next
// one fails until something new is presented.
TEST(MqgsFrameMailbox, TheNewestPresentedFrameIsTakenOnce) {
    const MqgsNativeWindow window = layer_test::fakeWindow(32, 16);
    OpenLayer layer(&window);
    ASSERT_TRUE(layer.ok) << layer.error;
    MqgsPresentedFrame frame;
    EXPECT_FALSE(mqgsTakePresentedFrame(frame));
    mqgsPushVSync(0, 0, 0);
    mqgsPushVSync(1, 0, 0);
    mqgsRunOnGsThread([] {});
    ASSERT_TRUE(mqgsTakePresentedFrame(frame));
    EXPECT_EQ(frame.width, 32);
    EXPECT_EQ(frame.height, 16);
    EXPECT_EQ(frame.pixels.size(), 32u * 16 * 4);
    const uint64_t sequence = frame.sequence;
    EXPECT_GE(sequence, 2u);
    EXPECT_FALSE(mqgsTakePresentedFrame(frame)) << "unchanged: nothing to take";
    mqgsPushVSync(0, 0, 0);
    mqgsRunOnGsThread([] {});
    ASSERT_TRUE(mqgsTakePresentedFrame(frame));
    // One more present raises the sequence by exactly one, so neither the successful take nor the
    // failed one advances it.
    EXPECT_EQ(frame.sequence, sequence + 1);
}

}  // namespace
