// GSDevice12's descriptor heaps and the TFX state binding on the runtime of the program.

#include "tests/moltra/GS/Renderers/DX12/D3D12TestSupport.h"

namespace {

using d3d12_test::D3D12Test;
using Kind = D3D12RecordedCommand::Kind;

class D3D12Descriptors : public D3D12Test {
protected:
    void SetUp() override {
        D3D12Test::SetUp();
        ASSERT_TRUE(CreateDevice()) << testing::PrintToString(Lines());
    }

    // Takes every free slot of a heap; the slots are given back by release().
    void exhaust(D3D12DescriptorHeapManager& heap) {
        for (D3D12DescriptorHandle handle; heap.Allocate(&handle);) m_taken.emplace_back(&heap, handle);
    }
    void release() {
        for (auto& [heap, handle] : m_taken) heap->Free(&handle);
        m_taken.clear();
    }

private:
    std::vector<std::pair<D3D12DescriptorHeapManager*, D3D12DescriptorHandle>> m_taken;
};

TEST_F(D3D12Descriptors, FixedSlotsGoLowestFirstAndEndOrderly) {
    constexpr uint32_t kSlots = 1030;  // two groups of the free bitmap, the second partly past the heap
    D3D12DescriptorHeapManager heap;
    ASSERT_TRUE(heap.Create(device->Device(), D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, kSlots, false));
    std::vector<D3D12DescriptorHandle> handles(kSlots);
    for (uint32_t i = 0; i < kSlots; ++i) {
        ASSERT_TRUE(heap.Allocate(&handles[i]));
        EXPECT_EQ(handles[i].index, i);
        EXPECT_EQ(handles[i].cpu, handles[0].cpu + uint64_t{i} * heap.IncrementSize());
        EXPECT_EQ(handles[i].gpu, 0u);
    }
    EXPECT_EQ(heap.UsedSlots(), kSlots);

    D3D12DescriptorHandle untouched{1, 2, 3};
    EXPECT_FALSE(heap.Allocate(&untouched));
    EXPECT_TRUE(HasLine("Out of fixed descriptors"));
    EXPECT_EQ(untouched, (D3D12DescriptorHandle{1, 2, 3}));

    heap.Free(&handles[1027]);
    heap.FreeSlot(3);
    EXPECT_FALSE(handles[1027].Valid());
    D3D12DescriptorHandle again;
    ASSERT_TRUE(heap.Allocate(&again));
    EXPECT_EQ(again.index, 3u);
    ASSERT_TRUE(heap.Allocate(&again));
    EXPECT_EQ(again.index, 1027u);
    heap.FreeSlot(kSlots + 5);  // outside the heap: ignored
    EXPECT_EQ(heap.UsedSlots(), kSlots);
    heap.Destroy();
    heap.FreeSlot(0);  // of a destroyed heap: ignored
    EXPECT_EQ(heap.UsedSlots(), 0u);
}

TEST_F(D3D12Descriptors, AFullFixedHeapFailsTheTextureWithoutKeepingItsOtherViews) {
    struct Row {
        const char* why;
        D3D12DescriptorHeapManager& heap;
        uint8_t usage;
        uint8_t format;
        const char* message;
    };
    const Row rows[] = {
        {"shader views", device->SrvHeap(), gs_texture_usage::kSampled, gs_texture_format::kColor,
         "Failed to allocate SRV descriptor"},
        {"render-target views", device->RtvHeap(), gs_texture_usage::kRenderTarget, gs_texture_format::kColor,
         "Failed to allocate RTV descriptor"},
        {"depth views", device->DsvHeap(), gs_texture_usage::kDepthStencil, gs_texture_format::kDepthStencil,
         "Failed to allocate DSV descriptor"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        gs_test::LogCapture::clear();
        const uint32_t shaderViews = device->SrvHeap().UsedSlots();
        exhaust(row.heap);
        EXPECT_EQ(device->AllocateTexture(row.usage, 8, 8, 1, row.format), nullptr);
        EXPECT_EQ(CountLines(row.message), 2u);  // the first attempt and the one after the pool was emptied
        EXPECT_TRUE(HasLine("Out of fixed descriptors"));
        release();
        EXPECT_EQ(device->SrvHeap().UsedSlots(), shaderViews);
    }
}

TEST_F(D3D12Descriptors, OneSamplerIsCopiedOncePerSlot) {
    EXPECT_EQ(SamplerGroupKeyHash(SamplerGroupKey{{5, 0}}), 0x853c08ef9183a57dull);
    D3D12SamplerGroupAllocator& groups = device->CurrentFrame().samplerGroups;
    const uint32_t used = groups.heap.Offset();
    D3D12DescriptorHandle first, second, other;
    ASSERT_TRUE(device->LookupSamplerGroup(groups, &first, device->LinearSampler()));
    ASSERT_TRUE(device->LookupSamplerGroup(groups, &second, device->LinearSampler()));
    EXPECT_EQ(first, second);
    EXPECT_NE(first.gpu, 0u);
    EXPECT_EQ(groups.heap.Offset(), used + 1);
    ASSERT_TRUE(device->LookupSamplerGroup(groups, &other, device->PointSampler()));
    EXPECT_NE(other, first);
    EXPECT_EQ(groups.heap.Offset(), used + 2);
}

TEST_F(D3D12Descriptors, TextureGroupsAreRunsOfTheFramesHeap) {
    D3D12DescriptorAllocator& heap = device->CurrentFrame().descriptors;
    const std::array<D3D12DescriptorHandle, 2> sources{device->NullTexture()->Srv(), device->NullTexture()->Uav()};
    D3D12DescriptorHandle one, two;
    ASSERT_TRUE(device->AllocateTextureDescriptorGroup(&one, sources.data(), 1));
    ASSERT_TRUE(device->AllocateTextureDescriptorGroup(&two, sources.data(), 2));
    EXPECT_EQ(two.index, one.index + 1);
    EXPECT_EQ(heap.Offset(), one.index + 3);
    D3D12DescriptorHandle rest;
    ASSERT_TRUE(heap.Allocate(heap.Count() - heap.Offset(), &rest));
    EXPECT_FALSE(device->AllocateTextureDescriptorGroup(&one, sources.data(), 1));
}

TEST_F(D3D12Descriptors, TfxStateWithNothingDirtyRecordsNothing) {
    device->SetBoundRootSignature(GSDevice12::RootSignatureKind::Tfx);
    device->SetDirtyState(0);
    const uint32_t uniforms = device->VertexUniformStream().WriteOffset();
    const uint32_t descriptors = device->CurrentFrame().descriptors.Offset();
    StartCommandLog();
    EXPECT_TRUE(device->ApplyTFXState(false));
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(device->VertexUniformStream().WriteOffset(), uniforms);
    EXPECT_EQ(device->CurrentFrame().descriptors.Offset(), descriptors);
    EXPECT_EQ(device->DirtyState(), 0u);
}

// A group that cannot be had executes the list once and tries again on the new slot's empty heaps; a failure after
// that retry is returned with its message, without another execution.
TEST_F(D3D12Descriptors, ATfxGroupFailureIsRetriedOnce) {
    ASSERT_TRUE(device->ExecuteCommandList(GSDevice12::WaitMode::Sleep));  // creation's init list
    for (const bool alreadyRetried : {true, false}) {
        SCOPED_TRACE(alreadyRetried);
        gs_test::LogCapture::clear();
        D3D12DescriptorAllocator& heap = device->CurrentFrame().descriptors;
        D3D12DescriptorHandle all;
        ASSERT_TRUE(heap.Allocate(heap.Count() - heap.Offset(), &all));
        device->SetBoundRootSignature(GSDevice12::RootSignatureKind::None);
        device->SetDirtyState(d3d12_dirty::kTfxTextures);
        StartCommandLog();
        // Without root signatures (none are made) the state cannot be bound at the end: false either way.
        EXPECT_FALSE(device->ApplyTFXState(alreadyRetried));
        EXPECT_EQ(CountLines("D3D12: Executing command buffer due to 'Ran out of TFX texture descriptor groups'"),
                  alreadyRetried ? 0u : 1u);
        EXPECT_EQ(HasLine("D3D12: Failed to allocate TFX texture descriptors"), alreadyRetried);
        EXPECT_EQ(CountCommands(Kind::Execute), alreadyRetried ? 0u : 1u);
        if (!alreadyRetried) {
            // Everything is dirty after the execution: both TFX groups (2 and 5 descriptors) on the new slot.
            EXPECT_EQ(device->CurrentFrame().descriptors.Offset(), 7u);
        }
        heap.Reset();
    }
}

}  // namespace
