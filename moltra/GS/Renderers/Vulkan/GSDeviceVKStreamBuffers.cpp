// The device's rings, the pre-filled expansion index buffer, and the vertex and index uploads.

#include <cstring>

#include "common/Console.h"
#include "ext/mqgs/GsHost.h"
#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"
#include "moltra/GS/Renderers/Vulkan/VKLoader.h"
#include "moltra/GS/Renderers/Vulkan/VKResult.h"

namespace {

// At the 32-byte stride of the hardware draw this ring has room for 0x2000000 / 32 = 1,048,576
// vertices. An upload that could never fit is refused by ReserveRestartingRenderPass rather than
// retried.
constexpr uint32_t kVertexRingSize = 0x2000000;  // 32 MiB
constexpr uint32_t kIndexRingSize = 0x1000000;   // 16 MiB
constexpr uint32_t kVertexShaderResourceRingSize = 0x1000000;
constexpr uint32_t kUnusedRingSize = 4;           // the vertex-shader resource ring when nothing reads it
constexpr uint32_t kUniformRingSize = 0x800000;   // 8 MiB each
constexpr uint32_t kTextureRingSize = 0x4000000;  // 64 MiB
constexpr uint32_t kIndexBytes = sizeof(uint16_t);

// What reads a pre-filled buffer after its copy, by the buffer's usage.
struct FirstRead {
    VkAccessFlags access;
    VkPipelineStageFlags stage;
};

// Collects the reads by OR, so a buffer made for several uses waits for all of them: index plus
// storage usage gives index and shader reads at the vertex input and vertex shader stages.
FirstRead firstReadOf(VkBufferUsageFlags usage) {
    FirstRead read = {0, 0};
    if (usage & VK_BUFFER_USAGE_INDEX_BUFFER_BIT)
        read.access |= VK_ACCESS_INDEX_READ_BIT, read.stage |= VK_PIPELINE_STAGE_VERTEX_INPUT_BIT;
    if (usage & VK_BUFFER_USAGE_VERTEX_BUFFER_BIT)
        read.access |= VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT, read.stage |= VK_PIPELINE_STAGE_VERTEX_INPUT_BIT;
    if (usage & VK_BUFFER_USAGE_STORAGE_BUFFER_BIT)
        read.access |= VK_ACCESS_SHADER_READ_BIT, read.stage |= VK_PIPELINE_STAGE_VERTEX_SHADER_BIT;
    // A pipeline barrier needs a destination stage, so a usage with none of the three bits falls
    // back to all commands.
    if (read.stage == 0) read.stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    return read;
}

}  // namespace

// Creates the rings one after another and stops at the first failure, which is reported with its
// own message; what was created before it stays in the members. The expansion index buffer comes
// last and is no ring: it is filled once, through a copy recorded in the init command buffer, so
// that command buffer must be available by now.
bool GSDeviceVK::CreateStreamBuffers() {
    const auto fail = [](const char* message) {
        GsHost::ReportError("GS", message);
        return false;
    };
    // With vertex shader expansion the shader reads the vertices itself as a storage buffer, so
    // the same ring carries both usages and the upload path stays one.
    const VkBufferUsageFlags vertexUsage =
        VK_BUFFER_USAGE_VERTEX_BUFFER_BIT |
        (HasFeature(gs_device_feature::kVsExpand) ? VK_BUFFER_USAGE_STORAGE_BUFFER_BIT : 0);
    if (!m_vertexStreamBuffer.Create(vertexUsage, kVertexRingSize)) return fail("Failed to allocate vertex buffer");
    if (!m_indexStreamBuffer.Create(VK_BUFFER_USAGE_INDEX_BUFFER_BIT, kIndexRingSize))
        return fail("Failed to allocate index buffer");
    // Vulkan does not allow a buffer of size zero, so the ring is still created, at four bytes,
    // when the feature is off.
    const uint32_t resourceSize =
        HasFeature(gs_device_feature::kCoverageAlpha) ? kVertexShaderResourceRingSize : kUnusedRingSize;
    if (!m_vertexShaderResourceBuffer.Create(VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, resourceSize))
        return fail("Failed to allocate expansion index buffer (VS resource)");
    if (!m_vertexUniformStreamBuffer.Create(VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, kUniformRingSize))
        return fail("Failed to allocate vertex uniform buffer");
    if (!m_fragmentUniformStreamBuffer.Create(VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, kUniformRingSize))
        return fail("Failed to allocate fragment uniform buffer");
    if (!m_textureStreamBuffer.Create(VK_BUFFER_USAGE_TRANSFER_SRC_BIT, kTextureRingSize))
        return fail("Failed to allocate texture upload buffer");
    if (!AllocatePreinitializedGPUBuffer(kQuadIndexCount * kIndexBytes, &m_expandIndexBuffer,
                                         &m_expandIndexBufferAllocation, VK_BUFFER_USAGE_INDEX_BUFFER_BIT,
                                         [](void* mapped) { BuildQuadIndexBuffer(static_cast<uint16_t*>(mapped)); }))
        return fail("Failed to allocate expansion index buffer");

    // The new ring has a new handle. Recording it and raising the dirty flag keeps the state
    // tracking from going on with the handle it held before.
    if (m_indexStreamBuffer.GetBuffer() != m_boundIndexBuffer) {
        m_boundIndexBuffer = m_indexStreamBuffer.GetBuffer();
        m_dirtyFlags |= kDirtyIndexBuffer;
    }
    return true;
}

