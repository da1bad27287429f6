#pragma once

// The hardware-draw shader's compilations as the Direct3D 12 device asks for them (its define lists, DX12
// first), for glslang and the Vulkan device's descriptor sets.

#include <string_view>

#include "moltra/GS/Renderers/DX11/GSShaderDefineList.h"
#include "tests/support/HlslSpirv/HlslSpirv.h"

namespace testing_support {

inline std::vector<std::pair<std::string, std::string>> DefinesOf(ShaderDefineList& list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const ShaderMacroEntry* m = list.BuildPointerArray(); m->name; ++m) out.emplace_back(m->name, m->definition);
    return out;
}

// Conservative depth on, depth feedback unsupported. inputAttachments: the Vulkan device reads its targets as
// input attachments.
inline HlslCompile TfxPixelCompile(std::string_view source, const PixelShaderKey& key, bool inputAttachments = false) {
    ShaderDefineList list;
    list.Add("DX12", 1);
    BuildPixelShaderDefines(list, key, true, false);
    if (inputAttachments) list.Add("VULKAN_INPUT_ATTACHMENTS", 1);
    return {HlslStage::Pixel, source, "ps_main", DefinesOf(list), TfxRegisterMap(HlslStage::Pixel)};
}

inline HlslCompile TfxVertexCompile(std::string_view source, VertexShaderKey key) {
    ShaderDefineList list;
    list.Add("DX12", 1);
    BuildVertexShaderDefines(list, key);
    list.Add("VS_POINT_SIZE", static_cast<int32_t>(key.point_size()));  // read only under VULKAN
    return {HlslStage::Vertex, source, VertexShaderEntryPoint(key), DefinesOf(list), TfxRegisterMap(HlslStage::Vertex)};
}

}  // namespace testing_support
