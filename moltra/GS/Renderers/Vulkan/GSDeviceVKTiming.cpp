// GPU timing, pipeline statistics and readback spinning: the per-slot timestamp and statistics queries written at
// activation and submission and read at retirement, the calibration of GPU timestamps against the host clock
// (CLOCK_MONOTONIC), and the spin dispatch that keeps the GPU busy between submissions while the CPU waits for a
// read-back, sized by the planner.

#include "common/Console.h"
#include "common/Timer.h"
#include "ext/mqgs/GsHost.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"
#include "moltra/GS/Renderers/Vulkan/VKLoader.h"
#include "moltra/GS/Renderers/Vulkan/VKResult.h"
#include "moltra/GS/Renderers/Vulkan/VKShaderCache.h"

namespace {

// Calibration samples whose clocks were read further apart than this are retried.
constexpr uint64_t kMaxCalibrationDeviationNs = 100000;
// A sample that is still too wide on the last attempt is used all the same, after a warning.
constexpr int kCalibrationAttempts = 4;
constexpr double kNanosecondsPerMillisecond = 1000000.0;
constexpr uint32_t kFrameTimestamps = 2;             // begin and end of a frame slot: 2i, 2i + 1
// Frame slots and spin slots share one query pool. Starting at 6 leaves queries 0 to 5 for the
// frame pairs, so this holds for at most three frame slots; a fourth would write its pair to 6 and
// 7, which belong to spin slot 0.
constexpr uint32_t kFirstSpinTimestamp = 6;          // spin slot k: 2k + 6, 2k + 7
constexpr uint32_t kSpinCyclesBytes = sizeof(uint32_t);
// One uint is enough: the buffer is zeroed before its first use, so the shader's index stays 0 and
// it touches nothing but spin[0].
constexpr VkDeviceSize kSpinBufferBytes = 4;

// The index of each load is the result of the load before it, which forces the loop to run step by
// step and makes its duration grow with cycles. The final store keeps the result in use, so that
// the loop cannot be dropped as dead code.
constexpr const char* kSpinShader = R"(#version 460 core
layout(std430, set = 0, binding = 0) buffer SpinBuffer { uint spin[]; };
layout(push_constant) uniform constants { uint cycles; };
layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;
void main() {
    uint value = spin[0];
    for (uint i = 0; i < cycles; i++)
        value = spin[value];
    spin[0] = value;
}
)";

// Keeps the low 32 bits of the host time in nanoseconds, so the value wraps about every 4.29 s:
// 5,000,000,000 ns becomes 705,032,704. The cast goes through uint64_t because converting a double
// straight to a uint32_t that cannot hold it is undefined.
uint32_t hostNanoseconds32(double nsPerTick) {
    return static_cast<uint32_t>(
        static_cast<uint64_t>(static_cast<double>(TickTimer::GetCurrentTicks()) * nsPerTick));
}

}  // namespace

// The switches.

bool GSDeviceVK::EnableGpuTiming(bool enable) {
    // The result tells whether the request was met, not whether timing is on: asking for it on a
    // device without support returns false and leaves it off, while switching it off returns true.
    m_gpuTimingEnabled = enable && m_gpuTimingSupported;
    return m_gpuTimingEnabled == enable;
}

// Hands over the milliseconds that ReadFrameQueries has added since the last call and restarts the
// sum, so that no slot's time is reported twice.
float GSDeviceVK::TakeGpuTime() {
    const float time = m_accumulatedGpuTime;
    m_accumulatedGpuTime = 0.0f;
    return time;
}

// Follows the same contract as EnableGpuTiming. A query that is already open when this is switched
// off is still ended and read, since those steps go by the slot's statisticsState and not by this
// switch.
bool GSDeviceVK::EnablePipelineStatistics(bool enable) {
    m_pipelineStatisticsEnabled = enable && m_pipelineStatisticsSupported;
    return m_pipelineStatisticsEnabled == enable;
}

