// The output chain's slots on the Vulkan device, called through the device base's steps (merge, deinterlace,
// shade boost, FXAA, CAS), on lavapipe with the validation layer on. Oracles: the headless device's merge for
// the merged pixels; the deinterlace shaders' CPU models of the shared test support, run over four frames with
// the base's history; the recorded passes and draws for what the merge leaves out.

#include <gmock/gmock.h>

#include <cstring>
#include <random>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Headless/GSDeviceHeadless.h"
#include "moltra/GS/Renderers/Headless/GSTextureHeadless.h"
#include "tests/moltra/GS/Renderers/Vulkan/VKTestSupport.h"
#include "tests/support/PostProcessingModels.h"

namespace {

namespace usage = gs_texture_usage;
namespace format = gs_texture_format;
namespace model = post_processing_model;
using Layout = GSTextureVK::Layout;
using vk_test::CallReal;
using vk_test::ScopedVkEntry;

// Both sizes are even, so each field owns four of the eight rows, and the half-size circuit of the
// headless comparison is a whole 8 x 4.
constexpr int32_t kW = 16, kH = 8;
// Source rectangles are normalised, 0 to 1 over the texture, while the destination rectangles made
// by wholeOf are in pixels.
constexpr GSRectF kWholeSource{0, 0, 1, 1};
// Bits of the pmode argument. The tests put ALP above them, as a byte shifted left by 8, so pmode
// 0 means both circuits off with ALP 0.
constexpr uint64_t kEn1 = 1, kEn2 = 2, kMmod = 1u << 5, kSlbg = 1u << 7;
// Belongs in the extbuf argument, not in pmode. The tests that set it also pass a feedback target
// as the third source.
constexpr uint64_t kFbin1 = uint64_t{1} << 20;
constexpr uint32_t kBackground = 0x80402010;  // RGBA bytes 0x10, 0x20, 0x40, 0x80 (alpha: ALP)

// The seed fixes the bytes, so a failure repeats exactly. Textures of one test get different
// seeds, so a step that reads the wrong one shows up as wrong pixels.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> out(n);
    for (uint8_t& b : out) b = static_cast<uint8_t>(random());
    return out;
}

GSRectF wholeOf(int32_t w, int32_t h) {
    return {0, 0, static_cast<float>(w), static_cast<float>(h)};
}

// The passes and draws recorded: "begin" (no clear values), "clear" (with them), "end" and "draw", and the
// framebuffer of each begin.
struct PassLog {
    // Both vectors are declared before the three wrappers, so they exist before a wrapper can
    // write to them and are destroyed after the wrappers are. The lambdas hold this, so a PassLog
    // must stay where it was built.
    std::vector<std::string> events;
    std::vector<VkFramebuffer> framebuffers;
    // Each wrapper notes the call and passes it on to the real entry, so the commands are still
    // recorded and the pixels can be checked afterwards.
    ScopedVkEntry<vkCmdBeginRenderPass> begin{
        [this](VkCommandBuffer cb, const VkRenderPassBeginInfo* info, VkSubpassContents contents) {
            events.push_back(info->clearValueCount ? "clear" : "begin");
            // One entry per pass, not per event: framebuffers[1] is the second pass, however many
            // draws or ends came between.
            framebuffers.push_back(info->framebuffer);
            CallReal<vkCmdBeginRenderPass>(cb, info, contents);
        }};
    ScopedVkEntry<vkCmdEndRenderPass> end{[this](VkCommandBuffer cb) {
        events.push_back("end");
        CallReal<vkCmdEndRenderPass>(cb);
    }};
    // Watches vkCmdDraw alone; an indexed draw would leave no event here.
    ScopedVkEntry<vkCmdDraw> draw{[this](VkCommandBuffer cb, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        events.push_back("draw");
        CallReal<vkCmdDraw>(cb, a, b, c, d);
    }};
};

