// The layer on the Vulkan device as a new user meets it: a real game window (on an X server of the test's own)
// opened through the window library, the layer opened on it with backend 2 and the shaders the build staged beside
// the program, vsync records pushed with the pause menu up. The window tree is read with xwininfo, the screen with
// ImageMagick's import (the oracle of what reaches the screen), the pointer driven with xdotool. The device runs on
// lavapipe with the validation layer on; any error it reports fails the test.

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/FsUtil.h"
#include "common/RgbaImage.h"
#include "ext/mqgs/layer/Mqgs.h"
#include "ext/mqgs/layer/MqgsLayerState.h"
#include "moltra/GS/GS.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Common/GSDevice.h"
#include "platform/window/WindowLibrary.h"
#include "tests/ext/mqgs/layer/LayerTestSupport.h"
#include "tests/moltra/GS/Renderers/Vulkan/VKValidationLog.h"
#include "tests/support/PrivateDisplay.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

// Mesa, lavapipe, the validation layer, the X libraries and GLFW keep allocations for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libGLX_mesa\nleak:libGLX\nleak:libGL.so\nleak:swrast_dri\nleak:libX11\nleak:libxcb\n"
           "leak:libglfw\nleak:libLLVM\nleak:libgallium\nleak:libvulkan_lvp.so\nleak:libVkLayer_khronos_validation."
           "so\n";
}

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing_support::ProcessResult;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr char kXdotool[] = "/usr/bin/xdotool";
constexpr char kXwininfo[] = "/usr/bin/xwininfo";
constexpr auto kInputWait = std::chrono::seconds(30);

// The layer's log lines (the device's and the validation layer's among them), with their severity.
std::mutex g_logMutex;
std::vector<std::pair<int32_t, std::string>> g_log;

void collectLog(int32_t severity, const char* text) {
    std::lock_guard lock(g_logMutex);
    g_log.emplace_back(severity, text);
}

// A child window as xwininfo lists it.
struct ChildWindow {
    std::string id;
    int width = 0, height = 0, x = 0, y = 0;
};

// One X server and one game window serve every test: the window library keeps its display connection for the
// life of the process.
struct Screen {
    testing_support::PrivateDisplay display;
    std::unique_ptr<platform::GameWindow> window;
};

class MqgsVulkanWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_screen = new Screen;
        if (!s_screen->display.ready()) return;
        setenv("DISPLAY", s_screen->display.name().c_str(), 1);
        s_screen->window =
            platform::GameWindow::open({kWidth, kHeight, "Corvane", 0, platform::WindowBackend::Automatic});
    }
    static void TearDownTestSuite() {
        if (s_screen->window) s_screen->window->close();
        delete s_screen;
        s_screen = nullptr;
    }

    void SetUp() override {
        // The libraries stay loaded across device shutdowns, so what they keep is not reported as leaked.
        static const bool pinned = [] {
            for (const char* library : {"libvulkan.so.1", "libvulkan_lvp.so", "libVkLayer_khronos_validation.so"})
                dlopen(library, RTLD_NOW | RTLD_NODELETE);
            return true;
        }();
        (void)pinned;
        if (!display.ready()) GTEST_SKIP() << display.error();
        if (!window || window->isNull()) GTEST_SKIP() << "no display";
        fs::create_directories(temp / "runtime");
        chmod((temp / "runtime").c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", (temp / "runtime").c_str(), 1);
        // The validation layer's error log, emptied for each test, with the synchronisation checks on.
        vk_test::ClearValidationLog();
        setenv("VK_LAYER_SETTINGS_PATH", vk_test::ProcessValidationLog().settingsFolder.c_str(), 1);
        setenv("VK_LAYER_ENABLES", vk_test::kValidationEnables, 1);
        unsetenv("MQGS_WINDOWS_PRESENT_TARGET");
        {
            std::lock_guard lock(g_logMutex);
            g_log.clear();
        }
        mqgsSetLogCallback(collectLog);

        // A test before may have resized the window; the server answers a resize in its own time.
        window->setSize(kWidth, kHeight);
        const auto deadline = std::chrono::steady_clock::now() + kInputWait;
        do {
            window->pollInput();
        } while ((window->renderWidth() != kWidth || window->renderHeight() != kHeight) &&
                 std::chrono::steady_clock::now() < deadline);
        ASSERT_EQ(window->renderWidth(), kWidth);
        const platform::GameWindow::NativeHandles handles = window->nativeHandles();
        ASSERT_NE(handles.window, nullptr);
        gameWindow = {handles.display, handles.window, window->renderWidth(), window->renderHeight()};
        config.backend = 2;
        config.debugDevice = true;
        // A shader cache of the test's own: tests run in parallel, and a pair two processes append to at once
        // is damaged for every later run.
        fs::create_directories(temp / "cache");
        config.cacheDir = (temp / "cache").string();
    }

    void TearDown() override {
        if (mqgsIsOpen()) mqgsClose();
        mqgsSetLogCallback(nullptr);
        ExpectNoValidationErrors();
        unsetenv("MQGS_WINDOWS_PRESENT_TARGET");
    }

    // Opens the layer on the game window; what it wrote to standard error.
    std::string Open(bool expectOpen = true) {
        testing::internal::CaptureStderr();
        std::string error;
        const bool opened = mqgsOpen(&gameWindow, config, registers.data(), &error);
        const std::string text = testing::internal::GetCapturedStderr();
        EXPECT_EQ(opened, expectOpen) << error << "\n" << text << LogText();
        m_error = error;
        return text;
    }

    // Vsync records with the pause menu up; the last frame's picture, as the Present hook delivers it, goes to
    // capture when one is given.
    void PushFrames(int count, MqgsPauseCapture* capture = nullptr) {
        layer_test::installPlayerOneBindings();
        MqgsPauseSettings settings;
        MqgsPauseMenuState state;
        MqgsPauseInput input;
        input.mouseX = input.mouseY = -1000;
        for (int i = 0; i < count; ++i) {
            mqgsPushVSync(i & 1, 0, 0);
            mqgsPresentPauseMenu(settings, state, input, i == count - 1 ? capture : nullptr);
            window->pollInput();
        }
    }

    // The whole screen, through import.
    RgbaImage Screenshot() const {
        const std::string shot = (temp / "screen.png").string();
        const ProcessResult r = Run({"/usr/bin/import", "-window", "root", shot});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        RgbaImage image;
        FsUtil::ManagedFile file = FsUtil::OpenManagedFile(shot.c_str(), "rb");
        EXPECT_TRUE(file && image.LoadFromFile(shot.c_str(), file.get()));
        return image;
    }

    // The render API of the GS thread's device and the window it was given.
    std::pair<uint8_t, void*> DeviceAndWindow() const {
        std::pair<uint8_t, void*> out{};
        mqgsRunOnGsThread([&] {
            if (ActiveGSDevice) out = {ActiveGSDevice->RenderApiKind(), ActiveGSDevice->window.windowHandle};
        });
        return out;
    }

    std::string WindowId() const { return std::to_string(reinterpret_cast<uintptr_t>(gameWindow.windowHandle)); }

    ProcessResult Run(const std::vector<std::string>& argv) const {
        return testing_support::runProcess(argv, {}, {display.environment()});
    }

    // The game window's children as xwininfo -children lists them.
    std::vector<ChildWindow> Children() const {
        const ProcessResult r = Run({kXwininfo, "-children", "-id", WindowId()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // Below the "N children:" line, one line each: "     0x400005 (has no name): ()  640x480+0+0  +0+0".
        std::vector<ChildWindow> out;
        std::istringstream lines(r.out.substr(std::min(r.out.find("child"), r.out.size())));
        std::string text;
        std::getline(lines, text);
        while (std::getline(lines, text)) {
            const size_t id = text.find("0x"), close = text.find(')', text.find("()"));
            if (id == std::string::npos || close == std::string::npos) continue;
            ChildWindow child;
            child.id = text.substr(id, text.find(' ', id) - id);
            if (std::sscanf(text.c_str() + close + 1, " %dx%d+%d+%d", &child.width, &child.height, &child.x,
                            &child.y) == 4)
                out.push_back(child);
        }
        return out;
    }

    static std::string LogText() {
        std::lock_guard lock(g_logMutex);
        std::string text;
        for (const auto& [severity, line] : g_log) text += "\n  " + line;
        return text;
    }

    void ExpectNoValidationErrors() const {
        {
            std::lock_guard lock(g_logMutex);
            for (const auto& [severity, line] : g_log)
                if (severity == kMqgsLogError && line.find("VK: debug report:") != std::string::npos)
                    ADD_FAILURE() << "validation error: " << line;
        }
        for (const std::string& line : vk_test::ValidationLogErrors()) ADD_FAILURE() << "validation error: " << line;
    }

    static inline Screen* s_screen = nullptr;
    const testing_support::PrivateDisplay& display = s_screen->display;
    platform::GameWindow* const window = s_screen->window.get();
    testing_support::TempDir temp;
    MqgsNativeWindow gameWindow;
    MqgsConfig config;
    alignas(16) std::array<uint8_t, kMqgsPrivilegedBlockBytes> registers{};
    std::string m_error;
};

TEST_F(MqgsVulkanWindow, TheDevicePresentsIntoAChildWindowThatLetsInputThrough) {
    const std::string said = Open();
    EXPECT_THAT(said, HasSubstr("[GS] D3D11 target: isolated child window\n"));
    PushFrames(6);
    std::vector<ChildWindow> children = Children();
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0].width, kWidth);
    EXPECT_EQ(children[0].height, kHeight);
    EXPECT_EQ(children[0].x, 0);
    EXPECT_EQ(children[0].y, 0);
    const auto [api, target] = DeviceAndWindow();
    EXPECT_EQ(api, gs_render_api::kVulkan);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(target), std::stoul(children[0].id, nullptr, 16));

    // A press on the picture (over the child) reaches the game window's input.
    if (!fs::exists(kXdotool)) GTEST_SKIP() << "xdotool is not installed (the Debian package xdotool)";
    ASSERT_EQ(Run({kXdotool, "mousemove", "--window", WindowId(), "200", "150", "mousedown", "1"}).exitCode, 0);
    const auto deadline = std::chrono::steady_clock::now() + kInputWait;
    while (!window->isMouseButtonDown(platform::kMouseButtonLeft) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        window->pollInput();
    }
    EXPECT_TRUE(window->isMouseButtonDown(platform::kMouseButtonLeft));
    EXPECT_NEAR(window->mousePosition().x, 200, 1);
    EXPECT_NEAR(window->mousePosition().y, 150, 1);
    Run({kXdotool, "mouseup", "1"});

    // The child follows the game window's new size.
    window->setSize(800, 600);
    mqgsResize(800, 600);
    PushFrames(3);
    children = Children();
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0].width, 800);
    EXPECT_EQ(children[0].height, 600);

    EXPECT_TRUE(mqgsClose());
    EXPECT_TRUE(Children().empty());
}

