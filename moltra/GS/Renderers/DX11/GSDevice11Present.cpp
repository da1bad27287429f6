// GSDevice11: the swap chain, the present cycle and the two measurement rings that ride on it.

#include "common/Console.h"
#include "common/ErrorDesc.h"
#include "ext/mqgs/GsHost.h"
#include "ext/mqgs/ImGuiManager.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/DX11/GSDevice11.h"

namespace {

// Owns the swap chain from creation to release and runs the present cycle. BeginPresent decides
// whether a frame can be shown and binds the back buffer; FinishPresent adds the overlay, unbinds
// and presents. A failed rebuild or a missing view makes BeginPresent skip frames and try again,
// while a lost device is latched for good. The GPU timing and pipeline statistics rings open a
// span after a present, close it in the next cycle, and collect results in later frames without
// waiting for the GPU.
constexpr int kRenderPassesCounter = 9;  // "RenderPasses"
constexpr UINT kFlipBufferCount = 2;
constexpr UINT kMailboxBufferCount = 3;
constexpr int kReportedPresentFailures = 4;  // per thread

const char* swapEffectName(bool flip) {
    return flip ? "flip-discard" : "discard";
}

// FinishPresent puts both the present result and the device's removed reason through this test,
// and either one is enough to latch the loss. Other failures are reported and presenting goes on.
bool isDeviceLoss(HRESULT result) {
    return result == DXGI_ERROR_DEVICE_REMOVED || result == DXGI_ERROR_DEVICE_RESET;
}

}  // namespace

// A positive failSwapChainCreations makes that many calls fail before DXGI is reached, which
// exercises the fallbacks in BuildSwapChain. On the real path ReleaseAndGetAddressOf drops the old
// reference first, so m_swapChain is null after a failed creation.
HRESULT GSDevice11::CreateSwapChain(const DXGI_SWAP_CHAIN_DESC1& desc,
                                    const DXGI_SWAP_CHAIN_FULLSCREEN_DESC* fullscreen, IDXGIOutput* output) {
    if (m_test.failSwapChainCreations > 0) {
        --m_test.failSwapChainCreations;
        return E_FAIL;
    }
    return m_factory->CreateSwapChainForHwnd(m_device.Get(), static_cast<HWND>(window.windowHandle), &desc, fullscreen,
                                             output, m_swapChain.ReleaseAndGetAddressOf());
}

