/*
 * Turns a draw record into calls of its setup and scanline functions, for the rows in bands this
 * rasterizer owns. RenderData first copies the record's functions, key and scissor into members,
 * which the primitive routines then read, so those routines work only during a RenderData call.
 * Points and sprites call the scanline functions directly. Lines go through beginPrimitive, a
 * stepping routine and drawEdges, with span records gathered in the shared m_edge buffer.
 * Triangles may first be skipped in groups by a table of rows kept in the record, which one
 * rasterizer fills for all.
 */
#include "moltra/GS/Renderers/SW/GSRasterizer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "common/AssertionFailure.h"
#include "moltra/GS/GSGlobals.h"

namespace isa_native {

namespace {

constexpr uint16_t kPairIndex[3] = {0, 1, 2};

GSRect clampedIntoScissor(const GSRect& r, const int32_t (&s)[4]) {
    return {std::clamp(r.left, s[0], s[2]), std::clamp(r.top, s[1], s[3]), std::clamp(r.right, s[0], s[2]),
            std::clamp(r.bottom, s[1], s[3])};
}

}  // namespace

int GSRasterizer::BandShiftOption() {
    // A shift of 4 gives bands of 16 rows. The list and its rasterizers each read this at
    // construction, and a draw reaches the right owner only while they got the same value.
    const int shift = ActiveGSOptions.SoftwareBandShift;
    return shift >= 1 && shift <= 8 ? shift : 4;
}

GSRasterizer::GSRasterizer(GSDrawScanline* drawer, int id, int threads)
    : m_drawer(drawer), m_id(id), m_threads(threads), m_band_shift(BandShiftOption()) {
    m_edge.buff = static_cast<GSVertexSW*>(
        ::operator new(sizeof(GSVertexSW) * kEdgeRecords, std::align_val_t{32}, std::nothrow));
    if (!m_edge.buff)
        ReportAssertionFailure("moltra/GS/Renderers/SW/GSRasterizer", 50, "isa_native::GSRasterizer::GSRasterizer",
                               "failed to allocate storage for m_edge.buff");
    m_edge.count = 0;

    m_band_entries = BandTableSize(m_band_shift, m_threads);
    m_band_owned = static_cast<uint8_t*>(::operator new(m_band_entries, std::align_val_t{64}));
    // Round robin: with 4 rasterizers, number 1 owns bands 1, 5, 9 and so on, so each band has
    // exactly one owner.
    for (int b = 0; b < m_band_entries; ++b) m_band_owned[b] = (b % m_threads) == m_id ? 1 : 0;
}

GSRasterizer::~GSRasterizer() {
    ::operator delete(m_band_owned, std::align_val_t{64});
    ::operator delete(m_edge.buff, std::align_val_t{32});
}

int GSRasterizer::nextOwnedRow(int y) const {
    int b = std::max(y, 0) >> m_band_shift;
    while (b < m_band_entries && !m_band_owned[b]) ++b;
    // Gives the first row of the band found, so a y inside an owned band yields a row above it:
    // with a shift of 4, y = 20 in an owned band 1 yields 16. RasterizeSprite tests owned(T) first
    // for that reason.
    return b << m_band_shift;
}

void GSRasterizer::beginPrimitive(const GSVertexSW* vertices, const uint16_t* index, const GSVertexSW* dscan,
                                  bool edgePixels) {
    // Pointers are kept, not copies, so all three must stay valid until the last drawEdges of the
    // primitive; RasterizeLine passes a static dscan.
    m_prim_vertices = vertices;
    m_prim_index = index;
    m_prim_dscan = dscan;
    m_prim_edge_pixels = edgePixels;
}

GSVertexSW& GSRasterizer::appendRecord() {
    if (m_edge.count == kEdgeRecords) drawEdges();
    return m_edge.buff[m_edge.count++];
}

void GSRasterizer::drawEdges() {
    if (m_edge.count == 0) return;
    m_setup_fn(m_prim_vertices, m_prim_index, *m_prim_dscan, m_local);
    const GSDrawScanlineFunction fn = m_prim_edge_pixels ? m_edge_fn : m_scanline_fn;
    for (int i = 0; i < m_edge.count; ++i) {
        const GSVertexSW& r = m_edge.buff[i];
        // With bit 1 of the mask set, half the rows are dropped: mask 2 keeps odd rows, mask 3
        // even ones. Ownership is not tested here, so records must be for owned rows already.
        if (!drawsRow(r.span.top)) continue;
        // An edge record counts as one pixel whatever its span.pixels holds.
        m_pixels_draw += m_prim_edge_pixels ? 1 : r.span.pixels;
        fn(r.span.pixels, r.span.left, r.span.top, r, m_local);
    }
    m_edge.count = 0;
}

void GSRasterizer::RenderData(GSRasterizerData& data) {
    if ((data.vertices && data.vertex_count == 0) || (data.indices && data.index_count == 0)) return;
    // A record whose functions were never found is not drawn (the submitter reports it).
    if (!data.setup_fn || !data.scanline_fn || (data.draw_constants.key.aa1() && !data.edge_fn)) return;

    m_pixels_draw = 0;
    m_setup_fn = data.setup_fn;
    m_scanline_fn = data.scanline_fn;
    m_edge_fn = data.edge_fn;
    m_key = data.draw_constants.key;
    // The largest depth value: 2^32 - 1 for format 0, 2^24 - 1 otherwise.
    m_zmax = m_key.zpsm() == 0 ? 4294967295.0 : 16777215.0;
    GSDrawScanline::InitLocalForDraw(data, m_local);

    m_scissor[0] = data.scissor.left;
    m_scissor[1] = data.scissor.top;
    m_scissor[2] = data.scissor.right;
    m_scissor[3] = data.scissor.bottom;
    const float l = static_cast<float>(m_scissor[0]), t = static_cast<float>(m_scissor[1]);
    const float r = static_cast<float>(m_scissor[2]), b = static_cast<float>(m_scissor[3]);
    const float fx[4] = {l, r, l, r}, fy[4] = {t, b, t, b};
    std::memcpy(m_fscissor_x, fx, sizeof fx);
    std::memcpy(m_fscissor_y, fy, sizeof fy);
    m_scan_mask = data.scan_mask;

    const GSVertexSW* v = data.vertices;
    const uint16_t* idx = data.indices;
    const int count = idx ? data.index_count : data.vertex_count;
    switch (data.prim_class) {
        case 0:
            RasterizePoints(v, data.vertex_count, idx, data.index_count,
                            !(clampedIntoScissor(data.bounds, m_scissor) == data.bounds));
            break;
        case 1:
            for (int i = 0; i + 1 < count; i += 2)
                idx ? RasterizeLine(v, idx + i) : RasterizeLine(v + i, kPairIndex);
            break;
        case 2:
            RasterizeTriangles(data);
            break;
        case 3:
            for (int i = 0; i + 1 < count; i += 2)
                idx ? RasterizeSprite(v, idx + i) : RasterizeSprite(v + i, kPairIndex);
            break;
        default:
            break;
    }

    // Workers drawing the same record store here at the same time, hence the atomic access. Each
    // store replaces the previous one; totals over all draws come from m_pixels_sum.
    std::atomic_ref<int32_t>(data.pixel_count).store(m_pixels_draw, std::memory_order_relaxed);
    m_pixels_sum += m_pixels_draw;
}

void GSRasterizer::RasterizeTriangles(GSRasterizerData& data) {
    const GSVertexSW* v = data.vertices;
    const uint16_t* idx = data.indices;
    const int triangles = (idx ? data.index_count : data.vertex_count) / 3;
    auto draw = [&](int t) { idx ? RasterizeTriangle(v, idx + 3 * t) : RasterizeTriangle(v + 3 * t, kPairIndex); };
    // Rounded up so that the groups fit the table: 300 triangles give groups of 3, filling 100
    // entries.
    const int group = (triangles + GSRasterizerData::kTriangleGroups - 1) / GSRasterizerData::kTriangleGroups;
    // A null table only means that no group can be skipped; the triangles are drawn at once
    // instead of waiting for the filler.
    const GSRasterizerData::RowSpan* spans = m_threads > 1 ? rowSpans(data, triangles, group) : nullptr;
    if (!spans) {
        for (int t = 0; t < triangles; ++t) draw(t);
        return;
    }
    for (int g = 0, t = 0; t < triangles; ++g, t += group) {
        if (!ownsAnyRow(spans[g].first, spans[g].last)) continue;
        for (int k = t, end = std::min(t + group, triangles); k < end; ++k) draw(k);
    }
}

const GSRasterizerData::RowSpan* GSRasterizer::rowSpans(GSRasterizerData& data, int triangles, int group) {
    uint8_t state = data.row_spans_state.load(std::memory_order_acquire);
    if (state == GSRasterizerData::kSpansReady) return data.row_spans;
    // Only the rasterizer that moves the state from empty to filling writes the table. The acquire
    // load above pairs with the release store at the end, so a ready state guarantees complete
    // entries.
    if (state != GSRasterizerData::kSpansEmpty ||
        !data.row_spans_state.compare_exchange_strong(state, GSRasterizerData::kSpansFilling,
                                                      std::memory_order_acquire))
        return nullptr;

    // Every row that a triangle's spans or antialiased edge pixels can reach lies from floor(min y) - 1 to
    // floor(max y) + 1, inside the scissor. Coordinates beyond a few screens, or not numbers, widen the span
    // to the whole scissor.
    const GSVertexSW* v = data.vertices;
    const uint16_t* idx = data.indices;
    const int top = std::max(data.scissor.top, 0), bottom = std::min(data.scissor.bottom, 4096);
    for (int g = 0, t = 0; t < triangles; ++g, t += group) {
        float lo = v[idx ? idx[3 * t] : 3 * t].p.y, hi = lo;
        for (int i = 3 * t + 1, end = 3 * std::min(t + group, triangles); i < end; ++i) {
            const float y = v[idx ? idx[i] : i].p.y;
            lo = std::min(lo, y);
            hi = std::max(hi, y);
        }
        // The negated tests also hold for a NaN, which a plain lo < -8.0f would let through to the
        // integer cast.
        if (!(lo >= -8.0f)) lo = -8.0f;
        if (!(hi <= 4104.0f)) hi = 4104.0f;
        // For example, y from 10.5 to 20.25 gives rows 9 to 21.
        const int first = std::max(static_cast<int>(std::floor(lo)) - 1, top);
        const int last = std::min(static_cast<int>(std::floor(hi)) + 1, bottom - 1);
        data.row_spans[g] = first <= last ? GSRasterizerData::RowSpan{static_cast<int16_t>(first),
                                                                       static_cast<int16_t>(last)}
                                          : GSRasterizerData::RowSpan{1, 0};
    }
    data.row_spans_state.store(GSRasterizerData::kSpansReady, std::memory_order_release);
    return data.row_spans;
}

void GSRasterizer::RasterizePoints(const GSVertexSW* vertices, int vertexCount, const uint16_t* indices,
                                   int indexCount, bool clip) {
    static const GSVertexSW kZero{};
    const int count = indices ? indexCount : vertexCount;
    for (int i = 0; i < count; ++i) {
        const GSVertexSW& v = indices ? vertices[indices[i]] : vertices[i];
        const int x = static_cast<int>(v.p.x + 0.5f), y = static_cast<int>(v.p.y + 0.5f);
        if (clip && !insideScissor(x, y)) continue;
        if (!owned(y)) continue;
        if (indices)
            m_setup_fn(vertices, indices + i, kZero, m_local);
        else
            m_setup_fn(&v, kPairIndex, kZero, m_local);
        if (!drawsRow(y)) continue;
        m_pixels_draw += 1;
        m_scanline_fn(1, x, y, v, m_local);
    }
}

void GSRasterizer::RasterizeLine(const GSVertexSW* vertices, const uint16_t* index) {
    static const GSVertexSW kZero{};
    const GSVertexSW& v0 = vertices[index[0]];
    const GSVertexSW& v1 = vertices[index[1]];
    GSVertexSW d{};
    d.p.x = v1.p.x - v0.p.x;
    d.p.y = v1.p.y - v0.p.y;
    d.p.z = v1.p.z - v0.p.z;
    d.t = {v1.t.s - v0.t.s, v1.t.t - v0.t.t, v1.t.q - v0.t.q, v1.t.f - v0.t.f};
    d.c = {v1.c.r - v0.c.r, v1.c.g - v0.c.g, v1.c.b - v0.c.b, v1.c.a - v0.c.a};

    const bool antialias = m_edge_fn != nullptr;
    // Builds the table index from the major axis, the x and y directions and antialiasing: dx =
    // 10, dy = -3 without antialiasing gives 8 + 4 = 12. The table's order must match these bits.
    const int i = 8 * (std::fabs(d.p.x) >= std::fabs(d.p.y)) + 4 * (d.p.x >= 0) + 2 * (d.p.y >= 0) + antialias;
    beginPrimitive(vertices, index, &kZero, antialias);
    (this->*RasterRoutineTable.line[i])(v0, v1, d);
    drawEdges();
}

void GSRasterizer::RasterizeSprite(const GSVertexSW* vertices, const uint16_t* index) {
    const GSVertexSW& v0 = vertices[index[0]];
    const GSVertexSW& v1 = vertices[index[1]];
    // The x and y extremes are picked separately, so any two opposite corners will do, and s
    // follows x while t follows y, which keeps mirrored textures mirrored.
    const GSVertexSW& xmin = v0.p.x <= v1.p.x ? v0 : v1;
    const GSVertexSW& xmax = &xmin == &v0 ? v1 : v0;
    const GSVertexSW& ymin = v0.p.y <= v1.p.y ? v0 : v1;
    const GSVertexSW& ymax = &ymin == &v0 ? v1 : v0;
    const float pminx = xmin.p.x, pmaxx = xmax.p.x, pminy = ymin.p.y, pmaxy = ymax.p.y;

    // Rounding up both ends covers whole coordinates from the minimum up to but not including the
    // maximum: 10.25 to 20 gives columns 11 to 19. Sprites that share an edge do not overlap.
    const int L = std::clamp(static_cast<int>(std::ceil(pminx)), m_scissor[0], m_scissor[2]);
    const int T = std::clamp(static_cast<int>(std::ceil(pminy)), m_scissor[1], m_scissor[3]);
    const int R = std::clamp(static_cast<int>(std::ceil(pmaxx)), m_scissor[0], m_scissor[2]);
    const int B = std::clamp(static_cast<int>(std::ceil(pmaxy)), m_scissor[1], m_scissor[3]);
    // An empty rectangle leaves here, which also keeps the divisions below from a zero width or
    // height.
    if (!(R > L && B > T)) return;

    const float dsdx = (xmax.t.s - xmin.t.s) / (pmaxx - pminx);
    const float dtdy = (ymax.t.t - ymin.t.t) / (pmaxy - pminy);
    GSVertexSW scan{};
    scan.p = v1.p;  // the depth lanes of the second vertex
    scan.p.x = pminx;
    scan.p.y = pminy;
    // Moves s and t from the sprite's corner to the first covered pixel: with pminx = 10.25 and L
    // = 11, s advances by 0.75 * dsdx.
    scan.t = {xmin.t.s + (static_cast<float>(L) - pminx) * dsdx, ymin.t.t + (static_cast<float>(T) - pminy) * dtdy,
              v1.t.q, v1.t.f};
    scan.c = v1.c;

    const GSScanlineKey k = m_key;
    const bool plain = !(m_scan_mask & 2) && k.prim() == 3 && !k.iip() && k.tfx() == GSScanlineKey::kTfxNone &&
                       !k.abe() && k.ztst() <= 1 && k.atst() <= 1 && !k.fge() && !k.date() &&
                       !(k.fpsm() == 2 && k.dthe());  // a dithered 16-bit frame takes the dither per pixel
    if (plain) {
        if (m_threads == 1) {
            GSDrawScanline::FillSpriteRect({L, T, R, B}, scan, m_local);
            m_pixels_draw += (R - L) * (B - T);
            return;
        }
        int top = owned(T) ? T : nextOwnedRow(T);
        while (top < B) {
            const int bottom = std::min(B, ((top >> m_band_shift) + 1) << m_band_shift);
            GSDrawScanline::FillSpriteRect({L, top, R, bottom}, scan, m_local);
            m_pixels_draw += (R - L) * (bottom - top);
            // Jumps over the other rasterizers' bands. With a shift of 4, 4 rasterizers and rows
            // 20 to 99, the owner of band 1 fills 20 to 31, then 80 to 95, and stops at 144.
            top = bottom + ((m_threads - 1) << m_band_shift);
        }
        return;
    }

    GSVertexSW dscan{};
    dscan.t.s = dsdx;
    m_setup_fn(vertices, index, dscan, m_local);
    for (int y = T; y < B; ++y) {
        if (owned(y) && drawsRow(y)) {
            m_pixels_draw += R - L;
            m_scanline_fn(R - L, L, y, scan, m_local);
        }
        // Advanced for skipped rows too, so that t matches y when an owned row comes.
        scan.t.t += dtdy;
    }
}

}  // namespace isa_native
