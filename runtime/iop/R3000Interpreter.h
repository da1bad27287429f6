#pragma once
// The R3000A interpreter: one MIPS I instruction word at a time on an IopCpuState, with the branch delay
// slot and the load delay slot as IOP code expects them, the coprocessor 0 instructions IOP code uses and
// the exceptions these instructions raise. Every memory access goes through the IOP bus; there is no
// cache, no TLB, no floating point and no coprocessor but 0.

#include <cstdint>
#include <optional>

#include "runtime/iop/IopBus.h"
#include "runtime/iop/IopCpuState.h"

namespace orun::iop::detail {

// Exception codes (Cause bits 2 to 6).
enum IopExceptionCode : uint32_t {
    kExcAddressErrorLoad = 4,
    kExcAddressErrorStore = 5,
    kExcSyscall = 8,
    kExcBreakpoint = 9,
    kExcReservedInstruction = 10,
    kExcOverflow = 12,
};

constexpr uint32_t kExceptionVector = 0x8000'0080;
constexpr uint32_t kBootExceptionVector = 0xBFC0'0180;  // while Status.BEV (bit 22) is set

// Executes word as the instruction at state.pc. True unless the state is halted afterwards.
bool executeInstruction(IopBus& bus, IopCpuState& state, uint32_t word);

// The CPU would take an interrupt before its next instruction: Status has interrupts enabled in kernel
// mode (IE set, KUc clear), I_CTRL is set and an unmasked line is pending.
inline bool interruptPending(const IopBus& bus, const IopCpuState& state) {
    return (state.cop0[kCop0Status] & 3) == 1 && bus.iCtrl != 0 && (bus.iStat & bus.iMask) != 0;
}

// Executes up to limit instructions from state.pc, each fetched from IOP RAM. Stops before an
// instruction outside IOP RAM, before one when an interrupt is pending, before a jr ra (which may be an
// import stub the caller traps), and after one that halted the state (running false) or left an
// interrupt request queued on the bus. Returns the instructions executed.
uint64_t executeRun(IopBus& bus, IopCpuState& state, uint64_t limit, bool& running);

// The common exception entry: Cause, EPC (the branch when in a delay slot), BadVAddr for address errors,
// the Status mode stack pushed, pc at the vector; the delayed load and the pending branch are dropped.
void enterException(IopCpuState& state, uint32_t code, uint32_t instructionAddress, bool inDelaySlot,
                    std::optional<uint32_t> badAddress = std::nullopt);

}  // namespace orun::iop::detail
