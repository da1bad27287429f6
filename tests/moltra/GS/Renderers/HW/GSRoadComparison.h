#pragma once

// Both roads of a GS stream through the renderer layer: the software renderer (backend 3, serial), the pixel
// truth, and the hardware renderer on the Vulkan device (backend 2) on lavapipe with the validation layer and
// its synchronisation checks on. Frames and local memory are compared by the pixel rules (GSPixelRules.h).

#include <deque>
#include <string>
#include <vector>

#include "tests/moltra/GS/Renderers/HW/GSPixelRules.h"
#include "tests/moltra/GS/Renderers/HW/GSStream.h"
#include "tests/moltra/GS/Renderers/HW/GSStreamWriter.h"

namespace gs_stream {

struct RoadRun {
    std::vector<Snapshot> snapshots;
    std::vector<Frame> frames;
    std::vector<std::vector<uint8_t>> reads;  // the bytes of the stream's Read records
    std::string error;                          // the layer did not open, or a frame could not be read
    std::vector<std::string> validationErrors;  // what the validation layer reported as errors
};

// Once per process, before the first Vulkan run: a private runtime folder, the validation layer's settings
// (its errors to a log file as well) and the synchronisation checks; the layer's log lines are collected.
void PrepareVulkanRuns();

// Frames after every vsync of framesAt, snapshots of memory after the vsyncs of snapshotsAt. A deinterlace mode
// of 1 shows each field's frame as it is (the software run's display device copies in place of the deinterlace
// filters).
RoadRun RunSoftware(const Stream& stream, const std::vector<size_t>& framesAt, const std::vector<size_t>& snapshotsAt,
                    int32_t deinterlaceMode = 0);
RoadRun RunVulkan(const Stream& stream, const std::vector<size_t>& framesAt, const std::vector<size_t>& snapshotsAt,
                  int32_t blendingAccuracy = -1, int32_t upscale = 1, int32_t deinterlaceMode = 0,
                  const std::vector<size_t>& countersAt = {});

// Empty when the frames agree by the rules; else where the failure output went and the first wrong pixels.
std::string CompareFrames(const std::string& stream, const Frame& truth, const Frame& test,
                          const pixel_rules::RuleMap& rules);

// Each buffer's pixels in its format by its rules, every other byte exactly (unless only the buffers are
// compared); empty when they agree.
std::string CompareMemory(const std::string& stream, const std::vector<uint8_t>& truth,
                          const std::vector<uint8_t>& test, const std::deque<DrawnBuffer>& buffers,
                          bool buffersOnly = false);

}  // namespace gs_stream
