#pragma once
// The EE kernel as guest code calls it: the host-service bodies of the kernel slots, the syscall dispatcher with
// its overrides and unknown-syscall report, and the shared stub bodies. Every kernel call has the form of a
// recompiled guest function: arguments in a0-a3 of the calling context, the result in v0.
//
// Game thread only. Calls that switch threads throw EeDispatcherTransfer, which must pass through to the
// scheduler.

#include <cstdint>
#include <span>
#include <string>

#include "common/TextUtil.h"
#include "runtime/abi/GuestArgs.h"
#include "runtime/abi/HostServiceTable.h"
#include "runtime/abi/R5900Context.h"
#include "runtime/ee/GuestMemory.h"
#include "runtime/kernel/KernelRuntime.h"

class PS2Runtime;

namespace ps2_syscalls {

using KernelCallArgs = void(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// ---- Dispatch ----
// True when the number was handled (the result, if any, in v0); false when it has no handler.
bool dispatchSyscall(int32_t number, uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// True when a guest handler installed with SetSyscall answered the call; starting it does not return.
bool dispatchSyscallOverride(uint32_t number, uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// Reports a syscall nobody handled on standard error, counts it and answers 0. code: the encoded syscall
// number the guest module passed (0 for a plain SYSCALL whose number travels in v1).
void handleUnknownSyscall(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, uint32_t code);

// Shared stub bodies: v0 = 0 (all 128 bits), v0 = 1, and nothing at all.
KernelCallArgs returnZeroStub, returnOneStub, noOperation;

// A kernel call's body for either calling context: the plain call (thread context, may switch threads) and its
// interrupt-context twin, the i-prefixed call, are twinCall<body, false> and twinCall<body, true>.
using KernelCallBody = void(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool fromInterrupt);
template <KernelCallBody* Body, bool FromInterrupt>
void twinCall(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    Body(rdram, ctx, runtime, FromInterrupt);
}

// ---- Threads ----
KernelCallArgs CreateThread, DeleteThread, StartThread, ExitThread, ExitDeleteThread, TerminateThread, SuspendThread,
    ResumeThread, GetThreadId, ReferThreadStatus, SleepThread, CancelWakeupThread, iCancelWakeupThread;
KernelCallBody wakeupThreadImpl, changeThreadPriorityImpl, rotateThreadReadyQueueImpl, releaseWaitThreadImpl;
inline constexpr KernelCallArgs* WakeupThread = &twinCall<wakeupThreadImpl, false>;
inline constexpr KernelCallArgs* iWakeupThread = &twinCall<wakeupThreadImpl, true>;
inline constexpr KernelCallArgs* ChangeThreadPriority = &twinCall<changeThreadPriorityImpl, false>;
inline constexpr KernelCallArgs* iChangeThreadPriority = &twinCall<changeThreadPriorityImpl, true>;
inline constexpr KernelCallArgs* RotateThreadReadyQueue = &twinCall<rotateThreadReadyQueueImpl, false>;
inline constexpr KernelCallArgs* iRotateThreadReadyQueue = &twinCall<rotateThreadReadyQueueImpl, true>;
inline constexpr KernelCallArgs* ReleaseWaitThread = &twinCall<releaseWaitThreadImpl, false>;
inline constexpr KernelCallArgs* iReleaseWaitThread = &twinCall<releaseWaitThreadImpl, true>;
// Runs the exit handlers registered for the current thread, then ends it (and erases it with deleteRecord).
[[noreturn]] void exitThreadWithHandlers(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool deleteRecord);

// ---- Semaphores, event flags, alarms ----
// The parameter record of a creation call at a0 under the record rule; null for address 0 or a record that does
// not qualify.
inline const uint8_t* creationRecord(uint8_t* rdram, const R5900Context& ctx, uint32_t size) {
    const uint32_t address = argU32(ctx, 0);
    return address ? guestBlockPointer(rdram, address, size) : nullptr;
}
KernelCallArgs CreateSema, WaitSema, PollSema, ReferSemaStatus, CreateEventFlag, DeleteEventFlag, ClearEventFlag,
    WaitEventFlag, PollEventFlag, ReferEventFlagStatus, SetAlarm, ReleaseAlarm;
KernelCallBody deleteSemaImpl, signalSemaImpl, setEventFlagImpl;
inline constexpr KernelCallArgs* DeleteSema = &twinCall<deleteSemaImpl, false>;
inline constexpr KernelCallArgs* SignalSema = &twinCall<signalSemaImpl, false>;
inline constexpr KernelCallArgs* iSignalSema = &twinCall<signalSemaImpl, true>;
inline constexpr KernelCallArgs* SetEventFlag = &twinCall<setEventFlagImpl, false>;
inline constexpr KernelCallArgs* iSetEventFlag = &twinCall<setEventFlagImpl, true>;

// ---- Interrupt handlers and the vblank flag ----
KernelCallArgs AddIntcHandler, RemoveIntcHandler, AddDmacHandler, RemoveDmacHandler, EnableIntc, DisableIntc,
    EnableDmac, DisableDmac, SetVSyncFlag;
// row 0: INTC handlers, row 1: DMAC handlers.
void addInterruptHandlerImpl(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, int row);
void removeInterruptHandlerImpl(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, int row);
void setInterruptHandlerEnabled(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, int row, uint8_t enabled);
// Blocks the calling thread until the next vblank start; value becomes its v0 then (sceGsSyncV).
[[noreturn]] void waitForVblank(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, int32_t value);

// ---- Kernel services ----
KernelCallArgs SetupThread, SetupHeap, EndOfHeap, GetMemorySize, InitTLB, findWordInRange, QueryBootMode, GetThreadTLS,
    Copy, GetEntryAddress, RegisterExitHandler, SetSyscall;
inline std::string toLowerAscii(std::string text) {
    return TextUtil::ToLowerAscii(text);
}
// At most 252 bytes from RDRAM offsets (address + i) & 0x1FFFFFF, up to the first zero byte.
std::string readGuestCString(uint8_t* rdram, uint32_t address);

// ---- GS and OSD ----
KernelCallArgs GsSetCrt, GsGetIMR, GsPutIMR, GsSetVideoMode, GetOsdConfigParam, SetOsdConfigParam, GetOsdConfigParam2,
    SetOsdConfigParam2;
// The default OSD configuration word: the host's time-zone offset (local time minus UTC, in minutes, without
// daylight saving) in bits 21-31 over the default fields.
uint32_t defaultOsdConfig();
// The OSD configuration word with a version above 2 made 1 and a screen type of 3 made 0.
uint32_t sanitizeOsdConfig(uint32_t config);

// The kernel-call list entries built here, bound by name into the host-service table.
std::span<const HostServiceBinding> kernelCallBindings();

}  // namespace ps2_syscalls