// Works through up to three descriptions: exclusive fullscreen, then windowed, then windowed
// without the flip model. The callers here release any old swap chain first, because a window
// cannot carry two flip-model swap chains. On success the view and surface size are set and one
// black frame has been presented; when the views fail, the new swap chain is released again.
bool GSDevice11::BuildSwapChain() {
    if (window.kind != RenderWindowDesc::Native) return false;
    const HWND hwnd = static_cast<HWND>(window.windowHandle);
    RECT client{};
    GetClientRect(hwnd, &client);

    DXGI_MODE_DESC mode{};
    D3DRef<IDXGIOutput> output;
    m_exclusiveFullscreen = FindExclusiveFullscreenMode(m_factory.Get(), hwnd, &mode, &output);
    // This has to come before the description is filled, because the buffer count below depends on
    // vsyncMode. The change to FIFO is stored, so it outlasts this call.
    if (m_exclusiveFullscreen && vsyncMode == gs_vsync_mode::kMailbox) {
        ConsoleWriteFormatted(kLevelWarning, kColorWarning,
                              "D3D11: Using FIFO instead of Mailbox vsync due to exclusive fullscreen.");
        vsyncMode = gs_vsync_mode::kFifo;
    }
    m_usingFlipModel = m_exclusiveFullscreen || !ActiveGSOptions.SwapChainOption;  // SwapChainOption: no flip model
    // Tearing needs the flip model and a windowed swap chain, so exclusive fullscreen turns it off
    // even where the system supports it.
    m_usingAllowTearing = m_allowTearingSupported && m_usingFlipModel && !m_exclusiveFullscreen;

    DXGI_SWAP_CHAIN_DESC1 desc{};
    // A client area of zero size is allowed: DXGI then takes the size from the window.
    // CreateSwapChainViews reads the real size back from the buffer.
    desc.Width = static_cast<UINT>(client.right - client.left);
    desc.Height = static_cast<UINT>(client.bottom - client.top);
    desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    desc.BufferCount = vsyncMode == gs_vsync_mode::kMailbox ? kMailboxBufferCount : kFlipBufferCount;
    desc.Scaling = DXGI_SCALING_STRETCH;
    desc.SwapEffect = m_usingFlipModel ? DXGI_SWAP_EFFECT_FLIP_DISCARD : DXGI_SWAP_EFFECT_DISCARD;
    desc.AlphaMode = DXGI_ALPHA_MODE_UNSPECIFIED;
    desc.Flags = m_usingAllowTearing ? DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING : 0;

    HRESULT hr = E_FAIL;
    DXGI_SWAP_CHAIN_DESC1 made = desc;
    if (m_exclusiveFullscreen) {
        ConsoleInfof("D3D11: Creating a %dx%d exclusive fullscreen swap chain", mode.Width, mode.Height);
        // The copy takes the display mode's size, while desc keeps the client size for the
        // windowed attempt that follows a failure.
        DXGI_SWAP_CHAIN_DESC1 exclusive = desc;
        exclusive.Width = mode.Width;
        exclusive.Height = mode.Height;
        exclusive.Flags = DXGI_SWAP_CHAIN_FLAG_ALLOW_MODE_SWITCH;
        const DXGI_SWAP_CHAIN_FULLSCREEN_DESC fullscreen = ExclusiveFullscreenDesc(mode);
        hr = CreateSwapChain(exclusive, &fullscreen, output.Get());
        made = exclusive;
        if (FAILED(hr)) {
            ConsoleWarningf("D3D11: Failed to create fullscreen swap chain, trying windowed.");
            m_exclusiveFullscreen = false;
            m_usingAllowTearing = m_allowTearingSupported && m_usingFlipModel;
        }
    }
    if (!m_exclusiveFullscreen) {
        ConsoleInfof("D3D11: Creating a %ux%u %s windowed swap chain", desc.Width, desc.Height,
                     swapEffectName(m_usingFlipModel));
        hr = CreateSwapChain(desc, nullptr, nullptr);
        made = desc;
        // Some systems refuse the flip model, so the same size and buffer count are tried with the
        // older discard effect. The tearing flag must go too, as DXGI accepts it with flip effects
        // only.
        if (FAILED(hr) && m_usingFlipModel) {
            ConsoleWarningf("D3D11: Flip-discard CreateSwapChainForHwnd failed (0x%08X), trying discard.",
                            static_cast<uint32_t>(hr));
            desc.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
            desc.Flags = 0;
            m_usingFlipModel = m_usingAllowTearing = false;
            hr = CreateSwapChain(desc, nullptr, nullptr);
            made = desc;
        }
        if (FAILED(hr)) {
            ConsoleErrorf("D3D11: CreateSwapChainForHwnd failed: 0x%08X", static_cast<uint32_t>(hr));
            return false;
        }
    }

    // Presents and resizes follow the description the swap chain was made with, whichever way it came about: a
    // swap chain made without the tearing flag refuses presents and resizes that ask for tearing.
    m_usingAllowTearing = (made.Flags & DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING) != 0;

    D3DRef<IDXGIFactory> parent;
    // MakeWindowAssociation takes effect only through the factory that made the swap chain, so
    // that factory is asked for here. A failure is logged and leaves the swap chain usable, but
    // ALT+ENTER may then still switch modes.
    if (const HRESULT parentResult = m_swapChain->GetParent(IID_PPV_ARGS(parent.GetAddressOf()));
        FAILED(parentResult)) {
        ConsoleWriteFormatted(kLevelInfo, kColorError, "D3D11: GetParent() on swap chain to get factory failed: {}",
                              ErrorDesc::FromHResult(static_cast<uint32_t>(parentResult)).GetDescription());
    } else if (const HRESULT associate = parent->MakeWindowAssociation(hwnd, DXGI_MWA_NO_WINDOW_CHANGES);
               FAILED(associate)) {
        ConsoleWriteFormatted(kLevelInfo, kColorError, "D3D11: MakeWindowAssociation() to disable ALT+ENTER failed: {}",
                              ErrorDesc::FromHResult(static_cast<uint32_t>(associate)).GetDescription());
    }

    if (!CreateSwapChainViews()) {
        // DXGI does not allow a swap chain to be released while it is fullscreen, so it goes back
        // to windowed before the reference is dropped.
        BOOL fullscreen = FALSE;
        if (SUCCEEDED(m_swapChain->GetFullscreenState(&fullscreen, nullptr)) && fullscreen)
            m_swapChain->SetFullscreenState(FALSE, nullptr);
        m_swapChain.Reset();
        m_exclusiveFullscreen = false;
        return false;
    }

    static constexpr float kBlack[4] = {};
    m_context->ClearRenderTargetView(m_swapChainView.Get(), kBlack);
    // The result is logged and not acted on. A device lost at this point is noticed by the next
    // FinishPresent.
    const HRESULT initial = PresentSwapChain(0, m_usingAllowTearing ? DXGI_PRESENT_ALLOW_TEARING : 0);
    ConsoleInfof("D3D11: Using %s swap chain (%ux%u). Initial Present=0x%08X", swapEffectName(m_usingFlipModel),
                 desc.Width, desc.Height, static_cast<uint32_t>(initial));
    return true;
}

