// Opening and closing the layer, the GS thread and its ring consumer, and the producers of ring records.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "common/Console.h"
#include "common/EnvOptions.h"
#include "common/FsUtil.h"
#include "common/PathUtil.h"
#include "common/Threading.h"
#include "ext/mqgs/GsHost.h"
#include "ext/mqgs/ImGuiManager.h"
#include "ext/mqgs/MqgsVectorIsa.h"
#include "ext/mqgs/RendererFolders.h"
#include "ext/mqgs/layer/MqgsCapture.h"
#include "ext/mqgs/layer/MqgsConfigBuild.h"
#include "ext/mqgs/layer/MqgsLayerState.h"
#include "ext/mqgs/layer/MqgsOverlay.h"
#include "ext/mqgs/layer/MqgsSmaa.h"
#include "moltra/GS/GS.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Common/GSRenderer.h"
#include "moltra/GS/Renderers/Headless/GSDeviceHeadless.h"
#include "platform/window/WindowLibrary.h"
// Last: the Vulkan headers bring Xlib's macros (None, Cursor, ...), which would rename names of the headers above.
#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"

namespace {

// One GifTransfer record carries at most 65536 * 16 bytes, that is 1 MiB; mqgsPushGifPacket cuts
// longer packets.
constexpr uint32_t kMaxChunkQwords = 65536;
// Bit 8 of a GifTransfer's valueA, just above the eight bits that hold the path. It marks the
// record that ends a packet.
constexpr uint32_t kLastChunk = 0x100;
constexpr uint32_t kQwordBytes = 16;
constexpr size_t kDisplayRegisterBytes = 0xF0;
constexpr size_t kCsrOffset = 0x1000;
constexpr size_t kImrOffset = 0x1010;
constexpr size_t kSiglblidOffset = 0x1080;
// Layout shared by mqgsPushVSync and runVSync: 240 bytes of display registers, 4 of CSR at 240, 4
// of IMR at 244 and 8 of SIGLBLID at 248. Both sides have to change together.
constexpr size_t kVSyncPayloadBytes = 256;
constexpr float kPictureAspect = 14.0f / 9.0f;
constexpr int32_t kVSyncDoneCode = static_cast<int32_t>(MqgsTimingEvent::VSyncDone);
constexpr int32_t kVulkanBackend = 2;

// The vector level is chosen before main, once for the process.
[[maybe_unused]] const MqgsProcessorFeatures& g_vectorIsa = mqgsSelectVectorIsa();

// Lives on the stack of startGsThread. The plain fields need no lock because the GS thread writes
// them before it sets done and the opener reads them after it has seen done.
struct Handshake {
    std::atomic<int32_t> done{0};
    int32_t ok = 0;
    bool presentsToWindow = false;  // the device that runs is the Vulkan device, which presents into the window
    std::string error;
};

// Lives on the stack of mqgsRunOnGsThread, which stays blocked until done is set; the ring record
// holds just its address.
struct RunRequest {
    std::atomic<int32_t> done{0};
    std::function<void()> function;
};

void signalDone(std::atomic<int32_t>& done) {
    done.store(1);
    done.notify_all();
}

void waitDone(std::atomic<int32_t>& done) {
    while (done.load() == 0) done.wait(0);
}

// The payload holds the pointer's own bytes, copied out so that the payload's alignment does not
// matter. T has to be the type the producer posted for this record kind, since nothing checks it.
template <typename T>
T* pointerIn(const MqgsRingRecord& record) {
    T* p;
    std::memcpy(&p, record.payload(), sizeof p);
    return p;
}

// Sends the address, not the object, so the object must live until the GS thread has handled the
// record. False means that no record was queued: the caller must not wait for an answer and still
// owns what it points to.
template <typename T>
bool postPointer(MqgsRingKind kind, T* pointer) {
    MqgsLayerState& s = mqgsLayerState();
    return s.ring && s.ring->write(kind, 0, 0, &pointer, sizeof pointer);
}

void report(MqgsTimingEvent event, int64_t value) {
    if (MqgsRing* ring = mqgsLayerState().ring) ring->report(event, value);
}

void mqgsPrintGsLogLine(int32_t, const char* text) {
    std::fprintf(stderr, "[GS] %s\n", text);
}

// The view need not end in a zero byte, so the line is copied before it goes to a C callback.
// Levels 0 and 1 map to error, 2 to warning and higher ones to info. The callback gets the text
// without a line end; the debugger gets one appended.
void mqgsForwardLog(ConsoleLevel level, ConsoleColor, const std::string_view* line) {
    std::string text = line ? std::string(*line) : std::string();
    if (MqgsLogCallback callback = mqgsLayerState().logCallback.load()) {
        callback(level < 2 ? kMqgsLogError : level == 2 ? kMqgsLogWarning : kMqgsLogInfo, text.c_str());
        return;
    }
    text += '\n';
    WriteToDebugger(text);
}

// Values below 2, negative ones included, give 1, so the cast never sees a negative number. A
// limit of 0 would make mqgsPushVSync wait until its own vsync was finished.
uint32_t queuedVSyncLimit(const MqgsConfig& config) {
    return config.maxQueuedVSyncs < 2 ? 1u : static_cast<uint32_t>(config.maxQueuedVSyncs);
}

// The GIF-path reset and the vsync limit the GS thread applies from a configuration.
void takeRingSettings(const MqgsConfig& config) {
    MqgsLayerState& s = mqgsLayerState();
    // Atomic because mqgsPushVSync loads it on the producer's thread. A push that is already
    // waiting keeps the limit it started with.
    s.maxQueuedVSyncs.store(queuedVSyncLimit(config));
    s.resetGifPathAfterTransfer.store(config.resetGifPathAfterTransfer);
}

// Feeds one chunk to the renderer. Paths count from 1 in the record and from 0 in the renderer,
// and anything other than 1 or 2 is handled as path 3. valueB is the length in qwords, not bytes.
void runGifTransfer(const MqgsRingRecord& record) {
    GSRenderer* renderer = ActiveGSRenderer.get();
    if (!renderer) return;
    const uint32_t path = record.valueA & 0xFF;
    size_t index;
    if (path == 1) {
        renderer->ProcessGifPacket<0>(record.payload(), record.valueB);
        index = 0;
    } else if (path == 2) {
        renderer->ProcessGifPacket<1>(record.payload(), record.valueB);
        index = 1;
    } else {
        renderer->ProcessGifPacket<2>(record.payload(), record.valueB);
        index = 2;
    }
    // Waits for the last chunk because a packet cut into several records still needs its nloop
    // from one record to the next. Clearing it earlier would lose the loops still to come.
    if (mqgsLayerState().resetGifPathAfterTransfer.load() && (record.valueA & kLastChunk) != 0) {
        uint32_t& nloop = renderer->gifPaths[index].nloop;
        if (nloop != 0) nloop = 0;
    }
}

// Handles one vsync on the GS thread: puts the registers captured at the push where the renderer
// reads them, sets the aspect, presents, paces, and then releases the producer. The renderer got
// the address of ownRegisters at GSopen, so it sees the state of this vsync and not what the
// caller has written since.
void runVSync(const MqgsRingRecord& record) {
    MqgsLayerState& s = mqgsLayerState();
    const uint8_t* payload = record.payload();
    auto* own = reinterpret_cast<uint8_t*>(&s.ownRegisters);
    std::memcpy(own, payload, kDisplayRegisterBytes);
    std::memcpy(own + kCsrOffset, payload + 240, 4);
    std::memcpy(own + kImrOffset, payload + 244, 4);
    std::memcpy(own + kSiglblidOffset, payload + 248, 8);

    if (s.ring->timingCallback()) {
        // Waiting time gathered by mqgsDrainRing since the last report, turned from nanoseconds
        // into microseconds: 2500000 becomes 2500. It is cleared afterwards so that the next vsync
        // starts from zero.
        report(MqgsTimingEvent::IdleTime, static_cast<int64_t>(s.idleNanoseconds / 1000));
        s.idleNanoseconds = 0;
        report(MqgsTimingEvent::VSyncBegin, 0);
    }
    // mqgsOpen clears the pacer, so the switches are read from the environment at the first vsync
    // after an open and kept until the next one.
    if (!s.pacer) {
        const MqgsPacingSwitches switches = mqgsReadPacingSwitches(processEnvironment);
        s.pacer.emplace(switches, mqgsSystemClock());
        s.aspectLog = switches.aspectLog;
    }

    const bool presentLog = s.presentLog.has_value();
    // Without a present log the clock is not read here. The logged duration runs from this point
    // until GSVBlank returns, so the pacing below is not part of it.
    const int64_t start = presentLog ? mqgsNowNanoseconds() : 0;
    const auto field = static_cast<int32_t>(record.valueA);
    // Undoes the packing of mqgsPushVSync: bit 0 of valueB is the flag handed to GSVBlank, bit 1
    // says that this vsync is wide.
    const bool wide = (record.valueB & 2) != 0;
    s.lastField.store(field);
    const float ratio = s.aspectOverride.load();
    if (s.aspectLog) {
        ++s.aspectCount;
        s.wideCount += wide ? 1 : 0;
        if (s.aspectCount % 120 == 0) {
            std::fprintf(stderr, "[mqgs] aspect: %u of last 120 vsyncs wide, ratio %.4f\n", s.wideCount, ratio);
            s.wideCount = 0;
        }
    }
    // The presentation reads both values at every vsync.
    if (ratio > 0 && wide) {
        ActiveEmuCoreOptions.CurrentAspectRatio = 1;
        ActiveEmuCoreOptions.CurrentCustomAspectRatio = ratio;
    } else {
        // Puts back the mode of the last applied configuration, kept apart because the branch
        // above overwrites the active one. One narrow vsync is enough to end the override.
        ActiveEmuCoreOptions.CurrentAspectRatio = s.configuredAspectMode;
        ActiveEmuCoreOptions.CurrentCustomAspectRatio = 0.0f;
    }

    // Repeated at each vsync so that a headless device without a sink gets one before it presents;
    // with a sink in place the call returns at once.
    mqgsAttachPresentation();
    GSVBlank(static_cast<uint32_t>(field), static_cast<uint8_t>(record.valueB & 1));

    const int64_t now = mqgsNowNanoseconds();
    if (presentLog) s.presentLogRows.emplace_back(now, field, (now - start) / 1000);
    // Pacing comes before the queue count drops, so time spent here still counts this vsync as
    // queued and can hold the producer back.
    s.pacer->paceFakeFifo();
    s.pacer->paceTestPresent();
    if (s.stats)
        if (const std::optional<std::string> line =
                s.statistics.onProcessed(mqgsNowNanoseconds(), s.processedVSyncs.load()))
            std::fputs(line->c_str(), stderr);
    // fetch_add returns the old value; adding 1 gives the count with this vsync included, so the
    // first one after an open is number 1.
    const uint64_t processed = s.processedVSyncs.fetch_add(1) + 1;
    mqgsBurstCaptureAtVSync(field, processed);
    report(MqgsTimingEvent::VSyncDone, 0);
    // Done last: a producer held in mqgsPushVSync goes on only after the burst capture and the
    // VSyncDone report. The count must drop before the notify, or the woken thread would see the
    // old value and sleep again.
    s.queuedVSyncs.fetch_sub(1);
    s.queuedVSyncs.notify_all();
}

void runApplyConfig(const MqgsRingRecord& record) {
    // Takes over the copy that mqgsPostConfig released into the ring and frees it on return.
    const std::unique_ptr<MqgsConfig> config(pointerIn<MqgsConfig>(record));
    MqgsLayerState& s = mqgsLayerState();
    GSRenderOptions options;
    mqgsBuildGsOptions(options, *config);
    // Read before the new options are handed over, so that the test at the end compares with the
    // mode in force until now and leaves the device's vsync mode alone when nothing changed.
    const bool oldVsync = ActiveGSOptions.VsyncEnable;
    ActiveEmuCoreOptions.GS = options;
    ActiveEmuCoreOptions.CurrentAspectRatio = options.AspectRatio;
    s.configuredAspectMode = options.AspectRatio;
    takeRingSettings(*config);
    mqgsSmaaSetEnabled(config->smaa);
    GSUpdateConfig(options);
    mqgsAttachPresentation();
    mqgsSmaaInstall();
    if (options.VsyncEnable != oldVsync) GSApplyVSyncMode(options.VsyncEnable, false);
}

void runRecord(const MqgsRingRecord& record) {
    switch (static_cast<MqgsRingKind>(record.kind)) {
        case MqgsRingKind::GifTransfer:
            runGifTransfer(record);
            break;
        case MqgsRingKind::VSync:
            runVSync(record);
            break;
        case MqgsRingKind::SetCsrHigh:
            GSSetCsrHigh(record.valueA);
            break;
        case MqgsRingKind::ResetGifPaths:
            GSResetGifPaths(record.valueA & 0xFF);
            break;
        case MqgsRingKind::ResetRenderer:
            GSResetRenderer(true);
            break;
        case MqgsRingKind::Resize:
            // An offscreen layer has no render window to resize, so the record is dropped.
            if (GSHasRenderWindow())
                GSResizeRenderWindow(record.valueA, record.valueB, ActiveGSDevice->window.surfaceScale);
            break;
        case MqgsRingKind::ApplyConfig:
            runApplyConfig(record);
            break;
        case MqgsRingKind::Fence:
            // Does no work of its own: whoever waits on the flag learns that the records taken
            // before this one have run.
            signalDone(*pointerIn<std::atomic<int32_t>>(record));
            break;
        case MqgsRingKind::Readback: {
            MqgsReadbackRequest& request = *pointerIn<MqgsReadbackRequest>(record);
            // The request has to be filled before the signal, since the caller returns and its
            // stack object ends once it sees done.
            mqgsReadbackFrame(request);
            signalDone(request.done);
            break;
        }
        case MqgsRingKind::RunFunction: {
            RunRequest& request = *pointerIn<RunRequest>(record);
            // An empty callable runs nothing; its caller is released all the same.
            if (request.function) request.function();
            signalDone(request.done);
            break;
        }
        // Quit ends up here as well: nothing is run for it, and mqgsDrainRing leaves its loop
        // after consuming it.
        default:
            break;
    }
}

// The whole life of the GS thread: set up folders and options, open the renderer, answer the
// opener, run ring records until Quit, shut down. config is a copy, so the opener may change its
// own afterwards.
void gsThreadMain(const MqgsConfig config, Handshake& handshake) {
    MqgsLayerState& s = mqgsLayerState();
    // mqgsClose compares against this id to refuse a call made from this thread.
    s.gsThreadId.store(std::this_thread::get_id());
    Threading::NameCurrentThread("mqgs GS thread");
    mqgsSetupRendererFolders(config);
    GSRenderOptions options;
    mqgsBuildGsOptions(options, config);
    ActiveEmuCoreOptions.GS = options;
    ActiveEmuCoreOptions.CurrentAspectRatio = options.AspectRatio;
    s.configuredAspectMode = options.AspectRatio;
    takeRingSettings(config);
    mqgsSmaaSetEnabled(config.smaa);

    // The shader file of the device that serves the backend: the Vulkan device compiles its GLSL, the others read
    // the Direct3D text.
    if (config.backend == kVulkanBackend) RegisterVulkanDeviceFactory();
    const bool vulkan = mqgsBackendServedByVulkan(config.backend);
    const char* const shaderFile = vulkan ? "shaders/vulkan/tfx.glsl" : "shaders/dx11/tfx.fx";
    const std::string shaders = PathUtil::Join(ActiveRendererFolders().resources, shaderFile);
    if (!FsUtil::FileExists(shaders.c_str())) {
        // What a user can do about it: the build stages the shaders beside the program; the variable names
        // another folder.
        handshake.error = "GS shaders not found (expected " + shaders +
                          "). Call mqgs_stage_resources() on the exe target or set MqgsConfig::resourcesDir." +
                          " The build stages them in " +
                          PathUtil::Join(ActiveRendererFolders().programRoot, "resources") +
                          "; ORUN_MQGS_RESOURCES names another folder that holds " + shaderFile + ".";
        // The renderer has not been opened yet, so the thread can end without GSshutdown.
        signalDone(handshake.done);
        return;
    }
    // Cleared first so that a text found after a failed GSopen belongs to this attempt and not to
    // an earlier one; mqgsOpen may try twice.
    GsHost::ClearLastError();
    if (!GSopen(options, options.RendererKind, &s.ownRegisters, options.VsyncEnable, false)) {
        handshake.error = GsHost::GetLastError();
        if (handshake.error.empty()) handshake.error = "GSopen failed";
        signalDone(handshake.done);
        return;
    }
    mqgsAttachPresentation();
    mqgsSmaaInstall();
    // The running device can differ from the one asked for, so the answer comes from the device
    // itself. mqgsOpen uses it to decide whether the child window stays.
    handshake.presentsToWindow = ActiveGSDevice->RenderApiKind() == gs_render_api::kVulkan;
    handshake.ok = 1;
    signalDone(handshake.done);  // the handshake belongs to the opener from here on

    mqgsDrainRing();
    // The renderer's device goes with the shutdown; nothing may still point at it.
    mqgsRemovePresentHook();
    mqgsSmaaReset();
    s.presentationDevice = nullptr;
    GSshutdown();
}

// Blocks until the GS thread has opened the renderer or given up. On success the thread keeps
// running and mqgsClose joins it; on failure it is joined here, which lets mqgsOpen start another
// one.
bool startGsThread(const MqgsConfig& config, const MqgsNativeWindow* window, std::string& error,
                   bool& presentsToWindow) {
    MqgsLayerState& s = mqgsLayerState();
    if (window) {
        // Set before the thread starts, so that it is in place when the GS thread opens the
        // device.
        GsHost::SetRenderWindow(window->displayConnection, window->windowHandle);
        GsHost::SetRenderWindowSize(window->width, window->height);
    } else {
        GsHost::SetRenderWindow(nullptr, nullptr);
    }
    if (s.gsThread.joinable()) std::terminate();  // a GS thread of an earlier open was never joined
    Handshake handshake;
    s.gsThread = std::thread(gsThreadMain, config, std::ref(handshake));
    waitDone(handshake.done);
    if (handshake.ok == 0) {
        s.gsThread.join();
        s.gsThreadId.store({});
        error = std::move(handshake.error);
        return false;
    }
    presentsToWindow = handshake.presentsToWindow;
    return true;
}

// The isolated child window the Vulkan device presents into, unless MQGS_WINDOWS_PRESENT_TARGET is exactly
// "original". It lies over the whole game window and takes no input, so the game window gets every event.
bool presentsIntoChildWindow(const MqgsConfig& config) {
    const char* target = processEnvironment("MQGS_WINDOWS_PRESENT_TARGET");
    return mqgsBackendServedByVulkan(config.backend) && !(target && std::strcmp(target, "original") == 0);
}

// Does nothing without a child window, and clears both handles so that a second call does nothing
// either. No device may still present into the window at this point, which is why mqgsClose joins
// the GS thread first.
void destroyChildWindow() {
    MqgsLayerState& s = mqgsLayerState();
    if (!s.childWindow) return;
    platform::destroyNativeChildWindow(s.childDisplay, s.childWindow);
    s.childWindow = s.childDisplay = nullptr;
}

// Reads rows that the GS thread appends without a lock, so it may run only after that thread was
// joined. A file that cannot be opened leaves no log and no error.
void writePresentLog(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return;
    std::fputs("ns,field,vsync_us\n", file);
    for (const auto& [ns, field, us] : mqgsLayerState().presentLogRows)
        std::fprintf(file, "%lld,%lld,%lld\n", static_cast<long long>(ns), static_cast<long long>(field),
                     static_cast<long long>(us));
    std::fclose(file);
}

}  // namespace

