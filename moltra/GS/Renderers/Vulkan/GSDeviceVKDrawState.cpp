// The draw state every drawing operation goes through: the bound targets with their framebuffer, layouts and
// pending clears, the render passes of the stretches, the utility texture and constants, the textured quad, the
// hardware draw's geometry, constants, selector and draw calls with their feedback barriers, and the
// raster-ordered targets.

#include <cmath>
#include <cstring>

#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"
#include "moltra/GS/Renderers/Vulkan/GSTextureVK.h"
#include "moltra/GS/Renderers/Vulkan/VKLoader.h"
#include "moltra/GS/Renderers/Vulkan/VKOptions.h"

namespace {

namespace feature = gs_device_feature;
using Layout = GSTextureVK::Layout;

// DrawTexturedQuad checks this against its vertex layout: 16 bytes of position, 8 of texture
// coordinates and 8 unused make 32. A changed vertex must change the stride with it, or the
// static_assert there stops the build.
constexpr uint32_t kQuadVertexStride = 32;
constexpr uint32_t kHWVertexStride = 32;
// DrawIndexedRange multiplies its index count by this for a TriangleAA1 draw, so the 3 indices of
// one triangle become 39 shader invocations' worth of vertices.
constexpr uint32_t kTriangleAA1VerticesPerIndex = 13;
// Turns a colour byte into the 0 to 1 range of a float clear value: 255 becomes 1.0 and 128 about
// 0.502.
constexpr float kColorByteScale = 1.0f / 255.0f;

// VertexShaderKey expand modes.
enum class Expand : uint32_t { None = 0, Point = 1, Line = 2, Sprite = 3, LineAA1 = 4, TriangleAA1 = 5 };

// The mode sits in bits 4 to 6 of the vertex key, so bits of 0x30 give Sprite. The mask also lets
// 6 and 7 through, which have no enumerator; UploadHWDrawGeometry treats them like an ordinary
// indexed draw through its default case.
Expand expandOf(const GSHWDrawPacket& packet) {
    return static_cast<Expand>((packet.vs.bits >> 4) & 7);
}

// Extracts Width bits starting at bit Lo, moved down to bit 0: bitsOf<12, 3>(0x5000) is 5.
template <unsigned Lo, unsigned Width>
constexpr uint32_t bitsOf(uint32_t word) {
    // A width of 32 would make the shift of 1u undefined, and a field running past bit 31 would
    // silently lose its upper bits; both stop the build instead.
    static_assert(Width > 0 && Width < 32 && Lo + Width <= 32);
    return (word >> Lo) & ((1u << Width) - 1);
}

// The PixelShaderKey fields the draw state tests, by their bits in the key's four words.
struct PixelKeyFields {
    // A reference, not a copy: the view is built on the spot over a packet's key and must not
    // outlive that packet.
    const PixelShaderKey& key;
    uint32_t date() const { return bitsOf<12, 3>(key.words[0]); }
    uint32_t afail() const { return bitsOf<18, 3>(key.words[0]); }
    uint32_t ztst() const { return bitsOf<21, 2>(key.words[0]); }
    bool fbmask() const { return bitsOf<12, 1>(key.words[1]); }
    uint32_t blendA() const { return bitsOf<13, 2>(key.words[1]); }
    uint32_t blendB() const { return bitsOf<15, 2>(key.words[1]); }
    uint32_t blendC() const { return bitsOf<17, 2>(key.words[1]); }
    uint32_t blendD() const { return bitsOf<19, 2>(key.words[1]); }
    bool aMasked() const { return bitsOf<25, 1>(key.words[1]); }
    bool texIsFb() const { return bitsOf<15, 1>(key.words[2]); }
    uint32_t aa1() const { return bitsOf<22, 2>(key.words[2]); }
    bool rovColor() const { return bitsOf<30, 1>(key.words[2]); }
    // Two bits wide, unlike the single colour flag; callers treat every non-zero value as
    // raster-ordered depth.
    uint32_t rovDepth() const { return bitsOf<0, 2>(key.words[3]); }
};

// afail values and the like the tests name.
constexpr uint32_t kAfailFbOnly = 1, kAfailRgbOnlySwZ = 5;
constexpr uint32_t kZtstGequal = 2, kZtstGreater = 3;
constexpr uint32_t kAa1TriangleSwZ = 3;
constexpr uint32_t kTexHazardDepth = 2;

// Whether the pixel shader reads the target it draws into.
bool readsTarget(const PixelKeyFields& k, uint32_t texHazard) {
    // From a free function this name can only mean a free function, not the GSDeviceVK member at
    // the end of the file. That member calls this helper, so the three form a chain and not a
    // loop.
    return PixelShaderReadsTarget(k.key, texHazard);
}

// One match is enough: a key with none of these afail, ztst or aa1 values still reads depth when
// texHazard is 2. UpdateHWPipelineSelector turns the answer into the depth feedback bit.
bool readsDepth(const PixelKeyFields& k, uint32_t texHazard) {
    const uint32_t afail = k.afail(), ztst = k.ztst();
    return afail == kAfailFbOnly || afail == kAfailRgbOnlySwZ || ztst == kZtstGequal || ztst == kZtstGreater ||
           k.aa1() == kAa1TriangleSwZ || texHazard == kTexHazardDepth;
}

// Single-channel float formats take their clear value from ClearDepth and leave the other three
// channels at zero; the remaining formats unpack four bytes.
VkClearValue colorClearOf(const GSTextureVK& texture) {
    VkClearValue value = {};
    if (texture.format == gs_texture_format::kFloat32 || texture.format == gs_texture_format::kPrimID) {
        value.color.float32[0] = texture.ClearDepth();  // the clear value's bits are the float
        return value;
    }
    // The lowest byte is channel 0. A clear value of 0x80FF0000 gives 0, 0, 1.0 and about 0.502.
    for (int channel = 0; channel < 4; ++channel)
        value.color.float32[channel] = static_cast<float>((texture.clearValue >> (8 * channel)) & 0xFF) * kColorByteScale;
    return value;
}

// Stencil is cleared to 0 together with the depth, whatever it held before.
VkClearValue depthClearOf(const GSTextureVK& texture) {
    VkClearValue value = {};
    value.depthStencil = {texture.ClearDepth(), 0};
    return value;
}

// The load op is how a pending clear normally gets carried out: the next pass that begins on the
// target clears it for free. States other than Valid and ClearPending have nothing worth loading,
// so the driver may skip the read.
VkAttachmentLoadOp loadOpOf(GSTextureState state) {
    switch (state) {
        case GSTextureState::Valid: return VK_ATTACHMENT_LOAD_OP_LOAD;
        case GSTextureState::ClearPending: return VK_ATTACHMENT_LOAD_OP_CLEAR;
        default: return VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    }
}

}  // namespace

