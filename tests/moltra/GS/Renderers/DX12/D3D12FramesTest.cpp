// GSDevice12's frame slots on the runtime of the program, read from the command log and the fence values.

#include <chrono>
#include <thread>

#include "tests/moltra/GS/Renderers/DX12/D3D12TestSupport.h"

namespace {

using d3d12_test::D3D12Test;
using Kind = D3D12RecordedCommand::Kind;
using WaitMode = GSDevice12::WaitMode;

// Each test starts on slot 0, recording towards fence value 1, with the upload that creation put
// on the init list still unsubmitted. The slot numbers and fence values expected below are counted
// from that state, so an extra execution during set-up would shift them all.
class D3D12Frames : public D3D12Test {
protected:
    void SetUp() override {
        D3D12Test::SetUp();
        ASSERT_TRUE(CreateDevice()) << testing::PrintToString(Lines());
    }

    // Waits, without the device, until the GPU has passed a value.
    void waitForGpu(uint64_t value) {
        // The deadline turns a GPU that never signals into a failed assertion after ten seconds
        // instead of a hung run.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Polling the fence object directly leaves the device's own record of the completed value
        // untouched, which lets a test have the GPU ahead of what the device has seen.
        while (device->Fence()->GetCompletedValue() < value && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A fatal assertion returns from this helper only; the calling test carries on after the
        // failure is recorded.
        ASSERT_GE(device->Fence()->GetCompletedValue(), value);
    }

    // A buffer whose only other reference the device holds for release at the end of the current slot's work.
    ID3D12Resource* deferredBuffer() {
        D3DRef<ID3D12Resource> buffer = MakeBuffer(256, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_COMMON);
        device->DeferResourceDestruction(nullptr, buffer.Get());
        // Detaching hands the test's reference over without releasing it, so the caller must call
        // Release() exactly once. The count this returns is the probe: 1 while the device still
        // holds the buffer, 0 once the device has let go.
        return buffer.Detach();
    }
};

TEST_F(D3D12Frames, SlotsRotateWithTheirFenceValues) {
    struct Expected {
        uint32_t slot;
        uint64_t fenceValue;
    };
    // Three slots take turns while the fence value goes on counting: the fourth entry is slot 0
    // again, now with value 4.
    const Expected sequence[] = {{0, 1}, {1, 2}, {2, 3}, {0, 4}};
    for (size_t step = 0; step < std::size(sequence); ++step) {
        SCOPED_TRACE(step);
        if (step > 0) {
            ASSERT_TRUE(device->ExecuteCommandList(WaitMode::Sleep));
            // A sleeping execution returns with its own value completed, one less than the value
            // the newly activated slot will signal: after the first step 1 is completed and slot 1
            // records towards 2.
            EXPECT_EQ(device->CompletedFenceValue(), sequence[step].fenceValue - 1);
        }
        EXPECT_EQ(device->CurrentFrameIndex(), sequence[step].slot);
        EXPECT_EQ(device->CurrentFenceCounter(), sequence[step].fenceValue);
        EXPECT_EQ(device->CurrentFrame().readyFenceValue, sequence[step].fenceValue);
    }
}

TEST_F(D3D12Frames, WaitingForAReachedValueReadsNoFenceAndReleasesNothing) {
    ASSERT_TRUE(device->ExecuteCommandList(WaitMode::Sleep));  // completed: 1
    ID3D12Resource* buffer = deferredBuffer();                 // released once value 2 is seen
    ASSERT_TRUE(device->ExecuteCommandList(WaitMode::None));
    waitForGpu(2);
    // The fence already stands at 2 while the device has recorded 1. Since 1 is enough for this
    // wait, it returns without a look at the fence; a read would have raised the completed value
    // to 2 and released the buffer.
    device->WaitForFence(1, false);
    EXPECT_EQ(device->CompletedFenceValue(), 1u);
    // This gives up the test's own reference, leaving the device's as the last one, so the pointer
    // must not be used after the wait for value 2.
    EXPECT_EQ(buffer->Release(), 1u);  // the device's reference is still there
    device->WaitForFence(2, false);
    EXPECT_EQ(device->CompletedFenceValue(), 2u);
}

TEST_F(D3D12Frames, SpinningWaitReleasesTheExecutedSlotAndTheOlderOnes) {
    // This buffer belongs to slot 0 and value 1, the next one to slot 1 and value 2. Only the
    // second execution waits, so its one wait has to release both.
    ID3D12Resource* older = deferredBuffer();
    ASSERT_TRUE(device->ExecuteCommandList(WaitMode::None));
    ID3D12Resource* executed = deferredBuffer();
    ASSERT_TRUE(device->ExecuteCommandList(WaitMode::Spin));
    EXPECT_GE(device->CompletedFenceValue(), 2u);
    EXPECT_EQ(older->Release(), 0u);
    EXPECT_EQ(executed->Release(), 0u);
    EXPECT_TRUE(device->Frame(0).pendingResources.empty());
    EXPECT_TRUE(device->Frame(1).pendingResources.empty());
}

TEST_F(D3D12Frames, TheInitListIsSubmittedOnlyWhenUsedAndBeforeTheMainList) {
    ASSERT_TRUE(device->ExecuteCommandList(WaitMode::Sleep));  // creation's upload of the expansion indices
    StartCommandLog();
    // With nothing recorded on the init list, only the main list's submission appears in the log.
    ASSERT_TRUE(device->ExecuteCommandList(WaitMode::Sleep));
    EXPECT_EQ(CountCommands(Kind::Execute), 1u);

    const D3DRef<ID3D12Resource> source = MakeBuffer(64, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ);
    const D3DRef<ID3D12Resource> target = MakeBuffer(64, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_COMMON);
    StartCommandLog();
    device->GetInitCommandList().CopyBufferRegion(target.Get(), 0, source.Get(), 0, 64);
    // Sleeping here also keeps both buffers alive until the GPU has finished the copy, as they are
    // released when the test ends.
    ASSERT_TRUE(device->ExecuteCommandList(WaitMode::Sleep));
    // The copy is logged when it is recorded, followed by one submission for each of the two
    // lists.
    ASSERT_EQ(Commands().size(), 3u);
    EXPECT_EQ(Commands()[0].kind, Kind::CopyBuffer);
    EXPECT_EQ(Commands()[1].kind, Kind::Execute);
    EXPECT_EQ(Commands()[2].kind, Kind::Execute);
}

TEST_F(D3D12Frames, GpuTimeIsReadWhenTheTimedSlotComesRoundAgain) {
    device->EnableGpuTiming(true);
    device->EnablePipelineStatistics(true);
    // The first timed slot is the one the first execution activates; it is read when it is activated again.
    for (int execution = 1; execution <= 3; ++execution) {
        ASSERT_TRUE(device->ExecuteCommandList(WaitMode::Sleep));
        EXPECT_EQ(device->TakeGpuTime(), 0.0f) << execution;
    }
    // Timing was switched on with slot 0 already active, so the executions activate slots 1, 2, 0
    // and then 1 again. This fourth one is the first to return to a slot that was timed from its
    // activation.
    ASSERT_TRUE(device->ExecuteCommandList(WaitMode::Sleep));
    EXPECT_GT(device->TakeGpuTime(), 0.0f);
    EXPECT_EQ(device->TakeGpuTime(), 0.0f);  // taken
    // Nothing was drawn; the statistics were resolved and read without a failure.
    const GSPipelineStatistics statistics = device->TakePipelineStatistics();
    EXPECT_EQ(statistics.vertexInvocations, 0u);
    EXPECT_EQ(statistics.pixelInvocations, 0u);
    EXPECT_FALSE(HasLine("Map() for"));
}

TEST_F(D3D12Frames, ASlotsSamplerGroupsAreClearedOnceTheyFillHalfItsHeap) {
    struct Row {
        const char* why;
        uint32_t groups;
        bool resetCache;  // groups forgotten by a reset of the sampler cache, their descriptors still in use
        bool cleared;
    };
    const Row rows[] = {{"1023 groups", 1023, false, false},
                        {"1024 groups", 1024, false, true},
                        {"1024 descriptors of forgotten groups", 1024, true, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        const uint32_t slot = device->CurrentFrameIndex();
        GSDevice12::FrameSlot& frame = device->CurrentFrame();
        // Every row ends on the slot it began with, so the descriptors of the row before, 1023
        // after the first, would otherwise count towards this one.
        frame.samplerGroups.ResetHeap();
        D3D12DescriptorHandle sampler = device->PointSampler();
        for (uint32_t i = 0; i < row.groups; ++i) {
            sampler.index = 1000 + i;  // a key of its own, the point sampler's descriptor
            D3D12DescriptorHandle group;
            ASSERT_TRUE(device->LookupSamplerGroup(frame.samplerGroups, &group, sampler));
        }
        // Forgetting the groups does not rewind the heap. The limit must therefore be judged by
        // descriptors used and not by groups known, or the third row would keep its 1024
        // descriptors. The slot is then left and entered again, because the clearing belongs to
        // its activation.
        if (row.resetCache) device->ResetSamplerCache();
        while (device->CurrentFrameIndex() != slot) ASSERT_TRUE(device->ExecuteCommandList(WaitMode::Sleep));
        while (device->CurrentFrameIndex() == slot) ASSERT_TRUE(device->ExecuteCommandList(WaitMode::Sleep));
        while (device->CurrentFrameIndex() != slot) ASSERT_TRUE(device->ExecuteCommandList(WaitMode::Sleep));
        EXPECT_EQ(frame.samplerGroups.groups.size(), row.cleared || row.resetCache ? 0u : row.groups);
        // Each group here takes one descriptor, so an uncleared heap's offset equals the number of
        // groups made.
        EXPECT_EQ(frame.samplerGroups.heap.Offset(), row.cleared ? 0u : row.groups);
    }
}

TEST_F(D3D12Frames, APerFrameAllocatorFailsPastItsCountAndIsRewoundAtItsSlotsActivation) {
    GSDevice12::FrameSlot& frame = device->CurrentFrame();
    D3D12DescriptorHandle run;
    ASSERT_TRUE(frame.descriptors.Allocate(GSDevice12::kFrameDescriptors - 2, &run));
    EXPECT_EQ(run.index, 0u);
    // Two descriptors remain, so a run of three is refused. The refusal must consume nothing: the
    // request for two that follows still fits exactly, starting at the count minus 2.
    EXPECT_FALSE(frame.descriptors.Allocate(3, &run));
    ASSERT_TRUE(frame.descriptors.Allocate(2, &run));
    EXPECT_EQ(run.index, GSDevice12::kFrameDescriptors - 2);
    // Three executions pass through slots 1 and 2 and activate slot 0 again.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(device->ExecuteCommandList(WaitMode::Sleep));
    EXPECT_EQ(&device->CurrentFrame(), &frame);
    EXPECT_EQ(frame.descriptors.Offset(), 0u);
}

TEST_F(D3D12Frames, AFailedCloseLeavesTheSlotRecording) {
    ASSERT_TRUE(device->ExecuteCommandList(WaitMode::Sleep));  // creation's init list, closed at its execution
    // The forced result applies to one close only, so the second execution below goes through.
    device->TestControls().nextMainListCloseResult = E_FAIL;
    EXPECT_FALSE(device->ExecuteCommandList(WaitMode::None));
    EXPECT_TRUE(HasLine("D3D12: Closing main command list failed with HRESULT 80004005"));
    // The failed attempt neither moves to another slot nor uses up a fence value: slot 1 still
    // records towards 2, and the retry completes exactly that value.
    EXPECT_EQ(device->CurrentFrameIndex(), 1u);
    EXPECT_EQ(device->CurrentFenceCounter(), 2u);
    EXPECT_TRUE(device->ExecuteCommandList(WaitMode::Sleep));
    EXPECT_EQ(device->CompletedFenceValue(), 2u);
}

TEST_F(D3D12Frames, AnExecutionThatRestartsTheRenderPassReopensOnlyAnOpenOne) {
    GSTexture* target = device->AllocateTexture(gs_texture_usage::kRenderTarget, 8, 8, 1, gs_texture_format::kColor);
    ASSERT_TRUE(target);
    auto* texture = static_cast<GSTexture12*>(target);
    for (const bool open : {false, true}) {
        SCOPED_TRACE(open);
        device->BindRenderTargets(texture, nullptr, nullptr, GSRect{0, 0, 8, 8}, false, GSSize{8, 8});
        // No depth target is bound, so only the first pair of accesses preserves contents and the
        // other two are declared as no access.
        if (open)
            device->BeginRenderPass(
                D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_PRESERVE, D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_PRESERVE,
                D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_NO_ACCESS, D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_NO_ACCESS,
                D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_NO_ACCESS, D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_NO_ACCESS);
        // Starting the log after the pass was opened leaves only the commands of the restart to be
        // counted.
        StartCommandLog();
        device->ExecuteCommandListAndRestartRenderPass(false, "a test");
        EXPECT_TRUE(HasLine("D3D12: Executing command buffer due to 'a test'"));
        EXPECT_EQ(device->InRenderPass(), open);
        EXPECT_EQ(CountCommands(Kind::EndRenderPass), open ? 1u : 0u);
        EXPECT_EQ(CountCommands(Kind::BeginRenderPass), open ? 1u : 0u);
        if (open) {
            // The reopened pass must be the last command logged, after the submission, and must
            // have the same target bound as before.
            EXPECT_EQ(Commands().back().targets, 1u);  // one colour target, no depth
        }
        // This closes the reopened pass before the target is deleted; in the first round there is
        // no pass to end.
        device->EndRenderPass();
    }
    delete target;
}

}  // namespace
