#pragma once

// GSTexture12, the Direct3D 12 surface: one committed resource (or, for usage bit 4 without enhanced barriers,
// two resources placed on one heap, the second read by shaders while the first is bound for writing), its
// allocation and its CPU descriptors, with the resource state its command lists leave it in, so that every use
// records exactly the barriers it needs. Made by GSDevice12::AllocateTexture (or adopted from a swap chain),
// released through the device's deferred releases. GS thread.

#include <cstdint>

#include "moltra/GS/Renderers/Common/GSTexture.h"
#include "moltra/GS/Renderers/DX12/D3D12DescriptorHeapManager.h"
#include "platform/d3d12/D3D12Alloc.h"
#include "platform/d3d12/D3D12CommandList.h"

class GSDevice12;

// The DXGI formats of one texture format: the resource's and those of its four kinds of view (UNKNOWN: none).
struct D3D12TextureFormats {
    DXGI_FORMAT resource = DXGI_FORMAT_UNKNOWN;
    DXGI_FORMAT srv = DXGI_FORMAT_UNKNOWN;
    DXGI_FORMAT rtv = DXGI_FORMAT_UNKNOWN;
    DXGI_FORMAT dsv = DXGI_FORMAT_UNKNOWN;
    DXGI_FORMAT uav = DXGI_FORMAT_UNKNOWN;
};

// The device's format table, by texture format (0 to 14; anything else has no formats). The depth-stencil format
// keeps a typeless resource unless the device casts fully typed formats.
D3D12TextureFormats D3D12FormatsOf(uint8_t format, bool castingFullyTypedFormats);

class GSTexture12 final : public GSTexture {
public:
    enum class ResourceState : uint32_t {
        Undefined = 0,
        Present = 1,
        RenderTarget = 2,
        DepthWrite = 3,
        DepthRead = 4,
        PixelShaderResource = 5,
        ComputeShaderResource = 6,
        CopySrc = 7,
        CopyDst = 8,
        ComputeStorage = 9,
        PixelStorage = 10,
    };
    enum class WriteDescriptorKind : uint8_t { None = 0, Rtv = 1, Dsv = 2 };

    // A new texture of that usage and format with the given DXGI formats (UNKNOWN: no such view); null, with what
    // failed logged (nothing for E_OUTOFMEMORY), when it cannot be made. Nothing is left behind on failure.
    static GSTexture12* Create(GSDevice12& device, uint8_t usage, uint8_t format, int32_t width, int32_t height,
                               int32_t levels, DXGI_FORMAT resourceFormat, DXGI_FORMAT srvFormat, DXGI_FORMAT rtvFormat,
                               DXGI_FORMAT dsvFormat, DXGI_FORMAT uavFormat);
    // Wraps a resource made elsewhere (a swap chain's buffer); the size, levels and format are the resource's.
    static GSTexture12* Adopt(GSDevice12& device, D3DRef<ID3D12Resource> resource, uint8_t usage, uint8_t format,
                              DXGI_FORMAT srvFormat, DXGI_FORMAT rtvFormat, DXGI_FORMAT dsvFormat,
                              DXGI_FORMAT uavFormat, ResourceState initialState);
    ~GSTexture12() override;

    void* ApiHandle() override { return this; }
    // Uploads (GSTexture12Transfers.cpp) go through the device's texture-upload ring, or a staging buffer of
    // their own when larger than half the ring; sampled textures the open main list has not used are written on
    // the init list, everything else on the main list, ending its render pass. A mip chain is rendered level by
    // level from the one above, each texel the filtered mean of four.
    bool UploadRect(const GSRect& rect, const void* pixels, uint32_t pitch, int32_t level) override;
    bool Map(GSTextureMap& out, const GSRect* rect, int32_t level) override;
    void Unmap() override;
    void BuildMipChain() override;
    bool HasStorageUsage() const override { return m_state == ResourceState::PixelStorage; }

