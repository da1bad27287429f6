/*
 * Calls SDK services on a bare guest machine, with no runtime behind them, and checks the result
 * register, guest memory and the host's output. Many services are fetched by slot number, so a
 * wrong table entry fails here as well as a wrong body; the rest are called by name. Arguments and
 * results travel through one register context that lives for a whole test. For that reason tests
 * seed v0 with a value the service should not return before they trust a zero or an unchanged
 * register. Unimplemented stubs answer by throwing, so those tests catch the error and compare its
 * text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "common/LogHistory.h"
#include "runtime/core/HostServiceBindings.h"
#include "runtime/stubs/SdkCommon.h"
#include "tests/runtime/stubs/StubTestSupport.h"

namespace {

using namespace ps2_stubs;

RecompiledFunction slotService(uint32_t slot) {
    return hostServiceTable().service<RecompiledFunction>(slot);
}

// Calls the slot and returns what reached standard error; the runtime error's text goes to *thrown.
std::string callCapturing(GuestMachine& m, RecompiledFunction fn, R5900Context& ctx, uint8_t* rdram,
                          std::string* thrown) {
    (void)m;
    // Capture starts before the call and ends after the catch, so text printed ahead of a throw is
    // still collected. *thrown is written only in the handler: a call that returns normally leaves
    // the caller's string as it was.
    testing::internal::CaptureStderr();
    try {
        fn(rdram, &ctx, nullptr);
    } catch (const std::runtime_error& e) {
        *thrown = e.what();
    }
    return testing::internal::GetCapturedStderr();
}

TEST_F(GuestMachine, FirstCallOfAnUnimplementedStubWarnsAndEndsTheThread) {
    ctx.pc = 0x0012'3450;
    ctx.gpr[31].u64[0] = 0x0012'0000;
    // The upper half is all ones, so a report that printed the full register would show
    // 0xffffffff800000d9 instead of 0x800000d9.
    setV0(0xFFFF'FFFF'8000'00D9);  // only the low word is shown
    ctx.gpr[4].u64[0] = 1;
    ctx.gpr[5].u64[0] = 0x20;
    ctx.gpr[6].u64[0] = 0;
    ctx.gpr[7].u64[0] = 0xABCDEF;
    std::string thrown;
    const std::string err = callCapturing(*this, slotService(217), ctx, rdram, &thrown);
    EXPECT_EQ(err,
              "Warning: Unimplemented PS2 stub called. name=sceDeci2Open PC=0x123450, RA=0x120000, Stub# guess (from "
              "$v0)=0x800000d9\n"
              "  Args: $a0=0x1, $a1=0x20, $a2=0x0, $a3=0xabcdef\n");
    EXPECT_EQ(thrown, "Unimplemented PS2 stub called: sceDeci2Open");
}

// Calls 2 to 8 warn and raise again when something caught the error; the ninth is suppressed with one
// line and -1 in v0, the tenth is silent. Another name keeps its own count.
TEST_F(GuestMachine, RepeatedCallsAreSuppressedAfterEightWarnings) {
    // The sequence below holds only if this name has not been counted before, so another test in
    // the same process must not call slot 455 first.
    const RecompiledFunction stub = slotService(455);  // sceSynthSizerLfoTriangle
    for (int n = 1; n <= 8; ++n) {
        SCOPED_TRACE(n);
        std::string thrown;
        const std::string err = callCapturing(*this, stub, ctx, rdram, &thrown);
        EXPECT_THAT(err, testing::StartsWith("Warning: Unimplemented PS2 stub called. name=sceSynthSizerLfoTriangle "));
        EXPECT_EQ(thrown, "Unimplemented PS2 stub called: sceSynthSizerLfoTriangle");
    }
    std::string thrown;
    // Slot 456 still warns after slot 455 has used up its eight warnings. Only the first nine
    // characters, the length of "Warning: ", are compared.
    EXPECT_EQ(callCapturing(*this, slotService(456), ctx, rdram, &thrown).substr(0, 9), "Warning: ");
    EXPECT_EQ(thrown, "Unimplemented PS2 stub called: sceSynthesizerAmpProcI");

    // Emptied so that a string still empty after the call proves that nothing was thrown.
    thrown.clear();
    // Both halves start nonzero, which makes the write of -1 to the low half and the clearing of
    // the high half visible.
    setV0(5, 7);
    EXPECT_EQ(callCapturing(*this, stub, ctx, rdram, &thrown),
              "Warning: Further calls to PS2 stub 'sceSynthSizerLfoTriangle' are suppressed after 8 warnings\n");
    EXPECT_EQ(thrown, "");
    EXPECT_EQ(v0(), ~uint64_t{0});
    EXPECT_EQ(v0High(), 0u);
    // Seeded again because the ninth call already left the expected result in v0; without this a
    // tenth call that wrote nothing would pass.
    setV0(5, 7);
    EXPECT_EQ(callCapturing(*this, stub, ctx, rdram, &thrown), "");
    EXPECT_EQ(v0(), ~uint64_t{0});
    EXPECT_EQ(v0High(), 0u);
}

TEST(StubReporter, AbsentNameIsReportedAsUnknown) {
    try {
        reportUnimplementedStub(nullptr, nullptr);
        // Reached only when the reporter returns instead of throwing.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unimplemented PS2 stub called: unknown");
    }
}

// Every name-only slot reaches the reporter with its own name.
TEST_F(GuestMachine, NameOnlySlotsReportTheirSlotName) {
    const uint32_t slots[] = {107, 122, 211, 239, 340, 388, 402, 408, 491, 518, 529, 533};
    for (uint32_t slot : slots) {
        SCOPED_TRACE(slot);
        std::string thrown;
        testing::internal::CaptureStderr();
        try {
            slotService(slot)(rdram, &ctx, nullptr);
        } catch (const std::runtime_error& e) {
            thrown = e.what();
        }
        // The text is dropped, but the capture has to end in each round, since GoogleTest allows
        // one stderr capture at a time.
        testing::internal::GetCapturedStderr();
        // The expected name comes from the slot table, so a stub bound to the wrong slot shows up
        // as a mismatch.
        EXPECT_EQ(thrown, "Unimplemented PS2 stub called: " + std::string(hostServiceName(slot)));
    }
}

TEST_F(GuestMachine, FixedResultSlots) {
    struct Row {
        uint32_t slot;
        uint64_t v0;
    };
    const Row rows[] = {{34, 0}, {110, 0}, {534, 0}, {64, 1}, {453, 1}, {175, 2}, {364, 2}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.slot);
        // 99 in both halves and 0x1234 in a0 differ from every expected result, so neither a stale
        // v0 nor an echoed argument can pass.
        setV0(99, 99);
        call(slotService(r.slot), {0x1234});
        EXPECT_EQ(v0(), r.v0);
        EXPECT_EQ(v0High(), 0u);
    }
    call(slotService(105), {0x0010'0000});  // DmaAddr
    EXPECT_EQ(v0(), 0x10'0000u);
    // The argument comes back sign-extended: bit 31 of 0x80001234 is set, so the upper word
    // becomes 0xFFFFFFFF.
    call(slotService(421), {0x8000'1234});  // sceSifGetIopAddr
    EXPECT_EQ(v0(), 0xFFFF'FFFF'8000'1234u);
    // This service leaves v0 alone, so the seeded 7 must survive the call.
    setV0(7);
    call(slotService(38), {});  // __malloc_lock
    EXPECT_EQ(v0(), 7u);
}

TEST_F(GuestMachine, ReplacementBodiesReturnToTheCaller) {
    // The return address is held sign-extended, while pc takes its low 32 bits, 0x80123458.
    ctx.gpr[31].u64[0] = 0xFFFF'FFFF'8012'3458;
    ctx.pc = 0;
    call(ret0, {5});
    EXPECT_EQ(ctx.pc, 0x8012'3458u);
    EXPECT_EQ(v0(), 0u);
    call(ret1, {5});
    EXPECT_EQ(v0(), 1u);
    // Cleared again, otherwise the value left by the earlier calls would satisfy the next pc
    // check.
    ctx.pc = 0;
    call(reta0, {0x8000'1234});
    EXPECT_EQ(ctx.pc, 0x8012'3458u);
    EXPECT_EQ(v0(), 0xFFFF'FFFF'8000'1234u);
    EXPECT_EQ(v0High(), 0u);
}

TEST_F(GuestMachine, StatCallsClearTheRecord) {
    for (RecompiledFunction fn : {&ps2_stubs::stat, &ps2_stubs::fstat}) {
        // The 0xAA fill runs past the record, so the test sees where clearing stops: bytes 0 to
        // 127 become zero and byte 128 keeps its 0xAA. The result is 0 even though the path names
        // no file.
        std::memset(at(0x2000), 0xAA, 200);
        putString(0x1000, "no/such/file");
        call(fn, {0x1000, 0x2000});
        EXPECT_EQ(v0(), 0u);
        for (int i = 0; i < 128; ++i) ASSERT_EQ(at(0x2000)[i], 0) << i;
        EXPECT_EQ(at(0x2000)[128], 0xAA);
    }
    // With no scratchpad published, 0x70000000 has no host memory behind it, and the service
    // returns -1.
    unpublishScratchpad();
    call(stat, {0, 0x7000'0000});
    EXPECT_EQ(v0s(), -1);
}

TEST_F(GuestMachine, IoctlClearsTheDataWordForRequestOne) {
    // Request 2 must leave this word untouched, and request 1 then clears it. A data address of 0
    // still gives 0, while one that cannot be reached gives -1.
    putWord(0x3000, 0xDEAD'BEEF);
    call(sceIoctl, {3, 2, 0x3000});
    EXPECT_EQ(word(0x3000), 0xDEAD'BEEFu);
    EXPECT_EQ(v0(), 0u);
    call(sceIoctl, {3, 1, 0x3000});
    EXPECT_EQ(word(0x3000), 0u);
    EXPECT_EQ(v0(), 0u);
    call(sceIoctl, {3, 1, 0});
    EXPECT_EQ(v0(), 0u);
    unpublishScratchpad();
    call(sceIoctl, {3, 1, 0x7000'0000});
    EXPECT_EQ(v0s(), -1);
}

TEST_F(GuestMachine, SetImaskPrintsEightTimesOnOneLine) {
    // Earlier tests may have filled part of the history, so growth is measured from here: eight
    // more entries for ten calls, limited by the capacity.
    const size_t historyBefore = logHistory().snapshot().size();
    testing::internal::CaptureStdout();
    for (int i = 0; i < 10; ++i) {
        setV0(3);
        call(builtin_set_imask, {});
        EXPECT_EQ(v0(), 0u);
    }
    std::string expected;
    // No newline separates the repeats, so the eight messages run together.
    for (int i = 0; i < 8; ++i) expected += "ps2_stub builtin_set_imask";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
    EXPECT_EQ(logHistory().snapshot().size(), std::min<size_t>(historyBefore + 8, LogHistory::kCapacity));
}

TEST_F(GuestMachine, ExitWithoutRuntimeReturnsZero) {
    setV0(9);
    call(exit, {3});
    EXPECT_EQ(v0(), 0u);
}

// The ten file slots pass the whole call to the kernel's fio calls.
TEST_F(GuestMachine, FileSlotsForwardToTheFioCalls) {
    struct Row {
        uint32_t slot;
        const char* name;
    };
    const Row opens[] = {{76, "open"}, {349, "sceOpen"}};
    // A path in the unpublished scratchpad cannot be read, so both slots must fail with fioOpen's
    // own message, which shows where the call ended up.
    unpublishScratchpad();
    for (const auto& r : opens) {
        ASSERT_EQ(hostServiceName(r.slot), r.name);
        testing::internal::CaptureStderr();
        call(slotService(r.slot), {0x7000'0000, 0});
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "fioOpen error: Invalid path address\n") << r.name;
        EXPECT_EQ(v0s(), -1);
    }
    const Row others[] = {{48, "close"},  {210, "sceClose"}, {81, "read"},  {387, "sceRead"},
                          {103, "write"}, {578, "sceWrite"}, {67, "lseek"}, {303, "sceLseek"}};
    for (const auto& r : others) {
        ASSERT_EQ(hostServiceName(r.slot), r.name);
        // Seeded with 5 so that the -1 has to come from the call itself.
        setV0(5);
        call(slotService(r.slot), {77, 0x100, 4});  // no runtime: no descriptor is open
        EXPECT_EQ(v0s(), -1) << r.name;
    }
}

TEST(SdkBindings, EveryBoundNameIsAStubSlotOnce) {
    const auto bindings = sdkServiceBindings();
    std::set<std::string_view> names;
    for (const auto& b : bindings) {
        // insert reports false in .second for a name already in the set, which exposes a duplicate
        // binding.
        EXPECT_TRUE(names.insert(b.name).second) << b.name;
        EXPECT_NE(b.function, nullptr) << b.name;
    }
    // Spot checks that a slot number leads to the function bound under its name.
    const HostServiceTable& table = hostServiceTable();
    EXPECT_EQ(table.service<RecompiledFunction>(73), &ps2_stubs::memcpy);
    EXPECT_EQ(table.service<RecompiledFunction>(576), &ps2_stubs::sceVu0UnitMatrix);
    EXPECT_EQ(table.service<RecompiledFunction>(26), &ps2_stubs::ret0);
}

}  // namespace