// The screen over the child window, read with import, shows the menu in the middle, and it is the picture the
// Present hook delivered; after a resize the swap chain presents at the new size.
TEST_F(MqgsVulkanWindow, ThePauseMenuReachesTheScreenThroughTheSwapChain) {
    Open();
    MqgsPauseCapture capture;
    PushFrames(12, &capture);
    ASSERT_EQ(capture.width, kWidth) << LogText();
    ASSERT_EQ(capture.height, kHeight);
    ASSERT_GT(capture.resumeX, 0);
    const platform::Vec2 origin = window->position();
    const int x0 = int(origin.x), y0 = int(origin.y);
    RgbaImage screen;
    const auto onScreen = [&](int x, int y, int c) {
        return int(screen.pixels[size_t(y0 + y) * screen.width + size_t(x0 + x)] >> (8 * c) & 0xFF);
    };
    const auto captured = [&](int x, int y, int c) { return int(capture.pixels[(size_t(y) * kWidth + x) * 4 + c]); };
    // The pixels (channels) of the window's area where screen and capture differ by more than 1.
    const auto differences = [&] {
        std::vector<std::string> out;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                for (int c = 0; c < 3; ++c)
                    if (std::abs(onScreen(x, y, c) - captured(x, y, c)) > 1)
                        out.push_back(std::to_string(x) + ", " + std::to_string(y) + " channel " + std::to_string(c) +
                                      ": " + std::to_string(captured(x, y, c)) + " and " +
                                      std::to_string(onScreen(x, y, c)));
        return out;
    };
    // The server shows a present in its own time: the screen is read again, with one more frame, until it shows
    // the captured picture or the wait is over.
    std::vector<std::string> differing;
    const auto deadline = std::chrono::steady_clock::now() + kInputWait;
    for (;;) {
        screen = Screenshot();
        ASSERT_GE(int(screen.width), x0 + kWidth);
        ASSERT_GE(int(screen.height), y0 + kHeight);
        differing = differences();
        if (differing.empty() || std::chrono::steady_clock::now() >= deadline) break;
        PushFrames(1, &capture);
    }
    for (size_t i = 0; i < std::min<size_t>(differing.size(), 4); ++i)
        ADD_FAILURE() << "capture and screen differ at " << differing[i];

    // The menu window sits in the middle (its background beside the centre, as the layer's menu draws it), the
    // Resume Game button where the menu put it, and the dimmed picture outside.
    const float m = std::min(kHeight / 540.0f, kWidth / 550.0f);
    const int menuLeft = int(kWidth / 2 - 460 * m / 2);
    const int menuBackground[3] = {16, 10, 15}, resumeButton[3] = {125, 46, 69};
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(onScreen(menuLeft + 8, kHeight / 2, c), menuBackground[c], 3) << "menu background";
        EXPECT_NEAR(onScreen(int(capture.resumeX - 65 * m), int(capture.resumeY), c), resumeButton[c], 3)
            << "Resume Game button";
        EXPECT_LE(onScreen(12, 12, c), 6) << "dimmed picture";
    }

    window->setSize(800, 600);
    mqgsResize(800, 600);
    PushFrames(4, &capture);
    EXPECT_EQ(capture.width, 800);
    EXPECT_EQ(capture.height, 600);
    mqgsDismissPauseMenu();
    EXPECT_TRUE(mqgsClose());
}

