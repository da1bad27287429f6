/*
 * Numbers draw records as they are made and, when one dies, gives back what it holds: the vertex
 * block, the raised page counters, and the palette and dither blocks.
 */
#include "moltra/GS/Renderers/SW/GSRasterizerData.h"

#include <atomic>

#include "moltra/GS/Renderers/SW/GSRingHeap.h"

namespace isa_native {

namespace {

int32_t nextSerial() {
    static std::atomic<int32_t> counter{0};
    // Relaxed order is enough, as the count orders no other data.
    return counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

GSRasterizerData::GSRasterizerData() : serial(nextSerial()) {}

GSRasterizerData::~GSRasterizerData() {
    if (block) GSRingHeap::ReleaseStorage(block);
}

GSRendererSW::SharedData::SharedData() {
    draw_constants.key = {};
    draw_constants.palette = nullptr;
    draw_constants.dither_rows = nullptr;
    textures[0].texture = nullptr;
}

GSRendererSW::SharedData::~SharedData() {
    // Lowering is tied to this flag, so a record dropped before its counters were raised leaves
    // them alone.
    if (pages_held) {
        const GSScanlineKey key = draw_constants.key;
        if (key.fb()) GSRendererSW::LowerPageCounters(fb_pages, PageKind::Frame);
        if (key.zb()) GSRendererSW::LowerPageCounters(zb_pages, PageKind::Depth);
        for (const TextureLevel& level : textures) {
            if (!level.texture) break;
            GSRendererSW::LowerPageCounters(level.texture->pages, PageKind::Texture);
        }
        pages_held = false;
    }
    if (draw_constants.palette) GSRingHeap::ReleaseStorage(draw_constants.palette);
    if (draw_constants.dither_rows) GSRingHeap::ReleaseStorage(draw_constants.dither_rows);
}

}  // namespace isa_native
