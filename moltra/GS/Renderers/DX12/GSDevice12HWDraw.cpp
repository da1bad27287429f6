// GSDevice12's hardware draw (slot 36): one GSHWDrawPacket recorded on the current main list, with the
// destination-alpha test by stencil or by a primitive-id image, the colour-clip target kept between draws and
// resolved into the frame, feedback reads of the target through copies or barriers, the blend's second pass and
// the alpha test's second pass. Every temporary texture of a draw is back in the pool when the draw returns,
// whichever way it ends; only the colour-clip target lives on.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/Console.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/Common/GSConvertPipelines.h"
#include "moltra/GS/Renderers/DX12/GSDevice12.h"

namespace {

namespace feature = gs_device_feature;
using State = GSTexture12::ResourceState;

// GSHWDrawPacket::destination_alpha.
constexpr uint8_t kDateStencil = 1, kDateStencilOne = 2, kDatePrimIdTracking = 3;
// GSHWDrawPacket::colclip_mode.
constexpr uint8_t kColclipConvertOnly = 1, kColclipResolveOnly = 2, kColclipConvertAndResolve = 3,
                  kColclipEarlyResolve = 4;
// With kTexHazardRt the draw samples its own render target, so the source slot is pointed at a
// view of that target or at its copy. The source's ordinary view is then not used.
constexpr uint32_t kTexHazardNone = 0, kTexHazardRt = 1;
constexpr uint32_t kDatePrimIdMain = 3;
constexpr uint32_t kRovDepthReadWrite = 1;
constexpr uint32_t kAfailFbOnly = 1, kAfailRgbOnlySwZ = 5;
constexpr uint32_t kZtstGequal = 2, kZtstGreater = 3;
constexpr uint32_t kAa1TriangleSwZ = 3;
// VertexShaderKey::expand.
constexpr uint32_t kExpandNone = 0, kExpandPoint = 1, kExpandSprite = 3, kExpandTriangleAA1 = 5;
// An AA1 triangle draw uses no index buffer: a range of n indices becomes 13 * n vertices, so 6
// indices give 78.
constexpr uint32_t kTriangleAA1VerticesPerIndex = 13;
// Scales an 8-bit colour range down into a 16-bit one: 1.0 becomes 1/257, which a UNorm16 channel
// stores as 65535 / 257 = 255. The stored integer is thus the 8-bit value itself, with the range
// above it free for colours that exceed 255.
constexpr float kColclipClearScale = 1.0f / 257.0f;
// Texture slots of the TFX root signature.
constexpr size_t kSlotSource = 0, kSlotPalette = 1, kSlotTargetRead = 2, kSlotPrimId = 3, kSlotScratchRead = 4;
// 0x2FFF4 bytes are 98298 indices of 16 bits. A point or sprite draw must not ask for more, since
// its index count is applied to this one shared buffer.
constexpr uint32_t kExpandIndexBytes = 0x2FFF4;
constexpr uint32_t kHWVertexStride = 32;

GSTexture12* d3d12(GSTexture* texture) {
    return static_cast<GSTexture12*>(texture);
}

// The sides pass through uint32_t, so the rectangle must have right >= left and bottom >= top; an
// inverted one counts as huge, not negative. Widening before the product keeps large areas from
// wrapping at 32 bits.
uint64_t areaOf(const GSRect& r) {
    return static_cast<uint64_t>(static_cast<uint32_t>(r.right - r.left)) *
           static_cast<uint32_t>(r.bottom - r.top);
}

// The bounding box can cover pixels that lie in neither input: {0,0,10,10} and {20,0,30,10} give
// {0,0,30,10}, an area of 300 against 200 for the two. ExecuteHWDraw weighs exactly this surplus
// when it picks between one copy and two.
GSRect unionOf(const GSRect& a, const GSRect& b) {
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

// Turns texels into texture coordinates. On a 512x256 texture {128,64,256,128} becomes
// {0.25,0.25,0.5,0.5}. Both sides of the size must be nonzero.
GSRectF normalised(const GSRect& r, const GSSize& size) {
    const float w = static_cast<float>(size.width), h = static_cast<float>(size.height);
    return {static_cast<float>(r.left) / w, static_cast<float>(r.top) / h, static_cast<float>(r.right) / w,
            static_cast<float>(r.bottom) / h};
}

GSRectF floatRect(const GSRect& r) {
    return {static_cast<float>(r.left), static_cast<float>(r.top), static_cast<float>(r.right),
            static_cast<float>(r.bottom)};
}

// The shader reads the depth it is tested against: an alpha fail that keeps the depth, a depth test in the shader
// or the AA1 depth edge.
bool readsDepth(const PixelShaderKey& key) {
    const uint32_t afail = key.afail(), ztst = key.ztst();
    return afail == kAfailFbOnly || afail == kAfailRgbOnlySwZ || ztst == kZtstGequal || ztst == kZtstGreater ||
           key.aa1() == kAa1TriangleSwZ;
}

// Indexed by the packet's topology value. Users clamp it to 2, so a larger value draws as a
// triangle list.
constexpr D3D12_PRIMITIVE_TOPOLOGY kTopologies[3] = {D3D_PRIMITIVE_TOPOLOGY_POINTLIST, D3D_PRIMITIVE_TOPOLOGY_LINELIST,
                                                     D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST};

}  // namespace

// Compares raw bytes against the last block, so constants that stay the same between draws cost no
// new upload. The comparison sees bytes, not numbers: 0.0 and -0.0 count as a change, which costs
// an update but not correctness.
void GSDevice12::UpdatePixelConstants(const PixelConstants& block) {
    if (std::memcmp(m_pixelConstants.data(), &block, kPixelConstantBytes) == 0) return;
    std::memcpy(m_pixelConstants.data(), &block, kPixelConstantBytes);
    m_dirtyState |= d3d12_dirty::kPixelConstants;
}

// With prepare set, the texture is brought into a state the pixel shader can sample. Without it
// the state is left alone, which is what a source that is also a target of this draw needs: moving
// it to PixelShaderResource would take it away from its role as target.
void GSDevice12::bindTfxTexture(size_t slot, GSTexture12* texture, bool prepare) {
    if (prepare) {
        // A clear that is still pending exists only as a note on the texture; it has to be carried
        // out before sampling, or the shader would read the old contents.
        texture->CommitClear();
        if (texture->State() != State::PixelShaderResource) {
            // The open pass is closed only when a transition is really needed, so rebinding a
            // texture that is already readable does not break up the pass.
            EndRenderPass();
            texture->TransitionToState(State::PixelShaderResource);
        }
    }
    // Marked even if the slot already holds this view, because the current command list uses the
    // texture either way.
    texture->SetUseFenceCounter(m_currentFenceCounter);
    setTfxSlot(slot, texture->Srv());
}

// Views are compared by descriptor index, so binding the same one again sets no dirty flag. Slots
// 0 and 1 belong to one dirty group and slots 2 to 4 to another; a change in the source does not
// dirty the target reads.
void GSDevice12::setTfxSlot(size_t slot, const D3D12DescriptorHandle& view) {
    if (m_textureSlots[slot].index == view.index) return;
    m_textureSlots[slot] = view;
    m_dirtyState |= slot <= kSlotPalette ? d3d12_dirty::kTfxTextures : d3d12_dirty::kTfxRtTextures;
}

// A blend that does not use the constant leaves the cached value alone, so a later draw with the
// old constant needs no new blend factor.
void GSDevice12::setBlendConstant(const BlendKey& blend) {
    if (blend.constant_enable() && blend.constant() != m_blendConstant) {
        m_blendConstant = static_cast<uint8_t>(blend.constant());
        m_dirtyState |= d3d12_dirty::kBlendFactor;
    }
}

// Puts the vertices in place and chooses where the indices come from: the shared expansion buffer
// for points and sprites, the vertex resource stream for AA1 triangles, the index stream for the
// rest. The start and count it leaves in the members are what DrawIndexedRange works from, so it
// has to succeed before a range is drawn. False means that an upload failed.
bool GSDevice12::UploadHWDrawGeometry(const GSHWDrawPacket& packet) {
    if (!IASetVertexBuffer(packet.vertex_array, kHWVertexStride, packet.vertex_count)) return false;
    const uint32_t expand = packet.vs.expand();
    D3D12_INDEX_BUFFER_VIEW view{};
    if (expand == kExpandPoint || expand == kExpandSprite) {
        // The expansion buffer is shared by all such draws and read from its start; the packet's
        // own index array is not uploaded here.
        m_indexStart = 0;
        m_indexCount = packet.index_count;
        view = {m_expandIndexBuffer->GetGPUVirtualAddress(), kExpandIndexBytes, DXGI_FORMAT_R16_UINT};
    } else if (expand == kExpandTriangleAA1) {
        // Returns before the view comparison: the draw is not indexed by the hardware, so the
        // bound index buffer can stay as it is.
        return UploadIndices(m_vertexResourceStream, packet.index_array, packet.index_count);
    } else {
        if (!UploadIndices(m_indexStream, packet.index_array, packet.index_count)) return false;
        // The view spans the whole stream rather than this draw's part, so it stays equal from
        // draw to draw and the comparison below can skip the rebind. The draw's position in the
        // stream goes in as the start index.
        view = {m_indexStream.GpuAddress(), m_indexStream.Size(), DXGI_FORMAT_R16_UINT};
    }
    if (view.BufferLocation != m_indexBufferView.BufferLocation || view.SizeInBytes != m_indexBufferView.SizeInBytes ||
        view.Format != m_indexBufferView.Format) {
        m_indexBufferView = view;
        m_dirtyState |= d3d12_dirty::kIndexBuffer;
    }
    return true;
}

// Draws count indices beginning at first, counted from the packet's own start. A plain draw passes
// the vertex start as base vertex. An expanded draw passes 0 there and hands the start to the
// shader as a root constant, since D3D12 does not add the base vertex to SV_VertexID.
void GSDevice12::DrawIndexedRange(const GSHWDrawPacket& packet, uint32_t first, uint32_t count) {
    GSGlobalPerfCounters.counters[gs_perf_counter::kDrawCalls] += 1;
    D3D12CommandList& list = MainCommandList();
    const uint32_t expand = packet.vs.expand();
    if (expand == kExpandNone) {
        list.DrawIndexedInstanced(count, 1, m_indexStart + first, static_cast<INT>(m_vertexStart), 0);
        return;
    }
    // The second word is the first index the AA1 shader has to fetch. With m_indexStart 300, first
    // 12 and count 6 it is 312, and the call below draws 78 vertices. Other expansions get 0 and
    // let the index buffer do this work.
    m_tfxVertexOffsets = {m_vertexStart, expand == kExpandTriangleAA1 ? m_indexStart + first : 0};
    // Without the TFX root signature the words go with its next binding.
    if (m_rootSignatureKind == RootSignatureKind::Tfx)
        SetTFXRootConstants(m_tfxVertexOffsets[0], m_tfxVertexOffsets[1], false);
    else
        m_dirtyState |= d3d12_dirty::kRootConstants;
    if (expand == kExpandTriangleAA1)
        list.DrawInstanced(kTriangleAA1VerticesPerIndex * count, 1, 0, 0);
    else
        list.DrawIndexedInstanced(count, 1, m_indexStart + first, 0, 0);
}

// Makes what earlier draws wrote to the texture visible to pixel shader reads of the next draw,
// while the texture stays a render target. Enhanced barriers can do this inside a render pass; the
// older road has to close the pass first.
void GSDevice12::InsertTextureBarrier(GSTexture12* texture) {
    D3D12CommandList& list = MainCommandList();
    if (m_enhancedBarriers && list.List7()) {
        // On these adapters the pass is closed even for an enhanced barrier; elsewhere it stays
        // open on this road.
        if (m_qualcommAdapter) EndRenderPass();
        D3D12_TEXTURE_BARRIER barrier{};
        // Before and after are the same, so nothing changes layout or role. The barrier only
        // orders accesses: render target writes and shader reads recorded earlier finish ahead of
        // those recorded later.
        barrier.SyncBefore = barrier.SyncAfter =
            static_cast<D3D12_BARRIER_SYNC>(D3D12_BARRIER_SYNC_PIXEL_SHADING | D3D12_BARRIER_SYNC_RENDER_TARGET);
        barrier.AccessBefore = barrier.AccessAfter =
            static_cast<D3D12_BARRIER_ACCESS>(D3D12_BARRIER_ACCESS_RENDER_TARGET | D3D12_BARRIER_ACCESS_SHADER_RESOURCE);
        barrier.LayoutBefore = barrier.LayoutAfter = D3D12_BARRIER_LAYOUT_COMMON;
        barrier.pResource = texture->Resource();
        // This index with a mip count of zero selects all subresources of the texture.
        barrier.Subresources.IndexOrFirstMipLevel = 0xFFFFFFFF;
        const D3D12_BARRIER_GROUP group{.Type = D3D12_BARRIER_TYPE_TEXTURE, .NumBarriers = 1, .pTextureBarriers = &barrier};
        list.Barrier(1, &group);
        return;
    }
    EndRenderPass();
    D3D12_RESOURCE_BARRIER barrier{};
    barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_ALIASING;
    // The resource after the barrier stays null, which D3D12 takes as any resource that could
    // share the memory.
    barrier.Aliasing.pResourceBefore = texture->Resource();
    list.ResourceBarrier(1, &barrier);
}

// Draws the packet's indices with the barriers its reads need. Without texture barriers the caller
// has already bound copies and a plain draw is enough. With them, a read of the target or the
// scratch image gets one barrier in front of the whole draw, or one in front of each batch when
// primitives must see the result of earlier ones. UploadHWDrawGeometry has to have run before.
void GSDevice12::IssueHWDrawCalls(const HWPipelineSelector& selector, const GSHWDrawPacket& packet,
                                  GSTexture12* drawTarget, GSTexture12* scratch, GSTexture12* rovColor,
                                  GSTexture12* rovDepth, bool feedbackLoop, bool scratchPresent, bool oneBarrier,
                                  bool fullBarrier) {
    auto& counters = GSGlobalPerfCounters.counters;
    const auto drawAll = [&] {
        // If the pipeline cannot be bound, the draw is left out and the rest of the packet goes
        // on.
        if (BindHWPipeline(selector)) DrawIndexedRange(packet, 0, m_indexCount);
    };
    if (!HasFeature(feature::kTextureBarrier)) {
        drawAll();
    } else if ((feedbackLoop || scratchPresent) && (oneBarrier || fullBarrier)) {
        // With enhanced barriers the target is read through its normal view. The older road reads
        // through the alias view, which matches the aliasing barrier that InsertTextureBarrier
        // records there.
        const auto viewOf = [&](GSTexture12* t) { return m_enhancedBarriers ? t->Srv() : t->AliasSrv(); };
        if (feedbackLoop) setTfxSlot(kSlotTargetRead, drawTarget ? viewOf(drawTarget) : m_nullTexture->Srv());
        if (scratchPresent && scratch) {
            scratch->SetUseFenceCounter(m_currentFenceCounter);
            setTfxSlot(kSlotScratchRead, viewOf(scratch));
        }
        if (packet.tex_hazard == kTexHazardRt && drawTarget) setTfxSlot(kSlotSource, viewOf(drawTarget));
        // One barrier for each image that is read, so a draw reading both the target and the
        // scratch image counts two per batch.
        const uint32_t perBarrier = (feedbackLoop ? 1u : 0u) + (scratchPresent ? 1u : 0u);
        const auto barriers = [&] {
            if (feedbackLoop && drawTarget) InsertTextureBarrier(drawTarget);
            if (scratchPresent && scratch) InsertTextureBarrier(scratch);
        };
        // Each batch entry is a number of primitives. With 3 indices per primitive and entries 2,
        // 1, 3 the ranges are (0,6), (6,3) and (9,9), each behind its own barriers. The entries
        // should add up to the packet's primitives, because indices past the last range are not
        // drawn. A full barrier without batch sizes falls through to a single barrier for the
        // whole draw.
        if (fullBarrier && packet.batch_sizes) {
            counters[gs_perf_counter::kBarriers] += static_cast<uint32_t>(packet.batch_sizes->size()) * perBarrier;
            uint32_t first = 0;
            for (const uint64_t entry : *packet.batch_sizes) {
                const uint32_t count = packet.indices_per_primitive * static_cast<uint32_t>(entry);
                barriers();
                // The pipeline is bound again for each range, as the barrier just before it may
                // have closed the render pass.
                if (BindHWPipeline(selector)) DrawIndexedRange(packet, first, count);
                first += count;
            }
            return;
        }
        counters[gs_perf_counter::kBarriers] += perBarrier;
        barriers();
        drawAll();
    } else {
        if (packet.tex_hazard == kTexHazardRt && drawTarget)
            setTfxSlot(kSlotSource, m_enhancedBarriers ? drawTarget->Srv() : drawTarget->AliasSrv());
        drawAll();
    }
    if (rovColor || rovDepth) counters[gs_perf_counter::kRasterOrderedDraws] += 1;
}

// Binds colour and depth as storage images for draws whose shader writes them itself. A target
// bound this way must not be readable through another slot, so its read slot is set to the null
// view, and the source slot too if it holds the same image. The keep flags say whether the shader
// writes the target.
void GSDevice12::BindRasterOrderedTargets(GSTexture12* color, GSTexture12* depth, bool keepColor, bool keepDepth) {
    const auto bind = [&](GSTexture12* target, size_t storage, size_t read, bool compareAlias, bool keep) {
        if (!target) {
            // A null view replaces the storage image of an earlier draw, so that this draw cannot
            // reach it.
            if (m_storageSlots[storage].index != m_nullTexture->Uav().index) {
                m_storageSlots[storage] = m_nullTexture->Uav();
                m_dirtyState |= d3d12_dirty::kTfxRtTextures;
            }
            return;
        }
        if (target->State() != State::PixelStorage) {
            // Storage images are not cleared by the start of a render pass, so a pending clear is
            // carried out here, outside the pass, before the shader can read or write the image.
            EndRenderPass();
            target->CommitClear();
        }
        target->TransitionToState(State::PixelStorage);
        target->SetUseFenceCounter(m_currentFenceCounter);
        if (m_storageSlots[storage].index != target->Uav().index) {
            m_storageSlots[storage] = target->Uav();
            m_dirtyState |= d3d12_dirty::kTfxRtTextures;
        }
        setTfxSlot(read, m_nullTexture->Srv());
        const uint32_t source = m_textureSlots[kSlotSource].index;
        if (source == target->Srv().index || (compareAlias && target->AliasSrv().Valid() &&
                                              source == target->AliasSrv().index))
            setTfxSlot(kSlotSource, m_nullTexture->Srv());
        // The target is marked as holding contents only when the draw writes it; a draw that
        // merely reads leaves the mark alone.
        if (keep) target->state = GSTextureState::Valid;
    };
    bind(color, 0, kSlotTargetRead, true, keepColor);
    bind(depth, 1, kSlotScratchRead, false, keepDepth);
}

// Opens the pass with colour and depth access taken from each target's state, while the caller
// decides what happens to the stencil. Without a depth target the stencil types are ignored and no
// access is asked for.
void GSDevice12::beginHWRenderPass(GSTexture12* color, GSTexture12* depth, D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE stencilBegin,
                                   D3D12_RENDER_PASS_ENDING_ACCESS_TYPE stencilEnd, bool colclipScale) {
    std::array<float, 4> clear{};
    if (color && color->state == GSTextureState::ClearPending) {
        clear = ClearColorOf(*color);
        // The colour-clip target holds colours scaled down by 257, so a clear colour taken over
        // from the frame has to be scaled too. Alpha is not: (1, 0.5, 0, 1) becomes about (0.0039,
        // 0.0019, 0, 1).
        if (colclipScale)
            for (int channel = 0; channel < 3; ++channel) clear[channel] *= kColclipClearScale;
    }
    const float clearDepth = depth ? depth->ClearDepth() : 0.0f;
    const auto colorBegin = BeginAccessFor(color);
    const auto colorEnd = EndAccessFor(color);
    const auto depthBegin = BeginAccessFor(depth);
    const auto depthEnd = EndAccessFor(depth);
    BeginRenderPass(colorBegin, colorEnd, depthBegin, depthEnd, depth ? stencilBegin : D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_NO_ACCESS,
                    depth ? stencilEnd : D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_NO_ACCESS, clear, clearDepth, 1);
}

// Draws the colour-clip target back into the frame over the update area and gives it up. Both
// colclipTarget and the packet's render target must be set. The area has to cover everything drawn
// since the target was made, because whatever lies outside it is lost when the target goes back to
// the pool.
void GSDevice12::resolveColclip(GSHWDrawPacket& packet, GSTexture12* depth) {
    GSTexture12* const colclip = d3d12(colclipTarget);
    GSTexture12* const color = d3d12(packet.render_target);
    EndRenderPass();
    // The target was being drawn to until now; it becomes a sampled texture, which is why the pass
    // is closed first.
    colclip->TransitionToState(State::PixelShaderResource);
    BindRenderTargets(color, nullptr, depth, packet.colclip_update_area, false, {color->width, color->height});
    const std::array<float, 4> clear = color->state == GSTextureState::ClearPending ? ClearColorOf(*color)
                                                                                  : std::array<float, 4>{};
    BeginRenderPass(BeginAccessFor(color), EndAccessFor(color), BeginAccessFor(depth), EndAccessFor(depth),
                    D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_NO_ACCESS, D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_NO_ACCESS,
                    clear, 0.0f, 0);
    SetUtilityPipeline(ColclipFinishPipeline(depth != nullptr));
    SetUtilityTexture(colclip, m_pointSampler);
    const GSSize size{color->width, color->height};
    if (ColclipFinishPipeline(depth != nullptr))
        DrawTexturedQuad(normalised(packet.colclip_update_area, size), floatRect(packet.colclip_update_area), size);
    ReturnTextureToPool(colclip);
    // A non-null pointer is how the next draw learns that colour clip is still running, so it is
    // cleared together with the return to the pool.
    colclipTarget = nullptr;
}

// The steps depend on their order. The selector is built first and adjusted as targets are
// swapped; passes that draw on their own (stencil, primitive ids, copies) run before the main pass
// opens; geometry is uploaded after the last of them. The packet is changed on the way:
// destination_alpha, the shader keys, the update area and the alpha reference may differ
// afterwards, so it should not be submitted twice as if fresh.
void GSDevice12::ExecuteHWDraw(GSHWDrawPacket& packet) {
    GSTexture12* const colorTarget = d3d12(packet.render_target);
    GSTexture12* const depthTarget = d3d12(packet.depth_buffer);
    GSTexture12* const source = d3d12(packet.source_texture);
    GSTexture12* const scratch = d3d12(scratchTarget);
    const bool rovColor = packet.ps.rov_color();
    const bool rovDepth = packet.ps.rov_depth() != 0;
    // A raster-ordered target is written by the shader as a storage image, so it is not bound as
    // render target or depth buffer as well.
    GSTexture12* drawTarget = rovColor ? nullptr : colorTarget;
    GSTexture12* const boundDepth = rovDepth ? nullptr : depthTarget;  // the depth of step 1
    GSTexture12* depth = boundDepth;
    const GSSize size = colorTarget   ? GSSize{colorTarget->width, colorTarget->height}
                        : depthTarget ? GSSize{depthTarget->width, depthTarget->height}
                                      : GSSize{1, 1};

    // 1. The selector.
    HWPipelineSelector& selector = m_pipelineSelector;
    // The selector is a reference to the member, not a copy. PreparePrimIDTrackingDATE relies on
    // this when it changes m_pipelineSelector: the change reaches the main draw through this name.
    selector = HWPipelineSelector{};
    selector.ps = packet.ps;
    selector.vs = packet.vs;
    if (rovDepth) {
        // The shader handles depth itself here, so the fixed-function depth state is reset and
        // writes no depth.
        selector.depth.bits = 0;
        selector.depth.set_ztst(1);
    } else {
        selector.depth = packet.depth;
    }
    if (!rovColor) {
        selector.blend = packet.blend;
        // This byte is dropped from the key, so draws that differ only there share a selector.
        // packet.blend stays whole, and step 6 takes the blend constant from it.
        selector.blend.bytes[3] = 0;
    }
    selector.colorMask = rovColor ? 0xF : packet.colormask;
    selector.bits = packet.topology & d3d12_selector::kTopologyMask;
    if (colorTarget && !rovColor) selector.bits |= d3d12_selector::kColorTarget;
    if (depthTarget && !rovDepth) selector.bits |= d3d12_selector::kDepthTarget;
    if (scratch && !rovDepth) selector.bits |= d3d12_selector::kScratchTarget;

    // 2. The early colour-clip resolve.
    if (colclipTarget) {
        if (packet.colclip_mode == kColclipEarlyResolve && colorTarget) {
            // After the resolve the frame is up to date again, and this draw goes straight to it.
            resolveColclip(packet, boundDepth);
            drawTarget = rovColor ? nullptr : colorTarget;
        } else {
            // A kept colour-clip target means an earlier draw left its result there. This draw has
            // to join it even if its own key did not ask for colour clip, or the two results would
            // be split over two targets.
            selector.ps.set_colclip_hw(1);
            drawTarget = d3d12(colclipTarget);
        }
    }

    // 3, 4. Feedback and the stencil test of destination alpha.
    const bool feedback =
        packet.require_one_barrier || (packet.require_full_barrier && HasFeature(feature::kTextureBarrier));
    if (packet.destination_alpha == kDateStencil ||
        (packet.destination_alpha == kDateStencilOne && !feedback)) {
        // StencilOne without feedback cannot follow alpha as it changes, so it falls back to the
        // full stencil pass and is renamed to match for steps 13 and 14. The alpha is tested on
        // drawTarget, which may be the colour-clip target. No temporary exists yet, so returning
        // needs no cleanup.
        if (!PrepareStencilDATE(drawTarget, depthTarget, packet.datm, packet.drawarea)) return;
        packet.destination_alpha = kDateStencil;
    }

    // 5. Constants.
    if (std::memcmp(m_vertexConstants.data(), &packet.cb_vs, kVertexConstantBytes) != 0) {
        std::memcpy(m_vertexConstants.data(), &packet.cb_vs, kVertexConstantBytes);
        m_dirtyState |= d3d12_dirty::kVertexConstants;
    }
    UpdatePixelConstants(packet.cb_ps);

    // 6. Source, sampler, palette and blend constant.
    if (source) {
        // A source that is also a target of this draw keeps its state; the feedback steps below
        // deal with reading it.
        const bool isTarget = packet.source_texture == packet.render_target || packet.source_texture == packet.depth_buffer;
        bindTfxTexture(kSlotSource, source, !isTarget);
        if (packet.sampler.bits != m_drawSamplerKey.bits || !m_drawSampler.Valid()) {
            // The key is stored only once a sampler was found, so after a failure the next draw
            // with the same key tries again.
            if (GetSampler(&m_drawSampler, packet.sampler)) {
                m_drawSamplerKey = packet.sampler;
                m_dirtyState |= d3d12_dirty::kTfxSampler;
            }
        }
    }
    if (packet.palette_texture) bindTfxTexture(kSlotPalette, d3d12(packet.palette_texture), true);
    setBlendConstant(packet.blend);

    // 7. The primitive-id image.
    GSTexture12* dateImage = nullptr;
    if (packet.destination_alpha == kDatePrimIdTracking) {
        // The id pass must test the alpha this draw will really meet, so the packet briefly names
        // drawTarget, possibly the colour-clip target. The original is put back before the failure
        // check.
        GSTexture* const saved = packet.render_target;
        packet.render_target = drawTarget;
        dateImage = PreparePrimIDTrackingDATE(packet, selector);
        packet.render_target = saved;
        if (!dateImage) {
            ConsoleWarningf("D3D12: Failed to allocate DATE image, aborting draw.");
            return;
        }
    }
    GSTexture12* copy = nullptr;
    GSTexture12* depthCopy = nullptr;
    // Every exit from here returns the draw's temporaries to the pool.
    const auto returnTemporaries = [&] {
        if (copy) ReturnTextureToPool(copy);
        if (depthCopy) ReturnTextureToPool(depthCopy);
        if (dateImage) ReturnTextureToPool(dateImage);
        copy = depthCopy = dateImage = nullptr;
    };

    // 8. The colour-clip target.
    if (selector.ps.colclip_hw()) {
        if (colclipTarget) {
            drawTarget = d3d12(colclipTarget);
        } else {
            // A new target has received nothing yet, so the update area starts as this draw's
            // area; step 22 widens it.
            packet.colclip_update_area = packet.drawarea;
            EndRenderPass();
            // A target read while it is bound needs simultaneous access, which only the barrier road uses; without
            // texture barriers the colour-clip target is a plain render target (runtimes may refuse the other).
            GSTexture12* const colclip = d3d12(
                HasFeature(feature::kTextureBarrier)
                    ? ObtainDrawTarget(size.width, size.height, gs_texture_format::kUNorm16Color, false, false)
                    : ObtainRenderTarget(size.width, size.height, gs_texture_format::kUNorm16Color, false, false));
            if (!colclip) {
                ConsoleWarningf("D3D12: Failed to allocate ColorClip render target, aborting draw.");
                returnTemporaries();
                return;
            }
            colclipTarget = colclip;
            // A pending clear moves to the new target with its value, which beginHWRenderPass then
            // scales, so no conversion is needed. Real contents are converted in step 15, and for
            // that the frame has to be readable before the pass opens.
            if (drawTarget && drawTarget->state == GSTextureState::ClearPending) {
                colclip->state = GSTextureState::ClearPending;
                colclip->clearValue = drawTarget->clearValue;
            } else if (drawTarget && drawTarget->state == GSTextureState::Valid) {
                drawTarget->TransitionToState(State::PixelShaderResource);
            }
            if (packet.require_one_barrier && !HasFeature(feature::kTextureBarrier) && drawTarget)
                bindTfxTexture(kSlotTargetRead, drawTarget, true);
            drawTarget = colclip;
        }
    }
    GSTexture12* const colclip = d3d12(colclipTarget);

    // 9. The source slot must not hold a target of the draw.
    if (!source) {
        // Only a draw without a source needs this check: the slot may still hold a view from an
        // earlier draw, and that texture may now be a target.
        const uint32_t bound = m_textureSlots[kSlotSource].index;
        if ((drawTarget && bound == drawTarget->Srv().index) || (depth && bound == depth->Srv().index))
            setTfxSlot(kSlotSource, m_nullTexture->Srv());
    }

    // 10. Keeping the open render pass.
    if (m_inRenderPass) {
        // A draw that lacks colour or depth takes over the one already bound, so the set of
        // targets stays the same and the open pass can go on. The sizes must match, and the source
        // is ruled out because it would be read and bound at once. The selector gets the matching
        // bit, as a pipeline has to agree with the bound targets.
        const auto fits = [&](GSTexture12* bound, GSTexture12* other) {
            return bound && bound != source && bound->width == other->width && bound->height == other->height;
        };
        if (!drawTarget && !rovColor && depth && fits(m_currentRenderTarget, depth)) {
            drawTarget = m_currentRenderTarget;
            selector.bits |= d3d12_selector::kColorTarget;
        } else if (drawTarget && !depth && !rovDepth && fits(m_currentDepthTarget, drawTarget)) {
            depth = m_currentDepthTarget;
            selector.bits |= d3d12_selector::kDepthTarget;
        }
    }

    // 11. The feedback loop, and its copy on a device without barriers. There the shader's depth reads sample a
    // copy too: of the scratch target (the renderer's copy of the depth, bound as the second target while the draw
    // runs) when there is one, else of the depth target.
    bool feedbackLoop = false;
    if (drawTarget && feedback) {
        // The second pass of the alpha test counts as well, even if the main pass reads nothing,
        // because both use the same bindings. Its hazard is passed as none since the first test
        // covers it.
        feedbackLoop = PixelShaderReadsTarget(packet.ps, packet.tex_hazard) ||
                       PixelShaderReadsTarget(packet.alpha_second_pass.ps, kTexHazardNone);
        if (feedbackLoop && !HasFeature(feature::kTextureBarrier)) {
            copy = d3d12(ObtainSampledTexture(drawTarget->width, drawTarget->height, 1, drawTarget->format, true));
            if (!copy) {
                ConsoleWarningf("D3D12: Failed to allocate temp texture for RT copy.");
            } else {
                EndRenderPass();
                const GSRect whole{0, 0, drawTarget->width, drawTarget->height};
                // Each rectangle lands at its own coordinates in a copy of the same size, so the
                // shader can use the same positions as for the target.
                const auto copyRect = [&](const GSRect& r) {
                    CopyTextureRect(drawTarget, copy, r, static_cast<uint32_t>(std::max(0, r.left)),
                                    static_cast<uint32_t>(std::max(0, r.top)));
                };
                if (packet.tex_hazard != kTexHazardNone) {
                    // One copy of the bounding box is used unless it is larger than both areas
                    // together. For {0,0,64,64} and {32,0,96,64} the box has 6144 texels against
                    // 8192, so one copy does. If the second area is {448,448,512,512}, the box has
                    // 262144 and two copies are made.
                    const GSRect both = unionOf(packet.drawarea, packet.samplearea);
                    if (areaOf(both) <= areaOf(packet.drawarea) + areaOf(packet.samplearea)) {
                        copyRect(both);
                    } else {
                        copyRect(ChooseCopyRect(whole, packet.drawarea));
                        copyRect(ChooseCopyRect(whole, packet.samplearea));
                    }
                } else {
                    copyRect(packet.drawarea);
                }
                if (packet.require_one_barrier) bindTfxTexture(kSlotTargetRead, copy, true);
                if (packet.tex_hazard == kTexHazardRt) bindTfxTexture(kSlotSource, copy, true);
            }
        }
    }

    if (depth && !HasFeature(feature::kTextureBarrier) &&
        (readsDepth(packet.ps) || (packet.alpha_second_pass.enable() && readsDepth(packet.alpha_second_pass.ps)))) {
        GSTexture12* const from = scratch ? scratch : depth;
        // The copy is a colour texture of 32-bit floats, so it is drawn by a shader instead of
        // copied. Only the draw area is filled, at its own position.
        depthCopy = d3d12(ObtainRenderTarget(from->width, from->height, gs_texture_format::kFloat32, false, false));
        if (!depthCopy) {
            ConsoleWarningf("D3D12: Failed to allocate temp texture for depth copy.");
        } else {
            const GSSize fromSize{from->width, from->height};
            StretchCopy(from, normalised(packet.drawarea, fromSize), depthCopy, floatRect(packet.drawarea),
                        MakeConvertShaderDescriptor(shader_convert::kDepthCopy, 0xF, false, false), false);
            bindTfxTexture(kSlotScratchRead, depthCopy, true);
        }
    }

    // 12. Targets.
    BindRasterOrderedTargets(rovColor ? colorTarget : nullptr, rovDepth ? depthTarget : nullptr, !packet.ps.no_color(),
                             packet.ps.rov_depth() == kRovDepthReadWrite);
    const uint32_t afail = packet.ps.afail(), ztst = packet.ps.ztst();
    // Depth that is sampled while bound must be bound read-only, which D3D12 permits only if the
    // draw does not write it. Hence the test of zwe, and no read-only depth for a raster-ordered
    // one.
    const bool readOnlyDepth = source && (packet.source_texture == packet.depth_buffer || afail == kAfailFbOnly ||
                                          afail == kAfailRgbOnlySwZ || ztst == kZtstGequal || ztst == kZtstGreater ||
                                          packet.ps.aa1() == kAa1TriangleSwZ) &&
                               !packet.depth.zwe() && !rovDepth;
    GSTexture12* const secondTarget = (selector.bits & d3d12_selector::kScratchTarget) ? scratch : nullptr;
    BindRenderTargets(drawTarget, secondTarget, depth, packet.scissor_rect, readOnlyDepth, size);

    // 13. StencilOne with feedback: the stencil is set to one by a clear inside the draw area.
    if (packet.destination_alpha == kDateStencilOne && depth) {
        EndRenderPass();
        // A clear needs the depth in its write state. Only the stencil flag is given, so the depth
        // value 0.0 is ignored and depth stays as it was.
        depth->TransitionToState(State::DepthWrite);
        const D3D12_RECT rect{packet.drawarea.left, packet.drawarea.top, packet.drawarea.right, packet.drawarea.bottom};
        MainCommandList().ClearDepthStencilView(depth->WriteDescriptor().Cpu(), D3D12_CLEAR_FLAG_STENCIL, 0.0f, 1, 1,
                                                &rect, depth->Resource());
    }

    // 14. The render pass.
    if (!m_inRenderPass) {
        // The stencil marks made before this pass must survive its start. They must survive its
        // end only with feedback, where a barrier may close the pass in the middle of the draw.
        const bool stencil = packet.destination_alpha == kDateStencil || packet.destination_alpha == kDateStencilOne;
        beginHWRenderPass(drawTarget, depth,
                          stencil ? D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_PRESERVE
                                  : D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_DISCARD,
                          stencil && feedback ? D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_PRESERVE
                                              : D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_DISCARD,
                          selector.ps.colclip_hw() != 0);
    }

    // 15. The colour-clip conversion of what the frame holds.
    if (colclip && colorTarget &&
        (packet.colclip_mode == kColclipConvertOnly || packet.colclip_mode == kColclipConvertAndResolve) &&
        colorTarget->state == GSTextureState::Valid) {
        // Step 14 opened the pass on the colour-clip target, so the frame's contents go in ahead
        // of the draw. ConvertOnly converts the whole frame, as later draws may touch other parts;
        // ConvertAndResolve needs only the draw area, since the target is resolved at the end of
        // this same draw.
        const GSRect whole{0, 0, size.width, size.height};
        BindRenderTargets(colclip, nullptr, depth, whole, false, size);
        SetUtilityTexture(colorTarget, m_pointSampler);
        if (ID3D12PipelineState* const init = ColclipSetupPipeline(depth != nullptr)) {
            SetUtilityPipeline(init);
            const GSRect area = packet.colclip_mode == kColclipConvertOnly ? whole : packet.drawarea;
            DrawTexturedQuad(normalised(area, size), floatRect(area), size);
        }
        // The conversion set the scissor to the whole target; the packet's own scissor has to
        // return before the main draw.
        BindRenderTargets(colclip, nullptr, depth, packet.scissor_rect, false, size);
    }

    // 16. Topology.
    const D3D12_PRIMITIVE_TOPOLOGY topology = kTopologies[std::min<uint32_t>(packet.topology, 2)];
    SetPrimitiveTopology(topology);

    // 17. Geometry.
    if (packet.destination_alpha != kDatePrimIdTracking || colclip) {
        // With primitive-id tracking the id pass has already uploaded this geometry and it is used
        // again. A colour-clip target forces a new upload, because the conversion quad may have
        // been drawn in between.
        if (!UploadHWDrawGeometry(packet)) {
            returnTemporaries();
            return;
        }
    }

    // 18. The main draw.
    IssueHWDrawCalls(selector, packet, drawTarget, scratch, rovColor ? colorTarget : nullptr,
                     rovDepth ? depthTarget : nullptr, feedbackLoop, scratch != nullptr, packet.require_one_barrier,
                     packet.require_full_barrier);

    // 19. The blend's second pass.
    const BlendMultiPass& multi = packet.blend_multi_pass;
    if (multi.enable()) {
        // The same geometry is drawn again with another blend and no further barriers. Only the
        // blend and the shader bits tied to it change; depth state and targets stay.
        setBlendConstant(multi.blend);
        selector.blend = multi.blend;
        selector.ps.set_no_color1(multi.no_color1());
        selector.ps.set_blend_hw(multi.blend_hw());
        selector.ps.set_dither(multi.dither());
        if (BindHWPipeline(selector)) DrawIndexedRange(packet, 0, m_indexCount);
    }

    // 20. The alpha test's second pass.
    SecondPassAlphaTest& second = packet.alpha_second_pass;
    if (second.enable()) {
        float& aref = packet.cb_ps.FogColor_AREF[3];
        // The negated equality also counts NaN as a change. The reference points into the packet,
        // so the new value stays in its constants after the draw.
        if (!(aref == second.ps_aref)) {
            aref = second.ps_aref;
            UpdatePixelConstants(packet.cb_ps);
        }
        // The second pass replaces the whole shader key, along with mask and depth state, and has
        // its own barrier needs. The blend returns to the packet's, as step 19 may have left
        // another one in the selector.
        selector.ps = second.ps;
        selector.colorMask = second.colormask;
        selector.depth = second.depth;
        selector.blend = packet.blend;
        IssueHWDrawCalls(selector, packet, drawTarget, scratch, rovColor ? colorTarget : nullptr,
                         rovDepth ? depthTarget : nullptr, feedbackLoop, scratch != nullptr,
                         second.require_one_barrier(), second.require_full_barrier());
    }

    // 21. Temporaries.
    returnTemporaries();

    // 22. The colour-clip resolve.
    if (colclip) {
        // The area grows while the target lives: {0,0,64,64} and {100,0,128,32} give {0,0,128,64}.
        // It is kept in the packet, so a caller that spreads colour clip over several draws has to
        // hand the value on to the next packet.
        packet.colclip_update_area = unionOf(packet.colclip_update_area, packet.drawarea);
        if ((packet.colclip_mode == kColclipResolveOnly || packet.colclip_mode == kColclipConvertAndResolve) &&
            colorTarget)
            resolveColclip(packet, boundDepth);
    }
}

// Marks in the stencil which pixels of the area pass the destination-alpha test, by drawing a quad
// that samples the target's alpha. With no colour or no depth target it makes no marks and returns
// true, so the draw goes on. False means that the pipeline is missing and the caller must drop the
// draw.
bool GSDevice12::PrepareStencilDATE(GSTexture12* drawTarget, GSTexture12* depthTarget, uint8_t datm,
                                    const GSRect& area) {
    GSGlobalPerfCounters.counters[gs_perf_counter::kTextureCopies] += 1;
    if (!drawTarget || !depthTarget) return true;
    const GSSize size{depthTarget->width, depthTarget->height};
    EndRenderPass();
    SetUtilityTexture(drawTarget, m_pointSampler);
    BindRenderTargets(nullptr, nullptr, depthTarget, area, false, size);
    // The quad needs a strip; step 16 sets the draw's own topology afterwards.
    SetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
    static constexpr uint32_t kDatmShaders[4] = {shader_convert::kDatm0, shader_convert::kDatm1,
                                                 shader_convert::kDatm0RtaCorrection,
                                                 shader_convert::kDatm1RtaCorrection};
    // The low two bits of datm choose the shader: 0 and 1 test for either alpha value, 2 and 3 do
    // the same with the RTA correction.
    ID3D12PipelineState* const pipeline = ConvertPipeline(kDatmShaders[datm & 3]);
    if (!pipeline) {
        // The marks reject pixels, which this compiler cannot express: the stencil stays as it is.
        ConsoleWarningf("D3D12: DATE stencil pass unavailable, draw dropped");
        return false;
    }
    SetUtilityPipeline(pipeline);
    // The stencil is cleared to 0 as the pass opens, so pixels the quad does not mark hold 0 and
    // no mark of an earlier draw remains. Depth is preserved, since the main draw still tests
    // against it.
    BeginRenderPass(D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_NO_ACCESS, D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_NO_ACCESS,
                    D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_PRESERVE, D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_PRESERVE,
                    D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_CLEAR, D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_PRESERVE, {},
                    0.0f, 0);
    DrawTexturedQuad(normalised(area, size), floatRect(area), size);
    EndRenderPass();
    return true;
}

// Builds an image the size of the target for the main draw to check its primitives against: a quad
// first sets it up from the target's alpha, then the packet's geometry is drawn into it. The
// result is null without a colour target or when the image cannot be obtained, and the caller
// aborts. Otherwise the caller owns the image and has to return it to the pool.
GSTexture12* GSDevice12::PreparePrimIDTrackingDATE(GSHWDrawPacket& packet, const HWPipelineSelector& selector) {
    GSGlobalPerfCounters.counters[gs_perf_counter::kTextureCopies] += 1;
    GSTexture12* const color = d3d12(packet.render_target);
    if (!color) return nullptr;
    GSTexture12* const image =
        d3d12(ObtainRenderTarget(color->width, color->height, gs_texture_format::kPrimID, false, false));
    if (!image) return nullptr;
    GSTexture12* const depth = d3d12(packet.depth_buffer);
    const GSSize size{image->width, image->height};

    EndRenderPass();
    SetUtilityTexture(color, m_pointSampler);
    BindRenderTargets(image, nullptr, depth, packet.drawarea, false, size);
    const float clearDepth = depth ? depth->ClearDepth() : 0.0f;
    const auto depthBegin = BeginAccessFor(depth);
    // The old contents are discarded because the setup quad fills the draw area; texels outside it
    // stay undefined. The end preserves the image, which the main draw reads in a later pass.
    BeginRenderPass(D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_DISCARD, D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_PRESERVE,
                    depthBegin, EndAccessFor(depth), D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_NO_ACCESS,
                    D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_NO_ACCESS, {}, clearDepth, 0);
    image->state = GSTextureState::Valid;

    SetUtilityRootSignature();
    SetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
    if (ID3D12PipelineState* const init = DateImageSetupPipeline(depth != nullptr, packet.datm & 3)) {
        SetUtilityPipeline(init);
        DrawTexturedQuad(normalised(packet.drawarea, size), floatRect(packet.drawarea), size);
    }

    SetPrimitiveTopology(kTopologies[std::min<uint32_t>(packet.topology, 2)]);
    if (UploadHWDrawGeometry(packet)) {
        // Works on a copy, so the main draw's selector keeps its blend and depth state.
        HWPipelineSelector ids = selector;
        ids.colorMask = 0;
        ids.bits |= d3d12_selector::kColorTarget;
        // The pass tests depth but must not write it: the main draw repeats the same geometry and
        // has to find the depth unchanged.
        ids.depth.set_zwe(0);
        ids.blend = BlendKey{};
        ids.ps.set_blend_a(0);
        ids.ps.set_blend_b(0);
        ids.ps.set_blend_c(0);
        ids.ps.set_blend_d(0);
        ids.ps.set_no_color(0);
        ids.ps.set_no_color1(1);
        if (BindHWPipeline(ids)) DrawIndexedRange(packet, 0, m_indexCount);
    }

    EndRenderPass();
    // Switches the main draw and the alpha test's second pass to reading the image. This has to
    // wait until the id draw is recorded: the selector argument refers to this same member, so an
    // earlier change would have reached the copy in ids too.
    m_pipelineSelector.ps.set_date(kDatePrimIdMain);
    packet.ps.set_date(kDatePrimIdMain);
    packet.alpha_second_pass.ps.set_date(kDatePrimIdMain);
    image->TransitionToState(State::PixelShaderResource);
    image->SetUseFenceCounter(m_currentFenceCounter);
    setTfxSlot(kSlotPrimId, image->Srv());
    return image;
}
