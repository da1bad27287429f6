// The pause menu control against a renderer layer whose menu a test scripts: entry and the scheduler's
// acknowledgement, resuming, the menu's results, what resume applies and saves, the scripted probe pause, and the
// practice retry's exit.

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>

#include "runtime/core/HostOptions.h"
#include "runtime/core/PauseControl.h"
#include "runtime/core/WindowLibraryLayer.h"
#include "runtime/iop/AudioOutputStream.h"
#include "runtime/iop/Spu2.h"
#include "tests/runtime/core/RecordingRendererLayer.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testing_support::TempDir;

constexpr int kEscape = 256;

// The hooks of the control end in fields here: tests set acknowledged and tick by hand and read
// back schedulerPaused and audioPaused, with no real scheduler or audio involved. pause is
// declared last because it works on window, renderer and input and has to be destroyed before
// them.
struct PauseControlTest : testing::Test {
    WindowLibraryLayer window{platform::WindowBackend::Null, platform::AudioBackend::Null};
    std::shared_ptr<RendererLayerLog> log = std::make_shared<RendererLayerLog>();
    RecordingRendererLayer renderer{log};
    int idleHandOvers = 0;
    FrameInput input{window, &renderer, {.playMode = true, .rendererOpen = true},
                     [this](const orun::iop::JvsPlayerInput (&p)[2], int32_t coins) {
                         // Counts a hand-over only when it is idle: no switches for player one,
                         // 0xFFFF in the gun values looked at and no coins. An input with one of
                         // these still active leaves the counter alone.
                         if (p[0].switches == 0 && p[0].gunX == 0xFFFF && p[1].gunY == 0xFFFF && coins == 0)
                             ++idleHandOvers;
                     }};
    bool schedulerPaused = false, acknowledged = false, audioPaused = false;
    uint64_t tick = 42, audioFrames = 1000;
    std::chrono::steady_clock::time_point clock{};
    TempDir dir;
    RunSettings run;
    std::unique_ptr<PauseControl> pause;

    void SetUp() override {
        window.openWindow(1280, 720, "test");
        window.setExitKey(0);  // as the play-mode run does: Escape pauses
        run.preset = &resolutionPresets()[0];
        run.path = (dir / "settings.ini").string();
        run.activeKeys = run.settings.p1Bindings;
        make({.playMode = true});
    }
    // Resuming applies the menu's settings to these process-wide values, so they go back to their
    // defaults before another test in the same process reads them.
    void TearDown() override {
        crtPresetIndex() = 0;
        lightGunBorder() = 0;
        masterVolumePercent() = 100;
        orun::iop::effectsVolumePercent() = 100;
    }
    // Replaces the control with a fresh, unpaused one. The fixture's flags and run are not reset,
    // so acknowledged may still be true from an earlier case.
    void make(PauseSwitches switches) {
        switches.captureDir = dir.path();
        PauseHooks hooks;
        hooks.setSchedulerPaused = [this](bool p) { schedulerPaused = p; };
        hooks.schedulerAcknowledged = [this] { return acknowledged; };
        hooks.setAudioPaused = [this](bool p) { audioPaused = p; };
        hooks.tick = [this] { return tick; };
        hooks.audioFrames = [this] { return audioFrames; };
        hooks.settingsTargets.renderer = &renderer;
        hooks.clock = [this] { return clock; };
        pause = std::make_unique<PauseControl>(window, renderer, input, switches, hooks);
    }
    platform::ScriptedInput& script() { return *window.gameWindow()->script(); }
    // One pass of the run loop: input is polled, the clock moves 100 ms, then the control steps.
    // Escape goes down and up before the poll, so a press that begins and ends inside one frame
    // still has to count.
    PauseOutcome frame(bool escape = false) {
        if (escape) {
            script().keyDown(kEscape);
            script().keyUp(kEscape);
        }
        window.pollInput();
        clock += std::chrono::milliseconds(100);
        return pause->step(run);
    }
    // The frame that takes Escape answers Paused even if acknowledged is already true from an
    // earlier case. The menu's own result comes from the second frame, which is the one returned.
    PauseOutcome enterAcknowledged() {
        EXPECT_EQ(frame(true), PauseOutcome::Paused);
        acknowledged = true;
        return frame();
    }
};