    // Releases views and resources, deferred to the end of the current frame's work when defer is set.
    void Destroy(bool defer);
    // A pending clear, performed now (ending an open render pass); nothing for any other state.
    void CommitClear();
    // The clear recorded on the list whatever the state; the texture then holds its contents.
    void CommitClear(D3D12CommandList& list);
    void TransitionToState(ResourceState state);
    void TransitionToState(D3D12CommandList& list, ResourceState state);
    // One subresource (or all, for -1) from one state to another; the tracked state is left alone.
    void TransitionSubresourceToState(D3D12CommandList& list, int32_t subresource, ResourceState before,
                                      ResourceState after) const;

    ID3D12Resource* Resource() const { return m_resource.Get(); }
    ID3D12Resource* AliasResource() const { return m_aliasResource.Get(); }
    D3D12Alloc::Allocation* Allocation() const { return m_allocation.Get(); }
    const D3D12DescriptorHandle& Srv() const { return m_srv; }
    const D3D12DescriptorHandle& WriteDescriptor() const { return m_writeDescriptor; }
    const D3D12DescriptorHandle& ReadOnlyDsv() const { return m_readOnlyDsv; }
    const D3D12DescriptorHandle& Uav() const { return m_uav; }
    const D3D12DescriptorHandle& AliasSrv() const { return m_aliasSrv; }
    WriteDescriptorKind WriteKind() const { return m_writeKind; }
    DXGI_FORMAT DxgiFormat() const { return m_dxgiFormat; }
    ResourceState State() const { return m_state; }
    void SetState(ResourceState state) { m_state = state; }
    bool SimultaneousAccess() const { return m_simultaneousAccess; }
    uint64_t UseFenceCounter() const { return m_useFenceCounter; }
    void SetUseFenceCounter(uint64_t counter) { m_useFenceCounter = counter; }

private:
    struct Views {
        D3D12DescriptorHandle srv, write, readOnlyDsv, uav, aliasSrv;
        WriteDescriptorKind writeKind = WriteDescriptorKind::None;
    };

    GSTexture12(GSDevice12& device, uint8_t usage, uint8_t format, int32_t width, int32_t height, int32_t levels);
    // The views of step 3 of creation; false (with every view made so far freed) when a heap is full.
    static bool createViews(GSDevice12& device, ID3D12Resource* resource, ID3D12Resource* alias, uint8_t usage,
                            int32_t levels, DXGI_FORMAT srvFormat, DXGI_FORMAT rtvFormat, DXGI_FORMAT dsvFormat,
                            DXGI_FORMAT uavFormat, Views* views);
    static void freeViews(GSDevice12& device, Views* views);
    // A temporary upload buffer holding the rows, released with the current frame; null (logged) on failure.
    ID3D12Resource* AllocateUploadStagingBuffer(const void* pixels, uint32_t sourcePitch, uint32_t uploadPitch,
                                                uint32_t height);
    // The list an upload records on, with a render pass ended when it is the main list.
    D3D12CommandList& uploadList();
    // Steps shared by uploads and unmaps: the level to CopyDst, the clear rule, the copy from the buffer, and back.
    void copyFromBuffer(D3D12CommandList& list, const GSRect& rect, ID3D12Resource* buffer, uint64_t offset,
                        uint32_t pitch, uint32_t copyWidth, uint32_t copyHeight, int32_t level);

    GSDevice12& m_device;
    D3DRef<ID3D12Resource> m_resource;
    D3DRef<ID3D12Resource> m_aliasResource;
    D3DRef<D3D12Alloc::Allocation> m_allocation;
    D3D12DescriptorHandle m_srv;
    D3D12DescriptorHandle m_writeDescriptor;
    D3D12DescriptorHandle m_readOnlyDsv;
    D3D12DescriptorHandle m_uav;
    D3D12DescriptorHandle m_aliasSrv;
    WriteDescriptorKind m_writeKind = WriteDescriptorKind::None;
    DXGI_FORMAT m_dxgiFormat = DXGI_FORMAT_UNKNOWN;
    ResourceState m_state = ResourceState::Undefined;
    bool m_simultaneousAccess = false;
    uint64_t m_useFenceCounter = 0;
    int32_t m_mappedLevel = 0x7FFFFFFF;
    GSRect m_mapRect{};
};

// The legacy state of a tracked state (COMMON for 0, 1 and unknown values; 4 is plane 0's).
D3D12_RESOURCE_STATES GetD3D12LegacyResourceState(GSTexture12::ResourceState state);
