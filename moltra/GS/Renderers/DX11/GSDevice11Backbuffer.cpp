// GSDevice11: the present of the output texture into the back buffer (or a destination texture), fitted inside
// the light-gun border and drawn through a CRT preset's variant of the present shader.

#include <algorithm>

#include "ext/mqgs/CabinetSettings.h"
#include "ext/mqgs/GsHost.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/Common/GSBorderLayout.h"
#include "moltra/GS/Renderers/DX11/GSDevice11.h"

// Presents a texture as a single quad, either over the window's back buffer or into a given
// destination texture. PresentToBackbuffer first settles the target rectangle and the surface
// size, since the shader constants and the four vertices are both computed from them. It then
// uploads the constants, reserves and writes the vertices, binds the state and draws. With no
// destination it binds no render target itself, so the back buffer must already be bound.
GSPresentConstants GSMakePresentConstants(const GSRectF& source, const GSRectF& target, int32_t sourceWidth,
                                          int32_t sourceHeight, float targetWidth, float targetHeight, float time) {
    GSPresentConstants c;
    c.sourceRect = {source.left, source.top, source.right, source.bottom};
    c.targetRect = {target.left, target.top, target.right, target.bottom};
    // The source rectangle is in fractions of the texture: 0 to 0.5 across a 640-pixel texture
    // gives a size of 320. The target rectangle is already in pixels.
    c.sourceSize = {source.Width() * sourceWidth, source.Height() * sourceHeight};
    c.targetSize = {target.Width(), target.Height()};
    c.targetResolution = {targetWidth, targetHeight};
    c.reciprocalTargetResolution = {1.0f / targetWidth, 1.0f / targetHeight};
    c.sourceResolution = {static_cast<float>(sourceWidth), static_cast<float>(sourceHeight)};
    c.reciprocalSourceResolution = {1.0f / sourceWidth, 1.0f / sourceHeight};
    c.time = {time, time, time, time};
    return c;
}

// Needs at least one rectangle, because ClearView takes a null array to mean the whole view. The
// list is also kept in m_lastBorderRects, which every present empties first.
void GSDevice11::ClearBorderRects(const std::vector<GSRect>& rects) {
    m_lastBorderRects = rects;
    std::vector<D3D11_RECT> clears;
    for (const GSRect& r : rects) clears.push_back({r.left, r.top, r.right, r.bottom});
    static constexpr float kWhite[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    m_context->ClearView(m_swapChainView.Get(), kWhite, clears.data(), static_cast<UINT>(clears.size()));
}

void GSDevice11::PresentToBackbuffer(GSTexture* source, const GSRectF& sourceRect, GSTexture* destination,
                                     const GSRectF& destinationRect, uint32_t shader, float shaderTime, bool linear) {
    GSGlobalPerfCounters.counters[gs_perf_counter::kTextureCopies] += 1;
    CommitClear(source);

    float width = static_cast<float>(window.surfaceWidth), height = static_cast<float>(window.surfaceHeight);
    GSRectF target = destinationRect;
    m_lastBorderRects.clear();
    if (destination) {
        BindRenderTargets(destination, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        width = static_cast<float>(destination->width);
        height = static_cast<float>(destination->height);
    } else {
        // The border applies to the back buffer only. When there is one, the fitted picture
        // replaces the caller's destinationRect altogether.
        const GSBorderLayout border =
            GSFitPictureInBorder(static_cast<int32_t>(width), static_cast<int32_t>(height),
                                 sindenBorderValue().load(std::memory_order_relaxed), GetBorderPictureWidthUnit());
        if (border.bordered) {
            ClearBorderRects({border.bars.begin(), border.bars.end()});
            target = {static_cast<float>(border.picture.left), static_cast<float>(border.picture.top),
                      static_cast<float>(border.picture.right), static_cast<float>(border.picture.bottom)};
        }
    }

    const GSPresentConstants constants =
        GSMakePresentConstants(sourceRect, target, source->width, source->height, width, height, shaderTime);
    // The time is part of the constants, so a moving shaderTime forces an upload even when the
    // rectangles stay the same.
    if (UpdateConstantsIfChanged(m_presentConstants.Get(), &constants, m_presentConstantsCopy.data(), sizeof constants))
        ++m_test.presentConstantUploads;
    BindDepthStencilState(m_convertDepthOff.Get(), 0);
    BindBlendState(m_convertBlends[0xF].Get(), 0);

    // Without room for the quad nothing is drawn, rather than the previous frame's quad again.
    void* vertices = ReserveVertexSpace(sizeof(GSConvertVertex), 4);
    if (!vertices) return;
    GSWriteConvertQuad(vertices, target, sourceRect, width, height);
    CommitVertexSpace(sizeof(GSConvertVertex), 4);

    BindInputLayout(m_presentLayout.Get());
    BindTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
    BindVertexShader(m_presentVertexShader.Get(), nullptr);
    SetPixelResource(0, static_cast<GSTexture11*>(source)->ShaderResourceView());
    SetPixelSampler(linear ? m_linearSampler.Get() : m_pointSampler.Get());

    // A shader number past the end falls back to the last present shader instead of reading
    // outside the array.
    ID3D11PixelShader* pixelShader = m_presentPixelShaders[std::min<size_t>(shader, kPresentShaderCount - 1)].Get();
    const int32_t preset = crtPresetIndex().load(std::memory_order_relaxed);
    // Presets count from 1 and 0 means none, so preset 3 takes entry 2. A preset out of range, or
    // one whose shader is null, keeps the plain present shader, as does any shader other than 0.
    if (shader == 0 && preset > 0 && preset <= static_cast<int32_t>(kCrtShaderCount) && m_crtPixelShaders[preset - 1])
        pixelShader = m_crtPixelShaders[preset - 1].Get();
    BindPixelShader(pixelShader, m_presentConstants.Get());
    GSGlobalPerfCounters.counters[gs_perf_counter::kDrawCalls] += 1;
    CommitPixelResources(true, true);
    m_context->Draw(4, vertexStart);
}
