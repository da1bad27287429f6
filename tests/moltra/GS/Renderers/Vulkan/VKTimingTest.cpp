// GPU timing, pipeline statistics and readback spinning on lavapipe with the validation layer on. Oracles: the
// quad's pixel count for the fragment invocations (lavapipe counts some helper invocations too, so at least),
// clock_gettime for the calibration, the planner's own arithmetic for its table.

#include <gmock/gmock.h>
#include <time.h>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Common/GSConvertPipelines.h"
#include "moltra/GS/Renderers/Vulkan/ReadbackSpinPlanner.h"
#include "tests/moltra/GS/Renderers/Vulkan/VKTestSupport.h"

namespace {

using Result = GSDevice::PresentResult;
using vk_test::CallReal;
using vk_test::ScopedVkEntry;

// The tests call CreateDevice themselves, because options, windows and withheld Vulkan entry
// points have to be in place before the device queries what it supports. Hooks made with
// ScopedVkEntry last until the end of their test, so they also cover everything the device does
// later in it.
class VKTimingTest : public vk_test::VKTest {
protected:
    std::unique_ptr<GSTextureVK> Target(int32_t size) {
        return GSTextureVK::Create(*device, gs_texture_usage::kRenderTarget, gs_texture_format::kColor, size, size,
                                   1);
    }
    // One full-target quad drawn from a source of the same size.
    void DrawQuad(GSTextureVK& source, GSTextureVK& target) {
        const float w = static_cast<float>(target.width), h = static_cast<float>(target.height);
        // The source rectangle is in normalised coordinates and the destination in pixels, so the
        // quad covers width x height pixels whatever the size. The statistics test relies on this
        // full coverage for its lower bound.
        device->StretchCopy(&source, {0, 0, 1, 1}, &target, {0, 0, w, h}, shader_convert::kCopy | 0xF00, false);
        device->EndRenderPass();
    }
    void Execute() { device->ExecuteCommandBuffer(GSDeviceVK::kWaitSleep); }
};

TEST_F(VKTimingTest, GpuTimeAccumulatesOverFramesAndIsTakenOnce) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    ASSERT_TRUE(device->EnableGpuTiming(true));
    std::unique_ptr<GSTextureVK> source = Target(1024), target = Target(1024);
    // Nothing else writes the source, so this clear is what gives it defined contents for the
    // quads to sample.
    device->DeferColorClear(source.get(), 0x80808080);
    for (int frame = 0; frame < 3; ++frame) {
        DrawQuad(*source, *target);
        Execute();
    }
    // Only the sign is checked, since how long a quad takes depends on the machine.
    EXPECT_GT(device->TakeGpuTime(), 0.0f);
    // Taking the time also resets it. Nothing is submitted between the two calls, so the second
    // result is exactly zero and needs no tolerance.
    EXPECT_EQ(device->TakeGpuTime(), 0.0f);
    EXPECT_TRUE(device->EnableGpuTiming(false));
}

TEST_F(VKTimingTest, StatisticsCountAtLeastTheQuadsPixels) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    ASSERT_TRUE(device->EnablePipelineStatistics(true));
    std::unique_ptr<GSTextureVK> source = Target(256), target = Target(256);
    device->DeferColorClear(source.get(), 0xFF00FF00);
    Execute();  // the next slot begins the query
    // Empties the totals, so that counts from before the quad cannot satisfy the checks below.
    device->TakePipelineStatistics();
    DrawQuad(*source, *target);
    // Switched off after the quad is recorded but before it is submitted: the query already
    // running in this command buffer must still deliver its counts.
    ASSERT_TRUE(device->EnablePipelineStatistics(false));
    // The slot's counts are read when it is activated again.
    for (uint32_t i = 0; i < GSDeviceVK::kFrameSlotCount; ++i) Execute();
    const GSPipelineStatistics counts = device->TakePipelineStatistics();
    // 65536 pixels for the 256 x 256 target. Both counts are lower bounds; the four vertices are
    // the quad's corners.
    EXPECT_GE(counts.pixelInvocations, 256u * 256u);
    EXPECT_GE(counts.vertexInvocations, 4u);
    EXPECT_EQ(device->TakePipelineStatistics().pixelInvocations, 0u);
}

