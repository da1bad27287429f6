// The 26 core host services as the guest module calls them, and the PS2Runtime operations behind them.

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "runtime/core/CoreServices.h"
#include "runtime/core/HostServiceBindings.h"
#include "runtime/core/PS2Runtime.h"
#include "runtime/kernel/KernelCalls.h"

// ---- PS2Runtime operations ----

template <typename T>
T PS2Runtime::guestRead(uint8_t*, R5900Context* ctx, uint32_t address) {
    // The rdram parameter has no use here: the access goes through m_memory, so a faulting address
    // becomes a load address error in the context and the read gives 0.
    return ::guestRead<T>(m_memory, *ctx, address);
}
template <typename T>
void PS2Runtime::guestWrite(uint8_t*, R5900Context* ctx, uint32_t address, T value) {
    // Only the 32-bit store needs the scheduler, because it alone also delivers the interrupts of
    // a DMA transfer it completes. The other widths just write.
    if constexpr (std::is_same_v<T, uint32_t>)
        ::guestWrite32(m_memory, *m_scheduler, *ctx, address, value);
    else
        ::guestWrite<T>(m_memory, *ctx, address, value);
}
// The template bodies live in this source file, so other files can link only against the widths
// instantiated here. A new width needs its own pair of lines.
template uint8_t PS2Runtime::guestRead<uint8_t>(uint8_t*, R5900Context*, uint32_t);
template uint16_t PS2Runtime::guestRead<uint16_t>(uint8_t*, R5900Context*, uint32_t);
template uint32_t PS2Runtime::guestRead<uint32_t>(uint8_t*, R5900Context*, uint32_t);
template uint64_t PS2Runtime::guestRead<uint64_t>(uint8_t*, R5900Context*, uint32_t);
template void PS2Runtime::guestWrite<uint8_t>(uint8_t*, R5900Context*, uint32_t, uint8_t);
template void PS2Runtime::guestWrite<uint16_t>(uint8_t*, R5900Context*, uint32_t, uint16_t);
template void PS2Runtime::guestWrite<uint32_t>(uint8_t*, R5900Context*, uint32_t, uint32_t);
template void PS2Runtime::guestWrite<uint64_t>(uint8_t*, R5900Context*, uint32_t, uint64_t);

std::array<uint8_t, 16> PS2Runtime::guestRead128(uint8_t*, R5900Context* ctx, uint32_t address) {
    return ::guestRead128(m_memory, *ctx, address);
}
void PS2Runtime::guestWrite128(uint8_t*, R5900Context* ctx, uint32_t address, const uint8_t* bytes) {
    ::guestWrite128(m_memory, *ctx, address, bytes);
}

void PS2Runtime::handleSyscall(uint8_t* rdram, R5900Context* ctx, uint32_t code) {
    // syscallNumber throws for a syscall in a delay slot, so nothing is dispatched then. A call
    // the dispatcher does not know passes on the raw code field, not the number worked out here,
    // so that field may be 0 when the number came from v1.
    const int32_t number = syscallNumber(*ctx, code);
    if (!ps2_syscalls::dispatchSyscall(number, rdram, ctx, this))
        ps2_syscalls::handleUnknownSyscall(rdram, ctx, this, code);
}

