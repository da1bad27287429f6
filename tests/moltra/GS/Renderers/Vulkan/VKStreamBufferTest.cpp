// The rings: their arithmetic on a 1024-byte ring of the test's, their reclaiming through the frame slots'
// counters, and the device's own rings with the expansion index buffer and the vertex and index uploads. The
// oracles: the ring's offsets and tracked pairs, the calls at the entry table and the bytes read back.

#include <gmock/gmock.h>

#include <cstring>
#include <vector>

#include "tests/moltra/GS/Renderers/Vulkan/VKTestSupport.h"

namespace {

using testing::ElementsAre;
using vk_test::CallReal;
using vk_test::ScopedVkEntry;

constexpr uint32_t kRingSize = 1024;
constexpr uint32_t kMiB = 1024 * 1024;

// Each test gets a fresh 1024-byte ring next to the device's own rings, so the offsets below count
// only the test's own commits and can be worked out by hand.
class VKStreamBufferTest : public vk_test::VKTest {
protected:
    void SetUp() override {
        VKTest::SetUp();
        ASSERT_TRUE(CreateDevice()) << LinesText();
        ring.emplace(*device);
        ASSERT_TRUE(ring->Create(VK_BUFFER_USAGE_TRANSFER_SRC_BIT, kRingSize));
    }
    void TearDown() override {
        // The ring is built on the device, so it is destroyed before the base class takes its
        // state down.
        ring.reset();
        VKTest::TearDown();
    }

    // Alignment 1 packs the commits back to back, so the offset is the plain sum of the sizes
    // until the ring restarts. A failed ASSERT here leaves this helper alone; the calling test
    // goes on, and its later offset checks then fail too.
    void Commit(uint32_t bytes) {
        ASSERT_TRUE(ring->ReserveMemory(bytes, 1));
        ring->CommitMemory(bytes);
    }

