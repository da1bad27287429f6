// GS packet streams drawn on both roads through the renderer layer: the software renderer (backend 3, serial) is
// the pixel truth; the hardware renderer on the Vulkan device (backend 2, lavapipe, validation and its
// synchronisation checks on, any error fails) must give the same frames after every vsync and the same local
// memory after its targets are written back, except where a pixel rule of the draw allows a difference.

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSSwizzle.h"
#include "moltra/GS/Renderers/Common/GSDevice.h"
#include "tests/moltra/GS/Renderers/HW/GSRoadComparison.h"

// Mesa, lavapipe and the validation layer keep allocations for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libLLVM\nleak:libgallium\nleak:libvulkan_lvp.so\nleak:libVkLayer_khronos_validation.so\n"
           "leak:libvulkan.so\n";
}

namespace {

using gs_stream::StreamWriter;
using pixel_rules::Draw;
using pixel_rules::Rule;
namespace reg = gs_stream::reg;

constexpr int32_t kW = gs_stream::kWidth * 16, kH = gs_stream::kHeight * 16;  // the frame in 12.4

// Draws the stream on both roads and compares every frame and the memory after the last vsync.
void ExpectRoadsAgree(const std::string& name, const StreamWriter& w, int32_t blendingAccuracy = -1) {
    const size_t n = w.stream.VSyncs();
    std::vector<size_t> frames;
    for (size_t v = 1; v <= n; ++v) frames.push_back(v);
    const gs_stream::RoadRun truth = gs_stream::RunSoftware(w.stream, frames, {n});
    ASSERT_TRUE(truth.error.empty()) << name << ": software renderer: " << truth.error;
    const gs_stream::RoadRun vk = gs_stream::RunVulkan(w.stream, frames, {n}, blendingAccuracy);
    ASSERT_TRUE(vk.error.empty()) << name << ": Vulkan: " << vk.error;
    ASSERT_EQ(truth.snapshots.size(), 1u);
    ASSERT_EQ(vk.snapshots.size(), 1u);
    EXPECT_EQ(vk.snapshots[0].rendererKind, gs_renderer_kind::kVulkan);
    EXPECT_EQ(vk.snapshots[0].renderApi, gs_render_api::kVulkan);
    EXPECT_EQ(truth.snapshots[0].rendererKind, gs_renderer_kind::kSoftware);
    for (const std::string& line : vk.validationErrors) ADD_FAILURE() << name << ": validation error: " << line;
    ASSERT_EQ(truth.frames.size(), n);
    ASSERT_EQ(vk.frames.size(), n);
    for (size_t i = 0; i < n; ++i)
        EXPECT_EQ(gs_stream::CompareFrames(name, truth.frames[i], vk.frames[i], w.frameRules[i]), "");
    EXPECT_EQ(gs_stream::CompareMemory(name, truth.snapshots[0].localMemory, vk.snapshots[0].localMemory, w.buffers),
              "");
}

uint32_t colourOf(std::mt19937& rng) {
    return static_cast<uint32_t>(rng());
}

// Stream 1: flat sprites into C_32, C_24 and C_16 frames under four frame masks, crossing the four scissor
// edges; whole-pixel positions in the first four frames, half-pixel positions after.
TEST(GSVulkanStreams, FlatSprites) {
    struct FrameCase {
        uint32_t psm, fbmsk;
        bool half;
    };
    const FrameCase cases[] = {{psm::C_32, 0, false},          {psm::C_24, 0xFF000000, false},
                               {psm::C_16, 0x00FFFFFF, false}, {psm::C_32, 0x0000FF00, false},
                               {psm::C_32, 0xFF000000, true},  {psm::C_24, 0x00FFFFFF, true},
                               {psm::C_16, 0x0000FF00, true},  {psm::C_16, 0, true}};
    StreamWriter w;
    std::mt19937 rng(1);
    for (const FrameCase& f : cases) {
        const uint32_t fbp = f.psm == psm::C_32 ? 0 : f.psm == psm::C_24 ? 140 : 280;
        w.Target(fbp, f.psm);
        w.FlatSprite(0, 0, kW, kH, colourOf(rng));
        w.Target(fbp, f.psm, f.fbmsk);
        w.Reg(reg::SCISSOR_1, gs_test::regScissor(16, 623, 8, 439));
        const int32_t o = f.half ? 8 : 0;
        // Across the left, right, top and bottom scissor edges, then inside.
        w.FlatSprite(0 + o, 100 * 16 + o, 40 * 16 + o, 140 * 16 + o, colourOf(rng));
        w.FlatSprite(600 * 16 + o, 200 * 16 + o, kW, 260 * 16 + o, colourOf(rng));
        w.FlatSprite(300 * 16 + o, 0, 360 * 16 + o, 30 * 16 + o, colourOf(rng));
        w.FlatSprite(100 * 16 + o, 420 * 16 + o, 200 * 16 + o, kH, colourOf(rng));
        for (int i = 0; i < 8; ++i) {
            const int32_t x = static_cast<int32_t>(rng() % 560) * 16 + o, y = static_cast<int32_t>(rng() % 380) * 16 + o;
            const int32_t sw = static_cast<int32_t>(1 + rng() % 80) * 16, sh = static_cast<int32_t>(1 + rng() % 60) * 16;
            w.FlatSprite(x, y, x + sw, y + sh, colourOf(rng));
        }
        w.VSync(*w.current);
    }
    ExpectRoadsAgree("1-flat-sprites", w);
}

}  // namespace
