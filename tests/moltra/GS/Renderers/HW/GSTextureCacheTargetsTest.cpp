// Target creation, the finders, the remembered sizes, the channel queries and the colour target over a depth
// buffer, on the headless device. Texel checks: oracle the headless device's convert rules (plain copies and
// channel masks); exact.

#include <gtest/gtest.h>

#include <vector>

#include "moltra/GS/GSNames.h"
#include "tests/moltra/GS/Renderers/HW/GSTextureCacheTestSupport.h"

namespace {

using testing_support::Tex0;
using testing_support::TextureCacheTest;
using Cache = GSTextureCache;

// Each test sets up targets, either directly with AllocateTarget or MakeTarget or through
// CreateTargetForRect, then reads back the target's fields, the list order, the dirty regions or
// the texels. CreateTargetForRect also depends on the renderer's upload log and on
// GSState::drawCounter, so both have to be set before the call. List order is part of what is
// tested: a new target goes to the front of its type's list, and some lookups move their hit there
// while others leave it in place. Tests that loop over rows share one cache, so those that reuse a
// base drop the earlier targets first.
class TargetCreation : public TextureCacheTest {};

TEST_F(TargetCreation, AllocationStartsEachTargetAsItsFormatAndScaleSay) {
    struct Row {
        uint32_t psm;
        int32_t type;
        float scale, upscale;
        int32_t alpha;
        uint8_t is32, used, downscale;
    };
    // Downscaling is expected for the two rows made at scale 1 under an upscale of 2; a scale of
    // 1.5 under 2 does not allow it. The 24-bit formats count as 32-bit and start with a fixed
    // alpha of 128, the others start with 0.
    const Row rows[] = {
        {psm::C_24, Cache::kColorTarget, 1.0f, 1.0f, 128, 1, 1, 0},
        {psm::Z_24, Cache::kDepthTarget, 1.0f, 2.0f, 128, 1, 0, 1},
        {psm::C_16, Cache::kColorTarget, 1.0f, 2.0f, 0, 0, 1, 1},
        {psm::C_32, Cache::kColorTarget, 2.0f, 2.0f, 0, 1, 1, 0},
        {psm::Z_16, Cache::kDepthTarget, 1.5f, 2.0f, 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(GSPsmName(r.psm));
        renderer->upscale = r.upscale;
        // Taken anew for each row, because the targets of earlier rows stay in the cache and
        // remain counted.
        const uint64_t before = cache->targetMemoryUsage;
        Cache::Target* t = cache->AllocateTarget({Tex0(0x100, 1, r.psm)}, 64, 33, r.scale, r.type, true);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->alphaMax, r.alpha);
        EXPECT_EQ(t->alphaMin, r.alpha);
        EXPECT_EQ(t->is32BitFormat, r.is32);
        EXPECT_EQ(t->used, r.used);
        EXPECT_EQ(t->downscaleAllowed, r.downscale);
        // AllocateTarget sets no valid area, so the end is still the base block. MakeTarget is
        // what fills validRect and recomputes the end.
        EXPECT_EQ(t->endBlock, 0x100u);
        EXPECT_EQ(t->texture->width, static_cast<int32_t>(std::ceil(64 * r.scale)));
        // Sizes round up: 33 rows at scale 1.5 are 49.5, so the texture must have 50.
        EXPECT_EQ(t->texture->height, static_cast<int32_t>(std::ceil(33 * r.scale)));
        EXPECT_EQ(t->texture->format,
                  r.type == Cache::kDepthTarget ? gs_texture_format::kDepthStencil : gs_texture_format::kColor);
        // The clear is recorded but not carried out yet, which is why FillTexture commits it
        // before writing texels.
        EXPECT_EQ(t->texture->state, GSTextureState::ClearPending);
        // A colour target is read while bound by the draws that blend or mask in the shader.
        EXPECT_EQ(t->texture->usage, r.type == Cache::kDepthTarget
                                         ? device->DepthStencilUsage()
                                         : gs_texture_usage::kRenderTarget | gs_texture_usage::kFeedback);
        EXPECT_EQ(ListOf(r.type).front(), t);
        EXPECT_EQ(cache->targetMemoryUsage - before, Cache::CountedBytes(t->texture));
    }
    device->FailNextAllocations(2);  // the pool retries once after purging
    // A failed creation must leave the sum as it was, or the counter would drift away from the
    // textures that exist.
    const uint64_t before = cache->targetMemoryUsage;
    EXPECT_EQ(cache->AllocateTarget({Tex0(0, 1, psm::C_32)}, 64, 32, 1.0f, Cache::kColorTarget, true), nullptr);
    EXPECT_EQ(cache->targetMemoryUsage, before);
}

// What a new target holds valid data for, from the draw's mask, the uploads under it and a GPU clear there.
TEST_F(TargetCreation, NewTargetsHoldTheChannelsTheDrawWritesOrMemorySupplies) {
    enum class Log { None, Upload, GpuClear };
    struct Row {
        const char* why;
        uint32_t psm;
        // A set bit keeps that bit of the frame from being written: 0xFF000000 masks alpha, and
        // 0x0F000000 masks just its low half.
        uint32_t frameMask;
        Log log;
        bool rgb, low, high;
        // Regions still to be loaded from local memory. An upload leaves one, while a GPU clear
        // makes the channels valid without leaving any.
        size_t dirty;
    };
    const Row rows[] = {
        {"all written", psm::C_32, 0, Log::None, true, true, true, 0},
        {"alpha masked, nothing in memory", psm::C_32, 0xFF000000, Log::None, true, false, false, 0},
        {"alpha masked over an upload", psm::C_32, 0xFF000000, Log::Upload, true, true, true, 1},
        {"high alpha written", psm::C_32, 0x0F000000, Log::None, true, false, true, 0},
        {"colour masked over an upload", psm::C_32, 0x00FFFFFF, Log::Upload, true, true, true, 1},
        {"nothing written over an upload", psm::C_32, 0xFFFFFFFF, Log::Upload, true, true, true, 1},
        {"a GPU clear under it", psm::C_32, 0xFF000000, Log::GpuClear, true, true, true, 0},
        {"16 bits share the alpha bit", psm::C_16, 0, Log::None, true, true, true, 0},
        {"24 bits have no alpha", psm::C_24, 0, Log::Upload, true, false, false, 1},
        {"depth holds its colour", psm::Z_32, 0xFFFFFFFF, Log::None, true, false, false, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        // The rows share base 0x200, so a target or log record left from the row before would
        // supply channels this row expects to be missing.
        cache->DropAll(true, true, false);
        renderer->uploads.clear();
        if (r.log != Log::None) LogUpload(0x200, 1, r.psm, {0, 0, 64, 64}, r.log == Log::GpuClear ? 3 : 0, 0);
        // The format decides the list, so the Z_32 row is created as a depth target.
        const int32_t type = GSPixelFormatTable[r.psm].isDepth ? Cache::kDepthTarget : Cache::kColorTarget;
        Cache::Target* t = cache->CreateTargetForRect({Tex0(0x200, 1, r.psm)}, {64, 64}, {64, 64}, 1.0f, type, true,
                                                      r.frameMask, false, false, false, {0, 0, 32, 32}, nullptr);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->validRGB, r.rgb);
        EXPECT_EQ(t->validAlphaLow, r.low);
        EXPECT_EQ(t->validAlphaHigh, r.high);
        EXPECT_EQ(t->dirtyRegions.size(), r.dirty);
        EXPECT_EQ(t->createdForDisplay, 0);
    }
}

// With the preload flag, local memory's alpha halves are known from the newest upload of the buffer, searched
// back until an upload of another buffer more than 100 draws old.
TEST_F(TargetCreation, PreloadedAlphaHalvesComeFromTheNewestMatchingUpload) {
    struct Row {
        const char* why;
        uint32_t psm;
        uint32_t recordPsm;
        // The current draw number, from which the age of the log records is counted.
        uint64_t counter;
        bool low, high;
    };
    const Row rows[] = {
        {"a 32-bit upload", psm::C_32, psm::C_32, 140, true, true},
        {"an upload of the high halves", psm::P_4HH, psm::P_4HH, 140, false, true},
        {"behind an old upload elsewhere", psm::C_32, psm::C_32, 200, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        cache->DropAll(true, true, false);
        renderer->uploads.clear();
        LogUpload(0x200, 1, r.recordPsm, {0, 0, 64, 32}, 0, 0);
        // This newer record belongs to another buffer and decides how far back the search goes. At
        // draw 140 it is 90 draws old and is passed over, so the record at 0x200 is found; at draw
        // 200 it is 150 draws old and ends the search. The matching record dates from draw 0 and
        // is itself 140 draws old when accepted, so the limit of 100 applies to the other buffer's
        // record.
        LogUpload(0x1000, 1, psm::C_32, {0, 0, 64, 32}, 0, 50);
        GSState::drawCounter = r.counter;
        // The full frame mask means the draw writes nothing, so a valid alpha half can come from
        // nowhere but the log.
        Cache::Target* t =
            cache->CreateTargetForRect({Tex0(0x200, 1, r.psm)}, {64, 32}, {64, 32}, 1.0f, Cache::kColorTarget, true,
                                       0xFFFFFFFF, false, true, false, {}, nullptr);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->validAlphaLow, r.low);
        EXPECT_EQ(t->validAlphaHigh, r.high);
        EXPECT_EQ(t->dirtyRegions.size(), 1u);  // they stay either way
    }
}

TEST_F(TargetCreation, ANewTargetIsStampedCorrectedOrOneDrawOnByItsPendingUploads) {
    GSState::drawCounter = 40;
    Cache::Target* clean =
        cache->CreateTargetForRect({Tex0(0, 1, psm::C_32)}, {64, 32}, {64, 32}, 1.0f, Cache::kColorTarget, true, 0,
                                   false, false, false, {0, 0, 64, 32}, nullptr);
    EXPECT_EQ(clean->rtaCorrected, 1);
    EXPECT_EQ(clean->lastDrawNumber, 40u);
    // Base 0x400 lies clear of the first target, which fills blocks 0 to 31, so this upload is
    // pending for the second target alone.
    LogUpload(0x400, 1, psm::C_32, {0, 0, 64, 32}, 0, 40);
    Cache::Target* pending =
        cache->CreateTargetForRect({Tex0(0x400, 1, psm::C_32)}, {64, 32}, {64, 32}, 1.0f, Cache::kColorTarget, true, 0,
                                   false, false, true, {0, 0, 8, 8}, nullptr);
    EXPECT_FALSE(pending->dirtyRegions.empty());
    EXPECT_EQ(pending->rtaCorrected, 0);
    // One past the counter of 40, where the target without pending uploads got 40 itself.
    EXPECT_EQ(pending->lastDrawNumber, 41u);
    // A zero width gives null, even though a target already exists at this base.
    EXPECT_EQ(cache->CreateTargetForRect({Tex0(0, 1, psm::C_32)}, {0, 32}, {0, 32}, 1.0f, Cache::kColorTarget, true, 0,
                                         false, false, false, {}, nullptr),
              nullptr);
}

TEST_F(TargetCreation, BlockRangesThatWrapMeetTheBlocksAtTheStartOfMemory) {
    // Memory has 0x4000 blocks, so an end of 0x4100 continues to block 0x100 at the start. That
    // range meets 0x10 to 0x20 but not 0x110 to 0x120, and an end of 0x3FFF does not wrap.
    EXPECT_TRUE(Cache::CheckOverlap(0x3F00, 0x4100, 0x10, 0x20));
    EXPECT_FALSE(Cache::CheckOverlap(0x3F00, 0x3FFF, 0x10, 0x20));
    EXPECT_FALSE(Cache::CheckOverlap(0x3F00, 0x4100, 0x110, 0x120));
    // A target whose valid area runs past the end of memory.
    Cache::Target* t = MakeTarget(0x3F00, 8, psm::C_32, 512, 128);
    // The area is 8 pages wide and 4 page rows high, 32 pages of 32 blocks. It therefore ends at
    // 0x3F00 + 0x400 - 1 = 0x42FF, which wraps to 0x2FF and includes the range looked up next.
    EXPECT_GT(t->UnwrappedEndBlock(), Cache::kBlockCount);
    EXPECT_EQ(cache->FindOverlappingTarget(0x10, 0x20), t);
    EXPECT_EQ(cache->FindOverlappingTarget(0x3000, 0x3E00), nullptr);
}

TEST_F(TargetCreation, TargetsAreFoundByTheirBaseOrByAWholePageRowInside) {
    // Two pages wide in a format of 32 blocks a page, so one page row is 64 blocks and the target
    // ends at block 127. The bases 64 and 32 below follow from this.
    Cache::Target* wide = MakeTarget(0, 2, psm::C_32, 128, 128);
    Cache::Target* other = MakeTarget(0x800, 1, psm::C_32, 64, 32);
    EXPECT_EQ(ListOf(Cache::kColorTarget).front(), other);
    for (const uint8_t mode : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(mode);
        ActiveGSOptions.TargetInsideLookupLevel = mode;
        EXPECT_EQ(cache->FindTargetByBase(0, 2, Cache::kColorTarget, 0), wide);
        EXPECT_EQ(ListOf(Cache::kColorTarget).front(), wide);
        // The hit above moved wide to the front. Moving the last entry up puts other there again,
        // so that the front check in the next round can fail if the lookup stops moving its hit.
        cache->targetLists[Cache::kColorTarget].MoveToFront(cache->targetLists[Cache::kColorTarget].Last());
        EXPECT_EQ(cache->FindTargetByBase(64, 2, Cache::kColorTarget, 0), mode ? wide : nullptr);  // one row down
        EXPECT_EQ(cache->FindTargetByBase(32, 2, Cache::kColorTarget, 0), nullptr);                // half a row
        EXPECT_EQ(cache->FindTargetByBase(0, 1, Cache::kColorTarget, 0), nullptr);                 // another width
        // The last argument is the end block the target has to reach. One block past its own end
        // rules it out, while 0 in the calls above demands nothing.
        EXPECT_EQ(cache->FindTargetByBase(0, 2, Cache::kColorTarget, wide->endBlock + 1), nullptr);
    }
}

TEST_F(TargetCreation, A24BitTargetWithDrawnAlphaIsFoundAs32Bit) {
    Cache::Target* t = MakeTarget(0x300, 1, psm::C_24, 64, 32);
    // Made second so that it sits at the front of the list; otherwise the check below could not
    // tell whether the lookup moved its hit.
    MakeTarget(0x900, 1, psm::C_32, 64, 32);
    EXPECT_EQ(cache->FindTargetForBasePointer(0x300, psm::P_8H), nullptr);
    t->validAlphaHigh = 1;
    EXPECT_EQ(cache->FindTargetForBasePointer(0x300, psm::P_8H), t);
    EXPECT_NE(ListOf(Cache::kColorTarget).front(), t);  // found without moving
    // Block 0x310 is 16 blocks into the target's single page, 0x300 to 0x31F, so it is a hit only
    // once lookups inside a target are enabled.
    EXPECT_EQ(cache->FindTargetForBasePointer(0x310, psm::C_32), nullptr);
    ActiveGSOptions.TargetInsideLookupLevel = 1;
    EXPECT_EQ(cache->FindTargetForBasePointer(0x310, psm::C_32), t);
}

TEST_F(TargetCreation, ATargetAtABaseWith32BitPixelsIsMovedToTheFront) {
    MakeTarget(0x100, 1, psm::C_16, 64, 64);
    Cache::Target* depth = MakeTarget(0x200, 1, psm::Z_32, 64, 32, Cache::kDepthTarget);
    // Being the newest, this target is at the front until the lookup of 0x200 moves the other one
    // there.
    MakeTarget(0x280, 1, psm::Z_32, 64, 32, Cache::kDepthTarget);
    EXPECT_FALSE(cache->HasTargetAtBase(0x100));  // 16 bits a pixel
    EXPECT_TRUE(cache->HasTargetAtBase(0x200));
    EXPECT_EQ(ListOf(Cache::kDepthTarget).front(), depth);
    // This base falls in the gap between the two depth targets, which fill 0x200 to 0x21F and
    // 0x280 to 0x29F.
    EXPECT_FALSE(cache->HasTargetAtBase(0x240));
}

TEST_F(TargetCreation, ContainedOlderTargetsAreAbsorbedOnlyWithTheInsideOption) {
    for (const uint8_t mode : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(mode);
        cache->DropAll(true, true, false);
        ActiveGSOptions.TargetInsideLookupLevel = mode;
        Cache::Target* big = MakeTarget(0, 1, psm::C_32, 64, 64);
        Cache::Target* inner = MakeTarget(32, 1, psm::C_32, 64, 32);  // the second page row of big
        FillTexture(big->texture, [](int32_t, int32_t) { return 0x11111111u; });
        FillTexture(inner->texture, [](int32_t x, int32_t y) { return 0x77000000u | uint32_t(y) << 8 | uint32_t(x); });
        inner->validRGB = 1;  // colour only
        // Only these 16 rows hold drawn data, so only they may be copied. Shifted down by the
        // inner target's 32 rows they become rows 32 to 48 of big.
        inner->drawnRect = {0, 0, 64, 16};
        inner->lastDrawNumber = big->lastDrawNumber + 1;
        cache->AbsorbOverlappingTargets(*big, nullptr);
        // Without the option both targets stay in the list and nothing is merged.
        if (mode == 0) {
            EXPECT_EQ(ListOf(Cache::kColorTarget).size(), 2u);
            continue;
        }
        EXPECT_EQ(ListOf(Cache::kColorTarget), std::vector<Cache::Target*>{big});
        EXPECT_EQ(big->validRGB, 1);
        EXPECT_EQ(big->drawnRect, (GSRect{0, 32, 64, 48}));
        for (int32_t y = 0; y < 64; ++y)
            for (int32_t x = 0; x < 64; ++x) {
                const bool copied = y >= 32 && y < 48;
                // The colour comes from the inner target and the alpha stays big's, since the
                // inner alpha of 0x77 is not valid data. At (5, 40) the texel must be 0x11000805.
                const uint32_t expected = copied ? 0x11000000u | uint32_t(y - 32) << 8 | uint32_t(x) : 0x11111111u;
                ASSERT_EQ(TexelOf(big->texture, x, y), expected) << x << "," << y;
            }
    }
}

TEST_F(TargetCreation, RememberedSizesAgeOutAfter120VsyncsAndRiseToTheLargest) {
    EXPECT_EQ(cache->KnownTargetSize(0x40, 10, psm::C_32, 640, 448, false).height, 448);
    // After 120 agings the entry is still there; the 121 further down, counted from the use in
    // between, drop it, and the next call starts again from the size it passes.
    for (int vsync = 0; vsync < 120; ++vsync) cache->AgeTargetHeights();
    EXPECT_EQ(cache->KnownTargetSize(0x40, 10, psm::C_32, 100, 100, false).height, 448);  // the use resets the age
    for (int vsync = 0; vsync < 121; ++vsync) cache->AgeTargetHeights();
    const GSSize fresh = cache->KnownTargetSize(0x40, 10, psm::C_32, 100, 100, false);
    EXPECT_EQ(fresh.width, 100);
    EXPECT_EQ(fresh.height, 100);
    // Width and height rise separately: 640 x 64 over the remembered 100 x 100 gives 640 x 100.
    const GSSize raised = cache->KnownTargetSize(0x40, 10, psm::C_32, 640, 64, true);
    EXPECT_EQ(raised.width, 640);
    EXPECT_EQ(raised.height, 100);
    EXPECT_EQ(cache->KnownTargetSize(0x40, 10, psm::C_16, 8, 8, false).width, 8);  // another format, another key
}

TEST_F(TargetCreation, ASingleCoveringDirtyRegionCoversTheTargetExceptForAlphaOn32Bits) {
    Cache::Target* t = MakeTarget(0, 1, psm::C_32, 64, 32);
    t->validAlphaLow = t->validAlphaHigh = t->validRGB = 1;
    t->AddDirtyRegion({0, 0, 64, 32}, psm::C_32, 1, 0xF, true);
    EXPECT_TRUE(t->DirtyCoversTarget(0xF));
    EXPECT_FALSE(t->DirtyCoversTarget(0x8));
    // Adding a region that includes alpha withdraws both alpha halves here, while the colour stays
    // marked valid.
    EXPECT_EQ(t->validAlphaLow, 0);
    EXPECT_EQ(t->validAlphaHigh, 0);
    EXPECT_EQ(t->validRGB, 1);

    Cache::Target* z = MakeTarget(0x400, 1, psm::Z_32, 64, 32, Cache::kDepthTarget);
    z->AddDirtyRegion({0, 0, 64, 32}, psm::Z_32, 1, 0x8, true);
    EXPECT_TRUE(z->DirtyCoversTarget(0x8));  // alpha alone is enough for a depth format
    // The full-size region has to go first, since the next checks are about one region that is
    // smaller than the target.
    z->dirtyRegions.clear();
    z->AddDirtyRegion({0, 0, 32, 16}, psm::Z_32, 1, 0xF, true);
    z->drawnRect = {0, 0, 16, 16};
    // The region covers 32 x 16 of a 64 x 32 target, which is too little even though it encloses
    // the drawn 16 x 16.
    EXPECT_FALSE(z->DirtyCoversTarget(0xF));
    z->depthAliased = 1;
    EXPECT_TRUE(z->DirtyCoversTarget(0xF));  // the drawn part is all it holds
}

TEST_F(TargetCreation, ValidDataForAReadFollowsTheFormatsChannels) {
    struct Row {
        const char* why;
        uint32_t targetPsm;
        uint8_t rgb, low, high;
        uint32_t readPsm;
        bool colour, alpha;
        bool answer;
        uint32_t psmAfter;
        // Whether the call is expected to add a region that loads alpha from memory.
        bool alphaRegion;
    };
    const Row rows[] = {
        {"8-bit alpha from one half", psm::C_32, 0, 1, 0, psm::P_8H, false, true, true, psm::C_32, false},
        {"8-bit alpha from none", psm::C_32, 1, 0, 0, psm::P_8H, false, true, false, psm::C_32, false},
        {"low nibbles need the low half", psm::C_32, 1, 0, 1, psm::P_4HL, false, true, false, psm::C_32, false},
        {"high nibbles need the high half", psm::C_32, 1, 0, 1, psm::P_4HH, false, true, true, psm::C_32, false},
        {"4-bit indices need everything", psm::C_32, 1, 1, 0, psm::P_4, true, false, false, psm::C_32, false},
        {"8-bit indices read the colour", psm::C_32, 1, 0, 0, psm::P_8, true, false, true, psm::C_32, false},
        {"colour missing", psm::C_32, 0, 1, 1, psm::C_32, true, false, false, psm::C_32, false},
        {"24 bits read as 32 take memory's alpha", psm::C_24, 1, 0, 0, psm::C_32, true, true, true, psm::C_32, true},
        {"16-bit reads do not promote", psm::C_24, 1, 0, 0, psm::C_16, false, true, false, psm::C_24, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        cache->DropAll(true, true, false);
        Cache::Target* t = MakeTarget(0, 1, r.targetPsm, 64, 32);
        t->validRGB = r.rgb;
        t->validAlphaLow = r.low;
        t->validAlphaHigh = r.high;
        // More than a query: reading a C_24 target as C_32 changes the target's format to C_32 and
        // queues its alpha for loading. The format and the regions are therefore checked after the
        // call.
        EXPECT_EQ(t->HasValidDataForPsm(r.readPsm, r.colour, r.alpha), r.answer);
        EXPECT_EQ(t->TEX0.psm(), r.psmAfter);
        ASSERT_EQ(t->dirtyRegions.size(), r.alphaRegion ? 1u : 0u);
        if (r.alphaRegion) {
            EXPECT_EQ(t->dirtyRegions[0].rect, t->validRect);
            // Alpha alone, so that loading the region leaves the drawn colour untouched.
            EXPECT_EQ(t->dirtyRegions[0].rgba, 0x8u);
        }
    }
}

TEST_F(TargetCreation, AColourTargetTakesOverADepthBufferWithAPendingClear) {
    GSState::drawCounter = 7;
    Cache::Target* colour = MakeTarget(0x200, 2, psm::C_32, 128, 32);
    colour->AddDirtyRegion({0, 0, 32, 16}, psm::C_32, 2, 0xF, true);    // over the depth: keeps its alpha
    colour->AddDirtyRegion({0, 16, 64, 32}, psm::C_32, 2, 0x7, true);   // over the depth: nothing left
    colour->AddDirtyRegion({96, 0, 128, 32}, psm::C_32, 2, 0xF, true);  // beside it
    Cache::Target* depth = MakeTarget(0x200, 1, psm::Z_32, 64, 64, Cache::kDepthTarget);
    // The depth buffer's content is a clear that has not been carried out, so the colour target
    // can take it over as a clear value of its own.
    device->DeferDepthClear(depth->texture, 0.5f);

    ASSERT_TRUE(cache->ResizeAndClean(*colour, *depth));
    EXPECT_EQ(colour->unscaledSize.width, 128);
    // The larger of both in each direction: the width of 128 from the colour target, the height of
    // 64 from the depth buffer.
    EXPECT_EQ(colour->unscaledSize.height, 64);
    EXPECT_EQ(colour->texture->height, 64);
    EXPECT_EQ(colour->texture->state, GSTextureState::ClearPending);
    // The depth of 0.5 as a 32-bit value: half of 2^32 is 0x80000000.
    EXPECT_EQ(colour->texture->clearValue, 0x80000000u);
    // The depth buffer is 64 pixels wide and supplies the colour channels there. The first region
    // drops from 0xF to 0x8, the second from 0x7 to nothing and is removed, and the third starts
    // at x 96 and keeps its 0xF.
    ASSERT_EQ(colour->dirtyRegions.size(), 2u);
    EXPECT_EQ(colour->dirtyRegions[0].rgba, 0x8u);
    EXPECT_EQ(colour->dirtyRegions[1].rect, (GSRect{96, 0, 128, 32}));
    EXPECT_EQ(colour->dirtyRegions[1].rgba, 0xFu);
    EXPECT_EQ(colour->depthAliased, 1);
    EXPECT_EQ(colour->is32BitFormat, 1);
    // Passing 0 x 0 cannot raise the remembered size, so the answer shows what the resize stored.
    EXPECT_EQ(cache->KnownTargetSize(0x200, 2, psm::C_32, 0, 0, false).height, 64);
    // The resize replaces a texture, so the counter has to lose the old bytes as well as gain the
    // new ones.
    uint64_t counted = 0;
    for (const Cache::Target* t : Targets()) counted += Cache::CountedBytes(t->texture);
    EXPECT_EQ(cache->targetMemoryUsage, counted);

    // At 128 rows it is taller than the colour target's 64, so taking it over needs a new texture,
    // and both the first try and the pool's retry are made to fail.
    Cache::Target* tall = MakeTarget(0x600, 1, psm::Z_32, 64, 128, Cache::kDepthTarget);
    device->FailNextAllocations(2);
    EXPECT_FALSE(cache->ResizeAndClean(*colour, *tall));
    // After a failed resize the target keeps its old size.
    EXPECT_EQ(colour->unscaledSize.height, 64);
}

}  // namespace