class VKOutputChainTest : public vk_test::VKTest {
protected:
    void SetUp() override {
        VKTest::SetUp();
        // A fatal failure in SetUp keeps gtest from running the test body, which is why the tests
        // use device without checking it.
        ASSERT_TRUE(CreateDevice()) << LinesText();
        // The index is a global that outlives a device, so a value left by an earlier test would
        // start the adaptive history at another place.
        GSMotionAdaptiveBufferIndex = 0;
        // Tests write to the global options (the interlace offset, the shade boost levels); this
        // copy is what TearDown puts back.
        m_options = ActiveGSOptions;
    }
    void TearDown() override {
        ActiveGSOptions = m_options;
        VKTest::TearDown();
    }

    std::unique_ptr<GSTextureVK> Texture(int32_t w, int32_t h, const std::vector<uint8_t>& bytes) {
        std::unique_ptr<GSTextureVK> t = GSTextureVK::Create(*device, usage::kRenderTarget, format::kColor, w, h, 1);
        // EXPECT and not ASSERT, because ASSERT returns without a value and so compiles only in
        // functions returning void. Rows are tightly packed, w * 4 bytes apart.
        EXPECT_TRUE(t && t->UploadRect({0, 0, w, h}, bytes.data(), uint32_t(w) * 4, 0)) << LinesText();
        return t;
    }
    std::vector<uint8_t> Bytes(GSTexture& t) { return vk_test::ReadBack(*device, t, {0, 0, t.width, t.height}); }
    // Read afresh at each use, because each step of the chain may point currentOutput at another
    // texture. The device keeps ownership.
    GSTextureVK* Output() const { return static_cast<GSTextureVK*>(device->currentOutput); }

    // A merge through the base with the merge target at kW x kH.
    void Merge(const std::array<GSTexture*, 3>& sources, const std::array<GSRectF, 3>& sourceRects,
               const std::array<GSRectF, 3>& destinationRects, uint64_t pmode, uint64_t extbuf = 0) {
        // The output size and background are fixed here, so the tests differ only in circuits,
        // rectangles and register bits.
        device->MergeDisplayCircuits(sources, sourceRects, destinationRects, {kW, kH}, pmode, extbuf, kBackground);
        // Later steps start from currentOutput, and several tests upload straight into
        // mergeTarget; both rely on the two being the same texture at this point. A failure here
        // ends this helper, not the calling test.
        ASSERT_EQ(device->currentOutput, device->mergeTarget);
    }

    GSRenderOptions m_options;
};

model::Rgba pixelOf(const std::vector<uint8_t>& image, int32_t w, int32_t x, int32_t y) {
    // Four bytes per pixel, rows without padding: in an image 16 wide, pixel (3, 2) starts at (2 *
    // 16 + 3) * 4 = 140. Values stay on the 0 to 255 scale that the models use.
    const uint8_t* p = &image[(size_t(y) * w + x) * 4];
    return {double(p[0]), double(p[1]), double(p[2]), double(p[3])};
}

// Every channel of got within tolerance of the model's (channels below `channels`); the first few misses.
void expectImage(const std::vector<uint8_t>& got, int32_t w, int32_t h, int channels, double tolerance,
                 const std::function<double(int32_t, int32_t, int)>& want, const std::string& what) {
    // Guards the indexing below, which trusts got to hold the whole image.
    ASSERT_EQ(got.size(), size_t(w) * h * 4) << what;
    int misses = 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                // Real channel values run from 0 to 255, which leaves negative numbers free as the
                // mark for a pixel the model does not define.
                const double expected = want(x, y, c);
                if (expected < 0) continue;  // not checked
                const int value = got[(size_t(y) * w + x) * 4 + c];
                // The model value is rounded to a byte before comparing: 100.4 with tolerance 1
                // accepts 99 to 101, and tolerance 0 demands exactly 100. misses++ is reached only
                // after a mismatch, so the first four are printed and the rest stay quiet.
                if (std::abs(value - std::round(expected)) > tolerance && misses++ < 4)
                    ADD_FAILURE() << what << " at " << x << ", " << y << " channel " << c << ": " << value
                                  << ", expected " << expected;
            }
}

