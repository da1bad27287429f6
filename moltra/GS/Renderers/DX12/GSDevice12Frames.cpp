// GSDevice12's frame slots: their command lists, submission, the fence and what its completion releases, GPU timing
// and pipeline statistics, and the render passes of the main list.

#include <cstring>
#include <cstdarg>

#include "common/AssertionFailure.h"
#include "common/Console.h"
#include "common/TextUtil.h"
#include "common/Timer.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/DX12/GSDevice12.h"

namespace {

constexpr char kSource[] = "GS/Renderers/DX12/GSDevice12";
constexpr uint32_t kTimestampQueries = 2 * GSDevice12::kFrameSlotCount;
constexpr uint32_t kTimestampBytesPerSlot = 2 * sizeof(uint64_t);
constexpr uint32_t kStatisticsBytesPerSlot = sizeof(D3D12_QUERY_DATA_PIPELINE_STATISTICS);
static_assert(kStatisticsBytesPerSlot == 88);
constexpr uint32_t kRenderPassesCounter = 9;
constexpr double kMillisecondsPerSecond = 1000.0;

[[noreturn]] void driverFailure(const char* function, const char* message) {
    ReportAssertionFailure(kSource, __LINE__, function, message);
}

GSDevice12::WaitMode waitModeFor(bool wait) {
    if (!wait) return GSDevice12::WaitMode::None;
    return ActiveGSOptions.SpinCpuDuringReadbacks ? GSDevice12::WaitMode::Spin : GSDevice12::WaitMode::Sleep;
}

D3D12_RANGE emptyRange() {
    return {0, 0};
}

}  // namespace

bool GSDevice12::CreateCommandLists() {
    for (FrameSlot& slot : m_frames) {
        for (size_t list = 0; list < slot.lists.size(); ++list) {
            slot.allocators[list] = nullptr;
            if (FAILED(m_device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                                        D3D12_IID_PPV(ID3D12CommandAllocator, slot.allocators[list]))))
                driverFailure("GSDevice12::CreateCommandLists", "Create command allocator");
            if (const HRESULT hr =
                    slot.lists[list].Create(m_device.Get(), slot.allocators[list].Get(), m_enhancedBarriers);
                FAILED(hr)) {
                ConsoleErrorf("D3D12: Failed to create command list: %08X", D3D12ResultCode(hr));
                return false;
            }
            slot.lists[list].SetLog(&m_test.commandLog);
            if (FAILED(slot.lists[list]->Close()))
                driverFailure("GSDevice12::CreateCommandLists", "Closing new command list failed");
        }
        if (!slot.descriptors.Create(m_device.Get(), D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, kFrameDescriptors)) {
            ConsoleErrorf("D3D12: Failed to create per frame descriptor allocator");
            return false;
        }
        if (!slot.samplerGroups.Create(m_device.Get(), kFrameSamplerDescriptors)) {
            ConsoleErrorf("D3D12: Failed to create per frame sampler allocator");
            return false;
        }
    }
    BeginNextFrame();
    return true;
}

bool GSDevice12::CreateTimestampQueries() {
    const D3D12_QUERY_HEAP_DESC heapDesc{D3D12_QUERY_HEAP_TYPE_TIMESTAMP, kTimestampQueries, 0};
    if (const HRESULT hr = m_device->CreateQueryHeap(&heapDesc, D3D12_IID_PPV(ID3D12QueryHeap, m_timestampQueryHeap));
        FAILED(hr)) {
        ConsoleErrorf("D3D12: CreateQueryHeap() for timestamp failed with %08X", D3D12ResultCode(hr));
        return false;
    }
    const HRESULT created =
        CreateBuffer(kTimestampQueries * sizeof(uint64_t), D3D12_HEAP_TYPE_READBACK, D3D12Alloc::ALLOCATION_FLAG_NONE,
                     D3D12_RESOURCE_STATE_COPY_DEST, &m_timestampReadback, &m_timestampReadbackAllocation);
    if (FAILED(created)) {
        ConsoleErrorf("D3D12: CreateResource() for timestamp failed with %08X", D3D12ResultCode(created));
        return false;
    }
    uint64_t frequency = 0;
    if (const HRESULT hr = m_commandQueue->GetTimestampFrequency(&frequency); FAILED(hr)) {
        ConsoleErrorf("D3D12: GetTimestampFrequency() failed: %08X", D3D12ResultCode(hr));
        return false;
    }
    m_ticksPerMillisecond = static_cast<double>(frequency) / kMillisecondsPerSecond;
    return true;
}

