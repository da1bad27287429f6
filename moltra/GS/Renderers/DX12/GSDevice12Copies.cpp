// GSDevice12's copy and stretch slots: texture copies on the copy engine of the main list (or a pending clear
// moved or recorded in their place), stretches through the convert and present pipelines, batched stretches in
// one strip, palettes, palette indices and the filtered downscale, all utility draws of textured quads.

#include <algorithm>

#include "common/AssertionFailure.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/Common/GSConvertPipelines.h"
#include "moltra/GS/Renderers/DX12/GSDevice12.h"

namespace {

using State = GSTexture12::ResourceState;

constexpr const char* kSource = "GS/Renderers/DX12/GSDevice12";
// Where the batch's fatal failure is reported from, as its report names it.
constexpr int kBatchReservationLine = 1991;
constexpr uint32_t kBatchVertexBytes = 4 * 32;
constexpr uint32_t kBatchIndexBytes = 6 * sizeof(uint16_t);
constexpr uint32_t kBatchVertexAlignment = 32;
constexpr uint32_t kBatchIndexAlignment = 2;
constexpr uint32_t kAllChannels = 0xF;
// The native-size detection setting above which the downscale reads every other texel.
constexpr uint8_t kSparseDownscaleDetection = 2;

GSTexture12* d3d12(GSTexture* texture) {
    return static_cast<GSTexture12*>(texture);
}

// The eight words the palette and downscale conversions read: four floats, then four words.
struct ConvertConstants {
    float floats[4] = {};
    uint32_t words[4] = {};
};
static_assert(sizeof(ConvertConstants) == 32);

}  // namespace

ID3D12PipelineState* GSDevice12::ConvertPipelineForKey(uint32_t key) const {
    const uint32_t index = ConvertPipelineIndexForKey(key);
    return index < m_convertPipelines.size() ? m_convertPipelines[index].Get() : nullptr;
}

ID3D12PipelineState* GSDevice12::ConvertPipeline(uint32_t shader) const {
    const uint32_t mask = shader == shader_convert::kDepth32ToRgb8 ? 0x7 : kAllChannels;
    return ConvertPipelineForKey(shader | mask << 8);
}

void GSDevice12::beginDestinationPass(GSTexture12& destination, bool discard) {
    D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE begin;
    if (discard) {
        begin = D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_DISCARD;
        destination.state = GSTextureState::Valid;
    } else {
        begin = BeginAccessFor(&destination);
    }
    constexpr auto kNone = D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_NO_ACCESS;
    constexpr auto kNoEnd = D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_NO_ACCESS;
    constexpr auto kPreserve = D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_PRESERVE;
    if (destination.IsDepthStencil())
        BeginRenderPass(kNone, kNoEnd, begin, kPreserve, kNone, kNoEnd, {}, destination.ClearDepth());
    else
        BeginRenderPass(begin, kPreserve, kNone, kNoEnd, kNone, kNoEnd, ClearColorOf(destination));
}

void GSDevice12::StretchWithPipeline(GSTexture12* source, const GSRectF& s, GSTexture12* destination,
                                     const GSRectF& d, ID3D12PipelineState* pipeline, bool linear,
                                     bool allowDiscard) {
    if (source && source->State() != State::PixelShaderResource) EndRenderPass();
    SetUtilityRootSignature();
    SetUtilityTexture(source, linear ? m_linearSampler : m_pointSampler);
    SetUtilityPipeline(pipeline);

    const GSSize size = destination ? GSSize{destination->width, destination->height}
                                    : GSSize{static_cast<int32_t>(window.surfaceWidth),
                                             static_cast<int32_t>(window.surfaceHeight)};
    const auto clamp = [](float value, int32_t high) { return std::clamp(static_cast<int32_t>(value), 0, high); };
    const GSRect scissor{clamp(d.left, size.width), clamp(d.top, size.height), clamp(d.right, size.width),
                         clamp(d.bottom, size.height)};

    if (!destination) {
        // The back buffer the present path prepared; without a swap chain there is none, and nothing is drawn.
        if (!HasSwapChain()) return;
        m_dirtyState &= ~(d3d12_dirty::kViewport | d3d12_dirty::kScissor | d3d12_dirty::kRenderTargets);
        DrawTexturedQuad(s, d, size);
        return;
    }

    const bool depth = destination->IsDepthStencil();
    BindRenderTargets(depth ? nullptr : destination, nullptr, depth ? destination : nullptr, scissor, false, size);
    destination->SetUseFenceCounter(m_currentFenceCounter);
    if (!m_inRenderPass)
        beginDestinationPass(*destination, allowDiscard && scissor == GSRect{0, 0, size.width, size.height});
    DrawTexturedQuad(s, d, size);
}

