/*
 * Moves the pause settings record from the environment into the running system and out to a text
 * file, and also works out Player 2's pad buttons and manages the sight cursor. Loading checks
 * ranges through readEnvInt, then adds checks where a range is too loose, as for key codes and
 * button clashes. Applying and saving both start from that same record. Binding table rows match
 * the record's arrays by index, so their order matters. The cursor's state is separate and stays
 * with the caller in a SightCursor.
 */
#include "runtime/core/PauseSettings.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/window/WindowLibrary.h"
#include "runtime/core/HostOptions.h"
#include "runtime/core/PauseTables.h"
#include "runtime/iop/AudioOutputStream.h"
#include "runtime/iop/Spu2.h"

namespace {

// Outer bounds for the number read, wider than the set of usable codes: 100 passes here and is
// turned down later by bindableKey.
constexpr int32_t kBindingMin = -3, kBindingMax = 348;
constexpr int kSightImageSize = 64;
constexpr int kSightCenter = 32;

// The ranges have gaps, so 256 and 343 are refused although they lie within kBindingMin and
// kBindingMax.
bool bindableKey(int32_t code) {
    const auto in = [code](int32_t lo, int32_t hi) { return code >= lo && code <= hi; };
    return in(-3, -1) || code == 32 || in(48, 57) || in(65, 90) || in(257, 269) || in(290, 301) || in(340, 342) ||
           in(344, 346);
}

// The record stores a position, so the preset is looked up by id. An unlisted id becomes 0, the
// same preset that presetId falls back to.
int32_t presetIndex(const ResolutionPreset& preset) {
    const auto presets = resolutionPresets();
    for (size_t i = 0; i < presets.size(); ++i)
        if (presets[i].id == preset.id) return static_cast<int32_t>(i);
    return 0;
}

std::string_view presetId(int32_t index) {
    const auto presets = resolutionPresets();
    return index >= 0 && static_cast<size_t>(index) < presets.size() ? presets[static_cast<size_t>(index)].id
                                                                      : presets[0].id;
}

}  // namespace

std::string_view sightName(int32_t index) {
    return index >= 0 && static_cast<size_t>(index) < kSightNames.size() ? kSightNames[static_cast<size_t>(index)]
                                                                          : std::string_view{};
}

int32_t sightIndexFromEnvironment(const char* variable, int32_t fallback) {
    const char* text = processEnvironment(variable);
    if (text == nullptr) return fallback;
    for (size_t i = 0; i < kSightNames.size(); ++i)
        if (kSightNames[i] == text) return static_cast<int32_t>(i);
    return fallback;
}

std::array<int32_t, 6> readPlayerOneBindings() {
    std::array<int32_t, 6> codes{};
    for (size_t i = 0; i < codes.size(); ++i) {
        const MqgsBindingRow& row = kPlayerOneBindingTable[i];
        codes[i] = readEnvInt(row.environmentVariable, row.defaultKey, kBindingMin, kBindingMax);
    }
    return codes;
}

