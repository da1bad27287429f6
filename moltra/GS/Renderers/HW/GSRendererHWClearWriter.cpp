// Work the renderer does on GS local memory in place of a GPU draw: a constant-colour clear written into a
// buffer, and the test for small sprite copies the CPU can make.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSRendererHWInternal.h"

using namespace gs_hw;

namespace {

// The values the pixels of a clear get: value | (old & keep), per 32-bit word or 16-bit unit.
struct ClearValues {
    // Must have no bits in common with keep, since the two parts are joined with OR. The callers
    // clear those bits first.
    uint32_t value;
    // A set bit keeps the old memory bit, the same sense as FBMSK. Zero means a plain overwrite.
    uint32_t keep;
};

template <typename Unit>
void WriteUnit(uint8_t* vm, uint32_t address, const ClearValues& c) {
    // The address counts units, not bytes, and is widened before scaling. Copying through memcpy
    // avoids reading the byte array through another type.
    Unit old;
    std::memcpy(&old, vm + size_t{address} * sizeof(Unit), sizeof(Unit));
    const Unit now = static_cast<Unit>(c.value | (old & c.keep));
    std::memcpy(vm + size_t{address} * sizeof(Unit), &now, sizeof(Unit));
}

// Whole pages: every unit of each page the same function of its old value.
template <typename Unit>
void FillPage(uint8_t* vm, uint32_t page, const ClearValues& c) {
    // The swizzle only reorders units inside a page, so a fill of the whole page can run in memory
    // order without computing addresses.
    Unit* units = reinterpret_cast<Unit*>(vm + size_t{page} * kGSPageBytes);
    constexpr size_t kUnits = kGSPageBytes / sizeof(Unit);
    if (c.keep == 0) {
        std::fill(units, units + kUnits, static_cast<Unit>(c.value));
    } else {
        for (size_t i = 0; i < kUnits; ++i) units[i] = static_cast<Unit>(c.value | (units[i] & c.keep));
    }
}

// Fills the whole page rows in one go where the rectangle allows it, then writes what is left
// pixel by pixel. Page rows advance by frameWidth and pixels by layout.pagesPerRow, so the two
// must describe the same row width or the parts will not line up.
template <typename Unit>
void ClearRect(uint8_t* vm, const GSBufferLayout& layout, GSRect rect, uint32_t frameWidth, const ClearValues& c) {
    const GSSwizzleLayout& s = layout.swizzle;
    const GSSize page = GSPixelFormatTable[layout.psm].pageSize;
    // Pages can be filled whole only if the rectangle starts at the origin, ends on a page edge
    // and fits in the frame's row. A wider one would run into pages of the next row.
    if (rect.left == 0 && rect.top == 0 && rect.right % page.width == 0 &&
        static_cast<uint32_t>(rect.right / 64) <= frameWidth) {
        const uint32_t pagesAcross = static_cast<uint32_t>(rect.right / page.width);
        const uint32_t bands = static_cast<uint32_t>(rect.bottom / page.height);
        const uint32_t basePage = layout.bp / 32;
        for (uint32_t band = 0; band < bands; ++band)
            for (uint32_t i = 0; i < pagesAcross; ++i)
                FillPage<Unit>(vm, (basePage + band * frameWidth + i) % GSTextureCache::kPageCount, c);
        rect.top = static_cast<int32_t>(bands) * page.height;
    }
    for (int32_t y = rect.top; y < rect.bottom; ++y)
        for (int32_t x = rect.left; x < rect.right; ++x)
            WriteUnit<Unit>(vm, s.pixelAddress(layout.bp, layout.pagesPerRow, x, y), c);
}

}  // namespace