void GSDevice12::DoStretchRect(GSTexture* source, const GSRectF& sourceRect, GSTexture*,
                               const GSRectF& destinationRect, uint32_t shader, bool linear) {
    if (shader >= m_presentPipelines.size()) return;
    StretchWithPipeline(d3d12(source), sourceRect, nullptr, destinationRect, m_presentPipelines[shader].Get(), linear,
                        true);
}

void GSDevice12::StretchCopy(GSTexture* source, const GSRectF& sourceRect, GSTexture* destination,
                             const GSRectF& destinationRect, uint32_t key, bool linear) {
    const uint32_t shader = ConvertSelectorShader(key);
    // Colour bytes become depth bits: they are read exactly, never filtered.
    if (shader >= shader_convert::kRgba8ToDepth32 && shader <= shader_convert::kRgb5a1ToDepth16) linear = false;
    StretchWithPipeline(d3d12(source), sourceRect, d3d12(destination), destinationRect, ConvertPipelineForKey(key),
                        linear, ConvertSelectorMask(key) == kAllChannels);
}

void GSDevice12::CopyTextureRect(GSTexture* sourceTexture, GSTexture* destinationTexture, const GSRect& rect,
                                 uint32_t destX, uint32_t destY) {
    GSTexture12* const source = d3d12(sourceTexture);
    GSTexture12* const destination = d3d12(destinationTexture);
    if (rect.right <= rect.left || rect.bottom <= rect.top) return;
    const bool sameSize = source->width == destination->width && source->height == destination->height;
    // Depth-stencil subresources are copied whole: between textures of other sizes there is no copy at all.
    const bool depthSource = source->IsDepthStencil();
    if (depthSource && !sameSize) return;
    const bool full = depthSource || rect == GSRect{0, 0, destination->width, destination->height};
    const auto dx = static_cast<int32_t>(destX), dy = static_cast<int32_t>(destY);

    if (source->state == GSTextureState::ClearPending) {
        if (destination->IsRenderTarget() || destination->IsDepthStencil()) {
            if (PropagateClearState(*source, *destination, full)) return;
            // The source's clear value over the copied rectangle; the rest of the destination keeps its contents.
            EndRenderPass();
            destination->CommitClear();
            D3D12CommandList& list = MainCommandList();
            const D3D12_RECT area{dx, dy, dx + rect.right - rect.left, dy + rect.bottom - rect.top};
            if (destination->IsDepthStencil()) {
                destination->TransitionToState(State::DepthWrite);
                list.ClearDepthStencilView(destination->WriteDescriptor().Cpu(), D3D12_CLEAR_FLAG_DEPTH,
                                           source->ClearDepth(), 0, 1, &area, destination->Resource());
            } else {
                destination->TransitionToState(State::RenderTarget);
                const std::array<float, 4> color = ClearColorOf(*source);
                list.ClearRenderTargetView(destination->WriteDescriptor().Cpu(), color.data(), 1, &area,
                                           destination->Resource());
            }
            destination->state = GSTextureState::Valid;
            return;
        }
        source->CommitClear();
    }

    GSGlobalPerfCounters.counters[gs_perf_counter::kTextureCopies] += 1;
    if (destination->state == GSTextureState::ClearPending && !full) destination->CommitClear();
    EndRenderPass();
    source->TransitionToState(State::CopySrc);
    source->SetUseFenceCounter(m_currentFenceCounter);
    if (m_textureSlots[0].index == source->Srv().index) {
        m_textureSlots[0] = m_nullTexture->Srv();
        m_dirtyState |= d3d12_dirty::kTfxTextures;
    }
    destination->TransitionToState(State::CopyDst);
    destination->SetUseFenceCounter(m_currentFenceCounter);

    D3D12CommandList& list = MainCommandList();
    const bool wholeSource = dx == 0 && dy == 0 && rect == GSRect{0, 0, source->width, source->height};
    if (sameSize && (depthSource || wholeSource)) {
        list.CopyResource(destination->Resource(), source->Resource());
    } else {
        D3D12_TEXTURE_COPY_LOCATION to{}, from{};
        to.pResource = destination->Resource();
        to.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
        from.pResource = source->Resource();
        from.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
        const D3D12_BOX box{static_cast<UINT>(rect.left), static_cast<UINT>(rect.top), 0,
                            static_cast<UINT>(rect.right), static_cast<UINT>(rect.bottom), 1};
        list.CopyTextureRegion(&to, destX, destY, 0, &from, &box);
    }
    destination->state = GSTextureState::Valid;
}

