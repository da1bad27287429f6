// corvane's run: the demo under the probe switches, the thread exit of its guest, failures on the game thread, and
// the core services as the guest module reaches them through the host-service table.

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>

#include "runtime/core/HostServiceBindings.h"
#include "runtime/core/PS2Runtime.h"
#include "runtime/iop/IopSystemState.h"
#include "tests/runtime/core/RecordingWindowLayer.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testing_support::runProcess;
using testing_support::TempDir;

const std::vector<std::string> kProbe = {"DISPLAY=", "WAYLAND_DISPLAY=", "ZOR7_HIDDEN_PROBE=1"};

// A folder with demo.elf and the given guest module as zor7-guest.dll.
void prepare(const TempDir& dir, const fs::path& guest) {
    fs::copy_file(fs::path(DEMO_DIR) / "demo.elf", dir / "demo.elf");
    fs::copy_file(guest, dir / "zor7-guest.dll");
}

testing_support::ProcessResult runDemo(const TempDir& dir, const char* stopTick) {
    std::vector<std::string> env = kProbe;
    env.push_back(std::string("ZOR7_STOP_TICK=") + stopTick);
    return runProcess({CORVANE_BIN, "demo.elf"}, dir.path(), env, std::chrono::seconds(30));
}

TEST(RunLoop, ProbeRunStopsAtTheTickAsked) {
    TempDir dir;
    prepare(dir, fs::path(DEMO_DIR) / "zor7-guest.dll");
    const auto r = runDemo(dir, "30");
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Starting execution at address 0x2001f0\n"));
    // The frame loop sees the tick once a frame, so a loaded machine may see it one or two vblanks late.
    const auto stop = r.err.find("[ZOR7 PROBE] stopped at tick ");
    ASSERT_NE(stop, std::string::npos) << r.err;
    EXPECT_GE(std::stoul(r.err.substr(stop + std::strlen("[ZOR7 PROBE] stopped at tick "))), 30u);
    EXPECT_THAT(r.out, HasSubstr("Game thread returned. PC=0x"));
    EXPECT_THAT(r.out, testing::EndsWith("[run] exiting loop\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("reached pc=0")));  // the demo's main thread draws on
}

// A stop that hangs (the test hook) is cut short by a second stop signal: the process ends at once, with 128 + the
// signal's number.
TEST(RunLoop, ASecondStopSignalWhileTheStopRunsEndsTheProcessAtOnce) {
    TempDir dir;
    prepare(dir, fs::path(DEMO_DIR) / "zor7-guest.dll");
    std::vector<std::string> env = kProbe;
    env.push_back("ZOR7_TEST_HANG_STOP=1");
    testing_support::BackgroundProcess corvane({CORVANE_BIN, "demo.elf"}, dir.path(), env, std::chrono::seconds(60));
    const auto waitFor = [&](const std::function<bool()>& seen) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!seen() && corvane.running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return seen();
    };
    ASSERT_TRUE(waitFor([&] { return corvane.out().find("Starting execution at") != std::string::npos; }));
    ASSERT_TRUE(corvane.sendSignal(SIGTERM));
    ASSERT_TRUE(waitFor([&] {
        return corvane.err().find("[ZOR7 PROBE] the stop sequence hangs") != std::string::npos;
    })) << corvane.err();
    ASSERT_TRUE(corvane.sendSignal(SIGTERM));
    const testing_support::ProcessResult r = corvane.wait();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 128 + SIGTERM);
}