TEST_F(MqgsVulkanWindow, ClosingAndOpeningAgainLeavesNoChildWindow) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Open();
        PushFrames(4);
        EXPECT_EQ(Children().size(), 1u);
        EXPECT_TRUE(mqgsClose());
        EXPECT_TRUE(Children().empty());
    }
}

// Backend 2, and backend 0 where the Vulkan device stands in for Direct3D 11, present into a child window unless
// the variable is exactly "original"; backend 0 without the stand-in keeps the headless device and presents into
// memory, with no child window.
TEST_F(MqgsVulkanWindow, OnlyTheExactWordOriginalPresentsIntoTheGameWindow) {
    struct Case {
        int32_t backend;
        bool standIn;       // the Vulkan device installed for the APIs the build has no device of
        const char* value;  // of MQGS_WINDOWS_PRESENT_TARGET; null: unset
        const char* target;
        size_t children;
        uint8_t api;
    };
    const Case cases[] = {{2, false, "original", "original window", 0, gs_render_api::kVulkan},
                          {2, false, "ORIGINAL", "isolated child window", 1, gs_render_api::kVulkan},
                          {0, true, nullptr, "isolated child window", 1, gs_render_api::kVulkan},
                          {0, true, "original", "original window", 0, gs_render_api::kVulkan},
                          {0, false, nullptr, "original window", 0, gs_render_api::kNone}};  // the headless device
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.backend << " " << c.standIn << " " << (c.value ? c.value : "unset"));
        if (c.value)
            setenv("MQGS_WINDOWS_PRESENT_TARGET", c.value, 1);
        else
            unsetenv("MQGS_WINDOWS_PRESENT_TARGET");
        GSSetDeviceFactory(gs_render_api::kVulkan, {});
        if (c.standIn) mqgsInstallVulkanStandIn();
        config.backend = c.backend;
        // The repository holds no Direct3D shader; the headless device reads nothing of it.
        if (c.backend != 2 && !c.standIn) {
            temp.write("resources/shaders/dx11/tfx.fx", "\n");
            config.resourcesDir = (temp / "resources").string();
        }
        EXPECT_THAT(Open(), HasSubstr(std::string("[GS] D3D11 target: ") + c.target + "\n"));
        PushFrames(2);
        const std::vector<ChildWindow> children = Children();
        ASSERT_EQ(children.size(), c.children);
        const auto [api, target] = DeviceAndWindow();
        EXPECT_EQ(api, c.api);
        if (c.children == 0)
            EXPECT_EQ(target, gameWindow.windowHandle);
        else
            EXPECT_EQ(reinterpret_cast<uintptr_t>(target), std::stoul(children[0].id, nullptr, 16));
        EXPECT_TRUE(mqgsClose());
    }
}