// Targets and passes.

void GSDeviceVK::BindRenderTargets(GSTextureVK* color, GSTextureVK* depth, const GSRect& scissor, uint8_t feedback,
                                   const GSSize& size) {
    // A missing framebuffer counts as a change too, so one is looked up again even when targets
    // and feedback are the same as last time.
    const bool changed = color != m_currentRenderTarget || depth != m_currentDepthTarget ||
                         feedback != m_currentFramebufferFeedback || !m_currentFramebuffer;
    if (changed) {
        // An open pass is tied to the framebuffer it began with, so it must end before another one
        // takes its place.
        EndRenderPass();
        const bool depthFeedback = feedback & (kFeedbackDepthSampled | kFeedbackDepth);
        // The colour target owns the framebuffer when there is one, with the depth target linked
        // to it; a depth target alone owns its own. Sampled depth and full depth feedback ask for
        // the same variant.
        m_currentFramebuffer = color   ? color->GetLinkedFramebuffer(depth, feedback & kFeedbackColor, depthFeedback)
                               : depth ? depth->GetLinkedFramebuffer(nullptr, false, depthFeedback)
                                       : m_emptyFramebuffer;
    } else if (InRenderPass()) {
        // The targets are the same and their pass has already run its load ops, so a clear or
        // discard requested since then cannot wait for them.
        ResolvePendingContentsInPass(color, depth);
    }

    m_currentRenderTarget = color;
    m_currentDepthTarget = depth;
    m_currentFramebufferFeedback = feedback;
    // Asked again because the call above may have ended the pass. Layouts can only be moved
    // outside a pass; while one stays open, its targets keep the layouts it began with.
    if (!InRenderPass()) {
        if (color) {
            if (feedback & kFeedbackColor) {
                // On NVIDIA the pending clear is committed before the target enters the feedback
                // layout, instead of being left to the load op of a feedback pass.
                if (IsNvidiaAdapter()) color->CommitClear();
                if (color->GetLayout() != Layout::FeedbackLoop) {
                    color->TransitionToLayout(Layout::FeedbackLoop);
                    // A descriptor names the layout its image is in, so moving the image makes the
                    // written one stale. The target may also be bound as the draw's source
                    // texture, and then that slot needs rewriting as well.
                    m_dirtyFlags |= 1u << kTfxRenderTargetRead;
                    if (m_tfxTextures[kTfxSource] == color) m_dirtyFlags |= 1u << kTfxSource;
                }
            } else {
                color->TransitionToLayout(Layout::ColorAttachment);
            }
        }
        if (depth) {
            // Tested before the sampled flag, so when both are set the depth read slot's layout
            // wins.
            if (feedback & kFeedbackDepth) {
                if (depth->GetLayout() != Layout::FeedbackLoop) {
                    depth->TransitionToLayout(Layout::FeedbackLoop);
                    m_dirtyFlags |= 1u << kTfxDepthRead;
                    if (m_tfxTextures[kTfxSource] == depth) m_dirtyFlags |= 1u << kTfxSource;
                }
            } else if (feedback & kFeedbackDepthSampled) {
                // Here depth is read through the source slot alone, so only that slot goes stale.
                // General is the fallback because it permits sampling and attachment use at once.
                const Layout sampled = HasFeature(feature::kDepthFeedback) ? Layout::FeedbackLoop : Layout::General;
                if (depth->GetLayout() != sampled) {
                    depth->TransitionToLayout(sampled);
                    m_dirtyFlags |= 1u << kTfxSource;
                }
            } else {
                depth->TransitionToLayout(Layout::DepthStencilAttachment);
            }
        }
    }

    // The viewport spans the whole target however small the scissor is; the size argument counts
    // only when nothing is bound. A 640x448 colour target gives a viewport of 0, 0, 640, 448 with
    // depth 0 to 1.
    const GSSize viewportSize = color   ? GSSize{color->width, color->height}
                                : depth ? GSSize{depth->width, depth->height}
                                        : size;
    SetViewport({0.0f, 0.0f, static_cast<float>(viewportSize.width), static_cast<float>(viewportSize.height), 0.0f,
                 1.0f});
    SetScissor(scissor);
}

