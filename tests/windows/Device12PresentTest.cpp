// The Direct3D 12 device's swap chain on a Win32 window of 320 x 240 under Wine: buffer counts and rebuilds by
// vsync mode, the present parameters recorded, resizes, skipped frames, and the device lost by a failed execution
// or a removed device at present.

#include "moltra/GS/GSGlobals.h"
#include "tests/moltra/GS/Renderers/DX12/D3D12TestSupport.h"
#include "tests/windows/WindowsTestSupport.h"

namespace {

using d3d12_test::D3D12Test;

// Drives the swap chain through presents, vsync changes, resizes and injected failures. SetUp
// creates the window before the device, since the swap chain is built on it, and TearDown releases
// the window only after the base fixture's teardown. The tests read the device's TestControls both
// to see which presents were made and to plant a failing result for the next frame. Comparing the
// pointer of buffer 0 before and after a call tells whether the buffers were kept.
class Device12Present : public D3D12Test {
protected:
    void SetUp() override {
        D3D12Test::SetUp();
        window = std::make_unique<windows_test::TestWindow>(320, 240);
        ASSERT_TRUE(CreateDevice()) << testing::PrintToString(Lines());
        ASSERT_TRUE(device->HasSwapChain()) << testing::PrintToString(Lines());
    }
    void TearDown() override {
        D3D12Test::TearDown();
        window.reset();
    }

    // One presented frame; the present asked for.
    std::pair<UINT, UINT> presentOnce() {
        EXPECT_EQ(device->BeginPresent(false), GSDevice::PresentResult::Ok);
        device->FinishPresent();
        const auto& presents = device->TestControls().presents;
        // No expected pair equals 99, 99, so a present that was not recorded fails the comparison
        // instead of reading an empty list.
        return presents.empty() ? std::pair<UINT, UINT>{99, 99} : presents.back();
    }

    std::unique_ptr<windows_test::TestWindow> window;
};

TEST_F(Device12Present, TheVsyncModeSetsTheBuffersAndOnlyMailboxRebuilds) {
    EXPECT_TRUE(HasLine("D3D12: Creating a 320x240 windowed swap chain"));
    EXPECT_EQ(device->SwapChainBufferCount(), 2u);
    // The pair is sync interval and flags. 0x200 is DXGI_PRESENT_ALLOW_TEARING, which DXGI accepts
    // only with interval 0, so the FIFO present below has to be 1 with no flags.
    EXPECT_EQ(presentOnce(), (std::pair<UINT, UINT>{0, device->UsingTearing() ? 0x200u : 0u}));

    GSTexture12* const first = device->SwapChainBuffer(0);
    device->SetVSyncMode(gs_vsync_mode::kFifo, false);
    EXPECT_EQ(device->SwapChainBuffer(0), first) << "off to FIFO keeps the swap chain";
    EXPECT_EQ(device->SwapChainBufferCount(), 2u);
    EXPECT_EQ(presentOnce(), (std::pair<UINT, UINT>{1, 0}));

    device->SetVSyncMode(gs_vsync_mode::kMailbox, false);
    EXPECT_EQ(device->SwapChainBufferCount(), 3u);
    EXPECT_EQ(device->TestControls().swapChainBufferCount, 3u);
    // Mailbox also presents with interval 0 but without the tearing flag, and uses a third buffer.
    EXPECT_EQ(presentOnce(), (std::pair<UINT, UINT>{0, 0}));
}

TEST_F(Device12Present, ASameSizeResizeStoresTheScaleAndANewSizeRebuildsTheBuffers) {
    // Counted beforehand, as creating the device may already have logged such a line.
    const size_t sizeLines = CountLines("D3D12: Swap chain buffer size:");
    GSTexture12* const first = device->SwapChainBuffer(0);
    device->ResizeWindow(320, 240, 1.5f);
    EXPECT_EQ(device->window.surfaceScale, 1.5f);
    EXPECT_EQ(device->SwapChainBuffer(0), first);
    EXPECT_EQ(CountLines("D3D12: Swap chain buffer size:"), sizeLines);

    // The Win32 window itself is resized before the device is told its new size.
    window->resize(400, 300);
    device->ResizeWindow(400, 300, 1.0f);
    EXPECT_TRUE(HasLine("D3D12: Swap chain buffer size: 400x300"));
    EXPECT_EQ(device->window.surfaceWidth, 400u);
    // Presents once more to show that the rebuilt buffers can be drawn to and shown.
    presentOnce();
}

TEST_F(Device12Present, BeginPresentBindsTheBackBufferAndAFrameSkipRecordsNothing) {
    EXPECT_EQ(device->BeginPresent(false), GSDevice::PresentResult::Ok);
    // The set-up's black frame took buffer 0: the first frame draws into buffer 1.
    EXPECT_EQ(device->CurrentRenderTarget(), device->SwapChainBuffer(1));
    device->FinishPresent();

    // Started after the first frame is finished, so that only commands of the skipped frame could
    // appear.
    StartCommandLog();
    EXPECT_EQ(device->BeginPresent(true), GSDevice::PresentResult::FrameSkipped);
    EXPECT_TRUE(Commands().empty());
}

TEST_F(Device12Present, AFailedExecutionOrARemovedDeviceAtPresentIsALostDevice) {
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "removed at present" : "failed execution");
        // The first pass uses the device from SetUp. Each pass ends by shutting its device down,
        // so a later one needs a new window and device.
        if (!device) {
            window.reset();  // the host forgets a window when it goes
            window = std::make_unique<windows_test::TestWindow>(320, 240);
            ASSERT_TRUE(CreateDevice());
            ASSERT_TRUE(device->HasSwapChain());
        }
        EXPECT_EQ(device->BeginPresent(false), GSDevice::PresentResult::Ok);
        if (removed)
            device->TestControls().nextPresentResult = static_cast<HRESULT>(0x887A0005);  // DXGI_ERROR_DEVICE_REMOVED
        else
            device->TestControls().nextMainListCloseResult = E_FAIL;
        const size_t presents = device->TestControls().presents.size();
        device->FinishPresent();
        // A failed close of the command list ends the frame before the present, so the count stays
        // the same. A removed device is reported by the present itself, which is therefore
        // recorded.
        EXPECT_EQ(device->TestControls().presents.size(), presents + (removed ? 1 : 0));
        EXPECT_TRUE(device->DeviceLost());
        // The loss takes precedence over a skip: both calls report DeviceLost, not FrameSkipped.
        for (const bool skip : {false, true}) EXPECT_EQ(device->BeginPresent(skip), GSDevice::PresentResult::DeviceLost);
        ShutdownDevice();
    }
}

}  // namespace
