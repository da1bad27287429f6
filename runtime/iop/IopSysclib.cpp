// The sysclib library ("sysclib").
//
// Its functions are not answered here: no index is taken, so they return to the caller with v0
// unchanged.

#include "runtime/iop/IopSysclib.h"

namespace orun::iop::detail {

bool IopSysclib::dispatchImport(uint16_t, IopCpuState&) {
    return false;
}

}  // namespace orun::iop::detail
