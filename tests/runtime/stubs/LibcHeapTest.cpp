// The heap services over the runtime's guest heap, and exit's stop request.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "runtime/core/PS2Runtime.h"
#include "runtime/kernel/EeScheduler.h"
#include "runtime/stubs/SdkServices.h"
#include "tests/runtime/core/RecordingWindowLayer.h"
#include "tests/runtime/kernel/EeSchedulerAccess.h"

namespace {

constexpr uint32_t kArenaStart = 0x10'0000, kArenaEnd = 0x1F0'0000;

class LibcHeap : public testing::Test {
protected:
    LibcHeap()
        : runtime(std::make_unique<PS2Runtime>(
              std::make_unique<RecordingWindowLayer>(std::make_shared<WindowLayerLog>()))) {
        ctx.reset();
        EXPECT_TRUE(runtime->memory().initialize());
        rdram = runtime->memory().rdram;
    }

    uint32_t call(RecompiledFunction service, std::initializer_list<uint32_t> args) {
        int n = 4;
        for (uint32_t a : args) ctx.gpr[n++].s64[0] = static_cast<int32_t>(a);
        service(rdram, &ctx, runtime.get());
        return ctx.gpr[2].u32[0];
    }
    bool inArena(uint32_t address) const { return address >= kArenaStart && address < kArenaEnd; }

    std::unique_ptr<PS2Runtime> runtime;
    R5900Context ctx{};
    uint8_t* rdram = nullptr;
};

TEST_F(LibcHeap, ZeroAndOverflowingSizesGiveNoBlock) {
    struct Row {
        RecompiledFunction fn;
        std::initializer_list<uint32_t> args;
    };
    const Row rows[] = {
        {ps2_stubs::malloc, {0}},
        {ps2_stubs::malloc, {0xFFFF'FFF1}},
        {ps2_stubs::malloc_r, {7, 0}},
        {ps2_stubs::memalign, {64, 0}},
        {ps2_stubs::calloc, {0, 16}},
        {ps2_stubs::calloc, {16, 0}},
        {ps2_stubs::calloc, {0x10000, 0x10001}},  // the product does not fit in 32 bits
        {ps2_stubs::calloc_r, {1, 0x10000, 0x10001}},
        {ps2_stubs::malloc, {0x1E0'0001}},  // more than the arena holds
    };
    for (const auto& r : rows) {
        ctx.gpr[2].u64[1] = 0x55;
        EXPECT_EQ(call(r.fn, r.args), 0u);
        EXPECT_EQ(ctx.gpr[2].u64[0], 0u);
        EXPECT_EQ(ctx.gpr[2].u64[1], 0u);
    }
}

TEST_F(LibcHeap, AlignmentIsSixteenUnlessALargerPowerOfTwoIsAsked) {
    const uint32_t plain = call(ps2_stubs::malloc, {3});
    EXPECT_TRUE(inArena(plain));
    EXPECT_EQ(plain % 16, 0u);
    struct Row {
        uint32_t alignment, expected;
    };
    const Row rows[] = {{24, 16}, {64, 64}, {0, 16}, {8, 16}, {4096, 4096}};
    for (const auto& r : rows) {
        const uint32_t p = call(ps2_stubs::memalign, {r.alignment, 100});
        EXPECT_TRUE(inArena(p)) << r.alignment;
        EXPECT_EQ(p % r.expected, 0u) << r.alignment;
    }
    const uint32_t p = call(ps2_stubs::memalign_r, {0xDEAD, 256, 10});
    EXPECT_EQ(p % 256, 0u);
}

TEST_F(LibcHeap, CallocZeroFillsAReusedBlock) {
    const uint32_t dirty = call(ps2_stubs::malloc, {64});
    std::memset(rdram + dirty, 0xCC, 64);
    call(ps2_stubs::free, {dirty});
    const uint32_t zeroed = call(ps2_stubs::calloc, {4, 16});
    ASSERT_EQ(zeroed, dirty);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(rdram[zeroed + i], 0) << i;
}

TEST_F(LibcHeap, ReallocGrowsShrinksMovesAndFrees) {
    const uint32_t fromNull = call(ps2_stubs::realloc, {0, 32});
    EXPECT_TRUE(inArena(fromNull));
    call(ps2_stubs::free, {fromNull});
    EXPECT_EQ(call(ps2_stubs::malloc, {32}), fromNull);  // realloc(0, n) was malloc(n)

    std::memcpy(rdram + fromNull, "keep these bytes", 17);
    const uint32_t blocker = call(ps2_stubs::malloc, {32});
    const uint32_t moved = call(ps2_stubs::realloc, {fromNull, 4096});
    EXPECT_NE(moved, fromNull);
    EXPECT_EQ(std::memcmp(rdram + moved, "keep these bytes", 17), 0);
    EXPECT_EQ(call(ps2_stubs::realloc_r, {9, moved, 16}), moved);  // shrinks in place

    EXPECT_EQ(call(ps2_stubs::realloc, {moved, 0}), 0u);         // frees
    EXPECT_EQ(call(ps2_stubs::realloc, {blocker + 4, 64}), 0u);  // not the start of a live block
    EXPECT_EQ(call(ps2_stubs::realloc, {blocker, 0xFFFF'FFF8}), 0u);
    EXPECT_EQ(call(ps2_stubs::realloc, {blocker, 48}), blocker);  // the old block survived
}

TEST_F(LibcHeap, FreeOfNothingLeavesV0AndTheHeap) {
    const uint32_t a = call(ps2_stubs::malloc, {16});
    ctx.gpr[2].u64[0] = 0x1234;
    call(ps2_stubs::free, {0});
    EXPECT_EQ(ctx.gpr[2].u64[0], 0x1234u);
    call(ps2_stubs::free_r, {5, 0});
    EXPECT_EQ(ctx.gpr[2].u64[0], 0x1234u);
    call(ps2_stubs::free, {a + 16});  // not a block start: nothing changes
    EXPECT_NE(call(ps2_stubs::malloc, {16}), a);
    call(ps2_stubs::free_r, {5, a});
    EXPECT_EQ(call(ps2_stubs::malloc, {16}), a);
}

// The reentrant forms ignore a0 completely.
TEST_F(LibcHeap, ReentrantFormsIgnoreTheirRecord) {
    const uint32_t first = call(ps2_stubs::malloc_r, {0, 64});
    call(ps2_stubs::free_r, {0xFFFF'FFFF, first});
    EXPECT_EQ(call(ps2_stubs::malloc_r, {0x8000'0000, 64}), first);
}

TEST_F(LibcHeap, ExitStopsTheRuntimeAndItsScheduler) {
    ctx.gpr[2].u64[0] = 9;
    call(ps2_stubs::exit, {3});
    EXPECT_EQ(ctx.gpr[2].u64[0], 0u);
    EXPECT_TRUE(runtime->stopRequested());
    ASSERT_NE(runtime->scheduler(), nullptr);
    EXPECT_TRUE(inside(*runtime->scheduler()).stopRequested.load());
}

}  // namespace
