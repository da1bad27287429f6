// The draw's geometry: the GS vertex and index lists handed to the draw record, and the rewrites other steps
// make of them.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSRendererHWInternal.h"

using namespace gs_hw;

namespace {

namespace expand {
// Values for the vertex shader's expand field. SetupInputAssembly writes one when the shader is to
// build a primitive's corners itself, and PropagateFlatColours reads the field back to recognise
// the two AA1 modes.
inline constexpr uint32_t kPoint = 1, kLine = 2, kSprite = 3, kLineAA1 = 4, kTriangleAA1 = 5;
}
inline constexpr uint8_t kTopologyPoint = 0, kTopologyLine = 1, kTopologyTriangle = 2;

// With no current device this answers false for any feature, so callers take the paths that need
// no device support.
bool DeviceHas(uint32_t feature) {
    return ActiveGSDevice && ActiveGSDevice->HasFeature(feature);
}

// The buffer holds at least n vertices.
void EnsureVertexCapacity(GSState& gs, uint32_t n) {
    while (gs.maxVertices + 3 < n) gs.EnlargeVertexBuffers();
}

}  // namespace

// The primitive class decides topology and index count. Where the CPU has to expand, the live
// lists are rewritten first and the packet is aimed at them afterwards. With copy set the packet
// reads m_vertexCopy and m_indexCopy; otherwise it points straight into the live buffers, which
// must then stay unchanged until the draw has been consumed. Shader-expanded points and sprites
// return early, because their index count is a multiple of ib.count and the common ending would
// overwrite it.
void GSRendererHW::SetupInputAssembly(float s, float w, float h, bool copy, bool noAA1) {
    namespace feature = gs_device_feature;
    GSHWDrawPacket& p = drawPacket;
    GSVertexBuffer& vb = *currentVertexBuffer;
    GSIndexBuffer& ib = *currentIndexBuffer;
    const GIFRegPRIM prim = currentEnv->PRIM;

    // UV holds 4 fraction bits, so bit 4 is the lowest bit of the whole texel, and clearing it
    // moves an odd texel down to the even one below: 0x35 (3.3125) becomes 0x25 (2.3125). The edit
    // is made in the live buffer for all vertices up to tail, indexed or not, and repeating it
    // changes nothing.
    if (clearUvBit4 && !packedUvFlag && processTexture && prim.fst() && shufflePattern.kind == 0) {
        constexpr uint16_t kWithoutBit4 = 0x3FEF;
        for (uint32_t i = 0; i < vb.tail; ++i) {
            vb.vertices[i].UV.U &= kWithoutBit4;
            vb.vertices[i].UV.V &= kWithoutBit4;
        }
    }

    // At a scale of 1, or with safe features disabled, points and lines keep their plain one-pixel
    // form; AA1 expansion is decided separately and does not depend on this flag.
    const bool upscaled = s != 1.0f && !ActiveGSOptions.UserHacks_DisableSafeFeatures;
    const bool aa1Expand = !noAA1 && prim.aa1() && DeviceHas(feature::kCoverageAlpha);
    const bool vsExpand = DeviceHas(feature::kVsExpand);
    // Positions are in sixteenths of a pixel, hence the factor 16 that turns the per-pixel sizes w
    // and h into the size of a whole pixel.
    const auto expandTo = [&](uint32_t mode) {
        p.vs.set_expand(mode);
        p.cb_vs.point_size[0] = 16.0f * w;
        p.cb_vs.point_size[1] = 16.0f * h;
    };
    // Copies whatever the lists hold at the moment of the call, so it has to run after
    // ExpandLineIndices or ConvertSpritesToTriangles, or the copies would hold the unexpanded
    // primitives.
    const auto copyLists = [&] {
        m_vertexCopy.assign(vb.vertices, vb.vertices + vb.tail);
        m_indexCopy.assign(ib.indices, ib.indices + ib.count);
    };
    // Must follow copyLists, since assign may reallocate the vectors and leave an earlier data()
    // pointer dangling.
    const auto pointAtLists = [&] {
        p.vertex_array = copy ? m_vertexCopy.data() : vb.vertices;
        p.index_array = copy ? m_indexCopy.data() : ib.indices;
        p.vertex_count = vb.tail;
    };

    switch (vertexTrace.primClass) {
        case kClassPoint:
            p.topology = kTopologyPoint;
            p.indices_per_primitive = 1;
            // Reached when points must grow but the device cannot size them. The shader then makes
            // two triangles per point without an index list, so 10 point indices give an index
            // count of 60. The return keeps the null index_array from being replaced by
            // pointAtLists. If the shader cannot expand either, the points go out unsized.
            if (upscaled && !DeviceHas(feature::kPointExpand)) {
                if (vsExpand) {
                    expandTo(expand::kPoint);
                    p.topology = kTopologyTriangle;
                    p.vertex_array = vb.vertices;
                    p.vertex_count = vb.tail;
                    p.index_array = nullptr;
                    p.index_count = ib.count * 6;
                    p.indices_per_primitive = 6;
                    return;
                }
            } else {
                p.vs.set_point_size(1);
                p.cb_vs.point_size[0] = p.cb_vs.point_size[1] = s;
            }
            break;
        case kClassLine:
            p.topology = kTopologyLine;
            p.indices_per_primitive = 2;
            if (aa1Expand) {
                expandTo(expand::kLineAA1);
                const bool unscaled = s == 1.0f;
                // Both values depend on the scale: at s = 4 the width is 0.25 + 0.5 = 0.75 and the
                // coverage scale 0.75 / 0.5 = 1.5, while at s = 2 both come to 1.
                p.cb_vs.line_aa1_width = unscaled ? 1.0f : 1.0f / s + 0.5f;
                p.cb_ps.LineCovScale = unscaled ? 1.0f : (1.0f / s + 0.5f) / (2.0f / s);
                p.topology = kTopologyTriangle;
                p.indices_per_primitive = 6;
                // Triples ib.count, which the common ending then copies into index_count, so this
                // must come before that ending.
                ExpandLineIndices();
            } else if (upscaled) {
                if (DeviceHas(feature::kLineExpand)) {
                    p.line_expand = 1;
                } else if (vsExpand) {
                    expandTo(expand::kLine);
                    p.topology = kTopologyTriangle;
                    p.indices_per_primitive = 6;
                    ExpandLineIndices();
                }
            }
            break;
        case kClassTriangle:
            // For triangles the shader works from the ordinary three indices, so unlike the line
            // modes this one leaves the index list alone.
            if (aa1Expand) expandTo(expand::kTriangleAA1);
            p.topology = kTopologyTriangle;
            p.indices_per_primitive = 3;
            // Dividing S, T and Q by one shared value keeps every S/Q and T/Q ratio while bringing
            // the numbers down: S = 8, Q = 4 becomes S = 2, Q = 1. The divisor is read into a
            // local first because the loop's first step changes vertex 0's own Q. The tail test
            // guards that read on an empty list.
            if (vertexTrace.overflowReported && (vertexTrace.equalFlags & kEqualTexture) == kEqualTexture &&
                vb.tail != 0) {
                const float q = vb.vertices[0].RGBAQ.Q;
                for (uint32_t i = 0; i < vb.tail; ++i) {
                    GSVertexGuest& v = vb.vertices[i];
                    v.ST.S /= q;
                    v.ST.T /= q;
                    v.RGBAQ.Q /= q;
                }
            }
            break;
        case kClassSprite:
            // The shader makes six corners out of two indices, hence count times 3, and the lists
            // stay as they are. Draws with a reported overflow go to ConvertSpritesToTriangles
            // instead, because that is where S and T are divided by Q.
            if (vsExpand && !vertexTrace.overflowReported) {
                p.vs.set_expand(expand::kSprite);
                p.topology = kTopologyTriangle;
                if (copy) copyLists();
                pointAtLists();
                p.index_count = ib.count * 3;
                p.indices_per_primitive = 6;
                return;
            }
            ConvertSpritesToTriangles();
            p.topology = kTopologyTriangle;
            p.indices_per_primitive = 6;
            break;
        default:
            break;
    }

    if (copy) copyLists();
    pointAtLists();
    p.index_count = ib.count;
}

