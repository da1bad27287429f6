// SifCallRpc: the EE side of a SIF remote procedure call. The IOP side (its services, or servers IOP code
// registered) answers first; otherwise a server that guest EE code registered runs as an invocation on the
// calling thread; otherwise the call completes with a default reply and is reported once. Then the reply is
// copied, the end function runs (or the semaphore is signalled) and the client is no longer busy.

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "common/ErrorLine.h"
#include "runtime/abi/GuestArgs.h"
#include "runtime/ee/GuestMemory.h"
#include "runtime/iop/IopRpc.h"
#include "runtime/iop/IopSystem.h"
#include "runtime/kernel/ClampedCopy.h"
#include "runtime/kernel/KernelErrors.h"
#include "runtime/kernel/KernelRuntime.h"
#include "runtime/kernel/PS2IopHostAdapter.h"
#include "runtime/kernel/SifCalls.h"
#include "runtime/kernel/SifRpc.h"

namespace ps2_syscalls {
namespace {

// Turns one guest call into a pending record and carries it to completion, possibly across a
// switch into guest code. SifCallRpc works out which argument layout was used, fills in the guest
// client and server records and asks routeCall for an answer. Then either a guest function runs
// and its continuation calls complete, or complete is called directly. complete settles the reply
// and may start the end function, whose continuation calls finish. The client's busy flag in the
// shared registry is set before routing and cleared in finish. The registry mutex is taken inside
// the call mutex, so keep that order.
constexpr uint32_t kMaxPlausibleSize = 0x200'0000;
constexpr uint32_t kPlausiblePointerLow = 0x1'0000;
constexpr uint32_t kPlausiblePointerHigh = 0x1FF'FFFF;
constexpr uint32_t kEndFunctionFallback = 0x1'0000;  // end functions given 64 KiB above their code
constexpr size_t kUnhandledKeyLimit = 128;
constexpr size_t kReportedModuleLimit = 6;
constexpr uint32_t kSendSnapshotBytes = 16;
// Registers 8 to 11 follow the four argument registers 4 to 7 and carry arguments five to eight in
// the register layout.
constexpr int kGprT0 = 8;

std::mutex& sifCallMutex() {
    static std::mutex mutex;
    return mutex;
}

// Keys of calls already reported: sid, rpc number, send size and receive size. The same service
// called with another size therefore counts as a new key.
struct UnhandledRpcKeys {
    std::mutex mutex;
    std::set<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> keys;
};

UnhandledRpcKeys& unhandledRpcKeys() {
    static UnhandledRpcKeys keys;
    return keys;
}

// Drops the top three address bits first, so 0x80100000 and 0x20100000 both test as 0x100000. Null
// passes, since a call may leave out its receive buffer or end function; a small number such as
// 0x40 does not.
bool plausiblePointer(uint32_t p) {
    const uint32_t physical = p & 0x1FFF'FFFF;
    return p == 0 || (physical >= kPlausiblePointerLow && physical <= kPlausiblePointerHigh);
}

bool validSemaphore(int32_t id) {
    return id >= 1 && id <= 0xFFFF;
}

// Everything the later steps need, held by value: continuations keep a copy of it because the
// stack frame of SifCallRpc is gone when they run. rdram and runtime are borrowed pointers and
// must outlive the call.
struct SifRpcPendingCall {
    IopRpcResult result;
    // Reply address used when the guest function that served the call returns 0 in v0.
    uint32_t defaultReply = 0;
    uint32_t receiveBuffer = 0, receiveSize = 0;
    uint8_t* rdram = nullptr;
    uint32_t sendBuffer = 0, sendSize = 0;
    uint32_t client = 0;
    SifRuntime* runtime = nullptr;
    uint32_t server = 0;
    uint32_t sid = 0, rpcNumber = 0, mode = 0;
    uint32_t endFunction = 0, endParameter = 0;
    int32_t semaphore = 0;
    bool handled = false;
};

void signalSemaphore(const SifRpcPendingCall& call) {
    if (call.runtime && call.runtime->scheduler() && validSemaphore(call.semaphore))
        call.runtime->scheduler()->signalSemaphore(call.semaphore, true);
}

// The one-time report of a call nobody served.
void reportUnhandled(const SifRpcPendingCall& call, const R5900Context& caller) {
    {
        UnhandledRpcKeys& reported = unhandledRpcKeys();
        const std::lock_guard hold(reported.mutex);
        // Once 128 keys are stored, new ones are dropped too, which bounds both the set and the
        // log. The lock covers just this check, not the formatting and printing below.
        if (reported.keys.size() >= kUnhandledKeyLimit) return;
        if (!reported.keys.emplace(call.sid, call.rpcNumber, call.sendSize, call.receiveSize).second) return;
    }
    const std::string modules = loadedSifModulesText(kReportedModuleLimit);
    std::string snapshot;
    if (call.rdram && call.sendBuffer != 0) {
        // Each byte is translated on its own, so a buffer that runs out of mapped memory still
        // shows its readable start. A send size of 20 gives 16 bytes, a send size of 4 gives 4.
        for (uint32_t i = 0; i < std::min(call.sendSize, kSendSnapshotBytes); ++i) {
            const uint8_t* byte = guestToHostPointer(call.rdram, call.sendBuffer + i);
            if (!byte) break;
            if (!snapshot.empty()) snapshot += ' ';
            snapshot += fmt::format("{:02X}", *byte);
        }
    }
    printErrorLine(
        "[IOP/RPC trace:unhandled] sid=0x{:x} rpc=0x{:x} pc=0x{:x} ra=0x{:x} send=0x{:x}/{} recv=0x{:x}/{} "
        "sendBytes=[{}] loadedModules=[{}]",
        call.sid, call.rpcNumber, caller.pc, caller.gpr[kGprRa].u32[0], call.sendBuffer, call.sendSize,
        call.receiveBuffer, call.receiveSize, snapshot, modules);
}

// Last step of a call, reached directly or from the end function's continuation. The registry lock
// is dropped before the report, which takes a lock of its own.
void finish(const SifRpcPendingCall& call, const R5900Context& caller) {
    {
        SifRpcRegistry& registry = sifRpcRegistry();
        const std::lock_guard hold(registry.mutex);
        registry.clients[call.client].busy = false;
    }
    if (!call.handled) reportUnhandled(call, caller);
}

// Runs a guest function as an invocation on the calling thread; then() continues with the caller's context.
template <typename Then>
[[noreturn]] void runGuestFunction(SifRuntime& runtime, const R5900Context& caller, uint32_t function,
                                   const uint32_t (&args)[4], Then then) {
    // The scheduler is not checked here: callers test for it, and for a recompiled function at the
    // address, before they come in.
    EeScheduler& scheduler = *runtime.scheduler();
    EeInvocationFrame frame;
    frame.kind = EeInvocationFrame::Kind::SifCompletion;
    frame.context = caller;
    frame.context.pc = function;
    // Arguments are sign-extended from 32 to 64 bits, the form in which the R5900 keeps 32-bit
    // values: 0x80001000 becomes 0xFFFFFFFF80001000.
    for (int i = 0; i < 4; ++i)
        setGprLow64(frame.context, kGprA0 + i,
                    static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(args[i]))));
    // The copied context still has the caller's stack pointer and return address. Both are
    // replaced, so the function works on its own stack and does not return into the caller's code.
    setGprLow64(frame.context, kGprSp, scheduler.allocateInvocationStack());
    setGprLow64(frame.context, kGprRa, 0);
    frame.continuation = std::move(then);
    scheduler.enterInvocation(std::move(frame));
}

