#pragma once
// Opening the renderer layer for a test: a resources folder with the shader file the open looks for, the
// runtime's privileged-register block, and the close at the end.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ext/mqgs/layer/Mqgs.h"
#include "ext/mqgs/layer/MqgsLayerState.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Headless/GSDeviceHeadless.h"
#include "tests/support/TempDir.h"

namespace layer_test {

// The runtime's six Player 1 rows, which the pause menu lists.
inline void installPlayerOneBindings() {
    mqgsLayerState().menuTables.playerOneBindings = {
        {"shoot", "", "Shoot", -1},  {"reload", "", "Reload", -2},          {"coin", "", "Insert coin", 53},
        {"start", "", "Start", 257}, {"fullscreen", "", "Fullscreen", 300}, {"screenshot", "", "Screenshot", 301}};
}

// A window id that no X server knows: the layer treats it as a game window, the refresh rate stays unknown.
inline MqgsNativeWindow fakeWindow(int32_t width, int32_t height) {
    return {nullptr, reinterpret_cast<void*>(uintptr_t{0x7fff0001}), width, height};
}

class OpenLayer {
public:
    explicit OpenLayer(const MqgsNativeWindow* window = nullptr, MqgsConfig config = {}) {
        resources.write("shaders/dx11/tfx.fx", "// the renderer's shaders\n");
        config.resourcesDir = resources.path().string();
        ok = mqgsOpen(window, config, registers.data(), &error);
    }
    ~OpenLayer() { mqgsClose(); }
    OpenLayer(const OpenLayer&) = delete;
    OpenLayer& operator=(const OpenLayer&) = delete;

    testing_support::TempDir resources;
    alignas(16) std::array<uint8_t, kMqgsPrivilegedBlockBytes> registers{};
    bool ok = false;
    std::string error;
};

// The headless device the GS thread presents on; call on the GS thread.
inline GSDeviceHeadless& headlessDevice() {
    return *static_cast<GSDeviceHeadless*>(ActiveGSDevice.get());
}

// Timing events in the order they came, from any thread.
struct TimingLog {
    static TimingLog& instance() {
        static TimingLog log;
        return log;
    }
    static void record(int32_t code, int64_t) {
        TimingLog& log = instance();
        std::lock_guard lock(log.mutex);
        log.events.push_back(code);
    }
    std::vector<int32_t> take() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }
    std::mutex mutex;
    std::vector<int32_t> events;
};

}  // namespace layer_test
