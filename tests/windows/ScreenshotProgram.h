#pragma once
// The present cycle seen on the screen, for one device: clears the bound back buffer of a 320 x 240 window to one
// colour and presents it until the Linux side has read the screen.
//     <program>.exe --fixtures=<tests/fixtures> --done=<file>
// Prints "READY <x> <y>" (the client area's top left on the screen) once the colour is shown, then presents
// until the file exists (a minute at most). Exit code 0 when every frame was presented, 2 when the device did not
// start with a swap chain.

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Common/GSDevice.h"
#include "tests/windows/WindowsTestSupport.h"

namespace windows_test {

constexpr float kScreenshotColor[4] = {1.0f, 0.5f, 0.0f, 1.0f};  // 255, 128, 0 on the screen

// `started(device)` says whether the device came up with a swap chain; `clear(device)` clears the back buffer
// BeginPresent left bound to kScreenshotColor and answers false when there is none.
template <class Device, class Started, class Clear>
int RunScreenshotProgram(int argc, char** argv, Started started, Clear clear) {
    constexpr int kFramesBeforeReady = 10;
    constexpr DWORD kLongestWaitMilliseconds = 60'000;
    std::string done;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--fixtures=")) SetFixtureRoot(std::string(arg.substr(11)));
        if (arg.starts_with("--done=")) done = arg.substr(7);
    }
    const RendererEnvironment environment;
    const TestWindow window(320, 240, 200, 150);
    Device device;
    if (!device.InitializeDevice(gs_vsync_mode::kFifo, false) || !started(device)) return 2;
    const auto presentFrame = [&] {
        if (device.BeginPresent(false) != GSDevice::PresentResult::Ok) return false;
        const bool cleared = clear(device);
        device.FinishPresent();
        TestWindow::pumpMessages();
        return cleared;
    };
    int status = 0;
    for (int i = 0; i < kFramesBeforeReady; ++i)
        if (!presentFrame()) status = 1;
    POINT origin{0, 0};
    ClientToScreen(window.handle(), &origin);
    std::printf("READY %ld %ld\n", origin.x, origin.y);
    std::fflush(stdout);
    const DWORD start = GetTickCount();
    while (!std::filesystem::exists(done) && GetTickCount() - start < kLongestWaitMilliseconds)
        if (!presentFrame()) status = 1;
    device.ShutdownDevice();
    return status;
}

}  // namespace windows_test
