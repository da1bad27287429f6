/*
 * Implements textures and readback surfaces on Direct3D 11. A texture takes over an existing
 * resource, sends pixels up through UpdateSubresource and creates each kind of view at its first
 * request, reusing it afterwards. A download texture goes round a cycle: a copy into staging
 * memory, Map to read it, Unmap before the next copy or destruction. Uploads and readbacks both
 * run the device's CommitClear on the texture first. A texture calls its device even while being
 * destroyed, so the device has to outlive it.
 */
#include "moltra/GS/Renderers/DX11/GSTexture11.h"

#include "common/AssertionFailure.h"
#include "common/Console.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/DX11/GSDevice11.h"

namespace {

constexpr const char* kSourceFile = "moltra/GS/Renderers/DX11/GSTexture11";
constexpr int kReadbacksCounter = 3;       // "Readbacks"
constexpr int kTextureUploadsCounter = 7;  // "TextureUploads"

// Indexed by the texture format code, so the order of the rows is the mapping: code 5 gives the
// typeless depth-stencil format, and codes 6 and 10 both give R32_FLOAT.
constexpr DXGI_FORMAT kDxgiFormats[] = {
    DXGI_FORMAT_UNKNOWN,
    DXGI_FORMAT_R8G8B8A8_UNORM,
    DXGI_FORMAT_R10G10B10A2_UNORM,
    DXGI_FORMAT_R16G16B16A16_FLOAT,
    DXGI_FORMAT_R16G16B16A16_UNORM,
    DXGI_FORMAT_R32G8X24_TYPELESS,
    DXGI_FORMAT_R32_FLOAT,
    DXGI_FORMAT_A8_UNORM,
    DXGI_FORMAT_R16_UINT,
    DXGI_FORMAT_R32_UINT,
    DXGI_FORMAT_R32_FLOAT,
    DXGI_FORMAT_BC1_UNORM,
    DXGI_FORMAT_BC2_UNORM,
    DXGI_FORMAT_BC3_UNORM,
    DXGI_FORMAT_BC7_UNORM,
};

bool isDepthStencilFormat(DXGI_FORMAT format) {
    return format == DXGI_FORMAT_R32G8X24_TYPELESS || format == DXGI_FORMAT_D32_FLOAT_S8X24_UINT;
}

// Views of a 2-D texture's most detailed level.
D3D11_SHADER_RESOURCE_VIEW_DESC depthShaderResourceView() {
    D3D11_SHADER_RESOURCE_VIEW_DESC desc{};
    // Exposes the 32-bit depth plane as a float; the stencil bits cannot be read through this
    // view.
    desc.Format = DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS;
    desc.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    desc.Texture2D.MostDetailedMip = 0;
    desc.Texture2D.MipLevels = 1;
    return desc;
}

D3D11_DEPTH_STENCIL_VIEW_DESC depthStencilView(UINT flags) {
    D3D11_DEPTH_STENCIL_VIEW_DESC desc{};
    desc.Format = DXGI_FORMAT_D32_FLOAT_S8X24_UINT;
    desc.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2D;
    desc.Flags = flags;
    desc.Texture2D.MipSlice = 0;
    return desc;
}

uint32_t alignDown(int32_t value, uint32_t block) {
    return static_cast<uint32_t>(value) & ~(block - 1);
}

uint32_t alignUp(int32_t value, uint32_t block) {
    // Needs a power-of-two block. With block 4, 13 becomes (13 + 3) & ~3 = 16 and 16 stays 16,
    // while alignDown turns 13 into 12; block 1 changes nothing.
    return (static_cast<uint32_t>(value) + block - 1) & ~(block - 1);
}

}  // namespace

DXGI_FORMAT DxgiFormatOf(uint8_t format) {
    return format < std::size(kDxgiFormats) ? kDxgiFormats[format] : DXGI_FORMAT_UNKNOWN;
}

