/*
 * Runs the software rasterizer on draw records whose setup, scanline and edge functions only note
 * their arguments, and compares the calls with hand-worked pixel sets or with those of another
 * run. RecordedDraw owns the vertices and fills the record; its run() aims the global g_calls at a
 * local vector, calls RenderData and returns what was noted, which helpers reduce to sets of
 * pixels or rows. Because the recorder is global, draws have to run one after another on one
 * thread. GSRasterizerProbe bypasses the record and calls a single edge-stepping routine. The
 * later tests turn to row bands, the scan mask, the plain sprite fill, pixel_count and bounds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/SW/GSRasterizer.h"

namespace {

// What the rasterizer handed to the draw's functions.
struct Call {
    int pixels, left, top;
    uint32_t coverage;  // edge calls only
    bool edge;
};
// Null except while RecordedDraw::run is inside RenderData. recordSpan and recordEdge dereference
// it unchecked, so a draw that uses them has to go through run().
std::vector<Call>* g_calls = nullptr;
// Zeroed at the start of a run and left alone at its end, so a test reads it after run() returns
// and before the next draw.
int g_setups = 0;

// ms_abi fixes the Microsoft x64 calling convention on other hosts too. It is part of the
// function's type, so the three recorders must keep it to match the record's function pointers.
__attribute__((ms_abi)) void recordSetup(const GSVertexSW*, const uint16_t*, const GSVertexSW&, GSScanlineLocalData&) {
    ++g_setups;
}
__attribute__((ms_abi)) void recordSpan(int pixels, int left, int top, const GSVertexSW&, GSScanlineLocalData&) {
    g_calls->push_back({pixels, left, top, 0, false});
}
__attribute__((ms_abi)) void recordEdge(int pixels, int left, int top, const GSVertexSW& scan, GSScanlineLocalData&) {
    uint32_t word;
    // Coverage arrives as raw bits in p.x, not as a float value, so the bits are copied out and
    // the low 16 kept: 0 is none and 0xFFFF is full.
    std::memcpy(&word, &scan.p.x, sizeof word);
    g_calls->push_back({pixels, left, top, word & 0xFFFF, true});
}

GSVertexSW vertex(float x, float y) {
    GSVertexSW v{};
    v.p.x = x;
    v.p.y = y;
    return v;
}

using Pixels = std::set<std::pair<int, int>>;  // (x, y)

// A draw record over caller-owned vertices, drawn through the recording functions.
class RecordedDraw {
public:
    // The record points into m_vertices and does not own them, so this object has to outlive each
    // run. The prim classes used here are 0 for points, 1 for lines, 2 for triangles and 3 for
    // sprites.
    RecordedDraw(int primClass, std::vector<GSVertexSW> vertices, bool antialias = false)
        : m_vertices(std::move(vertices)) {
        data.prim_class = primClass;
        data.vertices = m_vertices.data();
        data.vertex_count = static_cast<int>(m_vertices.size());
        // Right and bottom are exclusive: columns and rows 0 to 2047 can be drawn.
        data.scissor = {0, 0, 2048, 2048};
        data.bounds = {0, 0, 2048, 2048};
        GSScanlineKey k;
        k.set(GSScanlineField::Prim, primClass).set(GSScanlineField::Tfx, 0);  // textured: never the solid fill
        if (antialias) k.set(GSScanlineField::Aa1, 1);
        data.draw_constants.key = k;
        data.setup_fn = recordSetup;
        data.scanline_fn = recordSpan;
        data.edge_fn = antialias ? recordEdge : nullptr;
    }

    // The record keeps its state from one run to the next. The band test depends on this when it
    // passes one RecordedDraw to several rasterizers in turn.
    std::vector<Call> run(isa_native::GSRasterizer& r) {
        std::vector<Call> calls;
        g_calls = &calls;
        g_setups = 0;
        r.RenderData(data);
        g_calls = nullptr;
        return calls;
    }
    // Worker 0 of 1 owns every row, so this overload gives the undivided result.
    std::vector<Call> run() {
        isa_native::GSDrawScanline drawer;
        isa_native::GSRasterizer r(&drawer, 0, 1);
        return run(r);
    }

    isa_native::GSRasterizerData data;

private:
    std::vector<GSVertexSW> m_vertices;
};

// A set hides a pixel drawn twice, which is why the shared-edge test counts hits itself instead of
// using this.
Pixels interior(const std::vector<Call>& calls) {
    Pixels p;
    for (const Call& c : calls)
        if (!c.edge)
            for (int x = c.left; x < c.left + c.pixels; ++x) p.insert({x, c.top});
    return p;
}

Pixels rect(int x0, int y0, int x1, int y1) {  // inclusive
    Pixels p;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) p.insert({x, y});
    return p;
}

}  // namespace

namespace isa_native {

// Calls one stepping routine directly on a rasterizer that owns every row of a 2048 x 2048 scissor.
class GSRasterizerProbe {
public:
    static std::vector<GSVertexSW> edge(int index, GSVertexSW v0, GSVertexSW v1) {
        GSDrawScanline drawer;
        GSRasterizer r(&drawer, 0, 1);
        const int32_t s[4] = {0, 0, 2048, 2048};
        // RenderData is not called on this path, so the scissor has to be put in place by hand
        // before the step routine runs.
        std::memcpy(r.m_scissor, s, sizeof s);
        // The full difference between the ends, not divided by the number of steps; fields other
        // than p.x and p.y stay zero.
        GSVertexSW d{};
        d.p.x = v1.p.x - v0.p.x;
        d.p.y = v1.p.y - v0.p.y;
        const GSRasterizer::EdgeEquation pass{0, 0, 1};
        const GSRasterizer::StepEdgeFn step = GSRasterizer::RasterRoutineTable.edge[index];
        (r.*step)(v0, v1, d, pass, pass);
        // The records are copied into the result before r, which holds the buffer, is destroyed.
        return {r.m_edge.buff, r.m_edge.buff + r.m_edge.count};
    }
};

}  // namespace isa_native

namespace {

// ---- Coverage of the primitives ------------------------------------------------------------------------

struct CoverageCase {
    const char* why;
    int primClass;
    std::vector<GSVertexSW> vertices;
    Pixels expected;
};

TEST(GSRasterizer, CoversThePixelCentresOfEachPrimitive) {
    // The hypotenuse x + y = 4 passes through centre (4 - y, y), which counts as a right edge and
    // stays out. Rows 0 to 3 therefore hold 4, 3, 2 and 1 pixels.
    Pixels rightTriangle;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4 - y; ++x) rightTriangle.insert({x, y});
    // Rows 1 to 3; on row 3 the right edge reaches the centre of column 1 and leaves the span empty.
    Pixels halfOffset = rect(1, 1, 2, 1);
    // The hypotenuse is x + y = 4 here too: row 1 stops before column 3 and row 2 before column 2.
    halfOffset.insert({1, 2});
    // Centres lie on whole coordinates, and a line end is judged by the diamond |dx| + |dy| < 0.5
    // around a centre. Start (1.4, 0.3) is 0.7 from centre (1, 0), so drawing begins at column 2;
    // end (4.4, 0.3) has passed the diamond of column 4, so that column is drawn. A start at
    // (1.25, 0.25) or (1.25, -0.25) is exactly 0.5 away, and there the sign of the minor offset
    // decides.
    const CoverageCase cases[] = {
        {"triangle on pixel centres: left and top edges in, right and bottom out", 2,
         {vertex(0, 0), vertex(4, 0), vertex(0, 4)}, rightTriangle},
        {"triangle at half pixels: row 0 lies above its top edge", 2,
         {vertex(0.5f, 0.5f), vertex(3.5f, 0.5f), vertex(0.5f, 3.5f)}, halfOffset},
        {"collinear triangle", 2, {vertex(0, 0), vertex(2, 2), vertex(4, 4)}, {}},
        {"triangle on one row", 2, {vertex(0, 1), vertex(5, 1), vertex(9, 1)}, {}},
        {"line ending on a centre leaves that centre out", 1, {vertex(0, 0), vertex(4, 0)}, rect(0, 0, 3, 0)},
        {"line ends short of their centres", 1, {vertex(0.6f, 0), vertex(3.6f, 0)}, rect(1, 0, 3, 0)},
        {"line ends past the diamonds of their centres", 1, {vertex(1.4f, 0.3f), vertex(4.4f, 0.3f)},
         rect(2, 0, 4, 0)},
        {"line start on a diamond border with minor offset >= 0 is outside", 1, {vertex(1.25f, 0.25f), vertex(4, 0.25f)},
         rect(2, 0, 3, 0)},
        {"line start on a diamond border with negative minor offset is inside", 1,
         {vertex(1.25f, -0.25f), vertex(4, -0.25f)}, rect(1, 0, 3, 0)},
        {"point rounds to the nearest centre", 0, {vertex(3.5f, 2.49f)}, {{4, 2}}},
        {"sprite at half pixels", 3, {vertex(0.5f, 0.5f), vertex(2.5f, 2.5f)}, rect(1, 1, 2, 2)},
        {"sprite narrower than a pixel centre gap", 3, {vertex(0.2f, 0), vertex(0.9f, 5)}, {}},
    };
    for (const CoverageCase& c : cases) {
        SCOPED_TRACE(c.why);
        RecordedDraw draw(c.primClass, c.vertices);
        // Bounds of just the rounded point: column 4 up to 5 and row 2 up to 3, the ends
        // exclusive.
        if (c.primClass == 0) draw.data.bounds = {4, 2, 5, 3};
        EXPECT_EQ(interior(draw.run()), c.expected);
    }
}

TEST(GSRasterizer, DegenerateTrianglesDrawNoEdgePixelsEither) {
    for (auto vs : {std::vector{vertex(0, 0), vertex(2, 2), vertex(4, 4)},
                    std::vector{vertex(0, 1), vertex(5, 1), vertex(9, 1)}}) {
        // Antialiasing installs recordEdge, so an edge pixel from a triangle without area would
        // show up in the calls.
        RecordedDraw draw(2, vs, true);
        EXPECT_TRUE(draw.run().empty());
        // The triangle has to be dropped before the setup function is reached, not merely yield
        // empty spans.
        EXPECT_EQ(g_setups, 0);
    }
}

TEST(GSRasterizer, AntialiasedDiagonalLineSplitsCoverageToTheNeighbourBelow) {
    RecordedDraw draw(1, {vertex(0, 0), vertex(4, 4)}, true);
    std::map<std::pair<int, int>, uint32_t> got;
    for (const Call& c : draw.run()) {
        ASSERT_TRUE(c.edge);
        EXPECT_EQ(c.pixels, 1);
        got[{c.left, c.top}] = c.coverage;
    }
    std::map<std::pair<int, int>, uint32_t> expected;
    // The line meets each centre (i, i) with no fraction left over, so that pixel takes the full
    // 0xFFFF and the one below takes 0, yet both records are made. Column 4, where the line ends,
    // gets none.
    for (int i = 0; i < 4; ++i) {
        expected[{i, i}] = 0xFFFF;
        expected[{i, i + 1}] = 0;
    }
    EXPECT_EQ(got, expected);
}

TEST(GSRasterizer, ForwardOutsideLowEdgeTakesTheRowAboveWithItsCoverage) {
    // x-major, forward in x and y, not inclusive, outside on the low side.
    const int index = 16 + 8 + 4 + 0 + 1;
    const auto records = isa_native::GSRasterizerProbe::edge(index, vertex(0, 0.25f), vertex(8, 0.25f));
    ASSERT_FALSE(records.empty());
    std::set<int> columns;
    for (const GSVertexSW& r : records) {
        uint32_t word;
        std::memcpy(&word, &r.p.x, sizeof word);
        EXPECT_EQ(r.span.top, 0);
        // The edge runs a quarter of a row below row 0, so row 0 keeps 0.75 of 0xFFFF: 49151.25,
        // or 49151 as a whole number.
        EXPECT_EQ(word & 0xFFFF, 49151u);
        columns.insert(r.span.left);
    }
    // Column 8, under the end vertex, is present here, whereas a plain line ending on a centre
    // leaves that centre out.
    EXPECT_EQ(columns, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

// ---- Properties over random input ----------------------------------------------------------------------

TEST(GSRasterizer, TrianglesSharingAnEdgeDrawEachPixelOnce) {
    // The generator's sequence is fixed by the C++ standard, but the distribution's mapping is
    // not, so an iteration number names the same input only under the same standard library.
    std::mt19937 rng(51);
    // Whole coordinates put every vertex, and many points of the shared edge, exactly on pixel
    // centres, where the rule for which triangle owns the pixel matters.
    std::uniform_int_distribution<int> coord(0, 48);
    int checkedOnEdge = 0;
    for (int iter = 0; iter < 300; ++iter) {
        const float ax = coord(rng), ay = coord(rng), cx = coord(rng), cy = coord(rng);
        const float bx = coord(rng), by = coord(rng), dx = coord(rng), dy = coord(rng);
        // This is twice the signed area of a triangle, at most 48 * 48 = 2304 here. The product of
        // two is at most 5,308,416, below 2^24, so the float test is exact. A product of zero
        // means that one triangle has no area, and such input is skipped too.
        auto side = [&](float px, float py) { return (cx - ax) * (py - ay) - (cy - ay) * (px - ax); };
        if (side(bx, by) * side(dx, dy) >= 0) continue;  // B and D on opposite sides of A-C
        RecordedDraw draw(2, {vertex(ax, ay), vertex(bx, by), vertex(cx, cy), vertex(ax, ay), vertex(cx, cy),
                              vertex(dx, dy)});
        std::map<std::pair<int, int>, int> hits;
        for (const Call& c : draw.run())
            for (int x = c.left; x < c.left + c.pixels; ++x) ++hits[{x, c.top}];
        // Neither triangle overlaps the other, so a count of 2 could only come from both claiming
        // a pixel on A-C.
        for (const auto& [p, n] : hits)
            ASSERT_EQ(n, 1) << "pixel " << p.first << "," << p.second << " A " << ax << "," << ay << " B " << bx << ","
                            << by << " C " << cx << "," << cy << " D " << dx << "," << dy;
        // Centres strictly inside the shared edge.
        const int steps = std::max(std::abs(int(cx - ax)), std::abs(int(cy - ay)));
        // Walks A-C one unit at a time along its longer axis, leaving out both ends. From (0, 0)
        // to (6, 4) there are 6 steps: j = 3 gives centre (3, 2), which is checked, while j = 1
        // gives y = 0.67, which is skipped.
        for (int j = 1; j < steps; ++j) {
            const float t = float(j) / float(steps);
            const float px = ax + t * (cx - ax), py = ay + t * (cy - ay);
            if (px != std::floor(px) || py != std::floor(py)) continue;
            EXPECT_EQ(hits.count({int(px), int(py)}), 1u) << "centre " << px << "," << py;
            ++checkedOnEdge;
        }
    }
    // Keeps the test from passing on nothing, should nearly all the random input be skipped.
    EXPECT_GT(checkedOnEdge, 50);
}

TEST(GSRasterizer, SwappingTriangleIndicesChangesNoPixel) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> coord(0, 64);
    for (int iter = 0; iter < 200; ++iter) {
        std::vector<GSVertexSW> vs = {vertex(coord(rng), coord(rng)), vertex(coord(rng), coord(rng)),
                                      vertex(coord(rng), coord(rng))};
        std::vector<uint16_t> order = {0, 1, 2};
        RecordedDraw first(2, vs);
        // The record refers to the index array without owning it, so order and swapped must stay
        // alive and unresized until their runs are over.
        first.data.indices = order.data();
        first.data.index_count = 3;
        const Pixels a = interior(first.run());
        // Exchanging any two corners reverses the winding, so this also shows that triangles of
        // both windings are drawn alike.
        for (auto swap : {std::pair{0, 1}, std::pair{1, 2}, std::pair{0, 2}}) {
            std::vector<uint16_t> swapped = order;
            std::swap(swapped[swap.first], swapped[swap.second]);
            RecordedDraw second(2, vs);
            second.data.indices = swapped.data();
            second.data.index_count = 3;
            EXPECT_EQ(interior(second.run()), a) << "iteration " << iter;
        }
    }
}

TEST(GSRasterizer, LongAntialiasedLineDrawsEveryRecordInPieces) {
    // 3,000 steps, 2,048 of them inside the scissor, two records each: twice the span buffer.
    RecordedDraw draw(1, {vertex(0, 10.3f), vertex(3000, 110.7f)}, true);
    // At column 2047 the line is only near row 79, so just the right side of the scissor cuts it
    // and both records of each column remain.
    std::map<int, std::pair<int, uint32_t>> perColumn;  // records, coverage sum
    for (const Call& c : draw.run()) {
        ++perColumn[c.left].first;
        perColumn[c.left].second += c.coverage;
    }
    ASSERT_EQ(perColumn.size(), 2048u);
    for (const auto& [x, v] : perColumn) {
        ASSERT_EQ(v.first, 2) << "column " << x;
        // The two neighbouring rows share the coverage without loss, also where one piece of the
        // buffer ends and the next begins.
        ASSERT_EQ(v.second, 0xFFFFu) << "column " << x;
    }
    // Counts both records of a column: 2 * 2048.
    EXPECT_EQ(draw.data.pixel_count, 4096);
    EXPECT_GE(g_setups, 2);  // the buffer was drawn and emptied at least once before the end
}

// ---- Bands, scan mask and the record ---------------------------------------------------------------------

class BandShiftOption {
public:
    // The option is global, so the old value is put back by the destructor, which also runs when a
    // failed ASSERT leaves the test early. Create the object before the rasterizers it is meant
    // for.
    explicit BandShiftOption(uint16_t shift) : m_saved(ActiveGSOptions.SoftwareBandShift) {
        ActiveGSOptions.SoftwareBandShift = shift;
    }
    ~BandShiftOption() { ActiveGSOptions.SoftwareBandShift = m_saved; }

private:
    uint16_t m_saved;
};

std::set<int> rowsOf(const std::vector<Call>& calls) {
    std::set<int> rows;
    for (const Call& c : calls) rows.insert(c.top);
    return rows;
}

std::set<int> range(int first, int last) {
    std::set<int> s;
    for (int i = first; i <= last; ++i) s.insert(i);
    return s;
}

TEST(GSRasterizer, WorkersDrawOnlyTheRowsOfTheirBands) {
    // Shifts 0 and 9 are expected to give the same 16-row bands as shift 4.
    for (uint16_t shift : {uint16_t{4}, uint16_t{0}, uint16_t{9}}) {
        SCOPED_TRACE(shift);
        BandShiftOption option(shift);
        // A row belongs to worker (row >> 4) % 3. Both shapes cover rows 10 to 39, so worker 0
        // gets the end of its first band, worker 1 all of rows 16 to 31 and worker 2 the first
        // eight rows from 32.
        const std::set<int> expected[3] = {range(10, 15), range(16, 31), range(32, 39)};
        for (int id = 0; id < 3; ++id) {
            isa_native::GSDrawScanline drawer;
            isa_native::GSRasterizer r(&drawer, id, 3);
            RecordedDraw sprite(3, {vertex(0, 10), vertex(8, 40)});
            EXPECT_EQ(rowsOf(sprite.run(r)), expected[id]) << "sprite, worker " << id;
            RecordedDraw triangle(2, {vertex(0, 10), vertex(40, 10), vertex(0, 40)});
            EXPECT_EQ(rowsOf(triangle.run(r)), expected[id]) << "triangle, worker " << id;
        }
    }
}

// Band rasterizers drawing one record in turn: the first fills the record's row spans, and the others skip by
// them the triangles outside their bands. Together they must make exactly the calls of one rasterizer.
TEST(GSRasterizer, BandRasterizersTogetherDrawWhatOneDraws) {
    BandShiftOption option(4);
    std::vector<GSVertexSW> edges;  // triangles whose rows start or end exactly on a band boundary
    for (float y : {0.0f, 15.0f, 16.0f, 31.0f, 32.0f, 47.5f, 48.0f}) {
        for (float h : {1.0f, 16.0f, 0.5f}) {
            const float x = 3 * y;
            // This triangle hangs down from y and the next one stands above it. With y = 16 and h
            // = 16 the first fills rows 16 to 31 and the second stays within rows 0 to 15, as its
            // bottom row is excluded.
            for (const GSVertexSW& v : {vertex(x, y), vertex(x + 20, y), vertex(x, y + h)}) edges.push_back(v);
            for (const GSVertexSW& v : {vertex(x, y - h), vertex(x + 20, y), vertex(x + 5, y)}) edges.push_back(v);
        }
    }
    for (const GSVertexSW& v : {vertex(1, 0.5f), vertex(90, 300), vertex(2, 2000)}) edges.push_back(v);  // all bands
    std::mt19937 rng(53);
    std::uniform_real_distribution<float> coord(-4, 140);
    // The list so far has 129 vertices, or 43 whole triangles. Being a multiple of 3, it keeps the
    // random corners grouped properly, and filling up to 2,100 gives 700 triangles.
    std::vector<GSVertexSW> many = edges;  // past 128 triangles, the spans cover groups of them
    while (many.size() < 3 * 700) many.push_back(vertex(coord(rng), coord(rng)));

    // Band by band the calls come in another order than from one rasterizer. Sorting by all five
    // fields makes equal collections line up, whatever order they were made in.
    auto sorted = [](std::vector<Call> calls) {
        std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) {
            return std::tie(a.top, a.left, a.edge, a.pixels, a.coverage) <
                   std::tie(b.top, b.left, b.edge, b.pixels, b.coverage);
        });
        return calls;
    };
    auto same = [](const Call& a, const Call& b) {
        return a.pixels == b.pixels && a.left == b.left && a.top == b.top && a.coverage == b.coverage &&
               a.edge == b.edge;
    };
    // The second scissor starts at row 17 and ends before row 95, so it cuts into a 16-row band at
    // both ends instead of following a boundary.
    const GSRect scissors[2] = {{0, 0, 2048, 2048}, {8, 17, 100, 95}};
    for (const auto& [what, vertices] : {std::pair{"boundaries", edges}, std::pair{"many", many}})
        for (bool antialias : {false, true})
            for (const GSRect& scissor : scissors)
                for (int threads : {2, 3}) {
                    SCOPED_TRACE(testing::Message() << what << (antialias ? ", antialiased" : "") << ", scissor top "
                                                    << scissor.top << ", " << threads << " rasterizers");
                    RecordedDraw single(2, vertices, antialias);
                    single.data.scissor = scissor;
                    const std::vector<Call> one = sorted(single.run());
                    // One record is shared by all the rasterizers of this case, while the single
                    // run above has its own, so no row spans pass between the two results.
                    RecordedDraw draw(2, vertices, antialias);
                    draw.data.scissor = scissor;
                    std::vector<Call> together;
                    isa_native::GSDrawScanline drawer;
                    for (int id = 0; id < threads; ++id) {
                        isa_native::GSRasterizer r(&drawer, id, threads);
                        for (const Call& c : draw.run(r)) together.push_back(c);
                        // Checked after each rasterizer, so the very first one must already have
                        // filled the spans.
                        EXPECT_EQ(draw.data.row_spans_state.load(), isa_native::GSRasterizerData::kSpansReady);
                    }
                    together = sorted(together);
                    // Has to stop the test on a mismatch, because the loop below indexes both
                    // lists by the size of one.
                    ASSERT_EQ(together.size(), one.size());
                    for (size_t i = 0; i < one.size(); ++i)
                        ASSERT_TRUE(same(together[i], one[i])) << "call " << i << " row " << one[i].top << " column "
                                                               << one[i].left << (one[i].edge ? " edge" : "");
                }
}

TEST(GSRasterizer, ScanMaskSkipsEvenOrOddRows) {
    struct Case {
        uint8_t mask;
        std::set<int> rows;
    };
    // Masks 0 and 1 skip nothing. From 2 up, the low bit names the parity that is skipped: 2 drops
    // the even rows and 3 the odd ones.
    const Case cases[] = {{0, range(0, 5)}, {1, range(0, 5)}, {2, {1, 3, 5}}, {3, {0, 2, 4}}};
    for (const Case& c : cases) {
        for (int prim : {2, 3}) {
            RecordedDraw draw(prim, prim == 3 ? std::vector{vertex(0, 0), vertex(4, 6)}
                                              : std::vector{vertex(0, 0), vertex(8, 0), vertex(0, 6)});
            draw.data.scan_mask = c.mask;
            EXPECT_EQ(rowsOf(draw.run()), c.rows) << "mask " << int(c.mask) << " prim " << prim;
        }
        // A plain sprite is filled without the scanline function, unless rows are skipped.
        RecordedDraw plain(3, {vertex(0, 0), vertex(4, 6)});
        GSScanlineKey& k = plain.data.draw_constants.key;
        // Replaces the textured setting from the constructor, which had ruled out the fill.
        k.set(GSScanlineField::Tfx, 4).set(GSScanlineField::Atst, 1);
        plain.data.draw_constants.frame_mask = plain.data.draw_constants.depth_mask = 0xFFFFFFFFu;
        plain.data.scan_mask = c.mask;
        EXPECT_EQ(rowsOf(plain.run()), c.mask >= 2 ? c.rows : std::set<int>{}) << "plain, mask " << int(c.mask);
        // The fill makes no recorded call, so the count is the proof that it drew: 4 * 6 = 24
        // pixels, or 4 * 3 = 12 when half the rows are skipped.
        EXPECT_EQ(plain.data.pixel_count, c.mask >= 2 ? 12 : 24);
    }
}

// The fill writes one colour: a sprite dithered into a 16-bit frame takes its dither per pixel instead.
TEST(GSRasterizer, ADitheredSixteenBitSpriteIsNotFilled) {
    struct Case {
        uint32_t fpsm;
        bool dthe;
        bool filled;
    };
    // It takes both the 16-bit format and dithering to send the sprite to the scanline function;
    // either alone still allows the fill.
    for (const Case& c : {Case{2, true, false}, Case{2, false, true}, Case{0, true, true}}) {
        RecordedDraw plain(3, {vertex(0, 0), vertex(4, 6)});
        GSScanlineKey& k = plain.data.draw_constants.key;
        k.set(GSScanlineField::Tfx, 4).set(GSScanlineField::Atst, 1).set(GSScanlineField::Fpsm, c.fpsm);
        k.set(GSScanlineField::Dthe, c.dthe);
        plain.data.draw_constants.frame_mask = plain.data.draw_constants.depth_mask = 0xFFFFFFFFu;
        EXPECT_EQ(rowsOf(plain.run()), c.filled ? std::set<int>{} : range(0, 5))
            << "fpsm " << c.fpsm << " dthe " << c.dthe;
    }
}

TEST(GSRasterizer, PixelCountOfTheRecord) {
    RecordedDraw draw(3, {vertex(0, 0), vertex(4, 3)});
    draw.run();
    EXPECT_EQ(draw.data.pixel_count, 12);

    uint16_t unused[2] = {0, 1};
    RecordedDraw empty(3, {vertex(0, 0), vertex(4, 3)});
    empty.data.indices = unused;
    // An index array with a count of 0 means no primitives, even though the record still has two
    // vertices. The -7 shows that such a record leaves pixel_count untouched instead of writing 0.
    empty.data.index_count = 0;
    empty.data.pixel_count = -7;
    EXPECT_TRUE(empty.run().empty());
    EXPECT_EQ(empty.data.pixel_count, -7);
}

TEST(GSRasterizer, PointsOutsideTheScissorAreDroppedOnlyWhenTheBoundsLeaveIt) {
    RecordedDraw draw(0, {vertex(2, 2), vertex(20, 2)});
    draw.data.scissor = {0, 0, 10, 10};
    // The right bound, 21, passes the scissor's 10, so the points are tested one by one and (20,
    // 2) is dropped.
    draw.data.bounds = {2, 2, 21, 3};
    EXPECT_EQ(interior(draw.run()), (Pixels{{2, 2}}));
    draw.data.bounds = {2, 2, 3, 3};  // claimed inside: every point is drawn as it stands
    // Bounds are taken at their word: column 20 is drawn although the scissor ends at 10. Whoever
    // fills a record must not give bounds smaller than its points.
    EXPECT_EQ(interior(draw.run()), (Pixels{{2, 2}, {20, 2}}));
}

}  // namespace
