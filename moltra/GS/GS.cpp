// The entry points of the GS renderer and the construction of its device and renderer.

#include "moltra/GS/GS.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/AssertionFailure.h"
#include "common/Console.h"
#include "ext/mqgs/GsHost.h"
#include "ext/mqgs/ImGuiManager.h"
#include "moltra/GS/GSCapture.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Common/GSRenderer.h"
#include "moltra/GS/Renderers/Common/GSRendererNull.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSTextureReplacements.h"
#include "moltra/GS/Renderers/Headless/GSDeviceHeadless.h"
#include "moltra/GS/Renderers/SW/GSRendererSW.h"
#include "moltra/GS/Renderers/SW/GSVertexConverterTable.h"

namespace {

constexpr const char* kSource = "moltra/GS/GS";
constexpr float kReopenFailedSeconds = 20.0f;
uint8_t resolveAuto(uint8_t kind) {
    return kind == gs_renderer_kind::kAuto ? GSRecommendedRendererKind() : kind;
}

// Releases the device as the shutdown does: the UI first, then the API objects, then the object.
void destroyDevice() {
    // The null check lets failure paths call this without knowing how far the construction got; a
    // second call does nothing.
    if (!ActiveGSDevice) return;
    ImGuiManager::Shutdown();
    ActiveGSDevice->ShutdownDevice();
    ActiveGSDevice.reset();
}

// The capture of a running recording, so that it can go on into a new file after a rebuild or reset.
struct CaptureRestart {
    std::string fileName;
    GSSize size{0, 0};
};

// The name and size are read before the stop, because NextRecordingFileName returns an empty
// string once no recording runs. A result with an empty name means that nothing was being
// recorded, and restartCapture then does nothing.
CaptureRestart stopCaptureForRestart() {
    if (!GSCapture::IsRecording()) return {};
    CaptureRestart r{GSCapture::NextRecordingFileName(), GSCapture::FrameSize()};
    ConsoleWriteFormatted(kLevelInfo, kColorDefault, "Restarting video capture to {}.", r.fileName);
    GSCapture::StopRecording();
    return r;
}

// Needs the new renderer in place, since the recording is begun through it. The caller therefore
// runs this as its last step.
void restartCapture(const CaptureRestart& r) {
    if (!r.fileName.empty() && ActiveGSRenderer) ActiveGSRenderer->BeginVideoCapture(r.fileName, r.size);
}

// Compares the options after which GSUpdateConfig calls SelectDrawHacks again on the open
// renderer. An option that feeds that selection has to be listed here, or a change to it takes
// effect only when the renderer is next built.
bool hackOptionsChanged(const GSRenderOptions& a, const GSRenderOptions& b) {
    return a.UserHacks_DisableRenderFixes != b.UserHacks_DisableRenderFixes ||
           a.UpscaleMultiplier != b.UpscaleMultiplier || a.SkipDrawHookIndex != b.SkipDrawHookIndex ||
           a.OutputImageHookIndex != b.OutputImageHookIndex || a.MoveHookIndex != b.MoveHookIndex;
}

// True when the cached textures were made under options that no longer hold, so that
// GSUpdateConfig drops them. The hardware mipmapping option is left out of the comparison under
// the software renderer; the other options count for every renderer.
bool textureCacheOptionsChanged(const GSRenderOptions& a, const GSRenderOptions& b) {
    const bool software = GSCurrentRendererKind() == gs_renderer_kind::kSoftware;
    return (!software && a.HardwareMipmapping != b.HardwareMipmapping) || a.TexturePreloading != b.TexturePreloading ||
           a.MipmapFilterMode != b.MipmapFilterMode || a.GpuPaletteConversion != b.GpuPaletteConversion ||
           a.TextureCacheOptionA != b.TextureCacheOptionA ||
           a.UserHacks_CPUFBConversion != b.UserHacks_CPUFBConversion ||
           a.UserHacks_DisableDepthSupport != b.UserHacks_DisableDepthSupport ||
           a.UserHacks_DisablePartialInvalidation != b.UserHacks_DisablePartialInvalidation ||
           a.TargetInsideLookupLevel != b.TargetInsideLookupLevel || a.HwDrawModeH != b.HwDrawModeH ||
           a.HwDrawModeF != b.HwDrawModeF || a.GpuTargetClutLevel != b.GpuTargetClutLevel;
}

// A Direct3D request where the build has no Direct3D device: the Vulkan device, made and initialised as the
// active device. The line naming the device that serves the request, or why Vulkan could not start and what to
// install, is printed once per process. False, with no device left, when Vulkan cannot start.
bool openVulkanStandIn(uint8_t api, uint8_t vsyncMode, bool allowThrottle) {
    const std::string requested(GSRendererKindName(api == gs_render_api::kD3D11 ? gs_renderer_kind::kDirect3D11
                                                                                : gs_renderer_kind::kDirect3D12));
    // Kept so that the text reported during the attempt can be cut out afterwards: the failure
    // path takes what follows this length. That relies on the error text only growing at its end
    // in between.
    const std::string errorsBefore = GsHost::GetLastError();
    try {
        ActiveGSDevice = GSDeviceFactoryFor(gs_render_api::kVulkan)();
    } catch (const std::bad_alloc&) {
        ActiveGSDevice = nullptr;
    }
    // The device has to be the active one already at this point, because destroyDevice, which
    // cleans up after a failed start, works on ActiveGSDevice.
    if (ActiveGSDevice && ActiveGSDevice->InitializeDevice(vsyncMode, allowThrottle)) {
        if (!std::exchange(GSDeviceChoiceNamed, true))
            ConsoleWriteFormatted(kLevelInfo, kColorDefault, "{} is not available on this platform; using Vulkan ({})",
                                  requested, ActiveGSDevice->name);
        return true;
    }
    destroyDevice();
    // What the device reported while it failed, on one line.
    std::string reason = GsHost::GetLastError().substr(errorsBefore.size());
    // Strips the leading newlines. When the text is empty or holds nothing but newlines, the
    // search returns npos, the whole string is erased, and the fixed reason below is used.
    reason.erase(0, reason.find_first_not_of('\n'));
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    if (reason.empty()) reason = "the Vulkan device could not be created";
    // The exchange marks the choice as named and prints only if it was not marked before. The
    // success path uses the same flag, so a process prints either this line or the one naming
    // Vulkan, not both.
    if (!std::exchange(GSDeviceChoiceNamed, true))
        ConsoleWriteFormatted(kLevelError, kColorError,
                              "{} is not available on this platform and Vulkan could not start ({}); using the "
                              "headless device, which shows no picture. A machine without a GPU driver needs "
                              "mesa-vulkan-drivers.",
                              requested, reason);
    return false;
}

}  // namespace

