// The hardware draw (slot 36): one GSHWDrawPacket recorded into the current command buffer, with the
// destination-alpha test by stencil or by a primitive-id image, the colour-clip target kept between draws and
// resolved into the frame, feedback reads of the target by copy or by barrier, the blend's second pass and the
// alpha test's second pass. An open render pass goes on across draws on the same targets.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/Console.h"
#include "moltra/GS/GSPerfCounters.h"

#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"
#include "moltra/GS/Renderers/Vulkan/GSTextureVK.h"
#include "moltra/GS/Renderers/Vulkan/VKLoader.h"

namespace {

namespace feature = gs_device_feature;
using Layout = GSTextureVK::Layout;

// GSHWDrawPacket::destination_alpha.
constexpr uint8_t kDateStencil = 1, kDateStencilOne = 2, kDatePrimIdTracking = 3;
// GSHWDrawPacket::colclip_mode.
constexpr uint8_t kColclipNoModify = 0, kColclipConvertOnly = 1, kColclipResolveOnly = 2,
                  kColclipConvertAndResolve = 3, kColclipEarlyResolve = 4;
constexpr uint32_t kTexHazardNone = 0, kTexHazardRt = 1;
constexpr uint32_t kDatePrimIdMain = 3;
constexpr uint32_t kRovDepthReadWrite = 1;
// The colour-clip target has 16-bit channels, and 255 * 257 is 65535. Scaling by 1/257 therefore
// stores an 8-bit level as the same whole number: 128/255 becomes 128/65535.
constexpr float kColclipClearScale = 1.0f / 257.0f;

GSTextureVK* vk(GSTexture* texture) {
    return static_cast<GSTextureVK*>(texture);
}

// An inverted or empty rectangle counts as zero, and the product is formed in 64 bits. {10, 0, 4,
// 8} gives 0, not -48.
int64_t areaOf(const GSRect& r) {
    return static_cast<int64_t>(std::max(0, r.right - r.left)) * std::max(0, r.bottom - r.top);
}

// The result is the bounding box, which may hold pixels that are in neither rectangle. Step 12
// weighs that extra area before copying it.
GSRect unionOf(const GSRect& a, const GSRect& b) {
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

// Turns pixel edges into texture coordinates for the quads: in a 640 by 448 target, {160, 112,
// 320, 224} becomes {0.25, 0.25, 0.5, 0.5}. The size must not be zero.
GSRectF normalised(const GSRect& r, const GSSize& size) {
    const float w = static_cast<float>(size.width), h = static_cast<float>(size.height);
    return {static_cast<float>(r.left) / w, static_cast<float>(r.top) / h, static_cast<float>(r.right) / w,
            static_cast<float>(r.bottom) / h};
}

GSRectF floatRect(const GSRect& r) {
    return {static_cast<float>(r.left), static_cast<float>(r.top), static_cast<float>(r.right),
            static_cast<float>(r.bottom)};
}

}  // namespace

void GSDeviceVK::BindTfxSampledTexture(GSTextureVK* texture, uint32_t slot) {
    // A pending clear exists only as a state of the texture, so it has to be carried out before a
    // shader can read the contents.
    texture->CommitClear();
    bool moved = false;
    if (texture->GetLayout() != Layout::ShaderReadOnly) {
        // A layout change cannot be recorded inside the open render pass, so the pass is ended,
        // but only when a change is needed. A texture already in the right layout is bound without
        // breaking the pass.
        EndRenderPass();
        texture->TransitionToLayout(Layout::ShaderReadOnly);
        moved = true;
    }
    texture->SetUseFenceCounter(GetCurrentFenceCounter());
    // The slot is marked dirty after a layout move too, even if the same texture was already bound
    // there.
    if (m_tfxTextures[slot] != texture || moved) {
        m_tfxTextures[slot] = texture;
        m_dirtyFlags |= 1u << slot;
    }
}

GSDeviceVK::HWDrawObserver& GSDeviceVK::DefaultHWDrawObserver() {
    // One observer shared by all devices, created empty on first use. A device's own observer
    // takes precedence over it.
    static HWDrawObserver observer;
    return observer;
}

void GSDeviceVK::ExecuteHWDraw(GSHWDrawPacket& packet) {
    const HWDrawObserver& observer = m_hwDrawObserver ? m_hwDrawObserver : DefaultHWDrawObserver();
    if (!observer) return DrawHWPacket(packet);
    // Drawing rewrites parts of the packet, such as the destination-alpha mode and the colour-clip
    // mode, so the observer gets a copy taken beforehand and sees the same values in both calls.
    const GSHWDrawPacket given = packet;
    observer(*this, given, false);
    DrawHWPacket(packet);
    observer(*this, given, true);
}

// The steps run in a fixed order. State is gathered first, then everything that must happen
// outside a render pass: clears, layout changes, copies and the destination-alpha setup. Only then
// are the targets bound, the pass begun or kept, and the geometry drawn. The packet is written to
// on the way, and colclipTarget outlives the call so that later draws can go on in it.
void GSDeviceVK::DrawHWPacket(GSHWDrawPacket& packet) {
    GSTextureVK* const null = m_nullTexture.get();
    GSTextureVK* const colorTarget = vk(packet.render_target);
    GSTextureVK* const source = vk(packet.source_texture);
    const bool rovColor = packet.ps.rov_color();
    const bool rovDepth = packet.ps.rov_depth() != 0;
    // Depth accessed through raster order is bound as a shader resource in step 14, not as an
    // attachment, so to the rest of the draw there is no depth target.
    GSTextureVK* depth = rovDepth ? nullptr : vk(packet.depth_buffer);
    // The size comes from the colour target, or from the depth buffer if there is none. It reads
    // the packet's depth rather than the local one, so a raster-ordered depth still gives the
    // size. With neither, it is 1 by 1, which keeps the divisions in normalised valid.
    const GSSize size = colorTarget                ? GSSize{colorTarget->width, colorTarget->height}
                        : packet.depth_buffer ? GSSize{packet.depth_buffer->width, packet.depth_buffer->height}
                                                   : GSSize{1, 1};
    const GSRect whole{0, 0, size.width, size.height};

    // 1. Constants.
    if (std::memcmp(m_vertexUniforms.data(), &packet.cb_vs, kVertexUniformBlockSize) != 0) {
        // The constants are compared first, so draws that repeat the same block do not mark it
        // dirty.
        std::memcpy(m_vertexUniforms.data(), &packet.cb_vs, kVertexUniformBlockSize);
        m_dirtyFlags |= kDirtyVertexUniforms;
    }
    UpdatePixelConstants(packet.cb_ps);

    // 2. Source, sampler, palette and blend constant.
    if (source && packet.source_texture != packet.render_target && packet.source_texture != packet.depth_buffer) {
        BindTfxSampledTexture(source, kTfxSource);
        // The shader reads the level of a manual LOD through the sampler, which must then reach every level.
        SamplerKey sampler = packet.sampler;
        if (packet.ps.manual_lod()) {
            sampler.set_lodclamp(0);
            sampler.set_triln(std::max(sampler.triln(), 2u));
        }
        // The sampler belongs to the source slot's binding, so a new sampler dirties that slot
        // even when the texture is unchanged. The null check covers the first draw, whose key
        // could equal the initial one.
        if (sampler.bits != m_samplerKey.bits || !m_drawSampler) {
            m_samplerKey = sampler;
            m_drawSampler = GetSampler(sampler);
            m_dirtyFlags |= 1u << kTfxSource;
        }
    }
    if (packet.palette_texture) BindTfxSampledTexture(vk(packet.palette_texture), kTfxPalette);
    // The constant is compared only when the blend uses it, so draws that do not use it leave the
    // recorded value and the dirty flag alone.
    if (packet.blend.constant_enable() && packet.blend.constant() != m_blendConstant) {
        m_blendConstant = static_cast<uint8_t>(packet.blend.constant());
        m_dirtyFlags |= kDirtyBlendConstants;
    }

    // 3. Line width.
    if (packet.topology == 1) {
        // Without line expansion the width is exactly 1. Draws of other topologies skip this and
        // leave the last width in place.
        const float width = packet.line_expand ? packet.cb_ps.ScaleFactor[2] : 1.0f;
        if (!(width == m_lineWidth)) {
            m_lineWidth = width;
            m_dirtyFlags |= kDirtyLineWidth;
        }
    }

    // 4. The primitive-id image, drawn into the colour-clip target's place when one is in use.
    GSTextureVK* dateImage = nullptr;
    if (packet.destination_alpha == kDatePrimIdTracking) {
        // The image must be tested against the pixels the draw will really blend with. While a
        // colour-clip target is in use those are in that target, so it stands in for the frame
        // during the call and the packet is put back afterwards.
        GSTexture* const saved = packet.render_target;
        if (colclipTarget) packet.render_target = colclipTarget;
        dateImage = PreparePrimIDTrackingDATE(packet);
        packet.render_target = saved;
        if (!dateImage) {
            ConsoleWarningf("VK: Failed to allocate DATE image, aborting draw.");
            return;
        }
    }

    // 5. The selector.
    VKPipelineSelector& selector = m_pipelineSelector;
    // This must follow step 4. The primitive-id pass fills the same member selector with its own
    // settings and changes the packet's date mode, and both have to be reflected here. Later steps
    // edit the selector through this reference.
    UpdateHWPipelineSelector(packet, selector);

    // 6. The early colour-clip resolve.
    GSTextureVK* colclip = vk(colclipTarget);
    GSTextureVK* drawTarget = rovColor ? nullptr : colorTarget;
    // Writes the colour-clip target back into the frame, then returns it to the pool. It captures
    // by reference and clears both the member and the local pointer, so the steps after an early
    // resolve see no colour-clip target. It needs a colour target.
    const auto resolveColclip = [&](const GSRect& scissor) {
        EndRenderPass();
        colclip->TransitionToLayout(Layout::ShaderReadOnly);
        BindRenderTargets(colorTarget, depth, scissor, selector.FeedbackFlags(), size);
        // If the frame's own clear was still pending when drawing moved to the colour-clip target,
        // the clear happens here as the pass begins, and the resolve quad is drawn over it.
        const bool clear = colorTarget->state == GSTextureState::ClearPending;
        const bool colorFeedback = selector.bits & VKPipelineSelector::kColorFeedback;
        const VkRenderPass pass =
            m_tfxRenderPasses[1][depth != nullptr][0][0][colorFeedback][(selector.FeedbackFlags() & 6) != 0]
                             [clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD]
                             [depth ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_DONT_CARE];
        const GSRect area{0, 0, colorTarget->width, colorTarget->height};
        if (clear) {
            const VkClearValue values[2] = {ColorClearValue(*colorTarget),
                                            depth ? DepthClearValue(*depth) : VkClearValue{}};
            BeginRenderPassWithClear(pass, area, values, depth ? 2 : 1);
            colorTarget->state = GSTextureState::Valid;
        } else {
            BeginRenderPass(pass, area);
        }
        SetUtilityTexture(colclip, m_pointSampler);
        SetPipeline(GetColclipPipeline(false, depth != nullptr, colorFeedback));
        // Only the area gathered over the draws since the conversion is copied back. The rest of
        // the frame keeps what it held.
        DrawTexturedQuad(floatRect(packet.colclip_update_area), normalised(packet.colclip_update_area, size), size);
        ReturnTextureToPool(colclip);
        colclipTarget = nullptr;
        colclip = nullptr;
    };
    // An early resolve comes from a draw that no longer wants the colour-clip target: the frame is
    // brought up to date first and then drawn to directly. In the other case the target from
    // earlier draws is carried on with.
    if (colclip && packet.colclip_mode == kColclipEarlyResolve && colorTarget) {
        resolveColclip(whole);
    } else if (colclip) {
        selector.ps.set_colclip_hw(1);
        drawTarget = colclip;
    }

    // 7. Feedback reads by barrier.
    const bool feedback =
        packet.require_one_barrier || (packet.require_full_barrier && HasFeature(feature::kTextureBarrier));

    // 8. The stencil test of destination alpha.
    if (packet.destination_alpha == kDateStencil ||
        (packet.destination_alpha == kDateStencilOne && !feedback)) {
        // The mode becomes the plain stencil one once the stencil is prepared, so step 15 picks
        // the pass with the stencil test and step 16 does not overwrite the result. The
        // stencil-one mode keeps its value only when the draw also asks for feedback.
        PrepareStencilDATE(drawTarget, depth, packet.datm, packet.drawarea);
        packet.destination_alpha = kDateStencil;
    }

    // 9. The colour-clip target.
    if (packet.ps.colclip_hw() && colorTarget && !colclip) {
        // The area starts afresh with the new target, and step 23 widens it from here.
        packet.colclip_update_area = packet.drawarea;
        EndRenderPass();
        colclip = vk(ObtainDrawTarget(size.width, size.height, gs_texture_format::kUNorm16Color, false, false));
        if (!colclip) {
            ConsoleWarningf("VK: Failed to allocate ColorClip render target, aborting draw.");
            if (dateImage) ReturnTextureToPool(dateImage);
            return;
        }
        colclipTarget = colclip;
        if (colorTarget->state == GSTextureState::ClearPending) {
            // A pending clear is handed on rather than carried out: the new target takes over the
            // state and the colour, and step 15 clears it with the scaled value. The frame itself
            // stays pending until the resolve.
            colclip->state = GSTextureState::ClearPending;
            colclip->clearValue = colorTarget->clearValue;
            // A pass limited to part of the target would clear only that part of the depth, so a
            // pending depth clear is done in full now.
            if (depth && depth->state == GSTextureState::ClearPending && packet.drawarea != whole) depth->CommitClear();
        } else if (colorTarget->state == GSTextureState::Valid) {
            // The conversion quad in step 17 samples the frame, and the layout has to change here,
            // before the pass is begun.
            colorTarget->TransitionToLayout(Layout::ShaderReadOnly);
        }
        if (packet.require_one_barrier && !HasFeature(feature::kTextureBarrier))
            BindTfxSampledTexture(colorTarget, kTfxRenderTargetRead);
        selector.ps.set_colclip_hw(1);
        drawTarget = colclip;
    }

    // 10. The source slot must not hold a target of the draw.
    if (!source && (m_tfxTextures[kTfxSource] == colorTarget || m_tfxTextures[kTfxSource] == depth) &&
        m_tfxTextures[kTfxSource] != nullptr) {
        // The slot may still hold the texture of an earlier draw that has since become a target of
        // this one. A draw without a source would not replace it otherwise.
        m_tfxTextures[kTfxSource] = null;
        m_dirtyFlags |= 1u << kTfxSource;
    }

    // 11. Keeping the open render pass.
    const bool colclipConverts = colclip && (packet.colclip_mode == kColclipConvertOnly ||
                                             packet.colclip_mode == kColclipConvertAndResolve);
    if (colclipConverts) {
        // The conversion has to start a pass of its own, so that step 15 chooses its load
        // operations and area for the newly obtained target.
        EndRenderPass();
    } else if (InRenderPass()) {
        // The pass's other target can be taken over only if it has the size of the target the draw
        // brings and is not the texture the draw samples.
        const auto fits = [&](GSTextureVK* t) {
            return t && t != source && t->width == (drawTarget ? drawTarget : depth)->width &&
                   t->height == (drawTarget ? drawTarget : depth)->height;
        };
        // For example, the open pass has colour A and depth D, and this draw names only A. Taking
        // D along makes the targets equal to those bound, so the pass need not be ended. The
        // branch below does the same for a draw that has only depth.
        if (drawTarget && drawTarget == m_currentRenderTarget && !depth && !rovDepth) {
            if (fits(m_currentDepthTarget)) {
                depth = m_currentDepthTarget;
                selector.bits |= VKPipelineSelector::kDepthTarget;
            }
        } else if (depth && depth == m_currentDepthTarget && !drawTarget && !rovColor) {
            if (fits(m_currentRenderTarget)) {
                drawTarget = m_currentRenderTarget;
                selector.bits |= VKPipelineSelector::kColorTarget;
            }
        }
        if (drawTarget == m_currentRenderTarget && depth == m_currentDepthTarget) {
            // The draw takes on the feedback flags of the open framebuffer, since different flags
            // would ask for a different pass. The shift moves them to their place among the
            // selector bits.
            if (drawTarget) selector.bits |= (m_currentFramebufferFeedback & kFeedbackColor) << 5;
            if (depth) selector.bits |= (m_currentFramebufferFeedback & (kFeedbackDepthSampled | kFeedbackDepth)) << 5;
        }
    }

    // 12. The feedback copy.
    GSTextureVK* copy = nullptr;
    if (drawTarget && packet.require_one_barrier &&
        (PixelShaderReadsTarget(packet.ps, packet.tex_hazard) ||
         (packet.alpha_second_pass.enable() && PixelShaderReadsTarget(packet.alpha_second_pass.ps, kTexHazardNone))) &&
        !HasFeature(feature::kTextureBarrier)) {
        // Without texture barriers a shader cannot read the target it is drawing to, so it reads a
        // copy. The copy is made only when the main shader or that of the second alpha pass does
        // read the target. If none can be had, the draw still goes on, and step 13 puts the null
        // texture in the slot.
        copy = vk(ObtainSampledTexture(drawTarget->width, drawTarget->height, 1, drawTarget->format, true));
        if (!copy) {
            ConsoleWarningf("VK: Failed to allocate temp texture for RT copy.");
        } else {
            // Image copies are not allowed inside a render pass.
            EndRenderPass();
            const GSRect texture{0, 0, drawTarget->width, drawTarget->height};
            const auto copyRect = [&](const GSRect& r) {
                CopyTextureRect(drawTarget, copy, r, static_cast<uint32_t>(std::max(0, r.left)),
                                static_cast<uint32_t>(std::max(0, r.top)));
            };
            if (packet.tex_hazard != kTexHazardNone) {
                const GSRect both = unionOf(packet.drawarea, packet.samplearea);
                // One copy is made when the bounding box is no larger than the two areas together.
                // For {0, 0, 64, 64} and {32, 0, 96, 64} the box is 6144 pixels against 8192, so
                // one copy is made. With the second at {192, 0, 256, 64} the box is 16384, so the
                // two are copied separately.
                if (areaOf(both) <= areaOf(packet.drawarea) + areaOf(packet.samplearea)) {
                    copyRect(both);
                } else {
                    copyRect(ChooseCopyRect(texture, packet.drawarea));
                    copyRect(ChooseCopyRect(texture, packet.samplearea));
                }
            } else {
                copyRect(packet.drawarea);
            }
            BindTfxSampledTexture(copy, kTfxRenderTargetRead);
            // When the draw's texture is the target itself, step 2 has skipped binding it, and the
            // copy takes the source slot as well.
            if (packet.tex_hazard == kTexHazardRt) BindTfxSampledTexture(copy, kTfxSource);
        }
    }

    // 13. Feedback bindings.
    const auto bindSlot = [&](uint32_t slot, GSTextureVK* texture) {
        // Unlike BindTfxSampledTexture this changes no layout and never ends the pass, because a
        // feedback target stays an attachment while it is read.
        if (m_tfxTextures[slot] == texture) return;
        m_tfxTextures[slot] = texture;
        m_dirtyFlags |= 1u << slot;
    };
    if ((selector.bits & VKPipelineSelector::kColorFeedback) && drawTarget) {
        drawTarget->SetUseFenceCounter(GetCurrentFenceCounter());
        bindSlot(kTfxRenderTargetRead, drawTarget);
    } else if (!copy) {
        // The slot is emptied when the draw reads no target, so that an earlier draw's texture
        // does not linger there. A copy bound in step 12 is left alone.
        bindSlot(kTfxRenderTargetRead, null);
    }
    if ((selector.bits & VKPipelineSelector::kDepthFeedback) && depth) {
        depth->SetUseFenceCounter(GetCurrentFenceCounter());
        bindSlot(kTfxDepthRead, depth);
    } else {
        bindSlot(kTfxDepthRead, null);
    }

    // 14. Targets.
    BindRasterOrderedTargets(rovColor ? colorTarget : nullptr, rovDepth ? vk(packet.depth_buffer) : nullptr,
                             !packet.ps.no_color(), packet.ps.rov_depth() == kRovDepthReadWrite);
    // The selector's feedback flags must be final by now, after step 11 has added those of the
    // open pass, because they are bound together with the targets.
    BindRenderTargets(drawTarget, depth, packet.scissor_rect, selector.FeedbackFlags(), size);

    // 15. The render pass.
    const bool colclipHw = selector.ps.colclip_hw();
    // Load operations and clear values take effect only when a pass begins. If the pass is still
    // open at this point, the draw simply goes on in it, and this block is skipped.
    if (!InRenderPass()) {
        const VkAttachmentLoadOp colorLoad =
            drawTarget ? LoadOpForState(drawTarget->state) : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        const VkAttachmentLoadOp depthLoad = depth ? LoadOpForState(depth->state) : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        const VkRenderPass pass =
            m_tfxRenderPasses[drawTarget != nullptr][depth != nullptr][colclipHw]
                             [packet.destination_alpha == kDateStencil]
                             [(selector.bits & VKPipelineSelector::kColorFeedback) != 0]
                             [(selector.bits & (VKPipelineSelector::kDepthSampled | VKPipelineSelector::kDepthFeedback)) != 0]
                             [colorLoad][depthLoad];
        // A draw that converts and resolves at once needs only its own area of the colour-clip
        // target, so the pass is kept to that. A depth clear forces the whole target, because the
        // clear reaches only the render area.
        const GSRect area = colclipHw && packet.colclip_mode == kColclipConvertAndResolve &&
                                    depthLoad != VK_ATTACHMENT_LOAD_OP_CLEAR
                                ? packet.drawarea
                                : whole;
        // Clear values are matched to attachments by position: colour first if there is one, then
        // depth. The colour value is therefore filled in even when only depth is cleared, and with
        // no colour target depth takes the first place.
        if (colorLoad == VK_ATTACHMENT_LOAD_OP_CLEAR || depthLoad == VK_ATTACHMENT_LOAD_OP_CLEAR) {
            VkClearValue values[2] = {};
            uint32_t count = 0;
            if (drawTarget) {
                values[count] = ColorClearValue(*drawTarget);
                if (colclipHw && drawTarget->format == gs_texture_format::kUNorm16Color)
                    for (int channel = 0; channel < 3; ++channel)  // alpha stays as the frame holds it
                        values[count].color.float32[channel] *= kColclipClearScale;
                ++count;
            }
            if (depth) values[count++] = DepthClearValue(*depth);
            BeginRenderPassWithClear(pass, area, values, count);
        } else {
            BeginRenderPass(pass, area);
        }
        // The pass has now carried out or loaded what was pending. Without this the next pass on
        // the same target would clear it again and lose the draw.
        if (drawTarget) drawTarget->state = GSTextureState::Valid;
        if (depth) depth->state = GSTextureState::Valid;
    }

    // 16. Stencil one, cleared inside the pass.
    if (packet.destination_alpha == kDateStencilOne && depth) {
        // The mode is still stencil one only if step 8 left it so, for a draw with feedback. The
        // draw area's stencil is set to 1 here without leaving the pass. The depth value in the
        // structure is not used, since only the stencil aspect is named.
        const VkClearAttachment clear = {VK_IMAGE_ASPECT_STENCIL_BIT, 0, {.depthStencil = {0.0f, 1}}};
        const GSRect& d = packet.drawarea;
        const VkClearRect rect = {{{d.left, d.top},
                                   {static_cast<uint32_t>(std::max(0, d.right - d.left)),
                                    static_cast<uint32_t>(std::max(0, d.bottom - d.top))}},
                                  0,
                                  1};
        vkCmdClearAttachments(m_currentCommandBuffer, 1, &clear, 1, &rect);
    }

    // 17. The colour-clip conversion of what the frame holds.
    if (colclipConverts && colorTarget && colorTarget->state == GSTextureState::Valid && colclip == drawTarget) {
        // The quad has to reach beyond the draw's scissor: later draws may use any part of the
        // target when this one only converts. The draw's own scissor is put back right after.
        SetScissor(whole);
        SetUtilityTexture(colorTarget, m_pointSampler);
        SetPipeline(GetColclipPipeline(true, depth != nullptr, (selector.bits & VKPipelineSelector::kColorFeedback) != 0));
        const GSRect area = packet.colclip_mode == kColclipConvertOnly ? whole : packet.drawarea;
        DrawTexturedQuad(floatRect(area), normalised(area, size), size);
        SetScissor(packet.scissor_rect);
    }

    // 18. Geometry.
    if (packet.destination_alpha != kDatePrimIdTracking || colclip) {
        if (!UploadHWDrawGeometry(packet)) {
            if (copy) ReturnTextureToPool(copy);
            if (dateImage) ReturnTextureToPool(dateImage);
            packet.colclip_mode = kColclipNoModify;
            return;
        }
    }

    // 19. The main draw.
    GSTextureVK* const colorFeedback = (selector.bits & VKPipelineSelector::kColorFeedback) ? drawTarget : nullptr;
    GSTextureVK* const depthFeedback = (selector.bits & VKPipelineSelector::kDepthFeedback) ? depth : nullptr;
    if (BindHWPipeline(selector))
        IssueHWDrawCalls(packet, colorFeedback, depthFeedback, packet.require_one_barrier, packet.require_full_barrier);

    // 20. The blend's second pass.
    const BlendMultiPass& multi = packet.blend_multi_pass;
    if (multi.enable()) {
        // The first draw has been recorded with its own constant by now, so changing it here
        // affects only the second pass.
        if (multi.blend.constant_enable() && multi.blend.constant() != m_blendConstant) {
            m_blendConstant = static_cast<uint8_t>(multi.blend.constant());
            m_dirtyFlags |= kDirtyBlendConstants;
        }
        // Only the blend and the few shader bits that go with it are changed. Targets, depth state
        // and the rest of the shader key stay as in the main draw, and the whole index range is
        // drawn again.
        selector.blend = multi.blend;
        selector.blend.bytes[3] = 0;
        selector.ps.set_no_color1(multi.no_color1());
        selector.ps.set_blend_hw(multi.blend_hw());
        selector.ps.set_dither(multi.dither());
        if (BindHWPipeline(selector)) {
            DrawIndexedRange(packet, 0, indexCount);
            CompleteDepthFeedbackReads(depthFeedback);
        }
    }

    // 21. The alpha test's second pass.
    SecondPassAlphaTest& second = packet.alpha_second_pass;
    if (second.enable()) {
        // The reference value lives in the pixel constants, so they are updated again only if the
        // second pass compares against a different one. The packet keeps the new value afterwards.
        if (!(packet.cb_ps.FogColor_AREF[3] == second.ps_aref)) {
            packet.cb_ps.FogColor_AREF[3] = second.ps_aref;
            UpdatePixelConstants(packet.cb_ps);
        }
        // The second pass's shader key comes from the packet, while the colour-clip bit was
        // decided during this draw in step 6 or 9. It is carried over so that the pass goes on
        // writing in the form the target holds.
        const uint32_t colclipHwBit = selector.ps.colclip_hw();
        selector.ps = second.ps;
        selector.ps.set_colclip_hw(colclipHwBit);
        selector.colorMask = second.colormask;
        selector.depth = second.depth;
        // The packet's first blend is taken again, since step 20 may have left the second one in
        // the selector.
        selector.blend = packet.blend;
        selector.blend.bytes[3] = 0;
        if (BindHWPipeline(selector))
            IssueHWDrawCalls(packet, colorFeedback, depthFeedback, second.require_one_barrier(),
                             second.require_full_barrier());
    }

    // 22. Temporaries.
    if (copy) ReturnTextureToPool(copy);
    if (dateImage) ReturnTextureToPool(dateImage);

    // 23. The colour-clip resolve.
    if (colclip) {
        // The area grows with each draw into the target: {0, 0, 64, 64} joined with {32, 32, 128,
        // 96} gives {0, 0, 128, 96}. It is updated before the resolve, so that this draw's pixels
        // are copied back as well. In the other modes the target is kept for the next draw.
        packet.colclip_update_area = unionOf(packet.colclip_update_area, packet.drawarea);
        if ((packet.colclip_mode == kColclipResolveOnly || packet.colclip_mode == kColclipConvertAndResolve) &&
            colorTarget)
            resolveColclip(packet.colclip_mode == kColclipResolveOnly ? whole : packet.scissor_rect);
    }

    // 24.
    packet.colclip_mode = kColclipNoModify;
}

void GSDeviceVK::PrepareStencilDATE(GSTextureVK* drawTarget, GSTextureVK* depthTarget, uint8_t datm,
                                    const GSRect& area) {
    // Prepares the stencil test of destination alpha in a pass of its own: the stencil is cleared
    // to 0 over the area, then a quad that samples the draw target runs the shader chosen by datm.
    // The main draw then tests against the result. Both targets are needed; without either,
    // nothing is recorded.
    GSGlobalPerfCounters.counters[gs_perf_counter::kTextureCopies] += 1;
    if (!drawTarget || !depthTarget) return;
    // The pass must be ended before the draw target can be sampled and the depth target's layout
    // changed.
    EndRenderPass();
    SetUtilityTexture(drawTarget, m_pointSampler);
    BindRenderTargets(nullptr, depthTarget, area, 0, {depthTarget->width, depthTarget->height});
    depthTarget->TransitionToLayout(Layout::DepthStencilAttachment);
    static constexpr uint32_t kDatmShaders[4] = {shader_convert::kDatm0, shader_convert::kDatm1,
                                                 shader_convert::kDatm0RtaCorrection,
                                                 shader_convert::kDatm1RtaCorrection};
    // The mask keeps the index within the four shaders: a value of 5 would select entry 1.
    SetPipeline(ConvertPipeline(kDatmShaders[datm & 3]));
    VkClearValue clear = {};
    clear.depthStencil = {0.0f, 0};
    BeginRenderPassWithClear(m_dateSetupRenderPass, area, &clear, 1);
    const GSSize size{depthTarget->width, depthTarget->height};
    // The source coordinates are scaled by the draw target's size and the quad by the depth
    // target's, so each rectangle is measured against its own image.
    DrawTexturedQuad(floatRect(area), normalised(area, {drawTarget->width, drawTarget->height}), size);
    EndRenderPass();
}

// Builds the primitive-id image in two draws: a quad that fills it from the target's alpha, then
// the packet's own geometry, drawn into it without depth writes. The main draw samples the image
// to decide which primitives may touch a pixel. The result is null without a colour target or if
// no image can be had. Otherwise the caller owns the image and must return it to the pool.
GSTextureVK* GSDeviceVK::PreparePrimIDTrackingDATE(GSHWDrawPacket& packet) {
    GSGlobalPerfCounters.counters[gs_perf_counter::kTextureCopies] += 1;
    GSTextureVK* const color = vk(packet.render_target);
    if (!color) return nullptr;
    GSTextureVK* const image = vk(ObtainRenderTarget(color->width, color->height, gs_texture_format::kPrimID, false,
                                                     false));
    if (!image) return nullptr;
    GSTextureVK* const depth = vk(packet.depth_buffer);

    EndRenderPass();
    SetUtilityTexture(color, m_pointSampler);
    BindRenderTargets(image, depth, packet.drawarea, 0, {image->width, image->height});
    image->TransitionToLayout(Layout::ColorAttachment);
    if (depth) depth->TransitionToLayout(Layout::DepthStencilAttachment);

    const GSRect whole{0, 0, image->width, image->height};
    const VkAttachmentLoadOp depthLoad = depth ? LoadOpForState(depth->state) : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    // A pending depth clear has to cover the whole target, so that pass spans all of it. Otherwise
    // the pass is kept to the draw area. The image's own clear value is only a placeholder for the
    // first attachment.
    if (depthLoad == VK_ATTACHMENT_LOAD_OP_CLEAR) {
        const VkClearValue values[2] = {VkClearValue{}, DepthClearValue(*depth)};
        BeginRenderPassWithClear(m_dateImageRenderPasses[1][1], whole, values, 2);
    } else {
        BeginRenderPass(m_dateImageRenderPasses[depth != nullptr][0], packet.drawarea);
    }
    // The depth is loaded or cleared by this pass, so the main draw that follows must load it and
    // not clear it again.
    if (depth) depth->state = GSTextureState::Valid;
    image->state = GSTextureState::Valid;

    SetPipeline(GetDateImageSetupPipeline(depth != nullptr, packet.datm & 3));
    const GSSize size{image->width, image->height};
    DrawTexturedQuad(floatRect(packet.drawarea), normalised(packet.drawarea, {color->width, color->height}), size);

    if (UploadHWDrawGeometry(packet)) {
        // The slot may still hold the image of an earlier draw, and a pipeline that writes such an
        // image must not have one bound for reading.
        if (m_tfxTextures[kTfxPrimitiveId] != m_nullTexture.get()) {
            m_tfxTextures[kTfxPrimitiveId] = m_nullTexture.get();
            m_dirtyFlags |= 1u << kTfxPrimitiveId;
        }
        VKPipelineSelector& selector = m_pipelineSelector;
        UpdateHWPipelineSelector(packet, selector);
        // The pass has only the id image and the depth as attachments, so the frame's feedback and
        // blending do not apply to it.
        selector.bits &= ~VKPipelineSelector::kFeedbackBits;
        selector.bits |= VKPipelineSelector::kColorTarget;
        selector.ps.set_no_color(0);
        selector.ps.set_blend_a(0);
        selector.ps.set_blend_b(0);
        selector.ps.set_blend_c(0);
        selector.ps.set_blend_d(0);
        selector.ps.set_no_color1(1);
        // Depth is tested but not written. The main draw still has to pass the depth test with the
        // same geometry and writes the depth itself.
        selector.depth.set_zwe(0);
        selector.colorMask = 0;
        selector.blend = BlendKey{};
        if (BindHWPipeline(selector)) DrawIndexedRange(packet, 0, indexCount);
    }

    EndRenderPass();
    // From here on both of the packet's shader keys ask for the test against the finished image.
    // This is set after the id pass, which needed the original mode, and before the caller fills
    // the selector for the main draw.
    packet.ps.set_date(kDatePrimIdMain);
    packet.alpha_second_pass.ps.set_date(kDatePrimIdMain);
    // The image goes from attachment to sampled texture, which is possible only now that its pass
    // has ended. The slot is written directly, without BindTfxSampledTexture, as the layout and
    // the fence counter are already set here.
    image->TransitionToLayout(Layout::ShaderReadOnly);
    image->SetUseFenceCounter(GetCurrentFenceCounter());
    m_tfxTextures[kTfxPrimitiveId] = image;
    m_dirtyFlags |= 1u << kTfxPrimitiveId;
    return image;
}
