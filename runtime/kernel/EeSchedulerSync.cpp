// Semaphores, event flags, alarms and the interrupt-handler registry: the scheduler's records, with ids by the
// kernel's id rule, and the operations the kernel calls and the SIF completions use on them.

#include <cstring>
#include <limits>

#include "runtime/ee/GuestMemory.h"
#include "runtime/kernel/EeScheduler.h"
#include "runtime/kernel/KernelErrors.h"

namespace {

// Keeps guest kernel objects in tables keyed by positive ids, with waiting threads queued by id in
// arrival order. Signalling or deleting an object looks up its waiters with findThread, passes
// over ids that no longer name a thread, and gives wakeThread the value the wait ends with. An
// alarm is a record here plus a timed event that later looks the record up by id. m_mutex guards
// the timed events, not these tables, which are used without taking it.
constexpr uint32_t kEventFlagAny = 0x01;       // satisfied by any wanted bit, else by all of them
constexpr uint32_t kEventFlagClear = 0x10;     // on success clear the wanted bits
constexpr uint32_t kEventFlagClearAll = 0x20;  // on success clear all bits (before kEventFlagClear)
constexpr uint64_t kEeCyclesPerAlarmTick = 18'875;
constexpr int64_t kHostNsPerAlarmTick = 64'000;
constexpr uint32_t kMaskedCauses = 32;  // causes of 32 and above have no mask bit

// The kernel's id rule: from the counter (1 when below 2) upwards, 1 after the largest id, skipping ids in use;
// -1 once the search comes back round.
template <typename Table>
int32_t allocateId(const Table& table, int32_t& counter) {
    // The counter remembers where the last search ended, so a freed id is not handed out again at
    // once. With the counter at 5 and ids 5 and 6 in use, the result is 7 and the counter becomes
    // 8.
    const int32_t start = counter < 2 ? 1 : counter;
    int32_t candidate = start;
    for (;;) {
        // The wrap is tested before adding, because incrementing the largest int32_t would
        // overflow.
        const int32_t next = candidate == std::numeric_limits<int32_t>::max() ? 1 : candidate + 1;
        if (!table.contains(candidate)) {
            counter = next;
            return candidate;
        }
        if (next == start) return -1;
        candidate = next;
    }
}

// Removes record id of a table of waitable records and hands its waiters, in order, to wake; false when there is
// no such record.
template <typename Table, typename Wake>
bool eraseWithWaiters(Table& table, int32_t id, Wake wake) {
    const auto found = table.find(id);
    if (found == table.end()) return false;
    // The waiters are moved out and the record erased before the first wake, so code reached from
    // wake cannot find the dying object.
    const std::deque<int32_t> waiters = std::move(found->second.waiters);
    table.erase(found);
    for (const int32_t waiter : waiters) wake(waiter);
    return true;
}

// With bits 0b0101 and wanted 0b0011, the any mode succeeds on bit 0 and the all mode fails for
// lack of bit 1. A wanted mask of 0 fails in any mode and succeeds in all mode.
bool satisfies(uint32_t bits, uint32_t wanted, uint32_t mode) {
    return (mode & kEventFlagAny) ? (bits & wanted) != 0 : (wanted & ~bits) == 0;
}

void clearAsModeSays(uint32_t& bits, uint32_t wanted, uint32_t mode) {
    if (mode & kEventFlagClearAll)
        bits = 0;
    else if (mode & kEventFlagClear)
        bits &= ~wanted;
}

// Waits deliver their bits into RDRAM only (a scratchpad address passes the kernel's check but gets nothing).
void storeWaitResult(uint8_t* rdram, uint32_t address, uint32_t bits) {
    // A result address of 0 means the caller wants no result.
    if (uint8_t* word = address != 0 ? rdramRecordPointer(rdram, address, 4) : nullptr) storeWord(word, bits);
}

}  // namespace

// Returns -1 both for counts out of range and when no id is free.
int32_t EeScheduler::createSemaphore(int32_t initCount, int32_t maxCount, uint32_t attr, uint32_t option) {
    if (maxCount <= 0 || initCount < 0 || initCount > maxCount) return -1;
    const int32_t id = allocateId(m_semaphores, m_nextSemaphoreId);
    if (id < 0) return -1;
    m_semaphores[id] = EeSemaphore{id, initCount, maxCount, initCount, attr, option, {}};
    return id;
}