TEST_F(PauseControlTest, NoMenuFrameRunsBeforeTheSchedulerAcknowledges) {
    EXPECT_EQ(frame(), PauseOutcome::Running);
    testing::internal::CaptureStderr();
    EXPECT_EQ(frame(true), PauseOutcome::Paused);
    // Entry hands over one idle input, so that nothing held at that moment stays pressed through
    // the pause. The count is still 1 after four more paused frames.
    EXPECT_EQ(idleHandOvers, 1);
    EXPECT_TRUE(audioPaused);
    EXPECT_TRUE(schedulerPaused);
    EXPECT_FALSE(window.isCursorHidden());
    frame();
    frame();
    EXPECT_EQ(log->menuFrames, 0);
    acknowledged = true;
    frame();
    frame();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log->menuFrames, 2);
    EXPECT_EQ(idleHandOvers, 1);
    EXPECT_EQ(err, "[ZOR7 PAUSE] paused at tick 42\n");
}

TEST_F(PauseControlTest, EscapeResumesUnlessABindingIsCapturedOrTheQuitConfirmationIsOpen) {
    struct Case {
        const char* why;
        std::function<void(MqgsPauseMenuState&)> state;
        bool resumes;
    };
    const Case cases[] = {{"plain menu", [](MqgsPauseMenuState&) {}, true},
                          {"binding capture", [](MqgsPauseMenuState& s) { s.bindingAction = 0; }, false},
                          {"quit confirmation", [](MqgsPauseMenuState& s) { s.quitConfirmOpen = true; }, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // A case that does not resume leaves its control paused, so the next one needs a new
        // control.
        make({.playMode = true});
        // The menu sets the state on its first frame, inside enterAcknowledged, so it is in place
        // when the second Escape arrives. bindingAction 0 already means that a binding is being
        // captured.
        log->menu = [&](MqgsPauseSettings&, MqgsPauseMenuState& s, const MqgsPauseInput&, MqgsPauseCapture*) {
            c.state(s);
            return MqgsPauseAction::None;
        };
        testing::internal::CaptureStderr();
        enterAcknowledged();
        frame(true);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(pause->paused(), !c.resumes);
        EXPECT_EQ(audioPaused, !c.resumes);
        EXPECT_EQ(schedulerPaused, !c.resumes);
        EXPECT_EQ(err.find("[ZOR7 PAUSE] resumed\n") != std::string::npos, c.resumes);
    }
}

TEST_F(PauseControlTest, TheMenusQuitAndRetryEndTheLoop) {
    for (const auto& [action, outcome, line] :
         {std::tuple{MqgsPauseAction::Quit, PauseOutcome::Quit, "[ZOR7 PAUSE] quit confirmed\n"},
          std::tuple{MqgsPauseAction::PracticeRetry, PauseOutcome::Retry, "[ZOR7 PAUSE] practice retry\n"}}) {
        make({.playMode = true});
        log->menu = [action](MqgsPauseSettings&, MqgsPauseMenuState&, const MqgsPauseInput&, MqgsPauseCapture*) {
            return action;
        };
        testing::internal::CaptureStderr();
        EXPECT_EQ(enterAcknowledged(), outcome);
        EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(line));
    }
}

TEST_F(PauseControlTest, ResumeSavesOnlyChangedSettingsAndSwitchesResolutionOnce) {
    log->menu = [](MqgsPauseSettings&, MqgsPauseMenuState&, const MqgsPauseInput&, MqgsPauseCapture*) {
        return MqgsPauseAction::Resume;
    };
    testing::internal::CaptureStderr();
    enterAcknowledged();
    EXPECT_FALSE(pause->paused());
    EXPECT_FALSE(fs::exists(run.path));  // nothing changed: nothing written
    EXPECT_THAT(testing::internal::GetCapturedStderr(), Not(HasSubstr("switched to")));

    // The first menu frame runs in enterAcknowledged and the other two below, so frames reaches 3,
    // and with it Resume, in the last one. The menu asks for index 1 three times, but one switch
    // is reported and one scale of 2 posted.
    int frames = 0;
    log->menu = [&](MqgsPauseSettings& s, MqgsPauseMenuState&, const MqgsPauseInput&, MqgsPauseCapture*) {
        s.resolutionIndex = 1;
        return ++frames < 3 ? MqgsPauseAction::None : MqgsPauseAction::Resume;
    };
    testing::internal::CaptureStderr();
    enterAcknowledged();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ZOR7 PAUSE] paused at tick 42\n");
    testing::internal::CaptureStderr();
    frame();
    frame();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[ZOR7 resolution] switched to 720p, internal raster scale 2x\n[ZOR7 PAUSE] resumed\n");
    EXPECT_EQ(run.preset->id, "720p");
    EXPECT_THAT(log->renderScales, testing::ElementsAre(2));
    ASSERT_TRUE(fs::exists(run.path));
    EXPECT_EQ(run.saved, run.settings);
    // One dismissal for each of the two resumes in this test.
    EXPECT_EQ(log->dismisses, 2);
}