void GSDevice12::PresentToBackbuffer(GSTexture* sourceTexture, const GSRectF& s, GSTexture* destinationTexture,
                                     const GSRectF& d, uint32_t shader, float parameter, bool linear) {
    GSTexture12* const source = d3d12(sourceTexture);
    GSTexture12* const destination = d3d12(destinationTexture);
    if (shader >= m_presentPipelines.size()) return;
    const float sw = static_cast<float>(source->width), sh = static_cast<float>(source->height);
    const float tw = destination ? static_cast<float>(destination->width) : static_cast<float>(window.surfaceWidth);
    const float th = destination ? static_cast<float>(destination->height) : static_cast<float>(window.surfaceHeight);
    const float block[kUtilityRootConstants] = {
        s.left,    s.top,     s.right,   s.bottom,  d.left,    d.top,     d.right,   d.bottom,
        s.Width() * sw, s.Height() * sh, d.Width(), d.Height(), tw, th, 1.0f / tw, 1.0f / th,
        sw,        sh,        1.0f / sw, 1.0f / sh, parameter, parameter, parameter, parameter};
    SetUtilityRootSignature();
    SetUtilityRootConstants(block, kUtilityRootConstants);
    ID3D12PipelineState* pipeline = m_test.presentPipeline ? m_test.presentPipeline : m_presentPipelines[shader].Get();
    StretchWithPipeline(source, s, destination, d, pipeline, linear, true);
}

void GSDevice12::StretchCopyMany(const GSStretchRecord* records, uint32_t count, GSTexture* destination,
                                 uint32_t key) {
    for (uint32_t i = 0; i < count; ++i) {
        GSTexture12* const texture = d3d12(records[i].source);
        if (!texture) continue;
        texture->CommitClear();
        if (texture->State() != State::PixelShaderResource) {
            EndRenderPass();
            texture->TransitionToState(State::PixelShaderResource);
        }
    }
    for (uint32_t first = 0; first < count;) {
        const uint32_t n = StretchBatchLength(records + first, count - first);
        DoMultiStretchRects(records + first, n, d3d12(destination), key);
        first += n;
    }
}

void GSDevice12::DoMultiStretchRects(const GSStretchRecord* records, uint32_t count, GSTexture12* destination,
                                     uint32_t key) {
    GSGlobalPerfCounters.counters[gs_perf_counter::kTextureCopies] += 1;
    const uint32_t vertexBytes = count * kBatchVertexBytes, indexBytes = count * kBatchIndexBytes;
    const auto reserve = [&] {
        return m_vertexStream.ReserveMemory(vertexBytes, kBatchVertexAlignment) &&
               m_indexStream.ReserveMemory(indexBytes, kBatchIndexAlignment);
    };
    if (!reserve()) {
        ExecuteCommandListWithReason(false, "Uploading bytes to vertex buffer");
        if (!reserve())
            ReportAssertionFailure(kSource, kBatchReservationLine, "GSDevice12::DoMultiStretchRects",
                                   "Failed to reserve space for vertices");
    }

    const GSSize size{destination->width, destination->height};
    const uint32_t indexTotal =
        WriteStretchBatch(records, count, static_cast<float>(size.width), static_cast<float>(size.height),
                          reinterpret_cast<GSStretchBatchVertex*>(m_vertexStream.CurrentHostPointer()),
                          reinterpret_cast<uint16_t*>(m_indexStream.CurrentHostPointer()));
    m_vertexStart = m_vertexStream.WriteOffset() / sizeof(GSStretchBatchVertex);
    m_vertexCount = 4 * count;
    m_indexStart = m_indexStream.WriteOffset() / sizeof(uint16_t);
    m_indexCount = indexTotal;
    m_vertexStream.CommitMemory(vertexBytes);
    m_indexStream.CommitMemory(indexTotal * sizeof(uint16_t));
    const D3D12_VERTEX_BUFFER_VIEW vertexView{m_vertexStream.GpuAddress(), m_vertexStream.Size(), sizeof(GSStretchBatchVertex)};
    if (m_vertexBufferView.BufferLocation != vertexView.BufferLocation ||
        m_vertexBufferView.SizeInBytes != vertexView.SizeInBytes ||
        m_vertexBufferView.StrideInBytes != vertexView.StrideInBytes) {
        m_vertexBufferView = vertexView;
        m_dirtyState |= d3d12_dirty::kVertexBuffer;
    }
    const D3D12_INDEX_BUFFER_VIEW indexView{m_indexStream.GpuAddress(), m_indexStream.Size(), DXGI_FORMAT_R16_UINT};
    if (m_indexBufferView.BufferLocation != indexView.BufferLocation ||
        m_indexBufferView.SizeInBytes != indexView.SizeInBytes || m_indexBufferView.Format != indexView.Format) {
        m_indexBufferView = indexView;
        m_dirtyState |= d3d12_dirty::kIndexBuffer;
    }

    const bool depth = destination->IsDepthStencil();
    const GSRect whole{0, 0, size.width, size.height};
    BindRenderTargets(depth ? nullptr : destination, nullptr, depth ? destination : nullptr, whole, false, size);
    destination->SetUseFenceCounter(m_currentFenceCounter);
    if (!m_inRenderPass) beginDestinationPass(*destination, false);

    SetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
    const GSStretchRecord& first = records[0];
    SetUtilityRootSignature();
    SetUtilityTexture(d3d12(first.source), first.linear == 1 ? m_linearSampler : m_pointSampler);
    const uint32_t shader = ConvertSelectorShader(key);
    uint32_t mask = kAllChannels;
    if (shader == shader_convert::kCopy || shader == shader_convert::kRtaCorrection)
        mask = first.writeMask & kAllChannels;
    else if (shader == shader_convert::kDepth32ToRgb8)
        mask = 0x7;
    SetUtilityPipeline(ConvertPipelineForKey((key & ~0xFF00u) | mask << 8));
    if (!m_currentPipeline) return;  // a pipeline this compiler could not make: nothing is drawn
    ApplyUtilityState();
    GSGlobalPerfCounters.counters[gs_perf_counter::kDrawCalls] += 1;
    MainCommandList().DrawIndexedInstanced(m_indexCount, 1, m_indexStart, static_cast<INT>(m_vertexStart), 0);
}

