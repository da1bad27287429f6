// The copy and stretch slots on lavapipe, pixels read back. The oracles: the headless device, which draws every
// convert shader with a rule on the CPU (GSConvertShaderRules.h), for the stretches of the same textures (±1 for
// UNORM bytes, exact for words and depths); the clear values for copies of cleared textures; the commands
// recorded at the entry table for what is drawn and how.

#include <gmock/gmock.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>

#include "moltra/GS/GSClut.h"
#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/GSSwizzle.h"
#include "moltra/GS/Renderers/Common/GSConvertPipelines.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSTextureCache.h"
#include "moltra/GS/Renderers/Headless/GSDeviceHeadless.h"
#include "tests/moltra/GS/Renderers/ConvertTexels.h"
#include "tests/moltra/GS/Renderers/Vulkan/VKTestSupport.h"

namespace {

using namespace shader_convert;
using convert_texels::PatternFor;
using convert_texels::SourceFormatOf;
using testing::ElementsAre;
using vk_test::ScopedVkEntry;
namespace usage = gs_texture_usage;
namespace format = gs_texture_format;


// A depth-stencil format takes the depth-stencil usage whether it is read or written, so the
// target flag decides only for the other formats.
uint8_t usageOf(uint8_t f, bool target) {
    if (f == format::kDepthStencil) return usage::kDepthStencil;
    return target ? usage::kRenderTarget : usage::kSampled;
}

class VKCopiesTest : public vk_test::VKTest {
protected:
    // The base set-up runs first. A fatal failure here makes gtest skip the test body, so the
    // tests may use the device without checking it again.
    void SetUp() override {
        VKTest::SetUp();
        ASSERT_TRUE(CreateDevice()) << LinesText();
    }

    // The same texture on both devices, holding the same bytes.
    struct Pair {
        // Both sides are owned here, so a test must keep the pair alive for as long as it passes
        // the raw pointers to StretchCopy.
        std::unique_ptr<GSTextureVK> gpu;
        std::unique_ptr<GSTexture> cpu;
    };
    // Takes tightly packed rows, h of them at RowBytes(w) each, and gives both devices that same
    // data. Any later difference between the two sides then comes from the draw and not from the
    // set-up.
    Pair MakePair(uint8_t usageType, int32_t w, int32_t h, uint8_t f, const std::vector<uint8_t>& bytes) {
        Pair p;
        p.gpu = GSTextureVK::Create(*device, usageType, f, w, h, 1);
        EXPECT_NE(p.gpu, nullptr) << LinesText();
        const uint32_t rowBytes = p.gpu->RowBytes(static_cast<uint32_t>(w));
        EXPECT_TRUE(p.gpu->UploadRect({0, 0, w, h}, bytes.data(), rowBytes, 0));
        p.cpu.reset(headless.AllocateTexture(usageType, w, h, 1, f));
        auto* cpu = static_cast<GSTextureHeadless*>(p.cpu.get());
        // The headless level has its own pitch, which need not equal the packed row, so the rows
        // are placed one at a time. A single copy of the whole block would shear the image
        // wherever the two differ.
        for (int32_t y = 0; y < h; ++y)
            std::memcpy(cpu->LevelData(0) + size_t(y) * cpu->LevelPitch(0), &bytes[size_t(y) * rowBytes], rowBytes);
        return p;
    }
    // Strips the level pitch again, giving the packed layout that was handed to MakePair. The
    // result can then be compared offset by offset with what GpuBytes returns.
    std::vector<uint8_t> CpuBytes(GSTexture& t) {
        auto& cpu = static_cast<GSTextureHeadless&>(t);
        const uint32_t rowBytes = cpu.RowBytes(static_cast<uint32_t>(t.width));
        std::vector<uint8_t> out;
        for (int32_t y = 0; y < t.height; ++y) {
            const uint8_t* row = cpu.LevelData(0) + size_t(y) * cpu.LevelPitch(0);
            out.insert(out.end(), row, row + rowBytes);
        }
        return out;
    }
    std::vector<uint8_t> GpuBytes(GSTextureVK& t) { return vk_test::ReadBack(*device, t, {0, 0, t.width, t.height}); }

