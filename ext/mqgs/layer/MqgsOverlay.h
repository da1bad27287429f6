#pragma once
// The UI drawn over every presented frame: the two players' crosshairs, the input prompt and the frame-rate
// text, or, while the game is paused, the pause menu alone. The overlay owns the UI context on the GS thread;
// the three setters may be called from any thread and store single words read at the next frame.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <imgui.h>

#include "ext/mqgs/ImGuiManager.h"
#include "ext/mqgs/layer/MqgsPacing.h"
#include "platform/imgui/ImGuiCompat.h"

class GSDevice;
class GSTexture;
struct MqgsPauseMenuContext;

// The crosshair word: bits 0-15 y and 16-31 x as 16-bit fractions of the display, 32-39 style + 1 (0 hidden),
// 40-48 size percent, 49-57 line thickness percent. A negative style gives 0.
uint64_t mqgsCrosshairWord(int32_t style, float x, float y, int32_t sizePercent, int32_t thicknessPercent);
// The radius unit of the crosshairs: display height / 72, held to 9..27.
float mqgsCrosshairBaseRadius(float displayHeight);

struct MqgsCrosshairImage {
    ImTextureID texture = nullptr;
    int32_t width = 0;
    int32_t height = 0;
};

// Draws the crosshairs of both non-zero words into the list (the foreground list of a frame).
void mqgsDrawCrosshairs(ImDrawList& list, ImVec2 display, const std::array<uint64_t, 2>& words,
                        const std::array<MqgsCrosshairImage, 2>& images);
// The input prompt of a mode (0 none, below 0 Raw Input unavailable, 1 or 2 the player's trigger).
void mqgsDrawInputPrompt(ImDrawList& list, ImVec2 display, int32_t mode, ImFont* font);
void mqgsDrawFps(ImDrawList& list, ImVec2 display, double framesPerSecond);
// The prompt text of a mode; null for 0.
const char* mqgsInputPromptText(int32_t mode);

// The custom crosshair image of a player (0 or 1) from ZOR7_CUSTOM_CROSSHAIR or ZOR7_P2_CUSTOM_CROSSHAIR: a PNG
// of at most 512 x 512 made into a sampled texture of the device. Null when the variable is unset or empty, and,
// with the refusal written to standard error, when the file is not such a PNG or the texture cannot be made.
GSTexture* mqgsLoadCustomCrosshair(GSDevice& device, int player);
// The TrueType font folder/name added at the atlas's default size, or the fallback when it is not a file.
ImFont* mqgsLoadFontOrFallback(const std::string& folder, const char* name, ImFont* fallback);

class MqgsOverlay final : public ImGuiOverlay {
public:
    explicit MqgsOverlay(MqgsClock clock);
    ~MqgsOverlay() override;

    bool Initialize() override;
    void Shutdown() override;
    void WindowResized() override;
    void NewFrame() override;
    void DrawOverlays() override;
    void DiscardFrame() override;
    UiDrawFrame TakeDrawFrame() override;

    // Any thread.
    void setCrosshair(int32_t player, uint64_t word);
    void setInputPrompt(int32_t mode) { m_prompt.store(mode); }
    void setShowFps(bool show) { m_showFps.store(show ? 1 : 0); }

    // GS thread.
    bool hasContext() const { return m_context != nullptr; }
    void makeCurrent() const { ImGui::SetCurrentContext(m_context); }
    // The pause menu to draw in place of the overlay during the next presents; null ends it.
    void publishPauseMenu(MqgsPauseMenuContext* context) { m_pauseMenu = context; }
    imgui_compat::InputEvents& input() { return m_input; }
    ImFont* regularFont() const { return m_regularFont; }
    ImFont* titleFont() const { return m_titleFont; }
    bool hasCustomCrosshair(int player) const;
    const MqgsFpsCounter& fps() const { return m_fps; }

private:
    void beginFrame();

    MqgsClock m_clock;
    ImGuiContext* m_context = nullptr;
    std::unique_ptr<ImGuiTextureList> m_textures;
    imgui_compat::InputEvents m_input;
    ImFont* m_regularFont = nullptr;
    ImFont* m_titleFont = nullptr;
    std::array<GSTexture*, 2> m_customCrosshairs{};
    int64_t m_lastFrame = 0;
    MqgsPauseMenuContext* m_pauseMenu = nullptr;
    MqgsFpsCounter m_fps;

    std::array<std::atomic<uint64_t>, 2> m_crosshairs{};
    std::atomic<int32_t> m_prompt{0};
    std::atomic<int32_t> m_showFps{0};
};

// The process-wide overlay the layer installs while it is open.
MqgsOverlay& mqgsOverlay();
