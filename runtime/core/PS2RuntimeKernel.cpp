// PS2Runtime as the EE kernel calls see it: the thread-exit handlers and the syscall overrides, both under the
// runtime mutex, and the heap steps of SetupHeap and EndOfHeap under the heap mutex.

#include "runtime/core/CoreServices.h"
#include "runtime/core/PS2Runtime.h"

// Keeps a list of exit handlers per thread id, in the order they were added, until
// takeThreadExitHandlers hands over the whole list. The syscall calls go through a table of
// overrides keyed by number. The heap pair shares the configured base, which setupGuestHeap stores
// and guestHeapEnd can fall back on.
void PS2Runtime::addThreadExitHandler(int32_t threadId, ps2_syscalls::ExitHandler handler) {
    std::lock_guard lock(m_runtimeMutex);
    m_threadExitHandlers[static_cast<uint32_t>(threadId)].push_back({handler.handler, handler.argument});
}

std::vector<ps2_syscalls::ExitHandler> PS2Runtime::takeThreadExitHandlers(int32_t threadId) {
    // The list leaves the map in the same locked scope that finds it, so two callers cannot both
    // receive it. A thread without handlers gives an empty vector.
    std::vector<ThreadExitHandler> taken;
    {
        std::lock_guard lock(m_runtimeMutex);
        if (const auto found = m_threadExitHandlers.find(static_cast<uint32_t>(threadId));
            found != m_threadExitHandlers.end()) {
            taken = std::move(found->second);
            m_threadExitHandlers.erase(found);
        }
    }
    std::vector<ps2_syscalls::ExitHandler> handlers;
    handlers.reserve(taken.size());
    for (const ThreadExitHandler& h : taken) handlers.push_back({h.handler, h.argument});
    return handlers;
}

uint32_t PS2Runtime::syscallOverride(uint32_t number) {
    std::lock_guard lock(m_runtimeMutex);
    const auto found = m_syscallOverrides.find(static_cast<int32_t>(number));
    // 0 means that no override is set.
    return found == m_syscallOverrides.end() ? 0 : found->second;
}

void PS2Runtime::setSyscallHandler(uint8_t* rdram, uint32_t number, uint32_t handler) {
    ::setSyscallHandler(SyscallOverrideState{m_runtimeMutex, m_syscallOverrides, m_patchedSyscallWords}, rdram,
                        static_cast<int32_t>(number), handler);
}

uint32_t PS2Runtime::setupGuestHeap(uint32_t base, uint32_t fallbackBase, uint32_t limit) {
    std::lock_guard lock(m_heap.heapMutex());
    // A base of 0 reuses the stored base, and takes fallbackBase when that is 0 too.
    if (base == 0) base = m_heap.configuredBase() ? m_heap.configuredBase() : fallbackBase;
    m_heap.setConfiguredBase(base);
    m_heap.configure(base, limit);
    return base;
}

uint32_t PS2Runtime::guestHeapEnd() {
    std::lock_guard lock(m_heap.heapMutex());
    return m_heap.configured() ? m_heap.arenaLimit() : m_heap.configuredBase();
}
