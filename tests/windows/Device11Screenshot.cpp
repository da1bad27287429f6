// The Direct3D 11 present cycle seen on the screen (ScreenshotProgram.h).
//     d3d11_screenshot.exe --fixtures=<tests/fixtures> --done=<file>

#include "moltra/GS/Renderers/DX11/GSDevice11.h"
#include "tests/windows/ScreenshotProgram.h"

int main(int argc, char** argv) {
    return windows_test::RunScreenshotProgram<GSDevice11>(
        argc, argv, [](GSDevice11&) { return true; },
        [](GSDevice11& device) {
            device.Context()->ClearRenderTargetView(device.SwapChainView(), windows_test::kScreenshotColor);
            return true;
        });
}