namespace {

using Pairs4 = uint32_t __attribute__((vector_size(16)));

// Four lines' eight indices into their 24, all read before any is written: per line 4i0, 4i0 + 1, 4i1 + 2, 4i0 + 1, 4i1
// + 2, 4i1 + 3. A line is the 32-bit pair i0 | i1 << 16, and its six indices three such pairs, A, B and C.
inline void ExpandFourLines(const uint16_t* in, uint16_t* out) {
    Pairs4 p;
    std::memcpy(&p, in, sizeof p);
    // Shifting the whole 32-bit pair pushes the top two bits of the low half into the high half,
    // and the mask clears them again. Each half thus wraps at 16 bits exactly as the cast in the
    // one-line loop does: 0x4001 becomes 0x0004.
    p = (p << 2) & 0xFFFCFFFCu;  // both 16-bit halves times 4, as 16-bit values
    const Pairs4 lo = p & 0xFFFFu, hi = p >> 16;
    // The corners are multiples of 4, so adding 1 to 3 carries into no other half.
    const Pairs4 a = (lo | lo << 16) + 0x00010000u;  // 4i0, 4i0 + 1
    const Pairs4 b = (hi | lo << 16) + 0x00010002u;  // 4i1 + 2, 4i0 + 1
    const Pairs4 c = (hi | hi << 16) + 0x00030002u;  // 4i1 + 2, 4i1 + 3
    // The three intermediates hold A0 B0 A1 B1, then A2 B2 A3 B3, then B1 C1 B2 C2. Each output
    // needs pairs from all three of A, B and C, which a single two-input shuffle cannot gather.
    const Pairs4 ab01 = __builtin_shuffle(a, b, Pairs4{0, 4, 1, 5});
    const Pairs4 ab23 = __builtin_shuffle(a, b, Pairs4{2, 6, 3, 7});
    const Pairs4 bc12 = __builtin_shuffle(b, c, Pairs4{1, 5, 2, 6});
    const Pairs4 o0 = __builtin_shuffle(ab01, c, Pairs4{0, 1, 4, 2});  // A0 B0 C0 A1
    const Pairs4 o1 = __builtin_shuffle(bc12, a, Pairs4{0, 1, 6, 2});  // B1 C1 A2 B2
    const Pairs4 o2 = __builtin_shuffle(ab23, c, Pairs4{6, 2, 3, 7});  // C2 A3 B3 C3
    std::memcpy(out, &o0, sizeof o0);
    std::memcpy(out + 8, &o1, sizeof o1);
    std::memcpy(out + 16, &o2, sizeof o2);
}

}  // namespace

