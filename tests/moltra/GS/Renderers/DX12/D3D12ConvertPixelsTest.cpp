// The pixels of the stretch, batch, palette, palette-index and downscale slots, on libvkd3d only (Wine's runtime
// ignores the descriptor tables a sampling draw reads; the Windows program does not build this file). The oracles:
// the headless device, which draws every convert shader with a rule on the CPU (±1 for UNORM bytes, exact for
// words and depths); GSLocalMemory's PSMT8 reader and GSClut's load for palette indices and palettes; the box mean
// for the downscale.

#include <cmath>
#include <cstring>

#include "moltra/GS/GSClut.h"
#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/GSSwizzle.h"
#include "moltra/GS/Renderers/Common/GSConvertPipelines.h"
#include "moltra/GS/Renderers/Common/GSConvertShaderRules.h"
#include "moltra/GS/Renderers/Headless/GSDeviceHeadless.h"
#include "tests/moltra/GS/Renderers/ConvertTexels.h"
#include "tests/moltra/GS/Renderers/DX12/D3D12TestSupport.h"

namespace {

using d3d12_test::D3D12Test;
using namespace shader_convert;
namespace usage = gs_texture_usage;
namespace format = gs_texture_format;

using convert_texels::PatternFor;
using convert_texels::PixelOf;

// Runs convert, palette and downscale draws on the device under test and compares the texels read
// back with values worked out on the CPU. In the stretch and batch tests makePair gives both
// devices the same starting bytes, the same call is made on each, and ReadTexture and cpuBytes
// bring the results back as tightly packed rows. The other tests fill a source with a known
// pattern and take the expected values from emulated local memory, its palette loader or a plain
// loop. Start bytes come from seeded patterns, so a failure can be repeated.
class D3D12ConvertPixels : public D3D12Test {
protected:
    void SetUp() override {
        D3D12Test::SetUp();
        // A fatal failure in SetUp makes googletest skip the test body, so the tests can use the
        // device without checking it.
        ASSERT_TRUE(CreateDevice()) << testing::PrintToString(Lines());
    }

    // The same texture on both devices, holding the same bytes.
    struct Pair {
        std::unique_ptr<GSTexture12> gpu;
        std::unique_ptr<GSTexture> cpu;
    };
    // The bytes must hold h full rows without padding: the copy below indexes them by row and
    // would read past the end of a shorter vector. The pair owns both textures.
    Pair makePair(uint8_t use, int32_t w, int32_t h, uint8_t f, const std::vector<uint8_t>& bytes) {
        Pair p;
        p.gpu = MakeTextureHolding(use, f, w, h, bytes);
        p.cpu.reset(headless.AllocateTexture(use, w, h, 1, f));
        auto* cpu = static_cast<GSTextureHeadless*>(p.cpu.get());
        const uint32_t rowBytes = cpu->RowBytes(static_cast<uint32_t>(w));
        // Rows are copied one at a time because the headless texture's pitch may be larger than
        // the bytes a row uses, while the input has no gaps.
        for (int32_t y = 0; y < h; ++y)
            std::memcpy(cpu->LevelData(0) + size_t(y) * cpu->LevelPitch(0), &bytes[size_t(y) * rowBytes], rowBytes);
        return p;
    }
    // Drops whatever padding the pitch adds after a row, so that the result lines up byte for byte
    // with what ReadTexture returns for the other device.
    static std::vector<uint8_t> cpuBytes(GSTexture& t) {
        auto& cpu = static_cast<GSTextureHeadless&>(t);
        const uint32_t rowBytes = cpu.RowBytes(static_cast<uint32_t>(t.width));
        std::vector<uint8_t> out;
        for (int32_t y = 0; y < t.height; ++y) {
            const uint8_t* row = cpu.LevelData(0) + size_t(y) * cpu.LevelPitch(0);
            out.insert(out.end(), row, row + rowBytes);
        }
        return out;
    }
    // The counters are global and keep their value from one test to the next, so a test has to
    // compare with a value taken just before its call.
    static double counter(int which) { return GSGlobalPerfCounters.counters[which]; }

