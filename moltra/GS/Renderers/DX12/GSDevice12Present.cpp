// GSDevice12's presentation: the flip-discard swap chain on a Win32 window (2 buffers, 3 for mailbox), the
// present cycle of BeginPresent and FinishPresent, and the UI overlay drawn into the back buffer. The Linux build
// has no Win32 windows and makes no swap chain: each frame's work is still executed. A lost device is final:
// every later BeginPresent answers 2.

#include <cstring>

#include "common/AssertionFailure.h"
#include "common/Console.h"
#include "common/ErrorDesc.h"
#include "ext/mqgs/GsHost.h"
#include "ext/mqgs/ImGuiManager.h"
#include "ext/mqgs/UiDrawFrame.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/DX11/GSD3DNames.h"
#include "moltra/GS/Renderers/DX12/GSDevice12.h"

namespace {

using State = GSTexture12::ResourceState;

// Takes a finished frame to the window. BeginPresent clears and binds the current back buffer,
// drawing follows, and FinishPresent adds the overlay, returns the buffer to the present state,
// executes the command list and presents. m_currentSwapChainBuffer must keep step with DXGI's own
// rotation, so it advances once per present and returns to 0 when the buffers are wrapped anew.
// Before buffers are released, resized or replaced, the work recorded against them is executed. An
// execution is followed by InvalidateCachedState where the device goes on drawing, since a fresh
// command list has nothing bound.
constexpr UINT kFifoBufferCount = 2;
constexpr UINT kMailboxBufferCount = 3;
// The two tearing flags belong together: DXGI takes the present flag only at sync interval 0 and
// on a swap chain created with the other flag.
constexpr UINT kAllowTearing = 0x200;             // DXGI_PRESENT_ALLOW_TEARING
constexpr UINT kSwapChainAllowTearing = 0x800;   // DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING
constexpr uint32_t kOverlayVertexStride = sizeof(UiDrawVertex);

// Only these two codes make FinishPresent give up the device; it lets other present failures pass.
bool isDeviceLoss(HRESULT result) {
    const auto code = static_cast<uint32_t>(result);
    return code == d3d_value::kErrorDeviceRemoved || code == d3d_value::kErrorDeviceReset;
}

}  // namespace

// Guards the code that indexes m_swapChainBuffers, which is empty without a chain.
bool GSDevice12::HasSwapChain() const {
#if defined(_WIN32)
    return m_swapChain != nullptr;
#else
    return false;
#endif
}

// FIFO gives interval 1 and no flags. Disabled vsync gives interval 0, with the tearing flag 0x200
// if tearing is in use. Mailbox gives interval 0 and no flags, so a newer frame replaces a waiting
// one without tearing.
GSDevice12::PresentParameters GSDevice12::PresentParametersFor(uint8_t mode, bool usingTearing) {
    return {mode == gs_vsync_mode::kFifo ? 1u : 0u,
            mode == gs_vsync_mode::kDisabled && usingTearing ? kAllowTearing : 0u};
}

// The vector owns these raw pointers. DXGI refuses to resize a chain while references to its
// buffers remain, so this runs before ResizeBuffers and before the chain is released.
void GSDevice12::DestroySwapChainRTVs() {
    for (GSTexture12* buffer : m_swapChainBuffers) {
        buffer->Destroy(false);
        delete buffer;
    }
    m_swapChainBuffers.clear();
    m_currentSwapChainBuffer = 0;
}

#if defined(_WIN32)

