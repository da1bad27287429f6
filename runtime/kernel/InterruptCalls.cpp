// Interrupt-handler kernel calls: the INTC and DMAC handler registry and cause masks the scheduler reads when a
// cause fires, the one-shot vblank flag, and the plain vblank wait.

#include <limits>

#include "runtime/abi/GuestArgs.h"
#include "runtime/kernel/KernelCalls.h"
#include "runtime/kernel/KernelErrors.h"
#include "runtime/kernel/KernelRuntime.h"

namespace ps2_syscalls {
namespace {

constexpr int kIntcRow = 0, kDmacRow = 1;
constexpr uint32_t kMaskedCauses = 32;  // causes of 32 and above have no mask bit

// The checked translation of the 8-byte tick word of SetVSyncFlag: an 8-aligned guest record.
bool isAcceptableTickWord(uint8_t* rdram, uint32_t address) {
    return address % 8 == 0 && guestBlockPointer(rdram, address, 8) != nullptr;
}

// Clears a checked record of SetVSyncFlag; like the vblank that consumes them, the clearing writes reach RDRAM
// only.
void clearInRdram(uint8_t* rdram, uint32_t address, uint32_t size) {
    const auto place = guest_address::recordPlace(address, size);
    if (address != 0 && place && !place->inScratchpad) std::memset(rdram + place->offset, 0, size);
}

// Sets or clears the mask bit of a cause; true when the bit changed.
bool updateCauseMask(EeScheduler& scheduler, int row, uint32_t cause, bool enable) {
    if (cause >= kMaskedCauses) return false;
    uint32_t& mask = scheduler.causeMask[row];
    const uint32_t bit = 1u << cause;
    const bool wasSet = (mask & bit) != 0;
    mask = enable ? mask | bit : mask & ~bit;
    return wasSet != enable;
}

}  // namespace

void addInterruptHandlerImpl(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, int row) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    auto& table = scheduler.interruptHandlers[row];
    const int32_t start = scheduler.handlerIdCounter[row] < 2 ? 1 : scheduler.handlerIdCounter[row];
    int32_t id = start;
    while (table.contains(id)) {
        id = id == std::numeric_limits<int32_t>::max() ? 1 : id + 1;
        if (id == start) return setReturn(*ctx, -1);
    }
    scheduler.handlerIdCounter[row] = id == std::numeric_limits<int32_t>::max() ? 1 : id + 1;
    EeInterruptHandler handler;
    handler.id = id;
    handler.cause = argS32(*ctx, 0);
    handler.handler = argU32(*ctx, 1);
    handler.arg = argU32(*ctx, 3);
    handler.gp = ctx->gpr[kGprGp].u32[0];
    handler.sp = ctx->gpr[kGprSp].u32[0];
    handler.enabled = 1;
    // Tail insertions run after, head insertions before, every handler of the row added so far.
    handler.order = argU32(*ctx, 2) != 0 ? ++scheduler.handlerTailOrder[row] : --scheduler.handlerHeadOrder[row];
    table[id] = handler;
    setReturn(*ctx, id);
}

void removeInterruptHandlerImpl(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, int row) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    auto& table = scheduler.interruptHandlers[row];
    if (const auto found = table.find(argS32(*ctx, 1)); found != table.end() && found->second.cause == argS32(*ctx, 0))
        table.erase(found);
    setReturn(*ctx, 0);
}

void setInterruptHandlerEnabled(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, int row, uint8_t enabled) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    auto& table = scheduler.interruptHandlers[row];
    if (const auto found = table.find(argS32(*ctx, 1)); found != table.end()) found->second.enabled = enabled;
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
    setReturn(*ctx, updateCauseMask(scheduler, kIntcRow, argU32(*ctx, 0), true) ? 1 : 0);
}
void DisableIntc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    setReturn(*ctx, updateCauseMask(scheduler, kIntcRow, argU32(*ctx, 0), false) ? 1 : 0);
}
void EnableDmac(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    updateCauseMask(scheduler, kDmacRow, argU32(*ctx, 0), true);
    setReturn(*ctx, 0);
}
void DisableDmac(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    updateCauseMask(scheduler, kDmacRow, argU32(*ctx, 0), false);
    setReturn(*ctx, 0);
}

void SetVSyncFlag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelRuntime& kernel = requireKernel(runtime);
    const uint32_t flagAddress = argU32(*ctx, 0), tickAddress = argU32(*ctx, 1);
    if ((flagAddress != 0 && !guestWordPointer(rdram, flagAddress)) ||
        (tickAddress != 0 && !isAcceptableTickWord(rdram, tickAddress)))
        return setReturn(*ctx, -1);
    EeScheduler& scheduler = enterKernel(kernel, rdram, *ctx);
    scheduler.vsyncFlagAddress = flagAddress;
    scheduler.vsyncTickAddress = tickAddress;
    clearInRdram(rdram, flagAddress, 4);
    clearInRdram(rdram, tickAddress, 8);
    setReturn(*ctx, 0);
}

void waitForVblank(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, int32_t value) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    scheduler.blockUntilTick(scheduler.currentTick(), value, {});
}

}  // namespace ps2_syscalls
