#pragma once

// The hardware-draw selectors whose shaders the Direct3D 12 tests need from tfx.fx. The Windows program's first
// case (D3D12SharedCacheTest.cpp) compiles each of their shaders that Wine's compiler accepts into the shared
// cache folder; the Linux program, which has no compiler, finds them there. A selector whose shader is refused
// has none on both runtimes and its draw is skipped.

#include <string>
#include <vector>

#include "moltra/GS/Renderers/DX12/GSDevice12.h"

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

}  // namespace d3d12_test
