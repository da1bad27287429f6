// GSDevice12's textures: making them (with one retry after the pool is emptied) and forgetting the bindings of
// one that dies.

#include "moltra/GS/Renderers/DX12/GSDevice12.h"

GSTexture* GSDevice12::AllocateTexture(uint8_t usage, int32_t width, int32_t height, int32_t levels, uint8_t format) {
    const D3D12TextureFormats formats = D3D12FormatsOf(format, m_castingFullyTypedFormats);
    // The UAV format is passed on only for storage usage. Other textures get DXGI_FORMAT_UNKNOWN
    // in its place.
    const DXGI_FORMAT uav = (usage & gs_texture_usage::kStorage) ? formats.uav : DXGI_FORMAT_UNKNOWN;
    const auto create = [&] {
        return GSTexture12::Create(*this, usage, format, width, height, levels, formats.resource, formats.srv,
                                   formats.rtv, formats.dsv, uav);
    };
    if (GSTexture12* texture = create()) return texture;
    EmptyTexturePool();
    ExecuteCommandListAndRestartRenderPass(true, "Couldn't allocate texture.");
    // The second result is returned as it is, so a caller gets null when this attempt fails too.
    return create();
}

void GSDevice12::UnbindTexture(GSTexture12* texture) {
    // An invalid own handle matches nothing. Without that test a texture lacking an alias or
    // storage view could match slots that hold an empty handle.
    const auto matches = [](const D3D12DescriptorHandle& bound, const D3D12DescriptorHandle& own) {
        return own.Valid() && bound.index == own.index && bound.cpu == own.cpu;
    };
    const D3D12DescriptorHandle nullSrv = m_nullTexture ? m_nullTexture->Srv() : D3D12DescriptorHandle{};
    const D3D12DescriptorHandle nullUav = m_nullTexture ? m_nullTexture->Uav() : D3D12DescriptorHandle{};
    for (size_t slot = 0; slot < m_textureSlots.size(); ++slot) {
        if (!matches(m_textureSlots[slot], texture->Srv()) && !matches(m_textureSlots[slot], texture->AliasSrv()))
            continue;
        m_textureSlots[slot] = nullSrv;
        // Slots 0 and 1 mark kTfxTextures and slots from 2 up mark kTfxRtTextures, so the next
        // draw rewrites only the group that changed.
        m_dirtyState |= slot < 2 ? d3d12_dirty::kTfxTextures : d3d12_dirty::kTfxRtTextures;
    }
    for (D3D12DescriptorHandle& slot : m_storageSlots) {
        if (!matches(slot, texture->Uav())) continue;
        slot = nullUav;
        m_dirtyState |= d3d12_dirty::kTfxRtTextures;
    }
    for (GSTexture12** target : {&m_currentRenderTarget, &m_currentSecondTarget, &m_currentDepthTarget}) {
        if (*target != texture) continue;
        // The pass is ended while the pointer still names its target. The loop runs on after a
        // match, so a texture bound in several roles leaves them all.
        EndRenderPass();
        *target = nullptr;
        if (target == &m_currentDepthTarget) m_readOnlyDepth = false;
    }
}