// Makes the render target view of buffer 0 and publishes the buffer's real size in window.
// BuildSwapChain, ResizeWindow and BeginPresent rely on it; after a failure m_swapChainView is
// null, which is the sign for the latter two to try again. A swap chain must exist.
bool GSDevice11::CreateSwapChainViews() {
    D3DRef<ID3D11Texture2D> backBuffer;
    if (const HRESULT hr = m_swapChain->GetBuffer(0, IID_PPV_ARGS(backBuffer.GetAddressOf())); FAILED(hr)) {
        ConsoleErrorf("D3D11: GetBuffer for RTV failed: 0x%08X", static_cast<uint32_t>(hr));
        return false;
    }
    D3D11_TEXTURE2D_DESC desc;
    backBuffer->GetDesc(&desc);
    D3D11_RENDER_TARGET_VIEW_DESC view{};
    view.Format = desc.Format;
    view.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
    HRESULT hr = E_FAIL;
    if (m_test.failViewCreations > 0)
        --m_test.failViewCreations;
    else
        hr = m_device->CreateRenderTargetView(backBuffer.Get(), &view, m_swapChainView.ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
        ConsoleErrorf("D3D11: CreateRenderTargetView for swap chain failed: 0x%08X", static_cast<uint32_t>(hr));
        m_swapChainView.Reset();
        return false;
    }
    window.surfaceWidth = desc.Width;
    window.surfaceHeight = desc.Height;
    ConsoleDevf("D3D11: Swap chain buffer size: %ux%u", desc.Width, desc.Height);

    BOOL fullscreen = FALSE;
    DXGI_SWAP_CHAIN_DESC chain;
    // The refresh rate is taken from the swap chain just in fullscreen, for example 60000 / 1001 =
    // 59.94 Hz. Otherwise the value already in window stays. The denominator test avoids a
    // division by zero.
    if (window.kind == RenderWindowDesc::Native && SUCCEEDED(m_swapChain->GetFullscreenState(&fullscreen, nullptr)) &&
        fullscreen && SUCCEEDED(m_swapChain->GetDesc(&chain)) && chain.BufferDesc.RefreshRate.Denominator != 0)
        window.surfaceRefreshRate = static_cast<float>(chain.BufferDesc.RefreshRate.Numerator) /
                                    static_cast<float>(chain.BufferDesc.RefreshRate.Denominator);
    return true;
}

void GSDevice11::DropSwapChainView() {
    if (!m_swapChainView) return;
    // The context and the bound-state cache hold the back buffer while it is bound; the swap chain cannot
    // resize or go while anything does.
    if (m_bound.colorViews[0] == m_swapChainView) {
        // BeginPresent binds the back buffer alone, with no second colour, depth or storage view,
        // so slot 0 is all the cache has to forget here.
        m_context->OMSetRenderTargets(0, nullptr, nullptr);
        m_bound.colorViews[0].Reset();
        m_bound.colorTextures[0] = nullptr;
    }
    m_swapChainView.Reset();
}

// The order matters: the view and its binding go first, then fullscreen is left, and the swap
// chain is released last. Without a swap chain the call does nothing.
void GSDevice11::ReleaseSwapChain() {
    if (!m_swapChain) return;
    DropSwapChainView();
    BOOL fullscreen = FALSE;
    if (SUCCEEDED(m_swapChain->GetFullscreenState(&fullscreen, nullptr)) && fullscreen)
        m_swapChain->SetFullscreenState(FALSE, nullptr);
    m_swapChain.Reset();
    m_exclusiveFullscreen = false;
}