// Success returns the id, unlike deleteEventFlag, which returns 0. Threads still waiting wake with
// kErrorWaitDeleted.
int32_t EeScheduler::deleteSemaphore(int32_t id, bool fromInterrupt) {
    const bool found = eraseWithWaiters(m_semaphores, id, [&](int32_t waiter) {
        if (EeThread* thread = findThread(waiter)) wakeThread(*thread, ps2_syscalls::kErrorWaitDeleted, fromInterrupt);
    });
    return found ? id : ps2_syscalls::kErrorUnknownSemaphoreId;
}

// A signal goes straight to the first live waiter and leaves the count alone: with a count of 0
// and one thread waiting, the thread wakes and the count is still 0. The count rises only when
// nobody takes the signal.
int32_t EeScheduler::signalSemaphore(int32_t id, bool fromInterrupt) {
    EeSemaphore* semaphore = findSemaphore(id);
    if (!semaphore) return ps2_syscalls::kErrorUnknownSemaphoreId;
    while (!semaphore->waiters.empty()) {
        const int32_t waiter = semaphore->waiters.front();
        semaphore->waiters.pop_front();
        if (EeThread* thread = findThread(waiter)) {
            wakeThread(*thread, id, fromInterrupt);
            return id;
        }
    }
    // At the maximum the signal is refused and the count stays as it is.
    if (semaphore->count == semaphore->maxCount) return ps2_syscalls::kErrorSemaphoreOverflow;
    ++semaphore->count;
    return id;
}

EeSemaphore* EeScheduler::findSemaphore(int32_t id) {
    const auto found = m_semaphores.find(id);
    return found == m_semaphores.end() ? nullptr : &found->second;
}

int32_t EeScheduler::createEventFlag(uint32_t initBits, uint32_t attr, uint32_t option) {
    const int32_t id = allocateId(m_eventFlags, m_nextEventFlagId);
    if (id < 0) return -1;
    m_eventFlags[id] = EeEventFlag{id, attr, option, initBits, initBits, {}};
    return id;
}

int32_t EeScheduler::deleteEventFlag(int32_t id) {
    const bool found = eraseWithWaiters(m_eventFlags, id, [&](int32_t waiter) {
        if (EeThread* thread = findThread(waiter)) wakeThread(*thread, ps2_syscalls::kErrorWaitDeleted, false);
    });
    return found ? 0 : ps2_syscalls::kErrorUnknownEventFlagId;
}

EeEventFlag* EeScheduler::findEventFlag(int32_t id) {
    const auto found = m_eventFlags.find(id);
    return found == m_eventFlags.end() ? nullptr : &found->second;
}

int32_t EeScheduler::waitEventFlag(int32_t id, uint32_t bits, uint32_t mode, uint32_t resultAddress) {
    EeEventFlag* flag = findEventFlag(id);
    if (!flag) return ps2_syscalls::kErrorUnknownEventFlagId;
    if (satisfies(flag->bits, bits, mode)) {
        // The result is stored before clearing, so the guest sees the bits that met its condition.
        // Bits 0b0110 with 0b0010 wanted and kEventFlagClear deliver 0b0110 and leave 0b0100.
        storeWaitResult(m_rdram, resultAddress, flag->bits);
        clearAsModeSays(flag->bits, bits, mode);
        return 0;
    }
    // The thread must be queued before it blocks, as control does not come back here afterwards.
    // Its result then comes from the wake.
    flag->waiters.push_back(m_currentThreadId);
    blockCurrentThread(EeWait::Reason::EventFlag, EeEventFlagWait{id, bits, mode, resultAddress});
}

// Serves waiters in queue order, and bits cleared for one are gone for those behind it. If two
// threads wait on bit 0 with kEventFlagClear, setting it wakes the first and the second stays
// queued.
void EeScheduler::wakeEventFlagWaiters(EeEventFlag& flag, bool fromInterrupt) {
    for (auto waiter = flag.waiters.begin(); waiter != flag.waiters.end();) {
        EeThread* thread = findThread(*waiter);
        const auto* wait = thread ? std::get_if<EeEventFlagWait>(&thread->wait.values) : nullptr;
        if (!wait || !satisfies(flag.bits, wait->wantedBits, wait->mode)) {
            ++waiter;
            continue;
        }
        // wait points into the thread's own record, so it is used up before wakeThread may change
        // that record.
        storeWaitResult(m_rdram, wait->resultAddress, flag.bits);
        clearAsModeSays(flag.bits, wait->wantedBits, wait->mode);
        waiter = flag.waiters.erase(waiter);
        wakeThread(*thread, 0, fromInterrupt);
    }
}