// Backend 2 is Vulkan by definition. The Direct3D backends count when the device lookup answers
// their API with Vulkan; the software backend 3 never does.
bool mqgsBackendServedByVulkan(int32_t backend) {
    if (backend == kVulkanBackend) return true;
    const uint8_t kind = mqgsRendererKindOf(backend);
    const bool direct3D = kind == gs_renderer_kind::kDirect3D11 || kind == gs_renderer_kind::kDirect3D12;
    return direct3D && GSDeviceApiServing(GSRendererKindToApi(kind)) == gs_render_api::kVulkan;
}

void mqgsInstallVulkanStandIn() {
    RegisterVulkanDeviceFactory();
}

MqgsLayerState& mqgsLayerState() {
    // Never destroyed: a process may end while the GS thread still runs.
    static MqgsLayerState* state = new MqgsLayerState;
    return *state;
}

// The settings the program edits. The GS thread receives a copy at open and with each
// mqgsPostConfig, so a change here has no effect on it until it is posted.
MqgsConfig& mqgsRuntimeConfig() {
    static MqgsConfig* config = new MqgsConfig;
    return *config;
}

// Call before mqgsOpen: notifyAlways reaches the ring only when it is reset there, and the other
// two are plain members that the GS thread reads while it runs.
void mqgsSetStartupSwitches(bool notifyAlways, bool stats, std::optional<std::string> presentLog) {
    MqgsLayerState& s = mqgsLayerState();
    s.notifyAlways = notifyAlways;
    s.stats = stats;
    s.presentLog = std::move(presentLog);
}

