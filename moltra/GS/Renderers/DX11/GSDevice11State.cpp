// GSDevice11: the bound-state cache (targets, viewport, scissor, index buffer, vertex shader and its constants)
// and the hardware-draw vertex shaders.

#include <cstring>

#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/DX11/GSDevice11.h"
#include "moltra/GS/Renderers/DX11/GSShaderDefineList.h"

namespace {

constexpr int kRenderPassesCounter = 9;  // "RenderPasses"
constexpr UINT kPushConstantSlot = 1;

// GSVertexGuest as the hardware-draw vertex shader reads it.
constexpr D3D11_INPUT_ELEMENT_DESC kGuestVertexLayout[] = {
    {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"COLOR", 0, DXGI_FORMAT_R8G8B8A8_UINT, 0, 8, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"TEXCOORD", 1, DXGI_FORMAT_R32_FLOAT, 0, 12, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"POSITION", 0, DXGI_FORMAT_R16G16_UINT, 0, 16, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"POSITION", 1, DXGI_FORMAT_R32_UINT, 0, 20, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"TEXCOORD", 2, DXGI_FORMAT_R16G16_UINT, 0, 24, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"COLOR", 1, DXGI_FORMAT_R8G8B8A8_UNORM, 0, 28, D3D11_INPUT_PER_VERTEX_DATA, 0},
};

GSTexture11* asTexture11(GSTexture* texture) {
    return static_cast<GSTexture11*>(texture);
}

}  // namespace

void GSDevice11::BindRenderTargets(GSTexture* color0, GSTexture* color1, GSTexture* depth, GSTexture* storage0,
                                   GSTexture* storage1, const GSRect* scissor, ID3D11DepthStencilView* readOnlyDepth) {
    if (!color0 && !storage0 && storage1) storage0 = m_placeholderTarget.get();
    GSTexture11* const color[2] = {asTexture11(color0), asTexture11(color1)};
    GSTexture11* const storage[2] = {asTexture11(storage0), asTexture11(storage1)};
    GSTexture11* const depthTexture = asTexture11(depth);

    ID3D11RenderTargetView* colorViews[2] = {};
    ID3D11UnorderedAccessView* storageViews[2] = {};
    ID3D11DepthStencilView* depthView = nullptr;
    for (size_t i = 0; i < 2; ++i) {
        if (color[i]) {
            CommitClear(color[i]);
            colorViews[i] = color[i]->RenderTargetView();
        }
    }
    if (depthTexture) {
        CommitClear(depthTexture);
        depthView = readOnlyDepth ? readOnlyDepth : depthTexture->DepthStencilView();
    }
    for (size_t i = 0; i < 2; ++i) {
        if (storage[i]) {
            CommitClear(storage[i]);
            storageViews[i] = storage[i]->UnorderedAccessView();
        }
    }

    const bool changed = colorViews[0] != m_bound.colorViews[0].Get() || colorViews[1] != m_bound.colorViews[1].Get() ||
                         depthView != m_bound.depthView.Get() || storageViews[0] != m_bound.storageViews[0].Get() ||
                         storageViews[1] != m_bound.storageViews[1].Get();
    if (changed) GSGlobalPerfCounters.counters[kRenderPassesCounter] += 1;
    const bool storageFree =
        !m_bound.storageViews[0] && !m_bound.storageViews[1] && !storageViews[0] && !storageViews[1];
    for (size_t i = 0; i < 2; ++i) {
        m_bound.colorViews[i] = colorViews[i];
        m_bound.colorTextures[i] = color[i];
        m_bound.storageViews[i] = storageViews[i];
        m_bound.storageTextures[i] = storage[i];
    }
    m_bound.depthView = depthView;
    m_bound.depthTexture = depthTexture;

    // A texture about to be written must not stay bound for reading.
    UnbindReadsOf({color[0], readOnlyDepth ? nullptr : depthTexture});
    UnbindReadsOf({color[1]});
    UnbindReadsOf({storage[0], storage[1]});

    if (changed) {
        const UINT colorCount = color1 ? 2 : color0 ? 1 : 0;
        if (storageFree) {
            m_context->OMSetRenderTargets(colorCount, colorViews, depthView);
        } else {
            ID3D11UnorderedAccessView* packed[2] = {};
            UINT storageCount = 0;
            for (ID3D11UnorderedAccessView* view : storageViews)
                if (view) packed[storageCount++] = view;
            m_context->OMSetRenderTargetsAndUnorderedAccessViews(colorCount, colorViews, depthView, colorCount,
                                                                 storageCount, packed, nullptr);
        }
    }

    GSTexture11* sized = color[0] ? color[0] : color[1] ? color[1] : depthTexture;
    if (!sized) sized = (storage[0] && storage[0] != m_placeholderTarget.get()) ? storage[0] : storage[1];
    if (!sized) sized = storage[0];
    if (!sized) return;
    if (sized->width != m_bound.viewportWidth || sized->height != m_bound.viewportHeight) {
        const D3D11_VIEWPORT viewport{0.0f, 0.0f, static_cast<float>(sized->width), static_cast<float>(sized->height),
                                      0.0f, 1.0f};
        m_context->RSSetViewports(1, &viewport);
        m_bound.viewportWidth = sized->width;
        m_bound.viewportHeight = sized->height;
    }
    const GSRect area = scissor ? *scissor : GSRect{0, 0, sized->width, sized->height};
    if (area != m_bound.scissor) {
        const D3D11_RECT rect{area.left, area.top, area.right, area.bottom};
        m_context->RSSetScissorRects(1, &rect);
        m_bound.scissor = area;
    }
}

