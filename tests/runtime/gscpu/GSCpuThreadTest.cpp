// The GS thread: its bounded queue, frame captures on vblank changes, the mode switch, failures reported on
// its line, and the draining destruction.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/gscpu/GSCpuStats.h"
#include "tests/runtime/gscpu/GsCpuTestSupport.h"

namespace {

using namespace gscpu_test;
using namespace std::chrono_literals;

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Holds the GS thread inside the job of a small tracked batch, which it draws itself when its queue runs dry.
void holdGsThread(GSCpuBackend& b, BandJobGate& gate) {
    gate.install(b);
    b.SetRasterThreadOverride(2);
    gate.setMode(BandJobGate::Mode::Hold);
    b.SetThreaded(true);
    b.DrawPrimitive(selfSampledSprite());
    ASSERT_TRUE(gate.waitEntered());
}

TEST(GSCpuGsThread, TheProducerBlocksOnceTheQueueIsFullAndTheThreadIsNamed) {
    AttachedBackend f;
    GSCpuBackend& b = f.backend;
    BandJobGate gate;
    holdGsThread(b, gate);
    EXPECT_EQ(gate.heldThreadName(), "GSThread");
    for (uint32_t i = 0; i < GSCpuBackend::kQueueLimit; ++i) b.WritePixel(kPsmCt32, 0, 1, i % 64, 32 + i / 64, i + 1);
    std::atomic<bool> done{false};
    std::thread producer([&] {
        b.WritePixel(kPsmCt32, 0, 4, 100, 100, 0xABCD);
        done = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(done.load());
    gate.release();
    producer.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(b.ReadPixel(kPsmCt32, 0, 1, 63, 63), GSCpuBackend::kQueueLimit);
    EXPECT_EQ(b.ReadPixel(kPsmCt32, 0, 4, 100, 100), 0xABCDu);
}

TEST(GSCpuGsThread, FlushAndDisplaySyncDoNotWaitAndAThreadedClearAnswersFirst) {
    AttachedBackend f;
    GSCpuBackend& b = f.backend;
    BandJobGate gate;
    holdGsThread(b, gate);
    b.Flush();
    b.Sync(2);  // both return while the GS thread is held
    GSContext depth;
    depth.fbw = 1;
    depth.psm = kPsmZ32;
    depth.scax1 = depth.scay1 = 7;
    GSContext colour = depth;
    colour.psm = kPsmCt32;
    colour.fbp = 10;
    const uint64_t before = b.EnqueuedCommands();
    EXPECT_FALSE(b.ClearFramebuffer(depth, 0x11));
    EXPECT_TRUE(b.ClearFramebuffer(colour, 0x22));
    EXPECT_EQ(b.EnqueuedCommands(), before + 2);
    EXPECT_LT(b.ExecutedCommands(), b.EnqueuedCommands());
    gate.release();
    EXPECT_EQ(b.ReadPixel(kPsmCt32, 0, 1, 7, 7) & 0xFF'FFFF, 0u);  // the depth clear did nothing
    EXPECT_EQ(b.ReadPixel(kPsmCt32, 10 * 32, 1, 7, 7), 0x22u);
}

TEST(GSCpuGsThread, CapturesAreTakenBeforeTheFirstCommandAfterAVblank) {
    AttachedBackend f;
    GSCpuBackend& b = f.backend;
    std::array<std::atomic<uint64_t>, 17> slots{};
    b.SetDisplaySource(slots.data(), 0);
    b.SetThreaded(true);
    std::vector<uint8_t> copy;
    GsDisplayRequest shown;

    slots[16] = 1;  // a vblank and no command: nothing
    b.WaitIdle();
    EXPECT_EQ(b.EnqueuedCommands(), 0u);
    slots[16] = 2;
    slots[16] = 3;
    slots[7] = 0x1234;
    b.WritePixel(kPsmCt32, 0, 1, 0, 0, 0x77);
    b.WaitIdle();
    EXPECT_EQ(b.EnqueuedCommands(), 2u);  // one capture for two vblanks, then the write
    b.ReadCapture(copy, shown);
    ASSERT_EQ(copy.size(), kGsLocalMemoryBytes);
    EXPECT_EQ(shown.frameTick, 3u);
    EXPECT_EQ(shown.dispfb1, 0x1234u);
    EXPECT_EQ(gsLoad32(copy.data()), 0u);  // taken before the write

    slots[16] = 4;
    b.WritePixel(kPsmCt32, 0, 1, 1, 0, 0x88);
    b.WaitIdle();
    b.ReadCapture(copy, shown);
    EXPECT_EQ(shown.frameTick, 4u);
    EXPECT_EQ(gsLoad32(copy.data()), 0x77u);

    b.AttachMemory(nullptr, 0);
    slots[16] = 5;
    b.WritePixel(kPsmCt32, 0, 1, 2, 0, 0x99);
    b.WaitIdle();
    b.ReadCapture(copy, shown);
    EXPECT_EQ(shown.frameTick, 4u);  // no memory: the previous copy stays
    EXPECT_EQ(copy.size(), kGsLocalMemoryBytes);
}

TEST(GSCpuGsThread, TheDisplayReadOutUsesTheCaptureOfItsTick) {
    AttachedBackend f;
    GSCpuBackend& b = f.backend;
    std::array<std::atomic<uint64_t>, 17> slots{};
    b.SetDisplaySource(slots.data(), 0);
    b.SetThreaded(true);
    b.WritePixel(kPsmCt32, 0, 10, 0, 0, 0x0000'00FF);
    slots[16] = 1;
    slots[0] = 1;
    slots[7] = 10 << 9;
    slots[8] = uint64_t{639} << 32 | uint64_t{447} << 44;
    b.WritePixel(kPsmCt32, 0, 10, 0, 0, 0x0000'FF00);  // after the capture
    b.WaitIdle();
    GsDisplayRequest request;  // the registers come from the capture of tick 1
    request.frameTick = 1;
    GsDisplayFrame frame;
    b.ReadDisplayFrame(frame, request);
    ASSERT_EQ(frame.width, 640u);
    EXPECT_EQ(frame.pixels[0], 0xFF);
    EXPECT_EQ(frame.pixels[1], 0x00);
    // A vblank that no command has followed: the read-out has it captured, registers and all, rather than read
    // memory the GS thread may be drawing into.
    slots[16] = 2;
    request = GsDisplayRequest{};
    request.frameTick = 2;
    b.ReadDisplayFrame(frame, request);
    ASSERT_EQ(frame.width, 640u);
    EXPECT_EQ(frame.pixels[1], 0xFF);
    std::vector<uint8_t> copy;
    GsDisplayRequest shown;
    b.ReadCapture(copy, shown);
    EXPECT_EQ(shown.frameTick, 2u);
    b.WritePixel(kPsmCt32, 0, 10, 1, 0, 0x11);
    b.WaitIdle();
    EXPECT_EQ(b.EnqueuedCommands(), 5u);  // no second capture of that vblank before the write
}

TEST(GSCpuGsThread, SwitchingOffAndOnKeepsTheCounts) {
    AttachedBackend f;
    GSCpuBackend& b = f.backend;
    b.SetThreaded(true);
    for (uint32_t i = 0; i < 3; ++i) b.WritePixel(kPsmCt32, 0, 1, i, 0, i);
    b.SetThreaded(false);
    EXPECT_FALSE(b.IsThreaded());
    EXPECT_EQ(b.ExecutedCommands(), 3u);
    b.SetThreaded(true);
    b.WritePixel(kPsmCt32, 0, 1, 5, 0, 5);
    b.WaitIdle();
    EXPECT_EQ(b.EnqueuedCommands(), 4u);
    EXPECT_EQ(b.ExecutedCommands(), 4u);
    EXPECT_EQ(b.ReadPixel(kPsmCt32, 0, 1, 5, 0), 5u);
}

TEST(GSCpuGsThread, DestroyingAThreadedBackendRunsItsQueueFirst) {
    std::vector<uint8_t> vram(kGsLocalMemoryBytes);
    BandJobGate gate;
    auto b = std::make_unique<GSCpuBackend>();
    b->AttachMemory(vram.data(), kGsLocalMemoryBytes);
    holdGsThread(*b, gate);
    for (uint32_t i = 0; i < 500; ++i) b->WritePixel(kPsmCt32, 64, 1, i % 64, i / 64, i + 1);
    std::thread releaser([&] {
        std::this_thread::sleep_for(50ms);
        gate.release();
    });
    b.reset();
    releaser.join();
    GSCpuBackend reader;
    reader.AttachMemory(vram.data(), kGsLocalMemoryBytes);
    for (uint32_t i = 0; i < 500; ++i) ASSERT_EQ(reader.ReadPixel(kPsmCt32, 64, 1, i % 64, i / 64), i + 1) << i;
}

// The batch refers to its records where they lie in the queue: one batch of draws spanning several full queues
// must still draw each record as it was queued.
TEST(GSCpuGsThread, ABatchLongerThanTheQueueDrawsWhatSerialDrawingDraws) {
    // 2 x 2 sprites side by side over a 256-pixel-wide frame, each its own colour: a record drawn in place of
    // another shows.
    std::vector<GsPrimitiveRecord> sprites;
    for (uint32_t i = 0; i < 3 * GSCpuBackend::kQueueLimit; ++i) {
        const float x = static_cast<float>(i % 128 * 2), y = static_cast<float>(i / 128 * 2);
        const uint32_t rgba = 0x8000'0000u | ((i * 2654435761u) & 0xFF'FFFF);
        GsPrimitiveRecord r = record(6, {vertex(x, y, rgba), vertex(x + 2, y + 2, rgba)});
        r.context.fbw = 4;
        r.context.scax1 = r.context.scay1 = 255;
        sprites.push_back(r);
    }
    AttachedBackend serial;
    serial.backend.SetRasterThreadOverride(1);
    serial.backend.DrawPrimitive(selfSampledSprite());  // what holdGsThread draws
    for (const GsPrimitiveRecord& p : sprites) serial.backend.DrawPrimitive(p);

    AttachedBackend f;
    GSCpuBackend& b = f.backend;
    BandJobGate gate;
    holdGsThread(b, gate);
    b.SetRasterThreadOverride(8);
    // Held, the thread takes the first full queue as one group; the producer blocks until it is released.
    std::thread releaser([&] {
        std::this_thread::sleep_for(50ms);
        gate.release();
    });
    for (const GsPrimitiveRecord& p : sprites) b.DrawPrimitive(p);
    releaser.join();
    b.Sync(0);
    for (int y = 0; y < 96; ++y)
        for (int x = 0; x < 256; ++x)
            ASSERT_EQ(b.ReadPixel(kPsmCt32, 0, 4, x, y), serial.backend.ReadPixel(kPsmCt32, 0, 4, x, y)) << x << "," << y;
}

// A long run of queued draws is drawn in several batches, each launched while the thread collects the next:
// overlapping blended triangles and sprites, whose order shows in every pixel, end as serial drawing leaves them.
TEST(GSCpuGsThread, BatchesLaunchedWhileDrawsFollowDrawWhatSerialDrawingDraws) {
    std::vector<GsPrimitiveRecord> draws;
    uint32_t seed = 1;
    const auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    for (uint32_t i = 0; i < 4 * GSCpuBackend::kEarlyLaunchPrimitives; ++i) {
        const float x = static_cast<float>(next() % 240), y = static_cast<float>(next() % 240);
        const uint32_t rgba = 0x4000'0000u | (next() & 0xFF'FFFF);
        GsPrimitiveRecord r = i % 3 == 0 ? record(6, {vertex(x, y, rgba), vertex(x + 16, y + 16, rgba)})
                                         : record(3, {vertex(x, y, rgba), vertex(x + 16, y, rgba >> 4 | 0x4000'0000),
                                                      vertex(x, y + 16, rgba << 4 | 0x4000'0000)});
        r.prim.iip = 1;
        r.prim.abe = 1;
        r.context.alpha = 0 | 1 << 2 | 0 << 4 | 1 << 6;  // (Cs - Cd) * As + Cd
        r.context.fbw = 4;
        r.context.scax1 = r.context.scay1 = 255;
        draws.push_back(r);
    }
    AttachedBackend serial;
    serial.backend.SetRasterThreadOverride(1);
    for (const GsPrimitiveRecord& p : draws) serial.backend.DrawPrimitive(p);

    SetGsStatsEnabled(true);
    for (uint32_t i = 0; i < kGsStatCount; ++i) GsStats().take(i);
    AttachedBackend f;
    f.backend.SetRasterThreadOverride(8);
    f.backend.SetThreaded(true);
    for (const GsPrimitiveRecord& p : draws) f.backend.DrawPrimitive(p);
    f.backend.Sync(0);
    const uint64_t batches = GsStats().take(kGsStatBatches + static_cast<uint32_t>(GsBatchMode::Untracked));
    SetGsStatsEnabled(false);
    EXPECT_GE(batches, 2u);  // at least one launched while draws followed
    std::vector<uint8_t> expected, drawn;
    serial.backend.CopyLocalMemory(expected);
    f.backend.CopyLocalMemory(drawn);
    ASSERT_TRUE(expected == drawn);
}

TEST(GSCpuGsThread, ABandJobFailureIsReportedOnceByTheCommandThatWaits) {
    AttachedBackend f;
    GSCpuBackend& b = f.backend;
    BandJobGate gate;
    holdGsThread(b, gate);
    b.SetRasterThreadOverride(4);  // the GS thread is held and reads it only for the next batch
    gate.setMode(BandJobGate::Mode::ThrowOnce);
    b.DrawPrimitive(bigSprite());
    b.DrawPrimitive(bigSprite(0x8000'00FF, 200));  // another frame: the first batch is launched
    b.TextureFlush();                              // and waited for here
    testing::internal::CaptureStderr();
    gate.release();
    b.WritePixel(kPsmCt32, 0, 1, 3, 40, 0x5A);
    b.WaitIdle();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(occurrences(errors, "[GS] command "), 1u) << errors;
    EXPECT_NE(errors.find("[GS] command 4 failed on the GS thread: band job failed\n"), std::string::npos) << errors;
    EXPECT_EQ(b.ReadPixel(kPsmCt32, 0, 1, 3, 40), 0x5Au);
    EXPECT_EQ(b.ReadPixel(kPsmCt32, 200 * 32, 4, 200, 200), 0x8000'00FFu);  // the second batch drew
}

// The commands queued while the thread is held run as one group: a draw that meets the failure is reported, and
// the draws after it in the group still run.
TEST(GSCpuGsThread, ABandJobFailureInARunOfDrawsStopsOnlyTheDrawThatMeetsIt) {
    AttachedBackend f;
    GSCpuBackend& b = f.backend;
    BandJobGate gate;
    holdGsThread(b, gate);
    b.SetRasterThreadOverride(4);
    gate.setMode(BandJobGate::Mode::ThrowOnce);
    b.DrawPrimitive(bigSprite());
    b.DrawPrimitive(bigSprite(0x8000'00FF, 200));  // the first batch is launched
    b.DrawPrimitive(bigSprite());                  // waits for it and fails
    b.DrawPrimitive(bigSprite(0x8000'FF00));
    testing::internal::CaptureStderr();
    gate.release();
    b.WaitIdle();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(occurrences(errors, "[GS] command "), 1u) << errors;
    EXPECT_NE(errors.find("[GS] command 0 failed on the GS thread: band job failed\n"), std::string::npos) << errors;
    EXPECT_EQ(b.ReadPixel(kPsmCt32, 0, 4, 100, 100), 0x8000'FF00u);
    EXPECT_EQ(b.ReadPixel(kPsmCt32, 200 * 32, 4, 200, 200), 0x8000'00FFu);
}

TEST(GSCpuGsThread, ABandJobFailureAtTheIdleFlushIsReportedWithTheLastCommand) {
    AttachedBackend f;
    GSCpuBackend& b = f.backend;
    BandJobGate gate;
    gate.install(b);
    b.SetRasterThreadOverride(4);
    gate.setMode(BandJobGate::Mode::ThrowOnce);
    b.SetThreaded(true);
    testing::internal::CaptureStderr();
    b.DrawPrimitive(bigSprite());
    ASSERT_TRUE(gate.waitEntered());  // the idle flush launched the batch and one job failed
    b.WritePixel(kPsmCt32, 0, 1, 3, 40, 0x5A);
    b.WaitIdle();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(occurrences(errors, "[GS] command "), 1u) << errors;
    EXPECT_NE(errors.find("[GS] command 0 failed on the GS thread: band job failed\n"), std::string::npos) << errors;
    EXPECT_EQ(b.ReadPixel(kPsmCt32, 0, 1, 3, 40), 0x5Au);
}

}  // namespace
