// Texture dumps (what is read, when a name is dumped, how a write that fails or meets a link ends) and the
// replacements' life: opening for a game, following option changes and closing.

#include <signal.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include "common/RgbaImage.h"
#include "tests/moltra/GS/GSLogCapture.h"
#include "tests/moltra/GS/Renderers/HW/GSTextureReplacementsTestSupport.h"

namespace {

using namespace testing_support;
using namespace GSTextureReplacements;

constexpr uint32_t kC32 = 0x00;

// Files above the limit cannot be written while the object lives; the signal that would end the process is
// ignored, so the write fails instead.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &m_previous);
        // Only the soft limit is lowered. Keeping the hard limit lets the destructor raise the
        // soft one again without privileges. Both the limit and the signal setting hold for the
        // whole process, so they reach the worker thread that writes the file.
        const rlimit limit{bytes, m_previous.rlim_max};
        setrlimit(RLIMIT_FSIZE, &limit);
        m_handler = signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit() {
        // The limit goes back first, so no write can meet it once the old signal handler is in
        // place again.
        setrlimit(RLIMIT_FSIZE, &m_previous);
        signal(SIGXFSZ, m_handler);
    }
    // A copy would restore the saved limit and handler a second time.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_previous{};
    sighandler_t m_handler = SIG_DFL;
};

// The dumps all read the one texture that SetUp writes. The hash passed to Dump only gives it a
// name, so 0x1f and 0x20 produce files with the same pixels.
class ReplacementDumps : public ReplacementTest {
protected:
    // A 128 x 64 C_32 texture at block 0, 128 pixels wide, with a different colour in every texel.
    static constexpr uint32_t kTw = 7, kTh = 6, kBw = 2;
    const GIFRegTEX0 tex0{Tex0(0, kBw, kC32, kTw, kTh)};
    const GIFRegTEXA texa{0};

    void SetUp() override {
        ReplacementTest::SetUp();
        WritePixels(0, kBw, kC32, {0, 0, 128, 64},
                    [](int32_t x, int32_t y) { return uint32_t(x) * 0x9E3779B1u ^ uint32_t(y) * 0x85EBCA77u; });
    }

    // Dumping on, with the worker.
    void OpenDumping() {
        OpenWith([](GSRenderOptions& o) { o.DumpReplaceableTextures = 1; });
    }

    void Dump(uint64_t hash, GSTextureCache::SourceRegion region = {}, uint32_t level = 0) {
        const GSSize size = region.SizeFor(1 << kTw, 1 << kTh);
        // The key gets a size only for an axis the region limits. A region over x from 10 to 74
        // gives width 64 and height 0, which is why its file name has r64x0 although the picture
        // is 64 lines high.
        const GSTextureCache::HashCacheKey key =
            Key(hash, 0, kC32, kTw, kTh, region.HasX() ? size.width : 0, region.HasY() ? size.height : 0);
        DumpTexture(key, tex0, texa, region, *memory, level);
    }

    fs::path DumpOf(uint64_t hash, uint32_t level = 0) const {
        // The second part of the name packs the size exponents: 7 << 6 is 0x1c0 and 6 << 10 is
        // 0x1800, together 0x19c0. Level 0 has no suffix. Regions have names of another form,
        // which this does not build.
        return DumpFolder() /
               (level ? fmt::format("{:x}-000019c0-mip{}.png", hash, level) : fmt::format("{:x}-000019c0.png", hash));
    }

    // Local memory's texels of columns [left, right) of the texture, read as whole 8 x 8 blocks.
    std::vector<uint32_t> Columns(int32_t left, int32_t right) {
        // Rounds outwards to multiples of 8: columns 10-74 become 8-80, 72 wide. Each line is then
        // cut by skipping 10 - 8 = 2 texels and taking 64.
        const int32_t alignedLeft = left & ~7, alignedRight = (right + 7) & ~7,
                      alignedWidth = alignedRight - alignedLeft;
        const std::vector<uint32_t> all = ReadTexels(0, kBw, kC32, {alignedLeft, 0, alignedRight, 64});
        std::vector<uint32_t> out;
        for (int32_t y = 0; y < 64; ++y)
            out.insert(out.end(), all.begin() + y * alignedWidth + (left - alignedLeft),
                       all.begin() + y * alignedWidth + (right - alignedLeft));
        return out;
    }

