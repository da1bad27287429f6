// GS packet streams drawn on both roads through the renderer layer: the software renderer (backend 3, serial) is
// the pixel truth; the hardware renderer on the Vulkan device (backend 2, lavapipe, validation and its
// synchronisation checks on, any error fails) must give the same frames after every vsync and the same local
// memory after its targets are written back, except where a pixel rule of the draw allows a difference.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <random>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSLocalMemory.h"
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
    ASSERT_EQ(truth.reads.size(), vk.reads.size());
    for (size_t i = 0; i < truth.reads.size(); ++i) EXPECT_TRUE(truth.reads[i] == vk.reads[i]) << name << ": read " << i;
}

// Bytes of a width x height image of psm filled from the generator.
std::vector<uint8_t> imageBytes(uint32_t psmCode, int32_t width, int32_t height, std::mt19937& rng) {
    std::vector<uint8_t> bytes(static_cast<size_t>(
        (int64_t{GSPixelFormatTable[psmCode].transferBitsPerPixel} * width * height + 7) / 8));
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    return bytes;
}

// Primitives of a list, strip or fan of triangles.
std::vector<pixel_rules::Primitive> trianglesOf(uint32_t prim, const std::vector<std::array<int32_t, 2>>& v) {
    std::vector<pixel_rules::Primitive> out;
    const auto add = [&](size_t a, size_t b, size_t c) {
        out.push_back(pixel_rules::Triangle(v[a][0], v[a][1], v[b][0], v[b][1], v[c][0], v[c][1]));
    };
    if (prim == 3)
        for (size_t i = 0; i + 2 < v.size(); i += 3) add(i, i + 1, i + 2);
    if (prim == 4)
        for (size_t i = 0; i + 2 < v.size(); ++i) add(i, i + 1, i + 2);
    if (prim == 5)
        for (size_t i = 1; i + 1 < v.size(); ++i) add(0, i, i + 1);
    return out;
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

// Stream 2: flat triangles as lists, strips and fans, with shared edges, tiny and degenerate ones, at
// sub-pixel positions.
TEST(GSVulkanStreams, FlatTriangles) {
    StreamWriter w;
    std::mt19937 rng(2);
    const auto point = [&] {
        return std::array<int32_t, 2>{static_cast<int32_t>(rng() % (640 * 16)), static_cast<int32_t>(rng() % (448 * 16))};
    };
    for (int frame = 0; frame < 4; ++frame) {
        w.Target(0, psm::C_32);
        w.FlatSprite(0, 0, kW, kH, colourOf(rng));
        for (const uint32_t prim : {3u, 4u, 5u}) {
            std::vector<std::array<int32_t, 2>> v;
            if (prim == 3) {
                for (int i = 0; i < 12; ++i) v.push_back(point());
                // Tiny ones: inside one pixel, and across a pixel's sample point.
                v.push_back({100 * 16 + 2, 100 * 16 + 2}), v.push_back({100 * 16 + 9, 100 * 16 + 3}),
                    v.push_back({100 * 16 + 4, 100 * 16 + 12});
                v.push_back({200 * 16 - 3, 50 * 16 - 3}), v.push_back({200 * 16 + 5, 50 * 16 - 1}),
                    v.push_back({200 * 16, 50 * 16 + 6});
                // Degenerate: three points on a line, and two equal points.
                v.push_back({10 * 16, 10 * 16}), v.push_back({50 * 16, 30 * 16}), v.push_back({90 * 16, 50 * 16});
                v.push_back({300 * 16, 300 * 16}), v.push_back({300 * 16, 300 * 16}), v.push_back({340 * 16, 380 * 16});
            } else {
                const std::array<int32_t, 2> centre = point();
                v.push_back(centre);
                for (int i = 0; i < 8; ++i)
                    v.push_back({centre[0] + static_cast<int32_t>(rng() % 1600) - 800,
                                 centre[1] + static_cast<int32_t>(rng() % 1600) - 800});
            }
            w.Reg(reg::PRIM, gs_test::regPrim(prim));
            for (const auto& p : v) w.Vertex(p[0], p[1], colourOf(rng));
            w.Rules({trianglesOf(prim, v)});
        }
        w.VSync(*w.current);
    }
    ExpectRoadsAgree("2-flat-triangles", w);
}

// Stream 11: moves between targets and inside one, uploads into drawn frames, and local-to-host reads of drawn
// and moved rectangles.
TEST(GSVulkanStreams, MovesUploadsAndReads) {
    StreamWriter w;
    std::mt19937 rng(11);
    constexpr uint32_t kFrame = 0, kOther = 140 * 32;
    for (int frame = 0; frame < 3; ++frame) {
        // Another target first, then the shown one.
        w.Target(140, psm::C_32);
        w.FlatSprite(0, 0, kW, kH, colourOf(rng));
        w.FlatSprite(64 * 16, 32 * 16, 256 * 16, 160 * 16, colourOf(rng));
        w.Target(0, psm::C_32);
        w.FlatSprite(0, 0, kW, kH, colourOf(rng));
        w.FlatSprite(300 * 16, 200 * 16, 500 * 16, 400 * 16, colourOf(rng));
        // Target to target, page-aligned and not; inside the frame; then an upload over a drawn part.
        w.Move(kOther, 10, psm::C_32, 64, 32, kFrame, 10, psm::C_32, 0, 0, 128, 64);
        w.Move(kOther, 10, psm::C_32, 70, 40, kFrame, 10, psm::C_32, 13, 300, 100, 50);
        w.Move(kFrame, 10, psm::C_32, 300, 200, kFrame, 10, psm::C_32, 520, 20, 64, 64);
        w.Upload(kFrame, 10, psm::C_32, 200 + 8 * frame, 100, 40, 24, imageBytes(psm::C_32, 40, 24, rng));
        w.Upload(kOther, 10, psm::C_32, 0, 0, 64, 32, imageBytes(psm::C_32, 64, 32, rng));
        w.ReadBack(kFrame, 10, psm::C_32, 0, 0, 640, 448);
        w.ReadBack(kOther, 10, psm::C_32, 60, 30, 200, 140);
        // A draw after the read, over the moved part.
        w.FlatSprite(16 * 16, 16 * 16, 48 * 16, 48 * 16, colourOf(rng));
        w.VSync(*w.current);
    }
    ExpectRoadsAgree("11-moves-uploads-reads", w);
}

}  // namespace
