/*
 * Turns environment text into an MqgsConfig, an MqgsConfig into the renderer's option record, and
 * the same config into folder paths. The environment step keeps the render multiplier as it was
 * handed in; the ranges are applied later, when the option record is built and wide integers are
 * narrowed to its small fields. Option building and folder setup both read the config and need
 * nothing from each other. Folder setup writes the process-wide ActiveRendererFolders record, so
 * it has to run before anything looks up a path there, such as the GS thread's search for its
 * shaders.
 */
#include "ext/mqgs/layer/MqgsConfigBuild.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "common/FsUtil.h"
#include "common/PathUtil.h"
#include "ext/mqgs/RendererFolders.h"
#include "moltra/GS/GS.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Common/GSDevice.h"

namespace {

constexpr float kWideAspect = 16.0f / 9.0f;
constexpr float kPictureAspect = 14.0f / 9.0f;
constexpr const char* kSoftwareAdapterName = "Microsoft Basic Render Driver";

// ZOR7_AF: an optional '-' and decimal digits, all of the text, inside 32 bits; only 2, 4, 8 and 16 count.
int32_t anisotropyFromText(const char* text) {
    // A string_view cannot be made from null, so the caller tests the variable before it calls.
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && s.front() == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    // Ten digits keep value below 10^10, far inside int64_t, so the loop cannot overflow. Leading
    // zeros count towards the ten: "0000000008" gives 8, one more zero gives 0.
    if (s.empty() || s.size() > 10) return 0;
    int64_t value = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return 0;
    // The comparison is made on the 64-bit value, before the cast: "4294967304" gives 0 instead of
    // wrapping to 8.
    return value == 2 || value == 4 || value == 8 || value == 16 ? static_cast<int32_t>(value) : 0;
}

// Clamps while the value is still 32 bits wide. Narrowed first, 300 would become 44 in a uint8_t
// and pass as valid; here it becomes the upper bound.
template <typename T>
T clampTo(int32_t value, int32_t low, int32_t high) {
    return static_cast<T>(std::clamp(value, low, high));
}

}  // namespace

uint32_t mqgsBorderWidthUnitFor(float displayAspect) {
    // Exact float comparison: the caller has to pass the quotient 16.0f / 9.0f itself. A rounded
    // 1.78f falls through to 4.
    if (displayAspect == kWideAspect) return 16;
    if (displayAspect == kPictureAspect) return 14;
    return 4;
}

MqgsConfig mqgsConfigFromEnvironment(const EnvironmentLookup& env, float displayAspect, int32_t resolutionMultiplier) {
    MqgsConfig c;
    c.disableShaderCache = true;
    c.halfPixelOffset = 0;
    c.downscaleMode = 0;
    c.vertexShaderExpand = false;
    c.maxQueuedVSyncs = 2;
    if (displayAspect == kWideAspect) c.aspectRatio = 1;

    const char* vsync = env("ZOR7_VSYNC");
    // Assigned even when the variable is unset, so anything but the exact text "1" turns vsync
    // off.
    c.vsync = vsync && std::string_view(vsync) == "1";

    // An empty value counts as unset. The shader cache is switched on here only together with a
    // folder to keep it in.
    if (const char* cache = env("ORUN_MQGS_CACHE"); cache && *cache) {
        c.cacheDir = cache;
        c.disableShaderCache = false;
    }
    c.upscaleMultiplier = resolutionMultiplier;
    // Unset keeps the record's initial value, while any set text other than lower-case "fxaa"
    // turns it off.
    if (const char* aa = env("ZOR7_AA")) c.fxaa = std::string_view(aa) == "fxaa";
    if (const char* af = env("ZOR7_AF")) c.maxAnisotropy = anisotropyFromText(af);

    if (env("ZOR7_HIDDEN_PROBE") && !env("ZOR7_RESOLUTION")) {
        const char* scale = env("ZOR7_TEST_RENDER_SCALE");
        // The second character is read only after the first proved to be a digit, so an empty
        // string is not read past its end. "2" gives 2; "4" and "2x" leave the preset's
        // multiplier.
        if (scale && scale[0] >= '1' && scale[0] <= '3' && scale[1] == '\0') {
            c.upscaleMultiplier = scale[0] - '0';
            std::fprintf(stderr, "[GS] hidden render scale %dx\n", c.upscaleMultiplier);
        }
    }
    if (const char* resources = env("ORUN_MQGS_RESOURCES")) c.resourcesDir = resources;
    return c;
}

uint8_t mqgsRendererKindOf(int32_t backend) {
    switch (backend) {
        case 1:
            return gs_renderer_kind::kDirect3D12;
        case 2:
            return gs_renderer_kind::kVulkan;
        case 3:
            return gs_renderer_kind::kSoftware;
        default:
            return gs_renderer_kind::kDirect3D11;
    }
}

