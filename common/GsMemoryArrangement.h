#pragma once

// The arrangement of GS local memory as the GS defines it, shared by the GS renderer and the CPU GS backend:
// which block of an 8 KiB page holds which part of a buffer, per pixel-storage family, and where each pixel lies
// within its 256-byte block. Offsets within a block are in the family's pixel units (32-bit words, 16-bit units,
// bytes or nibbles).

#include <cstdint>

// Block numbers within a page, as the page's grid of blocks (rows top to bottom). PSMCT32 (and PSMT8) pages are
// 8 blocks wide and 4 high, PSMCT16 and PSMCT16S (and PSMT4) pages 4 wide and 8 high.
inline constexpr uint8_t kGsBlocks32[4][8] = {{0, 1, 4, 5, 16, 17, 20, 21},
                                              {2, 3, 6, 7, 18, 19, 22, 23},
                                              {8, 9, 12, 13, 24, 25, 28, 29},
                                              {10, 11, 14, 15, 26, 27, 30, 31}};
inline constexpr uint8_t kGsBlocks16[8][4] = {{0, 2, 8, 10},    {1, 3, 9, 11},    {4, 6, 12, 14},
                                              {5, 7, 13, 15},   {16, 18, 24, 26}, {17, 19, 25, 27},
                                              {20, 22, 28, 30}, {21, 23, 29, 31}};
inline constexpr uint8_t kGsBlocks16S[8][4] = {{0, 2, 16, 18}, {1, 3, 17, 19},   {8, 10, 24, 26},
                                               {9, 11, 25, 27}, {4, 6, 20, 22},  {5, 7, 21, 23},
                                               {12, 14, 28, 30}, {13, 15, 29, 31}};

// The depth formats use their colour format's grid with every block number XORed with this.
inline constexpr uint32_t kGsDepthBlockFlip = 24;

// Pixel (x, y) of a PSMCT32 block (8 x 8).
constexpr uint32_t gsColumn32(uint32_t x, uint32_t y) {
    return 16 * (y / 2) + 2 * (y % 2) + 4 * (x / 2) + (x % 2);
}

// Pixel (x, y) of a PSMCT16 block (16 x 8).
constexpr uint32_t gsColumn16(uint32_t x, uint32_t y) {
    return 32 * (y / 2) + 4 * (y % 2) + 8 * ((x / 2) % 4) + 2 * (x % 2) + ((x / 8) % 2);
}

// Pixel (x, y) of a PSMT8 block (16 x 16). Columns swap their 4-pixel halves between row pairs, alternating by
// column.
constexpr uint32_t gsColumn8(uint32_t x, uint32_t y) {
    const uint32_t c = y / 4, r = y % 4;
    const uint32_t xs = (((r / 2) ^ (c % 2)) != 0) ? (x ^ 4) : x;
    return 64 * c + 8 * (r % 2) + (r / 2) + 2 * ((x / 8) % 2) + 4 * (xs % 2) + 16 * ((xs / 2) % 4);
}

// Pixel (x, y) of a PSMT4 block (32 x 16), in nibbles.
constexpr uint32_t gsColumn4(uint32_t x, uint32_t y) {
    const uint32_t c = y / 4, r = y % 4;
    const uint32_t xs = (((r / 2) ^ (c % 2)) != 0) ? (x ^ 4) : x;
    return 128 * c + 16 * (r % 2) + (r / 2) + 2 * ((x / 8) % 4) + 8 * (xs % 2) + 32 * ((xs / 2) % 4);
}
