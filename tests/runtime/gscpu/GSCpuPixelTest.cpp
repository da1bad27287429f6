/*
 * Checks what one pixel or one run of pixels leaves in frame and depth memory. A table of cases
 * feeds single pixels through ProcessPixel and compares the stored words with values worked out by
 * hand. The specialised span writers are then held against WriteSpanGeneric: both get the same
 * random state, memory and run on separate backends, and must agree on bytes, return value and
 * write log. The remaining tests pin down which format pairs get a specialised writer and how
 * 16-bit and 32-bit colours convert.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include "runtime/gscpu/GSCpuPixel.h"
#include "runtime/gscpu/GSRasterBackend.h"
#include "tests/runtime/gscpu/GsCpuTestSupport.h"

namespace {

using gscpu_test::AttachedBackend;
using gscpu_test::kZtstAlways;
using gscpu_test::record;

// A block number, 32 blocks to a page: page 100, well away from the frame at block 0.
constexpr uint32_t kDepthBase = 100 * 32;
constexpr uint32_t kX = 3, kY = 2;

// Packs four two-bit selectors from bit 0 and the fixed factor from bit 32. The factor is widened
// before the shift, as shifting a 32-bit value by 32 is undefined. alpha(0, 1, 0, 1) is 0x44,
// which blends as ((Cs - Cd) * As >> 7) + Cd.
uint64_t alpha(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t fix = 0) {
    return a | b << 2 | c << 4 | d << 6 | uint64_t{fix} << 32;
}
// Packs the fields of the pixel tests into one register value: test(1, 0, 0, 3, 0, 0, 1) gives 1 |
// 0x3000 | 0x2'0000 = 0x2'3001. With ATE set, ATST 0 fails each pixel, which is how the AFAIL
// cases reach their path.
uint64_t test(uint32_t ate, uint32_t atst, uint32_t aref, uint32_t afail, uint32_t date, uint32_t datm, uint32_t ztst) {
    return ate | atst << 1 | aref << 4 | afail << 12 | date << 14 | datm << 15 | uint64_t{ztst} << 17;
}

// One pixel's journey: the state that setup edits, what memory holds beforehand, the incoming
// pixel and what memory must hold afterwards.
struct PipeCase {
    const char* why;
    uint32_t framePsm, depthPsm;
    std::function<void(GsPrimitiveRecord&)> setup;
    uint32_t storedFrame, storedDepth;  // the raw frame pixel; the whole depth word
    uint32_t colour, depth;
    uint8_t fog;
    uint32_t wantFrame, wantDepth;
};

const PipeCase kPipeCases[] = {
    {"blend As 0x40: Cs 255 over Cd 0", kPsmCt32, kPsmZ32,
     [](GsPrimitiveRecord& r) {
         // 255 * 0x40 >> 7 is 127.5 cut to 127, hence 0x7F.
         r.prim.abe = 1;
         r.context.alpha = alpha(0, 1, 0, 1);
     },
     0x0000'0000, 0, 0x4000'00FF, 0, 0, 0x4000'007F, 0},
    {"blend As 0x40: Cs 0 over Cd 255 rounds the negative product down", kPsmCt32, kPsmZ32,
     [](GsPrimitiveRecord& r) {
         // -255 * 0x40 = -16320, and shifting right by 7 gives -128, so 255 - 128 = 0x7F. Rounding
         // towards zero would give -127 and store 0x80.
         r.prim.abe = 1;
         r.context.alpha = alpha(0, 1, 0, 1);
     },
     0x0000'00FF, 0, 0x4000'0000, 0, 0, 0x4000'007F, 0},
    {"a sum above 255 clamps", kPsmCt32, kPsmZ32,
     [](GsPrimitiveRecord& r) {
         // Selects Cs * FIX + Cd with FIX 0x80 as one: 200 + 200 = 400. The stored 0xFF holds even
         // with colclamp 0; keeping the low eight bits would give 0x90.
         r.prim.abe = 1;
         r.context.alpha = alpha(0, 2, 2, 1, 0x80);
         r.colclamp = 0;
     },
     0x0000'00C8, 0, 0x8000'00C8, 0, 0, 0x8000'00FF, 0},
    {"PABE with As 0x7F does not blend", kPsmCt32, kPsmZ32,
     [](GsPrimitiveRecord& r) {
         // Blending would show here: 255 * 0x7F >> 7 is 0xFD, whereas the unblended source stays
         // 0xFF.
         r.prim.abe = 1;
         r.pabe = 1;
         r.context.alpha = alpha(0, 1, 0, 1);
     },
     0x0000'0000, 0, 0x7F00'00FF, 0, 0, 0x7F00'00FF, 0},
    {"PABE with As 0x80 blends", kPsmCt32, kPsmZ32,
     [](GsPrimitiveRecord& r) {
         // Selector 2 stands for zero, so the result is Cd - Cd * 0x80 / 0x80 = 0. An unblended
         // pixel would store 0xFF instead.
         r.prim.abe = 1;
         r.pabe = 1;
         r.context.alpha = alpha(2, 1, 0, 1);
     },
     0x0000'0040, 0, 0x8000'00FF, 0, 0, 0x8000'0000, 0},
    {"AFAIL RGB_ONLY on PSMCT32 keeps the stored alpha and writes no depth", kPsmCt32, kPsmZ32,
     [](GsPrimitiveRecord& r) { r.context.test = test(1, 0, 0, 3, 0, 0, 1); }, 0xAA00'0000, 0x1234, 0x1122'3344,
     0x9999, 0, 0xAA22'3344, 0x1234},
    {"AFAIL RGB_ONLY on PSMCT16 writes the whole pixel and no depth", kPsmCt16, kPsmZ32,
     [](GsPrimitiveRecord& r) { r.context.test = test(1, 0, 0, 3, 0, 0, 1); }, 0x0000, 0x1234, 0x80FF'FFFF, 0x9999, 0,
     0xFFFF, 0x1234},
    {"DATE with DATM 0 skips a stored alpha bit 7 on PSMCT32", kPsmCt32, kPsmZ32,
     [](GsPrimitiveRecord& r) { r.context.test = test(0, 0, 0, 0, 1, 0, 1); }, 0x8000'0001, 0, 0x8011'2233, 5, 0,
     0x8000'0001, 0},
    {"DATE with DATM 0 draws over a clear alpha bit on PSMCT32", kPsmCt32, kPsmZ32,
     [](GsPrimitiveRecord& r) { r.context.test = test(0, 0, 0, 0, 1, 0, 1); }, 0x7F00'0001, 0, 0x8011'2233, 5, 0,
     0x8011'2233, 5},
    {"DATE never skips on PSMCT24", kPsmCt24, kPsmZ32,
     [](GsPrimitiveRecord& r) { r.context.test = test(0, 0, 0, 0, 1, 1, 1); }, 0x0000'0001, 0, 0x8011'2233, 5, 0,
     0x11'2233, 5},
    {"ZTST 0 writes nothing with ZTE clear", kPsmCt32, kPsmZ32,
     [](GsPrimitiveRecord& r) { r.context.test = test(0, 0, 0, 0, 0, 0, 0); }, 0x1111'1111, 0x22, 0x8033'3333, 0x44, 0,
     0x1111'1111, 0x22},
    {"depth past 24 bits passes GREATER on PSMZ24 and stores its low 24 bits", kPsmCt32, kPsmZ24,
     [](GsPrimitiveRecord& r) { r.context.test = test(0, 0, 0, 0, 0, 0, 3); }, 0, 0xAAFF'FFFF, 0x8000'0001,
     0x0100'0005, 0, 0x8000'0001, 0xAA00'0005},
    {"GEQUAL fails below the stored depth", kPsmCt32, kPsmZ16S,
     [](GsPrimitiveRecord& r) { r.context.test = test(0, 0, 0, 0, 0, 0, 2); }, 0x5, 0x0010, 0x8000'0001, 0x000F, 0,
     0x5, 0x0010},
    {"FBMSK 0xFF000000 keeps the PSMCT32 alpha", kPsmCt32, kPsmZ32,
     [](GsPrimitiveRecord& r) { r.context.fbmsk = 0xFF00'0000; }, 0x7F00'0000, 0, 0x8011'2233, 0, 0, 0x7F11'2233, 0},
    {"FBMSK 0xFF000000 keeps the PSMCT16 alpha bit", kPsmCt16, kPsmZ32,
     [](GsPrimitiveRecord& r) { r.context.fbmsk = 0xFF00'0000; }, 0x8000, 0, 0x00FF'FFFF, 0, 0, 0xFFFF, 0},
    {"FBA sets bit 15 on PSMCT16", kPsmCt16, kPsmZ32, [](GsPrimitiveRecord& r) { r.context.fba = 1; }, 0, 0,
     0x0000'00F8, 0, 0, 0x801F, 0},
    {"FBA leaves the PSMCT24 top byte", kPsmCt24, kPsmZ32, [](GsPrimitiveRecord& r) { r.context.fba = 1; }, 0x0000'0000,
     0, 0x0000'00F8, 0, 0, 0x0000'00F8, 0},
    {"fog f 255 turns 255 into 254", kPsmCt32, kPsmZ32, [](GsPrimitiveRecord& r) { r.prim.fge = 1; }, 0, 0,
     0x8000'00FF, 0, 255, 0x8000'00FE, 0},
    {"fog f 0 with FCR 255 gives 254", kPsmCt32, kPsmZ32,
     [](GsPrimitiveRecord& r) {
         // The expected 0xFE fits a fog weight of 255 - f: 255 * 255 >> 8 = 254. A weight of 256
         // would give 255.
         r.prim.fge = 1;
         r.fogcol.fcr = 255;
     },
     0, 0, 0x8000'0000, 0, 0, 0x8000'00FE, 0},
    {"ZB_ONLY after a failed alpha test writes depth alone", kPsmCt32, kPsmZ32,
     [](GsPrimitiveRecord& r) { r.context.test = test(1, 0, 0, 2, 0, 0, 1); }, 0x1, 0x2, 0x8000'0009, 0x7, 0, 0x1,
     0x7},
};

TEST(GSCpuPixelPipeline, StoredResultOfEachStateStoredAndIncomingPixel) {
    for (const PipeCase& c : kPipeCases) {
        SCOPED_TRACE(c.why);
        AttachedBackend f;
        // No vertices are needed, since ProcessPixel receives the position, colour, depth and fog
        // directly.
        GsPrimitiveRecord r = record(6, {});
        r.context.psm = static_cast<uint8_t>(c.framePsm);
        r.context.zpsm = static_cast<uint8_t>(c.depthPsm);
        r.context.zbp = kDepthBase / 32;
        // Runs after the defaults so that a case can override them, and before PixelPipeState is
        // built from the record.
        c.setup(r);
        PixelWriter(c.framePsm)(f.vram.data(), 0, 1, kX, kY, c.storedFrame);
        // PSMZ24 is preset through the PSMZ32 writer so that the byte above the 24-bit depth holds
        // a known value, such as 0xAA.
        PixelWriter(c.depthPsm == kPsmZ16S ? kPsmZ16S : kPsmZ32)(f.vram.data(), kDepthBase, 1, kX, kY, c.storedDepth);
        const PixelPipeState state(r, f.backend.DrawTarget());
        ProcessPixel(state, kX, kY, c.colour, c.depth, c.fog);
        // PSMCT24 is read back as PSMCT32 to expose the top byte, which the 24-bit format must
        // leave alone.
        const uint32_t frame = c.framePsm == kPsmCt24 ? PixelReader(kPsmCt32)(f.vram.data(), 0, 1, kX, kY)
                                                      : PixelReader(c.framePsm)(f.vram.data(), 0, 1, kX, kY);
        EXPECT_EQ(frame, c.wantFrame);
        // The whole word again: a PSMZ24 store of 0x0100'0005 over 0xAAFF'FFFF must give
        // 0xAA00'0005, with the old top byte kept.
        const uint32_t depthWord =
            c.depthPsm == kPsmZ16S ? PixelReader(kPsmZ16S)(f.vram.data(), kDepthBase, 1, kX, kY)
                                   : PixelReader(kPsmZ32)(f.vram.data(), kDepthBase, 1, kX, kY);
        EXPECT_EQ(depthWord, c.wantDepth);
    }
}

// ---- Span writers against the per-pixel path ----

struct SpanPair {
    uint32_t framePsm, depthPsm;
};
// The pairs that must have a specialised writer; the comparison below fails if one of them
// resolves to WriteSpanGeneric.
constexpr SpanPair kSpanPairs[] = {{kPsmCt32, kPsmZ32}, {kPsmCt32, kPsmZ24}, {kPsmCt32, kPsmZ16S},
                                   {kPsmCt24, kPsmZ32}, {kPsmCt24, kPsmZ24}, {kPsmCt24, kPsmZ16S}};

GsPrimitiveRecord randomState(std::mt19937& rng, const SpanPair& pair) {
    GsPrimitiveRecord r = record(6, {});
    GSContext& c = r.context;
    c.psm = static_cast<uint8_t>(pair.framePsm);
    c.zpsm = static_cast<uint8_t>(pair.depthPsm);
    c.zbp = 16;  // pages 16 on: apart from the frame's pages 0 and 1
    // The left edge falls in 0..15 and the right in 48..63, so runs get clipped at either side
    // while columns 16..47 stay inside.
    c.scax0 = static_cast<uint16_t>(rng() % 16);
    c.scax1 = static_cast<uint16_t>(48 + rng() % 16);
    c.scay0 = 0;
    c.scay1 = 63;
    // C++ leaves the order of these rng() arguments open, so another compiler may draw other
    // states. Both paths share the one record, so the comparison still holds.
    c.test = test(rng() & 1, rng() & 7, rng() & 0xFF, rng() & 3, rng() & 1, rng() & 1, rng() & 3);
    c.alpha = alpha(rng() & 3, rng() & 3, rng() & 3, rng() & 3, rng() & 0xFF);
    // No mask, the alpha byte alone, a mask that splits a byte, and arbitrary bits.
    const uint32_t masks[] = {0, 0xFF00'0000, 0x00FF'00F0, static_cast<uint32_t>(rng())};
    c.fbmsk = masks[rng() % 4];
    c.zmsk = static_cast<uint8_t>(rng() % 4 == 0);
    c.fba = rng() & 1;
    r.prim.abe = static_cast<uint8_t>(rng() & 1);
    r.prim.fge = static_cast<uint8_t>(rng() & 1);
    r.pabe = static_cast<uint8_t>(rng() & 1);
    r.fogcol = {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
    return r;
}

// Where the depth buffer lies and which columns a run holds.
struct SpanLayout {
    const char* why;
    uint8_t zbp;
    bool wholeRun;  // consecutive columns from a random start, as sprites and filled triangle rows give
};
// With zbp 0 the frame and depth words share pages, so a pixel's write can change what a later
// pixel of the same run tests or blends with. A writer that handles several pixels at once must
// still give the result of doing them in order.
constexpr SpanLayout kSpanLayouts[] = {
    {"depth apart, scattered columns", 16, false},
    {"depth apart, whole runs", 16, true},
    {"depth in the frame's pages, scattered columns", 0, false},
    {"depth in the frame's pages, whole runs", 0, true},
};
// 18 pages of 0x2000 bytes. Pages 2 to 15 are filled once and not refreshed, so a stray write
// there shows as a difference too.
constexpr uint32_t kSpanBytes = 0x2'4000;  // frame pages 0 and 1 up to depth pages 16 and 17

void expectSpanWriterMatchesPerPixelPath(SpanIsa isa, const SpanPair& pair, const SpanLayout& layout) {
    const SpanWriter writer = SelectSpanWriter(pair.framePsm, pair.depthPsm, isa);
    // Without this the generic path could be compared with itself and pass for nothing.
    ASSERT_NE(writer, &WriteSpanGeneric);
    // The fixed seed makes failures repeatable. It leaves out the instruction set, so scalar and
    // AVX2 writers meet the same cases.
    std::mt19937 rng(pair.framePsm * 64 + pair.depthPsm + layout.zbp * 7 + (layout.wholeRun ? 1 : 0));
    AttachedBackend spans, pixels;
    for (uint32_t a = 0; a < kSpanBytes; ++a) spans.vram[a] = pixels.vram[a] = static_cast<uint8_t>(rng());
    for (int iteration = 0; iteration < 300; ++iteration) {
        SCOPED_TRACE(iteration);
        GsPrimitiveRecord r = randomState(rng, pair);
        // Replaces the page 16 that randomState sets, which suits only the layouts with depth
        // apart.
        r.context.zbp = layout.zbp;
        // Fresh random frame and depth contents, the same for both.
        for (uint32_t page : {0u, uint32_t{layout.zbp}})
            for (uint32_t a = page * kGsPageBytes; a < (page + 2) * kGsPageBytes; ++a)
                spans.vram[a] = pixels.vram[a] = static_cast<uint8_t>(rng());
        PixelRun run;
        run.y = static_cast<int32_t>(rng() % 64);
        std::vector<int32_t> columns(64);
        for (int32_t x = 0; x < 64; ++x) columns[static_cast<size_t>(x)] = x;
        run.count = 1 + rng() % kSpanPixels;
        if (layout.wholeRun) {
            // Keeps the run inside the 64 columns: a count of 10 allows starts 0..54, and 54 ends
            // at column 63.
            const int32_t start = static_cast<int32_t>(rng() % (65 - run.count));
            for (uint32_t i = 0; i < run.count; ++i) columns[i] = start + static_cast<int32_t>(i);
        } else {
            // Shuffling before sorting the first count entries yields distinct ascending columns
            // with random gaps.
            std::shuffle(columns.begin(), columns.end(), rng);
            std::sort(columns.begin(), columns.begin() + run.count);
        }
        for (uint32_t i = 0; i < run.count; ++i) {
            run.x[i] = columns[i];
            run.colour[i] = static_cast<uint32_t>(rng());
            run.depth[i] = rng() % 3 == 0 ? static_cast<uint32_t>(rng()) : rng() & 0x1FF;
            run.fog[i] = static_cast<uint8_t>(rng());
        }
        PageSet tracked;
        tracked.set();
        PageWriteLog spanLog, pixelLog;
        // Each state points at its own backend's memory, so the two writers cannot see each
        // other's pixels.
        PixelPipeState spanState(r, spans.backend.DrawTarget()), pixelState(r, pixels.backend.DrawTarget());
        // Odd iterations log writes with all pages tracked and even ones run without a log, so
        // both paths of a writer are covered.
        if (iteration % 2 == 1) {
            spanState.log = &spanLog;
            pixelState.log = &pixelLog;
            spanState.trackedPages = pixelState.trackedPages = &tracked;
        }
        EXPECT_EQ(writer(spanState, run), WriteSpanGeneric(pixelState, run));
        ASSERT_TRUE(std::equal(spans.vram.begin(), spans.vram.begin() + kSpanBytes, pixels.vram.begin()));
        ASSERT_EQ(spanLog.size(), pixelLog.size());
        // Entries are compared by index, so a writer must log its writes in the same order as the
        // per-pixel path, with the same previous contents.
        for (size_t i = 0; i < spanLog.size(); ++i) {
            EXPECT_EQ(spanLog[i].address, pixelLog[i].address);
            EXPECT_EQ(spanLog[i].previous, pixelLog[i].previous);
            EXPECT_EQ(spanLog[i].x, pixelLog[i].x);
        }
    }
}

// Every specialised writer, scalar and (where the processor has it) AVX2, over random states and contents.
TEST(GSCpuSpanWriters, EachLeavesMemoryAsThePerPixelPathDoes) {
    std::vector<SpanIsa> isas{SpanIsa::Scalar};
    // AVX2 writers run only where the processor supports them; elsewhere the instructions would
    // fault.
    if (HostSpanIsa() == SpanIsa::Avx2) isas.push_back(SpanIsa::Avx2);
    for (const SpanIsa isa : isas)
        for (const SpanPair& pair : kSpanPairs)
            for (const SpanLayout& layout : kSpanLayouts) {
                SCOPED_TRACE(testing::Message() << (isa == SpanIsa::Avx2 ? "AVX2" : "scalar") << " frame "
                                                << pair.framePsm << " depth " << pair.depthPsm << ": " << layout.why);
                expectSpanWriterMatchesPerPixelPath(isa, pair, layout);
            }
}

TEST(GSCpuSpanWriters, AvxWritersServeTheThirtyTwoBitDepthPairs) {
    if (HostSpanIsa() != SpanIsa::Avx2) GTEST_SKIP() << "no AVX2";
    for (const SpanPair& pair : kSpanPairs) {
        // True for four of the six pairs; the two with PSMZ16S have no AVX2 writer.
        const bool vector = pair.depthPsm != kPsmZ16S;
        EXPECT_EQ(SelectAvx2SpanWriter(pair.framePsm, pair.depthPsm) != nullptr, vector)
            << pair.framePsm << pair.depthPsm;
        // Without an explicit instruction set the choice follows the host, so PSMZ16S pairs fall
        // back to the scalar writer and the others do not.
        EXPECT_EQ(SelectSpanWriter(pair.framePsm, pair.depthPsm) !=
                      SelectSpanWriter(pair.framePsm, pair.depthPsm, SpanIsa::Scalar),
                  vector);
    }
}

// PSMZ16 is a different format from the PSMZ16S in the table, and a 16-bit frame rules out a
// specialised writer whichever depth format goes with it.
TEST(GSCpuSpanWriters, OtherFormatPairsTakeTheGenericPath) {
    EXPECT_EQ(SelectSpanWriter(kPsmCt32, kPsmZ16), &WriteSpanGeneric);
    EXPECT_EQ(SelectSpanWriter(kPsmCt16, kPsmZ32), &WriteSpanGeneric);
    EXPECT_EQ(SelectSpanWriter(kPsmCt16S, kPsmZ16S), &WriteSpanGeneric);
}

TEST(GSCpuPixelPipeline, SixteenBitConversions) {
    // Five-bit channels move up by three without filling the low bits, so 0x1F becomes 0xF8 and
    // not 0xFF; bit 15 becomes alpha 0x80.
    EXPECT_EQ(Expand16To32(0x8000 | 0x1F | 0x3E0 | 0x7C00), 0x80F8'F8F8u);
    EXPECT_EQ(Expand16To32(0x0001), 0x0000'0008u);
    EXPECT_EQ(Pack32To16(0x80F8'F8F8), 0xFFFFu);
    // Packing truncates: 0x07 >> 3 is 0 and 0x08 >> 3 is 1, while alpha 0x7F lacks bit 7 and
    // leaves bit 15 clear.
    EXPECT_EQ(Pack32To16(0x7F07'0708), 0x0001u);
}

}  // namespace
