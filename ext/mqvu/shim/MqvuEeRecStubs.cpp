// The EE-recompiler and VU-control services that the macro-mode recompilers name. Nothing in this program
// provides them: calling one is a fatal error naming it.

#include "common/AssertionFailure.h"
#include "ext/mqvu/shim/Mqvu.h"

namespace {

// Together with the constant below this makes up the source position in the failure report. It is
// the same for all the stubs, so the name passed along is what tells them apart.
constexpr const char* kStubsSource = "ext/mqvu/shim/MqvuEeRecStubs";
// Fixed rather than taken from __LINE__, so edits to the text above do not change what the report
// prints.
constexpr int kUnreachableLine = 15;

}  // namespace

// The name goes into the report as its message, so a new stub must spell out its own qualified
// name; nothing derives it.
void Unreachable(const char* name) {
    ReportAssertionFailure(kStubsSource, kUnreachableLine, "Unreachable", name);
}

// clang-format off
void BaseVUmicroCPU::ExecuteBlockJIT() { Unreachable("BaseVUmicroCPU::ExecuteBlockJIT"); }
// The stubs take no arguments and return nothing. A caller that declares one with other parameter
// types names a different overload in C++ and does not link against it.
void TrySwapDelaySlot() { Unreachable("TrySwapDelaySlot"); }
void VCALLMS() { Unreachable("VCALLMS"); }
void VCALLMSR() { Unreachable("VCALLMSR"); }
void _allocGPRtoXMMreg() { Unreachable("_allocGPRtoXMMreg"); }
void _allocIfUsedGPRtoX86() { Unreachable("_allocIfUsedGPRtoX86"); }
void _allocIfUsedGPRtoXMM() { Unreachable("_allocIfUsedGPRtoXMM"); }
void _allocIfUsedVItoX86() { Unreachable("_allocIfUsedVItoX86"); }
void _allocTempXMMreg() { Unreachable("_allocTempXMMreg"); }
void _allocVFtoXMMreg() { Unreachable("_allocVFtoXMMreg"); }
void _allocX86reg() { Unreachable("_allocX86reg"); }
void _checkXMMreg() { Unreachable("_checkXMMreg"); }
void _deleteEEreg128() { Unreachable("_deleteEEreg128"); }
void _eeFlushAllDirty() { Unreachable("_eeFlushAllDirty"); }
void _eeMoveGPRtoM() { Unreachable("_eeMoveGPRtoM"); }
void _eeMoveGPRtoR() { Unreachable("_eeMoveGPRtoR"); }
void _freeX86reg() { Unreachable("_freeX86reg"); }
void _freeX86regWithoutWriteback() { Unreachable("_freeX86regWithoutWriteback"); }
void _freeXMMreg() { Unreachable("_freeXMMreg"); }
void _freeXMMregWithoutWriteback() { Unreachable("_freeXMMregWithoutWriteback"); }
void _hasX86reg() { Unreachable("_hasX86reg"); }
void _reallocateXMMreg() { Unreachable("_reallocateXMMreg"); }
void _vu0FinishMicro() { Unreachable("_vu0FinishMicro"); }
void _vu0WaitMicro() { Unreachable("_vu0WaitMicro"); }
void iFlushCall() { Unreachable("iFlushCall"); }
void recCall() { Unreachable("recCall"); }
// A qualified name can be defined only where a header has already declared it, so this definition
// stops compiling if that declaration goes.
void R5900::Dynarec::recDoBranchImm() { Unreachable("R5900::Dynarec::recDoBranchImm"); }
void scaleblockcycles_clear() { Unreachable("scaleblockcycles_clear"); }
void vu0ResetRegs() { Unreachable("vu0ResetRegs"); }
void vu1ExecMicro() { Unreachable("vu1ExecMicro"); }
void vu1Finish() { Unreachable("vu1Finish"); }
void vu1ResetRegs() { Unreachable("vu1ResetRegs"); }
// clang-format on