// The counts are added when a frame slot is begun again, not when it is submitted, so what is
// taken here lags behind by one use of each slot.
GSPipelineStatistics GSDeviceVK::TakePipelineStatistics() {
    GSPipelineStatistics out{};
    out.vertexInvocations = m_vertexShaderInvocations;
    out.pixelInvocations = m_fragmentShaderInvocations;
    m_vertexShaderInvocations = m_fragmentShaderInvocations = 0;
    return out;
}

// The queries of a frame slot.

void GSDeviceVK::BeginFrameQueries(uint32_t index) {
    // Both state fields of a slot count the same way: 0 is nothing recorded, 1 is begun, 2 is
    // ended with results to be read. The begin, end and read steps each check the state, so a
    // switch flipped in the middle of a slot does not make them end a query that was never begun.
    FrameSlot& slot = m_frames[index];
    const VkCommandBuffer cb = slot.commandBuffers[1];
    // A running spin countdown needs the timestamps as well, because the planner works from them
    // even when nobody asked for GPU timing.
    if ((m_gpuTimingEnabled || m_spinCountdown != 0) && m_timestampQueryPool) {
        // Vulkan requires a query to be reset before it is written again. Slot 2, for example,
        // resets queries 4 and 5 and writes its begin to 4.
        vkCmdResetQueryPool(cb, m_timestampQueryPool, index * kFrameTimestamps, kFrameTimestamps);
        vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, m_timestampQueryPool, index * kFrameTimestamps);
        slot.timestampState = 1;
    }
    // The results of the slot's previous use have to be fetched before the reset recorded further
    // down takes effect, because that reset discards them.
    if (slot.statisticsState == 2) {
        slot.statisticsState = 0;
        uint64_t counts[2] = {};
        // The WAIT flag blocks until both counts are available, which relies on the commands that
        // ended the query having been submitted. Vulkan writes statistics in the order of their
        // flag bits, so vertex invocations come before fragment invocations.
        const VkResult result =
            vkGetQueryPoolResults(m_device, m_pipelineStatisticsQueryPool, index, 1, sizeof counts, counts,
                                  sizeof(uint64_t), VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
        if (result == VK_SUCCESS) {
            m_vertexShaderInvocations += counts[0];
            m_fragmentShaderInvocations += counts[1];
        } else {
            // The state is already back to 0, so after a failed read the counts of that use are
            // dropped and not tried again.
            ReportVulkanResult("ActivateCommandBuffer", result, "vkGetQueryPoolResults failed: ");
        }
    }
    if (m_pipelineStatisticsEnabled && m_pipelineStatisticsQueryPool) {
        slot.statisticsState = 1;
        vkCmdResetQueryPool(cb, m_pipelineStatisticsQueryPool, index, 1);
        vkCmdBeginQuery(cb, m_pipelineStatisticsQueryPool, index, 0);
    }
}

// Closes the statistics query early, on the current command buffer, so that whatever the slot
// records afterwards is not counted. Moving the state to 2 makes EndFrameQueries skip its own end,
// as a query may be ended only once.
void GSDeviceVK::EndStatisticsQueryForPresent() {
    FrameSlot& slot = m_frames[m_currentFrame];
    if (slot.statisticsState != 1) return;
    vkCmdEndQuery(m_currentCommandBuffer, m_pipelineStatisticsQueryPool, m_currentFrame);
    slot.statisticsState = 2;
}

void GSDeviceVK::EndFrameQueries(uint32_t index) {
    FrameSlot& slot = m_frames[index];
    const VkCommandBuffer cb = slot.commandBuffers[1];
    // The end is written only if this slot has a begin: when timing is switched on after the slot
    // was begun, its state is not 1 and there is nothing to pair an end with.
    if ((m_gpuTimingEnabled || m_spinCountdown != 0) && slot.timestampState == 1) {
        vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, m_timestampQueryPool,
                            index * kFrameTimestamps + 1);
        slot.timestampState = 2;
    }
    if (slot.statisticsState == 1) {
        vkCmdEndQuery(cb, m_pipelineStatisticsQueryPool, index);
        slot.statisticsState = 2;
    }
}

