/*
 * Chooses the renderer kind for Auto from the adapter's vendor and, for some vendors, the feature
 * level it reaches. The vendor check comes first, so other adapters skip creating a device. Each
 * step that fails falls back to Direct3D 11, so callers have no error to handle.
 */
#include "moltra/GS/Renderers/DX11/GSFeatureLevelProbe.h"

#include <d3d11_1.h>

#include "common/Console.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/DX11/GSD3DHelpers.h"

uint8_t ProbeFeatureLevelForAutoRenderer() {
    const D3DRef<IDXGIFactory5> factory = OpenDxgiFactory(false);
    if (!factory) return gs_renderer_kind::kDirect3D11;
    const D3DRef<IDXGIAdapter1> adapter = PickFirstAdapter(factory.Get(), ActiveGSOptions.AdapterName);
    if (!adapter) return gs_renderer_kind::kDirect3D11;
    DXGI_ADAPTER_DESC1 desc;
    if (const HRESULT hr = adapter->GetDesc1(&desc); FAILED(hr)) {
        ConsoleWriteFormatted(kLevelInfo, kColorError, "IDXGIAdapter1::GetDesc() returned {:08X}",
                              static_cast<uint32_t>(hr));
        return gs_renderer_kind::kDirect3D11;
    }
    if (!AutoRendererProbesFeatureLevel(desc.VendorId)) return gs_renderer_kind::kDirect3D11;

    // A throw-away device that only says how far the adapter reaches.
    static constexpr D3D_FEATURE_LEVEL kLevels[] = {D3D_FEATURE_LEVEL_12_0, D3D_FEATURE_LEVEL_11_0,
                                                    D3D_FEATURE_LEVEL_10_0};
    D3D_FEATURE_LEVEL reached{};
    // An explicit adapter requires D3D_DRIVER_TYPE_UNKNOWN. The runtime reports the first listed
    // level that works, so an adapter topping out at 11_1 reports 11_0. With null device and
    // context outputs, success is S_FALSE, which FAILED does not count as an error.
    const HRESULT hr =
        D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, kLevels,
                          static_cast<UINT>(std::size(kLevels)), D3D11_SDK_VERSION, nullptr, &reached, nullptr);
    if (FAILED(hr)) {
        ConsoleErrorf("D3D11CreateDevice() for automatic renderer failed: %08X", static_cast<uint32_t>(hr));
        return gs_renderer_kind::kDirect3D11;
    }
    ConsoleInfof("D3D11 feature level for autodetection: %x", static_cast<unsigned>(reached));
    return AutoRendererKindFor(desc.VendorId, reached);
}
