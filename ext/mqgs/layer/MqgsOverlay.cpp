/*
 * Turns the words stored by the setters into ImGui draw commands and hands out each finished frame
 * as a plain copy. Initialize creates the context, textures and fonts and opens a first frame.
 * DrawOverlays adds shapes to the open frame, TakeDrawFrame closes and copies it, and NewFrame
 * opens the next; DiscardFrame closes a frame unrendered and opens another at once. Only the
 * crosshair words, the prompt mode and the frame-rate flag are atomic, so everything else must
 * stay on the thread that owns the context.
 */
#include "ext/mqgs/layer/MqgsOverlay.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <imgui_internal.h>

#include "common/EnvOptions.h"
#include "common/FsUtil.h"
#include "common/PathUtil.h"
#include "common/RgbaImage.h"
#include "ext/mqgs/layer/MqgsPauseMenu.h"
#include "ext/mqgs/layer/MqgsRing.h"
#include "moltra/GS/GSGlobals.h"

namespace {

constexpr int32_t kMaxCrosshairImage = 512;
constexpr float kFontAtlasPixels = 13.0f;  // the UI library's default font size
constexpr float kLineReach = 1.28f;        // crosshair lines reach this many radii from the centre
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

struct StyleColour {
    uint8_t r, g, b;
};
// Indexed by style 0 to 2. Styles 3 and 4 never read it, as they draw in black and white or from
// an image.
constexpr StyleColour kStyleColours[3] = {{251, 206, 255}, {64, 206, 255}, {251, 72, 95}};

// The UI library's default font: the one named as default, else the first in the atlas.
ImFont* defaultFont() {
    // Null when no default is set and the atlas holds no font, so callers need an atlas that is
    // already filled.
    const ImGuiIO& io = ImGui::GetIO();
    return io.FontDefault ? io.FontDefault : io.Fonts->Fonts.empty() ? nullptr : io.Fonts->Fonts[0];
}

// PNG stores its sizes with the high byte first: 00 00 02 00 gives 512. Each byte is widened
// before the shift so that a high top byte cannot overflow a signed int.
uint32_t bigEndian32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// A circle (style 1) or square (style 2), then the two lines through the centre.
void drawFigure(ImDrawList& list, int style, ImVec2 centre, float r, float width, ImU32 colour) {
    // Other styles match neither test and get the two lines alone. A segment count of 0 lets ImGui
    // choose one to suit the radius.
    if (style == 1) list.AddCircle(centre, r, colour, 0, width);
    if (style == 2)
        list.AddRect(ImVec2(centre.x - r, centre.y - r), ImVec2(centre.x + r, centre.y + r), colour, 0, 0, width);
    list.AddLine(ImVec2(centre.x - kLineReach * r, centre.y), ImVec2(centre.x + kLineReach * r, centre.y), colour,
                 width);
    list.AddLine(ImVec2(centre.x, centre.y - kLineReach * r), ImVec2(centre.x, centre.y + kLineReach * r), colour,
                 width);
}

void reportCustomCrosshair(int player, const RgbaImage* loaded) {
    if (loaded)
        std::fprintf(stderr, "[ZOR7 SIGHT] loaded Player %d custom PNG (%u x %u)\n", player + 1, loaded->width,
                     loaded->height);
    else
        std::fprintf(stderr, "[ZOR7 SIGHT] could not load Player %d custom PNG\n", player + 1);
}

}  // namespace

// Packing everything into one word lets a single atomic store replace the whole crosshair, so the
// drawing thread never mixes an old position with a new style.
uint64_t mqgsCrosshairWord(int32_t style, float x, float y, int32_t sizePercent, int32_t thicknessPercent) {
    if (style < 0) return 0;
    // The cast drops the fraction, so 0.5 becomes 32767. Clamping first keeps an off-screen aim on
    // the edge and stops x from spilling into the style bits.
    const auto x16 = static_cast<uint64_t>(std::clamp(x, 0.0f, 1.0f) * 65535.0f);
    const auto y16 = static_cast<uint64_t>(std::clamp(y, 0.0f, 1.0f) * 65535.0f);
    // Style, size and thickness go in unmasked, so style + 1 must fit 8 bits and each percentage
    // must lie in 0 to 511; a larger value would run into the next field. Storing style + 1 keeps
    // style 0 at the top left corner distinct from the hidden word 0.
    return y16 | x16 << 16 | (static_cast<uint64_t>(style) + 1) << 32 | static_cast<uint64_t>(sizePercent) << 40 |
           static_cast<uint64_t>(thicknessPercent) << 49;
}