// finished is the context a guest function ended with, or null when none ran and the IOP result
// decides. The record is taken by value because handled is set here and must reach finish in the
// copy that the end function's continuation captures.
void complete(SifRpcPendingCall call, const R5900Context* finished, R5900Context& caller) {
    uint32_t replySource = 0;
    if (finished) {
        call.handled = true;
        replySource = finished->gpr[kGprV0].u32[0];
        if (replySource == 0) replySource = call.defaultReply;
    } else {
        call.handled = call.result.handled != 0;
        replySource = call.result.replyAddress;
    }
    if (call.receiveBuffer != 0 && call.receiveSize != 0) {
        // An unserved call gets a made-up reply: an echo of the sent bytes, or zeros when nothing
        // was sent or both buffers are the same. With 16 bytes sent and 64 expected, 16 are copied
        // and this code leaves the other 48 as they were.
        if (!call.handled) {
            if (call.sendBuffer == 0 || call.sendSize == 0 || call.sendBuffer == call.receiveBuffer)
                zeroGuestBytesClamped(call.rdram, call.receiveBuffer, call.receiveSize, ClampUser::SifRpc);
            else
                copyGuestBytesClamped(call.rdram, call.receiveBuffer, call.sendBuffer,
                                      std::min(call.receiveSize, call.sendSize));
        } else if (replySource != 0 && replySource != call.receiveBuffer) {
            // The length is the caller's receive size, whatever the server produced. A reply
            // already in the receive buffer, or a reply address of 0, needs no copy.
            copyGuestBytesClamped(call.rdram, call.receiveBuffer, replySource, call.receiveSize);
        }
    }
    // The guest's return value, both halves of the 128-bit register. It has to be set before the
    // end function is started, because control does not come back to this point afterwards.
    caller.gpr[kGprV0].u64[0] = 0;
    caller.gpr[kGprV0].u64[1] = 0;

    if (call.endFunction != 0 && call.result.skipEndFunction != 1) {
        uint32_t end = call.endFunction;
        SifRuntime* runtime = call.runtime;
        // The address is lowered only if nothing is recompiled at it and something is 64 KiB
        // below: 0x251230 becomes 0x241230. The test against 0xFFFF keeps the subtraction from
        // wrapping.
        if (runtime && !runtime->hasRecompiledFunction(end) && end > 0xFFFF &&
            runtime->hasRecompiledFunction(end - kEndFunctionFallback))
            end -= kEndFunctionFallback;
        if (runtime && runtime->scheduler() && runtime->hasRecompiledFunction(end)) {
            const uint32_t args[4] = {call.endParameter, 0, 0, 0};
            // finish is left to the continuation, so the client stays busy while its end function
            // runs.
            runGuestFunction(*runtime, caller, end, args,
                             [call](const R5900Context&, R5900Context& resumed) { finish(call, resumed); });
        }
        // Reached only when the end function could not be run, since runGuestFunction does not
        // return.
        signalSemaphore(call);
    }
    finish(call, caller);
}

