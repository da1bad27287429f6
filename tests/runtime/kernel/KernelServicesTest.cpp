// Stack and heap set-up, memory size, TLB set-up, the word search, boot modes, TLS blocks, the guest copy and
// the syscall vector lookup.

#include <gmock/gmock.h>

#include "runtime/ee/PS2Memory.h"
#include "tests/runtime/kernel/EeSchedulerAccess.h"
#include "tests/runtime/kernel/KernelCallsTestSupport.h"

namespace {

using namespace ps2_syscalls;
using testing::ElementsAre;
using testing::Pair;

class KernelServiceTest : public KernelCallTest {};

TEST_F(KernelServiceTest, SetupThreadAnswersTheTopOfTheStackRange) {
    struct Case {
        const char* why;
        uint32_t stack, size;
        uint32_t result, recordedStack, recordedSize;
        uint32_t areaStart, areaEnd;  // the callback stack area afterwards, from [0x1F00000, 0x2000000)
    };
    const Case kCases[] = {
        {"given stack", 0x100'0000, 0x1'0008, 0x101'0000, 0x100'0000, 0x1'0008, 0x1F0'0000, 0x200'0000},
        {"the caller's stack", 0, 0x1000, 0x1E'0000, 0, 0x1000, 0x1F0'0000, 0x200'0000},
        // At the top of RDRAM: the pointer is the top, and the range leaves the callback stacks their room.
        {"top of RDRAM, large", 0xFFFF'FFFF, 0x10'0000, 0x1FF'FFF0, 0x1F8'0000, 0x8'0000, 0x1F0'0000, 0x1F8'0000},
        {"top of RDRAM, small", 0xFFFF'FFFF, 0x1'0000, 0x1FF'FFF0, 0x1FF'0000, 0x1'0000, 0x1F0'0000, 0x1FF'0000},
        // Without a usable size the stack still has its range, so no handler frame lands on it.
        {"top of RDRAM, no size", 0xFFFF'FFFF, 0, 0x1FF'FFF0, 0x1F8'0000, 0x8'0000, 0x1F0'0000, 0x1F8'0000},
        {"top of RDRAM, negative", 0xFFFF'FFFF, 0xFFFF'0000, 0x1FF'FFF0, 0x1F8'0000, 0x8'0000, 0x1F0'0000, 0x1F8'0000},
        {"top of RDRAM, all of it", 0xFFFF'FFFF, 0x200'0000, 0x1FF'FFF0, 0x1F8'0000, 0x8'0000, 0x1F0'0000, 0x1F8'0000},
        // A given stack across the area's start leaves it the part above.
        {"given stack into the area", 0x1E0'0000, 0x11'0000, 0x1F1'0000, 0x1E0'0000, 0x11'0000, 0x1F1'0000, 0x200'0000},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.why);
        host.stackStart = 0x1F0'0000;
        host.stackEnd = 0x200'0000;
        ctx.gpr[29].u64[0] = kMainSp + 8;
        EXPECT_EQ(call(SetupThread, 0, c.stack, c.size), c.result);
        const EeThread& main = *scheduler->findThread(1);
        EXPECT_EQ(main.stack, c.recordedStack);
        EXPECT_EQ(main.stackSize, static_cast<int32_t>(c.recordedSize));
        EXPECT_EQ(host.stackStart, c.areaStart);
        EXPECT_EQ(host.stackEnd, c.areaEnd);
    }
}

// No room for the handler stacks beside the main stack: the call is refused and changes nothing.
TEST_F(KernelServiceTest, SetupThreadRefusesAStackThatLeavesNoRoomForHandlerStacks) {
    struct Case {
        const char* why;
        uint32_t areaStart, stack, size;
    };
    const Case kCases[] = {
        {"an image ending high in RDRAM", 0x1F8'0000, 0xFFFF'FFFF, 0x10'0000},
        {"an image ending higher still", 0x1FF'0000, 0xFFFF'FFFF, 0},
        {"a given stack over the whole area", 0x1F0'0000, 0x1E0'0000, 0x20'0000},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.why);
        host.stackStart = c.areaStart;
        host.stackEnd = 0x200'0000;
        testing::internal::CaptureStderr();
        EXPECT_EQ(call(SetupThread, 0, c.stack, c.size), -1);
        EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::StartsWith("SetupThread error: stack 0x"));
        EXPECT_EQ(scheduler->findThread(1)->stackSize, 0);
        EXPECT_EQ(host.stackStart, c.areaStart);
        EXPECT_EQ(host.stackEnd, 0x200'0000u);
    }
}

// A vblank handler runs on the main thread in a frame of its own; the main thread's stack words stay as they were.
TEST_F(KernelServiceTest, AVblankHandlerOnTheMainThreadLeavesTheMainStackIntact) {
    static uint32_t handlerSp = 0;
    constexpr uint32_t kHandler = 0x300000, kAfter = 0x200100;
    addGuest(kHandler, [](uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
        handlerSp = ctx->gpr[29].u32[0];
        std::memset(rdram + handlerSp - 0x100, 0xEE, 0x110);  // a handler's own frame below and at its sp
        ctx->pc = ctx->gpr[31].u32[0];
    });
    static EeScheduler* stopping = nullptr;
    stopping = scheduler.get();
    addGuest(kAfter, [](uint8_t*, R5900Context*, PS2Runtime*) { stopping->requestStop(); });

    const uint32_t sp = static_cast<uint32_t>(call(SetupThread, 0, 0xFFFF'FFFF, 0));
    ASSERT_EQ(sp, 0x1FF'FFF0u);
    std::memset(memory.rdram + sp - 0x1000, 0x5A, 0x1010);  // the main thread's frames
    ASSERT_GE(call(AddIntcHandler, 2, kHandler, 0, 0), 1);
    EeThread& main = *scheduler->findThread(1);
    main.context.gpr[29].u64[0] = sp;
    main.context.pc = kAfter;
    inside(*scheduler).handleEvent(EeSchedulerEvent{EeSchedulerEvent::Type::VblankStart, 0, 0});
    scheduler->run();

    ASSERT_NE(handlerSp, 0u);
    EXPECT_LT(handlerSp, sp - 0x1000);
    for (uint32_t i = sp - 0x1000; i < sp + 16; ++i) ASSERT_EQ(memory.rdram[i], 0x5A) << std::hex << i;
}

TEST_F(KernelServiceTest, SetupThreadSetsGpOnlyWhenGiven) {
    ctx.gpr[28].u64[0] = 0x5000;
    call(SetupThread, 0, 0, 0);
    EXPECT_EQ(ctx.gpr[28].u64[0], 0x5000u);
    EXPECT_EQ(scheduler->findThread(1)->gp, 0x5000u);
    ctx.gpr[28].u64[1] = 0x77;
    call(SetupThread, 0x8000'1000, 0, 0);
    EXPECT_EQ(ctx.gpr[28].s64[0], int32_t(0x8000'1000));
    EXPECT_EQ(ctx.gpr[28].u64[1], 0x77u);
    EXPECT_EQ(scheduler->findThread(1)->gp, 0x8000'1000u);
}

TEST_F(KernelServiceTest, HeapSetupAndEnd) {
    EXPECT_EQ(call(EndOfHeap), 0x10'0000);  // not initialised: the configured base
    struct Case {
        uint32_t start, size, base, limit;
    };
    constexpr Case kCases[] = {
        {0x10'0000, 0, 0x10'0000, 0x1F0'0000},
        {0x10'0000, 0xFFFF'FFFF, 0x10'0000, 0x1F0'0000},
        {0x10'0001, 0x1000, 0x10'0010, 0x10'1010},
        {0x10'0000, 0x1'0000, 0x10'0000, 0x11'0000},
        {0x1E0'0000, 0x100'0000, 0x1E0'0000, 0x1F0'0000},  // the limit is lowered to the ceiling
        {0x0, 0x1000, 0x1E0'0000, 0x1000},                 // base 0 keeps the configured base
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.start);
        EXPECT_EQ(call(SetupHeap, c.start, c.size), c.base);
        EXPECT_EQ(runtime->heapLimit, c.limit);
        EXPECT_EQ(call(EndOfHeap), c.limit);
    }
    R5900Context lone{};
    lone.gpr[4].u64[0] = 0x10'0001;
    SetupHeap(nullptr, &lone, nullptr);
    EXPECT_EQ(lone.gpr[2].u64[0], 0x10'0010u);
    EndOfHeap(nullptr, &lone, nullptr);
    EXPECT_EQ(lone.gpr[2].u64[0], 0x1F0'0000u);
}

TEST_F(KernelServiceTest, MemorySizeAndTlbSetUp) {
    EXPECT_EQ(call(GetMemorySize), 0x200'0000);
    memory.tlb[3] = TlbEntry{0x1000, 5, 0x6000, 1};
    ctx.cop0EntryHi = 0x55;
    ctx.cop0Wired = 4;
    EXPECT_EQ(call(InitTLB), 0);
    EXPECT_EQ(memory.tlb.size(), 48u);
    EXPECT_EQ(memory.tlb[3].valid, 0);
    EXPECT_EQ(memory.tlb[3].pageFrame, 0u);
    EXPECT_EQ(ctx.cop0Random, 47u);
    EXPECT_EQ(ctx.cop0EntryHi, 0u);
    EXPECT_EQ(ctx.cop0Wired, 4u);
}

TEST_F(KernelServiceTest, WordSearchMatchesPhysicalAddresses) {
    putWords(0x10'0000, {0x1111, 0x0012'3456, 0xA012'3456, 0x8012'3456});
    EXPECT_EQ(call(findWordInRange, 0x10'0001, 0x10'0010, 0x8012'3456), 0x10'0004);  // starts at 0x100004
    EXPECT_EQ(call(findWordInRange, 0x10'0000, 0x10'0004, 0x8012'3456), 0);
    EXPECT_EQ(call(findWordInRange, 0x10'0000, 0x10'0010, 0x1111), 0x10'0000);
    EXPECT_EQ(call(findWordInRange, 0x10'0010, 0x10'0000, 0x1111), 0);
}

TEST_F(KernelServiceTest, BootModesTlsBlocksCopyAndEntryAddresses) {
    // Boot modes: built on the first query, not rewritten later (process-wide, so this is the only test).
    EXPECT_EQ(call(QueryBootMode, 3), 0x1F3'0010);
    EXPECT_EQ(word(0x1F3'0010), 0x0103'0000u);
    EXPECT_EQ(word(0x1F3'0050), 0x0007'0000u);
    EXPECT_EQ(call(QueryBootMode, 2), 0);
    putWords(0x1F3'0010, {0xDEAD});
    EXPECT_EQ(call(QueryBootMode, 0x103), 0x1F3'0010);
    EXPECT_EQ(word(0x1F3'0010), 0xDEADu);

    // TLS: one block per thread, kept for the thread's lifetime.
    std::memset(memory.rdram + 0x1F2'0000, 0xEE, 0x200);
    const int64_t first = call(GetThreadTLS);
    EXPECT_EQ(first % 256, 0);
    EXPECT_EQ(memory.rdram[first], 0);
    memory.rdram[first] = 9;
    EXPECT_EQ(call(GetThreadTLS), first);
    EXPECT_EQ(memory.rdram[first], 9);

    // Copy moves whole ranges that stay inside one memory, and nothing else.
    putWords(0x10'0000, {1, 2, 3, 4});
    EXPECT_EQ(call(Copy, 0x8020'0000, 0x10'0000, 16), 0);
    EXPECT_EQ(word(0x20'000C), 4u);
    EXPECT_EQ(call(Copy, 0x7000'0000, 0x10'0000, 8), 0);
    EXPECT_EQ(memory.scratchpad[4], 2);
    memory.rdram[0x1FF'FFFF] = 0x77;
    EXPECT_EQ(call(Copy, 0x30'0000, 0x01FF'FFF8, 16), 0);  // would read past the end of RDRAM
    EXPECT_EQ(memory.rdram[0x30'0007], 0);
    EXPECT_EQ(call(Copy, 0x7000'3FFC, 0x10'0000, 8), 0);  // would write past the scratchpad
    EXPECT_EQ(memory.scratchpad[0x3FFC], 0);

    // The syscall vector words the runtime keeps.
    call(SetSyscall, 116, 0x30'0040);
    EXPECT_EQ(call(GetEntryAddress, 116), 0x30'0040);
}

TEST(GuestStrings, BoundedCStrings) {
    PS2Memory memory;
    ASSERT_TRUE(memory.initialize());
    std::memset(memory.rdram + 0x10'0000, 'x', 300);
    EXPECT_EQ(readGuestCString(memory.rdram, 0x8010'0000), std::string(252, 'x'));
    std::memcpy(memory.rdram + 0x20'0000, "cdrom0:\\A.BIN", 14);
    EXPECT_EQ(readGuestCString(memory.rdram, 0x20'0000), "cdrom0:\\A.BIN");
    EXPECT_EQ(readGuestCString(memory.rdram, 0), "");
    EXPECT_EQ(readGuestCString(nullptr, 0x20'0000), "");
}

}  // namespace
