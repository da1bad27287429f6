// Moving data into Direct3D 12 textures: uploads through the texture-upload ring or a staging buffer, and
// mapping. Sampled textures the open main list has not used are written on the slot's init list, which runs
// before the main list, so that an open render pass goes on.

#include <algorithm>

#include "common/AssertionFailure.h"
#include "common/Console.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/DX12/GSDevice12.h"
#include "moltra/GS/Renderers/DX12/GSTexture12.h"

namespace {

constexpr const char* kSource = "GS/Renderers/DX12/GSTexture12";
constexpr const char* kWaitingReason = "While waiting for %u bytes in texture upload buffer";
constexpr uint32_t kPlacementAlignment = D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT;  // 512
constexpr uint32_t kPitchAlignment = D3D12_TEXTURE_DATA_PITCH_ALIGNMENT;          // 256

// Rounds up by division, so the alignment need not be a power of two but must not be zero. With
// 256, a value of 400 becomes 655 / 256 * 256 = 512, and 512 stays 512.
uint32_t alignUp(uint32_t value, uint32_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

uint32_t widthOf(const GSRect& rect) {
    return static_cast<uint32_t>(rect.right - rect.left);
}

uint32_t heightOf(const GSRect& rect) {
    return static_cast<uint32_t>(rect.bottom - rect.top);
}

// Space in the ring, with one submission of the open work when it is full.
bool reserveUploadSpace(GSDevice12& device, uint32_t size) {
    D3D12StreamBuffer& ring = device.TextureStream();
    if (ring.ReserveMemory(size, kPlacementAlignment)) return true;
    // The open work goes to the GPU here, so callers pick their command list only after the
    // reservation; a list fetched earlier could already have been submitted. The reservation is
    // tried once more and a second failure is left to the caller.
    device.ExecuteCommandListWithReason(false, kWaitingReason, size);
    return ring.ReserveMemory(size, kPlacementAlignment);
}

}  // namespace

D3D12CommandList& GSTexture12::uploadList() {
    // A matching fence counter means the open main list already uses this texture. A write on the
    // init list would then run ahead of those uses and show them the new pixels too early, so it
    // has to go on the main list.
    if (usage == gs_texture_usage::kSampled && m_useFenceCounter != m_device.CurrentFenceCounter())
        return m_device.GetInitCommandList();
    // Direct3D 12 allows no copy inside a render pass, so the pass ends before the main list is
    // handed out.
    m_device.EndRenderPass();
    return m_device.MainCommandList();
}

// Fills a one-off upload buffer for data too big for the ring. The result is null on failure;
// otherwise it is a borrowed pointer, kept alive by the deferred release, so the copy must be
// recorded in the work now open.
ID3D12Resource* GSTexture12::AllocateUploadStagingBuffer(const void* pixels, uint32_t sourcePitch,
                                                         uint32_t uploadPitch, uint32_t height) {
    const uint32_t size = UploadByteSize(height, uploadPitch);
    D3DRef<ID3D12Resource> buffer;
    D3DRef<D3D12Alloc::Allocation> allocation;
    HRESULT hr = m_device.CreateBuffer(size, D3D12_HEAP_TYPE_UPLOAD, 0, D3D12_RESOURCE_STATE_GENERIC_READ, &buffer,
                                       &allocation);
    if (FAILED(hr)) {
        ConsoleInfof("(AllocateUploadStagingBuffer) CreateCommittedResource() failed with %08X", D3D12ResultCode(hr));
        return nullptr;
    }
    void* mapped = nullptr;
    // An empty range tells Direct3D that the CPU will not read the buffer through this mapping.
    const D3D12_RANGE nothingRead{0, 0};
    if (FAILED(hr = buffer->Map(0, &nothingRead, &mapped))) {
        ConsoleInfof("(AllocateUploadStagingBuffer) Map() failed with %08X", D3D12ResultCode(hr));
        return nullptr;
    }
    CopyPitchedRows(mapped, pixels, sourcePitch, uploadPitch, height);
    const D3D12_RANGE written{0, size};
    buffer->Unmap(0, &written);
    // The frame's deferred releases hold it until the copy has run.
    m_device.DeferResourceDestruction(allocation.Get(), buffer.Get());
    return buffer.Get();
}

// Records the copy of one rectangle into one level. A texture that already had a state gets it
// back afterwards, while one that was Undefined stays in CopyDst.
void GSTexture12::copyFromBuffer(D3D12CommandList& list, const GSRect& rect, ID3D12Resource* buffer, uint64_t offset,
                                 uint32_t pitch, uint32_t copyWidth, uint32_t copyHeight, int32_t level) {
    if (IsRenderTarget()) {
        // A whole-level write replaces the pending clear; a partial one lands on the cleared contents, so the
        // clear goes first (leaving the texture a render target).
        if (rect == GSRect{0, 0, width, height}) state = GSTextureState::Valid;
        else if (state == GSTextureState::ClearPending) CommitClear(list);
    }
    // Tested after the clear above, because committing a clear can change m_state. m_state
    // describes the whole texture, so leaving Undefined moves all levels together and not just the
    // one being written.
    if (m_state == ResourceState::Undefined) {
        TransitionSubresourceToState(list, -1, ResourceState::Undefined, ResourceState::CopyDst);
        m_state = ResourceState::CopyDst;
    } else if (m_state != ResourceState::CopyDst) {
        // Only this level changes state, and m_state keeps the old value so that the transition
        // after the copy knows where to return.
        TransitionSubresourceToState(list, level, m_state, ResourceState::CopyDst);
    }

    const uint32_t block = BlockDimension();
    D3D12_TEXTURE_COPY_LOCATION destination{};
    destination.pResource = m_resource.Get();
    destination.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    destination.SubresourceIndex = static_cast<UINT>(level);
    D3D12_TEXTURE_COPY_LOCATION source{};
    source.pResource = buffer;
    source.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    // The buffer holds just the rectangle, tightly from offset on. Direct3D needs that offset on a
    // 512-byte boundary and the pitch on a 256-byte one, which the callers arrange.
    source.PlacedFootprint = {offset, {m_dxgiFormat, copyWidth, copyHeight, 1, pitch}};
    const D3D12_BOX box{0, 0, 0, copyWidth, copyHeight, 1};
    // Block-compressed destinations must start on a block corner, so the remainder is dropped:
    // with blocks of 4, a left edge of 13 becomes 12.
    list.CopyTextureRegion(&destination, static_cast<UINT>(rect.left) / block * block,
                           static_cast<UINT>(rect.top) / block * block, 0, &source, &box);

    if (m_state != ResourceState::CopyDst) TransitionSubresourceToState(list, level, ResourceState::CopyDst, m_state);
    // New base-level pixels make the smaller levels out of date.
    if (usage == gs_texture_usage::kSampled && level == 0) mipmapsPending = true;
}

bool GSTexture12::UploadRect(const GSRect& rect, const void* pixels, uint32_t pitch, int32_t level) {
    if (level >= mipLevels) return false;
    GSGlobalPerfCounters.counters[gs_perf_counter::kTextureUploads] += 1;

    const uint32_t block = BlockDimension();
    const uint32_t uploadPitch = alignUp(pitch, kPitchAlignment);
    // Copies cover whole blocks: with blocks of 4, a 10 by 6 rectangle is copied as 12 by 8.
    const uint32_t copyWidth = alignUp(widthOf(rect), block), copyHeight = alignUp(heightOf(rect), block);
    const uint32_t size = UploadByteSize(copyHeight, uploadPitch);

    D3D12StreamBuffer& ring = m_device.TextureStream();
    ID3D12Resource* buffer = nullptr;
    uint64_t offset = 0;
    // One upload may take at most half of the ring; anything larger gets its own buffer, whose
    // data starts at offset 0.
    if (size > ring.Size() / 2) {
        if (!(buffer = AllocateUploadStagingBuffer(pixels, pitch, uploadPitch, copyHeight))) return false;
    } else {
        if (!reserveUploadSpace(m_device, size)) {
            ConsoleErrorf("Failed to reserve texture upload memory (%u bytes).", size);
            return false;
        }
        CopyPitchedRows(ring.CurrentHostPointer(), pixels, pitch, uploadPitch, copyHeight);
        // The offset must be read before CommitMemory moves the write position past these bytes.
        offset = ring.WriteOffset();
        ring.CommitMemory(size);
        buffer = ring.UploadBuffer();
    }
    copyFromBuffer(uploadList(), rect, buffer, offset, uploadPitch, copyWidth, copyHeight, level);
    return true;
}

// Hands out ring memory for the caller to fill directly. Nothing is committed until Unmap, so no
// other use of the ring may come between the two calls. On false there is nothing to unmap.
bool GSTexture12::Map(GSTextureMap& out, const GSRect* rect, int32_t level) {
    if (level >= mipLevels || IsBlockCompressedFormat(format)) return false;
    m_mapRect = rect ? *rect : GSRect{0, 0, width, height};
    const uint32_t pitch = alignUp(RowBytes(widthOf(m_mapRect)), kPitchAlignment);
    const uint32_t size = UploadByteSize(heightOf(m_mapRect), pitch);
    D3D12StreamBuffer& ring = m_device.TextureStream();
    if (size >= ring.Size() / 2) return false;
    if (!reserveUploadSpace(m_device, size))
        ReportAssertionFailure(kSource, __LINE__, "GSTexture12::Map", "Failed to reserve texture upload memory");
    m_mappedLevel = level;
    out.bits = ring.CurrentHostPointer();
    out.pitch = pitch;
    return true;
}

void GSTexture12::Unmap() {
    GSGlobalPerfCounters.counters[gs_perf_counter::kTextureUploads] += 1;
    // Pitch and size are worked out again from m_mapRect and must match what Map reserved and
    // reported.
    const uint32_t pitch = alignUp(RowBytes(widthOf(m_mapRect)), kPitchAlignment);
    const uint32_t size = UploadByteSize(heightOf(m_mapRect), pitch);
    D3D12StreamBuffer& ring = m_device.TextureStream();
    const uint64_t offset = ring.WriteOffset();
    ring.CommitMemory(size);
    copyFromBuffer(uploadList(), m_mapRect, ring.UploadBuffer(), offset, pitch, widthOf(m_mapRect),
                   heightOf(m_mapRect), m_mappedLevel);
    m_mappedLevel = 0x7FFFFFFF;
}

void GSTexture12::BuildMipChain() {
    // Ascending order matters, since each level is drawn from the one before it.
    for (int32_t level = 1; level < mipLevels; ++level) m_device.RenderTextureMipmap(*this, level, level - 1);
    // Marks the texture as used by the open list, so a later upload is recorded after these draws.
    m_useFenceCounter = m_device.CurrentFenceCounter();
}
