/*
 * Sets up the process-wide state a renderer test depends on and puts it back afterwards. The
 * fixture root is set from the command line first, since the default resource folder is derived
 * from it. A test window then registers itself with the host, and a renderer environment redirects
 * the global folders to a temporary one; both undo this in their destructors, so they should be
 * scoped objects.
 */
#include "tests/windows/WindowsTestSupport.h"

#include "common/PathUtil.h"
#include "ext/mqgs/GsHost.h"
#include "ext/mqgs/RendererFolders.h"
#include "moltra/GS/GSGlobals.h"

namespace windows_test {

namespace {

constexpr const wchar_t* kWindowClass = L"CorvaneTestWindow";

std::string& fixtureRoot() {
    static std::string root;
    return root;
}

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    return DefWindowProcW(window, message, w, l);
}

}  // namespace

const std::string& FixtureRoot() {
    return fixtureRoot();
}

void SetFixtureRoot(std::string root) {
    fixtureRoot() = std::move(root);
}

std::string DeviceResources() {
    return PathUtil::Join(FixtureRoot(), "d3d11/resources");
}

TestWindow::TestWindow(int32_t width, int32_t height, int32_t x, int32_t y) {
    // A static initializer runs once per process; registering the same class name again for a
    // second window would fail.
    static const ATOM registered = [] {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = windowProcedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = kWindowClass;
        return RegisterClassW(&windowClass);
    }();
    (void)registered;
    // A WS_POPUP window has no frame, so the size passed here is also the client size.
    m_window = CreateWindowExW(0, kWindowClass, L"corvane test", WS_POPUP | WS_VISIBLE, x, y, width, height, nullptr,
                               nullptr, GetModuleHandleW(nullptr), nullptr);
    pumpMessages();
    GsHost::SetRenderWindow(nullptr, m_window);
    GsHost::SetRenderWindowSize(width, height);
}

TestWindow::~TestWindow() {
    // The host forgets the window before it is destroyed, so it never holds a dead handle.
    GsHost::SetRenderWindow(nullptr, nullptr);
    GsHost::SetRenderWindowSize(0, 0);
    DestroyWindow(m_window);
    pumpMessages();
}

void TestWindow::resize(int32_t width, int32_t height) {
    SetWindowPos(m_window, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    pumpMessages();
    GsHost::SetRenderWindowSize(width, height);
}

void TestWindow::pumpMessages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

RendererEnvironment::RendererEnvironment(const std::string& resources) : m_options(ActiveGSOptions) {
    RendererFolders& folders = ActiveRendererFolders();
    m_resources = folders.resources;
    m_cache = folders.cache;
    m_data = folders.dataRoot;
    folders.resources = resources;
    folders.cache = m_folder.path().string();
    folders.dataRoot = m_folder.path().string();
}

// Runs before the members are destroyed, so the global folders no longer name the temporary folder
// when it is removed.
RendererEnvironment::~RendererEnvironment() {
    RendererFolders& folders = ActiveRendererFolders();
    folders.resources = m_resources;
    folders.cache = m_cache;
    folders.dataRoot = m_data;
    ActiveGSOptions = m_options;
}

}  // namespace windows_test
