// GSDevice11: surfaces, their pending clears, rectangle copies and read-back textures.

#include "common/Console.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/DX11/GSDevice11.h"

namespace {

// Index into GSGlobalPerfCounters.counters; CopyTextureRect bumps it only when it goes on to issue
// a GPU copy.
constexpr int kTextureCopiesCounter = 6;  // "TextureCopies"

}  // namespace

// Creates a default-usage, single-sample 2D texture that shaders can sample, with no initial data.
// Returns null after logging when the device refuses the description, so callers must check.
GSTexture* GSDevice11::AllocateTexture(uint8_t usage, int32_t width, int32_t height, int32_t levels, uint8_t format) {
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = static_cast<UINT>(width);
    desc.Height = static_cast<UINT>(height);
    desc.MipLevels = static_cast<UINT>(levels);
    desc.ArraySize = 1;
    desc.Format = DxgiFormatOf(format);
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    using namespace gs_texture_usage;
    if (usage == kSampled) {
        // Generating mips needs both the shader-resource and render-target bind flags, and a
        // block-compressed format cannot be a render target. A one-level texture has nothing to
        // generate.
        if (levels > 1 && !GSTexture::IsBlockCompressedFormat(format)) {
            desc.BindFlags |= D3D11_BIND_RENDER_TARGET;
            desc.MiscFlags |= D3D11_RESOURCE_MISC_GENERATE_MIPS;
        }
    } else {
        if (usage & kRenderTarget) desc.BindFlags |= D3D11_BIND_RENDER_TARGET;
        if (usage & kDepthStencil) desc.BindFlags |= D3D11_BIND_DEPTH_STENCIL;
        if (usage & kStorage) desc.BindFlags |= D3D11_BIND_UNORDERED_ACCESS;
    }
    D3DRef<ID3D11Texture2D> texture;
    if (FAILED(m_device->CreateTexture2D(&desc, nullptr, texture.GetAddressOf()))) {
        ConsoleErrorf("D3D11: Failed to allocate %dx%d surface", width, height);
        return nullptr;
    }
    return new GSTexture11(*this, std::move(texture), desc, usage, format);
}

// Carries out the clear or discard a surface is holding back, then marks it Valid so the work is
// not repeated. A null or already Valid texture is left alone.
void GSDevice11::CommitClear(GSTexture* texture) {
    if (!texture || texture->state == GSTextureState::Valid) return;
    auto* t = static_cast<GSTexture11*>(texture);
    if (t->IsDepthStencil()) {
        if (t->state == GSTextureState::Discarded)
            m_context->DiscardView(t->DepthStencilView());
        else
            m_context->ClearDepthStencilView(t->DepthStencilView(), D3D11_CLEAR_DEPTH, t->ClearDepth(), 0);
    } else if (t->IsRenderTarget()) {
        if (t->state == GSTextureState::Discarded) {
            m_context->DiscardView(t->RenderTargetView());
        } else if (t->format == gs_texture_format::kFloat32) {
            const float color[4] = {t->ClearDepth(), 0.0f, 0.0f, 0.0f};
            m_context->ClearRenderTargetView(t->RenderTargetView(), color);
        } else {
            // The packed colour holds red in the low byte and alpha in the high one: 0x80FF0000
            // gives red 0, green 0, blue 1 and alpha 128/255, about 0.5.
            const uint32_t c = t->clearValue;
            const float color[4] = {(c & 0xFF) / 255.0f, ((c >> 8) & 0xFF) / 255.0f, ((c >> 16) & 0xFF) / 255.0f,
                                    (c >> 24) / 255.0f};
            m_context->ClearRenderTargetView(t->RenderTargetView(), color);
        }
    } else {
        return;
    }
    t->state = GSTextureState::Valid;
}

void GSDevice11::CopyTextureRect(GSTexture* source, GSTexture* destination, const GSRect& rect, uint32_t destX,
                                 uint32_t destY) {
    // The right and bottom edges are exclusive. An empty rectangle returns before any pending
    // clear is touched.
    if (rect.left >= rect.right || rect.top >= rect.bottom) return;
    const bool sameSize = source->width == destination->width && source->height == destination->height;
    const bool depthSource = source->IsDepthStencil();
    if (depthSource && !sameSize) {
        // A depth-stencil surface is only copied whole, into one of its size.
        ConsoleDevf("D3D11: CopyTextureRect: depth-stencil copy from %dx%d into %dx%d not made", source->width,
                    source->height, destination->width, destination->height);
        return;
    }
    const bool full = depthSource || rect == GSRect{0, 0, destination->width, destination->height};

    // When the source only holds a pending clear or discard, passing that state to the destination
    // can replace the copy. Otherwise the source must be brought up to date before its pixels are
    // read.
    if (source->state != GSTextureState::Valid) {
        if ((destination->IsRenderTarget() || destination->IsDepthStencil()) &&
            PropagateClearState(*source, *destination, full))
            return;
        CommitClear(source);
    }
    GSGlobalPerfCounters.counters[kTextureCopiesCounter] += 1;
    // A partial copy leaves pixels outside the rectangle, and marking the destination Valid below
    // would lose their pending clear, so it runs first.
    if (destination->state != GSTextureState::Valid && !full) CommitClear(destination);

    ID3D11Texture2D* from = static_cast<GSTexture11*>(source)->Resource();
    ID3D11Texture2D* to = static_cast<GSTexture11*>(destination)->Resource();
    // CopyResource needs matching sizes. Between two 640x448 colour surfaces, rectangle
    // 0,0,640,448 at 0,0 takes it, while 0,0,320,448 goes through CopySubresourceRegion. Direct3D
    // 11 does not allow a partial region copy of depth-stencil, so depth takes the whole-resource
    // path.
    if (sameSize &&
        (depthSource || (destX == 0 && destY == 0 && rect == GSRect{0, 0, source->width, source->height}))) {
        m_context->CopyResource(to, from);
    } else {
        const D3D11_BOX box{static_cast<UINT>(rect.left),  static_cast<UINT>(rect.top),    0,
                            static_cast<UINT>(rect.right), static_cast<UINT>(rect.bottom), 1};
        m_context->CopySubresourceRegion(to, 0, destX, destY, 0, from, 0, &box);
    }
    destination->state = GSTextureState::Valid;
}

std::unique_ptr<GSDownloadTexture> GSDevice11::NewReadbackTexture(uint32_t width, uint32_t height, uint8_t format) {
    return GSDownloadTexture11::Create(*this, width, height, format);
}
