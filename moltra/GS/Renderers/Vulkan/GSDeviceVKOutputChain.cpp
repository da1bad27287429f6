// The output chain's slots: the merge of the two read circuits (with the external buffer's feedback write), the
// interlace filters, FXAA, shade boost and contrast-adaptive sharpening. Each draws through the draw state and
// ends with no pass open and its output in ShaderReadOnly, ready to be the next step's source.

#include "moltra/GS/Renderers/Common/GSMergeMode.h"
#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"
#include "moltra/GS/Renderers/Vulkan/GSTextureVK.h"

namespace {

using Layout = GSTextureVK::Layout;

constexpr GSRectF kWholeSource{0, 0, 1, 1};
constexpr float kColorByteScale = 1.0f / 255.0f;

// A null pointer stays null through the cast, so callers can still test the result. Nothing checks
// the type: the texture must really be a GSTextureVK.
GSTextureVK* vk(GSTexture* texture) {
    return static_cast<GSTextureVK*>(texture);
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

// Whether a texture holds something to sample: drawn, cleared, or dropped with a clear value that is not zero.
bool holdsContents(const GSTexture* texture) {
    // Null counts as empty, which lets ApplyCircuitMerge pass null in place of a second circuit it
    // does not use. A discarded texture whose clear value is 0 counts as empty too.
    return texture && (texture->state != GSTextureState::Discarded || texture->clearValue != 0);
}

VkClearValue colorOf(uint32_t rgba) {
    // Channel 0 comes from the lowest byte. For 0x80FF0000 the loop gives red 0, green 0, blue
    // 255/255 = 1.0 and alpha 128/255, about 0.502.
    VkClearValue value = {};
    for (int channel = 0; channel < 4; ++channel)
        value.color.float32[channel] = static_cast<float>((rgba >> (8 * channel)) & 0xFF) * kColorByteScale;
    return value;
}

}  // namespace

void GSDeviceVK::BindWholeColorTarget(GSTextureVK* target) {
    BindRenderTargets(target, nullptr, wholeOf(*target), 0, sizeOf(*target));
}

// Draws one quad as a pass of its own. An open pass is ended first, because Vulkan cannot switch
// attachments inside one, and the closing transition leaves the destination ready to sample, so
// the callers below need no barrier after it.
void GSDeviceVK::DrawOneQuadPass(GSTextureVK* source, const GSRectF& sourceRect, GSTextureVK* destination,
                                 const GSRectF& destinationRect, VkPipeline pipeline, VkSampler sampler,
                                 const void* constants, uint32_t constantsSize, bool stretchPass) {
    EndRenderPass();
    BindWholeColorTarget(destination);
    SetUtilityTexture(source, sampler);
    if (stretchPass) {
        // The interlace filters come this way. The load op and the destination's state are left to
        // BeginRenderPassForStretchRect, while the other branch picks its pass itself and so marks
        // the destination Valid by hand.
        BeginRenderPassForStretchRect(destination, wholeOf(*destination), wholeOf(*destination), false);
    } else {
        // Everything is drawn over: what the destination held is dropped.
        BeginRenderPass(m_utilityColorRenderPasses[VK_ATTACHMENT_LOAD_OP_DONT_CARE], wholeOf(*destination));
        // DONT_CARE leaves pixels outside the quad undefined, so a caller with stretchPass false
        // must cover the whole destination, as DoFXAA and ApplyShadeBoost do with wholeOfF.
        destination->state = GSTextureState::Valid;
    }
    SetPipeline(pipeline);
    // A size of 0 means there is nothing to push; DoFXAA passes null with it.
    if (constantsSize) PushUtilityConstants(constants, constantsSize);
    DrawTexturedQuad(destinationRect, sourceRect, sizeOf(*destination));
    EndRenderPass();
    destination->TransitionToLayout(Layout::ShaderReadOnly);
}

// Builds the picture in layers: the second circuit over the background, then the first circuit
// blended on top. The feedback copies are taken in between or at the end, each needing the
// destination to stop being a target and become a source, which is why passes are closed and
// reopened along the way.
void GSDeviceVK::ApplyCircuitMerge(const std::array<GSTexture*, 3>& sourceTextures,
                                   const std::array<GSRectF, 3>& sourceRects, GSTexture* destinationTexture,
                                   const std::array<GSRectF, 3>& destinationRects, uint64_t pmode, uint64_t extbuf,
                                   uint32_t backgroundColor, bool linear) {
    GSTextureVK* const first = vk(sourceTextures[0]);
    GSTextureVK* const second = vk(sourceTextures[1]);
    GSTextureVK* const feedback = vk(sourceTextures[2]);
    GSTextureVK* const destination = vk(destinationTexture);
    // The blocks below dereference feedback on the strength of feedbackWrite1 and feedbackWrite2
    // alone, so both must come back false when the third source is null.
    const GSMergeMode mode = DecodeMergeMode(pmode, extbuf, feedback != nullptr);
    // These names bind by position, so they must keep the order of GSMergeMode's members;
    // reordering that struct would silently swap flags here.
    const auto [en1, en2, slbg, mmod, fbin, emoda, emodc, feedbackWrite1, feedbackWrite2, feedbackBlendsBackground,
                secondUsed] = mode;
    const uint32_t yuvModes[4] = {emoda, emodc, 0, 0};
    const VkSampler sampler = linear ? m_linearSampler : m_pointSampler;
    const VkClearValue background = colorOf(backgroundColor);
    const GSSize size = sizeOf(*destination);
    const VkPipeline yuv = ConvertPipeline(shader_convert::kYuv);

    EndRenderPass();
    // The inputs: committed and ready to sample before the destination's pass begins.
    for (GSTextureVK* input : {first, secondUsed ? second : nullptr}) {
        if (!holdsContents(input)) continue;
        // Clears and layout changes are recorded now because a layout transition is not allowed
        // once a render pass is open.
        input->CommitClear();
        input->TransitionToLayout(Layout::ShaderReadOnly);
    }
    destination->TransitionToLayout(Layout::ColorAttachment);

    // The second circuit, over the background.
    bool destinationCleared = false;
    // When the second circuit is skipped, destinationCleared stays false and the background step
    // further down does the clear instead.
    if (second && secondUsed && second->state == GSTextureState::Valid) {
        BindWholeColorTarget(destination);
        SetUtilityTexture(second, sampler);
        BeginRenderPassWithClear(m_utilityColorRenderPasses[VK_ATTACHMENT_LOAD_OP_CLEAR], wholeOf(*destination),
                                 &background, 1);
        SetPipeline(ConvertPipeline(shader_convert::kCopy));
        DrawTexturedQuad(slbg ? destinationRects[2] : destinationRects[1], sourceRects[1], size);
        destination->state = GSTextureState::Valid;
        destinationCleared = true;
    }

    // The second circuit written back to memory.
    if (feedbackWrite2) {
        // The destination has to leave its pass before it can be sampled as the source of this
        // copy.
        EndRenderPass();
        BindWholeColorTarget(feedback);
        if (destinationCleared) SetUtilityTexture(destination, sampler);
        const GSRectF& d = destinationRects[2];
        BeginRenderPassForStretchRect(feedback, wholeOf(*feedback),
                                      {static_cast<int32_t>(d.left), static_cast<int32_t>(d.top),
                                       static_cast<int32_t>(d.right), static_cast<int32_t>(d.bottom)},
                                      true);
        // Without a second circuit there is nothing to convert, so the pass on the feedback
        // texture opens and closes with no draw.
        if (destinationCleared) {
            SetPipeline(yuv);
            PushUtilityConstants(yuvModes, sizeof yuvModes);
            DrawTexturedQuad(d, kWholeSource, sizeOf(*feedback));
        }
        EndRenderPass();
        // The first circuit may be the very texture just written. It has been a colour target and
        // must be readable again before the blend below samples it.
        if (first == feedback) first->TransitionToLayout(Layout::ShaderReadOnly);
    }

    // The background under the first circuit.
    if (feedbackBlendsBackground || !destinationCleared) {
        // With feedbackBlendsBackground set, this clear wipes the second circuit from the
        // destination. The order matters: the block above has already had its chance to copy that
        // picture to the feedback texture.
        EndRenderPass();
        BindWholeColorTarget(destination);
        BeginRenderPassWithClear(m_utilityColorRenderPasses[VK_ATTACHMENT_LOAD_OP_CLEAR], wholeOf(*destination),
                                 &background, 1);
        destination->state = GSTextureState::Valid;
    } else if (!InRenderPass()) {
        // Reached when the feedback copy closed the destination's pass. LOAD keeps the second
        // circuit that was drawn before it; if that pass is still open, neither branch runs and
        // drawing simply goes on in it.
        BindWholeColorTarget(destination);
        BeginRenderPass(m_utilityColorRenderPasses[VK_ATTACHMENT_LOAD_OP_LOAD], wholeOf(*destination));
    }

    // The first circuit, blended by its own alpha or the fixed one.
    if (first && first->state == GSTextureState::Valid) {
        SetUtilityTexture(first, sampler);
        // The pipeline is chosen by mmod, and the shader receives the same normalised background
        // colour that the clear used.
        SetPipeline(m_mergePipelines[mmod]);
        const float color[4] = {background.color.float32[0], background.color.float32[1],
                                background.color.float32[2], background.color.float32[3]};
        PushUtilityConstants(color, sizeof color);
        DrawTexturedQuad(destinationRects[0], sourceRects[0], size);
    }

    // The merged picture written back to memory.
    if (feedbackWrite1) {
        EndRenderPass();
        SetPipeline(yuv);
        SetUtilityTexture(destination, sampler);
        PushUtilityConstants(yuvModes, sizeof yuvModes);
        BindWholeColorTarget(feedback);
        // LOAD keeps whatever the feedback texture holds outside the rectangle being written.
        BeginRenderPass(m_utilityColorRenderPasses[VK_ATTACHMENT_LOAD_OP_LOAD], wholeOf(*feedback));
        DrawTexturedQuad(destinationRects[2], kWholeSource, size);
    }

    EndRenderPass();
    destination->CommitClear();
    destination->TransitionToLayout(Layout::ShaderReadOnly);
    for (GSTextureVK* source : {first, second})
        if (source) source->TransitionToLayout(Layout::ShaderReadOnly);
}

void GSDeviceVK::ApplyInterlaceFilter(GSTexture* source, const GSRectF& sourceRect, GSTexture* destination,
                                      const GSRectF& destinationRect, uint32_t shader, bool linear,
                                      const GSShaderConstants& constants) {
    // An index past the last pipeline draws nothing and leaves the destination as it was.
    if (shader >= m_interlacePipelines.size()) return;
    DrawOneQuadPass(vk(source), sourceRect, vk(destination), destinationRect, m_interlacePipelines[shader],
                    linear ? m_linearSampler : m_pointSampler, constants.data(), sizeof constants, true);
}

void GSDeviceVK::DoFXAA(GSTexture* source, GSTexture* destination) {
    DrawOneQuadPass(vk(source), kWholeSource, vk(destination), wholeOfF(*destination), m_fxaaPipeline,
                    m_linearSampler, nullptr, 0, false);
}

void GSDeviceVK::ApplyShadeBoost(GSTexture* source, GSTexture* destination, const GSShaderConstants& factors) {
    DrawOneQuadPass(vk(source), kWholeSource, vk(destination), wholeOfF(*destination), m_shadeBoostPipeline,
                    m_pointSampler, factors.data(), sizeof factors, false);
}

bool GSDeviceVK::ApplyCasSharpen(GSTexture* sourceTexture, GSTexture* destinationTexture, bool sharpenOnly,
                                 const GSCasConstants& constants) {
    GSTextureVK* const source = vk(sourceTexture);
    GSTextureVK* const destination = vk(destinationTexture);
    EndRenderPass();
    source->TransitionToLayout(Layout::ShaderReadOnly);
    destination->TransitionToLayout(Layout::ColorAttachment);
    // Pushed before the draw that StretchWithPipeline records, since push constants apply to the
    // draws that follow them in the command buffer.
    PushUtilityConstants(constants.data(), sizeof constants);
    // The flag serves as the index: false picks pipeline 0 and true picks pipeline 1.
    StretchWithPipeline(source, kWholeSource, destination, wholeOfF(*destination), m_casPipelines[sharpenOnly], false,
                        true);
    EndRenderPass();
    destination->TransitionToLayout(Layout::ShaderReadOnly);
    return true;
}
