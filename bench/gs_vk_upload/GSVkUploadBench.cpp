// The Vulkan device's upload paths on lavapipe, each beside the least a program could do with the same memory:
// blocks reserved, copied and committed through the 64 MiB texture ring (a submission every 32 MiB) against
// memcpy into the same mapped memory, and UploadRect of a 640 x 448 RGBA8 texture once a frame against a loop of
// memcpy into one mapped buffer, the copy into the image between its two barriers, a submission and a wait.
// Each figure is the median of five runs, the two sides of a comparison interleaved.

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/BenchTiming.h"
#include "bench/VkBenchScratch.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"
#include "moltra/GS/Renderers/Vulkan/GSTextureVK.h"
#include "moltra/GS/Renderers/Vulkan/VKLoader.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::secondsSince;

constexpr int kRuns = 5;
constexpr size_t kMiB = 1024 * 1024;
// One run moves 1 GiB, sixteen times the 64 MiB ring, so wrapping is part of the figure. Both
// block sizes used in main divide it exactly (16,384 blocks of 64 KiB, 262,144 of 4 KiB), so the
// loops stop at precisely the byte count that the rate is computed from.
constexpr size_t kRingBytesPerRun = 1024 * kMiB;
constexpr size_t kSubmitEvery = 32 * kMiB;
constexpr int32_t kFrameWidth = 640, kFrameHeight = 448;
constexpr int kFrames = 300;

using bench::median;

// Ring blocks: reserved, copied and committed, with an execution every 32 MiB (and whenever the ring is full).
double ringSeconds(GSDeviceVK& device, const std::vector<uint8_t>& block) {
    VKStreamBuffer& ring = device.GetTextureStreamBuffer();
    const auto bytes = static_cast<uint32_t>(block.size());
    // The device reports this limit as a 64-bit size, while the reservation is given a 32-bit one.
    const auto alignment = static_cast<uint32_t>(device.GetDeviceLimits().optimalBufferCopyOffsetAlignment);
    const auto start = Clock::now();
    size_t sinceSubmit = 0;
    for (size_t done = 0; done < kRingBytesPerRun; done += bytes) {
        // A refused block is tried once more after the recorded work has been submitted. A second
        // refusal ends the run with -1.0 instead of a time.
        if (!ring.ReserveMemory(bytes, alignment)) {
            device.ExecuteCommandBuffer(GSDeviceVK::kWaitNone);
            sinceSubmit = 0;
            if (!ring.ReserveMemory(bytes, alignment)) return -1.0;
        }
        // The pointer is fetched after the reservation and filled before the commit. No copy
        // command is recorded here, so the time covers the ring's bookkeeping, the memcpy and the
        // submissions, not a transfer into an image.
        std::memcpy(ring.GetCurrentHostPointer(), block.data(), bytes);
        ring.CommitMemory(bytes);
        // The block is added before the comparison, so with 64 KiB blocks the 512th one reaches 32
        // MiB and triggers the submission.
        if ((sinceSubmit += bytes) >= kSubmitEvery) {
            device.ExecuteCommandBuffer(GSDeviceVK::kWaitNone);
            sinceSubmit = 0;
        }
    }
    // The last submission is inside the timed span, so work left over from one run is not carried
    // into the next measurement.
    device.ExecuteCommandBuffer(GSDeviceVK::kWaitSleep);
    return secondsSince(start);
}

// The same blocks into the same mapped memory, wrapping at its end.
double memcpySeconds(GSDeviceVK& device, const std::vector<uint8_t>& block) {
    VKStreamBuffer& ring = device.GetTextureStreamBuffer();
    uint8_t* memory = ring.GetHostPointer();
    const size_t size = ring.GetCurrentSize();
    const auto start = Clock::now();
    size_t offset = 0;
    for (size_t done = 0; done < kRingBytesPerRun; done += block.size()) {
        // A block that does not fit whole starts again at offset 0 and is never split. With a 64
        // MiB ring and 64 KiB blocks this happens after 1,024 blocks, when offset equals size. The
        // ring's own position is not touched, so the next ringSeconds call continues from where it
        // left off.
        if (offset + block.size() > size) offset = 0;
        std::memcpy(memory + offset, block.data(), block.size());
        offset += block.size();
    }
    return secondsSince(start);
}

// Each frame is submitted and waited for before the next is uploaded, which matches the fence wait
// in PlainUpload::Seconds. Without the wait the two sides would not be doing comparable work.
double uploadRectSeconds(GSDeviceVK& device, GSTextureVK& texture, const std::vector<uint8_t>& frame) {
    const auto start = Clock::now();
    for (int i = 0; i < kFrames; ++i) {
        texture.UploadRect({0, 0, kFrameWidth, kFrameHeight}, frame.data(), kFrameWidth * 4, 0);
        device.ExecuteCommandBuffer(GSDeviceVK::kWaitSleep);
    }
    return secondsSince(start);
}