// What a plain run prints: the start lines, the demo's greeting and the game's events, each a line of its own, with
// no more than 40 of them before the first frame; the demo's lines of every vblank only with ZOR7_DEMO_TRACE=1.
TEST(RunLoop, TheStartUpOutputIsShortAndEachLineStandsAlone) {
    TempDir dir;
    prepare(dir, fs::path(DEMO_DIR) / "zor7-guest.dll");
    fs::create_directory(dir / "arcade-boot");
    fs::copy_file(fs::path(DEMO_DIR) / "arcade-boot/RQLOCORE.IRX", dir / "arcade-boot/RQLOCORE.IRX");
    const auto lines = [](const std::string& text) {
        std::vector<std::string> all;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) all.push_back(line);
        return all;
    };
    // A bracketed tag inside a line, not after a blank, is a line that ran into the one before it.
    const auto runTogether = [](const std::string& line) {
        for (size_t at = line.find('[', 1); at != std::string::npos; at = line.find('[', at + 1))
            if (line[at - 1] != ' ') return true;
        return false;
    };

    // Up to the first frame: the display set-up's DMA send and the first frame's two (the cube, the sprite), a
    // line and its chain's head line each. The frame loop may see the stop tick a few frames later.
    const auto firstFrame = runDemo(dir, "1");
    ASSERT_EQ(firstFrame.exitCode, 0) << firstFrame.err;
    std::vector<std::string> beforeFrame;
    int heads = 0;
    for (const std::string& line : lines(firstFrame.out)) {
        if (heads == 3) break;
        beforeFrame.push_back(line);
        if (line.rfind("[sceDmaSend:head] ", 0) == 0) ++heads;
    }
    EXPECT_EQ(heads, 3) << firstFrame.out;
    EXPECT_LE(beforeFrame.size() + lines(firstFrame.err).size(), 40u) << firstFrame.out << firstFrame.err;
    EXPECT_THAT(firstFrame.out, HasSubstr("Corvane demo: the guest's printf greets 2 players\n"));

    const auto play = runDemo(dir, "130");  // past the I/O module's load
    ASSERT_EQ(play.exitCode, 0) << play.err;
    EXPECT_THAT(play.out, HasSubstr("\n[SifInitRpc] Initialized\n"));
    for (const std::string& line : lines(play.out + play.err)) EXPECT_FALSE(runTogether(line)) << line;
    EXPECT_THAT(play.out, Not(HasSubstr("main thread: vblank")));
    EXPECT_THAT(play.out, Not(HasSubstr("worker thread: took")));
    EXPECT_THAT(play.err, Not(HasSubstr("failed to open IRX")));
}

// With ORUN_MQGS the renderer layer opens for the run, on the game window when a display exists (the test run
// provides Xvfb), and closes at its end.
TEST(RunLoop, TheRendererLayerOpensOnTheGameWindowWhenAsked) {
    TempDir dir;
    prepare(dir, fs::path(DEMO_DIR) / "zor7-guest.dll");
    const char* display = std::getenv("DISPLAY");
    const bool windowed = display && display[0] != '\0';
    // The Direct3D 11 request is served by the Vulkan device, which presents into a child of the game window.
    std::vector<std::string> env = {"ZOR7_HIDDEN_PROBE=1", "ZOR7_STOP_TICK=20", "ORUN_MQGS=1"};
    if (!windowed) env.push_back("DISPLAY=");
    const auto r = runProcess({CORVANE_BIN, "demo.elf"}, dir.path(), env, std::chrono::seconds(60));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.err,
                HasSubstr(windowed ? "[GS] D3D11 target: isolated child window\n" : "[GS] D3D11 target: offscreen\n"));
    EXPECT_THAT(r.err, HasSubstr("[GS] Direct3D 11 is not available on this platform; using Vulkan ("));
    EXPECT_THAT(r.err, HasSubstr("[GS] Direct3D 11 enabled (internal raster scale 1x)\n[GS] AA=off AF=0\n"
                                 "[GS] VSync off\n"));
    EXPECT_THAT(r.out, testing::EndsWith("[run] exiting loop\n"));
}

