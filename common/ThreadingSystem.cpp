// The operating-system half of the threads: stack sizes, processor affinity and high-resolution sleeps.

#include "common/Threading.h"

#include <limits.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace Threading {

size_t detail::RoundedStackSize(uint32_t requested) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t size = std::max<size_t>(requested, PTHREAD_STACK_MIN);
    // With 4096-byte pages, a size of 20000 gives 24095 / 4096 = 5 pages, or 20480 bytes.
    return (size + page - 1) / page * page;
}

bool OwnedThreadHandle::PinToProcessors(uint64_t mask) const {
    if (!m_valid) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (mask == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &set);
    } else {
        // The mask has 64 bits, so processors from 64 up can be allowed solely through mask 0. The
        // 64-bit constant keeps shifts of 32 and more defined.
        for (int cpu = 0; cpu < 64; ++cpu)
            if (mask & (uint64_t{1} << cpu)) CPU_SET(cpu, &set);
    }
    return pthread_setaffinity_np(m_handle, sizeof(set), &set) == 0;
}

bool SleepOnMonotonicClock(uint64_t nanoseconds) {
    constexpr uint64_t kNanosecondsPerSecond = 1'000'000'000;
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(nanoseconds / kNanosecondsPerSecond);
    wait.tv_nsec = static_cast<long>(nanoseconds % kNanosecondsPerSecond);
    // Flag 0 makes the time relative. The remaining time is not requested, so a sleep cut short by
    // a signal returns false and is not resumed.
    return clock_nanosleep(CLOCK_MONOTONIC, 0, &wait, nullptr) == 0;
}

}  // namespace Threading