    std::optional<VKStreamBuffer> ring;
};

TEST_F(VKStreamBufferTest, RequestsUpToTheRingFitAnEmptyRingAndLargerOnesAreRefused) {
    // The alignment counts against the ring as well: 1000 + 24 = 1024 is the largest request that
    // passes at this alignment.
    ASSERT_TRUE(ring->ReserveMemory(1000, 24));
    EXPECT_EQ(ring->GetCurrentOffset(), 0u);

    // 1001 + 24 = 1025 is one byte too many. 0xFFFFFFF0 + 0x20 is 0x100000010, which 32 bits cut
    // to 16; a sum taken in 32 bits would let that request through.
    struct TooLarge {
        uint32_t bytes, alignment;
        const char* message;
    };
    // The last one wraps past the ring's size in 32 bits.
    for (const TooLarge c :
         {TooLarge{1001, 24, "Attempting to allocate 1001 bytes from a 1024 byte stream buffer"},
          TooLarge{0xFFFFFFF0, 0x20, "Attempting to allocate 4294967280 bytes from a 1024 byte stream buffer"}}) {
        SCOPED_TRACE(c.bytes);
        EXPECT_FALSE(ring->ReserveMemory(c.bytes, c.alignment));
        EXPECT_TRUE(HasLine(c.message)) << LinesText();
        EXPECT_EQ(ring->GetCurrentOffset(), 0u);
        // The space is still the whole ring because the successful reservation above was never
        // committed: reserving alone consumes nothing.
        EXPECT_EQ(ring->GetCurrentSpace(), kRingSize);
    }
}

TEST_F(VKStreamBufferTest, ARingTheGpuHasConsumedStartsAgainAtZero) {
    Commit(600);
    device->ExecuteCommandBuffer(GSDeviceVK::kWaitSleep);
    // 600 + 100 would also fit behind the old data. The offset of 0 therefore shows that a ring
    // with no work outstanding is rewound, not merely continued, and its tracked pair is dropped.
    ASSERT_TRUE(ring->ReserveMemory(100, 1));
    EXPECT_EQ(ring->GetCurrentOffset(), 0u);
    EXPECT_EQ(ring->GetCurrentSpace(), kRingSize);
    EXPECT_TRUE(ring->GetTrackedFences().empty());
}

TEST_F(VKStreamBufferTest, AWrapLeavesOneByteBeforeTheGpu) {
    Commit(300);
    // Read before the execution, which moves the device on to the next counter; this value names
    // the slot that holds the first 300 bytes.
    const uint64_t first = device->GetCurrentFenceCounter();
    device->ExecuteCommandBuffer(GSDeviceVK::kWaitNone);
    Commit(600);
    device->WaitForFenceCounter(first);  // the GPU is known to be past the first 300 bytes alone
    ASSERT_EQ(ring->GetCurrentOffset(), 900u);
    // 900 + 200 = 1100 runs past 1024, so the request has to go to the front, where the GPU's
    // position of 300 is now the limit. The space is 300 - 0 - 1 = 299: the write offset must not
    // catch up with the GPU's position, as a full ring would then look like an empty one.
    ASSERT_TRUE(ring->ReserveMemory(200, 1));
    EXPECT_EQ(ring->GetCurrentOffset(), 0u);
    EXPECT_EQ(ring->GetGPUPosition(), 300u);
    EXPECT_EQ(ring->GetCurrentSpace(), 299u);
}

TEST_F(VKStreamBufferTest, CommitsOfOneSlotShareOnePair) {
    for (const uint32_t bytes : {10u, 20u, 30u}) Commit(bytes);
    // A pair holds a counter and the offset where that slot's data ends, not a size. Later commits
    // under the same counter move the end on, here 10, 30, then 60, so the list grows with slots
    // and not with commits.
    EXPECT_THAT(ring->GetTrackedFences(),
                ElementsAre(VKStreamBuffer::TrackedFence{device->GetCurrentFenceCounter(), 60u}));
}

TEST_F(VKStreamBufferTest, RoomOnlyTheCurrentSlotCouldFreeIsRefusedWithoutWaiting) {
    // The 1000 bytes belong to the command buffer still being recorded. Its fence has not been
    // submitted, so a wait for it could not end; the ring must refuse and leave it to the caller
    // to execute and ask again.
    Commit(1000);
    vk_test::CallLog<vkWaitForFences> waits;
    EXPECT_FALSE(ring->ReserveMemory(100, 1));
    EXPECT_TRUE(waits.calls().empty());
    EXPECT_EQ(ring->GetCurrentOffset(), 1000u);
}

TEST_F(VKStreamBufferTest, RoomAnOlderSlotFreesWaitsForThatSlotAlone) {
    Commit(600);
    // The counter and the fence are both taken before the execution, while the slot holding the
    // 600 bytes is still the current one.
    const uint64_t older = device->GetCurrentFenceCounter();
    const VkFence olderFence = device->GetFrameSlot(device->GetCurrentFrameIndex()).fence;
    device->ExecuteCommandBuffer(GSDeviceVK::kWaitNone);
    Commit(300);
    std::vector<VkFence> waited;
    // The replacement notes the first fence of each wait and then makes the real call, since the
    // slot must truly complete before its room is reused.
    ScopedVkEntry<vkWaitForFences> wait([&](VkDevice d, uint32_t n, const VkFence* f, VkBool32 all, uint64_t t) {
        waited.push_back(f[0]);
        return CallReal<vkWaitForFences>(d, n, f, all, t);
    });
    // 900 + 200 does not fit at the end, and the front is still held by the older slot. Once that
    // slot completes, the GPU's position is 600, the ring wraps to 0 and the space is 600 - 1 =
    // 599. The pair ending at 900 stays, because the current slot still owns the bytes from 600 to
    // 900.
    ASSERT_TRUE(ring->ReserveMemory(200, 1));
    EXPECT_THAT(waited, ElementsAre(olderFence));
    EXPECT_EQ(device->GetCompletedFenceCounter(), older);
    EXPECT_EQ(ring->GetCurrentOffset(), 0u);
    EXPECT_EQ(ring->GetCurrentSpace(), 599u);
    EXPECT_THAT(ring->GetTrackedFences(),
                ElementsAre(VKStreamBuffer::TrackedFence{device->GetCurrentFenceCounter(), 900u}));
}

// A wait that does not see the slot complete (a lost device) leaves the room to the GPU.
TEST_F(VKStreamBufferTest, AFailedWaitClaimsNoRoom) {
    Commit(600);
    device->ExecuteCommandBuffer(GSDeviceVK::kWaitNone);
    Commit(300);
    ScopedVkEntry<vkWaitForFences> fail([](auto...) { return VK_ERROR_DEVICE_LOST; });
    EXPECT_FALSE(ring->ReserveMemory(200, 1));
    EXPECT_TRUE(device->IsDeviceLost());
    // Neither the wrap nor the release of the older pair may happen before the wait succeeds. Both
    // pairs, ending at 600 and 900, are still tracked.
    EXPECT_EQ(ring->GetCurrentOffset(), 900u);
    EXPECT_EQ(ring->GetTrackedFences().size(), 2u);
}

// The device's rings as device creation makes them, captured at vkCreateBuffer.
class VKDeviceRingsTest : public vk_test::VKTest {};

TEST_F(VKDeviceRingsTest, RingsHaveTheirSizesAndUsages) {
    struct Config {
        const char* name;
        bool disableExpand, coverageAlpha;
        // As Vulkan usage flags, 0xA0 is a vertex buffer (0x80) that shaders can also read as a
        // storage buffer (0x20). Without expansion the storage bit goes.
        VkBufferUsageFlags vertexUsage;
        uint32_t resourceSize;
    };
    for (const Config c : {Config{"defaults", false, false, 0xA0, 4}, Config{"no expansion", true, false, 0x80, 4},
                           Config{"coverage alpha", false, true, 0xA0, 0x1000000}}) {
        SCOPED_TRACE(c.name);
        // The options are set before CreateDevice because the rings are made during device
        // creation; a change afterwards would not reach the buffers captured here.
        ActiveGSOptions.DisableVertexShaderExpand = c.disableExpand;
        ActiveGSOptions.DeviceFeatureOptionA = c.coverageAlpha;
        std::vector<std::pair<VkDeviceSize, VkBufferUsageFlags>> buffers;
        ScopedVkEntry<vkCreateBuffer> watch(
            [&](VkDevice d, const VkBufferCreateInfo* info, const VkAllocationCallbacks* a, VkBuffer* buffer) {
                buffers.emplace_back(info->size, info->usage);
                return CallReal<vkCreateBuffer>(d, info, a, buffer);
            });
        ASSERT_TRUE(CreateDevice()) << LinesText();
        // Guards the copy of the first six entries below. The comparison goes by creation order,
        // so a buffer created ahead of the rings, or two rings swapped, fails the test, while
        // buffers created later are ignored.
        ASSERT_GE(buffers.size(), 6u);
        const std::vector<std::pair<VkDeviceSize, VkBufferUsageFlags>> rings(buffers.begin(), buffers.begin() + 6);
        EXPECT_THAT(rings, ElementsAre(std::pair<VkDeviceSize, VkBufferUsageFlags>{32 * kMiB, c.vertexUsage},
                                       std::pair<VkDeviceSize, VkBufferUsageFlags>{16 * kMiB, 0x40},
                                       std::pair<VkDeviceSize, VkBufferUsageFlags>{c.resourceSize, 0x20},
                                       std::pair<VkDeviceSize, VkBufferUsageFlags>{8 * kMiB, 0x10},
                                       std::pair<VkDeviceSize, VkBufferUsageFlags>{8 * kMiB, 0x10},
                                       std::pair<VkDeviceSize, VkBufferUsageFlags>{64 * kMiB, 0x1}));
        // The next configuration needs a device created anew under its own options.
        ShutdownDevice();
    }
}

// The expansion index buffer, copied back, is the quad pattern; its copy in the init buffer is followed by a
// barrier that makes it ready for index reads.
TEST_F(VKDeviceRingsTest, TheExpansionIndexBufferHoldsTheQuadPatternReadyForIndexReads) {
    constexpr uint32_t kBytes = kQuadIndexCount * 2;
    // The test copies the buffer back, so it is also made a transfer source.
    ScopedVkEntry<vkCreateBuffer> copyable(
        [](VkDevice d, const VkBufferCreateInfo* info, const VkAllocationCallbacks* a, VkBuffer* buffer) {
            VkBufferCreateInfo made = *info;
            // Size and usage together pick out the expansion buffer, so the other buffers are
            // created exactly as the device asked.
            if (made.size == kBytes && (made.usage & VK_BUFFER_USAGE_INDEX_BUFFER_BIT))
                made.usage |= VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
            return CallReal<vkCreateBuffer>(d, &made, a, buffer);
        });
    // The log has to exist before CreateDevice, which records the copy and its barrier.
    vk_test::CommandLog commands;
    ASSERT_TRUE(CreateDevice()) << LinesText();
    const VkCommandBuffer init = device->GetFrameSlot(0).commandBuffers[0];
    const VkBuffer expand = device->GetExpandIndexBuffer();
    EXPECT_THAT(commands.namesIn(init), ElementsAre("vkCmdCopyBuffer", "vkCmdPipelineBarrier"));
    std::vector<vk_test::RecordedBarrier> inInit;
    for (const vk_test::RecordedBarrier& b : commands.barriers())
        if (b.commandBuffer == init) inInit.push_back(b);
    ASSERT_EQ(inInit.size(), 1u);
    const vk_test::RecordedBarrier& b = inInit[0];
    EXPECT_EQ(b.srcStages, VkPipelineStageFlags{VK_PIPELINE_STAGE_TRANSFER_BIT});
    EXPECT_EQ(b.dstStages, VkPipelineStageFlags{VK_PIPELINE_STAGE_VERTEX_INPUT_BIT});
    ASSERT_EQ(b.buffers.size(), 1u);
    EXPECT_EQ(b.buffers[0].buffer, expand);
    EXPECT_EQ(b.buffers[0].srcAccessMask, VkAccessFlags{VK_ACCESS_TRANSFER_WRITE_BIT});
    EXPECT_EQ(b.buffers[0].dstAccessMask, VkAccessFlags{VK_ACCESS_INDEX_READ_BIT});
    EXPECT_EQ(b.buffers[0].size, kBytes);

    // Copied back through a buffer of the test's, after the device's own submission.
    device->ExecuteCommandBuffer(GSDeviceVK::kWaitSleep);
    VkBuffer readback;
    vkmem::Allocation* allocation;
    vkmem::AllocationInfo mapped;
    ASSERT_EQ(device->CreateBuffer(kBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                   {vkmem::kAllocationMapped, vkmem::MemoryUsage::GpuToCpu, 0, 0}, &readback,
                                   &allocation, &mapped),
              VK_SUCCESS);
    // Fetched after the execution above, which moves recording to another command buffer.
    const VkCommandBuffer cb = device->GetCurrentCommandBuffer();
    // Both uses follow a transfer write, so only the reading side varies.
    const auto barrier = [cb](VkBuffer buffer, VkAccessFlags dstAccess, VkPipelineStageFlags dstStage) {
        VkBufferMemoryBarrier b = MakeVkStruct<VkBufferMemoryBarrier>(VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER);
        b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        b.dstAccessMask = dstAccess;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.buffer = buffer;
        b.size = VK_WHOLE_SIZE;
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, dstStage, 0, 0, nullptr, 1, &b, 0, nullptr);
    };
    // The barrier from device creation covers index reads alone; reading the buffer as a copy
    // source needs one of its own.
    barrier(expand, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    const VkBufferCopy region = {0, 0, kBytes};
    vkCmdCopyBuffer(cb, expand, readback, 1, &region);
    // Makes the copied bytes visible to the host. The execution that follows also waits, so the
    // memcpy below reads finished data and the buffer can be destroyed with no work pending on it.
    barrier(readback, VK_ACCESS_HOST_READ_BIT, VK_PIPELINE_STAGE_HOST_BIT);
    device->ExecuteCommandBuffer(GSDeviceVK::kWaitSleep);
    std::vector<uint16_t> expected(kQuadIndexCount), actual(kQuadIndexCount);
    BuildQuadIndexBuffer(expected.data());
    std::memcpy(actual.data(), mapped.mappedData, kBytes);
    EXPECT_EQ(actual, expected);
    device->GetAllocator()->DestroyBuffer(readback, allocation);
}

TEST_F(VKDeviceRingsTest, VerticesGoAtTheirAlignmentAndNameTheirStart) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    std::vector<uint8_t> first(3 * 24, 0x11), second(5 * 24);
    for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(device->IASetVertexBuffer(first.data(), 24, 3, 1));
    EXPECT_EQ(device->vertexStart, 0u);
    // The last argument counts vertices, not bytes: 4 * 24 = 96. The first upload ends at 3 * 24 =
    // 72, which rounds up to 96, and 96 / 24 gives a start of vertex 4.
    ASSERT_TRUE(device->IASetVertexBuffer(second.data(), 24, 5, 4));  // at a multiple of 96 bytes
    EXPECT_EQ(device->vertexStart, 4u);
    EXPECT_EQ(device->vertexCount, 5u);
    const uint8_t* written = device->GetVertexStreamBuffer().GetHostPointer() + 96;
    EXPECT_EQ(std::vector<uint8_t>(written, written + second.size()), second);
}

