// The runtime object: its state after construction, the window and audio start-up, core binding,
// teardown, IOP memory and the recompiled-code test.

#include "runtime/core/PS2Runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "runtime/core/GuestModule.h"
#include "runtime/iop/HostPaths.h"
#include "runtime/kernel/KernelCalls.h"
#include "tests/runtime/core/RecordingWindowLayer.h"
#include "tests/runtime/core/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// The log is shared between the test and the recording layer, so a test can destroy its runtime
// and still read the closing calls. env is a member and therefore outlives the runtimes made in a
// test body; tests lay further ScopedEnv objects over it.
struct RuntimeFixture : testing::Test {
    std::shared_ptr<WindowLayerLog> log = std::make_shared<WindowLayerLog>();
    ScopedEnv env = clearedWindowSwitches();

    // Builds a new runtime around a new recording layer on the same log. Calls of several runtimes
    // pile up in one list, so a test that makes more than one has to clear log->calls before it
    // compares.
    std::unique_ptr<PS2Runtime> makeRuntime(bool audioAvailable = true) {
        return std::make_unique<PS2Runtime>(std::make_unique<RecordingWindowLayer>(log, audioAvailable));
    }
};

using RuntimeConstruction = RuntimeFixture;

TEST_F(RuntimeConstruction, StartsInItsDocumentedState) {
    const auto rt = makeRuntime();
    EXPECT_EQ(rt->rom0().files.size(), 1u);
    EXPECT_EQ(rt->rom0().files.at("romver").size(), 14u);
    // The map key is lower case and the path upper case, so the open has to match names without
    // regard to case.
    EXPECT_EQ(rt->guestFiles().open("rom0:ROMVER", orun::iop::kOpenRead, {}, rt->rom0().files), 3);
    EXPECT_EQ(rt->missingTargetPolicy(), 1);
    EXPECT_FALSE(rt->stopRequested());
    const R5900Context& ctx = rt->mainContext();
    EXPECT_EQ(ctx.pc, 0u);
    EXPECT_EQ(ctx.cop0Status, 0x10001u);
    EXPECT_EQ(ctx.cop0PrId, 0x2E20u);
    EXPECT_THAT(ctx.vf[0], ElementsAre(0.0f, 0.0f, 0.0f, 1.0f));
    EXPECT_EQ(ctx.q, 1.0f);
    EXPECT_THAT(ctx.r, ElementsAre(0x3F800000u, 0x3F800000u, 0x3F800000u, 0x3F800000u));
    EXPECT_FALSE(rt->guestHeap().configured());
    EXPECT_EQ(rt->guestHeapStart(), 0x100000u);
    EXPECT_EQ(rt->guestHeap().asyncStackAreaStart(), 0x1F00000u);
    EXPECT_EQ(rt->guestHeap().asyncStackAreaEnd(), 0x2000000u);
    ASSERT_NE(rt->iopSystem(), nullptr);
    ASSERT_NE(rt->scheduler(), nullptr);
    EXPECT_FALSE(rt->iopSystem()->threaded());
    EXPECT_TRUE(log->calls.empty());  // nothing of the window before initialize
}

TEST_F(RuntimeConstruction, IopThreadSwitchLooksAtTheFirstCharacter) {
    const std::pair<const char*, bool> cases[] = {
        {"1", true}, {"10", true}, {"0", false}, {"true", false}, {"", false}};
    for (const auto& [value, threaded] : cases) {
        SCOPED_TRACE(value);
        // The variable has to be set before makeRuntime, since the mode is checked on the new
        // runtime with no further call. rt is declared later and so is destroyed before the old
        // value returns.
        const ScopedEnv set{{"ORUN_IOP_THREAD", value}};
        const auto rt = makeRuntime();
        EXPECT_EQ(rt->iopSystem()->threaded(), threaded);
        EXPECT_EQ(rt->iopHostAdapter()->threaded, threaded);
        EXPECT_EQ(rt->iopSystem()->lock().ownsLock(), threaded);
    }
}

using RuntimeInitialize = RuntimeFixture;