    // Gives nullopt both for a file that cannot be opened and for one that does not decode, so one
    // ASSERT in a test covers the two.
    static std::optional<RgbaImage> ReadPng(const fs::path& path) {
        RgbaImage image;
        const FsUtil::ManagedFile file = FsUtil::OpenManagedFile(path.c_str(), "rb");
        if (!file || !image.LoadFromFile(path.c_str(), file.get())) return std::nullopt;
        return image;
    }

    // Lists whatever is in the folder, so a leftover temporary file is seen as well. The iterator
    // throws if the folder does not exist.
    std::vector<std::string> DumpFolderEntries() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(DumpFolder())) out.push_back(e.path().filename().string());
        return out;
    }
};

TEST_F(ReplacementDumps, ARegionIsDumpedFromItsLeftEdgeAsLocalMemoryReadsIt) {
    OpenDumping();
    GSTextureCache::SourceRegion region;
    // 10 is not a multiple of 8, so the left edge falls inside a block and the dump has to cut it
    // out.
    region.SetX(10, 74);  // none in y
    Dump(0x1f, region);
    WaitForWorker();
    const std::optional<RgbaImage> image = ReadPng(DumpFolder() / "1f-r64x0-000019c0.png");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 64u);
    EXPECT_EQ(image->height, 64u);
    EXPECT_EQ(image->pixels, Columns(10, 74));
}

TEST_F(ReplacementDumps, ANameIsReadOnceAndNeverDumpedOverAnExistingFile) {
    // The serial without a worker, so that dump jobs stay queued.
    ActiveGSOptions.DumpReplaceableTextures = 1;
    detail::Names().currentSerial = GsHost::GetDiscSerial();
    Dump(0x1f);
    // The name was noted when the first dump was queued, so the second adds no job even though no
    // file exists yet.
    Dump(0x1f);
    EXPECT_EQ(QueuedJobs(), 1u);
    LaunchLoaderThread();
    WaitForWorker();
    ASSERT_TRUE(fs::exists(DumpOf(0x1f)));

    // With the noted names gone, only the file on disk can stop the next dump.
    ForgetDumpedNames();
    Dump(0x1f);
    EXPECT_EQ(QueuedJobs(), 0u);

    // A name with a replacement is not dumped; its other levels are.
    detail::Names().replacementIndex[TextureNameForKey(Key(0x20, 0, kC32, kTw, kTh), 0)] = "replacement.png";
    // The index entry made above is for level 0 alone, so level 1 of the same hash still gets its
    // file.
    Dump(0x20);
    EXPECT_FALSE(fs::exists(DumpOf(0x20)));
    Dump(0x20, {}, 1);
    WaitForWorker();
    EXPECT_TRUE(fs::exists(DumpOf(0x20, 1)));
}

TEST_F(ReplacementDumps, AFailedWriteLeavesNothingAndALaterAttemptWrites) {
    OpenDumping();
    {
        // The raw pixels are 128 x 64 x 4 = 32768 bytes, eight times the limit. The wait for the
        // worker comes before the end of this scope, so the whole write happens under the limit.
        const FileSizeLimit limit(4096);  // the picture's PNG takes about 32 KiB
        gs_test::LogCapture log;
        Dump(0x1f);
        WaitForWorker();
        EXPECT_TRUE(log.has("Failed to dump texture to '" + DumpOf(0x1f).string() + "'."));
    }
    EXPECT_TRUE(DumpFolderEntries().empty());

    // The name was noted although its write failed; without this call the next dump would be
    // skipped.
    ForgetDumpedNames();
    Dump(0x1f);
    WaitForWorker();
    const std::optional<RgbaImage> image = ReadPng(DumpOf(0x1f));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixels, Columns(0, 128));
}

