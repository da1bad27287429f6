#pragma once

// The two read circuits of the GS as the privileged registers program them: the video mode and, per
// circuit, the framebuffer it reads and the screen rectangle it covers. GSState holds one record; it is
// not derived from the privileged registers here, so it stays all zero.

#include <cstdint>

struct GSDisplayCircuit {
    uint8_t enabled = 0;
    int32_t fbp = 0, fbw = 0, psm = 0, dby = 0, dbx = 0;
    uint64_t prevDispfb = 0;
    int32_t prevDisplayOffset[2] = {};
    int32_t displayOffset[2] = {};
    int32_t displayRect[4] = {};  // left, top, right, bottom in output pixels
    int32_t magnification[2] = {};
    int32_t prevFramebufferOffset[2] = {};
    int32_t framebufferOffset[2] = {};
    int32_t framebufferRect[4] = {};  // left, top, right, bottom in framebuffer pixels
};

struct GSDisplayCircuits {
    int32_t videoMode = 0;  // -1 unknown, 0 NTSC, 1 PAL, 2 VESA, 3 SDTV 480p, 4 HDTV 720p, 5 HDTV 1080i
    int32_t interlaced = 0;
    int32_t frameMode = 0;
    uint8_t sameSource = 0;
    uint8_t realInterlace = 0;
    GSDisplayCircuit circuits[2];
};
