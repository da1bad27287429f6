#pragma once

// The software renderer's table of vertex conversion routines, per primitive class and texture-coordinate
// mode.

// Fills the table; called whenever a renderer is created, whatever its kind.
void FillSwVertexConverterTable();
