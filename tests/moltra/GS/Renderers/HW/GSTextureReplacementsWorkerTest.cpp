// The replacement worker and the loading of replacements: job order, asynchronous loads handed over at vsync,
// preloads, repeated requests, the mipmap warning, rescans and stops. Jobs are observed through the queue; the
// tests wait on jobs, never on time.

#include <thread>

#include "tests/moltra/GS/GSLogCapture.h"
#include "tests/moltra/GS/Renderers/HW/GSTextureReplacementsTestSupport.h"

namespace {

using namespace testing_support;
using namespace GSTextureReplacements;

constexpr uint32_t kC32 = 0x00;

// Records the order jobs ran in; any thread.
class RunLog {
public:
    // The job keeps a bare pointer to this log, so the log must outlive every job made from it; a
    // test ensures that by waiting for its jobs before it returns.
    std::function<void()> Job(char name) {
        return [this, name]() {
            const std::lock_guard lock(m_mutex);
            m_order.push_back(name);
            // Notified with the mutex still held: a waiter cannot return, and its test destroy the
            // log, before this call is done.
            m_changed.notify_all();
        };
    }
    std::string WaitFor(size_t count) {
        std::unique_lock lock(m_mutex);
        // The predicate is checked before sleeping, so jobs that ran earlier count too. There is
        // no timeout: a job that never runs hangs the test here.
        m_changed.wait(lock, [&] { return m_order.size() >= count; });
        return m_order;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_order;
};

class ReplacementWorker : public ReplacementTest {
protected:
    // The C_32 256 x 256 texture with hash 0x1f, whose replacement is "1f-00002200.png".
    const GSTextureCache::HashCacheKey key = Key(0x1f, 0, kC32, 8, 8);
    // With PSM 0 and both log2 sizes 8 (256 = 2^8), the TEX0 bits from bit 20 up are 8 << 6 | 8 <<
    // 10 = 0x2200, the number in the file name after the hash 1f.
    const TextureName name = TextureNameForKey(key, 0);

    // Indexes the folder with loading on and no worker, so that jobs stay queued until a test runs them.
    void IndexWithoutWorker(bool preload = false) {
        ActiveGSOptions.LoadTextureReplacements = 1;
        ActiveGSOptions.PrecacheTextureReplacements = preload;
        // Set by hand because OpenForGame, which would set up the game's replacements, also leaves
        // a worker running.
        detail::Names().currentSerial = GsHost::GetDiscSerial();
        RescanReplacementFolder();
    }

    // Runs the queued job at position index on this thread.
    static void RunQueuedJob(size_t index) {
        auto& w = detail::Worker();
        WorkerJob job;
        {
            const std::lock_guard lock(w.workerLock);
            // A failed assertion returns from this helper only; the calling test is marked failed
            // but carries on.
            ASSERT_LT(index, w.workerQueue.size());
            job = std::move(w.workerQueue[index]);
            // Later jobs move down one place, so a caller that runs several must count positions
            // anew after each.
            w.workerQueue.erase(w.workerQueue.begin() + static_cast<std::ptrdiff_t>(index));
        }
        // Run after the block above has released the queue's lock, as the job may need the
        // worker's state itself.
        job.job();
    }

    // Front of the queue first, so the result shows the order in which jobs would be taken as well
    // as their priorities.
    static std::vector<bool> QueuedPriorities() {
        auto& w = detail::Worker();
        const std::lock_guard lock(w.workerLock);
        std::vector<bool> out;
        for (const WorkerJob& j : w.workerQueue) out.push_back(j.highPriority);
        return out;
    }