// Turns the colour and FBMSK into a value and keep pair for the format's class, then clears in
// 32-bit or 16-bit units. FBMSK applies to colour only, so a depth format starts with no mask.
void GSRendererHW::ClearLocalMemoryRect(const GSBufferLayout& layout, const GSRect& rect, uint32_t colour) {
    const GSPixelFormatInfo& format = GSPixelFormatTable[layout.psm & 63];
    const uint32_t fbmsk = cachedFRAME.fbmsk();
    const uint32_t mask = format.isDepth ? 0 : fbmsk;
    uint32_t colourClass = format.colorClass;
    if (layout.psm == psm::C_32 && fbmsk == 0xFF000000) colourClass = kClass24;
    const uint32_t frameWidth = cachedFRAME.fbw();
    uint8_t* vm = localMemory.vm;
    switch (colourClass) {
        case kClass32:
            ClearRect<uint32_t>(vm, layout, rect, frameWidth, {colour & ~mask, mask});
            break;
        case kClass24: {
            // The top byte is not part of a 24-bit pixel and must survive: colour 0x80123456
            // writes 0x123456 under the old top byte.
            const uint32_t keep = mask | 0xFF000000;
            ClearRect<uint32_t>(vm, layout, rect, frameWidth, {colour & ~keep, keep});
            break;
        }
        case kClass16: {
            // FBMSK is laid out for 32-bit colour, so it is packed the same way as the colour to
            // line up with the 16-bit unit.
            const uint32_t packedMask = PackA1B5G5R5(mask);
            ClearRect<uint16_t>(vm, layout, rect, frameWidth, {PackA1B5G5R5(colour) & ~packedMask, packedMask});
            break;
        }
        // Formats of other classes are left unwritten, and the caller gets no sign of it.
        default:
            break;
    }
}

// Only tests the current draw and changes nothing. It asks for a small flat rectangle, no
// dependence on stored depth, 32-bit colour and, if textured, a one-to-one copy of the whole
// texture.
bool GSRendererHW::CanUseSpriteCopy() {
    const GSRect& r = renderRect;
    const int32_t w = r.right - r.left, h = r.bottom - r.top;
    if ((r.left | r.top | w | h) & 1 || w > 64 || h > 64) return false;

    const GIFRegPRIM prim = currentEnv->PRIM;
    const GSVertexTrace& t = vertexTrace;
    // A sprite is flat by nature. Triangles must show it: one colour if shaded, one Q if textured
    // with perspective, and one depth.
    if (prim.prim() != 6) {
        if (prim.iip() && !(t.equalFlags & kEqualColour)) return false;
        if (prim.tme() && !prim.fst() && !(t.equalFlags & kEqualQ)) return false;
        if (!(t.equalFlags & kEqualDepth)) return false;
    }
    constexpr uint32_t kTriangleStrip = 4, kSprite = 6;
    const uint32_t vertices = currentVertexBuffer->tail;
    const bool strip = t.primClass == kClassTriangle && prim.prim() == kTriangleStrip && vertices == 4;
    const bool sprite = t.primClass == kClassSprite && prim.prim() == kSprite && vertices == 2;
    if (!strip && !sprite) return false;

    const GIFRegTEST test = cachedTEST;
    if (test.zte()) {
        const uint32_t ztst = test.ztst();
        if (ztst == kZtstGequal || ztst == kZtstGreater) return false;
        const bool alphaNeverPasses = test.ate() && test.atst() == kAtstNever && test.afail() != kAfailZbOnly;
        // Depth must not be written either. Passing cases are a depth test that never passes,
        // masked Z, or an alpha test that always fails with a fail mode that leaves Z alone.
        if (ztst != kZtstNever && !cachedZBUF.zmsk() && !alphaNeverPasses) return false;
    }
    if (cachedFRAME.psm() != psm::C_32) return false;
    if (!prim.tme()) return true;

    if (cachedTEX0.psm() != psm::C_32 || HasMipmapFilter()) return false;
    // One texel of slack, inclusive, absorbs half-texel offsets. For a 32-texel texture a span of
    // 31 passes and 30 does not.
    const auto near = [](float a, float b) { return std::fabs(a - b) <= 1.0f; };
    const float tw = static_cast<float>(1u << cachedTEX0.tw()), th = static_cast<float>(1u << cachedTEX0.th());
    const float spanU = t.maxUvq[0] - t.minUvq[0], spanV = t.maxUvq[1] - t.minUvq[1];
    return near(t.minUvq[0], 0.0f) && near(t.minUvq[1], 0.0f) && near(spanU, tw) && near(spanV, th) &&
           near(spanU, static_cast<float>(w)) && near(spanV, static_cast<float>(h));
}