int32_t EeScheduler::setAlarm(uint32_t ticks, uint32_t handler, uint32_t argument, uint32_t gp) {
    if (!m_host.hasRecompiledFunction(handler)) return -1;
    const int32_t id = allocateId(m_alarms, m_nextAlarmId);
    if (id < 0) return -1;
    // Only the low 16 bits of the tick count are kept: 0x10002 becomes 2.
    const auto time = static_cast<uint16_t>(ticks & 0xFFFF);
    m_alarms[id] = EeAlarm{id, time, handler, argument, gp};
    // A time of 0 is scheduled one tick ahead, though the record and the handler's argument keep
    // the 0. For 10 ticks the deadlines are 188,750 cycles and 640,000 ns from now.
    const uint32_t due = time == 0 ? 1 : time;
    addTimedEvent(m_cycles + due * kEeCyclesPerAlarmTick, eeHostNowNs() + due * kHostNsPerAlarmTick,
                  EeSchedulerEvent{EeSchedulerEvent::Type::AlarmExpired, id, 0});
    return id;
}

int32_t EeScheduler::releaseAlarm(int32_t id) {
    if (!m_alarms.erase(id)) return -1;
    std::lock_guard lock(m_mutex);
    // The pending event goes along with the record; left behind, it could expire a later alarm
    // that was given the same id.
    std::erase_if(m_timedEvents, [id](const EeTimedEvent& timed) {
        return timed.event.type == EeSchedulerEvent::Type::AlarmExpired && timed.event.payload == id;
    });
    updateEarliestDeadline();
    return 0;
}

int32_t EeScheduler::addInterruptHandler(int row, EeInterruptHandler handler, bool atTail) {
    auto& table = m_interruptHandlers[row];
    const int32_t id = allocateId(table, m_handlerIdCounter[row]);
    if (id < 0) return -1;
    handler.id = id;
    // Tail orders count up and head orders count down, so sorting by order gives the calling
    // sequence. From counters at 0, two tail adds and a head add get 1, 2 and -1.
    handler.order = atTail ? ++m_handlerTailOrder[row] : --m_handlerHeadOrder[row];
    table[id] = handler;
    return id;
}

void EeScheduler::removeInterruptHandler(int row, int32_t id, int32_t cause) {
    auto& table = m_interruptHandlers[row];
    // The cause must match as well as the id; otherwise the call changes nothing.
    if (const auto found = table.find(id); found != table.end() && found->second.cause == cause) table.erase(found);
}

void EeScheduler::setInterruptHandlerEnabled(int row, int32_t id, bool enabled) {
    auto& table = m_interruptHandlers[row];
    if (const auto found = table.find(id); found != table.end()) found->second.enabled = enabled ? 1 : 0;
}

bool EeScheduler::setCauseEnabled(int row, uint32_t cause, bool enabled) {
    // This check must precede the shift, which is undefined for a 32-bit value at 32 or more.
    if (cause >= kMaskedCauses) return false;
    uint32_t& mask = m_causeMask[row];
    const uint32_t bit = 1u << cause;
    const bool wasSet = (mask & bit) != 0;
    mask = enabled ? mask | bit : mask & ~bit;
    // Reports whether the mask changed, so enabling a cause that is already enabled returns false.
    return wasSet != enabled;
}

void EeScheduler::setVSyncFlag(uint32_t flagAddress, uint32_t tickAddress) {
    // Both addresses are held until the next VblankStart event, which writes to those that are not
    // 0 and then clears them.
    m_vsyncFlagAddress = flagAddress;
    m_vsyncTickAddress = tickAddress;
}

// Hands back the previous handler so that the caller can restore it. A handler of 0 turns the
// callback off.
uint32_t EeScheduler::swapVblankCallback(uint32_t handler, uint32_t gp, uint32_t stack) {
    const uint32_t previous = m_vblankCallback;
    m_vblankCallback = handler;
    m_vblankCallbackGp = gp;
    m_vblankCallbackSp = stack;
    return previous;
}
