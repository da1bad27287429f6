// Every EE-recompiler stub ends the process naming itself.

#include <gtest/gtest.h>

#include "ext/mqvu/shim/Mqvu.h"

namespace {

// Calls four of the stubs, each in a child process, and checks that it prints its own qualified
// name and exits with status 1 instead of returning.
TEST(MqvuEeRecStubsDeathTest, StubsReportTheirNameAndExit) {
    struct Case {
        // Free functions and static members both convert to this type, so one table holds them
        // all.
        void (*stub)();
        const char* expected;
    };
    const Case cases[] = {
        {recCall, "^ext/mqvu/shim/MqvuEeRecStubs:15: Unreachable: recCall\n$"},
        {R5900::Dynarec::recDoBranchImm,
         "^ext/mqvu/shim/MqvuEeRecStubs:15: Unreachable: R5900::Dynarec::recDoBranchImm\n$"},
        {BaseVUmicroCPU::ExecuteBlockJIT,
         "^ext/mqvu/shim/MqvuEeRecStubs:15: Unreachable: BaseVUmicroCPU::ExecuteBlockJIT\n$"},
        {_freeXMMreg, "^ext/mqvu/shim/MqvuEeRecStubs:15: Unreachable: _freeXMMreg\n$"},
    };
    for (const auto& c : cases) EXPECT_EXIT(c.stub(), testing::ExitedWithCode(1), c.expected);
}

}  // namespace
