// DrawScanlineC: the texture function, the antialiasing coverage, the alpha test and fog. On entry rb and
// ga hold the texel colour (0..255); the vertex colour is the span's, x 128 when interpolated.

#include <algorithm>

#include "moltra/GS/Renderers/SW/GSDrawScanlineStages.h"
#include "moltra/GS/Renderers/SW/GSScanlineNumerics.h"

namespace gs_scanline {

namespace {

using gs_lanes::modulate;
using gs_lanes::saturate;
using gs_lanes::shiftRightLogical;

// Doubles as the coverage of a pixel off the edge and as the alpha that marks a pixel as open to
// coverage while blending is on.
constexpr int16_t kFullCoverage = 0x80;

// The vertex channel as an integer: interpolated colour carries 7 fraction bits.
int16_t vertexInteger(int16_t v) {
    // 255 x 128 = 32640 still fits a signed 16-bit lane and comes back as 255.
    return shiftRightLogical(v, 7);
}

// Byte-wise unsigned saturating addition of two 16-bit lanes.
int16_t addBytesSaturated(int16_t a, int16_t b) {
    const uint16_t x = static_cast<uint16_t>(a), y = static_cast<uint16_t>(b);
    // Each byte is clamped before the two are joined, so a carry cannot reach the high byte: 0xF0
    // + 0x20 = 0x110 becomes 0xFF.
    const uint32_t lo = std::min<uint32_t>((x & 0xFF) + (y & 0xFF), 0xFF);
    const uint32_t hi = std::min<uint32_t>((x >> 8) + (y >> 8), 0xFF);
    return static_cast<int16_t>(lo | hi << 8);
}

}  // namespace

// Green is settled here for modulate and for no texture, because it shares the ga lanes with
// alpha. For both highlight modes it stays the texel's green until colorFromTexture. Alpha is
// final after this stage, so testAlpha can run before red and blue are computed.
void alphaFromTexture(const Span& s, Group& g) {
    const GSScanlineKey key = s.key;
    for (int j = 0; j < 8; ++j) {
        int16_t& green = g.ga[2 * j];
        int16_t& alpha = g.ga[2 * j + 1];
        const int16_t vg = s.vga[2 * j], va = s.vga[2 * j + 1];
        switch (key.tfx()) {
            case 0:  // modulate
                green = saturate(modulate(green, vg));
                alpha = key.tcc() ? saturate(modulate(alpha, va)) : vertexInteger(va);
                break;
            case 1:  // decal
            case 3:  // highlight2
                // With tcc set the texel's alpha stays in the lane untouched.
                if (!key.tcc()) alpha = vertexInteger(va);
                break;
            case 2:  // highlight
                // The sum stops at 255: vertex alpha 200 and texel alpha 100 give 255, not 44.
                alpha = key.tcc() ? addBytesSaturated(vertexInteger(va), alpha) : vertexInteger(va);
                break;
            case GSScanlineKey::kTfxNone:
                green = key.iip() ? vertexInteger(vg) : vg;
                alpha = key.iip() ? vertexInteger(va) : va;
                break;
            default:
                break;
        }
    }
    if (key.aa1()) {
        // Coverage replaces alpha; with blending only where the alpha is exactly 0x80.
        const int16_t coverage = key.edge() ? s.cov : kFullCoverage;
        for (int j = 0; j < 8; ++j) {
            int16_t& alpha = g.ga[2 * j + 1];
            if (!key.abe() || alpha == kFullCoverage) alpha = coverage;
        }
    }
}

// Turns failures into masks according to afail. With afail 0 a failed pixel is recorded in test,
// which mergeMasks later spreads to both write masks; the other rules set bits in fm or zm
// directly and leave test alone.
bool testAlpha(const Span& s, Group& g) {
    const GSScanlineKey key = s.key;
    const uint32_t atst = key.atst(), afail = key.afail();
    // The test cannot change what is written in these cases.
    if (atst == 1) return true;
    // Rule 1 blocks only depth, rule 2 only the frame, rule 3 depth and the frame's top byte. Each
    // is pointless when what it blocks is not written anyway.
    if (afail == 1 && !key.zw()) return true;
    if (afail == 2 && !key.fwrite()) return true;
    if (afail == 3 && !key.zw() && key.fpsm() == 1) return true;

    uint32_t fail[8];
    for (int j = 0; j < 8; ++j) {
        const int32_t a = static_cast<uint16_t>(g.ga[2 * j + 1]);
        const int32_t r = static_cast<int32_t>(s.c.alpha_ref[j & 3]);
        bool f = false;
        switch (atst) {
            case 0:
                f = true;
                break;
            case 2:
            case 3:
                // Both tests share one comparison, so any difference between them must already be
                // in alpha_ref: to pass only alphas below 128, the reference has to be 127.
                f = a > r;
                break;
            case 4:
                f = a != r;
                break;
            case 5:
            case 6:
                f = a < r;
                break;
            case 7:
                f = a == r;
                break;
            default:
                break;
        }
        fail[j] = f ? kAllOnes : 0;
    }
    for (int j = 0; j < 8; ++j) {
        switch (afail) {
            case 0:
                g.test[j] |= fail[j];
                break;
            case 1:
                g.zm[j] |= fail[j];
                break;
            case 2:
                g.fm[j] |= fail[j];
                break;
            default:
                // In a 32-bit pixel the top byte is alpha, so a failed pixel still writes its
                // colour but neither alpha nor depth.
                g.fm[j] |= fail[j] & 0xFF000000u;
                g.zm[j] |= fail[j];
                break;
        }
    }
    // Under the other rules a failed pixel may still write frame or depth, so the group must go on
    // even if all eight failed.
    return afail != 0 || !allFailed(g.test);
}

void colorFromTexture(const Span& s, Group& g) {
    const GSScanlineKey key = s.key;
    switch (key.tfx()) {
        case 0:
            // Only red and blue are left to do; green was already modulated in alphaFromTexture
            // and must not be modulated twice.
            for (int l = 0; l < 16; ++l) g.rb[l] = saturate(modulate(g.rb[l], s.vrb[l]));
            break;
        case 2:
        case 3:
            for (int j = 0; j < 8; ++j) {
                // The highlight amount is the vertex alpha, not the alpha in ga, which
                // alphaFromTexture may have changed by now.
                const int16_t a = vertexInteger(s.vga[2 * j + 1]);
                g.ga[2 * j] = saturate(gs_lanes::add(modulate(g.ga[2 * j], s.vga[2 * j]), a));
                for (int l = 2 * j; l < 2 * j + 2; ++l)
                    g.rb[l] = saturate(gs_lanes::add(modulate(g.rb[l], s.vrb[l]), a));
            }
            break;
        case GSScanlineKey::kTfxNone:
            for (int l = 0; l < 16; ++l) g.rb[l] = key.iip() ? vertexInteger(s.vrb[l]) : s.vrb[l];
            break;
        default:  // decal keeps the texel colour
            break;
    }
}

void applyFog(const Span& s, Group& g) {
    // Index 0 is red and index 1 blue, matching the even and odd lanes of rb.
    const int16_t fogRb[2] = {static_cast<int16_t>(s.c.fog_rb & 0xFFFF), static_cast<int16_t>(s.c.fog_rb >> 16)};
    const int16_t fogGreen = static_cast<int16_t>(s.c.fog_ga & 0xFFFF);
    const int16_t spriteFactor = static_cast<int16_t>(s.local.flat_f);
    for (int l = 0; l < 16; ++l) {
        const int16_t factor = s.key.sprite() ? spriteFactor : s.f[l];
        g.rb[l] = gs_lanes::lerp(g.rb[l], fogRb[l & 1], factor);
        // Only even lanes are fogged, since the odd lanes of ga hold alpha, which fog leaves as it
        // is.
        if ((l & 1) == 0) g.ga[l] = gs_lanes::lerp(g.ga[l], fogGreen, factor);
    }
}

}  // namespace gs_scanline
