#pragma once
// The register state of one IOP thread or nested guest call: what the R3000A interpreter steps and every
// IOP kernel-library handler reads its arguments from.

#include <cstdint>
#include <type_traits>

namespace orun::iop::detail {

// Coprocessor 0 registers the IOP uses.
enum IopCop0Register : uint32_t {
    kCop0BadVAddr = 8,
    kCop0Status = 12,
    kCop0Cause = 13,
    kCop0Epc = 14,
};

// General registers by their ABI role.
enum IopGpr : uint32_t {
    kGprV0 = 2,
    kGprA0 = 4,
    kGprA1 = 5,
    kGprA2 = 6,
    kGprA3 = 7,
    kGprGp = 28,
    kGprSp = 29,
    kGprRa = 31,
};

struct IopCpuState {
    uint32_t gpr[32] = {};  // r0 is forced to 0 after every instruction
    uint32_t hi = 0;
    uint32_t lo = 0;
    uint32_t pc = 0;  // address of the next instruction
    uint32_t cop0[32] = {};
    uint32_t pendingLoadRegister = 0;  // target of a load still in its delay slot
    uint32_t pendingLoadValue = 0;     // what that load will write
    bool loadPending = false;
    bool branchPending = false;   // the next instruction is the delay slot of a taken branch
    uint32_t branchTarget = 0;    // where control goes after that delay slot
    bool halted = false;          // runs no further (exit trap, thread exit, execution left RAM)
    bool stopSlice = false;       // the last step asks the running slice to end; cleared by every instruction
    bool exceptionTaken = false;  // the last step entered an exception vector; cleared by every instruction
};

static_assert(std::is_standard_layout_v<IopCpuState>);

// A kernel-library result in v0; negative values are the IOP kernel's error codes.
inline void setReturnValue(IopCpuState& state, int32_t value) {
    state.gpr[kGprV0] = static_cast<uint32_t>(value);
}

}  // namespace orun::iop::detail
