// The output chain's shaders (interlace, merge, shade boost, FXAA, CAS) drawn through the stretch body with the
// constants the device base gives them, pixels read back. The oracles: each shader's meaning computed on the CPU
// from the source bytes (±1 for UNORM rounding), exact where the meaning is the identity; for FXAA and CAS the
// properties that define them (a flat image stays flat, far pixels stay, results stay within their neighbours).

#include <gmock/gmock.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "tests/moltra/GS/Renderers/Vulkan/VKTestSupport.h"
#include "tests/support/PostProcessingModels.h"

namespace {

namespace usage = gs_texture_usage;
namespace model = post_processing_model;
namespace format = gs_texture_format;

// Sixteen columns give two halves of eight, which the history and edge pictures below split at x =
// 8.
constexpr int32_t kW = 16, kH = 8;

// A fixed seed repeats the same bytes on each run, so a pixel reported as wrong can be looked at
// again.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> out(n);
    for (uint8_t& b : out) b = static_cast<uint8_t>(random());
    return out;
}

// Calls the shaders without the base's chain: a test makes source and target, fetches a pipeline
// from the device and passes both to Draw, so a failure points at a shader or its constants and
// not at the order of steps.
class VKPostProcessingTest : public vk_test::VKTest {
protected:
    void SetUp() override {
        VKTest::SetUp();
        ASSERT_TRUE(CreateDevice()) << LinesText();
    }
    // Sources are created as plain sampled textures; the default usage is for targets, whose
    // starting bytes matter when a shader skips pixels or blends.
    std::unique_ptr<GSTextureVK> Texture(int32_t w, int32_t h, const std::vector<uint8_t>& bytes,
                                         uint8_t usageType = usage::kRenderTarget) {
        std::unique_ptr<GSTextureVK> t = GSTextureVK::Create(*device, usageType, format::kColor, w, h, 1);
        EXPECT_TRUE(t && t->UploadRect({0, 0, w, h}, bytes.data(), uint32_t(w) * 4, 0)) << LinesText();
        return t;
    }
    // Draws the source over the whole destination with the pipeline and its constants; the destination's bytes.
    std::vector<uint8_t> Draw(VkPipeline pipeline, const void* constants, uint32_t size, GSTextureVK& source,
                              GSTextureVK& destination, bool linear = false) {
        EXPECT_NE(pipeline, VK_NULL_HANDLE);
        // The constants are pushed before the stretch that uses them. FXAA passes a null pointer
        // with size 0, as it takes none.
        device->PushUtilityConstants(constants, size);
        // The source rectangle is normalised and the destination is in pixels, so the draw covers
        // the full target whatever its size.
        device->StretchWithPipeline(&source, {0, 0, 1, 1}, &destination,
                                    {0, 0, float(destination.width), float(destination.height)}, pipeline, linear,
                                    false);
        return vk_test::ReadBack(*device, destination, {0, 0, destination.width, destination.height});
    }
};

// Channel c of pixel (x, y) of an RGBA8 image w wide.
uint8_t at(const std::vector<uint8_t>& image, int32_t w, int32_t x, int32_t y, int c) {
    // Returns a byte, which is promoted to int in the comparisons below, so differences can go
    // negative without wrapping.
    return image[(size_t(y) * w + x) * 4 + c];
}

model::Rgba pixel(const std::vector<uint8_t>& image, int32_t w, int32_t x, int32_t y) {
    return {double(at(image, w, x, y, 0)), double(at(image, w, x, y, 1)), double(at(image, w, x, y, 2)),
            double(at(image, w, x, y, 3))};
}

// Compares all four channels of w x h pixels, and got must hold that many. The model works in
// doubles and is rounded to a byte before the tolerance applies; the first three misses are
// printed.
void expectNear(const std::vector<uint8_t>& got, const std::function<double(int32_t, int32_t, int)>& want, int32_t w,
                int32_t h, double tolerance, const char* what) {
    int wrong = 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) {
                const double expected = want(x, y, c);
                if (expected < 0) continue;  // not checked
                if (std::abs(at(got, w, x, y, c) - std::round(expected)) > tolerance && wrong++ < 3)
                    ADD_FAILURE() << what << " at " << x << ", " << y << " channel " << c << ": "
                                  << int(at(got, w, x, y, c)) << ", expected " << expected;
            }
}