// A height of 1080 gives 15 and 720 gives 10. The limits take over below 648 and above 1944.
float mqgsCrosshairBaseRadius(float displayHeight) {
    return std::clamp(displayHeight / 72.0f, 9.0f, 27.0f);
}

// Unpacks each word with the same shifts that mqgsCrosshairWord uses, so the two must change
// together. Player 2 is drawn second and lies on top where the crosshairs overlap.
void mqgsDrawCrosshairs(ImDrawList& list, ImVec2 display, const std::array<uint64_t, 2>& words,
                        const std::array<MqgsCrosshairImage, 2>& images) {
    const float c = mqgsCrosshairBaseRadius(display.y);
    for (size_t player = 0; player < 2; ++player) {
        const uint64_t word = words[player];
        const auto styleField = static_cast<uint32_t>((word >> 32) & 0xFF);
        if (word == 0 || styleField == 0) continue;
        int style = static_cast<int>(styleField) - 1;
        const auto sizePercent = static_cast<float>((word >> 40) & 0x1FF);
        const auto thicknessPercent = static_cast<float>((word >> 49) & 0x1FF);
        // At height 1080 a size of 100 percent gives r = 15. Line widths below scale with both r
        // and t, so a larger crosshair also gets thicker lines.
        const float r = sizePercent * c / 100.0f;
        const float t = thicknessPercent / 100.0f;
        const ImVec2 centre(static_cast<float>(word >> 16 & 0xFFFF) * display.x / 65535.0f,
                            static_cast<float>(word & 0xFFFF) * display.y / 65535.0f);

        const MqgsCrosshairImage& image = images[player];
        if (style == 4 && image.texture && image.width > 0 && image.height > 0) {
            // Scales the longer side to the full span of the crosshair lines and keeps the aspect
            // ratio. With r = 15 a 256 x 128 image has k = 19.2 / 256 = 0.075, so its half size is
            // 19.2 x 9.6.
            const float k = kLineReach * r / static_cast<float>(std::max(image.width, image.height));
            const ImVec2 half(k * static_cast<float>(image.width), k * static_cast<float>(image.height));
            list.AddImage(image.texture, ImVec2(centre.x - half.x, centre.y - half.y),
                          ImVec2(centre.x + half.x, centre.y + half.y), ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE);
            continue;
        }
        // An image style without a usable texture falls back to the black and white cross, so the
        // player still has something to aim with.
        if (style == 4) style = 3;
        if (style == 3) {
            // The wider black pass goes first and stays visible as an outline around the white
            // one. With r = 15 and t = 1 the widths are 4.9 and 2.25; the added 1 keeps an outline
            // even at thickness 0.
            drawFigure(list, style, centre, r, 1.0f + 0.26f * r * t, IM_COL32(0, 0, 0, 255));
            drawFigure(list, style, centre, r, 0.15f * r * t, IM_COL32(255, 255, 255, 255));
            continue;
        }
        // Styles 0 to 2; a style past the table draws as the standard one.
        const StyleColour& b = kStyleColours[style >= 0 && style <= 2 ? style : 0];
        // Two faint, wide passes under the sharp one give a glow. With r = 15 and t = 1 the widths
        // go 6.15, 3.75, then 1.65, while the alpha rises from 27 through 70 to 236.
        if (style == 1 || style == 2) {
            drawFigure(list, style, centre, r, 0.41f * r * t, IM_COL32(b.r, b.g, b.b, 27));
            drawFigure(list, style, centre, r, 0.25f * r * t, IM_COL32(b.r, b.g, b.b, 70));
        }
        drawFigure(list, style, centre, r, 0.11f * r * t, IM_COL32(b.r, b.g, b.b, 236));
        // The centre dot depends on the radius only, so the thickness setting does not change it.
        list.AddCircleFilled(centre, 0.1f * r, IM_COL32(255, 247, 241, 252));
    }
}

const char* mqgsInputPromptText(int32_t mode) {
    if (mode == 0) return nullptr;
    if (mode < 0) return "Raw Input unavailable. Reopen Controls to choose another input mode.";
    if (mode == 1) return "Aim at the screen and pull the Player 1 trigger";
    // Every mode above 1 ends here, not just 2.
    return "Aim at the screen and pull the Player 2 trigger";
}