void GSDeviceVK::ReadFrameQueries(uint32_t index) {
    FrameSlot& slot = m_frames[index];
    // The timestamps have two users, the accumulated GPU time and the planner. A spinId of -1
    // means that DecideSpinCycles did not register this submission with the planner.
    if (!m_gpuTimingEnabled && slot.spinId < 0) return;
    if (slot.timestampState != 2) return;
    uint64_t timestamps[2] = {};
    // There is no WAIT flag here, so this must run after the slot's commands have finished. A
    // result that is not ready comes back as VK_NOT_READY, which is reported like an error and
    // loses this slot's timing.
    const VkResult result =
        vkGetQueryPoolResults(m_device, m_timestampQueryPool, index * kFrameTimestamps, kFrameTimestamps,
                              sizeof timestamps, timestamps, sizeof(uint64_t), VK_QUERY_RESULT_64_BIT);
    if (result != VK_SUCCESS) {
        ReportVulkanResult("ReadGPUTiming", result, "vkGetQueryPoolResults failed: ");
    } else {
        const auto [start, end] = timestamps;
        // The ticks are subtracted as integers before the conversion to double, which keeps small
        // differences exact. With a period of 10 ns, 200,000 ticks are 2,000,000 ns and add 2 ms.
        // A start of 0 is taken as no timestamp.
        if (start != 0 && m_gpuTimingEnabled)
            m_accumulatedGpuTime += static_cast<float>(static_cast<double>(end - start) * m_spinTimestampPeriod /
                                                       kNanosecondsPerMillisecond);
        if (slot.spinId >= 0) {
            const auto id = static_cast<uint32_t>(slot.spinId);
            // Both lambdas cut the time to 32 bits, the same width and wrap as submitTime. This
            // one stays on the GPU's own clock, while the next one adds the offset that moves the
            // time to the host clock.
            const auto ns = [this](uint64_t t) {
                return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<double>(t) * m_spinTimestampPeriod));
            };
            const auto host = [this](uint64_t t) {
                return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<double>(t) * m_spinTimestampPeriod +
                                                                   m_gpuToHostOffset));
            };
            // The two times given to the planner must come from one clock. With calibration they
            // are the CPU's submit time and the GPU's end in host time, so the delay before the
            // GPU starts is included; without it, only the GPU's own start and end can be
            // compared.
            if (m_optionalExtensions.vk_ext_calibrated_timestamps) {
                if (end != 0) m_spinPlanner.NoteSubmissionTiming(id, slot.submitTime, host(end));
            } else if (start != 0) {
                m_spinPlanner.NoteSubmissionTiming(id, ns(start), ns(end));
            }
        }
    }
    // Cleared after a failed read too, so that old timestamps are not read a second time.
    slot.timestampState = 0;
}

