/*
 * Draws crosshairs, the input prompt and the frame-rate overlay into Dear ImGui lists and judges
 * them by their vertices, colours and commands, without a real graphics device. The drawing tests
 * set up a UiFrame, let the function add to the foreground list and then measure that list with
 * the helpers below. The MqgsOverlay tests supply a clock that the test moves itself. Copying a
 * frame and loading images use a GSDeviceHeadless, which is created before the work and dropped
 * after it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <tuple>

#include "common/RgbaImage.h"
#include "ext/mqgs/layer/MqgsOverlay.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Headless/GSDeviceHeadless.h"
#include "tests/ext/mqgs/layer/UiFrame.h"
#include "tests/runtime/core/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace {

const ImVec2 kDisplay(1280, 720);  // base radius 10

// The limits start inverted so that the first vertex replaces all four. For an empty list the
// minimum stays above the maximum.
struct Extents {
    float minX = 1e9f, minY = 1e9f, maxX = -1e9f, maxY = -1e9f;
};

// Takes in every vertex of the list, including those that a clip rectangle would later cut off.
Extents extentsOf(const ImDrawList& list) {
    Extents e;
    for (const ImDrawVert& v : list.VtxBuffer) {
        e.minX = std::min(e.minX, v.pos.x);
        e.maxX = std::max(e.maxX, v.pos.x);
        e.minY = std::min(e.minY, v.pos.y);
        e.maxY = std::max(e.maxY, v.pos.y);
    }
    return e;
}

// The packed colour must match exactly, alpha included. The faded edge vertices that ImGui adds
// for smoothing have alpha 0 and so do not count.
bool hasColour(const ImDrawList& list, ImU32 colour) {
    return std::any_of(list.VtxBuffer.begin(), list.VtxBuffer.end(),
                       [&](const ImDrawVert& v) { return v.col == colour; });
}

// The largest distance from the centre of the vertices of one colour.
float reachOf(const ImDrawList& list, ImU32 colour, ImVec2 centre) {
    // Stays 0 when no vertex has the colour, which would satisfy an upper limit by accident. Check
    // with hasColour before relying on such a limit.
    float reach = 0;
    for (const ImDrawVert& v : list.VtxBuffer)
        if (v.col == colour) reach = std::max(reach, std::hypot(v.pos.x - centre.x, v.pos.y - centre.y));
    return reach;
}

// The distance applies to each axis separately, so the accepted area is a square around the point,
// not a circle.
bool hasVertexNear(const ImDrawList& list, ImVec2 at, float distance) {
    return std::any_of(list.VtxBuffer.begin(), list.VtxBuffer.end(), [&](const ImDrawVert& v) {
        return std::abs(v.pos.x - at.x) <= distance && std::abs(v.pos.y - at.y) <= distance;
    });
}

TEST(MqgsCrosshair, WordLayout) {
    // From the low end: 0.25 * 65535 = 16383.75 is cut to 0x3FFF for y, 0.5 gives 0x7FFF for x,
    // and style 1 is stored as 2. The two percentages follow at bits 40 and 49, since 100 + (100
    // << 9) = 0xC864. Storing the style plus one leaves a word of 0 free to mean no crosshair,
    // which is what style -1 gives.
    EXPECT_EQ(mqgsCrosshairWord(1, 0.5f, 0.25f, 100, 100), 0x00C864027FFF3FFFu);
    EXPECT_EQ(mqgsCrosshairWord(-1, 0.5f, 0.5f, 100, 100), 0u);
    // Positions outside the screen are held at its edge: x 1.5 is stored as 0xFFFF and y -2 as 0.
    const uint64_t edge = mqgsCrosshairWord(0, 1.5f, -2.0f, 100, 100);
    EXPECT_EQ(edge & 0xFFFF, 0u);
    EXPECT_EQ(edge >> 16 & 0xFFFF, 0xFFFFu);
    // The radius does not grow in step with the height: from 360 to 2160 the height is six times
    // as large, the radius only three times.
    EXPECT_FLOAT_EQ(mqgsCrosshairBaseRadius(360), 9);
    EXPECT_FLOAT_EQ(mqgsCrosshairBaseRadius(720), 10);
    EXPECT_FLOAT_EQ(mqgsCrosshairBaseRadius(2160), 27);
}

TEST(MqgsCrosshair, EachStyleDrawsWhereItBelongs) {
    struct Case {
        int style;
        float size, thickness;
    };
    // Size and thickness are percentages. For style 2 the size of 200 makes r = 200 * 10 / 100 =
    // 20 pixels and the reach 1.28 * 20 = 25.6, while the thickness of 50 makes t = 0.5.
    for (const Case& c : {Case{0, 100, 100}, Case{1, 100, 100}, Case{2, 200, 50}, Case{3, 100, 300}}) {
        SCOPED_TRACE(c.style);
        layer_test::UiFrame frame(kDisplay.x, kDisplay.y);
        ImDrawList& list = *ImGui::GetForegroundDrawList();
        mqgsDrawCrosshairs(list, kDisplay,
                           {mqgsCrosshairWord(c.style, 0.5f, 0.5f, int32_t(c.size), int32_t(c.thickness)), 0}, {});
        // Repeats the rounding of the packed word, where 0.5 is stored as 32767 of 65535. The
        // centre is thus slightly less than 640 across, not exactly 640.
        const ImVec2 centre(32767 * kDisplay.x / 65535, 32767 * kDisplay.y / 65535);
        const float r = c.size * 10 / 100, t = c.thickness / 100;
        const float reach = 1.28f * r;
        const Extents e = extentsOf(list);
        // The lines end 1.28 r from the centre on both axes.
        EXPECT_NEAR(e.minX, centre.x - reach, 0.6f);
        EXPECT_NEAR(e.maxX, centre.x + reach, 0.6f);
        EXPECT_NEAR(e.minY, centre.y - reach, 0.6f);
        EXPECT_NEAR(e.maxY, centre.y + reach, 0.6f);
        const ImU32 dot = IM_COL32(255, 247, 241, 252);
        // Styles 0 to 2 have a small dot in this colour at the centre. Style 3 must not have it
        // and uses pure black and white instead.
        if (c.style <= 2) {
            ASSERT_TRUE(hasColour(list, dot));
            EXPECT_LE(reachOf(list, dot, centre), 0.1f * r + 1.0f);
        } else {
            EXPECT_FALSE(hasColour(list, dot));
            EXPECT_TRUE(hasColour(list, IM_COL32(0, 0, 0, 255)));
            EXPECT_TRUE(hasColour(list, IM_COL32(255, 255, 255, 255)));
        }
        if (c.style == 0) {
            EXPECT_TRUE(hasColour(list, IM_COL32(251, 206, 255, 236)));
        }
        if (c.style == 1) {
            EXPECT_TRUE(hasColour(list, IM_COL32(64, 206, 255, 27)));  // the outer glow
            // The glow has to reach at least as far as r, otherwise it would surround only the dot
            // and not the circle.
            const float glowReach = reachOf(list, IM_COL32(64, 206, 255, 27), centre);
            EXPECT_GE(glowReach, r);  // the circle
        }
        if (c.style == 2) {
            EXPECT_TRUE(hasColour(list, IM_COL32(251, 72, 95, 70)));
            // Style 2 has corners at r from the centre on both axes. The allowance grows with the
            // stroke: 0.41 * 20 * 0.5 = 4.1 pixels. Two opposite corners are enough to show both
            // directions.
            EXPECT_TRUE(hasVertexNear(list, ImVec2(centre.x - r, centre.y - r), 0.41f * r * t));  // a corner
            EXPECT_TRUE(hasVertexNear(list, ImVec2(centre.x + r, centre.y + r), 0.41f * r * t));
        }
    }
}

TEST(MqgsCrosshair, CustomImageAndPlacement) {
    layer_test::UiFrame frame(kDisplay.x, kDisplay.y);
    ImDrawList& list = *ImGui::GetForegroundDrawList();
    // The value is only passed on into the draw command and never used as a pointer, so any
    // recognisable number will do.
    auto* texture = reinterpret_cast<ImTextureID>(uintptr_t{0x1234});
    // The first word is 0 and draws nothing, so the extents below belong to the second player's
    // image alone. The second word takes the second image of the array.
    mqgsDrawCrosshairs(list, kDisplay, {0, mqgsCrosshairWord(4, 1.5f, -2.0f, 100, 100)},
                       std::array<MqgsCrosshairImage, 2>{{{}, {texture, 32, 16}}});
    const Extents e = extentsOf(list);
    // Centred on the top right corner, half extents 12.8 x 6.4.
    EXPECT_FLOAT_EQ(e.minX, kDisplay.x - 12.8f);
    EXPECT_FLOAT_EQ(e.maxX, kDisplay.x + 12.8f);
    EXPECT_FLOAT_EQ(e.minY, -6.4f);
    EXPECT_FLOAT_EQ(e.maxY, 6.4f);
    // A textured rectangle is two triangles and so six indices; finding them under this texture
    // shows that the image was drawn once in that command.
    EXPECT_TRUE(std::any_of(list.CmdBuffer.begin(), list.CmdBuffer.end(),
                            [&](const ImDrawCmd& cmd) { return cmd.TextureId == texture && cmd.ElemCount == 6; }));
}

TEST(MqgsCrosshair, CustomStyleWithoutImageIsHighContrast) {
    layer_test::UiFrame frame(kDisplay.x, kDisplay.y);
    ImDrawList& list = *ImGui::GetForegroundDrawList();
    // Style 4 is the custom image. With none supplied it must fall back to the black and white
    // look instead of drawing nothing.
    mqgsDrawCrosshairs(list, kDisplay, {mqgsCrosshairWord(4, 0.5f, 0.5f, 100, 100), 0}, {});
    EXPECT_TRUE(hasColour(list, IM_COL32(0, 0, 0, 255)));
    EXPECT_TRUE(hasColour(list, IM_COL32(255, 255, 255, 255)));
}

TEST(MqgsOverlay, InputPromptTexts) {
    // Zero means that there is no prompt, a negative number reports the missing input mode, and 1
    // or 2 name the player who should act.
    EXPECT_EQ(mqgsInputPromptText(0), nullptr);
    EXPECT_STREQ(mqgsInputPromptText(-1), "Raw Input unavailable. Reopen Controls to choose another input mode.");
    EXPECT_STREQ(mqgsInputPromptText(1), "Aim at the screen and pull the Player 1 trigger");
    EXPECT_STREQ(mqgsInputPromptText(2), "Aim at the screen and pull the Player 2 trigger");
    layer_test::UiFrame frame(kDisplay.x, kDisplay.y);
    ImDrawList& list = *ImGui::GetForegroundDrawList();
    mqgsDrawInputPrompt(list, kDisplay, 1, nullptr);
    EXPECT_TRUE(hasColour(list, IM_COL32(22, 12, 21, 238)));
    EXPECT_TRUE(hasColour(list, IM_COL32(255, 228, 230, 255)));
    // The panel's top edge comes from the display height alone: s is about 21.8, so it lies at
    // 57.6 - 8.7, or about 48.9 pixels.
    const float s = 720.0f / 33;
    EXPECT_NEAR(extentsOf(list).minY, 0.08f * 720 - 0.4f * s, 1.0f);
}

TEST(MqgsOverlay, FramesPerSecondOnlyWhileTheFlagIsOn) {
    int64_t now = 0;
    // Time stands still unless the test or one of these functions moves now, which makes the
    // measured rate exact.
    MqgsOverlay overlay({[&] { return now; }, [&](int64_t ns) { now += ns; }, [&] { now += 1000; }});
    ASSERT_TRUE(overlay.Initialize());
    overlay.DrawOverlays();
    EXPECT_FALSE(overlay.fps().running());
    overlay.setShowFps(true);
    // These 31 frames fall at 0, 16 and so on up to 480 ms. The first measurement needs a full
    // half second, so the value must stay 0 throughout.
    for (int i = 0; i < 31; ++i) {
        overlay.DiscardFrame();
        overlay.DrawOverlays();
        EXPECT_EQ(overlay.fps().value(), 0.0);
        now += 16'000'000;
    }
    // The loop left the clock at 496 ms, and 4 ms more makes 500.
    now += 4'000'000;  // 500 ms after the first counted frame
    overlay.DiscardFrame();
    overlay.DrawOverlays();
    // This is the 32nd frame, and the first one is counted as well, so the rate is 32 / 0.5 = 64.
    EXPECT_DOUBLE_EQ(overlay.fps().value(), 32 / 0.5);
    overlay.setShowFps(false);
    overlay.DiscardFrame();
    overlay.DrawOverlays();
    // Switching the flag off takes effect with the next drawn frame, which stops the counter.
    EXPECT_FALSE(overlay.fps().running());
    overlay.Shutdown();
}

// What a device draws comes from the frame's plain records: every vertex, index and command of the UI lists,
// display-relative, with the callback commands left out; outside a frame there is nothing to take.
TEST(MqgsOverlay, TakeDrawFrameCopiesTheUiListsAsPlainRecords) {
    ActiveGSDevice = std::make_unique<GSDeviceHeadless>();
    // The overlay takes its display size from the device's window, so these numbers must come back
    // in the frame below.
    ActiveGSDevice->window.surfaceWidth = 320;
    ActiveGSDevice->window.surfaceHeight = 200;
    int64_t now = 0;
    MqgsOverlay overlay({[&] { return now; }, [&](int64_t ns) { now += ns; }, [&] { now += 1000; }});
    ASSERT_TRUE(overlay.Initialize());
    ImDrawList& list = *ImGui::GetForegroundDrawList();
    list.AddRectFilled({10, 10}, {20, 20}, IM_COL32(255, 0, 0, 255));
    // The callback sits between two shapes, so the copy has to leave it out without losing the
    // commands on either side.
    list.AddCallback([](const ImDrawList*, const ImDrawCmd*) {}, nullptr);
    // This rectangle starts left of the display, at -5. The copy is compared with ImGui's own
    // values, so it must not trim them.
    list.PushClipRect({-5, 4}, {100, 50});
    list.AddTriangleFilled({0, 0}, {30, 0}, {0, 30}, IM_COL32(1, 2, 3, 4));
    list.PopClipRect();

    const UiDrawFrame frame = overlay.TakeDrawFrame();
    // ImGui's own data is fetched after the frame was taken, and it is valid only until the next
    // UI frame starts. All comparisons with it therefore come before the second TakeDrawFrame.
    const ImDrawData& data = *ImGui::GetDrawData();
    EXPECT_EQ(frame.displayWidth, 320);
    EXPECT_EQ(frame.displayHeight, 200);
    ASSERT_EQ(frame.lists.size(), static_cast<size_t>(data.CmdListsCount));
    size_t callbacks = 0, red = 0;
    for (int n = 0; n < data.CmdListsCount; ++n) {
        const ImDrawList& from = *data.CmdLists[n];
        const UiDrawList& to = frame.lists[static_cast<size_t>(n)];
        ASSERT_EQ(to.vertices.size(), static_cast<size_t>(from.VtxBuffer.Size));
        for (size_t i = 0; i < to.vertices.size(); ++i) {
            const ImDrawVert& v = from.VtxBuffer[static_cast<int>(i)];
            const UiDrawVertex& w = to.vertices[i];
            EXPECT_EQ(std::tie(w.x, w.y, w.u, w.v, w.color), std::tie(v.pos.x, v.pos.y, v.uv.x, v.uv.y, v.col));
            red += w.color == 0xFF0000FFu;
        }
        EXPECT_TRUE(std::equal(to.indices.begin(), to.indices.end(), from.IdxBuffer.begin(), from.IdxBuffer.end()));
        // Counts only the commands that were copied, so it falls behind ImGui's index after a
        // callback. The check after the loop makes sure that the copy has no extra commands.
        size_t k = 0;
        for (const ImDrawCmd& cmd : from.CmdBuffer) {
            if (cmd.UserCallback) {
                ++callbacks;
                continue;
            }
            ASSERT_LT(k, to.commands.size());
            const UiDrawCommand& c = to.commands[k++];
            EXPECT_EQ(std::tie(c.clipLeft, c.clipTop, c.clipRight, c.clipBottom),
                      std::tie(cmd.ClipRect.x, cmd.ClipRect.y, cmd.ClipRect.z, cmd.ClipRect.w));
            EXPECT_EQ(c.texture, cmd.TextureId);
            EXPECT_EQ(std::tie(c.elementCount, c.indexOffset, c.vertexOffset),
                      std::tie(cmd.ElemCount, cmd.IdxOffset, cmd.VtxOffset));
        }
        EXPECT_EQ(k, to.commands.size());
    }
    EXPECT_EQ(callbacks, 1u);
    EXPECT_EQ(red, 4u);  // the rectangle's corners, red in the lowest byte
    EXPECT_TRUE(overlay.TakeDrawFrame().lists.empty()) << "the frame was taken";
    overlay.Shutdown();
    ActiveGSDevice.reset();
}

// Crosshair images on a device.
class CustomCrosshairTest : public ::testing::Test {
protected:
    // Each test gets a new device, so textures and pool contents do not carry over from one to the
    // next.
    void SetUp() override { ActiveGSDevice = std::make_unique<GSDeviceHeadless>(); }
    void TearDown() override { ActiveGSDevice.reset(); }
    // Writes a one-coloured image of the given size into the test's own folder and returns its
    // path. A failed save is reported here and not mistaken for a loading error.
    std::string png(const char* name, uint32_t width, uint32_t height) {
        RgbaImage image;
        image.ResizeAndFill(width, height, 0xFF00FF00);
        const std::string path = (dir / name).string();
        EXPECT_TRUE(image.SaveToFile(path.c_str(), 90));
        return path;
    }
    // Loads through the variable and answers what standard error said.
    std::string load(int player, const std::string& path, GSTexture** out) {
        // The variable is set only for the length of this call, so one load cannot influence the
        // next.
        const ScopedEnv env{{player == 0 ? "ZOR7_CUSTOM_CROSSHAIR" : "ZOR7_P2_CUSTOM_CROSSHAIR", path.c_str()}};
        testing::internal::CaptureStderr();
        *out = mqgsLoadCustomCrosshair(*ActiveGSDevice, player);
        return testing::internal::GetCapturedStderr();
    }
    testing_support::TempDir dir;
};

TEST_F(CustomCrosshairTest, PngsUpTo512SquareLoad) {
    GSTexture* texture = nullptr;
    EXPECT_EQ(load(0, png("big.png", 512, 512), &texture), "[ZOR7 SIGHT] loaded Player 1 custom PNG (512 x 512)\n");
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->width, 512);
    // The caller owns the loaded texture and has to give it back while the device still exists,
    // that is before TearDown.
    ActiveGSDevice->ReturnTextureToPool(texture);

    // The limit applies to each side: a width of 513 is refused although the image is only 16
    // high. A refusal also sets the result to null, replacing the pointer from the first load.
    EXPECT_EQ(load(1, png("wide.png", 513, 16), &texture), "[ZOR7 SIGHT] could not load Player 2 custom PNG\n");
    EXPECT_EQ(texture, nullptr);
}

TEST_F(CustomCrosshairTest, TheFirstChunkMustBeTheHeader) {
    const std::string path = (dir / "odd.png").string();
    // The signature, the chunk length of 13 and the size of 16 x 16 are those of a proper PNG
    // header; only the chunk type is IDAT instead of IHDR. A loader that read just the size would
    // accept it. The remaining eight bytes are zero.
    const unsigned char bytes[32] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13,
                                     'I',  'D', 'A', 'T', 0,    0,    0,    16,   0, 0, 0, 16};
    // The stream is a temporary that is destroyed at the end of this statement, so the file is
    // complete and closed before it is loaded.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    GSTexture* texture = nullptr;
    EXPECT_EQ(load(0, path, &texture), "[ZOR7 SIGHT] could not load Player 1 custom PNG\n");
    EXPECT_EQ(load(0, (dir / "missing.png").string(), &texture), "[ZOR7 SIGHT] could not load Player 1 custom PNG\n");
    EXPECT_EQ(load(0, "", &texture), "");  // unset or empty: nothing to load
    EXPECT_EQ(texture, nullptr);
}

}  // namespace