bool GSDevice12::CreatePipelineStatisticsQueries() {
    const D3D12_QUERY_HEAP_DESC heapDesc{D3D12_QUERY_HEAP_TYPE_PIPELINE_STATISTICS, kFrameSlotCount, 0};
    if (const HRESULT hr = m_device->CreateQueryHeap(&heapDesc, D3D12_IID_PPV(ID3D12QueryHeap, m_statisticsQueryHeap));
        FAILED(hr)) {
        ConsoleErrorf("D3D12: CreateQueryHeap() for pipeline statistics failed with %08X", D3D12ResultCode(hr));
        return false;
    }
    const HRESULT created = CreateBuffer(kFrameSlotCount * kStatisticsBytesPerSlot, D3D12_HEAP_TYPE_READBACK,
                                         D3D12Alloc::ALLOCATION_FLAG_NONE, D3D12_RESOURCE_STATE_COPY_DEST,
                                         &m_statisticsReadback, &m_statisticsReadbackAllocation);
    if (FAILED(created)) {
        ConsoleErrorf("D3D12: CreateResource() for pipeline statistics failed with %08X", D3D12ResultCode(created));
        return false;
    }
    return true;
}

void GSDevice12::BeginNextFrame() {
    const uint32_t next = (m_currentFrame + 1) % kFrameSlotCount;
    WaitForFence(m_frames[next].readyFenceValue, false);

    ++m_currentFenceCounter;
    m_currentFrame = next;
    FrameSlot& slot = m_frames[next];
    slot.readyFenceValue = m_currentFenceCounter;
    slot.initListUsed = false;

    slot.allocators[FrameSlot::kMainList]->Reset();
    D3D12CommandList& main = slot.lists[FrameSlot::kMainList];
    main->Reset(slot.allocators[FrameSlot::kMainList].Get(), nullptr);

    slot.descriptors.Reset();
    // Groups survive until they fill half of the heap. The heap's own use counts too: groups forgotten without
    // reusing their space (a reset of the sampler cache) still hold it.
    if (slot.samplerGroups.groups.size() >= kSamplerGroupResetThreshold ||
        slot.samplerGroups.heap.Offset() >= kSamplerGroupResetThreshold)
        slot.samplerGroups.ResetHeap();

    if (slot.timestampState == 2) {
        const D3D12_RANGE range{kTimestampBytesPerSlot * next, kTimestampBytesPerSlot * (next + 1)};
        void* mapped = nullptr;
        if (const HRESULT hr = m_timestampReadback->Map(0, &range, &mapped); FAILED(hr)) {
            ConsoleWarningf("D3D12: Map() for timestamp query failed: %08X", D3D12ResultCode(hr));
        } else {
            const uint64_t* stamps = reinterpret_cast<const uint64_t*>(static_cast<uint8_t*>(mapped) + range.Begin);
            m_accumulatedGpuMilliseconds +=
                static_cast<float>(static_cast<double>(stamps[1] - stamps[0]) / m_ticksPerMillisecond);
            const D3D12_RANGE written = emptyRange();
            m_timestampReadback->Unmap(0, &written);
        }
        slot.timestampState = 0;
    }
    if (m_gpuTimingEnabled) {
        main->EndQuery(m_timestampQueryHeap.Get(), D3D12_QUERY_TYPE_TIMESTAMP, 2 * next);
        slot.timestampState = 1;
    }

    if (slot.statisticsState == 2) {
        slot.statisticsState = 0;
        const D3D12_RANGE range{kStatisticsBytesPerSlot * next, kStatisticsBytesPerSlot * (next + 1)};
        void* mapped = nullptr;
        if (const HRESULT hr = m_statisticsReadback->Map(0, &range, &mapped); FAILED(hr)) {
            ConsoleWarningf("D3D12: Map() for pipeline statistics query failed: %08X", D3D12ResultCode(hr));
        } else {
            const auto* statistics = reinterpret_cast<const D3D12_QUERY_DATA_PIPELINE_STATISTICS*>(
                static_cast<uint8_t*>(mapped) + range.Begin);
            m_vertexShaderInvocations += statistics->VSInvocations;
            m_pixelShaderInvocations += statistics->PSInvocations;
            const D3D12_RANGE written = emptyRange();
            m_statisticsReadback->Unmap(0, &written);
        }
    }
    if (m_statisticsEnabled) {
        slot.statisticsState = 1;
        main->BeginQuery(m_statisticsQueryHeap.Get(), D3D12_QUERY_TYPE_PIPELINE_STATISTICS, next);
    }

    ID3D12DescriptorHeap* heaps[] = {slot.descriptors.Heap(), slot.samplerGroups.heap.Heap()};
    main->SetDescriptorHeaps(2, heaps);
    m_allocator->SetCurrentFrameIndex(m_currentFenceCounter);
}