// The offset that takes GPU timestamps to host time, from a sample of both clocks read close together.
void GSDeviceVK::CalibrateSpinTimestamp() {
    // Without the extension the offset is left alone; ReadFrameQueries and SpinCommandCompleted
    // then stay on the GPU clock and do not use it.
    if (!m_optionalExtensions.vk_ext_calibrated_timestamps) return;
    // The order of the entries fixes the order of the results: timestamps[0] is the GPU clock and
    // timestamps[1] the host clock, as the offset below expects.
    const VkCalibratedTimestampInfoEXT infos[2] = {
        {VK_STRUCTURE_TYPE_CALIBRATED_TIMESTAMP_INFO_EXT, nullptr, VK_TIME_DOMAIN_DEVICE_EXT},
        {VK_STRUCTURE_TYPE_CALIBRATED_TIMESTAMP_INFO_EXT, nullptr, m_hostTimeDomain}};
    uint64_t timestamps[2];
    uint64_t deviation = 0;
    for (int attempt = 0; attempt < kCalibrationAttempts; ++attempt) {
        const VkResult result = vkGetCalibratedTimestampsEXT(m_device, 2, infos, timestamps, &deviation);
        if (result != VK_SUCCESS) {
            ReportVulkanResult("CalibrateSpinTimestamp", result, "vkGetCalibratedTimestampsEXT failed: ");
            // An error keeps the offset of the last successful calibration.
            return;
        }
        // The deviation is in nanoseconds, so a sample is accepted at once when both clocks were
        // read less than 100 us apart.
        if (deviation < kMaxCalibrationDeviationNs) break;
        if (attempt + 1 == kCalibrationAttempts)
            ConsoleWarningf("vkGetCalibratedTimestampsEXT returned high max deviation of %lluus",
                            static_cast<unsigned long long>(deviation / 1000));
    }
    // Both clocks are turned into nanoseconds before they are subtracted. If host tick 9,000,000
    // at 1 ns was read together with GPU tick 400,000 at 10 ns, the offset is 5,000,000 ns, and
    // GPU tick 500,000 maps to host time 10,000,000 ns. The offset may be negative.
    m_gpuToHostOffset = static_cast<double>(timestamps[1]) * m_hostNsPerTick -
                        static_cast<double>(timestamps[0]) * m_spinTimestampPeriod;
}

// The spin resources.

