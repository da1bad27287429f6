// Interrupt-handler kernel calls: the INTC and DMAC handler registry and cause masks the scheduler reads when a
// cause fires, the one-shot vblank flag, and the plain vblank wait.

#include <cstring>

#include "runtime/abi/GuestArgs.h"
#include "runtime/kernel/KernelCalls.h"
#include "runtime/kernel/KernelErrors.h"
#include "runtime/kernel/KernelRuntime.h"

namespace ps2_syscalls {
namespace {

// Row numbers by which the scheduler tells INTC from DMAC; the shared functions below get theirs
// from the guest call that forwards to them.
constexpr int kIntcRow = 0, kDmacRow = 1;

// The checked translation of the 8-byte tick word of SetVSyncFlag: an 8-aligned guest record.
bool isAcceptableTickWord(uint8_t* rdram, uint32_t address) {
    return address % 8 == 0 && guestBlockPointer(rdram, address, 8) != nullptr;
}

// Clears a checked record of SetVSyncFlag; like the vblank that consumes them, the clearing writes reach RDRAM
// only.
void clearInRdram(uint8_t* rdram, uint32_t address, uint32_t size) {
    // Address 0 means the guest gave no such word, so nothing is cleared for it.
    if (uint8_t* bytes = address != 0 ? rdramRecordPointer(rdram, address, size) : nullptr) std::memset(bytes, 0, size);
}

}  // namespace

// Builds the handler record from the registers of the registering call: arguments 0, 1 and 3 are
// the cause, the function and its argument, while argument 2 reaches the scheduler only as zero or
// non-zero. The caller's gp and sp are stored along with them. The guest gets back what the
// scheduler returns.
void addInterruptHandlerImpl(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, int row) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    EeInterruptHandler handler;
    handler.cause = argS32(*ctx, 0);
    handler.handler = argU32(*ctx, 1);
    handler.arg = argU32(*ctx, 3);
    handler.gp = ctx->gpr[kGprGp].u32[0];
    handler.sp = ctx->gpr[kGprSp].u32[0];
    handler.enabled = 1;
    setReturn(*ctx, scheduler.addInterruptHandler(row, handler, argU32(*ctx, 2) != 0));
}

// The guest passes the cause first, but the scheduler takes that value last, after argument 1.
// Both are int32_t, so a swap would still compile. The guest gets 0 whatever the scheduler did.
void removeInterruptHandlerImpl(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, int row) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    scheduler.removeInterruptHandler(row, argS32(*ctx, 1), argS32(*ctx, 0));
    setReturn(*ctx, 0);
}

void setInterruptHandlerEnabled(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, int row, uint8_t enabled) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    // Argument 1 picks the handler, as in removal; argument 0 is not read.
    scheduler.setInterruptHandlerEnabled(row, argS32(*ctx, 1), enabled != 0);
    setReturn(*ctx, 0);
}

void AddIntcHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    addInterruptHandlerImpl(rdram, ctx, runtime, kIntcRow);
}
void RemoveIntcHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    removeInterruptHandlerImpl(rdram, ctx, runtime, kIntcRow);
}
void AddDmacHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    addInterruptHandlerImpl(rdram, ctx, runtime, kDmacRow);
}
void RemoveDmacHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    removeInterruptHandlerImpl(rdram, ctx, runtime, kDmacRow);
}

void EnableIntc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    // The guest sees the scheduler's answer as 1 or 0 here, while the DMAC pair below drops it and
    // returns 0.
    setReturn(*ctx, scheduler.setCauseEnabled(kIntcRow, argU32(*ctx, 0), true) ? 1 : 0);
}
void DisableIntc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    setReturn(*ctx, scheduler.setCauseEnabled(kIntcRow, argU32(*ctx, 0), false) ? 1 : 0);
}
void EnableDmac(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    scheduler.setCauseEnabled(kDmacRow, argU32(*ctx, 0), true);
    setReturn(*ctx, 0);
}
void DisableDmac(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    scheduler.setCauseEnabled(kDmacRow, argU32(*ctx, 0), false);
    setReturn(*ctx, 0);
}

void SetVSyncFlag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelRuntime& kernel = requireKernel(runtime);
    const uint32_t flagAddress = argU32(*ctx, 0), tickAddress = argU32(*ctx, 1);
    // Both addresses are checked before the kernel is entered, so a refused call changes neither
    // the registration nor memory. Zero is accepted for either one. Address 0x1004 can serve as
    // the flag but not as the tick word, which must be 8-aligned.
    if ((flagAddress != 0 && !guestWordPointer(rdram, flagAddress)) ||
        (tickAddress != 0 && !isAcceptableTickWord(rdram, tickAddress)))
        return setReturn(*ctx, -1);
    EeScheduler& scheduler = enterKernel(kernel, rdram, *ctx);
    scheduler.setVSyncFlag(flagAddress, tickAddress);
    clearInRdram(rdram, flagAddress, 4);
    clearInRdram(rdram, tickAddress, 8);
    setReturn(*ctx, 0);
}

void waitForVblank(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, int32_t value) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    // The tick handed over is read after entering the kernel, not before, so it is the scheduler's
    // tick at the time of blocking.
    scheduler.blockUntilTick(scheduler.currentTick(), value, {});
}

}  // namespace ps2_syscalls