TEST_F(VKPostProcessingTest, InterlaceShadersWeaveBobBlendAndAdapt) {
    const std::vector<uint8_t> src = randomBytes(kW * kH * 4, 1), before = randomBytes(kW * kH * 4, 2);
    auto source = Texture(kW, kH, src, usage::kSampled);
    // The order the interlace shaders read: field or history index, height of one row, number of
    // rows, motion threshold.
    const auto constants = [](float c0, float h) { return std::array<float, 4>{c0, 1.0f / h, h, 0.08f}; };
    for (const float field : {0.0f, 1.0f}) {
        // A new target for each field, so the rows the shader leaves alone still hold the bytes of
        // before and not the other field's result.
        auto target = Texture(kW, kH, before);
        const auto c = constants(field, kH);
        // Weaving moves whole rows without arithmetic, hence tolerance 0. With field 1, rows 0, 2,
        // 4 and 6 must keep the target's old bytes.
        expectNear(Draw(device->GetInterlacePipeline(0), &c, 16, *source, *target),
                   [&](int32_t x, int32_t y, int ch) {
                       return ((y ^ int(field)) & 1) == 0 ? at(src, kW, x, y, ch) : at(before, kW, x, y, ch);
                   },
                   kW, kH, 0, "weave");
    }
    // Both shaders copy the source unchanged when the first constant is 0, so one exact check
    // serves for the two.
    for (const uint32_t shader : {1u, 3u}) {
        auto target = Texture(kW, kH, before);
        const auto c = constants(0, kH);
        expectNear(Draw(device->GetInterlacePipeline(shader), &c, 16, *source, *target),
                   [&](int32_t x, int32_t y, int ch) { return at(src, kW, x, y, ch); }, kW, kH, 0, "copy");
    }
    {
        auto target = Texture(kW, kH, before);
        const auto c = constants(0, kH);
        // One step of tolerance, since the blend computes a weighted sum and rounds it.
        expectNear(Draw(device->GetInterlacePipeline(2), &c, 16, *source, *target),
                   [&](int32_t x, int32_t y, int ch) {
                       if (y == kH - 1) return -1.0;  // the row below lies outside
                       return model::InterlaceBlend(at(src, kW, x, y, ch), at(src, kW, x, y + 1, ch));
                   },
                   kW, kH, 1, "blend");
    }
    // Adaptive: a history of two frames (current on top for c0 0 and 1); the previous frame equals the current
    // but for its left half, which moved.
    std::vector<uint8_t> history = randomBytes(kW * kH * 2 * 4, 3);
    // Rows 0 to 7 are the current frame and rows 8 to 15 the previous one. The right half is
    // copied down, while the left halves stay unrelated random bytes, which mostly count as
    // motion.
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = kW / 2; x < kW; ++x)
            std::memcpy(&history[((kH + y) * kW + x) * 4], &history[(y * kW + x) * 4], 4);
    // A smooth current frame on the right, so that an unmoved pixel is near the mean of its column.
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = kW / 2; x < kW; ++x)
            for (int ch = 0; ch < 4; ++ch)
                history[(y * kW + x) * 4 + ch] = history[((kH + y) * kW + x) * 4 + ch] = static_cast<uint8_t>(100 + x);
    // Columns 8 to 15 now hold one value from top to bottom, 112 at x = 12, in both frames. The
    // mean of two rows equals the pixel there, the difference is 0, and the shader must take the
    // branch for a still picture.
    auto historyTexture = Texture(kW, kH * 2, history, usage::kSampled);
    auto target = Texture(kW, kH, before);
    const auto c = constants(0, kH);
    expectNear(Draw(device->GetInterlacePipeline(4), &c, 16, *historyTexture, *target),
               [&](int32_t x, int32_t y, int ch) -> double {
                   const auto px = [&](int32_t row) { return at(history, kW, x, row, ch) / 255.0; };
                   // With index 0 the even rows belong to the current field and are passed
                   // through.
                   if ((y & 1) == 0) return px(y) * 255;
                   // Clamped to the current frame, so row 7 averages rows 6 and 7 and does not
                   // reach into the previous frame stacked under it.
                   const double mean = (px(std::max(y - 1, 0)) + px(std::min(y + 1, kH - 1))) / 2;
                   double difference = 0;
                   // Motion is judged on red, green and blue together, whichever channel is being
                   // checked, so a pixel switches as a whole.
                   for (int k = 0; k < 3; ++k) {
                       const auto pk = [&](int32_t row) { return at(history, kW, x, row, k) / 255.0; };
                       difference = std::max(
                           difference, std::abs(pk(kH + y) - (pk(std::max(y - 1, 0)) + pk(std::min(y + 1, kH - 1))) / 2));
                   }
                   // Below 0.08 the previous frame's pixel fills the row; from there on the mean
                   // of the neighbours does.
                   return (difference < 0.08 ? px(kH + y) : mean) * 255;
               },
               kW, kH, 1, "adaptive");
}

