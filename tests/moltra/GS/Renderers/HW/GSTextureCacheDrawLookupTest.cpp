// The draw's target lookup: which target a request gets, which targets it leaves, and how a target of the
// other kind is converted. Texel checks: oracle the convert-shader rules (GSConvertShaderRules.h) the headless
// device draws through, read back into local memory by the cache's own read-back; exact.

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "moltra/GS/Renderers/Common/GSConvertShaderRules.h"
#include "tests/common/LogCapture.h"
#include "tests/moltra/GS/Renderers/HW/GSTextureCacheTestSupport.h"

namespace {

using testing_support::Tex0;
using testing_support::TextureCacheTest;
using Cache = GSTextureCache;

// Drives the cache's draw target lookup with tables of cases: targets are made by hand, a request
// is resolved, and the outcome is compared with the row. The first test names its targets, so that
// a row can state the result and both target lists as names. The other two give a target of the
// opposite kind a pending clear or real texels and check that the new target gets the same data in
// its own format. Each case first empties the cache, because targets left by an earlier row could
// be found by the next lookup.
struct TargetSpec {
    std::string name;
    int32_t type;
    uint32_t bp, bw, psm;
    GSSize size;
    uint32_t age = 0;
};

// One case of the table: the targets present, the request, and what must be left. colourAfter and
// depthAfter are compared in list order, front first, so a lookup that reorders a list fails too.
struct LookupRow {
    const char* why;
    std::vector<TargetSpec> before;  // entered back to front: the first one ends at the front
    std::function<void(Cache::TargetRequest&)> request;
    std::string result;  // a name, "new" for a target the lookup made, "" for none
    std::vector<std::string> colourAfter, depthAfter;
    bool disableDepth = false;
    bool shuffleSource8 = false;        // the request samples a P_8 source
    std::vector<std::string> log = {};  // the lookup's own lines: none of these cases passes a target over
};

class DrawLookup : public TextureCacheTest {
protected:
    // Turns a target list into names, keeping its order. A pointer absent from names must come
    // from the lookup, so it is reported as new.
    std::vector<std::string> NamesOf(int32_t type, const std::map<const Cache::Target*, std::string>& names) {
        std::vector<std::string> out;
        for (const Cache::Target* t : ListOf(type)) {
            const auto it = names.find(t);
            out.push_back(it == names.end() ? "new" : it->second);
        }
        return out;
    }
};

TEST_F(DrawLookup, RequestsFindConvertOrLeaveTargets) {
    const TargetSpec colourA{"A", Cache::kColorTarget, 0x100, 1, psm::C_32, {64, 32}};
    // Same base as A but twice as wide and older; placed behind A, it must stay in the list when A
    // answers the request.
    const TargetSpec colourB{"B", Cache::kColorTarget, 0x100, 2, psm::C_32, {128, 32}, 5};
    const auto basic = [](Cache::TargetRequest& q) {
        q.TEX0 = {Tex0(0x100, 1, psm::C_32)};
        q.size = {64, 32};
        q.drawRect = {0, 0, 64, 32};
    };
    // The fourth row's target starts at block 0xE0 and is 64 x 128, four pages of 32 blocks up to
    // 0x15F, so the requested base 0x100 is its second page and not its start.
    const std::vector<LookupRow> rows = {
        {"the front target at the base ends the pass", {colourA, colourB}, basic, "A", {"A", "B"}, {}},
        {"a depth target at the base is converted and stays",
         {{"Z", Cache::kDepthTarget, 0x100, 1, psm::Z_32, {64, 32}}},
         basic,
         "new",
         {"new"},
         {"Z"}},
        {"no conversion without depth support",
         {{"Z", Cache::kDepthTarget, 0x100, 1, psm::Z_32, {64, 32}}},
         basic,
         "",
         {},
         {"Z"},
         true},
        {"a base inside a target is no match without the inside option",
         {{"W", Cache::kColorTarget, 0xE0, 1, psm::C_32, {64, 128}}},
         basic,
         "",
         {"W"},
         {}},
        {"a conversion candidate two vsyncs old is not used",
         {{"Z", Cache::kDepthTarget, 0x100, 1, psm::Z_16, {64, 64}, 2}},
         [&](Cache::TargetRequest& q) {
             // This row and the next make the same request; the Z_16 candidate's age, 2 here and 0
             // there, is the sole difference.
             basic(q);
             q.used = false;
             q.preserveRGB = true;
         },
         "",
         {},
         {"Z"}},
        {"a fresh conversion candidate is used",
         {{"Z", Cache::kDepthTarget, 0x100, 1, psm::Z_16, {64, 64}, 0}},
         [&](Cache::TargetRequest& q) {
             basic(q);
             q.used = false;
             q.preserveRGB = true;
         },
         "new",
         {"new"},
         {"Z"}},
        {"a shuffle of a P_8 source over 16 bits falls through to the width test",
         {{"S", Cache::kColorTarget, 0x100, 1, psm::C_16, {64, 64}}},
         [&](Cache::TargetRequest& q) {
             basic(q);
             q.TEX0 = {Tex0(0x100, 1, psm::C_16)};
             q.isShuffle = q.preserveRGB = q.preserveAlpha = true;
         },
         "S",
         {"S"},
         {},
         false,
         true},
        {"and a shuffle at another width deletes it",
         {{"S", Cache::kColorTarget, 0x100, 2, psm::C_16, {128, 64}}},
         [&](Cache::TargetRequest& q) {
             // Same request as the row above, but the target is two pages wide and the request
             // one, so it is neither reused nor kept.
             basic(q);
             q.TEX0 = {Tex0(0x100, 1, psm::C_16)};
             q.isShuffle = q.preserveRGB = q.preserveAlpha = true;
         },
         "",
         {},
         {},
         false,
         true},
    };
    for (const LookupRow& r : rows) {
        SCOPED_TRACE(r.why);
        cache->DropAll(true, true, false);
        // Set for every row, so a row that turns depth support off does not affect the next.
        ActiveGSOptions.UserHacks_DisableDepthSupport = r.disableDepth;
        std::map<const Cache::Target*, std::string> names;
        // Each new target goes to the front of its list, so the row's targets are made last to
        // first.
        for (auto it = r.before.rbegin(); it != r.before.rend(); ++it) {
            Cache::Target* t = MakeTarget(it->bp, it->bw, it->psm, it->size.width, it->size.height, it->type);
            t->validRGB = 1;
            t->age = it->age;
            names[t] = it->name;
        }
        Cache::TargetRequest q;
        r.request(q);
        // Declared outside the branch because the request keeps a raw pointer, which must stay
        // valid during the lookup.
        std::unique_ptr<Cache::Source> source;
        if (r.shuffleSource8) {
            source = std::make_unique<Cache::Source>(GIFRegTEX0{Tex0(0x2000, 2, psm::P_8)}, GIFRegTEXA{0});
            q.source = source.get();
        }
        testing_support::LogCapture log;
        Cache::Target* found = cache->ResolveDrawTarget(q);
        std::vector<std::string> lookupLines;
        for (const std::string& line : log.Lines())
            if (line.find("Ignoring target at") != std::string::npos) lookupLines.push_back(line);
        EXPECT_EQ(lookupLines, r.log);
        if (r.result.empty()) {
            EXPECT_EQ(found, nullptr);
        } else {
            ASSERT_NE(found, nullptr);
            // count is asked first because names[found] would insert an empty name for an unknown
            // target, and NamesOf would then report it as empty rather than new.
            EXPECT_EQ(names.count(found) ? names[found] : "new", r.result);
            EXPECT_EQ(found->readbackDrawCounter, 0);
        }
        EXPECT_EQ(NamesOf(Cache::kColorTarget, names), r.colourAfter);
        EXPECT_EQ(NamesOf(Cache::kDepthTarget, names), r.depthAfter);
    }
}

// A pending clear of the candidate becomes a deferred clear of the new target, in the other kind's terms.
TEST_F(DrawLookup, PendingClearsAreConvertedToTheOtherKind) {
    struct Row {
        const char* why;
        int32_t candidateType;
        uint32_t candidatePsm;
        uint32_t clearValue;  // the candidate texture's clear bits: a colour, or a float depth
        uint32_t requestPsm;
        uint32_t expected;  // the new texture's clear bits
    };
    // Maps an integer depth word to the bits of the float that a depth texture holds, the form its
    // clear value takes.
    const auto depthBits = [](uint64_t z) { return std::bit_cast<uint32_t>(GSConvertDepthOfWord(z)); };
    // Worked values: a depth of 0.25 is 0.25 * 2^32 = 0x40000000. Word 0x8421 has a 1 in each of
    // its four fields; the 5-bit ones move up by 3 to 0x08 and the top bit becomes 0x80, giving
    // 0x80080808. Colour 0x80FF00FF packs to 0x8000 | 31 << 10 | 0 << 5 | 31 = 0xFC1F. Colour
    // 0x12345678 loses its top byte and leaves 0x345678.
    const Row rows[] = {
        {"depth to 32-bit colour", Cache::kDepthTarget, psm::Z_32, std::bit_cast<uint32_t>(0.25f), psm::C_32,
         0x40000000},
        {"depth to 16-bit colour moves the 5-5-5-1 fields up", Cache::kDepthTarget, psm::Z_16, depthBits(0x8421),
         psm::C_16, 0x80080808},
        {"16-bit colour to 16-bit depth packs the fields", Cache::kColorTarget, psm::C_16, 0x80FF00FF, psm::Z_16,
         depthBits(0xFC1F)},
        {"colour to 24-bit depth keeps the low 24 bits", Cache::kColorTarget, psm::C_32, 0x12345678, psm::Z_24,
         depthBits(0x345678)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        cache->DropAll(true, true, false);
        Cache::Target* m = MakeTarget(0x200, 1, r.candidatePsm, 64, 64, r.candidateType);
        m->validRGB = 1;
        // The state is set by hand, as if a clear had been requested and not yet carried out;
        // clearValue then stands for the whole contents.
        m->texture->state = GSTextureState::ClearPending;
        m->texture->clearValue = r.clearValue;
        Cache::TargetRequest q;
        q.TEX0 = {Tex0(0x200, 1, r.requestPsm)};
        q.size = {64, 64};
        // The two kinds are 0 and 1, so this asks for the other one.
        q.type = 1 - r.candidateType;
        q.drawRect = {0, 0, 8, 8};  // the candidate's contents are kept
        Cache::Target* t = cache->ResolveDrawTarget(q);
        ASSERT_NE(t, nullptr);
        ASSERT_NE(t, m);
        EXPECT_EQ(t->texture->state, GSTextureState::ClearPending);
        EXPECT_EQ(t->texture->clearValue, r.expected);
    }
}

// A candidate with contents is drawn into the new target through the shader its two depths choose.
TEST_F(DrawLookup, CandidateContentsReachTheNewTargetThroughTheConvertShaders) {
    struct Row {
        const char* why;
        int32_t candidateType;
        uint32_t candidatePsm, requestPsm;
        uint32_t shader;
        uint32_t readMask;   // the bits the new target holds
        uint32_t memoryPsm;  // a format that reads the new target's words whole
    };
    const Row rows[] = {
        {"depth to colour", Cache::kDepthTarget, psm::Z_32, psm::C_32, shader_convert::kDepth32ToRgba8, 0xFFFFFFFF,
         psm::C_32},
        {"colour to 24-bit depth", Cache::kColorTarget, psm::C_32, psm::Z_24, shader_convert::kRgba8ToDepth24,
         0x00FFFFFF, psm::Z_32},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        cache->DropAll(true, true, false);
        Cache::Target* m = MakeTarget(0x200, 1, r.candidatePsm, 64, 32, r.candidateType);
        m->validRGB = m->validAlphaLow = m->validAlphaHigh = 1;
        // Each texel gets its own value, for example (5, 3) gives 0x00A00305. The word stays below
        // 2^24, so a 32-bit float depth can hold it exactly and the comparison needs no tolerance.
        const auto word = [](int32_t x, int32_t y) { return 0x00A00000u | uint32_t(y) << 8 | uint32_t(x); };
        FillTexture(m->texture, [&](int32_t x, int32_t y) {
            return r.candidateType == Cache::kDepthTarget ? std::bit_cast<uint32_t>(GSConvertDepthOfWord(word(x, y)))
                                                          : word(x, y);
        });
        Cache::TargetRequest q;
        q.TEX0 = {Tex0(0x200, 1, r.requestPsm)};
        q.size = {64, 32};
        q.type = 1 - r.candidateType;
        q.drawRect = {0, 0, 8, 8};
        // Forgets the setup's calls, so the search below sees the lookup's draws alone.
        device->ClearCalls();
        Cache::Target* t = cache->ResolveDrawTarget(q);
        ASSERT_NE(t, nullptr);
        bool drawn = false;
        for (const GSHeadlessCall& c : CallsOf(7))
            drawn |= c.source == m->texture && ConvertShaderOf(c.shader) == r.shader;
        EXPECT_TRUE(drawn);
        // Marks the whole target as drawn, so the read-back covers all 64 x 32 texels checked
        // below and not just the 8 x 8 draw.
        t->drawnRect = {0, 0, 64, 32};
        cache->ReadTargetToLocalMemory(*t, t->drawnRect);
        for (int32_t y = 0; y < 32; ++y)
            for (int32_t x = 0; x < 64; ++x)
                ASSERT_EQ(GSPixelFormatTable[r.memoryPsm].readPixel(*memory, x, y, 0x200, 1) & r.readMask,
                          word(x, y) & r.readMask)
                    << x << "," << y;
    }
}

}  // namespace
