#pragma once

// The two read circuits of the GS as the privileged registers program them: the video mode and, per
// circuit, the framebuffer it reads and the screen rectangle it covers. GSState holds one record, refreshed
// from the register block when a renderer is made or a savestate is loaded and on every vsync.
//
// Register fields read (GS hardware bit positions): PMODE EN1 0, EN2 1, MMOD 5, AMOD 6, SLBG 7, ALP 8-15;
// SMODE1 LC 3-9, CMOD 13-14; SMODE2 INT 0, FFMD 1; SYNCV bit 0; DISPFBn FBP 0-8, FBW 9-14, PSM 15-19,
// DBX 32-42, DBY 43-53; DISPLAYn DX 0-11, DY 12-22, MAGH 23-26, MAGV 27-28, DW 32-43, DH 44-54.

#include <cstdint>
#include <utility>

#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/GSRegisters.h"

// Video modes as GSDisplayCircuits stores them; GSState::CurrentVideoMode answers the code plus one.
namespace gs_video_mode {
inline constexpr int32_t kUnknown = -1;
inline constexpr int32_t kNtsc = 0;
inline constexpr int32_t kPal = 1;
inline constexpr int32_t kVesa = 2;
inline constexpr int32_t kSdtv480p = 3;
inline constexpr int32_t kHdtv720p = 4;
inline constexpr int32_t kHdtv1080i = 5;
inline constexpr int32_t kCount = 6;
}  // namespace gs_video_mode

// A row of the mode tables: the picture size and where it starts in video clocks and lines.
struct GSVideoModeRow {
    int32_t width, height, xStart, yStart;
};
// A row of the clock table: a divider d means d + 1 video clocks (or lines) per pixel.
struct GSVideoModeClock {
    int32_t horizontalDivider, verticalDivider, largestX, largestY;
};

extern const GSVideoModeRow GSVideoModeTable[gs_video_mode::kCount];
extern const GSVideoModeRow GSVideoModeTableOverscan[gs_video_mode::kCount];
extern const GSVideoModeClock GSVideoModeClockTable[gs_video_mode::kCount];

// The privileged-register fields the circuits use.
struct GSRegPMODE {
    uint64_t raw;
    constexpr uint32_t en1() const { return GSField<0, 1>(raw); }
    constexpr uint32_t en2() const { return GSField<1, 1>(raw); }
    constexpr uint32_t mmod() const { return GSField<5, 1>(raw); }
    constexpr uint32_t amod() const { return GSField<6, 1>(raw); }
    constexpr uint32_t slbg() const { return GSField<7, 1>(raw); }
    constexpr uint32_t alp() const { return GSField<8, 8>(raw); }
};
struct GSRegSMODE1 {
    uint64_t raw;
    constexpr uint32_t lc() const { return GSField<3, 7>(raw); }
    constexpr uint32_t cmod() const { return GSField<13, 2>(raw); }
};
struct GSRegSMODE2 {
    uint64_t raw;
    constexpr uint32_t interlace() const { return GSField<0, 1>(raw); }  // INT
    constexpr uint32_t ffmd() const { return GSField<1, 1>(raw); }
};
struct GSRegDISPFB {
    uint64_t raw;
    constexpr uint32_t fbp() const { return GSField<0, 9>(raw); }
    constexpr uint32_t fbw() const { return GSField<9, 6>(raw); }
    constexpr uint32_t psm() const { return GSField<15, 5>(raw); }
    constexpr uint32_t dbx() const { return GSField<32, 11>(raw); }
    constexpr uint32_t dby() const { return GSField<43, 11>(raw); }
};
struct GSRegDISPLAY {
    uint64_t raw;
    constexpr uint32_t dx() const { return GSField<0, 12>(raw); }
    constexpr uint32_t dy() const { return GSField<12, 11>(raw); }
    constexpr uint32_t magh() const { return GSField<23, 4>(raw); }
    constexpr uint32_t magv() const { return GSField<27, 2>(raw); }
    constexpr uint32_t dw() const { return GSField<32, 12>(raw); }
    constexpr uint32_t dh() const { return GSField<44, 11>(raw); }
};
struct GSRegEXTBUF {
    uint64_t raw;
    constexpr uint32_t fbin() const { return GSField<20, 2>(raw); }
    constexpr uint32_t wffmd() const { return GSField<22, 1>(raw); }
    constexpr uint32_t wdx() const { return GSField<32, 11>(raw); }
    constexpr uint32_t wdy() const { return GSField<43, 11>(raw); }
};
struct GSRegEXTDATA {
    uint64_t raw;
    constexpr uint32_t smph() const { return GSField<23, 4>(raw); }
    constexpr uint32_t smpv() const { return GSField<27, 2>(raw); }
    constexpr uint32_t ww() const { return GSField<32, 12>(raw); }
    constexpr uint32_t wh() const { return GSField<44, 11>(raw); }
};

struct GSDisplayCircuit {
    uint8_t enabled = 0;
    int32_t fbp = 0, fbw = 0, psm = 0, dby = 0, dbx = 0;
    uint64_t prevDispfb = 0;  // DISPFB image of the values before the last update
    int32_t prevDisplayOffset[2] = {};
    int32_t displayOffset[2] = {};  // DX, DY
    int32_t displayRect[4] = {};    // left, top, right, bottom in output pixels
    int32_t magnification[2] = {};  // MAGH + 1, MAGV + 1
    int32_t prevFramebufferOffset[2] = {};
    int32_t framebufferOffset[2] = {};  // DBX, DBY, wrapped at 2048
    int32_t framebufferRect[4] = {};    // left, top, right, bottom in framebuffer pixels

    GSRect DisplayRect() const { return {displayRect[0], displayRect[1], displayRect[2], displayRect[3]}; }
    GSRect FramebufferRect() const {
        return {framebufferRect[0], framebufferRect[1], framebufferRect[2], framebufferRect[3]};
    }
};

// Index 0 is read circuit 1 (EN1, DISPFB1, DISPLAY1), index 1 read circuit 2. The operations read the live
// options; an unknown video mode (-1) reads the NTSC rows of the tables.
struct GSDisplayCircuits {
    int32_t videoMode = 0;  // gs_video_mode
    int32_t interlaced = 0;
    int32_t frameMode = 0;
    uint8_t sameSource = 0;
    uint8_t realInterlace = 0;
    GSDisplayCircuit circuits[2];

    void UpdateModeFlags(uint64_t pmode, uint64_t smode2, bool realInterlaced);
    void SetCircuitRegisters(int index, uint64_t display, uint64_t dispfb);
    bool UpdateSameSource();
    // The circuits the other one is aligned to: (for x, for y).
    std::pair<int, int> ChooseReferenceCircuits() const;
    void AlignDisplayOffsets(bool scanMask);
    void AlignFramebufferOffsets(bool scanMask, uint64_t dispfb1, uint64_t dispfb2);
    // index -1: both circuits.
    void StripFramebufferOffset(int index);
    GSRect CircuitFramebufferRect(int index) const;
    GSSize FramebufferSize(int index) const;
    GSSize Resolution() const;
    int32_t FramebufferBitDepth() const;
    uint8_t SameSource() const { return sameSource; }
    bool FramebufferCrossesWrap() const;

    // The row of the mode table in force (overscan or not) and of the clock table.
    const GSVideoModeRow& ModeRow() const;
    const GSVideoModeClock& ClockRow() const;
};
