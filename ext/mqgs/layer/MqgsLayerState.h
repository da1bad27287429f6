#pragma once
// The process-wide state of the one renderer layer, shared by the layer's files. Open and close run on the
// main thread; the rest is read by producers without locks (atomics) or only touched on the GS thread.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ext/mqgs/layer/Mqgs.h"
#include "ext/mqgs/layer/MqgsPacing.h"
#include "ext/mqgs/layer/MqgsRing.h"
#include "moltra/GS/GSRegisters.h"

class GSDevice;

// The runtime's tables the pause menu shows.
struct MqgsMenuTables {
    const char* (*crtPresetLabel)(void*, int32_t) = nullptr;
    std::vector<MqgsBindingRow> playerOneBindings;
    std::vector<MqgsPadRow> playerTwoPad;
    std::vector<const char*> padButtonNames;
};

struct MqgsLayerState {
    std::atomic<bool> open{false};
    MqgsRing* ring = nullptr;              // made at the first open, never freed
    uint8_t* callerRegisters = nullptr;    // the runtime's live block, while open
    GSPrivilegedRegisters ownRegisters{};  // the renderer's block, refreshed by every vsync record
    std::thread gsThread;
    std::atomic<std::thread::id> gsThreadId{};
    std::atomic<MqgsLogCallback> logCallback{nullptr};
    std::atomic<MqgsTimingCallback> timingCallback{nullptr};

    // The ring's flow control.
    std::atomic<uint32_t> queuedVSyncs{0};
    std::atomic<uint32_t> maxQueuedVSyncs{1};
    std::atomic<bool> resetGifPathAfterTransfer{true};

    // Start-up switches handed over by the runtime.
    bool notifyAlways = false;
    bool stats = false;
    std::optional<std::string> presentLog;
    std::atomic<uint64_t>* completedFrames = nullptr;
    MqgsMenuTables menuTables;

    // Vsync bookkeeping (GS thread, except the counters read by the burst side).
    std::atomic<uint64_t> processedVSyncs{0};
    std::atomic<int32_t> lastField{0};
    uint64_t idleNanoseconds = 0;
    MqgsStatistics statistics;
    std::optional<MqgsPacer> pacer;  // made at the first vsync after an open
    bool aspectLog = false;
    uint32_t aspectCount = 0;
    uint32_t wideCount = 0;
    std::atomic<float> aspectOverride{0.0f};
    uint8_t configuredAspectMode = 2;
    // (timestamp ns, field, vsync duration us), kept for the life of the process.
    std::vector<std::tuple<int64_t, int64_t, int64_t>> presentLogRows;

    GSDevice* presentationDevice = nullptr;  // the device whose frame sink feeds the mailbox

    // The isolated child window of the game window the Vulkan device presents into (main thread), or none.
    void* childDisplay = nullptr;
    void* childWindow = nullptr;
};

MqgsLayerState& mqgsLayerState();
// Puts the renderer's frames into the mailbox when the device in use changed since the last call (GS thread).
void mqgsAttachPresentation();
// Stores the 14:9 ratio the wide vsync records present at (0 or below: off).
void mqgsSetAspectOverride(float ratio);
// The GS thread's consumer: runs records until the Quit record.
void mqgsDrainRing();
// The switches the runtime reads at start-up, as mqgsOpenFromEnvironment hands them over.
void mqgsSetStartupSwitches(bool notifyAlways, bool stats, std::optional<std::string> presentLog);
