// GSDevice11's swap chain and present cycle on a 320 x 240 Win32 window under Xvfb, with Wine's DXGI (which
// allows tearing, measured), and the GPU-timing and pipeline-statistics rings on Wine's queries.

#include <gtest/gtest.h>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/DX11/GSDevice11.h"
#include "tests/moltra/GS/GSLogCapture.h"
#include "tests/windows/WindowsTestSupport.h"

namespace {

using PresentResult = GSDevice::PresentResult;
using QueryReads = GSDevice11TestControls::QueryReads;

// Reads the count back from DXGI rather than from the device's own fields, so the tests see the
// swap chain that was really made.
UINT bufferCount(IDXGISwapChain1* swapChain) {
    DXGI_SWAP_CHAIN_DESC1 desc{};
    swapChain->GetDesc1(&desc);
    return desc.BufferCount;
}

DXGI_SWAP_EFFECT swapEffect(IDXGISwapChain1* swapChain) {
    DXGI_SWAP_CHAIN_DESC1 desc{};
    swapChain->GetDesc1(&desc);
    return desc.SwapEffect;
}

// Runs whole BeginPresent and FinishPresent pairs. A BeginPresent that is not Ok ends the helper
// before its FinishPresent, but ASSERT_EQ returns from this function only, so the calling test
// carries on with its own checks.
void presentFrames(GSDevice11& device, int frames) {
    for (int i = 0; i < frames; ++i) {
        ASSERT_EQ(device.BeginPresent(false), PresentResult::Ok);
        device.FinishPresent();
    }
}

// One device with its swap chain on one window for the whole suite; each test leaves it in FIFO, flip-discard.
class Device11Present : public testing::Test {
protected:
    // The environment and the window exist before the device, because InitializeDevice builds the
    // swap chain on that window. The log capture spans the initialisation alone: its lines are
    // copied to s_lines before it is deleted, so each test can open a capture of its own. The
    // result is stored rather than asserted here, and SetUp checks it.
    static void SetUpTestSuite() {
        s_environment = new windows_test::RendererEnvironment;
        s_window = new windows_test::TestWindow(320, 240);
        s_log = new gs_test::LogCapture;
        s_device = new GSDevice11;
        s_initialized = s_device->InitializeDevice(gs_vsync_mode::kFifo, false);
        s_lines = gs_test::LogCapture::lines();
        delete s_log;
    }
    // Takes things down in the reverse order of their making: the device lets go of its swap chain
    // while the window it presents to still exists.
    static void TearDownTestSuite() {
        s_device->ShutdownDevice();
        delete s_device;
        delete s_window;
        delete s_environment;
    }
    void SetUp() override { ASSERT_TRUE(s_initialized); }
    // Puts back what a test may have changed. SwapChainOption goes back to 0 before a rebuild,
    // since the rebuild reads it. SetVSyncMode alone is not enough: after a discard chain with 2
    // buffers, FIFO also wants 2, so the chain is kept and its swap effect has to be compared here
    // and the chain rebuilt. The window size is not restored, so a test that resizes must undo
    // that itself.
    void TearDown() override {
        s_device->EnableGpuTiming(false);
        s_device->EnablePipelineStatistics(false);
        s_device->TestControls().queryReads = QueryReads::Real;
        ActiveGSOptions.SwapChainOption = 0;
        s_device->SetVSyncMode(gs_vsync_mode::kFifo, false);
        if (swapEffect(s_device->SwapChain()) != DXGI_SWAP_EFFECT_FLIP_DISCARD) s_device->RecreateSwapChainForWindow();
    }

    static windows_test::RendererEnvironment* s_environment;
    static windows_test::TestWindow* s_window;
    static gs_test::LogCapture* s_log;
    static GSDevice11* s_device;
    static bool s_initialized;
    static std::vector<std::string> s_lines;
};

windows_test::RendererEnvironment* Device11Present::s_environment;
windows_test::TestWindow* Device11Present::s_window;
gs_test::LogCapture* Device11Present::s_log;
GSDevice11* Device11Present::s_device;
bool Device11Present::s_initialized;
std::vector<std::string> Device11Present::s_lines;

}  // namespace