// Three merges run on one device, each in its own block with a fresh PassLog, so the expected
// event lists hold one merge's passes and nothing from the merge before.
TEST_F(VKOutputChainTest, MergeDrawsOnlyWhatItsCircuitsAndFeedbackAsk) {
    const std::vector<uint8_t> firstBytes = randomBytes(kW * kH * 4, 1), secondBytes = randomBytes(kW * kH * 4, 2);
    auto first = Texture(kW, kH, firstBytes);
    auto second = Texture(kW, kH, secondBytes);
    auto feedback = Texture(kW, kH, randomBytes(kW * kH * 4, 3));
    // The third entry is the feedback target. It has a destination rectangle but no source
    // rectangle of its own.
    const std::array<GSRectF, 3> sourceRects{kWholeSource, kWholeSource, {}};
    const std::array<GSRectF, 3> destinationRects{wholeOf(kW, kH), wholeOf(kW, kH), wholeOf(kW, kH)};

    // Both circuits off, no feedback target: one clearing pass and nothing drawn.
    {
        PassLog log;
        Merge({nullptr, nullptr, nullptr}, sourceRects, destinationRects, 0);
        // The log is compared before the pixels are read back, so commands recorded by the read
        // back cannot get into the expected list.
        EXPECT_THAT(log.events, testing::ElementsAre("clear", "end"));
        // Channel c is byte c of kBackground, so the picture must be 0x10, 0x20, 0x40, 0x80
        // throughout. A clear involves no blending, hence tolerance 0 with alpha included.
        expectImage(Bytes(*Output()), kW, kH, 4, 0,
                    [](int32_t, int32_t, int c) { return double((kBackground >> (8 * c)) & 0xFF); }, "background");
    }
    // SLBG 1 without a feedback write: the second circuit is not copied; the first blends over the background.
    {
        PassLog log;
        Merge({first.get(), second.get(), nullptr}, sourceRects, destinationRects, kEn1 | kEn2 | kSlbg);
        // A copied second circuit would show as another "draw"; the single one is the first
        // circuit blending over the cleared background.
        EXPECT_THAT(log.events, testing::ElementsAre("clear", "draw", "end"));
        const model::Rgba background{0x10, 0x20, 0x40, 0x80};
        // Three channels: the alpha left in the merge target is not part of this check. One step
        // of tolerance covers the rounding of the blend.
        expectImage(Bytes(*Output()), kW, kH, 3, 1,
                    [&](int32_t x, int32_t y, int c) {
                        return model::Merge(pixelOf(firstBytes, kW, x, y), background, false, 0)[c];
                    },
                    "SLBG 1");
    }
    // FBIN 1 with a second circuit never drawn: the feedback target gets a pass without a draw.
    {
        // Marks the texture as holding no drawn contents although its circuit is enabled, so the
        // feedback write has a target but nothing to draw into it.
        second->state = GSTextureState::Discarded;
        second->clearValue = 0;
        PassLog log;
        Merge({nullptr, second.get(), feedback.get()}, sourceRects, destinationRects, kEn2, kFbin1);
        // The first pair is the feedback target's pass, opened without clear values; the second is
        // the merge target's clearing pass, which also has nothing to draw.
        EXPECT_THAT(log.events, testing::ElementsAre("begin", "end", "clear", "end"));
        // Fatal, since the next check indexes the first entry.
        ASSERT_FALSE(log.framebuffers.empty());
        EXPECT_EQ(log.framebuffers[0], feedback->GetFramebuffer(false));
    }
    // After any of these merges the next step must be able to sample the output at once: no pass
    // left open and the image in the sampled layout.
    EXPECT_FALSE(device->InRenderPass());
    EXPECT_EQ(Output()->GetLayout(), Layout::ShaderReadOnly);
    ExpectNoValidationErrors();
}