bool GSDeviceVK::InitSpinResources() {
    // A device without spin support counts as success and leaves the handles unset. On a failure
    // further down, the objects made so far stay in their members, where DestroySpinResources
    // finds them.
    if (!m_spinSupported) return true;
    const auto fail = [](VkResult result, const char* message) {
        ReportVulkanResult("InitSpinResources", result, "%s", message);
        return false;
    };

    // Binding 0 as a storage buffer for the compute stage has to match the SpinBuffer declaration
    // in kSpinShader, just as the push constant range below has to match its cycles.
    const VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT,
                                               nullptr};
    VkDescriptorSetLayoutCreateInfo setInfo =
        MakeVkStruct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    setInfo.bindingCount = 1;
    setInfo.pBindings = &binding;
    VkResult result = vkCreateDescriptorSetLayout(m_device, &setInfo, nullptr, &m_spinDescriptorSetLayout);
    if (result != VK_SUCCESS) {
        m_spinDescriptorSetLayout = VK_NULL_HANDLE;
        return fail(result, "vkCreateDescriptorSetLayout failed: ");
    }
    const VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, kSpinCyclesBytes};
    VkPipelineLayoutCreateInfo layoutInfo =
        MakeVkStruct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    layoutInfo.setLayoutCount = 1;
    layoutInfo.pSetLayouts = &m_spinDescriptorSetLayout;
    layoutInfo.pushConstantRangeCount = 1;
    layoutInfo.pPushConstantRanges = &range;
    result = vkCreatePipelineLayout(m_device, &layoutInfo, nullptr, &m_spinPipelineLayout);
    if (result != VK_SUCCESS) {
        m_spinPipelineLayout = VK_NULL_HANDLE;
        return fail(result, "vkCreatePipelineLayout failed: ");
    }

    VKShaderCache* cache = VKShaderCache::Get();
    const VkShaderModule module = cache ? cache->GetComputeShader(kSpinShader) : VK_NULL_HANDLE;
    // This covers both a missing shader cache and a shader that did not compile; past this point
    // cache is known to be non-null, which the pipeline creation relies on.
    if (!module) return false;
    VkComputePipelineCreateInfo pipelineInfo =
        MakeVkStruct<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
    pipelineInfo.stage = MakeVkStruct<VkPipelineShaderStageCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
    pipelineInfo.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipelineInfo.stage.module = module;
    pipelineInfo.stage.pName = "main";
    pipelineInfo.layout = m_spinPipelineLayout;
    result = vkCreateComputePipelines(m_device, cache->GetPipelineCache(true), 1, &pipelineInfo, nullptr,
                                      &m_spinPipeline);
    // Vulkan needs the module only while the pipeline is being created, so it is destroyed before
    // the result is checked and cannot leak on the error path.
    vkDestroyShaderModule(m_device, module, nullptr);
    if (result != VK_SUCCESS) {
        m_spinPipeline = VK_NULL_HANDLE;
        return fail(result, "vkCreateComputePipelines failed: ");
    }

    vkmem::AllocationCreateInfo memory;
    memory.usage = vkmem::MemoryUsage::GpuOnly;
    // The transfer usage is for the fill in SubmitSpinCommand that sets the buffer to zero, as
    // GPU-only memory is not written from the host.
    result = CreateBuffer(kSpinBufferBytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                          memory, &m_spinBuffer, &m_spinBufferAllocation);
    if (result != VK_SUCCESS) {
        m_spinBuffer = VK_NULL_HANDLE;
        m_spinBufferAllocation = nullptr;
        return fail(result, "vmaCreateBuffer failed: ");
    }
    VkDescriptorSetAllocateInfo setAllocation =
        MakeVkStruct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    // The set comes from the shared global pool, so it has to be freed by itself in
    // DestroySpinResources and does not go away with a pool of its own.
    setAllocation.descriptorPool = m_globalDescriptorPool;
    setAllocation.descriptorSetCount = 1;
    setAllocation.pSetLayouts = &m_spinDescriptorSetLayout;
    result = vkAllocateDescriptorSets(m_device, &setAllocation, &m_spinDescriptorSet);
    if (result != VK_SUCCESS) {
        m_spinDescriptorSet = VK_NULL_HANDLE;
        return fail(result, "vkAllocateDescriptorSets failed: ");
    }
    const VkDescriptorBufferInfo bufferInfo{m_spinBuffer, 0, VK_WHOLE_SIZE};
    VkWriteDescriptorSet write = MakeVkStruct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    write.dstSet = m_spinDescriptorSet;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    write.pBufferInfo = &bufferInfo;
    vkUpdateDescriptorSets(m_device, 1, &write, 0, nullptr);

    for (SpinSlot& spin : m_spinSlots) {
        // Each slot has its own pool because SubmitSpinCommand resets the pool as a whole; with a
        // shared pool that would also reset a spin still running in another slot. Flags of 0 mean
        // that the command buffer cannot be reset individually.
        const VkCommandPoolCreateInfo poolInfo = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0,
                                                  m_spinQueueFamilyIndex};
        result = vkCreateCommandPool(m_device, &poolInfo, nullptr, &spin.commandPool);
        if (result != VK_SUCCESS) {
            spin.commandPool = VK_NULL_HANDLE;
            return fail(result, "vkCreateCommandPool failed: ");
        }
        const VkCommandBufferAllocateInfo bufferAllocation = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr,
                                                              spin.commandPool, VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        result = vkAllocateCommandBuffers(m_device, &bufferAllocation, &spin.commandBuffer);
        if (result != VK_SUCCESS) {
            spin.commandBuffer = VK_NULL_HANDLE;
            return fail(result, "vkAllocateCommandBuffers failed: ");
        }
        const VkFenceCreateInfo fenceInfo = MakeVkStruct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
        result = vkCreateFence(m_device, &fenceInfo, nullptr, &spin.fence);
        if (result != VK_SUCCESS) {
            spin.fence = VK_NULL_HANDLE;
            return fail(result, "vkCreateFence failed: ");
        }
        // On a separate queue the spin is ordered by a semaphore. On the graphics queue,
        // submission order and a barrier do that job, so the semaphore stays null.
        if (!m_spinOnGraphicsQueue) {
            const VkSemaphoreCreateInfo semaphoreInfo =
                MakeVkStruct<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
            result = vkCreateSemaphore(m_device, &semaphoreInfo, nullptr, &spin.semaphore);
            if (result != VK_SUCCESS) {
                spin.semaphore = VK_NULL_HANDLE;
                return fail(result, "vkCreateSemaphore failed: ");
            }
        }
    }
    return true;
}

