#include <gtest/gtest.h>

#include "common/FsUtil.h"
#include "common/PathUtil.h"
#include "ext/mqgs/GsHost.h"
#include "ext/mqgs/ImGuiManager.h"
#include "ext/mqgs/RendererFolders.h"
#include "tests/common/LogCapture.h"

namespace {

TEST(GsHost, ErrorsAreLoggedAndCollected) {
    testing_support::LogCapture log;
    GsHost::TakeLastError();
    GsHost::ReportError("Error", "first");
    GsHost::ReportError("Error", "second");
    EXPECT_TRUE(log.Contains("Error: first"));
    EXPECT_EQ(GsHost::TakeLastError(), "first\nsecond");
    EXPECT_EQ(GsHost::TakeLastError(), "");
}

TEST(GsHost, TheLeastHostAnswersItsDefaults) {
    const std::optional<RenderWindowDesc> window = GsHost::GetRenderWindow();
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->kind, RenderWindowDesc::None);
    EXPECT_FALSE(GsHost::IsFullscreen());
    EXPECT_EQ(GsHost::GetStringSetting("EmuCore/GS", "FullscreenMode", "fallback"), "fallback");
    EXPECT_TRUE(GsHost::GetBoolSetting("EmuCore/GS", "Any", true));
    EXPECT_EQ(GsHost::GetAudioSampleRate(), 48000);
    EXPECT_FALSE(GsHost::GetDiscSerial().empty());

    int runs = 0;
    GsHost::RunCallbackNow([&] { ++runs; });
    EXPECT_EQ(runs, 1);

    EXPECT_TRUE(ImGuiManager::Initialize());
    EXPECT_EQ(ImGuiManager::TextureList(), nullptr);  // no UI context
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
