// 16-bit texture shuffles: a draw of 8-pixel strips into a 16-bit frame that reads a shifted copy of the same
// memory moves whole 8-bit channels of the 32-bit pixels underneath (a 16-bit pixel holds the red and green
// bytes, in the even 8-column groups of 16, or the blue and alpha bytes, in the odd ones). The analysers
// recognise such a draw and describe it; the collapses redraw it as one primitive in 32-bit coordinates.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSRendererHWInternal.h"

using namespace gs_hw;

namespace {

// Channel-mask bits: the channel written from the other half of the pixel (crossing) or from its own.
constexpr uint32_t kCrossB = 0x001, kCrossR = 0x002, kCrossA = 0x004, kCrossG = 0x008;
constexpr uint32_t kSameR = 0x010, kSameG = 0x020, kSameB = 0x040, kSameA = 0x080, kFrom32Bit = 0x100;
// kFrom32Bit stays outside this group, so clearing the group leaves the mask of a 32-bit source as
// it was.
constexpr uint32_t kSameHalfBits = kSameR | kSameG | kSameB | kSameA;

// Adding one to a solid run of low bits carries past its top: 0x3FFF + 1 = 0x4000, which shares no
// bit with 0x3FFF. A gap breaks this, as 0x3FF8 + 1 = 0x3FF9 still shares bits. Zero passes, so a
// caller that needs a non-empty mask tests for that itself.
bool IsMaskOfLowBits(uint32_t v) {
    return (v & (v + 1)) == 0;
}

// A primitive's position and texture rectangles: positions truncated to the covered pixels, texels floored,
// both with exclusive far edges; an axis the texture runs backwards on has tex left above right.
struct QuadPair {
    GSRect pos, tex;
};

// pos minus the multiple of 64 nearest to it, ties upward.
int32_t OffsetFromNearest64(int32_t v) {
    // The result lies in -32..31: 8 gives 8, 56 gives -8, and the tie 32 gives -32. The mask
    // rounds down for negative values too, so -8 gives -8.
    return v - ((v + 32) & ~63);
}

// Negative for a texture rectangle that runs backwards, which is why callers take the absolute
// value for texels but not for positions.
int32_t Width(const GSRect& r) {
    return r.right - r.left;
}
int32_t Height(const GSRect& r) {
    return r.bottom - r.top;
}

struct FloatRect {
    float x0, y0, x1, y1;
};

}  // namespace