// A guest whose main entry returns: the run ends there, with exit code 0, without a stop tick.
TEST(RunLoop, TheRunEndsWhenTheGuestsMainEntryReturns) {
    TempDir dir;
    prepare(dir, fs::path(TEST_GUEST_DIR) / "failing_2.so");
    const auto r = runProcess({CORVANE_BIN, "demo.elf"}, dir.path(), kProbe, std::chrono::seconds(60));
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto exitLine = r.out.find("Game thread returned. PC=0x");
    EXPECT_THAT(r.err, HasSubstr("[EeScheduler] thread 1 reached pc=0 from branch_pc=0x0 ra=0x0; treating as thread "
                                 "exit\n"));
    ASSERT_NE(exitLine, std::string::npos) << r.out;
    EXPECT_THAT(r.out, testing::EndsWith("[run] exiting loop\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("[ZOR7 PROBE] stopped at tick")));
}

TEST(RunLoop, RawMouseInputIsRegisteredOnlyWhenAsked) {
    TempDir dir;
    prepare(dir, fs::path(DEMO_DIR) / "zor7-guest.dll");
    std::vector<std::string> env = kProbe;
    env.push_back("ZOR7_STOP_TICK=5");
    const auto plain = runProcess({CORVANE_BIN, "demo.elf"}, dir.path(), env, std::chrono::seconds(30));
    EXPECT_THAT(plain.err, Not(HasSubstr("Raw Input")));

    env.push_back("ZOR7_TEST_RAW_MOUSE=1");
    const auto r = runProcess({CORVANE_BIN, "demo.elf"}, dir.path(), env, std::chrono::seconds(30));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Whether a mouse can be opened depends on the machine; without one the reason follows.
    const bool ready = r.err.find("[ZOR7 INPUT] Raw Input ready\n") != std::string::npos;
    const bool failed = r.err.find("[ZOR7 INPUT] Raw Input registration failed\n[ZOR7 INPUT] ") != std::string::npos;
    EXPECT_TRUE(ready != failed) << r.err;
}

// A play-mode run without a display, of a guest whose main returns: the sight cursor of ZOR7_SIGHT is installed at
// start, and settings nobody changed are not written to the settings file at the end.
TEST(RunLoop, PlayModeInstallsTheSightCursorAndLeavesUnchangedSettingsUnwritten) {
    TempDir dir;
    prepare(dir, fs::path(TEST_GUEST_DIR) / "failing_2.so");
    const std::vector<std::string> env = {"DISPLAY=", "WAYLAND_DISPLAY=", "ZOR7_PLAY=1", "ZOR7_SIGHT=blue-circle",
                                          "ZOR7_PAUSE_SETTINGS=" + (dir / "settings.ini").string()};
    const auto r = runProcess({CORVANE_BIN, "demo.elf"}, dir.path(), env, std::chrono::seconds(60));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("[ZOR7 SIGHT] cursor blue-circle installed\n"));
    EXPECT_FALSE(fs::exists(dir / "settings.ini"));
    EXPECT_THAT(r.out, testing::EndsWith("[run] exiting loop\n"));
}

// A slot past the core services whose service is not built yet; 0 when every one is.
uint32_t unbuiltSlot() {
    const HostServiceTable unbuilt = buildHostServiceTable({}, {}, {});
    for (uint32_t slot = kFirstStubSlot; slot < kHostServiceCount; ++slot)
        if (hostServiceTable().services[slot] == unbuilt.services[slot]) return slot;
    return 0;
}

TEST(RunLoop, FailureOnTheGameThreadIsReportedAndEndsTheRunWithAnError) {
    const uint32_t slot = unbuiltSlot();
    const struct {
        const char* guest;
        std::string message;
    } cases[] = {
        {"failing_0.so", "Error during program execution: Unimplemented host service called: " +
                             std::string(hostServiceName(slot)) + " (slot " + std::to_string(slot) + ")\n"},
        {"failing_1.so", "Error during program execution: the guest gave up\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.guest);
        if (slot == 0 && c.guest == cases[0].guest) continue;  // every service is built
        TempDir dir;
        prepare(dir, fs::path(TEST_GUEST_DIR) / c.guest);
        std::vector<std::string> env = kProbe;
        env.push_back("TEST_UNBUILT_SLOT=" + std::to_string(slot));
        const auto r = runProcess({CORVANE_BIN, "demo.elf"}, dir.path(), env, std::chrono::seconds(30));
        ASSERT_FALSE(r.timedOut);
        EXPECT_NE(r.exitCode, 0);
        EXPECT_THAT(r.err, HasSubstr(c.message));
        EXPECT_THAT(r.out, HasSubstr("[run] exiting loop\n"));  // the loop still stops in order
    }
}

// The core slots reach the runtime's operations.
struct CoreSlots : testing::Test {
    void SetUp() override {
        runtime = std::make_unique<PS2Runtime>(std::make_unique<RecordingWindowLayer>(log));
        ASSERT_TRUE(runtime->memory().initialize());
        ctx.reset();
        ctx.pc = 0x200100;
    }
    template <typename Fn>
    Fn slot(uint32_t index) const {
        return hostServiceTable().service<Fn>(index);
    }

    std::shared_ptr<WindowLayerLog> log = std::make_shared<WindowLayerLog>();
    std::unique_ptr<PS2Runtime> runtime;
    R5900Context ctx{};
};

TEST_F(CoreSlots, ExceptionSlotsRaiseTheirCodes) {
    const struct {
        const char* what;
        std::function<void()> call;
        uint32_t code;
        uint32_t vector;
    } cases[] = {
        {"raise 2 (refill)", [&] { slot<core_service::RaiseException>(kSlotRaiseException)(nullptr, &ctx, 2); }, 2,
         R5900Context::kVectorRefill},
        {"raise 10", [&] { slot<core_service::RaiseException>(kSlotRaiseException)(nullptr, &ctx, 10); }, 10,
         R5900Context::kVectorGeneral},
        {"break", [&] { slot<core_service::Instruction>(kSlotBreak)(runtime.get(), nullptr, &ctx); }, 9,
         R5900Context::kVectorGeneral},
        {"trap", [&] { slot<core_service::Instruction>(kSlotTrap)(runtime.get(), nullptr, &ctx); }, 13,
         R5900Context::kVectorGeneral},
        {"failed 64-bit write",
         [&] {
             slot<core_service::Write<uint64_t>>(kSlotWrite64)(runtime.get(), runtime->memory().rdram, &ctx, 0x1004, 1);
         },
         5, R5900Context::kVectorGeneral},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ctx.reset();
        ctx.pc = 0x200100;
        c.call();
        EXPECT_EQ((ctx.cop0Cause >> 2) & 0x1F, c.code);
        EXPECT_EQ(ctx.pc, c.vector);
    }
}

TEST_F(CoreSlots, MemoryAndContextSlotsWork) {
    uint8_t* rdram = runtime->memory().rdram;
    slot<core_service::Write<uint32_t>>(kSlotWrite32)(runtime.get(), rdram, &ctx, 0x1000, 0xCAFEF00D);
    EXPECT_EQ(slot<core_service::Read<uint32_t>>(kSlotRead32)(runtime.get(), rdram, &ctx, 0x1000), 0xCAFEF00Du);
    EXPECT_EQ(slot<core_service::Read<uint8_t>>(kSlotRead8)(runtime.get(), rdram, &ctx, 0x1003), 0xCAu);

    uint8_t bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i);
    slot<core_service::Store128>(kSlotStore128)(runtime.get(), rdram, &ctx, 0x2000, bytes);
    uint8_t back[16] = {};
    EXPECT_EQ(slot<core_service::Load128>(kSlotLoad128)(runtime.get(), rdram, &ctx, 0x2000, back), back);
    EXPECT_EQ(std::memcmp(back, bytes, 16), 0);
    EXPECT_EQ(ctx.cop0Cause, 0u);

    ctx.clearedWord554[0] = ctx.clearedWord554[1] = 7;
    EXPECT_EQ(slot<core_service::ClearContextWord>(kSlotClearContextWord)(nullptr, &ctx), 0u);
    EXPECT_EQ(ctx.clearedWord554[0] | ctx.clearedWord554[1], 0u);

    EXPECT_THROW(slot<core_service::ThrowError>(kSlotThrowError)("stop"), std::runtime_error);
    EXPECT_EQ(slot<core_service::Syscall>(kSlotVu0CallMicro), slot<core_service::Syscall>(kSlotVu0CallMicroRegister));
}

TEST_F(CoreSlots, SyscallWithoutAHandlerIsReportedAndAnswersZero) {
    ctx.gpr[3].u64[0] = 0x1234;  // no kernel call has this number
    ctx.gpr[2].u64[0] = ctx.gpr[2].u64[1] = 5;
    testing::internal::CaptureStderr();
    slot<core_service::Syscall>(kSlotSyscall)(runtime.get(), runtime->memory().rdram, &ctx, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[Syscall TODO] encoded=0x0 v1=0x1234 v0=0x5"));
    EXPECT_THAT(err, HasSubstr("Warning: Unimplemented PS2 syscall called. PC=0x200100, RA=0x0, Encoded=0x0"));
    EXPECT_THAT(err, HasSubstr("Chosen=0x1234"));
    EXPECT_EQ(ctx.gpr[2].u64[0] | ctx.gpr[2].u64[1], 0u);
    ctx.inDelaySlot = 1;
    EXPECT_THROW(slot<core_service::Syscall>(kSlotSyscall)(runtime.get(), runtime->memory().rdram, &ctx, 0),
                 std::runtime_error);
}

TEST_F(CoreSlots, EeCyclesReachTheIopAtEightToOne) {
    orun::iop::IopSystem& iop = *runtime->iopSystem();
    const uint64_t before = iop.emulator().clock;
    runtime->handOffIopCycles(13);  // one IOP cycle, 5 EE cycles carried
    EXPECT_EQ(iop.emulator().clock - before, 1u);
    runtime->handOffIopCycles(3);
    EXPECT_EQ(iop.emulator().clock - before, 2u);
    iop.setThreaded(true);  // the IOP thread is granted them whole
    runtime->handOffIopCycles(100);
    EXPECT_EQ(iop.state().grantedEeCycles, 100u);
    const auto hold = iop.lock();
    EXPECT_EQ(iop.emulator().clock - before, 2u) << "the thread idles on a backlog below 0x4000";
}

}  // namespace