GSTexture11::GSTexture11(GSDevice11& device, D3DRef<ID3D11Texture2D> texture, const D3D11_TEXTURE2D_DESC& desc,
                         uint8_t usage, uint8_t format)
    : m_device(device), m_texture(std::move(texture)), m_desc(desc) {
    width = static_cast<int32_t>(desc.Width);
    height = static_cast<int32_t>(desc.Height);
    mipLevels = static_cast<int32_t>(desc.MipLevels);
    this->usage = usage;
    this->format = format;
}

GSTexture11::~GSTexture11() {
    // Called first, while the views and the resource still exist.
    m_device.ForgetTexture(this);
    m_readOnlyDsv.Reset();
    m_uav.Reset();
    m_dsv.Reset();
    m_rtv.Reset();
    m_srv.Reset();
    m_texture.Reset();
}

bool GSTexture11::UploadRect(const GSRect& rect, const void* pixels, uint32_t pitch, int32_t level) {
    if (level < 0 || level >= mipLevels) return false;
    m_device.CommitClear(this);
    GSGlobalPerfCounters.counters[kTextureUploadsCounter] += 1;
    const uint32_t block = BlockDimension();
    // Block-compressed formats are updated in whole blocks: with 4-texel blocks, left 5 and right
    // 10 widen to 4 and 12. The pixels are read from the widened corner, so the caller's data must
    // start there and cover the widened box.
    const D3D11_BOX box{alignDown(rect.left, block), alignDown(rect.top, block),  0,
                        alignUp(rect.right, block),  alignUp(rect.bottom, block), 1};
    m_device.Context()->UpdateSubresource(m_texture.Get(), D3D11CalcSubresource(level, 0, mipLevels), &box, pixels,
                                          pitch, 0);
    // A new base level makes the smaller levels stale; an upload to another level leaves the flag
    // alone.
    if (level == 0) mipmapsPending = true;
    return true;
}

void GSTexture11::Unmap() {
    ReportAssertionFailure(kSourceFile, __LINE__, "GSTexture11::Unmap", "Should not be called.");
}

void GSTexture11::BuildMipChain() {
    if (ID3D11ShaderResourceView* view = ShaderResourceView()) m_device.Context()->GenerateMips(view);
}

ID3D11ShaderResourceView* GSTexture11::ShaderResourceView() {
    if (!m_srv) {
        // A typeless resource cannot be viewed without naming a typed format, so depth-stencil
        // formats get a description; the others pass null and take the resource's own format and
        // all its levels.
        const D3D11_SHADER_RESOURCE_VIEW_DESC depth = depthShaderResourceView();
        m_device.Device()->CreateShaderResourceView(
            m_texture.Get(), isDepthStencilFormat(m_desc.Format) ? &depth : nullptr, m_srv.GetAddressOf());
    }
    return m_srv.Get();
}

ID3D11RenderTargetView* GSTexture11::RenderTargetView() {
    if (!m_rtv) m_device.Device()->CreateRenderTargetView(m_texture.Get(), nullptr, m_rtv.GetAddressOf());
    return m_rtv.Get();
}

ID3D11DepthStencilView* GSTexture11::DepthStencilView() {
    if (!m_dsv) {
        const D3D11_DEPTH_STENCIL_VIEW_DESC depth = depthStencilView(0);
        m_device.Device()->CreateDepthStencilView(
            m_texture.Get(), isDepthStencilFormat(m_desc.Format) ? &depth : nullptr, m_dsv.GetAddressOf());
    }
    return m_dsv.Get();
}

ID3D11UnorderedAccessView* GSTexture11::UnorderedAccessView() {
    if (!m_uav) m_device.Device()->CreateUnorderedAccessView(m_texture.Get(), nullptr, m_uav.GetAddressOf());
    return m_uav.Get();
}

ID3D11DepthStencilView* GSTexture11::ReadOnlyDepthStencilView() {
    if (!isDepthStencilFormat(m_desc.Format)) return nullptr;
    if (!m_readOnlyDsv) {
        // Rules out depth writes alone; the flags do not make the stencil plane read-only.
        const D3D11_DEPTH_STENCIL_VIEW_DESC readOnly = depthStencilView(D3D11_DSV_READ_ONLY_DEPTH);
        m_device.Device()->CreateDepthStencilView(m_texture.Get(), &readOnly, m_readOnlyDsv.GetAddressOf());
    }
    return m_readOnlyDsv.Get();
}