bool GSDevice12::ExecuteCommandList(WaitMode wait) {
    for (D3D12StreamBuffer* ring :
         {&m_vertexStream, &m_indexStream, &m_vertexResourceStream, &m_vertexUniformStream, &m_pixelUniformStream})
        ring->CopyToDeviceBuffer();

    FrameSlot& slot = m_frames[m_currentFrame];
    D3D12CommandList& main = slot.lists[FrameSlot::kMainList];
    if (slot.timestampState == 1) {
        EndRenderPass();
        main->EndQuery(m_timestampQueryHeap.Get(), D3D12_QUERY_TYPE_TIMESTAMP, 2 * m_currentFrame + 1);
        main->ResolveQueryData(m_timestampQueryHeap.Get(), D3D12_QUERY_TYPE_TIMESTAMP, 2 * m_currentFrame, 2,
                               m_timestampReadback.Get(), kTimestampBytesPerSlot * m_currentFrame);
        slot.timestampState = 2;
    }
    if (slot.statisticsState == 1) {
        slot.statisticsState = 2;
        main->EndQuery(m_statisticsQueryHeap.Get(), D3D12_QUERY_TYPE_PIPELINE_STATISTICS, m_currentFrame);
    }
    if (slot.statisticsState == 2)
        main->ResolveQueryData(m_statisticsQueryHeap.Get(), D3D12_QUERY_TYPE_PIPELINE_STATISTICS, m_currentFrame, 1,
                               m_statisticsReadback.Get(), kStatisticsBytesPerSlot * m_currentFrame);

    D3D12CommandList& init = slot.lists[FrameSlot::kInitList];
    if (slot.initListUsed) {
        if (const HRESULT hr = init->Close(); FAILED(hr)) {
            ConsoleErrorf("D3D12: Closing init command list failed with HRESULT %08X", D3D12ResultCode(hr));
            return false;
        }
    }
    const HRESULT closed =
        m_test.nextMainListCloseResult ? *std::exchange(m_test.nextMainListCloseResult, {}) : main->Close();
    if (FAILED(closed)) {
        ConsoleErrorf("D3D12: Closing main command list failed with HRESULT %08X", D3D12ResultCode(closed));
        return false;
    }

    if (slot.initListUsed) init.ExecuteOn(m_commandQueue.Get());
    main.ExecuteOn(m_commandQueue.Get());
    if (FAILED(m_commandQueue->Signal(m_fence.Get(), slot.readyFenceValue)))
        driverFailure("GSDevice12::ExecuteCommandList", "Signal fence");

    const uint64_t executed = slot.readyFenceValue;
    BeginNextFrame();
    if (wait != WaitMode::None) WaitForFence(executed, wait == WaitMode::Spin);
    m_dirtyState |= d3d12_dirty::kRootConstants;
    return true;
}

void GSDevice12::WaitForFence(uint64_t value, bool spin) {
    if (m_completedFenceValue >= value) return;
    ++m_test.fenceWaits;
    if (spin) {
        uint64_t completed = m_fence->GetCompletedValue();
        while (completed < value) {
            SpinPauseBriefly();
            completed = m_fence->GetCompletedValue();
        }
        m_completedFenceValue = completed;
    } else {
        m_completedFenceValue = m_fence->GetCompletedValue();
        if (m_completedFenceValue < value) {
            if (FAILED(m_fence->SetEventOnCompletion(value, m_fenceEvent)))
                driverFailure("GSDevice12::WaitForFence", "Set fence event on completion");
            WaitForSingleObject(m_fenceEvent, INFINITE);
            m_completedFenceValue = m_fence->GetCompletedValue();
        }
    }
    releaseFinishedSlots();
}