    // gtest builds a new fixture for each test, so no headless texture or state carries over from
    // one test to the next.
    GSDeviceHeadless headless;
};

// Compares a read-back with the oracle by the destination's format: bytes within one for UNORM, words and
// floats exactly. Reports the first texel that differs.
void expectSameTexels(uint8_t f, const std::vector<uint8_t>& got, const std::vector<uint8_t>& want,
                      const std::string& what) {
    // A fatal assertion in a helper returns from the helper alone. The caller goes on to its next
    // case, and the check keeps the loop below from indexing past the shorter vector.
    ASSERT_EQ(got.size(), want.size()) << what;
    const bool unorm = f == format::kColor || f == format::kUNorm16Color;
    // The step is the size of one compared element, not of one texel: an RGBA8 texel is four
    // elements of one byte, and a 16-bit UNORM texel is compared channel by channel. Everything
    // else is taken as 32-bit words, so floats must match in every bit.
    const size_t step = f == format::kUNorm16Color || f == format::kUInt16 ? 2 : (unorm ? 1 : 4);
    for (size_t at = 0; at < got.size(); at += step) {
        // Both start at zero because the copies fill just the low step bytes on a little-endian
        // host. For a one-byte element of 0x7F, g becomes 0x0000007F.
        uint32_t g = 0, w = 0;
        std::memcpy(&g, &got[at], step);
        std::memcpy(&w, &want[at], step);
        // The widening to signed 64 bits keeps the difference from wrapping. With g = 0 and w = 1
        // it is -1 and passes, where unsigned subtraction would give 0xFFFFFFFF.
        const bool same = unorm ? std::abs(static_cast<int64_t>(g) - static_cast<int64_t>(w)) <= 1 : g == w;
        if (!same) {
            ADD_FAILURE() << what << ": element " << at / step << " is " << std::hex << g << ", expected " << w;
            return;
        }
    }
}

TEST_F(VKCopiesTest, EveryConvertSelectorWritesWhatTheHeadlessDeviceDoes) {
    // For example, the centre of target pixel 1 falls at 1.5 / 16 x 8 = 0.75 in the source. That
    // is inside texel 0 and a quarter of the way from its centre at 0.5 to the next at 1.5, so the
    // weights are 3/4 and 1/4.
    constexpr int32_t kSource = 8, kTarget = 16;  // twice as large: nearest never ties, bilinear weighs 1/4, 3/4
    uint32_t seed = 1;
    int drawn = 0;
    for (const uint32_t selector : ConvertPipelineSelectorList()) {
        const uint32_t shader = ConvertSelectorShader(selector);
        const GSConvertShaderRule* rule = GSConvertShaderRuleOf(shader);
        // Without a rule the headless device has nothing to compare with. The stencil shaders need
        // a depth-stencil target and an open pass, and have a test of their own further down.
        if (!rule || rule->output == GSConvertOutput::Stencil) continue;
        const uint8_t in = SourceFormatOf(shader), out = ConvertPipelineTargetFormat(selector);
        // Bilinear variants filter in the shader; COPY also through the sampler.
        std::vector<bool> linears = {ConvertSelectorBilinear(selector)};
        // With all channels written, the plain copy is run both ways, which is the one case here
        // where the sampler's filter and not the selector decides the result.
        if (shader == kCopy && ConvertSelectorMask(selector) == 0xF) linears = {false, true};
        for (const bool linear : linears) {
            const std::string what = fmt::format("{} {:#x} {}", ConvertShaderEntryPoint(shader), selector,
                                                 linear ? "bilinear" : "nearest");
            SCOPED_TRACE(what);
            // The seed moves on before each pattern, so source and target hold different bytes and
            // no two cases share theirs. A draw that wrote nothing, or a result left from an
            // earlier case, would show.
            Pair source = MakePair(usageOf(in, false), kSource, kSource, in, PatternFor(in, kSource * kSource, ++seed));
            // The destination holds bytes of its own, which the channels outside the mask keep.
            Pair target = MakePair(usageOf(out, true), kTarget, kTarget, out,
                                   PatternFor(out == format::kFloat32 ? format::kDepthStencil : out,
                                              kTarget * kTarget, ++seed));
            const GSRectF all{0, 0, 1, 1}, whole{0, 0, kTarget, kTarget};
            device->StretchCopy(source.gpu.get(), all, target.gpu.get(), whole, selector, linear);
            headless.StretchCopy(source.cpu.get(), all, target.cpu.get(), whole, selector, linear);
            // The whole target is compared, channels outside the mask included, so a write that
            // ignores the mask fails as surely as a wrong colour does.
            expectSameTexels(out, GpuBytes(*target.gpu), CpuBytes(*target.cpu), what);
            ++drawn;
        }
    }
    // The sum is 64. It guards against the skips above swallowing cases in silence: a selector
    // added to or taken from the list, or a shader gaining a rule, changes the count and has to be
    // accounted for here.
    EXPECT_EQ(drawn, 73 - 4 - 6 + 1);  // no DATM (stencil) or address-driven shaders; COPY twice
}

// The convert shaders the texture cache relies on, on every input they can meet: each 8-bit channel through all
// 256 values (each channel a different permutation of them, so that no two channels move together), and 4096
// depths spread over 0 ... 2^32 - 1 with the values around 2^24 among them, stored as the depth target holds
// them (Z x 2^-32 as a float). Oracle: the headless device's rules; the results must be equal.
TEST_F(VKCopiesTest, ConvertShadersAgreeWithTheHeadlessDeviceOnEveryInput) {
    std::vector<uint8_t> colours(256 * 4);
    for (uint32_t x = 0; x < 256; ++x) {
        colours[x * 4 + 0] = static_cast<uint8_t>(x);
        colours[x * 4 + 1] = static_cast<uint8_t>(255 - x);
        // An odd factor is what makes these permutations: it can be inverted modulo 256, so no
        // value repeats. The channel runs 3, 80, 157, 234, 55 and so on; an even factor would
        // leave half the values untested.
        colours[x * 4 + 2] = static_cast<uint8_t>(x * 77 + 3);
        colours[x * 4 + 3] = static_cast<uint8_t>(x * 139 + 200);
    }
    constexpr int32_t kDepthSide = 64;
    std::vector<uint8_t> depths(kDepthSide * kDepthSide * 4);
    for (uint32_t i = 0; i < kDepthSide * kDepthSide; ++i) {
        // Divides the range evenly with rounding, so that i = 0 gives 0, i = 1 gives 1048832 and i
        // = 4095 gives exactly 0xFFFFFFFF. The product reaches about 2^44, hence the 64-bit
        // arithmetic.
        uint64_t z = (uint64_t{0xFFFFFFFF} * i + 2047) / 4095;
        // The even steps are about a million apart and would miss the place where a float's 24-bit
        // significand stops holding every integer. Eight entries from the middle of the range are
        // given up for 16777212 ... 16777219.
        if (i >= 2048 && i < 2056) z = (uint64_t{1} << 24) - 4 + (i - 2048);  // 2^24 - 4 ... 2^24 + 3
        // The scaling in double is exact and the rounding happens once, in the cast. Neighbouring
        // inputs can therefore meet: 2^24 + 1 is stored as 2^24, and 0xFFFFFFFF becomes 1.0f. Both
        // devices receive the value after that rounding.
        const float d = static_cast<float>(std::ldexp(static_cast<double>(z), -32));
        std::memcpy(&depths[i * 4], &d, 4);
    }
    const uint32_t kShaders[] = {kCopy, kDepthCopy, kRgb5a1To16Bits, kRtaCorrection, kRtaDecorrection,
                                 kDepth32To16Bits, kDepth32To32Bits, kDepth32ToRgba8, kDepth32ToRgb8, kDepth16ToRgb5a1,
                                 kRgba8ToDepth32, kRgba8ToDepth24, kRgba8ToDepth16, kRgb5a1ToDepth16, kDepth32ToDepth24};
    std::vector<uint32_t> seen;
    for (const uint32_t selector : ConvertPipelineSelectorList()) {
        const uint32_t shader = ConvertSelectorShader(selector);
        // Keeps the nearest variants of the listed shaders. The copy and the RTA correction are
        // taken with all four channels written, since a partial mask would compare bytes that were
        // in the target before the draw.
        if (std::find(std::begin(kShaders), std::end(kShaders), shader) == std::end(kShaders) ||
            ConvertSelectorBilinear(selector) ||
            ((shader == kCopy || shader == kRtaCorrection) && ConvertSelectorMask(selector) != 0xF))
            continue;
        const std::string what = fmt::format("{} {:#x}", ConvertShaderEntryPoint(shader), selector);
        SCOPED_TRACE(what);
        const uint8_t in = SourceFormatOf(shader), out = ConvertPipelineTargetFormat(selector);
        const bool depthIn = in == format::kDepthStencil;
        // The target gets the same size as the source, so every pixel centre lands on a texel
        // centre and each input is converted once, unfiltered. Colours form one row of 256 texels,
        // depths a square of 64 x 64.
        const int32_t w = depthIn ? kDepthSide : 256, h = depthIn ? kDepthSide : 1;
        Pair source = MakePair(usageOf(in, false), w, h, in, depthIn ? depths : colours);
        Pair target = MakePair(usageOf(out, true), w, h, out,
                               PatternFor(out == format::kFloat32 ? format::kDepthStencil : out, size_t(w * h), 9));
        const GSRectF all{0, 0, 1, 1}, whole{0, 0, static_cast<float>(w), static_cast<float>(h)};
        device->StretchCopy(source.gpu.get(), all, target.gpu.get(), whole, selector, false);
        headless.StretchCopy(source.cpu.get(), all, target.cpu.get(), whole, selector, false);
        const std::vector<uint8_t> got = GpuBytes(*target.gpu), want = CpuBytes(*target.cpu);
        ASSERT_EQ(got.size(), want.size());
        // Chosen as in expectSameTexels, but used here to count and locate differing elements. The
        // comparison itself is bit for bit, with no tolerance for UNORM.
        const size_t step = out == format::kUNorm16Color || out == format::kUInt16 ? 2 : (out == format::kColor ? 1 : 4);
        // The size of the buffer stands for "none found yet", as no element can start there.
        size_t wrong = 0, first = got.size();
        for (size_t at = 0; at < got.size(); at += step)
            if (std::memcmp(&got[at], &want[at], step) != 0) {
                if (first == got.size()) first = at;
                ++wrong;
            }
        if (wrong) {
            uint32_t g = 0, e = 0, input = 0;
            std::memcpy(&g, &got[first], step);
            std::memcpy(&e, &want[first], step);
            // The quotient in brackets is the number of bytes a target texel takes. For a 256 x 1
            // RGBA8 target it is 1024 / 256 = 4, so a difference at byte 1022 belongs to texel
            // 255. Source and target texels correspond one to one, so the same number finds the
            // input.
            const size_t texel = first / (got.size() / size_t(w * h));
            // Colours and depths both take four bytes a texel, so one read serves either. For a
            // depth the message shows the bits of the float, not Z.
            std::memcpy(&input, &(depthIn ? depths : colours)[texel * 4], 4);
            ADD_FAILURE() << wrong << " elements differ; the first, of texel " << texel << " (input " << std::hex
                          << input << "), is " << g << ", expected " << e;
        }
        seen.push_back(shader);
    }
    // A listed shader that the selector list lacks, or that the filter above drops, would
    // otherwise pass without having been drawn.
    for (const uint32_t shader : kShaders)
        EXPECT_NE(std::find(seen.begin(), seen.end(), shader), seen.end()) << ConvertShaderEntryPoint(shader);
}

// Asks the device for linear and the oracle for nearest, and expects the same depths. Bytes that
// make up one number cannot be blended separately: 0x00FF and 0x0100 averaged byte by byte give a
// low byte of about 0x80 and so a value far from both.
TEST_F(VKCopiesTest, LinearIsForcedOffForColourBytesIntoDepth) {
    uint32_t seed = 100;
    for (const uint32_t shader : {kRgba8ToDepth32, kRgba8ToDepth24, kRgba8ToDepth16, kRgb5a1ToDepth16}) {
        SCOPED_TRACE(ConvertShaderEntryPoint(shader));
        Pair source = MakePair(usage::kSampled, 8, 8, format::kColor, PatternFor(format::kColor, 64, ++seed));
        Pair target = MakePair(usage::kRenderTarget, 16, 16, format::kFloat32,
                               PatternFor(format::kFloat32, 256, ++seed));
        // A selector carries the shader in its low bits and the channel mask from bit 8 up. The
        // shift binds tighter than the or, so this adds a mask of all four channels.
        const uint32_t key = shader | 0xF << 8;
        device->StretchCopy(source.gpu.get(), {0, 0, 1, 1}, target.gpu.get(), {0, 0, 16, 16}, key, true);
        headless.StretchCopy(source.cpu.get(), {0, 0, 1, 1}, target.cpu.get(), {0, 0, 16, 16}, key, false);
        expectSameTexels(format::kFloat32, GpuBytes(*target.gpu), CpuBytes(*target.cpu), "forced nearest");
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Texture copies.

TEST_F(VKCopiesTest, AnEmptyRectangleRecordsNothing) {
    auto a = GSTextureVK::Create(*device, usage::kRenderTarget, format::kColor, 8, 8, 1);
    auto b = GSTextureVK::Create(*device, usage::kRenderTarget, format::kColor, 8, 8, 1);
    // Opened after the textures exist, so that nothing recorded while creating them can reach the
    // log.
    vk_test::CommandLog log;
    const double copies = GSGlobalPerfCounters.counters[gs_perf_counter::kTextureCopies];
    ScopedVkEntry<vkCmdCopyImage> copy([](auto...) { ADD_FAILURE() << "copied"; });
    // The rectangles are left, top, right, bottom: one has no width, one has no height, and the
    // last is inverted, its right edge at 4 lying before its left edge at 5. All three must count
    // as empty.
    for (const GSRect r : {GSRect{4, 4, 4, 8}, GSRect{4, 4, 8, 4}, GSRect{5, 0, 4, 8}})
        device->CopyTextureRect(a.get(), b.get(), r, 0, 0);
    EXPECT_TRUE(log.names().empty());
    EXPECT_EQ(GSGlobalPerfCounters.counters[gs_perf_counter::kTextureCopies], copies);
}

// The clear covers just part of the target, so it cannot be handed over as a pending state without
// losing the border. The device has to write the colour into the 64 x 64 square at (16, 16) and
// keep the pixels around it.
TEST_F(VKCopiesTest, ACopyOfAClearedSourceClearsExactlyItsRectangle) {
    auto source = GSTextureVK::Create(*device, usage::kRenderTarget, format::kColor, 64, 64, 1);
    const std::vector<uint8_t> before = PatternFor(format::kColor, 96 * 96, 7);
    auto target = GSTextureVK::Create(*device, usage::kRenderTarget, format::kColor, 96, 96, 1);
    ASSERT_TRUE(target->UploadRect({0, 0, 96, 96}, before.data(), 96 * 4, 0));
    // The four bytes all differ, so swapped channels would show. Read back as a little-endian word
    // the colour is the same number, with 0x10 in the first byte.
    device->DeferColorClear(source.get(), 0x80402010);
    {
        // The hook does not pass the call on, so any image copy fails the test. The scope removes
        // it before the read-back, which is not what is being tested.
        ScopedVkEntry<vkCmdCopyImage> copy([](auto...) { ADD_FAILURE() << "copied"; });
        device->CopyTextureRect(source.get(), target.get(), {0, 0, 64, 64}, 16, 16);
    }
    const std::vector<uint8_t> after = GpuBytes(*target);
    for (int32_t y = 0; y < 96; ++y)
        for (int32_t x = 0; x < 96; ++x) {
            const bool inside = x >= 16 && x < 80 && y >= 16 && y < 80;
            uint32_t got, want;
            std::memcpy(&got, &after[(y * 96 + x) * 4], 4);
            std::memcpy(&want, &before[(y * 96 + x) * 4], 4);
            ASSERT_EQ(got, inside ? 0x80402010u : want) << x << ", " << y;
        }
    // The copy needs the source's clear value but not its pixels, so the source must not have been
    // cleared for real on the way.
    EXPECT_EQ(source->state, GSTextureState::ClearPending);
}

// The rectangle covers the whole target, so none of its old pixels has to survive and the pending
// clear can be passed on as state. Not one command may be recorded, unlike the partial copy above.
TEST_F(VKCopiesTest, AFullCopyOfAClearedSourceMovesTheClear) {
    auto source = GSTextureVK::Create(*device, usage::kRenderTarget, format::kColor, 32, 32, 1);
    auto target = GSTextureVK::Create(*device, usage::kRenderTarget, format::kColor, 32, 32, 1);
    device->DeferColorClear(source.get(), 0x11223344);
    vk_test::CommandLog log;
    device->CopyTextureRect(source.get(), target.get(), {0, 0, 32, 32}, 0, 0);
    EXPECT_TRUE(log.names().empty());
    EXPECT_EQ(target->state, GSTextureState::ClearPending);
    EXPECT_EQ(target->clearValue, 0x11223344u);
}

TEST_F(VKCopiesTest, CopiesMovePixelsAndASelfCopyUsesTheSelfLayout) {
    const std::vector<uint8_t> bytes = PatternFor(format::kColor, 16 * 16, 9);
    auto source = GSTextureVK::Create(*device, usage::kRenderTarget, format::kColor, 16, 16, 1);
    auto target = GSTextureVK::Create(*device, usage::kRenderTarget, format::kColor, 16, 16, 1);
    ASSERT_TRUE(source->UploadRect({0, 0, 16, 16}, bytes.data(), 64, 0));
    // The target starts with the source's own bytes, so its pixels at (9, 10) differ from those at
    // (2, 3) in the source. Finding the latter there proves that the copy honoured both positions.
    ASSERT_TRUE(target->UploadRect({0, 0, 16, 16}, bytes.data(), 64, 0));
    const double copies = GSGlobalPerfCounters.counters[gs_perf_counter::kTextureCopies];
    device->CopyTextureRect(source.get(), target.get(), {2, 3, 6, 5}, 9, 10);
    EXPECT_EQ(GSGlobalPerfCounters.counters[gs_perf_counter::kTextureCopies], copies + 1);
    const std::vector<uint8_t> moved = GpuBytes(*target);
    // The rectangle is 4 pixels wide and 2 high. For its first row the target bytes run from (10 x
    // 16 + 9) x 4 = 676 to 692, and the source bytes from (3 x 16 + 2) x 4 = 200 to 216.
    for (int32_t y = 0; y < 2; ++y)
        EXPECT_EQ(std::vector<uint8_t>(&moved[((10 + y) * 16 + 9) * 4], &moved[((10 + y) * 16 + 13) * 4]),
                  std::vector<uint8_t>(&bytes[((3 + y) * 16 + 2) * 4], &bytes[((3 + y) * 16 + 6) * 4]));

    std::vector<VkImageLayout> layouts;
    // Notes the layouts and then makes the real call, because the pixels are checked afterwards as
    // well.
    ScopedVkEntry<vkCmdCopyImage> copy([&](VkCommandBuffer cb, VkImage s, VkImageLayout sl, VkImage d,
                                           VkImageLayout dl, uint32_t n, const VkImageCopy* r) {
        layouts = {sl, dl};
        vk_test::CallReal<vkCmdCopyImage>(cb, s, sl, d, dl, n, r);
    });
    // The two 4 x 4 areas, at (0, 0) and (8, 8), are apart, as Vulkan requires of a copy within
    // one image.
    device->CopyTextureRect(source.get(), source.get(), {0, 0, 4, 4}, 8, 8);
    // An image subresource is in one layout at a time, and GENERAL is the layout valid for both
    // ends of the copy. The separate source and destination layouts used between two images cannot
    // hold here.
    EXPECT_THAT(layouts, ElementsAre(VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL));
    EXPECT_EQ(source->GetLayout(), GSTextureVK::Layout::TransferSelf);
    const std::vector<uint8_t> self = GpuBytes(*source);
    EXPECT_EQ(std::vector<uint8_t>(&self[(8 * 16 + 8) * 4], &self[(8 * 16 + 12) * 4]),
              std::vector<uint8_t>(&bytes[0], &bytes[16]));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Batches, the present blit and the downscale.

namespace batch {

// Collects the indexed draws made during its lifetime and lets each one through. The hook holds a
// pointer to the object, so it must stay where it was built. The list is declared first so that it
// exists before the hook and is destroyed after it.
struct Capture {
    std::vector<std::pair<uint32_t, uint32_t>> draws;  // index count, first index
    ScopedVkEntry<vkCmdDrawIndexed> drawIndexed{
        [this](VkCommandBuffer cb, uint32_t n, uint32_t instances, uint32_t first, int32_t offset, uint32_t base) {
            draws.emplace_back(n, first);
            vk_test::CallReal<vkCmdDrawIndexed>(cb, n, instances, first, offset, base);
        }};
};

}  // namespace batch

// Checks that three squares sharing a source go out as one triangle strip, looking at the recorded
// draw, the index and vertex data in the stream buffers, and finally the pixels.
TEST_F(VKCopiesTest, EntriesOfOneTextureMakeOneStrip) {
    Pair source = MakePair(usage::kSampled, 8, 8, format::kColor, PatternFor(format::kColor, 64, 3));
    Pair target = MakePair(usage::kRenderTarget, 32, 32, format::kColor, PatternFor(format::kColor, 1024, 4));
    GSStretchRecord records[3];
    for (int i = 0; i < 3; ++i) {
        records[i].source = source.gpu.get();
        records[i].sourceRect = {0, 0, 1, 1};
        records[i].destinationRect = {8.0f * i, 8.0f * i, 8.0f * i + 8, 8.0f * i + 8};
    }
    batch::Capture capture;
    device->StretchCopyMany(records, 3, target.gpu.get(), kCopy | 0xF << 8);
    // Fatal, since the next lines read the first entry.
    ASSERT_EQ(capture.draws.size(), 1u);
    // Each square takes six indices, less the leading repeat that the first one does not need: 6 x
    // 3 - 1 = 17.
    EXPECT_EQ(capture.draws[0].first, 17u);
    EXPECT_EQ(capture.draws[0].second, device->indexStart);
    EXPECT_EQ(device->vertexCount, 12u);
    // The start is counted in 16-bit indices and not in bytes, so it is added after the cast.
    const auto* indices =
        reinterpret_cast<const uint16_t*>(device->GetIndexStreamBuffer().GetHostPointer()) + device->indexStart;
    // Repeating the last vertex of one square and the first of the next joins them by triangles
    // without area: 2 3 3, 3 3 4, 3 4 4 and 4 4 5. There are four, an even number, so the next
    // square's triangles keep the winding of the first.
    EXPECT_THAT(std::vector<uint16_t>(indices, indices + 17),
                ElementsAre(0, 1, 2, 3, 3, 4, 4, 5, 6, 7, 7, 8, 8, 9, 10, 11, 11));
    float v[8];
    // Vertex 7 is the last corner of the second square, and vertices are 32 bytes apart. Pixel 16
    // of 32 lies in the middle of the target, 16 / 32 x 2 - 1 = 0 in clip space. After the
    // position with its w of 1 come the texture coordinates (1, 1); the last two floats are not
    // checked.
    std::memcpy(v, device->GetVertexStreamBuffer().GetHostPointer() + (device->vertexStart + 7) * 32, sizeof v);
    EXPECT_THAT(std::vector<float>(v, v + 6), ElementsAre(0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f));  // (16, 16)

    // Each square holds the source; the rest of the target is kept.
    for (int i = 0; i < 3; ++i)
        headless.StretchCopy(source.cpu.get(), {0, 0, 1, 1}, target.cpu.get(), records[i].destinationRect,
                             kCopy | 0xF << 8, false);
    expectSameTexels(format::kColor, GpuBytes(*target.gpu), CpuBytes(*target.cpu), "strip");
}

// The write mask belongs to the pipeline, so entries with different masks cannot share a draw even
// when their source is the same. Each record's mask must win over the 0xF in the selector passed
// for the batch, which is why the oracle draws with 0x3 and 0xC.
TEST_F(VKCopiesTest, EntriesWithOtherMasksDrawApart) {
    Pair source = MakePair(usage::kSampled, 8, 8, format::kColor, PatternFor(format::kColor, 64, 5));
    Pair target = MakePair(usage::kRenderTarget, 16, 16, format::kColor, PatternFor(format::kColor, 256, 6));
    GSStretchRecord records[2];
    records[0] = {{0, 0, 1, 1}, {0, 0, 8, 8}, source.gpu.get(), 0, 0x3};
    records[1] = {{0, 0, 1, 1}, {8, 8, 16, 16}, source.gpu.get(), 0, 0xC};
    batch::Capture capture;
    device->StretchCopyMany(records, 2, target.gpu.get(), kCopy | 0xF << 8);
    EXPECT_EQ(capture.draws.size(), 2u);
    headless.StretchCopy(source.cpu.get(), {0, 0, 1, 1}, target.cpu.get(), {0, 0, 8, 8}, kCopy | 0x3 << 8, false);
    headless.StretchCopy(source.cpu.get(), {0, 0, 1, 1}, target.cpu.get(), {8, 8, 16, 16}, kCopy | 0xC << 8, false);
    expectSameTexels(format::kColor, GpuBytes(*target.gpu), CpuBytes(*target.cpu), "masks");
}

using VKCopiesDeathTest = VKCopiesTest;

// The suite has a name of its own ending in DeathTest, which gtest takes as a sign to run it
// before the other suites.
TEST_F(VKCopiesDeathTest, ABatchTheRingCannotHoldEndsTheProcess) {
    // This style runs the test program again for the child instead of going on from a fork. A fork
    // carries over just the calling thread, while a Vulkan driver may depend on threads of its
    // own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto source = GSTextureVK::Create(*device, usage::kSampled, format::kColor, 4, 4, 1);
    auto target = GSTextureVK::Create(*device, usage::kRenderTarget, format::kColor, 4, 4, 1);
    // A record needs four vertices of 32 bytes, which is 128 bytes, so this is the smallest count
    // that is sure not to fit. For a buffer of 1 MiB, 8192 records would fill it exactly and 8193
    // are asked for.
    const uint32_t count = device->GetVertexStreamBuffer().GetCurrentSize() / 128 + 1;
    std::vector<GSStretchRecord> records(count, GSStretchRecord{{0, 0, 1, 1}, {0, 0, 4, 4}, source.get(), 0, 0xF});
    // The process that ends is the child; the parent checks its exit code and matches the message
    // against what it wrote to stderr. The device of the parent is not touched.
    EXPECT_EXIT(device->StretchCopyMany(records.data(), count, target.get(), kCopy | 0xF << 8),
                testing::ExitedWithCode(1), "GSDeviceVK::DoMultiStretchRects: Failed to reserve space for vertices");
}

TEST_F(VKCopiesTest, ThePresentBlitPushesItsBlockAndFillsTheRectangle) {
    const std::vector<uint8_t> pixels = PatternFor(format::kColor, 16 * 8, 11);
    Pair source = MakePair(usage::kSampled, 16, 8, format::kColor, pixels);
    const std::vector<uint8_t> before = PatternFor(format::kColor, 40 * 30, 12);
    Pair target = MakePair(usage::kRenderTarget, 40, 30, format::kColor, before);
    std::vector<float> block;
    {
        // The data pointer is good for the length of the call, so the floats are copied out at
        // once. The size comes in bytes, hence the division by 4. A second push would replace the
        // first, leaving the last one to be checked.
        ScopedVkEntry<vkCmdPushConstants> push([&](VkCommandBuffer cb, VkPipelineLayout l, VkShaderStageFlags st,
                                                   uint32_t offset, uint32_t size, const void* data) {
            block.assign(static_cast<const float*>(data), static_cast<const float*>(data) + size / 4);
            vk_test::CallReal<vkCmdPushConstants>(cb, l, st, offset, size, data);
        });
        // The destination (4, 6) to (20, 14) is 16 x 8, the size of the source. The blit is
        // therefore one texel to one pixel, and the result can be compared without any tolerance.
        device->PresentToBackbuffer(source.gpu.get(), {0, 0, 1, 1}, target.gpu.get(), {4, 6, 20, 14}, 0, 0.5f, false);
    }
    // The order is the layout the shader reads: 24 floats, 96 bytes. The destination size and the
    // source size happen to be equal here, so a mix-up of those two would not show. The last four
    // floats all equal the 0.5f passed in.
    EXPECT_THAT(block, ElementsAre(0, 0, 1, 1,                  // source rect
                                   4, 6, 20, 14,                // destination rect
                                   16, 8,                       // source size in texels
                                   16, 8,                       // destination size
                                   40, 30, 1 / 40.0f, 1 / 30.0f,  // target size and reciprocals
                                   16, 8, 1 / 16.0f, 1 / 8.0f,  // source size and reciprocals
                                   0.5f, 0.5f, 0.5f, 0.5f));
    const std::vector<uint8_t> after = GpuBytes(*target.gpu);
    for (int32_t y = 0; y < 30; ++y)
        for (int32_t x = 0; x < 40; ++x) {
            const bool inside = x >= 4 && x < 20 && y >= 6 && y < 14;
            // Inside the rectangle, target pixel (4, 6) must be source texel (0, 0) and so on.
            // Outside it the earlier contents must still be there, so the blit may not clear the
            // target.
            const uint8_t* want = inside ? &pixels[((y - 6) * 16 + (x - 4)) * 4] : &before[(y * 40 + x) * 4];
            ASSERT_EQ(std::memcmp(&after[(y * 40 + x) * 4], want, 4), 0) << x << ", " << y;
        }
}

TEST_F(VKCopiesTest, AStretchRectOfNoPresentShaderFailsAndRecordsNothing) {
    auto source = GSTextureVK::Create(*device, usage::kSampled, format::kColor, 4, 4, 1);
    vk_test::CommandLog log;
    // The shader number 8 has to be refused before anything reaches the command buffer, so that a
    // caller who catches the exception goes on with the recording as it was.
    EXPECT_THROW(device->DoStretchRect(source.get(), {0, 0, 1, 1}, nullptr, {0, 0, 4, 4}, 8, false),
                 std::out_of_range);
    EXPECT_TRUE(log.names().empty());
}

// Each target pixel must be the average of a factor x factor block of source texels, worked out
// here in double from the source bytes.
TEST_F(VKCopiesTest, TheFilteredDownscaleIsABoxMean) {
    for (const int32_t factor : {2, 3}) {
        for (const GSPoint low : {GSPoint{0, 0}, GSPoint{1, 2}}) {
            SCOPED_TRACE(testing::Message() << "factor " << factor << ", minimum " << low.x << ", " << low.y);
            const int32_t w = 4, h = 3, sw = w * factor, sh = h * factor;
            const std::vector<uint8_t> pixels = PatternFor(format::kColor, size_t(sw) * sh, 20 + factor);
            Pair source = MakePair(usage::kSampled, sw, sh, format::kColor, pixels);
            auto target = GSTextureVK::Create(*device, usage::kRenderTarget, format::kColor, w, h, 1);
            device->DownscaleFiltered(source.gpu.get(), target.get(), factor, low, {0, 0, float(w), float(h)});
            const std::vector<uint8_t> got = GpuBytes(*target);
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x)
                    for (int c = 0; c < 4; ++c) {
                        double sum = 0;
                        for (int32_t j = 0; j < factor; ++j)
                            for (int32_t i = 0; i < factor; ++i) {
                                // Positions below the minimum are moved up to it, not left out, so
                                // the divisor stays the same. With factor 2 and minimum (1, 2),
                                // target pixel (0, 0) covers x and y of 0 and 1, and all four
                                // samples become texel (1, 2).
                                const int32_t sx = std::max(x * factor + i, low.x), sy = std::max(y * factor + j, low.y);
                                sum += pixels[(sy * sw + sx) * 4 + c];
                            }
                        const double mean = sum / (factor * factor);
                        // The mean is seldom a whole number, so the stored byte may lie up to 1
                        // away, which leaves room for the rounding in the shader and in the
                        // conversion to UNORM.
                        EXPECT_NEAR(got[(y * w + x) * 4 + c], mean, 1.0) << x << ", " << y << " channel " << c;
                    }
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Palettes and palette indices, against local memory holding the frame the texture shows. Oracles: GSLocalMemory's
// pixel writers and PSMT8 reader, GSClut's load and expansion.

namespace gsmem {

// The index counts texels, not bytes. Copying the four bytes avoids reading a 32-bit value through
// a byte pointer.
uint32_t pixelOf(const std::vector<uint8_t>& bytes, size_t i) {
    uint32_t p;
    std::memcpy(&p, &bytes[i * 4], 4);
    return p;
}

// Keeps the top five bits of red, green and blue and the top bit of alpha, without rounding. For
// 0x80FF8040 red 0x40 gives 8, green 0x80 gives 16, blue 0xFF gives 31 and alpha gives 1, which
// pack to 0xFE08.
uint32_t rgb5a1(uint32_t c) {
    return ((c >> 3) & 0x1F) | ((c >> 11) & 0x1F) << 5 | ((c >> 19) & 0x1F) << 10 | (c >> 31) << 15;
}

// A texture of a frame upscaled by an integer: the frame's pixel (x, y) at texel (scale x, scale y); the texels
// between hold other bytes, which a read at the wrong place would see.
std::vector<uint8_t> upscaled(const std::vector<uint8_t>& frame, int32_t w, int32_t h, int32_t scale) {
    // The width and height are those of the frame. At scale 2 and a width of 128, frame pixel (3,
    // 1) goes to texel (6, 2), number 2 x 256 + 6 = 518. At scale 1 every filler texel is
    // overwritten and the result is the frame itself.
    std::vector<uint8_t> out = PatternFor(format::kColor, size_t(w) * h * scale * scale, 99);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            std::memcpy(&out[(size_t(y) * scale * w * scale + x * scale) * 4], &frame[(size_t(y) * w + x) * 4], 4);
    return out;
}

}  // namespace gsmem

// Writes a frame into emulated memory in its own format, then reads that memory as 8-bit indices.
// The device has to reach the same indices from the frame's texture alone, which tests both the
// rearrangement of pixels between the two formats and the split of each pixel into bytes.
TEST_F(VKCopiesTest, PaletteIndicesAreThePsmt8ReadsOfTheFrame) {
    GSLocalMemory mem;
    struct Case {
        uint32_t psm;
        int32_t frameW, frameH;
    };
    // Both frames fill 16 KiB of memory from address 0 at a buffer width of 128 pixels; so do the indices.
    const Case kCases[] = {{psm::C_32, 128, 32}, {psm::C_16, 128, 64}, {psm::C_16S, 128, 64}};
    for (const Case& c : kCases)
        for (const int32_t scale : {1, 2}) {
            SCOPED_TRACE(testing::Message() << "psm " << c.psm << ", scale " << scale);
            const std::vector<uint8_t> frame = PatternFor(format::kColor, size_t(c.frameW) * c.frameH, c.psm + scale);
            // The cases share one memory, so the 16 KiB are wiped to keep a pixel that one case
            // fails to write from being covered by an earlier frame.
            std::memset(mem.vm, 0, 16384);
            const GSPixelFormatInfo& info = GSPixelFormatTable[c.psm];
            for (int32_t y = 0; y < c.frameH; ++y)
                for (int32_t x = 0; x < c.frameW; ++x) {
                    const uint32_t p = gsmem::pixelOf(frame, size_t(y) * c.frameW + x);
                    // The buffer width is given in units of 64 pixels, so 2 means 128. For the
                    // 16-bit formats the colour is cut to 5:5:5:1 first. The texture keeps its
                    // full 8 bits, so the shader has to make the same cut.
                    info.writePixel(mem, x, y, c.psm == psm::C_32 ? p : gsmem::rgb5a1(p), 0, 2);
                }
            Pair source = MakePair(usage::kSampled, c.frameW * scale, c.frameH * scale, format::kColor,
                                   gsmem::upscaled(frame, c.frameW, c.frameH, scale));
            auto target = GSTextureVK::Create(*device, usage::kRenderTarget, format::kColor, 128, 128, 1);
            device->ConvertToPaletteIndices(source.gpu.get(), static_cast<float>(scale), 0, 0, 128, c.psm, target.get(),
                                            128);
            const std::vector<uint8_t> got = GpuBytes(*target);
            int wrong = 0;
            // Stops after three wrong pixels. One mistake in the arrangement would otherwise
            // report thousands of the 16384.
            for (int32_t y = 0; y < 128 && wrong < 3; ++y)
                for (int32_t x = 0; x < 128 && wrong < 3; ++x) {
                    const uint32_t index = GSPixelFormatTable[psm::P_8].readPixel(mem, x, y, 0, 2);
                    const uint8_t* texel = &got[(size_t(y) * 128 + x) * 4];
                    // All four channels must repeat the index; the break counts a pixel once
                    // however many of its channels are wrong.
                    for (int ch = 0; ch < 4; ++ch)
                        if (texel[ch] != index) {
                            ADD_FAILURE() << "index at " << x << ", " << y << " channel " << ch << " is "
                                          << int(texel[ch]) << ", expected " << index;
                            ++wrong;
                            break;
                        }
                }
        }
}

// A PSMT8 texture over a 32-bit colour target, through the texture cache: its index texture holds what a PSMT8
// read of the memory the target stands for gives, the target at its own buffer width (4) and the texture at its
// (8, the same pages a row). Oracle: GSLocalMemory, the frame written as C_32 and read back as P_8; exact.
TEST_F(VKCopiesTest, TheTextureCacheReadsATargetsPaletteIndicesAtBothBufferWidths) {
    constexpr int32_t kW = 256, kH = 128;
    // Packs the fields used here: buffer width from bit 14, format from bit 20, and the base-2
    // logarithms of width and height from bits 26 and 30. So (4, C_32, 8, 7) is a 256 x 128
    // texture.
    const auto tex0 = [](uint32_t bw, uint32_t psm, uint32_t tw, uint32_t th) {
        return GIFRegTEX0{uint64_t{bw} << 14 | uint64_t{psm} << 20 | uint64_t{tw} << 26 | uint64_t{th} << 30};
    };
    // The renderer and the cache work on the global device, so the fixture gives its own away for
    // a while. The member is null until the end of the test, and the raw pointer taken next stands
    // in for it.
    ActiveGSDevice = std::move(device);
    auto* vkDevice = static_cast<GSDeviceVK*>(ActiveGSDevice.get());
    ActiveGSRenderer = std::make_unique<GSRendererHW>();
    {
        GSTextureCache& cache = *ActiveTextureCache;
        GSLocalMemory& mem = ActiveGSRenderer->localMemory;
        GSTextureCache::Target* target =
            cache.AllocateTarget(tex0(4, psm::C_32, 8, 7), kW, kH, 1.0f, GSTextureCache::kColorTarget, true);
        ASSERT_NE(target, nullptr);
        // Nothing has been drawn to the new target, so its valid rectangle is set by hand to the
        // whole of it, and the end block is worked out again after that change.
        target->validRect = {0, 0, kW, kH};
        target->RecomputeEndBlock();
        const std::vector<uint8_t> frame = PatternFor(format::kColor, size_t(kW) * kH, 34);
        ASSERT_TRUE(target->texture->UploadRect({0, 0, kW, kH}, frame.data(), kW * 4, 0));
        // The frame exists twice, as the target's texture and as emulated memory. The cache is
        // given the target, and the oracle reads the memory.
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < kW; ++x)
                GSPixelFormatTable[psm::C_32].writePixel(mem, x, y, gsmem::pixelOf(frame, size_t(y) * kW + x), 0, 4);

        GSTextureCache::Source* source =
            cache.CreateSource(tex0(8, psm::P_8, 9, 7), {0}, {0}, target, 0, 0, nullptr, nullptr, nullptr, {}, false);
        ASSERT_NE(source, nullptr);
        ASSERT_NE(source->texture, nullptr);
        const GSRect all{0, 0, source->texture->width, source->texture->height};
        // TEX0 names a width of 512, but the index texture has the 256 x 128 size of the target,
        // and the comparison covers just that area.
        ASSERT_EQ(all, (GSRect{0, 0, kW, kH}));
        const std::vector<uint8_t> got = vk_test::ReadBack(*vkDevice, *source->texture, all);
        int wrong = 0;
        for (int32_t y = 0; y < kH && wrong < 3; ++y)
            for (int32_t x = 0; x < kW && wrong < 3; ++x) {
                const uint32_t index = GSPixelFormatTable[psm::P_8].readPixel(mem, x, y, 0, 8);
                // One channel is enough to tell the index here; the test above checks that all
                // four agree.
                if (got[(size_t(y) * kW + x) * 4] != index) {
                    ADD_FAILURE() << "index at " << x << ", " << y << " is " << int(got[(size_t(y) * kW + x) * 4])
                                  << ", expected " << index;
                    ++wrong;
                }
            }
    }
    // The renderer goes first, while the device it was working with still exists. The device then
    // returns to the fixture, whose tear-down expects to own it.
    ActiveGSRenderer.reset();
    device.reset(static_cast<GSDeviceVK*>(ActiveGSDevice.release()));
}

// Loads each palette twice from the same pixels: by the CLUT from emulated memory and by the
// device from the frame's texture. Entry by entry the results must be equal, so the order in which
// the CLUT stores its entries is tested too.
TEST_F(VKCopiesTest, PalettesAreWhatTheClutLoads) {
    GSLocalMemory mem;
    const std::vector<uint8_t> frame = PatternFor(format::kColor, 64 * 32, 42);
    for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 64; ++x)
            GSPixelFormatTable[psm::C_32].writePixel(mem, x, y, gsmem::pixelOf(frame, size_t(y) * 64 + x), 0, 1);
    struct Case {
        uint32_t entries, texturePsm, cbp;
        int32_t x, y;  // where block cbp lies in the frame
    };
    // A C_32 block is 8 x 8 pixels and blocks do not follow each other row by row: block 1 is to
    // the right of block 0, block 4 starts at x = 16 and block 8 at y = 16. The positions let
    // BuildClutTexture find what the CLUT finds by address.
    const Case kCases[] = {{16, psm::P_4, 1, 8, 0}, {16, psm::P_4, 8, 0, 16}, {256, psm::P_8, 0, 0, 0},
                           {256, psm::P_8, 4, 16, 0}};
    for (const Case& c : kCases)
        for (const int32_t scale : {1, 2}) {
            SCOPED_TRACE(testing::Message() << c.entries << " entries at block " << c.cbp << ", scale " << scale);
            // Texture format from bit 20, palette address in blocks from bit 37, palette format
            // from bit 51, and the load control from bit 61. The load control must not be 0, as
            // that asks for no load.
            const uint64_t tex0 = uint64_t{c.texturePsm} << 20 | uint64_t{c.cbp} << 37 | uint64_t{psm::C_32} << 51 |
                                  uint64_t{1} << 61;
            // The order matters. The clear removes the palette of the previous case, the load
            // fetches the entries from memory, and the expansion fills palette32, which is
            // compared below.
            mem.clut.Clear();
            mem.clut.Load(tex0, 0);
            mem.clut.Expand32(tex0, 0);
            Pair source = MakePair(usage::kSampled, 64 * scale, 32 * scale, format::kColor,
                                   gsmem::upscaled(frame, 64, 32, scale));
            auto target = GSTextureVK::Create(*device, usage::kRenderTarget, format::kColor, int32_t(c.entries), 1, 1);
            device->BuildClutTexture(source.gpu.get(), static_cast<float>(scale), c.x, c.y, target.get(), 0, c.entries);
            const std::vector<uint8_t> got = GpuBytes(*target);
            for (uint32_t e = 0; e < c.entries; ++e)
                ASSERT_EQ(gsmem::pixelOf(got, e), mem.clut.palette32[e]) << "entry " << e;
        }
}

// ---------------------------------------------------------------------------------------------------------------
// The shaders with no rule the headless device draws: the DATM stencil marks and the external write's colour.

TEST_F(VKCopiesTest, DatmShadersMarkThePassingPixelsInStencil) {
    // A device that fetches the framebuffer keeps no stencil: this one does not.
    ShutdownDevice();
    // Set between the shutdown and the new CreateDevice, so that the device comes up with the
    // option in force. The feature check below confirms it before the stencil is used.
    ActiveGSOptions.DisableFramebufferFetch = true;
    ASSERT_TRUE(CreateDevice()) << LinesText();
    ASSERT_TRUE(device->HasFeature(gs_device_feature::kStencilBuffer));
    constexpr int32_t kSize = 8;
    for (const uint32_t shader : {kDatm1, kDatm0, kDatm1RtaCorrection, kDatm0RtaCorrection}) {
        SCOPED_TRACE(ConvertShaderEntryPoint(shader));
        std::vector<uint8_t> colors = PatternFor(format::kColor, kSize * kSize, shader);
        // Alphas with bit 7 both ways, and 254 and 255 on both sides of the corrected form's bit.
        for (size_t i = 0; i < colors.size() / 4; ++i)
            colors[i * 4 + 3] = static_cast<uint8_t>(i % 8 == 0 ? 255 : i % 8 == 1 ? 254 : i * 4 + 126);
        // For the other columns i x 4 + 126 wraps at 256: texel 2 gets 134 and texel 34 gets 262 -
        // 256 = 6. The upper four rows thus have bit 7 set and the lower four have it clear, so
        // each test finds passing and failing pixels.
        auto source = GSTextureVK::Create(*device, usage::kSampled, format::kColor, kSize, kSize, 1);
        ASSERT_TRUE(source->UploadRect({0, 0, kSize, kSize}, colors.data(), kSize * 4, 0));
        auto target = GSTextureVK::Create(*device, usage::kDepthStencil, format::kDepthStencil, kSize, kSize, 1);
        // As the DATE set-up does: the source ready to sample, then the stencil pass with its stencil cleared to 0.
        source->TransitionToLayout(GSTextureVK::Layout::ShaderReadOnly);
        const GSRect whole{0, 0, kSize, kSize};
        device->BindRenderTargets(nullptr, target.get(), whole, 0, {kSize, kSize});
        target->state = GSTextureState::Valid;
        VkClearValue clear = {};
        device->BeginRenderPassWithClear(device->GetDateSetupRenderPass(), whole, &clear, 1);
        device->StretchCopy(source.get(), {0, 0, 1, 1}, target.get(), {0, 0, kSize, kSize}, shader | 0xF << 8, false);
        // Vulkan does not allow an image to be copied to a buffer inside a render pass, so the
        // pass is closed before the read-back.
        device->EndRenderPass();

        // The stencil aspect into a mapped buffer.
        target->TransitionToLayout(GSTextureVK::Layout::TransferSrc);
        VkBuffer buffer = VK_NULL_HANDLE;
        vkmem::Allocation* allocation = nullptr;
        vkmem::AllocationInfo mapped;
        ASSERT_EQ(device->CreateBuffer(kSize * kSize, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                       {vkmem::kAllocationMapped, vkmem::MemoryUsage::GpuToCpu, 0, 0}, &buffer,
                                       &allocation, &mapped),
                  VK_SUCCESS);
        // A row length and image height of 0 mean tightly packed rows. The stencil aspect takes
        // one byte a texel, so the 64 texels fill the 64 bytes of the buffer exactly.
        const VkBufferImageCopy region = {0, 0, 0, {VK_IMAGE_ASPECT_STENCIL_BIT, 0, 0, 1}, {0, 0, 0},
                                          {uint32_t(kSize), uint32_t(kSize), 1}};
        vkCmdCopyImageToBuffer(device->GetCurrentCommandBuffer(), target->GetImage(), target->GetVkLayout(), buffer, 1,
                               &region);
        // Makes the transfer's write visible to the host. Waiting for the command buffer tells
        // that the copy is finished but does not replace this barrier.
        VkMemoryBarrier toHost = {VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_TRANSFER_WRITE_BIT,
                                  VK_ACCESS_HOST_READ_BIT};
        vkCmdPipelineBarrier(device->GetCurrentCommandBuffer(), VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &toHost, 0, nullptr, 0, nullptr);
        device->ExecuteCommandBuffer(GSDeviceVK::kWaitSleep);
        // Mapped memory need not be coherent, so the CPU's view is refreshed after the wait and
        // before the first read.
        device->GetAllocator()->InvalidateAllocation(allocation, 0, kSize * kSize);
        const auto* stencil = static_cast<const uint8_t*>(mapped.mappedData);
        const GSConvertShaderRule* rule = GSConvertShaderRuleOf(shader);
        ASSERT_NE(rule, nullptr);
        int marked = 0;
        for (int32_t i = 0; i < kSize * kSize; ++i) {
            GSConvertValue texel;
            // The rule takes channels as the shader samples them, 0 to 1, so each byte is divided
            // by 255.
            for (int c = 0; c < 4; ++c) texel.channels[c] = colors[i * 4 + c] / 255.0f;
            EXPECT_EQ(stencil[i], rule->apply(texel).word) << "texel " << i << " alpha " << int(colors[i * 4 + 3]);
            marked += stencil[i];
        }
        // With every pixel marked, or none, a pass that merely cleared or filled the stencil could
        // agree with the rule. Both outcomes must occur.
        EXPECT_GT(marked, 0);
        EXPECT_LT(marked, kSize * kSize);
        // The mapping ends with the allocation, so the stencil pointer is of no use after this.
        // The GPU is finished with the buffer, since the submission above was waited for.
        device->GetAllocator()->DestroyBuffer(buffer, allocation);
    }
}

// Runs all sixteen pairs of the two modes over one source. The expected colours come from
// GSConvertYuv, and the headless copy of the source serves just to supply the bytes.
TEST_F(VKCopiesTest, TheExternalWriteColourFollowsEmodaAndEmodc) {
    Pair source = MakePair(usage::kSampled, 8, 8, format::kColor, PatternFor(format::kColor, 64, 77));
    const std::vector<uint8_t> in = CpuBytes(*source.cpu);
    for (uint32_t emoda = 0; emoda < 4; ++emoda)
        for (uint32_t emodc = 0; emodc < 4; ++emodc) {
            SCOPED_TRACE(testing::Message() << "EMODA " << emoda << ", EMODC " << emodc);
            auto target = GSTextureVK::Create(*device, usage::kRenderTarget, format::kColor, 8, 8, 1);
            const uint32_t constants[8] = {emoda, emodc};
            // The remaining six constants are zero, but the whole 32 bytes are pushed. This comes
            // before the stretch, whose draw reads them.
            device->PushUtilityConstants(constants, sizeof constants);
            device->StretchCopy(source.gpu.get(), {0, 0, 1, 1}, target.get(), {0, 0, 8, 8}, kYuv | 0xF << 8, false);
            const std::vector<uint8_t> got = GpuBytes(*target);
            std::vector<uint8_t> want(got.size());
            for (size_t i = 0; i < 64; ++i) {
                GSConvertValue texel;
                for (int c = 0; c < 4; ++c) texel.channels[c] = in[i * 4 + c] / 255.0f;
                const GSConvertValue out = GSConvertYuv(texel, emoda, emodc);
                // Rounds to a byte by the shared conversion rule; the comparison that follows
                // still allows a difference of one.
                for (int c = 0; c < 4; ++c) want[i * 4 + c] = static_cast<uint8_t>(GSConvertByteOf(out.channels[c]));
            }
            expectSameTexels(format::kColor, got, want, "yuv");
        }
}
