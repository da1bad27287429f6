/*
 * Runs one stream through the software renderer or the Vulkan device and turns the differences
 * between two runs into text. Both runs go through Replay and end as a RoadRun. A Vulkan run also
 * gathers validation errors from two process-wide places, the log callback's list and the
 * validation log, which are emptied before the replay and read after it. The comparisons work on
 * those results alone: an empty string means agreement, anything else names the stream, the place
 * and the failure output.
 */
#include "tests/moltra/GS/Renderers/HW/GSRoadComparison.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>

#include "ext/mqgs/layer/Mqgs.h"
#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/GSSwizzle.h"
#include "tests/moltra/GS/Renderers/Vulkan/VKValidationLog.h"

namespace gs_stream {

namespace {

namespace fs = std::filesystem;

std::mutex g_logMutex;
// Lives as long as the process, so RunVulkan empties it before a run and copies it afterwards,
// both under g_logMutex.
std::vector<std::string> g_errors;

// Keeps a line only if it has error severity and is either a Vulkan debug report or what the
// validation log counts as an error; other errors of the layer are dropped here.
void collectLog(int32_t severity, const char* text) {
    if (severity != kMqgsLogError) return;
    const std::string line = text;
    if (line.find("VK: debug report:") == std::string::npos && !vk_test::IsValidationErrorLine(line)) return;
    std::lock_guard lock(g_logMutex);
    g_errors.push_back(line);
}

std::string psmName(uint32_t psm) {
    std::ostringstream s;
    s << "psm 0x" << std::hex << psm;
    return s.str();
}

// The order matters: Z_32 also passes the >= test and would be compared as Whole if its own line
// did not come first.
pixel_rules::Channels channelsOf(uint32_t psm) {
    if (psm == psm::Z_32) return pixel_rules::Channels::Depth32;
    if (psm == psm::C_16 || psm == psm::C_16S) return pixel_rules::Channels::Rgb5a1;
    if (psm >= psm::Z_32) return pixel_rules::Channels::Whole;
    return pixel_rules::Channels::Rgba8;
}

}  // namespace

// The static's initialiser runs once even when several threads arrive together. The environment
// has to be set before the Vulkan loader and the validation layer read it, so RunVulkan calls this
// ahead of Replay.
void PrepareVulkanRuns() {
    static const bool prepared = [] {
        // The libraries stay loaded across device shutdowns, so what they keep is not reported as leaked.
        for (const char* library : {"libvulkan.so.1", "libvulkan_lvp.so", "libVkLayer_khronos_validation.so"})
            dlopen(library, RTLD_NOW | RTLD_NODELETE);
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        const fs::path runtime = fs::path(::testing::TempDir()) / ("gs-hw-vk-runtime-" + std::to_string(getpid()));
        fs::create_directories(runtime);
        // The XDG rules want a runtime directory that its owner alone can enter.
        chmod(runtime.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        setenv("VK_LAYER_SETTINGS_PATH", vk_test::ProcessValidationLog().settingsFolder.c_str(), 1);
        setenv("VK_LAYER_ENABLES", vk_test::kValidationEnables, 1);
        mqgsSetLogCallback(collectLog);
        return true;
    }();
    (void)prepared;
}

RoadRun RunSoftware(const Stream& stream, const std::vector<size_t>& framesAt, const std::vector<size_t>& snapshotsAt,
                    int32_t deinterlaceMode) {
    RoadRun run;
    ReplayConfig c;
    c.backend = 3;
    c.deinterlaceMode = deinterlaceMode;
    // Zero counts as a setting for Replay and makes the renderer serial; a negative value would
    // leave the option as it was.
    c.softwareThreads = 0;
    c.framesAt = framesAt;
    c.snapshotsAt = snapshotsAt;
    ReplayOutput output;
    // A failure without a reason still gets a text, so a caller need only look at run.error.
    if (!Replay(stream, c, run.snapshots, run.error, &output) && run.error.empty()) run.error = "replay failed";
    run.frames = std::move(output.frames);
    run.reads = std::move(output.reads);
    return run;
}

RoadRun RunVulkan(const Stream& stream, const std::vector<size_t>& framesAt, const std::vector<size_t>& snapshotsAt,
                  int32_t blendingAccuracy, int32_t upscale, int32_t deinterlaceMode,
                  const std::vector<size_t>& countersAt) {
    PrepareVulkanRuns();
    {
        std::lock_guard lock(g_logMutex);
        g_errors.clear();
    }
    vk_test::ClearValidationLog();
    RoadRun run;
    ReplayConfig c;
    c.backend = 2;
    c.upscale = upscale;
    c.deinterlaceMode = deinterlaceMode;
    c.debugDevice = true;
    // The Vulkan run needs the real shaders, which Replay's one-line shader file does not hold.
    c.stagedResources = true;
    c.blendingAccuracy = blendingAccuracy;
    c.framesAt = framesAt;
    c.snapshotsAt = snapshotsAt;
    c.countersAt = countersAt;
    // A shader cache of the run's own: tests run in parallel.
    const fs::path cache = fs::path(::testing::TempDir()) / ("gs-hw-vk-cache-" + std::to_string(getpid()));
    fs::create_directories(cache);
    c.cacheDir = cache.string();
    ReplayOutput output;
    // Once the layer has opened, Replay closes it before returning, so errors raised while the
    // device shuts down are in the lists read below.
    if (!Replay(stream, c, run.snapshots, run.error, &output) && run.error.empty()) run.error = "replay failed";
    run.frames = std::move(output.frames);
    run.reads = std::move(output.reads);
    {
        std::lock_guard lock(g_logMutex);
        run.validationErrors = g_errors;
    }
    // The two sources are joined without removing duplicates: an error that reached both the
    // callback and the log is listed twice.
    for (const std::string& line : vk_test::ValidationLogErrors()) run.validationErrors.push_back(line);
    return run;
}

std::string CompareFrames(const std::string& stream, const Frame& truth, const Frame& test,
                          const pixel_rules::RuleMap& rules) {
    // The picture has no alpha on the screen: each device's merge leaves its own there.
    pixel_rules::Picture a = pixel_rules::FromRgba8(truth.width, truth.height, truth.pixels);
    pixel_rules::Picture b = pixel_rules::FromRgba8(test.width, test.height, test.pixels);
    // For example, 0x00123456 on one side and 0x80123456 on the other both become 0xFF123456 and
    // compare equal.
    for (pixel_rules::Picture* p : {&a, &b})
        for (uint32_t& v : p->values) v |= 0xFF000000u;
    const pixel_rules::Result r = pixel_rules::Compare(a, b, rules);
    // With KEEPX set in the environment, the counts are printed and the pictures written for
    // frames that agree as well; the returned text does not depend on it.
    if (getenv("KEEPX")) { size_t d=0; for (size_t i=0;i<a.values.size();++i) d+= a.values[i]!=b.values[i]; fprintf(stderr,"%s v%zu differ %zu edge %zu exact %zu\n", stream.c_str(), truth.vsync, d, r.byRule[1], r.byRule[0]);
      pixel_rules::WriteFailure(pixel_rules::FailureFolder(stream, "keep" + std::to_string(truth.vsync)), a, b, rules, r);}
    if (r.Ok()) return {};
    const std::string what = "frame-at-vsync-" + std::to_string(truth.vsync);
    return "stream " + stream + ", " + what + ": " +
           pixel_rules::WriteFailure(pixel_rules::FailureFolder(stream, what), a, b, rules, r);
}

// Works in two passes: each buffer is read as pixels and judged by its own rules while its bytes
// are marked in drawn, then the bytes left unmarked must match exactly.
std::string CompareMemory(const std::string& stream, const std::vector<uint8_t>& truth,
                          const std::vector<uint8_t>& test, const std::deque<DrawnBuffer>& buffers,
                          bool buffersOnly) {
    // A snapshot taken for its counters alone has an empty localMemory and ends here.
    if (truth.size() != kLocalMemoryBytes || test.size() != kLocalMemoryBytes) return "stream " + stream + ": no memory";
    // One local memory at a time may exist in a process (the renderer's is gone once the layer is closed): the
    // snapshots are read through it in turn, then a buffer's bytes are marked in it.
    GSLocalMemory memory;
    // Nonzero where at least one buffer has a bit in that byte. The marks of all buffers add up,
    // so overlapping buffers are no problem.
    std::vector<uint8_t> drawn(kLocalMemoryBytes, 0);
    std::string out;
    for (const DrawnBuffer& b : buffers) {
        const GSPixelFormatInfo& f = GSPixelFormatTable[b.psm];
        pixel_rules::Picture pictures[2];
        for (int side = 0; side < 2; ++side) {
            std::memcpy(memory.vm, (side == 0 ? truth : test).data(), kLocalMemoryBytes);
            pixel_rules::Picture& p = pictures[side];
            p.width = kWidth;
            p.height = kHeight;
            p.channels = channelsOf(b.psm);
            p.values.resize(size_t{kWidth} * kHeight);
            // The same kWidth by kHeight window is used for reading and for marking, so whatever a
            // buffer holds beyond it falls to the exact comparison.
            for (int32_t y = 0; y < kHeight; ++y)
                for (int32_t x = 0; x < kWidth; ++x) p.values[size_t(y) * kWidth + x] = f.readPixel(memory, x, y, b.block, b.bw);
        }
        // The memory is cleared so that only this buffer's writes show. This overwrites the
        // snapshot, so both pictures must have been read by now. A byte the format's writePixel
        // leaves alone stays 0 and is still compared exactly.
        std::memset(memory.vm, 0, kLocalMemoryBytes);
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x) f.writePixel(memory, x, y, 0xFFFFFFFFu, b.block, b.bw);
        for (size_t i = 0; i < kLocalMemoryBytes; ++i) drawn[i] |= memory.vm[i];
        const pixel_rules::Result r = pixel_rules::Compare(pictures[0], pictures[1], b.rules);
        // Comes after the marking, because the bytes of a buffer that agrees by its rules must be
        // left out of the exact pass too.
        if (r.Ok()) continue;
        const std::string what = "memory-block-" + std::to_string(b.block) + "-" + psmName(b.psm);
        out += "stream " + stream + ", " + what + ": " +
               pixel_rules::WriteFailure(pixel_rules::FailureFolder(stream, what), pictures[0], pictures[1], b.rules, r);
    }
    if (buffersOnly) return out;
    size_t wrong = 0;
    std::ostringstream first;
    for (size_t i = 0; i < kLocalMemoryBytes; ++i) {
        if (drawn[i] != 0 || truth[i] == test[i]) continue;
        // Counts every differing byte but lists the first 20: with 25 wrong bytes the text says 25
        // and shows 20 lines.
        if (wrong++ < 20)
            first << "  byte 0x" << std::hex << i << ": truth 0x" << int{truth[i]} << " test 0x" << int{test[i]}
                  << std::dec << "\n";
    }
    if (wrong)
        out += "stream " + stream + ": " + std::to_string(wrong) + " bytes outside the drawn buffers differ\n" +
               first.str();
    return out;
}

}  // namespace gs_stream