void mqgsDrawInputPrompt(ImDrawList& list, ImVec2 display, int32_t mode, ImFont* font) {
    const char* text = mqgsInputPromptText(mode);
    if (!text) return;
    if (!font) font = defaultFont();
    // Text height follows the display: 1080 gives about 32.7 pixels, held to 16 to 60.
    const float s = std::clamp(display.y / 33.0f, 16.0f, 60.0f);
    const float wrap = 0.88f * display.x;
    // Measured with the same size and wrap width that AddText gets below; if they differed, the
    // box would no longer fit the text.
    const ImVec2 size = font->CalcTextSizeA(s, FLT_MAX, wrap, text);
    const ImVec2 at((display.x - size.x) * 0.5f, 0.08f * display.y);
    // The box goes into the list before the text, or it would cover it. It reaches one text height
    // past each side and 0.4 of one above and below.
    list.AddRectFilled(ImVec2(at.x - s, at.y - 0.4f * s), ImVec2(at.x + size.x + s, at.y + size.y + 0.4f * s),
                       IM_COL32(22, 12, 21, 238), 0.3f * s);
    list.AddText(font, s, at, IM_COL32(255, 228, 230, 255), text, nullptr, wrap);
}

void mqgsDrawFps(ImDrawList& list, ImVec2 display, double framesPerSecond) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f FPS", framesPerSecond);
    ImFont* font = defaultFont();
    const float f = std::max(display.y / 36.0f, 16.0f);
    const float g = std::max(f / 16.0f, 1.0f);
    // The dark copy, shifted by g, is drawn first as a shadow that keeps the figure readable on a
    // bright picture. At height 1080, f is 30 and g is 1.875.
    list.AddText(font, f, ImVec2(0.5f * f + g, 0.4f * f + g), IM_COL32(0, 0, 0, 200), text);
    list.AddText(font, f, ImVec2(0.5f * f, 0.4f * f), IM_COL32(255, 230, 64, 255), text);
}

GSTexture* mqgsLoadCustomCrosshair(GSDevice& device, int player) {
    const char* path = processEnvironment(player == 0 ? "ZOR7_CUSTOM_CROSSHAIR" : "ZOR7_P2_CUSTOM_CROSSHAIR");
    if (!path || !*path) return nullptr;
    FsUtil::ManagedFile file = FsUtil::OpenManagedFile(path, "rb");
    // Just enough of a PNG to learn its size: 8 signature bytes, a 4-byte chunk length, the tag
    // IHDR at 12, the width at 16 and the height at 20.
    uint8_t header[24];
    RgbaImage image;
    const bool headerOk = file && std::fread(header, 1, sizeof header, file.get()) == sizeof header &&
                          std::memcmp(header, kPngSignature, sizeof kPngSignature) == 0 &&
                          std::memcmp(header + 12, "IHDR", 4) == 0;
    // A missing or malformed file gives size 0 and so fails the range test below, which also keeps
    // fseek from being reached with a null file.
    const uint32_t width = headerOk ? bigEndian32(header + 16) : 0;
    const uint32_t height = headerOk ? bigEndian32(header + 20) : 0;
    // The size is checked before decoding, so an oversized image is refused without unpacking its
    // pixels. The rewind is needed because the header read has moved the file position.
    if (width < 1 || width > kMaxCrosshairImage || height < 1 || height > kMaxCrosshairImage ||
        std::fseek(file.get(), 0, SEEK_SET) != 0 || !image.LoadFromFile("crosshair.png", file.get())) {
        reportCustomCrosshair(player, nullptr);
        return nullptr;
    }
    const auto w = static_cast<int32_t>(image.width), h = static_cast<int32_t>(image.height);
    GSTexture* texture = device.ObtainSampledTexture(w, h, 1, gs_texture_format::kColor, false);
    // The row pitch is width * 4 bytes, one byte for each RGBA channel. A texture whose upload
    // fails goes back to the pool here, since the caller only sees null.
    if (!texture || !texture->UploadRect(GSRect{0, 0, w, h}, image.pixels.data(), image.width * 4, 0)) {
        if (texture) device.ReturnTextureToPool(texture);
        reportCustomCrosshair(player, nullptr);
        return nullptr;
    }
    reportCustomCrosshair(player, &image);
    return texture;
}

ImFont* mqgsLoadFontOrFallback(const std::string& folder, const char* name, ImFont* fallback) {
    const std::string path = PathUtil::Join(folder, name);
    // Checked first because ImGui can assert on a font file it cannot open, and these fonts are
    // optional.
    if (!FsUtil::FileExists(path.c_str())) return fallback;
    ImFont* font = ImGui::GetIO().Fonts->AddFontFromFileTTF(path.c_str(), kFontAtlasPixels);
    return font ? font : fallback;
}

