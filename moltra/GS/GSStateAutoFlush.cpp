// The auto-flush test of the vertex kick: a primitive whose texture (or one of its mipmap levels) starts
// at the base of the frame or depth buffer, and whose texels fall on what the buffered primitives cover,
// reads pixels the buffered draw writes. The buffered draw is drawn first, and the primitive starts the
// next draw.
//
// The cheap conditions come first; the work on coordinates runs only once a level of the texture starts at
// the base of a buffer the draw writes.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/GSState.h"

namespace {

constexpr uint32_t kTriangleStrip = 4;
constexpr uint32_t kTriangleFan = 5;
constexpr uint32_t kSprite = 6;
constexpr uint32_t kFlushSpritesOnly = 1;           // autoFlushLevel
constexpr float kSmallestNormal = 1.17549435e-38f;  // 2^-126, for a Q of 0 in the sprite exemptions

constexpr uint32_t verticesPerPrimitive(uint32_t t) {
    return t == 0 ? 1 : t <= 2 ? 2 : t <= 5 ? 3 : 2;
}

struct Rect {
    int32_t left, top, right, bottom;
};

// Float to integer, toward zero; a value that is not a number, infinite or out of range gives INT_MIN.
int32_t truncated(float f) {
    if (!(f > -2147483904.0f && f < 2147483648.0f)) return INT_MIN;
    return static_cast<int32_t>(f);
}

// Float to the nearest integer, halves away from zero, with the same rule for values out of range.
int32_t rounded(float f) {
    return truncated(std::round(f));
}

// Each edge of a clamped into the horizontal or vertical range of b.
Rect clampInto(const Rect& a, const Rect& b) {
    return {std::min(std::max(a.left, b.left), b.right), std::min(std::max(a.top, b.top), b.bottom),
            std::min(std::max(a.right, b.left), b.right), std::min(std::max(a.bottom, b.top), b.bottom)};
}

// a clamped into b keeps an area.
bool meets(const Rect& a, const Rect& b) {
    const Rect c = clampInto(a, b);
    return c.right > c.left && c.bottom > c.top;
}

void widen(Rect& r, int32_t x, int32_t y) {
    r.left = std::min(r.left, x);
    r.top = std::min(r.top, y);
    r.right = std::max(r.right, x);
    r.bottom = std::max(r.bottom, y);
}

// A rectangle of one point covers one pixel.
void widenZeroExtents(Rect& r) {
    if (r.left == r.right) ++r.right;
    if (r.top == r.bottom) ++r.bottom;
}

Rect rectOf(const int32_t (&r)[4]) {
    return {r[0], r[1], r[2], r[3]};
}

int32_t signedK(const GIFRegTEX1& tex1) {
    return static_cast<int32_t>(tex1.k() << 20) >> 20;  // 12 bits, 1/16 units
}

// 2^TW x min(1, x): the texel coordinate of a normalised one; a NaN quotient passes.
float scaledTexel(float x, uint32_t size) {
    return static_cast<float>(1u << size) * (x > 1.0f ? 1.0f : x);
}

}  // namespace

