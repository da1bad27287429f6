#pragma once

// The stages of DrawScanlineC and the state they pass on. A span is drawn in groups of 8 horizontally
// adjacent pixels; lane j is pixel j of the group. Colours are 16-bit lanes in pairs per pixel: rb[2j] red,
// rb[2j + 1] blue, ga[2j] green, ga[2j + 1] alpha. A group's 8 pixels lie in four 8-byte pieces 16 bytes
// apart in local memory, two pixels per piece.

#include <cstdint>
#include <cstring>

#include "moltra/GS/Renderers/SW/GSScanlineTypes.h"

namespace gs_scanline {

inline constexpr uint32_t kAllOnes = 0xFFFFFFFF;
inline constexpr uint32_t kAddressMask = 0x1FFFFF;  // 16-bit units of the 4 MiB
inline constexpr uint32_t kByteMask = 0x3FFFFF;

// What one span carries from group to group.
struct Span {
    const GSScanlineDrawConstants& c;
    const GSScanlineLocalData& local;
    GSScanlineKey key;
    int top = 0;
    int steps = 0;  // pixels left after the current group; the group is the last when below 1
    GSFrameDepthOffsets::Pair row{};
    const GSFrameDepthOffsets::Pair* column = nullptr;

    double z[8] = {};
    uint32_t zconst = 0;  // the span's depth with zequal
    int16_t f[16] = {};   // fog factor x 128
    float s[8] = {}, t[8] = {}, q[8] = {};
    int32_t u[8] = {}, v[8] = {};        // 16.16 texel positions with fst
    int16_t vrb[16] = {}, vga[16] = {};  // vertex colour: x 128 when interpolated, as stored when flat
    int16_t cov = 0;                     // edge coverage, 0..127
};

// What the stages of one group pass on.
struct Group {
    uint32_t test[8] = {};  // all ones: the pixel is not drawn
    uint32_t zs[8] = {};
    uint32_t zd[8] = {};  // stored depths as read
    int16_t rb[16] = {}, ga[16] = {};
    uint32_t fm[8] = {}, zm[8] = {};  // write masks: set bits keep the stored value
    uint32_t fd[8] = {};              // stored frame pixels as read
    uint32_t fa = 0, za = 0;          // frame and depth address of the group
};

inline bool allFailed(const uint32_t test[8]) {
    uint32_t all = kAllOnes;
    for (int j = 0; j < 8; ++j) all &= test[j];
    return all == kAllOnes;
}

inline constexpr int pixelOffset(int j) {
    return 16 * (j >> 1) + 4 * (j & 1);
}

inline uint8_t* groupBytes(const Span& s, uint32_t address) {
    return s.c.local_memory + ((2 * address) & kByteMask);
}

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}
inline void store32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, sizeof(v));
}

// Reads a group's stored pixels in the format (0 32-bit, 1 24-bit, 2 16-bit). A 16-bit pixel is read alone:
// the two bytes after the last pixel of a block belong to the next block, which may lie in another band that
// another thread is drawing.
inline void readGroup(const uint8_t* base, uint32_t out[8], uint32_t psm) {
    for (int j = 0; j < 8; ++j) {
        if (psm == 2) {
            uint16_t v;
            std::memcpy(&v, base + pixelOffset(j), sizeof(v));
            out[j] = v;
        } else {
            out[j] = load32(base + pixelOffset(j));
        }
    }
}

// Stores a group under the per-pixel write flags. fast: a piece is stored whole when either of its pixels
// is written (the other lane already holds its stored value); otherwise pixels are stored singly in the
// format (0 32-bit, 1 24-bit keeping the stored top byte, 2 16-bit).
void writeGroup(uint8_t* base, const uint32_t value[8], const bool write[8], uint32_t psm, bool fast);

// Stage 1: the depth value and the depth test; false when every pixel failed.
bool testDepth(const Span& s, Group& g);
// Stage 2: the texel colour into rb and ga.
void sampleTexture(const Span& s, Group& g);
// Stage 3: alpha of the texture function, and the antialiasing coverage.
void alphaFromTexture(const Span& s, Group& g);
// Stage 5: the alpha test with the afail rule; false when the group is to be skipped.
bool testAlpha(const Span& s, Group& g);
// Stage 6: colour of the texture function, then fog.
void colorFromTexture(const Span& s, Group& g);
void applyFog(const Span& s, Group& g);
// Stage 7: the frame address and the stored pixels.
void readFrame(const Span& s, Group& g);
// Stage 8: the destination-alpha test; false when every pixel failed.
bool testDestinationAlpha(const Span& s, Group& g);
// Stages 9-12.
void mergeMasks(const Span& s, Group& g);
void writeDepth(const Span& s, const Group& g);
void blend(const Span& s, Group& g);
void writeFrame(const Span& s, const Group& g);

}  // namespace gs_scanline