// Sorts a copy so that equal codes end up side by side, where adjacent_find sees them; the
// caller's order, which ties codes to actions, stays untouched.
bool validPlayerOneBindings(const std::array<int32_t, 6>& codes) {
    std::array<int32_t, 6> sorted = codes;
    std::sort(sorted.begin(), sorted.end());
    if (!std::all_of(sorted.begin(), sorted.end(), bindableKey)) return false;
    return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

// Player 1's codes are taken or left as a whole, while other values fall back one by one. The CRT
// preset and light-gun border come from the live process values, not from variables read here.
MqgsPauseSettings loadSettingsFromEnvironment(const std::array<int32_t, 6>& p1Bindings) {
    MqgsPauseSettings s;
    const char* aa = processEnvironment("ZOR7_AA");
    const int32_t af = readEnvInt("ZOR7_AF", 0, 0, 16);
    s.masterVolume = readEnvInt("ZOR7_VOLUME_MASTER", 100, 0, 400);
    s.musicVolume = readEnvInt("ZOR7_VOLUME_MUSIC", 100, 0, 100);
    s.voiceVolume = readEnvInt("ZOR7_VOLUME_VOICE", 100, 0, 100);
    s.effectsVolume = readEnvInt("ZOR7_VOLUME_EFFECTS", 100, 0, 100);
    s.crtPreset = crtPresetIndex();
    s.fxaa = aa != nullptr && std::strcmp(aa, "fxaa") == 0;
    // The range 0 to 16 still lets through levels such as 3 or 12; those turn filtering off.
    s.anisotropicFiltering = (af == 2 || af == 4 || af == 8 || af == 16) ? af : 0;
    s.lightGunBorder = lightGunBorder();
    s.showFps = readEnvInt("ZOR7_SHOW_FPS", 0, 0, 1) != 0;
    s.resolutionIndex = presetIndex(findResolutionPreset());
    s.playerMode = readEnvInt("ZOR7_PLAYER_MODE", 0, 0, 3);
    s.vsync = readEnvInt("ZOR7_VSYNC", 0, 0, 1) != 0;
    s.p1Sight = sightIndexFromEnvironment("ZOR7_SIGHT", 0);
    s.p2Sight = sightIndexFromEnvironment("ZOR7_P2_SIGHT", 2);
    s.p1SightSize = readEnvInt("ZOR7_SIGHT_SIZE", 100, 50, 250);
    s.p2SightSize = readEnvInt("ZOR7_P2_SIGHT_SIZE", 100, 50, 250);
    s.p1SightThickness = readEnvInt("ZOR7_SIGHT_THICKNESS", 100, 50, 300);
    s.p2SightThickness = readEnvInt("ZOR7_P2_SIGHT_THICKNESS", 100, 50, 300);
    s.mouseAimOffsetX = readEnvInt("ZOR7_MOUSE_AIM_OFFSET_X", 0, -64, 64);
    s.mouseAimOffsetY = readEnvInt("ZOR7_MOUSE_AIM_OFFSET_Y", 0, -64, 64);
    // Player 2: shoot is always taken; each later row only with a button no earlier row holds (0 never collides).
    uint32_t taken = 0;
    for (size_t row = 0; row < kPlayerTwoPadTable.size(); ++row) {
        const int32_t button = readEnvInt(kPlayerTwoPadTable[row].environmentVariable, 0, 0, 17);
        // Unset must give an empty mask, since 1u << 0 would make two unset rows look like a
        // clash.
        const uint32_t bit = button != 0 ? 1u << button : 0;
        // With shoot and reload both set to 7, bit 7 is already taken at reload, which is skipped
        // and keeps the record's initial value.
        if (row != 0 && (taken & bit) != 0) continue;
        s.p2Buttons[row] = button;
        taken |= bit;
    }
    // One unusable or repeated code rejects all six, and the record keeps the bindings it was
    // constructed with.
    if (validPlayerOneBindings(p1Bindings)) s.p1Bindings = p1Bindings;
    return s;
}

// Resolution, sights, bindings, player mode and aim offsets are not touched here; only the values
// that can be pushed straight to their live targets are.
void applyPauseSettings(const MqgsPauseSettings& settings, const PauseSettingsTargets& targets) {
    masterVolumePercent().store(settings.masterVolume, std::memory_order_relaxed);
    orun::iop::effectsVolumePercent().store(settings.effectsVolume, std::memory_order_relaxed);
    if (targets.mixOffsets)
        targets.mixOffsets(volumeOffsetFromPercent(settings.musicVolume),
                           volumeOffsetFromPercent(settings.voiceVolume));
    crtPresetIndex() = settings.crtPreset;
    lightGunBorder() = settings.lightGunBorder;
    if (targets.renderer) {
        const RendererPictureOptions wanted{settings.fxaa, settings.anisotropicFiltering, settings.vsync};
        if (!(targets.renderer->pictureOptions() == wanted)) targets.renderer->postPictureOptions(wanted);
        targets.renderer->setShowFps(settings.showFps);
    }
}

std::string settingsFileText(const MqgsPauseSettings& s) {
    std::string text;
    const auto line = [&text](std::string_view key, auto value) { text += fmt::format("{}={}\n", key, value); };
    line("master", s.masterVolume);
    line("music", s.musicVolume);
    line("voice", s.voiceVolume);
    line("effects", s.effectsVolume);
    line("crt", s.crtPreset);
    // Flags are turned into 1 or 0 because fmt would print a bool as true or false.
    line("aa", s.fxaa ? 1 : 0);
    line("af", s.anisotropicFiltering);
    line("border", s.lightGunBorder);
    line("show_fps", s.showFps ? 1 : 0);
    line("vsync", s.vsync ? 1 : 0);
    line("resolution", presetId(s.resolutionIndex));
    line("sight", sightName(s.p1Sight));
    line("p2_sight", sightName(s.p2Sight));
    line("sight_size", s.p1SightSize);
    line("p2_sight_size", s.p2SightSize);
    line("sight_thickness", s.p1SightThickness);
    line("p2_sight_thickness", s.p2SightThickness);
    line("mouse_aim_offset_x", s.mouseAimOffsetX);
    line("mouse_aim_offset_y", s.mouseAimOffsetY);
    line("player_mode", s.playerMode);
    // Index i must mean the same action in the table and in the record; reordering one alone would
    // save codes under the wrong key.
    for (size_t i = 0; i < kPlayerOneBindingTable.size(); ++i) line(kPlayerOneBindingTable[i].settingsKey, s.p1Bindings[i]);
    for (size_t i = 0; i < kPlayerTwoPadTable.size(); ++i) line(kPlayerTwoPadTable[i].settingsKey, s.p2Buttons[i]);
    return text;
}

bool saveSettingsFile(const std::string& path, const MqgsPauseSettings& settings) {
    namespace fs = std::filesystem;
    if (path.empty()) return true;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    // The text goes to this file first, so a failed open or write leaves the earlier settings as
    // they were. The clock count serves only to tell temporary names apart.
    const std::string temporary = fmt::format("{}.{}.tmp", path, ns);
    std::error_code ignored;
    std::FILE* file = std::fopen(temporary.c_str(), "w");
    if (file == nullptr) return false;
    const std::string text = settingsFileText(settings);
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // Closing flushes buffered text, so a write error may first show up here.
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        fs::remove(temporary, ignored);
        return false;
    }
    std::error_code error;
    fs::rename(temporary, path, error);
    // A rename cannot cross file systems. In that case the content is copied over the target, and
    // the copy's result replaces the rename's error.
    if (error == std::errc::cross_device_link) {
        error.clear();
        fs::copy_file(temporary, path, fs::copy_options::overwrite_existing, error);
    }
    // After a successful rename there is nothing left to remove; after a copy or a failed move
    // this clears the leftover. Its own error is kept apart so that it cannot change the result.
    fs::remove(temporary, ignored);
    return !error;
}