    // Looks up the fixture's key and drops the alpha range. A null result with pending set means
    // that a load is under way; a texture returned is the caller's to recycle.
    GSTexture* Find(bool& pending, bool mipmap = false) {
        std::pair<uint8_t, uint8_t> alpha{};
        return FindReplacementTexture(key, mipmap, pending, alpha);
    }
};

// All four jobs are queued before the worker starts, so the order depends on the queue alone and
// not on timing: B and D overtake A and C, and each pair keeps its posting order.
TEST_F(ReplacementWorker, HighPriorityJobsRunFirstInPostingOrder) {
    RunLog log;
    PostWorkerJob(log.Job('A'), false);
    PostWorkerJob(log.Job('B'), true);
    PostWorkerJob(log.Job('C'), false);
    PostWorkerJob(log.Job('D'), true);
    LaunchLoaderThread();
    EXPECT_EQ(log.WaitFor(4), "BDAC");
}

TEST_F(ReplacementWorker, AnAsynchronousLoadReachesTheCacheAtTheNextVsync) {
    AddReplacement("1f-00002200.png", 0x40);
    OpenWith([](GSRenderOptions& o) { o.LoadTextureReplacements = 1; });
    ASSERT_TRUE(WorkerRunning());

    bool pending = false;
    EXPECT_EQ(Find(pending), nullptr);
    EXPECT_TRUE(pending);
    // The marker job this posts has low priority, so it runs behind the load that the lookup
    // queued.
    WaitForWorker();
    EXPECT_TRUE(cache->hashCache.empty());  // nothing is handed over before the vsync

    AdoptLoadedReplacements();
    ASSERT_EQ(cache->hashCache.size(), 1u);
    const GSTextureCache::HashCacheEntry& entry = cache->hashCache.at(key);
    EXPECT_EQ(entry.refcount, 1u);
    EXPECT_TRUE(entry.isReplacement && entry.alphaRangeValid);
    EXPECT_EQ(std::make_pair(entry.alphaMin, entry.alphaMax), std::make_pair(uint8_t{0x40}, uint8_t{0x40}));
    ASSERT_EQ(entry.texture->width, 4);
    // Row 1, column 1 of a picture 4 wide is texel 1 x 4 + 1 = 5; its bytes 05 0A 0F 40 read as a
    // little-endian word give the value.
    EXPECT_EQ(PixelOf(*static_cast<GSTextureHeadless*>(entry.texture), 1, 1), 0x400F0A05u);  // texel 5: 5, 10, 15
    EXPECT_EQ(cache->hashCacheReplacementMemoryUsage, 4u * 2 * 4);
    EXPECT_TRUE(detail::Loads().pendingLoads.empty());

    // Evicted from the hash cache, the replacement comes at once from the loaded images.
    cache->EraseHashCacheEntry(cache->hashCache.begin());
    // pending still holds true from the first lookup, so the check below proves that this call
    // clears it.
    GSTexture* again = Find(pending);
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(pending);
    EXPECT_EQ(QueuedJobs(), 0u);
    RecycleToActiveDevice(again);
}

TEST_F(ReplacementWorker, AnAdoptedReplacementTakesTheTexturesPlaceInAnEntry) {
    // An entry read from local memory, shown by a source.
    GSTexture* original = device->ObtainSampledTexture(16, 16, 1, gs_texture_format::kColor, false);
    // A reference into the cache, read again after the adoption: the entry has to be changed in
    // place, not erased and made anew.
    GSTextureCache::HashCacheEntry& entry = cache->hashCache[key];
    entry = {original, 1, 7, 0, 255, 0, 0};
    // The entry bypasses the cache's own bookkeeping, so its bytes are added by hand; the adoption
    // must take off the same amount for the total to end at 0.
    cache->hashCacheMemoryUsage += GSTextureCache::CountedBytes(original);
    auto* source = new GSTextureCache::Source(GIFRegTEX0{Tex0(0, 4, kC32, 8, 8)}, GIFRegTEXA{0});
    source->texture = original;
    source->hashCacheEntry = &entry;
    cache->sourceMap.sources.insert(source);

    AddReplacement("1f-00002200.png", 0x40);
    OpenWith([](GSRenderOptions& o) { o.LoadTextureReplacements = 1; });
    bool pending = false;
    Find(pending);
    WaitForWorker();
    AdoptLoadedReplacements();

    ASSERT_EQ(cache->hashCache.size(), 1u);
    EXPECT_NE(entry.texture, original);
    // A source holds its own texture pointer beside the entry's. Were only the entry's changed,
    // the source would go on drawing from the recycled original.
    EXPECT_EQ(source->texture, entry.texture);
    EXPECT_EQ(entry.refcount, 1u);
    EXPECT_EQ(entry.age, 0);
    EXPECT_TRUE(entry.isReplacement && entry.alphaRangeValid);
    EXPECT_EQ(std::make_pair(entry.alphaMin, entry.alphaMax), std::make_pair(uint8_t{0x40}, uint8_t{0x40}));
    EXPECT_EQ(cache->hashCacheMemoryUsage, 0u);
    EXPECT_EQ(cache->hashCacheReplacementMemoryUsage, 4u * 2 * 4);
    EXPECT_EQ(device->texturePool.size(), 1u);  // the original went back to the pool
}

TEST_F(ReplacementWorker, PreloadsFillTheImagesButAreNotHandedOver) {
    AddReplacement("1f-00002200.png");
    OpenWith([](GSRenderOptions& o) {
        o.LoadTextureReplacements = 1;
        o.PrecacheTextureReplacements = 1;
    });
    WaitForWorker();
    AdoptLoadedReplacements();
    // No lookup asked for the texture, so the finished load has no one to be handed to and stays
    // among the images.
    EXPECT_TRUE(cache->hashCache.empty());
    EXPECT_TRUE(detail::Loads().replacementImageCache.contains(name));
    EXPECT_TRUE(detail::Loads().pendingLoads.empty());
}

TEST_F(ReplacementWorker, ALookupOvertakesAPreloadAndEitherFinishesItOnce) {
    AddReplacement("1f-00002200.png");
    for (const bool lookupFirst : {true, false}) {
        SCOPED_TRACE(lookupFirst ? "the lookup's load finishes first" : "the preload finishes first");
        cache->DropAll(false, false, true);
        // The rescan also drops the images loaded in the round before; otherwise the second
        // round's lookup would be answered at once and queue nothing.
        IndexWithoutWorker(true);
        ASSERT_EQ(QueuedPriorities(), std::vector<bool>{false});
        bool pending = false;
        EXPECT_EQ(Find(pending), nullptr);
        EXPECT_TRUE(pending);
        EXPECT_EQ(QueuedPriorities(), (std::vector<bool>{true, false}));  // the lookup's job ahead
        EXPECT_FALSE(detail::Loads().pendingLoads.at(name));

        // The queue is lookup, preload. Position 0 runs the lookup's load first, position 1 the
        // preload; either way the one left is then at position 0.
        RunQueuedJob(lookupFirst ? 0 : 1);
        RunQueuedJob(0);
        AdoptLoadedReplacements();
        EXPECT_EQ(cache->hashCache.size(), 1u);
        // One 4 x 2 texture of 4 bytes a texel is 32 bytes; a second hand-over that was counted
        // would show as 64.
        EXPECT_EQ(cache->hashCacheReplacementMemoryUsage, 4u * 2 * 4);  // handed over once
        EXPECT_TRUE(detail::Loads().pendingLoads.empty());
    }
}

TEST_F(ReplacementWorker, RepeatedLookupsOfAPendingLoadQueueOneJob) {
    AddReplacement("1f-00002200.png");
    IndexWithoutWorker();
    // With no worker the first load cannot finish between the two calls, so the second is sure to
    // meet it pending.
    bool first = false, second = false;
    EXPECT_EQ(Find(first), nullptr);
    EXPECT_EQ(Find(second), nullptr);
    EXPECT_TRUE(first && second);
    EXPECT_EQ(QueuedJobs(), 1u);
}

TEST_F(ReplacementWorker, ALoadAtOnceUploadsTheImageAndKeepsIt) {
    AddReplacement("1f-00002200.png", 0x33);
    // With this option at 0 the lookup loads the file on the calling thread: no job is queued and
    // pending comes back false.
    ActiveGSOptions.ReplacementOptionD = 0;
    IndexWithoutWorker();
    bool pending = true;
    std::pair<uint8_t, uint8_t> alpha{};
    GSTexture* texture = FindReplacementTexture(key, false, pending, alpha);
    ASSERT_NE(texture, nullptr);
    EXPECT_FALSE(pending);
    EXPECT_EQ(alpha, std::make_pair(uint8_t{0x33}, uint8_t{0x33}));
    EXPECT_EQ(QueuedJobs(), 0u);
    EXPECT_TRUE(detail::Loads().replacementImageCache.contains(name));
    RecycleToActiveDevice(texture);

    // Names without a file, and files that fail, give nothing; a failure is not remembered.
    EXPECT_EQ(FindReplacementTexture(Key(0x20, 0, kC32, 8, 8), false, pending, alpha), nullptr);
    // Twenty bytes keep the PNG signature and the start of the header chunk, so the file exists
    // and opens but cannot be decoded.
    fs::resize_file(ReplacementFolder() / "1f-00002200.png", 20);
    // The image kept by the load above would otherwise answer the lookup without the file being
    // read.
    detail::Loads().replacementImageCache.clear();
    gs_test::LogCapture log;
    EXPECT_EQ(FindReplacementTexture(key, false, pending, alpha), nullptr);
    EXPECT_EQ(FindReplacementTexture(key, false, pending, alpha), nullptr);
    const std::vector<std::string> lines = log.lines();
    // Two lines for two lookups: the second tried the file again.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("Failed to load replacement texture"); }),
              2);
}

TEST_F(ReplacementWorker, CompressedImagesWithoutMipsWarnOnceWhenMipmapsAreAsked) {
    // The flag outlives a single test, so a warning shown earlier in the process would suppress
    // the one expected here.
    detail::Loads().mipWarningShown = false;
    ReplacementImage image;
    image.width = image.height = 4;
    image.format = gs_texture_format::kBC1;
    // BC1 stores 4 x 4 texels in 8 bytes, so this picture is one block: a pitch of 8 and 8 bytes
    // of data.
    image.pitch = 8;
    image.data.assign(8, 0);
    gs_test::LogCapture log;
    for (int i = 0; i < 2; ++i) {
        GSTexture* texture = UploadReplacementImage(image, true);
        ASSERT_NE(texture, nullptr);
        EXPECT_EQ(texture->mipLevels, 1);
        RecycleToActiveDevice(texture);
    }
    const auto count = [&](const std::string& text) {
        const std::vector<std::string> lines = log.lines();
        // Matches at the start of a line only, so the on-screen message, which has the same
        // sentence after its prefix, is not counted with the plain warning.
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) == 0; });
    };
    EXPECT_EQ(count("Disabling autogenerated mipmaps on one or more compressed replacement textures."), 1);
    EXPECT_EQ(count("OSD [DisablingReplacementAutoGeneratedMipmap]: Disabling autogenerated mipmaps on one or more "
                    "compressed replacement textures. Please generate mipmaps when compressing your textures."),
              1);
}

