// GSDevice12's life: construction, shutdown in the order its objects depend on each other, the sampler cache and
// the driver text.

#include <cfloat>

#include <fmt/format.h>

#include "common/AssertionFailure.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/DX11/GSD3DHelpers.h"
#include "moltra/GS/Renderers/DX11/GSD3DNames.h"
#include "moltra/GS/Renderers/DX12/GSDevice12.h"

namespace {

// With no bits set, SamplerDescFor gives point filtering, clamped addresses and a maximum level of
// 0.25. The one bit of the linear key sets both minLinear and magLinear, so its filter index is 0
// x 4 + 1 x 2 + 1 = 3, linear within a level and point between levels.
constexpr SamplerKey kPointSamplerKey{0};
constexpr SamplerKey kLinearSamplerKey{0x04};  // biln
// A clamped level of detail stays within the first level.
constexpr float kClampedMaxLod = 0.25f;

// By mip x 4 + mag x 2 + min, each 1 for linear.
constexpr D3D12_FILTER kFilters[] = {D3D12_FILTER_MIN_MAG_MIP_POINT,
                                     D3D12_FILTER_MIN_LINEAR_MAG_MIP_POINT,
                                     D3D12_FILTER_MIN_POINT_MAG_LINEAR_MIP_POINT,
                                     D3D12_FILTER_MIN_MAG_LINEAR_MIP_POINT,
                                     D3D12_FILTER_MIN_MAG_POINT_MIP_LINEAR,
                                     D3D12_FILTER_MIN_LINEAR_MAG_POINT_MIP_LINEAR,
                                     D3D12_FILTER_MIN_POINT_MAG_MIP_LINEAR,
                                     D3D12_FILTER_MIN_MAG_MIP_LINEAR};

void reportSamplerFailure() {
    ReportAssertionFailure("GS/Renderers/DX12/GSDevice12", 3506, "GSDevice12::InitializeSamplers",
                           "Failed to initialize samplers");
}

}  // namespace

GSDevice12::GSDevice12() = default;

// The members go in reverse order of declaration; the fence event, a handle of the system, is closed with them
// (a device deleted after a creation that failed late has never been shut down).
GSDevice12::~GSDevice12() {
    // The null texture is held by a raw pointer, so it needs an explicit delete. DestroyResources
    // leaves both this pointer and the event null, which keeps a normal shutdown followed by
    // destruction from releasing either one twice.
    delete std::exchange(m_nullTexture, nullptr);
    if (m_fenceEvent) CloseHandle(m_fenceEvent);
}

void GSDevice12::ShutdownDevice() {
    GSDevice::ShutdownDevice();
    // Without a command list there is nothing to submit, as when creation stopped early. Otherwise
    // the open pass is ended first, since a list cannot be closed inside one, and the wait lets
    // the GPU finish with the objects that are released below.
    if (MainCommandList()) {
        EndRenderPass();
        ExecuteCommandList(ActiveGSOptions.SpinCpuDuringReadbacks ? WaitMode::Spin : WaitMode::Sleep);
        InvalidateCachedState();
    }
    DestroySwapChain();
    DestroyResources();
}

void GSDevice12::DestroyResources() {
    ReleaseTFXPipelines();
    ReleaseUtilityPipelines();
    m_tfxRootSignature = nullptr;
    m_utilityRootSignature = nullptr;

    // Slots go back while the sampler heap still exists, as it is destroyed further down. The
    // sampler groups kept by the frames were built from these handles and are dropped along with
    // them.
    for (auto& [key, handle] : m_samplers)
        if (handle.Valid()) m_samplerHeap.FreeSlot(handle.index);
    m_samplers.clear();
    for (FrameSlot& slot : m_frames) slot.samplerGroups.groups.clear();

    // In reverse order of creation, the texture ring last.
    m_pixelUniformStream.Destroy(false);
    m_vertexUniformStream.Destroy(false);
    m_vertexResourceStream.Destroy(false);
    m_indexStream.Destroy(false);
    m_vertexStream.Destroy(false);
    m_textureStream.Destroy(false);
    m_expandIndexBuffer = nullptr;
    m_expandIndexAllocation = nullptr;

    if (m_nullTexture) m_nullTexture->Destroy(false);
    // The exchange nulls the member before the delete, so the destructor finds nothing left to
    // free.
    delete std::exchange(m_nullTexture, nullptr);
    m_shaderCache.Close();

    m_timestampReadback = nullptr;
    m_timestampReadbackAllocation = nullptr;
    m_statisticsReadback = nullptr;
    m_statisticsReadbackAllocation = nullptr;

    m_samplerHeap.Destroy();
    m_dsvHeap.Destroy();
    m_rtvHeap.Destroy();
    m_srvHeap.Destroy();

    // Assigning a fresh FrameSlot releases whatever the slot still owned while the device is
    // alive. The counters return to zero with the slots, so a later creation does not start from
    // fence values that belonged to the old fence.
    for (FrameSlot& slot : m_frames) slot = FrameSlot{};
    m_currentFrame = 0;
    m_currentFenceCounter = 0;
    m_completedFenceValue = 0;
    if (m_fenceEvent) CloseHandle(std::exchange(m_fenceEvent, nullptr));

    // Buffers and their allocations are gone by now, so the allocator can follow, then the queue,
    // and the device they were all made from comes last.
    m_allocator = nullptr;
    m_commandQueue = nullptr;
    m_device = nullptr;
    // These three are copies of handles in the cache, not owners of slots. They are only cleared,
    // because their slots were freed with the cache.
    m_pointSampler.Clear();
    m_linearSampler.Clear();
    m_drawSampler.Clear();
}