TEST_F(VKDeviceRingsTest, AFullVertexRingExecutesOnceAndTheUploadIsRetried) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    const std::vector<uint8_t> vertices(20 * kMiB, 0x5A);
    ASSERT_TRUE(device->IASetVertexBuffer(vertices.data(), 4, 5 * kMiB, 1));
    vk_test::CallLog<vkQueueSubmit> submits;
    // Two uploads of 20 MiB exceed the 32 MiB ring, and the first still belongs to the current
    // slot, so no wait can free it. The upload executes the command buffer once and reserves
    // again, landing at offset 0. The log starts after the first upload and so counts this one's
    // submissions alone.
    ASSERT_TRUE(device->IASetVertexBuffer(vertices.data(), 4, 5 * kMiB, 1));
    EXPECT_EQ(submits.calls().size(), 1u);
    EXPECT_EQ(CountLines("VK: Executing command buffer due to 'Uploading bytes to vertex buffer'"), 1u);
    EXPECT_EQ(device->vertexStart, 0u);
}

TEST_F(VKDeviceRingsTest, UploadsLargerThanTheirRingAreRefusedAndWriteNothing) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    VKStreamBuffer& vertexRing = device->GetVertexStreamBuffer();
    // A refused upload that wrote anyway would start at offset 0, so the first 64 bytes are kept
    // for comparison.
    const std::vector<uint8_t> before(vertexRing.GetHostPointer(), vertexRing.GetHostPointer() + 64);
    const std::vector<uint8_t> vertices(33 * kMiB, 0xAB);
    vk_test::CallLog<vkQueueSubmit> submits;
    EXPECT_FALSE(device->IASetVertexBuffer(vertices.data(), 4, 33 * kMiB / 4, 1));
    EXPECT_TRUE(HasLine("Failed to reserve space for vertices")) << LinesText();
    EXPECT_TRUE(HasLine("Attempting to allocate 34603008 bytes from a 33554432 byte stream buffer"));
    // 33 MiB cannot fit even an empty 32 MiB ring, so executing to free room would be useless and
    // must not happen.
    EXPECT_TRUE(submits.calls().empty());
    EXPECT_EQ(vertexRing.GetCurrentOffset(), 0u);
    EXPECT_TRUE(vertexRing.GetTrackedFences().empty());
    EXPECT_EQ(std::vector<uint8_t>(vertexRing.GetHostPointer(), vertexRing.GetHostPointer() + 64), before);

    // The vertex-shader resource ring is 4 bytes while nothing reads it: one index fits, three do not.
    const uint16_t indices[3] = {7, 8, 9};
    ASSERT_TRUE(device->UploadIndices(device->GetIndexStreamBuffer(), indices, 3));
    ASSERT_TRUE(device->UploadIndices(device->GetIndexStreamBuffer(), indices, 2));
    // The start is counted in indices: the first upload's three indices take 6 bytes, and 6 / 2 =
    // 3.
    EXPECT_EQ(device->indexStart, 3u);
    EXPECT_EQ(device->indexCount, 2u);
    EXPECT_TRUE(device->UploadIndices(device->GetVertexShaderResourceBuffer(), indices, 1));
    EXPECT_FALSE(device->UploadIndices(device->GetVertexShaderResourceBuffer(), indices, 3));
    EXPECT_TRUE(HasLine("Failed to reserve space for indices"));
}

}  // namespace