// Judges the whole draw by one representative quad and up to two that follow it. The first
// matching kind wins, so the order of the tests matters. The channel mask is then built from the
// frame mask, the half of the pixel the strip lies in and the direction of the read. An empty
// pattern means the draw is not a shuffle.
template <bool Sprites>
ShufflePattern GSRendererHW::ClassifyShuffle() {
    constexpr uint32_t kIndicesPerQuad = Sprites ? 2 : 6;
    const uint32_t count = currentIndexBuffer->count;
    const uint32_t quads = count / kIndicesPerQuad;
    const GSVertexGuest* v = currentVertexBuffer->vertices;
    const uint16_t* idx = currentIndexBuffer->indices;

    // Leaves the output unset when it returns false, so a caller must check the result before it
    // reads the rectangles.
    const auto quadRects = [&](uint32_t n, QuadPair& out) {
        if (n >= quads) return false;
        GSVertexGuest c0, c1;
        if (!QuadCornerVertices(v, idx + n * kIndicesPerQuad, c0, c1)) return false;
        float p[4], t[4];
        VertexPairRects(c0, c1, p, t, true);
        NormalizeRectPair(p, t, false);
        // The far position is the last covered pixel, hence the + 1: 0 to 7.9375 becomes 0..8, a
        // width of 8.
        out.pos = {static_cast<int32_t>(p[0]), static_cast<int32_t>(p[1]), static_cast<int32_t>(p[2]) + 1,
                   static_cast<int32_t>(p[3]) + 1};
        int32_t tex[4];
        for (int k = 0; k < 2; ++k) {
            // Texels 8.5 to 15.5 give 8..16. Read the other way, 15.5 to 8.5, they give left 16
            // and right 8, so the direction survives while the absolute width stays 8.
            const int32_t lo = static_cast<int32_t>(std::floor(std::min(t[k], t[k + 2])));
            const int32_t hi = static_cast<int32_t>(std::floor(std::max(t[k], t[k + 2]))) + 1;
            const bool backwards = t[k] > t[k + 2];
            tex[k] = backwards ? hi : lo;
            tex[k + 2] = backwards ? lo : hi;
        }
        out.tex = {tex[0], tex[1], tex[2], tex[3]};
        return true;
    };
    // Position and texture must step alike, in either order. A gap of 0 means touching strips; a
    // gap of 8 skips one strip, as from 0..8 to 16..24. For 8-column strips a gap of 8 also holds
    // when both quads share the same columns, since |0 - 8| = 8.
    const auto adjacent = [&](const QuadPair& a, const QuadPair& b, int32_t gap) {
        return (std::abs(b.pos.left - a.pos.right) == gap && std::abs(b.tex.left - a.tex.right) == gap) ||
               (std::abs(a.pos.left - b.pos.right) == gap && std::abs(a.tex.left - b.tex.right) == gap);
    };
    // An 8x8 block whose step across the frame equals the step down the texture, and the reverse.
    // The size is tested on the first quad alone.
    const auto transposed = [&](const QuadPair& a, const QuadPair& b) {
        const bool eight = Width(a.pos) == 8 && Height(a.pos) == 8 && std::abs(Width(a.tex)) == 8 &&
                           std::abs(Height(a.tex)) == 8;
        return eight && std::abs(b.pos.left - a.pos.left) == std::abs(b.tex.top - a.tex.top) &&
               std::abs(b.pos.top - a.pos.top) == std::abs(b.tex.left - a.tex.left);
    };

    const GIFRegTEX0 tex0 = cachedTEX0;
    const GIFRegFRAME frame = cachedFRAME;
    const uint32_t texBits = GSPixelFormatTable[tex0.psm()].bitsPerPixel;
    if (!currentEnv->PRIM.tme() || count < kIndicesPerQuad || count % kIndicesPerQuad != 0 ||
        GSPixelFormatTable[frame.psm()].bitsPerPixel != 16)
        return {};
    uint32_t n = 0;
    QuadPair q;
    if (!quadRects(0, q)) return {};
    // A first strip that reads its own columns mirrored, such as 0..8 from 8 down to 0, says
    // nothing of the rest of the draw, so the second quad stands for it. A draw with no second
    // quad is then refused.
    if (Width(q.pos) == 8 && q.tex.left == q.pos.right && q.tex.right == q.pos.left) {
        n = 1;
        if (!quadRects(1, q)) return {};
    }
    QuadPair next, afterNext;
    const bool hasNext = quadRects(n + 1, next);
    const bool hasAfterNext = quadRects(n + 2, afterNext);

    const int32_t w = Width(q.pos), h = Height(q.pos);
    const int32_t tw = std::abs(Width(q.tex)), th = std::abs(Height(q.tex));
    // The distance within a 16-column group: 0 reads the same half of the pixel and 8 the other
    // half. A strip at 0 reading from 24 also gives 8.
    const int32_t offset = std::abs(q.pos.left - q.tex.left) % 16;
    const bool single = quads == 1;
    const bool tiny = w == 2 && h == 2 && tw == 1 && th == 1 && texBits == 16 && single;
    // Shuffles copy columns one to one in whole 8-column strips. The 2x2 quad fed by one texel is
    // the sole exception, and it must be the draw's single quad.
    if (!tiny && (w != tw || w % 8 != 0)) return {};

    const GIFRegCLAMP clamp = cachedCLAMP;
    const bool isTransposed = hasNext && transposed(q, next);
    bool minuForm = false;
    uint32_t kind = 0;
    if (texBits == 32) {
        if (w != 8 || h != 8 || tw != 8 || th != 8 || !isTransposed || frame.fbmsk() != 0x0000FFFF) return {};
        kind = 7;
    } else if (tiny) {
        kind = 8;
    } else {
        const bool continues = single || (hasNext && (adjacent(q, next, 0) || adjacent(q, next, 8)));
        // An unshifted copy passes for a shuffle when the frame mask leaves out a solid run of low
        // bits. Blending or linear filtering would change the bytes on the way, so both rule it
        // out.
        if (offset == 0 && continues && frame.fbmsk() != 0 && IsMaskOfLowBits(frame.fbmsk()) &&
            frame.fbp() * 32 != tex0.tbp0() && DrawIsOpaque() && !(vertexTrace.filter & GSVertexTrace::kFilterLinear))
            kind = 1;
        else if (offset == 8 && continues && clamp.wms() != kWrapRegionRepeat)
            kind = 2;
        if (kind == 0 && clamp.wms() == kWrapRegionRepeat) {
            // Region repeat samples (u & minu) | maxu. A minu of 0x3F7 clears bit 3, so columns
            // 8..15 read 0..7 and both halves receive the even one. A maxu of 8 sets bit 3
            // instead, so both halves receive the odd one.
            minuForm = !(clamp.minu() & 8) && IsMaskOfLowBits(clamp.minu() | 8);
            if (minuForm || clamp.maxu() == 8)
                kind = 3;
            else if (clamp.minu() == 15 && (clamp.maxu() & 15) == 0 && w == 16 &&
                     static_cast<int32_t>(clamp.maxu()) == q.pos.left && single)
                kind = 4;
        }
        // Position 0..16 reading 16 down to 0 has offset 0, yet the mirroring makes each half read
        // the other. The mask below therefore treats this kind as crossing.
        if (kind == 0 && offset == 0 && w == 16 && tw == 16 && q.tex.left > q.tex.right) kind = 5;
        // Must come before kind 6: a transposed first quad already meets that test's size
        // conditions, so kind 6 would take these draws too.
        if (kind == 0 && isTransposed && hasAfterNext && afterNext.pos.top == next.pos.bottom + 16) kind = 9;
        if (kind == 0 && w == 8 && h == 8 && tw == 8 && th == 8 && isTransposed) kind = 6;
        if (kind == 0) return {};
    }

    // The channels the 16-bit frame mask lets through; a strip of 8 columns lies in one half of the pixels.
    const uint32_t mask16 = PackA1B5G5R5(frame.fbmsk());
    // A byte counts as written unless all eight of its bits are masked. A mask16 of 0x00FF closes
    // the low byte, red and blue, and leaves the high byte, green and alpha, open.
    bool wr = (mask16 & 0xFF) != 0xFF, wb = wr;
    bool wg = (mask16 >> 8 & 0xFF) != 0xFF, wa = wg;
    if (w <= 8) {
        // The second modulo keeps the column positive: a left edge of -8 gives column 8, the blue
        // and alpha half. A narrow strip at any other column keeps both halves.
        const int32_t column = ((q.pos.left % 16) + 16) % 16;
        if (column == 0) wb = wa = false;
        if (column == 8) wr = wg = false;
    }
    const auto bit = [](bool on, uint32_t b) { return on ? b : 0u; };
    uint32_t mask = 0;
    if (kind == 7) {
        mask = kFrom32Bit;
    } else if (kind == 3 && minuForm) {
        mask = bit(wb, kCrossB) | bit(wa, kCrossA) | bit(wr, kSameR) | bit(wg, kSameG);
    } else if (kind == 3) {
        mask = bit(wb, kCrossR) | bit(wa, kCrossG) | bit(wr, kSameB) | bit(wg, kSameA);
    } else if (offset != 0 || kind == 5) {
        mask = bit(wb, kCrossB) | bit(wr, kCrossR) | bit(wa, kCrossA) | bit(wg, kCrossG);
    } else {
        mask = bit(wr, kSameR) | bit(wg, kSameG) | bit(wb, kSameB) | bit(wa, kSameA);
    }

    // A frame base counts pages of 32 blocks, a texture base counts blocks. When both name the
    // same memory, a same-half copy writes a byte onto itself, so those bits are dropped.
    if (frame.fbp() * 32 == tex0.tbp0()) {
        mask &= ~kSameHalfBits;
    } else if (offset == 8 && w >= 16 && kind != 4) {
        // In a wide shifted draw one half crosses within its own pixel and the other reads a
        // neighbour. Position 0 reading from 8: columns 0..7 take 8..15 of the same group, but
        // 8..15 take 16..23 of the next one, so blue and alpha are dropped. Position 64 reading
        // from 56 is the opposite case and drops red and green.
        const int32_t dx = OffsetFromNearest64(q.pos.left), tx = OffsetFromNearest64(q.tex.left);
        if ((dx == 0 && tx == 8) || (dx == -8 && tx == 0))
            mask &= ~(kCrossB | kCrossA | kSameB | kSameA | kFrom32Bit);
        else if ((dx == 0 && tx == -8) || (dx == 8 && tx == 0))
            mask &= ~(kCrossR | kCrossG | kSameR | kSameG);
    }
    return {kind, mask, false};
}