TEST_F(RuntimeInitialize, OpensAResizableWindowWithAudioAt60Fps) {
    auto rt = makeRuntime();
    ASSERT_TRUE(rt->initialize("Rekast | demo.elf"));
    // ElementsAre compares order and length, so an additional or swapped call fails: flags go in
    // before the window opens, and audio follows the window.
    EXPECT_THAT(log->calls, ElementsAre("flags", "open", "openAudio", "fps"));
    EXPECT_EQ(log->flags, kHostWindowResizable);
    EXPECT_EQ(log->width, 640);
    EXPECT_EQ(log->height, 448);
    EXPECT_EQ(log->title, "Rekast | demo.elf");
    EXPECT_EQ(log->targetFps, 60);
    EXPECT_TRUE(rt->soundPlayer().audioReady);
    EXPECT_NE(rt->memory().rdram, nullptr);

    rt.reset();
    EXPECT_THAT(log->calls, ElementsAre("flags", "open", "openAudio", "fps", "closeAudio", "closeWindow"));
}

// A missing audio device is no start-up failure: openAudio is still tried and initialize answers
// true. Teardown then leaves out closeAudio, as nothing was opened.
TEST_F(RuntimeInitialize, AnAbsentAudioDeviceLeavesSoundsOff) {
    auto rt = makeRuntime(false);
    ASSERT_TRUE(rt->initialize("t"));
    EXPECT_FALSE(rt->soundPlayer().audioReady);
    rt.reset();
    EXPECT_THAT(log->calls, ElementsAre("flags", "open", "openAudio", "fps", "closeWindow"));
}

// Two probe runs. The plain one skips openAudio. The second adds the audio and size switches:
// audio is ready but at master volume 0, and the 720p preset gives an undecorated 1280x720 window,
// still hidden and unfocused.
TEST_F(RuntimeInitialize, ProbeRunsHiddenAndSilent) {
    {
        const ScopedEnv set{{"ZOR7_HIDDEN_PROBE", "1"}};
        const auto rt = makeRuntime();
        ASSERT_TRUE(rt->initialize("t"));
        EXPECT_EQ(log->flags, kHostWindowHidden | kHostWindowUnfocused);
        EXPECT_THAT(log->calls, ElementsAre("flags", "open", "fps"));
        EXPECT_FALSE(rt->soundPlayer().audioReady);
    }
    log->calls.clear();
    {
        const ScopedEnv set{{"ZOR7_HIDDEN_PROBE", "1"},
                            {"ZOR7_TEST_HOST_AUDIO", "1"},
                            {"ZOR7_TEST_PRESENT_SIZE", "1"},
                            {"ZOR7_RESOLUTION", "720p"}};
        const auto rt = makeRuntime();
        ASSERT_TRUE(rt->initialize("t"));
        EXPECT_EQ(log->flags, kHostWindowHidden | kHostWindowUnfocused | kHostWindowUndecorated);
        EXPECT_EQ(log->width, 1280);
        EXPECT_EQ(log->height, 720);
        EXPECT_EQ(log->masterVolume, 0.0f);
        EXPECT_TRUE(rt->soundPlayer().audioReady);
    }
}

TEST_F(RuntimeInitialize, PlayModeFitsThePresetAndMayStartBorderless) {
    struct Case {
        const char* fullscreen;
        bool borderless;
    };
    // The value is read as a whole number that must be 1: "01" counts, while "1x" fails on the
    // letter behind the digit and "2" on its value. nullptr stands for a variable that is not set.
    const Case cases[] = {{"1", true}, {"01", true}, {"1x", false}, {"2", false}, {"", false}, {nullptr, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fullscreen ? c.fullscreen : "(unset)");
        // The previous round's runtime closed its devices at the end of the loop body, and those
        // calls would otherwise head this round's list.
        log->calls.clear();
        const ScopedEnv set{{"ZOR7_PLAY", "1"}, {"ZOR7_RESOLUTION", "1080p"}, {"ZOR7_START_FULLSCREEN", c.fullscreen}};
        const auto rt = makeRuntime();
        ASSERT_TRUE(rt->initialize("t"));
        // The window opens first and is then fitted. 984 lines at 16:9 are 1749.3 pixels wide, cut
        // to 1749, and 85,48 is where that size sits centred in 1920x1080: (1920 - 1749) / 2 = 85
        // in whole numbers, (1080 - 984) / 2 = 48.
        std::vector<std::string> expected = {"flags", "open", "size 1749x984", "position 85,48", "title"};
        if (c.borderless) expected.insert(expected.end(), {"borderless", "show", "focus"});
        expected.insert(expected.end(), {"openAudio", "fps"});
        EXPECT_EQ(log->calls, expected);
        // A borderless start creates the window hidden, so that sizing and restyling are done
        // before "show"; the other cases are visible from the start.
        EXPECT_EQ(log->flags, kHostWindowResizable | (c.borderless ? kHostWindowHidden : 0u));
        EXPECT_EQ(log->title, "Corvane Export - 1080p");
    }
    log->calls.clear();
    const ScopedEnv probe{
        {"ZOR7_PLAY", "1"}, {"ZOR7_RESOLUTION", "1080p"}, {"ZOR7_START_FULLSCREEN", "1"}, {"ZOR7_HIDDEN_PROBE", "1"}};
    const auto rt = makeRuntime();
    ASSERT_TRUE(rt->initialize("t"));
    EXPECT_THAT(log->calls, ElementsAre("flags", "open", "fps"));  // the probe never applies a preset
}

