#pragma once

// The software renderer. Draw records hold page fences on the frame, depth and texture pages they use:
// counters per page of local memory that tell the renderer when a transfer or a later draw must wait for
// the raster workers. The counters are not kept here: raising and lowering them changes nothing.

#include <cstdint>
#include <memory>

#include "moltra/GS/GSTextureRead.h"

class GSRenderer;

namespace isa_native {

class GSRendererSW {
public:
    class SharedData;

    enum class PageKind : uint8_t { Frame, Depth, Texture };

    // Per-page increments and decrements of the current renderer's counters of one kind.
    static void RaisePageCounters(const GSPageWalker& pages, PageKind kind);
    static void LowerPageCounters(const GSPageWalker& pages, PageKind kind);
};

// The software renderer with threadCount raster threads. The renderer object itself is not built on this
// system: the answer is always null, so renderer kind 13 cannot be opened.
std::unique_ptr<GSRenderer> CreateGSRendererSW(int32_t threadCount);

}  // namespace isa_native