void GSDevice12::releaseFinishedSlots() {
    for (uint32_t i = 1; i <= kFrameSlotCount; ++i) {
        FrameSlot& slot = m_frames[(m_currentFrame + i) % kFrameSlotCount];
        if (slot.readyFenceValue > m_completedFenceValue) break;
        for (const auto& [manager, index] : slot.pendingDescriptors) manager->FreeSlot(index);
        slot.pendingDescriptors.clear();
        for (auto& [allocation, resource] : slot.pendingResources) {
            resource = nullptr;
            allocation = nullptr;
        }
        slot.pendingResources.clear();
    }
}

D3D12CommandList& GSDevice12::GetInitCommandList() {
    FrameSlot& slot = m_frames[m_currentFrame];
    D3D12CommandList& init = slot.lists[FrameSlot::kInitList];
    if (!slot.initListUsed) {
        slot.allocators[FrameSlot::kInitList]->Reset();
        init->Reset(slot.allocators[FrameSlot::kInitList].Get(), nullptr);
        slot.initListUsed = true;
    }
    return init;
}

void GSDevice12::ExecuteCommandListEndingRenderPass(bool wait) {
    EndRenderPass();
    ExecuteCommandList(waitModeFor(wait));
    InvalidateCachedState();
}

void GSDevice12::ExecuteCommandListWithReason(bool wait, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string reason = TextUtil::PrintfToStringV(format, args);
    va_end(args);
    ConsoleWarningf("D3D12: Executing command buffer due to '%s'", reason.c_str());
    ExecuteCommandListEndingRenderPass(wait);
}

void GSDevice12::ExecuteCommandListAndRestartRenderPass(bool wait, const char* reason) {
    ConsoleWarningf("D3D12: Executing command buffer due to '%s'", reason);
    const bool wasInRenderPass = m_inRenderPass;
    EndRenderPass();
    ExecuteCommandList(waitModeFor(wait));
    InvalidateCachedState();
    if (!wasInRenderPass) return;

    bindFixedFunctionState(MainCommandList(), m_dirtyState);
    m_dirtyState &= 0xFFC01FFF;

    const auto access = [](bool bound) {
        return bound ? D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_PRESERVE
                     : D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_NO_ACCESS;
    };
    const auto ending = [](bool bound) {
        return bound ? D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_PRESERVE : D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_NO_ACCESS;
    };
    BeginRenderPass(access(m_currentRenderTarget), ending(m_currentRenderTarget), access(m_currentDepthTarget),
                    ending(m_currentDepthTarget), D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_NO_ACCESS,
                    D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_NO_ACCESS);
}

void GSDevice12::ExecuteCommandListForReadback() {
    EndRenderPass();
    ExecuteCommandList(ActiveGSOptions.SpinCpuDuringReadbacks ? WaitMode::Spin : WaitMode::Sleep);
    InvalidateCachedState();
}

void GSDevice12::InvalidateCachedState() {
    m_dirtyState |= d3d12_dirty::kAll;
    m_rootSignatureKind = RootSignatureKind::None;
    for (D3D12DescriptorHandle& group : m_cachedGroups) group.Clear();
}

void GSDevice12::DeferResourceDestruction(D3D12Alloc::Allocation* allocation, ID3D12Resource* resource) {
    if (!resource) return;
    m_frames[m_currentFrame].pendingResources.emplace_back(allocation, resource);
}

void GSDevice12::DeferDescriptorDestruction(D3D12DescriptorHeapManager& manager, D3D12DescriptorHandle* handle) {
    if (!handle->Valid()) return;
    m_frames[m_currentFrame].pendingDescriptors.emplace_back(&manager, handle->index);
    handle->Clear();
}

bool GSDevice12::EnableGpuTiming(bool enable) {
    m_gpuTimingEnabled = enable;
    return true;
}

float GSDevice12::TakeGpuTime() {
    return std::exchange(m_accumulatedGpuMilliseconds, 0.0f);
}

bool GSDevice12::EnablePipelineStatistics(bool enable) {
    m_statisticsEnabled = enable;
    return true;
}

