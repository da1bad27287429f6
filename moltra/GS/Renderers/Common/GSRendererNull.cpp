/*
 * Empties uploads at each vsync, so records cannot pile up.
 */
#include "moltra/GS/Renderers/Common/GSRendererNull.h"

void GSRendererNull::OnVSync(uint32_t field, bool registersWritten, bool idle) {
    GSRenderer::OnVSync(field, registersWritten, idle);
    uploads.clear();
}
