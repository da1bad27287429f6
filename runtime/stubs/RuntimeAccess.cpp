#include "runtime/stubs/RuntimeAccess.h"

// The runtime object is not part of this build yet: until it is, the services run as if called
// without one (no memory fallback, no heap, no stop flag).

namespace ps2_stubs {

PS2Memory* runtimeMemory(PS2Runtime*) {
    return nullptr;
}

uint32_t runtimeGuestMalloc(PS2Runtime*, uint32_t, uint32_t) {
    return 0;
}

uint32_t runtimeGuestCalloc(PS2Runtime*, uint32_t, uint32_t) {
    return 0;
}

uint32_t runtimeGuestRealloc(PS2Runtime*, uint32_t, uint32_t) {
    return 0;
}

void runtimeGuestFree(PS2Runtime*, uint32_t) {}

void runtimeRequestStop(PS2Runtime*) {}

}  // namespace ps2_stubs
