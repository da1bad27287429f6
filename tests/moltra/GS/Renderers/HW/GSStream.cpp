/*
 * Records a demo run as an ordered list of GIF posts and vsyncs, and plays such a list back
 * through the mqgs layer. Recording lets the guest run on a second thread against layers that only
 * log, then rebuilds the order from the log's counts. Replay pushes the records from the calling
 * thread and hands whatever touches the renderer, its local memory or the texture cache to the GS
 * thread. It waits for that thread after each vsync, because all vsyncs share one register block.
 */
#include "tests/moltra/GS/Renderers/HW/GSStream.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "ext/mqgs/layer/Mqgs.h"
#include "moltra/GS/GS.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/Renderers/Common/GSDevice.h"
#include "moltra/GS/Renderers/Common/GSRenderer.h"
#include "moltra/GS/Renderers/HW/GSTextureCache.h"
#include "runtime/core/GuestModule.h"
#include "runtime/core/PS2Runtime.h"
#include "tests/runtime/core/RecordingRendererLayer.h"
#include "tests/runtime/core/RecordingWindowLayer.h"
#include "tests/support/TempDir.h"

namespace gs_stream {

namespace {

using namespace std::chrono_literals;

// One register block passes from the recording layer through the stream to the mqgs layer, so all
// three must agree on its size.
static_assert(kPrivilegedBlockBytes == kMqgsPrivilegedBlockBytes);
static_assert(kPrivilegedBlockBytes == RendererLayer::kPrivilegedBlockBytes);

// Follows the list's links from First to the end mark, so the result keeps the list's own order.
std::vector<BufferAt> listOf(const GSTextureCache::TargetList& list) {
    std::vector<BufferAt> out;
    for (uint16_t i = list.First(); i != FastList<GSTextureCache::Target*>::kEnd; i = list.Next(i)) {
        const GIFRegTEX0 t = list.Value(i)->TEX0;
        out.push_back({t.tbp0(), t.tbw(), t.psm()});
    }
    return out;
}

// On the GS thread.
Snapshot takeSnapshot(size_t vsync, bool withMemory) {
    Snapshot s;
    s.vsync = vsync;
    GSRenderer& renderer = *ActiveGSRenderer;
    s.rendererKind = GSCurrentRendererKind();
    s.renderApi = ActiveGSDevice ? ActiveGSDevice->RenderApiKind() : 0;
    if (withMemory) {
        // The newest pixels may exist only in the cache's targets, so they are written back before
        // the copy. The counters below are read after this, and so include its effects; a snapshot
        // without memory leaves the targets alone.
        renderer.FlushTargetsToLocalMemory();
        s.localMemory.assign(renderer.localMemory.vm, renderer.localMemory.vm + kLocalMemoryBytes);
    }
    s.counters.unswizzledBytes = GSUnswizzledBytes;
    if (const GSTextureCache* cache = ActiveTextureCache.get()) {
        CacheCounters& c = s.counters;
        c.sourceMemory = cache->sourceMemoryUsage;
        c.hashCacheMemory = cache->hashCacheMemoryUsage;
        c.hashCacheReplacementMemory = cache->hashCacheReplacementMemoryUsage;
        c.targetMemory = cache->targetMemoryUsage;
        c.sources = cache->sourceMap.sources.size();
        c.hashCacheEntries = cache->hashCache.size();
        s.colourTargets = listOf(cache->targetLists[GSTextureCache::kColorTarget]);
        s.depthTargets = listOf(cache->targetLists[GSTextureCache::kDepthTarget]);
        c.colourTargets = s.colourTargets.size();
        c.depthTargets = s.depthTargets.size();
        for (const GSTextureCache::Source* source : cache->sourceMap.sources) {
            s.sources.push_back({source->TEX0.tbp0(), source->TEX0.tbw(), source->TEX0.psm()});
            // Kept to tell whether two snapshots hold the same object, at the same index as its
            // entry in sources. The cache may have freed it since, so the pointer must not be
            // followed.
            s.sourceObjects.push_back(source);
        }
    }
    return s;
}

// On the GS thread.
std::vector<uint8_t> readLocalMemory(const Read& r) {
    GSRenderer& renderer = *ActiveGSRenderer;
    // Pending draws go first, then the renderer hears which rectangle is wanted, and only then are
    // bytes taken; in another order the read could miss pixels that have not reached local memory.
    renderer.FlushDraws(GSFlushReason::DownloadFifo);
    GIFRegBITBLTBUF b{};
    // A local-to-host transfer uses the source fields: base from bit 0, width from bit 16, format
    // from bit 24. With bp 0x1000, bw 10 and psm 0 this gives 0xA1000.
    b.raw = uint64_t{r.bp & 0x3FFF} | uint64_t{r.bw & 0x3F} << 16 | uint64_t{r.psm & 0x3F} << 24;
    renderer.OnLocalMemoryRead(b, {r.x, r.y, r.x + r.width, r.y + r.height}, false);
    // Rounded up to whole bytes: 5 by 3 pixels of 4 bits are 60 bits, and (60 + 7) / 8 gives 8
    // bytes.
    std::vector<uint8_t> bytes(
        static_cast<size_t>((int64_t{GSPixelFormatTable[r.psm].transferBitsPerPixel} * r.width * r.height + 7) / 8));
    int x = r.x, y = r.y;
    // The source position has x from bit 0 and y from bit 16, so x 16 and y 32 give 0x200010; the
    // size below has its height from bit 32.
    const uint64_t trxpos = uint64_t(r.x & 0x7FF) | uint64_t(r.y & 0x7FF) << 16;
    const uint64_t trxreg = uint64_t(r.width & 0xFFF) | uint64_t(r.height & 0xFFF) << 32;
    GSReadImageFunction(renderer.localMemory, x, y, bytes.data(), static_cast<int>(bytes.size()), b.raw, trxpos,
                        trxreg);
    return bytes;
}

}  // namespace

size_t Stream::VSyncs() const {
    size_t n = 0;
    for (const Record& r : records) n += std::holds_alternative<VSync>(r);
    return n;
}

bool RecordDemo(const std::string& demoDir, uint32_t vsyncs, Stream& stream, std::string& error) {
    stream = {};
    {
        // The demo's folder is the current one only while the guest module attaches.
        const testing_support::ScopedCurrentDir inDemo(demoDir);
        if (attachLocalGuestModule() != 0) {
            error = "the demo guest module did not attach";
            return false;
        }
    }
    auto log = std::make_shared<RendererLayerLog>();
    log->open = true;
    PS2Runtime runtime(std::make_unique<RecordingWindowLayer>(std::make_shared<WindowLayerLog>()),
                       std::make_unique<RecordingRendererLayer>(log));
    if (!runtime.initialize("Rekast | demo.elf") || !runtime.loadELF(demoDir + "/demo.elf")) {
        error = "the demo did not load";
        return false;
    }
    log->open = true;

    EeScheduler& scheduler = *runtime.scheduler();
    scheduler.start(runtime.memory().rdram, runtime.mainContext());
    // The scheduler's run blocks until it is asked to stop, so it gets a thread of its own while
    // this one watches the vblank count.
    auto running = std::async(std::launch::async, [&] { scheduler.run(); });
    const auto vblanks = [&] { return runtime.memory().gsPrivileged[PS2Memory::kGsVblankCount].load(); };
    // The wait goes on until the count is past the number asked for. Running out of time is no
    // error yet; the vsyncs actually recorded decide at the end.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (vblanks() <= vsyncs && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    scheduler.requestStop();
    if (running.wait_for(20s) != std::future_status::ready) {
        error = "the demo did not stop";
        return false;
    }
    // Rethrows here whatever the scheduler's run threw.
    running.get();

    // The posts in the order they came, cut after the last vsync asked for.
    size_t post = 0;
    // gifPostsBeforeVSync holds running totals and post is never reset. Totals of 3 and 5 give
    // posts 0 to 2, a vsync, posts 3 and 4, a vsync; later posts are left out. The bytes are moved
    // out of the log.
    for (size_t v = 0; v < log->vsyncs.size() && v < vsyncs; ++v) {
        for (; post < log->gifPostsBeforeVSync[v]; ++post)
            stream.records.push_back(GifPost{log->gifPosts[post].path, std::move(log->gifPosts[post].bytes)});
        const auto& [field, flag, wide] = log->vsyncs[v];
        stream.records.push_back(VSync{field, flag, wide, std::move(log->vsyncRegisters[v])});
    }
    if (stream.VSyncs() < vsyncs) {
        error = "the demo posted " + std::to_string(stream.VSyncs()) + " vsyncs";
        return false;
    }
    return true;
}

bool Replay(const Stream& stream, const ReplayConfig& config, std::vector<Snapshot>& snapshots, std::string& error,
            ReplayOutput* output) {
    snapshots.clear();
    if (output) *output = {};
    testing_support::TempDir resources;
    // Without the staged resources the layer is pointed at this folder, whose shader file holds
    // nothing but a comment.
    resources.write("shaders/dx11/tfx.fx", "// the renderer's shaders\n");
    MqgsConfig c;
    c.backend = config.backend;
    c.upscaleMultiplier = config.upscale;
    c.vsync = false;
    c.debugDevice = config.debugDevice;
    c.deinterlaceMode = config.deinterlaceMode;
    c.cacheDir = config.cacheDir;
    if (!config.stagedResources) c.resourcesDir = resources.path().string();
    // Static, so the address given to the layer outlives this call. Each replay clears and reuses
    // the same block, so two replays must not run at once in a process.
    alignas(16) static std::array<uint8_t, kPrivilegedBlockBytes> registers;
    registers.fill(0);
    if (!mqgsOpen(nullptr, c, registers.data(), &error)) return false;
    // Applied before the first record, starting from the active options so that the others keep
    // their values.
    if (config.softwareThreads >= 0 || config.blendingAccuracy >= 0)
        mqgsRunOnGsThread([&] {
            GSRenderOptions options = ActiveGSOptions;
            if (config.softwareThreads >= 0) options.SoftwareThreads = static_cast<uint16_t>(config.softwareThreads);
            if (config.blendingAccuracy >= 0) options.BlendingAccuracy = static_cast<uint8_t>(config.blendingAccuracy);
            GSUpdateConfig(options);
        });
    bool framesRead = true;
    const auto frame = [&](size_t vsync) {
        Frame f;
        f.vsync = vsync;
        if (!mqgsReadback(f.pixels, f.width, f.height, config.frameWidth, config.frameHeight)) {
            // The first missing frame gives the error its vsync. The replay still goes on, and the
            // empty frame is stored as well, so later frames keep their places.
            if (framesRead) error = "no frame at vsync " + std::to_string(vsync);
            framesRead = false;
        }
        output->frames.push_back(std::move(f));
    };

    const auto listed = [](const std::vector<size_t>& list, size_t vsync) {
        return std::find(list.begin(), list.end(), vsync) != list.end();
    };
    const auto wanted = [&](size_t vsync) { return listed(config.snapshotsAt, vsync) || listed(config.countersAt, vsync); };
    const auto snapshot = [&](size_t vsync) {
        // A vsync in both lists gives one snapshot, with memory.
        const bool withMemory = listed(config.snapshotsAt, vsync);
        mqgsRunOnGsThread([&] { snapshots.push_back(takeSnapshot(vsync, withMemory)); });
    };
    size_t vsyncs = 0;
    if (wanted(0)) snapshot(0);
    for (const Record& record : stream.records) {
        if (const auto* post = std::get_if<GifPost>(&record)) {
            // The layer takes the size in qwords of 16 bytes: 160 bytes are passed as 10.
            mqgsPushGifPacket(post->path, post->bytes.data(), static_cast<int32_t>(post->bytes.size() / 16));
            continue;
        }
        if (const auto* read = std::get_if<Read>(&record)) {
            std::vector<uint8_t> bytes;
            // Done even when no output is wanted, since the read flushes draws and so affects the
            // renderer's state.
            mqgsRunOnGsThread([&] { bytes = readLocalMemory(*read); });
            if (output) output->reads.push_back(std::move(bytes));
            continue;
        }
        const VSync& v = std::get<VSync>(record);
        // A block shorter than the registers leaves the rest as the previous vsync set it.
        std::memcpy(registers.data(), v.privileged.data(), std::min(v.privileged.size(), registers.size()));
        mqgsPushVSync(v.field, v.flag, v.wide);
        // The GS thread has read the block before the next one is written.
        mqgsRunOnGsThread([] {});
        // Counted before the test, so the first vsync is number 1; the snapshot for 0 was taken
        // before the first record.
        if (wanted(++vsyncs)) snapshot(vsyncs);
        if (output && std::find(config.framesAt.begin(), config.framesAt.end(), vsyncs) != config.framesAt.end())
            frame(vsyncs);
    }
    // Snapshots, frames and reads are copies and outlast the layer.
    mqgsClose();
    return framesRead;
}

}  // namespace gs_stream
