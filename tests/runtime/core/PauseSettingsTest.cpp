// The pause settings: the record built from the environment, the settings file, the live apply step, Player 2's
// pad actions and the sight cursors.

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>

#include "runtime/core/HostOptions.h"
#include "runtime/core/PauseSettings.h"
#include "runtime/core/WindowLibraryLayer.h"
#include "runtime/iop/AudioOutputStream.h"
#include "runtime/iop/Spu2.h"
#include "tests/runtime/core/RecordingRendererLayer.h"
#include "tests/runtime/core/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Also the values that refused bindings fall back to. Position matters: shoot is at index 0 and
// start at index 3, as the settings file and the ZOR7_BIND_START check below show.
constexpr std::array<int32_t, 6> kDefaults{-1, -2, 53, 257, 300, 301};

// env lives until the settings have been read and puts the old variables back on return, so one
// call's values do not reach the next. A null value leaves the variable unset.
MqgsPauseSettings loaded(std::initializer_list<std::pair<const char*, const char*>> vars,
                         std::array<int32_t, 6> bindings = kDefaults) {
    ScopedEnv env(vars);
    return loadSettingsFromEnvironment(bindings);
}

// getline gives no extra empty entry behind a final newline, so the size of the result is the
// number of real lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(PauseSettings, EnvironmentValuesAreCheckedFieldByField) {
    // Anisotropic filtering takes fixed steps: 3 is none of them and 32 lies above 16, so both
    // give 0.
    EXPECT_EQ(loaded({{"ZOR7_AF", "3"}}).anisotropicFiltering, 0);
    EXPECT_EQ(loaded({{"ZOR7_AF", "16"}}).anisotropicFiltering, 16);
    EXPECT_EQ(loaded({{"ZOR7_AF", "32"}}).anisotropicFiltering, 0);
    // 400 is the top of the range. One more is not cut back to 400 but dropped for the default of
    // 100.
    EXPECT_EQ(loaded({{"ZOR7_VOLUME_MASTER", "400"}}).masterVolume, 400);
    EXPECT_EQ(loaded({{"ZOR7_VOLUME_MASTER", "401"}}).masterVolume, 100);
    EXPECT_TRUE(loaded({{"ZOR7_AA", "fxaa"}}).fxaa);
    EXPECT_FALSE(loaded({{"ZOR7_AA", "fxaa2"}}).fxaa);
    EXPECT_EQ(loaded({{"ZOR7_SIGHT", "RED-SQUARE"}}).p1Sight, 0);
    EXPECT_EQ(loaded({{"ZOR7_SIGHT", "red-square"}}).p1Sight, 2);
    EXPECT_EQ(loaded({{"ZOR7_P2_SIGHT", nullptr}}).p2Sight, 2);
    EXPECT_EQ(loaded({{"ZOR7_RESOLUTION", "1080p"}}).resolutionIndex, 2);
}

TEST(PauseSettings, PlayerTwoButtonsThatCollideWithAnEarlierRowStayDefault) {
    // Rows are checked in order: shoot takes 12 first, so reload loses it and stays 0, while pause
    // keeps its own 7. In the second call shoot is 0, which claims no button, and reload may have
    // 12.
    const auto taken = loaded({{"ZOR7_P2_SHOOT", "12"}, {"ZOR7_P2_RELOAD", "12"}, {"ZOR7_P2_PAUSE", "7"}});
    EXPECT_EQ(taken.p2Buttons, (std::array<int32_t, 5>{12, 0, 0, 0, 7}));
    const auto free = loaded({{"ZOR7_P2_SHOOT", "0"}, {"ZOR7_P2_RELOAD", "12"}});
    EXPECT_EQ(free.p2Buttons[1], 12);
}

TEST(PauseSettings, PlayerOneBindingsAreTakenWholeOrNotAtAll) {
    const std::array<int32_t, 6> custom{71, -3, 49, 32, 290, 344};
    EXPECT_EQ(loaded({}, custom).p1Bindings, custom);
    EXPECT_EQ(loaded({}, {71, 71, 49, 32, 290, 344}).p1Bindings, kDefaults);  // two actions on one key
    EXPECT_EQ(loaded({}, {71, 91, 49, 32, 290, 344}).p1Bindings, kDefaults);  // 91 is no bindable key
    // Here values are judged one at a time, unlike the whole set above: start takes -3, while 349
    // for coin and "5x" for shoot are refused and those two keep their defaults.
    ScopedEnv env{{"ZOR7_BIND_COIN", "349"}, {"ZOR7_BIND_START", "-3"}, {"ZOR7_BIND_SHOOT", "5x"}};
    EXPECT_EQ(readPlayerOneBindings(), (std::array<int32_t, 6>{-1, -2, 53, -3, 300, 301}));
}

