/*
 * Puts the kernel's tables back to their starting state and removes deleted threads in a separate
 * sweep, which costs nothing while reapPending is false.
 */
#include "runtime/iop/IopKernel.h"

namespace orun::iop::detail {

void IopKernel::reset() {
    threads.clear();
    reapPending = false;
    semaphores.clear();
    eventFlags.clear();
    nextThreadId = 1;
    nextSemaphoreId = 1;
    nextEventFlagId = 1;
    current = nullptr;
}

void IopKernel::reapDeletedThreads() {
    if (!reapPending) return;
    reapPending = false;
    for (auto it = threads.begin(); it != threads.end();) {
        IopThread& thread = it->second;
        if (thread.state != IopThreadState::Deleted) {
            ++it;
        } else if (&thread == current) {
            reapPending = true;  // its slice still steps its registers
            ++it;
        } else {
            if (thread.stackBase != 0) bus.free(thread.stackBase);
            // Erasing from a std::map leaves pointers to the other records valid, current among
            // them, and returns the iterator the scan goes on with.
            it = threads.erase(it);
        }
    }
}

}  // namespace orun::iop::detail
