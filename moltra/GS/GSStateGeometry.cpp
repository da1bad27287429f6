// How the buffered primitives of a draw lie relative to each other: groups that do not overlap, triangle
// pairs that are really quads, sprite lists that tile an area, and the rectangles of a quad. Positions are
// the vertices' 12.4 fixed-point XY words, not offset unless stated.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSState.h"

namespace {

// Answers geometric questions about the current draw from its vertex and index buffers.
// ComputeOverlapDrawList turns primitives, or runs of triangles treated as free of overlap, into
// Extents units and feeds them in draw order to OverlapGrouper, which closes a group when a new
// unit hits it. TrianglePairsFormQuads keeps its verdict in GSState, the gap and overlap
// classifiers call it, and ComputeOverlapDrawList takes a shortcut when that verdict is already a
// yes. ResetDrawAnalysis therefore has to run before new buffer contents are analysed. The
// remaining functions turn one quad into position and texel rectangles.
constexpr int32_t kMaxCoord = std::numeric_limits<int32_t>::max();
constexpr int32_t kMinCoord = std::numeric_limits<int32_t>::min();
constexpr int32_t kShuffleShift = 8 * 16;  // 8 pixels in 1/16 units
constexpr int32_t kTileSlack = 15;         // 1/16 units a tiled sprite may be off by

struct Point {
    int32_t x, y;
    friend bool operator==(const Point&, const Point&) = default;
};

Point positionOf(const GSVertexGuest& v) {
    return {v.XYZ.X, v.XYZ.Y};
}

struct Box {
    // Starts inverted, so the first merge simply takes over the other box, and an empty box
    // overlaps nothing.
    int32_t x0 = kMaxCoord, y0 = kMaxCoord, x1 = kMinCoord, y1 = kMinCoord;

    void merge(const Box& b) {
        x0 = std::min(x0, b.x0);
        y0 = std::min(y0, b.y0);
        x1 = std::max(x1, b.x1);
        y1 = std::max(y1, b.y1);
    }
    // The intersection has positive width and height.
    bool overlaps(const Box& b) const {
        // Widened to 64 bits because an empty box would otherwise compute the int32 minimum minus
        // the maximum and overflow. Boxes that only touch give 0 here and do not count as
        // overlapping.
        const int64_t w = int64_t{std::min(x1, b.x1)} - std::max(x0, b.x0);
        const int64_t h = int64_t{std::min(y1, b.y1)} - std::max(y0, b.y0);
        return w > 0 && h > 0;
    }
};

// A primitive's (or a unit's) box and its diagonal box: the extents of x + y (in x0, x1) and of x - y
// (in y0, y1). Two primitives can overlap only when both intersect.
struct Extents {
    // The diagonal box separates the halves of a quad. Triangle (0,0) (16,0) (0,16) has x + y from
    // 0 to 16, and its partner (16,0) (0,16) (16,16) has 16 to 32. Their plain boxes are
    // identical, but the diagonal ones only touch, so no overlap is reported.
    Box box, diagonal;

