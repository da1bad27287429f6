// GSDevice12's output-chain slots: the merge of the two read circuits (with the external buffer's feedback write),
// the interlace filters, FXAA, shade boost and contrast-adaptive sharpening. Each is a utility draw and ends with
// no pass open and its output in the shader-resource state, ready to be the next step's source.

#include <cstring>

#include "moltra/GS/Renderers/Common/GSConvertPipelines.h"
#include "moltra/GS/Renderers/Common/GSMergeMode.h"
#include "moltra/GS/Renderers/DX12/GSDevice12.h"

namespace {

using State = GSTexture12::ResourceState;

// Source rectangles are fractions of the texture, while destination rectangles are in pixels;
// compare wholeOfF, which gives the full extent of a destination.
constexpr GSRectF kWholeSource{0, 0, 1, 1};

// An unchecked downcast, valid only for textures of this backend. Null stays null, which
// ApplyCircuitMerge relies on for absent inputs.
GSTexture12* d3d12(GSTexture* texture) {
    return static_cast<GSTexture12*>(texture);
}

GSSize sizeOf(const GSTexture& texture) {
    return {texture.width, texture.height};
}

GSRect wholeOf(const GSTexture& texture) {
    return {0, 0, texture.width, texture.height};
}

GSRectF wholeOfF(const GSTexture& texture) {
    return {0, 0, static_cast<float>(texture.width), static_cast<float>(texture.height)};
}

// The casts drop the fraction toward zero, so 639.9 becomes 639 and -0.5 becomes 0.
GSRect truncated(const GSRectF& r) {
    return {static_cast<int32_t>(r.left), static_cast<int32_t>(r.top), static_cast<int32_t>(r.right),
            static_cast<int32_t>(r.bottom)};
}

// An input to sample: drawn, cleared, or dropped with a clear value that is not zero.
bool isInput(const GSTexture* texture) {
    return texture && (texture->state != GSTextureState::Discarded || texture->clearValue != 0);
}

// The lowest byte becomes the first component. 0xFF000080 gives 128 / 255, about 0.502, then 0, 0
// and 1.
std::array<float, 4> colorOf(uint32_t rgba) {
    std::array<float, 4> color;
    for (size_t c = 0; c < color.size(); ++c) color[c] = static_cast<float>((rgba >> (8 * c)) & 0xFF) / 255.0f;
    return color;
}

// BeginRenderPass takes beginning and ending access in pairs, color first, then depth and stencil.
// The passes here bind no depth target, so the last two pairs are kNoAccess and kNoEnd throughout.
constexpr auto kNoAccess = D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_NO_ACCESS;
constexpr auto kNoEnd = D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_NO_ACCESS;
constexpr auto kPreserve = D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_PRESERVE;

}  // namespace

void GSDevice12::BeginRenderPassForStretchRect(GSTexture12* texture, const GSRect& fullArea, const GSRect& drawArea,
                                               bool allowDiscard) {
    // With no color target the pass still opens, but touches no attachment.
    if (!texture) {
        BeginRenderPass(kNoAccess, kNoEnd, kNoAccess, kNoEnd, kNoAccess, kNoEnd);
        return;
    }
    // Old contents may be dropped only if the draw covers the full area. With a 640 x 448 target,
    // a 640 x 224 draw must keep the rest, whatever allowDiscard says.
    beginDestinationPass(*texture, allowDiscard && drawArea == fullArea);
}

void GSDevice12::bindWholeColorTarget(GSTexture12* target) {
    BindRenderTargets(target, nullptr, nullptr, wholeOf(*target), false, sizeOf(*target));
}

// The target must already be bound, and the pass stays open so that the caller can draw into it.
// Marking the target Valid records that the clear has given it real contents.
void GSDevice12::beginClearingPass(GSTexture12* target, const std::array<float, 4>& color) {
    BeginRenderPass(D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_CLEAR, kPreserve, kNoAccess, kNoEnd, kNoAccess, kNoEnd,
                    color);
    target->state = GSTextureState::Valid;
}

