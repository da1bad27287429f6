/*
 * Maps shader-model codes, vendor ids and feature levels to names, profiles and renderer choices,
 * and writes the dump of a shader that failed to compile. The mappings are pure functions over
 * small tables and switches, and an unlisted input falls to a default instead of failing. A
 * shader-model code picks a row of the profile table and a shader kind picks the column; the DXC
 * argument list takes its target from the same table. The one piece of mutable state is the dump
 * counter, which has no lock, so failed compiles must be reported from one thread.
 */
#include "moltra/GS/Renderers/DX11/GSD3DNames.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "common/Console.h"
#include "common/FsUtil.h"
#include "common/PathUtil.h"
#include "ext/mqgs/RendererFolders.h"

namespace {

constexpr uint32_t kShaderModel40 = 0x40;
constexpr uint32_t kShaderModel41 = 0x41;
constexpr uint32_t kShaderModel50 = 0x50;
constexpr uint32_t kShaderModel51 = 0x51;
constexpr uint32_t kShaderModel65 = 0x65;
// Decimal, unlike the hexadecimal codes above: 100 is 0x64, so 0x64 still belongs to the Direct3D
// compiler and 0x65 (101) is the first code that goes to DXC.
constexpr uint32_t kLastD3DCompilerModel = 100;

// Rows: 4.0, 4.1, 5.0, 5.1 (every other code up to 100), 6.5; columns: vertex, pixel, compute.
constexpr const char* kTargetProfiles[5][3] = {
    {"vs_4_0", "ps_4_0", "cs_4_0"}, {"vs_4_1", "ps_4_1", "cs_4_1"}, {"vs_5_0", "ps_5_0", "cs_5_0"},
    {"vs_5_1", "ps_5_1", "cs_5_1"}, {"vs_6_5", "ps_6_5", "cs_6_5"},
};

constexpr uint32_t kVendorAmd = 0x1002, kVendorAmdAlt = 0x1022;
constexpr uint32_t kVendorNvidia = 0x10DE;
constexpr uint32_t kVendorIntel = 0x8086, kVendorIntelAlt = 0x8087, kVendorIntelArc = 0x163C;

// Falls through to a row for codes that have no case: 0x51 and 0x60 give row 3, 0x65 gives row 4,
// and even 0 gives row 3, so the table index stays in range.
size_t targetRow(uint32_t shaderModel) {
    switch (shaderModel) {
        case kShaderModel40:
            return 0;
        case kShaderModel41:
            return 1;
        case kShaderModel50:
            return 2;
        default:
            return ShaderModelUsesDxc(shaderModel) ? 4 : 3;
    }
}

// The one process-wide count of bad-shader dumps; the GS thread is the only compiler.
int g_badShaderNumber = 1;

}  // namespace

const char* ShaderModelName(uint32_t shaderModel) {
    switch (shaderModel) {
        case kShaderModel40:
            return "sm40";
        case kShaderModel41:
            return "sm41";
        case kShaderModel50:
            return "sm50";
        case kShaderModel65:
            return "sm65";
        default:
            return shaderModel == kShaderModel51 || (shaderModel >= 0x60 && shaderModel <= 0x64) ? "sm51" : "unk";
    }
}

bool ShaderModelUsesDxc(uint32_t shaderModel) {
    return shaderModel > kLastD3DCompilerModel;
}

uint32_t ShaderModelForFeatureLevel(uint32_t featureLevel) {
    switch (featureLevel) {
        case d3d_value::kFeatureLevel10_0:
            return kShaderModel40;
        case d3d_value::kFeatureLevel10_1:
            return kShaderModel41;
        case d3d_value::kFeatureLevel11_0:
        case d3d_value::kFeatureLevel11_1:
            return kShaderModel50;
        default:
            return 0;
    }
}

// The kind is clamped to the last column, so a kind of 7 reads the compute profile and not memory
// past the row.
const char* ShaderTargetProfile(uint32_t shaderModel, uint32_t kind) {
    return kTargetProfiles[targetRow(shaderModel)][std::min<uint32_t>(kind, gs_shader_kind::kCompute)];
}

uint32_t ShaderCompileFlags(bool debug) {
    return debug ? d3d_value::kCompileDebug : d3d_value::kCompileOptimizationLevel3;
}