// Tries exclusive fullscreen where a mode is found and falls back to a windowed chain. On success
// the buffers are wrapped, the surface size is recorded and a first frame has been presented. A
// window that is not native gives false.
bool GSDevice12::CreateSwapChain() {
    if (window.kind != RenderWindowDesc::Native) return false;
    const HWND hwnd = static_cast<HWND>(window.windowHandle);
    RECT client{};
    GetClientRect(hwnd, &client);

    DXGI_MODE_DESC mode{};
    D3DRef<IDXGIOutput> output;
    m_exclusiveFullscreen = FindExclusiveFullscreenMode(m_dxgiFactory.Get(), hwnd, &mode, &output);
    // The mode is lowered in the member itself, so both the buffer count below and the later
    // present parameters follow it.
    if (m_exclusiveFullscreen && vsyncMode == gs_vsync_mode::kMailbox) {
        ConsoleWarningf("D3D12: Using FIFO instead of Mailbox vsync due to exclusive fullscreen.");
        vsyncMode = gs_vsync_mode::kFifo;
    }
    // DXGI does not allow tearing presents in exclusive fullscreen.
    m_usingTearing = m_tearingSupported && !m_exclusiveFullscreen;

    DXGI_SWAP_CHAIN_DESC1 desc{};
    desc.Width = static_cast<UINT>(client.right - client.left);
    desc.Height = static_cast<UINT>(client.bottom - client.top);
    desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    // The count is fixed when the chain is made, since resizing keeps it. That is why SetVSyncMode
    // rebuilds the chain when mailbox is entered or left.
    desc.BufferCount = vsyncMode == gs_vsync_mode::kMailbox ? kMailboxBufferCount : kFifoBufferCount;
    desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;

    HRESULT hr = E_FAIL;
    if (m_exclusiveFullscreen) {
        ConsoleInfof("D3D12: Creating a %dx%d exclusive fullscreen swap chain", mode.Width, mode.Height);
        const DXGI_SWAP_CHAIN_FULLSCREEN_DESC fullscreen = ExclusiveFullscreenDesc(mode);
        desc.Width = mode.Width;
        desc.Height = mode.Height;
        // Under Direct3D 12 a swap chain is created on the command queue, not on the device.
        hr = m_dxgiFactory->CreateSwapChainForHwnd(m_commandQueue.Get(), hwnd, &desc, &fullscreen, output.Get(),
                                                   m_swapChain.ReleaseAndGetAddressOf());
        if (FAILED(hr)) {
            ConsoleWarningf("D3D12: Failed to create fullscreen swap chain, trying windowed.");
            // Everything chosen for fullscreen is undone, so that the windowed attempt below
            // starts clean. With a 1920x1080 mode and a 1280x720 client area, the size goes back
            // to 1280x720.
            m_exclusiveFullscreen = false;
            m_usingTearing = m_tearingSupported;
            desc.Width = static_cast<UINT>(client.right - client.left);
            desc.Height = static_cast<UINT>(client.bottom - client.top);
        }
    }
    // A second test rather than an else, so that a failed fullscreen attempt gets here as well.
    if (!m_exclusiveFullscreen) {
        ConsoleInfof("D3D12: Creating a %dx%d windowed swap chain", desc.Width, desc.Height);
        if (m_usingTearing) desc.Flags = kSwapChainAllowTearing;
        hr = m_dxgiFactory->CreateSwapChainForHwnd(m_commandQueue.Get(), hwnd, &desc, nullptr, nullptr,
                                                   m_swapChain.ReleaseAndGetAddressOf());
        if (FAILED(hr)) {
            ConsoleWarningf("D3D12: Failed to create windowed swap chain.");
            return false;
        }
    }
    m_test.swapChainBufferCount = desc.BufferCount;

    // The window association has to be set on the factory that made the chain, so it is fetched
    // from the chain itself. Otherwise DXGI would handle ALT+ENTER on its own. A failure is just
    // logged, as the chain still works.
    D3DRef<IDXGIFactory> parent;
    if (const HRESULT got = m_swapChain->GetParent(IID_PPV_ARGS(parent.ReleaseAndGetAddressOf())); FAILED(got)) {
        ConsoleErrorf("D3D12: GetParent() on swap chain to get factory failed: %s", ErrorDesc::FromHResult(static_cast<uint32_t>(got)).GetDescription().c_str());
    } else if (const HRESULT associated = parent->MakeWindowAssociation(hwnd, DXGI_MWA_NO_WINDOW_CHANGES);
               FAILED(associated)) {
        ConsoleErrorf("D3D12: MakeWindowAssociation() to disable ALT+ENTER failed: %s", ErrorDesc::FromHResult(static_cast<uint32_t>(associated)).GetDescription().c_str());
    }

    // A chain without wrapped buffers cannot be drawn to. Destroying it makes HasSwapChain false
    // again.
    if (!CreateSwapChainRTV()) {
        DestroySwapChain();
        return false;
    }

    // One black frame, so that the window shows no garbage before the first present.
    EndRenderPass();
    GSTexture12* const buffer = m_swapChainBuffers[m_currentSwapChainBuffer];
    // Moves on exactly as FinishPresent does, because the Present below rotates the chain too.
    // With two buffers the first real frame therefore uses buffer 1.
    m_currentSwapChainBuffer = (m_currentSwapChainBuffer + 1) % static_cast<uint32_t>(m_swapChainBuffers.size());
    D3D12CommandList& list = MainCommandList();
    buffer->TransitionToState(list, State::RenderTarget);
    const float black[4] = {0, 0, 0, 0};
    list.ClearRenderTargetView(buffer->WriteDescriptor().Cpu(), black, 0, nullptr, buffer->Resource());
    buffer->TransitionToState(list, State::Present);
    ExecuteCommandList(WaitMode::None);
    InvalidateCachedState();
    // Calls the chain directly, so this frame does not appear among the presents recorded for
    // tests. Interval 0 avoids waiting for a vertical blank.
    m_swapChain->Present(0, m_usingTearing ? kAllowTearing : 0);
    return true;
}