bool GSDeviceChoiceNamed = false;

// Works on the active device, so it has to be called after GSCreateDevice. A Direct3D 11 request
// served by Vulkan gives kVulkan; the software kind comes back unchanged even when its device is a
// Vulkan one, because only the two Direct3D kinds are mapped.
uint8_t GSKindOfActiveDevice(uint8_t kind) {
    const bool direct3D = kind == gs_renderer_kind::kDirect3D11 || kind == gs_renderer_kind::kDirect3D12;
    return direct3D && ActiveGSDevice && ActiveGSDevice->RenderApiKind() == gs_render_api::kVulkan
               ? gs_renderer_kind::kVulkan
               : kind;
}

// First turns the kind into a render API, then makes the device that serves it, then starts the UI
// on it. A false result after the API is chosen leaves no active device, whichever step failed.
bool GSCreateDevice(uint8_t kind, uint8_t vsyncMode, bool allowThrottle) {
    uint8_t api;
    switch (kind) {
        case gs_renderer_kind::kDirect3D11:
            api = gs_render_api::kD3D11;
            break;
        case gs_renderer_kind::kVulkan:
            api = gs_render_api::kVulkan;
            break;
        case gs_renderer_kind::kDirect3D12:
            api = gs_render_api::kD3D12;
            break;
        case gs_renderer_kind::kOpenGL:
            ConsoleErrorf("Unsupported render API %s", RenderApiName(gs_render_api::kOpenGL));
            return false;
        // Reached by the kinds that name no API of their own, such as the software kind. They take
        // the API of the recommended renderer, which must be one of the three accepted here.
        default:
            api = GSRendererKindToApi(GSRecommendedRendererKind());
            if (api != gs_render_api::kD3D11 && api != gs_render_api::kD3D12 && api != gs_render_api::kVulkan) {
                ConsoleErrorf("Unsupported render API %s", RenderApiName(api));
                return false;
            }
            break;
    }

    // Only a Direct3D kind is served by another API's device: the software kind keeps the device it had.
    const bool direct3DKind = kind == gs_renderer_kind::kDirect3D11 || kind == gs_renderer_kind::kDirect3D12;
    const bool vulkanStandIn = direct3DKind && GSDeviceApiServing(api) != api;
    const bool standIn = vulkanStandIn ? !openVulkanStandIn(api, vsyncMode, allowThrottle) : !GSDeviceFactoryFor(api);
    if (!vulkanStandIn || standIn) {
        std::unique_ptr<GSDevice> device;
        try {
            device = standIn ? std::make_unique<GSDeviceHeadless>() : GSDeviceFactoryFor(api)();
        } catch (const std::bad_alloc&) {
            device = nullptr;
        }
        // Made active before it is initialised, so that destroyDevice can take it down when the
        // initialisation fails.
        ActiveGSDevice = std::move(device);
        if (!ActiveGSDevice) {
            ConsoleErrorf("Failed to create GS device");
            return false;
        }
        if (!ActiveGSDevice->InitializeDevice(vsyncMode, allowThrottle)) {
            ConsoleErrorf("Failed to create GS device");
            destroyDevice();
            return false;
        }
    }
    // Both ways of making a device meet here with an initialised active device, so the UI is
    // started in one place.
    if (!ImGuiManager::Initialize()) {
        ConsoleErrorf("Failed to initialize ImGuiManager");
        destroyDevice();
        return false;
    }
    // A feature that the device refuses is switched off in the live options, so that they show
    // what really runs. GSUpdateConfig later compares new options against these values.
    if (!ActiveGSDevice->EnableGpuTiming(true)) ActiveGSOptions.GpuTiming = 0;
    if (ActiveGSOptions.PipelineStatistics && !ActiveGSDevice->EnablePipelineStatistics(true))
        ActiveGSOptions.PipelineStatistics = 0;

    // The driver is described under the API that runs: Vulkan serving a Direct3D request is named
    // as Vulkan. The headless device is listed under the requested API, with the suffix added
    // below telling that it stands in.
    const bool vulkanRuns = ActiveGSDevice->RenderApiKind() == gs_render_api::kVulkan;
    const char* apiName = RenderApiName(vulkanRuns ? gs_render_api::kVulkan : api);
    ConsoleInfof("%s Graphics Driver Info:", apiName);
    std::string driver = ActiveGSDevice->DescribeDriver();
    if (standIn) driver += fmt::format(" (standing in: this build has no {} device)", RenderApiName(api));
    ConsoleWrite(kLevelInfo, kColorDefault, driver);
    return true;
}