    void include(Point p) {
        box.merge({p.x, p.y, p.x, p.y});
        diagonal.merge({p.x + p.y, p.x - p.y, p.x + p.y, p.x - p.y});
    }
    void include(const GSVertexGuest& v) { include(positionOf(v)); }
    // All four corners of an axis-aligned rectangle.
    void includeRect(const Box& r) {
        include(Point{r.x0, r.y0});
        include(Point{r.x1, r.y1});
        include(Point{r.x0, r.y1});
        include(Point{r.x1, r.y0});
    }
    void merge(const Extents& e) {
        box.merge(e.box);
        diagonal.merge(e.diagonal);
    }
    // Coverage antialiasing draws one pixel beyond the edges; an axis without extent still covers one.
    void prepare(bool widen) {
        for (Box* b : {&box, &diagonal}) {
            if (widen) {
                --b->x0;
                --b->y0;
                ++b->x1;
                ++b->y1;
            }
            // Without this a point or an axis-aligned line would have width or height 0 and could
            // never overlap anything, not even its exact duplicate. Two points at x = 32 both
            // become 32 to 33 and intersect by 1.
            if (b->x1 == b->x0) ++b->x1;
            if (b->y1 == b->y0) ++b->y1;
        }
    }
};

// Returns the whole cross product, of which callers use only the sign. The products are 64-bit
// because differences of 16-bit coordinates can multiply to more than an int32 holds.
int64_t crossSign(Point a, Point c) {
    return int64_t{a.y} * c.x - int64_t{a.x} * c.y;
}

Point minus(Point a, Point b) {
    return {a.x - b.x, a.y - b.y};
}

// B and C on opposite sides of the line through P along A (a cross product of 0 counts as positive).
bool oppositeSides(Point p, Point a, Point b, Point c) {
    const Point ad = minus(a, p), bd = minus(b, p), cd = minus(c, p);
    // A vertex exactly on the line is treated as being on the positive side, so a degenerate
    // triangle passes only if the other vertex is strictly negative. Two vertices both on the line
    // count as the same side.
    return (crossSign(ad, cd) >= 0) != (crossSign(ad, bd) >= 0);
}

// Which vertex of a triangle is its right-angle corner with legs along the axes: it shares X with one
// of the others and Y with the remaining one.
std::optional<int> axisCorner(const GSVertexGuest* const (&t)[3]) {
    // The first vertex that fits wins, so a degenerate triangle can also yield a corner; three
    // equal vertices give 0. Comparison is exact, with no tolerance for a slightly tilted leg.
    for (int c = 0; c < 3; ++c) {
        const GSVertexGuest &v = *t[c], &a = *t[(c + 1) % 3], &b = *t[(c + 2) % 3];
        if ((v.XYZ.X == a.XYZ.X && v.XYZ.Y == b.XYZ.Y) || (v.XYZ.X == b.XYZ.X && v.XYZ.Y == a.XYZ.Y)) return c;
    }
    return std::nullopt;
}

enum class TexMatch { None, Uv, St };

bool sameTexture(const GSVertexGuest& a, const GSVertexGuest& b, TexMatch m) {
    switch (m) {
        case TexMatch::Uv:
            return a.UV.U == b.UV.U && a.UV.V == b.UV.V;
        case TexMatch::St:
            // Compares the raw S and T; Q is not part of the match.
            return a.ST.S == b.ST.S && a.ST.T == b.ST.T;
        default:
            return true;
    }
}

struct RectanglePair {
    Box rect;
    const GSVertexGuest* corners[2];
};

// Two triangles, each right-angled with legs along the axes, whose hypotenuse ends coincide: an
// axis-aligned rectangle, the box of the two corners.
std::optional<RectanglePair> rectanglePair(const GSVertexGuest* v, const uint16_t* idx, TexMatch tex) {
    const GSVertexGuest* const t1[3] = {&v[idx[0]], &v[idx[1]], &v[idx[2]]};
    const GSVertexGuest* const t2[3] = {&v[idx[3]], &v[idx[4]], &v[idx[5]]};
    const auto c1 = axisCorner(t1), c2 = axisCorner(t2);
    if (!c1 || !c2) return std::nullopt;
    const GSVertexGuest &a0 = *t1[(*c1 + 1) % 3], &a1 = *t1[(*c1 + 2) % 3];
    const GSVertexGuest &b0 = *t2[(*c2 + 1) % 3], &b1 = *t2[(*c2 + 2) % 3];
    const auto same = [tex](const GSVertexGuest& p, const GSVertexGuest& q) {
        return positionOf(p) == positionOf(q) && sameTexture(p, q, tex);
    };
    // The hypotenuse ends may come in either order, since the two triangles can be wound
    // differently. With a texture mode given, the coordinates at those shared ends must agree as
    // well, or the texture would break along the diagonal.
    if (!((same(a0, b0) && same(a1, b1)) || (same(a0, b1) && same(a1, b0)))) return std::nullopt;
    const Point p = positionOf(*t1[*c1]), q = positionOf(*t2[*c2]);
    return RectanglePair{{std::min(p.x, q.x), std::min(p.y, q.y), std::max(p.x, q.x), std::max(p.y, q.y)},
                         {t1[*c1], t2[*c2]}};
}

// A run of triangles in index order that pairs up into quads.
struct Run {
    // Both values count indices, not triangles, so length is a multiple of 3.
    uint32_t start = 0, length = 0;
    Extents extents;
};

struct Edge {
    // Two vertices of an edge and the third vertex of its triangle, which tells on which side of
    // the edge that triangle lies.
    uint16_t from, to, outside;
};

// Splits a draw's primitives into groups whose members do not overlap.
class OverlapGrouper {
public:
    OverlapGrouper(GSState& s, bool saveDrawList, bool saveBoxes, float boxScale, uint32_t* limit)
        : m_state(s), m_saveDrawList(saveDrawList), m_saveBoxes(saveBoxes), m_boxScale(boxScale), m_limit(limit) {}

    // Adds a unit of `primitives` primitives; true when the grouping ends here (see result()).
    bool add(const Extents& unit, uint64_t primitives) {
        // Tests against the merged extents of the whole group rather than its members. This is
        // cheap and conservative: a unit lying in an empty hole of the group is still taken as an
        // overlap and starts a new group. The first unit meets an empty group and is always
        // merged.
        if (unit.box.overlaps(m_group.box) && unit.diagonal.overlaps(m_group.diagonal)) {
            m_overlap = true;
            if (close(true)) return true;
            // The unit that collided becomes the first member of the next group, so it is counted
            // there and not in the group just closed.
            m_group = unit;
            m_count = primitives;
        } else {
            m_group.merge(unit);
            m_count += primitives;
        }
        return false;
    }

    int finish() {
        // The last group is still open when the primitives run out and has to be closed here to
        // appear in the saved list and boxes. An empty draw has no group to close and ends with 2
        // and a count of 0.
        if (m_count > 0 && close(false)) return m_result;
        // The limit doubles as an output: when the limit did not end the grouping, the caller gets
        // back the number of groups found.
        if (m_limit) *m_limit = m_groups;
        return m_overlap ? 1 : 2;
    }

