/*
 * Checks the GsHost functions, the ImGuiManager forwarding and the default renderer folders. The
 * error text, the render window, the code area and the installed overlay are state shared by the
 * whole process, so the tests clear the error text, the window and the overlay again when they are
 * done with them. The code area is not given back: later requests in the process find it at the
 * same address.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "common/FsUtil.h"
#include "common/PathUtil.h"
#include "ext/mqgs/GsHost.h"
#include "ext/mqgs/ImGuiManager.h"
#include "ext/mqgs/RendererFolders.h"
#include "tests/common/LogCapture.h"

namespace {

// A report becomes "title: message", and the joined text has a line feed between two reports but
// none after the last. The clear at the top keeps reports from earlier in the process out of the
// exact comparison.
TEST(GsHost, ErrorReportsAreLoggedAndJoinedByLineFeeds) {
    testing_support::LogCapture log;
    GsHost::ClearLastError();
    GsHost::ReportError("Error", "first");
    GsHost::ReportErrorf("GS", "second %d", 2);
    EXPECT_TRUE(log.Contains("Error: first"));
    EXPECT_EQ(GsHost::GetLastError(), "Error: first\nGS: second 2");
    EXPECT_EQ(GsHost::GetLastError(), "Error: first\nGS: second 2");  // reading does not empty it
    GsHost::ClearLastError();
    EXPECT_EQ(GsHost::GetLastError(), "");
}

TEST(GsHost, RenderWindowIsTheStoredOneAtLeastOnePixel) {
    EXPECT_EQ(GsHost::GetRenderWindow()->kind, RenderWindowDesc::None);
    EXPECT_EQ(GsHost::GetRenderWindow()->surfaceWidth, 0u);

    // A window id no display knows: the refresh rate stays unknown.
    void* const id = reinterpret_cast<void*>(uintptr_t{0x7fff0001});
    // The window comes first, then its size. A size of 0 x 0 reads back as 1 x 1 and the kind
    // stays Native, so a minimised window still counts as a window.
    GsHost::SetRenderWindow(nullptr, id);
    GsHost::SetRenderWindowSize(0, 0);
    const std::optional<RenderWindowDesc> minimised = GsHost::GetRenderWindow();
    ASSERT_TRUE(minimised);
    EXPECT_EQ(minimised->kind, RenderWindowDesc::Native);
    EXPECT_EQ(minimised->windowHandle, id);
    EXPECT_EQ(minimised->surfaceWidth, 1u);
    EXPECT_EQ(minimised->surfaceHeight, 1u);
    EXPECT_EQ(minimised->surfaceScale, 1.0f);
    EXPECT_EQ(minimised->surfaceRefreshRate, 0.0f);

    GsHost::SetRenderWindowSize(1280, 720);
    EXPECT_EQ(GsHost::GetRenderWindow()->surfaceWidth, 1280u);
    EXPECT_EQ(GsHost::GetRenderWindow()->surfaceHeight, 720u);
    // Two null pointers mean no window: the kind falls back to None, so the made-up id does not
    // outlive this test.
    GsHost::SetRenderWindow(nullptr, nullptr);
    EXPECT_EQ(GsHost::GetRenderWindow()->kind, RenderWindowDesc::None);
}

// An accepted address maps to the start plus its distance from 0x0F100000, so 0x13100000 gives
// start + 0x4000000. Both ends are accepted; one below the lower or one above the upper gives
// null.
TEST(GsHost, JitCodeAreaCoversTheCodeWindowNearTheImage) {
    uint8_t* const start = GsHost::ReserveJitCodeArea(0x0F100000);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(GsHost::ReserveJitCodeArea(0x13100000), start + 0x4000000);
    EXPECT_EQ(GsHost::ReserveJitCodeArea(0x13100001), nullptr);
    EXPECT_EQ(GsHost::ReserveJitCodeArea(0x0F0FFFFF), nullptr);
    EXPECT_EQ(GsHost::ReserveJitCodeArea(0x0F100000), start);  // reserved once

    // Generated code reaches the program's statics with 32-bit displacements.
    static int programStatic;
    const auto image = reinterpret_cast<intptr_t>(&programStatic);
    const auto area = reinterpret_cast<intptr_t>(start);
    // A signed 32-bit displacement reaches less than 2 GiB to either side. Both ends are measured,
    // since a near start alone would not show that the end is in reach.
    EXPECT_LT(std::llabs(area - image), intptr_t{1} << 31);
    EXPECT_LT(std::llabs(area + 0x4000000 - image), intptr_t{1} << 31);
    start[0] = 0xC3;  // writable
    EXPECT_EQ(start[0], 0xC3);
}

// Card slots count from 0 but file names from 1, with three digits: slot 7 is Mcd008. The settings
// queries here hand back the caller's default, and a null string default becomes an empty string.
TEST(GsHost, FixedAnswers) {
    EXPECT_EQ(GsHost::DefaultMemoryCardName(7), "Mcd008.ps2");
    EXPECT_EQ(GsHost::DefaultMemoryCardName(0), "Mcd001.ps2");
    EXPECT_FALSE(GsHost::IsMultitapCardSlot(0));
    EXPECT_FALSE(GsHost::IsMultitapCardSlot(1));
    EXPECT_TRUE(GsHost::IsMultitapCardSlot(2));
    EXPECT_FALSE(GsHost::IsFullscreen());
    EXPECT_EQ(GsHost::GetStringSetting("EmuCore/GS", "FullscreenMode", "fallback"), "fallback");
    EXPECT_EQ(GsHost::GetStringSetting("EmuCore/GS", "FullscreenMode", nullptr), "");
    EXPECT_TRUE(GsHost::GetBoolSetting("EmuCore/GS", "Any", true));
    EXPECT_EQ(GsHost::GetAudioSampleRate(), 48000);
    EXPECT_FALSE(GsHost::GetDiscSerial().empty());
    EXPECT_TRUE(GsHost::GetPinnableProcessors().empty());

    int runs = 0;
    // The count is read right after the call, so the callback has to run before RunCallbackNow
    // returns.
    GsHost::RunCallbackNow([&] { ++runs; });
    EXPECT_EQ(runs, 1);
    GsHost::RunCallbackNow({});  // an empty callback runs nothing

    EXPECT_TRUE(ImGuiManager::Initialize());  // no overlay installed
    EXPECT_EQ(ImGuiManager::TextureList(), nullptr);
}

TEST(GsHost, ImGuiManagerCallsTheInstalledOverlay) {
    struct CountingOverlay final : ImGuiOverlay {
        // Counts the call and returns false, the opposite of the answer without an overlay, so the
        // check below shows that the overlay's own result is passed on.
        bool Initialize() override { return ++initialized, false; }
        void Shutdown() override { ++calls; }
        void WindowResized() override { ++calls; }
        void NewFrame() override { ++calls; }
        void DrawOverlays() override { ++calls; }
        void DiscardFrame() override { ++calls; }
        int initialized = 0, calls = 0;
    } overlay;
    ImGuiManager::InstallOverlay(&overlay);
    EXPECT_FALSE(ImGuiManager::Initialize());
    ImGuiManager::NewFrame();
    ImGuiManager::DrawOverlays();
    ImGuiManager::DiscardFrame();
    ImGuiManager::WindowResized();
    ImGuiManager::Shutdown();
    // The overlay is a local object, so it has to be uninstalled before the test returns. The
    // NewFrame after this must not reach it: the count stays at the five calls made before.
    ImGuiManager::InstallOverlay(nullptr);
    ImGuiManager::NewFrame();
    EXPECT_EQ(overlay.initialized, 1);
    EXPECT_EQ(overlay.calls, 5);
}

TEST(GsHost, RendererFoldersLieBelowTheProgramFolder) {
    const RendererFolders f = DefaultRendererFolders();
    const std::string program(PathUtil::GetDirectory(FsUtil::GetProgramPath()));
    EXPECT_EQ(f.programRoot, program);
    EXPECT_EQ(f.resources, PathUtil::Join(program, "resources"));
    EXPECT_EQ(f.cache, PathUtil::Join(program, "cache"));
    EXPECT_EQ(f.snapshots, PathUtil::Join(program, "snaps"));
    EXPECT_EQ(f.videos, PathUtil::Join(program, "videos"));
    EXPECT_EQ(f.textures, PathUtil::Join(program, "textures"));
}

}  // namespace