TEST_F(VKTimingTest, WithoutTimestampsTimingCannotBeEnabledYetSpinsAreTimed) {
    // The hook must exist before CreateDevice, as that is when the limit is read. It calls the
    // real function first and then overrides a single field, leaving the other properties as the
    // driver reports them.
    ScopedVkEntry<vkGetPhysicalDeviceProperties> withheld([](VkPhysicalDevice gpu, VkPhysicalDeviceProperties* out) {
        CallReal<vkGetPhysicalDeviceProperties>(gpu, out);
        out->limits.timestampComputeAndGraphics = VK_FALSE;
    });
    ActiveGSOptions.SpinGpuDuringReadbacks = 1;
    ASSERT_TRUE(CreateDevice()) << LinesText();
    EXPECT_FALSE(device->IsGpuTimingSupported());
    EXPECT_FALSE(device->EnableGpuTiming(true));
    // Turning timing off succeeds even where it is unsupported: the result says whether the
    // requested state holds, not whether the feature exists.
    EXPECT_TRUE(device->EnableGpuTiming(false));

    // Spinning still times its dispatches: the graphics family has timestamps of its own.
    ASSERT_TRUE(device->IsSpinSupported());
    int dispatches = 0;
    ScopedVkEntry<vkCmdDispatch> dispatch([&](VkCommandBuffer cb, uint32_t x, uint32_t y, uint32_t z) {
        ++dispatches;
        CallReal<vkCmdDispatch>(cb, x, y, z);
    });
    std::unique_ptr<GSTextureVK> texture = Target(16);
    device->DeferColorClear(texture.get(), 0);
    // The read-back arms spinning but dispatches nothing itself, so the two dispatches expected
    // below come from the two Execute calls, one each.
    vk_test::ReadBack(*device, *texture, {0, 0, 16, 16});
    Execute();
    Execute();
    EXPECT_EQ(dispatches, 2);
}

// A read-back arms spinning for 30 presented frames. Until the planner knows the GPU's rate, every spin is the
// 128-iteration calibration; lavapipe has one queue, so the spin follows the frame on it behind a barrier.
TEST_F(VKTimingTest, AReadbackArmsThirtyFramesOfSpinsThatStartWithCalibration) {
    ActiveGSOptions.SpinGpuDuringReadbacks = 1;
    OpenWindow(64, 48);
    ASSERT_TRUE(CreateDevice()) << LinesText();
    ASSERT_TRUE(device->IsSpinSupported());
    EXPECT_TRUE(device->IsSpinOnGraphicsQueue());
    std::vector<uint32_t> pushed;
    int dispatches = 0;
    ScopedVkEntry<vkCmdPushConstants> push([&](VkCommandBuffer cb, VkPipelineLayout layout, VkShaderStageFlags stages,
                                               uint32_t offset, uint32_t size, const void* values) {
        // A spin passes its iteration count as a single 4-byte compute constant. Other pushes are
        // forwarded without being recorded, which keeps one entry in the list per spin.
        if (stages == VK_SHADER_STAGE_COMPUTE_BIT && size == 4) pushed.push_back(*static_cast<const uint32_t*>(values));
        CallReal<vkCmdPushConstants>(cb, layout, stages, offset, size, values);
    });
    ScopedVkEntry<vkCmdDispatch> dispatch([&](VkCommandBuffer cb, uint32_t x, uint32_t y, uint32_t z) {
        ++dispatches;
        CallReal<vkCmdDispatch>(cb, x, y, z);
    });

    std::unique_ptr<GSTextureVK> texture = Target(16);
    device->DeferColorClear(texture.get(), 0x11223344);
    vk_test::ReadBack(*device, *texture, {0, 0, 16, 16});
    EXPECT_EQ(device->GetSpinCountdown(), GSDeviceVK::kSpinFramesAfterReadback);
    EXPECT_EQ(dispatches, 0);
    // Each presented frame lowers the countdown by one, so it reaches zero exactly at the end of
    // the loop.
    for (int frame = 0; frame < GSDeviceVK::kSpinFramesAfterReadback; ++frame) {
        ASSERT_EQ(device->BeginPresent(false), Result::Ok);
        device->FinishPresent();
    }
    EXPECT_EQ(device->GetSpinCountdown(), 0);
    ASSERT_FALSE(pushed.empty());
    // Only the first value is fixed. Once a spin has been timed the planner knows a rate, and
    // later counts depend on the machine.
    EXPECT_EQ(pushed[0], ReadbackSpinPlanner::kCalibrationCycles);
    // Compared with the recorded pushes rather than with 30, because a planned count of zero means
    // no spin for that submission.
    EXPECT_EQ(dispatches, static_cast<int>(pushed.size()));
    const int spun = dispatches;
    ASSERT_EQ(device->BeginPresent(false), Result::Ok);
    device->FinishPresent();
    EXPECT_EQ(dispatches, spun);  // disarmed
    // The rate is learnt from the timings of finished spins, so the GPU has to be idle before the
    // planner is asked for it.
    device->WaitForGPUIdle();
    EXPECT_GT(device->GetSpinPlanner().SpinsPerNanosecond(), 0.0);
}