    int result() const { return m_result; }

private:
    bool close(bool byOverlap) {
        if (m_saveBoxes) m_state.overlapBoxes.push_back(pixelBox(m_group.box));
        ++m_groups;
        if (m_saveDrawList) {
            m_state.overlapDrawList.push_back(m_count);
        } else if (m_limit) {
            // A limit of 3 ends the grouping as the third group closes, whether an overlap or the
            // end of the draw closed it. The limit is not tested while a draw list is being saved,
            // since that list needs every group.
            if (m_groups == *m_limit) {
                *m_limit = m_groups;
                m_result = m_groups != 0 ? 1 : 0;
                return true;
            }
        } else if (byOverlap) {
            m_result = 1;
            return true;
        }
        return false;
    }

    GSRect pixelBox(Box b) const {
        const int32_t* offset = m_state.currentContext->offsetVector;
        b = {b.x0 - offset[0], b.y0 - offset[1], b.x1 - offset[2], b.y1 - offset[3]};
        if (m_boxScale != 1.0f) {
            // Scaling is done in 1/16 units, before the shift to pixels, and rounds outwards so
            // that the scaled box never loses a partly covered edge.
            b = {static_cast<int32_t>(std::floor(b.x0 * m_boxScale)),
                 static_cast<int32_t>(std::floor(b.y0 * m_boxScale)),
                 static_cast<int32_t>(std::ceil(b.x1 * m_boxScale)),
                 static_cast<int32_t>(std::ceil(b.y1 * m_boxScale))};
        }
        // Rounds outwards to whole pixels and adds one pixel of margin on each side. An extent of
        // 32 to 48, pixels 2 to 3, becomes (32 - 16) >> 4 = 1 and (48 + 31) >> 4 = 4.
        return {(b.x0 - 16) >> 4, (b.y0 - 16) >> 4, (b.x1 + 31) >> 4, (b.y1 + 31) >> 4};
    }

    GSState& m_state;
    bool m_saveDrawList, m_saveBoxes;
    float m_boxScale;
    uint32_t* m_limit;
    Extents m_group;
    uint64_t m_count = 0;
    uint32_t m_groups = 0;
    bool m_overlap = false;
    int m_result = 0;
};

// The triangle units of the grouping: chains of strip runs, fan runs, rectangle pairs and single
// triangles.
class TriangleUnits {
public:
    TriangleUnits(const GSVertexGuest* v, const uint16_t* idx, uint32_t count) : m_v(v), m_idx(idx), m_count(count) {}

    // A strip run at s: the second triangle continues the first as a strip, their outer vertices on
    // opposite sides of the shared edge, extended while each next triangle does the same.
    std::optional<Run> stripRun(uint32_t s) const {
        if (s + 6 > m_count) return std::nullopt;
        // Matches the index pattern 0 1 2, 1 2 3. Indices are compared here rather than positions,
        // so a strip whose vertices were duplicated is not recognised.
        if (m_idx[s + 3] != m_idx[s + 1] || m_idx[s + 4] != m_idx[s + 2]) return std::nullopt;
        if (!oppositeSides(at(s + 3), at(s + 4), at(s), at(s + 5))) return std::nullopt;
        Run r{s, 0, {}};
        for (uint32_t k = s; k < s + 6; ++k) r.extents.include(at(k));
        uint32_t i = s;
        // At i the last accepted triangle sits at i + 3 and the candidate at i + 6. The side test
        // stops the run where the strip folds back over its predecessor. Indices 0 1 2, 1 2 3, 2 3
        // 4 make one step and a length of 9.
        while (i + 9 <= m_count && m_idx[i + 6] == m_idx[i + 4] && m_idx[i + 7] == m_idx[i + 5] &&
               oppositeSides(at(i + 6), at(i + 7), at(i + 3), at(i + 8))) {
            r.extents.include(at(i + 8));
            i += 3;
        }
        r.length = i - s + 6;
        return r;
    }

    // A fan run at u: each next triangle keeps the first vertex and the edge from it to the third.
    std::optional<Run> fanRun(uint32_t u) const {
        Run r{u, 0, {}};
        uint32_t i = u;
        // Matches the pattern 0 1 2, 0 2 3, 0 3 4. Each step includes the previous triangle again,
        // which leaves the extents unchanged, and a lone triangle leaves length at 0 and is no
        // run.
        while (i + 6 <= m_count && m_idx[i + 3] == m_idx[i] && m_idx[i + 4] == m_idx[i + 2] &&
               oppositeSides(at(i + 3), at(i + 4), at(i + 1), at(i + 5))) {
            for (uint32_t k = i; k < i + 6; ++k) r.extents.include(at(k));
            r.length = i - u + 6;
            i += 3;
        }
        if (r.length == 0) return std::nullopt;
        return r;
    }

