#pragma once
// The bodies behind the 26 core host services (slots 0 to 25), over the runtime parts they use. PS2Runtime's
// operations of the same names and the slot entry functions forward here.

#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "runtime/abi/R5900Context.h"
#include "runtime/ee/PS2Memory.h"

class EeScheduler;

// Guest memory through PS2Memory: any fault the access raises becomes a guest address error (4 on load, 5 on
// store) in ctx, and a read then gives 0.
template <typename T>
T guestRead(PS2Memory& memory, R5900Context& ctx, uint32_t address) {
    try {
        return memory.read<T>(address);
    } catch (const std::exception&) {
        ctx.raiseException(R5900Context::kExcAddressErrorLoad, false);
        return T{};
    }
}
template <typename T>
void guestWrite(PS2Memory& memory, R5900Context& ctx, uint32_t address, T value) {
    try {
        memory.write<T>(address, value);
    } catch (const std::exception&) {
        ctx.raiseException(R5900Context::kExcAddressErrorStore, false);
    }
}
inline std::array<uint8_t, 16> guestRead128(PS2Memory& memory, R5900Context& ctx, uint32_t address) {
    const uint128_t value = guestRead<uint128_t>(memory, ctx, address);
    std::array<uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &value, 16);
    return bytes;
}
inline void guestWrite128(PS2Memory& memory, R5900Context& ctx, uint32_t address, const uint8_t* bytes) {
    uint128_t value;
    std::memcpy(&value, bytes, 16);
    guestWrite<uint128_t>(memory, ctx, address, value);
}
// A 32-bit write can complete a DMA transfer: its interrupts are delivered inside the same guarded region.
void guestWrite32(PS2Memory& memory, EeScheduler& scheduler, R5900Context& ctx, uint32_t address, uint32_t value);

// Hands every DMA channel with a pending completion to the scheduler as a DMAC cause, in completion order.
void deliverDmaInterrupts(PS2Memory& memory, EeScheduler& scheduler);

// Slot 2: one jump of emulated time while the guest polls EE timer `timer`; true = return to the scheduler.
bool waitTimerCount(EeScheduler& scheduler, PS2Memory& memory, uint64_t timer, uint32_t ticks);

// Slot 3: blocks the calling thread until max(1, ticks) vblank starts have passed; it then resumes at resumePc.
[[noreturn]] void eeWaitVSyncTicks(EeScheduler& scheduler, uint32_t ticks, uint32_t resumePc);

// Slot 6's number: throws std::runtime_error for a SYSCALL in a branch delay slot; else the code field when
// it is non-zero, else v1.
int32_t syscallNumber(const R5900Context& ctx, uint32_t code);

// Slots 7 and 8 while the runtime has no VU0 interpreter: the program does not run and the VU0 flags are reset.
void vu0CallMicroFallback(R5900Context* ctx);

// The syscall overrides the guest installed, mirrored into the kernel's syscall vector in RDRAM.
struct SyscallOverrideState {
    std::mutex& mutex;  // the runtime mutex
    std::unordered_map<int32_t, uint32_t>& overrides;
    std::unordered_set<uint32_t>& patchedWords;  // RDRAM offsets the runtime wrote into the kernel area
};
inline constexpr uint32_t kSyscallVectorBase = 0x11F80;
inline constexpr int32_t kFirstMirroredSyscall = -18400;
inline constexpr int32_t kLastMirroredSyscall = 112671;

// Handler 0 removes the override. rdram may be null (the map alone changes).
void setSyscallHandler(const SyscallOverrideState& state, uint8_t* rdram, int32_t number, uint32_t handler);
// Clears what earlier installations wrote, then writes the vector address words and every override.
void installSyscallTable(const SyscallOverrideState& state, uint8_t* rdram);
