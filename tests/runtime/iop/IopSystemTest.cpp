/*
 * Checks how an IopSystem loads modules, decides which RPC server ids are served and turns EE
 * cycles into IOP time, all against a fake host whose log the tests read back. Loading or stopping
 * a module changes its load count, which in turn decides whether its service's SIDs count as
 * served. Cycles arrive through handOffEeCycles at eight EE cycles to one IOP cycle: inline they
 * are run within the call, and in threaded mode they join a budget that the IOP thread works off.
 * In threaded mode the tests hold iop.lock() whenever they touch the emulator. The last test plays
 * a voice in both modes and counts the sound produced.
 */
#include "runtime/iop/IopSystem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/iop/IopSystemState.h"
#include "tests/runtime/iop/FakeIopHost.h"
#include "tests/runtime/iop/Spu2Script.h"

namespace {

using namespace orun::iop;
using iop_test::FakeIopHost;
using testing::ElementsAre;
using testing::Pair;

constexpr uint32_t kLibSdSid = 0x8000'0701;
constexpr uint32_t kMcservSid = 0x8000'0400;
constexpr uint32_t kDbcmanSid = 0x8000'1300;

struct IopSystemTest : testing::Test {
    // Must stay declared before iop, which is built from it: members are constructed in this order
    // and destroyed in reverse.
    FakeIopHost host;
    IopSystem iop{host};