    // Strip runs joined edge to edge with a consistent orientation. A run found but not joined is kept
    // in `held` and starts the next unit.
    std::optional<Run> chain(uint32_t u, std::optional<Run>& held) const {
        if (u + 6 > m_count) return std::nullopt;
        std::optional<Run> first = held ? std::exchange(held, std::nullopt) : stripRun(u);
        if (!first) return std::nullopt;

        Run chain = *first;
        Run previous = *first;
        uint32_t d = u + first->length;
        uint32_t links = 1;
        bool single = first->length == 6;
        bool side = false;
        bool forward = true;
        Point reach{0, 0};
        const Point origin = at(u);
        while (d < m_count) {
            std::optional<Run> next = stripRun(d);
            if (!next) break;
            // Stored before the join is tested, so every break below leaves the run for the next
            // call and it need not be searched again. A successful join clears it.
            held = next;
            single = single && next->length == 6;

            bool reverse = false;
            std::optional<std::pair<bool, bool>> sides = sameDirectionJoin(previous, *next);
            if (!sides) {
                sides = reverseJoin(previous, *next);
                reverse = true;
            }
            if (!sides) break;
            const auto [b, b2] = *sides;
            if (links == 1) {
                // The first join decides on which side the chain grows, so its start and end must
                // agree. Later joins have to continue to that same side, otherwise the chain would
                // turn back over runs it already contains.
                if (b != b2) break;
                side = b;
            } else if (b != side || b2 != side) {
                break;
            }
            if (reverse) {
                // A reversed run has its edges pointing the other way, so the same geometric
                // direction of growth now yields the opposite sign.
                side = !side;
                forward = !forward;
            }

            // Picks the end of the next run that corresponds to the chain's starting end, which
            // for a reversed run is its last vertex.
            const Point f = forward ? at(d) : at(d + next->length - 1);
            const Point m{std::abs(f.x - origin.x), std::abs(f.y - origin.y)};
            // Stops chains of plain quads that curl back. If the quads' points lie (16,0), then
            // (16,16), then (0,16) from the origin, the second still gains in y, but the third
            // exceeds the reach on neither axis and is left for the next unit.
            if (links >= 2 && single && m.x <= reach.x && m.y <= reach.y) break;

            chain.extents.merge(next->extents);
            held.reset();
            ++links;
            previous = *next;
            d += next->length;
            reach = {std::max(reach.x, m.x), std::max(reach.y, m.y)};
        }
        chain.length = d - u;
        return chain;
    }

private:
    Point at(uint32_t k) const { return positionOf(m_v[m_idx[k]]); }
    Point pos(uint16_t vertex) const { return positionOf(m_v[vertex]); }

    // Start edges S0, S1 and end edges T1, T2 of a run.
    void edgesOf(const Run& r, Edge (&s)[2], Edge (&t)[2]) const {
        const uint32_t a = r.start, e = r.start + r.length - 3;
        s[0] = {m_idx[a], m_idx[a + 2], m_idx[a + 1]};
        s[1] = {m_idx[a + 1], m_idx[a + 5], m_idx[a]};
        t[0] = {m_idx[e - 3], m_idx[e + 1], m_idx[e + 2]};
        t[1] = {m_idx[e], m_idx[e + 2], m_idx[e + 1]};
    }

    // The side test of a previous edge against a next edge: the side value of the previous outside
    // vertex, and whether the next outside vertex lies on the other side.
    std::pair<bool, bool> sideTest(const Edge& prev, const Edge& next) const {
        const Point o = pos(prev.from);
        const Point e = minus(pos(prev.to), o);
        const bool sideValue = crossSign(e, minus(pos(prev.outside), o)) >= 0;
        const bool other = crossSign(e, minus(pos(next.outside), o)) < 0;
        return {sideValue, other == sideValue};
    }

    // The first pair (outer: previous, inner: next) that `decides` accepts settles the scan: `confirms`
    // must hold for it and the side test must pass. Returns the side value, or nothing.
    template <typename Decides, typename Confirms>
    std::optional<bool> scan(const Edge (&prev)[2], const Edge (&next)[2], Decides decides, Confirms confirms) const {
        for (const Edge& p : prev)
            for (const Edge& n : next)
                if (decides(p, n)) {
                    // A failed confirmation ends the scan without trying the remaining pairs, so a
                    // run that touches at one vertex but leaves at another angle is not joined.
                    if (!confirms(p, n)) return std::nullopt;
                    const auto [value, passes] = sideTest(p, n);
                    if (!passes) return std::nullopt;
                    return value;
                }
        return std::nullopt;
    }

    // Requires a common edge at the start of both runs and another at their end. The edges between
    // are not compared. The pair returned holds the side value at the start and at the end.
    std::optional<std::pair<bool, bool>> sameDirectionJoin(const Run& prev, const Run& next) const {
        Edge ps[2], pt[2], ns[2], nt[2];
        edgesOf(prev, ps, pt);
        edgesOf(next, ns, nt);
        const auto b = scan(
            ps, ns, [&](const Edge& p, const Edge& n) { return pos(p.from) == pos(n.from); },
            [&](const Edge& p, const Edge& n) { return pos(p.to) == pos(n.to); });
        if (!b) return std::nullopt;
        const auto b2 = scan(
            pt, nt, [&](const Edge& p, const Edge& n) { return pos(p.to) == pos(n.to); },
            [&](const Edge& p, const Edge& n) { return pos(p.from) == pos(n.from); });
        if (!b2) return std::nullopt;
        return std::pair{*b, *b2};
    }

