/*
 * Builds Direct3D 12 textures or wraps existing resources, records their clears and state changes,
 * and releases them. Creation turns usage bits into a resource description and an initial state,
 * allocates the resource, makes its views, and only then constructs the object. From there m_state
 * says what state the resource is in at the current point of recording. Each transition derives
 * its barrier from that value, as an enhanced barrier or a legacy one depending on the device, so
 * the value must match the state the resource was created or adopted in. Clears go through the
 * same transitions before they touch the write descriptor. Release normally hands everything to
 * the device for later destruction, since recorded GPU work may still use it.
 */
#include "moltra/GS/Renderers/DX12/GSTexture12.h"

#include "common/Console.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/DX12/GSDevice12.h"

namespace {

using ResourceState = GSTexture12::ResourceState;

// Index into GSGlobalPerfCounters.counters, bumped at the end of TransitionSubresourceToState.
constexpr uint32_t kBarriersCounter = 8;
// The identity swizzle: components 0, 1, 2 and 3 in three bits each plus the marker bit 12, so 0 +
// (1 << 3) + (2 << 6) + (3 << 9) + (1 << 12) = 0x1688. The assertion guards against a header that
// defines it differently.
constexpr UINT kDefaultComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
static_assert(kDefaultComponentMapping == 0x1688);

// Indexed directly by the texture format code, so the row order is part of the contract and a new
// format must go at the position of its code. Columns are resource, SRV, RTV, DSV, UAV. The BC
// rows stop after the SRV, and the member defaults leave the rest UNKNOWN, because
// block-compressed formats can be neither rendered to nor written through a UAV.
constexpr D3D12TextureFormats kFormats[] = {
    {},
    {DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_UNKNOWN,
     DXGI_FORMAT_R8G8B8A8_UNORM},
    {DXGI_FORMAT_R10G10B10A2_UNORM, DXGI_FORMAT_R10G10B10A2_UNORM, DXGI_FORMAT_R10G10B10A2_UNORM, DXGI_FORMAT_UNKNOWN,
     DXGI_FORMAT_R10G10B10A2_UNORM},
    {DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT,
     DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_R16G16B16A16_FLOAT},
    {DXGI_FORMAT_R16G16B16A16_UNORM, DXGI_FORMAT_R16G16B16A16_UNORM, DXGI_FORMAT_R16G16B16A16_UNORM,
     DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_R16G16B16A16_UNORM},
    {DXGI_FORMAT_D32_FLOAT_S8X24_UINT, DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS, DXGI_FORMAT_UNKNOWN,
     DXGI_FORMAT_D32_FLOAT_S8X24_UINT, DXGI_FORMAT_R32_FLOAT},
    {DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_R32_FLOAT},
    {DXGI_FORMAT_A8_UNORM, DXGI_FORMAT_A8_UNORM, DXGI_FORMAT_A8_UNORM, DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_A8_UNORM},
    {DXGI_FORMAT_R16_UINT, DXGI_FORMAT_R16_UINT, DXGI_FORMAT_R16_UINT, DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_R16_UINT},
    {DXGI_FORMAT_R32_UINT, DXGI_FORMAT_R32_UINT, DXGI_FORMAT_R32_UINT, DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_R32_UINT},
    {DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_R32_FLOAT},
    {DXGI_FORMAT_BC1_UNORM, DXGI_FORMAT_BC1_UNORM},
    {DXGI_FORMAT_BC2_UNORM, DXGI_FORMAT_BC2_UNORM},
    {DXGI_FORMAT_BC3_UNORM, DXGI_FORMAT_BC3_UNORM},
    {DXGI_FORMAT_BC7_UNORM, DXGI_FORMAT_BC7_UNORM},
};

// A state's values in an enhanced barrier, for plane 0 (and plane 1 of DepthRead).
struct EnhancedState {
    D3D12_BARRIER_SYNC sync;
    D3D12_BARRIER_ACCESS access;
    D3D12_BARRIER_LAYOUT layout;
};

// Gives one side of a barrier, so a transition calls it twice, for the old and the new state. The
// layout returned for a state must be the one the texture really has while m_state holds that
// state, including right after creation, or the barrier names a wrong LayoutBefore.
EnhancedState enhancedState(ResourceState state, bool simultaneous, bool planeOne) {
    // An OR of two enumerators may come out as an integer, which C++ does not convert back to an
    // enum implicitly, so combined bits are cast here.
    const auto sync = [](uint32_t bits) { return static_cast<D3D12_BARRIER_SYNC>(bits); };
    const auto access = [](uint32_t bits) { return static_cast<D3D12_BARRIER_ACCESS>(bits); };
    // Simultaneous-access textures stay in the COMMON layout for these states, so moving between
    // them changes only sync and access. Other textures get the layout specific to the use.
    const auto shared = [simultaneous](D3D12_BARRIER_LAYOUT own) {
        return simultaneous ? D3D12_BARRIER_LAYOUT_COMMON : own;
    };
    switch (state) {
        case ResourceState::Undefined:
        case ResourceState::Present:
            // Nothing has to be waited for or made visible on this side. COMMON is also the layout
            // that presentation expects.
            return {D3D12_BARRIER_SYNC_NONE, D3D12_BARRIER_ACCESS_NO_ACCESS, D3D12_BARRIER_LAYOUT_COMMON};
        case ResourceState::RenderTarget:
            // A simultaneous-access target may be sampled by the pixel shader while it is bound
            // for drawing, so this one state covers both kinds of access. An ordinary target is
            // only drawn to.
            return simultaneous
                       ? EnhancedState{sync(D3D12_BARRIER_SYNC_RENDER_TARGET | D3D12_BARRIER_SYNC_PIXEL_SHADING),
                                       access(D3D12_BARRIER_ACCESS_RENDER_TARGET |
                                              D3D12_BARRIER_ACCESS_SHADER_RESOURCE),
                                       D3D12_BARRIER_LAYOUT_COMMON}
                       : EnhancedState{D3D12_BARRIER_SYNC_RENDER_TARGET, D3D12_BARRIER_ACCESS_RENDER_TARGET,
                                       D3D12_BARRIER_LAYOUT_RENDER_TARGET};
        case ResourceState::DepthWrite:
            return {D3D12_BARRIER_SYNC_DEPTH_STENCIL, D3D12_BARRIER_ACCESS_DEPTH_STENCIL_WRITE,
                    D3D12_BARRIER_LAYOUT_DEPTH_STENCIL_WRITE};
        case ResourceState::DepthRead:
            // Plane 1 keeps the layout it has in DepthWrite. That lets a change between DepthWrite
            // and DepthRead leave the stencil plane without a barrier.
            if (planeOne)
                return {D3D12_BARRIER_SYNC_DEPTH_STENCIL, D3D12_BARRIER_ACCESS_DEPTH_STENCIL_READ,
                        D3D12_BARRIER_LAYOUT_DEPTH_STENCIL_WRITE};
            // The depth plane can be tested against and sampled in the same draw, so both syncs
            // and both accesses are named, with a read layout that admits both.
            return {sync(D3D12_BARRIER_SYNC_DEPTH_STENCIL | D3D12_BARRIER_SYNC_PIXEL_SHADING),
                    access(D3D12_BARRIER_ACCESS_DEPTH_STENCIL_READ | D3D12_BARRIER_ACCESS_SHADER_RESOURCE),
                    D3D12_BARRIER_LAYOUT_DIRECT_QUEUE_GENERIC_READ};
        case ResourceState::PixelShaderResource:
            return {D3D12_BARRIER_SYNC_PIXEL_SHADING, D3D12_BARRIER_ACCESS_SHADER_RESOURCE,
                    shared(D3D12_BARRIER_LAYOUT_DIRECT_QUEUE_SHADER_RESOURCE)};
        case ResourceState::ComputeShaderResource:
            return {D3D12_BARRIER_SYNC_COMPUTE_SHADING, D3D12_BARRIER_ACCESS_SHADER_RESOURCE,
                    shared(D3D12_BARRIER_LAYOUT_DIRECT_QUEUE_SHADER_RESOURCE)};
        case ResourceState::CopySrc:
            return {D3D12_BARRIER_SYNC_COPY, D3D12_BARRIER_ACCESS_COPY_SOURCE,
                    shared(D3D12_BARRIER_LAYOUT_DIRECT_QUEUE_COPY_SOURCE)};
        case ResourceState::CopyDst:
            return {D3D12_BARRIER_SYNC_COPY, D3D12_BARRIER_ACCESS_COPY_DEST,
                    shared(D3D12_BARRIER_LAYOUT_DIRECT_QUEUE_COPY_DEST)};
        case ResourceState::ComputeStorage:
            return {D3D12_BARRIER_SYNC_COMPUTE_SHADING, D3D12_BARRIER_ACCESS_UNORDERED_ACCESS,
                    shared(D3D12_BARRIER_LAYOUT_DIRECT_QUEUE_UNORDERED_ACCESS)};
        case ResourceState::PixelStorage:
            // UAV clears are a sync scope of their own, separate from pixel shading. Without that
            // bit, a clear of the view would not be ordered against the shader's accesses.
            return {sync(D3D12_BARRIER_SYNC_PIXEL_SHADING | D3D12_BARRIER_SYNC_CLEAR_UNORDERED_ACCESS_VIEW),
                    D3D12_BARRIER_ACCESS_UNORDERED_ACCESS, shared(D3D12_BARRIER_LAYOUT_DIRECT_QUEUE_UNORDERED_ACCESS)};
    }
    // Reached only for a value outside the enumeration, as the switch handles each enumerator.
    return {D3D12_BARRIER_SYNC_NONE, D3D12_BARRIER_ACCESS_NO_ACCESS, D3D12_BARRIER_LAYOUT_UNDEFINED};
}

// Plane 1 of DepthRead stays writable for the stencil.
D3D12_RESOURCE_STATES legacyPlaneState(ResourceState state, bool planeOne) {
    if (state == ResourceState::DepthRead && planeOne) return D3D12_RESOURCE_STATE_DEPTH_WRITE;
    return GetD3D12LegacyResourceState(state);
}

// Both storage states map to the same legacy state, UNORDERED_ACCESS, so no legacy transition can
// separate them. The barrier code uses this test to pick a UAV barrier instead.
bool isStorage(ResourceState state) {
    return state == ResourceState::ComputeStorage || state == ResourceState::PixelStorage;
}

// Direct3D requires the two states to differ and the first to be the subresource's actual state at
// that point in the list. Neither is checked here, so callers must ensure both.
D3D12_RESOURCE_BARRIER transition(ID3D12Resource* resource, UINT subresource, D3D12_RESOURCE_STATES before,
                                  D3D12_RESOURCE_STATES after) {
    D3D12_RESOURCE_BARRIER barrier{};
    barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    barrier.Flags = D3D12_RESOURCE_BARRIER_FLAG_NONE;
    barrier.Transition.pResource = resource;
    barrier.Transition.Subresource = subresource;
    barrier.Transition.StateBefore = before;
    barrier.Transition.StateAfter = after;
    return barrier;
}

// The HRESULT of a failed creation, logged unless it is E_OUTOFMEMORY (the texture pool reports that).
void logCreationFailure(const char* format, HRESULT hr) {
    // The format string is passed on with a single argument, the result code, so it needs exactly
    // one integer conversion.
    if (hr != E_OUTOFMEMORY) ConsoleErrorf(format, D3D12ResultCode(hr));
}

}  // namespace