// m_fps must read the clock from the member, because the parameter has already been moved from.
// This relies on m_clock being declared before m_fps.
MqgsOverlay::MqgsOverlay(MqgsClock clock) : m_clock(std::move(clock)), m_fps(m_clock.now) {}

// Does not call Shutdown, which is the step that destroys the context and gives the crosshair
// textures back.
MqgsOverlay::~MqgsOverlay() = default;

bool MqgsOverlay::Initialize() {
    m_context = ImGui::CreateContext();
    // CreateContext makes the new context current only when there was none, so it is selected
    // explicitly.
    ImGui::SetCurrentContext(m_context);
    ImGuiIO& io = ImGui::GetIO();
    // Null names keep ImGui from writing its settings and log files to the working directory.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    m_textures = std::make_unique<ImGuiTextureList>();
    io.DisplayFramebufferScale = ImVec2(1, 1);
    GSDevice* device = ActiveGSDevice.get();
    io.DisplaySize = device ? ImVec2(static_cast<float>(device->window.surfaceWidth),
                                     static_cast<float>(device->window.surfaceHeight))
                            : ImVec2(0, 0);

    if (device)
        for (int player = 0; player < 2; ++player) {
            // A failed load leaves the slot as it was. A texture still held from before is
            // returned first, so it is not lost when the slot is overwritten.
            if (GSTexture* loaded = mqgsLoadCustomCrosshair(*device, player)) {
                if (m_customCrosshairs[static_cast<size_t>(player)])
                    device->ReturnTextureToPool(m_customCrosshairs[static_cast<size_t>(player)]);
                m_customCrosshairs[static_cast<size_t>(player)] = loaded;
            }
        }

    // The default font goes in first, so it is the one defaultFont finds at index 0. The title
    // font falls back to the regular font, which itself falls back to the default.
    m_regularFont = m_titleFont = io.Fonts->AddFontDefault();
    if (const char* windir = processEnvironment("WINDIR")) {
        const std::string folder = PathUtil::Join(windir, "Fonts");
        m_regularFont = mqgsLoadFontOrFallback(folder, "ARIALN.TTF", m_regularFont);
        m_titleFont = mqgsLoadFontOrFallback(folder, "georgiab.ttf", m_regularFont);
    }
    // All fonts must be in the atlas by now, since its texture is built from them.
    m_textures->AddFontAtlas();
    // The atlas texture is made now, so that the first frame's draw commands already name it.
    if (device) device->UpdateImGuiTextures();

    // Leaves a frame open on return, so DrawOverlays can be called without a NewFrame before it.
    m_lastFrame = m_clock.now();
    beginFrame();
    return true;
}

// Does nothing on a second call. Textures are released while the context still exists. The
// setters' atomics are left alone, so crosshairs, prompt and frame-rate flag carry over to the
// next Initialize.
void MqgsOverlay::Shutdown() {
    if (!m_context) return;
    ImGui::SetCurrentContext(m_context);
    for (GSTexture*& texture : m_customCrosshairs) {
        if (texture) RecycleToActiveDevice(texture);
        texture = nullptr;
    }
    if (GSDevice* device = ActiveGSDevice.get()) device->ReleaseImGuiTextures();
    m_textures.reset();
    ImGui::DestroyContext(m_context);
    m_context = nullptr;
    m_regularFont = m_titleFont = nullptr;
    m_pauseMenu = nullptr;
    m_fps.stop();
}

void MqgsOverlay::WindowResized() {
    if (!m_context) return;
    ImGui::SetCurrentContext(m_context);
    if (GSDevice* device = ActiveGSDevice.get())
        ImGui::GetIO().DisplaySize =
            ImVec2(static_cast<float>(device->window.surfaceWidth), static_cast<float>(device->window.surfaceHeight));
}

// Expects the context to be current and the previous frame to be closed, as ImGui asserts when a
// frame is begun inside another.
void MqgsOverlay::beginFrame() {
    const int64_t now = m_clock.now();
    ImGuiIO& io = ImGui::GetIO();
    // ImGui needs a time step above zero, so two frames on the same clock reading still advance by
    // 1 ms.
    io.DeltaTime = std::max(static_cast<float>(static_cast<double>(now - m_lastFrame) / 1e9), 0.001f);
    m_lastFrame = now;
    // Input has to reach the io object before ImGui::NewFrame, which works out the mouse and key
    // state for the frame.
    m_input.ApplyTo(io);
    ImGui::NewFrame();
}

void MqgsOverlay::NewFrame() {
    if (!m_context) return;
    ImGui::SetCurrentContext(m_context);
    beginFrame();
}