    // Handles neighbouring strips that run in opposite directions, as in a mesh drawn back and
    // forth: the start of one is matched with the end of the other, with edge ends exchanged.
    std::optional<std::pair<bool, bool>> reverseJoin(const Run& prev, const Run& next) const {
        Edge ps[2], pt[2], ns[2], nt[2];
        edgesOf(prev, ps, pt);
        edgesOf(next, ns, nt);
        const auto b = scan(
            ps, nt, [&](const Edge& p, const Edge& n) { return pos(p.from) == pos(n.to); },
            [&](const Edge& p, const Edge& n) { return pos(n.from) == pos(p.to); });
        if (!b) return std::nullopt;
        const auto b2 = scan(
            pt, ns, [&](const Edge& p, const Edge& n) { return pos(p.to) == pos(n.from); },
            [&](const Edge& p, const Edge& n) { return pos(n.to) == pos(p.from); });
        if (!b2) return std::nullopt;
        return std::pair{*b, *b2};
    }

    const GSVertexGuest* m_v;
    const uint16_t* m_idx;
    uint32_t m_count;
};

// Two triangles of six indices that share an edge with their third vertices on opposite sides of it.
bool sharedEdgeQuad(const GSVertexGuest* v, const uint16_t* idx) {
    const Point t1[3] = {positionOf(v[idx[0]]), positionOf(v[idx[1]]), positionOf(v[idx[2]])};
    const Point t2[3] = {positionOf(v[idx[3]]), positionOf(v[idx[4]]), positionOf(v[idx[5]])};
    for (int i = 0; i < 3; ++i) {
        const Point p = t1[i], q = t1[(i + 1) % 3], c = t1[(i + 2) % 3];
        for (int j = 0; j < 3; ++j) {
            const Point a = t2[j], b = t2[(j + 1) % 3], d = t2[(j + 2) % 3];
            if (!((p == a && q == b) || (p == b && q == a))) continue;
            const auto cross = [&](Point x) {
                return int64_t{x.x - p.x} * (q.y - p.y) - int64_t{x.y - p.y} * (q.x - p.x);
            };
            return (cross(c) >= 0) != (cross(d) >= 0);
        }
    }
    return false;
}

// The next rectangle continues the previous one along a row or a column.
bool continuesRect(const Box& r, const Box& p) {
    // Neighbours must share an edge exactly, in either direction. The inequality demands that just
    // one side touches, which rejects two zero-width rectangles at the same place.
    if (r.y0 == p.y0 && r.y1 == p.y1 && ((r.x0 == p.x1) != (r.x1 == p.x0))) return true;
    return r.x0 == p.x0 && r.x1 == p.x1 && ((r.y0 == p.y1) != (r.y1 == p.y0));
}

TexMatch texMatchOf(GIFRegPRIM prim) {
    if (!prim.tme()) return TexMatch::None;
    return prim.fst() ? TexMatch::Uv : TexMatch::St;
}

}  // namespace

// Clearing the checked flags is enough to invalidate the cached verdicts, since results are read
// only when their flag is set. The lists need emptying because ComputeOverlapDrawList only appends
// to them.
void GSState::ResetDrawAnalysis() {
    quadPairsChecked = 0;
    shuffleQuadPairsChecked = 0;
    overlapDrawList.clear();
    overlapBoxes.clear();
}

