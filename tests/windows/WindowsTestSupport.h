#pragma once

// What the Windows test programs share: the fixture folder the Linux side passes, a Win32 window for swap
// chains, and the renderer folders and options a device test runs with.

#include <windows.h>

#include <string>

#include "moltra/GS/GSRenderOptions.h"
#include "tests/support/TempDir.h"

namespace windows_test {

// The tests/fixtures folder as the program sees it (a Z: path), from --fixtures=.
const std::string& FixtureRoot();
void SetFixtureRoot(std::string root);
// tests/fixtures/d3d11/resources: the shader sources of the device tests.
std::string DeviceResources();

// A visible borderless window of that client size at a place on the screen; the host is told of it for the
// window's life.
class TestWindow {
public:
    TestWindow(int32_t width, int32_t height, int32_t x = 100, int32_t y = 100);
    ~TestWindow();
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    HWND handle() const { return m_window; }
    // New client size (the host is told too); pending window messages are handled.
    void resize(int32_t width, int32_t height);
    static void pumpMessages();

private:
    HWND m_window = nullptr;
};

// The renderer folders of one device test: resources from the given folder, cache and data in a folder of the
// test's own. They and the renderer options (ActiveGSOptions) are restored on destruction.
class RendererEnvironment {
public:
    explicit RendererEnvironment(const std::string& resources = DeviceResources());
    ~RendererEnvironment();
    RendererEnvironment(const RendererEnvironment&) = delete;
    RendererEnvironment& operator=(const RendererEnvironment&) = delete;

    const testing_support::TempDir& folder() const { return m_folder; }

private:
    testing_support::TempDir m_folder;
    std::string m_resources, m_cache, m_data;
    GSRenderOptions m_options;
};

}  // namespace windows_test