void GSDevice11::UnbindReadsOf(std::initializer_list<GSTexture11*> textures) {
    bool cleared = false;
    for (GSTexture11* texture : textures) {
        ID3D11ShaderResourceView* view = texture ? texture->ExistingShaderResourceView() : nullptr;
        if (!view) continue;
        for (size_t slot = 0; slot < m_bound.issuedResources.size(); ++slot) {
            if (m_bound.issuedResources[slot] == view && m_bound.pendingResources[slot] == view) {
                m_bound.pendingResources[slot] = nullptr;
                cleared = true;
            }
        }
    }
    if (!cleared) return;
    m_bound.issuedResources = m_bound.pendingResources;
    m_context->PSSetShaderResources(0, static_cast<UINT>(m_bound.pendingResources.size()),
                                    m_bound.pendingResources.data());
}

void GSDevice11::ForgetTexture(GSTexture11* texture) {
    for (size_t i = 0; i < 2; ++i) {
        if (m_bound.colorTextures[i] == texture) m_bound.colorTextures[i] = nullptr;
        if (m_bound.storageTextures[i] == texture) m_bound.storageTextures[i] = nullptr;
    }
    if (m_bound.depthTexture == texture) m_bound.depthTexture = nullptr;
}

void GSDevice11::BindIndexBuffer(ID3D11Buffer* buffer) {
    if (m_bound.indexBuffer == buffer) return;
    m_context->IASetIndexBuffer(buffer, DXGI_FORMAT_R16_UINT, 0);
    m_bound.indexBuffer = buffer;
}

void GSDevice11::BindVertexShader(ID3D11VertexShader* shader, ID3D11Buffer* constants) {
    if (m_bound.vertexShader != shader) {
        m_context->VSSetShader(shader, nullptr, 0);
        m_bound.vertexShader = shader;
    }
    if (m_bound.vertexConstants[0] != constants) {
        m_context->VSSetConstantBuffers(0, 1, &constants);
        m_bound.vertexConstants[0] = constants;
    }
}

void GSDevice11::SetExpandConstants(uint32_t vertexBase, uint32_t indexBase, bool force) {
    const std::array<uint32_t, 4> block{vertexBase, indexBase, 0, 0};
    if (force || m_pushConstantsCopy != block) {
        // The buffer is updated whole: the block, then zeros.
        uint32_t contents[12] = {vertexBase, indexBase};
        m_context->UpdateSubresource(m_vertexPushConstants.Get(), 0, nullptr, contents, 0, 0);
        m_pushConstantsCopy = block;
    }
    ID3D11Buffer* buffer = m_vertexPushConstants.Get();
    if (m_bound.vertexConstants[kPushConstantSlot] != buffer) {
        m_context->VSSetConstantBuffers(kPushConstantSlot, 1, &buffer);
        m_bound.vertexConstants[kPushConstantSlot] = buffer;
    }
}

const GSVertexShader11& GSDevice11::VertexShaderFor(VertexShaderKey key) {
    if (const auto found = m_vertexShaders.find(key.bits); found != m_vertexShaders.end()) return found->second;
    ShaderDefineList defines;
    BuildVertexShaderDefines(defines, key);
    const D3D_SHADER_MACRO* macros = AsD3DMacros(defines.BuildPointerArray());
    GSVertexShader11 made;
    if (VertexExpandMode(key) != 0) {
        made.shader = m_shaderCache.VertexShaderFor(m_device.Get(), m_tfxSource, macros, VertexShaderEntryPoint(key));
    } else {
        m_shaderCache.GetVertexShaderAndInputLayout(m_device.Get(), &made.shader, &made.layout, kGuestVertexLayout,
                                                    std::size(kGuestVertexLayout), m_tfxSource, macros,
                                                    VertexShaderEntryPoint(key));
    }
    return m_vertexShaders.emplace(key.bits, std::move(made)).first->second;
}

void GSDevice11::SetupVertexShader(VertexShaderKey key, const VertexConstants& constants) {
    const GSVertexShader11& shader = VertexShaderFor(key);
    if (!m_vertexConstantsCopy || std::memcmp(&*m_vertexConstantsCopy, &constants, sizeof constants) != 0) {
        m_context->UpdateSubresource(m_vertexConstants.Get(), 0, nullptr, &constants, 0, 0);
        m_vertexConstantsCopy = constants;
    }
    BindVertexShader(shader.shader.Get(), m_vertexConstants.Get());
    if (m_bound.inputLayout != shader.layout.Get()) {
        m_context->IASetInputLayout(shader.layout.Get());
        m_bound.inputLayout = shader.layout.Get();
    }
}
