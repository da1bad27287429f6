#pragma once

// The hardware-draw selectors whose shaders the Direct3D 12 tests need from tfx.fx. The Windows program's first
// case (D3D12SharedCacheTest.cpp) compiles each of their shaders that Wine's compiler accepts into the shared
// cache folder; the Linux program, which has no compiler, finds them there. A selector whose shader is refused
// has none on both runtimes and its draw is skipped.
// The recorded draws of the Vulkan device (CORVANE_HW_DRAW_CAPTURES, tests/support/HWDrawCapture) are the other
// part of the list: the Windows program's first case draws each once, which compiles every shader their passes
// need that Wine's compiler accepts, and names the draws whose passes all have a pipeline in the folder's
// "hw_draw_replay.txt"; the Linux program replays them from that folder (D3D12ReplayTest.cpp).

#include <string>
#include <vector>

#include "moltra/GS/Renderers/DX12/GSDevice12.h"
#include "tests/moltra/GS/GSLogCapture.h"
#include "tests/support/EnvironmentFolder.h"
#include "tests/support/HWDrawCapture/HWDrawCapture.h"

namespace d3d12_test {

struct TfxCorpusEntry {
    const char* name;
    HWPipelineSelector selector;
};

inline HWPipelineSelector BaseTfxSelector() {
    HWPipelineSelector s;
    s.bits = 2 | d3d12_selector::kColorTarget;  // triangles into a colour target
    s.colorMask = 0xF;
    s.ps.set_no_color1(1);
    s.ps.set_tfx(4);  // the vertex colour alone
    return s;
}

inline std::vector<TfxCorpusEntry> TfxPipelineCorpus() {
    std::vector<TfxCorpusEntry> corpus;
    corpus.push_back({"plain", BaseTfxSelector()});
    {
        HWPipelineSelector s = BaseTfxSelector();
        s.blend.set_enable(1);
        s.blend.set_src_factor(14);  // one
        s.blend.set_dst_factor(15);  // zero
        s.blend.set_src_factor_alpha(14);
        s.blend.set_dst_factor_alpha(15);
        s.ps.set_no_color1(0);
        corpus.push_back({"ineffective blend", s});
    }
    {
        HWPipelineSelector s = BaseTfxSelector();
        s.blend.set_enable(1);
        s.blend.set_src_factor(6);  // source alpha
        s.blend.set_dst_factor(7);  // one minus source alpha
        s.blend.set_src_factor_alpha(14);
        s.blend.set_dst_factor_alpha(15);
        corpus.push_back({"alpha blend", s});
    }
    for (const uint32_t date : {1u, 2u}) {
        HWPipelineSelector s = BaseTfxSelector();
        s.ps.set_date(date);
        s.blend.set_enable(1);
        s.blend.set_src_factor(6);
        s.blend.set_dst_factor(7);
        corpus.push_back({date == 1 ? "primitive-id init 0" : "primitive-id init 1", s});
    }
    {
        HWPipelineSelector s = BaseTfxSelector();
        s.bits |= d3d12_selector::kDepthTarget;
        s.depth.set_ztst(1);
        corpus.push_back({"depth always without writes", s});
    }
    {
        HWPipelineSelector s = BaseTfxSelector();
        s.bits |= d3d12_selector::kDepthTarget;
        s.depth.set_ztst(2);
        s.depth.set_zwe(1);
        s.depth.set_date(1);
        s.depth.set_date_one(1);
        corpus.push_back({"depth greater-equal with stencil date one", s});
    }
    {
        HWPipelineSelector s = BaseTfxSelector();
        s.vs.set_expand(3);  // sprite
        corpus.push_back({"sprite expansion", s});
    }
    {
        HWPipelineSelector s = BaseTfxSelector();
        s.bits |= d3d12_selector::kScratchTarget;
        corpus.push_back({"scratch target", s});
    }
    {
        HWPipelineSelector s = BaseTfxSelector();
        s.ps.set_colclip_hw(1);
        corpus.push_back({"colour clip", s});
    }
    return corpus;
}

// The folder's list of the recorded draws whose passes all have a pipeline under Wine.
inline constexpr char kReplayListFile[] = "hw_draw_replay.txt";

// The recorded draws; none when CORVANE_HW_DRAW_CAPTURES names no folder.
inline std::vector<testing_support::CapturedDraw> RecordedDraws(std::vector<std::string>& errors) {
    const std::string folder = testing_support::FolderFromEnvironment("CORVANE_HW_DRAW_CAPTURES");
    if (folder.empty()) return {};
    return testing_support::ReadCapturedDrawFolder(folder, errors);
}

// Why the renderer does not give this device the recorded draw, or null: the shared rules, and a full barrier,
// which the renderer turns off on a device without texture barriers.
inline const char* OutsideThisDevice(const testing_support::CapturedDraw& draw, const GSDevice12& device) {
    if (const char* why = testing_support::OutsideDevice(draw, device)) return why;
    if (draw.packet.require_full_barrier && !device.HasFeature(gs_device_feature::kTextureBarrier))
        return "full barrier without texture barriers";
    return nullptr;
}

enum class ReplayOutcome {
    kDrawn,
    kNoPipeline,          // a pass's shader has no bytecode: that pass is skipped
    kStencilDateDropped,  // stencil destination alpha without its mark pipelines
};

struct RecordedDrawReplay {
    ReplayOutcome outcome = ReplayOutcome::kDrawn;
    testing_support::ReplayedTargets targets;
};

// One recorded draw through GSDevice12::ExecuteHWDraw, its textures made without the feedback usage (the log
// captured at development level or finer).
inline RecordedDrawReplay ReplayRecordedDraw(GSDevice12& device, const testing_support::CapturedDraw& draw,
                                             const testing_support::TextureReader& read,
                                             testing_support::ReplayOptions options = {}) {
    // Without texture barriers no bound target is read, and both runtimes refuse textures for it.
    options.withoutUsage = gs_texture_usage::kFeedback;
    gs_test::LogCapture::clear();
    const uint32_t missing = device.TestControls().missingHWPipelineBinds;
    RecordedDrawReplay replay;
    replay.targets = testing_support::ReplayCapturedDraw(device, draw, read, options);
    if (gs_test::LogCapture::has("D3D12: DATE stencil pass unavailable, draw dropped"))
        replay.outcome = ReplayOutcome::kStencilDateDropped;
    else if (device.TestControls().missingHWPipelineBinds != missing)
        replay.outcome = ReplayOutcome::kNoPipeline;
    return replay;
}

}  // namespace d3d12_test