    int32_t loadCount(const std::string& name) {
        // Uses find so that asking does not add an entry. A module that was not loaded and one
        // whose count fell to zero both read as 0. No lock is taken, so this suits the inline
        // tests that call it.
        const auto& counts = iop.state().moduleTable.loadCounts;
        const auto it = counts.find(name);
        return it == counts.end() ? 0 : it->second;
    }
    uint64_t iopClock() {
        // The IOP thread may be advancing the clock in threaded mode, so the read happens under
        // the lock, which is released on return.
        const auto hold = iop.lock();
        return iop.emulator().clock;
    }
};

// The service object exists before the load, but its SID counts as served only once its module has
// been loaded. A rom0 path with a provider leaves no log line, while the cdrom0 paths and
// rom0:DAEMON below report a failed open first.
TEST_F(IopSystemTest, Rom0ModuleOfACoreServiceLoadsQuietlyAndMakesItEligible) {
    EXPECT_FALSE(iop.hasRpcServer(kLibSdSid));
    const IopModuleLoadResult loaded = iop.loadModule("rom0:LIBSD", nullptr, 0);
    EXPECT_TRUE(loaded.handled);
    EXPECT_EQ(loaded.moduleId, IopModuleTable::kFirstHleId);
    EXPECT_EQ(loaded.moduleResult, 0);
    EXPECT_TRUE(host.logLines.empty());
    EXPECT_EQ(loadCount("libsd"), 1);
    EXPECT_TRUE(iop.hasRpcServer(kLibSdSid));
    ASSERT_NE(iop.serviceFor(kLibSdSid), nullptr);
    EXPECT_EQ(iop.serviceFor(kLibSdSid)->name(), "libsd");
    EXPECT_FALSE(iop.hasRpcServer(kMcservSid)) << "mcserv is not loaded";
}

TEST_F(IopSystemTest, GuestRpcServersCountAsServed) {
    EXPECT_FALSE(iop.hasRpcServer(0x1234));
    // Written straight into the SIF table, as if guest code had registered it. The function
    // address is left at its default of 0, so the entry alone must not make the SID served.
    iop.emulator().sif.rpcServers[0x1234] = {.sid = 0x1234, .ownerPriority = 10};
    EXPECT_FALSE(iop.hasRpcServer(0x1234)) << "a server without a function serves nothing";
    iop.emulator().sif.rpcServers[0x1234].function = 0x2'0000;
    EXPECT_TRUE(iop.hasRpcServer(0x1234));
}

TEST_F(IopSystemTest, FileModulesFallBackToTheirProviderAndAreReportedOnce) {
    const std::string path = "cdrom0:\\MODULES\\DBCMAN.IRX;1";
    EXPECT_GT(iop.loadModule(path, nullptr, 0).moduleId, 0);
    EXPECT_GT(iop.loadModule(path, nullptr, 0).moduleId, 0);
    // The failed open is logged at each attempt, but the fallback notice only the first time for a
    // path, so two loads give three lines.
    const std::pair<int32_t, std::string> unreadable{2, "[IOP] failed to open IRX '" + path + "'"};
    EXPECT_THAT(host.logLines, ElementsAre(unreadable,
                                           Pair(1, "[IOP:HLE] fallback module='" + path +
                                                       "' physical IRX unavailable; using registered HLE provider"),
                                           unreadable));
    // Device, directories, extension and version suffix are dropped and the rest is lower-cased,
    // so this path counts under "dbcman".
    EXPECT_EQ(loadCount("dbcman"), 2);
    EXPECT_TRUE(iop.hasRpcServer(kDbcmanSid));
}

TEST_F(IopSystemTest, ModulesNobodyProvidesAreReportedAsLoadFailures) {
    const IopModuleLoadResult failed = iop.loadModule("cdrom0:\\MODULES\\UNKNOWN.IRX", nullptr, 0);
    EXPECT_TRUE(failed.handled);
    EXPECT_LT(failed.moduleId, 1);
    iop.loadModule("rom0:DAEMON", nullptr, 0);
    EXPECT_THAT(host.logLines,
                ElementsAre(Pair(2, "[IOP] failed to open IRX 'cdrom0:\\MODULES\\UNKNOWN.IRX'"),
                            Pair(2,
                                 "[IOP:load-failed] module='cdrom0:\\MODULES\\UNKNOWN.IRX' no HLE provider accepted "
                                 "the module; physical IRX was not loaded"),
                            Pair(2, "[IOP] failed to open IRX 'rom0:DAEMON'"),
                            Pair(2,
                                 "[IOP:load-failed] module='rom0:DAEMON' no HLE provider accepted the module; "
                                 "physical IRX was not loaded")));
    // An empty path still comes back as handled, so a caller has to look at the -1 in moduleId to
    // see the failure.
    const IopModuleLoadResult unparsable = iop.loadModule("", nullptr, 0);
    EXPECT_TRUE(unparsable.handled);
    EXPECT_EQ(unparsable.moduleId, -1);
    EXPECT_EQ(unparsable.moduleResult, -1);
}

TEST_F(IopSystemTest, FallbackLogHoldsAtMost32Paths) {
    // Each path is different, so the once-per-path rule suppresses none of them and only the limit
    // can hold the count below 40.
    for (int i = 0; i < 40; ++i) iop.loadModule("cdrom0:\\M" + std::to_string(i) + ".IRX", nullptr, 0);
    // The colon in the prefix matters: the failed-open lines begin with "[IOP]" and would
    // otherwise be counted too.
    const auto fallbackLines = std::count_if(host.logLines.begin(), host.logLines.end(),
                                             [](const auto& line) { return line.second.starts_with("[IOP:"); });
    EXPECT_EQ(fallbackLines, 32);
}

// Claims the same SID as libsd but names no module, which makes it eligible from the start without
// any load.
struct ClashingService final : detail::IopService {
    std::string name() const override { return "clash"; }
    std::vector<uint32_t> sids() const override { return {kLibSdSid}; }
    std::vector<std::string_view> moduleNames() const override { return {}; }
    IopRpcResult handleRpc(const IopRpcCall&) override { return {}; }
};

TEST_F(IopSystemTest, ASidClaimedTwiceEmptiesTheMap) {
    iop.state().services.push_back(std::make_unique<ClashingService>());
    // Pushing a service into the list does not update the SID map, so it has to be rebuilt by hand
    // here.
    iop.registerServiceSids();
    EXPECT_TRUE(iop.hasRpcServer(kLibSdSid)) << "a service naming no module is always eligible";
    iop.loadModule("rom0:MCSERV", nullptr, 0);
    EXPECT_TRUE(iop.hasRpcServer(kMcservSid));
    // Until now libsd was not loaded and its claim did not count. This load makes both claims
    // eligible at once, and the clash drops the whole map, including the unrelated mcserv SID.
    iop.loadModule("rom0:LIBSD", nullptr, 0);
    EXPECT_FALSE(iop.hasRpcServer(kMcservSid));
    EXPECT_FALSE(iop.hasRpcServer(kLibSdSid));
    EXPECT_EQ(iop.state().lastError, "duplicate IOP SID 0x80000701 in core services");
}

TEST_F(IopSystemTest, StoppingAnHleModuleLoadedTwiceKeepsItUntilTheSecondStop) {
    // The second load returns the same id and raises the count to 2, so each stop takes off one
    // and only the second makes the SID unserved.
    const int32_t id = iop.loadModule("rom0:LIBSD", nullptr, 0).moduleId;
    EXPECT_EQ(iop.loadModule("rom0:LIBSD", nullptr, 0).moduleId, id);
    // Starts at 7 so that the 0 checked below must have been written by stopModule.
    int32_t result = 7;
    EXPECT_TRUE(iop.stopModule(id, &result));
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(iop.hasRpcServer(kLibSdSid));
    EXPECT_TRUE(iop.stopModule(id, nullptr));
    EXPECT_FALSE(iop.hasRpcServer(kLibSdSid));
    EXPECT_EQ(loadCount("libsd"), 0);
    EXPECT_FALSE(iop.stopModule(id, &result)) << "neither the table nor the emulator knows it now";
}

TEST_F(IopSystemTest, ResetForgetsModulesAndTime) {
    iop.loadModule("rom0:LIBSD", nullptr, 0);
    // 80 EE cycles are 10 IOP cycles, so the clock has moved before the reset and the 0 below
    // means something.
    iop.handOffEeCycles(80);
    iop.reset();
    EXPECT_EQ(loadCount("libsd"), 0);
    EXPECT_FALSE(iop.hasRpcServer(kLibSdSid));
    EXPECT_EQ(iopClock(), 0u);
    EXPECT_EQ(iop.loadModule("rom0:LIBSD", nullptr, 0).moduleId, IopModuleTable::kFirstHleId);
}

TEST_F(IopSystemTest, InlineHandOffKeepsTheEeCycleRemainder) {
    EXPECT_FALSE(iop.lock().ownsLock()) << "inline, the lock holds nothing";
    // 12 = 1 x 8 + 4: one IOP cycle runs and 4 EE cycles are kept. The next 4 complete another 8,
    // so no time is lost to rounding between hand-offs.
    iop.handOffEeCycles(12);
    EXPECT_EQ(iopClock(), 1u);
    EXPECT_EQ(iop.emulator().eeCycleRemainder, 4u);
    iop.handOffEeCycles(4);
    EXPECT_EQ(iopClock(), 2u);
    EXPECT_EQ(iop.emulator().eeCycleRemainder, 0u);
    EXPECT_FALSE(iop.state().threadRunning);
    EXPECT_EQ(iop.state().eeCalls, 0u);
}

TEST_F(IopSystemTest, JvsInputsArePackedPerPlayerAndCoinsAdded) {
    // Input words are replaced by each call while coins add up: 2 + 0 + 1 gives the 3 pulses
    // checked below.
    iop.setJvsInputs({{0x8201, 0x1234, 0x0056}, {0x0001, 0xFFFF, 0xFFFF}}, 2);
    iop.setJvsInputs({{0, 0, 0}, {0, 0, 0}}, 0);
    iop.setJvsInputs({{0x8201, 0x1234, 0x0056}, {0x0001, 0xFFFF, 0xFFFF}}, 1);
    const auto& jvs = iop.bus().jvs;
    // Each player's three 16-bit values fill the low 48 bits of one word, the first value
    // uppermost.
    EXPECT_EQ(jvs.inputWords[0].load(), 0x8201'1234'0056u);
    EXPECT_EQ(jvs.inputWords[1].load(), 0x0001'FFFF'FFFFu);
    EXPECT_EQ(jvs.coinPulses.load(), 3u);
}

// Up to 10 s: the IOP thread under ThreadSanitizer on a busy machine needs far more than it would alone.
template <typename Predicate>
bool waitFor(Predicate done) {
    // The condition is tested once more after the loop, so it has to stay true once reached. The
    // callers hold no system lock while they wait here.
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

TEST_F(IopSystemTest, ThreadWorksOnlyOnBacklogsOf0x4000EeCycles) {
    iop.setThreaded(true);
    {
        const auto hold = iop.lock();
        EXPECT_TRUE(hold.ownsLock());
        EXPECT_TRUE(iop.lock().ownsLock()) << "the system mutex is recursive";
    }
    // One cycle short of the threshold. The hand-off starts the thread, but the thread must leave
    // this backlog alone.
    iop.handOffEeCycles(0x3FFF);
    EXPECT_TRUE(iop.state().threadRunning);
    // Gives the thread time to do the wrong thing; without the pause the zero checks could pass
    // before it had run at all.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(iopClock(), 0u) << "a backlog of 0x3FFF idles";
    EXPECT_EQ(iop.state().processedEeCycles, 0u);

    // The single cycle brings the backlog to 0x4000 = 16,384 EE cycles, and the thread then takes
    // all of it: 16,384 / 8 = 2,048 IOP cycles.
    iop.handOffEeCycles(1);
    EXPECT_TRUE(waitFor([&] { return iop.state().processedEeCycles == 0x4000; }));
    EXPECT_EQ(iopClock(), 2048u);
    EXPECT_EQ(iop.state().maxLagEeCycles, 0x4000u);
    EXPECT_GE(iop.state().eeCalls, 3u);

    iop.state().stopThread();
    EXPECT_FALSE(iop.state().threadRunning);
    iop.state().stopThread();  // nothing left to stop
    // 0x8001 = 8 x 0x1000 + 1, so the clock gains 0x1000 and one EE cycle remains. The processed
    // total runs on across the restart: 0x4000 + 0x8001 = 0xC001.
    iop.handOffEeCycles(0x8001);
    EXPECT_TRUE(iop.state().threadRunning) << "the next hand-off starts it again";
    EXPECT_TRUE(waitFor([&] { return iop.state().processedEeCycles == 0xC001; }));
    const auto hold = iop.lock();
    EXPECT_EQ(iop.emulator().clock, 2048u + 0x1000u);
    EXPECT_EQ(iop.emulator().eeCycleRemainder, 1u);
}

TEST_F(IopSystemTest, StopThreadOnASystemThatNeverStartedOneDoesNothing) {
    // Choosing threaded mode starts no thread by itself; the first hand-off does.
    iop.setThreaded(true);
    iop.state().stopThread();
    EXPECT_FALSE(iop.state().threadRunning);
    EXPECT_FALSE(iop.state().stopRequested);
}

TEST_F(IopSystemTest, ResetStopsTheThreadAndClearsTheBudget) {
    iop.setThreaded(true);
    // Far below 0x4000, so the grant is still unworked when reset comes and has to be cleared by
    // it.
    iop.handOffEeCycles(0x100);
    ASSERT_TRUE(iop.state().threadRunning);
    iop.reset();
    EXPECT_FALSE(iop.state().threadRunning);
    EXPECT_EQ(iop.state().grantedEeCycles, 0u);
}

// ---- The sound clock ----

// Counts the stereo frames the SPU2 mix hands to the host.
struct CountingHost : FakeIopHost {
    // Atomic because in the threaded run the mix may be submitted from the IOP thread.
    std::atomic<uint64_t> frames{0};
    void submitAudio(const int16_t*, size_t count) override { frames += count; }
};

// 600 vblanks of EE time handed over as the EE scheduler hands them (2,048 EE cycles at a time), with one EE RPC
// call per vblank that has the IOP run a thread first (2,048 IOP cycles ahead of the EE, as the demo's I/O call
// does every frame), and a voice playing: the SPU2 produces 48,000 x 4,915,299 / 294,912,000 = 800.016 samples a
// vblank, 480,009.7 in all, whatever the IOP ran ahead.
TEST(IopSoundClock, TheSpu2Makes800SamplesAVblankOfEeTimeInBothModes) {
    constexpr uint64_t kEeCyclesPerVblank = 4'915'299, kHandOff = 2048, kVblanks = 600;
    constexpr uint32_t kLoop = 0x2000;  // b . / nop: a thread that is always busy
    for (const bool threaded : {false, true}) {
        SCOPED_TRACE(threaded ? "threaded" : "inline");
        CountingHost host;
        IopSystem iop{host};
        iop.setThreaded(threaded);
        detail::IopThread* busy = nullptr;
        {
            const auto hold = iop.lock();
            detail::IopEmulator::Impl& emulator = iop.emulator();
            // The branch has offset -1, counted from its delay slot, so it jumps to itself; the
            // zero word after it is the nop in that slot.
            emulator.bus.write32(kLoop, 0x1000'FFFF);
            emulator.bus.write32(kLoop + 4, 0);
            busy = &emulator.kernel.threads[1];
            busy->id = 1;
            busy->priority = busy->initialPriority = 10;
            busy->cpu.pc = kLoop;
            // Delayed with a wake time that does not come, so the thread stays off the CPU except
            // when the loop below readies it.
            busy->state = detail::IopThreadState::Delayed;
            busy->wakeTime = detail::IopEmulator::Impl::kNever;
            spu2_test::Spu2Script script(emulator.bus);
            const spu2_test::AdpcmBlock loop = spu2_test::adpcmBlock(0x00, 0x07, {7, 9, 7, 9});  // a looping block
            script.upload(1, 0x3000, loop);
            script.listenTo(0);
            script.playHeld(1, 0, 0x3000, 0x1000);
        }
        IopRpcCall call;
        call.sid = 0x7A56'0001;
        for (uint64_t vblank = 0; vblank < kVblanks; ++vblank) {
            // 4,915,299 = 2,400 x 2,048 + 99, so a vblank takes 2,401 hand-offs and min trims the
            // last to 99 cycles.
            for (uint64_t given = 0; given < kEeCyclesPerVblank; given += kHandOff)
                iop.handOffEeCycles(std::min(kHandOff, kEeCyclesPerVblank - given));
            const auto hold = iop.lock();
            // Ready and next in line only for the length of the RPC call, then parked again, so
            // that the IOP gets ahead of the EE by one slice per vblank.
            busy->state = detail::IopThreadState::Ready;
            busy->runNext = true;
            iop.emulator().callRpc(call);
            busy->state = detail::IopThreadState::Delayed;
        }
        // The IOP thread leaves a backlog below 0x4000 EE cycles (under three samples) for later.
        ASSERT_TRUE(waitFor([&] { return iop.state().grantedEeCycles - iop.state().processedEeCycles < 0x4000; }));
        const auto hold = iop.lock();
        // Samples still in the emulator's buffer have not reached the host yet, so they are added.
        // The buffer interleaves left and right, hence the division by 2.
        const uint64_t produced = host.frames + iop.emulator().samples.size() / 2;
        // Dividing by 8 turns EE cycles into IOP cycles and 768 IOP cycles make one sample. The
        // tolerance of 8 covers the backlog the thread may leave, but not a drift that grows with
        // each vblank.
        constexpr double kDue = double(kVblanks * kEeCyclesPerVblank) / 8 / 768;
        EXPECT_NEAR(static_cast<double>(produced), kDue, 8.0);
        EXPECT_NE(iop.bus().spu2.cores[1].voices[0].phase, detail::Spu2Phase::Off) << "the voice played throughout";
    }
}

}  // namespace