TEST_F(VKTimingTest, TheCalibrationOffsetTakesGpuTimeToTheMonotonicClock) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    ASSERT_TRUE(device->GetOptionalExtensions().vk_ext_calibrated_timestamps);
    const VkCalibratedTimestampInfoEXT info{VK_STRUCTURE_TYPE_CALIBRATED_TIMESTAMP_INFO_EXT, nullptr,
                                            VK_TIME_DOMAIN_DEVICE_EXT};
    uint64_t gpu = 0, deviation = 0;
    // The GPU clock is sampled first and the host clock straight after, so the time between the
    // two calls is part of the difference that the tolerance must absorb.
    ASSERT_EQ(vkGetCalibratedTimestampsEXT(device->GetDevice(), 1, &info, &gpu, &deviation), VK_SUCCESS);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double host = static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
    // Ticks times the period gives nanoseconds on the GPU's clock, and the offset moves them to
    // CLOCK_MONOTONIC. The two may differ by 1e6 ns, which is one millisecond.
    const double converted = static_cast<double>(gpu) * device->GetTimestampPeriod() + device->GetGpuToHostOffset();
    EXPECT_NEAR(converted, host, 1e6);
}

TEST_F(VKTimingTest, WithoutTheMonotonicDomainSpinningWarnsOnce) {
    // Follows Vulkan's two-call pattern: with a null output only the count is returned, otherwise
    // the list is filled too. Both calls must see the shortened list, or the count and the
    // contents would disagree.
    ScopedVkEntry<vkGetPhysicalDeviceCalibrateableTimeDomainsEXT> domains(
        [](VkPhysicalDevice gpu, uint32_t* count, VkTimeDomainEXT* out) {
            uint32_t all = 0;
            CallReal<vkGetPhysicalDeviceCalibrateableTimeDomainsEXT>(gpu, &all, nullptr);
            std::vector<VkTimeDomainEXT> list(all);
            CallReal<vkGetPhysicalDeviceCalibrateableTimeDomainsEXT>(gpu, &all, list.data());
            std::erase(list, VK_TIME_DOMAIN_CLOCK_MONOTONIC_EXT);
            // On entry the count is the caller's capacity, so it has to be used for the copy
            // before the next statement overwrites it.
            if (out) std::copy_n(list.begin(), std::min<size_t>(*count, list.size()), out);
            *count = static_cast<uint32_t>(list.size());
            return VK_SUCCESS;
        });
    ActiveGSOptions.SpinGpuDuringReadbacks = 1;
    ASSERT_TRUE(CreateDevice()) << LinesText();
    EXPECT_FALSE(device->GetOptionalExtensions().vk_ext_calibrated_timestamps);
    std::unique_ptr<GSTextureVK> texture = Target(16);
    device->DeferColorClear(texture.get(), 0);
    // Two read-backs, so that a warning given for each of them would show up as a count of two.
    for (int readback = 0; readback < 2; ++readback) vk_test::ReadBack(*device, *texture, {0, 0, 16, 16});
    EXPECT_EQ(CountLines("OSD [GSDeviceVK_NoCalibratedTimestamps]: Spin GPU During Readbacks is enabled, but "
                         "calibrated timestamps are unavailable.  This might be really slow."),
              1u)
        << LinesText();
}

// The planner on its own.

TEST(ReadbackSpinPlannerTest, IdenticalListsScoreTheirMatchesAndTheirCommonEnd) {
    using Event = ReadbackSpinPlanner::Event;
    const ReadbackSpinPlanner::History list = {Event{10}, Event{ReadbackSpinPlanner::kReadback}, Event{20}};
    // 16 + 0x10000 (same read-back count) + 256 x 2 submissions + 4096 x 1 read-back + 4096 (both ended).
    EXPECT_EQ(ReadbackSpinPlanner::FrameSimilarity(list, list), 74256);
    const ReadbackSpinPlanner::History longer = {Event{10}, Event{ReadbackSpinPlanner::kReadback}, Event{20},
                                                 Event{30}};
    // The extra event lowers the first term from 16 to 15 and loses the 4096 for a common end,
    // giving 70159 against 74256.
    EXPECT_EQ(ReadbackSpinPlanner::FrameSimilarity(list, longer), 15 + 0x10000 + 512 + 4096);
    const ReadbackSpinPlanner::History similar = {Event{15}, Event{ReadbackSpinPlanner::kReadback}, Event{20}};
    // Submissions of 10 and 15 are close but unequal and earn 16 instead of 256, giving 74016. A
    // near match of equal length therefore still outranks an exact one with an extra event.
    EXPECT_EQ(ReadbackSpinPlanner::FrameSimilarity(list, similar), 16 + 0x10000 + 16 + 256 + 4096 + 4096);
}

