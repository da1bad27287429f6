/*
 * Gives the device tests their inputs and lets them look at results. The recording compiler takes
 * the place of the shader cache's D3DCompile hook, so a test can inspect or script compiles. The
 * draw builder gathers vertices and indices first and hands the packet pointers to them last. Both
 * read-back functions copy GPU data to something the CPU can map, then drop the padding between
 * rows; when a checked step fails they return an empty vector.
 */
#include "tests/windows/DeviceTestSupport.h"

#include <cstring>
#include <filesystem>

#include "common/PathUtil.h"
#include "moltra/GS/Renderers/DX11/GSShaderDefineList.h"
#include "tests/windows/WindowsTestSupport.h"

namespace windows_test {

namespace {

// The blob holds the text with its terminating zero, so its size is one more than the string's and
// readers may treat it as a C string.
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
    // The hook captures this, so the recorder has to stay at its address for as long as the device
    // may compile.
    device.ShaderCache().Compilers().d3dCompile =
        [this](const void* s, SIZE_T n, const char* name, const D3D_SHADER_MACRO* d, ID3DInclude* i, const char* e,
               const char* t, UINT f1, UINT f2, ID3DBlob** code, ID3DBlob** errors) {
            // Recorded before the outcome is known, so scripted failures and real compile errors
            // appear in the list too.
            RecordedCompile& record = compiles.emplace_back();
            record.entry = e;
            record.target = t;
            // A null list and a list with only the terminator both leave defines empty; this flag
            // tells them apart.
            record.hasDefines = d != nullptr;
            for (const D3D_SHADER_MACRO* m = d; m && m->Name; ++m) record.defines.emplace_back(m->Name, m->Definition);
            if (const auto failure = failures.find(e); failure != failures.end()) {
                *errors = textBlob(failure->second).Detach();
                return E_FAIL;
            }
            const HRESULT hr = D3DCompile(s, n, name, d, i, e, t, f1, f2, code, errors);
            if (const auto warning = warnings.find(e); warning != warnings.end() && SUCCEEDED(hr)) {
                // D3DCompile may have returned its own messages; that blob is released before its
                // pointer is overwritten, or it would leak.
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
        // The mapped pitch can be larger than rowBytes, so each row starts at a multiple of the
        // pitch and only rowBytes of it are kept.
        const uint8_t* start = download->mappedPointer + offset + size_t{row} * download->mappedPitch;
        bytes.insert(bytes.end(), start, start + rowBytes);
    }
    return bytes;
}

std::vector<uint32_t> ReadBackBuffer(GSDevice11& device) {
    D3DRef<ID3D11Texture2D> buffer;
    if (FAILED(device.SwapChain()->GetBuffer(0, IID_PPV_ARGS(buffer.GetAddressOf())))) return {};
    D3D11_TEXTURE2D_DESC desc{};
    buffer->GetDesc(&desc);
    // The CPU can't map the back buffer itself. The copy keeps its size and format, which
    // CopyResource needs, but a staging texture may have no bind flags.
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags = 0;
    D3DRef<ID3D11Texture2D> staging;
    if (FAILED(device.Device()->CreateTexture2D(&desc, nullptr, staging.GetAddressOf()))) return {};
    device.Context()->CopyResource(staging.Get(), buffer.Get());
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (FAILED(device.Context()->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &mapped))) return {};
    std::vector<uint32_t> pixels(size_t{desc.Width} * desc.Height);
    for (UINT y = 0; y < desc.Height; ++y)
        std::memcpy(&pixels[size_t{y} * desc.Width],
                    static_cast<const uint8_t*>(mapped.pData) + size_t{y} * mapped.RowPitch, size_t{desc.Width} * 4);
    device.Context()->Unmap(staging.Get(), 0);
    return pixels;
}

DrawBuilder::DrawBuilder(GSTexture* color, GSTexture* depth, int32_t size) {
    packet.render_target = color;
    packet.depth_buffer = depth;
    packet.topology = 2;
    packet.indices_per_primitive = 3;
    packet.colormask = 0xF;
    packet.depth.bits = 1;  // always, no depth write
    packet.scissor_rect = packet.drawarea = {0, 0, size, size};
    // Positions count sixteenths of a pixel. With size 64, the far edge is 64 * 16 = 1024, which
    // scales to 2 in x and -2 in y: the full extent of clip space, with y flipped.
    packet.cb_vs.vertex_scale[0] = 2.0f / (16.0f * size);
    packet.cb_vs.vertex_scale[1] = -2.0f / (16.0f * size);
    packet.cb_vs.vertex_offset[0] = 1.0f;
    packet.cb_vs.vertex_offset[1] = -1.0f;
    SetPixelKeyField(packet.ps, ps_field::kTfx, 4);  // no texture
}

DrawBuilder& DrawBuilder::rect(const GSRect& r, uint32_t rgba, uint32_t z) {
    // Indices count from the start of the shared vertex array, so a second rectangle uses vertices
    // 4 to 7.
    const auto base = static_cast<uint16_t>(vertices.size());
    for (const auto& [x, y] : {std::pair{r.left, r.top}, {r.right, r.top}, {r.left, r.bottom}, {r.right, r.bottom}}) {
        GSVertexGuest v{};
        std::memcpy(&v.RGBAQ.R, &rgba, 4);
        v.XYZ.X = static_cast<uint16_t>(x * 16);
        v.XYZ.Y = static_cast<uint16_t>(y * 16);
        v.XYZ.Z = z;
        vertices.push_back(v);
    }
    // With corners stored top left, top right, bottom left, bottom right, both triangles share the
    // top right to bottom left diagonal.
    for (const uint16_t i : {0, 1, 2, 1, 3, 2}) indices.push_back(static_cast<uint16_t>(base + i));
    return *this;
}

// The packet points into the builder's vectors and is itself a member, so it is valid only while
// the builder lives. A later rect() may move the arrays and needs another done().
GSHWDrawPacket& DrawBuilder::done() {
    packet.vertex_array = vertices.data();
    packet.vertex_count = static_cast<uint32_t>(vertices.size());
    packet.index_array = indices.data();
    packet.index_count = static_cast<uint32_t>(indices.size());
    return packet;
}

ResourceFolder::ResourceFolder(const std::string& from,
                               const std::vector<std::pair<std::string, std::string>>& overlays) {
    namespace fs = std::filesystem;
    fs::copy(fs::path(from) / "shaders", m_folder / "shaders", fs::copy_options::recursive);
    // Overlays go on after the tree is copied, so that they replace files of the same relative
    // path; new subfolders are created as needed.
    for (const auto& [relative, source] : overlays) {
        fs::create_directories((m_folder / relative).parent_path());
        fs::copy_file(source, m_folder / relative, fs::copy_options::overwrite_existing);
    }
}

std::string RepositoryResources() {
    return PathUtil::Join(FixtureRoot(), "../..");
}

}  // namespace windows_test