TEST_F(VKOutputChainTest, MergeOfRandomCircuitsEqualsTheHeadlessMerge) {
    // The second circuit half the size, placed 1:1 inside the output; the first over the whole output.
    constexpr int32_t kHalfW = kW / 2, kHalfH = kH / 2;
    // Sizes differ as well as seeds: the first circuit is 16 x 8, the second 8 x 4.
    const std::vector<uint8_t> firstBytes = randomBytes(kW * kH * 4, 4), secondBytes = randomBytes(kHalfW * kHalfH * 4, 5);
    const std::array<GSRectF, 3> sourceRects{kWholeSource, kWholeSource, {}};
    // The second circuit covers x 4 to 12 and y 2 to 6, exactly its own 8 x 4 texels, so no
    // filtering enters the comparison. Around it the output shows the first circuit over the bare
    // background.
    const std::array<GSRectF, 3> destinationRects{wholeOf(kW, kH), GSRectF{4, 2, 4 + kHalfW, 2 + kHalfH}, {}};
    GSDeviceHeadless headless;
    const auto cpuTexture = [&](int32_t w, int32_t h, const std::vector<uint8_t>& bytes) {
        std::unique_ptr<GSTexture> t(headless.AllocateTexture(usage::kRenderTarget, w, h, 1, format::kColor));
        auto& cpu = static_cast<GSTextureHeadless&>(*t);
        // Copied row by row, because the pitch of a headless texture need not equal w * 4.
        for (int32_t y = 0; y < h; ++y)
            std::memcpy(cpu.LevelData(0) + size_t(y) * cpu.LevelPitch(0), &bytes[size_t(y) * w * 4], size_t(w) * 4);
        return t;
    };
    auto first = Texture(kW, kH, firstBytes);
    auto second = Texture(kHalfW, kHalfH, secondBytes);
    auto cpuFirst = cpuTexture(kW, kH, firstBytes), cpuSecond = cpuTexture(kHalfW, kHalfH, secondBytes);
    // Both alpha sources are tried on the same textures; a fresh CPU output is made for each,
    // while the Vulkan merge target is used again and has to be redrawn completely.
    for (const uint64_t mmod : {uint64_t{0}, kMmod}) {
        SCOPED_TRACE(mmod ? "MMOD 1" : "MMOD 0");
        // ALP, which the base also puts into the background's alpha.
        const uint64_t pmode = kEn1 | kEn2 | mmod | (uint64_t{kBackground >> 24} << 8);
        Merge({first.get(), second.get(), nullptr}, sourceRects, destinationRects, pmode);
        std::unique_ptr<GSTexture> cpuOut(headless.AllocateTexture(usage::kRenderTarget, kW, kH, 1, format::kColor));
        // Called directly, past the base's merge step, so the background reaches it unchanged. The
        // two sides still agree because ALP in pmode was taken from the background's own top byte,
        // 0x80.
        headless.ApplyCircuitMerge({cpuFirst.get(), cpuSecond.get(), nullptr}, sourceRects, cpuOut.get(),
                                   destinationRects, pmode, 0, kBackground, false);
        auto& cpu = static_cast<GSTextureHeadless&>(*cpuOut);
        // The CPU rows are packed without their padding, which lets the lambda below index them
        // like the read back image.
        std::vector<uint8_t> want;
        for (int32_t y = 0; y < kH; ++y)
            want.insert(want.end(), cpu.LevelData(0) + size_t(y) * cpu.LevelPitch(0),
                        cpu.LevelData(0) + size_t(y) * cpu.LevelPitch(0) + kW * 4);
        expectImage(Bytes(*Output()), kW, kH, 3, 1,
                    [&](int32_t x, int32_t y, int c) { return double(want[(size_t(y) * kW + x) * 4 + c]); },
                    "merge");
    }
    ExpectNoValidationErrors();
}

