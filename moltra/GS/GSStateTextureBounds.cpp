// Which texels a draw can read, from the vertex trace, the wrap modes and the scissor, and which TEX0
// describes a mip level.

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>

#include "common/Console.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSState.h"

namespace {

// Turns the coordinate range of the vertex trace into a half-open texel rectangle, with edge flags
// for the sides where the coordinates leave the region the wrap mode allows. TextureSampleBounds
// builds that region per axis, widens the traced range for linear filtering, trims what the
// scissor cuts away, and then narrows the region to the range by wrap mode. RegionRepeatRange does
// the bit arithmetic for the region repeat case, and finish keeps the result inside its bound with
// at least one texel per axis. MipLevelTex0 stands apart and derives a level's TEX0 from the
// current context.
enum WrapMode : uint32_t { kRepeat = 0, kClamp = 1, kRegionClamp = 2, kRegionRepeat = 3 };

constexpr float kTexelLimit = 1 << 30;  // beyond any texture; keeps float to int conversions defined

int32_t floorToInt(float f) {
    return static_cast<int32_t>(std::floor(std::clamp(f, -kTexelLimit, kTexelLimit)));
}

// The texels a wrap mode lets an axis reach: [lo, hi).
void regionOf(uint32_t mode, uint32_t minc, uint32_t maxc, int32_t size, int32_t& lo, int32_t& hi) {
    switch (mode) {
        case kRegionClamp:
            // Sampling clamps to MIN, then to MAX: with MIN above MAX every coordinate reads texel MAX.
            lo = static_cast<int32_t>(std::min(minc, maxc));
            // MIN 10 with MAX 5 gives [5, 6), the single texel 5.
            hi = static_cast<int32_t>(maxc) + 1;
            break;
        case kRegionRepeat:
            // A coordinate u becomes (u & MIN) | MAX, so MAX is the lowest result and MIN | MAX
            // the highest: MIN 31 and MAX 64 give [64, 96). The texture size plays no part.
            lo = static_cast<int32_t>(maxc);
            hi = static_cast<int32_t>(maxc | minc) + 1;
            break;
        default:
            lo = 0;
            hi = size;
            break;
    }
}

// Rectangles are left, top, right, bottom, and b must not be inverted, as std::clamp requires. An
// r wholly outside b comes out empty on its edge, which finish then repairs.
void clampInto(int32_t (&r)[4], const int32_t (&b)[4]) {
    for (int k = 0; k < 2; ++k) {
        r[k] = std::clamp(r[k], b[k], b[k + 2]);
        r[k + 2] = std::clamp(r[k + 2], b[k], b[k + 2]);
    }
}

// Clamps into the bound and gives an axis without area one texel.
void finish(int32_t (&r)[4], const int32_t (&b)[4]) {
    clampInto(r, b);
    bool widened = false;
    for (int k = 0; k < 2; ++k) {
        if (r[k + 2] > r[k]) continue;
        // An empty axis grows upwards unless it stands on the far edge of the bound: in [0, 256),
        // [7, 7) becomes [7, 8) and [256, 256) becomes [255, 256).
        if (r[k] < b[k + 2])
            r[k + 2] = r[k] + 1;
        else
            r[k] = r[k] - 1;
        widened = true;
    }
    if (widened) clampInto(r, b);
}

bool sameTile(int32_t a, int32_t b, uint32_t bits) {
    // The shift rounds towards minus infinity, so with 8 bits -1 lies in tile -1 and 0 in tile 0.
    return (a >> bits) == (b >> bits);
}

// Bits below the highest set bit of x.
uint32_t bitsBelowTop(uint32_t x) {
    return x ? std::bit_floor(x) - 1 : 0;
}

}  // namespace

