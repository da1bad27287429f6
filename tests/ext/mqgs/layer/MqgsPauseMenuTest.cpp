/*
 * Drives the pause menu at two levels. Helpers for scale, key names and bindings are called
 * directly with tables of cases, while the frame tests open the layer on a fake 640 x 480 window
 * and send pointer or key input one frame at a time. The pointer tests learn where the buttons are
 * from a MqgsPauseCapture filled by an earlier frame, then click at the stored centres. The
 * settings and menu state belong to the caller and carry the menu's progress from frame to frame,
 * so a test passes the same two objects throughout.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ext/mqgs/layer/MqgsLayerState.h"
#include "ext/mqgs/layer/MqgsPauseMenu.h"
#include "tests/ext/mqgs/layer/LayerTestSupport.h"

namespace {

using layer_test::OpenLayer;

// A row's position is the action index used by bindingAction and conflictAction: 0 is Shoot, 5 is
// Screenshot, and 6 stands for no action. The last column holds key codes, with negative ones for
// mouse buttons.
const MqgsBindingRow kBindings[6] = {{"shoot", "ZOR7_BIND_SHOOT", "Shoot", -1},
                                     {"reload", "ZOR7_BIND_RELOAD", "Reload", -2},
                                     {"coin", "ZOR7_BIND_COIN", "Insert coin", 53},
                                     {"start", "ZOR7_BIND_START", "Start", 257},
                                     {"fullscreen", "ZOR7_BIND_FULLSCREEN", "Fullscreen", 300},
                                     {"screenshot", "ZOR7_BIND_SCREENSHOT", "Screenshot", 301}};

MqgsMenuTables tables() {
    MqgsMenuTables t;
    t.playerOneBindings.assign(std::begin(kBindings), std::end(kBindings));
    return t;
}

TEST(MqgsPauseMenu, ClosedLayerChoosesNothing) {
    MqgsPauseSettings settings;
    MqgsPauseMenuState state;
    // A pending edit and a bindable key would rebind Shoot if the layer were open, so unchanged
    // settings and bindingAction show that the input was not acted on.
    state.bindingAction = 0;
    MqgsPauseInput input;
    input.pressedKey = 'G';
    EXPECT_EQ(mqgsPresentPauseMenu(settings, state, input, nullptr), MqgsPauseAction::None);
    EXPECT_EQ(settings, MqgsPauseSettings{});
    EXPECT_EQ(state.bindingAction, 0);
    mqgsDismissPauseMenu();
}

TEST(MqgsPauseMenu, ScaleSizeAndDimmedPicture) {
    EXPECT_FLOAT_EQ(mqgsPauseMenuScale(1100, 1080), 2.0f);
    EXPECT_FLOAT_EQ(mqgsPauseMenuSize(1100, 1080).x, 920);
    EXPECT_FLOAT_EQ(mqgsPauseMenuSize(1100, 1080).y, 898);
    // The scale is the smaller of width / 550 and height / 540, held between 0.55 and 3.2: 250 /
    // 540 is 0.46 and rises to 0.55, while 8000 / 550 is 14.5 and drops to 3.2.
    EXPECT_FLOAT_EQ(mqgsPauseMenuScale(300, 250), 0.55f);
    EXPECT_FLOAT_EQ(mqgsPauseMenuScale(8000, 8000), 3.2f);
    EXPECT_FLOAT_EQ(mqgsPauseMenuSize(300, 250).x, 253);  // 460 m is 253, under 300 - 12

    struct Case {
        int32_t width, height, border;
        uint32_t unit;
        MqgsRectI rect;
    };
    // In the first case a 4:3 picture 720 high is 960 wide and starts at 160; insets of 48 and 36,
    // a twentieth per side, give 208 and 36. In the last, a sixteenth of 1920 x 1080 per side is
    // 120 and 67.5, and the halves are cut off to give 67 and 1012. A border of 0, or a window
    // only 31 wide, gives the whole window.
    for (const Case& c : {Case{1280, 720, 100, 4, {208, 36, 1072, 684}}, Case{1280, 720, 0, 4, {0, 0, 1280, 720}},
                          Case{31, 720, 150, 4, {0, 0, 31, 720}}, Case{1920, 1080, 150, 16, {120, 67, 1800, 1012}}}) {
        const MqgsRectI r = mqgsPauseDimRect(c.width, c.height, c.border, c.unit);
        EXPECT_EQ(r.left, c.rect.left) << c.width << "x" << c.height;
        EXPECT_EQ(r.top, c.rect.top);
        EXPECT_EQ(r.right, c.rect.right);
        EXPECT_EQ(r.bottom, c.rect.bottom);
    }
}

TEST(MqgsPauseMenu, KeyNames) {
    struct Case {
        int32_t code;
        const char* name;
    };
    for (const Case& c :
         {Case{290, "F1"}, Case{301, "F12"}, Case{48, "0"}, Case{'Z', "Z"}, Case{256, "Unassigned"},
          Case{-3, "Middle mouse button"}, Case{-1, "Left mouse button"}, Case{266, "Page Up"}, Case{32, "Space"},
          Case{346, "Right Alt"}, Case{343, "Unassigned"}, Case{'a', "Unassigned"}, Case{320, "Unassigned"}}) {
        EXPECT_EQ(mqgsKeyDisplayName(c.code), c.name) << c.code;
        // A key can be bound exactly when it has a name. Letters are known by their capital codes,
        // so 'a' is refused while 'Z' is not.
        EXPECT_EQ(mqgsKeyIsBindable(c.code), std::string(c.name) != "Unassigned") << c.code;
    }
}

TEST(MqgsPauseMenu, BindingEditor) {
    struct Case {
        const char* why;
        int32_t action;
        int32_t key;
        bool escape;
        int32_t boundTo;  // the action's binding afterwards
        int32_t stillBinding;
        const char* hint;
    };
    const Case cases[] = {
        {"a key held by another action", 0, 257, false, -1, 0, "Already assigned to Start."},
        {"the action's own key", 3, 257, false, 257, 6, ""},
        {"a free key", 0, 'G', false, 'G', 6, ""},
        {"Page Up", 1, 266, false, 266, 6, ""},
        {"Escape", 2, 0, true, 53, 6, ""},
        {"a keypad key", 4, 320, false, 300, 4,
         "Choose a letter, number, function key, navigation key or mouse button."},
        {"no key this frame", 5, 0, false, 301, 5, ""},
    };
    const MqgsMenuTables t = tables();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        MqgsPauseSettings settings;
        // Each case starts with its action being edited, no conflict, and practiceChapter at 3,
        // which a finished edit has to leave alone.
        MqgsPauseMenuState state{c.action, 6, false, true, 3};
        MqgsPauseInput input;
        input.pressedKey = c.key;
        input.escPressed = c.escape;
        MqgsPauseMenuContext context{settings, state, input, nullptr, t};
        // A refused key keeps the editor open on the same action for another try. A free key, the
        // action's own key or Escape ends the edit by setting bindingAction to 6; with Escape the
        // old code stays, 53 for Insert coin.
        mqgsStepBinding(context);
        EXPECT_EQ(settings.p1Bindings[static_cast<size_t>(c.action)], c.boundTo);
        EXPECT_EQ(state.bindingAction, c.stillBinding);
        EXPECT_EQ(mqgsBindingHint(context), c.hint);
        if (c.stillBinding == 6) {
            EXPECT_EQ(state.conflictAction, 6);
            EXPECT_FALSE(state.quitConfirmOpen);
            EXPECT_EQ(state.practiceChapter, 3u);
        }
    }
    // Both bindings stay when the key was taken.
    MqgsPauseSettings settings;
    MqgsPauseMenuState state{0, 6, false, false, 0};
    MqgsPauseInput input;
    input.pressedKey = 257;
    MqgsPauseMenuContext context{settings, state, input, nullptr, t};
    mqgsStepBinding(context);
    EXPECT_EQ(state.conflictAction, 3);
    EXPECT_EQ(settings.p1Bindings, (MqgsPauseSettings{}.p1Bindings));
    // An action index outside the table is no binding at all.
    state.bindingAction = 9;
    // The input still holds key 257 and the table has six rows, so index 9 must be turned away
    // before it is used for a lookup.
    mqgsStepBinding(context);
    EXPECT_EQ(settings.p1Bindings, (MqgsPauseSettings{}.p1Bindings));
}

TEST(MqgsPauseMenu, APlayerTwoButtonBelongsToOneAction) {
    MqgsPauseSettings s;
    mqgsAssignPlayerTwoButton(s, 0, 7);
    mqgsAssignPlayerTwoButton(s, 3, 15);
    mqgsAssignPlayerTwoButton(s, 1, 7);  // "A / Cross" for Reload takes it from Shoot
    // Button 0 is the default and several actions may have it; another button has one owner. The
    // array goes from {7, 0, 0, 0, 0} to {7, 0, 0, 15, 0}, then 7 moves to index 1 and leaves 0
    // behind.
    EXPECT_EQ(s.p2Buttons, (std::array<int32_t, 5>{0, 7, 0, 15, 0}));
    mqgsAssignPlayerTwoButton(s, 3, 0);  // the default takes nothing away
    EXPECT_EQ(s.p2Buttons, (std::array<int32_t, 5>{0, 7, 0, 0, 0}));
    mqgsAssignPlayerTwoButton(s, 5, 3);
    EXPECT_EQ(s.p2Buttons, (std::array<int32_t, 5>{0, 7, 0, 0, 0}));
}

// One menu frame through the layer, with the pointer at (x, y).
MqgsPauseAction menuFrame(MqgsPauseSettings& settings, MqgsPauseMenuState& state, float x, float y, bool down,
                          MqgsPauseCapture* capture = nullptr) {
    MqgsPauseInput input;
    input.mouseX = x;
    input.mouseY = y;
    input.leftButton = down;
    return mqgsPresentPauseMenu(settings, state, input, capture);
}

// The layer open on a 640 x 480 window with the menu tables above.
struct MenuLayer {
    // The body runs after the members are built, so the tables are set once the layer has been
    // opened. window is declared before layer because layer takes its address, and so it is also
    // destroyed after it.
    MenuLayer() { mqgsLayerState().menuTables = tables(); }
    const MqgsNativeWindow window = layer_test::fakeWindow(640, 480);
    OpenLayer layer{&window};
};

TEST(MqgsPauseMenu, TheCaptureShowsTheButtonWhereItsCentreWasStored) {
    const MenuLayer menu;
    ASSERT_TRUE(menu.layer.ok) << menu.layer.error;
    MqgsPauseSettings settings;
    MqgsPauseMenuState state;
    MqgsPauseCapture capture;
    EXPECT_EQ(menuFrame(settings, state, -1000, -1000, false, &capture), MqgsPauseAction::None);
    ASSERT_EQ(capture.width, 640);
    ASSERT_EQ(capture.height, 480);
    ASSERT_EQ(capture.pixels.size(), 640u * 480 * 4);
    ASSERT_GT(capture.resumeX, 0);
    const auto at = [&](float x, float y) {
        const size_t i = (size_t(y) * 640 + size_t(x)) * 4;
        return std::array<int, 3>{capture.pixels[i], capture.pixels[i + 1], capture.pixels[i + 2]};
    };
    // The button's face at the centre's height, on both sides of its label (the built-in font's glyphs cover
    // the centre itself).
    const float m = std::min(480 / 540.0f, 640 / 550.0f);
    const std::array<int, 3> expected{125, 46, 69};  // the menu's button colour (0.49, 0.18, 0.27)
    for (const float dx : {-65 * m, 65 * m}) {
        const std::array<int, 3> face = at(capture.resumeX + dx, capture.resumeY);
        for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(face[c], expected[c], 2) << dx;
    }
    // m is 480 / 540, about 0.889, so the samples at 65 m lie 58 pixels from the centre, inside
    // the edge at 69, and this one at 85 m lies 76 pixels out.
    const std::array<int, 3> outside = at(capture.resumeX - 85 * m, capture.resumeY);
    EXPECT_NE(outside, expected) << "the button ends 77.5 m from its centre";
    EXPECT_GT(capture.quitX, capture.resumeX);
    EXPECT_EQ(capture.retryX, -1);       // a normal game has no Retry
    EXPECT_GT(capture.volumeSixtyX, 0);  // the Audio tab is open first

    // Pressing and releasing the pointer on the button resumes.
    MqgsPauseAction action = MqgsPauseAction::None;
    // Even frames hold the button down and odd ones let it go, so two frames make one click. The
    // limit of eight makes a dead button fail the test instead of looping forever.
    for (int frame = 0; frame < 8 && action == MqgsPauseAction::None; ++frame)
        action = menuFrame(settings, state, capture.resumeX, capture.resumeY, frame % 2 == 0);
    EXPECT_EQ(action, MqgsPauseAction::Resume);
}

// One menu frame with the pointer away and one key held.
MqgsPauseAction keyFrame(MqgsPauseSettings& settings, MqgsPauseMenuState& state, int key, bool takeFocus = false) {
    MqgsPauseInput input;
    input.mouseX = input.mouseY = -1000;
    if (key >= 0) input.keys[static_cast<size_t>(key)] = 1;
    input.takeFocus = takeFocus;
    return mqgsPresentPauseMenu(settings, state, input, nullptr);
}

// Keyboard navigation: the focus starts on the Audio tab's first slider, four steps down lie its other three
// and "Resume Game"; Space and Enter press it alike.
TEST(MqgsPauseMenu, SpaceOrEnterOnTheFocusedResumeGameResumes) {
    for (const int activate : {int{kMqgsKeySpace}, int{kMqgsKeyEnter}}) {
        SCOPED_TRACE(activate == kMqgsKeySpace ? "Space" : "Enter");
        const MenuLayer menu;
        ASSERT_TRUE(menu.layer.ok) << menu.layer.error;
        MqgsPauseSettings settings;
        MqgsPauseMenuState state;
        keyFrame(settings, state, -1, true);
        keyFrame(settings, state, -1);
        for (int i = 0; i < 4; ++i) {
            // The frame without a key after each press makes these four separate steps rather than
            // one long hold.
            EXPECT_EQ(keyFrame(settings, state, kMqgsKeyDown), MqgsPauseAction::None);
            EXPECT_EQ(keyFrame(settings, state, -1), MqgsPauseAction::None);
        }
        MqgsPauseAction action = MqgsPauseAction::None;
        for (int frame = 0; frame < 4 && action == MqgsPauseAction::None; ++frame)
            action = keyFrame(settings, state, frame % 2 == 0 ? activate : -1);
        EXPECT_EQ(action, MqgsPauseAction::Resume);
        mqgsDismissPauseMenu();
    }
}

TEST(MqgsPauseMenu, QuitConfirmationAndPractice) {
    const MenuLayer menu;
    ASSERT_TRUE(menu.layer.ok) << menu.layer.error;
    MqgsPauseSettings settings;
    // practiceChapter 4 makes this a practice game, which adds Retry to the right of Resume.
    MqgsPauseMenuState state{6, 6, false, false, 4};
    MqgsPauseCapture capture;
    menuFrame(settings, state, -1000, -1000, false, &capture);
    EXPECT_GT(capture.retryX, capture.resumeX);

    // Quit opens the confirmation; its own Quit Game confirms.
    MqgsPauseAction action = MqgsPauseAction::None;
    for (int frame = 0; frame < 8 && !state.quitConfirmOpen; ++frame)
        menuFrame(settings, state, capture.quitX, capture.quitY, frame % 2 == 0);
    ASSERT_TRUE(state.quitConfirmOpen);
    // The position has to come from a frame drawn with the confirmation open, since quitX and
    // quitY then give the centre of its own Quit Game button.
    MqgsPauseCapture confirm;
    menuFrame(settings, state, -1000, -1000, false, &confirm);
    for (int frame = 0; frame < 8 && action == MqgsPauseAction::None; ++frame)
        action = menuFrame(settings, state, confirm.quitX, confirm.quitY, frame % 2 == 0);
    EXPECT_EQ(action, MqgsPauseAction::Quit);

    // Escape closes the confirmation.
    state.quitConfirmOpen = true;
    MqgsPauseInput escape;
    escape.escPressed = true;
    mqgsPresentPauseMenu(settings, state, escape, nullptr);
    EXPECT_FALSE(state.quitConfirmOpen);
    mqgsDismissPauseMenu();
}

}  // namespace
