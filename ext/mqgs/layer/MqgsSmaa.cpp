/*
 * Runs SMAA on a finished frame in place of a Direct3D 11 device's FXAA step. Installing hands the
 * device a routine that checks the switch on each call, builds or reuses the shaders and targets
 * for the frame's size and threshold, and runs the passes from source to destination. One static
 * state record remembers which device the resources belong to and what they were built for. A
 * failure on a drawn frame sets a latch, after which frames are copied unchanged until SMAA is
 * switched on again.
 */
#include "ext/mqgs/layer/MqgsSmaa.h"

#include <atomic>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "common/Console.h"
#include "common/EnvOptions.h"
#include "common/FsUtil.h"
#include "common/PathUtil.h"
#include "ext/mqgs/RendererFolders.h"
#include "moltra/GS/GSGlobals.h"

namespace {

constexpr float kDefaultThreshold = 0.1f;

// The wrapper compiled after SMAA.hlsl: three textures, a full-screen triangle and the three passes.
constexpr const char* kWrapper = R"(Texture2D g_t0 : register(t0);
Texture2D g_t1 : register(t1);
Texture2D g_t2 : register(t2);

void vs_tri(uint id : SV_VertexID, out float4 pos : SV_Position, out float2 uv : TEXCOORD0)
{
    uv = float2((id << 1) & 2, id & 2);
    pos = float4(uv * float2(2.0, -2.0) + float2(-1.0, 1.0), 0.0, 1.0);
}

float4 ps_edge(float4 pos : SV_Position, float2 uv : TEXCOORD0) : SV_Target
{
    float4 offset[3];
    SMAAEdgeDetectionVS(uv, offset);
    return float4(SMAALumaEdgeDetectionPS(uv, offset, g_t0), 0.0, 0.0);
}

float4 ps_weights(float4 pos : SV_Position, float2 uv : TEXCOORD0) : SV_Target
{
    float2 pixcoord;
    float4 offset[3];
    SMAABlendingWeightCalculationVS(uv, pixcoord, offset);
    return SMAABlendingWeightCalculationPS(uv, pixcoord, offset, g_t0, g_t1, g_t2, float4(0.0, 0.0, 0.0, 0.0));
}

float4 ps_blend(float4 pos : SV_Position, float2 uv : TEXCOORD0) : SV_Target
{
    float4 offset;
    SMAANeighborhoodBlendingVS(uv, offset);
    return SMAANeighborhoodBlendingPS(uv, offset, g_t0, g_t1);
}
)";

// The resources themselves live in ActiveSmaaPasses(); this record tracks which of them are ready
// and for which device, size and threshold. The failed latch stops a broken setup from being
// retried, and logged, on every frame.
struct SmaaState {
    std::atomic<bool> enabled{false};
    bool failed = false;
    GSDevice* device = nullptr;  // the device the resources below belong to
    bool lookupReady = false;
    bool shadersReady = false;
    int32_t width = 0;
    int32_t height = 0;
    float threshold = 0;
    std::string shaderSource;  // SMAA.hlsl as read for the device
};

SmaaState& smaa() {
    static SmaaState s;
    return s;
}

// A set, non-empty MQGS_SMAA_* value as a C-library float truncated to an integer.
std::optional<int32_t> integerSwitch(const char* name) {
    // "12.9" gives 12, and text that is not a number gives 0, which still counts as set.
    const char* v = processEnvironment(name);
    if (!v || !*v) return std::nullopt;
    return static_cast<int32_t>(std::atof(v));
}

bool holdsDrawnContents(const GSTexture* texture) {
    return texture && texture->state == GSTextureState::Valid;
}

// Leaves the device pointer, the switch and the failure latch alone. With no device recorded there
// is nothing to release in the passes.
void releaseResources(SmaaState& s) {
    if (s.device) ActiveSmaaPasses().Release();
    s.lookupReady = s.shadersReady = false;
    s.shaderSource.clear();
    s.width = s.height = 0;
    s.threshold = 0;
}

// Works in two stages: the library text and lookup resources are made once per device, the shaders
// and targets again whenever the size or threshold changes.
bool createResources(GSDevice& device, int32_t width, int32_t height) {
    SmaaState& s = smaa();
    GSSmaaPasses& passes = ActiveSmaaPasses();
    // This compares addresses only; a new device placed at the old address is covered by the reset
    // in mqgsSmaaInstall.
    if (s.device != &device) {
        releaseResources(s);
        s.device = &device;
    }
    if (!s.lookupReady) {
        const std::string path = PathUtil::Join(ActiveRendererFolders().resources, "shaders/mqgs/SMAA.hlsl");
        std::optional<std::string> library = FsUtil::ReadTextFile(path.c_str());
        if (!library) {
            ConsoleErrorf("mqgs SMAA: %s is missing", path.c_str());
            return false;
        }
        if (!passes.CreateLookupResources(device)) return false;
        s.shaderSource = std::move(*library);
        // Set only once both the file and the lookup resources are there, so a failure above leads
        // to a fresh attempt on the next call.
        s.lookupReady = true;
    }
    const float threshold = mqgsSmaaThreshold();
    // The frame size and threshold are compiled into the shaders as macros, so a change in either
    // needs a new compile. The threshold is read from the environment on each call and so can
    // change between frames.
    if (s.shadersReady && s.width == width && s.height == height && s.threshold == threshold) return true;

    // The wrapper calls functions defined in the library, so it has to come after it; the newline
    // keeps the two apart if the file does not end in one.
    const std::string source = s.shaderSource + "\n" + kWrapper;
    std::string failedEntry, message;
    if (!passes.CompileShaders(device, source, mqgsSmaaMacros(width, height, threshold), failedEntry, message)) {
        ConsoleErrorf("mqgs SMAA: shader %s failed: %s", failedEntry.c_str(), message.empty() ? "?" : message.c_str());
        return false;
    }
    if (!passes.CreateTargets(device, width, height)) return false;
    s.shadersReady = true;
    s.width = width;
    s.height = height;
    s.threshold = threshold;
    return true;
}

