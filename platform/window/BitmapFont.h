#pragma once
// The overlay's built-in font: printable ASCII as 5 x 8 pixel glyphs (7 rows above the baseline,
// one below) in cells of 6 x 10, the glyph one row down from the cell's top.

namespace platform {

constexpr int kGlyphWidth = 5;
constexpr int kGlyphRows = 8;
constexpr int kFontCellWidth = 6;
constexpr int kFontCellHeight = 10;
constexpr int kGlyphTopRow = 1;

// Whether the glyph of c (characters outside 32..126 draw as '?') has its pixel (column, row) set.
bool glyphPixel(char c, int column, int row);

}  // namespace platform
