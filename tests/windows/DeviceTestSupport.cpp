#include "tests/windows/DeviceTestSupport.h"

#include <cstring>

namespace windows_test {

namespace {

D3DRef<ID3DBlob> textBlob(const std::string& text) {
    D3DRef<ID3DBlob> blob;
    D3DCreateBlob(text.size() + 1, blob.GetAddressOf());
    std::memcpy(blob->GetBufferPointer(), text.c_str(), text.size() + 1);
    return blob;
}

}  // namespace

std::string RecordedCompile::define(const std::string& name) const {
    for (const auto& [n, v] : defines)
        if (n == name) return v;
    return "";
}

RecordingCompiler::RecordingCompiler(GSDevice11& device) {
    device.ShaderCache().Compilers().d3dCompile =
        [this](const void* s, SIZE_T n, const char* name, const D3D_SHADER_MACRO* d, ID3DInclude* i, const char* e,
               const char* t, UINT f1, UINT f2, ID3DBlob** code, ID3DBlob** errors) {
            RecordedCompile& record = compiles.emplace_back();
            record.entry = e;
            record.target = t;
            record.hasDefines = d != nullptr;
            for (const D3D_SHADER_MACRO* m = d; m && m->Name; ++m) record.defines.emplace_back(m->Name, m->Definition);
            if (const auto failure = failures.find(e); failure != failures.end()) {
                *errors = textBlob(failure->second).Detach();
                return E_FAIL;
            }
            const HRESULT hr = D3DCompile(s, n, name, d, i, e, t, f1, f2, code, errors);
            if (const auto warning = warnings.find(e); warning != warnings.end() && SUCCEEDED(hr)) {
                if (*errors) (*errors)->Release();
                *errors = textBlob(warning->second).Detach();
            }
            return hr;
        };
}

}  // namespace windows_test