GSPipelineStatistics GSDevice12::TakePipelineStatistics() {
    return {std::exchange(m_vertexShaderInvocations, 0), std::exchange(m_pixelShaderInvocations, 0)};
}

// ---------------------------------------------------------------------------------------------------------------
// Targets and render passes.

void GSDevice12::BindRenderTargets(GSTexture12* color, GSTexture12* secondColor, GSTexture12* depth,
                                   const GSRect& scissor, bool readOnlyDepth, const GSSize& fallbackSize) {
    const bool same = color == m_currentRenderTarget && secondColor == m_currentSecondTarget &&
                      depth == m_currentDepthTarget && readOnlyDepth == m_readOnlyDepth;
    if (!same) {
        EndRenderPass();
    } else if (m_inRenderPass) {
        for (GSTexture12* bound : {color, secondColor, depth}) {
            if (!bound) continue;
            if (bound->state == GSTextureState::ClearPending)
                EndRenderPass();
            else if (bound->state == GSTextureState::Discarded)
                bound->state = GSTextureState::Valid;
        }
    }

    m_currentRenderTarget = color;
    m_currentSecondTarget = secondColor;
    m_currentDepthTarget = depth;
    m_readOnlyDepth = readOnlyDepth;
    if (!m_inRenderPass) {
        using State = GSTexture12::ResourceState;
        for (GSTexture12* target : {color, secondColor})
            if (target) target->TransitionToState(State::RenderTarget);
        if (depth) depth->TransitionToState(readOnlyDepth ? State::DepthRead : State::DepthWrite);
    }

    const GSTexture12* sized = color ? color : secondColor ? secondColor : depth;
    const float width = static_cast<float>(sized ? sized->width : fallbackSize.width);
    const float height = static_cast<float>(sized ? sized->height : fallbackSize.height);
    const D3D12_VIEWPORT viewport{0.0f, 0.0f, width, height, 0.0f, 1.0f};
    if (viewport.Width != m_viewport.Width || viewport.Height != m_viewport.Height || m_viewport.TopLeftX != 0.0f ||
        m_viewport.TopLeftY != 0.0f || m_viewport.MinDepth != 0.0f || m_viewport.MaxDepth != 1.0f) {
        m_viewport = viewport;
        m_dirtyState |= d3d12_dirty::kViewport;
    }
    if (!(scissor == m_scissor)) {
        m_scissor = scissor;
        m_dirtyState |= d3d12_dirty::kScissor;
    }
}