bool GSDevice11::RecreateSwapChainForWindow() {
    ReleaseSwapChain();
    if (!ObtainRenderWindow()) return false;
    // Having no window counts as success: there is no swap chain, and BeginPresent answers with
    // skipped frames.
    if (window.kind == RenderWindowDesc::None) return true;
    if (!BuildSwapChain()) {
        ConsoleInfof("D3D11: Failed to create swap chain on updated window");
        return false;
    }
    return true;
}

// The width and height just decide whether anything has to change; the new buffer size comes from
// the window itself. In exclusive fullscreen the display mode fixes the size, so the call is
// ignored.
void GSDevice11::ResizeWindow(uint32_t width, uint32_t height, float scale) {
    if (!m_swapChain || m_exclusiveFullscreen) return;
    window.surfaceScale = scale;
    // A back buffer whose view could not be made is tried again even at the same size.
    if (width == window.surfaceWidth && height == window.surfaceHeight && m_swapChainView) return;
    DropSwapChainView();
    // Zeros and the unknown format keep the buffer count and format and take the client area's
    // size. The tearing flag must match the one used at creation, since ResizeBuffers cannot add
    // or remove it. After a failure the view is still made again, over the old buffers.
    if (const HRESULT hr = m_swapChain->ResizeBuffers(0, 0, 0, DXGI_FORMAT_UNKNOWN,
                                                      m_usingAllowTearing ? DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING : 0);
        FAILED(hr))
        ConsoleErrorf("D3D11: ResizeBuffers() failed: 0x%08X", static_cast<uint32_t>(hr));
    if (!CreateSwapChainViews()) ConsoleErrorf("Failed to recreate swap chain RTV after resize");
}

void GSDevice11::SetVSyncMode(uint8_t mode, bool throttle) {
    allowThrottle = throttle;
    if (mode == gs_vsync_mode::kMailbox && m_exclusiveFullscreen) {
        ConsoleWriteFormatted(kLevelWarning, kColorWarning,
                              "D3D11: Using FIFO instead of Mailbox vsync due to exclusive fullscreen.");
        mode = gs_vsync_mode::kFifo;
    }
    if (mode == vsyncMode) return;
    // Mailbox uses three buffers and the other modes two, so a rebuild is needed just when Mailbox
    // is entered or left. FIFO to disabled, for example, changes nothing but the interval and
    // flags of the next present.
    const bool buffersChange = (mode == gs_vsync_mode::kMailbox) != (vsyncMode == gs_vsync_mode::kMailbox);
    // The mode is stored before the rebuild because BuildSwapChain reads it to pick the buffer
    // count.
    vsyncMode = mode;
    if (!m_swapChain || !buffersChange) return;
    ReleaseSwapChain();
    if (!BuildSwapChain()) {
        ConsoleErrorf("D3D11: Failed to recreate swap chain after vsync change.");
        // BeginPresent sees this flag and tries the build again on each frame that is not skipped
        // earlier, until it succeeds.
        m_swapChainRebuildPending = true;
    }
}

