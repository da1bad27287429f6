/*
 * Brings a rectangle of a texture into memory the CPU can read. The calls go in order:
 * CopyRectFromTexture records the copy and keeps its row pitch and fence value, FlushReadback uses
 * that fence value to see the copy finished, and Map exposes the rows, laid out by the same pitch.
 * Map does not wait by itself, so bytes read without the flush may be from before the copy. A new
 * copy ends a standing mapping.
 */
#include "moltra/GS/Renderers/DX12/GSDownloadTexture12.h"

#include "common/Console.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/DX12/GSDevice12.h"
#include "moltra/GS/Renderers/DX12/GSTexture12.h"

namespace {

// Direct3D 12 wants the row pitch of a buffer footprint in multiples of 256 bytes: a row of 400
// bytes takes 512.
constexpr uint32_t kPitchAlignment = D3D12_TEXTURE_DATA_PITCH_ALIGNMENT;

}  // namespace

GSDownloadTexture12::GSDownloadTexture12(GSDevice12& device, uint32_t w, uint32_t h, uint8_t f) : m_device(device) {
    width = static_cast<int32_t>(w);
    height = static_cast<int32_t>(h);
    format = f;
}

std::unique_ptr<GSDownloadTexture12> GSDownloadTexture12::Create(GSDevice12& device, uint32_t width, uint32_t height,
                                                                 uint8_t format) {
    std::unique_ptr<GSDownloadTexture12> texture(new GSDownloadTexture12(device, width, height, format));
    texture->m_bufferSize = ReadbackBufferSize(width, height, format, kPitchAlignment);
    // A readback heap's buffer has to be created in COPY_DEST and stay there, which is why the
    // copy below has no barrier for the buffer.
    const HRESULT hr = device.CreateBuffer(texture->m_bufferSize, D3D12_HEAP_TYPE_READBACK, 0,
                                           D3D12_RESOURCE_STATE_COPY_DEST, &texture->m_buffer, &texture->m_allocation);
    if (FAILED(hr)) {
        ConsoleErrorf("(GSDownloadTexture12::Create) CreateResource() failed with HRESULT %08X", D3D12ResultCode(hr));
        return nullptr;
    }
    return texture;
}

GSDownloadTexture12::~GSDownloadTexture12() {
    if (mappedPointer) Unmap();
    // Destruction is deferred because a recorded or running copy may still write to the buffer.
    // The buffer is null when Create failed.
    if (m_buffer) m_device.DeferResourceDestruction(m_allocation.Get(), m_buffer.Get());
}

void GSDownloadTexture12::CopyRectFromTexture(const GSRect& dstRect, GSTexture* source, const GSRect& srcRect,
                                              uint32_t level, bool packedRows) {
    auto& texture = *static_cast<GSTexture12*>(source);
    const uint32_t copyWidth = static_cast<uint32_t>(dstRect.right - dstRect.left);
    const uint32_t copyHeight = static_cast<uint32_t>(dstRect.bottom - dstRect.top);
    // Packed rows take their pitch from the rectangle, others from the full width. With 4-byte
    // texels, a width of 640 and a rectangle 100 wide, that is 512 against 2560 bytes.
    mappedPitch = AlignedRowPitch(packedRows ? copyWidth : static_cast<uint32_t>(width), kPitchAlignment);
    uint32_t offset = 0, rowBytes = 0, rows = 0;
    RegionLayout(dstRect, offset, rowBytes, rows);

    GSGlobalPerfCounters.counters[gs_perf_counter::kReadbacks] += 1;
    // Direct3D 12 allows no copy inside a render pass. The clear is committed before the state is
    // read below, so the barriers start from the state it leaves.
    m_device.EndRenderPass();
    texture.CommitClear();
    if (mappedPointer) Unmap();

    D3D12CommandList& list = m_device.MainCommandList();
    const GSTexture12::ResourceState tracked = texture.State();
    // Only the copied level changes state, and it is put back after the copy, so the state tracked
    // for the texture stays true.
    if (tracked != GSTexture12::ResourceState::CopySrc)
        texture.TransitionSubresourceToState(list, static_cast<int32_t>(level), tracked,
                                             GSTexture12::ResourceState::CopySrc);
    D3D12_TEXTURE_COPY_LOCATION destination{};
    destination.pResource = m_buffer.Get();
    destination.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    destination.PlacedFootprint = {offset, {texture.DxgiFormat(), copyWidth, copyHeight, 1, mappedPitch}};
    D3D12_TEXTURE_COPY_LOCATION from{};
    from.pResource = texture.Resource();
    from.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    from.SubresourceIndex = level;
    // The box excludes its right, bottom and back edges, hence a depth of 0 to 1. The copy does
    // not scale, so srcRect must be as large as dstRect.
    const D3D12_BOX box{static_cast<UINT>(srcRect.left), static_cast<UINT>(srcRect.top), 0,
                        static_cast<UINT>(srcRect.right), static_cast<UINT>(srcRect.bottom), 1};
    list.CopyTextureRegion(&destination, 0, 0, 0, &from, &box);
    if (tracked != GSTexture12::ResourceState::CopySrc)
        texture.TransitionSubresourceToState(list, static_cast<int32_t>(level), GSTexture12::ResourceState::CopySrc,
                                             tracked);

    m_copyFenceValue = m_device.CurrentFenceCounter();
    m_needsFlush = true;
    copyIssued = true;
}

void GSDownloadTexture12::FlushReadback() {
    if (!m_needsFlush) return;
    m_needsFlush = false;
    // Say the copy was recorded at counter 7. If 7 has completed, nothing is left to do; if the
    // counter is still 7, the list is open and must be submitted, as its fence would otherwise
    // never be reached; if it is 8, the list is on its way and a wait is enough.
    if (m_device.CompletedFenceValue() >= m_copyFenceValue) return;
    if (m_copyFenceValue == m_device.CurrentFenceCounter()) m_device.ExecuteCommandListForReadback();
    else m_device.WaitForFence(m_copyFenceValue, ActiveGSOptions.SpinGpuDuringReadbacks);
}

bool GSDownloadTexture12::Map(const GSRect& rect) {
    if (mappedPointer) return true;
    // The pitch is zero until the first copy, so there are no rows to lay out yet.
    if (mappedPitch == 0) return false;
    uint32_t offset = 0, rowBytes = 0, rows = 0;
    RegionLayout(rect, offset, rowBytes, rows);
    // The last row counts without its padding: offset 1024, 4 rows, pitch 512 and 400 bytes a row
    // end at 1024 + 3 * 512 + 400 = 2960. No rows give an empty range, and rows - 1 never wraps.
    const SIZE_T end = rows == 0 ? offset : SIZE_T{offset} + SIZE_T{rows - 1} * mappedPitch + rowBytes;
    const D3D12_RANGE range{offset, end};
    void* mapped = nullptr;
    const HRESULT hr = m_buffer->Map(0, &range, &mapped);
    if (FAILED(hr)) {
        ConsoleErrorf("(GSDownloadTexture12::Map) Map() failed with HRESULT %08X", D3D12ResultCode(hr));
        return false;
    }
    m_mappedRange = range;
    // Direct3D 12 returns the buffer's start whatever the read range, so the rectangle's offset is
    // still to be added.
    mappedPointer = static_cast<const uint8_t*>(mapped);
    return true;
}

void GSDownloadTexture12::Unmap() {
    if (!mappedPointer) return;
    // The empty range tells the runtime that the CPU wrote nothing.
    const D3D12_RANGE nothingWritten{0, 0};
    m_buffer->Unmap(0, &nothingWritten);
    mappedPointer = nullptr;
}
