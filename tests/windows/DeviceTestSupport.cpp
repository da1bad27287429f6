#include "tests/windows/DeviceTestSupport.h"

#include <cstring>
#include <filesystem>

#include "common/PathUtil.h"
#include "tests/windows/WindowsTestSupport.h"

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

std::vector<uint8_t> ReadBack(GSDevice11& device, GSTexture11& texture) {
    const std::unique_ptr<GSDownloadTexture> download =
        device.NewReadbackTexture(texture.width, texture.height, texture.format);
    if (!download) return {};
    const GSRect whole{0, 0, texture.width, texture.height};
    download->CopyRectFromTexture(whole, &texture, whole, 0, false);
    download->FlushReadback();
    if (!download->Map(whole)) return {};
    uint32_t offset, rowBytes, rows;
    download->RegionLayout(whole, offset, rowBytes, rows);
    std::vector<uint8_t> bytes;
    for (uint32_t row = 0; row < rows; ++row) {
        const uint8_t* start = download->mappedPointer + offset + size_t{row} * download->mappedPitch;
        bytes.insert(bytes.end(), start, start + rowBytes);
    }
    return bytes;
}

ResourceFolder::ResourceFolder(const std::string& from,
                               const std::vector<std::pair<std::string, std::string>>& overlays) {
    namespace fs = std::filesystem;
    fs::copy(fs::path(from) / "shaders", m_folder / "shaders", fs::copy_options::recursive);
    for (const auto& [relative, source] : overlays) {
        fs::create_directories((m_folder / relative).parent_path());
        fs::copy_file(source, m_folder / relative, fs::copy_options::overwrite_existing);
    }
}

std::string RepositoryResources() {
    return PathUtil::Join(FixtureRoot(), "../..");
}

}  // namespace windows_test
