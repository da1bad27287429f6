// The display circuits as a vsync leaves them. Register values are assembled with the bit positions of the
// GS User's Manual, independently of the code under test.

#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <string>

#include "common/Console.h"
#include "moltra/GS/GSGlobals.h"
#include "tests/moltra/GS/GSRecordingRenderer.h"

namespace {

using gs_test::GlobalsGuard;
using gs_test::RecordingRenderer;

// PMODE: EN1 0, EN2 1, MMOD 5, AMOD 6, SLBG 7, ALP [15:8].
uint64_t pmode(bool en1, bool en2) {
    return uint64_t{en1} | uint64_t{en2} << 1;
}
// SMODE1: LC [9:3], CMOD [14:13].
uint64_t smode1(uint32_t cmod, uint32_t lc) {
    return uint64_t{lc} << 3 | uint64_t{cmod} << 13;
}
// DISPLAY: DX [11:0], DY [22:12], MAGH [26:23], MAGV [28:27], DW [43:32], DH [54:44].
uint64_t display(uint32_t dx, uint32_t dy, uint32_t magh, uint32_t magv, uint32_t dw, uint32_t dh) {
    // DW and DH hold the size less one and MAGH the clocks per pixel less one: for kNtscFullScreen
    // (2559 + 1) / (3 + 1) gives 640 pixels and 223 + 1 gives 224 lines.
    return uint64_t{dx} | uint64_t{dy} << 12 | uint64_t{magh} << 23 | uint64_t{magv} << 27 | uint64_t{dw} << 32 |
           uint64_t{dh} << 44;
}
// DISPFB: FBP [8:0], FBW [14:9], PSM [19:15], DBX [42:32], DBY [53:43].
uint64_t dispfb(uint32_t fbp, uint32_t fbw, uint32_t dbx = 0, uint32_t dby = 0) {
    return uint64_t{fbp} | uint64_t{fbw} << 9 | uint64_t{dbx} << 32 | uint64_t{dby} << 43;
}

constexpr uint32_t kCmodNtsc = 2;
// NTSC: 640 pixels of four clocks from x 642, 224 lines from y 25.
const uint64_t kNtscFullScreen = display(642, 25, 3, 0, 2559, 223);

// A global because the sink is a plain function without a context argument; it keeps only the last
// line received.
std::string g_lastError;
void recordLine(ConsoleLevel, ConsoleColor, const std::string_view* line) {
    g_lastError = line ? std::string(*line) : std::string();
}

class GSDisplayCircuitsTest : public ::testing::Test {
protected:
    GSDisplayCircuitsTest() {
        // The renderer reads the registers through this pointer, so a test only has to set regs;
        // regs is declared before gs and so outlives it.
        gs->privRegs = &regs;
        regs.SMODE1 = smode1(kCmodNtsc, 4);
    }
    // The vsync's circuit steps, in the entry point's order.
    GSDisplayCircuits& vsync(bool scanMask = false) {
        // The result is the renderer's own object, not a copy: each call changes what references
        // from earlier calls show.
        GSDisplayCircuits& d = gs->displayCircuits;
        // CurrentVideoMode counts from 1 with 0 for unknown, the circuits from 0: NTSC becomes 0
        // and an unknown mode -1.
        d.videoMode = gs->CurrentVideoMode() - 1;
        d.UpdateModeFlags(regs.PMODE, regs.SMODE2, gs->IsRealInterlaced());
        d.SetCircuitRegisters(0, regs.DISPLAY1, regs.DISPFB1);
        d.SetCircuitRegisters(1, regs.DISPLAY2, regs.DISPFB2);
        // Both circuits have to be set before they are compared, and the two alignment steps come
        // last because they work on the result.
        d.UpdateSameSource();
        d.AlignDisplayOffsets(scanMask);
        d.AlignFramebufferOffsets(scanMask, regs.DISPFB1, regs.DISPFB2);
        return d;
    }

