#pragma once

// The draw record: one draw on its way from the thread that builds it to the raster workers, with its
// converted vertices and indices, its per-draw constants and the functions chosen for its key. Records live
// in a GSRingHeap and are held by GSRingHeap::SharedPtr, so the last worker that drew a part of the draw
// frees it, on whatever thread that is.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "moltra/GS/GSTextureRead.h"
#include "moltra/GS/GSAlignedClass.h"
#include "moltra/GS/Renderers/SW/GSRendererSW.h"
#include "moltra/GS/Renderers/SW/GSScanlineTypes.h"
#include "moltra/GS/Renderers/SW/GSTextureCacheSW.h"

namespace isa_native {

class GSRasterizerData : public GSAlignedClass<32> {
public:
    GSRasterizerData();
    virtual ~GSRasterizerData();
    GSRasterizerData(const GSRasterizerData&) = delete;
    GSRasterizerData& operator=(const GSRasterizerData&) = delete;

    static constexpr int32_t kNoPrimClass = 7;

    GSRect scissor{};                   // the drawing context's integer scissor
    GSRect bounds{};                    // the draw's bounding rectangle, right and bottom exclusive
    int32_t prim_class = kNoPrimClass;  // 0 point, 1 line, 2 triangle, 3 sprite
    uint8_t* block = nullptr;           // ring-heap storage holding the vertices, then the indices
    GSVertexSW* vertices = nullptr;
    int32_t vertex_count = 0;
    uint16_t* indices = nullptr;
    int32_t index_count = 0;
    uint64_t frame_number = 0;
    uint64_t start_ticks = 0;
    int32_t pixel_count = 0;  // pixels drawn, written back by the rasterizer
    int32_t serial;           // from a counter every construction advances
    uint8_t scan_mask = 0;    // SCANMSK.MSK
    GSScanlineDrawConstants draw_constants{};
    GSSetupPrimFunction setup_fn = nullptr;
    GSDrawScanlineFunction scanline_fn = nullptr;
    GSDrawScanlineFunction edge_fn = nullptr;  // antialiased draws only

    // The rows each group of consecutive triangles can reach, for the band rasterizers of a worker list: the
    // first of them to draw the record fills the table, the others pass over the groups that reach none of
    // their bands without loading a vertex. A draw of up to kTriangleGroups triangles has one per group.
    static constexpr int kTriangleGroups = 128;
    struct RowSpan {
        int16_t first, last;  // inclusive; first > last when the group reaches no row
    };
    enum : uint8_t { kSpansEmpty, kSpansFilling, kSpansReady };
    std::atomic<uint8_t> row_spans_state{kSpansEmpty};
    RowSpan row_spans[kTriangleGroups];
};

// The software renderer's record adds the draw's page fences and its texture levels.
class GSRendererSW::SharedData : public GSRasterizerData {
public:
    SharedData();
    ~SharedData() override;

    // Ring-heap blocks of a draw's palette copy (256 entries) and dither rows (4 rows of 16 lanes).
    static constexpr size_t kPaletteBytes = 1024;
    static constexpr size_t kDitherRowsBytes = 128;

    struct TextureLevel {
        GSRect rect;  // texels the level must hold
        GSTextureCacheSW::Texture* texture;
    };

    GSPageWalker fb_pages;
    GSPageWalker zb_pages;
    uint32_t fb_psm = 0;
    uint32_t zb_psm = 0;
    bool pages_held = false;     // the page counters of this draw are raised
    TextureLevel textures[8]{};  // levels 0 to 6; the first entry with a null texture ends the list
    int32_t sync_point = 0;      // 0 none, 1 wait for the workers before the textures are prepared, 2 after
    uint32_t texture_min_rows = 0;  // rows of the copy's row length every level must hold (region repeat)
    bool one_thread = false;        // two of its bands reach the same bytes of its targets: not split

    // Makes every texture level valid; a level whose copy cannot be allocated leaves the draw untextured.
    void PrepareTextures();
};

}  // namespace isa_native
