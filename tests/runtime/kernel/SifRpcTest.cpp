/*
 * Tests SIF RPC from binding to the end function, by reading the client, server and queue records
 * that the calls keep in guest memory. A call may be answered by a scripted IOP service, by a
 * guest server function, or by a default reply when neither exists. Most tests make the calls
 * directly; the last one runs the scheduler, because a guest server and end function execute as
 * guest code between the call and the caller's next step. Its guest functions report through the
 * global g_trace.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "tests/runtime/kernel/SifTestSupport.h"

using namespace ps2_syscalls;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

constexpr uint32_t kClient = 0x1'0000, kClient2 = 0x1'0100, kServer = 0x1'1000, kServer2 = 0x1'1100;
constexpr uint32_t kQueue = 0x1'2000, kQueue2 = 0x1'2100;
constexpr uint32_t kServerBuffer = 0x1'3000, kSend = 0x1'4000, kReceive = 0x1'5000, kReply = 0x1'6000;
constexpr uint32_t kEntry = 0x20'0000, kAfter = 0x20'0100, kServerFunction = 0x20'0200, kEndFunction = 0x20'0300;
// Bind stores this in the client's server field when the IOP side serves the sid. It lies outside
// the 32 MiB of RDRAM, so it cannot be the address of a server record there.
constexpr uint32_t kIopSideMarker = 0x1FFF'FFF0;

// What the guest functions of the scheduler-driven tests saw.
struct GuestTrace {
    PS2Runtime* runtime = nullptr;
    uint8_t* rdram = nullptr;
    std::vector<std::string> events;
    uint32_t serverArgs[3] = {};
    std::string serverBufferText;
    std::string receiveAtEnd;
    uint32_t endArgument = 0;
    std::string receiveAfter;
    // Starts at 1, so the expected 0 must come from the RPC call.
    uint64_t v0After = 1;
    // Runs inside guestEntry just before the call, to load the arguments into the guest thread's
    // own registers and stack.
    std::function<void(R5900Context&)> prepareCall;
};
// Global because guest functions receive just memory, context and runtime, with no room for a
// test's own data.
GuestTrace g_trace;

// Reads up to the first zero byte, so the guest buffer must hold one.
std::string text(uint8_t* rdram, uint32_t address) {
    return reinterpret_cast<const char*>(rdram + address);
}

// The pc is set to the follow-up function before the call. Setting it afterwards would overwrite
// the pc that the call may have pointed at the server, and neither the server nor the end function
// would run.
void guestEntry(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    g_trace.events.push_back("call");
    g_trace.prepareCall(*ctx);
    ctx->pc = kAfter;
    SifCallRpc(rdram, ctx, runtime);
}

void guestAfter(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    g_trace.events.push_back("after");
    g_trace.receiveAfter = text(rdram, kReceive);
    g_trace.v0After = ctx->gpr[2].u64[0];
    runtime->scheduler()->requestStop();
    ctx->pc = 0;
}

// Receives the function number, the server buffer and the send size in a0 to a2. It returns a
// pointer to its reply in v0, outside the client's receive buffer, so the test can tell that the
// runtime copies it. The 7 bytes include the terminator.
void guestServer(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    g_trace.events.push_back("server");
    for (int i = 0; i < 3; ++i) g_trace.serverArgs[i] = ctx->gpr[4 + i].u32[0];
    g_trace.serverBufferText = text(rdram, kServerBuffer);
    std::memcpy(rdram + kReply, "reply!", 7);
    ctx->gpr[2].u64[0] = kReply;
    ctx->pc = ctx->gpr[31].u32[0];
}

// Takes its snapshot of the receive buffer here, before control returns to the caller, to show
// that the reply was already copied when the end function ran.
void guestEnd(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    g_trace.events.push_back("end");
    g_trace.endArgument = ctx->gpr[4].u32[0];
    g_trace.receiveAtEnd = text(rdram, kReceive);
    ctx->pc = ctx->gpr[31].u32[0];
}

class SifRpc : public SifRuntimeFixture {
protected:
    void SetUp() override {
        SifRuntimeFixture::SetUp();
        call(SifInitRpc);
    }

    int32_t bind(uint32_t client, uint32_t sid, uint32_t mode = 0) { return call(SifBindRpc, client, sid, mode); }
    // The arguments beyond the fourth go on the stack: a zero at 16, the second buffer at 20 and
    // the queue at 24.
    int32_t registerServer(uint32_t server, uint32_t sid, uint32_t function, uint32_t buffer, uint32_t queue = 0,
                           uint32_t cbuffer = 0) {
        setStackWord(16, 0);
        setStackWord(20, cbuffer);
        setStackWord(24, queue);
        return call(SifRegisterRpc, server, sid, function, buffer);
    }
    // The register layout: t0 send size, t1 receive buffer, t2 receive size, t3 end function, sp+0 end parameter.
    int32_t callRpc(uint32_t client, uint32_t rpc, uint32_t mode, uint32_t send, uint32_t sendSize, uint32_t receive,
                    uint32_t receiveSize, uint32_t end = 0, uint32_t endParameter = 0) {
        ctx.gpr[8].u64[0] = sendSize;
        ctx.gpr[9].u64[0] = receive;
        ctx.gpr[10].u64[0] = receiveSize;
        ctx.gpr[11].u64[0] = end;
        setStackWord(0, endParameter);
        return call(SifCallRpc, client, rpc, mode, send);
    }

    // Runs the scheduler with thread 1 at guestEntry until guestAfter stops it (or a watchdog does).
    void runGuest() {
        g_trace.runtime = runtime.get();
        g_trace.rdram = rdram;
        setGuestFunction(kEntry, guestEntry);
        setGuestFunction(kAfter, guestAfter);
        R5900Context main;
        main.reset();
        main.pc = kEntry;
        main.gpr[29].u64[0] = kStack;
        EeScheduler& scheduler = *runtime->scheduler();
        scheduler.start(rdram, main);
        std::promise<void> done;
        // Turns a hang into a failed test: if guestAfter does not stop the scheduler within 10
        // seconds, this thread does, and the event list comes up short. It has to start before
        // run, which blocks, and be joined before return, since it holds a reference to the
        // scheduler.
        std::thread watchdog([&scheduler, finished = done.get_future()] {
            if (finished.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) scheduler.requestStop();
        });
        scheduler.run();
        done.set_value();
        watchdog.join();
    }
};

// Binding to an unknown sid succeeds but leaves the server field at offset 36 as 0, so a caller
// has to check that field and not just the result. Registering then fills in the server and both
// buffers for each client that was waiting, and a client that binds later gets them at once.
TEST_F(SifRpc, BindBeforeRegisterIsCompletedByTheRegistration) {
    constexpr uint32_t sid = 0x7101'0001;
    ASSERT_EQ(bind(kClient, sid, 3), 0);
    EXPECT_EQ(word(kClient + 36), 0u);
    EXPECT_EQ(word(kClient + 8), 0xFFFF'FFFFu);
    EXPECT_EQ(word(kClient + 12), 3u);
    ASSERT_EQ(bind(kClient2, sid), 0);
    EXPECT_EQ(word(kClient2 + 4), word(kClient + 4) + 1);

    CaptureStdout();
    ASSERT_EQ(registerServer(kServer, sid, kServerFunction, kServerBuffer, 0, 0x2'2000), 0);
    EXPECT_EQ(GetCapturedStdout(), "[SifRegisterRpc] sid=0x71010001 sd=0x11000");
    for (uint32_t client : {kClient, kClient2}) {
        EXPECT_EQ(word(client + 36), kServer);
        EXPECT_EQ(word(client + 20), kServerBuffer);
        EXPECT_EQ(word(client + 24), 0x2'2000u);
    }
    EXPECT_EQ(word(kServer + 0), sid);
    EXPECT_EQ(word(kServer + 4), kServerFunction);
    EXPECT_EQ(word(kServer + 64), 0u);

    const uint32_t late = 0x1'0200;
    ASSERT_EQ(bind(late, sid), 0);
    EXPECT_EQ(word(late + 36), kServer);
    EXPECT_EQ(word(late + 20), kServerBuffer);
    EXPECT_EQ(call(SifCheckStatRpc, late), 0);
    EXPECT_EQ(bind(0x01FF'FFF0, sid), -1);  // the record does not fit before the end of RDRAM
}

TEST_F(SifRpc, SidsServedOnTheIopSideGetTheMarker) {
    addIopService({0x7101'0002});
    ASSERT_EQ(bind(kClient, 0x7101'0002), 0);
    EXPECT_EQ(word(kClient + 36), kIopSideMarker);
    EXPECT_EQ(word(kClient + 20), 0u);
    EXPECT_EQ(word(kClient + 24), 0u);
}

// Queues are linked through offset 20; a queue's first server is at offset 8 and the next server
// at 56. Adding the last queue again must not link it to itself, which would make the list
// endless. Removal returns the address it took out, or 0 when it was not listed.
TEST_F(SifRpc, QueuesAndServerChains) {
    ASSERT_EQ(call(SifSetRpcQueue, kQueue, 7), 0);
    ASSERT_EQ(call(SifSetRpcQueue, kQueue2, 8), 0);
    ASSERT_EQ(call(SifSetRpcQueue, kQueue2, 8), 0);  // already the last: found, the list stays
    EXPECT_EQ(word(kQueue + 20), kQueue2);
    EXPECT_EQ(word(kQueue2 + 20), 0u);
    EXPECT_EQ(word(kQueue2), 8u);

    registerServer(kServer, 0x7101'0003, kServerFunction, kServerBuffer, kQueue);
    registerServer(kServer2, 0x7101'0004, kServerFunction, kServerBuffer, kQueue);
    EXPECT_EQ(word(kQueue + 8), kServer);
    EXPECT_EQ(word(kServer + 56), kServer2);
    EXPECT_EQ(call(SifRemoveRpc, kServer, kQueue), static_cast<int32_t>(kServer));
    EXPECT_EQ(word(kQueue + 8), kServer2);
    EXPECT_EQ(call(SifRemoveRpc, kServer, kQueue), 0);

    EXPECT_EQ(call(SifRemoveRpcQueue, 0x1'2200), 0);  // never listed
    EXPECT_EQ(call(SifRemoveRpcQueue, kQueue2), static_cast<int32_t>(kQueue2));
    EXPECT_EQ(word(kQueue + 20), 0u);
    EXPECT_EQ(call(SifRemoveRpcQueue, kQueue), static_cast<int32_t>(kQueue));
    EXPECT_EQ(call(SifRemoveRpcQueue, kQueue), 0);
}

// The default reply echoes the sent bytes up to the receive size: 6 sent and 4 wanted give "abcd"
// and leave "zz" alone. With nothing sent, those 4 bytes become zeros. The changed send size also
// counts as a new key, so it is reported again.
TEST_F(SifRpc, UnhandledCallsGetADefaultReplyAndOneReport) {
    constexpr uint32_t sid = 0x7101'0005;
    bind(kClient, sid);
    putText(kSend, "abcdef");
    putText(kReceive, "zzzzzz");
    CaptureStderr();
    EXPECT_EQ(callRpc(kClient, 7, 0, kSend, 6, kReceive, 4), 0);
    EXPECT_EQ(text(rdram, kReceive), "abcdzz");
    EXPECT_EQ(callRpc(kClient, 7, 0, kSend, 6, kReceive, 4), 0);  // the same key again: no report
    std::string err = GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[IOP/RPC trace:unhandled] sid=0x71010005 rpc=0x7 pc=0x0 ra=0x0 send=0x14000/6 "
                               "recv=0x15000/4 sendBytes=[61 62 63 64 65 66] loadedModules=["));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(call(SifCheckStatRpc, kClient), 0);
    EXPECT_EQ(word(kClient + 16), 7u);

    CaptureStderr();
    EXPECT_EQ(callRpc(kClient, 7, 0, kSend, 0, kReceive, 4), 0);  // nothing to send: zero-filled
    EXPECT_EQ(std::memcmp(rdram + kReceive, "\0\0\0\0zz", 6), 0);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("send=0x14000/0 recv=0x15000/4 sendBytes=[]"));
    EXPECT_EQ(callRpc(0x01FF'FFF0, 7, 0, kSend, 6, kReceive, 4), -1);

    // Only 128 distinct keys are ever reported.
    CaptureStderr();
    // This test has already used two of the 128 reports, which leaves at most 126 for these 130
    // new keys. The last one, 0x100 + 129 = 0x181, must therefore go unreported.
    for (uint32_t rpc = 0x100; rpc < 0x100 + 130; ++rpc) callRpc(kClient, rpc, 0, kSend, 6, kReceive, 4);
    err = GetCapturedStderr();
    EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 126);
    EXPECT_THAT(err, testing::Not(HasSubstr("rpc=0x181 ")));
}

// The end parameter doubles as the semaphore id. The mode 1 call signals twice, once for each
// flag, giving 2; the mode 0 call signals just for signalAlways, giving 3. With that flag off, the
// end function that has no code adds one more, giving 4.
TEST_F(SifRpc, IopServedCallsSignalTheSemaphorePerMode) {
    constexpr uint32_t sid = 0x7101'0006;
    ScriptedIopService& service = addIopService({sid});
    service.result.handled = 1;
    service.result.replyAddress = kReceive;
    service.result.signalIfNoWait = 1;
    service.result.signalAlways = 1;
    service.result.servedOnIop = 1;
    EeScheduler& scheduler = *runtime->scheduler();
    const int32_t semaphore = scheduler.createSemaphore(0, 10, 0, 0);
    ASSERT_GT(semaphore, 0);
    bind(kClient, sid);

    CaptureStderr();
    EXPECT_EQ(callRpc(kClient, 2, 1, kSend, 4, kReceive, 4, 0, static_cast<uint32_t>(semaphore)), 0);
    EXPECT_EQ(scheduler.findSemaphore(semaphore)->count, 2);
    EXPECT_EQ(callRpc(kClient, 2, 0, kSend, 4, kReceive, 4, 0, static_cast<uint32_t>(semaphore)), 0);
    EXPECT_EQ(scheduler.findSemaphore(semaphore)->count, 3);
    EXPECT_EQ(GetCapturedStderr(), "");  // served: no report

    ASSERT_EQ(service.calls.size(), 2u);
    const IopRpcCall& seen = service.calls.back();
    EXPECT_NE(seen.serial, 0u);
    EXPECT_EQ(seen.client, kClient);
    EXPECT_EQ(seen.sid, sid);
    EXPECT_EQ(seen.rpcNumber, 2u);
    EXPECT_EQ(seen.sendSize, 4u);
    EXPECT_EQ(seen.receiveBuffer, kReceive);
    EXPECT_EQ(seen.endParameter, static_cast<uint32_t>(semaphore));

    // An end function without code signals the semaphore in its place.
    service.result.signalAlways = 0;
    EXPECT_EQ(callRpc(kClient, 2, 0, kSend, 4, kReceive, 4, 0x30'0000, static_cast<uint32_t>(semaphore)), 0);
    EXPECT_EQ(scheduler.findSemaphore(semaphore)->count, 4);
}

// The send size in t0, 0x300'0000, is larger than RDRAM, so the arguments are taken from stack
// words 16 to 32 instead. The end function and its parameter then show up in the client record at
// offsets 28 and 32.
TEST_F(SifRpc, StackLayoutWhenTheRegistersAreNotPlausible) {
    constexpr uint32_t sid = 0x7101'0007;
    bind(kClient, sid);
    putText(kSend, "stack");
    setStackWord(16, 5);
    setStackWord(20, kReceive);
    setStackWord(24, 5);
    setStackWord(28, 0x30'0000);
    setStackWord(32, 0x55);
    ctx.gpr[8].u64[0] = 0x300'0000;  // t0: no plausible send size
    ctx.gpr[11].u64[0] = 0;
    CaptureStderr();
    EXPECT_EQ(call(SifCallRpc, kClient, 1, 0, kSend), 0);
    EXPECT_EQ(word(kClient + 28), 0x30'0000u);
    EXPECT_EQ(word(kClient + 32), 0x55u);
    EXPECT_EQ(text(rdram, kReceive), "stack");

    // The IOP side's answer 1 keeps the register layout.
    ScriptedIopService& service = addIopService({0x7101'0008});
    service.layout = 1;
    // Registers and stack words are not set again. The end function at offset 28 now comes from
    // t3, which is 0, so the service's answer overrides the size check.
    EXPECT_EQ(call(SifCallRpc, kClient, 1, 0, kSend), 0);
    EXPECT_EQ(word(kClient + 28), 0u);
    GetCapturedStderr();
}

TEST_F(SifRpc, EeServersRunOnTheCallingThreadThenTheEndFunction) {
    constexpr uint32_t sid = 0x7101'0009;
    registerServer(kServer, sid, kServerFunction, kServerBuffer);
    bind(kClient, sid);
    putText(kSend, "payload");
    setGuestFunction(kServerFunction, guestServer);
    // The end function is given 64 KiB above its code; the code below is what runs.
    setGuestFunction(kEndFunction, guestEnd);
    // Clears what an earlier run recorded, and must come before prepareCall is assigned, or it
    // would erase it.
    g_trace = {};
    g_trace.prepareCall = [](R5900Context& c) {
        c.gpr[4].u64[0] = kClient;
        c.gpr[5].u64[0] = 9;
        c.gpr[6].u64[0] = 0;
        c.gpr[7].u64[0] = kSend;
        c.gpr[8].u64[0] = 8;
        c.gpr[9].u64[0] = kReceive;
        c.gpr[10].u64[0] = 7;
        c.gpr[11].u64[0] = kEndFunction + 0x1'0000;
        std::memcpy(g_trace.rdram + c.gpr[29].u32[0], "\x66\0\0\0", 4);  // end parameter at sp + 0
    };
    // The call passes 8 bytes, "payload" and its terminator, and takes 7 back. The server record
    // afterwards names the client at offset 28 and function 9 at offset 36.
    runGuest();
    EXPECT_THAT(g_trace.events, testing::ElementsAre("call", "server", "end", "after"));
    EXPECT_EQ(g_trace.serverArgs[0], 9u);
    EXPECT_EQ(g_trace.serverArgs[1], kServerBuffer);
    EXPECT_EQ(g_trace.serverArgs[2], 8u);
    EXPECT_EQ(g_trace.serverBufferText, "payload");
    EXPECT_EQ(g_trace.receiveAtEnd, "reply!");  // copied from the returned pointer before the end function
    EXPECT_EQ(g_trace.endArgument, 0x66u);
    EXPECT_EQ(g_trace.receiveAfter, "reply!");
    EXPECT_EQ(g_trace.v0After, 0u);
    EXPECT_EQ(word(kServer + 28), kClient);
    EXPECT_EQ(word(kServer + 36), 9u);
    EXPECT_EQ(word(kServer + 48), 1u);
    EXPECT_EQ(call(SifCheckStatRpc, kClient), 0);
}

}  // namespace
