// One variant of the hardware-draw pixel shader (shaders/dx11/tfx.fx: textured, modulated, unnormalised
// coordinates, one colour output; the variant bench/tfx_shading draws) compiled by Wine's HLSL compiler as the
// Direct3D 11 device compiles it (shader model 5.0): the median of nine compilations. bench/tfx_shading runs it
// and prints its figure beside shaderc's.

#include <d3dcompiler.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchTiming.h"
#include "moltra/GS/Renderers/DX11/GSD3DHelpers.h"
#include "moltra/GS/Renderers/DX11/GSShaderDefineList.h"

int main() {
    std::ifstream in(CORVANE_FIXTURES "\\..\\..\\shaders\\dx11\\tfx.fx", std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    const std::string source = all.str();
    if (source.empty()) {
        std::printf("shaders/dx11/tfx.fx could not be read\n");
        return 1;
    }
    PixelShaderKey key;
    key.set_tfx(0);
    key.set_tcc(1);
    key.set_fst(1);
    key.set_no_color1(1);
    ShaderDefineList defines;
    BuildPixelShaderDefines(defines, key, true, false);
    const D3D_SHADER_MACRO* macros = AsD3DMacros(defines.BuildPointerArray());
    std::vector<double> seconds;
    for (int i = 0; i < 9; ++i) {
        D3DRef<ID3DBlob> code, errors;
        const auto start = std::chrono::steady_clock::now();
        const HRESULT hr = D3DCompile(source.data(), source.size(), "tfx.fx", macros, nullptr, "ps_main", "ps_5_0",
                                      ShaderCompileFlags(false), 0, code.GetAddressOf(), errors.GetAddressOf());
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (FAILED(hr)) {
            std::printf("Wine's compiler refuses the variant\n");
            return 1;
        }
    }
    std::printf("median pixel-shader compile through Wine's compiler: %.1f ms\n", bench::median(seconds) * 1e3);
    return 0;
}