void mqgsAttachPresentation() {
    // The cast gives null for another kind of device and for no device at all, so the call is
    // harmless whatever is running.
    auto* device = dynamic_cast<GSDeviceHeadless*>(ActiveGSDevice.get());
    if (!device || device->HasFrameSink()) return;
    device->SetFrameSink([](const GSHeadlessFrame& frame) { mqgsFrameMailbox().publish(frame); });
}

void mqgsSetAspectOverride(float ratio) {
    // 0 stands for no override; negative ratios and NaN become 0 too, because they fail the
    // comparison. The GS thread loads the value at its next vsync.
    mqgsLayerState().aspectOverride.store(ratio > 0 ? ratio : 0.0f);
}

void mqgsSetLogCallback(MqgsLogCallback callback) {
    mqgsLayerState().logCallback.store(callback);
}

void mqgsSetTimingCallback(MqgsTimingCallback callback) {
    MqgsLayerState& s = mqgsLayerState();
    // Kept in the state as well because the ring may not exist yet; mqgsOpen passes it on after
    // resetting the ring.
    s.timingCallback.store(callback);
    if (s.ring) s.ring->setTimingCallback(callback);
}

void mqgsCountCompletedFrames(int32_t code, int64_t) {
    std::atomic<uint64_t>* counter = mqgsLayerState().completedFrames;
    if (code == kVSyncDoneCode && counter) counter->fetch_add(1);
}