// Wraps each buffer of the chain as a render target texture and records the real surface size. Any
// failure removes the wrappers made so far, so the vector ends up complete or empty.
bool GSDevice12::CreateSwapChainRTV() {
    DXGI_SWAP_CHAIN_DESC1 desc{};
    if (FAILED(m_swapChain->GetDesc1(&desc))) return false;
    const D3D12TextureFormats rgba = D3D12FormatsOf(gs_texture_format::kColor, m_castingFullyTypedFormats);
    for (UINT i = 0; i < desc.BufferCount; ++i) {
        D3DRef<ID3D12Resource> resource;
        if (const HRESULT hr = m_swapChain->GetBuffer(i, IID_PPV_ARGS(resource.ReleaseAndGetAddressOf())); FAILED(hr)) {
            ConsoleErrorf("D3D12: GetBuffer for RTV failed: 0x%08X", static_cast<unsigned>(hr));
            DestroySwapChainRTVs();
            return false;
        }
        // Back buffers start out in the present state, and the wrapper has to begin with it for
        // its first transition to be right.
        GSTexture12* const buffer =
            GSTexture12::Adopt(*this, std::move(resource), gs_texture_usage::kRenderTarget, gs_texture_format::kColor,
                               rgba.srv, rgba.rtv, DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_UNKNOWN, State::Present);
        if (!buffer) {
            DestroySwapChainRTVs();
            return false;
        }
        m_swapChainBuffers.push_back(buffer);
    }
    // The size comes from the chain and not from the request, so viewport and projection match the
    // buffers.
    window.surfaceWidth = desc.Width;
    window.surfaceHeight = desc.Height;
    ConsoleDevf("D3D12: Swap chain buffer size: %ux%u", desc.Width, desc.Height);
    BOOL fullscreen = FALSE;
    DXGI_SWAP_CHAIN_FULLSCREEN_DESC fullscreenDesc{};
    // The rate is updated only in real fullscreen and with a nonzero denominator; 60000/1001 gives
    // about 59.94. In other cases the earlier value stays.
    if (SUCCEEDED(m_swapChain->GetFullscreenState(&fullscreen, nullptr)) && fullscreen &&
        SUCCEEDED(m_swapChain->GetFullscreenDesc(&fullscreenDesc)) && fullscreenDesc.RefreshRate.Denominator)
        window.surfaceRefreshRate = static_cast<float>(fullscreenDesc.RefreshRate.Numerator) /
                                    static_cast<float>(fullscreenDesc.RefreshRate.Denominator);
    m_currentSwapChainBuffer = 0;
    return true;
}

void GSDevice12::DestroySwapChain() {
    if (!m_swapChain) return;
    DestroySwapChainRTVs();
    BOOL fullscreen = FALSE;
    // DXGI does not allow a swap chain to be released while it is fullscreen, so it is switched to
    // windowed first.
    if (SUCCEEDED(m_swapChain->GetFullscreenState(&fullscreen, nullptr)) && fullscreen)
        m_swapChain->SetFullscreenState(FALSE, nullptr);
    m_swapChain = nullptr;
    m_exclusiveFullscreen = false;
}

