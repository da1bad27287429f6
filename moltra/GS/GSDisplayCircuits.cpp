// The display circuits: the video mode from SMODE1/SMODE2, the circuits' rectangles from DISPFB and DISPLAY,
// the anti-blur alignment of small offsets between the two circuits, the 2048-pixel wrap of the framebuffer
// offsets, and the size queries of the output step.

#include "moltra/GS/GSDisplayCircuits.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "common/Console.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/GSState.h"

// ModeRow() picks this table or the overscan one, and rowIndex() picks the row, so both must keep
// the same row order. Only the first two rows differ between them.
const GSVideoModeRow GSVideoModeTable[gs_video_mode::kCount] = {
    {640, 224, 642, 25}, {640, 256, 676, 36},  {640, 480, 276, 34},
    {720, 480, 232, 35}, {1280, 720, 302, 24}, {1920, 540, 238, 40},
};
const GSVideoModeRow GSVideoModeTableOverscan[gs_video_mode::kCount] = {
    {711, 240, 498, 17}, {711, 288, 532, 21},  {640, 480, 276, 34},
    {720, 480, 232, 35}, {1280, 720, 302, 24}, {1920, 540, 238, 40},
};
// Dividers are stored minus one and every use adds it back: a stored 3 divides by 4, which turns
// 2560 clocks into 640 pixels.
const GSVideoModeClock GSVideoModeClockTable[gs_video_mode::kCount] = {
    {3, 0, 2559, 239}, {3, 0, 2559, 287}, {1, 0, 1279, 479}, {1, 0, 1439, 479}, {0, 0, 1279, 719}, {0, 0, 1919, 1079},
};

namespace {

constexpr int32_t kFramebufferWrap = 2048;   // framebuffer coordinates wrap at 2048 pixels
constexpr int32_t kAntiBlurMaxDistance = 4;  // offsets closer than this are treated as a blur, not a layout
constexpr uint32_t kCmodVesa = 0, kCmodUnknown = 1, kCmodNtsc = 2, kCmodPal = 3;
constexpr uint32_t kLcHdtv = 22, kLcSdtv480p = 32;
// 59.94006 as the hardware's clocks give it, one unit in the last place below the nearest float.
constexpr float kNtscFrameRate = std::bit_cast<float>(uint32_t{0x426FC29E});
constexpr float kPalFrameRate = 50.0f;
constexpr float kHdtvFrameRate = 60.0f;

bool modeCanInterlace(int32_t mode) {
    return mode == gs_video_mode::kNtsc || mode == gs_video_mode::kPal || mode == gs_video_mode::kHdtv1080i;
}

int32_t rowIndex(int32_t mode) {
    // An unknown mode (CMOD 1) has no row: it is read as NTSC, so a guest value never indexes past the tables.
    return mode >= 0 && mode < gs_video_mode::kCount ? mode : gs_video_mode::kNtsc;
}

// Rounds down even for negative values, where C++ % gives a negative remainder: 70 with 64 gives
// 64, and -5 with 8 gives -8. A multiple of zero or less returns the value unchanged, which avoids
// a division by zero.
int32_t floorToMultiple(int32_t value, int32_t multiple) {
    if (multiple <= 0) return value;
    const int32_t r = ((value % multiple) + multiple) % multiple;
    return value - r;
}

void moveRect(int32_t (&r)[4], int32_t dx, int32_t dy) {
    r[0] += dx;
    r[2] += dx;
    r[1] += dy;
    r[3] += dy;
}

int32_t dbyOf(uint64_t dispfbImage) {
    return static_cast<int32_t>(GSRegDISPFB{dispfbImage}.dby());
}

}  // namespace

const GSVideoModeRow& GSDisplayCircuits::ModeRow() const {
    const GSVideoModeRow* table = ActiveGSOptions.PCRTCShowOverscan ? GSVideoModeTableOverscan : GSVideoModeTable;
    return table[rowIndex(videoMode)];
}

const GSVideoModeClock& GSDisplayCircuits::ClockRow() const {
    return GSVideoModeClockTable[rowIndex(videoMode)];
}

