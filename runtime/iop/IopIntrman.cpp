// The intrman library ("intrman").
//
// Its calls are not answered here: no index is taken, so they reach the guest-export fallback, and no
// guest interrupt handler is registered by them.

#include "runtime/iop/IopIntrman.h"

namespace orun::iop::detail {

void IopIntrman::reset() {
    handlers.clear();
    enabled.clear();
}

bool IopIntrman::dispatchImport(uint16_t, IopCpuState&) {
    return false;
}

}  // namespace orun::iop::detail