// Returns 2 when no overlap was found, 1 when grouping stopped or met an overlap, and 0 for a
// primitive class it does not handle.
int GSState::ComputeOverlapDrawList(bool saveDrawList, bool saveBoxes, float boxScale, uint32_t* limit) {
    const GSVertexGuest* v = currentVertexBuffer->vertices;
    const uint16_t* idx = currentIndexBuffer->indices;
    const uint32_t count = currentIndexBuffer->count;
    const bool coverage = IsCoverageAlphaSupported();
    OverlapGrouper groups(*this, saveDrawList, saveBoxes, boxScale, limit);

    const auto addUnit = [&](Extents e, uint64_t primitives, bool widen) {
        e.prepare(widen);
        return groups.add(e, primitives);
    };

    switch (vertexTrace.primClass) {
        case 0:
            for (uint32_t i = 0; i < count; ++i) {
                Extents e;
                e.include(v[idx[i]]);
                if (addUnit(e, 1, coverage)) return groups.result();
            }
            break;
        case 1:
            for (uint32_t i = 0; i + 2 <= count; i += 2) {
                Extents e;
                e.include(v[idx[i]]);
                e.include(v[idx[i + 1]]);
                if (addUnit(e, 1, coverage)) return groups.result();
            }
            break;
        case 3:
            for (uint32_t i = 0; i + 2 <= count; i += 2) {
                // Sprites are read straight from the vertex buffer, so this relies on their
                // vertices lying there in pairs in draw order.
                const Point a = positionOf(v[i]), b = positionOf(v[i + 1]);
                Extents e;
                e.includeRect({std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)});
                if (addUnit(e, 1, coverage)) return groups.result();
            }
            break;
        case 2: {
            // Works only if TrianglePairsFormQuads(false) has already run for this draw; it is not
            // called from here. Coverage antialiasing rules the shortcut out because widened
            // neighbours overlap.
            if (quadPairsChecked && quadPairsResult && !coverage) {
                // Known to be a list of quads that continue each other: one group.
                if (saveDrawList)
                    overlapDrawList.push_back(count / 3);
                else if (limit)
                    *limit = 1;
                if (saveBoxes) {
                    const float s = boxScale;
                    // Multiplying by 16 brings the traced bounds into 1/16 units, so they get the
                    // same outward rounding and margin as the boxes of the grouper.
                    const float x0 = vertexTrace.minXyzf[0] * 16.0f, y0 = vertexTrace.minXyzf[1] * 16.0f;
                    const float x1 = vertexTrace.maxXyzf[0] * 16.0f, y1 = vertexTrace.maxXyzf[1] * 16.0f;
                    const auto nearEdge = [s](float e) {
                        return static_cast<int32_t>(std::floor(s == 1.0f ? e : e * s));
                    };
                    const auto farEdge = [s](float e) {
                        return static_cast<int32_t>(std::ceil(s == 1.0f ? e : e * s));
                    };
                    overlapBoxes.push_back({(nearEdge(x0) - 16) >> 4, (nearEdge(y0) - 16) >> 4, (farEdge(x1) + 31) >> 4,
                                            (farEdge(y1) + 31) >> 4});
                }
                return 2;
            }
            const TriangleUnits units(v, idx, count);
            // With coverage antialiasing each triangle is widened and tested alone, since
            // neighbours then overlap along their common edge and may not be merged unseen.
            const bool pairing = !coverage && !ActiveGSOptions.DisableTrianglePairing;
            bool tryRectangles = !coverage;
            std::optional<Run> held;
            uint32_t u = 0;
            while (u + 3 <= count) {
                if (pairing) {
                    // Runs are tried from the most general to the simplest, and each hit advances
                    // u by the whole unit. Triangles within a run are not tested against each
                    // other; only the run as a whole is tested against the group.
                    std::optional<Run> run = units.chain(u, held);
                    if (!run) run = units.fanRun(u);
                    if (run) {
                        if (addUnit(run->extents, run->length / 3, false)) return groups.result();
                        u += run->length;
                        continue;
                    }
                }
                if (tryRectangles) {
                    const auto pair = u + 6 <= count ? rectanglePair(v, idx + u, TexMatch::None) : std::nullopt;
                    if (pair) {
                        Extents e;
                        e.includeRect(pair->rect);
                        if (addUnit(e, 2, false)) return groups.result();
                        u += 6;
                        continue;
                    }
                    // One failed pair turns the rectangle search off for the rest of the draw.
                    // Later rectangles that form no run are then added as two single triangles.
                    tryRectangles = false;
                }
                Extents e;
                for (uint32_t k = u; k < u + 3; ++k) e.include(v[idx[k]]);
                if (addUnit(e, 1, coverage)) return groups.result();
                u += 3;
            }
            break;
        }
        default:
            return 0;
    }
    return groups.finish();
}

int GSState::ClassifyPrimitiveOverlap(bool saveDrawList) {
    // Fewer than four vertices cannot hold two sprites or a two-triangle quad, so 2 is returned
    // without looking at the geometry and nothing is saved.
    if (currentVertexBuffer->next < 4) return 2;
    switch (vertexTrace.primClass) {
        case 2:
            if (IsCoverageAlphaSupported()) return 0;
            // Only a draw of exactly two triangles is judged here; longer lists get 0 even if they
            // would tile. The call also fills the cache that ComputeOverlapDrawList reads.
            return currentIndexBuffer->count == 6 && TrianglePairsFormQuads(false) ? 2 : 0;
        case 3:
            return ComputeOverlapDrawList(saveDrawList, false, 1.0f, nullptr);
        default:
            return 0;
    }
}

bool GSState::TrianglePairsFormQuads(bool shuffle) {
    // The two modes have separate caches, as the same draw can pass with the shuffle offset and
    // fail without it.
    uint8_t& checked = shuffle ? shuffleQuadPairsChecked : quadPairsChecked;
    uint8_t& result = shuffle ? shuffleQuadPairsResult : quadPairsResult;
    if (checked) return result != 0;

    const GSVertexGuest* v = currentVertexBuffer->vertices;
    const uint16_t* idx = currentIndexBuffer->indices;
    const uint32_t count = currentIndexBuffer->count;
    bool quads = false;
    if (count == 6) {
        quads = sharedEdgeQuad(v, idx);
    } else if (count > 6 && count % 6 == 0) {
        // Longer lists face a stricter test than a lone pair: each six indices must form an
        // axis-aligned rectangle that touches the one before it.
        quads = true;
        Box previous;
        for (uint32_t g = 0; g < count && quads; g += 6) {
            const auto pair = rectanglePair(v, idx + g, TexMatch::None);
            if (!pair) {
                quads = false;
                break;
            }
            Box r = pair->rect;
            if (g > 0) {
                if (shuffle) {
                    // In shuffle mode rectangles are expected with a gap of 8 pixels. After one at
                    // x 0 to 128, the next at 256 to 384 is moved to 128 to 256 and touches. The
                    // unmoved rectangle is stored, so the offset does not add up along the list.
                    r.x0 -= kShuffleShift;
                    r.x1 -= kShuffleShift;
                }
                quads = continuesRect(r, previous);
            }
            previous = pair->rect;
        }
    }
    checked = 1;
    result = quads ? 1 : 0;
    return quads;
}