void MqgsOverlay::DiscardFrame() {
    if (!m_context) return;
    ImGui::SetCurrentContext(m_context);
    ImGui::EndFrame();
    beginFrame();
}

// Ends the open frame without starting another, so NewFrame has to follow. Without a context or an
// open frame, as on a second call in a row, the result is empty.
UiDrawFrame MqgsOverlay::TakeDrawFrame() {
    UiDrawFrame frame;
    if (!m_context) return frame;
    ImGui::SetCurrentContext(m_context);
    if (!m_context->WithinFrameScope) return frame;
    ImGui::Render();
    const ImDrawData* data = ImGui::GetDrawData();
    if (!data) return frame;
    // Positions and clip rectangles are shifted by this origin, so that the copy counts from the
    // top left corner of the display.
    const ImVec2 origin = data->DisplayPos;
    frame.displayWidth = data->DisplaySize.x;
    frame.displayHeight = data->DisplaySize.y;
    for (int n = 0; n < data->CmdListsCount; ++n) {
        const ImDrawList& from = *data->CmdLists[n];
        // Vertices and indices are copied because ImGui reuses its own buffers in the next frame.
        UiDrawList& to = frame.lists.emplace_back();
        to.vertices.reserve(static_cast<size_t>(from.VtxBuffer.Size));
        for (const ImDrawVert& v : from.VtxBuffer)
            to.vertices.push_back({v.pos.x - origin.x, v.pos.y - origin.y, v.uv.x, v.uv.y, v.col});
        to.indices.assign(from.IdxBuffer.begin(), from.IdxBuffer.end());
        for (const ImDrawCmd& cmd : from.CmdBuffer) {
            // A callback entry carries a function to run rather than triangles, so it has no place
            // in the copied command list.
            if (cmd.UserCallback) continue;
            to.commands.push_back({cmd.ClipRect.x - origin.x, cmd.ClipRect.y - origin.y, cmd.ClipRect.z - origin.x,
                                   cmd.ClipRect.w - origin.y, cmd.TextureId, cmd.ElemCount, cmd.IdxOffset,
                                   cmd.VtxOffset});
        }
    }
    return frame;
}

void MqgsOverlay::DrawOverlays() {
    if (!m_context) return;
    ImGui::SetCurrentContext(m_context);
    // Returning here leaves the frame-rate counter untouched while the menu is up.
    if (m_pauseMenu) {
        mqgsDrawPauseMenu(*m_pauseMenu);
        return;
    }
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImDrawList& list = *ImGui::GetForegroundDrawList();
    std::array<MqgsCrosshairImage, 2> images;
    // A player without a custom texture keeps a null entry, which makes style 4 fall back to the
    // plain cross.
    for (size_t i = 0; i < 2; ++i)
        if (GSTexture* texture = m_customCrosshairs[i])
            images[i] = {texture->ApiHandle(), texture->width, texture->height};
    mqgsDrawCrosshairs(list, display, {m_crosshairs[0].load(), m_crosshairs[1].load()}, images);
    mqgsDrawInputPrompt(list, display, m_prompt.load(), m_titleFont);
    if (m_showFps.load() != 0) {
        // Counts once for each overlay drawn. Switching the display off stops the counter, so that
        // hidden time is not averaged in when it comes back.
        m_fps.countFrame();
        mqgsDrawFps(list, display, m_fps.value());
    } else {
        m_fps.stop();
    }
}

// Needs no context, so a word stored before Initialize is drawn by the first overlay after it.
// Other player numbers are ignored.
void MqgsOverlay::setCrosshair(int32_t player, uint64_t word) {
    if (player == 0 || player == 1) m_crosshairs[static_cast<size_t>(player)].store(word);
}

bool MqgsOverlay::hasCustomCrosshair(int player) const {
    return (player == 0 || player == 1) && m_customCrosshairs[static_cast<size_t>(player)] != nullptr;
}

MqgsOverlay& mqgsOverlay() {
    // Built on the first call; C++ guarantees that this happens once even when several threads
    // arrive together.
    static MqgsOverlay overlay(mqgsSystemClock());
    return overlay;
}

void mqgsSetCrosshair(int32_t player, int32_t style, float x, float y, int32_t sizePercent, int32_t thicknessPercent) {
    mqgsOverlay().setCrosshair(player, mqgsCrosshairWord(style, x, y, sizePercent, thicknessPercent));
}

void mqgsSetInputPrompt(int32_t mode) {
    mqgsOverlay().setInputPrompt(mode);
}

void mqgsSetShowFps(bool show) {
    mqgsOverlay().setShowFps(show);
}