// Replaces the active renderer on a device that is already open. On failure there is no active
// renderer, since the old one is gone before the new one is made.
bool GSCreateRenderer(uint8_t kind, GSPrivilegedRegisters* registers) {
    ActiveGSRendererKind = kind;
    FillSwVertexConverterTable();
    // The renderer owns the mirrored local memory, of which only one may exist: the old renderer goes first.
    ActiveGSRenderer.reset();
    std::unique_ptr<GSRenderer> renderer;
    try {
        if (kind == gs_renderer_kind::kNull) {
            renderer = std::make_unique<GSRendererNull>();
        } else if (kind == gs_renderer_kind::kSoftware) {
            renderer = isa_native::CreateGSRendererSW(ActiveGSOptions.SoftwareThreads);
        } else {
            // Only the hardware renderer is built from a clamped multiplier, and the clamp changes
            // the live options. It runs before the constructor so that the renderer does not start
            // with a value out of range.
            GSClampUpscaleMultiplier(ActiveGSOptions);
            renderer = std::make_unique<GSRendererHW>();
        }
    } catch (const std::bad_alloc&) {
        renderer = nullptr;
    }
    if (!renderer) {
        ConsoleErrorf("Failed to create the %s renderer", std::string(GSRendererKindName(kind)).c_str());
        return false;
    }
    ActiveGSRenderer = std::move(renderer);
    GSRenderer& r = *ActiveGSRenderer;
    // The registers are attached first because the display circuits refreshed on the next line
    // describe what the registers hold.
    r.privRegs = registers;
    r.RefreshDisplayCircuits();
    r.SelectDrawHacks();
    GSGlobalPerfCounters.Reset();
    return true;
}