bool mqgsIsOpen() {
    return mqgsLayerState().open.load();
}

// Resets the state of an earlier session, picks the window to present into, starts the GS thread
// and waits for its answer. The resets come before the thread starts because many of these fields
// are plain members it uses without a lock.
bool mqgsOpen(const MqgsNativeWindow* window, const MqgsConfig& config, uint8_t* privRegs, std::string* error) {
    MqgsLayerState& s = mqgsLayerState();
    const auto fail = [error](std::string text) {
        if (error) *error = std::move(text);
        return false;
    };
    if (s.open.load()) return fail("mqgs is already open");
    if (!privRegs) return fail("privRegs must point to a 0x2000-byte register block");

    ConsoleSetCallbackSink(kLevelInfo, mqgsForwardLog);
    if (!s.ring) s.ring = new MqgsRing();
    s.ring->reset(s.notifyAlways);
    s.ring->setTimingCallback(s.timingCallback.load());
    s.queuedVSyncs.store(0);
    s.callerRegisters = privRegs;
    // Gives the renderer the caller's register values from the start; later updates arrive with
    // the vsync records.
    std::memcpy(&s.ownRegisters, privRegs, kMqgsPrivilegedBlockBytes);
    s.processedVSyncs.store(0);
    s.lastField.store(0);
    s.idleNanoseconds = 0;
    s.statistics.reset();
    s.pacer.reset();
    s.aspectCount = s.wideCount = 0;
    s.presentationDevice = nullptr;
    mqgsBurstReset();
    mqgsFrameMailbox().reset();

    const bool hasWindow = window && window->windowHandle;
    MqgsNativeWindow child;
    if (hasWindow && presentsIntoChildWindow(config)) {
        const platform::NativeChildWindow made = platform::createNativeChildWindow(
            window->displayConnection, window->windowHandle, window->width, window->height);
        if (made.window) {
            s.childDisplay = window->displayConnection;
            s.childWindow = made.window;
            child = {window->displayConnection, made.window, std::max(window->width, 1), std::max(window->height, 1)};
        } else {
            std::fprintf(stderr, "[GS] Could not create isolated window (X error %lu). Using the original window.\n",
                         made.error);
        }
    }
    std::fprintf(stderr, "[GS] D3D11 target: %s\n",
                 s.childWindow ? "isolated child window" : hasWindow ? "original window" : "offscreen");
    ImGuiManager::InstallOverlay(&mqgsOverlay());
    std::string reason;
    bool presentsToWindow = false;
    const MqgsNativeWindow* target = s.childWindow ? &child : hasWindow ? window : nullptr;
    bool started = startGsThread(config, target, reason, presentsToWindow);
    // Only a failure with the child window gets a second try, since the original window is then
    // still left to use. If that fails too, its message replaces the first one.
    if (!started && s.childWindow) {
        std::fprintf(stderr, "[GS] Isolated window initialization failed (%s). Retrying with the original window.\n",
                     reason.c_str());
        destroyChildWindow();
        started = startGsThread(config, window, reason, presentsToWindow);
    }
    // A device that does not present (the headless device where Vulkan could not start) leaves the game window
    // uncovered, so that the frames it hands over are seen.
    if (started && !presentsToWindow && s.childWindow) {
        destroyChildWindow();
        GsHost::SetRenderWindow(window->displayConnection, window->windowHandle);
    }
    if (!started) {
        GsHost::SetRenderWindow(nullptr, nullptr);
        ImGuiManager::InstallOverlay(nullptr);
        s.callerRegisters = nullptr;
        return fail(std::move(reason));
    }
    // Set last, so the producers, which test it first, drop their records until the GS thread is
    // ready to take them.
    s.open.store(true);
    return true;
}

