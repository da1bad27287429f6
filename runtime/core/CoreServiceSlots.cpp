// The 26 core host services as the guest module calls them, and the PS2Runtime operations behind them.

#include <algorithm>
#include <stdexcept>

#include "runtime/core/CoreServices.h"
#include "runtime/core/HostServiceBindings.h"
#include "runtime/core/PS2Runtime.h"
#include "runtime/kernel/KernelCalls.h"

// ---- PS2Runtime operations ----

uint8_t PS2Runtime::guestRead8(uint8_t*, R5900Context* ctx, uint32_t address) {
    return guestRead<uint8_t>(m_memory, *ctx, address);
}
uint16_t PS2Runtime::guestRead16(uint8_t*, R5900Context* ctx, uint32_t address) {
    return guestRead<uint16_t>(m_memory, *ctx, address);
}
uint32_t PS2Runtime::guestRead32(uint8_t*, R5900Context* ctx, uint32_t address) {
    return guestRead<uint32_t>(m_memory, *ctx, address);
}
uint64_t PS2Runtime::guestRead64(uint8_t*, R5900Context* ctx, uint32_t address) {
    return guestRead<uint64_t>(m_memory, *ctx, address);
}
std::array<uint8_t, 16> PS2Runtime::guestRead128(uint8_t*, R5900Context* ctx, uint32_t address) {
    return ::guestRead128(m_memory, *ctx, address);
}
void PS2Runtime::guestWrite8(uint8_t*, R5900Context* ctx, uint32_t address, uint8_t value) {
    guestWrite<uint8_t>(m_memory, *ctx, address, value);
}
void PS2Runtime::guestWrite16(uint8_t*, R5900Context* ctx, uint32_t address, uint16_t value) {
    guestWrite<uint16_t>(m_memory, *ctx, address, value);
}
void PS2Runtime::guestWrite32(uint8_t*, R5900Context* ctx, uint32_t address, uint32_t value) {
    ::guestWrite32(m_memory, *m_scheduler, *ctx, address, value);
}
void PS2Runtime::guestWrite64(uint8_t*, R5900Context* ctx, uint32_t address, uint64_t value) {
    guestWrite<uint64_t>(m_memory, *ctx, address, value);
}
void PS2Runtime::guestWrite128(uint8_t*, R5900Context* ctx, uint32_t address, const uint8_t* bytes) {
    ::guestWrite128(m_memory, *ctx, address, bytes);
}

void PS2Runtime::handleSyscall(uint8_t* rdram, R5900Context* ctx, uint32_t code) {
    const int32_t number = syscallNumber(*ctx, code);
    if (!ps2_syscalls::dispatchSyscall(number, rdram, ctx, this))
        ps2_syscalls::handleUnknownSyscall(rdram, ctx, this, code);
}

// The runtime's VU0 interpreter does not run micro programs yet: every call takes the fallback.
void PS2Runtime::vu0CallMicro(uint8_t*, R5900Context* ctx, uint32_t) {
    vu0CallMicroFallback(ctx);
}

void PS2Runtime::eeWaitVSyncTicks(uint32_t ticks, uint32_t resumePc) {
    ::eeWaitVSyncTicks(*m_scheduler, ticks, resumePc);
}

bool PS2Runtime::addCycles(uint64_t cycles) {
    return m_scheduler->advanceCycles(static_cast<uint32_t>(std::min<uint64_t>(cycles, UINT32_MAX)));
}

void PS2Runtime::deliverDmaInterrupts() {
    ::deliverDmaInterrupts(m_memory, *m_scheduler);
}

void PS2Runtime::postSchedulerEvent(const EeSchedulerEvent& event) {
    m_scheduler->postEvent(event);
}

void PS2Runtime::installSyscallTable(uint8_t* rdram) {
    ::installSyscallTable({m_runtimeMutex, m_syscallOverrides, m_patchedSyscallWords}, rdram);
}

// ---- The slots ----