bool GSopen(const GSRenderOptions& options, uint8_t kind, GSPrivilegedRegisters* registers, uint8_t vsyncMode,
            bool allowThrottle) {
    ActiveGSOptions = options;
    // Settled once, so that the device and the renderer are built for the same kind even when the
    // caller asked for automatic choice.
    kind = resolveAuto(kind);
    if (GSCreateDevice(kind, vsyncMode, allowThrottle)) {
        // The renderer follows the device that was really made, not the request. If it cannot be
        // built, the device goes too, so that a failed open leaves neither behind.
        if (GSCreateRenderer(GSKindOfActiveDevice(kind), registers)) return true;
        destroyDevice();
    }
    GsHost::ReportError(
        "Error", fmt::format("Failed to create render device. This may be due to your GPU not supporting the chosen "
                             "renderer ({}), or because your graphics drivers need to be updated.",
                             GSRendererKindName(ActiveGSOptions.RendererKind)));
    return false;
}

void GSshutdown() {
    // Stopped first, because the capture maps its outstanding frames and releases its readback
    // textures while stopping, and those were made by the device destroyed at the end of this
    // function.
    if (GSCapture::IsRecording()) GSCapture::StopRecording();
    GSTextureReplacements::CloseAll();
    if (ActiveGSRenderer) {
        ActiveGSRenderer->Teardown();
        ActiveGSRenderer.reset();
    }
    destroyDevice();
}

bool GSreopen(bool recreateDevice, bool recreateRenderer, uint8_t kind,
              const std::optional<GSRenderOptions>& previousOptions) {
    ConsoleInfof("Reopening GS with %s device", recreateDevice ? "new" : "existing");
    kind = resolveAuto(kind);
    GSRenderer* renderer = ActiveGSRenderer.get();
    // Draws that are still queued are finished with the old device and renderer, before their
    // state is saved or their textures are dropped.
    renderer->FlushDraws(GSFlushReason::GsReopen);

    // Here the renderer outlives its device, so everything it cached on that device has to be
    // released while the device still exists. When the renderer is rebuilt as well, its teardown
    // does that work instead.
    if (recreateDevice && !recreateRenderer) {
        renderer->DropCachedTextures(true, true, true);
        ActiveGSDevice->ReleaseWorkTextures();
        ActiveGSDevice->EmptyTexturePool();
    } else if (ActiveGSOptions.UserHacks_ReadTCOnClose) {
        renderer->FlushTargetsToLocalMemory();
    }

    // The running file is completed before any teardown, while the device that holds its readback
    // textures still exists.
    const CaptureRestart capture = stopCaptureForRestart();
    // Copied out because the renderer that holds the pointer may be destroyed below, and the new
    // one needs the same registers.
    GSPrivilegedRegisters* const registers = renderer->privRegs;
    std::vector<uint8_t> state;
    if (recreateRenderer) {
        GSFreezeRequest request;
        // The state is saved in two calls: the first only fills in the size, the second writes
        // into a buffer of that size. Both come before the teardown, so a failure here still
        // leaves the old renderer in place.
        if (renderer->SaveState(&request, true) != 0) {
            ConsoleErrorf("(GSreopen) Failed to get GS freeze size");
            return false;
        }
        state.assign(static_cast<size_t>(request.size), 0);
        request.data = state.data();
        if (renderer->SaveState(&request, false) != 0) {
            ConsoleErrorf("(GSreopen) Failed to freeze GS");
            return false;
        }
        GSTextureReplacements::CloseAll();
        renderer->Teardown();
        ActiveGSRenderer.reset();
    }

    if (recreateDevice) {
        // Read from the old device before it is destroyed, so that the new one starts with the
        // same vsync settings.
        const uint8_t vsyncMode = ActiveGSDevice->vsyncMode;
        const bool allowThrottle = ActiveGSDevice->allowThrottle;
        destroyDevice();
        if (!GSCreateDevice(kind, vsyncMode, allowThrottle)) {
            GsHost::AddOsdMessage("GSReopenFailed", "Failed to reopen, restoring old configuration.",
                                  kReopenFailedSeconds);
            destroyDevice();
            // Without previous options the second attempt runs with the live ones, and the kind is
            // taken from them again.
            if (previousOptions) ActiveGSOptions = *previousOptions;
            // The renderer is built with the kind the restored device was made for, so that the kind in use
            // and the next device loss name a kind that opens.
            kind = resolveAuto(ActiveGSOptions.RendererKind);
            if (!GSCreateDevice(kind, vsyncMode, allowThrottle))
                ReportAssertionFailure(kSource, __LINE__, "GSreopen", "Failed to reopen GS on old config");
        }
        // Mapped only after the device exists, because the answer depends on which API that device
        // runs.
        kind = GSKindOfActiveDevice(kind);
    }

    if (recreateRenderer) {
        if (!GSCreateRenderer(kind, registers)) {
            ConsoleErrorf("(GSreopen) Failed to create new renderer");
            return false;
        }
        const GSFreezeRequest request{static_cast<int32_t>(state.size()), state.data()};
        if (ActiveGSRenderer->LoadState(&request) != 0) {
            ConsoleErrorf("(GSreopen) Failed to defrost");
            return false;
        }
    }
    restartCapture(capture);
    return true;
}

