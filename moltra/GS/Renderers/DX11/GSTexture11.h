#pragma once

// The Direct3D 11 surfaces (Windows build): GSTexture11, made only by GSDevice11::AllocateTexture, with its
// views created on first request and kept, and GSDownloadTexture11, a staging copy read back through a
// mapping. Both act through the device that made them. GS thread.

#include <d3d11_1.h>

#include <memory>

#include "moltra/GS/Renderers/Common/GSTexture.h"
#include "moltra/GS/Renderers/DX11/GSD3DHelpers.h"

class GSDevice11;

// The DXGI format of a texture format code; DXGI_FORMAT_UNKNOWN for 0 and codes above 14.
DXGI_FORMAT DxgiFormatOf(uint8_t format);

class GSTexture11 final : public GSTexture {
public:
    GSTexture11(GSDevice11& device, D3DRef<ID3D11Texture2D> texture, const D3D11_TEXTURE2D_DESC& desc, uint8_t usage,
                uint8_t format);
    ~GSTexture11() override;

    void* ApiHandle() override { return ShaderResourceView(); }
    // Uploads rect (aligned outward to whole blocks) of a level; false for a level the texture lacks.
    bool UploadRect(const GSRect& rect, const void* pixels, uint32_t pitch, int32_t level) override;
    // Direct3D 11 textures are never mapped: callers upload instead.
    bool Map(GSTextureMap&, const GSRect*, int32_t) override { return false; }
    void Unmap() override;
    void BuildMipChain() override;

    // Null when the view cannot be made; the next request tries again.
    ID3D11ShaderResourceView* ShaderResourceView();
    ID3D11RenderTargetView* RenderTargetView();
    ID3D11DepthStencilView* DepthStencilView();
    ID3D11UnorderedAccessView* UnorderedAccessView();
    // A depth view that only tests (for a surface sampled while bound); null for anything but depth-stencil
    // formats.
    ID3D11DepthStencilView* ReadOnlyDepthStencilView();
    ID3D11Texture2D* Resource() const { return m_texture.Get(); }
    // The shader-resource view if one was made; none is made here.
    ID3D11ShaderResourceView* ExistingShaderResourceView() const { return m_srv.Get(); }
    const D3D11_TEXTURE2D_DESC& Desc() const { return m_desc; }

private:
    GSDevice11& m_device;
    D3DRef<ID3D11Texture2D> m_texture;
    D3DRef<ID3D11ShaderResourceView> m_srv;
    D3DRef<ID3D11RenderTargetView> m_rtv;
    D3DRef<ID3D11DepthStencilView> m_dsv;
    D3DRef<ID3D11UnorderedAccessView> m_uav;
    D3DRef<ID3D11DepthStencilView> m_readOnlyDsv;
    D3D11_TEXTURE2D_DESC m_desc;
};

class GSDownloadTexture11 final : public GSDownloadTexture {
public:
    // A staging texture of that size and format; null (with an error line) when it cannot be made.
    static std::unique_ptr<GSDownloadTexture11> Create(GSDevice11& device, uint32_t width, uint32_t height,
                                                       uint8_t format);
    ~GSDownloadTexture11() override;

    // Copies srcRect of the source level to (dstRect.left, dstRect.top); a depth-stencil source is copied
    // whole. The packed-rows flag does not apply here.
    void CopyRectFromTexture(const GSRect& dstRect, GSTexture* source, const GSRect& srcRect, uint32_t level,
                             bool packedRows) override;
    // Maps the whole texture for reading (waiting for the copy); the rectangle is found with RegionLayout.
    bool Map(const GSRect& rect) override;
    void Unmap() override;
    void FlushReadback() override;

private:
    GSDownloadTexture11(GSDevice11& device, D3DRef<ID3D11Texture2D> staging);

    GSDevice11& m_device;
    D3DRef<ID3D11DeviceContext1> m_context;  // held: the mapping is undone through it also at destruction
    D3DRef<ID3D11Texture2D> m_staging;
};