// videoMode must already be set, because a mode that cannot interlace forces both interlace flags
// off whatever the registers say. SetCircuitRegisters() reads these flags and may clear enabled
// again, so it has to run afterwards.
void GSDisplayCircuits::UpdateModeFlags(uint64_t pmode, uint64_t smode2, bool realInterlaced) {
    const GSRegPMODE p{pmode};
    const GSRegSMODE2 s{smode2};
    circuits[0].enabled = static_cast<uint8_t>(p.en1());
    circuits[1].enabled = static_cast<uint8_t>(p.en2());
    interlaced = s.interlace() && modeCanInterlace(videoMode);
    frameMode = static_cast<int32_t>(s.ffmd());
    realInterlace = realInterlaced && modeCanInterlace(videoMode);
}

void GSDisplayCircuits::SetCircuitRegisters(int index, uint64_t display, uint64_t dispfb) {
    GSDisplayCircuit& c = circuits[index];
    const GSRegDISPFB fb{dispfb};
    const GSRegDISPLAY d{display};
    // Packs the old fields back into the DISPFB layout before they are overwritten, with DBX from
    // bit 32 and DBY from bit 43. AlignFramebufferOffsets() later compares this DBY with the new
    // one to see which circuit moved.
    c.prevDispfb = static_cast<uint64_t>(c.fbp) | static_cast<uint64_t>(c.fbw) << 9 |
                   static_cast<uint64_t>(c.psm) << 15 |
                   (static_cast<uint64_t>(c.dbx) | static_cast<uint64_t>(c.dby) << 11) << 32;
    c.fbp = static_cast<int32_t>(fb.fbp());
    c.fbw = static_cast<int32_t>(fb.fbw());
    c.psm = static_cast<int32_t>(fb.psm());
    c.dbx = static_cast<int32_t>(fb.dbx());
    c.dby = static_cast<int32_t>(fb.dby());

    // An all-zero setup switches the circuit off even if PMODE enabled it. The early return leaves
    // the rectangles, offsets and magnification of the previous call in place, so readers have to
    // check enabled.
    if (fb.fbw() == 0 && d.dw() == 0 && d.dh() == 0 && d.magh() == 0) {
        c.enabled = 0;
        return;
    }
    const auto magh = static_cast<int32_t>(d.magh()), magv = static_cast<int32_t>(d.magv());
    c.magnification[0] = magh + 1;
    c.magnification[1] = magv + 1;
    c.prevFramebufferOffset[0] = c.framebufferOffset[0];
    c.prevFramebufferOffset[1] = c.framebufferOffset[1];

    const GSVideoModeClock& k = ClockRow();
    const auto dw = static_cast<int32_t>(d.dw()) + 1, dh = static_cast<int32_t>(d.dh()) + 1;
    // DW and DH are stored minus one, like the magnifications. A DW of 2559 with MAGH 3 gives 2560
    // / 4 = 640 pixels read from the framebuffer; the mode size below divides the same 2560 by the
    // mode's own clock divider.
    const int32_t fbWidth = dw / (magh + 1);
    const int32_t fbHeight = dh / (magv + 1);
    const int32_t modeWidth = dw / (k.horizontalDivider + 1);
    const int32_t modeHeight = dh / (k.verticalDivider + 1);

    // With FFMD set in an interlaced mode, half the lines are read, rounded up: 448 gives 224 and
    // 449 gives 225.
    const int32_t readHeight = frameMode && interlaced ? (fbHeight + 1) >> 1 : fbHeight;
    c.framebufferRect[0] = c.framebufferRect[1] = 0;
    c.framebufferRect[2] = fbWidth;
    c.framebufferRect[3] = readHeight;

    const bool modeSize = ActiveGSOptions.PCRTCUseModeSize;
    // Without the mode-size option this is the smaller of the two sizes, so the displayed area
    // never exceeds what is read horizontally.
    const int32_t width = modeSize || modeWidth < fbWidth ? modeWidth : fbWidth;
    int32_t height = modeSize || modeHeight < fbHeight ? modeHeight : fbHeight;
    // SYNCV reports an interlaced raster while SMODE2 does not, so the height counts one field and
    // is doubled, 224 to 448. Resolution() doubles the mode height for realInterlace too, which
    // keeps its cap in step.
    if (!interlaced && realInterlace && ActiveGSOptions.InterlaceMode != 1) height *= 2;

    c.displayRect[0] = c.displayRect[1] = 0;
    c.displayRect[2] = width;
    c.displayRect[3] = height;
    c.framebufferOffset[0] = c.dbx;
    c.framebufferOffset[1] = c.dby;
    c.prevDisplayOffset[0] = c.displayOffset[0];
    c.prevDisplayOffset[1] = c.displayOffset[1];
    c.displayOffset[0] = static_cast<int32_t>(d.dx());
    c.displayOffset[1] = static_cast<int32_t>(d.dy());
}

