#pragma once

// The rasterizer: turns one draw record into calls of the draw's setup and scanline functions. The screen is
// cut into horizontal bands of 2^m_band_shift rows; several rasterizers may draw the same record at once, each
// drawing only the rows of the bands it owns (band b belongs to rasterizer b mod m_threads).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "moltra/GS/Renderers/SW/GSDrawScanline.h"
#include "moltra/GS/Renderers/SW/GSRasterizerData.h"
#include "moltra/GS/Renderers/SW/GSScanlineTypes.h"
#include "moltra/GS/Renderers/SW/GSVirtualAlignedClass.h"

namespace isa_native {

class GSRasterizer : public GSVirtualAlignedClass<32> {
public:
    // Span records collected per primitive before they are drawn; a primitive with more is drawn in pieces.
    static constexpr int kEdgeRecords = 2048;

    GSRasterizer(GSDrawScanline* drawer, int id, int threads);
    ~GSRasterizer() override;
    GSRasterizer(const GSRasterizer&) = delete;
    GSRasterizer& operator=(const GSRasterizer&) = delete;

    // Draws the rows of this rasterizer's bands of one record.
    void RenderData(GSRasterizerData& data);

    // Pixels drawn since the last reset.
    int32_t PixelSum() const { return m_pixels_sum; }
    void ResetPixelSum() { m_pixels_sum = 0; }

    // The band height exponent of the live options: 1 to 8, anything else is 4.
    static int BandShiftOption();
    // Entries of a band table: every band of the 2048-row screen, and one further band per rasterizer, so
    // that the scans for the next owned band never leave the table.
    static int BandTableSize(int bandShift, int threads) { return (2048 >> bandShift) + threads; }

    // The three integers of an edge's line equation, in 1/16-pixel units; zero on the edge.
    struct EdgeEquation {
        int32_t a, b, c;
        int32_t at(int32_t x, int32_t y) const {
            return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(x) +
                                        static_cast<uint32_t>(b) * static_cast<uint32_t>(y) + static_cast<uint32_t>(c));
        }
    };

    using StepLineFn = void (GSRasterizer::*)(const GSVertexSW& v0, const GSVertexSW& v1, const GSVertexSW& d);
    using StepEdgeFn = void (GSRasterizer::*)(const GSVertexSW& v0, const GSVertexSW& v1, const GSVertexSW& d,
                                              const EdgeEquation& e0, const EdgeEquation& e1);
    // The 48 stepping routines: 32 triangle-edge routines, then 16 line routines.
    struct RasterRoutines {
        StepEdgeFn edge[32];
        StepLineFn line[16];
    };
    static const RasterRoutines RasterRoutineTable;

private:
    friend class GSRasterizerProbe;

    bool owned(int y) const {
        return y >= 0 && (y >> m_band_shift) < m_band_entries && m_band_owned[y >> m_band_shift] != 0;
    }
    bool drawsRow(int y) const { return !(m_scan_mask & 2) || ((m_scan_mask ^ y) & 1); }
    bool insideScissor(int x, int y) const {
        return x >= m_scissor[0] && x < m_scissor[2] && y >= m_scissor[1] && y < m_scissor[3];
    }
    // The first row at or after y whose band is owned.
    int nextOwnedRow(int y) const;

    void RasterizePoints(const GSVertexSW* vertices, int vertexCount, const uint16_t* indices, int indexCount,
                         bool clip);
    void RasterizeLine(const GSVertexSW* vertices, const uint16_t* index);
    void RasterizeSprite(const GSVertexSW* vertices, const uint16_t* index);
    void RasterizeTriangle(const GSVertexSW* vertices, const uint16_t* index);
    // A triangle list; with several rasterizers, by the record's row spans once they are filled.
    void RasterizeTriangles(GSRasterizerData& data);
    // The record's row spans: filled here when no other rasterizer has begun them; null while another one
    // fills them.
    const GSRasterizerData::RowSpan* rowSpans(GSRasterizerData& data, int triangles, int group);
    // Whether a row from first to last (inclusive) is owned.
    bool ownsAnyRow(int first, int last) const {
        if (first > last) return false;
        const int b0 = first >> m_band_shift, b1 = std::min(last >> m_band_shift, m_band_entries - 1);
        // Any m_threads consecutive bands of the table hold one of this rasterizer's.
        if (b1 - b0 + 1 >= m_threads) return true;
        for (int b = b0; b <= b1; ++b)
            if (m_band_owned[b]) return true;
        return false;
    }

    template <bool major_x, bool x_forward, bool y_forward, bool antialias>
    void StepLine(const GSVertexSW& v0, const GSVertexSW& v1, const GSVertexSW& d);
    template <bool major_x, bool x_forward, bool y_forward, bool inclusive, bool outside_low>
    void StepTriangleEdge(const GSVertexSW& v0, const GSVertexSW& v1, const GSVertexSW& d, const EdgeEquation& e0,
                          const EdgeEquation& e1);
    template <size_t... E, size_t... L>
    static constexpr RasterRoutines makeRoutines(std::index_sequence<E...>, std::index_sequence<L...>);

    // The primitive whose records are being collected: what the set-up call of each drawn batch receives.
    void beginPrimitive(const GSVertexSW* vertices, const uint16_t* index, const GSVertexSW* dscan, bool edgePixels);
    GSVertexSW& appendRecord();
    // Draws the collected records and empties the buffer.
    void drawEdges();

    GSDrawScanline* m_drawer;
    int32_t m_id;
    int32_t m_threads;
    int32_t m_band_shift;
    int32_t m_band_entries;
    uint8_t* m_band_owned;
    uint8_t m_scan_mask = 0;
    int32_t m_scissor[4] = {};
    float m_fscissor_x[4] = {};
    float m_fscissor_y[4] = {};
    struct {
        GSVertexSW* buff;
        int32_t count;
    } m_edge;
    int32_t m_pixels_sum = 0;
    int32_t m_pixels_draw = 0;
    double m_zmax = 4294967295.0;
    GSScanlineKey m_key{};
    GSScanlineLocalData m_local{};
    GSSetupPrimFunction m_setup_fn = nullptr;
    GSDrawScanlineFunction m_scanline_fn = nullptr;
    GSDrawScanlineFunction m_edge_fn = nullptr;

    const GSVertexSW* m_prim_vertices = nullptr;
    const uint16_t* m_prim_index = nullptr;
    const GSVertexSW* m_prim_dscan = nullptr;
    bool m_prim_edge_pixels = false;
};

}  // namespace isa_native
