// The Direct3D 12 device's hardware draws on libvkd3d and lavapipe with unchanged state: one small untextured
// triangle drawn again and again through GSDevice12::ExecuteHWDraw, against a minimal loop on a list of its own
// that records the same pipeline and root arguments once and then, for each draw, writes the same vertices and
// indices into a mapped upload buffer and records the same indexed draw, and against that loop binding the root
// signature's three descriptor tables once a round as well: on libvkd3d and lavapipe the draws of a list with
// descriptor tables bound execute several times slower, with the runtime's thread copying into freshly faulted
// memory, whoever records them. Each round records its draws, executes them and waits; draws per second, median of
// interleaved rounds. It also prints the commands the device records for the second of two identical draws. The
// hardware-draw shaders come from the cache folder the Windows test program fills with Wine's compiler.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "bench/BenchTiming.h"
#include "bench/D3D12BenchScratch.h"
#include "ext/mqgs/RendererFolders.h"
#include "moltra/GS/GSState.h"
#include "moltra/GS/Renderers/DX12/GSDevice12.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::secondsSince;

// The side of the square target in pixels. The viewport, the scissors and the vertex scale derive
// from it, so the geometry keeps its size in pixels when it changes.
constexpr int32_t kSize = 64;
// Sizes the upload buffer of MinimalLoop as well as the round, so both sides record the same
// number of draws.
constexpr int kDrawsPerRound = 4000;
constexpr int kRounds = 7;
// The stride the minimal loop gives its vertex buffer view. It has to equal sizeof(GSVertexGuest),
// because the loop copies whole GSVertexGuest arrays at steps of 3 * kVertexBytes.
constexpr uint32_t kVertexBytes = 32;

// Takes whole pixels and stores sixteenths of a pixel: x = 8 becomes 128. The field is 16 bits
// wide, so a coordinate from 4096 up would wrap. Fields not set here stay zero.
GSVertexGuest vertex(int x, int y) {
    GSVertexGuest v{};
    v.XYZ.X = static_cast<uint16_t>(x * 16);
    v.XYZ.Y = static_cast<uint16_t>(y * 16);
    v.RGBAQ.R = 0xFF;
    v.RGBAQ.A = 0x80;
    v.RGBAQ.Q = 1.0f;
    return v;
}

// The packet points into this object's own vertex and index arrays, so a Scene has to stay where
// it was built: a copy's packet would still point at the arrays of the first one.
struct Scene {
    GSVertexGuest vertices[3] = {vertex(0, 0), vertex(8, 0), vertex(0, 8)};
    uint16_t indices[3] = {0, 1, 2};
    GSHWDrawPacket packet;

    explicit Scene(GSTexture* target) {
        packet.render_target = target;
        packet.vertex_array = vertices;
        packet.index_array = indices;
        packet.vertex_count = 3;
        packet.index_count = 3;
        packet.indices_per_primitive = 3;
        packet.scissor_rect = packet.drawarea = {0, 0, kSize, kSize};
        packet.topology = 2;
        packet.ps.set_tfx(4);  // the vertex colour alone
        packet.ps.set_no_color1(1);
        packet.colormask = 0xF;
        // 64 pixels are 1024 position units, and 2 / 1024 scales them to the 2-unit width of clip
        // space. The 8-pixel edge, 128 units, comes to 0.25 of it.
        packet.cb_vs.vertex_scale[0] = packet.cb_vs.vertex_scale[1] = 2.0f / (kSize * 16);
        packet.cb_vs.vertex_offset[0] = packet.cb_vs.vertex_offset[1] = 1.0f;
    }
    // Takes the shader selectors and the colour mask from the packet, so a change to the scene
    // reaches the minimal loop's pipeline too. The bits are set by hand and have to be kept in
    // step with the packet.
    HWPipelineSelector selector() const {
        HWPipelineSelector s;
        s.ps = packet.ps;
        s.vs = packet.vs;
        s.colorMask = packet.colormask;
        s.bits = 2 | d3d12_selector::kColorTarget;
        return s;
    }
};

// Both times run from the same start, so recording is a part of total, and the difference is what
// submitting and waiting took.
struct RoundTimes {
    double recording = 0, total = 0;  // seconds
};

