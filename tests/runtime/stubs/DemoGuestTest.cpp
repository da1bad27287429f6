// The demo guest greets through the guest printf engine: sprintf into guest memory, then puts.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/core/HostServiceBindings.h"
#include "runtime/core/PS2Runtime.h"
#include "runtime/stubs/SdkServices.h"
#include "tests/runtime/core/RecordingWindowLayer.h"

namespace {

// Ends the guest's run once it has printed its greeting; what the demo does after that is not ours.
struct GreetingPrinted {};
constexpr uint32_t kSlotPuts = 79;

void putsThenStop(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    ps2_stubs::puts(rdram, ctx, runtime);
    throw GreetingPrinted{};
}

TEST(DemoGuest, GreetsThroughTheGuestPrintf) {
    void* module = dlopen(DEMO_DIR "/zor7-guest.dll", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    const auto attach = reinterpret_cast<AttachGuestFunction>(dlsym(module, kAttachGuestExport));
    ASSERT_NE(attach, nullptr);
    HostServiceTable table = hostServiceTable();
    ASSERT_EQ(hostServiceName(kSlotPuts), "puts");
    table.services[kSlotPuts] = reinterpret_cast<HostServiceEntry>(&putsThenStop);
    GuestImage image{};
    ASSERT_TRUE(attach(&table, &image));

    PS2Runtime runtime(std::make_unique<RecordingWindowLayer>(std::make_shared<WindowLayerLog>()));
    ASSERT_TRUE(runtime.memory().initialize());
    testing::internal::CaptureStdout();
    ASSERT_TRUE(runtime.loadELF(DEMO_DIR "/demo.elf"));
    testing::internal::GetCapturedStdout();

    R5900Context ctx{};
    ctx.reset();
    ctx.gpr[29].u64[0] = 0x1F0'0000;
    ctx.gpr[31].u64[0] = 0x1234;
    testing::internal::CaptureStdout();
    constexpr uint32_t kMain = 0x200000;  // the demo's main, which greets first
    const RecompiledFunction start = image.slots[(kMain - image.start) / 4];
    EXPECT_THROW(start(runtime.memory().rdram, &ctx, &runtime), GreetingPrinted);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Corvane demo: the guest's printf greets 2 players\n");
    dlclose(module);
}

}  // namespace
