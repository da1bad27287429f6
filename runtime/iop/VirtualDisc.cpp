// The cdvdman library ("cdvdman") on the virtual disc.
//
// The disc is not read here: no index is taken, so cdvdman calls reach the guest-export fallback, no
// volume is built and no host file is opened.

#include "runtime/iop/VirtualDisc.h"

namespace orun::iop::detail {

bool VirtualDisc::dispatchImport(uint16_t, IopCpuState&) {
    return false;
}

void VirtualDisc::closeHostFiles() {}

}  // namespace orun::iop::detail