// DBX and DBY are left out on purpose of the comparison: circuits reading different lines of one
// buffer still share a source. AlignFramebufferOffsets() uses the stored flag, so call this after
// the registers are loaded and before that method.
bool GSDisplayCircuits::UpdateSameSource() {
    const GSDisplayCircuit& a = circuits[0];
    const GSDisplayCircuit& b = circuits[1];
    sameSource = a.enabled && b.enabled && a.fbp == b.fbp && a.fbw == b.fbw &&
                 GSPsmBitsCompatible(static_cast<uint32_t>(a.psm), static_cast<uint32_t>(b.psm));
    return sameSource;
}

// Returns the reference circuit for x and for y, which may differ. A single enabled circuit serves
// both axes; with two, the one nearer the mode's origin wins and a tie goes to circuit 1. For an
// xStart of 642, offsets 636 and 652 are 6 and 10 away, so circuit 0 is chosen.
std::pair<int, int> GSDisplayCircuits::ChooseReferenceCircuits() const {
    const bool e0 = circuits[0].enabled, e1 = circuits[1].enabled;
    if (!e0 && !e1) return {1, 1};
    if (e0 != e1) return e0 ? std::pair{0, 0} : std::pair{1, 1};
    const GSVideoModeRow& m = ModeRow();
    const int32_t xStart = m.xStart, yStart = m.yStart << interlaced;
    const int rx = std::abs(circuits[0].displayOffset[0] - xStart) < std::abs(circuits[1].displayOffset[0] - xStart);
    const int ry = std::abs(circuits[0].displayOffset[1] - yStart) < std::abs(circuits[1].displayOffset[1] - yStart);
    return {rx ? 0 : 1, ry ? 0 : 1};
}