HRESULT GSDevice12::PresentSwapChain(UINT syncInterval, UINT flags) {
    m_test.presents.push_back({syncInterval, flags});
    // A result planted by a test is used once and then cleared. The call has been recorded by
    // then, but nothing reaches the window.
    if (m_test.nextPresentResult) return *std::exchange(m_test.nextPresentResult, {});
    return m_swapChain->Present(syncInterval, flags);
}

void GSDevice12::ResizeSwapChainBuffers() {
    // The zeros and the unknown format keep the buffer count and format and take the size from the
    // window's client area. The tearing flag has to be the same as at creation, because
    // ResizeBuffers can neither add nor remove it.
    const HRESULT hr = m_swapChain->ResizeBuffers(0, 0, 0, DXGI_FORMAT_UNKNOWN, m_usingTearing ? kSwapChainAllowTearing : 0);
    if (FAILED(hr)) ConsoleErrorf("D3D12: ResizeBuffers() failed: 0x%08X", static_cast<unsigned>(hr));
}

// True when the chain was made for exclusive fullscreen but DXGI now reports it windowed, or
// cannot tell. A windowed chain never counts as lost.
bool GSDevice12::LostExclusiveFullscreen() {
    if (!m_exclusiveFullscreen) return false;
    BOOL fullscreen = FALSE;
    return FAILED(m_swapChain->GetFullscreenState(&fullscreen, nullptr)) || !fullscreen;
}

#else

// The Linux build has no Win32 windows: no swap chain is made, and frames are not presented.
bool GSDevice12::CreateSwapChain() {
    // Success without a chain, so that RecreateSwapChainForWindow does not report a failure here.
    return true;
}
bool GSDevice12::CreateSwapChainRTV() {
    return false;
}
void GSDevice12::DestroySwapChain() {}
HRESULT GSDevice12::PresentSwapChain(UINT syncInterval, UINT flags) {
    m_test.presents.push_back({syncInterval, flags});
    return m_test.nextPresentResult ? *std::exchange(m_test.nextPresentResult, {}) : S_OK;
}
void GSDevice12::ResizeSwapChainBuffers() {}
bool GSDevice12::LostExclusiveFullscreen() {
    return false;
}

#endif

void GSDevice12::ReleaseSwapChain() {
    if (!HasSwapChain()) return;
    EndRenderPass();
    // The back buffers may still be in use by the GPU, so this execution waits; the option only
    // chooses between spinning and sleeping.
    ExecuteCommandList(ActiveGSOptions.SpinCpuDuringReadbacks ? WaitMode::Spin : WaitMode::Sleep);
    InvalidateCachedState();
    DestroySwapChain();
}

// Unlike ReleaseSwapChain, this also runs when there is no chain yet. The old chain goes before
// the window is obtained again, since a window cannot carry two flip-model chains at once.
bool GSDevice12::RecreateSwapChainForWindow() {
    EndRenderPass();
    ExecuteCommandList(ActiveGSOptions.SpinCpuDuringReadbacks ? WaitMode::Spin : WaitMode::Sleep);
    InvalidateCachedState();
    DestroySwapChain();
    if (!ObtainRenderWindow()) return false;
    // Running without a window is a valid outcome: there is no chain, and BeginPresent then
    // executes the frame and reports it as skipped.
    if (window.kind == RenderWindowDesc::None) return true;
    if (!CreateSwapChain()) {
        ConsoleInfof("D3D12: Failed to create swap chain on updated window");
        return false;
    }
    return true;
}