TEST_F(ReplacementDumps, ALinkAtTheDumpNameIsNeverWrittenThrough) {
    // Planted before the name is dumped: the name counts as taken.
    ActiveGSOptions.DumpReplaceableTextures = 1;
    detail::Names().currentSerial = GsHost::GetDiscSerial();
    ASSERT_FALSE(BuildReplacementFileName({}, 0).empty());  // makes the folders
    // The link's target does not exist, so a check that follows links would report the name as
    // free.
    fs::create_symlink(temp / "target1.png", DumpOf(0x1f));
    Dump(0x1f);
    EXPECT_EQ(QueuedJobs(), 0u);

    // Planted after the job was queued: the write is refused.
    Dump(0x20);
    ASSERT_EQ(QueuedJobs(), 1u);
    // The queueing check has already passed when this link appears, so only the write itself can
    // still refuse it. The worker starts afterwards, which fixes the order.
    fs::create_symlink(temp / "target2.png", DumpOf(0x20));
    gs_test::LogCapture log;
    LaunchLoaderThread();
    WaitForWorker();
    EXPECT_TRUE(log.has("Failed to dump texture to '" + DumpOf(0x20).string() + "'."));

    // Each link must still be a link to the same place, neither replaced by a picture nor followed
    // to create its target.
    for (const auto& [hash, target] : {std::pair{0x1f, "target1.png"}, std::pair{0x20, "target2.png"}}) {
        EXPECT_TRUE(fs::is_symlink(DumpOf(hash)));
        EXPECT_EQ(fs::read_symlink(DumpOf(hash)), temp / target);
        EXPECT_FALSE(fs::exists(temp / target));
    }
    EXPECT_EQ(DumpFolderEntries().size(), 2u);  // no temporary file left
}

TEST_F(ReplacementDumps, TurningDumpingOffDiscardsQueuedJobsAndForgetsTheNames) {
    // The key looked up below has exponents 8 and 8: 8 << 6 is 0x200 and 8 << 10 is 0x2000, which
    // gives the 2200 in this name.
    AddReplacement("30-00002200.png");
    OpenWith([](GSRenderOptions& o) {
        o.DumpReplaceableTextures = 1;
        o.LoadTextureReplacements = 1;
    });
    // Keeps the worker from taking jobs until Release, so both jobs are still queued when the
    // option changes.
    WorkerHold hold;
    Dump(0x1f);
    bool pending = false;
    std::pair<uint8_t, uint8_t> alpha{};
    EXPECT_EQ(FindReplacementTexture(Key(0x30, 0, kC32, 8, 8), false, pending, alpha), nullptr);
    ASSERT_EQ(QueuedJobs(), 2u);  // a load and a dump

    // The old options have to be copied before the global is changed, because ApplyOptionChanges
    // compares the copy with the global.
    GSRenderOptions previous = ActiveGSOptions;
    ActiveGSOptions.DumpReplaceableTextures = 0;
    ApplyOptionChanges(previous);
    EXPECT_EQ(QueuedJobs(), 0u);
    EXPECT_TRUE(detail::Loads().pendingLoads.empty());  // the load is asked for again at its next lookup
    hold.Release();
    // Loading is still on, so the worker has to outlive the end of dumping.
    EXPECT_TRUE(WorkerRunning());

    previous = ActiveGSOptions;
    ActiveGSOptions.DumpReplaceableTextures = 1;
    ApplyOptionChanges(previous);
    // The first job was discarded before it wrote anything. That the file appears now shows that
    // the name was forgotten with it.
    Dump(0x1f);
    WaitForWorker();
    EXPECT_TRUE(fs::exists(DumpOf(0x1f)));
}