// Settles clears and discards that arrived while a pass on these same targets was open. NVIDIA
// ends the pass and leaves the clear to the next load op; elsewhere the clear is recorded inside
// the pass, unless the pass covers too little of the target.
void GSDeviceVK::ResolvePendingContentsInPass(GSTextureVK* color, GSTextureVK* depth) {
    GSTextureVK* const targets[] = {color, depth};
    if (IsNvidiaAdapter()) {
        // The pending clear waits for the next pass begin; a barrier in the target's layout orders what was drawn
        // before against it.
        for (GSTextureVK* target : targets) {
            if (!target) continue;
            if (target->state == GSTextureState::ClearPending) {
                EndRenderPass();
                target->TransitionSubresourcesToLayout(m_currentCommandBuffer, 0, target->mipLevels,
                                                       target->GetLayout(), target->GetLayout());
            } else if (target->state == GSTextureState::Discarded) {
                // The open pass is about to give the target contents. Left as Discarded, the next
                // pass would begin with DONT_CARE and could lose what this one draws.
                target->state = GSTextureState::Valid;
            }
        }
        return;
    }

    std::array<VkClearAttachment, 2> clears{};
    uint32_t clearCount = 0;
    GSSize size{};
    for (GSTextureVK* target : targets) {
        if (!target) continue;
        if (target->state == GSTextureState::Discarded) target->state = GSTextureState::Valid;
        if (target->state != GSTextureState::ClearPending) continue;
        if (target == depth) {
            // The aspects come from the texture because a depth format may or may not carry
            // stencil: CheckFeatures accepts plain D32 when the stencil buffer is off.
            const VkImageAspectFlags aspects = target->BarrierAspect();
            clears[clearCount++] = {aspects, 0, depthClearOf(*target)};
        } else {
            clears[clearCount++] = {VK_IMAGE_ASPECT_COLOR_BIT, 0, colorClearOf(*target)};
        }
        // A width of zero means no target has set the size yet, so the first one with a pending
        // clear decides it.
        if (size.width == 0) size = {target->width, target->height};
    }
    if (clearCount == 0) return;
    // A clear can only reach what the pass covers; a pass over part of the target ends, and its next begin
    // clears the whole target.
    const GSRect whole{0, 0, size.width, size.height};
    const GSRect& area = m_currentRenderPassArea;
    // With a 640x448 target and a pass over 0, 0, 640, 224, the bottom edge 224 is below 448, so
    // the pass ends. The state stays ClearPending, which is what makes the next load op clear.
    if (area.left > 0 || area.top > 0 || area.right < whole.right || area.bottom < whole.bottom) {
        EndRenderPass();
        return;
    }
    const VkClearRect rect = {{{0, 0}, {static_cast<uint32_t>(size.width), static_cast<uint32_t>(size.height)}}, 0, 1};
    // Recorded between the draws, the clear takes effect after the earlier ones and before the
    // later ones. The states turn Valid afterwards so that the next pass loads the result and does
    // not clear it a second time.
    vkCmdClearAttachments(m_currentCommandBuffer, clearCount, clears.data(), 1, &rect);
    for (GSTextureVK* target : targets)
        if (target && target->state == GSTextureState::ClearPending) target->state = GSTextureState::Valid;
}