// An index 4i + c carries the vertex number i in its upper bits and a corner c from 0 to 3 in the
// lowest two, so the vertex list is not enlarged. A line with indices 5 and 6 becomes 20, 21, 26,
// 21, 26, 27. The index array must already have room for three times its count, and a vertex
// number may be at most 16383 to fit: 4 * 16383 + 3 = 65535.
void GSRendererHW::ExpandLineIndices() {
    GSIndexBuffer& ib = *currentIndexBuffer;
    uint16_t* idx = ib.indices;
    const uint32_t lines = ib.count / 2;
    // From the last line back, so that the lines a group's indices are written over are done already. The
    // lines past the last whole group of four first, one at a time.
    uint32_t k = lines;
    for (; k % 4 != 0; --k) {
        const uint32_t line = k - 1;
        const uint16_t i0 = static_cast<uint16_t>(4 * idx[2 * line]), i1 = static_cast<uint16_t>(4 * idx[2 * line + 1]);
        uint16_t* o = idx + 6 * line;
        o[0] = i0;
        o[1] = o[3] = static_cast<uint16_t>(i0 + 1);
        o[2] = o[4] = static_cast<uint16_t>(i1 + 2);
        o[5] = static_cast<uint16_t>(i1 + 3);
    }
    for (; k != 0; k -= 4) ExpandFourLines(idx + 2 * (k - 4), idx + 6 * (k - 4));
    // A trailing odd index is dropped: 7 indices make 3 lines and 18 indices.
    ib.count = lines * 6;
}