void GSDevice12::ResizeWindow(uint32_t width, uint32_t height, float scale) {
    if (!HasSwapChain()) return;
    // Stored before the size check, so a change of scale alone takes effect without touching the
    // buffers.
    window.surfaceScale = scale;
    if (width == window.surfaceWidth && height == window.surfaceHeight) return;
    EndRenderPass();
    ExecuteCommandList(ActiveGSOptions.SpinCpuDuringReadbacks ? WaitMode::Spin : WaitMode::Sleep);
    InvalidateCachedState();
    // The order matters: the GPU finishes, the references go, the chain is resized, and then the
    // new buffers are wrapped.
    DestroySwapChainRTVs();
    ResizeSwapChainBuffers();
    if (!CreateSwapChainRTV())
        ReportAssertionFailure("GS/Renderers/DX12/GSDevice12", 0, "GSDevice12::ResizeWindow",
                               "Failed to recreate swap chain RTV after resize");
}

void GSDevice12::SetVSyncMode(uint8_t mode, bool throttle) {
    allowThrottle = throttle;
    // Lowered before the comparison below, so asking for mailbox while already in FIFO counts as
    // no change.
    if (mode == gs_vsync_mode::kMailbox && m_exclusiveFullscreen) {
        ConsoleWarningf("D3D12: Using FIFO instead of Mailbox vsync due to exclusive fullscreen.");
        mode = gs_vsync_mode::kFifo;
    }
    if (mode == vsyncMode) return;
    // Has to be worked out before vsyncMode is overwritten. FIFO to disabled keeps two buffers and
    // changes only the present parameters, whereas FIFO to mailbox goes from two to three and
    // needs a new chain.
    const bool rebuild = HasSwapChain() && ((mode == gs_vsync_mode::kMailbox) != (vsyncMode == gs_vsync_mode::kMailbox));
    vsyncMode = mode;
    if (!rebuild) return;
    ExecuteCommandListEndingRenderPass(true);
    DestroySwapChain();
    if (!CreateSwapChain())
        ReportAssertionFailure("GS/Renderers/DX12/GSDevice12", 0, "GSDevice12::SetVSyncMode",
                               "Failed to recreate swap chain after vsync change.");
}

// After Ok the back buffer is bound and cleared, and FinishPresent completes the cycle. The other
// results leave no back buffer bound.
GSDevice::PresentResult GSDevice12::BeginPresent(bool frameSkip) {
    EndRenderPass();
    if (m_deviceLost) return PresentResult::DeviceLost;
    if (!frameSkip && HasSwapChain()) {
        if (LostExclusiveFullscreen()) {
            // The host is asked to leave fullscreen; this host never runs fullscreen, and the request does nothing.
            GsHost::RunCallbackNow([] {});
            return PresentResult::FrameSkipped;
        }
        FrameSlot& slot = CurrentFrame();
        // State 1 stands for an open statistics query and 2 for an ended one. It is closed before
        // the clear, so the present's own drawing is not counted.
        if (slot.statisticsState == 1) {
            MainCommandList()->EndQuery(m_statisticsQueryHeap.Get(), D3D12_QUERY_TYPE_PIPELINE_STATISTICS,
                                        m_currentFrame);
            slot.statisticsState = 2;
        }
        GSTexture12* const buffer = m_swapChainBuffers[m_currentSwapChainBuffer];
        D3D12CommandList& list = MainCommandList();
        buffer->TransitionToState(list, State::RenderTarget);
        const float black[4] = {0, 0, 0, 0};
        // The flip-discard model does not preserve a buffer's old contents, so the whole buffer is
        // cleared before anything is drawn.
        list.ClearRenderTargetView(buffer->WriteDescriptor().Cpu(), black, 0, nullptr, buffer->Resource());
        // The targets are bound by hand below, so the cached ones are set to match; stale values
        // would describe the previous pass.
        m_currentRenderTarget = buffer;
        m_currentSecondTarget = nullptr;
        m_currentDepthTarget = nullptr;
        m_readOnlyDepth = false;
        const D3D12_CPU_DESCRIPTOR_HANDLE view = buffer->WriteDescriptor().Cpu();
        list->OMSetRenderTargets(1, &view, FALSE, nullptr);
        GSGlobalPerfCounters.counters[gs_perf_counter::kRenderPasses] += 1;
        m_viewport = {0.0f, 0.0f, static_cast<float>(window.surfaceWidth), static_cast<float>(window.surfaceHeight),
                      0.0f, 1.0f};
        m_scissor = {0, 0, static_cast<int32_t>(window.surfaceWidth), static_cast<int32_t>(window.surfaceHeight)};
        list->RSSetViewports(1, &m_viewport);
        const D3D12_RECT scissor{0, 0, m_scissor.right, m_scissor.bottom};
        list->RSSetScissorRects(1, &scissor);
        // Viewport, scissor and targets have just been recorded on the list, so their dirty bits
        // are dropped to keep the next draw from setting them again. Other bits stay.
        m_dirtyState &= ~(d3d12_dirty::kViewport | d3d12_dirty::kScissor | d3d12_dirty::kRenderTargets);
        return PresentResult::Ok;
    }
    // With a chain, a skipped frame's commands stay in the open list for a later execution.
    // Without one, no present would follow to submit them.
    if (!HasSwapChain()) {
        // The frame's work still reaches the GPU.
        ExecuteCommandList(WaitMode::None);
        InvalidateCachedState();
    }
    return PresentResult::FrameSkipped;
}