void GSDeviceVK::BeginRenderPassForStretchRect(GSTextureVK* target, const GSRect& area, const GSRect& covered,
                                               bool allowDiscard) {
    // Old contents may go only if the caller allows it and the quad covers the full pass area. A
    // pending clear is then dropped too, since each pixel it would set gets overwritten. Without a
    // target there is no state to consult, so the contents are discarded.
    const bool discard = !target || (allowDiscard && area == covered);
    const VkAttachmentLoadOp load = discard ? VK_ATTACHMENT_LOAD_OP_DONT_CARE : loadOpOf(target->state);
    VkRenderPass renderPass;
    VkClearValue clear = {};
    if (target && target->IsDepthStencil()) {
        // The load op itself is the index: LOAD is 0, CLEAR is 1 and DONT_CARE is 2.
        renderPass = m_depthRenderPasses[load];
        clear = depthClearOf(*target);
    } else if (!target || target->format == gs_texture_format::kColor) {
        renderPass = m_utilityColorRenderPasses[load];
        if (target) clear = colorClearOf(*target);
    } else {
        // Other colour formats have no prepared set of passes, so one is requested by format.
        // There is no depth attachment, which makes the depth and stencil operations irrelevant.
        renderPass = GetRenderPass(target->GetVkFormat(), VK_FORMAT_UNDEFINED, load, VK_ATTACHMENT_STORE_OP_STORE,
                                   VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE,
                                   VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE);
        clear = colorClearOf(*target);
    }
    // This must follow the reads of the state above: marked Valid any earlier, a pending clear
    // would become a plain load and be lost.
    if (target) target->state = GSTextureState::Valid;
    if (!renderPass) return;
    if (load == VK_ATTACHMENT_LOAD_OP_CLEAR)
        BeginRenderPassWithClear(renderPass, area, &clear, 1);
    else
        BeginRenderPass(renderPass, area);
}

// Utility draws.

void GSDeviceVK::SetUtilityTexture(GSTextureVK* texture, VkSampler sampler) {
    // Sampling has no load op, so a pending clear must be carried out before the texture is read.
    // The layout move then needs the pass closed, and the fence counter notes that the current
    // command buffer uses the texture.
    if (texture) {
        texture->CommitClear();
        if (texture->GetLayout() != Layout::ShaderReadOnly) {
            EndRenderPass();
            texture->TransitionToLayout(Layout::ShaderReadOnly);
        }
        texture->SetUseFenceCounter(GetCurrentFenceCounter());
    } else {
        // The null texture fills the slot, so the descriptor still names an image when the caller
        // has none.
        texture = m_nullTexture.get();
    }
    // The early exit comes after the clear and the layout move on purpose: the same texture may
    // have been drawn into since it was last bound. The descriptor itself stays right, as the
    // layout here is the same each time.
    if (texture == m_utilityTexture && sampler == m_utilitySampler) return;
    m_utilityTexture = texture;
    m_utilitySampler = sampler;
    m_dirtyFlags |= kDirtyUtilityTexture;
}

// Keeps a copy for the next utility draw without recording anything. Data beyond the block's size
// is cut off, and with a size of 0 the data pointer is not touched.
void GSDeviceVK::PushUtilityConstants(const void* data, uint32_t size) {
    m_utilityConstantsSize = std::min<uint32_t>(size, static_cast<uint32_t>(m_utilityConstants.size()));
    if (m_utilityConstantsSize) std::memcpy(m_utilityConstants.data(), data, m_utilityConstantsSize);
    m_utilityConstantsPending = true;
}

void GSDeviceVK::ApplyUtilityPushConstants(bool layoutChanged) {
    // Constants do not outlive their command buffer, nor a draw of another layout.
    if (m_utilityConstantsSize == 0 ||
        !(m_utilityConstantsPending || layoutChanged || m_utilityConstantsPushedInto != m_currentCommandBuffer))
        return;
    // The stages and layout must agree with the push constant range declared in the pipeline
    // layout, so a change there has to be repeated here.
    vkCmdPushConstants(m_currentCommandBuffer, m_utilityPipelineLayout,
                       VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, m_utilityConstantsSize,
                       m_utilityConstants.data());
    // From here on, draws in the same command buffer and layout skip the push until new constants
    // arrive.
    m_utilityConstantsPending = false;
    m_utilityConstantsPushedInto = m_currentCommandBuffer;
}

// Like the viewport and scissor setters below, this only remembers the value and raises a dirty
// bit, so several changes between two draws cost one command.
void GSDeviceVK::SetPipeline(VkPipeline pipeline) {
    if (pipeline == m_currentPipeline) return;
    m_currentPipeline = pipeline;
    m_dirtyFlags |= kDirtyPipeline;
}