void GSDevice12::BuildClutTexture(GSTexture* source, float scale, int32_t offsetX, int32_t offsetY, GSTexture* target,
                                  uint32_t entryOffset, uint32_t size) {
    ConvertConstants constants;
    constants.floats[0] = scale;
    constants.words[0] = static_cast<uint32_t>(offsetX);
    constants.words[1] = static_cast<uint32_t>(offsetY);
    constants.words[2] = entryOffset;
    SetUtilityRootSignature();
    SetUtilityRootConstants(&constants, sizeof constants / sizeof(uint32_t));
    const uint32_t shader = size == 16 ? shader_convert::kClut4 : shader_convert::kClut8;
    StretchWithPipeline(d3d12(source), {}, d3d12(target), {0, 0, static_cast<float>(size), 1},
                        ConvertPipeline(shader), false, true);
}

void GSDevice12::ConvertToPaletteIndices(GSTexture* source, float scale, uint32_t, uint32_t, uint32_t bufferWidth,
                                         uint32_t psm, GSTexture* destination, uint32_t destinationBufferWidth) {
    ConvertConstants constants;
    constants.floats[0] = scale;
    constants.words[0] = bufferWidth;
    constants.words[1] = destinationBufferWidth;
    constants.words[2] = psm;
    SetUtilityRootSignature();
    SetUtilityRootConstants(&constants, sizeof constants / sizeof(uint32_t));
    // The 16-bit formats (PSMCT16, PSMCT16S) have one of bits 1 to 3 set.
    const uint32_t shader = (psm & 0xE) ? shader_convert::kRgb5a1To8I : shader_convert::kRgbaTo8I;
    StretchWithPipeline(d3d12(source), {}, d3d12(destination),
                        {0, 0, static_cast<float>(destination->width), static_cast<float>(destination->height)},
                        ConvertPipeline(shader), false, true);
}

void GSDevice12::DownscaleFiltered(GSTexture* source, GSTexture* destination, int32_t factor,
                                   const GSPoint& sampleMinimum, const GSRectF& destinationRect) {
    ConvertConstants constants;
    constants.floats[0] = static_cast<float>(factor * factor);
    constants.floats[1] = ActiveGSOptions.TargetDownscaleMode > kSparseDownscaleDetection ? 2.0f : 1.0f;
    constants.words[0] = static_cast<uint32_t>(sampleMinimum.x);
    constants.words[1] = static_cast<uint32_t>(sampleMinimum.y);
    constants.words[2] = static_cast<uint32_t>(factor);
    SetUtilityRootSignature();
    SetUtilityRootConstants(&constants, sizeof constants / sizeof(uint32_t));
    StretchWithPipeline(d3d12(source), {}, d3d12(destination), destinationRect,
                        ConvertPipeline(shader_convert::kDownsampleCopy), false, true);
}
