#pragma once

// GS streams for tests of whole runs: the GIF posts and vsyncs a run hands the renderer layer, recorded from
// the demo running in-process, and replayed through the mqgs layer with copies of local memory and of the
// texture cache's counters taken at chosen vsyncs.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace gs_stream {

inline constexpr size_t kPrivilegedBlockBytes = 0x2000;
inline constexpr size_t kLocalMemoryBytes = 0x400000;

struct GifPost {
    int32_t path = 3;
    std::vector<uint8_t> bytes;  // whole qwords
};
struct VSync {
    uint32_t field = 0, flag = 1, wide = 0;
    std::vector<uint8_t> privileged;  // the kPrivilegedBlockBytes register block as the runtime filled it
};
// A local-to-host read of a rectangle, as the guest's FIFO read does it: the draws flushed, the renderer told,
// the bytes taken from local memory.
struct Read {
    uint32_t bp = 0, bw = 0, psm = 0;
    int32_t x = 0, y = 0, width = 0, height = 0;
};
using Record = std::variant<GifPost, VSync, Read>;

struct Stream {
    std::vector<Record> records;
    size_t VSyncs() const;
};

// The demo guest (demo.elf in demoDir) under PS2Runtime and its scheduler, as the demo's run test starts it,
// until the runtime has posted the given number of vsyncs; false with the reason in error when it cannot run.
bool RecordDemo(const std::string& demoDir, uint32_t vsyncs, Stream& stream, std::string& error);

// A buffer as the cache holds it.
struct BufferAt {
    uint32_t base = 0, bw = 0, psm = 0;
    friend bool operator==(const BufferAt&, const BufferAt&) = default;
};

// The texture cache's counters and sizes; all zero for a renderer without one.
struct CacheCounters {
    uint64_t unswizzledBytes = 0;
    uint64_t sourceMemory = 0, hashCacheMemory = 0, hashCacheReplacementMemory = 0, targetMemory = 0;
    size_t sources = 0, colourTargets = 0, depthTargets = 0, hashCacheEntries = 0;
    friend bool operator==(const CacheCounters&, const CacheCounters&) = default;
    friend void PrintTo(const CacheCounters& c, std::ostream* os) {
        *os << "{unswizzled " << c.unswizzledBytes << ", memory " << c.sourceMemory << "/" << c.hashCacheMemory << "/"
            << c.hashCacheReplacementMemory << "/" << c.targetMemory << ", sources " << c.sources << ", targets "
            << c.colourTargets << "+" << c.depthTargets << ", hash cache " << c.hashCacheEntries << "}";
    }
};

struct Snapshot {
    size_t vsync = 0;                  // vsyncs replayed before it was taken
    uint8_t rendererKind = 0, renderApi = 0;  // GSCurrentRendererKind, the device's RenderApiKind
    std::vector<uint8_t> localMemory;  // kLocalMemoryBytes, after the targets were read back
    CacheCounters counters;
    std::vector<BufferAt> colourTargets, depthTargets, sources;  // most recently used first
    std::vector<const void*> sourceObjects;                      // the sources held, as objects, in that order
};

// A presented frame as mqgsReadback gives it: RGBA8, rows top to bottom.
struct Frame {
    size_t vsync = 0;  // vsyncs replayed before it was taken
    int32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

// What the replay saw besides its snapshots: the frames asked for and the bytes of every Read record.
struct ReplayOutput {
    std::vector<Frame> frames;
    std::vector<std::vector<uint8_t>> reads;
};

struct ReplayConfig {
    int32_t backend = 0;              // MqgsConfig::backend
    int32_t upscale = 1;              // MqgsConfig::upscaleMultiplier
    std::vector<size_t> snapshotsAt;  // after this many vsyncs (0: before the first)
    std::vector<size_t> countersAt;   // snapshots of the counters alone: no write-back, no memory
    std::vector<size_t> framesAt;     // after this many vsyncs
    int32_t frameWidth = 0, frameHeight = 0;  // the size the frames are asked at (0: the output's own)
    int32_t softwareThreads = -1;             // GSRenderOptions::SoftwareThreads when not negative
    int32_t blendingAccuracy = -1;            // GSRenderOptions::BlendingAccuracy when not negative
    int32_t deinterlaceMode = 0;              // MqgsConfig::deinterlaceMode
    bool debugDevice = false;                 // MqgsConfig::debugDevice (the Vulkan validation layer)
    bool stagedResources = false;             // the shaders the build staged beside the program, not a stand-in
    std::string cacheDir;                     // MqgsConfig::cacheDir
};

// Opens the layer without a window (the backend asked for, vsync off), posts the records in order and waits
// for the GS thread after every vsync; false with the reason in error when the layer cannot open or a frame
// asked for cannot be read.
bool Replay(const Stream& stream, const ReplayConfig& config, std::vector<Snapshot>& snapshots, std::string& error,
            ReplayOutput* output = nullptr);

}  // namespace gs_stream
