/*
 * Defines three entry points with empty bodies, so calling them changes nothing.
 */
#include "moltra/GS/Renderers/HW/GSTextureReplacements.h"

namespace GSTextureReplacements {

void CloseAll() {}

void ApplyOptionChanges(const GSRenderOptions&) {}

void RescanReplacementFolder() {}

}  // namespace GSTextureReplacements