// Gives the range [first, end) that (u & mask) | fix can take for u from lo to hi, both included.
// It returns false when the operation leaves those coordinates unchanged; first and end are set
// either way.
bool RegionRepeatRange(uint32_t fix, uint32_t mask, int lo, int hi, int& first, int& end) {
    // A range that crosses zero includes -1 and 0, which differ in every bit, so the full reach of
    // the mask is taken.
    if ((lo < 0) != (hi < 0)) {
        first = static_cast<int>(fix);
        end = static_cast<int>(fix | mask) + 1;
        return true;
    }
    const uint32_t ulo = static_cast<uint32_t>(lo), uhi = static_cast<uint32_t>(hi);
    uint32_t d = ulo ^ uhi;  // the bits that can vary between lo and hi
    // Bits below the highest differing bit can vary too: 4 and 9 differ in 1101, which is filled
    // to 1111.
    if (d) d |= bitsBelowTop(d);
    const uint32_t kept = ~mask | fix;
    // Where a varying bit is dropped or forced, and is 0 in lo, a coordinate can carry into it and
    // have zeros below, which lowers the minimum; hi2 mirrors this for the maximum. With mask 7
    // and fix 0, 6 to 9 gives lo2 0 and hi2 15, hence [0, 8), while 2 to 5 stays [2, 6).
    const uint32_t lo2 = ulo & ~bitsBelowTop(d & kept & ~ulo);
    const uint32_t hi2 = uhi | bitsBelowTop(d & kept & uhi);
    first = static_cast<int>((mask & lo2) | fix);
    end = static_cast<int>((mask & hi2) | fix) + 1;
    // Unchanged means that the bits of fix are already set and constant in the range, and that no
    // bit outside fix and mask can be set.
    const bool identity = (fix & ~(ulo & ~d)) == 0 && ((d | ulo) & ~(fix | mask)) == 0;
    return !identity;
}

