// The demo guest greets through the guest printf engine: sprintf into guest memory, then puts.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/core/HostServiceTable.h"
#include "runtime/core/PS2Runtime.h"
#include "tests/runtime/core/RecordingWindowLayer.h"

namespace {

uint32_t g_exitCall = 0;

// Stands in for the kernel's SYSCALL service: records the call number in v1.
void recordSyscall(PS2Runtime*, uint8_t*, R5900Context* ctx, uint32_t) {
    g_exitCall = ctx->gpr[3].u32[0];
}

TEST(DemoGuest, GreetsThroughTheGuestPrintf) {
    void* module = dlopen(DEMO_DIR "/zor7-guest.dll", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    const auto attach = reinterpret_cast<AttachGuestFunction>(dlsym(module, kAttachGuestExport));
    ASSERT_NE(attach, nullptr);
    HostServiceTable table = hostServiceTable();
    table.services[kSlotSyscall] = reinterpret_cast<HostServiceEntry>(&recordSyscall);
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
    image.slots[0](runtime.memory().rdram, &ctx, &runtime);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Corvane demo: the guest's printf greets 2 players\n");
    EXPECT_EQ(g_exitCall, 4u);
    EXPECT_EQ(ctx.pc, 0x1234u);
    dlclose(module);
}

}  // namespace