// Ok means the back buffer is bound and cleared and FinishPresent should follow. With the other
// results no target has been bound, so there is nothing to finish.
GSDevice::PresentResult GSDevice11::BeginPresent(bool frameSkip) {
    if (m_deviceLost) return PresentResult::DeviceLost;
    if (frameSkip) return PresentResult::FrameSkipped;
    if (!m_swapChain && m_swapChainRebuildPending && BuildSwapChain()) m_swapChainRebuildPending = false;
    if (!m_swapChain) return PresentResult::FrameSkipped;
    // Never present into a missing view: the frame is skipped until the view can be made again.
    if (!m_swapChainView && !CreateSwapChainViews()) return PresentResult::FrameSkipped;

    if (m_exclusiveFullscreen) {
        BOOL fullscreen = FALSE;
        // The swap chain is asked directly because Windows can end exclusive fullscreen by itself,
        // for example on a focus change. m_exclusiveFullscreen stays set, so frames are skipped
        // until fullscreen returns or the swap chain is rebuilt.
        if (FAILED(m_swapChain->GetFullscreenState(&fullscreen, nullptr)) || !fullscreen) {
            // The host's lost-fullscreen hook has nothing to do on this system.
            GsHost::RunCallbackNow([] {});
            return PresentResult::FrameSkipped;
        }
    }
    // With FIFO the timed span closes here, before the clear and the overlay. In the other modes
    // FinishPresent closes it after the overlay, so the overlay's cost is then included.
    if (m_timing.enabled && vsyncMode == gs_vsync_mode::kFifo) PollGpuTiming();
    // Closes the span opened after the last present, which leaves the overlay's shader invocations
    // out of the totals. The second poll in FinishPresent finds no open span and just collects
    // finished results.
    if (m_statistics.enabled) PollPipelineStatistics();

    static constexpr float kClear[4] = {};
    m_context->ClearRenderTargetView(m_swapChainView.Get(), kClear);
    ID3D11RenderTargetView* view = m_swapChainView.Get();
    m_context->OMSetRenderTargets(1, &view, nullptr);
    // This binding bypasses BindRenderTargets, so the whole target part of the cache is rewritten
    // by hand. The back buffer has no GSTexture11, hence the empty texture entries. A stale entry
    // would make a later BindRenderTargets drop a call it needs.
    m_bound.colorViews = {m_swapChainView, nullptr};
    m_bound.colorTextures = {};
    m_bound.depthView.Reset();
    m_bound.depthTexture = nullptr;
    m_bound.storageViews = {};
    m_bound.storageTextures = {};
    GSGlobalPerfCounters.counters[kRenderPassesCounter] += 1;

    const int32_t width = static_cast<int32_t>(window.surfaceWidth),
                  height = static_cast<int32_t>(window.surfaceHeight);
    if (width != m_bound.viewportWidth || height != m_bound.viewportHeight) {
        const D3D11_VIEWPORT viewport{0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 0.0f, 1.0f};
        m_context->RSSetViewports(1, &viewport);
        m_bound.viewportWidth = width;
        m_bound.viewportHeight = height;
    }
    if (const GSRect scissor{0, 0, width, height}; scissor != m_bound.scissor) {
        const D3D11_RECT rect{0, 0, width, height};
        m_context->RSSetScissorRects(1, &rect);
        m_bound.scissor = scissor;
    }
    return PresentResult::Ok;
}

void GSDevice11::FinishPresent() {
    DrawOverlayUi(ImGuiManager::TakeDrawFrame());
    if (m_timing.enabled && vsyncMode != gs_vsync_mode::kFifo) PollGpuTiming();
    if (m_statistics.enabled) PollPipelineStatistics();
    // Unbinds the back buffer before the present. A flip-model present unbinds it from the context
    // anyway, and the cache would then claim a binding that is gone. With no target given,
    // viewport and scissor stay as they are.
    BindRenderTargets(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);

    const UINT interval = vsyncMode == gs_vsync_mode::kFifo ? 1 : 0;
    // DXGI accepts the tearing flag with interval 0 only. Mailbox also uses interval 0 but leaves
    // the flag out, so its frames are replaced whole and do not tear.
    const UINT flags = vsyncMode == gs_vsync_mode::kDisabled && m_usingAllowTearing ? DXGI_PRESENT_ALLOW_TEARING : 0;
    if (const HRESULT hr = PresentSwapChain(interval, flags); FAILED(hr)) {
        const HRESULT status = m_device->GetDeviceRemovedReason();
        if (isDeviceLoss(hr) || isDeviceLoss(status)) {
            NoteDeviceLoss(hr, status);
        } else {
            // The count is never reset, so a failure that repeats on every frame logs four lines
            // per thread and then goes quiet.
            static thread_local int reported = 0;
            if (reported < kReportedPresentFailures) {
                ++reported;
                ConsoleErrorf("D3D11: Present failed (0x%08X), device status=0x%08X", static_cast<uint32_t>(hr),
                              static_cast<uint32_t>(status));
            }
        }
    }

    if (m_timing.enabled) StartGpuTiming();
    GSPipelineStatisticsRing& s = m_statistics;
    // With a full ring writeIndex equals readIndex, and beginning there would overwrite a result
    // not yet read. That frame goes unmeasured instead.
    if (s.enabled && !s.active && s.queries[0] && s.inFlight < GSPipelineStatisticsRing::kEntries) {
        m_context->Begin(s.queries[s.writeIndex].Get());
        s.active = true;
    }
}