TEST(SettingsFile, HoldsThirtyOneLinesInTheirOrder) {
    const auto text = lines(settingsFileText(MqgsPauseSettings{}));
    ASSERT_EQ(text.size(), 31u);
    EXPECT_EQ(text.front(), "master=100");
    // Checked by position, so moving a line fails the test even if its text is unchanged. The two
    // players' sights have different defaults.
    EXPECT_EQ(text[10], "resolution=original");
    EXPECT_EQ(text[11], "sight=standard");
    EXPECT_EQ(text[12], "p2_sight=red-square");
    EXPECT_EQ(text[19], "player_mode=0");
    EXPECT_EQ(text[20], "shoot=-1");
    EXPECT_EQ(text.back(), "p2_pause=0");
    MqgsPauseSettings s;
    s.resolutionIndex = 1;
    s.fxaa = true;
    EXPECT_THAT(lines(settingsFileText(s)), testing::Contains("resolution=720p"));
    EXPECT_THAT(lines(settingsFileText(s)), testing::Contains("aa=1"));
}

// directory_iterator promises no order, so the result suits a comparison with at most one name, as
// in the tests below.
std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path().filename());
    return files;
}

TEST(SettingsFile, ReplacesTheTargetAndLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path target = dir.write("settings.ini", "old contents\n");
    MqgsPauseSettings s;
    s.masterVolume = 250;
    ASSERT_TRUE(saveSettingsFile(target.string(), s));
    std::ifstream in(target);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "master=250");
    // A temporary file left beside the target would show up here as a second name.
    EXPECT_THAT(filesIn(dir.path()), testing::ElementsAre(fs::path("settings.ini")));
    EXPECT_TRUE(saveSettingsFile("", s));  // no file asked for
}

TEST(SettingsFile, AMissingFolderAnswersFalseAndLeavesNothing) {
    TempDir dir;
    EXPECT_FALSE(saveSettingsFile((dir / "missing" / "settings.ini").string(), MqgsPauseSettings{}));
    EXPECT_TRUE(filesIn(dir.path()).empty());
    // A target that cannot be replaced (a folder) loses nothing and leaves no temporary file beside it.
    fs::create_directory(dir / "taken");
    // With something inside, the folder can neither be overwritten by a file nor be removed as an
    // empty one.
    fs::create_directory(dir / "taken" / "inside");
    EXPECT_FALSE(saveSettingsFile((dir / "taken").string(), MqgsPauseSettings{}));
    EXPECT_THAT(filesIn(dir.path()), testing::ElementsAre(fs::path("taken")));
}

TEST(ApplySettings, PostsTheRendererConfigurationOnlyWhenAPictureOptionChanged) {
    auto log = std::make_shared<RendererLayerLog>();
    RecordingRendererLayer renderer(log);
    int32_t music = 0, voice = 0;
    PauseSettingsTargets targets{&renderer, [&](int32_t m, int32_t v) { music = m, voice = v; }};
    MqgsPauseSettings s;
    s.masterVolume = 175;
    s.effectsVolume = 40;
    s.musicVolume = 0;
    s.voiceVolume = 100;
    s.crtPreset = 2;
    s.lightGunBorder = 150;
    s.showFps = true;
    applyPauseSettings(s, targets);
    // Volumes, CRT preset, border and the frame counter reach their targets without a
    // configuration post.
    EXPECT_EQ(log->configPosts, 0);
    EXPECT_EQ(masterVolumePercent().load(), 175);
    EXPECT_EQ(orun::iop::effectsVolumePercent().load(), 40);
    // Percentages arrive at the callback on another scale: 0 becomes -999 and 100 becomes 0.
    EXPECT_EQ(music, -999);
    EXPECT_EQ(voice, 0);
    EXPECT_EQ(crtPresetIndex(), 2);
    EXPECT_EQ(lightGunBorder(), 150);
    EXPECT_THAT(log->showFps, testing::ElementsAre(true));
    // The unary plus turns the lambdas into plain function pointers, so that the list has one
    // element type. The changes add up in s, and applying equal settings a second time must not
    // post again.
    for (const auto change : {+[](MqgsPauseSettings& x) { x.fxaa = true; },
                              +[](MqgsPauseSettings& x) { x.anisotropicFiltering = 8; },
                              +[](MqgsPauseSettings& x) { x.vsync = true; }}) {
        change(s);
        const int before = log->configPosts;
        applyPauseSettings(s, targets);
        EXPECT_EQ(log->configPosts, before + 1);
        applyPauseSettings(s, targets);
        EXPECT_EQ(log->configPosts, before + 1);
    }
    EXPECT_EQ(log->pictureOptions, (RendererPictureOptions{true, 8, true}));
    crtPresetIndex() = 0;
    lightGunBorder() = 0;
    masterVolumePercent() = 100;
    orun::iop::effectsVolumePercent() = 100;
}