bool mqgsClose() {
    MqgsLayerState& s = mqgsLayerState();
    if (!s.open.load()) return false;
    // The GS thread cannot wait for its own end.
    if (std::this_thread::get_id() == s.gsThreadId.load()) return false;
    // The Quit record makes mqgsDrainRing return. The GS thread then shuts the renderer down, and
    // join returns when that is finished, so the windows below are released after the device.
    s.ring->close(MqgsRingKind::Quit);
    s.gsThread.join();
    s.gsThreadId.store({});
    destroyChildWindow();
    GsHost::SetRenderWindow(nullptr, nullptr);
    ImGuiManager::InstallOverlay(nullptr);
    if (s.presentLog) writePresentLog(*s.presentLog);
    const bool wasOpen = s.open.exchange(false);
    s.callerRegisters = nullptr;
    return wasOpen;
}

void mqgsDrainRing() {
    MqgsLayerState& s = mqgsLayerState();
    MqgsRing& ring = *s.ring;
    for (;;) {
        const bool timed = ring.timingCallback() != nullptr;
        const MqgsRingRecord& record = ring.next(timed ? &s.idleNanoseconds : nullptr);
        // Copied out because the record must not be read after consume, which gives its space back
        // to the producer. For the same reason consume comes after runRecord, which works on the
        // payload in place.
        const auto kind = static_cast<MqgsRingKind>(record.kind);
        runRecord(record);
        ring.consume(record);
        if (kind == MqgsRingKind::Quit) return;
    }
}

