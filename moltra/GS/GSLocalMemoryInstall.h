#pragma once

// Installers of the pixel-format table's function slots, called by the GSLocalMemory constructor after the
// rows hold their geometry.

struct GSPixelFormatInfo;

void GSInstallPixelFunctions(GSPixelFormatInfo* table);
void GSInstallImageFunctions(GSPixelFormatInfo* table);
// slowGather picks the P_8 and P_8H readers that avoid gathered loads.
void GSInstallTextureFunctions(GSPixelFormatInfo* table, bool slowGather);