D3D12TextureFormats D3D12FormatsOf(uint8_t format, bool castingFullyTypedFormats) {
    // A code beyond the table yields all UNKNOWN, the same as code 0, so callers can test the
    // resource format to see whether anything is there.
    if (format >= std::size(kFormats)) return {};
    D3D12TextureFormats formats = kFormats[format];
    // The SRV format of this row differs from the fully typed depth format of the resource.
    // Without support for casting between fully typed formats, only a typeless resource of the
    // same family can carry both the depth view and the SRV.
    if (format == gs_texture_format::kDepthStencil && !castingFullyTypedFormats)
        formats.resource = DXGI_FORMAT_R32G8X24_TYPELESS;
    return formats;
}

D3D12_RESOURCE_STATES GetD3D12LegacyResourceState(ResourceState state) {
    switch (state) {
        case ResourceState::RenderTarget:
            return D3D12_RESOURCE_STATE_RENDER_TARGET;
        case ResourceState::DepthWrite:
            return D3D12_RESOURCE_STATE_DEPTH_WRITE;
        case ResourceState::DepthRead:
            // Read states may be combined in one legacy state, which lets the depth plane stay
            // bound for testing while the pixel shader samples it.
            return static_cast<D3D12_RESOURCE_STATES>(D3D12_RESOURCE_STATE_DEPTH_READ |
                                                      D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
        case ResourceState::PixelShaderResource:
            return D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
        case ResourceState::ComputeShaderResource:
            return D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;
        case ResourceState::CopySrc:
            return D3D12_RESOURCE_STATE_COPY_SOURCE;
        case ResourceState::CopyDst:
            return D3D12_RESOURCE_STATE_COPY_DEST;
        case ResourceState::ComputeStorage:
        case ResourceState::PixelStorage:
            return D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
        // Covers Undefined, Present and unknown values. The legacy PRESENT state has the same
        // value as COMMON.
        default:
            return D3D12_RESOURCE_STATE_COMMON;
    }
}

// Sets only the description held by the base class and the device reference, which must outlive
// the texture. Create and Adopt fill in the resource, the views and the state afterwards.
GSTexture12::GSTexture12(GSDevice12& device, uint8_t usageType, uint8_t formatCode, int32_t w, int32_t h,
                         int32_t levels)
    : m_device(device) {
    usage = usageType;
    format = formatCode;
    width = w;
    height = h;
    mipLevels = levels;
}

GSTexture12::~GSTexture12() {
    // Work already recorded may still refer to this texture, so the release is deferred.
    Destroy(true);
}

// Works in three steps: description and initial state from the usage bits, then the resource, then
// the views. The texture object is allocated last, so a failure on the way needs no object torn
// down. The caller owns the returned raw pointer.
GSTexture12* GSTexture12::Create(GSDevice12& device, uint8_t usage, uint8_t format, int32_t width, int32_t height,
                                 int32_t levels, DXGI_FORMAT resourceFormat, DXGI_FORMAT srvFormat,
                                 DXGI_FORMAT rtvFormat, DXGI_FORMAT dsvFormat, DXGI_FORMAT uavFormat) {
    using namespace gs_texture_usage;
    D3D12_RESOURCE_DESC desc{};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    desc.Width = static_cast<UINT64>(width);
    desc.Height = static_cast<UINT>(height);
    desc.DepthOrArraySize = 1;
    desc.MipLevels = static_cast<UINT16>(levels);
    desc.Format = resourceFormat;
    desc.SampleDesc = {1, 0};
    desc.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
    UINT flags = D3D12_RESOURCE_FLAG_NONE;
    D3D12_CLEAR_VALUE clear{};
    bool hasClear = false;
    // A texture that is only sampled starts ready to receive its first upload. The usage bits
    // below replace this value, and where several apply the last one tested wins.
    ResourceState initial = ResourceState::CopyDst;
    D3D12Alloc::ALLOCATION_DESC allocationDesc{D3D12Alloc::ALLOCATION_FLAG_WITHIN_BUDGET, D3D12_HEAP_TYPE_DEFAULT};

    // An exact comparison, not a bit test: any further usage bit sends the texture to the other
    // branch.
    if (usage == kSampled) {
        // Lower mip levels are produced by rendering, so an uncompressed texture with more than
        // one level must be allowed as a render target. Block-compressed formats cannot be one,
        // and a single level does not need it.
        if (levels > 1 && !IsBlockCompressedFormat(format)) flags |= D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
    } else {
        allocationDesc.Flags |= D3D12Alloc::ALLOCATION_FLAG_COMMITTED;
        if (usage & kRenderTarget) {
            flags |= D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
            clear.Format = rtvFormat;
            hasClear = true;
            initial = ResourceState::RenderTarget;
        }
        if (usage & kFeedback) {
            flags |= D3D12_RESOURCE_FLAG_ALLOW_SIMULTANEOUS_ACCESS;
            allocationDesc.ExtraHeapFlags = D3D12_HEAP_FLAG_ALLOW_ONLY_RT_DS_TEXTURES;
            if (!device.EnhancedBarriers()) desc.Layout = D3D12_TEXTURE_LAYOUT_64KB_UNDEFINED_SWIZZLE;
        }
        if (usage & kDepthStencil) {
            flags |= D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL;
            // The colour and depth values of this structure share a union, so it is zeroed again
            // before it describes depth. The optimised clear is then depth 0 and stencil 0.
            clear = D3D12_CLEAR_VALUE{};
            clear.Format = dsvFormat;
            hasClear = true;
            initial = ResourceState::DepthWrite;
        }
        if (usage & kStorage) {
            flags |= D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
            // Replaces the state chosen above but not the clear value. A target with both
            // kRenderTarget and kStorage therefore starts as PixelShaderResource and still carries
            // an optimised clear in its RTV format.
            initial = ResourceState::PixelShaderResource;
        }
    }
    desc.Flags = static_cast<D3D12_RESOURCE_FLAGS>(flags);
    // Direct3D accepts an optimised clear value only for render targets and depth-stencil
    // resources, so textures with neither usage pass null.
    const D3D12_CLEAR_VALUE* clearValue = hasClear ? &clear : nullptr;

    D3D12Alloc::Allocator* allocator = device.Allocator();
    D3DRef<D3D12Alloc::Allocation> allocation;
    D3DRef<ID3D12Resource> resource, alias;
    // Without enhanced barriers, a resource cannot be in the render target and shader resource
    // states at once. Two resources are therefore laid over the same memory at offset 0 with the
    // same description: one follows m_state, the other is created in the pixel shader state and
    // serves only for reading. Later barriers name the first one only.
    if ((usage & kFeedback) && !device.EnhancedBarriers()) {
        D3D12_RESOURCE_ALLOCATION_INFO info;
        // Returns the size and alignment the driver needs for this description. Both resources
        // share the description, so one query covers them.
        device.Device()->GetResourceAllocationInfo(&info, 0, 1, &desc);
        if (const HRESULT hr = allocator->AllocateMemory(&allocationDesc, &info, allocation.ReleaseAndGetAddressOf());
            FAILED(hr)) {
            logCreationFailure("Allocate texture memory failed: 0x%08X", hr);
            return nullptr;
        }
        if (const HRESULT hr =
                allocator->CreateAliasingResource(allocation.Get(), 0, &desc, GetD3D12LegacyResourceState(initial),
                                                  clearValue, D3D12_IID_PPV(ID3D12Resource, resource));
            FAILED(hr)) {
            logCreationFailure("Create texture resource 1 failed: 0x%08X", hr);
            return nullptr;
        }
        if (const HRESULT hr = allocator->CreateAliasingResource(allocation.Get(), 0, &desc,
                                                                 D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, clearValue,
                                                                 D3D12_IID_PPV(ID3D12Resource, alias));
            FAILED(hr)) {
            logCreationFailure("Create texture resource 2 failed: 0x%08X", hr);
            return nullptr;
        }
    } else {
        HRESULT hr;
        if (device.EnhancedBarriers()) {
            // The layout here must equal what enhancedState returns for the initial state, because
            // the first transition uses that as its LayoutBefore. Feedback textures have
            // simultaneous access and begin in COMMON; for the others each branch names the layout
            // of its state.
            D3D12_BARRIER_LAYOUT layout = D3D12_BARRIER_LAYOUT_COMMON;
            if (!(usage & kFeedback)) {
                layout = initial == ResourceState::RenderTarget ? D3D12_BARRIER_LAYOUT_RENDER_TARGET
                         : initial == ResourceState::DepthWrite ? D3D12_BARRIER_LAYOUT_DEPTH_STENCIL_WRITE
                         : initial == ResourceState::PixelShaderResource
                             ? D3D12_BARRIER_LAYOUT_DIRECT_QUEUE_SHADER_RESOURCE
                             : D3D12_BARRIER_LAYOUT_DIRECT_QUEUE_COPY_DEST;
            }
            hr = allocator->CreateResource3(&allocationDesc, &desc, layout, clearValue, 0, nullptr,
                                            allocation.ReleaseAndGetAddressOf(),
                                            D3D12_IID_PPV(ID3D12Resource, resource));
        } else {
            hr =
                allocator->CreateResource(&allocationDesc, &desc, GetD3D12LegacyResourceState(initial), clearValue,
                                          allocation.ReleaseAndGetAddressOf(), D3D12_IID_PPV(ID3D12Resource, resource));
        }
        if (FAILED(hr)) {
            logCreationFailure("Create texture failed: 0x%08X", hr);
            return nullptr;
        }
    }

    // The views are collected in a local structure, so they can be made, and can fail, before
    // there is a texture to own them.
    Views views;
    if (!createViews(device, resource.Get(), alias.Get(), usage, levels, srvFormat, rtvFormat, dsvFormat, uavFormat,
                     &views))
        return nullptr;

    GSTexture12* texture = new GSTexture12(device, usage, format, width, height, levels);
    texture->m_resource = resource;
    texture->m_aliasResource = alias;
    texture->m_allocation = allocation;
    texture->m_srv = views.srv;
    texture->m_writeDescriptor = views.write;
    texture->m_readOnlyDsv = views.readOnlyDsv;
    texture->m_uav = views.uav;
    texture->m_aliasSrv = views.aliasSrv;
    texture->m_writeKind = views.writeKind;
    texture->m_dxgiFormat = resourceFormat;
    // The first TransitionToState compares against this, so it has to be the state the resource
    // was created in.
    texture->m_state = initial;
    // Makes enhancedState choose the COMMON layout for this texture. The legacy barrier path does
    // not look at it.
    texture->m_simultaneousAccess = (usage & kFeedback) != 0;
    return texture;
}

// Takes over the caller's reference. No allocation or alias is recorded, and simultaneous access
// stays off, so enhanced barriers use the specific layouts. The initial state given must be the
// one the resource is really in, since nothing here can query it.
GSTexture12* GSTexture12::Adopt(GSDevice12& device, D3DRef<ID3D12Resource> resource, uint8_t usage, uint8_t format,
                                DXGI_FORMAT srvFormat, DXGI_FORMAT rtvFormat, DXGI_FORMAT dsvFormat,
                                DXGI_FORMAT uavFormat, ResourceState initialState) {
    D3D12_RESOURCE_DESC desc;
    resource->GetDesc(&desc);
    Views views;
    if (!createViews(device, resource.Get(), nullptr, usage, desc.MipLevels, srvFormat, rtvFormat, dsvFormat, uavFormat,
                     &views))
        return nullptr;
    GSTexture12* texture = new GSTexture12(device, usage, format, static_cast<int32_t>(desc.Width),
                                           static_cast<int32_t>(desc.Height), desc.MipLevels);
    // Moved only after the last use of the local reference, as the views above were made from its
    // raw pointer.
    texture->m_resource = std::move(resource);
    texture->m_srv = views.srv;
    texture->m_writeDescriptor = views.write;
    texture->m_readOnlyDsv = views.readOnlyDsv;
    texture->m_uav = views.uav;
    texture->m_writeKind = views.writeKind;
    texture->m_dxgiFormat = desc.Format;
    texture->m_state = initialState;
    return texture;
}

// The usage bits decide which views exist, apart from the SRV, which depends on its format being
// known. A texture gets either an RTV or a pair of DSVs as its write view, with render target
// usage tested first.
bool GSTexture12::createViews(GSDevice12& device, ID3D12Resource* resource, ID3D12Resource* alias, uint8_t usage,
                              int32_t levels, DXGI_FORMAT srvFormat, DXGI_FORMAT rtvFormat, DXGI_FORMAT dsvFormat,
                              DXGI_FORMAT uavFormat, Views* views) {
    using namespace gs_texture_usage;
    ID3D12Device* d3d = device.Device();
    const auto fail = [&](const char* message) {
        // The message goes through a %s conversion so that its text is not read as a format
        // string.
        ConsoleErrorf("%s", message);
        freeViews(device, views);
        return false;
    };
    // Filled in even when no SRV is made for the main resource, because the alias view at the end
    // uses the same description.
    D3D12_SHADER_RESOURCE_VIEW_DESC srv{};
    srv.Format = srvFormat;
    srv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    srv.Shader4ComponentMapping = kDefaultComponentMapping;
    srv.Texture2D.MostDetailedMip = 0;
    srv.Texture2D.MipLevels = static_cast<UINT>(levels);
    // Plane 0 is the depth of a depth-stencil texture and the only plane of a colour one.
    srv.Texture2D.PlaneSlice = 0;
    srv.Texture2D.ResourceMinLODClamp = 0.0f;
    if (srvFormat != DXGI_FORMAT_UNKNOWN) {
        if (!device.SrvHeap().Allocate(&views->srv)) return fail("Failed to allocate SRV descriptor");
        d3d->CreateShaderResourceView(resource, &srv, views->srv.Cpu());
    }
    if (usage & kRenderTarget) {
        if (!device.RtvHeap().Allocate(&views->write)) return fail("Failed to allocate RTV descriptor");
        D3D12_RENDER_TARGET_VIEW_DESC rtv{};
        rtv.Format = rtvFormat;
        rtv.ViewDimension = D3D12_RTV_DIMENSION_TEXTURE2D;
        d3d->CreateRenderTargetView(resource, &rtv, views->write.Cpu());
        views->writeKind = WriteDescriptorKind::Rtv;
    } else if (usage & kDepthStencil) {
        if (!device.DsvHeap().Allocate(&views->write) || !device.DsvHeap().Allocate(&views->readOnlyDsv))
            return fail("Failed to allocate DSV descriptor");
        views->writeKind = WriteDescriptorKind::Dsv;
        D3D12_DEPTH_STENCIL_VIEW_DESC dsv{};
        dsv.Format = dsvFormat;
        dsv.ViewDimension = D3D12_DSV_DIMENSION_TEXTURE2D;
        d3d->CreateDepthStencilView(resource, &dsv, views->write.Cpu());
        // The second view differs only in this flag. It lets depth stay bound while the depth
        // plane is in a read state, and as the stencil read-only flag is not set, stencil writes
        // remain possible through it.
        dsv.Flags = D3D12_DSV_FLAG_READ_ONLY_DEPTH;
        d3d->CreateDepthStencilView(resource, &dsv, views->readOnlyDsv.Cpu());
    }
    if (usage & kStorage) {
        // UAVs come from the same heap as SRVs, because Direct3D 12 keeps both in one descriptor
        // heap type.
        if (!device.SrvHeap().Allocate(&views->uav)) return fail("Failed to allocate UAV descriptor");
        D3D12_UNORDERED_ACCESS_VIEW_DESC uav{};
        uav.Format = uavFormat;
        uav.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
        d3d->CreateUnorderedAccessView(resource, nullptr, &uav, views->uav.Cpu());
    }
    // The alias exists only for feedback textures without enhanced barriers. Shaders read through
    // this view while the main resource is bound as a target.
    if (alias) {
        if (!device.SrvHeap().Allocate(&views->aliasSrv)) return fail("Failed to allocate SRV descriptor");
        d3d->CreateShaderResourceView(alias, &srv, views->aliasSrv.Cpu());
    }
    return true;
}

// Called only when view creation fails, before a texture exists. No command list can have used
// these descriptors yet, so nothing is deferred.
void GSTexture12::freeViews(GSDevice12& device, Views* views) {
    device.SrvHeap().Free(&views->srv);
    device.SrvHeap().Free(&views->uav);
    device.SrvHeap().Free(&views->aliasSrv);
    D3D12DescriptorHeapManager& writeHeap =
        views->writeKind == WriteDescriptorKind::Dsv ? device.DsvHeap() : device.RtvHeap();
    writeHeap.Free(&views->write);
    device.DsvHeap().Free(&views->readOnlyDsv);
}

void GSTexture12::Destroy(bool defer) {
    // Comes first, so the device drops its bindings while the views and the resource are still in
    // place.
    m_device.UnbindTexture(this);
    D3D12DescriptorHeapManager& writeHeap =
        m_writeKind == WriteDescriptorKind::Dsv ? m_device.DsvHeap() : m_device.RtvHeap();
    // Deferring keeps descriptors and memory alive until the GPU has finished with them. In the
    // other branch they are given up at once, so the caller must know that no submitted or
    // recorded work still uses the texture.
    if (defer) {
        m_device.DeferDescriptorDestruction(m_device.SrvHeap(), &m_srv);
        m_device.DeferDescriptorDestruction(writeHeap, &m_writeDescriptor);
        m_device.DeferDescriptorDestruction(m_device.DsvHeap(), &m_readOnlyDsv);
        m_device.DeferDescriptorDestruction(m_device.SrvHeap(), &m_uav);
        m_device.DeferDescriptorDestruction(m_device.SrvHeap(), &m_aliasSrv);
        m_device.DeferResourceDestruction(m_allocation.Get(), m_resource.Get());
        m_device.DeferResourceDestruction(m_allocation.Get(), m_aliasResource.Get());
    } else {
        m_device.SrvHeap().Free(&m_srv);
        writeHeap.Free(&m_writeDescriptor);
        m_device.DsvHeap().Free(&m_readOnlyDsv);
        m_device.SrvHeap().Free(&m_uav);
        m_device.SrvHeap().Free(&m_aliasSrv);
    }
    // Cleared after the raw pointers have been handed over above. The destructor runs this
    // function again even after an explicit call, and that second pass then finds null references
    // and no write kind.
    m_resource = nullptr;
    m_aliasResource = nullptr;
    m_allocation = nullptr;
    m_writeKind = WriteDescriptorKind::None;
}

void GSTexture12::CommitClear() {
    if (state != GSTextureState::ClearPending) return;
    // Direct3D 12 allows neither transitions nor these clears inside a render pass, so an open one
    // has to end before anything is recorded.
    m_device.EndRenderPass();
    CommitClear(m_device.MainCommandList());
}

void GSTexture12::CommitClear(D3D12CommandList& list) {
    if (IsDepthStencil()) {
        TransitionToState(list, ResourceState::DepthWrite);
        // Only depth is cleared. The stencil argument of 0 has no effect without the stencil flag,
        // so existing stencil contents survive.
        list.ClearDepthStencilView(m_writeDescriptor.Cpu(), D3D12_CLEAR_FLAG_DEPTH, ClearDepth(), 0, 0, nullptr,
                                   m_resource.Get());
    } else {
        TransitionToState(list, ResourceState::RenderTarget);
        float color[4];
        // A single-channel float target keeps a depth-like clear value, which goes to red as it
        // is. Unpacking it as four colour bytes would give an unrelated number.
        if (format == gs_texture_format::kFloat32) {
            color[0] = ClearDepth();
            color[1] = color[2] = color[3] = 0.0f;
        } else {
            // The packed colour has component 0 in its lowest byte. For 0x80FF0000, components 0
            // and 1 are 0, component 2 is 255 / 255 = 1.0 and component 3 is 128 / 255, about
            // 0.502.
            for (int c = 0; c < 4; ++c) color[c] = static_cast<float>((clearValue >> (8 * c)) & 0xFF) / 255.0f;
        }
        list.ClearRenderTargetView(m_writeDescriptor.Cpu(), color, 0, nullptr, m_resource.Get());
    }
    // Ends the pending state, so a later CommitClear without a list returns early and does not
    // wipe what was drawn since.
    state = GSTextureState::Valid;
}

// Unlike CommitClear, this does not end an open render pass; a caller inside one must do that
// first.
void GSTexture12::TransitionToState(ResourceState next) {
    TransitionToState(m_device.MainCommandList(), next);
}

void GSTexture12::TransitionToState(D3D12CommandList& list, ResourceState next) {
    // Repeated requests for the current state cost nothing, and the legacy path is spared a
    // transition whose two states are equal, which Direct3D rejects.
    if (m_state == next) return;
    // The single m_state describes the whole texture, so all subresources move together. Code that
    // moves one level by itself must bring it back before relying on this function again.
    TransitionSubresourceToState(list, -1, m_state, next);
    m_state = next;
}

void GSTexture12::TransitionSubresourceToState(D3D12CommandList& list, int32_t subresource, ResourceState before,
                                               ResourceState after) const {
    // DepthRead treats depth and stencil differently, so a change into or out of it is described
    // per plane. The subresource argument is not used in that case.
    const bool depthRead = before == ResourceState::DepthRead || after == ResourceState::DepthRead;
    const bool depthReadAndWrite =
        depthRead && (before == ResourceState::DepthWrite || after == ResourceState::DepthWrite);
    // A negative index selects the whole texture, through the constant that both barrier models
    // accept for it.
    const UINT index = subresource < 0 ? D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES : static_cast<UINT>(subresource);

    if (m_device.EnhancedBarriers()) {
        D3D12_TEXTURE_BARRIER barriers[2]{};
        UINT count = 0;
        for (const bool planeOne : {false, true}) {
            // One barrier is enough when DepthRead is not involved, and also between DepthRead and
            // DepthWrite, where plane 1 keeps its layout. DepthRead to PixelShaderResource, for
            // example, needs two: plane 1 leaves the depth-stencil layout while plane 0 leaves the
            // generic read layout.
            if (planeOne && (!depthRead || depthReadAndWrite)) break;
            const EnhancedState from = enhancedState(before, m_simultaneousAccess, planeOne);
            const EnhancedState to = enhancedState(after, m_simultaneousAccess, planeOne);
            D3D12_TEXTURE_BARRIER& b = barriers[count++];
            b = {from.sync, to.sync, from.access, to.access, from.layout, to.layout, m_resource.Get(), {}, {}};
            // With a mip count of 0, the first field is read as a plain subresource index, or as
            // all of them. The per-plane form gives a real mip count and selects one array slice
            // and one plane.
            if (depthRead)
                b.Subresources = {0, static_cast<UINT>(mipLevels), 0, 1, planeOne ? 1u : 0u, 1};
            else
                b.Subresources = {index, 0, 0, 0, 0, 0};
        }
        D3D12_BARRIER_GROUP group{};
        group.Type = D3D12_BARRIER_TYPE_TEXTURE;
        group.NumBarriers = count;
        group.pTextureBarriers = barriers;
        list.Barrier(1, &group);
    } else if (isStorage(before) && isStorage(after)) {
        D3D12_RESOURCE_BARRIER barrier{};
        barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
        barrier.UAV.pResource = m_resource.Get();
        list.ResourceBarrier(1, &barrier);
    } else if (depthRead) {
        // Plane 1 (the stencil) is a subresource of its own after the levels of plane 0.
        D3D12_RESOURCE_BARRIER barriers[2];
        UINT count = 0;
        for (const bool planeOne : {false, true}) {
            // Between DepthRead and DepthWrite, legacyPlaneState gives DEPTH_WRITE for plane 1 on
            // both sides, which would be an invalid transition, so only plane 0 is recorded.
            if (planeOne && depthReadAndWrite) break;
            // Subresources are numbered through the levels of plane 0 first. With one mip level,
            // depth is subresource 0 and stencil is subresource 1.
            const UINT plane = planeOne ? static_cast<UINT>(mipLevels) : 0;
            barriers[count++] = transition(m_resource.Get(), plane, legacyPlaneState(before, planeOne),
                                           legacyPlaneState(after, planeOne));
        }
        list.ResourceBarrier(count, barriers);
    } else {
        const D3D12_RESOURCE_BARRIER barrier = transition(m_resource.Get(), index, GetD3D12LegacyResourceState(before),
                                                          GetD3D12LegacyResourceState(after));
        list.ResourceBarrier(1, &barrier);
    }

    // Counts moves of a target into or out of pixel shader storage, once per call however many
    // barriers were recorded. ComputeStorage changes are counted only if PixelStorage is on the
    // other side.
    if ((IsRenderTarget() || IsDepthStencil()) &&
        (before == ResourceState::PixelStorage || after == ResourceState::PixelStorage))
        GSGlobalPerfCounters.counters[kBarriersCounter] += 1;
}

bool GSTexture12::UploadRect(const GSRect&, const void*, uint32_t, int32_t) {
    return false;
}

bool GSTexture12::Map(GSTextureMap&, const GSRect*, int32_t) {
    return false;
}

void GSTexture12::Unmap() {}

void GSTexture12::BuildMipChain() {}
