// The system's parts of the Direct3D helpers in the Linux build of the Direct3D 12 device: no registry, no
// outputs and no HLSL compiler (the device's shaders come from its cache files).

#include "moltra/GS/Renderers/DX11/GSD3DHelpers.h"

#include "common/Console.h"

namespace {

D3DRef<ID3DBlob> noCompiler() {
    ConsoleErrorf("D3D: no HLSL compiler in this build");
    return nullptr;
}

}  // namespace

std::string ReadDriverVersionFromRegistry(const LUID&) {
    return {};
}

bool FindFullscreenOutputMode(IDXGIFactory5*, HWND, uint32_t, uint32_t, float, DXGI_FORMAT, DXGI_MODE_DESC*,
                              D3DRef<IDXGIOutput>*) {
    return false;
}

D3DRef<ID3DBlob> CompileWithD3DCompiler(uint32_t, uint32_t, bool, std::string_view, const D3D_SHADER_MACRO*,
                                        const char*, const HlslCompilers&) {
    return noCompiler();
}

D3DRef<ID3DBlob> CompileWithDxc(uint32_t, uint32_t, bool, std::string_view, const D3D_SHADER_MACRO*, const char*,
                                const HlslCompilers&) {
    return noCompiler();
}
