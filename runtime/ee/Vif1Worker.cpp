#include "runtime/ee/Vif1Worker.h"

// TODO(VIF1 worker issue): the worker thread, its job queue and completions.
void vif1Barrier(Vif1BarrierKind) {}
void vif1RetireCompletions() {}
void stopVif1Worker() {}
bool vif1WorkerServesCaller() {
    return false;
}
uint32_t vif1InFlight(unsigned) {
    return 0;
}
