#pragma once

// HLSL to SPIR-V for the Vulkan device's tests: the Direct3D shaders compiled by the shaderc library that the
// device loads (libshaderc_shared.so beside the program), with their Direct3D 12 registers mapped onto the
// Vulkan device's descriptor sets, so that the device can draw with them in place of its GLSL.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

enum class HlslStage { Vertex, Pixel };

// Where each register of a stage goes: (register, set, binding), as "b0", "t1", "s0", "u0".
struct HlslRegisterBinding {
    const char* reg;
    uint32_t set;
    uint32_t binding;
};

struct HlslCompile {
    HlslStage stage = HlslStage::Pixel;
    std::string_view source;
    std::string entry;
    std::vector<std::pair<std::string, std::string>> defines;  // in order
    std::vector<HlslRegisterBinding> registers;
};

struct HlslSpirvResult {
    std::optional<std::vector<uint32_t>> words;  // none when the text does not compile
    std::string messages;                        // the compiler's errors and warnings
};

// The hardware-draw shader's register map: vertex b0 (0,0), t0 (0,2), t5 (0,3); pixel b1 (0,1), t0 with s0
// (1,0), t1-t4 (1,1)-(1,4), u0 (1,5), u1 (1,6); the input attachments of the Vulkan-only text, t6 and t7, on
// the bindings of the target and depth copies, (1,2) and (1,4).
std::vector<HlslRegisterBinding> TfxRegisterMap(HlslStage stage);
// The utility shaders' map: t0 with s0 (0,0).
std::vector<HlslRegisterBinding> UtilityRegisterMap();

// Compiles for Vulkan 1.1 with separate textures and samplers, the register map and y inverted (the HLSL's clip space
// points up), then moves the second colour output to location 0, index 1 (dual-source blending), and names the
// entry point "main", as the device's pipelines do. No words when the library cannot be loaded, which the
// messages say.
HlslSpirvResult CompileHlslToSpirv(const HlslCompile& compile);

// The text after the preprocessor (defines applied, comments gone); none when it fails.
std::optional<std::string> PreprocessHlsl(const HlslCompile& compile, std::string* messages = nullptr);

// The decoration rewrite on its own: the fragment output at location 1, when there is one, becomes location 0
// with index 1. False when the words hold no such output.
bool MoveSecondColourOutputToIndex1(std::vector<uint32_t>& words);
// The first entry point becomes "main"; false when the words hold none.
bool RenameEntryPointToMain(std::vector<uint32_t>& words);

}  // namespace testing_support
