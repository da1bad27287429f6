#pragma once

// D3D12CommandList: one graphics command list of the device, with the newer interfaces of it that the runtime
// offers. The device records everything through it. Neither runtime of this project offers
// ID3D12GraphicsCommandList3 or 4 (nor makes a list asked for by List4's id), so a list is made as an
// ID3D12GraphicsCommandList and asked for List4 and, with enhanced barriers, List7.
//
// Render passes use the runtime's when it has them. Without them a pass is what Direct3D 12 itself makes of one on
// a device of render-pass tier 0: its begin binds the targets whose access is not NO_ACCESS (the depth view when
// depth or stencil is accessed), records a clear for each CLEAR begin (depth and stencil flags as given) and a
// discard for each DISCARD begin; PRESERVE records nothing. Its end records a discard for each DISCARD end and
// nothing else. Resolves are not performed.
//
// A command log, when one is attached and on, receives every barrier, clear, copy and pass begin and end in the
// order recorded, and every submission of a list.

#include <cstdint>
#include <vector>

#include "platform/d3d12/D3D12Api.h"

struct D3D12RecordedCommand {
    enum class Kind : uint8_t {
        Transition,       // legacy transition: before and after are D3D12_RESOURCE_STATES
        UavBarrier,       // legacy unordered-access barrier
        AliasingBarrier,  // legacy aliasing barrier: resource is the one before
        TextureBarrier,   // enhanced: before and after are D3D12_BARRIER_LAYOUTs
        BufferBarrier,    // enhanced: before and after are D3D12_BARRIER_ACCESS bits
        ClearRenderTarget,
        ClearDepthStencil,  // before: the clear flags, after: the stencil value, bytes: the rectangles
        CopyBuffer,   // bytes from source offset to destination offset
        CopyTexture,  // subresource of the destination, from the source's
        CopyResource,  // every subresource of the destination, from the source's
        BeginRenderPass,  // targets; resource: the first target's; before, after: the accesses (see PassAccessOf)
        EndRenderPass,
        DiscardResource,
        SetRootSignature,
        SetDescriptorTable,  // subresource: the root parameter
        SetPipeline,
        FixedFunctionState,  // before: the device's dirty bits bound
        Execute,  // the list submitted alone on a queue
        Draw,         // before: vertices, after: the first vertex
        DrawIndexed,  // before: indices, after: the first index, sourceOffset: the base vertex
    };
    Kind kind;
    ID3D12Resource* resource = nullptr;  // of the barrier, or the copy's destination
    ID3D12Resource* source = nullptr;    // of a copy
    uint32_t subresource = 0;            // of a barrier or the destination of a texture copy
    uint32_t before = 0;
    uint32_t after = 0;
    uint64_t destinationOffset = 0;
    uint64_t sourceOffset = 0;
    uint64_t bytes = 0;
    uint32_t targets = 0;  // of a pass begin: colour targets, plus 0x100 with a depth target
};

// The accesses of a pass in one word: colour target 0 in bits 0-3, target 1 in bits 4-7, depth in bits 8-11,
// stencil in bits 12-15; 0xF where the pass has no such target.
constexpr uint32_t PassAccessOf(uint32_t word, uint32_t field) {
    return (word >> (4 * field)) & 0xF;
}
inline constexpr uint32_t kPassDepthField = 2;
inline constexpr uint32_t kPassStencilField = 3;

struct D3D12CommandLog {
    bool enabled = false;
    std::vector<D3D12RecordedCommand> commands;
};

class D3D12CommandList {
public:
    // A direct list on the allocator, open (as CreateCommandList leaves it).
    HRESULT Create(ID3D12Device* device, ID3D12CommandAllocator* allocator, bool enhancedBarriers);
    void Release();

    explicit operator bool() const { return m_list != nullptr; }
    // The list itself, for the calls that are not logged.
    ID3D12GraphicsCommandList* operator->() const { return m_list.Get(); }
    ID3D12GraphicsCommandList* Get() const { return m_list.Get(); }
    ID3D12GraphicsCommandList4* List4() const { return m_list4.Get(); }
    ID3D12GraphicsCommandList7* List7() const { return m_list7.Get(); }

    void SetLog(D3D12CommandLog* log) { m_log = log; }

    void ResourceBarrier(UINT count, const D3D12_RESOURCE_BARRIER* barriers);
    // Enhanced barriers: only on a list that has List7.
    void Barrier(UINT32 count, const D3D12_BARRIER_GROUP* groups);
    void ClearRenderTargetView(D3D12_CPU_DESCRIPTOR_HANDLE view, const FLOAT color[4], UINT rectCount,
                               const D3D12_RECT* rects, ID3D12Resource* resource);
    void ClearDepthStencilView(D3D12_CPU_DESCRIPTOR_HANDLE view, D3D12_CLEAR_FLAGS flags, FLOAT depth, UINT8 stencil,
                               UINT rectCount, const D3D12_RECT* rects, ID3D12Resource* resource);
    void CopyBufferRegion(ID3D12Resource* destination, UINT64 destinationOffset, ID3D12Resource* source,
                          UINT64 sourceOffset, UINT64 bytes);
    void CopyTextureRegion(const D3D12_TEXTURE_COPY_LOCATION* destination, UINT x, UINT y, UINT z,
                           const D3D12_TEXTURE_COPY_LOCATION* source, const D3D12_BOX* box);
    void CopyResource(ID3D12Resource* destination, ID3D12Resource* source);
    // The resources are those of the views (colour targets in order, then the depth target): a list without
    // List4 discards them.
    void BeginRenderPass(UINT renderTargetCount, const D3D12_RENDER_PASS_RENDER_TARGET_DESC* renderTargets,
                         const D3D12_RENDER_PASS_DEPTH_STENCIL_DESC* depthStencil, D3D12_RENDER_PASS_FLAGS flags,
                         ID3D12Resource* const* targetResources, ID3D12Resource* depthResource);
    void EndRenderPass();
    void SetGraphicsRootSignature(ID3D12RootSignature* rootSignature);
    void SetGraphicsRootDescriptorTable(UINT parameter, D3D12_GPU_DESCRIPTOR_HANDLE table);
    void SetPipelineState(ID3D12PipelineState* pipeline);
    void DrawInstanced(UINT vertices, UINT instances, UINT firstVertex, UINT firstInstance);
    void DrawIndexedInstanced(UINT indices, UINT instances, UINT firstIndex, INT baseVertex, UINT firstInstance);
    // Records nothing on the list: the log's note that the device bound the fixed-function state of these bits.
    void LogFixedFunctionState(uint32_t bits) { log({.kind = D3D12RecordedCommand::Kind::FixedFunctionState, .before = bits}); }
    // Submits the (closed) list alone.
    void ExecuteOn(ID3D12CommandQueue* queue);

private:
    bool logging() const { return m_log && m_log->enabled; }
    void log(const D3D12RecordedCommand& command) {
        if (logging()) m_log->commands.push_back(command);
    }

    D3DRef<ID3D12GraphicsCommandList> m_list;
    D3DRef<ID3D12GraphicsCommandList4> m_list4;
    D3DRef<ID3D12GraphicsCommandList7> m_list7;
    D3D12CommandLog* m_log = nullptr;
    // What the open pass discards at its end (a list without List4).
    std::vector<ID3D12Resource*> m_endDiscards;
};
