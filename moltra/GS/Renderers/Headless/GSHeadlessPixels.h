#pragma once

// Texel access of the headless device: the colour formats it draws, read into and written from four floats.

#include <cstdint>

struct GSHeadlessColor {
    float r = 0, g = 0, b = 0, a = 0;
};

// The formats the headless device can sample and draw into: colour (1 to 4), depth (5), float (6, 10) and
// 8-bit (7, held in red). Integer formats only take the words of convert shaders; block-compressed formats are
// only copied.
bool GSHeadlessCanDraw(uint8_t format);
GSHeadlessColor GSHeadlessLoad(uint8_t format, const uint8_t* texel);
// Writes the channels of mask (bit 0 red to bit 3 alpha) that the format holds.
void GSHeadlessStore(uint8_t format, uint8_t* texel, const GSHeadlessColor& color, uint32_t mask);
// The colour a pending clear writes: an RGBA8 value for colour formats, the float bits for depth and float
// formats.
GSHeadlessColor GSHeadlessClearColor(uint8_t format, uint32_t clearValue);
GSHeadlessColor GSHeadlessColorFromRgba8(uint32_t rgba);
// The unsigned integer formats (8, 16-bit, and 9, 32-bit) that convert shaders write words into.
bool GSHeadlessHoldsWords(uint8_t format);
// Writes the word, kept to the format's width.
void GSHeadlessStoreWord(uint8_t format, uint8_t* texel, uint32_t word);

uint16_t GSHeadlessFloatToHalf(float value);
float GSHeadlessHalfToFloat(uint16_t half);