    GlobalsGuard guard;
    GSPrivilegedRegisters regs{};
    std::unique_ptr<RecordingRenderer> gs = std::make_unique<RecordingRenderer>();
};

TEST_F(GSDisplayCircuitsTest, ACircuitWithoutSizeIsDisabledWhatPmodeSays) {
    regs.PMODE = pmode(true, false);
    regs.DISPLAY1 = display(642, 25, 0, 1, 0, 0);  // only the offsets and MAGV set
    regs.DISPFB1 = dispfb(10, 0);
    EXPECT_EQ(vsync().circuits[0].enabled, 0);

    regs.DISPFB1 = dispfb(10, 10);
    EXPECT_EQ(vsync().circuits[0].enabled, 1);
}

TEST_F(GSDisplayCircuitsTest, NtscFullWidthCircuit) {
    regs.PMODE = pmode(true, false);
    regs.DISPLAY1 = kNtscFullScreen;
    regs.DISPFB1 = dispfb(0, 10);
    const GSDisplayCircuits& d = vsync();
    EXPECT_EQ(d.circuits[0].FramebufferRect(), (GSRect{0, 0, 640, 224}));
    EXPECT_EQ(d.circuits[0].DisplayRect(), (GSRect{0, 0, 640, 224}));
    EXPECT_EQ(d.Resolution().width, 640);
    EXPECT_EQ(d.Resolution().height, 224);
    EXPECT_EQ(d.FramebufferSize(0).width, 640);
}

TEST_F(GSDisplayCircuitsTest, AntiBlurJoinsOneLineApartCircuitsUnlessTheScanMaskCounts) {
    regs.PMODE = pmode(true, true);
    regs.DISPLAY1 = display(642, 50, 3, 0, 2559, 223);
    regs.DISPLAY2 = display(642, 51, 3, 0, 2559, 223);
    regs.DISPFB1 = regs.DISPFB2 = dispfb(0, 10);

    const GSDisplayCircuits& blurred = vsync();
    ASSERT_TRUE(blurred.sameSource);
    EXPECT_EQ(blurred.circuits[0].displayRect[1], blurred.circuits[1].displayRect[1]);

    // blurred, masked and plain name the same object, so each set of checks has to run before the
    // next vsync call.
    const GSDisplayCircuits& masked = vsync(true);
    EXPECT_EQ(masked.circuits[1].displayRect[1] - masked.circuits[0].displayRect[1], 1);

    // With the option off, the lines stay apart even without a scan mask.
    ActiveGSOptions.PCRTCAntiBlur = 0;
    const GSDisplayCircuits& plain = vsync();
    EXPECT_EQ(plain.circuits[1].displayRect[1] - plain.circuits[0].displayRect[1], 1);
}

TEST_F(GSDisplayCircuitsTest, AntiBlurAlignsFramebufferTopsOneLineApart) {
    regs.PMODE = pmode(true, true);
    regs.DISPLAY1 = regs.DISPLAY2 = kNtscFullScreen;
    regs.DISPFB1 = dispfb(0, 10, 0, 0);
    // Here the displays agree and DBY differs by one; top and bottom must move together so that
    // both rectangles keep the same height.
    regs.DISPFB2 = dispfb(0, 10, 0, 1);
    const GSDisplayCircuits& d = vsync();
    EXPECT_EQ(d.circuits[0].framebufferRect[1], d.circuits[1].framebufferRect[1]);
    EXPECT_EQ(d.circuits[0].framebufferRect[3], d.circuits[1].framebufferRect[3]);
}

TEST_F(GSDisplayCircuitsTest, FramebufferOffsetsWrapAt2048) {
    regs.PMODE = pmode(true, false);
    regs.DISPLAY1 = kNtscFullScreen;
    regs.DISPFB1 = dispfb(0, 10, 2000, 0);  // 2000 + 640 is past 2048
    GSDisplayCircuits& d = vsync();
    // 2000 - 2048 = -48, and the right edge follows at -48 + 640 = 592.
    EXPECT_EQ(d.circuits[0].framebufferOffset[0], -48);
    EXPECT_EQ(d.circuits[0].FramebufferRect(), (GSRect{-48, 0, 592, 224}));

    // Two clocks a pixel: the framebuffer is 1280 wide, the picture the mode's 640, so the offset stays and
    // the framebuffer reaches past 2048.
    regs.DISPLAY1 = display(642, 25, 1, 0, 2559, 223);
    regs.DISPFB1 = dispfb(0, 20, 1000, 0);
    vsync();
    // 2560 clocks at two a pixel are 1280 pixels, and 1000 + 1280 = 2280 lies past 2048 without
    // the offset being changed.
    EXPECT_EQ(d.circuits[0].FramebufferRect(), (GSRect{1000, 0, 2280, 224}));
    EXPECT_TRUE(d.FramebufferCrossesWrap());
    // The hardware renderers read the part beyond the wrap from the start of the buffer.
    d.StripFramebufferOffset(0);
    // 2280 - 2048 = 232 pixels remain after the wrap, and the display starts 2048 - 1000 = 1048
    // further right.
    EXPECT_EQ(d.circuits[0].FramebufferRect(), (GSRect{0, 0, 232, 224}));
    EXPECT_EQ(d.circuits[0].displayRect[0], 1048);
}

TEST_F(GSDisplayCircuitsTest, InterlacedNtscWithoutCircuitsIsTheModeSize) {
    regs.SMODE2 = 1;  // INT
    regs.PMODE = 0;
    const GSSize r = vsync().Resolution();
    EXPECT_EQ(r.width, 640);
    // With interlace on, the mode's 224 lines are counted twice.
    EXPECT_EQ(r.height, 448);
}

TEST_F(GSDisplayCircuitsTest, VideoModesAndFrameRates) {
    struct Case {
        const char* why;
        uint32_t cmod, lc, interlace;
        uint8_t mode;  // CurrentVideoMode
        float rate;
    };
    // About 59.94; the bit pattern fixes the exact float, since the checks compare without
    // tolerance.
    const float ntsc = std::bit_cast<float>(0x426FC29Eu);
    // 720p and 1080i share CMOD 0 and LC 22 and differ only in the interlace bit.
    const Case cases[] = {
        {"NTSC", 2, 4, 1, 1, ntsc},   {"PAL", 3, 4, 1, 2, 50.0f},    {"480p", 0, 32, 0, 4, ntsc},
        {"720p", 0, 22, 0, 5, 60.0f}, {"1080i", 0, 22, 1, 6, 60.0f}, {"VESA", 0, 5, 0, 3, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        regs.SMODE1 = smode1(c.cmod, c.lc);
        regs.SMODE2 = c.interlace;
        EXPECT_EQ(gs->CurrentVideoMode(), c.mode);
        EXPECT_EQ(gs->VideoModeFrameRate(), c.rate);
    }
    regs.SMODE1 = smode1(0, 32);
    regs.SMODE2 = 0;
    EXPECT_EQ(std::bit_cast<uint32_t>(gs->VideoModeFrameRate()), 0x426FC29Eu);
}

TEST_F(GSDisplayCircuitsTest, UnknownModeReadsTheNtscRows) {
    ConsoleSetCallbackSink(kLevelInfo, &recordLine);
    regs.SMODE1 = smode1(1, 4);  // CMOD 1: no video mode
    regs.SYNCV = 1;
    regs.PMODE = pmode(true, false);
    regs.DISPLAY1 = kNtscFullScreen;
    regs.DISPFB1 = dispfb(0, 10);
    const GSDisplayCircuits& d = vsync();
    EXPECT_EQ(gs->CurrentVideoMode(), 0);
    // The index is -1 here, so the size lookups must not use it directly; the rectangles below
    // match the NTSC ones.
    EXPECT_EQ(d.videoMode, -1);
    EXPECT_EQ(d.circuits[0].DisplayRect(), (GSRect{0, 0, 640, 224}));
    EXPECT_EQ(d.Resolution().height, 224);
    EXPECT_EQ(gs->VideoModeFrameRate(), 0.0f);
    EXPECT_NE(g_lastError.find("GS: Unknown video mode. Please report: "), std::string::npos) << g_lastError;
    // Only EXPECT checks stand above, so a failed one still reaches this line and the sink is
    // removed for the tests that follow.
    ConsoleSetCallbackSink(0, nullptr);
}

TEST_F(GSDisplayCircuitsTest, RefreshTakesTheRegistersWithoutAligning) {
    regs.PMODE = pmode(true, false);
    regs.DISPLAY1 = display(642, 27, 3, 0, 2559, 223);  // two lines below the mode's first line
    regs.DISPFB1 = dispfb(0, 10, 2000, 0);
    gs->RefreshDisplayCircuits();
    const GSDisplayCircuits& d = gs->displayCircuits;
    EXPECT_EQ(d.videoMode, 0);
    // Still the raw DBX, with a top of 0; the vsync below then wraps the offset to 2000 - 2048 =
    // -48 and moves the top to 27 - 25 = 2.
    EXPECT_EQ(d.circuits[0].framebufferOffset[0], 2000);
    EXPECT_EQ(d.circuits[0].displayRect[1], 0);
    vsync();
    EXPECT_EQ(d.circuits[0].framebufferOffset[0], -48);
    EXPECT_EQ(d.circuits[0].displayRect[1], 2);
}

}  // namespace