// A configured button replaces the defaults. Otherwise the defaults lose each button that some row
// has claimed: with reload on 7 and shoot unset, shoot's 0x1080 loses 0x80 and leaves 0x1000,
// button 12. If nothing is left, the mask is 0 and the action cannot fire.
uint32_t p2ActionMask(const MqgsPauseSettings& settings, int row) {
    if (row < 0 || static_cast<size_t>(row) >= kPlayerTwoPadTable.size()) return 0;
    const int32_t own = settings.p2Buttons[static_cast<size_t>(row)];
    if (own != 0) return 1u << own;
    uint32_t mask = kPlayerTwoPadTable[static_cast<size_t>(row)].defaultMask;
    for (const int32_t button : settings.p2Buttons)
        if (button != 0) mask &= ~(1u << button);
    return mask;
}

namespace {

// Starts at button 1 because 0 stands for no button, so bit 0 of a mask has no effect.
bool anyPressed(const HostWindowLayer& window, int pad, uint32_t mask) {
    if (pad < 0) return false;
    for (int button = 1; button < platform::kGamepadButtonCount; ++button)
        if ((mask & (1u << button)) != 0 && window.isGamepadButtonPressed(pad, button)) return true;
    return false;
}

constexpr uint32_t bit(platform::GamepadButton button) {
    return 1u << static_cast<int>(button);
}

}  // namespace

// Looks at fixed buttons whatever the settings say; p2ActionPressed is the one that honours
// configured buttons.
bool p2ShootPressed(const HostWindowLayer& window, int pad) {
    using B = platform::GamepadButton;
    return anyPressed(window, pad, bit(B::RightTrigger2) | bit(B::RightFaceDown));
}

bool p2ReloadPressed(const HostWindowLayer& window, int pad) {
    using B = platform::GamepadButton;
    return anyPressed(window, pad, bit(B::LeftTrigger2) | bit(B::RightFaceRight));
}

bool p2StartPressed(const HostWindowLayer& window, int pad) {
    return anyPressed(window, pad, bit(platform::GamepadButton::MiddleRight));
}