void GSDeviceVK::SetViewport(const VkViewport& viewport) {
    // Comparing bytes is enough because VkViewport is six floats without padding. At worst 0.0
    // against -0.0 counts as a change and sets the same viewport again.
    if (std::memcmp(&viewport, &m_viewport, sizeof viewport) == 0) return;
    m_viewport = viewport;
    m_dirtyFlags |= kDirtyViewport;
}

void GSDeviceVK::SetScissor(const GSRect& scissor) {
    if (scissor == m_scissor) return;
    m_scissor = scissor;
    m_dirtyFlags |= kDirtyScissor;
}

// Destination pixels become clip coordinates with y flipped. On a 640x448 target, a quad of 0, 0,
// 320, 224 runs from x -1 to 0 and from y 1 to 0. The source rectangle is passed through
// unchanged, so it must already be in the units the shader expects. The corners go in zigzag
// order, as a triangle strip needs.
void GSDeviceVK::DrawTexturedQuad(const GSRectF& d, const GSRectF& s, const GSSize& size) {
    GSGlobalPerfCounters.counters[gs_perf_counter::kTextureCopies] += 1;
    const float w = static_cast<float>(size.width), h = static_cast<float>(size.height);
    const auto x = [w](float px) { return 2.0f * px / w - 1.0f; };
    const auto y = [h](float py) { return 1.0f - 2.0f * py / h; };
    struct Vertex {
        float position[4];
        float texcoord[2];
        uint32_t unused[2];
    };
    static_assert(sizeof(Vertex) == kQuadVertexStride);
    const Vertex vertices[4] = {
        {{x(d.left), y(d.top), 0.5f, 1.0f}, {s.left, s.top}, {}},
        {{x(d.right), y(d.top), 0.5f, 1.0f}, {s.right, s.top}, {}},
        {{x(d.left), y(d.bottom), 0.5f, 1.0f}, {s.left, s.bottom}, {}},
        {{x(d.right), y(d.bottom), 0.5f, 1.0f}, {s.right, s.bottom}, {}},
    };
    // A failed upload or state update drops the quad without a draw. The draw below starts at
    // vertexStart, the place of the uploaded vertices.
    if (!IASetVertexBuffer(vertices, kQuadVertexStride, 4, 1)) return;
    if (!ApplyUtilityState()) return;
    GSGlobalPerfCounters.counters[gs_perf_counter::kDrawCalls] += 1;
    vkCmdDraw(m_currentCommandBuffer, 4, 1, vertexStart, 0);
}

// Hardware draws.

void GSDeviceVK::DrawIndexedRange(const GSHWDrawPacket& packet, uint32_t first, uint32_t count) {
    GSGlobalPerfCounters.counters[gs_perf_counter::kDrawCalls] += 1;
    ++m_drawCount;
    const Expand expand = expandOf(packet);
    if (expand == Expand::None) {
        // The packet's indices count from its own first vertex; vertexStart moves them to where
        // the upload put the vertices. Expanding modes pass 0 here instead and hand that offset to
        // the shader.
        vkCmdDrawIndexed(m_currentCommandBuffer, count, 1, indexStart + first, static_cast<int32_t>(vertexStart), 0);
        return;
    }
    // The expanding vertex shader finds its vertices (and, for TriangleAA1, its indices) from these offsets.
    m_drawVertexOffsets = {vertexStart, expand == Expand::TriangleAA1 ? indexStart + first : 0};
    const std::array<uint32_t, kPushConstantBlockSize / 4> block = {m_drawVertexOffsets[0], m_drawVertexOffsets[1],
                                                                    0, 0};
    // When a draw is split into batches, point, line and sprite modes have the same offsets for
    // each batch and push once. TriangleAA1 includes the batch's first index, so it pushes again
    // as the batches advance.
    if (block != m_pushedConstants) {
        m_pushedConstants = block;
        vkCmdPushConstants(m_currentCommandBuffer, m_tfxPipelineLayout, VK_SHADER_STAGE_VERTEX_BIT, 0,
                           kPushConstantBlockSize, block.data());
    }
    // TriangleAA1 draws without an index buffer: 9 indices give 117 vertices, numbered from 0, and
    // the shader fetches the real indices itself. The other modes still draw indexed, with a
    // vertex offset of 0.
    if (expand == Expand::TriangleAA1)
        vkCmdDraw(m_currentCommandBuffer, kTriangleAA1VerticesPerIndex * count, 1, 0, 0);
    else
        vkCmdDrawIndexed(m_currentCommandBuffer, count, 1, indexStart + first, 0, 0);
}

