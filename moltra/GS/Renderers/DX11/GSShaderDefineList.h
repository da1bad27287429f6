#pragma once

// The preprocessor defines a shader variant is compiled with, in the order they were added, and the define
// lists of the hardware-draw selectors. Order and value texts matter beyond the compiler: the shader cache
// knows a variant by the digest of its define list taken in order.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "moltra/GS/Renderers/DX11/GSD3DNames.h"
#include "moltra/GS/Renderers/HW/GSHWDrawPacket.h"

class ShaderDefineList {
public:
    // Appends a pair; the name is copied and the value text moved in (the caller's text is left empty).
    void Add(const char* name, std::string&& value);
    // The same with the decimal text of an integer.
    void Add(const char* name, int32_t value) { Add(name, std::to_string(value)); }

    // The compiler's macro list: one entry per pair pointing at its texts, then the null entry. Valid until
    // the list is changed, cleared or destroyed; building it again replaces it.
    const ShaderMacroEntry* BuildPointerArray();
    // Frees every pair; the pointer array must be built again before it is used.
    void Clear();
    // Frees the pointer array, then the pairs.
    void Destroy();

    const std::vector<std::pair<std::string, std::string>>& Pairs() const { return m_pairs; }

private:
    std::vector<std::pair<std::string, std::string>> m_pairs;
    std::vector<ShaderMacroEntry> m_pointers;
};

// The defines of a hardware-draw pixel shader: "PIXEL_SHADER" = 1, "PS_HAS_CONSERVATIVE_DEPTH" = the device's
// conservative-depth flag, "PS_DEPTH_FEEDBACK_SUPPORT" = 1 with depth feedback and 2 without, then the 63
// fields of the key.
void BuildPixelShaderDefines(ShaderDefineList& list, const PixelShaderKey& key, bool conservativeDepth,
                             bool depthFeedback);
// The defines of a hardware-draw vertex shader: "VERTEX_SHADER" = 1, VS_TME, VS_FST, VS_IIP, VS_EXPAND. The
// point-size bit has no define.
void BuildVertexShaderDefines(ShaderDefineList& list, VertexShaderKey key);

// The expansion mode of a vertex key (VS_EXPAND, bits 4-6): 0 none, 1 point, 2 line, 3 sprite, 4 line AA1,
// 5 triangle AA1. An expanding vertex shader ("vs_main_expand") reads its vertices itself and has no input
// layout; the other one is "vs_main".
inline uint32_t VertexExpandMode(VertexShaderKey key) {
    return key.expand();
}
inline const char* VertexShaderEntryPoint(VertexShaderKey key) {
    return VertexExpandMode(key) != 0 ? "vs_main_expand" : "vs_main";
}