// Backend 0 where Vulkan cannot start: the headless device with the reason line, no child window over the game
// window, and the layer runs on.
TEST_F(MqgsVulkanWindow, Backend0WithoutAVulkanDriverFallsBackToTheHeadlessDevice) {
    mqgsInstallVulkanStandIn();
    GSDeviceChoiceNamed = false;
    temp.write("nothing.json", "");
    setenv("VK_DRIVER_FILES", (temp / "nothing.json").c_str(), 1);
    setenv("VK_ICD_FILENAMES", (temp / "nothing.json").c_str(), 1);
    config.backend = 0;
    config.debugDevice = false;
    Open();
    unsetenv("VK_DRIVER_FILES");
    unsetenv("VK_ICD_FILENAMES");
    PushFrames(2);
    EXPECT_EQ(DeviceAndWindow().first, gs_render_api::kNone);
    EXPECT_TRUE(Children().empty());
    EXPECT_THAT(LogText(), HasSubstr("Direct3D 11 is not available on this platform and Vulkan could not start ("));
    EXPECT_THAT(LogText(), HasSubstr("A machine without a GPU driver needs mesa-vulkan-drivers."));
    EXPECT_TRUE(mqgsClose());
}

// Each backend checks the shader file of the device that serves it; the one the message names is the one missing.
TEST_F(MqgsVulkanWindow, AMissingShaderFolderNamesTheServingDevicesShaderFile) {
    struct Case {
        int32_t backend;
        bool standIn;         // the Vulkan device installed for the APIs the build has no device of
        const char* present;  // the other device's file, which does not count
        const char* expected;
    };
    for (const Case& c : {Case{2, false, "shaders/dx11/tfx.fx", "shaders/vulkan/tfx.glsl"},
                          Case{0, true, "shaders/dx11/tfx.fx", "shaders/vulkan/tfx.glsl"},
                          Case{0, false, "shaders/vulkan/tfx.glsl", "shaders/dx11/tfx.fx"}}) {
        SCOPED_TRACE(testing::Message() << c.backend << " " << c.standIn);
        GSSetDeviceFactory(gs_render_api::kVulkan, {});
        if (c.standIn) mqgsInstallVulkanStandIn();
        const testing_support::TempDir resources;
        resources.write(c.present, "\n");
        config.backend = c.backend;
        config.resourcesDir = resources.path().string();
        const std::string said = Open(false);
        // A Vulkan device fails on its child window first, then once more on the game window.
        if (c.backend == 2 || c.standIn) {
            EXPECT_THAT(said, HasSubstr("[GS] Isolated window initialization failed (GS shaders not found (expected "));
        }
        EXPECT_THAT(m_error, HasSubstr("GS shaders not found (expected " + (resources / c.expected).string() +
                                       "). Call mqgs_stage_resources() on the exe target or set "
                                       "MqgsConfig::resourcesDir."));
        EXPECT_TRUE(Children().empty());
        EXPECT_FALSE(mqgsIsOpen());
    }
}

TEST_F(MqgsVulkanWindow, AChildOfAWindowThatIsNotThereReportsTheXError) {
    constexpr unsigned long kBadWindow = 3;
    const platform::NativeChildWindow child =
        platform::createNativeChildWindow(gameWindow.displayConnection, reinterpret_cast<void*>(0x7ffff0), 10, 10);
    EXPECT_EQ(child.window, nullptr);
    EXPECT_EQ(child.error, kBadWindow);
}

}  // namespace
