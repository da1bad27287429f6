// The Direct3D 12 present cycle seen on the screen (ScreenshotProgram.h).
//     d3d12_screenshot.exe --fixtures=<tests/fixtures> --done=<file>

#include "moltra/GS/Renderers/DX12/GSDevice12.h"
#include "tests/windows/ScreenshotProgram.h"

int main(int argc, char** argv) {
    return windows_test::RunScreenshotProgram<GSDevice12>(
        argc, argv, [](GSDevice12& device) { return device.HasSwapChain(); },
        [](GSDevice12& device) {
            // BeginPresent leaves the back buffer bound as the render target.
            GSTexture12* const buffer = device.CurrentRenderTarget();
            if (!buffer) return false;
            device.MainCommandList().ClearRenderTargetView(
                buffer->WriteDescriptor().Cpu(), windows_test::kScreenshotColor, 0, nullptr, buffer->Resource());
            return true;
        });
}
