// The recorded draws of the Vulkan device (CORVANE_HW_DRAW_CAPTURES: the field sweep and the Vulkan device's
// hardware-draw tests on its GLSL modules) replayed through GSDevice12::ExecuteHWDraw from the record alone, with
// the real tfx.fx and no texture barriers (feedback through copies). Oracle: the Vulkan device's targets after the
// draw. Rule: within one per 8-bit channel where the draw filters bilinearly or blends, else exact; depth within
// 7 float steps. Natively (libvkd3d) every draw is replayed whose shaders the Windows program's first case
// compiled into the shared folder, and those are exactly the draws it named; under Wine only the draws that read
// no texture, since its runtime does not sample through descriptor tables.

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include "tests/moltra/GS/Renderers/DX12/D3D12TestSupport.h"
#include "tests/moltra/GS/Renderers/DX12/D3D12TfxCorpus.h"

namespace {

using d3d12_test::ReplayOutcome;
using d3d12_test::UnderWine;
using testing_support::CapturedDraw;
using testing_support::CapturedTexture;

constexpr uint32_t kDepthUlps = 7;

// Why a draw reads a texture through the descriptor tables (or its depth needs the sampling DEPTH_COPY), or null.
const char* samplesATexture(const CapturedDraw& draw) {
    const GSHWDrawPacket& p = draw.packet;
    if (draw.source.kind != CapturedTexture::kNone || draw.palette.kind != CapturedTexture::kNone)
        return "samples a texture";
    if (p.require_one_barrier || p.require_full_barrier) return "reads its target";
    if (p.destination_alpha || p.ps.date()) return "destination alpha";
    if (p.colclip_mode || p.ps.colclip_hw()) return "colour clip";
    if (draw.depth.kind == CapturedTexture::kContents && !testing_support::UniformDepthBefore(draw))
        return "depth of more than one value";
    return nullptr;
}

// Draws that replay differently natively, with what was measured: drawn, compared, and counted apart.
const std::map<std::string, const char*> kKnownDifferences = {
    // The one line row of the field sweep: 71 colour texels one step apart and the depth of 191 texels (up to
    // 8966066 float steps) differ; libvkd3d's lines on lavapipe are not rasterized as the Vulkan device's are.
    {"VKTfxHlslDrawTest.FieldSweep lines", "line rasterization"},
};

class D3D12Replay : public d3d12_test::D3D12Test {};

TEST_F(D3D12Replay, RecordedDrawsMatchTheVulkanDevice) {
    std::vector<std::string> errors;
    const std::vector<CapturedDraw> corpus = d3d12_test::RecordedDraws(errors);
    EXPECT_THAT(errors, testing::IsEmpty());
    if (corpus.empty()) GTEST_SKIP() << "CORVANE_HW_DRAW_CAPTURES names no folder of recorded draws";
    UseTfxSource();
    ActiveGSOptions.DeviceFeatureOverrideA = 0;
    ASSERT_TRUE(CreateDevice()) << testing::PrintToString(Lines());
    const testing_support::TextureReader read = [this](GSTexture& texture, int32_t) {
        return ReadTexture(static_cast<GSTexture12&>(texture));
    };
    const testing_support::ReplayOptions options{.clearUniformDepth = UnderWine()};

    std::map<std::string, size_t> outside;
    size_t noPipeline = 0, dropped = 0, knownDifferences = 0;
    std::vector<std::string> drawn, differing;
    struct {
        size_t fog = 0, blend = 0, depth = 0;
    } matched;
    for (const CapturedDraw& draw : corpus) {
        const char* why = d3d12_test::OutsideThisDevice(draw, *device);
        if (!why && UnderWine()) why = samplesATexture(draw);
        if (why) {
            ++outside[why];
            continue;
        }
        const d3d12_test::RecordedDrawReplay replay = d3d12_test::ReplayRecordedDraw(*device, draw, read, options);
        const auto known = kKnownDifferences.find(draw.name);
        const bool knownToDiffer = known != kKnownDifferences.end() && !UnderWine();
        const std::string validation = d3d12_test::TakeValidationErrors();
        if (!validation.empty() && !knownToDiffer) ADD_FAILURE() << draw.name << ": " << validation.substr(0, 600);
        if (replay.outcome == ReplayOutcome::kNoPipeline) {
            ++noPipeline;
            continue;
        }
        if (replay.outcome == ReplayOutcome::kStencilDateDropped) {
            ++dropped;
            continue;
        }
        drawn.push_back(draw.name);
        const GSHWDrawPacket& p = draw.packet;
        const std::string report = testing_support::CompareReplayedTargets(
            draw, replay.targets, testing_support::FiltersOrBlends(p) ? 1 : 0, kDepthUlps);
        if (knownToDiffer) {
            EXPECT_NE(report + validation, "") << draw.name << " no longer differs (" << known->second << ")";
            ++knownDifferences;
            continue;
        }
        if (!report.empty()) {
            differing.push_back(draw.name + ": " + report);
            continue;
        }
        matched.fog += p.ps.fog() != 0;
        matched.blend += p.blend.enable() || p.ps.blend_hw() || p.ps.blend_mix();
        matched.depth += draw.depth.kind == CapturedTexture::kContents && (p.depth.zwe() || p.depth.ztst() > 1);
    }
    for (const std::string& d : differing) ADD_FAILURE() << d;
    std::cout << corpus.size() << " recorded draws: " << drawn.size() << " replayed, "
              << drawn.size() - differing.size() - knownDifferences << " matched, " << knownDifferences
              << " known to differ, " << noPipeline << " skipped (a shader without bytecode), " << dropped
              << " dropped (stencil destination alpha)";
    for (const auto& [reason, count] : outside) std::cout << ", " << count << " left out (" << reason << ")";
    std::cout << "; matched with fog " << matched.fog << ", blending " << matched.blend << ", depth " << matched.depth
              << "\n";
    EXPECT_GT(matched.fog, 0u);
    EXPECT_GT(matched.blend, 0u);
    EXPECT_GT(matched.depth, 0u);
    if (UnderWine()) return;

    // Natively every draw whose pipelines Wine's compiler gave is replayed, and no other.
    const std::string folder = d3d12_test::SharedCacheFolder();
    ASSERT_FALSE(folder.empty()) << "CORVANE_D3D12_SHARED_CACHE names no folder";
    std::ifstream in(std::filesystem::path(folder) / d3d12_test::kReplayListFile, std::ios::binary);
    ASSERT_TRUE(in) << "the Windows program writes the replay list first";
    std::vector<std::string> listed;
    for (std::string line; std::getline(in, line);) listed.push_back(line);
    EXPECT_EQ(drawn, listed);
    EXPECT_GT(drawn.size(), corpus.size() / 2);
}

}  // namespace