    GSDeviceHeadless headless;
};

using convert_texels::ExpectSameTexels;

// ---------------------------------------------------------------------------------------------------------------
// Stretches and batches.

TEST_F(D3D12ConvertPixels, EveryConvertSelectorWritesWhatTheHeadlessDeviceDoes) {
    // For example, the centre of target pixel 1 is at 1.5, which is 0.75 in the source: nearest
    // takes texel 0, and bilinear takes 3/4 of texel 0 and 1/4 of texel 1.
    constexpr int32_t kSource = 8, kTarget = 16;  // twice as large: nearest never ties, bilinear weighs 1/4, 3/4
    uint32_t seed = 10;
    int drawn = 0;
    for (const uint32_t selector : ConvertPipelineSelectorList()) {
        const uint32_t shader = ConvertSelectorShader(selector);
        const GSConvertShaderRule* rule = GSConvertShaderRuleOf(shader);
        // A shader without a CPU rule has nothing to be compared with, and a stencil result is not
        // part of the texels compared here. Both are passed over without a message, which is why
        // the count at the end matters.
        if (!rule || rule->output == GSConvertOutput::Stencil) continue;
        // Depth inputs come from one-float textures: a depth-stencil texture takes no upload.
        uint8_t in = format::kColor;
        if (shader == kPrimIdToRgba8) in = format::kPrimID;
        else if (shader == kColclipResolve) in = format::kUNorm16Color;
        else if (ConvertPipelineDefines(selector)[6].value) in = format::kFloat32;  // HAS_FLOAT32_INPUT
        const uint8_t out = ConvertPipelineTargetFormat(selector);
        std::vector<bool> linears = {ConvertSelectorBilinear(selector)};
        // Most selectors are drawn with the filter their own bit names. The plain copy with all
        // four channels is drawn with both, which adds one draw to the number of selectors.
        if (shader == kCopy && ConvertSelectorMask(selector) == 0xF) linears = {false, true};
        for (const bool linear : linears) {
            const std::string what = testing::PrintToString(ConvertShaderEntryPoint(shader)) + " " +
                                     std::to_string(selector) + (linear ? " bilinear" : " nearest");
            SCOPED_TRACE(what);
            // The seed moves on for the source and again for the target, so the two never start
            // from the same pattern and a draw that wrote nothing cannot pass as a copy.
            Pair source = makePair(usage::kSampled, kSource, kSource, in, PatternFor(in, kSource * kSource, ++seed));
            const uint8_t targetUse = out == format::kDepthStencil ? usage::kDepthStencil : usage::kRenderTarget;
            // The destination holds bytes of its own, which the channels outside the mask keep.
            Pair target = makePair(targetUse, kTarget, kTarget, out, PatternFor(out, kTarget * kTarget, ++seed));
            // The source rectangle is in fractions of the texture, the destination in pixels: both
            // cover their whole texture here.
            const GSRectF all{0, 0, 1, 1}, whole{0, 0, kTarget, kTarget};
            device->StretchCopy(source.gpu.get(), all, target.gpu.get(), whole, selector, linear);
            // Colour bytes into depth are filtered as depths in the shader only where it can read the texture's
            // size, which this compiler's text cannot: the nearest texel is converted.
            const bool nearestOnly = shader >= kRgba8ToDepth32 && shader <= kRgb5a1ToDepth16;
            // The bilinear bit of the selector and the separate flag are cleared together, so that
            // neither asks the headless device to filter. The test above is a range, so it holds
            // only while the colour-to-depth shaders keep consecutive values.
            headless.StretchCopy(source.cpu.get(), all, target.cpu.get(), whole,
                                 nearestOnly ? selector & ~kConvertBilinearBit : selector, linear && !nearestOnly);
            ExpectSameTexels(out, ReadTexture(*target.gpu), cpuBytes(*target.cpu), what);
            ++drawn;
        }
    }
    // That makes 64 draws. A selector that loses its rule, or one added to the list, changes the
    // number and fails here instead of going untested.
    EXPECT_EQ(drawn, 73 - 4 - 6 + 1);  // no DATM (stencil) or address-driven shaders; COPY twice
}

TEST_F(D3D12ConvertPixels, ThreeEntriesOfOneTextureDrawWhatThreeSingleCopiesDo) {
    Pair source = makePair(usage::kSampled, 8, 8, format::kColor, PatternFor(format::kColor, 64, 7));
    Pair target = makePair(usage::kRenderTarget, 32, 32, format::kColor, PatternFor(format::kColor, 1024, 8));
    GSStretchRecord records[3];
    for (int i = 0; i < 3; ++i) {
        records[i].source = source.gpu.get();
        records[i].sourceRect = {0, 0, 1, 1};
        // The squares lie on the diagonal, at (0, 0), (8, 8) and (16, 16), and touch only at
        // corners. The rest of the 32 by 32 target must keep its pattern, so a triangle drawn by
        // mistake between two squares would show.
        records[i].destinationRect = {8.0f * i, 8.0f * i, 8.0f * i + 8, 8.0f * i + 8};
    }
    device->StretchCopyMany(records, 3, target.gpu.get(), kCopy | 0xF << 8);
    for (int i = 0; i < 3; ++i)
        headless.StretchCopy(source.cpu.get(), {0, 0, 1, 1}, target.cpu.get(), records[i].destinationRect,
                             kCopy | 0xF << 8, false);
    ExpectSameTexels(format::kColor, ReadTexture(*target.gpu), cpuBytes(*target.cpu), "strip");
}

TEST_F(D3D12ConvertPixels, EntriesWithOtherMasksDrawApart) {
    Pair source = makePair(usage::kSampled, 8, 8, format::kColor, PatternFor(format::kColor, 64, 9));
    Pair target = makePair(usage::kRenderTarget, 16, 16, format::kColor, PatternFor(format::kColor, 256, 10));
    GSStretchRecord records[2];
    records[0] = {{0, 0, 1, 1}, {0, 0, 8, 8}, source.gpu.get(), 0, 0x3};
    records[1] = {{0, 0, 1, 1}, {8, 8, 16, 16}, source.gpu.get(), 0, 0xC};
    const double draws = counter(gs_perf_counter::kDrawCalls);
    // The selector asks for all four channels, but the records carry masks of their own, 0x3 and
    // 0xC, and those decide. The write mask belongs to the pipeline state in Direct3D 12, so the
    // two entries cannot share a draw.
    device->StretchCopyMany(records, 2, target.gpu.get(), kCopy | 0xF << 8);
    EXPECT_EQ(counter(gs_perf_counter::kDrawCalls), draws + 2);
    headless.StretchCopy(source.cpu.get(), {0, 0, 1, 1}, target.cpu.get(), {0, 0, 8, 8}, kCopy | 0x3 << 8, false);
    headless.StretchCopy(source.cpu.get(), {0, 0, 1, 1}, target.cpu.get(), {8, 8, 16, 16}, kCopy | 0xC << 8, false);
    ExpectSameTexels(format::kColor, ReadTexture(*target.gpu), cpuBytes(*target.cpu), "masks");
}

// ---------------------------------------------------------------------------------------------------------------
// The downscale, palettes and palette indices (natively).

TEST_F(D3D12ConvertPixels, TheFilteredDownscaleIsABoxMean) {
    for (const int32_t factor : {2, 3}) {
        for (const GSPoint low : {GSPoint{0, 0}, GSPoint{1, 2}}) {
            SCOPED_TRACE(testing::Message() << "factor " << factor << ", minimum " << low.x << ", " << low.y);
            // The source is an exact multiple of the target, 8 by 6 texels for factor 2 and 12 by
            // 9 for factor 3, so no box reaches past its right or lower edge.
            const int32_t w = 4, h = 3, sw = w * factor, sh = h * factor;
            const std::vector<uint8_t> pixels = PatternFor(format::kColor, size_t(sw) * sh, 20 + factor);
            auto source = MakeTextureHolding(usage::kSampled, format::kColor, sw, sh, pixels);
            auto target = MakeTextureHolding(usage::kRenderTarget, format::kColor, w, h, {});
            device->DownscaleFiltered(source.get(), target.get(), factor, low, {0, 0, float(w), float(h)});
            const std::vector<uint8_t> got = ReadTexture(*target);
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x)
                    for (int c = 0; c < 4; ++c) {
                        double sum = 0;
                        for (int32_t j = 0; j < factor; ++j)
                            for (int32_t i = 0; i < factor; ++i) {
                                // Coordinates below the minimum are moved up to it, and the texel
                                // there then counts more than once. With factor 2 and minimum (1,
                                // 2), target pixel (0, 0) reads x 1, 1 and y 2, 2: its mean is
                                // texel (1, 2) alone.
                                const int32_t sx = std::max(x * factor + i, low.x), sy = std::max(y * factor + j, low.y);
                                sum += pixels[(sy * sw + sx) * 4 + c];
                            }
                        // The mean is a fraction and the target holds bytes, so a difference of
                        // one step is allowed for rounding.
                        EXPECT_NEAR(got[(y * w + x) * 4 + c], sum / (factor * factor), 1.0)
                            << x << ", " << y << " channel " << c;
                    }
        }
    }
}

