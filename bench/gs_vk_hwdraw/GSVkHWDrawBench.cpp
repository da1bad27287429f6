// The Vulkan device's hardware draw on lavapipe: 20,000 ExecuteHWDraw calls of one 8 x 8 quad with unchanged
// state, in frames of 2,000 draws (each frame executed and waited for, outside the clock), against the least loop a program could
// record for the same draws: the pipeline the device bound, kept, the four vertices copied into the same mapped
// vertex ring and one vkCmdDrawIndexed per quad. Each figure is the median of five runs, the two sides
// interleaved. It also counts the commands one repeated ExecuteHWDraw records.

#include <fmt/core.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "bench/BenchTiming.h"
#include "bench/VkBenchScratch.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSState.h"
#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"
#include "moltra/GS/Renderers/Vulkan/GSTextureVK.h"
#include "moltra/GS/Renderers/Vulkan/VKLoader.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::secondsSince;

constexpr int kRuns = 5;
constexpr int kDraws = 20000;
constexpr int kFrame = 2000;
constexpr int32_t kSize = 256;

using bench::median;

// Counts the calls of one entry of the table while installed.
int g_commands = 0;
template <auto& Entry, typename Pfn = std::remove_reference_t<decltype(Entry)>>
struct Counted;
template <auto& Entry, typename R, typename... A>
struct Counted<Entry, R(VKAPI_PTR*)(A...)> {
    static inline R(VKAPI_PTR* real)(A...) = nullptr;
    static R VKAPI_CALL call(A... args) {
        ++g_commands;
        return real(args...);
    }
    static void Install() {
        real = Entry;
        Entry = &call;
    }
    static void Remove() { Entry = real; }
};
template <auto&... Entries>
struct CommandCount {
    CommandCount() { (Counted<Entries>::Install(), ...); }
    ~CommandCount() { (Counted<Entries>::Remove(), ...); }
};
using AnyDrawCommand =
    CommandCount<vkCmdBeginRenderPass, vkCmdEndRenderPass, vkCmdBindDescriptorSets, vkCmdPushConstants,
                 vkCmdPushDescriptorSetKHR, vkCmdBindIndexBuffer, vkCmdBindVertexBuffers, vkCmdBindPipeline,
                 vkCmdSetViewport, vkCmdSetScissor, vkCmdSetBlendConstants, vkCmdSetLineWidth, vkCmdDraw,
                 vkCmdDrawIndexed, vkCmdPipelineBarrier, vkCmdClearAttachments, vkCmdCopyImage>;

struct Quad {
    GSVertexGuest vertices[4] = {};
    uint16_t indices[6] = {0, 1, 2, 1, 2, 3};
    GSHWDrawPacket packet;

    explicit Quad(GSTexture* target) {
        for (int i = 0; i < 4; ++i) {
            vertices[i].XYZ.X = static_cast<uint16_t>((i & 1) * 8 * 16);
            vertices[i].XYZ.Y = static_cast<uint16_t>((i >> 1) * 8 * 16);
            vertices[i].RGBAQ = {10, 20, 30, 40, 1.0f};
        }
        packet.render_target = target;
        packet.topology = 2;
        packet.colormask = 0xF;
        packet.depth.set_ztst(1);
        packet.ps.set_tfx(4);
        packet.cb_vs.vertex_scale[0] = packet.cb_vs.vertex_scale[1] = 2.0f / (16.0f * kSize);
        packet.cb_vs.vertex_offset[0] = packet.cb_vs.vertex_offset[1] = 1.0f;
        packet.cb_vs.max_depth = 0xFFFFFFFF;
        packet.scissor_rect = packet.drawarea = {0, 0, kSize, kSize};
        packet.vertex_array = vertices;
        packet.vertex_count = 4;
        packet.index_array = indices;
        packet.index_count = 6;
        packet.indices_per_primitive = 3;
    }
};

// Recording time only: each frame's execution and wait are outside the clock.
double deviceSeconds(GSDeviceVK& device, Quad& quad) {
    double recording = 0.0;
    auto start = Clock::now();
    for (int i = 0; i < kDraws; ++i) {
        device.ExecuteHWDraw(quad.packet);
        if ((i + 1) % kFrame == 0) {
            recording += secondsSince(start);
            device.ExecuteCommandBufferEndingRenderPass(true);
            start = Clock::now();
        }
    }
    return recording;
}

// Each frame begins with one device draw, which opens the pass and binds the pipeline, the uniforms and the
// index buffer; the rest of the frame copies vertices into the ring and draws.
double plainSeconds(GSDeviceVK& device, Quad& quad) {
    VKStreamBuffer& ring = device.GetVertexStreamBuffer();
    double recording = 0.0;
    auto start = Clock::now();
    for (int i = 0; i < kDraws; ++i) {
        if (i % kFrame == 0) {
            device.ExecuteHWDraw(quad.packet);
            continue;
        }
        if (!ring.ReserveMemory(sizeof quad.vertices, sizeof(GSVertexGuest))) return -1.0;
        const uint32_t first = ring.GetCurrentOffset() / sizeof(GSVertexGuest);
        std::memcpy(ring.GetCurrentHostPointer(), quad.vertices, sizeof quad.vertices);
        ring.CommitMemory(sizeof quad.vertices);
        vkCmdDrawIndexed(device.GetCurrentCommandBuffer(), 6, 1, device.indexStart, static_cast<int32_t>(first), 0);
        if ((i + 1) % kFrame == 0) {
            recording += secondsSince(start);
            device.ExecuteCommandBufferEndingRenderPass(true);
            start = Clock::now();
        }
    }
    return recording;
}

}  // namespace

int main() {
    bench::VkScratch scratch("gs-vk-hwdraw");
    ActiveGSOptions.UseDebugDevice = getenv("GS_VK_HWDRAW_DEBUG") != nullptr;
    GSDeviceVK device;
    if (!device.InitializeDevice(0, false)) {
        fmt::print("the Vulkan device could not be created\n");
        return 1;
    }
    std::unique_ptr<GSTexture> target(
        device.AllocateTexture(gs_texture_usage::kRenderTarget | gs_texture_usage::kFeedback, kSize, kSize, 1,
                               gs_texture_format::kColor));
    Quad quad(target.get());
    device.ExecuteHWDraw(quad.packet);  // makes the pipeline
    device.ExecuteHWDraw(quad.packet);
    int commands;
    {
        AnyDrawCommand count;
        g_commands = 0;
        device.ExecuteHWDraw(quad.packet);
        commands = g_commands;
    }
    device.ExecuteCommandBufferEndingRenderPass(true);

    std::vector<double> deviceRuns, plainRuns;
    for (int run = 0; run < kRuns; ++run) {
        deviceRuns.push_back(deviceSeconds(device, quad));
        plainRuns.push_back(plainSeconds(device, quad));
    }
    const double deviceRate = kDraws / median(deviceRuns), plainRate = kDraws / median(plainRuns);
    fmt::print("Hardware draws on {} (shared machine: figures vary between runs), recording time only\n",
               device.GetDeviceProperties().deviceName);
    fmt::print("ExecuteHWDraw, 8x8 quads, unchanged state: {:.0f} draws/s\n", deviceRate);
    fmt::print("plain loop (ring copy + vkCmdDrawIndexed):  {:.0f} draws/s\n", plainRate);
    fmt::print("ratio {:.2f} (goal 0.5); commands per repeated draw: {} (goal 1)\n", deviceRate / plainRate, commands);
    target.reset();
    device.ShutdownDevice();
    return 0;
}