// Reads the clock once after the last draw call and again after the execution, to split the cost
// of recording from the whole round.
RoundTimes deviceRound(GSDevice12& device, Scene& scene) {
    const auto start = Clock::now();
    for (int i = 0; i < kDrawsPerRound; ++i) device.ExecuteHWDraw(scene.packet);
    const double recording = secondsSince(start);
    device.ExecuteCommandListEndingRenderPass(true);
    return {recording, secondsSince(start)};
}

// The minimal loop: its own allocator, list, fence and upload buffer. With tables, it also binds two shader-visible
// heaps of the device's per-frame sizes and the TFX root signature's three descriptor tables once a round (the
// null texture's view and a sampler in them), as every draw of the device that samples must.
class MinimalLoop {
public:
    // Every step that can fail feeds m_ok, and the && chains stop at the first failure, so no call
    // goes through an object that was not created. A caller has to check ok() before round().
    MinimalLoop(GSDevice12& device, const Scene& scene, GSTexture12* target, bool tables)
        : m_device(device), m_target(target) {
        ID3D12Device* d = device.Device();
        // A new command list starts open. It is closed here so that round() can begin with Reset,
        // which needs a closed list, the first time as well as later.
        m_ok = SUCCEEDED(d->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                                   D3D12_IID_PPV(ID3D12CommandAllocator, m_allocator))) &&
               SUCCEEDED(d->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, m_allocator.Get(), nullptr,
                                              D3D12_IID_PPV(ID3D12GraphicsCommandList, m_list))) &&
               SUCCEEDED(m_list->Close()) &&
               SUCCEEDED(d->CreateFence(0, D3D12_FENCE_FLAG_NONE, D3D12_IID_PPV(ID3D12Fence, m_fence)));
        // An empty result clears m_ok below, which main reports as a pipeline absent from the
        // cache folder.
        m_pipeline = device.CreateHWPipeline(scene.selector());
        // For 4000 draws this is 512 + 4000 * 104 = 416512 bytes. The round uses 768 + 4000 * (96
        // + 6) = 408768: the 8 bytes allowed for each draw's 6 bytes of indices also cover the
        // geometry starting at 768 instead of 512.
        const uint64_t bytes = 512 + uint64_t{kDrawsPerRound} * (3 * kVertexBytes + 8);
        D3D12_HEAP_PROPERTIES upload{};
        upload.Type = D3D12_HEAP_TYPE_UPLOAD;
        const D3D12_RESOURCE_DESC desc = D3D12BufferDesc(bytes);
        // The buffer is mapped once and stays mapped, so the rounds write to it without a Map
        // call. Direct3D 12 requires an upload heap's buffer to be created in the generic read
        // state.
        m_ok = m_ok && m_pipeline &&
               SUCCEEDED(d->CreateCommittedResource(&upload, D3D12_HEAP_FLAG_NONE, &desc,
                                                    D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                                    D3D12_IID_PPV(ID3D12Resource, m_buffer))) &&
               SUCCEEDED(m_buffer->Map(0, nullptr, reinterpret_cast<void**>(&m_mapped)));
        // The heaps are as large as the device's own, but only the first kTableViews views and one
        // sampler are filled.
        if (m_ok && tables) {
            const D3D12_DESCRIPTOR_HEAP_DESC views{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV,
                                                   GSDevice12::kFrameDescriptors,
                                                   D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
            const D3D12_DESCRIPTOR_HEAP_DESC samplers{D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER,
                                                      GSDevice12::kFrameSamplerDescriptors,
                                                      D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
            m_ok = SUCCEEDED(d->CreateDescriptorHeap(&views, D3D12_IID_PPV(ID3D12DescriptorHeap, m_views))) &&
                   SUCCEEDED(d->CreateDescriptorHeap(&samplers, D3D12_IID_PPV(ID3D12DescriptorHeap, m_samplers)));
            if (m_ok) {
                const UINT step = d->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
                for (UINT i = 0; i < kTableViews; ++i) {
                    D3D12_CPU_DESCRIPTOR_HANDLE to = m_views->GetCPUDescriptorHandleForHeapStart();
                    // The size of a descriptor depends on the device, so slots are found by its
                    // increment: with a step of 32, slot 3 lies 96 bytes past the start.
                    to.ptr += i * step;
                    d->CopyDescriptorsSimple(1, to, device.NullTexture()->Srv().Cpu(),
                                             D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
                }
                d->CopyDescriptorsSimple(1, m_samplers->GetCPUDescriptorHandleForHeapStart(),
                                         device.LinearSampler().Cpu(), D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER);
            }
        }
        // After a failure m_mapped may still be null, so the constants below must not be written.
        if (!m_ok) return;
        // Constants at 0 (vertex) and 256 (pixel); geometry after them.
        std::memcpy(m_mapped, &scene.packet.cb_vs, GSDevice12::kVertexConstantBytes);
        // Constant buffer addresses have to be multiples of 256. The vertex constants must
        // therefore fit in 256 bytes, and the pixel constants in the 512 bytes before the geometry
        // at 768.
        std::memcpy(m_mapped + 256, &scene.packet.cb_ps, GSDevice12::kPixelConstantBytes);
    }
    bool ok() const { return m_ok; }

    // Needs ok(). Resetting the allocator and overwriting the buffer are allowed only because the
    // previous round did not return until the GPU had finished with both.
    RoundTimes round(const Scene& scene) {
        const auto start = Clock::now();
        m_allocator->Reset();
        // Passing the pipeline to Reset makes it the list's initial one, so no separate call sets
        // it.
        m_list->Reset(m_allocator.Get(), m_pipeline.Get());
        const D3D12_GPU_VIRTUAL_ADDRESS base = m_buffer->GetGPUVirtualAddress();
        // Comes before every root argument, because a reset list has no root signature and the
        // arguments are laid out by it.
        m_list->SetGraphicsRootSignature(m_device.TfxRootSignature());
        // m_views is set only when the object was built with tables, so it serves as the flag. The
        // heaps are bound before the tables, whose handles point into them.
        if (m_views) {
            ID3D12DescriptorHeap* const heaps[] = {m_views.Get(), m_samplers.Get()};
            m_list->SetDescriptorHeaps(2, heaps);
            // The source and palette table, the sampler table, the target-read table (views and storage).
            m_list->SetGraphicsRootDescriptorTable(4, m_views->GetGPUDescriptorHandleForHeapStart());
            m_list->SetGraphicsRootDescriptorTable(5, m_samplers->GetGPUDescriptorHandleForHeapStart());
            // Parameters 4 and 6 start at the same slot, so the kTableViews null views have to
            // cover the longer of the two tables.
            m_list->SetGraphicsRootDescriptorTable(6, m_views->GetGPUDescriptorHandleForHeapStart());
        }
        m_list->SetGraphicsRootConstantBufferView(0, base);
        m_list->SetGraphicsRootConstantBufferView(1, base + 256);
        const uint32_t geometry = 768;
        const uint32_t vertexBytes = kDrawsPerRound * 3 * kVertexBytes;
        const D3D12_VERTEX_BUFFER_VIEW vertices{base + geometry, vertexBytes, kVertexBytes};
        // The indices follow all the vertices: 768 + 384000 puts them at byte 384768, and they
        // take 24000 bytes.
        const D3D12_INDEX_BUFFER_VIEW indices{base + geometry + vertexBytes, kDrawsPerRound * 6, DXGI_FORMAT_R16_UINT};
        m_list->IASetVertexBuffers(0, 1, &vertices);
        m_list->IASetIndexBuffer(&indices);
        m_list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
        // No barrier is recorded in this list, so the target must already be in the render target
        // state, which main arranges before the first round.
        const D3D12_CPU_DESCRIPTOR_HANDLE view = m_target->WriteDescriptor().Cpu();
        m_list->OMSetRenderTargets(1, &view, FALSE, nullptr);
        const D3D12_VIEWPORT viewport{0, 0, kSize, kSize, 0, 1};
        const D3D12_RECT scissor{0, 0, kSize, kSize};
        m_list->RSSetViewports(1, &viewport);
        // A reset list has an empty scissor, so without this call nothing would be drawn.
        m_list->RSSetScissorRects(1, &scissor);
        uint8_t* const vertexOut = m_mapped + geometry;
        uint8_t* const indexOut = vertexOut + vertexBytes;
        for (int i = 0; i < kDrawsPerRound; ++i) {
            std::memcpy(vertexOut + i * 3 * kVertexBytes, scene.vertices, sizeof scene.vertices);
            std::memcpy(indexOut + i * 6, scene.indices, sizeof scene.indices);
            // The stored indices are 0, 1, 2 for each draw, and the base vertex moves them to that
            // draw's own copy: draw 2 reads indices 6 to 8 and adds 6, reaching vertices 6 to 8.
            m_list->DrawIndexedInstanced(3, 1, static_cast<UINT>(i * 3), static_cast<INT>(i * 3), 0);
        }
        m_list->Close();
        const double recording = secondsSince(start);
        ID3D12CommandList* const lists[] = {m_list.Get()};
        m_device.CommandQueue()->ExecuteCommandLists(1, lists);
        // The signal is queued behind the list on the same queue, so the fence reaches this value
        // only once the list has finished.
        m_device.CommandQueue()->Signal(m_fence.Get(), ++m_fenceValue);
        // Spins instead of sleeping on an event, so the time a thread takes to wake is not
        // measured.
        while (m_fence->GetCompletedValue() < m_fenceValue) {
        }
        return {recording, secondsSince(start)};
    }

private:
    // The device and the target are borrowed, and both must be alive for every call of round().
    GSDevice12& m_device;
    GSTexture12* m_target;
    D3DRef<ID3D12CommandAllocator> m_allocator;
    D3DRef<ID3D12GraphicsCommandList> m_list;
    D3DRef<ID3D12Fence> m_fence;
    D3DRef<ID3D12PipelineState> m_pipeline;
    D3DRef<ID3D12Resource> m_buffer;
    D3DRef<ID3D12DescriptorHeap> m_views, m_samplers;
    static constexpr UINT kTableViews = 5;
    uint8_t* m_mapped = nullptr;
    // The last value signalled. The fence is created at 0 and the first round signals 1, so a
    // round never mistakes an earlier signal for its own.
    uint64_t m_fenceValue = 0;
    bool m_ok = false;
};

// The names are looked up by the enum's numeric value, so they have to stand in the order of
// D3D12RecordedCommand::Kind. A value past the end gives "?".
const char* kindName(D3D12RecordedCommand::Kind kind) {
    static const char* const names[] = {"Transition",
                                        "UavBarrier",
                                        "AliasingBarrier",
                                        "TextureBarrier",
                                        "BufferBarrier",
                                        "ClearRenderTarget",
                                        "ClearDepthStencil",
                                        "CopyBuffer",
                                        "CopyTexture",
                                        "CopyResource",
                                        "BeginRenderPass",
                                        "EndRenderPass",
                                        "DiscardResource",
                                        "SetRootSignature",
                                        "SetDescriptorTable",
                                        "SetPipeline",
                                        "FixedFunctionState",
                                        "Execute",
                                        "Draw",
                                        "DrawIndexed"};
    const auto index = static_cast<size_t>(kind);
    return index < sizeof names / sizeof names[0] ? names[index] : "?";
}

}  // namespace

