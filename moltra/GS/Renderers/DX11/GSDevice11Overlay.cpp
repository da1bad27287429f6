// GSDevice11: the user-interface overlay drawn into the back buffer before each present, from the UI layer's
// plain draw records.

#include <algorithm>

#include "ext/mqgs/UiDrawFrame.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/DX11/GSDevice11.h"

namespace {

// Turns the UI layer's lists of vertices, indices and commands into D3D11 draws on the render
// target that is bound at the time. FinishPresent calls DrawOverlayUi once BeginPresent has bound
// the back buffer. A list goes into the shared streaming buffers by the reserve, copy and commit
// steps, and its commands then draw with offsets from the place where the list landed. State
// changes go through the bound-state cache, so later draws still know what the context holds.
constexpr uint32_t kOverlayVertexStride = sizeof(UiDrawVertex);
constexpr uint32_t kStreamAlignment = 32;  // the stream position after an overlay batch

// Divides instead of masking, so the alignment may be a vertex stride that is not a power of two:
// alignUp(50, 20) is 69 / 20 * 20 = 60.
uint32_t alignUp(uint32_t value, uint32_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

}  // namespace

void GSDevice11::DrawOverlayUi(const UiDrawFrame& frame) {
    if (frame.lists.empty()) return;
    UpdateImGuiTextures();

    const float w = frame.displayWidth, h = frame.displayHeight;
    // Maps pixels to clip space with the origin at the top left: at width 1920, x = 0 gives -1,
    // 960 gives 0 and 1920 gives 1, while y runs from 1 at the top down to -1.
    const std::array<float, 16> projection = {2.0f / w, 0.0f,      0.0f, 0.0f,  //
                                              0.0f,     -2.0f / h, 0.0f, 0.0f,  //
                                              0.0f,     0.0f,      0.5f, 0.0f,  //
                                              -1.0f,    1.0f,      0.5f, 1.0f};
    UpdateConstantsIfChanged(m_imguiConstants.Get(), projection.data(), m_overlayProjectionCopy.data(),
                             sizeof projection);

    BindInputLayout(m_imguiLayout.Get());
    BindTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    BindVertexShader(m_imguiVertexShader.Get(), m_imguiConstants.Get());
    BindPixelShader(m_imguiPixelShader.Get(), nullptr);
    BindBlendState(m_imguiBlend.Get(), 0);
    BindDepthStencilState(m_convertDepthOff.Get(), 0);
    SetPixelSampler(m_linearSampler.Get());

    for (const UiDrawList& list : frame.lists) {
        const auto vertexTotal = static_cast<uint32_t>(list.vertices.size());
        const auto indexTotal = static_cast<uint32_t>(list.indices.size());
        if (vertexTotal == 0 || indexTotal == 0) continue;
        // A batch whose end, kept on the stream's alignment, would pass the buffer's end starts it again.
        const uint64_t end =
            uint64_t{alignUp(m_vertexPosition, kOverlayVertexStride)} + uint64_t{vertexTotal} * kOverlayVertexStride;
        // The clamp keeps the rounding within 32 bits for a huge list. Moving the position to the
        // buffer's end makes the next reservation start at 0 with a discarding map.
        if (alignUp(static_cast<uint32_t>(std::min<uint64_t>(end, UINT32_MAX - kStreamAlignment)), kStreamAlignment) >
            kStreamVertexBytes)
            m_vertexPosition = kStreamVertexBytes;
        void* vertices = ReserveVertexSpace(kOverlayVertexStride, vertexTotal);
        if (!vertices) continue;
        GSStreamCopy(vertices, list.vertices.data(), size_t{vertexTotal} * kOverlayVertexStride);
        CommitVertexSpace(kOverlayVertexStride, vertexTotal);
        m_vertexPosition = alignUp(m_vertexPosition, kStreamAlignment);
        uint16_t* indices = ReserveIndexSpace(indexTotal);
        if (!indices) continue;
        std::memcpy(indices, list.indices.data(), size_t{indexTotal} * sizeof(uint16_t));
        CommitIndexSpace(indexTotal);

        for (const UiDrawCommand& cmd : list.commands) {
            const GSRect clip{static_cast<int32_t>(cmd.clipLeft), static_cast<int32_t>(cmd.clipTop),
                              static_cast<int32_t>(cmd.clipRight), static_cast<int32_t>(cmd.clipBottom)};
            // Truncation to whole pixels can empty a thin clip: 10.2 to 10.9 becomes 10 to 10,
            // which no pixel can pass.
            if (clip.right <= clip.left || clip.bottom <= clip.top) continue;
            if (clip != m_bound.scissor) {
                const D3D11_RECT rect{clip.left, clip.top, clip.right, clip.bottom};
                m_context->RSSetScissorRects(1, &rect);
                m_bound.scissor = clip;
            }
            // The UI layer names a texture by its ApiHandle: here its shader-resource view.
            SetPixelResource(0, static_cast<ID3D11ShaderResourceView*>(cmd.texture));
            CommitPixelResources(true, true);
            // The list's indices count from its own first vertex, so both stream positions are
            // added at the draw.
            m_context->DrawIndexed(cmd.elementCount, cmd.indexOffset + indexStart,
                                   static_cast<INT>(cmd.vertexOffset + vertexStart));
        }
        GSGlobalPerfCounters.counters[gs_perf_counter::kDrawCalls] += static_cast<double>(list.commands.size());
    }
}
