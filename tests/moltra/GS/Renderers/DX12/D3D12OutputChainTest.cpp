// The output chain: the circuit merge's passes from the command log on both runtimes, and natively (Wine's
// runtime cannot sample through descriptor tables) the merge, the interlace shaders, shade boost and CAS by pixels
// against the output-chain models shared with the Direct3D 11 tests (tests/support/PostProcessingModels.h), within
// 1 of each byte where the model says so.

#include <random>

#include "tests/moltra/GS/Renderers/DX12/D3D12TestSupport.h"
#include "tests/support/PostProcessingModels.h"

namespace {

using d3d12_test::D3D12Test;
using Kind = D3D12RecordedCommand::Kind;
namespace model = post_processing_model;

constexpr int32_t kSize = 16;
constexpr GSRectF kWhole{0, 0, 1, 1};
constexpr GSRectF kWholePixels{0, 0, kSize, kSize};
constexpr uint64_t kEn1 = 0x1, kEn2 = 0x2, kSlbg = 0x80;
constexpr uint64_t kFbin1 = uint64_t{1} << 20;

std::vector<uint32_t> randomTexels(uint32_t seed, int32_t size = kSize) {
    std::mt19937 random(seed);
    std::vector<uint32_t> texels(static_cast<size_t>(size * size));
    for (uint32_t& t : texels) t = random();
    return texels;
}

class D3D12OutputChain : public D3D12Test {
protected:
    void SetUp() override {
        D3D12Test::SetUp();
        ASSERT_TRUE(CreateDevice()) << testing::PrintToString(Lines());
    }
    void TearDown() override {
        textures.clear();
        D3D12Test::TearDown();
    }

    GSTexture12* target(const std::vector<uint32_t>& texels = {}, int32_t size = kSize, int32_t height = 0) {
        std::vector<uint8_t> rows(texels.size() * 4);
        if (!rows.empty()) std::memcpy(rows.data(), texels.data(), rows.size());
        textures.push_back(MakeTextureHolding(gs_texture_usage::kRenderTarget, gs_texture_format::kColor, size,
                                              height ? height : size, rows));
        return textures.back().get();
    }
    std::vector<uint32_t> words(GSTexture12& texture) {
        const std::vector<uint8_t> bytes = ReadTexture(texture);
        std::vector<uint32_t> out(bytes.size() / 4);
        std::memcpy(out.data(), bytes.data(), out.size() * 4);
        return out;
    }
    void merge(std::array<GSTexture*, 3> sources, GSTexture12* destination, uint64_t pmode, uint64_t extbuf = 0) {
        device->ApplyCircuitMerge(sources, {kWhole, kWhole, kWhole}, destination,
                                  {kWholePixels, kWholePixels, kWholePixels}, pmode, extbuf, kBackground, false);
    }
    // Draws between the last pass begun on the resource and its end.
    size_t drawsInPassOn(ID3D12Resource* resource) {
        size_t draws = 0;
        bool inside = false;
        for (const D3D12RecordedCommand& c : Commands()) {
            if (c.kind == Kind::BeginRenderPass) inside = c.resource == resource, draws = inside ? 0 : draws;
            if (inside && (c.kind == Kind::Draw || c.kind == Kind::DrawIndexed)) ++draws;
            if (c.kind == Kind::EndRenderPass && inside) return draws;
        }
        return draws;
    }