void GSDevice12::FinishPresent() {
    // Comes before the check for a chain, so the pending UI frame is taken in either case.
    RenderImGui();
    if (!HasSwapChain()) return;
    GSTexture12* const buffer = m_swapChainBuffers[m_currentSwapChainBuffer];
    // The index moves on before the present, while the local pointer still names the buffer just
    // drawn.
    m_currentSwapChainBuffer = (m_currentSwapChainBuffer + 1) % static_cast<uint32_t>(m_swapChainBuffers.size());
    EndRenderPass();
    // A buffer must be in the present state when it is shown, so the transition goes into the same
    // list that is executed next.
    buffer->TransitionToState(MainCommandList(), State::Present);
    if (!ExecuteCommandList(WaitMode::None)) {
        m_deviceLost = true;
    } else {
        const PresentParameters p = PresentParametersFor(vsyncMode, m_usingTearing);
        // A removed or reset device is lost as a failed execution is: the present did not happen.
        if (isDeviceLoss(PresentSwapChain(p.syncInterval, p.flags))) m_deviceLost = true;
    }
    InvalidateCachedState();
}

void GSDevice12::RenderImGui() {
    DrawOverlay(ImGuiManager::TakeDrawFrame());
}

// False means that no descriptor was available; DrawOverlay then gives up the rest of the overlay.
bool GSDevice12::SetOverlayTexture(const D3D12DescriptorHandle& view) {
    return SetUtilityView(view, m_linearSampler, false);
}

