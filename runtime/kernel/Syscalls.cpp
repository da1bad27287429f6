// The syscall dispatcher: guest overrides first, then the kernel's table from syscall number (negative for the
// interrupt-context twins) to kernel call; the report of numbers nobody handles; the shared stub bodies; and the
// kernel-call list bindings of the host-service table.

#include <cstdio>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "common/ErrorLine.h"
#include "runtime/abi/GuestArgs.h"
#include "runtime/kernel/KernelCalls.h"
#include "runtime/kernel/KernelErrors.h"
#include "runtime/kernel/KernelRuntime.h"
#include "runtime/kernel/SifCalls.h"

namespace ps2_syscalls {
namespace {

// Turns a guest syscall number into a kernel call. dispatchSyscall tries three steps in order: a
// handler the guest installed, the switch in syscallHandler, then the fixed answers of
// inlineAnswer; false means that none of them applied and no answer was stored. A guest handler
// runs as an invocation frame of the scheduler, and its v0 goes back to the interrupted code.
// handleUnknownSyscall reports a number and answers 0. kernelCallBindings offers calls by name
// instead of by number, from a table of its own.
constexpr uint64_t kUnknownSyscallReportEvery = 5000;

// Counts calls per syscall number. The object is shared by the whole process, so the map is
// touched under the mutex.
struct UnknownSyscallHits {
    std::mutex mutex;
    std::unordered_map<uint32_t, uint64_t> hits;
};

UnknownSyscallHits& unknownSyscallHits() {
    static UnknownSyscallHits hits;
    return hits;
}

// syscall -73: deletes a semaphore from interrupt context (no switch).
constexpr KernelCallArgs* iDeleteSema = &twinCall<deleteSemaImpl, true>;

template <int Row, uint8_t Enabled>
void setHandlerEnabled(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    // Row and Enabled are template arguments so that each combination is a plain function pointer
    // that fits the table: 92 and 93 switch row 0 on and off, 94 and 95 do so for row 1.
    setInterruptHandlerEnabled(rdram, ctx, runtime, Row, Enabled);
}

// The kernel call of a syscall number, or null when the number has its own inline answer or no row.
KernelCallArgs* syscallHandler(int32_t number) {
    // The sign is part of the key, and a twin's number is not always the negated one: PollSema is
    // 69 and -70, while 90 is Copy and -90 is ReferEventFlagStatus. Check both signs before adding
    // a row. Some twins share one body, such as 55 and -56; others have their own, such as 51 and
    // -52, because the interrupt form must be told apart.
    switch (number) {
        case 2:
            return GsSetCrt;
        case 4:
        case 35:
            return ExitThread;
        case 16:
            return AddIntcHandler;
        case 17:
            return RemoveIntcHandler;
        case 18:
            return AddDmacHandler;
        case 19:
            return RemoveDmacHandler;
        case 20:
        case -26:
            return EnableIntc;
        case 21:
        case -27:
            return DisableIntc;
        case 22:
        case -28:
            return EnableDmac;
        case 23:
        case -29:
            return DisableDmac;
        case 24:
        case 252:
        case -30:
        case -253:
            return SetAlarm;
        case 25:
        case 254:
        case -31:
        case -255:
            return ReleaseAlarm;
        case 32:
            return CreateThread;
        case 33:
            return DeleteThread;
        case 34:
            return StartThread;
        case 36:
            return ExitDeleteThread;
        case 37:
        case -38:
            return TerminateThread;
        case 41:
            return ChangeThreadPriority;
        case -42:
            return iChangeThreadPriority;
        case 43:
            return RotateThreadReadyQueue;
        case -44:
            return iRotateThreadReadyQueue;
        case 45:
            return ReleaseWaitThread;
        case -46:
            return iReleaseWaitThread;
        case 47:
        case -47:
            return GetThreadId;
        case 48:
        case -49:
            return ReferThreadStatus;
        case 50:
            return SleepThread;
        case 51:
            return WakeupThread;
        case -52:
            return iWakeupThread;
        case 53:
            return CancelWakeupThread;
        case -54:
            return iCancelWakeupThread;
        case 55:
        case -56:
            return SuspendThread;
        case 57:
        case -58:
            return ResumeThread;
        case 60:
            return SetupThread;
        case 61:
            return SetupHeap;
        case 62:
            return EndOfHeap;
        case 64:
            return CreateSema;
        case 65:
            return DeleteSema;
        case 66:
            return SignalSema;
        case -67:
            return iSignalSema;
        case 68:
            return WaitSema;
        case 69:
        case -70:
            return PollSema;
        case 71:
        case -72:
            return ReferSemaStatus;
        case -73:
            return iDeleteSema;
        case 74:
            return SetOsdConfigParam;
        case 75:
            return GetOsdConfigParam;
        case 80:
            return CreateEventFlag;
        case 81:
            return DeleteEventFlag;
        case 82:
            return SetEventFlag;
        case -83:
            return iSetEventFlag;
        case 84:
        case -85:
            return ClearEventFlag;
        case 86:
            return WaitEventFlag;
        case 87:
        case -88:
            return PollEventFlag;
        case 89:
        case -90:
            return ReferEventFlagStatus;
        case 90:
            return Copy;
        case 91:
            return GetEntryAddress;
        case 92:
        case -92:
            return setHandlerEnabled<0, 1>;
        case 93:
        case -93:
            return setHandlerEnabled<0, 0>;
        case 94:
        case -94:
            return setHandlerEnabled<1, 1>;
        case 95:
        case -95:
            return setHandlerEnabled<1, 0>;
        case 110:
            return SetOsdConfigParam2;
        case 111:
            return GetOsdConfigParam2;
        case 112:
        case -112:
            return GsGetIMR;
        case 113:
        case -113:
            return GsPutIMR;
        case 115:
            return SetVSyncFlag;
        case 116:
            return SetSyscall;
        case 119:
        case -119:
            return ps2_stubs::sceSifSetDma;
        case 121:
        case -121:
            return ps2_stubs::sceSifSetReg;
        case 122:
        case -122:
            return ps2_stubs::sceSifGetReg;
        case 130:
            return InitTLB;
        case 131:
            return findWordInRange;
        default:
            // Null sends the number on to inlineAnswer, which may still have an answer for it.
            return nullptr;
    }
}

// Answers that need no kernel call. None means that the number is not handled, while Unchanged
// means that it is handled and v0 keeps what the guest had in it.
enum class InlineAnswer { None, Zero, MinusOne, RdramSize, Unchanged };

// Asked after syscallHandler has returned null, so a number listed in both would be served by the
// handler and its entry here would have no effect.
InlineAnswer inlineAnswer(int32_t number) {
    switch (number) {
        case 1:
        case 97:
        case 98:
        case 100:
        case -104:
        case 120:
        case 133:
        case -120:
            return InlineAnswer::Zero;
        case 118:
        case -118:
            return InlineAnswer::MinusOne;
        case 124:
        case -124:
            return InlineAnswer::Unchanged;
        case 127:
            return InlineAnswer::RdramSize;
        default:
            return InlineAnswer::None;
    }
}

}  // namespace

bool dispatchSyscall(int32_t number, uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    // Overrides go first, so the guest can replace a call that has a built-in row. The cast keeps
    // twins apart: -73 becomes 0xFFFFFFB7, a different key from 73.
    if (dispatchSyscallOverride(static_cast<uint32_t>(number), rdram, ctx, runtime)) return true;
    if (KernelCallArgs* handler = syscallHandler(number)) {
        handler(rdram, ctx, runtime);
        return true;
    }
    switch (inlineAnswer(number)) {
        case InlineAnswer::Zero:
            setReturn(*ctx, 0);
            return true;
        case InlineAnswer::MinusOne:
            setReturn(*ctx, -1);
            return true;
        case InlineAnswer::RdramSize:
            setReturn(*ctx, static_cast<int32_t>(kRdramSize));
            return true;
        case InlineAnswer::Unchanged:
            return true;
        case InlineAnswer::None:
            return false;
    }
    // The enumerators all return above; this covers a value outside the enumeration.
    return false;
}

bool dispatchSyscallOverride(uint32_t number, uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelRuntime* kernel = kernelRuntime(runtime);
    // Without a kernel or a context there is no override to look up or run, so dispatch goes on to
    // the built-in calls.
    if (!kernel || !ctx) return false;
    const uint32_t handler = kernel->syscallOverride(number);
    if (handler == 0) return false;
    // The thread's whole frame list is searched below, not just its last frame, so an override
    // reached again through a second override also falls back to the built-in call. For example, a
    // handler for 64 that issues 64 finds a frame with tag 64, and CreateSema runs.
    EeScheduler& scheduler = enterKernel(*kernel, rdram, *ctx);
    // An override that issues its own syscall reaches the built-in handler, not itself again.
    if (const EeThread* thread = scheduler.currentThread())
        for (const EeInvocationFrame& frame : thread->frames)
            if (frame.kind == EeInvocationFrame::Kind::SyscallOverride && frame.tag == number) return false;
    // An address without recompiled code cannot be run. The guest gets -1, and true keeps the
    // built-in call from running in its place.
    if (!kernel->hasRecompiledFunction(handler)) {
        setReturn(*ctx, -1);
        return true;
    }
    EeInvocationFrame frame;
    frame.kind = EeInvocationFrame::Kind::SyscallOverride;
    frame.tag = number;
    // The handler starts from a copy of the caller's registers, so it finds the syscall arguments
    // in place; the program counter, stack pointer and return address are then replaced.
    frame.context = *ctx;
    frame.context.pc = handler;
    // Cast to signed so that the 32-bit address is sign-extended in the 64-bit register, as the
    // processor does with 32-bit values: 0x80001000 becomes 0xFFFFFFFF80001000.
    frame.context.gpr[kGprSp].s64[0] = static_cast<int32_t>(scheduler.allocateInvocationStack());
    frame.context.gpr[kGprRa].u64[0] = 0;
    // Carries the handler's result back once it has finished. Copying v0 alone keeps the handler's
    // other register changes away from the interrupted code.
    frame.continuation = [](const R5900Context& finished, R5900Context& resumed) {
        resumed.gpr[kGprV0] = finished.gpr[kGprV0];
    };
    scheduler.enterInvocation(std::move(frame));
}

void handleUnknownSyscall(uint8_t*, R5900Context* ctx, PS2Runtime*, uint32_t code) {
    // Reads the low 32 bits of a general register; 4 to 7 are a0 to a3.
    const auto reg = [ctx](int n) { return ctx->gpr[n].u32[0]; };
    // When no number is encoded, v1 is used, the register in which EE programs pass the syscall
    // number.
    const uint32_t chosen = code != 0 ? code : reg(kGprV1);
    printErrorLine(
        "[Syscall TODO] encoded=0x{:x} v1=0x{:x} v0=0x{:x} a0=0x{:x} a1=0x{:x} a2=0x{:x} a3=0x{:x} pc=0x{:x}", code,
        reg(kGprV1), reg(kGprV0), reg(4), reg(5), reg(6), reg(7), ctx->pc);
    printErrorLine(
        "Warning: Unimplemented PS2 syscall called. PC=0x{:x}, RA=0x{:x}, Encoded=0x{:x}, v0=0x{:x}, v1=0x{:x}, "
        "Chosen=0x{:x}",
        ctx->pc, reg(kGprRa), code, reg(kGprV0), reg(kGprV1), chosen);
    printErrorLine("  Args: $a0=0x{:x}, $a1=0x{:x}, $a2=0x{:x}, $a3=0x{:x}", reg(4), reg(5), reg(6), reg(7));
    {
        UnknownSyscallHits& counter = unknownSyscallHits();
        std::lock_guard lock(counter.mutex);
        // The index operator starts a new number at 0, so its first call counts as 1. The hits
        // line appears at 1, 5000, 10000 and so on, while the lines above are printed on each
        // call.
        const uint64_t count = ++counter.hits[chosen];
        if (count == 1 || count % kUnknownSyscallReportEvery == 0)
            printErrorLine("  -> Unknown syscallId=0x{:x} hits={}", chosen, count);
    }
    // The guest goes on as if the call had worked and returned 0.
    setReturn64(*ctx, 0);
}

void SetSyscall(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    // a0 is the syscall number and a1 the handler's address. The guest gets 0 whatever
    // setSyscallHandler makes of them.
    requireKernel(runtime).setSyscallHandler(rdram, argU32(*ctx, 0), argU32(*ctx, 1));
    setReturn64(*ctx, 0);
}

// Answers for names that do no work here, such as the cache calls. It sets 64 bits of v0, so the
// upper word of an older value does not remain there.
void returnZeroStub(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setReturn64(*ctx, 0);
}

void returnOneStub(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setReturn64(*ctx, 1);
}

// Leaves v0 alone, unlike the two stubs above, so the guest sees whatever the register held
// before.
void noOperation(uint8_t*, R5900Context*, PS2Runtime*) {}

// Names and numbers are looked up separately: a call reached both ways needs a row here and one in
// syscallHandler or inlineAnswer. Some names point to the body of another call, such as
// CancelAlarm to ReleaseAlarm and AddIntcHandler2 to AddIntcHandler, so a change to that body
// reaches both names.
std::span<const HostServiceBinding> kernelCallBindings() {
    // Twins that share one body are bound to it under both names.
    static constexpr HostServiceBinding kBindings[] = {
        {"FlushCache", returnZeroStub},
        {"iFlushCache", returnZeroStub},
        {"ResetEE", returnZeroStub},
        {"SetMemoryMode", returnZeroStub},
        {"InitThread", returnOneStub},
        {"CreateThread", CreateThread},
        {"DeleteThread", DeleteThread},
        {"StartThread", StartThread},
        {"ExitThread", ExitThread},
        {"ExitDeleteThread", ExitDeleteThread},
        {"TerminateThread", TerminateThread},
        {"SuspendThread", SuspendThread},
        {"ResumeThread", ResumeThread},
        {"GetThreadId", GetThreadId},
        {"ReferThreadStatus", ReferThreadStatus},
        {"iReferThreadStatus", ReferThreadStatus},
        {"SleepThread", SleepThread},
        {"WakeupThread", WakeupThread},
        {"iWakeupThread", iWakeupThread},
        {"CancelWakeupThread", CancelWakeupThread},
        {"iCancelWakeupThread", iCancelWakeupThread},
        {"ChangeThreadPriority", ChangeThreadPriority},
        {"iChangeThreadPriority", iChangeThreadPriority},
        {"RotateThreadReadyQueue", RotateThreadReadyQueue},
        {"iRotateThreadReadyQueue", iRotateThreadReadyQueue},
        {"ReleaseWaitThread", ReleaseWaitThread},
        {"iReleaseWaitThread", iReleaseWaitThread},
        {"CreateSema", CreateSema},
        {"DeleteSema", DeleteSema},
        {"SignalSema", SignalSema},
        {"iSignalSema", iSignalSema},
        {"WaitSema", WaitSema},
        {"PollSema", PollSema},
        {"iPollSema", PollSema},
        {"ReferSemaStatus", ReferSemaStatus},
        {"iReferSemaStatus", ReferSemaStatus},
        {"CreateEventFlag", CreateEventFlag},
        {"DeleteEventFlag", DeleteEventFlag},
        {"SetEventFlag", SetEventFlag},
        {"iSetEventFlag", iSetEventFlag},
        {"ClearEventFlag", ClearEventFlag},
        {"iClearEventFlag", ClearEventFlag},
        {"WaitEventFlag", WaitEventFlag},
        {"PollEventFlag", PollEventFlag},
        {"iPollEventFlag", PollEventFlag},
        {"ReferEventFlagStatus", ReferEventFlagStatus},
        {"iReferEventFlagStatus", ReferEventFlagStatus},
        {"InitAlarm", returnZeroStub},
        {"SetAlarm", SetAlarm},
        {"iSetAlarm", SetAlarm},
        {"CancelAlarm", ReleaseAlarm},
        {"iCancelAlarm", ReleaseAlarm},
        {"ReleaseAlarm", ReleaseAlarm},
        {"iReleaseAlarm", ReleaseAlarm},
        {"AddIntcHandler", AddIntcHandler},
        {"AddIntcHandler2", AddIntcHandler},
        {"RemoveIntcHandler", RemoveIntcHandler},
        {"AddDmacHandler", AddDmacHandler},
        {"AddDmacHandler2", AddDmacHandler},
        {"RemoveDmacHandler", RemoveDmacHandler},
        {"EnableIntc", EnableIntc},
        {"iEnableIntc", EnableIntc},
        {"DisableIntc", DisableIntc},
        {"iDisableIntc", DisableIntc},
        {"EnableDmac", EnableDmac},
        {"iEnableDmac", EnableDmac},
        {"DisableDmac", DisableDmac},
        {"iDisableDmac", DisableDmac},
        {"SetGsCrt", GsSetCrt},
        {"GsSetCrt", GsSetCrt},
        {"GsGetIMR", GsGetIMR},
        {"iGsGetIMR", GsGetIMR},
        {"GsPutIMR", GsPutIMR},
        {"iGsPutIMR", GsPutIMR},
        {"SetVSyncFlag", SetVSyncFlag},
        {"SetSyscall", SetSyscall},
        {"GsSetVideoMode", GsSetVideoMode},
        {"GetOsdConfigParam", GetOsdConfigParam},
        {"SetOsdConfigParam", SetOsdConfigParam},
        {"GetOsdConfigParam2", GetOsdConfigParam2},
        {"SetOsdConfigParam2", SetOsdConfigParam2},
        {"EnableCache", returnZeroStub},
        {"DisableCache", returnZeroStub},
        {"SetupThread", SetupThread},
        {"EndOfHeap", EndOfHeap},
        {"GetMemorySize", GetMemorySize},
        {"InitTLB", InitTLB},
        {"Deci2Call", noOperation},
        {"QueryBootMode", QueryBootMode},
        {"GetThreadTLS", GetThreadTLS},
        {"Copy", Copy},
        {"GetEntryAddress", GetEntryAddress},
        {"RegisterExitHandler", RegisterExitHandler},
    };
    // The span refers to the table without copying it; the table is static, so it stays valid
    // after the return.
    return kBindings;
}

}  // namespace ps2_syscalls
