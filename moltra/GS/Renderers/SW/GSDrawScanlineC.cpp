// DrawScanlineC: span set-up, the order of the stages, the depth test and the stepping from group to group.

#include "moltra/GS/Renderers/SW/GSDrawScanlineC.h"

#include <algorithm>
#include <bit>

#include "moltra/GS/Renderers/SW/GSDrawScanlineStages.h"
#include "moltra/GS/Renderers/SW/GSScanlineNumerics.h"

namespace gs_scanline {

namespace {

// Lanes below skip fail (the pixels left of the span in its first group).
void leftMask(int skip, uint32_t mask[8]) {
    // A set lane means a failed pixel, here and in every test mask: skip 3 sets lanes 0 to 2.
    for (int j = 0; j < 8; ++j) mask[j] = j < skip ? kAllOnes : 0;
}
// The last e lanes fail (the pixels past the span's end in its last group).
void rightMask(int e, uint32_t mask[8]) {
    // With e = 2 lanes 6 and 7 fail; with e = 0 none does.
    for (int j = 0; j < 8; ++j) mask[j] = j >= 8 - e ? kAllOnes : 0;
}

// Goes through unsigned because signed overflow is undefined, while these coordinates are meant to
// wrap.
int32_t addWrap(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Added to a depth before a rounding conversion, then 0x80000000 after it: floor(z) for every depth
// from 0 to 2^32 - 1, which a signed conversion cannot give directly (bit pattern 0xC1E00000000FFFFF).
const double kOverflowBias = std::bit_cast<double>(uint64_t{0xC1E00000000FFFFF});

// Runs one group of eight pixels through the stages. A test that returns false ends the group
// before anything is stored; both writes come after the last test and after mergeMasks, so moving
// one up would store pixels that a later test rejects.
void drawGroup(const Span& s, Group& g) {
    const GSScanlineKey key = s.key;
    if (!testDepth(s, g)) return;
    if (key.fb() && key.tfx() != GSScanlineKey::kTfxNone) sampleTexture(s, g);
    if (key.fb()) alphaFromTexture(s, g);
    // The masks are set afresh for each group because drawSpan reuses one Group for the whole
    // span.
    if (key.fwrite())
        for (uint32_t& m : g.fm) m = s.c.frame_mask;
    if (key.zw())
        for (uint32_t& m : g.zm) m = s.c.depth_mask;
    if (!testAlpha(s, g)) return;
    if (key.fwrite()) {
        colorFromTexture(s, g);
        if (key.fge()) applyFog(s, g);
    }
    if (key.fb()) readFrame(s, g);
    if (!testDestinationAlpha(s, g)) return;
    mergeMasks(s, g);
    if (key.zw()) writeDepth(s, g);
    if (key.fwrite() && (key.abe() || key.aa1())) blend(s, g);
    if (key.fwrite()) writeFrame(s, g);
}

void step(Span& s) {
    const GSScanlineKey key = s.key;
    const GSScanlineStep8& d = s.local.step8;
    s.steps -= 8;
    // A column entry covers four pixels, so eight pixels are two entries.
    s.column += 2;
    // A sprite has one depth and one fog value for the whole span, so neither is stepped; with
    // zequal the depth is constant too.
    if (!key.sprite()) {
        if (key.zb() && !key.zequal())
            for (double& z : s.z) z += d.z;
        if (key.fwrite() && key.fge())
            for (int16_t& f : s.f) f = gs_lanes::add(f, static_cast<int16_t>(d.f));
    }
    if (key.fb() && key.tfx() != GSScanlineKey::kTfxNone) {
        if (!key.fst()) {
            for (int j = 0; j < 8; ++j) {
                s.s[j] += d.stq.f[0];
                s.t[j] += d.stq.f[1];
                s.q[j] += d.stq.f[2];
            }
        } else {
            // Along a row of a sprite without mipmapping v does not change. drawSpan uses the same
            // condition for the starting values, and the two must stay in step.
            const bool stepV = !(key.sprite() && key.mmin() == 0);
            for (int j = 0; j < 8; ++j) {
                s.u[j] = addWrap(s.u[j], d.stq.i[0]);
                if (stepV) s.v[j] = addWrap(s.v[j], d.stq.i[1]);
            }
        }
    }
    // With tfx 1 and tcc, drawSpan does not set the vertex colour up, so there is nothing to step.
    if (key.iip() && !(key.tfx() == 1 && key.tcc())) {
        // Each word packs two signed 16-bit steps: a c_rb of 0x0002FFFF adds -1 to red and 2 to
        // blue.
        const int16_t rb[2] = {static_cast<int16_t>(d.c_rb), static_cast<int16_t>(d.c_rb >> 16)};
        const int16_t ga[2] = {static_cast<int16_t>(d.c_ga), static_cast<int16_t>(d.c_ga >> 16)};
        for (int l = 0; l < 16; ++l) {
            // Keeps a falling colour from going below zero.
            s.vrb[l] = gs_lanes::max(gs_lanes::add(s.vrb[l], rb[l & 1]), 0);
            s.vga[l] = gs_lanes::max(gs_lanes::add(s.vga[l], ga[l & 1]), 0);
        }
    }
}

}  // namespace

// Leaves the address and the source depth in the group even when no comparison is made, since a
// draw may write depth without testing it. Returns false only when every lane has failed.
bool testDepth(const Span& s, Group& g) {
    const GSScanlineKey key = s.key;
    if (!key.zb()) return true;
    g.za = (s.row.depth + s.column->depth) & kAddressMask;

    if (key.sprite()) {
        for (uint32_t& z : g.zs) z = s.local.flat_z;
    } else {
        if (key.zequal()) {
            for (uint32_t& z : g.zs) z = s.zconst;
        } else if (key.zoverflow()) {
            // The bias is about -2147483648.5, so 3000000000 becomes roughly 852516351.5, rounds
            // to 852516352 and returns to 3000000000 when 0x80000000 is added.
            for (int j = 0; j < 8; ++j)
                g.zs[j] = static_cast<uint32_t>(gs_lanes::round(s.z[j] + kOverflowBias)) + 0x80000000u;
        } else {
            for (int j = 0; j < 8; ++j) g.zs[j] = static_cast<uint32_t>(gs_lanes::truncate(s.z[j]));
        }
        if (key.zclamp()) {
            // The largest depth is 0xFFFFFFFF for zpsm 0, 0xFFFFFF for 1 and 0xFFFF for 2.
            const uint32_t largest = kAllOnes >> (8 * key.zpsm());
            for (uint32_t& z : g.zs) z = std::min(z, largest);
        }
    }

    if (!key.ztest()) return true;
    readGroup(groupBytes(s, g.za), g.zd, key.zpsm());
    // Signed comparisons; with 32-bit depth, of values whose bit 31 is flipped, which orders them as unsigned
    // values. Other formats compare the stored value's low 24 or 16 bits.
    const uint32_t zpsm = key.zpsm();
    const uint32_t flip = zpsm == 0 ? 0x80000000u : 0;
    const uint32_t unused = 8 * zpsm;
    int32_t a[8], b[8];
    for (int j = 0; j < 8; ++j) {
        // With the flip, 0x80000000 becomes 0 and 1 becomes a large negative number, so the signed
        // comparison still finds the first greater.
        a[j] = static_cast<int32_t>(g.zs[j] ^ flip);
        // Shifting up and back clears the bits above the format's depth: with zpsm 1, 0x12345678
        // is compared as 0x345678.
        b[j] = static_cast<int32_t>(((g.zd[j] << unused) >> unused) ^ flip);
    }
    // Results are added to the mask, so lanes that failed earlier, such as those outside the span,
    // stay failed.
    if (key.ztst() == 2)  // greater or equal passes
        for (int j = 0; j < 8; ++j) g.test[j] |= b[j] > a[j] ? kAllOnes : 0;
    if (key.ztst() == 3)  // greater passes
        for (int j = 0; j < 8; ++j) g.test[j] |= b[j] >= a[j] ? kAllOnes : 0;
    return !allFailed(g.test);
}

}  // namespace gs_scanline

using gs_scanline::Group;
using gs_scanline::Span;

namespace {

// The span for the function of key, which the draw's constants need not hold: an edge function's key is
// the draw's with zw cleared and edge set.
void drawSpan(int pixels, int left, int top, const GSVertexSW& scan, GSScanlineLocalData& local,
              const GSScanlineKey key) {
    const GSScanlineDrawConstants& c = *local.constants;
    Span s{c, local, key};
    s.top = top;

    uint32_t test[8] = {};
    int skip = 0;
    if (!key.notest()) {
        skip = left & 7;
        // Moves the start back to a multiple of 8 and counts the pixels left after the first
        // group. For left 13 and 10 pixels, skip is 5, left becomes 8 and steps is 7: the first
        // group draws 13 to 15, then steps falls to -1 and the second draws 16 to 22.
        s.steps = pixels + skip - 8;
        left -= skip;
        uint32_t right[8];
        gs_scanline::leftMask(skip, test);
        gs_scanline::rightMask(-std::min(s.steps, 0), right);
        // A short span can begin and end in one group: left 2 with 3 pixels gives steps -3, so
        // lanes 0, 1 and 5 to 7 fail.
        for (int j = 0; j < 8; ++j) test[j] |= right[j];
    } else {
        // No lane is masked here, so every group is drawn whole and the span has to consist of
        // full aligned groups.
        s.steps = pixels - 8;
    }
    s.row = c.row_offsets[top];
    s.column = c.column_offsets + (left >> 2);

    // Holds each lane's offset from the values in scan, chosen by how many lanes precede the
    // span's first pixel.
    const GSScanlineSkip& k = local.skip[skip];
    using gs_lanes::truncate;
    if (!key.sprite()) {
        if (key.fwrite() && key.fge()) {
            const int16_t f = static_cast<int16_t>(truncate(scan.t.f));
            for (int l = 0; l < 16; ++l) s.f[l] = gs_lanes::add(f, k.f[l]);
        }
        if (key.zb()) {
            if (key.zequal())
                s.zconst = static_cast<uint32_t>(gs_lanes::truncate64(scan.p.z));
            else
                for (int j = 0; j < 8; ++j) s.z[j] = scan.p.z + static_cast<double>(k.z[j]);
        }
    }
    if (key.fb()) {
        // An edge span carries its coverage in the low 16 bits of the bit pattern of p.x: 0x8000
        // gives 64, and the largest value, 0xFFFF, gives 127.
        if (key.edge()) s.cov = static_cast<int16_t>((std::bit_cast<uint32_t>(scan.p.x) & 0xFFFF) >> 9);
        if (key.tfx() != GSScanlineKey::kTfxNone) {
            if (key.fst()) {
                const bool stepV = !(key.sprite() && key.mmin() == 0);
                for (int j = 0; j < 8; ++j) {
                    s.u[j] = gs_scanline::addWrap(truncate(scan.t.s), k.s.i[j]);
                    s.v[j] = stepV ? gs_scanline::addWrap(truncate(scan.t.t), k.t.i[j]) : truncate(scan.t.t);
                }
                // q is not interpolated with fixed-point coordinates.
                for (float& q : s.q) q = scan.t.q;
            } else {
                for (int j = 0; j < 8; ++j) {
                    s.s[j] = scan.t.s + k.s.f[j];
                    s.t[j] = scan.t.t + k.t.f[j];
                    s.q[j] = scan.t.q + k.q[j];
                }
            }
        }
        if (!(key.tfx() == 1 && key.tcc())) {
            if (key.iip()) {
                // Even lanes hold red or green and odd lanes blue or alpha, which is why the
                // lane's lowest bit picks the start value.
                const int16_t rb[2] = {static_cast<int16_t>(truncate(scan.c.r)),
                                       static_cast<int16_t>(truncate(scan.c.b))};
                const int16_t ga[2] = {static_cast<int16_t>(truncate(scan.c.g)),
                                       static_cast<int16_t>(truncate(scan.c.a))};
                for (int l = 0; l < 16; ++l) {
                    s.vrb[l] = gs_lanes::add(rb[l & 1], k.rb[l]);
                    s.vga[l] = gs_lanes::add(ga[l & 1], k.ga[l]);
                }
            } else {
                std::memcpy(s.vrb, local.flat_rb, sizeof(s.vrb));
                std::memcpy(s.vga, local.flat_ga, sizeof(s.vga));
            }
        }
    }

    Group g;
    for (;;) {
        // The stages add failed lanes to g.test, so each group starts from the span's own mask. A
        // group whose pixels all fail does not end the span.
        std::memcpy(g.test, test, sizeof(test));
        gs_scanline::drawGroup(s, g);
        if (key.edge()) return;  // an edge function draws one group
        if (s.steps < 1) return;
        gs_scanline::step(s);
        // Overwrites all eight lanes, which also removes the left mask that applied to the first
        // group only.
        if (!key.notest()) gs_scanline::rightMask(-std::min(s.steps, 0), test);
    }
}

}  // namespace

__attribute__((ms_abi)) void DrawScanlineC(int pixels, int left, int top, const GSVertexSW& scan,
                                           GSScanlineLocalData& local) {
    drawSpan(pixels, left, top, scan, local, local.constants->key);
}

__attribute__((ms_abi)) void DrawEdgeScanlineC(int pixels, int left, int top, const GSVertexSW& scan,
                                               GSScanlineLocalData& local) {
    drawSpan(pixels, left, top, scan, local, GSScanlineKey{GSEdgeKeyOf(local.constants->key.raw)});
}

GSDrawScanlineFunction DrawScanlineCFor(uint64_t key) {
    // Only the edge bit of the key matters here; the functions take the rest from the draw's
    // constants when they run, so two functions serve every key.
    return GSScanlineKey{key}.edge() ? &DrawEdgeScanlineC : &DrawScanlineC;
}
