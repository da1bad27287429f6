// The loadcore library ("loadcore").
//
// Its calls are not answered here: no index is taken, so they reach the guest-export fallback, and guest
// modules do not register their export libraries themselves.

#include "runtime/iop/IopLoadcore.h"

namespace orun::iop::detail {

bool IopLoadcore::dispatchImport(uint16_t, IopCpuState&) {
    return false;
}

}  // namespace orun::iop::detail
