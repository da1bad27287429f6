// The operating-system half of the threads: stack sizes and processor affinity.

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

}  // namespace Threading