// Asks the emulator's servers first and the service for this sid only if they did not handle the
// call. The IOP lock spans the lookup and both attempts, and the caller binding outlives the lock
// because it was created earlier.
IopRpcResult routeCall(SifRuntime* runtime, uint8_t* rdram, R5900Context* ctx, const IopRpcCall& request) {
    if (!runtime || !runtime->iopSystem() || !runtime->iopHostAdapter()) return {};
    const auto binding = runtime->iopHostAdapter()->bindEeCaller(ctx, rdram);
    IopRpcCall call = request;
    call.serial = runtime->iopHostAdapter()->eeCallSerial();
    orun::iop::IopSystem& iop = *runtime->iopSystem();
    const orun::iop::IopSystem::Lock hold = iop.lock();
    orun::iop::detail::IopService* service = iop.serviceFor(call.sid);
    IopRpcResult result = iop.emulator().callRpc(call);
    if (!result.handled && service) result = service->handleRpc(call);
    return result;
}

}  // namespace

void SifCallRpc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* handle) {
    SifRuntime* const runtime = sifRuntime(handle);
    std::unique_lock callLock(sifCallMutex());
    const uint32_t clientAddress = argU32(*ctx, 0);
    const uint32_t rpcNumber = argU32(*ctx, 1);
    const uint32_t mode = argU32(*ctx, 2);
    const uint32_t sendBuffer = argU32(*ctx, 3);
    // Register layout: send size, receive buffer, receive size and end function in t0 to t3, with
    // the end parameter at stack offset 0. Stack layout: the same five values at offsets 16 to 32.
    uint32_t t[4];
    for (int i = 0; i < 4; ++i) t[i] = ctx->gpr[kGprT0 + i].u32[0];
    const auto stack = [&](uint32_t offset) { return rdram ? readGuestStackArgument(rdram, *ctx, offset) : 0u; };
    const uint32_t stack0 = stack(0);
    const uint32_t s[5] = {stack(16), stack(20), stack(24), stack(28), stack(32)};

    // Stays 0 for a client that is not in the registry; the routing query and the request then
    // carry sid 0.
    uint32_t sid = 0;
    {
        SifRpcRegistry& registry = sifRpcRegistry();
        const std::lock_guard hold(registry.mutex);
        if (const auto it = registry.clients.find(clientAddress); it != registry.clients.end()) sid = it->second.sid;
    }

    const bool registerPlausible =
        t[0] <= kMaxPlausibleSize && t[2] <= kMaxPlausibleSize && plausiblePointer(t[1]) && plausiblePointer(t[3]);
    const bool stackPlausible =
        s[0] <= kMaxPlausibleSize && s[2] <= kMaxPlausibleSize && plausiblePointer(s[1]) && plausiblePointer(s[3]);
    uint32_t layout = 0;
    if (runtime && runtime->iopSystem()) {
        IopRpcRouteQuery query;
        query.sid = sid;
        query.rpcNumber = rpcNumber;
        std::copy(t, t + 4, query.registerWords);
        query.stackWord0 = stack0;
        query.registerLayoutPlausible = registerPlausible;
        std::copy(s, s + 5, query.stackWords);
        query.stackLayoutPlausible = stackPlausible;
        layout = runtime->iopSystem()->routeCall(query);
    }
    bool useStack = false;
    // The IOP side's verdict wins: 2 means stack, 0 leaves the choice to the guess below, and
    // other values mean registers. The guess needs implausible registers and a plausible stack. It
    // still keeps the registers if t3 looks like an end function and the stack has none:
    // t0=0x3000000, t3=0x120000 and s[3]=0 stays with registers, while s[3]=0x130000 switches to
    // the stack.
    if (layout == 2)
        useStack = true;
    else if (layout == 0)
        useStack = !registerPlausible && stackPlausible &&
                   (t[3] == 0 || !plausiblePointer(t[3]) || (s[3] != 0 && plausiblePointer(s[3])));

    SifRpcPendingCall call;
    call.rdram = rdram;
    call.runtime = runtime;
    call.client = clientAddress;
    call.sid = sid;
    call.rpcNumber = rpcNumber;
    call.mode = mode;
    call.sendBuffer = sendBuffer;
    call.sendSize = useStack ? s[0] : t[0];
    call.receiveBuffer = useStack ? s[1] : t[1];
    call.receiveSize = useStack ? s[2] : t[2];
    call.endFunction = useStack ? s[3] : t[3];
    call.endParameter = useStack ? s[4] : stack0;

    // Checked before the registry entry is marked busy, so a rejected call leaves no client stuck
    // in that state.
    uint8_t* client = guestRangePointer(rdram, clientAddress, kClientRecordBytes);
    if (!client || clientAddress == 0) {
        setReturn(*ctx, -1);
        return;
    }
    storeWord(client + kClientRpcNumber, rpcNumber);
    storeWord(client + kClientEndFunction, call.endFunction);
    storeWord(client + kClientEndParameter, call.endParameter);
    storeWord(client + kClientMode, mode);

    {
        SifRpcRegistry& registry = sifRpcRegistry();
        const std::lock_guard hold(registry.mutex);
        SifRpcClientEntry& entry = registry.clients[clientAddress];
        entry.busy = true;
        entry.rpcNumber = rpcNumber;
        // The server is looked up again on each call, so one registered after the client was bound
        // is still found, and the guest's client record is brought up to date with it.
        if (entry.sid != 0) {
            if (const auto it = registry.servers.find(entry.sid);
                it != registry.servers.end() && it->second.serverAddress != 0) {
                call.server = it->second.serverAddress;
                storeWord(client + kClientServer, call.server);
            }
        }
    }

    uint8_t* server = call.server ? guestRangePointer(rdram, call.server, kServerRecordBytes) : nullptr;
    if (server) {
        storeWord(server + kServerClient, clientAddress);
        storeWord(server + kServerPacket, loadWord(client + kClientPacket));
        storeWord(server + kServerRpcNumber, rpcNumber);
        storeWord(server + kServerSize, call.sendSize);
        storeWord(server + kServerReceiveBuffer, call.receiveBuffer);
        storeWord(server + kServerReceiveSize, call.receiveSize);
        // 0 only when mode bit 0 is set and there is no end function: mode 1 with end function 0
        // gives 0, mode 1 with 0x120000 gives 1, mode 0 gives 1.
        storeWord(server + kServerReplyMode, ((mode & 1) == 0 || call.endFunction != 0) ? 1 : 0);
        storeWord(server + kServerReplyId, 0);
        const uint32_t serverBuffer = loadWord(server + kServerBuffer);
        // The payload must be in the server's buffer before routing, because the server function
        // is handed that buffer and not the client's.
        if (serverBuffer != 0 && sendBuffer != 0 && call.sendSize != 0)
            copyGuestBytesClamped(rdram, serverBuffer, sendBuffer, call.sendSize);
    }

    call.semaphore = static_cast<int32_t>(loadWord(client + kClientSemaphore));
    // A client record without a semaphore falls back to the end parameter. If that is really a
    // pointer such as 0x120000, validSemaphore turns it down later; a value of 5 is taken as
    // semaphore 5.
    if (call.semaphore == -1 || call.semaphore == 0) call.semaphore = static_cast<int32_t>(call.endParameter);

    IopRpcCall request;
    request.client = clientAddress;
    request.server = call.server;
    request.serverFunction = server ? loadWord(server + kServerFunction) : 0;
    request.serverBuffer = server ? loadWord(server + kServerBuffer) : 0;
    request.sid = sid;
    request.rpcNumber = rpcNumber;
    request.mode = mode;
    request.sendBuffer = sendBuffer;
    request.sendSize = call.sendSize;
    request.receiveBuffer = call.receiveBuffer;
    request.receiveSize = call.receiveSize;
    request.endFunction = call.endFunction;
    request.endParameter = call.endParameter;
    call.result = routeCall(runtime, rdram, ctx, request);

    if (runtime && validSemaphore(call.semaphore)) {
        if (call.result.signalIfNoWait && (mode & 1)) signalSemaphore(call);
        if (call.result.signalAlways) signalSemaphore(call);
    }

    uint32_t function = 0;
    uint32_t args[4] = {};
    // A callback named by the IOP result comes before the registered server function, and
    // servedOnIop equal to 1 rules the latter out.
    if (call.result.eeCallback != 0) {
        function = call.result.eeCallback;
        std::copy(call.result.eeCallbackArgs, call.result.eeCallbackArgs + 4, args);
        call.defaultReply = call.result.eeCallbackReply;
    } else if (server && request.serverFunction != 0 && call.result.servedOnIop != 1) {
        function = request.serverFunction;
        args[0] = rpcNumber;
        args[1] = request.serverBuffer;
        args[2] = call.sendSize;
        args[3] = call.result.eeCallbackArgs[3];
        // Without a server buffer the default is the receive buffer itself, which complete
        // recognises as already in place and does not copy.
        call.defaultReply = request.serverBuffer != 0 ? request.serverBuffer : call.receiveBuffer;
    } else {
        call.defaultReply = call.result.eeCallbackReply;
    }

    // The lambda copies the record, so defaultReply has to be final by now. If the function cannot
    // run, the call falls through and completes on the IOP result alone.
    if (function != 0 && runtime && runtime->scheduler() && runtime->hasRecompiledFunction(function)) {
        // The context switch unwinds through here and releases the call mutex with callLock.
        runGuestFunction(*runtime, *ctx, function, args,
                         [call](const R5900Context& done, R5900Context& resumed) { complete(call, &done, resumed); });
    }
    complete(call, nullptr, *ctx);
}

}  // namespace ps2_syscalls
