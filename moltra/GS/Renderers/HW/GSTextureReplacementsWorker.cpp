// The replacement worker thread and its queue, the loading of replacement images (at once, on the worker or
// preloaded), their upload and their hand-over to the texture cache, and the rescan of the replacement folder.

#include "common/Console.h"
#include "common/Threading.h"
#include "ext/mqgs/GsHost.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/HW/GSTextureReplacementsState.h"

namespace GSTextureReplacements {
namespace {

// One millisecond between looks at the queue while RescanReplacementFolder waits for the worker to
// empty it.
constexpr uint64_t kDrainPollNanoseconds = 1'000'000;
constexpr float kMipWarningSeconds = 10.0f;
constexpr uint8_t kForcedTrilinear = 2;
constexpr uint8_t kFullPreloading = 2;

using detail::Loads;
using detail::Names;
using detail::Worker;

// What a load job carries.
struct LoadRequest {
    TextureName name;
    // A copy of the indexed path, so the job does not depend on the index, which the GS thread may
    // clear while the job waits.
    std::string path;
    bool mipmap = false;
    // Taken on the queueing thread, so the worker need not ask the active device itself.
    ReplacementDeviceLimits limits;
};

// Body of a load job. The file is read before cacheLock is taken, so lookups on the GS thread are
// not held up by disk access. The result counts only if the name is still in pendingLoads
// afterwards; clearing that map is therefore how running loads are cancelled.
void runLoad(const LoadRequest& request) {
    std::optional<ReplacementImage> image = ReadReplacementImage(request.path, !request.mipmap, request.limits);
    detail::LoadState& loads = Loads();
    const std::lock_guard lock(loads.cacheLock);
    const auto pending = loads.pendingLoads.find(request.name);
    if (pending == loads.pendingLoads.end()) return;  // cancelled or dropped meanwhile
    // Two jobs can exist for one name when an urgent load overtook a preload. The later one finds
    // the image cached and adds no second completion. A failed read also ends the request here, so
    // a later lookup can queue the file again.
    if (!image || loads.replacementImageCache.contains(request.name)) {
        loads.pendingLoads.erase(pending);
        return;
    }
    loads.replacementImageCache.emplace(request.name, std::move(*image));
    // The pending entry stays until AdoptLoadedReplacements, which reads from it whether the
    // texture was wanted or merely preloaded.
    loads.completedLoads.push_back({request.name, request.mipmap});
}

// The hash-cache key a name was made from: PSM, TW and TH; TEXA only for the direct 16- and 24-bit formats.
GSTextureCache::HashCacheKey keyForName(const TextureName& name) {
    GSTextureCache::HashCacheKey key;
    const GSPixelFormatInfo& format = GSPixelFormatTable[name.formatBits & 63];
    // Both parts move up by 20 bits in total. For example, formatBits 0x2213 gives 0x213 << 20 | 8
    // << 30, which is 0x221300000.
    key.TEX0 = uint64_t{name.formatBits & 0x3FF} << 20 | uint64_t{(name.formatBits >> 10) & 0xF} << 30;
    if (format.paletteSize == 0 && format.colorClass != 0)
        key.TEXA = uint64_t{(name.formatBits >> 15) & 0xFF} | uint64_t{(name.formatBits >> 23) & 1} << 15 |
                   uint64_t{(name.formatBits >> 24) & 0xFF} << 32;
    key.TEX0Hash = name.TEX0Hash;
    // Formats without a palette get a zero CLUT hash whatever the name holds, so the key does not
    // depend on an unrelated palette.
    key.CLUTHash = format.paletteSize > 0 ? name.CLUTHash : 0;
    key.regionWidth = name.regionWidth;
    key.regionHeight = name.regionHeight;
    return key;
}

}  // namespace

namespace detail {

// Never destroyed: a worker still running when the process ends must not meet a destroyed queue.
WorkerState& Worker() {
    static WorkerState* state = new WorkerState;
    return *state;
}

// Left undestroyed for the same reason as the worker state: a running load still locks cacheLock
// and writes to these containers.
LoadState& Loads() {
    static LoadState* state = new LoadState;
    return *state;
}

}  // namespace detail

// Runs one job at a time with workerLock released, so jobs can be posted during a job and a job
// may itself take cacheLock. The loop tests the stop flag and the queue again after each wake,
// which makes spurious wake-ups harmless.
void LoaderThreadMain() {
    Threading::NameCurrentThread("TextureLoader");
    detail::WorkerState& w = Worker();
    std::unique_lock lock(w.workerLock);
    for (;;) {
        if (!w.workerRunning) return;  // jobs still queued stay queued
        if (w.workerQueue.empty()) {
            w.workerWake.wait(lock);
            continue;
        }
        WorkerJob job = std::move(w.workerQueue.front());
        w.workerQueue.pop_front();
        lock.unlock();
        job.job();
        // Destroys the job's captured data before the lock is taken again, so freeing a large
        // capture does not block threads that post work.
        job = {};
        lock.lock();
    }
}

// Does nothing if a thread already exists. The flag is set before the thread starts, because
// LoaderThreadMain returns as soon as it sees it false.
void LaunchLoaderThread() {
    detail::WorkerState& w = Worker();
    const std::lock_guard lock(w.workerLock);
    if (w.workerThread.joinable()) return;
    w.workerRunning = true;
    w.workerThread = std::thread(&LoaderThreadMain);
}

// Lets the current job finish, then discards the rest. The thread object is moved out under the
// lock but joined outside it, since the worker needs workerLock to see the flag and return.
void JoinLoaderThread() {
    detail::WorkerState& w = Worker();
    std::thread thread;
    {
        const std::lock_guard lock(w.workerLock);
        if (!w.workerThread.joinable()) return;
        w.workerRunning = false;
        w.workerWake.notify_one();
        thread = std::move(w.workerThread);
    }
    thread.join();
    CancelQueuedWork();
}

void PostWorkerJob(std::function<void()> job, bool highPriority) {
    detail::WorkerState& w = Worker();
    const std::lock_guard lock(w.workerLock);
    auto& queue = w.workerQueue;
    if (!highPriority) {
        // Normal jobs go to the back, behind both kinds already waiting.
        queue.push_back({std::move(job), false});
    } else {
        // Right after the last high-priority job, so they run before every normal one and in posting order.
        auto position = queue.end();
        while (position != queue.begin() && !std::prev(position)->highPriority) --position;
        // With high-priority jobs A and B ahead of normal job C, a new high-priority job D gives
        // A, B, D, C.
        queue.insert(position, {std::move(job), true});
    }
    w.workerWake.notify_one();
}

// Empties the queue and forgets all load requests. A load already running is not interrupted, but
// finds its pending entry gone and discards its image. The two locks are taken one after the
// other, so the lock order cannot be violated; the swap lets the jobs be destroyed with neither
// held.
void CancelQueuedWork() {
    std::deque<WorkerJob> cancelled;
    {
        detail::WorkerState& w = Worker();
        const std::lock_guard lock(w.workerLock);
        cancelled.swap(w.workerQueue);
    }
    cancelled.clear();  // a dump job's pixels go with it
    detail::LoadState& loads = Loads();
    const std::lock_guard lock(loads.cacheLock);
    loads.completedLoads.clear();
    loads.pendingLoads.clear();
}

// Returns an uploaded texture from the cached image or from a file read on the spot. A null result
// with pending set means the load was queued and AdoptLoadedReplacements will deliver it; null
// with pending false means no indexed name, a failed read or a failed upload. alphaRange is
// written only once an image is at hand.
GSTexture* FindReplacementTexture(const GSTextureCache::HashCacheKey& key, bool mipmap, bool& pending,
                                  std::pair<uint8_t, uint8_t>& alphaRange) {
    pending = false;
    const TextureName name = TextureNameForKey(key, 0);
    const auto indexed = Names().replacementIndex.find(name);
    if (indexed == Names().replacementIndex.end()) return nullptr;
    const std::string& path = indexed->second;

    detail::LoadState& loads = Loads();
    {
        const std::lock_guard lock(loads.cacheLock);
        if (const auto cached = loads.replacementImageCache.find(name); cached != loads.replacementImageCache.end()) {
            alphaRange = {cached->second.alphaMin, cached->second.alphaMax};
            return UploadReplacementImage(cached->second, mipmap);
        }
        if (ActiveGSOptions.ReplacementOptionD) {
            // cacheLock is already held here, as QueueAsyncReplacementTextureLoad requires.
            QueueAsyncReplacementTextureLoad(name, path, mipmap, false);
            pending = true;
            return nullptr;
        }
    }

    std::optional<ReplacementImage> image =
        ReadReplacementImage(path, !mipmap, ReplacementDeviceLimits::OfActiveDevice());
    if (!image) return nullptr;
    const std::lock_guard lock(loads.cacheLock);
    // The lock was free during the read, so a worker may have cached the same name meanwhile.
    // try_emplace then keeps the existing image, and that one is uploaded.
    const ReplacementImage& cached = loads.replacementImageCache.try_emplace(name, std::move(*image)).first->second;
    alphaRange = {cached.alphaMin, cached.alphaMax};
    return UploadReplacementImage(cached, mipmap);
}

// The caller must hold cacheLock: this function changes pendingLoads without locking, and locking
// the non-recursive mutex again would be an error. Requests needed now are posted with high
// priority, cache-only ones with normal priority.
void QueueAsyncReplacementTextureLoad(const TextureName& name, const std::string& path, bool mipmap, bool cacheOnly) {
    detail::LoadState& loads = Loads();
    if (const auto pending = loads.pendingLoads.find(name); pending != loads.pendingLoads.end()) {
        // Only a texture needed now overtakes a pending preload; the preload's job stays queued.
        if (cacheOnly || pending->second == cacheOnly) return;
        loads.pendingLoads.erase(pending);
    }
    loads.pendingLoads[name] = cacheOnly;
    PostWorkerJob(
        [request = LoadRequest{name, path, mipmap, ReplacementDeviceLimits::OfActiveDevice()}]() { runLoad(request); },
        !cacheOnly);
}

// Queues each indexed image that is not cached yet. Results stay in the image cache and are not
// uploaded until a lookup asks for them.
void PreloadAllReplacements() {
    const bool mipmap = ActiveGSOptions.HardwareMipmapping || ActiveGSOptions.MipmapFilterMode == kForcedTrilinear;
    detail::LoadState& loads = Loads();
    const std::lock_guard lock(loads.cacheLock);
    for (const auto& [name, path] : Names().replacementIndex)
        if (!loads.replacementImageCache.contains(name)) QueueAsyncReplacementTextureLoad(name, path, mipmap, true);
}

// Runs on the GS thread to turn finished loads into textures, since the worker never touches the
// device. A completion without a pending entry still counts as wanted: a second job for the same
// name may have erased that entry after finding the image cached.
void AdoptLoadedReplacements() {
    detail::LoadState& loads = Loads();
    const std::lock_guard lock(loads.cacheLock);
    for (const detail::CompletedLoad& done : loads.completedLoads) {
        if (const auto pending = loads.pendingLoads.find(done.name); pending != loads.pendingLoads.end()) {
            const bool cacheOnly = pending->second;
            loads.pendingLoads.erase(pending);
            if (cacheOnly) continue;
        }
        const auto cached = loads.replacementImageCache.find(done.name);
        if (cached == loads.replacementImageCache.end() || !ActiveTextureCache) continue;
        GSTexture* texture = UploadReplacementImage(cached->second, done.mipmap);
        if (!texture) continue;
        ActiveTextureCache->ReplaceHashCacheTexture(keyForName(done.name), texture,
                                                    {cached->second.alphaMin, cached->second.alphaMax});
    }
    loads.completedLoads.clear();
}

// The image must stay valid throughout, which callers ensure by holding cacheLock while they pass
// a cache entry. The mipmap argument affects only the warning; the level count comes from the
// image itself.
GSTexture* UploadReplacementImage(const ReplacementImage& image, bool mipmap) {
    detail::LoadState& loads = Loads();
    if (mipmap && GSTexture::IsBlockCompressedFormat(image.format) && image.mips.empty() && !loads.mipWarningShown) {
        ConsoleWarningf("Disabling autogenerated mipmaps on one or more compressed replacement textures.");
        GsHost::AddOsdMessageView("DisablingReplacementAutoGeneratedMipmap", {},
                                  "Disabling autogenerated mipmaps on one or more compressed replacement textures. "
                                  "Please generate mipmaps when compressing your textures.",
                                  kMipWarningSeconds);
        loads.mipWarningShown = true;
    }
    if (!ActiveGSDevice) return nullptr;
    // The base image is level 0 and is not part of mips, so three mips need four levels and
    // mips[0] goes to level 1.
    GSTexture* texture =
        ActiveGSDevice->ObtainSampledTexture(static_cast<int32_t>(image.width), static_cast<int32_t>(image.height),
                                             static_cast<int32_t>(image.mips.size() + 1), image.format, false);
    if (!texture) return nullptr;
    texture->UploadRect({0, 0, static_cast<int32_t>(image.width), static_cast<int32_t>(image.height)},
                        image.data.data(), image.pitch, 0);
    for (size_t level = 0; level < image.mips.size(); ++level) {
        const ReplacementMip& mip = image.mips[level];
        texture->UploadRect({0, 0, static_cast<int32_t>(mip.width), static_cast<int32_t>(mip.height)}, mip.data.data(),
                            mip.pitch, static_cast<int32_t>(level + 1));
    }
    return texture;
}

// GS thread only, because the index is cleared without a lock. Clearing pendingLoads along with
// the cache makes a load still running drop its result.
void DropReplacementData() {
    Names().replacementIndex.clear();
    Names().replacementsWithoutClut.clear();
    detail::LoadState& loads = Loads();
    const std::lock_guard lock(loads.cacheLock);
    loads.replacementImageCache.clear();
    loads.pendingLoads.clear();
    loads.completedLoads.clear();
}

void RescanReplacementFolder() {
    {
        // Queued jobs run; one running when the queue empties finds its request gone and drops its image.
        detail::WorkerState& w = Worker();
        std::unique_lock lock(w.workerLock);
        // Without a worker thread nothing would ever empty the queue, so joinable must be tested
        // too. The lock is released during each sleep to let the worker take the next job.
        while (w.workerThread.joinable() && !w.workerQueue.empty()) {
            lock.unlock();
            Threading::SleepOnMonotonicClock(kDrainPollNanoseconds);
            lock.lock();
        }
    }
    DropReplacementData();
    // The old data is gone by now even when no game is open or loading is switched off, so
    // switching the option off and rescanning leaves no replacements behind.
    if (Names().currentSerial.empty() || !ActiveGSOptions.LoadTextureReplacements) return;
    IndexReplacementFolder();
    if (!HasAnyReplacements()) return;
    // Must follow the indexing, since preloading walks the index.
    if (ActiveGSOptions.PrecacheTextureReplacements) PreloadAllReplacements();
    if (ActiveGSOptions.GpuPaletteConversion && ActiveGSOptions.TexturePreloading != kFullPreloading) {
        ConsoleWarningf(
            "Replacement textures were found, and GPU palette conversion is enabled without full "
            "preloading.");
        ConsoleWarningf(
            "Palette textures will be disabled. Please enable full preloading or disable GPU palette "
            "conversion.");
    }
}

}  // namespace GSTextureReplacements