bool p2ActionPressed(const HostWindowLayer& window, int pad, const MqgsPauseSettings& settings, int row) {
    return anyPressed(window, pad, p2ActionMask(settings, row));
}

// ---- Sight cursors ----

std::vector<uint8_t> drawSightImage(std::string_view name) {
    using platform::Color;
    platform::RgbaCanvas canvas(kSightImageSize, kSightImageSize);
    const bool circle = name == "blue-circle";
    const bool square = name == "red-square";
    if (circle || square) {
        const Color main = circle ? Color{64, 190, 255, 255} : Color{255, 57, 91, 255};
        // The glow is laid down from wide and faint to narrow and stronger, so it builds up
        // towards the middle of each line. The sharp shape follows and must stay on top.
        constexpr int kGlowWidths[] = {7, 5, 3};
        constexpr uint8_t kGlowAlpha[] = {22, 41, 78};
        for (size_t pass = 0; pass < 3; ++pass) {
            const int width = kGlowWidths[pass];
            const int half = width / 2;
            const Color glow{main.r, main.g, main.b, kGlowAlpha[pass]};
            canvas.fillRectangle(11, kSightCenter - half, 43, width, glow);
            canvas.fillRectangle(kSightCenter - half, 11, width, 43, glow);
            if (circle) {
                // Two rings mark the edges of the glow band: radius 15 and 21 in the first pass,
                // 17 and 19 in the last, closing in on 18.
                canvas.circleLines(kSightCenter, kSightCenter, 18 - half, glow);
                canvas.circleLines(kSightCenter, kSightCenter, 18 + half, glow);
            } else {
                canvas.rectangleLines(18, 18, 29, 29, width, glow);
            }
        }
        if (square) {
            canvas.rectangleLines(18, 18, 29, 29, 1, main);
            canvas.fillRectangle(12, 32, 41, 1, main);
            canvas.fillRectangle(32, 12, 1, 41, main);
        } else {
            canvas.circleLines(kSightCenter, kSightCenter, 18, main);
            canvas.fillRectangle(14, 31, 37, 3, main);
            canvas.fillRectangle(31, 14, 3, 37, main);
            // The sign mirrors each triangle across the centre: tips at 9 and 55 point inwards,
            // with bases at 2 and 62, still inside the 64 pixel canvas.
            for (const float s : {-1.0f, 1.0f}) {
                const float c = kSightCenter;
                canvas.fillTriangle({c + 23 * s, c}, {c + 30 * s, c - 3}, {c + 30 * s, c + 3}, main);
                canvas.fillTriangle({c, c + 23 * s}, {c - 3, c + 30 * s}, {c + 3, c + 30 * s}, main);
            }
        }
        canvas.fillCircle(kSightCenter, kSightCenter, 2, Color{255, 247, 241, 252});
    }
    const auto pixels = canvas.pixels();
    return {pixels.begin(), pixels.end()};
}

bool selectSightCursor(HostWindowLayer& window, SightCursor& cursor, std::string_view name) {
    if (name == "standard") {
        releaseSightCursor(window, cursor);
        return true;
    }
    if (name != "blue-circle" && name != "red-square") return false;
    // The same sight is already built, so the window is not called at all; installing it again is
    // the job of reapplySightCursor.
    if (cursor.cursor != 0 && cursor.name == name) return true;
    if (!window.isWindowReady()) return false;
    const std::vector<uint8_t> image = drawSightImage(name);
    // The new cursor is made before the old one is released, so a failure leaves the current
    // cursor and its record in place.
    const uint64_t made = window.createCursor(image, kSightImageSize, kSightImageSize, kSightCenter, kSightCenter);
    if (made == 0) return false;
    releaseSightCursor(window, cursor);
    // The name is kept as a view onto the constant table.
    cursor.name = name == kSightNames[1] ? kSightNames[1] : kSightNames[2];
    cursor.cursor = made;
    window.setCursor(made);
    return true;
}

// Clearing the record along with the handle makes a second call do nothing and keeps a destroyed
// handle from being installed again.
void releaseSightCursor(HostWindowLayer& window, SightCursor& cursor) {
    if (cursor.cursor != 0) window.destroyCursor(cursor.cursor);
    cursor = {};
}

void reapplySightCursor(HostWindowLayer& window, const SightCursor& cursor) {
    if (cursor.cursor != 0) window.setCursor(cursor.cursor);
}