void mqgsPushGifPacket(int32_t path, const uint8_t* data, int32_t qwords) {
    MqgsLayerState& s = mqgsLayerState();
    if (!s.open.load() || !data || qwords <= 0) return;
    // Paths outside 1 to 3 are pulled in: 0 and below become 1, 4 and above become 3.
    const uint32_t gifPath = path <= 0 ? 1 : path >= 4 ? 3 : static_cast<uint32_t>(path);
    auto remaining = static_cast<uint32_t>(qwords);
    while (remaining > 0) {
        // 150000 qwords go out as 65536, 65536 and 18928, and just the third record carries
        // kLastChunk.
        const uint32_t chunk = std::min(remaining, kMaxChunkQwords);
        remaining -= chunk;
        const uint32_t valueA = gifPath | (remaining == 0 ? kLastChunk : 0);
        if (!s.ring->write(MqgsRingKind::GifTransfer, valueA, chunk, data, chunk * kQwordBytes)) return;
        data += size_t{chunk} * kQwordBytes;
    }
}

void mqgsPushVSync(uint32_t field, uint32_t flag, uint32_t wide) {
    MqgsLayerState& s = mqgsLayerState();
    if (!s.open.load()) return;
    const uint8_t* live = s.callerRegisters;
    if (!live) return;  // the layer closed after the check above
    uint8_t payload[kVSyncPayloadBytes] = {};
    std::memcpy(payload, live, kDisplayRegisterBytes);
    std::memcpy(payload + 240, live + kCsrOffset, 4);
    std::memcpy(payload + 244, live + kImrOffset, 4);
    std::memcpy(payload + 248, live + kSiglblidOffset, 8);
    // Counted before the record is written. The GS thread could otherwise finish the vsync and
    // subtract first, and the unsigned count would wrap below zero. A refused write takes the
    // count back.
    const uint32_t queued = s.queuedVSyncs.fetch_add(1) + 1;
    if (s.stats) s.statistics.onPush(mqgsNowNanoseconds(), queued);
    // Field 1 with flag 1 and wide 1 travels as valueA 1 and valueB 3.
    if (!s.ring->write(MqgsRingKind::VSync, field & 1, (flag & 0xFF) | ((wide & 0xFF) << 1), payload, sizeof payload)) {
        s.queuedVSyncs.fetch_sub(1);
        return;
    }
    report(MqgsTimingEvent::VSyncQueued, queued);
    const uint32_t limit = s.maxQueuedVSyncs.load();
    // With a limit of 2, the push that makes three outstanding vsyncs waits until the count is
    // back at 2.
    if (queued <= limit) return;
    report(MqgsTimingEvent::ProducerHeld, queued);
    const int64_t heldFrom = mqgsNowNanoseconds();
    // wait returns when the count differs from now, which may still be above the limit or may have
    // grown, so it is loaded and tested again.
    for (uint32_t now = s.queuedVSyncs.load(); now > limit; now = s.queuedVSyncs.load()) s.queuedVSyncs.wait(now);
    if (s.stats) s.statistics.addHeld(mqgsNowNanoseconds() - heldFrom);
    report(MqgsTimingEvent::ProducerReleased, 0);
}

