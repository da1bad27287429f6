#pragma once
// Guest branch dispatch: the protocol of host-service slot 0, the lookup of recompiled functions by guest pc, the
// per-host-thread trace of dispatched addresses and the report of branch targets without translated code.
// PS2Runtime's members of the same names forward here with its own parts filled in.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/abi/GuestModuleAbi.h"

class EeScheduler;
class GamePatches;
class PS2Memory;

enum GuestBranchKind : uint32_t {
    kBranchDirectJump = 0,
    kBranchDirectCall = 1,
    kBranchIndirectJump = 2,
    kBranchIndirectCall = 3,
    kBranchReturn = 4,
};

// "DirectJump", "DirectCall", "IndirectJump", "IndirectCall", "Return", else "Unknown".
std::string_view branchKindName(uint32_t kind);

// The pc trace of the calling host thread: the last 64 addresses looked up or called.
void appendPcTrace(uint32_t pc);
// "(empty)", or the addresses oldest first as "0x…" joined by " -> ".
std::string formatPcTrace();
void clearPcTrace();  // tests

// The parts of the runtime that dispatch and the missing-target report use.
struct GuestBranchContext {
    PS2Runtime* runtime;  // handed to every called function
    EeScheduler& scheduler;
    const AddressSlotTable& slots;
    const PS2Memory* memory;  // code regions for the reports; may be null
    const std::atomic<bool>& stopRequested;
    int32_t missingTargetPolicy;  // 1: a call to a missing target continues as a jump to it
    std::atomic<int32_t>& missingTargetReportCount;
    GamePatches* patches = nullptr;  // the call-site game patches; none skips that step
};

// True when pc is 4-aligned, inside the slot table's range and has a function.
inline bool hasRecompiledFunction(const AddressSlotTable& slots, uint32_t pc) {
    return (pc & 3) == 0 && slots.lookup(pc) != nullptr;
}

// Slot 0. The call-site game patches run first and may finish the dispatch themselves. Calls (kinds 1 and 3): true when
// the callee returned to returnAddress, so the guest code goes on after the call; false when it must return to its own
// caller, which continues at ctx pc. Jumps and returns: false with ctx pc = target.
bool dispatchGuestBranch(const GuestBranchContext& env, uint8_t* rdram, R5900Context* ctx, uint32_t target,
                         uint32_t source, uint32_t returnAddress, uint32_t kind, const char* label);

// The function at pc (appended to the pc trace), or null after the "No exact recompiled function" line; the
// runtime turns null into its missing-function handler.
RecompiledFunction lookupRecompiledFunction(const AddressSlotTable& slots, const PS2Memory* memory, uint32_t pc);

// One line on standard error for each of the first 16 reports of the run; always sets ctx pc = target.
void reportMissingBranchTarget(const GuestBranchContext& env, uint8_t* rdram, R5900Context& ctx, uint32_t target,
                               uint32_t source, uint32_t kind, const char* label);