void GSUpdateConfig(const GSRenderOptions& newOptions) {
    // A copy, not a reference: the next line overwrites the live options, and every comparison
    // below needs the values from before.
    const GSRenderOptions old = ActiveGSOptions;
    ActiveGSOptions = newOptions;
    if (!ActiveGSRenderer) return;
    GSRenderOptions& now = ActiveGSOptions;

    // The checks go from the most expensive change to the cheapest. Each reopen returns at once,
    // since the rebuilt objects already start from the live options; what follows serves changes
    // that the open renderer can take up.
    if (!now.SameDeviceSettings(old)) {
        if (!GSreopen(true, true, now.RendererKind, old))
            ReportAssertionFailure(kSource, __LINE__, "GSUpdateConfig", "Failed to do full GS reopen");
        return;
    }
    // Clamped before the comparisons below, so that a request beyond the limit that ends at the
    // value already in use does not count as a change.
    GSClampUpscaleMultiplier(now);
    if (now.SoftwareThreads != old.SoftwareThreads || now.SoftwareBandShift != old.SoftwareBandShift) {
        if (!GSreopen(false, true, now.RendererKind, old))
            ReportAssertionFailure(kSource, __LINE__, "GSUpdateConfig", "Failed to do quick GS reopen");
        return;
    }

    GSRenderer& renderer = *ActiveGSRenderer;
    GSDevice& device = *ActiveGSDevice;
    if (hackOptionsChanged(now, old)) renderer.SelectDrawHacks();
    renderer.ApplyOptions(old);
    if (textureCacheOptionsChanged(now, old)) {
        // The flush has to come before the drop: once the cached targets are gone, nothing is left
        // to write back to local memory.
        if (now.UserHacks_ReadTCOnClose) renderer.FlushTargetsToLocalMemory();
        renderer.DropCachedTextures(true, true, true);
        device.ReleaseWorkTextures();
        device.EmptyTexturePool();
    }
    if (now.MaxAnisotropy != old.MaxAnisotropy) device.ResetSamplerCache();
    if (GSCurrentRendererKind() != gs_renderer_kind::kSoftware) GSTextureReplacements::ApplyOptionChanges(old);
    if (now.LoadTextureReplacements != old.LoadTextureReplacements ||
        now.DumpReplaceableTextures != old.DumpReplaceableTextures)
        renderer.DropCachedTextures(true, false, true);
    if (now.GpuTiming && !old.GpuTiming && !device.EnableGpuTiming(true)) now.GpuTiming = 0;
    if (now.PipelineStatistics != old.PipelineStatistics && !device.EnablePipelineStatistics(now.PipelineStatistics))
        now.PipelineStatistics = 0;
}