VkResult GSDeviceVK::CreateBuffer(VkDeviceSize size, VkBufferUsageFlags usage,
                                  const vkmem::AllocationCreateInfo& memory, VkBuffer* buffer,
                                  vkmem::Allocation** allocation, vkmem::AllocationInfo* info) {
    VkBufferCreateInfo bufferInfo = MakeVkStruct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    bufferInfo.size = size;
    bufferInfo.usage = usage;
    bufferInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    return m_allocator->CreateBuffer(bufferInfo, memory, buffer, allocation, info);
}

// Fills a buffer in GPU-only memory by way of a mapped staging buffer: the callback writes the
// staging memory, a copy is recorded in the init command buffer, and a barrier orders it before
// the first reads. The contents therefore exist on the GPU only once that command buffer has run.
// The callback must stay within size bytes. On false no staging buffer is left behind.
bool GSDeviceVK::AllocatePreinitializedGPUBuffer(uint32_t size, VkBuffer* buffer, vkmem::Allocation** allocation,
                                                 VkBufferUsageFlags usage, const std::function<void(void*)>& fill) {
    VkBuffer staging = VK_NULL_HANDLE;
    vkmem::Allocation* stagingAllocation = nullptr;
    vkmem::AllocationInfo stagingInfo;
    VkResult result = CreateBuffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                   {vkmem::kAllocationMapped, vkmem::MemoryUsage::CpuOnly, 0, 0}, &staging,
                                   &stagingAllocation, &stagingInfo);
    if (result != VK_SUCCESS) {
        ReportVulkanResult("AllocatePreinitializedGPUBuffer", result,
                           "vmaCreateBuffer() for CPU expand buffer failed: ");
        return false;
    }

    // The caller's usage says only how the buffer is read later; the transfer destination bit is
    // added here because the copy below writes to it.
    result = CreateBuffer(size, usage | VK_BUFFER_USAGE_TRANSFER_DST_BIT, {0, vkmem::MemoryUsage::GpuOnly, 0, 0},
                          buffer, allocation);
    if (result != VK_SUCCESS) {
        ReportVulkanResult("AllocatePreinitializedGPUBuffer", result, "vmaCreateBuffer() for expand buffer failed: ");
        // Nothing has been recorded with the staging buffer yet, so it can be destroyed at once,
        // unlike at the end of the method.
        m_allocator->DestroyBuffer(staging, stagingAllocation);
        return false;
    }

    fill(stagingInfo.mappedData);
    // Mapped memory need not be coherent, so the writes are flushed before the GPU copies from it.
    m_allocator->FlushAllocation(stagingAllocation, 0, size);

    const VkCommandBuffer commandBuffer = GetInitCommandBuffer();
    const VkBufferCopy region = {0, 0, size};
    vkCmdCopyBuffer(commandBuffer, staging, *buffer, 1, &region);
    // The copy is done before anything of the frame reads the buffer.
    const FirstRead read = firstReadOf(usage);
    VkBufferMemoryBarrier barrier = MakeVkStruct<VkBufferMemoryBarrier>(VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER);
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = read.access;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.buffer = *buffer;
    barrier.offset = 0;
    barrier.size = size;
    vkCmdPipelineBarrier(commandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT, read.stage, 0, 0, nullptr, 1, &barrier, 0,
                         nullptr);

    // The copy is only recorded at this point. The staging buffer has to outlive its execution, so
    // its destruction is deferred.
    DeferBufferDestruction(staging, stagingAllocation);
    return true;
}