bool runPasses(GSDevice& device, GSTexture* source, GSTexture* destination) {
    // The shaders and targets are built for one size, taken from the source, so the destination
    // must match it.
    if (!holdsDrawnContents(source) || !destination || source->width != destination->width ||
        source->height != destination->height)
        return false;
    if (!createResources(device, source->width, source->height)) return false;
    if (!ActiveSmaaPasses().RunPasses(device, source, destination)) return false;
    destination->state = GSTextureState::Valid;
    return true;
}

}  // namespace

// Switching off keeps the resources and the installed routine, which then hands frames to the
// device's DoFXAA.
bool mqgsSmaaSetEnabled(bool on) {
    SmaaState& s = smaa();
    const bool previous = s.enabled.exchange(on);
    if (on) s.failed = false;
    return previous;
}

void mqgsSmaaInstall() {
    GSDevice* device = ActiveGSDevice.get();
    if (!device || device->RenderApiKind() != gs_render_api::kD3D11) return;
    // A device that already has an override keeps it, so repeated calls on the same device do
    // nothing.
    if (device->HasFxaaOverride()) return;
    // A device without the routine is a new one: what was made for the last one does not belong to it.
    mqgsSmaaReset();
    device->SetFxaaOverride(mqgsSmaaDoFXAA);
}

void mqgsSmaaDoFXAA(GSDevice& device, GSTexture* source, GSTexture* destination) {
    SmaaState& s = smaa();
    if (!s.enabled.load()) {
        device.DoFXAA(source, destination);
        return;
    }
    if (!s.failed) {
        if (runPasses(device, source, destination)) return;
        // A missing or undrawn source also makes runPasses fail, but says nothing about SMAA
        // itself and does not set the latch. With a drawn source, a failure at any step sets it.
        if (holdsDrawnContents(source)) {
            s.failed = true;
            ConsoleErrorf("mqgs: SMAA failed, frames pass through unchanged");
        }
    }
    // The copy is made one to one from the top left corner, hence the size check; frames that do
    // not qualify go to the device's own FXAA.
    if (holdsDrawnContents(source) && destination && source->width == destination->width &&
        source->height == destination->height) {
        device.CopyTextureRect(source, destination, GSRect{0, 0, source->width, source->height}, 0, 0);
        destination->state = GSTextureState::Valid;
        return;
    }
    device.DoFXAA(source, destination);
}

float mqgsSmaaThreshold() {
    if (const char* v = processEnvironment("MQGS_SMAA_THRESHOLD")) {
        // "0.05" is used as given; "0", "-1" and text that is not a number fall back to the
        // default.
        const float t = static_cast<float>(std::atof(v));
        if (t > 0) return t;
    }
    return kDefaultThreshold;
}

// For 640 by 448 the metrics macro reads float4(0.001562500000, 0.002232142857, 640.0, 448.0). The
// three environment switches are read only here, so a new value waits for the next shader build.
std::vector<GSSmaaMacro> mqgsSmaaMacros(int32_t width, int32_t height, float threshold) {
    const std::optional<int32_t> steps = integerSwitch("MQGS_SMAA_STEPS");
    const std::optional<int32_t> diagonal = integerSwitch("MQGS_SMAA_DIAG");
    const std::optional<int32_t> corner = integerSwitch("MQGS_SMAA_CORNER");
    std::vector<GSSmaaMacro> macros{
        {"SMAA_HLSL_4_1", "1"},
        {"SMAA_RT_METRICS",
         fmt::format("float4({:.12f}, {:.12f}, {}.0, {}.0)", 1.0 / width, 1.0 / height, width, height)},
        {"SMAA_THRESHOLD", fmt::format("{:.4f}", threshold)},
        {"SMAA_MAX_SEARCH_STEPS", fmt::format("{}", steps.value_or(16))},
        {"SMAA_MAX_SEARCH_STEPS_DIAG", fmt::format("{}", diagonal.value_or(8))},
        {"SMAA_CORNER_ROUNDING", fmt::format("{}", corner.value_or(25))},
    };
    // An unset switch never disables a feature. MQGS_SMAA_DIAG=0 turns diagonal detection off, and
    // MQGS_SMAA_CORNER=100 turns corner detection off while 99 keeps it.
    if (diagonal && *diagonal < 1) macros.push_back({"SMAA_DISABLE_DIAG_DETECTION", "1"});
    if (corner && *corner > 99) macros.push_back({"SMAA_DISABLE_CORNER_DETECTION", "1"});
    return macros;
}

void mqgsSmaaReset() {
    SmaaState& s = smaa();
    // Must come before the pointer is cleared, because releaseResources skips the passes' Release
    // when no device is recorded.
    releaseResources(s);
    s.device = nullptr;
}