void GSDevice12::drawOneQuadPass(GSTexture12* source, const GSRectF& sourceRect, GSTexture12* destination,
                                 const GSRectF& destinationRect, ID3D12PipelineState* pipeline,
                                 const D3D12DescriptorHandle& sampler, const void* constants, uint32_t words,
                                 bool fromContents) {
    // A pass still open from earlier work would keep its own targets, so it ends before the
    // destination is bound. Texture and state are set before the new pass begins, and the pass
    // ends before the destination changes state, since it cannot be transitioned while being
    // written.
    EndRenderPass();
    bindWholeColorTarget(destination);
    SetUtilityRootSignature();
    SetUtilityTexture(source, sampler);
    ApplyUtilityState();
    if (fromContents) {
        // Discarding is refused although both areas are the whole texture: the quad or its shader
        // may leave pixels unwritten, and those must keep their old values.
        BeginRenderPassForStretchRect(destination, wholeOf(*destination), wholeOf(*destination), false);
    } else {
        // Everything is drawn over: what the destination held is dropped.
        BeginRenderPass(D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_DISCARD, kPreserve, kNoAccess, kNoEnd, kNoAccess,
                        kNoEnd);
        destination->state = GSTextureState::Valid;
    }
    SetUtilityPipeline(pipeline);
    // A count of zero skips the upload, which is what lets DoFXAA pass null constants.
    if (words) SetUtilityRootConstants(constants, words);
    DrawTexturedQuad(sourceRect, destinationRect, sizeOf(*destination));
    EndRenderPass();
    destination->TransitionToState(State::PixelShaderResource);
}

// The destination is built in layers: background, second circuit, first circuit. The feedback
// texture, if written, takes its copy either after the second circuit or after the first. Index 0
// of the arrays is the first circuit and 1 the second; index 2 is the feedback texture and, among
// the destination rectangles, the area written in it.
void GSDevice12::ApplyCircuitMerge(const std::array<GSTexture*, 3>& sourceTextures,
                                   const std::array<GSRectF, 3>& sourceRects, GSTexture* destinationTexture,
                                   const std::array<GSRectF, 3>& destinationRects, uint64_t pmode, uint64_t extbuf,
                                   uint32_t backgroundColor, bool linear) {
    GSTexture12* const first = d3d12(sourceTextures[0]);
    GSTexture12* const second = d3d12(sourceTextures[1]);
    GSTexture12* const feedback = d3d12(sourceTextures[2]);
    GSTexture12* const destination = d3d12(destinationTexture);
    const GSMergeMode mode = DecodeMergeMode(pmode, extbuf, feedback != nullptr);
    const auto [en1, en2, slbg, mmod, fbin, emoda, emodc, feedbackWrite1, feedbackWrite2, feedbackBlendsBackground,
                secondUsed] = mode;
    const D3D12DescriptorHandle& sampler = linear ? m_linearSampler : m_pointSampler;
    const std::array<float, 4> background = colorOf(backgroundColor);
    const GSSize size = sizeOf(*destination);

    // 1, 2. The inputs, committed and ready to sample; the destination to be drawn into.
    EndRenderPass();
    // An unused second circuit is replaced by null, which isInput rejects. Pending clears are
    // committed here so that sampling sees the clear color.
    for (GSTexture12* input : {first, secondUsed ? second : nullptr}) {
        if (!isInput(input)) continue;
        input->CommitClear();
        input->TransitionToState(State::PixelShaderResource);
    }
    destination->TransitionToState(State::RenderTarget);

    // 3. The constants every merge draw reads.
    if (feedbackWrite2 || feedbackWrite1 || first) {
        SetUtilityRootSignature();
        uint32_t words[8];
        // The four floats are copied bit for bit into words 0 to 3; emoda and emodc follow as
        // integers and the last two words are padding. Set once here, they serve the later draws
        // without another upload.
        std::memcpy(words, background.data(), sizeof background);
        words[4] = emoda, words[5] = emodc, words[6] = words[7] = 0;
        SetUtilityRootConstants(words, 8);
    }

    // 4. The second circuit over the background.
    bool destinationCleared = false;
    if (second && secondUsed && second->state == GSTextureState::Valid) {
        second->TransitionToState(State::PixelShaderResource);
        bindWholeColorTarget(destination);
        SetUtilityTexture(second, sampler);
        beginClearingPass(destination, background);
        SetUtilityPipeline(ConvertPipeline(shader_convert::kCopy));
        // With slbg set the second circuit is placed by destinationRects[2] instead of its own
        // rectangle. Pixels outside the quad keep the background from the clear.
        DrawTexturedQuad(sourceRects[1], slbg ? destinationRects[2] : destinationRects[1], size);
        // From here the flag means that the destination holds the second circuit's picture. Step 5
        // samples it only then, and step 6 otherwise has to clear.
        destinationCleared = true;
    }

    // 5. The second circuit written back to memory.
    if (feedbackWrite2) {
        // The destination has to stop being a target before it can be sampled for the write-back.
        EndRenderPass();
        bindWholeColorTarget(feedback);
        if (destinationCleared) SetUtilityTexture(destination, sampler);
        // The feedback's old contents may go only if the truncated write area equals the whole
        // texture. When the second circuit was not drawn, the pass opens and closes without a
        // quad.
        BeginRenderPassForStretchRect(feedback, wholeOf(*feedback), truncated(destinationRects[2]), true);
        if (destinationCleared) {
            SetUtilityRootSignature();
            SetUtilityPipeline(ConvertPipeline(shader_convert::kYuv));
            DrawTexturedQuad(kWholeSource, destinationRects[2], sizeOf(*feedback));
        }
        EndRenderPass();
        // The feedback texture can be the first circuit's source as well. Step 7 samples it, so it
        // has to leave the render-target state here.
        if (feedback == first) feedback->TransitionToState(State::PixelShaderResource);
    }

    // 6. The background under the first circuit.
    if (feedbackBlendsBackground || !destinationCleared) {
        EndRenderPass();
        bindWholeColorTarget(destination);
        beginClearingPass(destination, background);
    } else if (!m_inRenderPass) {
        bindWholeColorTarget(destination);
        BeginRenderPass(D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_PRESERVE, kPreserve, kNoAccess, kNoEnd, kNoAccess,
                        kNoEnd);
    }

    // 7. The first circuit, blended by its own alpha or the fixed one.
    if (first && first->state == GSTextureState::Valid) {
        SetUtilityTexture(first, sampler);
        // mmod selects the pipeline, and with it which alpha does the blending.
        SetUtilityPipeline(MergePipeline(mmod));
        DrawTexturedQuad(sourceRects[0], destinationRects[0], size);
    }

    // 8. The merged picture written back to memory.
    if (feedbackWrite1) {
        EndRenderPass();
        SetUtilityPipeline(ConvertPipeline(shader_convert::kYuv));
        SetUtilityTexture(destination, sampler);
        bindWholeColorTarget(feedback);
        // Preserving keeps what the feedback texture holds outside the written rectangle.
        BeginRenderPass(D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_PRESERVE, kPreserve, kNoAccess, kNoEnd, kNoAccess,
                        kNoEnd);
        DrawTexturedQuad(kWholeSource, destinationRects[2], size);
    }

    // 9.
    EndRenderPass();
    destination->CommitClear();
    destination->TransitionToState(State::PixelShaderResource);
}