TEST_F(VKPostProcessingTest, MergeTakesTheCircuitAlphaOrTheFixedOne) {
    const std::vector<uint8_t> src = randomBytes(kW * kH * 4, 4), before = randomBytes(kW * kH * 4, 5);
    auto source = Texture(kW, kH, src, usage::kSampled);
    for (const uint32_t mmod : {0u, 1u}) {
        // The target's old bytes are the picture that the circuit blends over, so each pass needs
        // them fresh.
        auto target = Texture(kW, kH, before);
        const float alp = 0x40 / 255.0f;
        // ALP travels in the alpha of the background constant: 0x40 is 64 of 255, about 0.25. The
        // colour part is 0, as the blend reads the target and not this constant for what lies
        // below.
        const std::array<float, 4> background = {0, 0, 0, alp};
        expectNear(Draw(device->GetMergePipeline(mmod), &background, 16, *source, *target),
                   [&](int32_t x, int32_t y, int ch) {
                       return model::Merge(pixel(src, kW, x, y), pixel(before, kW, x, y), mmod != 0, 0x40)[ch];
                   },
                   kW, kH, 1, mmod ? "MMOD 1" : "MMOD 0");
    }
}

TEST_F(VKPostProcessingTest, ShadeBoostAdjustsBrightnessContrastSaturationAndGamma) {
    const std::vector<uint8_t> src = randomBytes(kW * kH * 4, 6);
    auto source = Texture(kW, kH, src, usage::kSampled);
    struct Case {
        std::array<float, 4> factors;  // the option bytes x 0.02
        // Zero for the neutral factors, where the shader has to return its input exactly, and 1
        // where it calculates.
        double tolerance;
    };
    // The second case takes saturation down to 0 at neutral gamma; the third raises saturation and
    // gamma together, so each factor leaves 1.0 at least once.
    const Case kCases[] = {{{1.0f, 1.0f, 1.0f, 1.0f}, 0}, {{1.2f, 0.8f, 0.0f, 1.0f}, 1}, {{0.9f, 1.1f, 1.4f, 1.6f}, 1}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.factors[0] << " " << c.factors[1] << " " << c.factors[2] << " "
                                        << c.factors[3]);
        // Random bytes in the target show any pixel that the draw fails to write.
        auto target = Texture(kW, kH, randomBytes(kW * kH * 4, 7));
        expectNear(Draw(device->GetShadeBoostPipeline(), c.factors.data(), 16, *source, *target),
                   [&](int32_t x, int32_t y, int ch) { return model::ShadeBoost(pixel(src, kW, x, y), c.factors)[ch]; },
                   kW, kH, c.tolerance, "shade boost");
    }
}

