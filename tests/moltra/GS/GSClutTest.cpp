/*
 * Checks how the GS palette cache (CLUT) decides on a load, copies palette entries from local
 * memory into its 16-bit units and converts them to 32-bit colours. Most tests build TEX0, TEXCLUT
 * and TEXA values from small field helpers, call Load and then Expand32, and compare rawClut or
 * palette32 with pixels whose values tell their position. Load and conversion are separate steps
 * that remember their inputs, so several tests change rawClut behind the cache's back: a stale
 * result then proves that a conversion was skipped. The last test runs on the global renderer and
 * device with fakes that count GPU palette builds.
 */
#include <gtest/gtest.h>

#include <memory>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/Renderers/Common/GSRenderer.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/Headless/GSDeviceHeadless.h"
#include "tests/moltra/GS/GSTestMemory.h"

namespace {

// The defaults describe an 8-bit texture with a 32-bit CSM1 palette that is loaded on each TEX0
// write (CLD 1); a test sets just the fields it is about.
struct Tex0Fields {
    uint32_t psm = psm::P_8, cbp = 0, cpsm = psm::C_32, csm = 0, csa = 0, cld = 1;
};
// Fields are shifted into place without masking, so each value must fit its width: CSA has five
// bits from 56, CLD the top three. The texture address and size stay zero.
uint64_t tex0(const Tex0Fields& f) {
    return uint64_t{f.psm} << 20 | uint64_t{f.cbp} << 37 | uint64_t{f.cpsm} << 51 | uint64_t{f.csm} << 55 |
           uint64_t{f.csa} << 56 | uint64_t{f.cld} << 61;
}
uint64_t texclut(uint32_t cbw, uint32_t cou, uint32_t cov) {
    return cbw | cou << 6 | cov << 12;
}
uint64_t texa(uint32_t ta0, bool aem, uint32_t ta1) {
    return uint64_t{ta0} | uint64_t{aem} << 15 | uint64_t{ta1} << 32;
}

// Entry n of a CSM1 palette is the 16 x 16 area's pixel with n's bits 3 and 4 exchanged.
uint32_t areaPosition(uint32_t n) {
    // For example n = 8 gives 16, the pixel at x 0, y 1, and n = 16 gives 8, the pixel at x 8, y
    // 0. Callers split the result with % 16 and / 16.
    return (n & ~0x18u) | (n & 8) << 1 | (n & 16) >> 1;
}

class GSClutTest : public ::testing::Test {
protected:
    // With random memory, a load from the wrong address shows up as a mismatch instead of as equal
    // zeros.
    void SetUp() override {
        gs_test::fillRandom(mem, 17);
        clut.Clear();
    }
    const GSPixelFormatInfo& row(uint32_t code) { return GSPixelFormatTable[code]; }
    void load(const Tex0Fields& f, uint64_t tc = 0) { clut.Load(tex0(f), tc); }
    void expand(const Tex0Fields& f, uint64_t t = 0) { clut.Expand32(tex0(f), t); }