namespace gsmem {

// Keeps the upper five bits of red, green and blue and the top bit of alpha; the lower bits are
// cut off, not rounded. For example, 0xFF8040C8 gives red 25, green 8, blue 16 and alpha 1, packed
// as 0xC119.
uint32_t rgb5a1(uint32_t c) {
    return ((c >> 3) & 0x1F) | ((c >> 11) & 0x1F) << 5 | ((c >> 19) & 0x1F) << 10 | (c >> 31) << 15;
}

// A texture of a frame upscaled by an integer: the frame's pixel (x, y) at texel (scale x, scale y); the texels
// between hold other bytes, which a read at the wrong place would see.
std::vector<uint8_t> upscaled(const std::vector<uint8_t>& frame, int32_t w, int32_t h, int32_t scale) {
    // At scale 1 the loop overwrites this filler completely and the result equals the frame. At
    // scale 2 with a width of 128, pixel (1, 1) goes to texel (2, 2), which is index 1 * 2 * 256 +
    // 2 = 514.
    std::vector<uint8_t> out = PatternFor(format::kColor, size_t(w) * h * scale * scale, 99);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            std::memcpy(&out[(size_t(y) * scale * w * scale + x * scale) * 4], &frame[(size_t(y) * w + x) * 4], 4);
    return out;
}

}  // namespace gsmem