TEST_F(Device11Present, SetUpBuildsAFlipDiscardSwapChainOnTheWindow) {
    ASSERT_TRUE(s_device->HasSwapChain());
    // The whole line has to match, so this also checks the size and that the first Present, made
    // during initialisation, returned S_OK (0x00000000).
    EXPECT_NE(std::find(s_lines.begin(), s_lines.end(),
                        "D3D11: Using flip-discard swap chain (320x240). Initial Present=0x00000000"),
              s_lines.end());
    EXPECT_EQ(swapEffect(s_device->SwapChain()), DXGI_SWAP_EFFECT_FLIP_DISCARD);
    EXPECT_EQ(bufferCount(s_device->SwapChain()), 2u);
    EXPECT_TRUE(s_device->AllowTearingSupported());
    EXPECT_TRUE(s_device->UsingAllowTearing());
    EXPECT_EQ(s_device->window.surfaceWidth, 320u);
    EXPECT_EQ(s_device->window.surfaceHeight, 240u);
}

TEST_F(Device11Present, EachVsyncModePresentsWithItsIntervalFlagsAndBuffers) {
    struct Case {
        const char* why;
        uint8_t mode;
        UINT buffers, interval, flags;
    };
    // The order takes the buffer count from 2 to 3 and back to 2, so the chain is rebuilt in both
    // directions. Mailbox and Disabled share interval 0 and differ in the tearing flag, which DXGI
    // accepts only with interval 0.
    const Case cases[] = {
        {"FIFO", gs_vsync_mode::kFifo, 2, 1, 0},
        {"Mailbox", gs_vsync_mode::kMailbox, 3, 0, 0},
        {"Disabled", gs_vsync_mode::kDisabled, 2, 0, DXGI_PRESENT_ALLOW_TEARING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        s_device->SetVSyncMode(c.mode, false);
        ASSERT_TRUE(s_device->HasSwapChain());
        EXPECT_EQ(bufferCount(s_device->SwapChain()), c.buffers);
        // Interval and flags are arguments of a Present call, so one frame has to go out before
        // they can be read.
        presentFrames(*s_device, 1);
        EXPECT_EQ(s_device->TestControls().lastPresentInterval, c.interval);
        EXPECT_EQ(s_device->TestControls().lastPresentFlags, c.flags);
    }
}

TEST_F(Device11Present, OnlyABufferCountChangeRebuildsTheSwapChain) {
    IDXGISwapChain1* fifo = s_device->SwapChain();
    // FIFO and Disabled both use 2 buffers; only the interval and flags of later Presents differ,
    // so the same swap chain object must remain.
    s_device->SetVSyncMode(gs_vsync_mode::kDisabled, false);
    EXPECT_EQ(s_device->SwapChain(), fifo);
    // Switching the throttle on is stored in the device and needs no new swap chain either.
    s_device->SetVSyncMode(gs_vsync_mode::kFifo, true);
    EXPECT_EQ(s_device->SwapChain(), fifo);
    EXPECT_TRUE(s_device->allowThrottle);
    D3DRef<IDXGISwapChain1> held = s_device->SwapChain();  // so that a new one cannot take its address
    // Mailbox wants 3 buffers where FIFO has 2, which forces a new swap chain.
    s_device->SetVSyncMode(gs_vsync_mode::kMailbox, false);
    EXPECT_NE(s_device->SwapChain(), held.Get());
}

TEST_F(Device11Present, WithoutTheFlipModelTheSwapChainDiscardsAndNeverTears) {
    const gs_test::LogCapture log;
    ActiveGSOptions.SwapChainOption = 1;  // no flip model
    // The option takes effect when a swap chain is created, so the existing flip-discard one has
    // to be replaced explicitly.
    ASSERT_TRUE(s_device->RecreateSwapChainForWindow());
    EXPECT_TRUE(gs_test::LogCapture::has("D3D11: Creating a 320x240 discard windowed swap chain"));
    EXPECT_EQ(swapEffect(s_device->SwapChain()), DXGI_SWAP_EFFECT_DISCARD);
    // On a flip-discard chain this mode presents with DXGI_PRESENT_ALLOW_TEARING. DXGI allows that
    // flag only on flip-model chains, so here it must be held back and the flags stay 0.
    s_device->SetVSyncMode(gs_vsync_mode::kDisabled, false);
    presentFrames(*s_device, 1);
    EXPECT_EQ(s_device->TestControls().lastPresentFlags, 0u);
}

TEST_F(Device11Present, AFailedFlipDiscardCreationFallsBackToDiscard) {
    const gs_test::LogCapture log;
    // One forced failure uses up the flip-discard attempt; the discard attempt that follows within
    // the same call is real and succeeds.
    s_device->TestControls().failSwapChainCreations = 1;
    ASSERT_TRUE(s_device->RecreateSwapChainForWindow());
    EXPECT_TRUE(
        gs_test::LogCapture::has("D3D11: Flip-discard CreateSwapChainForHwnd failed (0x80004005), trying discard."));
    EXPECT_TRUE(gs_test::LogCapture::has("D3D11: Using discard swap chain (320x240)"));
    EXPECT_FALSE(s_device->UsingFlipModel());
    // The flags follow the swap chain made: no tearing on a discard one.
    s_device->SetVSyncMode(gs_vsync_mode::kDisabled, false);
    presentFrames(*s_device, 1);
    EXPECT_EQ(s_device->TestControls().lastPresentFlags, 0u);

    // Two failures use up both attempts of a single call, flip-discard and then discard, so
    // nothing is left to present with.
    s_device->TestControls().failSwapChainCreations = 2;
    EXPECT_FALSE(s_device->RecreateSwapChainForWindow());
    EXPECT_TRUE(gs_test::LogCapture::has("D3D11: CreateSwapChainForHwnd failed: 0x80004005"));
    EXPECT_FALSE(s_device->HasSwapChain());
    // Both forced failures are spent by now, so a creation tried here would work. FrameSkipped
    // therefore shows that BeginPresent does not rebuild after an explicit recreate has failed,
    // unlike after a failed vsync change.
    EXPECT_EQ(s_device->BeginPresent(false), PresentResult::FrameSkipped);
    // TearDown asks the swap chain for its swap effect, so the test has to leave one behind.
    ASSERT_TRUE(s_device->RecreateSwapChainForWindow());
}

TEST_F(Device11Present, AFailedRebuildAfterAVsyncChangeIsTriedAgainAtTheNextFrame) {
    const gs_test::LogCapture log;
    s_device->TestControls().failSwapChainCreations = 2;  // flip-discard, then discard
    // Mailbox is chosen because its third buffer forces a rebuild; Disabled would keep the chain
    // and never reach the forced failures.
    s_device->SetVSyncMode(gs_vsync_mode::kMailbox, false);
    EXPECT_TRUE(gs_test::LogCapture::has("D3D11: Failed to recreate swap chain after vsync change."));
    EXPECT_FALSE(s_device->HasSwapChain());
    // The failures are used up, so the retry inside BeginPresent succeeds and this very frame is
    // presented rather than skipped.
    ASSERT_EQ(s_device->BeginPresent(false), PresentResult::Ok);
    s_device->FinishPresent();
    ASSERT_TRUE(s_device->HasSwapChain());
    // Three buffers show that the retry used the mode asked for, not the FIFO mode in force before
    // it.
    EXPECT_EQ(bufferCount(s_device->SwapChain()), 3u);
}

TEST_F(Device11Present, ResizesFollowTheWindow) {
    const gs_test::LogCapture log(kLevelDev);
    s_device->ResizeWindow(320, 240, 1.5f);
    EXPECT_EQ(s_device->window.surfaceScale, 1.5f);
    EXPECT_FALSE(gs_test::LogCapture::has("Swap chain buffer size"));  // the same size only stores the scale

    // The window changes first and the device is told afterwards, as ResizeWindow is handed the
    // new size and does not resize the window itself.
    s_window->resize(400, 300);
    s_device->ResizeWindow(400, 300, 1.0f);
    EXPECT_TRUE(gs_test::LogCapture::has("D3D11: Swap chain buffer size: 400x300"));
    EXPECT_EQ(s_device->window.surfaceWidth, 400u);
    // The viewport is set when a frame begins, so the new width shows only after a present.
    // FinishPresent unbinds the colour view but leaves the viewport readable.
    presentFrames(*s_device, 1);
    EXPECT_EQ(s_device->BoundState().viewportWidth, 400);

    // The window is shared by the suite and other tests count on 320 x 240, so the size is put
    // back here.
    s_window->resize(320, 240);
    s_device->ResizeWindow(320, 240, 1.0f);
    EXPECT_EQ(s_device->window.surfaceHeight, 240u);
}

TEST_F(Device11Present, BeginPresentBindsTheClearedBackBuffer) {
    EXPECT_EQ(s_device->BeginPresent(true), PresentResult::FrameSkipped);  // a skipped frame touches nothing
    EXPECT_FALSE(s_device->BoundState().colorViews[0]);
    ASSERT_EQ(s_device->BeginPresent(false), PresentResult::Ok);
    EXPECT_EQ(s_device->BoundState().colorViews[0].Get(), s_device->SwapChainView());
    EXPECT_EQ(s_device->BoundState().viewportWidth, 320);
    EXPECT_EQ(s_device->BoundState().scissor, (GSRect{0, 0, 320, 240}));
    s_device->FinishPresent();
    // The back buffer is unbound again after the present, so each frame has to bind it anew in
    // BeginPresent.
    EXPECT_FALSE(s_device->BoundState().colorViews[0]);
}

TEST_F(Device11Present, GpuTimingAccumulatesWhatWinesQueriesMeasure) {
    ASSERT_TRUE(s_device->EnableGpuTiming(true));
    // Drops any time gathered so far, so that the next reading comes from the eight frames below.
    s_device->TakeGpuTime();
    presentFrames(*s_device, 8);
    EXPECT_GT(s_device->TakeGpuTime(), 0.0f);
    EXPECT_EQ(s_device->TakeGpuTime(), 0.0f);  // taken
}

TEST_F(Device11Present, UnansweredTimingQueriesFillTheRing) {
    ASSERT_TRUE(s_device->EnableGpuTiming(true));
    // With no answer ever ready, no entry is drained: five frames leave five in flight, and two
    // more add none. An entry started now would overwrite a query that has not been read.
    s_device->TestControls().queryReads = QueryReads::NotReady;
    presentFrames(*s_device, 5);
    EXPECT_EQ(s_device->GpuTimingRing().inFlight, 5);
    EXPECT_FALSE(s_device->GpuTimingRing().active);  // no entry starts while the ring is full
    presentFrames(*s_device, 2);
    EXPECT_EQ(s_device->GpuTimingRing().inFlight, 5);
    EXPECT_FALSE(s_device->GpuTimingRing().active);
}

TEST_F(Device11Present, ADisjointResultResetsTheRingAndKeepsTheTime) {
    ASSERT_TRUE(s_device->EnableGpuTiming(true));
    s_device->TakeGpuTime();
    // The number of frames until Wine answers varies, so this presents until a time arrives, 50
    // frames at most. It looks at the ring's milliseconds because TakeGpuTime would reset them.
    for (int i = 0; i < 50 && s_device->GpuTimingRing().milliseconds == 0.0f; ++i) presentFrames(*s_device, 1);
    const float measured = s_device->GpuTimingRing().milliseconds;
    ASSERT_GT(measured, 0.0f);
    const gs_test::LogCapture log(kLevelDev);
    s_device->TestControls().queryReads = QueryReads::NotReady;
    // Leaves unread entries in the ring, so that the next read has something to find disjoint.
    presentFrames(*s_device, 3);
    ASSERT_GT(s_device->GpuTimingRing().inFlight, 0);
    s_device->TestControls().queryReads = QueryReads::Disjoint;
    // The ring is read in BeginPresent, so the reset can be checked before FinishPresent moves the
    // ring on.
    ASSERT_EQ(s_device->BeginPresent(false), PresentResult::Ok);
    EXPECT_TRUE(gs_test::LogCapture::has("D3D11: GPU timing disjoint, resetting."));
    EXPECT_EQ(s_device->GpuTimingRing().inFlight, 0);
    EXPECT_EQ(s_device->GpuTimingRing().readIndex, 0);
    EXPECT_EQ(s_device->GpuTimingRing().writeIndex, 0);
    s_device->FinishPresent();
    // Equality is exact: the unanswered frames added nothing, and a disjoint interval is thrown
    // away because its timestamps cannot be compared.
    EXPECT_EQ(s_device->TakeGpuTime(), measured);  // until taken
}

TEST_F(Device11Present, PipelineStatisticsFillAndDrainTheirRing) {
    ASSERT_TRUE(s_device->EnablePipelineStatistics(true));
    EXPECT_TRUE(s_device->PipelineStatisticsRing().active);
    s_device->TestControls().queryReads = QueryReads::NotReady;
    // One frame more than the ring's five entries: the sixth finds it full, so the count stays at
    // 5 and no entry is active.
    presentFrames(*s_device, 6);
    EXPECT_EQ(s_device->PipelineStatisticsRing().inFlight, 5);
    EXPECT_FALSE(s_device->PipelineStatisticsRing().active);
    s_device->TestControls().queryReads = QueryReads::Real;
    // Sends the queued commands to the GPU, so that the waiting queries can finish before they are
    // read for real.
    s_device->Context()->Flush();
    presentFrames(*s_device, 2);
    // A bound rather than a number, since the two newest frames may or may not have been answered
    // yet.
    EXPECT_LE(s_device->PipelineStatisticsRing().inFlight, 2);
    const GSPipelineStatistics counts = s_device->TakePipelineStatistics();
    EXPECT_EQ(counts.vertexInvocations, 0u);  // nothing is drawn here
}

// Uses a device of its own, because a lost device stays lost and would fail the tests that share
// the suite's device.
TEST(Device11PresentMends, ALostDeviceStopsEveryLaterPresent) {
    const windows_test::RendererEnvironment environment;
    const windows_test::TestWindow window(320, 240);
    GSDevice11 device;
    ASSERT_TRUE(device.InitializeDevice(gs_vsync_mode::kFifo, false));
    const gs_test::LogCapture log;
    ASSERT_EQ(device.BeginPresent(false), PresentResult::Ok);
    // Only the result of the next Present is replaced; the real device is still healthy, which is
    // why the expected message gives its status as 0x00000000.
    device.TestControls().nextPresentResult = DXGI_ERROR_DEVICE_REMOVED;
    device.FinishPresent();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(device.BeginPresent(false), PresentResult::DeviceLost);
        device.FinishPresent();
    }
    // The whole log is compared, so the loss is reported once and the three later rounds,
    // FinishPresent included, add no line.
    EXPECT_EQ(
        gs_test::LogCapture::lines(),
        (std::vector<std::string>{"D3D11: Present failed (0x887A0005), device status=0x00000000: the device is lost"}));
    device.ShutdownDevice();
}

TEST(Device11PresentMends, ABackBufferViewThatCannotBeMadeSkipsFramesUntilItCan) {
    const windows_test::RendererEnvironment environment;
    windows_test::TestWindow window(320, 240);
    GSDevice11 device;
    ASSERT_TRUE(device.InitializeDevice(gs_vsync_mode::kFifo, false));
    const gs_test::LogCapture log;
    // The first failure hits the view made in ResizeWindow, the second the retry in the first
    // BeginPresent. The second BeginPresent then makes the view and presents at the new width of
    // 400.
    device.TestControls().failViewCreations = 2;
    window.resize(400, 300);
    device.ResizeWindow(400, 300, 1.0f);
    EXPECT_TRUE(gs_test::LogCapture::has("Failed to recreate swap chain RTV after resize"));
    EXPECT_EQ(device.BeginPresent(false), PresentResult::FrameSkipped);  // the retry fails once more
    EXPECT_EQ(device.BeginPresent(false), PresentResult::Ok);
    EXPECT_EQ(device.BoundState().viewportWidth, 400);
    device.FinishPresent();
    device.ShutdownDevice();
}