// Each sprite becomes four vertices and two triangles that share the edge between corners 1 and 2.
// Corner 0 takes its position and coordinates from the first vertex, corner 3 from the second, and
// corners 1 and 2 mix them; depth, colour and fog come from the second vertex throughout. The
// index array must have room for six indices per sprite, as only the vertex buffer is grown here.
void GSRendererHW::ConvertSpritesToTriangles() {
    GSIndexBuffer& ib = *currentIndexBuffer;
    const uint32_t sprites = ib.count / 2;
    EnsureVertexCapacity(*this, 4 * sprites);
    // Fetched after the growth, so that no pointer into the earlier storage is kept.
    GSVertexBuffer& vb = *currentVertexBuffer;
    GSVertexGuest* v = vb.vertices;
    uint16_t* idx = ib.indices;
    const GIFRegPRIM prim = currentEnv->PRIM;
    const bool divideByQ = prim.tme() && !prim.fst() && vertexTrace.overflowReported;

    // From the last sprite back: sprite k's corners land in slots 4k to 4k + 3, at or after its own.
    for (uint32_t k = sprites; k-- > 0;) {
        // Taken by value: for sprite 0 the four output slots include the two input vertices, and
        // references would change halfway through.
        const GSVertexGuest a = v[idx[2 * k]], b = v[idx[2 * k + 1]];
        GSVertexGuest corner = b;
        if (divideByQ) {
            corner.ST.S = b.ST.S / b.RGBAQ.Q;
            corner.ST.T = b.ST.T / b.RGBAQ.Q;
            corner.RGBAQ.Q = 1.0f;
        }
        // The first vertex is divided by the second one's Q, not its own, so one Q serves the
        // whole sprite. With S of 2 and 6 and a Q of 2 in the second vertex, the corners get 1 and
        // 3, and Q becomes 1.
        const float s0 = divideByQ ? a.ST.S / b.RGBAQ.Q : a.ST.S, t0 = divideByQ ? a.ST.T / b.RGBAQ.Q : a.ST.T;
        const float s1 = corner.ST.S, t1 = corner.ST.T;
        GSVertexGuest* out = v + 4 * k;
        for (int c = 0; c < 4; ++c) out[c] = corner;
        out[0].XYZ.X = a.XYZ.X, out[0].XYZ.Y = a.XYZ.Y, out[0].UV = a.UV, out[0].ST.S = s0, out[0].ST.T = t0;
        out[1].XYZ.Y = a.XYZ.Y, out[1].UV.V = a.UV.V, out[1].ST.T = t0;
        out[2].XYZ.X = a.XYZ.X, out[2].UV.U = a.UV.U, out[2].ST.S = s0;
        out[3].ST.S = s1, out[3].ST.T = t1;

        const uint16_t base = static_cast<uint16_t>(4 * k);
        uint16_t* o = idx + 6 * k;
        o[0] = base, o[1] = base + 1, o[2] = base + 2, o[3] = base + 1, o[4] = base + 2, o[5] = base + 3;
    }
    vb.head = vb.tail = vb.next = 4 * sprites;
    ib.count = 6 * sprites;
}

