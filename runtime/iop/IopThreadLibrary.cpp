// The thread ("thbase", also "threadman"), semaphore ("thsemap") and event-flag ("thevent") libraries.
//
// These kernel services are not answered here: no index is taken, so their imports return to the caller
// with v0 unchanged. Threads exist only as the emulator core's records.

#include "runtime/iop/IopKernel.h"

namespace orun::iop::detail {

bool IopKernel::dispatchThreadImport(uint16_t, IopCpuState&, uint64_t) {
    return false;
}

bool IopKernel::dispatchSemaphoreImport(uint16_t, IopCpuState&) {
    return false;
}

bool IopKernel::dispatchEventFlagImport(uint16_t, IopCpuState&) {
    return false;
}

}  // namespace orun::iop::detail