TEST_F(RuntimeInitialize, ReportsAFailingStepAndReturnsFalse) {
    log->throwOnOpen = true;
    const auto rt = makeRuntime();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rt->initialize("t"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to initialize PS2 runtime: no display\n");
}

TEST_F(RuntimeInitialize, TeardownReportsACleanupFailureAndGoesOn) {
    auto rt = makeRuntime();
    ASSERT_TRUE(rt->initialize("t"));
    log->throwOnClose = true;
    testing::internal::CaptureStderr();
    // An exception that left the destructor would end the program, so the runtime has to catch it,
    // print it and finish.
    rt.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[~PS2Runtime] cleanup exception: window gone\n");
    EXPECT_FALSE(log->audioOpen);  // closed before the window failed
}

using CoreBinding = RuntimeFixture;

TEST_F(CoreBinding, BindsOnceToTheMemoryBuffers) {
    const auto rt = makeRuntime();
    EXPECT_FALSE(rt->syncCoreSubsystems());  // no memory yet
    ASSERT_TRUE(rt->memory().initialize());
    ASSERT_TRUE(rt->syncCoreSubsystems());
    GsFrontEnd& gs = rt->gsFrontEnd();
    auto* backend = dynamic_cast<GSCpuBackend*>(gs.backend());
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend->AttachedMemory(), rt->memory().gsLocalMemory);
    EXPECT_EQ(gs.localMemory(), rt->memory().gsLocalMemory);
    EXPECT_EQ(gs.privilegedRegisters(), &rt->memory().gsPrivileged);
    EXPECT_EQ(rt->memory().gifPacketQueue, &rt->gifPacketQueue());

    // The second sync has to find the binding in place and leave it alone. Two marks would give a
    // rebuild away: the backend's reset count and the RPC server 0x80000701 that comes with the
    // loaded module.
    const uint64_t backendResets = backend->ResetCount();
    rt->iopSystem()->loadModule("rom0:LIBSD", nullptr, 0);  // a reset of the IOP would forget it
    EXPECT_TRUE(rt->syncCoreSubsystems());
    EXPECT_EQ(backend->ResetCount(), backendResets);
    EXPECT_TRUE(rt->iopSystem()->hasRpcServer(0x8000'0701));

    // A GIFtag (NLOOP 1, EOP, PACKED, one A+D descriptor) and an RGBAQ write with R = 0x12.
    const uint64_t packet[4] = {0x1000'0000'0000'8001, 0xE, 0x12, 0x01};
    // The 32 bytes are the tag and one data quadword, value 0x12 with register address 0x01. R is
    // the low byte of RGBAQ, so 0x12 in registers().r shows that the queue reaches the front end.
    rt->gifPacketQueue().push(1, reinterpret_cast<const uint8_t*>(packet), sizeof packet);
    rt->gifPacketQueue().flush();
    EXPECT_EQ(gs.registers().r, 0x12);
}

TEST_F(CoreBinding, DispatchPassesThroughTheGamePatches) {
    const auto rt = makeRuntime();
    ASSERT_TRUE(rt->memory().initialize());
    R5900Context ctx{};
    ctx.gpr[4].u64[0] = 1;
    testing::internal::CaptureStderr();  // the shot routine has no code here: a missing-target report
    // 0x1B0588 and 0x1B0590 are 8 bytes apart, the distance from a jal to its return address
    // behind the delay slot. Register 4, the first argument, selects the shot counter, which has
    // to go up although the target has no code to run.
    rt->dispatchGuestBranch(rt->memory().rdram, &ctx, 0x19'7CB0, 0x1B'0588, 0x1B'0590, 1, "jal");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rt->gunShots(1), 1u);
    EXPECT_EQ(rt->gunShots(0), 0u);
}

using IopMemory = RuntimeFixture;

TEST_F(IopMemory, RangesFollowTheThreeWindows) {
    const auto rt = makeRuntime();
    std::vector<uint8_t> buffer(0x200001);
    struct Case {
        uint32_t address;
        uint64_t length;
        bool ok;
    };
    // Windows start at 0, 0x80000000 and 0xA0000000 and are 0x200000 bytes long. 0x801FFFF0 + 16
    // ends exactly at a window's end and passes; 17 is one too many. A start outside the windows
    // fails even for length 0. In the last row address plus length wraps round to 0x1FFFFE, so a
    // check on the plain 64-bit sum would accept it; the length has to be compared with the room
    // left.
    const Case cases[] = {
        {0, 0x200000, true},    {0, 0x200001, false},
        {0x801FFFF0, 16, true}, {0x801FFFF0, 17, false},
        {0x00200000, 0, false}, {0x00200000, 1, false},
        {0xA01FFFFF, 1, true},  {0xA0200000, 0, false},
        {0x7FFFFFFF, 0, false}, {0x1FFFFF, 0xFFFFFFFFFFFFFFFF, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address << " +" << c.length);
        EXPECT_EQ(rt->readIopMemory(c.address, buffer.data(), c.length), c.ok);
        EXPECT_EQ(rt->writeIopMemory(c.address, buffer.data(), c.length), c.ok);
        EXPECT_EQ(rt->probeIopRange(c.address, c.length), c.ok);
    }
    EXPECT_TRUE(rt->readIopMemory(0, nullptr, 0));
    EXPECT_FALSE(rt->readIopMemory(0, nullptr, 1));
    EXPECT_FALSE(rt->writeIopMemory(0, nullptr, 1));
}

TEST_F(IopMemory, WindowsAliasOneRamAndWritesAreMarked) {
    const auto rt = makeRuntime();
    const uint8_t data[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    ASSERT_TRUE(rt->writeIopMemory(0x80001000, data, sizeof data));
    uint8_t back[4] = {};
    ASSERT_TRUE(rt->readIopMemory(0xA0001000, back, sizeof back));
    EXPECT_EQ(std::memcmp(back, data, sizeof data), 0);
    ASSERT_TRUE(rt->readIopMemory(0x1000, back, sizeof back));
    EXPECT_EQ(std::memcmp(back, data, sizeof data), 0);
    auto& bus = rt->iopSystem()->bus();
    // The four bytes cover 0x1000 to 0x1003. Marks go by RAM offset, not by the window used for
    // the write, and end right behind the last byte.
    EXPECT_TRUE(bus.isWritten(0x1003, 1));
    EXPECT_FALSE(bus.isWritten(0x1004, 1));
}

TEST_F(IopMemory, AllocationsAre64ByteAlignedFirstFit) {
    const auto rt = makeRuntime();
    // Blocks take whole 64-byte units: one byte uses 0x10000 to 0x1003F, which puts the next block
    // at 0x10040.
    const uint32_t a = rt->iopAllocate(1);
    EXPECT_EQ(a, 0x10000u);
    const uint32_t b = rt->iopAllocate(0x41);
    EXPECT_EQ(b, 0x10040u);
    // The request equals the whole 2 MiB of RAM, part of which is already taken, so it cannot fit;
    // 0 is the failure answer.
    EXPECT_EQ(rt->iopAllocate(0x200000), 0u);
    EXPECT_TRUE(rt->iopFree(a));
    EXPECT_FALSE(rt->iopFree(a));
    EXPECT_FALSE(rt->iopFree(b + 0x10));
    EXPECT_EQ(rt->iopAllocate(0x40), a);  // the freed block is found first
}

TEST_F(IopMemory, TheAdapterNamesTheHostFoldersByKind) {
    // The paths are stored before the runtime is made. Kind numbers do not follow the order of the
    // fields: 1 is the fourth path, 2 the sixth, 3 the third and 4 the fifth. The other kinds
    // tried, 0 and 9, get the second path.
    storeHostPaths(HostPaths{"/g/zor7.elf", "/g", "/g/host", "/g/disc", "/g/cards", "/g/cd.iso"});
    const auto rt = makeRuntime();
    PS2IopHostAdapter& adapter = *rt->iopHostAdapter();
    EXPECT_EQ(adapter.hostDirectory(1), "/g/disc");
    EXPECT_EQ(adapter.hostDirectory(2), "/g/cd.iso");
    EXPECT_EQ(adapter.hostDirectory(3), "/g/host");
    EXPECT_EQ(adapter.hostDirectory(4), "/g/cards");
    EXPECT_EQ(adapter.hostDirectory(0), "/g");
    EXPECT_EQ(adapter.hostDirectory(9), "/g");
}

TEST_F(IopMemory, CallerBindingsNestAndRestore) {
    const auto rt = makeRuntime();
    PS2IopHostAdapter& adapter = *rt->iopHostAdapter();
    R5900Context outer{}, inner{};
    {
        // The binding lasts as long as the returned object, so it needs a name; a discarded
        // temporary would undo it at once. Serial 0 is kept for having no caller.
        const auto first = adapter.bindEeCaller(&outer, rt->memory().rdram);
        const uint64_t serial = adapter.eeCallSerial();
        EXPECT_NE(serial, 0u);
        {
            const auto second = adapter.bindEeCaller(&inner, nullptr);
            EXPECT_EQ(adapter.eeCaller(), &inner);
            EXPECT_NE(adapter.eeCallSerial(), serial);
        }
        EXPECT_EQ(adapter.eeCaller(), &outer);
        EXPECT_EQ(adapter.eeCallSerial(), serial);
    }
    EXPECT_EQ(adapter.eeCaller(), nullptr);
    EXPECT_EQ(adapter.eeCallSerial(), 0u);
}

// The address-slot table is process-wide: this test fills it once from a small test guest
// (code at 0x200000 and 0x20000C only).
TEST(RecompiledFunctions, AreLookedUpInTheAddressSlotTable) {
    {
        testing_support::TempDir dir;
        // attachLocalGuestModule takes no path, so the test library has to lie in the current
        // directory under this name, even though its own file is a .so.
        std::filesystem::copy_file(std::filesystem::path(TEST_GUEST_DIR) / "small.so", dir / "zor7-guest.dll");
        const testing_support::ScopedCurrentDir here(dir.path());
        testing::internal::CaptureStderr();
        ASSERT_EQ(attachLocalGuestModule(), 0);
        testing::internal::GetCapturedStderr();
    }
    const PS2Runtime rt(std::make_unique<RecordingWindowLayer>(std::make_shared<WindowLayerLog>()));
    EXPECT_TRUE(rt.hasRecompiledFunction(0x200000));
    EXPECT_TRUE(rt.hasRecompiledFunction(0x20000C));
    EXPECT_FALSE(rt.hasRecompiledFunction(0x200004));  // null slot
    EXPECT_FALSE(rt.hasRecompiledFunction(0x200002));  // not a multiple of 4
    EXPECT_FALSE(rt.hasRecompiledFunction(0x13FFFC));
    EXPECT_FALSE(rt.hasRecompiledFunction(0x840000));
}

}  // namespace

namespace {

using RuntimeKernelView = RuntimeFixture;

TEST_F(RuntimeKernelView, KernelCallsReachTheHeapExitHandlersAndSyscallOverrides) {
    auto rt = makeRuntime();
    ASSERT_TRUE(rt->initialize("Rekast | demo.elf"));
    R5900Context ctx = rt->mainContext();
    // Runs one kernel call as guest code would: arguments in registers 4 and 5, the result from
    // register 2, read as signed 64 bits.
    const auto call = [&](RecompiledFunction fn, uint32_t a0, uint32_t a1) {
        ctx.gpr[4].u64[0] = a0;
        ctx.gpr[5].u64[0] = a1;
        fn(rt->memory().rdram, &ctx, rt.get());
        return ctx.gpr[2].s64[0];
    };
    // The base 0x100001 is rounded up to a multiple of 16, 0x100010. The end counts from the
    // rounded base: 0x100010 + 0x1000 = 0x101010.
    EXPECT_EQ(call(ps2_syscalls::SetupHeap, 0x10'0001, 0x1000), 0x10'0010);
    EXPECT_EQ(call(ps2_syscalls::EndOfHeap, 0, 0), 0x10'1010);
    EXPECT_EQ(rt->guestHeap().configuredBase(), 0x10'0010u);

    EXPECT_EQ(call(ps2_syscalls::RegisterExitHandler, 0x20'0000, 7), 0);
    EXPECT_EQ(call(ps2_syscalls::SetSyscall, 0x40, 0x20'0100), 0);
    EXPECT_EQ(rt->syscallOverride(0x40), 0x20'0100u);
    EXPECT_EQ(call(ps2_syscalls::GetEntryAddress, 0x40, 0), 0x20'0100);

    // The handler registered above is filed under the calling thread, here thread 1, and the
    // second argument of that call, 7, comes back with it.
    const auto handlers = rt->takeThreadExitHandlers(1);  // the main thread's
    ASSERT_EQ(handlers.size(), 1u);
    EXPECT_EQ(handlers[0].argument, 7u);
}

}  // namespace