// The target is 6.5 whatever model the caller works with, as no model is passed in. A null define
// list adds nothing; a listed define needs a non-null definition, because fmt reads it as a C
// string.
std::vector<std::string> DxcArguments(uint32_t kind, bool debug, const ShaderMacroEntry* defines, const char* entry) {
    std::vector<std::string> args;
    for (const ShaderMacroEntry* d = defines; d && d->name; ++d)
        args.push_back(fmt::format("-D{}={}", d->name, d->definition));
    if (entry) {
        args.emplace_back("-E");
        args.emplace_back(entry);
    }
    args.emplace_back("-T");
    args.emplace_back(ShaderTargetProfile(kShaderModel65, kind));
    if (debug) {
        args.insert(args.end(), {"-Od", "-Zi", "-Zss", "-Qembed_debug"});
    } else {
        args.insert(args.end(), {"-O3", "-Qstrip_reflect"});
    }
    return args;
}

int ClassifyVendorId(uint32_t pciVendorId) {
    switch (pciVendorId) {
        case kVendorAmd:
        case kVendorAmdAlt:
            return gs_gpu_vendor::kAmd;
        case kVendorNvidia:
            return gs_gpu_vendor::kNvidia;
        case kVendorIntel:
        case kVendorIntelAlt:
        case kVendorIntelArc:
            return gs_gpu_vendor::kIntel;
        default:
            return gs_gpu_vendor::kUnknown;
    }
}

bool AutoRendererProbesFeatureLevel(uint32_t pciVendorId) {
    return ClassifyVendorId(pciVendorId) != gs_gpu_vendor::kUnknown;
}

// An unknown vendor returns before the level is looked at, so its level need not be known. NVIDIA
// at 0xb000 gives OpenGL, but at 0xb100 it gives Direct3D 11, as does AMD at 0xb000.
uint8_t AutoRendererKindFor(uint32_t pciVendorId, uint32_t featureLevel) {
    if (!AutoRendererProbesFeatureLevel(pciVendorId)) return gs_renderer_kind::kDirect3D11;
    if (featureLevel == d3d_value::kFeatureLevel12_0) return gs_renderer_kind::kDirect3D12;
    if (ClassifyVendorId(pciVendorId) == gs_gpu_vendor::kNvidia && featureLevel == d3d_value::kFeatureLevel11_0)
        return gs_renderer_kind::kOpenGL;
    return gs_renderer_kind::kDirect3D11;
}

std::string MakeAdapterNameUnique(std::string_view name, const std::vector<GSAdapterEntry>& seen) {
    const auto taken = [&](std::string_view candidate) {
        return std::any_of(seen.begin(), seen.end(), [&](const GSAdapterEntry& e) { return e.name == candidate; });
    };
    if (!taken(name)) return std::string(name);
    // Ends because the list is finite and every n gives a different name. With "A" and "A (2)"
    // taken, a further "A" becomes "A (3)".
    for (uint32_t n = 2;; ++n) {
        std::string candidate = fmt::format("{} ({})", name, n);
        if (!taken(candidate)) return candidate;
    }
}

const char* FeatureLevelName(uint32_t featureLevel) {
    switch (featureLevel) {
        case d3d_value::kFeatureLevel10_0:
            return "D3D_FEATURE_LEVEL_10_0";
        case d3d_value::kFeatureLevel11_0:
            return "D3D_FEATURE_LEVEL_11_0";
        case d3d_value::kFeatureLevel11_1:
            return "D3D_FEATURE_LEVEL_11_1";
        default:
            return "Unknown Feature Level";
    }
}

void ReportBadShader(std::string_view source, const char* target, int32_t result, std::string_view errors,
                     const ShaderMacroEntry* defines) {
    // Copied because a string_view need not end in a null, which the %s of the log call relies on.
    const std::string errorText(errors);
    ConsoleInfof("D3D: Failed to compile '%s':\n%s", target, errorText.c_str());
    // The number is used up before the file is opened, so a dump that can't be written leaves a
    // gap in the numbering.
    const int number = g_badShaderNumber++;
    const std::string path =
        PathUtil::Join(ActiveRendererFolders().dataRoot, fmt::format("moltra_bad_shader_{}.txt", number));
    const FsUtil::ManagedFile file = FsUtil::OpenManagedFile(path.c_str(), "wb");
    if (!file) return;
    std::string text(source);
    // The result is printed as a signed decimal: E_FAIL (0x80004005) appears as -2147467259.
    text += fmt::format("\n\nCompile as {} failed: {}\n{}\n", target, result, errors);
    for (const ShaderMacroEntry* d = defines; d && d->name; ++d)
        text += fmt::format("#define {} {}\n", d->name, d->definition);
    std::fwrite(text.data(), 1, text.size(), file.get());
}

int NextBadShaderNumber() {
    return g_badShaderNumber;
}