// Moves the display rectangles in place, so it must run once per SetCircuitRegisters(), which puts
// them back at the origin. A second run would add the offsets again.
void GSDisplayCircuits::AlignDisplayOffsets(bool scanMask) {
    const GSVideoModeRow& m = ModeRow();
    const GSVideoModeClock& k = ClockRow();
    const bool optionAntiBlur = ActiveGSOptions.PCRTCAntiBlur;
    const bool antiBlur = optionAntiBlur && !scanMask;
    const bool both = circuits[0].enabled && circuits[1].enabled;
    const auto [rx, ry] = ChooseReferenceCircuits();
    const int32_t hDiv = k.horizontalDivider + 1, vDiv = k.verticalDivider + 1;
    // Display offsets count frame lines when interlaced, so the table's field-based start is
    // doubled: 25 becomes 50.
    const int32_t yStart = (interlaced + 1) * m.yStart;

    int32_t& dy0 = circuits[0].displayOffset[1];
    int32_t& dy1 = circuits[1].displayOffset[1];
    // dy0 and dy1 are references, so the common value is stored in displayOffset and every later
    // step sees it. Offsets 50 and 51 both become 50.
    if (both && antiBlur && std::abs(dy0 - dy1) < kAntiBlurMaxDistance) dy0 = dy1 = std::min(dy0, dy1);

    if (ActiveGSOptions.PCRTCUseModeSize) {
        // In this mode each rectangle is placed relative to the mode's origin: x offset 652
        // against a start of 642 with divider 4 gives 10 / 4 = 2 pixels.
        for (GSDisplayCircuit& c : circuits)
            moveRect(c.displayRect, (c.displayOffset[0] - m.xStart) / hDiv, (c.displayOffset[1] - yStart) / vDiv);
        if (!both) return;
        GSDisplayCircuit& ox = circuits[1 - rx];
        const int32_t dx = ox.displayRect[0] - circuits[rx].displayRect[0];
        // Pulls the other circuit back onto the reference when it lies 1 to 3 pixels to the right.
        // Both edges move by dx, so its width is kept. The option alone decides here; scanMask has
        // no influence.
        if (dx >= 1 && dx <= 3 && optionAntiBlur) {
            ox.displayRect[0] = circuits[rx].displayRect[0];
            ox.displayRect[2] -= dx;
        }
        GSDisplayCircuit& oy = circuits[1 - ry];
        const int32_t dy = oy.displayRect[1] - circuits[ry].displayRect[1];
        if (dy >= 1 && dy <= 3 && optionAntiBlur) moveRect(oy.displayRect, 0, -dy);
        return;
    }

    int32_t parity[2] = {};
    for (int i = 0; i < 2; ++i) {
        GSDisplayCircuit& c = circuits[i];
        if (!c.enabled) continue;
        const int32_t t = (c.displayOffset[1] - yStart) / vDiv;
        // A small vertical offset first contributes only its odd line: 3 gives 1, 2 gives 0. A
        // larger one leaves parity at 0. The value is remembered so that later steps can take it
        // out again.
        if (t <= kAntiBlurMaxDistance) parity[i] = t % 2;
        moveRect(c.displayRect, 0, parity[i]);
    }
    if (both) {
        GSDisplayCircuit& ox = circuits[1 - rx];
        const int32_t dx = (ox.displayOffset[0] - circuits[rx].displayOffset[0]) / hDiv;
        // The other circuit is placed relative to the reference, unless anti-blur is active and
        // the distance is below 4, in which case the difference is dropped.
        if (!(dx < kAntiBlurMaxDistance && antiBlur)) moveRect(ox.displayRect, dx, 0);
        GSDisplayCircuit& oy = circuits[1 - ry];
        const int32_t dy = (oy.displayOffset[1] - circuits[ry].displayOffset[1]) / vDiv;
        // The parity shift was already applied to this rectangle, so it is subtracted to leave a
        // total move of dy.
        if (!(dy < kAntiBlurMaxDistance && antiBlur)) moveRect(oy.displayRect, 0, dy - parity[1 - ry]);
    }
    if (!circuits[0].enabled && !circuits[1].enabled) return;
    const int32_t g = (circuits[ry].displayOffset[1] - yStart) / vDiv;
    // Completes the reference circuit's small offset: with g = 3 it has moved by parity 1 already
    // and now moves by 2 more.
    if (g <= kAntiBlurMaxDistance && g != 0) {
        for (int i = 0; i < 2; ++i)
            if (circuits[i].enabled) moveRect(circuits[i].displayRect, 0, g - parity[i]);
    }
}