// Two triangles make a quad here, so an index count that is not a multiple of six is never a
// shuffle.
ShufflePattern GSRendererHW::ClassifyShuffleTriangles() {
    return ClassifyShuffle<false>();
}

ShufflePattern GSRendererHW::ClassifyShuffleSprites() {
    return ClassifyShuffle<true>();
}

namespace {

// Step 2 of the collapse: x to the nearest multiple of 8 (halves to even); y towards the multiple of 8
// nearest to it, dropping the fraction. Kind 8 keeps a rectangle narrower than 8 at its pixels.
GSRect RoundShuffleRect(const FloatRect& r, uint32_t kind) {
    // The test is made on each rectangle by itself. A 2-pixel draw from 0 to 1.9375 becomes 0..2,
    // where rounding to strips would collapse it to nothing.
    if (kind == 8 && r.x1 - r.x0 < 8.0f)
        return {static_cast<int32_t>(std::floor(r.x0)), static_cast<int32_t>(std::floor(r.y0)),
                static_cast<int32_t>(std::floor(r.x1)) + 1, static_cast<int32_t>(std::floor(r.y1)) + 1};
    const auto x = [](float v) { return static_cast<int32_t>(std::nearbyint(v / 8.0f)) * 8; };
    const auto y = [](float v) {
        // An edge just short of a strip snaps onto it while other heights keep their lines:
        // 447.9375 has m = 448 and a remainder that truncates to 0, giving 448, while 18.6 has m =
        // 16 and gives 18.
        const float m = std::nearbyint(v / 8.0f) * 8.0f;
        return static_cast<int32_t>(m + std::trunc(v - m));
    };
    return {x(r.x0), y(r.y0), x(r.x1), y(r.y1)};
}

// Step 3: a width that is an odd number of 8-column strips widens outward to whole 16-column groups; else a
// strip edge inside a group moves out to the group's edge.
GSRect AlignShuffleColumns(GSRect r) {
    const int32_t w = Width(r);
    // One strip at 8..16 becomes 0..16, and three at 0..24 become 0..32. Without whole groups,
    // halving x could split a 32-bit pixel's two halves.
    if (w >= 8 && (w & 8)) {
        r.left &= ~15;
        r.right = (r.right + 15) & ~15;
    } else if (r.left & 8) {
        r.left -= 8;
    } else if (r.right & 8) {
        r.right += 8;
    }
    return r;
}

void HalveX(GSRect& r) {
    r.left /= 2;
    r.right /= 2;
}
// A 16-bit page is 64x64 pixels and a 32-bit page 64x32, so at an equal buffer width the same
// memory has half as many lines.
void HalveY(GSRect& r) {
    r.top /= 2;
    r.bottom /= 2;
}

}  // namespace