// Must succeed before IssueHWDrawCalls, which takes its offsets and index count from what is set
// here. False means a buffer upload failed and the draw has to be abandoned.
bool GSDeviceVK::UploadHWDrawGeometry(const GSHWDrawPacket& packet) {
    const Expand expand = expandOf(packet);
    if (!IASetVertexBuffer(packet.vertex_array, kHWVertexStride, packet.vertex_count, expand == Expand::Sprite ? 2 : 1))
        return false;
    VkBuffer indexBuffer;
    switch (expand) {
        case Expand::Point:
        case Expand::Sprite:
            // Points and sprites use the fixed expansion indices from the start of their buffer,
            // so the packet's own index array is not read; only its count matters.
            indexStart = 0;
            indexCount = packet.index_count;
            indexBuffer = m_expandIndexBuffer;
            break;
        case Expand::TriangleAA1:
            // The vertex shader reads the indices as a resource; no index buffer is bound.
            if (!UploadIndices(m_vertexShaderResourceBuffer, packet.index_array, packet.index_count)) return false;
            // Uniforms are compared before they are copied, so a run of draws with equal constants
            // does not mark them dirty again.
            if (std::memcmp(m_vertexUniforms.data(), &packet.cb_vs, kVertexUniformBlockSize) != 0) {
                std::memcpy(m_vertexUniforms.data(), &packet.cb_vs, kVertexUniformBlockSize);
                m_dirtyFlags |= kDirtyVertexUniforms;
            }
            // Leaves before the index buffer check, so the buffer bound for earlier indexed draws
            // stays valid for the next one.
            return true;
        default:
            if (!UploadIndices(m_indexStreamBuffer, packet.index_array, packet.index_count)) return false;
            indexBuffer = m_indexStreamBuffer.GetBuffer();
            break;
    }
    // Only a different buffer needs binding again. New indices in the same stream buffer are
    // reached through indexStart.
    if (indexBuffer != m_boundIndexBuffer) {
        m_boundIndexBuffer = indexBuffer;
        m_dirtyFlags |= kDirtyIndexBuffer;
    }
    return true;
}

void GSDeviceVK::UpdatePixelConstants(const PixelConstants& constants) {
    static_assert(sizeof constants == kFragmentUniformBlockSize);
    // Compares the whole block by bytes. A difference in padding alone would only cost an unneeded
    // upload, never a missed one.
    if (std::memcmp(m_fragmentUniforms.data(), &constants, sizeof constants) == 0) return;
    std::memcpy(m_fragmentUniforms.data(), &constants, sizeof constants);
    m_dirtyFlags |= kDirtyFragmentUniforms;
}

// Reduces a packet to the state that selects a pipeline. Settings without effect on the draw are
// forced to fixed values, so that packets differing only in them share one pipeline.
void GSDeviceVK::UpdateHWPipelineSelector(const GSHWDrawPacket& packet, VKPipelineSelector& selector) const {
    const PixelKeyFields key{packet.ps};
    const bool rovColor = key.rovColor(), rovDepth = key.rovDepth() != 0;
    selector.vs = packet.vs;
    selector.ps = packet.ps;
    // A raster-ordered target is handled by the shader and not by the fixed-function stages, so
    // the packet's depth, blend and colour mask settings are replaced by constants.
    selector.depth = rovDepth ? DepthStencilKey{1} : packet.depth;
    selector.blend = rovColor ? BlendKey{} : packet.blend;
    // Cleared for each draw, so two packets that differ only in this byte do not get separate
    // pipelines.
    selector.blend.bytes[3] = 0;
    selector.colorMask = rovColor ? 0xF : packet.colormask;
    // A plain assignment, which wipes the flags of the selector's previous use; the lines below
    // only add bits. The mask keeps the topology from spilling into them.
    selector.bits = packet.topology & VKPipelineSelector::kTopologyMask;
    // Raster-ordered targets are bound as storage images and not as attachments, so the pass must
    // not expect them.
    if (packet.render_target && !rovColor) selector.bits |= VKPipelineSelector::kColorTarget;
    if (packet.depth_buffer && !rovDepth) selector.bits |= VKPipelineSelector::kDepthTarget;
    if (packet.line_expand) selector.bits |= VKPipelineSelector::kWideLines;

    // With framebuffer fetch the renderer asks for no barriers: the key alone says what the pass reads.
    if (HasFeature(feature::kFramebufferFetch) ||
        (HasFeature(feature::kTextureBarrier) && (packet.require_one_barrier || packet.require_full_barrier))) {
        // Having neither fetch nor a requested barrier leaves both feedback bits clear, even if
        // the key reads the target.
        if (readsTarget(key, packet.tex_hazard)) selector.bits |= VKPipelineSelector::kColorFeedback;
        if (readsDepth(key, packet.tex_hazard)) selector.bits |= VKPipelineSelector::kDepthFeedback;
    }
    // Covers depth that is tested and also sampled as the source texture. It has to follow the
    // feedback test, because full depth feedback takes precedence.
    if ((selector.bits & VKPipelineSelector::kDepthTarget) && !(selector.bits & VKPipelineSelector::kDepthFeedback) &&
        packet.source_texture && packet.source_texture == packet.depth_buffer)
        selector.bits |= VKPipelineSelector::kDepthSampled;
    constexpr uint8_t kPointSize = 0x08;
    // Sets bit 3 in the selector's copy of the key, leaving the packet untouched. Vulkan needs the
    // vertex shader to write a size when it draws points. The bit lies just below the expand mode
    // in bits 4 to 6.
    if (packet.topology == 0) selector.vs.bits |= kPointSize;
}