struct NullWindow : testing::Test {
    WindowLibraryLayer window{platform::WindowBackend::Null, platform::AudioBackend::Null};
    void SetUp() override { window.openWindow(1280, 720, "test"); }
    platform::ScriptedInput& script() { return *window.gameWindow()->script(); }
};

using PlayerTwoActions = NullWindow;

TEST_F(PlayerTwoActions, ConfiguredButtonsReplaceTheirRowAndLeaveTheOtherDefaults) {
    MqgsPauseSettings s;
    s.p2Buttons = {6, 0, 0, 0, 0};  // shoot on B, which reload's default also holds
    EXPECT_EQ(p2ActionMask(s, 0), 1u << 6);
    // Reload's default row is B and LT, bits 6 and 10. Shoot now holds bit 6, so that bit is taken
    // out of reload's row and 1 << 10 remains.
    EXPECT_EQ(p2ActionMask(s, 1), 1u << 10);  // reload keeps only LT
    platform::StandardGamepad pad;
    script().connectGamepad(0, pad);
    // This poll records the pad with nothing pressed, so that the next one sees B go down; a press
    // is the change between two polls.
    window.pollInput();
    pad.buttons[static_cast<size_t>(platform::StandardButton::B)] = true;
    script().connectGamepad(0, pad);
    window.pollInput();
    EXPECT_TRUE(p2ActionPressed(window, 0, s, 0));
    EXPECT_FALSE(p2ActionPressed(window, 0, s, 1));
    // Takes no settings, so it still judges by the default row, where B reloads.
    EXPECT_TRUE(p2ReloadPressed(window, 0));
    EXPECT_FALSE(p2ActionPressed(window, -1, s, 0));
    window.pollInput();  // held, not pressed again
    EXPECT_FALSE(p2ActionPressed(window, 0, s, 0));
}

using SightCursors = NullWindow;

TEST_F(SightCursors, ASightIsBuiltOnceAndAnOverlaySightKeepsTheCursor) {
    SightCursor cursor;
    ASSERT_TRUE(selectSightCursor(window, cursor, "red-square"));
    const uint64_t built = cursor.cursor;
    EXPECT_NE(built, 0u);
    EXPECT_TRUE(selectSightCursor(window, cursor, "red-square"));
    EXPECT_EQ(cursor.cursor, built);
    // Answers false and leaves cursor and name as they were, whereas "standard" below answers true
    // and releases the cursor, leaving 0.
    EXPECT_FALSE(selectSightCursor(window, cursor, "high-contrast"));
    EXPECT_EQ(cursor.cursor, built);
    EXPECT_EQ(cursor.name, "red-square");
    ASSERT_TRUE(selectSightCursor(window, cursor, "blue-circle"));
    EXPECT_NE(cursor.cursor, built);
    EXPECT_TRUE(selectSightCursor(window, cursor, "standard"));
    EXPECT_EQ(cursor.cursor, 0u);
    window.closeWindow();
    EXPECT_FALSE(selectSightCursor(window, cursor, "red-square"));  // no window context
}

TEST(SightImages, CentreDotAndOutlineColours) {
    // Pixels lie row by row, 64 to a row with 4 bytes each: 18,18 starts at byte (18 * 64 + 18) *
    // 4 = 4680.
    const auto pixel = [](const std::vector<uint8_t>& image, int x, int y) {
        const size_t i = (size_t(y) * 64 + size_t(x)) * 4;
        return std::array<int, 4>{image[i], image[i + 1], image[i + 2], image[i + 3]};
    };
    const auto square = drawSightImage("red-square");
    ASSERT_EQ(square.size(), 64u * 64u * 4u);
    EXPECT_EQ(pixel(square, 32, 32), (std::array<int, 4>{255, 247, 241, 252}));
    // 18 is 14 short of the centre at 32 and lies on the square's outline; 0,0 is outside the
    // drawing and fully transparent.
    EXPECT_EQ(pixel(square, 18, 18), (std::array<int, 4>{255, 57, 91, 255}));
    EXPECT_EQ(pixel(square, 0, 0), (std::array<int, 4>{0, 0, 0, 0}));
    const auto circle = drawSightImage("blue-circle");
    EXPECT_EQ(pixel(circle, 32, 32), (std::array<int, 4>{255, 247, 241, 252}));
    EXPECT_EQ(pixel(circle, 50, 32), (std::array<int, 4>{64, 190, 255, 255}));  // on the ring of radius 18
}

}  // namespace