GSRenderOptions& mqgsBuildGsOptions(GSRenderOptions& out, const MqgsConfig& config) {
    // Starts from defaults so that nothing left in out by an earlier call survives.
    out = GSRenderOptions{};
    out.RendererKind = mqgsRendererKindOf(config.backend);
    out.UpscaleMultiplier = static_cast<float>(std::clamp(config.upscaleMultiplier, 1, 8));
    out.TextureFiltering = clampTo<uint8_t>(config.textureFiltering, 0, 3);
    out.MaxAnisotropy = clampTo<uint8_t>(config.maxAnisotropy, 0, 16);
    // SMAA takes the place of the device's FXAA step, so that step must run for it to run.
    // Only the Direct3D 11 device takes the SMAA routine; a Vulkan device serving backend 0 runs its own FXAA alone.
    out.Fxaa = config.fxaa || (config.smaa && config.backend == 0 &&
                               GSDeviceApiServing(gs_render_api::kD3D11) == gs_render_api::kD3D11);
    out.LoadTextureReplacements = config.loadTextureReplacements;
    // Dumping and its three companions, in this order: dumps of direct textures, of paletted textures and during
    // movies.
    out.DumpReplaceableTextures = config.dumpTextures;
    out.ReplacementOptionA = config.dumpTextures;
    out.ReplacementOptionB = config.dumpTextures;
    out.ReplacementOptionC = config.dumpTextures;
    out.DeviceFeatureOptionA = config.deviceFeatureOption;
    // Config 1 becomes option 3, config 2 becomes 0, and any other value, including a negative
    // one, becomes 2.
    out.AspectRatio = config.aspectRatio == 1 ? 3 : config.aspectRatio == 2 ? 0 : 2;
    out.VsyncEnable = config.vsync;
    // The sharp variant counts only when linear presentation is on; by itself it still gives 0.
    out.PresentFilter = !config.linearPresent ? 0 : config.linearPresentSharp ? 2 : 1;
    out.CasMode = config.casSharpness > 0 ? 1 : 0;
    out.CasSharpness = clampTo<uint8_t>(config.casSharpness, 0, 100);
    out.TexelOffsetMode = clampTo<uint8_t>(config.halfPixelOffset, 0, 5);
    out.TargetDownscaleMode = clampTo<uint8_t>(config.downscaleMode, 0, 4);
    out.InterlaceMode = clampTo<uint8_t>(config.deinterlaceMode, 0, 9);
    out.DisableVertexShaderExpand = !config.vertexShaderExpand;
    out.PCRTCAntiBlur = config.pcrtcAntiBlur;
    out.CropLeft = std::max(config.crop[0], 0);
    out.CropTop = std::max(config.crop[1], 0);
    out.CropRight = std::max(config.crop[2], 0);
    out.CropBottom = std::max(config.crop[3], 0);
    out.AdapterName = config.useSoftwareAdapter ? kSoftwareAdapterName : config.adapterName;
    out.DisableShaderCache = config.disableShaderCache;
    out.UseDebugDevice = config.debugDevice;

    if (const char* list = processEnvironment("MQGS_GS_OPTS")) {
        std::string_view rest = list;
        for (;;) {
            const size_t comma = rest.find(',');
            const std::string_view entry = rest.substr(0, comma);
            // For "a=1,b=x,c" this sets a to 1 and b to 0, since atoi finds no digits in x, and
            // skips c because it has no '='. Any non-zero number is stored as 1.
            if (const size_t equals = entry.find('='); equals != std::string_view::npos) {
                // atoi needs a terminated string, which a view into the middle of the list is not.
                const std::string value(entry.substr(equals + 1));
                out.SetHostOptionKey(entry.substr(0, equals), std::atoi(value.c_str()) != 0 ? 1 : 0);
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    // Toggled only by the GS core's hotkey handlers.
    out.OsdLevelA = 0;
    out.OsdLevelB = 0;
    return out;
}

void mqgsSetupRendererFolders(const MqgsConfig& config) {
    const std::string program(PathUtil::GetDirectory(FsUtil::GetProgramPath()));
    RendererFolders& f = ActiveRendererFolders();
    f.programRoot = f.dataRoot = program;
    f.configuredResources = f.resources =
        config.resourcesDir.empty() ? PathUtil::Join(program, "resources") : config.resourcesDir;
    f.configuredCache = f.cache = config.cacheDir.empty() ? PathUtil::Join(program, "cache") : config.cacheDir;
    f.snapshots = PathUtil::Join(program, "snaps");
    f.videos = PathUtil::Join(program, "videos");
    f.textures = PathUtil::Join(program, "textures");
    FsUtil::EnsureDirectory(f.textures.c_str(), false);
    if (!config.disableShaderCache) FsUtil::CreateDirectory(f.cache.c_str(), false);
}