TEST(ReadbackSpinPlannerTest, SpinsStartOneIterationAboveTheThreshold) {
    struct Row {
        const char* why;
        double rate;
        bool calibrated;
        uint32_t recommended, cycles;
    };
    // At 0.01 iterations per ns: base 4000 (2000 calibrated), threshold base + 2000, at most 160000.
    const Row rows[] = {
        {"rate unknown: the calibration spin", 0.0, false, 128, 128},
        {"rate unknown: at most 1024", 0.0, false, 5000, 1024},
        {"at the threshold", 0.01, false, 6000, 0},
        {"one above", 0.01, false, 6001, 2001},
        {"capped", 0.01, false, 1000000, 160000},
        {"calibrated: at the threshold", 0.01, true, 4000, 0},
        {"calibrated: one above", 0.01, true, 4001, 2001},
    };
    // Above the threshold the result is the recommendation less the base: 6001 - 4000 = 2001, or
    // 4001 - 2000 = 2001 when calibrated. The shortest spin at this rate is thus 2001 iterations,
    // and 1000000 - 4000 = 996000 is cut to 160000.
    for (const Row& row : rows)
        EXPECT_EQ(ReadbackSpinPlanner::SpinCycles(row.rate, row.calibrated, row.recommended), row.cycles) << row.why;
}

TEST(ReadbackSpinPlannerTest, TimingsOfIdsBeyondTheThirdFrameAreIgnored) {
    ReadbackSpinPlanner planner;
    const ReadbackSpinPlanner::Submission first = planner.NoteSubmission(5);
    EXPECT_EQ(first.id, 0u);
    EXPECT_EQ(first.recommendedCycles, ReadbackSpinPlanner::kCalibrationCycles);
    // The bits of an id from kFrameShift up hold the frame index. Index 3 would be a fourth frame,
    // and its timing must not land on the first frame's event.
    planner.NoteSubmissionTiming(3u << ReadbackSpinPlanner::kFrameShift, 100, 200);
    EXPECT_FALSE(planner.FrameHistory(0)[0].IsTimed());
    planner.NoteSubmissionTiming(first.id, 100, 200);
    EXPECT_EQ(planner.FrameHistory(0)[0].begin, 100u);
    EXPECT_EQ(planner.FrameHistory(0)[0].end, 200u);
}

// Two frames alike: a submission, a read-back, a submission 2000 ns after the first ended. With a rate of one
// iteration per ns, the third frame's first submission is told to spin through the gap less an eighth of the
// reference's own length.
TEST(ReadbackSpinPlannerTest, AGapAfterAMatchingSubmissionIsRecommendedAtTheLearnedRate) {
    ReadbackSpinPlanner planner;
    // 1000 iterations between 0 and 1000 ns set the rate to exactly 1.0, so the recommendation
    // below can be read directly as nanoseconds.
    planner.NoteSpinTiming(1000, 0, 1000);
    ASSERT_EQ(planner.SpinsPerNanosecond(), 1.0);
    for (int frame = 0; frame < 2; ++frame) {
        const uint32_t base = 100000u * static_cast<uint32_t>(frame);
        const ReadbackSpinPlanner::Submission a = planner.NoteSubmission(8);
        planner.NoteReadback();
        const ReadbackSpinPlanner::Submission b = planner.NoteSubmission(8);
        // The timings are matched to their submissions by id and are given before AdvanceFrame, so
        // each frame is complete in the history before the next one is compared with it.
        planner.NoteSubmissionTiming(a.id, base + 1000, base + 1800);
        planner.NoteSubmissionTiming(b.id, base + 3800, base + 4600);
        planner.AdvanceFrame();
    }
    const ReadbackSpinPlanner::Submission next = planner.NoteSubmission(8);
    // gap = 103800 - (101800 + 800 / 8)
    EXPECT_EQ(next.recommendedCycles, 1900u);
    // A submission of another size is not matched.
    planner.NoteReadback();
    EXPECT_EQ(planner.NoteSubmission(100).recommendedCycles, 0u);
}

}  // namespace