void GSVBlank(uint32_t field, uint8_t registersWritten) {
    GSRenderer* r = ActiveGSRenderer.get();
    if (!r) return;
    // Without registers the display circuits keep their last state, but the flush and the
    // renderer's vsync still run.
    if (const GSPrivilegedRegisters* regs = r->privRegs) {
        GSDisplayCircuits& d = r->displayCircuits;
        d.videoMode = r->CurrentVideoMode() - 1;
        d.UpdateModeFlags(regs->PMODE, regs->SMODE2, r->IsRealInterlaced());
        d.SetCircuitRegisters(0, regs->DISPLAY1, regs->DISPFB1);
        d.SetCircuitRegisters(1, regs->DISPLAY2, regs->DISPFB2);
        // Runs after both circuits have their new registers, because it compares the two.
        d.UpdateSameSource();
        const bool scanMask = r->scanmskOddLines != 0;
        d.AlignDisplayOffsets(scanMask);
        d.AlignFramebufferOffsets(scanMask, regs->DISPFB1, regs->DISPFB2);
    }
    r->FlushDraws(GSFlushReason::VSync);
    // NothingDrawnSinceLastVSync is asked after the flush, so draws that were still queued when
    // the vsync arrived count as drawn.
    r->OnVSync(field, registersWritten != 0, r->NothingDrawnSinceLastVSync());
}

void GSSetCsrHigh(uint32_t value) {
    if (!ActiveGSRenderer || !ActiveGSRenderer->privRegs) return;
    uint64_t& csr = ActiveGSRenderer->privRegs->CSR;
    // Replaces the upper half and keeps the lower. With CSR at 0x0000000100000002 and a value of 5
    // the result is 0x0000000500000002. The value is widened before the shift, since shifting a
    // 32-bit value by 32 is undefined.
    csr = (csr & 0xFFFFFFFFu) | uint64_t{value} << 32;
}

void GSResetRenderer(bool hard) {
    if (!ActiveGSRenderer) return;
    ActiveGSRenderer->ResetState(hard);
    // A hard reset splits a running recording: the current file is completed and a new one is
    // begun under the next part name. A soft reset leaves the recording alone.
    if (hard && GSCapture::IsRecording()) restartCapture(stopCaptureForRestart());
}

void GSResizeRenderWindow(uint32_t width, uint32_t height, float scale) {
    if (!ActiveGSDevice) return;
    ActiveGSDevice->ResizeWindow(width, height, scale);
    ImGuiManager::WindowResized();
}

void GSApplyVSyncMode(uint8_t mode, bool allowThrottle) {
    // The level is tested first so that the mode name is not looked up for a line that would not
    // be printed.
    if (ConsoleMaxLevel() >= kLevelInfo)
        ConsoleWriteFormatted(kLevelInfo, kColorDefault, "Setting vsync mode: {}{}", GSVSyncModeName(mode),
                              allowThrottle ? " (throttle allowed)" : "");
    if (ActiveGSDevice) ActiveGSDevice->SetVSyncMode(mode, allowThrottle);
}

bool GSRedrawLastFrame() {
    return ActiveGSRenderer && ActiveGSRenderer->RedrawLastFrame();
}

bool GSGrabFrameToMemory(uint32_t width, uint32_t height, bool keepAspect, bool internalResolution, uint32_t& outWidth,
                         uint32_t& outHeight, std::vector<uint32_t>& pixels) {
    // Without a renderer the outputs are cleared as well, so that a caller does not take an
    // earlier picture for the result.
    if (!ActiveGSRenderer) {
        outWidth = outHeight = 0;
        pixels.clear();
        return false;
    }
    return ActiveGSRenderer->GrabFrameToMemory(width, height, keepAspect, internalResolution, outWidth, outHeight,
                                               pixels);
}