void GSState::ClassifyGapCoverage() {
    // The result is 3 for a gap-free draw starting at the origin, 2 for gap-free sprites
    // elsewhere, and 1 for everything else. Points and triangles get no separate value away from
    // the origin.
    const int32_t fromOrigin = renderRect.left == 0 && renderRect.top == 0 ? 3 : 1;
    const uint32_t count = currentIndexBuffer->count;
    int32_t c = 1;
    switch (vertexTrace.primClass) {
        case 0:
            c = currentVertexBuffer->next < 2 ? fromOrigin : 1;
            break;
        case 2:
            // For six indices the quad test runs even away from the origin, where the outcome is 1
            // either way, but its verdict is then cached. Longer lists are tested only at the
            // origin.
            c = (count == 6 || (count % 6 == 0 && fromOrigin == 3)) && TrianglePairsFormQuads(false) ? fromOrigin : 1;
            break;
        case 3:
            if (fromOrigin == 3 && count == 2)
                c = 3;
            else if (SpritesTileWithoutGaps())
                c = fromOrigin == 1 ? 2 : 3;
            else
                c = 1;
            break;
        default:
            c = 1;
            break;
    }
    gapCoverage = c;
}

// Takes the first sprite's size to choose one of three layouts and then checks the others against
// it; a layout once chosen is final. A single sprite that fits a layout passes without any
// comparison.
bool GSState::SpritesTileWithoutGaps() {
    const GSVertexGuest* v = currentVertexBuffer->vertices;
    const uint32_t sprites = currentVertexBuffer->next / 2;
    if (sprites == 0) return false;
    const auto x0 = [v](uint32_t k) { return int32_t{v[2 * k].XYZ.X}; };
    const auto y0 = [v](uint32_t k) { return int32_t{v[2 * k].XYZ.Y}; };
    const auto x1 = [v](uint32_t k) { return int32_t{v[2 * k + 1].XYZ.X}; };
    const auto y1 = [v](uint32_t k) { return int32_t{v[2 * k + 1].XYZ.Y}; };
    const auto within = [](int32_t a, int32_t b) { return std::abs(a - b) <= kTileSlack; };
    const int32_t w = x1(0) - x0(0), h = y1(0) - y0(0);
    const int32_t ofx = static_cast<int32_t>(currentContext->XYOFFSET.ofx());
    const int32_t ofy = static_cast<int32_t>(currentContext->XYOFFSET.ofy());

    // Adding 8 before the shift rounds to the nearest pixel, so a width of 10235 units gives 10243
    // >> 4 = 640 and still matches a 640-pixel draw.
    if (((w + 8) >> 4) == renderRectInitial.right) {
        // Rows spanning the draw's width, stacked.
        for (uint32_t k = 1; k < sprites; ++k)
            if (!within(y1(k) - y0(k), h) || !within(y0(k), y1(k - 1))) return false;
        return true;
    }
    if (((h + 8) >> 4) == renderRectInitial.bottom) {
        // Columns spanning the draw's height, side by side; a sprite left of the previous one starts a new
        // pass from the offset.
        for (uint32_t k = 1; k < sprites; ++k) {
            if (x0(k) < x0(k - 1)) {
                // The sprite that starts a new pass must reach from the offset to the left edge of
                // the sprite before it. With an offset of 0 and a previous left edge of 512, it
                // has to cover about 0 to 512.
                if (!within(x0(k), ofx) || !within(x1(k) - x0(k), x0(k - 1) - ofx)) return false;
            } else if (!within(x0(k), x1(k - 1)) || (k + 1 < sprites && !within(y1(k) - y0(k), h))) {
                return false;
            }
        }
        return true;
    }
    if (((h + 8) >> 4) == GSPixelFormatTable[currentContext->FRAME.psm()].pageSize.height) {
        // Page-high sprites filling columns from the top.
        for (uint32_t k = 1; k < sprites; ++k) {
            if (y1(k) - y0(k) != h) return false;
            // No slack is allowed in this layout. A sprite either continues directly below the
            // previous one with the same width and right edge, or starts the next column at the
            // top, touching the previous column.
            if (y0(k) == y1(k - 1)) {
                if (x1(k) - x0(k) != w || x1(k) != x1(k - 1)) return false;
            } else if (y0(k) != ofy || x0(k) != x1(k - 1)) {
                return false;
            }
        }
        spriteTilingMode = 2;
        return true;
    }
    return false;
}

// The corners come in draw order, not sorted into top left and bottom right. On failure the
// outputs stay untouched.
bool GSState::QuadCornerVertices(const GSVertexGuest* vertices, const uint16_t* indices, GSVertexGuest& corner0,
                                 GSVertexGuest& corner1) {
    switch (vertexTrace.primClass) {
        case 3:
            corner0 = vertices[indices[0]];
            corner1 = vertices[indices[1]];
            return true;
        case 2: {
            if (currentIndexBuffer->count < 6) return false;
            // Texture coordinates must match along the diagonal, because the two right-angle
            // corners alone then stand for the whole textured rectangle.
            const auto pair = rectanglePair(vertices, indices, texMatchOf(traceEnv->PRIM));
            if (!pair) return false;
            corner0 = *pair->corners[0];
            corner1 = *pair->corners[1];
            return true;
        }
        default:
            return false;
    }
}

