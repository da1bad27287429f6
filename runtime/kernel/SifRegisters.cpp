// SIF command handlers, command buffers and the SIF registers: plain bookkeeping of the process-wide
// command state, reached by the SDK table and by the SIF register syscalls.

#include <mutex>

#include "runtime/abi/GuestArgs.h"
#include "runtime/kernel/KernelErrors.h"
#include "runtime/kernel/KernelRuntime.h"
#include "runtime/kernel/SifCalls.h"
#include "runtime/kernel/SifCommandState.h"

namespace ps2_stubs {

// Keeps the guest's SIF command handlers, two command buffer addresses and two register maps in
// one process-wide object, which commandState builds on first use. A call takes its arguments from
// the guest registers, reads or changes the object under its mutex and leaves an answer in the
// return register. Handlers are stored and removed here but not run. The buffer and register
// setters answer the value they replaced, so guest code can put the old one back later.
SifCommandState& commandState() {
    static SifCommandState state;  // built, and so reset, before the first use
    return state;
}

// Takes the mutex itself, and std::mutex is not recursive, so a caller must not already hold it.
// resetLocked relies on it being held.
void resetSifRegisters() {
    SifCommandState& state = commandState();
    const std::lock_guard hold(state.mutex);
    state.resetLocked();
}

void sceSifAddCmdHandler(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    SifCommandState& state = commandState();
    {
        const std::lock_guard hold(state.mutex);
        // The entry is keyed by a0, so a second handler for the same a0 replaces the first.
        state.handlers[argU32(*ctx, 0)] = {argU32(*ctx, 1), argU32(*ctx, 2)};
    }
    setReturn(*ctx, 0);
}

void sceSifRemoveCmdHandler(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    SifCommandState& state = commandState();
    {
        const std::lock_guard hold(state.mutex);
        // Erasing a key that is not there does nothing, and the guest still gets 0.
        state.handlers.erase(argU32(*ctx, 0));
    }
    setReturn(*ctx, 0);
}

void sceSifInitCmd(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    SifCommandState& state = commandState();
    { const std::lock_guard hold(state.mutex); }
    setReturn(*ctx, 0);
}

void sceSifExitCmd(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    resetSifRegisters();
    setReturn(*ctx, 0);
}

namespace {

// Stores a1 (or a0 for the buffers) and answers the value it replaced.
template <uint32_t SifCommandState::*Buffer>
void swapBuffer(R5900Context& ctx) {
    SifCommandState& state = commandState();
    const std::lock_guard hold(state.mutex);
    const uint32_t previous = state.*Buffer;
    state.*Buffer = argU32(ctx, 0);
    setReturn(ctx, static_cast<int32_t>(previous));
}

using RegisterMap = std::unordered_map<uint32_t, uint32_t>;

void getRegister(R5900Context& ctx, RegisterMap SifCommandState::*map) {
    SifCommandState& state = commandState();
    const std::lock_guard hold(state.mutex);
    const auto it = (state.*map).find(argU32(ctx, 0));
    // A register without an entry reads as 0, and find, unlike the index operator, does not add
    // one.
    setReturn(ctx, it == (state.*map).end() ? 0 : static_cast<int32_t>(it->second));
}

void setRegister(R5900Context& ctx, RegisterMap SifCommandState::*map) {
    SifCommandState& state = commandState();
    const std::lock_guard hold(state.mutex);
    // The index operator creates a missing register as 0, so a first write of 0x10 answers 0 and a
    // following write of 0x20 answers 0x10.
    uint32_t& value = (state.*map)[argU32(ctx, 0)];
    const uint32_t previous = value;
    value = argU32(ctx, 1);
    setReturn(ctx, static_cast<int32_t>(previous));
}

}  // namespace

void sceSifSetCmdBuffer(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    swapBuffer<&SifCommandState::commandBuffer>(*ctx);
}

void sceSifGetDataTable(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    SifCommandState& state = commandState();
    const std::lock_guard hold(state.mutex);
    setReturn(*ctx, static_cast<int32_t>(state.commandBuffer));
}

void sceSifSetSysCmdBuffer(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    swapBuffer<&SifCommandState::systemCommandBuffer>(*ctx);
}

void sceSifGetReg(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    getRegister(*ctx, &SifCommandState::registers);
}

void sceSifSetReg(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setRegister(*ctx, &SifCommandState::registers);
}

void sceSifGetSreg(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    getRegister(*ctx, &SifCommandState::softwareRegisters);
}

void sceSifSetSreg(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setRegister(*ctx, &SifCommandState::softwareRegisters);
}

}  // namespace ps2_stubs
