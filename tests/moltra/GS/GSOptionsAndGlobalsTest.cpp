/*
 * Checks the renderer options and the small global helpers around them: defaults, the dump range,
 * setting options by key, limiting the upscale factor to what the device can hold, and scanning a
 * picture for its alpha range. Option tests work on local objects, while the global ones replace
 * the active device, the log sink or the renderer kind.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/Console.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Headless/GSDeviceHeadless.h"

namespace {

TEST(GSRenderOptions, Defaults) {
    const GSRenderOptions o;
    EXPECT_EQ(o.RendererKind, 255);
    EXPECT_EQ(o.UpscaleMultiplier, 1.0f);
    EXPECT_TRUE(o.PCRTCAntiBlur && o.SkipDuplicateFrames && o.Mipmap && o.HardwareMipmapping && o.SoftwareAutoFlush);
    EXPECT_FALSE(o.DumpEnabled || o.DumpTextures || o.DumpRegisters || o.DumpTransferImages);
    EXPECT_EQ(o.CaptureContainer, "mp4");
    EXPECT_EQ(o.SkipDrawHookIndex, -1);
}

TEST(GSRenderOptions, DumpRange) {
    GSRenderOptions o;
    EXPECT_FALSE(o.InDumpRange(0, 0));  // dumping is off
    o.DumpEnabled = 1;
    // The default range starts at draw 0 and holds 5000 draws, so 4999 is the last one inside.
    EXPECT_FALSE(o.InDumpRange(5000, 0));
    EXPECT_TRUE(o.InDumpRange(4999, 0));
    EXPECT_TRUE(o.InDumpRange(0, 123456));
    o.DumpDrawStep = 3;
    o.DumpDrawStart = 10;
    // Steps count from the start, not from zero: 11 - 10 = 1 is no multiple of 3, but 13 - 10 = 3
    // is. Draw 9 comes before the start.
    EXPECT_FALSE(o.InDumpRange(11, 0));
    EXPECT_TRUE(o.InDumpRange(13, 0));
    EXPECT_FALSE(o.InDumpRange(9, 0));
}

TEST(GSRenderOptions, DeviceSettingsAndHostKeys) {
    GSRenderOptions a, b;
    // The upscale factor may differ without the device settings counting as changed; the adapter
    // may not.
    b.UpscaleMultiplier = 4.0f;
    EXPECT_TRUE(a.SameDeviceSettings(b));
    b.AdapterName = "Other";
    EXPECT_FALSE(a.SameDeviceSettings(b));
    EXPECT_TRUE(a.SetHostOptionKey("UserHacks_DrawBuffering", 1));
    EXPECT_TRUE(a.UserHacks_DrawBuffering);
    EXPECT_TRUE(a.SetHostOptionKey("PCRTCAntiBlur", 0));
    EXPECT_FALSE(a.PCRTCAntiBlur);
    EXPECT_FALSE(a.SetHostOptionKey("NoSuchKey", 1));
    // An empty optional never equals false, so these checks keep "not set" apart from "off".
    EXPECT_EQ(OptionalBoolFromInt(-1), std::nullopt);
    EXPECT_EQ(OptionalBoolFromInt(0), false);
    EXPECT_EQ(OptionalBoolFromInt(7), true);
}

std::string g_lastLine;
// Copies the text, since the view is only borrowed for the call, and keeps just the latest line.
void recordLine(ConsoleLevel, ConsoleColor, const std::string_view* line) {
    g_lastLine = line ? std::string(*line) : std::string();
}

TEST(GSGlobals, UpscaleIsClampedToTheDevice) {
    ConsoleSetCallbackSink(kLevelInfo, &recordLine);
    // The argument is the largest texture size. 8192 allows a factor of 6, half of what 16384
    // allows, so the requested 8 is lowered and the log names the refused value.
    ActiveGSDevice = std::make_unique<GSDeviceHeadless>(8192);
    GSRenderOptions o;
    o.UpscaleMultiplier = 8.0f;
    GSClampUpscaleMultiplier(o);
    EXPECT_EQ(o.UpscaleMultiplier, 6.0f);
    EXPECT_NE(g_lastLine.find("OSD [GSUpscaleMultiplierInvalid]"), std::string::npos) << g_lastLine;
    EXPECT_NE(g_lastLine.find("8x"), std::string::npos);

    // Even a device too small for any upscaling still gets a factor of 1, and a negative request
    // is raised to 0.
    ActiveGSDevice = std::make_unique<GSDeviceHeadless>(1000);
    o.UpscaleMultiplier = 2.0f;
    GSClampUpscaleMultiplier(o);
    EXPECT_EQ(o.UpscaleMultiplier, 1.0f);
    o.UpscaleMultiplier = -1.0f;
    GSClampUpscaleMultiplier(o);
    EXPECT_EQ(o.UpscaleMultiplier, 0.0f);
    // Device and sink are globals that would outlive this test. The checks above use EXPECT, which
    // does not return on failure, so this cleanup is reached.
    ActiveGSDevice.reset();
    ConsoleSetCallbackSink(0, nullptr);
}

TEST(GSGlobals, SmallQueries) {
    EXPECT_EQ(GSPrimClassOf(7), 7);
    EXPECT_EQ(GSPrimClassOf(2), 1);
    EXPECT_EQ(GSPrimClassOf(5), 2);
    EXPECT_EQ(GSPrimClassOf(6), 3);
    EXPECT_EQ(GSVerticesPerPrimClass(3), 2u);  // a sprite is two corners
    EXPECT_EQ(GSVerticesPerPrimClass(2), 3u);
    EXPECT_EQ(GSVerticesPerPrimClass(7), 0u);
    EXPECT_EQ(GSMaxUpscaleForTextureSize(16384), 12u);
    EXPECT_EQ(GSRendererKindName(15), "Direct3D 12");
    EXPECT_EQ(GSRendererKindName(16), "");
    ActiveGSRendererKind = gs_renderer_kind::kSoftware;
    EXPECT_FALSE(GSUsesGpuRenderer());
    ActiveGSRendererKind = gs_renderer_kind::kVulkan;
    EXPECT_TRUE(GSUsesGpuRenderer());
    EXPECT_FALSE(GSHasRenderWindow());

    // Alpha bytes of a 5-pixel row (a tail of one) and a second row.
    const uint32_t pixels[2][5] = {{0x10000000, 0x80FFFFFF, 0x20000000, 0x30000000, 0x05FFFFFF},
                                   {0x40000000, 0x40000000, 0x90000000, 0x40000000, 0x40000000}};
    // The smallest alpha sits in the tail pixel of the first row and the largest in the second
    // row: without the tail the minimum would be 0x10, without the second row the maximum 0x80.
    // The FF colour bytes would show up if anything but alpha were read.
    uint8_t range[2];
    GSScanAlphaRange(range, reinterpret_cast<const uint8_t*>(pixels), 5, 2, sizeof pixels[0]);
    EXPECT_EQ(range[0], 0x05);
    EXPECT_EQ(range[1], 0x90);
}

}  // namespace
