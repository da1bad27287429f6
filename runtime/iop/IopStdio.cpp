// The stdio library ("stdio").
//
// Console output is not answered here: no index is taken, so the calls reach the guest-export fallback.

#include "runtime/iop/IopStdio.h"

namespace orun::iop::detail {

bool IopStdio::dispatchImport(uint16_t, IopCpuState&) {
    return false;
}

}  // namespace orun::iop::detail