// Copes with a partly finished InitSpinResources and with being called twice, since each handle is
// checked and then cleared. The GPU must be done with the spins by then, because nothing is waited
// for here.
void GSDeviceVK::DestroySpinResources() {
    for (SpinSlot& spin : m_spinSlots) {
        if (spin.semaphore) vkDestroySemaphore(m_device, spin.semaphore, nullptr);
        if (spin.fence) vkDestroyFence(m_device, spin.fence, nullptr);
        if (spin.commandBuffer) vkFreeCommandBuffers(m_device, spin.commandPool, 1, &spin.commandBuffer);
        if (spin.commandPool) vkDestroyCommandPool(m_device, spin.commandPool, nullptr);
        spin = {};
    }
    if (m_spinDescriptorSet) vkFreeDescriptorSets(m_device, m_globalDescriptorPool, 1, &m_spinDescriptorSet);
    if (m_spinBuffer) m_allocator->DestroyBuffer(m_spinBuffer, m_spinBufferAllocation);
    if (m_spinPipeline) vkDestroyPipeline(m_device, m_spinPipeline, nullptr);
    if (m_spinPipelineLayout) vkDestroyPipelineLayout(m_device, m_spinPipelineLayout, nullptr);
    if (m_spinDescriptorSetLayout) vkDestroyDescriptorSetLayout(m_device, m_spinDescriptorSetLayout, nullptr);
    m_spinDescriptorSet = VK_NULL_HANDLE;
    m_spinBuffer = VK_NULL_HANDLE;
    m_spinBufferAllocation = nullptr;
    m_spinPipeline = VK_NULL_HANDLE;
    m_spinPipelineLayout = VK_NULL_HANDLE;
    m_spinDescriptorSetLayout = VK_NULL_HANDLE;
    // A buffer made later has undefined contents again and must get its own fill.
    m_spinBufferZeroed = false;
}

// Spinning.

void GSDeviceVK::ArmSpinForReadback() {
    if (!m_spinSupported || !ActiveGSOptions.SpinGpuDuringReadbacks) return;
    // Each read-back restarts the countdown, and DecideSpinCycles lowers it by one per presented
    // frame. Spinning therefore ends kSpinFramesAfterReadback presented frames after the last
    // read-back.
    m_spinCountdown = kSpinFramesAfterReadback;
    m_spinPlanner.NoteReadback();
    if (!m_optionalExtensions.vk_ext_calibrated_timestamps && !m_spinWarningShown) {
        GsHost::AddOsdMessage(
            "GSDeviceVK_NoCalibratedTimestamps",
            "Spin GPU During Readbacks is enabled, but calibrated timestamps are unavailable.  This might be really "
            "slow.",
            10.0f);
        m_spinWarningShown = true;
    }
}

