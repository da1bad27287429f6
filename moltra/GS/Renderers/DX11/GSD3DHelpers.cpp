// The factory and adapter helpers, through DXGI (the platform's in the Windows build, the layer's stand-in in the
// Linux build), and the choice of compiler.

#include "moltra/GS/Renderers/DX11/GSD3DHelpers.h"

#include <vector>

#include <fmt/format.h>

#include "common/Console.h"
#include "ext/mqgs/GsHost.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Common/GSDevice.h"

namespace {

// Logged as information because both callers carry on with a fallback: a placeholder name or the
// unknown vendor.
void logDescFailure(HRESULT hr) {
    ConsoleWriteFormatted(kLevelInfo, kColorError, "IDXGIAdapter1::GetDesc() returned {:08X}", D3D12ResultCode(hr));
}

}  // namespace

// A failure with the debug flag is not retried without it, so callers must handle null in either
// case.
D3DRef<IDXGIFactory5> OpenDxgiFactory(bool debug) {
    D3DRef<IDXGIFactory5> factory;
    const HRESULT hr =
        CreateDXGIFactory2(debug ? d3d_value::kCreateFactoryDebug : 0, D3D12_IID_PPV(IDXGIFactory5, factory));
    if (FAILED(hr)) {
        ConsoleErrorf("D3D: Failed to create DXGI factory: %08X", D3D12ResultCode(hr));
        return nullptr;
    }
    return factory;
}

// Walks the adapters by index until one matches or DXGI reports the end of the list. The reference
// is declared inside the loop, so each adapter passed over is released before the next is fetched.
D3DRef<IDXGIAdapter1> SelectAdapterByName(IDXGIFactory5* factory, std::string_view name) {
    if (name.empty() || name == GSDefaultAdapterName()) return nullptr;
    std::vector<GSAdapterEntry> seen;
    for (UINT index = 0;; ++index) {
        D3DRef<IDXGIAdapter1> adapter;
        const HRESULT hr = factory->EnumAdapters1(index, adapter.GetAddressOf());
        if (hr == DXGI_ERROR_NOT_FOUND) {
            ConsoleWriteFormatted(kLevelInfo, kColorWarning, "Adapter '{}' not found.", name);
            return nullptr;
        }
        if (FAILED(hr)) {
            ConsoleWriteFormatted(kLevelError, kColorError, "IDXGIFactory2::EnumAdapters() returned {:08X}",
                                  D3D12ResultCode(hr));
            continue;
        }
        // The name is made unique against those already seen before it is compared, so a request
        // for the "(2)" form of a name can match the second of two identical cards.
        std::string adapterName = MakeAdapterNameUnique(DescribeAdapterName(adapter.Get()), seen);
        if (adapterName == name) {
            ConsoleWriteFormatted(kLevelInfo, kColorWhite, "D3D: Found adapter '{}'", adapterName);
            return adapter;
        }
        // Recorded only after the comparison, since the move empties adapterName.
        seen.push_back(GSAdapterEntry{std::move(adapterName), {}});
    }
}

// A name that matches nothing falls back to adapter 0, so a stored choice whose card is gone still
// yields a device. Null is left for when adapter 0 cannot be fetched either.
D3DRef<IDXGIAdapter1> PickFirstAdapter(IDXGIFactory5* factory, std::string_view name) {
    if (D3DRef<IDXGIAdapter1> named = SelectAdapterByName(factory, name)) return named;
    D3DRef<IDXGIAdapter1> first;
    const HRESULT hr = factory->EnumAdapters1(0, first.GetAddressOf());
    if (FAILED(hr)) {
        ConsoleErrorf("IDXGIFactory2::EnumAdapters() for first adapter returned %08X", D3D12ResultCode(hr));
        return nullptr;
    }
    return first;
}

std::string DescribeAdapterName(IDXGIAdapter1* adapter) {
    std::string name;
    DXGI_ADAPTER_DESC1 desc;
    if (const HRESULT hr = adapter->GetDesc1(&desc); FAILED(hr)) {
        logDescFailure(hr);
    } else {
        name = DxgiTextToUtf8(desc.Description);
    }
    // A failed query leaves name empty, so it shares the placeholder with an empty description,
    // and callers never get an empty string.
    return name.empty() ? "(Unknown)" : name;
}

int ClassifyAdapterVendor(IDXGIAdapter1* adapter) {
    DXGI_ADAPTER_DESC1 desc;
    if (const HRESULT hr = adapter->GetDesc1(&desc); FAILED(hr)) {
        logDescFailure(hr);
        return gs_gpu_vendor::kUnknown;
    }
    return ClassifyVendorId(desc.VendorId);
}

D3DRef<ID3DBlob> CompileHlslShader(uint32_t kind, uint32_t shaderModel, bool debug, std::string_view source,
                                   const D3D_SHADER_MACRO* defines, const char* entryPoint,
                                   const HlslCompilers& compilers) {
    return ShaderModelUsesDxc(shaderModel)
               ? CompileWithDxc(kind, shaderModel, debug, source, defines, entryPoint, compilers)
               : CompileWithD3DCompiler(kind, shaderModel, debug, source, defines, entryPoint, compilers);
}

bool FindExclusiveFullscreenMode(IDXGIFactory5* factory, HWND window, DXGI_MODE_DESC* mode,
                                 D3DRef<IDXGIOutput>* output) {
    if (!GsHost::IsFullscreen()) return false;
    uint32_t width = 0, height = 0;
    float refreshRate = 0.0f;
    // The order matters: the option fills width, height and refreshRate before the search reads
    // them. When the host is not fullscreen or the option gives no mode, the search does not run
    // and mode and output are left untouched.
    return ReadFullscreenModeOption(width, height, refreshRate) &&
           FindFullscreenOutputMode(factory, window, width, height, refreshRate, DXGI_FORMAT_R8G8B8A8_UNORM, mode,
                                    output);
}
