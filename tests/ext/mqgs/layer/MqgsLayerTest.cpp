/*
 * Drives the open layer from the producer's side: it pushes GIF transfers, vsyncs and
 * configurations, then looks at the ring or at the renderer's state. Pushes travel through the
 * ring to the GS thread, and mqgsRunOnGsThread queues a callable behind them and waits until it
 * has run, so what the callable sees includes everything pushed earlier. The tests read the
 * renderer's globals inside such callables. The layer, its callbacks and its startup switches are
 * shared by the whole process, so one layer is open at a time and tests that install a callback or
 * a log path remove it again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/Console.h"
#include "common/FsUtil.h"
#include "common/PathUtil.h"
#include "ext/mqgs/layer/MqgsLayerState.h"
#include "moltra/GS/GS.h"
#include "moltra/GS/Renderers/Common/GSRenderer.h"
#include "tests/ext/mqgs/layer/LayerTestSupport.h"
#include "tests/runtime/core/ScopedEnv.h"

namespace {

using layer_test::OpenLayer;
using layer_test::TimingLog;
using namespace std::chrono_literals;

// Ring offsets keep growing, and the mask folds them into the storage, which works only for a
// capacity that is a power of two: with 0x1000 bytes, offset 0x1010 would be read at 0x10. The GS
// thread may already have consumed the record, so callers rely on its bytes staying in place until
// the ring comes round again.
MqgsRingRecord headerAt(uint64_t offset) {
    const MqgsRing& ring = *mqgsLayerState().ring;
    MqgsRingRecord r;
    std::memcpy(&r, ring.storage() + (offset & (ring.capacity() - 1)), sizeof r);
    return r;
}

// Holds the GS thread inside a run request until released.
class GsThreadBlocker {
public:
    // The request is made from a thread of its own because mqgsRunOnGsThread returns only after
    // the callable has finished, which here needs release(). The constructor waits until the
    // callable is running, so whatever is pushed afterwards stays queued. The layer must be open
    // and accepting requests: a refused callable never sets m_inside, and the wait would not end.
    GsThreadBlocker() {
        m_thread = std::thread([this] {
            mqgsRunOnGsThread([this] {
                m_inside.store(true);
                m_inside.notify_all();
                while (!m_release.load()) m_release.wait(false);
            });
        });
        while (!m_inside.load()) m_inside.wait(false);
    }
    ~GsThreadBlocker() { release(); }
    // May be called twice. A test can release early, and the destructor then finds m_thread no
    // longer joinable and does nothing more.
    void release() {
        // The flag is stored before the notify so that the woken thread sees it, and the join
        // keeps both flags alive until the callable has stopped using them.
        m_release.store(true);
        m_release.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::atomic<bool> m_inside{false};
    std::atomic<bool> m_release{false};
    std::thread m_thread;
};

// Stores the value in the host's byte order at a byte offset. The offset is not checked, so offset
// + 8 must stay within the block.
void write64(std::array<uint8_t, kMqgsPrivilegedBlockBytes>& block, size_t offset, uint64_t value) {
    std::memcpy(block.data() + offset, &value, sizeof value);
}

TEST(MqgsLayer, OpensOnceAndClosesOnce) {
    testing::internal::CaptureStderr();
    OpenLayer layer;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[GS] D3D11 target: offscreen\n");
    ASSERT_TRUE(layer.ok) << layer.error;
    EXPECT_TRUE(mqgsIsOpen());

    std::string error;
    std::array<uint8_t, kMqgsPrivilegedBlockBytes> other{};
    // The block passed here is valid, so the refusal can only come from the layer being open
    // already. The first layer must survive the attempt.
    EXPECT_FALSE(mqgsOpen(nullptr, MqgsConfig{}, other.data(), &error));
    EXPECT_EQ(error, "mqgs is already open");
    EXPECT_TRUE(mqgsIsOpen());

    std::string name;
    // The name can only be asked for by the thread itself through pthread_self(). Linux limits
    // thread names to 15 characters, and this one has 14, so it comes back whole.
    mqgsRunOnGsThread([&] {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
    });
    EXPECT_EQ(name, "mqgs GS thread");

    EXPECT_TRUE(mqgsClose());
    EXPECT_FALSE(mqgsIsOpen());
    EXPECT_FALSE(mqgsClose());
    // The ring object outlives the close, so its offsets can still be compared. Equal offsets mean
    // that no record was left unread.
    EXPECT_EQ(mqgsLayerState().ring->readOffset(), mqgsLayerState().ring->writeOffset());  // Quit was consumed
}

TEST(MqgsLayer, OpenFailuresSayWhy) {
    std::string error;
    EXPECT_FALSE(mqgsOpen(nullptr, MqgsConfig{}, nullptr, &error));
    EXPECT_EQ(error, "privRegs must point to a 0x2000-byte register block");

    // An existing but empty folder gets past any doubt about the path itself, so the error must
    // name the missing shader file and the ways to supply it.
    testing_support::TempDir empty;
    MqgsConfig config;
    config.resourcesDir = empty.path().string();
    std::array<uint8_t, kMqgsPrivilegedBlockBytes> block{};
    EXPECT_FALSE(mqgsOpen(nullptr, config, block.data(), &error));
    const std::string expected = (empty.path() / "shaders/dx11/tfx.fx").string();
    EXPECT_EQ(error, "GS shaders not found (expected " + expected +
                         "). Call mqgs_stage_resources() on the exe target or set MqgsConfig::resourcesDir. The "
                         "build stages them in " +
                         PathUtil::Join(PathUtil::GetDirectory(FsUtil::GetProgramPath()), "resources") +
                         "; ORUN_MQGS_RESOURCES names another folder that holds shaders/dx11/tfx.fx.");
    EXPECT_FALSE(mqgsIsOpen());

    // A factory that returns no device makes the open fail at device creation. It is process-wide,
    // so it is removed right after the attempt, before any check can end the test.
    GSSetDeviceFactory(gs_render_api::kD3D11, [] { return std::unique_ptr<GSDevice>(); });
    OpenLayer failing;
    GSSetDeviceFactory(gs_render_api::kD3D11, {});
    EXPECT_FALSE(failing.ok);
    EXPECT_EQ(failing.error.rfind("Error: Failed to create render device.", 0), 0u) << failing.error;
    EXPECT_FALSE(mqgsIsOpen());

    // The next open on a working device succeeds.
    OpenLayer working;
    EXPECT_TRUE(working.ok) << working.error;
}

TEST(MqgsLayer, AGameWindowIsTheTarget) {
    // The size given to the fake window is the one the device must report as its surface further
    // down.
    const MqgsNativeWindow window = layer_test::fakeWindow(320, 240);
    testing::internal::CaptureStderr();
    OpenLayer layer(&window);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[GS] D3D11 target: original window\n"), std::string::npos);
    ASSERT_TRUE(layer.ok) << layer.error;
    uint32_t width = 0, height = 0;
    mqgsRunOnGsThread([&] {
        width = ActiveGSDevice->window.surfaceWidth;
        height = ActiveGSDevice->window.surfaceHeight;
    });
    EXPECT_EQ(width, 320u);
    EXPECT_EQ(height, 240u);

    mqgsResize(0, 100);  // ignored
    mqgsResize(640, 480);
    // The resize is carried out before this callable runs, so the new surface size is visible
    // without any further waiting.
    mqgsRunOnGsThread([&] {
        width = ActiveGSDevice->window.surfaceWidth;
        height = ActiveGSDevice->window.surfaceHeight;
    });
    EXPECT_EQ(width, 640u);
    EXPECT_EQ(height, 480u);
}

TEST(MqgsLayer, GifTransfersAreSplitIntoChunksWithTheirPath) {
    OpenLayer layer;
    ASSERT_TRUE(layer.ok) << layer.error;
    // One quadword of 16 bytes more than the largest chunk, which holds 65536 of them. The same
    // buffer therefore serves the single-chunk case and the split case.
    std::vector<uint8_t> zeros(65537 * 16);
    struct Case {
        int32_t path;
        uint32_t sentPath;
    };
    // Paths are held between 1 and 3, so 0 and -3 are sent as 1 and 9 as 3. The 0x100 bit in
    // valueA marks the last chunk of a transfer, which a transfer of one quadword always is.
    for (const Case& c : {Case{0, 1}, Case{-3, 1}, Case{2, 2}, Case{9, 3}}) {
        const uint64_t at = mqgsLayerState().ring->writeOffset();
        mqgsPushGifPacket(c.path, zeros.data(), 1);
        EXPECT_EQ(headerAt(at).valueA, c.sentPath | 0x100) << c.path;
    }

    uint64_t at = mqgsLayerState().ring->writeOffset();
    mqgsPushGifPacket(1, zeros.data(), 65536);
    // One record is a 16-byte header followed by its data: 16 + 65536 * 16 = 1048592 bytes.
    EXPECT_EQ(mqgsLayerState().ring->writeOffset() - at, 16u + 65536 * 16);
    EXPECT_EQ(headerAt(at).valueA, 0x101u);
    EXPECT_EQ(headerAt(at).valueB, 65536u);

    at = mqgsLayerState().ring->writeOffset();
    mqgsPushGifPacket(1, zeros.data(), 65537);
    // 65537 quadwords become two records. The first carries 65536 and no 0x100 bit; the second
    // starts right behind its data, carries the remaining 1 and has the bit set. A bit on the
    // first record would end the transfer too early.
    EXPECT_EQ(headerAt(at).valueA, 1u);
    EXPECT_EQ(headerAt(at).valueB, 65536u);
    EXPECT_EQ(headerAt(at + 16 + 65536 * 16).valueA, 0x101u);
    EXPECT_EQ(headerAt(at + 16 + 65536 * 16).valueB, 1u);

    // Null data or a count of zero must not write even a header, so the write offset stays where
    // it was.
    at = mqgsLayerState().ring->writeOffset();
    mqgsPushGifPacket(1, nullptr, 5);
    mqgsPushGifPacket(1, zeros.data(), 0);
    EXPECT_EQ(mqgsLayerState().ring->writeOffset(), at);
}

// A GIF tag of three PACKED A+D loops, without its data.
std::array<uint8_t, 16> openTag() {
    std::array<uint8_t, 16> tag{};
    // The format bits, 58 and 59, stay 0, which means PACKED. A path that has read this tag
    // expects three more quadwords.
    const uint64_t low = 3 | uint64_t{1} << 60;  // NLOOP 3, NREG 1
    const uint64_t regs = 0xE;                   // A+D
    std::memcpy(tag.data(), &low, 8);
    std::memcpy(tag.data() + 8, &regs, 8);
    return tag;
}

TEST(MqgsLayer, TheLastChunkOfATransferResetsItsPath) {
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset);
        // The layer is opened anew in each round, because the reset setting is part of the
        // configuration given at the open. It goes out of scope at the end of the round, which
        // lets the next open succeed.
        MqgsConfig config;
        config.resetGifPathAfterTransfer = reset;
        OpenLayer layer(nullptr, config);
        ASSERT_TRUE(layer.ok) << layer.error;
        const std::array<uint8_t, 16> tag = openTag();
        // The transfer ends after the tag with three loops still owed. With the reset the path
        // forgets them and nloop reads 0; without it the 3 remains, and a later transfer could
        // supply the data.
        mqgsPushGifPacket(3, tag.data(), 1);
        uint32_t nloop = 99;
        // Path 3 is index 2 here. The starting value 99 is neither expected result, so a callable
        // that did not run would fail the test.
        mqgsRunOnGsThread([&] { nloop = ActiveGSRenderer->gifPaths[2].nloop; });
        EXPECT_EQ(nloop, reset ? 0u : 3u);
    }
}

TEST(MqgsLayer, VSyncRecordsCarryTheRegistersAndHoldTheProducerAtTheLimit) {
    // Drops events left over from earlier tests, which would upset the order checked below. The
    // callback is installed before the open so that the first idle period is recorded too.
    TimingLog::instance().take();
    mqgsSetTimingCallback(TimingLog::record);
    MqgsConfig config;
    config.maxQueuedVSyncs = 2;
    OpenLayer layer(nullptr, config);
    ASSERT_TRUE(layer.ok) << layer.error;
    write64(layer.registers, 0x00, 0x1234);                   // PMODE
    write64(layer.registers, 0x90, 0xABCDEF);                 // DISPFB2
    write64(layer.registers, 0x1000, 0x1111'2222'0000'0008);  // CSR: only the low word travels
    write64(layer.registers, 0x1080, 0x5555'6666'7777'8888);  // SIGLBLID

    {
        // While the GS thread is held, no vsync can finish. Two fill the limit of 2, and the third
        // has to wait, so it gets its own thread; pushed from here it would block the test before
        // the release.
        GsThreadBlocker blocker;
        mqgsPushVSync(0, 1, 0);
        mqgsPushVSync(1, 1, 0);
        std::atomic<bool> released{false};
        std::thread third([&] {
            mqgsPushVSync(0, 1, 0);
            released.store(true);
        });
        // Gives the third push time to reach the limit while the GS thread is still held. The
        // ProducerHeld event expected below depends on that as well.
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(released.load()) << "the third vsync waits for the first to be done";
        // The release has to come before the join, since the third push returns only after a
        // queued vsync is done.
        blocker.release();
        third.join();
    }
    // Copied on the GS thread behind all three vsyncs, so it holds what the records carried rather
    // than the test's own block.
    GSPrivilegedRegisters seen{};
    mqgsRunOnGsThread([&] { seen = *ActiveGSRenderer->privRegs; });
    mqgsSetTimingCallback(nullptr);
    EXPECT_EQ(seen.PMODE, 0x1234u);
    EXPECT_EQ(seen.DISPFB2, 0xABCDEFu);
    EXPECT_EQ(seen.CSR, 0x8u);
    uint64_t siglblid;
    std::memcpy(&siglblid, reinterpret_cast<const uint8_t*>(&seen) + 0x1080, 8);
    EXPECT_EQ(siglblid, 0x5555'6666'7777'8888u);

    const std::vector<int32_t> events = TimingLog::instance().take();
    // Gives the index of the first event of a kind, or events.size() if there is none. The ASSERT
    // below proves that ProducerReleased occurred, and the two comparisons after it then prove the
    // same for VSyncDone and ProducerHeld, since their indices must be smaller still.
    const auto at = [&](MqgsTimingEvent e) {
        return std::find(events.begin(), events.end(), static_cast<int32_t>(e)) - events.begin();
    };
    ASSERT_LT(at(MqgsTimingEvent::ProducerReleased), static_cast<ptrdiff_t>(events.size()));
    EXPECT_LT(at(MqgsTimingEvent::ProducerHeld), at(MqgsTimingEvent::VSyncDone));
    EXPECT_LT(at(MqgsTimingEvent::VSyncDone), at(MqgsTimingEvent::ProducerReleased));
    EXPECT_EQ(std::count(events.begin(), events.end(), static_cast<int32_t>(MqgsTimingEvent::VSyncDone)), 3);
    EXPECT_LT(at(MqgsTimingEvent::IdleTime), at(MqgsTimingEvent::VSyncBegin));
}

TEST(MqgsLayer, WideVSyncsPresentAtTheOverrideRatio) {
    OpenLayer layer;
    ASSERT_TRUE(layer.ok) << layer.error;
    mqgsSetAspectOverride(14.0f / 9.0f);
    EmuCoreOptions seen;
    // The last argument marks the vsync as wide, and only then does the override ratio apply. The
    // next vsync, without the mark, must go back to the configured ratio and clear the custom one.
    mqgsPushVSync(0, 0, 1);
    mqgsRunOnGsThread([&] { seen = ActiveEmuCoreOptions; });
    EXPECT_EQ(seen.CurrentAspectRatio, 1);
    EXPECT_EQ(seen.CurrentCustomAspectRatio, 14.0f / 9.0f);
    mqgsPushVSync(0, 0, 0);
    mqgsRunOnGsThread([&] { seen = ActiveEmuCoreOptions; });
    EXPECT_EQ(seen.CurrentAspectRatio, 2);  // the configured 4:3
    EXPECT_EQ(seen.CurrentCustomAspectRatio, 0.0f);
    // Leaves no override behind for the tests that follow.
    mqgsSetAspectOverride(0);
}

TEST(MqgsLayer, ConfigurationReachesTheRenderer) {
    OpenLayer layer;
    ASSERT_TRUE(layer.ok) << layer.error;
    MqgsConfig config;
    config.maxAnisotropy = 8;
    config.vsync = false;
    mqgsPostConfig(config);
    // The mode starts at 9 because the expected result is 0: a value that was never filled in must
    // not pass.
    uint8_t anisotropy = 0, vsyncMode = 9;
    mqgsRunOnGsThread([&] {
        anisotropy = ActiveGSOptions.MaxAnisotropy;
        vsyncMode = ActiveGSDevice->vsyncMode;
    });
    EXPECT_EQ(anisotropy, 8);
    EXPECT_EQ(vsyncMode, 0);

    // The render scale is posted only when it changes.
    mqgsRuntimeConfig() = MqgsConfig{};
    const uint64_t before = mqgsLayerState().ring->writeOffset();
    mqgsSetRenderScale(1);
    EXPECT_EQ(mqgsLayerState().ring->writeOffset(), before);
    mqgsSetRenderScale(3);
    float scale = 0;
    mqgsRunOnGsThread([&] { scale = ActiveGSOptions.UpscaleMultiplier; });
    EXPECT_EQ(scale, 3.0f);
    EXPECT_EQ(mqgsRuntimeConfig().upscaleMultiplier, 3);
}

TEST(MqgsLayer, PostsAfterTheCloseBeganAreRefused) {
    OpenLayer layer;
    ASSERT_TRUE(layer.ok) << layer.error;
    // Declared outside the block because the close cannot finish while the blocker holds the GS
    // thread. It is joined only after the blocker is gone.
    std::thread closer;
    {
        // The blocker must be in place before the close begins, since a closing ring would refuse
        // its request.
        GsThreadBlocker blocker;
        closer = std::thread([] { mqgsClose(); });
        while (!mqgsLayerState().ring->isClosed()) std::this_thread::sleep_for(1ms);
        // The ring already refuses posts, yet the layer counts as open until the GS thread has
        // finished.
        EXPECT_TRUE(mqgsIsOpen());

        // The callable holds a second reference to the token. A count of 1 after the call shows
        // that the refused callable was destroyed rather than kept in the ring.
        auto token = std::make_shared<int>(0);
        bool ran = false;
        mqgsRunOnGsThread([token, &ran] { ran = true; });
        EXPECT_FALSE(ran);
        EXPECT_EQ(token.use_count(), 1);  // the callable was destroyed

        // The outputs start with recognisable values, because a refused readback has to leave the
        // caller's pixels and sizes as they were.
        std::vector<uint8_t> pixels{1, 2, 3};
        int32_t width = 7, height = 8;
        EXPECT_FALSE(mqgsReadback(pixels, width, height, 0, 0));
        EXPECT_EQ(pixels.size(), 3u);
        EXPECT_EQ(width, 7);
        mqgsPostConfig(MqgsConfig{});  // the copy is freed, not leaked
        mqgsPushVSync(0, 0, 0);        // refused, so nothing waits for it
        mqgsBurstArm(1, -1, 0);
    }
    closer.join();
    EXPECT_FALSE(mqgsIsOpen());

    // Once the layer is fully closed a request is still dropped, and the call returns instead of
    // waiting for a thread that is gone.
    bool ran = false;
    mqgsRunOnGsThread([&] { ran = true; });
    EXPECT_FALSE(ran);
}

TEST(MqgsLayer, EmptyCallablesAndClosesFromTheGsThreadReturn) {
    OpenLayer layer;
    ASSERT_TRUE(layer.ok) << layer.error;
    mqgsRunOnGsThread({});
    bool closed = true;
    // A close waits for the GS thread to end, which that thread cannot do for itself, so the call
    // answers false and the layer stays open. Starting closed at true shows that the answer really
    // came from the call.
    mqgsRunOnGsThread([&] { closed = mqgsClose(); });
    EXPECT_FALSE(closed);
    EXPECT_TRUE(mqgsIsOpen());
    bool ran = false;
    mqgsRunOnGsThread([&] { ran = true; });
    EXPECT_TRUE(ran);
}

// The renderer's console lines reach the log callback with the layer's severities: errors below the warning level,
// warnings, then everything up to info; developer detail stays out.
// The GS thread may log at the same time; only this test's one-letter lines are kept.
std::mutex g_logMutex;
std::vector<std::pair<int32_t, std::string>> g_logLines;
void recordLogLine(int32_t severity, const char* text) {
    std::lock_guard lock(g_logMutex);
    if (std::strlen(text) == 1) g_logLines.emplace_back(severity, text);
}

TEST(MqgsLayer, ConsoleLinesReachTheLogCallbackBySeverity) {
    OpenLayer layer;
    ASSERT_TRUE(layer.ok) << layer.error;
    mqgsSetLogCallback(recordLogLine);
    g_logLines.clear();
    // One line per level, in falling severity. The comparison of whole vectors checks the order
    // too, and "d" must be missing from the result.
    ConsoleWrite(kLevelError, kColorError, "e");
    ConsoleWrite(kLevelWarning, kColorWarning, "w");
    ConsoleWrite(kLevelInfo, kColorDefault, "i");
    ConsoleWrite(kLevelDev, kColorDefault, "d");
    mqgsSetLogCallback(nullptr);
    const std::vector<std::pair<int32_t, std::string>> expected = {
        {kMqgsLogError, "e"}, {kMqgsLogWarning, "w"}, {kMqgsLogInfo, "i"}};
    EXPECT_EQ(g_logLines, expected);
}

TEST(MqgsLayer, ThePresentLogIsWrittenAtClose) {
    testing_support::TempDir dir;
    const std::string path = (dir / "present.csv").string();
    mqgsSetStartupSwitches(false, false, path);
    // Nothing is open yet, so this close answers false, although a log path is already set.
    EXPECT_FALSE(mqgsClose());
    EXPECT_FALSE(std::filesystem::exists(path)) << "a close when closed writes nothing";
    {
        // The log is written when the layer closes, which happens as this object goes out of
        // scope. The file is therefore read only after the block.
        OpenLayer layer;
        ASSERT_TRUE(layer.ok) << layer.error;
        mqgsPushVSync(1, 0, 0);
        mqgsPushVSync(0, 0, 0);
    }
    // The path stays set across opens, so it is taken away here; otherwise later tests would write
    // logs as well.
    mqgsSetStartupSwitches(false, false, std::nullopt);
    std::ifstream in(path);
    std::string header, first, second, extra;
    std::getline(in, header);
    std::getline(in, first);
    std::getline(in, second);
    EXPECT_EQ(header, "ns,field,vsync_us");
    // Rows keep the order of the pushes, and the middle column is the first argument of
    // mqgsPushVSync: 1, then 0. The last check makes sure that no third row follows.
    EXPECT_NE(first.find(",1,"), std::string::npos) << first;
    EXPECT_NE(second.find(",0,"), std::string::npos) << second;
    EXPECT_FALSE(std::getline(in, extra));
}

TEST(MqgsLayer, OpeningFromTheEnvironment) {
    testing_support::TempDir resources;
    // The open only needs to find this file, so a single newline will do as its content.
    resources.write("shaders/dx11/tfx.fx", "\n");
    std::array<uint8_t, kMqgsPrivilegedBlockBytes> block;
    // 0xAA here and 77 below are markers that show whether an open has cleared the block and the
    // frame counter.
    block.fill(0xAA);
    std::atomic<uint64_t> frames{77};
    MqgsRuntimeLink link;
    link.privilegedBlock = block.data();
    link.completedFrames = &frames;
    {
        const ScopedEnv env{{"ORUN_MQGS", nullptr}};
        EXPECT_FALSE(mqgsOpenFromEnvironment(link));
        EXPECT_EQ(block[0], 0xAA) << "nothing is touched when the layer is not asked for";
        EXPECT_EQ(frames.load(), 77u);
    }
    {
        // ORUN_MQGS set to empty text still asks for the layer, unlike an unset variable. The open
        // is therefore tried, fails on the missing folder and reports the reason on standard
        // error.
        const ScopedEnv env{{"ORUN_MQGS", ""}, {"ORUN_MQGS_RESOURCES", "/nonexistent"}, {"ZOR7_VSYNC", nullptr}};
        testing::internal::CaptureStderr();
        EXPECT_FALSE(mqgsOpenFromEnvironment(link));
        EXPECT_NE(testing::internal::GetCapturedStderr().find(
                      "[GS] Direct3D 11 initialization failed: GS shaders not found (expected /nonexistent/"),
                  std::string::npos);
    }
    const ScopedEnv env{{"ORUN_MQGS", "1"},  {"ORUN_MQGS_RESOURCES", resources.path().c_str()},
                        {"ZOR7_AF", "4"},    {"ZOR7_AA", "fxaa"},
                        {"ZOR7_VSYNC", "1"}, {"ZOR7_HIDDEN_PROBE", nullptr}};
    link.resolutionMultiplier = 2;
    // Filled again so that the zero checked below can only come from this open, not from the
    // failed one.
    block.fill(0xAA);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(mqgsOpenFromEnvironment(link));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[GS] Direct3D 11 enabled (internal raster scale 2x)\n[GS] AA=FXAA AF=4\n[GS] VSync on\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(frames.load(), 0u);
    mqgsPushVSync(0, 0, 0);
    mqgsPushVSync(1, 0, 0);
    // An empty callable still waits for its turn, so both vsyncs have been counted when it
    // returns.
    mqgsRunOnGsThread([] {});
    EXPECT_EQ(frames.load(), 2u);
    EXPECT_EQ(mqgsRuntimeConfig().maxAnisotropy, 4);
    // No OpenLayer is involved here, so the test closes by hand. It must do so before block and
    // frames go out of scope, because the link gave the layer pointers to both.
    mqgsClose();
    mqgsSetTimingCallback(nullptr);
    mqgsSetLogCallback(nullptr);
}

}  // namespace