// ConvertToPaletteIndices(source, scale, -, -, source buffer width, source format, destination, destination
// buffer width), the arguments in the slot's order; the widths in pixels, which the shared shader text reads.
TEST_F(D3D12ConvertPixels, PaletteIndicesAreThePsmt8ReadsOfTheFrame) {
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
            // 128 x 32 pixels of 4 bytes, 128 x 64 of 2 bytes and 128 x 128 indices of 1 byte are
            // each 16384 bytes. Clearing that range keeps one case's frame out of the next.
            std::memset(mem.vm, 0, 16384);
            const GSPixelFormatInfo& info = GSPixelFormatTable[c.psm];
            for (int32_t y = 0; y < c.frameH; ++y)
                for (int32_t x = 0; x < c.frameW; ++x) {
                    const uint32_t p = PixelOf(frame, size_t(y) * c.frameW + x);
                    // Memory takes the 16-bit formats as packed words, while the texture below
                    // keeps the same pixels as four bytes. The last argument counts the buffer
                    // width in units of 64 pixels, so 2 here is the 128 passed to the device.
                    info.writePixel(mem, x, y, c.psm == psm::C_32 ? p : gsmem::rgb5a1(p), 0, 2);
                }
            auto source = MakeTextureHolding(usage::kSampled, format::kColor, c.frameW * scale, c.frameH * scale,
                               gsmem::upscaled(frame, c.frameW, c.frameH, scale));
            auto target = MakeTextureHolding(usage::kRenderTarget, format::kColor, 128, 128, {});
            device->ConvertToPaletteIndices(source.get(), static_cast<float>(scale), 0, 0, 128, c.psm, target.get(),
                                            128);
            const std::vector<uint8_t> got = ReadTexture(*target);
            int wrong = 0;
            // Both loops stop after three wrong pixels, because a misplaced read would otherwise
            // report up to 16384 failures for one case.
            for (int32_t y = 0; y < 128 && wrong < 3; ++y)
                for (int32_t x = 0; x < 128 && wrong < 3; ++x) {
                    const uint32_t index = GSPixelFormatTable[psm::P_8].readPixel(mem, x, y, 0, 2);
                    const uint8_t* texel = &got[(size_t(y) * 128 + x) * 4];
                    // The index is expected in all four channels of the target. The break reports
                    // a pixel once, at its first wrong channel.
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

TEST_F(D3D12ConvertPixels, PalettesAreWhatTheClutLoads) {
    GSLocalMemory mem;
    const std::vector<uint8_t> frame = PatternFor(format::kColor, 64 * 32, 42);
    for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 64; ++x)
            GSPixelFormatTable[psm::C_32].writePixel(mem, x, y, PixelOf(frame, size_t(y) * 64 + x), 0, 1);
    struct Case {
        uint32_t entries, texturePsm, cbp;
        int32_t x, y;  // where block cbp lies in the frame
    };
    // Blocks of the 32-bit format are 8 by 8 pixels: block 1 starts at x 8, block 4 at x 16 and
    // block 8 at y 16. The offsets other than zero show that x and y are both used.
    const Case kCases[] = {{16, psm::P_4, 1, 8, 0}, {16, psm::P_4, 8, 0, 16}, {256, psm::P_8, 0, 0, 0},
                           {256, psm::P_8, 4, 16, 0}};
    for (const Case& c : kCases)
        for (const int32_t scale : {1, 2}) {
            SCOPED_TRACE(testing::Message() << c.entries << " entries at block " << c.cbp << ", scale " << scale);
            // Packs the register the palette loader reads: the texture's format from bit 20, the
            // palette's block from bit 37 and the palette's own format from bit 51.
            const uint64_t tex0 = uint64_t{c.texturePsm} << 20 | uint64_t{c.cbp} << 37 | uint64_t{psm::C_32} << 51 |
                                  uint64_t{1} << 61;
            // Clearing first keeps entries of the previous case from passing as this one's.
            // Expand32 comes after Load because the comparison below reads palette32.
            mem.clut.Clear();
            mem.clut.Load(tex0, 0);
            mem.clut.Expand32(tex0, 0);
            auto source = MakeTextureHolding(usage::kSampled, format::kColor, 64 * scale, 32 * scale,
                               gsmem::upscaled(frame, 64, 32, scale));
            auto target = MakeTextureHolding(usage::kRenderTarget, format::kColor, int32_t(c.entries), 1, {});
            // The offsets stay in pixels of the original frame at both scales. The scale is passed
            // beside them, and the draw has to apply it.
            device->BuildClutTexture(source.get(), static_cast<float>(scale), c.x, c.y, target.get(), 0, c.entries);
            const std::vector<uint8_t> got = ReadTexture(*target);
            for (uint32_t e = 0; e < c.entries; ++e) ASSERT_EQ(PixelOf(got, e), mem.clut.palette32[e]) << "entry " << e;
        }
}

// The palette's root constants survive a submission while the source is bound (a full descriptor heap).
TEST_F(D3D12ConvertPixels, APaletteAfterAFullHeapStillReadsItsOffsets) {
    GSLocalMemory mem;
    const std::vector<uint8_t> frame = PatternFor(format::kColor, 64 * 32, 43);
    for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 64; ++x)
            GSPixelFormatTable[psm::C_32].writePixel(mem, x, y, PixelOf(frame, size_t(y) * 64 + x), 0, 1);
    // Block 8 lies at (0, 16) in the frame, the offset given to BuildClutTexture below. Offsets
    // lost on the way would read the palette from another place.
    const uint64_t tex0 = uint64_t{psm::P_4} << 20 | uint64_t{8} << 37 | uint64_t{psm::C_32} << 51 | uint64_t{1} << 61;
    mem.clut.Load(tex0, 0);
    mem.clut.Expand32(tex0, 0);
    auto source = MakeTextureHolding(usage::kSampled, format::kColor, 64, 32, frame);
    auto target = MakeTextureHolding(usage::kRenderTarget, format::kColor, 16, 1, {});
    D3D12DescriptorHandle filler;
    // Takes descriptors one by one until none is left, so that the draw below cannot get one for
    // its source without a submission first.
    while (device->CurrentFrame().descriptors.Allocate(1, &filler)) {
    }
    device->BuildClutTexture(source.get(), 1.0f, 0, 16, target.get(), 0, 16);
    // Proves that the heap really ran out during the draw. Without this line the test could pass
    // without the case it is meant for.
    EXPECT_TRUE(HasLine("Ran out of utility texture descriptors"));
    const std::vector<uint8_t> got = ReadTexture(*target);
    for (uint32_t e = 0; e < 16; ++e) ASSERT_EQ(PixelOf(got, e), mem.clut.palette32[e]) << "entry " << e;
}

}  // namespace