// Draws into whatever target is bound. Each list is copied into the vertex and index streams, and
// its commands are then drawn with their own clip and texture. Running out of stream space or
// descriptors ends the overlay early and keeps what was already drawn.
void GSDevice12::DrawOverlay(const UiDrawFrame& frame) {
    if (frame.lists.empty()) return;
    UpdateImGuiTextures();

    const float r = static_cast<float>(window.surfaceWidth), b = static_cast<float>(window.surfaceHeight);
    // Maps pixels to clip space with y pointing down. On a 1920x1080 surface, x = 960 gives 960 *
    // 2 / 1920 - 1 = 0, y = 0 gives 1 and y = 1080 gives -1. The translation sits in the last four
    // values.
    const float projection[16] = {2.0f / r, 0.0f,      0.0f, 0.0f,  //
                                  0.0f,     -2.0f / b, 0.0f, 0.0f,  //
                                  0.0f,     0.0f,      0.5f, 0.0f,  //
                                  -1.0f,    1.0f,      0.5f, 1.0f};
    SetUtilityRootSignature();
    SetUtilityRootConstants(projection, 16);
    SetUtilityPipeline(m_imguiPipeline.Get());
    SetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    // Tried before any upload, so a lack of descriptors shows up before stream space is used.
    if (!SetOverlayTexture(m_nullTexture->Srv())) {
        ConsoleWarningf("D3D12: Skipping ImGui draw because of no descriptors");
        return;
    }
    // The bound targets are the back buffer's (or a test's), bound already.
    m_dirtyState &= ~d3d12_dirty::kRenderTargets;
    if (!m_imguiPipeline) return;

    for (const UiDrawList& list : frame.lists) {
        const auto vertexCount = static_cast<uint32_t>(list.vertices.size());
        const auto indexCount = static_cast<uint32_t>(list.indices.size());
        if (vertexCount == 0 || indexCount == 0) continue;
        const uint32_t bytes = vertexCount * kOverlayVertexStride;
        // Reserving with the stride as alignment lets the write offset divide evenly into a vertex
        // number. With a stride of 20, offset 400 is vertex 20.
        if (!m_vertexStream.ReserveMemory(bytes, kOverlayVertexStride)) {
            ConsoleWarningf("D3D12: Skipping ImGui draw because of no vertex buffer space");
            return;
        }
        // Offset and host pointer must be read before CommitMemory, which moves the stream past
        // this data.
        const uint32_t baseVertex = m_vertexStream.WriteOffset() / kOverlayVertexStride;
        std::memcpy(m_vertexStream.CurrentHostPointer(), list.vertices.data(), bytes);
        m_vertexStream.CommitMemory(bytes);
        const D3D12_VERTEX_BUFFER_VIEW vertexView{m_vertexStream.GpuAddress(), m_vertexStream.Size(),
                                                  kOverlayVertexStride};
        // The view spans the whole stream, so it normally stays the same from list to list and is
        // bound again only after something else replaced it. The struct has no padding, which
        // makes a byte comparison valid.
        if (std::memcmp(&vertexView, &m_vertexBufferView, sizeof vertexView) != 0) {
            m_vertexBufferView = vertexView;
            m_dirtyState |= d3d12_dirty::kVertexBuffer;
        }
        if (!SetImGuiIndexBuffer(list.indices.data(), indexCount)) return;
        // Read right after the upload, while it still refers to this list's indices.
        const uint32_t baseIndex = m_indexStart;

        for (const UiDrawCommand& command : list.commands) {
            const GSRect clip{static_cast<int32_t>(command.clipLeft), static_cast<int32_t>(command.clipTop),
                              static_cast<int32_t>(command.clipRight), static_cast<int32_t>(command.clipBottom)};
            // Coordinates are truncated to whole pixels first, so a clip from 10.2 to 10.9 becomes
            // empty and its command is skipped.
            if (clip.right <= clip.left || clip.bottom <= clip.top) continue;
            if (clip != m_scissor) {
                m_scissor = clip;
                m_dirtyState |= d3d12_dirty::kScissor;
            }
            GSTexture12* const texture = static_cast<GSTexture12*>(command.texture);
            // The texture may last have been written to, and it has to be readable by the pixel
            // shader before the draw. A command without a texture uses the null texture.
            if (texture) texture->TransitionToState(State::PixelShaderResource);
            if (!SetOverlayTexture(texture ? texture->Srv() : m_nullTexture->Srv())) {
                ConsoleWarningf("D3D12: Skipping ImGui draw because of no descriptors");
                return;
            }
            if (ApplyUtilityState())
                MainCommandList().DrawIndexedInstanced(command.elementCount, 1, command.indexOffset + baseIndex,
                                                       static_cast<INT>(command.vertexOffset + baseVertex), 0);
        }
        GSGlobalPerfCounters.counters[gs_perf_counter::kDrawCalls] += static_cast<double>(list.commands.size());
    }
}

bool GSDevice12::SetImGuiIndexBuffer(const uint16_t* indices, uint32_t count) {
    // A failed upload leaves the bound view alone, and the caller stops drawing.
    if (!UploadIndices(m_indexStream, indices, count)) return false;
    const D3D12_INDEX_BUFFER_VIEW view{m_indexStream.GpuAddress(), m_indexStream.Size(), DXGI_FORMAT_R16_UINT};
    // The view covers the whole stream and the start of the data travels in m_indexStart, so a
    // rebind is needed only when another buffer or index format was bound before.
    if (view.BufferLocation != m_indexBufferView.BufferLocation || view.SizeInBytes != m_indexBufferView.SizeInBytes ||
        view.Format != m_indexBufferView.Format) {
        m_indexBufferView = view;
        m_dirtyState |= d3d12_dirty::kIndexBuffer;
    }
    return true;
}
