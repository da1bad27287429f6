/*
 * Carries out the core services that need more than a forwarding call: guest stores that may
 * finish a DMA transfer, waits on timers and vblanks, and the guest's syscall overrides. Waits
 * turn into scheduler time, either as a bounded jump or as a blocked thread. Overrides live in a
 * map that is mirrored into words of guest RDRAM, and both are changed under the runtime mutex so
 * that they stay in step.
 */
#include "runtime/core/CoreServices.h"

#include <algorithm>
#include <stdexcept>

#include "runtime/ee/EeTimer.h"
#include "runtime/kernel/EeScheduler.h"

namespace {

constexpr uint32_t kTimerCount = 4;
constexpr uint32_t kPollCycles = 32;  // charged when a timer poll cannot jump
constexpr uint64_t kLongestTimerJump = 0x8000;
constexpr uint32_t kKernelVectorHigh = 0x2F0, kKernelVectorLow = 0x2F8;
// Joined as halves these give 0x80011F80, which is kSyscallVectorBase seen through the 0x80000000
// segment, so the two must change together.
constexpr uint32_t kSyscallVectorAddressHigh = 0x8001, kSyscallVectorAddressLow = 0x1F80;

void writeWord(uint8_t* rdram, uint32_t offset, uint32_t value) {
    std::memcpy(rdram + offset, &value, 4);
}

// The bounds keep vectorOffset inside the first 512 KiB of RDRAM: -18400 gives offset 0 and 112671
// gives 0x7FFFC. Call this before vectorOffset.
bool mirrored(int32_t number) {
    return number >= kFirstMirroredSyscall && number <= kLastMirroredSyscall;
}

uint32_t vectorOffset(int32_t number) {
    return static_cast<uint32_t>(static_cast<int64_t>(kSyscallVectorBase) + 4 * int64_t{number});
}

// EE cycles until `ticks` more ticks of the timer, or 0 when there is nothing to wait for.
uint64_t timerTicksToCycles(const EeTimer& timer, uint32_t ticks) {
    const uint32_t select = timer.mode & EeTimer::kClockSelect;
    if (select == 3) {
        const uint64_t scaled = uint64_t{ticks} * kEeCyclesPerSecond;
        if (scaled <= timer.fraction) return 0;
        // Rounds up, so the jump does not end short of the tick: a remainder of 10 at a rate of 4
        // takes 3 cycles.
        return (scaled - timer.fraction + kHblankTicksPerSecond - 1) / kHblankTicksPerSecond;
    }
    // One tick lasts 2, 32 or 512 cycles. With select 1, 3 ticks and a fraction of 10, the wait is
    // 96 - 10 = 86.
    constexpr unsigned kShift[3] = {1, 5, 9};
    const uint64_t whole = uint64_t{ticks} << kShift[select];
    return whole > timer.fraction ? whole - timer.fraction : 0;
}

}  // namespace

void guestWrite32(PS2Memory& memory, EeScheduler& scheduler, R5900Context& ctx, uint32_t address, uint32_t value) {
    try {
        memory.write<uint32_t>(address, value);
        deliverDmaInterrupts(memory, scheduler);
    } catch (const std::exception&) {
        ctx.raiseException(R5900Context::kExcAddressErrorStore, false);
    }
}

void deliverDmaInterrupts(PS2Memory& memory, EeScheduler& scheduler) {
    for (const uint32_t channel : memory.takePendingDmaInterrupts())
        scheduler.dispatchInterruptCause(1, static_cast<int32_t>(channel));
}

bool waitTimerCount(EeScheduler& scheduler, PS2Memory& memory, uint64_t timer, uint32_t ticks) {
    if (timer < kTimerCount && ticks != 0 && !scheduler.serviceNeeded()) {
        // The mode and fraction read below must be current, so the counts are synced first.
        memory.syncTimerCounts();
        const EeTimer& t = memory.timers[timer];
        const bool counting = (t.mode & EeTimer::kCue) != 0 && (t.mode & EeTimer::kZret) == 0;
        if (const uint64_t wanted = counting ? timerTicksToCycles(t, ticks) : 0; wanted != 0) {
            // The nearest limit wins, so no scheduler check or timer event is jumped over: 100000
            // wanted with a check due in 5000 advances 5000.
            const uint64_t step =
                std::min({wanted, kLongestTimerJump, scheduler.cyclesUntilNextCheck(), memory.cyclesUntilTimerEvent()});
            return scheduler.advanceCycles(static_cast<uint32_t>(step));
        }
    }
    // Time must still move when no jump is possible, or a guest polling loop would never end.
    return scheduler.advanceCycles(kPollCycles);
}

void eeWaitVSyncTicks(EeScheduler& scheduler, uint32_t ticks, uint32_t resumePc) {
    // Zero counts as one: at tick 100, both 0 and 1 give 100, and 3 gives 102.
    const uint64_t target = scheduler.currentTick() + std::max<uint32_t>(ticks, 1) - 1;
    scheduler.blockUntilTick(target, 0, [resumePc](R5900Context& ctx) { ctx.pc = resumePc; });
}

int32_t syscallNumber(const R5900Context& ctx, uint32_t code) {
    if (ctx.inDelaySlot)
        throw std::runtime_error(
            "Attempted to execute a syscall inside a branch delay slot! This breaks the atomic basic block model and "
            "is structurally unsupported by the emulator.");
    return static_cast<int32_t>(code != 0 ? code : ctx.gpr[3].u32[0]);
}

void vu0CallMicroFallback(R5900Context* ctx) {
    if (!ctx) return;
    ctx->q = 1.0f;
    ctx->clipFlag = ctx->clipFlagCopy = 0;
    ctx->macFlag = 0;
    ctx->statusFlag = 0;
    constexpr uint32_t kOne = 0x3F80'0000;  // 1.0f
    std::fill(std::begin(ctx->r), std::end(ctx->r), kOne);
    ctx->vpuStat = ctx->vpuStatCleared = 0;
}

void setSyscallHandler(const SyscallOverrideState& state, uint8_t* rdram, int32_t number, uint32_t handler) {
    std::lock_guard lock(state.mutex);
    if (handler != 0)
        state.overrides[number] = handler;
    else
        state.overrides.erase(number);
    if (rdram && mirrored(number)) {
        const uint32_t offset = vectorOffset(number);
        writeWord(rdram, offset, handler);
        if (handler != 0)
            state.patchedWords.insert(offset);
        else
            state.patchedWords.erase(offset);
    }
}

void installSyscallTable(const SyscallOverrideState& state, uint8_t* rdram) {
    if (!rdram) return;
    std::lock_guard lock(state.mutex);
    // Zeroes stale words too, such as that of an override removed while rdram was null.
    for (const uint32_t offset : state.patchedWords) writeWord(rdram, offset, 0);
    state.patchedWords.clear();
    writeWord(rdram, kKernelVectorHigh, kSyscallVectorAddressHigh);
    writeWord(rdram, kKernelVectorLow, kSyscallVectorAddressLow);
    state.patchedWords.insert(kKernelVectorHigh);
    state.patchedWords.insert(kKernelVectorLow);
    // Runs last, so an override mapped onto a vector word wins: number -18212 lands on 0x2F0.
    for (const auto& [number, handler] : state.overrides) {
        if (!mirrored(number)) continue;
        writeWord(rdram, vectorOffset(number), handler);
        state.patchedWords.insert(vectorOffset(number));
    }
}
