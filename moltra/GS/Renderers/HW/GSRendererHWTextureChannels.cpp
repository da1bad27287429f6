// Whether a draw writes channels its texture reads, which decides whether a source made from local memory
// may outlive the draw.

#include "moltra/GS/GSNames.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSRendererHWInternal.h"

bool GSRendererHW::DrawWritesTextureChannels() {
    if (!cachedTEST.date() && !DrawChangesFrame()) return false;
    const uint32_t psm = cachedFRAME.psm();
    const uint32_t stored = gs_hw::FrameMaskOf(psm);
    const uint32_t masked = cachedFRAME.fbmsk() & stored;
    uint32_t written = 0;
    for (uint32_t channel = 0; channel < 4; ++channel) {
        const uint32_t bits = stored & (0xFFu << (8 * channel));
        if (bits != 0 && (masked & bits) != bits) written |= 1u << channel;
    }
    return (written & GSPsmChannelMask(cachedTEX0.psm())) != 0;
}