GSTextureBounds GSState::TextureSampleBounds(GIFRegTEX0 tex0, GIFRegCLAMP clamp, bool linear, bool clampToSize) {
    const GSVertexTrace& t = vertexTrace;
    const uint32_t twBits = tex0.tw(), thBits = tex0.th();
    const int32_t tw = 1 << twBits, th = 1 << thBits;
    const uint32_t mode[2] = {clamp.wms(), clamp.wmt()};
    const uint32_t minc[2] = {clamp.minu(), clamp.minv()}, maxc[2] = {clamp.maxu(), clamp.maxv()};
    const uint32_t sizeBits[2] = {twBits, thBits};

    int32_t region[4];
    regionOf(mode[0], minc[0], maxc[0], tw, region[0], region[2]);
    regionOf(mode[1], minc[1], maxc[1], th, region[1], region[3]);
    int32_t bound[4] = {0, 0, tw, th};
    if (clampToSize) {
        clampInto(region, bound);
    } else {
        // The bound covers both the texture and the region, so a region beyond the TEX0 size
        // survives the final clamp: [300, 400) on a 256 texel axis gives [0, 400).
        bound[0] = std::min(0, region[0]);
        bound[1] = std::min(0, region[1]);
        bound[2] = std::max(tw, region[2]);
        bound[3] = std::max(th, region[3]);
    }

    GSTextureBounds out{};
    // A trace at the float limits cannot narrow anything, so the whole region is returned with all
    // four edge flags.
    if (t.maxUvq[0] >= FLT_MAX || t.maxUvq[1] >= FLT_MAX || t.minUvq[0] <= -FLT_MAX || t.minUvq[1] <= -FLT_MAX) {
        std::copy(std::begin(region), std::end(region), out.rect);
        out.edgeFlags = 0xF;
        finish(out.rect, bound);
        return out;
    }

    const float trace[4] = {t.minUvq[0], t.minUvq[1], t.maxUvq[0], t.maxUvq[1]};
    float st[4] = {trace[0], trace[1], trace[2], trace[3]};
    if (linear) {
        for (int k = 0; k < 2; ++k) {
            // Linear filtering reads half a texel to either side. The unwidened trace is kept for
            // the scale below.
            st[k] -= 0.5f;
            st[k + 2] += 0.5f;
            // A draw that starts inside the first texel does not filter in the texel before it.
            if (!clampToSize && trace[k] >= 0.0f && trace[k] < 1.0f) st[k] = std::max(st[k], 0.0f);
        }
    }

    const float pos[4] = {t.minXyzf[0], t.minXyzf[1], t.maxXyzf[0], t.maxXyzf[1]};
    // Texels per pixel on each axis; the divisor is at least 1, so a draw without extent does not
    // divide by zero.
    const float scale[2] = {(trace[2] - trace[0]) / std::max(1.0f, pos[2] - pos[0]),
                            (trace[3] - trace[1]) / std::max(1.0f, pos[3] - pos[1])};

    const uint32_t cls = t.primClass;
    if (gapCoverage != 1 &&
        (cls == 3 || (cls == 2 && scale[0] == 1.0f && scale[1] == 1.0f && TrianglePairsFormQuads(false)))) {
        // Texels of the part of the draw that the scissor cuts away are never read.
        const float p[4] = {std::ceil(pos[0]), std::ceil(pos[1]), std::floor(pos[2]), std::floor(pos[3])};
        const int32_t* sc = currentContext->scissorRect;
        float q[4];
        for (int k = 0; k < 2; ++k) {
            const float lo = static_cast<float>(sc[k]), hi = static_cast<float>(sc[k + 2]);
            // Unlike std::clamp, this min and max pair stays defined when the scissor is inverted,
            // and then gives its far edge.
            q[k] = std::min(std::max(p[k], lo), hi);
            q[k + 2] = std::min(std::max(p[k + 2], lo), hi);
        }
        if (!std::equal(std::begin(p), std::end(p), std::begin(q))) {
            const GSVertexGuest* v = currentVertexBuffer->vertices;
            const uint16_t* idx = currentIndexBuffer->indices;
            const bool triangle = cls == 2;
            const GSVertexGuest& v0 = v[idx[0]];
            const GSVertexGuest& v1 = v[idx[1]];
            const GSVertexGuest& v2 = triangle ? v[idx[2]] : v1;
            const bool fst = traceEnv->PRIM.fst();
            // Texture coordinate of axis k: UV, or S and T over the first vertex's Q (the third vertex: its own).
            const auto coord = [fst](const GSVertexGuest& x, int k, float q) {
                return fst ? static_cast<float>(k == 0 ? x.UV.U : x.UV.V) : (k == 0 ? x.ST.S : x.ST.T) / q;
            };
            const auto position = [](const GSVertexGuest& x, int k) { return k == 0 ? x.XYZ.X : x.XYZ.Y; };
            // Trimming works on a copy because an axis may still be refused by the keep test.
            float trimmed[4] = {st[0], st[1], st[2], st[3]};
            for (int k = 0; k < 2; ++k) {
                const float q0 = v0.RGBAQ.Q;
                const float c0 = coord(v0, k, q0);
                const bool texInc = coord(v1, k, q0) > c0 || (triangle && coord(v2, k, v2.RGBAQ.Q) > c0);
                const bool posInc =
                    position(v0, k) < position(v1, k) || (triangle && position(v0, k) < position(v2, k));
                // Cutting the low position edge cuts the low texture edge when both run the same way.
                const bool sameWay = texInc == posInc;
                // For a mirrored axis the low position edge holds the high texture edge: with
                // texels running from 256 to 0, cutting 16 pixels on the left at scale 1 turns the
                // high end into 240.
                float& lowEnd = sameWay ? trimmed[k] : trimmed[k + 2];
                float& highEnd = sameWay ? trimmed[k + 2] : trimmed[k];
                const float lowSign = sameWay ? 1.0f : -1.0f;
                // Rounding down avoids cutting a texel still in use: 3 pixels at half a texel each
                // remove 1, not 1.5.
                if (p[k] < q[k]) lowEnd += lowSign * std::floor((q[k] - p[k]) * scale[k]);
                if (p[k + 2] > q[k + 2]) highEnd -= lowSign * std::floor((p[k + 2] - q[k + 2]) * scale[k]);
                // A repeating axis is trimmed only if the rest stays in one copy of the texture;
                // region repeat is not trimmed.
                const bool keep = mode[k] == kClamp || mode[k] == kRegionClamp ||
                                  (mode[k] == kRepeat &&
                                   sameTile(floorToInt(trimmed[k]), floorToInt(trimmed[k + 2] - 1.0f), sizeBits[k]));
                if (keep) {
                    st[k] = trimmed[k];
                    st[k + 2] = trimmed[k + 2];
                }
            }
        }
    }

    int32_t s[4];
    for (int k = 0; k < 4; ++k) s[k] = floorToInt(st[k]);
    out.edgeFlags = static_cast<uint8_t>((s[0] < region[0] ? 1 : 0) | (s[1] < region[1] ? 2 : 0) |
                                         (s[2] >= region[2] ? 4 : 0) | (s[3] >= region[3] ? 8 : 0));

    const bool gpu = GSUsesGpuRenderer();
    std::copy(std::begin(region), std::end(region), out.rect);
    for (int k = 0; k < 2; ++k) {
        const bool whole = std::floor(pos[k + 2]) == pos[k + 2];
        // inc 0 treats the last coordinate as exclusive: a GPU sprite with texels 0 to 100 over
        // pixels 0 to 100 ends at 100, not 101.
        const int32_t inc = gpu && (cls == 2 || cls == 3) && (scale[k] > 1.0f || (scale[k] == 1.0f && whole)) ? 0 : 1;
        int32_t& r0 = out.rect[k];
        int32_t& r1 = out.rect[k + 2];
        switch (mode[k]) {
            case kRepeat:
                // Ends in the same copy of the texture wrap without splitting: with 256 texels,
                // 300 to 400 becomes [44, 145) when inc is 1. Otherwise the whole region stays.
                if (sameTile(s[k], s[k + 2], sizeBits[k])) {
                    const int32_t wrap = (k == 0 ? tw : th) - 1;
                    r0 = std::max(region[k], s[k] & wrap);
                    r1 = std::min((s[k + 2] & wrap) + inc, region[k + 2]);
                }
                break;
            case kClamp:
            case kRegionClamp:
                // A start past the region reads its last texel. A range wholly before it, such as
                // -20 to -5 in [0, 256), ends at 0 + inc through the max below.
                if (region[k] < s[k]) r0 = std::min(s[k], region[k + 2] - 1);
                if (s[k + 2] + 1 < region[k + 2]) r1 = std::max(s[k + 2], r0) + inc;
                break;
            default:
                // MAX is passed as fix and MIN as mask. The call stores r0 and r1 even when it
                // returns false, so it must stay the first operand.
                if (RegionRepeatRange(maxc[k], minc[k], s[k], s[k + 2], r0, r1) || maxc[k] >= sizeBits[k])
                    out.edgeFlags |= k == 0 ? 0b0101 : 0b1010;
                break;
        }
    }
    // The range can be empty here, for example when inc is 0 and both ends are the same texel.
    finish(out.rect, bound);
    return out;
}