void GSDevice12::BeginRenderPass(D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE colorBegin,
                                 D3D12_RENDER_PASS_ENDING_ACCESS_TYPE colorEnd,
                                 D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE depthBegin,
                                 D3D12_RENDER_PASS_ENDING_ACCESS_TYPE depthEnd,
                                 D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE stencilBegin,
                                 D3D12_RENDER_PASS_ENDING_ACCESS_TYPE stencilEnd,
                                 const std::array<float, 4>& clearColor, float clearDepth, uint8_t clearStencil) {
    EndRenderPass();
    m_dirtyState &= ~d3d12_dirty::kRenderTargets;
    m_inRenderPass = true;

    D3D12_RENDER_PASS_RENDER_TARGET_DESC targets[2]{};
    UINT targetCount = 0;
    if (m_currentRenderTarget) {
        D3D12_RENDER_PASS_RENDER_TARGET_DESC& rt = targets[targetCount++];
        rt.cpuDescriptor = m_currentRenderTarget->WriteDescriptor().Cpu();
        rt.BeginningAccess.Type = colorBegin;
        if (colorBegin == D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_CLEAR) {
            rt.BeginningAccess.Clear.ClearValue.Format = m_currentRenderTarget->DxgiFormat();
            for (size_t c = 0; c < clearColor.size(); ++c) rt.BeginningAccess.Clear.ClearValue.Color[c] = clearColor[c];
        }
        rt.EndingAccess.Type = colorEnd;
    }
    if (m_currentSecondTarget) {
        D3D12_RENDER_PASS_RENDER_TARGET_DESC& rt = targets[targetCount++];
        rt.cpuDescriptor = m_currentSecondTarget->WriteDescriptor().Cpu();
        rt.BeginningAccess.Type = D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_PRESERVE;
        rt.EndingAccess.Type = D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_PRESERVE;
    }

    D3D12_RENDER_PASS_DEPTH_STENCIL_DESC depthDesc{};
    if (m_currentDepthTarget) {
        depthDesc.cpuDescriptor =
            (m_readOnlyDepth ? m_currentDepthTarget->ReadOnlyDsv() : m_currentDepthTarget->WriteDescriptor()).Cpu();
        depthDesc.DepthBeginningAccess.Type = depthBegin;
        depthDesc.StencilBeginningAccess.Type = stencilBegin;
        depthDesc.DepthEndingAccess.Type = depthEnd;
        depthDesc.StencilEndingAccess.Type = stencilEnd;
        const DXGI_FORMAT format = D3D12FormatsOf(gs_texture_format::kDepthStencil, m_castingFullyTypedFormats).dsv;
        if (depthBegin == D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_CLEAR) {
            depthDesc.DepthBeginningAccess.Clear.ClearValue.Format = format;
            depthDesc.DepthBeginningAccess.Clear.ClearValue.DepthStencil.Depth = clearDepth;
        }
        if (stencilBegin == D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_CLEAR) {
            depthDesc.StencilBeginningAccess.Clear.ClearValue.Format = format;
            depthDesc.StencilBeginningAccess.Clear.ClearValue.DepthStencil.Stencil = clearStencil;
        }
    }
    const D3D12_RENDER_PASS_FLAGS flags = m_currentDepthTarget && m_readOnlyDepth
                                              ? D3D12_RENDER_PASS_FLAG_BIND_READ_ONLY_DEPTH
                                              : D3D12_RENDER_PASS_FLAG_NONE;
    ID3D12Resource* resources[2]{};
    UINT resourceCount = 0;
    for (GSTexture12* target : {m_currentRenderTarget, m_currentSecondTarget})
        if (target) resources[resourceCount++] = target->Resource();
    MainCommandList().BeginRenderPass(targetCount, targetCount ? targets : nullptr,
                                      m_currentDepthTarget ? &depthDesc : nullptr, flags, resources,
                                      m_currentDepthTarget ? m_currentDepthTarget->Resource() : nullptr);
}

D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE GSDevice12::BeginAccessFor(GSTexture12* target) {
    if (!target) return D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_NO_ACCESS;
    const GSTextureState state = std::exchange(target->state, GSTextureState::Valid);
    switch (state) {
        case GSTextureState::ClearPending: return D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_CLEAR;
        case GSTextureState::Discarded: return D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_DISCARD;
        default: return D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_PRESERVE;
    }
}

D3D12_RENDER_PASS_ENDING_ACCESS_TYPE GSDevice12::EndAccessFor(const GSTexture12* target) {
    return target ? D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_PRESERVE : D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_NO_ACCESS;
}

std::array<float, 4> GSDevice12::ClearColorOf(const GSTexture12& texture) {
    if (texture.IsDepthStencil() || texture.format == gs_texture_format::kFloat32) {
        float red;
        std::memcpy(&red, &texture.clearValue, sizeof red);
        return {red, 0.0f, 0.0f, 0.0f};
    }
    std::array<float, 4> color;
    for (size_t c = 0; c < color.size(); ++c) color[c] = static_cast<float>((texture.clearValue >> (8 * c)) & 0xFF) / 255.0f;
    return color;
}

void GSDevice12::BeginRenderPassForTargets() {
    GSTexture12* color = m_currentRenderTarget;
    GSTexture12* depth = m_currentDepthTarget;
    const std::array<float, 4> clearColor = color ? ClearColorOf(*color) : std::array<float, 4>{};
    const float clearDepth = depth ? depth->ClearDepth() : 0.0f;
    const D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE colorBegin = BeginAccessFor(color);
    const D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE depthBegin = BeginAccessFor(depth);
    BeginRenderPass(colorBegin, EndAccessFor(color), depthBegin, EndAccessFor(depth),
                    D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_NO_ACCESS, D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_NO_ACCESS,
                    clearColor, clearDepth);
}

void GSDevice12::EndRenderPass() {
    if (!m_inRenderPass) return;
    m_dirtyState |= d3d12_dirty::kRenderTargets;
    m_inRenderPass = false;
    GSGlobalPerfCounters.counters[kRenderPassesCounter] += 1;
    MainCommandList().EndRenderPass();
}