void mqgsPostConfig(const MqgsConfig& config) {
    if (!mqgsIsOpen()) return;
    // A heap copy, because the caller may change or destroy its config before the GS thread gets
    // to the record.
    auto copy = std::make_unique<MqgsConfig>(config);
    // A refused record leaves the copy with us, which frees it.
    if (postPointer(MqgsRingKind::ApplyConfig, copy.get())) copy.release();
}

void mqgsPostConfig() {
    mqgsPostConfig(mqgsRuntimeConfig());
}

void mqgsSetRenderScale(int32_t multiplier) {
    MqgsConfig& config = mqgsRuntimeConfig();
    // An unchanged multiplier posts nothing. The value is stored as given, also while the layer is
    // closed; the limits of 1 to 8 are applied when the GS thread builds its options, so 12 stays
    // 12 here and renders at 8.
    if (config.upscaleMultiplier == multiplier) return;
    config.upscaleMultiplier = multiplier;
    mqgsPostConfig(config);
}

void mqgsResize(int32_t width, int32_t height) {
    MqgsLayerState& s = mqgsLayerState();
    if (!s.open.load() || width <= 0 || height <= 0) return;
    // The child follows the game window's client area; the device's swap chain follows the child.
    if (s.childWindow) platform::resizeNativeChildWindow(s.childDisplay, s.childWindow, width, height);
    GsHost::SetRenderWindowSize(width, height);
    s.ring->write(MqgsRingKind::Resize, static_cast<uint32_t>(width), static_cast<uint32_t>(height), nullptr, 0);
}