template <uint32_t Prim>
void GSState::CheckAutoFlush() {
    constexpr uint32_t n = verticesPerPrimitive(Prim);
    const GSVertexBuffer& vb = *currentVertexBuffer;
    const GSIndexBuffer& ib = *currentIndexBuffer;
    const GIFRegPRIM prim = currentEnv->PRIM;
    const GSContextRegisters& ctx = *currentContext;
    const GIFRegTEX0 tex0 = ctx.TEX0;
    const GIFRegFRAME frame = ctx.FRAME;
    const GIFRegZBUF zbuf = ctx.ZBUF;
    const GSPixelFormatInfo& texFormat = GSPixelFormatTable[tex0.psm()];
    const GSPixelFormatInfo& frameFormat = GSPixelFormatTable[frame.psm()];

    // Strips and fans are tested on every second triangle only, unless a TEXFLUSH is pending.
    if constexpr (Prim == kTriangleStrip || Prim == kTriangleFan) {
        if ((ib.count & 1) != 0 && !textureFlushPending) return;
    }
    if (!prim.tme()) return;
    if constexpr (Prim != kSprite) {
        if (ActiveGSOptions.AutoFlushLevel == kFlushSpritesOnly) return;
    }
    const uint32_t writtenMask = ~frameFormat.storedBitsMask | frame.fbmsk();
    if ((GSPsmChannelMask(tex0.psm()) & GSWrittenChannelMask(frame.psm(), writtenMask)) == 0) return;

    const int32_t ofx = static_cast<int32_t>(ctx.XYOFFSET.ofx());
    const int32_t ofy = static_cast<int32_t>(ctx.XYOFFSET.ofy());
    const bool fst = prim.fst() != 0;

    if constexpr (Prim == kSprite) {
        if (ib.count >= 2) {
            const uint32_t fb = frameFormat.bitsPerPixel, tb = texFormat.bitsPerPixel;
            // Texel coordinates in 1/16 texel, with the Q given.
            const auto u16 = [&](const GSVertexGuest& w, float q) -> int64_t {
                if (fst) return w.UV.U;
                const float qq = q == 0.0f ? kSmallestNormal : q;
                return truncated(w.ST.S / qq * static_cast<float>(1u << tex0.tw()) * 16.0f);
            };
            const auto v16 = [&](const GSVertexGuest& w, float q) -> int64_t {
                if (fst) return w.UV.V;
                const float qq = q == 0.0f ? kSmallestNormal : q;
                return truncated(w.ST.T / qq * static_cast<float>(1u << tex0.th()) * 16.0f);
            };
            const auto x16 = [&](const GSVertexGuest& w) { return int64_t{w.XYZ.X} - ofx; };
            const auto y16 = [&](const GSVertexGuest& w) { return int64_t{w.XYZ.Y} - ofy; };
            const uint32_t written = GSWrittenChannelMask(frame.psm(), frame.fbmsk());
            const GSVertexGuest& a = vb.vertices[ib.indices[0]];
            const GSVertexGuest& b = vb.vertices[ib.indices[1]];
            // The draw's first sprite is one 8 x 8 block copied texel for texel.
            const auto blockCopy = [&] {
                const float q = b.RGBAQ.Q;
                return std::llabs(x16(b) - x16(a)) == 0x80 && std::llabs(y16(b) - y16(a)) == 0x80 &&
                       std::llabs(u16(b, q) - u16(a, q)) == 0x80 && std::llabs(v16(b, q) - v16(a, q)) == 0x80;
            };
            if (fb == 16 && tb == 16) {
                // A copy within one 16-bit buffer that keeps the draw's texel-to-pixel offset.
                const GSVertexGuest& c = currentVertex;
                const GSVertexGuest& f = a;
                if (std::llabs(u16(c, c.RGBAQ.Q) - x16(c)) == std::llabs(u16(f, f.RGBAQ.Q) - x16(f))) return;
            } else if (fb == 16 && tb == 32) {
                if (written == 0xC && blockCopy() && (std::min(x16(a), x16(b)) & 0x80) != 0) return;
            } else if (fb == 32 && tb == 16) {
                if (written == 0x8 && blockCopy()) {
                    const float q = b.RGBAQ.Q;
                    if ((std::min(u16(a, q), u16(b, q)) & 0x80) == 0) return;
                }
            } else if (tex0.psm() == psm::P_8 && drawRect[2] - drawRect[0] <= 64 &&
                       (drawRect[3] - drawRect[1] <= 64 ||
                        (tex0.tbw() == 2 * frame.fbw() &&
                         GSLocalMemory::RectPageAligned(frame.psm(),
                                                        GSRect{drawRect[0], drawRect[1], drawRect[2], drawRect[3]})))) {
                const GSVertexGuest& v0 = vb.vertices[0];
                const GSVertexGuest& v1 = vb.vertices[1];
                if ((std::abs(int32_t{v1.XYZ.Y} - v0.XYZ.Y) & ~15) == 0x20 ||
                    (std::abs(int32_t{v1.XYZ.X} - v0.XYZ.X) & ~15) == 0x80 || ctx.CLAMP.wms() >= 2 ||
                    ctx.CLAMP.wmt() >= 2)
                    return;
            }
        }
    }

    // The levels the primitive can sample.
    const GIFRegTEX1 tex1 = ctx.TEX1;
    const uint32_t mxl = tex1.mxl();
    const bool mipmap = mxl != 0 && tex1.mmin() >= 2 && tex1.mmin() <= 5;
    const int32_t k = signedK(tex1);
    int32_t lmin = 0, lmax = 0;
    if (mipmap) {
        if (tex1.lcm()) {
            lmin = std::clamp(k >> 4, 0, static_cast<int32_t>(mxl));
            lmax = std::clamp((k + 15) >> 4, 0, static_cast<int32_t>(mxl));
        } else {
            lmax = static_cast<int32_t>(mxl);
        }
    }

    // The first level that starts at the base of the frame or the depth buffer.
    int32_t level = -1;
    bool frameMatch = false;
    uint32_t base = 0;
    for (int32_t l = lmin; l <= lmax; ++l) {
        // Level 7 is no level: MipLevelTex0 reports it and gives level 0's base.
        base = MipLevelTex0(l).tbp0();
        if (base == frame.fbp() * 32) {
            frameMatch = true;
        } else if (base != zbuf.zbp() * 32) {
            continue;
        }
        level = l;
        break;
    }
    if (level < 0) return;

    // A draw whose alpha test fails everywhere writes only what AFAIL keeps.
    const GIFRegTEST test = ctx.TEST;
    const bool alphaNever = test.ate() && test.atst() == 0;
    uint32_t bufferBase, bufferPsm;
    if (frameMatch) {
        if ((alphaNever && test.afail() == 2) || (frameFormat.storedBitsMask & ~frame.fbmsk()) == 0) return;
        bufferBase = frame.fbp() * 32;
        bufferPsm = frame.psm();
    } else {
        if ((alphaNever && test.afail() != 2) || zbuf.zmsk() != 0) return;
        bufferBase = zbuf.zbp() * 32;
        bufferPsm = zbuf.psm();
    }
    if (!GSBitsOverlapAtBase(bufferBase, bufferPsm, base, tex0.psm())) return;

    // The new primitive's pixels and texels, with the LOD range of its vertices.
    const bool lodFromQ = mipmap && !tex1.lcm() && !fst;
    const float kLod = static_cast<float>(k) / 16.0f;
    const float lodScale = static_cast<float>(1u << tex1.l());
    const auto texelPoint = [&](const GSVertexGuest& w, bool kicked, int32_t& tu, int32_t& tv) {
        if (fst) {
            tu = static_cast<int32_t>((uint32_t{w.UV.U} >> 4) >> level);
            tv = static_cast<int32_t>((uint32_t{w.UV.V} >> 4) >> level);
            return;
        }
        const float su = scaledTexel(w.ST.S / w.RGBAQ.Q, tex0.tw());
        const float sv = scaledTexel(w.ST.T / w.RGBAQ.Q, tex0.th());
        tu = (kicked ? truncated(su) : rounded(su)) >> level;
        tv = (kicked ? truncated(sv) : rounded(sv)) >> level;
    };
    Rect p{}, t{};
    int32_t fmin = INT_MAX, cmax = INT_MIN;
    const auto addVertex = [&](const GSVertexGuest& w, bool kicked) {
        const int32_t px = (int32_t{w.XYZ.X} - ofx) >> 4, py = (int32_t{w.XYZ.Y} - ofy) >> 4;
        int32_t tu, tv;
        texelPoint(w, kicked, tu, tv);
        if (kicked) {
            p = {px, py, px, py};
            t = {tu, tv, tu, tv};
        } else {
            widen(p, px, py);
            widen(t, tu, tv);
        }
        const float lod = lodFromQ ? kLod - std::log2(std::fabs(w.RGBAQ.Q)) * lodScale : kLod;
        fmin = std::min(fmin, truncated(std::floor(lod)));
        cmax = std::max(cmax, truncated(std::ceil(lod)));
    };
    addVertex(currentVertex, true);
    if constexpr (Prim == kTriangleFan) {
        addVertex(vb.vertices[vb.head], false);
        addVertex(vb.vertices[vb.tail - 1], false);
    } else {
        for (uint32_t q = n - 1; q >= 1; --q) addVertex(vb.vertices[vb.tail - q], false);
    }

    if (mipmap && (level < fmin || level > cmax)) return;
    widenZeroExtents(p);
    widenZeroExtents(t);
    const Rect scissor = rectOf(ctx.scissorRect);
    if (!meets(p, scissor)) return;

    // The texel that the draw's last vertex samples.
    int32_t lu, lv;
    texelPoint(vb.vertices[ib.indices[ib.count - 1]], false, lu, lv);

    // Region modes bound the texels that can be read.
    const GIFRegCLAMP clamp = ctx.CLAMP;
    const auto region = [level](uint32_t mode, int32_t minBound, int32_t maxBound, int32_t& a, int32_t& b, int32_t& c) {
        const int32_t lo = minBound >> level, hi = maxBound >> level;
        if (mode == 2) {
            for (int32_t* x : {&a, &b, &c}) *x = std::min(std::max(*x, lo), hi);
        } else if (mode == 3) {
            for (int32_t* x : {&a, &b, &c}) *x = std::min(std::max(*x, hi), hi | lo);
        }
    };
    region(clamp.wms(), static_cast<int32_t>(clamp.minu()), static_cast<int32_t>(clamp.maxu()), t.left, t.right, lu);
    region(clamp.wmt(), static_cast<int32_t>(clamp.minv()), static_cast<int32_t>(clamp.maxv()), t.top, t.bottom, lv);

    const Rect drawn = rectOf(drawRect);
    const bool sameDepthKind = frameFormat.isDepth == texFormat.isDepth;
    if (sameDepthKind && !meets(t, drawn)) return;

    if (!textureFlushPending) {
        const int32_t pw = texFormat.pageSize.width, ph = texFormat.pageSize.height;
        // The texture's top-left texel lies in the page the draw last sampled.
        if (((t.left ^ lu) & ~(pw - 1)) == 0 && ((t.top ^ lv) & ~(ph - 1)) == 0) return;

        const int32_t pwf = frameFormat.pageSize.width, phf = frameFormat.pageSize.height;
        if (frameFormat.bitsPerPixel == texFormat.bitsPerPixel && frame.fbw() == tex0.tbw()) {
            // Same layout: the texels against each buffered primitive's pixels, newest first.
            if (ib.count < n) return;
            bool overlaps = false;
            for (uint32_t i = ib.count - n;; i -= n) {
                Rect r{};
                for (uint32_t j = 0; j < n; ++j) {
                    const GSVertexGuest& w = vb.vertices[ib.indices[i + j]];
                    int32_t px = (int32_t{w.XYZ.X} - ofx) >> 4, py = (int32_t{w.XYZ.Y} - ofy) >> 4;
                    const bool secondCorner = Prim == kSprite && ((i + j) & 1) != 0;
                    if (secondCorner) {
                        --px;
                        --py;
                    }
                    if (!sameDepthKind) {
                        px ^= pwf / 2;
                        py ^= phf / 2;
                    }
                    if (secondCorner) {
                        ++px;
                        ++py;
                    }
                    if (j == 0)
                        r = {px, py, px, py};
                    else
                        widen(r, px, py);
                }
                widenZeroExtents(r);
                overlaps = meets(clampInto(t, r), scissor);
                if (overlaps || i == 0) break;
            }
            if (!overlaps) return;
        } else {
            // Different layouts: compared page by page.
            const int32_t pf = static_cast<int32_t>(frame.fbw()) * 64 / pwf;
            const int32_t pt = static_cast<int32_t>(tex0.tbw()) * 64 / pw;
            const bool widthsForceFlush = pf != pt && (t.bottom / ph > 1 || pf < pt);
            if (!widthsForceFlush) {
                const Rect texPages{(t.left & ~(pw - 1)) / pw, (t.top & ~(ph - 1)) / ph,
                                    ((t.right + pw - 1) & ~(pw - 1)) / pw, ((t.bottom + ph - 1) & ~(ph - 1)) / ph};
                const Rect drawPages{(drawn.left & ~(pwf - 1)) / pwf, (drawn.top & ~(phf - 1)) / phf,
                                     ((drawn.right + pwf - 1) & ~(pwf - 1)) / pwf,
                                     ((drawn.bottom + phf - 1) & ~(phf - 1)) / phf};
                if (!meets(texPages, drawPages)) return;
            }
        }
    }

    FlushDraws(GSFlushReason::AutoFlush);
}

template void GSState::CheckAutoFlush<0>();
template void GSState::CheckAutoFlush<1>();
template void GSState::CheckAutoFlush<2>();
template void GSState::CheckAutoFlush<3>();
template void GSState::CheckAutoFlush<4>();
template void GSState::CheckAutoFlush<5>();
template void GSState::CheckAutoFlush<6>();