// Builds the TEX0 of one level from the context: TW and TH drop by one per level, so 256 texels
// are 64 at level 2, while address and width come from the MIPTBP registers.
GIFRegTEX0 GSState::MipLevelTex0(int level) const {
    const GIFRegTEX0 base = currentContext->TEX0;
    constexpr uint64_t kTbpTbw = 0xFFFFF;      // TBP0 and TBW
    constexpr uint64_t kTwTh = 0xFFull << 26;  // TW and TH
    if (level == 0) return base;

    // A level below 0 is not a reduction.
    const uint32_t reduce = level > 0 ? static_cast<uint32_t>(level) : 0;
    // Stops at 0, one texel, where the unsigned subtraction would wrap.
    const auto reduced = [reduce](uint32_t size) { return size > reduce ? size - reduce : 0; };
    uint64_t raw = (base.raw & ~kTwTh) | uint64_t{reduced(base.tw())} << 26 | uint64_t{reduced(base.th())} << 30;
    if (level >= 1 && level <= 6) {
        const GIFRegMIPTBP& mip = level <= 3 ? currentContext->MIPTBP1 : currentContext->MIPTBP2;
        // Levels 1 to 3 use the slots of MIPTBP1 and 4 to 6 those of MIPTBP2, so level 5 is slot 1
        // of the latter.
        const unsigned slot = static_cast<unsigned>((level - 1) % 3);
        raw = (raw & ~kTbpTbw) | mip.tbp(slot) | uint64_t{mip.tbw(slot)} << 14;
    } else {
        // Other levels keep the base address and width, and a TEX0 is still returned after the
        // message.
        ConsoleErrorf("GS: Invalid guest lod setting. Please report: ");
    }
    return {raw};
}