// Flat shading takes its colour from one vertex, here the last. Where the device cannot be relied
// on to pick that one, or a coverage mode expands the primitive, the last vertex's colour is
// copied to the others, which makes the choice of vertex irrelevant. Gouraud draws, points and
// sprites are left alone.
void GSRendererHW::PropagateFlatColours() {
    if (drawPacket.vs.iip()) return;
    const uint32_t mode = drawPacket.vs.expand();
    const bool coverage = mode == expand::kLineAA1 || mode == expand::kTriangleAA1;
    if (DeviceHas(gs_device_feature::kProvokingVertexLast) && !coverage) return;
    const uint32_t cls = vertexTrace.primClass;
    if (cls != kClassLine && cls != kClassTriangle) return;
    const uint32_t per = cls == kClassLine ? 2 : 3;

    GSIndexBuffer& ib = *currentIndexBuffer;
    const uint32_t n = ib.count - ib.count % per;
    const auto colourOf = [](const GSVertexGuest& v) { return PackRgba(v); };
    // The rewrite gives up vertex sharing, so it is done only if some primitive really mixes
    // colours. The vertex pointer lives in this inner block because the later growth may move the
    // storage.
    bool needed = false;
    {
        const GSVertexGuest* v = currentVertexBuffer->vertices;
        for (uint32_t i = 0; i < n && !needed; i += per)
            for (uint32_t j = 0; j + 1 < per; ++j)
                if (colourOf(v[ib.indices[i + j]]) != colourOf(v[ib.indices[i + per - 1]])) needed = true;
    }
    if (!needed) return;

    EnsureVertexCapacity(*this, n);
    GSVertexBuffer& vb = *currentVertexBuffer;
    // Vertices are unshared first, since a vertex used by two triangles may need two colours.
    // Indices 0 1 2 1 2 3 become six vertices, the first three coloured like vertex 2 and the rest
    // like vertex 3. The separate vector keeps the sources intact while they are gathered.
    std::vector<GSVertexGuest> flat(n);
    for (uint32_t i = 0; i < n; ++i) flat[i] = vb.vertices[ib.indices[i]];
    for (uint32_t i = 0; i < n; i += per) {
        const GSVertexGuest& last = flat[i + per - 1];
        for (uint32_t j = 0; j + 1 < per; ++j) flat[i + j].RGBAQ = last.RGBAQ;
    }
    std::copy(flat.begin(), flat.end(), vb.vertices);
    for (uint32_t i = 0; i < n; ++i) ib.indices[i] = static_cast<uint16_t>(i);
    ib.count = n;
    vb.head = vb.tail = vb.next = n;
}

// Replaces a set of sprites that each read exactly half a page by half a page with one sprite over
// the whole render rectangle. A single sprite of another size leaves the draw untouched, because
// nothing is written before the loop has passed them all.
void GSRendererHW::MergeHalfPageSprites() {
    if (vertexTrace.primClass != kClassSprite || !(vertexTrace.equalFlags & kEqualDepth)) return;
    const GSSize page = GSPixelFormatTable[cachedFRAME.psm()].pageSize;
    const GIFRegPRIM prim = currentEnv->PRIM;
    const float tw = static_cast<float>(1u << cachedTEX0.tw()), th = static_cast<float>(1u << cachedTEX0.th());
    const GSVertexGuest* v = currentVertexBuffer->vertices;
    const uint16_t* idx = currentIndexBuffer->indices;
    const uint32_t sprites = currentIndexBuffer->count / 2;
    if (sprites == 0) return;
    for (uint32_t k = 0; k < sprites; ++k) {
        const GSVertexGuest& a = v[idx[2 * k]];
        const GSVertexGuest& b = v[idx[2 * k + 1]];
        int32_t du, dv;
        // UV differences are sixteenths of a texel: 0x200 >> 4 is 32, half of a 64-texel page. ST
        // differences are divided by Q and scaled by the texture size to reach the same unit.
        if (prim.fst()) {
            du = std::abs(int32_t{b.UV.U} - int32_t{a.UV.U}) >> 4;
            dv = std::abs(int32_t{b.UV.V} - int32_t{a.UV.V}) >> 4;
        } else {
            du = static_cast<int32_t>(std::abs(b.ST.S / b.RGBAQ.Q - a.ST.S / a.RGBAQ.Q) * tw);
            dv = static_cast<int32_t>(std::abs(b.ST.T / b.RGBAQ.Q - a.ST.T / a.RGBAQ.Q) * th);
        }
        if (du != page.width / 2 || dv != page.height / 2) return;
    }
    const GSVertexTrace& t = vertexTrace;
    const GSRect tex{static_cast<int32_t>(t.minUvq[0]), static_cast<int32_t>(t.minUvq[1]),
                     static_cast<int32_t>(t.maxUvq[0]), static_cast<int32_t>(t.maxUvq[1])};
    const int32_t* s = currentContext->scissorRect;
    ReplaceWithSprite(renderRect, tex, {1 << cachedTEX0.tw(), 1 << cachedTEX0.th()}, {s[0], s[1], s[2], s[3]});
}