// Tries the ring as it is, and if it is full submits the command buffer and tries once more. A
// request that the ring could not hold even when empty fails before the submit, which would cost a
// render pass restart and gain nothing. Callers must read the ring's offset and pointer after this
// returns, as the retry may place the data elsewhere.
bool GSDeviceVK::ReserveRestartingRenderPass(VKStreamBuffer& ring, uint32_t bytes, uint32_t alignment,
                                             const char* reason) {
    if (ring.ReserveMemory(bytes, alignment)) return true;
    if (!ring.CanEverReserve(bytes, alignment)) return false;
    ExecuteCommandBufferAndRestartRenderPass(false, reason);
    return ring.ReserveMemory(bytes, alignment);
}

bool GSDeviceVK::IASetVertexBuffer(const void* vertices, uint32_t stride, uint32_t count, uint32_t alignmentFactor) {
    // Both products are taken in 64 bits so that the range check sees the true size: 32 bytes
    // times 134,217,728 vertices is 0x100000000, which would wrap to 0 in 32 bits.
    const uint64_t size = uint64_t{stride} * count;
    const uint64_t alignment = uint64_t{alignmentFactor} * stride;
    if (size > UINT32_MAX || alignment > UINT32_MAX ||
        !ReserveRestartingRenderPass(m_vertexStreamBuffer, static_cast<uint32_t>(size),
                                     static_cast<uint32_t>(alignment), "Uploading bytes to vertex buffer")) {
        ConsoleErrorf("Failed to reserve space for vertices");
        return false;
    }
    // The draw addresses vertices by number, so the offset must divide evenly by the stride;
    // aligning to a multiple of the stride ensures it. With stride 32 and factor 4 the alignment
    // is 128, and an offset of 256 gives vertex 8. The start is taken before the commit, while the
    // offset still marks this upload.
    vertexStart = m_vertexStreamBuffer.GetCurrentOffset() / stride;
    vertexCount = count;
    std::memcpy(m_vertexStreamBuffer.GetCurrentHostPointer(), vertices, size);
    m_vertexStreamBuffer.CommitMemory(static_cast<uint32_t>(size));
    return true;
}

// Works like IASetVertexBuffer, but on the ring the caller names. On failure indexStart and
// indexCount keep their earlier values, so the caller must not draw after false.
bool GSDeviceVK::UploadIndices(VKStreamBuffer& target, const uint16_t* indices, uint32_t count) {
    const uint64_t size = uint64_t{kIndexBytes} * count;
    if (size > UINT32_MAX || !ReserveRestartingRenderPass(target, static_cast<uint32_t>(size), kIndexBytes,
                                                          "Uploading bytes to index buffer")) {
        ConsoleErrorf("Failed to reserve space for indices");
        return false;
    }
    // Counted in indices, not bytes: an offset of 6 bytes gives index 3. The two-byte alignment of
    // the reservation keeps the division exact.
    indexStart = target.GetCurrentOffset() / kIndexBytes;
    indexCount = count;
    std::memcpy(target.GetCurrentHostPointer(), indices, size);
    target.CommitMemory(static_cast<uint32_t>(size));
    return true;
}
