/*
 * Turns the two observer calls around a hardware draw into one appended record. The call before
 * the draw reads back what the packet uses and holds it as pending; the call after adds the
 * resulting targets, appends the record to the file and clears it. The order matters, since a draw
 * without a pending record is ignored.
 */
#include "tests/moltra/GS/Renderers/Vulkan/VKHWDrawCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#include "tests/moltra/GS/Renderers/Vulkan/VKTestSupport.h"

namespace vk_test {

std::string HWDrawCaptureFolder() {
    const char* folder = std::getenv("CORVANE_HW_DRAW_CAPTURES");
    return folder ? folder : "";
}

testing_support::TextureReader TextureReaderOf(GSDeviceVK& device) {
    return [&device](GSTexture& t, int32_t level) {
        // Small levels are clamped to one texel: at level 4, 16x8 gives 1x1, not 1x0.
        return ReadBack(device, t, {0, 0, std::max(t.width >> level, 1), std::max(t.height >> level, 1)},
                        static_cast<uint32_t>(level));
    };
}

GSDeviceVK::HWDrawObserver HWDrawCaptureObserver(std::string folder, std::function<std::string()> file,
                                                 std::function<std::string()> label) {
    struct State {
        std::optional<testing_support::CapturedDraw> pending;
        std::map<std::string, int> counts;
    };
    // Shared, because copies of the observer must see the same pending draw and counts.
    auto state = std::make_shared<State>();
    return [=](GSDeviceVK& device, const GSHWDrawPacket& packet, bool after) {
        const std::string name = file();
        // A live colour-clip texture is device state the record does not hold.
        if (!after && device.colclipTarget) return;
        if (!after) {
            const std::string draw = label ? name + " " + label() : name + "#" + std::to_string(state->counts[name]++);
            state->pending = testing_support::CaptureBeforeDraw(packet, TextureReaderOf(device), draw);
            return;
        }
        if (!state->pending) return;
        testing_support::CaptureAfterDraw(packet, TextureReaderOf(device), *state->pending);
        std::string error;
        EXPECT_TRUE(testing_support::AppendCapturedDraw(folder + "/" + name + ".hwdraws", *state->pending, &error))
            << error;
        state->pending.reset();
    };
}

}  // namespace vk_test
