#pragma once

// The software renderer. Draw records hold page fences on the frame, depth and texture pages they use:
// counters per page of local memory that tell the renderer when a transfer or a later draw must wait for
// the raster workers. The counters are not kept here: raising and lowering them changes nothing.

#include "moltra/GS/GSTextureRead.h"

namespace isa_native {

class GSRendererSW {
public:
    class SharedData;

    enum class PageKind : uint8_t { Frame, Depth, Texture };

    // Per-page increments and decrements of the current renderer's counters of one kind.
    static void RaisePageCounters(const GSPageWalker& pages, PageKind kind);
    static void LowerPageCounters(const GSPageWalker& pages, PageKind kind);
};

}  // namespace isa_native