// Both the first present of a new swap chain and the regular ones pass through here, so
// presentCount includes both. A forced result is used once and replaces the real present.
HRESULT GSDevice11::PresentSwapChain(UINT interval, UINT flags) {
    m_test.lastPresentInterval = interval;
    m_test.lastPresentFlags = flags;
    ++m_test.presentCount;
    if (const std::optional<HRESULT> forced = std::exchange(m_test.nextPresentResult, std::nullopt)) return *forced;
    return m_swapChain->Present(interval, flags);
}

void GSDevice11::NoteDeviceLoss(HRESULT result, HRESULT status) {
    // A removed or reset device does not come back: every later present is answered "device lost", so that
    // the renderer rebuilds it.
    if (m_deviceLost) return;
    m_deviceLost = true;
    ConsoleErrorf("D3D11: Present failed (0x%08X), device status=0x%08X: the device is lost",
                  static_cast<uint32_t>(result), static_cast<uint32_t>(status));
}

// Results come back through GetData, where S_FALSE means the GPU has not finished; the pollers
// stop at anything but S_OK. The two test settings imitate a slow GPU and an unreliable clock.
HRESULT GSDevice11::ReadQuery(ID3D11Query* query, void* data, UINT size, UINT flags) {
    if (m_test.queryReads == GSDevice11TestControls::QueryReads::NotReady) return S_FALSE;
    const HRESULT hr = m_context->GetData(query, data, size, flags);
    D3D11_QUERY_DESC desc;
    query->GetDesc(&desc);
    // The flag is changed only after a real disjoint result has been written to data. The other
    // query kinds return different structures, which this cast would corrupt.
    if (hr == S_OK && m_test.queryReads == GSDevice11TestControls::QueryReads::Disjoint &&
        desc.Query == D3D11_QUERY_TIMESTAMP_DISJOINT)
        static_cast<D3D11_QUERY_DATA_TIMESTAMP_DISJOINT*>(data)->Disjoint = TRUE;
    return hr;
}

// Opens a span in the write slot: query 0 brackets the clock check, and query 1 takes the starting
// stamp. Timestamp queries have no Begin; End is what records the time.
void GSDevice11::StartGpuTiming() {
    GSGpuTimingRing& t = m_timing;
    if (t.active || !t.queries[0][0] || t.inFlight >= GSGpuTimingRing::kEntries) return;
    m_context->Begin(t.queries[t.writeIndex][0].Get());
    m_context->End(t.queries[t.writeIndex][1].Get());
    t.active = true;
}

// Collects finished spans oldest first, then closes the open one. An entry is consumed only when
// all three of its results are ready; otherwise it stays in flight for the next poll, which is why
// nothing here blocks.
void GSDevice11::PollGpuTiming() {
    GSGpuTimingRing& t = m_timing;
    while (t.inFlight > 0) {
        const auto& entry = t.queries[t.readIndex];
        D3D11_QUERY_DATA_TIMESTAMP_DISJOINT disjoint;
        if (ReadQuery(entry[0].Get(), &disjoint, sizeof disjoint, D3D11_ASYNC_GETDATA_DONOTFLUSH) != S_OK) break;
        // The clock changed or stopped during the span, so its ticks mean nothing. The whole ring
        // is dropped, including spans in flight and the open one.
        if (disjoint.Disjoint) {
            ConsoleDevf("D3D11: GPU timing disjoint, resetting.");
            t.readIndex = t.writeIndex = t.inFlight = 0;
            t.active = false;
            break;
        }
        uint64_t start = 0, end = 0;
        if (ReadQuery(entry[1].Get(), &start, sizeof start, D3D11_ASYNC_GETDATA_DONOTFLUSH) != S_OK ||
            ReadQuery(entry[2].Get(), &end, sizeof end, D3D11_ASYNC_GETDATA_DONOTFLUSH) != S_OK)
            break;
        // Frequency is in ticks per second: at 10,000,000 there are 10,000 ticks in a millisecond,
        // so a difference of 50,000 adds 5 ms.
        t.milliseconds +=
            static_cast<float>(static_cast<double>(end - start) / (static_cast<double>(disjoint.Frequency) / 1000.0));
        --t.inFlight;
        t.readIndex = (t.readIndex + 1) % GSGpuTimingRing::kEntries;
    }
    if (t.active) {
        // The end stamp must come before the End of the disjoint query, so that both stamps lie
        // inside its bracket.
        m_context->End(t.queries[t.writeIndex][2].Get());
        m_context->End(t.queries[t.writeIndex][0].Get());
        t.active = false;
        ++t.inFlight;
        t.writeIndex = (t.writeIndex + 1) % GSGpuTimingRing::kEntries;
    }
}