// Joins the strips of a post-processing sprite draw into as few sprites as possible, so that
// upscaling shows no seams between them. Colour, depth and fog must be constant, because the
// joined sprites take them from the few vertices that are kept.
void GSRendererHW::MergePostProcessSprites(const GSTextureCache::Source* source) {
    const GIFRegPRIM prim = currentEnv->PRIM;
    const uint32_t sourceClass = GSPixelFormatTable[cachedTEX0.psm()].colorClass;
    constexpr uint32_t kConstantAttributes = kEqualColour | kEqualDepth | kEqualFog;
    if (!ActiveGSOptions.UserHacks_MergePPSprite || !UpscalingActive() || !source || !source->fromTarget ||
        vertexTrace.primClass != kClassSprite || !prim.fst() || (sourceClass != kClass32 && sourceClass != kClass24) ||
        (vertexTrace.equalFlags & kConstantAttributes) != kConstantAttributes)
        return;

    GSVertexBuffer& vb = *currentVertexBuffer;
    GSIndexBuffer& ib = *currentIndexBuffer;
    const uint32_t sprites = ib.count / 2;
    if (sprites == 0) return;
    std::vector<GSVertexGuest> in(2 * sprites);
    for (uint32_t i = 0; i < 2 * sprites; ++i) in[i] = vb.vertices[ib.indices[i]];

    const GSVertexTrace& t = vertexTrace;
    const int32_t ofx = static_cast<int32_t>(currentContext->XYOFFSET.ofx());
    const int32_t ofy = static_cast<int32_t>(currentContext->XYOFFSET.ofy());
    const auto fixed = [](float v, int32_t offset) {
        return static_cast<uint16_t>(static_cast<int32_t>(v * 16) + offset);
    };
    // The trace bounds turned back into the vertices' own units: 10.5 becomes 168 plus the offset.
    // Texture coordinates have no offset.
    const uint16_t fullX[2] = {fixed(t.minXyzf[0], ofx), fixed(t.maxXyzf[0], ofx)};
    const uint16_t fullY[2] = {fixed(t.minXyzf[1], ofy), fixed(t.maxXyzf[1], ofy)};
    const uint16_t fullU[2] = {fixed(t.minUvq[0], 0), fixed(t.maxUvq[0], 0)};
    const uint16_t fullV[2] = {fixed(t.minUvq[1], 0), fixed(t.maxUvq[1], 0)};

    std::vector<GSVertexGuest> kept(in.begin(), in.begin() + 2);
    // True when all sprites have sprite 0's signed extent on the axis, in both position and
    // texture. The sign matters: a mirrored strip does not match an unmirrored one.
    const auto sameSpan = [&](bool xAxis) {
        const auto span = [&](uint32_t k, bool position) {
            const GSVertexGuest &a = in[2 * k], &b = in[2 * k + 1];
            if (position) return xAxis ? int32_t{b.XYZ.X} - a.XYZ.X : int32_t{b.XYZ.Y} - a.XYZ.Y;
            return xAxis ? int32_t{b.UV.U} - a.UV.U : int32_t{b.UV.V} - a.UV.V;
        };
        for (uint32_t k = 1; k < sprites; ++k)
            if (span(k, true) != span(0, true) || span(k, false) != span(0, false)) return false;
        return true;
    };

    // Columns 64, 64 and 32 wide with equal heights differ in X, so the second and third are kept
    // at full height; the Y test below then matches and stretches the first to full height too,
    // leaving three sprites. If both axes match, one sprite covers everything.
    if (sameSpan(true)) {
        kept[0].XYZ.X = fullX[0], kept[1].XYZ.X = fullX[1], kept[0].UV.U = fullU[0], kept[1].UV.U = fullU[1];
    } else {
        for (uint32_t k = 1; k < sprites; ++k) {
            if (in[2 * k].XYZ.X == in[0].XYZ.X) continue;
            GSVertexGuest a = in[2 * k], b = in[2 * k + 1];
            a.XYZ.Y = fullY[0], b.XYZ.Y = fullY[1], a.UV.V = fullV[0], b.UV.V = fullV[1];
            kept.push_back(a);
            kept.push_back(b);
        }
    }
    if (sameSpan(false)) {
        kept[0].XYZ.Y = fullY[0], kept[1].XYZ.Y = fullY[1], kept[0].UV.V = fullV[0], kept[1].UV.V = fullV[1];
    } else {
        for (uint32_t k = 1; k < sprites; ++k) {
            if (in[2 * k].XYZ.Y == in[0].XYZ.Y) continue;
            GSVertexGuest a = in[2 * k], b = in[2 * k + 1];
            a.XYZ.X = fullX[0], b.XYZ.X = fullX[1], a.UV.U = fullU[0], b.UV.U = fullU[1];
            kept.push_back(a);
            kept.push_back(b);
        }
    }

    const uint32_t n = static_cast<uint32_t>(kept.size());
    std::copy(kept.begin(), kept.end(), vb.vertices);
    for (uint32_t i = 0; i < n; ++i) ib.indices[i] = static_cast<uint16_t>(i);
    ib.count = n;
    vb.head = vb.tail = vb.next = n;
}