// Returns after the function has run, so it may capture the caller's locals by reference. It must
// not be called on the GS thread, which would wait for a record that only it can run. With the
// layer closed the function is dropped.
void mqgsRunOnGsThread(std::function<void()> function) {
    if (!mqgsIsOpen()) return;
    RunRequest request;
    request.function = std::move(function);
    if (!postPointer(MqgsRingKind::RunFunction, &request)) return;
    waitDone(request.done);
}

bool mqgsReadback(std::vector<uint8_t>& pixels, int32_t& width, int32_t& height, int32_t requestedWidth,
                  int32_t requestedHeight) {
    // When the layer is closed or the ring refuses the record, the outputs stay untouched.
    // Otherwise the GS thread writes through these pointers while the caller is blocked, so this
    // too must not run on the GS thread.
    if (!mqgsIsOpen()) return false;
    MqgsReadbackRequest request;
    request.pixels = &pixels;
    request.width = &width;
    request.height = &height;
    request.requestedWidth = requestedWidth;
    request.requestedHeight = requestedHeight;
    if (!postPointer(MqgsRingKind::Readback, &request)) return false;
    waitDone(request.done);
    return request.result;
}

bool mqgsOpenFromEnvironment(const MqgsRuntimeLink& link) {
    if (!processEnvironment("ORUN_MQGS")) return false;
    MqgsLayerState& s = mqgsLayerState();
    // Zeroed before mqgsOpen copies the block, so the renderer starts from cleared registers.
    if (link.privilegedBlock) std::memset(link.privilegedBlock, 0, kMqgsPrivilegedBlockBytes);
    if (link.completedFrames) link.completedFrames->store(0);
    // Set before the timing callback is installed further down, which counts finished vsyncs
    // through this pointer.
    s.completedFrames = link.completedFrames;
    mqgsSetStartupSwitches(link.notifyAlways, link.stats, link.presentLog);
    s.menuTables.crtPresetLabel = link.crtPresetLabel;
    s.menuTables.playerOneBindings.assign(link.playerOneBindings.begin(), link.playerOneBindings.end());
    s.menuTables.playerTwoPad.assign(link.playerTwoPad.begin(), link.playerTwoPad.end());
    s.menuTables.padButtonNames.assign(link.padButtonNames.begin(), link.padButtonNames.end());

    MqgsConfig& config = mqgsRuntimeConfig();
    config = mqgsConfigFromEnvironment(processEnvironment, link.displayAspect, link.resolutionMultiplier);
    SetBorderPictureWidthUnit(mqgsBorderWidthUnitFor(link.displayAspect));
    mqgsSetLogCallback(mqgsPrintGsLogLine);
    mqgsSetTimingCallback(mqgsCountCompletedFrames);

    std::string error;
    if (!mqgsOpen(link.window.windowHandle ? &link.window : nullptr, config, link.privilegedBlock, &error)) {
        std::fprintf(stderr, "[GS] Direct3D 11 initialization failed: %s\n", error.c_str());
        return false;
    }
    // Only a 14/9 display gets an override, used on wide vsyncs; 16/9 was already covered by the
    // config's aspectRatio, and other displays clear any earlier override.
    mqgsSetAspectOverride(link.displayAspect == kPictureAspect ? kPictureAspect : 0.0f);
    std::fprintf(stderr, "[GS] Direct3D 11 enabled (internal raster scale %dx)\n", config.upscaleMultiplier);
    std::fprintf(stderr, "[GS] AA=%s AF=%d\n", config.fxaa ? "FXAA" : "off", config.maxAnisotropy);
    std::fprintf(stderr, "[GS] VSync %s\n", config.vsync ? "on" : "off");
    return true;
}
