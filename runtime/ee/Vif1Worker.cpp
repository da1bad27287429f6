#include "runtime/ee/Vif1Worker.h"

#include "runtime/ee/PS2Memory.h"

void vif1Barrier(Vif1BarrierKind) {}
void vif1RetireCompletions() {}
void stopVif1Worker() {}
bool vif1WorkerServesCaller() {
    return false;
}
uint32_t vif1InFlight(unsigned) {
    return 0;
}
bool ps2Vif1Mscal(uint32_t, uint32_t, uint32_t) {
    return false;
}
bool ps2Vif1Mscnt(uint32_t, uint32_t) {
    return false;
}

bool PS2Memory::offloadToVif1Worker() {
    return false;
}