// The same texture is the first circuit and the feedback target, so one merge writes to it as an
// attachment and then samples it. The recorded commands show whether a barrier stands between the
// two uses.
TEST_F(VKOutputChainTest, AFeedbackTargetThatIsTheFirstCircuitIsSampledInShaderReadOnly) {
    auto shared = Texture(kW, kH, randomBytes(kW * kH * 4, 6));
    auto second = Texture(kW, kH, randomBytes(kW * kH * 4, 7));
    vk_test::CommandLog log;
    Merge({shared.get(), second.get(), shared.get()}, {kWholeSource, kWholeSource, {}},
          {wholeOf(kW, kH), wholeOf(kW, kH), wholeOf(kW, kH)}, kEn1 | kEn2, kFbin1);
    // The last layout change of the shared texture before the first circuit's draw (the last draw) returns it
    // to ShaderReadOnly from the feedback write's attachment layout.
    const std::vector<std::string> names = log.names();
    const auto lastDraw = std::find(names.rbegin(), names.rend(), "vkCmdDraw");
    // Fatal, because the index below is computed from this iterator.
    ASSERT_NE(lastDraw, names.rend());
    // Turns the distance from the end into an index from the front: with 10 names and the last
    // draw 2 places before the final one, 10 - 1 - 2 = 7.
    const size_t drawIndex = names.size() - 1 - size_t(lastDraw - names.rbegin());
    // Both stay empty if no barrier names the shared image, and then the two checks at the end
    // fail instead of comparing a default layout.
    std::optional<VkImageLayout> from, to;
    size_t barrier = 0;
    for (size_t i = 0; i < drawIndex; ++i) {
        if (names[i] != "vkCmdPipelineBarrier") continue;
        // names and barriers are separate lists. Counting a barrier for each vkCmdPipelineBarrier
        // passed keeps them in step, and overwriting from and to leaves the last matching
        // transition before the draw.
        for (const VkImageMemoryBarrier& image : log.barriers()[barrier].images)
            if (image.image == shared->GetImage()) from = image.oldLayout, to = image.newLayout;
        ++barrier;
    }
    EXPECT_EQ(from, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    EXPECT_EQ(to, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    ExpectNoValidationErrors();
}

// The four modes over four frames of alternating fields, the base keeping its history textures between frames;
// each output against the shaders' models applied to the same frames.
TEST_F(VKOutputChainTest, DeinterlaceModesFollowTheirModelsOverFourFrames) {
    ActiveGSOptions.DisableInterlaceOffset = false;
    const auto channel = [](const std::vector<uint8_t>& image, int32_t w, int32_t x, int32_t y, int c) {
        return double(image[(size_t(y) * w + x) * 4 + c]);
    };
    for (int32_t mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        // Starts the device's index at the same 0 as the model's index below, so both step through
        // the history halves together.
        GSMotionAdaptiveBufferIndex = 0;
        // This merge serves to create the merge target and make it current; its pixels are
        // replaced by the upload in each frame.
        auto circuit = Texture(kW, kH, randomBytes(kW * kH * 4, 20));
        Merge({circuit.get(), nullptr, nullptr}, {kWholeSource, {}, {}}, {wholeOf(kW, kH), {}, {}},
              kEn1 | kMmod | (uint64_t{0xFF} << 8));
        // What the kept targets hold: cleared to 0 when new, else what the mode before left in them.
        std::vector<uint8_t> weave(kW * kH * 4, 0);
        // The weave target outlives a mode, and rows of the other field show its old contents in
        // the next mode's first frame. The model therefore starts from what the target really
        // holds.
        if (device->interlaceTarget) weave = Bytes(*device->interlaceTarget);
        // Two frames stacked, kH rows each, as the adaptive mode keeps them.
        std::vector<uint8_t> history(kW * kH * 2 * 4, 0);
        uint32_t index = 0;
        for (int32_t frame = 0; frame < 4; ++frame) {
            SCOPED_TRACE(testing::Message() << "frame " << frame);
            const int32_t field = frame & 1;
            // Seeds run from 30 to 45 without a repeat, so a pixel taken from a wrong frame or
            // mode does not match by design.
            const std::vector<uint8_t> bytes = randomBytes(kW * kH * 4, 30 + 4 * mode + frame);
            ASSERT_TRUE(device->mergeTarget->UploadRect({0, 0, kW, kH}, bytes.data(), kW * 4, 0));
            // The deinterlace step of the frame before moved currentOutput to its own target, so
            // it has to be pointed back at the new picture.
            device->currentOutput = device->mergeTarget;
            device->DeinterlaceFrame({kW, kH}, field, mode, 0.0f);
            ASSERT_NE(Output(), device->mergeTarget);
            EXPECT_FALSE(device->InRenderPass());
            EXPECT_EQ(Output()->GetLayout(), Layout::ShaderReadOnly);
            const std::vector<uint8_t> got = Bytes(*Output());

            // A frame replaces only the rows of its field: with field 1, rows 1, 3, 5 and 7 change
            // and the even rows keep the frame before.
            for (int32_t y = 0; y < kH; ++y)
                if (((y ^ field) & 1) == 0) std::memcpy(&weave[y * kW * 4], &bytes[y * kW * 4], kW * 4);
            // Bit 1 picks the history half and bit 0 is the field. From 0 with fields 0, 1, 0, 1
            // the index goes 0, 1, 2, 3, so two frames share a half before the other half is used.
            index = (((index + 1) & ~1u) | uint32_t(field)) & 3;
            // Indices 0 and 1 write the upper half, 2 and 3 the lower. In frames 2 and 3 the
            // previous half therefore holds frame 1, and in frames 0 and 1 it is still zero.
            const int32_t current = index >= 2 ? kH : 0, previous = kH - current;
            std::memcpy(&history[current * kW * 4], bytes.data(), bytes.size());

            // The lambdas capture this frame's locals by reference, so want must be used within
            // the same iteration, as it is below.
            std::function<double(int32_t, int32_t, int)> want;
            switch (mode) {
                case 0:
                    want = [&](int32_t x, int32_t y, int c) { return channel(weave, kW, x, y, c); };
                    break;
                case 1:
                    want = [&](int32_t x, int32_t y, int c) { return channel(bytes, kW, x, y, c); };
                    break;
                case 2:
                    want = [&](int32_t x, int32_t y, int c) {
                        if (y == kH - 1) return -1.0;  // the row below lies outside
                        // Blending works on the woven picture, not on the uploaded frame, so this
                        // mode depends on the weave target being updated first.
                        return model::InterlaceBlend(channel(weave, kW, x, y, c), channel(weave, kW, x, y + 1, c));
                    };
                    break;
                default:
                    want = [&](int32_t x, int32_t y, int c) {
                        const auto at = [&](int32_t row, int k) { return channel(history, kW, x, row, k) / 255.0; };
                        // Rows of the current field come unchanged from the newest frame; the
                        // other rows are rebuilt below.
                        if (((y ^ int32_t(index)) & 1) == 0) return at(current + y, c) * 255;
                        const auto mean = [&](int k) {
                            // The clamp repeats the edge row and keeps the mean inside one half of
                            // the stacked history: row 7 averages rows 6 and 7 rather than reading
                            // the other frame's first row.
                            return (at(current + std::max(y - 1, 0), k) + at(current + std::min(y + 1, kH - 1), k)) / 2;
                        };
                        double difference = 0;
                        for (int k = 0; k < 3; ++k) difference = std::max(difference, std::abs(at(previous + y, k) - mean(k)));
                        // The largest colour difference decides for the whole pixel, alpha
                        // included. Below 0.08, about 20 steps of 255, the pixel counts as still
                        // and takes the previous frame; otherwise it takes the mean.
                        return (difference < 0.08 ? at(previous + y, c) : mean(c)) * 255;
                    };
                    break;
            }
            expectImage(got, kW, kH, 4, 1, want, "deinterlace");
        }
    }
    ExpectNoValidationErrors();
}

TEST_F(VKOutputChainTest, InterlaceTakesTheLinearSamplerOnlyForTheLinearFlag) {
    auto source = Texture(kW, kH, randomBytes(kW * kH * 4, 40));
    auto destination = Texture(kW, kH, randomBytes(kW * kH * 4, 41));
    // Linear comes first, so the second call has to change the sampler back and cannot pass on
    // what was set before.
    for (const bool linear : {true, false}) {
        // The constants are the field or history index, the height of one row, the number of rows
        // and the motion threshold.
        device->ApplyInterlaceFilter(source.get(), kWholeSource, destination.get(), wholeOf(kW, kH), 1, linear,
                                     {0, 1.0f / kH, kH, 0.08f});
        EXPECT_EQ(VKDeviceTestAccess::UtilitySampler(*device),
                  linear ? device->GetLinearSampler() : device->GetPointSampler());
    }
    ExpectNoValidationErrors();
}

// Shade boost, FXAA and CAS as the base runs them: each ends with no pass open and its output in ShaderReadOnly,
// and each keeps its meaning (shade boost by its model; FXAA and CAS leave a flat picture flat).
TEST_F(VKOutputChainTest, PostProcessingStepsLeaveTheirOutputReadyToSample) {
    const std::vector<uint8_t> bytes = randomBytes(kW * kH * 4, 50);
    std::vector<uint8_t> flat(kW * kH * 4, 120);
    for (size_t i = 3; i < flat.size(); i += 4) flat[i] = 255;
    auto circuit = Texture(kW, kH, bytes);
    const auto mergeFrame = [&](const std::vector<uint8_t>& frame) {
        // The merge makes mergeTarget current, then the upload replaces its pixels, so the next
        // step sees exactly these bytes without any rounding from the blend.
        Merge({circuit.get(), nullptr, nullptr}, {kWholeSource, {}, {}}, {wholeOf(kW, kH), {}, {}},
              kEn1 | kMmod | (uint64_t{0xFF} << 8));
        ASSERT_TRUE(device->mergeTarget->UploadRect({0, 0, kW, kH}, frame.data(), kW * 4, 0));
    };
    const auto expectReady = [&](const char* step) {
        SCOPED_TRACE(step);
        EXPECT_FALSE(device->InRenderPass());
        // Fatal, because the layout check dereferences the output.
        ASSERT_NE(Output(), nullptr);
        EXPECT_EQ(Output()->GetLayout(), Layout::ShaderReadOnly);
    };

    const uint8_t levels[4] = {60, 40, 70, 50};  // factors 1.2, 0.8, 1.4, 1.0
    // A level counts in steps of 0.02: 60 gives 1.2, 40 gives 0.8, 70 gives 1.4 and 50 the neutral
    // 1.0.
    std::memcpy(ActiveGSOptions.ShadeBoostLevels, levels, sizeof levels);
    mergeFrame(bytes);
    device->RunShadeBoost();
    expectReady("shade boost");
    expectImage(Bytes(*Output()), kW, kH, 4, 1,
                [&](int32_t x, int32_t y, int c) {
                    return model::ShadeBoost(pixelOf(bytes, kW, x, y), {1.2f, 0.8f, 1.4f, 1.0f})[c];
                },
                "shade boost");

    mergeFrame(flat);
    device->RunFxaa();
    expectReady("FXAA");
    // Exact equality, alpha included: with no edge in the picture nothing may be smoothed.
    EXPECT_EQ(Bytes(*Output()), flat);

    // CAS takes the FXAA result as its source, which the check above has just shown to be flat.
    GSTexture* texture = Output();
    GSRect sourceRect{0, 0, kW, kH};
    GSRectF normalized = kWholeSource;
    device->ApplyCas(texture, sourceRect, normalized, wholeOf(kW, kH), true);
    ASSERT_EQ(texture, device->casTarget);
    // ApplyCas hands its result back through the texture argument, so the test makes it current
    // itself before expectReady looks at Output().
    device->currentOutput = texture;
    expectReady("CAS");
    EXPECT_EQ(Bytes(*texture), flat);
    ExpectNoValidationErrors();
}

}  // namespace
