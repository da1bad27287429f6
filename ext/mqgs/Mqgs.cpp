// The renderer layer's entry points for a layer that never opens: there is no GS renderer behind them.
#include "ext/mqgs/Mqgs.h"

#include <atomic>

namespace {

constexpr int32_t kVSyncDone = 4;

std::atomic<uint64_t> completedFrames{0};

}  // namespace

bool mqgsOpenFromEnvironment(void*, uint8_t*) {
    return false;
}

bool mqgsClose() {
    return false;
}

bool mqgsIsOpen() {
    return false;
}

void mqgsPushGifPacket(int32_t, const uint8_t*, int32_t) {}

void mqgsPushVSync(uint32_t, uint32_t, uint32_t) {}

// The vector and the two sizes are left as the caller passed them, so only the false result tells
// that there is no picture.
bool mqgsReadback(std::vector<uint8_t>&, int32_t&, int32_t&, int32_t, int32_t) {
    return false;
}

void mqgsBurstArm(int32_t, int32_t, int32_t) {}

bool mqgsBurstTake(std::vector<MqgsBurstFrame>&) {
    return false;
}

MqgsPauseAction mqgsPresentPauseMenu(MqgsPauseSettings&, MqgsPauseMenuState&, const MqgsPauseInput&,
                                     MqgsPauseCapture*) {
    return MqgsPauseAction::None;
}

void mqgsDismissPauseMenu() {}

void mqgsSetShowFps(bool) {}

void mqgsSetCrosshair(int32_t, int32_t, float, float, int32_t, int32_t) {}

void mqgsSetInputPrompt(int32_t) {}

void mqgsSetRenderScale(int32_t) {}

void mqgsResize(int32_t, int32_t) {}

MqgsConfig& mqgsRuntimeConfig() {
    // One default-constructed object serves the whole process, so a caller's edits last between
    // calls even though mqgsPostConfig does nothing with them.
    static MqgsConfig config;
    return config;
}

void mqgsPostConfig() {}

void mqgsCountCompletedFrames(int32_t eventCode, int64_t) {
    // Other event codes leave the count alone. The atomic add loses no count when threads call at
    // once, and relaxed order is enough because the total guards no other data.
    if (eventCode == kVSyncDone) completedFrames.fetch_add(1, std::memory_order_relaxed);
}

uint64_t mqgsCompletedFrames() {
    return completedFrames.load(std::memory_order_relaxed);
}
