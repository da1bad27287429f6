/*
 * Checks the 64-bit scanline key through its text form and through the setup and edge keys derived
 * from it. Fields are set by name on a zero key, then the raw value, the text or the derived key
 * is compared, so a moved field or a derivation that keeps too much or too little shows.
 */
#include <gtest/gtest.h>

#include "moltra/GS/Renderers/SW/GSDrawScanline.h"
#include "moltra/GS/Renderers/SW/GSScanlineTypes.h"

namespace {

using F = GSScanlineField;

TEST(GSScanlineKey, DescriptionOfKeyZeroHasEveryValueZero) {
    EXPECT_EQ(isa_native::GSDrawScanline::DescribeScanlineKey(0),
              "fpsm:0 zpsm:0 ztst:0 ztest:0 atst:0 afail:0 iip:0 rfb:0 fb:0 zb:0 zw:0 tfx:0 tcc:0 fst:0 ltf:0 tlu:0 "
              "wms:0 wmt:0 mmin:0 lcm:0 tw:0 fba:0 cclamp:0 date:0 datm:0 prim:0 abe:0 0000 fge:0 dthe:0 notest:0 "
              "pabe:0 aa1:0 fwrite:0 ftest:0 zoverflow:0 zequal:0 zclamp:0 edge:0");
    // Bits 58 to 63 have no place in the text, so setting them must not alter it.
    EXPECT_EQ(isa_native::GSDrawScanline::DescribeScanlineKey(uint64_t{0x3F} << 58),
              isa_native::GSDrawScanline::DescribeScanlineKey(0));
}

TEST(GSScanlineKey, DescriptionNamesEachFieldAtItsBits) {
    GSScanlineKey k;
    k.set(F::Fpsm, 2).set(F::Atst, 6).set(F::Tfx, 3).set(F::BlendA, 1).set(F::BlendB, 2).set(F::BlendC, 0);
    k.set(F::BlendD, 1).set(F::Ftest, 1).set(F::Ztest, 1).set(F::Prim, 3).set(F::Tw, 5).set(F::Mmin, 2);
    k.set(F::Zequal, 1).set(F::Edge, 1);
    // The literal fixes the bit positions, which the text alone would not if writing and reading
    // moved together. In the text, ftest without fwrite gives fb:2, and ztest without zw gives
    // zb:2.
    EXPECT_EQ(k.raw, 0x0297801212403182ull);
    EXPECT_EQ(isa_native::GSDrawScanline::DescribeScanlineKey(k.raw),
              "fpsm:2 zpsm:0 ztst:0 ztest:1 atst:6 afail:0 iip:0 rfb:0 fb:2 zb:2 zw:0 tfx:3 tcc:0 fst:0 ltf:0 tlu:0 "
              "wms:0 wmt:0 mmin:2 lcm:0 tw:5 fba:0 cclamp:0 date:0 datm:0 prim:3 abe:0 1201 fge:0 dthe:0 notest:0 "
              "pabe:0 aa1:0 fwrite:0 ftest:1 zoverflow:0 zequal:1 zclamp:0 edge:1");
}

TEST(GSScanlineKey, SetupKeyIgnoresWhatSetupDoesNotUse) {
    GSScanlineKey base;
    base.set(F::Iip, 1).set(F::Tfx, 0).set(F::Tcc, 1).set(F::Fwrite, 1).set(F::Zw, 1).set(F::Prim, 2);
    const uint64_t setup = GSSetupPrimKeyOf(base.raw);
    for (F f : {F::Ltf, F::Atst, F::BlendA, F::BlendB, F::BlendC, F::BlendD, F::Fpsm, F::Abe, F::Tw}) {
        GSScanlineKey other = base;
        other.set(f, 1);
        EXPECT_EQ(GSSetupPrimKeyOf(other.raw), setup) << static_cast<int>(f);
    }
    for (F f : {F::Iip, F::Fst, F::Fge, F::Ztest, F::Zoverflow, F::Notest, F::Zequal}) {
        GSScanlineKey other = base;
        // Flipped rather than set to 1: iip is already 1 in base, so setting it would leave the
        // key as it was.
        other.set(f, !base.get(f));
        EXPECT_NE(GSSetupPrimKeyOf(other.raw), setup) << static_cast<int>(f);
    }
}

TEST(GSScanlineKey, EdgeKeyOfAnAntialiasedDrawWritesNoDepth) {
    GSScanlineKey k;
    k.set(F::Aa1, 1).set(F::Zw, 1).set(F::Ztest, 1).set(F::Fwrite, 1);
    const GSScanlineKey edge{GSEdgeKeyOf(k.raw)};
    EXPECT_FALSE(edge.zw());
    EXPECT_TRUE(edge.edge());
    // Each side drops the one bit that may differ: edge is new on the left, and zw is gone from
    // the right.
    EXPECT_EQ(edge.raw & ~GSScanlineKey::mask(F::Edge), k.raw & ~GSScanlineKey::mask(F::Zw)) << "nothing else changes";
}

}  // namespace
