// The thread ("thbase", also "threadman"), semaphore ("thsemap") and event-flag ("thevent") libraries.
//
// A call that blocks puts the current thread in its waiting state, asks the running slice to end
// (stopSlice on the caller's registers) and answers 0; the thread resumes after the call once it is
// ready again. A blocking call made by a nested guest call during a slice acts on that slice's thread.

#include <algorithm>
#include <initializer_list>

#include "runtime/iop/IopKernel.h"

namespace orun::iop::detail {

namespace {

constexpr uint64_t kClockHz = 36'864'000;
constexpr uint64_t kMicrosecondsPerSecond = 1'000'000;
// Start puts this in ra, so an entry function that simply returns jumps here.
constexpr uint32_t kThreadExitAddress = 0x1FFF'FF00;  // return address of every started thread
constexpr uint32_t kMinimumStack = 256;
constexpr uint32_t kStackBlockExtra = 64;
constexpr uint32_t kStackAlignment = 16;
// A lower number is more urgent: the semaphore signal picks the waiter with the smallest value.
constexpr int32_t kLowestPriority = 126;
constexpr int32_t kHighestPriority = 1;
constexpr int32_t kSystemClockResolution = 4096;

constexpr int32_t kRefused = -1;
constexpr int32_t kErrNoMemory = -400;
constexpr int32_t kErrEventFlagCondition = -418;
constexpr int32_t kErrSemaphoreZero = -419;

constexpr uint32_t kWaitAnyBit = 0x01;
constexpr uint32_t kWaitClearBits = 0x10;

// Thread status record: the status word and the wait type.
constexpr uint32_t kStatusRunning = 1;
constexpr uint32_t kStatusReady = 2;
constexpr uint32_t kStatusWaiting = 4;
constexpr uint32_t kStatusSuspended = 8;
constexpr uint32_t kStatusOther = 16;

// Builds a mask with bit n set for index n, so membership is one shift and test. Indices must stay
// below 64; the largest used is 32.
constexpr uint64_t indexSet(std::initializer_list<uint16_t> indices) {
    uint64_t set = 0;
    for (const uint16_t index : indices) set |= uint64_t{1} << index;
    return set;
}

// The comparison is unsigned, so 0 becomes 1, while a negative guest value such as 0xFFFFFFFF
// counts as huge and becomes 126.
int32_t clampPriority(uint32_t value) {
    return static_cast<int32_t>(std::clamp<uint32_t>(value, kHighestPriority, kLowestPriority));
}

// Suspended is not a wait here, so releasing a wait leaves a suspended thread alone.
bool isWaiting(IopThreadState state) {
    return state == IopThreadState::Sleeping || state == IopThreadState::Delayed ||
           state == IopThreadState::WaitSemaphore || state == IopThreadState::WaitEventFlag;
}

// With wanted 0b0110 and bits 0b0010, the any mode is met and the all mode is not. An empty mask
// is refused first, because the all test would otherwise hold for it at once.
bool conditionMet(uint32_t wanted, uint32_t mode, uint32_t bits) {
    if (wanted == 0) return false;
    return (mode & kWaitAnyBit) ? (wanted & bits) != 0 : (wanted & bits) == wanted;
}

// Blocks the current thread in the state: the slice ends and the call answers 0.
void block(IopThread& thread, IopThreadState state, IopCpuState& caller) {
    // Changes the state and the caller's registers but does not switch threads; the guest code
    // stops when the running slice sees stopSlice. Fields such as waitId or wakeTime are filled in
    // by the callers beforehand.
    thread.state = state;
    caller.stopSlice = true;
    setReturnValue(caller, 0);
}

// Guest clocks are two 32-bit words, low word first; readClock reads the same layout.
void writeClock(IopBus& bus, uint32_t address, uint64_t value) {
    bus.write32(address, static_cast<uint32_t>(value));
    bus.write32(address + 4, static_cast<uint32_t>(value >> 32));
}

uint64_t readClock(IopBus& bus, uint32_t address) {
    return uint64_t{bus.read32(address)} | (uint64_t{bus.read32(address + 4)} << 32);
}

}  // namespace

// ---- Threads ----

bool IopKernel::dispatchThreadImport(uint16_t index, IopCpuState& s, uint64_t clock) {
    // False leaves the registers untouched and tells the caller that the index is not handled
    // here. Every handled index ends with a value in v0.
    if (index < 4 || index > 41) return false;
    const uint32_t a0 = s.gpr[kGprA0];
    const uint32_t a1 = s.gpr[kGprA1];
    const uint32_t a2 = s.gpr[kGprA2];
    const auto find = [&](uint32_t id, bool zeroIsCurrent) -> IopThread* {
        // current can be null when no thread is running; the lookup then fails like an unknown id
        // and the call answers -1.
        if (id == 0 && zeroIsCurrent) return current;
        const auto it = threads.find(static_cast<int32_t>(id));
        return it == threads.end() ? nullptr : &it->second;
    };
    // The indices that name a target thread in a0; for some, 0 names the current thread.
    constexpr uint64_t kTargetIndices = indexSet({5, 6, 7, 10, 11, 18, 19, 25, 26, 27, 28, 29, 30, 31, 32});
    constexpr uint64_t kZeroIsCurrent = indexSet({14, 15, 22, 23});
    IopThread* target = nullptr;
    // Resolves the target once, ahead of the switch, so the cases listed in the two masks can use
    // it without a null check. A new case that uses target must be added to one of them. The shift
    // binds tighter than the &, so this tests the bit for index.
    if ((kTargetIndices | kZeroIsCurrent) >> index & 1) {
        target = find(a0, (kZeroIsCurrent >> index & 1) != 0);
        if (!target) {
            setReturnValue(s, kRefused);
            return true;
        }
    }

    int32_t result = 0;
    switch (index) {
        case 4: {  // create from the parameter record at a0
            // Parameter record: +0 attr, +4 option, +8 entry, +12 stack size, +16 priority. A
            // stack size of 0 becomes 256.
            const uint32_t stackSize = std::max(bus.read32(a0 + 12), kMinimumStack);
            const int32_t priority = clampPriority(bus.read32(a0 + 16));
            // The id is taken before the allocation, so a failed create still uses one up.
            const int32_t id = nextThreadId++;
            // A size near 4 GiB cannot be had; the 64-bit sum keeps it from wrapping to a small block.
            const uint64_t blockSize = uint64_t{stackSize} + kStackBlockExtra;
            const uint32_t block =
                blockSize > UINT32_MAX ? 0 : bus.allocate(static_cast<uint32_t>(blockSize), kStackAlignment);
            // Leaves before the map is touched, so a failed create adds no thread.
            if (block == 0) {
                result = kErrNoMemory;
                break;
            }
            IopThread& thread = threads[id];
            thread = IopThread{};
            thread.id = id;
            thread.attr = bus.read32(a0);
            thread.option = bus.read32(a0 + 4);
            thread.entry = bus.read32(a0 + 8);
            thread.stackBase = block;
            thread.stackSize = stackSize;
            thread.priority = priority;
            // Kept apart because a later priority change writes priority alone; the status record
            // reports both.
            thread.initialPriority = priority;
            result = id;
            break;
        }
        case 5:  // delete: a running thread's record and stack go after its slice
            target->state = IopThreadState::Deleted;
            reapPending = true;
            // May remove the record, so target must not be used after this call.
            reapDeletedThreads();
            break;
        case 6:
        case 7: {  // start
            // Starts from cleared registers, so nothing of an earlier run leaks in. Index 6 passes
            // a1 as the one argument; index 7 passes a1 and a2. gp comes from the caller.
            target->cpu = IopCpuState{};
            target->cpu.pc = target->entry;
            target->cpu.gpr[kGprA0] = a1;
            target->cpu.gpr[kGprA1] = index == 7 ? a2 : 0;
            target->cpu.gpr[kGprGp] = s.gpr[kGprGp];
            // Rounds the stack end up to 16 and goes 16 below it: base 0x1000 and size 0x101 end
            // at 0x1101, giving top 0x1110 and sp 0x1100. The 16 bytes above sp are the argument
            // area a MIPS callee may write; where rounding passes the stack's end, by at most 15
            // bytes, the 64 extra bytes of the block take it.
            const uint64_t top = (uint64_t{target->stackBase} + target->stackSize + 15) & ~uint64_t{15};
            target->cpu.gpr[kGprSp] = static_cast<uint32_t>(top - 16);
            target->cpu.gpr[kGprRa] = kThreadExitAddress;
            target->state = IopThreadState::Ready;
            break;
        }
        case 8:  // exit
        case 9:  // exit and delete
            if (!current) break;
            // Dormant keeps the record, so the thread can be started again. Deleted is only marked
            // here, since the thread's own slice is still running on that stack.
            current->state = index == 8 ? IopThreadState::Dormant : IopThreadState::Deleted;
            if (index == 9) reapPending = true;
            // halted goes on the thread's own registers and stopSlice on the caller's, which can
            // be a different set when a nested guest call makes the request.
            current->cpu.halted = true;
            s.stopSlice = true;
            break;
        case 10:
        case 11:  // terminate
            target->state = IopThreadState::Dormant;
            // Another thread is not executing now, so its state alone keeps it from running; the
            // current one must also end its slice.
            if (target == current) s.stopSlice = true;
            break;
        case 14:
        case 15:
            // Only stores the value. The slice goes on, so the new priority counts when the
            // scheduler next chooses.
            target->priority = clampPriority(a1);
            break;
        case 16:
        case 17:  // rotate: the scheduler chooses again after this slice
            if (current) s.stopSlice = true;
            break;
        case 18:
        case 19:  // release a wait
            // A thread that is not waiting is left as it is, and the call still answers 0.
            if (isWaiting(target->state)) {
                target->state = IopThreadState::Ready;
                target->waitId = 0;
            }
            break;
        case 20:
            result = current ? current->id : 0;
            break;
        case 21:
            result = kSystemClockResolution;
            break;
        case 22:
        case 23:
            // Passes the resolved id, so an a0 of 0 has already become the current thread. A null
            // record address in a1 gives -1.
            result = referThreadStatus(target->id, a1) ? 0 : kRefused;
            break;
        case 24:  // sleep
            if (!current) break;
            // Uses up a saved wake-up instead of blocking. After two early wake-ups the count is
            // 2, so two sleeps return at once and the third blocks.
            if (current->wakeupCount > 0) {
                --current->wakeupCount;
                break;
            }
            block(*current, IopThreadState::Sleeping, s);
            break;
        case 25:
        case 26:  // wake up
            // Only a sleeping thread is woken. In any other state, a delay included, the wake-up
            // is saved for a later sleep, so one that comes early is not lost.
            if (target->state == IopThreadState::Sleeping)
                target->state = IopThreadState::Ready;
            else
                ++target->wakeupCount;
            break;
        case 27:
        case 28:
            // Answers how many wake-ups were saved and drops them, so the next sleep blocks.
            result = target->wakeupCount;
            target->wakeupCount = 0;
            break;
        case 29:
        case 30:
            // Resuming acts on this state alone and makes the thread Ready. A thread that suspends
            // itself must also end its slice.
            target->state = IopThreadState::Suspended;
            if (target == current) s.stopSlice = true;
            break;
        case 31:
        case 32:
            if (target->state == IopThreadState::Suspended) target->state = IopThreadState::Ready;
            break;
        case 33:  // delay by a0 microseconds, at least one cycle
            if (!current) break;
            // Rounds up so the delay is never short: 1 microsecond is 36.864 cycles and becomes
            // 37. For 0 the division gives 0 and the max makes it 1. The largest a0 gives a
            // product near 1.6e17, which fits 64 bits.
            current->wakeTime = clock + std::max<uint64_t>(1, (uint64_t{a0} * kClockHz + kMicrosecondsPerSecond - 1) /
                                                                  kMicrosecondsPerSecond);
            block(*current, IopThreadState::Delayed, s);
            break;
        case 34:
            writeClock(bus, a0, clock);
            break;
        case 39:
            // Rounds down, unlike the delay above: 1 microsecond gives 36 cycles, 1,000 give
            // 36,864.
            writeClock(bus, a1, uint64_t{a0} * kClockHz / kMicrosecondsPerSecond);
            break;
        case 40: {  // cycles to seconds and microseconds; c x 1,000,000 overflows 64 bits after five days
            // Multiplying first keeps the fraction of a second. 55,296,000 cycles are 1.5 s: the
            // first division gives 1, and e / kClockHz is 1,500,000, whose remainder is 500,000
            // microseconds.
            const unsigned __int128 e = static_cast<unsigned __int128>(readClock(bus, a0)) * kMicrosecondsPerSecond;
            // A null output address skips that half; the other is still written.
            if (a1 != 0) bus.write32(a1, static_cast<uint32_t>(e / (kClockHz * kMicrosecondsPerSecond)));
            if (a2 != 0) bus.write32(a2, static_cast<uint32_t>((e / kClockHz) % kMicrosecondsPerSecond));
            break;
        }
        default:  // 12, 13, 35 to 38 and 41: accepted without effect
            break;
    }
    setReturnValue(s, result);
    return true;
}

// Writes a 12-word record for the thread, id 0 meaning the current one. Returns false, with
// nothing written, for an unknown id, no current thread or a null address.
bool IopKernel::referThreadStatus(int32_t id, uint32_t address) {
    IopThread* thread = nullptr;
    if (id == 0) {
        thread = current;
    } else if (const auto it = threads.find(id); it != threads.end()) {
        thread = &it->second;
    }
    if (!thread || address == 0) return false;

    // Stays for the states without a case below, such as Dormant and Deleted.
    uint32_t status = kStatusOther;
    uint32_t waitType = 0;
    switch (thread->state) {
        case IopThreadState::Ready:
            status = kStatusReady;
            break;
        case IopThreadState::Running:
            status = kStatusRunning;
            break;
        case IopThreadState::Suspended:
            status = kStatusSuspended;
            break;
        case IopThreadState::Sleeping:
            status = kStatusWaiting;
            waitType = 1;
            break;
        case IopThreadState::Delayed:
            status = kStatusWaiting;
            waitType = 2;
            break;
        case IopThreadState::WaitSemaphore:
            status = kStatusWaiting;
            waitType = 3;
            break;
        case IopThreadState::WaitEventFlag:
            status = kStatusWaiting;
            waitType = 4;
            break;
        default:
            break;
    }
    // The order is the layout the guest reads, 48 bytes from address, so a word added in the
    // middle would shift all that follow. The wait id is written as 0 unless the thread is
    // waiting, since waitId can hold an old value.
    const uint32_t words[] = {thread->attr,
                              thread->option,
                              status,
                              thread->entry,
                              thread->stackBase,
                              thread->stackSize,
                              thread->cpu.gpr[kGprGp],
                              static_cast<uint32_t>(thread->initialPriority),
                              static_cast<uint32_t>(thread->priority),
                              waitType,
                              waitType == 0 ? 0u : static_cast<uint32_t>(thread->waitId),
                              static_cast<uint32_t>(thread->wakeupCount)};
    for (uint32_t i = 0; i < std::size(words); ++i) bus.write32(address + 4 * i, words[i]);
    return true;
}

// ---- Semaphores ----

bool IopKernel::dispatchSemaphoreImport(uint16_t index, IopCpuState& s) {
    // Index 10 and everything outside 4 to 12 is left to the caller, with v0 untouched.
    if (index < 4 || index > 12 || index == 10) return false;
    const uint32_t a0 = s.gpr[kGprA0];
    const uint32_t a1 = s.gpr[kGprA1];
    if (index == 4) {
        const int32_t id = nextSemaphoreId++;
        // Takes four words from the record at a0. The last is raised to at least 1, so a record
        // with 0 or a negative number there still gives a usable semaphore.
        semaphores[id] = {id, bus.read32(a0), bus.read32(a0 + 4), static_cast<int32_t>(bus.read32(a0 + 8)),
                          std::max(static_cast<int32_t>(bus.read32(a0 + 12)), 1)};
        setReturnValue(s, id);
        return true;
    }
    const auto found = semaphores.find(static_cast<int32_t>(a0));
    if (found == semaphores.end()) {
        setReturnValue(s, kRefused);
        return true;
    }
    // Refers into the map, as does the lambda below through it; both are dead once case 5 erases
    // the entry.
    IopSemaphore& semaphore = found->second;
    const auto waiting = [&](const IopThread& t) {
        return t.state == IopThreadState::WaitSemaphore && t.waitId == semaphore.id;
    };
    int32_t result = 0;
    switch (index) {
        case 5:  // its waiters stay waiting
            semaphores.erase(found);
            break;
        case 6:
        case 7: {  // signal
            // Adds the unit first and then hands it to a waiter: with count 0 and one waiter it
            // goes 0, 1, 0. At the maximum the extra signal is dropped.
            if (semaphore.count < semaphore.maxCount) ++semaphore.count;
            IopThread* chosen = nullptr;
            for (auto& [id, thread] : threads)  // ascending id: the first of equal priority stays
                if (waiting(thread) && (!chosen || thread.priority < chosen->priority)) chosen = &thread;
            if (chosen && semaphore.count > 0) {
                // The unit is taken on the waiter's behalf, so the woken thread need not test the
                // count again and no other thread can take it first.
                --semaphore.count;
                chosen->state = IopThreadState::Ready;
                chosen->waitId = 0;
            }
            break;
        }
        case 8:  // wait
            if (semaphore.count > 0) {
                --semaphore.count;
            } else if (current) {
                // Signal finds its waiters by state and waitId together, so the id has to be in
                // place when the thread blocks.
                current->waitId = semaphore.id;
                block(*current, IopThreadState::WaitSemaphore, s);
            } else {
                return true;  // nothing to block: v0 stays as it was
            }
            break;
        case 9:  // poll
            // The same test as wait, but an empty semaphore answers -419 and the slice goes on.
            if (semaphore.count > 0)
                --semaphore.count;
            else
                result = kErrSemaphoreZero;
            break;
        case 11:
        case 12:
            // A null address writes nothing and still answers 0.
            if (a1 != 0) {
                // Waiters are counted from the thread states, so there is no separate list to keep
                // in step when a thread is released or terminated.
                const auto waiters = std::count_if(threads.begin(), threads.end(),
                                                   [&](const auto& entry) { return waiting(entry.second); });
                const uint32_t words[] = {semaphore.attr,
                                          semaphore.option,
                                          0,
                                          static_cast<uint32_t>(semaphore.maxCount),
                                          static_cast<uint32_t>(semaphore.count),
                                          static_cast<uint32_t>(waiters)};
                for (uint32_t i = 0; i < std::size(words); ++i) bus.write32(a1 + 4 * i, words[i]);
            }
            break;
        default:
            break;
    }
    setReturnValue(s, result);
    return true;
}

// ---- Event flags ----

int32_t IopKernel::createEventFlag(uint32_t attr, uint32_t option, uint32_t initialBits) {
    const int32_t id = nextEventFlagId++;
    // The initialiser's order is id, bits, attr, option, which differs from the parameter order.
    eventFlags[id] = {id, initialBits, attr, option};
    return id;
}

bool IopKernel::setEventFlag(int32_t id, uint32_t bits) {
    const auto found = eventFlags.find(id);
    if (found == eventFlags.end()) return false;
    // Bits are added to those already set, and waiters are tested against the sum, so one that
    // needs two bits can be met by two separate calls.
    found->second.bits |= bits;
    wakeEventFlagWaiters(found->second);
    return true;
}

// Goes through the threads in id order and readies each waiter whose condition holds. A waiter
// that asks for a clear ends the walk for those after it: with bits 0b0011, a first waiter on
// 0b0001 with clear gets 0b0011 and leaves 0, so a second on 0b0010 stays blocked.
void IopKernel::wakeEventFlagWaiters(IopEventFlag& flag) {
    for (auto& [id, thread] : threads) {
        // With no bits set no condition can hold, since conditionMet also refuses an empty mask.
        if (flag.bits == 0) return;
        if (thread.state != IopThreadState::WaitEventFlag || thread.waitId != flag.id) continue;
        if (!conditionMet(thread.waitBits, thread.waitMode, flag.bits)) continue;
        // Written before the clear below, so the waiter sees the bits that released it.
        if (thread.resultAddress != 0) bus.write32(thread.resultAddress, flag.bits);
        // The waiter is not the caller, so its answer goes into its own saved registers.
        setReturnValue(thread.cpu, 0);
        if (thread.waitMode & kWaitClearBits) flag.bits = 0;
        thread.state = IopThreadState::Ready;
        thread.waitId = 0;
        thread.waitBits = 0;
        thread.waitMode = 0;
    }
}

bool IopKernel::dispatchEventFlagImport(uint16_t index, IopCpuState& s) {
    if (index < 4 || index > 14 || index == 12) return false;
    // For wait and poll: a0 is the flag id, a1 the wanted bits, a2 the mode and a3 the address for
    // the resulting bits, which may be 0.
    const uint32_t a0 = s.gpr[kGprA0];
    const uint32_t a1 = s.gpr[kGprA1];
    const uint32_t a2 = s.gpr[kGprA2];
    const uint32_t a3 = s.gpr[kGprA3];
    if (index == 4) {
        setReturnValue(s, createEventFlag(bus.read32(a0), bus.read32(a0 + 4), bus.read32(a0 + 8)));
        return true;
    }
    const auto found = eventFlags.find(static_cast<int32_t>(a0));
    if (found == eventFlags.end()) {
        setReturnValue(s, kRefused);
        return true;
    }
    IopEventFlag& flag = found->second;
    const auto waiting = [&](const IopThread& t) {
        return t.state == IopThreadState::WaitEventFlag && t.waitId == flag.id;
    };
    int32_t result = 0;
    switch (index) {
        case 5:  // delete: every waiter is released with v0 = -1
            for (auto& [id, thread] : threads) {
                if (!waiting(thread)) continue;
                thread.state = IopThreadState::Ready;
                thread.waitId = 0;
                setReturnValue(thread.cpu, kRefused);
            }
            // Erased last, because the waiting lambda reads flag.id through this map entry.
            eventFlags.erase(found);
            break;
        case 6:
        case 7:
            flag.bits |= a1;
            wakeEventFlagWaiters(flag);
            break;
        case 8:
        case 9:
            // a1 holds the bits to keep, not those to clear: 0b0111 with a1 0b0101 leaves 0b0101.
            // Removing bits cannot meet a condition, so no waiter is checked.
            flag.bits &= a1;
            break;
        case 10:
        case 11:  // wait, poll
            if (conditionMet(a1, a2, flag.bits)) {
                // As when a waiter is woken, the bits are reported before the clear wipes them.
                if (a3 != 0) bus.write32(a3, flag.bits);
                if (a2 & kWaitClearBits) flag.bits = 0;
            } else if (index == 10 && current) {
                // Saves the whole request in the thread, because wakeEventFlagWaiters finishes the
                // call later, when these registers are no longer at hand.
                current->waitId = flag.id;
                current->waitBits = a1;
                current->waitMode = a2;
                current->resultAddress = a3;
                block(*current, IopThreadState::WaitEventFlag, s);
            } else {
                // Reached by a poll that is not met, and by a wait when there is no current thread
                // to block.
                result = kErrEventFlagCondition;
            }
            break;
        case 13:
        case 14:
            if (a1 != 0) {
                // Counted from the thread states, as for semaphores.
                const auto waiters =
                    std::count_if(threads.begin(), threads.end(), [&](const auto& e) { return waiting(e.second); });
                const uint32_t words[] = {flag.attr, flag.option, flag.bits, flag.bits, static_cast<uint32_t>(waiters)};
                for (uint32_t i = 0; i < std::size(words); ++i) bus.write32(a1 + 4 * i, words[i]);
            }
            break;
        default:
            break;
    }
    setReturnValue(s, result);
    return true;
}

}  // namespace orun::iop::detail
