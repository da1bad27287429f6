// The vblank library ("vblank").
//
// Its calls are not answered here: no index is taken, so the waits and handler registrations reach the
// guest-export fallback. Handlers put in the lists run at the edges.

#include "runtime/iop/IopVblank.h"

namespace orun::iop::detail {

uint64_t IopVblank::nextEdge(uint64_t clock, VblankEdge edge) {
    const uint64_t c = clock / kCyclesPerField * kCyclesPerField + (edge == VblankEdge::End ? kEndAfterStart : 0);
    return clock < c ? c : c + kCyclesPerField;
}

void IopVblank::reset() {
    start.clear();
    end.clear();
    nextStart = 0;
    nextEnd = 0;
}

bool IopVblank::dispatchImport(uint16_t, IopCpuState&, uint64_t) {
    return false;
}

}  // namespace orun::iop::detail
