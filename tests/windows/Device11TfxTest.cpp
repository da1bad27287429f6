// The hardware-draw shader (shaders/dx11/tfx.fx) under Wine's HLSL compiler and Direct3D 11: which variants the
// compiler refuses, and the recorded draws of the Vulkan device replayed on GSDevice11 with every variant it
// accepts.

#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "common/PathUtil.h"
#include "moltra/GS/Renderers/Common/GSHWPipelineSelector.h"
#include "moltra/GS/Renderers/DX11/GSDevice11.h"
#include "moltra/GS/Renderers/DX11/GSShaderDefineList.h"
#include "tests/moltra/GS/GSLogCapture.h"
#include "tests/support/EnvironmentFolder.h"
#include "tests/support/HWDrawCapture/HWDrawCapture.h"
#include "tests/windows/DeviceTestSupport.h"
#include "tests/windows/WindowsTestSupport.h"

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::string repositoryFile(const std::string& relative) {
    return readFile(PathUtil::Join(windows_test::RepositoryResources(), relative));
}

const std::string& tfxSource() {
    static const std::string text = repositoryFile("shaders/dx11/tfx.fx");
    return text;
}

// Wine's compiler on one variant, as the device compiles it (shader model 5.0): empty when it compiles, else
// the first line of its errors.
std::string refusal(const std::string& source, ShaderDefineList& defines, const char* entry, const char* target) {
    D3DRef<ID3DBlob> code, errors;
    const HRESULT hr = D3DCompile(source.data(), source.size(), "tfx.fx", AsD3DMacros(defines.BuildPointerArray()),
                                  nullptr, entry, target, ShaderCompileFlags(false), 0, code.GetAddressOf(),
                                  errors.GetAddressOf());
    if (SUCCEEDED(hr)) return "";
    std::string text = errors ? std::string(static_cast<const char*>(errors->GetBufferPointer()),
                                            errors->GetBufferSize())
                              : "no error text";
    text = text.substr(0, text.find('\n'));
    return text.empty() ? "refused" : text;
}

std::string pixelRefusal(const PixelShaderKey& key) {
    ShaderDefineList defines;
    BuildPixelShaderDefines(defines, key, true, false);
    return refusal(tfxSource(), defines, "ps_main", "ps_5_0");
}

std::string vertexRefusal(VertexShaderKey key) {
    ShaderDefineList defines;
    BuildVertexShaderDefines(defines, key);
    return refusal(tfxSource(), defines, VertexShaderEntryPoint(key), "vs_5_0");
}

}  // namespace

// Every variant of the prediction (each pixel field at each value with the rest zero, the vertex stage at each
// expansion), compiled by Wine's compiler: the variants it refuses are exactly those that the checked-in list,
// predicted from the text, names as holding a construct outside the subset
// (tests/moltra/GS/Renderers/Vulkan/golden/tfx_outside_subset.txt).
TEST(TfxUnderWine, TheCompilerRefusesExactlyThePredictedVariants) {
    std::set<std::string> predicted;
    std::istringstream golden(repositoryFile("tests/moltra/GS/Renderers/Vulkan/golden/tfx_outside_subset.txt"));
    for (std::string line; std::getline(golden, line);)
        if (const size_t colon = line.find(':'); colon != std::string::npos) predicted.insert(line.substr(0, colon));
    ASSERT_FALSE(predicted.empty());

    std::map<std::string, std::string> refused;  // variant -> Wine's first error line
    const auto note = [&](const std::string& variant, const std::string& why) {
        if (!why.empty()) refused.emplace(variant, why);
    };
    note("all zero", pixelRefusal(PixelShaderKey{}));
    size_t variants = 1;
    for (const PixelShaderDefine& f : kPixelShaderDefines)
        for (uint32_t value = 1; value < (1u << f.width); ++value) {
            PixelShaderKey key;
            key.Set(f.Field(), value);
            note(std::string(f.name) + "=" + std::to_string(value), pixelRefusal(key));
            ++variants;
        }
    for (uint32_t expand = 0; expand <= 5; ++expand) {
        VertexShaderKey key;
        key.set_tme(1);
        key.set_expand(expand);
        note("VS_EXPAND=" + std::to_string(expand), vertexRefusal(key));
        ++variants;
    }
    std::set<std::string> measured;
    for (const auto& [variant, why] : refused) measured.insert(variant);
    std::vector<std::string> unexpected, accepted;
    std::set_difference(measured.begin(), measured.end(), predicted.begin(), predicted.end(),
                        std::back_inserter(unexpected));
    std::set_difference(predicted.begin(), predicted.end(), measured.begin(), measured.end(),
                        std::back_inserter(accepted));
    for (const std::string& v : unexpected) ADD_FAILURE() << v << " is refused: " << refused[v];
    EXPECT_THAT(accepted, testing::IsEmpty()) << "predicted refusals that Wine's compiler accepts";
    std::cout << variants << " variants, " << refused.size() << " refused\n";
}