    static constexpr uint32_t kBackground = 0x60302010;  // ALP 0x60
    std::vector<std::unique_ptr<GSTexture12>> textures;
};

TEST_F(D3D12OutputChain, TheMergeDrawsOnlyWhatItsCircuitsAndFeedbackAsk) {
    GSTexture12* const destination = target();
    // Both circuits off and no feedback target: a clearing pass only.
    StartCommandLog();
    merge({nullptr, nullptr, nullptr}, destination, 0);
    EXPECT_EQ(CountCommands(Kind::BeginRenderPass), 1u);
    EXPECT_EQ(CountCommands(Kind::Draw), 0u);
    const std::vector<uint32_t> cleared = words(*destination);
    EXPECT_TRUE(std::all_of(cleared.begin(), cleared.end(), [](uint32_t w) { return w == kBackground; }));

    // SLBG: the second circuit is not copied; the first is drawn over the background.
    GSTexture12* const one = target(randomTexels(1));
    GSTexture12* const two = target(randomTexels(2));
    StartCommandLog();
    merge({one, two, nullptr}, destination, kEn1 | kEn2 | kSlbg);
    EXPECT_EQ(CountCommands(Kind::Draw), 1u);

    // FBIN 1 without a second circuit: the feedback target gets a pass with nothing drawn in it.
    GSTexture12* const feedback = target();
    StartCommandLog();
    merge({nullptr, nullptr, feedback}, destination, kEn2, kFbin1);
    EXPECT_EQ(CountCommands(Kind::Draw), 0u);
    EXPECT_EQ(CountCommands(Kind::BeginRenderPass), 2u);
    EXPECT_EQ(drawsInPassOn(feedback->Resource()), 0u);
}

TEST_F(D3D12OutputChain, AFeedbackTargetThatIsCircuitOneIsSampledAgainBeforeCircuitOneIsDrawn) {
    GSTexture12* const destination = target();
    GSTexture12* const one = target(randomTexels(3));
    GSTexture12* const two = target(randomTexels(4));
    StartCommandLog();
    merge({one, two, one}, destination, kEn1 | kEn2, kFbin1);
    // After its feedback pass, circuit 1 goes back to the shader-resource state before the last draw samples it.
    const std::vector<D3D12RecordedCommand>& log = Commands();
    size_t lastDraw = 0, backToReading = log.size(), feedbackPassEnd = log.size();
    bool inFeedbackPass = false;
    for (size_t i = 0; i < log.size(); ++i) {
        const D3D12RecordedCommand& c = log[i];
        if (c.kind == Kind::BeginRenderPass) inFeedbackPass = c.resource == one->Resource();
        if (c.kind == Kind::EndRenderPass && inFeedbackPass) feedbackPassEnd = i, inFeedbackPass = false;
        if (c.kind == Kind::Transition && c.resource == one->Resource() && i > feedbackPassEnd &&
            c.after == D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE && backToReading == log.size())
            backToReading = i;
        if (c.kind == Kind::Draw) lastDraw = i;
    }
    ASSERT_LT(feedbackPassEnd, log.size()) << "no pass on the feedback target";
    EXPECT_LT(backToReading, lastDraw);
    EXPECT_EQ(one->State(), GSTexture12::ResourceState::PixelShaderResource);
}

TEST_F(D3D12OutputChain, MergeInterlaceAndShadeBoostEqualTheirModels) {
    if (d3d12_test::UnderWine()) GTEST_SKIP() << "sampling draws are checked on libvkd3d";
    const std::vector<uint32_t> oneTexels = randomTexels(5), twoTexels = randomTexels(6);
    GSTexture12* const one = target(oneTexels);
    GSTexture12* const two = target(twoTexels);

    struct Case {
        const char* why;
        uint64_t pmode;
        bool circuit2Under, fixedAlpha;
    };
    for (const Case& c : {Case{"EN1, MMOD 0", kEn1, false, false}, Case{"EN1 and EN2, MMOD 1", kEn1 | kEn2 | 0x20, true, true},
                          Case{"EN1 and EN2, SLBG", kEn1 | kEn2 | kSlbg, false, false}}) {
        SCOPED_TRACE(c.why);
        GSTexture12* const destination = target();
        merge({one, (c.pmode & kEn2) ? two : nullptr, nullptr}, destination, c.pmode);
        std::vector<uint32_t> expected;
        for (size_t i = 0; i < oneTexels.size(); ++i)
            expected.push_back(model::Pack(model::Merge(model::Channels(oneTexels[i]),
                                                        model::Channels(c.circuit2Under ? twoTexels[i] : kBackground),
                                                        c.fixedAlpha, 0x60)));
        EXPECT_LE(model::WorstDifference(words(*destination), expected), 1);
    }

    // The blend deinterlace (shader 2): each row with the next, the last with itself.
    GSTexture12* const blended = target();
    const GSShaderConstants constants = {0.0f, 1.0f / kSize, static_cast<float>(kSize), 0.0f};
    device->ApplyInterlaceFilter(one, kWhole, blended, kWholePixels, 2, false, constants);
    std::vector<uint32_t> expected;
    for (int32_t y = 0; y < kSize; ++y)
        for (int32_t x = 0; x < kSize; ++x) {
            const uint32_t a = oneTexels[y * kSize + x], b = oneTexels[std::min(y + 1, kSize - 1) * kSize + x];
            model::Rgba mean;
            for (int ch = 0; ch < 4; ++ch) mean[ch] = model::InterlaceBlend(model::Channel(a, ch), model::Channel(b, ch));
            expected.push_back(model::Pack(mean));
        }
    EXPECT_LE(model::WorstDifference(words(*blended), expected), 1);

    GSTexture12* const boosted = target();
    const GSShaderConstants factors = {1.2f, 0.9f, 1.3f, 1.1f};
    device->ApplyShadeBoost(one, boosted, factors);
    expected.clear();
    for (const uint32_t t : oneTexels) expected.push_back(model::Pack(model::ShadeBoost(model::Channels(t), factors)));
    EXPECT_LE(model::WorstDifference(words(*boosted), expected), 1);
}

// The other deinterlace shaders: bob and the history copy (1, 3) give the source. The weave (0) needs discard,
// which this compiler refuses: no pipeline, nothing drawn.
TEST_F(D3D12OutputChain, BobAndTheHistoryCopyGiveTheSourceAndTheWeaveDrawsNothing) {
    if (d3d12_test::UnderWine()) GTEST_SKIP() << "sampling draws are checked on libvkd3d";
    const std::vector<uint32_t> texels = randomTexels(7);
    GSTexture12* const source = target(texels);
    const GSShaderConstants constants = {0.0f, 1.0f / kSize, static_cast<float>(kSize), 0.0f};
    for (const uint32_t shader : {1u, 3u}) {
        GSTexture12* const out = target();
        device->ApplyInterlaceFilter(source, kWhole, out, kWholePixels, shader, false, constants);
        EXPECT_EQ(words(*out), texels) << "shader " << shader;
    }

    ASSERT_EQ(device->InterlacePipeline(0), nullptr);
    GSTexture12* const woven = target();
    device->DeferColorClear(woven, 0x11223344);
    device->ApplyInterlaceFilter(source, kWhole, woven, kWholePixels, 0, false, constants);
    EXPECT_EQ(words(*woven), std::vector<uint32_t>(texels.size(), 0x11223344));
}

// The adaptive deinterlace over a history of two frames, the current one in the upper half for c0 0 and 1 and in
// the lower for 2 and 3. The previous frame equals the current on the right half, where the current is smooth
// down each column (still), and differs on the left (moved).
TEST_F(D3D12OutputChain, TheAdaptiveDeinterlaceEqualsItsModel) {
    if (d3d12_test::UnderWine()) GTEST_SKIP() << "sampling draws are checked on libvkd3d";
    const std::vector<uint32_t> current = [] {
        std::vector<uint32_t> t = randomTexels(19);
        for (int32_t y = 0; y < kSize; ++y)
            for (int32_t x = kSize / 2; x < kSize; ++x)
                t[y * kSize + x] = 0x01010101u * static_cast<uint32_t>(100 + 7 * x);
        return t;
    }();
    const std::vector<uint32_t> previous = [&] {
        std::vector<uint32_t> t = randomTexels(20);
        for (int32_t y = 0; y < kSize; ++y)
            for (int32_t x = kSize / 2; x < kSize; ++x) t[y * kSize + x] = current[y * kSize + x];
        return t;
    }();
    constexpr float kThreshold = 0.08f;
    for (const float index : {1.0f, 2.0f}) {
        SCOPED_TRACE(index);
        const bool currentBelow = index >= 2;
        std::vector<uint32_t> history = currentBelow ? previous : current;
        history.insert(history.end(), (currentBelow ? current : previous).begin(),
                       (currentBelow ? current : previous).end());
        GSTexture12* const source = target(history, kSize, 2 * kSize);
        GSTexture12* const out = target();
        const GSShaderConstants constants = {index, 1.0f / kSize, static_cast<float>(kSize), kThreshold};
        device->ApplyInterlaceFilter(source, {0, currentBelow ? 0.5f : 0.0f, 1, currentBelow ? 1.0f : 0.5f}, out,
                                     kWholePixels, 4, false, constants);
        std::vector<uint32_t> expected;
        for (int32_t y = 0; y < kSize; ++y)
            for (int32_t x = 0; x < kSize; ++x) {
                const auto now = [&](int32_t row) { return model::Channels(current[row * kSize + x]); };
                expected.push_back(model::Pack(model::InterlaceAdaptive(
                    ((y ^ static_cast<int32_t>(index)) & 1) == 0, now(y), now(std::max(y - 1, 0)),
                    now(std::min(y + 1, kSize - 1)), model::Channels(previous[y * kSize + x]), kThreshold)));
            }
        const std::vector<uint32_t> got = words(*out);
        EXPECT_LE(model::WorstDifference(got, expected), 1);
        // Both roads of a missing row were taken: the still right half from the previous frame, the moved left
        // half from the mean.
        const int32_t missing = static_cast<int32_t>(index) & 1 ? 0 : 1;
        EXPECT_EQ(got[missing * kSize + kSize - 1], previous[missing * kSize + kSize - 1]);
        EXPECT_NE(got[missing * kSize], previous[missing * kSize]);
    }
}

// CAS against its models (within 1): sharpen-only, per channel the four edge neighbours weighted by
// sqrt(min(mn, 1 - mx) / mx) x sharp and kept within the neighbourhood; and full CAS at a 2x enlargement, whose
// nine taps are bilinear reads at the output pixel's centre in source texels (+ the tap's offset), then sharpened
// the same way. Only pixels whose taps all lie inside: the shader built by this compiler cannot read the
// texture's size to clamp the edge.
TEST_F(D3D12OutputChain, CasFullAndSharpenOnlyEqualTheirModels) {
    if (d3d12_test::UnderWine()) GTEST_SKIP() << "sampling draws are checked on libvkd3d";
    const float sharp = -1.0f / (8.0f - 3.0f * 0.5f);
    struct Case {
        const char* why;
        bool sharpenOnly;
        int32_t sourceSize, margin;
    };
    for (const Case& c : {Case{"sharpen only", true, kSize, 1}, Case{"full, 2x", false, kSize / 2, 3}}) {
        SCOPED_TRACE(c.why);
        const std::vector<uint32_t> texels = randomTexels(13, c.sourceSize);
        GSTexture12* const source = target(texels, c.sourceSize);
        GSTexture12* const out = target();
        GSCasConstants constants{};
        if (!c.sharpenOnly) {
            // Source extent 0.5 per output pixel; offset -0.25 puts output pixel p's centre at (p + 0.5) / 2.
            const float c0[4] = {0.5f, 0.5f, -0.25f, -0.25f};
            std::memcpy(&constants[0], c0, sizeof(c0));
        }
        std::memcpy(&constants[4], &sharp, 4);
        ASSERT_TRUE(device->ApplyCasSharpen(source, out, c.sharpenOnly, constants));
        const std::vector<uint32_t> got = words(*out);
        int worst = 0, checked = 0;
        for (int32_t y = c.margin; y < kSize - c.margin; ++y)
            for (int32_t x = c.margin; x < kSize - c.margin; ++x)
                for (int ch = 0; ch < 3; ++ch) {
                    const auto texel = [&](int32_t i, int32_t j) {
                        return double(model::Channel(texels[j * c.sourceSize + i], ch));
                    };
                    const model::CasWindow w =
                        c.sharpenOnly ? model::MakeCasWindow([&](int32_t i, int32_t j) { return texel(x + i, y + j); })
                                      : model::MakeCasWindow([&](int32_t i, int32_t j) {
                                            return model::Bilinear(texel, (x + 0.5) / 2 + i, (y + 0.5) / 2 + j);
                                        });
                    const int expected = static_cast<int>(std::lround(model::CasSharpen(w, sharp)));
                    worst = std::max(worst, std::abs(expected - static_cast<int>(model::Channel(got[y * kSize + x], ch))));
                    ++checked;
                }
        EXPECT_GT(checked, 0);
        EXPECT_LE(worst, 1);
    }
}

// FXAA's pixel shader reads offset samples, which this compiler refuses: there is no pipeline, and the step
// leaves its destination as it was.
TEST_F(D3D12OutputChain, FxaaWithoutItsPipelineLeavesTheDestination) {
    ASSERT_EQ(device->FxaaPipeline(), nullptr);
    GSTexture12* const source = target(randomTexels(17));
    const std::vector<uint32_t> before = randomTexels(18);
    GSTexture12* const out = target(before);
    device->DoFXAA(source, out);
    EXPECT_EQ(words(*out), before);
}

}  // namespace