// Expects framebuffer rectangles still at the origin and display rectangles already aligned. The
// offsets are settled first and then added to the rectangles, so it may run only once per
// SetCircuitRegisters().
void GSDisplayCircuits::AlignFramebufferOffsets(bool scanMask, uint64_t dispfb1, uint64_t dispfb2) {
    for (GSDisplayCircuit& c : circuits) {
        // An area running past the wrap gets a negative start instead: offset 2000 with a right
        // edge of 640 becomes -48, and the rectangle then ends at 592.
        if (c.framebufferOffset[0] + c.displayRect[2] > kFramebufferWrap) c.framebufferOffset[0] -= kFramebufferWrap;
        if (c.framebufferOffset[1] + c.displayRect[3] > kFramebufferWrap) c.framebufferOffset[1] -= kFramebufferWrap;
    }
    GSDisplayCircuit& a = circuits[0];
    GSDisplayCircuit& b = circuits[1];
    const bool snap = ActiveGSOptions.PCRTCAntiBlur && sameSource && !scanMask;
    // A one-pixel step between circuits shown at the same left edge is removed by giving both the
    // smaller offset. This has to precede the moveRect() calls below, which copy the offsets into
    // the rectangles.
    if (snap && std::abs(a.framebufferOffset[0] - b.framebufferOffset[0]) == 1 && a.displayRect[0] == b.displayRect[0])
        a.framebufferOffset[0] = b.framebufferOffset[0] = std::min(a.framebufferOffset[0], b.framebufferOffset[0]);

    for (GSDisplayCircuit& c : circuits) moveRect(c.framebufferRect, c.framebufferOffset[0], c.framebufferOffset[1]);

    if (!snap || std::abs(a.framebufferOffset[1] - b.framebufferOffset[1]) > 1) return;
    const int32_t top0 = a.framebufferRect[1], top1 = b.framebufferRect[1];
    if (top0 == top1 || std::abs(top0 - top1) > kAntiBlurMaxDistance) return;
    // The circuit whose DBY changed since the previous registers is moved onto the other. If both
    // or neither changed, the one with the larger top moves up: tops 0 and 1 move circuit 1 by -1.
    const bool changed0 = static_cast<int32_t>(GSRegDISPFB{dispfb1}.dby()) != dbyOf(a.prevDispfb);
    const bool changed1 = static_cast<int32_t>(GSRegDISPFB{dispfb2}.dby()) != dbyOf(b.prevDispfb);
    int mover;
    if (changed0 && changed1)
        mover = top1 > top0 ? 1 : 0;
    else if (changed1)
        mover = 1;
    else
        mover = !changed0 && top1 >= top0 ? 1 : 0;
    GSDisplayCircuit& moved = circuits[mover];
    moveRect(moved.framebufferRect, 0, circuits[1 - mover].framebufferRect[1] - moved.framebufferRect[1]);
}

// Takes the offset out of the framebuffer rectangles: an index of 0 or 1 treats one circuit, a
// negative one treats both as a merged image.
void GSDisplayCircuits::StripFramebufferOffset(int index) {
    const bool gpu = GSUsesGpuRenderer();
    if (index >= 0) {
        GSDisplayCircuit& c = circuits[index];
        int32_t(&fb)[4] = c.framebufferRect;
        if (gpu) {
            if (fb[2] >= kFramebufferWrap) {
                // The part before the wrap is skipped and the display rectangle shifts by its
                // width. A range of 2000 to 2100 becomes 0 to 52 and the display moves by 48, so
                // the shift must be computed before fb[0] is cleared.
                moveRect(c.displayRect, kFramebufferWrap - fb[0], 0);
                fb[0] = 0;
                fb[2] -= kFramebufferWrap;
            }
            if (fb[3] >= kFramebufferWrap) {
                moveRect(c.displayRect, 0, kFramebufferWrap - fb[1]);
                fb[1] = 0;
                fb[3] -= kFramebufferWrap;
            }
            return;
        }
        // Only whole blocks are removed, and the remainder stays in the rectangle: with a block 64
        // wide, a left edge of 70 becomes 6. The mask keeps the table index within 0 to 63.
        const GSSize block = GSPixelFormatTable[c.psm & 63].blockSize;
        moveRect(fb, -floorToMultiple(fb[0], block.width), -floorToMultiple(fb[1], block.height));
        return;
    }
    if (gpu) return;
    // Both circuits move by the same amount, taken from the corner of their union, so their
    // position relative to each other survives.
    const GSRect u = CircuitFramebufferRect(-1);
    const GSSize block = GSPixelFormatTable[circuits[1].psm & 63].blockSize;
    const int32_t dx = floorToMultiple(u.left, block.width), dy = floorToMultiple(u.top, block.height);
    for (GSDisplayCircuit& c : circuits) moveRect(c.framebufferRect, -dx, -dy);
}

