// The demo under the real runtime, drawing with the CPU GS backend: after some vblanks the last frame it drew is
// read from GS local memory and compared with the model of its picture.

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include <gmock/gmock.h>

#include "runtime/core/GuestModule.h"
#include "runtime/core/PS2Runtime.h"
#include "runtime/gscpu/GSRasterBackend.h"
#include "tests/demo/DemoModel.h"
#include "tests/runtime/core/RecordingWindowLayer.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using namespace demo_model;

// Where demo.ld puts the words the test reads back.
constexpr uint32_t kFrameIdAddress = 0x00202804, kAngleTagAddress = 0x00203214, kAngleTableAddress = 0x00203230;
constexpr uint32_t kPsmct32 = 0, kPsmz32 = 0x30, kZBlock = 280 * 32, kBufferWidth = 10;

class DemoDraw : public testing::Test {
protected:
    static void SetUpTestSuite() {
        const testing_support::ScopedCurrentDir inDemo(DEMO_DIR);
        testing::internal::CaptureStderr();
        ASSERT_EQ(attachLocalGuestModule(), 0);
        testing::internal::GetCapturedStderr();
    }

    // Runs the demo until the vblank count reaches `vblanks`, then stops it between frames.
    void runUntil(uint64_t vblanks) {
        ASSERT_TRUE(m_runtime.initialize("Rekast | demo.elf"));
        testing::internal::CaptureStdout();
        ASSERT_TRUE(m_runtime.loadELF(DEMO_DIR "/demo.elf"));
        EeScheduler& scheduler = *m_runtime.scheduler();
        scheduler.start(m_runtime.memory().rdram, m_runtime.mainContext());
        auto running = std::async(std::launch::async, [&] { scheduler.run(); });
        const auto count = [&] { return m_runtime.memory().gsPrivileged[PS2Memory::kGsVblankCount].load(); };
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (count() < vblanks && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
        scheduler.requestStop();
        ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
        running.get();
        testing::internal::GetCapturedStdout();
        ASSERT_GE(count(), vblanks);
    }

    uint32_t word(uint32_t address) {
        uint32_t value;
        std::memcpy(&value, m_runtime.memory().rdram + address, 4);
        return value;
    }
    // The vblank whose angle the last frame was drawn with (mod 64), and the frame buffer it went to.
    uint32_t drawnAngle() { return (word(kAngleTagAddress) - kAngleTableAddress) / 16; }
    uint32_t drawnBlock() { return word(kFrameIdAddress) == 1 ? 140 * 32 : 0; }

    uint32_t pixel(uint32_t x, uint32_t y) {
        return m_runtime.gsFrontEnd().backend()->ReadPixel(kPsmct32, drawnBlock(), kBufferWidth, x, y);
    }
    uint32_t depth(uint32_t x, uint32_t y) {
        return m_runtime.gsFrontEnd().backend()->ReadPixel(kPsmz32, kZBlock, kBufferWidth, x, y);
    }

    PS2Runtime m_runtime{std::make_unique<RecordingWindowLayer>(std::make_shared<WindowLayerLog>())};
};

TEST_F(DemoDraw, TheSolidCoversTheModelsPixelsInItsVertexColours) {
    runUntil(12);
    const std::vector<Triangle> triangles = solid(drawnAngle());

    int covered = 0, unsure = 0, wrong = 0, notBackground = 0;
    for (int y = kBandRows; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const Coverage c = coverage(triangles, x, y);
            const bool in = c.in;
            if (c.nearEdge) {
                ++unsure;
                continue;
            }
            const bool drawn = depth(x, y) != 0;
            covered += in ? 1 : 0;
            if (drawn != in) ++wrong;
            if (!in && !inSprite(x, y) && pixel(x, y) != kBackground) ++notBackground;
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(notBackground, 0);
    EXPECT_GT(covered, 10000);
    EXPECT_LT(unsure, covered / 20);

    // At each vertex of a facing triangle, the pixel nearest it well inside shows the vertex's lit colour as the
    // backend interpolates it.
    int checked = 0;
    for (const Triangle& t : triangles) {
        if (!t.facing) continue;
        for (int k = 0; k < 3; ++k) {
            int bestX = -1, bestY = -1;
            float best = -1;
            Weights at;
            for (int y = static_cast<int>(t.v[k].y) - 4; y <= static_cast<int>(t.v[k].y) + 4; ++y) {
                for (int x = static_cast<int>(t.v[k].x) - 4; x <= static_cast<int>(t.v[k].x) + 4; ++x) {
                    Weights w;
                    if (!weights(t, x, y, w) || std::min({w.distance[0], w.distance[1], w.distance[2]}) < 1.0) continue;
                    if (w.b[k] > best) best = w.b[k], bestX = x, bestY = y, at = w;
                }
            }
            if (bestX < 0) continue;
            const uint32_t got = pixel(bestX, bestY);
            for (int c = 0; c < 3; ++c) {
                const float mix = at.b[2] * t.v[2].rgb[c] + at.b[1] * t.v[1].rgb[c] + at.b[0] * t.v[0].rgb[c];
                EXPECT_NEAR(static_cast<int>((got >> (8 * c)) & 0xFF), static_cast<int>(mix), 1)
                    << "vertex " << k << " at " << bestX << ", " << bestY << " channel " << c;
            }
            ++checked;
        }
    }
    EXPECT_GE(checked, 9);
}

TEST_F(DemoDraw, TheBandAndTheBackgroundHoldTheDemosColours) {
    runUntil(8);
    for (int y = 0; y < kHeight; y += 7) {
        for (int x = 0; x < kWidth; x += 5) {
            if (y < kBandRows) {
                EXPECT_EQ(pixel(x, y), kBand) << x << ", " << y;
            } else if (depth(x, y) == 0 && !inSprite(x, y)) {
                EXPECT_EQ(pixel(x, y), kBackground) << x << ", " << y;
            }
        }
    }
}

// The program takes its main stack from the kernel at its start, so the stacks the vblank handler runs on are
// carved, downwards from the area's end, below the 64 KiB it asked for at the top of RDRAM rather than on the
// main thread's own frames.
TEST_F(DemoDraw, TheVblankHandlerRunsBelowTheMainStack) {
    runUntil(4);
    EXPECT_LE(m_runtime.guestHeap().asyncStackAreaEnd(), 0x200'0000u - 0x1'0000u - 0x4000u);
}

}  // namespace