// Rewrites the draw in place as one sprite, given in whole pixels and texels. Vertex 1 supplies
// depth, colour and fog, so it must still hold a vertex of the draw. The trace, render rectangle
// and scissor are updated by hand, because later steps read them instead of the vertices.
void GSRendererHW::ReplaceWithSprite(const GSRect& position, const GSRect& texture, const GSSize& texSize,
                                     const GSRect& scissor) {
    GSVertexBuffer& vb = *currentVertexBuffer;
    GSIndexBuffer& ib = *currentIndexBuffer;
    GSContextRegisters& ctx = *currentContext;
    GSVertexGuest* v = vb.vertices;
    const int32_t ofx = static_cast<int32_t>(ctx.XYOFFSET.ofx()), ofy = static_cast<int32_t>(ctx.XYOFFSET.ofy());

    // Pixels to sixteenths plus the drawing offset: left 64 with an offset of 32768 gives 33792.
    v[0].XYZ.X = static_cast<uint16_t>(position.left * 16 + ofx);
    v[0].XYZ.Y = static_cast<uint16_t>(position.top * 16 + ofy);
    v[1].XYZ.X = static_cast<uint16_t>(position.right * 16 + ofx);
    v[1].XYZ.Y = static_cast<uint16_t>(position.bottom * 16 + ofy);
    v[0].XYZ.Z = v[1].XYZ.Z;
    v[0].RGBAQ = v[1].RGBAQ;
    v[0].FOG = v[1].FOG;
    if (currentEnv->PRIM.fst()) {
        v[0].UV = {static_cast<uint16_t>(texture.left * 16), static_cast<uint16_t>(texture.top * 16)};
        v[1].UV = {static_cast<uint16_t>(texture.right * 16), static_cast<uint16_t>(texture.bottom * 16)};
    } else {
        // The lower bound of 1 avoids a division by zero for an empty size. A right edge of 256 in
        // a texture 512 wide gives S = 0.5.
        const float w = static_cast<float>(std::max(texSize.width, 1)),
                    h = static_cast<float>(std::max(texSize.height, 1));
        v[0].ST = {static_cast<float>(texture.left) / w, static_cast<float>(texture.top) / h};
        v[1].ST = {static_cast<float>(texture.right) / w, static_cast<float>(texture.bottom) / h};
        // The coordinates are already divided.
        v[0].RGBAQ.Q = v[1].RGBAQ.Q = 1.0f;
    }

    GSVertexTrace& t = vertexTrace;
    t.minXyzf[0] = static_cast<float>(position.left), t.minXyzf[1] = static_cast<float>(position.top);
    t.maxXyzf[0] = static_cast<float>(position.right), t.maxXyzf[1] = static_cast<float>(position.bottom);
    t.minXyzf[2] = t.maxXyzf[2] = static_cast<float>(v[1].XYZ.Z);
    t.minXyzf[3] = t.maxXyzf[3] = static_cast<float>(v[1].FOG & 0xFF);
    t.minUvq[0] = static_cast<float>(texture.left), t.minUvq[1] = static_cast<float>(texture.top);
    t.maxUvq[0] = static_cast<float>(texture.right), t.maxUvq[1] = static_cast<float>(texture.bottom);
    const uint8_t rgba[4] = {v[1].RGBAQ.R, v[1].RGBAQ.G, v[1].RGBAQ.B, v[1].RGBAQ.A};
    for (int c = 0; c < 4; ++c) t.minRgba[c] = t.maxRgba[c] = rgba[c];
    t.equalFlags |= kEqualColour | kEqualDepth | kEqualFog;
    t.primClass = kClassSprite;

    ib.indices[0] = 0, ib.indices[1] = 1;
    ib.count = 2;
    vb.head = vb.tail = vb.next = 2;
    // MergeHalfPageSprites passes renderRect itself as position, so it must not change before the
    // last use of position.
    renderRect = position;
    ctx.scissorRect[0] = scissor.left, ctx.scissorRect[1] = scissor.top;
    ctx.scissorRect[2] = scissor.right, ctx.scissorRect[3] = scissor.bottom;
    // These lists describe the primitives that were just replaced.
    overlapDrawList.clear();
    overlapBoxes.clear();
    primitiveOverlap = 2;
}

