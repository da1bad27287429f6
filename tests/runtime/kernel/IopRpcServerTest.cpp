/*
 * Checks a remote call end to end, from an EE client to a server thread inside an IRX module. The
 * module is loaded and stepped by hand until its thread sleeps, and only then does the EE side
 * initialise, bind and call. That order matters, since the bind needs a registered server.
 */
#include <gtest/gtest.h>

#include "irx/rpcserver.h"
#include "runtime/iop/IopEmulator.h"
#include "tests/runtime/kernel/SifTestSupport.h"

using namespace ps2_syscalls;

namespace {

constexpr uint32_t kSid = 0x7101'00AA;
constexpr uint32_t kClient = 0x1'0000;
constexpr uint32_t kSend = 0x1'4000;
constexpr uint32_t kReceive = 0x1'5000;

class IopRpcServer : public SifRuntimeFixture {};

// An IRX module's thread registers a server and loops; an EE SifCallRpc reaches it through the SIF path
// and the reply lands in EE memory.
TEST_F(IopRpcServer, AServerRegisteredByAnIrxThreadAnswersAnEeCall) {
    orun::iop::IopSystem& iop = *runtime->iopSystem();
    {
        // Held while the test steps the emulator and reads its state directly; the end of the
        // block releases it before the EE calls.
        const auto hold = iop.lock();
        orun::iop::detail::IopEmulator::Impl& emulator = iop.emulator();
        const auto loaded = emulator.loadIrxImage("rpcserver.irx", iop_fixture::kRpcserverImage,
                                                  sizeof iop_fixture::kRpcserverImage, nullptr, 0);
        ASSERT_GT(loaded.moduleId, 0);
        EXPECT_EQ(loaded.moduleResult, 0);
        emulator.runCycles(10'000);
        ASSERT_EQ(emulator.kernel.threads.size(), 1u);
        EXPECT_EQ(emulator.kernel.threads.begin()->second.state, orun::iop::detail::IopThreadState::Sleeping)
            << "the server thread waits for calls";
        EXPECT_EQ(emulator.sif.rpcServers.at(kSid).ownerPriority, 40);
    }
    EXPECT_TRUE(iop.hasRpcServer(kSid));

    call(SifInitRpc);
    ASSERT_EQ(call(SifBindRpc, kClient, kSid, 0), 0);
    setWord(kSend, 21);
    // Arguments five to eight travel in registers 8 to 11, and the ninth goes on the stack.
    ctx.gpr[8].u64[0] = 4;         // send size
    ctx.gpr[9].u64[0] = kReceive;  // receive buffer
    ctx.gpr[10].u64[0] = 12;       // receive size
    ctx.gpr[11].u64[0] = 0;
    setStackWord(0, 0);
    EXPECT_EQ(call(SifCallRpc, kClient, 3, 0, kSend), 0);
    // The sent word 21 comes back as 21 * 2 + 3 = 45, where 3 is the call number passed above. The
    // next word equals the send size, and the three words fill the 12-byte receive buffer.
    EXPECT_EQ(word(kReceive), 21u * 2 + 3);
    EXPECT_EQ(word(kReceive + 4), 4u);
    EXPECT_EQ(word(kReceive + 8), 0x600D'F00Du);
    // Zero means the call is no longer pending.
    EXPECT_EQ(call(SifCheckStatRpc, kClient), 0);
}

}  // namespace