// Returns the number of loop steps to spin after the current slot's submission, with 0 for no
// spin. On the way it feeds finished timings to the planner first, so that the recommendation
// rests on the newest data, and it makes sure that the slot's spin objects can be reused.
uint32_t GSDeviceVK::DecideSpinCycles(bool presenting) {
    FrameSlot& slot = m_frames[m_currentFrame];
    // Cleared first, so that an id from the slot's previous use cannot credit this submission's
    // timing to an old planner entry.
    slot.spinId = -1;
    if (m_spinCountdown == 0) {
        // Draws recorded while no spinning is wanted are forgotten, so they do not inflate the
        // first submission noted after a read-back.
        m_drawCount = 0;
        return 0;
    }
    // Older slots that have completed are retired now, so that their timings reach the planner.
    for (uint32_t j = (m_currentFrame + 1) % kFrameSlotCount; j != m_currentFrame; j = (j + 1) % kFrameSlotCount) {
        // The walk starts behind the current slot and so goes from the oldest to the newest: with
        // three slots and slot 1 current it visits 2, then 0. Slots at or below the completed
        // counter have been retired already.
        if (m_frames[j].fenceCounter <= m_completedFenceCounter) continue;
        // Slots after an unfinished one were submitted later, so the walk can stop here, and the
        // completed counter never skips over a pending slot.
        if (vkGetFenceStatus(m_device, m_frames[j].fence) != VK_SUCCESS) break;
        RetireCommandBuffer(j);
        m_completedFenceCounter = m_frames[j].fenceCounter;
    }
    for (uint32_t k = 0; k < kSpinSlotCount; ++k)
        if (m_spinSlots[k].inProgress && vkGetFenceStatus(m_device, m_spinSlots[k].fence) == VK_SUCCESS)
            SpinCommandCompleted(k);

    // The number of draws since the last submission is what the planner gets to know about the
    // size of this one. The id returned is stored in the slot, so that ReadFrameQueries can
    // deliver the measured times for the same entry.
    const ReadbackSpinPlanner::Submission submission = m_spinPlanner.NoteSubmission(m_drawCount);
    slot.spinId = static_cast<int32_t>(submission.id);
    const bool calibrated = m_optionalExtensions.vk_ext_calibrated_timestamps;
    const uint32_t cycles =
        ReadbackSpinPlanner::SpinCycles(m_spinPlanner.SpinsPerNanosecond(), calibrated, submission.recommendedCycles);

    m_drawCount = 0;
    // Only a submission that presents ends a frame. Submissions in the middle of a frame leave
    // both the planner's frame and the countdown where they are.
    if (presenting && m_spinSupported) {
        m_spinPlanner.AdvanceFrame();
        if (m_spinCountdown > 0) --m_spinCountdown;
        m_spinCalibrationDue = calibrated;
    }
    SpinSlot& spin = m_spinSlots[m_currentFrame];
    // SubmitSpinCommand reuses this slot's fence, command pool and queries, so an earlier spin has
    // to finish first. Without a new spin nothing is reused, and the old one is left to the
    // polling loop above.
    if (cycles != 0 && spin.inProgress) {
        const VkResult result = vkWaitForFences(m_device, 1, &spin.fence, VK_TRUE, UINT64_MAX);
        if (result != VK_SUCCESS) {
            ReportVulkanResult("WaitForSpinCompletion", result, "vkWaitForFences failed: ");
            m_deviceLost = true;
        }
        SpinCommandCompleted(m_currentFrame);
    }
    // Taken last, so that a wait for the earlier spin is not counted in the time from submission
    // to the GPU's end.
    if (calibrated) slot.submitTime = hostNanoseconds32(m_hostNsPerTick);
    return cycles;
}