// Rounds the draw, texture and scissor rectangles alike, picks the axis to halve for 32-bit
// coordinates, writes the result back to the trace, scissor and renderRect, and replaces the
// vertices and indices with one primitive. It needs shufflePattern and vertexTrace to describe the
// current draw.
template <bool Sprites, bool Fst>
void GSRendererHW::CollapseShuffle(GSTextureCache::Target* rt, GSTextureCache::Source* source) {
    GSVertexBuffer& vb = *currentVertexBuffer;
    GSIndexBuffer& ib = *currentIndexBuffer;
    // Copied before the buffers are rewritten, as emit overwrites the slots it may come from. It
    // is the last vertex of the first primitive, and it supplies whatever emit does not replace,
    // such as the colour.
    const GSVertexGuest model = vb.vertices[ib.indices[Sprites ? 1 : 2]];
    const uint32_t kind = shufflePattern.kind;
    GSVertexTrace& trace = vertexTrace;
    GSContextRegisters& ctx = *currentContext;

    const int32_t* s = ctx.scissorRect;
    GSRect draw = AlignShuffleColumns(RoundShuffleRect(
        {trace.minXyzf[0], trace.minXyzf[1], trace.maxXyzf[0], trace.maxXyzf[1]}, kind));
    GSRect tex = AlignShuffleColumns(
        RoundShuffleRect({trace.minUvq[0], trace.minUvq[1], trace.maxUvq[0], trace.maxUvq[1]}, kind));
    GSRect scissor = AlignShuffleColumns(RoundShuffleRect(
        {static_cast<float>(s[0]), static_cast<float>(s[1]), static_cast<float>(s[2]), static_cast<float>(s[3])},
        kind));
    renderRect = draw;

    const bool keep = shufflePattern.keepTextureCoords;
    const GIFRegTEX0 tex0 = cachedTEX0;
    const GIFRegFRAME frame = cachedFRAME;
    const uint32_t fbw = frame.fbw();
    const GSTextureCache::Target* fromTarget = source ? source->fromTargetPtr : nullptr;
    const auto halveX = [&](bool texture) {
        HalveX(draw);
        HalveX(scissor);
        if (texture && !keep) HalveX(tex);
    };
    // A texture halved in y whose source target is twice as wide, one frame width across, and holds fewer
    // lines than the draw: the quad spans twice the columns and a quarter of the texture's rows instead.
    const auto halveY = [&](bool texture) {
        const bool texY = texture && !keep;
        // For example, with frame and texture widths of 8, a target width of 16 and a 512x448
        // draw, the quad becomes 1024x112: as many pixels as the usual 512x224, laid out in the
        // target's wider rows.
        if (texY && fromTarget && fromTarget->TEX0.tbw() == 2 * tex0.tbw() && tex0.tbw() == fbw &&
            static_cast<int32_t>(fbw * 64) == draw.right && fromTarget->validRect.bottom < draw.bottom) {
            draw.left *= 2, draw.right *= 2, scissor.left *= 2, scissor.right *= 2, tex.left *= 2, tex.right *= 2;
            draw.top /= 4, draw.bottom /= 4, scissor.top /= 4, scissor.bottom /= 4, tex.top /= 4, tex.bottom /= 4;
            return;
        }
        HalveY(draw);
        HalveY(scissor);
        if (texY) HalveY(tex);
    };

    // Without a target, with split pages, or for kinds 8 and 10, the rounded rectangles are used
    // unhalved.
    if (splitShufflePages == 0 && kind != 8 && kind != 10 && rt) {
        const uint32_t rtTbw = rt->TEX0.tbw();
        const GSRect& valid = rt->validRect;
        if (kind == 9) {
            draw = scissor = {0, 0, rt->unscaledSize.width, rt->unscaledSize.height};
            if (source) tex = {0, 0, source->unscaledSize.width, source->unscaledSize.height};
        } else if (kind == 6 || kind == 7) {
            // A frame twice as wide as its target lays the two halves out side by side, so x
            // shrinks; otherwise y does. The texture rectangle is left alone in both cases.
            if (fbw != 2 * rtTbw) {
                HalveY(draw);
                HalveY(scissor);
            } else {
                HalveX(draw);
                HalveX(scissor);
            }
        } else if (tex0.tbp0() == frame.fbp() * 32) {
            const int32_t pageWidth = GSPixelFormatTable[frame.psm()].pageSize.width;
            if (Width(draw) / pageWidth != 1 && valid.bottom >= draw.bottom &&
                (static_cast<int32_t>(fbw * 64) < draw.right || rtTbw < fbw))
                halveX(true);
            else
                halveY(true);
        } else {
            const bool fromTargetNarrow =
                fromTarget && static_cast<int32_t>(fromTarget->TEX0.tbw()) * 64 * 2 < fromTarget->validRect.right;
            // At least one page, so the modulo below never divides by zero. If none of the three
            // conditions holds, the rectangles stay unhalved.
            const uint32_t pages = std::max(draw.right / 64, 1);
            // Either the target falls short of the draw along exactly one axis, or a draw within
            // one page is taller than the 32 lines of a 32-bit page.
            const bool mismatch = (valid.bottom < draw.bottom) != (valid.right < draw.right) ||
                                  (DrawFitsInOnePage() && Height(draw) > 32);
            if (fromTargetNarrow || rtTbw % pages == 0 || mismatch) {
                // The rightmost column the texture can reach. Region repeat can produce no
                // coordinate above maxu | minu.
                int32_t limit = std::min(1 << tex0.tw(), draw.right);
                const GIFRegCLAMP clamp = cachedCLAMP;
                if (clamp.wms() == kWrapRegionClamp)
                    limit = std::min(limit, static_cast<int32_t>(clamp.maxu()));
                else if (clamp.wms() == kWrapRegionRepeat)
                    limit = std::min(limit, static_cast<int32_t>(clamp.maxu() | clamp.minu()));
                const GIFRegTEX0 nextTex0 = env.ctx[env.PRIM.ctxt()].TEX0;
                // Compares the buffer width used to read this frame as 32-bit with half the
                // frame's, rounded up. Frame width 16 and texture width 8 give 0, which points to
                // halving x. Frame width 1 also rounds to 1 and gives 0 without being halved, so
                // it is excluded below.
                const int32_t gap = static_cast<int32_t>(nextTex0.tbw()) - static_cast<int32_t>((fbw + 1) / 2);
                if (env.PRIM.tme() && nextTex0.tbp0() == frame.fbp() * 32 &&
                    GSPixelFormatTable[nextTex0.psm()].bitsPerPixel == 32 && gap >= 0) {
                    if ((gap == 0 && fbw != 1 && limit >= static_cast<int32_t>(fbw * 64)) ||
                        (mismatch && draw.right >= 2 * valid.right))
                        halveX(true);
                    else
                        halveY(true);
                } else {
                    // With no source this equals the texture's own width, so the last test fails
                    // and y is halved. With texture width 16 over a target of width 8, the limit
                    // is 512 and 1024 >= 2 * 512, so x is halved.
                    uint32_t referenceTbw = source ? source->TEX0.tbw() : tex0.tbw();
                    if (fromTargetNarrow) {
                        limit = fromTarget->validRect.right;
                        referenceTbw = fromTarget->TEX0.tbw();
                    } else if (fromTarget) {
                        limit = static_cast<int32_t>(fromTarget->TEX0.tbw()) * 64;
                        referenceTbw = fromTarget->TEX0.tbw();
                    }
                    if (static_cast<int32_t>(tex0.tbw()) * 64 >= 2 * limit && referenceTbw != tex0.tbw())
                        halveX(true);
                    else
                        halveY(true);
                }
            }
        }
    }

    renderRect = draw;
    trace.minXyzf[0] = static_cast<float>(draw.left), trace.minXyzf[1] = static_cast<float>(draw.top);
    trace.maxXyzf[0] = static_cast<float>(draw.right), trace.maxXyzf[1] = static_cast<float>(draw.bottom);
    trace.minUvq[0] = static_cast<float>(tex.left), trace.minUvq[1] = static_cast<float>(tex.top);
    trace.maxUvq[0] = static_cast<float>(tex.right), trace.maxUvq[1] = static_cast<float>(tex.bottom);
    ctx.scissorRect[0] = scissor.left, ctx.scissorRect[1] = scissor.top;
    ctx.scissorRect[2] = scissor.right, ctx.scissorRect[3] = scissor.bottom;
    ib.count = 0;
    vb.head = vb.tail = vb.next = 0;

    // Half a pixel at the target's scale: 0.125 texel at scale 4, or 0.5 when there is no target
    // or no positive scale.
    const float bilinear =
        (trace.filter & GSVertexTrace::kFilterLinear) ? 0.5f / (rt && rt->scale > 0.0f ? rt->scale : 1.0f) : 0.0f;
    const float texLeft = static_cast<float>(tex.left) + bilinear, texRight = static_cast<float>(tex.right) + bilinear;
    const float texTop = static_cast<float>(tex.top) + bilinear, texBottom = static_cast<float>(tex.bottom) + bilinear;
    const float texWidth = static_cast<float>(1u << tex0.tw()), texHeight = static_cast<float>(1u << tex0.th());
    const int32_t ofx = static_cast<int32_t>(ctx.XYOFFSET.ofx()), ofy = static_cast<int32_t>(ctx.XYOFFSET.ofy());
    const auto emit = [&](uint32_t slot, int32_t x, int32_t y, float u, float v) {
        GSVertexGuest out = model;
        // Positions are in sixteenths of a pixel and include the window offset: ofx 0x6C00 and x
        // 512 give 0x6C00 + 0x2000 = 0x8C00.
        out.XYZ.X = static_cast<uint16_t>(ofx + x * 16);
        out.XYZ.Y = static_cast<uint16_t>(ofy + y * 16);
        if constexpr (Fst) {
            out.UV.U = static_cast<uint16_t>(u * 16.0f);
            out.UV.V = static_cast<uint16_t>(v * 16.0f);
        } else {
            out.ST.S = u / texWidth;
            out.ST.T = v / texHeight;
            // S and T are divided by Q when sampled, so the model vertex's own Q would scale the
            // coordinates.
            out.RGBAQ.Q = 1.0f;
        }
        vb.vertices[slot] = out;
    };
    if constexpr (Sprites) {
        emit(0, draw.left, draw.top, texLeft, texTop);
        emit(1, draw.right, draw.bottom, texRight, texBottom);
        ib.indices[0] = 0, ib.indices[1] = 1;
        ib.count = 2;
        vb.head = vb.tail = vb.next = 2;
    } else {
        emit(0, draw.left, draw.top, texLeft, texTop);
        emit(1, draw.right, draw.top, texRight, texTop);
        emit(2, draw.left, draw.bottom, texLeft, texBottom);
        emit(3, draw.right, draw.bottom, texRight, texBottom);
        // Both triangles share the diagonal 1-2, so four vertices serve six indices.
        constexpr uint16_t kQuad[6] = {0, 1, 2, 1, 2, 3};
        std::copy(std::begin(kQuad), std::end(kQuad), ib.indices);
        ib.count = 6;
        vb.head = vb.tail = vb.next = 4;
    }
}

// The second template argument selects the coordinates written: true stores U and V in sixteenths
// of a texel, false stores S and T as fractions of the texture size. It has to match what the draw
// samples with, since the other pair keeps the model vertex's values.
void GSRendererHW::CollapseShuffleTrianglesUV(GSTextureCache::Target* rt, GSTextureCache::Source* source) {
    CollapseShuffle<false, true>(rt, source);
}
void GSRendererHW::CollapseShuffleTrianglesST(GSTextureCache::Target* rt, GSTextureCache::Source* source) {
    CollapseShuffle<false, false>(rt, source);
}
void GSRendererHW::CollapseShuffleSpritesUV(GSTextureCache::Target* rt, GSTextureCache::Source* source) {
    CollapseShuffle<true, true>(rt, source);
}
void GSRendererHW::CollapseShuffleSpritesST(GSTextureCache::Target* rt, GSTextureCache::Source* source) {
    CollapseShuffle<true, false>(rt, source);
}
