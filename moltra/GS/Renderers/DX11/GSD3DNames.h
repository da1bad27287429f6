#pragma once

// What the Direct3D helpers decide without the platform's interfaces: the numbers of those interfaces the
// devices use, shader-model names and target profiles, the adapter vendor table and the renderer kind the
// automatic choice takes, unique adapter names, feature-level names, the DXC argument list and the bad-shader
// dump files. The Windows build checks every number against the platform's headers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "moltra/GS/GSGlobals.h"

// Numbers of the Direct3D 11, DXGI and HLSL compiler interfaces.
namespace d3d_value {
inline constexpr uint32_t kFeatureLevel10_0 = 0xa000;
inline constexpr uint32_t kFeatureLevel10_1 = 0xa100;
inline constexpr uint32_t kFeatureLevel11_0 = 0xb000;
inline constexpr uint32_t kFeatureLevel11_1 = 0xb100;
inline constexpr uint32_t kFeatureLevel12_0 = 0xc000;

inline constexpr uint32_t kErrorNotFound = 0x887A0002;       // DXGI_ERROR_NOT_FOUND
inline constexpr uint32_t kErrorDeviceRemoved = 0x887A0005;  // DXGI_ERROR_DEVICE_REMOVED
inline constexpr uint32_t kErrorDeviceReset = 0x887A0007;    // DXGI_ERROR_DEVICE_RESET

inline constexpr uint32_t kCompileOptimizationLevel3 = 0x8000;
// D3DCOMPILE_DEBUG | D3DCOMPILE_SKIP_OPTIMIZATION | D3DCOMPILE_DEBUG_NAME_FOR_SOURCE
inline constexpr uint32_t kCompileDebug = 0x400005;

inline constexpr uint32_t kCreateFactoryDebug = 1;                // DXGI_CREATE_FACTORY_DEBUG
inline constexpr uint32_t kSwapChainFlagAllowTearing = 0x800;     // DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING
inline constexpr uint32_t kSwapChainFlagAllowModeSwitch = 2;      // DXGI_SWAP_CHAIN_FLAG_ALLOW_MODE_SWITCH
inline constexpr uint32_t kPresentAllowTearing = 0x200;           // DXGI_PRESENT_ALLOW_TEARING
inline constexpr uint32_t kWindowAssociationNoWindowChanges = 1;  // DXGI_MWA_NO_WINDOW_CHANGES

// D3D11_FORMAT_SUPPORT bits.
inline constexpr uint32_t kFormatSupportTexture2D = 0x20;
inline constexpr uint32_t kFormatSupportRenderTarget = 0x4000;
inline constexpr uint32_t kFormatSupportBlendable = 0x8000;
inline constexpr uint32_t kFormatSupportTypedUnorderedAccessView = 0x2000000;
}  // namespace d3d_value

// Shader kinds: the index of the target-profile tables.
namespace gs_shader_kind {
inline constexpr uint32_t kVertex = 0;
inline constexpr uint32_t kPixel = 1;
inline constexpr uint32_t kCompute = 2;
}  // namespace gs_shader_kind

// Adapter vendors.
namespace gs_gpu_vendor {
inline constexpr int kUnknown = 0;
inline constexpr int kNvidia = 1;
inline constexpr int kAmd = 2;
inline constexpr int kIntel = 3;
}  // namespace gs_gpu_vendor

// One entry of the compiler's macro list: the layout of D3D_SHADER_MACRO (name first, definition second); a
// list ends with an entry whose name is null.
struct ShaderMacroEntry {
    const char* name;
    const char* definition;
};

// Shader-model codes: major version in the high nibble, minor in the low one (0x50 is 5.0); a code above 100
// (0x65, 6.5) is compiled with DXC. The name used in cache file names: "sm40", "sm41", "sm50", "sm51" (for
// 0x51 and 0x60 to 0x64), "sm65", "unk".
const char* ShaderModelName(uint32_t shaderModel);
bool ShaderModelUsesDxc(uint32_t shaderModel);
// The Direct3D 11 shader model of a feature level: 0x40 at 10_0, 0x41 at 10_1, 0x50 at 11_0 and 11_1; 0 for
// any other level.
uint32_t ShaderModelForFeatureLevel(uint32_t featureLevel);
// "vs_5_0", "ps_4_1", "cs_6_5", ... for a shader model and kind; every code up to 100 that is not 4.0, 4.1
// or 5.0 asks for 5.1.
const char* ShaderTargetProfile(uint32_t shaderModel, uint32_t kind);
// The Direct3D compiler's first flags word.
uint32_t ShaderCompileFlags(bool debug);
// The DXC command line, one argument per entry: "-D{name}={value}" per define, "-E" and the entry point when
// one is given, "-T" and the 6.5 target, then the debug or the release options.
std::vector<std::string> DxcArguments(uint32_t kind, bool debug, const ShaderMacroEntry* defines, const char* entry);

// Vendor code of a PCI vendor id (gs_gpu_vendor).
int ClassifyVendorId(uint32_t pciVendorId);
// Whether the automatic renderer choice asks a vendor's adapter for its feature level: only the known vendors'
// are; any other adapter is taken as a Direct3D 11 one without making a device.
bool AutoRendererProbesFeatureLevel(uint32_t pciVendorId);
// The renderer kind for an adapter of that vendor at that feature level: 15 (Direct3D 12) at 12_0, 12
// (OpenGL) for NVIDIA at 11_0, else 3 (Direct3D 11).
uint8_t AutoRendererKindFor(uint32_t pciVendorId, uint32_t featureLevel);

// The name unchanged when no entry has it, else the first "{name} ({n})", n = 2, 3, ..., that no entry has.
std::string MakeAdapterNameUnique(std::string_view name, const std::vector<GSAdapterEntry>& seen);

// "D3D_FEATURE_LEVEL_10_0", "D3D_FEATURE_LEVEL_11_0", "D3D_FEATURE_LEVEL_11_1" or "Unknown Feature Level".
const char* FeatureLevelName(uint32_t featureLevel);

// The report of a failed compile, for both compilers: logs "D3D: Failed to compile '{target}':\n{errors}" and
// writes "moltra_bad_shader_{n}.txt" in the renderer's data folder with the source, the target, the result,
// the errors and the defines; n counts up from 1 over the process's life. An unwritable file only goes
// unwritten.
void ReportBadShader(std::string_view source, const char* target, int32_t result, std::string_view errors,
                     const ShaderMacroEntry* defines);
// The number the next bad-shader dump file takes.
int NextBadShaderNumber();