D3D12_SAMPLER_DESC GSDevice12::SamplerDescFor(SamplerKey key) {
    const uint32_t filter = key.triln();
    // With triln 0 or 1 there is no mip filtering and biln alone decides minification; from 2 up
    // triln decides it and biln affects magnification only. For example, triln 5 with biln set
    // gives 4 + 2 + 1 = 7, linear throughout, while triln 3 without biln gives 4, linear between
    // levels only.
    const bool minLinear = ((filter == 0 || filter == 1) && key.biln()) || filter >= 4;
    const bool magLinear = key.biln();
    const bool mipLinear = filter == 3 || filter == 5;
    D3D12_SAMPLER_DESC desc{};
    desc.Filter = kFilters[mipLinear * 4 + magLinear * 2 + minLinear];
    desc.AddressU = key.tau() ? D3D12_TEXTURE_ADDRESS_MODE_WRAP : D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
    desc.AddressV = key.tav() ? D3D12_TEXTURE_ADDRESS_MODE_WRAP : D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
    desc.AddressW = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
    desc.MipLODBias = 0.0f;
    desc.MaxAnisotropy = 1;
    desc.ComparisonFunc = D3D12_COMPARISON_FUNC_NEVER;
    desc.MinLOD = 0.0f;
    // The condition groups as (lodclamp or filter < 2), so a key without mip filtering is clamped
    // even when lodclamp is not set.
    desc.MaxLOD = key.lodclamp() || filter < 2 ? kClampedMaxLod : FLT_MAX;
    return desc;
}

// Returns the cached sampler for these key bits or creates it on first use. The cache owns the
// slot, so callers must not free the handle. When the heap is full, *handle is left untouched and
// nothing is cached, so a later call tries again.
bool GSDevice12::GetSampler(D3D12DescriptorHandle* handle, SamplerKey key) {
    if (const auto found = m_samplers.find(key.bits); found != m_samplers.end()) {
        *handle = found->second;
        return true;
    }
    D3D12DescriptorHandle made;
    if (!m_samplerHeap.Allocate(&made)) return false;
    const D3D12_SAMPLER_DESC desc = SamplerDescFor(key);
    m_device->CreateSampler(&desc, made.Cpu());
    m_samplers.emplace(key.bits, made);
    *handle = made;
    return true;
}

void GSDevice12::InitializeSamplers() {
    // The chain stops at the first failure, leaving the handles after it as they were. A draw key
    // equal to one of the two fixed keys shares that key's cached slot.
    if (!GetSampler(&m_pointSampler, kPointSamplerKey) || !GetSampler(&m_linearSampler, kLinearSamplerKey) ||
        !GetSampler(&m_drawSampler, m_drawSamplerKey))
        reportSamplerFailure();
}

void GSDevice12::ResetSamplerCache() {
    // Commands recorded with the old samplers are submitted before their slots are given back.
    // InitializeSamplers then has to run after the map is cleared, or it would find the freed
    // handles again.
    EndRenderPass();
    ExecuteCommandList(WaitMode::None);
    InvalidateCachedState();
    for (auto& [key, handle] : m_samplers) m_samplerHeap.FreeSlot(handle.index);
    m_samplers.clear();
    for (FrameSlot& slot : m_frames) slot.samplerGroups.groups.clear();
    InitializeSamplers();
    // The cached sampler group still refers to the old handles. Clearing it and marking the
    // sampler state dirty makes the next draw build its group from the new ones.
    m_cachedGroups[1].Clear();
    m_dirtyState |= d3d12_dirty::kTfxSampler;
}

std::string GSDevice12::DescribeDriver() const {
    std::string text = std::string(FeatureLevelName(m_featureLevel)) + "\n";
    DXGI_ADAPTER_DESC desc;
    // Without an adapter or its description, the text is the feature level line alone.
    if (!m_adapter || FAILED(m_adapter->GetDesc(&desc))) return text;
    // IDs are padded to four hex digits, so 0x1F prints as 0x001F.
    text += fmt::format("VID: 0x{:04X} PID: 0x{:04X}\n", desc.VendorId, desc.DeviceId);
    text += DxgiTextToUtf8(desc.Description) + "\n";
    if (const std::string version = ReadDriverVersionFromRegistry(desc.AdapterLuid); !version.empty())
        text += "Driver Version: " + version;
    return text;
}