    GSLocalMemory mem{GSKernelChoice::Scalar};
    // A reference into mem, so mem has to be declared, and thereby constructed, first.
    GSClut& clut = mem.clut;
};

TEST_F(GSClutTest, LoadDecisionsFollowCld) {
    struct Case {
        const char* why;
        uint32_t psm, cld, cbp, cbp0, cbp1;
        bool allowed;
        uint32_t cbp0After, cbp1After;
    };
    // CLD 1 loads and leaves both remembered bases alone. 2 and 3 load and store CBP in cbp0 or
    // cbp1. 4 and 5 load only if CBP differs from cbp0 or cbp1, and then store it. 0, 6 and 7 load
    // nothing, nor does a format without a palette.
    const Case cases[] = {
        {"not palettised", psm::C_32, 1, 5, 0, 0, false, 0, 0}, {"CLD 0", psm::P_8, 0, 5, 0, 0, false, 0, 0},
        {"CLD 6", psm::P_4, 6, 5, 0, 0, false, 0, 0},           {"CLD 7", psm::P_4, 7, 5, 0, 0, false, 0, 0},
        {"CLD 1", psm::P_8H, 1, 5, 0, 0, true, 0, 0},           {"CLD 2", psm::P_8, 2, 5, 1, 2, true, 5, 2},
        {"CLD 3", psm::P_4HL, 3, 5, 1, 2, true, 1, 5},          {"CLD 4 same", psm::P_8, 4, 5, 5, 2, false, 5, 2},
        {"CLD 4 other", psm::P_8, 4, 6, 5, 2, true, 6, 2},      {"CLD 5 same", psm::P_4HH, 5, 2, 5, 2, false, 5, 2},
        {"CLD 5 other", psm::P_4, 5, 9, 5, 2, true, 5, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Tex0Fields f;
        f.psm = c.psm;
        f.cld = c.cld;
        f.cbp = c.cbp;
        clut.cbp0 = c.cbp0;
        clut.cbp1 = c.cbp1;
        // The query without update has to come first. In "CLD 4 other" the update sets cbp0 to 6,
        // after which the same TEX0 would no longer be allowed to load.
        EXPECT_EQ(clut.LoadAllowed(tex0(f), false), c.allowed);
        EXPECT_EQ(clut.cbp0, c.cbp0);  // no update asked
        EXPECT_EQ(clut.LoadAllowed(tex0(f), true), c.allowed);
        EXPECT_EQ(clut.cbp0, c.cbp0After);
        EXPECT_EQ(clut.cbp1, c.cbp1After);
    }
}

TEST_F(GSClutTest, NeedsLoadTracksChangesAndDirt) {
    Tex0Fields f;
    f.cld = 4;
    f.cbp = 100;
    EXPECT_TRUE(clut.NeedsLoad(tex0(f), 0));  // never loaded: dirty
    load(f);
    EXPECT_EQ(clut.cbp0, 100u);
    EXPECT_FALSE(clut.NeedsLoad(tex0(f), 0));  // CLD 4 with the same CBP
    f.cld = 1;
    EXPECT_FALSE(clut.NeedsLoad(tex0(f), 0));  // nothing changed
    f.csa = 1;
    EXPECT_TRUE(clut.NeedsLoad(tex0(f), 0));
    f.csa = 0;
    f.psm = psm::P_4;  // another palette size
    EXPECT_TRUE(clut.NeedsLoad(tex0(f), 0));
    f.psm = psm::P_8;
    f.csm = 1;
    load(f, texclut(1, 0, 0));
    EXPECT_FALSE(clut.NeedsLoad(tex0(f), texclut(1, 0, 0)));
    EXPECT_TRUE(clut.NeedsLoad(tex0(f), texclut(1, 0, 1)));
    // MarkDirtyIfOverlaps gets only a block range and a flag, so the palette it tests comes from
    // the cache's own state; the tests remember TEX0 before marking.
    clut.RememberTex0(tex0(f));
    clut.MarkDirtyIfOverlaps(100, 100, false);
    EXPECT_TRUE(clut.NeedsLoad(tex0(f), texclut(1, 0, 0)));
    f.cld = 0;
    EXPECT_FALSE(clut.NeedsLoad(tex0(f), texclut(1, 0, 0)));  // CLD 0 never loads, dirty or not
}

TEST_F(GSClutTest, Csm1ThirtyTwoBitLoadFillsItsGroups) {
    const uint32_t cbp = 200;
    // Each pixel holds its own x in the low byte and y in the next, so a wrong entry tells where
    // it was read from.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) row(psm::C_32).writePixel(mem, x, y, 0xA0000000u | y << 8 | x, cbp, 1);
    // A filler pattern in all 512 units shows which of them the load leaves alone.
    for (uint32_t i = 0; i < 512; ++i) clut.rawClut[i] = 0x5555;
    Tex0Fields f;
    f.cbp = cbp;
    f.csa = 2;
    load(f);
    for (uint32_t n = 0; n < 256; ++n) {
        const uint32_t lo = clut.rawClut[n], hi = clut.rawClut[256 + n];
        if (n < 32) {
            EXPECT_EQ(lo, 0x5555u) << n;  // groups 0 and 1 keep their contents
            continue;
        }
        // A 32-bit entry is split: its low half is in unit n, its high half in unit 256 + n. For n
        // = 40 the exchange gives 48, so the entry is pixel x 0, y 3 and reads 0xA0000300.
        const uint32_t m = areaPosition(n);
        EXPECT_EQ(lo | hi << 16, 0xA0000000u | (m / 16) << 8 | (m % 16)) << n;
    }
    // Converting for CSA 2 takes groups 2..15 as entries 0..223 and repeats the last group after them.
    expand(f);
    for (uint32_t g = 0; g < 16; ++g) {
        // Group g starts at entry 32 + 16g: 240 for g = 13. For 14 and 15 that would be 256 and
        // 272, past the end, so both show entry 240 again.
        const uint32_t m = areaPosition(std::min(32 + 16 * g, 240u));
        EXPECT_EQ(clut.palette32[16 * g], 0xA0000000u | (m / 16) << 8 | (m % 16)) << g;
    }
}

TEST_F(GSClutTest, Csm1SixteenBitAndFourBitLoads) {
    const uint32_t cbp = 300;
    for (uint32_t cpsm : {psm::C_16, psm::C_16S}) {
        SCOPED_TRACE(cpsm);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) row(cpsm).writePixel(mem, x, y, 0x8000u | y << 5 | x, cbp, 1);
        Tex0Fields f;
        f.cbp = cbp;
        f.cpsm = cpsm;
        f.csa = 3;
        load(f);
        for (uint32_t n = 0; n < 256; ++n) {
            const uint32_t m = areaPosition(n);
            // CSA 3 shifts the destination by 48 units while the source starts at entry 0. The
            // units run to 303, because a 16-bit CLUT uses all 512 in one row and has no separate
            // half at 256.
            ASSERT_EQ(clut.rawClut[48 + n], 0x8000u | (m / 16) << 5 | (m % 16)) << n;
        }
        f.psm = psm::P_4;
        f.csa = 20;
        load(f);
        // A 4-bit palette is 8 x 2 pixels, hence the / 8 and % 8. CSA 20 puts it at unit 320,
        // beyond what a 32-bit CLUT could address.
        for (uint32_t n = 0; n < 16; ++n) EXPECT_EQ(clut.rawClut[320 + n], 0x8000u | (n / 8) << 5 | (n % 8)) << n;
    }
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 8; ++x) row(psm::C_32).writePixel(mem, x, y, 0x12340000u | y << 8 | x, cbp, 1);
    Tex0Fields f;
    f.psm = psm::P_4HH;
    f.cbp = cbp;
    f.csa = 17;  // a 32-bit CLUT uses the low four bits
    load(f);
    // 17 & 15 is 1, so the low halves start at unit 16 and the high halves at 256 + 16.
    for (uint32_t n = 0; n < 16; ++n)
        EXPECT_EQ(clut.rawClut[16 + n] | clut.rawClut[272 + n] << 16, 0x12340000u | (n / 8) << 8 | (n % 8)) << n;
}

