// The sysmem library ("sysmem").
//
// Its calls are not answered here: no index is taken, so they reach the guest-export fallback.

#include "runtime/iop/IopSysmem.h"

namespace orun::iop::detail {

bool IopSysmem::dispatchImport(uint16_t, IopCpuState&) {
    return false;
}

}  // namespace orun::iop::detail