namespace {

bool hostDispatchBranch(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t target, uint32_t source,
                        uint32_t returnAddress, uint32_t kind, const char* label) {
    return runtime->dispatchGuestBranch(rdram, ctx, target, source, returnAddress, kind, label);
}
bool hostAddCycles(PS2Runtime* runtime, uint64_t cycles) {
    return runtime->addCycles(cycles);
}
bool hostWaitTimerCount(PS2Runtime* runtime, uint64_t timer, uint32_t ticks) {
    return waitTimerCount(*runtime->scheduler(), runtime->memory(), timer, ticks);
}
void hostWaitVSyncTicks(PS2Runtime* runtime, uint32_t ticks, uint32_t resumePc) {
    runtime->eeWaitVSyncTicks(ticks, resumePc);
}
void hostRaiseException(void*, R5900Context* ctx, uint32_t code) {
    ctx->raiseException(code, code == R5900Context::kExcTlbRefillLoad);
}
uint64_t hostClearContextWord(void*, R5900Context* ctx) {
    ctx->clearedWord554[0] = ctx->clearedWord554[1] = 0;
    return 0;
}
void hostSyscall(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t code) {
    runtime->handleSyscall(rdram, ctx, code);
}
void hostVu0CallMicro(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address) {
    runtime->vu0CallMicro(rdram, ctx, address);
}
uint8_t* hostLoad128(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address, uint8_t* result) {
    const auto bytes = runtime->guestRead128(rdram, ctx, address);
    std::copy(bytes.begin(), bytes.end(), result);
    return result;
}
void hostStore128(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address, const uint8_t* bytes) {
    uint8_t copy[16];
    std::copy(bytes, bytes + 16, copy);
    runtime->guestWrite128(rdram, ctx, address, copy);
}
[[noreturn]] void hostThrowError(const char* message) {
    throw std::runtime_error(message ? message : "");
}
uint8_t hostRead8(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address) {
    return runtime->guestRead8(rdram, ctx, address);
}
void hostWrite8(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address, uint8_t value) {
    runtime->guestWrite8(rdram, ctx, address, value);
}
uint16_t hostRead16(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address) {
    return runtime->guestRead16(rdram, ctx, address);
}
void hostWrite16(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address, uint16_t value) {
    runtime->guestWrite16(rdram, ctx, address, value);
}
uint32_t hostRead32(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address) {
    return runtime->guestRead32(rdram, ctx, address);
}
void hostWrite32(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address, uint32_t value) {
    runtime->guestWrite32(rdram, ctx, address, value);
}
uint64_t hostRead64(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address) {
    return runtime->guestRead64(rdram, ctx, address);
}
void hostWrite64(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address, uint64_t value) {
    runtime->guestWrite64(rdram, ctx, address, value);
}
void hostBreak(PS2Runtime*, uint8_t*, R5900Context* ctx) {
    ctx->raiseException(R5900Context::kExcBreakpoint, false);
}
void hostTrap(PS2Runtime*, uint8_t*, R5900Context* ctx) {
    ctx->raiseException(R5900Context::kExcTrap, false);
}
void hostTlbRead(PS2Runtime* runtime, uint8_t*, R5900Context* ctx) {
    tlbRead(*ctx, runtime->memory().tlb);
}
void hostTlbWriteIndexed(PS2Runtime* runtime, uint8_t*, R5900Context* ctx) {
    tlbWriteIndexed(*ctx, runtime->memory().tlb);
}
void hostTlbWriteRandom(PS2Runtime* runtime, uint8_t*, R5900Context* ctx) {
    tlbWriteRandom(*ctx, runtime->memory().tlb);
}
void hostTlbProbe(PS2Runtime* runtime, uint8_t*, R5900Context* ctx) {
    tlbProbe(*ctx, runtime->memory().tlb);
}

template <typename Fn>
HostServiceEntry entry(Fn function) {
    return reinterpret_cast<HostServiceEntry>(function);
}

}  // namespace

std::array<HostServiceEntry, kCoreServiceCount> coreHostServices() {
    std::array<HostServiceEntry, kCoreServiceCount> slots{};
    slots[kSlotDispatchBranch] = entry(&hostDispatchBranch);
    slots[kSlotAddCycles] = entry(&hostAddCycles);
    slots[kSlotWaitTimerCount] = entry(&hostWaitTimerCount);
    slots[kSlotWaitVSyncTicks] = entry(&hostWaitVSyncTicks);
    slots[kSlotRaiseException] = entry(&hostRaiseException);
    slots[kSlotClearContextWord] = entry(&hostClearContextWord);
    slots[kSlotSyscall] = entry(&hostSyscall);
    slots[kSlotVu0CallMicro] = entry(&hostVu0CallMicro);
    slots[kSlotVu0CallMicroRegister] = entry(&hostVu0CallMicro);
    slots[kSlotLoad128] = entry(&hostLoad128);
    slots[kSlotStore128] = entry(&hostStore128);
    slots[kSlotThrowError] = entry(&hostThrowError);
    slots[kSlotRead8] = entry(&hostRead8);
    slots[kSlotWrite8] = entry(&hostWrite8);
    slots[kSlotRead16] = entry(&hostRead16);
    slots[kSlotWrite16] = entry(&hostWrite16);
    slots[kSlotRead32] = entry(&hostRead32);
    slots[kSlotWrite32] = entry(&hostWrite32);
    slots[kSlotRead64] = entry(&hostRead64);
    slots[kSlotWrite64] = entry(&hostWrite64);
    slots[kSlotBreak] = entry(&hostBreak);
    slots[kSlotTrap] = entry(&hostTrap);
    slots[kSlotTlbRead] = entry(&hostTlbRead);
    slots[kSlotTlbWriteIndexed] = entry(&hostTlbWriteIndexed);
    slots[kSlotTlbWriteRandom] = entry(&hostTlbWriteRandom);
    slots[kSlotTlbProbe] = entry(&hostTlbProbe);
    return slots;
}
