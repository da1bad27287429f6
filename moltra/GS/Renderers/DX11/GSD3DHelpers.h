#pragma once

// The Direct3D helpers the devices share: the DXGI factory, adapters found by name, their names, vendors and
// registry driver versions, the output and mode of exclusive fullscreen, and HLSL compilation through the
// Direct3D compiler or DXC, with a dump file for every failed compile. Every reference a helper takes is
// released before it returns, except the ones it hands back. GS thread.
//
// The factory and adapter helpers are the same code in both builds (GSD3DHelpers.cpp); the system's parts
// (registry, outputs, compilers) are in GSD3DSystemHelpers_win32.cpp. The Linux build of the Direct3D 12 device
// has DXGI's stand-in and no registry, outputs or compiler: there the driver version is "", no fullscreen output
// is found, and every compile logs "D3D: no HLSL compiler in this build" and gives null.

#include <functional>
#include <string>
#include <string_view>

#include "moltra/GS/Renderers/DX11/GSD3DNames.h"
#include "platform/d3d12/D3D12Api.h"

// The two HLSL compilers as the helpers call them. Tests put recording or scripted stand-ins in their place.
struct HlslCompilers {
    using D3DCompileEntry = std::function<HRESULT(
        const void* source, SIZE_T size, const char* sourceName, const D3D_SHADER_MACRO* defines, ID3DInclude* include,
        const char* entry, const char* target, UINT flags, UINT effectFlags, ID3DBlob** code, ID3DBlob** errors)>;
    using DxcCreateEntry = std::function<HRESULT(REFCLSID clsid, REFIID iid, void** object)>;

    // Empty: the system's D3DCompile.
    D3DCompileEntry d3dCompile;
    // Empty: DxcCreateInstance of dxcompiler.dll, loaded from the system or the program folder on first use.
    DxcCreateEntry dxcCreateInstance;
};

// CreateDXGIFactory2, with the debug flag when asked; null (and an error line) when it fails.
D3DRef<IDXGIFactory5> OpenDxgiFactory(bool debug);
// The adapter whose (unique) name is the one given; null for "" and "(Default)" without asking the factory,
// and null with one line when no adapter has the name. Several adapters of one name are told apart as
// "name", "name (2)", "name (3)" in enumeration order.
D3DRef<IDXGIAdapter1> SelectAdapterByName(IDXGIFactory5* factory, std::string_view name);
// SelectAdapterByName, else the factory's first adapter.
D3DRef<IDXGIAdapter1> PickFirstAdapter(IDXGIFactory5* factory, std::string_view name);
// The adapter's description as UTF-8; "(Unknown)" when it is empty or cannot be read.
std::string DescribeAdapterName(IDXGIAdapter1* adapter);
// "a.b.c.d" from the "DriverVersion" of the last subkey of HKLM\SOFTWARE\Microsoft\DirectX whose
// "AdapterLuid" is the one given; "" when none has it.
std::string ReadDriverVersionFromRegistry(const LUID& luid);
// The output nearest to the window and its mode closest to width x height at the refresh rate (Hz).
bool FindFullscreenOutputMode(IDXGIFactory5* factory, HWND window, uint32_t width, uint32_t height, float refreshRate,
                              DXGI_FORMAT format, DXGI_MODE_DESC* mode, D3DRef<IDXGIOutput>* output);
// Exclusive fullscreen for a swap chain on the window: when the host runs fullscreen and the fullscreen-mode option
// names a mode, the output nearest to the window and its RGBA8 mode closest to the option's; false otherwise.
bool FindExclusiveFullscreenMode(IDXGIFactory5* factory, HWND window, DXGI_MODE_DESC* mode,
                                 D3DRef<IDXGIOutput>* output);
#if defined(_WIN32)
// The swap chain's full-screen description of that mode (not windowed).
DXGI_SWAP_CHAIN_FULLSCREEN_DESC ExclusiveFullscreenDesc(const DXGI_MODE_DESC& mode);
#endif
// gs_gpu_vendor of the adapter's PCI vendor id; unknown when the description cannot be read.
int ClassifyAdapterVendor(IDXGIAdapter1* adapter);

// Compiles with DXC for shader models above 100, else with the Direct3D compiler; null when it fails, after
// the failure has been reported (ReportBadShader). Warnings are logged. A compiler that has no shader model 5.1
// (Wine's answers E_NOTIMPL) compiles a 5.1 target for 5.0, which Direct3D 12 also takes; the first time, it
// logs "D3D: shader model 5.1 not available, compiling for 5.0".
D3DRef<ID3DBlob> CompileHlslShader(uint32_t kind, uint32_t shaderModel, bool debug, std::string_view source,
                                   const D3D_SHADER_MACRO* defines, const char* entryPoint,
                                   const HlslCompilers& compilers = {});
D3DRef<ID3DBlob> CompileWithD3DCompiler(uint32_t kind, uint32_t shaderModel, bool debug, std::string_view source,
                                        const D3D_SHADER_MACRO* defines, const char* entryPoint,
                                        const HlslCompilers& compilers = {});
D3DRef<ID3DBlob> CompileWithDxc(uint32_t kind, uint32_t shaderModel, bool debug, std::string_view source,
                                const D3D_SHADER_MACRO* defines, const char* entryPoint,
                                const HlslCompilers& compilers = {});

// The define list of ShaderDefineList as the Direct3D compiler takes it.
inline const D3D_SHADER_MACRO* AsD3DMacros(const ShaderMacroEntry* entries) {
    return reinterpret_cast<const D3D_SHADER_MACRO*>(entries);
}
inline const ShaderMacroEntry* AsMacroEntries(const D3D_SHADER_MACRO* macros) {
    return reinterpret_cast<const ShaderMacroEntry*>(macros);
}