TEST_F(ReplacementWorker, UploadsGiveEveryLevelItsRectangleAndPitch) {
    ReplacementImage image;
    image.width = 4;
    image.height = 2;
    image.format = gs_texture_format::kColor;
    // Four texels take 16 bytes, so each row ends in 4 bytes of padding; 2 rows x 20 make the 40
    // bytes below. Each level has its own fill value, which shows where a texel came from.
    image.pitch = 20;
    image.data.assign(40, 0x22);
    image.mips.push_back({2, 1, 8, std::vector<uint8_t>(8, 0x33)});
    image.mips.push_back({1, 1, 4, std::vector<uint8_t>(4, 0x44)});
    GSTexture* texture = UploadReplacementImage(image, false);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->mipLevels, 3);
    auto& t = *static_cast<GSTextureHeadless*>(texture);
    EXPECT_EQ(PixelOf(t, 3, 1), 0x22222222u);
    uint32_t texel;
    std::memcpy(&texel, t.BlockAt(2, 0, 0), 4);
    EXPECT_EQ(texel, 0x44444444u);
    RecycleToActiveDevice(texture);

    // The texture just recycled could serve the next upload without an allocation, and the
    // failures set up below would never be met.
    device->EmptyTexturePool();
    device->FailNextAllocations(2);  // the pool retries once
    EXPECT_EQ(UploadReplacementImage(image, false), nullptr);
}