// Which of the Part's steps a change of options takes, seen in the state each step changes: a stray entry put
// into each container before the change survives unless a step empties that container.
TEST_F(ReplacementDumps, OptionChangesStartStopCancelDropRescanForgetAndPreload) {
    AddReplacement("1f-00002200.png");
    // No file on disk has this name, so a rescan of the folder loses it, while the real name comes
    // back with each scan.
    const TextureName stray{0xdead, 0, 0, 0, 0x2200, 0};
    const TextureName real = TextureNameForKey(Key(0x1f, 0, kC32, 8, 8), 0);
    struct Options {
        bool dump, load, preload;
        void ApplyTo(GSRenderOptions& o) const {
            // Starts from default options, so nothing carries over from the case before.
            o = GSRenderOptions{};
            o.DumpReplaceableTextures = dump;
            o.LoadTextureReplacements = load;
            o.PrecacheTextureReplacements = preload;
        }
    };
    struct Case {
        const char* why;
        Options before, after;
        // What must hold after the change. For "loading on" the index is rebuilt, so the stray
        // entry is gone and the real one is in, and pending loads are dropped, but the dumped
        // names stay.
        bool worker, pendingKept, dumpedKept, indexKept, indexed, preloaded;
    };
    const Case cases[] = {
        {"dumping on", {0, 0, 0}, {1, 0, 0}, true, true, true, true, false, false},
        {"dumping off", {1, 0, 0}, {0, 0, 0}, false, false, false, true, false, false},
        {"dumping on beside loading", {0, 1, 0}, {1, 1, 0}, true, true, true, true, true, false},
        {"dumping off beside loading", {1, 1, 0}, {0, 1, 0}, true, false, false, true, true, false},
        {"loading on", {0, 0, 0}, {0, 1, 0}, true, false, true, false, true, false},
        {"loading off", {0, 1, 0}, {0, 0, 0}, false, false, true, false, false, false},
        {"both off", {1, 1, 0}, {0, 0, 0}, false, false, false, false, false, false},
        {"preloading on", {0, 1, 0}, {0, 1, 1}, true, true, true, true, true, true},
        {"nothing changes", {1, 1, 0}, {1, 1, 0}, true, true, true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        CloseAll();
        c.before.ApplyTo(ActiveGSOptions);
        OpenForGame();
        // The stray entries go in after opening, so that only the option change can remove them.
        detail::Names().replacementIndex[stray] = "stray.png";
        detail::Dumps().dumpedNames.insert(stray);
        {
            // The worker may already be running and shares pendingLoads, so access needs the lock.
            // It is released again before ApplyOptionChanges is called.
            const std::lock_guard lock(detail::Loads().cacheLock);
            detail::Loads().pendingLoads[stray] = false;
        }
        const GSRenderOptions previous = ActiveGSOptions;
        c.after.ApplyTo(ActiveGSOptions);
        ApplyOptionChanges(previous);

        EXPECT_EQ(WorkerRunning(), c.worker);
        EXPECT_EQ(detail::Dumps().dumpedNames.contains(stray), c.dumpedKept);
        EXPECT_EQ(detail::Names().replacementIndex.contains(stray), c.indexKept);
        EXPECT_EQ(detail::Names().replacementIndex.contains(real), c.indexed);
        const std::lock_guard lock(detail::Loads().cacheLock);
        EXPECT_EQ(detail::Loads().pendingLoads.contains(stray), c.pendingKept);
        const auto preload = detail::Loads().pendingLoads.find(real);
        // The stored value tells the two kinds of entry apart: true for the preload looked for
        // here, false for the stray one put in above.
        EXPECT_EQ(preload != detail::Loads().pendingLoads.end() && preload->second, c.preloaded);
    }
}

TEST_F(ReplacementDumps, OpeningAgainKeepsTheWorkerAndTheDumpedNames) {
    OpenForGame();
    // With default options opening still records the serial but starts no worker.
    EXPECT_FALSE(WorkerRunning());
    EXPECT_EQ(detail::Names().currentSerial, GsHost::GetDiscSerial());
    OpenDumping();
    EXPECT_TRUE(WorkerRunning());
    Dump(0x1f);
    ActiveGSOptions = GSRenderOptions{};
    // Opening again with dumping off neither stops the worker nor clears the names; in these tests
    // that is done by ApplyOptionChanges and CloseAll.
    OpenForGame();
    EXPECT_TRUE(WorkerRunning());
    EXPECT_FALSE(detail::Dumps().dumpedNames.empty());
}

TEST_F(ReplacementDumps, ClosingEmptiesTheSerialTheIndexTheImagesAndTheDumpedNames) {
    AddReplacement("1f-00002200.png");
    OpenWith([](GSRenderOptions& o) {
        o.DumpReplaceableTextures = 1;
        o.LoadTextureReplacements = 1;
        o.PrecacheTextureReplacements = 1;
    });
    Dump(0x1f);
    // Lets the preload finish, so that the image cache really holds something. The two ASSERTs
    // make sure that the emptiness checked after closing is not there from the start.
    WaitForWorker();
    ASSERT_FALSE(detail::Loads().replacementImageCache.empty());
    ASSERT_FALSE(detail::Names().replacementIndex.empty());

    CloseAll();
    EXPECT_FALSE(WorkerRunning());
    EXPECT_TRUE(detail::Names().currentSerial.empty());
    EXPECT_TRUE(detail::Names().replacementIndex.empty());
    EXPECT_TRUE(detail::Names().replacementsWithoutClut.empty());
    EXPECT_TRUE(detail::Loads().replacementImageCache.empty());
    EXPECT_TRUE(detail::Loads().pendingLoads.empty());
    EXPECT_TRUE(detail::Dumps().dumpedNames.empty());
}

}  // namespace