// Vulkan allows these barriers inside a pass only where the pass declares a matching
// self-dependency. The stages, access masks and flags therefore come from the dependency functions
// and must not be edited here alone.
void GSDeviceVK::InsertFeedbackBarriers(GSTextureVK* colorFeedback, GSTextureVK* depthFeedback) {
    const bool feedbackLayout = UsesFeedbackLoopLayout();
    const VkImageLayout layout =
        feedbackLayout ? VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT : VK_IMAGE_LAYOUT_GENERAL;
    const auto barrier = [&](GSTextureVK* texture, VkImageAspectFlags aspects, const VkSubpassDependency& scope) {
        VkImageMemoryBarrier b = MakeVkStruct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
        b.srcAccessMask = scope.srcAccessMask;
        b.dstAccessMask = scope.dstAccessMask;
        // The layout does not change, as a pass forbids that; it must be the one the attachment is
        // in, which depends on whether the feedback loop layout is in use.
        b.oldLayout = b.newLayout = layout;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = texture->GetImage();
        b.subresourceRange = {aspects, 0, 1, 0, 1};
        vkCmdPipelineBarrier(m_currentCommandBuffer, scope.srcStageMask, scope.dstStageMask, scope.dependencyFlags, 0,
                             nullptr, 0, nullptr, 1, &b);
    };
    // Framebuffer fetch reads the colour attachment in rasterization order: there is nothing to wait for, and its
    // passes have no colour self-dependency a barrier could use.
    if (colorFeedback && !HasFeature(feature::kFramebufferFetch))
        barrier(colorFeedback, VK_IMAGE_ASPECT_COLOR_BIT, ColorFeedbackDependency());
    // Not tied to framebuffer fetch: ordered access covers only the colour attachment, so depth
    // still needs its barrier.
    if (depthFeedback) barrier(depthFeedback, depthFeedback->BarrierAspect(), DepthFeedbackDependency());
}

void GSDeviceVK::IssueHWDrawCalls(const GSHWDrawPacket& packet, GSTextureVK* colorFeedback,
                                  GSTextureVK* depthFeedback, bool oneBarrier, bool fullBarrier) {
    const PixelKeyFields key{packet.ps};
    // With barriers unavailable the packet goes out as one draw, and the closing depth barrier is
    // skipped as well.
    if (!HasFeature(feature::kTextureBarrier)) {
        DrawIndexedRange(packet, 0, indexCount);
        return;
    }
    // The number of barriers one insertion records, from 0 to 2. With both targets and 5 batches
    // the counter rises by 10.
    const double barrierTextures = (colorFeedback ? 1 : 0) + (depthFeedback ? 1 : 0);
    if (fullBarrier && packet.batch_sizes) {
        GSGlobalPerfCounters.counters[gs_perf_counter::kBarriers] +=
            static_cast<double>(packet.batch_sizes->size()) * barrierTextures;
        uint32_t first = 0;
        // With 3 indices per primitive and batches of 2 and 5, the draws cover indices 0 to 5 and
        // then 6 to 20. The barrier before each batch lets it read what earlier ones wrote.
        // Nothing orders primitives within a batch, so they must not depend on each other's
        // output.
        for (const uint64_t primitives : *packet.batch_sizes) {
            const uint32_t count = packet.indices_per_primitive * static_cast<uint32_t>(primitives);
            InsertFeedbackBarriers(colorFeedback, depthFeedback);
            DrawIndexedRange(packet, first, count);
            first += count;
        }
    } else {
        // A full barrier without a batch list comes down to a single barrier in front of the whole
        // draw.
        if (oneBarrier || fullBarrier) {
            GSGlobalPerfCounters.counters[gs_perf_counter::kBarriers] += barrierTextures;
            InsertFeedbackBarriers(colorFeedback, depthFeedback);
        }
        DrawIndexedRange(packet, 0, indexCount);
        if (key.rovColor() || key.rovDepth() != 0)
            GSGlobalPerfCounters.counters[gs_perf_counter::kRasterOrderedDraws] += 1;
    }
    CompleteDepthFeedbackReads(depthFeedback);
}