TEST_F(ReplacementWorker, ARescanLetsQueuedJobsRunThenDropsWhatTheyLoaded) {
    AddReplacement("1f-00002200.png");
    AddReplacement("20-00002200.png");
    OpenWith([](GSRenderOptions& o) { o.LoadTextureReplacements = 1; });
    // Keeps the worker busy, so that both loads and X are still queued when the rescan begins.
    WorkerHold hold;
    bool pending = false;
    std::pair<uint8_t, uint8_t> alpha{};
    EXPECT_EQ(Find(pending), nullptr);
    EXPECT_EQ(FindReplacementTexture(Key(0x20, 0, kC32, 8, 8), false, pending, alpha), nullptr);
    RunLog ran;
    PostWorkerJob(ran.Job('X'), false);
    ASSERT_EQ(QueuedJobs(), 3u);

    // On a thread of its own because the rescan waits for the queue to drain, which cannot happen
    // until the hold is released by this thread.
    std::thread rescan(&RescanReplacementFolder);
    hold.Release();
    rescan.join();
    EXPECT_EQ(QueuedJobs(), 0u);
    EXPECT_EQ(ran.WaitFor(1), "X");  // run, not discarded
    WaitForWorker();
    EXPECT_TRUE(detail::Loads().replacementImageCache.empty());
    EXPECT_TRUE(detail::Loads().pendingLoads.empty());
    EXPECT_TRUE(detail::Loads().completedLoads.empty());
    EXPECT_EQ(detail::Names().replacementIndex.size(), 2u);
}

TEST_F(ReplacementWorker, StoppingTheWorkerDestroysQueuedJobsUnrun) {
    LaunchLoaderThread();
    WorkerHold hold;
    // The queued closure holds a second reference, so the count tells whether the job was
    // destroyed, which the ran flag alone cannot show.
    const auto token = std::make_shared<int>(0);
    bool ran = false;
    PostWorkerJob([token, &ran]() { ran = true; }, false);
    EXPECT_EQ(token.use_count(), 2);

    std::thread stop(&JoinLoaderThread);
    while (WorkerRunning()) std::this_thread::yield();  // the stop is under way
    hold.Release();
    stop.join();
    EXPECT_FALSE(ran);
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_EQ(QueuedJobs(), 0u);
}

}  // namespace