// VCALLMS and VCALLMSR: the VU0 micro program at `address` runs on the runtime's VU0 unit against the guest
// context's VU0 registers, which are copied in before and out after.
void PS2Runtime::vu0CallMicro(uint8_t*, R5900Context* ctx, uint32_t address) {
    constexpr uint32_t kVu0Budget = 4096;
    constexpr uint32_t kFbrstVu0DBitBreak = 1u << 2, kFbrstVu0TBitBreak = 1u << 3;
    constexpr uint32_t kVpuStatVu0DBitStop = 0x2, kVpuStatVu0TBitStop = 0x4, kVpuStatVu1Half = 0xFF00;
    // A VU instruction pair takes 8 bytes, so the start address is rounded down to a pair: 0x13
    // becomes 0x10.
    address &= ~7u;
    // The fallback accepts a null context, so this one return also covers that case. Without micro
    // or data memory the program is not run at all.
    if (ctx == nullptr || m_memory.vu0Micro == nullptr || m_memory.vu0Data == nullptr ||
        address + 8 > PS2Memory::kVu0MemorySize)
        return vu0CallMicroFallback(ctx);

    // The reset has to come before the copy-in, so that the program starts from the guest's
    // registers and not from reset values.
    m_vu0.reset();
    Ps2VuRegisters& regs = m_vu0.registers();
    std::memcpy(regs.vf, ctx->vf, sizeof ctx->vf);
    // The integer registers are 16 bits wide but signed in the unit: 0xFFFF goes in as -1, and the
    // uint16_t cast after the run turns -1 back into 0xFFFF.
    for (int n = 0; n < 16; ++n) regs.vi[n] = static_cast<int16_t>(ctx->vi[n]);
    std::memcpy(regs.acc.f, ctx->acc, sizeof ctx->acc);
    regs.q = ctx->q;
    regs.p = ctx->p;
    regs.i = ctx->i;
    // R holds 23 random mantissa bits under the exponent of 1.0, so read as a float it lies in [1,
    // 2). The mask enforces that form whatever the context holds: 0x12345678 becomes 0x3FB45678.
    regs.r = (ctx->r[0] & 0x007F'FFFF) | 0x3F80'0000;
    regs.tpc = ctx->vu0Pc;
    regs.mac = ctx->macFlag;
    regs.clip = ctx->clipFlag;
    regs.status = ctx->statusFlag;
    regs.itop = ctx->vu0Itop;
    regs.dBitStopEnable = (ctx->fbrst & kFbrstVu0DBitBreak) != 0;
    regs.tBitStopEnable = (ctx->fbrst & kFbrstVu0TBitBreak) != 0;
    // VF0 is the constant (0, 0, 0, 1) and VI0 the constant 0. They are set after the copies
    // above, so a stray value in the context cannot reach the program. The same is done to the
    // context after the run.
    regs.vf[0] = Ps2VuVector{{0.0f, 0.0f, 0.0f, 1.0f}};
    regs.vi[0] = 0;

    // The unit works directly on the VU0 memories of PS2Memory, so what the program stores there
    // needs no copying back, unlike the registers.
    Ps2VuCall call;
    call.micro = m_memory.vu0Micro;
    call.microSize = PS2Memory::kVu0MemorySize;
    call.data = m_memory.vu0Data;
    call.dataSize = PS2Memory::kVu0MemorySize;
    call.frontEnd = &m_gsFrontEnd;
    call.memory = &m_memory;
    m_vu0.startMicroProgram(call, address, 0, ctx->vu0Itop, kVu0Budget);

    std::memcpy(ctx->vf, regs.vf, sizeof ctx->vf);
    for (int n = 0; n < 16; ++n) ctx->vi[n] = static_cast<uint16_t>(regs.vi[n]);
    std::memcpy(ctx->acc, regs.acc.f, sizeof ctx->acc);
    ctx->q = regs.q;
    ctx->p = regs.p;
    ctx->i = regs.i;
    // The context keeps R once per lane, and the copy-in reads lane 0 alone. Filling every lane
    // keeps them equal for code that reads the whole vector.
    std::fill(std::begin(ctx->r), std::end(ctx->r), regs.r);
    ctx->macFlag = regs.mac;
    // Both copies of the clip flag must change together, as they also do in vu0CallMicroFallback.
    ctx->clipFlag = ctx->clipFlagCopy = regs.clip;
    ctx->statusFlag = static_cast<uint16_t>(regs.status);
    ctx->vu0Itop = regs.itop;
    ctx->vu0Pc = ctx->tpc = regs.tpc;
    // The VU0 bits are rebuilt from how this run ended, while the VU1 half is kept: 0x0102 before
    // a run that stops on the T bit becomes 0x0104.
    ctx->vpuStat = (regs.stoppedByD ? kVpuStatVu0DBitStop : 0) | (regs.stoppedByT ? kVpuStatVu0TBitStop : 0) |
                   (ctx->vpuStat & kVpuStatVu1Half);
    ctx->vpuStatCleared = 0;
    const float unit[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    std::memcpy(ctx->vf[0], unit, sizeof unit);
    ctx->vi[0] = 0;
}

// Control does not come back from this call: the scheduler blocks the guest thread and continues
// it at resumePc, so code placed after the call would not run.
void PS2Runtime::eeWaitVSyncTicks(uint32_t ticks, uint32_t resumePc) {
    ::eeWaitVSyncTicks(*m_scheduler, ticks, resumePc);
}

bool PS2Runtime::addCycles(uint64_t cycles) {
    // The scheduler counts in 32 bits, so a larger amount is clamped. A plain cast would turn
    // 0x1'0000'0001 cycles into 1.
    const bool yielding = m_scheduler->advanceCycles(static_cast<uint32_t>(std::min<uint64_t>(cycles, UINT32_MAX)));
    // The model-strip repair and trace of the game patches.
    if (m_gamePatches.watchesCycles()) m_gamePatches.onCycles(m_memory.rdram, m_scheduler->currentContext(), yielding);
    return yielding;
}

void PS2Runtime::deliverDmaInterrupts() {
    ::deliverDmaInterrupts(m_memory, *m_scheduler);
}

void PS2Runtime::postSchedulerEvent(const EeSchedulerEvent& event) {
    m_scheduler->postEvent(event);
}

// The braces bundle references to the runtime's own mutex, override map and patched-word set, so
// the free function changes the runtime's state and not a copy.
void PS2Runtime::installSyscallTable(uint8_t* rdram) {
    ::installSyscallTable({m_runtimeMutex, m_syscallOverrides, m_patchedSyscallWords}, rdram);
}

// ---- The slots ----

namespace {

// The functions from here on are plain entry points for the guest module, which passes the runtime
// as an explicit first argument. Their parameter lists are part of the interface with that module.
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
    // The second argument is true only for a TLB refill on a load. Any other code, including a
    // refill on a store, passes false.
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
// The caller supplies the 16-byte result buffer and gets the same pointer back. If the read
// faults, the buffer is filled with zeros and the context carries the exception.
uint8_t* hostLoad128(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address, uint8_t* result) {
    const auto bytes = runtime->guestRead128(rdram, ctx, address);
    std::copy(bytes.begin(), bytes.end(), result);
    return result;
}
void hostStore128(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address, const uint8_t* bytes) {
    // Exactly 16 bytes are read from the caller, whatever the guest address is, so the source must
    // be that long even when the guest write then faults.
    uint8_t copy[16];
    std::copy(bytes, bytes + 16, copy);
    runtime->guestWrite128(rdram, ctx, address, copy);
}
[[noreturn]] void hostThrowError(const char* message) {
    // Building a std::string from a null pointer is undefined, so a null message becomes an empty
    // one.
    throw std::runtime_error(message ? message : "");
}
// Slots 12 to 19, one per width and direction.
template <typename T>
T hostRead(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address) {
    return runtime->guestRead<T>(rdram, ctx, address);
}
template <typename T>
void hostWrite(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address, T value) {
    runtime->guestWrite<T>(rdram, ctx, address, value);
}
void hostBreak(PS2Runtime*, uint8_t*, R5900Context* ctx) {
    ctx->raiseException(R5900Context::kExcBreakpoint, false);
}
void hostTrap(PS2Runtime*, uint8_t*, R5900Context* ctx) {
    ctx->raiseException(R5900Context::kExcTrap, false);
}
// The four TLB services share the one table held by PS2Memory, so an entry written by one is what
// the others find.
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

// The cast drops the signature, so the compiler cannot check a slot against its caller. The guest
// module must call each pointer with the exact parameter and return types of the function stored
// there, and a changed signature has to change on both sides.
template <typename Fn>
HostServiceEntry entry(Fn function) {
    return reinterpret_cast<HostServiceEntry>(function);
}

}  // namespace

std::array<HostServiceEntry, kCoreServiceCount> coreHostServices() {
    // Value initialization leaves a slot without an assignment below null.
    std::array<HostServiceEntry, kCoreServiceCount> slots{};
    slots[kSlotDispatchBranch] = entry(&hostDispatchBranch);
    slots[kSlotAddCycles] = entry(&hostAddCycles);
    slots[kSlotWaitTimerCount] = entry(&hostWaitTimerCount);
    slots[kSlotWaitVSyncTicks] = entry(&hostWaitVSyncTicks);
    slots[kSlotRaiseException] = entry(&hostRaiseException);
    slots[kSlotClearContextWord] = entry(&hostClearContextWord);
    slots[kSlotSyscall] = entry(&hostSyscall);
    slots[kSlotVu0CallMicro] = entry(&hostVu0CallMicro);
    // Both VU0 call forms share one function, since the start address arrives as an argument
    // either way.
    slots[kSlotVu0CallMicroRegister] = entry(&hostVu0CallMicro);
    slots[kSlotLoad128] = entry(&hostLoad128);
    slots[kSlotStore128] = entry(&hostStore128);
    slots[kSlotThrowError] = entry(&hostThrowError);
    slots[kSlotRead8] = entry(&hostRead<uint8_t>);
    slots[kSlotWrite8] = entry(&hostWrite<uint8_t>);
    slots[kSlotRead16] = entry(&hostRead<uint16_t>);
    slots[kSlotWrite16] = entry(&hostWrite<uint16_t>);
    slots[kSlotRead32] = entry(&hostRead<uint32_t>);
    slots[kSlotWrite32] = entry(&hostWrite<uint32_t>);
    slots[kSlotRead64] = entry(&hostRead<uint64_t>);
    slots[kSlotWrite64] = entry(&hostWrite<uint64_t>);
    slots[kSlotBreak] = entry(&hostBreak);
    slots[kSlotTrap] = entry(&hostTrap);
    slots[kSlotTlbRead] = entry(&hostTlbRead);
    slots[kSlotTlbWriteIndexed] = entry(&hostTlbWriteIndexed);
    slots[kSlotTlbWriteRandom] = entry(&hostTlbWriteRandom);
    slots[kSlotTlbProbe] = entry(&hostTlbProbe);
    return slots;
}