TEST_F(VKPostProcessingTest, FxaaSmoothsOnlyEdges) {
    // Flat: unchanged.
    std::vector<uint8_t> flat(kW * kH * 4);
    // Each pixel is 90, 91, 92, 255. The colour channels differ among themselves, so swapped
    // channels would fail although the picture is flat.
    for (size_t i = 0; i < flat.size(); ++i) flat[i] = static_cast<uint8_t>(i % 4 == 3 ? 255 : 90 + i % 4);
    auto flatSource = Texture(kW, kH, flat, usage::kSampled);
    auto target = Texture(kW, kH, randomBytes(kW * kH * 4, 8));
    // The target started out random, so equality also proves that each pixel was written.
    EXPECT_EQ(Draw(device->GetFxaaPipeline(), nullptr, 0, *flatSource, *target), flat);

    // A hard vertical edge at x = 8: far pixels stay, pixels beside it take values between the two sides.
    std::vector<uint8_t> edge(kW * kH * 4);
    // Columns 0 to 7 are 20 and columns 8 to 15 are 230, opaque throughout.
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x)
            for (int c = 0; c < 4; ++c) edge[(y * kW + x) * 4 + c] = c == 3 ? 255 : (x < 8 ? 20 : 230);
    auto edgeSource = Texture(kW, kH, edge, usage::kSampled);
    const std::vector<uint8_t> got = Draw(device->GetFxaaPipeline(), nullptr, 0, *edgeSource, *target);
    bool changed = false;
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x)
            for (int c = 0; c < 3; ++c) {
                const uint8_t g = at(got, kW, x, y, c), e = at(edge, kW, x, y, c);
                // The filter may touch two columns on either side of the edge, x = 6 to 9; beyond
                // them the picture must be exact.
                if (x < 6 || x > 9) {
                    EXPECT_EQ(g, e) << x << ", " << y;
                }
                EXPECT_GE(g, 20);
                EXPECT_LE(g, 230);
                // Without this a shader that merely copies its source would satisfy the other
                // checks.
                changed |= g != e;
            }
    EXPECT_TRUE(changed);
}

TEST_F(VKPostProcessingTest, CasStaysWithinTheNeighbourhood) {
    // Sharpen-only at the output size: the block's sharpness (full) and a zero offset.
    std::array<uint32_t, 12> block{};
    // Full sharpness is 1.0, which gives -1 / (8 - 3) = -0.2.
    const float sharp = -1.0f / (8.0f - 3.0f * 1.0f);
    // The block is an array of 32-bit words, so the float is stored by its bit pattern; a plain
    // conversion would turn -0.2 into an integer.
    block[4] = std::bit_cast<uint32_t>(sharp);
    std::vector<uint8_t> flat(kW * kH * 4, 120);
    for (size_t i = 3; i < flat.size(); i += 4) flat[i] = 255;
    auto flatSource = Texture(kW, kH, flat, usage::kSampled);
    auto target = Texture(kW, kH, randomBytes(kW * kH * 4, 9));
    for (const bool sharpenOnly : {true, false}) {
        SCOPED_TRACE(sharpenOnly ? "sharpen only" : "scaling");
        // A copy for each variant, so the words set for scaling do not stay in the block that the
        // random picture uses later.
        std::array<uint32_t, 12> b = block;
        if (!sharpenOnly) {  // the same size: extent 1, offset 0
            b[0] = b[1] = std::bit_cast<uint32_t>(1.0f);
            b[2] = b[3] = std::bit_cast<uint32_t>(0.0f);
        }
        // Twelve words make the 48 bytes pushed. A flat picture has no contrast to sharpen, so
        // both variants must return it bit for bit.
        EXPECT_EQ(Draw(device->GetCasPipeline(sharpenOnly), b.data(), 48, *flatSource, *target), flat);
    }
    const std::vector<uint8_t> src = randomBytes(kW * kH * 4, 10);
    auto source = Texture(kW, kH, src, usage::kSampled);
    const std::vector<uint8_t> got = Draw(device->GetCasPipeline(true), block.data(), 48, *source, *target);
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x)
            for (int c = 0; c < 3; ++c) {
                // The window is built for one channel around one pixel, with neighbours outside
                // the picture replaced by the nearest edge texel.
                const model::CasWindow w = model::MakeCasWindow([&](int32_t i, int32_t j) {
                    return double(at(src, kW, std::clamp(x + i, 0, kW - 1), std::clamp(y + j, 0, kH - 1), c));
                });
                // Sharpening may move a pixel but not past the extremes of its window. The 1 added
                // on this side and on the next allows for rounding to a byte.
                EXPECT_GE(at(got, kW, x, y, c) + 1, w.min) << x << ", " << y;
                EXPECT_LE(at(got, kW, x, y, c), w.max + 1) << x << ", " << y;
            }
}

}  // namespace