int main() {
    // Declared first because the shader copy below needs its folders, and destroyed last, after
    // the device has been shut down.
    const bench::D3D12Scratch scratch("d3d12_draws");
    // The hardware-draw shader itself: its bytecode in the cache is keyed by its text.
    std::filesystem::copy_file(std::filesystem::path(CORVANE_SHADER_DIR) / "dx11/tfx.fx",
                               std::filesystem::path(ActiveRendererFolders().resources) / "shaders/dx11/tfx.fx",
                               std::filesystem::copy_options::overwrite_existing);
    return scratch.RunOnDevice([&](GSDevice12& device) {
        int status = 0;
        std::unique_ptr<GSTexture> target(
            device.AllocateTexture(gs_texture_usage::kRenderTarget, kSize, kSize, 1, gs_texture_format::kColor));
        device.DeferColorClear(target.get(), 0xFF000000);
        Scene scene(target.get());
        MinimalLoop minimal(device, scene, static_cast<GSTexture12*>(target.get()), false);
        MinimalLoop withTables(device, scene, static_cast<GSTexture12*>(target.get()), true);
        if (!minimal.ok() || !withTables.ok()) {
            std::fprintf(stderr, "the plain hardware-draw pipeline is not in the cache folder\n");
            status = 1;
        } else {
            // The second of two identical draws.
            D3D12CommandLog& log = device.TestControls().commandLog;
            log.enabled = true;
            device.ExecuteHWDraw(scene.packet);
            // The first draw may have to set up state. Dropping its commands leaves only what an
            // identical draw records again.
            log.commands.clear();
            device.ExecuteHWDraw(scene.packet);
            log.enabled = false;
            std::printf("commands recorded for the second of two identical draws:");
            for (const D3D12RecordedCommand& c : log.commands) std::printf(" %s", kindName(c.kind));
            const bool drawAlone =
                log.commands.size() == 1 && log.commands[0].kind == D3D12RecordedCommand::Kind::DrawIndexed;
            std::printf(" (goal: the draw alone%s)\n", drawAlone ? "" : ", NOT MET");
            device.ExecuteCommandListEndingRenderPass(true);
            // The minimal loops rely on this state. The barrier is recorded in the device's own
            // list, and the execution below submits it before any of their lists.
            static_cast<GSTexture12*>(target.get())
                ->TransitionToState(device.MainCommandList(), GSTexture12::ResourceState::RenderTarget);
            device.ExecuteCommandList(GSDevice12::WaitMode::Spin);

            std::printf(
                "one 8 x 8 untextured triangle into a %d x %d target, %d draws a round, each round "
                "executed and waited for, %d rounds interleaved (median); shared machine\n",
                kSize, kSize, kDrawsPerRound, kRounds);
            // One untimed round of each kind, so that first-use costs stay out of the medians.
            deviceRound(device, scene);  // warm-up
            minimal.round(scene);
            withTables.round(scene);
            std::vector<double> ours, loop, oursRecording, loopRecording, tabled;
            for (int round = 0; round < kRounds; ++round) {
                // The three run in turn, a then b then c, so a change in the machine's load falls
                // on all of them instead of on one.
                const RoundTimes a = deviceRound(device, scene), b = minimal.round(scene), c = withTables.round(scene);
                ours.push_back(a.total);
                oursRecording.push_back(a.recording);
                loop.push_back(b.total);
                loopRecording.push_back(b.recording);
                tabled.push_back(c.total);
            }
            // A median round of 0.02 s would give 4000 / 0.02 = 200000 draws a second. With 7
            // rounds the median is the fourth fastest.
            const double oursRate = kDrawsPerRound / bench::median(ours);
            const double loopRate = kDrawsPerRound / bench::median(loop);
            std::printf(
                "recorded and executed: ExecuteHWDraw %10.0f draws/s, minimal loop %10.0f draws/s, ratio "
                "%.2f (goal 0.50)%s\n",
                oursRate, loopRate, oursRate / loopRate, oursRate / loopRate >= 0.5 ? "" : " NOT MET");
            const double tabledRate = kDrawsPerRound / bench::median(tabled);
            std::printf(
                "recorded and executed: minimal loop with descriptor tables %10.0f draws/s; "
                "ExecuteHWDraw against it: ratio %.2f\n",
                tabledRate, oursRate / tabledRate);
            const double oursRecordRate = kDrawsPerRound / bench::median(oursRecording);
            const double loopRecordRate = kDrawsPerRound / bench::median(loopRecording);
            std::printf(
                "recording alone:       ExecuteHWDraw %10.0f draws/s, minimal loop %10.0f draws/s, ratio "
                "%.2f\n",
                oursRecordRate, loopRecordRate, oursRecordRate / loopRecordRate);
        }
        // Lets the GPU finish before the target is released. The scene and the loops still hold
        // its bare pointer after that, so none of them may draw again.
        device.ExecuteCommandList(GSDevice12::WaitMode::Spin);
        target.reset();
        // Only a failed set-up gives 1: a goal that is not met is printed but leaves the status at
        // 0.
        return status;
    });
}