// Position, texture and scissor share one rectangle, so texels map one to one onto pixels.
void GSRendererHW::ReplaceWithSpriteSameRect(const GSRect& rect, const GSSize& texSize) {
    ReplaceWithSprite(rect, rect, texSize, rect);
}

// Moves the frame and depth bases by pages and the geometry by pixels; the caller must pass shifts
// that belong together, as nothing here checks them. Scissor and texture coordinates stay.
void GSRendererHW::OffsetDrawByPages(int32_t framePages, int32_t depthPages, int32_t x, int32_t y) {
    constexpr int32_t kPages = 512;
    // The second remainder brings negative results back into 0 to 511: base 2 moved by -5 gives
    // -3, then 509, which fits the 9-bit field.
    const auto wrapped = [](uint32_t base, int32_t delta) {
        return static_cast<uint64_t>(((static_cast<int32_t>(base) + delta) % kPages + kPages) % kPages);
    };
    cachedFRAME.raw = (cachedFRAME.raw & ~uint64_t{0x1FF}) | wrapped(cachedFRAME.fbp(), framePages);
    cachedZBUF.raw = (cachedZBUF.raw & ~uint64_t{0x1FF}) | wrapped(cachedZBUF.zbp(), depthPages);
    GSVertexBuffer& vb = *currentVertexBuffer;
    for (uint32_t i = 0; i < vb.tail; ++i) {
        vb.vertices[i].XYZ.X = static_cast<uint16_t>(vb.vertices[i].XYZ.X + 16 * x);
        vb.vertices[i].XYZ.Y = static_cast<uint16_t>(vb.vertices[i].XYZ.Y + 16 * y);
    }
    renderRect = {renderRect.left + x, renderRect.top + y, renderRect.right + x, renderRect.bottom + y};
    GSVertexTrace& t = vertexTrace;
    t.minXyzf[0] += static_cast<float>(x), t.maxXyzf[0] += static_cast<float>(x);
    t.minXyzf[1] += static_cast<float>(y), t.maxXyzf[1] += static_cast<float>(y);
}
