// The operating-system half of the threads: stack sizes, processor affinity and high-resolution sleeps.

#include "common/Threading.h"

#include <windows.h>

#include <algorithm>

namespace Threading {

size_t detail::RoundedStackSize(uint32_t requested) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    // A thread's stack is reserved in allocation-granularity steps (64 KiB): nothing smaller is given.
    const size_t size = std::max<size_t>(requested, info.dwAllocationGranularity);
    const size_t page = info.dwPageSize;
    return (size + page - 1) / page * page;
}

bool OwnedThreadHandle::PinToProcessors(uint64_t mask) const {
    if (!m_valid) return false;
    DWORD_PTR processMask = 0, systemMask = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask)) return false;
    const DWORD_PTR wanted = mask == 0 ? systemMask : static_cast<DWORD_PTR>(mask);
    return SetThreadAffinityMask(pthread_gethandle(m_handle), wanted) != 0;
}

bool SleepOnMonotonicClock(uint64_t nanoseconds) {
    constexpr uint64_t kNanosecondsPerTick = 100;              // the unit of waitable-timer due times
    constexpr DWORD kCreateWaitableTimerHighResolution = 0x2;  // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
    // A high-resolution timer where the system has them, else a plain one.
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, kCreateWaitableTimerHighResolution, TIMER_ALL_ACCESS);
    if (!timer) timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    if (!timer) return false;
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>((nanoseconds + kNanosecondsPerTick - 1) / kNanosecondsPerTick);  // relative
    const bool slept = SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) &&
                       WaitForSingleObject(timer, INFINITE) == WAIT_OBJECT_0;
    CloseHandle(timer);
    return slept;
}

}  // namespace Threading