// The bench's own loop on the device's queue: one mapped buffer, one command buffer and one fence.
class PlainUpload {
public:
    PlainUpload(GSDeviceVK& device, GSTextureVK& texture) : m_device(device), m_texture(texture) {
        const VkDevice d = device.GetDevice();
        // The reset flag is required because Seconds begins the same command buffer again for
        // every frame, and vkBeginCommandBuffer may implicitly reset a recorded buffer only if its
        // pool was created with this flag.
        const VkCommandPoolCreateInfo pool = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                              VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT,
                                              device.GetGraphicsQueueFamilyIndex()};
        vkCreateCommandPool(d, &pool, nullptr, &m_pool);
        const VkCommandBufferAllocateInfo buffer = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                                    VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        vkAllocateCommandBuffers(d, &buffer, &m_commandBuffer);
        // The fence starts unsignalled, as vkQueueSubmit requires of the fence it is given.
        const VkFenceCreateInfo fence = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
        vkCreateFence(d, &fence, nullptr, &m_fence);
        vkmem::AllocationInfo mapped;
        // The buffer holds exactly one frame, 640 x 448 x 4 = 1,146,880 bytes, and stays mapped
        // for the object's lifetime. The vector passed to Seconds must not be larger.
        device.CreateBuffer(kFrameWidth * kFrameHeight * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                            {vkmem::kAllocationMapped, vkmem::MemoryUsage::CpuToGpu, 0, 0}, &m_buffer, &m_allocation,
                            &mapped);
        m_mapped = static_cast<uint8_t*>(mapped.mappedData);
    }
    // Seconds waits for each submission, so the GPU is finished with these objects by now.
    // Destroying the pool also frees its command buffer. The device must still be alive, which is
    // why main ends this object's scope before ShutdownDevice.
    ~PlainUpload() {
        const VkDevice d = m_device.GetDevice();
        vkDestroyFence(d, m_fence, nullptr);
        vkDestroyCommandPool(d, m_pool, nullptr);
        m_device.GetAllocator()->DestroyBuffer(m_buffer, m_allocation);
    }

    // The image must be in the shader-read layout on entry and is returned to it after every
    // frame. The texture object is not told about these barriers, so leaving another layout behind
    // would break the UploadRect calls that main interleaves with this loop.
    double Seconds(const std::vector<uint8_t>& frame) {
        const VkDevice d = m_device.GetDevice();
        const auto start = Clock::now();
        for (int i = 0; i < kFrames; ++i) {
            // Overwriting the buffer is allowed because the previous frame's fence wait has ended
            // the GPU's reads of it.
            std::memcpy(m_mapped, frame.data(), frame.size());
            const VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                                    VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
            vkBeginCommandBuffer(m_commandBuffer, &begin);
            Barrier(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
            // The row length and image height left at zero tell Vulkan that the rows are tightly
            // packed, here 2,560 bytes each, which is how the frame is laid out.
            VkBufferImageCopy region = {};
            region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            region.imageExtent = {kFrameWidth, kFrameHeight, 1};
            vkCmdCopyBufferToImage(m_commandBuffer, m_buffer, m_texture.GetImage(),
                                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
            Barrier(VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
            vkEndCommandBuffer(m_commandBuffer);
            VkSubmitInfo submit = {};
            submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
            submit.commandBufferCount = 1;
            submit.pCommandBuffers = &m_commandBuffer;
            vkQueueSubmit(m_device.GetGraphicsQueue(), 1, &submit, m_fence);
            vkWaitForFences(d, 1, &m_fence, VK_TRUE, UINT64_MAX);
            // The fence has to be unsignalled again before the next frame's submission can use it.
            vkResetFences(d, 1, &m_fence);
        }
        return secondsSince(start);
    }

private:
    // Access masks and stages are both derived from the layouts. Going from shader-read to
    // transfer-destination makes the copy wait for fragment shader reads, and the opposite
    // direction makes those reads wait for the copy's writes. Any layout other than
    // transfer-destination is treated as a fragment shader read, so a new layout needs its own
    // case here.
    void Barrier(VkImageLayout from, VkImageLayout to) {
        VkImageMemoryBarrier b = {};
        b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        b.srcAccessMask =
            from == VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL ? VK_ACCESS_TRANSFER_WRITE_BIT : VK_ACCESS_SHADER_READ_BIT;
        b.dstAccessMask =
            to == VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL ? VK_ACCESS_TRANSFER_WRITE_BIT : VK_ACCESS_SHADER_READ_BIT;
        b.oldLayout = from;
        b.newLayout = to;
        // Ignoring both families means that no queue ownership transfer takes place.
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = m_texture.GetImage();
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        const auto stage = [](VkImageLayout l) {
            return l == VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL ? VK_PIPELINE_STAGE_TRANSFER_BIT
                                                             : VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
        };
        vkCmdPipelineBarrier(m_commandBuffer, stage(from), stage(to), 0, 0, nullptr, 0, nullptr, 1, &b);
    }

    GSDeviceVK& m_device;
    GSTextureVK& m_texture;
    VkCommandPool m_pool = VK_NULL_HANDLE;
    VkCommandBuffer m_commandBuffer = VK_NULL_HANDLE;
    VkFence m_fence = VK_NULL_HANDLE;
    VkBuffer m_buffer = VK_NULL_HANDLE;
    vkmem::Allocation* m_allocation = nullptr;
    uint8_t* m_mapped = nullptr;
};

// For example, 1 GiB in 0.5 s gives 1,024 / 0.5 = 2,048 MiB/s.
double mibPerSecond(size_t bytes, double seconds) {
    return static_cast<double>(bytes) / static_cast<double>(kMiB) / seconds;
}

}  // namespace

int main() {
    bench::VkScratch scratch("gs-vk-upload");
    ActiveGSOptions = GSRenderOptions{};
    auto device = std::make_unique<GSDeviceVK>();
    if (!device->InitializeDevice(0, false)) {
        fmt::print("gs_vk_upload: no Vulkan device (lavapipe)\n");
        device->ShutdownDevice();
        return 1;
    }
    fmt::print("Vulkan uploads on {} (shared machine: figures vary between runs)\n",
               device->GetDeviceProperties().deviceName);

    for (const size_t blockSize : {4 * 1024, 64 * 1024}) {
        const std::vector<uint8_t> block(blockSize, 0x5A);
        std::vector<double> ring, plain;
        for (int run = 0; run < kRuns; ++run) {
            // The two sides alternate within each run, so a slow spell on the machine tends to
            // affect both medians and not just one.
            ring.push_back(ringSeconds(*device, block));
            plain.push_back(memcpySeconds(*device, block));
        }
        const double ringRate = mibPerSecond(kRingBytesPerRun, median(ring));
        const double plainRate = mibPerSecond(kRingBytesPerRun, median(plain));
        // Only the 64 KiB line carries the goal. The 4 KiB line is printed for information, with
        // an empty suffix.
        fmt::print(
            "texture ring, {:>2} KiB blocks: {:8.0f} MiB/s; memcpy into the same memory {:8.0f} MiB/s; ratio "
            "{:.2f}{}\n",
            blockSize / 1024, ringRate, plainRate, ringRate / plainRate,
            blockSize == 64 * 1024 ? (ringRate / plainRate >= 0.8 ? " (goal 0.8: met)" : " (goal 0.8: not met)") : "");
    }

    {
        std::unique_ptr<GSTextureVK> texture = GSTextureVK::Create(
            *device, gs_texture_usage::kSampled, gs_texture_format::kColor, kFrameWidth, kFrameHeight, 1);
        const std::vector<uint8_t> frame(size_t{kFrameWidth} * kFrameHeight * 4, 0x3C);
        // This untimed upload takes the image out of its initial layout before any measurement.
        // The first barrier in PlainUpload::Seconds names shader-read as the old layout, so the
        // image must already be there.
        texture->UploadRect({0, 0, kFrameWidth, kFrameHeight}, frame.data(), kFrameWidth * 4, 0);  // ShaderReadOnly
        device->ExecuteCommandBuffer(GSDeviceVK::kWaitSleep);
        PlainUpload plainUpload(*device, *texture);
        std::vector<double> uploads, plain;
        for (int run = 0; run < kRuns; ++run) {
            uploads.push_back(uploadRectSeconds(*device, *texture, frame));
            plain.push_back(plainUpload.Seconds(frame));
        }
        // 300 frames of 1,146,880 bytes make 344,064,000 bytes, or 328.125 MiB, for each side of a
        // run.
        const size_t bytes = frame.size() * kFrames;
        const double uploadRate = mibPerSecond(bytes, median(uploads));
        const double plainRate = mibPerSecond(bytes, median(plain));
        fmt::print(
            "UploadRect 640x448 RGBA8, {} frames: {:6.0f} MiB/s ({:.3f} ms a frame); plain loop {:6.0f} MiB/s "
            "({:.3f} ms a frame); ratio {:.2f} (goal 0.8: {})\n",
            kFrames, uploadRate, median(uploads) * 1000.0 / kFrames, plainRate, median(plain) * 1000.0 / kFrames,
            uploadRate / plainRate, uploadRate / plainRate >= 0.8 ? "met" : "not met");
        // The texture goes before plainUpload, which holds a reference to it but does not use it
        // in its destructor. Both are gone before the device is shut down.
        texture.reset();
    }
    device->ShutdownDevice();
    return 0;
}
