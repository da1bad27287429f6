// The Direct3D 12 present cycle seen on the screen: clears the bound back buffer of a 320 x 240 window to one
// colour and presents it until the Linux side has read the screen.
//     d3d12_screenshot.exe --fixtures=<tests/fixtures> --done=<file>
// Prints "READY <x> <y>" (the client area's top left on the screen) once the colour is shown, then presents
// until the file exists (a minute at most). Exit code 0 when every frame was presented.

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/DX12/GSDevice12.h"
#include "tests/windows/WindowsTestSupport.h"

namespace {

constexpr float kColor[4] = {1.0f, 0.5f, 0.0f, 1.0f};  // 255, 128, 0 on the screen
constexpr int kFramesBeforeReady = 10;
constexpr DWORD kLongestWaitMilliseconds = 60'000;

bool presentFrame(GSDevice12& device) {
    if (device.BeginPresent(false) != GSDevice::PresentResult::Ok) return false;
    // BeginPresent leaves the back buffer bound as the render target.
    GSTexture12* const buffer = device.CurrentRenderTarget();
    if (!buffer) return false;
    device.MainCommandList().ClearRenderTargetView(buffer->WriteDescriptor().Cpu(), kColor, 0, nullptr,
                                                   buffer->Resource());
    device.FinishPresent();
    windows_test::TestWindow::pumpMessages();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string done;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--fixtures=")) windows_test::SetFixtureRoot(std::string(arg.substr(11)));
        if (arg.starts_with("--done=")) done = arg.substr(7);
    }
    const windows_test::RendererEnvironment environment;
    const windows_test::TestWindow window(320, 240, 200, 150);
    GSDevice12 device;
    if (!device.InitializeDevice(gs_vsync_mode::kFifo, false) || !device.HasSwapChain()) return 2;
    int status = 0;
    for (int i = 0; i < kFramesBeforeReady; ++i)
        if (!presentFrame(device)) status = 1;
    POINT origin{0, 0};
    ClientToScreen(window.handle(), &origin);
    std::printf("READY %ld %ld\n", origin.x, origin.y);
    std::fflush(stdout);
    const DWORD start = GetTickCount();
    while (!std::filesystem::exists(done) && GetTickCount() - start < kLongestWaitMilliseconds)
        if (!presentFrame(device)) status = 1;
    device.ShutdownDevice();
    return status;
}