void GSDevice12::ApplyInterlaceFilter(GSTexture* source, const GSRectF& sourceRect, GSTexture* destination,
                                      const GSRectF& destinationRect, uint32_t shader, bool linear,
                                      const GSShaderConstants& constants) {
    // An index past the pipeline table returns early and leaves the destination unchanged.
    if (shader >= kInterlacePipelineCount) return;
    // The final true keeps the destination's contents, so lines the filter does not write survive
    // from the previous call. The four constants go up as four words.
    drawOneQuadPass(d3d12(source), sourceRect, d3d12(destination), destinationRect, InterlacePipeline(shader),
                    linear ? m_linearSampler : m_pointSampler, constants.data(), 4, true);
}

void GSDevice12::DoFXAA(GSTexture* source, GSTexture* destination) {
    // Linear sampling lets the filter read between texels. The quad covers the whole destination,
    // so its old contents can be dropped.
    drawOneQuadPass(d3d12(source), kWholeSource, d3d12(destination), wholeOfF(*destination), FxaaPipeline(),
                    m_linearSampler, nullptr, 0, false);
}

void GSDevice12::ApplyShadeBoost(GSTexture* source, GSTexture* destination, const GSShaderConstants& factors) {
    // Point sampling takes texels unblended, as only their color is to change.
    drawOneQuadPass(d3d12(source), kWholeSource, d3d12(destination), wholeOfF(*destination), ShadeBoostPipeline(),
                    m_pointSampler, factors.data(), 4, false);
}

bool GSDevice12::ApplyCasSharpen(GSTexture* source, GSTexture* destination, bool sharpenOnly,
                                 const GSCasConstants& constants) {
    EndRenderPass();
    SetUtilityRootSignature();
    // The 12 constant words are set before the stretch, which is handed only the pipeline and
    // rectangles, so the shader reads them from the root signature bound here.
    SetUtilityRootConstants(constants.data(), 12);
    StretchWithPipeline(d3d12(source), kWholeSource, d3d12(destination), wholeOfF(*destination),
                        CasPipeline(sharpenOnly), false, true);
    // StretchWithPipeline may leave its pass open, and the destination cannot become a shader
    // resource until that pass ends.
    EndRenderPass();
    d3d12(destination)->TransitionToState(State::PixelShaderResource);
    return true;
}