void GSDeviceVK::CompleteDepthFeedbackReads(GSTextureVK* depthFeedback) {
    // The shader's reads of the depth attachment end before any later depth test or clear writes it, and before
    // the pass stores it; the barrier before a draw orders only the other way.
    if (depthFeedback) InsertFeedbackBarriers(nullptr, depthFeedback);
}

// Raster-ordered targets.

void GSDeviceVK::BindRasterOrderedTargets(GSTextureVK* color, GSTextureVK* depth, bool keepColor, bool keepDepth) {
    // The null texture marks an empty slot, so all comparisons below are made against it and not
    // against nullptr.
    GSTextureVK* const null = m_nullTexture.get();
    if (!color && !depth && m_tfxTextures[kTfxColorStorage] == null && m_tfxTextures[kTfxDepthStorage] == null) return;
    // Saved before the slots are overwritten, for the NVIDIA check further down.
    const GSTextureVK* const boundColor = m_tfxTextures[kTfxColorStorage];
    const GSTextureVK* const boundDepth = m_tfxTextures[kTfxDepthStorage];

    // Each target has two slots: one for storage access and one for reading it as an attachment.
    struct Slots {
        uint32_t storage, read;
    };
    const auto bind = [&](GSTextureVK* target, Slots slots, bool keep) {
        if (!target) {
            if (m_tfxTextures[slots.storage] != null) {
                m_tfxTextures[slots.storage] = null;
                m_dirtyFlags |= 1u << slots.storage;
            }
            return;
        }
        // Storage access runs no load op, so a pending clear has to be carried out now or the
        // shader would read old contents.
        target->CommitClear();
        bool moved = false;
        if (target->GetLayout() != Layout::ReadWriteImage) {
            EndRenderPass();
            target->TransitionToLayout(Layout::ReadWriteImage);
            moved = true;
        }
        target->SetUseFenceCounter(GetCurrentFenceCounter());
        // A target that had left the storage layout is flagged even if it is still in the slot.
        if (m_tfxTextures[slots.storage] != target || moved) {
            m_tfxTextures[slots.storage] = target;
            m_dirtyFlags |= 1u << slots.storage;
        }
        // While a target is used as a storage image, its read slot is emptied, and so is the
        // source slot if it holds the same texture: those descriptors would name a layout the
        // image is no longer in.
        if (m_tfxTextures[slots.read] != null) {
            m_tfxTextures[slots.read] = null;
            m_dirtyFlags |= 1u << slots.read;
        }
        if (m_tfxTextures[kTfxSource] == target) {
            m_tfxTextures[kTfxSource] = null;
            m_dirtyFlags |= 1u << kTfxSource;
        }
        // The shader writes the image without a pass noting it, so the state is set by hand; a
        // later pass then loads the contents. Without keep the state stays as it was.
        if (keep) target->state = GSTextureState::Valid;
    };
    bind(color, {kTfxColorStorage, kTfxRenderTargetRead}, keepColor);
    bind(depth, {kTfxDepthStorage, kTfxDepthRead}, keepDepth);

    // On NVIDIA a change of storage image also ends the pass, so draws on the old and the new
    // images do not share one.
    if (IsNvidiaAdapter() &&
        (m_tfxTextures[kTfxColorStorage] != boundColor || m_tfxTextures[kTfxDepthStorage] != boundDepth))
        EndRenderPass();
    // When the option is on, a barrier that keeps the layout orders earlier shader writes before
    // the next draw's accesses. It runs outside a pass, and after the binding above so that the
    // layout it names is current.
    if (vk_options::RovTargetBarriers()) {
        EndRenderPass();
        for (GSTextureVK* target : {color, depth})
            if (target)
                target->TransitionSubresourcesToLayout(m_currentCommandBuffer, 0, target->mipLevels,
                                                       target->GetLayout(), target->GetLayout());
    }
}

// What the hardware draw shares of the draw state.

bool GSDeviceVK::PixelShaderReadsTarget(const PixelShaderKey& key, uint32_t texHazard) {
    // This and the next three members open the file's local helpers to the rest of the class, so
    // that clear values and load ops are worked out the same way everywhere they are used.
    return readsTarget(PixelKeyFields{key}, texHazard);
}

VkClearValue GSDeviceVK::ColorClearValue(const GSTextureVK& texture) {
    return colorClearOf(texture);
}

VkClearValue GSDeviceVK::DepthClearValue(const GSTextureVK& texture) {
    return depthClearOf(texture);
}

VkAttachmentLoadOp GSDeviceVK::LoadOpForState(GSTextureState state) {
    return loadOpOf(state);
}