GSDownloadTexture11::GSDownloadTexture11(GSDevice11& device, D3DRef<ID3D11Texture2D> staging)
    : m_device(device), m_context(device.Context()), m_staging(std::move(staging)) {}

std::unique_ptr<GSDownloadTexture11> GSDownloadTexture11::Create(GSDevice11& device, uint32_t width, uint32_t height,
                                                                 uint8_t format) {
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = width;
    desc.Height = height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DxgiFormatOf(format);
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_STAGING;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    D3DRef<ID3D11Texture2D> staging;
    if (const HRESULT hr = device.Device()->CreateTexture2D(&desc, nullptr, staging.GetAddressOf()); FAILED(hr)) {
        ConsoleErrorf("GSDownloadTexture11: CreateTexture2D() failed: %08X", static_cast<uint32_t>(hr));
        return nullptr;
    }
    std::unique_ptr<GSDownloadTexture11> texture(new GSDownloadTexture11(device, std::move(staging)));
    texture->width = static_cast<int32_t>(width);
    texture->height = static_cast<int32_t>(height);
    texture->format = format;
    return texture;
}

GSDownloadTexture11::~GSDownloadTexture11() {
    // The members are released after this body, so the staging texture is still there to unmap.
    Unmap();
}

void GSDownloadTexture11::CopyRectFromTexture(const GSRect& dstRect, GSTexture* source, const GSRect& srcRect,
                                              uint32_t level, bool) {
    auto* texture = static_cast<GSTexture11*>(source);
    m_device.CommitClear(texture);
    GSGlobalPerfCounters.counters[kReadbacksCounter] += 1;
    // Direct3D 11 does not allow a copy into a mapped resource; this also makes the next Map fetch
    // a fresh pointer.
    Unmap();
    if (format == gs_texture_format::kDepthStencil) {
        // Direct3D 11 copies depth-stencil resources whole, so the rectangles and the level are
        // ignored, and the staging texture must match the source in size and level count.
        m_context->CopyResource(m_staging.Get(), texture->Resource());
    } else {
        const D3D11_BOX box{static_cast<UINT>(srcRect.left),  static_cast<UINT>(srcRect.top),    0,
                            static_cast<UINT>(srcRect.right), static_cast<UINT>(srcRect.bottom), 1};
        // The size comes from srcRect alone, as nothing is scaled: left 16 and right 48 copied to
        // dstRect.left 8 fill columns 8 to 39.
        m_context->CopySubresourceRegion(m_staging.Get(), 0, static_cast<UINT>(dstRect.left),
                                         static_cast<UINT>(dstRect.top), 0, texture->Resource(), level, &box);
    }
    copyIssued = true;
}

bool GSDownloadTexture11::Map(const GSRect&) {
    if (mappedPointer) return true;
    D3D11_MAPPED_SUBRESOURCE mapped;
    if (const HRESULT hr = m_context->Map(m_staging.Get(), 0, D3D11_MAP_READ, 0, &mapped); FAILED(hr)) {
        ConsoleErrorf("GSDownloadTexture11: Map() failed: %08X", static_cast<uint32_t>(hr));
        return false;
    }
    mappedPointer = static_cast<const uint8_t*>(mapped.pData);
    // May exceed the bytes of a row's pixels, so rows have to be stepped by this value.
    mappedPitch = mapped.RowPitch;
    return true;
}

void GSDownloadTexture11::Unmap() {
    if (!mappedPointer) return;
    m_context->Unmap(m_staging.Get(), 0);
    mappedPointer = nullptr;
}

void GSDownloadTexture11::FlushReadback() {
    // Does not wait for the copy: it drops the old mapping, and the next Map blocks until the copy
    // is done.
    if (copyIssued) Unmap();
}