TEST_F(PauseControlTest, OverlaySightsReleaseTheCustomCursorWithoutBuildingOne) {
    // There has to be a built cursor to release. settings, installedSight and saved are then
    // brought in line with it, so the new sight is the one difference the first resume sees. In
    // the second round the cursor is already gone and must stay 0.
    ASSERT_TRUE(selectSightCursor(window, run.sightCursor, "red-square"));
    run.settings.p1Sight = run.installedSight = 2;
    run.saved = run.settings;
    for (const int sight : {3, 4}) {
        log->menu = [sight](MqgsPauseSettings& s, MqgsPauseMenuState&, const MqgsPauseInput&, MqgsPauseCapture*) {
            s.p1Sight = sight;
            return MqgsPauseAction::Resume;
        };
        testing::internal::CaptureStderr();
        enterAcknowledged();
        EXPECT_THAT(testing::internal::GetCapturedStderr(), Not(HasSubstr("SIGHT")));
        EXPECT_EQ(run.sightCursor.cursor, 0u);
        EXPECT_EQ(run.installedSight, sight);
    }
}

TEST_F(PauseControlTest, TheScriptedProbePauseClicksResumeAndReportsAStationaryGuest) {
    PauseSwitches switches;
    switches.probe = true;
    switches.test = {.tick = 100, .crt = 1};
    make(switches);
    MqgsPauseInput lastInput;
    // Plays the menu's part: when a capture is asked for, it returns a 2x2 RGBA picture of 16
    // bytes and the place of the resume button, and it resumes only on a left click at exactly
    // 200,300. The control therefore has to take its click position from the capture.
    log->menu = [&](MqgsPauseSettings&, MqgsPauseMenuState&, const MqgsPauseInput& in, MqgsPauseCapture* capture) {
        lastInput = in;
        if (capture) {
            capture->pixels.assign(2 * 2 * 4, 0x80);
            capture->width = capture->height = 2;
            capture->resumeX = 200;
            capture->resumeY = 300;
        }
        return in.leftButton && in.mouseX == 200 && in.mouseY == 300 ? MqgsPauseAction::Resume
                                                                     : MqgsPauseAction::None;
    };
    // No Escape is sent in this test: the pause begins when tick reaches 100. After it has ended,
    // the same tick does not start it again.
    tick = 99;
    EXPECT_EQ(frame(), PauseOutcome::Running);
    tick = 100;
    acknowledged = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(frame(), PauseOutcome::Paused);
    // The limit keeps a control that never resumes from hanging the test; 30 frames are 3 seconds
    // on the fixture's clock. tick and audioFrames do not move meanwhile, which is why both are
    // reported as stationary.
    for (int i = 0; i < 30 && pause->paused(); ++i) frame();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(pause->paused());
    EXPECT_THAT(err, HasSubstr("[ZOR7 PAUSE] overlay capture 1\n"));
    EXPECT_THAT(err, HasSubstr("[ZOR7 PAUSE] test guest stationary=1 audio stationary=1 resume button=1 tick=100 "
                               "master=175 crt=1 af=16\n"));
    EXPECT_TRUE(fs::exists(dir / "pause-menu.png"));
    EXPECT_TRUE(fs::exists(dir / "pause-menu-crt-changed.png"));
    // The test pause fires once.
    EXPECT_EQ(frame(), PauseOutcome::Running);
}

TEST(PracticeRetryDeathTest, WritesTheSettingsEvenUnchangedAndExitsWith42) {
    // This style starts the test program anew for the child, which runs this test from the top up
    // to EXPECT_EXIT. The removal below happens in both processes before the child saves, so the
    // file found afterwards is the child's.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a fresh copy of the test program, so the file has a fixed name.
    TempDir dir;
    RunSettings run;
    run.path = testing::TempDir() + "corvane-practice-retry-settings.ini";
    fs::remove(run.path);
    EXPECT_EXIT(
        {
            saveSettingsAtRunEnd(run, true);
            exitForPracticeRetry();
        },
        testing::ExitedWithCode(42), "");
    EXPECT_TRUE(fs::exists(run.path));
    fs::remove(run.path);
    // Without a retry, unchanged settings are not written; a failed write is reported.
    fs::remove(run.path);
    saveSettingsAtRunEnd(run, false);
    EXPECT_FALSE(fs::exists(run.path));
    // The parent folder does not exist, so the write fails. The function prints that and returns,
    // with no exception for the caller to handle.
    run.path = (dir / "missing" / "settings.ini").string();
    testing::internal::CaptureStderr();
    saveSettingsAtRunEnd(run, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ZOR7 PAUSE] could not save menu settings\n");
}

}  // namespace