TEST_F(GSClutTest, Csm2LoadsOneRowAcrossPages) {
    const uint32_t cbp = 64, cbw = 2;
    Tex0Fields f;
    f.cbp = cbp;
    f.csm = 1;
    // COU counts in steps of 16 pixels and COV in rows, so this palette is row 5 from x = 32 to
    // 287. C_32 pages are 64 pixels wide, so the row crosses several page edges.
    load(f, texclut(cbw, 2, 5));
    for (uint32_t i = 0; i < 256; ++i) {
        const uint32_t expected = row(psm::C_32).readPixel(mem, 32 + static_cast<int>(i), 5, cbp, cbw);
        ASSERT_EQ(clut.rawClut[i] | clut.rawClut[256 + i] << 16, expected) << i;
    }
    f.cpsm = psm::C_16S;
    f.psm = psm::P_4HL;
    f.csa = 4;
    load(f, texclut(cbw, 1, 7));
    for (uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(clut.rawClut[64 + i], row(psm::C_16S).readPixel(mem, 16 + static_cast<int>(i), 7, cbp, cbw));
    // No loader for CSM2 with an unusual palettised code: nothing loads, and it counts as loaded.
    f.psm = 0x0B;
    // Marks the whole memory as written, so that the state of 0 checked below can only be the
    // result of the next load.
    clut.MarkDirtyIfOverlaps(0, 16383, false);
    load(f, texclut(cbw, 1, 7));
    EXPECT_EQ(clut.DirtyState(), 0);
}

TEST_F(GSClutTest, ExpansionRules) {
    Tex0Fields f;
    f.cpsm = psm::C_16;
    clut.rawClut[0] = 0x0000;
    clut.rawClut[1] = 0x8000;
    clut.rawClut[2] = 0x001F;
    load(f);  // loads from memory; then put known units back
    clut.rawClut[0] = 0x0000;
    clut.rawClut[1] = 0x8000;
    clut.rawClut[2] = 0x001F;
    expand(f, texa(0x80, true, 0x40));
    // With AEM set, the all-zero entry gets alpha 0. 0x8000 has its alpha bit set and takes TA1,
    // 0x40. 0x001F has it clear and takes TA0, 0x80, and its red 31 is shifted up by three to
    // 0xF8.
    EXPECT_EQ(clut.palette32[0], 0x00000000u);
    EXPECT_EQ(clut.palette32[1], 0x40000000u);
    EXPECT_EQ(clut.palette32[2], 0x800000F8u);

    // Equal TEX0 and TEXA convert once.
    clut.rawClut[2] = 0x0000;
    expand(f, texa(0x80, true, 0x40));
    EXPECT_EQ(clut.palette32[2], 0x800000F8u);
    // A TA1 change converts a 16-bit CLUT again.
    expand(f, texa(0x80, true, 0x41));
    EXPECT_EQ(clut.palette32[2], 0x00000000u);

    // A 32-bit CLUT ignores TEXA changes and keeps its own alpha.
    f.cpsm = psm::C_32;
    load(f);
    clut.rawClut[5] = 0x1234;
    clut.rawClut[256 + 5] = 0x0056;
    expand(f, texa(0x80, false, 0));
    EXPECT_EQ(clut.palette32[5], 0x00561234u);
    clut.rawClut[5] = 0;
    expand(f, texa(0x10, true, 0x20));
    EXPECT_EQ(clut.palette32[5], 0x00561234u);
    f.cpsm = psm::C_24;  // CPSM 1 compares TA0 and AEM; alpha still the stored one
    expand(f, texa(0x10, true, 0x20));
    // The low half was zeroed before the previous expand, which did not convert; only now does it
    // show. The alpha stays 00 from the high unit, where TA0 would have given 0x10.
    EXPECT_EQ(clut.palette32[5], 0x00560000u);
}

TEST_F(GSClutTest, FourBitCsm2AfterCsm1LoadTakesLaterEntries) {
    Tex0Fields f;
    f.psm = psm::P_4;
    load(f);  // CSM1, 32-bit
    for (uint32_t i = 0; i < 32; ++i) {
        clut.rawClut[i] = static_cast<uint16_t>(i);
        clut.rawClut[256 + i] = 0;
    }
    f.csm = 1;
    // CSM changes here without a new load, which is the case under test. Each unit holds its own
    // index, so palette32 shows which unit an entry came from: 8 to 15 come from units 16 to 23,
    // the CSM1 exchange of bits 3 and 4.
    expand(f);
    for (uint32_t k = 0; k < 16; ++k) EXPECT_EQ(clut.palette32[k], k < 8 ? k : k + 8) << k;
    // Each pair serves a byte of two 4-bit texels: 0x31 has colour 1 in its low half and colour 3
    // in its high half.
    for (uint32_t j : {0u, 0x31u, 0xFFu})
        EXPECT_EQ(clut.palettePairs[j], clut.palette32[j & 15] | uint64_t{clut.palette32[j >> 4]} << 32);
}

TEST_F(GSClutTest, AlphaRange) {
    Tex0Fields f;
    f.psm = psm::P_4;
    load(f);
    for (uint32_t i = 0; i < 256; ++i) {
        clut.rawClut[i] = 0;
        // Alpha is the top byte of the high unit. The units after the sixteenth hold 0xFF, so a
        // range taken over too many entries would report 0xFF as its maximum.
        clut.rawClut[256 + i] = i < 16 ? static_cast<uint16_t>((0x20 + i) << 8) : 0xFF00;
    }
    expand(f);
    int32_t lo, hi;
    clut.AlphaRange32(lo, hi);
    EXPECT_EQ(lo, 0x20);  // entries 0-15 only
    EXPECT_EQ(hi, 0x2F);
    f.cpsm = psm::C_24;
    expand(f, texa(0x77, false, 0));
    clut.AlphaRange32(lo, hi);
    // For a 24-bit CLUT with AEM off the range is TA0 at both ends, not the alpha stored in the
    // units.
    EXPECT_EQ(lo, 0x77);
    EXPECT_EQ(hi, 0x77);
}

TEST_F(GSClutTest, DirtyMarking) {
    Tex0Fields f;
    f.cbp = 1000;
    load(f);
    clut.RememberTex0(tex0(f));
    // 256 entries of four bytes fill four 256-byte blocks, here 1000 to 1003, so a write from 1004
    // on just misses and one from 1003 hits.
    EXPECT_FALSE(clut.MarkDirtyIfOverlaps(1004, 1100, false));
    EXPECT_TRUE(clut.MarkDirtyIfOverlaps(1003, 1100, false));
    EXPECT_EQ(clut.DirtyState(), 1);

    load(f);
    EXPECT_TRUE(clut.MarkDirtyIfOverlaps(990, 1000, true));
    EXPECT_EQ(clut.DirtyState(), 2);
    EXPECT_TRUE(clut.MarkDirtyIfOverlaps(5000, 5001, false));  // a draw mark answers at once
    // State 2 is a mark left by a draw (the flag was true), and it stays until settled. Settling
    // turns it into the ordinary dirty state 1.
    clut.SettleDrawDirty();
    EXPECT_EQ(clut.DirtyState(), 1);

    // A write that wraps from block 16380 to block 2 covers palettes at both ends of the memory.
    for (uint32_t cbp : {16382u, 0u, 2u}) {
        f.cbp = cbp;
        load(f);
        clut.RememberTex0(tex0(f));
        EXPECT_TRUE(clut.MarkDirtyIfOverlaps(16380, 2, false)) << cbp;
    }
    f.cbp = 3;
    load(f);
    clut.RememberTex0(tex0(f));
    // The write covers blocks 16380 to 16383 and 0 to 2, so a palette at 3 is the first one beyond
    // it.
    EXPECT_FALSE(clut.MarkDirtyIfOverlaps(16380, 2, false));
    // A palette that itself runs past the last block is found by a write at the start.
    f.cbp = 16382;
    load(f);
    clut.RememberTex0(tex0(f));
    // This palette takes blocks 16382, 16383, 0 and 1, and the write starts at its last block.
    EXPECT_TRUE(clut.MarkDirtyIfOverlaps(1, 5, false));

    clut.Clear();
    EXPECT_EQ(clut.DirtyState(), 1);
    EXPECT_EQ(clut.cbp0, 0u);
}

class FakeDevice : public GSDeviceHeadless {
public:
    void BuildClutTexture(GSTexture*, float, int32_t x, int32_t y, GSTexture*, uint32_t entryOffset,
                          uint32_t size) override {
        ++builds;
        // A GSRect serves as a plain holder of four numbers here: source x and y, first entry and
        // palette size, not a rectangle.
        last = {x, y, static_cast<int32_t>(entryOffset), static_cast<int32_t>(size)};
    }
    int builds = 0;
    GSRect last;
};

class FakeRenderer : public GSRenderer {
public:
    void DrawPrimitives() override {}
    GSTexture* FetchDisplayTexture(int, float&, int32_t&) override { return nullptr; }
    // Answers each request with the same texture, offset and scale, whatever the palette address.
    // The unchanged source is what lets the test expect that no second build happens.
    GSTexture* FindPaletteSourceTexture(uint32_t, uint32_t, uint32_t, GSPoint& offset, float& scale,
                                        const GSSize&) override {
        offset = {3, 4};
        scale = 2.0f;
        return &source;
    }
    GSTextureHeadless source{
        std::make_shared<GSHeadlessControls>(), gs_texture_usage::kRenderTarget, 64, 64, 1, gs_texture_format::kColor};
};

// The renderers own the local memory, so this test works on the active renderer's CLUT rather than on the
// fixture's memory; one local memory exists at a time.
TEST(GSClutGpuTest, GpuPaletteFollowsTheOption) {
    ActiveGSOptions.GpuTargetClutLevel = 1;
    // The device is set before the first renderer and released after the last one.
    ActiveGSDevice = std::make_unique<FakeDevice>();
    Tex0Fields f;
    {
        ActiveGSRenderer = std::make_unique<GSRendererHW>();
        GSClut& clut = ActiveGSRenderer->localMemory.clut;
        clut.Load(tex0(f), 0);
        clut.Expand32(tex0(f), 0);
        EXPECT_EQ(clut.currentGpuPalette, nullptr);  // the renderer holds no such target
        // Assigning the next renderer directly would construct it while this one, and its local
        // memory, still existed. The inner scope also ends the reference to the CLUT that dies
        // here.
        ActiveGSRenderer.reset();
    }

    ActiveGSRenderer = std::make_unique<FakeRenderer>();
    GSClut& clut = ActiveGSRenderer->localMemory.clut;
    auto load = [&clut](const Tex0Fields& t) { clut.Load(tex0(t), 0); };
    auto expand = [&clut](const Tex0Fields& t) { clut.Expand32(tex0(t), 0); };
    auto& device = static_cast<FakeDevice&>(*ActiveGSDevice);
    f.csa = 2;
    load(f);
    expand(f);
    ASSERT_NE(clut.currentGpuPalette, nullptr);
    EXPECT_EQ(clut.currentGpuPalette->width, 256);
    EXPECT_EQ(device.builds, 1);
    // Offset 3, 4 comes from the fake renderer; CSA 2 makes the first entry 2 * 16 = 32, and an
    // 8-bit texture asks for 256 entries.
    EXPECT_EQ(device.last, (GSRect{3, 4, 32, 256}));
    expand(f);  // nothing changed: no conversion at all
    load(f);
    expand(f);  // converted again, same source and offset: no new build
    EXPECT_EQ(device.builds, 1);

    ActiveGSOptions.GpuTargetClutLevel = 0;
    // The load is needed for the changed option to show, since an expand with equal registers and
    // no load in between converts nothing.
    load(f);
    expand(f);
    EXPECT_EQ(clut.currentGpuPalette, nullptr);
    ActiveGSRenderer.reset();
    ActiveGSDevice.reset();
}

}  // namespace