// A negative index gives the bounding box of both circuits, and a disabled circuit's rectangle
// still counts in it.
GSRect GSDisplayCircuits::CircuitFramebufferRect(int index) const {
    if (index >= 0) return circuits[index].FramebufferRect();
    const GSRect a = circuits[0].FramebufferRect(), b = circuits[1].FramebufferRect();
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

GSSize GSDisplayCircuits::FramebufferSize(int index) const {
    const bool fieldPerFrame = frameMode && interlaced;
    // With one field per frame the height limit is the mode's field height, otherwise twice that:
    // 224 or 448 for a 224-line row.
    const int32_t h = ModeRow().height * (fieldPerFrame ? 1 : 2);
    const auto displayTop = [&](const GSDisplayCircuit& c) {
        return fieldPerFrame ? (c.displayRect[1] - 1) / 2 : c.displayRect[1];
    };
    if (index >= 0) {
        const GSDisplayCircuit& c = circuits[index];
        const int32_t(&fb)[4] = c.framebufferRect;
        // Normally the size reaches from the origin to the right edge, so the offset is included.
        // Past the wrap only the rectangle's own width counts.
        const int32_t w = fb[2] >= kFramebufferWrap ? fb[2] - fb[0] : fb[2];
        const int32_t d = fb[3] >= kFramebufferWrap ? fb[3] - fb[1] : fb[3];
        return {w, std::min((h + fb[1]) / std::max(c.magnification[1], 1) - displayTop(c), d)};
    }
    const bool gpu = GSUsesGpuRenderer();
    const GSDisplayCircuit& a = circuits[0];
    const GSDisplayCircuit& b = circuits[1];
    int32_t w = std::max(a.framebufferRect[2], b.framebufferRect[2]);
    // The GPU path removes the whole wrap distance, the software path the larger left edge.
    if (w >= kFramebufferWrap) w -= gpu ? kFramebufferWrap : std::max(a.framebufferRect[0], b.framebufferRect[0]);
    int32_t bottom = std::max(a.framebufferRect[3], b.framebufferRect[3]);
    int32_t l = std::min(a.framebufferRect[1], b.framebufferRect[1]);
    if (bottom >= kFramebufferWrap) {
        bottom -= gpu ? kFramebufferWrap : std::max(a.framebufferRect[1], b.framebufferRect[1]);
        l = 0;
    }
    const int32_t r = std::min(displayTop(a), displayTop(b));
    if (gpu) {
        w += std::max(a.framebufferOffset[0], b.framebufferOffset[0]);
        bottom += std::max(a.framebufferOffset[1], b.framebufferOffset[1]);
    }
    // The smaller magnification gives the larger height limit, enough for either circuit; the
    // lower bound of 1 prevents a division by zero.
    const int32_t magv = std::max(std::min(a.magnification[1], b.magnification[1]), 1);
    return {w, std::min((h + l) / magv - r, bottom)};
}

// The mode size caps the result on both axes: a 640x512 display area in a 640x224 interlaced mode
// gives 640x448. With no circuit enabled, or with the mode-size option, it is the mode size
// itself.
GSSize GSDisplayCircuits::Resolution() const {
    const GSVideoModeRow& m = ModeRow();
    const bool doubled = interlaced || realInterlace || ActiveGSOptions.InterlaceMode == 1;
    const int32_t modeHeight = m.height * (doubled ? 2 : 1);
    const bool e0 = circuits[0].enabled, e1 = circuits[1].enabled;
    int32_t cw = m.width, ch = modeHeight;
    if (!ActiveGSOptions.PCRTCUseModeSize && (e0 || e1)) {
        GSRect r = circuits[e0 ? 0 : 1].DisplayRect();
        if (e0 && e1) {
            const GSRect o = circuits[1].DisplayRect();
            r = {std::min(r.left, o.left), std::min(r.top, o.top), std::max(r.right, o.right),
                 std::max(r.bottom, o.bottom)};
        }
        cw = r.right - r.left;
        ch = r.bottom - r.top;
    }
    return {std::min(m.width, cw), std::min(modeHeight, ch)};
}

// The first enabled circuit decides, so circuit 0 wins when both are on; 32 is the answer when
// neither is.
int32_t GSDisplayCircuits::FramebufferBitDepth() const {
    for (const GSDisplayCircuit& c : circuits)
        if (c.enabled) return GSPixelFormatTable[c.psm & 63].bitsPerPixel;
    return 32;
}

bool GSDisplayCircuits::FramebufferCrossesWrap() const {
    const GSRect u = CircuitFramebufferRect(-1);
    return u.right >= kFramebufferWrap || u.bottom >= kFramebufferWrap;
}

// Returns the mode plus one, which leaves 0 free for missing registers. RefreshDisplayCircuits()
// subtracts the one again.
uint8_t GSState::CurrentVideoMode() const {
    if (!privRegs) return 0;
    const GSRegSMODE1 s1{privRegs->SMODE1};
    const GSRegSMODE2 s2{privRegs->SMODE2};
    int32_t mode;
    switch (s1.cmod()) {
        case kCmodNtsc:
            mode = gs_video_mode::kNtsc;
            break;
        case kCmodPal:
            mode = gs_video_mode::kPal;
            break;
        case kCmodUnknown:
            mode = gs_video_mode::kUnknown;
            break;
        default:
            // CMOD alone does not settle these modes, so LC and the interlace bit do: LC 22 is
            // 1080i when interlaced and 720p when not, and LC 32 is 480p only without interlace.
            if (s2.interlace())
                mode = s1.lc() == kLcHdtv ? gs_video_mode::kHdtv1080i : gs_video_mode::kVesa;
            else if (s1.lc() == kLcHdtv)
                mode = gs_video_mode::kHdtv720p;
            else
                mode = s1.lc() == kLcSdtv480p ? gs_video_mode::kSdtv480p : gs_video_mode::kVesa;
            break;
    }
    return static_cast<uint8_t>(mode + 1);
}

bool GSState::IsRealInterlaced() const {
    return privRegs && (privRegs->SYNCV & 1) && GSRegSMODE1{privRegs->SMODE1}.cmod() != kCmodVesa;
}

// Missing registers are read as zero, which matches no known rate. Such cases log an error and
// return 0, so a caller must check before dividing by the result.
float GSState::VideoModeFrameRate() const {
    const GSRegSMODE1 s1{privRegs ? privRegs->SMODE1 : 0};
    const bool interlace = privRegs && GSRegSMODE2{privRegs->SMODE2}.interlace();
    switch (s1.cmod()) {
        case kCmodNtsc:
            return kNtscFrameRate;
        case kCmodPal:
            return kPalFrameRate;
        case kCmodVesa:
            if (s1.lc() == kLcHdtv) return kHdtvFrameRate;
            if (!interlace && s1.lc() == kLcSdtv480p) return kNtscFrameRate;
            break;
        default:
            break;
    }
    ConsoleErrorf("GS: Unknown video mode. Please report: SMODE1 %016llx, SMODE2 %016llx",
                  static_cast<unsigned long long>(s1.raw),
                  static_cast<unsigned long long>(privRegs ? privRegs->SMODE2 : 0));
    return 0.0f;
}

// The order matters: the flags depend on videoMode, and the circuit sizes depend on both. This
// reloads unaligned rectangles, so UpdateSameSource() and the alignment steps have to follow it.
void GSState::RefreshDisplayCircuits() {
    if (!privRegs) return;
    GSDisplayCircuits& d = displayCircuits;
    d.videoMode = CurrentVideoMode() - 1;
    d.UpdateModeFlags(privRegs->PMODE, privRegs->SMODE2, IsRealInterlaced());
    d.SetCircuitRegisters(0, privRegs->DISPLAY1, privRegs->DISPFB1);
    d.SetCircuitRegisters(1, privRegs->DISPLAY2, privRegs->DISPFB2);
}