// Records and submits one spin dispatch for a slot. The slot must not have a spin in progress, as
// its fence and pool are reset here; DecideSpinCycles sees to that whenever it returns a non-zero
// count.
void GSDeviceVK::SubmitSpinCommand(uint32_t index, uint32_t cycles) {
    SpinSlot& spin = m_spinSlots[index];
    VkResult result = vkResetFences(m_device, 1, &spin.fence);
    if (result != VK_SUCCESS) ReportVulkanResult("SubmitSpinCommand", result, "vkResetFences failed: ");
    result = vkResetCommandPool(m_device, spin.commandPool, 0);
    if (result != VK_SUCCESS) ReportVulkanResult("SubmitSpinCommand", result, "vkResetCommandPool failed: ");
    VkCommandBufferBeginInfo begin =
        MakeVkStruct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    result = vkBeginCommandBuffer(spin.commandBuffer, &begin);
    if (result != VK_SUCCESS) ReportVulkanResult("SubmitSpinCommand", result, "vkBeginCommandBuffer failed: ");

    const VkCommandBuffer cb = spin.commandBuffer;
    // The shader uses the stored value as an index into a one-element buffer, so it must be 0
    // before the first dispatch. Once is enough: each spin then loads 0 and stores 0 back.
    if (!m_spinBufferZeroed) {
        vkCmdFillBuffer(cb, m_spinBuffer, 0, VK_WHOLE_SIZE, 0);
        VkBufferMemoryBarrier zeroed = MakeVkStruct<VkBufferMemoryBarrier>(VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER);
        zeroed.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        zeroed.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
        zeroed.srcQueueFamilyIndex = zeroed.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        zeroed.buffer = m_spinBuffer;
        zeroed.size = VK_WHOLE_SIZE;
        // Without this barrier the dispatch could read the buffer before the fill has written it.
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr, 1,
                             &zeroed, 0, nullptr);
        m_spinBufferZeroed = true;
    }
    if (m_spinOnGraphicsQueue) {
        // After all earlier work of the queue; the earlier spin's store is made visible to this one.
        VkMemoryBarrier earlier = MakeVkStruct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
        earlier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
        earlier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1,
                             &earlier, 0, nullptr, 0, nullptr);
    }
    // Spin slot 1, for example, uses queries 8 and 9.
    const uint32_t first = kFirstSpinTimestamp + index * 2;
    vkCmdResetQueryPool(cb, m_timestampQueryPool, first, 2);
    // With the all-commands stage, the start is written only once earlier commands on this queue
    // have finished, so their time is not mistaken for spin time.
    vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, m_timestampQueryPool, first);
    vkCmdPushConstants(cb, m_spinPipelineLayout, VK_SHADER_STAGE_COMPUTE_BIT, 0, kSpinCyclesBytes, &cycles);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, m_spinPipeline);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, m_spinPipelineLayout, 0, 1, &m_spinDescriptorSet, 0,
                            nullptr);
    vkCmdDispatch(cb, 1, 1, 1);
    vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, m_timestampQueryPool, first + 1);
    result = vkEndCommandBuffer(cb);
    if (result != VK_SUCCESS) ReportVulkanResult("SubmitSpinCommand", result, "vkEndCommandBuffer failed: ");

    VkSubmitInfo submit = MakeVkStruct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    const VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    if (!m_spinOnGraphicsQueue) {
        // A wait uses up the semaphore's signal, so each spin sent to a separate queue needs one
        // matching signal from another submission. Only the compute stage is held back by it.
        submit.waitSemaphoreCount = 1;
        submit.pWaitSemaphores = &spin.semaphore;
        submit.pWaitDstStageMask = &waitStage;
    }
    result = vkQueueSubmit(m_spinQueue, 1, &submit, spin.fence);
    if (result != VK_SUCCESS) ReportVulkanResult("SubmitSpinCommand", result, "vkQueueSubmit failed: ");
    // Kept so that SpinCommandCompleted can give the planner the cycle count together with the
    // time it took.
    spin.cycles = cycles;
    spin.inProgress = true;
}

// Meant to run once the spin's fence has signalled. The slot is released before the timestamps are
// read, so a failed read costs the planner one sample but does not keep the slot busy.
void GSDeviceVK::SpinCommandCompleted(uint32_t index) {
    SpinSlot& spin = m_spinSlots[index];
    spin.inProgress = false;
    uint64_t timestamps[2] = {};
    const VkResult result =
        vkGetQueryPoolResults(m_device, m_timestampQueryPool, kFirstSpinTimestamp + index * 2, 2, sizeof timestamps,
                              timestamps, sizeof(uint64_t), VK_QUERY_RESULT_64_BIT);
    if (result != VK_SUCCESS) {
        ReportVulkanResult("SpinCommandCompleted", result, "vkGetQueryPoolResults failed: ");
        return;
    }
    // Puts spin times on the same clock that ReadFrameQueries uses for submissions: host time with
    // calibration, plain GPU time without, so that the planner can compare the two.
    const double offset = m_optionalExtensions.vk_ext_calibrated_timestamps ? m_gpuToHostOffset : 0.0;
    const auto host = [&](uint64_t t) {
        return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<double>(t) * m_spinTimestampPeriod + offset));
    };
    m_spinPlanner.NoteSpinTiming(spin.cycles, host(timestamps[0]), host(timestamps[1]));
}