void GSDevice11::ReleaseTimingQueries() {
    GSGpuTimingRing& t = m_timing;
    for (auto& entry : t.queries)
        for (auto& query : entry) query.Reset();
    t.readIndex = t.writeIndex = t.inFlight = 0;
    t.active = false;
}

// Asking for the current state changes nothing. When a query cannot be made, those already made
// are released, so StartGpuTiming finds none and opens no span.
bool GSDevice11::EnableGpuTiming(bool enable) {
    if (enable == m_timing.enabled) return true;
    m_timing.enabled = enable;
    if (!enable) {
        ReleaseTimingQueries();
        return true;
    }
    // The order is a contract with StartGpuTiming and PollGpuTiming: index 0 checks the clock, 1
    // is the start and 2 the end.
    static constexpr D3D11_QUERY kKinds[3] = {D3D11_QUERY_TIMESTAMP_DISJOINT, D3D11_QUERY_TIMESTAMP,
                                              D3D11_QUERY_TIMESTAMP};
    for (auto& entry : m_timing.queries) {
        for (size_t i = 0; i < entry.size(); ++i) {
            const D3D11_QUERY_DESC desc{kKinds[i], 0};
            if (FAILED(m_device->CreateQuery(&desc, entry[i].ReleaseAndGetAddressOf()))) {
                ReleaseTimingQueries();
                return false;
            }
        }
    }
    StartGpuTiming();
    return true;
}

// Hands over the milliseconds summed since the last call and starts again from zero. The sum
// trails the current frame, as results arrive late.
float GSDevice11::TakeGpuTime() {
    return std::exchange(m_timing.milliseconds, 0.0f);
}

// Works like PollGpuTiming with one query per span. The flags are 0, so GetData may flush the
// command buffer, which helps an outstanding result to arrive.
void GSDevice11::PollPipelineStatistics() {
    GSPipelineStatisticsRing& s = m_statistics;
    while (s.inFlight > 0) {
        D3D11_QUERY_DATA_PIPELINE_STATISTICS record;
        if (ReadQuery(s.queries[s.readIndex].Get(), &record, sizeof record, 0) != S_OK) break;
        s.totals.vertexInvocations += record.VSInvocations;
        s.totals.pixelInvocations += record.PSInvocations;
        s.readIndex = (s.readIndex + 1) % GSPipelineStatisticsRing::kEntries;
        --s.inFlight;
    }
    if (s.active) {
        m_context->End(s.queries[s.writeIndex].Get());
        s.active = false;
        s.writeIndex = (s.writeIndex + 1) % GSPipelineStatisticsRing::kEntries;
        ++s.inFlight;
    }
}

void GSDevice11::ReleaseStatisticsQueries() {
    GSPipelineStatisticsRing& s = m_statistics;
    // An open query is ended before its reference goes, so the context is not left with a span
    // that nothing can close.
    if (s.active) m_context->End(s.queries[s.writeIndex].Get());
    for (auto& query : s.queries) query.Reset();
    s.readIndex = s.writeIndex = s.inFlight = 0;
    s.active = false;
}

bool GSDevice11::EnablePipelineStatistics(bool enable) {
    GSPipelineStatisticsRing& s = m_statistics;
    s.enabled = enable;
    if (!enable) {
        ReleaseStatisticsQueries();
        return true;
    }
    const D3D11_QUERY_DESC desc{D3D11_QUERY_PIPELINE_STATISTICS, 0};
    // One failed creation releases the whole set and returns false. FinishPresent tests queries[0]
    // for this reason and then opens no span.
    for (auto& query : s.queries) {
        if (FAILED(m_device->CreateQuery(&desc, query.ReleaseAndGetAddressOf()))) {
            ReleaseStatisticsQueries();
            return false;
        }
    }
    if (!s.active && s.inFlight < GSPipelineStatisticsRing::kEntries) {
        m_context->Begin(s.queries[s.writeIndex].Get());
        s.active = true;
    }
    return true;
}

// The totals are cleared on reading, so callers get the invocations counted since their last call.
GSPipelineStatistics GSDevice11::TakePipelineStatistics() {
    return std::exchange(m_statistics.totals, GSPipelineStatistics{});
}