// Both arrays are laid out as x0, y0, x1, y1, in pixels and texels relative to the drawing offset
// and the texture. Without texturing, or for points and lines, texels is not written, so the
// caller must not read it.
void GSState::VertexPairRects(const GSVertexGuest& a, const GSVertexGuest& b, float (&positions)[4], float (&texels)[4],
                              bool keepOrder) const {
    const GSContextRegisters& ctx = *currentContext;
    const float ofx = static_cast<float>(ctx.XYOFFSET.ofx()), ofy = static_cast<float>(ctx.XYOFFSET.ofy());
    const float pa[2] = {(a.XYZ.X - ofx) / 16.0f, (a.XYZ.Y - ofy) / 16.0f};
    const float pb[2] = {(b.XYZ.X - ofx) / 16.0f, (b.XYZ.Y - ofy) / 16.0f};

    const GIFRegPRIM prim = traceEnv->PRIM;
    const uint32_t cls = vertexTrace.primClass;
    const bool textured = prim.tme() && (cls == 2 || cls == 3);
    if (!textured) {
        for (int k = 0; k < 2; ++k) {
            positions[k] = std::min(pa[k], pb[k]);
            positions[k + 2] = std::max(pa[k], pb[k]);
        }
        return;
    }

    float ta[2], tb[2];
    if (prim.fst()) {
        ta[0] = a.UV.U / 16.0f;
        ta[1] = a.UV.V / 16.0f;
        tb[0] = b.UV.U / 16.0f;
        tb[1] = b.UV.V / 16.0f;
    } else {
        const float tw = static_cast<float>(1u << ctx.TEX0.tw()), th = static_cast<float>(1u << ctx.TEX0.th());
        // A sprite takes Q from its second vertex for both corners, while triangle corners each
        // divide by their own.
        const float qa = cls == 3 ? b.RGBAQ.Q : a.RGBAQ.Q, qb = b.RGBAQ.Q;
        // S / Q is relative to the texture size, which is a power of two: with tw = 8 and S / Q =
        // 0.5 this gives 128 texels.
        ta[0] = a.ST.S / qa * tw;
        ta[1] = a.ST.T / qa * th;
        tb[0] = b.ST.S / qb * tw;
        tb[1] = b.ST.T / qb * th;
    }

    for (int k = 0; k < 2; ++k) {
        if (keepOrder) {
            // Each axis is ordered by position and takes its texels along, so mirroring survives:
            // x from 10 to 0 with u from 0 to 10 becomes x 0 to 10 with u 10 to 0. The other
            // branch sorts texels on their own and loses the direction.
            const bool swapped = pb[k] < pa[k];
            positions[k] = swapped ? pb[k] : pa[k];
            positions[k + 2] = swapped ? pa[k] : pb[k];
            texels[k] = swapped ? tb[k] : ta[k];
            texels[k + 2] = swapped ? ta[k] : tb[k];
        } else {
            positions[k] = std::min(pa[k], pb[k]);
            positions[k + 2] = std::max(pa[k], pb[k]);
            texels[k] = std::min(ta[k], tb[k]);
            texels[k + 2] = std::max(ta[k], tb[k]);
        }
    }
}

// Snaps a rectangle to the first and last whole pixel it covers and moves the texels by the same
// distance. For positions 0.5 to 4 and texels 0 to 7 the scale is 2, so positions become 1 and 3
// and texels 1 and 5.
void NormalizeRectPair(float (&positions)[4], float (&texels)[4], bool restoreOrder) {
    bool swapped[2] = {false, false};
    for (int k = 0; k < 2; ++k) {
        if (positions[k + 2] < positions[k]) {
            std::swap(positions[k], positions[k + 2]);
            std::swap(texels[k], texels[k + 2]);
            swapped[k] = true;
        }
        const float p0 = positions[k], p1 = positions[k + 2];
        const float s0 = std::ceil(p0);
        float s1 = std::floor(p1);
        // The far edge is exclusive, so an edge exactly on a pixel does not cover it. The result
        // is inclusive, and a rectangle that covers no whole pixel position ends with its far
        // value below its near one.
        if (s1 == p1) s1 -= 1.0f;
        // A rectangle without position extent has no texel scale: its texels stay as they are.
        const float extent = p1 - p0;
        const float scale = extent != 0.0f ? (texels[k + 2] - texels[k]) / extent : 0.0f;
        texels[k] += (s0 - p0) * scale;
        texels[k + 2] += (s1 - p1) * scale;
        positions[k] = s0;
        positions[k + 2] = s1;
    }
    if (restoreOrder)
        for (int k = 0; k < 2; ++k)
            if (swapped[k]) {
                // Undoes only the exchanges made above, axis by axis, so the caller gets each
                // corner back in its own slot. Comparing positions again would not do, as snapping
                // can reverse a very narrow rectangle.
                std::swap(positions[k], positions[k + 2]);
                std::swap(texels[k], texels[k + 2]);
            }
}
